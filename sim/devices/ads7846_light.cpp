// The ADS7846 touch and light-sensor driver behind "/dev/ads7846_light": the converter counts of
// the board temperature (30 samples of each of the two junction measurements), battery and
// E-bus, as fwsim measure set them (sim/measure.json).
//
// Requests (read): 'L' 3 (240 bytes: 60 int32 samples), 'L' 1 (battery count), 'L' 2 (E-bus count).
#include "core/device.h"
#include "devices/board_services.h"

#include <cerrno>
#include <cstring>

namespace fwsim {
namespace {

constexpr unsigned long kTemperature = 0x40F04C03ul;
constexpr unsigned long kBattery = 0x40044C01ul;
constexpr unsigned long kEBus = 0x40044C02ul;

class Ads7846 final : public Device {
public:
    std::string_view name() const override { return "ads7846_light"; }

    std::vector<unsigned char> record(unsigned long, const void*) const override { return {}; }

    long ioctl(Board& board, OpenNode&, unsigned long request, void* arg) override
    {
        if (request != kTemperature && request != kBattery && request != kEBus) {
            errno = ENOTTY;
            return -1;
        }
        if (arg == nullptr) {
            errno = EFAULT;
            return -1;
        }
        measure::Readings r = measure::readings(board);
        if (request == kTemperature)
            std::memcpy(arg, r.ads_temperature.data(), 240);
        else
            std::memcpy(arg, request == kBattery ? &r.ads_battery : &r.ads_ebus, 4);
        return 0;
    }
};

RegisterDevice<Ads7846> registered;

} // namespace
} // namespace fwsim
