// The display controllers behind "/dev/fb0": the S1D13706 and S1D13513 backlight requests, the
// saved backlight byte in the EEPROM, and the calibrated conversions between a caller's step
// scale and the driver's range.
#include "firmware/display.h"

#include "firmware/eeprom.h"

#include "config/display_internal.h"

#include <sys/ioctl.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace fw::display {
namespace {

constexpr unsigned kInvertedBacklight = 49;
constexpr unsigned kBacklightCopy = 14; // the saved value is mirrored at the contrast byte

int request(int fd, unsigned number, void* arg)
{
    return ::ioctl(fd, static_cast<unsigned long>(number), arg);
}

// Saves the low byte as the backlight byte and, with `copy`, at the contrast byte; nothing is written
// when the saved byte is already the same. The EEPROM's results are not examined.
void save_backlight(unsigned value, bool copy)
{
    unsigned char byte = static_cast<unsigned char>(value);
    unsigned char saved = 0;
    if (eeprom::read(EEPROM_OFS_BACKLIGHT, &saved, 1) == 0 && saved == byte)
        return;
    eeprom::write(EEPROM_OFS_BACKLIGHT, &byte, 1);
    if (copy)
        eeprom::write(EEPROM_OFS_CONTRAST, &byte, 1);
}

// The open of the S1D13513 setters and the PWM functions, with their messages.
UniqueFd open_s1d13513(const char* function, int& failure)
{
    UniqueFd fd = open_fb(O_WRONLY);
    if (!fd) {
        std::printf("%s: error in open [%i] !\n", function, fd.get());
        failure = -2;
    }
    return fd;
}

int checked_request(const char* function, int fd, unsigned number, void* arg)
{
    int result = request(fd, number, arg);
    if (result < 0) {
        std::printf("%s: error in ioctl [%i] !\n", function, result);
        return -3;
    }
    return 0;
}

} // namespace
} // namespace fw::display

using namespace fw::display;

// ---- S1D13706 ----------------------------------------------------------------------------------

extern "C" int epsS1D13706_SetBl(unsigned short value)
{
    std::uint16_t sent = config_Get(kInvertedBacklight) ? static_cast<std::uint16_t>(255 - value) : value;
    fw::UniqueFd fd = open_fb(O_RDWR);
    if (!fd) {
        std::printf("Cannot open /dev/fb0\n");
        return -2;
    }
    if (request(fd.get(), S1D13706_IOC_SET_BACKLIGHT, &sent) < 0) {
        std::printf("Cannot set backlight\n");
        return -3;
    }
    return 0;
}

extern "C" int epsS1D13706_GetBl(void)
{
    fw::UniqueFd fd = open_fb(O_RDWR);
    if (!fd) {
        std::printf("Cannot open /dev/fb0\n");
        return -2;
    }
    std::uint16_t value = 0;
    if (request(fd.get(), S1D13706_IOC_GET_BACKLIGHT, &value) < 0)
        return -3;
    return value;
}

extern "C" int epsS1D13706_SaveBl(unsigned short value)
{
    save_backlight(value, config_Get(kBacklightCopy) != 0);
    return 0;
}

extern "C" int epsS1D13706_MergeBl(void)
{
    unsigned char saved = 0, copy = 0;
    bool saved_read = fw::eeprom::read(EEPROM_OFS_BACKLIGHT, &saved, 1) == 0;
    bool copy_read = fw::eeprom::read(EEPROM_OFS_CONTRAST, &copy, 1) == 0;
    if (config_Get(kBacklightCopy) && copy_read && (!saved_read || copy != saved)) {
        fw::eeprom::write(EEPROM_OFS_BACKLIGHT, &copy, 1);
        return copy;
    }
    return saved;
}

// ---- S1D13513 ----------------------------------------------------------------------------------

extern "C" int epsS1D13513_SetBl(unsigned short value)
{
    static constexpr const char kFunction[] = "epsS1D13513_SetBl";
    int failure = 0;
    fw::UniqueFd fd = open_s1d13513(kFunction, failure);
    if (!fd)
        return failure;
    // The driver reads the value from the first word. The same request also takes a whole
    // brightness record (intern_SetBacklight), so the area is a record's size, its mark clear.
    unsigned char area[S1D13513_RECORD_SIZE] = {};
    std::memcpy(area, &value, sizeof value);
    return checked_request(kFunction, fd.get(), S1D13513_IOC_SET_BACKLIGHT, area);
}

extern "C" int epsS1D13513_GetBl(void)
{
    fw::UniqueFd fd = open_fb(O_RDWR);
    if (!fd) {
        std::printf("Cannot open /dev/fb0\n");
        return -1;
    }
    unsigned char record[S1D13513_RECORD_SIZE] = {};
    if (request(fd.get(), S1D13513_GET_BACKLIGHT_BRIGHTNESS, record) < 0) {
        std::printf("[%s]:Fehler in ioctl S1D13513_GET_BACKLIGHT_BRIGHTNESS\n", "epsS1D13513_GetBl");
        return -2;
    }
    std::uint16_t brightness;
    std::memcpy(&brightness, record + S1D13513_RECORD_BRIGHTNESS, sizeof brightness);
    return brightness;
}

extern "C" int epsS1D13513_SaveBl(unsigned short value)
{
    save_backlight(value, false);
    return 0;
}

extern "C" int eps_s1d13513_set_pwm64(unsigned short step)
{
    static constexpr const char kFunction[] = "eps_s1d13513_set_pwm64";
    S1D13513Pwm record{ step, static_cast<unsigned short>(eps_UserToDriver(step, 63)) };
    int failure = 0;
    fw::UniqueFd fd = open_s1d13513(kFunction, failure);
    if (!fd)
        return failure;
    return checked_request(kFunction, fd.get(), S1D13513_IOC_SET_PWM, &record);
}

extern "C" int eps_s1d13513_get_pwm64(void)
{
    static constexpr const char kFunction[] = "eps_s1d13513_get_pwm64";
    int failure = 0;
    fw::UniqueFd fd = open_s1d13513(kFunction, failure);
    if (!fd)
        return failure;
    S1D13513Pwm record{ 0, 0 };
    if (int result = checked_request(kFunction, fd.get(), S1D13513_IOC_GET_PWM, &record); result != 0)
        return result;
    return record.step;
}

// ---- calibrated conversions --------------------------------------------------------------------

extern "C" int _UserToDriver(unsigned short user, unsigned short steps, int nMinValue, int nMaxValue)
{
    if (nMaxValue <= nMinValue) {
        std::printf("%s: nMaxValue [%i] < nMinValue[%i]", "_UserToDriver", nMaxValue, nMinValue);
        return -1;
    }
    // Single precision, each operand converted first, the product before the division.
    const float lo = rounded(static_cast<float>(nMinValue));
    const float hi = rounded(static_cast<float>(nMaxValue));
    const float range = rounded(hi - lo);
    const float product = rounded(static_cast<float>(user) * range);
    const float share = rounded(product / static_cast<float>(steps));
    const float driver = rounded(lo + share);
    return truncate_to_int(rounded(static_cast<double>(driver) + 0.5));
}

extern "C" int _DriverToUser(unsigned short driver, unsigned short steps, int nMinValue, int nMaxValue)
{
    if (nMaxValue == nMinValue)
        return 0; // an empty range has no steps
    const float lo = rounded(static_cast<float>(nMinValue));
    const float hi = rounded(static_cast<float>(nMaxValue));
    const float offset = rounded(static_cast<float>(driver) - lo);
    const float step = rounded(rounded(hi - lo) / static_cast<float>(steps));
    const float user = rounded(offset / step);
    return truncate_to_int(rounded(static_cast<double>(user) + 0.5));
}

extern "C" int eps_UserToDriver(unsigned short user, unsigned short steps)
{
    Calibration c = calibration();
    if (!c.valid)
        return user;
    return _UserToDriver(user, c.steps ? static_cast<unsigned short>(c.steps) : steps, c.min, c.max);
}

extern "C" int eps_DriverToUser(unsigned short driver, unsigned short steps)
{
    Calibration c = calibration();
    if (!c.valid)
        return driver;
    return low16(_DriverToUser(driver, c.steps ? static_cast<unsigned short>(c.steps) : steps, c.min, c.max));
}
