// Conversions from floating-point results to integers that are defined for every input: the value
// is truncated toward zero and limited to the target type's range; NaN gives 0. A plain
// static_cast is undefined behaviour for a value that does not fit.
#pragma once

#include <concepts>
#include <limits>

namespace fw {

template <std::integral Int> constexpr Int float_to_int(double v) noexcept
{
    constexpr Int lo = std::numeric_limits<Int>::min();
    constexpr Int hi = std::numeric_limits<Int>::max();
    if (v != v)
        return 0;
    // The bounds as doubles: lo is exact (0 or a negative power of two); hi may round up to the
    // next power of two, which the comparison treats as already out of range.
    if (v <= static_cast<double>(lo))
        return lo;
    if (v >= static_cast<double>(hi))
        return hi;
    return static_cast<Int>(v);
}

} // namespace fw
