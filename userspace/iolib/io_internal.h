// Inside the I/O library: the process's view of the image, pointer translation, the status check
// and the one channel lookup that every module family (digital, analog, counter, encoder,
// gateway) builds on, the write lock around output changes, and single-access big-endian loads
// and stores of channel data.
//
// A module function of any family is written as
//
//     extern "C" int iolib_read0008D(int handle, unsigned channel, void* rec)
//     {
//         return fw::no_throw(fw::io::kLockFailed, [&] {
//             fw::io::Channel ch;
//             if (int rc = fw::io::lookup(handle, channel, rec, 0x0008, 1, ch))
//                 return rc;
//             ... ch.data points to the channel's data (1 byte guaranteed inside the image) ...
//             return 0;
//         });
//     }
//
// and a writer wraps its change in with_write_lock([&] { ... }), which answers -29, -30 or -31
// with their events as the image's write lock prescribes.
#pragma once

#include "common/byteorder.h"
#include "iolib/image.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>

namespace fw::io {

// Events of the I/O library (source 0x1E).
inline constexpr unsigned kEvAlreadyAttached = 0x1E00000F;
inline constexpr unsigned kEvStartCommand = 0x1E01000F;
inline constexpr unsigned kEvNoImage = 0x1E020028;
inline constexpr unsigned kEvNoModule = 0x1E020033;
inline constexpr unsigned kEvBadBus = 0x1E020042;
inline constexpr unsigned kEvNotStarted = 0x1E020062;
inline constexpr unsigned kEvSemGet = 0x1E02009F;
inline constexpr unsigned kEvSemLock = 0x1E0200A0;
inline constexpr unsigned kEvSemUnlock = 0x1E0200A1;
inline constexpr unsigned kEvBadHandle = 0x1E0200A4;
inline constexpr unsigned kEvAsiStart = 0x7D020062;

// Results of the channel lookup and the write lock.
inline constexpr int kNotStarted = -4;
inline constexpr int kInvalid = -22;
inline constexpr int kSemGetFailed = -29;
inline constexpr int kLockFailed = -30;
inline constexpr int kUnlockFailed = -31;
inline constexpr int kBadChannel = -36;
inline constexpr int kNoRecord = -37;
inline constexpr int kBadHandle = -42;
inline constexpr int kWatchdogExpired = -44;

// The process's attachment of the image.
struct Image {
    unsigned char* base = nullptr; // local start address, null while not attached
    std::uint32_t delta = 0; // writer's address - local address (mod 2^32)
    int startups = 0; // successful iolib_init calls not yet undone
    int opens = 0; // successful iolib_open calls not yet closed
    bool started = false; // a start-up has completed since the image was attached
};
extern Image g_image; // one per process
inline Image& image()
{
    return g_image;
}

// The head behind a handle that passed iolib_chkHandle (inside the image, 40 bytes).
inline unsigned char* head_of(int handle)
{
    return reinterpret_cast<unsigned char*>(static_cast<std::uintptr_t>(static_cast<unsigned>(handle)));
}
inline unsigned char* bus_descriptor(unsigned bus)
{
    return image().base + bus_offset(bus);
}

// Big-endian channel data, read and written with one access of the value's width (the bus driver
// and other processes see whole values); an unaligned value (a driver's odd layout) falls back to
// a byte copy.
template <class T> inline T from_be(T v)
{
    if constexpr (sizeof(T) == 1)
        return v;
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    else if constexpr (sizeof(T) == 2)
        return static_cast<T>(__builtin_bswap16(v));
    else
        return static_cast<T>(__builtin_bswap32(v));
#else
    else
        return v;
#endif
}

template <class T> inline T load_once(const unsigned char* p)
{
    T v;
    if (reinterpret_cast<std::uintptr_t>(p) % sizeof(T) == 0)
        v = __atomic_load_n(reinterpret_cast<const T*>(p), __ATOMIC_RELAXED);
    else
        std::memcpy(&v, p, sizeof v);
    return from_be(v);
}

template <class T> inline void store_once(unsigned char* p, T value)
{
    T v = from_be(value);
    if (reinterpret_cast<std::uintptr_t>(p) % sizeof(T) == 0)
        __atomic_store_n(reinterpret_cast<T*>(p), v, __ATOMIC_RELAXED);
    else
        std::memcpy(p, &v, sizeof v);
}

struct Channel {
    unsigned char* head = nullptr;
    unsigned char* data = nullptr;
};

// The image's semaphore set (cached; looked up again when it was removed and made anew).
int semset(); // the id, or -1 after storing kEvSemGet
// semop retried on EINTR, and on the set found again when it was made anew: 0, -1, or kSetGone
// when the set no longer exists.
inline constexpr int kSetGone = -2;
int sem_op(int id, const struct sembuf& op);
int lock_write_sem(); // 0, kSemGetFailed or kLockFailed (events stored)
// Sets both semaphores of a set to 1 (free). The fourth argument of semctl is a union passed by
// value, which some ABIs (32-bit PowerPC) pass by reference: never pass the array itself.
union SemArg {
    int val;
    struct semid_ds* buf;
    unsigned short* array;
};
int set_both_free(int id);
int release_write_sem(); // 0 or kUnlockFailed (event stored)

template <class F> int with_write_lock(F&& change)
{
    if (int rc = lock_write_sem())
        return rc;
    change();
    return release_write_sem();
}

void store_event(unsigned code, unsigned value);

// ---- The checks and the lookup, inline: they run in every module access. ----

// The result of a bus state other than running.
inline int bus_result(std::uint32_t state)
{
    switch (state) {
    case 32:
        return -27;
    case 64:
        return -35;
    case 128:
        return -38;
    case 256:
        return -18;
    case 512:
        return -16;
    case 4096:
        return -39;
    default:
        return -14;
    }
}

// The local address of `bytes` bytes at the writer's pointer `p`, or null when p is 0 or the
// range does not lie wholly inside the image (a damaged image then reads as absent). 64 bits: a
// count times a size never wraps.
inline unsigned char* translate(std::uint32_t p, std::uint64_t bytes)
{
    Image& img = image();
    if (p == 0 || img.base == nullptr || bytes > kImageSize)
        return nullptr;
    std::uint32_t local = p - img.delta;
    std::uint32_t offset = local - static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(img.base));
    if (offset > kImageSize - bytes)
        return nullptr;
    return img.base + offset;
}

// iolib_chkHandle and io_chkWatchdogs without the C shell.
inline int check_handle(int handle)
{
    Image& img = image();
    auto start = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(img.base));
    auto h = static_cast<std::uint32_t>(handle);
    // Inside the image after its first byte, with the whole 40-byte head before the image's end.
    if (img.base == nullptr || h <= start || h - start > kImageSize - kHeadSize) {
        store_event(kEvBadHandle, static_cast<unsigned>(handle));
        return kBadHandle;
    }
    return 0;
}

inline int check_watchdogs()
{
    if (image().base == nullptr)
        return 0;
    for (unsigned bus : { 0u, 2u })
        if (load_once<std::uint32_t>(bus_descriptor(bus) + kBusCtrlBits) & kCtrlWatchdogExpired)
            return kWatchdogExpired;
    return 0;
}

// iolib_chkStatus without the C shell.
inline int check_status(int handle)
{
    Image& img = image();
    if (img.startups == 0) {
        store_event(kEvNotStarted, 1);
        return kNotStarted;
    }
    if (check_handle(handle) != 0)
        return kBadHandle;
    std::uint32_t bus = fw::be::load32(head_of(handle) + kHeadBus);
    if (bus >= kBusCount) {
        store_event(kEvNoModule, static_cast<unsigned>(handle));
        return kInvalid;
    }
    if (check_watchdogs() != 0)
        return kWatchdogExpired;
    std::uint32_t state = fw::be::load32(bus_descriptor(bus) + kBusState);
    if (state != kStateRunning)
        return bus_result(state);
    return 0;
}

// Steps 2-7 of the lookup on a checked head: the data of channel n (from 1) of the input or
// output table (by the 0x8000 bit of `type`), of `type`, with `bytes` bytes of data inside the
// image. 0 or -36. For a family that needs two channels (an input and an output of one number).
inline int find_channel(
    const unsigned char* head, unsigned n, std::uint32_t type, std::size_t bytes, unsigned char*& data)
{
    bool output = (type & kOutputBit) != 0;
    std::uint32_t count = fw::be::load32(head + (output ? kHeadOutCount : kHeadInCount));
    if (n == 0 || n > count)
        return kBadChannel;
    unsigned char* table = translate(
        fw::be::load32(head + (output ? kHeadOutChannels : kHeadInChannels)), std::uint64_t{ count } * kChanSize);
    if (table == nullptr)
        return kBadChannel;
    const unsigned char* desc = table + std::size_t{ n - 1 } * kChanSize;
    if (fw::be::load32(desc + kChanType) != type)
        return kBadChannel;
    data = translate(fw::be::load32(desc + kChanData), bytes);
    return data == nullptr ? kBadChannel : 0;
}

// The whole channel lookup: status check, channel number, record, table, type, data.
inline int lookup(int handle, unsigned n, const void* rec, std::uint32_t type, std::size_t bytes, Channel& ch)
{
    if (int rc = check_status(handle))
        return rc;
    if (n == 0)
        return kBadChannel;
    if (rec == nullptr)
        return kNoRecord;
    ch.head = head_of(handle);
    return find_channel(ch.head, n, type, bytes, ch.data);
}

} // namespace fw::io
