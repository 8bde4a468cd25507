// Diagnostic gathering: the items a mode selects are collected in the work directory
// "/tmp/gather" and packed into "/tmp/gather.tgz"; a flash partition's image is packed instead by
// gather_flash; gather_cleanup removes both paths again.
//
// Both fixed paths lie in a directory every local user may write to, and the calls run as root:
// - neither path is followed through a symbolic link; a link found there is removed itself, and a
//   directory there that belongs to another user is not emptied through its path;
// - the work directory is made new with mode 0700, so nobody else can put anything into it;
// - the archive is written to a new file of a unique name beside its path and renamed into place.
#include "firmware/gather.h"

#include "common/child.h"
#include "common/no_throw.h"
#include "common/paths.h"
#include "common/unique_fd.h"
#include "firmware/eeprom.h"

#include <dirent.h>
#include <fcntl.h>
#include <glob.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace fw::gather {
namespace {

// The number of files copied into the work directory since gather_system began (process-wide).
int g_files = 0;

constexpr const char kWork[] = "/tmp/gather";
constexpr const char kArchive[] = "/tmp/gather.tgz";

std::string work(const char* name = "")
{
    return resolve_path(std::string(kWork) + name);
}

// Runs a command line through the shell; the raw status as system() gives it (also in a process
// that ignores SIGCHLD).
int shell(const std::string& command)
{
    std::fflush(stdout);
    return child::system(command.c_str());
}

// The mask of the caller, given back on every way out of a gathering.
class MaskZero {
public:
    MaskZero()
        : saved_(::umask(0))
    {
    }
    ~MaskZero() { ::umask(saved_); }
    mode_t saved() const { return saved_; }

private:
    mode_t saved_;
};

// Removes a path of gather_cleanup; false when it could not be removed.
bool remove_path(const char* literal)
{
    const std::string path = resolve_path(literal);
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0)
        return false;
    if (S_ISLNK(st.st_mode))
        return ::unlink(path.c_str()) == 0;
    if (S_ISDIR(st.st_mode)) {
        // Another user's directory could be replaced by a link while the shell removes its
        // contents through the path: only a directory of this user is emptied.
        if (st.st_uid != ::geteuid())
            return false;
        if (shell("rm -rf " + shell_path(literal) + "/*") != 0)
            return false;
        return ::rmdir(path.c_str()) == 0;
    }
    if (S_ISREG(st.st_mode))
        return ::unlink(path.c_str()) == 0;
    return false;
}

int cleanup()
{
    int failures = 0;
    failures += !remove_path(kWork);
    failures += !remove_path(kArchive);
    return -failures;
}

// Packs `members` (a shell word list) into the archive: tar writes a new file of a unique name
// beside the archive's path, which then replaces whatever is at the path (a link included, which
// is replaced, not followed). The archive gets the mode tar gives a new file under the caller's
// mask. The status of tar, or -1 when the archive could not be put in place.
int make_archive(const std::string& members, mode_t caller_mask)
{
    const std::string archive = resolve_path(kArchive);
    std::string temp = archive + ".XXXXXX";
    UniqueFd fd(::mkstemp(temp.data()));
    if (!fd)
        return -1;
    ::fchmod(fd.get(), 0666 & ~caller_mask);
    fd.reset();
    int status = shell("tar -czf " + shell_quote(temp) + " " + members);
    if (status == 0 && ::rename(temp.c_str(), archive.c_str()) != 0)
        status = -1;
    if (status != 0)
        ::unlink(temp.c_str());
    return status;
}

// Removes the work directory at the end of a gathering.
void remove_work(const char* fn)
{
    if (shell("rm -rf " + shell_path("/tmp/gather/*")) != 0)
        std::printf("%s: (2) Konnte Verzeichnis /tmp/gather nicht loeschen\n", fn);
    else if (::rmdir(work().c_str()) != 0)
        std::printf("%s: Konnte Verzeichnis /tmp/gather nicht loeschen\n", fn);
}

// Opens a source file for reading: a regular file only, so that a FIFO or a device at a fixed
// path cannot hold the gathering up.
FILE* open_source(const char* path)
{
    UniqueFd fd(::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd)
        return nullptr;
    struct stat st;
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return nullptr;
    }
    int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags >= 0)
        ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    FILE* f = ::fdopen(fd.get(), "rb");
    if (f)
        fd.release();
    return f;
}

int read_file(const char* path)
{
    const char* fn = "gather_read_file";
    {
        UniqueFd index(::open(work("/gather.txt").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0777));
        if (!index) {
            std::printf("%s: Konnte Datei /tmp/gather/gather.txt nicht oeffnen\n", fn);
            return -1;
        }
        ++g_files;
        ::dprintf(index.get(), "%4d: %s\n", g_files, path);
    }
    const std::string copy = work("/") + std::to_string(g_files) + ".log";
    UniqueFile out(std::fopen(copy.c_str(), "ab"));
    if (!out) {
        std::printf("%s: Konnte Datei %s nicht oeffnen\n", fn, copy.c_str());
        return -1;
    }
    UniqueFile in(open_source(path));
    if (!in) {
        std::printf("%s: Konnte %s nicht oeffnen\n", fn, path);
        return -1;
    }
    char chunk[4096];
    std::size_t n = 0;
    do {
        n = std::fread(chunk, 1, sizeof chunk, in.get());
        if (std::fwrite(chunk, 1, n, out.get()) < n) {
            std::printf("%s: Konnte nicht alle Daten sichern\n", fn);
            break;
        }
    } while (!std::feof(in.get()) && n == sizeof chunk);
    in.close();
    out.close();
    ::sync();
    return 0;
}

constexpr std::size_t kDirPathLimit = 256; // gather_read_dir: paths of 256 characters or more are refused

int read_dir(const std::string& path, bool subdirectories)
{
    const char* fn = "gather_read_dir";
    if (path.size() >= kDirPathLimit) {
        std::printf("%s: Pfadname %s zu lang!\n", fn, path.c_str());
        return -1;
    }
    UniqueDir d(::opendir(path.c_str()));
    if (!d) {
        std::printf("%s: Konnte Verzeichnis %s nicht oeffnen!\n", fn, path.c_str());
        return -1;
    }
    while (const dirent* e = ::readdir(d.get())) {
        const std::string name = e->d_name;
        if (e->d_type == DT_DIR) {
            // A subdirectory whose path is too long is refused by the call for it (not cut to a
            // path that may name another directory, or the same one again).
            if (subdirectories && name != "." && name != "..")
                read_dir(path + "/" + name, true);
        } else if (e->d_type == DT_REG) {
            if (path.size() + name.size() <= 254 && name != "kmsg" && name != "kcore")
                read_file((path + "/" + name).c_str());
        }
    }
    return 0;
}

struct ProcRow {
    const char* path;
    int kind; // 1 file, 2 directory
    bool subdirectories;
};

constexpr ProcRow kProcAll[] = { { "/proc", 2, true } };
constexpr ProcRow kProcSelected[] = {
    { "/proc/driver/molvane", 2, true },
    { "/proc/ksyms", 1, false },
    { "/proc/cmdline", 1, false },
    { "/proc/rtai", 2, true },
    { "/proc/version", 1, false },
    { "/proc/uptime", 1, false },
    { "/proc/meminfo", 1, false },
    { "/proc/interrupts", 1, false },
    { "/proc/mounts", 1, false },
    { "/proc/devices", 1, false },
    { "/proc/modules", 1, false },
    { "/proc/sysvipc", 2, true },
    { "/proc/net", 2, false },
};

template <std::size_t N> void walk(const ProcRow (&rows)[N])
{
    for (const ProcRow& row : rows) {
        const std::string path = resolve_path(row.path);
        if (row.kind == 1)
            read_file(path.c_str());
        else
            read_dir(path, row.subdirectories);
    }
}

int proc(unsigned mode)
{
    if (mode & GATHER_PROC_ALL)
        walk(kProcAll);
    else if (mode & GATHER_PROC)
        walk(kProcSelected);
    else
        return -1;
    return 0;
}

constexpr std::size_t kListPathLimit = 1023; // gather_ls: characters of an entry's path

char type_letter(mode_t mode)
{
    if (S_ISFIFO(mode))
        return 'F';
    if (S_ISCHR(mode))
        return 'C';
    if (S_ISDIR(mode))
        return 'D';
    if (S_ISBLK(mode))
        return 'B';
    if (S_ISREG(mode))
        return 'R';
    if (S_ISLNK(mode))
        return 'L';
    if (S_ISSOCK(mode))
        return 'S';
    return 'U';
}

int list(const std::string& path)
{
    const char* fn = "gather_ls";
    UniqueDir d(::opendir(path.c_str()));
    if (!d) {
        std::printf("%s: Konnte Verzeichnis %s nicht oeffnen!\n", fn, path.c_str());
        return -1;
    }
    const std::string listing = work("/ls.log");
    int failures = 0;
    while (const dirent* e = ::readdir(d.get())) {
        const char* name = e->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
            continue;
        const std::string full = path + "/" + name;
        struct stat st;
        // A path longer than the listing takes is reported like one without a status (cut, it
        // would name another entry, or the same directory again without end).
        const bool too_long = full.size() > kListPathLimit;
        if (too_long || ::lstat(full.c_str(), &st) != 0) {
            if (too_long)
                errno = ENAMETOOLONG;
            const int error = errno;
            std::printf("%s: Kein Status von %s\n", fn, full.c_str());
            std::fflush(stdout);
            errno = error;
            std::perror(fn);
            ++failures;
            continue;
        }
        // Sizes in full, also from 2 GiB on.
        char line[2400];
        const char letter = type_letter(st.st_mode);
        const unsigned mode = static_cast<unsigned>(st.st_mode);
        const int uid = static_cast<int>(st.st_uid), gid = static_cast<int>(st.st_gid);
        const long long size = static_cast<long long>(st.st_size);
        char target[256];
        ssize_t n = S_ISLNK(st.st_mode) ? ::readlink(full.c_str(), target, sizeof target - 1) : -1;
        if (n >= 0) {
            target[n] = '\0';
            std::snprintf(
                line, sizeof line, "L %6o %4d %4d %6lld %s/%s->%s\n", mode, uid, gid, size, path.c_str(), name, target);
        } else {
            std::snprintf(
                line, sizeof line, "%c %6o %4d %4d %6lld %s/%s\n", letter, mode, uid, gid, size, path.c_str(), name);
        }
        UniqueFd out(::open(listing.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0777));
        if (!out || ::write(out.get(), line, std::strlen(line)) < 0)
            ++failures;
        out.reset();
        if (e->d_type == DT_DIR)
            list(full);
    }
    d.reset();
    ::sync();
    return -failures;
}

void eeprom()
{
    const char* fn = "gather_eeprom";
    std::unique_ptr<unsigned char[]> buf(new (std::nothrow) unsigned char[EEPROM_SIZE]);
    if (!buf) {
        std::printf("%s: Nicht genuegend Speicher vorhanden!\n", fn);
        return;
    }
    EepromAccess access = { 0, EEPROM_SIZE, buf.get() };
    if (eeprom_rw(&access, sizeof access, EEPROM_IOC_READ_BYTES) != 0) {
        std::printf("%s: Konnte EEPROM nicht auslesen!\n", fn);
        return;
    }
    UniqueFile f(std::fopen(work("/eeprom.hex").c_str(), "wb+"));
    if (!f) {
        std::printf("%s: Fehler beim Oeffnen der EEPROM-Sicherungsdatei!\n", fn);
        return;
    }
    if (std::fwrite(buf.get(), EEPROM_SIZE, 1, f.get()) != 1)
        std::printf("%s: Fehler beim Sichern der EEPROM-Daten in eine Datei!\n", fn);
}

// The record of the log-buffer request, in the driver's (native) layout.
struct LogBuffer {
    std::uint32_t length;
    unsigned char data[GATHER_PRAM_LOGBUF_SIZE];
};

void oops()
{
    const char* fn = "gather_oops";
    std::unique_ptr<LogBuffer> record(new (std::nothrow) LogBuffer);
    if (!record) {
        std::printf("%s: Nicht genuegend Speicher vorhanden!\n", fn);
        return;
    }
    record->length = GATHER_PRAM_LOGBUF_SIZE;
    {
        UniqueFd pram(::open(resolve_path("/dev/pram").c_str(), O_RDWR | O_CLOEXEC));
        if (!pram) {
            std::printf("%s: Konnte PRAM-Geraet nicht oeffnen!\n", fn);
            return;
        }
        if (::ioctl(pram.get(), PRAM_IOC_GET_LOGBUF, record.get()) != 0) {
            std::printf("%s: Konnte PRAM-Logbuf-Daten nicht auslesen!\n", fn);
            return;
        }
    }
    UniqueFile f(std::fopen(work("/logbuf.bin").c_str(), "wb+"));
    if (!f) {
        std::printf("%s: Fehler beim Oeffnen der PRAM-Logbuf-Sicherungsdatei!\n", fn);
        return;
    }
    // The record holds 16384 data bytes whatever length word the driver answers.
    const std::size_t length = record->length < GATHER_PRAM_LOGBUF_SIZE ? record->length : GATHER_PRAM_LOGBUF_SIZE;
    if (std::fwrite(record->data, length, 1, f.get()) != 1)
        std::printf("%s: Fehler beim Sichern der PRAM-Logbuf-Daten in eine Datei!\n", fn);
}

// A command whose output goes to a file of the work directory: "logread > /tmp/gather/logread.log".
void command(const char* program, const char* redirect, const char* file)
{
    shell(std::string(program) + " " + redirect + " " + shell_path(std::string(kWork) + "/" + file));
}

// The environment listing names every variable of the caller, but the value of one whose name
// speaks of a password, a secret, a token or a key (in any case) is written as this text: the
// archive leaves the controller, and such values must not go with it.
constexpr const char kHiddenValue[] = "(hidden)";

bool is_secret_name(std::string_view name)
{
    std::string upper(name);
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const char* word : { "PASSWORD", "PASSWD", "SECRET", "TOKEN", "KEY" })
        if (upper.find(word) != std::string::npos)
            return true;
    return false;
}

// "env > /tmp/gather/env.log" through the shell, as system() runs it, but with the caller's
// environment in which the secret values are hidden (the caller's own stays as it is).
void environment()
{
    std::vector<std::string> entries;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        const std::string_view entry(*e);
        const std::size_t eq = entry.find('=');
        if (eq != std::string_view::npos && is_secret_name(entry.substr(0, eq)))
            entries.push_back(std::string(entry.substr(0, eq + 1)) + kHiddenValue);
        else
            entries.emplace_back(entry);
    }
    std::vector<char*> envp;
    for (std::string& entry : entries)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string command = "env > " + shell_path(std::string(kWork) + "/env.log");
    char sh[] = "sh", c[] = "-c";
    char* argv[] = { sh, c, command.data(), nullptr };

    std::fflush(stdout);
    child::WaitScope scope;
    sigset_t child_only, old_mask;
    sigemptyset(&child_only);
    sigaddset(&child_only, SIGCHLD);
    ::pthread_sigmask(SIG_BLOCK, &child_only, &old_mask);
    posix_spawnattr_t attr;
    if (::posix_spawnattr_init(&attr) == 0) {
        ::posix_spawnattr_setsigmask(&attr, &old_mask);
        ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
        pid_t pid = -1;
        if (::posix_spawn(&pid, "/bin/sh", nullptr, &attr, argv, envp.data()) == 0) {
            int status = 0;
            child::wait(pid, &status);
        }
        ::posix_spawnattr_destroy(&attr);
    }
    ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
}

// Writes all of `size` bytes, retried after an interruption.
bool write_all(int fd, const char* data, std::size_t size)
{
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// The exception files "/tmp/excpt_*" copied into the work directory under their own names, as
// "cp /tmp/excpt_* /tmp/gather/" does, but only what the system's components leave there: a
// regular file of one name. Any local user may put names into /tmp; a link there (symbolic, or
// hard where the kernel allows one to another user's file) would copy a file that user cannot
// read into the archive, and a FIFO would hold the gathering up.
void exceptions()
{
    std::string pattern;
    for (char c : resolve_path("/tmp")) {
        if (std::strchr("*?[\\", c) != nullptr)
            pattern += '\\';
        pattern += c;
    }
    pattern += "/excpt_*";
    struct Found {
        glob_t g = {};
        ~Found() { ::globfree(&g); }
    } found;
    if (::glob(pattern.c_str(), 0, nullptr, &found.g) != 0)
        return;
    for (std::size_t i = 0; i < found.g.gl_pathc; ++i) {
        const char* path = found.g.gl_pathv[i];
        UniqueFd in(::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        struct stat st;
        if (!in || ::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1)
            continue;
        const std::string copy = work("/") + (std::strrchr(path, '/') + 1);
        UniqueFd out(::open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 0777));
        if (!out)
            continue;
        char chunk[4096];
        for (;;) {
            ssize_t n = ::read(in.get(), chunk, sizeof chunk);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0 || !write_all(out.get(), chunk, static_cast<std::size_t>(n)))
                break;
        }
    }
}

constexpr const char* kEtcFiles[] = { "/etc/fwinfo.ini", "/etc/version.kernel", "/etc/version.firmware", "/etc/inittab",
    "/etc/canconfig", "/etc/cannodes", "/etc/fstab", "/etc/inetd.conf", "/etc/nsswitch.conf", "/etc/ppp_daemon" };

int gather_system(unsigned mode)
{
    const char* fn = "gather_system";
    std::printf("%s: Modus 0x%0x\n", fn, mode);
    g_files = 0;
    MaskZero mask;
    cleanup();
    if (::mkdir(work().c_str(), 0700) != 0) {
        std::printf("%s: Verzeichnis /tmp/gather konnte nicht erstellt werden\n", fn);
        return -1;
    }
    if (mode & (GATHER_PROC_ALL | GATHER_PROC))
        proc(mode);
    if (mode & GATHER_LOGREAD)
        command("logread", ">", "logread.log");
    if (mode & GATHER_LS)
        list(resolve_path("/"));
    if (mode & GATHER_BOOTLOG)
        read_file(resolve_path("/boot.log").c_str());
    if (mode & GATHER_SYSCFG)
        read_file(resolve_path("/flash/local/etc/syscfg.ini").c_str());
    if (mode & GATHER_PS)
        command("ps", ">", "ps_al.log");
    if (mode & GATHER_ADDON_MD5) {
        const std::string md5 = shell_path("/etc/addon.md5");
        command(("cat " + md5).c_str(), ">", "addon_md5.log");
        command(("md5sum -c " + md5).c_str(), ">>", "addon_md5.log");
    }
    if (mode & GATHER_ETC)
        for (const char* file : kEtcFiles)
            read_file(resolve_path(file).c_str());
    if (mode & GATHER_DF)
        command("df", ">", "df.log");
    if (mode & GATHER_MOUNT)
        command("mount", ">", "mount.log");
    if (mode & GATHER_ENV)
        environment();
    if (mode & GATHER_NET) {
        command("ifconfig", ">", "ifconfig.log");
        command("route", ">", "route.log");
    }
    if (mode & GATHER_TIME) {
        command("hwclock -r", ">", "time.log");
        command("date", ">>", "time.log");
        command("uptime", ">>", "time.log");
    }
    if (mode & GATHER_EEPROM)
        eeprom();
    if (mode & GATHER_OOPS)
        oops();
    if (mode & GATHER_EXCEPTIONS)
        exceptions();

    int result = 0;
    if (make_archive(shell_path("/tmp/gather/*"), mask.saved()) != 0) {
        std::printf("%s: tar nicht moeglich\n", fn);
        result = -1;
    }
    remove_work(fn);
    return result;
}

int gather_flash(int partition)
{
    const char* fn = "gather_flash";
    std::printf("%s: nPartition %d\n", fn, partition);
    cleanup();
    MaskZero mask;
    if (::mkdir(work().c_str(), 0700) != 0) {
        std::printf("%s: Verzeichnis /tmp/gather konnte nicht erstellt werden\n", fn);
        return -1;
    }
    if (partition < 0 || partition > 7)
        return -1;
    const std::string n = std::to_string(partition);
    const std::string image = shell_path("/tmp/gather/flash" + n + ".bin");
    shell("dd if=" + shell_path("/dev/mtd" + n) + " of=" + image);
    make_archive(image, mask.saved());
    remove_work(fn);
    return 0;
}

} // namespace
} // namespace fw::gather

extern "C" int gather_system(unsigned int mode)
{
    return fw::no_throw(-1, [&] { return fw::gather::gather_system(mode); });
}

extern "C" int gather_flash(int partition)
{
    return fw::no_throw(-1, [&] { return fw::gather::gather_flash(partition); });
}

extern "C" int gather_cleanup(void)
{
    return fw::no_throw(-2, [&] { return fw::gather::cleanup(); });
}
