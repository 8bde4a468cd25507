// The FTP client's data connections against scripted servers: passive and active channels,
// ASCII and image transfers, closing replies, hostile and failing peers, local file failures.
#include "firmware/ftp.h"

#include "ftp_support.h"
#include "fwtest.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <regex>
#include <string>

using ftptest::FakeServer;
using ftptest::Peer;

namespace {

using Serve = std::function<void(int data)>;

void greet(Peer& p)
{
    p.send("220 ready\r\n");
}

// TYPE, PASV (naming `address`), the transfer command; `serve` then has the data connection.
void passive_transfer(
    Peer& p, const Serve& serve, const std::string& final_reply = "226 Done\r\n", const char* address = "127,0,0,1")
{
    int data = p.passive_data("150 Opening data connection\r\n", address);
    serve(data);
    close(data);
    p.send(final_reply);
}

// TYPE, PORT, the transfer command; the server connects to the client.
void active_transfer(Peer& p, const Serve& serve, const std::string& final_reply = "226 Done\r\n")
{
    p.answer("200 Type set\r\n");
    std::string port = p.answer("200 PORT ok\r\n");
    p.command();
    p.send("150 Opening data connection\r\n");
    int data = Peer::connect_port(port);
    if (data < 0)
        _exit(3);
    serve(data);
    close(data);
    p.send(final_reply);
}

Serve send_data(std::string bytes)
{
    return [bytes](int d) { Peer::send_on(d, bytes); };
}

// The bytes of an upload, as a note in the report.
Serve receive_data(Peer& p)
{
    return [&p](int d) { p.note("data " + Peer::receive_all(d)); };
}

void quit(Peer& p)
{
    p.answer("221 bye\r\n");
}

FtpConnection* open_session(const FakeServer& server)
{
    FtpConnection* c = nullptr;
    EXPECT_EQ(FtpConnect(server.address().c_str(), &c), 1);
    return c;
}

std::string binary_pattern(size_t n)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>((i * 7 + i / 256) & 0xFF);
    return s;
}

// What an ASCII upload must put on the wire: every LF gets a CR unless one is there.
std::string with_crlf(const std::string& text)
{
    std::string out;
    char last = 0;
    for (char ch : text) {
        if (ch == '\n' && last != '\r')
            out += '\r';
        out += ch;
        last = ch;
    }
    return out;
}

TEST(FtpTransfer, ImageDownloadAndUploadPassive)
{
    fwtest::TempRoot root;
    const std::string content = binary_pattern(70000);
    fwtest::write_file(root.file("up.bin"), content);
    int fds = fwtest::open_fd_count();
    {
        FakeServer server([&](Peer& p) {
            greet(p);
            passive_transfer(p, send_data(content));
            passive_transfer(p, receive_data(p));
            quit(p);
        });
        FtpConnection* c = open_session(server);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(FtpGet(root.file("down.bin").c_str(), "remote.bin", FTP_IMAGE, c), 1);
        EXPECT_STREQ(FtpLastResponse(c), "226 Done\n");
        EXPECT_EQ(FtpPut(root.file("up.bin").c_str(), "stored.bin", FTP_IMAGE, c), 1);
        FtpQuit(c);
        EXPECT_EQ(server.finish(),
            "TYPE I\r\nPASV\r\nRETR remote.bin\r\nTYPE I\r\nPASV\r\nSTOR stored.bin\r\n"
            "# data "
                + content + "\nQUIT\r\n");
        EXPECT_TRUE(server.ok());
    }
    EXPECT_EQ(fwtest::read_file(root.file("down.bin")), content);
    EXPECT_EQ(fwtest::open_fd_count(), fds);
}

// The address in the PASV reply is not trusted: the data connection goes to the control
// connection's peer (the fake server listens on 127.0.0.1 only, the reply names 127.0.0.2).
TEST(FtpTransfer, PassiveConnectsToTheControlPeer)
{
    fwtest::TempRoot root;
    FakeServer server([](Peer& p) {
        greet(p);
        passive_transfer(p, send_data("payload"), "226 Done\r\n", "127,0,0,2");
        quit(p);
    });
    FtpConnection* c = open_session(server);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(FtpGet(root.file("f").c_str(), "f", FTP_IMAGE, c), 1);
    FtpQuit(c);
    server.finish();
    EXPECT_EQ(fwtest::read_file(root.file("f")), "payload");
}

TEST(FtpTransfer, MalformedPassiveReplies)
{
    fwtest::TempRoot root;
    for (const char* reply : { "227 Entering Passive Mode 127,0,0,1,4,1\r\n", "227 (127,0,0,1,4)\r\n",
             "227 (127,0,0,1,4,x)\r\n", "502 No passive mode\r\n" }) {
        SCOPED_TRACE(reply);
        int fds = fwtest::open_fd_count();
        FakeServer server([reply](Peer& p) {
            greet(p);
            p.answer("200 Type set\r\n");
            p.answer(reply);
            quit(p);
        });
        FtpConnection* c = open_session(server);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(FtpGet(root.file("f").c_str(), "f", FTP_IMAGE, c), 0);
        std::string last = reply;
        EXPECT_EQ(FtpLastResponse(c), last.replace(last.size() - 2, 2, "\n"));
        EXPECT_EQ(c->data, nullptr);
        FtpQuit(c);
        EXPECT_EQ(server.finish(), "TYPE I\r\nPASV\r\nQUIT\r\n");
        EXPECT_EQ(fwtest::open_fd_count(), fds);
    }
}

// A passive reply naming a port where nobody listens: the data connection fails, nothing is
// left open.
TEST(FtpTransfer, PassiveDataConnectionRefused)
{
    fwtest::TempRoot root;
    int l = ftptest::listen_loopback();
    const int port = ftptest::local_port(l);
    close(l); // nobody listens there now
    const std::string reply = "227 Entering Passive Mode (127,0,0,1," + std::to_string(port >> 8) + ","
        + std::to_string(port & 255) + ")\r\n";
    int fds = fwtest::open_fd_count();
    FakeServer server([&reply](Peer& p) {
        greet(p);
        p.answer("200 Type set\r\n");
        p.answer(reply);
        quit(p);
    });
    FtpConnection* c = open_session(server);
    ASSERT_NE(c, nullptr);
    std::string err = fwtest::capture_stderr([&] { EXPECT_EQ(FtpGet(root.file("f").c_str(), "f", FTP_IMAGE, c), 0); });
    EXPECT_EQ(err, "connect: Connection refused\n");
    EXPECT_EQ(FtpLastResponse(c), reply.substr(0, reply.size() - 2) + "\n");
    EXPECT_EQ(c->data, nullptr);
    FtpQuit(c);
    EXPECT_EQ(server.finish(), "TYPE I\r\nPASV\r\nQUIT\r\n");
    EXPECT_EQ(fwtest::open_fd_count(), fds);
}

// ASCII downloads: CR LF becomes LF (also split across segments), a bare CR stays, a line
// longer than the transfer buffer arrives whole, the last line may lack its line end.
TEST(FtpTransfer, AsciiDownloadConvertsLineEnds)
{
    fwtest::TempRoot root;
    const std::string long_line(20000, 'x');
    FakeServer server([&](Peer& p) {
        greet(p);
        passive_transfer(p, [&](int d) {
            Peer::send_on(d, "one\r\ntwo\r\n" + long_line + "\r\nbare\rcr\r\nsplit\r");
            usleep(50 * 1000);
            Peer::send_on(d, "\nlf only\nend");
        });
        quit(p);
    });
    FtpConnection* c = open_session(server);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(FtpGet(root.file("t.txt").c_str(), "t.txt", FTP_ASCII, c), 1);
    FtpQuit(c);
    EXPECT_EQ(server.finish(), "TYPE A\r\nPASV\r\nRETR t.txt\r\nQUIT\r\n");
    EXPECT_EQ(fwtest::read_file(root.file("t.txt")), "one\ntwo\n" + long_line + "\nbare\rcr\nsplit\nlf only\nend");
}

// FtpRead in ASCII mode hands out one line per call, a long line in pieces of the buffer size
// less one, terminated; CR LF never straddles two pieces.
TEST(FtpTransfer, AsciiReadHandsOutLinesAndPieces)
{
    FakeServer server([](Peer& p) {
        greet(p);
        passive_transfer(p, send_data("0123456789\r\nab\r\n12345\r\nxyz"));
        quit(p);
    });
    FtpConnection* c = open_session(server);
    ASSERT_NE(c, nullptr);
    FtpConnection* d = nullptr;
    ASSERT_EQ(FtpAccess("t", FTP_FILE_READ, FTP_ASCII, c, &d), 1);
    EXPECT_EQ(d->direction, FTP_READ);
    EXPECT_EQ(d->control, c);
    EXPECT_EQ(c->data, d);
    EXPECT_NE(d->buffer, nullptr);
    char buf[8];
    std::string got;
    for (int n; (n = FtpRead(buf, 7, d)) > 0;) {
        EXPECT_EQ(std::strlen(buf), static_cast<size_t>(n));
        got += "[" + std::string(buf, n) + "]";
    }
    EXPECT_EQ(got, "[012345][6789\n][ab\n][12345\n][xyz]");
    EXPECT_EQ(d->transferred, 23);
    EXPECT_EQ(FtpClose(d), 1);
    EXPECT_EQ(c->data, nullptr);
    FtpQuit(c);
    server.finish();
}

// ASCII uploads: LF becomes CR LF, an existing CR LF stays, also when a write ends with the CR
// and the next one starts with the LF; long texts cross the 8192-byte text buffer.
TEST(FtpTransfer, AsciiUploadConvertsLineEnds)
{
    fwtest::TempRoot root;
    std::string text;
    for (int i = 0; i < 3000; ++i)
        text += (i % 3 ? "line\n" : "dos\r\n");
    text += std::string(8191, 'y') + "\n" + std::string(8190, 'z') + "\r\n" + "tail";
    fwtest::write_file(root.file("t.txt"), text);
    FakeServer server([&](Peer& p) {
        greet(p);
        passive_transfer(p, receive_data(p));
        passive_transfer(p, receive_data(p));
        quit(p);
    });
    FtpConnection* c = open_session(server);
    ASSERT_NE(c, nullptr);
    FtpConnection* d = nullptr;
    ASSERT_EQ(FtpAccess("w.txt", FTP_FILE_WRITE, FTP_ASCII, c, &d), 1);
    EXPECT_EQ(d->direction, FTP_WRITE);
    EXPECT_EQ(FtpWrite("line1\r", 6, d), 6);
    EXPECT_EQ(FtpWrite("\nline2\n", 7, d), 7);
    EXPECT_EQ(FtpWrite("\n", 1, d), 1);
    EXPECT_EQ(FtpWrite("x", 0, d), 0);
    EXPECT_EQ(d->transferred, 14);
    // The text buffer full just before a line feed that needs its CR, and full with the CR.
    const std::string full = std::string(8192, 'f') + "\n", one_less = std::string(8191, 'o') + "\n";
    EXPECT_EQ(FtpWrite(full.data(), static_cast<int>(full.size()), d), 8193);
    EXPECT_EQ(FtpWrite(one_less.data(), static_cast<int>(one_less.size()), d), 8192);
    EXPECT_EQ(FtpRead(&text[0], 1, d), 0); // not a read connection
    EXPECT_EQ(FtpClose(d), 1);
    EXPECT_EQ(FtpPut(root.file("t.txt").c_str(), "t.txt", FTP_ASCII, c), 1);
    FtpQuit(c);
    EXPECT_EQ(server.finish(),
        "TYPE A\r\nPASV\r\nSTOR w.txt\r\n# data line1\r\nline2\r\n\r\n" + std::string(8192, 'f') + "\r\n"
            + std::string(8191, 'o')
            + "\r\n\n"
              "TYPE A\r\nPASV\r\nSTOR t.txt\r\n# data "
            + with_crlf(text) + "\nQUIT\r\n");
}

TEST(FtpTransfer, ActiveModeDownloadAndUpload)
{
    fwtest::TempRoot root;
    const std::string content = binary_pattern(30000);
    fwtest::write_file(root.file("up.bin"), content);
    int fds = fwtest::open_fd_count();
    std::string report;
    {
        FakeServer server([&](Peer& p) {
            greet(p);
            active_transfer(p, send_data(content));
            active_transfer(p, receive_data(p));
            quit(p);
        });
        FtpConnection* c = open_session(server);
        ASSERT_NE(c, nullptr);
        ASSERT_EQ(FtpOptions(FTP_OPT_CONNMODE, FTP_ACTIVE, c), 1);
        EXPECT_EQ(FtpGet(root.file("down.bin").c_str(), "r.bin", FTP_IMAGE, c), 1);
        EXPECT_EQ(FtpPut(root.file("up.bin").c_str(), "s.bin", FTP_IMAGE, c), 1);
        FtpQuit(c);
        report = server.finish();
        EXPECT_TRUE(server.ok());
    }
    const std::string upload = "# data " + content + "\n";
    auto at = report.find(upload);
    ASSERT_NE(at, std::string::npos);
    report.erase(at, upload.size());
    EXPECT_TRUE(std::regex_match(report,
        std::regex("TYPE I\r\nPORT 127,0,0,1,[0-9]+,[0-9]+\r\nRETR r.bin\r\n"
                   "TYPE I\r\nPORT 127,0,0,1,[0-9]+,[0-9]+\r\nSTOR s.bin\r\n"
                   "QUIT\r\n")))
        << report;
    EXPECT_EQ(fwtest::read_file(root.file("down.bin")), content);
    EXPECT_EQ(fwtest::open_fd_count(), fds);
}

// In active mode a refusal that arrives together with the preliminary reply is seen at once,
// and one that follows it ends the wait for the connection as well.
TEST(FtpTransfer, ActiveModeRefusalEndsTheWait)
{
    fwtest::TempRoot root;
    for (bool same_segment : { true, false }) {
        SCOPED_TRACE(same_segment ? "same segment" : "later");
        int fds = fwtest::open_fd_count();
        FakeServer server([same_segment](Peer& p) {
            greet(p);
            p.answer("200 Type set\r\n");
            p.answer("200 PORT ok\r\n");
            p.command();
            if (same_segment) {
                p.send("150 Opening data connection\r\n425 Cannot open data connection\r\n");
            } else {
                p.send("150 Opening data connection\r\n");
                usleep(200 * 1000);
                p.send("425 Cannot open data connection\r\n");
            }
            quit(p);
        });
        FtpConnection* c = open_session(server);
        ASSERT_NE(c, nullptr);
        FtpOptions(FTP_OPT_CONNMODE, FTP_ACTIVE, c);
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(FtpGet(root.file("f").c_str(), "f", FTP_IMAGE, c), 0);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
        EXPECT_STREQ(FtpLastResponse(c), "425 Cannot open data connection\n");
        EXPECT_EQ(c->data, nullptr);
        FtpQuit(c);
        std::string report = server.finish();
        EXPECT_TRUE(std::regex_match(report, std::regex("TYPE I\r\nPORT [0-9,]+\r\nRETR f\r\nQUIT\r\n"))) << report;
        EXPECT_EQ(fwtest::open_fd_count(), fds);
    }
}

// A transfer whose closing reply is no 2xx reply failed, whatever moved before.
TEST(FtpTransfer, NegativeClosingReplyFailsTheTransfer)
{
    fwtest::TempRoot root;
    fwtest::write_file(root.file("up.txt"), "data\n");
    FakeServer server([](Peer& p) {
        greet(p);
        passive_transfer(p, send_data("partial"), "426 Connection closed; transfer aborted.\r\n");
        passive_transfer(p, Peer::wait_closed, "451 Local error in processing.\r\n");
        passive_transfer(p, send_data("a\r\n"), "426 Aborted.\r\n");
        quit(p);
    });
    FtpConnection* c = open_session(server);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(FtpGet(root.file("f").c_str(), "f", FTP_IMAGE, c), 0);
    EXPECT_STREQ(FtpLastResponse(c), "426 Connection closed; transfer aborted.\n");
    EXPECT_EQ(fwtest::read_file(root.file("f")), "partial");
    EXPECT_EQ(FtpPut(root.file("up.txt").c_str(), "up.txt", FTP_ASCII, c), 0);
    EXPECT_STREQ(FtpLastResponse(c), "451 Local error in processing.\n");
    EXPECT_EQ(FtpDir(root.file("list").c_str(), nullptr, c), 0);
    FtpQuit(c);
    EXPECT_EQ(server.finish(),
        "TYPE I\r\nPASV\r\nRETR f\r\nTYPE A\r\nPASV\r\nSTOR up.txt\r\n"
        "TYPE A\r\nPASV\r\nLIST\r\nQUIT\r\n");
}

// A server that drops everything in the middle of a download: the client fails, keeps what it
// received, and holds no descriptor or record.
TEST(FtpTransfer, ConnectionDroppedMidTransfer)
{
    fwtest::TempRoot root;
    int fds = fwtest::open_fd_count();
    FakeServer server([](Peer& p) {
        greet(p);
        int d = p.passive_data();
        Peer::send_on(d, std::string(1000, 'q'));
        // the script ends: data and control connection close without a closing reply
    });
    FtpConnection* c = open_session(server);
    ASSERT_NE(c, nullptr);
    std::string err = fwtest::capture_stderr([&] { EXPECT_EQ(FtpGet(root.file("f").c_str(), "f", FTP_IMAGE, c), 0); });
    EXPECT_EQ(err, "Control socket read failed: Connection closed by the server\n");
    EXPECT_EQ(fwtest::read_file(root.file("f")), std::string(1000, 'q'));
    FtpQuit(c);
    server.finish();
    EXPECT_EQ(fwtest::open_fd_count(), fds);
}

// An upload whose data connection the server drops: the send fails and the transfer reports
// the short write.
TEST(FtpTransfer, UploadToDroppedDataConnection)
{
    fwtest::TempRoot root;
    fwtest::write_file(root.file("big"), std::string(4 << 20, 'b'));
    int fds = fwtest::open_fd_count();
    for (char mode : { FTP_IMAGE, FTP_ASCII }) {
        FakeServer server([](Peer& p) {
            greet(p);
            passive_transfer(
                p,
                [](int d) {
                    linger reset{ 1, 0 };
                    setsockopt(d, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
                },
                "426 Aborted.\r\n");
            quit(p);
        });
        FtpConnection* c = open_session(server);
        ASSERT_NE(c, nullptr);
        std::string out
            = fwtest::capture_stdout([&] { EXPECT_EQ(FtpPut(root.file("big").c_str(), "big", mode, c), 0); });
        // The reset may come in the middle of a send, which then reports the part it took.
        std::smatch m;
        if (mode == FTP_IMAGE)
            EXPECT_TRUE(std::regex_match(out, m, std::regex("short write: passed 8192, wrote ([0-9]+)\n"))
                && std::stoi(m[1]) < 8192)
                << out;
        else
            EXPECT_TRUE(std::regex_match(out,
                std::regex("net_write\\([123]\\) returned -1, errno = (32|104)\n"
                           "short write: passed 8192, wrote 0\n")))
                << out;
        EXPECT_STREQ(FtpLastResponse(c), "426 Aborted.\n");
        FtpQuit(c);
        server.finish();
    }
    EXPECT_EQ(fwtest::open_fd_count(), fds);
}

struct CallbackLog {
    int calls = 0;
    int answer_after = 0; // answers non-zero for this many calls, then 0
    std::vector<int> transferred;
};

int log_callback(FtpConnection*, int transferred, void* arg)
{
    auto* log = static_cast<CallbackLog*>(arg);
    log->transferred.push_back(transferred);
    return ++log->calls <= log->answer_after;
}

void install(FtpConnection* c, CallbackLog& log, long idle_ms, long bytes)
{
    FtpOptions(FTP_OPT_CALLBACK, reinterpret_cast<long>(&log_callback), c);
    FtpOptions(FTP_OPT_CALLBACKARG, reinterpret_cast<long>(&log), c);
    FtpOptions(FTP_OPT_IDLETIME, idle_ms, c);
    FtpOptions(FTP_OPT_CALLBACKBYTES, bytes, c);
}

// A download that stalls ends after one idle time when the callback answers 0; what arrived
// is kept, and the server's closing reply decides the result.
TEST(FtpTransfer, StalledDownloadEndsAfterOneIdleTime)
{
    fwtest::TempRoot root;
    FakeServer server([](Peer& p) {
        greet(p);
        passive_transfer(p, [](int d) {
            Peer::send_on(d, "first part");
            Peer::wait_closed(d); // stalls until the client gives up
        });
        quit(p);
    });
    FtpConnection* c = open_session(server);
    ASSERT_NE(c, nullptr);
    CallbackLog log;
    install(c, log, 400, 0);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(FtpGet(root.file("f").c_str(), "f", FTP_IMAGE, c), 1);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(390));
    EXPECT_LT(took, std::chrono::seconds(3));
    EXPECT_EQ(log.transferred, std::vector<int>{ 10 });
    EXPECT_EQ(fwtest::read_file(root.file("f")), "first part");
    FtpQuit(c);
    server.finish();
}

// An upload that the server stops taking: the write gives up after one idle time when the
// callback answers 0, and the transfer fails with the short write.
TEST(FtpTransfer, StalledUploadFails)
{
    fwtest::TempRoot root;
    fwtest::write_file(root.file("big"), std::string(16 << 20, 'b')); // more than the socket buffers
    FakeServer server([](Peer& p) {
        greet(p);
        int d = p.passive_data();
        p.command(); // takes nothing, answers nothing, until the client quits
        close(d);
    });
    FtpConnection* c = open_session(server);
    ASSERT_NE(c, nullptr);
    CallbackLog log;
    install(c, log, 200, 0);
    std::string out = fwtest::capture_stdout(
        [&] { fwtest::capture_stderr([&] { EXPECT_EQ(FtpPut(root.file("big").c_str(), "big", FTP_IMAGE, c), 0); }); });
    // What the socket took of the last chunk before the wait was given up.
    std::smatch m;
    ASSERT_TRUE(std::regex_match(out, m, std::regex("short write: passed 8192, wrote ([0-9]+)\n"))) << out;
    EXPECT_LT(std::stoi(m[1]), 8192);
    ASSERT_EQ(log.transferred.size(), 2u); // the data connection's wait, then the closing reply's
    EXPECT_GT(log.transferred[0], 0);
    EXPECT_EQ(log.transferred[1], 0);
    FtpQuit(c);
    EXPECT_EQ(server.finish(), "TYPE I\r\nPASV\r\nSTOR big\r\nQUIT\r\n");
}

// The byte interval: the callback comes once more than the interval has moved; its 0 ends
// the read. Data connections take the callback only with an idle time or an interval.
TEST(FtpTransfer, ByteIntervalCallbackAndInheritance)
{
    std::string lines;
    for (int i = 0; i < 10; ++i)
        lines += std::string(299, static_cast<char>('a' + i)) + "\n";
    FakeServer server([&](Peer& p) {
        greet(p);
        passive_transfer(p, send_data(lines));
        passive_transfer(p, send_data(lines), "426 Aborted.\r\n");
        passive_transfer(p, send_data("x"));
        quit(p);
    });
    FtpConnection* c = open_session(server);
    ASSERT_NE(c, nullptr);
    CallbackLog log;
    log.answer_after = 100;
    install(c, log, 8000, 1000);
    FtpConnection* d = nullptr;
    char buf[400];
    ASSERT_EQ(FtpAccess("a", FTP_FILE_READ, FTP_ASCII, c, &d), 1);
    EXPECT_EQ(d->idle_callback, &log_callback);
    EXPECT_EQ(d->callback_arg, &log);
    EXPECT_EQ(d->callback_bytes, 1000);
    EXPECT_EQ(d->idle_time.tv_sec, 8);
    int reads = 0;
    while (FtpRead(buf, sizeof buf, d) == 300)
        ++reads;
    EXPECT_EQ(reads, 10);
    EXPECT_EQ(log.transferred, (std::vector<int>{ 1200, 2400 }));
    EXPECT_EQ(FtpClose(d), 1);

    log = CallbackLog{}; // answers 0 at once
    ASSERT_EQ(FtpAccess("b", FTP_FILE_READ, FTP_ASCII, c, &d), 1);
    EXPECT_EQ(FtpRead(buf, sizeof buf, d), 300);
    EXPECT_EQ(FtpRead(buf, sizeof buf, d), 300);
    EXPECT_EQ(FtpRead(buf, sizeof buf, d), 300);
    EXPECT_EQ(FtpRead(buf, sizeof buf, d), 0);
    EXPECT_EQ(log.transferred, std::vector<int>{ 1200 });
    EXPECT_EQ(FtpClose(d), 0);

    // Idle time 0: the control connection's waits end at once and its callback says "wait
    // again"; the data connection gets no callback.
    CallbackLog patient;
    patient.answer_after = 1 << 30;
    install(c, patient, 0, 0);
    ASSERT_EQ(FtpAccess("c", FTP_FILE_READ, FTP_IMAGE, c, &d), 1);
    EXPECT_EQ(d->idle_callback, nullptr);
    EXPECT_EQ(d->buffer, nullptr);
    EXPECT_EQ(d->callback_arg, &patient);
    EXPECT_EQ(FtpClose(d), 1);
    FtpQuit(c);
    server.finish();
}

TEST(FtpTransfer, ListingsToStandardOutputAndFile)
{
    fwtest::TempRoot root;
    FakeServer server([](Peer& p) {
        greet(p);
        passive_transfer(p, send_data("-rw-r--r-- 1 a b 5 Jan 1 a.txt\r\ndrwxr-xr-x 2 a b 0 Jan 1 sub\r\n"));
        passive_transfer(p, send_data("a.txt\r\nsub\r\n"));
        quit(p);
    });
    FtpConnection* c = open_session(server);
    ASSERT_NE(c, nullptr);
    std::string out = fwtest::capture_stdout([&] { EXPECT_EQ(FtpDir(nullptr, "/pub", c), 1); });
    EXPECT_EQ(out, "-rw-r--r-- 1 a b 5 Jan 1 a.txt\ndrwxr-xr-x 2 a b 0 Jan 1 sub\n");
    EXPECT_EQ(FtpNlst(root.file("names").c_str(), "", c), 1);
    EXPECT_EQ(fwtest::read_file(root.file("names")), "a.txt\nsub\n");
    FtpQuit(c);
    EXPECT_EQ(server.finish(), "TYPE A\r\nPASV\r\nLIST /pub\r\nTYPE A\r\nPASV\r\nNLST\r\nQUIT\r\n");
}

// The checks of FtpAccess, in order, and what each leaves in the response buffer.
TEST(FtpTransfer, AccessChecks)
{
    fwtest::TempRoot root;
    const std::string long_path(251, 'p');
    int fds = fwtest::open_fd_count();
    FakeServer server([](Peer& p) {
        greet(p);
        p.answer("200 Type set\r\n"); // type 5
        p.answer("200 Type set\r\n"); // mode X
        p.answer("504 Type not known\r\n"); // mode B refused
        close(Peer::accept_on(p.passive_listener())); // STOR refused
        p.send("553 Not allowed\r\n");
        quit(p);
    });
    FtpConnection* c = open_session(server);
    ASSERT_NE(c, nullptr);
    FtpConnection* sentinel = reinterpret_cast<FtpConnection*>(0x10);
    FtpConnection* d = sentinel;
    EXPECT_EQ(FtpAccess(nullptr, FTP_FILE_READ, FTP_IMAGE, c, &d), 0);
    EXPECT_STREQ(FtpLastResponse(c), "Missing path argument for file transfer\n");
    EXPECT_EQ(FtpAccess(nullptr, FTP_FILE_WRITE, FTP_IMAGE, c, &d), 0);
    EXPECT_EQ(FtpGet(root.file("unused").c_str(), nullptr, FTP_IMAGE, c), 0);
    EXPECT_EQ(FtpAccess("x", 5, FTP_IMAGE, c, &d), 0);
    EXPECT_STREQ(FtpLastResponse(c), "Invalid open type 5\n");
    EXPECT_EQ(FtpAccess(long_path.c_str(), FTP_FILE_READ, FTP_IMAGE, c, &d), 0); // nothing sent
    EXPECT_EQ(FtpAccess("x", FTP_FILE_READ, 'X', c, &d), 0);
    EXPECT_STREQ(FtpLastResponse(c), "Invalid mode X\n");
    EXPECT_EQ(FtpAccess("x", FTP_FILE_READ, 'B', c, &d), 0);
    EXPECT_STREQ(FtpLastResponse(c), "504 Type not known\n");
    EXPECT_EQ(d, sentinel);
    EXPECT_EQ(FtpAccess("x", FTP_FILE_WRITE, FTP_IMAGE, c, &d), 0);
    EXPECT_STREQ(FtpLastResponse(c), "553 Not allowed\n");
    EXPECT_EQ(d, nullptr);
    EXPECT_EQ(c->data, nullptr);
    EXPECT_EQ(FtpAccess("x", FTP_FILE_READ, FTP_IMAGE, nullptr, &d), 0);
    FtpQuit(c);
    EXPECT_EQ(server.finish(), "TYPE I\r\nTYPE X\r\nTYPE B\r\nTYPE I\r\nPASV\r\nSTOR x\r\nQUIT\r\n");
    EXPECT_EQ(fwtest::open_fd_count(), fds);
}

// Closing: a data connection without a control connection answers 1 without a reply; a
// control connection closes its open data connection too; FtpQuit does the same.
TEST(FtpTransfer, ClosingConnections)
{
    int fds = fwtest::open_fd_count();
    FakeServer server([](Peer& p) {
        greet(p);
        for (int i = 0; i < 3; ++i) {
            int d = p.passive_data();
            if (i == 2)
                p.answer("221 bye\r\n");
            Peer::wait_closed(d);
            close(d);
            if (i == 1)
                p.send("226 Done\r\n");
        }
    });
    FtpConnection* c = open_session(server);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(FtpClose(nullptr), 0);
    FtpConnection* d = nullptr;
    ASSERT_EQ(FtpAccess("a", FTP_FILE_READ, FTP_IMAGE, c, &d), 1);
    d->control = nullptr;
    c->data = nullptr;
    EXPECT_EQ(FtpClose(d), 1);
    EXPECT_EQ(FtpWrite("x", 1, nullptr), 0);
    ASSERT_EQ(FtpAccess("b", FTP_FILE_READ, FTP_IMAGE, c, &d), 1);
    EXPECT_EQ(FtpWrite("x", 1, d), 0); // not a write connection
    FtpQuit(d); // does nothing for a data connection
    EXPECT_EQ(c->data, d);
    EXPECT_EQ(FtpClose(d), 1);
    ASSERT_EQ(FtpAccess("c", FTP_FILE_WRITE, FTP_IMAGE, c, &d), 1);
    FtpQuit(c);
    EXPECT_EQ(server.finish(),
        "TYPE I\r\nPASV\r\nRETR a\r\nTYPE I\r\nPASV\r\nRETR b\r\nTYPE I\r\nPASV\r\nSTOR c\r\nQUIT\r\n");
    EXPECT_EQ(fwtest::open_fd_count(), fds);

    FakeServer second([](Peer& p) {
        greet(p);
        int d = p.passive_data();
        Peer::wait_closed(d);
    });
    c = open_session(second);
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(FtpAccess("a", FTP_FILE_READ, FTP_ASCII, c, &d), 1);
    EXPECT_EQ(FtpClose(c), 0);
    second.finish();
    EXPECT_EQ(fwtest::open_fd_count(), fds);
}

// Local files: one that cannot be opened fails before any command; an upload whose file
// cannot be read fails; a download that cannot be written in full fails.
TEST(FtpTransfer, LocalFileFailures)
{
    fwtest::TempRoot root;
    root.file("adir/x");
    FakeServer server([](Peer& p) {
        greet(p);
        passive_transfer(p, [&p](int d) { p.note("received " + std::to_string(Peer::receive_all(d).size())); });
        quit(p);
    });
    FtpConnection* c = open_session(server);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(FtpGet((root.path() + "/missing/dir/f").c_str(), "f", FTP_IMAGE, c), 0);
    EXPECT_STREQ(FtpLastResponse(c), "No such file or directory");
    EXPECT_EQ(FtpPut(root.file("missing").c_str(), "f", FTP_IMAGE, c), 0);
    EXPECT_STREQ(FtpLastResponse(c), "No such file or directory");
    EXPECT_EQ(FtpPut(root.file("adir").c_str(), "f", FTP_IMAGE, c), 0);
    EXPECT_STREQ(FtpLastResponse(c), "Is a directory");
    FtpQuit(c);
    EXPECT_EQ(server.finish(), "TYPE I\r\nPASV\r\nSTOR f\r\n# received 0\nQUIT\r\n");
}

// A download into a file that may not grow beyond 1000 bytes (RLIMIT_FSIZE, in a child).
TEST(FtpTransfer, DownloadBeyondTheFileSizeLimit)
{
    fwtest::TempRoot root;
    const std::string content = binary_pattern(50000);
    FakeServer server([&](Peer& p) {
        greet(p);
        passive_transfer(p, [&](int d) { Peer::send_on(d, content); });
        quit(p);
    });
    std::string target = root.file("limited.bin");
    std::string errors = root.file("stderr.txt");
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        alarm(20);
        signal(SIGXFSZ, SIG_IGN);
        rlimit limit{ 1000, 1000 };
        setrlimit(RLIMIT_FSIZE, &limit);
        FILE* err = freopen(errors.c_str(), "w", stderr);
        FtpConnection* c = nullptr;
        int rc = FtpConnect(server.address().c_str(), &c) ? FtpGet(target.c_str(), "f", FTP_IMAGE, c) : 9;
        if (c)
            FtpQuit(c);
        if (err)
            std::fflush(err);
        _exit(rc);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(fwtest::read_file(errors), "localfile write: File too large\n");
    EXPECT_EQ(fwtest::read_file(target), content.substr(0, 1000));
    server.finish();
}

} // namespace

namespace {

// Connects to the client's PORT from 127.0.0.2, another address of this machine.
int connect_from_other_address(const std::string& port_line)
{
    unsigned v[6];
    if (std::sscanf(port_line.c_str(), "PORT %u,%u,%u,%u,%u,%u", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) != 6)
        return -1;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(0x7F000002u);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<uint16_t>(v[4] * 256 + v[5]));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0
        || ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// In active mode a data connection from another address than the server's is not taken: the
// client closes it and goes on waiting for the server's own.
TEST(FtpTransfer, ActiveModeTakesOnlyTheServersConnection)
{
    fwtest::TempRoot root;
    const std::string content = "the server's data\n";
    int fds = fwtest::open_fd_count();
    std::string report;
    {
        FakeServer server([&](Peer& p) {
            greet(p);
            p.answer("200 Type set\r\n");
            std::string port = p.answer("200 PORT ok\r\n");
            p.command();
            p.send("150 Opening data connection\r\n");
            int other = connect_from_other_address(port);
            if (other < 0)
                _exit(3);
            Peer::send_on(other, "injected by another host\n");
            // The client closes the foreign connection without reading from it.
            char byte;
            p.note(::read(other, &byte, 1) <= 0 ? "other closed" : "other read");
            close(other);
            int data = Peer::connect_port(port);
            if (data < 0)
                _exit(4);
            Peer::send_on(data, content);
            close(data);
            p.send("226 Done\r\n");
            quit(p);
        });
        FtpConnection* c = open_session(server);
        ASSERT_NE(c, nullptr);
        ASSERT_EQ(FtpOptions(FTP_OPT_CONNMODE, FTP_ACTIVE, c), 1);
        EXPECT_EQ(FtpGet(root.file("down.txt").c_str(), "r.txt", FTP_IMAGE, c), 1);
        FtpQuit(c);
        report = server.finish();
        EXPECT_TRUE(server.ok());
    }
    EXPECT_TRUE(std::regex_match(
        report, std::regex("TYPE I\r\nPORT 127,0,0,1,[0-9]+,[0-9]+\r\nRETR r.txt\r\n# other closed\nQUIT\r\n")))
        << report;
    EXPECT_EQ(fwtest::read_file(root.file("down.txt")), content);
    EXPECT_EQ(fwtest::open_fd_count(), fds);
}

} // namespace
