// Backplane control against the simulated bus driver: the re-initialisation handshake, control
// bits, the EEPROM transfer, the I/O watchdogs and the raw-data ring.
// fwtest-sysv
#include "firmware/iolib.h"

#include "devices/eeprom.h"
#include "devices/iobus_backplane.h"
#include "iomodules_support.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <numeric>
#include <thread>

namespace {

using namespace iomodules;
using namespace fw::io;
using Events = EventList;
using std::chrono::steady_clock;

// The value is usually the bus number. The same id also reports a trigger on a bus whose watchdog
// has no time set.
constexpr std::uint32_t kEvBadBus = 0x1E020042;

// A digital input module on every bus (numbers 1, 101, 201, 301, 401).
struct Backplane : IoBoard {
    // The index is the bus number, so handles[1] belongs to module 101.
    int handles[5] = {};
    void describe()
    {
        for (unsigned b = 0; b < 5; ++b)
            builder.bus(b).module(0x0010).input(0x0008, 0x40 + b);
    }
    void SetUp() override
    {
        describe();
        // A failed start ends the setup here, before modules are opened on a library that is not
        // running.
        ASSERT_NO_FATAL_FAILURE(start());
        for (unsigned b = 0; b < 5; ++b)
            handles[b] = open_module(static_cast<int>(100 * b + 1));
    }
    // The result of a digital read on each bus.
    std::vector<int> accesses()
    {
        // The position in the vector is the bus number, so one comparison shows which buses refuse
        // access and that the others still work.
        std::vector<int> all;
        for (int h : handles) {
            Record r;
            all.push_back(iolib_read0008D(h, 1, r.data()));
        }
        return all;
    }
    // The three fields the handshake runs on, taken together so that a whole step can be compared
    // at once.
    struct ReInit {
        std::uint32_t state, cmd, reinit;
        bool operator==(const ReInit&) const = default;
    };
    ReInit reinit_fields(unsigned b)
    {
        return { bus_field(b, kBusState), bus_field(b, kBusCmd), bus_field(b, kBusReInitState) };
    }
};

// Lets a failed comparison print the three numbers. It has to stay in the namespace of Backplane
// for the test library to find it by the argument's type.
std::ostream& operator<<(std::ostream& os, const Backplane::ReInit& r)
{
    return os << '(' << r.state << ", " << r.cmd << ", " << r.reinit << ')';
}

// ---- Re-initialisation -------------------------------------------------------------------------

TEST_F(Backplane, ReInitHandshakeAgainstTheDriver)
{
    fwsim::io::BusDriver driver(board);
    // State 128 marks the bus as stopped: its accesses return -38 while the other four buses go on
    // working. The library's request moves the third field from 16 to 32 and returns 27, and
    // asking again changes nothing.
    set_bus_field(1, kBusState, 128);
    EXPECT_EQ(accesses(), (std::vector<int>{ 0, -38, 0, 0, 0 }));
    EXPECT_EQ(reinit_fields(1), (ReInit{ 128, 150, 16 }));
    // The request.
    EXPECT_EQ(iolib_ReinitBackplane(1), 27);
    EXPECT_EQ(reinit_fields(1), (ReInit{ 128, 150, 32 }));
    EXPECT_EQ(iolib_ReinitBackplane(1), 27);
    EXPECT_EQ(reinit_fields(1), (ReInit{ 128, 150, 32 }));
    // The driver at work, then running.
    std::vector<ReInit> seen;
    std::vector<int> results;
    // The driver holds the bus at 32768 for three cycles and reaches 1024 on the fourth, where it
    // also sets the third field back to 16. The caller polls and sees 27, 27, 27, 0. The limit of
    // 10 ends the loop if that state is not reached.
    for (unsigned i = 0; i < 10; ++i) {
        driver.cycle();
        seen.push_back(reinit_fields(1));
        results.push_back(iolib_ReinitBackplane(1));
        if (results.back() != 27)
            break;
        // During the re-initialisation the access code is -14, not the -38 of a bus that is merely
        // stopped.
        EXPECT_EQ(accesses()[1], -14);
    }
    EXPECT_EQ(
        seen, (std::vector<ReInit>{ { 32768, 150, 32 }, { 32768, 150, 32 }, { 32768, 150, 32 }, { 1024, 150, 16 } }));
    EXPECT_EQ(results, (std::vector<int>{ 27, 27, 27, 0 }));
    EXPECT_EQ(accesses(), (std::vector<int>{ 0, 0, 0, 0, 0 }));
    EXPECT_EQ(iolib_ReinitBackplane(1), 0);
    EXPECT_TRUE(board.events().empty());
}

TEST_F(Backplane, ReInitOnTheRunningDriver)
{
    set_bus_field(3, kBusState, 128);
    // This task runs the cycles by itself, so the test only polls. The deadline turns a handshake
    // that does not finish into a failed check instead of an endless loop.
    fwsim::io::BusTask task(board, std::chrono::milliseconds(2));
    int rc = iolib_ReinitBackplane(3);
    auto deadline = steady_clock::now() + std::chrono::seconds(10);
    while (rc == 27 && steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        rc = iolib_ReinitBackplane(3);
    }
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(reinit_fields(3), (ReInit{ 1024, 150, 16 }));
}

TEST_F(Backplane, ReInitRefusals)
{
    // Bus 0 exists but cannot be re-initialised; the call takes buses 1 to 4. The refusal is a
    // positive 37, while the control bit and watchdog calls return -37.
    for (unsigned char b : { 0, 5, 254 })
        EXPECT_EQ(iolib_ReinitBackplane(b), 37) << int(b);
    EXPECT_EQ(events(), (Events{ { kEvBadBus, 0 }, { kEvBadBus, 5 }, { kEvBadBus, 254 } }));
    board.clear_events();
    set_bus_field(2, kBusState, 128);
    // A disabled bus is refused with 15 before any request is made: the fields keep their values
    // and nothing is logged.
    set_bus_field(2, kBusEnabled, 0);
    EXPECT_EQ(iolib_ReinitBackplane(2), 15);
    EXPECT_EQ(reinit_fields(2), (ReInit{ 128, 150, 16 }));
    EXPECT_TRUE(board.events().empty());
}

TEST_F(Backplane, ReInitInAnUnexpectedState)
{
    // Each row is a combination outside the handshake, for example running (1024) with the request
    // still standing (32). The call prints the fields, returns 47 and writes nothing. The state is
    // printed signed, so 0xFFFFFFFF appears as -1.
    struct Case {
        ReInit fields;
        const char* printed;
    } cases[] = {
        { { 1024, 150, 32 }, "Bus=4, teStat=1024, dwCmd=150, teReInitState=32\n" },
        { { 128, 124, 16 }, "Bus=4, teStat=128, dwCmd=124, teReInitState=16\n" },
        { { 64, 150, 16 }, "Bus=4, teStat=64, dwCmd=150, teReInitState=16\n" },
        { { 32768, 150, 16 }, "Bus=4, teStat=32768, dwCmd=150, teReInitState=16\n" },
        { { 0xFFFFFFFF, 150, 16 }, "Bus=4, teStat=-1, dwCmd=150, teReInitState=16\n" },
    };
    for (const Case& c : cases) {
        set_bus_field(4, kBusState, c.fields.state);
        set_bus_field(4, kBusCmd, c.fields.cmd);
        set_bus_field(4, kBusReInitState, c.fields.reinit);
        int rc = 0;
        EXPECT_EQ(fwtest::capture_stdout([&] { rc = iolib_ReinitBackplane(4); }), c.printed);
        EXPECT_EQ(rc, 47);
        EXPECT_EQ(reinit_fields(4), c.fields);
    }
}

using BackplaneDetached = IoBoard;

TEST_F(BackplaneDetached, NothingIsReachedWithoutTheImage)
{
    for (unsigned b = 0; b < 5; ++b)
        builder.bus(b).module(0x0010).input(0x0008);
    // With false the board is set up but iolib_init is not run, so the library has no image to
    // work on.
    ASSERT_NO_FATAL_FAILURE(start(false));
    // The copy taken before the calls proves at the end that none of them wrote to the image.
    Bytes before = bytes_of(at(0), kImageSize);
    unsigned char count = 9;
    unsigned char record[28] = {};
    EXPECT_EQ(iolib_ReinitBackplane(1), 37);
    EXPECT_EQ(iolib_SetCtrlBits(1, 0xFF, 0xFF), -37);
    EXPECT_EQ(io_init_Watchdog(1, 10), -37);
    EXPECT_EQ(io_Watchdog_trig(1), -37);
    EXPECT_EQ(io_Watchdog_reinit(1), -37);
    unsigned char data[256] = {};
    EXPECT_EQ(io_setEepromEbusModul1(data, IO_EEPROM_EBUS_GUARD), -41);
    EXPECT_EQ(iolib_readRawData(&count, record), -2);
    EXPECT_EQ(iolib_readRawDataUser(&count, record), -2);
    EXPECT_EQ(iolib_RawDataCtrl(1), 0);
    EXPECT_EQ(count, 9);
    EXPECT_EQ(bytes_of(at(0), kImageSize), before);
    // The re-init, the control bits and the three watchdog calls report the bus as bad, which
    // makes five events. The EEPROM transfer uses 0x1E0200B6 with 2; for null data the value is 1.
    // The raw-data calls log nothing.
    EXPECT_EQ(events(),
        (Events{ { kEvBadBus, 1 }, { kEvBadBus, 1 }, { kEvBadBus, 1 }, { kEvBadBus, 1 }, { kEvBadBus, 1 },
            { 0x1E0200B6, 2 } }));
}

// ---- Control bits -----------------------------------------------------------------------------

TEST_F(Backplane, ControlBitsUnderTheMask)
{
    set_bus_field(1, kBusCtrlBits, 0xFFFF0000);
    EXPECT_EQ(iolib_SetCtrlBits(1, 0x00FF00F0, 0x12345678), 0);
    // The arguments are bus, mask and value, and the result is (old & ~mask) | (value & mask). Old
    // 0xFFFF0000 keeps 0xFF000000, the value adds 0x00340070, and together they give 0xFF340070. A
    // mask of 0 therefore changes nothing.
    EXPECT_EQ(bus_field(1, kBusCtrlBits), 0xFF340070u);
    EXPECT_EQ(iolib_SetCtrlBits(1, 0, 0xFFFFFFFF), 0);
    EXPECT_EQ(bus_field(1, kBusCtrlBits), 0xFF340070u);
    EXPECT_EQ(iolib_SetCtrlBits(1, 0xFFFFFFFF, 0), 0);
    EXPECT_EQ(bus_field(1, kBusCtrlBits), 0u);
    EXPECT_EQ(iolib_SetCtrlBits(4, 0x6, 0x4), 0);
    EXPECT_EQ(bus_field(4, kBusCtrlBits), 0x4u);
    EXPECT_TRUE(board.events().empty());
    EXPECT_EQ(iolib_SetCtrlBits(5, 1, 1), -37);
    EXPECT_EQ(events(), (Events{ { kEvBadBus, 5 } }));
    for (unsigned b : { 0u, 2u, 3u })
        EXPECT_EQ(bus_field(b, kBusCtrlBits), 0u);
}

// ---- EEPROM transfer --------------------------------------------------------------------------

Bytes transfer_data(unsigned seed)
{
    // The bytes count up from the seed and wrap from 255 to 0. Two different seeds differ at every
    // position, so old and new data cannot be confused.
    Bytes d(256);
    std::iota(d.begin(), d.end(), static_cast<unsigned char>(seed));
    return d;
}

TEST_F(Backplane, EepromTransferRefusals)
{
    Bytes d = transfer_data(1);
    // The refusals are tried in the order of the checks: the guard word, the data pointer, a
    // transfer still pending, then the command field of bus 0.
    EXPECT_EQ(io_setEepromEbusModul1(d.data(), IO_EEPROM_EBUS_GUARD + 1), -40);
    EXPECT_EQ(io_setEepromEbusModul1(nullptr, 0), -40); // the guard first
    EXPECT_EQ(io_setEepromEbusModul1(nullptr, IO_EEPROM_EBUS_GUARD), -41);
    // Any value other than 0 counts as pending, not just the 1 that the library writes; the event
    // carries the value found, here 7.
    fwsim::io::put32(at(kImgEepromFlag), 7);
    EXPECT_EQ(io_setEepromEbusModul1(d.data(), IO_EEPROM_EBUS_GUARD), -27);
    fwsim::io::put32(at(kImgEepromFlag), 0);
    set_bus_field(0, kBusCmd, 0);
    EXPECT_EQ(io_setEepromEbusModul1(d.data(), IO_EEPROM_EBUS_GUARD), -14);
    EXPECT_EQ(events(),
        (Events{ { 0x1E0200BC, 0 }, { 0x1E0200BC, 0 }, { 0x1E0200B6, 1 }, { 0x1E000012, 7 }, { 0x1E020055, 0 } }));
    EXPECT_EQ(bytes_of(at(kImgEepromData), 256), Bytes(256, 0));
    EXPECT_EQ(bus_field(0, kBusCmd), 0u);
}

TEST_F(Backplane, EepromTransferRefusedWhilePending)
{
    Bytes d = transfer_data(3);
    auto begin = steady_clock::now();
    // The call blocks for at least three seconds even when no driver is running. It returns 0 once
    // the data is handed over, which does not mean that the module has it: the flag is still 1 and
    // the command 124.
    ASSERT_EQ(io_setEepromEbusModul1(d.data(), IO_EEPROM_EBUS_GUARD), 0);
    EXPECT_GE(steady_clock::now() - begin, std::chrono::seconds(3));
    EXPECT_EQ(fwsim::io::get32(at(kImgEepromFlag)), 1u);
    EXPECT_EQ(bytes_of(at(kImgEepromData), 256), d);
    EXPECT_EQ(bus_field(0, kBusCmd), 124u);
    // No driver has taken it yet.
    Bytes e = transfer_data(0x80);
    EXPECT_EQ(io_setEepromEbusModul1(e.data(), IO_EEPROM_EBUS_GUARD), -27);
    EXPECT_EQ(events(), (Events{ { 0x1E000012, 1 } }));
    // The refused second transfer must not overwrite the waiting data, or the driver would store a
    // mixture or the wrong block.
    EXPECT_EQ(bytes_of(at(kImgEepromData), 256), d);
    EXPECT_EQ(fwsim::io::module_eeprom(board), Bytes(256, 0xFF));
    // The driver takes it into the first module's EEPROM.
    fwsim::io::BusDriver driver(board);
    // A single cycle completes the transfer: the data goes to the module, the flag returns to 0
    // and the command to 150, after which the modules can be read again.
    driver.cycle();
    EXPECT_EQ(fwsim::io::module_eeprom(board), d);
    EXPECT_EQ(fwsim::io::module_eeprom_transfers(board), 1u);
    EXPECT_EQ(fwsim::io::get32(at(kImgEepromFlag)), 0u);
    EXPECT_EQ(bus_field(0, kBusCmd), 150u);
    EXPECT_EQ(accesses(), (std::vector<int>{ 0, 0, 0, 0, 0 }));
}

// The empty handler matters: without one, SIGALRM would end the test process.
void on_alarm(int) { }

TEST_F(Backplane, EepromTransferWithTheDriverRunning)
{
    fwsim::io::BusTask task(board, std::chrono::milliseconds(5));
    Bytes d = transfer_data(0x40);
    // A signal during the wait does not shorten it.
    struct sigaction sa = {}, old = {};
    sa.sa_handler = on_alarm;
    ::sigaction(SIGALRM, &sa, &old);
    ::alarm(1);
    // The alarm is due after one second and the wait lasts three, so the signal arrives during the
    // call. The old handler is put back only after that.
    auto begin = steady_clock::now();
    ASSERT_EQ(io_setEepromEbusModul1(d.data(), IO_EEPROM_EBUS_GUARD), 0);
    EXPECT_GE(steady_clock::now() - begin, std::chrono::seconds(3));
    ::sigaction(SIGALRM, &old, nullptr);
    // Within the wait the driver has taken the data and is ready for the next transfer.
    EXPECT_EQ(fwsim::io::get32(at(kImgEepromFlag)), 0u);
    EXPECT_EQ(bus_field(0, kBusCmd), 150u);
    EXPECT_EQ(fwsim::io::module_eeprom(board), d);
    EXPECT_TRUE(board.events().empty());
}

// ---- I/O watchdogs ----------------------------------------------------------------------------

TEST_F(Backplane, WatchdogLife)
{
    fwsim::io::BusDriver driver(board);
    // Setting the time does not start the watchdog; the control bits stay 0 until the first
    // trigger.
    ASSERT_EQ(io_init_Watchdog(2, 3), 0);
    EXPECT_EQ(bus_field(2, kBusWdTime), 3u);
    EXPECT_EQ(bus_field(2, kBusCtrlBits), 0u);
    // The first trigger starts it; each trigger reloads the counter.
    EXPECT_EQ(io_Watchdog_trig(2), 0);
    EXPECT_EQ(bus_field(2, kBusCtrlBits), kCtrlWatchdogRunning);
    EXPECT_EQ(bus_field(2, kBusWdCounter), 3u);
    // Two cycles leave 1 of 3 before each trigger. Five rounds make ten cycles, far more than the
    // time allows without reloading, so the watchdog survives only because each trigger sets the
    // counter back to 3.
    for (int i = 0; i < 5; ++i) {
        driver.cycle();
        driver.cycle();
        EXPECT_EQ(io_Watchdog_trig(2), 0);
        EXPECT_EQ(bus_field(2, kBusWdCounter), 3u);
    }
    EXPECT_EQ(accesses(), (std::vector<int>{ 0, 0, 0, 0, 0 }));
    // Triggers stop: it expires.
    for (int i = 0; i < 3; ++i)
        driver.cycle();
    EXPECT_EQ(bus_field(2, kBusCtrlBits), kCtrlWatchdogRunning | kCtrlWatchdogExpired);
    // The expired watchdog of bus 2 stops the modules on all five buses, not just its own.
    EXPECT_EQ(accesses(), (std::vector<int>{ -44, -44, -44, -44, -44 }));
    EXPECT_EQ(io_chkWatchdogs(), -44);
    Record r;
    EXPECT_EQ(iolib_read0100C(handles[1], 1, r.data()), -44);
    // A late trigger answers with a positive 44 and does not clear the expiry; io_Watchdog_reinit
    // is needed for that.
    EXPECT_EQ(io_Watchdog_trig(2), 44);
    EXPECT_EQ(accesses(), (std::vector<int>{ -44, -44, -44, -44, -44 }));
    // Re-init stops and clears it; accesses work again.
    EXPECT_EQ(io_Watchdog_reinit(2), 0);
    // The re-init clears both bits but keeps the configured time, so the next trigger starts again
    // from 3 without another io_init_Watchdog.
    EXPECT_EQ(bus_field(2, kBusCtrlBits), 0u);
    EXPECT_EQ(accesses(), (std::vector<int>{ 0, 0, 0, 0, 0 }));
    driver.cycle();
    EXPECT_EQ(bus_field(2, kBusCtrlBits), 0u); // stopped: not counted down
    // Running again at the next trigger.
    EXPECT_EQ(io_Watchdog_trig(2), 0);
    EXPECT_EQ(bus_field(2, kBusCtrlBits), kCtrlWatchdogRunning);
    EXPECT_EQ(bus_field(2, kBusWdCounter), 3u);
    driver.cycle();
    EXPECT_EQ(bus_field(2, kBusWdCounter), 2u);
    EXPECT_TRUE(board.events().empty());
}

TEST_F(Backplane, WatchdogOfABusOtherThanZeroAndTwo)
{
    fwsim::io::BusDriver driver(board);
    // A time of 1 expires on the first cycle after the trigger, which keeps the comparison between
    // bus 1 and bus 0 short.
    ASSERT_EQ(io_init_Watchdog(1, 1), 0);
    EXPECT_EQ(io_Watchdog_trig(1), 0);
    driver.cycle();
    EXPECT_EQ(bus_field(1, kBusCtrlBits), kCtrlWatchdogRunning | kCtrlWatchdogExpired);
    EXPECT_EQ(io_Watchdog_trig(1), 44);
    // Only buses 0 and 2 stop module accesses.
    EXPECT_EQ(accesses(), (std::vector<int>{ 0, 0, 0, 0, 0 }));
    ASSERT_EQ(io_init_Watchdog(0, 1), 0);
    EXPECT_EQ(io_Watchdog_trig(0), 0);
    driver.cycle();
    EXPECT_EQ(accesses(), (std::vector<int>{ -44, -44, -44, -44, -44 }));
    EXPECT_EQ(io_Watchdog_reinit(0), 0);
    EXPECT_EQ(accesses(), (std::vector<int>{ 0, 0, 0, 0, 0 }));
}

TEST_F(Backplane, UnconfiguredTriggerIsReportedOnce)
{
    EXPECT_EQ(io_Watchdog_trig(1), -43);
    EXPECT_EQ(io_Watchdog_trig(1), -43);
    // Bus 3 has not been reported yet, but the flag set by bus 1 silences it too.
    EXPECT_EQ(io_Watchdog_trig(3), -43); // one flag for all buses
    EXPECT_EQ(events(), (Events{ { kEvBadBus, 1 } }));
    EXPECT_EQ(bus_field(1, kBusCtrlBits), 0u);
    EXPECT_EQ(bus_field(1, kBusWdCounter), 0u);
    // A watchdog start clears the flag: the next unconfigured trigger is reported again.
    ASSERT_EQ(io_init_Watchdog(4, 50), 0);
    // The first trigger starts the watchdog and clears the flag, so the next unconfigured trigger
    // on bus 3 is logged and the one after it is not.
    EXPECT_EQ(io_Watchdog_trig(4), 0);
    EXPECT_EQ(io_Watchdog_trig(4), 0); // already running: the flag stays
    EXPECT_EQ(io_Watchdog_trig(3), -43);
    EXPECT_EQ(io_Watchdog_trig(3), -43);
    EXPECT_EQ(events(), (Events{ { kEvBadBus, 1 }, { kEvBadBus, 3 } }));
    // Re-init of an unconfigured watchdog: -43, no event.
    EXPECT_EQ(io_Watchdog_reinit(3), -43);
    EXPECT_EQ(events().size(), 2u);
}

TEST_F(Backplane, WatchdogRefusals)
{
    EXPECT_EQ(io_init_Watchdog(1, 0), -37);
    EXPECT_EQ(bus_field(1, kBusWdTime), 0u);
    // 253 and 255 enclose 254, which is accepted as the AS-Interface number, so both neighbours
    // have to be refused.
    for (unsigned char b : { 5, 7, 253, 255 }) {
        EXPECT_EQ(io_init_Watchdog(b, 10), -37);
        EXPECT_EQ(io_Watchdog_trig(b), -37);
        EXPECT_EQ(io_Watchdog_reinit(b), -37);
    }
    EXPECT_EQ(events(),
        (Events{ { 0x1E0200BE, 0 }, { kEvBadBus, 5 }, { kEvBadBus, 5 }, { kEvBadBus, 5 }, { kEvBadBus, 7 },
            { kEvBadBus, 7 }, { kEvBadBus, 7 }, { kEvBadBus, 253 }, { kEvBadBus, 253 }, { kEvBadBus, 253 },
            { kEvBadBus, 255 }, { kEvBadBus, 255 }, { kEvBadBus, 255 } }));
}

using BackplaneAsi = IoBoard;

TEST_F(BackplaneAsi, Bus254IsTheAsInterfaceWatchdog)
{
    builder.bus(0).module(0x0010).input(0x0008);
    builder.asi().slaves({ 1 });
    // Feature 8 makes iolib_init start the AS-Interface master, whose shared block holds this
    // watchdog's time, control word and counter.
    ASSERT_NO_FATAL_FAILURE(start(true, { 8 }));
    fwsim::io::Mapping shm = map_asi_shm();
    EXPECT_EQ(io_Watchdog_trig(254), -43);
    EXPECT_EQ(events(), (Events{ { kEvBadBus, 5 } })); // the AS-Interface watchdog's own report
    EXPECT_EQ(io_init_Watchdog(254, 0), -37);
    // The time is 2, so the two cycles after the trigger let it expire and the next trigger
    // returns 44, just as for a bus.
    EXPECT_EQ(io_init_Watchdog(254, 2), 0);
    EXPECT_EQ(fwsim::io::get32(shm.data() + kAsiWdTime), 2u);
    EXPECT_EQ(io_Watchdog_trig(254), 0);
    EXPECT_EQ(fwsim::io::get32(shm.data() + kAsiWdCtrl), kCtrlWatchdogRunning);
    fwsim::io::BusDriver driver(board);
    driver.cycle();
    driver.cycle();
    EXPECT_EQ(io_Watchdog_trig(254), 44);
    EXPECT_EQ(io_Watchdog_reinit(254), 0);
    EXPECT_EQ(fwsim::io::get32(shm.data() + kAsiWdCtrl), 0u);
    // The buses' watchdogs are not touched.
    for (unsigned b = 0; b < 5; ++b) {
        EXPECT_EQ(bus_field(b, kBusWdTime), 0u);
        EXPECT_EQ(bus_field(b, kBusCtrlBits), 0u);
    }
}

// ---- Raw-data ring ----------------------------------------------------------------------------

struct Ring : Backplane {
    // Byte 0 is the read index, byte 1 the write index and byte 3 the control byte. The records of
    // 28 bytes follow from byte 4.
    unsigned char* ring() { return at(kImgRing); }
    // Record 255, the last one, starts at 4 + 28 * 255 = 7144. The result is a copy and does not
    // change when the driver writes again.
    Bytes record_at(unsigned i) { return bytes_of(ring() + 4 + 28 * i, 28); }
    static Bytes driver_record(std::uint32_t seq)
    {
        fwsim::io::RawRecord r = fwsim::io::raw_record(seq, 0);
        return Bytes(r.begin(), r.end());
    }
};

using RingStart = IoBoard;

TEST_F(RingStart, StartUpClearsTheIndicesAndTheControlByte)
{
    ASSERT_NO_FATAL_FAILURE(start(false));
    unsigned char* ring = at(kImgRing);
    // The bytes are filled before the start so that clearing shows. Byte 2 keeps its 0x5A: the
    // start resets the two indices and the control byte and leaves this one alone.
    ring[0] = 17, ring[1] = 99, ring[2] = 0x5A, ring[3] = 0xFF;
    ASSERT_EQ(iolib_init(), 0);
    EXPECT_EQ(bytes_of(ring, 4), (Bytes{ 0, 0, 0x5A, 0 }));
}

TEST_F(Ring, EmptyThenThreeRecords)
{
    unsigned char count = 0x77;
    unsigned char buffer[32];
    std::fill(std::begin(buffer), std::end(buffer), 0xEE);
    // An empty ring returns -1 and leaves the count alone, hence the 0x77. The same holds at the
    // end of the test, where the 0 comes from the last successful read.
    EXPECT_EQ(iolib_readRawData(&count, buffer), -1);
    EXPECT_EQ(count, 0x77);
    EXPECT_EQ(bytes_of(ring(), 4), (Bytes{ 0, 0, 0, 0 }));

    auto added = fwsim::io::add_raw_records(board, 3);
    EXPECT_EQ(added.added, 3u);
    EXPECT_EQ(bytes_of(ring(), 4), (Bytes{ 0, 3, 0, 0 }));
    for (unsigned i = 0; i < 3; ++i) {
        ASSERT_EQ(iolib_readRawData(&count, buffer), 0);
        // The count is the number of records still waiting after this one was taken: 2, 1, 0. Each
        // read moves the read index by one.
        EXPECT_EQ(count, 2 - i);
        EXPECT_EQ(bytes_of(buffer, 28), driver_record(i + 1));
        // The library copies exactly 28 bytes, so the caller's buffer needs that much room and
        // what lies behind it stays untouched.
        EXPECT_EQ(bytes_of(buffer + 28, 4), Bytes(4, 0xEE));
        EXPECT_EQ(ring()[0], i + 1);
    }
    EXPECT_EQ(iolib_readRawData(&count, buffer), -1);
    EXPECT_EQ(count, 0);
}

TEST_F(Ring, UserCopy)
{
    fwsim::io::RawRecord r;
    // Byte i of the record holds 0xA0 + i, so the values in the copy show where they came from:
    // 0xA7 is byte 7, and 0xB1 to 0xB7 are bytes 17 to 23. The user copy is 8 bytes long.
    std::iota(r.begin(), r.end(), static_cast<unsigned char>(0xA0));
    fwsim::io::add_raw_records(board, 2, r);
    unsigned char count = 0, buffer[12];
    std::fill(std::begin(buffer), std::end(buffer), 0xEE);
    ASSERT_EQ(iolib_readRawDataUser(&count, buffer), 0);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(bytes_of(buffer, 12), (Bytes{ 0xA7, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7, 0xEE, 0xEE, 0xEE, 0xEE }));
    ASSERT_EQ(iolib_readRawDataUser(&count, buffer), 0);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(iolib_readRawDataUser(&count, buffer), -1);
    // Without a place for the count or the record nothing is taken.
    fwsim::io::add_raw_records(board, 1);
    EXPECT_EQ(iolib_readRawData(nullptr, buffer), -1);
    EXPECT_EQ(iolib_readRawDataUser(&count, nullptr), -1);
    // Two records were read before, so an index of 2 means that the refused calls left the third
    // one waiting.
    EXPECT_EQ(ring()[0], 2);
}

TEST_F(Ring, WrapsAroundAt256)
{
    // Equal indices mean an empty ring wherever they stand. Ten records from 250 fill slots 250 to
    // 255 and 0 to 3: slot 255 holds the sixth, slot 0 the seventh, and the write index ends at
    // 260 - 256 = 4.
    ring()[0] = 250;
    ring()[1] = 250;
    EXPECT_EQ(fwsim::io::add_raw_records(board, 10).added, 10u);
    EXPECT_EQ(ring()[1], 4);
    EXPECT_EQ(record_at(255), driver_record(6));
    EXPECT_EQ(record_at(0), driver_record(7));
    unsigned char count = 0, buffer[28];
    for (unsigned i = 0; i < 10; ++i) {
        ASSERT_EQ(iolib_readRawData(&count, buffer), 0);
        // The count is the distance between the indices modulo 256. After the first read that is 4
        // - 251 = -247, which gives 9.
        EXPECT_EQ(count, 9 - i);
        EXPECT_EQ(bytes_of(buffer, 28), driver_record(i + 1)) << i;
    }
    EXPECT_EQ(ring()[0], 4);
    EXPECT_EQ(iolib_readRawData(&count, buffer), -1);
}

TEST_F(Ring, FullRingAndPausedRecording)
{
    // At most 255 records wait: a 256th would make the ring look empty.
    auto added = fwsim::io::add_raw_records(board, 300);
    EXPECT_EQ(added.added, 255u);
    EXPECT_EQ(added.refused, 45u);
    unsigned char count = 0, buffer[28];
    ASSERT_EQ(iolib_readRawData(&count, buffer), 0);
    EXPECT_EQ(count, 254);
    // The read freed one place, so one of the two new records fits and the other is refused.
    EXPECT_EQ(fwsim::io::add_raw_records(board, 2).added, 1u);
    // The control byte reaches the driver: bit 0 pauses recording.
    EXPECT_EQ(iolib_RawDataCtrl(0x301), 0);
    // Only the low byte of the argument is stored: 0x301 becomes 0x01.
    EXPECT_EQ(ring()[3], 0x01);
    // This read makes room first, so the refusal that follows comes from the pause and not from a
    // full ring.
    ASSERT_EQ(iolib_readRawData(&count, buffer), 0);
    auto paused = fwsim::io::add_raw_records(board, 1);
    EXPECT_EQ(paused.added, 0u);
    EXPECT_TRUE(paused.paused);
    EXPECT_EQ(iolib_RawDataCtrl(0), 0);
    EXPECT_EQ(ring()[3], 0);
    EXPECT_EQ(fwsim::io::add_raw_records(board, 1).added, 1u);
}

TEST_F(Ring, DriverFeedsAtItsRate)
{
    // With a rate of 4 the driver adds a record on every fourth cycle, beginning with cycle 0.
    fwsim::io::set_raw_rate(board, 4);
    fwsim::io::BusDriver driver(board);
    for (int i = 0; i < 12; ++i)
        driver.cycle();
    EXPECT_EQ(ring()[1], 3); // cycles 0, 4 and 8
    unsigned char count = 0, buffer[28];
    ASSERT_EQ(iolib_readRawData(&count, buffer), 0);
    EXPECT_EQ(count, 2);
    auto first = fwsim::io::raw_record(1, 0);
    EXPECT_EQ(bytes_of(buffer, 28), Bytes(first.begin(), first.end()));
    ASSERT_EQ(iolib_readRawData(&count, buffer), 0);
    // The two arguments are the sequence number and the cycle: the second record was made in cycle
    // 4. Reading takes the oldest record first.
    auto second = fwsim::io::raw_record(2, 4);
    EXPECT_EQ(bytes_of(buffer, 28), Bytes(second.begin(), second.end()));
}

} // namespace
