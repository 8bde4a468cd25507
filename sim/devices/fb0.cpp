// The display driver behind "/dev/fb0" (see fb0.h). State lives in sim/fb0, one "key value" line
// per item. A request of the other controller, or an unknown one, fails with ENOTTY; a null
// pointer with EFAULT. The request log holds the argument as the request number sizes it, and for
// the S1D13513 set request the whole 8-byte area.
#include "devices/fb0.h"

#include "core/device.h"
#include "devices/eeprom.h"
#include "firmware/display.h"

#include <cerrno>
#include <cstring>
#include <sstream>

namespace fwsim::fb0 {
namespace {

std::string state_file(const Board& b)
{
    return b.state_path("fb0");
}

// Starts from Display's defaults, so an item that the text lacks keeps its default and an empty
// text gives a new board's display. A key that comes twice takes its last value. An unknown key is
// skipped together with the one number behind it.
Display parse(const std::string& text)
{
    Display d;
    std::istringstream in(text);
    std::string key;
    while (in >> key) {
        unsigned long v = 0;
        unsigned long w = 0;
        // The one key with two numbers. Read like the others, it would leave its second number to
        // be taken as the next key.
        if (key == "pwm") {
            in >> v >> w;
            d.pwm_step = static_cast<std::uint16_t>(v);
            d.pwm_value = static_cast<std::uint16_t>(w);
        } else {
            in >> v;
            if (key == "lamp")
                d.lamp = v != 0;
            else if (key == "backlight")
                d.backlight = static_cast<std::uint16_t>(v);
            else if (key == "contrast")
                d.contrast = static_cast<std::uint8_t>(v);
            else if (key == "brightness")
                d.brightness = static_cast<std::uint16_t>(v);
        }
    }
    return d;
}

// Writes the keys that parse reads; a new item needs a branch there too, or its value is lost at
// the next request.
std::string format(const Display& d)
{
    std::ostringstream out;
    // Without the conversion to unsigned the stream would print the contrast byte as a character,
    // so 65 would come out as "A" and not parse back.
    out << "lamp " << d.lamp << "\nbacklight " << d.backlight << "\ncontrast " << unsigned{ d.contrast }
        << "\nbrightness " << d.brightness << "\npwm " << d.pwm_step << ' ' << d.pwm_value << '\n';
    return out.str();
}

long fail(int error)
{
    errno = error;
    return -1;
}

// Brightness 7 gives the words 10, 0, 7, 0. Byte 6 stays 0, so a caller who sends the record back
// must set the mark there; without it the set request takes the first word, 10, as the brightness.
void brightness_record(const Display& d, unsigned char* record)
{
    std::memset(record, 0, S1D13513_RECORD_SIZE);
    std::memcpy(record, &kHighestBrightness, 2);
    std::memcpy(record + 2, &kLowestBrightness, 2);
    std::memcpy(record + S1D13513_RECORD_BRIGHTNESS, &d.brightness, 2);
}

// Changes only the caller's copy of the state; Fb0::ioctl stores it when the result is 0. The on
// and off requests ignore the argument, so a null pointer is accepted there.
long answer_s1d13706(Display& d, unsigned long request, void* arg)
{
    switch (request) {
    case S1D13706_IOC_BACKLIGHT_ON:
        d.lamp = true;
        return 0;
    case S1D13706_IOC_BACKLIGHT_OFF:
        d.lamp = false;
        return 0;
    case S1D13706_IOC_SET_BACKLIGHT:
    case S1D13706_IOC_GET_BACKLIGHT:
    case S1D13706_IOC_SET_CONTRAST:
    case S1D13706_IOC_GET_CONTRAST:
        if (!arg)
            return fail(EFAULT);
        // The sizes follow the fields: two bytes for the backlight value, one for the contrast.
        // memcpy also copes with an argument that is not aligned.
        if (request == S1D13706_IOC_SET_BACKLIGHT)
            std::memcpy(&d.backlight, arg, 2);
        else if (request == S1D13706_IOC_GET_BACKLIGHT)
            std::memcpy(arg, &d.backlight, 2);
        else if (request == S1D13706_IOC_SET_CONTRAST)
            std::memcpy(&d.contrast, arg, 1);
        else
            std::memcpy(arg, &d.contrast, 1);
        return 0;
    default:
        return fail(ENOTTY);
    }
}

long answer_s1d13513(Display& d, unsigned long request, void* arg)
{
    switch (request) {
    case S1D13513_IOC_BACKLIGHT_ON:
        d.lamp = true;
        return 0;
    case S1D13513_IOC_BACKLIGHT_OFF:
        d.lamp = false;
        return 0;
    case S1D13513_IOC_SET_BACKLIGHT:
    case S1D13513_GET_BACKLIGHT_BRIGHTNESS:
    case S1D13513_IOC_SET_PWM:
    case S1D13513_IOC_GET_PWM: {
        if (!arg)
            return fail(EFAULT);
        auto* area = static_cast<unsigned char*>(arg);
        if (request == S1D13513_IOC_SET_BACKLIGHT) {
            // Byte 6 is looked at in either form, which is why even a caller who passes just a
            // word must own the whole area.
            bool whole = area[6] == S1D13513_RECORD_MARK;
            std::memcpy(&d.brightness, area + (whole ? S1D13513_RECORD_BRIGHTNESS : 0), 2);
        } else if (request == S1D13513_GET_BACKLIGHT_BRIGHTNESS) {
            brightness_record(d, area);
        } else if (request == S1D13513_IOC_SET_PWM) {
            S1D13513Pwm pwm;
            // Copied to a local record first, so that a refused step leaves the state as it was:
            // 63 is accepted, 64 fails with EINVAL and neither field changes.
            std::memcpy(&pwm, area, sizeof pwm);
            if (pwm.step > 63)
                return fail(EINVAL);
            d.pwm_step = pwm.step;
            d.pwm_value = pwm.value;
        } else {
            S1D13513Pwm pwm{ d.pwm_step, d.pwm_value };
            std::memcpy(area, &pwm, sizeof pwm);
        }
        return 0;
    }
    default:
        return fail(ENOTTY);
    }
}

// Keeps no display state in the object: each request loads the file, works on the copy and stores
// it, so a change made through fb0::write shows at the next request.
class Fb0 final : public Device {
public:
    std::string_view name() const override { return "fb0"; }

    void create(Board& board) override { fwsim::fb0::write(board, Display{}); }

    // The log needs the bytes up to the mark to tell the two forms of the set request apart. No
    // board is at hand here, so the 8 bytes are read even when the chosen controller then refuses
    // the request.
    std::vector<unsigned char> record(unsigned long request, const void* arg) const override
    {
        if (request == S1D13513_IOC_SET_BACKLIGHT && arg) {
            auto p = static_cast<const unsigned char*>(arg);
            return std::vector<unsigned char>(p, p + S1D13513_RECORD_SIZE);
        }
        return Device::record(request, arg);
    }

    long ioctl(Board& board, OpenNode&, unsigned long request, void* arg) override
    {
        Controller c = controller(board);
        // Held from the load to the store. Otherwise two requests that change different items
        // could both start from the same text, and the later store would undo the earlier one.
        StateLock lock(board);
        Display d = parse(read_text(state_file(board)));
        long result = c == Controller::S1D13513 ? answer_s1d13513(d, request, arg) : answer_s1d13706(d, request, arg);
        // Get requests also return 0 and so rewrite the file with the same values; a failed
        // request leaves it untouched.
        if (result == 0)
            write_text_atomic(state_file(board), format(d));
        return result;
    }
};

RegisterDevice<Fb0> registered;

// Bits count from the lowest bit of byte 0: bit 26 is byte 3, bit 2, and bit 49 is byte 6, bit 1.
// The bit must be below 128, the size of the bitmap.
bool feature(const eeprom::Bitmap& bits, unsigned bit)
{
    return (bits[bit / 8] >> (bit % 8)) & 1u;
}

} // namespace

// One of the three bits is enough. The bitmap is read anew on each call, so a changed feature list
// switches the controller from the next request on.
Controller controller(const Board& board)
{
    eeprom::Bitmap bits = eeprom::features(board);
    return feature(bits, 26) || feature(bits, 28) || feature(bits, 30) ? Controller::S1D13513 : Controller::S1D13706;
}

const char* controller_name(Controller c)
{
    return c == Controller::S1D13513 ? "S1D13513" : "S1D13706";
}

Display read(const Board& board)
{
    StateLock lock(board);
    return parse(read_text(state_file(board)));
}

// Replaces every item. To change one, read the display first, and note that the lock is not held
// between the two calls.
void write(Board& board, const Display& display)
{
    StateLock lock(board);
    write_text_atomic(state_file(board), format(display));
}

std::string show(const Board& board)
{
    Controller c = controller(board);
    Display d = read(board);
    eeprom::Bitmap bits = eeprom::features(board);
    std::ostringstream out;
    out << "controller: " << controller_name(c) << '\n';
    out << "backlight:  " << (d.lamp ? "on" : "off") << '\n';
    if (c == Controller::S1D13706) {
        out << "value:      " << d.backlight;
        // With bit 49 a stored value of 55 is shown as lamp level 200, and 255 as level 0.
        if (feature(bits, 49))
            out << " (inverted polarity: lamp level " << static_cast<std::uint16_t>(255 - d.backlight) << ")";
        out << '\n';
        out << "contrast:   " << unsigned{ d.contrast } << '\n';
    } else {
        out << "brightness: " << d.brightness << '\n';
        out << "pwm:        step " << d.pwm_step << ", value " << d.pwm_value << '\n';
    }
    return out.str();
}

} // namespace fwsim::fb0
