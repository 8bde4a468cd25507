// The simulator's interposer: takes over the POSIX calls on the simulated board's device nodes
// (below $LIBFIRMWARE_ROOT/dev/) and passes every other call to the C library untouched.
//
// Linked into a test executable, its definitions take precedence for the library's calls; built
// into libfwsim.so, it is preloaded into any program by `fwsim run`. An opened simulated node is a
// descriptor of /dev/null (so fstat sees a character device) remembered in a table by number.
// Copies of it (dup, dup2, dup3, fcntl F_DUPFD) share its entry; a number closed or replaced by a
// copy of another descriptor is forgotten; a stream opened on a node (fopen, fdopen) reads and
// writes through the driver; descriptors that survive an exec are handed to the new program in
// the environment variable FWSIM_NODES, which the interposer takes out again at start-up.
#include "core/board.h"
#include "core/device.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdarg.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

// The C library's own names of open and its status queries of older and 64-bit-time programs;
// the headers do not declare them.
extern "C" {
int __open(const char* path, int flags, ...);
int __open64(const char* path, int flags, ...);
int __fxstat(int ver, int fd, struct stat* st);
int __fxstat64(int ver, int fd, struct stat64* st);
int __fstat64_time64(int fd, void* st);
extern char** environ;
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
constexpr char kInheritVariable[] = "FWSIM_NODES";

// One open simulated node and the descriptors that refer to it (plain records: descriptors are
// closed before and after the program's static objects live).
struct Shared {
    OpenNode node;
    int refs; // descriptor numbers in the table, plus calls in progress
};

std::mutex g_mutex;
std::array<Shared*, kMaxFd> g_nodes{};
char* g_inherited = nullptr; // FWSIM_NODES as this program found it, until it is read

void restore_inherited_locked();

void release_locked(Shared* s)
{
    if (s != nullptr && --s->refs == 0)
        delete s;
}

// The number no longer refers to a node: closed, or reused by the C library after a close that
// did not come through here.
void forget(int fd)
{
    if (fd < 0 || fd >= kMaxFd)
        return;
    std::lock_guard<std::mutex> lock(g_mutex);
    restore_inherited_locked();
    release_locked(g_nodes[fd]);
    g_nodes[fd] = nullptr;
}

void forget_range(unsigned first, unsigned last)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    restore_inherited_locked();
    for (unsigned fd = first; fd <= last && fd < static_cast<unsigned>(kMaxFd); ++fd) {
        release_locked(g_nodes[fd]);
        g_nodes[fd] = nullptr;
    }
}

// `to` is now a copy of `from` (or of a descriptor that is not a node).
void copied(int from, int to)
{
    if (to < 0 || to >= kMaxFd || from == to)
        return;
    std::lock_guard<std::mutex> lock(g_mutex);
    restore_inherited_locked();
    Shared* s = from >= 0 && from < kMaxFd ? g_nodes[from] : nullptr;
    if (s != nullptr)
        ++s->refs;
    release_locked(g_nodes[to]);
    g_nodes[to] = s;
}

// A node in use by one call: the entry stays alive while the call runs, even if another thread
// closes the descriptor meanwhile.
class NodeRef {
public:
    explicit NodeRef(Shared* s = nullptr)
        : s_(s)
    {
    }
    NodeRef(NodeRef&& o) noexcept
        : s_(o.s_)
    {
        o.s_ = nullptr;
    }
    ~NodeRef()
    {
        if (s_ != nullptr) {
            std::lock_guard<std::mutex> lock(g_mutex);
            release_locked(s_);
        }
    }
    NodeRef(const NodeRef&) = delete;
    NodeRef& operator=(const NodeRef&) = delete;
    OpenNode* operator->() const { return &s_->node; }
    OpenNode& operator*() const { return s_->node; }
    explicit operator bool() const { return s_ != nullptr; }

private:
    Shared* s_;
};

NodeRef lookup(int fd)
{
    if (fd < 0 || fd >= kMaxFd)
        return NodeRef();
    std::lock_guard<std::mutex> lock(g_mutex);
    restore_inherited_locked();
    Shared* s = g_nodes[fd];
    if (s != nullptr)
        ++s->refs;
    return NodeRef(s);
}

// Mappings of simulated nodes, by address, so that removing one can be made to fail (plain
// records: munmap may run before and after the program's static objects live).
struct NodeMapping {
    void* address;
    char name[64];
};
NodeMapping g_mappings[1024];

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

// The node name when `path` (taken from `dirfd` when relative) is a simulated device node of the
// current board. Both the path and the root are made absolute and lexically normal first, so
// "dev//eeprom", "./dev/eeprom" and a relative root all name the same node.
bool simulated(int dirfd, const char* path, std::string& node)
{
    if (path == nullptr || path[0] == '\0')
        return false;
    const char* root = std::getenv("LIBFIRMWARE_ROOT");
    if (root == nullptr || root[0] == '\0')
        return false;
    try {
        std::string base;
        if (path[0] != '/' && dirfd != AT_FDCWD) {
            char link[64], target[4096];
            std::snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd);
            ssize_t n = ::readlink(link, target, sizeof target - 1);
            if (n <= 0)
                return false;
            base.assign(target, static_cast<std::size_t>(n));
        }
        std::string full = fwsim::normal_path(path, base);
        std::string prefix = fwsim::normal_path(root);
        prefix = (prefix == "/" ? "" : prefix) + "/dev/";
        if (full.size() <= prefix.size() || full.compare(0, prefix.size(), prefix) != 0)
            return false;
        node = full.substr(prefix.size());
        return fwsim::find_device(node) != nullptr;
    } catch (...) {
        return false;
    }
}

// Remembers `fd` as a new open of the node.
void remember(int fd, OpenNode node)
{
    auto* s = new Shared{ std::move(node), 1 };
    std::lock_guard<std::mutex> lock(g_mutex);
    restore_inherited_locked();
    release_locked(g_nodes[fd]);
    g_nodes[fd] = s;
}

// Opens a simulated node: -1 with errno, or a descriptor, or -2 when `path` is not simulated.
int open_node(int dirfd, const char* path, int flags)
{
    std::string name;
    if (!simulated(dirfd, path, name))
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
        OpenNode node{ fwsim::find_device(name), name, flags };
        try {
            node.device->opened(board, node); // a driver that starts on open (the watchdog)
        } catch (...) {
        }
        remember(fd, std::move(node));
        errno = saved;
        return fd;
    } catch (...) {
        errno = EIO;
        return -1;
    }
}

// ---- Descriptors across exec ------------------------------------------------------------------
// FWSIM_NODES: one entry per open node, "FD[,FD...]:FLAGS:CURSOR:MARK:SELECTED:NAME", separated
// by ';'. Only descriptors without close-on-exec are handed on.

std::string inherited_nodes()
{
    std::string text;
    std::lock_guard<std::mutex> lock(g_mutex);
    restore_inherited_locked();
    std::vector<bool> done(kMaxFd, false);
    for (int fd = 0; fd < kMaxFd; ++fd) {
        Shared* s = g_nodes[fd];
        if (s == nullptr || done[fd] || s->node.name.find_first_of(";") != std::string::npos)
            continue;
        std::string fds;
        for (int other = fd; other < kMaxFd; ++other) {
            if (g_nodes[other] != s)
                continue;
            done[other] = true;
            int fdflags = REAL(fcntl)(other, F_GETFD);
            if (fdflags < 0 || (fdflags & FD_CLOEXEC))
                continue;
            if (!fds.empty())
                fds += ',';
            fds += std::to_string(other);
        }
        if (fds.empty())
            continue;
        char numbers[96];
        std::snprintf(numbers, sizeof numbers, ":%d:%" PRIu64 ":%" PRIu64 ":%" PRIu32 ":", s->node.flags,
            s->node.cursor, s->node.mark, s->node.selected);
        if (!text.empty())
            text += ';';
        text += fds;
        text += numbers;
        text += s->node.name;
    }
    return text;
}

// The entries a program started with, checked against its descriptors: each must still be open
// and a character device (a copy of /dev/null).
void restore_inherited_locked()
{
    if (g_inherited == nullptr)
        return;
    char* text = g_inherited;
    g_inherited = nullptr;
    try {
        std::string all = text;
        std::size_t pos = 0;
        while (pos <= all.size()) {
            std::size_t end = all.find(';', pos);
            std::string entry = all.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
            pos = end == std::string::npos ? all.size() + 1 : end + 1;
            std::size_t colon = entry.find(':');
            int flags = 0;
            std::uint64_t cursor = 0, mark = 0;
            std::uint32_t selected = 0;
            int used = 0;
            if (colon == std::string::npos
                || std::sscanf(entry.c_str() + colon, ":%d:%" SCNu64 ":%" SCNu64 ":%" SCNu32 ":%n", &flags, &cursor,
                       &mark, &selected, &used)
                    != 4
                || used == 0)
                continue;
            std::string name = entry.substr(colon + static_cast<std::size_t>(used));
            fwsim::Device* device = fwsim::find_device(name);
            if (device == nullptr)
                continue;
            Shared* s = nullptr;
            std::string fds = entry.substr(0, colon);
            for (std::size_t p = 0; p < fds.size();) {
                std::size_t comma = fds.find(',', p);
                int fd = std::atoi(fds.c_str() + p);
                p = comma == std::string::npos ? fds.size() : comma + 1;
                struct stat64 st;
                if (fd < 0 || fd >= kMaxFd || g_nodes[fd] != nullptr || REAL(fstat64)(fd, &st) != 0
                    || !S_ISCHR(st.st_mode))
                    continue;
                if (s == nullptr)
                    s = new Shared{ OpenNode{ device, name, flags, cursor, selected, mark }, 0 };
                ++s->refs;
                g_nodes[fd] = s;
            }
        }
    } catch (...) {
    }
    std::free(text);
}

__attribute__((constructor)) void take_inherited()
{
    if (const char* v = std::getenv(kInheritVariable)) {
        g_inherited = ::strdup(v);
        ::unsetenv(kInheritVariable); // a program this one starts gets its own list, or none
    }
}

// The environment for a new program: `envp` without FWSIM_NODES, with this process's nodes.
class NodeEnvironment {
public:
    explicit NodeEnvironment(char* const* envp)
    {
        try {
            std::string nodes = inherited_nodes();
            std::size_t n = std::strlen(kInheritVariable);
            bool had = false;
            for (char* const* e = envp; e && *e; ++e) {
                if (std::strncmp(*e, kInheritVariable, n) == 0 && (*e)[n] == '=')
                    had = true;
                else
                    list_.push_back(*e);
            }
            if (nodes.empty() && !had)
                return; // nothing to change
            if (!nodes.empty()) {
                var_ = std::string(kInheritVariable) + "=" + nodes;
                list_.push_back(var_.data());
            }
            list_.push_back(nullptr);
            changed_ = true;
        } catch (...) {
            changed_ = false;
        }
    }
    char* const* get(char* const* envp) const { return changed_ ? list_.data() : envp; }

private:
    std::vector<char*> list_;
    std::string var_;
    bool changed_ = false;
};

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
    NodeRef node = lookup(fd);
    handled = static_cast<bool>(node);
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
    NodeRef node = lookup(fd);
    handled = static_cast<bool>(node);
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
template <class Real, class... Args> int open_entry(int dirfd, const char* path, int flags, Real real, Args... args)
{
    int fd = open_node(dirfd, path, flags);
    return fd != -2 ? fd : after_open(real(args...));
}

ssize_t node_read(int fd, void* buf, size_t count, bool& handled)
{
    NodeRef node = lookup(fd);
    handled = static_cast<bool>(node);
    if (!node)
        return 0;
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

ssize_t node_write(int fd, const void* buf, size_t count, bool& handled)
{
    NodeRef node = lookup(fd);
    handled = static_cast<bool>(node);
    if (!node)
        return 0;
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

int close_fd(int fd)
{
    forget(fd);
    return REAL(close)(fd);
}

// Streams on nodes: the C library's own stream functions read and write below the interposer, so
// a stream on a node is a cookie stream whose calls come back here. fileno() gives the node's
// descriptor, so requests on it reach the driver too.
ssize_t stream_read(void* cookie, char* buf, size_t size)
{
    bool handled;
    int fd = static_cast<int>(reinterpret_cast<std::intptr_t>(cookie));
    ssize_t n = node_read(fd, buf, size, handled);
    return handled ? n : REAL(read)(fd, buf, size);
}

ssize_t stream_write(void* cookie, const char* buf, size_t size)
{
    bool handled;
    int fd = static_cast<int>(reinterpret_cast<std::intptr_t>(cookie));
    ssize_t n = node_write(fd, buf, size, handled);
    return handled ? n : REAL(write)(fd, buf, size);
}

int stream_close(void* cookie)
{
    return close_fd(static_cast<int>(reinterpret_cast<std::intptr_t>(cookie)));
}

FILE* node_stream(int fd, const char* mode)
{
    cookie_io_functions_t io{};
    io.read = stream_read;
    io.write = stream_write;
    io.close = stream_close;
    FILE* f = ::fopencookie(reinterpret_cast<void*>(static_cast<std::intptr_t>(fd)), mode, io);
    if (f != nullptr)
        f->_fileno = fd; // fileno() answers the node's descriptor; closing goes through stream_close
    return f;
}

// The open flags of an fopen mode ("r", "w+", "ab", "re", "wx", ...); -1 for a bad mode.
int mode_flags(const char* mode)
{
    int flags;
    switch (mode ? mode[0] : '\0') {
    case 'r':
        flags = O_RDONLY;
        break;
    case 'w':
        flags = O_WRONLY | O_CREAT | O_TRUNC;
        break;
    case 'a':
        flags = O_WRONLY | O_CREAT | O_APPEND;
        break;
    default:
        return -1;
    }
    for (const char* m = mode + 1; *m && *m != ','; ++m) {
        if (*m == '+')
            flags = (flags & ~O_ACCMODE) | O_RDWR;
        else if (*m == 'e')
            flags |= O_CLOEXEC;
        else if (*m == 'x')
            flags |= O_EXCL;
    }
    return flags;
}

template <class Real> FILE* fopen_entry(const char* path, const char* mode, Real real)
{
    int flags = mode_flags(mode);
    std::string name;
    if (flags < 0 || !simulated(AT_FDCWD, path, name))
        return real(path, mode);
    int fd = open_node(AT_FDCWD, path, flags);
    if (fd < 0)
        return nullptr;
    int saved = errno;
    FILE* f = node_stream(fd, mode);
    if (f == nullptr) {
        saved = errno;
        close_fd(fd);
    }
    errno = saved;
    return f;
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
    return open_entry(AT_FDCWD, path, flags, REAL(open), path, flags, mode);
}

int open64(const char* path, int flags, ...)
{
    MODE_ARG(flags);
    return open_entry(AT_FDCWD, path, flags, REAL(open64), path, flags, mode);
}

int openat(int dirfd, const char* path, int flags, ...)
{
    MODE_ARG(flags);
    return open_entry(dirfd, path, flags, REAL(openat), dirfd, path, flags, mode);
}

int openat64(int dirfd, const char* path, int flags, ...)
{
    MODE_ARG(flags);
    return open_entry(dirfd, path, flags, REAL(openat64), dirfd, path, flags, mode);
}

// The fortified entry points that -D_FORTIFY_SOURCE builds call.
int __open_2(const char* path, int flags)
{
    return open_entry(AT_FDCWD, path, flags, REAL(open), path, flags, 0);
}
int __open64_2(const char* path, int flags)
{
    return open_entry(AT_FDCWD, path, flags, REAL(open64), path, flags, 0);
}
int __openat_2(int dirfd, const char* path, int flags)
{
    return open_entry(dirfd, path, flags, REAL(openat), dirfd, path, flags, 0);
}
int __openat64_2(int dirfd, const char* path, int flags)
{
    return open_entry(dirfd, path, flags, REAL(openat64), dirfd, path, flags, 0);
}

// The C library's own names of open, and creat.
int __open(const char* path, int flags, ...)
{
    MODE_ARG(flags);
    return open_entry(AT_FDCWD, path, flags, REAL(__open), path, flags, mode);
}
int __open64(const char* path, int flags, ...)
{
    MODE_ARG(flags);
    return open_entry(AT_FDCWD, path, flags, REAL(__open64), path, flags, mode);
}
int creat(const char* path, mode_t mode)
{
    return open_entry(AT_FDCWD, path, O_CREAT | O_WRONLY | O_TRUNC, REAL(creat), path, mode);
}
int creat64(const char* path, mode_t mode)
{
    return open_entry(AT_FDCWD, path, O_CREAT | O_WRONLY | O_TRUNC, REAL(creat64), path, mode);
}

int close(int fd)
{
    return close_fd(fd);
}

int close_range(unsigned first, unsigned last, int flags)
{
    static auto real = next<int (*)(unsigned, unsigned, int)>("close_range");
    if (real == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    int r = real(first, last, flags);
    if (r == 0 && !(flags & CLOSE_RANGE_CLOEXEC))
        forget_range(first, last);
    return r;
}

void closefrom(int lowfd)
{
    static auto real = next<void (*)(int)>("closefrom");
    if (real != nullptr)
        real(lowfd);
    if (lowfd >= 0)
        forget_range(static_cast<unsigned>(lowfd), kMaxFd - 1);
}

// Copies of a descriptor: a copy of a node serves the node; a number that becomes a copy of
// anything else forgets the node it was.
int dup(int fd)
{
    int r = REAL(dup)(fd);
    if (r >= 0)
        copied(fd, r);
    return r;
}

int dup2(int fd, int to)
{
    int r = REAL(dup2)(fd, to);
    if (r >= 0)
        copied(fd, r);
    return r;
}

int dup3(int fd, int to, int flags)
{
    int r = REAL(dup3)(fd, to, flags);
    if (r >= 0)
        copied(fd, r);
    return r;
}

static int fcntl_entry(int fd, int cmd, void* arg, int (*real)(int, int, ...))
{
    int r = real(fd, cmd, arg);
    if (r >= 0 && (cmd == F_DUPFD || cmd == F_DUPFD_CLOEXEC))
        copied(fd, r);
    return r;
}

int fcntl(int fd, int cmd, ...)
{
    IOCTL_ARG(cmd);
    return fcntl_entry(fd, cmd, arg, REAL(fcntl));
}

// What programs built with 64-bit file offsets (and 64-bit time) call.
int fcntl64(int fd, int cmd, ...)
{
    IOCTL_ARG(cmd);
    using Fn = int (*)(int, int, ...);
    static Fn real = next<Fn>("fcntl64");
    return fcntl_entry(fd, cmd, arg, real ? real : REAL(fcntl));
}

int __fcntl_time64(int fd, int cmd, ...)
{
    IOCTL_ARG(cmd);
    using Fn = int (*)(int, int, ...);
    static Fn real = next<Fn>("__fcntl_time64");
    return fcntl_entry(fd, cmd, arg, real ? real : REAL(fcntl));
}

// Streams.
FILE* fopen(const char* path, const char* mode)
{
    return fopen_entry(path, mode, REAL(fopen));
}

FILE* fopen64(const char* path, const char* mode)
{
    return fopen_entry(path, mode, REAL(fopen64));
}

FILE* fdopen(int fd, const char* mode)
{
    if (NodeRef node = lookup(fd); !node)
        return REAL(fdopen)(fd, mode);
    if (mode_flags(mode) < 0) {
        errno = EINVAL;
        return nullptr;
    }
    return node_stream(fd, mode);
}

// Starting programs: node descriptors without close-on-exec go on serving their nodes there.
int execve(const char* path, char* const argv[], char* const envp[])
{
    NodeEnvironment env(envp);
    return REAL(execve)(path, argv, env.get(envp));
}

int execv(const char* path, char* const argv[])
{
    NodeEnvironment env(environ);
    return REAL(execve)(path, argv, env.get(environ));
}

int execvpe(const char* file, char* const argv[], char* const envp[])
{
    NodeEnvironment env(envp);
    return REAL(execvpe)(file, argv, env.get(envp));
}

int execvp(const char* file, char* const argv[])
{
    NodeEnvironment env(environ);
    return REAL(execvpe)(file, argv, env.get(environ));
}

int fexecve(int fd, char* const argv[], char* const envp[])
{
    NodeEnvironment env(envp);
    return REAL(fexecve)(fd, argv, env.get(envp));
}

// The argument list of execl, execlp and execle up to its null pointer; empty when there is no
// memory for it (the call then fails with ENOMEM).
static std::vector<char*> variadic_args(const char* first, va_list ap)
{
    std::vector<char*> args;
    try {
        args.push_back(const_cast<char*>(first));
        while (args.back() != nullptr)
            args.push_back(va_arg(ap, char*));
    } catch (...) {
        args.clear();
        errno = ENOMEM;
    }
    return args;
}

int execl(const char* path, const char* arg, ...)
{
    va_list ap;
    va_start(ap, arg);
    std::vector<char*> args = variadic_args(arg, ap);
    va_end(ap);
    return args.empty() ? -1 : execv(path, args.data());
}

int execlp(const char* file, const char* arg, ...)
{
    va_list ap;
    va_start(ap, arg);
    std::vector<char*> args = variadic_args(arg, ap);
    va_end(ap);
    return args.empty() ? -1 : execvp(file, args.data());
}

int execle(const char* path, const char* arg, ...)
{
    va_list ap;
    va_start(ap, arg);
    std::vector<char*> args = variadic_args(arg, ap);
    if (args.empty()) {
        va_end(ap);
        return -1;
    }
    char* const* envp = va_arg(ap, char* const*);
    va_end(ap);
    return execve(path, args.data(), envp);
}

int posix_spawn(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions, const posix_spawnattr_t* attr,
    char* const argv[], char* const envp[])
{
    NodeEnvironment env(envp);
    return REAL(posix_spawn)(pid, path, actions, attr, argv, env.get(envp));
}

int posix_spawnp(pid_t* pid, const char* file, const posix_spawn_file_actions_t* actions, const posix_spawnattr_t* attr,
    char* const argv[], char* const envp[])
{
    NodeEnvironment env(envp);
    return REAL(posix_spawnp)(pid, file, actions, attr, argv, env.get(envp));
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
    NodeRef node = lookup(fd);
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
    bool handled;
    ssize_t n = node_read(fd, buf, count, handled);
    return handled ? n : REAL(read)(fd, buf, count);
}

ssize_t write(int fd, const void* buf, size_t count)
{
    bool handled;
    ssize_t n = node_write(fd, buf, count, handled);
    return handled ? n : REAL(write)(fd, buf, count);
}

} // extern "C"
