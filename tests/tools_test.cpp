// fwctl and fwsim as a technician runs them.
#include "core/board.h"
#include "fwtest.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

namespace {

// Runs the fwctl and fwsim programs through the shell and compares exit status and output with
// exact text, so wording and spacing are part of what is tested. Most tests set up a simulated
// board in a temporary root, change it through the Board object or the fwsim program, then read it
// back from the other side. The programs get no root argument and find the board through
// LIBFIRMWARE_ROOT. The helper here wraps fwctl in "fwsim run"; its arguments are pasted in
// unquoted, so callers do their own shell quoting.
std::string fwsim_run(const std::string& args)
{
    return fwtest::program_command("fwsim") + " run -- " + fwtest::program_command("fwctl") + " " + args;
}

TEST(Fwctl, EventsListsTheLogThroughTheLibrary)
{
    fwtest::TempRoot root;
    fwsim::Board board;
    board.init();
    board.store_event(0x1E0200A1u, 0);
    // The code packs three fields: the top byte 0x7E is the source, the next byte 0x01 reads as
    // warning (0x02 as error), and the low 16 bits 0x00A7 are the number. The value 4294934527 is
    // 0xFFFF7FFF, which would print as -32769 if it were handled as a signed 32-bit number.
    board.store_event(0x7E0100A7u, 4294934527u);
    std::string out;
    EXPECT_EQ(fwtest::run_command(fwsim_run("events"), &out), 0);
    EXPECT_EQ(out,
        "0x1E0200A1  source 0x1E  error    number 0x00A1  value 0\n"
        "0x7E0100A7  source 0x7E  warning  number 0x00A7  value 4294934527\n");
    // JSON gives the same fields in decimal, so 0x1E0200A1 becomes 503447713 with number 161. It
    // also carries the time, which is read back from the board because the test cannot predict it.
    EXPECT_EQ(fwtest::run_command(fwsim_run("--json events"), &out), 0);
    EXPECT_EQ(out,
        "[\n {\"code\": 503447713, \"source\": 30, \"level\": \"error\", \"number\": 161, \"value\": 0, \"time\": "
            + std::to_string(board.events()[0].time)
            + "},\n {\"code\": 2113994919, \"source\": 126, \"level\": \"warning\", \"number\": 167, \"value\": "
              "4294934527, \"time\": "
            + std::to_string(board.events()[1].time) + "}\n]\n");
}

TEST(Fwctl, EventsWithoutEventLogFails)
{
    fwtest::TempRoot root;
    fwsim::Board board;
    board.init();
    board.remove_node("diag");
    std::string out;
    // The third argument merges standard error into the captured text; without it the message
    // looked for below would not be in the string.
    EXPECT_NE(fwtest::run_command(fwsim_run("events"), &out, true), 0);
    EXPECT_NE(out.find("fwctl: the event log cannot be opened\n"), std::string::npos) << out;
}

TEST(Fwctl, EventsOfAnEmptyLogAndAFailingRead)
{
    fwtest::TempRoot root;
    fwsim::Board board;
    board.init();
    std::string out;
    // Nothing on standard error either: the end of the log is no failure.
    EXPECT_EQ(fwtest::run_command(fwsim_run("events"), &out, true), 0);
    EXPECT_EQ(out, "");
    EXPECT_EQ(fwtest::run_command(fwsim_run("--json events"), &out, true), 0);
    // An empty log still yields a complete JSON document, whereas the plain listing prints nothing
    // at all.
    EXPECT_EQ(out, "[]\n");

    // A read the driver refuses for another reason than the end of the log is a failure.
    board.store_event(0x1E0200A1u, 0);
    board.fail_request("diag", 0x40104F01u, -1, EIO);
    // The order of the redirections matters: standard error goes to the captured pipe first, then
    // standard output alone is dropped. The other way round both would be lost.
    EXPECT_EQ(fwtest::run_command(fwsim_run("events") + " 2>&1 >/dev/null", &out), 1);
    EXPECT_NE(
        out.find("fwctl: the event log cannot be read: " + std::string(std::strerror(EIO)) + "\n"), std::string::npos)
        << out;
    // The library's own report of the refused read stays.
    EXPECT_NE(out.find("Interne Fehlermeldung von ioctl DIAG_IOC_EVENTLOGGER_GETENTRY\n"), std::string::npos) << out;
}

// Every command with output speaks JSON with --json; several results are one object per line.
TEST(Fwctl, JsonForEveryCommandWithOutput)
{
    fwtest::TempRoot root;
    fwsim::Board board;
    board.init();
    // The account commands are pointed at these copies by options, so the expected results depend
    // on the three lines written here and not on the accounts of the machine running the test.
    const std::string passwd = root.file("etc/passwd"), shadow = root.file("etc/shadow"),
                      group = root.file("etc/group");
    fwtest::write_file(passwd, "root:x:0:0:root:/root:/bin/sh\n");
    fwtest::write_file(shadow, "root:!:19000:0:99999:7:::\n");
    fwtest::write_file(group, "staff:x:50:root\n");
    const std::string saved = root.file("tmp/device.eeprom");
    const std::string files = " --passwd " + passwd + " --shadow " + shadow + " --group " + group;
    struct Case {
        std::string args;
        std::string json;
    } cases[] = {
        { "net set ip 10.0.0.17", "{\"setting\": \"ip\", \"value\": \"10.0.0.17\"}\n" },
        { "net set serial 1", "{\"setting\": \"serial\", \"value\": 1}\n" },
        { "eeprom save " + saved, "{\"saved\": \"" + saved + "\", \"bytes\": 1024}\n" },
        { "eeprom restore " + saved, "{\"restored\": \"" + saved + "\"}\n" },
        { "users add op --uid 1000 --gid 50 --home /home/op --shell /bin/sh" + files,
            "{\"user\": \"op\", \"uid\": 1000, \"gid\": 50, \"locked\": true, \"added\": true}\n" },
        { "groups add-user staff op" + files,
            "{\"group\": \"staff\", \"user\": \"op\", \"file\": \"" + group
                + "\", \"added\": true, \"from_system_file\": false}\n" },
        { "groups del-user staff op" + files,
            "{\"group\": \"staff\", \"user\": \"op\", \"file\": \"" + group + "\", \"removed\": true}\n" },
        { "groups merge staff " + group + files,
            "{\"group\": \"staff\", \"file\": \"" + group + "\", \"members\": [\"root\"]}\n" },
        { "users del op" + files, "{\"user\": \"op\", \"removed\": true}\n" },
    };
    // The cases run in table order against one board and one set of files, and they build on each
    // other: the save makes the file that the restore reads, "op" must exist before it joins the
    // group, and the merge lists just "root" because "op" has left the group by then. Reordering
    // the table breaks the expectations.
    for (const Case& c : cases) {
        std::string out;
        EXPECT_EQ(fwtest::run_command(fwsim_run("--json " + c.args), &out), 0) << c.args;
        EXPECT_EQ(out, c.json) << c.args;
    }

    // File names of any bytes: UTF-8 as it is, other bytes as \udcXX, so the output stays JSON.
    const std::string odd = root.path() + "/tmp/caf\xc3\xa9-\xff\x80.txt";
    fwtest::write_file(odd, "123456789");
    const std::string plain = root.file("tmp/check.txt");
    fwtest::write_file(plain, "123456789");
    std::string out;
    // The odd name is in single quotes to get through the shell unchanged. The checksum 873187033
    // is 0x340BC6D9, the same value the plain listing gives for these nine digits in the
    // CrcOfFiles test.
    EXPECT_EQ(fwtest::run_command(fwtest::program_command("fwctl") + " --json crc '" + odd + "' " + plain, &out), 0);
    EXPECT_EQ(out,
        "{\"file\": \"" + root.path()
            + "/tmp/caf\xc3\xa9-\\udcff\\udc80.txt\", \"order\": \"le\", \"crc\": 873187033}\n" + "{\"file\": \""
            + plain + "\", \"order\": \"le\", \"crc\": 873187033}\n");
    const std::string check = root.file("tmp/out.json");
    fwtest::write_file(check, out);
    EXPECT_EQ(fwtest::run_command("python3 -c 'import json,os,sys\nfor l in open(sys.argv[1], encoding=\"utf-8\"): "
                                  "print(os.fsencode(json.loads(l)[\"file\"]) == os.fsencode(sys.argv[2]))' "
                      + check + " '" + odd + "'",
                  &out),
        0);
    EXPECT_EQ(out, "True\nFalse\n");
}

TEST(Fwctl, CrcOfFiles)
{
    fwtest::TempRoot root;
    std::string f = root.file("check.txt");
    fwtest::write_file(f, "123456789");
    std::string out;
    EXPECT_EQ(fwtest::run_command(fwtest::program_command("fwctl") + " crc " + f, &out), 0);
    // This is the bitwise complement of CBF43926, the well-known CRC-32 check value of
    // "123456789", so the result is printed without the usual final inversion.
    EXPECT_EQ(out, "340BC6D9  " + f + "\n");
    EXPECT_EQ(fwtest::run_command(fwtest::program_command("fwctl") + " crc --be " + f, &out), 0);
    // The big-endian result comes from a different bit order in the calculation; it is not
    // 340BC6D9 with its bytes swapped, which would be D9C60B34.
    EXPECT_EQ(out, "0376E6E7  " + f + "\n");
    EXPECT_EQ(fwtest::run_command(fwtest::program_command("fwctl") + " crc --seed 0 " + f, &out), 0);
    EXPECT_EQ(out, "2DFD2D88  " + f + "\n");
    EXPECT_NE(fwtest::run_command(fwtest::program_command("fwctl") + " crc " + root.path() + "/nope", &out, true), 0);
    EXPECT_NE(out.find("fwctl: " + root.path() + "/nope: No such file or directory"), std::string::npos) << out;
    // A folder opens but cannot be read: no value for it.
    EXPECT_EQ(fwtest::run_command(fwtest::program_command("fwctl") + " crc " + root.path() + " " + f, &out, true), 1);
    // One unreadable argument sets the exit status to 1 but does not stop the run: the next file
    // still gets its line, after the error and in argument order.
    EXPECT_EQ(out, "fwctl: " + root.path() + ": " + std::strerror(EISDIR) + "\n340BC6D9  " + f + "\n");
    // The two bit orders exclude each other, and the command must refuse before it prints a
    // checksum.
    EXPECT_NE(fwtest::run_command(fwtest::program_command("fwctl") + " crc --le --be " + f, &out, true), 0);
    EXPECT_EQ(out.find("340BC6D9"), std::string::npos) << out;
}

TEST(Fwsim, RunPrintsNoLoaderWarningsForOtherPrograms)
{
    fwtest::TempRoot root;
    fwsim::Board board;
    board.init();
    std::string out;
    // Only the standard output of ls is discarded. Its standard error and that of sh are captured,
    // so a single extra line from either program makes the comparison below fail.
    EXPECT_EQ(fwtest::run_command(
                  fwtest::program_command("fwsim") + " run -- sh -c 'ls / >/dev/null; echo done'", &out, true),
        0);
    EXPECT_EQ(out, "done\n");
}

TEST(Fwsim, FaultsAndEventsFromTheCommandLine)
{
    fwtest::TempRoot root;
    std::string fwsim = fwtest::program_command("fwsim");
    std::string out;
    ASSERT_EQ(fwtest::run_command(fwsim + " init " + root.path(), &out), 0);
    EXPECT_EQ(out, "board created in " + root.path() + "\n");
    ASSERT_EQ(fwtest::run_command(fwsim + " event 0x1E0200A1 7"), 0);
    // No result is given here, and the listing below shows the default of -1. The count is the
    // number of failures still to come, hence "2 more".
    ASSERT_EQ(fwtest::run_command(fwsim + " fault set diag 0x80084F00 --errno 5 --times 2"), 0);
    EXPECT_EQ(fwtest::run_command(fwsim + " fault list", &out), 0);
    EXPECT_EQ(out, "diag 0x80084F00 result -1 errno 5 2 more\n");
    // init() is not called on this object: it looks at the board that the commands made, which
    // shows that both sides share the state under the root.
    fwsim::Board board;
    auto events = board.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].code, 0x1E0200A1u);
    EXPECT_EQ(events[0].value, 7u);
    EXPECT_EQ(fwtest::run_command(fwsim + " events", &out), 0);
    EXPECT_NE(out.find(" 0x1E0200A1 source 0x1E level error number 0x00A1 value 7\n"), std::string::npos) << out;
    ASSERT_EQ(fwtest::run_command(fwsim + " fault clear"), 0);
    // The same object saw the event earlier and now sees the cleared list, so it must not hold on
    // to an old copy.
    EXPECT_TRUE(board.faults().empty());

    // An operation that is neither a call nor a request number, or no call to fail, sets nothing.
    EXPECT_EQ(fwtest::run_command(fwsim + " fault set diag 0x80084F00x", &out, true), 1);
    EXPECT_EQ(out,
        "fwsim: fault set: unknown operation 0x80084F00x (open, fstat, mmap, munmap, read, write or a request "
        "number)\n");
    EXPECT_NE(fwtest::run_command(fwsim + " fault set diag open --times 0", &out, true), 0);
    EXPECT_TRUE(board.faults().empty());

    // Without a board root nothing is written anywhere.
    for (const char* args : { " fault set diag open", " event 0x1E0200A1 7", " events" }) {
        // The variable is removed for the child process alone; the test's own environment keeps it
        // for the next round.
        EXPECT_EQ(fwtest::run_command("env -u LIBFIRMWARE_ROOT " + fwsim + args, &out, true), 1) << args;
        EXPECT_EQ(out, "fwsim: no board root (--root DIR or LIBFIRMWARE_ROOT)\n") << args;
    }
}

} // namespace
