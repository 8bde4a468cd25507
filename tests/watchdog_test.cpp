// Watchdogs: the processor and MAX706 variants chosen by feature bit 58, the external watchdog's
// setting, the exact requests, and the simulated watchdog resetting a program that stops
// triggering it (with a short time-out from the board description).
#include "firmware/watchdog.h"

#include "core/board.h"
#include "devices/board_services.h"
#include "devices/eeprom.h"
#include "fwtest.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

namespace {

using fwsim::Board;
namespace ee = fwsim::eeprom;
namespace wd = fwsim::watchdog;

void sleep_ms(long ms)
{
    struct timespec ts = { ms / 1000, (ms % 1000) * 1000000L };
    while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) { }
}

class Watchdog : public ::testing::Test {
protected:
    fwtest::TempRoot root;
    Board board;

    void use(std::vector<unsigned> bits, std::uint32_t timeout_ms = 1600)
    {
        board.init();
        ee::set_features(board, ee::feature_bitmap(bits));
        fwtest::write_file(board.state_path("board.json"),
            "{\"watchdog\": {\"timeout_ms\": " + std::to_string(timeout_ms) + "}, \"other\": [1, 2]}");
    }
    void setting(const std::string& text) { fwtest::write_file(root.file("flash/local/etc/syscfg.ini"), text); }
    std::vector<unsigned long> requests()
    {
        std::vector<unsigned long> seen;
        for (const fwsim::Request& r : board.requests("cpuwatchdog"))
            seen.push_back(r.request);
        return seen;
    }
};

TEST_F(Watchdog, ProcessorWatchdog)
{
    use({});
    EXPECT_EQ(mlv_wd_trigger(), 0); // before any init: no request
    EXPECT_EQ(mlv_wd_exit(), 0);
    EXPECT_EQ(board.open_count("cpuwatchdog"), 0u);

    EXPECT_EQ(mlv_wd_init(), 1);
    EXPECT_EQ(mlv_wd_init(), 1); // the second init does not open again
    EXPECT_EQ(board.open_count("cpuwatchdog"), 1u);
    EXPECT_EQ(mlv_wd_trigger(), 0);
    EXPECT_EQ(CPU_WdTrigger(), 0);
    EXPECT_EQ(mlv_wd_exit(), 1);
    EXPECT_EQ(mlv_wd_exit(), 0);
    EXPECT_EQ(mlv_wd_trigger(), 0);
    EXPECT_EQ(requests(), (std::vector<unsigned long>{ 0x20007700, 0x20007700, 0x20007701 }));

    wd::Status s = wd::status(board);
    EXPECT_FALSE(s.armed);
    EXPECT_EQ(s.opens, 1u);
    EXPECT_EQ(s.cpu_triggers, 2u);
    EXPECT_EQ(s.cpu_stops, 1u);
    EXPECT_EQ(s.ext_triggers + s.ext_stops, 0u);

    // After an exit the next init opens the device again.
    EXPECT_EQ(CPU_WdInit(), 1);
    EXPECT_EQ(board.open_count("cpuwatchdog"), 2u);
    EXPECT_EQ(CPU_WdExit(), 1);
}

TEST_F(Watchdog, ExternalWatchdogWithoutTheSettingStaysUnarmed)
{
    use({ 58 });
    EXPECT_EQ(mlv_wd_init(), 0); // no syscfg.ini at all
    EXPECT_EQ(mlv_wd_trigger(), 0);
    setting("[extwatchdog]\nactive=0\n");
    EXPECT_EQ(mlv_wd_init(), 0);
    setting("[extwatchdog]\n[other]\nactive=1\n"); // the key in another section
    EXPECT_EQ(MAX706_WdInit(), 0);
    setting("[extwatchdog]\nactive=x\n"); // not a number: the default
    EXPECT_EQ(MAX706_WdInit(), 0);
    EXPECT_EQ(board.open_count("cpuwatchdog"), 0u);
    EXPECT_TRUE(requests().empty());
}

TEST_F(Watchdog, ExternalWatchdogEnabledBySyscfg)
{
    use({ 58 });
    setting("[net]\nip=1\n[extwatchdog]\nactive = 0x1\n");
    EXPECT_EQ(mlv_wd_init(), 1);
    EXPECT_EQ(mlv_wd_trigger(), 0);
    EXPECT_EQ(mlv_wd_exit(), 1);
    EXPECT_EQ(mlv_wd_exit(), 0);
    EXPECT_EQ(requests(), (std::vector<unsigned long>{ 0x20007702, 0x20007703 }));

    // The flag is read at every init: switched off, the open descriptor is triggered no more, but
    // the exit still stops it.
    EXPECT_EQ(MAX706_WdInit(), 1);
    setting("[extwatchdog]\nactive=0\n");
    EXPECT_EQ(MAX706_WdInit(), 0); // the setting is 0: WdInit is not reached, the device stays open
    EXPECT_EQ(MAX706_WdTrigger(), 0);
    EXPECT_EQ(MAX706_WdExit(), 1);
    EXPECT_EQ(requests(), (std::vector<unsigned long>{ 0x20007702, 0x20007703, 0x20007703 }));
}

TEST_F(Watchdog, MissingDevicePrintsTheErrorNumber)
{
    use({});
    board.remove_node("cpuwatchdog");
    std::string out = fwtest::capture_stdout([] { EXPECT_EQ(CPU_WdInit(), 0); });
    EXPECT_EQ(out, "CPU-Watchdog init failed err = 2\n");
    board.add_node("cpuwatchdog");
    board.fail_open("cpuwatchdog", EACCES, 1);
    out = fwtest::capture_stdout([] { EXPECT_EQ(WdInit(), 0); });
    EXPECT_EQ(out, "CPU-Watchdog init failed err = 13\n");
    EXPECT_EQ(mlv_wd_trigger(), 0);
    EXPECT_TRUE(requests().empty());
    EXPECT_EQ(WdInit(), 1);
}

TEST_F(Watchdog, AProgramThatStopsTriggeringIsReset)
{
    use({}, 500); // ten times the trigger period: a loaded machine does not make it miss
    // A program arms the watchdog, triggers it for a while, then hangs (and finally ends without
    // stopping it).
    pid_t child = ::fork();
    if (child == 0) {
        bool ok = mlv_wd_init() == 1;
        for (int i = 0; i < 6 && ok; ++i) {
            sleep_ms(50);
            mlv_wd_trigger();
        }
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_EQ(WEXITSTATUS(status), 0);
    wd::Status s = wd::status(board);
    EXPECT_TRUE(s.armed); // kept alive so far
    EXPECT_EQ(s.resets, 0u);
    EXPECT_EQ(s.cpu_triggers, 6u);
    EXPECT_TRUE(board.events().empty());

    sleep_ms(600);
    s = wd::status(board);
    EXPECT_FALSE(s.armed);
    EXPECT_EQ(s.resets, 1u);
    auto events = board.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].code, wd::kResetEvent);
    EXPECT_EQ(events[0].value, 0u);

    // A reset board's watchdog waits for the next open; looking again records nothing new.
    sleep_ms(100);
    EXPECT_EQ(wd::status(board).resets, 1u);
}

TEST_F(Watchdog, AStoppedWatchdogDoesNotReset)
{
    use({ 58 }, 400);
    setting("[extwatchdog]\nactive=1\n");
    ASSERT_EQ(mlv_wd_init(), 1);
    mlv_wd_trigger();
    ASSERT_EQ(mlv_wd_exit(), 1);
    sleep_ms(500);
    wd::Status s = wd::status(board);
    EXPECT_FALSE(s.armed);
    EXPECT_EQ(s.resets, 0u);
    EXPECT_EQ(s.ext_triggers, 1u);
    EXPECT_EQ(s.ext_stops, 1u);

    // Opened and never triggered: the time-out runs from the open. The event names the external
    // watchdog.
    ASSERT_EQ(mlv_wd_init(), 1);
    sleep_ms(500);
    mlv_wd_trigger(); // too late: the reset is recorded first, the trigger arms nothing
    s = wd::status(board);
    EXPECT_EQ(s.resets, 1u);
    EXPECT_FALSE(s.armed);
    ASSERT_EQ(board.events().size(), 1u);
    EXPECT_EQ(board.events()[0].value, 1u);
    EXPECT_EQ(mlv_wd_exit(), 1);
}

TEST_F(Watchdog, APowerCycleDisarms)
{
    use({}, 400);
    ASSERT_EQ(mlv_wd_init(), 1);
    fwsim::board_services::power_cycle(board);
    sleep_ms(500);
    EXPECT_EQ(wd::status(board).resets, 0u);
    EXPECT_EQ(mlv_wd_exit(), 1);
}

} // namespace
