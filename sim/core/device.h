// A simulated kernel driver behind one device node (or a family of nodes) below dev/.
#pragma once

#include "core/board.h"

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace fwsim {

// One open descriptor of a simulated node (what a kernel keeps in its struct file). Copies of a
// descriptor (dup, dup2, dup3, fcntl F_DUPFD, a descriptor inherited across exec) share one
// OpenNode, as they share one open file in a kernel.
struct OpenNode {
    class Device* device = nullptr;
    std::string name; // node name below dev/, e.g. "diag" or "mtd3"
    int flags = 0; // open flags
    std::uint64_t cursor = 0; // per-descriptor read position, as the driver uses it
    std::uint32_t selected = 0; // per-descriptor selection (e.g. the block last attached)
    std::uint64_t mark = 0; // the driver's own per-descriptor word (e.g. which log `cursor` is in)
};

class Device {
public:
    virtual ~Device() = default;

    // The node name below dev/ this driver serves ("diag"); `serves` may accept a family.
    virtual std::string_view name() const = 0;
    virtual bool serves(std::string_view node) const { return node == name(); }

    // Whether `Board::init` creates the node for a standard board, and the driver's initial state.
    virtual bool standard() const { return true; }
    virtual void create(Board&) { }

    // Called after each successful open of the node (a driver that starts on open, as a watchdog
    // does); what it throws is ignored.
    virtual void opened(Board&, OpenNode&) { }

    // One request. Returns the request's result; on failure -1 with errno set (or a driver's own
    // result code below -4095, which the C library passes through unchanged).
    virtual long ioctl(Board& board, OpenNode& node, unsigned long request, void* arg) = 0;

    // The argument record of a request as it is logged (default: the size encoded in the request
    // number's bits 16-28 when a direction bit is set, else nothing).
    virtual std::vector<unsigned char> record(unsigned long request, const void* arg) const;

    // Mapping the node's memory; default: not supported.
    virtual void* mmap(Board& board, OpenNode& node, void* addr, std::size_t length, int prot, int flags,
        std::int64_t offset); // a fixed width: the interposer is built with 32-bit off_t

    // read/write on the node; default: not supported.
    virtual ssize_t read(Board& board, OpenNode& node, void* buf, std::size_t count);
    virtual ssize_t write(Board& board, OpenNode& node, const void* buf, std::size_t count);
};

// All simulated drivers, registered by their translation units.
std::vector<Device*>& devices();
Device* find_device(std::string_view node);

template <class D> struct RegisterDevice {
    RegisterDevice()
    {
        static D device;
        devices().push_back(&device);
    }
};

// Files of a standard board that no driver serves (the stand-ins of system programs, the "/proc"
// snapshot, ...): each registered function lays its files below the root when `Board::init` has
// created the drivers' nodes and initial state.
using BoardFiles = void (*)(Board& board);
std::vector<BoardFiles>& board_files();

struct RegisterBoardFiles {
    explicit RegisterBoardFiles(BoardFiles create) { board_files().push_back(create); }
};

// A node's memory as a driver gives it: `length` bytes from the start of one of the board's state
// files, shared, as the caller asked (MAP_LOCKED dropped: locking is the kernel's business, the
// PC's limit on locked memory is not the board's). MAP_FAILED with errno on failure.
void* map_state_file(const std::string& path, void* addr, std::size_t length, int prot, int flags);

// The size bits of an encoded request number (bits 16-28), 0 when no direction bit is set.
inline std::size_t encoded_size(unsigned long request)
{
    return (request & 0xE0000000ul) ? (request >> 16) & 0x1FFFul : 0;
}

} // namespace fwsim
