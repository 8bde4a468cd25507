// The scaling of analog values between raw converter words and engineering values.
//
// The rule of every scaled channel function: the 16-bit input, taken as a signed number, is
// multiplied by the function's factor and divided by its divisor in double precision; the
// quotient is rounded to single precision and truncated toward zero. The readers and the 0x8220
// writer store the low 16 bits of that integer (their results always fit); the 0x8222 writer
// limits it to -32768..32767, so that an input beyond full scale cannot flip the output's sign.
#pragma once

#include "common/float_int.h"

#include <cstdint>

namespace fw::analog {

// Full-scale constants.
inline constexpr int kEngineeringFullScale = 10000; // engineering value of full scale (V readers, both writers)
inline constexpr int kCurrentFullScale = 20000; // engineering value of full scale of the current readers
inline constexpr int kRawFullScale = 32768; // raw value of full scale (0x0222 readers, 0x8222 writer)
inline constexpr int kRawOutputMax = 32767; // raw value of full scale of the 0x8220 writer

// The quotient in single precision, truncated toward zero (limited to 32 bits, which every
// 16-bit input times these factors fits easily).
constexpr std::int32_t scale(std::int16_t input, int factor, int divisor) noexcept
{
    double quotient = static_cast<double>(input) * factor / divisor;
    return float_to_int<std::int32_t>(static_cast<float>(quotient));
}

// The low 16 bits of an integer, as they are stored.
constexpr std::uint16_t low16(std::int32_t v) noexcept
{
    return static_cast<std::uint16_t>(static_cast<std::uint32_t>(v));
}

// An integer limited to the signed 16-bit range, as a stored word.
constexpr std::uint16_t saturate16(std::int32_t v) noexcept
{
    if (v > 32767)
        v = 32767;
    if (v < -32768)
        v = -32768;
    return low16(v);
}

// 0x8220: engineering value (limited to +-10000) to raw output word.
constexpr std::uint16_t output_8220(std::int16_t value) noexcept
{
    std::int16_t v = value > kEngineeringFullScale ? std::int16_t{ kEngineeringFullScale }
        : value < -kEngineeringFullScale           ? std::int16_t{ -kEngineeringFullScale }
                                                   : value;
    return low16(scale(v, kRawOutputMax, kEngineeringFullScale));
}

// 0x0222: raw input word to engineering value, voltage (+-10000) and current (+-20000) scaling.
constexpr std::uint16_t voltage_0222(std::int16_t raw) noexcept
{
    return low16(scale(raw, kEngineeringFullScale, kRawFullScale));
}
constexpr std::uint16_t current_0222(std::int16_t raw) noexcept
{
    return low16(scale(raw, kCurrentFullScale, kRawFullScale));
}

// 0x8222: engineering value to raw output word, limited to the 16-bit range.
constexpr std::uint16_t output_8222(std::int16_t value) noexcept
{
    return saturate16(scale(value, kRawFullScale, kEngineeringFullScale));
}

} // namespace fw::analog
