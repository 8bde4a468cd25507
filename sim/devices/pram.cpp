// The persistent RAM behind "/dev/pram": it keeps the kernel's log buffer across a crash. One
// request, 0xC0046902 (read/write, type 'i', number 2, 4 bytes): the argument is the address of a
// record made of a 32-bit length word (the room behind it, in) and the data bytes. The driver
// copies at most that many bytes of the log buffer and answers the length word: the number of
// bytes copied, or the word set with `fwsim pram` (any value, as a damaged store would give).
//
// State: sim/pram/contents (the log buffer) and sim/pram/length (the answered word, decimal; absent
// means the number of bytes copied).
#include "devices/gather.h"

#include "core/device.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

namespace fwsim::pram {
namespace {

std::string contents_path(const Board& board)
{
    return board.state_path("pram/contents");
}
std::string length_path(const Board& board)
{
    return board.state_path("pram/length");
}

// What a controller's persistent RAM holds after a kernel oops.
constexpr std::string_view kFactoryLog = "<4>Oops: kernel access of bad area, sig: 11 [#1]\n"
                                         "<4>NIP: c0012a3c LR: c0012a10 CTR: 00000000\n"
                                         "<4>REGS: c7e3bd40 TRAP: 0300   Not tainted\n"
                                         "<4>MSR: 00009032 <EE,ME,IR,DR>  CR: 24000042  XER: 20000000\n"
                                         "<4>Call Trace:\n"
                                         "<4>[c7e3bdf0] [c0012a10] ebus_spi_transfer+0x40/0x1a4\n"
                                         "<0>Kernel panic - not syncing: Fatal exception in interrupt\n";

class Pram final : public Device {
public:
    std::string_view name() const override { return "pram"; }

    void create(Board& board) override { set(board, kFactoryLog); }

    long ioctl(Board& board, OpenNode&, unsigned long request, void* arg) override
    {
        if (request != kGetLogbuf) {
            errno = ENOTTY;
            return -1;
        }
        if (arg == nullptr) {
            errno = EFAULT;
            return -1;
        }
        auto* record = static_cast<unsigned char*>(arg);
        std::uint32_t room = 0;
        std::memcpy(&room, record, sizeof room);
        std::string log = contents(board);
        std::size_t n = std::min<std::size_t>({ log.size(), room, kCapacity });
        std::memcpy(record + sizeof room, log.data(), n);
        std::uint32_t word = length_word(board).value_or(static_cast<std::uint32_t>(n));
        std::memcpy(record, &word, sizeof word);
        return 0;
    }
};

RegisterDevice<Pram> registered;

} // namespace

void set(Board& board, std::string_view log, std::optional<std::uint32_t> length)
{
    ::mkdir(board.state_path("").c_str(), 0755);
    ::mkdir(board.state_path("pram").c_str(), 0755);
    StateLock lock(board);
    write_text_atomic(contents_path(board), log);
    if (length)
        write_text_atomic(length_path(board), std::to_string(*length) + "\n");
    else
        ::unlink(length_path(board).c_str());
}

std::string contents(const Board& board)
{
    return read_text(contents_path(board));
}

std::optional<std::uint32_t> length_word(const Board& board)
{
    std::string text = read_text(length_path(board));
    if (text.empty())
        return std::nullopt;
    return static_cast<std::uint32_t>(std::stoul(text));
}

} // namespace fwsim::pram
