// The real-time clock task of the simulated board: serves the FIFO pair dev/rtf19 (4-byte
// requests) and dev/rtf18 (answers) by answering each request with one 8-byte value, the board's
// real-time clock in nanoseconds (the machine's monotonic clock), big-endian. Without the task
// the FIFOs are absent.
#pragma once

#include "core/board.h"
#include "devices/fifo_task.h"

#include <cstdint>
#include <vector>

namespace fwsim {

class RtClock final : public FifoTask {
public:
    explicit RtClock(const Board& board = Board());
    ~RtClock() override { stop(); }

    // The clock that the task reports.
    static std::uint64_t now_ns();

    // How many requests were answered, and the bytes received so far.
    std::size_t answered() const;
    std::vector<unsigned char> received_bytes() const;

private:
    void received(const unsigned char* data, std::size_t size) override;

    std::vector<unsigned char> bytes_;
    std::size_t pending_ = 0;
    std::size_t answered_ = 0;
};

} // namespace fwsim
