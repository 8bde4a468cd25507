// INI lookups and edits on a settings file of typical size (6 KiB) and on a large one (64 KiB,
// where an edit near the start moves nearly the whole file).
#include "firmware/ini.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// A file of `sections` sections with 25 keys each, written below /tmp.
class Fixture {
public:
    explicit Fixture(int sections)
    {
        char tmpl[] = "/tmp/ini_bench.XXXXXX";
        const int fd = ::mkstemp(tmpl);
        if (fd >= 0)
            ::close(fd);
        path_ = tmpl;
        for (int s = 0; s < sections; ++s) {
            bytes_ += "[sec" + std::to_string(s) + "]\n";
            for (int k = 0; k < 25; ++k)
                bytes_ += "key" + std::to_string(k) + "=value number " + std::to_string(k * 7) + "\n";
        }
        reset();
    }
    ~Fixture() { ::unlink(path_.c_str()); }
    void reset() const
    {
        FILE* f = std::fopen(path_.c_str(), "wb");
        if (!f)
            std::abort();
        std::fwrite(bytes_.data(), 1, bytes_.size(), f);
        std::fclose(f);
    }
    const char* path() const { return path_.c_str(); }
    size_t size() const { return bytes_.size(); }

private:
    std::string path_, bytes_;
};

void BM_GetkeyLastSection(benchmark::State& state)
{
    Fixture file(static_cast<int>(state.range(0)));
    const std::string last = "sec" + std::to_string(state.range(0) - 1);
    char out[64];
    for (auto _ : state)
        benchmark::DoNotOptimize(ini_getkey(file.path(), last.c_str(), "key24", out, sizeof out));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * file.size()));
}
BENCHMARK(BM_GetkeyLastSection)->Arg(4)->Arg(40);

// Same length: an overwrite in place.
void BM_SetkeyEqualLength(benchmark::State& state)
{
    Fixture file(static_cast<int>(state.range(0)));
    int i = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(
            ini_setkey(file.path(), "sec1", "key3", (i++ & 1) ? "value number 21" : "value number 12"));
}
BENCHMARK(BM_SetkeyEqualLength)->Arg(4)->Arg(40);

// A longer and then a shorter value near the start: the tail moves up and back down.
void BM_SetkeyGrowAndShrink(benchmark::State& state)
{
    Fixture file(static_cast<int>(state.range(0)));
    int i = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(
            ini_setkey(file.path(), "sec0", "key0", (i++ & 1) ? "short" : "a much longer value text"));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * file.size()));
}
BENCHMARK(BM_SetkeyGrowAndShrink)->Arg(4)->Arg(40);

} // namespace

BENCHMARK_MAIN();
