// fwtest-internal: userspace/eeprom/rtai_shm.cpp
// Named real-time shared-memory blocks.
#include "eeprom/rtai_shm.h"

#include "core/board.h"
#include "fwtest.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace {

using fwsim::Board;
namespace shm = fw::shm;

// The expected numbers read a name as base-39 digits: 0-9 count as 1 to 10, letters of either case
// as 11 to 36, the underscore as 37 and the minus as 38. "ab" is thus 11 * 39 + 12 = 441. Only the
// first six characters count. An empty name gives all ones, a value no six digits reach, since
// 39^6 - 1 is 3518743760.
TEST(ShmName, NumbersOfNames)
{
    struct Case {
        const char* name;
        std::uint32_t number;
    } cases[] = {
        { "EBUS-SPI-SHM", 0x526F0A12u },
        { "ebus-s", 0x526F0A12u },
        { "EBUS-S", 0x526F0A12u },
        { "ASI-SHM", 0x3F39A362u },
        { "ASI-SH", 0x3F39A362u },
        { "", 0xFFFFFFFFu },
        { "a", 11u },
        { "Z", 36u },
        { "0", 1u },
        { "9", 10u },
        { "_", 37u },
        { "-", 38u },
        { "ab", 11u * 39 + 12 },
    };
    for (const Case& c : cases)
        EXPECT_EQ(shm::name_number(c.name), c.number) << '"' << c.name << '"';
    EXPECT_EQ(shm::name_number("RETAIN7"), shm::name_number("RETAIN"));
}

TEST(Shm, AttachSharesMemoryAcrossProcessesAndReleaseUnmaps)
{
    fwtest::TempRoot root;
    Board board;
    board.init();
    const std::uint32_t name = shm::name_number("TESTBL");
    auto* p = static_cast<unsigned char*>(shm::attach(name, 4096));
    ASSERT_NE(p, nullptr);
    p[0] = 0xAB;
    p[4095] = 0xCD;

    // Another process attaching the same name sees the same memory, and its writes come back.
    pid_t child = ::fork();
    // The child reports through its exit code and leaves by _exit, so it runs neither the rest of
    // this test nor the exit handlers and destructors it copied from the parent. A failed gtest
    // check here would not reach the parent's result.
    if (child == 0) {
        auto* q = static_cast<unsigned char*>(shm::attach(name, 4096));
        bool ok = q && q[0] == 0xAB && q[4095] == 0xCD;
        if (q)
            q[1] = 0x42;
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(p[1], 0x42);

    // The first logged request is the parent's attach: 187 with a 12-byte record of name, size and
    // a zero word, answered with the size. The child's attach was made after it.
    auto reqs = board.requests("rtai_shm");
    ASSERT_GE(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].request, 187ul);
    std::uint32_t record[3] = { name, 4096, 0 };
    ASSERT_EQ(reqs[0].record.size(), 12u);
    EXPECT_EQ(std::memcmp(reqs[0].record.data(), record, 12), 0);
    EXPECT_EQ(reqs[0].result, 4096);

    EXPECT_EQ(shm::release(name), 4096u);
    EXPECT_EQ(board.requests("rtai_shm").back().request, 189ul);
    // The block outlives the processes; its contents stay.
    auto contents = board.shm_read(name);
    ASSERT_EQ(contents.size(), 4096u);
    EXPECT_EQ(contents[0], 0xAB);
    EXPECT_EQ(contents[1], 0x42);
}

TEST(Shm, AttachFailures)
{
    fwtest::TempRoot root;
    Board board;
    board.init();
    const std::uint32_t name = shm::name_number("FAILBL");

    board.remove_node("rtai_shm");
    EXPECT_EQ(shm::attach(name, 64), nullptr);
    EXPECT_EQ(shm::release(name), 0u);
    board.add_node("rtai_shm");

    // The service refuses: answers 0.
    board.fail_request("rtai_shm", 187, 0, 0, 1);
    EXPECT_EQ(shm::attach(name, 64), nullptr);
    EXPECT_EQ(board.request_count("rtai_shm", 188), 0u);

    // The mapping fails: the block is given back.
    board.fail_mmap("rtai_shm", ENOMEM, 1);
    EXPECT_EQ(shm::attach(name, 64), nullptr);
    auto reqs = board.requests("rtai_shm");
    // Here the service had granted the block, so attach must undo that with 188 before it answers
    // null. Only the first four bytes of the record are compared, as they hold the name.
    ASSERT_EQ(reqs.back().request, 188ul);
    EXPECT_EQ(std::memcmp(reqs.back().record.data(), &name, 4), 0);
}

TEST(Shm, ReleaseFailures)
{
    fwtest::TempRoot root;
    Board board;
    board.init();
    const std::uint32_t name = shm::name_number("RELBLK");
    // Never attached: the service answers 0.
    EXPECT_EQ(shm::release(name), 0u);
    ASSERT_NE(shm::attach(name, 128), nullptr);
    // The service answers 0 once, and the release right after it answers 128: a refused release
    // leaves the attachment in place to be tried again.
    board.fail_request("rtai_shm", 189, 0, 0, 1);
    EXPECT_EQ(shm::release(name), 0u);
    EXPECT_EQ(shm::release(name), 128u);

    // The service releases the block, but this process's mapping cannot be removed.
    ASSERT_NE(shm::attach(name, 128), nullptr);
    board.fail_munmap("rtai_shm", EINVAL, 1);
    // The caller gets 0 although the service answered 128, because a release counts only when the
    // mapping is gone too.
    EXPECT_EQ(shm::release(name), 0u);
    EXPECT_EQ(board.requests("rtai_shm").back().request, 189ul);
    EXPECT_EQ(board.requests("rtai_shm").back().result, 128);
    // The one-time faults are used up, which shows that the unmapping was really tried.
    EXPECT_TRUE(board.faults().empty());
}

} // namespace

namespace {

// Requests without their records are refused, not followed; other requests are unknown.
TEST(Shm, ServiceRefusesMissingRecordsAndUnknownRequests)
{
    fwtest::TempRoot root;
    fwsim::Board board;
    board.init();
    int fd = ::open(board.node_path("rtai_shm").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    // Request 189 takes a pointer to a pointer to the name. The loop passes a null outer pointer,
    // and this variable later gives a valid outer pointer to a null inner one.
    std::uint32_t* no_name = nullptr;
    for (unsigned long request : { 187ul, 188ul, 189ul }) {
        errno = 0;
        EXPECT_EQ(::ioctl(fd, request, nullptr), -1) << request;
        EXPECT_EQ(errno, EFAULT) << request;
    }
    errno = 0;
    EXPECT_EQ(::ioctl(fd, 189ul, &no_name), -1);
    EXPECT_EQ(errno, EFAULT);
    std::uint32_t record[3] = { 1, 2, 0 };
    errno = 0;
    EXPECT_EQ(::ioctl(fd, 190ul, record), -1);
    EXPECT_EQ(errno, ENOTTY);
    ::close(fd);
}

} // namespace

namespace {

// How many mappings of the block's file this process has.
int mappings_of(const Board& board, std::uint32_t name)
{
    const std::string file = board.shm_path(name);
    std::istringstream maps(fwtest::read_file("/proc/self/maps"));
    int n = 0;
    // A maps line ends with the mapped file's path, so a matching end counts as one mapping. The
    // size is compared first, since the subtraction would wrap round on a line shorter than the
    // path.
    for (std::string line; std::getline(maps, line);)
        n += line.size() >= file.size() && line.compare(line.size() - file.size(), file.size(), file) == 0;
    return n;
}

TEST(Shm, ANameAttachedTwiceIsReleasedTwiceWithBothMappingsRemoved)
{
    fwtest::TempRoot root;
    Board board;
    board.init();
    const std::uint32_t name = shm::name_number("TWICE");
    void* first = shm::attach(name, 4096);
    void* second = shm::attach(name, 4096);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    ASSERT_NE(first, second);
    static_cast<unsigned char*>(first)[0] = 0x5A;
    EXPECT_EQ(static_cast<unsigned char*>(second)[0], 0x5A); // one block, two mappings
    EXPECT_EQ(mappings_of(board, name), 2);
    // One release takes away one mapping and still answers the full size; the name stays attached
    // until the second.
    EXPECT_EQ(shm::release(name), 4096u);
    EXPECT_EQ(mappings_of(board, name), 1);
    EXPECT_EQ(shm::release(name), 4096u);
    EXPECT_EQ(mappings_of(board, name), 0);
    // Nothing is left to release.
    EXPECT_EQ(shm::release(name), 0u);
}

TEST(Shm, EveryReleaseOfManyBlocksRemovesItsMapping)
{
    fwtest::TempRoot root;
    Board board;
    board.init();
    constexpr int kBlocks = 100;
    // All 100 blocks are attached before the first is released, so that many mappings have to be
    // remembered at once.
    for (int i = 0; i < kBlocks; ++i) {
        std::string block = "B" + std::to_string(i);
        ASSERT_NE(shm::attach(shm::name_number(block.c_str()), 256), nullptr) << block;
    }
    for (int i = 0; i < kBlocks; ++i) {
        std::string block = "B" + std::to_string(i);
        const std::uint32_t name = shm::name_number(block.c_str());
        EXPECT_EQ(mappings_of(board, name), 1) << block;
        EXPECT_EQ(shm::release(name), 256u) << block;
        EXPECT_EQ(mappings_of(board, name), 0) << block;
    }
}

} // namespace
