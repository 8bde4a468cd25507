// The I/O image as a damaged or hostile bus driver could leave it: arbitrary pointers, counts and
// type codes. The library opens every module number and runs every module function on every
// channel it can name; nothing may read or write outside the 32768-byte image (AddressSanitizer
// guards the bytes around it) and nothing may crash.
//
// Input: byte 0 selects the form. Even: a well-formed image (one module of every digital type on
// each bus) patched by the rest of the input, six bytes a patch (image offset, big-endian 16 bit,
// modulo 32768; a 32-bit big-endian word stored there). Odd: bytes 1-4 are the writer's start
// address, the rest is copied over the image from the bus descriptors on.
#include "firmware/iolib.h"

#include "common/byteorder.h"
#include "iolib/image.h"
#include "iolib/io_internal.h"

#include <sys/sem.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

// No System V set is touched: the semaphores of this process are stand-ins that always succeed
// (the fuzzer looks for memory faults, not for locking).
extern "C" int semget(key_t, int, int) noexcept
{
    return 7;
}
extern "C" int semop(int, struct sembuf*, size_t) noexcept
{
    return 0;
}
extern "C" int semctl(int, int, int, ...) noexcept
{
    return 0;
}

namespace {

using namespace fw::io;

constexpr std::uint32_t kWriter = 0xC8A00800u;

unsigned char* image_buffer()
{
    // Exactly the image's size on the heap, so that a byte beyond it is an ASan report.
    static unsigned char* buf = static_cast<unsigned char*>(::operator new(kImageSize, std::align_val_t(4096)));
    return buf;
}

// A well-formed image: on each bus one module with an input and an output of each digital type.
void lay_out(unsigned char* img)
{
    std::memset(img, 0, kImageSize);
    fw::be::store32(img, kWriter);
    const std::uint32_t ins[] = { 0x0008, 0x0016, 0x0021, 0x0022 };
    const std::uint32_t outs[] = { 0x8008, 0x8016, 0x8021 };
    std::size_t at = kImgModules;
    for (unsigned bus = 0; bus < kBusCount; ++bus) {
        unsigned char* d = img + bus_offset(bus);
        fw::be::store32(d + kBusState, kStateRunning);
        std::size_t head = at;
        at += kHeadSize;
        fw::be::store32(d + kBusFirstModule, kWriter + static_cast<std::uint32_t>(head));
        fw::be::store32(img + head + kHeadType, 0x10 + bus);
        fw::be::store32(img + head + kHeadInCount, 4);
        fw::be::store32(img + head + kHeadOutCount, 3);
        fw::be::store32(img + head + kHeadBus, bus);
        std::size_t in_table = at;
        at += 4 * kChanSize;
        std::size_t out_table = at;
        at += 3 * kChanSize;
        fw::be::store32(img + head + kHeadInChannels, kWriter + static_cast<std::uint32_t>(in_table));
        fw::be::store32(img + head + kHeadOutChannels, kWriter + static_cast<std::uint32_t>(out_table));
        for (unsigned i = 0; i < 4; ++i) {
            fw::be::store32(img + in_table + i * kChanSize + kChanType, ins[i]);
            fw::be::store32(img + in_table + i * kChanSize + kChanData, kWriter + static_cast<std::uint32_t>(at));
            at += 8;
        }
        for (unsigned i = 0; i < 3; ++i) {
            fw::be::store32(img + out_table + i * kChanSize + kChanType, outs[i]);
            fw::be::store32(img + out_table + i * kChanSize + kChanData, kWriter + static_cast<std::uint32_t>(at));
            at += 8;
        }
        // A second module with the analog, counter, encoder and gateway types (a 0x0222/0x8222
        // pair at channel 1), its data areas of their full sizes.
        const std::uint32_t wide_ins[][2] = { { 0x0222, 196 }, { 0x0200, 4 }, { 0x0201, 4 }, { 0x0220, 4 },
            { 0x0230, 4 }, { 0x0100, 4 }, { 0x0110, 4 }, { 0x0115, 60 }, { 0x0500, 48 } };
        const std::uint32_t wide_outs[][2] = { { 0x8222, 144 }, { 0x8220, 4 } };
        std::size_t second = at;
        at += kHeadSize;
        fw::be::store32(img + head + kHeadNext, kWriter + static_cast<std::uint32_t>(second));
        fw::be::store32(img + second + kHeadType, 0x20 + bus);
        fw::be::store32(img + second + kHeadInCount, 9);
        fw::be::store32(img + second + kHeadOutCount, 2);
        fw::be::store32(img + second + kHeadBus, bus);
        in_table = at;
        at += 9 * kChanSize;
        out_table = at;
        at += 2 * kChanSize;
        fw::be::store32(img + second + kHeadInChannels, kWriter + static_cast<std::uint32_t>(in_table));
        fw::be::store32(img + second + kHeadOutChannels, kWriter + static_cast<std::uint32_t>(out_table));
        for (unsigned i = 0; i < 9; ++i) {
            fw::be::store32(img + in_table + i * kChanSize + kChanType, wide_ins[i][0]);
            fw::be::store32(img + in_table + i * kChanSize + kChanData, kWriter + static_cast<std::uint32_t>(at));
            at += wide_ins[i][1];
        }
        for (unsigned i = 0; i < 2; ++i) {
            fw::be::store32(img + out_table + i * kChanSize + kChanType, wide_outs[i][0]);
            fw::be::store32(img + out_table + i * kChanSize + kChanData, kWriter + static_cast<std::uint32_t>(at));
            at += wide_outs[i][1];
        }
    }
}

using Member = int (*)(int, unsigned, void*);
constexpr Member kMembers[] = { iolib_read0008D, iolib_write8008D, iolib_setdefault8008D, iolib_read0016D,
    iolib_write8016D, iolib_setdefault8016D, iolib_read0021D, iolib_read0022D, iolib_write8021D, iolib_setdefault8021D,
    iolib_read0200A, iolib_read0201A, iolib_read0220A, iolib_read0230A, iolib_write8220A, iolib_write8220B,
    iolib_setdefault8220A, iolib_read0222A_V, iolib_read0222A_A, iolib_write8222A, iolib_read0100C, iolib_read0110E,
    iolib_read0115E, iolib_read0500GX };

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    unsigned char* img = image_buffer();
    if ((data[0] & 1) == 0) {
        lay_out(img);
        for (std::size_t i = 1; i + 6 <= size; i += 6) {
            std::size_t offset = fw::be::load16(data + i) % kImageSize;
            unsigned char word[4];
            std::memcpy(word, data + i + 2, 4);
            for (std::size_t k = 0; k < 4 && offset + k < kImageSize; ++k)
                img[offset + k] = word[k];
        }
    } else {
        std::memset(img, 0, kImageSize);
        if (size >= 5)
            std::memcpy(img, data + 1, 4);
        std::size_t n = size > 5 ? size - 5 : 0;
        if (n > kImageSize - kImgBuses)
            n = kImageSize - kImgBuses;
        std::memcpy(img + kImgBuses, data + 5, n);
    }

    Image& state = image();
    state = Image{};
    state.base = img;
    state.delta = fw::be::load32(img) - static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(img));
    state.startups = 1;
    state.started = true;

    unsigned char rec[64];
    for (int number = 0; number <= 410; ++number) {
        int status = 0;
        int handle = iolib_open(number, &status);
        if (handle == 0)
            continue;
        // Inside the image; a head at its very first byte is still refused by the handle check.
        auto offset
            = static_cast<std::uint32_t>(handle) - static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(img));
        if (offset > kImageSize - kHeadSize || (iolib_chkHandle(handle) == 0) != (offset != 0))
            std::abort();
        iolib_chkStatus(handle);
        iolib_GetModType(reinterpret_cast<const ModHead*>(static_cast<std::uintptr_t>(static_cast<unsigned>(handle))));
        for (Member f : kMembers)
            for (unsigned channel = 0; channel <= 10; ++channel) {
                std::memset(rec, 0xA5, sizeof rec);
                f(handle, channel, rec);
                // Value indices and block selectors in and just out of their ranges.
                std::memset(rec + 8, 0, 4);
                rec[11] = static_cast<unsigned char>(channel * 3);
                f(handle, channel, rec);
            }
        for (unsigned command = 0; command <= 5; ++command)
            for (unsigned channel = 0; channel <= 3; ++channel) {
                std::memset(rec, 0, sizeof rec);
                rec[11] = static_cast<unsigned char>(channel * 11);
                rec[16] = rec[17] = rec[18] = static_cast<unsigned char>(command * 7);
                iolib_ctrl0222A(handle, channel, command, rec);
            }
        for (Member f : kMembers)
            f(handle, 0xFFFFFFFFu, rec);
    }
    for (unsigned bus = 0; bus <= 5; ++bus)
        for (unsigned n = 0; n <= 9; ++n)
            GetModHead(static_cast<unsigned char>(bus), n);
    GetModHead(0, 0xFFFFFFFFu);
    io_chkWatchdogs();
    // Backplane control works on the bus descriptors and the ring at their fixed places
    // (iolib_ReinitBackplane too, which prints each odd state it finds: left out).
    for (unsigned bus = 0; bus <= 5; ++bus) {
        auto b = static_cast<unsigned char>(bus);
        iolib_SetCtrlBits(b, 0x10, 0x10);
        io_init_Watchdog(b, 5);
        io_Watchdog_trig(b);
        io_Watchdog_reinit(b);
    }
    unsigned char count = 0;
    while (iolib_readRawData(&count, rec) == 0 && count != 0) { }
    iolib_readRawDataUser(&count, rec);
    iolib_RawDataCtrl(data[0]);
    for (unsigned char bus = 0; bus < 6; ++bus)
        iolib_SetErrIgnore(bus, 1);
    // Arbitrary handles: inside, at the edges and outside the image.
    const std::uint32_t start = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(img));
    const std::uint32_t handles[] = { start, start + 1, start + kImageSize - 40, start + kImageSize - 39,
        start + kImageSize, start - 1, 0, 0xFFFFFFFFu };
    for (std::uint32_t h : handles)
        for (Member f : kMembers)
            f(static_cast<int>(h), 1, rec);
    state = Image{};
    return 0;
}
