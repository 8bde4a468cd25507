// fwctl display brightness [0-10] | contrast [0-255] | on | off: the operator panel's display.
#include "fwctl.h"

#include "firmware/display.h"

#include <cstdio>
#include <string>

namespace {

// Tells the shared functions which control is meant, mainly to choose the error text; Switch
// stands for turning the backlight on or off.
enum class What { Brightness, Contrast, Switch };

// The same code can stand for different steps, so the text depends on the control and on whether a
// value was being set. DISPLAY_ERR_READ, for instance, is an EEPROM failure when setting but a
// refusal by the display when reading.
const char* code_meaning(What what, int code, bool setting)
{
    switch (code) {
    case DISPLAY_ERR_OPEN:
        return setting && what == What::Contrast ? "/dev/fb0 or the EEPROM cannot be opened"
                                                 : "/dev/fb0 cannot be opened";
    case DISPLAY_ERR_READ:
        return setting ? "the EEPROM request failed" : "the display refused the request";
    case DISPLAY_ERR_WRITE:
        return setting && what == What::Contrast ? "the display refused the request, or the EEPROM request failed"
                                                 : "the display refused the request";
    case -4:
    case -5:
        return "the EEPROM request failed";
    case DISPLAY_ERR_NOT_FITTED:
        return what == What::Brightness ? "the display has no brightness control"
            : what == What::Contrast    ? "the display has no contrast control"
                                        : "the display's backlight cannot be switched";
    default:
        return "unknown result";
    }
}

// Prints the failure after any pending output and returns 1 for the caller to pass on.
int failed(What what, const std::string& doing, int code, bool setting)
{
    std::fflush(stdout);
    fwctl::err("%s: %d (%s)\n", doing.c_str(), code, code_meaning(what, code, setting));
    return 1;
}

// Accepts plain decimal digits only, without sign, space or 0x. `value` is left alone on failure.
bool parse_value(const std::string& text, unsigned max, unsigned short& value)
{
    // Five digits at most keep stoul from overflowing, so it cannot throw here. Leading zeros
    // count: "00010" is 10, but "000010" is refused.
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    unsigned long v = std::stoul(text);
    if (v > max)
        return false;
    value = static_cast<unsigned short>(v);
    return true;
}

void print(const fwctl::Context& ctx, const char* name, unsigned value, bool set)
{
    if (ctx.json)
        fwctl::out("{\"%s\": %u}\n", name, value);
    else if (set)
        fwctl::out("%s set to %u\n", name, value);
    else
        fwctl::out("%s: %u\n", name, value);
}

// Without a value: print it; with one: set it.
int level(const fwctl::Context& ctx, What what, const std::string& text, bool given)
{
    const bool brightness = what == What::Brightness;
    const char* name = brightness ? "brightness" : "contrast";
    const unsigned max = brightness ? 10 : 255;
    if (given) {
        unsigned short value = 0;
        // A bad value returns 2 before any display call is made, so the current setting is
        // untouched.
        if (!parse_value(text, max, value)) {
            fwctl::err("%s: not a number 0-%u: %s\n", name, max, text.c_str());
            return 2;
        }
        int rc = brightness ? system_SetBacklightBrightness(value) : system_SetContrast(value);
        if (rc != 0)
            return failed(what, std::string("setting the ") + name, rc, true);
        print(ctx, name, value, true);
        return 0;
    }
    unsigned short value = 0;
    int rc = brightness ? system_GetBacklightBrightness(&value) : system_GetContrast(&value);
    if (rc != 0)
        return failed(what, std::string("reading the ") + name, rc, false);
    print(ctx, name, value, false);
    return 0;
}

int backlight(const fwctl::Context& ctx, bool on)
{
    // Only negative results are failures here, whereas level treats any non-zero result as one.
    int rc = on ? system_BacklightOn() : system_BacklightOff();
    if (rc < 0)
        return failed(What::Switch, on ? "switching the backlight on" : "switching the backlight off", rc, true);
    if (ctx.json)
        fwctl::out("{\"backlight\": \"%s\"}\n", on ? "on" : "off");
    else
        fwctl::out("backlight %s\n", on ? "on" : "off");
    return 0;
}

fwctl::Command cmd([](CLI::App& app, fwctl::Context& ctx) {
    auto* d = app.add_subcommand("display", "The display's brightness, contrast and backlight");
    d->require_subcommand(1);
    // Static because the callbacks use these strings during parsing, after this function has
    // returned.
    static std::string brightness, contrast;
    auto* b = d->add_subcommand("brightness", "Print the brightness step, or set it (0-10)");
    auto* b_given = b->add_option("STEP", brightness, "0 (darkest) to 10 (brightest)");
    // The option's count, not the text, decides between printing and setting, so an empty argument
    // is refused as a bad value instead of being taken as a request to print. The option pointer
    // is captured by copy because the local variable is gone by then.
    b->callback([&ctx, b_given] { ctx.rc = level(ctx, What::Brightness, brightness, b_given->count() > 0); });
    auto* c = d->add_subcommand("contrast", "Print the contrast, or set it (0-255)");
    auto* c_given = c->add_option("VALUE", contrast, "0 to 255");
    c->callback([&ctx, c_given] { ctx.rc = level(ctx, What::Contrast, contrast, c_given->count() > 0); });
    d->add_subcommand("on", "Switch the backlight on")->callback([&ctx] { ctx.rc = backlight(ctx, true); });
    d->add_subcommand("off", "Switch the backlight off")->callback([&ctx] { ctx.rc = backlight(ctx, false); });
});

} // namespace
