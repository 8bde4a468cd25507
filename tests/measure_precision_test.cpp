// Board measurements: the ADS7846 temperature's single-precision steps give the controller's
// result on every build. A difference of the two sums above 2^24 is not exact as a float; the
// conversion to float must round it before the division, as the controller's float unit does.
#include "firmware/touch.h"

#include "core/board.h"
#include "devices/board_services.h"
#include "devices/eeprom.h"
#include "fwtest.h"

#include <gtest/gtest.h>

namespace {

using fwsim::Board;
namespace measure = fwsim::measure;
namespace ee = fwsim::eeprom;

TEST(MeasurePrecision, AdsDifferenceBeyondFloatPrecisionIsRoundedBeforeTheDivision)
{
    fwtest::TempRoot root;
    Board board;
    board.init();
    ee::set_features(board, ee::feature_bitmap({ 24, 39 }));

    // s1 = 0, s2 = 29 * 559242 + 559243 = 16777261 = 2^24 + 45. As a float that is 16777260, and
    // 16777260 / 30 = 559242 exactly: (559242 / 4096 * 2500) * 2.573 - 273 = 877979.99.
    // Dividing the unrounded 16777261 instead gives 559242.03 and 877980.
    measure::Readings r = measure::readings(board);
    for (std::size_t i = 0; i < 30; ++i) {
        r.ads_temperature[i] = 0;
        r.ads_temperature[30 + i] = i == 0 ? 559243 : 559242;
    }
    measure::set_readings(board, r);

    int t = 0;
    ASSERT_EQ(touch_ReadTemperature(&t), 0);
    EXPECT_EQ(t, 877979);
    // The simulator shows what the library reads.
    EXPECT_EQ(measure::values(board, measure::Quantity::temperature)[1], 877979);

    // The same below zero: -16777261 is -16777260 as a float.
    for (std::size_t i = 0; i < 30; ++i)
        std::swap(r.ads_temperature[i], r.ads_temperature[30 + i]);
    measure::set_readings(board, r);
    ASSERT_EQ(touch_ReadTemperature(&t), 0);
    EXPECT_EQ(t, -878525);
    EXPECT_EQ(measure::values(board, measure::Quantity::temperature)[1], -878525);
}

} // namespace
