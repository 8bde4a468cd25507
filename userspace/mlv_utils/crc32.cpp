// CRC-32 over the polynomial 0x04C11DB7 in both bit orders, table driven, one 32-bit load per
// four bytes after aligning the pointer.
//
// The reflected (LSB-first) routine runs on the byte-swapped register with byte-swapped table
// entries, so that a word loaded big-endian lines up with the register whatever the host's byte
// order is; both routines then share the same step:
//     register = table[(register >> 24) ^ byte] ^ (register << 8)
// For whole words the four single steps of a word are folded into four tables (table k is the
// base table advanced by k zero bytes), and long buffers run braided over five words at a time
// with five independent registers (see crc32 below). Still one 32-bit load per four bytes.
#include "firmware/crc.h"

#include "common/byteorder.h"

#include <array>
#include <cstdint>

namespace {

using Table = std::array<std::uint32_t, 256>;
constexpr int kLanes = 5;

// word[k]: the register after byte i followed by k zero bytes; braid[k]: the same followed by
// k + 4 * (kLanes - 1) zero bytes (a lane's word and the other lanes' words).
struct Tables {
    std::array<Table, 4> word;
    std::array<Table, 4> braid;
};

constexpr std::uint32_t bswap(std::uint32_t v)
{
    return (v >> 24) | ((v >> 8) & 0x0000FF00u) | ((v << 8) & 0x00FF0000u) | (v << 24);
}

// Table of the reflected polynomial 0xEDB88320, each entry byte-swapped.
constexpr Table make_le_table()
{
    Table t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t r = i;
        for (int bit = 0; bit < 8; ++bit)
            r = (r & 1) ? (r >> 1) ^ 0xEDB88320u : r >> 1;
        t[i] = bswap(r);
    }
    return t;
}

// Table of the MSB-first polynomial 0x04C11DB7.
constexpr Table make_be_table()
{
    Table t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t r = i << 24;
        for (int bit = 0; bit < 8; ++bit)
            r = (r & 0x80000000u) ? (r << 1) ^ 0x04C11DB7u : r << 1;
        t[i] = r;
    }
    return t;
}

constexpr Table advance(const Table& base, const Table& t)
{
    Table next{};
    for (int i = 0; i < 256; ++i)
        next[i] = base[t[i] >> 24] ^ (t[i] << 8);
    return next;
}

constexpr Tables fold(const Table& base)
{
    Tables t{};
    Table a = base;
    for (int k = 0; k < 4 * kLanes; ++k) {
        if (k < 4)
            t.word[k] = a;
        if (k >= 4 * (kLanes - 1))
            t.braid[k - 4 * (kLanes - 1)] = a;
        a = advance(base, a);
    }
    return t;
}

constexpr Tables kLe = fold(make_le_table());
static_assert(kLanes >= 2);
constexpr Tables kBe = fold(make_be_table());

// The register after the four bytes of x (and, with the braid tables, the other lanes' words).
inline std::uint32_t slice(const std::array<Table, 4>& t, std::uint32_t x)
{
    return t[3][x >> 24] ^ t[2][(x >> 16) & 0xFF] ^ t[1][(x >> 8) & 0xFF] ^ t[0][x & 0xFF];
}

inline std::uint32_t step(const Table& t, std::uint32_t r, unsigned char byte)
{
    return t[(r >> 24) ^ byte] ^ (r << 8);
}

std::uint32_t crc32(const Tables& t, std::uint32_t r, const unsigned char* p, size_t len)
{
    while (len > 0 && (reinterpret_cast<std::uintptr_t>(p) & 3) != 0) {
        r = step(t.word[0], r, *p++);
        --len;
    }
    // Braided: kLanes words at a time, each lane with its own register (independent chains the
    // processor overlaps). A lane's register is advanced over its own word and the other lanes'
    // words by the tables kLanes words further on; the last block joins the lanes word by word.
    constexpr size_t block = 4 * kLanes;
    if (len >= 2 * block) {
        size_t blocks = len / block;
        len -= blocks * block;
        std::uint32_t c[kLanes] = { r };
        for (; blocks > 1; --blocks, p += block)
            for (int k = 0; k < kLanes; ++k)
                c[k] = slice(t.braid, c[k] ^ fw::be::load32(p + 4 * k));
        r = 0;
        for (int k = 0; k < kLanes; ++k)
            r = slice(t.word, r ^ c[k] ^ fw::be::load32(p + 4 * k));
        p += block;
    }
    for (; len >= 4; len -= 4, p += 4)
        r = slice(t.word, r ^ fw::be::load32(p));
    while (len-- > 0)
        r = step(t.word[0], r, *p++);
    return r;
}

} // namespace

extern "C" unsigned int mlv_crc32_le(unsigned int crc, const unsigned char* buf, size_t len)
{
    return bswap(crc32(kLe, bswap(crc), buf, len));
}

extern "C" unsigned int mlv_crc32_be(unsigned int crc, const unsigned char* buf, size_t len)
{
    return crc32(kBe, crc, buf, len);
}

extern "C" unsigned int mlv_bitreverse(unsigned int x)
{
    x = (x >> 16) | (x << 16);
    x = ((x >> 8) & 0x00FF00FFu) | ((x & 0x00FF00FFu) << 8);
    x = ((x >> 4) & 0x0F0F0F0Fu) | ((x & 0x0F0F0F0Fu) << 4);
    x = ((x >> 2) & 0x33333333u) | ((x & 0x33333333u) << 2);
    x = ((x >> 1) & 0x55555555u) | ((x & 0x55555555u) << 1);
    return x;
}
