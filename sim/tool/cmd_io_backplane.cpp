// fwsim io eeprom: the EEPROM of the first module of bus 0 as the bus driver keeps it;
// fwsim io raw add N [--record HEX] | raw rate CYCLES | raw show: the raw-data ring.
#include "cmd_io.h"

#include "devices/iobus.h"
#include "devices/iobus_backplane.h"

#include <sys/stat.h>

#include <cstdio>
#include <stdexcept>
#include <string>

namespace fwsim::tool {
namespace {


void dump(const std::vector<unsigned char>& bytes)
{
    // The inner loop also stops at the end of the data, so any size works: 20 bytes give one full
    // line and one of four bytes.
    for (std::size_t line = 0; line < bytes.size(); line += 16) {
        std::printf("%03zX:", line);
        for (std::size_t i = line; i < line + 16 && i < bytes.size(); ++i)
            std::printf(" %02X", bytes[i]);
        std::printf("\n");
    }
}

// Spaces and colons are dropped first, so "01 02", "01:02" and "0102" mean the same record. Unlike
// "eeprom set", a 0x prefix is not accepted.
io::RawRecord parse_record(const std::string& text)
{
    std::string digits;
    for (char c : text)
        if (c != ' ' && c != ':')
            digits += c;
    // 56 digits are 28 bytes. This limit is what keeps the copy below within the record.
    if (digits.size() > 56 || digits.size() % 2 != 0
        || digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        throw std::invalid_argument("a record is at most 28 bytes of hex digits");
    // Starts out as zeros, so a short text fills the front and leaves the rest 0: "0102" gives 01
    // 02 and then 26 zero bytes.
    io::RawRecord r{};
    std::vector<unsigned char> bytes = unhex(digits);
    std::copy(bytes.begin(), bytes.end(), r.begin());
    return r;
}

void setup(CLI::App& io_app, Context& ctx)
{
    CLI::App* io = &io_app;
    io->add_subcommand("eeprom", "The EEPROM of the first module of bus 0 (transfers of io_setEepromEbusModul1)")
        ->callback([&ctx] {
            Board b = ctx.board();
            std::printf("transfers: %u\n", io::module_eeprom_transfers(b));
            dump(io::module_eeprom(b));
        });

    auto* raw = io->add_subcommand("raw", "The raw-data ring that the bus driver fills");
    raw->require_subcommand(1);
    static unsigned count = 1;
    static std::string record;
    auto* add = raw->add_subcommand("add", "Add N records now (the driver's own, or --record)");
    add->add_option("N", count, "Number of records")->required()->check(CLI::Range(1u, 100000u));
    add->add_option("--record", record, "The record's bytes in hex (at most 28, the rest 0)");
    add->callback([&ctx] {
        Board b = ctx.board();
        // Left empty when no --record was given, which asks add_raw_records for the driver's own
        // record.
        std::optional<io::RawRecord> r;
        if (!record.empty())
            r = parse_record(record);
        // Fewer than count records may go in. The result tells how many were added and refused,
        // and its paused flag decides which reason is printed.
        io::RawAdded a = io::add_raw_records(b, count, r);
        std::printf("added %u record%s", a.added, a.added == 1 ? "" : "s");
        if (a.refused)
            std::printf(
                ", %u not added (%s)", a.refused, a.paused ? "recording paused by the control byte" : "ring full");
        std::printf("\n");
    });
    static unsigned every = 0;
    auto* rate = raw->add_subcommand("rate", "Let the bus driver add a record every CYCLES cycles (0: stop)");
    rate->add_option("CYCLES", every, "Cycles between records")->required();
    // The new rate is set first and then reported; 0 is a valid argument that ends the periodic
    // records.
    rate->callback([&ctx] {
        Board b = ctx.board();
        io::set_raw_rate(b, every);
        if (every)
            std::printf("one record every %u cycles\n", every);
        else
            std::printf("no records at a rate\n");
    });
    raw->add_subcommand("show", "The ring's indices and control byte")->callback([&ctx] {
        Board b = ctx.board();
        io::Mapping image(io::image_path(b), fw::io::kImageSize);
        const unsigned char* ring = image.data() + fw::io::kImgRing;
        // Both indices are single bytes widened to unsigned, so the number waiting is their
        // difference modulo 256. With read 250 and write 4, (4 - 250) & 0xFF gives 10. Equal
        // indices count as nothing waiting.
        unsigned read = ring[fw::io::kRingReadIndex], write = ring[fw::io::kRingWriteIndex];
        std::printf("read index %u, write index %u, %u waiting, control byte 0x%02X%s, rate %u\n", read, write,
            (write - read) & 0xFF, ring[fw::io::kRingControl],
            (ring[fw::io::kRingControl] & io::kRawControlPaused) ? " (paused)" : "", io::raw_rate(b));
    });
}

// Adds setup to io_setups() during static initialisation. setup_io later calls it with the "io"
// command as parent, which is how "eeprom" and "raw" come to stand beside "show" and "set".
IoCommand cmd("io", setup);

} // namespace
} // namespace fwsim::tool
