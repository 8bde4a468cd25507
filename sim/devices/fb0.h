// The display behind "/dev/fb0", as tests and fwsim see it. Its controller is the one the
// EEPROM's feature bits choose: the S1D13513 when bit 26, 28 or 30 is set, else the S1D13706.
// Each controller answers only its own requests (type 'z' the S1D13706, 'j' the S1D13513).
//
//   S1D13706: the backlight value as the driver received it (with feature bit 49 the lamp has
//             inverted polarity: the library sends 255 minus its value), the contrast byte.
//   S1D13513: the brightness, kept at bytes 4-5 of the 8-byte brightness record; bytes 0-1 and
//             2-3 hold the driver's highest and lowest brightness (10 and 0), bytes 6-7 are 0.
//             The set request takes the brightness from the first word, or from bytes 4-5 when
//             byte 6 holds the record mark 0x61 (a whole record sent back); either way the caller
//             gives an 8-byte area. The PWM record: step 0-63 and its calibrated value.
//   both:     the lamp, on or off.
#pragma once

#include "core/board.h"

#include <cstdint>
#include <string>

namespace fwsim::fb0 {

enum class Controller { S1D13706, S1D13513 };

struct Display {
    bool lamp = true;
    std::uint16_t backlight = 0; // S1D13706 value
    std::uint8_t contrast = 0; // S1D13706
    std::uint16_t brightness = 0; // S1D13513, record bytes 4-5
    std::uint16_t pwm_step = 0; // S1D13513 PWM record
    std::uint16_t pwm_value = 0;
};

inline constexpr std::uint16_t kHighestBrightness = 10; // record bytes 0-1
inline constexpr std::uint16_t kLowestBrightness = 0; // record bytes 2-3

Controller controller(const Board& board);
const char* controller_name(Controller c);

Display read(const Board& board);
void write(Board& board, const Display& display);

// What a person sees on the panel, a few lines.
std::string show(const Board& board);

} // namespace fwsim::fb0
