// Lock files: creation, live, ended and unparsable owners, failures, device locks, and two
// processes racing for one stale lock.
#include "firmware/log.h"
#include "firmware/uulock.h"

#include "fwtest.h"
#include "runtime_support.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <utility>

// lseek fails on demand: a regular lock file always seeks, so the rewind's failure row needs it.
namespace {
bool g_fail_lseek = false;
} // namespace

extern "C" off64_t lseek64(int fd, off64_t offset, int whence) noexcept
{
    if (g_fail_lseek) {
        errno = ESPIPE;
        return -1;
    }
    static auto real = reinterpret_cast<off64_t (*)(int, off64_t, int)>(::dlsym(RTLD_NEXT, "lseek64"));
    return real(fd, offset, whence);
}

namespace {

// The log lines (threshold 17) written while `fn` runs, with descriptor numbers other than -1
// shown as N.
template <class F> std::string logged(F&& fn)
{
    log_set_level(17);
    std::string text = runtime_test::logged_on_stream(std::forward<F>(fn));
    return std::regex_replace(text, std::regex("fd=\u00bb[0-9]+\u00ab"), "fd=\u00bbN\u00ab");
}

std::string pid_text(pid_t pid)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "%10d\n", static_cast<int>(pid));
    return buf;
}

// The id of a process that has ended.
pid_t ended_pid()
{
    pid_t pid = ::fork();
    if (pid == 0)
        ::_exit(0);
    ::waitpid(pid, nullptr, 0);
    return pid;
}

// Runs `fn` in a child process; its exit status, or -1 when it was killed or did not end within
// the bound (it is killed then).
template <class F> int in_child(F&& fn, std::chrono::milliseconds bound = std::chrono::seconds(30))
{
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid == 0)
        ::_exit(fn());
    auto deadline = std::chrono::steady_clock::now() + bound;
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

const std::string kOpenExists = "debug  uu_lock \topen (EXCL) fd=\u00bb-1\u00ab\t[errno 17: File exists]\n";
const std::string kOpenAgain = "debug   uu_lock \topen{2} fd=\u00bbN\u00ab\n";

TEST(UuLock, CreatesTheLockWithItsOwnPid)
{
    fwtest::TempRoot root;
    for (mode_t mask : { mode_t{ 0 }, mode_t{ 022 } }) {
        std::string path = root.file("lock" + std::to_string(mask));
        mode_t old = ::umask(mask);
        int rc = -1;
        errno = 5;
        std::string log = logged([&] {
            errno = 0;
            rc = uu_lock_general("dev", path.c_str());
        });
        ::umask(old);
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(errno, 0);
        EXPECT_EQ(fwtest::read_file(path), pid_text(::getpid()));
        struct stat st;
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0660u & ~mask);
        EXPECT_EQ(log,
            "info    uu_lock_general\tB(dev) <" + path
                + ">\n"
                  "debug   uu_lock \topen (EXCL) fd=\u00bbN\u00ab\n"
                  "debug   uu_lock \ttext_pid=<"
                + pid_text(::getpid())
                + ">\n"
                  "info    uu_lock \tE(dev)\n");
    }
}

TEST(UuLock, OwnersThatBlockOrAreStale)
{
    fwtest::TempRoot root;
    std::string path = root.file("var/run/rts.pid");
    pid_t live = ::getppid();
    pid_t gone = ended_pid();
    std::string tail = "0123456789-old-tail\n";
    struct Case {
        std::string content;
        int rc;
        std::string after; // the file afterwards
        std::string log; // the lines after the open of the existing file
    };
    const Case cases[] = {
        { pid_text(live), -1, pid_text(live),
            "debug   uu_lock \tread{2} len=11\n"
            "debug   uu_lock \tatol, pid=\u00bb"
                + std::to_string(live)
                + "\u00ab\n"
                  "Warn    uu_lock \tLockfile "
                + path + ": process blocked by pid=\u00bb" + std::to_string(live) + "\u00ab\n" },
        // An unparsable id reads as 0: the probe addresses the own process group and succeeds.
        { "garbage\n", -1, "garbage\n",
            "debug   uu_lock \tread{2} len=8\n"
            "debug   uu_lock \tatol, pid=\u00bb0\u00ab\n"
            "Warn    uu_lock \tLockfile "
                + path + ": process blocked by pid=\u00bb0\u00ab\n" },
        { "", -1, "",
            "debug   uu_lock \tread{2} len=0\n"
            "ERROR   uu_lock \tread(rts) "
                + path + " cannot read\n" },
        // A stale file longer than the new text keeps its tail.
        { "  " + std::to_string(gone) + "\n" + tail, 0,
            pid_text(::getpid()) + ("  " + std::to_string(gone) + "\n" + tail).substr(11),
            "debug   uu_lock \tread{2} len=" + std::to_string(3 + std::to_string(gone).size() + tail.size())
                + "\n"
                  "debug   uu_lock \tatol, pid=\u00bb"
                + std::to_string(gone)
                + "\u00ab\n"
                  "Warn   uu_lock \t(rts) Stale lock on "
                + path
                + " ... overriding.\t[errno 3: No such process]\n"
                  "debug   uu_lock \ttext_pid=<"
                + pid_text(::getpid())
                + ">\n"
                  "info    uu_lock \tE(rts)\n" },
    };
    for (const Case& c : cases) {
        fwtest::write_file(path, c.content);
        int rc = 0;
        std::string log = logged([&] {
            errno = 0;
            rc = uu_lock_general("rts", path.c_str());
        });
        EXPECT_EQ(rc, c.rc) << c.content;
        EXPECT_EQ(errno, 0);
        EXPECT_EQ(fwtest::read_file(path), c.after);
        EXPECT_EQ(log, "info    uu_lock_general\tB(rts) <" + path + ">\n" + kOpenExists + kOpenAgain + c.log);
    }
}

TEST(UuLock, TakeoverInProgressElsewhere)
{
    fwtest::TempRoot root;
    std::string path = root.file("busy.lock");
    fwtest::write_file(path, pid_text(::getppid()));
    // Another open file description of the lock file holds the takeover lock, as a process in the
    // middle of a takeover would.
    int other = ::open(path.c_str(), O_RDWR);
    ASSERT_GE(other, 0);
    ASSERT_EQ(::flock(other, LOCK_EX), 0);

    // Released soon: the wait leaves no trace in errno, so the lines are those of a plain read.
    std::thread release([other] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ::flock(other, LOCK_UN);
    });
    int rc = 0;
    std::string log = logged([&] {
        errno = 0;
        rc = uu_lock_general("tty", path.c_str());
    });
    release.join();
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(errno, 0);
    std::string live = std::to_string(::getppid());
    EXPECT_EQ(log,
        "info    uu_lock_general\tB(tty) <" + path + ">\n" + kOpenExists + kOpenAgain
            + "debug   uu_lock \tread{2} len=11\n"
              "debug   uu_lock \tatol, pid=\u00bb"
            + live + "\u00ab\nWarn    uu_lock \tLockfile " + path + ": process blocked by pid=\u00bb" + live
            + "\u00ab\n");

    // Held for longer than the takeover wait: refused without reading.
    ASSERT_EQ(::flock(other, LOCK_EX), 0);
    log = logged([&] {
        errno = 0;
        rc = uu_lock_general("tty", path.c_str());
    });
    ::close(other);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(errno, 0);
    EXPECT_EQ(log,
        "info    uu_lock_general\tB(tty) <" + path + ">\n" + kOpenExists + kOpenAgain + "Warn    uu_lock \t(tty) "
            + path + " is being taken over by another process\n");
    EXPECT_EQ(fwtest::read_file(path), pid_text(::getppid()));
}

TEST(UuLock, LockFileThatCannotBeOpened)
{
    fwtest::TempRoot root;
    std::string path = root.path() + "/missing/LCK..x";
    int rc = 0;
    std::string log = logged([&] {
        errno = 0;
        rc = uu_lock_general("x", path.c_str());
    });
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(errno, 0);
    const std::string note = "\t[errno 2: No such file or directory]\n";
    EXPECT_EQ(log,
        "info    uu_lock_general\tB(x) <" + path
            + ">\n"
              "debug  uu_lock \topen (EXCL) fd=\u00bb-1\u00ab"
            + note + "debug  uu_lock \topen{2} fd=\u00bb-1\u00ab" + note + "ERROR  uu_lock \topen(x) " + path
            + " cannot open" + note);
}

TEST(UuLock, StaleLockThatCannotBeRewound)
{
    fwtest::TempRoot root;
    std::string path = root.file("seek.lock");
    fwtest::write_file(path, pid_text(ended_pid()));
    int rc = 0;
    std::string log = logged([&] {
        errno = 0;
        g_fail_lseek = true;
        rc = uu_lock_general("p", path.c_str());
        g_fail_lseek = false;
    });
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(errno, 0);
    EXPECT_NE(log.find("Stale lock on " + path + " ... overriding."), std::string::npos) << log;
    EXPECT_NE(log.find("ERROR  uu_lock \tCan't seek lock file.\t[errno 29: Illegal seek]\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("text_pid"), std::string::npos);
}

// What a local user may plant at a lock path: a link is not followed (the file it names is not
// taken over, also when it reads as a stale lock), and a FIFO or another special file is refused
// at once instead of blocking the read for ever. Each case runs in a child with a time bound.
TEST(UuLock, LinksAndSpecialFilesAtTheLockPathAreRefused)
{
    fwtest::TempRoot root;
    std::string path = root.file("var/lock/LCK..ttyS0"), victim = root.file("etc/victim");
    // A log file's first line reads as a process id; an ended one makes the lock look stale.
    std::string precious = std::to_string(ended_pid()) + "-12-25 06:00:01 controller started\n";
    struct Case {
        const char* what;
        std::function<void()> plant;
        std::string line; // the refusal's log line
    };
    const std::string no_follow
        = "ERROR  uu_lock \topen(tty) " + path + " cannot open\t[errno 40: Too many levels of symbolic links]\n";
    const std::string not_regular = "ERROR   uu_lock \topen(tty) " + path + " is no regular file\n";
    const Case cases[] = {
        { "link to a stale-looking file", [&] { ::symlink(victim.c_str(), path.c_str()); }, no_follow },
        { "dangling link", [&] { ::symlink((victim + ".none").c_str(), path.c_str()); }, no_follow },
        { "FIFO", [&] { ::mkfifo(path.c_str(), 0660); }, not_regular },
        { "link to a FIFO",
            [&] {
                ::mkfifo((victim + ".fifo").c_str(), 0660);
                ::symlink((victim + ".fifo").c_str(), path.c_str());
            },
            no_follow },
    };
    for (const Case& c : cases) {
        fwtest::write_file(victim, precious);
        ::unlink(path.c_str());
        ::unlink((victim + ".fifo").c_str());
        c.plant();
        std::string logfile = root.path() + "/lock.log";
        int rc = in_child(
            [&] {
                FILE* f = std::fopen(logfile.c_str(), "w");
                log_set_level(17);
                log_set_stream(f);
                errno = 0;
                int r = uu_lock_general("tty", path.c_str());
                std::fclose(f);
                return r == -1 && errno == 0 ? 0 : 1;
            },
            std::chrono::seconds(5));
        EXPECT_EQ(rc, 0) << c.what;
        EXPECT_EQ(fwtest::read_file(victim), precious) << c.what;
        std::string log
            = std::regex_replace(fwtest::read_file(logfile), std::regex("fd=\u00bb[0-9]+\u00ab"), "fd=\u00bbN\u00ab");
        std::string open2 = c.line == no_follow
            ? "debug  uu_lock \topen{2} fd=\u00bb-1\u00ab\t[errno 40: Too many levels of symbolic links]\n"
            : kOpenAgain;
        EXPECT_EQ(log, "info    uu_lock_general\tB(tty) <" + path + ">\n" + kOpenExists + open2 + c.line) << c.what;
    }
    ::unlink(path.c_str());
    EXPECT_EQ(uu_lock("ttyS0"), 0); // the path is free again: an ordinary lock
    EXPECT_EQ(fwtest::read_file(path), pid_text(::getpid()));
}

TEST(UuLock, FailedWriteRemovesTheLock)
{
    fwtest::TempRoot root;
    std::string path = root.file("big.lock");
    int out[2];
    ASSERT_EQ(::pipe(out), 0); // the log goes through a pipe, which the file size limit spares
    int rc = in_child([&] {
        ::signal(SIGXFSZ, SIG_IGN);
        FILE* f = ::fdopen(out[1], "w");
        rlimit limit{ 5, 5 }; // the 11 bytes of the id do not fit
        ::setrlimit(RLIMIT_FSIZE, &limit);
        log_set_level(17);
        log_set_stream(f);
        errno = 0;
        int r = uu_lock_general("big", path.c_str());
        std::fclose(f);
        return r == -1 && errno == 0 ? 0 : 1;
    });
    ::close(out[1]);
    std::string log;
    char buf[4096];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;)
        log.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    EXPECT_EQ(rc, 0);
    EXPECT_FALSE(fwtest::file_exists(path));
    EXPECT_NE(log.find("ERROR   uu_lock \tlock write.\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("E(big)"), std::string::npos);
}

TEST(UuLock, DeviceLocks)
{
    fwtest::TempRoot root;
    std::string path = root.file("var/lock/LCK..ttyS1");
    int rc = -1;
    std::string log = logged([&] {
        errno = 0;
        rc = uu_lock("ttyS1");
    });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(fwtest::read_file(path), pid_text(::getpid()));
    EXPECT_EQ(log.substr(0, log.find('\n') + 1), "info    uu_lock \tB(ttyS1) " + path + "\n");
    EXPECT_NE(log.find("uu_lock_general\tB(ttyS1) <" + path + ">"), std::string::npos);

    log = logged([&] { rc = uu_unlock("ttyS1"); });
    EXPECT_EQ(rc, 0);
    EXPECT_FALSE(fwtest::file_exists(path));
    EXPECT_EQ(log, "info    uu_unlock\tB(ttyS1)\ninfo    uu_unlock_general\tB(ttyS1)\n");

    errno = 0;
    EXPECT_EQ(uu_unlock("ttyS1"), -1);
    EXPECT_EQ(errno, ENOENT);
    // Unlocking does not ask who owns the lock.
    fwtest::write_file(path, pid_text(::getppid()));
    errno = 0;
    EXPECT_EQ(uu_unlock_general("ttyS1", path.c_str()), 0);
    EXPECT_FALSE(fwtest::file_exists(path));
}

TEST(UuLock, LongDeviceNamesAreCutAt266Characters)
{
    fwtest::TempRoot root;
    std::string dir = root.file("var/lock/x");
    dir.resize(dir.size() - 1);
    std::string device(300, 'd');
    std::string full = dir + "LCK.." + device;
    errno = 0;
    EXPECT_EQ(uu_lock(device.c_str()), 0);
    EXPECT_TRUE(fwtest::file_exists(full.substr(0, 266)));
    EXPECT_EQ(uu_unlock(device.c_str()), 0);
    EXPECT_FALSE(fwtest::file_exists(full.substr(0, 266)));
}

TEST(UuLock, TwoProcessesRacingForOneStaleLockOneWins)
{
    fwtest::TempRoot root;
    std::string path = root.file("race.lock");
    for (int round = 0; round < 40; ++round) {
        fwtest::write_file(path, pid_text(ended_pid()));
        int go[2], results[2], release[2];
        ASSERT_EQ(::pipe(go), 0);
        ASSERT_EQ(::pipe(results), 0);
        ASSERT_EQ(::pipe(release), 0);
        pid_t children[2];
        for (pid_t& child : children) {
            child = ::fork();
            if (child == 0) {
                ::close(go[1]);
                ::close(release[1]);
                char c;
                (void)!::read(go[0], &c, 1); // both start when the parent closes the pipe
                char result = uu_lock_general("race", path.c_str()) == 0 ? 'W' : 'L';
                (void)!::write(results[1], &result, 1);
                (void)!::read(release[0], &c, 1); // stay alive until both have tried
                ::_exit(0);
            }
        }
        ::close(go[0]);
        ::close(go[1]);
        ::close(release[0]);
        ::close(results[1]);
        std::string got;
        char c;
        while (got.size() < 2 && ::read(results[0], &c, 1) == 1)
            got += c;
        std::string content = fwtest::read_file(path);
        ::close(release[1]);
        for (pid_t child : children)
            ::waitpid(child, nullptr, 0);
        ::close(results[0]);
        ASSERT_EQ(got.size(), 2u);
        EXPECT_TRUE(got == "WL" || got == "LW") << "round " << round << ": " << got;
        EXPECT_TRUE(content == pid_text(children[0]) || content == pid_text(children[1])) << content;
    }
}

} // namespace
