// fwctl retain, measure, wd and jtag, and fwsim power-cycle, measure, retain, wd and jtag, as a
// technician runs them against a simulated board: exact output, exit codes and board state.
#include "core/board.h"
#include "devices/board_services.h"
#include "devices/eeprom.h"
#include "fwtest.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using fwsim::Board;
namespace ee = fwsim::eeprom;

struct ToolRun {
    int rc;
    std::string out, err;
};

// Each test calls use() first to set the board up, then runs tools as separate processes and
// checks what they print and what they leave in the board. root is declared ahead of board, so it
// is destroyed after it.
class BoardTools : public ::testing::Test {
protected:
    fwtest::TempRoot root;
    Board board;

    // The features go in after init(), on a board that exists. With an empty description no
    // board.json is written.
    void use(std::vector<unsigned> bits, const std::string& description = "")
    {
        board.init();
        ee::set_features(board, ee::feature_bitmap(bits));
        if (!description.empty())
            fwtest::write_file(board.state_path("board.json"), description);
    }
    ToolRun run(const std::string& command)
    {
        // The file is truncated for each command, so r.err never carries text over from an earlier
        // one.
        const std::string err_file = root.file("tool.err");
        ToolRun r;
        r.rc = fwtest::run_command(command + " 2>" + err_file, &r.out);
        r.err = fwtest::read_file(err_file);
        return r;
    }
    ToolRun fwctl(const std::string& args)
    {
        return run(fwtest::program_command("fwsim") + " run -- " + fwtest::program_command("fwctl") + " " + args);
    }
    ToolRun fwsim(const std::string& args) { return run(fwtest::program_command("fwsim") + " " + args); }
    // err is empty by default, so a success that prints anything on standard error fails the test
    // too.
    void expect(const ToolRun& r, int rc, const std::string& out, const std::string& err = "")
    {
        EXPECT_EQ(r.rc, rc);
        EXPECT_EQ(r.out, out);
        EXPECT_EQ(r.err, err);
    }
};

TEST_F(BoardTools, RetainFieldsAcrossAPowerCycle)
{
    use({});
    expect(fwctl("retain set 7 5"), 0, "field 7 created: 5 bytes\n");
    // The new field is all zeros, so two bytes at offset 1 give 00 AA BB 00 00.
    expect(fwctl("retain write 7 1 AABB"), 0, "field 7: 2 bytes written at offset 1\n");
    expect(fwctl("retain get 7"), 0, "field 7 (5 bytes): 00 AA BB 00 00\n");
    // This is the state the power cycle must bring back. The write and the resize that follow are
    // not saved and have to be lost.
    expect(fwctl("--json retain save"), 0, "{\"saved\": true}\n");
    expect(fwctl("retain write 7 0 11"), 0, "field 7: 1 bytes written at offset 0\n");
    // Growing from 5 to 9 bytes keeps the contents and fills the new bytes with zeros.
    expect(fwctl("retain resize 7 9"), 0, "field 7 resized: 9 bytes\n");
    expect(fwctl("--json retain get 7"), 0, "{\"id\": 7, \"size\": 9, \"data\": \"11AABB000000000000\"}\n");
    expect(fwctl("retain info"), 0, "flash address: 0xFFE00000\ninformation:   65536 10 1 0 1 34\n");
    expect(fwctl("--json retain info"), 0, "{\"flash_address\": 4292870144, \"info\": [65536, 10, 1, 0, 1, 34]}\n");

    ToolRun r = fwsim("power-cycle");
    expect(r, 0, "power cycled: 1 retain field(s) restored from flash\n");
    // Both the old first byte 00 and the old size of 5 are back, so the size is restored along
    // with the data.
    expect(fwctl("retain get 7"), 0, "field 7 (5 bytes): 00 AA BB 00 00\n");
    expect(fwsim("retain 7"), 0, "00 AA BB 00 00\n");
    // The block's name is not known beforehand, so it is read from the board and put into the
    // expected text. Index 0 is valid because exactly one field exists here.
    std::string block = fwsim::retain::fields(board)[0].block;
    expect(fwsim("retain"), 0,
        "retain area: 65536 bytes, flash address 0xFFE00000, error state 0, 1 field\n"
        "  field 7: 5 bytes, block "
            + block + ", owner 1, in use by 1\nflash image: " + fwsim::retain::flash_path(board) + " (34 bytes)\n");

    expect(fwctl("retain release 7"), 0, "field 7 released\n");
    // The reported size is 5, that of the restored field, not the 9 it had before the power cycle.
    expect(fwctl("--json retain delete 7"), 0, "{\"id\": 7, \"deleted\": true, \"size\": 5}\n");
    EXPECT_TRUE(fwsim::retain::fields(board).empty());
}

TEST_F(BoardTools, RetainFailuresNameTheCode)
{
    use({});
    expect(fwctl("retain get 9"), 1, "",
        "fwctl: retain get 9 failed: -1 (the driver refused: No such file or directory)\n");
    // Arguments that fwctl rejects give exit status 2; refusals by the driver, as for the missing
    // field above, give 1.
    expect(fwctl("retain set 9 0"), 2, "", "fwctl: bad field size \"0\" (1-65535 bytes)\n");
    expect(fwctl("retain set 65536 1"), 2, "", "fwctl: bad field identifier \"65536\" (0-65535)\n");
    expect(fwctl("retain set 9 4"), 0, "field 9 created: 4 bytes\n");
    expect(fwctl("retain set 9 4"), 1, "", "fwctl: retain set 9 failed: -1 (the driver refused: File exists)\n");
    // Two bytes at offset 3 would end at 5, one past the field's 4 bytes.
    expect(
        fwctl("retain write 9 3 AABB"), 2, "", "fwctl: retain write: 2 bytes at offset 3 leave field 9 of 4 bytes\n");
    // Three hexadecimal digits do not make whole bytes.
    expect(fwctl("retain write 9 0 ABC"), 2, "", "fwctl: bad hexadecimal bytes \"ABC\"\n");
    // The field belongs to accessor 1, so accessor 2 may not delete it, and field 9 is still there
    // for the next step.
    expect(fwctl("retain delete 9 --accessor 2"), 1, "",
        "fwctl: retain delete 9 failed: -1 (the driver refused: Operation not permitted)\n");
    // Makes the mapping of the field's memory fail after the driver has handed the field over,
    // which is why the message says that it was released again.
    board.fail_mmap("rtai_shm", 12, 1);
    expect(fwctl("retain get 9"), 1, "",
        "fwctl: retain get 9 failed: -5012 (the field's memory block could not be mapped; the field was released)\n");
    // Comes last because every later retain command would fail without the node. Save and info
    // report the same cause with different codes.
    board.remove_node("retain");
    expect(fwctl("retain save"), 1, "", "fwctl: retain save failed: -5064 (/dev/retain cannot be opened)\n");
    expect(fwctl("retain info"), 1, "", "fwctl: retain info failed: -5058 (/dev/retain cannot be opened)\n");
}

TEST_F(BoardTools, Measurements)
{
    use({ 17, 39 });
    // One command sets the value for both converters, and the output shows what each of them then
    // reads.
    expect(fwsim("measure temperature 25"), 0,
        "temperature: touch screen reads 25 degrees C, ADS7846 reads 25 degrees C\n");
    expect(fwsim("measure battery 2817"), 0, "battery: touch screen reads 2817 mV, ADS7846 reads 2817 mV\n");
    expect(fwsim("measure ebus 6713"), 0, "ebus: touch screen reads 6713 mV, ADS7846 reads 6713 mV\n");
    expect(fwctl("measure"), 0, "temperature: 25 C\nbattery:     2817 mV\nE-bus:       6713 mV\n");
    // These raw counts are picked to convert to the same 25, 2817 and 6713 as above, so the next
    // reading must not differ.
    expect(fwsim("measure raw temperature 190"), 0, "");
    expect(fwsim("measure raw battery 1000 --factor 4616"), 0, "");
    expect(fwsim("measure raw ebus 1000 --factor 11"), 0, "");
    expect(
        fwctl("--json measure --selector 1"), 0, "{\"temperature_c\": 25, \"battery_mv\": 2817, \"ebus_mv\": 6713}\n");
    // A faulty converter's count is limited, not undefined.
    expect(fwsim("measure raw ebus 2147483647"), 0, "");
    // The result stops at 2147483647, the largest signed 32-bit number, instead of wrapping round.
    expect(fwctl("--json measure"), 0, "{\"temperature_c\": 25, \"battery_mv\": 2817, \"ebus_mv\": 2147483647}\n");
    // One more than that number does not fit, so the argument itself is refused.
    expect(
        fwsim("measure raw ebus 2147483648"), 1, "", "fwsim: bad count \"2147483648\" (-2147483648 to 2147483647)\n");
    // Only the battery request fails, yet the expected standard output is empty: fwctl prints no
    // partial list.
    board.fail_request("tessaline_ts3", 0x40085407ul, -1, 5, 1);
    expect(fwctl("measure"), 1, "",
        "fwctl: reading the battery voltage failed: -2 (the measurement driver refused the request)\n");
}

TEST_F(BoardTools, NoMeasurementWithoutTheFeatureBits)
{
    use({});
    expect(fwctl("measure"), 1, "", "fwctl: this board has no measurement (neither feature bit 17 nor 24)\n");
}

TEST_F(BoardTools, WatchdogKeepaliveKeepsTheBoardAndStoppingTriggersResetsIt)
{
    // The time-out of 700 ms is well above the 100 ms trigger interval and below the 900 ms pause
    // later on, so the board survives the first part and is reset in the second.
    use({}, R"({"watchdog": {"timeout_ms": 700}})");
    ToolRun keep = fwctl("--json wd keepalive 0.5 --interval 100");
    EXPECT_EQ(keep.rc, 0);
    EXPECT_EQ(keep.out.rfind("{\"triggers\": ", 0), 0u) << keep.out; // the measured time varies
    EXPECT_NE(keep.out.find("\"stopped\": false}\n"), std::string::npos) << keep.out;
    fwsim::watchdog::Status s = fwsim::watchdog::status(board);
    EXPECT_EQ(s.resets, 0u);
    // Without --stop the tool leaves the watchdog armed when its time is up, and this is what
    // makes the later reset possible.
    EXPECT_TRUE(s.armed);
    // Half a second at 100 ms intervals gives at least five triggers; the exact number depends on
    // timing.
    EXPECT_GE(s.cpu_triggers, 5u);
    // Nobody triggers any more: the board is reset.
    struct timespec ts = { 0, 900 * 1000000L };
    ::nanosleep(&ts, nullptr);
    ToolRun r = fwsim("wd");
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "watchdog not armed, time-out 700 ms");
    EXPECT_NE(r.out.find("\nresets 1\n"), std::string::npos) << r.out;
    ASSERT_EQ(board.events().size(), 1u);
    EXPECT_EQ(board.events()[0].code, fwsim::watchdog::kResetEvent);

    // The reset left the watchdog disarmed, so it has to be armed anew before trigger and exit can
    // be tried.
    expect(fwctl("wd init"), 0, "processor watchdog armed\n");
    expect(fwctl("wd trigger"), 0, "processor watchdog triggered\n");
    expect(fwctl("--json wd exit"), 0, "{\"stopped\": true, \"variant\": \"processor watchdog\"}\n");
    EXPECT_FALSE(fwsim::watchdog::status(board).armed);
}

TEST_F(BoardTools, ExternalWatchdogNotEnabled)
{
    use({ 58 });
    expect(fwctl("wd init"), 1, "",
        "fwctl: the external watchdog is not enabled ([extwatchdog] active in /flash/local/etc/syscfg.ini) or "
        "cannot be opened\n");
    // The feature bit alone is not enough: the settings file must also enable the watchdog. The
    // same board, with only this file added, then accepts the command.
    fwtest::write_file(root.file("flash/local/etc/syscfg.ini"), "[extwatchdog]\nactive=1\n");
    expect(fwctl("wd exit"), 0, "external MAX706 watchdog stopped\n");
    // The stop request for the external watchdog goes through the cpuwatchdog device, and exactly
    // once.
    EXPECT_EQ(board.request_count("cpuwatchdog", 0x20007703ul), 1u);
}

TEST_F(BoardTools, JtagIdcodeThroughThePins)
{
    use({ 59 }, R"({"jtag": {"idcode": "0x2BA01477"}, "buses": []})");
    // The top four bits are the version 2, the next sixteen the part 0xBA01. The low twelve,
    // 0x477, lose their last bit, which is a fixed 1, and leave the manufacturer 0x23B.
    expect(fwctl("jtag idcode"), 0, "IDCODE 0x2BA01477 (version 2, part 0xBA01, manufacturer 0x23B)\n");
    EXPECT_EQ(fwsim::jtag::status(board).edges, 43u); // 5 + 4 to Shift-DR, 32 bits, 2 back to Run-Test/Idle
    expect(fwctl("--json jtag idcode"), 0,
        "{\"idcode\": \"0x2BA01477\", \"version\": 2, \"part\": 47617, \"manufacturer\": 571}\n");
    // 86 edges are two readings of 43 each: the count goes on across separate fwctl processes.
    expect(fwsim("jtag"), 0,
        "TAP state Run-Test/Idle, instruction 0x1 (IDCODE), lines 0x20, 86 TCK edges, IDCODE 0x2BA01477\n");
}

TEST_F(BoardTools, NoJtagPort)
{
    use({});
    expect(fwctl("jtag idcode"), 1, "", "fwctl: this board has no JTAG port (feature bit 59)\n");
}

TEST_F(BoardTools, ABadBoardDescriptionIsReported)
{
    use({ 59 }, R"({"jtag": {"idcode": "xyz"}})");
    expect(fwsim("jtag"), 1, "", "fwsim: sim/board.json: jtag.idcode must be a 32-bit number or a hexadecimal text\n");
    // Replaces the whole description, so the bad idcode is gone. The new error shows that each
    // command reads the file afresh; 0 lies just below the permitted range.
    fwtest::write_file(board.state_path("board.json"), R"({"watchdog": {"timeout_ms": 0}})");
    expect(fwsim("wd"), 1, "", "fwsim: sim/board.json: watchdog.timeout_ms must be a number from 1 to 3600000\n");
}

} // namespace
