// Display brightness on one scale of steps 0-10 for every display, the contrast, and switching
// the backlight: the display's path comes from the feature bits, the conversions and requests
// from the controller layer (display_controllers.cpp).
#include "firmware/display.h"

#include "firmware/eeprom.h"
#include "firmware/netcfg.h"

#include "config/display_internal.h"

#include <sys/ioctl.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" {
// Turns user steps into controller requests and back, asking brightness_path() anew on each public
// brightness call. The PWM path looks the step up in to_64; the other two invert it to a dimming
// value (10 - step), convert that to the driver's range, send it and save it. Contrast, backlight
// switching and the older functions send their requests straight to the framebuffer device. The
// only changeable state held here is nBacklightWithS1D13706, which opens the contrast calls on a
// display without a contrast bit.
FW_API unsigned short to_64[11] = { 0, 6, 12, 18, 24, 30, 36, 42, 48, 54, 63 };
FW_API int nBacklightWithS1D13706 = 0;
}

namespace fw::display {
namespace {

// Feature bits of the displays.
constexpr unsigned kContrast = 12;
constexpr unsigned kInvertedContrast = 13;
constexpr unsigned kS1D13706Backlight = 14;
constexpr unsigned kS1D13513 = 26;
constexpr unsigned kS1D13513Dimmed = 28;
constexpr unsigned kS1D13513Dimmed2 = 30;
constexpr unsigned kS1D13706Dimmable = 37;
constexpr unsigned kInvertedBacklight = 49;
constexpr unsigned kPwm64 = 67;

// to_64 needs one entry more than this, since a step limited to 0-10 is used as its index.
constexpr unsigned kMaxBrightness = 10;
constexpr unsigned kUncalibratedMax = 254; // the S1D13706 driver's range without a calibration

bool flag(unsigned bit)
{
    return config_Get(bit) != 0;
}

enum class Path { Pwm64, S1D13513, S1D13706, None };

// The first that fits wins.
Path brightness_path()
{
    // Must be tested first: the S1D13513 bit alone already satisfies the next test, which would
    // hide the PWM variant.
    if (flag(kS1D13513) && flag(kPwm64))
        return Path::Pwm64;
    if (flag(kS1D13513Dimmed) || flag(kS1D13513Dimmed2) || flag(kS1D13513))
        return Path::S1D13513;
    // The dimmable bit does not select this path by itself; it counts only together with one of
    // the contrast bits.
    if (flag(kS1D13706Backlight) || (flag(kS1D13706Dimmable) && (flag(kContrast) || flag(kInvertedContrast))))
        return Path::S1D13706;
    return Path::None;
}

bool has_contrast()
{
    return flag(kContrast) || flag(kInvertedContrast) || nBacklightWithS1D13706 != 0;
}

// The switch flag at EEPROM offset 345: byte 0 taken as signed; a failed read counts as 0.
bool switchable_backlight()
{
    unsigned char field[3] = {};
    if (eeprom::read(EEPROM_OFS_BACKLIGHT_SWITCH, field, sizeof field) != 0)
        return false;
    // Only 1 to 127 mean switchable. A byte of 0xFF becomes -1 and counts as not switchable.
    return static_cast<signed char>(field[0]) > 0;
}

int switch_backlight(bool on)
{
    bool switchable = switchable_backlight();
    // One sign of a backlight is enough. A display known only by its EEPROM flag gets the S1D13706
    // request below, because only the S1D13513 bit chooses the other pair.
    if (!(flag(kContrast) || flag(kInvertedContrast) || flag(kS1D13706Backlight) || flag(kS1D13513) || switchable))
        return DISPLAY_ERR_NOT_FITTED;
    UniqueFd fd = open_fb(O_WRONLY);
    if (!fd)
        return DISPLAY_ERR_OPEN;
    unsigned number = flag(kS1D13513) ? (on ? S1D13513_IOC_BACKLIGHT_ON : S1D13513_IOC_BACKLIGHT_OFF)
                                      : (on ? S1D13706_IOC_BACKLIGHT_ON : S1D13706_IOC_BACKLIGHT_OFF);
    int result = ::ioctl(fd.get(), static_cast<unsigned long>(number), 0ul);
    // The two directions judge the result differently: switching on takes any non-zero value as a
    // failure, switching off only a negative one and hands a positive value to the caller.
    if (on)
        return result != 0 ? DISPLAY_ERR_WRITE : 0;
    return result < 0 ? DISPLAY_ERR_WRITE : result;
}

int write_eeprom_byte(unsigned offset, unsigned value)
{
    // Only the low byte is stored, so callers must pass a value up to 255.
    unsigned char byte = static_cast<unsigned char>(value);
    return eeprom::write(offset, &byte, 1);
}

} // namespace
} // namespace fw::display

using namespace fw::display;

// ---- contrast ----------------------------------------------------------------------------------

extern "C" int system_GetContrast(unsigned short* contrast)
{
    // Past this check the output is set to 0 first, so a caller that meets a later error reads 0
    // and not an old value.
    if (!contrast)
        return DISPLAY_ERR_NULL;
    *contrast = 0;
    if (!has_contrast())
        return DISPLAY_ERR_NOT_FITTED;
    fw::UniqueFd fd = open_fb(O_WRONLY);
    if (!fd)
        return DISPLAY_ERR_OPEN;
    unsigned char byte = 0;
    if (::ioctl(fd.get(), static_cast<unsigned long>(S1D13706_IOC_GET_CONTRAST), &byte) < 0)
        return DISPLAY_ERR_READ;
    *contrast = flag(kInvertedContrast) ? static_cast<unsigned short>(255 - byte) : byte;
    return 0;
}

extern "C" int system_SetContrast(unsigned short contrast)
{
    // Only the low byte counts: 256 becomes 0.
    unsigned char byte = static_cast<unsigned char>(contrast);
    if (!has_contrast())
        return DISPLAY_ERR_NOT_FITTED;
    fw::UniqueFd fd = open_fb(O_WRONLY);
    if (!fd)
        return DISPLAY_ERR_OPEN;
    // The inverted form is both sent and saved: a contrast of 200 goes out as 55, and 55 is what
    // the EEPROM receives. system_GetContrast inverts again on reading.
    if (flag(kInvertedContrast))
        byte = static_cast<unsigned char>(255 - byte);
    if (::ioctl(fd.get(), static_cast<unsigned long>(S1D13706_IOC_SET_CONTRAST), &byte) < 0)
        return DISPLAY_ERR_WRITE;
    // The display has already changed at this point, so an error from here concerns only the
    // stored copy.
    return intern_QualifyReturn(write_eeprom_byte(EEPROM_OFS_CONTRAST, byte));
}

// ---- brightness --------------------------------------------------------------------------------

extern "C" int system_SetBacklightBrightness(unsigned short brightness)
{
    // Larger requests are limited, not refused: 15 becomes 10, which is a dimming of 0.
    unsigned b = brightness > kMaxBrightness ? kMaxBrightness : brightness;
    auto dimming = static_cast<unsigned short>(kMaxBrightness - b);
    switch (brightness_path()) {
    case Path::Pwm64:
        // The value is saved only after the controller took it, so a refused one does not replace
        // the stored one.
        if (eps_s1d13513_set_pwm64(to_64[b]) >= 0)
            epsS1D13513_SaveBl(to_64[b]);
        return 0;
    case Path::S1D13513: {
        // An invalid calibration (its message printed) sends nothing, so the lamp keeps its value.
        int value = eps_UserToDriver(dimming, kMaxBrightness);
        if (value < 0)
            return 0;
        epsS1D13513_SetBl(static_cast<unsigned short>(value));
        // What is saved is the dimming step, not the converted driver value that was sent. The
        // S1D13706 path below saves the driver value, so the two stored numbers are in different
        // units.
        epsS1D13513_SaveBl(dimming);
        return 0;
    }
    case Path::S1D13706: {
        int value = bl_UserToDriver(dimming);
        // Negative means a calibration range that is empty or reversed; nothing is sent or saved
        // then.
        if (value < 0)
            return 0;
        epsS1D13706_SetBl(static_cast<unsigned short>(value));
        epsS1D13706_SaveBl(static_cast<unsigned short>(value));
        return 0;
    }
    case Path::None:
        break;
    }
    return DISPLAY_ERR_NOT_FITTED;
}

extern "C" int system_GetBacklightBrightness(unsigned short* brightness)
{
    if (!brightness)
        return DISPLAY_ERR_NULL;
    *brightness = 0;
    switch (brightness_path()) {
    case Path::Pwm64:
        *brightness = static_cast<unsigned short>(
            find_nearest_in_array(static_cast<unsigned short>(eps_s1d13513_get_pwm64()), to_64, 11));
        return 0;
    case Path::S1D13513: {
        auto driver = static_cast<unsigned short>(epsS1D13513_GetBl());
        *brightness = static_cast<unsigned short>(kMaxBrightness - eps_DriverToUser(driver, kMaxBrightness));
        return 0;
    }
    case Path::S1D13706: {
        // With the inverted-backlight bit the converted step is already the brightness; otherwise
        // it is a dimming and is turned round, so 3 reads as 7.
        auto u = static_cast<unsigned short>(bl_DriverToUser(static_cast<unsigned short>(epsS1D13706_GetBl())));
        *brightness = flag(kInvertedBacklight) ? u : static_cast<unsigned short>(kMaxBrightness - u);
        return 0;
    }
    case Path::None:
        break;
    }
    return DISPLAY_ERR_NOT_FITTED;
}

extern "C" int system_BacklightOn(void)
{
    return switch_backlight(true);
}

extern "C" int system_BacklightOff(void)
{
    return switch_backlight(false);
}

// ---- S1D13706 conversions ----------------------------------------------------------------------

extern "C" int bl_UserToDriver(unsigned short step)
{
    Calibration c = calibration();
    if (c.valid) {
        if (c.max <= c.min) {
            std::printf("S1D13513: sCFLRange.wMax [%i] < sCFLRange.wMin[%i]", c.max, c.min);
            return -1;
        }
        // 32-bit arithmetic as the controller does it: the product wraps rather than overflows.
        auto product
            = static_cast<std::int32_t>(static_cast<std::uint32_t>(step) * static_cast<std::uint32_t>(c.max - c.min));
        // Integer division drops the fraction. With min 50 and max 250, step 4 gives 4 * 200 / 10
        // = 80, so the driver value is 130.
        return c.min + product / 10;
    }
    // The half added before the final truncation rounds to the nearest value: step 4 gives 1016 /
    // 10 = 101.6, then 102.1, and so 102.
    double value = rounded(rounded(step * static_cast<double>(kUncalibratedMax)) / 10.0);
    return truncate_to_int(rounded(value + 0.5));
}

extern "C" int bl_DriverToUser(unsigned short value)
{
    Calibration c = calibration();
    double user;
    if (c.valid) {
        // Also keeps the step size below from being 0 and used as a divisor.
        if (c.max == c.min)
            return 0; // an empty range has no steps
        double step = rounded((c.max - c.min) / 10.0);
        // Reverses bl_UserToDriver: with min 50 and max 250 one step is 20, so 130 gives 80 / 20 =
        // 4, and the added half is cut off again.
        user = rounded(rounded(static_cast<double>(value - c.min) / step) + 0.5);
    } else {
        user = rounded(rounded(rounded(value * 10.0) / static_cast<double>(kUncalibratedMax)) + 0.5);
    }
    return low16(truncate_to_int(user));
}

extern "C" int bl_EepToUser(void)
{
    unsigned char saved = 0;
    fw::eeprom::read(EEPROM_OFS_BACKLIGHT, &saved, 1);
    return bl_DriverToUser(saved);
}

extern "C" int find_nearest_in_array(unsigned short value, const unsigned short* table, int count)
{
    int nearest = 0; // also the answer when no entry is closer than 100
    int smallest = 100;
    // A null table or a count of 0 skips the loop and answers 0.
    for (int i = 0; table && i < count; ++i) {
        int distance = std::abs(static_cast<int>(value) - static_cast<int>(table[i]));
        // The strict comparison gives a tie to the lower index. In to_64, 50 is 2 away from 48 and
        // 4 from 54, so the answer is 8; 3 lies midway between 0 and 6 and gives 0.
        if (distance < smallest) {
            smallest = distance;
            nearest = i;
        }
    }
    return nearest;
}

extern "C" int intern_SetBacklightWithS1D13706(int value)
{
    nBacklightWithS1D13706 = value;
    return value;
}

extern "C" int intern_GetBacklightWithS1D13706(void)
{
    return nBacklightWithS1D13706;
}

// ---- older functions ---------------------------------------------------------------------------

extern "C" int intern_GetBacklightPassiv(unsigned short* brightness)
{
    // Unlike system_GetBacklightBrightness, this leaves the output untouched on failure.
    if (!brightness)
        return DISPLAY_ERR_NULL;
    fw::UniqueFd fd = open_fb(O_WRONLY);
    if (!fd)
        return DISPLAY_ERR_OPEN;
    std::uint16_t value = 0;
    if (::ioctl(fd.get(), static_cast<unsigned long>(S1D13706_IOC_GET_BACKLIGHT), &value) < 0)
        return DISPLAY_ERR_READ;
    *brightness = static_cast<unsigned short>(kMaxBrightness - value / 25);
    return 0;
}

extern "C" int intern_SetBacklightPassiv(unsigned short brightness)
{
    fw::UniqueFd fd = open_fb(O_WRONLY);
    if (!fd)
        return DISPLAY_ERR_OPEN;
    unsigned b = brightness > kMaxBrightness ? kMaxBrightness : brightness;
    // One step is 25 driver units: brightness 7 becomes 3 * 25 = 75, and intern_GetBacklightPassiv
    // turns 75 back into 7. The largest value, 250, still fits the single EEPROM byte.
    auto value = static_cast<std::uint16_t>((kMaxBrightness - b) * 25);
    if (::ioctl(fd.get(), static_cast<unsigned long>(S1D13706_IOC_SET_BACKLIGHT), &value) < 0)
        return DISPLAY_ERR_WRITE;
    fd.reset();
    return write_eeprom_byte(EEPROM_OFS_BACKLIGHT, value);
}

extern "C" int intern_GetBacklight(unsigned short* brightness)
{
    if (!brightness)
        return DISPLAY_ERR_NULL;
    fw::UniqueFd fd = open_fb(O_WRONLY);
    if (!fd)
        return DISPLAY_ERR_OPEN;
    unsigned char record[S1D13513_RECORD_SIZE] = {};
    if (::ioctl(fd.get(), static_cast<unsigned long>(S1D13513_GET_BACKLIGHT_BRIGHTNESS), record) < 0)
        return DISPLAY_ERR_READ;
    fd.reset();
    std::uint16_t current;
    // Copied bytewise because the field lies inside a byte array, which need not be aligned for a
    // 16-bit read. It holds a dimming, hence the subtraction below.
    std::memcpy(&current, record + S1D13513_RECORD_BRIGHTNESS, sizeof current);
    *brightness = static_cast<unsigned short>(kMaxBrightness - current);
    return 0;
}

extern "C" int intern_SetBacklight(unsigned short brightness)
{
    fw::UniqueFd fd = open_fb(O_WRONLY);
    if (!fd)
        return DISPLAY_ERR_OPEN;
    unsigned char record[S1D13513_RECORD_SIZE] = {};
    // The current record is fetched first so that the fields not changed below go back to the
    // driver as it reported them.
    if (::ioctl(fd.get(), static_cast<unsigned long>(S1D13513_GET_BACKLIGHT_BRIGHTNESS), record) < 0)
        return DISPLAY_ERR_READ;
    unsigned b = brightness > kMaxBrightness ? kMaxBrightness : brightness;
    auto dimming = static_cast<std::uint16_t>(kMaxBrightness - b);
    record[6] = S1D13513_RECORD_MARK;
    std::memcpy(record + S1D13513_RECORD_BRIGHTNESS, &dimming, sizeof dimming);
    if (::ioctl(fd.get(), static_cast<unsigned long>(S1D13513_IOC_SET_BACKLIGHT), record) < 0)
        return DISPLAY_ERR_WRITE;
    fd.reset();
    // Stores the dimming step in the same EEPROM byte where intern_SetBacklightPassiv puts its
    // driver value: brightness 7 is kept as 3 here and as 75 there.
    return write_eeprom_byte(EEPROM_OFS_BACKLIGHT, dimming);
}
