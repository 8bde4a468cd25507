#include "eeprom/rtai_shm.h"

#include "common/paths.h"
#include "common/unique_fd.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>

#include <array>

namespace fw::shm {

namespace {

constexpr const char kNode[] = "/dev/rtai_shm";

// This process's own mappings, by name number, so that a release removes the right one.
struct Mapping {
    std::uint32_t name = kNoName;
    void* address = nullptr;
};
std::array<Mapping, 64> g_mappings;

void remember(std::uint32_t name, void* address)
{
    for (Mapping& m : g_mappings) {
        if (m.address == nullptr || m.name == name) {
            m = { name, address };
            return;
        }
    }
}

void* forget(std::uint32_t name)
{
    for (Mapping& m : g_mappings) {
        if (m.address != nullptr && m.name == name) {
            void* address = m.address;
            m = {};
            return address;
        }
    }
    return nullptr;
}

UniqueFd open_service()
{
    std::string path = resolve_path(kNode);
    return UniqueFd(::open(path.c_str(), O_RDWR));
}

int digit(char c)
{
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 11;
    if (c >= 'A' && c <= 'Z')
        return c - 'A' + 11;
    if (c >= '0' && c <= '9')
        return c - '0' + 1;
    if (c == '_')
        return 37;
    return 38;
}

} // namespace

std::uint32_t name_number(const char* name)
{
    if (name == nullptr || name[0] == '\0')
        return kNoName;
    std::uint32_t number = 0;
    for (int i = 0; i < 6 && name[i] != '\0'; ++i)
        number = number * 39 + static_cast<std::uint32_t>(digit(name[i]));
    return number;
}

void* attach(std::uint32_t name, std::uint32_t size)
{
    UniqueFd fd;
    try {
        fd = open_service();
    } catch (...) {
        return nullptr;
    }
    if (!fd)
        return nullptr;
    std::uint32_t request[3] = { name, size, 0 };
    int granted = ::ioctl(fd.get(), kAttach, request);
    if (granted <= 0)
        return nullptr;
    void* address
        = ::mmap(nullptr, static_cast<size_t>(granted), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_LOCKED, fd.get(), 0);
    if (address == MAP_FAILED) {
        ::ioctl(fd.get(), kGiveBack, &name);
        return nullptr;
    }
    remember(name, address);
    return address;
}

std::uint32_t release(std::uint32_t name)
{
    UniqueFd fd;
    try {
        fd = open_service();
    } catch (...) {
        return 0;
    }
    if (!fd)
        return 0;
    std::uint32_t* record[1] = { &name };
    int size = ::ioctl(fd.get(), kRelease, record);
    if (size <= 0)
        return 0;
    void* address = forget(name);
    if (address == nullptr || ::munmap(address, static_cast<size_t>(size)) != 0)
        return 0;
    return static_cast<std::uint32_t>(size);
}

} // namespace fw::shm
