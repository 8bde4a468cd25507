// The I/O image: start-up, module numbers and handles, the status check, the channel lookup and
// the digital modules, against boards made by the builder and the simulated bus driver.
// fwtest-sysv
#include "io_support.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace {

using namespace io_support;
using fwsim::io::get32;
using fwsim::io::put32;

// Checks the I/O library against a built board, from start-up through handles, status checks and
// channel access to a damaged image. A test makes a board, calls iolib_init, opens modules and
// then compares three things: the return code, the bytes in the shared image and the stored
// events. Tests reach the image through a second mapping, so what they write there is seen by the
// library at its next call. Injected failures cover the semaphores and the attach. A lock that a
// failed give-back leaves taken must be freed or its set removed before the next call that takes
// it, or that call blocks.
constexpr std::uint32_t kEvAlready = 0x1E00000F;
constexpr std::uint32_t kEvStart = 0x1E01000F;
constexpr std::uint32_t kEvNoImage = 0x1E020028;
// Logged with value 22 when the module chain ends too early, but with the handle when a head names
// a bus outside 0-4.
constexpr std::uint32_t kEvNoModule = 0x1E020033;
// The event's value is the refused bus number.
constexpr std::uint32_t kEvBadBus = 0x1E020042;
constexpr std::uint32_t kEvNotStarted = 0x1E020062;
constexpr std::uint32_t kEvSemGet = 0x1E02009F;
// Shared by the write lock (semaphore 0) and the count lock (semaphore 1), as is kEvUnlock; the
// event does not tell which one failed.
constexpr std::uint32_t kEvLock = 0x1E0200A0;
constexpr std::uint32_t kEvUnlock = 0x1E0200A1;
// The event's value is the refused handle, taken as an unsigned number.
constexpr std::uint32_t kEvBadHandle = 0x1E0200A4;

// The board is made by a call and not in SetUp, so a test can build a different board instead.
// Tests that need a running library call iolib_init themselves, since several of them examine the
// state before it or make it fail.
class IolibTest : public IoTest {
protected:
    // Bus 0: two modules (8-bit, 16/32-bit); bus 1 one module; bus 4 one module.
    void make_standard()
    {
        fwtest::BoardBuilder b;
        // For an output the second number is its value and the third its default, so the first
        // output starts at 0xA0 with default 0x11.
        b.bus(0).module(0x10).input(0x0008, 0x5A).input(0x0008, 0x01).output(0x8008, 0xA0, 0x11).output(0x8008);
        // A second call for bus 0 adds a module behind the first one. It becomes module 2, and its
        // inputs are numbered 1 to 3 across their different types.
        b.bus(0)
            .module(0x11)
            .input(0x0016, 0xBEEF)
            .input(0x0021, 0x89ABCDEF)
            .input(0x0022, 0x01020304)
            .output(0x8016, 0x1234, 0x5678)
            .output(0x8021, 0xF0F0F0F0, 0x0F0F0F0F);
        b.bus(1).module(0x20).input(0x0008, 0x77);
        b.bus(4).module(0x40).input(0x0008, 0x44);
        make(b);
    }

    unsigned char* rec_value() { return rec + 8; }
    // The record passed to the channel functions: the value starts at byte 8 and the mask follows
    // directly behind it, so at 9, 10 or 12 by width. The widest case, 32 bits, ends at byte 16.
    unsigned char rec[32] = {};
};

// ---- Start-up ---------------------------------------------------------------------------------

TEST_F(IolibTest, InitStartsBusesZeroToThreeAndClearsTheTransferAreas)
{
    make_standard();
    {
        fwsim::io::Mapping img = map_image();
        // Values other than 0 are planted first, so that a start-up that skipped clearing these
        // fields would be noticed.
        put32(img.data() + fw::io::kImgEepromFlag, 7);
        img.data()[fw::io::kImgRing + 0] = 1;
        img.data()[fw::io::kImgRing + 1] = 2;
        img.data()[fw::io::kImgRing + 2] = 9; // not used: stays
        img.data()[fw::io::kImgRing + 3] = 3;
        // Bus 4 gets a command of its own, because start-up must leave that bus alone although
        // modules can be opened on it.
        put32(img.data() + fw::io::bus_offset(4) + fw::io::kBusCmd, 5);
    }
    ASSERT_EQ(iolib_init(), 0);
    Bytes img = image();
    for (unsigned bus = 0; bus < 4; ++bus)
        EXPECT_EQ(be32(&img[fw::io::bus_offset(bus) + fw::io::kBusCmd]), 150u) << bus;
    EXPECT_EQ(be32(&img[fw::io::bus_offset(4) + fw::io::kBusCmd]), 5u);
    EXPECT_EQ(be32(&img[fw::io::kImgEepromFlag]), 0u);
    EXPECT_EQ(img[fw::io::kImgRing + 0], 0);
    EXPECT_EQ(img[fw::io::kImgRing + 1], 0);
    EXPECT_EQ(img[fw::io::kImgRing + 2], 9);
    EXPECT_EQ(img[fw::io::kImgRing + 3], 0);
    // The event carries the same 150 that was written as the command of buses 0 to 3. A single
    // event must cover all four.
    EXPECT_EQ(events(), (EventList{ { kEvStart, 150 } }));
    // Both semaphores free.
    EXPECT_EQ(fwtest::semaphore_value(key, 0), 1);
    EXPECT_EQ(fwtest::semaphore_value(key, 1), 1);

    board.clear_events();
    // A second start-up in the same process succeeds and does nothing but log that the library was
    // already started.
    EXPECT_EQ(iolib_init(), 0);
    EXPECT_EQ(events(), (EventList{ { kEvAlready, 0 } }));
}

TEST_F(IolibTest, InitSetsLocksLeftTakenByADeadProcessFree)
{
    make_standard();
    // Both semaphores at 0 look like locks held by a process that died. If start-up did not set
    // them to 1, it would wait on the count lock and never return.
    ASSERT_EQ(fwtest::set_semaphores(key, 0, 0), 0);
    ASSERT_EQ(iolib_init(), 0);
    EXPECT_EQ(fwtest::semaphore_value(key, 0), 1);
    EXPECT_EQ(fwtest::semaphore_value(key, 1), 1);
}

TEST_F(IolibTest, InitWithoutTheImageFailsAndCanBeRetried)
{
    make_standard();
    // The open fails once only, so the second iolib_init meets a working device and must start
    // from a clean state.
    board.fail_open("rtai_shm", ENOENT, 1);
    EXPECT_EQ(iolib_init(), -2);
    EXPECT_EQ(events(), (EventList{ { kEvNoImage, 0 } }));
    int status = 0;
    EXPECT_EQ(iolib_open(1, &status), 0);
    EXPECT_EQ(status, -4);
    EXPECT_EQ(iolib_init(), 0);
    EXPECT_NE(iolib_open(1, &status), 0);
    EXPECT_EQ(status, 0);
}

TEST_F(IolibTest, InitFailuresOfTheSemaphoresAreReportedAndARetryCarriesOn)
{
    make_standard();
    struct Case {
        const char* what;
        // A plain function pointer is enough, since the lambdas below capture nothing.
        void (*arm)();
        int result;
        std::uint32_t event;
    };
    // The signs differ: a set that cannot be obtained gives -28, while a lock that cannot be taken
    // or given back gives 30 or 31. In fail_semop the numbers after the error are the semaphore
    // and the operation, -1 to take and +1 to give back.
    const Case cases[] = {
        { "semget", [] { fwtest::fail_semget(ENOSPC); }, -28, kEvSemGet },
        { "count lock", [] { fwtest::fail_semop(EINVAL, 1, -1); }, 30, kEvLock },
        { "count lock given back", [] { fwtest::fail_semop(ERANGE, 1, +1); }, 31, kEvUnlock },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        board.clear_events();
        c.arm();
        EXPECT_EQ(iolib_init(), c.result);
        // Only the last event is compared, as it must be the one for the failure.
        EXPECT_EQ(events().back(), (std::pair{ c.event, 0u }));
        fwtest::clear_sem_faults();
        // Attached once for all tries.
        EXPECT_EQ(board.request_count("rtai_shm", 187), 1u);
    }
    // The count lock that could not be given back is taken: the retry frees it, as a process's
    // first start-up does, and completes.
    int status = 0;
    board.clear_events();
    EXPECT_EQ(iolib_init(), 0);
    EXPECT_EQ(events(), (EventList{ { kEvStart, 150 } }));
    EXPECT_NE(iolib_open(101, &status), 0);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(board.request_count("rtai_shm", 187), 1u);
}

TEST_F(IolibTest, ARetryAfterAFailedSemaphoreSetOpensModules)
{
    // The start-up count stays 0 after the failure: opens answer -4 until a start-up completes.
    make_standard();
    fwtest::fail_semget(ENOSPC);
    // The image is attached by now, but that alone does not make the library usable: the open
    // below must still be refused.
    EXPECT_EQ(iolib_init(), -28);
    int status = 0;
    EXPECT_EQ(iolib_open(1, &status), 0);
    EXPECT_EQ(status, -4);
    EXPECT_EQ(iolib_init(), 0);
    EXPECT_NE(iolib_open(1, &status), 0);
    EXPECT_EQ(status, 0);
}

// ---- Module numbers ---------------------------------------------------------------------------

TEST_F(IolibTest, OpenBeforeInit)
{
    make_standard();
    int status = 0;
    EXPECT_EQ(iolib_open(1, &status), 0);
    EXPECT_EQ(status, -4);
    // An open logs value 0 here, whereas iolib_chkStatus before start-up logs the handle it was
    // given.
    EXPECT_EQ(events(), (EventList{ { kEvNotStarted, 0 } }));
}

TEST_F(IolibTest, NumbersOfEveryBus)
{
    make_standard();
    ASSERT_EQ(iolib_init(), 0);
    // A handle is the head's address cut to 32 bits. The lambda works it out with GetModHead, so
    // the table must be built after iolib_init.
    auto head = [&](unsigned bus, unsigned n) {
        return static_cast<int>(reinterpret_cast<std::uintptr_t>(GetModHead(static_cast<unsigned char>(bus), n)));
    };
    struct Case {
        int number;
        int status;
        int handle; // expected handle (0 for none)
    };
    // The hundreds give the bus and the rest the position from 1, so 401 is the first module on
    // bus 4. The table probes the numbers around the valid ones; each refusal gives status -22 and
    // handle 0.
    const Case cases[] = {
        { 0, -22, 0 },
        { -1, -22, 0 },
        { 1, 0, head(0, 1) },
        { 2, 0, head(0, 2) },
        { 3, -22, 0 }, // bus 0 has two modules
        { 7, -22, 0 },
        { 8, -22, 0 },
        { 100, -22, 0 },
        { 101, 0, head(1, 1) },
        { 102, -22, 0 },
        { 107, -22, 0 },
        { 108, -22, 0 },
        { 200, -22, 0 },
        { 201, -22, 0 }, // bus 2 has none
        { 301, -22, 0 },
        { 308, -22, 0 },
        { 400, -22, 0 },
        { 401, 0, head(4, 1) },
        { 402, -22, 0 },
        { 408, -22, 0 },
        { 1000, -22, 0 },
        { 1063, -22, 0 },
        { 100000, -22, 0 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.number);
        // The status starts at a value that no case expects, so a call that forgets to set it
        // fails the comparison.
        int status = 1234;
        EXPECT_EQ(iolib_open(c.number, &status), c.handle);
        EXPECT_EQ(status, c.status);
    }
    // If GetModHead found nothing, the table would expect 0 and a failed open could match it.
    // These two lines rule that out and show that the two heads differ.
    EXPECT_NE(head(0, 1), 0);
    EXPECT_NE(head(0, 1), head(0, 2));
}

TEST_F(IolibTest, TheChainEndingEarlyIsReported)
{
    make_standard();
    ASSERT_EQ(iolib_init(), 0);
    // Drops the start-up event, so that the two failed opens alone must account for the list.
    board.clear_events();
    int status = 0;
    EXPECT_EQ(iolib_open(3, &status), 0);
    EXPECT_EQ(status, -22);
    EXPECT_EQ(iolib_open(201, &status), 0); // no first module at all
    EXPECT_EQ(status, -22);
    EXPECT_EQ(events(), (EventList{ { kEvNoModule, 22 }, { kEvNoModule, 22 } }));
}

TEST_F(IolibTest, HandlesAreHeadAddressesInThisProcessesMapping)
{
    make_standard();
    ASSERT_EQ(iolib_init(), 0);
    int h = open_module(2);
    const ModHead* head = GetModHead(0, 2);
    EXPECT_EQ(static_cast<unsigned>(h), static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(head)));
    // Position 0 gives the first head, just as position 1 does. iolib_open still refuses number 0,
    // so this holds for GetModHead only.
    EXPECT_EQ(GetModHead(0, 0), GetModHead(0, 1));
    EXPECT_EQ(iolib_GetModType(head), 0x11);
    EXPECT_EQ(iolib_GetModType(GetModHead(0, 1)), 0x10);
    EXPECT_EQ(iolib_GetModType(nullptr), 0);
    EXPECT_EQ(GetModHead(5, 1), nullptr);
    // The head lies where the driver put it, translated from the driver's address.
    auto* base = reinterpret_cast<const unsigned char*>(head) - layout.module(2)->head;
    EXPECT_EQ(be32(base), fwsim::io::kWriterAddress);
}

TEST_F(IolibTest, OpensAndClosesCountAndTheLastCloseReleases)
{
    make_standard();
    ASSERT_EQ(iolib_init(), 0);
    int a = open_module(1);
    int b = open_module(101);
    EXPECT_TRUE(image_mapped());
    // One of two opens is still outstanding, so the image and the semaphore set must stay.
    EXPECT_EQ(iolib_close(a), 0);
    EXPECT_TRUE(image_mapped());
    EXPECT_GE(fwtest::semaphore_set(key), 0);
    EXPECT_EQ(iolib_close(b), 0);
    EXPECT_FALSE(image_mapped());
    EXPECT_EQ(fwtest::semaphore_set(key), -1); // removed
    // The detach request is sent once, by the last close and not by the first.
    EXPECT_EQ(board.request_count("rtai_shm", 189), 1u);
    int status = 0;
    EXPECT_EQ(iolib_open(1, &status), 0);
    // The last close takes the library back to its state before start-up, so opens are refused
    // until iolib_init runs again.
    EXPECT_EQ(status, -4);
    // Started again from the beginning.
    ASSERT_EQ(iolib_init(), 0);
    EXPECT_NE(iolib_open(1, &status), 0);
}

TEST_F(IolibTest, CloseWithNothingOpenDetachesAtOnce)
{
    make_standard();
    ASSERT_EQ(iolib_init(), 0);
    // With an open count of 0 the close releases the image and removes the set, whatever handle it
    // is given. TearDown relies on this to clean up after a test.
    EXPECT_EQ(iolib_close(0), 0);
    EXPECT_FALSE(image_mapped());
    EXPECT_EQ(iolib_close(0), 29); // the set is gone
    EXPECT_EQ(events().back(), (std::pair{ kEvSemGet, 0u }));
}

// The count lock given back by hand, after a give-back that was made to fail.
void give_count_lock_back()
{
    // Semaphore 1 is the count lock; +1 frees it without the library. The set is looked up by its
    // key again because it may have been made anew.
    struct sembuf give = { 1, +1, 0 };
    ASSERT_EQ(semop(fwtest::semaphore_set(key), &give, 1), 0);
}

TEST_F(IolibTest, OpenAndCloseSemaphoreFailures)
{
    make_standard();
    ASSERT_EQ(iolib_init(), 0);
    int status = 0;
    board.clear_events();
    // Opens report a semaphore failure through the status as a negative number, closes return the
    // same number positive: -30 here and 30 for the close further down.
    fwtest::fail_semop(EINVAL, 1, -1);
    EXPECT_EQ(iolib_open(1, &status), 0);
    EXPECT_EQ(status, -30);
    fwtest::fail_semop(ERANGE, 1, +1);
    EXPECT_EQ(iolib_open(1, &status), 0);
    EXPECT_EQ(status, -31);
    // The failed give-back leaves the count lock at 0, and the next open would wait on it for
    // ever.
    give_count_lock_back();
    int h = open_module(1);
    fwtest::fail_semop(EINVAL, 1, -1);
    EXPECT_EQ(iolib_close(h), 30);
    fwtest::fail_semop(ERANGE, 1, +1);
    EXPECT_EQ(iolib_close(h), 31);
    give_count_lock_back();
    EXPECT_EQ(events(), (EventList{ { kEvLock, 0 }, { kEvUnlock, 0 }, { kEvLock, 0 }, { kEvUnlock, 0 } }));
    // The set removed behind the library's back: -29 and 29.
    fwtest::remove_io_semaphore_sets();
    board.clear_events();
    EXPECT_EQ(iolib_open(1, &status), 0);
    EXPECT_EQ(status, -29);
    EXPECT_EQ(iolib_close(h), 29);
    EXPECT_EQ(events(), (EventList{ { kEvSemGet, 0 }, { kEvSemGet, 0 } }));
}

// ---- Status check -----------------------------------------------------------------------------

TEST_F(IolibTest, StatusByBusState)
{
    make_standard();
    ASSERT_EQ(iolib_init(), 0);
    int h = open_module(1);
    fwsim::io::Mapping img = map_image();
    unsigned char* state = img.data() + fw::io::bus_offset(0) + fw::io::kBusState;
    // State 1024 alone counts as running. The other known states have their own codes, and values
    // outside the table, including 1025 with the running bit set, fall back to -14, so states are
    // compared as whole numbers and not bit by bit.
    const std::pair<std::uint32_t, int> table[] = { { 1024, 0 }, { 32, -27 }, { 64, -35 }, { 128, -38 }, { 256, -18 },
        { 512, -16 }, { 4096, -39 }, { 2048, -14 }, { 0, -14 }, { 1025, -14 }, { 0xFFFFFFFF, -14 } };
    for (auto [st, rc] : table) {
        put32(state, st);
        EXPECT_EQ(iolib_chkStatus(h), rc) << st;
        // The read must return the code of the status check unchanged.
        EXPECT_EQ(iolib_read0008D(h, 1, rec), rc) << st;
    }
}

TEST_F(IolibTest, StatusChecksInOrder)
{
    make_standard();
    // Before start-up the handle is not examined at all: 1 is no valid handle, yet the answer is
    // -4 and not -42.
    EXPECT_EQ(iolib_chkStatus(1), -4);
    EXPECT_EQ(events(), (EventList{ { kEvNotStarted, 1 } }));
    ASSERT_EQ(iolib_init(), 0);
    int h = open_module(1);
    fwsim::io::Mapping img = map_image();
    unsigned char* base = img.data();
    // The low 32 bits of the address where the library has mapped the image: the head's address
    // less its offset in the image.
    auto start = static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(GetModHead(0, 1))) - layout.module(1)->head;

    board.clear_events();
    // The handle: the image's start itself, behind it, and a head that would run past its end.
    EXPECT_EQ(iolib_chkHandle(static_cast<int>(start)), -42);
    EXPECT_EQ(iolib_chkHandle(static_cast<int>(start + 1)), 0);
    // A head takes 40 bytes, so offset 32728 is the last one that fits and 32729 is one byte too
    // far. The start of the image is refused, although a head would fit there.
    EXPECT_EQ(iolib_chkHandle(static_cast<int>(start + 32768 - 40)), 0);
    EXPECT_EQ(iolib_chkHandle(static_cast<int>(start + 32768 - 39)), -42);
    EXPECT_EQ(iolib_chkHandle(static_cast<int>(start + 32768)), -42);
    EXPECT_EQ(iolib_chkHandle(static_cast<int>(start - 1)), -42);
    EXPECT_EQ(iolib_chkStatus(0), -42);
    EXPECT_EQ(events(),
        (EventList{ { kEvBadHandle, start }, { kEvBadHandle, start + 32768 - 39 }, { kEvBadHandle, start + 32768 },
            { kEvBadHandle, start - 1 }, { kEvBadHandle, 0 } }));

    // The head's bus outside 0-4, before the watchdogs.
    board.clear_events();
    unsigned char* bus_field = base + layout.module(1)->head + fw::io::kHeadBus;
    // Control bit 4 marks an expired watchdog and would give -44. The bad bus number set next must
    // win with -22, which fixes the order of the two checks.
    put32(base + fw::io::bus_offset(0) + fw::io::kBusCtrlBits, 4);
    put32(bus_field, 5);
    EXPECT_EQ(iolib_chkStatus(h), -22);
    EXPECT_EQ(events(), (EventList{ { kEvNoModule, static_cast<std::uint32_t>(h) } }));
    put32(bus_field, 0);
    // The watchdog of bus 0 before the bus state; bus 2's too; 1, 3 and 4 are not looked at.
    put32(base + fw::io::bus_offset(0) + fw::io::kBusState, 128);
    EXPECT_EQ(iolib_chkStatus(h), -44);
    EXPECT_EQ(io_chkWatchdogs(), -44);
    // Bits 1 and 2 without bit 4 mean no expiry, so the check goes on to the bus state.
    put32(base + fw::io::bus_offset(0) + fw::io::kBusCtrlBits, 2 | 1);
    EXPECT_EQ(iolib_chkStatus(h), -38);
    put32(base + fw::io::bus_offset(0) + fw::io::kBusState, 1024);
    for (unsigned bus : { 1u, 3u, 4u }) {
        put32(base + fw::io::bus_offset(bus) + fw::io::kBusCtrlBits, 4);
        EXPECT_EQ(io_chkWatchdogs(), 0) << bus;
        EXPECT_EQ(iolib_chkStatus(h), 0) << bus;
    }
    // The module is on bus 0, yet an expired watchdog on bus 2 stops its reads and writes as well.
    put32(base + fw::io::bus_offset(2) + fw::io::kBusCtrlBits, 4);
    EXPECT_EQ(io_chkWatchdogs(), -44);
    EXPECT_EQ(iolib_read0008D(h, 1, rec), -44);
    EXPECT_EQ(iolib_write8008D(h, 1, rec), -44);
}

TEST_F(IolibTest, ErrIgnore)
{
    make_standard();
    ASSERT_EQ(iolib_init(), 0);
    fwsim::io::Mapping img = map_image();
    put32(img.data() + fw::io::bus_offset(2) + fw::io::kBusErrIgnore, 0xDEADBEEF);
    // The call returns the value that was there before. The planted 0xDEADBEEF shows that it
    // really comes from the image.
    EXPECT_EQ(iolib_SetErrIgnore(2, 1), 0xDEADBEEFu);
    EXPECT_EQ(iolib_SetErrIgnore(2, 7), 1u);
    EXPECT_EQ(get32(img.data() + fw::io::bus_offset(2) + fw::io::kBusErrIgnore), 7u);
    EXPECT_EQ(iolib_SetErrIgnore(4, 3), 0u);
    board.clear_events();
    // A refused bus returns 0, which an accepted one can return too, as bus 4 just did. Only the
    // event tells the two apart.
    EXPECT_EQ(iolib_SetErrIgnore(5, 3), 0u);
    EXPECT_EQ(iolib_SetErrIgnore(255, 3), 0u);
    EXPECT_EQ(events(), (EventList{ { kEvBadBus, 5 }, { kEvBadBus, 255 } }));
}

// ---- Digital modules --------------------------------------------------------------------------

TEST_F(IolibTest, ReadsCopyTheValueBigEndian)
{
    make_standard();
    ASSERT_EQ(iolib_init(), 0);
    int a = open_module(1);
    int b = open_module(2);
    // The fill pattern shows any byte written outside the value. A one-byte read must leave bytes
    // 7 and 9 at 0xEE.
    std::memset(rec, 0xEE, sizeof rec);
    ASSERT_EQ(iolib_read0008D(a, 1, rec), 0);
    EXPECT_EQ(rec[8], 0x5A);
    EXPECT_EQ(rec[7], 0xEE);
    EXPECT_EQ(rec[9], 0xEE);
    ASSERT_EQ(iolib_read0008D(a, 2, rec), 0);
    EXPECT_EQ(rec[8], 0x01);
    ASSERT_EQ(iolib_read0016D(b, 1, rec), 0);
    EXPECT_EQ(Bytes(rec + 8, rec + 10), (Bytes{ 0xBE, 0xEF }));
    EXPECT_EQ(rec[10], 0xEE);
    // Channel 2 is the module's second input of whatever type: numbering runs over all inputs and
    // does not restart for the 32-bit ones.
    ASSERT_EQ(iolib_read0021D(b, 2, rec), 0);
    EXPECT_EQ(Bytes(rec + 8, rec + 12), (Bytes{ 0x89, 0xAB, 0xCD, 0xEF }));
    ASSERT_EQ(iolib_read0022D(b, 3, rec), 0);
    EXPECT_EQ(Bytes(rec + 8, rec + 13), (Bytes{ 0x01, 0x02, 0x03, 0x04, 0xEE }));
    EXPECT_EQ(Bytes(rec, rec + 8), Bytes(8, 0xEE));
}

TEST_F(IolibTest, MaskedWritesAndDefaults)
{
    make_standard();
    ASSERT_EQ(iolib_init(), 0);
    int a = open_module(1);
    int b = open_module(2);
    std::size_t out8 = data_of(1, true, 1), out16 = data_of(2, true, 1), out32 = data_of(2, true, 2);

    // Bits under the mask come from the value and the others stay: 0xA0 keeps its high half and
    // takes 0xF from 0xFF, giving 0xAF.
    rec[8] = 0xFF;
    rec[9] = 0x0F;
    ASSERT_EQ(iolib_write8008D(a, 1, rec), 0);
    Bytes img = image();
    EXPECT_EQ(img[out8], 0xAF);
    EXPECT_EQ(img[out8 + 1], 0x11); // the default stays
    rec[9] = 0; // mask 0 changes nothing
    ASSERT_EQ(iolib_write8008D(a, 1, rec), 0);
    EXPECT_EQ(image()[out8], 0xAF);
    rec[8] = 0x3C;
    // The mask byte is still 0 from the write before, but the default becomes 0x3C in full:
    // setting a default ignores the mask.
    ASSERT_EQ(iolib_setdefault8008D(a, 1, rec), 0);
    img = image();
    EXPECT_EQ(img[out8], 0xAF);
    EXPECT_EQ(img[out8 + 1], 0x3C);

    // 0x1234 with value 0x00FF under mask 0x0F0F: 0x103F.
    const unsigned char w16[] = { 0x00, 0xFF, 0x0F, 0x0F };
    std::memcpy(rec + 8, w16, 4);
    ASSERT_EQ(iolib_write8016D(b, 1, rec), 0);
    img = image();
    EXPECT_EQ(Bytes(&img[out16], &img[out16 + 4]), (Bytes{ 0x10, 0x3F, 0x56, 0x78 }));
    // The default takes all of 0x00FF, although the mask in the record is 0x0F0F.
    ASSERT_EQ(iolib_setdefault8016D(b, 1, rec), 0);
    img = image();
    EXPECT_EQ(Bytes(&img[out16], &img[out16 + 4]), (Bytes{ 0x10, 0x3F, 0x00, 0xFF }));

    // 0xF0F0F0F0 with value 0x0000FFFF under mask 0x00FFFF00: 0xF000FFF0.
    const unsigned char w32[] = { 0x00, 0x00, 0xFF, 0xFF, 0x00, 0xFF, 0xFF, 0x00 };
    std::memcpy(rec + 8, w32, 8);
    ASSERT_EQ(iolib_write8021D(b, 2, rec), 0);
    img = image();
    EXPECT_EQ(Bytes(&img[out32], &img[out32 + 8]), (Bytes{ 0xF0, 0x00, 0xFF, 0xF0, 0x0F, 0x0F, 0x0F, 0x0F }));
    ASSERT_EQ(iolib_setdefault8021D(b, 2, rec), 0);
    img = image();
    EXPECT_EQ(Bytes(&img[out32], &img[out32 + 8]), (Bytes{ 0xF0, 0x00, 0xFF, 0xF0, 0x00, 0x00, 0xFF, 0xFF }));
    // The record is only read.
    EXPECT_EQ(Bytes(rec + 8, rec + 16), Bytes(w32, w32 + 8));
    // The write lock is free again.
    EXPECT_EQ(fwtest::semaphore_value(key, 0), 1);
}

TEST_F(IolibTest, ChannelLookupRefusals)
{
    make_standard();
    ASSERT_EQ(iolib_init(), 0);
    int a = open_module(1);
    int b = open_module(2);
    // Kept to prove below that none of the refused calls changed a byte of the image.
    Bytes before = image();
    EXPECT_EQ(iolib_read0008D(a, 0, rec), -36);
    EXPECT_EQ(iolib_read0008D(a, 3, rec), -36); // two inputs
    EXPECT_EQ(iolib_read0008D(a, 1, nullptr), -37);
    EXPECT_EQ(iolib_read0008D(a, 0, nullptr), -36); // the channel number first
    // The type must match exactly. Equal width is not enough either: 0x0021 and 0x0022 are both 32
    // bits wide and refuse each other.
    EXPECT_EQ(iolib_read0016D(a, 1, rec), -36); // an 8-bit input
    EXPECT_EQ(iolib_read0016D(b, 4, rec), -36); // only three inputs (the output's number)
    EXPECT_EQ(iolib_read0021D(b, 3, rec), -36); // 0x0022, not 0x0021
    EXPECT_EQ(iolib_read0022D(b, 2, rec), -36);
    EXPECT_EQ(iolib_write8008D(a, 3, rec), -36);
    EXPECT_EQ(iolib_write8016D(b, 2, rec), -36);
    EXPECT_EQ(iolib_setdefault8021D(b, 1, rec), -36);
    EXPECT_EQ(iolib_write8008D(a, 1, nullptr), -37);
    EXPECT_EQ(iolib_setdefault8008D(a, 1, nullptr), -37);
    EXPECT_EQ(image(), before);
    // A bad handle is caught by the status check, before the channel is looked up.
    EXPECT_EQ(iolib_read0008D(0, 1, rec), -42);
}

TEST_F(IolibTest, WriteLockFailures)
{
    make_standard();
    ASSERT_EQ(iolib_init(), 0);
    int a = open_module(1);
    std::size_t out8 = data_of(1, true, 1);
    rec[8] = 0x0F;
    rec[9] = 0xFF;
    board.clear_events();
    // Semaphore 0 is the write lock. When it cannot be taken nothing is written, so the output
    // keeps 0xA0.
    fwtest::fail_semop(EINVAL, 0, -1);
    EXPECT_EQ(iolib_write8008D(a, 1, rec), -30);
    EXPECT_EQ(iolib_setdefault8008D(a, 1, rec), 0); // one failure only
    EXPECT_EQ(image()[out8], 0xA0);
    fwtest::fail_semop(ERANGE, 0, +1);
    // The code reports an error although the value has been stored, so a caller must not take -31
    // to mean that the output is unchanged.
    EXPECT_EQ(iolib_write8008D(a, 1, rec), -31);
    EXPECT_EQ(image()[out8], 0x0F); // written before the lock was given back
    // Removing the set also gets rid of the write lock that the failed give-back left taken; the
    // next write would otherwise block.
    fwtest::remove_io_semaphore_sets();
    EXPECT_EQ(iolib_write8008D(a, 1, rec), -29);
    EXPECT_EQ(iolib_setdefault8008D(a, 1, rec), -29);
    EXPECT_EQ(iolib_read0008D(a, 1, rec), 0); // reads take no lock
    EXPECT_EQ(events(), (EventList{ { kEvLock, 0 }, { kEvUnlock, 0 }, { kEvSemGet, 0 }, { kEvSemGet, 0 } }));
}

TEST_F(IolibTest, ASetMadeAnewByAnotherStartUpIsFoundAgain)
{
    make_standard();
    ASSERT_EQ(iolib_init(), 0);
    int a = open_module(1);
    fwtest::remove_io_semaphore_sets();
    // The new set has the same key but a new identifier. A library that kept using the identifier
    // from its own start-up would fail here. The write then sets bit 0 of 0xA0, giving 0xA1.
    ASSERT_EQ(fwtest::set_semaphores(key, 1, 1), 0);
    rec[8] = 0x01;
    rec[9] = 0x01;
    EXPECT_EQ(iolib_write8008D(a, 1, rec), 0);
    EXPECT_EQ(image()[data_of(1, true, 1)], 0xA1);
}

// ---- The bus driver ---------------------------------------------------------------------------

TEST_F(IolibTest, LoopBackModulesSeeTheirOutputsAfterACycle)
{
    fwtest::BoardBuilder b;
    // With loop-back, output 1 feeds input 1 and output 2 feeds input 2; they are paired so that
    // the widths agree.
    b.bus(0).module(0x10).loopback().input(0x0008).input(0x0016).output(0x8008).output(0x8016);
    b.bus(0).module(0x10).input(0x0008, 0x33).output(0x8008); // no loop-back
    make(b);
    ASSERT_EQ(iolib_init(), 0);
    int h = open_module(1);
    int h2 = open_module(2);
    // This driver runs no cycle until it is told to, which lets the test look at the inputs before
    // and after exactly one.
    fwsim::io::BusDriver driver(board);
    rec[8] = 0x5A;
    rec[9] = 0xFF;
    ASSERT_EQ(iolib_write8008D(h, 1, rec), 0);
    ASSERT_EQ(iolib_write8008D(h2, 1, rec), 0);
    const unsigned char w16[] = { 0xCA, 0xFE, 0xFF, 0xFF };
    std::memcpy(rec + 8, w16, 4);
    ASSERT_EQ(iolib_write8016D(h, 2, rec), 0);
    // Clears what was written, so that a later match has to come from the image and not from old
    // bytes in the record.
    std::memset(rec, 0, sizeof rec);
    ASSERT_EQ(iolib_read0008D(h, 1, rec), 0);
    EXPECT_EQ(rec[8], 0);
    driver.cycle();
    ASSERT_EQ(iolib_read0008D(h, 1, rec), 0);
    EXPECT_EQ(rec[8], 0x5A);
    ASSERT_EQ(iolib_read0016D(h, 2, rec), 0);
    EXPECT_EQ(Bytes(rec + 8, rec + 10), (Bytes{ 0xCA, 0xFE }));
    ASSERT_EQ(iolib_read0008D(h2, 1, rec), 0);
    EXPECT_EQ(rec[8], 0x33);
    EXPECT_EQ(driver.cycles(), 1u);
}

TEST_F(IolibTest, RunningWatchdogsCountDownToExpiry)
{
    make_standard();
    ASSERT_EQ(iolib_init(), 0);
    int h = open_module(1);
    fwsim::io::Mapping img = map_image();
    unsigned char* bus2 = img.data() + fw::io::bus_offset(2);
    unsigned char* bus3 = img.data() + fw::io::bus_offset(3);
    put32(bus2 + fw::io::kBusWdTime, 3);
    put32(bus2 + fw::io::kBusWdCounter, 3);
    // Control bit 2 means that the watchdog runs. Bus 3 has a counter but not this bit, so its
    // counter must stay at 3.
    put32(bus2 + fw::io::kBusCtrlBits, 2);
    put32(bus3 + fw::io::kBusWdCounter, 3); // configured, not running
    fwsim::io::BusDriver driver(board);
    for (std::uint32_t left : { 2u, 1u }) {
        driver.cycle();
        EXPECT_EQ(get32(bus2 + fw::io::kBusWdCounter), left);
        EXPECT_EQ(iolib_read0008D(h, 1, rec), 0);
    }
    driver.cycle();
    EXPECT_EQ(get32(bus2 + fw::io::kBusWdCounter), 0u);
    // On reaching 0 the driver adds bit 4 and keeps bit 2: 2 becomes 6. From then on reads fail,
    // even for the module on bus 0.
    EXPECT_EQ(get32(bus2 + fw::io::kBusCtrlBits), 6u);
    EXPECT_EQ(get32(bus3 + fw::io::kBusWdCounter), 3u);
    EXPECT_EQ(iolib_read0008D(h, 1, rec), -44);
}

TEST_F(IolibTest, BusTaskRunsCyclesOnAThreadUntilStopped)
{
    fwtest::BoardBuilder b;
    b.bus(0).module(0x10).loopback().input(0x0008).output(0x8008);
    make(b);
    ASSERT_EQ(iolib_init(), 0);
    int h = open_module(1);
    rec[8] = 0x42;
    rec[9] = 0xFF;
    ASSERT_EQ(iolib_write8008D(h, 1, rec), 0);
    fwsim::io::BusTask task(board, std::chrono::milliseconds(1));
    // Waits at most about five seconds for two cycles, so a slow machine passes and a thread that
    // never runs ends in a failed check instead of a hang.
    for (int i = 0; i < 5000 && task.cycles() < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    task.stop();
    std::uint64_t n = task.cycles();
    EXPECT_GE(n, 2u);
    ASSERT_EQ(iolib_read0008D(h, 1, rec), 0);
    EXPECT_EQ(rec[8], 0x42);
    // Five periods long: a thread still running after stop would very likely raise the count in
    // that time.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(task.cycles(), n);
}

} // namespace

// ---- A damaged image --------------------------------------------------------------------------

class DamagedImageTest : public IolibTest {
protected:
    // Start-up and the mapping come first, on an intact image; each test then does its damage
    // while the library is attached.
    void SetUp() override
    {
        make_standard();
        ASSERT_EQ(iolib_init(), 0);
        img = map_image();
    }
    // Turns an offset into the form in which pointers are stored in the image, that is, relative
    // to the address the driver used. Offsets beyond the image are allowed on purpose.
    std::uint32_t writer(std::size_t offset) const
    {
        return fwsim::io::kWriterAddress + static_cast<std::uint32_t>(offset);
    }
    // A const method that hands out writable memory: what it points to is the shared image and not
    // part of the test object.
    unsigned char* at(std::size_t offset) const { return img.data() + offset; }

    fwsim::io::Mapping img;
};

TEST_F(DamagedImageTest, AHeadOutsideTheImageEndsTheChain)
{
    const fwsim::io::ModuleSlot* m1 = layout.module(1);
    struct Case {
        const char* what;
        std::uint32_t first;
    };
    // The second case leaves 39 bytes for a head of 40. The third would end exactly where the
    // image begins.
    const Case cases[] = {
        { "past the end", writer(32768) },
        { "running past the end", writer(32768 - 39) },
        { "before the start", writer(0) - 40 },
        { "far away", 0x00001000 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        put32(at(fw::io::bus_offset(0) + fw::io::kBusFirstModule), c.first);
        board.clear_events();
        int status = 0;
        EXPECT_EQ(iolib_open(1, &status), 0);
        EXPECT_EQ(status, -22);
        EXPECT_EQ(GetModHead(0, 1), nullptr);
        // Two events, because the open and the direct GetModHead call each walk the chain and
        // report it.
        EXPECT_EQ(events(), (EventList{ { kEvNoModule, 22 }, { kEvNoModule, 22 } }));
    }
    // The last 40 bytes still hold a head.
    put32(at(fw::io::bus_offset(0) + fw::io::kBusFirstModule), writer(32768 - 40));
    EXPECT_NE(GetModHead(0, 1), nullptr);
    // A next pointer outside the image ends the chain after the first module.
    put32(at(fw::io::bus_offset(0) + fw::io::kBusFirstModule), writer(m1->head));
    put32(at(m1->head + fw::io::kHeadNext), writer(40000));
    EXPECT_NE(GetModHead(0, 1), nullptr);
    EXPECT_EQ(GetModHead(0, 2), nullptr);
}

TEST_F(DamagedImageTest, AChainInALoopEnds)
{
    const fwsim::io::ModuleSlot* m2 = layout.module(2);
    // Makes module 2 point back to module 1, so the chain has no end of its own.
    put32(at(m2->head + fw::io::kHeadNext), writer(layout.module(1)->head));
    EXPECT_NE(GetModHead(0, 7), nullptr); // as the driver wrote it: modules 1, 2, 1, 2, ...
    board.clear_events();
    // The walk must give up after a bounded number of steps and log the same event as for a chain
    // that is too short.
    EXPECT_EQ(GetModHead(0, 0xFFFFFFFFu), nullptr);
    EXPECT_EQ(events(), (EventList{ { kEvNoModule, 22 } }));
}

TEST_F(DamagedImageTest, TablesAndDataOutsideTheImageAreAbsent)
{
    int a = open_module(1);
    const fwsim::io::ModuleSlot* m1 = layout.module(1);
    unsigned char* head = at(m1->head);
    Bytes before;
    // Runs a read, a write and a default on channel 1 and keeps a copy of the image from before
    // them. The write and the default share one expected code, as both go through the output
    // channel.
    auto refused = [&](int expected_read, int expected_write) {
        before = image();
        EXPECT_EQ(iolib_read0008D(a, 1, rec), expected_read);
        rec[8] = 0xFF;
        rec[9] = 0xFF;
        EXPECT_EQ(iolib_write8008D(a, 1, rec), expected_write);
        EXPECT_EQ(iolib_setdefault8008D(a, 1, rec), expected_write);
    };

    // An input table of two descriptors whose second runs past the end.
    std::uint32_t in_table = get32(head + fw::io::kHeadInChannels);
    // Two descriptors of 24 bytes need 48, and 47 are left. Channel 1 would fit, but the table is
    // judged as a whole and refused. The output table is intact, so writes still give 0.
    put32(head + fw::io::kHeadInChannels, writer(32768 - 47));
    refused(-36, 0);
    put32(head + fw::io::kHeadInChannels, in_table);
    // A count that makes the table longer than the image.
    put32(head + fw::io::kHeadInCount, 0x0AAAAAAB); // 24 x this wraps to 8 in 32 bits
    EXPECT_EQ(iolib_read0008D(a, 1, rec), -36);
    put32(head + fw::io::kHeadInCount, 2);

    // Data pointers: outside, at the last byte (one byte fits), past it (two bytes needed).
    unsigned char* in_desc = at(m1->inputs[0].descriptor);
    unsigned char* out_desc = at(m1->outputs[0].descriptor);
    put32(in_desc + fw::io::kChanData, writer(32768));
    // An output needs room for its value and its default together. With one byte left even a plain
    // write is refused.
    put32(out_desc + fw::io::kChanData, writer(32768 - 1));
    refused(-36, -36);
    EXPECT_EQ(image(), before);
    put32(in_desc + fw::io::kChanData, writer(32768 - 1));
    // The output's value now lies at 32766 and its default at 32767, the same byte that the input
    // reads.
    put32(out_desc + fw::io::kChanData, writer(32768 - 2));
    at(32767)[0] = 0x00;
    EXPECT_EQ(iolib_read0008D(a, 1, rec), 0);
    rec[8] = 0x81;
    rec[9] = 0xFF;
    EXPECT_EQ(iolib_write8008D(a, 1, rec), 0);
    EXPECT_EQ(iolib_setdefault8008D(a, 1, rec), 0);
    EXPECT_EQ(Bytes(at(32766), at(32768)), (Bytes{ 0x81, 0x81 }));
    // A pointer of 0 is absent too.
    put32(in_desc + fw::io::kChanData, 0);
    EXPECT_EQ(iolib_read0008D(a, 1, rec), -36);
    // With no output table the module has no channel to find, whatever its count says.
    put32(head + fw::io::kHeadOutChannels, 0);
    EXPECT_EQ(iolib_write8008D(a, 1, rec), -36);
}

TEST_F(DamagedImageTest, ThirtyTwoBitChannelsNeedAllTheirBytes)
{
    int b = open_module(2);
    const fwsim::io::ModuleSlot* m2 = layout.module(2);
    put32(at(m2->inputs[1].descriptor + fw::io::kChanData), writer(32768 - 3));
    // Seven bytes would hold the 32-bit value but not the default behind it, so the write is
    // refused as well as the default. The limits are four bytes for an input and eight for an
    // output.
    put32(at(m2->outputs[1].descriptor + fw::io::kChanData), writer(32768 - 7)); // value and default: 8
    EXPECT_EQ(iolib_read0021D(b, 2, rec), -36);
    EXPECT_EQ(iolib_write8021D(b, 2, rec), -36);
    EXPECT_EQ(iolib_setdefault8021D(b, 2, rec), -36);
    put32(at(m2->inputs[1].descriptor + fw::io::kChanData), writer(32768 - 4));
    put32(at(m2->outputs[1].descriptor + fw::io::kChanData), writer(32768 - 8));
    EXPECT_EQ(iolib_read0021D(b, 2, rec), 0);
    EXPECT_EQ(iolib_setdefault8021D(b, 2, rec), 0);
}

// ---- Signals and refusals ---------------------------------------------------------------------

TEST_F(IolibTest, AttachRefusedByTheService)
{
    make_standard();
    // The device opens, but a size of 0 in the answer to the attach request counts as no image.
    board.fail_request("rtai_shm", 187, 0, 0, 1); // the service answers size 0
    EXPECT_EQ(iolib_init(), -2);
    EXPECT_EQ(events(), (EventList{ { kEvNoImage, 0 } }));
    board.fail_mmap("rtai_shm", ENOMEM, 1);
    EXPECT_EQ(iolib_init(), -2);
    EXPECT_EQ(board.request_count("rtai_shm", 188), 1u); // given back after the failed mapping
    // After a failed mapping nothing of the image may stay in the process, and the next start-up
    // must be able to attach again.
    EXPECT_FALSE(image_mapped());
    EXPECT_EQ(iolib_init(), 0);
}

namespace {
// Does nothing; it has to exist because only a caught signal interrupts the wait, while the
// default action would end the process.
void on_usr1(int) { }
} // namespace

TEST_F(IolibTest, ASignalWhileWaitingForTheWriteLockDoesNotFailTheWrite)
{
    make_standard();
    ASSERT_EQ(iolib_init(), 0);
    int h = open_module(1);
    // Another process holds the write lock; a signal handler without SA_RESTART interrupts the
    // wait; the lock is given back a little later.
    struct sigaction sa = {}, old = {};
    sa.sa_handler = on_usr1;
    ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
    // A System V semaphore has no owner, so the test can play the other process by taking the lock
    // itself.
    struct sembuf take = { 0, -1, 0 };
    ASSERT_EQ(semop(fwtest::semaphore_set(key), &take, 1), 0);
    // Fetched before the thread starts, since inside it pthread_self would name the helper and not
    // the writer.
    pthread_t self = pthread_self();
    std::thread other([self] {
        // Wait (bounded) until the writer blocks on the lock, interrupt it, then free the lock.
        for (int i = 0; i < 2000 && fwtest::semaphore_waiters(key, 0) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        pthread_kill(self, SIGUSR1);
        // The lock stays taken for 20 ms after the signal. A write that gave up when interrupted
        // would return its error in this time, while a correct one goes back to waiting.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        struct sembuf g = { 0, +1, 0 };
        semop(fwtest::semaphore_set(key), &g, 1);
    });
    rec[8] = 0x0F;
    rec[9] = 0xFF;
    EXPECT_EQ(iolib_write8008D(h, 1, rec), 0);
    other.join();
    sigaction(SIGUSR1, &old, nullptr);
    EXPECT_EQ(image()[data_of(1, true, 1)], 0x0F);
    // The test's take and give cancel out, and so must the library's; a value of 1 shows that the
    // interrupted wait did not upset the count.
    EXPECT_EQ(fwtest::semaphore_value(key, 0), 1);
}

TEST_F(IolibTest, SemaphoresThatCannotBeSetFreeAndARemovalThatFails)
{
    // A new set starts with both semaphores taken: a start-up that cannot set them free would wait
    // for ever on the count lock, so it reports the set as not obtainable.
    make_standard();
    fwtest::fail_semctl(EPERM);
    // The same code as for a set that could not be made at all.
    EXPECT_EQ(iolib_init(), -28);
    EXPECT_EQ(events(), (EventList{ { kEvSemGet, 0 } }));
    EXPECT_EQ(iolib_init(), 0);
    EXPECT_EQ(fwtest::semaphore_value(key, 1), 1);
    // A removal that fails: the close has released the image all the same.
    int h = open_module(1);
    fwtest::fail_semctl(EPERM);
    // The close answers 0 although the set could not be removed, so a caller does not learn of the
    // set left behind.
    EXPECT_EQ(iolib_close(h), 0);
    EXPECT_FALSE(image_mapped());
    EXPECT_GE(fwtest::semaphore_set(key), 0);
    EXPECT_EQ(iolib_init(), 0); // the next start-up uses the set left behind
    EXPECT_EQ(fwtest::semaphore_value(key, 0), 1);
}
