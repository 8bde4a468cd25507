// The FPGA driver behind "/dev/fpga1": a 448-byte register window kept in sim/fpga1.bin, which
// mmap maps shared (offset 0, at most 448 bytes), so that a process sees a change of the local
// input at once. The driver answers no requests (ENOTTY).
#include "devices/fpga.h"

#include "common/byteorder.h"
#include "core/device.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>

namespace fwsim::fpga {
namespace {

std::string window_path(const Board& b)
{
    return b.state_path("fpga1.bin");
}

// The bytes go into the existing file in place, without truncating or replacing it: mappings made
// earlier are shared with this very file and would stay on the old contents if a new one took its
// name. A short write counts as a failure, too.
void write_window(Board& board, const std::vector<unsigned char>& bytes)
{
    std::string path = window_path(board);
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        throw std::runtime_error("cannot open " + path);
    ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), 0);
    ::close(fd);
    if (n != static_cast<ssize_t>(bytes.size()))
        throw std::runtime_error("cannot write " + path);
}

class Fpga final : public Device {
public:
    std::string_view name() const override { return "fpga1"; }

    void create(Board& board) override { write_window(board, std::vector<unsigned char>(kWindowSize)); }

    long ioctl(Board&, OpenNode&, unsigned long, void*) override
    {
        errno = ENOTTY;
        return -1;
    }

    void* mmap(
        Board& board, OpenNode&, void* addr, std::size_t length, int prot, int flags, std::int64_t offset) override
    {
        // Refused before the file is touched; a length of 448 passes, 449 gives EINVAL.
        if (offset != 0 || length == 0 || length > kWindowSize) {
            errno = EINVAL;
            return MAP_FAILED;
        }
        {
            StateLock lock(board);
            // A shorter file has to be padded to the full window first, since window() fills up
            // with zeros and a page beyond the end of a file cannot be accessed through a mapping.
            // The lock ends before the mapping is made.
            if (read_text(window_path(board)).size() != kWindowSize) // a board made before the window existed
                write_window(board, window(board));
        }
        return map_state_file(window_path(board), addr, length, prot, flags);
    }
};

RegisterDevice<Fpga> registered;

} // namespace

std::vector<unsigned char> window(const Board& board)
{
    std::string s = read_text(window_path(board));
    std::vector<unsigned char> bytes(s.begin(), s.end());
    bytes.resize(kWindowSize);
    return bytes;
}

void set_local_input(Board& board, bool on)
{
    // Held over reading, changing and writing back, so that two callers cannot undo each other's
    // change.
    StateLock lock(board);
    std::vector<unsigned char> bytes = window(board);
    std::uint16_t word = fw::be::load16(&bytes[kLocalInputOffset]);
    // With 0x0001 in the word, on gives 0x0005 and off gives 0x0001 again; the other 15 bits stay.
    word = on ? static_cast<std::uint16_t>(word | kLocalInputBit) : static_cast<std::uint16_t>(word & ~kLocalInputBit);
    fw::be::store16(&bytes[kLocalInputOffset], word);
    write_window(board, bytes);
}

bool local_input(const Board& board)
{
    std::vector<unsigned char> bytes = window(board);
    return (fw::be::load16(&bytes[kLocalInputOffset]) & kLocalInputBit) != 0;
}

} // namespace fwsim::fpga
