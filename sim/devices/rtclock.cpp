/*
 * Turns the incoming byte stream into clock answers by counting bytes, not parsing them, and keeps
 * a history and tally that the accessors copy out under mutex().
 */
#include "devices/rtclock.h"

#include "common/byteorder.h"

#include <ctime>

namespace fwsim {

RtClock::RtClock(const Board& board)
    : FifoTask(board.node_path("rtf19"), board.node_path("rtf18"))
{
}

std::uint64_t RtClock::now_ns()
{
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    // 2 s and 5 ns give 2000000005.
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<std::uint64_t>(ts.tv_nsec);
}

// A partial request carries over in pending_: 3 bytes, then 6, make 9, so two answers go out and 1
// byte waits.
void RtClock::received(const unsigned char* data, std::size_t size)
{
    bytes_.insert(bytes_.end(), data, data + size);
    // One answer per whole 4-byte request, whatever the request holds.
    for (pending_ += size; pending_ >= 4; pending_ -= 4) {
        unsigned char value[8];
        // Read afresh per answer, so requests arriving together still get separate readings.
        fw::be::store64(value, now_ns());
        answer(value, sizeof value);
        ++answered_;
    }
}

std::size_t RtClock::answered() const
{
    std::lock_guard<std::mutex> lock(mutex());
    return answered_;
}

std::vector<unsigned char> RtClock::received_bytes() const
{
    std::lock_guard<std::mutex> lock(mutex());
    return bytes_;
}

} // namespace fwsim
