// fwctl led set|state|show: the front panel's status LEDs; fwctl switch [--watch]: the RUN/STOP
// switch, or on devices with push buttons the position the library makes from the button.
#include "fwctl.h"

#include "firmware/led.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

namespace {

// The library's own codes come first; any other negative code is put down to the driver. failed()
// prints the number as well, so codes that share a text stay distinguishable.
const char* code_meaning(int code)
{
    switch (code) {
    case LED_ERR_OPEN:
    case LED_ERR_OPEN_ACTION:
        return "/dev/led cannot be opened";
    case LED_ERR_OPEN_SWITCH:
        return "/dev/led cannot be opened for the switch";
    case LED_ERR_MODE:
        return "mode out of range for this priority";
    default:
        return code < 0 ? "the LED driver refused the request" : "unknown result";
    }
}

// Standard output is flushed first so that samples or text already printed appear before the
// error. The returned 1 is the exit code for a failed request, as opposed to 2 for arguments that
// make no sense.
int failed(const std::string& what, int code)
{
    std::fflush(stdout);
    fwctl::err("%s: %d (%s)\n", what.c_str(), code, code_meaning(code));
    return 1;
}

// value is written only on success. min and max must lie within the int range, because the result
// is cast to int after the check.
bool parse_int(const std::string& text, long long min, long long max, int& value)
{
    std::size_t used = 0;
    long long v = 0;
    try {
        // Throws when there are no digits or the number exceeds long long; both end as a plain
        // false. used receives the count of characters consumed.
        v = std::stoll(text, &used, 10);
    } catch (const std::exception&) {
        return false;
    }
    // The comparison with used rejects trailing text: "3x" converts to 3 but consumes only one of
    // two characters.
    if (used != text.size() || v < min || v > max)
        return false;
    value = static_cast<int>(v);
    return true;
}

// ---- fwctl led -------------------------------------------------------------------------------

int led_set(const fwctl::Context& ctx, const std::string& led_text, const std::string& mode_text, bool high, bool user)
{
    int led = 0, mode = 0;
    if (!parse_int(led_text, 1, 3, led)) {
        fwctl::err("LED: not 1, 2 or 3: %s\n", led_text.c_str());
        return 2;
    }
    // Only the int range is checked here. Which modes are allowed depends on the priority and is
    // left to the library call, whose refusal is reported through failed().
    if (!parse_int(mode_text, INT32_MIN, INT32_MAX, mode)) {
        fwctl::err("mode: not a number: %s\n", mode_text.c_str());
        return 2;
    }
    // This chain and the one below must test in the same order, so that the priority printed is
    // the one used. The command line does not allow both flags together.
    const char* priority = high ? "high" : user ? "user" : "normal";
    int rc = high ? led_SetzeLEDHighPrio(led, mode)
        : user    ? led_SetzeLEDUserControlled(led, mode)
                  : led_SetzeLED(led, mode);
    if (rc != 0)
        return failed("setting LED " + std::to_string(led) + " to " + priority + " mode " + std::to_string(mode), rc);
    if (ctx.json)
        fwctl::out("{\"led\": %d, \"mode\": %d, \"priority\": \"%s\"}\n", led, mode, priority);
    else
        fwctl::out("LED %d set to %s mode %d\n", led, priority, mode);
    return 0;
}

int led_state(const fwctl::Context& ctx, const std::string& text)
{
    int state = 0;
    if (!parse_int(text, 1, 20, state)) {
        fwctl::err("state: not a device state 1-20: %s\n", text.c_str());
        return 2;
    }
    led_SetState(state);
    if (ctx.json)
        fwctl::out("{\"state\": %d}\n", state);
    else
        fwctl::out("device state %d shown\n", state);
    return 0;
}

int led_show(const fwctl::Context& ctx)
{
    // All three are read before anything is printed, so a failure leaves no partial list. LEDs
    // count from 1 and the array from 0, hence led - 1.
    unsigned actions[3] = {};
    for (int led = 1; led <= 3; ++led)
        if (int rc = led_AktuelleAktion(led, &actions[led - 1]); rc != 0)
            return failed("reading LED " + std::to_string(led), rc);
    if (ctx.json) {
        fwctl::out("{\"leds\": [");
        for (int led = 1; led <= 3; ++led)
            fwctl::out("%s{\"led\": %d, \"action\": %u}", led > 1 ? ", " : "", led, actions[led - 1]);
        fwctl::out("]}\n");
        return 0;
    }
    for (int led = 1; led <= 3; ++led)
        fwctl::out("LED %d: action %u\n", led, actions[led - 1]);
    return 0;
}

// ---- fwctl switch ----------------------------------------------------------------------------

volatile std::sig_atomic_t stop_watch = 0;

// Setting a volatile sig_atomic_t is about all a signal handler may portably do; the loop in
// switch_position() checks the flag and ends in the normal way.
extern "C" void on_stop(int)
{
    stop_watch = 1;
}

void print_sample(const fwctl::Context& ctx, int position, int change, int plc)
{
    // JSON carries all three fields in each sample, whereas the text form names the PLC state only
    // along with a change request.
    if (ctx.json)
        fwctl::out("{\"position\": %d, \"change_request\": %d, \"plc_state\": %d}\n", position, change, plc);
    else if (change)
        fwctl::out("position %d, change request (PLC state %d)\n", position, plc);
    else
        fwctl::out("position %d\n", position);
}

struct WatchOptions {
    // Handed to the library with each reading, as the state the runtime would report.
    int plc = 0;
    bool watch = false;
    bool follow = false; // a change request toggles the PLC state, as the runtime would
    int interval_ms = 100;
    int samples = 0; // 0: until interrupted
};

// The options are taken by value because --follow changes the PLC state while watching; the
// caller's copy keeps what was given on the command line.
int switch_position(const fwctl::Context& ctx, WatchOptions o)
{
    int position = 0, change = 0;
    if (!o.watch) {
        if (int rc = rsr_Schalterstellung(&position, o.plc, &change); rc != 0)
            return failed("reading the switch", rc);
        print_sample(ctx, position, change, o.plc);
        return 0;
    }
    // A signal during the pause ends nanosleep early, so an interrupt does not wait out a long
    // interval. One more sample is still taken before the loop condition sees the flag.
    struct sigaction sa = {};
    sa.sa_handler = on_stop;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    // Makes the first sample print whatever its position; until then last holds no real reading.
    bool first = true;
    int last = 0;
    for (int n = 0; !stop_watch && (o.samples == 0 || n < o.samples); ++n) {
        // Pausing before each sample but the first gives an immediate reading and no wait after
        // the last: 5 samples take 4 pauses.
        if (n > 0) {
            // The nanoseconds must stay below one second, so the interval is split: 1500 ms
            // becomes 1 s and 500000000 ns.
            timespec pause{ o.interval_ms / 1000, (o.interval_ms % 1000) * 1000000L };
            nanosleep(&pause, nullptr);
        }
        if (int rc = rsr_Schalterstellung(&position, o.plc, &change); rc != 0)
            return failed("reading the switch", rc);
        // A change request is printed even when the position is the same as before, since it is an
        // event of its own.
        if (first || position != last || change)
            print_sample(ctx, position, change, o.plc);
        // Nobody reads the output any more (a closed pipe with SIGPIPE ignored): stop watching.
        if (std::fflush(stdout) != 0) {
            fwctl::err("writing the output failed: %s\n", std::strerror(errno));
            return 1;
        }
        first = false;
        last = position;
        // Done after printing, so the sample shows the state that was passed to its reading and
        // the next reading gets the new one. Any non-zero state counts as running: 6 goes to 0,
        // and 0 goes to 1.
        if (change && o.follow)
            o.plc = o.plc == 0 ? 1 : 0;
    }
    return 0;
}

fwctl::Command cmd([](CLI::App& app, fwctl::Context& ctx) {
    auto* led = app.add_subcommand("led", "The front panel's status LEDs");
    led->require_subcommand(1);
    // Numbers are taken as text and parsed in the handlers, which can then name the bad argument
    // and return 2. They are static because they are filled after this function has returned.
    static std::string led_number, mode;
    static bool high = false, user = false;
    auto* set = led->add_subcommand("set", "Set LED 1-3 to a mode: 1-5 normal, 6 --high, 1-4 --user");
    set->add_option("LED", led_number, "1, 2 or 3")->required();
    set->add_option("MODE", mode, "The mode")->required();
    auto* high_flag = set->add_flag("--high", high, "High priority (mode 6)");
    set->add_flag("--user", user, "User-controlled (modes 1-4)")->excludes(high_flag);
    set->callback([&ctx] { ctx.rc = led_set(ctx, led_number, mode, high, user); });

    static std::string state;
    auto* st = led->add_subcommand("state", "Show device state 1-20 on the LEDs");
    st->add_option("N", state, "The device state")->required();
    st->callback([&ctx] { ctx.rc = led_state(ctx, state); });

    led->add_subcommand("show", "Each LED's current action")->callback([&ctx] { ctx.rc = led_show(ctx); });

    // Its initial values are the defaults for options that are not given.
    static WatchOptions o;
    auto* sw = app.add_subcommand("switch", "The RUN/STOP switch position (or the push button's)");
    sw->add_option("--plc", o.plc, "The PLC state the runtime would give (0 stopped; 1, 6, 7 running)");
    sw->add_flag("--watch", o.watch, "Poll and print each change and each change request");
    sw->add_flag("--follow", o.follow, "With --watch: a change request toggles the PLC state between 0 and 1");
    // At least 1 ms, so that watching never turns into a loop without a pause.
    sw->add_option("--interval", o.interval_ms, "With --watch: milliseconds between samples")
        ->check(CLI::Range(1, 60000));
    sw->add_option("--samples", o.samples, "With --watch: stop after N samples (default: until interrupted)")
        ->check(CLI::Range(0, 1 << 30));
    sw->callback([&ctx] { ctx.rc = switch_position(ctx, o); });
});

} // namespace
