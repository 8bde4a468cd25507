// fwtest-internal: tools/rts/cycle.cpp tools/rts/plc_pipes.cpp
// The reference runtime's scan clock and its side of the PLC state pipes, white-box: what the
// start-up's time does to the first cycle, and a client that floods the request pipe.
#include "../tools/rts/cycle.h"
#include "../tools/rts/plc_pipes.h"

#include "support/fwtest.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <thread>
#include <time.h>

namespace {

void sleep_ms(int ms)
{
    timespec ts { ms / 1000, (ms % 1000) * 1000000L };
    while (nanosleep(&ts, &ts) != 0) {
    }
}

// The clock is made with the runtime, before a start-up that may take seconds (an update from a
// medium, the field I/O); that time is neither jitter, nor an overrun, nor time for the timers.
TEST(RtsCycle, TheStartUpIsNotTheFirstCycle)
{
    rts::CycleClock clock(1);
    sleep_ms(300); // the start-up
    clock.restart();
    std::uint32_t elapsed = 12345;
    ASSERT_TRUE(clock.wait(elapsed));
    EXPECT_LT(elapsed, 300u);
    EXPECT_LT(clock.figures().jitter_last_ns, 300 * 1000000LL);
    EXPECT_LT(clock.figures().jitter_max_ns, 300 * 1000000LL);
}

TEST(RtsCycle, WithoutARestartTheStartUpShowsAsLateness)
{
    // The figures themselves stay exact: a wake-up that comes late is measured as late.
    rts::CycleClock clock(1);
    sleep_ms(50);
    std::uint32_t elapsed = 0;
    ASSERT_TRUE(clock.wait(elapsed));
    EXPECT_GE(elapsed, 50u);
    EXPECT_GE(clock.figures().jitter_last_ns, 50 * 1000000LL);
}

// A client that writes faster than the scan reads (garbage or requests): each cycle takes a bounded
// share and goes on with its work, rather than reading until the writer stops while the outputs
// and the watchdogs wait, and buffering all of it.
TEST(RtsPipes, AFloodingClientDoesNotHoldTheScan)
{
    fwtest::TempRoot root;
    // The writer sees the pipe close under it: EPIPE, not the end of the test.
    void (*saved)(int) = std::signal(SIGPIPE, SIG_IGN);
    rts::PlcPipes pipes;
    std::string error;
    ASSERT_TRUE(pipes.open(root.file("tmp/runplexfiforead"), root.file("tmp/runplexfifowrite"), error)) << error;
    int fd = ::open(root.file("tmp/runplexfiforead").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    constexpr std::size_t kTotal = 8u << 20;
    std::atomic<std::size_t> written { 0 };
    std::thread writer([&] {
        static const unsigned char junk[4096] = {};
        while (written < kTotal) {
            ssize_t n = ::write(fd, junk, sizeof junk);
            if (n <= 0)
                break;
            written += static_cast<std::size_t>(n);
        }
    });
    while (written < 64 * 1024) // the pipe is full
        sleep_ms(1);
    int answered = pipes.serve([](std::uint8_t) { return rts::Answer {}; });
    std::size_t at_return = written;
    pipes.close(); // the writer's next write fails (no reader left) or it finishes
    ::close(fd);
    writer.join();
    std::signal(SIGPIPE, saved);
    EXPECT_EQ(answered, 0);
    EXPECT_LT(at_return, kTotal / 2) << "serve() read until the client had written everything";
}

} // namespace
