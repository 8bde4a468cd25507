// The real-time shared-memory service behind "/dev/rtai_shm": named blocks that every process
// attaching the same name number shares. A block is a file below sim/shm/, created zero-filled on
// its first attach; its contents outlive the processes, as kernel memory would. Attach counts are
// kept beside each block.
//
// Requests: 187 attach (record: name, size, 0; answers the block's size), 188 give back after a
// failed mapping (pointer to the name), 189 release (record holding a pointer to the name;
// answers the block's size, 0 for a block that is not attached). mmap of the node maps the block
// that the descriptor attached last.
#include "core/device.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

namespace fwsim {
namespace {

constexpr unsigned long kAttach = 187;
constexpr unsigned long kGiveBack = 188;
constexpr unsigned long kRelease = 189;

long file_size(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

int read_count(const std::string& path)
{
    std::string text = read_text(path);
    return text.empty() ? 0 : std::stoi(text);
}

class RtaiShm final : public Device {
public:
    std::string_view name() const override { return "rtai_shm"; }

    std::vector<unsigned char> record(unsigned long request, const void* arg) const override
    {
        std::uint32_t name = 0;
        if (arg == nullptr || (request == kRelease && *static_cast<const std::uint32_t* const*>(arg) == nullptr))
            return {}; // the driver answers EFAULT
        if (request == kAttach) {
            auto p = static_cast<const unsigned char*>(arg);
            return std::vector<unsigned char>(p, p + 12);
        }
        if (request == kGiveBack)
            std::memcpy(&name, arg, 4);
        else if (request == kRelease)
            std::memcpy(&name, *static_cast<const std::uint32_t* const*>(arg), 4);
        else
            return {};
        auto p = reinterpret_cast<const unsigned char*>(&name);
        return std::vector<unsigned char>(p, p + 4);
    }

    long ioctl(Board& board, OpenNode& node, unsigned long request, void* arg) override
    {
        if (arg == nullptr || (request == kRelease && *static_cast<std::uint32_t**>(arg) == nullptr)) {
            errno = EFAULT;
            return -1;
        }
        StateLock lock(board);
        if (request == kAttach) {
            std::uint32_t rec[3];
            std::memcpy(rec, arg, sizeof rec);
            if (rec[1] == 0)
                return 0;
            std::string path = board.shm_path(rec[0]);
            long size = file_size(path);
            if (size < 0) {
                int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
                if (fd < 0 || ::ftruncate(fd, rec[1]) != 0) {
                    if (fd >= 0)
                        ::close(fd);
                    return 0;
                }
                ::close(fd);
                size = rec[1];
            }
            write_text_atomic(path + ".count", std::to_string(read_count(path + ".count") + 1));
            node.selected = rec[0];
            return size;
        }
        if (request == kGiveBack || request == kRelease) {
            std::uint32_t name;
            if (request == kGiveBack)
                std::memcpy(&name, arg, 4);
            else
                std::memcpy(&name, *static_cast<std::uint32_t**>(arg), 4);
            std::string path = board.shm_path(name);
            int count = read_count(path + ".count");
            long size = file_size(path);
            if (size < 0 || count <= 0)
                return 0;
            write_text_atomic(path + ".count", std::to_string(count - 1));
            return request == kRelease ? size : 0;
        }
        errno = ENOTTY;
        return -1;
    }

    void* mmap(
        Board& board, OpenNode& node, void* addr, std::size_t length, int prot, int flags, std::int64_t offset) override
    {
        std::string path = board.shm_path(node.selected);
        long size = file_size(path);
        if (node.selected == 0 || size < 0 || offset != 0 || static_cast<long>(length) > size) {
            errno = EINVAL;
            return MAP_FAILED;
        }
        return map_state_file(path, addr, length, prot, flags);
    }
};

RegisterDevice<RtaiShm> registered;

} // namespace
} // namespace fwsim
