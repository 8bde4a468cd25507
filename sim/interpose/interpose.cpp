// The simulator's interposer: takes over the POSIX calls on the simulated board's device nodes
// (below $LIBFIRMWARE_ROOT/dev/) and passes every other call to the C library untouched.
//
// Linked into a test executable, its definitions take precedence for the library's calls; built
// into libfwsim.so, it is preloaded into any program by `fwsim run`. An opened simulated node is a
// descriptor of /dev/null (so fstat sees a character device) remembered in a table by number.
#include "core/board.h"
#include "core/device.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

// The C library's own names of open and its status queries of older and 64-bit-time programs;
// the headers do not declare them.
extern "C" {
int __open(const char* path, int flags, ...);
int __open64(const char* path, int flags, ...);
int __fxstat(int ver, int fd, struct stat* st);
int __fxstat64(int ver, int fd, struct stat64* st);
int __fstat64_time64(int fd, void* st);
}

namespace {

using fwsim::Board;
using fwsim::OpenNode;

// The next definition of a C library function, looked up once.
template <class Fn> Fn next(const char* name)
{
    return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

#define REAL(fn)                                                                                                       \
    ([]() {                                                                                                            \
        static auto p = next<decltype(&::fn)>(#fn);                                                                    \
        return p;                                                                                                      \
    }())

constexpr int kMaxFd = 4096;
std::mutex g_mutex;
std::array<OpenNode*, kMaxFd> g_nodes{};

// A descriptor number that the C library reused after a close we did not see is not ours.
void forget(int fd)
{
    if (fd < 0 || fd >= kMaxFd)
        return;
    std::lock_guard<std::mutex> lock(g_mutex);
    delete g_nodes[fd];
    g_nodes[fd] = nullptr;
}

// Mappings of simulated nodes, by address, so that removing one can be made to fail (plain
// records: munmap may run before and after the program's static objects live).
struct NodeMapping {
    void* address;
    char name[64];
};
NodeMapping g_mappings[64];

void remember_mapping(void* address, const std::string& name)
{
    if (name.size() >= sizeof g_mappings[0].name)
        return;
    std::lock_guard<std::mutex> lock(g_mutex);
    for (NodeMapping& m : g_mappings) {
        if (m.address == nullptr || m.address == address) {
            m.address = address;
            std::memcpy(m.name, name.c_str(), name.size() + 1);
            return;
        }
    }
}

// The node mapped at `address`, or an empty name.
std::string mapped_node(void* address, bool forget)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    for (NodeMapping& m : g_mappings) {
        if (m.address != nullptr && m.address == address) {
            std::string name = m.name;
            if (forget)
                m.address = nullptr;
            return name;
        }
    }
    return {};
}

// A fault set for `operation` on the node: true with errno set (`fallback` when the fault names
// none); false with errno as it was.
bool node_fault(const std::string& name, const char* operation, int fallback)
{
    int saved = errno;
    try {
        Board board;
        if (auto f = board.take_fault(name, operation)) {
            errno = f->error ? f->error : fallback;
            return true;
        }
    } catch (...) {
    }
    errno = saved;
    return false;
}

OpenNode* lookup(int fd)
{
    if (fd < 0 || fd >= kMaxFd)
        return nullptr;
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_nodes[fd];
}

// The node name when `path` is a simulated device node of the current board.
bool simulated(const char* path, std::string& node)
{
    if (path == nullptr || path[0] != '/')
        return false;
    const char* root = std::getenv("LIBFIRMWARE_ROOT");
    if (root == nullptr || root[0] == '\0')
        return false;
    std::size_t n = std::strlen(root);
    while (n > 1 && root[n - 1] == '/')
        --n;
    if (std::strncmp(path, root, n) != 0 || std::strncmp(path + n, "/dev/", 5) != 0)
        return false;
    node = path + n + 5;
    return fwsim::find_device(node) != nullptr;
}

// Opens a simulated node: -1 with errno, or a descriptor, or -2 when `path` is not simulated.
int open_node(const char* path, int flags)
{
    std::string name;
    if (!simulated(path, name))
        return -2;
    int saved = errno; // a call that succeeds leaves errno alone, as the kernel's would
    try {
        Board board;
        if (!board.has_node(name)) {
            errno = ENOENT;
            return -1;
        }
        if (auto f = board.take_fault(name, "open")) {
            errno = f->error ? f->error : EIO;
            return -1;
        }
        int fd = REAL(open)("/dev/null", O_RDWR | (flags & O_CLOEXEC));
        if (fd < 0)
            return -1;
        if (fd >= kMaxFd) {
            REAL(close)(fd);
            errno = EMFILE;
            return -1;
        }
        board.count_open(name);
        auto* node = new OpenNode{ fwsim::find_device(name), name, flags };
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            delete g_nodes[fd];
            g_nodes[fd] = node;
        }
        try {
            node->device->opened(board, *node);
        } catch (...) {
        }
        errno = saved;
        return fd;
    } catch (...) {
        errno = EIO;
        return -1;
    }
}

mode_t mode_arg(int flags, va_list ap)
{
    return (flags & (O_CREAT | O_TMPFILE)) ? static_cast<mode_t>(va_arg(ap, int)) : 0;
}

int after_open(int fd)
{
    forget(fd);
    return fd;
}

long do_ioctl(int fd, unsigned long request, void* arg, bool& handled)
{
    OpenNode* node = lookup(fd);
    handled = node != nullptr;
    if (!node)
        return 0;
    int saved = errno;
    try {
        Board board;
        fwsim::Request logged{ node->name, request, 0, node->device->record(request, arg) };
        long result;
        int error = 0;
        if (auto f = board.take_fault(node->name, fwsim::request_name(request))) {
            result = f->result;
            error = f->error;
        } else {
            errno = 0;
            result = node->device->ioctl(board, *node, request, arg);
            error = result == -1 ? errno : 0;
        }
        logged.result = result;
        board.log_request(logged);
        errno = error ? error : saved;
        return result;
    } catch (...) {
        errno = EIO;
        return -1;
    }
}

void* do_mmap(void* addr, size_t length, int prot, int flags, int fd, std::int64_t offset, bool& handled)
{
    OpenNode* node = lookup(fd);
    handled = node != nullptr;
    if (!node)
        return nullptr;
    int saved = errno;
    try {
        Board board;
        if (auto f = board.take_fault(node->name, "mmap")) {
            errno = f->error ? f->error : ENOMEM;
            return MAP_FAILED;
        }
        void* p = node->device->mmap(board, *node, addr, length, prot, flags, offset);
        if (p != MAP_FAILED) {
            remember_mapping(p, node->name);
            errno = saved;
        }
        return p;
    } catch (...) {
        errno = ENOMEM;
        return MAP_FAILED;
    }
}

// One entry point: a simulated node is opened here, anything else by the C library's function.
template <class Real, class... Args> int open_entry(const char* path, int flags, Real real, Args... args)
{
    int fd = open_node(path, flags);
    return fd != -2 ? fd : after_open(real(args...));
}

int ioctl_entry(int fd, unsigned long request, void* arg, int (*real)(int, unsigned long, ...))
{
    bool handled;
    long r = do_ioctl(fd, request, arg, handled);
    return handled ? static_cast<int>(r) : real(fd, request, arg);
}

template <class Off, class Real>
void* mmap_entry(void* addr, size_t length, int prot, int flags, int fd, Off offset, Real real)
{
    if (fd >= 0) {
        bool handled;
        void* p = do_mmap(addr, length, prot, flags, fd, static_cast<std::int64_t>(offset), handled);
        if (handled)
            return p;
    }
    return real(addr, length, prot, flags, fd, offset);
}

#define MODE_ARG(flags)                                                                                                \
    va_list ap;                                                                                                        \
    va_start(ap, flags);                                                                                               \
    mode_t mode = mode_arg(flags, ap);                                                                                 \
    va_end(ap)

#define IOCTL_ARG(request)                                                                                             \
    va_list ap;                                                                                                        \
    va_start(ap, request);                                                                                             \
    void* arg = va_arg(ap, void*);                                                                                     \
    va_end(ap)

} // namespace

extern "C" {

int open(const char* path, int flags, ...)
{
    MODE_ARG(flags);
    return open_entry(path, flags, REAL(open), path, flags, mode);
}

int open64(const char* path, int flags, ...)
{
    MODE_ARG(flags);
    return open_entry(path, flags, REAL(open64), path, flags, mode);
}

int openat(int dirfd, const char* path, int flags, ...)
{
    MODE_ARG(flags);
    return open_entry(path, flags, REAL(openat), dirfd, path, flags, mode);
}

int openat64(int dirfd, const char* path, int flags, ...)
{
    MODE_ARG(flags);
    return open_entry(path, flags, REAL(openat64), dirfd, path, flags, mode);
}

// The fortified entry points that -D_FORTIFY_SOURCE builds call.
int __open_2(const char* path, int flags)
{
    return open_entry(path, flags, REAL(open), path, flags, 0);
}
int __open64_2(const char* path, int flags)
{
    return open_entry(path, flags, REAL(open64), path, flags, 0);
}
int __openat_2(int dirfd, const char* path, int flags)
{
    return open_entry(path, flags, REAL(openat), dirfd, path, flags, 0);
}
int __openat64_2(int dirfd, const char* path, int flags)
{
    return open_entry(path, flags, REAL(openat64), dirfd, path, flags, 0);
}

// The C library's own names of open, and creat.
int __open(const char* path, int flags, ...)
{
    MODE_ARG(flags);
    return open_entry(path, flags, REAL(__open), path, flags, mode);
}
int __open64(const char* path, int flags, ...)
{
    MODE_ARG(flags);
    return open_entry(path, flags, REAL(__open64), path, flags, mode);
}
int creat(const char* path, mode_t mode)
{
    return open_entry(path, O_CREAT | O_WRONLY | O_TRUNC, REAL(creat), path, mode);
}
int creat64(const char* path, mode_t mode)
{
    return open_entry(path, O_CREAT | O_WRONLY | O_TRUNC, REAL(creat64), path, mode);
}

int close(int fd)
{
    forget(fd);
    return REAL(close)(fd);
}

int ioctl(int fd, unsigned long request, ...)
{
    IOCTL_ARG(request);
    return ioctl_entry(fd, request, arg, REAL(ioctl));
}

// The time64 entry point of 32-bit builds with 64-bit time.
int __ioctl_time64(int fd, unsigned long request, ...)
{
    IOCTL_ARG(request);
    using Fn = int (*)(int, unsigned long, ...);
    static Fn real = next<Fn>("__ioctl_time64");
    return ioctl_entry(fd, request, arg, real ? real : REAL(ioctl));
}

void* mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset)
{
    return mmap_entry(addr, length, prot, flags, fd, offset, REAL(mmap));
}

void* mmap64(void* addr, size_t length, int prot, int flags, int fd, off64_t offset)
{
    return mmap_entry(addr, length, prot, flags, fd, offset, REAL(mmap64));
}

// Removing the mapping of a simulated node can be made to fail.
int munmap(void* addr, size_t length)
{
    std::string name = mapped_node(addr, false);
    if (!name.empty() && node_fault(name, "munmap", EINVAL))
        return -1;
    int r = REAL(munmap)(addr, length);
    if (r == 0 && !name.empty())
        mapped_node(addr, true);
    return r;
}

// The status of a simulated node is that of /dev/null (a character device) unless a fault says
// the query fails.
static bool fstat_fault(int fd)
{
    OpenNode* node = lookup(fd);
    return node && node_fault(node->name, "fstat", EIO);
}

int fstat(int fd, struct stat* st)
{
    return fstat_fault(fd) ? -1 : REAL(fstat)(fd, st);
}

int fstat64(int fd, struct stat64* st)
{
    return fstat_fault(fd) ? -1 : REAL(fstat64)(fd, st);
}

// Programs built against older C libraries, and 32-bit programs with 64-bit time.
int __fxstat(int ver, int fd, struct stat* st)
{
    return fstat_fault(fd) ? -1 : REAL(__fxstat)(ver, fd, st);
}

int __fxstat64(int ver, int fd, struct stat64* st)
{
    return fstat_fault(fd) ? -1 : REAL(__fxstat64)(ver, fd, st);
}

int __fstat64_time64(int fd, void* st)
{
    if (fstat_fault(fd))
        return -1;
    static auto real = next<int (*)(int, void*)>("__fstat64_time64");
    if (real == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    return real(fd, st);
}

ssize_t read(int fd, void* buf, size_t count)
{
    if (OpenNode* node = lookup(fd)) {
        if (node_fault(node->name, "read", EIO))
            return -1;
        int saved = errno;
        try {
            Board board;
            ssize_t n = node->device->read(board, *node, buf, count);
            if (n >= 0)
                errno = saved;
            return n;
        } catch (...) {
            errno = EIO;
            return -1;
        }
    }
    return REAL(read)(fd, buf, count);
}

ssize_t write(int fd, const void* buf, size_t count)
{
    if (OpenNode* node = lookup(fd)) {
        if (node_fault(node->name, "write", EIO))
            return -1;
        int saved = errno;
        try {
            Board board;
            ssize_t n = node->device->write(board, *node, buf, count);
            if (n >= 0)
                errno = saved;
            return n;
        } catch (...) {
            errno = EIO;
            return -1;
        }
    }
    return REAL(write)(fd, buf, count);
}

} // extern "C"
