// The FTP client's control connection against scripted servers: connecting, greetings, login,
// options, the simple commands, long and multi-line replies, the debug outputs, idle waits.
#include "firmware/ftp.h"

#include "ftp_support.h"
#include "fwtest.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

using ftptest::FakeServer;
using ftptest::Peer;

namespace {

// Connects to the fake server; fails the test when that does not work.
FtpConnection* open_session(const FakeServer& server)
{
    // EXPECT does not stop the test, so a failed connect returns null from here. Callers follow up
    // with ASSERT_NE before they use the record.
    FtpConnection* c = nullptr;
    EXPECT_EQ(FtpConnect(server.address().c_str(), &c), 1);
    return c;
}

// Sent without waiting for a command, because FtpConnect reads a 2xx greeting before it returns.
// Every script for a working session starts with it.
void greet(Peer& p)
{
    p.send("220 ready\r\n");
}

TEST(FtpConnect, ReadsMultiLineGreetingAndSetsUpTheRecord)
{
    // Counted outside the block, so that the check at the end comes after server and session are
    // both gone.
    int fds = fwtest::open_fd_count();
    {
        FakeServer server([](Peer& p) {
            // The middle line starts with "220-", so the "220 " further along in it must not end
            // the reply. Only the third line, code and then a space, does.
            p.send("220-Welcome\r\n220-220 this is no end\r\n220 ready\r\n");
            p.answer("221 bye\r\n");
        });
        FtpConnection* c = open_session(server);
        ASSERT_NE(c, nullptr);
        // Only the last line of the reply is kept, with its CR LF reduced to a line feed.
        EXPECT_STREQ(FtpLastResponse(c), "220 ready\n");
        EXPECT_EQ(c->direction, FTP_CONTROL);
        EXPECT_EQ(c->connection_mode, FTP_PASSIVE);
        // The defaults before any FtpOptions call: passive mode, an idle time of 8 seconds and no
        // callback.
        EXPECT_EQ(c->idle_time.tv_sec, 8);
        EXPECT_EQ(c->idle_time.tv_usec, 0);
        EXPECT_EQ(c->idle_callback, nullptr);
        EXPECT_EQ(c->callback_arg, nullptr);
        EXPECT_EQ(c->control, nullptr);
        EXPECT_EQ(c->data, nullptr);
        EXPECT_EQ(c->transferred, 0);
        EXPECT_EQ(c->callback_bytes, 0);
        EXPECT_NE(c->buffer, nullptr);
        EXPECT_EQ(fcntl(c->socket, F_GETFL) & O_NONBLOCK, 0); // blocking again
        FtpQuit(c);
        EXPECT_EQ(server.finish(), "QUIT\r\n");
        EXPECT_TRUE(server.ok());
    }
    EXPECT_EQ(fwtest::open_fd_count(), fds);
}

// The name comes from the hosts file; without an entry there it would be asked of a name
// server, so the test is then skipped.
TEST(FtpConnect, HostGivenByName)
{
    const std::regex loopback_entry("(^|\n)[ \t]*127\\.0\\.0\\.1[ \t][^\n]*\\blocalhost\\b");
    std::string hosts;
    // A missing hosts file leaves the text empty, so the search below finds no entry and the test
    // is skipped instead of failing.
    try {
        hosts = fwtest::read_file("/etc/hosts");
    } catch (const std::exception&) {
    }
    if (!std::regex_search(hosts, loopback_entry))
        GTEST_SKIP() << "no localhost entry for 127.0.0.1 in /etc/hosts";
    FakeServer server([](Peer& p) {
        greet(p);
        p.answer("221 bye\r\n");
    });
    FtpConnection* c = nullptr;
    ASSERT_EQ(FtpConnect(("localhost:" + std::to_string(server.port())).c_str(), &c), 1);
    FtpQuit(c);
    EXPECT_EQ(server.finish(), "QUIT\r\n");
}

// A greeting that is no 2xx reply, a server that closes at once: no record, no descriptor.
TEST(FtpConnect, FailsWithoutPositiveGreeting)
{
    int fds = fwtest::open_fd_count();
    // The empty greeting sends nothing, and the connection closes when the script ends, which
    // gives the read error. The 421 reply is complete, so nothing is printed for it.
    for (const char* greeting : { "421 Too many users\r\n", "" }) {
        FakeServer server([greeting](Peer& p) { p.send(greeting); });
        // A marker that is never dereferenced: it must come back unchanged, which shows that a
        // failed connect does not write to the output pointer.
        FtpConnection* c = reinterpret_cast<FtpConnection*>(0x1);
        std::string err = fwtest::capture_stderr([&] { EXPECT_EQ(FtpConnect(server.address().c_str(), &c), 0); });
        EXPECT_EQ(c, reinterpret_cast<FtpConnection*>(0x1));
        EXPECT_EQ(err, *greeting ? "" : "Control socket read failed: Connection closed by the server\n");
        server.finish();
    }
    EXPECT_EQ(fwtest::open_fd_count(), fds);
}

TEST(FtpConnect, RefusedConnection)
{
    // Binding a listener and closing it again yields a port number on which nothing is listening,
    // so the connect is refused.
    int l = ftptest::listen_loopback();
    std::string host = "127.0.0.1:" + std::to_string(ftptest::local_port(l));
    close(l); // nobody listens there now
    int fds = fwtest::open_fd_count();
    FtpConnection* c = nullptr;
    std::string out;
    std::string err = fwtest::capture_stderr(
        [&] { out = fwtest::capture_stdout([&] { EXPECT_EQ(FtpConnect(host.c_str(), &c), 0); }); });
    // Standard output and standard error each get a message of their own. The number in "connect
    // 5" differs from the immediate failure in the next test, so the texts tell the two paths
    // apart.
    EXPECT_EQ(out, "ftp: connect() error: Connection refused\n");
    EXPECT_EQ(err, "connect 5: Connection refused\n");
    EXPECT_EQ(c, nullptr);
    EXPECT_EQ(fwtest::open_fd_count(), fds);
}

// A connection that fails at once (no network at all: a network namespace of its own, whose
// loopback interface is down) is reported as such, without waiting.
TEST(FtpConnect, ImmediateConnectError)
{
    // Buffered output would otherwise be copied into the child by fork and written out twice.
    std::fflush(nullptr);
    fwtest::TempRoot root;
    const std::string out_file = root.file("out"), err_file = root.file("err");
    // The network namespace is changed in a child, so the tests that run later in this process
    // keep their loopback connections.
    pid_t pid = fork();
    if (pid == 0) {
        // Ends the child should FtpConnect wait after all; the parent then sees a signal and
        // WIFEXITED fails.
        alarm(20);
        // Needs privileges that the test may not have. Status 77 carries this to the parent, which
        // skips the test; 78 marks output files that could not be opened.
        if (unshare(CLONE_NEWNET) != 0)
            _exit(77);
        if (!freopen(out_file.c_str(), "w", stdout) || !freopen(err_file.c_str(), "w", stderr))
            _exit(78);
        FtpConnection* c = nullptr;
        int rc = FtpConnect("127.0.0.1:2121", &c);
        // _exit does not flush the stdio buffers, so the messages would be missing from the files.
        // It is used so that the child does not run the parent's exit handlers.
        std::fflush(nullptr);
        _exit(rc == 0 && c == nullptr ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77)
        GTEST_SKIP() << "no network namespace of its own for the test";
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(fwtest::read_file(out_file), "error in connect: ret 0 -1\n");
    EXPECT_EQ(fwtest::read_file(err_file), "connect 1: Network is unreachable\n");
}

TEST(FtpConnect, PortLookups)
{
    // err is the expected start of the message. The system's text after it is given only where it
    // is the same everywhere.
    struct Case {
        const char* host;
        const char* err;
    };
    const Case cases[] = {
        { "127.0.0.1:no-such-service", "getservbyname: " },
        { "127.0.0.1:", "getservbyname: " },
        { "127.0.0.1:65536", "getservbyname: Invalid argument\n" },
        { "127.0.0.1:99999999999999999999", "getservbyname: Invalid argument\n" },
    };
    for (const Case& k : cases) {
        FtpConnection* c = nullptr;
        std::string err = fwtest::capture_stderr([&] { EXPECT_EQ(FtpConnect(k.host, &c), 0) << k.host; });
        EXPECT_EQ(err.rfind(k.err, 0), 0u) << k.host << ": " << err;
        // The bare prefix "getservbyname: " has 15 characters, so only the longer entries, those
        // with a fixed error text, are compared in full. Of these 65536 is the first number past
        // the largest port.
        if (std::strlen(k.err) > 16) {
            EXPECT_EQ(err, k.err);
        }
    }
    // Null for both the host and the output is answered with 0 and not dereferenced.
    EXPECT_EQ(FtpConnect(nullptr, nullptr), 0);
}

// A host text of any length is handled (it is copied as a whole, not into a fixed buffer).
TEST(FtpConnect, VeryLongHostText)
{
    FakeServer server([](Peer& p) {
        greet(p);
        p.answer("221 bye\r\n");
    });
    // The 5000 letters follow the port digits directly, so the text is far longer than any usual
    // host name and still has to yield the right port.
    std::string host = "127.0.0.1:" + std::to_string(server.port()) + std::string(5000, 'x');
    FtpConnection* c = nullptr;
    ASSERT_EQ(FtpConnect(host.c_str(), &c), 1); // the port is the leading digits
    FtpQuit(c);
    server.finish();
    std::string name(5000, 'a');
    std::string err = fwtest::capture_stderr([&] { EXPECT_EQ(FtpConnect((name + ":21").c_str(), &c), 0); });
    // Only the start is compared, because the reason given for a failed lookup depends on the
    // system's resolver.
    EXPECT_EQ(err.rfind("gethostbyname: ", 0), 0u) << err;
}

struct LoginCase {
    const char* name;
    std::vector<const char*> replies; // to USER, PASS
    const char* user;
    const char* password;
    int result;
    // Null stands for the case with the longest names, whose expected text is built in the test.
    // An empty string is different: it means that nothing but QUIT may be sent.
    const char* sent;
    const char* response;
};

TEST(FtpLogin, Table)
{
    // 57 characters are the most a user name or password may have and 58 is the first length
    // refused. The strings must outlive the table, which holds only their c_str pointers.
    const std::string u57(57, 'u'), u58(58, 'u'), p57(57, 'p'), p58(58, 'p');
    const LoginCase cases[] = {
        { "password asked and accepted", { "331 Password\r\n", "230 Welcome\r\n" }, "bob", "secret", 1,
            "USER bob\r\nPASS secret\r\n", "230 Welcome\n" },
        { "no password needed", { "230 Come in\r\n" }, "bob", "secret", 1, "USER bob\r\n", "230 Come in\n" },
        { "user refused", { "530 Not you\r\n" }, "bob", "secret", 0, "USER bob\r\n", "530 Not you\n" },
        { "password refused", { "331 Password\r\n", "530 Login incorrect.\r\n" }, "bob", "bad", 0,
            "USER bob\r\nPASS bad\r\n", "530 Login incorrect.\n" },
        { "account asked", { "331 Password\r\n", "332 Account\r\n" }, "bob", "x", 0, "USER bob\r\nPASS x\r\n",
            "332 Account\n" },
        { "longest names", { "331 Password\r\n", "230 ok\r\n" }, u57.c_str(), p57.c_str(), 1, nullptr, "230 ok\n" },
        { "user too long", {}, u58.c_str(), "x", 0, "", "220 ready\n" },
        { "password too long", {}, "bob", p58.c_str(), 0, "", "220 ready\n" },
    };
    for (const LoginCase& k : cases) {
        SCOPED_TRACE(k.name);
        std::vector<const char*> replies = k.replies;
        // The replies are captured by value, so the script has its own list and does not depend on
        // the loop's variables.
        FakeServer server([replies](Peer& p) {
            greet(p);
            for (const char* r : replies)
                p.answer(r);
            p.answer("221 bye\r\n");
        });
        FtpConnection* c = open_session(server);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(FtpLogin(k.user, k.password, c), k.result);
        // Where a name is too long, the last reply is still the greeting: both lengths are checked
        // before USER goes out, even if only the password is at fault.
        EXPECT_STREQ(FtpLastResponse(c), k.response);
        FtpQuit(c);
        std::string sent = server.finish();
        if (k.sent)
            EXPECT_EQ(sent, std::string(k.sent) + "QUIT\r\n");
        else
            EXPECT_EQ(sent, "USER " + u57 + "\r\nPASS " + p57 + "\r\nQUIT\r\n");
    }
}

// A USER command that cannot be sent is no login, whatever the previous reply said.
TEST(FtpLogin, UnsentCommandIsNoLogin)
{
    FakeServer server([](Peer& p) { p.send("220 ready\r\n"); });
    FtpConnection* c = open_session(server);
    ASSERT_NE(c, nullptr);
    // The server's side is finished first, so the session holds a positive last reply, 220, when
    // the login is tried.
    server.finish();
    // Closing the sending side makes the next write fail with EPIPE. The process must survive that
    // and not be ended by SIGPIPE.
    shutdown(c->socket, SHUT_WR); // the command cannot go out
    std::string err = fwtest::capture_stderr([&] { EXPECT_EQ(FtpLogin("bob", "x", c), 0); });
    EXPECT_EQ(err, "write: Broken pipe\n");
    // FtpClose and not FtpQuit, since a QUIT command could not be sent either.
    FtpClose(c);
}

TEST(FtpOptions, Table)
{
    FakeServer server([](Peer& p) { greet(p); });
    FtpConnection* c = open_session(server);
    ASSERT_NE(c, nullptr);
    // Only modes 1 and 2 exist. A refused value leaves the setting as it was, still passive here.
    EXPECT_EQ(FtpOptions(FTP_OPT_CONNMODE, 3, c), 0);
    EXPECT_EQ(c->connection_mode, FTP_PASSIVE);
    EXPECT_EQ(FtpOptions(FTP_OPT_CONNMODE, 0, c), 0);
    EXPECT_EQ(FtpOptions(FTP_OPT_CONNMODE, 2, c), 1);
    EXPECT_EQ(c->connection_mode, FTP_ACTIVE);
    EXPECT_EQ(FtpOptions(FTP_OPT_CONNMODE, 1, c), 1);
    EXPECT_EQ(c->connection_mode, FTP_PASSIVE);
    // Given in milliseconds and split up: 2500 becomes 2 seconds and 500000 microseconds.
    EXPECT_EQ(FtpOptions(FTP_OPT_IDLETIME, 2500, c), 1);
    EXPECT_EQ(c->idle_time.tv_sec, 2);
    EXPECT_EQ(c->idle_time.tv_usec, 500000);
    // Options carry their value as a long, so function and data pointers are cast to it; this
    // needs a long as wide as a pointer. The value 0 removes the callback again.
    EXPECT_EQ(FtpOptions(FTP_OPT_CALLBACK, reinterpret_cast<long>(&mlv_select_timeout), c), 1);
    EXPECT_EQ(c->idle_callback, &mlv_select_timeout);
    EXPECT_EQ(FtpOptions(FTP_OPT_CALLBACK, 0, c), 1);
    EXPECT_EQ(c->idle_callback, nullptr);
    int marker = 0;
    EXPECT_EQ(FtpOptions(FTP_OPT_CALLBACKARG, reinterpret_cast<long>(&marker), c), 1);
    EXPECT_EQ(c->callback_arg, &marker);
    EXPECT_EQ(FtpOptions(FTP_OPT_CALLBACKBYTES, 4096, c), 1);
    EXPECT_EQ(c->callback_bytes, 4096);
    // 0 and 6 lie just outside the known option numbers. They and a null connection are refused
    // with 0.
    EXPECT_EQ(FtpOptions(0, 1, c), 0);
    EXPECT_EQ(FtpOptions(6, 1, c), 0);
    EXPECT_EQ(FtpOptions(1, 1, nullptr), 0);
    FtpClose(c);
    server.finish();
}

TEST(FtpLastResponse, OnlyForControlConnections)
{
    EXPECT_EQ(FtpLastResponse(nullptr), nullptr);
    FtpConnection data{};
    data.direction = FTP_READ;
    EXPECT_EQ(FtpLastResponse(&data), nullptr);
    data.direction = FTP_CONTROL;
    // The result points into the record itself and is no copy, so the next reply overwrites it and
    // it must not be used after the session is closed.
    EXPECT_EQ(FtpLastResponse(&data), data.response);
    FtpInit();
}

// The simple commands, their replies and the copies of reply text, in one session; what was
// sent is compared as a whole.
TEST(FtpCommands, SimpleCommandsAndReplyCopies)
{
    const std::string a250(250, 'a'), a251(251, 'a');
    // Each answer waits for one command, so the list must match the calls below one for one. Calls
    // marked as not sent have no entry here; if one did go out, it would take the next call's
    // reply and everything after it would shift.
    FakeServer server([](Peer& p) {
        greet(p);
        p.answer("200 SITE ok\r\n");
        p.answer("500 SITE refused\r\n");
        p.answer("215 UNIX Type: L8\r\n");
        p.answer("215 UNIX Type: L8\r\n");
        p.answer("215 NOSPACE\r\n");
        p.answer("257 MKD ok\r\n");
        p.answer("550 MKD refused\r\n");
        p.answer("250 CWD ok\r\n");
        p.answer("250 CDUP ok\r\n");
        p.answer("250 RMD ok\r\n");
        p.answer("257 \"/home/plc\" is the current directory\r\n");
        p.answer("257 \"/home/plc\" is the current directory\r\n");
        p.answer("257 no quotes\r\n");
        p.answer("200 Type set\r\n");
        p.answer("213 123456\r\n");
        p.answer("200 Type set\r\n");
        p.answer("213 large\r\n");
        p.answer("200 Type set\r\n");
        p.answer("213 99999999999\r\n");
        p.answer("504 Type refused\r\n");
        p.answer("213 20240102030405\r\n");
        p.answer("213 20240102030405\r\n");
        p.answer("350 RNFR ok\r\n");
        p.answer("250 RNTO ok\r\n");
        p.answer("550 RNFR refused\r\n");
        p.answer("250 DELE ok\r\n");
        p.answer("221 bye\r\n");
    });
    FtpConnection* c = open_session(server);
    ASSERT_NE(c, nullptr);
    char buf[64];
    int size = -1;
    EXPECT_EQ(FtpSite("CHMOD 644 a", c), 1);
    EXPECT_EQ(FtpSite("X", c), 0);
    EXPECT_STREQ(FtpLastResponse(c), "500 SITE refused\n");
    EXPECT_EQ(FtpSite(a250.c_str(), c), 0); // not sent
    EXPECT_EQ(FtpSysType(buf, sizeof buf, c), 1);
    // The copy stops at the first space after the code, so "UNIX Type: L8" gives "UNIX". A buffer
    // of 3 keeps two characters and the terminator.
    EXPECT_STREQ(buf, "UNIX");
    EXPECT_EQ(FtpSysType(buf, 3, c), 1);
    EXPECT_STREQ(buf, "UN");
    EXPECT_EQ(FtpSysType(buf, sizeof buf, c), 1);
    EXPECT_STREQ(buf, "NOSPACE\n"); // no space: the text with its line feed
    EXPECT_EQ(FtpMkdir("dir", c), 1);
    EXPECT_EQ(FtpMkdir("dir", c), 0); // refused
    EXPECT_EQ(FtpMkdir(a251.c_str(), c), 0); // not sent
    EXPECT_EQ(FtpChdir("dir", c), 1);
    EXPECT_EQ(FtpCDUp(c), 1);
    EXPECT_EQ(FtpRmdir("dir", c), 1);
    EXPECT_EQ(FtpRmdir(a251.c_str(), c), 0);
    EXPECT_EQ(FtpChdir(a251.c_str(), c), 0);
    EXPECT_EQ(FtpPwd(buf, sizeof buf, c), 1);
    EXPECT_STREQ(buf, "/home/plc");
    EXPECT_EQ(FtpPwd(buf, 5, c), 1);
    // Five bytes hold four characters and the terminator, and the cut path still counts as
    // success.
    EXPECT_STREQ(buf, "/hom");
    // A positive code is not enough: without a quoted path in the reply there is nothing to
    // return.
    EXPECT_EQ(FtpPwd(buf, sizeof buf, c), 0);
    // Each FtpSize call sends TYPE and then SIZE, so it uses two replies of the script unless TYPE
    // is refused.
    EXPECT_EQ(FtpSize("f", &size, FTP_IMAGE, c), 1);
    EXPECT_EQ(size, 123456);
    EXPECT_EQ(FtpSize("f", &size, FTP_IMAGE, c), 0); // no second number
    // 99999999999 is more than the 2147483647 an int can hold. It is refused and not cut down, and
    // size keeps the 123456 of the first call.
    EXPECT_EQ(FtpSize("f", &size, FTP_ASCII, c), 0); // beyond an int
    EXPECT_EQ(size, 123456);
    EXPECT_EQ(FtpSize("f", &size, 'X', c), 0); // TYPE refused, no SIZE
    EXPECT_EQ(FtpSize(a250.c_str(), &size, FTP_IMAGE, c), 0);
    // Filling the buffer first means that a missing terminator would show as trailing # characters
    // in the comparison.
    std::memset(buf, '#', sizeof buf);
    EXPECT_EQ(FtpModDate("f", buf, 8, c), 1);
    EXPECT_STREQ(buf, "2024010"); // terminated within the buffer
    EXPECT_EQ(FtpModDate("f", buf, sizeof buf, c), 1);
    EXPECT_STREQ(buf, "20240102030405\n"); // the reply text as it is, line feed included
    EXPECT_EQ(FtpModDate(a250.c_str(), buf, sizeof buf, c), 0);
    EXPECT_EQ(FtpRename("old", "new", c), 1);
    EXPECT_EQ(FtpRename("old", "new", c), 0); // RNFR refused: no RNTO
    // The new name is checked before RNFR goes out; otherwise the server would be left waiting for
    // an RNTO that never comes.
    EXPECT_EQ(FtpRename("old", a250.c_str(), c), 0);
    EXPECT_EQ(FtpRename(a250.c_str(), "new", c), 0);
    EXPECT_EQ(FtpDelete("f", c), 1);
    EXPECT_EQ(FtpDelete(a250.c_str(), c), 0);
    FtpQuit(c);
    EXPECT_EQ(server.finish(),
        "SITE CHMOD 644 a\r\nSITE X\r\n"
        "SYST\r\nSYST\r\nSYST\r\nMKD dir\r\nMKD dir"
        "\r\nCWD dir\r\nCDUP\r\nRMD dir\r\nPWD\r\nPWD\r\nPWD\r\n"
        "TYPE I\r\nSIZE f\r\nTYPE I\r\nSIZE f\r\nTYPE A\r\nSIZE f\r\n"
        "TYPE X\r\nMDTM f\r\nMDTM f\r\nRNFR old\r\nRNTO new\r\nRNFR old\r\n"
        "DELE f\r\nQUIT\r\n");
}

// A reply line longer than the response buffer is kept cut, code intact, and the next reply
// still belongs to the next command; multi-line replies end at "code space".
TEST(FtpCommands, LongAndMultiLineRepliesStayInStep)
{
    const std::string long_text(5000, 'x');
    // Captured by reference, which works because long_text is declared before the server and so
    // outlives it.
    FakeServer server([&](Peer& p) {
        greet(p);
        p.answer("250 " + long_text + "\r\n");
        // None of the inner lines may end the reply: one has no code at all, one has a hyphen
        // after the code and one has a space before it. Two of them are also longer than the
        // buffer.
        p.answer("250-first\r\n" + long_text + "\r\n250-" + long_text + "\r\n 250 not the end\r\n250 done\r\n");
        p.answer("550 " + long_text + "\r\n");
        p.answer("250 in step\r\n");
        p.answer("221 bye\r\n");
    });
    FtpConnection* c = open_session(server);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(FtpChdir("a", c), 1);
    // The kept line has 255 characters: the code and a space, 250 letters and the line feed. The
    // rest of the 5000 is read and dropped.
    EXPECT_EQ(std::string(FtpLastResponse(c)), "250 " + std::string(250, 'x') + "\n");
    EXPECT_EQ(FtpChdir("b", c), 1);
    EXPECT_STREQ(FtpLastResponse(c), "250 done\n");
    EXPECT_EQ(FtpChdir("c", c), 0);
    EXPECT_EQ(std::strlen(FtpLastResponse(c)), 255u);
    // If the tail of the long 550 line were left unread, this command would get it as its reply.
    EXPECT_EQ(FtpCDUp(c), 1);
    EXPECT_STREQ(FtpLastResponse(c), "250 in step\n");
    FtpQuit(c);
    EXPECT_EQ(server.finish(), "CWD a\r\nCWD b\r\nCWD c\r\nCDUP\r\nQUIT\r\n");
}

// A command line goes out with up to 253 characters: below the limits of the single commands.
TEST(FtpCommands, CommandLimits)
{
    const std::string a248(248, 'a'), a249(249, 'a');
    FakeServer server([](Peer& p) {
        greet(p);
        p.answer("200 ok\r\n");
        p.answer("257 ok\r\n");
        p.answer("221 bye\r\n");
    });
    FtpConnection* c = open_session(server);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(FtpSite(a248.c_str(), c), 1); // "SITE " and 248 characters: 253
    EXPECT_EQ(FtpSite(a249.c_str(), c), 0); // 254: not sent
    // "MKD " is one character shorter than "SITE ", so 249 letters still make 253 in all. "DELE "
    // with the same name makes 254 and is not sent.
    EXPECT_EQ(FtpMkdir(a249.c_str(), c), 1);
    EXPECT_EQ(FtpDelete(a249.c_str(), c), 0);
    FtpQuit(c);
    EXPECT_EQ(server.finish(), "SITE " + a248 + "\r\nMKD " + a249 + "\r\nQUIT\r\n");
}

// A line break in a name or argument would turn the rest of it into a command of its own:
// such a command is not sent, and the session stays in step.
TEST(FtpCommands, LineBreaksInArgumentsAreNotSent)
{
    // The script knows only CDUP and QUIT. Any of the refused commands that reached the server
    // would take the CDUP reply and show up in the final comparison.
    FakeServer server([](Peer& p) {
        greet(p);
        p.answer("250 CDUP ok\r\n");
        p.answer("221 bye\r\n");
    });
    FtpConnection* c = open_session(server);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(FtpLogin("bob\r\nDELE x", "pw", c), 0);
    EXPECT_EQ(FtpLogin("bob", "pw\nDELE x", c), 0);
    EXPECT_EQ(FtpChdir("a\r\nDELE x", c), 0);
    // A carriage return alone is refused as well, just like the lone line feeds in the password
    // and in the file name below.
    EXPECT_EQ(FtpSite("HELP\rDELE x", c), 0);
    EXPECT_EQ(FtpDelete("f\nx", c), 0);
    // The break is in the second name, yet RNFR with the harmless first name is held back too.
    EXPECT_EQ(FtpRename("a", "b\r\nDELE x", c), 0);
    FtpConnection* d = nullptr;
    EXPECT_EQ(FtpAccess("f\r\nDELE x", FTP_FILE_READ, FTP_IMAGE, c, &d), 0); // before anything is sent
    EXPECT_EQ(d, nullptr);
    int size = -1;
    EXPECT_EQ(FtpSize("f\nDELE x", &size, FTP_IMAGE, c), 0); // no TYPE either
    EXPECT_EQ(size, -1);
    EXPECT_EQ(FtpCDUp(c), 1);
    EXPECT_STREQ(FtpLastResponse(c), "250 CDUP ok\n");
    FtpQuit(c);
    EXPECT_EQ(server.finish(), "CDUP\r\nQUIT\r\n");
}

TEST(FtpDebug, StandardErrorAndFileWithoutPassword)
{
    fwtest::TempRoot root;
    // Called for the tmp folder it brings about, which the diagnostic file needs; x itself is not
    // used.
    root.file("tmp/x");
    FakeServer server([](Peer& p) {
        greet(p);
        p.answer("331 Password\r\n");
        p.answer("230 ok\r\n");
        p.answer("250-two\r\n250 lines\r\n");
        p.answer("221 bye\r\n");
    });
    FtpConnection* c = open_session(server);
    ASSERT_NE(c, nullptr);
    // Mode 3 writes to standard error and to the file at once; the next test uses 1 and 2 for each
    // of them alone.
    mlv_set_debug_mode(3);
    std::string err = fwtest::capture_stderr([&] {
        EXPECT_EQ(FtpLogin("bob", "topsecret", c), 1);
        EXPECT_EQ(FtpCDUp(c), 1);
    });
    // Switched off before FtpQuit, so neither QUIT nor its reply appears in the expected output.
    mlv_set_debug_mode(0);
    FtpQuit(c);
    server.finish();
    // Commands are shown with the CR LF they are sent with, replies with a line feed only. PASS
    // stands without its argument, and every line of a multi-line reply is logged.
    EXPECT_EQ(err, "USER bob\r\n331 Password\nPASS\r\n230 ok\nCDUP\r\n250-two\n250 lines\n");
    std::string diag = fwtest::read_file(root.path() + "/tmp/ftpdiag.txt");
    std::regex line("[0-9]+: (USER bob\r\n|331 Password\n|PASS\r\n|230 ok\n|CDUP\r\n|250-two\n|250 lines\n)");
    std::string rest = diag;
    int lines = 0;
    // match_continuous forces each match to begin where the last one ended. Seven matches and an
    // empty rest therefore mean that the file holds exactly these lines, each with a number in
    // front, and nothing between them.
    for (std::smatch m; std::regex_search(rest, m, line, std::regex_constants::match_continuous); rest = m.suffix())
        ++lines;
    EXPECT_EQ(lines, 7) << diag;
    EXPECT_EQ(rest, "");
    EXPECT_EQ(diag.find("topsecret"), std::string::npos);
}

TEST(FtpDebug, FileThatCannotBeCreated)
{
    fwtest::TempRoot root; // without a tmp folder
    mlv_set_debug_mode(2);
    // Two calls but one message: a null text returns before the file is tried.
    std::string out = fwtest::capture_stdout([] {
        mlv_ftp_debug("x\n");
        mlv_ftp_debug(nullptr);
    });
    mlv_set_debug_mode(0);
    EXPECT_EQ(out, "mlv_ftp_debug: debug Datei konnte nicht angelegt werden\n");
    std::string err = fwtest::capture_stderr([] {
        mlv_set_debug_mode(1);
        mlv_ftp_debug(nullptr);
        mlv_ftp_debug("shown\n");
        mlv_set_debug_mode(0);
        mlv_ftp_debug("hidden\n");
    });
    EXPECT_EQ(err, "shown\n");
}

TEST(FtpSockets, BlockingSwitchesAndWritableWait)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    EXPECT_EQ(mlvftp_setnonblocking(sv[0]), 0);
    EXPECT_NE(fcntl(sv[0], F_GETFL) & O_NONBLOCK, 0);
    // A fresh socket has buffer space, so the wait reports 1 for writable at once. 0 means that
    // the time ran out, and -1 is an error.
    EXPECT_EQ(mlv_socktimeout(sv[0], 1), 1);
    // Fill the socket until it takes nothing more: no longer writable.
    std::vector<char> junk(65536, 'j');
    // MSG_DONTWAIT makes send fail instead of blocking once the buffer is full, which ends the
    // loop. Nobody reads from the other end, so the socket stays full for the check that follows.
    while (send(sv[0], junk.data(), junk.size(), MSG_DONTWAIT) > 0) { }
    EXPECT_EQ(mlv_socktimeout(sv[0], 0), 0);
    EXPECT_EQ(mlvftp_setblocking(sv[0]), 0);
    EXPECT_EQ(fcntl(sv[0], F_GETFL) & O_NONBLOCK, 0);
    close(sv[0]);
    close(sv[1]);
    const int closed = 4000; // no descriptor of the test has this number
    std::string out = fwtest::capture_stdout([&] {
        EXPECT_EQ(mlvftp_setnonblocking(closed), -1);
        EXPECT_EQ(mlvftp_setblocking(-1), -1);
        errno = 0;
        EXPECT_EQ(mlv_socktimeout(closed, 1), -1);
        EXPECT_EQ(errno, EBADF);
        EXPECT_EQ(mlv_socktimeout(-1, 1), -1);
    });
    // Only the two mode switches print something; the failed waits report through their result and
    // errno alone.
    EXPECT_EQ(out, "[mlvftp_setnonblocking] fcntl(F_GETFL)\n[mlvftp_setblocking] fcntl(F_GETFL)\n");
}

struct CallbackLog {
    int calls = 0;
    int answer_after = 1; // answers non-zero for this many calls, then 0
    FtpConnection* seen = nullptr;
    int transferred = -1;
};

int log_callback(FtpConnection* c, int transferred, void* arg)
{
    auto* log = static_cast<CallbackLog*>(arg);
    log->seen = c;
    log->transferred = transferred;
    // With answer_after at 1 the first call compares 1 <= 1 and asks to go on waiting; the second
    // compares 2 <= 1 and gives up. That is why two calls are expected below.
    return ++log->calls <= log->answer_after;
}

// A server that does not answer: the idle callback is called after each idle time; its 0
// gives the command up. Without a callback a reply is waited for as long as it takes.
TEST(FtpIdle, CallbackDecidesAboutWaitingForAReply)
{
    FakeServer server([](Peer& p) {
        greet(p);
        p.command(); // CDUP: no answer
        p.command(); // PWD: answered late
        // Three times the idle time set below, so the reply comes well after a wait with a
        // callback could have been given up.
        usleep(300 * 1000);
        p.send("257 \"/\"\r\n");
        p.answer("221 bye\r\n");
    });
    FtpConnection* c = open_session(server);
    ASSERT_NE(c, nullptr);
    CallbackLog log;
    FtpOptions(FTP_OPT_IDLETIME, 100, c);
    FtpOptions(FTP_OPT_CALLBACK, reinterpret_cast<long>(&log_callback), c);
    FtpOptions(FTP_OPT_CALLBACKARG, reinterpret_cast<long>(&log), c);
    std::string err = fwtest::capture_stderr([&] { EXPECT_EQ(FtpCDUp(c), 0); });
    // Giving up through the callback is reported as a time-out and makes the command fail, about
    // two idle times of 100 ms after it was sent.
    EXPECT_EQ(err, "Control socket read failed: Connection timed out\n");
    EXPECT_EQ(log.calls, 2);
    EXPECT_EQ(log.seen, c);
    // Nothing is transferred on the control connection, so the callback is handed 0 in place of
    // the -1 preset in the log.
    EXPECT_EQ(log.transferred, 0);
    FtpOptions(FTP_OPT_CALLBACK, 0, c);
    char buf[8];
    // The session is still usable after the abandoned command, because the server never answers
    // CDUP; the next reply to arrive belongs to PWD.
    EXPECT_EQ(FtpPwd(buf, sizeof buf, c), 1);
    EXPECT_STREQ(buf, "/");
    // Still 2, so the removed callback was not called during the late reply.
    EXPECT_EQ(log.calls, 2);
    FtpQuit(c);
    EXPECT_EQ(server.finish(), "CDUP\r\nPWD\r\nQUIT\r\n");
}

} // namespace
