// The flash partitions "/dev/mtd0" to "/dev/mtd7". Each node's own file below dev/ holds the
// partition's image, so that the controller's dd (a program of its own, outside the simulator)
// reads it as it would read the flash; the library's own reads of a node get the same bytes.
// A partition the board lacks is a node that is absent (Board::remove_node).
#include "devices/gather.h"

#include "core/device.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

namespace fwsim::mtd {
namespace {

bool partition_of(std::string_view node, int& n)
{
    if (node.size() != 4 || node.substr(0, 3) != "mtd" || node[3] < '0' || node[3] >= '0' + kPartitions)
        return false;
    n = node[3] - '0';
    return true;
}

class Mtd final : public Device {
public:
    std::string_view name() const override { return "mtd0"; }
    bool serves(std::string_view node) const override
    {
        int n = 0;
        return partition_of(node, n);
    }

    void create(Board& board) override
    {
        for (int n = 0; n < kPartitions; ++n)
            write_text_atomic(image_path(board, n), factory_image(n));
    }

    long ioctl(Board&, OpenNode&, unsigned long, void*) override
    {
        errno = ENOTTY;
        return -1;
    }

    ssize_t read(Board& board, OpenNode& node, void* buf, std::size_t count) override
    {
        int fd = ::open(board.node_path(node.name).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return -1;
        ssize_t n = ::pread(fd, buf, count, static_cast<off_t>(node.cursor));
        int saved = errno;
        ::close(fd);
        errno = saved;
        if (n > 0)
            node.cursor += static_cast<std::uint64_t>(n);
        return n;
    }
};

RegisterDevice<Mtd> registered;

} // namespace

std::string image_path(const Board& board, int partition)
{
    return board.node_path("mtd" + std::to_string(partition));
}

std::string factory_image(int partition)
{
    std::string image;
    const std::size_t size = 4096u * static_cast<std::size_t>(partition + 1);
    char line[32];
    while (image.size() < size) {
        std::snprintf(line, sizeof line, "mtd%d %08zX\n", partition, image.size());
        image += line;
    }
    image.resize(size);
    return image;
}

} // namespace fwsim::mtd
