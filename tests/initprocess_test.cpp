// Process start-up, run in child processes: options, usage and build lines, exit codes, the PID
// file, the signal handlers, daemon mode and the change of user.
#include "firmware/devhandling.h"
#include "firmware/initprocess.h"
#include "firmware/log.h"

#include "core/board.h"
#include "fwtest.h"
#include "syslog_capture.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

// setgid, fork and sigaction fail on demand for the rows that no real condition reaches in a test
// (root may always set its group; installing a handler for these signals cannot fail; a process
// limit would also stop the sanitizer's exit-time helpers).
namespace {
bool g_fail_setgid = false;
bool g_fail_fork = false;
int g_fail_sigaction_for = 0;
int g_raise_after_installing = 0; // a signal that arrives right after its handler is installed

template <class Fn> Fn next_definition(const char* name)
{
    return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}
} // namespace

extern "C" int setgid(gid_t gid) noexcept
{
    if (g_fail_setgid) {
        errno = EPERM;
        return -1;
    }
    static auto real = next_definition<int (*)(gid_t)>("setgid");
    return real(gid);
}

extern "C" pid_t fork() noexcept
{
    if (g_fail_fork) {
        errno = EAGAIN;
        return -1;
    }
    static auto real = next_definition<pid_t (*)()>("fork");
    return real();
}

extern "C" int sigaction(int sig, const struct sigaction* act, struct sigaction* old) noexcept
{
    if (sig == g_fail_sigaction_for && act != nullptr) {
        errno = EINVAL;
        return -1;
    }
    static auto real = next_definition<int (*)(int, const struct sigaction*, struct sigaction*)>("sigaction");
    int rc = real(sig, act, old);
    if (rc == 0 && act != nullptr && sig == g_raise_after_installing)
        ::raise(sig);
    return rc;
}

namespace {

using namespace std::chrono_literals;

// The termination function: records the signal in the exit status.
void on_exit_signal(int signal)
{
    ::_exit(100 + signal);
}

struct ChildRun {
    int status = -1; // exit code, or -1 when killed or timed out
    int signal = 0; // the signal that ended it
    pid_t pid = 0; // the child's process id
    std::string err; // what it wrote to standard error
    std::string syslog; // what reached the system log (syslog_capture records)
};

std::string read_all(const std::string& path)
{
    return fwtest::file_exists(path) ? fwtest::read_file(path) : std::string();
}

// Waits for a child with a bound; kills it when the bound passes. The signal that ended it in
// `*signal`.
int wait_child(pid_t pid, std::chrono::milliseconds bound = 10s, int* signal = nullptr)
{
    auto deadline = std::chrono::steady_clock::now() + bound;
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(2ms);
    }
    if (signal != nullptr)
        *signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs init_process("rts" ARGS...) in a child; `before` runs first in the child, `after(rc)`
// afterwards and gives the exit code. Standard error and the system log are captured in files.
ChildRun run_init(const fwtest::TempRoot& root, std::vector<std::string> args, const std::function<int(int)>& after,
    const std::function<void()>& before = {}, init_process_exit_fn on_exit = on_exit_signal)
{
    std::string err = root.path() + "/child.err", log = root.path() + "/child.syslog";
    ::unlink(err.c_str());
    ::unlink(log.c_str());
    args.insert(args.begin(), "rts");
    std::fflush(nullptr);
    ChildRun run;
    run.pid = ::fork();
    if (run.pid == 0) {
        int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(e, 2);
        ::dup2(null, 1);
        syslog_capture::record_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0666);
        if (before)
            before();
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        errno = 0; // as at a program's start; a left-over errno shows on every log line
        int rc = init_process(static_cast<int>(args.size()), argv.data(), on_exit);
        int code = after(rc);
        std::fflush(nullptr);
        ::_exit(code);
    }
    run.status = wait_child(run.pid, 10s, &run.signal);
    run.err = read_all(err);
    run.syslog = read_all(log);
    return run;
}

int returned(int rc)
{
    return rc;
}

std::string pid_text(pid_t pid)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "%10d\n", static_cast<int>(pid));
    return buf;
}

std::string no_fd_numbers(const std::string& text)
{
    return std::regex_replace(text, std::regex("fd=\u00bb[0-9]+\u00ab"), "fd=\u00bbN\u00ab");
}

// A board with its event log, and the directories the runtime's process expects.
struct Board {
    fwtest::TempRoot root;
    std::string pid_file;
    Board()
    {
        fwsim::Board(root.path()).init();
        pid_file = root.file("var/run/rts.pid");
    }
    // Lets unprivileged users reach the PID file's folder.
    void open_to_everyone() const
    {
        ::chmod(root.path().c_str(), 0755);
        ::chmod((root.path() + "/var").c_str(), 0755);
        ::chmod((root.path() + "/var/run").c_str(), 0777);
    }
};

std::string claim_lines(const std::string& pid_file, pid_t pid)
{
    return "info    uu_lock_general\tB(rts) <" + pid_file
        + ">\n"
          "debug   uu_lock \topen (EXCL) fd=\u00bbN\u00ab\n"
          "debug   uu_lock \ttext_pid=<"
        + pid_text(pid)
        + ">\n"
          "info    uu_lock \tE(rts)\n";
}

// Which of the levels 13..19 pass the threshold, as one line per level.
int probe_levels(int rc)
{
    errno = 0;
    for (int level = 13; level <= 19; ++level)
        logg(level, "probe %d", level);
    return rc;
}

// The handlers as the kernel holds them, one line per signal.
std::string describe_handlers()
{
    std::string out;
    for (int sig : { SIGHUP, SIGCHLD, SIGINT, SIGTERM }) {
        struct sigaction sa;
        ::sigaction(sig, nullptr, &sa);
        out += "signal " + std::to_string(sig) + ": ";
        out += sa.sa_handler == SIG_IGN ? "ignored" : sa.sa_handler == SIG_DFL ? "default" : "handler";
        out += " mask";
        for (int s = 1; s < 32; ++s)
            if (sigismember(&sa.sa_mask, s) == 1)
                out += " " + std::to_string(s);
        out += " flags " + std::to_string(sa.sa_flags & ~0x04000000); // without the C library's restorer
        out += "\n";
    }
    return out;
}

TEST(InitProcess, NoOptions)
{
    Board b;
    ChildRun r = run_init(b.root, {}, [](int rc) {
        std::fputs(describe_handlers().c_str(), stderr);
        return probe_levels(rc);
    });
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(no_fd_numbers(r.err),
        "info    B init_process\n" + claim_lines(b.pid_file, r.pid)
            + "signal 1: handler mask 1 2 14 15 17 flags 0\n"
              "signal 17: ignored mask 1 2 14 15 17 flags 0\n"
              "signal 2: handler mask 1 2 14 15 17 flags 0\n"
              "signal 15: handler mask 1 2 14 15 17 flags 0\n"
              "ERROR   probe 13\nWarn    probe 14\nnotice  probe 15\n"
              "info    probe 16\ndebug   probe 17\n");
    EXPECT_EQ(fwtest::read_file(b.pid_file), pid_text(r.pid)); // left behind: no handler ran
    EXPECT_EQ(r.syslog, "");
}

// The runtime's process ignores SIGCHLD, and the library's shell runner still gets the real
// status of each command; the process keeps ignoring SIGCHLD afterwards.
TEST(InitProcess, ShellCommandsKeepTheirStatusInTheRuntimesProcess)
{
    Board b;
    ChildRun r = run_init(b.root, {}, [](int rc) {
        std::fprintf(stderr, "system %d, mlv_system %d %d %d\n", std::system("true"), mlv_system("true"),
            mlv_system("exit 1"), mlv_system("kill -9 $$"));
        std::fputs(describe_handlers().c_str(), stderr);
        return rc;
    });
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("system -1, mlv_system 0 -1 -1\n"
                         "signal 1: handler mask 1 2 14 15 17 flags 0\n"
                         "signal 17: ignored mask 1 2 14 15 17 flags 0\n"),
        std::string::npos)
        << r.err;
}

TEST(InitProcess, LogLevelOption)
{
    Board b;
    struct Case {
        const char* name;
        const char* lines;
    };
    const Case cases[] = {
        { "WARNING", "ERROR   probe 13\nWarn    probe 14\n" },
        { "warn", "ERROR   probe 13\nWarn    probe 14\n" },
        { "Error", "ERROR   probe 13\n" },
        { "notice", "ERROR   probe 13\nWarn    probe 14\nnotice  probe 15\n" },
        { "INFO", "ERROR   probe 13\nWarn    probe 14\nnotice  probe 15\ninfo    probe 16\n" },
        { "verbose", "ERROR   probe 13\nWarn    probe 14\nnotice  probe 15\ninfo    probe 16\ndebug   probe 17\n" },
    };
    for (const Case& c : cases) {
        ::unlink(b.pid_file.c_str());
        ChildRun r = run_init(b.root, { "-l", c.name }, probe_levels);
        ASSERT_EQ(r.status, 0) << c.name << r.err;
        std::string err = r.err;
        ASSERT_GE(err.size(), std::strlen(c.lines)) << err;
        EXPECT_EQ(err.substr(err.size() - std::strlen(c.lines)), c.lines) << c.name;
        bool unknown = std::strcmp(c.name, "verbose") == 0;
        EXPECT_EQ(err.rfind("info    B init_process\nERROR   unbekannter loglevel 'verbose'\n", 0) == 0, unknown)
            << err;
    }
}

TEST(InitProcess, DumpLevelShowsHowEachHandlerIsInstalled)
{
    Board b;
    ChildRun r = run_init(b.root, { "-l", "dump" }, returned);
    ASSERT_EQ(r.status, 0) << r.err;
    std::string expected = "info    B init_process\n";
    for (int sig : { 1, 17, 2, 15 }) {
        for (int i = 0; i < 5; ++i)
            expected += "dump    Signal::sigaddset signal-nr " + std::to_string(sig) + "\n";
        expected += "dump    Signal::sigaction definiert fuer signal " + std::to_string(sig) + "\n";
    }
    EXPECT_EQ(no_fd_numbers(r.err), expected + claim_lines(b.pid_file, r.pid));
}

TEST(InitProcess, ExitCodes)
{
    Board b;
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err; // after "info    B init_process\n"
    };
    const Case cases[] = {
        { { "-x" }, 19, "rts: invalid option -- 'x'\nERROR   init_process option 'x' not defined\n" },
        { { "-l" }, 7, "rts: option requires an argument -- 'l'\nERROR   nullzeiger statt loglevel!\n" },
        { { "-C" }, 19, "rts: option requires an argument -- 'C'\nERROR   init_process option 'C' not defined\n" },
        { { "-u", "no-such-user-here" }, 8, "init_process getpwnam(no-such-user-here)" },
        // Numbers outside the user ids name no user either (not the largest id the conversion
        // gives for them).
        { { "-u", "4294967295" }, 8, "ERROR  init_process getpwnam(4294967295)\t[errno 34: " },
        { { "-u", "99999999999" }, 8, "ERROR  init_process getpwnam(99999999999)\t[errno 34: " },
        { { "-u", "0x100000000" }, 8, "ERROR  init_process getpwnam(0x100000000)\t[errno 34: " },
        { { "-u", "-1" }, 8, "ERROR   init_process getpwnam(-1)\n" },
    };
    for (const Case& c : cases) {
        ChildRun r = run_init(b.root, c.args, returned);
        EXPECT_EQ(r.status, c.status) << c.args[0] << r.err;
        ASSERT_EQ(r.err.rfind("info    B init_process\n", 0), 0u) << r.err;
        if (c.status == 8)
            EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err; // errno note from the lookup varies
        else
            EXPECT_EQ(r.err.substr(23), c.err);
        EXPECT_FALSE(fwtest::file_exists(b.pid_file));
    }
}

const char* const kUsage = "usage: rts [-C:dl:vu:]\n"
                           " -C newdir\tchdir to newdir\n"
                           " -d \trun as daemon\n"
                           " -l loglevel\tset loglevel\n"
                           "    syslog-level must be higher or equal to see!\n"
                           " -u user\tset process owner\n"
                           " -v\tverbose informations\n"
                           "\n\n";

const std::regex kBuildInfo(
    "# BUILD-INFO #\n"
    "# Q9-Bezeichnung: Runplex SP SoftPLC for Linux  V2\\.3\n"
    "# Compile-Date: (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [ 123][0-9] [0-9]{4}\n"
    "# \\$Id: initprocess\\.cpp ([0-9a-f]{7,} [0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8}|unknown) \\$\n"
    "# Rtai-release: 3\\.0r5\n"
    "# Rtai-version-nr: 196613 = 0x30005\n"
    "# linux-version-code: 132120 = 0x20418\n"
    "# GCC-Version: GNU [0-9]+\\.[0-9]+\\.[0-9]+\n");

TEST(InitProcess, VersionAndHelp)
{
    Board b;
    ChildRun v = run_init(b.root, { "-v" }, returned);
    EXPECT_EQ(v.status, 0);
    ASSERT_EQ(v.err.rfind("info    B init_process\n", 0), 0u);
    EXPECT_TRUE(std::regex_match(v.err.substr(23), kBuildInfo)) << v.err;

    ChildRun h = run_init(b.root, { "-h" }, returned);
    EXPECT_EQ(h.status, 0);
    ASSERT_EQ(h.err.rfind(std::string("info    B init_process\n") + kUsage, 0), 0u) << h.err;
    EXPECT_TRUE(std::regex_match(h.err.substr(23 + std::strlen(kUsage)), kBuildInfo)) << h.err;
    EXPECT_FALSE(fwtest::file_exists(b.pid_file));
}

TEST(InitProcess, PidFile)
{
    Board b;
    // Held by a running process: the second one exits with 99 and leaves the file alone.
    fwtest::write_file(b.pid_file, pid_text(::getppid()));
    ChildRun held = run_init(b.root, {}, returned);
    EXPECT_EQ(held.status, 99);
    EXPECT_NE(held.err.find("ERROR   init::process\tPID-Datei kann nicht angelegt werden, exit\n"), std::string::npos)
        << held.err;
    EXPECT_EQ(fwtest::read_file(b.pid_file), pid_text(::getppid()));

    // Another path with -p; the default stays untouched.
    std::string own = b.root.file("run/other.pid");
    ChildRun other = run_init(b.root, { "-p", own }, returned);
    EXPECT_EQ(other.status, 0) << other.err;
    EXPECT_EQ(fwtest::read_file(own), pid_text(other.pid));
    EXPECT_EQ(fwtest::read_file(b.pid_file), pid_text(::getppid()));

    // The file of an ended process is taken over.
    ChildRun next = run_init(b.root, { "-p", own }, returned);
    EXPECT_EQ(next.status, 0) << next.err;
    EXPECT_EQ(fwtest::read_file(own), pid_text(next.pid));
    EXPECT_NE(next.err.find("Stale lock on " + own), std::string::npos);
}

TEST(InitProcess, ChangeDirectory)
{
    Board b;
    std::string dir = b.root.file("work/x");
    dir.resize(dir.size() - 2);
    ::mkdir(dir.c_str(), 0755);
    ChildRun ok = run_init(b.root, { "-C", dir }, [](int rc) {
        char cwd[4096];
        std::fprintf(stderr, "cwd %s\n", ::getcwd(cwd, sizeof cwd));
        return rc;
    });
    EXPECT_EQ(ok.status, 0);
    EXPECT_NE(ok.err.find("notice  init_process chdir to " + dir + "\n"), std::string::npos) << ok.err;
    EXPECT_NE(ok.err.find("cwd " + dir + "\n"), std::string::npos) << ok.err;

    ::unlink(b.pid_file.c_str());
    std::string missing = b.root.path() + "/no/such/dir";
    ChildRun bad = run_init(b.root, { "-C", missing }, returned);
    EXPECT_EQ(bad.status, 0); // a failed change does not stop the start-up
    EXPECT_NE(bad.err.find("ERROR  init_process chdir(" + missing + ")\t[errno 2: No such file or directory]\n"),
        std::string::npos)
        << bad.err;
    EXPECT_EQ(fwtest::read_file(b.pid_file), pid_text(bad.pid));
}

// The process's ids and supplementary groups, as one line.
int report_ids(int rc)
{
    gid_t groups[64];
    int n = ::getgroups(64, groups);
    std::sort(groups, groups + std::max(n, 0));
    std::string line = "uid " + std::to_string(::getuid()) + " euid " + std::to_string(::geteuid()) + " gid "
        + std::to_string(::getgid()) + " groups";
    for (int i = 0; i < n; ++i)
        line += " " + std::to_string(groups[i]);
    std::fprintf(stderr, "%s\n", line.c_str());
    return rc;
}

std::string groups_of(const char* user)
{
    const passwd* pw = ::getpwnam(user);
    gid_t groups[64];
    int n = 64;
    ::getgrouplist(user, pw->pw_gid, groups, &n);
    std::sort(groups, groups + n);
    std::string text = "groups";
    for (int i = 0; i < n; ++i)
        text += " " + std::to_string(groups[i]);
    return text;
}

TEST(InitProcess, UserChangeAsRoot)
{
    if (::getuid() != 0)
        GTEST_SKIP() << "changing the user needs root";
    Board b;
    b.open_to_everyone();
    // A number: only the user id changes, and no supplementary group of root is kept.
    ChildRun numeric = run_init(b.root, { "-u", "1000" }, report_ids);
    EXPECT_EQ(numeric.status, 0) << numeric.err;
    EXPECT_NE(numeric.err.find("notice  init_process run with pid=" + std::to_string(numeric.pid) + ", uid=1000\n"),
        std::string::npos)
        << numeric.err;
    EXPECT_NE(numeric.err.find("uid 1000 euid 1000 gid 0 groups\n"), std::string::npos) << numeric.err;
    EXPECT_EQ(fwtest::read_file(b.pid_file), pid_text(numeric.pid)); // written as the new user

    // A name: its primary group and its own supplementary groups.
    ::unlink(b.pid_file.c_str());
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    std::string uid = std::to_string(nobody->pw_uid), gid = std::to_string(nobody->pw_gid);
    ChildRun named = run_init(b.root, { "-u", "nobody" }, report_ids);
    EXPECT_EQ(named.status, 0) << named.err;
    EXPECT_NE(named.err.find("uid " + uid + " euid " + uid + " gid " + gid + " " + groups_of("nobody") + "\n"),
        std::string::npos)
        << named.err;

    // A base prefix is accepted for the number.
    ::unlink(b.pid_file.c_str());
    ChildRun hex = run_init(b.root, { "-u", "0x3e9" }, report_ids);
    EXPECT_EQ(hex.status, 0) << hex.err;
    EXPECT_NE(hex.err.find("uid 1001 euid 1001 gid 0 groups\n"), std::string::npos) << hex.err;
}

TEST(InitProcess, UserChangeNeedsRoot)
{
    Board b;
    b.open_to_everyone();
    ChildRun r = run_init(b.root, { "-u", "0" }, report_ids, [] {
        if (::getuid() == 0 && ::setuid(1000) != 0)
            ::_exit(50);
    });
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("ERROR   init_process getuid: actual uid must be zero\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("uid 1000 euid 1000 "), std::string::npos) << r.err;
}

// Removes one capability from this process (as root without it, the matching id change fails).
void drop_capability(int cap)
{
    __user_cap_header_struct header{ _LINUX_CAPABILITY_VERSION_3, 0 };
    __user_cap_data_struct data[2] = {};
    if (::syscall(SYS_capget, &header, data) != 0)
        ::_exit(51);
    data[cap / 32].effective &= ~(1u << (cap % 32));
    data[cap / 32].permitted &= ~(1u << (cap % 32));
    if (::syscall(SYS_capset, &header, data) != 0)
        ::_exit(52);
}

TEST(InitProcess, FailedUserChangeExits)
{
    if (::getuid() != 0)
        GTEST_SKIP() << "changing the user needs root";
    Board b;
    b.open_to_everyone();
    std::string uid = std::to_string(::getpwnam("nobody")->pw_uid);
    const std::string eperm = "\t[errno 1: Operation not permitted]\n";
    struct Case {
        const char* user;
        std::function<void()> before;
        int status;
        std::string line;
    };
    const Case cases[] = {
        { "nobody", [] { drop_capability(CAP_SETGID); }, 9, "ERROR  init_process initgroups(nobody)" + eperm },
        { "1000", [] { drop_capability(CAP_SETGID); }, 9, "ERROR  init_process setgroups(0)" + eperm },
        { "nobody", [] { g_fail_setgid = true; }, 9,
            "ERROR  init_process setgid(" + std::to_string(::getpwnam("nobody")->pw_gid) + ")" + eperm },
        { "nobody", [] { drop_capability(CAP_SETUID); }, 10, "ERROR  init_process setuid(" + uid + ")" + eperm },
    };
    for (const Case& c : cases) {
        ChildRun r = run_init(b.root, { "-u", c.user }, report_ids, c.before);
        EXPECT_EQ(r.status, c.status) << c.user << r.err;
        EXPECT_NE(r.err.find(c.line), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("run with pid"), std::string::npos);
        EXPECT_FALSE(fwtest::file_exists(b.pid_file));
    }
}

// Seconds of a "YYYY-MM-DD hh:mm:ss" text, for differences.
long long seconds_of(const std::string& date)
{
    std::tm tm{};
    std::sscanf(
        date.c_str(), "%d-%d-%d %d:%d:%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min, &tm.tm_sec);
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    return static_cast<long long>(::timegm(&tm));
}

TEST(InitProcess, HangupOnlyLogs)
{
    Board b;
    ChildRun r = run_init(b.root, {}, [](int rc) {
        errno = 5; // the handler's line carries no errno note: errno belongs to the interrupted code
        ::raise(SIGHUP);
        log_date(1);
        ::raise(SIGHUP);
        std::fprintf(stderr, "errno %d\n", errno);
        errno = 0;
        logg(16, "after"); // the logger's own date, to compare with the handler's
        return rc;
    });
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string date = "([0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}) ";
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.err, m,
        std::regex("\ninfo    uu_lock \tE\\(rts\\)\n"
                   "info    rts::init_sighandler receive signale nr 1\n"
            + date
            + "info    rts::init_sighandler receive signale nr 1\n"
              "errno 5\n"
            + date + "info    after\n$")))
        << r.err;
    long long handler = seconds_of(m[1]), logger = seconds_of(m[2]);
    EXPECT_LE(handler, logger);
    EXPECT_LE(logger - handler, 1); // the handler's local time, computed without localtime
    EXPECT_EQ(fwtest::read_file(b.pid_file), pid_text(r.pid));
}

TEST(InitProcess, TerminationRemovesThePidFileAndCallsTheFunction)
{
    Board b;
    for (int sig : { SIGTERM, SIGINT }) {
        ::unlink(b.pid_file.c_str());
        ChildRun r = run_init(b.root, {}, [sig](int) {
            ::raise(sig);
            return 1; // not reached: the termination function ends the process
        });
        EXPECT_EQ(r.status, 100 + sig) << r.err;
        EXPECT_NE(r.err.find("info    uu_lock \tE(rts)\n"
                             "info    rts::init_sighandler receive signale nr "
                      + std::to_string(sig)
                      + "\n"
                        "info    uu_unlock_general\tB(rts)\n"),
            std::string::npos)
            << r.err;
        EXPECT_FALSE(fwtest::file_exists(b.pid_file));
    }
}

// A termination function that only records the signal, for a main loop to act on.
volatile sig_atomic_t g_terminated = 0;
void on_exit_record(int signal)
{
    g_terminated = signal;
}

TEST(InitProcess, TerminationHandlerLeavesErrnoOfTheInterruptedCode)
{
    Board b;
    std::string pid_file = b.pid_file;
    ChildRun r = run_init(
        b.root, {},
        [pid_file](int rc) {
            ::unlink(pid_file.c_str()); // gone already: the handler's removal fails
            errno = EIO;
            ::raise(SIGTERM);
            int after = errno;
            std::fprintf(stderr, "terminated %d errno %d\n", static_cast<int>(g_terminated), after);
            return rc;
        },
        {}, on_exit_record);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("info    rts::init_sighandler receive signale nr 15\n"
                         "terminated 15 errno 5\n"),
        std::string::npos)
        << r.err;

    // The same with the PID file in place, which the handler removes.
    ChildRun removed = run_init(
        b.root, {},
        [](int rc) {
            errno = EIO;
            ::raise(SIGTERM);
            int after = errno;
            std::fprintf(stderr, "terminated %d errno %d\n", static_cast<int>(g_terminated), after);
            return rc;
        },
        {}, on_exit_record);
    EXPECT_EQ(removed.status, 0) << removed.err;
    EXPECT_NE(removed.err.find("info    rts::init_sighandler receive signale nr 15\n"
                               "info    uu_unlock_general\tB(rts)\n"
                               "terminated 15 errno 5\n"),
        std::string::npos)
        << removed.err;
    EXPECT_FALSE(fwtest::file_exists(pid_file));
}

// The termination function returns and the process runs on; meanwhile a newer instance claims
// the PID file. Later signals to the old process leave the newer instance's file alone, as does
// the first signal when the file no longer holds this process's id.
TEST(InitProcess, TerminationLeavesTheFileOfANewerInstance)
{
    Board b;
    std::string pid_file = b.pid_file;
    std::string newer = pid_text(::getpid()); // a running process
    ChildRun r = run_init(
        b.root, {},
        [pid_file, newer](int rc) {
            ::raise(SIGTERM); // removes this process's file
            fwtest::write_file(pid_file, newer); // a newer instance claims it
            ::raise(SIGTERM);
            ::raise(SIGINT);
            std::fprintf(stderr, "still running\n");
            return rc;
        },
        {}, on_exit_record);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("info    rts::init_sighandler receive signale nr 15\n"
                         "info    uu_unlock_general\tB(rts)\n"
                         "info    rts::init_sighandler receive signale nr 15\n"
                         "info    rts::init_sighandler receive signale nr 2\n"
                         "still running\n"),
        std::string::npos)
        << r.err;
    EXPECT_EQ(fwtest::read_file(pid_file), newer);

    // Replaced before the first signal: not removed either.
    ::unlink(pid_file.c_str());
    ChildRun replaced = run_init(
        b.root, {},
        [pid_file, newer](int rc) {
            ::unlink(pid_file.c_str());
            fwtest::write_file(pid_file, newer);
            ::raise(SIGTERM);
            return rc;
        },
        {}, on_exit_record);
    EXPECT_EQ(replaced.status, 0) << replaced.err;
    EXPECT_EQ(replaced.err.find("uu_unlock_general"), std::string::npos) << replaced.err;
    EXPECT_EQ(fwtest::read_file(pid_file), newer);

    // Emptied, or replaced by a link to this process's own id: not this process's file.
    for (bool link : { false, true }) {
        ::unlink(pid_file.c_str());
        std::string own = b.root.path() + "/own.pid";
        ChildRun other = run_init(
            b.root, {},
            [pid_file, own, link](int rc) {
                if (link) {
                    ::rename(pid_file.c_str(), own.c_str());
                    ::symlink(own.c_str(), pid_file.c_str());
                } else {
                    ::truncate(pid_file.c_str(), 0);
                }
                ::raise(SIGTERM);
                return rc;
            },
            {}, on_exit_record);
        EXPECT_EQ(other.status, 0) << other.err;
        EXPECT_EQ(other.err.find("uu_unlock_general"), std::string::npos) << other.err;
        EXPECT_TRUE(fwtest::file_exists(pid_file)) << link;
        ::unlink(own.c_str());
    }
}

// Without a termination function, SIGTERM and SIGINT remove the PID file and end the process
// with the signal's default action.
TEST(InitProcess, TerminationWithoutAFunctionEndsTheProcess)
{
    Board b;
    for (int sig : { SIGTERM, SIGINT }) {
        ::unlink(b.pid_file.c_str());
        ChildRun r = run_init(
            b.root, {},
            [sig](int) {
                ::raise(sig);
                std::fprintf(stderr, "ran on\n");
                return 3;
            },
            {}, nullptr);
        EXPECT_EQ(r.status, -1) << r.err;
        EXPECT_EQ(r.signal, sig) << r.err;
        EXPECT_TRUE(r.err.ends_with("info    rts::init_sighandler receive signale nr " + std::to_string(sig)
            + "\ninfo    uu_unlock_general\tB(rts)\n"))
            << r.err;
        EXPECT_FALSE(fwtest::file_exists(b.pid_file));
    }
}

// A link or a FIFO planted at the PID file's path: the start-up refuses it as a PID file that
// cannot be claimed, without writing through the link or blocking.
TEST(InitProcess, PidFileAtALinkOrFifoIsRefused)
{
    Board b;
    std::string victim = b.root.file("etc/victim"), link = b.root.file("run/rts.pid");
    pid_t gone = ::fork();
    if (gone == 0)
        ::_exit(0);
    ::waitpid(gone, nullptr, 0);
    std::string precious = std::to_string(gone) + "-12-25 06:00:01 kept\n"; // reads as a stale id
    fwtest::write_file(victim, precious);
    ASSERT_EQ(::symlink(victim.c_str(), link.c_str()), 0);
    ChildRun r = run_init(b.root, { "-p", link }, returned);
    EXPECT_EQ(r.status, 99) << r.err;
    EXPECT_NE(r.err.find("ERROR  uu_lock \topen(rts) " + link + " cannot open\t[errno 40: "), std::string::npos)
        << r.err;
    EXPECT_EQ(fwtest::read_file(victim), precious);

    ::unlink(link.c_str());
    ASSERT_EQ(::mkfifo(link.c_str(), 0600), 0);
    auto start = std::chrono::steady_clock::now();
    ChildRun f = run_init(b.root, { "-p", link }, returned);
    EXPECT_EQ(f.status, 99) << f.err;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_NE(f.err.find("ERROR   uu_lock \topen(rts) " + link + " is no regular file\n"), std::string::npos) << f.err;
}

TEST(InitProcess, TerminationDuringStartUpLeavesAnotherProcesssPidFile)
{
    Board b;
    fwtest::write_file(b.pid_file, pid_text(::getppid())); // a running instance holds it
    ChildRun r = run_init(b.root, {}, returned, [] { g_raise_after_installing = SIGTERM; });
    EXPECT_EQ(r.status, 100 + SIGTERM) << r.err;
    EXPECT_EQ(r.err, "info    B init_process\ninfo    rts::init_sighandler receive signale nr 15\n");
    EXPECT_EQ(fwtest::read_file(b.pid_file), pid_text(::getppid()));
}

TEST(InitProcess, SignalsWhileLoggingDoNotBreakTheLogger)
{
    Board b;
    std::string out = b.root.path() + "/busy.log";
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    constexpr int kLines = 20000;
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 2);
        char arg0[] = "rts";
        char* argv[] = { arg0, nullptr };
        errno = 0;
        if (init_process(1, argv, on_exit_signal) != 0)
            ::_exit(60);
        FILE* f = std::fopen(out.c_str(), "w");
        log_set_stream(f);
        errno = 0;
        (void)!::write(ready[1], "r", 1);
        for (int i = 0; i < kLines; ++i)
            logg(16, "busy %d", i);
        std::fclose(f);
        ::_exit(0);
    }
    ::close(ready[1]);
    char c;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    int sent = 0;
    for (; sent < 300 && ::waitpid(pid, nullptr, WNOHANG) == 0; ++sent) {
        ::kill(pid, SIGHUP);
        std::this_thread::sleep_for(200us);
    }
    ASSERT_EQ(wait_child(pid), 0);
    std::string text = fwtest::read_file(out);
    int next = 0, handled = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        ASSERT_NE(end, std::string::npos) << "unterminated line at " << pos;
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        if (line == "info    rts::init_sighandler receive signale nr 1") {
            ++handled;
            continue;
        }
        ASSERT_EQ(line, "info    busy " + std::to_string(next)) << "after " << handled << " signals";
        ++next;
    }
    EXPECT_EQ(next, kLines);
    EXPECT_GE(handled, 1);
    EXPECT_LE(handled, sent);
}

// The same storm on the default output, standard error, which is unbuffered: every line, a
// handler's or the program's, arrives whole.
TEST(InitProcess, SignalsWhileLoggingToStandardErrorKeepLinesWhole)
{
    Board b;
    std::string out = b.root.path() + "/stderr.log";
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    constexpr int kLines = 5000;
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        int e = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        ::dup2(e, 2);
        char arg0[] = "rts", arg1[] = "-l", arg2[] = "info";
        char* argv[] = { arg0, arg1, arg2, nullptr };
        errno = 0;
        if (init_process(3, argv, on_exit_signal) != 0)
            ::_exit(60);
        errno = 0;
        (void)!::write(ready[1], "r", 1);
        for (int i = 0; i < kLines; ++i)
            logg(16, "busy %d of a line long enough to be interrupted %s", i, "somewhere in the middle");
        ::_exit(0);
    }
    ::close(ready[1]);
    char c;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    int sent = 0;
    for (; sent < 400 && ::waitpid(pid, nullptr, WNOHANG) == 0; ++sent) {
        ::kill(pid, SIGHUP);
        std::this_thread::sleep_for(100us);
    }
    ASSERT_EQ(wait_child(pid), 0);
    std::string text = fwtest::read_file(out);
    std::size_t start = text.find("info    busy 0 ");
    ASSERT_NE(start, std::string::npos) << text.substr(0, 2000);
    int next = 0, handled = 0, broken = 0;
    std::size_t pos = start;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        ASSERT_NE(end, std::string::npos) << "unterminated line at " << pos;
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        if (line == "info    rts::init_sighandler receive signale nr 1") {
            ++handled;
        } else if (line
            == "info    busy " + std::to_string(next)
                + " of a line long enough to be interrupted somewhere in the middle") {
            ++next;
        } else {
            ++broken;
        }
    }
    EXPECT_EQ(broken, 0);
    EXPECT_EQ(next, kLines);
    EXPECT_GE(handled, 1);
    EXPECT_LE(handled, sent);
}

// A handler's line to a log pipe whose reader has gone does not end the process either, and
// leaves no SIGPIPE pending.
TEST(InitProcess, HandlerLineToAPipeWhoseReaderHasGone)
{
    Board b;
    ChildRun r = run_init(b.root, {}, [](int rc) {
        ::signal(SIGPIPE, SIG_DFL);
        int fds[2];
        if (::pipe(fds) != 0)
            return 70;
        ::close(fds[0]);
        FILE* f = ::fdopen(fds[1], "w");
        std::setvbuf(f, nullptr, _IONBF, 0);
        log_set_stream(f);
        ::raise(SIGHUP); // the handler writes its line straight into the pipe
        sigset_t pending;
        sigemptyset(&pending);
        sigpending(&pending);
        std::fprintf(stderr, "alive, SIGPIPE pending %d\n", sigismember(&pending, SIGPIPE));
        return rc;
    });
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("alive, SIGPIPE pending 0\n"), std::string::npos) << r.err;
}

TEST(InitProcess, HandlerInstallationFailureReturnsOne)
{
    Board b;
    ChildRun r = run_init(
        b.root, {},
        [](int rc) {
            std::fputs(describe_handlers().c_str(), stderr);
            return rc;
        },
        [] { g_fail_sigaction_for = SIGINT; });
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("ERROR  Signal::sigaction 2\t[errno 22: Invalid argument]\n"
                         "signal 1: handler mask 1 2 14 15 17 flags 0\n"
                         "signal 17: ignored mask 1 2 14 15 17 flags 0\n"
                         "signal 2: default mask flags 0\n"
                         "signal 15: default mask flags 0\n"),
        std::string::npos)
        << r.err;
    EXPECT_FALSE(fwtest::file_exists(b.pid_file)); // returned before claiming it
}

// A datagram socket at the board's system-log path, where the handlers of a daemon write.
struct LogSocket {
    int fd = -1;
    explicit LogSocket(const std::string& path)
    {
        fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
            ADD_FAILURE() << "bind " << path << ": " << std::strerror(errno);
    }
    ~LogSocket() { ::close(fd); }
    std::string receive(int timeout_ms = 5000) const
    {
        pollfd p{ fd, POLLIN, 0 };
        if (::poll(&p, 1, timeout_ms) != 1)
            return "(nothing)";
        char buf[2048];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
    }
};

TEST(InitProcess, DaemonDetachesAndLogsToTheSystemLog)
{
    Board b;
    LogSocket log(b.root.path() + "/dev/log");
    std::string report = b.root.path() + "/daemon.report";
    std::string report_tmp = report + ".tmp";
    ChildRun parent = run_init(b.root, { "-d" }, [&](int rc) {
        // In the daemon: its session, its standard descriptors, then wait for the signal.
        std::string text
            = "rc " + std::to_string(rc) + " pid " + std::to_string(::getpid()) + " sid " + std::to_string(::getsid(0));
        for (int fd = 0; fd <= 2; ++fd) {
            char link[256] = {};
            (void)!::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), link, sizeof link - 1);
            text += " " + std::string(link);
        }
        fwtest::write_file(report_tmp, text);
        ::rename(report_tmp.c_str(), report.c_str());
        for (int i = 0; i < 1000; ++i)
            ::usleep(10000); // the termination function ends it
        return 70;
    });
    EXPECT_EQ(parent.status, 0) << parent.err; // the parent of the daemon
    EXPECT_EQ(parent.err, "info    B init_process\n"); // later lines go to the system log

    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!fwtest::file_exists(report) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(fwtest::file_exists(report));
    std::smatch m;
    std::string text = fwtest::read_file(report);
    ASSERT_TRUE(std::regex_match(text, m, std::regex("rc 0 pid ([0-9]+) sid ([0-9]+) /dev/null /dev/null /dev/null")))
        << text;
    EXPECT_EQ(m[1], m[2]); // a session leader
    pid_t daemon = std::stoi(m[1]);
    EXPECT_NE(daemon, parent.pid);
    EXPECT_EQ(fwtest::read_file(b.pid_file), pid_text(daemon));

    std::string recorded = read_all(b.root.path() + "/child.syslog");
    EXPECT_EQ(no_fd_numbers(recorded),
        "openlog rts 1 176\n"
        "syslog 6 info    uu_lock_general\tB(rts) <"
            + b.pid_file
            + ">\n"
              "syslog 7 debug   uu_lock \topen (EXCL) fd=\u00bbN\u00ab\n"
              "syslog 7 debug   uu_lock \ttext_pid=<"
            + pid_text(daemon)
            + ">\n"
              "syslog 6 info    uu_lock \tE(rts)\n");

    ::kill(daemon, SIGTERM);
    const std::string head
        = "<182>[A-Z][a-z]{2} [ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} rts\\[" + std::to_string(daemon) + "\\]: ";
    std::string first = log.receive(), second = log.receive();
    EXPECT_TRUE(std::regex_match(first, std::regex(head + "info    rts::init_sighandler receive signale nr 15" + '\0')))
        << first;
    EXPECT_TRUE(std::regex_match(second, std::regex(head + "info    uu_unlock_general\tB\\(rts\\)" + '\0'))) << second;
    deadline = std::chrono::steady_clock::now() + 10s; // the handler removes it after its line
    while (fwtest::file_exists(b.pid_file) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(2ms);
    EXPECT_FALSE(fwtest::file_exists(b.pid_file));
}

TEST(InitProcess, HandlerLineInTheSystemLogKeepsIdentityAndFacilityAsTheCLibraryDoes)
{
    Board b;
    LogSocket log(b.root.path() + "/dev/log");
    ChildRun r = run_init(b.root, {}, [](int rc) {
        log_to_syslog("rts", 0, LOG_LOCAL6);
        ::raise(SIGHUP);
        log_to_syslog("rts", 0, 0); // no facility: the one chosen before stays, as for syslog itself
        ::raise(SIGHUP);
        log_to_syslog(nullptr, 0, 0); // no identity: likewise
        ::raise(SIGHUP);
        return rc;
    });
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string text = "[A-Z][a-z]{2} [ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} rts: "
                             "info    rts::init_sighandler receive signale nr 1";
    std::string first = log.receive(), second = log.receive(), third = log.receive();
    EXPECT_TRUE(std::regex_match(first, std::regex("<182>" + text + '\0'))) << first;
    EXPECT_TRUE(std::regex_match(second, std::regex("<182>" + text + '\0'))) << second;
    EXPECT_TRUE(std::regex_match(third, std::regex("<182>" + text + '\0'))) << third;
}

TEST(InitProcess, DaemonForkFailureExitsWithOne)
{
    Board b;
    ChildRun r = run_init(b.root, { "-d" }, returned, [] { g_fail_fork = true; });
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.syslog.find("syslog 3 ERROR  init_process fork\t[errno 11: Resource temporarily unavailable]\n"),
        std::string::npos)
        << r.syslog;
    EXPECT_FALSE(fwtest::file_exists(b.pid_file));
}

} // namespace
