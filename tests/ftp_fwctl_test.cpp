// fwctl ftp get|put|ls against pyftpdlib: transfers in both connection modes, the password
// from a file or the environment (never from the command line), failures with code, meaning
// and the server's reply.
#include "ftp_support.h"
#include "fwtest.h"

#include <gtest/gtest.h>

#include <string>

using ftptest::RealServer;

namespace {

// Builds one shell command line. The arguments are appended unquoted, so the shell splits them at
// spaces and a path with a space in it would break into two.
std::string fwctl(const std::string& args)
{
    return fwtest::program_command("fwctl") + " " + args;
}

TEST(FwctlFtp, GetPutAndListInBothModes)
{
    fwtest::TempRoot root;
    RealServer server("pyftpdlib", root.path() + "/srv");
    // The file ends in a line feed, yet the login must match the bare "secret" given through the
    // environment below, so the line end must not count as part of the password.
    fwtest::write_file(root.file("pw"), "secret\n");
    fwtest::write_file(root.file("up.txt"), "one\ntwo\n");
    const std::string target = server.address();
    const std::string login = " --user tester --password-file " + root.file("pw");
    std::string out;
    // An empty mode leaves the default connection mode. The r.txt uploaded here stays on the
    // server, and the JSON listing and the anonymous get after the loop depend on it.
    for (const char* mode : { "", " --active" }) {
        SCOPED_TRACE(mode);
        EXPECT_EQ(
            fwtest::run_command(
                fwctl("ftp put " + target + " r.txt " + root.file("up.txt") + " --ascii" + login + mode), &out, true),
            0);
        // The count is the size of the local file: "one\ntwo\n" is 8 bytes, although --ascii sends
        // each line end as CR LF, which makes 10 on the wire.
        EXPECT_EQ(out, "sent " + root.file("up.txt") + " -> r.txt (8 bytes)\n");
        EXPECT_EQ(fwtest::read_file(server.file("r.txt")), "one\ntwo\n");
        EXPECT_EQ(fwtest::run_command(
                      fwctl("ftp get " + target + " r.txt " + root.file("back.txt") + login + mode), &out, true),
            0);
        EXPECT_EQ(out, "received r.txt -> " + root.file("back.txt") + " (8 bytes)\n");
        EXPECT_EQ(fwtest::read_file(root.file("back.txt")), "one\ntwo\n");
        // The assignment stands before the command, so the shell sets the variable for this one
        // run only.
        EXPECT_EQ(fwtest::run_command(
                      "FWCTL_FTP_PASSWORD=secret " + fwctl("ftp ls " + target + " --user tester" + mode), &out, true),
            0);
        // Owner, size and time in a listing line vary, so only its fixed ends are compared: the 10
        // characters of type and permissions, and the name with its line feed.
        EXPECT_EQ(out.substr(0, 10), "-rw-r--r--") << out;
        EXPECT_EQ(out.substr(out.size() - 7), " r.txt\n") << out;
    }
    EXPECT_EQ(fwtest::run_command(fwctl("--json ftp ls " + target + login), &out, true), 0);
    EXPECT_EQ(out.substr(0, 27), "{\"result\": 0, \"listing\": [\"") << out;
    EXPECT_EQ(out.substr(out.size() - 10), " r.txt\"]}\n") << out;
    // Anonymous login, the local name taken from the remote one.
    EXPECT_EQ(
        fwtest::run_command("cd " + root.path() + " && " + fwctl("--json ftp get " + target + " r.txt"), &out, true),
        0);
    EXPECT_EQ(out, "{\"result\": 0, \"remote\": \"r.txt\", \"local\": \"r.txt\", \"bytes\": 8}\n");
    EXPECT_EQ(fwtest::read_file(root.path() + "/r.txt"), "one\ntwo\n");
}

TEST(FwctlFtp, FailuresShowCodeMeaningAndReply)
{
    fwtest::TempRoot root;
    RealServer server("pyftpdlib", root.path() + "/srv");
    fwtest::write_file(root.file("pw"), "wrong\n");
    std::string out;
    EXPECT_EQ(fwtest::run_command(fwctl("ftp get " + server.address() + " x " + root.file("x")
                                      + " --user tester --password-file " + root.file("pw")),
                  &out, true),
        1);
    EXPECT_EQ(out, "fwctl: ftp get failed: -5 (login failed): 530 Authentication failed.\n");
    EXPECT_EQ(fwtest::run_command("FWCTL_FTP_PASSWORD=secret "
                      + fwctl("--json ftp get " + server.address() + " missing " + root.file("x") + " --user tester"),
                  &out),
        1);
    // The login succeeds here, so the code is -6 and the reply is the one to the transfer, not to
    // the password.
    EXPECT_EQ(
        out, "{\"result\": -6, \"meaning\": \"transfer failed\", \"reply\": \"550 No such file or directory.\"}\n");
    // The name is refused before any connection, so no server reply follows the meaning.
    EXPECT_EQ(fwtest::run_command(fwctl("ftp ls localhost:21"), &out, true), 1);
    EXPECT_EQ(out, "fwctl: ftp ls failed: -3 (host is not a dotted address of four numbers)\n");
    // 99999 is above 65535. A malformed argument exits with 2, whereas a failed operation exits
    // with 1.
    EXPECT_EQ(fwtest::run_command(fwctl("ftp ls 127.0.0.1:99999"), &out, true), 2);
    EXPECT_EQ(out, "fwctl: 127.0.0.1:99999: not HOST or HOST:PORT with a port from 1 to 65535\n");
    // No server is started for this address: the unreadable password file must end the run before
    // a connection is tried.
    EXPECT_EQ(fwtest::run_command(fwctl("ftp ls 127.0.0.1 --password-file " + root.path() + "/none"), &out, true), 1);
    EXPECT_EQ(out, "fwctl: " + root.path() + "/none: No such file or directory\n");
    // There is no way to give the password on the command line.
    EXPECT_NE(fwtest::run_command(fwctl("ftp ls 127.0.0.1 --password secret"), &out, true), 0);
    // The message must name the option; a nonzero status alone could also come from a failed
    // connection.
    EXPECT_NE(out.find("--password"), std::string::npos) << out;
}

} // namespace
