/*
 * Checks the table-driven CRC-32 routines and the bit reversal from firmware/crc.h. Two local
 * bit-at-a-time updates act as the reference: wherever no fixed result is listed, a routine's
 * answer must equal the reference's for the same seed and bytes. Neither side inverts the seed or
 * the result, so the caller supplies 0xFFFFFFFF and applies the final complement itself. That same
 * property lets one call's result be the seed of the next.
 */
#include "firmware/crc.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

// The plain bit-serial updates the table-driven routines must equal.
std::uint32_t serial_le(std::uint32_t r, const unsigned char* p, size_t n)
{
    // Low bit first: the bit leaving at the right decides whether the reflected polynomial is
    // applied.
    while (n--) {
        r ^= *p++;
        for (int b = 0; b < 8; ++b)
            r = (r & 1) ? (r >> 1) ^ 0xEDB88320u : r >> 1;
    }
    return r;
}

std::uint32_t serial_be(std::uint32_t r, const unsigned char* p, size_t n)
{
    while (n--) {
        // The byte is widened to unsigned before the shift; as a promoted int, a value of 0x80 or
        // more would be shifted into the sign bit.
        r ^= std::uint32_t{ *p++ } << 24;
        for (int b = 0; b < 8; ++b)
            r = (r & 0x80000000u) ? (r << 1) ^ 0x04C11DB7u : r << 1;
    }
    return r;
}

const unsigned char* bytes(const char* s)
{
    return reinterpret_cast<const unsigned char*>(s);
}

TEST(Crc, CheckValues)
{
    EXPECT_EQ(mlv_crc32_le(0xFFFFFFFFu, bytes("123456789"), 9), 0x340BC6D9u);
    EXPECT_EQ(~mlv_crc32_le(0xFFFFFFFFu, bytes("123456789"), 9), 0xCBF43926u);
    EXPECT_EQ(mlv_crc32_be(0xFFFFFFFFu, bytes("123456789"), 9), 0x0376E6E7u);
    EXPECT_EQ(~mlv_crc32_be(0xFFFFFFFFu, bytes("123456789"), 9), 0xFC891918u);
    EXPECT_EQ(mlv_crc32_le(0, bytes("abc"), 3), 0xCA6598D0u);
}

TEST(Crc, EmptyBufferReturnsStartingValue)
{
    for (std::uint32_t seed : { 0u, 1u, 0x12345678u, 0xFFFFFFFFu }) {
        EXPECT_EQ(mlv_crc32_le(seed, bytes("x"), 0), seed);
        EXPECT_EQ(mlv_crc32_be(seed, bytes("x"), 0), seed);
    }
}

// Every alignment and every tail length against the bit-serial update, and continuation over
// split buffers.
TEST(Crc, EqualsBitSerialForEveryAlignmentAndLength)
{
    std::vector<unsigned char> data(300);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<unsigned char>(i * 131 + 7);
    // Aligned to 4 so that the offset is the misalignment itself; the largest use is 3 + 299 = 302
    // bytes.
    alignas(4) unsigned char buf[320];
    for (size_t offset = 0; offset < 4; ++offset) {
        for (size_t len :
            { 1u, 2u, 3u, 4u, 5u, 7u, 8u, 9u, 19u, 20u, 39u, 40u, 41u, 59u, 60u, 63u, 64u, 65u, 255u, 299u }) {
            std::memcpy(buf + offset, data.data(), len);
            const std::uint32_t seed = 0x9ABCDEF0u;
            // The reference reads the unshifted data, so the result must not depend on where the
            // copy lies.
            EXPECT_EQ(mlv_crc32_le(seed, buf + offset, len), serial_le(seed, data.data(), len))
                << "offset " << offset << " len " << len;
            EXPECT_EQ(mlv_crc32_be(seed, buf + offset, len), serial_be(seed, data.data(), len))
                << "offset " << offset << " len " << len;
        }
    }
    std::vector<unsigned char> big(65536 + 7);
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<unsigned char>((i * 2654435761u) >> 11);
    for (size_t offset = 0; offset < 4; ++offset) {
        size_t n = big.size() - offset;
        EXPECT_EQ(mlv_crc32_le(0xFFFFFFFFu, big.data() + offset, n), serial_le(0xFFFFFFFFu, big.data() + offset, n));
        EXPECT_EQ(mlv_crc32_be(0xFFFFFFFFu, big.data() + offset, n), serial_be(0xFFFFFFFFu, big.data() + offset, n));
    }
    std::uint32_t whole = mlv_crc32_le(0xFFFFFFFFu, data.data(), data.size());
    // 101 + 199 covers all 300 bytes, and the odd split leaves the second part unaligned relative
    // to the first.
    std::uint32_t split = mlv_crc32_le(mlv_crc32_le(0xFFFFFFFFu, data.data(), 101), data.data() + 101, 199);
    EXPECT_EQ(whole, split);
}

TEST(Crc, BitReverse)
{
    EXPECT_EQ(mlv_bitreverse(1), 0x80000000u);
    // The hex digits come out in reverse order, each with its own bits reversed: the last digit 8
    // becomes the leading 1, and 7 becomes E.
    EXPECT_EQ(mlv_bitreverse(0x12345678u), 0x1E6A2C48u);
    EXPECT_EQ(mlv_bitreverse(0x80000000u), 1u);
    EXPECT_EQ(mlv_bitreverse(0), 0u);
    EXPECT_EQ(mlv_bitreverse(mlv_bitreverse(0xDEADBEEFu)), 0xDEADBEEFu);
}

} // namespace
