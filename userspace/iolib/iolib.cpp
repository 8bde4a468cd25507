// The I/O image: start-up, module handles, the status check and the channel lookup.
#include "firmware/iolib.h"

#include "firmware/eeprom.h"
#include "firmware/eventlogger.h"

#include "common/byteorder.h"
#include "common/no_throw.h"
#include "eeprom/rtai_shm.h"
#include "iolib/io_internal.h"

#include <sys/ipc.h>
#include <sys/sem.h>

#include <cerrno>
#include <ctime>

extern "C" {
FW_API key_t key = fw::io::kIoSemKey;
FW_API struct sembuf lock_write = { 0, -1, 0 };
FW_API struct sembuf rel_write = { 0, +1, 0 };
FW_API struct sembuf lock_count = { 1, -1, 0 };
FW_API struct sembuf rel_count = { 1, +1, 0 };
FW_API const char* pszEbusSpiShm = fw::io::kImageName;
}

namespace fw::io {

namespace {

// The library's own copies of the operations: what a caller does to the exported records does
// not change how the library locks.
constexpr struct sembuf kLockWrite = { 0, -1, 0 };
constexpr struct sembuf kRelWrite = { 0, +1, 0 };
constexpr struct sembuf kLockCount = { 1, -1, 0 };
constexpr struct sembuf kRelCount = { 1, +1, 0 };

constexpr unsigned kFeatureAsi = 8;
constexpr int kAsiStarted = 115;

// A module head chain cannot be longer than the heads that fit the image; a longer walk runs in
// a loop of a damaged image.
constexpr unsigned kMaxChain = (kImageSize - kImgModules) / kHeadSize;

int g_semid = -1;

void sleep_ms(long ms)
{
    timespec left{ ms / 1000, (ms % 1000) * 1000000L };
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) { }
}

// Takes and gives back the count lock around `step`: 0, or 29, 30 or 31 with their events (a
// failure to take it runs nothing).
template <class F> int with_count_lock(int id, F&& step)
{
    if (int rc = sem_op(id, kLockCount); rc != 0) {
        store_event(rc == kSetGone ? kEvSemGet : kEvSemLock, 0);
        return rc == kSetGone ? 29 : 30;
    }
    step();
    if (sem_op(g_semid, kRelCount) != 0) {
        store_event(kEvSemUnlock, 0);
        return 31;
    }
    return 0;
}

// Detaches: release the block, forget it.
void detach()
{
    Image& img = image();
    shm::release(shm::name_number(kImageName));
    img = Image{};
}

} // namespace

Image g_image;

void store_event(unsigned code, unsigned value)
{
    int saved = errno;
    diag_EventloggerStore(code, value);
    errno = saved;
}

int semset()
{
    if (g_semid < 0)
        g_semid = ::semget(kIoSemKey, 2, 0);
    if (g_semid < 0)
        store_event(kEvSemGet, 0);
    return g_semid;
}

int sem_op(int id, const struct sembuf& op)
{
    struct sembuf o = op;
    for (;;) {
        if (::semop(id, &o, 1) == 0)
            return 0;
        if (errno == EINTR)
            continue;
        // A set removed by another process's last close, perhaps made anew by a later start-up:
        // look it up once more (without creating one, whose semaphores would start taken).
        if (errno == EINVAL || errno == EIDRM) {
            int fresh = ::semget(kIoSemKey, 2, 0);
            if (fresh < 0) {
                g_semid = -1;
                return kSetGone;
            }
            if (fresh != id) {
                g_semid = id = fresh;
                continue;
            }
        }
        return -1;
    }
}

int set_both_free(int id)
{
    unsigned short ones[2] = { 1, 1 };
    SemArg arg;
    arg.array = ones;
    return ::semctl(id, 0, SETALL, arg);
}

int lock_write_sem()
{
    int id = semset();
    if (id < 0)
        return kSemGetFailed;
    int rc = sem_op(id, kLockWrite);
    if (rc == kSetGone) {
        store_event(kEvSemGet, 0);
        return kSemGetFailed;
    }
    if (rc != 0) {
        store_event(kEvSemLock, 0);
        return kLockFailed;
    }
    return 0;
}

int release_write_sem()
{
    if (sem_op(g_semid, kRelWrite) != 0) {
        store_event(kEvSemUnlock, 0);
        return kUnlockFailed;
    }
    return 0;
}

} // namespace fw::io

using namespace fw::io;

namespace {

// Steps 3-10 of the start-up, on an attached image.
int start_up()
{
    Image& img = image();
    img.delta = fw::be::load32(img.base + kImgWriterAddress)
        - static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(img.base));

    int id = ::semget(kIoSemKey, 2, IPC_CREAT | 0666);
    if (id < 0) {
        store_event(kEvSemGet, 0);
        return -28;
    }
    g_semid = id;
    // The process's first start-up (the start-up count is 0): whatever a process that died holding
    // a lock left behind, both locks start free. A retry after a failed start-up, which may have
    // left the count lock taken, is still the first and does the same. Semaphores that cannot be
    // set (a new set's start taken) would block the next step for ever: the set is not usable.
    if (set_both_free(id) != 0) {
        store_event(kEvSemGet, 0);
        return -28;
    }
    if (int rc = with_count_lock(id, [&] { ++img.startups; }))
        return rc;

    fw::be::store32(img.base + kImgEepromFlag, 0);
    img.base[kImgRing + kRingReadIndex] = 0;
    img.base[kImgRing + kRingWriteIndex] = 0;
    img.base[kImgRing + kRingControl] = 0;

    store_event(kEvStartCommand, kCmdStart);
    for (unsigned bus = 0; bus < 4; ++bus)
        store_once<std::uint32_t>(bus_descriptor(bus) + kBusCmd, kCmdStart);
    sleep_ms(10);

    if (config_Get(kFeatureAsi)) {
        int rc = asi_init();
        if (rc != 0 && rc != kAsiStarted) {
            store_event(kEvAsiStart, static_cast<unsigned>(rc));
            return rc;
        }
    }
    img.started = true;
    return 0;
}

// Counts one open under the count lock: 0 or the status -29, -30, -31.
int count_open()
{
    int id = semset();
    if (id < 0)
        return kSemGetFailed;
    int rc = with_count_lock(id, [] { ++image().opens; });
    return -rc;
}

} // namespace

extern "C" int iolib_init(void)
{
    return fw::no_throw(-2, [] {
        Image& img = image();
        if (img.base != nullptr && img.started) {
            store_event(kEvAlreadyAttached, 0);
            return 0;
        }
        if (img.base == nullptr) {
            void* base = fw::shm::attach(fw::shm::name_number(kImageName), kImageSize);
            if (base == nullptr) {
                store_event(kEvNoImage, 0);
                return -2;
            }
            img = Image{};
            img.base = static_cast<unsigned char*>(base);
        }
        return start_up();
    });
}

extern "C" int iolib_open(int number, int* status)
{
    int ignored = 0;
    int& st = status ? *status : ignored;
    return fw::no_throw(0, [&] {
        Image& img = image();
        if (img.startups == 0) {
            st = kNotStarted;
            store_event(kEvNotStarted, 0);
            return 0;
        }
        if (number >= kFirstSlave && number <= kLastSlave) {
            if (asi_open(number, &st) == 0)
                return 0;
            if ((st = count_open()) != 0)
                return 0;
            return number;
        }
        // Bus b owns 100 * b + 1 to 100 * b + 7; bus 4 (401-407) is the fifth descriptor's.
        if (number <= 0 || number > 407) {
            st = kInvalid;
            return 0;
        }
        unsigned bus = number <= 7 ? 0 : static_cast<unsigned>(number + 92) / 100;
        int base = 100 * static_cast<int>(bus);
        if (number <= base) {
            st = kInvalid;
            return 0;
        }
        ModHead* head = GetModHead(static_cast<unsigned char>(bus), static_cast<unsigned>(number - base));
        if (head == nullptr) {
            st = kInvalid;
            return 0;
        }
        st = 0;
        if ((st = count_open()) != 0)
            return 0;
        return static_cast<int>(reinterpret_cast<std::uintptr_t>(head));
    });
}

extern "C" int iolib_close(int /*handle*/)
{
    return fw::no_throw(30, [] {
        Image& img = image();
        int id = semset();
        if (id < 0)
            return 29;
        bool last = false;
        int rc = with_count_lock(id, [&] {
            if (img.opens > 0)
                --img.opens;
            if (img.opens == 0) {
                last = true;
                if (img.base != nullptr)
                    detach();
                img = Image{};
            }
        });
        if (rc == 0 && last) {
            ::semctl(g_semid, 0, IPC_RMID);
            g_semid = -1;
        }
        return rc;
    });
}

extern "C" ModHead* GetModHead(unsigned char bus, unsigned int n)
{
    Image& img = image();
    if (bus >= kBusCount || img.base == nullptr)
        return nullptr;
    unsigned char* head = translate(fw::be::load32(bus_descriptor(bus) + kBusFirstModule), kHeadSize);
    for (unsigned i = 1; head != nullptr && i < n; ++i) {
        if (i > kMaxChain) {
            head = nullptr;
            break;
        }
        head = translate(fw::be::load32(head + kHeadNext), kHeadSize);
    }
    if (head == nullptr)
        store_event(kEvNoModule, 22);
    return reinterpret_cast<ModHead*>(head);
}

extern "C" int iolib_GetModType(const ModHead* head)
{
    if (head == nullptr)
        return 0;
    return static_cast<int>(fw::be::load32(reinterpret_cast<const unsigned char*>(head) + kHeadType));
}

extern "C" unsigned int iolib_SetErrIgnore(unsigned char bus, unsigned int value)
{
    if (bus >= kBusCount) {
        store_event(kEvBadBus, bus);
        return 0;
    }
    if (image().base == nullptr)
        return 0;
    unsigned char* field = bus_descriptor(bus) + kBusErrIgnore;
    unsigned old = load_once<std::uint32_t>(field);
    store_once<std::uint32_t>(field, value);
    return old;
}

extern "C" int iolib_chkHandle(int handle)
{
    return fw::io::check_handle(handle);
}

extern "C" int io_chkWatchdogs(void)
{
    return fw::io::check_watchdogs();
}

extern "C" int iolib_chkStatus(int handle)
{
    return check_status(handle);
}
