// Board measurements: raw converter counts from the touch-screen driver or the ADS7846 driver,
// turned into whole degrees Celsius and millivolts with the converter's reference.
#include "firmware/touch.h"

#include "firmware/eeprom.h"

#include "common/no_throw.h"
#include "common/paths.h"
#include "common/unique_fd.h"

#include <fcntl.h>
#include <sys/ioctl.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <string>

namespace {

constexpr const char kTouchScreen[] = "/dev/tessaline_ts3";
constexpr const char kAds7846[] = "/dev/ads7846_light";

constexpr unsigned kFeatureTouchScreen = 17;
constexpr unsigned kFeatureAds7846 = 24;
constexpr unsigned kFeatureAltTouchTime = 45;

constexpr double kFullScale = 4096.0;
constexpr double kTemperatureSlope = 2.573; // kelvin per millivolt
constexpr double kTemperatureOffset = 273.0;
constexpr double kBatteryDivider = 4.616; // ADS7846
constexpr double kEBusDivider = 11.0; // ADS7846
constexpr float kSamples = 30.0f;
constexpr int kSampleCount = 30;

enum class Driver { none, touch_screen, ads7846 };

Driver measuring_driver()
{
    if (config_Get(kFeatureTouchScreen))
        return Driver::touch_screen;
    if (config_Get(kFeatureAds7846))
        return Driver::ads7846;
    return Driver::none;
}

// Truncation toward zero, limited to the int range: a faulty converter's count must not make the
// conversion undefined.
int to_int(double v)
{
    if (std::isnan(v))
        return 0;
    if (v >= 2147483648.0)
        return INT_MAX;
    if (v <= -2147483649.0)
        return INT_MIN;
    return static_cast<int>(v);
}

// A float rounded to single precision. The PC build computes on the x87 unit, whose registers keep
// more bits than a float (a conversion or a quotient is not rounded until it is stored); going
// through memory gives every build the controller's single-precision results.
float single(float x)
{
    volatile float v = x;
    return v;
}

// A count in millivolts at the converter.
double millivolts(double count)
{
    return count / kFullScale * static_cast<double>(GetReference());
}

double celsius(double count)
{
    return millivolts(count) * kTemperatureSlope - kTemperatureOffset;
}

// Opens the driver read-only and non-blocking, makes one request into `record`:
// 0, TOUCH_ERR_OPEN or TOUCH_ERR_REQUEST.
int read_record(const char* node, unsigned long request, void* record)
{
    std::string path = fw::resolve_path(node);
    fw::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK));
    if (!fd)
        return TOUCH_ERR_OPEN;
    return ::ioctl(fd.get(), request, record) == 0 ? 0 : TOUCH_ERR_REQUEST;
}

// The ADS7846's 32-bit integer sums (they wrap as the controller's do; no overflow is undefined).
std::int32_t sum(const std::int32_t* samples)
{
    std::uint32_t s = 0;
    for (int i = 0; i < kSampleCount; ++i)
        s += static_cast<std::uint32_t>(samples[i]);
    return static_cast<std::int32_t>(s);
}

int read_temperature(int* out)
{
    switch (measuring_driver()) {
    case Driver::touch_screen: {
        std::int32_t record[3] = {};
        if (int rc = read_record(kTouchScreen, TS3_IOC_GET_TEMPERATURE, record); rc != 0)
            return rc;
        *out = to_int(celsius(record[2]));
        return 0;
    }
    case Driver::ads7846: {
        std::int32_t samples[2 * kSampleCount] = {};
        if (int rc = read_record(kAds7846, ADS7846_IOC_GET_TEMPERATURE, samples); rc != 0)
            return rc;
        std::int32_t s1 = sum(samples);
        std::int32_t s2 = sum(samples + kSampleCount);
        auto difference = static_cast<std::int32_t>(static_cast<std::uint32_t>(s2) - static_cast<std::uint32_t>(s1));
        float d = single(single(static_cast<float>(difference)) / kSamples);
        *out = to_int(celsius(d));
        return 0;
    }
    case Driver::none:
        break;
    }
    return 0;
}

int read_battery(int* out)
{
    switch (measuring_driver()) {
    case Driver::touch_screen: {
        std::int32_t record[2] = {};
        if (int rc = read_record(kTouchScreen, TS3_IOC_GET_BATTERY, record); rc != 0)
            return rc;
        *out = to_int(record[0] / 1000.0 * millivolts(record[1]));
        return 0;
    }
    case Driver::ads7846: {
        std::int32_t count = 0;
        if (int rc = read_record(kAds7846, ADS7846_IOC_GET_BATTERY, &count); rc != 0)
            return rc;
        *out = to_int(millivolts(count) * kBatteryDivider);
        return 0;
    }
    case Driver::none:
        break;
    }
    return 0;
}

int read_ebus(int* out, unsigned char selector)
{
    switch (measuring_driver()) {
    case Driver::touch_screen: {
        std::int32_t record[2] = {};
        unsigned long request = selector != 0 ? TS3_IOC_GET_EBUS_ALT : TS3_IOC_GET_EBUS;
        if (int rc = read_record(kTouchScreen, request, record); rc != 0)
            return rc;
        *out = to_int(record[0] * millivolts(record[1]));
        return 0;
    }
    case Driver::ads7846: {
        std::int32_t count = 0;
        if (int rc = read_record(kAds7846, ADS7846_IOC_GET_EBUS, &count); rc != 0)
            return rc;
        *out = to_int(millivolts(count) * kEBusDivider);
        return 0;
    }
    case Driver::none:
        break;
    }
    return 0;
}

} // namespace

extern "C" int touch_ReadTemperature(int* celsius)
{
    return fw::no_throw(TOUCH_ERR_OPEN, [&] { return read_temperature(celsius); });
}

extern "C" int touch_ReadBatteryVoltageCached(int* millivolts)
{
    return fw::no_throw(TOUCH_ERR_OPEN, [&] { return read_battery(millivolts); });
}

extern "C" int touch_ReadBatteryVoltageNoCache(int* millivolts)
{
    return touch_ReadBatteryVoltageCached(millivolts);
}

extern "C" int touch_ReadEBusVoltage(int* millivolts, unsigned char selector)
{
    return fw::no_throw(TOUCH_ERR_OPEN, [&] { return read_ebus(millivolts, selector); });
}

extern "C" int touch_GetLastTouchEventTime(uint32_t* time)
{
    return fw::no_throw(TOUCH_ERR_OPEN, [&] {
        unsigned long request = config_Get(kFeatureAltTouchTime) ? TS3_IOC_GET_TOUCH_TIME_ALT : TS3_IOC_GET_TOUCH_TIME;
        return read_record(kTouchScreen, request, time);
    });
}
