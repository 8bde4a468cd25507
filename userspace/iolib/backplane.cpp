// Backplane control through the bus descriptors of the I/O image: the re-initialisation
// handshake, the control bits, the I/O watchdogs, the EEPROM transfer to the first module of bus 0
// and the raw-data ring that the bus driver fills.
//
// None of these takes the image's semaphores: each control field is written with single stores,
// and the raw-data ring has one reader per system. A process that has not attached the image
// reaches no bus (the bad-bus result) and no ring.
#include "firmware/iolib.h"

#include "common/no_throw.h"
#include "iolib/io_internal.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

using namespace fw::io;

constexpr unsigned kAsiBus = 254;
constexpr std::uint32_t kStateFailed = 128;
constexpr std::uint32_t kStateReInitBusy = 32768;

constexpr unsigned kEvEepromGuard = 0x1E0200BC;
constexpr unsigned kEvEepromNoData = 0x1E0200B6;
constexpr unsigned kEvEepromPending = 0x1E000012;
constexpr unsigned kEvEepromBusCmd = 0x1E020055;
constexpr unsigned kEvWatchdogTime = 0x1E0200BE;

// Whether an unconfigured trigger has been reported since the start of the process or the last
// watchdog start (one flag for all buses).
bool g_unconfigured_reported = false;

// The descriptor of a backplane bus 0-4 of the attached image, or null.
unsigned char* bus_of(unsigned bus)
{
    if (bus >= kBusCount || image().base == nullptr)
        return nullptr;
    return bus_descriptor(bus);
}

// Bus descriptor for the operations that report a bad bus with an event.
unsigned char* reachable_bus(unsigned bus)
{
    unsigned char* d = bus_of(bus);
    if (d == nullptr)
        store_event(kEvBadBus, bus);
    return d;
}

std::uint32_t field(const unsigned char* d, std::size_t offset)
{
    return load_once<std::uint32_t>(d + offset);
}

void set_field(unsigned char* d, std::size_t offset, std::uint32_t value)
{
    store_once<std::uint32_t>(d + offset, value);
}

unsigned char* ring()
{
    return image().base == nullptr ? nullptr : image().base + kImgRing;
}

void sleep_seconds(int seconds)
{
    timespec left{ seconds, 0 };
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) { }
}

// Takes the oldest record of the ring: -2 without an image, -1 when it is empty, else 0 with the
// record's bytes handed to `copy` and the number still waiting in `*count`.
template <class Copy> int take_record(unsigned char* count, Copy&& copy)
{
    unsigned char* r = ring();
    if (r == nullptr)
        return IOLIB_RAW_NO_IMAGE;
    unsigned char read = load_once<std::uint8_t>(r + kRingReadIndex);
    if (read == load_once<std::uint8_t>(r + kRingWriteIndex))
        return IOLIB_RAW_EMPTY;
    copy(r + kRingRecords + kRingRecordSize * read);
    read = static_cast<unsigned char>(read + 1);
    store_once<std::uint8_t>(r + kRingReadIndex, read);
    *count = static_cast<unsigned char>(load_once<std::uint8_t>(r + kRingWriteIndex) - read);
    return 0;
}

} // namespace

extern "C" int iolib_ReinitBackplane(unsigned char bus)
{
    unsigned char* d = bus == 0 ? nullptr : bus_of(bus);
    if (d == nullptr) {
        store_event(kEvBadBus, bus);
        return IOLIB_REINIT_BAD_BUS;
    }
    if (field(d, kBusEnabled) == 0)
        return IOLIB_REINIT_NOT_ENABLED;
    std::uint32_t state = field(d, kBusState), cmd = field(d, kBusCmd), reinit = field(d, kBusReInitState);
    if (cmd == kCmdStart) {
        if (state == kStateFailed && reinit == kReInitIdle) {
            set_field(d, kBusReInitState, kReInitRequested);
            return IOLIB_REINIT_IN_PROGRESS;
        }
        if ((state == kStateFailed || state == kStateReInitBusy) && reinit == kReInitRequested)
            return IOLIB_REINIT_IN_PROGRESS;
        if (state == kStateRunning && reinit == kReInitIdle)
            return IOLIB_REINIT_DONE;
    }
    std::printf("Bus=%d, teStat=%d, dwCmd=%d, teReInitState=%d\n", bus, static_cast<int>(state), static_cast<int>(cmd),
        static_cast<int>(reinit));
    return IOLIB_REINIT_UNEXPECTED;
}

extern "C" int iolib_SetCtrlBits(unsigned char bus, unsigned int mask, unsigned int value)
{
    unsigned char* d = reachable_bus(bus);
    if (d == nullptr)
        return IOLIB_ERR_BUS;
    set_field(d, kBusCtrlBits, field(d, kBusCtrlBits) & ~mask);
    set_field(d, kBusCtrlBits, field(d, kBusCtrlBits) | (mask & value));
    return 0;
}

extern "C" int io_setEepromEbusModul1(const void* data, unsigned int guard)
{
    if (guard != IO_EEPROM_EBUS_GUARD) {
        store_event(kEvEepromGuard, 0);
        return IO_EEPROM_ERR_GUARD;
    }
    if (data == nullptr) {
        store_event(kEvEepromNoData, 1);
        return IO_EEPROM_ERR_NO_DATA;
    }
    unsigned char* base = image().base;
    if (base == nullptr) {
        store_event(kEvEepromNoData, 2);
        return IO_EEPROM_ERR_NO_DATA;
    }
    std::uint32_t flag = load_once<std::uint32_t>(base + kImgEepromFlag);
    if (flag != 0) {
        store_event(kEvEepromPending, flag);
        return IO_EEPROM_ERR_PENDING;
    }
    unsigned char* bus0 = bus_descriptor(0);
    if (field(bus0, kBusCmd) != kCmdStart) {
        store_event(kEvEepromBusCmd, 0);
        return IO_EEPROM_ERR_BUS_CMD;
    }
    store_once<std::uint32_t>(base + kImgEepromFlag, 1);
    std::memcpy(base + kImgEepromData, data, kEepromDataSize);
    // The driver acts on the command: flag and data must be in place before it sees it.
    std::atomic_thread_fence(std::memory_order_release);
    set_field(bus0, kBusCmd, kCmdEepromTransfer);
    sleep_seconds(IO_EEPROM_EBUS_WAIT_SECONDS);
    return 0;
}

extern "C" int io_init_Watchdog(unsigned char bus, unsigned int time)
{
    if (bus == kAsiBus)
        return asi_init_Watchdog(time);
    unsigned char* d = reachable_bus(bus);
    if (d == nullptr)
        return IOLIB_ERR_BUS;
    if (time == 0) {
        store_event(kEvWatchdogTime, 0);
        return IOLIB_ERR_BUS;
    }
    set_field(d, kBusWdTime, time);
    return 0;
}

extern "C" int io_Watchdog_trig(unsigned char bus)
{
    if (bus == kAsiBus)
        return asi_Watchdog_trig();
    unsigned char* d = reachable_bus(bus);
    if (d == nullptr)
        return IOLIB_ERR_BUS;
    std::uint32_t time = field(d, kBusWdTime);
    if (time == 0) {
        if (!g_unconfigured_reported) {
            g_unconfigured_reported = true;
            store_event(kEvBadBus, bus);
        }
        return IOLIB_WD_UNCONFIGURED;
    }
    set_field(d, kBusWdCounter, time);
    if ((field(d, kBusCtrlBits) & kCtrlWatchdogRunning) == 0) {
        set_field(d, kBusCtrlBits, field(d, kBusCtrlBits) | kCtrlWatchdogRunning);
        g_unconfigured_reported = false;
    }
    return (field(d, kBusCtrlBits) & kCtrlWatchdogExpired) ? IOLIB_WD_EXPIRED : 0;
}

extern "C" int io_Watchdog_reinit(unsigned char bus)
{
    if (bus == kAsiBus)
        return asi_Watchdog_reinit();
    unsigned char* d = reachable_bus(bus);
    if (d == nullptr)
        return IOLIB_ERR_BUS;
    if (field(d, kBusWdTime) == 0)
        return IOLIB_WD_UNCONFIGURED;
    set_field(d, kBusCtrlBits, field(d, kBusCtrlBits) & ~kCtrlWatchdogRunning);
    set_field(d, kBusCtrlBits, field(d, kBusCtrlBits) & ~kCtrlWatchdogExpired);
    return 0;
}

extern "C" int iolib_readRawData(unsigned char* count, void* buffer)
{
    if (count == nullptr || buffer == nullptr)
        return IOLIB_RAW_EMPTY;
    return take_record(count, [&](const unsigned char* rec) { std::memcpy(buffer, rec, kRingRecordSize); });
}

extern "C" int iolib_readRawDataUser(unsigned char* count, void* buffer)
{
    if (count == nullptr || buffer == nullptr)
        return IOLIB_RAW_EMPTY;
    return take_record(count, [&](const unsigned char* rec) {
        auto out = static_cast<unsigned char*>(buffer);
        out[0] = rec[7];
        std::memcpy(out + 1, rec + 17, 7);
    });
}

extern "C" int iolib_RawDataCtrl(unsigned int value)
{
    if (unsigned char* r = ring())
        store_once<std::uint8_t>(r + kRingControl, static_cast<std::uint8_t>(value));
    return 0;
}
