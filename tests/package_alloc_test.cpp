// Package lists when memory runs out: the entry that cannot be allocated ends the list with -9
// and its message, the list is empty and everything allocated on the way is released; the update
// from a medium whose list fails stops with -8 before anything is installed.
//
// This executable has its own malloc and free in front of the C library's (or the sanitizer's),
// as accounts_alloc_test does: inert until a test arms a failure, and able to list the blocks
// allocated while it watches.
#include "firmware/pkg.h"

#include "devices/update.h"
#include "fwtest.h"
#include "update_support.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>

namespace {

using MallocFn = void* (*)(std::size_t);
using FreeFn = void (*)(void*);

// Until the program's own start-up (the sanitizer's set-up, the C++ library's) memory comes from
// a plain arena; nothing here may be instrumented, as it runs before the sanitizer is ready.
#define FW_PLAIN __attribute__((no_sanitize("address", "undefined")))

MallocFn real_malloc = nullptr;
FreeFn real_free = nullptr;
alignas(16) unsigned char bootstrap[1 << 20];
std::size_t bootstrap_used = 0;

// The failure to give: the allocation number `fail_index` since arming (any size), or the first
// allocation of exactly `fail_size` bytes.
bool armed = false;
long fail_index = -1;
std::size_t fail_size = 0;
long seen = 0;

// Blocks allocated while watching and not freed since.
constexpr std::size_t kSlots = 4096;
bool watching = false;
void* live[kSlots];

FW_PLAIN bool in_bootstrap(const void* p)
{
    auto b = static_cast<const unsigned char*>(p);
    return b >= bootstrap && b < bootstrap + sizeof bootstrap;
}

// Arena blocks carry their size in the 16 bytes in front of them.
FW_PLAIN void* from_bootstrap(std::size_t n)
{
    std::size_t at = (bootstrap_used + 15) & ~std::size_t{ 15 };
    if (at + 16 + n > sizeof bootstrap)
        return nullptr;
    bootstrap_used = at + 16 + n;
    *reinterpret_cast<std::size_t*>(bootstrap + at) = n;
    return bootstrap + at + 16;
}

FW_PLAIN std::size_t bootstrap_size(const void* p)
{
    return *reinterpret_cast<const std::size_t*>(static_cast<const unsigned char*>(p) - 16);
}

using ReallocFn = void* (*)(void*, std::size_t);
using CallocFn = void* (*)(std::size_t, std::size_t);
ReallocFn real_realloc = nullptr;
CallocFn real_calloc = nullptr;

__attribute__((constructor(101))) void bind_allocator()
{
    auto m = reinterpret_cast<MallocFn>(::dlsym(RTLD_NEXT, "malloc"));
    real_free = reinterpret_cast<FreeFn>(::dlsym(RTLD_NEXT, "free"));
    real_realloc = reinterpret_cast<ReallocFn>(::dlsym(RTLD_NEXT, "realloc"));
    real_calloc = reinterpret_cast<CallocFn>(::dlsym(RTLD_NEXT, "calloc"));
    real_malloc = m;
}

FW_PLAIN void remember(void* p)
{
    for (void*& slot : live)
        if (!slot) {
            slot = p;
            return;
        }
}

FW_PLAIN void forget(void* p)
{
    for (void*& slot : live)
        if (slot == p)
            slot = nullptr;
}

std::set<void*> live_blocks()
{
    std::set<void*> s;
    for (void* p : live)
        if (p)
            s.insert(p);
    return s;
}

void arm_size(std::size_t size)
{
    armed = true;
    fail_index = -1;
    fail_size = size;
    seen = 0;
}

void disarm()
{
    armed = false;
}

void watch()
{
    std::memset(live, 0, sizeof live);
    watching = true;
}

} // namespace

// True when the allocation now asked for is the one to fail.
FW_PLAIN bool fail_now(std::size_t n)
{
    if (!armed)
        return false;
    bool fail = fail_index >= 0 ? seen == fail_index : n == fail_size;
    ++seen;
    if (fail)
        armed = false;
    return fail;
}

extern "C" FW_PLAIN void* malloc(std::size_t n)
{
    if (!real_malloc)
        return from_bootstrap(n);
    if (fail_now(n)) {
        errno = ENOMEM;
        return nullptr;
    }
    void* p = real_malloc(n);
    if (watching && p)
        remember(p);
    return p;
}

// The compiler may turn an allocation followed by zeroing into calloc.
extern "C" FW_PLAIN void* calloc(std::size_t count, std::size_t size)
{
    std::size_t n = count * size;
    if (size && n / size != count)
        return nullptr;
    if (!real_calloc)
        return from_bootstrap(n); // the arena is zero and never handed out twice
    if (fail_now(n)) {
        errno = ENOMEM;
        return nullptr;
    }
    void* p = real_calloc(count, size);
    if (watching && p)
        remember(p);
    return p;
}

extern "C" FW_PLAIN void free(void* p)
{
    if (!p || in_bootstrap(p))
        return;
    if (watching)
        forget(p);
    real_free(p);
}

extern "C" FW_PLAIN void* realloc(void* p, std::size_t n)
{
    if (p && in_bootstrap(p)) {
        void* q = malloc(n);
        if (q) {
            std::size_t old = bootstrap_size(p);
            __builtin_memcpy(q, p, old < n ? old : n);
        }
        return q;
    }
    if (!real_realloc)
        return p ? nullptr : from_bootstrap(n);
    if (watching && p)
        forget(p);
    void* q = real_realloc(p, n);
    if (watching)
        remember(q ? q : p);
    return q;
}

namespace {

namespace fs = std::filesystem;

std::size_t entry_size(const std::string& path)
{
    return sizeof(PackListEntry) + path.size() + 1;
}

struct Result {
    int result;
    PackList list;
    std::string console;
};

// Runs a list function with the allocation of `fail` bytes failing, watching the heap.
Result compose_failing(int (*fn)(const char*, PackList*), const std::string& dir, std::size_t fail)
{
    Result r{ 0, reinterpret_cast<PackList>(0x1), {} };
    std::printf("%s", ""); // standard output's buffer exists before watching
    r.console = fwtest::capture_stdout([&] {
        watch();
        arm_size(fail);
        r.result = fn(dir.c_str(), &r.list);
        disarm();
        watching = false;
    });
    return r;
}

TEST(PackListMemory, EntryOfTheIniListThatCannotBeAllocated)
{
    fwtest::TempRoot root;
    const std::string dir = root.file("stick/autoinst");
    fs::create_directories(dir);
    const std::string second(333, 's'); // an odd size no other block of the call has
    fwtest::write_file(dir + "/autoinst.ini", "[packages]\npackage0=first.pack\npackage1=" + second + "\n");
    for (auto fn : { composePackListByIni, composePackList }) {
        Result r = compose_failing(fn, dir, entry_size(dir + "/" + second));
        EXPECT_EQ(r.result, PKG_ERR_NO_MEMORY);
        EXPECT_EQ(r.list, nullptr);
        EXPECT_TRUE(live_blocks().empty());
        EXPECT_EQ(r.console.substr(0, 49), "File autoinst.ini found, looking for entries ...\n");
        EXPECT_NE(r.console.find("userspace/package/packlist.cpp("), std::string::npos) << r.console;
        EXPECT_EQ(r.console.substr(r.console.size() - 29), "): Memory allocation failed!\n");
    }
}

TEST(PackListMemory, EntryOfTheScanThatCannotBeAllocated)
{
    fwtest::TempRoot root;
    const std::string dir = root.file("stick/autoinst");
    fs::create_directories(dir);
    const std::string second = std::string(201, 'z') + ".pack";
    fwtest::write_file(dir + "/a.pack", "a");
    fwtest::write_file(dir + "/" + second, "z");
    fwtest::write_file(dir + "/zz.pack", "z");
    for (auto fn : { composePackListByScan, composePackList }) {
        Result r = compose_failing(fn, dir, entry_size(dir + "/" + second));
        EXPECT_EQ(r.result, PKG_ERR_NO_MEMORY);
        EXPECT_EQ(r.list, nullptr);
        EXPECT_TRUE(live_blocks().empty());
        EXPECT_NE(r.console.find("userspace/package/packlist.cpp("), std::string::npos) << r.console;
        EXPECT_EQ(r.console.substr(r.console.size() - 29), "): Memory allocation failed!\n");
    }
}

class UpdateMemory : public update_support::BoardTest { };

// A medium whose list cannot be made stops the update; no package or summary section is written.
TEST_F(UpdateMemory, ListThatCannotBeMadeStopsTheUpdate)
{
    const std::string source = root.path() + "/stick";
    const std::string name = std::string(150, 'q') + ".pack";
    make_package(source + "/autoinst/" + name);
    fwsim::media::add(board, 0, source);
    const std::string dir = fwsim::media::mount_path(board, 0) + "/autoinst";
    int installed = -1;
    int r = 0;
    std::string console = fwtest::capture_stdout([&] {
        arm_size(entry_size(dir + "/" + name));
        r = pkg_InstallSd(&installed);
        disarm();
    });
    EXPECT_EQ(r, PKG_ERR_UPDATE_FAILED);
    EXPECT_EQ(installed, 0);
    EXPECT_TRUE(fwsim::pkginstall::calls(board).empty());
    std::string state = fwtest::read_file(dir + "/updatestate.ini");
    EXPECT_EQ(state.rfind("[lastboot]\ndenied_update_flag=0\n", 0), 0u) << state;
    EXPECT_EQ(state.find("[usbupdate]"), std::string::npos);
    EXPECT_NE(console.find("last action failed, skipping further packages\n"), std::string::npos);
}

} // namespace
