// fwtest-internal: userspace/common/child.cpp
// Children waited for in a process that ignores SIGCHLD: the wait scope (nesting, threads, the
// dispositions it changes and restores, zombies of other children), the shell runner and
// posix_spawn with a wait; mlv_system and the PLC application listing in such a process. Each
// case runs in a child process of its own, bounded in time and reaped.
#include "common/child.h"
#include "firmware/devhandling.h"
#include "firmware/sps.h"

#include "core/board.h"
#include "fwtest.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Runs `body` in a child process; its result is the child's exit code. -1 when the child was
// killed or did not end within the bound (it is killed then). Always reaped.
int in_child(const std::function<int()>& body, std::chrono::milliseconds bound = 20s)
{
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid == 0)
        ::_exit(body());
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
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void set_sigchld(void (*handler)(int), int flags = 0)
{
    struct sigaction a { };
    a.sa_handler = handler;
    a.sa_flags = flags;
    sigemptyset(&a.sa_mask);
    ::sigaction(SIGCHLD, &a, nullptr);
}

struct sigaction sigchld()
{
    struct sigaction a { };
    ::sigaction(SIGCHLD, nullptr, &a);
    return a;
}

void on_child(int) { }

// Exit codes of the checks below: 0 when all hold, else the number of the first that failed.
#define CHECK(n, cond)                                                                                                 \
    do {                                                                                                               \
        if (!(cond))                                                                                                   \
            return n;                                                                                                  \
    } while (0)

TEST(ChildWait, ShellStatusInAProcessThatIgnoresSigchld)
{
    EXPECT_EQ(in_child([] {
        set_sigchld(SIG_IGN);
        CHECK(1, std::system("true") == -1); // what the C library alone gives here
        int status = fw::child::system("exit 3");
        CHECK(2, WIFEXITED(status) && WEXITSTATUS(status) == 3);
        status = fw::child::system("kill -9 $$");
        CHECK(3, WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
        CHECK(4, fw::child::system("true") == 0);
        CHECK(5, sigchld().sa_handler == SIG_IGN); // restored
        CHECK(6, std::system("true") == -1);
        return 0;
    }),
        0);
}

TEST(ChildWait, MlvSystemInAProcessThatIgnoresSigchld)
{
    EXPECT_EQ(in_child([] {
        set_sigchld(SIG_IGN);
        CHECK(1, mlv_system("true") == 0);
        CHECK(2, mlv_system("exit 0") == 0);
        CHECK(3, mlv_system("exit 1") == -1);
        CHECK(4, mlv_system("kill -TERM $$") == -1);
        CHECK(5, sigchld().sa_handler == SIG_IGN);
        return 0;
    }),
        0);
}

TEST(ChildWait, NestedScopesRestoreOnlyAtTheOutermost)
{
    EXPECT_EQ(in_child([] {
        set_sigchld(SIG_IGN);
        {
            fw::child::WaitScope outer;
            CHECK(1, sigchld().sa_handler == SIG_DFL);
            {
                fw::child::WaitScope inner;
                CHECK(2, sigchld().sa_handler == SIG_DFL);
                int status = fw::child::system("exit 4"); // a third level inside
                CHECK(3, WIFEXITED(status) && WEXITSTATUS(status) == 4);
            }
            CHECK(4, sigchld().sa_handler == SIG_DFL); // the inner end did not restore
            CHECK(5, std::system("exit 0") == 0);
        }
        CHECK(6, sigchld().sa_handler == SIG_IGN);
        return 0;
    }),
        0);
}

TEST(ChildWait, DispositionsThatAreChangedAndThoseLeftAlone)
{
    // A handler with SA_NOCLDWAIT keeps its handler and flags and loses only that flag.
    EXPECT_EQ(in_child([] {
        set_sigchld(on_child, SA_NOCLDWAIT | SA_RESTART);
        {
            fw::child::WaitScope scope;
            struct sigaction now = sigchld();
            CHECK(1, now.sa_handler == on_child);
            CHECK(2, (now.sa_flags & SA_NOCLDWAIT) == 0 && (now.sa_flags & SA_RESTART) != 0);
            int status = fw::child::system("exit 5");
            CHECK(3, WIFEXITED(status) && WEXITSTATUS(status) == 5);
        }
        struct sigaction after = sigchld();
        CHECK(4, after.sa_handler == on_child && (after.sa_flags & SA_NOCLDWAIT) != 0);
        return 0;
    }),
        0);
    // SIG_IGN with SA_NOCLDWAIT, the default and a plain handler.
    EXPECT_EQ(in_child([] {
        set_sigchld(SIG_IGN, SA_NOCLDWAIT);
        {
            fw::child::WaitScope scope;
            CHECK(1, sigchld().sa_handler == SIG_DFL && (sigchld().sa_flags & SA_NOCLDWAIT) == 0);
        }
        CHECK(2, sigchld().sa_handler == SIG_IGN && (sigchld().sa_flags & SA_NOCLDWAIT) != 0);
        for (void (*h)(int) : { SIG_DFL, on_child }) {
            set_sigchld(h, SA_RESTART);
            {
                fw::child::WaitScope scope;
                CHECK(3, sigchld().sa_handler == h && sigchld().sa_flags == SA_RESTART);
            }
            CHECK(4, sigchld().sa_handler == h && sigchld().sa_flags == SA_RESTART);
        }
        return 0;
    }),
        0);
}

TEST(ChildWait, AChangeMadeDuringTheScopeStays)
{
    EXPECT_EQ(in_child([] {
        set_sigchld(SIG_IGN);
        {
            fw::child::WaitScope scope;
            set_sigchld(on_child);
        }
        CHECK(1, sigchld().sa_handler == on_child);
        return 0;
    }),
        0);
}

TEST(ChildWait, ZombiesOfOtherChildrenAreReapedWhenTheScopeEnds)
{
    EXPECT_EQ(in_child([] {
        set_sigchld(SIG_IGN);
        pid_t other;
        {
            fw::child::WaitScope scope;
            other = ::fork();
            if (other == 0)
                ::_exit(0);
            // Ended, not waited for: a zombie while the scope lives.
            for (int i = 0; i < 2000; ++i) {
                siginfo_t info{};
                if (::waitid(P_PID, static_cast<id_t>(other), &info, WEXITED | WNOHANG | WNOWAIT) == 0
                    && info.si_pid == other)
                    break;
                std::this_thread::sleep_for(1ms);
            }
        }
        int status;
        CHECK(1, ::waitpid(other, &status, WNOHANG) == -1 && errno == ECHILD);
        return 0;
    }),
        0);
}

TEST(ChildWait, ErrnoIsLeftAsItWas)
{
    EXPECT_EQ(in_child([] {
        set_sigchld(SIG_IGN);
        errno = ENOSPC;
        {
            fw::child::WaitScope scope;
            CHECK(1, errno == ENOSPC);
            errno = EIO;
        }
        CHECK(2, errno == EIO);
        return 0;
    }),
        0);
}

TEST(ChildWait, ThreadsShareOneScopeCount)
{
    EXPECT_EQ(in_child([] {
        set_sigchld(SIG_IGN);
        std::atomic<int> wrong{ 0 };
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&wrong, t] {
                for (int i = 0; i < 10; ++i) {
                    int code = (t * 10 + i) % 7;
                    int status = fw::child::system(("exit " + std::to_string(code)).c_str());
                    if (!WIFEXITED(status) || WEXITSTATUS(status) != code)
                        ++wrong;
                }
            });
        for (std::thread& th : threads)
            th.join();
        CHECK(1, wrong == 0);
        CHECK(2, sigchld().sa_handler == SIG_IGN);
        return 0;
    }),
        0);
}

TEST(ChildWait, SpawnAndWait)
{
    EXPECT_EQ(in_child([] {
        set_sigchld(SIG_IGN);
        char sh[] = "sh", c[] = "-c", script[] = "echo out; exit 6";
        char* argv[] = { sh, c, script, nullptr };
        char tmpl[] = "/tmp/fwchild.XXXXXX";
        int fd = ::mkstemp(tmpl);
        ::unlink(tmpl);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fd, 1);
        int status = -1;
        CHECK(1, fw::child::spawn_wait("/bin/sh", argv, &actions, &status) == 0);
        CHECK(2, WIFEXITED(status) && WEXITSTATUS(status) == 6);
        char buf[16] = {};
        CHECK(3, ::pread(fd, buf, sizeof buf - 1, 0) == 4 && std::string(buf) == "out\n");
        posix_spawn_file_actions_destroy(&actions);

        // A program that cannot be started: -1 with the spawn's error.
        char* none[] = { sh, nullptr };
        errno = 0;
        CHECK(4, fw::child::spawn_wait("/nonexistent/program", none, nullptr, &status) == -1 && errno == ENOENT);
        CHECK(5, sigchld().sa_handler == SIG_IGN);

        // The child starts with the caller's signal mask, not with SIGCHLD blocked.
        char mask[] = "grep -q '^SigBlk:[[:space:]]*0*$' /proc/self/status";
        char* check_mask[] = { sh, c, mask, nullptr };
        CHECK(6, fw::child::spawn_wait("/bin/sh", check_mask, nullptr, &status) == 0);
        CHECK(7, WIFEXITED(status) && WEXITSTATUS(status) == 0);
        return 0;
    }),
        0);
}

TEST(ChildWait, ApplicationListingInAProcessThatIgnoresSigchld)
{
    fwtest::TempRoot root;
    fwsim::Board(root.path()).init();
    std::filesystem::create_directories(root.path() + "/home/plc/applications");
    for (const char* f : { "MYAPP.PRG", "MYAPP.CHK" })
        fwtest::write_file(root.path() + "/home/plc/applications/" + f, "x");
    EXPECT_EQ(in_child([] {
        set_sigchld(SIG_IGN);
        CHECK(1, std::string(SPS_GetRunplexApplication()) == "MYAPP");
        CHECK(2, sigchld().sa_handler == SIG_IGN);
        return 0;
    }),
        0);
}

} // namespace
