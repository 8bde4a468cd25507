// Lock files. A lock is a file that holds its owner's process id as ten right-aligned digits and a
// newline; it is taken by creating the file exclusively, or by taking over a file whose owner no
// longer runs. The process keeps no descriptor: the lock is the file's existence and content.
//
// Taking over a stale lock is a read, probe and rewrite sequence. It runs under an exclusive
// flock on the lock file, and only on the file that the path still names once the flock is held,
// so that two processes that find the same stale lock at the same moment cannot both take it:
// the second one reads the first one's id and finds it running.
//
// A lock path usually lies in a folder that others may write to. The lock file is opened without
// following a symbolic link and without blocking, and only a regular file is taken: a link planted
// at the path would have the takeover overwrite the file it names, and a FIFO would block the
// open or the read for ever. Anything else at the path is a lock that cannot be taken.
#include "firmware/uulock.h"

#include "common/no_throw.h"
#include "common/paths.h"
#include "common/unique_fd.h"
#include "firmware/log.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace fw::uulock {
namespace {

constexpr std::size_t kDevicePathMax = 266; // characters of a device lock path
constexpr ssize_t kReadMax = 80; // bytes of a lock file that are read
constexpr mode_t kMode = 0660;
constexpr int kAttempts = 8; // rounds when the file is replaced under us
constexpr auto kTakeoverWait = std::chrono::seconds(2);

enum class Guard { held, replaced, busy };

// The exclusive flock on an existing lock file, and whether the path still names that file.
Guard guard(int fd, const char* path)
{
    auto deadline = std::chrono::steady_clock::now() + kTakeoverWait;
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK && errno != EINTR)
            return Guard::held; // no flock on this file system: go on unguarded, as before
        if (std::chrono::steady_clock::now() >= deadline)
            return Guard::busy;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    struct stat opened, named;
    if (::fstat(fd, &opened) != 0 || ::lstat(path, &named) != 0 || opened.st_dev != named.st_dev
        || opened.st_ino != named.st_ino)
        return Guard::replaced;
    return Guard::held;
}

// Steps 9 to 11: this process's id at the current offset, then close.
int write_own_pid(const char* name, const char* path, UniqueFd fd)
{
    char text[16];
    int len = std::snprintf(text, sizeof text, "%10d\n", static_cast<int>(::getpid()));
    errno = 0;
    logg(LOGG_DEBUG, "uu_lock \ttext_pid=<%s>", text);
    ssize_t written = ::write(fd.get(), text, static_cast<std::size_t>(len));
    if (written == len) {
        fd.reset();
        logg(LOGG_INFO, "uu_lock \tE(%s)", name);
        errno = 0;
        return 0;
    }
    logg(LOGG_ERROR, "uu_lock \tlock write.");
    fd.reset();
    ::unlink(path);
    errno = 0;
    return -1;
}

int fail(UniqueFd& fd)
{
    fd.reset();
    errno = 0;
    return -1;
}

int lock_general(const char* name, const char* path)
{
    logg(LOGG_INFO, "uu_lock_general\tB(%s) <%s>", name, path);
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        UniqueFd created(::open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, kMode));
        logg(LOGG_DEBUG, "uu_lock \topen (EXCL) fd=\u00bb%d\u00ab", created.get());
        if (created)
            return write_own_pid(name, path, std::move(created));

        errno = 0;
        UniqueFd fd(::open(path, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        logg(LOGG_DEBUG, "uu_lock \topen{2} fd=\u00bb%d\u00ab", fd.get());
        if (!fd) {
            logg(LOGG_ERROR, "uu_lock \topen(%s) %s cannot open", name, path);
            return fail(fd);
        }
        struct stat st;
        if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
            errno = 0;
            logg(LOGG_ERROR, "uu_lock \topen(%s) %s is no regular file", name, path);
            return fail(fd);
        }
        // The guard's waiting and checks leave errno as the open left it: it shows on the lines.
        int error = errno;
        Guard g = guard(fd.get(), path);
        errno = error;
        if (g == Guard::replaced) {
            fd.reset();
            errno = 0;
            continue;
        }
        if (g == Guard::busy) {
            errno = 0;
            logg(LOGG_WARN, "uu_lock \t(%s) %s is being taken over by another process", name, path);
            return fail(fd);
        }

        char text[kReadMax + 1];
        ssize_t n = ::read(fd.get(), text, kReadMax);
        logg(LOGG_DEBUG, "uu_lock \tread{2} len=%d", static_cast<int>(n));
        if (n <= 0) {
            logg(LOGG_ERROR, "uu_lock \tread(%s) %s cannot read", name, path);
            return fail(fd);
        }
        text[n] = '\0';
        long pid = std::atol(text);
        logg(LOGG_DEBUG, "uu_lock \tatol, pid=\u00bb%d\u00ab", static_cast<int>(pid));

        if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) {
            logg(LOGG_WARN, "uu_lock \t(%s) Stale lock on %s ... overriding.", name, path);
            if (::lseek(fd.get(), 0, SEEK_SET) != 0) {
                logg(LOGG_ERROR, "uu_lock \tCan't seek lock file.");
                return fail(fd);
            }
            return write_own_pid(name, path, std::move(fd));
        }
        errno = 0;
        logg(LOGG_WARN, "uu_lock \tLockfile %s: process blocked by pid=\u00bb%d\u00ab", path, static_cast<int>(pid));
        return fail(fd);
    }
    logg(LOGG_ERROR, "uu_lock \topen(%s) %s cannot open", name, path);
    errno = 0;
    return -1;
}

// "/var/lock/LCK..<device>", at most 266 characters.
std::string device_lock_path(const char* device)
{
    std::string path = fw::resolve_path("/var/lock/") + "LCK.." + (device ? device : "(null)");
    if (path.size() > kDevicePathMax)
        path.resize(kDevicePathMax);
    return path;
}

} // namespace
} // namespace fw::uulock

extern "C" int uu_lock_general(const char* name, const char* path)
{
    return fw::no_throw(-1, [&] { return fw::uulock::lock_general(name, path); });
}

extern "C" int uu_unlock_general(const char* name, const char* path)
{
    logg(LOGG_INFO, "uu_unlock_general\tB(%s)", name);
    return ::unlink(path);
}

extern "C" int uu_lock(const char* device)
{
    return fw::no_throw(-1, [&] {
        std::string path = fw::uulock::device_lock_path(device);
        logg(LOGG_INFO, "uu_lock \tB(%s) %s", device, path.c_str());
        return uu_lock_general(device, path.c_str());
    });
}

extern "C" int uu_unlock(const char* device)
{
    return fw::no_throw(-1, [&] {
        logg(LOGG_INFO, "uu_unlock\tB(%s)", device);
        std::string path = fw::uulock::device_lock_path(device);
        return uu_unlock_general(device, path.c_str());
    });
}
