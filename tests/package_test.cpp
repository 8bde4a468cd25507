// Installing one package (installPkg) against the simulated installer, and the package list of a
// directory (composePackList and its two ways).
// fwtest-internal: userspace/package/install.cpp userspace/common/child.cpp
#include "firmware/pkg.h"

#include "common/paths.h"
#include "common/unique_fd.h"
#include "devices/update.h"
#include "firmware/eventlogger.h"
#include "fwtest.h"
#include "package/package_internal.h"
#include "update_support.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using update_support::EventList;
using update_support::is_date_line;
using update_support::kLogName;
using update_support::kSerial;
using update_support::lines;

// The events all end in AC or AD. kStart is sent with value 0 and then with the package size. The
// closing event carries 0 for kDone, the reason 1 or 2 for kRefused, and for kFailed either a
// small reason number or the exit status with bit 31 set.
constexpr unsigned kStart = 0x690000AC, kDone = 0x690000AD, kRefused = 0x690100AD, kFailed = 0x690200AD;

// Each test puts a package into dir, may set the simulated installer's behaviour with outcome(),
// runs install(), and then compares four results: console text, log record, events, and the calls
// the installer saw.
class Install : public update_support::BoardTest {
protected:
    // BOOTCOUNT is removed from the environment here, so a record shows "unknown" unless the test
    // sets the variable itself. Tests that set it unset it again at their end.
    void SetUp() override
    {
        BoardTest::SetUp();
        ::unsetenv("BOOTCOUNT");
        // The package directory lies under the temporary root, and the log is expected in the same
        // directory.
        dir = root.file("media/usb0/autoinst");
        std::filesystem::create_directories(dir);
    }

    // installPkg with its console output.
    int install(const std::string& package, const char* tag, const char* log, std::string* console = nullptr)
    {
        int r = 0;
        // No case expects -99, so a test that finds 0 here knows installPkg stored it, even when
        // the package was refused.
        exit_code = -99;
        // Only the call runs under capture; the result leaves the lambda by reference, so the
        // checks and their own output stay outside the captured text.
        std::string text = fwtest::capture_stdout([&] { r = installPkg(package.c_str(), tag, log, &exit_code); });
        if (console)
            *console = text;
        return r;
    }

    std::string log_text() const { return fwtest::read_file(dir + "/" + kLogName); }

    // Builds the command line that the console shows after "Fehler bei: " when the installer
    // fails. It must match character for character, quoting included.
    std::string installer_command(const std::string& package, const std::string& tag) const
    {
        // Root, package, tag, directory and log name are quoted one by one, and the slash before
        // the log name stands between two quoted parts. Directory /m and log name L give '/m'/'L'.
        return "'" + root.path() + "'/sbin/pkginstall " + fw::shell_quote(package) + " " + fw::shell_quote(tag) + " >> "
            + fw::shell_quote(dir) + "/" + fw::shell_quote(kLogName) + " 2>&1";
    }

    std::string dir;
    // Written by install() on each run, so it holds the exit code of the latest run only.
    int exit_code = 0;
};

// Checks the record of one installation: the five opening lines, the installer's lines, the end
// and the outcome line.
void expect_record(const std::vector<std::string>& got, const std::string& package, const std::string& bootcount,
    const std::vector<std::string>& installer, const std::string& outcome)
{
    // Five opening lines, the end marker, a date and the outcome make 8, so an installer that
    // wrote three lines gives 11. The assertion leaves this function on a mismatch, which keeps
    // the indexes below within the vector.
    ASSERT_EQ(got.size(), 8 + installer.size());
    EXPECT_EQ(got[0], std::string("Module ") + kLogName);
    EXPECT_TRUE(is_date_line(got[1])) << got[1];
    EXPECT_EQ(got[2], "packet: " + package);
    EXPECT_EQ(got[3], "== BEGINN LOG ==");
    EXPECT_EQ(got[4], "bootcount: " + bootcount);
    for (std::size_t i = 0; i < installer.size(); ++i)
        EXPECT_EQ(got[5 + i], installer[i]);
    // The closing lines move with the installer's output: with three installer lines the end
    // marker is got[8], the second date got[9] and the outcome got[10].
    EXPECT_EQ(got[5 + installer.size()], "== END LOG ==");
    EXPECT_TRUE(is_date_line(got[6 + installer.size()])) << got[6 + installer.size()];
    EXPECT_EQ(got[7 + installer.size()], outcome);
}

TEST_F(Install, SuccessWritesTheWholeRecordAndChangesTheBoard)
{
    const std::string package = dir + "/app.tgz";
    // The file packed here is looked for under the root at the end of the test, which shows that
    // the installer really ran on this package.
    make_package(package, { { "opt/app/version", "2.1\n" } });
    ::setenv("BOOTCOUNT", "17", 1);
    std::string console;
    EXPECT_EQ(install(package, "USB", kLogName, &console), 0);
    EXPECT_EQ(exit_code, 0);
    const auto size = std::filesystem::file_size(package);
    // The whole console text is compared, so an additional line from installPkg or from the
    // installer would fail the test. The installer's own lines may appear in the log only.
    EXPECT_EQ(console,
        "\n*** installing package '" + package + "' ... ***\nPackage size is " + std::to_string(size)
            + " bytes\n*** installation of package '" + package + "' completed ***\n");
    expect_record(lines(log_text()), package, "17",
        { "pkginstall: package " + package + " from USB", "pkginstall: checking app.tgz",
            "pkginstall: app.tgz installed" },
        "exit code is 0");
    // Two start events come before the result: the first with 0, the second with the size in
    // bytes.
    EXPECT_EQ(events(), (EventList{ { kStart, 0 }, { kStart, static_cast<unsigned>(size) }, { kDone, 0 } }));
    ASSERT_EQ(calls().size(), 1u);
    EXPECT_EQ(calls()[0].args, (std::vector<std::string>{ package, "USB" }));
    // The boot count reaches two places: the record's fifth line and the environment of the
    // installer.
    EXPECT_EQ(calls()[0].bootcount, "17");
    EXPECT_EQ(fwtest::read_file(root.path() + "/opt/app/version"), "2.1\n");
    ::unsetenv("BOOTCOUNT");
}

TEST_F(Install, EachRunAppendsItsRecordAndBootcountDefaultsToUnknown)
{
    const std::string package = dir + "/app.tgz";
    make_package(package);
    // A log with foreign content must be continued, not replaced.
    fwtest::write_file(dir + "/" + kLogName, "earlier\n");
    EXPECT_EQ(install(package, "USB", kLogName), 0);
    EXPECT_EQ(install(package, "USB", kLogName), 0);
    std::vector<std::string> got = lines(log_text());
    // One earlier line and two records of 11 lines each give 23.
    ASSERT_EQ(got.size(), 1u + 2 * 11);
    EXPECT_EQ(got[0], "earlier");
    const std::vector<std::string> installer = { "pkginstall: package " + package + " from USB",
        "pkginstall: checking app.tgz", "pkginstall: app.tgz installed" };
    expect_record({ got.begin() + 1, got.begin() + 12 }, package, "unknown", installer, "exit code is 0");
    expect_record({ got.begin() + 12, got.end() }, package, "unknown", installer, "exit code is 0");
    // "unknown" is only the log's wording: the installer finds no BOOTCOUNT at all, not a variable
    // with that text.
    EXPECT_FALSE(calls()[0].bootcount.has_value());
}

TEST_F(Install, NonZeroExitStatus)
{
    const std::string package = dir + "/app.tgz";
    make_package(package);
    // Outcomes are set by the package's file name, without its directory.
    outcome("app.tgz", "exit 3");
    std::string console;
    EXPECT_EQ(install(package, "USB", kLogName, &console), PKG_ERR_EXIT);
    EXPECT_EQ(exit_code, 3);
    const auto size = std::filesystem::file_size(package);
    EXPECT_EQ(console,
        "\n*** installing package '" + package + "' ... ***\nPackage size is " + std::to_string(size)
            + " bytes\nFehler bei: " + installer_command(package, "USB")
            + "\nExit code is 3\n*** installation of package '" + package + "' failed ***\n");
    expect_record(lines(log_text()), package, "unknown",
        { "pkginstall: package " + package + " from USB", "pkginstall: checking app.tgz",
            "pkginstall: app.tgz refused, status 3" },
        "exit code is 3");
    // The exit status is reported with bit 31 set: 3 becomes 0x80000003. That keeps it apart from
    // the plain value 3, which stands for an installer that could not be started.
    EXPECT_EQ(
        events(), (EventList{ { kStart, 0 }, { kStart, static_cast<unsigned>(size) }, { kFailed, 0x80000003u } }));
    EXPECT_FALSE(fwtest::file_exists(root.path() + "/opt/x")); // not unpacked
}

TEST_F(Install, KilledBySignal9)
{
    const std::string package = dir + "/app.tgz";
    make_package(package);
    outcome("app.tgz", "signal 9");
    std::string console;
    EXPECT_EQ(install(package, "USB", kLogName, &console), PKG_ERR_SIGNAL);
    // A death by signal always gives exit code 1; the signal number 9 appears only in the console
    // and log text.
    EXPECT_EQ(exit_code, 1);
    EXPECT_NE(console.find("Fehler bei: " + installer_command(package, "USB")
                  + "\nProgram got signal 9\n"
                    "*** installation of package '"
                  + package + "' failed ***\n"),
        std::string::npos)
        << console;
    // The installer dies before its third line, so this record has 10 lines, yet the end marker,
    // date and outcome still follow.
    expect_record(lines(log_text()), package, "unknown",
        { "pkginstall: package " + package + " from USB", "pkginstall: checking app.tgz" }, "Program got signal 9");
    // The event value 5 means a signal and does not tell which one.
    EXPECT_EQ(events().back(), (std::pair<unsigned, unsigned>{ kFailed, 5 }));
}

// The tag "WEB" (exactly) leaves out the start line, the size, the failed command and the success
// line; other spellings do not.
TEST_F(Install, WebTagIsQuieterOnlyWhenExact)
{
    const std::string package = dir + "/app.tgz";
    make_package(package);
    const std::string size = std::to_string(std::filesystem::file_size(package));
    const std::string start
        = "\n*** installing package '" + package + "' ... ***\nPackage size is " + size + " bytes\n";
    std::string console;
    EXPECT_EQ(install(package, "WEB", kLogName, &console), 0);
    // On success with this tag the console stays completely empty.
    EXPECT_EQ(console, "");
    for (const char* tag : { "web", "Web" }) {
        EXPECT_EQ(install(package, tag, kLogName, &console), 0);
        EXPECT_EQ(console, start + "*** installation of package '" + package + "' completed ***\n") << tag;
    }
    // The outcome stays set for both runs that follow, so the two tags are compared on the same
    // failure.
    outcome("app.tgz", "exit 4");
    EXPECT_EQ(install(package, "WEB", kLogName, &console), PKG_ERR_EXIT);
    // The exit code and the final "failed" line are printed for every tag; only the start lines
    // and the failed command are left out.
    EXPECT_EQ(console, "Exit code is 4\n*** installation of package '" + package + "' failed ***\n");
    EXPECT_EQ(install(package, "web", kLogName, &console), PKG_ERR_EXIT);
    EXPECT_EQ(console,
        start + "Fehler bei: " + installer_command(package, "web") + "\nExit code is 4\n*** installation of package '"
            + package + "' failed ***\n");
    // The runs were WEB, web, Web, WEB and web, so index 0 is the first and index 4 the last. The
    // tag reaches the installer in the spelling the caller used.
    ASSERT_EQ(calls().size(), 5u);
    EXPECT_EQ(calls()[0].args[1], "WEB");
    EXPECT_EQ(calls()[4].args[1], "web");
}

TEST_F(Install, MissingPackageOrNoRegularFileIsRefusedBeforeTheLog)
{
    // Reason 1 stands for a path where nothing is found, reason 2 for one that exists but is not a
    // regular file. Both end in PKG_ERR_NO_PACKAGE, so only the message and the event tell them
    // apart.
    struct Case {
        std::string package;
        std::string message;
        unsigned reason;
    } cases[] = {
        { dir + "/missing.tgz", "No package '" + dir + "/missing.tgz' found\n", 1 },
        { dir + "/folder.tgz", "Package '" + dir + "/folder.tgz' is no regular file\n", 2 },
    };
    std::filesystem::create_directories(dir + "/folder.tgz");
    for (const Case& c : cases) {
        // Without this the second case would also see the events of the first.
        board.clear_events();
        std::string console;
        EXPECT_EQ(install(c.package, "USB", kLogName, &console), PKG_ERR_NO_PACKAGE);
        EXPECT_EQ(exit_code, 0);
        // The console shows no size line in either case, although the folder's size does go out as
        // an event.
        EXPECT_EQ(console, "\n*** installing package '" + c.package + "' ... ***\n" + c.message);
        EventList expected{ { kStart, 0 } };
        struct stat st;
        // The missing package gives two events, start and refusal. The folder gives three, because
        // its size is sent before its type leads to the refusal.
        if (::stat(c.package.c_str(), &st) == 0) // the size of what is there
            expected.emplace_back(kStart, static_cast<unsigned>(st.st_size));
        expected.emplace_back(kRefused, c.reason);
        EXPECT_EQ(events(), expected);
    }
    // Checked after both cases: a refused package leaves neither a log file nor an installer call
    // behind.
    EXPECT_FALSE(fwtest::file_exists(dir + "/" + kLogName));
    EXPECT_TRUE(calls().empty());
}

TEST_F(Install, WithoutLogTheInstallerWritesToTheCallersOutput)
{
    const std::string package = dir + "/app.tgz";
    make_package(package);
    std::string console;
    // A null log name means no log at all, unlike the empty name, which counts as a log that
    // cannot be written.
    EXPECT_EQ(install(package, "USB", nullptr, &console), 0);
    // The log records hold a "checking" line between these two installer lines; in the captured
    // standard output they follow each other directly.
    EXPECT_NE(console.find("bytes\npkginstall: package " + package
                  + " from USB\npkginstall: app.tgz installed\n"
                    "*** installation of package '"),
        std::string::npos)
        << console;
    EXPECT_FALSE(fwtest::file_exists(dir + "/" + kLogName));
    EXPECT_EQ(std::filesystem::directory_iterator(dir)->path().filename(), "app.tgz");
}

// An empty log name names the package's directory itself: no line can be written, and the
// installer, whose output cannot go anywhere, is not started.
TEST_F(Install, EmptyLogNameFailsEveryLineAndTheInstallation)
{
    const std::string package = dir + "/app.tgz";
    make_package(package);
    std::string console;
    EXPECT_EQ(install(package, "USB", "", &console), PKG_ERR_EXIT);
    EXPECT_EQ(exit_code, 2);
    // The empty name is still quoted, so the target reads as the quoted directory, a slash and two
    // single quotes.
    const std::string log = fw::shell_quote(dir) + "/''";
    // Gives the console line for one log line that could not be written: the equivalent shell
    // command, with the text quoted as its argument.
    auto line = [&](const std::string& text) {
        return "Fehler bei: printf '%s\\n' " + fw::shell_quote(text) + " >> " + log + "\n";
    };
    const std::string size = std::to_string(std::filesystem::file_size(package));
    // Each step fails on its own and is reported in the order it was tried: five opening lines,
    // the installer, the end lines and the outcome line. One failure does not cut the rest short,
    // and exit code 2 comes from the log that could not be opened, not from the installer.
    EXPECT_EQ(console,
        "\n*** installing package '" + package + "' ... ***\nPackage size is " + size + " bytes\n"
            + line(std::string("Module ") + kLogName) + "Fehler bei: date '+%D %T' >> " + log + "\n"
            + line("packet: " + package) + line("== BEGINN LOG ==") + line("bootcount: unknown") + "Fehler bei: '"
            + root.path() + "'/sbin/pkginstall " + fw::shell_quote(package) + " 'USB' >> " + log + " 2>&1\n"
            + "Fehler bei: (printf '%s\\n' '== END LOG =='; date '+%D %T') >> " + log + "\n" + "Exit code is 2\n"
            + line("exit code is 2") + "*** installation of package '" + package + "' failed ***\n");
    EXPECT_TRUE(calls().empty());
    EXPECT_EQ(events().back(), (std::pair<unsigned, unsigned>{ kFailed, 0x80000002u }));
}

// A path of 256 characters or more has no log directory: the log lies in the root directory.
TEST_F(Install, LongPathLogsToTheRootDirectory)
{
    std::string deep = dir;
    // The path is brought to exactly 292 characters, which leaves 8 for "/app.tgz". A dir of 40
    // characters grows by 41 six times to 286, and the last step adds a slash and five letters.
    while (deep.size() + 41 < 300 - 8)
        deep += "/" + std::string(40, 'd');
    deep += "/" + std::string(300 - 8 - deep.size() - 1, 'e');
    const std::string package = deep + "/app.tgz";
    ASSERT_EQ(package.size(), 300u);
    make_package(package);
    EXPECT_EQ(install(package, "USB", kLogName), 0);
    EXPECT_FALSE(fwtest::file_exists(deep + "/" + kLogName));
    // The root directory here is the test's temporary root, and the record itself is the same as
    // beside a short path.
    expect_record(lines(fwtest::read_file(root.path() + "/" + kLogName)), package, "unknown",
        { "pkginstall: package " + package + " from USB", "pkginstall: checking app.tgz",
            "pkginstall: app.tgz installed" },
        "exit code is 0");
    // 255 characters still log beside the package.
    std::string at255 = dir + "/";
    // The file name fills the path to 255 characters: a dir with its slash of 41 characters takes
    // 210 letters and ".tgz". This is the longest path that still counts as short.
    at255 += std::string(255 - at255.size() - 4, 'p') + ".tgz";
    ASSERT_EQ(at255.size(), 255u);
    make_package(at255);
    EXPECT_EQ(install(at255, "USB", kLogName), 0);
    EXPECT_TRUE(fwtest::file_exists(dir + "/" + kLogName));
}

// Quotes, blanks, '$', ';', backquotes, backslashes and line feeds in the path or the tag reach
// the installer unchanged as one argument each and show unchanged in the log; nothing of them
// runs.
TEST_F(Install, HostileNamesReachTheInstallerUnchanged)
{
    // The names holding touch commands would leave a file behind if a shell ever interpreted them;
    // the others would break quoting, option parsing or the log's line structure.
    const std::vector<std::string> names = { "it's.tgz", "two words.tgz", "$(touch pwned1).tgz", "a;touch pwned2;.tgz",
        "`touch pwned3`.tgz", "line\nfeed.tgz", "quote\"d.tgz", "back\\slash\\n.tgz", "-dash.tgz", "'';$HOME.tgz" };
    const std::string tag = "U'S B;$HOME`id`";
    const fs::path cwd = fs::current_path();
    // The touch commands use relative names, so the working directory is set to a place the test
    // looks at afterwards.
    ASSERT_EQ(::chdir(dir.c_str()), 0);
    for (const std::string& name : names) {
        const std::string package = dir + "/" + name;
        make_package(package);
        ::unlink((dir + "/" + kLogName).c_str());
        // Log, events and calls start empty for each name, so exactly one call is expected and the
        // log holds this record alone.
        board.clear_events();
        fwsim::pkginstall::clear_calls(board);
        EXPECT_EQ(install(package, tag.c_str(), kLogName), 0) << name;
        ASSERT_EQ(calls().size(), 1u) << name;
        EXPECT_EQ(calls()[0].args, (std::vector<std::string>{ package, tag })) << name;
        const std::string log = log_text();
        // The raw text is searched rather than split into lines, because one of the names contains
        // a line feed and its entry spans two lines.
        EXPECT_NE(log.find("\npacket: " + package + "\n== BEGINN LOG ==\n"), std::string::npos) << log;
    }
    // Both the working directory and the temporary root are searched, as a command could have run
    // in either.
    for (const char* planted : { "pwned1", "pwned2", "pwned3" }) {
        EXPECT_FALSE(fwtest::file_exists(dir + "/" + planted));
        EXPECT_FALSE(fwtest::file_exists(root.path() + "/" + planted));
    }
    // The working directory belongs to the whole process, so it is put back for the tests that run
    // after this one.
    fs::current_path(cwd);
}

TEST_F(Install, HostileBootcountIsLoggedAsItIs)
{
    const std::string package = dir + "/app.tgz";
    make_package(package);
    ::setenv("BOOTCOUNT", "3'; touch pwned; '\n$(id)", 1);
    EXPECT_EQ(install(package, "USB", kLogName), 0);
    // The value itself contains a line feed, so it is looked for in the whole text and not by line
    // number.
    EXPECT_NE(log_text().find("\nbootcount: 3'; touch pwned; '\n$(id)\n"), std::string::npos);
    EXPECT_EQ(calls()[0].bootcount, "3'; touch pwned; '\n$(id)");
    ::unsetenv("BOOTCOUNT");
}

// Without the serial number the module line is empty; the installation itself is not affected.
TEST_F(Install, UnreadableSerialNumberGivesAnEmptyModuleLine)
{
    const std::string package = dir + "/app.tgz";
    make_package(package);
    board.fail_request("eeprom", 0x800C5A28, -1, EIO);
    EXPECT_EQ(install(package, "USB", kLogName), 0);
    // The line keeps its place with nothing after the blank, so the other lines of the record keep
    // their positions.
    EXPECT_EQ(lines(log_text())[0], "Module ");
}

// A link (or a FIFO) planted at the log path is not written through; the record is refused line
// by line and the installer does not run.
TEST_F(Install, LinkOrFifoAtTheLogPathIsNotFollowed)
{
    const std::string package = dir + "/app.tgz";
    make_package(package);
    const std::string outside = root.file("etc/shadow");
    fwtest::write_file(outside, "root:x:1::::::\n");
    // The link has to be in place before the run, as installPkg would otherwise create the log as
    // a normal file.
    ASSERT_EQ(::symlink(outside.c_str(), (dir + "/" + kLogName).c_str()), 0);
    std::string console;
    EXPECT_EQ(install(package, "USB", kLogName, &console), PKG_ERR_EXIT);
    // Exit code 2, as with an empty log name: it stands for a log that could not be opened, since
    // the installer was never called.
    EXPECT_EQ(exit_code, 2);
    EXPECT_EQ(fwtest::read_file(outside), "root:x:1::::::\n");
    EXPECT_NE(console.find("Fehler bei: printf '%s\\n' 'packet: "), std::string::npos);
    EXPECT_TRUE(calls().empty());

    ::unlink((dir + "/" + kLogName).c_str());
    // A plain open of a FIFO for writing waits until a reader comes, and none ever does here, so
    // such an open would hang the test.
    ASSERT_EQ(::mkfifo((dir + "/" + kLogName).c_str(), 0666), 0);
    EXPECT_EQ(install(package, "USB", kLogName), PKG_ERR_EXIT); // and does not block
    EXPECT_TRUE(calls().empty());
}

// A device node that a medium brings at the log path is not even opened: opening a device has
// effects of its own (a terminal becomes the controlling terminal, a watchdog starts).
TEST_F(Install, DeviceAtTheLogPathIsNotOpened)
{
    const std::string package = dir + "/app.tgz";
    make_package(package);
    const std::string node = dir + "/" + kLogName;
    // Character device 1,3 is the null device on Linux: opening and writing it would succeed, so
    // only the watch below can show that it was touched.
    ASSERT_EQ(::mknod(node.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0) << "needs root";
    fw::UniqueFd watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    ASSERT_TRUE(watch);
    // The watch must exist before the run, because inotify reports only what happens after it was
    // added. IN_OPEN is not raised by merely looking at the node with stat.
    ASSERT_GE(::inotify_add_watch(watch.get(), node.c_str(), IN_OPEN), 0);
    std::string console;
    EXPECT_EQ(install(package, "USB", kLogName, &console), PKG_ERR_EXIT);
    EXPECT_EQ(exit_code, 2);
    EXPECT_NE(console.find("Fehler bei: printf '%s\\n' 'packet: "), std::string::npos);
    EXPECT_TRUE(calls().empty());
    // An opening would already be queued when installPkg returns, so a poll with timeout 0 is
    // enough, and a result of 0 means that no event is waiting.
    pollfd p = { watch.get(), POLLIN, 0 };
    EXPECT_EQ(::poll(&p, 1, 0), 0) << "the device was opened";
}

// The installer missing or not executable ends as the shell would report it.
TEST_F(Install, InstallerThatCannotRun)
{
    const std::string package = dir + "/app.tgz";
    make_package(package);
    const std::string program = fwsim::pkginstall::program_path(board);
    // Without any execute bit even root cannot run the file, so the test works the same for every
    // user. The file is still there, which gives 126; removing it below gives 127.
    ASSERT_EQ(::chmod(program.c_str(), 0644), 0);
    EXPECT_EQ(install(package, "USB", kLogName), PKG_ERR_EXIT);
    EXPECT_EQ(exit_code, 126);
    ASSERT_EQ(::unlink(program.c_str()), 0);
    EXPECT_EQ(install(package, "USB", kLogName), PKG_ERR_EXIT);
    EXPECT_EQ(exit_code, 127);
    EXPECT_EQ(lines(log_text()).back(), "exit code is 127");
}

// A relative path logs in the directory it names relative to the working directory.
TEST_F(Install, RelativePackagePath)
{
    make_package(dir + "/app.tgz");
    const fs::path cwd = fs::current_path();
    ASSERT_EQ(::chdir(dir.c_str()), 0);
    EXPECT_EQ(install("app.tgz", "USB", kLogName), 0);
    // The path is handed to the installer as the caller wrote it and is not made absolute.
    EXPECT_EQ(calls().at(0).args, (std::vector<std::string>{ "app.tgz", "USB" }));
    // log_text() reads from dir, which is the working directory now, so finding the record there
    // proves where the log was placed.
    EXPECT_EQ(lines(log_text())[2], "packet: app.tgz");
    fs::current_path(cwd);
}

// The runtime's process ignores SIGCHLD; the installer's status is seen all the same.
TEST_F(Install, StatusIsSeenInAProcessThatIgnoresSigchld)
{
    const std::string package = dir + "/app.tgz";
    make_package(package);
    struct sigaction ignore = {}, old;
    // With SIGCHLD ignored, Linux discards a child's status as soon as it ends and waitpid fails
    // with ECHILD. The runs below still expect the true results 0, 3 and signal 15.
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ASSERT_EQ(::sigaction(SIGCHLD, &ignore, &old), 0);
    EXPECT_EQ(install(package, "USB", kLogName), 0);
    outcome("app.tgz", "exit 3");
    EXPECT_EQ(install(package, "USB", kLogName), PKG_ERR_EXIT);
    EXPECT_EQ(exit_code, 3);
    outcome("app.tgz", "signal 15");
    EXPECT_EQ(install(package, "USB", kLogName), PKG_ERR_SIGNAL);
    struct sigaction now;
    ::sigaction(SIGCHLD, &old, &now);
    // The call above restores the old handling and returns the one in force until then. It must
    // still be SIG_IGN, so installPkg may not leave a changed disposition behind.
    EXPECT_EQ(now.sa_handler, SIG_IGN);
    EXPECT_EQ(lines(log_text()).back(), "Program got signal 15");
}

TEST_F(Install, SizeOfALargePackageIsPrintedInFull)
{
    const std::string package = dir + "/big.tgz";
    fwtest::write_file(package, "");
    // 3 GiB is 3221225472 bytes, more than the 2147483647 a signed 32-bit number can hold, so a
    // size kept in an int would print wrongly. The LL suffix keeps the shift itself from
    // overflowing.
    ASSERT_EQ(::truncate(package.c_str(), 3LL << 30), 0); // sparse, 3 GiB
    outcome("big.tgz", "exit 0");
    std::string console;
    EXPECT_EQ(install(package, "USB", kLogName, &console), 0);
    EXPECT_NE(console.find("Package size is 3221225472 bytes\n"), std::string::npos) << console;
}

// ---- the wait status ---------------------------------------------------------------------------

TEST(InstallStatus, EveryKindOfWaitStatus)
{
    // The statuses are raw values as waitpid stores them on Linux: an exit status in bits 8 to 15,
    // a signal in the low seven bits, 0x80 for a core dump, and 0x7F in the low byte for a stopped
    // child. So 3 << 8 is exit status 3, and 0x80 | 11 is signal 11. The row with -1 stands for an
    // installer that was not started.
    struct Case {
        int status;
        // Filled in the order result, exit code, failed, event value, console text and log line.
        // Success has no console text but still a log line, and the log line never carries the
        // line feed.
        fw::pkg::StatusOutcome expected;
    } cases[] = {
        { -1,
            { PKG_ERR_START, 0, true, 3, "ERROR: Starting installation failed\n",
                "ERROR: Starting installation failed" } },
        { 0, { 0, 0, false, 0, "", "exit code is 0" } },
        { 3 << 8, { PKG_ERR_EXIT, 3, true, 0x80000003u, "Exit code is 3\n", "exit code is 3" } },
        { 255 << 8, { PKG_ERR_EXIT, 255, true, 0x800000FFu, "Exit code is 255\n", "exit code is 255" } },
        { 9, { PKG_ERR_SIGNAL, 1, true, 5, "Program got signal 9\n", "Program got signal 9" } },
        { 0x80 | 11, { PKG_ERR_SIGNAL, 1, true, 5, "Program got signal 11\n", "Program got signal 11" } }, // core
        { (19 << 8) | 0x7F, { PKG_ERR_INTERNAL, 0, true, 6, "Internal error\n", "Internal error" } }, // stopped
    };
    // The status is added to each check, as the loop would otherwise not tell which row failed.
    for (const Case& c : cases) {
        fw::pkg::StatusOutcome o = fw::pkg::evaluate_status(c.status);
        EXPECT_EQ(o.result, c.expected.result) << c.status;
        EXPECT_EQ(o.exitCode, c.expected.exitCode) << c.status;
        EXPECT_EQ(o.failed, c.expected.failed) << c.status;
        EXPECT_EQ(o.eventValue, c.expected.eventValue) << c.status;
        EXPECT_EQ(o.console, c.expected.console) << c.status;
        EXPECT_EQ(o.logLine, c.expected.logLine) << c.status;
    }
}

// ---- package lists -----------------------------------------------------------------------------

class PackListTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = root.file("stick/autoinst");
        std::filesystem::create_directories(dir);
    }

    // The list's (path, name) pairs, the result and the console output; the list is released.
    struct Listed {
        int result;
        std::vector<std::string> names;
        std::string console;
    };
    // Runs one of the three list functions, checks the structure of every entry and releases the
    // list, so the tests only compare names, result and console text.
    Listed compose(int (*fn)(const char*, PackList*), const std::string& d)
    {
        Listed l;
        PackList list = reinterpret_cast<PackList>(0x1); // not looked at
        l.console = fwtest::capture_stdout([&] { l.result = fn(d.c_str(), &list); });
        // Without an ini file the caller's pointer keeps its old value, here an invalid address,
        // so it must be neither walked nor freed.
        if (l.result == PKG_NO_AUTOINST_INI) {
            EXPECT_EQ(list, reinterpret_cast<PackList>(0x1)); // untouched
            return l;
        }
        for (PackListEntry* e = list; e != nullptr; e = e->next) {
            EXPECT_EQ(e->path, e->text);
            // The name is no copy but points at the tail of the entry's own text. For "/d/a.zip"
            // the lengths are 8 and 5, so the name starts at offset 3.
            EXPECT_EQ(e->name, e->text + std::strlen(e->text) - std::strlen(e->name));
            // A slash is added only where the directory has none at its end, and an empty
            // directory stays empty.
            EXPECT_EQ(std::string(e->path, e->name), d.empty() || d.back() == '/' ? d : d + "/");
            l.names.push_back(e->name);
        }
        // Must come after the names were copied, as they lie inside the entries; it also sets the
        // caller's pointer to null.
        freePackList(&list);
        EXPECT_EQ(list, nullptr);
        return l;
    }

    fwtest::TempRoot root;
    std::string dir;
};

TEST_F(PackListTest, IniListStopsAtTheFirstMissingNumber)
{
    // The quotes around the first value are not part of the name. Because package1 is missing,
    // package2 is never reached.
    fwtest::write_file(dir + "/autoinst.ini", "[packages]\npackage0=\"first.pack\"\npackage2=third.pack\n");
    Listed l = compose(composePackList, dir);
    EXPECT_EQ(l.result, 0);
    EXPECT_EQ(l.names, (std::vector<std::string>{ "first.pack" }));
    EXPECT_EQ(l.console,
        "File autoinst.ini found, looking for entries ...\n"
        "1 packages configured. Next key 'package1' doesn't exist in autoinst.ini file.\n");
}

TEST_F(PackListTest, IniWithoutPackagesSectionGivesAnEmptyListAndNoScan)
{
    fwtest::write_file(dir + "/autoinst.ini", "[updateconfig]\ndeny_update_file=/x\n");
    fwtest::write_file(dir + "/p1.pack", "x");
    // The ini file alone decides which way is taken: p1.pack lies in the directory but is not
    // listed. The slash at the end is allowed and not doubled.
    Listed l = compose(composePackList, dir + "/");
    EXPECT_EQ(l.result, 0);
    EXPECT_TRUE(l.names.empty());
    EXPECT_EQ(l.console,
        "File autoinst.ini found, looking for entries ...\n"
        "0 packages configured. Next key 'package0' doesn't exist in autoinst.ini file.\n");
}

TEST_F(PackListTest, ScanListsPackageFilesInVersionOrder)
{
    // Left out are readme.txt, ".zip" with nothing before the ending, the capital "a.ZIP",
    // "a.zip.bak" and also "a.zip.zip", while "b.tgz.pack" and "p2.pack.tgz", with two different
    // endings, are taken.
    for (const char* f : { "p10.pack", "p2.pack", "readme.txt", "a.zip", "b.tgz.pack", ".zip", "a.ZIP", "a.zip.bak",
             "a.zip.zip", "c.tgz", "p2.pack.tgz" })
        fwtest::write_file(dir + "/" + f, "x");
    // A folder is left out even with a matching ending. Links are judged by their target: the one
    // to c.tgz is listed under its own name, the dangling one is not.
    std::filesystem::create_directories(dir + "/x.zip");
    ASSERT_EQ(::symlink("c.tgz", (dir + "/link.tgz").c_str()), 0);
    ASSERT_EQ(::symlink("nowhere", (dir + "/dangling.tgz").c_str()), 0);
    Listed l = compose(composePackList, dir);
    EXPECT_EQ(l.result, 0);
    // Digits compare as numbers, so p2.pack comes before p10.pack, which plain text order would
    // turn round.
    EXPECT_EQ(l.names,
        (std::vector<std::string>{ "a.zip", "b.tgz.pack", "c.tgz", "link.tgz", "p2.pack", "p2.pack.tgz", "p10.pack" }));
    EXPECT_EQ(l.console, "No autoinst.ini file found, looking for files ...\n");
    EXPECT_EQ(compose(composePackListByIni, dir).result, PKG_NO_AUTOINST_INI);
}

TEST_F(PackListTest, MissingDirectoryGivesAnEmptyList)
{
    Listed l = compose(composePackList, dir + "/none");
    // composePackList turns the missing directory into success with an empty list, so a device
    // without packages is merely skipped.
    EXPECT_EQ(l.result, 0);
    EXPECT_TRUE(l.names.empty());
    EXPECT_EQ(l.console,
        "No autoinst.ini file found, looking for files ...\nno directory " + dir + "/none/ found. Skipping device.\n");
    // Called directly, the scan does report the missing directory. It must still set the list,
    // because compose walks and frees it for this result.
    EXPECT_EQ(compose(composePackListByScan, dir + "/none").result, PKG_ERR_NO_DIRECTORY);
    // An "autoinst.ini" that is a folder is no list.
    std::filesystem::create_directories(dir + "/autoinst.ini");
    EXPECT_EQ(compose(composePackListByIni, dir).result, PKG_NO_AUTOINST_INI);
}

// The directory text and a value share 999 characters: a value is cut to the room left, and a
// directory that leaves none forms no entry.
TEST_F(PackListTest, LongDirectoryLeavesLittleOrNoRoomForValues)
{
    // Creates a directory whose path has exactly the given length. With a dir of 50 characters and
    // length 994, nine steps of 101 lead to 959, and a slash with 34 letters fills the rest.
    auto deep_dir = [&](std::size_t length) {
        std::string d = dir;
        while (d.size() + 101 < length)
            d += "/" + std::string(100, 'd');
        d += "/" + std::string(length - d.size() - 1, 'e');
        std::filesystem::create_directories(d);
        EXPECT_EQ(d.size(), length);
        fwtest::write_file(d + "/autoinst.ini", "[packages]\npackage0=abcdefgh.pack\npackage1=b.pack\n");
        return d;
    };
    const std::string roomy = deep_dir(994); // text of 995 characters: room for 4
    Listed l = compose(composePackList, roomy);
    // The path of 994 and its slash leave 999 - 995 = 4 characters, so abcdefgh.pack becomes
    // "abcd" and b.pack becomes "b.pa". Cut names are still listed.
    EXPECT_EQ(l.names, (std::vector<std::string>{ "abcd", "b.pa" }));
    const std::string full = deep_dir(998); // text of 999 characters: no room
    l = compose(composePackList, full);
    EXPECT_EQ(l.result, 0);
    EXPECT_TRUE(l.names.empty());
    // Both keys were read although neither formed an entry, so the message counts 0 packages but
    // names package2 as the next key.
    EXPECT_EQ(l.console,
        "File autoinst.ini found, looking for entries ...\n"
        "0 packages configured. Next key 'package2' doesn't exist in autoinst.ini file.\n");
}

TEST_F(PackListTest, FreeingAnEmptyListIsHarmless)
{
    PackList list = nullptr;
    // Both an empty list and a null pointer to the list are accepted, so callers need no check
    // before releasing.
    freePackList(&list);
    freePackList(nullptr);
    EXPECT_EQ(list, nullptr);
}

} // namespace
