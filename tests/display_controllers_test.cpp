// The display controllers behind "/dev/fb0": S1D13706 and S1D13513 requests, saving the backlight
// byte, and the calibrated conversions. Feature bits are read once per process, so each test
// sets its board's bits before the first call.
#include "firmware/display.h"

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
using eeprom_support::accesses;
using eeprom_support::read_access;
using eeprom_support::write_access;
using Requests = std::vector<FbRequest>;

// Adds nothing to the base fixture but the test suite's name; each test still gets its own root
// directory and a freshly initialised board.
class Controllers : public display_support::DisplayBoard { };

// ---- S1D13706 ----------------------------------------------------------------------------------

TEST_F(Controllers, S1D13706SendsTheValueAndReadsItBackAsTheDriverHasIt)
{
    features({ 14 });
    EXPECT_EQ(epsS1D13706_SetBl(100), 0);
    EXPECT_EQ(fb::read(board).backlight, 100);
    EXPECT_EQ(epsS1D13706_GetBl(), 100);
    EXPECT_EQ(fb_requests(board),
        (Requests{ { S1D13706_IOC_SET_BACKLIGHT, { 100 } }, { S1D13706_IOC_GET_BACKLIGHT, { 0 } } }));
    // One open for each call: the setter and the getter do not share a descriptor.
    EXPECT_EQ(board.open_count("fb0"), 2u);
}

TEST_F(Controllers, S1D13706WithInvertedPolaritySendsTwoHundredFiftyFiveMinusTheValue)
{
    features({ 14, 49 });
    EXPECT_EQ(epsS1D13706_SetBl(100), 0);
    EXPECT_EQ(fb::read(board).backlight, 155);
    // The getter returns the driver's value as it stands, so after setting 100 a caller on an
    // inverted board reads 155 and has to allow for the polarity itself.
    EXPECT_EQ(epsS1D13706_GetBl(), 155); // not undone
    // 255 - 300 is -45, which as an unsigned 16-bit word is 65536 - 45 = 65491.
    EXPECT_EQ(epsS1D13706_SetBl(300), 0); // 16-bit arithmetic
    EXPECT_EQ(fb::read(board).backlight, 65491);
}

TEST_F(Controllers, S1D13706Failures)
{
    features({ 14 });
    board.fail_open("fb0", ENOENT);
    std::string out = capture([] {
        EXPECT_EQ(epsS1D13706_SetBl(1), -2);
        EXPECT_EQ(epsS1D13706_GetBl(), -2);
    });
    EXPECT_EQ(out, "Cannot open /dev/fb0\nCannot open /dev/fb0\n");
    board.clear_faults();
    board.fail_request("fb0", S1D13706_IOC_SET_BACKLIGHT, -1, EIO);
    board.fail_request("fb0", S1D13706_IOC_GET_BACKLIGHT, -1, EIO);
    // Counted before the failing calls and compared afterwards, so a descriptor left open on an
    // error path shows up as a difference.
    int fds = fwtest::open_fd_count();
    out = capture([] {
        EXPECT_EQ(epsS1D13706_SetBl(1), -3);
        EXPECT_EQ(epsS1D13706_GetBl(), -3);
    });
    // Only the setter reports a refused request; the getter's -3 comes without a message, which is
    // why there is a single line for two failures.
    EXPECT_EQ(out, "Cannot set backlight\n");
    EXPECT_EQ(fwtest::open_fd_count(), fds);
}

TEST_F(Controllers, SavingWritesTheLowByteOnceAndSkipsAnUnchangedByte)
{
    features({ 37, 12 });
    board.clear_requests();
    // 300 is 256 + 44, so byte 344 receives 44. The third call passes 44 directly and is
    // recognised as the same byte: it reads and does not write.
    EXPECT_EQ(epsS1D13706_SaveBl(300), 0);
    EXPECT_EQ(epsS1D13706_SaveBl(300), 0);
    EXPECT_EQ(epsS1D13706_SaveBl(44), 0);
    EXPECT_EQ(accesses(board),
        (std::vector<eeprom_support::Access>{
            read_access(344, 1), write_access(344, { 44 }), read_access(344, 1), read_access(344, 1) }));
    EXPECT_EQ(ee::read(board)[344], 44);
}

TEST_F(Controllers, SavingWithBitFourteenKeepsTheCopyAtTheContrastByte)
{
    features({ 14 });
    ee::write(board, 274, { 9 });
    board.clear_requests();
    EXPECT_EQ(epsS1D13706_SaveBl(76), 0);
    // The comparison is made with byte 344 alone. When that is unchanged the copy at 274 is
    // neither read nor rewritten.
    EXPECT_EQ(epsS1D13706_SaveBl(76), 0);
    EXPECT_EQ(accesses(board),
        (std::vector<eeprom_support::Access>{
            read_access(344, 1), write_access(344, { 76 }), write_access(274, { 76 }), read_access(344, 1) }));
    // The S1D13513's saving keeps no copy.
    board.clear_requests();
    EXPECT_EQ(epsS1D13513_SaveBl(0x103), 0);
    EXPECT_EQ(accesses(board), (std::vector<eeprom_support::Access>{ read_access(344, 1), write_access(344, { 3 }) }));
    EXPECT_EQ(ee::read(board)[274], 76);
}

TEST_F(Controllers, SavingIgnoresAFailedEeprom)
{
    features({ 14 });
    board.fail_request("eeprom", EEPROM_IOC_READ_BYTES, -1, EIO, 1);
    // Refuses the write to byte 344 as well, so the save has failed both its read and its main
    // write. The copy at 274 must still be written and the result must still be 0.
    ee::refuse_writes_at(board, 344, -32773, 0);
    EXPECT_EQ(epsS1D13706_SaveBl(5), 0); // the unreadable byte is written
    EXPECT_EQ(ee::read(board)[274], 5);
    EXPECT_EQ(epsS1D13513_SaveBl(5), 0);
}

TEST_F(Controllers, MergeTakesTheCopyAsMasterWithBitFourteen)
{
    features({ 14 });
    ee::write(board, 344, { 10 });
    ee::write(board, 274, { 20 });
    board.clear_requests();
    // The result is the value both bytes hold after the merge. Byte 274 wins over 344, and 344 is
    // written because 10 and 20 differ.
    EXPECT_EQ(epsS1D13706_MergeBl(), 20);
    EXPECT_EQ(ee::read(board)[344], 20);
    EXPECT_EQ(accesses(board),
        (std::vector<eeprom_support::Access>{ read_access(344, 1), read_access(274, 1), write_access(344, { 20 }) }));
    // With the two bytes now equal, a second merge only reads, so repeated calls cost no EEPROM
    // writes.
    board.clear_requests();
    EXPECT_EQ(epsS1D13706_MergeBl(), 20);
    EXPECT_EQ(accesses(board), (std::vector<eeprom_support::Access>{ read_access(344, 1), read_access(274, 1) }));
}

TEST_F(Controllers, MergeWithoutBitFourteenWritesNothing)
{
    features({ 37, 12 });
    ee::write(board, 344, { 10 });
    ee::write(board, 274, { 20 });
    board.clear_requests();
    // Both bytes are still read, but the answer is byte 344's own value and the differing copy is
    // ignored.
    EXPECT_EQ(epsS1D13706_MergeBl(), 10);
    EXPECT_EQ(accesses(board), (std::vector<eeprom_support::Access>{ read_access(344, 1), read_access(274, 1) }));
}

TEST_F(Controllers, MergeDoesNotCopyAnUnreadableByte)
{
    features({ 14 });
    ee::write(board, 344, { 10 });
    ee::write(board, 274, { 20 });
    config_Get(14); // the bitmap is read before the faults are set
    // No count is given, so both byte reads fail. The merge answers 0, and the 10 at 344 must
    // survive instead of being replaced by a value that was not really read.
    board.fail_request("eeprom", EEPROM_IOC_READ_BYTES, -1, EIO);
    EXPECT_EQ(epsS1D13706_MergeBl(), 0);
    EXPECT_EQ(ee::read(board)[344], 10);
}

// ---- S1D13513 ----------------------------------------------------------------------------------

TEST_F(Controllers, S1D13513BrightnessIsTheWordAtOffsetFour)
{
    features({ 28 });
    EXPECT_EQ(epsS1D13513_SetBl(7), 0);
    EXPECT_EQ(fb::read(board).brightness, 7);
    EXPECT_EQ(epsS1D13513_GetBl(), 7);
    std::vector<fwsim::Request> logged = board.requests("fb0");
    // Fatal on a mismatch, because the entries are indexed below.
    ASSERT_EQ(logged.size(), 2u);
    // The set request's area: the value in its first word, the record mark clear.
    std::vector<unsigned char> area(8, 0);
    std::uint16_t seven = 7;
    std::memcpy(area.data(), &seven, 2);
    EXPECT_EQ(logged[0].record, area);
    EXPECT_EQ(logged[1].request, S1D13513_GET_BACKLIGHT_BRIGHTNESS);
}

TEST_F(Controllers, S1D13513OpenFailures)
{
    features({ 28 });
    board.fail_open("fb0", ENOENT);
    std::string out = capture([] {
        // The codes are not uniform. For a failed open, epsS1D13513_GetBl gives -1 where the other
        // three give -2; for a failed request it gives -2 where they give -3. A -2 can therefore
        // only be interpreted knowing which function returned it.
        EXPECT_EQ(epsS1D13513_SetBl(1), -2);
        EXPECT_EQ(epsS1D13513_GetBl(), -1);
        EXPECT_EQ(eps_s1d13513_set_pwm64(1), -2);
        EXPECT_EQ(eps_s1d13513_get_pwm64(), -2);
    });
    EXPECT_EQ(out,
        "epsS1D13513_SetBl: error in open [-1] !\nCannot open /dev/fb0\neps_s1d13513_set_pwm64: error in open [-1] "
        "!\neps_s1d13513_get_pwm64: error in open [-1] !\n");
}

TEST_F(Controllers, S1D13513RequestFailuresCloseTheDevice)
{
    features({ 28 });
    board.fail_request("fb0", S1D13513_IOC_SET_BACKLIGHT, -1, EIO);
    board.fail_request("fb0", S1D13513_GET_BACKLIGHT_BRIGHTNESS, -1, EIO);
    // A negative driver result other than -1 counts as a failure too, and the message carries that
    // number.
    board.fail_request("fb0", S1D13513_IOC_SET_PWM, -32770, 0);
    board.fail_request("fb0", S1D13513_IOC_GET_PWM, -1, EIO);
    int fds = fwtest::open_fd_count();
    std::string out = capture([] {
        EXPECT_EQ(epsS1D13513_SetBl(1), -3);
        EXPECT_EQ(epsS1D13513_GetBl(), -2);
        EXPECT_EQ(eps_s1d13513_set_pwm64(1), -3);
        EXPECT_EQ(eps_s1d13513_get_pwm64(), -3);
    });
    EXPECT_EQ(out,
        "epsS1D13513_SetBl: error in ioctl [-1] !\n[epsS1D13513_GetBl]:Fehler in ioctl "
        "S1D13513_GET_BACKLIGHT_BRIGHTNESS\neps_s1d13513_set_pwm64: error in ioctl [-32770] "
        "!\neps_s1d13513_get_pwm64: error in ioctl [-1] !\n");
    EXPECT_EQ(fwtest::open_fd_count(), fds);
    EXPECT_EQ(board.open_count("fb0"), 4u);
}

TEST_F(Controllers, PwmRecordCarriesTheStepAndItsCalibratedValue)
{
    features({ 26, 67 });
    EXPECT_EQ(eps_s1d13513_set_pwm64(63), 0);
    // The record holds the step and then the value. Without a calibration both are the step
    // itself.
    EXPECT_EQ(fb_requests(board), (Requests{ { S1D13513_IOC_SET_PWM, { 63, 63 } } }));
    EXPECT_EQ(eps_s1d13513_get_pwm64(), 63);
    // The arguments run valid flag, step count, maximum, minimum, so this is the range 20 to 200.
    calibrate(1, 0, 200, 20);
    board.clear_requests();
    EXPECT_EQ(eps_s1d13513_set_pwm64(21), 0);
    EXPECT_EQ(fb_requests(board), (Requests{ { S1D13513_IOC_SET_PWM, { 21, 80 } } })); // 20 + 21 * 180 / 63
    fb::Display d = fb::read(board);
    EXPECT_EQ(d.pwm_step, 21);
    EXPECT_EQ(d.pwm_value, 80);
    // The step is read back, not the calibrated 80, so no reverse conversion takes place.
    EXPECT_EQ(eps_s1d13513_get_pwm64(), 21);
}

// ---- conversions -------------------------------------------------------------------------------

TEST_F(Controllers, CalibratedConversionExamples)
{
    struct Case {
        int user, steps, min, max, driver;
    };
    // The result is min + user * (max - min) / steps + 0.5, cut to an integer. For step 3 of 10 on
    // 20 to 200 that is 20 + 54 + 0.5, giving 74.
    const Case to_driver[] = {
        { 0, 10, 20, 200, 20 }, { 10, 10, 20, 200, 200 }, { 3, 10, 20, 200, 74 }, { 1, 3, 0, 10, 3 }, // 3.33 + 0.5
        { 2, 3, 0, 10, 7 }, // 6.67 + 0.5
        { 63, 63, 0, 65535, 65535 }, { 1, 2, -10, 11, 1 }, // 0.5 + 0.5
    };
    for (const Case& c : to_driver) {
        SCOPED_TRACE(c.user);
        EXPECT_EQ(
            _UserToDriver(static_cast<unsigned short>(c.user), static_cast<unsigned short>(c.steps), c.min, c.max),
            c.driver);
    }
    // The reverse is (driver - min) * steps / (max - min) + 0.5, also cut to an integer. Driver
    // value 74 gives 54 * 10 / 180 = 3. Values below the range are not limited first, which is why
    // the cut toward zero matters.
    const Case to_user[] = {
        { 3, 10, 20, 200, 74 }, { 0, 10, 20, 200, 10 }, // below the range: -0.56 + 0.5 truncates to 0
        { 10, 10, 20, 200, 200 }, { 2, 10, 20, 200, 55 }, // 1.94 + 0.5
        { 7, 10, 20, 200, 150 }, // 7.22 + 0.5
        { 0, 10, 200, 20, 200 }, // a reversed range is still a range
    };
    for (const Case& c : to_user) {
        SCOPED_TRACE(c.driver);
        EXPECT_EQ(
            _DriverToUser(static_cast<unsigned short>(c.driver), static_cast<unsigned short>(c.steps), c.min, c.max),
            c.user);
    }
}

TEST_F(Controllers, AnEmptyRangeIsRefusedOrAnsweredWithZero)
{
    std::string out = capture([] {
        // Equal limits are refused just as reversed ones are, with -1 and a message. The message
        // has no newline, so the two run together in the captured text.
        EXPECT_EQ(_UserToDriver(5, 10, 100, 100), -1);
        EXPECT_EQ(_UserToDriver(5, 10, 200, 100), -1);
    });
    EXPECT_EQ(out, "_UserToDriver: nMaxValue [100] < nMinValue[100]_UserToDriver: nMaxValue [100] < nMinValue[200]");
    out = capture([] {
        // Equal limits would mean dividing by a zero range. This direction answers 0 for values on
        // and off the limit alike, and prints nothing.
        EXPECT_EQ(_DriverToUser(5, 10, 100, 100), 0);
        EXPECT_EQ(_DriverToUser(100, 10, 100, 100), 0);
    });
    EXPECT_EQ(out, "");
}

TEST_F(Controllers, ConversionsAreDefinedForEveryInput)
{
    // No step count: the share of the range is infinite (or not a number for user 0).
    EXPECT_EQ(_UserToDriver(5, 0, 0, 10), 2147483647);
    EXPECT_EQ(_UserToDriver(0, 0, 0, 10), 0);
    EXPECT_EQ(_DriverToUser(5, 0, 0, 10), 0);
    // The widest range and values.
    EXPECT_EQ(_UserToDriver(65535, 1, -2147483647 - 1, 2147483647), 2147483647);
    // 65535 * 65535 is 4294836225, beyond a 32-bit int, so the result stays at the largest int.
    // The next line mirrors this at the negative end, where the smallest int is written as a
    // subtraction because 2147483648 is no int literal.
    EXPECT_EQ(_DriverToUser(65535, 65535, 0, 1), 2147483647);
    EXPECT_EQ(_DriverToUser(0, 65535, 65535, 65536), -2147483647 - 1);
}

TEST_F(Controllers, LookupUsesTheRecordsStepCountAndGivesTheInputBackUncalibrated)
{
    EXPECT_EQ(eps_UserToDriver(3, 10), 3);
    EXPECT_EQ(eps_DriverToUser(74, 10), 74);
    calibrate(0, 5, 200, 20); // valid flag 0
    EXPECT_EQ(eps_UserToDriver(3, 10), 3);
    EXPECT_EQ(eps_DriverToUser(74, 10), 74);
    calibrate(1, 0, 200, 20);
    // A step count of 0 in the record means the caller's 10 is used: 20 + 3 * 180 / 10 = 74.
    EXPECT_EQ(eps_UserToDriver(3, 10), 74);
    EXPECT_EQ(eps_DriverToUser(74, 10), 3);
    calibrate(0xFF, 5, 200, 20); // the record's own count of 5 steps
    // Here the caller's 10 is overridden: 20 + 3 * 180 / 5 = 128. The flag 0xFF counts as valid
    // just as 1 does.
    EXPECT_EQ(eps_UserToDriver(3, 10), 128);
    EXPECT_EQ(eps_DriverToUser(128, 10), 3);
    calibrate(1, 0, 20, 20);
    std::string out = capture([] {
        // The lookup passes the converters' answers for an empty range straight through, -1 in one
        // direction and 0 in the other.
        EXPECT_EQ(eps_UserToDriver(3, 10), -1);
        EXPECT_EQ(eps_DriverToUser(3, 10), 0);
    });
    EXPECT_EQ(out, "_UserToDriver: nMaxValue [20] < nMinValue[20]");
    // Below the range the user value is cut to 16 bits.
    calibrate(1, 0, 200, 100);
    EXPECT_EQ(eps_DriverToUser(0, 10), 65527); // -10 + 0.5 -> -9
}

TEST_F(Controllers, AnUnreadableCalibrationCountsAsNone)
{
    calibrate(1, 0, 200, 20);
    board.fail_request("eeprom", EEPROM_IOC_READ_BYTES, -1, EIO);
    // The stored record is valid and would turn 3 into 74 and 74 into 3. Since it cannot be read,
    // both functions fall back to returning their input.
    EXPECT_EQ(eps_UserToDriver(3, 10), 3);
    EXPECT_EQ(eps_DriverToUser(74, 10), 74);
}

} // namespace
