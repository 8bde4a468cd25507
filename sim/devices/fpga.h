// The simulated FPGA register window behind "/dev/fpga1", as tests and fwsim see it: 448 bytes
// kept in sim/fpga1.bin, with the local input at bit value 4 of the big-endian 16-bit word at
// offset 38.
#pragma once

#include "core/board.h"

#include <cstddef>
#include <vector>

namespace fwsim::fpga {

inline constexpr std::size_t kWindowSize = 448;
inline constexpr std::size_t kLocalInputOffset = 38; // 16-bit word
inline constexpr unsigned kLocalInputBit = 0x0004;

// The window as it is now (448 zero bytes on a board that has none yet).
std::vector<unsigned char> window(const Board& board);
// Sets or clears the local input bit; the rest of the window stays.
void set_local_input(Board& board, bool on);
bool local_input(const Board& board);

} // namespace fwsim::fpga
