// installPkg when the installer cannot be started at all, and when its wait status is neither an
// exit nor a signal: the whole console output, the log record and the events of these two rows.
//
// This executable has its own posix_spawn_file_actions_init and waitpid in front of the C
// library's: inert until a test arms them, then the preparation of the start fails with ENOMEM (no
// process can be made), or the wait reaps the child and reports it as stopped.
#include "firmware/pkg.h"

#include "common/paths.h"
#include "devices/update.h"
#include "fwtest.h"
#include "update_support.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

bool fail_spawn = false;
bool report_stopped = false;

} // namespace

extern "C" int posix_spawn_file_actions_init(posix_spawn_file_actions_t* actions)
{
    using Fn = int (*)(posix_spawn_file_actions_t*);
    static Fn real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "posix_spawn_file_actions_init"));
    if (fail_spawn)
        return ENOMEM;
    return real(actions);
}

extern "C" pid_t waitpid(pid_t pid, int* status, int options)
{
    using Fn = pid_t (*)(pid_t, int*, int);
    static Fn real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "waitpid"));
    pid_t r = real(pid, status, options);
    if (report_stopped && r > 0 && status != nullptr)
        *status = (SIGSTOP << 8) | 0x7F;
    return r;
}

namespace {

using update_support::EventList;
using update_support::is_date_line;
using update_support::kLogName;
using update_support::lines;

constexpr unsigned kStart = 0x690000AC, kFailed = 0x690200AD;

class InstallerRows : public update_support::BoardTest {
protected:
    void SetUp() override
    {
        BoardTest::SetUp();
        ::unsetenv("BOOTCOUNT");
        dir = root.file("media/usb0/autoinst");
        std::filesystem::create_directories(dir);
        package = dir + "/app.tgz";
        make_package(package);
    }
    void TearDown() override
    {
        fail_spawn = false;
        report_stopped = false;
    }

    // installPkg with the given row armed: result, exit code and console output.
    int install(bool* armed, std::string& console)
    {
        int r = 0;
        exit_code = -99;
        console = fwtest::capture_stdout([&] {
            *armed = true;
            r = installPkg(package.c_str(), "USB", kLogName, &exit_code);
            *armed = false;
        });
        return r;
    }

    std::string expected_console(const std::string& outcome) const
    {
        const std::string size = std::to_string(std::filesystem::file_size(package));
        return "\n*** installing package '" + package + "' ... ***\nPackage size is " + size + " bytes\nFehler bei: '"
            + root.path() + "'/sbin/pkginstall " + fw::shell_quote(package) + " 'USB' >> " + fw::shell_quote(dir) + "/"
            + fw::shell_quote(kLogName) + " 2>&1\n" + outcome + "*** installation of package '" + package
            + "' failed ***\n";
    }

    // The record: the five opening lines, what the installer wrote, the end and the outcome line.
    void expect_record(const std::vector<std::string>& installer, const std::string& outcome) const
    {
        std::vector<std::string> got = lines(fwtest::read_file(dir + "/" + kLogName));
        ASSERT_EQ(got.size(), 8 + installer.size());
        EXPECT_EQ(got[0], std::string("Module ") + kLogName);
        EXPECT_TRUE(is_date_line(got[1])) << got[1];
        EXPECT_EQ(got[2], "packet: " + package);
        EXPECT_EQ(got[3], "== BEGINN LOG ==");
        EXPECT_EQ(got[4], "bootcount: unknown");
        for (std::size_t i = 0; i < installer.size(); ++i)
            EXPECT_EQ(got[5 + i], installer[i]);
        EXPECT_EQ(got[5 + installer.size()], "== END LOG ==");
        EXPECT_TRUE(is_date_line(got[6 + installer.size()])) << got[6 + installer.size()];
        EXPECT_EQ(got[7 + installer.size()], outcome);
    }

    std::string dir, package;
    int exit_code = 0;
};

TEST_F(InstallerRows, InstallerThatCannotBeStarted)
{
    std::string console;
    EXPECT_EQ(install(&fail_spawn, console), PKG_ERR_START);
    EXPECT_EQ(exit_code, 0);
    EXPECT_EQ(console, expected_console("ERROR: Starting installation failed\n"));
    expect_record({}, "ERROR: Starting installation failed");
    const auto size = static_cast<unsigned>(std::filesystem::file_size(package));
    EXPECT_EQ(events(), (EventList{ { kStart, 0 }, { kStart, size }, { kFailed, 3 } }));
    EXPECT_TRUE(calls().empty());
}

TEST_F(InstallerRows, WaitStatusNeitherExitNorSignal)
{
    std::string console;
    EXPECT_EQ(install(&report_stopped, console), PKG_ERR_INTERNAL);
    EXPECT_EQ(exit_code, 0);
    EXPECT_EQ(console, expected_console("Internal error\n"));
    expect_record({ "pkginstall: package " + package + " from USB", "pkginstall: checking app.tgz",
                      "pkginstall: app.tgz installed" },
        "Internal error");
    const auto size = static_cast<unsigned>(std::filesystem::file_size(package));
    EXPECT_EQ(events(), (EventList{ { kStart, 0 }, { kStart, size }, { kFailed, 6 } }));
    EXPECT_EQ(calls().size(), 1u);
}

} // namespace
