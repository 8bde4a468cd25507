/*
 * Holds the registries of drivers and board-file functions, finds the driver for a node name, and
 * supplies what a driver inherits when it overrides nothing: mmap fails with ENODEV, read and
 * write with EINVAL. Registration runs in constructors of static objects, so both registries are
 * function-local statics, built at first use whatever the order of the translation units.
 */
#include "core/device.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace fwsim {

std::vector<Device*>& devices()
{
    static std::vector<Device*> all;
    return all;
}

std::vector<BoardFiles>& board_files()
{
    static std::vector<BoardFiles> all;
    return all;
}

Device* find_device(std::string_view node)
{
    // The first registered driver that accepts the name wins.
    for (Device* d : devices())
        if (d->serves(node))
            return d;
    return nullptr;
}

std::vector<unsigned char> Device::record(unsigned long request, const void* arg) const
{
    std::size_t n = encoded_size(request);
    if (n == 0 || arg == nullptr)
        return {};
    auto p = static_cast<const unsigned char*>(arg);
    return std::vector<unsigned char>(p, p + n);
}

void* Device::mmap(Board&, OpenNode&, void*, std::size_t, int, int, std::int64_t)
{
    errno = ENODEV;
    return MAP_FAILED;
}

ssize_t Device::read(Board&, OpenNode&, void*, std::size_t)
{
    errno = EINVAL;
    return -1;
}

ssize_t Device::write(Board&, OpenNode&, const void*, std::size_t)
{
    errno = EINVAL;
    return -1;
}

void* map_state_file(const std::string& path, void* addr, std::size_t length, int prot, int flags)
{
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return MAP_FAILED;
    void* p = ::mmap(addr, length, prot, flags & ~MAP_LOCKED, fd, 0);
    int saved = errno;
    ::close(fd);
    // close may change errno; the caller needs the one mmap left.
    errno = saved;
    return p;
}

} // namespace fwsim
