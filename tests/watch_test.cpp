// fwsim watch: the snapshot text of boards in known states, the keys of the live view, and the
// live view itself in a terminal (tmux) where the build has one.
// fwtest-internal: sim/tool/watch.cpp
#include "core/board.h"
#include "core/board_description.h"
#include "devices/board_services.h"
#include "devices/iobus.h"
#include "devices/led.h"
#include "board_builder.h"
#include "fwtest.h"
#include "tool/watch.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

namespace {

using namespace fw::io;
namespace sio = fwsim::io;
namespace sl = fwsim::led;
namespace fw_watch = fwsim::watch;

// Builds a simulated board under a temporary root, brings its files into a known state, then
// checks what the watch view shows. Snapshot tests run the fwsim program and compare its printed
// text; the key tests derive from this fixture and call the view code in-process. Both kinds share
// the board's files as their only state, so a helper that patches the board must run after
// make_board() or board.init(). The helpers input() and bus_word() read the I/O image directly, so
// a test can tell a real change of the board from a mere message.
class Watch : public ::testing::Test {
protected:
    // Returns the program's exit status and leaves its text, error messages too, in `out`. The
    // method shares its name with the namespace, but fwsim:: still finds the namespace, since
    // lookup before :: ignores functions.
    int fwsim(const std::string& args, std::string& out)
    {
        return fwtest::run_command(
            fwtest::program_command("fwsim") + " --root " + root.path() + " " + args, &out, true);
    }

    // The options are appended straight after "--once", so they must begin with a blank. A
    // snapshot has to end with status 0 even when a section has nothing to show.
    std::string once(const std::string& options = "")
    {
        std::string out;
        EXPECT_EQ(fwsim("watch --once" + options, out), 0) << out;
        return out;
    }

    // A small board: one digital module, one analog module on a failed bus, a wide channel, two
    // buses with I/O watchdogs, two AS-Interface slaves.
    void make_board()
    {
        // The builder's figures come back in the snapshot: an output takes type, value and
        // default, and the first module of a bus gets the number bus * 100 + 1, so 1, 101 and 201
        // here.
        fwtest::BoardBuilder b;
        b.bus(0).module(0x10).name("DIO 8").input(0x0008, 0xA5).output(0x8008, 0x0F, 0x01);
        b.bus(1).state(128).module(0x20).name("AIO").input(0x0220, 9100).output(0x8220, 500, 0);
        // Four bytes are given but the channel is 196 bytes wide: the snapshot prints the first
        // eight, zeros after the given ones, and counts the other 188.
        b.bus(2).module(0x21).name("AI multi").input_entry({ { "type", "0x0222" }, { "data", "00FF1234" } });
        b.bus(4).enabled(0);
        b.asi().slaves({ 1, 2 }).input(1, 5).status(0x10);
        // One hour is also the largest time-out the description accepts, so the watchdog cannot
        // run out in the middle of a test.
        b.section("watchdog", { { "timeout_ms", 3600000 } });
        b.create(root.path());
        // The words below are written straight into the image, so they have to follow create().
        sio::Mapping image(sio::image_path(board), kImageSize);
        unsigned char* bus3 = image.data() + bus_offset(3);
        sio::put32(bus3 + kBusCtrlBits, kCtrlWatchdogRunning);
        sio::put32(bus3 + kBusWdCounter, 7);
        sio::put32(bus3 + kBusWdTime, 10);
        unsigned char* bus4 = image.data() + bus_offset(4);
        // Both bits are set on purpose: the snapshot must show "expired" and not "running" for
        // this bus.
        sio::put32(bus4 + kBusCtrlBits, kCtrlWatchdogRunning | kCtrlWatchdogExpired);
        sio::put32(bus4 + kBusReInitState, kReInitRequested);
        sio::put32(image.data() + bus_offset(1) + kBusCmd, kCmdStart);
        // Slave 2 drives output 0x3 (the master memory holds outputs inverted).
        sio::Mapping dpm(sio::asi_master_path(board), kAsiMasterSize);
        // Two slaves share a byte, so only slave 2's nibble is replaced: 0x3 is stored as ~0x3 &
        // 0xF = 0xC, and the view inverts it back to 0011.
        unsigned char& out = dpm.data()[nibble_byte(kDpmOutputs, 2)];
        out = static_cast<unsigned char>((out & ~(0xF << nibble_shift(2))) | ((~0x3u & 0xF) << nibble_shift(2)));
    }

    void set_panel()
    {
        // The panel is read, changed and written back whole. The press comes last because `p`
        // still carries the button state from before it, which a later write would put back.
        sl::Panel p = sl::read(board);
        p.leds[0].normal = 1; // on
        p.leds[1].normal = 2;
        p.leds[1].user = 3; // slow blink over the normal mode
        p.leds[2].normal = 1;
        // The same normal mode 1 that shows LED 1 as "on" turns into a fast blink once `high` is
        // set.
        p.leds[2].high = true; // fast blink
        p.switch_position = 1;
        sl::write(board, p);
        sl::press(board);
    }

    // Two triggers, then a time-out: the board records one reset; the watchdog is opened again
    // and stays armed.
    void watchdog_reset_then_armed()
    {
        int fd = ::open((root.path() + "/dev/cpuwatchdog").c_str(), O_RDWR);
        // ASSERT in a helper leaves only the helper: the test is marked failed, but its remaining
        // lines still run.
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ioctl(fd, 0x20007700ul, 0), 0);
        ASSERT_EQ(::ioctl(fd, 0x20007702ul, 0), 0);
        ::close(fd);
        // Shortening the time-out in the description makes the last trigger overdue: 5 ms of sleep
        // against 1 ms allowed. The closed descriptor does not stop the watchdog, and the snapshot
        // accordingly counts no stops.
        nlohmann::json d = fwsim::board_description(board);
        d["watchdog"]["timeout_ms"] = 1;
        fwtest::write_file(root.path() + "/sim/board.json", d.dump());
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // Checked while the 1 ms time-out still stands, before the hour is put back.
        ASSERT_EQ(fwsim::watchdog::status(board).resets, 1u);
        d["watchdog"]["timeout_ms"] = 3600000;
        fwtest::write_file(root.path() + "/sim/board.json", d.dump());
        // Opening alone arms the watchdog again. No trigger is sent here, so the snapshot still
        // counts the two from before the reset.
        fd = ::open((root.path() + "/dev/cpuwatchdog").c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        ::close(fd);
    }

    void figures(const std::string& text) { fwtest::write_file(root.path() + "/var/run/rts.status", text); }

    // Reads the value from the image, not from a view. Channels count from 1, so 0 is not allowed,
    // and the module must exist because the lookup's result is dereferenced at once.
    std::uint64_t input(int module, std::size_t channel)
    {
        sio::ImageLayout l = sio::board_layout(board);
        const sio::ChannelSlot& c = l.module(module)->inputs[channel - 1];
        sio::Mapping image(sio::image_path(board), kImageSize);
        return sio::get_value(image.data() + c.data, c.value_bytes);
    }

    // `field` is a byte offset within the bus's block, such as kBusState, not an index of words.
    std::uint32_t bus_word(unsigned bus, std::size_t field)
    {
        sio::Mapping image(sio::image_path(board), kImageSize);
        return sio::get32(image.data() + bus_offset(bus) + field);
    }

    // The root is declared before the board, so it is set up first and removed last.
    fwtest::TempRoot root;
    fwsim::Board board;
};

// A column of the snapshot: at least two blanks after the text.
std::string padded(const std::string& s, std::size_t width)
{
    // With width 7, "12345" gets 2 blanks and fills the column exactly; "123456" would have room
    // for only 1, so it gets 2 and the line grows to 8.
    return s + std::string(s.size() + 2 <= width ? width - s.size() : 2, ' ');
}

// A pid that names no process: a child that has ended and been reaped.
pid_t ended_pid()
{
    pid_t pid = ::fork();
    if (pid == 0)
        ::_exit(0);
    // Until it is reaped, an ended child keeps its pid and a probe for the process would still
    // succeed.
    int status = 0;
    ::waitpid(pid, &status, 0);
    return pid;
}

TEST_F(Watch, SnapshotOfABoardInKnownStates)
{
    make_board();
    set_panel();
    watchdog_reset_then_armed();
    // cycle_us holds last, min, mean and max, while jitter_us has three figures and no min. The
    // pid is the test's own, so the runtime counts as alive.
    figures("name CONVEYOR\nstate running\npid " + std::to_string(::getpid())
        + "\nperiod_ms 10\ncycles 12345\noverruns 0\ncycle_us 45 30 40 120\njitter_us 12 10 300\n"
          "counter parts 42\ncounter rejects 3\n");
    // The whole text is pinned, column widths included. Digital values show their bits (0xA5 is
    // 10100101), analog ones their decimal value (0x238C is 9100), and a default is printed as
    // wide as its channel. Slaves are numbered from 1000, so slave 2 is 1002.
    EXPECT_EQ(once(),
        "front panel\n"
        "  LED 1 on          LED 2 slow blink  LED 3 fast blink\n"
        "  switch 1 (RUN)   button pressed\n"
        "PLC\n"
        "  runtime  CONVEYOR  running    pid "
            + padded(std::to_string(::getpid()), 7)
            + "period 10 ms\n"
              "  cycles   12345  overruns 0\n"
              "  cycle us last 45  min 30  mean 40  max 120\n"
              "  jitter us last 12  mean 10  max 300\n"
              "  counter  parts     42\n"
              "  counter  rejects   3\n"
              "board watchdog\n"
              "  armed  time-out 3600000 ms  triggers 2  stops 0  resets 1\n"
              "buses\n"
              "  bus 0  running           re-init idle      command 0    I/O watchdog off\n"
              "    module 1    0x0010  DIO 8\n"
              "      in  1  0x0008  0xA5  10100101\n"
              "      out 1  0x8008  0x0F  00001111  default 0x01\n"
              "  bus 1  failed 128 (-38)  re-init idle      command 150  I/O watchdog off\n"
              "    module 101  0x0020  AIO\n"
              "      in  1  0x0220  0x238C  9100\n"
              "      out 1  0x8220  0x01F4  500  default 0x0000\n"
              "  bus 2  running           re-init idle      command 0    I/O watchdog off\n"
              "    module 201  0x0021  AI multi\n"
              "      in  1  0x0222  00FF123400000000 +188 bytes\n"
              "  bus 3  running           re-init idle      command 0    I/O watchdog running 7/10\n"
              "  bus 4  running           disabled  re-init requested  command 0    I/O watchdog expired\n"
              "AS-Interface\n"
              "  master  ready 1  status 0x10  watchdog off\n"
              "  slave   A B C  in    out   default\n"
              "  1001    1 1 0  0101  0000  0000\n"
              "  1002    1 1 0  0000  0011  0000\n");
}

TEST_F(Watch, SectionsAndBusesChosen)
{
    make_board();
    // Without set_panel() and the watchdog helper the same board shows its resting state: LEDs
    // off, switch at 0, nothing armed.
    EXPECT_EQ(once(" --only panel,watchdog"),
        "front panel\n"
        "  LED 1 off         LED 2 off         LED 3 off\n"
        "  switch 0 (STOP)  button released\n"
        "board watchdog\n"
        "  not armed  time-out 3600000 ms  triggers 0  stops 0  resets 0\n");
    // Buses appear in board order, 1 before 3, whatever the order of the options.
    EXPECT_EQ(once(" --only buses --bus 3 --bus 1"),
        "buses\n"
        "  bus 1  failed 128 (-38)  re-init idle      command 150  I/O watchdog off\n"
        "    module 101  0x0020  AIO\n"
        "      in  1  0x0220  0x238C  9100\n"
        "      out 1  0x8220  0x01F4  500  default 0x0000\n"
        "  bus 3  running           re-init idle      command 0    I/O watchdog running 7/10\n");
    std::string out;
    // One unknown name refuses the whole command: the valid "panel" beside it prints nothing.
    EXPECT_EQ(fwsim("watch --once --only panel,leds", out), 1);
    EXPECT_EQ(out, "fwsim: unknown section \"leds\" (panel, plc, watchdog, buses, asi)\n");
    // The board's buses are 0 to 4. Only the failure is pinned here, not its wording.
    EXPECT_NE(fwsim("watch --once --bus 5", out), 0);
}

TEST_F(Watch, RuntimeFigures)
{
    board.init();
    EXPECT_EQ(once(" --only plc"), "PLC\n  no runtime figures (var/run/rts.status)\n");

    // The error state with its fault, of a runtime that has ended since; keys it does not know
    // and missing figures do not stop the view.
    pid_t gone = ended_pid();
    // "future" is an unknown key, and cycle_us and jitter_us are left out, so their figures must
    // show as "-". The fault line gives the bus first, then the code.
    figures("name CONVEYOR\nstate error\npid " + std::to_string(gone)
        + "\nperiod_ms 1\ncycles 7\noverruns 2\nfuture 1 2 3\nfault 3 -38\ncounter parts 5\n");
    std::string p = std::to_string(gone);
    // The last reported state stays visible with the note that the runtime is gone. That text
    // overruns its column, so just two blanks follow it.
    EXPECT_EQ(once(" --only plc"),
        "PLC\n"
        "  runtime  CONVEYOR  error (runtime gone)  pid "
            + padded(p, 7)
            + "period 1 ms\n"
              "  cycles   7  overruns 2\n"
              "  cycle us last -  min -  mean -  max -\n"
              "  jitter us last -  mean -  max -\n"
              "  counter  parts     5\n"
              "  fault    bus 3 code -38\n");

    // A stopped runtime that is still there.
    figures("name CONVEYOR\nstate stopped\npid " + std::to_string(::getpid()) + "\n");
    // A live pid in state "stopped" gets no note, and with no counters or fault given those lines
    // are absent altogether.
    std::string me = std::to_string(::getpid());
    EXPECT_EQ(once(" --only plc"),
        "PLC\n  runtime  CONVEYOR  stopped    pid " + padded(me, 7)
            + "period - ms\n"
              "  cycles   -  overruns -\n"
              "  cycle us last -  min -  mean -  max -\n"
              "  jitter us last -  mean -  max -\n");
}

TEST_F(Watch, FiguresPathThatIsNotAFile)
{
    board.init();
    ::mkdir((root.path() + "/var").c_str(), 0755);
    ::mkdir((root.path() + "/var/run").c_str(), 0755);
    // mkfifo and symlink create no parent directories, hence the two mkdir calls above. Their
    // results are not checked, so a directory that already exists does no harm.
    std::string path = root.path() + "/var/run/rts.status";
    // A FIFO with no writer: the view neither waits for one nor takes it as figures.
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    // Opening a FIFO for reading normally blocks until a writer appears, so a view that did that
    // would hang here instead of failing the comparison.
    EXPECT_EQ(once(" --only plc"), "PLC\n  no runtime figures (var/run/rts.status)\n");
    ::unlink(path.c_str());
    // A link planted at the path is not followed.
    fwtest::write_file(root.path() + "/elsewhere", "name OTHER\nstate running\n");
    ASSERT_EQ(::symlink((root.path() + "/elsewhere").c_str(), path.c_str()), 0);
    // Had the link been followed, the runtime OTHER would show as running.
    EXPECT_EQ(once(" --only plc"), "PLC\n  no runtime figures (var/run/rts.status)\n");
}

TEST_F(Watch, BrokenDescriptionAndHostileFigures)
{
    board.init();
    // Each section that cannot be read says why; the others still show.
    fwtest::write_file(root.path() + "/sim/board.json", R"({ "buses": 5, "watchdog": { "timeout_ms": "x" } })");
    // Control characters in the figures never reach the terminal.
    figures("name \033[2JX\x01\nstate running\npid 0\n");
    // ESC and 0x01 each become "?", while the printable "[2JX" stays. Pid 0 must read as gone,
    // although signalling process 0 addresses the caller's own group and would succeed.
    EXPECT_EQ(once(" --only plc,watchdog,buses"),
        "PLC\n"
        "  runtime  ?[2JX?    running (runtime gone)  pid 0      period - ms\n"
        "  cycles   -  overruns -\n"
        "  cycle us last -  min -  mean -  max -\n"
        "  jitter us last -  mean -  max -\n"
        "board watchdog\n"
        "  cannot be read: sim/board.json: watchdog.timeout_ms must be a number from 1 to 3600000\n"
        "buses\n"
        "  cannot be read: buses: a list of buses\n");
}

TEST_F(Watch, BoardWithoutFieldIoOrPanelState)
{
    board.init();
    ::unlink(sio::image_path(board).c_str());
    ::unlink(sio::asi_shm_path(board).c_str());
    ::unlink(board.state_path("led").c_str());
    // The three state files are removed after init, so each section has to report its own absence
    // without spoiling the others or the exit status.
    std::string text = once(" --only panel,buses,asi");
    EXPECT_EQ(text,
        "front panel\n"
        "  no LED driver on this board\n"
        "buses\n"
        "  no I/O image: cannot open "
            + sio::image_path(board)
            + ": No such file or directory\n"
              "AS-Interface\n"
              "  no AS-Interface master on this board\n");
}

TEST_F(Watch, NoBoard)
{
    std::string out;
    // Called directly because the fwsim() helper fixes --root to the test's own root.
    EXPECT_EQ(fwtest::run_command(
                  fwtest::program_command("fwsim") + " --root " + root.path() + "/none watch --once", &out, true),
        1);
    EXPECT_EQ(out,
        "fwsim: " + root.path() + "/none is not a simulated board (make one with fwsim init " + root.path()
            + "/none)\n");
}

// ---- Keys -------------------------------------------------------------------------------------

class WatchKeys : public Watch {
protected:
    void SetUp() override
    {
        // The view is a picture of the board at one moment, so the board has to be complete before
        // the first refresh().
        make_board();
        refresh();
    }
    void refresh() { view = fw_watch::build_view(board); }
    fw_watch::KeyResult key(int k)
    {
        // The key acts on the view as it was before the press. Rebuilding it afterwards lets the
        // next key and the text checks see the new values.
        fw_watch::KeyResult r = fw_watch::handle_key(board, view, cursor, k);
        refresh();
        return r;
    }
    // Moves the cursor to the target of this kind (and module or bus).
    void select(fw_watch::Target::Kind kind, int which)
    {
        // `which` depends on the kind: a module number for an input, a bus number for a bus,
        // otherwise the slave number held in `channel`. For a module with several inputs the first
        // one is taken.
        for (std::size_t i = 0; i < view.targets.size(); ++i) {
            const fw_watch::Target& t = view.targets[i];
            if (t.kind == kind
                && (kind == fw_watch::Target::Kind::input     ? t.module == which
                        : kind == fw_watch::Target::Kind::bus ? static_cast<int>(t.bus) == which
                                                              : static_cast<int>(t.channel) == which)) {
                cursor.target = i;
                // Items differ in width, so a bit kept from the previous item could lie beyond
                // this one.
                cursor.bit = 0;
                return;
            }
        }
        FAIL() << "no such target";
    }

    fw_watch::View view;
    // Its target is an index into view.targets and stays meaningful over a refresh only as long as
    // the list keeps its order.
    fw_watch::Cursor cursor;
};

TEST_F(WatchKeys, TargetsInViewOrder)
{
    using K = fw_watch::Target::Kind;
    // Five buses, two inputs and two slaves; outputs are no targets. The size is asserted first
    // because the loop below indexes by the expected list.
    ASSERT_EQ(view.targets.size(), 9u);
    std::vector<std::pair<K, int>> want = { { K::bus, 0 }, { K::input, 1 }, { K::bus, 1 }, { K::input, 101 },
        { K::bus, 2 }, { K::bus, 3 }, { K::bus, 4 }, { K::slave, 1 }, { K::slave, 2 } };
    for (std::size_t i = 0; i < want.size(); ++i) {
        const fw_watch::Target& t = view.targets[i];
        EXPECT_EQ(t.kind, want[i].first) << i;
        int which = t.kind == K::input ? t.module
            : t.kind == K::bus         ? static_cast<int>(t.bus)
                                       : static_cast<int>(t.channel);
        EXPECT_EQ(which, want[i].second) << i;
    }
    // The wide channel of module 201 is shown but not a target.
    EXPECT_NE(fw_watch::text(view).find("00FF123400000000 +188 bytes"), std::string::npos);
    // Each target has its line.
    int lines = 0;
    // A negative target marks a line that cannot be selected, such as a heading or an output.
    for (const fw_watch::Line& l : view.lines)
        lines += l.target >= 0;
    EXPECT_EQ(lines, 9);
}

TEST_F(WatchKeys, CursorMovesWithinBounds)
{
    EXPECT_FALSE(key(fw_watch::kKeyUp).quit);
    EXPECT_EQ(cursor.target, 0u);
    // Twenty steps are more than the nine targets, so the cursor must stop at index 8 and not wrap
    // round. The letter and the arrow then each go up one, to 6.
    for (int i = 0; i < 20; ++i)
        key('j');
    EXPECT_EQ(cursor.target, 8u);
    key('k');
    key(fw_watch::kKeyUp);
    EXPECT_EQ(cursor.target, 6u);
    key(fw_watch::kKeyDown);
    EXPECT_EQ(cursor.target, 7u);
    // Bits: left goes to the higher bit, within the item's width (a slave has four).
    for (int i = 0; i < 10; ++i)
        key(fw_watch::kKeyLeft);
    EXPECT_EQ(cursor.bit, 3u);
    key('l');
    EXPECT_EQ(cursor.bit, 2u);
    key(fw_watch::kKeyRight);
    // More steps than there are bits left: the unsigned bit number must stop at 0.
    key(fw_watch::kKeyRight);
    key(fw_watch::kKeyRight);
    EXPECT_EQ(cursor.bit, 0u);
    key('j');
    EXPECT_EQ(cursor.bit, 0u);
}

TEST_F(WatchKeys, DigitsAndSpaceFlipInputBits)
{
    select(fw_watch::Target::Kind::input, 1);
    fw_watch::KeyResult r = key('1');
    EXPECT_TRUE(r.changed);
    EXPECT_EQ(r.message, "input 1.1 bit 1 is 1");
    EXPECT_EQ(input(1, 1), 0xA7u);
    // A digit also moves the bit cursor, which is why the blank that follows flips bit 1 back.
    EXPECT_EQ(cursor.bit, 1u);
    r = key(' ');
    EXPECT_EQ(r.message, "input 1.1 bit 1 is 0");
    EXPECT_EQ(input(1, 1), 0xA5u);
    key('h');
    key('h'); // bit 3
    r = key(' ');
    // Two steps left from bit 1 reach bit 3, and 0xA5 with bit 3 set is 0xAD.
    EXPECT_EQ(input(1, 1), 0xADu);
    r = key('8');
    EXPECT_FALSE(r.changed);
    EXPECT_EQ(r.message, "bit 8 is beyond the selected item's 8 bits");
    EXPECT_EQ(input(1, 1), 0xADu);
    // + and - are for inputs that are not digital.
    r = key('+');
    EXPECT_FALSE(r.changed);
    EXPECT_EQ(r.message, "a digital input: space and 0-9 flip its bits");
    EXPECT_NE(fw_watch::text(view).find("      in  1  0x0008  0xAD  10101101\n"), std::string::npos);
}

TEST_F(WatchKeys, PlusAndMinusStepAnAnalogInputWithinItsWidth)
{
    select(fw_watch::Target::Kind::input, 101);
    // A step is 1000, so 9100 becomes 10100.
    EXPECT_EQ(key('+').message, "input 101.1 is 10100");
    EXPECT_EQ(input(101, 1), 10100u);
    // Sixty more steps would give 70100, beyond 16 bits; the value has to stop at 65535. Likewise
    // the 70 steps down ask for 70000 and must end at 0 without wrapping.
    for (int i = 0; i < 60; ++i)
        key('+');
    EXPECT_EQ(input(101, 1), 65535u);
    for (int i = 0; i < 70; ++i)
        key('-');
    EXPECT_EQ(input(101, 1), 0u);
    fw_watch::KeyResult r = key('3');
    EXPECT_FALSE(r.changed);
    EXPECT_EQ(r.message, "not a digital input: + and - step it");
    EXPECT_EQ(key(' ').message, "not a digital input: + and - step it");
}

TEST_F(WatchKeys, SlaveInputBits)
{
    select(fw_watch::Target::Kind::slave, 1);
    EXPECT_EQ(key('1').message, "slave 1001 input bit 1 is 1");
    EXPECT_EQ(key('0').message, "slave 1001 input bit 0 is 0");
    // The input starts as 0101; flipping bit 1 gives 0111 and flipping bit 0 then gives 0110.
    EXPECT_NE(fw_watch::text(view).find("  1001    1 1 0  0110  0000  0000\n"), std::string::npos);
    EXPECT_EQ(key('4').message, "bit 4 is beyond the selected item's 4 bits");
    EXPECT_EQ(key('f').message, "select a bus or an input first");
    EXPECT_EQ(key('+').message, "select an input first");
}

TEST_F(WatchKeys, FailAndRestoreABus)
{
    select(fw_watch::Target::Kind::bus, 0);
    fw_watch::KeyResult r = key('f');
    EXPECT_TRUE(r.changed);
    EXPECT_EQ(r.message, "bus 0 failed (state 128)");
    EXPECT_EQ(bus_word(0, kBusState), 128u);
    // On a bus line the blank does the same as f: it toggles between failed and running.
    EXPECT_EQ(key(' ').message, "bus 0 runs again (state 1024)");
    EXPECT_EQ(bus_word(0, kBusState), 1024u);
    // From an input line, f acts on the input's bus; a bus in re-initialisation comes back idle.
    select(fw_watch::Target::Kind::input, 101);
    // make_board() already left bus 1 failed, so the first f restores it.
    EXPECT_EQ(key('f').message, "bus 1 runs again (state 1024)");
    EXPECT_EQ(bus_word(1, kBusState), 1024u);
    select(fw_watch::Target::Kind::bus, 4);
    EXPECT_EQ(key('f').message, "bus 4 failed (state 128)");
    EXPECT_EQ(key('f').message, "bus 4 runs again (state 1024)");
    // The board started with a re-initialisation requested on bus 4; restoring the bus must clear
    // that request.
    EXPECT_EQ(bus_word(4, kBusReInitState), kReInitIdle);
    EXPECT_EQ(key('0').message, "select an input or a slave first");
}

TEST_F(WatchKeys, ButtonSwitchQuitAndHelp)
{
    std::uint64_t before = sl::now_ms();
    fw_watch::KeyResult r = key('b');
    EXPECT_EQ(r.message, "button pressed");
    sl::Panel p = sl::read(board);
    // A tap sets only an end time and not the `pressed` flag, so it runs out by itself. The clock
    // readings before and after the key bound that time from both sides.
    EXPECT_FALSE(p.pressed);
    EXPECT_GE(p.held_until, before + fw_watch::kButtonTapMs);
    EXPECT_LE(p.held_until, sl::now_ms() + fw_watch::kButtonTapMs);

    // Ends the tap's remaining time so that B starts from a released button.
    sl::release(board);
    EXPECT_EQ(key('B').message, "button held down (B again releases it)");
    // Ten tap lengths ahead the button is still down, so B holds it without a time limit.
    EXPECT_TRUE(sl::button_down(sl::read(board), sl::now_ms() + 10 * fw_watch::kButtonTapMs));
    EXPECT_EQ(key('B').message, "button released");
    EXPECT_FALSE(sl::button_down(sl::read(board), sl::now_ms()));

    EXPECT_EQ(key('s').message, "switch at 1 (RUN)");
    EXPECT_EQ(sl::read(board).switch_position, 1);
    EXPECT_EQ(key('s').message, "switch at 0 (STOP)");
    // From any position but 0 the key goes back to 0: 2 leads to STOP, not onward to a further
    // position.
    sl::set_switch(board, 2);
    EXPECT_EQ(key('s').message, "switch at 0 (STOP)");
    EXPECT_EQ(sl::read(board).switch_position, 0);

    EXPECT_TRUE(key('q').quit);
    EXPECT_TRUE(key('Q').quit);
    EXPECT_TRUE(key(fw_watch::kKeyEscape).quit);
    r = key('x');
    EXPECT_FALSE(r.quit);
    EXPECT_FALSE(r.changed);
    EXPECT_EQ(r.message, "keys: " + fw_watch::key_help());
}

TEST_F(WatchKeys, AViewWithoutTargets)
{
    // With an empty target list there is no last index to stop at, so moving must leave target and
    // bit at 0.
    fw_watch::View empty;
    fw_watch::Cursor c;
    EXPECT_EQ(fw_watch::handle_key(board, empty, c, ' ').message, "select a bus, an input or a slave first");
    EXPECT_EQ(fw_watch::handle_key(board, empty, c, 'f').message, "select a bus or an input first");
    fw_watch::handle_key(board, empty, c, 'j');
    fw_watch::handle_key(board, empty, c, 'h');
    EXPECT_EQ(c.target, 0u);
    EXPECT_EQ(c.bit, 0u);
}

// ---- The live view in a terminal ----------------------------------------------------------------

#if FWSIM_HAVE_NCURSES

// A tmux server of its own (socket in the test's root), ended with the test.
class Terminal {
public:
    explicit Terminal(const std::string& dir)
        : socket_(dir + "/tmux.sock")
    {
    }
    // Also ends a view still running after a failed assertion. The object is local to the test, so
    // this happens while the root with the socket still exists.
    ~Terminal() { tmux("kill-server"); }
    int tmux(const std::string& args, std::string* out = nullptr)
    {
        return fwtest::run_command("tmux -S " + socket_ + " " + args + " 2>&1", out);
    }
    std::string screen()
    {
        std::string out;
        tmux("capture-pane -p", &out);
        return out;
    }
    // Waits up to 10 s for the screen to hold `text`.
    bool wait_for(const std::string& text)
    {
        // 200 tries with 50 ms between them; the time the captures take comes on top.
        for (int i = 0; i < 200; ++i) {
            if (screen().find(text) != std::string::npos)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

private:
    std::string socket_;
};

TEST_F(Watch, LiveViewInATerminal)
{
    if (fwtest::run_command("tmux -V >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "tmux is not installed (./run installs it)";
    make_board();
    Terminal term(root.path());
    // tmux does not hand on the status of the command it runs, so the shell in the pane writes it
    // to this file.
    std::string done = root.path() + "/watch.rc";
    // The view ends by itself after 30 s at the latest; q ends it earlier.
    std::string cmd = fwtest::program_command("fwsim") + " --root " + root.path()
        + " watch --seconds 30 --interval 100; echo $? > " + done;
    // The single quotes keep the outer shell from expanding $?, which must be evaluated in the
    // pane after the view has ended.
    ASSERT_EQ(term.tmux("new-session -d -x 100 -y 60 -e TERM=xterm '" + cmd + "'"), 0);
    ASSERT_TRUE(term.wait_for("fwsim watch  " + root.path())) << term.screen();
    ASSERT_TRUE(term.wait_for("      in  1  0x0008  0xA5  10100101")) << term.screen();
    // Down to module 1's input, flip bit 6; the image changes and the view shows it.
    term.tmux("send-keys j 6");
    ASSERT_TRUE(term.wait_for("input 1.1 bit 6 is 1")) << term.screen();
    // The selected line carries ">" in its first column. Bit 6 is 0x40, so 0xA5 becomes 0xE5.
    ASSERT_TRUE(term.wait_for(">     in  1  0x0008  0xE5  11100101")) << term.screen();
    EXPECT_EQ(input(1, 1), 0xE5u);
    // A change made from elsewhere shows at the next reading.
    sl::set_switch(board, 1);
    ASSERT_TRUE(term.wait_for("  switch 1 (RUN)")) << term.screen();
    // The bus of the selection fails, then q ends the view with status 0.
    term.tmux("send-keys f");
    // The selection is still module 1's input, so f acts on the bus that module sits on.
    ASSERT_TRUE(term.wait_for("bus 0 failed (state 128)")) << term.screen();
    EXPECT_EQ(bus_word(0, kBusState), 128u);
    term.tmux("send-keys q");
    for (int i = 0; i < 200 && !fwtest::file_exists(done); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(fwtest::read_file(done), "0\n");
}

TEST_F(Watch, LiveViewNeedsATerminal)
{
    make_board();
    std::string out;
    // Standard input comes from /dev/null, so the refusal does not depend on whether the tests
    // themselves run in a terminal.
    EXPECT_EQ(fwsim("watch --seconds 5 </dev/null", out), 1);
    EXPECT_EQ(out, "fwsim: watch: the live view needs a terminal (--once prints a snapshot)\n");
}

#else

TEST_F(Watch, WithoutATerminalLibraryOnlyTheSnapshot)
{
    board.init();
    std::string out;
    // Status 2 sets a build without the live view apart from the status 1 of a missing terminal.
    EXPECT_EQ(fwsim("watch", out), 2);
    EXPECT_EQ(out, "fwsim watch: this build has no terminal library; --once prints a snapshot\n");
}

#endif

} // namespace
