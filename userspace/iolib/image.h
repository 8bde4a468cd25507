// The layouts shared with the bus driver and the AS-Interface driver: the I/O image
// "EBUS-SPI-SHM", the AS-Interface block "ASI-SHM" and the master memory of "/dev/asival".
// Offsets in bytes; every multi-byte number is big-endian. The library and the simulated drivers
// both take their offsets from here.
#pragma once

#include <cstddef>
#include <cstdint>

namespace fw::io {

// ---- The I/O image ---------------------------------------------------------------------------
inline constexpr char kImageName[] = "EBUS-SPI-SHM";
inline constexpr std::uint32_t kImageSize = 32768;
inline constexpr std::uint32_t kImageNameNumber = 0x526F0A12; // shared-memory name number of kImageName

inline constexpr std::size_t kImgWriterAddress = 0; // the block's start in the writer's address space
inline constexpr std::size_t kImgEepromFlag = 80; // 32 bit: 0 idle, non-zero while a transfer is pending
inline constexpr std::size_t kImgEepromData = 84; // 256 bytes
inline constexpr std::size_t kEepromDataSize = 256;
inline constexpr std::size_t kImgRing = 1104; // raw-data ring
inline constexpr std::size_t kRingReadIndex = 0; // within the ring
inline constexpr std::size_t kRingWriteIndex = 1;
inline constexpr std::size_t kRingControl = 3;
inline constexpr std::size_t kRingRecords = 4; // 256 records of 28 bytes
inline constexpr std::size_t kRingRecordSize = 28;
inline constexpr std::size_t kRingRecordCount = 256;
inline constexpr std::size_t kImgBuses = 8276; // bus descriptors 0-4
inline constexpr std::size_t kBusCount = 5;
inline constexpr std::size_t kBusSize = 116;
inline constexpr std::size_t kImgModules = 8856; // heads, channel tables and data from here on

inline constexpr std::size_t bus_offset(unsigned bus)
{
    return kImgBuses + kBusSize * bus;
}

// Bus descriptor fields (32-bit words, offsets within the descriptor).
inline constexpr std::size_t kBusState = 24; // teStat
inline constexpr std::size_t kBusEnabled = 28; // enabled
inline constexpr std::size_t kBusErrIgnore = 36; // errIgnore
inline constexpr std::size_t kBusReInitState = 64; // teReInitState
inline constexpr std::size_t kBusCmd = 68; // dwCmd
inline constexpr std::size_t kBusFirstModule = 92; // firstModule (writer's pointer)
inline constexpr std::size_t kBusCtrlBits = 96; // ctrlBits
inline constexpr std::size_t kBusWdCounter = 100; // wdCounter
inline constexpr std::size_t kBusWdTime = 104; // wdTime

inline constexpr std::uint32_t kStateRunning = 1024;
inline constexpr std::uint32_t kCmdStart = 150; // written by iolib_init
inline constexpr std::uint32_t kCmdEepromTransfer = 124;
inline constexpr std::uint32_t kReInitIdle = 16;
inline constexpr std::uint32_t kReInitRequested = 32;
inline constexpr std::uint32_t kCtrlWatchdogRunning = 2;
inline constexpr std::uint32_t kCtrlWatchdogExpired = 4;

// Module head (32-bit words, offsets within the head).
inline constexpr std::size_t kHeadSize = 40;
inline constexpr std::size_t kHeadType = 4; // modType
inline constexpr std::size_t kHeadNext = 8; // next head on the bus (writer's pointer), 0 at the end
inline constexpr std::size_t kHeadInCount = 20;
inline constexpr std::size_t kHeadOutCount = 24;
inline constexpr std::size_t kHeadBus = 28;
inline constexpr std::size_t kHeadInChannels = 32; // table of inCount descriptors (writer's pointer)
inline constexpr std::size_t kHeadOutChannels = 36; // table of outCount descriptors (writer's pointer)

// Channel descriptor (24 bytes).
inline constexpr std::size_t kChanSize = 24;
inline constexpr std::size_t kChanType = 0; // chanType; 0x8000 marks an output
inline constexpr std::size_t kChanData = 20; // the channel's data (writer's pointer)
inline constexpr std::uint32_t kOutputBit = 0x8000;

// ---- The AS-Interface master ------------------------------------------------------------------
inline constexpr char kAsiShmName[] = "ASI-SHM";
inline constexpr std::uint32_t kAsiShmSize = 4096;
inline constexpr std::uint32_t kAsiShmNameNumber = 0x3F39A362;
inline constexpr std::size_t kAsiDefaults = 4; // default output nibbles, inverted (32 bytes)
inline constexpr std::size_t kAsiWdCtrl = 68; // watchdog control bits: 2 running, 4 expired
inline constexpr std::size_t kAsiOpenCount = 72; // slave opens of all processes
inline constexpr std::size_t kAsiReady = 76; // 1: the master's block is valid
inline constexpr std::size_t kAsiWdCounter = 80;
inline constexpr std::size_t kAsiWdTime = 84;

inline constexpr char kAsiNode[] = "/dev/asival";
inline constexpr std::size_t kAsiMasterSize = 1024;
inline constexpr std::size_t kDpmInputs = 2; // input nibbles; high nibble of byte 2: master status
inline constexpr std::size_t kDpmOutputs = 36; // output nibbles, inverted
inline constexpr std::size_t kDpmBitmapA = 70; // clear bit: -117
inline constexpr std::size_t kDpmBitmapB = 78; // clear bit: -119
inline constexpr std::size_t kDpmBitmapC = 86; // set bit: -118
inline constexpr std::size_t kNibbleTableSize = 32;
inline constexpr std::size_t kBitmapSize = 8;

inline constexpr int kFirstSlave = 1001;
inline constexpr int kLastSlave = 1062;

// Slave n's nibble: byte (table + n / 2), the low nibble for odd n, the high nibble for even n.
inline constexpr std::size_t nibble_byte(std::size_t table, unsigned n)
{
    return table + n / 2;
}
inline constexpr unsigned nibble_shift(unsigned n)
{
    return (n & 1) ? 0 : 4;
}
// Slave n's bit in a slave bitmap: bit (n mod 8) of byte n / 8.
inline constexpr std::size_t bitmap_byte(std::size_t bitmap, unsigned n)
{
    return bitmap + n / 8;
}
inline constexpr unsigned bitmap_mask(unsigned n)
{
    return 1u << (n % 8);
}

// ---- System V semaphore sets -----------------------------------------------------------------
inline constexpr int kIoSemKey = 0x05577226; // write lock (0), count lock (1)
inline constexpr int kAsiSemKey = 0x00139143; // semaphore 1 is the lock

} // namespace fw::io
