// fwctl retain ...: the retain fields; fwctl measure: board temperature, battery and E-bus
// voltage; fwctl wd ...: arming, triggering and stopping the watchdog; fwctl jtag idcode: the
// IDCODE of the device behind the JTAG port, read through the pins.
#include "fwctl.h"

#include "firmware/devhandling.h"
#include "firmware/eeprom.h"
#include "firmware/jtag.h"
#include "firmware/retain.h"
#include "firmware/touch.h"
#include "firmware/watchdog.h"

#include <time.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// ---- fwctl retain -----------------------------------------------------------------------------

const char* retain_meaning(int code)
{
    // The open errors share one text because each concerns the same device node. A code with no
    // text here gives nullptr, which tells retain_failed to report errno instead.
    switch (code) {
    case RSYS_ERR_ARGUMENT:
        return "no descriptor, or the field is not mapped";
    case RSYS_ERR_OPEN_INFO:
    case RSYS_ERR_OPEN_CHANGE:
    case RSYS_ERR_OPEN_SET:
    case RSYS_ERR_OPEN_GET:
    case RSYS_ERR_OPEN_DELETE:
    case RSYS_ERR_OPEN_RELEASE:
    case RSYS_ERR_OPEN_SAVE:
    case RSYS_ERR_OPEN_FLASH:
        return "/dev/retain cannot be opened";
    case RSYS_ERR_MAP_CHANGE:
    case RSYS_ERR_MAP_SET:
    case RSYS_ERR_MAP_GET:
        return "the field's memory block could not be mapped; the field was released";
    default:
        return nullptr;
    }
}

// Ends a failed retain command: it prints the reason and returns 1, so callers can return its
// result directly. Bad arguments give 2 instead, returned by the commands themselves.
int retain_failed(const std::string& what, int code)
{
    // errno is saved first because fflush and the calls after it may overwrite it before strerror
    // uses it.
    int error = errno;
    // Output already printed is pushed out first, so the error message follows it when both
    // streams go to the same place.
    std::fflush(stdout);
    if (const char* meaning = retain_meaning(code))
        fwctl::err("retain %s failed: %d (%s)\n", what.c_str(), code, meaning);
    else
        fwctl::err("retain %s failed: %d (the driver refused: %s)\n", what.c_str(), code, std::strerror(error));
    return 1;
}

// Reads a whole decimal or 0x-prefixed number no greater than max. `out` is written only on
// success, so callers keep their initial value after a failure.
bool parse_unsigned(const std::string& text, unsigned long max, unsigned long& out)
{
    // stoull accepts a sign and wraps negative values around, so a leading sign is refused before
    // the conversion.
    if (text.empty() || text[0] == '-' || text[0] == '+')
        return false;
    // The base is chosen here rather than left to stoull, which would take a leading zero as
    // octal: "010" is 10 and "0x10" is 16.
    bool hexadecimal = text.rfind("0x", 0) == 0 || text.rfind("0X", 0) == 0;
    std::size_t used = 0;
    unsigned long long v = 0;
    try {
        // stoull throws when there are no digits or the value is too large; both end as an
        // ordinary false below.
        v = std::stoull(text, &used, hexadecimal ? 16 : 10);
    } catch (const std::exception&) {
        return false;
    }
    // `used` is the number of characters converted, so trailing text is caught: "12a" converts 2
    // of 3 characters and is refused.
    if (used != text.size() || v > max)
        return false;
    out = static_cast<unsigned long>(v);
    return true;
}

// Turns hexadecimal text into bytes, ignoring spaces and colons wherever they stand: "0A:0B 0C"
// becomes the three bytes 0A, 0B and 0C. The text is checked completely before the first
// push_back, so a refusal leaves `bytes` as it was. Success means at least one byte.
bool parse_hex_bytes(const std::string& text, std::vector<unsigned char>& bytes)
{
    std::string digits;
    for (char c : text)
        if (c != ' ' && c != ':')
            digits += c;
    // An odd count would leave half a byte. With the digit check passed, stoul below cannot throw
    // on any pair.
    if (digits.empty() || digits.size() % 2 != 0
        || digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        return false;
    for (std::size_t i = 0; i < digits.size(); i += 2)
        bytes.push_back(static_cast<unsigned char>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return true;
}

// The separator goes in front of each byte except the first, so there is none at the end; zero
// bytes give an empty string.
std::string hex_of(const unsigned char* p, std::size_t n, const char* separator)
{
    std::string s;
    char buf[4];
    for (std::size_t i = 0; i < n; ++i) {
        std::snprintf(buf, sizeof buf, "%02X", p[i]);
        if (i)
            s += separator;
        s += buf;
    }
    return s;
}

// The arguments stay text until a command runs, so that field_of and the parsers can apply their
// own ranges, accept 0x and quote the original input in the error. The accessor number is the
// exception and is converted by CLI11.
struct RetainArgs {
    std::string id, size, offset, bytes;
    int accessor = 1;
};

// The field identifier and, where `with_size`, its size from the arguments.
bool field_of(const RetainArgs& a, RsysField& field, bool with_size)
{
    // Without with_size, `size` stays 0 and a.size is not looked at. The data pointer starts as
    // nullptr, since no memory is mapped yet.
    unsigned long id = 0, size = 0;
    if (!parse_unsigned(a.id, 0xFFFF, id)) {
        fwctl::err("bad field identifier \"%s\" (0-65535)\n", a.id.c_str());
        return false;
    }
    // Zero passes parse_unsigned, so it needs its own test; a field must have at least one byte.
    if (with_size && (!parse_unsigned(a.size, 0xFFFF, size) || size == 0)) {
        fwctl::err("bad field size \"%s\" (1-65535 bytes)\n", a.size.c_str());
        return false;
    }
    field = RsysField{ static_cast<uint16_t>(id), static_cast<uint16_t>(size), nullptr };
    return true;
}

// With `what` set, the text form reports an action and leaves the data out; with nullptr it dumps
// the bytes. The JSON form ignores `what` and prints the data in both cases, so f.data must point
// to f.size readable bytes.
void print_field(const fwctl::Context& ctx, const RsysField& f, const char* what)
{
    auto* p = static_cast<const unsigned char*>(f.data);
    if (ctx.json)
        fwctl::out("{\"id\": %u, \"size\": %u, \"data\": \"%s\"}\n", f.id, f.size, hex_of(p, f.size, "").c_str());
    else if (what != nullptr)
        fwctl::out("field %u %s: %u bytes\n", f.id, what, f.size);
    else
        fwctl::out("field %u (%u bytes): %s\n", f.id, f.size, hex_of(p, f.size, " ").c_str());
}

int retain_set(const fwctl::Context& ctx, const RetainArgs& a)
{
    RsysField f;
    if (!field_of(a, f, true))
        return 2;
    // A non-zero result is a failure. After success print_field may read f.data, which the JSON
    // form does.
    if (int rc = rsys_UAccSetField(&f, a.accessor); rc != 0)
        return retain_failed("set " + a.id, rc);
    print_field(ctx, f, "created");
    return 0;
}

int retain_get(const fwctl::Context& ctx, const RetainArgs& a)
{
    RsysField f;
    if (!field_of(a, f, false))
        return 2;
    if (int rc = rsys_UAccGetField(&f, a.accessor); rc != 0)
        return retain_failed("get " + a.id, rc);
    print_field(ctx, f, nullptr);
    return 0;
}

// Maps the field and changes part of it in place. All text arguments are parsed before the driver
// is called, so a typing mistake returns 2 without touching the field.
int retain_write(const fwctl::Context& ctx, const RetainArgs& a)
{
    RsysField f;
    unsigned long offset = 0;
    std::vector<unsigned char> bytes;
    if (!field_of(a, f, false))
        return 2;
    if (!parse_unsigned(a.offset, 0xFFFF, offset)) {
        fwctl::err("bad offset \"%s\"\n", a.offset.c_str());
        return 2;
    }
    if (!parse_hex_bytes(a.bytes, bytes)) {
        fwctl::err("bad hexadecimal bytes \"%s\"\n", a.bytes.c_str());
        return 2;
    }
    if (int rc = rsys_UAccGetField(&f, a.accessor); rc != 0)
        return retain_failed("get " + a.id, rc);
    // The offset is compared first because the subtraction is unsigned and would wrap to a huge
    // number if the offset were larger. With 8 bytes in the field and offset 6, two bytes fit and
    // three are refused. As `bytes` is never empty here, an offset equal to the size is refused as
    // well.
    if (offset > f.size || bytes.size() > f.size - offset) {
        fwctl::err(
            "retain write: %zu bytes at offset %lu leave field %u of %u bytes\n", bytes.size(), offset, f.id, f.size);
        return 2;
    }
    // The bytes go straight into the mapped block, with no further driver call. Saving to flash is
    // a separate step, done by retain_save.
    std::memcpy(static_cast<unsigned char*>(f.data) + offset, bytes.data(), bytes.size());
    if (ctx.json)
        fwctl::out("{\"id\": %u, \"offset\": %lu, \"written\": %zu}\n", f.id, offset, bytes.size());
    else
        fwctl::out("field %u: %zu bytes written at offset %lu\n", f.id, bytes.size(), offset);
    return 0;
}

// resize, delete and release work on a mapped field: it is looked up first.
int retain_mapped(const fwctl::Context& ctx, const RetainArgs& a, const char* what)
{
    RsysField f;
    // `what` selects the operation and also appears in the error text. The comparison is by
    // content, so the strings passed by the command callbacks must match exactly; anything other
    // than "resize" or "delete" ends in the release branch.
    bool resize = std::strcmp(what, "resize") == 0;
    if (!field_of(a, f, resize))
        return 2;
    // The wanted size is put aside because the lookup uses the same structure and fills in the
    // present size. It is written back just before the change call.
    uint16_t new_size = f.size;
    if (int rc = rsys_UAccGetField(&f, a.accessor); rc != 0)
        return retain_failed("get " + a.id, rc);
    int rc;
    if (resize) {
        f.size = new_size;
        rc = rsys_UAccChangeField(&f, a.accessor);
    } else if (std::strcmp(what, "delete") == 0) {
        rc = rsys_UAccDeleteField(&f, a.accessor);
    } else {
        rc = rsys_UAccReleaseField(&f, a.accessor);
    }
    if (rc != 0)
        return retain_failed(std::string(what) + " " + a.id, rc);
    const char* done = resize ? "resized" : std::strcmp(what, "delete") == 0 ? "deleted" : "released";
    // For a resize, f.size is the size after the change call. The temporary string behind c_str()
    // lives until the end of the whole out call, so the pointer stays valid while it is printed.
    if (ctx.json)
        fwctl::out("{\"id\": %u, \"%s\": true, \"size\": %u}\n", f.id, done, f.size);
    else
        fwctl::out("field %u %s%s\n", f.id, done, resize ? (": " + std::to_string(f.size) + " bytes").c_str() : "");
    return 0;
}

int retain_save(const fwctl::Context& ctx)
{
    if (int rc = rsys_UAccSaveRetainData(); rc != 0)
        return retain_failed("save", rc);
    // The chosen text is itself the format string and takes no arguments, so it must not contain a
    // stray percent sign.
    fwctl::out(ctx.json ? "{\"saved\": true}\n" : "retain data saved to flash\n");
    return 0;
}

int retain_info(const fwctl::Context& ctx)
{
    RsysInfo info;
    uint32_t address = 0;
    // Both queries finish before anything is printed, so a failure of the second does not leave a
    // half-written JSON object on stdout.
    if (int rc = rsys_UAccGetInfo(&info); rc != 0)
        return retain_failed("info", rc);
    if (int rc = rsys_UAccGetFlashAdr(&address); rc != 0)
        return retain_failed("flash address", rc);
    if (ctx.json) {
        fwctl::out("{\"flash_address\": %u, \"info\": [", address);
        // The comma is printed before each word except the first, which keeps the JSON array
        // valid.
        for (int i = 0; i < 6; ++i)
            fwctl::out("%s%u", i ? ", " : "", info.word[i]);
        fwctl::out("]}\n");
        return 0;
    }
    fwctl::out("flash address: 0x%08X\ninformation:  ", address);
    for (int i = 0; i < 6; ++i)
        fwctl::out(" %u", info.word[i]);
    fwctl::out("\n");
    return 0;
}

int retain_clear_error(const fwctl::Context& ctx)
{
    if (int rc = rsys_UAccResetErrState(); rc != 0)
        return retain_failed("clear-error", rc);
    fwctl::out(ctx.json ? "{\"error_state_reset\": true}\n" : "retain error state reset\n");
    return 0;
}

// ---- fwctl measure ----------------------------------------------------------------------------

const char* measure_meaning(int code)
{
    return code == TOUCH_ERR_OPEN   ? "the measurement driver cannot be opened"
        : code == TOUCH_ERR_REQUEST ? "the measurement driver refused the request"
                                    : "unknown result";
}

// Reads all three values and prints them together or not at all; a single failed reading makes the
// command return 1 without partial results.
int measure(const fwctl::Context& ctx, unsigned selector)
{
    // Either feature bit is enough; the command stops only when both are clear.
    if (!config_Get(17) && !config_Get(24)) {
        fwctl::err("this board has no measurement (neither feature bit 17 nor 24)\n");
        return 1;
    }
    int temperature = 0, battery = 0, ebus = 0;
    // The readings are taken while this table is being built, in the order written, and a failure
    // does not stop the later ones. The loop then reports the first failure in table order. The
    // selector fits an unsigned char because its option is limited to 0-255.
    struct Reading {
        const char* what;
        int rc;
    } readings[] = {
        { "temperature", touch_ReadTemperature(&temperature) },
        { "battery voltage", touch_ReadBatteryVoltageNoCache(&battery) },
        { "E-bus voltage", touch_ReadEBusVoltage(&ebus, static_cast<unsigned char>(selector)) },
    };
    for (const Reading& r : readings) {
        if (r.rc != 0) {
            fwctl::err("reading the %s failed: %d (%s)\n", r.what, r.rc, measure_meaning(r.rc));
            return 1;
        }
    }
    if (ctx.json)
        fwctl::out("{\"temperature_c\": %d, \"battery_mv\": %d, \"ebus_mv\": %d}\n", temperature, battery, ebus);
    else
        fwctl::out("temperature: %d C\nbattery:     %d mV\nE-bus:       %d mV\n", temperature, battery, ebus);
    return 0;
}

// ---- fwctl wd ---------------------------------------------------------------------------------

const char* variant()
{
    return config_Get(58) ? "external MAX706 watchdog" : "processor watchdog";
}

// Arms the watchdog (a process that has not opened it cannot trigger or stop it).
bool wd_arm()
{
    // Success here is the value 1, unlike the retain and touch calls, where 0 means success.
    if (mlv_wd_init() == 1)
        return true;
    std::fflush(stdout);
    if (config_Get(58))
        fwctl::err("the external watchdog is not enabled ([extwatchdog] active in /flash/local/etc/syscfg.ini) "
                   "or cannot be opened\n");
    else
        fwctl::err("the watchdog cannot be opened\n");
    return false;
}

int wd_init(const fwctl::Context& ctx)
{
    if (!wd_arm())
        return 1;
    // Both formats take exactly one string, so the same variant() argument serves either of them.
    // The trigger and exit commands rely on this too.
    fwctl::out(ctx.json ? "{\"armed\": true, \"variant\": \"%s\"}\n" : "%s armed\n", variant());
    return 0;
}

int wd_trigger(const fwctl::Context& ctx)
{
    if (!wd_arm())
        return 1;
    // The command ends after this one trigger and does not call mlv_wd_exit; stopping is left to
    // wd_exit or to keepalive with --stop.
    mlv_wd_trigger();
    fwctl::out(ctx.json ? "{\"triggered\": true, \"variant\": \"%s\"}\n" : "%s triggered\n", variant());
    return 0;
}

int wd_exit(const fwctl::Context& ctx)
{
    if (!wd_arm())
        return 1;
    mlv_wd_exit();
    fwctl::out(ctx.json ? "{\"stopped\": true, \"variant\": \"%s\"}\n" : "%s stopped\n", variant());
    return 0;
}

// Milliseconds from a clock that does not jump when the date is set, so the keepalive timing holds
// across a time change. Parts of a millisecond are cut off: 2 s and 345678901 ns give 2345.
std::uint64_t monotonic_ms()
{
    struct timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
}

// Arms the watchdog, then triggers it until `seconds` have passed. `seconds` must be a number that
// is not negative and interval_ms at least 1; the option checks in the registration below ensure
// both.
int wd_keepalive(const fwctl::Context& ctx, double seconds, unsigned interval_ms, bool stop)
{
    if (!wd_arm())
        return 1;
    std::uint64_t start = monotonic_ms();
    std::uint64_t end = start + static_cast<std::uint64_t>(seconds * 1000.0);
    unsigned triggers = 0;
    for (;;) {
        // The trigger comes before the time check, so even 0 seconds gives one trigger and the
        // period ends with one. For 1.2 s at 500 ms they fall at about 0, 500, 1000 and 1200 ms,
        // four in all.
        mlv_wd_trigger();
        ++triggers;
        std::uint64_t now = monotonic_ms();
        if (now >= end)
            break;
        // The last wait is shortened to the time left. `end - now` cannot wrap, because the loop
        // has already ended when now reaches end.
        std::uint64_t wait = std::min<std::uint64_t>(interval_ms, end - now);
        struct timespec ts = { static_cast<time_t>(wait / 1000), static_cast<long>(wait % 1000) * 1000000L };
        // A signal can cut the sleep short. nanosleep then stores the remaining time in ts, so the
        // repeated call sleeps only for the rest and the interval is kept.
        while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) { }
    }
    if (stop)
        mlv_wd_exit();
    // The time printed is measured, not the one requested, so it includes any delay from the
    // triggers and from stopping.
    if (ctx.json)
        fwctl::out("{\"triggers\": %u, \"seconds\": %.3f, \"stopped\": %s}\n", triggers,
            static_cast<double>(monotonic_ms() - start) / 1000.0, stop ? "true" : "false");
    else
        fwctl::out("%u triggers in %.1f s, %s\n", triggers, static_cast<double>(monotonic_ms() - start) / 1000.0,
            stop ? "watchdog stopped" : "watchdog still armed");
    return 0;
}

// ---- fwctl jtag -------------------------------------------------------------------------------

// One TCK cycle with TMS and TDI set first: the rising edge samples them, the falling edge
// puts the next bit on TDO.
void clock(int tms, int tdi)
{
    // The pulse is high then low, so TCK must be low on entry for the first write to make a rising
    // edge; each call leaves it low for the next one.
    mlv_jtag_out(g_ucPinTMS, static_cast<unsigned char>(tms));
    mlv_jtag_out(g_ucPinTDI, static_cast<unsigned char>(tdi));
    mlv_jtag_out(g_ucPinTCK, 1);
    mlv_jtag_out(g_ucPinTCK, 0);
}

// Walks the JTAG state machine by hand to the data register and reads 32 bits. It loads no
// instruction, relying on the reset having selected IDCODE. From a successful start to
// mlv_jtag_end there is no early return, so the port is closed on every path that opened it.
int jtag_idcode(const fwctl::Context& ctx)
{
    if (!config_Get(59)) {
        fwctl::err("this board has no JTAG port (feature bit 59)\n");
        return 1;
    }
    if (mlv_jtag_start() != 0) {
        std::fflush(stdout);
        fwctl::err("the JTAG port cannot be opened\n");
        return 1;
    }
    // Gives the first clock call the low TCK it needs.
    mlv_jtag_out(g_ucPinTCK, 0);
    for (int i = 0; i < 5; ++i) // Test-Logic-Reset from any state; the IDCODE instruction is selected
        clock(1, 0);
    clock(0, 0); // Run-Test/Idle
    clock(1, 0); // Select-DR-Scan
    clock(0, 0); // Capture-DR
    clock(0, 0); // Shift-DR: TDO holds bit 0
    std::uint32_t idcode = 0;
    for (int bit = 0; bit < 32; ++bit) {
        // TDO is read before the clock pulse, because the falling edge of the previous pulse has
        // already put this bit on the line. Reading after the pulse would lose bit 0.
        int line = mlv_jtag_in();
        // mlv_jtag_in returns a set of lines, from which the TDO mask picks one. The register
        // comes out lowest bit first, so the loop counter is also the bit position.
        if (line & g_ucPinTDO)
            idcode |= 1u << bit;
        clock(bit == 31, 0); // the last bit leaves for Exit1-DR
    }
    clock(1, 0); // Update-DR
    clock(0, 0); // Run-Test/Idle
    mlv_jtag_end();
    // The fields are the version in bits 31-28, the part in 27-12 and the manufacturer in 11-1.
    // For example, 0x12345067 gives version 1, part 0x2345 and manufacturer 0x033. JSON prints
    // these three in decimal.
    if (ctx.json)
        fwctl::out("{\"idcode\": \"0x%08X\", \"version\": %u, \"part\": %u, \"manufacturer\": %u}\n", idcode,
            idcode >> 28, (idcode >> 12) & 0xFFFF, (idcode >> 1) & 0x7FF);
    else
        fwctl::out("IDCODE 0x%08X (version %u, part 0x%04X, manufacturer 0x%03X)\n", idcode, idcode >> 28,
            (idcode >> 12) & 0xFFFF, (idcode >> 1) & 0x7FF);
    // An IDCODE register has 1 in bit 0, while BYPASS captures a 0. The value has been printed by
    // now, so it can be seen even when the command returns 1.
    if ((idcode & 1) == 0) {
        fwctl::err("no IDCODE: bit 0 is 0 (a device in BYPASS, or no device)\n");
        return 1;
    }
    return 0;
}

// Registers the commands with the parser. The callbacks run during parsing, after this function
// has returned, so the option variables they use are static, and ctx, held by reference, must
// outlive the parse. Each callback leaves the exit code in ctx.rc.
fwctl::Command cmd([](CLI::App& app, fwctl::Context& ctx) {
    // One set of arguments serves all retain subcommands. They do not disturb each other, because
    // require_subcommand(1) lets just one of them be chosen.
    static RetainArgs a;
    auto* r = app.add_subcommand("retain", "Retain fields: set, get, write, resize, delete, release, save, info");
    r->require_subcommand(1);
    // Adds the same option to each subcommand that works on a field; without it the accessor stays
    // 1, the default in RetainArgs.
    auto accessor = [](CLI::App* sub) { sub->add_option("--accessor", a.accessor, "Accessor number (default 1)"); };

    auto* set = r->add_subcommand("set", "Create field ID of SIZE bytes");
    set->add_option("ID", a.id)->required();
    set->add_option("SIZE", a.size)->required();
    accessor(set);
    set->callback([&ctx] { ctx.rc = retain_set(ctx, a); });

    auto* get = r->add_subcommand("get", "Map field ID and print its data in hexadecimal");
    get->add_option("ID", a.id)->required();
    accessor(get);
    get->callback([&ctx] { ctx.rc = retain_get(ctx, a); });

    auto* write = r->add_subcommand("write", "Change bytes of field ID at OFFSET");
    write->add_option("ID", a.id)->required();
    write->add_option("OFFSET", a.offset)->required();
    write->add_option("HEX", a.bytes, "The bytes in hexadecimal: 0A0B0C")->required();
    accessor(write);
    write->callback([&ctx] { ctx.rc = retain_write(ctx, a); });

    auto* resize = r->add_subcommand("resize", "Give field ID a new SIZE (its data is kept, growth zero-filled)");
    resize->add_option("ID", a.id)->required();
    resize->add_option("SIZE", a.size)->required();
    accessor(resize);
    resize->callback([&ctx] { ctx.rc = retain_mapped(ctx, a, "resize"); });

    auto* del = r->add_subcommand("delete", "Delete field ID");
    del->add_option("ID", a.id)->required();
    accessor(del);
    del->callback([&ctx] { ctx.rc = retain_mapped(ctx, a, "delete"); });

    auto* release = r->add_subcommand("release", "End this accessor's use of field ID");
    release->add_option("ID", a.id)->required();
    accessor(release);
    release->callback([&ctx] { ctx.rc = retain_mapped(ctx, a, "release"); });

    r->add_subcommand("save", "Save the retain data to flash")->callback([&ctx] { ctx.rc = retain_save(ctx); });
    r->add_subcommand("info", "The driver's information record and flash address")->callback([&ctx] {
        ctx.rc = retain_info(ctx);
    });
    r->add_subcommand("clear-error", "Reset the retain error state")->callback([&ctx] {
        ctx.rc = retain_clear_error(ctx);
    });

    // Keeps its 0 when --selector is not given; the range check guarantees that the later
    // narrowing to one byte loses nothing.
    static unsigned selector = 0;
    auto* m = app.add_subcommand("measure", "Board temperature, battery voltage and E-bus voltage");
    m->add_option("--selector", selector, "E-bus selector (default 0)")->check(CLI::Range(0u, 255u));
    m->callback([&ctx] { ctx.rc = measure(ctx, selector); });

    auto* wd = app.add_subcommand("wd", "The watchdog: init, trigger, exit, keepalive SECONDS");
    wd->require_subcommand(1);
    wd->add_subcommand("init", "Arm the watchdog")->callback([&ctx] { ctx.rc = wd_init(ctx); });
    wd->add_subcommand("trigger", "Arm (opening arms it) and trigger once")->callback([&ctx] {
        ctx.rc = wd_trigger(ctx);
    });
    wd->add_subcommand("exit", "Stop the watchdog")->callback([&ctx] { ctx.rc = wd_exit(ctx); });
    static double seconds = 0;
    static unsigned interval = 500;
    static bool stop = false;
    auto* keep = wd->add_subcommand("keepalive", "Trigger every --interval ms for SECONDS");
    // CLI::Range lets "nan" through (every comparison with it is false); its milliseconds would be
    // an undefined conversion and, on the PC, a loop without end.
    const CLI::Validator a_number(
        [](std::string& text) -> std::string {
            double v = 0;
            // Only text that converts to NaN is refused here. An empty string means accepted, so
            // text that is no number at all passes this check and is left to the other checks and
            // the conversion.
            return CLI::detail::lexical_cast(text, v) && std::isnan(v) ? "Value " + text + " is not a number" : "";
        },
        "");
    // The upper limit is one day. Zero is allowed and leads to a single trigger.
    keep->add_option("SECONDS", seconds)->required()->check(CLI::Range(0.0, 86400.0))->check(a_number);
    // The lower limit of 1 makes the keepalive loop sleep between triggers instead of spinning.
    keep->add_option("--interval", interval, "Milliseconds between triggers (default 500)")
        ->check(CLI::Range(1u, 60000u));
    keep->add_flag("--stop", stop, "Stop the watchdog at the end (else it stays armed)");
    keep->callback([&ctx] { ctx.rc = wd_keepalive(ctx, seconds, interval, stop); });

    auto* j = app.add_subcommand("jtag", "The JTAG port");
    j->require_subcommand(1);
    j->add_subcommand("idcode", "Read the IDCODE of the device behind the port through the pins")->callback([&ctx] {
        ctx.rc = jtag_idcode(ctx);
    });
});

} // namespace
