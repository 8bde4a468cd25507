// The front panel behind "/dev/led": single LED requests, the device-state tables, the real
// switch and the push-button emulation of the switch.
#include "firmware/led.h"

#include "firmware/eeprom.h"

#include "board/led_tables.h"
#include "common/paths.h"
#include "common/unique_fd.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>

extern "C" {
FW_API int nLED_Fd = 0;
FW_API int eInternStatus = 0;
FW_API int ePrevStatus = 0;
}

namespace fw::led {
namespace {

constexpr const char kNode[] = "/dev/led";
constexpr unsigned kTwoLedFeature = 56;
constexpr unsigned kPushButtonFeature = 57;

// What the push-button emulation keeps between samples (besides the exported objects).
struct Emulation {
    bool first_call = true;
    std::uint32_t press_time = 0; // GetTime at the press edge
    std::uint32_t last_time = 0; // GetTime at the latest sample with the button pressed
    bool long_press = false; // the press has lasted longer than the threshold
    bool handled = false; // the press gave its change request at the press edge
    int threshold = LED_LONG_PRESS_MS;
};
Emulation emulation;

// "/dev/led" read-write; a path that cannot be made (out of memory) fails like the open.
int open_led()
{
    try {
        return ::open(resolve_path(kNode).c_str(), O_RDWR);
    } catch (...) {
        errno = ENOMEM;
        return -1;
    }
}

UniqueFd open_node()
{
    return UniqueFd(open_led());
}

// A request whose argument is a number, not a pointer.
int request_value(int fd, unsigned request, int value)
{
    return ::ioctl(fd, static_cast<unsigned long>(request), static_cast<unsigned long>(value));
}

// One request with a number on a descriptor of its own; `valid` says whether the mode fits.
int single_request(unsigned request, int value, bool valid, int open_error)
{
    UniqueFd fd = open_node();
    if (!fd)
        return open_error;
    if (!valid)
        return LED_ERR_MODE;
    return request_value(fd.get(), request, value);
}

bool plc_running(unsigned plc_state)
{
    return plc_state == 1 || plc_state == 6 || plc_state == 7;
}

// nLED_Fd, opened on first use and then kept for the life of the process. Descriptor 0 (a
// process without standard input) would read as "not open": the node is opened once more while
// 0 is still taken, and 0 is given back.
bool open_switch()
{
    if (nLED_Fd < 1) {
        int fd = open_led();
        if (fd == 0) {
            fd = open_led();
            ::close(0);
        }
        nLED_Fd = fd;
    }
    return nLED_Fd >= 1;
}

int set_state(const Table& table, const char* function, int state)
{
    if (state < kFirstState || state > kLastState) {
        std::printf("[%s] No valid state %i\n", function, state);
        return 1;
    }
    const Row& row = table[static_cast<std::size_t>(state - kFirstState)];
    for (std::size_t i = 0; i < row.count; ++i) {
        const Step& step = row.steps[i];
        if (step.mode == kHighPrioMode)
            led_SetzeLEDHighPrio(step.led, step.mode);
        else
            led_SetzeLED(step.led, step.mode);
    }
    return 1;
}

int push_button(int* position, unsigned plc_state, int& change_request)
{
    if (!open_switch())
        return LED_ERR_OPEN_SWITCH;

    // A refused request leaves the word as it was: the sample then shows no edge.
    std::uint32_t button = static_cast<std::uint32_t>(ePrevStatus);
    int result = ::ioctl(nLED_Fd, static_cast<unsigned long>(LED_IOC_GET_BUTTON), &button);

    Emulation& e = emulation;
    if (e.first_call) {
        eInternStatus = plc_state == 0 ? LED_SWITCH_STOP : LED_SWITCH_RUN;
        e.first_call = false;
    }
    change_request = 0;

    if (button == 1 && ePrevStatus == 0) {
        e.press_time = GetTime();
        if (plc_state == 0) {
            change_request = 1;
            e.handled = true;
        }
    }
    if (button == 0 && ePrevStatus == 1) {
        // A long press ends at position 1, also one that gave its change request at the press
        // edge (the PLC was stopped then and started while the button was held).
        if (e.long_press)
            eInternStatus = LED_SWITCH_RUN;
        else if (!e.handled && plc_running(plc_state))
            change_request = 1;
        e.press_time = 0;
        e.last_time = 0;
        e.handled = false;
        e.long_press = false;
    }
    if (button == 1)
        e.last_time = GetTime();

    const auto held = static_cast<std::int32_t>(e.last_time - e.press_time);
    if (held > e.threshold && plc_state != 0) {
        eInternStatus = LED_SWITCH_LONG_PRESS;
        e.long_press = true;
    }

    if (change_request == 1) {
        if (plc_state == 0) {
            eInternStatus = LED_SWITCH_RUN;
            std::printf("[%s] STOP STATE DETECTED \n", "rsr_PushButton");
        } else if (plc_running(plc_state)) {
            eInternStatus = LED_SWITCH_STOP;
            std::printf("[%s] RUN STATE DETECTED \n", "rsr_PushButton");
        }
    }

    ePrevStatus = static_cast<int>(button);
    if (position)
        *position = eInternStatus;
    return result;
}

} // namespace
} // namespace fw::led

using namespace fw::led;

extern "C" int led_SetzeLED(int led, int mode)
{
    bool valid = mode >= 1 && mode <= 5;
    unsigned request = valid ? LED_IOC_SET_MODE1 + static_cast<unsigned>(mode - 1) : 0;
    return single_request(request, led, valid, LED_ERR_OPEN);
}

extern "C" int led_SetzeLEDHighPrio(int led, int mode)
{
    return single_request(LED_IOC_SET_HIGH_PRIO, led, mode == kHighPrioMode, LED_ERR_OPEN);
}

extern "C" int led_SetzeLEDUserControlled(int led, int mode)
{
    bool valid = mode >= 1 && mode <= 4;
    unsigned request = valid ? LED_IOC_SET_USER1 + static_cast<unsigned>(mode - 1) : 0;
    return single_request(request, led, valid, LED_ERR_OPEN);
}

extern "C" int led_SetzeMode(int value, int mode)
{
    fw::UniqueFd fd = open_node();
    if (!fd)
        return LED_ERR_OPEN;
    request_value(fd.get(), mode == 1 ? LED_IOC_SET_LED_MODE1 : LED_IOC_SET_LED_MODE, value);
    return 0;
}

extern "C" int led_AktuelleAktion(int led, unsigned int* action)
{
    fw::UniqueFd fd = open_node();
    if (!fd)
        return LED_ERR_OPEN_ACTION;
    LedAction record{ static_cast<unsigned>(led), 0 };
    int result = ::ioctl(fd.get(), static_cast<unsigned long>(LED_IOC_GET_ACTION), &record);
    if (result == 0 && action)
        *action = record.action;
    return result;
}

extern "C" int rsr_SetzeMode(int value)
{
    fw::UniqueFd fd = open_node();
    if (!fd)
        return LED_ERR_OPEN;
    request_value(fd.get(), LED_IOC_SET_SWITCH_MODE, value);
    return 0;
}

extern "C" int rsr_GetButtonStatusUser(void)
{
    static constexpr const char kFunction[] = "rsr_GetButtonStatusUser";
    fw::UniqueFd fd = open_node();
    if (!fd) {
        std::printf("%s: %s laesst sich nicht oeffnen\n", kFunction, kNode);
        return -1;
    }
    std::uint32_t status = 0;
    int result = ::ioctl(fd.get(), static_cast<unsigned long>(LED_IOC_GET_BUTTON_STATUS), &status);
    if (result < 0) {
        std::printf("%s: ioctl ging schief (%d)\n", kFunction, result);
        return result;
    }
    return static_cast<int>(status);
}

extern "C" int rsr_SchalterstellungSavelin(int* position)
{
    if (!open_switch())
        return LED_ERR_OPEN_SWITCH;
    return ::ioctl(nLED_Fd, static_cast<unsigned long>(LED_IOC_GET_SWITCH), position);
}

extern "C" int rsr_PushButton(int* position, unsigned char plc_state, int* change_request)
{
    int unused = 0;
    return push_button(position, plc_state, change_request ? *change_request : unused);
}

extern "C" int rsr_Schalterstellung(int* position, int plc_state, int* change_request)
{
    if (config_Get(kPushButtonFeature))
        return rsr_PushButton(position, static_cast<unsigned char>(plc_state), change_request);
    if (change_request)
        *change_request = 0;
    return rsr_SchalterstellungSavelin(position);
}

extern "C" int led_SetState(int state)
{
    return config_Get(kTwoLedFeature) ? led_SetState2Leds(state) : led_SetStateSavelin(state);
}

extern "C" int led_SetStateSavelin(int state)
{
    return set_state(kSavelinTable, "led_SetStateSavelin", state);
}

extern "C" int led_SetState2Leds(int state)
{
    return set_state(kTwoLedTable, "led_SetState2Leds", state);
}

extern "C" unsigned int GetTime(void)
{
    timeval now{};
    if (::gettimeofday(&now, nullptr) != 0)
        return 0;
    auto ms = static_cast<std::uint64_t>(now.tv_sec) * 1000u + static_cast<std::uint64_t>(now.tv_usec) / 1000u;
    return static_cast<std::uint32_t>(ms);
}
