// Several processes writing their own bits of one output at once: the image's write lock and the
// AS-Interface lock keep every bit.
// fwtest-sysv
#include "io_support.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace {

using namespace io_support;

constexpr int kWriters = 4;
constexpr int kRounds = 3000;

// Exit codes of a writer.
constexpr int kOk = 0;
constexpr int kStartFailed = 10;
constexpr int kWriteFailed = 11;
constexpr int kBitsLost = 12;

// Starts kWriters processes; each runs `work(index)` once all have started their library, and
// ends with its result as exit code. Returns the exit codes (bounded: a writer that hangs is
// ended by its alarm).
template <class Start, class Work> std::vector<int> run_writers(Start start, Work work)
{
    int ready[2], go[2];
    EXPECT_EQ(pipe(ready), 0);
    EXPECT_EQ(pipe(go), 0);
    std::vector<pid_t> pids;
    for (int i = 0; i < kWriters; ++i) {
        pid_t pid = fork();
        if (pid == 0) {
            alarm(120);
            close(ready[0]);
            close(go[1]);
            int rc = start(i) ? kOk : kStartFailed;
            char c = 0;
            if (write(ready[1], &c, 1) != 1 || read(go[0], &c, 1) != 0) // end of file: go
                _exit(kStartFailed);
            if (rc == kOk)
                rc = work(i);
            _exit(rc);
        }
        pids.push_back(pid);
    }
    close(ready[1]);
    close(go[0]);
    // Every writer has started (each start sets the locks free, as the first start of a process
    // does) before any of them writes.
    for (int i = 0; i < kWriters; ++i) {
        char c;
        EXPECT_EQ(read(ready[0], &c, 1), 1);
    }
    close(go[1]); // end of file: go
    close(ready[0]);
    std::vector<int> codes;
    for (pid_t pid : pids) {
        int status = 0;
        EXPECT_EQ(waitpid(pid, &status, 0), pid);
        codes.push_back(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    }
    return codes;
}

class IoConcurrencyTest : public IoTest { };

struct Share {
    std::uint32_t type;
    unsigned width;
    int (*write)(int, unsigned, void*);
};

TEST_F(IoConcurrencyTest, MaskedWritesOfFourProcessesLoseNoBit)
{
    // Bus 0: one module with an 8-, a 16- and a 32-bit output; each writer owns a quarter of
    // every output's bits.
    fwtest::BoardBuilder b;
    b.bus(0).module(0x10).output(0x8008).output(0x8016).output(0x8021);
    make(b);
    const Share shares[]
        = { { 0x8008, 1, iolib_write8008D }, { 0x8016, 2, iolib_write8016D }, { 0x8021, 4, iolib_write8021D } };
    static int handle;
    std::vector<std::size_t> data;
    for (unsigned ch = 1; ch <= 3; ++ch)
        data.push_back(data_of(1, true, ch));
    fwsim::io::Mapping img = map_image();
    unsigned char* base = img.data();

    auto start = [](int) {
        if (iolib_init() != 0)
            return false;
        int status = 0;
        handle = iolib_open(1, &status);
        return handle != 0;
    };
    auto work = [&](int me) {
        for (int round = 0; round < kRounds; ++round) {
            for (unsigned ch = 0; ch < 3; ++ch) {
                const Share& s = shares[ch];
                unsigned bits = 2 * s.width; // a quarter of the channel
                std::uint32_t mask = ((1u << bits) - 1) << (bits * me);
                std::uint32_t value = (round & 1) ? 0xFFFFFFFFu : static_cast<std::uint32_t>(round) * 0x9E3779B9u;
                unsigned char rec[32] = {};
                fwsim::io::put_value(
                    rec + 8, s.width, value & ((s.width == 4) ? 0xFFFFFFFFu : ((1u << (8 * s.width)) - 1)));
                fwsim::io::put_value(rec + 8 + s.width, s.width, mask);
                if (s.write(handle, ch + 1, rec) != 0)
                    return kWriteFailed;
                std::uint32_t now = static_cast<std::uint32_t>(fwsim::io::get_value(base + data[ch], s.width));
                if ((now & mask) != (value & mask))
                    return kBitsLost;
            }
        }
        return kOk;
    };
    std::vector<int> codes = run_writers(start, work);
    EXPECT_EQ(codes, std::vector<int>(kWriters, kOk));
    // The last round wrote all ones everywhere (kRounds is even: round kRounds - 1 is odd).
    EXPECT_EQ(base[data[0]], 0xFF);
    EXPECT_EQ(fwsim::io::get_value(base + data[1], 2), 0xFFFFu);
    EXPECT_EQ(fwsim::io::get_value(base + data[2], 4), 0xFFFFFFFFu);
    EXPECT_EQ(fwtest::semaphore_value(key, 0), 1);
}

TEST_F(IoConcurrencyTest, SlavesSharingAnOutputByteLoseNoBit)
{
    fwtest::BoardBuilder b;
    // Slaves 2 and 3 share output byte 37, slaves 4 and 5 byte 38.
    b.asi().slaves({ 2, 3, 4, 5 });
    fwsim::eeprom::Bitmap features{};
    features[1] = 0x01; // bit 8: the master is started
    make(b, &features);
    ASSERT_EQ(iolib_init(), 0); // the block's semaphores set up before the writers start
    auto start = [](int me) {
        if (iolib_init() != 0)
            return false;
        int status = 0;
        return iolib_open(1002 + me, &status) == 1002 + me;
    };
    auto work = [](int me) {
        int slave = 1002 + me;
        for (int round = 0; round < kRounds; ++round) {
            unsigned char value = static_cast<unsigned char>((round * 7 + me) & 0x0F);
            if (asi_write(slave, value, 0x0F) != 0)
                return kWriteFailed;
            unsigned char got = 0;
            if (asi_read(slave, &got) != 0)
                return kWriteFailed;
            if ((got >> 4) != value)
                return kBitsLost;
        }
        return kOk;
    };
    std::vector<int> codes = run_writers(start, work);
    EXPECT_EQ(codes, std::vector<int>(kWriters, kOk));
    Bytes m = asi_master();
    EXPECT_EQ(fw::io::nibble_byte(fw::io::kDpmOutputs, 2), fw::io::nibble_byte(fw::io::kDpmOutputs, 3));
    unsigned last = (kRounds - 1) * 7;
    for (unsigned me = 0; me < kWriters; ++me) {
        unsigned n = 2 + me;
        unsigned nibble = (m[fw::io::nibble_byte(fw::io::kDpmOutputs, n)] >> fw::io::nibble_shift(n)) & 0x0F;
        EXPECT_EQ(~nibble & 0x0F, (last + me) & 0x0F) << n;
    }
}

} // namespace
