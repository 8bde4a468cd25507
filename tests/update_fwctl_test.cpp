// fwctl update and gather, and the simulator's side of them (fwsim pkg, media, pram; the files
// `fwsim init` lays down), run as programs against the test's board.
#include "devices/gather.h"
#include "devices/update.h"
#include "fwtest.h"
#include "update_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;
using update_support::lines;

// Runs fwctl's update and gather commands and fwsim's package, media and pram commands against one
// board, checking printed text, exit status and the files left behind. The base fixture prepares a
// fresh board before each test. A typical path is to build a stick folder, add it as a medium with
// fwsim, install from it with fwctl, then read the state files or the installer's recorded calls.
// fwctl goes through "fwsim run", while fwsim is started directly; both see the same board as the
// test's Board object.
class UpdateTools : public update_support::BoardTest {
protected:
    int fwctl(const std::string& args, std::string* out, bool merge = false)
    {
        return fwtest::run_command(
            fwtest::program_command("fwsim") + " run -- " + fwtest::program_command("fwctl") + " " + args, out, merge);
    }
    int fwsim(const std::string& args, std::string* out = nullptr, bool merge = false)
    {
        return fwtest::run_command(fwtest::program_command("fwsim") + " " + args, out, merge);
    }

    // A stick folder with packages in its "autoinst" directory.
    std::string stick(const std::vector<std::string>& packages)
    {
        // Counting up gives each call its own folder (stick1, stick2), so packages made for one
        // medium do not turn up on another within the same test.
        std::string dir = root.path() + "/stick" + std::to_string(++sticks_);
        for (const std::string& p : packages)
            make_package(dir + "/autoinst/" + p, { { "opt/" + p, p } });
        return dir;
    }

private:
    int sticks_ = 0;
};

TEST_F(UpdateTools, InitLaysDownTheSystemFilesOfTheBoard)
{
    struct stat st;
    ASSERT_EQ(::stat(fwsim::pkginstall::program_path(board).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // The mask drops the file type bits, which st_mode also holds, and leaves the permissions: the
    // installer program has to be executable.
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    EXPECT_TRUE(board.has_node("pram"));
    for (int n = 0; n < fwsim::mtd::kPartitions; ++n)
        EXPECT_EQ(fwtest::read_file(fwsim::mtd::image_path(board, n)), fwsim::mtd::factory_image(n)) << n;
    EXPECT_EQ(fwsim::mtd::factory_image(3).size(), 4u * 4096);
    for (const char* p : { "/version", "/uptime", "/meminfo", "/driver/molvane/version", "/rtai/version",
             "/sysvipc/sem", "/net/dev", "/kmsg", "/kcore" })
        EXPECT_TRUE(fs::is_regular_file(fwsim::proc::path(board, p))) << p;
    // The link itself is read, not what it points to, so the target is compared as the bare
    // relative text "1".
    EXPECT_EQ(fs::read_symlink(fwsim::proc::path(board, "/self")), "1");
}

TEST_F(UpdateTools, FwsimPkgOutcomesAndCalls)
{
    const std::string source = stick({ "a.pack" });
    ASSERT_EQ(fwsim("media add 0 " + source), 0);
    std::string out;
    // An outcome stays in force for the named package until it is set again, which is why each
    // install below is preceded by its own setting. Whether the installer exits with 7 or dies
    // from a signal, fwctl itself ends with 1.
    EXPECT_EQ(fwsim("pkg outcome a.pack exit 7"), 0);
    EXPECT_EQ(fwctl("update install " + root.path() + "/media/usb0/autoinst/a.pack", &out), 1);
    EXPECT_EQ(fwsim("pkg outcome a.pack signal 6"), 0);
    EXPECT_EQ(fwctl("update install " + root.path() + "/media/usb0/autoinst/a.pack --tag \"W E'B\"", &out), 1);
    EXPECT_EQ(fwsim("pkg outcome a.pack ok"), 0);
    // The command is spelled out because the variable assignment has to stand before the program
    // name; it then passes from fwsim through fwctl to the installer.
    EXPECT_EQ(
        fwtest::run_command("BOOTCOUNT=5 " + fwtest::program_command("fwsim") + " run -- "
                + fwtest::program_command("fwctl") + " update install " + root.path() + "/media/usb0/autoinst/a.pack",
            &out),
        0);
    EXPECT_EQ(fwsim("pkg calls", &out), 0);
    const std::string pkg = "'" + root.path() + "/media/usb0/autoinst/a.pack'";
    // Failed installs are recorded as well, so three attempts give three lines in order. Arguments
    // are shown in shell quoting: the tag W E'B becomes 'W E'\''B', closing the quotes, adding an
    // escaped quote and opening them again. Without a tag option the tag is USB.
    EXPECT_EQ(out,
        "BOOTCOUNT unset " + pkg + " 'USB'\nBOOTCOUNT unset " + pkg + " 'W E'\\''B'\nBOOTCOUNT='5' " + pkg
            + " 'USB'\n");
    // These outcomes could not come from a process that ended: an exit status has to fit into 0 to
    // 255, signal 0 is no signal, and on common Linux platforms 17 (SIGCHLD) is ignored by default
    // and 19 (SIGSTOP) stops a process without ending it.
    for (const char* bad : { "exit 256", "signal 19", "signal 17", "exit -1", "maybe", "signal 0" }) {
        EXPECT_EQ(fwsim(std::string("pkg outcome a.pack ") + bad, &out, true), 1) << bad;
        EXPECT_NE(out.find("fwsim: "), std::string::npos) << out;
    }
    EXPECT_EQ(fwsim("pkg clear"), 0);
    EXPECT_EQ(fwsim("pkg calls", &out), 0);
    EXPECT_EQ(out, "");
}

TEST_F(UpdateTools, FwsimMedia)
{
    const std::string source = stick({ "a.pack" });
    std::string out;
    EXPECT_EQ(fwsim("media add 3 " + source, &out), 0);
    EXPECT_EQ(out, root.path() + "/media/usb3\n");
    EXPECT_TRUE(fs::is_regular_file(root.path() + "/media/usb3/autoinst/a.pack"));
    EXPECT_EQ(fwsim("media list", &out), 0);
    // The listing starts with the slot number given to "add", not with a running count, so a lone
    // medium in slot 3 is listed as 3.
    EXPECT_EQ(out, "3 " + root.path() + "/media/usb3\n");
    EXPECT_EQ(fwsim("media remove 3"), 0);
    EXPECT_FALSE(fs::exists(root.path() + "/media/usb3"));
    EXPECT_EQ(fwsim("media add 1 " + root.path() + "/nothing", &out, true), 1);
    // The source folder is valid here, so the refusal can come only from the slot "x" not being a
    // number.
    EXPECT_EQ(fwsim("media add x " + source, &out, true), 1);
}

TEST_F(UpdateTools, FwsimPram)
{
    std::string out;
    EXPECT_EQ(fwsim("pram set --text 'kernel log' --length 99999"), 0);
    EXPECT_EQ(fwsim::pram::contents(board), "kernel log");
    // The length word is stored apart from the contents and may disagree with them: here it claims
    // 99999 bytes while the text has 10.
    EXPECT_EQ(fwsim::pram::length_word(board), 99999u);
    EXPECT_EQ(fwsim("pram show", &out), 0);
    // The text was stored without a line feed and is shown with one, while the file's text below
    // already ends in one and gets no second.
    EXPECT_EQ(out, "length word: 99999\nkernel log\n");
    fwtest::write_file(root.path() + "/log.bin", "from a file\n");
    EXPECT_EQ(fwsim("pram set --file " + root.path() + "/log.bin"), 0);
    EXPECT_EQ(fwsim("pram show", &out), 0);
    // Setting new contents without a length drops the earlier 99999, so the length word follows
    // the contents again.
    EXPECT_EQ(out, "length word: the bytes copied\nfrom a file\n");
    // 4294967296 is 2 to the power of 32, one more than a 32-bit word can hold. The command must
    // reject it instead of wrapping to 0, and must leave the stored contents alone.
    EXPECT_NE(fwsim("pram set --length 4294967296", &out, true), 0);
    EXPECT_NE(out.find("4294967296"), std::string::npos) << out;
    EXPECT_EQ(fwsim::pram::contents(board), "from a file\n");
}

TEST_F(UpdateTools, UpdateUsbPrintsTheSummaryAndEachStateFile)
{
    ASSERT_EQ(fwsim("media add 0 " + stick({ "a.pack" })), 0);
    // Slot 1 is left empty on purpose of the check below: the scan has to pass over the gap and
    // still count two sticks.
    ASSERT_EQ(fwsim("media add 2 " + stick({ "b.pack", "c.pack" })), 0);
    std::string out;
    EXPECT_EQ(fwctl("update usb", &out), 0);
    const std::string state0 = root.path() + "/media/usb0/autoinst/updatestate.ini";
    const std::string state2 = root.path() + "/media/usb2/autoinst/updatestate.ini";
    // A substring is compared because installation messages come before it. The state files follow
    // the summary in slot order, each under its own heading.
    EXPECT_NE(
        out.find("2 SCSI disks (USB sticks) found, 3 packages installed\n3 packages installed, result 0 (done)\n== "
            + state0 + " ==\n" + fwtest::read_file(state0) + "== " + state2 + " ==\n" + fwtest::read_file(state2)),
        std::string::npos)
        << out;
    // Each package holds one file whose text is the package's own name, so this shows that c.pack
    // was really unpacked into the board root.
    EXPECT_EQ(fwtest::read_file(root.path() + "/opt/c.pack"), "c.pack");

    EXPECT_EQ(fwctl("--json update usb", &out), 0);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The rest of the object is left open because the state files contain the date of the run.
    EXPECT_EQ(
        out.rfind(
            "{\"result\": 0, \"meaning\": \"done\", \"installed\": 3, \"media\": [{\"medium\": 0, \"state_file\": \""
                + state0 + "\", \"sections\": {\"package0\": {\"package_name\": \"a.pack\", \"error_flag\": \"0\"",
            0),
        0u)
        << out;
    EXPECT_EQ(lines(out).size(), 1u); // the library's messages went to standard error

    fwsim::pkginstall::set_outcome(board, "c.pack", fwsim::pkginstall::parse_outcome("exit 9"));
    // Only the third package fails, yet the whole command does. The message is on standard error,
    // hence the merged capture.
    EXPECT_EQ(fwctl("update usb", &out, true), 1);
    EXPECT_NE(
        out.find("fwctl: update usb failed: -8 (an installation failed; further packages and media were skipped)\n"),
        std::string::npos)
        << out;
}

TEST_F(UpdateTools, UpdateInstallAndList)
{
    const std::string dir = stick({ "p10.pack", "p2.pack", "p1.tgz" }) + "/autoinst";
    std::string out;
    EXPECT_EQ(fwctl("update list " + dir, &out), 0);
    // The packages were created as p10, p2, p1 and are listed with their digits compared as
    // numbers. Plain byte order would put p10.pack before p2.pack.
    EXPECT_EQ(out,
        "No autoinst.ini file found, looking for files ...\n" + dir + "/p1.tgz\n" + dir + "/p2.pack\n" + dir
            + "/p10.pack\n");
    EXPECT_EQ(fwctl("--json update list " + dir, &out), 0);
    EXPECT_EQ(out,
        "{\"dir\": \"" + dir + "\", \"result\": 0, \"packages\": [{\"path\": \"" + dir
            + "/p1.tgz\", \"name\": \"p1.tgz\"}, " + "{\"path\": \"" + dir
            + "/p2.pack\", \"name\": \"p2.pack\"}, {\"path\": \"" + dir + "/p10.pack\", \"name\": \"p10.pack\"}]}\n");

    EXPECT_EQ(fwctl("update install " + dir + "/p2.pack --log install.log --tag WEB", &out), 0);
    EXPECT_EQ(out, "");
    // The log was given as a bare name and is found next to the package, not in the directory the
    // command was started from.
    EXPECT_EQ(lines(fwtest::read_file(dir + "/install.log")).back(), "exit code is 0");
    EXPECT_EQ(fwctl("--json update install " + dir + "/missing.pack", &out), 1);
    // The exit code of 0 does not mean success here; the result of -10 and the command's own
    // status of 1 tell of the failure. The JSON object is printed all the same.
    EXPECT_EQ(out,
        "{\"package\": \"" + dir
            + "/missing.pack\", \"tag\": \"USB\", \"result\": -10, \"meaning\": "
              "\"no such package, or not a regular file\", \"exit_code\": 0}\n");
}

TEST_F(UpdateTools, GatherListsTheArchive)
{
    fwtest::write_file(root.path() + "/boot.log", "booted\n");
    std::string out;
    // The archive's member names have no leading slash, so the first character of the root path is
    // cut off before comparing.
    const std::string work = root.path().substr(1) + "/tmp/gather/";
    EXPECT_EQ(fwctl("gather --mode 0x4010", &out), 0);
    EXPECT_EQ(out, "gather_system: Modus 0x4010\n" + work + "1.log\n" + work + "eeprom.hex\n" + work + "gather.txt\n");
    EXPECT_EQ(fwctl("--json gather --flash 5", &out), 0);
    // The archive now holds the flash image alone: members of the gathering before it are not
    // carried over.
    EXPECT_EQ(out,
        "{\"result\": 0, \"archive\": \"" + root.path() + "/tmp/gather.tgz\", \"members\": [\"" + work
            + "flash5.bin\"]}\n");
    EXPECT_EQ(fwctl("gather clean", &out), 0);
    EXPECT_EQ(out, "removed " + root.path() + "/tmp/gather.tgz\n");
    // Cleaning up twice is no error, so the second call also ends with 0 and just says that
    // nothing was there.
    EXPECT_EQ(fwctl("gather clean", &out), 0);
    EXPECT_EQ(out, "nothing to remove\n");
    EXPECT_EQ(fwctl("gather --flash 9", &out, true), 1);
    EXPECT_NE(out.find("fwctl: gather failed: -1 (the partition is not 0-7"), std::string::npos) << out;
    // Text that is not a number ends with status 2, whereas the number 0 below is accepted as an
    // argument and fails with 1 during the gathering itself.
    EXPECT_EQ(fwctl("gather --mode 010x", &out, true), 2);
    EXPECT_EQ(fwctl("gather --mode 0", &out, true), 1);
    EXPECT_NE(out.find("gather_system: tar nicht moeglich\n"), std::string::npos) << out;
}

} // namespace
