// fwsim display [set backlight|contrast|brightness|pwm N]: the simulated panel's display
// controller, its backlight and contrast, as the driver holds them.
#include "fwsim.h"

#include "devices/fb0.h"

#include <sys/stat.h>

#include <cstdio>
#include <stdexcept>
#include <string>

namespace fwsim::tool {
namespace {

namespace fb = fwsim::fb0;


// Decimal, or hexadecimal after 0x; a leading zero is no octal prefix.
unsigned parse_value(const std::string& text, unsigned max)
{
    // Counts the characters stoul consumed. It must equal the text's length in the end, so "12a"
    // (2 of 3) and a bare "0x" (just the "0") are both refused.
    std::size_t used = 0;
    unsigned long v = 0;
    bool hexadecimal = text.rfind("0x", 0) == 0 || text.rfind("0X", 0) == 0;
    try {
        v = std::stoul(text, &used, hexadecimal ? 16 : 10);
    } catch (const std::exception&) {
        // Text without digits and numbers too big for unsigned long both land here and share the
        // error below.
        used = 0;
    }
    // stoul accepts a minus sign and wraps the value, hence the test for '-'. The used == 0 test
    // comes first and already rejects an empty text.
    if (used == 0 || used != text.size() || text[0] == '-' || v > max)
        throw std::invalid_argument("bad value \"" + text + "\" (0-" + std::to_string(max) + ")");
    return static_cast<unsigned>(v);
}

void setup(CLI::App& app, Context& ctx)
{
    auto* d = app.add_subcommand("display", "Show the display controller's state, or set what its driver holds");
    d->callback([&ctx, d] {
        // CLI11 runs this callback for "display set" as well; without the test the state would be
        // printed there too.
        if (d->get_subcommands().empty())
            std::printf("%s", fb::show(ctx.board()).c_str());
    });
    // Static because the options keep references to these strings and fill them after setup has
    // returned.
    static std::string field, value;
    auto* set = d->add_subcommand("set", "Set backlight (S1D13706 value), contrast, brightness or pwm (S1D13513)");
    set->add_option("FIELD", field, "backlight, contrast, brightness, pwm or lamp")->required();
    set->add_option("VALUE", value, "The new value")->required();
    set->callback([&ctx] {
        Board b = ctx.board();
        // The whole state is read, one field changed and all of it written back, so the other
        // fields keep their values. A bad value or field name throws before the write.
        fb::Display s = fb::read(b);
        if (field == "backlight")
            s.backlight = static_cast<std::uint16_t>(parse_value(value, 0xFFFF));
        else if (field == "contrast")
            s.contrast = static_cast<std::uint8_t>(parse_value(value, 0xFF));
        else if (field == "brightness")
            s.brightness = static_cast<std::uint16_t>(parse_value(value, 0xFFFF));
        else if (field == "pwm")
            s.pwm_step = static_cast<std::uint16_t>(parse_value(value, 63));
        else if (field == "lamp")
            s.lamp = parse_value(value, 1) != 0;
        else
            throw std::invalid_argument("unknown field \"" + field + "\" (backlight, contrast, brightness, pwm, lamp)");
        fb::write(b, s);
    });
}

Command registered(setup);

} // namespace
} // namespace fwsim::tool
