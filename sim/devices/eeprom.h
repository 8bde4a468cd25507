// The simulated EEPROM behind "/dev/eeprom", as tests and fwsim see it: the 1024-byte store, the
// feature bitmap, and the factory content that `fwsim init` lays down.
#pragma once

#include "core/board.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace fwsim::eeprom {

inline constexpr std::size_t kSize = 1024;
inline constexpr std::size_t kFeatureBytes = 16;
inline constexpr std::size_t kFeatureBits = 8 * kFeatureBytes;

using Bytes = std::vector<unsigned char>;
using Bitmap = std::array<unsigned char, kFeatureBytes>;

// The whole store (1024 bytes; an erased store, all 0xFF, when the board has none yet).
Bytes read(const Board& board);
// Changes exactly `bytes.size()` bytes at `offset` (no CRC word is touched, unlike a write
// request through the device, which keeps them valid); throws std::out_of_range beyond the 1024 bytes.
void write(Board& board, std::size_t offset, const Bytes& bytes);

Bitmap features(const Board& board);
void set_features(Board& board, const Bitmap& bitmap);
// The set bits of a bitmap, ascending; a bitmap with exactly the given bits.
std::vector<unsigned> feature_list(const Bitmap& bitmap);
Bitmap feature_bitmap(const std::vector<unsigned>& bits);
// "8,12,39" -> {8, 12, 39}; "" or "none" -> {}. Throws std::invalid_argument for anything else
// (a bit must be 0-127).
std::vector<unsigned> parse_bits(std::string_view text);

// Write-protected cells: a write request whose range covers `offset` is refused with `result`
// (-1 with `error`, or a driver's own code below -4095) until the refusals are cleared. Lets a
// test fail one write of several within one library call.
void refuse_writes_at(Board& board, std::size_t offset, long result, int error);
void clear_refusals(Board& board);

// The CRC word of a stored range: the reflected CRC-32 register from 0 over the bytes, inverted.
std::uint32_t crc(const unsigned char* bytes, std::size_t n);
// Recomputes the CRC words of an image: the header (bytes 12-163, word at 8), the settings
// (168-255, word at 164) and each 256-byte block that starts below the used length.
void seal(Bytes& image);

// The content of a new board's EEPROM: serial number, device identifier, used length 512,
// network defaults, and valid CRC words.
Bytes factory_image();

// The environment variable through which `fwsim init --features` passes the new board's feature
// bits to the driver's initial state ("8,12,39").
inline constexpr const char kInitFeaturesVariable[] = "FWSIM_FEATURES";

} // namespace fwsim::eeprom
