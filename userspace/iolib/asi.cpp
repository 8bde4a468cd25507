// The AS-Interface master: slaves 1001-1062 in the master memory of "/dev/asival", default
// values and the watchdog in "ASI-SHM", open counts per slave, per process and in the block, all
// changes under semaphore 1 of the AS-Interface set.
#include "firmware/iolib.h"

#include "firmware/eventlogger.h"

#include "common/byteorder.h"
#include "common/no_throw.h"
#include "common/paths.h"
#include "eeprom/rtai_shm.h"
#include "iolib/io_internal.h"

#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/sem.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <string>

extern "C" {
// Gives a process counted, locked access to four-bit AS-Interface slaves. asi_init comes first: it
// attaches the shared block and creates the semaphore set. The first asi_open maps the master
// memory, after which asi_read and asi_write check master and slave state, take the lock and
// handle one nibble. asi_close undoes the counts, unmapping with the process's last slave and
// removing the set once the block's count is down to zero. The watchdog calls need only the block
// and work on its words without the lock.
FW_API key_t asikey = fw::io::kAsiSemKey;
FW_API struct sembuf lock_asibuf = { 1, -1, 0 };
FW_API struct sembuf rel_asibuf = { 1, +1, 0 };
// This pair works on semaphore 0 of the set; the functions below lock with semaphore 1 only.
FW_API struct sembuf lock_asiwrite = { 0, -1, 0 };
FW_API struct sembuf rel_asiwrite = { 0, +1, 0 };
// Mirrors Asi::dpm for outside users: asi_open sets it and unmap_master clears it, so it is null
// while nothing is mapped.
FW_API unsigned char* pDpm_Asi = nullptr;
}

namespace {

using namespace fw::io;

constexpr unsigned kEvBlockNotReady = 0x7D020055;
constexpr unsigned kEvMasterError = 0x7D02006B;
constexpr unsigned kEvNotOpen = 0x7D020094;
constexpr unsigned kEvNoBlock = 0x7D02009B;
constexpr unsigned kEvDevice = 0x7D02009E;
constexpr unsigned kEvSemGetAsi = 0x7D02009F;
constexpr unsigned kEvLockAsi = 0x7D0200A0;
constexpr unsigned kEvUnlockAsi = 0x7D0200A1;
constexpr unsigned kEvWdTime = 0x1E0200BE;
constexpr unsigned kEvWdUnconfigured = 0x1E020042;

// With no SEM_NOWAIT-style flag the operation sleeps until the semaphore is free, and with no
// SEM_UNDO the kernel returns nothing at exit, so each path out of a locked section has to release
// it.
constexpr struct sembuf kLock = { 1, -1, 0 };
constexpr struct sembuf kRelease = { 1, +1, 0 };

// The process's view of the master.
struct Asi {
    unsigned char* dpm = nullptr; // master memory, while a slave is open in this process
    int fd = -1; // "/dev/asival"
    unsigned char* shm = nullptr; // "ASI-SHM", attached by asi_init, kept for the process's life
    int opens = 0; // slaves open in this process
    // 63 elements let the index 1-62 be used directly; element 0 stays unused.
    std::array<int, 63> slave_opens{}; // by slave index 1-62
    // Keeps repeated triggers from storing the same event each time; cleared when a trigger starts
    // the watchdog.
    bool unconfigured_reported = false;
    int semid = -1;
};

Asi& asi()
{
    static Asi a;
    return a;
}

bool valid(int number)
{
    return number >= kFirstSlave && number <= kLastSlave;
}

// Maps 1001 to 1 and 1062 to 62. The number has to pass valid first, because the result indexes
// slave_opens and the nibble tables.
unsigned index_of(int number)
{
    return static_cast<unsigned>(number - 1000);
}

// Dereferences the attached block, so callers make sure that shm is not null.
std::uint32_t shm_word(std::size_t offset)
{
    return load_once<std::uint32_t>(asi().shm + offset);
}

void set_shm_word(std::size_t offset, std::uint32_t v)
{
    store_once<std::uint32_t>(asi().shm + offset, v);
}

// The semaphore set (created by asi_init; cached, and looked up again once it was removed).
int asi_semset(bool create = false)
{
    Asi& a = asi();
    // Without IPC_EXCL, creating also finds a set that another process has already made.
    if (create || a.semid < 0)
        a.semid = ::semget(kAsiSemKey, 2, create ? (IPC_CREAT | 0666) : 0);
    return a.semid;
}

// semop on the cached set, retried on EINTR and on the set found again when it was made anew:
// 0, -1, or kSetGone when the set no longer exists.
int semop_retry(const struct sembuf& op)
{
    Asi& a = asi();
    struct sembuf o = op;
    for (;;) {
        if (::semop(a.semid, &o, 1) == 0)
            return 0;
        if (errno == EINTR)
            continue;
        if (errno == EINVAL || errno == EIDRM) {
            // Either error can mean that the cached id is stale, as after another process's last
            // asi_close removed the set. Looking up the key finds a successor.
            int fresh = ::semget(kAsiSemKey, 2, 0);
            if (fresh < 0) {
                a.semid = -1;
                return kSetGone;
            }
            // The same id again means that the set was not replaced, so the error is real;
            // retrying would loop for ever.
            if (fresh != a.semid) {
                a.semid = fresh;
                continue;
            }
        }
        return -1;
    }
}

// The lock: 0, or 106 (no set) or 107 (not taken) with their events.
int take_lock()
{
    int rc = asi_semset() < 0 ? kSetGone : semop_retry(kLock);
    if (rc == kSetGone) {
        store_event(kEvSemGetAsi, 106);
        return 106;
    }
    if (rc != 0) {
        store_event(kEvLockAsi, 107);
        return 107;
    }
    return 0;
}

// Turns the positive code into the negative form most calls return, 106 into -106, while asi_open
// passes the positive one on in its status.
int lock()
{
    return -take_lock();
}

int unlock()
{
    if (semop_retry(kRelease) != 0) {
        store_event(kEvUnlockAsi, 108);
        return -108;
    }
    return 0;
}

// The upper four bits of the first input byte are error flags. The event carries all of them, but
// the return value names just the lowest: 0x30 gives -101. The master memory must be mapped.
int master_check()
{
    unsigned s = load_once<std::uint8_t>(asi().dpm + kDpmInputs) & 0xF0u;
    if (s == 0)
        return 0;
    store_event(kEvMasterError, s);
    if (s & 0x10)
        return -101;
    if (s & 0x20)
        return -102;
    if (s & 0x40)
        return -103;
    return -104;
}

// The order decides which code wins: a slave with its bit set in bitmap C gives -118 whatever the
// other two bitmaps say.
int slave_check(unsigned n)
{
    const unsigned char* dpm = asi().dpm;
    auto bit = [&](std::size_t bitmap) { return (dpm[bitmap_byte(bitmap, n)] & bitmap_mask(n)) != 0; };
    if (bit(kDpmBitmapC))
        return -118;
    if (!bit(kDpmBitmapB))
        return -119;
    if (!bit(kDpmBitmapA))
        return -117;
    return 0;
}

// Steps 1-3 of a slave access (read and write).
int access_checks(int number)
{
    if (!valid(number))
        return -105;
    Asi& a = asi();
    // Has to come before master_check and slave_check, which read through this pointer.
    if (a.dpm == nullptr)
        return -109;
    if (int rc = master_check())
        return rc;
    if (int rc = slave_check(index_of(number)))
        return rc;
    // Tested last, so a master or slave error is reported ahead of "not open".
    if (a.slave_opens[index_of(number)] == 0)
        return -109;
    return 0;
}

unsigned get_nibble(const unsigned char* table, unsigned n)
{
    return (table[n / 2] >> nibble_shift(n)) & 0x0Fu;
}

// Rewrites the whole byte and so also the neighbouring slave's nibble; without the lock, a
// simultaneous change to that one could be lost. Byte 0xAB with shift 4 and nibble 3 becomes 0x3B.
void put_nibble(unsigned char* table, unsigned n, unsigned nibble)
{
    unsigned shift = nibble_shift(n);
    unsigned char& byte = table[n / 2];
    byte = static_cast<unsigned char>((byte & ~(0x0Fu << shift)) | ((nibble & 0x0Fu) << shift));
}

// Checks shared by the watchdog operations: the block is attached and ready.
int ready_check()
{
    // The null test must stay first, as shm_word reads through the pointer.
    if (asi().shm == nullptr || shm_word(kAsiReady) != 1) {
        store_event(kEvBlockNotReady, 114);
        return -114;
    }
    return 0;
}

void unmap_master()
{
    Asi& a = asi();
    if (a.dpm != nullptr)
        ::munmap(a.dpm, kAsiMasterSize);
    if (a.fd >= 0)
        ::close(a.fd);
    a.dpm = nullptr;
    a.fd = -1;
    pDpm_Asi = nullptr;
}

} // namespace

extern "C" int asi_init(void)
{
    return fw::no_throw(-113, [] {
        Asi& a = asi();
        // Refuses to set up again while this process has slaves open, since the semaphores could
        // then be in use.
        if (a.opens > 0)
            return 115;
        if (a.shm == nullptr) {
            void* shm = fw::shm::attach(fw::shm::name_number(kAsiShmName), kAsiShmSize);
            if (shm == nullptr) {
                store_event(kEvNoBlock, 0);
                std::fputs("rtai_malloc() fail (maybe /dev/rtai_shm missing)!\n", stderr);
                return -113;
            }
            a.shm = static_cast<unsigned char*>(shm);
        }
        if (shm_word(kAsiReady) != 1) {
            store_event(kEvBlockNotReady, 114);
            return -114;
        }
        if (asi_semset(true) < 0) {
            store_event(kEvSemGetAsi, 106);
            return -106;
        }
        // Semaphores that cannot be set (a new set's start taken) would block for ever.
        if (shm_word(kAsiOpenCount) == 0 && set_both_free(a.semid) != 0) {
            store_event(kEvSemGetAsi, 106);
            return -106;
        }
        // Taking and releasing the lock once proves that the set works before asi_init reports
        // success; it waits if another process holds the lock.
        if (int rc = lock())
            return rc;
        return unlock();
    });
}

// Returns the slave number on success and 0 on failure, with the reason as a positive code in
// status. A slave may be opened repeatedly, and each open needs its own asi_close.
extern "C" int asi_open(int number, int* status)
{
    int ignored = 0;
    int& st = status ? *status : ignored;
    return fw::no_throw(0, [&] {
        Asi& a = asi();
        if (!valid(number)) {
            st = 105;
            return 0;
        }
        if (a.opens == 0 && a.dpm == nullptr) {
            std::string path = fw::resolve_path(kAsiNode);
            int fd = ::open(path.c_str(), O_RDWR | O_SYNC | O_CLOEXEC);
            if (fd < 0) {
                store_event(kEvDevice, 110);
                st = 110;
                return 0;
            }
            void* p = ::mmap(nullptr, kAsiMasterSize, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_LOCKED, fd, 0);
            if (p == MAP_FAILED) {
                store_event(kEvDevice, 112);
                st = 112;
                ::close(fd);
                return 0;
            }
            a.fd = fd;
            a.dpm = static_cast<unsigned char*>(p);
            pDpm_Asi = a.dpm;
        }
        if (int rc = take_lock()) {
            st = rc;
            if (rc == 106)
                std::fputs("asi semget in open fail\n", stdout);
            // Other slaves of this process still need the mapping, so it is dropped only when the
            // count is zero.
            if (a.opens == 0) // nothing open: the master memory goes again
                unmap_master();
            return 0;
        }
        ++a.slave_opens[index_of(number)];
        ++a.opens;
        // A process that has not run asi_init has no block attached and counts only for itself.
        if (a.shm != nullptr)
            set_shm_word(kAsiOpenCount, shm_word(kAsiOpenCount) + 1);
        if (unlock() != 0) {
            st = 108;
            return 0;
        }
        st = 0;
        return number;
    });
}

extern "C" int asi_close(int number)
{
    return fw::no_throw(-107, [&] {
        Asi& a = asi();
        // An invalid number gives a positive 105 here and in asi_SetDefaultVal, but -105 in
        // asi_read, asi_write and asi_io_ctrl.
        if (!valid(number))
            return 105;
        unsigned n = index_of(number);
        if (a.slave_opens[n] == 0 || a.opens == 0) {
            store_event(kEvNotOpen, static_cast<unsigned>(number));
            return -109;
        }
        if (int rc = lock())
            return rc;
        --a.slave_opens[n];
        --a.opens;
        std::uint32_t block_opens = 0;
        if (a.shm != nullptr) {
            block_opens = shm_word(kAsiOpenCount);
            // The test keeps the unsigned count from wrapping from 0 to 4294967295.
            if (block_opens > 0)
                set_shm_word(kAsiOpenCount, --block_opens);
        }
        if (a.opens == 0)
            unmap_master();
        if (int rc = unlock())
            return rc;
        // Removal has to follow the unlock, which still needs the set. Processes that cached the
        // old id notice in semop_retry.
        if (block_opens == 0) {
            ::semctl(a.semid, 0, IPC_RMID);
            a.semid = -1;
        }
        return 0;
    });
}

// Delivers the outputs in the upper nibble and the inputs in the lower one.
extern "C" int asi_read(int number, unsigned char* out)
{
    return fw::no_throw(-107, [&] {
        if (int rc = access_checks(number))
            return rc;
        if (out == nullptr)
            return -37;
        if (int rc = lock())
            return rc;
        // The master's state may have changed while this call waited for the lock, so it is
        // checked again; this exit has to release the lock itself.
        if (int rc = master_check()) {
            unlock();
            return rc;
        }
        const unsigned char* dpm = asi().dpm;
        unsigned n = index_of(number);
        // Outputs are stored inverted: a stored 0x5 reads back as 0xA, and with inputs 0x3 the
        // caller gets 0xA3.
        unsigned written = ~get_nibble(dpm + kDpmOutputs, n) & 0x0Fu;
        unsigned inputs = get_nibble(dpm + kDpmInputs, n);
        *out = static_cast<unsigned char>((written << 4) | inputs);
        return unlock();
    });
}

// Sets all four outputs at once: bits outside the mask are switched off, not kept. Value 0xD with
// mask 0x7 leaves 0x5 on, stored inverted as 0xA.
extern "C" int asi_write(int number, unsigned char value, unsigned char mask)
{
    return fw::no_throw(-107, [&] {
        if (int rc = access_checks(number))
            return rc;
        if (int rc = lock())
            return rc;
        // All four bits off (stored inverted: set), then the masked bits of the value on.
        put_nibble(asi().dpm + kDpmOutputs, index_of(number), ~(value & mask & 0x0Fu) & 0x0Fu);
        return unlock();
    });
}

// Works on the block alone, so the slave need not be open. The default is stored inverted like the
// outputs: 0x3 becomes 0xC.
extern "C" int asi_SetDefaultVal(int number, void* rec)
{
    return fw::no_throw(-107, [&] {
        if (!valid(number))
            return 105;
        if (asi().shm == nullptr) {
            store_event(kEvBlockNotReady, 114);
            return -114;
        }
        if (rec == nullptr)
            return -37;
        unsigned value = static_cast<const unsigned char*>(rec)[ASI_REC_DEFAULT] & 0x0Fu;
        if (int rc = lock())
            return rc;
        put_nibble(asi().shm + kAsiDefaults, index_of(number), ~value & 0x0Fu);
        return unlock();
    });
}

// Carries out no command: once the checks pass, the answer is -12, both returned and stored in
// result. It only reads the master memory and takes no lock.
extern "C" int asi_io_ctrl(int number, int /*command*/, int /*argument*/, int* result)
{
    if (!valid(number))
        return -105;
    Asi& a = asi();
    if (a.dpm == nullptr || a.slave_opens[index_of(number)] == 0) {
        store_event(kEvNotOpen, static_cast<unsigned>(number));
        return -109;
    }
    if (int rc = master_check())
        return rc;
    if (int rc = slave_check(index_of(number)))
        return rc;
    if (result != nullptr)
        *result = -12;
    return -12;
}

extern "C" int asi_init_Watchdog(unsigned int time)
{
    if (int rc = ready_check())
        return rc;
    // Zero is refused because a zero time in the block is what marks the watchdog as unconfigured
    // for the two calls below.
    if (time == 0) {
        store_event(kEvWdTime, 0);
        return -37;
    }
    set_shm_word(kAsiWdTime, time);
    return 0;
}

// Reloads the counter with the configured time, and the first call also sets the running bit.
// Returns 0, or 44 while the expired bit is set; triggering does not clear that bit.
extern "C" int asi_Watchdog_trig(void)
{
    if (int rc = ready_check())
        return rc;
    Asi& a = asi();
    std::uint32_t time = shm_word(kAsiWdTime);
    if (time == 0) {
        if (!a.unconfigured_reported) {
            a.unconfigured_reported = true;
            store_event(kEvWdUnconfigured, 5);
        }
        return -43;
    }
    std::uint32_t bits = shm_word(kAsiWdCtrl);
    if (!(bits & kCtrlWatchdogRunning)) {
        set_shm_word(kAsiWdCtrl, bits | kCtrlWatchdogRunning);
        a.unconfigured_reported = false;
    }
    set_shm_word(kAsiWdCounter, time);
    return (shm_word(kAsiWdCtrl) & kCtrlWatchdogExpired) ? 44 : 0;
}

extern "C" int asi_Watchdog_reinit(void)
{
    if (int rc = ready_check())
        return rc;
    if (shm_word(kAsiWdTime) == 0)
        return -43;
    // Two separate stores, so the running bit drops before the expired bit. The configured time
    // stays, and the next trigger starts the watchdog again.
    set_shm_word(kAsiWdCtrl, shm_word(kAsiWdCtrl) & ~kCtrlWatchdogRunning);
    set_shm_word(kAsiWdCtrl, shm_word(kAsiWdCtrl) & ~kCtrlWatchdogExpired);
    return 0;
}

extern "C" int iolib_readAsiD(int handle, unsigned int /*channel*/, void* rec)
{
    // Needed although asi_read tests its pointer too: adding the field offset to a null record
    // could give a non-null address and defeat that test.
    if (rec == nullptr)
        return -37;
    return asi_read(handle, static_cast<unsigned char*>(rec) + ASI_REC_VALUE);
}

// The handle is the slave number itself; value and mask come from the record, and asi_write does
// the checks.
extern "C" int iolib_writeAsiD(int handle, unsigned int /*channel*/, void* rec)
{
    if (rec == nullptr)
        return -37;
    auto r = static_cast<const unsigned char*>(rec);
    return asi_write(handle, r[ASI_REC_VALUE], r[ASI_REC_MASK]);
}
