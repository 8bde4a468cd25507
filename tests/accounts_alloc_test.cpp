// Copies of accounts and groups when memory runs out: a failed copy returns 1, is not counted,
// leaves the caller's record as it was and releases everything it had allocated.
//
// This executable has its own malloc and free in front of the C library's (or the sanitizer's):
// inert until a test arms a failure, and able to list the blocks allocated while it watches.
#include "firmware/accounts.h"

#include "accounts_fixtures.h"
#include "fwtest.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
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

void arm_index(long index)
{
    armed = true;
    fail_index = index;
    fail_size = 0;
    seen = 0;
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

using namespace accounts_test;

TEST(AccountCopies, PasswdCopyThatRunsOutOfMemoryReleasesWhatItHad)
{
    accounts_test::PasswdSpec spec{ "operator", "x", 501, 100, "Operator", "/home/op", "/bin/sh" };
    struct passwd src = as_passwd(spec);
    for (long k = 0; k < 5; ++k) {
        SCOPED_TRACE(k);
        struct passwd dst;
        std::memset(&dst, 0x5a, sizeof dst);
        struct passwd untouched = dst;
        watch();
        arm_index(k);
        EXPECT_EQ(memcpy_passwd_mlv(&dst, &src), 1);
        disarm();
        watching = false;
        EXPECT_EQ(std::memcmp(&dst, &untouched, sizeof dst), 0);
        EXPECT_TRUE(live_blocks().empty());
    }
    // The sixth allocation is never asked for: five texts, five blocks.
    struct passwd dst = {};
    watch();
    arm_index(5);
    EXPECT_EQ(memcpy_passwd_mlv(&dst, &src), 0);
    disarm();
    watching = false;
    EXPECT_EQ(live_blocks(), (std::set<void*>{ dst.pw_name, dst.pw_passwd, dst.pw_gecos, dst.pw_dir, dst.pw_shell }));
    free_passwd(dst);
}

TEST(AccountCopies, PasswdListStopsBeforeTheCopyThatFailed)
{
    fwtest::TempRoot root;
    const std::string passwd = root.file("etc/passwd");
    // An odd size, which no structure of the C library has.
    const std::string home(516, 'h');
    fwtest::write_file(passwd,
        "root:x:0:0:root:/root:/bin/bash\n"
        "op:x:501:100:Operator:/"
            + home
            + ":/bin/sh\n"
              "daemon:x:1:1:daemon:/usr/sbin:/usr/sbin/nologin\n");
    struct passwd records[60] = {};
    // A first list, so that the system reader's own buffer exists before watching.
    ASSERT_EQ(get_passwd_users(passwd.c_str(), records), 3);
    for (auto& r : records)
        free_passwd(r);

    std::memset(&records[1], 0x5a, sizeof records[1]);
    struct passwd untouched = records[1];
    watch();
    arm_size(home.size() + 1 + 2); // the copy of the second home directory
    int n = get_passwd_users(passwd.c_str(), records);
    disarm();
    watching = false;
    EXPECT_EQ(n, 1);
    EXPECT_STREQ(records[0].pw_name, "root");
    EXPECT_EQ(std::memcmp(&records[1], &untouched, sizeof untouched), 0);
    EXPECT_EQ(live_blocks(),
        (std::set<void*>{
            records[0].pw_name, records[0].pw_passwd, records[0].pw_gecos, records[0].pw_dir, records[0].pw_shell }));
    free_passwd(records[0]);
}

TEST(AccountCopies, GroupCopyThatRunsOutOfMemoryReleasesWhatItHad)
{
    char name[] = "adm", pw[] = "x", a[] = "alice", b[] = "bob", c[] = "carol";
    char* mem[] = { a, b, c, nullptr };
    struct group src = { name, pw, 4, mem };
    // name, password field, member array, three members
    for (long k = 0; k < 6; ++k) {
        SCOPED_TRACE(k);
        struct group dst;
        std::memset(&dst, 0x5a, sizeof dst);
        struct group untouched = dst;
        watch();
        arm_index(k);
        EXPECT_EQ(memcpy_group_mlv(&dst, &src), 1);
        disarm();
        watching = false;
        EXPECT_EQ(std::memcmp(&dst, &untouched, sizeof dst), 0);
        EXPECT_TRUE(live_blocks().empty());
    }
}

TEST(AccountCopies, GroupListAndMergeWhenMemoryRunsOut)
{
    fwtest::TempRoot root;
    const std::string group = root.file("etc/group.src");
    const std::string target = root.file("etc/group");
    const std::string member(132, 'm'); // an odd size to allocate
    fwtest::write_file(group, "root:x:0:\nadm:x:4:alice," + member + "\nusers:x:100:\n");
    fwtest::write_file(target, "adm:x:4:\nusers:x:100:\n");
    struct group records[60] = {};
    ASSERT_EQ(get_groups(group.c_str(), records), 3);
    for (auto& r : records)
        free_group(r);

    std::memset(&records[1], 0x5a, sizeof records[1]);
    struct group untouched = records[1];
    watch();
    arm_size(member.size() + 1);
    int n = get_groups(group.c_str(), records);
    disarm();
    watching = false;
    EXPECT_EQ(n, 1);
    EXPECT_STREQ(records[0].gr_name, "root");
    EXPECT_EQ(std::memcmp(&records[1], &untouched, sizeof untouched), 0);
    EXPECT_EQ(live_blocks(), (std::set<void*>{ records[0].gr_name, records[0].gr_passwd, records[0].gr_mem }));
    free_group(records[0]);

    // Without a copy of the source group there is nothing to merge: a failure, nothing written.
    arm_size(member.size() + 1);
    EXPECT_EQ(merge_group_entry("adm", group.c_str(), target.c_str()), 1);
    disarm();
    EXPECT_EQ(fwtest::read_file(target), "adm:x:4:\nusers:x:100:\n");
    EXPECT_EQ(merge_group_entry("adm", group.c_str(), target.c_str()), 0);
    EXPECT_EQ(fwtest::read_file(target), "users:x:100:\nadm:x:4:alice," + member + "\n");
}
