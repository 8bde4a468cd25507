// fwctl bus, wd io, io raw and io local, and fwsim's backplane commands, as a technician runs them.
// fwtest-sysv
#include "devices/eeprom.h"
#include "devices/fpga.h"
#include "devices/iobus_backplane.h"
#include "iomodules_support.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

namespace {

using namespace iomodules;
using namespace fw::io;

// Starts fwctl through fwsim's run command, so that the tool works on the simulated board. args
// goes into the command line unquoted, so the shell splits it into words.
std::string fwctl(const std::string& args)
{
    return fwtest::program_command("fwsim") + " run -- " + fwtest::program_command("fwctl") + " " + args;
}

std::string fwsim(const std::string& args)
{
    return fwtest::program_command("fwsim") + " " + args;
}

// The base IoBoard supplies the builder, the temporary root and the access to the bus fields.
// run() is for commands that finish by themselves, raw_while_adding() for one that must be fed
// while it runs.
struct Tools : IoBoard {
    void SetUp() override
    {
        builder.bus(0).module(0x0010).input(0x0008);
        // Bus 1 starts in state 128, not in the running state 1024, so the first re-initialisation
        // has a handshake to go through.
        builder.bus(1).state(128).module(0x0010).input(0x0008);
        // A fatal failure inside start() only returns from start() itself; the macro also ends
        // SetUp, and the test body is then skipped.
        ASSERT_NO_FATAL_FAILURE(start(false));
    }
    // Runs a command line; returns its exit status, with its standard output in `out` and its
    // standard error in `err`.
    int run(const std::string& command, std::string& out, std::string& err)
    {
        std::string err_file = root.file("stderr.txt");
        // run_command hands back standard output only, so standard error takes the way through a
        // file. The shell's > truncates that file, so err holds the text of this command alone.
        int rc = fwtest::run_command(command + " 2>" + err_file, &out);
        err = fwtest::read_file(err_file);
        return rc;
    }
    // fwctl io raw started in the background: its start-up empties the ring (dwCmd 150 shows that it
    // has run), then it prints what the driver adds while it waits.
    std::string raw_while_adding(const std::string& args, const std::vector<std::string>& adds)
    {
        // An earlier fwctl call may have left 150 here, and the wait below would then end before
        // the new tool has emptied the ring. Records added that early would be lost.
        set_bus_field(0, kBusCmd, 0);
        // Writes out pending stdio text before popen starts a child, so that none of it is left in
        // buffers the child would inherit.
        std::fflush(nullptr);
        FILE* tool = ::popen(fwctl("io raw --for 1.5 " + args).c_str(), "r");
        // An ASSERT macro returns without a value and so does not compile in a function that
        // returns a string; hence EXPECT and an explicit return.
        EXPECT_NE(tool, nullptr);
        if (tool == nullptr)
            return {};
        // Bounds the wait to 10 seconds if the tool never gets that far. Running out is no failure
        // by itself: the records are added all the same, and the caller's comparison of the output
        // decides.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (bus_field(0, kBusCmd) != 150 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // Each add is a process that ends before the next one starts, so the records go in in the
        // order of the list. All of them have to arrive within the tool's 1.5 seconds.
        for (const std::string& a : adds) {
            std::string o;
            EXPECT_EQ(fwtest::run_command(fwsim("io raw add " + a), &o), 0);
        }
        std::string out;
        char buf[4096];
        // fread returns 0 only once the tool has closed its output, so this loop also waits for
        // the tool's time to run out.
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, tool)) > 0;)
            out.append(buf, n);
        // pclose returns the wait status, not the bare exit code; 0 means a normal exit with code
        // 0.
        EXPECT_EQ(::pclose(tool), 0);
        return out;
    }
};

TEST_F(Tools, BusReinitRunsTheHandshakeToItsEnd)
{
    std::string out, err;
    {
        // Plays the bus driver from within the test process and answers the request that fwctl
        // makes. The inner block ends it before the results are checked.
        fwsim::io::BusTask task(board, std::chrono::milliseconds(5));
        EXPECT_EQ(run(fwctl("bus reinit 1"), out, err), 0) << err;
    }
    EXPECT_EQ(out, "bus 1: re-initialisation in progress (27)\nbus 1: running (0)\n");
    EXPECT_EQ(err, "");
    EXPECT_EQ(bus_field(1, kBusState), 1024u);
    // No driver task is left, yet this succeeds: bus 1 is already in state 1024, so fwctl reports
    // running at once and lists no in-progress state.
    EXPECT_EQ(run(fwctl("--json bus reinit 1"), out, err), 0) << err;
    // The expected text stops before the number of milliseconds, which differs from run to run.
    EXPECT_NE(
        out.find("{\"bus\": 1, \"result\": 0, \"meaning\": \"running\", \"states\": [\"running\"], \"milliseconds\": "),
        std::string::npos)
        << out;
}

// Against the bus driver as a process of its own: `fwsim bus` until SIGTERM.
TEST_F(Tools, BusReinitAgainstFwsimBus)
{
    // Without this, buffered output would be copied into the child by fork and could be written
    // twice.
    std::fflush(nullptr);
    pid_t driver = ::fork();
    if (driver == 0) {
        // exec makes the shell replace itself with fwsim, so the process id from fork is the
        // driver's own and SIGTERM reaches it, not a shell in between.
        std::string command = fwsim("bus --period 2") + " >/dev/null";
        ::execl("/bin/sh", "sh", "-c", ("exec " + command).c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // This has to stay ahead of the kill: after a failed fork driver is -1, and kill with -1
    // signals every process the user may signal.
    ASSERT_GT(driver, 0);
    std::string out, err;
    // The result is only stored here and judged after waitpid, so the driver is stopped and
    // collected whatever fwctl returned. The 20 seconds leave the driver time to start.
    int rc = run(fwctl("bus reinit 1 --timeout 20"), out, err);
    ::kill(driver, SIGTERM);
    int status = 0;
    ASSERT_EQ(::waitpid(driver, &status, 0), driver);
    // The driver has to catch SIGTERM and leave with code 0; if the signal itself killed it,
    // WIFEXITED would be false.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(rc, 0) << err;
    EXPECT_EQ(out, "bus 1: re-initialisation in progress (27)\nbus 1: running (0)\n");
    EXPECT_EQ(bus_field(1, kBusState), 1024u);
    // A completed handshake ends at 16, while a request nobody answered stays at 32, as the next
    // test shows.
    EXPECT_EQ(bus_field(1, kBusReInitState), 16u);
}

TEST_F(Tools, BusReinitFailures)
{
    std::string out, err;
    // Nobody answers: the wait ends.
    EXPECT_EQ(run(fwctl("bus reinit 1 --timeout 0.2"), out, err), 1);
    EXPECT_EQ(out, "bus 1: re-initialisation in progress (27)\n");
    EXPECT_EQ(err, "fwctl: bus 1: re-initialisation not finished within 0.2 s\n");
    // Giving up does not take the request back: the 32 stays and appears again as teReInitState in
    // the library's line further down.
    EXPECT_EQ(bus_field(1, kBusReInitState), 32u);
    // Bus 0 exists on this board, but re-initialisation accepts only buses 1 to 4.
    EXPECT_EQ(run(fwctl("bus reinit 0"), out, err), 1);
    EXPECT_EQ(out, "bus 0: no such bus (1-4) (37)\n");
    EXPECT_EQ(err, "fwctl: bus 0: re-initialisation failed: 37 (no such bus (1-4))\n");
    // An unexpected state: the library's own line, which --json keeps off standard output.
    set_bus_field(1, kBusState, 64);
    EXPECT_EQ(run(fwctl("bus reinit 1"), out, err), 1);
    EXPECT_EQ(out, "Bus=1, teStat=64, dwCmd=150, teReInitState=32\nbus 1: unexpected bus state (47)\n");
    EXPECT_EQ(run(fwctl("--json bus reinit 1"), out, err), 1);
    EXPECT_NE(out.find("{\"bus\": 1, \"result\": 47, \"meaning\": \"unexpected bus state\", \"states\": [\"unexpected "
                       "bus state\"]"),
        std::string::npos)
        << out;
    EXPECT_EQ(err,
        "Bus=1, teStat=64, dwCmd=150, teReInitState=32\nfwctl: bus 1: re-initialisation failed: 47 (unexpected bus "
        "state)\n");
}

TEST_F(Tools, BusCtrl)
{
    std::string out, err;
    // Bits outside the mask must survive: 0xFF00 without the mask 0x0FF0 leaves 0xF000, 0x1234
    // within the mask gives 0x0230, and together they make 0xF230.
    set_bus_field(2, kBusCtrlBits, 0xFF00);
    EXPECT_EQ(run(fwctl("bus ctrl 2 0x0FF0 0x1234"), out, err), 0) << err;
    EXPECT_EQ(out, "bus 2: control bits 0x00000FF0 set to 0x00000230\n");
    EXPECT_EQ(bus_field(2, kBusCtrlBits), 0xF230u);
    EXPECT_EQ(run(fwctl("--json bus ctrl 2 1 1"), out, err), 0) << err;
    EXPECT_EQ(out, "{\"bus\": 2, \"mask\": 1, \"value\": 1, \"result\": 0}\n");
    EXPECT_EQ(run(fwctl("bus ctrl 5 1 1"), out, err), 1);
    EXPECT_EQ(err, "fwctl: bus 5: control bits not set: -37 (no such bus, 0-4)\n");
}

TEST_F(Tools, WatchdogCommands)
{
    std::string out, err;
    // The order of the steps matters: a trigger is refused with -43 as long as no init has stored
    // a time, and the init with time 0 fails and does not change that.
    EXPECT_EQ(run(fwctl("wd io trigger 2"), out, err), 1);
    EXPECT_EQ(err, "fwctl: bus 2: watchdog trigger: -43 (not configured)\n");
    EXPECT_EQ(run(fwctl("wd io init 2 0"), out, err), 1);
    EXPECT_EQ(err, "fwctl: bus 2: watchdog init: -37 (no such bus, or time 0)\n");
    EXPECT_EQ(run(fwctl("wd io init 2 40"), out, err), 0) << err;
    EXPECT_EQ(out, "bus 2: watchdog init: done\n");
    EXPECT_EQ(bus_field(2, kBusWdTime), 40u);
    EXPECT_EQ(run(fwctl("--json wd io trigger 2"), out, err), 0) << err;
    EXPECT_EQ(out, "{\"bus\": 2, \"operation\": \"trigger\", \"result\": 0, \"meaning\": \"done\"}\n");
    EXPECT_EQ(bus_field(2, kBusCtrlBits), kCtrlWatchdogRunning);
    // Sets the expired bit by hand, which spares the test waiting for a real time-out.
    set_bus_field(2, kBusCtrlBits, kCtrlWatchdogRunning | kCtrlWatchdogExpired);
    EXPECT_EQ(run(fwctl("wd io trigger 2"), out, err), 1);
    EXPECT_EQ(out, "bus 2: watchdog trigger: expired\n");
    // Expiry has a positive code, 44, unlike the negative refusals above. It is printed as a
    // result on standard output and also as an error, with exit status 1.
    EXPECT_EQ(err, "fwctl: bus 2: watchdog trigger: 44 (expired)\n");
    EXPECT_EQ(run(fwctl("wd io reinit 2"), out, err), 0) << err;
    // Reinit clears the running and the expired bit together, so the whole word is compared with
    // 0.
    EXPECT_EQ(bus_field(2, kBusCtrlBits), 0u);
    EXPECT_EQ(run(fwctl("wd io reinit nine"), out, err), 1);
    EXPECT_EQ(err, "fwctl: bad bus \"nine\" (0-4, or 254 or asi for the AS-Interface master)\n");
}

TEST_F(Tools, RawRecordsAreDrained)
{
    std::string out, err;
    // Records of before the tool's start-up are gone.
    EXPECT_EQ(run(fwsim("io raw add 2"), out, err), 0) << err;
    EXPECT_EQ(out, "added 2 records\n");
    EXPECT_EQ(run(fwctl("io raw --for 0"), out, err), 0) << err;
    EXPECT_EQ(out, "no records\n");
    // The simulator numbers its records onward: 1 and 2 were discarded above, so these are 3 and
    // 4. Record 3 has 3 in bytes 3 and 7 and counts up from 04 at byte 17. The waiting count is
    // what remains after the record was taken out.
    EXPECT_EQ(raw_while_adding("", { "2" }),
        "00 00 00 03 00 00 00 03 00 00 00 00 00 00 00 00 07 04 05 06 07 08 09 0A 00 00 00 00  (1 waiting)\n"
        "00 00 00 04 00 00 00 04 00 00 00 00 00 00 00 00 07 05 06 07 08 09 0A 0B 00 00 00 00  (0 waiting)\n");
    // The bytes given are all different, which shows where the --user form takes its eight from:
    // byte 7 (A7), then bytes 17 to 23 (B1 to B7).
    EXPECT_EQ(raw_while_adding("--user --json", { "1 --record A0A1A2A3A4A5A6A7A8A9AAABACADAEAFB0B1B2B3B4B5B6B7" }),
        "[\n {\"record\": \"A7B1B2B3B4B5B6B7\", \"waiting\": 0}\n]\n");
    EXPECT_EQ(run(fwsim("io raw show"), out, err), 0) << err;
    // Equal read and write indexes mean an empty ring.
    EXPECT_EQ(out, "read index 1, write index 1, 0 waiting, control byte 0x00, rate 0\n");
    EXPECT_EQ(run(fwctl("--json io raw --for 0"), out, err), 0) << err;
    EXPECT_EQ(out, "[]\n");
}

TEST_F(Tools, EepromTransferShownByFwsim)
{
    std::string out, err;
    EXPECT_EQ(run(fwsim("io eeprom"), out, err), 0) << err;
    // The 14 characters include the first digit of the dump, which proves that the count is
    // exactly 0 and that the dump follows directly.
    EXPECT_EQ(out.substr(0, 14), "transfers: 0\n0");
    EXPECT_NE(out.find("0F0: FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF\n"), std::string::npos) << out;
}

TEST(LocalIoTool, ReadsTheFpgaInput)
{
    fwtest::TempRoot root;
    fwsim::Board board;
    board.init();
    // fwctl io local depends on feature 54. The test takes it away again at its end, and the same
    // command must then fail with -1.
    fwsim::eeprom::set_features(board, fwsim::eeprom::feature_bitmap({ 54 }));
    std::string out;
    std::string ctl = fwtest::program_command("fwsim") + " run -- " + fwtest::program_command("fwctl");
    EXPECT_EQ(fwtest::run_command(ctl + " io local", &out), 0);
    EXPECT_EQ(out, "local input 0\n");
    EXPECT_EQ(fwtest::run_command(fwtest::program_command("fwsim") + " fpga input 1", &out), 0);
    EXPECT_EQ(out, "local input 1\n");
    // The input was set by a separate fwsim process; reading it here shows that the board state is
    // shared between processes.
    EXPECT_TRUE(fwsim::fpga::local_input(board));
    EXPECT_EQ(fwtest::run_command(ctl + " --json io local", &out), 0);
    EXPECT_EQ(out, "{\"local_input\": 1}\n");
    EXPECT_EQ(fwtest::run_command(fwtest::program_command("fwsim") + " fpga input", &out), 0);
    EXPECT_EQ(out, "local input 1\n");
    fwsim::eeprom::set_features(board, fwsim::eeprom::feature_bitmap({}));
    EXPECT_EQ(fwtest::run_command(ctl + " io local 2>&1", &out), 1);
    EXPECT_EQ(out, "fwctl: local I/O: -1 (no local I/O on this board (feature 54), or /dev/fpga1 cannot be opened)\n");
}

} // namespace

namespace {

// fwctl io read/write/default on the analog, counter, encoder and gateway channels.
struct ModuleTools : IoBoard {
    void SetUp() override
    {
        // Module numbers are the bus times 100 plus the position, so this is 101; inputs and
        // outputs are counted separately, each from 1. The 0x1111 is the output's default, held in
        // the low half of its 32-bit word.
        builder.bus(1).module(0x0020).input(0x0220, 0x8001).input(0x0200, 0x7F).output(0x8220, 0, 0x1111);
        builder.bus(1)
            .module(0x0021)
            .input_entry({ { "type", 0x0222 }, { "values", { 3277, -1, -32768 } } })
            .output(0x8222);
        // The 24 zero digits are 12 leading bytes that io read leaves out before the twelve words.
        // The last entry has 12 counted bytes and 36 of FF, which makes four blocks of 12.
        builder.bus(2)
            .module(0x0030)
            .input(0x0100, 0xDEADBEEF)
            .input_entry({ { "type", 0x0115 },
                { "data",
                    std::string(24, '0')
                        + "00000001000000020000000300000004000000050000000600000007000000080000000900000010000000110000"
                          "FFFF" } })
            .input_entry({ { "type", 0x0500 }, { "data", "000102030405060708090A0B" + std::string(72, 'F') } });
        ASSERT_NO_FATAL_FAILURE(start(false));
    }
    std::string run_ok(const std::string& args)
    {
        std::string out;
        EXPECT_EQ(fwtest::run_command(fwctl(args), &out), 0) << args;
        return out;
    }
};

TEST_F(ModuleTools, AnalogValuesRawAndScaled)
{
    // 0x8001 is 32769 unsigned; as a 16-bit signed number it is 32769 - 65536 = -32767.
    EXPECT_EQ(run_ok("io read 101 1"), "0x8001 (32769, signed -32767)\n");
    EXPECT_EQ(run_ok("--json io read 101 1"),
        "{\"module\": 101, \"channel\": 1, \"type\": \"0x0220\", \"value\": 32769, \"signed\": -32767}\n");
    EXPECT_EQ(run_ok("io read 101 2"), "0x7F (127)\n");
    std::string multi = run_ok("io read 102 1");
    // Full scale stands for 10000 or 20000: 3277 is about a tenth of it, -1 is less than one unit
    // and becomes 0, and -32768 gives the negative end.
    const std::string first3 = "value  1:   1000 (voltage scaling),   2000 (current scaling)\n"
                               "value  2:      0 (voltage scaling),      0 (current scaling)\n"
                               "value  3: -10000 (voltage scaling), -20000 (current scaling)\n";
    EXPECT_EQ(multi.substr(0, first3.size()), first3);
    EXPECT_EQ(std::count(multi.begin(), multi.end(), '\n'), 31);
    EXPECT_NE(run_ok("--json io read 102 1").find("\"volts\": [1000, 0, -10000, 0,"), std::string::npos);

    // 5000 * 32767 / 10000 is 16383.5, and the fraction is dropped. The raw value goes into the
    // upper half of the word, and the default 0x1111 below it stays.
    EXPECT_EQ(run_ok("io write 101 1 5000"),
        "module 101 output 1 (iolib_write8220A): engineering value 5000, raw 16383 (0x3FFF)\n");
    EXPECT_EQ(fwsim::io::get32(output(101, 1)), 0x3FFF1111u);
    // The raw value is limited at -10000, which gives -32767, while the message still shows the
    // -20000 that was asked for.
    EXPECT_EQ(run_ok("io write 101 1 -20000"),
        "module 101 output 1 (iolib_write8220A): engineering value -20000, raw -32767 (0x8001)\n");
    EXPECT_EQ(fwsim::io::get32(output(101, 1)), 0x80011111u);
    // Mask bit 0 stands for output 1, so 0x6 selects outputs 2 and 3. With two bytes per output
    // from offset 136, outputs 1 and 4 stay 0.
    EXPECT_EQ(run_ok("--json io write 102 1 10000 --mask 0x6"),
        "{\"module\": 102, \"channel\": 1, \"type\": \"0x8222\", \"value\": 10000, \"mask\": 6, \"engineering\": "
        "10000, \"raw\": 32767, \"outputs\": [2, 3]}\n");
    EXPECT_EQ(bytes_of(output(102, 1) + 136, 8), (Bytes{ 0, 0, 0x7F, 0xFF, 0x7F, 0xFF, 0, 0 }));
    // Without a mask all four outputs are written. -1 gives -3.2767, cut towards zero to -3, which
    // is 0xFFFD.
    EXPECT_EQ(run_ok("io write 102 1 -1"),
        "module 102 output 1 (iolib_write8222A): engineering value -1, raw -3 (0xFFFD) to outputs 1 2 3 4\n");
    EXPECT_EQ(bytes_of(output(102, 1) + 136, 8), (Bytes{ 0xFF, 0xFD, 0xFF, 0xFD, 0xFF, 0xFD, 0xFF, 0xFD }));
    // Only the lower half changes; the raw value 0x8001 from the last write stays.
    EXPECT_EQ(run_ok("io default 101 1 0x2222"), "module 101 output 1 (iolib_setdefault8220A): default 0x2222\n");
    EXPECT_EQ(fwsim::io::get32(output(101, 1)), 0x80012222u);
}

TEST_F(ModuleTools, CounterEncoderAndGateway)
{
    EXPECT_EQ(run_ok("io read 201 1"), "0xDEADBEEF (3735928559)\n");
    EXPECT_EQ(run_ok("io read 201 2"),
        "words: 0x00000001 0x00000002 0x00000003 0x00000004 0x00000005 0x00000006 0x00000007 0x00000008 0x00000009 "
        "0x00000010 0x00000011 0x0000FFFF\n");
    EXPECT_EQ(run_ok("io read 201 3"),
        "block 0: 00 01 02 03 04 05 06 07 08 09 0A 0B\nblock 1: FF FF FF FF FF FF FF FF FF FF FF FF\n"
        "block 2: FF FF FF FF FF FF FF FF FF FF FF FF\nblock 3: FF FF FF FF FF FF FF FF FF FF FF FF\n");
    EXPECT_NE(
        run_ok("--json io read 201 3").find("\"blocks\": [\"000102030405060708090A0B\", \"FFFFFFFFFFFFFFFFFFFFFFFF\""),
        std::string::npos);
    std::string out;
    // Module 201 has three inputs, so channel 4 is the first that does not exist.
    EXPECT_EQ(fwtest::run_command(fwctl("io read 201 4") + " 2>&1", &out), 1);
    EXPECT_NE(out.find("-36 (no such channel of this type)"), std::string::npos) << out;
}

} // namespace
