// The touch-screen driver behind "/dev/tessaline_ts3": the converter counts of the board
// temperature, battery and E-bus, and the time of the last touch event, as fwsim measure set
// them (sim/measure.json; a new board's readings come from the board description's "measure").
//
// Requests (read): 'T' 9 (12 bytes: two zero words and the temperature count), 'T' 7 (battery:
// factor in thousandths, count), 'T' 8 and 'T' 12 (E-bus, selector 0 and non-zero: factor,
// count), 'T' 6 and 'v' 8 (the last touch time, 32 bits).
#include "core/device.h"
#include "devices/board_services.h"

#include <cerrno>
#include <cstring>

namespace fwsim {
namespace {

constexpr unsigned long kTemperature = 0x400C5409ul;
constexpr unsigned long kBattery = 0x40085407ul;
constexpr unsigned long kEBus = 0x40085408ul;
constexpr unsigned long kEBusAlt = 0x4008540Cul;
constexpr unsigned long kTouchTime = 0x40045406ul;
constexpr unsigned long kTouchTimeAlt = 0x40047608ul;

class TouchScreen final : public Device {
public:
    std::string_view name() const override { return "tessaline_ts3"; }

    // The caller's record is filled by the driver; nothing of it is read.
    std::vector<unsigned char> record(unsigned long, const void*) const override { return {}; }

    long ioctl(Board& board, OpenNode&, unsigned long request, void* arg) override
    {
        if (request != kTemperature && request != kBattery && request != kEBus && request != kEBusAlt
            && request != kTouchTime && request != kTouchTimeAlt) {
            errno = ENOTTY;
            return -1;
        }
        if (arg == nullptr) {
            errno = EFAULT;
            return -1;
        }
        measure::Readings r = measure::readings(board);
        switch (request) {
        case kTemperature:
            std::memcpy(arg, r.ts3_temperature.data(), 12);
            break;
        case kBattery:
            std::memcpy(arg, r.ts3_battery.data(), 8);
            break;
        case kEBus:
            std::memcpy(arg, r.ts3_ebus.data(), 8);
            break;
        case kEBusAlt:
            std::memcpy(arg, r.ts3_ebus_alt.data(), 8);
            break;
        default:
            std::memcpy(arg, &r.touch_time, 4);
            break;
        }
        return 0;
    }
};

RegisterDevice<TouchScreen> registered;

} // namespace
} // namespace fwsim
