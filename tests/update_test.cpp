// The automatic update from removable media (pkg_InstallSd) against the simulated installer:
// the state file of each medium byte for byte, the LED states, deny files, several media, and
// what a medium may bring (links, a missing package, no serial number).
#include "firmware/led.h"
#include "firmware/pkg.h"

#include "devices/update.h"
#include "fwtest.h"
#include "update_support.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using update_support::kLogName;
using update_support::kSerial;
using update_support::lines;

class Update : public update_support::BoardTest {
protected:
    // The "autoinst" directory of medium n (made as a folder copied in by the simulator).
    std::string medium(int n, const std::vector<std::string>& packages = {})
    {
        std::string source = root.file("sticks/" + std::to_string(n) + "/autoinst/x");
        fs::remove(source);
        source = fs::path(source).parent_path().string();
        for (const std::string& p : packages)
            make_package(source + "/" + p, { { "opt/" + p, p } });
        fwsim::media::add(board, n, fs::path(source).parent_path().string());
        return fwsim::media::mount_path(board, n) + "/autoinst";
    }

    int update(int* installed, std::string* console = nullptr)
    {
        int r = 0;
        std::string text = fwtest::capture_stdout([&] { r = pkg_InstallSd(installed); });
        if (console)
            *console = text;
        return r;
    }

    // The LED states shown, as the requests of the single-LED calls (LED 3 on this board).
    std::vector<unsigned long> led_modes() const
    {
        std::vector<unsigned long> all;
        for (const fwsim::Request& r : board.requests("led")) {
            std::uint32_t led = 0;
            std::memcpy(&led, r.record.data(), sizeof led);
            EXPECT_EQ(led, 3u);
            all.push_back(r.request);
        }
        return all;
    }

    // The state file with its date values replaced by "DATE" (they are all the same).
    std::string state_file(const std::string& dir) const
    {
        std::string text = fwtest::read_file(dir + "/updatestate.ini");
        std::string date;
        std::string out;
        for (const std::string& line : lines(text)) {
            if (line.rfind("date=\"", 0) == 0) {
                std::string value = line.substr(6, line.size() - 7);
                EXPECT_EQ(value.size(), 19u) << line;
                if (date.empty())
                    date = value;
                EXPECT_EQ(value, date);
                out += "date=\"DATE\"\n";
            } else {
                out += line + "\n";
            }
        }
        return out;
    }

    std::vector<std::string> installed_names() const
    {
        std::vector<std::string> names;
        for (const fwsim::pkginstall::Call& c : calls())
            names.push_back(fs::path(c.args.at(0)).filename().string());
        return names;
    }
};

constexpr unsigned long kLed17 = LED_IOC_SET_MODE3, kLed18 = LED_IOC_SET_MODE1, kLed19 = LED_IOC_SET_MODE2;

std::string package_section(int n, const std::string& name, int failed, int exit_code, int result)
{
    return "[package" + std::to_string(n) + "]\npackage_name=\"" + name + "\"\nerror_flag=" + std::to_string(failed)
        + "\nexit_code=" + std::to_string(exit_code) + "\nexit_message=\"\"\nupdate_exit_code=" + std::to_string(result)
        + "\n";
}

std::string summary(int failed, int count, const std::string& message, const std::string& serial = kSerial)
{
    return "[usbupdate]\nerror_flag=" + std::to_string(failed) + "\nexit_code=" + std::to_string(count)
        + "\nexit_message=\"" + message + "\"\nserial_number=\"" + serial + "\"\ndate=\"DATE\"\n";
}

std::string lastboot(int denied, const std::string& serial = kSerial)
{
    return "[lastboot]\ndenied_update_flag=" + std::to_string(denied) + "\nserial_number=\"" + serial
        + "\"\ndate=\"DATE\"\n";
}

TEST_F(Update, SecondOfThreePackagesFails)
{
    const std::string dir = medium(0, { "p1.pack", "p2.pack", "p3.pack" });
    const std::string later = medium(1, { "q.pack" });
    outcome("p2.pack", "exit 3");
    int installed = -1;
    std::string console;
    EXPECT_EQ(update(&installed, &console), PKG_ERR_UPDATE_FAILED);
    EXPECT_EQ(installed, 1);
    EXPECT_EQ(state_file(dir),
        package_section(0, "p1.pack", 0, 0, 0) + package_section(1, "p2.pack", 1, 3, -6)
            + summary(1, 1, "package p2.pack failed") + lastboot(0));
    EXPECT_EQ(installed_names(), (std::vector<std::string>{ "p1.pack", "p2.pack" }));
    EXPECT_FALSE(fs::exists(later + "/updatestate.ini")); // not looked at
    EXPECT_EQ(led_modes(), (std::vector<unsigned long>{ kLed17, kLed18 }));
    const std::string mount = fwsim::media::mount_path(board, 0);
    EXPECT_EQ(console.rfind("Scanning scsi discs ...\ndoing actions for " + mount
                      + " ...\n"
                        "No autoinst.ini file found, looking for files ...\n",
                  0),
        0u)
        << console;
    EXPECT_NE(console.find("Exit code is 3\n*** installation of package '" + dir + "/p2.pack' failed ***\nactions for "
                  + mount
                  + " done.\nlast action failed, skipping further packages\n"
                    "1 SCSI disks (USB sticks) found, 1 packages installed\n"),
        std::string::npos)
        << console;
    // Both attempts are in the medium's log, named after the serial number.
    std::vector<std::string> log = lines(fwtest::read_file(dir + "/" + kLogName));
    EXPECT_EQ(std::count(log.begin(), log.end(), "== BEGINN LOG =="), 2);
    EXPECT_EQ(log.back(), "exit code is 3");
    EXPECT_EQ(fwtest::read_file(root.path() + "/opt/p1.pack"), "p1.pack");
}

TEST_F(Update, MissingPackageNamedInTheIniStopsTheMedium)
{
    const std::string dir = medium(0, { "a.pack" });
    fwtest::write_file(dir + "/autoinst.ini", "[packages]\npackage0=a.pack\npackage1=missing.pack\npackage2=a.pack\n");
    int installed = 0;
    EXPECT_EQ(update(&installed), PKG_ERR_UPDATE_FAILED);
    EXPECT_EQ(installed, 1);
    EXPECT_EQ(state_file(dir),
        package_section(0, "a.pack", 0, 0, 0) + package_section(1, "missing.pack", 1, 0, -10)
            + summary(1, 1, "package missing.pack failed") + lastboot(0));
}

// A deny file that exists on the controller refuses the medium: nothing is installed from it, its
// state file keeps what an earlier run wrote, and the scan goes on.
TEST_F(Update, DenyFileRefusesTheMediumAndTheScanGoesOn)
{
    const std::string denied = medium(0, { "a.pack" });
    fwtest::write_file(
        denied + "/autoinst.ini", "[packages]\npackage0=a.pack\n[updateconfig]\ndeny_update_file=/etc/no-update\n");
    fwtest::write_file(denied + "/updatestate.ini", "[package0]\npackage_name=\"old.pack\"\n");
    fwtest::write_file(root.path() + "/etc/no-update", "");
    const std::string other = medium(3, { "b.pack" });
    int installed = 0;
    std::string console;
    EXPECT_EQ(update(&installed, &console), 0);
    EXPECT_EQ(installed, 1);
    EXPECT_EQ(installed_names(), (std::vector<std::string>{ "b.pack" }));
    EXPECT_EQ(state_file(denied), "[package0]\npackage_name=\"old.pack\"\n" + lastboot(1));
    EXPECT_EQ(state_file(other),
        package_section(0, "b.pack", 0, 0, 0) + summary(0, 1, "all packages successfully installed") + lastboot(0));
    EXPECT_NE(console.find("packages for " + denied + " are denied: deny-update-file /etc/no-update exists\n"),
        std::string::npos);
    EXPECT_EQ(led_modes(), (std::vector<unsigned long>{ kLed17, kLed17, kLed19 }));

    // Without the deny file the medium is installed as usual.
    fs::remove(root.path() + "/etc/no-update");
    fwsim::pkginstall::clear_calls(board);
    EXPECT_EQ(update(&installed), 0);
    EXPECT_EQ(installed, 2);
    EXPECT_EQ(installed_names(), (std::vector<std::string>{ "a.pack", "b.pack" }));
}

TEST_F(Update, NoMedium)
{
    fs::create_directories(root.path() + "/media/usb16/autoinst"); // not a mount point of the scan
    fwtest::write_file(root.path() + "/media/usb4", "a file");
    int installed = -1;
    std::string console;
    EXPECT_EQ(update(&installed, &console), 0);
    EXPECT_EQ(installed, 0);
    EXPECT_EQ(console, "Scanning scsi discs ...\n0 SCSI disks (USB sticks) found, 0 packages installed\n");
    EXPECT_EQ(led_modes(), (std::vector<unsigned long>{ kLed19 }));
}

TEST_F(Update, MediumWithoutPackagesOrWithoutAutoinst)
{
    const std::string empty = medium(2);
    fs::create_directories(root.path() + "/media/usb5"); // a medium without "autoinst"
    int installed = -1;
    std::string console;
    EXPECT_EQ(update(&installed, &console), 0);
    EXPECT_EQ(installed, 0);
    EXPECT_EQ(state_file(empty), lastboot(0));
    EXPECT_EQ(fs::directory_iterator(root.path() + "/media/usb5") == fs::directory_iterator(), true);
    EXPECT_NE(console.find("no directory " + root.path() + "/media/usb5/autoinst/ found. Skipping device.\n"),
        std::string::npos);
    EXPECT_NE(console.find("2 SCSI disks (USB sticks) found, 0 packages installed\n"), std::string::npos);
    EXPECT_EQ(led_modes(), (std::vector<unsigned long>{ kLed17, kLed17, kLed19 }));
}

TEST_F(Update, TwoMediaInstallEverything)
{
    const std::string first = medium(1, { "a.pack", "b.pack" });
    const std::string second = medium(15, { "c.tgz" });
    int installed = 0;
    EXPECT_EQ(update(&installed), 0);
    EXPECT_EQ(installed, 3);
    EXPECT_EQ(installed_names(), (std::vector<std::string>{ "a.pack", "b.pack", "c.tgz" }));
    EXPECT_EQ(state_file(first),
        package_section(0, "a.pack", 0, 0, 0) + package_section(1, "b.pack", 0, 0, 0)
            + summary(0, 2, "all packages successfully installed") + lastboot(0));
    EXPECT_EQ(state_file(second),
        package_section(0, "c.tgz", 0, 0, 0) + summary(0, 1, "all packages successfully installed") + lastboot(0));
    for (const std::string& dir : { first, second })
        EXPECT_EQ(lines(fwtest::read_file(dir + "/" + kLogName)).back(), "exit code is 0");
    for (const fwsim::pkginstall::Call& c : calls())
        EXPECT_EQ(c.args.at(1), "USB");
    EXPECT_EQ(led_modes(), (std::vector<unsigned long>{ kLed17, kLed17, kLed19 }));
}

// Without the serial number the log name is empty, so the first package fails.
TEST_F(Update, UnreadableSerialNumberFailsTheFirstPackage)
{
    const std::string dir = medium(0, { "a.pack" });
    board.fail_request("eeprom", 0x800C5A28, -1, EIO);
    int installed = -1;
    EXPECT_EQ(update(&installed), PKG_ERR_UPDATE_FAILED);
    EXPECT_EQ(installed, 0);
    EXPECT_TRUE(calls().empty());
    EXPECT_EQ(state_file(dir),
        package_section(0, "a.pack", 1, 2, -6) + summary(1, 0, "package a.pack failed", "") + lastboot(0, ""));
}

// A link that a medium brings at the state file's path is not written through.
TEST_F(Update, LinkAtTheStateFileIsNotFollowed)
{
    const std::string outside = root.file("etc/passwd");
    fwtest::write_file(outside, "root:x:0:0::/root:/bin/sh\n");
    for (int n : { 0, 1 }) {
        const std::string dir = medium(n, { "a.pack" });
        if (n == 0)
            fwtest::write_file(dir + "/autoinst.ini", "[updateconfig]\ndeny_update_file=/etc/passwd\n");
        ASSERT_EQ(::symlink(outside.c_str(), (dir + "/updatestate.ini").c_str()), 0);
    }
    int installed = 0;
    EXPECT_EQ(update(&installed), 0);
    EXPECT_EQ(fwtest::read_file(outside), "root:x:0:0::/root:/bin/sh\n");
    EXPECT_EQ(state_file(fwsim::media::mount_path(board, 0) + "/autoinst"), lastboot(1));
    EXPECT_TRUE(
        fs::is_regular_file(fs::symlink_status(fwsim::media::mount_path(board, 1) + "/autoinst/updatestate.ini")));
}

// A device node or a FIFO that a medium brings at the state file's path, or a device as its
// "autoinst.ini", is never opened (opening a device has effects of its own); the sections go into
// a new state file in its place, and the medium's packages are scanned for.
TEST_F(Update, DeviceOrFifoFromTheMediumIsNotOpened)
{
    fwtest::write_file(root.path() + "/etc/no-update", "");
    int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    for (int n : { 0, 1 }) {
        const std::string dir = medium(n, { "a.pack" });
        if (n == 0) // refused: the state file is not deleted before the "lastboot" section
            fwtest::write_file(dir + "/autoinst.ini", "[updateconfig]\ndeny_update_file=/etc/no-update\n");
        const std::string state = dir + "/updatestate.ini";
        ASSERT_EQ(::mknod(state.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0) << "needs root";
        ASSERT_GE(::inotify_add_watch(watch, state.c_str(), IN_OPEN), 0);
    }
    // And a device as the medium's "autoinst.ini" is neither read for a deny file nor as a list.
    const std::string ini_node = medium(3, { "c.pack" }) + "/autoinst.ini";
    ASSERT_EQ(::mknod(ini_node.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
    ASSERT_GE(::inotify_add_watch(watch, ini_node.c_str(), IN_OPEN), 0);
    const std::string fifo_dir = medium(2, { "b.pack" });
    fwtest::write_file(fifo_dir + "/autoinst.ini", "[updateconfig]\ndeny_update_file=/etc/no-update\n");
    ASSERT_EQ(::mkfifo((fifo_dir + "/updatestate.ini").c_str(), 0666), 0);
    int installed = 0;
    EXPECT_EQ(update(&installed), 0);
    EXPECT_EQ(installed_names(), (std::vector<std::string>{ "a.pack", "c.pack" }));
    // (A node removed ends its watch with IN_IGNORED; only IN_OPEN tells of an open.)
    alignas(inotify_event) char events[4096];
    const ssize_t got = ::read(watch, events, sizeof events);
    for (ssize_t at = 0; at < got;) {
        const auto* e = reinterpret_cast<const inotify_event*>(events + at);
        EXPECT_EQ(e->mask & IN_OPEN, 0u) << "a device was opened";
        at += static_cast<ssize_t>(sizeof *e + e->len);
    }
    ::close(watch);
    for (int n : { 0, 1, 2 }) { // (read only when they are files: a FIFO would hold the reading up)
        const std::string state = fwsim::media::mount_path(board, n) + "/autoinst/updatestate.ini";
        ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(state))) << n;
    }
    EXPECT_EQ(state_file(fwsim::media::mount_path(board, 0) + "/autoinst"), lastboot(1));
    EXPECT_EQ(state_file(fwsim::media::mount_path(board, 1) + "/autoinst"),
        package_section(0, "a.pack", 0, 0, 0) + summary(0, 1, "all packages successfully installed") + lastboot(0));
    EXPECT_EQ(state_file(fifo_dir), lastboot(1));
}

TEST_F(Update, WorksInAProcessThatIgnoresSigchld)
{
    const std::string dir = medium(0, { "a.pack" });
    struct sigaction ignore = {}, old;
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ASSERT_EQ(::sigaction(SIGCHLD, &ignore, &old), 0);
    int installed = 0;
    EXPECT_EQ(update(&installed), 0);
    ::sigaction(SIGCHLD, &old, nullptr);
    EXPECT_EQ(installed, 1);
    EXPECT_EQ(lines(fwtest::read_file(dir + "/" + kLogName)).back(), "exit code is 0");
}

} // namespace
