// Display brightness on the 0-10 scale, contrast and the backlight switch, on each display path
// the feature bits choose. Feature bits are read once per process, so each test sets its board's
// bits before the first call.
#include "firmware/display.h"
#include "firmware/eeprom.h"

#include "core/board.h"
#include "devices/eeprom.h"
#include "devices/fb0.h"
#include "display_support.h"
#include "eeprom_support.h"
#include "fwtest.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

namespace {

namespace ee = fwsim::eeprom;
namespace fb = fwsim::fb0;
using display_support::fb_requests;
using display_support::FbRequest;
using eeprom_support::Access;
using eeprom_support::accesses;
using eeprom_support::read_access;
using eeprom_support::write_access;
using Requests = std::vector<FbRequest>;
using Accesses = std::vector<Access>;

// Adds two helpers to the board fixture: the EEPROM traffic reduced to what saving and the
// backlight flag cause, and a brightness read that also checks the return code.
class Display : public display_support::DisplayBoard {
protected:
    // The EEPROM's byte requests without the calibration reads.
    Accesses saves() const
    {
        // Conversions look up the calibration record, and those reads would otherwise appear among
        // the expected accesses. Filtering is by offset only; the order of the remaining entries
        // is kept.
        Accesses all;
        for (const Access& a : accesses(board))
            if (a.offset != EEPROM_OFS_CFL_RANGE)
                all.push_back(a);
        return all;
    }
    unsigned short brightness()
    {
        // 999 lies outside the 0-10 scale, so an output the getter left untouched cannot pass for
        // a brightness.
        unsigned short b = 999;
        EXPECT_EQ(system_GetBacklightBrightness(&b), 0);
        return b;
    }
};

TEST(DisplayTable, PwmStepsOfTheBrightnessSteps)
{
    // Six PWM steps for each brightness step up to 54, then a jump of nine so that brightness 10
    // reaches 63, the top of the 64 steps.
    const unsigned short expected[11] = { 0, 6, 12, 18, 24, 30, 36, 42, 48, 54, 63 };
    for (int i = 0; i < 11; ++i)
        EXPECT_EQ(to_64[i], expected[i]) << i;
}

// ---- path 1: S1D13513 with the 64-step PWM -----------------------------------------------------

TEST_F(Display, PwmPathSendsAndSavesTheTableStep)
{
    features({ 26, 67, 14, 28 }); // the first path that fits wins
    board.clear_requests();
    EXPECT_EQ(system_SetBacklightBrightness(10), 0);
    EXPECT_EQ(fb_requests(board), (Requests{ { S1D13513_IOC_SET_PWM, { 63, 63 } } }));
    // The EEPROM gets the PWM step, 63, and not the brightness 10.
    EXPECT_EQ(saves(), (Accesses{ read_access(344, 1), write_access(344, { 63 }) }));
    board.clear_requests();
    EXPECT_EQ(system_SetBacklightBrightness(25), 0); // counts as 10
    // The display is sent the step again even though it has not changed; only the EEPROM write is
    // skipped.
    EXPECT_EQ(fb_requests(board), (Requests{ { S1D13513_IOC_SET_PWM, { 63, 63 } } }));
    EXPECT_EQ(saves(), (Accesses{ read_access(344, 1) })); // unchanged: no write
    EXPECT_EQ(system_SetBacklightBrightness(4), 0);
    EXPECT_EQ(fb::read(board).pwm_step, 24);
    EXPECT_EQ(ee::read(board)[344], 24);
    EXPECT_EQ(brightness(), 4);
    // The table is the caller's to change.
    to_64[10] = 60;
    EXPECT_EQ(system_SetBacklightBrightness(10), 0);
    // to_64 is a global shared with the firmware code, so the entry is put back before the checks,
    // which then cannot leave it altered.
    to_64[10] = 63;
    EXPECT_EQ(fb::read(board).pwm_step, 60);
    EXPECT_EQ(ee::read(board)[344], 60);
}

TEST_F(Display, PwmPathReadsTheNearestTableEntry)
{
    features({ 26, 67 });
    struct Case {
        unsigned step, brightness;
    };
    // 33 is 3 away from both 30 and 36, and 3 is 3 away from both 0 and 6: the lower entry is
    // taken. 57 is nearer to 54 than to 63 and gives 9, while 60 is nearer to 63 and gives 10.
    const Case cases[] = { { 40, 7 }, { 33, 5 }, { 63, 10 }, { 60, 10 }, { 57, 9 }, { 0, 0 }, { 3, 0 } };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.step);
        // The whole state is read and written back with one field changed, so the display's other
        // values stay as they were.
        fb::Display d = fb::read(board);
        d.pwm_step = static_cast<std::uint16_t>(c.step);
        fb::write(board, d);
        EXPECT_EQ(brightness(), c.brightness);
    }
}

TEST_F(Display, PwmPathSavesNothingWhenTheStepCannotBeSent)
{
    features({ 26, 67 });
    board.fail_request("fb0", S1D13513_IOC_SET_PWM, -1, EIO);
    board.clear_requests();
    // The setter still returns 0 here, so the caller learns of the failure only from the printed
    // message. Byte 344 is not touched, and therefore does not record a step the display refused.
    std::string out = capture([] { EXPECT_EQ(system_SetBacklightBrightness(3), 0); });
    EXPECT_EQ(out, "eps_s1d13513_set_pwm64: error in ioctl [-1] !\n");
    EXPECT_EQ(saves(), Accesses{});
    // A failed read answers 0 (the code is taken as a 16-bit step, far from every entry).
    board.fail_request("fb0", S1D13513_IOC_GET_PWM, -1, EIO);
    // Preset to a valid brightness other than 0, so the 0 below must have been stored by the call.
    // The driver function's -3 becomes 65533 as an unsigned 16-bit value.
    unsigned short b = 9;
    out = capture([&] { EXPECT_EQ(system_GetBacklightBrightness(&b), 0); });
    EXPECT_EQ(b, 0);
}

// ---- path 2: S1D13513 ----------------------------------------------------------------------------

TEST_F(Display, S1D13513PathSendsTheDimmingStep)
{
    features({ 28 });
    board.clear_requests();
    EXPECT_EQ(system_SetBacklightBrightness(7), 0);
    // This controller is given a dimming step, 10 minus the brightness: 7 is sent as 3, and full
    // brightness is 0. The same step is saved, and reading subtracts it from 10 again.
    EXPECT_EQ(fb_requests(board), (Requests{ { S1D13513_IOC_SET_BACKLIGHT, { 3 } } }));
    EXPECT_EQ(saves(), (Accesses{ read_access(344, 1), write_access(344, { 3 }) }));
    EXPECT_EQ(brightness(), 7);
    EXPECT_EQ(system_SetBacklightBrightness(0), 0);
    EXPECT_EQ(fb::read(board).brightness, 10);
    EXPECT_EQ(brightness(), 0);
}

TEST_F(Display, S1D13513PathCalibrated)
{
    features({ 30 });
    calibrate(1, 0, 200, 20);
    EXPECT_EQ(system_SetBacklightBrightness(7), 0);
    EXPECT_EQ(fb::read(board).brightness, 74); // dimming step 3 on the range 20-200
    EXPECT_EQ(ee::read(board)[344], 3); // the step, not the driver value
    // The driver's 74 is first converted back to dimming step 3, then 10 - 3 gives the brightness.
    EXPECT_EQ(brightness(), 7);
}

TEST_F(Display, S1D13513PathWithAnInvalidCalibrationSendsNothing)
{
    features({ 26 });
    calibrate(1, 0, 20, 20);
    // A recognisable byte, so that the last check can tell an untouched EEPROM from one
    // overwritten with a converted error code.
    ee::write(board, 344, { 9 });
    board.clear_requests();
    // The conversion's -1 stops the setter before the display is opened for a request and before
    // anything is saved, yet the setter returns 0.
    std::string out = capture([] { EXPECT_EQ(system_SetBacklightBrightness(7), 0); });
    EXPECT_EQ(out, "_UserToDriver: nMaxValue [20] < nMinValue[20]");
    EXPECT_EQ(fb_requests(board), Requests{});
    EXPECT_EQ(saves(), Accesses{});
    EXPECT_EQ(ee::read(board)[344], 9);
}

TEST_F(Display, S1D13513PathOnBitTwentySixAlone)
{
    features({ 26 });
    EXPECT_EQ(system_SetBacklightBrightness(2), 0);
    EXPECT_EQ(fb::read(board).brightness, 8);
    // Without bit 67 the board takes the dimming request and not the PWM one, although bit 26 is
    // set in both cases.
    EXPECT_EQ(fb_requests(board).back().request, S1D13513_IOC_SET_BACKLIGHT);
}

// ---- path 3: S1D13706 ----------------------------------------------------------------------------

TEST_F(Display, S1D13706PathUncalibrated)
{
    features({ 14 });
    board.clear_requests();
    EXPECT_EQ(system_SetBacklightBrightness(7), 0);
    // Brightness 7 is dimming step 3, and 3 * 25.4 + 0.5 = 76.7 is cut to 76. Unlike on the
    // S1D13513 path, the byte saved is this driver value and not the step.
    EXPECT_EQ(fb_requests(board), (Requests{ { S1D13706_IOC_SET_BACKLIGHT, { 76 } } }));
    // Bit 14 keeps the copy at the contrast byte.
    EXPECT_EQ(saves(), (Accesses{ read_access(344, 1), write_access(344, { 76 }), write_access(274, { 76 }) }));
    EXPECT_EQ(brightness(), 7);
    board.clear_requests();
    EXPECT_EQ(system_SetBacklightBrightness(7), 0);
    // An unchanged byte 344 also skips the copy at 274.
    EXPECT_EQ(saves(), (Accesses{ read_access(344, 1) }));
}

TEST_F(Display, S1D13706PathOnBitThirtySevenWithContrast)
{
    features({ 37, 12 });
    board.clear_requests();
    EXPECT_EQ(system_SetBacklightBrightness(0), 0);
    // Brightness 0 is dimming step 10, the largest driver value: 10 * 25.4 = 254.
    EXPECT_EQ(fb::read(board).backlight, 254);
    EXPECT_EQ(saves(), (Accesses{ read_access(344, 1), write_access(344, { 254 }) })); // no copy without bit 14
}

TEST_F(Display, S1D13706PathOnBitThirtySevenWithInvertedContrast)
{
    features({ 37, 13 });
    EXPECT_EQ(system_SetBacklightBrightness(10), 0);
    EXPECT_EQ(fb::read(board).backlight, 0);
    fb::Display d = fb::read(board);
    d.backlight = 127;
    fb::write(board, d);
    // 127 * 10 / 254 + 0.5 = 5.5 is cut to step 5, and 10 - 5 is brightness 5.
    EXPECT_EQ(brightness(), 5);
}

TEST_F(Display, S1D13706DriverValuesOfEveryStep)
{
    features({ 14 });
    // Each entry is step * 25.4 + 0.5 cut to an integer; step 5 is 127.5 and gives 127.
    const int expected[11] = { 0, 25, 51, 76, 102, 127, 152, 178, 203, 229, 254 };
    for (unsigned short step = 0; step <= 10; ++step) {
        SCOPED_TRACE(step);
        EXPECT_EQ(bl_UserToDriver(step), expected[step]);
        EXPECT_EQ(bl_DriverToUser(static_cast<unsigned short>(expected[step])), step);
        // The setter takes a brightness, so 10 - step is passed to make it arrive at this table
        // entry.
        EXPECT_EQ(system_SetBacklightBrightness(static_cast<unsigned short>(10 - step)), 0);
        EXPECT_EQ(fb::read(board).backlight, expected[step]);
        EXPECT_EQ(brightness(), 10 - step);
    }
    // The conversion does not limit its argument to 10, and its result can exceed 16 bits.
    // Limiting is left to the setters.
    EXPECT_EQ(bl_UserToDriver(65535), 1664589); // 65535 * 25.4 + 0.5
    EXPECT_EQ(bl_DriverToUser(65535), 2580); // 2580.5 truncated
}

TEST_F(Display, S1D13706PathWithInvertedPolarity)
{
    features({ 14, 49 });
    EXPECT_EQ(system_SetBacklightBrightness(7), 0);
    EXPECT_EQ(fb::read(board).backlight, 255 - 76);
    // Because the byte is stored before inversion, it has to be inverted again whenever it is sent
    // to such a board.
    EXPECT_EQ(ee::read(board)[344], 76); // the value before the inversion
    // The converted step itself, not 10 minus it: 179 * 10 / 254 + 0.5 = 7.55.
    EXPECT_EQ(brightness(), 7);
    fb::Display d = fb::read(board);
    d.backlight = 25;
    fb::write(board, d);
    // 25 * 10 / 254 + 0.5 = 1.48 gives step 1, which on this polarity is already the brightness.
    EXPECT_EQ(brightness(), 1);
}

TEST_F(Display, S1D13706PathCalibrated)
{
    features({ 14 });
    calibrate(1, 0, 200, 20);
    // The calibrated value is 20 + 3 * 180 / 10 = 74. The ends of the step scale fall exactly on
    // the two limits, 20 and 200.
    EXPECT_EQ(bl_UserToDriver(3), 74);
    EXPECT_EQ(bl_UserToDriver(10), 200);
    EXPECT_EQ(bl_UserToDriver(0), 20);
    EXPECT_EQ(bl_UserToDriver(7), 146); // 20 + 1260 / 10, integer arithmetic
    EXPECT_EQ(bl_DriverToUser(74), 3);
    EXPECT_EQ(bl_DriverToUser(146), 7);
    EXPECT_EQ(bl_DriverToUser(10), 0); // -0.56 + 0.5
    EXPECT_EQ(bl_DriverToUser(0), 0); // -1.11 + 0.5 = -0.61, truncated toward zero
    // Steps far beyond 10 on the widest range: the 32-bit product wraps.
    calibrate(1, 0, 65535, 0);
    // The wrapped product -131071 is divided by 10 and cut toward zero, giving -13107. For step 10
    // the product is 655350, which fits, so the full 65535 comes out.
    EXPECT_EQ(bl_UserToDriver(65535), -13107); // 4294836225 is -131071 in 32 bits
    EXPECT_EQ(bl_UserToDriver(10), 65535);
}

TEST_F(Display, S1D13706PathWithAnInvalidCalibrationSendsAndSavesNothing)
{
    features({ 14 });
    // Maximum 20 and minimum 200: a reversed range, where the S1D13513 test above uses an empty
    // one.
    calibrate(1, 0, 20, 200);
    ee::write(board, 344, { 9 });
    board.clear_requests();
    std::string out = capture([] { EXPECT_EQ(system_SetBacklightBrightness(7), 0); });
    // bl_UserToDriver checks the range itself and words its message differently from
    // _UserToDriver, but both answer -1, and the setter then neither sends nor saves.
    EXPECT_EQ(out, "S1D13513: sCFLRange.wMax [20] < sCFLRange.wMin[200]");
    EXPECT_EQ(fb_requests(board), Requests{});
    EXPECT_EQ(saves(), Accesses{});
    EXPECT_EQ(ee::read(board)[344], 9);
    out = capture([] { EXPECT_EQ(bl_UserToDriver(3), -1); });
    EXPECT_EQ(out, "S1D13513: sCFLRange.wMax [20] < sCFLRange.wMin[200]");
    // The reverse direction has a range to work with.
    EXPECT_EQ(bl_DriverToUser(200), 0);
}

TEST_F(Display, AnEmptyCalibrationRangeConvertsToZero)
{
    features({ 14 });
    calibrate(1, 0, 50, 50);
    // Values below, on and above the single limit, plus the 16-bit maximum. The range is 0 wide,
    // so the division must not be reached for these.
    for (unsigned short v : { 0, 49, 50, 51, 65535 })
        EXPECT_EQ(bl_DriverToUser(v), 0) << v;
    // The saved byte goes through the same conversion and must give the same 0.
    ee::write(board, 344, { 50 });
    EXPECT_EQ(bl_EepToUser(), 0);
}

TEST_F(Display, SavedByteToStep)
{
    features({ 14 });
    ee::write(board, 344, { 76 });
    // The result is the dimming step and not a brightness: the saved 76 gives 3, where the
    // brightness getter would answer 7. The calibrated 74 further down is the same step on the
    // range 20 to 200.
    EXPECT_EQ(bl_EepToUser(), 3);
    calibrate(1, 0, 200, 20);
    ee::write(board, 344, { 74 });
    EXPECT_EQ(bl_EepToUser(), 3);
}

// ---- no brightness control -----------------------------------------------------------------------

TEST_F(Display, WithoutAPathNothingIsOpenedOrWritten)
{
    features({ 37, 49 }); // bit 37 without 12 or 13: none of the paths
    board.clear_requests();
    unsigned short b = 7;
    EXPECT_EQ(system_SetBacklightBrightness(5), DISPLAY_ERR_NOT_FITTED);
    EXPECT_EQ(system_GetBacklightBrightness(&b), DISPLAY_ERR_NOT_FITTED);
    // The output is cleared even though no path exists, so a caller that ignores the return code
    // sees 0 and not its old value.
    EXPECT_EQ(b, 0);
    // The null check comes before the path check: this board has no path, yet the code returned is
    // the one for the null pointer.
    EXPECT_EQ(system_GetBacklightBrightness(nullptr), DISPLAY_ERR_NULL);
    // The path is chosen before the device is touched, so a board without brightness control does
    // not open it at all.
    EXPECT_EQ(board.open_count("fb0"), 0u);
    EXPECT_EQ(saves(), Accesses{});
}

TEST_F(Display, WithoutFeatureBitsThereIsNoPath)
{
    unsigned short b = 7;
    EXPECT_EQ(system_GetBacklightBrightness(&b), DISPLAY_ERR_NOT_FITTED);
    EXPECT_EQ(b, 0);
    EXPECT_EQ(system_SetBacklightBrightness(0), DISPLAY_ERR_NOT_FITTED);
}

TEST_F(Display, GettersStoreZeroFirst)
{
    features({ 14, 12 });
    board.fail_open("fb0", ENOENT);
    unsigned short b = 7, c = 7;
    std::string out = capture([&] {
        EXPECT_EQ(system_GetBacklightBrightness(&b), 0); // a failure shows only in the message
        // Contrast reports the failed open through its return code and prints nothing, the reverse
        // of the brightness getter. That leaves one message for two failures.
        EXPECT_EQ(system_GetContrast(&c), DISPLAY_ERR_OPEN);
    });
    EXPECT_EQ(out, "Cannot open /dev/fb0\n");
    EXPECT_EQ(c, 0);
    EXPECT_EQ(system_GetContrast(nullptr), DISPLAY_ERR_NULL);
}

// ---- contrast ------------------------------------------------------------------------------------

TEST_F(Display, InvertedContrastIsSentAndStoredAsItsComplement)
{
    features({ 13 });
    board.clear_requests();
    EXPECT_EQ(system_SetContrast(200), 0);
    EXPECT_EQ(fb_requests(board), (Requests{ { S1D13706_IOC_SET_CONTRAST, { 55 } } }));
    // Unlike the backlight byte, the contrast is written without first reading the old one. What
    // is stored is the complement, 255 - 200 = 55.
    EXPECT_EQ(saves(), (Accesses{ write_access(274, { 55 }) }));
    unsigned short c = 0;
    EXPECT_EQ(system_GetContrast(&c), 0);
    EXPECT_EQ(c, 200);
    EXPECT_EQ(system_SetContrast(0x1FF), 0); // the low byte
    // 0x1FF is cut to 255 before inversion, and 255 - 255 is 0.
    EXPECT_EQ(fb::read(board).contrast, 0);
}

TEST_F(Display, ContrastAsGiven)
{
    features({ 12 });
    // 0x1C8 is 256 + 200, so only 200 reaches the display and the EEPROM.
    EXPECT_EQ(system_SetContrast(0x1C8), 0);
    EXPECT_EQ(fb::read(board).contrast, 200);
    EXPECT_EQ(ee::read(board)[274], 200);
    unsigned short c = 0;
    EXPECT_EQ(system_GetContrast(&c), 0);
    EXPECT_EQ(c, 200);
    EXPECT_EQ(board.open_count("fb0"), 2u);
}

TEST_F(Display, ContrastNeedsItsBitsOrTheS1D13706Setting)
{
    // These bits give a backlight path but no contrast control; contrast needs bit 12 or 13, or
    // the setting switched on below.
    features({ 14, 37 });
    unsigned short c = 7;
    EXPECT_EQ(system_GetContrast(&c), DISPLAY_ERR_NOT_FITTED);
    EXPECT_EQ(c, 0);
    EXPECT_EQ(system_SetContrast(5), DISPLAY_ERR_NOT_FITTED);
    EXPECT_EQ(board.open_count("fb0"), 0u);
    EXPECT_EQ(intern_GetBacklightWithS1D13706(), 0);
    EXPECT_EQ(intern_SetBacklightWithS1D13706(1), 1);
    EXPECT_EQ(nBacklightWithS1D13706, 1);
    EXPECT_EQ(intern_GetBacklightWithS1D13706(), 1);
    // The setting alone is enough: contrast now works with the same feature bits, and the value is
    // passed on uninverted.
    EXPECT_EQ(system_SetContrast(5), 0);
    EXPECT_EQ(system_GetContrast(&c), 0);
    EXPECT_EQ(c, 5);
    // A setting other than 0 counts as on, negative values included, and the setter returns what
    // it stored.
    EXPECT_EQ(intern_SetBacklightWithS1D13706(-3), -3);
    EXPECT_EQ(system_GetContrast(&c), 0);
    // The setting is a process-wide variable. Turning it off takes effect on the next call and
    // leaves the default behind.
    EXPECT_EQ(intern_SetBacklightWithS1D13706(0), 0);
    EXPECT_EQ(system_GetContrast(&c), DISPLAY_ERR_NOT_FITTED);
}

TEST_F(Display, ContrastFailures)
{
    features({ 12 });
    // The count of 2 is used up by one getter and one setter, so the calls that follow open the
    // device normally and reach the request faults.
    board.fail_open("fb0", EACCES, 2);
    unsigned short c = 7;
    EXPECT_EQ(system_GetContrast(&c), DISPLAY_ERR_OPEN);
    EXPECT_EQ(system_SetContrast(5), DISPLAY_ERR_OPEN);
    board.fail_request("fb0", S1D13706_IOC_GET_CONTRAST, -1, EIO, 1);
    board.fail_request("fb0", S1D13706_IOC_SET_CONTRAST, -1, EIO, 1);
    int fds = fwtest::open_fd_count();
    board.clear_requests();
    EXPECT_EQ(system_GetContrast(&c), DISPLAY_ERR_READ);
    EXPECT_EQ(c, 0);
    EXPECT_EQ(system_SetContrast(5), DISPLAY_ERR_WRITE);
    EXPECT_EQ(saves(), Accesses{}); // a refused contrast is not saved
    EXPECT_EQ(fwtest::open_fd_count(), fds);
    // The EEPROM's codes come back through intern_QualifyReturn.
    struct Case {
        long eeprom;
        int result;
    };
    // Three of the EEPROM's codes are mapped to small ones, -32773 to -2, -32772 to -3 and -32774
    // to -4, while -1 stays -1.
    for (const Case& k : { Case{ -32773, -2 }, Case{ -32772, -3 }, Case{ -32774, -4 }, Case{ -1, -1 } }) {
        SCOPED_TRACE(k.eeprom);
        ee::refuse_writes_at(board, 274, k.eeprom, k.eeprom == -1 ? EIO : 0);
        EXPECT_EQ(system_SetContrast(6), k.result);
        ee::clear_refusals(board);
    }
    // The display is set before the EEPROM is written, so the new contrast is in effect even
    // though each of these calls returned an error.
    EXPECT_EQ(fb::read(board).contrast, 6);
}

// ---- backlight switch ----------------------------------------------------------------------------

TEST_F(Display, BacklightSwitchOnTheS1D13706)
{
    features({ 12 });
    board.clear_requests();
    EXPECT_EQ(system_BacklightOff(), 0);
    EXPECT_FALSE(fb::read(board).lamp);
    EXPECT_EQ(system_BacklightOn(), 0);
    EXPECT_TRUE(fb::read(board).lamp);
    EXPECT_EQ(fb_requests(board), (Requests{ { S1D13706_IOC_BACKLIGHT_OFF, {} }, { S1D13706_IOC_BACKLIGHT_ON, {} } }));
    // Each switch reads the three bytes at 345 even on a board whose bits already allow it, and
    // saves nothing.
    EXPECT_EQ(saves(), (Accesses{ read_access(345, 3), read_access(345, 3) }));
}

TEST_F(Display, BacklightSwitchOnTheS1D13513)
{
    features({ 26 });
    board.clear_requests();
    EXPECT_EQ(system_BacklightOff(), 0);
    EXPECT_EQ(system_BacklightOn(), 0);
    EXPECT_EQ(fb_requests(board), (Requests{ { S1D13513_IOC_BACKLIGHT_OFF, {} }, { S1D13513_IOC_BACKLIGHT_ON, {} } }));
}

TEST_F(Display, BacklightSwitchByTheEepromFlag)
{
    features({ 28 }); // dimmed through the S1D13513, but switched only with the EEPROM's flag
    // Taken as signed bytes these are 0, -128 and -1, and all are refused; 0x01 and 0x7F in the
    // second loop are positive and are accepted. The two bytes after the flag are 1 here and 0
    // there, to show that they do not decide.
    for (unsigned char flag : { 0x00, 0x80, 0xFF }) {
        SCOPED_TRACE(int{ flag });
        ee::write(board, 345, { flag, 1, 1 });
        EXPECT_EQ(system_BacklightOn(), DISPLAY_ERR_NOT_FITTED);
        EXPECT_EQ(system_BacklightOff(), DISPLAY_ERR_NOT_FITTED);
    }
    // A refused switch returns before the device is opened.
    EXPECT_EQ(board.open_count("fb0"), 0u);
    for (unsigned char flag : { 0x01, 0x7F }) {
        SCOPED_TRACE(int{ flag });
        ee::write(board, 345, { flag, 0, 0 });
        board.clear_requests();
        // Without bit 26 the S1D13706's request goes out; this board's S1D13513 refuses it.
        EXPECT_EQ(system_BacklightOn(), DISPLAY_ERR_WRITE);
        EXPECT_EQ(fb_requests(board), (Requests{ { S1D13706_IOC_BACKLIGHT_ON, {}, -1 } }));
    }
}

TEST_F(Display, BacklightSwitchWithoutAnyFlagAndAnEepromByteOfFF)
{
    ee::write(board, 345, { 0xFF, 0, 0 });
    EXPECT_EQ(system_BacklightOn(), DISPLAY_ERR_NOT_FITTED);
    ee::write(board, 345, { 0x05, 0, 0 });
    EXPECT_EQ(system_BacklightOn(), 0);
    EXPECT_EQ(fb_requests(board), (Requests{ { S1D13706_IOC_BACKLIGHT_ON, {} } }));
    // A failed read of the flag counts as 0.
    config_Get(0);
    board.fail_request("eeprom", EEPROM_IOC_READ_BYTES, -1, EIO, 1);
    // The stored flag is still 0x05 and would allow the switch; only the failed read turns it into
    // a refusal.
    EXPECT_EQ(system_BacklightOff(), DISPLAY_ERR_NOT_FITTED);
}

TEST_F(Display, BacklightSwitchFailures)
{
    features({ 14 });
    board.fail_open("fb0", ENOENT, 2);
    EXPECT_EQ(system_BacklightOn(), DISPLAY_ERR_OPEN);
    EXPECT_EQ(system_BacklightOff(), DISPLAY_ERR_OPEN);
    int fds = fwtest::open_fd_count();
    board.fail_request("fb0", S1D13706_IOC_BACKLIGHT_ON, -1, EIO, 1);
    EXPECT_EQ(system_BacklightOn(), DISPLAY_ERR_WRITE);
    board.fail_request("fb0", S1D13706_IOC_BACKLIGHT_ON, 1, 0, 1); // any result but 0 fails
    EXPECT_EQ(system_BacklightOn(), DISPLAY_ERR_WRITE);
    board.fail_request("fb0", S1D13706_IOC_BACKLIGHT_OFF, 1, 0, 1); // a positive result is passed on
    // On and off differ here: the same driver result 1 is an error code when switching on but
    // comes back unchanged when switching off. A caller must compare with 0 and not just look for
    // negative values.
    EXPECT_EQ(system_BacklightOff(), 1);
    board.fail_request("fb0", S1D13706_IOC_BACKLIGHT_OFF, -1, EIO, 1);
    EXPECT_EQ(system_BacklightOff(), DISPLAY_ERR_WRITE);
    EXPECT_EQ(fwtest::open_fd_count(), fds);
}

// ---- find_nearest_in_array -----------------------------------------------------------------------

TEST(NearestEntry, EarlierIndexWinsTiesAndOnlyEntriesCloserThanOneHundredCount)
{
    const unsigned short table[] = { 10, 20, 30, 20 };
    EXPECT_EQ(find_nearest_in_array(25, table, 4), 1); // 20 and 30 both 5 away
    EXPECT_EQ(find_nearest_in_array(21, table, 4), 1); // the later 20 is not nearer
    EXPECT_EQ(find_nearest_in_array(29, table, 4), 2);
    EXPECT_EQ(find_nearest_in_array(129, table, 4), 2); // 99 away
    // 130 is exactly 100 away from 30, and the distance has to be smaller than that. The answer 0
    // is also a valid index, so a caller cannot tell a miss from a match on the first entry.
    EXPECT_EQ(find_nearest_in_array(130, table, 4), 0); // none closer than 100
    EXPECT_EQ(find_nearest_in_array(65535, to_64, 11), 0); // a failed read taken as a step
    // An empty table, a negative count and a null table are answered with index 0 as well, without
    // reading an entry.
    EXPECT_EQ(find_nearest_in_array(30, table, 0), 0);
    EXPECT_EQ(find_nearest_in_array(30, table, -5), 0);
    EXPECT_EQ(find_nearest_in_array(30, nullptr, 4), 0);
    EXPECT_EQ(find_nearest_in_array(30, table, 3), 2);
}

// ---- older functions -----------------------------------------------------------------------------

TEST_F(Display, OlderS1D13706Functions)
{
    // No feature bits are set in this test: the older functions use their controller directly and
    // do not check what is fitted.
    board.clear_requests();
    EXPECT_EQ(intern_SetBacklightPassiv(7), 0);
    // A plain factor of 25 is used here: (10 - 7) * 25 = 75, where the newer path sends 76 for the
    // same brightness.
    EXPECT_EQ(fb_requests(board), (Requests{ { S1D13706_IOC_SET_BACKLIGHT, { 75 } } }));
    EXPECT_EQ(saves(), (Accesses{ write_access(344, { 75 }) })); // written unconditionally
    unsigned short b = 99;
    EXPECT_EQ(intern_GetBacklightPassiv(&b), 0);
    EXPECT_EQ(b, 7);
    EXPECT_EQ(intern_SetBacklightPassiv(30), 0); // limited to 10
    EXPECT_EQ(fb::read(board).backlight, 0);
    fb::Display d = fb::read(board);
    d.backlight = 74;
    fb::write(board, d);
    EXPECT_EQ(intern_GetBacklightPassiv(&b), 0);
    // The division is an integer one, so 74 / 25 is 2 and the answer is 8, while 75 gives 7. There
    // is no rounding to the nearest step.
    EXPECT_EQ(b, 8); // 10 - 74 / 25
    // The EEPROM's result, not mapped.
    ee::refuse_writes_at(board, 344, -32773, 0);
    // A caller therefore sees -32773 here, where system_SetContrast would turn the same code into
    // -2.
    EXPECT_EQ(intern_SetBacklightPassiv(1), -32773);
}

TEST_F(Display, OlderS1D13513Functions)
{
    features({ 28 });
    board.clear_requests();
    EXPECT_EQ(intern_SetBacklight(7), 0);
    // Asks for all the words of the 8-byte area, not just the first.
    std::vector<FbRequest> logged = fb_requests(board, true);
    // Two requests for one set: the current record is fetched first, then sent back with the new
    // step in it. Fatal on a mismatch because the entries are indexed below.
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_EQ(logged[0].request, S1D13513_GET_BACKLIGHT_BRIGHTNESS);
    // The record as the driver gave it, byte 6 marked, the dimming step at offset 4.
    std::vector<fwsim::Request> raw = board.requests("fb0");
    std::vector<unsigned char> record(8, 0);
    std::uint16_t words[3] = { fb::kHighestBrightness, fb::kLowestBrightness, 3 };
    // Fills bytes 0 to 5: the two limits as read from the driver, then the dimming step 10 - 7 =
    // 3. Byte 7 stays 0.
    std::memcpy(record.data(), words, sizeof words);
    record[6] = 0x61;
    EXPECT_EQ(raw[1].request, S1D13513_IOC_SET_BACKLIGHT);
    EXPECT_EQ(raw[1].record, record);
    EXPECT_EQ(fb::read(board).brightness, 3);
    EXPECT_EQ(ee::read(board)[344], 3);
    unsigned short b = 99;
    EXPECT_EQ(intern_GetBacklight(&b), 0);
    EXPECT_EQ(b, 7);
    EXPECT_EQ(intern_SetBacklight(25), 0); // limited to 10
    EXPECT_EQ(fb::read(board).brightness, 0);
    EXPECT_EQ(intern_GetBacklight(&b), 0);
    EXPECT_EQ(b, 10);
    ee::refuse_writes_at(board, 344, -1, EIO);
    EXPECT_EQ(intern_SetBacklight(1), -1);
}

TEST_F(Display, OlderFunctionsFailures)
{
    features({ 28 });
    unsigned short b = 99;
    EXPECT_EQ(intern_GetBacklight(nullptr), DISPLAY_ERR_NULL);
    EXPECT_EQ(intern_GetBacklightPassiv(nullptr), DISPLAY_ERR_NULL);
    // One failed open for each of the four calls below.
    board.fail_open("fb0", ENOENT, 4);
    EXPECT_EQ(intern_GetBacklight(&b), DISPLAY_ERR_OPEN);
    EXPECT_EQ(intern_SetBacklight(1), DISPLAY_ERR_OPEN);
    EXPECT_EQ(intern_GetBacklightPassiv(&b), DISPLAY_ERR_OPEN);
    EXPECT_EQ(intern_SetBacklightPassiv(1), DISPLAY_ERR_OPEN);
    // The older getters leave the caller's variable alone on failure, whereas the system_ getters
    // store 0 first.
    EXPECT_EQ(b, 99);
    int fds = fwtest::open_fd_count();
    board.clear_requests();
    // This board's S1D13513 refuses the S1D13706 requests.
    EXPECT_EQ(intern_GetBacklightPassiv(&b), DISPLAY_ERR_READ);
    EXPECT_EQ(intern_SetBacklightPassiv(1), DISPLAY_ERR_WRITE);
    // Two faults, because the setter also begins by reading the record. It thus returns the read
    // error and sends no set request.
    board.fail_request("fb0", S1D13513_GET_BACKLIGHT_BRIGHTNESS, -1, EIO, 2);
    EXPECT_EQ(intern_GetBacklight(&b), DISPLAY_ERR_READ);
    EXPECT_EQ(intern_SetBacklight(1), DISPLAY_ERR_READ);
    board.fail_request("fb0", S1D13513_IOC_SET_BACKLIGHT, -1, EIO, 1);
    EXPECT_EQ(intern_SetBacklight(1), DISPLAY_ERR_WRITE);
    EXPECT_EQ(b, 99);
    // In none of these failures is the EEPROM written, so the saved byte keeps its last good
    // value.
    EXPECT_EQ(saves(), Accesses{});
    EXPECT_EQ(fwtest::open_fd_count(), fds);
}

} // namespace
