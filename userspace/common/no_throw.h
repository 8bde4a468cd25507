// The C interface never lets an exception out: an exported function runs its C++ body through
// no_throw and answers the fallback result when anything throws (in practice: out of memory).
#pragma once

#include <utility>

namespace fw {

template <class R, class F> R no_throw(R fallback, F&& body) noexcept
{
    try {
        return std::forward<F>(body)();
    } catch (...) {
        return fallback;
    }
}

} // namespace fw
