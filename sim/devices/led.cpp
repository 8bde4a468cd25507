// The front-panel driver behind "/dev/led" (see led.h for what the modes look like). State lives
// in sim/led, one "key value..." line per item, so every process sees one panel.
//
// Requests (type 0xE7): 1-5, 8 and 11-14 take an LED number 1-3 by value (else EINVAL); 9 takes
// 0-3 by value (else EINVAL); 10 and 16 any value; 6 an 8-byte record {LED number, action}; 7,
// 15 and 17 a pointer to a 32-bit word that the driver fills. A null pointer: EFAULT. Anything
// else: ENOTTY.
//
// The request log holds, for a request by value, the value as 4 bytes in the native layout; for
// request 6 the 8-byte record as passed; nothing for 7, 15 and 17 (their words are only filled).
#include "devices/led.h"

#include "core/device.h"
#include "firmware/led.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <sstream>

namespace fwsim::led {
namespace {

// Simulates a front panel of LEDs, a switch and a button whose whole state is one small text file.
// A request locks the board, parses the file into a Panel, lets answer check and apply the
// request, and writes the Panel back only on success. The functions for the simulator's side
// (switch, press, release, hold) change the same file under the same lock, so both sides see one
// panel. What an LED shows and whether the button is down are not stored but worked out from the
// Panel when asked.
std::string state_file(const Board& b)
{
    return b.state_path("led");
}

// Relies on consecutive request numbers: the second range spans 8 to 14 and so takes in
// LED_IOC_SET_LED_MODE1 and LED_IOC_SET_LED_MODE too. A by-value request added to answer must be
// covered here as well, or its value is not logged.
bool by_value(unsigned long request)
{
    return (request >= LED_IOC_SET_MODE1 && request <= LED_IOC_SET_MODE5)
        || (request >= LED_IOC_SET_HIGH_PRIO && request <= LED_IOC_SET_USER4) || request == LED_IOC_SET_SWITCH_MODE;
}

bool valid_led(unsigned long value)
{
    return value >= 1 && value <= kLeds;
}

// Items may come in any order, and those absent keep the Panel's defaults, so empty text gives a
// default panel. A field that cannot be read leaves the stream failed, and the lines after it are
// not read.
Panel parse(const std::string& text)
{
    Panel p;
    std::istringstream in(text);
    std::string key;
    while (in >> key) {
        if (key == "led") {
            unsigned n;
            Led l;
            in >> n >> l.normal >> l.high >> l.user;
            // A line for an LED outside 1 to kLeds is dropped.
            if (n >= 1 && n <= kLeds)
                p.leds[n - 1] = l;
        } else if (key == "switch") {
            in >> p.switch_position;
        } else if (key == "button") {
            in >> p.pressed >> p.held_until >> p.pressed_since_status;
        } else if (key == "led-mode") {
            in >> p.led_mode;
        } else if (key == "switch-mode") {
            in >> p.switch_mode;
        }
        // Skips what is left of the line, so an unknown key or extra fields are not taken for the
        // next key.
        std::string rest;
        std::getline(in, rest);
    }
    return p;
}

// Each line must list its fields in the order parse reads them. The file is replaced as a whole,
// so an item missing here is lost at the next change.
std::string format(const Panel& p)
{
    std::ostringstream out;
    for (int i = 0; i < kLeds; ++i) {
        const Led& l = p.leds[static_cast<std::size_t>(i)];
        out << "led " << i + 1 << ' ' << l.normal << ' ' << l.high << ' ' << l.user << '\n';
    }
    out << "switch " << p.switch_position << '\n';
    out << "button " << p.pressed << ' ' << p.held_until << ' ' << p.pressed_since_status << '\n';
    out << "led-mode " << p.led_mode << '\n';
    out << "switch-mode " << p.switch_mode << '\n';
    return out.str();
}

// Reading, changing and writing happen under one lock; otherwise a change made by another process
// in between would be overwritten.
template <class F> void change(Board& board, F&& f)
{
    StateLock lock(board);
    Panel p = parse(read_text(state_file(board)));
    f(p);
    write_text_atomic(state_file(board), format(p));
}

long fail(int error)
{
    errno = error;
    return -1;
}

// Native byte order, as the caller reads the word as its own integer; memcpy asks for no alignment
// of arg.
void put32(void* arg, std::uint32_t v)
{
    std::memcpy(arg, &v, sizeof v);
}

class LedDevice final : public Device {
public:
    std::string_view name() const override { return "led"; }

    void create(Board& board) override { fwsim::led::write(board, Panel{}); }

    std::vector<unsigned char> record(unsigned long request, const void* arg) const override
    {
        if (by_value(request)) {
            // For these requests the pointer is itself the number and must not be followed.
            auto value = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(arg));
            std::vector<unsigned char> bytes(sizeof value);
            std::memcpy(bytes.data(), &value, sizeof value);
            return bytes;
        }
        if (request == LED_IOC_GET_ACTION && arg) {
            auto p = static_cast<const unsigned char*>(arg);
            return std::vector<unsigned char>(p, p + sizeof(LedAction));
        }
        return {};
    }

    long ioctl(Board& board, OpenNode&, unsigned long request, void* arg) override
    {
        // The one argument is taken both as number and as pointer; answer uses the form that fits
        // the request.
        auto value = static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(arg));
        StateLock lock(board);
        Panel p = parse(read_text(state_file(board)));
        long result = answer(p, request, value, arg);
        // Successful queries are written back too, as LED_IOC_GET_BUTTON_STATUS clears a flag.
        // After a failure the file stays untouched.
        if (result == 0)
            write_text_atomic(state_file(board), format(p));
        return result;
    }

private:
    static long answer(Panel& p, unsigned long request, unsigned long value, void* arg)
    {
        if (request >= LED_IOC_SET_MODE1 && request <= LED_IOC_SET_MODE5) {
            if (!valid_led(value))
                return fail(EINVAL);
            // The mode follows from the request's distance to the first one: LED_IOC_SET_MODE3
            // gives 3.
            p.leds[value - 1].normal = static_cast<int>(request - LED_IOC_SET_MODE1 + 1);
            return 0;
        }
        if (request == LED_IOC_SET_HIGH_PRIO) {
            if (!valid_led(value))
                return fail(EINVAL);
            // Covers the user and normal modes without changing them, until LED_IOC_SET_LED_MODE1
            // clears it.
            p.leds[value - 1].high = true;
            return 0;
        }
        if (request >= LED_IOC_SET_USER1 && request <= LED_IOC_SET_USER4) {
            if (!valid_led(value))
                return fail(EINVAL);
            p.leds[value - 1].user = static_cast<int>(request - LED_IOC_SET_USER1 + 1);
            return 0;
        }
        if (request == LED_IOC_SET_LED_MODE1) {
            if (value > kLeds)
                return fail(EINVAL);
            for (unsigned n = 1; n <= kLeds; ++n) {
                // 0 clears every LED, 1 to kLeds just that one. The normal mode is kept and shows
                // again.
                if (value == 0 || value == n) {
                    p.leds[n - 1].high = false;
                    p.leds[n - 1].user = 0;
                }
            }
            return 0;
        }
        if (request == LED_IOC_SET_LED_MODE) {
            // Only stored: action and looks do not take it into account.
            p.led_mode = static_cast<std::uint32_t>(value);
            return 0;
        }
        if (request == LED_IOC_SET_SWITCH_MODE) {
            p.switch_mode = static_cast<std::uint32_t>(value);
            return 0;
        }
        if (request == LED_IOC_GET_ACTION) {
            if (!arg)
                return fail(EFAULT);
            LedAction rec;
            // Copied in and out, so arg needs no alignment. The LED number is input; only the
            // action is changed in the record handed back.
            std::memcpy(&rec, arg, sizeof rec);
            if (!valid_led(rec.led))
                return fail(EINVAL);
            rec.action = action(p.leds[rec.led - 1]);
            std::memcpy(arg, &rec, sizeof rec);
            return 0;
        }
        if (request == LED_IOC_GET_SWITCH || request == LED_IOC_GET_BUTTON || request == LED_IOC_GET_BUTTON_STATUS) {
            if (!arg)
                return fail(EFAULT);
            std::uint64_t now = now_ms();
            if (request == LED_IOC_GET_SWITCH) {
                put32(arg, static_cast<std::uint32_t>(p.switch_position));
            } else if (request == LED_IOC_GET_BUTTON) {
                put32(arg, button_down(p, now) ? 1u : 0u);
            } else {
                // The status is taken before the flag is cleared, so a press is reported once:
                // after press and release the first query gives 2, the next 0.
                put32(arg, button_status(p, now));
                p.pressed_since_status = false;
            }
            return 0;
        }
        return fail(ENOTTY);
    }
};

RegisterDevice<LedDevice> registered;

} // namespace

// Wall-clock time, because held_until is stored in the file and compared by other processes.
// Setting the system clock therefore shifts the end of a hold.
std::uint64_t now_ms()
{
    using namespace std::chrono;
    return static_cast<std::uint64_t>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

Panel read(const Board& board)
{
    StateLock lock(board);
    return parse(read_text(state_file(board)));
}

// Replaces the whole panel. To alter one item use change, which keeps the others as they are at
// that moment.
void write(Board& board, const Panel& panel)
{
    StateLock lock(board);
    write_text_atomic(state_file(board), format(panel));
}

// The end of a hold is exclusive: with held_until at 5000 the button is down at 4999 and up at
// 5000.
bool button_down(const Panel& panel, std::uint64_t now)
{
    return panel.pressed || now < panel.held_until;
}

// Bit 0 is the button now, bit 1 a press since the last status query: 3 while first held, 2 if
// already let go. Clearing the flag is left to the caller.
std::uint32_t button_status(const Panel& panel, std::uint64_t now)
{
    return (button_down(panel, now) ? 1u : 0u) | (panel.pressed_since_status ? 2u : 0u);
}

// High priority wins over a user mode, and that over the normal mode. User modes 1-4 come out as
// 11-14, normal modes unchanged.
std::uint32_t action(const Led& led)
{
    if (led.high)
        return 6;
    if (led.user)
        return 10 + static_cast<std::uint32_t>(led.user);
    return static_cast<std::uint32_t>(led.normal);
}

std::string looks(const Led& led)
{
    static const char* const kLooks[] = { "off", "on", "off", "slow blink", "fast blink", "flash" };
    if (led.high)
        return "fast blink";
    // User and normal modes share the table, so user mode 3 looks like normal mode 3. The range
    // check guards the index, as modes are read from a text file.
    int mode = led.user ? led.user : led.normal;
    return (mode >= 0 && mode <= 5) ? kLooks[mode] : "off";
}

std::string priority(const Led& led)
{
    return led.high ? "high" : led.user ? "user" : "normal";
}

void set_switch(Board& board, std::int32_t position)
{
    change(board, [&](Panel& p) { p.switch_position = position; });
}

void press(Board& board)
{
    change(board, [](Panel& p) {
        p.pressed = true;
        p.pressed_since_status = true;
    });
}

// Ends a timed hold as well as a press. The press flag stays, so a short press is still seen by
// the next status query.
void release(Board& board)
{
    change(board, [](Panel& p) {
        p.pressed = false;
        p.held_until = 0;
    });
}

// Turns a lasting press into a timed one: 500 ms from 10000 keeps the button down up to 10499.
// With 0 ms the button is up at once and no new press is noted, though an earlier unread one is
// kept.
void hold(Board& board, std::uint64_t ms)
{
    change(board, [&](Panel& p) {
        p.pressed = false;
        p.held_until = now_ms() + ms;
        p.pressed_since_status = p.pressed_since_status || ms > 0;
    });
}

} // namespace fwsim::led
