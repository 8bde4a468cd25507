// The field-I/O drivers' node: "/dev/asival", the AS-Interface master's 1024-byte memory (kept in
// sim/asival.bin), mappable at offset 0. Its initial state is the whole of the board's field I/O
// made from the board description: the I/O image "EBUS-SPI-SHM" that the bus driver writes, the
// block "ASI-SHM" and the master memory (see devices/iobus.h). It answers no request (ENOTTY).
#include "core/device.h"
#include "devices/iobus.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

namespace fwsim {
namespace {

class AsiVal final : public Device {
public:
    std::string_view name() const override { return "asival"; }

    void create(Board& board) override { io::create_blocks(board); }

    long ioctl(Board&, OpenNode&, unsigned long, void*) override
    {
        errno = ENOTTY;
        return -1;
    }

    void* mmap(
        Board& board, OpenNode&, void* addr, std::size_t length, int prot, int flags, std::int64_t offset) override
    {
        if (offset != 0 || length == 0 || length > fw::io::kAsiMasterSize) {
            errno = EINVAL;
            return MAP_FAILED;
        }
        return map_state_file(io::asi_master_path(board), addr, length, prot, flags);
    }
};

RegisterDevice<AsiVal> registered;

} // namespace
} // namespace fwsim
