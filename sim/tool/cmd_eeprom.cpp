// fwsim eeprom dump | get OFFSET LEN | set OFFSET HEX... | features [BITS]: the simulated
// EEPROM's store and feature bitmap, read and changed as the factory or a repair would.
#include "fwsim.h"

#include "devices/eeprom.h"

#include <cstdio>
#include <stdexcept>
#include <string>

namespace fwsim::tool {
namespace {

namespace ee = fwsim::eeprom;

// The board named by --root or LIBFIRMWARE_ROOT; it must be one that fwsim init made.

std::size_t parse_offset(const std::string& text, const char* what)
{
    // The limit here just keeps the number within 32 bits; check_range then holds it against the
    // EEPROM's size.
    return static_cast<std::size_t>(parse_number(text, what, 0, 0xFFFFFFFFll));
}

void check_range(std::size_t offset, std::size_t length)
{
    // The offset is tested first so that kSize - offset cannot wrap, and no sum is formed that
    // could overflow. With 1024 bytes, 1020+4 passes and 1020+5 is refused. A length of 0 passes
    // at a valid offset, but offset 1024 is refused even then.
    if (offset >= ee::kSize || length > ee::kSize - offset)
        throw std::out_of_range(
            "range " + std::to_string(offset) + "+" + std::to_string(length) + " leaves the EEPROM's 1024 bytes");
}

// "C0 A8 00 01" or "C0A80001" (or both mixed over several arguments).
ee::Bytes parse_hex(const std::vector<std::string>& words)
{
    // All arguments are joined before the digits are paired, so a byte may be split between words:
    // "C0 A 8" gives C0 A8.
    std::string digits;
    for (const std::string& w : words)
        for (char c : w)
            if (c != ' ' && c != ':')
                digits += c;
    // A prefix is dropped at the very start of the joined digits and nowhere else. "0xC0 0xA8"
    // becomes "C00xA8", and the remaining x makes it fail the check below.
    if (digits.rfind("0x", 0) == 0 || digits.rfind("0X", 0) == 0)
        digits.erase(0, 2);
    // unhex gets nothing but whole pairs of valid digits; empty input, an odd count such as "C0A"
    // and foreign characters stop here.
    if (digits.empty() || digits.size() % 2 != 0
        || digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        throw std::invalid_argument("bad hexadecimal bytes \"" + digits + "\"");
    return unhex(digits);
}

std::string spaced_hex(const unsigned char* p, std::size_t n)
{
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
        if (i)
            s += ' ';
        s += hex(p + i, 1);
    }
    return s;
}

// 16 bytes a line: "0C0: 00 01 ... |..text..|"
void dump(const ee::Bytes& store)
{
    for (std::size_t line = 0; line < store.size(); line += 16) {
        std::string text;
        // Reads 16 bytes without testing for the end, so the store's size must be a multiple of
        // 16. Bytes outside 0x20-0x7E show as dots, which keeps control characters off the
        // terminal.
        for (std::size_t i = line; i < line + 16; ++i)
            text += (store[i] >= 0x20 && store[i] < 0x7F) ? static_cast<char>(store[i]) : '.';
        std::printf("%03zX: %s |%s|\n", line, spaced_hex(&store[line], 16).c_str(), text.c_str());
    }
}

std::string bit_list(const std::vector<unsigned>& bits)
{
    if (bits.empty())
        return "none";
    std::string s;
    // The comma goes before each number but the first: 8, 12 and 39 give "8,12,39", the form that
    // the BITS option takes.
    for (unsigned b : bits)
        s += (s.empty() ? "" : ",") + std::to_string(b);
    return s;
}

void setup(CLI::App& app, Context& ctx)
{
    auto* e = app.add_subcommand("eeprom", "Read and change the simulated EEPROM");
    e->require_subcommand(1);

    e->add_subcommand("dump", "Print all 1024 bytes")->callback([&ctx] { dump(ee::read(ctx.board())); });

    static std::string get_offset, get_length;
    auto* get = e->add_subcommand("get", "Print LEN bytes at OFFSET (hexadecimal)");
    get->add_option("OFFSET", get_offset, "First byte (decimal or 0x...)")->required();
    get->add_option("LEN", get_length, "Number of bytes")->required();
    get->callback([&ctx] {
        std::size_t offset = parse_offset(get_offset, "offset"), length = parse_offset(get_length, "length");
        // Must come before &store[offset] is formed below, as the index itself is not checked.
        check_range(offset, length);
        ee::Bytes store = ee::read(ctx.board());
        std::printf("%s\n", spaced_hex(&store[offset], length).c_str());
    });

    static std::string set_offset;
    static std::vector<std::string> set_bytes;
    auto* set = e->add_subcommand("set", "Write bytes at OFFSET (no CRC word is updated)");
    set->add_option("OFFSET", set_offset, "First byte (decimal or 0x...)")->required();
    set->add_option("HEX", set_bytes, "Bytes in hexadecimal: C0 A8 00 01 or C0A80001")->required();
    set->callback([&ctx] {
        std::size_t offset = parse_offset(set_offset, "offset");
        ee::Bytes bytes = parse_hex(set_bytes);
        // The offset, the digits and the range are all checked before the write, so a bad argument
        // leaves the store as it was.
        check_range(offset, bytes.size());
        Board b = ctx.board();
        ee::write(b, offset, bytes);
    });

    static std::string bits;
    auto* features = e->add_subcommand("features", "Print the feature bits, or set exactly BITS (8,12,39 or none)");
    auto* given = features->add_option("BITS", bits, "The bits to set, e.g. 8,12,39; none clears them all");
    features->callback([&ctx, given] {
        Board b = ctx.board();
        // Tests whether BITS was given at all, not what it holds. A given list is turned into a
        // complete bitmap instead of being merged with the bits already set.
        if (given->count())
            ee::set_features(b, ee::feature_bitmap(ee::parse_bits(bits)));
        else
            std::printf("%s\n", bit_list(ee::feature_list(ee::features(b))).c_str());
    });
}

Command registered(setup);

} // namespace
} // namespace fwsim::tool
