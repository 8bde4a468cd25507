// Installing one package: "/sbin/pkginstall PACKAGE TAG" with a record of the run appended to the
// installation log next to the package, events of source 0x69, and the installer's wait status
// turned into the result.
//
// The log lines are written directly and the installer is started without a shell, so that a
// package path or tag holding quotes, blanks, '$', ';', backquotes or line feeds reaches the
// installer as one unchanged argument and shows unchanged in the log. Where a failure is reported
// with "Fehler bei: %s", the text is the equivalent shell command line, every value quoted.
#include "firmware/pkg.h"

#include "common/child.h"
#include "common/no_throw.h"
#include "common/paths.h"
#include "common/unique_fd.h"
#include "firmware/eeprom.h"
#include "firmware/eventlogger.h"
#include "package/package_internal.h"

#include <fcntl.h>
#include <libgen.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

extern char** environ;

namespace fw::pkg {
namespace {

constexpr unsigned kEventStart = 0x690000ACu; // an installation starts (value 0, then the size)
constexpr unsigned kEventDone = 0x690000ADu; // installed (value 0)
constexpr unsigned kEventRefused = 0x690100ADu; // 1 no package, 2 not a regular file
constexpr unsigned kEventFailed = 0x690200ADu; // 3 not started, status + 0x80000000, 5 signal, 6 other

// The installer's exit status when its output file cannot be opened: what the shell answers for a
// redirection that fails.
constexpr int kRedirectionFailed = 2;

std::string shell_line(const std::string& text, const std::string& log_cmd)
{
    return "printf '%s\\n' " + shell_quote(text) + " >> " + log_cmd;
}

// The log file, opened for appending: a regular file at the log path, created when missing. A
// symbolic link, a FIFO or a device at the path (something a medium or another user put there)
// is refused, so the record never goes anywhere else. Something other than a regular file is
// refused before it is opened, since opening a device has effects of its own (a terminal would
// become the process's controlling terminal, a watchdog would start).
UniqueFd open_log(const std::string& path)
{
    struct stat before;
    if (::lstat(path.c_str(), &before) == 0 && !S_ISREG(before.st_mode)) {
        errno = EINVAL;
        return UniqueFd();
    }
    UniqueFd fd(
        ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666));
    if (!fd)
        return fd;
    struct stat st;
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return UniqueFd();
    }
    int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags >= 0)
        ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

bool write_all(int fd, const std::string& text)
{
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// The date line as `date '+%D %T'` prints it: month/day/two-digit year, hours:minutes:seconds.
std::string date_line()
{
    std::time_t now = std::time(nullptr);
    struct tm local;
    char text[64] = "";
    if (::localtime_r(&now, &local) != nullptr)
        std::strftime(text, sizeof text, "%m/%d/%y %H:%M:%S", &local);
    return std::string(text) + "\n";
}

// The installation log: each append is one write of whole lines; a failure prints the equivalent
// command line.
class Log {
public:
    Log(std::string path, std::string shell_path)
        : path_(std::move(path))
        , shell_(std::move(shell_path))
    {
    }
    const std::string& path() const { return path_; }
    const std::string& shell() const { return shell_; }

    void line(const std::string& text) { append(text + "\n", shell_line(text, shell_)); }
    void date() { append(date_line(), "date '+%D %T' >> " + shell_); }
    void end()
    {
        append("== END LOG ==\n" + date_line(), "(printf '%s\\n' '== END LOG =='; date '+%D %T') >> " + shell_);
    }

private:
    void append(const std::string& text, const std::string& command)
    {
        UniqueFd fd = open_log(path_);
        if (!fd || !write_all(fd.get(), text))
            std::printf("Fehler bei: %s\n", command.c_str());
    }

    std::string path_, shell_;
};

// Starts the installer with the two arguments, its standard output and standard error appended to
// the log (or inherited without one), and waits for it. Returns the wait status in the encoding of
// system(): -1 when no process could be made, exit status 127 or 126 when the program cannot be
// run (as the shell reports it), kRedirectionFailed when the log cannot be opened.
int run_installer(const std::string& program, const char* package, const char* tag, const Log* log)
{
    UniqueFd out;
    if (log != nullptr) {
        out = open_log(log->path());
        if (!out)
            return kRedirectionFailed << 8;
    }
    // What the shell reports for a program it cannot run, decided before the start (a failed
    // start is not told apart everywhere: under an emulator the child just exits with 127).
    if (::access(program.c_str(), X_OK) != 0)
        return (errno == ENOENT || errno == ENOTDIR ? 127 : 126) << 8;
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    if (::posix_spawn_file_actions_init(&actions) != 0)
        return -1;
    if (::posix_spawnattr_init(&attr) != 0) {
        ::posix_spawn_file_actions_destroy(&actions);
        return -1;
    }
    if (out) {
        ::posix_spawn_file_actions_adddup2(&actions, out.get(), 1);
        ::posix_spawn_file_actions_adddup2(&actions, out.get(), 2);
    }
    // As system() does: the child starts with the default actions of SIGINT and SIGQUIT and the
    // caller's signal mask, while the caller ignores both until the child has ended.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGQUIT);
    ::posix_spawnattr_setsigdefault(&attr, &defaults);
    ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    struct sigaction ignore = {}, old_int, old_quit;
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGINT, &ignore, &old_int);
    ::sigaction(SIGQUIT, &ignore, &old_quit);

    char* argv[] = { const_cast<char*>(program.c_str()), const_cast<char*>(package), const_cast<char*>(tag), nullptr };
    int status = -1;
    {
        // The child's status is waited for also in a process that ignores SIGCHLD, and no handler
        // of the caller that reaps children can take it meanwhile.
        child::WaitScope scope;
        sigset_t child_only, old_mask;
        sigemptyset(&child_only);
        sigaddset(&child_only, SIGCHLD);
        ::pthread_sigmask(SIG_BLOCK, &child_only, &old_mask);
        ::posix_spawnattr_setsigmask(&attr, &old_mask);
        pid_t pid = -1;
        int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv, environ);
        if (rc == 0) {
            if (child::wait(pid, &status) < 0)
                status = -1;
        } else if (rc == ENOENT || rc == ENOTDIR) {
            status = 127 << 8;
        } else if (rc != EAGAIN && rc != ENOMEM) {
            status = 126 << 8;
        }
        ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    }
    ::sigaction(SIGINT, &old_int, nullptr);
    ::sigaction(SIGQUIT, &old_quit, nullptr);
    ::posix_spawnattr_destroy(&attr);
    ::posix_spawn_file_actions_destroy(&actions);
    return status;
}

void store(unsigned code, unsigned value)
{
    diag_EventloggerStore(code, value);
}

void sync_stdout()
{
    ::fdatasync(::fileno(stdout));
    std::fflush(stdout);
}

int install(const char* package, const char* tag, const char* logName, int* exitCode)
{
    if (exitCode)
        *exitCode = 0;
    store(kEventStart, 0);
    if (package == nullptr)
        package = "";
    if (tag == nullptr)
        tag = "";
    const bool web = std::strcmp(tag, "WEB") == 0;

    // The log directory: the package's directory as dirname gives it; none for a path of 256
    // characters or more, so that the log lies in the root directory.
    std::string log_dir;
    if (std::strlen(package) < 256) {
        std::string copy = package;
        log_dir = ::dirname(copy.data());
    }

    if (!web)
        std::printf("\n*** installing package '%s' ... ***\n", package);
    struct stat st;
    if (::stat(package, &st) != 0) {
        store(kEventRefused, 1);
        std::printf("No package '%s' found\n", package);
        std::fflush(stdout);
        return PKG_ERR_NO_PACKAGE;
    }
    store(kEventStart, static_cast<unsigned>(st.st_size));
    if (!S_ISREG(st.st_mode)) {
        store(kEventRefused, 2);
        std::printf("Package '%s' is no regular file\n", package);
        std::fflush(stdout);
        return PKG_ERR_NO_PACKAGE;
    }
    if (!web)
        std::printf("Package size is %lld bytes\n", static_cast<long long>(st.st_size));
    sync_stdout();

    std::string serial = serial_text();
    std::string module = serial.empty() ? std::string() : serial + ".log";
    const char* bootcount = std::getenv("BOOTCOUNT");

    std::unique_ptr<Log> log;
    if (logName != nullptr) {
        if (log_dir.empty())
            log = std::make_unique<Log>(
                resolve_path(std::string("/") + logName), shell_path("/") + shell_quote(logName));
        else
            log = std::make_unique<Log>(log_dir + "/" + logName, shell_quote(log_dir) + "/" + shell_quote(logName));
        log->line("Module " + module);
        log->date();
        log->line(std::string("packet: ") + package);
        log->line("== BEGINN LOG ==");
        log->line(std::string("bootcount: ") + (bootcount ? bootcount : "unknown"));
    }
    std::fflush(stdout);

    const std::string program = resolve_path("/sbin/pkginstall");
    const int status = run_installer(program, package, tag, log.get());
    if (status != 0 && !web) {
        std::string command = shell_path("/sbin/pkginstall") + " " + shell_quote(package) + " " + shell_quote(tag);
        if (log)
            command += " >> " + log->shell() + " 2>&1";
        std::printf("Fehler bei: %s\n", command.c_str());
    }
    if (log)
        log->end();

    const StatusOutcome outcome = evaluate_status(status);
    if (exitCode)
        *exitCode = outcome.exitCode;
    std::fputs(outcome.console.c_str(), stdout);
    if (log)
        log->line(outcome.logLine);
    if (outcome.failed)
        store(kEventFailed, outcome.eventValue);
    const int result = outcome.result;
    sync_stdout();
    if (result != PKG_OK) {
        std::printf("*** installation of package '%s' failed ***\n", package);
    } else {
        store(kEventDone, 0);
        if (!web)
            std::printf("*** installation of package '%s' completed ***\n", package);
    }
    std::fflush(stdout);
    return result;
}

} // namespace

StatusOutcome evaluate_status(int status)
{
    StatusOutcome o;
    if (status == -1) {
        o = { PKG_ERR_START, 0, true, 3, "", "ERROR: Starting installation failed" };
        o.console = o.logLine + "\n";
    } else if ((status & 0x7F) == 0) {
        // A normal exit: the exit status is in bits 8-15; 0 is success.
        const int code = (status >> 8) & 0xFF;
        o.logLine = "exit code is " + std::to_string(code);
        if (code != 0) {
            o.result = PKG_ERR_EXIT;
            o.exitCode = code;
            o.failed = true;
            o.eventValue = static_cast<unsigned>(code) + 0x80000000u;
            o.console = "Exit code is " + std::to_string(code) + "\n";
        }
    } else if ((status & 0xFF) != 0x7F) {
        // Ended by the signal in the low seven bits.
        const std::string sig = std::to_string(status & 0x7F);
        o = { PKG_ERR_SIGNAL, 1, true, 5, "Program got signal " + sig + "\n", "Program got signal " + sig };
    } else {
        o = { PKG_ERR_INTERNAL, 0, true, 6, "Internal error\n", "Internal error" };
    }
    return o;
}

std::string serial_text()
{
    unsigned char bytes[8] = {};
    EepromAccess access = { EEPROM_OFS_SERIAL, sizeof bytes, bytes };
    if (eeprom_rw(&access, sizeof access, EEPROM_IOC_READ_BYTES) != 0)
        return {};
    char text[16];
    std::snprintf(text, sizeof text, "%02X%02X%02X%02X%02X%02X%02X", bytes[0], bytes[1], bytes[2], bytes[3], bytes[4],
        bytes[5], bytes[6]);
    return text;
}

} // namespace fw::pkg

extern "C" int installPkg(const char* package, const char* tag, const char* logName, int* exitCode)
{
    return fw::no_throw(PKG_ERR_INTERNAL, [&] { return fw::pkg::install(package, tag, logName, exitCode); });
}
