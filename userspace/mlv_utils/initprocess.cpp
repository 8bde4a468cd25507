// Start-up of the controller's runtime process: options, log output, process owner, signal
// handlers, daemon mode, the library's start call and the PID file.
//
// The handlers run in signal context and do only async-signal-safe work: they write their log
// lines straight to the current log output (see fw::log::signal_safe_line), remove
// the PID file with unlink and call the caller's termination function. A signal that arrives while
// the process is inside the logger or stdio therefore neither deadlocks nor corrupts them.
#include "firmware/initprocess.h"

#include "firmware/devhandling.h"
#include "firmware/log.h"
#include "firmware/uulock.h"

#include "common/paths.h"
#include "mlv_utils/log_internal.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/syscall.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#ifndef FW_BUILD_COMPILER
#define FW_BUILD_COMPILER "unknown"
#endif
#ifndef FW_INITPROCESS_REVISION
#define FW_INITPROCESS_REVISION ""
#endif

namespace fw::initprocess {
namespace {

constexpr const char* kProcessName = "rts";
constexpr const char* kDefaultPidFile = "/var/run/rts.pid";
constexpr const char* kOptions = "C:dl:hp:u:v";
constexpr int kDaemonSyslogOption = LOG_PID;
constexpr int kDaemonSyslogFacility = LOG_LOCAL6; // 176

// The real-time extension and kernel that the library is built against.
constexpr int kRtaiMajor = 3, kRtaiMinor = 0, kRtaiPatch = 5;
constexpr int kRtaiVersion = (kRtaiMajor << 16) | (kRtaiMinor << 8) | kRtaiPatch;
constexpr int kLinuxVersionCode = (2 << 16) | (4 << 8) | 24;

// Signals blocked while a handler runs, in the order they are added.
constexpr int kBlocked[] = { SIGCHLD, SIGHUP, SIGALRM, SIGTERM, SIGINT };

struct LevelName {
    const char* name;
    int level;
};
constexpr LevelName kLevelNames[] = { { "dump", LOGG_DUMP }, { "debug", LOGG_DEBUG }, { "info", LOGG_INFO },
    { "notice", LOGG_NOTICE }, { "warn", LOGG_WARN }, { "warning", LOGG_WARN }, { "error", LOGG_ERROR } };

// Process-wide start-up state, read by the handlers.
char g_pid_path[4096];
volatile sig_atomic_t g_pid_claimed = 0;
init_process_exit_fn volatile g_on_exit = nullptr;

void print_build_info()
{
    std::fprintf(stderr, "# BUILD-INFO #\n");
    std::fprintf(stderr, "# Q9-Bezeichnung: Runplex SP SoftPLC for Linux  V2.3\n");
    std::fprintf(stderr, "# Compile-Date: %s\n", __DATE__);
    const char* revision = FW_INITPROCESS_REVISION;
    std::fprintf(stderr, "# $Id: initprocess.cpp %s $\n", revision[0] ? revision : "unknown");
    std::fprintf(stderr, "# Rtai-release: %d.%dr%d\n", kRtaiMajor, kRtaiMinor, kRtaiPatch);
    std::fprintf(stderr, "# Rtai-version-nr: %d = 0x%x\n", kRtaiVersion, kRtaiVersion);
    std::fprintf(stderr, "# linux-version-code: %d = 0x%x\n", kLinuxVersionCode, kLinuxVersionCode);
    std::fprintf(stderr, "# GCC-Version: %s\n", FW_BUILD_COMPILER);
}

void print_usage(const char* program)
{
    std::fprintf(stderr, "usage: %s [-C:dl:vu:]\n", program ? program : "rts");
    std::fputs(" -C newdir\tchdir to newdir\n", stderr);
    std::fputs(" -d \trun as daemon\n", stderr);
    std::fputs(" -l loglevel\tset loglevel\n", stderr);
    std::fputs("    syslog-level must be higher or equal to see!\n", stderr);
    std::fputs(" -u user\tset process owner\n", stderr);
    std::fputs(" -v\tverbose informations\n", stderr);
    std::fputs("\n\n", stderr);
}

void set_level_by_name(const char* name)
{
    for (const LevelName& l : kLevelNames) {
        if (::strcasecmp(name, l.name) == 0) {
            log_set_level(l.level);
            return;
        }
    }
    logg(LOGG_ERROR, "unbekannter loglevel '%s'", name);
}

// -u USER: only as root. A numeric argument is the user id and sets no group; a name sets the
// user's primary group too. Either way the supplementary groups become the user's own (none for a
// bare number) before the ids change, so the process keeps none of root's groups.
void change_user(const char* arg)
{
    if (::getuid() != 0) {
        logg(LOGG_ERROR, "init_process getuid: actual uid must be zero");
        return;
    }
    char* end = nullptr;
    int saved = errno;
    errno = 0;
    long number = std::strtol(arg, &end, 0);
    bool numeric = arg[0] != '\0' && *end == '\0';
    // A number outside the user ids (negative, or too large for the conversion, which would cut
    // it to the largest long) names no user.
    if (numeric && (errno == ERANGE || number < 0 || static_cast<unsigned long>(number) >= static_cast<uid_t>(-1))) {
        logg(LOGG_ERROR, "init_process getpwnam(%s)", arg);
        std::exit(8);
    }
    errno = saved;
    uid_t uid;
    gid_t gid = 0;
    if (numeric) {
        uid = static_cast<uid_t>(number);
        if (::setgroups(0, nullptr) != 0) {
            logg(LOGG_ERROR, "init_process setgroups(%d)", 0);
            std::exit(9);
        }
    } else {
        const passwd* pw = ::getpwnam(arg);
        if (pw == nullptr) {
            logg(LOGG_ERROR, "init_process getpwnam(%s)", arg);
            std::exit(8);
        }
        uid = pw->pw_uid;
        gid = pw->pw_gid;
        if (::initgroups(arg, gid) != 0) {
            logg(LOGG_ERROR, "init_process initgroups(%s)", arg);
            std::exit(9);
        }
    }
    if (gid != 0 && ::setgid(gid) != 0) {
        logg(LOGG_ERROR, "init_process setgid(%d)", static_cast<int>(gid));
        std::exit(9);
    }
    if (::setuid(uid) != 0) {
        logg(LOGG_ERROR, "init_process setuid(%d)", static_cast<int>(uid));
        std::exit(10);
    }
    logg(LOGG_NOTICE, "init_process run with pid=%d, uid=%d", static_cast<int>(::getpid()),
        static_cast<int>(::getuid()));
}

void log_signal(int signal) noexcept
{
    char buf[64];
    fw::log::LineBuffer line(buf, sizeof buf);
    line.text("rts::init_sighandler receive signale nr ").number(signal);
    fw::log::signal_safe_line(LOGG_INFO, line.data());
}

void on_hangup(int signal)
{
    log_signal(signal);
}

// Whether the PID file still holds this process's id: the file may have been removed and claimed
// by a newer instance since this process claimed it. Raw system calls only (signal context); the
// file is read as the lock files are (at most 80 bytes, leading blanks, decimal digits) and not
// through a link.
bool pid_file_is_ours() noexcept
{
    long fd = ::syscall(SYS_openat, AT_FDCWD, g_pid_path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    char text[81];
    long n = ::syscall(SYS_read, fd, text, 80);
    ::syscall(SYS_close, fd);
    if (n <= 0)
        return false;
    text[n] = '\0';
    const char* p = text;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r'))
        ++p;
    long pid = 0;
    bool digits = false;
    for (; *p >= '0' && *p <= '9' && pid < 100000000L; ++p, digits = true)
        pid = pid * 10 + (*p - '0');
    return digits && pid == static_cast<long>(::getpid());
}

// Ends the process with the signal's default action (the handler runs with the signal blocked).
[[noreturn]] void die_of(int signal) noexcept
{
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(signal, &action, nullptr);
    ::raise(signal);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
    ::_exit(128 + signal); // not reached: the signal ends the process once unblocked
}

void on_terminate(int signal)
{
    // errno belongs to the interrupted code, which goes on when the termination function returns.
    int saved = errno;
    log_signal(signal);
    // The PID file is removed once, and only while it is still this process's: when the
    // termination function returned after a first signal, a newer instance may hold it now.
    if (g_pid_claimed && pid_file_is_ours()) {
        char buf[64];
        fw::log::LineBuffer line(buf, sizeof buf);
        line.text("uu_unlock_general\tB(").text(kProcessName).text(")");
        fw::log::signal_safe_line(LOGG_INFO, line.data());
        ::unlink(g_pid_path);
        g_pid_claimed = 0;
    }
    errno = saved;
    init_process_exit_fn fn = g_on_exit;
    // Without a termination function nothing would end the process, which has given up its PID
    // file: the signal's default action ends it.
    if (fn == nullptr)
        die_of(signal);
    fn(signal);
    errno = saved;
}

bool install(int signal, void (*handler)(int))
{
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    if (::sigemptyset(&action.sa_mask) != 0) {
        logg(LOGG_ERROR, "Signal::sigemtyset signal-nr %d", signal);
        return false;
    }
    for (int blocked : kBlocked) {
        if (::sigaddset(&action.sa_mask, blocked) != 0) {
            logg(LOGG_ERROR, "Signal::sigaddset signal-nr %d", signal);
            return false;
        }
        logg(LOGG_DUMP, "Signal::sigaddset signal-nr %d", signal);
    }
    action.sa_handler = handler;
    action.sa_flags = 0;
    if (::sigaction(signal, &action, nullptr) != 0) {
        logg(LOGG_ERROR, "Signal::sigaction %d", signal);
        return false;
    }
    logg(LOGG_DUMP, "Signal::sigaction definiert fuer signal %d", signal);
    return true;
}

bool install_handlers()
{
    return install(SIGHUP, on_hangup) && install(SIGCHLD, SIG_IGN) && install(SIGINT, on_terminate)
        && install(SIGTERM, on_terminate);
}

void set_pid_path(const char* path)
{
    std::size_t n = std::strlen(path);
    if (n >= sizeof g_pid_path)
        n = sizeof g_pid_path - 1;
    std::memcpy(g_pid_path, path, n);
    g_pid_path[n] = '\0';
}

// Detaches from the terminal: standard input, output and error become "/dev/null" (the kernel's
// null device, not a board node), the parent exits, the child leads a new session.
void become_daemon()
{
    std::fflush(nullptr);
    int null = ::open("/dev/null", O_RDWR);
    for (int fd = 0; fd <= 2; ++fd) {
        if (null >= 0)
            ::dup2(null, fd);
        else
            ::close(fd);
    }
    if (null > 2)
        ::close(null);
    pid_t pid = ::fork();
    if (pid < 0) {
        logg(LOGG_ERROR, "init_process fork");
        std::exit(1);
    }
    if (pid > 0)
        std::exit(0);
    ::setsid();
}

int start(int argc, char** argv, init_process_exit_fn on_exit)
{
    log_to_stderr();
    log_set_level(LOGG_DEBUG);
    logg(LOGG_INFO, "B init_process");
    set_pid_path(fw::resolve_path(kDefaultPidFile).c_str());
    g_pid_claimed = 0;

    bool daemon = false;
    const char* newdir = nullptr;
    optind = 1;
    for (int c; (c = ::getopt(argc, argv, kOptions)) != -1;) {
        switch (c) {
        case 'C':
            newdir = optarg;
            break;
        case 'd':
            daemon = true;
            log_to_syslog(kProcessName, kDaemonSyslogOption, kDaemonSyslogFacility);
            break;
        case 'h':
            print_usage(argc > 0 ? argv[0] : nullptr);
            print_build_info();
            std::exit(0);
        case 'l':
            if (optarg == nullptr) {
                logg(LOGG_ERROR, "nullzeiger statt loglevel!");
                std::exit(7);
            }
            set_level_by_name(optarg);
            break;
        case 'p':
            set_pid_path(optarg);
            break;
        case 'u':
            change_user(optarg);
            break;
        case 'v':
            print_build_info();
            std::exit(0);
        default:
            // The parser reports both an unknown option and a missing argument as '?', with the
            // option character in optopt; -l without its level has an exit code of its own.
            if (optopt == 'l') {
                logg(LOGG_ERROR, "nullzeiger statt loglevel!");
                std::exit(7);
            }
            logg(LOGG_ERROR, "init_process option '%c' not defined", optopt ? optopt : c);
            std::exit(19);
        }
    }

    g_on_exit = on_exit;
    fw::log::prepare_signal_output();
    if (!install_handlers())
        return 1;

    if (daemon)
        become_daemon();

    // A successful start leaves errno as it was (it shows on every later log line otherwise);
    // a failed one leaves its error for those lines, as the failed open reported it.
    int saved = errno;
    if (InitFirmware() == 0)
        errno = saved;

    if (newdir != nullptr) {
        if (::chdir(newdir) != 0)
            logg(LOGG_ERROR, "init_process chdir(%s)", newdir);
        else
            logg(LOGG_NOTICE, "init_process chdir to %s", newdir);
    }

    if (uu_lock_general(kProcessName, g_pid_path) != 0) {
        logg(LOGG_ERROR, "init::process\tPID-Datei kann nicht angelegt werden, exit");
        std::exit(99);
    }
    g_pid_claimed = 1;
    fw::log::prepare_signal_output();
    return 0;
}

} // namespace
} // namespace fw::initprocess

extern "C" int init_process(int argc, char** argv, init_process_exit_fn on_exit)
{
    try {
        return fw::initprocess::start(argc, argv, on_exit);
    } catch (...) {
        return 1;
    }
}
