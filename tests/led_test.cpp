// The front panel: single LED requests, the device-state tables of both LED variants, the real
// switch, and the simulated driver behind "/dev/led".
#include "firmware/led.h"

#include "board/led_tables.h"
#include "core/board.h"
#include "devices/eeprom.h"
#include "devices/led.h"
#include "fwtest.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

namespace ee = fwsim::eeprom;
namespace sl = fwsim::led;

// A request as the LED driver logged it: the number and its 32-bit argument (the value passed by
// value, or the LED number of an action record; 0 for the requests that only fill a word).
struct LedRequest {
    unsigned long request;
    std::uint32_t argument;
    // Entries written with two values mean that the driver answered 0. A refused request must be
    // spelled out with a third value, as in { LED_IOC_SET_SWITCH_MODE, 1, -1 }.
    long result = 0;
    // The result is part of the comparison, so a request that reached the driver but was refused
    // does not count as the expected one.
    bool operator==(const LedRequest& o) const
    {
        return request == o.request && argument == o.argument && result == o.result;
    }
};

// Lets gtest print a failed comparison with request names instead of raw bytes. gtest finds it by
// argument-dependent lookup, so it has to stay in the namespace of LedRequest.
std::ostream& operator<<(std::ostream& os, const LedRequest& r)
{
    return os << fwsim::request_name(r.request) << "(" << r.argument << ") -> " << r.result;
}

// Turns the board's log for "led" into comparable entries, in the order in which the requests
// arrived. It covers everything since the last clear_requests, so tests clear the log before the
// call they want to look at.
std::vector<LedRequest> led_requests(const fwsim::Board& board)
{
    std::vector<LedRequest> all;
    for (const fwsim::Request& r : board.requests("led")) {
        // A record shorter than four bytes leaves the argument at 0. The copy goes through memcpy
        // because the record is a plain byte buffer with no promised alignment.
        std::uint32_t argument = 0;
        if (r.record.size() >= sizeof argument)
            std::memcpy(&argument, r.record.data(), sizeof argument);
        all.push_back({ r.request, argument, r.result });
    }
    return all;
}

// The requests a table row must give, worked out from the row's cells.
std::vector<LedRequest> expected(const fw::led::Row& row)
{
    std::vector<LedRequest> all;
    // Only the first row.count steps are used. A row with count 0 yields an empty list, which
    // means that the state sends no request at all.
    for (std::size_t i = 0; i < row.count; ++i) {
        const fw::led::Step& s = row.steps[i];
        // The ordinary modes are numbered from 1 and their requests follow each other, so mode 3
        // gives LED_IOC_SET_MODE1 + 2. The high priority mode lies outside that run and has a
        // request of its own.
        unsigned long request = s.mode == fw::led::kHighPrioMode
            ? LED_IOC_SET_HIGH_PRIO
            : LED_IOC_SET_MODE1 + static_cast<unsigned>(s.mode - 1);
        // The result keeps its default 0, so a comparison with this list also demands that the
        // driver accepted each step.
        all.push_back({ request, static_cast<std::uint32_t>(s.led) });
    }
    return all;
}

// Each test gets a freshly initialised board, so open counts start at 0 and the request log is
// empty. The member order matters: root is constructed before board and destroyed after it.
class Led : public ::testing::Test {
protected:
    void SetUp() override { board.init(); }
    void features(std::vector<unsigned> bits) { ee::set_features(board, ee::feature_bitmap(bits)); }

    fwtest::TempRoot root;
    fwsim::Board board;
};

// ---- the device-state tables -----------------------------------------------------------------

struct Variant {
    const char* name;
    int (*set_state)(int);
    // Rows are indexed from 0 while states count from 1, so state s is described by table[s - 1].
    const fw::led::Table& table;
};
const Variant kVariants[] = {
    { "led_SetStateSavelin", led_SetStateSavelin, fw::led::kSavelinTable },
    { "led_SetState2Leds", led_SetState2Leds, fw::led::kTwoLedTable },
};

TEST_F(Led, EveryStateOfBothTablesSetsItsLedsInOrder)
{
    for (const Variant& v : kVariants) {
        for (int state = 1; state <= 20; ++state) {
            SCOPED_TRACE(std::string(v.name) + " state " + std::to_string(state));
            // Without this the log would still hold the requests of the previous state and the
            // comparison below would fail from the second round on.
            board.clear_requests();
            // A valid state answers 1 and prints nothing. Since invalid states answer 1 as well,
            // the empty output is what tells the two apart here.
            std::string out = fwtest::capture_stdout([&] { EXPECT_EQ(v.set_state(state), 1); });
            EXPECT_EQ(out, "");
            EXPECT_EQ(led_requests(board), expected(v.table[static_cast<std::size_t>(state - 1)]));
        }
    }
}

// The tables spelled out once more for the rows with something particular, independent of the
// table data the library walks.
TEST_F(Led, TableRowsThatStandOut)
{
    // The expected requests are literals here, whereas the test above derives them from the same
    // table that the library uses and so cannot notice a wrong cell.
    struct Case {
        int (*set_state)(int);
        int state;
        std::vector<LedRequest> requests;
    };
    const unsigned long M1 = LED_IOC_SET_MODE1, M2 = LED_IOC_SET_MODE2, M3 = LED_IOC_SET_MODE3, M4 = LED_IOC_SET_MODE4,
                        HP = LED_IOC_SET_HIGH_PRIO;
    // An empty list means that the state is valid but changes no LED. The comparison respects
    // order: state 7 of the two-LED table must address LED 3 first, then 1, then 2.
    const Case cases[] = {
        { led_SetStateSavelin, 1, { { M1, 1 }, { M1, 2 }, { M2, 3 } } },
        { led_SetStateSavelin, 6, {} },
        { led_SetStateSavelin, 12, { { M2, 1 }, { M3, 2 } } },
        { led_SetStateSavelin, 14, { { M2, 1 }, { M4, 2 }, { M2, 3 } } },
        { led_SetStateSavelin, 17, { { M3, 3 } } },
        { led_SetStateSavelin, 18, { { M1, 3 } } },
        { led_SetStateSavelin, 19, { { M2, 3 } } },
        { led_SetStateSavelin, 20, { { HP, 1 }, { HP, 2 }, { HP, 3 } } },
        { led_SetState2Leds, 1, {} },
        { led_SetState2Leds, 3, { { M2, 1 }, { M2, 2 }, { M1, 3 } } },
        { led_SetState2Leds, 7, { { M2, 3 }, { M1, 1 }, { M2, 2 } } },
        { led_SetState2Leds, 12, { { M2, 1 }, { M1, 2 }, { M1, 3 } } },
        { led_SetState2Leds, 17, { { M3, 1 }, { M3, 2 } } },
        { led_SetState2Leds, 18, { { M1, 3 } } },
        { led_SetState2Leds, 19, { { M2, 1 }, { M2, 2 } } },
        { led_SetState2Leds, 20, { { HP, 1 }, { HP, 2 }, { HP, 3 } } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state);
        board.clear_requests();
        EXPECT_EQ(c.set_state(c.state), 1);
        EXPECT_EQ(led_requests(board), c.requests);
    }
}

TEST_F(Led, EachLedRequestOpensAndClosesTheDevice)
{
    int before = fwtest::open_fd_count();
    std::size_t opens = board.open_count("led");
    // State 1 of this table has three steps, hence three opens. The unchanged descriptor count
    // afterwards shows that each of them was closed again.
    EXPECT_EQ(led_SetStateSavelin(1), 1);
    EXPECT_EQ(board.open_count("led"), opens + 3);
    EXPECT_EQ(fwtest::open_fd_count(), before);
}

TEST_F(Led, InvalidStatesTouchNoLedAndSayWhichFunction)
{
    // 0 and 21 are the nearest values outside the range 1 to 20. The open count below is never
    // reset, so its 0 covers all rounds of the loop: the state is checked before the device is
    // touched.
    for (int state : { 0, 21, -1, 1000 }) {
        SCOPED_TRACE(state);
        board.clear_requests();
        std::string out = fwtest::capture_stdout([&] {
            EXPECT_EQ(led_SetStateSavelin(state), 1);
            EXPECT_EQ(led_SetState2Leds(state), 1);
        });
        EXPECT_EQ(out,
            "[led_SetStateSavelin] No valid state " + std::to_string(state) + "\n[led_SetState2Leds] No valid state "
                + std::to_string(state) + "\n");
        EXPECT_TRUE(led_requests(board).empty());
        EXPECT_EQ(board.open_count("led"), 0u);
    }
}

// The variant is read once per process: one test per variant, every state through led_SetState.
TEST_F(Led, SetStateOnAThreeLedDeviceUsesTheThreeLedTable)
{
    // Has to be set before the first led_SetState of the process, because the variant chosen then
    // is kept.
    features({ 57 });
    for (int state = 1; state <= 20; ++state) {
        SCOPED_TRACE(state);
        board.clear_requests();
        EXPECT_EQ(led_SetState(state), 1);
        EXPECT_EQ(led_requests(board), expected(fw::led::kSavelinTable[static_cast<std::size_t>(state - 1)]));
    }
    board.clear_requests();
    // State 17 tells the variants apart: this table sends mode 3 to LED 3 only, the two-LED table
    // sends it to LEDs 1 and 2.
    EXPECT_EQ(led_SetState(17), 1);
    EXPECT_EQ(led_requests(board), (std::vector<LedRequest>{ { LED_IOC_SET_MODE3, 3 } }));
    // The function name in the message shows which of the two variants led_SetState handed the
    // state to.
    std::string out = fwtest::capture_stdout([] { EXPECT_EQ(led_SetState(21), 1); });
    EXPECT_EQ(out, "[led_SetStateSavelin] No valid state 21\n");
}

TEST_F(Led, SetStateOnATwoLedDeviceUsesTheTwoLedTable)
{
    features({ 56 });
    for (int state = 1; state <= 20; ++state) {
        SCOPED_TRACE(state);
        board.clear_requests();
        EXPECT_EQ(led_SetState(state), 1);
        EXPECT_EQ(led_requests(board), expected(fw::led::kTwoLedTable[static_cast<std::size_t>(state - 1)]));
    }
    board.clear_requests();
    EXPECT_EQ(led_SetState(17), 1);
    EXPECT_EQ(led_requests(board), (std::vector<LedRequest>{ { LED_IOC_SET_MODE3, 1 }, { LED_IOC_SET_MODE3, 2 } }));
    std::string out = fwtest::capture_stdout([] { EXPECT_EQ(led_SetState(0), 1); });
    EXPECT_EQ(out, "[led_SetState2Leds] No valid state 0\n");
}

TEST_F(Led, SetStateWithoutLedDriverStillAnswersOne)
{
    board.remove_node("led");
    // States 3 and 20 have steps in both tables, so opens are attempted and fail. The answer is
    // still 1 and therefore says nothing about whether the LEDs were reached.
    EXPECT_EQ(led_SetState(3), 1);
    EXPECT_EQ(led_SetState(20), 1);
    EXPECT_TRUE(led_requests(board).empty());
}

TEST_F(Led, TheDriverShowsWhatAStateSet)
{
    // State 14 sends mode 2 to LEDs 1 and 3 and mode 4 to LED 2. The driver shows these as "off"
    // and "fast blink"; p.leds counts from 0, so LED 2 is p.leds[1].
    led_SetStateSavelin(14);
    sl::Panel p = sl::read(board);
    EXPECT_EQ(sl::looks(p.leds[0]), "off");
    EXPECT_EQ(sl::looks(p.leds[1]), "fast blink");
    EXPECT_EQ(sl::looks(p.leds[2]), "off");
    led_SetStateSavelin(20);
    // The panel is a snapshot taken by read, so it must be fetched again after the state has
    // changed.
    p = sl::read(board);
    for (const sl::Led& l : p.leds) {
        EXPECT_EQ(sl::priority(l), "high");
        EXPECT_EQ(sl::action(l), 6u);
    }
}

// ---- single requests -------------------------------------------------------------------------

TEST_F(Led, EachModeSelectsItsRequestWithTheLedNumberByValue)
{
    struct Case {
        int (*set)(int, int);
        int mode;
        unsigned long request;
    };
    // The request numbers are literals instead of LED_IOC_ constants, so that a changed constant
    // shows up here. User mode n gives 0x8004E70A + n, for example mode 3 gives 0x8004E70D.
    const Case cases[] = {
        { led_SetzeLED, 1, 0x8004E701 },
        { led_SetzeLED, 2, 0x8004E702 },
        { led_SetzeLED, 3, 0x8004E703 },
        { led_SetzeLED, 4, 0x8004E704 },
        { led_SetzeLED, 5, 0x8004E705 },
        { led_SetzeLEDHighPrio, 6, 0x8004E708 },
        { led_SetzeLEDUserControlled, 1, 0x8004E70B },
        { led_SetzeLEDUserControlled, 2, 0x8004E70C },
        { led_SetzeLEDUserControlled, 3, 0x8004E70D },
        { led_SetzeLEDUserControlled, 4, 0x8004E70E },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fwsim::request_name(c.request));
        board.clear_requests();
        EXPECT_EQ(c.set(2, c.mode), 0);
        EXPECT_EQ(led_requests(board), (std::vector<LedRequest>{ { c.request, 2 } }));
    }
}

TEST_F(Led, ModesOutOfRangeAreRefusedWithoutARequest)
{
    struct Case {
        int (*set)(int, int);
        int mode;
    };
    // The cases take the values just outside each accepted range: 1 to 5 for led_SetzeLED, 6 alone
    // for the high priority setter, 1 to 4 for the user setter. INT32_MIN is included because mode
    // - 1 would overflow there.
    const Case cases[] = {
        { led_SetzeLED, 0 },
        { led_SetzeLED, 6 },
        { led_SetzeLED, -1 },
        { led_SetzeLED, INT32_MIN },
        { led_SetzeLEDHighPrio, 1 },
        { led_SetzeLEDHighPrio, 5 },
        { led_SetzeLEDHighPrio, 7 },
        { led_SetzeLEDUserControlled, 0 },
        { led_SetzeLEDUserControlled, 5 },
        { led_SetzeLEDUserControlled, INT32_MIN },
    };
    int fds = fwtest::open_fd_count();
    // Counts along with the board: after the n-th refused call exactly n opens are expected, so
    // every call opens the node once before it looks at the mode.
    std::size_t opens = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        EXPECT_EQ(c.set(1, c.mode), LED_ERR_MODE);
        EXPECT_EQ(board.open_count("led"), ++opens); // opened and closed all the same
    }
    EXPECT_TRUE(led_requests(board).empty());
    EXPECT_EQ(fwtest::open_fd_count(), fds);
}

TEST_F(Led, OpenFailuresGiveEachFunctionsCode)
{
    board.remove_node("led");
    // 77 is a marker value; finding it unchanged after the failed call proves that nothing was
    // written through the pointer.
    unsigned action = 77;
    EXPECT_EQ(led_SetzeLED(1, 1), LED_ERR_OPEN);
    EXPECT_EQ(led_SetzeLED(1, 0), LED_ERR_OPEN); // the open comes first
    EXPECT_EQ(led_SetzeLEDHighPrio(1, 6), LED_ERR_OPEN);
    EXPECT_EQ(led_SetzeLEDUserControlled(1, 1), LED_ERR_OPEN);
    EXPECT_EQ(led_SetzeMode(1, 1), LED_ERR_OPEN);
    EXPECT_EQ(rsr_SetzeMode(1), LED_ERR_OPEN);
    EXPECT_EQ(led_AktuelleAktion(1, &action), LED_ERR_OPEN_ACTION);
    EXPECT_EQ(action, 77u);
    std::string out = fwtest::capture_stdout([] { EXPECT_EQ(rsr_GetButtonStatusUser(), -1); });
    EXPECT_EQ(out, "rsr_GetButtonStatusUser: /dev/led laesst sich nicht oeffnen\n");
    board.add_node("led");
    // The node exists again, but opening it fails with EACCES. The answer is the same code as for
    // a missing node.
    board.fail_open("led", EACCES, 1);
    EXPECT_EQ(led_SetzeLEDHighPrio(1, 6), LED_ERR_OPEN);
    EXPECT_TRUE(led_requests(board).empty());
}

TEST_F(Led, SingleRequestsAnswerTheDriversResult)
{
    EXPECT_EQ(led_SetzeLED(4, 1), -1); // the driver has LEDs 1-3
    // The value does not fit in 16 bits, so a result that was narrowed or flattened to -1 on its
    // way to the caller would be noticed.
    board.fail_request("led", LED_IOC_SET_MODE2, -32769, 0, 1);
    EXPECT_EQ(led_SetzeLED(1, 2), -32769);
    board.fail_request("led", LED_IOC_SET_HIGH_PRIO, -1, EIO, 1);
    EXPECT_EQ(led_SetzeLEDHighPrio(1, 6), -1);
    board.fail_request("led", LED_IOC_SET_USER4, -1, EIO, 1);
    EXPECT_EQ(led_SetzeLEDUserControlled(1, 4), -1);
}

TEST_F(Led, ModeSettersAnswerZeroWhateverTheDriverSays)
{
    // The second argument picks the request: 1 selects LED_IOC_SET_LED_MODE1, while 2 and 0 both
    // end in LED_IOC_SET_LED_MODE. The first argument travels unchecked, so -5 arrives as
    // 0xFFFFFFFB.
    EXPECT_EQ(led_SetzeMode(3, 1), 0);
    EXPECT_EQ(led_SetzeMode(0x12345, 2), 0);
    EXPECT_EQ(led_SetzeMode(-5, 0), 0);
    EXPECT_EQ(rsr_SetzeMode(42), 0);
    // The failures reach the log with result -1, yet both setters still answer 0.
    board.fail_request("led", LED_IOC_SET_LED_MODE1, -1, EIO, 1);
    board.fail_request("led", LED_IOC_SET_SWITCH_MODE, -1, EIO, 1);
    EXPECT_EQ(led_SetzeMode(1, 1), 0);
    EXPECT_EQ(rsr_SetzeMode(1), 0);
    EXPECT_EQ(led_requests(board),
        (std::vector<LedRequest>{ { LED_IOC_SET_LED_MODE1, 3 }, { LED_IOC_SET_LED_MODE, 0x12345 },
            { LED_IOC_SET_LED_MODE, static_cast<std::uint32_t>(-5) }, { LED_IOC_SET_SWITCH_MODE, 42 },
            { LED_IOC_SET_LED_MODE1, 1, -1 }, { LED_IOC_SET_SWITCH_MODE, 1, -1 } }));
    EXPECT_EQ(sl::read(board).led_mode, static_cast<std::uint32_t>(-5)); // the last request 10
    // The refused request with value 1 left the stored 42 alone.
    EXPECT_EQ(sl::read(board).switch_mode, 42u);
}

TEST_F(Led, CurrentActionComesBackThroughTheRecord)
{
    // The marker 77 makes the 0 read back for an untouched LED distinguishable from a word that
    // was never written.
    unsigned action = 77;
    EXPECT_EQ(led_AktuelleAktion(2, &action), 0);
    EXPECT_EQ(action, 0u); // never set
    led_SetzeLED(2, 4);
    EXPECT_EQ(led_AktuelleAktion(2, &action), 0);
    EXPECT_EQ(action, 4u);
    // Each setter replaces the action shown: normal mode 4 reads as 4, user mode 3 as 13 and high
    // priority as 6. The normal mode is remembered underneath, which is why led_SetzeMode(2, 1)
    // brings back 4.
    led_SetzeLEDUserControlled(2, 3);
    EXPECT_EQ(led_AktuelleAktion(2, &action), 0);
    EXPECT_EQ(action, 13u);
    led_SetzeLEDHighPrio(2, 6);
    EXPECT_EQ(led_AktuelleAktion(2, &action), 0);
    EXPECT_EQ(action, 6u);
    led_SetzeMode(2, 1); // LED 2 back to its normal mode
    EXPECT_EQ(led_AktuelleAktion(2, &action), 0);
    EXPECT_EQ(action, 4u);
    // The record carries the LED number in its first word.
    std::vector<fwsim::Request> logged = board.requests("led");
    ASSERT_FALSE(logged.empty());
    EXPECT_EQ(logged.back().request, LED_IOC_GET_ACTION);
    // Prefilled with 9 so that the LED number 2 checked below can only come from the logged bytes.
    // The size is asserted first, because memcpy would otherwise read past a shorter record.
    LedAction rec{ 9, 9 };
    ASSERT_EQ(logged.back().record.size(), sizeof rec);
    std::memcpy(&rec, logged.back().record.data(), sizeof rec);
    EXPECT_EQ(rec.led, 2u);
    // A refusal leaves the caller's word alone.
    action = 77;
    EXPECT_EQ(led_AktuelleAktion(0, &action), -1);
    board.fail_request("led", LED_IOC_GET_ACTION, -32771, 0, 1);
    EXPECT_EQ(led_AktuelleAktion(1, &action), -32771);
    EXPECT_EQ(action, 77u);
}

TEST_F(Led, ButtonStatusWord)
{
    // Bit value 1 stands for a button that is down now, 2 for a press since the last status.
    // Reading clears the second one: the first read after a press gives 1 + 2 = 3, the next gives
    // 1.
    EXPECT_EQ(rsr_GetButtonStatusUser(), 0);
    sl::press(board);
    EXPECT_EQ(rsr_GetButtonStatusUser(), 3); // down, and pressed since the last status
    EXPECT_EQ(rsr_GetButtonStatusUser(), 1);
    sl::release(board);
    EXPECT_EQ(rsr_GetButtonStatusUser(), 0);
    sl::press(board);
    sl::release(board);
    EXPECT_EQ(rsr_GetButtonStatusUser(), 2); // a press that came and went
    // Five calls so far and five opens: the device is opened anew for each status.
    EXPECT_EQ(board.open_count("led"), 5u);
    board.fail_request("led", LED_IOC_GET_BUTTON_STATUS, -1, EIO, 1);
    std::string out = fwtest::capture_stdout([] { EXPECT_EQ(rsr_GetButtonStatusUser(), -1); });
    EXPECT_EQ(out, "rsr_GetButtonStatusUser: ioctl ging schief (-1)\n");
    // The driver's own negative result is both printed and returned, not replaced by -1.
    board.fail_request("led", LED_IOC_GET_BUTTON_STATUS, -32780, 0, 1);
    out = fwtest::capture_stdout([] { EXPECT_EQ(rsr_GetButtonStatusUser(), -32780); });
    EXPECT_EQ(out, "rsr_GetButtonStatusUser: ioctl ging schief (-32780)\n");
}

TEST_F(Led, HoldKeepsTheButtonDownForItsTime)
{
    // One minute is far longer than the test takes, so now_ms still lies inside the hold. The end
    // is exclusive: at held_until itself the button already counts as up. A release ends the hold
    // early.
    sl::hold(board, 60'000);
    sl::Panel p = sl::read(board);
    EXPECT_TRUE(sl::button_down(p, sl::now_ms()));
    EXPECT_FALSE(sl::button_down(p, p.held_until));
    sl::release(board);
    EXPECT_FALSE(sl::button_down(sl::read(board), sl::now_ms()));
}

} // namespace
