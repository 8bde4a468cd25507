// fwsim leds | switch [POSITION] | button press|release|hold MS: the simulated front panel as a
// person sees and handles it.
#include "fwsim.h"

#include "devices/led.h"

#include <sys/stat.h>

#include <cstdio>
#include <stdexcept>
#include <string>

namespace fwsim::tool {
namespace {

namespace sl = fwsim::led;


// Decimal only: for "0x10" stoll stops after the "0", and the unread rest makes the text invalid.
// Negative numbers pass if min allows them. The callers choose min and max so that their casts of
// the result lose nothing.
long long parse_integer(const std::string& text, const char* what, long long min, long long max)
{
    std::size_t used = 0;
    long long v = 0;
    try {
        v = std::stoll(text, &used, 10);
    } catch (const std::exception&) {
        // Reached for text without digits and for numbers beyond long long; both then fail as a
        // bad value.
        used = 0;
    }
    if (used == 0 || used != text.size() || v < min || v > max)
        throw std::invalid_argument(
            std::string("bad ") + what + " \"" + text + "\" (" + std::to_string(min) + "-" + std::to_string(max) + ")");
    return v;
}

// The first non-zero setting in the order high, user, normal is named, so a lower one stays hidden
// while a higher one is set. An LED with user 2 and normal 3 reads "user-controlled mode 2".
std::string detail(const sl::Led& l)
{
    if (l.high)
        return "high priority";
    if (l.user)
        return "user-controlled mode " + std::to_string(l.user);
    if (l.normal)
        return "normal mode " + std::to_string(l.normal);
    return "never set";
}

void show_leds(const Board& b)
{
    // One read serves the LEDs, the switch and the button, so the lines printed describe the same
    // stored state.
    sl::Panel p = sl::read(b);
    for (int i = 0; i < sl::kLeds; ++i) {
        const sl::Led& l = p.leds[static_cast<std::size_t>(i)];
        std::printf("LED %d: %-10s  (%s)\n", i + 1, sl::looks(l).c_str(), detail(l).c_str());
    }
    // The button is judged against the present time, as a hold runs out by itself without another
    // command.
    bool down = sl::button_down(p, sl::now_ms());
    std::printf("switch: %d\nbutton: %s\n", p.switch_position, down ? "pressed" : "released");
}

void setup(CLI::App& app, Context& ctx)
{
    app.add_subcommand("leds", "Show the three LEDs as a person sees them, the switch and the button")
        ->callback([&ctx] { show_leds(ctx.board()); });

    static std::string position;
    auto* sw = app.add_subcommand("switch", "Print the RUN/STOP switch's position, or set it");
    auto* given = sw->add_option("POSITION", position, "The position the driver reports (0 stop, 1 run, ...)");
    // An option's count tells "switch" from "switch 0": the first prints the position, the second
    // sets it.
    sw->callback([&ctx, given] {
        Board b = ctx.board();
        if (given->count())
            sl::set_switch(b, static_cast<std::int32_t>(parse_integer(position, "position", INT32_MIN, INT32_MAX)));
        else
            std::printf("%d\n", sl::read(b).switch_position);
    });

    auto* button = app.add_subcommand("button", "Press, release or hold the push button");
    button->require_subcommand(1);
    // The board is fetched inside the callbacks because setup runs before the command line has
    // been parsed.
    button->add_subcommand("press", "Press it (it stays down until released)")->callback([&ctx] {
        Board b = ctx.board();
        sl::press(b);
    });
    button->add_subcommand("release", "Release it")->callback([&ctx] {
        Board b = ctx.board();
        sl::release(b);
    });
    static std::string ms;
    auto* hold = button->add_subcommand("hold", "Hold it down for MS milliseconds from now (returns at once)");
    hold->add_option("MS", ms, "Milliseconds")->required();
    hold->callback([&ctx] {
        Board b = ctx.board();
        // At most 86,400,000 ms, which is 24 hours. The lower limit of 0 keeps a negative time
        // from turning into a huge unsigned one.
        sl::hold(b, static_cast<std::uint64_t>(parse_integer(ms, "time", 0, 86'400'000)));
    });
}

Command registered(setup);

} // namespace
} // namespace fwsim::tool
