// The push-button emulation of the RUN/STOP switch (feature bit 57), the real switch, and
// GetTime, on a controlled clock: this executable defines gettimeofday, so the library's wall-clock
// reading gives the time a test sets. No test sleeps.
//
// The emulation's state is process-wide and never reset; each test runs in a process of its own.
#include "firmware/led.h"

#include "core/board.h"
#include "devices/eeprom.h"
#include "devices/led.h"
#include "fwtest.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>
#include <sys/time.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <string>

namespace {

// The controlled clock: off until a test sets a time.
struct Clock {
    bool controlled = false;
    bool broken = false; // gettimeofday fails
    std::uint64_t sec = 0;
    std::uint64_t usec = 0;
    int reads = 0;
};
Clock test_clock;

void set_ms(std::uint64_t ms)
{
    test_clock.controlled = true;
    test_clock.sec = ms / 1000;
    test_clock.usec = (ms % 1000) * 1000;
}

} // namespace

extern "C" int gettimeofday(struct timeval* tv, void* tz) noexcept
{
    if (!test_clock.controlled) {
        using Real = int (*)(struct timeval*, void*);
        static Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "gettimeofday"));
        return real(tv, tz);
    }
    ++test_clock.reads;
    if (test_clock.broken) {
        errno = EINVAL;
        return -1;
    }
    tv->tv_sec = static_cast<time_t>(test_clock.sec);
    tv->tv_usec = static_cast<suseconds_t>(test_clock.usec);
    return 0;
}

namespace {

namespace ee = fwsim::eeprom;
namespace sl = fwsim::led;

// One sample's outcome.
struct Sample {
    int result;
    int position;
    int change;
    std::string out;
    bool operator==(const Sample& o) const
    {
        return result == o.result && position == o.position && change == o.change && out == o.out;
    }
};
std::ostream& operator<<(std::ostream& os, const Sample& s)
{
    return os << "{result " << s.result << ", position " << s.position << ", change " << s.change << ", out \"" << s.out
              << "\"}";
}

const std::string kStop = "[rsr_PushButton] STOP STATE DETECTED \n";
const std::string kRun = "[rsr_PushButton] RUN STATE DETECTED \n";

class Button : public ::testing::Test {
protected:
    void SetUp() override
    {
        board.init();
        ee::set_features(board, ee::feature_bitmap({ 57 }));
        set_ms(1'000'000);
    }

    // One call of rsr_PushButton at clock time `ms`.
    Sample at(std::uint64_t ms, unsigned char plc)
    {
        set_ms(ms);
        Sample s{ 0, -1, -1, {} };
        s.out = fwtest::capture_stdout([&] { s.result = rsr_PushButton(&s.position, plc, &s.change); });
        return s;
    }

    fwtest::TempRoot root;
    fwsim::Board board;
};

Sample quiet(int position, int change = 0)
{
    return { 0, position, change, {} };
}

TEST_F(Button, FirstCallTakesThePositionFromThePlcState)
{
    EXPECT_EQ(at(1000, 3), quiet(1));
}

TEST_F(Button, FirstCallWithThePlcStoppedGivesPositionZero)
{
    EXPECT_EQ(at(1000, 0), quiet(0));
    EXPECT_EQ(eInternStatus, 0);
    EXPECT_EQ(ePrevStatus, 0);
}

TEST_F(Button, PressWhileStoppedAsksToRunAtOnceAndOnlyOnce)
{
    EXPECT_EQ(at(1000, 0), quiet(0));
    sl::press(board);
    EXPECT_EQ(at(1100, 0), (Sample{ 0, 1, 1, kStop }));
    EXPECT_EQ(ePrevStatus, 1);
    // Held, also far beyond the threshold: the PLC still stopped, no repetition, no long press.
    EXPECT_EQ(at(1200, 0), quiet(1));
    EXPECT_EQ(at(9000, 0), quiet(1));
    sl::release(board);
    EXPECT_EQ(at(9100, 0), quiet(1));
}

TEST_F(Button, ShortPressWhileRunningAsksToStopOnRelease)
{
    EXPECT_EQ(at(1000, 1), quiet(1));
    sl::press(board);
    EXPECT_EQ(at(1100, 1), quiet(1));
    EXPECT_EQ(at(2000, 1), quiet(1));
    sl::release(board);
    EXPECT_EQ(at(2100, 1), (Sample{ 0, 0, 1, kRun }));
    EXPECT_EQ(at(2200, 1), quiet(0));
}

TEST_F(Button, RunningStatesSixAndSevenCountAsRunning)
{
    for (unsigned char plc : { 6, 7 }) {
        SCOPED_TRACE(plc);
        sl::press(board);
        at(1000, plc);
        sl::release(board);
        EXPECT_EQ(at(1100, plc), (Sample{ 0, 0, 1, kRun }));
    }
}

TEST_F(Button, HeldExactlyTheThresholdIsAShortPress)
{
    EXPECT_EQ(at(1000, 1), quiet(1));
    sl::press(board);
    EXPECT_EQ(at(2000, 1), quiet(1));
    EXPECT_EQ(at(3500, 1), quiet(1)); // 1500 ms: not longer than the threshold
    sl::release(board);
    EXPECT_EQ(at(3600, 1), (Sample{ 0, 0, 1, kRun }));
}

TEST_F(Button, HeldOneMillisecondLongerIsALongPress)
{
    EXPECT_EQ(at(1000, 1), quiet(1));
    sl::press(board);
    EXPECT_EQ(at(2000, 1), quiet(1));
    EXPECT_EQ(at(3501, 1), quiet(2));
    EXPECT_EQ(at(5000, 1), quiet(2));
    sl::release(board);
    EXPECT_EQ(at(5001, 1), quiet(1)); // no change request
    EXPECT_EQ(at(5002, 1), quiet(1));
}

TEST_F(Button, HeldTimeIsMeasuredBetweenTheSamplesThatSawThePress)
{
    EXPECT_EQ(at(1000, 1), quiet(1));
    sl::press(board);
    EXPECT_EQ(at(2000, 1), quiet(1));
    sl::release(board);
    // The release is seen only 5 s later: the press lasted 0 ms as far as the samples tell.
    EXPECT_EQ(at(7000, 1), (Sample{ 0, 0, 1, kRun }));
}

TEST_F(Button, PressHeldAcrossTheThresholdWhileTheClockWraps)
{
    EXPECT_EQ(at(0xFFFFF000u, 1), quiet(1));
    sl::press(board);
    EXPECT_EQ(at(0xFFFFFC00u, 1), quiet(1)); // pressed 1024 ms before the wrap
    EXPECT_EQ(at(0x100000000ull + 476, 1), quiet(1)); // held 1500 ms
    EXPECT_EQ(at(0x100000000ull + 477, 1), quiet(2)); // held 1501 ms
    sl::release(board);
    EXPECT_EQ(at(0x100000000ull + 600, 1), quiet(1));
}

TEST_F(Button, ShortPressInAnotherPlcStateChangesNothing)
{
    for (unsigned char plc : { 2, 5 }) {
        SCOPED_TRACE(plc);
        sl::press(board);
        Sample pressed = at(1000, plc);
        sl::release(board);
        Sample released = at(1100, plc);
        EXPECT_EQ(pressed, quiet(1));
        EXPECT_EQ(released, quiet(1));
    }
}

TEST_F(Button, LongPressInAnotherPlcStateShowsTwoThenOne)
{
    EXPECT_EQ(at(1000, 5), quiet(1));
    sl::press(board);
    EXPECT_EQ(at(1000, 5), quiet(1));
    EXPECT_EQ(at(2501, 5), quiet(2));
    sl::release(board);
    EXPECT_EQ(at(2600, 5), quiet(1));
}

// A press that began while the PLC was stopped gave its change request at the press edge; when
// the runtime starts while the button is still held, the long press shows position 2, and the
// release ends it at position 1 like every other long press.
TEST_F(Button, PressHeldAcrossThePlcStartingEndsAtPositionOne)
{
    EXPECT_EQ(at(1000, 0), quiet(0));
    sl::press(board);
    EXPECT_EQ(at(1100, 0), (Sample{ 0, 1, 1, kStop }));
    EXPECT_EQ(at(2000, 1), quiet(1)); // the runtime runs now; 900 ms held
    EXPECT_EQ(at(2600, 1), quiet(1)); // held 1500 ms since the sample that saw the press
    EXPECT_EQ(at(2601, 1), quiet(2));
    sl::release(board);
    EXPECT_EQ(at(2700, 1), quiet(1));
    // The next short press is an ordinary one again.
    sl::press(board);
    EXPECT_EQ(at(3000, 1), quiet(1));
    sl::release(board);
    EXPECT_EQ(at(3100, 1), (Sample{ 0, 0, 1, kRun }));
}

TEST_F(Button, TheDeviceIsOpenedOnceForTheProcess)
{
    EXPECT_EQ(nLED_Fd, 0);
    at(1000, 1);
    int fd = nLED_Fd;
    EXPECT_GE(fd, 1);
    at(1100, 1);
    int position = -1;
    EXPECT_EQ(rsr_SchalterstellungSavelin(&position), 0);
    EXPECT_EQ(nLED_Fd, fd);
    EXPECT_EQ(board.open_count("led"), 1u);
    EXPECT_EQ(board.request_count("led", LED_IOC_GET_BUTTON), 2u);
}

TEST_F(Button, OpenFailureGivesItsCodeAndTheNextCallTriesAgain)
{
    board.fail_open("led", ENOENT, 1);
    int position = 77, change = 77;
    EXPECT_EQ(rsr_PushButton(&position, 1, &change), LED_ERR_OPEN_SWITCH);
    EXPECT_EQ(nLED_Fd, -1);
    EXPECT_EQ(position, 77);
    EXPECT_EQ(change, 77);
    // Nothing else changed: the next call is still the first one.
    EXPECT_EQ(at(1000, 0), quiet(0));
    EXPECT_GE(nLED_Fd, 1);
}

TEST_F(Button, ARefusedButtonRequestIsReturnedAndReadsAsAnUnchangedButton)
{
    EXPECT_EQ(at(1000, 1), quiet(1));
    sl::press(board);
    EXPECT_EQ(at(1100, 1), quiet(1));
    board.fail_request("led", LED_IOC_GET_BUTTON, -1, EIO, 1);
    sl::release(board);
    EXPECT_EQ(at(1200, 1), (Sample{ -1, 1, 0, {} })); // no release edge from a failed read
    EXPECT_EQ(ePrevStatus, 1);
    EXPECT_EQ(at(1300, 1), (Sample{ 0, 0, 1, kRun }));
    // Released and refused: no press edge either.
    board.fail_request("led", LED_IOC_GET_BUTTON, -1, EIO, 1);
    sl::press(board);
    EXPECT_EQ(at(1400, 0), (Sample{ -1, 0, 0, {} }));
}

TEST_F(Button, ANullChangeRequestPointerMeansNoneIsWanted)
{
    int position = -1;
    set_ms(1000);
    EXPECT_EQ(rsr_Schalterstellung(&position, 0, nullptr), 0);
    EXPECT_EQ(position, 0);
    sl::press(board);
    std::string out = fwtest::capture_stdout([&] { EXPECT_EQ(rsr_Schalterstellung(&position, 0, nullptr), 0); });
    EXPECT_EQ(out, kStop);
    EXPECT_EQ(position, 1);
    out = fwtest::capture_stdout([&] { EXPECT_EQ(rsr_PushButton(&position, 0, nullptr), 0); });
    EXPECT_EQ(out, "");
    // Nor is a null position written through; the sample still counts.
    sl::release(board);
    EXPECT_EQ(rsr_PushButton(nullptr, 0, nullptr), 0);
    EXPECT_EQ(ePrevStatus, 0);
}

TEST_F(Button, SwitchFunctionTakesTheLowEightBitsOfThePlcState)
{
    int position = -1, change = -1;
    set_ms(1000);
    EXPECT_EQ(rsr_Schalterstellung(&position, 0x100, &change), 0); // 0x100 -> 0: stopped
    EXPECT_EQ(position, 0);
    sl::press(board);
    set_ms(1100);
    std::string out = fwtest::capture_stdout([&] { EXPECT_EQ(rsr_Schalterstellung(&position, 0x200, &change), 0); });
    EXPECT_EQ(out, kStop);
    EXPECT_EQ(change, 1);
    sl::release(board);
    set_ms(1200);
    EXPECT_EQ(rsr_Schalterstellung(&position, 0x101, &change), 0); // running now; the press was handled
    EXPECT_EQ(change, 0);
    sl::press(board);
    set_ms(1300);
    EXPECT_EQ(rsr_Schalterstellung(&position, 0x101, &change), 0);
    sl::release(board);
    set_ms(1400);
    out = fwtest::capture_stdout([&] { EXPECT_EQ(rsr_Schalterstellung(&position, 0x101, &change), 0); });
    EXPECT_EQ(out, kRun);
    EXPECT_EQ(change, 1);
    EXPECT_EQ(position, 0);
}

// ---- the real switch (feature bit 57 clear) --------------------------------------------------

class Switch : public ::testing::Test {
protected:
    void SetUp() override { board.init(); }
    fwtest::TempRoot root;
    fwsim::Board board;
};

TEST_F(Switch, ReadsTheSwitchAndClearsTheChangeRequest)
{
    sl::set_switch(board, 1);
    int position = -1, change = 5;
    EXPECT_EQ(rsr_Schalterstellung(&position, 1, &change), 0);
    EXPECT_EQ(position, 1);
    EXPECT_EQ(change, 0);
    sl::set_switch(board, 0);
    EXPECT_EQ(rsr_Schalterstellung(&position, 1, nullptr), 0);
    EXPECT_EQ(position, 0);
    EXPECT_EQ(board.request_count("led", LED_IOC_GET_SWITCH), 2u);
    EXPECT_EQ(board.request_count("led", LED_IOC_GET_BUTTON), 0u);
    EXPECT_EQ(board.open_count("led"), 1u);
}

TEST_F(Switch, OpenFailureGivesItsCodeAndTheNextCallTriesAgain)
{
    board.fail_open("led", EACCES, 1);
    int position = 9;
    EXPECT_EQ(rsr_SchalterstellungSavelin(&position), LED_ERR_OPEN_SWITCH);
    EXPECT_EQ(nLED_Fd, -1);
    EXPECT_EQ(position, 9);
    sl::set_switch(board, 1);
    EXPECT_EQ(rsr_SchalterstellungSavelin(&position), 0);
    EXPECT_EQ(position, 1);
}

TEST_F(Switch, ANullPositionIsTheDriversToRefuse)
{
    EXPECT_EQ(rsr_SchalterstellungSavelin(nullptr), -1);
    int change = 4;
    EXPECT_EQ(rsr_Schalterstellung(nullptr, 0, &change), -1);
    EXPECT_EQ(change, 0);
}

TEST_F(Switch, ARefusedRequestGivesItsResult)
{
    board.fail_request("led", LED_IOC_GET_SWITCH, -1, EIO, 1);
    int position = 9;
    EXPECT_EQ(rsr_SchalterstellungSavelin(&position), -1);
    board.fail_request("led", LED_IOC_GET_SWITCH, -32770, 0, 1);
    EXPECT_EQ(rsr_SchalterstellungSavelin(&position), -32770);
    EXPECT_EQ(position, 9);
}

TEST_F(Switch, AProcessWithoutStandardInputKeepsADescriptorAboveZero)
{
    int saved = ::dup(0);
    ASSERT_GE(saved, 0);
    ::close(0);
    sl::set_switch(board, 1);
    int position = -1;
    int first = rsr_SchalterstellungSavelin(&position);
    int fd = nLED_Fd;
    bool zero_free = ::fcntl(0, F_GETFD) == -1;
    int second = rsr_SchalterstellungSavelin(&position);
    ::dup2(saved, 0);
    ::close(saved);
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 0);
    EXPECT_EQ(position, 1);
    EXPECT_GE(fd, 1);
    EXPECT_EQ(nLED_Fd, fd);
    EXPECT_TRUE(zero_free);
    EXPECT_EQ(board.open_count("led"), 2u);
}

// ---- GetTime ---------------------------------------------------------------------------------

TEST(GetTime, SecondsTimesThousandPlusMillisecondsTruncated)
{
    test_clock.controlled = true;
    test_clock.sec = 5;
    test_clock.usec = 999;
    EXPECT_EQ(GetTime(), 5000u);
    test_clock.usec = 999'999;
    EXPECT_EQ(GetTime(), 5999u);
    test_clock.sec = 4'294'968; // 4294968000 ms wraps to 704
    test_clock.usec = 1000;
    EXPECT_EQ(GetTime(), 705u);
    test_clock.broken = true;
    EXPECT_EQ(GetTime(), 0u);
}

TEST(GetTime, FollowsTheWallClock)
{
    test_clock.controlled = false;
    timeval now{};
    ::gettimeofday(&now, nullptr);
    auto expected = static_cast<std::uint32_t>(static_cast<std::uint64_t>(now.tv_sec) * 1000u + now.tv_usec / 1000);
    std::uint32_t got = GetTime();
    EXPECT_LT(got - expected, 5000u);
}

} // namespace
