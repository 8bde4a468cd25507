// One-call FTP transfers against scripted servers: argument checks and their order, the
// anonymous login, result codes with the server's last reply, and the small helpers.
#include "firmware/ftp.h"

#include "ftp_support.h"
#include "fwtest.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

using ftptest::FakeServer;
using ftptest::Peer;

namespace {

void greet(Peer& p)
{
    p.send("220 ready\r\n");
}

void login(Peer& p)
{
    p.answer("331 Password\r\n");
    p.answer("230 Logged in\r\n");
}

// A reply buffer prefilled with a marker, to see whether a call touched it.
struct Reply {
    char text[256];
    Reply() { std::strcpy(text, "untouched"); }
};

TEST(FtpHelpers, CheckIp)
{
    const std::string longest = "1.2.3.4" + std::string(72, '.'); // 79 characters
    const std::string too_long = longest + ".";
    const struct {
        const char* text;
        int result;
    } cases[] = {
        { nullptr, -2 },
        { "", -2 },
        { "10.0.0.5", 0 },
        { "10.0.0", -3 },
        { "10.0.0.5.6", -3 },
        { "x.1.2.3.4", 0 },
        { "1..2...3.4", 0 },
        { ".1.2.3.4.", 0 },
        { "999.1.2.3000", 0 },
        { "localhost", -3 },
        { "1.2.3.a4", -3 },
        { "1.2.3.-4", -3 },
        { "1.2.3. 4", -3 },
        { longest.c_str(), 0 },
        { too_long.c_str(), -3 },
    };
    for (const auto& k : cases)
        EXPECT_EQ(check_ip(k.text), k.result) << (k.text ? k.text : "(null)");
}

TEST(FtpHelpers, IsDigitAndMakeResponse)
{
    EXPECT_EQ(mlv_isdigit(nullptr), 0);
    EXPECT_EQ(mlv_isdigit(""), 1);
    EXPECT_EQ(mlv_isdigit("0123456789"), 1);
    EXPECT_EQ(mlv_isdigit("12a"), 0);
    EXPECT_EQ(mlv_isdigit(" 1"), 0);
    EXPECT_EQ(mlv_isdigit("-1"), 0);

    char buf[256];
    EXPECT_EQ(make_response(nullptr, buf), -1);
    EXPECT_EQ(make_response("x", nullptr), -1);
    EXPECT_EQ(make_response("530 Login incorrect.\n", buf), 0);
    EXPECT_STREQ(buf, "530 Login incorrect.");
    EXPECT_EQ(make_response("a\nb\nc", buf), 0);
    EXPECT_STREQ(buf, "a\nb");
    EXPECT_EQ(make_response("no line feed", buf), 0);
    EXPECT_STREQ(buf, "no line feed");
    const std::string long_text(1000, 'r');
    char big[1100];
    std::memset(big, '#', sizeof big);
    EXPECT_EQ(make_response(long_text.c_str(), big), 0);
    EXPECT_EQ(std::string(big), std::string(255, 'r')); // at most the 256-byte reply buffer
}

TEST(FtpHelpers, TimeoutCallbackAndMemoryTrace)
{
    nError = 0;
    std::string out = fwtest::capture_stdout([] {
        EXPECT_EQ(mlv_select_timeout(nullptr, 0, nullptr), 0);
        mdbg_enable();
        mdbg_disable();
    });
    EXPECT_EQ(out, "mlv_select_timeout\nMemory Debug Start\nMemory Debug Stop\n");
    EXPECT_EQ(nError, 1);
    Reply reply;
    EXPECT_EQ(Mlv_FtpConnect(nullptr, 21, "u", "p", reply.text, nullptr), -2);
    EXPECT_EQ(nError, 0); // reset by every connect
}

// The checks of the transfers in their order; the reply buffer is cleared first. Nothing is
// printed and nothing connects (a connection to the port, where nobody listens, would give -4).
TEST(FtpOneCall, ArgumentChecksInOrder)
{
    int listener = ftptest::listen_loopback();
    const int port = ftptest::local_port(listener);
    close(listener);
    const struct {
        const char* host;
        char mode;
        const char* local;
        const char* remote;
        int result;
    } cases[] = {
        { nullptr, 'B', nullptr, nullptr, -7 },
        { nullptr, 'B', "", "r", -7 },
        { nullptr, 'B', "l", nullptr, -8 },
        { nullptr, 'B', "l", "", -8 },
        { "127.0.0.1", 'B', "l", "r", -12 },
        { "127.0.0.1", 'i', "l", "r", -12 },
        { nullptr, 'I', "l", "r", -2 },
        { "", 'A', "l", "r", -2 },
        { "ftp.example", 'A', "l", "r", -3 },
        { "10.0.5", 'I', "l", "r", -3 },
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.result);
        std::string out = fwtest::capture_stdout([&] {
            Reply get, put;
            EXPECT_EQ(Mlv_FtpGet(k.host, port, "u", "p", k.mode, k.local, k.remote, get.text), k.result);
            EXPECT_STREQ(get.text, "");
            EXPECT_EQ(Mlv_FtpPut(k.host, port, "u", "p", k.mode, k.local, k.remote, put.text), k.result);
            EXPECT_STREQ(put.text, "");
        });
        EXPECT_EQ(out, "");
    }
    Reply dir;
    EXPECT_EQ(Mlv_FtpDir(nullptr, 21, "u", "p", nullptr, nullptr, dir.text), -2);
    EXPECT_EQ(Mlv_FtpDir("a.b", 21, "u", "p", nullptr, nullptr, dir.text), -3);
    EXPECT_STREQ(dir.text, "untouched"); // the listing neither checks nor clears
}

TEST(FtpOneCall, ConnectFailureCopiesNoReply)
{
    int l = ftptest::listen_loopback();
    int port = ftptest::local_port(l);
    close(l);
    Reply reply;
    FtpConnection* c = nullptr;
    std::string out = fwtest::capture_stdout([&] {
        fwtest::capture_stderr([&] { EXPECT_EQ(Mlv_FtpConnect("127.0.0.1", port, "u", "p", reply.text, &c), -4); });
    });
    EXPECT_EQ(out, "ftp: connect() error: Connection refused\n");
    EXPECT_STREQ(reply.text, "untouched");
    EXPECT_EQ(c, nullptr);
}

TEST(FtpOneCall, RejectedLoginGivesTheReply)
{
    int fds = fwtest::open_fd_count();
    {
        FakeServer server([](Peer& p) {
            greet(p);
            p.answer("331 Password\r\n");
            p.answer("530 Login incorrect.\r\n");
            p.answer("221 bye\r\n");
        });
        Reply reply;
        EXPECT_EQ(Mlv_FtpGet("127.0.0.1", server.port(), "bob", "wrong", 'I', "l", "r", reply.text), -5);
        EXPECT_STREQ(reply.text, "530 Login incorrect.");
        EXPECT_EQ(server.finish(), "USER bob\r\nPASS wrong\r\nQUIT\r\n");
    }
    EXPECT_EQ(fwtest::open_fd_count(), fds);
}

// Each one-call transfer against a scripted session: result code, reply text, what was sent,
// what arrived. A closing reply that is no 2xx reply fails the transfer.
TEST(FtpOneCall, TransfersAndTheirFailures)
{
    fwtest::TempRoot root;
    fwtest::write_file(root.file("up.txt"), "one\ntwo\n");
    const std::string local = root.file("local.txt");
    const std::string login_lines = "USER bob\r\nPASS pw\r\nTYPE A\r\nPASV\r\n";
    struct Case {
        char op; // get, put, dir
        std::string transfer;
        std::string final_reply;
        bool refused; // the transfer command is answered with final_reply at once
        int result;
        std::string reply;
        std::string sent;
        std::string file;
    };
    const Case cases[] = {
        { 'g', "content\r\n", "226 Done\r\n", false, 0, "", "RETR r.txt\r\n", "content\n" },
        { 'g', "part", "426 Transfer aborted.\r\n", false, -6, "426 Transfer aborted.", "RETR r.txt\r\n", "part" },
        { 'g', "", "550 No such file.\r\n", true, -6, "550 No such file.", "RETR r.txt\r\n", "" },
        { 'p', "", "226 Stored\r\n", false, 0, "", "STOR r.txt\r\n# data one\r\ntwo\r\n\n", "" },
        { 'p', "", "451 Disk full.\r\n", false, -6, "451 Disk full.", "STOR r.txt\r\n# data one\r\ntwo\r\n\n", "" },
        { 'd', "a.txt\r\nb.txt\r\n", "226 Listed\r\n", false, 0, "", "LIST r.txt\r\n", "a.txt\nb.txt\n" },
        { 'd', "", "550 No such directory.\r\n", true, -9, "550 No such directory.", "LIST r.txt\r\n", "" },
    };
    int fds = fwtest::open_fd_count();
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(1, k.op) + " " + k.final_reply);
        FakeServer server([&k](Peer& p) {
            greet(p);
            login(p);
            int listener = p.passive_listener();
            if (k.refused) {
                close(listener);
            } else {
                int d = Peer::accept_on(listener);
                p.send("150 Opening data connection\r\n");
                if (k.op == 'p')
                    p.note("data " + Peer::receive_all(d));
                else
                    Peer::send_on(d, k.transfer);
                close(d);
            }
            p.send(k.final_reply);
            p.answer("221 bye\r\n");
        });
        fwtest::write_file(local, "");
        Reply reply;
        int result = 0;
        if (k.op == 'g')
            result = Mlv_FtpGet("127.0.0.1", server.port(), "bob", "pw", 'A', local.c_str(), "r.txt", reply.text);
        else if (k.op == 'p')
            result = Mlv_FtpPut(
                "127.0.0.1", server.port(), "bob", "pw", 'A', root.file("up.txt").c_str(), "r.txt", reply.text);
        else
            result = Mlv_FtpDir("127.0.0.1", server.port(), "bob", "pw", "r.txt", local.c_str(), reply.text);
        EXPECT_EQ(result, k.result);
        EXPECT_EQ(reply.text, k.op == 'd' && k.result == 0 ? "untouched" : k.reply);
        EXPECT_EQ(server.finish(), login_lines + k.sent + "QUIT\r\n");
        EXPECT_EQ(fwtest::read_file(local), k.file);
        EXPECT_EQ(nError, 0);
    }
    EXPECT_EQ(fwtest::open_fd_count(), fds);
}

// Runs `body` in a child process with namespaces of its own (the child's exit status is the
// result); 77 when the system does not allow them (not root, for example).
int in_namespaces(int flags, int (*body)(void*), void* arg)
{
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        alarm(20);
        if (unshare(flags) != 0)
            _exit(77);
        _exit(body(arg));
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Without this machine's host name the anonymous password cannot be formed. (A host name of
// 64 characters, the longest Linux allows, leaves no room for the terminator.)
TEST(FtpOneCall, HostNameUnavailable)
{
    int rc = in_namespaces(
        CLONE_NEWUTS,
        [](void*) {
            std::string name(64, 'h');
            if (sethostname(name.c_str(), name.size()) != 0)
                return 78;
            char reply[256];
            return -Mlv_FtpConnect("127.0.0.1", 21, "anonymous", "", reply, nullptr);
        },
        nullptr);
    if (rc == 77 || rc == 78)
        GTEST_SKIP() << "no UTS namespace of its own for the test";
    EXPECT_EQ(rc, 11);
}

// x.1.2.3.4 passes the address check, is looked up as a name and cannot be connected to. Run
// in a network namespace of its own, so that the name lookup reaches nobody.
TEST(FtpOneCall, FourNumbersAndANameFailToConnect)
{
    int rc = in_namespaces(
        CLONE_NEWNET,
        [](void*) {
            char reply[256] = "untouched";
            int r = Mlv_FtpGet("x.1.2.3.4", 2121, "u", "p", 'I', "/dev/null", "r", reply);
            return r == -4 && reply[0] == '\0' ? 0 : 1;
        },
        nullptr);
    if (rc == 77)
        GTEST_SKIP() << "no network namespace of its own for the test";
    EXPECT_EQ(rc, 0);
}

// Port 0 means 21, a host without a port means the "ftp" service (21 as well); anonymous login
// with "user@host" from USER and the host name, or an empty password without USER. Needs the
// right to listen on port 21.
TEST(FtpOneCall, AnonymousLoginOnTheStandardPort)
{
    char host[65] = {};
    ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
    const char* saved = std::getenv("USER");
    std::string saved_user = saved ? saved : "";
    auto session = [](Peer& p) {
        greet(p);
        login(p);
        p.answer("221 bye\r\n");
    };
    try {
        {
            FakeServer server(session, 20, 21);
            setenv("USER", "tester", 1);
            Reply reply;
            FtpConnection* c = nullptr;
            EXPECT_EQ(Mlv_FtpConnect("127.0.0.1", 0, "", nullptr, reply.text, &c), 0);
            ASSERT_NE(c, nullptr);
            EXPECT_STREQ(FtpLastResponse(c), "230 Logged in\n");
            FtpQuit(c);
            EXPECT_EQ(server.finish(), "USER anonymous\r\nPASS tester@" + std::string(host) + "\r\nQUIT\r\n");
            EXPECT_STREQ(reply.text, "untouched");
        }
        {
            FakeServer server(session, 20, 21);
            unsetenv("USER");
            Reply reply;
            FtpConnection* c = nullptr;
            EXPECT_EQ(Mlv_FtpConnect("127.0.0.1", -5, nullptr, "", reply.text, &c), 0);
            FtpQuit(c);
            EXPECT_EQ(server.finish(), "USER anonymous\r\nPASS \r\nQUIT\r\n");
        }
        {
            FakeServer server(
                [](Peer& p) {
                    greet(p);
                    p.answer("221 bye\r\n");
                },
                20, 21);
            FtpConnection* c = nullptr;
            EXPECT_EQ(FtpConnect("127.0.0.1", &c), 1);
            FtpQuit(c);
            EXPECT_EQ(server.finish(), "QUIT\r\n");
        }
    } catch (const std::runtime_error& e) {
        if (saved)
            setenv("USER", saved_user.c_str(), 1);
        GTEST_SKIP() << e.what();
    }
    if (saved)
        setenv("USER", saved_user.c_str(), 1);
}

} // namespace
