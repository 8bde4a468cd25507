// The bus driver's side of backplane control (see docs/field-io-modules.md):
//
// - Re-initialisation: a failed bus (teStat 128) whose teReInitState the library set to 32 goes
//   busy (teStat 32768) for kReInitBusyCycles cycles, then runs again (1024, teReInitState 16).
// - EEPROM transfer: dwCmd 124 on bus 0 takes the 256 transfer bytes into the simulated EEPROM of
//   the first module of bus 0, clears the transfer flag and sets dwCmd back to 150, in one cycle.
// - Raw-data ring: records are added on demand (add_raw_records, `fwsim io raw add N`) or every N
//   cycles (set_raw_rate, `fwsim io raw rate N`). While bit 0 of the ring's control byte is set the
//   driver records nothing; a full ring (255 records waiting) takes no more.
//
// The I/O watchdogs are counted down by the core driver (iobus.cpp).
#pragma once

#include "core/board.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace fwsim::io {

inline constexpr unsigned kReInitBusyCycles = 3;
inline constexpr std::uint32_t kStateFailed = 128;
inline constexpr std::uint32_t kStateReInitBusy = 32768;

// ---- EEPROM of the first module of bus 0 -------------------------------------------------------
inline constexpr std::size_t kModuleEepromSize = 256;
// Its 256 bytes (0xFF, erased, before the first transfer) and the number of transfers taken.
std::vector<unsigned char> module_eeprom(const Board& board);
unsigned module_eeprom_transfers(const Board& board);

// ---- Raw-data ring ------------------------------------------------------------------------------
inline constexpr unsigned kRawControlPaused = 0x01; // control byte bit: record nothing

using RawRecord = std::array<unsigned char, 28>;

// The record the driver makes for sequence number `sequence` (from 1): bytes 0-3 the sequence
// number, byte 4 the bus (0), byte 7 its low byte again, bytes 8-15 the driver's cycle, byte 16
// the payload length 7, bytes 17-23 the payload (sequence + 1 ... sequence + 7, low bytes).
RawRecord raw_record(std::uint32_t sequence, std::uint64_t cycle);

struct RawAdded {
    unsigned added = 0;
    unsigned refused = 0; // ring full or recording paused
    bool paused = false;
};

// Adds `n` records to the ring of `image` (the mapped 32768 bytes): the given record, or the
// driver's own ones. Serialised with every other writer of the ring through the board's lock.
RawAdded add_raw_records(Board& board, unsigned char* image, unsigned n, std::uint64_t cycle,
    const std::optional<RawRecord>& record = std::nullopt);
// The same on the board's image file (for fwsim and tests without a driver).
RawAdded add_raw_records(Board& board, unsigned n, const std::optional<RawRecord>& record = std::nullopt);

// One record every `cycles` cycles (0: none, the default).
void set_raw_rate(Board& board, unsigned cycles);
unsigned raw_rate(const Board& board);

} // namespace fwsim::io
