// fwctl io list | io read NUMBER CHANNEL | io write NUMBER CHANNEL VALUE [--mask M] |
// io default NUMBER CHANNEL VALUE; fwctl asi read SLAVE | asi write SLAVE VALUE [--mask M] |
// asi default SLAVE VALUE. Module numbers are those of iolib_open (101 = bus 1, module 1).
//
// fwctl runs beside the PLC runtime: it leaves its image attached until it ends instead of
// calling iolib_close, because a process's last iolib_close removes the image's semaphore set
// that the runtime's writes still need. AS-Interface slaves are closed (the block counts the
// opens of all processes, and its set goes only with the last of them).
#include "cmd_io.h"

#include "fwctl.h"

#include "firmware/devhandling.h"
#include "firmware/eeprom.h"
#include "firmware/iolib.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

namespace fwctl {

// A local static is built on the first call, so the list can be used from constructors of
// namespace-scope objects, whatever order static initialisation takes. The order of its entries is
// the order in which run_kind tries them.
std::vector<IoKind>& io_kinds()
{
    static std::vector<IoKind> all;
    return all;
}

// Codes not listed here go on to the AS-Interface table, which ends in "unknown result", so a
// caller gets a text for any code. The texts are literals and stay valid without being freed.
const char* io_code_meaning(int code)
{
    switch (code) {
    case -2:
        return "the I/O image cannot be attached";
    case -4:
        return "the I/O library is not started";
    case -22:
        return "no such module";
    case -28:
    case -29:
        return "the I/O semaphore set cannot be obtained";
    case -30:
        return "the I/O lock cannot be taken";
    case -31:
        return "the I/O lock cannot be given back";
    case -36:
        return "no such channel of this type";
    case -37:
        return "no record";
    case -42:
        return "the handle does not lie inside the image";
    case -44:
        return "an I/O watchdog has expired";
    case -27:
        return "bus state 32";
    case -35:
        return "bus state 64";
    case -38:
        return "bus state 128";
    case -18:
        return "bus state 256";
    case -16:
        return "bus state 512";
    case -39:
        return "bus state 4096";
    case -14:
        return "bus state 2048 or another state that is not running";
    default:
        return asi_code_meaning(code);
    }
}

// Several codes are listed with both signs and share a text, so callers pass a result on as it
// came, without changing its sign.
const char* asi_code_meaning(int code)
{
    switch (code) {
    case -101:
        return "AS-Interface master error 0x10";
    case -102:
        return "AS-Interface master error 0x20";
    case -103:
        return "AS-Interface master error 0x40";
    case -104:
        return "AS-Interface master error 0x80";
    case 105:
    case -105:
        return "not a slave number (1001-1062)";
    case 106:
    case -106:
        return "the AS-Interface semaphore set cannot be obtained";
    case 107:
    case -107:
        return "the AS-Interface lock cannot be taken";
    case 108:
    case -108:
        return "the AS-Interface lock cannot be given back";
    case -109:
        return "the slave is not open";
    case 110:
        return "/dev/asival cannot be opened";
    case 112:
        return "/dev/asival cannot be mapped";
    case -113:
        return "ASI-SHM cannot be attached";
    case -114:
        return "the AS-Interface block is not ready";
    case -117:
        return "slave refused (bitmap A)";
    case -118:
        return "slave refused (bitmap C)";
    case -119:
        return "slave refused (bitmap B)";
    case -12:
        return "not supported";
    default:
        return "unknown result";
    }
}

namespace {

// clang-format off
IoKinds digital({
    { 0x0008, "iolib_read0008D", IoOp::Read, 1, iolib_read0008D, {} },
    { 0x0016, "iolib_read0016D", IoOp::Read, 2, iolib_read0016D, {} },
    { 0x0021, "iolib_read0021D", IoOp::Read, 4, iolib_read0021D, {} },
    { 0x0022, "iolib_read0022D", IoOp::Read, 4, iolib_read0022D, {} },
    { 0x8008, "iolib_write8008D", IoOp::Write, 1, iolib_write8008D, {} },
    { 0x8016, "iolib_write8016D", IoOp::Write, 2, iolib_write8016D, {} },
    { 0x8021, "iolib_write8021D", IoOp::Write, 4, iolib_write8021D, {} },
    { 0x8008, "iolib_setdefault8008D", IoOp::Default, 1, iolib_setdefault8008D, {} },
    { 0x8016, "iolib_setdefault8016D", IoOp::Default, 2, iolib_setdefault8016D, {} },
    { 0x8021, "iolib_setdefault8021D", IoOp::Default, 4, iolib_setdefault8021D, {} },
});
// clang-format on

int failed(const std::string& what, int code)
{
    // Returns 1 so that a caller can report and leave in one statement. A number that cannot be
    // read from the command line gives 2 instead, before the hardware is reached.
    fwctl::err("%s: %d (%s)\n", what.c_str(), code, io_code_meaning(code));
    return 1;
}

// A number as fwctl takes it: decimal, or hexadecimal with 0x; false when it is neither or does
// not fit `bits`.
bool parse_number(const std::string& text, unsigned bits, std::uint32_t& value)
{
    // More than two characters are needed, so a bare "0x" is taken as decimal and then refused for
    // its x.
    bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    std::string digits = hex ? text.substr(2) : text;
    // Checks every character because stoull would accept leading blanks and signs and stop
    // silently at other text. The limit of ten digits, leading zeros included, keeps the value
    // within 40 bits, so stoull below cannot throw.
    if (digits.empty() || digits.size() > 10
        || digits.find_first_not_of(hex ? "0123456789abcdefABCDEF" : "0123456789") != std::string::npos)
        return false;
    unsigned long long v = std::stoull(digits, nullptr, hex ? 16 : 10);
    // Anything left above the allowed bits means the number is too large: for 4 bits, 15 >> 4 is 0
    // and passes, 16 >> 4 is 1 and fails. Widths of 32 are covered by the next test.
    if (bits < 32 && v >> bits)
        return false;
    if (v > 0xFFFFFFFFull)
        return false;
    // Written only on success, so a caller's preset, such as a default mask, survives a refused
    // text.
    value = static_cast<std::uint32_t>(v);
    return true;
}

// Reads width bytes with the most significant first, whatever the host's byte order: 0x12 0x34
// gives 0x1234. The result holds four bytes at most.
std::uint32_t load(const unsigned char* p, unsigned width)
{
    std::uint32_t v = 0;
    for (unsigned i = 0; i < width; ++i)
        v = (v << 8) | p[i];
    return v;
}

// The counterpart of load: fills from the last byte backwards, so 0x1234 in two bytes is stored as
// 0x12 0x34. Bits above the width are dropped. The decrement sits in the condition because an
// unsigned index cannot go below zero to end the loop.
void store(unsigned char* p, unsigned width, std::uint32_t v)
{
    for (unsigned i = width; i-- > 0; v >>= 8)
        p[i] = static_cast<unsigned char>(v);
}

// Starts the library and opens a module (or slave): the handle, or 0 after printing why not.
int start_and_open(int number, int& rc)
{
    // The firmware is set up before the I/O library, and the library before the first open;
    // io_list and asi_start keep the same order.
    InitFirmware();
    if ((rc = iolib_init()) != 0) {
        failed("starting the I/O library", rc);
        return 0;
    }
    int status = 0;
    int handle = iolib_open(number, &status);
    // A handle of 0 is the failure sign and the reason is in status, which is handed on through
    // rc. On success rc keeps the 0 from iolib_init.
    if (handle == 0) {
        failed("opening " + std::to_string(number), status);
        rc = status;
    }
    return handle;
}

// The width is in bytes, two digits each, padded with zeros: 5 at width 2 gives 0x0005. The star
// in the format takes an int, hence the cast.
std::string hex(std::uint32_t v, unsigned width)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%0*" PRIX32, static_cast<int>(2 * width), v);
    return buf;
}

// ---- fwctl io list ----------------------------------------------------------------------------

std::uint32_t head_word(const ModHead* head, unsigned offset)
{
    // Put together byte by byte, so neither the alignment of the head nor the host's byte order
    // matters.
    return load(reinterpret_cast<const unsigned char*>(head) + offset, 4);
}

int io_list(const Context& ctx)
{
    InitFirmware();
    if (int rc = iolib_init(); rc != 0)
        return failed("starting the I/O library", rc);
    // The JSON is collected and printed in one piece at the end, while the text form is printed
    // bus by bus.
    std::string json = "{\"buses\": [";
    for (unsigned bus = 0; bus < IOLIB_BUS_COUNT; ++bus) {
        // Modules are gathered in both output forms before anything is printed, because the bus
        // line comes first and depends on whether the loop finds a module.
        std::string modules;
        int status = 0;
        bool first = true;
        std::vector<std::string> lines;
        // Modules 1-7 are what iolib_open reaches; the chain is followed as far as that.
        for (unsigned n = 1; n <= 7; ++n) {
            // A null head ends the chain, so no module behind it is looked for.
            const ModHead* head = GetModHead(static_cast<unsigned char>(bus), n);
            if (head == nullptr)
                break;
            // The bus state is asked for once, through the first module, and stands for the whole
            // bus.
            if (n == 1)
                status = iolib_chkStatus(static_cast<int>(reinterpret_cast<std::uintptr_t>(head)));
            // The number that iolib_open takes: module 3 on bus 2 is 203, and on bus 0 it is just
            // 3.
            int number = static_cast<int>(100 * bus + n);
            unsigned type = static_cast<unsigned>(iolib_GetModType(head));
            std::uint32_t in = head_word(head, IOLIB_MODHEAD_INCOUNT), out = head_word(head, IOLIB_MODHEAD_OUTCOUNT);
            char buf[160];
            std::snprintf(buf, sizeof buf,
                "{\"number\": %d, \"type\": %u, \"inputs\": %" PRIu32 ", \"outputs\": %" PRIu32 "}", number, type, in,
                out);
            modules += (first ? "" : ", ") + std::string(buf);
            std::snprintf(buf, sizeof buf, "  module %-4d type 0x%04X  inputs %" PRIu32 ", outputs %" PRIu32, number,
                type, in, out);
            lines.push_back(buf);
            first = false;
        }
        // The empty case is tested first: without a module status keeps its initial 0 and would
        // read as "running".
        const char* state = lines.empty() ? "no modules" : status == 0 ? "running" : io_code_meaning(status);
        if (ctx.json) {
            char buf[64];
            std::snprintf(buf, sizeof buf, "%s{\"bus\": %u, \"status\": ", bus ? ", " : "", bus);
            json += buf;
            // null tells a bus whose state was not asked for from one that reported 0.
            json += lines.empty() ? "null" : std::to_string(status);
            json += ", \"state\": " + json_str(state) + ", \"modules\": [" + modules + "]}";
        } else {
            if (lines.empty() || status == 0)
                out("bus %u: %s\n", bus, state);
            else
                out("bus %u: %d (%s)\n", bus, status, state);
            for (const std::string& l : lines)
                out("%s\n", l.c_str());
        }
    }
    if (ctx.json)
        out("%s]}\n", json.c_str());
    return 0;
}

// ---- fwctl io read/write/default --------------------------------------------------------------

// Runs the first kind of `op` that serves the channel; the kind, or null with `rc` the result.
const IoKind* run_kind(
    IoOp op, int handle, unsigned channel, unsigned char* rec, int& rc, const std::function<void(const IoKind&)>& fill)
{
    // -36 says that the channel is not of the tried type. Starting with it gives the same answer
    // when the table holds no kind for this operation.
    rc = -36;
    for (const IoKind& k : io_kinds()) {
        if (k.op != op)
            continue;
        // Cleared before each try, so nothing from the record of the kind before is left in it.
        // The 64 bytes are the size of the callers' buffer and must change together with it.
        std::memset(rec, 0, 64);
        // Called anew for each kind, because the layout of the record depends on the kind's width.
        if (fill)
            fill(k);
        rc = k.call(handle, channel, rec);
        // Only -36 moves on to the next kind. Any other error ends the search, so the caller
        // reports that code and not the result of a later kind that does not fit.
        if (rc != -36)
            return rc == 0 ? &k : nullptr;
    }
    return nullptr;
}

int io_read(const Context& ctx, int number, unsigned channel)
{
    int rc = 0;
    int handle = start_and_open(number, rc);
    if (handle == 0)
        return 1;
    unsigned char rec[64];
    // No fill function: a read needs only the cleared record, which the call fills in.
    const IoKind* k = run_kind(IoOp::Read, handle, channel, rec, rc, {});
    if (k == nullptr)
        return failed("reading " + std::to_string(number) + " channel " + std::to_string(channel), rc);
    // The value's size comes from the kind that answered; the other bytes of the record are not
    // part of it.
    std::uint32_t v = load(rec + IOLIB_REC_VALUE, k->width);
    if (ctx.json) {
        // show has two forms: with true it returns JSON members, which are appended after the
        // number, and with false a text that replaces the plain hexadecimal output.
        std::string extra = k->show ? ", " + k->show(rec, true) : "";
        out("{\"module\": %d, \"channel\": %u, \"type\": %s, \"value\": %" PRIu32 "%s}\n", number, channel,
            json_str(hex(k->type, 2)).c_str(), v, extra.c_str());
    } else if (k->show) {
        out("%s\n", k->show(rec, false).c_str());
    } else {
        out("%s (%" PRIu32 ")\n", hex(v, k->width).c_str(), v);
    }
    return 0;
}

int io_change(const Context& ctx, IoOp op, int number, unsigned channel, const std::string& value_text,
    const std::string& mask_text)
{
    std::uint32_t value = 0, mask = 0xFFFFFFFF;
    // A negative value (analog outputs) is stored in two's complement at the channel's width.
    bool negative = !value_text.empty() && value_text[0] == '-';
    // parse_number takes no sign, so the minus is cut off here and applied after parsing.
    std::string magnitude = negative ? value_text.substr(1) : value_text;
    if (!parse_number(magnitude, 32, value) || (!mask_text.empty() && !parse_number(mask_text, 32, mask))) {
        // The value is parsed a second time to choose the text to quote: if it is good, the mask
        // must have been the bad one.
        err("not a number (decimal, or hexadecimal with 0x): %s\n",
            (parse_number(magnitude, 32, value) ? mask_text : value_text).c_str());
        return 2;
    }
    if (negative)
        value = 0u - value;
    int rc = 0;
    int handle = start_and_open(number, rc);
    if (handle == 0)
        return 1;
    unsigned char rec[64];
    bool too_wide = false;
    // May run several times, once per kind tried. too_wide is overwritten on each run, so after a
    // success it belongs to the kind that took the value.
    const IoKind* k = run_kind(op, handle, channel, rec, rc, [&](const IoKind& kind) {
        unsigned bits = 8 * kind.width;
        // Shifting a 32-bit one by 32 is undefined in C++, so the full width is a case of its own.
        // Two bytes give 0xFFFF.
        std::uint32_t all = bits >= 32 ? 0xFFFFFFFFu : (1u << bits) - 1;
        // A negative number fits if all bits above the width are ones and the channel's sign bit
        // is set. At one byte -128 is 0xFFFFFF80 and fits; -129 is 0xFFFFFF7F, whose bit 7 is
        // clear, and is cut. The test for 0 bits stands before the shift, which would otherwise go
        // wrong. A positive number fits if no bit lies above the width, so 255 fits one byte.
        bool cut = negative ? (value | all) != 0xFFFFFFFFu || bits == 0 || !((value >> (bits - 1)) & 1)
                            : (value & ~all) != 0;
        // The mask counts only when it was given: the default of 32 ones is wider than a narrow
        // channel and would bring up the note each time.
        too_wide = cut || (!mask_text.empty() && (mask & ~all));
        store(rec + IOLIB_REC_VALUE, kind.width, value & all);
        // The mask follows the value directly and has the same width, so its place moves with the
        // kind: one byte behind for width 1, four for width 4.
        store(rec + IOLIB_REC_VALUE + kind.width, kind.width, mask & all);
    });
    const char* what = op == IoOp::Write ? "writing " : "setting the default of ";
    if (k == nullptr)
        return failed(what + std::to_string(number) + " channel " + std::to_string(channel), rc);
    // Comes after the call has succeeded: the cut value is already in effect, and the exit code
    // stays 0.
    if (too_wide)
        err("note: the value or mask was cut to the channel's %u bits\n", 8 * k->width);
    // Worked out again for the kind that succeeded, so that the output shows the cut value and not
    // the number as typed.
    unsigned bits = 8 * k->width;
    std::uint32_t all = bits >= 32 ? 0xFFFFFFFFu : (1u << bits) - 1;
    if (ctx.json) {
        out("{\"module\": %d, \"channel\": %u, \"type\": %s, \"%s\": %" PRIu32, number, channel,
            json_str(hex(k->type, 2)).c_str(), op == IoOp::Write ? "value" : "default", value & all);
        // The mask is shown for a write only; the default command offers no option for it.
        if (op == IoOp::Write)
            out(", \"mask\": %" PRIu32, mask & all);
        if (k->show)
            out(", %s", k->show(rec, true).c_str());
        out("}\n");
    } else if (op == IoOp::Write && k->show) {
        out("module %d output %u (%s): %s\n", number, channel, k->function, k->show(rec, false).c_str());
    } else if (op == IoOp::Write) {
        out("module %d output %u (%s): %s under mask %s\n", number, channel, k->function,
            hex(value & all, k->width).c_str(), hex(mask & all, k->width).c_str());
    } else {
        out("module %d output %u (%s): default %s\n", number, channel, k->function, hex(value & all, k->width).c_str());
    }
    return 0;
}

// ---- fwctl asi --------------------------------------------------------------------------------

int asi_failed(const std::string& what, int code)
{
    // Looks in the AS-Interface table alone, for results of the asi_ calls. Failures to start or
    // open go through failed, which covers both tables.
    fwctl::err("%s: %d (%s)\n", what.c_str(), code, asi_code_meaning(code));
    return 1;
}

int asi_start(int slave)
{
    InitFirmware();
    // Asked before the I/O library starts, so a board without the master gets a clear message
    // instead of an error code.
    if (!config_Get(8)) {
        err("this board has no AS-Interface master (feature bit 8)\n");
        return 0;
    }
    int rc = iolib_init();
    if (rc != 0) {
        failed("starting the I/O library", rc);
        return 0;
    }
    int status = 0;
    int handle = iolib_open(slave, &status);
    if (handle == 0)
        failed("opening slave " + std::to_string(slave), status);
    return handle;
}

int asi_cmd(
    const Context& ctx, const std::string& op, int slave, const std::string& value_text, const std::string& mask_text)
{
    std::uint32_t value = 0, mask = 0x0F;
    // Value and mask are limited to 4 bits, so 16 is refused, not cut as io_change would do. A
    // read passes empty texts and has to skip the check.
    if (op != "read"
        && (!parse_number(value_text, 4, value) || (!mask_text.empty() && !parse_number(mask_text, 4, mask)))) {
        err("a nibble 0-15 (decimal, or hexadecimal with 0x): %s\n",
            (parse_number(value_text, 4, value) ? mask_text : value_text).c_str());
        return 2;
    }
    // The handle only tells whether the open worked; the calls below take the slave number.
    int handle = asi_start(slave);
    if (handle == 0)
        return 1;
    int rc = 0;
    unsigned char byte = 0;
    // Value, mask, value again and a zero byte. A write uses the first two, while the default call
    // gets the whole record.
    unsigned char rec[4]
        = { static_cast<unsigned char>(value), static_cast<unsigned char>(mask), static_cast<unsigned char>(value), 0 };
    if (op == "read")
        rc = asi_read(slave, &byte);
    else if (op == "write")
        rc = asi_write(slave, rec[0], rec[1]);
    else
        rc = asi_SetDefaultVal(slave, rec);
    // Closed before the result is looked at, so a failed call does not leave this process's open
    // in the shared count.
    asi_close(slave);
    if (rc != 0)
        return asi_failed(op + " slave " + std::to_string(slave), rc);
    if (op == "read") {
        // One byte carries both halves, the outputs in the high nibble and the inputs in the low
        // one: 0x5A is outputs 0x5 and inputs 0xA.
        unsigned written = byte >> 4, inputs = byte & 0x0F;
        if (ctx.json)
            out("{\"slave\": %d, \"inputs\": %u, \"outputs\": %u}\n", slave, inputs, written);
        else
            out("slave %d: inputs 0x%X, outputs 0x%X\n", slave, inputs, written);
    } else if (op == "write") {
        // The JSON gives value and mask as they were passed, the text also their combination:
        // value 0xF under mask 0x3 switches on 0x3, and the other two outputs go off.
        if (ctx.json)
            out("{\"slave\": %d, \"value\": %u, \"mask\": %u}\n", slave, value, mask);
        else
            out("slave %d: outputs 0x%X (value 0x%X under mask 0x%X)\n", slave, value & mask, value, mask);
    } else {
        if (ctx.json)
            out("{\"slave\": %d, \"default\": %u}\n", slave, value);
        else
            out("slave %d: default 0x%X\n", slave, value);
    }
    return 0;
}

void setup(CLI::App& app, Context& ctx)
{
    auto* io = app.add_subcommand("io", "Field I/O modules in the I/O image");
    io->require_subcommand(1);
    io->add_subcommand("list", "List the buses and their modules")->callback([&ctx] { ctx.rc = io_list(ctx); });

    // Static because the options keep references to them and the callbacks run after setup has
    // returned. The subcommands can share them, as io lets only one of its subcommands run at a
    // time.
    static int number = 0;
    static unsigned channel = 0;
    static std::string value, mask;
    auto* read = io->add_subcommand("read", "Read an input channel");
    read->add_option("NUMBER", number, "Module number (1-7, 101-107, ..., 401-407)")->required();
    read->add_option("CHANNEL", channel, "Input channel, from 1")->required();
    read->callback([&ctx] { ctx.rc = io_read(ctx, number, channel); });

    auto* write = io->add_subcommand("write", "Write an output channel's bits under a mask");
    write->add_option("NUMBER", number, "Module number")->required();
    write->add_option("CHANNEL", channel, "Output channel, from 1")->required();
    write->add_option("VALUE", value, "Value (decimal or 0x...; negative for analog outputs)")->required();
    write->add_option("--mask", mask, "Bits to change (default: all)");
    write->callback([&ctx] { ctx.rc = io_change(ctx, IoOp::Write, number, channel, value, mask); });

    auto* def = io->add_subcommand("default", "Set an output channel's default value");
    def->add_option("NUMBER", number, "Module number")->required();
    def->add_option("CHANNEL", channel, "Output channel, from 1")->required();
    def->add_option("VALUE", value, "Value (decimal or 0x...)")->required();
    // The empty mask text leaves io_change's mask at all ones, cut to the channel's width.
    def->callback([&ctx] { ctx.rc = io_change(ctx, IoOp::Default, number, channel, value, {}); });

    auto* asi = app.add_subcommand("asi", "AS-Interface slaves");
    asi->require_subcommand(1);
    // The asi commands have their own number but share value and mask with the io commands.
    static int slave = 0;
    auto* aread = asi->add_subcommand("read", "Read a slave's inputs and the outputs last written");
    aread->add_option("SLAVE", slave, "1001-1062")->required();
    aread->callback([&ctx] { ctx.rc = asi_cmd(ctx, "read", slave, {}, {}); });
    auto* awrite = asi->add_subcommand("write", "Write a slave's output nibble (bits outside the mask go off)");
    awrite->add_option("SLAVE", slave, "1001-1062")->required();
    awrite->add_option("VALUE", value, "0-15")->required();
    awrite->add_option("--mask", mask, "Bits to switch on from the value (default 0xF)");
    awrite->callback([&ctx] { ctx.rc = asi_cmd(ctx, "write", slave, value, mask); });
    auto* adef = asi->add_subcommand("default", "Set a slave's default output nibble");
    adef->add_option("SLAVE", slave, "1001-1062")->required();
    adef->add_option("VALUE", value, "0-15")->required();
    adef->callback([&ctx] { ctx.rc = asi_cmd(ctx, "default", slave, value, {}); });
}

// Constructed during static initialisation, before main, so setup has to be passed as a function
// to be called once the parser exists.
Command io_command(setup);

} // namespace
} // namespace fwctl
