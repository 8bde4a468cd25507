#include "eeprom/rtai_shm.h"

#include "common/paths.h"
#include "common/unique_fd.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>

#include <cstdlib>
#include <cstring>

namespace fw::shm {

namespace {

constexpr const char kNode[] = "/dev/rtai_shm";

// This process's own mappings, by name number, so that a release removes the right one. A name
// attached twice has two mappings; each release removes one of them (the latest first). A list
// of plain records that grows as needed: no limit on the number of attached blocks.
struct Mapping {
    std::uint32_t name;
    void* address;
};
Mapping* g_mappings = nullptr;
std::size_t g_count = 0, g_capacity = 0;

bool remember(std::uint32_t name, void* address)
{
    if (g_count == g_capacity) {
        std::size_t capacity = g_capacity ? 2 * g_capacity : 16;
        void* grown = std::realloc(g_mappings, capacity * sizeof(Mapping));
        if (grown == nullptr)
            return false;
        g_mappings = static_cast<Mapping*>(grown);
        g_capacity = capacity;
    }
    g_mappings[g_count++] = { name, address };
    return true;
}

void* forget(std::uint32_t name)
{
    for (std::size_t i = g_count; i-- > 0;) {
        if (g_mappings[i].name == name) {
            void* address = g_mappings[i].address;
            std::memmove(&g_mappings[i], &g_mappings[i + 1], (g_count - i - 1) * sizeof(Mapping));
            --g_count;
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
    if (!remember(name, address)) { // no room to remember it: as if the mapping had failed
        ::munmap(address, static_cast<size_t>(granted));
        ::ioctl(fd.get(), kGiveBack, &name);
        return nullptr;
    }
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
