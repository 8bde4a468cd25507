// Big-endian loads and stores for every stored or shared byte layout (EEPROM, I/O image, shared
// blocks, FIFO and pipe frames). Written byte by byte, so the result is the same on any host.
#pragma once

#include <cstdint>

namespace fw::be {

inline std::uint16_t load16(const void* p)
{
    auto b = static_cast<const unsigned char*>(p);
    return static_cast<std::uint16_t>((b[0] << 8) | b[1]);
}

inline std::uint32_t load32(const void* p)
{
    auto b = static_cast<const unsigned char*>(p);
    return (std::uint32_t{ b[0] } << 24) | (std::uint32_t{ b[1] } << 16) | (std::uint32_t{ b[2] } << 8) | b[3];
}

inline std::uint64_t load64(const void* p)
{
    auto b = static_cast<const unsigned char*>(p);
    return (std::uint64_t{ load32(b) } << 32) | load32(b + 4);
}

inline void store16(void* p, std::uint16_t v)
{
    auto b = static_cast<unsigned char*>(p);
    b[0] = static_cast<unsigned char>(v >> 8);
    b[1] = static_cast<unsigned char>(v);
}

inline void store32(void* p, std::uint32_t v)
{
    auto b = static_cast<unsigned char*>(p);
    b[0] = static_cast<unsigned char>(v >> 24);
    b[1] = static_cast<unsigned char>(v >> 16);
    b[2] = static_cast<unsigned char>(v >> 8);
    b[3] = static_cast<unsigned char>(v);
}

inline void store64(void* p, std::uint64_t v)
{
    auto b = static_cast<unsigned char*>(p);
    store32(b, static_cast<std::uint32_t>(v >> 32));
    store32(b + 4, static_cast<std::uint32_t>(v));
}

} // namespace fw::be
