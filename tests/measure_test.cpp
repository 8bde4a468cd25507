// Board measurements: both drivers' formulas as tables against the formulas computed here, the
// worked examples, the limits for counts of a faulty converter, the driver choice by feature
// bits and every failure row.
#include "firmware/touch.h"

#include "core/board.h"
#include "devices/board_services.h"
#include "devices/eeprom.h"
#include "fwtest.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>

namespace {

using fwsim::Board;
namespace measure = fwsim::measure;
namespace ee = fwsim::eeprom;

// The Alt codes are second requests for the same quantity: a nonzero e-bus selector sends
// kTs3EBusAlt instead of kTs3EBus, and feature bit 45 turns kTs3Touch into kTs3TouchAlt.
constexpr unsigned long kTs3Temperature = 0x400C5409ul, kTs3Battery = 0x40085407ul, kTs3EBus = 0x40085408ul,
                        kTs3EBusAlt = 0x4008540Cul, kTs3Touch = 0x40045406ul, kTs3TouchAlt = 0x40047608ul;
constexpr unsigned long kAdsTemperature = 0x40F04C03ul, kAdsBattery = 0x40044C01ul, kAdsEBus = 0x40044C02ul;

// The formulas, written out once more: truncation toward zero, limited to the int range.
int limited(double v)
{
    // The limits are compared as doubles before the cast, because casting a double outside the int
    // range is undefined behaviour. Both bounds are exact in a double.
    if (v >= 2147483647.0)
        return INT_MAX;
    if (v <= -2147483648.0)
        return INT_MIN;
    // Truncation and rounding down differ below zero: -1.31 becomes -1 here, where floor would
    // give -2.
    return static_cast<int>(std::trunc(v));
}
// Reference-scaled value of a count, with 4096 steps over vref. Count 190 at 2500 gives 115.97,
// and 115.97 * 2.573 - 273 = 25.38, so the temperature reads 25.
double mv(double count, double vref)
{
    return count / 4096.0 * vref;
}

// Fixture for both drivers. The board is not initialised on construction, so each test calls use()
// with its feature bits before anything else. root is declared before board and therefore outlives
// it.
class Measure : public ::testing::Test {
protected:
    fwtest::TempRoot root;
    Board board;

    // Must run before the first touch_ call, since a process reads the feature bits only once. Bit
    // 17 selects the touch-screen driver and bit 24 the ADS7846; bit 39 makes the reference 2500
    // instead of 3300.
    void use(std::vector<unsigned> bits)
    {
        board.init();
        ee::set_features(board, ee::feature_bitmap(bits));
    }
    measure::Readings readings() { return measure::readings(board); }
    void set(const measure::Readings& r) { measure::set_readings(board, r); }

    // Compares the library with the formulas for the touch-screen driver. vref has to agree with
    // the bits given to use(): 2500 with bit 39, 3300 without it.
    void check_touch_screen(double vref)
    {
        measure::Readings r = readings();
        // At reference 2500, 173 and 174 lie on either side of 0 degrees, and 190 and 191 give 25
        // and 26. The negative and huge counts lie outside 0 to 4095; INT_MAX and INT_MIN drive
        // the results into the int limits.
        for (std::int32_t count : { 0, 1, 173, 174, 190, 191, 1000, 4095, -1, -4096, 100000, INT_MAX, INT_MIN }) {
            // Only the third element enters the expected temperature. The 7 and 8 are there so
            // that using another element would change the result.
            r.ts3_temperature = { 7, 8, count };
            // The first element is a factor, in thousandths for the battery (4616 means 4.616) and
            // whole for the e-bus. The different e-bus factors, 11 and 12, show which of the two
            // blocks was read.
            r.ts3_battery = { 4616, count };
            r.ts3_ebus = { 11, count };
            r.ts3_ebus_alt = { 12, count };
            set(r);
            // A call that returned 0 without writing its output would leave 12345 behind and fail
            // the comparison.
            int t = 12345, b = 12345, e0 = 12345, e1 = 12345;
            ASSERT_EQ(touch_ReadTemperature(&t), 0);
            ASSERT_EQ(touch_ReadBatteryVoltageCached(&b), 0);
            ASSERT_EQ(touch_ReadEBusVoltage(&e0, 0), 0);
            ASSERT_EQ(touch_ReadEBusVoltage(&e1, 7), 0);
            EXPECT_EQ(t, limited(mv(count, vref) * 2.573 - 273.0)) << count;
            EXPECT_EQ(b, limited(4616 / 1000.0 * mv(count, vref))) << count;
            EXPECT_EQ(e0, limited(11 * mv(count, vref))) << count;
            EXPECT_EQ(e1, limited(12 * mv(count, vref))) << count;
        }
        // The count stays at INT_MAX while the factor varies. At reference 2500, e-bus factor 1
        // gives 1310719999, which still fits an int, while 1000 is cut to INT_MAX and -4616 to
        // INT_MIN. The products are formed in double, so even an INT_MIN factor does not overflow
        // on the way.
        for (std::int32_t factor : { 0, 1, 1000, -4616, INT_MAX, INT_MIN }) {
            r.ts3_battery = { factor, INT_MAX };
            r.ts3_ebus = { factor, INT_MAX };
            set(r);
            int b = 0, e = 0;
            ASSERT_EQ(touch_ReadBatteryVoltageNoCache(&b), 0);
            ASSERT_EQ(touch_ReadEBusVoltage(&e, 0), 0);
            EXPECT_EQ(b, limited(factor / 1000.0 * mv(INT_MAX, vref))) << factor;
            EXPECT_EQ(e, limited(factor * mv(INT_MAX, vref))) << factor;
        }
    }

    // Compares the library with the ADS7846 formulas. The temperature comes from 60 samples, 30 of
    // a first block and 30 of a second, and depends on the difference of their sums; battery and
    // e-bus each use a single count.
    void check_ads7846(double vref)
    {
        measure::Readings r = readings();
        // The pairs cover equal blocks, both signs of the difference and sums that leave 32 bits.
        // With { 0, INT_MAX } the second sum is 30 * (2^31 - 1), which wraps to -30; the mean
        // difference is then -1 and the temperature -274.
        struct Case {
            std::int32_t first, second; // every sample of each block
        } cases[] = { { 0, 0 }, { 1000, 1190 }, { 1190, 1000 }, { 0, 7 }, { 2000, 2001 }, { 0, 4095 },
            { INT_MAX, INT_MAX }, { 0, INT_MAX }, { INT_MIN, INT_MAX }, { 0, -5 } };
        for (const Case& c : cases) {
            for (std::size_t i = 0; i < 30; ++i) {
                r.ads_temperature[i] = c.first;
                r.ads_temperature[30 + i] = c.second;
            }
            r.ads_battery = c.second;
            r.ads_ebus = c.second;
            set(r);
            // 32-bit sums, as the controller's integers wrap.
            std::uint32_t s1 = 0, s2 = 0;
            for (int i = 0; i < 30; ++i) {
                s1 += static_cast<std::uint32_t>(c.first);
                s2 += static_cast<std::uint32_t>(c.second);
            }
            // The unsigned difference is read as signed before it becomes a float: 0xFFFFFFE2 has
            // to count as -30, not as about 4.29e9. Unsigned sums are used because signed overflow
            // would be undefined.
            float d = static_cast<float>(static_cast<std::int32_t>(s2 - s1)) / 30.0f;
            int t = 0, b = 0, e0 = 0, e1 = 0;
            ASSERT_EQ(touch_ReadTemperature(&t), 0);
            ASSERT_EQ(touch_ReadBatteryVoltageCached(&b), 0);
            ASSERT_EQ(touch_ReadEBusVoltage(&e0, 0), 0);
            ASSERT_EQ(touch_ReadEBusVoltage(&e1, 1), 0);
            EXPECT_EQ(t, limited(mv(d, vref) * 2.573 - 273.0)) << c.first << " " << c.second;
            EXPECT_EQ(b, limited(mv(c.second, vref) * 4.616)) << c.second;
            EXPECT_EQ(e0, limited(mv(c.second, vref) * 11.0)) << c.second;
            // The selector makes no difference with this driver, so both e-bus reads must agree.
            EXPECT_EQ(e1, e0);
        }
    }
};

TEST_F(Measure, TouchScreenFormulasAtReference2500)
{
    use({ 17, 39 });
    check_touch_screen(2500.0);
}

TEST_F(Measure, TouchScreenFormulasAtReference3300)
{
    use({ 17 });
    check_touch_screen(3300.0);
}

TEST_F(Measure, Ads7846FormulasAtReference2500)
{
    use({ 24, 39 });
    check_ads7846(2500.0);
}

TEST_F(Measure, Ads7846FormulasAtReference3300)
{
    use({ 24 });
    check_ads7846(3300.0);
}

TEST_F(Measure, WorkedExamplesOnTheTouchScreen)
{
    use({ 17, 39 });
    measure::Readings r = readings();
    r.ts3_temperature = { 0, 0, 190 };
    // Count 1000 at 2500 is 610.35. Times 4.616 that is 2817.38, and times 11 it is 6713.87;
    // truncation leaves 2817 and 6713.
    r.ts3_battery = { 4616, 1000 };
    r.ts3_ebus = { 11, 1000 };
    set(r);
    int t = 0, b = 0, e = 0;
    ASSERT_EQ(touch_ReadTemperature(&t), 0);
    ASSERT_EQ(touch_ReadBatteryVoltageCached(&b), 0);
    ASSERT_EQ(touch_ReadEBusVoltage(&e, 0), 0);
    EXPECT_EQ(t, 25);
    EXPECT_EQ(b, 2817);
    EXPECT_EQ(e, 6713);

    // Around zero the result is truncated toward zero: r = 174 gives 0.26, 173 gives -1.31, 172 -2.89.
    for (auto [count, celsius] : { std::pair{ 174, 0 }, std::pair{ 173, -1 }, std::pair{ 172, -2 } }) {
        r.ts3_temperature = { 0, 0, count };
        set(r);
        ASSERT_EQ(touch_ReadTemperature(&t), 0);
        EXPECT_EQ(t, celsius) << count;
    }
}

TEST_F(Measure, WorkedExamplesOnTheAds7846)
{
    use({ 24, 39 });
    measure::Readings r = readings();
    // Each pair differs by 190, so the sums differ by 5700 and the mean is 190 again. The results
    // therefore match the touch-screen example.
    for (std::size_t i = 0; i < 30; ++i) {
        r.ads_temperature[i] = 1000;
        r.ads_temperature[30 + i] = 1190;
    }
    r.ads_battery = 1000;
    r.ads_ebus = 1000;
    set(r);
    int t = 0, b = 0, e = 0;
    ASSERT_EQ(touch_ReadTemperature(&t), 0);
    ASSERT_EQ(touch_ReadBatteryVoltageCached(&b), 0);
    ASSERT_EQ(touch_ReadEBusVoltage(&e, 0), 0);
    EXPECT_EQ(t, 25);
    EXPECT_EQ(b, 2817);
    EXPECT_EQ(e, 6713);

    // Swapping the two blocks negates the voltage term: -298.38 - 273 ... here -571.
    for (std::size_t i = 0; i < 30; ++i)
        std::swap(r.ads_temperature[i], r.ads_temperature[30 + i]);
    set(r);
    ASSERT_EQ(touch_ReadTemperature(&t), 0);
    EXPECT_EQ(t, limited(-mv(190, 2500) * 2.573 - 273.0));
    EXPECT_EQ(t, -571);
}

TEST_F(Measure, TheRequestsOfEachDriver)
{
    use({ 17, 24 }); // both: the touch-screen driver
    int v = 0;
    ASSERT_EQ(touch_ReadTemperature(&v), 0);
    ASSERT_EQ(touch_ReadBatteryVoltageCached(&v), 0);
    ASSERT_EQ(touch_ReadBatteryVoltageNoCache(&v), 0);
    ASSERT_EQ(touch_ReadEBusVoltage(&v, 0), 0);
    ASSERT_EQ(touch_ReadEBusVoltage(&v, 1), 0);
    // Selector 255 leads to the same request as 1: what matters is zero or nonzero, not the
    // number.
    ASSERT_EQ(touch_ReadEBusVoltage(&v, 255), 0);
    std::vector<unsigned long> seen;
    for (const fwsim::Request& r : board.requests("tessaline_ts3"))
        seen.push_back(r.request);
    // The battery request appears twice, so the Cached call also goes to the device here, just
    // like NoCache.
    EXPECT_EQ(seen,
        (std::vector<unsigned long>{ kTs3Temperature, kTs3Battery, kTs3Battery, kTs3EBus, kTs3EBusAlt, kTs3EBusAlt }));
    EXPECT_TRUE(board.requests("ads7846_light").empty());
    EXPECT_EQ(board.open_count("tessaline_ts3"), 6u); // opened and closed for each call
}

TEST_F(Measure, TheAds7846IgnoresTheSelector)
{
    use({ 24 });
    int v = 0;
    ASSERT_EQ(touch_ReadTemperature(&v), 0);
    ASSERT_EQ(touch_ReadBatteryVoltageNoCache(&v), 0);
    ASSERT_EQ(touch_ReadEBusVoltage(&v, 0), 0);
    ASSERT_EQ(touch_ReadEBusVoltage(&v, 1), 0);
    std::vector<unsigned long> seen;
    for (const fwsim::Request& r : board.requests("ads7846_light"))
        seen.push_back(r.request);
    EXPECT_EQ(seen, (std::vector<unsigned long>{ kAdsTemperature, kAdsBattery, kAdsEBus, kAdsEBus }));
}

// With neither bit 17 nor bit 24 set, the calls still return 0. A caller cannot tell from the
// result that nothing was measured; only the untouched output shows it.
TEST_F(Measure, WithoutAMeasurementNothingIsWrittenOrOpened)
{
    use({ 39 });
    int t = 111, b = 222, e = 333;
    EXPECT_EQ(touch_ReadTemperature(&t), 0);
    EXPECT_EQ(touch_ReadBatteryVoltageCached(&b), 0);
    EXPECT_EQ(touch_ReadBatteryVoltageNoCache(&b), 0);
    EXPECT_EQ(touch_ReadEBusVoltage(&e, 1), 0);
    EXPECT_EQ(t, 111);
    EXPECT_EQ(b, 222);
    EXPECT_EQ(e, 333);
    EXPECT_EQ(board.open_count("tessaline_ts3") + board.open_count("ads7846_light"), 0u);
}

TEST_F(Measure, FailuresLeaveTheValue)
{
    struct Case {
        std::vector<unsigned> bits;
        const char* node;
        unsigned long temperature, battery, ebus;
    } cases[] = {
        { { 17 }, "tessaline_ts3", kTs3Temperature, kTs3Battery, kTs3EBus },
        { { 24 }, "ads7846_light", kAdsTemperature, kAdsBattery, kAdsEBus },
    };
    // One process can read the feature bits once: each driver in its own child.
    for (const Case& c : cases) {
        // Google Test failures recorded in the child would not reach the parent, so the child
        // gathers its checks in ok and reports them as its exit status. _exit also keeps the
        // fixture's destructors from running a second time in the child.
        pid_t child = ::fork();
        if (child == 0) {
            use(c.bits);
            int v = 77;
            bool ok = true;
            board.remove_node(c.node);
            ok &= touch_ReadTemperature(&v) == TOUCH_ERR_OPEN && touch_ReadBatteryVoltageCached(&v) == TOUCH_ERR_OPEN
                && touch_ReadEBusVoltage(&v, 0) == TOUCH_ERR_OPEN && v == 77;
            board.add_node(c.node);
            // Each request is refused once, enough for the one call of each kind below. The node
            // is back by then, so the error has to come from the request and not from the open.
            for (unsigned long request : { c.temperature, c.battery, c.ebus })
                board.fail_request(c.node, request, -1, EIO, 1);
            ok &= touch_ReadTemperature(&v) == TOUCH_ERR_REQUEST
                && touch_ReadBatteryVoltageNoCache(&v) == TOUCH_ERR_REQUEST
                && touch_ReadEBusVoltage(&v, 0) == TOUCH_ERR_REQUEST && v == 77;
            ::_exit(ok ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // A child ended by a signal has no exit status; the -1 makes that count as a failure too.
        EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0) << c.node;
    }
}

// The touch time is read from tessaline_ts3 even when bit 24 selects the ADS7846 for the
// measurements. A refused request leaves the caller's value alone, as the 5 shows.
TEST_F(Measure, LastTouchTimeFromTheTouchScreenWhateverTheFeatures)
{
    use({ 24 }); // not even bit 17
    measure::Readings r = readings();
    r.touch_time = 0xDEADBEEFu;
    set(r);
    std::uint32_t t = 0;
    ASSERT_EQ(touch_GetLastTouchEventTime(&t), 0);
    EXPECT_EQ(t, 0xDEADBEEFu);
    EXPECT_EQ(board.requests("tessaline_ts3").back().request, kTs3Touch);

    board.fail_request("tessaline_ts3", kTs3Touch, -1, EIO, 1);
    t = 5;
    EXPECT_EQ(touch_GetLastTouchEventTime(&t), TOUCH_ERR_REQUEST);
    EXPECT_EQ(t, 5u);
    board.remove_node("tessaline_ts3");
    EXPECT_EQ(touch_GetLastTouchEventTime(&t), TOUCH_ERR_OPEN);
}

TEST_F(Measure, LastTouchTimeWithFeature45)
{
    use({ 17, 45 });
    // Starting at 1 shows that the 0 is really written and not just left over.
    std::uint32_t t = 1;
    ASSERT_EQ(touch_GetLastTouchEventTime(&t), 0);
    EXPECT_EQ(t, 0u);
    EXPECT_EQ(board.requests("tessaline_ts3").back().request, kTs3TouchAlt);
}

TEST_F(Measure, EngineeringValuesSetThroughTheSimulatorReadBack)
{
    use({ 17, 39 });
    // Element 0 of the result is what the touch-screen driver would read, element 1 what the
    // ADS7846 would.
    EXPECT_EQ(measure::set_value(board, measure::Quantity::temperature, 25), (std::array<int, 2>{ 25, 25 }));
    // One count is worth about 1.57 degrees at 2500, so this driver skips some whole degrees: 189
    // gives 23 and 190 gives 25. The ADS7846 averages 30 differences, which makes its step about
    // 0.05.
    EXPECT_EQ(readings().ts3_temperature[2], 190);
    EXPECT_EQ(measure::set_value(board, measure::Quantity::battery, 2817), (std::array<int, 2>{ 2817, 2817 }));
    EXPECT_EQ(measure::set_value(board, measure::Quantity::ebus, 6713), (std::array<int, 2>{ 6713, 6713 }));
    int t = 0, b = 0, e = 0;
    ASSERT_EQ(touch_ReadTemperature(&t), 0);
    ASSERT_EQ(touch_ReadBatteryVoltageCached(&b), 0);
    // Selector 1 reads the alternate e-bus block, so the value set above has to be found there as
    // well.
    ASSERT_EQ(touch_ReadEBusVoltage(&e, 1), 0);
    EXPECT_EQ(t, 25);
    EXPECT_EQ(b, 2817);
    EXPECT_EQ(e, 6713);
    // The ADS7846's 30 samples reach every whole degree.
    for (int celsius : { -40, -1, 0, 1, 26, 85 })
        EXPECT_EQ(measure::set_value(board, measure::Quantity::temperature, celsius)[1], celsius);
}

} // namespace
