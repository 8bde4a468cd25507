/*
 * Places paths below the board root, reads program files within a size limit, and replaces files
 * by renaming a finished copy over them. install_application() builds on the replacing part: it
 * opens the folder once and does its removals and writes relative to that descriptor. Reading and
 * installing report failures as text, while the replace functions leave errno, which the installer
 * turns into its message.
 */
#include "files.h"

#include "firmware/crc.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace rts {

// Relative paths come back unchanged. secure_getenv() gives null in a set-user-ID program, so the
// variable has no effect there.
std::string rooted(std::string_view path)
{
    const char* root = secure_getenv("LIBFIRMWARE_ROOT");
    if (!root || !*root || path.empty() || path[0] != '/')
        return std::string(path);
    std::string r(root);
    // The path brings its own leading '/', so "/srv/board/" and "/home/plc" join as
    // "/srv/board/home/plc".
    while (r.size() > 1 && r.back() == '/')
        r.pop_back();
    return r + std::string(path);
}

bool read_program_file(const std::string& path, std::string& text, std::string& error, std::size_t limit)
{
    // Without O_NONBLOCK, opening a FIFO that has no writer would hang here, before the file type
    // can be checked.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        error = std::strerror(errno);
        return false;
    }
    struct stat st {};
    // Checks the opened descriptor, not the path, so the file examined is the one read below.
    bool ok = ::fstat(fd, &st) == 0;
    if (ok && !S_ISREG(st.st_mode)) {
        error = "not a regular file";
        ok = false;
    } else if (ok && static_cast<std::uint64_t>(st.st_size) > limit) {
        error = "larger than " + std::to_string(limit) + " bytes";
        ok = false;
    }
    text.clear();
    char buf[8192];
    while (ok) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            error = std::strerror(errno);
            ok = false;
        } else if (n == 0) {
            break;
        } else if (text.size() + static_cast<std::size_t>(n) > limit) {
            // The limit is checked again while reading, since a file can grow after fstat() or
            // report a size of 0, as those in /proc do. On failure text may hold the part read so
            // far.
            error = "larger than " + std::to_string(limit) + " bytes";
            ok = false;
        } else {
            text.append(buf, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    return ok;
}

bool replace_file(const std::string& path, std::string_view bytes, unsigned mode)
{
    return replace_file_at(AT_FDCWD, path, bytes, mode);
}

bool replace_file_at(int dirfd, const std::string& path, std::string_view bytes, unsigned mode)
{
    // The process number keeps two running processes off each other's temporary file. A leftover
    // of that name is removed first, because O_EXCL would refuse it.
    std::string tmp = path + ".new." + std::to_string(::getpid());
    ::unlinkat(dirfd, tmp.c_str(), 0);
    // The new file lies in the target's own folder, so the rename stays within one file system and
    // readers see either the old content or the new.
    int fd = ::openat(dirfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0)
        return false;
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    bool ok = true;
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    // Saved because close() and unlinkat() below may overwrite the errno the caller is to see.
    int error = errno;
    // close() can report a delayed write error, which must stop the rename.
    if (::close(fd) != 0 && ok) {
        ok = false;
        error = errno;
    }
    if (ok && ::renameat(dirfd, tmp.c_str(), dirfd, path.c_str()) != 0) {
        ok = false;
        error = errno;
    }
    if (!ok) {
        ::unlinkat(dirfd, tmp.c_str(), 0);
        errno = error;
    }
    return ok;
}

namespace {

void make_dirs(const std::string& dir)
{
    // Creates the parents from the top down: "/a/b/c" makes "/a", "/a/b" and then the folder
    // itself. Results are ignored because existing folders fail too; the caller's open() shows
    // whether the folder is there.
    for (std::size_t pos = dir.find('/', 1); pos != std::string::npos; pos = dir.find('/', pos + 1))
        ::mkdir(dir.substr(0, pos).c_str(), 0755);
    ::mkdir(dir.c_str(), 0755);
}

bool ends_with(const std::string& s, std::string_view tail)
{
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

} // namespace

bool install_application(const std::string& dir, const std::string& name, std::string_view program,
    std::string& error)
{
    make_dirs(dir);
    // The folder is held open, not followed if it is a link: whoever can plant a link at its path
    // must not make the runtime (often root) remove or write files elsewhere.
    // (Without its trailing '/': a path ending in '/' would resolve a link at its last name.)
    std::string folder = dir;
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dfd < 0) {
        error = "cannot install the application in " + dir + ": " + std::strerror(errno);
        return false;
    }

    // Another application's pair goes: the state tools name the first .PRG that has its .CHK.
    int listing = ::dup(dfd);
    // fdopendir() takes over the descriptor and closedir() closes it, hence the duplicate: dfd is
    // still needed for the writes. If the listing fails, the installation goes on without the
    // removal.
    if (DIR* d = listing >= 0 ? ::fdopendir(listing) : nullptr) {
        while (dirent* e = ::readdir(d)) {
            std::string f = e->d_name;
            // The last four characters are cut off for the comparison, so files already bearing
            // the new name stay until they are replaced below.
            if ((ends_with(f, ".PRG") || ends_with(f, ".CHK")) && f.compare(0, f.size() - 4, name) != 0
                && f.compare(0, f.size() - 4, "DEFAULT") != 0)
                ::unlinkat(dfd, f.c_str(), 0);
        }
        ::closedir(d);
    } else if (listing >= 0) {
        ::close(listing);
    }

    char chk[16];
    // The CRC starts from all ones and is inverted at the end. Eight digits, the newline and the
    // terminator take 10 of the 16 bytes.
    std::snprintf(chk, sizeof chk, "%08X\n",
        ~mlv_crc32_le(0xFFFFFFFFu, reinterpret_cast<const unsigned char*>(program.data()), program.size()));
    // If the .PRG cannot be written, the .CHK is not attempted, and errno still describes the
    // first failure.
    bool ok = replace_file_at(dfd, name + ".PRG", program) && replace_file_at(dfd, name + ".CHK", chk);
    if (!ok)
        error = "cannot install " + dir + name + ".PRG/.CHK: " + std::strerror(errno);
    ::close(dfd);
    return ok;
}

} // namespace rts
