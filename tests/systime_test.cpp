// The real-time clock FIFOs, with and without the simulated real-time task; fwctl time.
#include "firmware/log.h"
#include "firmware/systime.h"

#include "common/byteorder.h"
#include "core/board.h"
#include "devices/rtclock.h"
#include "fwtest.h"
#include "runtime_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <cstdio>
#include <regex>
#include <string>
#include <utility>
#include <thread>

namespace {

using namespace std::chrono_literals;

// The log lines (threshold 17) written while `fn` runs.
template <class F> std::string logged(F&& fn)
{
    log_set_level(17);
    errno = 0;
    return runtime_test::logged_on_stream(std::forward<F>(fn));
}

const char* const kNotInitialisedGet = "debug   rts GetSysTime: Nicht Initialisiert\n";
const char* const kNotInitialisedClose = "debug   rts CloseSysTime: Nicht Initialisiert\n";
const char* const kOpened = "debug   rts InitSysTime: Testapp get RTAI Time\n"
                            "debug   rts InitSysTime: FIFO Nr. = 18 zum Lesen geoeffnet\n"
                            "debug   rts InitSysTime: FIFO Nr. = 19 zum Schreiben geoeffnet\n";

TEST(SysTime, NothingWorksBeforeInit)
{
    fwtest::TempRoot root;
    fwsim::RtClock clock;
    clock.start();
    unsigned char value[8] = {};
    int get = 0, close = 0;
    EXPECT_EQ(logged([&] {
        get = GetSysTime(value);
        close = CloseSysTime();
    }),
        std::string(kNotInitialisedGet) + kNotInitialisedClose);
    EXPECT_EQ(get, -1);
    EXPECT_EQ(close, -1);
    EXPECT_TRUE(clock.received_bytes().empty()); // the FIFOs were not touched
}

TEST(SysTime, WithoutTheTaskThereAreNoFifos)
{
    fwtest::TempRoot root;
    fwsim::Board(root.path()).init();
    int init = 0, get = 0;
    unsigned char value[8];
    std::string log = logged([&] {
        init = InitSysTime();
        get = GetSysTime(value);
    });
    EXPECT_EQ(init, -1);
    EXPECT_EQ(get, -1);
    EXPECT_EQ(log,
        "debug   rts InitSysTime: Testapp get RTAI Time\n"
        "debug  rts InitSysTime: Fehler beim oeffnen von Fifo_in\t[errno 2: No such file or directory]\n"
        "debug  rts GetSysTime: Nicht Initialisiert\t[errno 2: No such file or directory]\n");
}

TEST(SysTime, ReadsTheRealTimeClock)
{
    fwtest::TempRoot root;
    fwsim::RtClock clock;
    clock.start();
    int init = -1;
    EXPECT_EQ(logged([&] { init = InitSysTime(); }), kOpened);
    ASSERT_EQ(init, 0);

    unsigned char value[8];
    std::uint64_t before = fwsim::RtClock::now_ns();
    ASSERT_EQ(GetSysTime(value), 8);
    std::uint64_t after = fwsim::RtClock::now_ns();
    std::uint64_t got = fw::be::load64(value);
    EXPECT_GE(got, before);
    EXPECT_LE(got, after);
    ASSERT_EQ(GetSysTime(value), 8);
    EXPECT_GT(fw::be::load64(value), got);
    // Each request is the 32-bit integer 1, big-endian as on the controller.
    EXPECT_EQ(clock.received_bytes(), (std::vector<unsigned char>{ 0, 0, 0, 1, 0, 0, 0, 1 }));
    EXPECT_EQ(clock.answered(), 2u);

    int close = -1, get = 0, again = 0;
    EXPECT_EQ(logged([&] {
        close = CloseSysTime();
        get = GetSysTime(value);
        again = CloseSysTime();
    }),
        std::string("debug   rts CloseSysTime: Fifos Input RTAI-Time geschlossen\n"
                    "debug   rts CloseSysTime: Fifos Output RTAI-Time geschlossen\n")
            + kNotInitialisedGet + kNotInitialisedClose);
    EXPECT_EQ(close, 0);
    EXPECT_EQ(get, -1);
    EXPECT_EQ(again, -1);
    EXPECT_EQ(clock.answered(), 2u);
}

TEST(SysTime, RepeatedInitClosesWhatItHadOpen)
{
    fwtest::TempRoot root;
    fwsim::Board(root.path()).init();
    int base = fwtest::open_fd_count();

    // Only the answer FIFO exists: the request side fails and the answer side stays open.
    std::string rtf18 = root.path() + "/dev/rtf18", rtf19 = root.path() + "/dev/rtf19";
    ASSERT_EQ(::mkfifo(rtf18.c_str(), 0666), 0);
    std::string log;
    EXPECT_EQ(InitSysTime(), -1);
    EXPECT_EQ(fwtest::open_fd_count(), base + 1);
    // A request FIFO that nobody reads (a task that has died) fails at once instead of hanging.
    ASSERT_EQ(::mkfifo(rtf19.c_str(), 0666), 0);
    log = logged([] { EXPECT_EQ(InitSysTime(), -1); });
    EXPECT_EQ(log,
        "debug   rts InitSysTime: Testapp get RTAI Time\n"
        "debug   rts InitSysTime: FIFO Nr. = 18 zum Lesen geoeffnet\n"
        "debug  rts InitSysTime: Fehler beim oeffnen Fifo_in\t[errno 6: No such device or address]\n");
    EXPECT_EQ(fwtest::open_fd_count(), base + 1); // the earlier descriptor was closed first

    fwsim::RtClock clock;
    clock.start();
    base = fwtest::open_fd_count() - 1; // the task's own descriptors
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(InitSysTime(), 0);
        EXPECT_EQ(fwtest::open_fd_count(), base + 2);
    }
    unsigned char value[8];
    EXPECT_EQ(GetSysTime(value), 8);
    EXPECT_EQ(CloseSysTime(), 0);
    EXPECT_EQ(fwtest::open_fd_count(), base);
}

TEST(SysTime, TaskThatGoesAwayDoesNotEndTheCaller)
{
    fwtest::TempRoot root;
    auto clock = std::make_unique<fwsim::RtClock>();
    clock->start();
    ASSERT_EQ(InitSysTime(), 0);
    clock.reset(); // the task ends and its FIFOs go
    unsigned char value[8];
    EXPECT_EQ(GetSysTime(value), 0); // no writer left: the read sees the end
    sigset_t pending;
    sigpending(&pending);
    EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
    EXPECT_EQ(CloseSysTime(), 0);
}

// A stand-in for the real-time task on FIFOs of the test's own, so that an answer can be late.
struct SlowTask {
    std::string rtf18, rtf19;
    int answers = -1, requests = -1; // the task's ends
    explicit SlowTask(const fwtest::TempRoot& root)
        : rtf18(root.file("dev/rtf18"))
        , rtf19(root.file("dev/rtf19"))
    {
        ::mkfifo(rtf18.c_str(), 0666);
        ::mkfifo(rtf19.c_str(), 0666);
        answers = ::open(rtf18.c_str(), O_RDWR);
        requests = ::open(rtf19.c_str(), O_RDWR);
    }
    ~SlowTask()
    {
        ::close(answers);
        ::close(requests);
    }
    bool take_request() const
    {
        unsigned char r[4];
        return ::read(requests, r, sizeof r) == 4;
    }
    void answer(std::uint64_t value) const
    {
        unsigned char a[8];
        fw::be::store64(a, value);
        (void)!::write(answers, a, sizeof a);
    }
};

volatile sig_atomic_t g_hangups = 0;
void on_hangup(int)
{
    g_hangups = g_hangups + 1;
}

// A read interrupted by a signal handler installed without SA_RESTART (as the runtime's process
// installs its SIGHUP handler) fails; the answer that arrives late is not taken for the answer to
// the next request.
TEST(SysTime, LateAnswerOfAnInterruptedReadIsNotTakenForTheNextOne)
{
    fwtest::TempRoot root;
    fwsim::Board(root.path()).init();
    SlowTask task(root);
    ASSERT_GE(task.answers, 0);
    ASSERT_EQ(InitSysTime(), 0);

    struct sigaction hup {
    }, old{};
    hup.sa_handler = on_hangup;
    sigemptyset(&hup.sa_mask);
    hup.sa_flags = 0; // no SA_RESTART
    ASSERT_EQ(::sigaction(SIGHUP, &hup, &old), 0);
    pthread_t caller = ::pthread_self();
    std::atomic<bool> returned{ false };
    std::thread interrupter([&] {
        EXPECT_TRUE(task.take_request());
        while (!returned) { // until the blocked read gives up
            ::pthread_kill(caller, SIGHUP);
            std::this_thread::sleep_for(5ms);
        }
    });
    unsigned char value[8];
    int rc = GetSysTime(value);
    int error = errno;
    returned = true;
    interrupter.join();
    EXPECT_EQ(rc, -1); // interrupted before the answer came
    EXPECT_EQ(error, EINTR);
    EXPECT_GE(g_hangups, 1);
    task.answer(1111); // the late answer to the first request

    std::thread second([&] {
        EXPECT_TRUE(task.take_request());
        task.answer(2222);
    });
    EXPECT_EQ(GetSysTime(value), 8);
    second.join();
    EXPECT_EQ(fw::be::load64(value), 2222u);
    ::sigaction(SIGHUP, &old, nullptr);

    // Several stale answers at once, and one cut short: all dropped.
    task.answer(3333);
    task.answer(4444);
    (void)!::write(task.answers, "abc", 3);
    std::thread third([&] {
        EXPECT_TRUE(task.take_request());
        task.answer(5555);
    });
    EXPECT_EQ(GetSysTime(value), 8);
    third.join();
    EXPECT_EQ(fw::be::load64(value), 5555u);
    EXPECT_EQ(CloseSysTime(), 0);
}

// fwsim rtclock in a process of its own, and fwctl time against it.
TEST(SysTime, FwctlTimeWithTheClockTaskProgram)
{
    fwtest::TempRoot root;
    fwsim::Board board(root.path());
    board.init();
    std::string rtf18 = board.node_path("rtf18");
    // The request FIFO is made last: once it is there, the task serves both.
    pid_t task = runtime_test::start_fwsim("rtclock", board.node_path("rtf19"));
    ASSERT_GT(task, 0);

    std::string fwctl = runtime_test::fwctl_command("");
    std::string out;
    std::uint64_t before = fwsim::RtClock::now_ns();
    EXPECT_EQ(fwtest::run_command(fwctl + " time", &out), 0);
    std::uint64_t after = fwsim::RtClock::now_ns();
    std::smatch m;
    ASSERT_TRUE(std::regex_match(out, m, std::regex("real-time clock: ([0-9]+) ns \\(([0-9]+)\\.([0-9]{9}) s\\)\n")))
        << out;
    std::uint64_t ns = std::stoull(m[1]);
    EXPECT_GE(ns, before);
    EXPECT_LE(ns, after);
    EXPECT_EQ(std::stoull(m[2]) * 1000000000ull + std::stoull(m[3]), ns);
    EXPECT_EQ(fwtest::run_command(fwctl + " --json time", &out), 0);
    EXPECT_TRUE(std::regex_match(out, std::regex("\\{\"nanoseconds\": [0-9]+\\}\n"))) << out;

    ::kill(task, SIGTERM);
    int status = 0;
    ::waitpid(task, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_FALSE(fwtest::file_exists(rtf18)); // absent with the task
    EXPECT_EQ(fwtest::run_command(fwctl + " time", &out, true), 1);
    EXPECT_EQ(out, "fwctl: the real-time clock FIFOs cannot be opened (is the real-time task running?)\n");
}

} // namespace
