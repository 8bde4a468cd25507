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
    long result = 0;
    bool operator==(const LedRequest& o) const
    {
        return request == o.request && argument == o.argument && result == o.result;
    }
};

std::ostream& operator<<(std::ostream& os, const LedRequest& r)
{
    return os << fwsim::request_name(r.request) << "(" << r.argument << ") -> " << r.result;
}

std::vector<LedRequest> led_requests(const fwsim::Board& board)
{
    std::vector<LedRequest> all;
    for (const fwsim::Request& r : board.requests("led")) {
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
    for (std::size_t i = 0; i < row.count; ++i) {
        const fw::led::Step& s = row.steps[i];
        unsigned long request = s.mode == fw::led::kHighPrioMode ? LED_IOC_SET_HIGH_PRIO
                                                                 : LED_IOC_SET_MODE1 + static_cast<unsigned>(s.mode - 1);
        all.push_back({ request, static_cast<std::uint32_t>(s.led) });
    }
    return all;
}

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
            board.clear_requests();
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
    struct Case {
        int (*set_state)(int);
        int state;
        std::vector<LedRequest> requests;
    };
    const unsigned long M1 = LED_IOC_SET_MODE1, M2 = LED_IOC_SET_MODE2, M3 = LED_IOC_SET_MODE3,
                        M4 = LED_IOC_SET_MODE4, HP = LED_IOC_SET_HIGH_PRIO;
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
    EXPECT_EQ(led_SetStateSavelin(1), 1);
    EXPECT_EQ(board.open_count("led"), opens + 3);
    EXPECT_EQ(fwtest::open_fd_count(), before);
}

TEST_F(Led, InvalidStatesTouchNoLedAndSayWhichFunction)
{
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

TEST_F(Led, SetStateOnAThreeLedDeviceUsesTheThreeLedTable)
{
    features({ 57 });
    EXPECT_EQ(led_SetState(17), 1);
    EXPECT_EQ(led_requests(board), (std::vector<LedRequest>{ { LED_IOC_SET_MODE3, 3 } }));
    std::string out = fwtest::capture_stdout([] { EXPECT_EQ(led_SetState(21), 1); });
    EXPECT_EQ(out, "[led_SetStateSavelin] No valid state 21\n");
}

TEST_F(Led, SetStateOnATwoLedDeviceUsesTheTwoLedTable)
{
    features({ 56 });
    EXPECT_EQ(led_SetState(17), 1);
    EXPECT_EQ(led_requests(board),
        (std::vector<LedRequest>{ { LED_IOC_SET_MODE3, 1 }, { LED_IOC_SET_MODE3, 2 } }));
    std::string out = fwtest::capture_stdout([] { EXPECT_EQ(led_SetState(0), 1); });
    EXPECT_EQ(out, "[led_SetState2Leds] No valid state 0\n");
}

TEST_F(Led, SetStateWithoutLedDriverStillAnswersOne)
{
    board.remove_node("led");
    EXPECT_EQ(led_SetState(3), 1);
    EXPECT_EQ(led_SetState(20), 1);
    EXPECT_TRUE(led_requests(board).empty());
}

TEST_F(Led, TheDriverShowsWhatAStateSet)
{
    led_SetStateSavelin(14);
    sl::Panel p = sl::read(board);
    EXPECT_EQ(sl::looks(p.leds[0]), "off");
    EXPECT_EQ(sl::looks(p.leds[1]), "fast blink");
    EXPECT_EQ(sl::looks(p.leds[2]), "off");
    led_SetStateSavelin(20);
    p = sl::read(board);
    for (const sl::Led& l : p.leds) {
        EXPECT_EQ(sl::priority(l), "high");
        EXPECT_EQ(sl::action(l), 6u);
    }
}

} // namespace
