// What the diagnostic gathering reads on a simulated board, as tests and fwsim see it: the
// persistent-RAM log buffer behind "/dev/pram", the flash partitions "/dev/mtd0" to "/dev/mtd7",
// the "/proc" snapshot, and the count of file-system flushes.
#pragma once

#include "core/board.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace fwsim::pram {

// Read/write, type 'i', number 2, 4 bytes: the caller's record is a 32-bit length word (the room
// it has, in) followed by the data bytes; the driver copies at most that many bytes of its log
// buffer and answers the length word.
inline constexpr unsigned long kGetLogbuf = 0xC0046902ul;
inline constexpr std::size_t kCapacity = 16384; // the log buffer of the controller's persistent RAM

// The log buffer's contents and the length word the driver answers. Without a length word of its
// own the driver answers the number of bytes it copied; a set word is answered as it is (also one
// above 16384, as a damaged persistent RAM would).
void set(Board& board, std::string_view contents, std::optional<std::uint32_t> length = std::nullopt);
std::string contents(const Board& board);
std::optional<std::uint32_t> length_word(const Board& board);

} // namespace fwsim::pram

namespace fwsim::mtd {

inline constexpr int kPartitions = 8; // "/dev/mtd0" to "/dev/mtd7"

// A partition's image: the node's own file below dev/ (no driver serves it), which dd reads.
std::string image_path(const Board& board, int partition);
// The image a new board's partition holds: partition n has 4 KiB x (n + 1) of a pattern that
// names the partition and the offset.
std::string factory_image(int partition);

} // namespace fwsim::mtd

namespace fwsim::proc {

// The "/proc" snapshot of a new board, below root/proc: kernel, driver and real-time information
// of a controller, with "kmsg" and "kcore" (which gathering must never read), a process folder
// "1" and the link "self" to it.
std::string path(const Board& board, std::string_view relative = {});

} // namespace fwsim::proc

namespace fwsim {

// How often a program flushed the file systems (sync) while the board root was set. On a
// simulated board the call is counted and does not flush the PC's disks.
std::size_t sync_count(const Board& board);
void clear_syncs(Board& board);

} // namespace fwsim
