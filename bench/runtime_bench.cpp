// The runtime's process support: log lines, hex dumps, lock cycles, one real-time clock request
// and one PLC state exchange (against small responders on named pipes of a temporary root).
#include "firmware/log.h"
#include "firmware/sps.h"
#include "firmware/systime.h"
#include "firmware/uulock.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

namespace {

// A temporary board root for the fixed paths.
struct Root {
    std::string path;
    Root()
    {
        // mkdtemp replaces the X's in place, so the template has to be a writable array.
        char tmpl[] = "/tmp/fwbench.XXXXXX";
        path = ::mkdtemp(tmpl);
        ::setenv("LIBFIRMWARE_ROOT", path.c_str(), 1);
        // mkfifo creates no parent directories, so those of the pipes must exist before a
        // Responder is built.
        std::filesystem::create_directories(path + "/dev");
        std::filesystem::create_directories(path + "/tmp");
    }
    ~Root()
    {
        ::unsetenv("LIBFIRMWARE_ROOT");
        std::filesystem::remove_all(path);
    }
};

// Reads requests of `request_size` bytes from one pipe and writes `answer` into the other.
class Responder {
public:
    Responder(const std::string& requests, const std::string& answers, std::size_t request_size, std::string answer)
        : size_(request_size)
        , answer_(std::move(answer))
    {
        ::mkfifo(requests.c_str(), 0666);
        ::mkfifo(answers.c_str(), 0666);
        // On Linux, opening a FIFO for both reading and writing does not wait for a peer, and poll
        // reports no hang-up when the client closes its end.
        in_ = ::open(requests.c_str(), O_RDWR);
        out_ = ::open(answers.c_str(), O_RDWR);
        // Started last, once both descriptors that serve() uses are open.
        thread_ = std::thread([this] { serve(); });
    }
    ~Responder()
    {
        // The order matters: the flag ends the loop, join waits for it (an idle thread notices
        // within about 50 ms), and only then are the descriptors closed.
        stop_ = true;
        thread_.join();
        ::close(in_);
        ::close(out_);
    }

private:
    void serve()
    {
        char buf[64];
        std::size_t have = 0;
        while (!stop_) {
            pollfd p{ in_, POLLIN, 0 };
            // The timeout lets the loop look at stop_ again even when no request arrives.
            if (::poll(&p, 1, 50) != 1)
                continue;
            ssize_t n = ::read(in_, buf, sizeof buf);
            // Requests are counted by bytes and their content is ignored, so split or merged reads
            // still work. With size_ 4 and 3 bytes left over, a read of 6 makes 9: two answers go
            // out and 1 byte stays counted. A failed read adds nothing.
            for (have += n > 0 ? static_cast<std::size_t>(n) : 0; have >= size_; have -= size_)
                (void)!::write(out_, answer_.data(), answer_.size());
        }
    }
    std::size_t size_;
    std::string answer_;
    int in_ = -1, out_ = -1;
    std::atomic<bool> stop_{ false };
    std::thread thread_;
};

void BM_LogLineToFile(benchmark::State& state)
{
    // Writing to /dev/null keeps storage speed out of the figure.
    FILE* f = std::fopen("/dev/null", "w");
    log_set_level(17);
    log_set_stream(f);
    log_date(static_cast<int>(state.range(0)));
    for (auto _ : state)
        logg(16, "cycle %d of %s", 42, "the runtime");
    log_date(0);
    // The log is pointed away from f before f is closed, so no later line goes to a closed stream.
    log_to_stderr();
    std::fclose(f);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogLineToFile)->Arg(0)->Arg(1)->ArgName("date");

void BM_LogBelowThreshold(benchmark::State& state)
{
    log_set_level(13);
    for (auto _ : state)
        logg(17, "cycle %d", 42);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogBelowThreshold);

void BM_HexDump64(benchmark::State& state)
{
    FILE* f = std::fopen("/dev/null", "w");
    log_set_level(17);
    log_set_stream(f);
    unsigned char bytes[64] = {};
    for (auto _ : state)
        log_bin(16, "rx", bytes, sizeof bytes);
    log_to_stderr();
    std::fclose(f);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HexDump64);

void BM_LockAndUnlock(benchmark::State& state)
{
    Root root;
    // Root creates only dev and tmp, so the lock directory is added here.
    std::filesystem::create_directories(root.path + "/var/lock");
    log_set_level(-1);
    for (auto _ : state) {
        uu_lock("ttyS1");
        uu_unlock("ttyS1");
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LockAndUnlock);

void BM_RealTimeClockRequest(benchmark::State& state)
{
    Root root;
    // Declared after root, so it is destroyed first: the thread ends before the tree with its
    // pipes is removed. Every 4 request bytes are answered with eight bytes of value 1.
    Responder task(root.path + "/dev/rtf19", root.path + "/dev/rtf18", 4, std::string(8, '\1'));
    log_set_level(-1);
    InitSysTime();
    unsigned char value[8];
    for (auto _ : state)
        benchmark::DoNotOptimize(GetSysTime(value));
    CloseSysTime();
    state.SetItemsProcessed(state.iterations());
}
// Wall time is used because the calling thread spends part of each exchange waiting for the
// responder's thread, which its own CPU time would leave out.
BENCHMARK(BM_RealTimeClockRequest)->UseRealTime();

void BM_PlcStateExchange(benchmark::State& state)
{
    Root root;
    Responder runtime(root.path + "/tmp/runplexfiforead", root.path + "/tmp/runplexfifowrite", 4,
        std::string("\x55\x02\x00\x00\xAA", 5));
    for (auto _ : state)
        benchmark::DoNotOptimize(SPS_GetSPSState(5));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PlcStateExchange)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
