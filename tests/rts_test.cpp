// The reference runtime end to end, as a controller runs it: rts in its own process on a
// simulated default board with the bus driver cycling, driven through the board's inputs, the
// mode switch, the PLC state pipes and signals, and checked on the outputs in the I/O image, the
// counter, the LEDs, the event log, the retain memory after a restart and the state answers.
// fwtest-sysv
#include "core/board.h"
#include "devices/board_services.h"
#include "devices/iobus.h"
#include "devices/led.h"
#include "devices/update.h"
#include "iolib/image.h"

#include "firmware/sps.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "support/fwtest.h"
#include "support/sysv.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

constexpr int kConveyor = 301;
constexpr unsigned kStart = 0x01, kStop = 0x02, kBarrier = 0x04; // input channel 1
constexpr unsigned kMotor = 0x01, kLamp = 0x02; // output channel 1

constexpr unsigned kEventRun = 0x6B0000C0, kEventStop = 0x6B0000C1, kEventFault = 0x6B0200C2,
                   kEventRecovered = 0x6B0000C3, kEventEnd = 0x6B0000C5;

class Runtime : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(fwtest::run_command(fwtest::program_command("fwsim") + " init " + root_.path() + " --features 8"), 0);
        board_ = std::make_unique<fwsim::Board>(root_.path());
        fwsim::led::set_switch(*board_, 1); // RUN
        // A new board carries the default program where rts looks for it.
        ASSERT_EQ(fwtest::read_file(root_.file("flash/local/etc/rts.ini")),
            fwtest::read_file(fwtest::source_dir() + "/tools/rts/conveyor.ini"));
        layout_ = fwsim::io::board_layout(*board_);
        image_ = fwsim::io::Mapping(fwsim::io::image_path(*board_), 32768);
        bus_ = std::make_unique<fwsim::io::BusTask>(*board_, 10ms);
        // A loaded test machine (and qemu) can hold a scan up for a while: a generous I/O watchdog
        // (300 cycles of the bus driver, 3 s), so that only the test that wants it expires.
        set_io_watchdog(300);
    }

    void set_io_watchdog(unsigned cycles)
    {
        std::string program = fwtest::read_file(fwtest::source_dir() + "/tools/rts/conveyor.ini");
        std::string head = "[program]\n";
        program.insert(program.find(head) + head.size(), "watchdog = " + std::to_string(cycles) + "\n");
        fwtest::write_file(root_.file("flash/local/etc/rts.ini"), program);
    }

    void TearDown() override
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            reap(5s);
        }
        bus_.reset();
    }

    // rts under the simulator, its standard error into rts.log.
    void start(const std::string& program = "")
    {
        std::string cmd = "exec " + fwtest::program_command("fwsim") + " run -- "
            + fwtest::program_command("rts") + " -l notice -p " + pid_file() + " "
            + (program.empty() ? root_.file("flash/local/etc/rts.ini") : program) + " >>" + root_.file("rts.log")
            + " 2>&1";
        char sh[] = "/bin/sh", c[] = "-c";
        char* argv[] = { sh, c, cmd.data(), nullptr };
        ASSERT_EQ(::posix_spawn(&pid_, "/bin/sh", nullptr, nullptr, argv, environ), 0);
    }

    // Waits for rts to end (at most `limit`); its exit status, or -1.
    int reap(std::chrono::milliseconds limit)
    {
        auto end = std::chrono::steady_clock::now() + limit;
        int status = 0;
        while (std::chrono::steady_clock::now() < end) {
            pid_t r = ::waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(10ms);
        }
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return -1;
    }

    std::string pid_file() const { return root_.file("var/run/rts.pid"); }

    // The runtime's figures file, "key values" per line.
    std::map<std::string, std::string> status() const
    {
        std::map<std::string, std::string> m;
        std::istringstream in(fwtest::file_exists(root_.file("var/run/rts.status"))
                ? fwtest::read_file(root_.file("var/run/rts.status"))
                : std::string());
        for (std::string line; std::getline(in, line);) {
            auto sp = line.find(' ');
            if (sp != std::string::npos)
                m[line.substr(0, sp)] = line.substr(sp + 1);
        }
        return m;
    }

    static bool wait_for(const std::function<bool()>& ok, std::chrono::milliseconds limit = 15s)
    {
        auto end = std::chrono::steady_clock::now() + limit;
        while (!ok()) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }

    bool wait_state(const std::string& s) { return wait_for([&] { return status()["state"] == s; }); }

    unsigned char* channel(bool output) const
    {
        const fwsim::io::ModuleSlot* m = layout_.module(kConveyor);
        return image_.data() + (output ? m->outputs.at(0).data : m->inputs.at(0).data);
    }
    unsigned outputs() const { return __atomic_load_n(channel(true), __ATOMIC_SEQ_CST); }
    void inputs(unsigned v) { __atomic_store_n(channel(false), static_cast<unsigned char>(v), __ATOMIC_SEQ_CST); }

    // A press as a person makes it, on a machine that may be busy: held until the runtime has
    // acted on it, then released for a few scans, so the next press is an edge of its own.
    void press(unsigned bit, const std::function<bool()>& seen)
    {
        inputs(bit);
        EXPECT_TRUE(wait_for(seen)) << "input " << bit << " not taken";
        inputs(0);
        scans(3);
    }
    std::uint64_t cycles() const
    {
        std::string c = status()["cycles"];
        return c.empty() ? 0 : std::stoull(c);
    }
    // Waits until the runtime has run `n` more scans (as its figures file tells).
    void scans(std::uint64_t n)
    {
        std::uint64_t from = cycles();
        EXPECT_TRUE(wait_for([&] { return cycles() >= from + n; }));
    }
    std::string parts() { return status()["counter"]; }
    void start_belt() { press(kStart, [&] { return (outputs() & kMotor) != 0; }); }
    void count_part()
    {
        std::string before = parts();
        press(kBarrier, [&] { return parts() != before; });
    }

    void set_bus_state(unsigned bus, std::uint32_t state)
    {
        fwsim::io::put32(image_.data() + fw::io::bus_offset(bus) + fw::io::kBusState, state);
    }

    std::size_t count_events(unsigned code, long value = -1) const
    {
        std::size_t n = 0;
        for (const fwsim::Event& e : board_->events())
            n += e.code == code && (value < 0 || e.value == static_cast<unsigned>(value));
        return n;
    }

    std::string leds() const
    {
        fwsim::led::Panel p = fwsim::led::read(*board_);
        std::string s;
        for (const fwsim::led::Led& l : p.leds)
            s += (s.empty() ? "" : ",") + fwsim::led::looks(l);
        return s;
    }

    std::string log() const { return fwtest::read_file(root_.file("rts.log")); }

    fwtest::SysvSandbox sandbox_;
    fwtest::TempRoot root_;
    std::unique_ptr<fwsim::Board> board_;
    fwsim::io::ImageLayout layout_;
    fwsim::io::Mapping image_;
    std::unique_ptr<fwsim::io::BusTask> bus_;
    pid_t pid_ = -1;
};

TEST_F(Runtime, RunsTheConveyorThroughStopFaultRestartAndKeepsItsCount)
{
    start();
    ASSERT_TRUE(wait_state("running")) << log();
    EXPECT_EQ(status()["name"], "CONVEYOR");
    EXPECT_STREQ(SPS_GetSPSState(5), "PLC running");
    EXPECT_STREQ(SPS_GetRunplexApplication(), "CONVEYOR");
    EXPECT_EQ(leds(), "on,off,off");
    EXPECT_EQ(count_events(kEventRun, 1), 1u);
    // The line stands still: the lamp blinks, the motor is off.
    EXPECT_TRUE(wait_for([&] { return outputs() == kLamp; }));
    EXPECT_TRUE(wait_for([&] { return outputs() == 0; }));

    start_belt();
    EXPECT_EQ(outputs(), kMotor);
    for (int i = 0; i < 3; ++i)
        count_part();
    EXPECT_EQ(parts(), "parts 3");
    EXPECT_EQ(outputs(), kMotor);

    // The door opens: the belt stops, and stays stopped when it closes again.
    ASSERT_EQ(fwtest::run_command(fwtest::program_command("fwsim") + " asi set 1001 4"), 0);
    EXPECT_TRUE(wait_for([&] { return (outputs() & kMotor) == 0; }));
    ASSERT_EQ(fwtest::run_command(fwtest::program_command("fwsim") + " asi set 1001 5"), 0);

    // STOP through the PLC state pipes: outputs to their defaults, the LEDs say stopped.
    start_belt();
    EXPECT_EQ(SPS_SetSPSState(2), 1);
    EXPECT_STREQ(SPS_GetSPSState(5), "PLC stopped");
    EXPECT_TRUE(wait_for([&] { return outputs() == 0; }));
    std::this_thread::sleep_for(600ms); // no blinking in STOP
    EXPECT_EQ(outputs(), 0u);
    EXPECT_EQ(leds(), "off,on,off");
    EXPECT_EQ(count_events(kEventStop, 3), 1u);
    EXPECT_EQ(SPS_SetSPSState(1), 1);
    ASSERT_TRUE(wait_state("running"));
    EXPECT_EQ(leds(), "on,off,off");

    // Bus 3 fails: error state with its event, the re-initialisation handshake, RUN again.
    start_belt();
    set_bus_state(3, 128);
    EXPECT_TRUE(wait_for([&] { return count_events(kEventFault, 3 << 16 | 0xFFDA) == 1; }));
    EXPECT_TRUE(wait_for([&] { return count_events(kEventRecovered) == 1; })) << log();
    ASSERT_TRUE(wait_state("running"));
    EXPECT_EQ(count_events(kEventRun, 4), 1u);
    EXPECT_EQ(outputs() & kMotor, 0u); // the belt waits for START again
    EXPECT_STREQ(SPS_GetSPSState(5), "PLC running");

    // SIGTERM: a clean end; the restart goes on counting where it stopped.
    std::uint64_t cycles = std::stoull(status()["cycles"]);
    ASSERT_GT(cycles, 0u);
    ::kill(pid_, SIGTERM);
    EXPECT_EQ(reap(10s), 0);
    EXPECT_FALSE(fwtest::file_exists(pid_file()));
    EXPECT_EQ(count_events(kEventEnd, SIGTERM), 1u);
    EXPECT_EQ(outputs(), 0u);
    EXPECT_STREQ(SPS_GetSPSState(5), "Not Present 1");

    ASSERT_EQ(fwtest::run_command(fwtest::program_command("fwsim") + " power-cycle"), 0);
    start();
    ASSERT_TRUE(wait_state("running")) << log();
    EXPECT_EQ(status()["counter"], "parts 3");
    EXPECT_GE(std::stoull(status()["cycles"]), cycles);
    start_belt();
    count_part();
    EXPECT_EQ(parts(), "parts 4");
    ::kill(pid_, SIGTERM);
    EXPECT_EQ(reap(10s), 0);
}

TEST_F(Runtime, FollowsTheModeSwitch)
{
    fwsim::led::set_switch(*board_, 0);
    start();
    ASSERT_TRUE(wait_state("stopped")) << log();
    EXPECT_EQ(leds(), "off,on,off");
    fwsim::led::set_switch(*board_, 1);
    ASSERT_TRUE(wait_state("running"));
    EXPECT_EQ(count_events(kEventRun, 2), 1u);
    fwsim::led::set_switch(*board_, 0);
    ASSERT_TRUE(wait_state("stopped"));
    EXPECT_EQ(count_events(kEventStop, 2), 1u);
    ::kill(pid_, SIGTERM);
    EXPECT_EQ(reap(10s), 0);
}

TEST_F(Runtime, AnExpiredIoWatchdogIsAFaultUntilReinitialised)
{
    set_io_watchdog(20); // 200 ms
    start();
    ASSERT_TRUE(wait_state("running")) << log();
    start_belt();
    // The runtime stops triggering while it is stopped by a signal: bus 3's watchdog expires.
    ::kill(pid_, SIGSTOP);
    auto bus3 = [&] { return fwsim::io::get32(image_.data() + fw::io::bus_offset(3) + fw::io::kBusCtrlBits); };
    EXPECT_TRUE(wait_for([&] { return (bus3() & 4) != 0; })) << bus3();
    ::kill(pid_, SIGCONT);
    EXPECT_TRUE(wait_for([&] { return count_events(kEventFault, 3 << 16 | 0xFFD4) == 1; })) << log();
    EXPECT_TRUE(wait_for([&] { return count_events(kEventRecovered) == 1; })) << log();
    ASSERT_TRUE(wait_state("running"));
    EXPECT_EQ(bus3() & 6, 2u); // running again, no longer expired
    ::kill(pid_, SIGTERM);
    EXPECT_EQ(reap(10s), 0);
}

TEST_F(Runtime, AHangingRuntimeIsResetByTheBoardWatchdog)
{
    // A short time-out for the test.
    std::string desc = fwtest::read_file(root_.file("sim/board.json"));
    desc.insert(desc.find('{') + 1, "\"watchdog\": {\"timeout_ms\": 800},");
    fwtest::write_file(root_.file("sim/board.json"), desc);
    start();
    ASSERT_TRUE(wait_state("running")) << log();
    std::this_thread::sleep_for(600ms);
    EXPECT_EQ(fwsim::watchdog::status(*board_).resets, 0u);
    EXPECT_TRUE(fwsim::watchdog::status(*board_).armed);
    // It hangs (stopped by a signal, maybe inside a driver request that holds the board's lock):
    // the board is looked at only once it is gone, and the time-out has passed meanwhile.
    ::kill(pid_, SIGSTOP);
    std::this_thread::sleep_for(1500ms);
    ::kill(pid_, SIGKILL);
    reap(5s);
    EXPECT_EQ(fwsim::watchdog::status(*board_).resets, 1u);
    EXPECT_EQ(count_events(fwsim::watchdog::kResetEvent), 1u);
}

TEST_F(Runtime, RunsTheUpdateFromAMediumFirst)
{
    fwtest::write_file(root_.file("package/opt/conveyor/version"), "2\n");
    std::string package = root_.file("stick/autoinst/conveyor-2.tgz");
    ASSERT_EQ(fwtest::run_command("tar -czf " + package + " -C " + root_.file("package") + " ."), 0);
    fwsim::media::add(*board_, 0, root_.file("stick"));
    start();
    ASSERT_TRUE(wait_state("running")) << log();
    std::vector<fwsim::pkginstall::Call> calls = fwsim::pkginstall::calls(*board_);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].args.at(0), fwsim::media::mount_path(*board_, 0) + "/autoinst/conveyor-2.tgz");
    EXPECT_EQ(fwtest::read_file(root_.file("opt/conveyor/version")), "2\n");
    EXPECT_TRUE(fwtest::file_exists(fwsim::media::mount_path(*board_, 0) + "/autoinst/updatestate.ini"));
    // LED 3 shows the update's end (state 19: LED 3 off on this variant), LEDs 1 and 2 the runtime.
    EXPECT_EQ(leds(), "on,off,off");
    ::kill(pid_, SIGTERM);
    EXPECT_EQ(reap(10s), 0);
}

TEST_F(Runtime, AnApplicationsFolderThatIsALinkIsNotUsed)
{
    // Someone planted a link where the application's files go, to a folder of other files.
    std::string elsewhere = root_.file("elsewhere/OTHER.PRG");
    fwtest::write_file(elsewhere, "keep\n");
    std::filesystem::remove_all(root_.file("home/plc/applications"));
    ASSERT_EQ(::symlink(root_.file("elsewhere").c_str(), root_.file("home/plc/applications").c_str()), 0);
    start();
    ASSERT_TRUE(wait_state("running")) << log();
    EXPECT_EQ(fwtest::read_file(elsewhere), "keep\n");
    EXPECT_FALSE(fwtest::file_exists(root_.file("elsewhere/CONVEYOR.PRG")));
    EXPECT_NE(log().find("rts: cannot install the application in " + root_.path() + "/home/plc/applications/: Not a "
                         "directory"),
        std::string::npos)
        << log();
    ::kill(pid_, SIGTERM);
    EXPECT_EQ(reap(10s), 0);
}

TEST_F(Runtime, RefusesABadProgramWithFileLineAndReason)
{
    std::string bad = root_.file("flash/local/etc/bad.ini");
    fwtest::write_file(bad, "[program]\nname = X\n[symbols]\na = M\n[rungs]\na = (a\n");
    start(bad);
    EXPECT_EQ(reap(10s), 2);
    EXPECT_NE(log().find("rts: " + bad + ":6: a closing parenthesis is missing\n"), std::string::npos) << log();
    EXPECT_FALSE(fwtest::file_exists(pid_file()));
    EXPECT_FALSE(fwtest::file_exists(root_.file("tmp/runplexfiforead")));

    start(root_.file("flash/local/etc/missing.ini"));
    EXPECT_EQ(reap(10s), 2);
    EXPECT_NE(log().find("missing.ini: No such file or directory\n"), std::string::npos) << log();
}

// As a daemon the runtime detaches (its parent ends with 0, standard error goes), and -C changes
// its directory: a refusal still reaches the caller, and a relative path names a file of the
// directory it was started in.
TEST_F(Runtime, RefusesABadProgramBeforeItDetachesOrChangesDirectory)
{
    fwtest::write_file(root_.file("flash/local/etc/bad.ini"), "[program]\nname = X\n[symbols]\na = M\n[rungs]\na = (a\n");
    std::string out;
    EXPECT_EQ(fwtest::run_command("cd " + root_.file("flash/local/etc") + " && " + fwtest::program_command("fwsim")
                      + " run -- " + fwtest::program_command("rts") + " -d -C / -p " + pid_file() + " bad.ini",
                  &out, true),
        2);
    EXPECT_NE(out.find("rts: bad.ini:6: a closing parenthesis is missing\n"), std::string::npos) << out;
    EXPECT_FALSE(fwtest::file_exists(pid_file()));
    EXPECT_EQ(fwtest::run_command(fwtest::program_command("fwsim") + " run -- " + fwtest::program_command("rts")
                      + " -d -p " + pid_file() + " " + root_.file("flash/local/etc/missing.ini"),
                  &out, true),
        2);
    EXPECT_NE(out.find("missing.ini: No such file or directory\n"), std::string::npos) << out;
    EXPECT_FALSE(fwtest::file_exists(pid_file()));
}

} // namespace
