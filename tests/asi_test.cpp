// The AS-Interface master: start, open counts, the master and slave checks, the nibble tables,
// default values, the control call and the watchdog, against the simulated master.
// fwtest-sysv
#include "io_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

namespace {

using namespace io_support;
using fwsim::io::get32;
using fwsim::io::put32;

// The tests compare events as pairs of id and value. The value is often the size of the return
// code, so -106 appears with 106, but kEvNotOpen carries the slave number, such as 1001, and
// kEvMaster the error nibble of the status byte.
constexpr std::uint32_t kEvAsiStart = 0x7D020062;
constexpr std::uint32_t kEvNotReady = 0x7D020055;
constexpr std::uint32_t kEvMaster = 0x7D02006B;
constexpr std::uint32_t kEvNotOpen = 0x7D020094;
constexpr std::uint32_t kEvNoBlock = 0x7D02009B;
constexpr std::uint32_t kEvDevice = 0x7D02009E;
constexpr std::uint32_t kEvSemGet = 0x7D02009F;
constexpr std::uint32_t kEvLock = 0x7D0200A0;
constexpr std::uint32_t kEvUnlock = 0x7D0200A1;
constexpr std::uint32_t kEvWdTime = 0x1E0200BE;
constexpr std::uint32_t kEvWdUnconfigured = 0x1E020042;

// Each test first describes the board with make_master, then runs the library start, and
// afterwards checks the library's answers against the simulated master's memory, the shared block,
// the semaphores and the logged events. Slave n is addressed as module 1000 + n.
class AsiTest : public IoTest {
protected:
    // Slaves 1-4 usable; 5 clear in A, 6 clear in B, 7 set in C; inputs of 1 and 2.
    void make_master(bool with_feature = true)
    {
        fwtest::BoardBuilder b;
        b.bus(0).module(0x10).input(0x0008);
        // Slave n is bit n % 8 of byte n / 8 in each bitmap. Slave 8 is in none of the three,
        // which gives the bitmap test a slave that is missing everywhere.
        b.asi()
            .bitmap('a', { 1, 2, 3, 4, 6, 7 })
            .bitmap('b', { 1, 2, 3, 4, 5, 7 })
            .bitmap('c', { 7 })
            .input(1, 0x3)
            .input(2, 0xC);
        fwsim::eeprom::Bitmap features{};
        // Bit 8 is bit 0 of byte 1. Without it iolib_init leaves the master alone, and a test can
        // call asi_init by itself and see its result directly.
        if (with_feature)
            features[1] = 0x01; // bit 8
        make(b, &features);
    }

    void start() { ASSERT_EQ(iolib_init(), 0); }

    int open_slave(int n) { return open_module(n); }

    // Semaphore 1 is the lock. When a test makes the library's release fail, the lock stays at 0,
    // and the next call that takes it would block; this adds the missing +1 by hand.
    static void give_asi_lock_back()
    {
        struct sembuf give = { 1, +1, 0 };
        ASSERT_EQ(semop(fwtest::semaphore_set(asikey), &give, 1), 0);
    }

    // The count lies in the shared block in big-endian order and covers the opens of all slaves
    // together. It is fetched anew on each call, so it shows the state after the latest open or
    // close.
    std::uint32_t block_opens() const { return be32(&asi_shm()[fw::io::kAsiOpenCount]); }
};

// ---- Start ------------------------------------------------------------------------------------

TEST_F(AsiTest, InitStartsTheMasterOnFeatureBitEight)
{
    make_master();
    // No set exists before the start, so the set found afterwards, with both semaphores at 1, is
    // the work of iolib_init.
    EXPECT_EQ(fwtest::semaphore_set(asikey), -1);
    start();
    EXPECT_GE(fwtest::semaphore_set(asikey), 0);
    EXPECT_EQ(fwtest::semaphore_value(asikey, 0), 1);
    EXPECT_EQ(fwtest::semaphore_value(asikey, 1), 1);
    EXPECT_EQ(board.request_count("rtai_shm", 187), 2u); // the image and "ASI-SHM"
}

TEST_F(AsiTest, WithoutTheFeatureTheMasterIsNotStarted)
{
    make_master(false);
    start();
    EXPECT_EQ(fwtest::semaphore_set(asikey), -1);
    // The single request is the one for the image; the AS-Interface block is not asked for.
    EXPECT_EQ(board.request_count("rtai_shm", 187), 1u);
}

TEST_F(AsiTest, InitFailuresAndTheirCodes)
{
    make_master();
    {
        // The inner scope ends this mapping before the library starts, so the cleared ready word
        // reaches iolib_init through the shared block alone.
        fwsim::io::Mapping shm = map_asi_shm();
        put32(shm.data() + fw::io::kAsiReady, 0);
    }
    // The failure is logged twice after the image event: first with 114, then by the start with
    // the negative result itself, stored unsigned as 0xFFFFFF8E.
    EXPECT_EQ(iolib_init(), -114);
    EXPECT_EQ(events(),
        (EventList{ { 0x1E01000F, 150 }, { kEvNotReady, 114 }, { kEvAsiStart, static_cast<std::uint32_t>(-114) } }));
    int status = 0;
    EXPECT_NE(iolib_open(1, &status), 0) << "the start-up did count";
    EXPECT_EQ(status, 0);
    {
        fwsim::io::Mapping shm = map_asi_shm();
        put32(shm.data() + fw::io::kAsiReady, 1);
    }
    // The retry completes; "ASI-SHM" stays attached once.
    board.clear_events();
    EXPECT_EQ(iolib_init(), 0);
    EXPECT_EQ(board.request_count("rtai_shm", 187), 2u);
    // A start on a library that is already running also returns 0, and its last event is
    // 0x1E00000F with value 0.
    EXPECT_EQ(iolib_init(), 0);
    EXPECT_EQ(events().back(), (std::pair{ 0x1E00000Fu, 0u }));
}

TEST_F(AsiTest, AsiInitResults)
{
    // With the feature off, iolib_init attaches the image but does not start the master, so every
    // case below exercises a direct asi_init call.
    make_master(false);
    start();
    // The arm member is a plain function pointer, so the lambdas in the table must not capture
    // anything.
    struct Case {
        const char* what;
        void (*arm)();
        int result;
        std::pair<std::uint32_t, std::uint32_t> event;
    };
    // In fail_semop the second argument picks the semaphore and the third the operation: -1 hits
    // the taking of the lock, +1 its release. The last case follows a failed release without any
    // repair and still succeeds, so asi_init has to set the semaphores up itself.
    const Case cases[] = {
        { "semget", [] { fwtest::fail_semget(ENOSPC); }, -106, { kEvSemGet, 106 } },
        { "semaphores not set free", [] { fwtest::fail_semctl(EPERM); }, -106, { kEvSemGet, 106 } },
        { "lock", [] { fwtest::fail_semop(EINVAL, 1, -1); }, -107, { kEvLock, 107 } },
        { "give back", [] { fwtest::fail_semop(ERANGE, 1, +1); }, -108, { kEvUnlock, 108 } },
        { "fine", [] {}, 0, { 0, 0 } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        board.clear_events();
        c.arm();
        EXPECT_EQ(asi_init(), c.result);
        // Disarming after each call keeps a failure that was not used up from leaking into the
        // next case.
        fwtest::clear_sem_faults();
        if (c.result != 0)
            EXPECT_EQ(events(), (EventList{ c.event }));
        else
            EXPECT_EQ(events(), EventList{});
    }
}

TEST_F(AsiTest, AsiInitWithoutTheBlock)
{
    make_master(false);
    // The failure is armed for one open, so the second asi_init below succeeds. Here the event
    // value is 0 and not 113, and the reason goes to stderr as well.
    board.fail_open("rtai_shm", ENOENT, 1);
    std::string err = fwtest::capture_stderr([] { EXPECT_EQ(asi_init(), -113); });
    EXPECT_EQ(err, "rtai_malloc() fail (maybe /dev/rtai_shm missing)!\n");
    EXPECT_EQ(events(), (EventList{ { kEvNoBlock, 0 } }));
    EXPECT_EQ(asi_init(), 0);
}

TEST_F(AsiTest, InitWhileSlavesAreOpenAnswers115AndIolibInitAcceptsIt)
{
    make_master();
    start();
    open_slave(1001);
    // The positive 115 is a notice, not a failure: the semaphores and counts in use by the open
    // slave must not be reset. iolib_init below turns it into 0 and logs no kEvAsiStart.
    EXPECT_EQ(asi_init(), 115);
    EXPECT_EQ(iolib_close(0), 0); // opens: the slave's count in the image's opens
    EXPECT_FALSE(image_mapped());
    board.clear_events();
    EXPECT_EQ(iolib_init(), 0);
    EXPECT_EQ(events(), (EventList{ { 0x1E01000F, 150 } }));
}

// ---- Open and close ---------------------------------------------------------------------------

TEST_F(AsiTest, OpensAreCountedPerSlaveProcessAndBlock)
{
    make_master();
    start();
    // The start does not map the master's memory. The first slave open of the process does, and
    // the process's last close clears the pointer again.
    EXPECT_EQ(pDpm_Asi, nullptr);
    int status = 1;
    EXPECT_EQ(iolib_open(1001, &status), 1001);
    EXPECT_EQ(status, 0);
    EXPECT_NE(pDpm_Asi, nullptr);
    EXPECT_EQ(asi_open(1001, &status), 1001);
    EXPECT_EQ(asi_open(1062, &status), 1062);
    // Two opens of slave 1001, one through iolib_open and one direct, plus one of 1062 make 3. Two
    // closes of 1001 bring it to 1, and the refused third close must leave it there.
    EXPECT_EQ(block_opens(), 3u);
    EXPECT_EQ(board.open_count("asival"), 1u); // mapped once per process
    EXPECT_EQ(asi_close(1001), 0);
    EXPECT_EQ(asi_close(1001), 0);
    board.clear_events();
    EXPECT_EQ(asi_close(1001), -109);
    EXPECT_EQ(events(), (EventList{ { kEvNotOpen, 1001 } }));
    EXPECT_NE(pDpm_Asi, nullptr);
    EXPECT_EQ(block_opens(), 1u);
    EXPECT_EQ(asi_close(1062), 0);
    EXPECT_EQ(pDpm_Asi, nullptr);
    EXPECT_EQ(block_opens(), 0u);
    EXPECT_EQ(fwtest::semaphore_set(asikey), -1); // the last close of all removes the set
    unsigned char b = 0;
    // After the last close the pointer is null, so the read has to refuse on the open count before
    // it touches the master's memory.
    EXPECT_EQ(asi_read(1001, &b), -109);
    // The next start sets the semaphores up again.
    EXPECT_EQ(asi_init(), 0);
    EXPECT_EQ(fwtest::semaphore_value(asikey, 1), 1);
}

TEST_F(AsiTest, NumbersOutsideTheSlaves)
{
    make_master();
    start();
    int status = 0;
    // Valid numbers run from 1001 to 1062. The sign of the answer depends on the call: open
    // returns 0 and puts +105 in the status, close and asi_SetDefaultVal return +105, while read,
    // write and the control call return -105.
    EXPECT_EQ(asi_open(1063, &status), 0);
    EXPECT_EQ(status, 105);
    EXPECT_EQ(asi_open(1000, &status), 0);
    EXPECT_EQ(status, 105);
    EXPECT_EQ(asi_close(1063), 105);
    unsigned char b = 0;
    unsigned char rec[4] = {};
    EXPECT_EQ(asi_read(1063, &b), -105);
    EXPECT_EQ(asi_write(1000, 1, 1), -105);
    EXPECT_EQ(asi_SetDefaultVal(1063, rec), 105);
    int result = 0;
    EXPECT_EQ(asi_io_ctrl(1063, 1, 2, &result), -105);
    // iolib_open turns the number down with its own code, -22, and the 105 of asi_open does not
    // show.
    EXPECT_EQ(iolib_open(1063, &status), 0);
    EXPECT_EQ(status, -22);
    EXPECT_EQ(events(), (EventList{ { 0x1E01000F, 150 } }));
}

TEST_F(AsiTest, OpenFailures)
{
    make_master();
    start();
    int status = 0;
    board.fail_open("asival", ENOENT, 1);
    EXPECT_EQ(asi_open(1001, &status), 0);
    EXPECT_EQ(status, 110);
    // The descriptor count is taken before the failing mmap, so a device left open on that path
    // would show up as one more.
    int fds = fwtest::open_fd_count();
    board.fail_mmap("asival", ENOMEM, 1);
    EXPECT_EQ(asi_open(1001, &status), 0);
    EXPECT_EQ(status, 112);
    EXPECT_EQ(fwtest::open_fd_count(), fds); // the device closed again
    EXPECT_EQ(pDpm_Asi, nullptr);
    board.clear_events();
    fwtest::remove_io_semaphore_sets(); // the cached set is gone, so the library looks again
    fwtest::fail_semget(EACCES);
    std::string out = fwtest::capture_stdout([&] { EXPECT_EQ(asi_open(1001, &status), 0); });
    EXPECT_EQ(status, 106);
    EXPECT_EQ(out, "asi semget in open fail\n");
    // The set was removed above, so a start is needed to create it again before the two lock
    // failures can be tried.
    ASSERT_EQ(asi_init(), 0);
    fwtest::fail_semop(EINVAL, 1, -1);
    EXPECT_EQ(asi_open(1001, &status), 0);
    EXPECT_EQ(status, 107);
    fwtest::fail_semop(ERANGE, 1, +1);
    EXPECT_EQ(asi_open(1001, &status), 0);
    EXPECT_EQ(status, 108);
    give_asi_lock_back();
    EXPECT_EQ(events(), (EventList{ { kEvSemGet, 106 }, { kEvLock, 107 }, { kEvUnlock, 108 } }));
    EXPECT_EQ(board.events().size(), 3u);
}

TEST_F(AsiTest, CloseLockFailures)
{
    make_master();
    start();
    open_slave(1001);
    board.clear_events();
    // A failed take leaves the slave open, which is why the next close can still get as far as the
    // release. That one returns -108 although the slave is already closed.
    fwtest::fail_semop(EINVAL, 1, -1);
    EXPECT_EQ(asi_close(1001), -107);
    fwtest::fail_semop(ERANGE, 1, +1);
    EXPECT_EQ(asi_close(1001), -108);
    give_asi_lock_back();
    EXPECT_EQ(events(), (EventList{ { kEvLock, 107 }, { kEvUnlock, 108 } }));
    EXPECT_EQ(pDpm_Asi, nullptr); // the second close went through
    opened_slaves.clear();
}

// ---- Reading and writing ----------------------------------------------------------------------

TEST_F(AsiTest, WriteInvertsAndRewritesTheWholeNibble)
{
    make_master();
    start();
    open_slave(1001);
    open_slave(1002);
    // The arguments are value and mask. The master gets the inverse of value & mask: 5 & 0xF = 5
    // becomes 0xA. Slave n sits in byte 36 + n / 2, odd slaves in the low nibble and even ones in
    // the high nibble.
    ASSERT_EQ(asi_write(1001, 0x05, 0x0F), 0);
    Bytes m = asi_master();
    EXPECT_EQ(m[36], 0xFA); // slave 1 in the low nibble of byte 36
    EXPECT_EQ(m[37], 0xFF); // slaves 2 and 3 still off
    unsigned char b = 0;
    ASSERT_EQ(asi_read(1001, &b), 0);
    // A read returns the outputs, inverted back, in the high nibble and the inputs in the low one.
    EXPECT_EQ(b, 0x53); // written 5, inputs 3
    ASSERT_EQ(asi_write(1002, 0x01, 0x01), 0);
    m = asi_master();
    EXPECT_EQ(m[37], 0xEF); // slave 2: the high nibble of byte 37
    EXPECT_EQ(m[36], 0xFA);
    ASSERT_EQ(asi_read(1002, &b), 0);
    EXPECT_EQ(b, 0x1C);
    // Bits outside the mask are switched off.
    ASSERT_EQ(asi_write(1001, 0x0F, 0x02), 0);
    // 0xF & 0x2 = 2, inverted 0xD. The 5 written earlier is gone, so the mask does not preserve
    // old bits.
    EXPECT_EQ(asi_master()[36] & 0x0F, 0xD);
    // Through the module functions.
    unsigned char rec[4] = { 0x0C, 0x0F, 0, 0 };
    // The record holds the value in byte 0 and the mask in byte 1: 0xC under 0xF is stored
    // inverted as 0x3. The read below accepts 99 as its second argument.
    ASSERT_EQ(iolib_writeAsiD(1001, 1, rec), 0);
    EXPECT_EQ(asi_master()[36] & 0x0F, 0x3);
    ASSERT_EQ(iolib_readAsiD(1001, 99, rec), 0);
    EXPECT_EQ(rec[0], 0xC3);
    EXPECT_EQ(iolib_readAsiD(1001, 1, nullptr), -37);
    EXPECT_EQ(asi_read(1001, nullptr), -37);
    EXPECT_EQ(fwtest::semaphore_value(asikey, 1), 1);
}

TEST_F(AsiTest, ReadWithoutAnOpenSlaveTouchesNothing)
{
    make_master();
    start();
    unsigned char b = 0x77;
    EXPECT_EQ(asi_read(1001, &b), -109);
    EXPECT_EQ(asi_write(1001, 1, 1), -109);
    EXPECT_EQ(b, 0x77);
    open_slave(1002);
    EXPECT_EQ(asi_read(1001, &b), -109); // open, but another slave
    EXPECT_EQ(b, 0x77);
    // Read and write refuse a slave that is not open without logging, unlike asi_close and
    // asi_io_ctrl, which report kEvNotOpen.
    EXPECT_EQ(events(), (EventList{ { 0x1E01000F, 150 } }));
}

TEST_F(AsiTest, MasterErrors)
{
    make_master();
    start();
    open_slave(1001);
    fwsim::io::Mapping dpm = map_asi_master();
    // The lowest set bit of the upper nibble decides the code: 0x30 gives -101 for 0x10, 0xE0
    // gives -102 for 0x20. The event keeps the whole nibble, and the 3 in the lower nibble is no
    // error.
    const std::pair<unsigned, int> table[] = { { 0x10, -101 }, { 0x30, -101 }, { 0x20, -102 }, { 0xE0, -102 },
        { 0x40, -103 }, { 0xC0, -103 }, { 0x80, -104 }, { 0xF0, -101 } };
    for (auto [nibble, rc] : table) {
        SCOPED_TRACE(nibble);
        dpm.data()[2] = static_cast<unsigned char>(nibble | 0x03);
        board.clear_events();
        unsigned char b = 0;
        int result = 0;
        EXPECT_EQ(asi_read(1001, &b), rc);
        EXPECT_EQ(asi_write(1001, 1, 1), rc);
        EXPECT_EQ(asi_io_ctrl(1001, 0, 0, &result), rc);
        EXPECT_EQ(events(), (EventList{ { kEvMaster, nibble }, { kEvMaster, nibble }, { kEvMaster, nibble } }));
    }
    dpm.data()[2] = 0x03;
    unsigned char b = 0;
    EXPECT_EQ(asi_read(1001, &b), 0);
}

TEST_F(AsiTest, TheMasterCheckIsRepeatedUnderTheLock)
{
    make_master();
    start();
    open_slave(1001);
    // It is static so that the hook below, a lambda without captures, can reach it.
    static unsigned char* status_byte;
    fwsim::io::Mapping dpm = map_asi_master();
    status_byte = dpm.data() + 2;
    // The master fails just as the read takes its lock.
    fwtest::on_semop([](int, const struct sembuf* ops, size_t) {
        // The hook reacts to the taking of the lock alone, so the check before the lock still sees
        // a good master and the error can come only from the check made while holding it.
        if (ops[0].sem_num == 1 && ops[0].sem_op == -1)
            *status_byte |= 0x40;
    });
    unsigned char b = 0x55;
    EXPECT_EQ(asi_read(1001, &b), -103);
    fwtest::on_semop(nullptr);
    EXPECT_EQ(b, 0x55);
    EXPECT_EQ(fwtest::semaphore_value(asikey, 1), 1); // given back
    EXPECT_EQ(events().back(), (std::pair{ kEvMaster, 0x40u }));
}

TEST_F(AsiTest, SlaveBitmapsInTheirOrder)
{
    make_master();
    start();
    for (int n : { 1005, 1006, 1007, 1008 })
        open_slave(n);
    unsigned char b = 0;
    int result = 0;
    // The checks run C, then B, then A. Slave 8 is missing from both A and B and gets B's -119,
    // not A's -117. Once it is set in C as well, the answer changes to -118.
    const std::pair<int, int> table[] = { { 1005, -117 }, { 1006, -119 }, { 1007, -118 }, { 1008, -119 } };
    for (auto [n, rc] : table) {
        SCOPED_TRACE(n);
        EXPECT_EQ(asi_read(n, &b), rc);
        EXPECT_EQ(asi_write(n, 1, 1), rc);
        EXPECT_EQ(asi_io_ctrl(n, 0, 0, &result), rc);
    }
    EXPECT_EQ(asi_master()[36 + 2], 0xFF); // nothing written for 1005 (byte 38 high), 1004/1005
    // Changing the bitmaps as the driver would.
    fwsim::io::Mapping dpm = map_asi_master();
    // Slave 5 is bit 5 of byte 0. The changed bitmap counts at the next read, without opening the
    // slave again.
    dpm.data()[fw::io::kDpmBitmapA] |= 1 << 5;
    EXPECT_EQ(asi_read(1005, &b), 0);
    dpm.data()[fw::io::kDpmBitmapC + 1] |= 1; // slave 8
    EXPECT_EQ(asi_read(1008, &b), -118);
}

TEST_F(AsiTest, ReadAndWriteLockFailures)
{
    make_master();
    start();
    open_slave(1001);
    unsigned char b = 0;
    board.clear_events();
    fwtest::fail_semop(EINVAL, 1, -1);
    EXPECT_EQ(asi_read(1001, &b), -107);
    fwtest::fail_semop(EINVAL, 1, -1);
    EXPECT_EQ(asi_write(1001, 1, 1), -107);
    EXPECT_EQ(asi_master()[36], 0xFF);
    // A failed release comes after the write: the call returns -108, yet byte 36 already holds
    // 0xFE, the inverse of 1. A failed take above left it at 0xFF.
    fwtest::fail_semop(ERANGE, 1, +1);
    EXPECT_EQ(asi_write(1001, 1, 1), -108);
    give_asi_lock_back();
    EXPECT_EQ(asi_master()[36], 0xFE);
    EXPECT_EQ(events(), (EventList{ { kEvLock, 107 }, { kEvLock, 107 }, { kEvUnlock, 108 } }));
}

TEST_F(AsiTest, DefaultValuesGoInvertedIntoTheBlock)
{
    make_master();
    start();
    // The default value is byte 2 of the record, and no slave has to be open. 0x35 counts as 5 and
    // is stored as 0xA; slave n uses byte 4 + n / 2 of the block, so slave 62 lands in byte 35.
    unsigned char rec[4] = { 0, 0, 0x35, 0 }; // the low nibble counts
    ASSERT_EQ(asi_SetDefaultVal(1001, rec), 0);
    rec[2] = 0x0C;
    ASSERT_EQ(asi_SetDefaultVal(1062, rec), 0);
    Bytes shm = asi_shm();
    EXPECT_EQ(shm[4], 0xFA); // slave 1: low nibble of byte 4
    EXPECT_EQ(shm[4 + 31], 0x3F); // slave 62: high nibble of byte 35
    fwtest::fail_semop(EINVAL, 1, -1);
    EXPECT_EQ(asi_SetDefaultVal(1001, rec), -107);
    fwtest::remove_io_semaphore_sets();
    fwtest::fail_semget(ENOENT);
    EXPECT_EQ(asi_SetDefaultVal(1001, rec), -106);
    EXPECT_EQ(asi_shm()[4], 0xFA);
}

TEST_F(AsiTest, BlockOperationsBeforeTheStart)
{
    make_master(false);
    unsigned char rec[4] = {};
    EXPECT_EQ(asi_SetDefaultVal(1001, rec), -114);
    EXPECT_EQ(asi_init_Watchdog(10), -114);
    EXPECT_EQ(asi_Watchdog_trig(), -114);
    EXPECT_EQ(asi_Watchdog_reinit(), -114);
    // The four refused calls log one event each; this check is not limited to a single report.
    EXPECT_EQ(events(), (EventList(4, { kEvNotReady, 114 })));
}

TEST_F(AsiTest, ControlCallsAreNotSupported)
{
    make_master();
    start();
    int result = 0;
    EXPECT_EQ(asi_io_ctrl(1001, 1, 2, &result), -109);
    EXPECT_EQ(events().back(), (std::pair{ kEvNotOpen, 1001u }));
    open_slave(1001);
    // An open slave on a good master gets as far as -12, which is also stored in the result if
    // there is a place for it; a null pointer is accepted.
    EXPECT_EQ(asi_io_ctrl(1001, 1, 2, &result), -12);
    EXPECT_EQ(result, -12);
    EXPECT_EQ(asi_io_ctrl(1001, 0, 0, nullptr), -12);
}

// ---- Watchdog ---------------------------------------------------------------------------------

TEST_F(AsiTest, WatchdogLife)
{
    make_master();
    start();
    board.clear_events();
    // Two triggers without a configured time give one event, and the re-init gives none. A time of
    // 0 is refused with an event of its own.
    EXPECT_EQ(asi_Watchdog_trig(), -43);
    EXPECT_EQ(asi_Watchdog_trig(), -43);
    EXPECT_EQ(asi_Watchdog_reinit(), -43);
    EXPECT_EQ(asi_init_Watchdog(0), -37);
    EXPECT_EQ(events(), (EventList{ { kEvWdUnconfigured, 5 }, { kEvWdTime, 0 } }));
    ASSERT_EQ(asi_init_Watchdog(3), 0);
    EXPECT_EQ(asi_Watchdog_trig(), 0);
    Bytes shm = asi_shm();
    EXPECT_EQ(be32(&shm[fw::io::kAsiWdCtrl]), 2u);
    EXPECT_EQ(be32(&shm[fw::io::kAsiWdCounter]), 3u);
    fwsim::io::BusDriver driver(board);
    // Each cycle lowers the counter by one. Two cycles leave 1 of 3, the trigger reloads it to 3,
    // and the three cycles that follow let it expire: control goes from 2, running, to 6, running
    // and expired.
    driver.cycle();
    driver.cycle();
    EXPECT_EQ(asi_Watchdog_trig(), 0); // reloaded in time
    for (int i = 0; i < 3; ++i)
        driver.cycle();
    EXPECT_EQ(be32(&asi_shm()[fw::io::kAsiWdCtrl]), 6u);
    EXPECT_EQ(asi_Watchdog_trig(), 44);
    EXPECT_EQ(asi_Watchdog_reinit(), 0);
    EXPECT_EQ(be32(&asi_shm()[fw::io::kAsiWdCtrl]), 0u);
    EXPECT_EQ(asi_Watchdog_trig(), 0);
    EXPECT_EQ(be32(&asi_shm()[fw::io::kAsiWdCtrl]), 2u);
    // Unconfigured again: reported once more only after a start.
    fwsim::io::Mapping s = map_asi_shm();
    // The time is cleared directly in the block because asi_init_Watchdog refuses 0. The triggers
    // that started the watchdog reset the report flag, so one new event appears.
    put32(s.data() + fw::io::kAsiWdTime, 0);
    board.clear_events();
    EXPECT_EQ(asi_Watchdog_trig(), -43);
    EXPECT_EQ(asi_Watchdog_trig(), -43);
    EXPECT_EQ(events(), (EventList{ { kEvWdUnconfigured, 5 } }));
}

} // namespace
