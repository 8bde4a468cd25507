// fwctl info: what the EEPROM says about the device; fwctl net show|set: its network and
// serial-port settings; fwctl eeprom save|restore: carrying a device's settings over a repair.
#include "fwctl.h"

#include "firmware/devhandling.h"
#include "firmware/eeprom.h"
#include "firmware/netcfg.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The feature bits that select a hardware variant, with what a set bit means.
struct Feature {
    // Counted as info() counts: bit / 8 picks the byte of the bitmap and bit % 8 the position from
    // its least significant end, so bit 26 is byte 3, position 2.
    unsigned bit;
    const char* meaning;
};
// The order is free, as feature_meaning() searches by number, but a number listed twice would only
// show its first text. Some texts refer to other entries by number ("as 12", "with 26"), so keep
// those in step when an entry changes.
constexpr Feature kFeatures[] = {
    { 8, "an AS-Interface master is fitted" },
    { 12, "adjustable display contrast, backlight through the S1D13706" },
    { 13, "as 12, contrast stored as its complement" },
    { 14, "S1D13706 backlight without bit 37, backlight mirrored into the contrast" },
    { 17, "board measurements from the touch controller" },
    { 24, "board measurements from the ADS7846 light sensor driver" },
    { 26, "S1D13513 display controller" },
    { 28, "backlight dimmed through the S1D13513" },
    { 30, "backlight dimmed through the S1D13513" },
    { 37, "backlight dimmable through the S1D13706" },
    { 39, "measurement reference 2500.0" },
    { 45, "last touch time through the second touch request" },
    { 49, "S1D13706 backlight with inverted polarity" },
    { 54, "local I/O through the FPGA" },
    { 56, "two-LED status scheme" },
    { 57, "push buttons instead of the RUN/STOP switch" },
    { 58, "external MAX706 watchdog" },
    { 59, "JTAG port" },
    { 67, "with 26: backlight dimmed through the 64-step PWM of the S1D13513" },
};

// The result is never null and points to a string literal, so callers may keep the pointer without
// copying the text.
const char* feature_meaning(unsigned bit)
{
    for (const Feature& f : kFeatures)
        if (f.bit == bit)
            return f.meaning;
    // Bits without an entry still get a text, so info() can list each set bit it finds.
    return "not used by the library";
}

// The settings family's codes.
const char* code_meaning(int code)
{
    // Codes -2 to -5 share one text; failed() prints the number beside it, which keeps them apart.
    // Zero has no case because callers come here only after a non-zero result.
    switch (code) {
    case -1:
        return "the EEPROM device could not be opened or refused the request";
    case -2:
    case -3:
    case -4:
    case -5:
        return "the EEPROM request failed";
    case -6:
        return "link mode above 4";
    case -7:
        return "DHCP mode other than 0 and 1";
    case -8:
        return "serial-port mode above 4";
    default:
        return "unknown result";
    }
}

// The event log takes the library's failure events; without it they are only lost.
void open_event_log()
{
    // The result is dropped on purpose of the rule above: a log that cannot be opened does not
    // stop a command that only needs the EEPROM.
    InitFirmware();
}

// Reads length bytes starting at offset into buffer, which must have room for them. The result of
// eeprom_rw is handed on unchanged, and callers take zero as success.
int eeprom_read(unsigned offset, void* buffer, unsigned length)
{
    EepromAccess a = { offset, length, buffer };
    // The size given here is that of the request structure, not of the data; the data length
    // travels inside the request. info() fetches the feature bitmap differently, passing the
    // target buffer and its size directly.
    return eeprom_rw(&a, sizeof a, EEPROM_IOC_READ_BYTES);
}

std::string dotted(unsigned a)
{
    // The longest text is four octets of three digits and three dots, 15 characters, plus the
    // terminator.
    char buf[16];
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", a >> 24, (a >> 16) & 0xFF, (a >> 8) & 0xFF, a & 0xFF);
    return buf;
}

// Four decimal octets 0-255 separated by dots, nothing else.
bool parse_dotted(const std::string& text, unsigned& address)
{
    // The value is built up here and copied to address only at the end, so a rejected text leaves
    // the caller's variable untouched.
    unsigned value = 0;
    std::size_t pos = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (pos >= text.size() || text[pos] != '.')
                return false;
            ++pos;
        }
        std::size_t start = pos;
        unsigned octet = 0;
        // Stopping after three digits keeps octet at 999 or less, so it cannot overflow however
        // long the text is. Digits are read as decimal even after a leading zero: "010" is 10, not
        // 8.
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos - start < 3)
            octet = octet * 10 + static_cast<unsigned>(text[pos++] - '0');
        // Rejects an empty part ("1..2.3"), a part above 255, and a fourth digit left behind by
        // the loop: "1234" stops after 123 with the 4 still waiting.
        if (pos == start || octet > 255 || (pos < text.size() && text[pos] >= '0' && text[pos] <= '9'))
            return false;
        // Each part moves the earlier ones up a byte: 1, 2, 3, 4 gives 0x1, 0x102, 0x10203,
        // 0x1020304.
        value = (value << 8) | octet;
    }
    // Text left after the fourth part, such as a fifth octet or a trailing blank, makes the whole
    // address invalid.
    if (pos != text.size())
        return false;
    address = value;
    return true;
}

// Accepts a plain decimal number that fits 32 bits. Whether the number is a valid mode is left to
// the setter, whose refusal comes back as a result code.
bool parse_mode(const std::string& text, unsigned& mode)
{
    // Ten digits are enough for 4294967295, the largest unsigned value, and far too few to
    // overflow std::stoull. With signs, blanks and empty text excluded as well, the conversion
    // below cannot throw.
    if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    unsigned long long v = std::stoull(text);
    // Ten digits can still be too many: 4294967296 passes the length check and is stopped here
    // before the cast would turn it into 0.
    if (v > 0xFFFFFFFFull)
        return false;
    mode = static_cast<unsigned>(v);
    return true;
}

// ---- fwctl info ------------------------------------------------------------------------------

int info(const fwctl::Context& ctx)
{
    open_event_log();
    unsigned char serial[8];
    unsigned char bitmap[EEPROM_FEATURE_BYTES];
    // The three reads form a chain in which each runs only if the one before returned 0. The first
    // failure is therefore the one reported, and nothing is printed from buffers that were not
    // filled.
    int rc = eeprom_read(EEPROM_OFS_SERIAL, serial, sizeof serial);
    if (rc == 0)
        rc = eeprom_rw(bitmap, sizeof bitmap, EEPROM_IOC_GET_FEATURES);
    // The -1 only marks that the identifier was not read; the message then shows rc, and shows id
    // only when the identifier itself was refused.
    int id = rc == 0 ? pnDevice_GetID() : -1;
    if (rc != 0 || id < 0) {
        fwctl::err("the EEPROM cannot be read (result %d)\n", rc != 0 ? rc : id);
        return 1;
    }
    // Seven bytes of two hexadecimal digits each, plus the terminator.
    char serial_text[15];
    // Eight bytes are read but only the first seven are shown. Each call writes two digits and a
    // terminator that the next call overwrites; the last one starts at index 12 and ends exactly
    // at index 14.
    for (int i = 0; i < 7; ++i)
        std::snprintf(serial_text + 2 * i, 3, "%02X", serial[i]);
    double reference = GetReference();
    std::vector<unsigned> bits;
    // Collecting the set bits first gives both output forms the same list in ascending order, and
    // lets the text form know in advance whether there are none.
    for (unsigned n = 0; n < 8 * EEPROM_FEATURE_BYTES; ++n)
        if ((bitmap[n / 8] >> (n % 8)) & 1)
            bits.push_back(n);

    if (ctx.json) {
        // serial_text goes in without json_str() because it holds nothing but hexadecimal digits.
        fwctl::out(
            "{\"device_id\": %d, \"serial\": \"%s\", \"reference\": %.1f, \"features\": [", id, serial_text, reference);
        for (std::size_t i = 0; i < bits.size(); ++i)
            fwctl::out("%s{\"bit\": %u, \"meaning\": %s}", i ? ", " : "", bits[i],
                fwctl::json_str(feature_meaning(bits[i])).c_str());
        fwctl::out("]}\n");
        return 0;
    }
    fwctl::out("device identifier: %d\n", id);
    fwctl::out("serial number:     %s\n", serial_text);
    fwctl::out("reference:         %.1f\n", reference);
    // With no bit set the word "none" completes this line; otherwise the line ends after the colon
    // and the bits follow, one per line.
    fwctl::out("features:%s\n", bits.empty() ? "          none" : "");
    for (unsigned b : bits)
        fwctl::out("  %3u  %s\n", b, feature_meaning(b));
    return 0;
}

// ---- fwctl net -------------------------------------------------------------------------------

struct AddressField {
    const char* name; // as fwctl net set names it
    const char* label; // as fwctl net show prints it
    // Returns 0 on success; net_show() uses the value only then.
    int (*get)(unsigned*);
    // Takes a pointer to the address, whereas ModeField::set takes its number by value. This
    // difference is why there are two tables.
    int (*set)(const unsigned*);
};
// net_show() prints in this order and net_set() matches the first column, so a new address setting
// needs only a row here. The list in net_set()'s "unknown setting" message and the option help are
// written out by hand and must be extended too.
constexpr AddressField kAddresses[] = {
    { "ip", "ip address", system_GetIpAddress, system_SetIpAddress },
    { "mask", "net mask", system_GetNetMask, system_SetNetMask },
    { "gateway", "gateway", system_GetGatewayIpAddress, system_SetGatewayIpAddress },
    { "dns", "dns", system_GetDns, system_SetDns },
};

// Gives system_SetDhcpMode, which is called with an int, the signature that ModeField::set needs.
// A number above the int range changes in the cast: 4294967295 becomes -1.
int set_dhcp(unsigned mode)
{
    return system_SetDhcpMode(static_cast<int>(mode));
}

// The counterpart of AddressField for plain numbers, which net_show() prints in decimal and
// without quotes in JSON.
struct ModeField {
    const char* name;
    const char* label;
    int (*get)(unsigned*);
    int (*set)(unsigned);
};
constexpr ModeField kModes[] = {
    { "dhcp", "dhcp", system_GetDhcpMode, set_dhcp },
    { "link", "link mode", system_GetLinkMode, system_SetLinkMode },
    { "serial", "serial mode", system_GetSioMode, system_SetSioMode },
};

// Returns the exit code 1 so that callers can report and leave in one statement. Callers pass
// c_str() of a temporary string, which is valid here because it lives until the call has returned.
int failed(const char* what, int code)
{
    fwctl::err("%s: %d (%s)\n", what, code, code_meaning(code));
    return 1;
}

int net_show(const fwctl::Context& ctx)
{
    open_event_log();
    // All values are gathered before anything is printed, so a failed read leaves no half-finished
    // list or broken JSON. The labels can be kept as plain pointers because they are literals from
    // the tables.
    std::vector<std::pair<const char*, std::string>> lines;
    for (const AddressField& f : kAddresses) {
        unsigned a = 0;
        if (int rc = f.get(&a); rc != 0)
            return failed((std::string("reading the ") + f.label).c_str(), rc);
        lines.emplace_back(f.label, dotted(a));
    }
    for (const ModeField& f : kModes) {
        unsigned m = 0;
        if (int rc = f.get(&m); rc != 0)
            return failed((std::string("reading the ") + f.label).c_str(), rc);
        lines.emplace_back(f.label, std::to_string(m));
    }
    if (ctx.json) {
        fwctl::out("{");
        for (std::size_t i = 0; i < lines.size(); ++i) {
            const auto& [label, value] = lines[i];
            // Addresses were added first, so an index below the size of kAddresses marks one.
            // Addresses become JSON strings and modes bare numbers; filling lines in another order
            // would break this.
            bool address = i < std::size(kAddresses);
            fwctl::out("%s%s: %s", i ? ", " : "", fwctl::json_str(label).c_str(),
                address ? fwctl::json_str(value).c_str() : value.c_str());
        }
        fwctl::out("}\n");
        return 0;
    }
    // The width of 12 fits the longest label with its colon, "serial mode:".
    for (const auto& [label, value] : lines)
        fwctl::out("%-12s %s\n", (std::string(label) + ":").c_str(), value.c_str());
    return 0;
}

// Looks the name up among the addresses, then among the modes; the match is exact and
// case-sensitive. Returns 2 when the name or the value cannot be understood, which is decided
// before the EEPROM is touched, 1 when the setter fails, and 0 on success.
int net_set(const fwctl::Context& ctx, const std::string& field, const std::string& value)
{
    for (const AddressField& f : kAddresses) {
        if (field != f.name)
            continue;
        unsigned a = 0;
        if (!parse_dotted(value, a)) {
            fwctl::err("%s: not an IPv4 address (a.b.c.d): %s\n", f.name, value.c_str());
            return 2;
        }
        open_event_log();
        if (int rc = f.set(&a); rc != 0)
            return failed((std::string("setting the ") + f.label).c_str(), rc);
        if (ctx.json)
            fwctl::out("{\"setting\": %s, \"value\": %s}\n", fwctl::json_str(f.name).c_str(),
                fwctl::json_str(dotted(a)).c_str());
        else
            fwctl::out("%s set to %s\n", f.label, dotted(a).c_str());
        return 0;
    }
    for (const ModeField& f : kModes) {
        if (field != f.name)
            continue;
        unsigned m = 0;
        // Only the form of the number is checked here. A well-formed number that the setter
        // refuses ends with exit code 1 and the text of its result code, not with 2.
        if (!parse_mode(value, m)) {
            fwctl::err("%s: not a number: %s\n", f.name, value.c_str());
            return 2;
        }
        open_event_log();
        if (int rc = f.set(m); rc != 0)
            return failed((std::string("setting the ") + f.label + " to " + value).c_str(), rc);
        if (ctx.json)
            fwctl::out("{\"setting\": %s, \"value\": %u}\n", fwctl::json_str(f.name).c_str(), m);
        else
            fwctl::out("%s set to %u\n", f.label, m);
        return 0;
    }
    // Reached only when neither table has the name, since a match returns from inside its loop.
    fwctl::err("unknown setting %s (ip, mask, gateway, dns, dhcp, link, serial)\n", field.c_str());
    return 2;
}

// ---- fwctl eeprom ----------------------------------------------------------------------------

int eeprom_save(const fwctl::Context& ctx, const std::string& path)
{
    open_event_log();
    unsigned char image[EEPROM_SIZE];
    // The whole image is in memory before the file is opened. Opening with "wb" empties an
    // existing file, so a read failure after that point would cost the user an older save.
    if (int rc = eeprom_read(0, image, sizeof image); rc != 0) {
        fwctl::err("the EEPROM cannot be read (result %d)\n", rc);
        return 1;
    }
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) {
        fwctl::err("%s: %s\n", path.c_str(), std::strerror(errno));
        return 1;
    }
    bool written = std::fwrite(image, 1, sizeof image, f) == sizeof image;
    // Kept at once because the fclose below may change errno.
    int saved = errno;
    // The stream buffers its data, so a full disk may show only when it is closed. fclose stands
    // first in the condition and so runs in either case; its error is taken over only if the write
    // had succeeded, which keeps the first cause.
    if (std::fclose(f) != 0 && written) {
        written = false;
        saved = errno;
    }
    if (!written) {
        fwctl::err("%s: %s\n", path.c_str(), std::strerror(saved));
        return 1;
    }
    if (ctx.json)
        fwctl::out("{\"saved\": %s, \"bytes\": %u}\n", fwctl::json_str(path).c_str(), EEPROM_SIZE);
    else
        fwctl::out("EEPROM saved to %s (%u bytes)\n", path.c_str(), EEPROM_SIZE);
    return 0;
}

int eeprom_restore_file(const fwctl::Context& ctx, const std::string& path)
{
    open_event_log();
    // The library call does both the checking and the writing and gives a single result, which is
    // why the message has to name several possible causes.
    if (eeprom_restore(path.c_str()) != 0) {
        // Sends out whatever is still buffered on standard output, so that it appears before the
        // error message when both go to the same terminal.
        std::fflush(stdout);
        fwctl::err("%s: not restored (not a saved EEPROM of this device with valid CRC words, or the EEPROM refused)\n",
            path.c_str());
        return 1;
    }
    if (ctx.json)
        fwctl::out("{\"restored\": %s}\n", fwctl::json_str(path).c_str());
    else
        fwctl::out("EEPROM settings restored from %s\n", path.c_str());
    return 0;
}

// Constructing this object hands over the function that registers the subcommands. The callbacks
// run later, during parsing, and leave the exit code in ctx.rc; they hold ctx by reference, so it
// has to outlive the parse.
fwctl::Command cmd([](CLI::App& app, fwctl::Context& ctx) {
    app.add_subcommand("info", "Device identifier, serial number, measurement reference, feature bits")
        ->callback([&ctx] { ctx.rc = info(ctx); });

    auto* net = app.add_subcommand("net", "Network and serial-port settings in the EEPROM");
    net->require_subcommand(1);
    net->add_subcommand("show", "Print the settings")->callback([&ctx] { ctx.rc = net_show(ctx); });
    // CLI11 keeps references to these strings and fills them during parsing, after this function
    // has returned, so they must be static. For the same reason the callback can use them without
    // capturing them.
    static std::string field, value;
    auto* set = net->add_subcommand("set", "ip|mask|gateway|dns ADDRESS, or dhcp|link|serial N");
    set->add_option("FIELD", field, "ip, mask, gateway, dns, dhcp, link or serial")->required();
    set->add_option("VALUE", value, "a.b.c.d for an address, a number for a mode")->required();
    set->callback([&ctx] { ctx.rc = net_set(ctx, field, value); });

    auto* e = app.add_subcommand("eeprom", "Save the EEPROM to a file, or restore its settings from one");
    e->require_subcommand(1);
    static std::string save_path, restore_path;
    auto* save = e->add_subcommand("save", "Write all 1024 bytes to FILE");
    save->add_option("FILE", save_path)->required();
    save->callback([&ctx] { ctx.rc = eeprom_save(ctx, save_path); });
    auto* restore = e->add_subcommand("restore", "Write the settings of a saved image of this device back");
    restore->add_option("FILE", restore_path)->required();
    restore->callback([&ctx] { ctx.rc = eeprom_restore_file(ctx, restore_path); });
});

} // namespace
