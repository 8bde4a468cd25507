// fwsim init --board, fwsim bus, io and asi, and fwctl io and asi, as a technician runs them.
// fwtest-sysv
#include "io_support.h"

#include <gtest/gtest.h>

namespace {

using namespace io_support;

// Runs the two command-line programs as separate processes on one board directory and compares
// their exit codes and output with expected text. SetUp builds the board and starts the firmware
// in the test process; the two helpers then build command lines that carry the board's root. Many
// tests cross-check a command through the library or the raw image bytes, which works because
// these processes share the image and AS-Interface blocks as files below the root. A test that
// calls the library itself must run iolib_init before it opens a module. Exit code 1 goes with a
// refused operation, 2 with an argument that fwctl rejects.
class IoToolsTest : public IoTest {
protected:
    void SetUp() override
    {
        fwtest::BoardBuilder b;
        // The loop-back on module 1 lets its 8-bit output come back on its 8-bit input once a bus
        // cycle runs. The input starts at 90 (0x5A), the output at 0xA0 with default 0x11.
        b.bus(0).module(0x10).loopback().input(0x0008, 90).output(0x8008, 0xA0, 0x11).output(0x8021);
        // State 128 is not the running state 1024, so reads from module 101 fail with -38 until a
        // test changes the state.
        b.bus(1).state(128).module(0x20).input(0x0016);
        b.asi().slaves({ 1 }).input(1, 5);
        fwsim::eeprom::Bitmap features{};
        // Feature bit 8 is the lowest bit of byte 1 and means that the AS-Interface master is
        // started. It goes in through make, which stores the features before it calls
        // InitFirmware.
        features[1] = 0x01;
        make(b, &features);
    }

    // Returns the exit code of the command and, if asked, its output. The method shares its name
    // with the namespace; C++ ignores functions when it looks up a name before "::", so
    // fwsim::eeprom and the like still work in this class.
    int fwsim(const std::string& args, std::string* out = nullptr)
    {
        return fwtest::run_command(fwtest::program_command("fwsim") + " --root " + root.path() + " " + args, out, true);
    }
    // fwctl is started through "fwsim run --", with the root given to fwsim and not to fwctl. The
    // exit code that comes back is fwctl's own, as the tests that expect 1 or 2 depend on.
    int fwctl(const std::string& args, std::string* out = nullptr)
    {
        return fwtest::run_command(fwtest::program_command("fwsim") + " --root " + root.path() + " run -- "
                + fwtest::program_command("fwctl") + " " + args,
            out, true);
    }
};

// The section "watchdog" belongs to no I/O family, yet it must survive: the copy is compared byte
// for byte with the input, so parsing and writing the description out again would fail here.
TEST_F(IoToolsTest, InitCopiesTheDescriptionAndKeepsOtherFamiliesSections)
{
    fwtest::TempRoot other;
    fwtest::BoardBuilder b;
    b.bus(2).module(0x33).input(0x0021, 0x01020304);
    b.section("watchdog", { { "kind", "max706" } });
    b.write(other.file("in.json"));
    std::string out;
    ASSERT_EQ(fwtest::run_command(
                  fwtest::program_command("fwsim") + " init " + other.path() + "/b --board " + other.file("in.json"),
                  &out, true),
        0)
        << out;
    EXPECT_EQ(fwtest::read_file(other.path() + "/b/sim/board.json"), fwtest::read_file(other.file("in.json")));
    fwsim::Board made(other.path() + "/b");
    fwsim::io::ImageLayout l = fwsim::io::board_layout(made);
    // Module 201 is the first on bus 2 (2 x 100 + 1). The check must stop the test on failure,
    // since the pointer is followed below.
    ASSERT_NE(l.module(201), nullptr);
    Bytes img = made.shm_read(fw::io::kImageNameNumber);
    EXPECT_EQ(
        Bytes(&img[l.module(201)->inputs[0].data], &img[l.module(201)->inputs[0].data + 4]), (Bytes{ 1, 2, 3, 4 }));
}

TEST_F(IoToolsTest, InitRefusesABadDescription)
{
    struct Case {
        const char* text;
        const char* message;
    };
    // Some cases sit just beyond a limit: bus 5 where 0-4 exist, slave 63 where 62 is the last,
    // and value 256, which needs nine bits in a one-byte channel. The last one is cut off in
    // mid-text, so it fails as JSON before any field is looked at.
    const Case cases[] = {
        { "[1, 2]", "a board description is a JSON object" },
        { "{ \"buses\": [ { \"bus\": 5 } ] }", "buses[0].bus: 0-4, each once" },
        { "{ \"buses\": [ { \"modules\": [ { \"inputs\": [ { \"type\": \"0x8008\" } ] } ] } ] }",
            "buses[0].modules[0].inputs[0].type: an output type (0x8000 bit) among the inputs" },
        { "{ \"buses\": [ { \"modules\": [ { \"inputs\": [ { \"type\": \"0x1234\" } ] } ] } ] }",
            "buses[0].modules[0].inputs[0]: unknown channel type; give its data size as \"bytes\"" },
        { "{ \"buses\": [ { \"modules\": [ { \"inputs\": [ { \"type\": 8, \"value\": 256 } ] } ] } ] }",
            "value: wider than the channel" },
        { "{ \"buses\": [ { \"modules\": [ { \"inputs\": [ { \"type\": 8, \"bytes\": 40000 } ] } ] } ] }",
            "the description does not fit the 32768-byte image" },
        { "{ \"asi\": { \"bitmap_a\": [ 63 ] } }", "asi.bitmap_a: a slave index 1-62" },
        { "{ \"buses\": ", "not a board description" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        fwtest::TempRoot other;
        fwtest::write_file(other.file("in.json"), c.text);
        std::string out;
        EXPECT_EQ(fwtest::run_command(fwtest::program_command("fwsim") + " init " + other.path() + "/b --board "
                          + other.file("in.json"),
                      &out, true),
            1);
        // Only a part of the output is compared, because the texts name the place and the reason
        // but need not be the whole line.
        EXPECT_NE(out.find(c.message), std::string::npos) << out;
    }
}

// The whole text is compared, spacing included, so a change of column width or wording has to be
// made here too. Values are padded to the channel's size, for example eight digits for 0x8021, and
// inputs show "-" because they have no default.
TEST_F(IoToolsTest, IoShowPrintsTheImage)
{
    std::string out;
    ASSERT_EQ(fwsim("io show", &out), 0) << out;
    EXPECT_EQ(out,
        "bus 0: state 1024, command 0, re-initialisation 16, control bits 0x0, watchdog 0 of 0\n"
        "bus 1: state 128, command 0, re-initialisation 16, control bits 0x0, watchdog 0 of 0\n"
        "bus 2: state 1024, command 0, re-initialisation 16, control bits 0x0, watchdog 0 of 0\n"
        "bus 3: state 1024, command 0, re-initialisation 16, control bits 0x0, watchdog 0 of 0\n"
        "bus 4: state 1024, command 0, re-initialisation 16, control bits 0x0, watchdog 0 of 0\n"
        "bus  module type    channel  code    value       default\n"
        "0    1      0x0010  in 1     0x0008  0x5A        -\n"
        "0    1      0x0010  out 1    0x8008  0xA0        0x11\n"
        "0    1      0x0010  out 2    0x8021  0x00000000  0x00000000\n"
        "1    101    0x0020  in 1     0x0016  0x0000      -\n");
}

TEST_F(IoToolsTest, IoSetBusStateAndCycles)
{
    std::string out;
    // The input is set while bus 1 is still in state 128, so the command does not depend on a
    // running bus. The library can read the value only after the next command sets state 1024.
    EXPECT_EQ(fwsim("io set 101 1 0xBEEF"), 0);
    EXPECT_EQ(fwsim("bus state 1 1024"), 0);
    ASSERT_EQ(iolib_init(), 0);
    int h = open_module(101);
    unsigned char rec[16] = {};
    ASSERT_EQ(iolib_read0016D(h, 1, rec), 0);
    EXPECT_EQ(rec[8], 0xBE);
    EXPECT_EQ(rec[9], 0xEF);
    // The handle opened earlier stays in use: the state is read from the shared image at the time
    // of the call, so a change by another process takes effect at once.
    EXPECT_EQ(fwsim("bus state 1 64"), 0);
    EXPECT_EQ(iolib_read0016D(h, 1, rec), -35);

    // Refusals.
    EXPECT_EQ(fwsim("io set 101 1 0x10000", &out), 1);
    EXPECT_NE(out.find("wider than the channel's 16 bits"), std::string::npos) << out;
    EXPECT_EQ(fwsim("io set 101 2 1", &out), 1);
    EXPECT_NE(out.find("module 101 has 1 input channels"), std::string::npos) << out;
    EXPECT_EQ(fwsim("io set 102 1 1", &out), 1);
    EXPECT_NE(out.find("no module 102"), std::string::npos) << out;
    EXPECT_EQ(fwsim("io set 101 1 -1", &out), 1);
    EXPECT_NE(fwsim("bus state 5 1024", &out), 0);

    // Loop-back after cycles run by hand.
    int h0 = open_module(1);
    // Value 0x3C goes into byte 8 and its mask 0xFF into byte 9. The input shows it only after the
    // bus cycles have copied output to input.
    rec[8] = 0x3C;
    rec[9] = 0xFF;
    ASSERT_EQ(iolib_write8008D(h0, 1, rec), 0);
    EXPECT_EQ(fwsim("bus cycle 3"), 0);
    ASSERT_EQ(iolib_read0008D(h0, 1, rec), 0);
    EXPECT_EQ(rec[8], 0x3C);
}

TEST_F(IoToolsTest, BusRunsInTheForegroundUntilSigterm)
{
    ASSERT_EQ(iolib_init(), 0);
    int h = open_module(1);
    unsigned char rec[16] = {};
    rec[8] = 0x77;
    rec[9] = 0xFF;
    ASSERT_EQ(iolib_write8008D(h, 1, rec), 0);
    // Start it, wait (bounded) until its loop-back shows, end it.
    std::string fwsim_cmd = fwtest::program_command("fwsim") + " --root " + root.path();
    // The shell polls up to 100 times, with 0.05 seconds between tries, until the looped-back 0x77
    // is visible. Then it ends the driver and waits for it. The status of that wait is the status
    // of the script, so 0 means that the driver caught SIGTERM and left normally; death by the
    // signal would give 143.
    std::string script = fwsim_cmd + " bus --period 2 > " + root.path() + "/bus.out & pid=$!; "
        + "for i in $(seq 1 100); do " + fwsim_cmd
        + " io show | grep -q '^0    1      0x0010  in 1     0x0008  0x77' && break; sleep 0.05; done; "
        + "kill -TERM $pid; wait $pid";
    EXPECT_EQ(fwtest::run_command(script), 0);
    std::string out = fwtest::read_file(root.path() + "/bus.out");
    // rfind with start position 0 can match only at the beginning, so this tests that the output
    // starts with the line.
    EXPECT_EQ(out.rfind("bus driver running on " + root.path() + " every 2 ms (SIGINT or SIGTERM ends it)\n", 0), 0u)
        << out;
    EXPECT_NE(out.find("bus driver stopped after "), std::string::npos) << out;
    ASSERT_EQ(iolib_read0008D(h, 1, rec), 0);
    EXPECT_EQ(rec[8], 0x77);
}

TEST_F(IoToolsTest, AsiShowAndSet)
{
    std::string out;
    EXPECT_EQ(fwsim("asi set 1001 0xA"), 0);
    // Slave 1002 was not in the description; setting its bit in bitmap C is enough for it to get a
    // row in the listing.
    EXPECT_EQ(fwsim("asi bitmap c 1002 1"), 0);
    ASSERT_EQ(fwsim("asi show", &out), 0);
    EXPECT_EQ(out,
        "ready 1, status 0x00, opens 0, watchdog control 0x0 counter 0 time 0\n"
        "slave  A  B  C  input  output  default\n"
        "1001   1  1  0  0xA    0x0     0x0\n"
        "1002   0  0  1  0x0    0x0     0x0\n");
    ASSERT_EQ(iolib_init(), 0);
    open_module(1001);
    unsigned char b = 0;
    ASSERT_EQ(asi_read(1001, &b), 0);
    // Inputs come back in the low four bits and outputs in the high four. The outputs are 0 here,
    // so the byte equals the input nibble.
    EXPECT_EQ(b, 0x0A);
    EXPECT_EQ(fwsim("asi status 0x20"), 0);
    EXPECT_EQ(asi_read(1001, &b), -102);
    EXPECT_EQ(fwsim("asi status 0x21", &out), 1);
    EXPECT_EQ(fwsim("asi set 1063 1", &out), 1);
    EXPECT_NE(out.find("SLAVE: 1001-1062"), std::string::npos) << out;
    EXPECT_EQ(fwsim("asi ready 0"), 0);
    EXPECT_EQ(asi_Watchdog_trig(), -114);
}

// Reads and writes are made by separate fwctl processes, so a result that shows up in the image
// was really stored there and not just echoed.
TEST_F(IoToolsTest, FwctlIoListReadWriteDefault)
{
    std::string out;
    ASSERT_EQ(fwctl("io list", &out), 0) << out;
    EXPECT_EQ(out,
        "bus 0: running\n"
        "  module 1    type 0x0010  inputs 1, outputs 2\n"
        "bus 1: -38 (bus state 128)\n"
        "  module 101  type 0x0020  inputs 1, outputs 0\n"
        "bus 2: no modules\n"
        "bus 3: no modules\n"
        "bus 4: no modules\n");
    ASSERT_EQ(fwctl("--json io list", &out), 0) << out;
    EXPECT_EQ(out,
        "{\"buses\": [{\"bus\": 0, \"status\": 0, \"state\": \"running\", \"modules\": [{\"number\": 1, \"type\": 16, "
        "\"inputs\": 1, \"outputs\": 2}]}, {\"bus\": 1, \"status\": -38, \"state\": \"bus state 128\", \"modules\": "
        "[{\"number\": 101, \"type\": 32, \"inputs\": 1, \"outputs\": 0}]}, {\"bus\": 2, \"status\": null, \"state\": "
        "\"no modules\", \"modules\": []}, {\"bus\": 3, \"status\": null, \"state\": \"no modules\", \"modules\": []}, "
        "{\"bus\": 4, \"status\": null, \"state\": \"no modules\", \"modules\": []}]}\n");

    EXPECT_EQ(fwctl("io read 1 1", &out), 0);
    EXPECT_EQ(out, "0x5A (90)\n");
    EXPECT_EQ(fwctl("--json io read 1 1", &out), 0);
    EXPECT_EQ(out, "{\"module\": 1, \"channel\": 1, \"type\": \"0x0008\", \"value\": 90}\n");
    // The output holds 0xA0. Value 0x0F under mask 0x0F replaces the low four bits only, which
    // gives the 0xAF checked in the image below.
    EXPECT_EQ(fwctl("io write 1 1 0x0F --mask 0x0F", &out), 0);
    EXPECT_EQ(out, "module 1 output 1 (iolib_write8008D): 0x0F under mask 0x0F\n");
    // 305419896 is 0x12345678. Without --mask the full channel is written, so the mask is reported
    // as 4294967295, all 32 bits.
    EXPECT_EQ(fwctl("--json io write 1 2 305419896", &out), 0);
    EXPECT_EQ(
        out, "{\"module\": 1, \"channel\": 2, \"type\": \"0x8021\", \"value\": 305419896, \"mask\": 4294967295}\n");
    EXPECT_EQ(fwctl("io default 1 1 3", &out), 0);
    EXPECT_EQ(out, "module 1 output 1 (iolib_setdefault8008D): default 0x03\n");
    Bytes img = image();
    std::size_t o1 = data_of(1, true, 1), o2 = data_of(1, true, 2);
    // A channel's default lies directly behind its value: 0xAF from the masked write, then 0x03
    // from the default command.
    EXPECT_EQ(Bytes(&img[o1], &img[o1 + 2]), (Bytes{ 0xAF, 0x03 }));
    EXPECT_EQ(Bytes(&img[o2], &img[o2 + 4]), (Bytes{ 0x12, 0x34, 0x56, 0x78 }));

    // Failures: the library's code and its meaning, exit 1.
    EXPECT_EQ(fwctl("io read 101 1", &out), 1);
    EXPECT_EQ(out, "fwctl: reading 101 channel 1: -38 (bus state 128)\n");
    EXPECT_EQ(fwctl("io read 1 2", &out), 1);
    EXPECT_EQ(out, "fwctl: reading 1 channel 2: -36 (no such channel of this type)\n");
    EXPECT_EQ(fwctl("io write 3 1 1", &out), 1);
    EXPECT_EQ(out, "fwctl: opening 3: -22 (no such module)\n");
    // Text that is no number is an error of the command line and ends with 2, unlike the library
    // failures above, which end with 1.
    EXPECT_EQ(fwctl("io write 1 1 zz", &out), 2);
    EXPECT_EQ(out, "fwctl: not a number (decimal, or hexadecimal with 0x): zz\n");
    // fwctl leaves the image's semaphore set to the processes that still use it, with both locks
    // free.
    EXPECT_EQ(fwtest::semaphore_value(key, 0), 1);
    EXPECT_EQ(fwtest::semaphore_value(key, 1), 1);
}

TEST_F(IoToolsTest, FwctlAsi)
{
    std::string out;
    EXPECT_EQ(fwctl("asi read 1001", &out), 0) << out;
    EXPECT_EQ(out, "slave 1001: inputs 0x5, outputs 0x0\n");
    EXPECT_EQ(fwctl("asi write 1001 0x7 --mask 0x5", &out), 0) << out;
    EXPECT_EQ(out, "slave 1001: outputs 0x5 (value 0x7 under mask 0x5)\n");
    EXPECT_EQ(fwctl("--json asi read 1001", &out), 0) << out;
    EXPECT_EQ(out, "{\"slave\": 1001, \"inputs\": 5, \"outputs\": 5}\n");
    EXPECT_EQ(fwctl("--json asi default 1001 9", &out), 0) << out;
    EXPECT_EQ(out, "{\"slave\": 1001, \"default\": 9}\n");
    // Outputs are stored inverted in the master's block: 5 becomes 0xA in the low four bits. The
    // default 9 is inverted in the shared block in the same way, to 0x6.
    EXPECT_EQ(asi_master()[36] & 0x0F, 0xA);
    EXPECT_EQ(asi_shm()[4] & 0x0F, 0x6);
    // Slave 1002 can be opened and is refused at the read, while 1063 below already fails at the
    // open; the message names the step.
    EXPECT_EQ(fwctl("asi read 1002", &out), 1);
    EXPECT_EQ(out, "fwctl: read slave 1002: -119 (slave refused (bitmap B))\n");
    EXPECT_EQ(fwctl("asi write 1001 16", &out), 2);
    EXPECT_EQ(fwctl("asi read 1063", &out), 1);
    EXPECT_EQ(out, "fwctl: opening slave 1063: -22 (no such module)\n");
    EXPECT_EQ(be32(&asi_shm()[fw::io::kAsiOpenCount]), 0u); // every slave closed again
    EXPECT_EQ(fwtest::semaphore_value(asikey, 1), 1);
}

} // namespace
