// The watchdog driver behind "/dev/cpuwatchdog", for the processor's watchdog and the external
// MAX706 alike. Opening the node arms the watchdog and starts its time-out (board description
// "watchdog": {"timeout_ms": 1600}); a trigger request of either variant starts it again; a stop
// request disarms it. A watchdog that stays armed longer than its time-out without a trigger
// (also after the program closed the node or ended) resets the board: the reset counter goes up,
// the event kResetEvent is stored in the board's log, and the watchdog is disarmed until the node
// is opened again. The reset is recorded when the board next looks: at any open or request of
// the node, `fwsim wd`, `fwsim power-cycle`, or fwsim::watchdog::status.
//
// State (sim/watchdog.json): armed, the time of the last trigger, and the counters.
#include "core/device.h"
#include "devices/board_services_internal.h"
#include "devices/eeprom.h"

#include <cerrno>

namespace fwsim {

namespace services::watchdog_state {

json settle(Board& board)
{
    json s = load_state(board, kFile);
    if (!s.value("armed", false))
        return s;
    std::uint64_t now = now_ms();
    std::uint64_t last = s.value("last_trigger_ms", std::uint64_t{ 0 });
    if (now <= last || now - last <= watchdog::timeout_ms(board))
        return s;
    s["armed"] = false;
    s["resets"] = s.value("resets", 0u) + 1;
    eeprom::Bitmap bits = eeprom::features(board);
    board.store_event(watchdog::kResetEvent, (bits[58 / 8] >> (58 % 8)) & 1);
    store_state(board, kFile, s);
    return s;
}

} // namespace services::watchdog_state

namespace watchdog {

std::uint32_t timeout_ms(const Board& board)
{
    services::json s = services::board_section(board, "watchdog");
    return static_cast<std::uint32_t>(services::number_in(s, "timeout_ms", 1600, 1, 3600000, "watchdog"));
}

Status status(Board& board)
{
    services::FamilyLock lock(board, "watchdog");
    services::json s = services::watchdog_state::settle(board);
    Status st;
    st.armed = s.value("armed", false);
    if (st.armed) {
        std::uint64_t now = services::now_ms(), last = s.value("last_trigger_ms", std::uint64_t{ 0 });
        st.since_trigger_ms = now > last ? now - last : 0;
    }
    st.resets = s.value("resets", 0u);
    st.opens = s.value("opens", 0u);
    st.cpu_triggers = s.value("cpu_triggers", 0u);
    st.cpu_stops = s.value("cpu_stops", 0u);
    st.ext_triggers = s.value("ext_triggers", 0u);
    st.ext_stops = s.value("ext_stops", 0u);
    return st;
}

} // namespace watchdog

namespace {

constexpr unsigned long kCpuTrigger = 0x20007700ul;
constexpr unsigned long kCpuStop = 0x20007701ul;
constexpr unsigned long kExtTrigger = 0x20007702ul;
constexpr unsigned long kExtStop = 0x20007703ul;

class Watchdog final : public Device {
public:
    std::string_view name() const override { return "cpuwatchdog"; }

    void opened(Board& board, OpenNode&) override
    {
        services::FamilyLock lock(board, "watchdog");
        services::json s = services::watchdog_state::settle(board);
        s["armed"] = true;
        s["last_trigger_ms"] = services::now_ms();
        s["opens"] = s.value("opens", 0u) + 1;
        services::store_state(board, services::watchdog_state::kFile, s);
    }

    long ioctl(Board& board, OpenNode&, unsigned long request, void*) override
    {
        const char* counter = request == kCpuTrigger ? "cpu_triggers"
            : request == kCpuStop                    ? "cpu_stops"
            : request == kExtTrigger                 ? "ext_triggers"
            : request == kExtStop                    ? "ext_stops"
                                                     : nullptr;
        if (counter == nullptr) {
            errno = ENOTTY;
            return -1;
        }
        services::FamilyLock lock(board, "watchdog");
        services::json s = services::watchdog_state::settle(board);
        s[counter] = s.value(counter, 0u) + 1;
        bool trigger = request == kCpuTrigger || request == kExtTrigger;
        if (trigger && s.value("armed", false))
            s["last_trigger_ms"] = services::now_ms();
        if (!trigger)
            s["armed"] = false;
        services::store_state(board, services::watchdog_state::kFile, s);
        return 0;
    }
};

RegisterDevice<Watchdog> registered;

} // namespace
} // namespace fwsim
