// The scaling of analog values and the defined float-to-integer conversion under it.
#include "iolib/analog_scale.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

namespace {

namespace an = fw::analog;

TEST(FloatToInt, TruncatesTowardZeroAndLimitsToTheTarget)
{
    // Converting an out-of-range double to an integer type is undefined in C++, so the rows
    // cluster around the limits. 2147483647.9 truncates to the maximum and is still in range,
    // while 2147483648.0 is the first value that has to be limited.
    EXPECT_EQ(fw::float_to_int<std::int32_t>(2.9), 2);
    EXPECT_EQ(fw::float_to_int<std::int32_t>(-2.9), -2);
    EXPECT_EQ(fw::float_to_int<std::int32_t>(-0.5), 0);
    EXPECT_EQ(fw::float_to_int<std::int32_t>(2147483647.9), 2147483647);
    EXPECT_EQ(fw::float_to_int<std::int32_t>(2147483648.0), 2147483647);
    EXPECT_EQ(fw::float_to_int<std::int32_t>(1e300), 2147483647);
    EXPECT_EQ(fw::float_to_int<std::int32_t>(-2147483648.9), -2147483647 - 1);
    EXPECT_EQ(fw::float_to_int<std::int32_t>(-1e300), -2147483647 - 1);
    EXPECT_EQ(fw::float_to_int<std::int32_t>(std::numeric_limits<double>::infinity()), 2147483647);
    EXPECT_EQ(fw::float_to_int<std::int32_t>(-std::numeric_limits<double>::infinity()), -2147483647 - 1);
    // NaN compares false with both limits, so range comparisons alone would not settle it; the
    // expected result is 0.
    EXPECT_EQ(fw::float_to_int<std::int32_t>(std::nan("")), 0);
    EXPECT_EQ(fw::float_to_int<std::int16_t>(32767.5), 32767);
    EXPECT_EQ(fw::float_to_int<std::int16_t>(32768.0), 32767);
    EXPECT_EQ(fw::float_to_int<std::int16_t>(-32768.7), -32768);
    EXPECT_EQ(fw::float_to_int<std::uint16_t>(-1.0), 0u);
    EXPECT_EQ(fw::float_to_int<std::uint16_t>(65535.99), 65535u);
    EXPECT_EQ(fw::float_to_int<std::uint16_t>(70000.0), 65535u);
    EXPECT_EQ(fw::float_to_int<std::uint32_t>(4294967295.5), 4294967295u);
    EXPECT_EQ(fw::float_to_int<std::uint32_t>(5e9), 4294967295u);
    EXPECT_EQ(fw::float_to_int<std::int64_t>(9.3e18), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(fw::float_to_int<std::int64_t>(-9.3e18), std::numeric_limits<std::int64_t>::min());
    // -2^63 has an exact double and is the lowest value in range, whereas 2^63 - 1 has none and
    // rounds to 2^63.
    EXPECT_EQ(fw::float_to_int<std::int64_t>(-9223372036854775808.0), std::numeric_limits<std::int64_t>::min());
    static_assert(fw::float_to_int<std::int8_t>(-200.0) == -128);
}

// The rule as written: double-precision quotient, rounded to single, truncated toward zero.
std::int32_t rule(int input, int factor, int divisor)
{
    // volatile forces each intermediate value into its declared width, so extra register precision
    // cannot skip a rounding step.
    volatile double quotient = static_cast<double>(input) * factor / divisor;
    // Rounding to single can lift a quotient onto the next whole number before the truncation:
    // 16383.9999 would become 16384.
    volatile float single = static_cast<float>(quotient);
    return static_cast<std::int32_t>(std::trunc(static_cast<double>(single)));
}

// The functions return the low 16 bits of a signed result, so -3 is expected as 0xFFFD.
std::uint16_t stored(std::int32_t v)
{
    return static_cast<std::uint16_t>(v & 0xFFFF);
}

TEST(AnalogScale, EveryInputOfEveryScaledConversion)
{
    // The counter is an int because a 16-bit one could not pass 32767 and the loop would not end.
    for (int x = -32768; x <= 32767; ++x) {
        auto in = static_cast<std::int16_t>(x);
        // 0x8220 limits the input before scaling: 20000 counts as 10000 and gives 32767.
        int limited = x > 10000 ? 10000 : x < -10000 ? -10000 : x;
        ASSERT_EQ(an::output_8220(in), stored(rule(limited, 32767, 10000))) << x;
        ASSERT_EQ(an::voltage_0222(in), stored(rule(x, 10000, 32768))) << x;
        ASSERT_EQ(an::current_0222(in), stored(rule(x, 20000, 32768))) << x;
        std::int32_t out = rule(x, 32768, 10000);
        // 0x8222 limits after scaling instead: 10000 gives 32768, which a signed 16-bit value
        // cannot hold, so 32767 is stored.
        ASSERT_EQ(an::output_8222(in), stored(out > 32767 ? 32767 : out < -32768 ? -32768 : out)) << x;
        // Within the documented range the 0x8222 writer's result fits and is exactly the rule's.
        if (x >= -10000 && x <= 9999) {
            ASSERT_EQ(an::output_8222(in), stored(out)) << x;
        }
    }
}

TEST(AnalogScale, DocumentedValues)
{
    // These results are written out as numbers, so they do not depend on rule(). For example, 3277
    // * 10000 / 32768 = 1000.06 gives 1000.
    struct Case {
        std::uint16_t got;
        int want;
    } cases[] = {
        { an::output_8220(20000), 32767 },
        { an::output_8220(10000), 32767 },
        { an::output_8220(-10000), -32767 },
        { an::output_8220(-20000), -32767 },
        { an::output_8220(1), 3 },
        { an::output_8220(5000), 16383 },
        { an::output_8220(-1), -3 },
        { an::voltage_0222(-1), 0 },
        { an::voltage_0222(3277), 1000 },
        { an::voltage_0222(-32768), -10000 },
        { an::voltage_0222(32767), 9999 },
        { an::current_0222(-32768), -20000 },
        { an::current_0222(32767), 19999 },
        { an::current_0222(-1), 0 },
        { an::output_8222(9999), 32764 },
        { an::output_8222(-10000), -32768 },
        { an::output_8222(1), 3 },
        { an::output_8222(-1), -3 },
        // Beyond full scale the output stays at the end of its range instead of wrapping.
        { an::output_8222(10000), 32767 },
        { an::output_8222(32767), 32767 },
        { an::output_8222(-10001), -32768 },
        { an::output_8222(-32768), -32768 },
    };
    // The cast back to signed lets the stored 0x8001 match -32767.
    for (const Case& c : cases)
        EXPECT_EQ(static_cast<std::int16_t>(c.got), c.want);
}

} // namespace
