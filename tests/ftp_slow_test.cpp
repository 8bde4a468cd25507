// The FTP client's fixed time limits, which take their full time: the 10-second connect, the
// 30-second wait for the server's connection in active mode, the 8-second stall of the
// one-call transfers. They behave alike in every build, so they run in the PC build only.
#include "firmware/ftp.h"

#include "ftp_support.h"
#include "fwtest.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>
#include <vector>
#include <string>

#if !defined(__powerpc__)

using ftptest::FakeServer;
using ftptest::Peer;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void greet_and_login(Peer& p)
{
    p.send("220 ready\r\n");
    p.answer("331 Password\r\n");
    p.answer("230 Logged in\r\n");
}

// A listener whose queue is full drops further connection requests: to the client that is a
// host that does not answer.
TEST(FtpTimeLimits, ConnectGivesUpAfterTenSeconds)
{
    int listener = ftptest::listen_loopback(0);
    int port = ftptest::local_port(listener);
    int queued = ftptest::connect_loopback(port); // fills the queue
    ASSERT_GE(queued, 0);
    int fds = fwtest::open_fd_count();
    FtpConnection* c = nullptr;
    std::string out, err;
    auto start = Clock::now();
    err = fwtest::capture_stderr([&] {
        out = fwtest::capture_stdout(
            [&] { EXPECT_EQ(FtpConnect(("127.0.0.1:" + std::to_string(port)).c_str(), &c), 0); });
    });
    double took = seconds_since(start);
    EXPECT_GE(took, 9.9);
    EXPECT_LT(took, 12.0);
    EXPECT_EQ(out, "ftp: connection timed out\n");
    EXPECT_EQ(err, "connect 3: Connection timed out\n");
    EXPECT_EQ(c, nullptr);
    EXPECT_EQ(fwtest::open_fd_count(), fds);
    close(queued);
    close(listener);
}

// Active mode with a server that never connects back.
TEST(FtpTimeLimits, ActiveModeWaitsThirtySecondsForTheServer)
{
    fwtest::TempRoot root;
    int fds = fwtest::open_fd_count();
    {
        FakeServer server(
            [](Peer& p) {
                p.send("220 ready\r\n");
                p.answer("200 Type set\r\n");
                p.answer("200 PORT ok\r\n");
                p.answer("150 Opening data connection\r\n");
                p.answer("221 bye\r\n");
            },
            60);
        FtpConnection* c = nullptr;
        ASSERT_EQ(FtpConnect(server.address().c_str(), &c), 1);
        FtpOptions(FTP_OPT_CONNMODE, FTP_ACTIVE, c);
        FtpConnection* d = reinterpret_cast<FtpConnection*>(0x10);
        auto start = Clock::now();
        EXPECT_EQ(FtpAccess("f", FTP_FILE_READ, FTP_IMAGE, c, &d), 0);
        double took = seconds_since(start);
        EXPECT_GE(took, 29.9);
        EXPECT_LT(took, 33.0);
        EXPECT_STREQ(FtpLastResponse(c), "timed out waiting for connection");
        EXPECT_EQ(d, nullptr);
        EXPECT_EQ(c->data, nullptr);
        FtpQuit(c);
        std::string report = server.finish();
        EXPECT_EQ(report.substr(report.size() - 14), "RETR f\r\nQUIT\r\n");
    }
    EXPECT_EQ(fwtest::open_fd_count(), fds);
}

// A download whose data stalls: after 8 seconds the time-out callback gives it up; the transfer
// functions report success (the server confirms what was sent), the one-call download -6.
TEST(FtpTimeLimits, OneCallDownloadStalls)
{
    fwtest::TempRoot root;
    FakeServer server(
        [](Peer& p) {
            greet_and_login(p);
            int d = p.passive_data();
            Peer::send_on(d, "the first part");
            Peer::wait_closed(d);
            close(d);
            p.send("226 Transfer complete.\r\n");
            p.answer("221 bye\r\n");
        },
        30);
    char reply[256] = "untouched";
    std::string out;
    auto start = Clock::now();
    out = fwtest::capture_stdout([&] {
        EXPECT_EQ(Mlv_FtpGet("127.0.0.1", server.port(), "u", "p", 'I', root.file("f").c_str(), "f", reply), -6);
    });
    double took = seconds_since(start);
    EXPECT_GE(took, 7.9);
    EXPECT_LT(took, 11.0);
    EXPECT_EQ(out, "mlv_select_timeout\n");
    EXPECT_EQ(nError, 1);
    EXPECT_STREQ(reply, "");
    EXPECT_EQ(fwtest::read_file(root.file("f")), "the first part");
    server.finish();
}

// An upload that the server stored and confirmed (226), whose session stalled afterwards (no
// answer to QUIT): the time-out ends the call after one idle time, but the upload succeeded.
TEST(FtpTimeLimits, OneCallUploadWithTimeout)
{
    fwtest::TempRoot root;
    fwtest::write_file(root.file("up"), "payload");
    FakeServer server(
        [](Peer& p) {
            greet_and_login(p);
            int d = p.passive_data("150 Ok to send data.\r\n");
            p.note("data " + Peer::receive_all(d));
            close(d);
            p.send("226 Transfer complete.\r\n");
            p.command(); // QUIT, not answered
            Peer::wait_closed(p.control());
        },
        30);
    char reply[256] = "untouched";
    auto start = Clock::now();
    std::string out = fwtest::capture_stdout([&] {
        EXPECT_EQ(Mlv_FtpPut("127.0.0.1", server.port(), "u", "p", 'I', root.file("up").c_str(), "up", reply), 0);
    });
    double took = seconds_since(start);
    EXPECT_GE(took, 7.9);
    EXPECT_LT(took, 11.0);
    EXPECT_EQ(out, "mlv_select_timeout\n");
    EXPECT_STREQ(reply, "");
    EXPECT_EQ(server.finish(), "USER u\r\nPASS p\r\nTYPE I\r\nPASV\r\nSTOR up\r\n# data payload\nQUIT\r\n");
}

// An ASCII download that stalls in the middle of a line: the piece received is kept, the
// time-out fires once, and the call ends after one idle time, not two.
TEST(FtpTimeLimits, OneCallAsciiDownloadStallsOnce)
{
    fwtest::TempRoot root;
    FakeServer server(
        [](Peer& p) {
            greet_and_login(p);
            int d = p.passive_data();
            Peer::send_on(d, "line one\r\nhalf a li");
            Peer::wait_closed(d);
            close(d);
            p.send("226 Transfer complete.\r\n");
            p.answer("221 bye\r\n");
        },
        30);
    char reply[256] = "untouched";
    auto start = Clock::now();
    std::string out = fwtest::capture_stdout([&] {
        EXPECT_EQ(Mlv_FtpGet("127.0.0.1", server.port(), "u", "p", 'A', root.file("f").c_str(), "f", reply), -6);
    });
    double took = seconds_since(start);
    EXPECT_GE(took, 7.9);
    EXPECT_LT(took, 11.0);
    EXPECT_EQ(out, "mlv_select_timeout\n");
    EXPECT_EQ(fwtest::read_file(root.file("f")), "line one\nhalf a li");
    server.finish();
}

// Servers that accept and never greet, or greet and never answer the login: every one-call
// function gives up after one idle time, as a failed connection (-4) or login (-5). All run at
// once, so the test takes one idle time.
TEST(FtpTimeLimits, OneCallGreetingAndLoginAreBounded)
{
    fwtest::TempRoot root;
    fwtest::write_file(root.file("up"), "payload");
    auto silent = [](Peer& p) { Peer::wait_closed(p.control()); };
    auto no_login = [](Peer& p) {
        p.send("220 ready\r\n");
        p.command(); // USER, never answered
        Peer::wait_closed(p.control());
    };
    FakeServer connect_server(silent, 30), get_server(silent, 30), put_server(silent, 30), dir_server(silent, 30),
        login_server(no_login, 30), get_login_server(no_login, 30);
    struct Run {
        std::function<int(char*)> call;
        int want;
        int got = 0;
        char reply[256] = "untouched";
    };
    const std::string local = root.file("f"), up = root.file("up"), listing = root.file("ls");
    Run runs[] = {
        { [&](char* r) {
             FtpConnection* c = nullptr;
             return Mlv_FtpConnect("127.0.0.1", connect_server.port(), "u", "p", r, &c);
         },
            -4 },
        { [&](char* r) { return Mlv_FtpGet("127.0.0.1", get_server.port(), "u", "p", 'I', local.c_str(), "f", r); },
            -4 },
        { [&](char* r) { return Mlv_FtpPut("127.0.0.1", put_server.port(), "u", "p", 'I', up.c_str(), "up", r); }, -4 },
        { [&](char* r) { return Mlv_FtpDir("127.0.0.1", dir_server.port(), "u", "p", "", listing.c_str(), r); }, -4 },
        { [&](char* r) {
             FtpConnection* c = nullptr;
             return Mlv_FtpConnect("127.0.0.1", login_server.port(), "u", "p", r, &c);
         },
            -5 },
        { [&](char* r) {
             return Mlv_FtpGet("127.0.0.1", get_login_server.port(), "u", "p", 'I', local.c_str(), "f", r);
         },
            -5 },
    };
    auto start = Clock::now();
    std::string err = fwtest::capture_stderr([&] {
        std::vector<std::thread> threads;
        for (Run& r : runs)
            threads.emplace_back([&r] { r.got = r.call(r.reply); });
        for (std::thread& t : threads)
            t.join();
    });
    double took = seconds_since(start);
    EXPECT_GE(took, 7.9);
    EXPECT_LT(took, 14.0);
    for (const Run& r : runs)
        EXPECT_EQ(r.got, r.want);
    EXPECT_EQ(err.find("Control socket read failed: Connection timed out\n"), 0u) << err;
    EXPECT_FALSE(fwtest::file_exists(local));
}

// fwctl ftp put --active: the server stores and confirms the upload and never answers QUIT; the
// call ends after one idle time and reports the upload as sent.
TEST(FtpTimeLimits, FwctlActiveUploadConfirmedBeforeAStalledQuit)
{
    fwtest::TempRoot root;
    const std::string local = root.file("up");
    fwtest::write_file(local, "payload");
    FakeServer server(
        [](Peer& p) {
            greet_and_login(p);
            p.answer("200 Type set\r\n");
            std::string port = p.answer("200 PORT ok\r\n");
            p.command(); // STOR
            int d = Peer::connect_port(port);
            p.send("150 Ok to send data.\r\n");
            p.note("data " + Peer::receive_all(d));
            close(d);
            p.send("226 Transfer complete.\r\n");
            p.command(); // QUIT, not answered
            Peer::wait_closed(p.control());
        },
        30);
    std::string out;
    auto start = Clock::now();
    EXPECT_EQ(fwtest::run_command("FWCTL_FTP_PASSWORD=p " + fwtest::program_command("fwctl") + " ftp put "
                      + server.address() + " up " + local + " --user u --active",
                  &out, true),
        0);
    double took = seconds_since(start);
    EXPECT_GE(took, 7.9);
    EXPECT_LT(took, 11.0);
    // Standard error first: standard output reaches the pipe when fwctl ends.
    EXPECT_EQ(out,
        "Control socket read failed: Connection timed out\nmlv_select_timeout\nsent " + local + " -> up (7 bytes)\n");
    const std::string log = server.finish();
    EXPECT_EQ(log.substr(0, 28), "USER u\r\nPASS p\r\nTYPE I\r\nPORT");
    EXPECT_EQ(log.substr(log.find("STOR")), "STOR up\r\n# data payload\nQUIT\r\n");
}

} // namespace

#endif
