// CRC-32 throughput of both bit orders beside zlib's crc32() on the same buffers.
#include "firmware/crc.h"

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <vector>

namespace {

// Times three CRC-32 functions over the same generated bytes, at 4 KiB and 1 MiB. Each benchmark
// passes its function to one shared loop, which reports bytes per second.
std::vector<unsigned char> buffer(size_t n)
{
    std::vector<unsigned char> b(n);
    // The product is shifted before the cast keeps its low byte: i = 1 gives 0x9E3779B1 >> 13 =
    // 0x4F1BB, stored as 0xBB.
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<unsigned char>(i * 2654435761u >> 13);
    return b;
}

template <class F> void run(benchmark::State& state, F crc)
{
    auto buf = buffer(static_cast<size_t>(state.range(0)));
    unsigned value = 0xFFFFFFFFu;
    for (auto _ : state) {
        // Each result seeds the next call, so no pass can be dropped or run ahead of the one
        // before.
        value = crc(value, buf.data(), buf.size());
        benchmark::DoNotOptimize(value);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_mlv_crc32_le(benchmark::State& s)
{
    run(s, mlv_crc32_le);
}
void BM_mlv_crc32_be(benchmark::State& s)
{
    run(s, mlv_crc32_be);
}
void BM_zlib_crc32(benchmark::State& s)
{
    run(s, [](unsigned v, const unsigned char* p, size_t n) {
        return static_cast<unsigned>(crc32(v, p, static_cast<uInt>(n)));
    });
}

BENCHMARK(BM_mlv_crc32_le)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_mlv_crc32_be)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_zlib_crc32)->Arg(4096)->Arg(1 << 20);

} // namespace

BENCHMARK_MAIN();
