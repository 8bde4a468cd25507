// fwsim bus [--period MS] | bus cycle [N] | bus state BUS VALUE
// fwsim io show | io set NUMBER CHANNEL VALUE
// fwsim asi show | asi set SLAVE NIBBLE | asi status NIBBLE | asi ready 0|1 | asi bitmap a|b|c SLAVE 0|1
#include "cmd_io.h"

#include "devices/iobus.h"

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <stdexcept>
#include <string>

namespace fwsim::tool {

// The list is a local static, built on the first call. IoCommand objects in other source files add
// to it during static initialisation, whose order between files is not fixed; a plain global might
// not exist yet when they do.
std::vector<IoSetupEntry>& io_setups()
{
    static std::vector<IoSetupEntry> all;
    return all;
}

namespace {

// Runs the setups whose parent matches, in the order they were added, and hands them the parent's
// own CLI::App. Entries must be in the list before this runs, and a parent name other than "bus",
// "io" or "asi" is never asked for by setup_io.
void add_family_commands(const char* parent, CLI::App& app, Context& ctx)
{
    for (const IoSetupEntry& e : io_setups())
        if (e.parent == parent)
            e.setup(app, ctx);
}

using namespace fw::io;
using namespace fwsim::io;

// volatile sig_atomic_t is the type that a signal handler may portably write while the main loop
// reads it.
volatile sig_atomic_t g_stop = 0;

void on_signal(int)
{
    g_stop = 1;
}

// A number as the commands take it: decimal, or hexadecimal with 0x.
std::uint64_t parse_number(const std::string& text, const std::string& what)
{
    // Needs at least one character after the prefix. A bare "0x" is therefore taken as decimal,
    // where reading stops after the "0" and the length check refuses it.
    bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    std::string digits = hex ? text.substr(2) : text;
    std::size_t used = 0;
    std::uint64_t v = 0;
    // stoull would accept "-1" and wrap it to the largest 64-bit number, so signs are refused
    // before it is called.
    if (!digits.empty() && digits[0] != '-' && digits[0] != '+') {
        try {
            v = std::stoull(digits, &used, hex ? 16 : 10);
        } catch (const std::exception&) {
            used = 0;
        }
    }
    // Catches text that was not read to its end, and through used == 0 also empty, signed and
    // overflowing input. Callers still have to check the range they need.
    if (used == 0 || used != digits.size())
        throw std::runtime_error(what + ": not a number: " + text + " (decimal, or hexadecimal with 0x)");
    return v;
}

// Pads to two digits a byte: 0x1A with 2 bytes gives "0x001A". The width is a minimum, so a larger
// value is not cut.
std::string hex_value(std::uint64_t v, std::size_t bytes)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%0*" PRIX64, static_cast<int>(2 * bytes), v);
    return buf;
}

// A value_bytes of 0 marks wide data, which is shown as raw bytes and ignores offset. For other
// channels offset selects what is read: 0 for the value, value_bytes for the default stored right
// behind it.
std::string show_value(const unsigned char* image, const ChannelSlot& c, std::size_t offset)
{
    // Wide data: its first 16 bytes and its size.
    if (c.value_bytes == 0)
        return c.data_bytes <= 16 ? hex(image + c.data, c.data_bytes)
                                  : hex(image + c.data, 16) + "... (" + std::to_string(c.data_bytes) + " bytes)";
    return hex_value(get_value(image + c.data + offset, c.value_bytes), c.value_bytes);
}

// Runs cycles until on_signal sets g_stop. The flag is tested between cycles, so a cycle that has
// begun is finished and counted before the driver stops.
int run_foreground(const Board& board, unsigned period_ms)
{
    BusDriver driver(board);
    struct sigaction sa = {};
    sa.sa_handler = on_signal;
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    std::printf("bus driver running on %s every %u ms (SIGINT or SIGTERM ends it)\n", board.root().c_str(), period_ms);
    // When stdout is a pipe or a file it is fully buffered, and the line would otherwise not
    // appear while the loop runs.
    std::fflush(stdout);
    // Deadlines are counted from this start on the steady clock, so neither the length of a cycle
    // nor a change of the system time shifts them.
    auto next = std::chrono::steady_clock::now();
    while (!g_stop) {
        driver.cycle();
        // The deadline moves by a fixed period. At 10 ms, a cycle of 3 ms is followed by a wait of
        // about 7 ms.
        next += std::chrono::milliseconds(period_ms);
        auto wait = next - std::chrono::steady_clock::now();
        // A late cycle is followed at once by the next until the deadlines are caught up. If the
        // first cycle takes 35 ms at a period of 10 ms, the next three start without a wait; if
        // they are short, the fourth cycle's deadline of 40 ms leaves about 5 ms to sleep.
        if (wait > std::chrono::nanoseconds(0)) {
            auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
            // nanosleep requires the nanoseconds to stay below one second, so a wait of 1.5 s is
            // split into 1 s and 500,000,000 ns.
            timespec ts{ static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000) };
            ::nanosleep(&ts, nullptr); // a signal ends the wait early
        }
    }
    std::printf("bus driver stopped after %" PRIu64 " cycles\n", driver.cycles());
    return 0;
}

void setup_io(CLI::App& app, Context& ctx)
{
    // ---- fwsim bus ----
    auto* bus = app.add_subcommand("bus", "The bus driver: runs cycles until SIGINT/SIGTERM (or see its subcommands)");
    static unsigned period = 10;
    // The lower limit of 1 matters: with a period of 0 the loop would never sleep.
    bus->add_option("--period", period, "Cycle time in milliseconds (default 10)")->check(CLI::Range(1u, 60000u));
    static unsigned cycles = 1;
    auto* cycle = bus->add_subcommand("cycle", "Run N bus cycles now, then end");
    cycle->add_option("N", cycles, "How many (default 1)")->check(CLI::Range(1u, 100000000u));
    cycle->callback([&ctx] {
        // One driver serves all N cycles, so whatever it keeps between cycles carries over from
        // one to the next.
        BusDriver driver(ctx.board());
        for (unsigned i = 0; i < cycles; ++i)
            driver.cycle();
    });
    static unsigned state_bus = 0;
    static std::string state_value;
    auto* state = bus->add_subcommand("state", "Set a bus's state teStat (1024 runs; 32, 64, 128, ... fail)");
    state->add_option("BUS", state_bus, "0-4")->required()->check(CLI::Range(0u, 4u));
    state->add_option("VALUE", state_value, "teStat")->required();
    state->callback([&ctx] {
        Board b = ctx.board();
        std::uint64_t v = parse_number(state_value, "VALUE");
        // The number is parsed as 64 bits and tested before the cast, so a larger one is refused
        // instead of being cut to its low half.
        if (v > 0xFFFFFFFFu)
            throw std::runtime_error("VALUE: above 32 bits");
        Mapping image(image_path(b), kImageSize);
        // Goes straight into the mapped image without a BusDriver. The option's range of 0-4 is
        // what keeps bus_offset within the known buses.
        put32(image.data() + bus_offset(state_bus) + kBusState, static_cast<std::uint32_t>(v));
    });
    add_family_commands("bus", *bus, ctx);
    // CLI11 also calls this after a subcommand. Without the test, "bus cycle 5" would run its five
    // cycles and then enter the endless foreground loop.
    bus->callback([&ctx, bus] {
        if (bus->get_subcommands().empty())
            ctx.rc = run_foreground(ctx.board(), period);
    });

    // ---- fwsim io ----
    auto* io = app.add_subcommand("io", "The I/O image");
    io->require_subcommand(1);
    io->add_subcommand("show", "Print the image's buses, modules and channels")->callback([&ctx] {
        Board b = ctx.board();
        // The layout says where each module and channel lies; the values themselves are read from
        // the mapped image.
        ImageLayout l = board_layout(b);
        Mapping image(image_path(b), kImageSize);
        for (const BusSlot& bs : l.buses) {
            const unsigned char* d = image.data() + bus_offset(bs.bus);
            std::printf("bus %u: state %" PRIu32 ", command %" PRIu32 ", re-initialisation %" PRIu32
                        ", control bits 0x%" PRIX32 ", watchdog %" PRIu32 " of %" PRIu32 "\n",
                bs.bus, get32(d + kBusState), get32(d + kBusCmd), get32(d + kBusReInitState), get32(d + kBusCtrlBits),
                get32(d + kBusWdCounter), get32(d + kBusWdTime));
        }
        std::printf(
            "%-4s %-6s %-7s %-8s %-7s %-11s %s\n", "bus", "module", "type", "channel", "code", "value", "default");
        for (const BusSlot& bs : l.buses) {
            for (const ModuleSlot& m : bs.modules) {
                // Channels are numbered from 1 here, and the "in" numbers are the ones that "io
                // set" takes as CHANNEL.
                auto row = [&](const char* dir, std::size_t i, const ChannelSlot& c) {
                    std::string ch = std::string(dir) + " " + std::to_string(i + 1);
                    // The default lies directly after the value, hence value_bytes as the offset.
                    // Wide channels get "-" even if they have a default.
                    std::string def = c.has_default && c.value_bytes ? show_value(image.data(), c, c.value_bytes) : "-";
                    std::printf("%-4u %-6d %-7s %-8s %-7s %-11s %s\n", m.bus, m.number, hex_value(m.type, 2).c_str(),
                        ch.c_str(), hex_value(c.type, 2).c_str(), show_value(image.data(), c, 0).c_str(), def.c_str());
                };
                // A module without channels would otherwise not appear in the table at all.
                if (m.inputs.empty() && m.outputs.empty())
                    std::printf("%-4u %-6d %-7s %-8s\n", m.bus, m.number, hex_value(m.type, 2).c_str(), "-");
                for (std::size_t i = 0; i < m.inputs.size(); ++i)
                    row("in", i, m.inputs[i]);
                for (std::size_t i = 0; i < m.outputs.size(); ++i)
                    row("out", i, m.outputs[i]);
            }
        }
    });
    add_family_commands("io", *io, ctx);
    static int set_number = 0;
    static unsigned set_channel = 0;
    static std::string set_value;
    auto* set = io->add_subcommand("set", "Change an input channel's value, as the module would");
    set->add_option("NUMBER", set_number, "Module number (101 = bus 1, module 1)")->required();
    set->add_option("CHANNEL", set_channel, "Input channel, from 1")->required();
    set->add_option("VALUE", set_value, "Value (decimal or 0x...); hex bytes for a wide channel")->required();
    set->callback([&ctx] {
        Board b = ctx.board();
        ImageLayout l = board_layout(b);
        const ModuleSlot* m = l.module(set_number);
        if (m == nullptr)
            throw std::runtime_error("io set: no module " + std::to_string(set_number));
        // Channel 0 is refused first because the index below is set_channel - 1, which would wrap
        // for an unsigned 0.
        if (set_channel == 0 || set_channel > m->inputs.size())
            throw std::runtime_error("io set: module " + std::to_string(set_number) + " has "
                + std::to_string(m->inputs.size()) + " input channels");
        const ChannelSlot& c = m->inputs[set_channel - 1];
        Mapping image(image_path(b), kImageSize);
        if (c.value_bytes == 0) {
            std::string text = set_value.rfind("0x", 0) == 0 ? set_value.substr(2) : set_value;
            // Fewer bytes than the channel holds are accepted, and the rest keep their old
            // contents: "C0A8" on a 4-byte channel changes the first two. The upper limit keeps
            // the copy below inside the channel's data.
            if (text.empty() || text.size() % 2 || text.size() / 2 > c.data_bytes
                || text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
                throw std::runtime_error("io set: up to " + std::to_string(c.data_bytes) + " bytes as hex digits");
            std::vector<unsigned char> bytes = unhex(text);
            std::copy(bytes.begin(), bytes.end(), image.data() + c.data);
            return;
        }
        std::uint64_t v = parse_number(set_value, "VALUE");
        // The size test comes first because shifting a 64-bit number by 64 is undefined. For 2
        // bytes, 0xFFFF >> 16 is 0 and passes, while 0x1FFFF >> 16 is 1 and is refused.
        if (c.value_bytes < 8 && v >> (8 * c.value_bytes))
            throw std::runtime_error(
                "io set: the value is wider than the channel's " + std::to_string(8 * c.value_bytes) + " bits");
        put_value(image.data() + c.data, c.value_bytes, v);
    });

    // ---- fwsim asi ----
    auto* asi = app.add_subcommand("asi", "The AS-Interface master");
    asi->require_subcommand(1);
    asi->add_subcommand("show", "Print the master's state and its slaves")->callback([&ctx] {
        Board b = ctx.board();
        Mapping shm(asi_shm_path(b), kAsiShmSize);
        Mapping dpm(asi_master_path(b), kAsiMasterSize);
        const unsigned char* m = dpm.data();
        const unsigned char* s = shm.data();
        // The status is the high nibble of the first byte of the input table, so it is masked out
        // of that byte rather than read from a field of its own.
        std::printf("ready %" PRIu32 ", status 0x%02X, opens %" PRIu32 ", watchdog control 0x%" PRIX32
                    " counter %" PRIu32 " time %" PRIu32 "\n",
            get32(s + kAsiReady), m[kDpmInputs] & 0xF0, get32(s + kAsiOpenCount), get32(s + kAsiWdCtrl),
            get32(s + kAsiWdCounter), get32(s + kAsiWdTime));
        std::printf("%-6s %-2s %-2s %-2s %-6s %-7s %s\n", "slave", "A", "B", "C", "input", "output", "default");
        for (unsigned n = 1; n <= 62; ++n) {
            auto bit = [&](std::size_t t) { return (m[bitmap_byte(t, n)] & bitmap_mask(n)) ? 1 : 0; };
            auto nib = [&](const unsigned char* base, std::size_t t) {
                return (base[nibble_byte(t, n)] >> nibble_shift(n)) & 0xF;
            };
            int a = bit(kDpmBitmapA), bb = bit(kDpmBitmapB), c = bit(kDpmBitmapC);
            // Outputs and defaults are stored inverted: a stored 0xA prints as 0x5, and a stored
            // 0xF as 0. The mask removes the upper bits that ~ sets. Inputs are stored as they
            // are, and the defaults come from the shared block, not from the master's memory.
            unsigned in = nib(m, kDpmInputs), out = ~nib(m, kDpmOutputs) & 0xF, def = ~nib(s, kAsiDefaults) & 0xF;
            // Slaves with no bitmap bit and nothing but zero nibbles are left out, which keeps the
            // list short.
            if (!a && !bb && !c && !in && !out && !def)
                continue;
            std::printf("%-6u %-2d %-2d %-2d 0x%X    0x%X     0x%X\n", 1000 + n, a, bb, c, in, out, def);
        }
    });
    add_family_commands("asi", *asi, ctx);
    // Maps both ASI areas for the length of one change. The pointers passed on end with the call,
    // so change must not keep them. Its first argument is the master's memory, the second the
    // shared block.
    auto with_asi = [&ctx](auto&& change) {
        Board b = ctx.board();
        Mapping shm(asi_shm_path(b), kAsiShmSize);
        Mapping dpm(asi_master_path(b), kAsiMasterSize);
        change(dpm.data(), shm.data());
    };
    // Both spellings give the index 1-62 that the table helpers take: 1005 and 5 both give 5. 0
    // and 1063 are refused.
    auto slave_index = [](const std::string& text) {
        std::uint64_t v = parse_number(text, "SLAVE");
        if (v >= 1001 && v <= 1062)
            v -= 1000;
        if (v < 1 || v > 62)
            throw std::runtime_error("SLAVE: 1001-1062 (or the index 1-62)");
        return static_cast<unsigned>(v);
    };
    // The asi subcommands share these strings; that works because require_subcommand(1) lets just
    // one of them run per call.
    static std::string asi_slave, asi_value;
    auto* aset = asi->add_subcommand("set", "Set a slave's input nibble");
    aset->add_option("SLAVE", asi_slave, "1001-1062")->required();
    aset->add_option("NIBBLE", asi_value, "0-15")->required();
    // with_asi and slave_index are captured by copy, since they are locals of setup_io and gone by
    // the time the callback runs.
    aset->callback([with_asi, slave_index] {
        unsigned n = slave_index(asi_slave);
        std::uint64_t v = parse_number(asi_value, "NIBBLE");
        // A larger value would spill out of its nibble when it is shifted into place below.
        if (v > 15)
            throw std::runtime_error("NIBBLE: 0-15");
        with_asi([&](unsigned char* m, unsigned char*) {
            unsigned char& byte = m[nibble_byte(kDpmInputs, n)];
            unsigned shift = nibble_shift(n);
            // Replaces one nibble and keeps the other, which belongs to something else. With shift
            // 4, a byte of 0x3C and the value 5 give 0x0C | 0x50 = 0x5C.
            byte = static_cast<unsigned char>((byte & ~(0xF << shift)) | (v << shift));
        });
    });
    auto* astatus = asi->add_subcommand("status", "Set the master's status nibble (0x10, 0x20, 0x40, 0x80: errors)");
    astatus->add_option("NIBBLE", asi_value, "0x00-0xF0")->required();
    astatus->callback([with_asi] {
        std::uint64_t v = parse_number(asi_value, "NIBBLE");
        // The value is given in place, as 0x10 and not 1. Low bits are refused because they would
        // be ORed into the other nibble of the byte, which the write below preserves.
        if (v & ~std::uint64_t{ 0xF0 })
            throw std::runtime_error("NIBBLE: the bits 0x10, 0x20, 0x40, 0x80");
        with_asi([&](unsigned char* m, unsigned char*) {
            m[kDpmInputs] = static_cast<unsigned char>((m[kDpmInputs] & 0x0F) | v);
        });
    });
    auto* aready = asi->add_subcommand("ready", "Set the block's ready flag");
    aready->add_option("VALUE", asi_value, "1 ready, else not")->required();
    aready->callback([with_asi] {
        std::uint64_t v = parse_number(asi_value, "VALUE");
        // The flag is a full 32-bit word and the number is stored as given, not reduced to 0 or 1.
        if (v > 0xFFFFFFFFu)
            throw std::runtime_error("VALUE: above 32 bits");
        with_asi([&](unsigned char*, unsigned char* s) { put32(s + kAsiReady, static_cast<std::uint32_t>(v)); });
    });
    static std::string bitmap_name;
    auto* abitmap = asi->add_subcommand("bitmap", "Set or clear a slave's bit in bitmap a, b or c");
    abitmap->add_option("BITMAP", bitmap_name, "a, b or c")->required()->check(CLI::IsMember({ "a", "b", "c" }));
    abitmap->add_option("SLAVE", asi_slave, "1001-1062")->required();
    abitmap->add_option("BIT", asi_value, "0 or 1")->required()->check(CLI::IsMember({ "0", "1" }));
    abitmap->callback([with_asi, slave_index] {
        unsigned n = slave_index(asi_slave);
        // The option accepts a, b and c alone, so the last branch can only mean c.
        std::size_t table = bitmap_name == "a" ? kDpmBitmapA : bitmap_name == "b" ? kDpmBitmapB : kDpmBitmapC;
        // Changes the slave's bit in place; the other bits of the byte belong to other slaves and
        // must survive.
        with_asi([&](unsigned char* m, unsigned char*) {
            if (asi_value == "1")
                m[bitmap_byte(table, n)] |= static_cast<unsigned char>(bitmap_mask(n));
            else
                m[bitmap_byte(table, n)] &= static_cast<unsigned char>(~bitmap_mask(n));
        });
    });
}

Command io_commands(setup_io);

} // namespace
} // namespace fwsim::tool
