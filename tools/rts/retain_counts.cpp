/*
 * Packs a program's cycle count and counter counts into a fixed big-endian byte layout in memory
 * the caller owns, and unpacks them again. The order given by counters() ties everything together:
 * it feeds the fingerprint, sets the size and fixes the slot of each count. The store functions
 * patch single figures in place and leave the header alone, so they need a layout that encode
 * wrote or decode accepted.
 */
#include "retain_counts.h"

#include "firmware/crc.h"

#include <cstring>

namespace rts {

namespace {

constexpr unsigned char kMagic[4] = { 'R', 'T', 'S', '1' };
constexpr std::size_t kHeader = 20;

void put32(unsigned char* p, std::uint32_t v)
{
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

std::uint32_t get32(const unsigned char* p)
{
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

} // namespace

std::vector<std::size_t> counters(const Program& p)
{
    std::vector<std::size_t> c;
    for (std::size_t i = 0; i < p.symbols.size(); ++i)
        if (p.symbols[i].kind == Kind::counter)
            c.push_back(i);
    return c;
}

std::uint32_t fingerprint(const Program& p)
{
    unsigned crc = 0xFFFFFFFFu;
    for (std::size_t i : counters(p)) {
        const std::string& n = p.symbols[i].name;
        // The terminating zero is hashed too, so the names AB, C and A, BC give different input.
        crc = mlv_crc32_le(crc, reinterpret_cast<const unsigned char*>(n.c_str()), n.size() + 1);
    }
    return ~crc;
}

std::size_t retain_size(const Program& p)
{
    return kHeader + 4 * counters(p).size();
}

bool decode(const Program& p, const unsigned char* data, std::size_t size, RetainCounts& out)
{
    std::size_t n = counters(p).size();
    // Cleared first, so refused data leaves zero cycles and n zero counts, ready for encode.
    out = RetainCounts {};
    out.counts.assign(n, 0);
    // The size test comes before any header read. Three counters need 20 + 4 * 3 = 32 bytes; a
    // longer field is accepted.
    if (!data || size < kHeader || std::memcmp(data, kMagic, 4) != 0 || get32(data + 4) != fingerprint(p)
        || get32(data + 16) != n || size < kHeader + 4 * n)
        return false;
    out.cycles = std::uint64_t(get32(data + 8)) << 32 | get32(data + 12);
    for (std::size_t i = 0; i < n; ++i)
        out.counts[i] = get32(data + kHeader + 4 * i);
    return true;
}

void encode(const Program& p, const RetainCounts& in, unsigned char* data)
{
    std::size_t n = counters(p).size();
    std::memcpy(data, kMagic, 4);
    put32(data + 4, fingerprint(p));
    store_cycles(data, in.cycles);
    put32(data + 16, static_cast<std::uint32_t>(n));
    for (std::size_t i = 0; i < n; ++i)
        put32(data + kHeader + 4 * i, i < in.counts.size() ? in.counts[i] : 0);
}

void store_cycles(unsigned char* data, std::uint64_t cycles)
{
    put32(data + 8, static_cast<std::uint32_t>(cycles >> 32));
    put32(data + 12, static_cast<std::uint32_t>(cycles));
}

void store_count(unsigned char* data, std::size_t counter_index, std::uint32_t count)
{
    // The index counts counters, not symbols: index 2 lands at offset 28.
    put32(data + kHeader + 4 * counter_index, count);
}

} // namespace rts
