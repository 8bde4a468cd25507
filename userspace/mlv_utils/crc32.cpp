// CRC-32 over the polynomial 0x04C11DB7 in both bit orders, table driven, one 32-bit load per
// four bytes after aligning the pointer.
//
// The reflected (LSB-first) routine runs on the byte-swapped register with byte-swapped table
// entries, so that a word loaded big-endian lines up with the register whatever the host's byte
// order is; both routines then share the same step:
//     register = table[(register >> 24) ^ byte] ^ (register << 8)
// For whole words the four steps of one word are folded into four tables (table k is the
// base table advanced by k zero bytes), which gives the same register as four single steps.
#include "firmware/crc.h"

#include "common/byteorder.h"

#include <array>
#include <cstdint>

namespace {

using Table = std::array<std::uint32_t, 256>;
using Tables = std::array<Table, 4>;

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

// tables[k][i]: the register after byte i followed by k zero bytes.
constexpr Tables fold(const Table& base)
{
    Tables t{};
    t[0] = base;
    for (int k = 1; k < 4; ++k)
        for (int i = 0; i < 256; ++i)
            t[k][i] = base[t[k - 1][i] >> 24] ^ (t[k - 1][i] << 8);
    return t;
}

constexpr Tables kLe = fold(make_le_table());
constexpr Tables kBe = fold(make_be_table());

inline std::uint32_t step(const Table& t, std::uint32_t r, unsigned char byte)
{
    return t[(r >> 24) ^ byte] ^ (r << 8);
}

std::uint32_t crc32(const Tables& t, std::uint32_t r, const unsigned char* p, size_t len)
{
    while (len > 0 && (reinterpret_cast<std::uintptr_t>(p) & 3) != 0) {
        r = step(t[0], r, *p++);
        --len;
    }
    for (; len >= 4; len -= 4, p += 4) {
        r ^= fw::be::load32(p);
        r = t[3][r >> 24] ^ t[2][(r >> 16) & 0xFF] ^ t[1][(r >> 8) & 0xFF] ^ t[0][r & 0xFF];
    }
    while (len-- > 0)
        r = step(t[0], r, *p++);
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
