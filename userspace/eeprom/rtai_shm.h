// Named real-time shared-memory blocks behind "/dev/rtai_shm", shared between kernel drivers and
// processes (the I/O image, the AS-Interface block, retain fields).
#pragma once

#include <cstddef>
#include <cstdint>

namespace fw::shm {

// Requests of the shared-memory service (plain numbers).
inline constexpr unsigned long kAttach = 187; // record: name number, size, 0
inline constexpr unsigned long kGiveBack = 188; // pointer to the name number
inline constexpr unsigned long kRelease = 189; // one-word record holding a pointer to the name number

inline constexpr std::uint32_t kNoName = 0xFFFFFFFFu;

// The number of a block name: at most six characters, each a base-39 digit, first character most
// significant. An empty name gives kNoName.
std::uint32_t name_number(const char* name);

// Attaches the block `name` of `size` bytes: its address in this process, or null.
void* attach(std::uint32_t name, std::uint32_t size);

// Releases the block `name` and removes this process's mapping of it: the block's size, or 0.
std::uint32_t release(std::uint32_t name);

} // namespace fw::shm
