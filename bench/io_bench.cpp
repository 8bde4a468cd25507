// Field I/O in the scan cycle: digital reads and a masked write through the channel lookup, a scaled
// analog read and write, and an AS-Interface slave read, measured beside a raw aligned load from the image and one bare
// semop take-and-give pair on a semaphore set of its own of the same shape (see docs/field-io.md for the goals).
// fwbench-sim
#include "firmware/iolib.h"

#include "core/board.h"
#include "devices/eeprom.h"
#include "devices/iobus.h"
#include "iolib/image.h"

#include <benchmark/benchmark.h>

#include <sched.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

// The default simulated board (module 1: 8-bit inputs and outputs; module 3: 32-bit inputs) with
// an AS-Interface master, started once for the whole run in an IPC namespace of its own.
struct Board {
    std::string root;
    int module1 = 0, module3 = 0;
    bool ok = false;
    Board()
    {
        if (::unshare(CLONE_NEWIPC) != 0) {
            std::fprintf(stderr, "io_bench: needs an IPC namespace of its own (run as root)\n");
            return;
        }
        char tmpl[] = "/tmp/fwbench.XXXXXX";
        root = ::mkdtemp(tmpl);
        ::setenv("LIBFIRMWARE_ROOT", root.c_str(), 1);
        fwsim::Board b(root);
        b.init();
        fwsim::eeprom::Bitmap features{};
        features[1] = 0x01; // bit 8: the AS-Interface master
        fwsim::eeprom::set_features(b, features);
        int status = 0;
        ok = iolib_init() == 0 && (module1 = iolib_open(1, &status)) != 0 && (module3 = iolib_open(3, &status)) != 0
            && iolib_open(1001, &status) == 1001;
        if (!ok)
            std::fprintf(stderr, "io_bench: the simulated board did not start\n");
    }
    ~Board()
    {
        if (!root.empty())
            std::filesystem::remove_all(root);
    }
};

Board& board()
{
    static Board b;
    return b;
}

void BM_RawAlignedLoad(benchmark::State& state)
{
    // The word of module 1's first input, loaded as the bus driver left it.
    const ModHead* head = GetModHead(0, 1);
    auto p = reinterpret_cast<const volatile std::uint32_t*>(
        reinterpret_cast<std::uintptr_t>(head) & ~std::uintptr_t{ 3 });
    for (auto _ : state) {
        std::uint32_t v = *p;
        benchmark::DoNotOptimize(v);
    }
}

// The loads that the status check and the channel lookup cannot do without, as bare aligned
// loads: the head's bus, the watchdog bits of buses 0 and 2, the bus state, the input count, the
// table pointer, the descriptor's type and data pointer, and the value itself.
void BM_StatusLoads(benchmark::State& state)
{
    auto head = reinterpret_cast<const unsigned char*>(GetModHead(0, 1));
    auto word = [](const unsigned char* p) { return reinterpret_cast<const volatile std::uint32_t*>(p); };
    // The image's start: the head lies at a known offset of the default board's layout.
    const volatile std::uint32_t* w[9];
    const unsigned char* img = head - fw::io::kImgModules; // module 1 is the first head of the image
    w[0] = word(head + fw::io::kHeadBus);
    w[1] = word(img + fw::io::bus_offset(0) + fw::io::kBusCtrlBits);
    w[2] = word(img + fw::io::bus_offset(2) + fw::io::kBusCtrlBits);
    w[3] = word(img + fw::io::bus_offset(0) + fw::io::kBusState);
    w[4] = word(head + fw::io::kHeadInCount);
    w[5] = word(head + fw::io::kHeadInChannels);
    w[6] = word(head + fw::io::kHeadSize); // the first descriptor follows the head
    w[7] = word(head + fw::io::kHeadSize + fw::io::kChanData);
    w[8] = word(head + fw::io::kHeadSize + 2 * fw::io::kChanSize);
    for (auto _ : state) {
        std::uint32_t sum = 0;
        for (const volatile std::uint32_t* p : w)
            sum += *p;
        benchmark::DoNotOptimize(sum);
    }
}

template <int (*F)(int, unsigned, void*)> void BM_Read(benchmark::State& state)
{
    int handle = state.range(0) == 8 ? board().module1 : board().module3;
    unsigned channel = 1;
    alignas(8) unsigned char rec[32] = {};
    for (auto _ : state) {
        int rc = F(handle, channel, rec);
        benchmark::DoNotOptimize(rc);
        benchmark::DoNotOptimize(rec);
    }
    if (F(handle, channel, rec) != 0)
        state.SkipWithError("the read failed");
}

void BM_Write8008D(benchmark::State& state)
{
    alignas(8) unsigned char rec[32] = {};
    rec[8] = 0x5A;
    rec[9] = 0x0F;
    for (auto _ : state) {
        int rc = iolib_write8008D(board().module1, 1, rec);
        benchmark::DoNotOptimize(rc);
    }
    if (iolib_write8008D(board().module1, 1, rec) != 0)
        state.SkipWithError("the write failed");
}

void BM_AsiRead(benchmark::State& state)
{
    unsigned char b = 0;
    for (auto _ : state) {
        int rc = asi_read(1001, &b);
        benchmark::DoNotOptimize(rc);
        benchmark::DoNotOptimize(b);
    }
    if (asi_read(1001, &b) != 0)
        state.SkipWithError("the read failed");
}

// On a set of the image set's shape (two semaphores; the kernel's work for a semop depends on it).
void BM_BareSemopPair(benchmark::State& state)
{
    int id = state.range(0) ? ::semget(key, 2, 0) : ::semget(IPC_PRIVATE, 2, IPC_CREAT | 0600);
    struct sembuf give = { 0, +1, 0 }, take = { 0, -1, 0 };
    if (!state.range(0))
        ::semop(id, &give, 1);
    for (auto _ : state) {
        ::semop(id, &take, 1);
        ::semop(id, &give, 1);
    }
    if (!state.range(0))
        ::semctl(id, 0, IPC_RMID);
}

// Scaled analog values (the default board's module 101: a 0x8220 output; module 102: a 0x0222
// multi-value input), beside the digital read.
int analog_module(int number)
{
    int status = 0;
    return iolib_open(number, &status);
}

void BM_Read0222A_V(benchmark::State& state)
{
    static int handle = analog_module(102);
    alignas(8) unsigned char rec[32] = {};
    rec[11] = 1; // value 1
    for (auto _ : state) {
        int rc = iolib_read0222A_V(handle, 1, rec);
        benchmark::DoNotOptimize(rc);
        benchmark::DoNotOptimize(rec);
    }
    if (iolib_read0222A_V(handle, 1, rec) != 0)
        state.SkipWithError("the read failed");
}

void BM_Write8220A(benchmark::State& state)
{
    static int handle = analog_module(101);
    alignas(8) unsigned char rec[32] = {};
    rec[8] = 0x13; // 5000
    rec[9] = 0x88;
    for (auto _ : state) {
        int rc = iolib_write8220A(handle, 1, rec);
        benchmark::DoNotOptimize(rc);
    }
    if (iolib_write8220A(handle, 1, rec) != 0)
        state.SkipWithError("the write failed");
}

bool started()
{
    return board().ok;
}

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (!started())
        return 1;
    benchmark::RegisterBenchmark("raw aligned load", BM_RawAlignedLoad);
    benchmark::RegisterBenchmark("status check's loads, bare", BM_StatusLoads);
    benchmark::RegisterBenchmark("iolib_read0008D", BM_Read<iolib_read0008D>)->Arg(8);
    benchmark::RegisterBenchmark("iolib_read0021D", BM_Read<iolib_read0021D>)->Arg(32);
    benchmark::RegisterBenchmark("iolib_read0222A_V (scaled)", BM_Read0222A_V);
    benchmark::RegisterBenchmark("iolib_write8220A (scaled)", BM_Write8220A);
    benchmark::RegisterBenchmark("bare semop take and give", BM_BareSemopPair)->Arg(0)->Arg(1);
    benchmark::RegisterBenchmark("iolib_write8008D", BM_Write8008D);
    benchmark::RegisterBenchmark("asi_read", BM_AsiRead);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
