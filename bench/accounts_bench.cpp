// Account files of the controller's size (60 entries): counting with the library's line reader,
// removing a user (a new file flushed to storage and renamed over the old one), listing through
// the system library's reader.
#include "firmware/accounts.h"

#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// Builds a passwd file of sixty made-up users in a temporary folder and times three account
// functions on it. Counting and listing leave the file alone, so it is written once before the
// loop. Removal changes it, so that benchmark writes it anew for each iteration. Folder owns the
// directory and deletes it when the benchmark function returns.
struct Folder {
    std::string path;
    Folder()
    {
        char tmpl[] = "/tmp/accounts_bench.XXXXXX";
        path = ::mkdtemp(tmpl) ? tmpl : "/tmp";
    }
    ~Folder() { std::system(("rm -rf '" + path + "'").c_str()); }
};

std::string sixty_users()
{
    std::string s;
    // Names and uids run in step: i = 30 gives "user30:x:1030:100:User 30:/home/user30:/bin/sh".
    for (int i = 0; i < 60; ++i)
        s += "user" + std::to_string(i) + ":x:" + std::to_string(1000 + i) + ":100:User " + std::to_string(i)
            + ":/home/user" + std::to_string(i) + ":/bin/sh\n";
    return s;
}

void write(const std::string& path, const std::string& text)
{
    if (FILE* f = std::fopen(path.c_str(), "w")) {
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
    }
}

void BM_get_anz_pwdentries(benchmark::State& state)
{
    Folder dir;
    const std::string passwd = dir.path + "/passwd";
    write(passwd, sixty_users());
    for (auto _ : state)
        benchmark::DoNotOptimize(get_anz_pwdentries(passwd.c_str()));
}

void BM_del_passwd_user(benchmark::State& state)
{
    Folder dir;
    const std::string passwd = dir.path + "/passwd";
    const std::string text = sixty_users();
    for (auto _ : state) {
        // Each pass needs a file that still holds user30, otherwise later passes would time a
        // search without a match. The rewrite is kept off the clock.
        state.PauseTiming();
        write(passwd, text);
        state.ResumeTiming();
        benchmark::DoNotOptimize(del_passwd_user("user30", passwd.c_str()));
    }
}

void BM_get_passwd_users(benchmark::State& state)
{
    Folder dir;
    const std::string passwd = dir.path + "/passwd";
    write(passwd, sixty_users());
    static struct passwd records[ACCOUNTS_MAX_ENTRIES];
    for (auto _ : state) {
        int n = get_passwd_users(passwd.c_str(), records);
        // The five strings of each record are heap blocks owned by the caller, so they are freed
        // in every pass, within the timed loop. The records array itself is static and reused.
        for (int i = 0; i < n; ++i)
            for (char* p : { records[i].pw_name, records[i].pw_passwd, records[i].pw_gecos, records[i].pw_dir,
                     records[i].pw_shell })
                std::free(p);
    }
}

} // namespace

BENCHMARK(BM_get_anz_pwdentries);
BENCHMARK(BM_del_passwd_user)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_get_passwd_users)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
