// fwsim power-cycle | retain [ID] | measure ... | wd | jtag: the simulated board services, read
// and changed as a bench technician would: a power cut, the retain fields and their flash image,
// the measured values, the watchdog's record and the JTAG port.
#include "fwsim.h"

#include "devices/board_services.h"

#include <sys/stat.h>

#include <cstdio>
#include <stdexcept>
#include <string>

namespace fwsim::tool {
namespace {

// The board named by --root or LIBFIRMWARE_ROOT; it must exist.

double parse_value(const std::string& text, const char* what)
{
    // Receives from stod the number of characters it consumed, and stays 0 when nothing could be
    // read.
    std::size_t used = 0;
    double v = 0;
    try {
        v = std::stod(text, &used);
    } catch (const std::exception&) {
        used = 0;
    }
    // The whole text must be consumed: for "12abc" stod stops after 2 of 5 characters, so the text
    // is refused rather than read as 12. Text that makes stod throw, an empty one included, ends
    // here too, so callers see one kind of error.
    if (used == 0 || used != text.size())
        throw std::invalid_argument(std::string("bad ") + what + " \"" + text + "\"");
    return v;
}

// Parses a whole number and holds it to lo..hi, both ends included. Callers rely on this range
// check when they cast the result to a narrower type.
long long parse_integer(const std::string& text, const char* what, long long lo, long long hi)
{
    std::size_t used = 0;
    long long v = 0;
    // Only a leading 0x or 0X selects base 16. "010" is therefore ten, and "-0x10" is read in base
    // 10, stops at the x and is refused.
    bool hexadecimal = text.rfind("0x", 0) == 0 || text.rfind("0X", 0) == 0;
    try {
        v = std::stoll(text, &used, hexadecimal ? 16 : 10);
    } catch (const std::exception&) {
        // Also reached when the number is too large for long long, so that case gets the same
        // message, with the permitted range, as any other bad input.
        used = 0;
    }
    if (used == 0 || used != text.size() || v < lo || v > hi)
        throw std::invalid_argument(std::string("bad ") + what + " \"" + text + "\" (" + std::to_string(lo) + " to "
            + std::to_string(hi) + ")");
    return v;
}

// Converts one byte at a time so that single spaces fall between the bytes and none at either end;
// no bytes give an empty string.
std::string spaced_hex(const std::vector<unsigned char>& bytes)
{
    std::string s;
    for (std::size_t i = 0; i < bytes.size(); ++i)
        s += (i ? " " : "") + hex(&bytes[i], 1);
    return s;
}

// ---- retain -----------------------------------------------------------------------------------

void list_fields(const Board& b)
{
    retain::Config c = retain::config(b);
    auto fields = retain::fields(b);
    std::printf("retain area: %u bytes, flash address 0x%08X, error state %u, %zu field%s\n", c.size, c.flash_address,
        retain::error_state(b), fields.size(), fields.size() == 1 ? "" : "s");
    for (const retain::Field& f : fields) {
        std::string users;
        for (std::uint16_t u : f.users) {
            // The comma goes before each user but the first, so users 3 and 7 print as "3,7". A
            // string still empty after the loop is printed as "none".
            if (!users.empty())
                users += ',';
            users += std::to_string(u); // appended: GCC 12's -Wrestrict misreads a joined temporary
        }
        std::printf("  field %u: %u bytes, block %s, owner %u, in use by %s\n", f.id, f.size, f.block.c_str(), f.owner,
            users.empty() ? "none" : users.c_str());
    }
    struct stat st;
    std::string flash = retain::flash_path(b);
    if (::stat(flash.c_str(), &st) == 0)
        std::printf("flash image: %s (%lld bytes)\n", flash.c_str(), static_cast<long long>(st.st_size));
    else
        std::printf("flash image: none (nothing saved yet)\n");
}

// ---- measure ----------------------------------------------------------------------------------

struct QuantityName {
    // Serves as the subcommand's name, the row label in the output and the word in the error for a
    // bad value.
    const char* name;
    measure::Quantity q;
    const char* unit;
};
// A row's position matters: setup uses it as an index into an array of three strings, so a new row
// needs a larger array there. The names accepted by "measure raw" are a separate list.
constexpr QuantityName kQuantities[] = {
    { "temperature", measure::Quantity::temperature, "degrees C" },
    { "battery", measure::Quantity::battery, "mV" },
    { "ebus", measure::Quantity::ebus, "mV" },
};

void show_measurements(const Board& b)
{
    measure::Readings r = measure::readings(b);
    std::printf("reference %.0f mV\n", measure::reference(b));
    for (const QuantityName& q : kQuantities) {
        // Element 0 is the touch screen's reading and element 1 the ADS7846's, both in the unit
        // from the table.
        auto v = measure::values(b, q.q);
        std::printf("%-12s touch screen %d %s, ADS7846 %d %s\n", q.name, v[0], q.unit, v[1], q.unit);
    }
    std::printf("touch-screen counts: temperature %d, battery %d (factor %d), ebus %d (factor %d), ebus alt %d "
                "(factor %d)\n",
        r.ts3_temperature[2], r.ts3_battery[1], r.ts3_battery[0], r.ts3_ebus[1], r.ts3_ebus[0], r.ts3_ebus_alt[1],
        r.ts3_ebus_alt[0]);
    // The 60 temperature samples are summed as two halves of 30. The sums are 64 bits wide because
    // 30 samples near the 32-bit limit would overflow an int.
    long long s1 = 0, s2 = 0;
    for (int i = 0; i < 30; ++i) {
        s1 += r.ads_temperature[static_cast<std::size_t>(i)];
        s2 += r.ads_temperature[static_cast<std::size_t>(30 + i)];
    }
    std::printf(
        "ADS7846 counts: temperature sums %lld and %lld, battery %d, ebus %d\n", s1, s2, r.ads_battery, r.ads_ebus);
    std::printf("last touch time %u\n", r.touch_time);
}

// Declares the subcommands; their callbacks run later, when the command line is parsed. The option
// strings are static because the callbacks use them after setup has returned, and ctx, captured by
// reference, must live as long.
void setup(CLI::App& app, Context& ctx)
{
    app.add_subcommand("power-cycle", "Cut the power and restart: retain fields come back as last saved")
        ->callback([&ctx] {
            Board b = ctx.board();
            board_services::power_cycle(b);
            std::printf("power cycled: %zu retain field(s) restored from flash\n", retain::fields(b).size());
        });

    // fwsim retain [ID]
    static std::string retain_id;
    auto* ret = app.add_subcommand("retain", "List the retain fields, or print one field's data");
    ret->add_option("ID", retain_id, "A field identifier: print its data in hexadecimal");
    ret->callback([&ctx] {
        Board b = ctx.board();
        // The ID is optional, and an empty string means that none was given.
        if (retain_id.empty()) {
            list_fields(b);
            return;
        }
        auto id = static_cast<std::uint16_t>(parse_integer(retain_id, "field identifier", 0, 65535));
        // The field is looked up before its data is read, so an unknown identifier leads to the
        // error below the loop.
        for (const retain::Field& f : retain::fields(b)) {
            if (f.id == id) {
                std::printf("%s\n", spaced_hex(retain::data(b, id)).c_str());
                return;
            }
        }
        throw std::runtime_error("no retain field " + retain_id);
    });

    // fwsim measure [temperature|battery|ebus VALUE | raw ... | touch-time T]
    auto* m = app.add_subcommand("measure", "Show the measured values, or set them");
    m->callback([&ctx, m] {
        // This callback also runs when a subcommand such as "raw" was given, so the table is shown
        // only if none was.
        if (m->get_subcommands().empty())
            show_measurements(ctx.board());
    });
    for (const QuantityName& q : kQuantities) {
        // One array shared by all passes of the loop, each quantity having its own element: the
        // row's offset in the table is the index, 1 for battery.
        static std::string values[3];
        std::string& value = values[&q - kQuantities];
        auto* s = m->add_subcommand(q.name,
            std::string("Set the ") + q.name + " in " + q.unit + " (both drivers' counts are computed from it)");
        s->add_option("VALUE", value)->required();
        s->callback([&ctx, &value, q] {
            Board b = ctx.board();
            auto v = measure::set_value(b, q.q, parse_value(value, q.name));
            std::printf("%s: touch screen reads %d %s, ADS7846 reads %d %s\n", q.name, v[0], q.unit, v[1], q.unit);
        });
    }
    static std::string raw_what, raw_count, raw_factor;
    auto* raw = m->add_subcommand("raw", "Set a converter count as it is: temperature|battery|ebus COUNT");
    raw->add_option("QUANTITY", raw_what)->required()->check(CLI::IsMember({ "temperature", "battery", "ebus" }));
    raw->add_option("COUNT", raw_count, "Signed 32-bit count (a faulty converter may give any)")->required();
    raw->add_option("--factor", raw_factor, "The touch-screen driver's scale factor (battery, ebus)");
    raw->callback([&ctx] {
        Board b = ctx.board();
        auto count = static_cast<std::int32_t>(parse_integer(raw_count, "count", INT32_MIN, INT32_MAX));
        // The readings are fetched whole, changed in part and written back whole, so the other
        // quantities keep their values. A bad count or factor throws before anything is written.
        measure::Readings r = measure::readings(b);
        std::int32_t factor = 0;
        // Tests the text and not the number, so "--factor 0" stores a zero while leaving the
        // option out keeps the present factor.
        bool has_factor = !raw_factor.empty();
        if (has_factor)
            factor = static_cast<std::int32_t>(parse_integer(raw_factor, "factor", INT32_MIN, INT32_MAX));
        if (raw_what == "temperature") {
            r.ts3_temperature = { 0, 0, count };
            // Zeros in the first half and the count in the second: a count of 100 makes "fwsim
            // measure" show sums of 0 and 3000.
            for (std::size_t i = 0; i < 60; ++i)
                r.ads_temperature[i] = i < 30 ? 0 : count;
        } else if (raw_what == "battery") {
            r.ts3_battery[1] = count;
            r.ads_battery = count;
            if (has_factor)
                r.ts3_battery[0] = factor;
        } else {
            // Only ebus can arrive here, because the option's check admits just the three names.
            // The main and alternative readings get the same count.
            r.ts3_ebus[1] = r.ts3_ebus_alt[1] = count;
            r.ads_ebus = count;
            if (has_factor)
                r.ts3_ebus[0] = r.ts3_ebus_alt[0] = factor;
        }
        measure::set_readings(b, r);
    });
    static std::string touch_time;
    auto* touch = m->add_subcommand("touch-time", "Set the time of the last touch event (32 bits)");
    touch->add_option("TIME", touch_time)->required();
    touch->callback([&ctx] {
        Board b = ctx.board();
        measure::Readings r = measure::readings(b);
        // The limit is written as a long long, so all unsigned 32-bit times up to 4294967295 fit
        // and negative ones are refused.
        r.touch_time = static_cast<std::uint32_t>(parse_integer(touch_time, "time", 0, 0xFFFFFFFFll));
        measure::set_readings(b, r);
    });

    app.add_subcommand("wd", "The watchdog's record: armed, triggers, stops and resets")->callback([&ctx] {
        Board b = ctx.board();
        std::uint32_t timeout = watchdog::timeout_ms(b);
        watchdog::Status s = watchdog::status(b);
        std::printf("watchdog %s", s.armed ? "armed" : "not armed");
        // The time since the last trigger is printed only while the watchdog is armed.
        if (s.armed)
            std::printf(", %llu ms since the last trigger", static_cast<unsigned long long>(s.since_trigger_ms));
        std::printf(", time-out %u ms\n", timeout);
        std::printf("resets %u\nopens %u\nprocessor watchdog: %u triggers, %u stops\n"
                    "external watchdog: %u triggers, %u stops\n",
            s.resets, s.opens, s.cpu_triggers, s.cpu_stops, s.ext_triggers, s.ext_stops);
    });

    app.add_subcommand("jtag", "The JTAG port: TAP state, instruction, lines, IDCODE")->callback([&ctx] {
        Board b = ctx.board();
        std::uint32_t idcode = jtag::idcode(b);
        jtag::Status s = jtag::status(b);
        std::printf("TAP state %s, instruction 0x%X (%s), lines 0x%02X, %u TCK edges, IDCODE 0x%08X\n", s.state.c_str(),
            s.instruction, s.instruction == jtag::kIdcodeInstruction ? "IDCODE" : "BYPASS", s.lines, s.edges, idcode);
    });
}

Command registered(setup);

} // namespace
} // namespace fwsim::tool
