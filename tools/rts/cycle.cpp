/*
 * Runs a fixed-period schedule and measures how well it is kept. The caller alternates wait() and
 * done(): wait() sleeps until next_ns_, notes the lateness, hands out the elapsed milliseconds and
 * moves the schedule on by one period; done() measures the work since that wake-up and counts the
 * cycle. Both share next_ns_, started_ns_ and the figures.
 */
#include "cycle.h"

#include <algorithm>
#include <cerrno>
#include <limits>

namespace rts {

namespace {

constexpr std::int64_t kNsPerMs = 1000000, kNsPerS = 1000000000;

timespec to_timespec(std::int64_t ns)
{
    return { static_cast<time_t>(ns / kNsPerS), static_cast<long>(ns % kNsPerS) };
}

} // namespace

std::int64_t monotonic_ns()
{
    timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * kNsPerS + ts.tv_nsec;
}

// The first wake-up is due at once. The period must not be 0, as done() divides by it.
CycleClock::CycleClock(std::uint32_t period_ms)
    : period_ns_(static_cast<std::int64_t>(period_ms) * kNsPerMs)
    , next_ns_(monotonic_ns())
{
    previous_ns_ = next_ns_;
}

bool CycleClock::wait(std::uint32_t& elapsed_ms)
{
    timespec at = to_timespec(next_ns_);
    int rc = clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr);
    // Nothing has changed yet, so the repeated call waits for the same wake-up time.
    if (rc == EINTR)
        return false;
    std::int64_t now = monotonic_ns();
    started_ns_ = now;
    std::int64_t late = now > next_ns_ ? now - next_ns_ : 0;
    figures_.jitter_last_ns = late;
    // The count is still 0 until the first done(), so the first lateness seeds the minimum instead
    // of losing to the initial 0.
    figures_.jitter_min_ns = figures_.cycles ? std::min(figures_.jitter_min_ns, late) : late;
    figures_.jitter_max_ns = std::max(figures_.jitter_max_ns, late);
    figures_.jitter_total_ns += late;

    // The timers get the real time that passed, whole milliseconds, the rest carried over.
    std::int64_t passed = now - previous_ns_ + carry_ns_;
    previous_ns_ = now;
    std::int64_t ms = passed / kNsPerMs;
    // With 10.6 ms per cycle, the first hands out 10 and carries 0.6, the next hands out 11 and
    // carries 0.2.
    carry_ns_ = passed % kNsPerMs;
    elapsed_ms = ms > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                                : static_cast<std::uint32_t>(ms);

    next_ns_ += period_ns_;
    return true;
}

void CycleClock::done()
{
    std::int64_t now = monotonic_ns();
    std::int64_t work = now - started_ns_;
    figures_.last_ns = work;
    figures_.min_ns = figures_.cycles ? std::min(figures_.min_ns, work) : work;
    figures_.max_ns = std::max(figures_.max_ns, work);
    figures_.total_ns += work;
    ++figures_.cycles;
    if (now >= next_ns_) {
        // The work ran into the next cycle: count it and start again from now, rather than
        // racing through the missed cycles.
        ++figures_.overruns;
        // Whole periods are skipped, so the wake-ups stay on their original grid: 25 ms past the
        // due time with a 10 ms period skips 3 periods, and the next wake-up is 5 ms ahead.
        std::int64_t missed = (now - next_ns_) / period_ns_ + 1;
        next_ns_ += missed * period_ns_;
    }
}

} // namespace rts
