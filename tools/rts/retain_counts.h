// The runtime's figures that outlive it, in one retain field: the cycle count and each counter's
// count, big-endian like every stored layout of the controller.
//
//     offset 0   "RTS1"
//     offset 4   fingerprint: CRC-32 of the counters' names, so a changed program starts its
//                counters from zero instead of restoring counts into other counters
//     offset 8   cycles run, 64 bit
//     offset 16  number of counters n, 32 bit
//     offset 20  n counts, 32 bit each
#pragma once

#include "program.h"

#include <cstdint>
#include <vector>

namespace rts {

inline constexpr std::uint16_t kRetainFieldId = 0x5254; // "RT"

struct RetainCounts {
    std::uint64_t cycles = 0;
    std::vector<std::uint32_t> counts; // in the program's counter order
};

// The counters of the program (symbol indices) in declaration order.
std::vector<std::size_t> counters(const Program& p);
std::uint32_t fingerprint(const Program& p);
std::size_t retain_size(const Program& p);

// Reads a field's bytes; false when they were not written by this program (another layout,
// another fingerprint, too short): the counts then start from zero.
bool decode(const Program& p, const unsigned char* data, std::size_t size, RetainCounts& out);
// Writes the whole layout into `data` (retain_size(p) bytes).
void encode(const Program& p, const RetainCounts& in, unsigned char* data);
// Updates the figures that change every cycle (cheaper than a whole encode).
void store_cycles(unsigned char* data, std::uint64_t cycles);
void store_count(unsigned char* data, std::size_t counter_index, std::uint32_t count);

} // namespace rts
