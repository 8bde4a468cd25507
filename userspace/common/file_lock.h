// Settings and account files: opening a path as a regular file only, and the advisory lock
// that serialises the edits of one file across processes.
//
// A path that names a FIFO, a device or a directory is refused without blocking (the open is
// made with O_NONBLOCK, which a regular file ignores, and the type checked before any read).
// The lock is a whole-file flock(): shared for readers, exclusive for editors, held for one
// call and released when its descriptor is closed. A file system without such locks is used
// without them. Since a lock belongs to the open file, one call takes it once: the steps inside
// the call work through the locked descriptor or open the file without locking again (a second
// exclusive flock of the same process on another descriptor would wait for itself).
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/unique_fd.h"

namespace fw {

// Opens `path` with `flags` (O_CLOEXEC and O_NOCTTY added) as a regular file; anything else
// fails with EISDIR (a directory) or ENXIO (a FIFO, socket or device). With O_CREAT in
// `flags`, *created tells whether this call made the file.
inline UniqueFd open_regular(const char* path, int flags, mode_t mode = 0666, bool* created = nullptr)
{
    if (created)
        *created = false;
    if (!path) {
        errno = EINVAL;
        return UniqueFd();
    }
    const int base = (flags & ~(O_CREAT | O_EXCL)) | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
    int fd = ::open(path, base);
    if (fd < 0 && errno == ENOENT && (flags & O_CREAT)) {
        // Made here only when it did not exist; a file that appears meanwhile is opened.
        for (int attempt = 0; fd < 0 && attempt < 3; ++attempt) {
            fd = ::open(path, base | O_CREAT | O_EXCL, mode);
            if (fd >= 0) {
                if (created)
                    *created = true;
                break;
            }
            if (errno != EEXIST)
                break;
            fd = ::open(path, base);
            if (fd < 0 && errno != ENOENT)
                break;
        }
        // A symbolic link whose target does not exist yet: the target is made, as an open
        // with O_CREAT makes it (it is not removed again after a failure: the path is the link).
        if (fd < 0 && errno == ENOENT)
            fd = ::open(path, base | O_CREAT, mode);
    }
    UniqueFd file(fd);
    if (!file)
        return file;
    struct stat st;
    if (::fstat(file.get(), &st) != 0)
        return UniqueFd();
    if (!S_ISREG(st.st_mode)) {
        errno = S_ISDIR(st.st_mode) ? EISDIR : ENXIO;
        return UniqueFd();
    }
    const int fl = ::fcntl(file.get(), F_GETFL);
    if (fl == -1 || ::fcntl(file.get(), F_SETFL, fl & ~O_NONBLOCK) == -1)
        return UniqueFd();
    return file;
}

// Takes the advisory lock (LOCK_SH or LOCK_EX) on `fd`, waiting for it. True when it is held,
// and also where the file system has no such locks; false (errno set) on any other error.
inline bool lock_file(int fd, int operation)
{
    while (::flock(fd, operation) != 0) {
        if (errno == EINTR)
            continue;
        if (errno == ENOLCK || errno == EOPNOTSUPP || errno == ENOSYS || errno == EINVAL)
            return true;
        return false;
    }
    return true;
}

// Opens `path` as open_regular() does and locks it. A file that was replaced under the path
// (renamed over, removed) while the call waited is let go and the path opened again, so the
// lock always belongs to the file the path names.
inline UniqueFd open_locked(const char* path, int flags, int operation, mode_t mode = 0666, bool* created = nullptr)
{
    for (int attempt = 0;; ++attempt) {
        UniqueFd fd = open_regular(path, flags, mode, created);
        if (!fd)
            return fd;
        if (!lock_file(fd.get(), operation))
            return UniqueFd();
        struct stat held, named;
        if (::fstat(fd.get(), &held) != 0)
            return UniqueFd();
        if (attempt >= 100 || (::stat(path, &named) == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino))
            return fd;
        if (created)
            *created = false;
    }
}

// Removes the file a failed call created, when the path still names it; errno is kept.
inline void remove_created(const char* path, int fd)
{
    const int saved = errno;
    struct stat held, named;
    if (fd >= 0 && ::fstat(fd, &held) == 0 && ::lstat(path, &named) == 0 && held.st_dev == named.st_dev
        && held.st_ino == named.st_ino)
        ::unlink(path);
    errno = saved;
}

} // namespace fw
