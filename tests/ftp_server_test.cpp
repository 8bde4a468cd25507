// The FTP client against real servers of the distribution, started for each test on
// 127.0.0.1 with a folder of its own: pyftpdlib (user and password) and vsftpd (anonymous,
// stores ASCII uploads as they arrive on the wire).
#include "firmware/ftp.h"

#include "ftp_support.h"
#include "fwtest.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

using ftptest::RealServer;

namespace {

// Drives the client through two parameterised suites, one for file transfers and listings, the
// other for commands and the one-call functions. Session starts a server and logs in, so a test
// gets a ready control connection and also direct access to the server's folder on disk. Most
// steps therefore check two things: what the client call returned, and what really lies in that
// folder or in the local copy. Each test creates its TempRoot first, because the server's folder
// is placed inside it.
struct Login {
    const char* user;
    const char* password;
};

// Any kind other than "vsftpd" gets the named account, so a further server kind would need that
// same account or a case of its own here.
Login login_for(const std::string& kind)
{
    return kind == "vsftpd" ? Login{ "anonymous", "test@example" } : Login{ "tester", "secret" };
}

// The i / 251 term keeps the data from simply repeating every 256 bytes: s[0] is 0, but s[256] is
// (3328 + 1) & 0xFF = 1. The pattern also holds CR (s[1] = 13) and LF (s[178] = 2314 & 0xFF = 10),
// so a line-end conversion wrongly applied to an image transfer would change it.
std::string binary_pattern(size_t n)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>((i * 13 + i / 251) & 0xFF);
    return s;
}

// Sorting makes the comparison independent of the order in which a server lists its files.
// std::getline removes only the LF, so a CR left over by the client would stay in the line and
// fail the comparison. A last line without a line end still counts.
std::vector<std::string> sorted_lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    return lines;
}

// A logged-in session with a fresh server.
class Session {
public:
    Session(const std::string& kind, const fwtest::TempRoot& root)
        : server_(std::make_unique<RealServer>(kind, root.path() + "/srv"))
    {
        Login l = login_for(kind);
        // A constructor cannot use ASSERT, so failure is reported through c(): a refused login
        // closes the connection and resets the pointer. Tests check c() for null before going on.
        if (FtpConnect(server_->address().c_str(), &c_) == 1 && FtpLogin(l.user, l.password, c_) != 1) {
            FtpQuit(c_);
            c_ = nullptr;
        }
    }
    ~Session()
    {
        // This body runs before the members are destroyed, so the server object still exists while
        // the client says QUIT.
        if (c_)
            FtpQuit(c_);
    }
    // The Session keeps ownership; callers must not quit this connection themselves.
    FtpConnection* c() const { return c_; }
    const RealServer& server() const { return *server_; }

private:
    std::unique_ptr<RealServer> server_;
    FtpConnection* c_ = nullptr;
};

struct TransferParam {
    const char* kind;
    int mode;
};

// Gives each combination a readable test name, such as "vsftpd_active". GoogleTest requires these
// names to be unique, so a second entry with the same kind and mode would clash.
std::string name_of(const testing::TestParamInfo<TransferParam>& info)
{
    return std::string(info.param.kind) + (info.param.mode == FTP_ACTIVE ? "_active" : "_passive");
}

class FtpRealTransfer : public testing::TestWithParam<TransferParam> { };

// Image and ASCII transfers both ways, byte for byte, in the connection mode of the parameter;
// listings; and no descriptor left behind.
TEST_P(FtpRealTransfer, FilesAndListings)
{
    const std::string kind = GetParam().kind;
    fwtest::TempRoot root;
    const std::string binary = binary_pattern(300000);
    // Mixes a bare LF, a CR LF, a line longer than the client's 8192-byte text buffer and a last
    // line without a line end.
    const std::string text = "one\ntwo\r\nthree\n" + std::string(10000, 'L') + "\nlast";
    fwtest::write_file(root.file("up.bin"), binary);
    fwtest::write_file(root.file("up.txt"), text);
    fwtest::write_file(root.file("empty"), "");
    // Counted before the server and the session exist. The inner block ends both before the second
    // count, so whatever they opened must be closed again by then.
    int fds = fwtest::open_fd_count();
    {
        Session s(kind, root);
        ASSERT_NE(s.c(), nullptr);
        ASSERT_EQ(FtpOptions(FTP_OPT_CONNMODE, GetParam().mode, s.c()), 1);
        fwtest::write_file(s.server().file("d.txt"), "alpha\nbeta\r\ngamma\n");

        EXPECT_EQ(FtpPut(root.file("up.bin").c_str(), "b.bin", FTP_IMAGE, s.c()), 1);
        EXPECT_EQ(fwtest::read_file(s.server().file("b.bin")), binary);
        EXPECT_EQ(FtpGet(root.file("down.bin").c_str(), "b.bin", FTP_IMAGE, s.c()), 1);
        EXPECT_EQ(fwtest::read_file(root.file("down.bin")), binary);
        EXPECT_EQ(FtpPut(root.file("empty").c_str(), "e", FTP_IMAGE, s.c()), 1);
        EXPECT_EQ(FtpGet(root.file("e").c_str(), "e", FTP_IMAGE, s.c()), 1);
        EXPECT_EQ(fwtest::read_file(root.file("e")), "");

        // ASCII: the client sends CR LF line ends; pyftpdlib stores the system's line ends,
        // vsftpd the bytes as sent. Downloads arrive with the local line ends either way.
        EXPECT_EQ(FtpPut(root.file("up.txt").c_str(), "t.txt", FTP_ASCII, s.c()), 1);
        // The expected text after conversion: CR LF has become LF, and the last line still has no
        // line end.
        const std::string lines = "one\ntwo\nthree\n" + std::string(10000, 'L') + "\nlast";
        EXPECT_EQ(fwtest::read_file(s.server().file("t.txt")),
            kind == "vsftpd" ? "one\r\ntwo\r\nthree\r\n" + std::string(10000, 'L') + "\r\nlast" : lines);
        EXPECT_EQ(FtpGet(root.file("d.txt").c_str(), "d.txt", FTP_ASCII, s.c()), 1);
        EXPECT_EQ(fwtest::read_file(root.file("d.txt")), "alpha\nbeta\ngamma\n");
        EXPECT_EQ(FtpGet(root.file("t.txt").c_str(), "t.txt", FTP_ASCII, s.c()), 1);
        EXPECT_EQ(fwtest::read_file(root.file("t.txt")), lines);

        EXPECT_EQ(FtpNlst(root.file("names").c_str(), nullptr, s.c()), 1);
        EXPECT_EQ(sorted_lines(fwtest::read_file(root.file("names"))),
            (std::vector<std::string>{ "b.bin", "d.txt", "e", "t.txt" }));
        EXPECT_EQ(FtpDir(root.file("list").c_str(), nullptr, s.c()), 1);
        std::vector<std::string> names;
        for (const std::string& line : sorted_lines(fwtest::read_file(root.file("list")))) {
            EXPECT_EQ(line.substr(0, 10), "-rw-r--r--") << line;
            // The name is what follows the last space, which works because none of the files here
            // has a space in its name.
            names.push_back(line.substr(line.find_last_of(' ') + 1));
        }
        // The lines were sorted by their whole text, in which other columns precede the name, so
        // the names need sorting again.
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{ "b.bin", "d.txt", "e", "t.txt" }));
        EXPECT_EQ(FtpGet(root.file("missing").c_str(), "no-such-file", FTP_IMAGE, s.c()), 0);
        EXPECT_EQ(std::string(FtpLastResponse(s.c())).substr(0, 4), "550 ");
    }
    EXPECT_EQ(fwtest::open_fd_count(), fds);
}

INSTANTIATE_TEST_SUITE_P(Servers, FtpRealTransfer,
    testing::Values(TransferParam{ "pyftpdlib", FTP_PASSIVE }, TransferParam{ "pyftpdlib", FTP_ACTIVE },
        TransferParam{ "vsftpd", FTP_PASSIVE }, TransferParam{ "vsftpd", FTP_ACTIVE }),
    name_of);

class FtpRealSession : public testing::TestWithParam<const char*> { };

// Directories, rename, delete, size, modification time, system type, SITE, the greeting and
// refusals, as the server answers them.
TEST_P(FtpRealSession, CommandsAndReplies)
{
    const std::string kind = GetParam();
    fwtest::TempRoot root;
    Session s(kind, root);
    ASSERT_NE(s.c(), nullptr);
    FtpConnection* c = s.c();
    // vsftpd reports the real path of its folder, while pyftpdlib presents the folder as "/". That
    // is why sub is spelled out for pyftpdlib: appending to home would give "//sub".
    const std::string home = kind == "vsftpd" ? root.path() + "/srv" : "/";
    const std::string sub = kind == "vsftpd" ? home + "/sub" : "/sub";
    fwtest::write_file(s.server().file("f.bin"), std::string(12345, 'f'));
    utimbuf when{ 1614834367, 1614834367 }; // 2021-03-04 05:06:07 UTC
    ASSERT_EQ(utime(s.server().file("f.bin").c_str(), &when), 0);

    char buf[512];
    EXPECT_EQ(FtpSysType(buf, sizeof buf, c), 1);
    EXPECT_STREQ(buf, "UNIX");
    EXPECT_EQ(FtpPwd(buf, sizeof buf, c), 1);
    // Comparing with a std::string compares the characters. Against a literal, EXPECT_EQ would
    // compare two pointers, hence EXPECT_STREQ elsewhere.
    EXPECT_EQ(buf, home);
    EXPECT_EQ(FtpMkdir("sub", c), 1);
    EXPECT_EQ(FtpChdir("sub", c), 1);
    EXPECT_EQ(FtpPwd(buf, sizeof buf, c), 1);
    EXPECT_EQ(buf, sub);
    EXPECT_EQ(FtpCDUp(c), 1);
    EXPECT_EQ(FtpPwd(buf, sizeof buf, c), 1);
    EXPECT_EQ(buf, home);
    EXPECT_EQ(FtpChdir("no-such-dir", c), 0);
    EXPECT_EQ(std::string(FtpLastResponse(c)).substr(0, 4), "550 ");
    EXPECT_EQ(FtpRmdir("sub", c), 1);
    EXPECT_FALSE(fwtest::file_exists(s.server().file("sub")));

    int size = 0;
    EXPECT_EQ(FtpSize("f.bin", &size, FTP_IMAGE, c), 1);
    EXPECT_EQ(size, 12345);
    EXPECT_EQ(FtpModDate("f.bin", buf, sizeof buf, c), 1);
    EXPECT_STREQ(buf, "20210304050607\n");
    EXPECT_EQ(FtpRename("f.bin", "g.bin", c), 1);
    EXPECT_TRUE(fwtest::file_exists(s.server().file("g.bin")));
    // The previous rename took f.bin away, so the same source must now be refused.
    EXPECT_EQ(FtpRename("f.bin", "h.bin", c), 0);
    EXPECT_EQ(FtpDelete("g.bin", c), 1);
    EXPECT_FALSE(fwtest::file_exists(s.server().file("g.bin")));
    EXPECT_EQ(FtpDelete("g.bin", c), 0);
    EXPECT_EQ(std::string(FtpLastResponse(c)).substr(0, 4), "550 ");

    // SITE HELP: pyftpdlib answers with several lines; vsftpd refuses SITE to anonymous users.
    EXPECT_EQ(FtpSite("HELP", c), kind == "vsftpd" ? 0 : 1);
    // Of a reply with several lines, the client keeps the last one as its response.
    EXPECT_STREQ(
        FtpLastResponse(c), kind == "vsftpd" ? "550 Permission denied.\n" : "214 Help SITE command successful.\n");

    // vsftpd greets with several lines.
    FtpConnection* second = nullptr;
    // The first session's greeting has long been replaced by later replies, so a new connection is
    // needed to see one.
    ASSERT_EQ(FtpConnect(s.server().address().c_str(), &second), 1);
    if (kind == "vsftpd")
        EXPECT_STREQ(FtpLastResponse(second), "220 \n");
    else
        EXPECT_EQ(std::string(FtpLastResponse(second)).substr(0, 4), "220 ");
    EXPECT_EQ(FtpLogin("nobody-known", "wrong", second), 0);
    // Only the reply class is compared, so the exact refusal code may differ between servers.
    EXPECT_EQ(FtpLastResponse(second)[0], '5');
    FtpQuit(second);
}

// The one-call transfers against the real server, and a refused login.
TEST_P(FtpRealSession, OneCallTransfers)
{
    const std::string kind = GetParam();
    fwtest::TempRoot root;
    RealServer server(kind, root.path() + "/srv");
    const bool anonymous = kind == "vsftpd";
    Login l = login_for(kind);
    const char* user = anonymous ? "" : l.user;
    const char* password = anonymous ? "" : l.password;
    const std::string content = binary_pattern(100000);
    fwtest::write_file(root.file("up.bin"), content);
    char reply[256];
    // The server is already running here, so its descriptors belong to the baseline and only those
    // left by the one-call functions would show.
    int fds = fwtest::open_fd_count();
    // The one-call functions return 0 for success and a negative number for failure, whereas the
    // Ftp functions return 1 and 0.
    EXPECT_EQ(
        Mlv_FtpPut("127.0.0.1", server.port(), user, password, 'I', root.file("up.bin").c_str(), "s.bin", reply), 0);
    EXPECT_STREQ(reply, "");
    EXPECT_EQ(fwtest::read_file(server.file("s.bin")), content);
    EXPECT_EQ(
        Mlv_FtpGet("127.0.0.1", server.port(), user, password, 'I', root.file("back.bin").c_str(), "s.bin", reply), 0);
    EXPECT_EQ(fwtest::read_file(root.file("back.bin")), content);
    EXPECT_EQ(Mlv_FtpDir("127.0.0.1", server.port(), user, password, nullptr, root.file("list").c_str(), reply), 0);
    std::string list = fwtest::read_file(root.file("list"));
    // Only s.bin was stored, so the listing must end with it; the seven characters are the space,
    // the five of the name and the line feed.
    EXPECT_EQ(list.substr(list.size() - 7), " s.bin\n") << list;
    EXPECT_EQ(
        Mlv_FtpGet("127.0.0.1", server.port(), user, password, 'I', root.file("x").c_str(), "missing", reply), -6);
    EXPECT_EQ(std::string(reply).substr(0, 4), "550 ");
    // A refused login gives -5, distinct from the -6 of the failed transfer above, and the reply
    // text comes without a line end.
    EXPECT_EQ(Mlv_FtpDir("127.0.0.1", server.port(), "nobody-known", "wrong", nullptr, nullptr, reply), -5);
    EXPECT_STREQ(reply, anonymous ? "530 This FTP server is anonymous only." : "530 Authentication failed.");
    EXPECT_EQ(fwtest::open_fd_count(), fds);
}

INSTANTIATE_TEST_SUITE_P(Servers, FtpRealSession, testing::Values("pyftpdlib", "vsftpd"),
    [](const testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

} // namespace
