// The scan cycle's clock: wakes at absolute times of the monotonic clock, so the period does not
// drift with the work done in a cycle, and keeps the cycle's figures.
#pragma once

#include <cstdint>
#include <ctime>

namespace rts {

std::int64_t monotonic_ns();

struct CycleFigures {
    std::uint64_t cycles = 0;
    std::uint64_t overruns = 0; // cycles whose work ran past the next wake-up time
    // Work per cycle (from the wake-up to the end of the work), nanoseconds.
    std::int64_t last_ns = 0, min_ns = 0, max_ns = 0;
    std::int64_t total_ns = 0; // for the mean
    // Jitter: how late the wake-up came after its scheduled time, nanoseconds.
    std::int64_t jitter_last_ns = 0, jitter_min_ns = 0, jitter_max_ns = 0, jitter_total_ns = 0;

    std::int64_t mean_ns() const { return cycles ? total_ns / static_cast<std::int64_t>(cycles) : 0; }
    std::int64_t jitter_mean_ns() const
    {
        return cycles ? jitter_total_ns / static_cast<std::int64_t>(cycles) : 0;
    }
};

class CycleClock {
public:
    explicit CycleClock(std::uint32_t period_ms);

    // Waits for the next cycle's time; false when the wait was interrupted by a signal (the
    // caller looks at its flags and calls again). Returns the milliseconds since the previous
    // cycle began, for the program's timers, in `elapsed_ms`.
    bool wait(std::uint32_t& elapsed_ms);
    // Marks the end of the cycle's work.
    void done();

    const CycleFigures& figures() const { return figures_; }
    std::int64_t period_ns() const { return period_ns_; }

private:
    std::int64_t period_ns_;
    std::int64_t next_ns_; // scheduled wake-up of the coming cycle
    std::int64_t started_ns_ = 0; // wake-up of the current cycle
    std::int64_t previous_ns_ = 0;
    std::int64_t carry_ns_ = 0; // time not yet handed to the timers (below a millisecond)
    CycleFigures figures_;
};

} // namespace rts
