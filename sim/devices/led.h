// The front-panel driver behind "/dev/led", as tests and fwsim see it: three LEDs with the mode
// and priority the driver holds for each, the RUN/STOP switch and the push button.
//
// What the modes look like (the driver's choice):
//   normal modes (requests 1-5):         1 on, 2 off, 3 slow blink, 4 fast blink, 5 flash
//   high priority (request 8, mode 6):   fast blink, over everything else
//   user-controlled (requests 11-14):    1 on, 2 off, 3 slow blink, 4 fast blink, over the
//                                        normal mode
// A user-controlled or high-priority mode stays until LED mode 1 (request 9) returns the LED to
// its normal mode: the value 1-3 names the LED, 0 means all three. An LED never set is off.
#pragma once

#include "core/board.h"

#include <array>
#include <cstdint>
#include <string>

namespace fwsim::led {

inline constexpr int kLeds = 3;

struct Led {
    int normal = 0; // 1-5; 0: never set
    bool high = false; // high-priority mode 6 set
    int user = 0; // 1-4; 0: not user-controlled
};

struct Panel {
    std::array<Led, kLeds> leds{};
    std::int32_t switch_position = 0; // request 7
    bool pressed = false; // the button, as `fwsim button press|release` left it
    std::uint64_t held_until = 0; // wall-clock ms up to which `fwsim button hold` keeps it pressed
    bool pressed_since_status = false; // a press since request 17 was last answered
    std::uint32_t led_mode = 0; // value of the last request 10 (the driver's LED mode)
    std::uint32_t switch_mode = 0; // value of the last request 16
};

// Wall-clock milliseconds, the clock `hold` counts on.
std::uint64_t now_ms();

Panel read(const Board& board);
void write(Board& board, const Panel& panel);

// The button word of request 15 (1 pressed, 0 released) at wall-clock time `now`.
bool button_down(const Panel& panel, std::uint64_t now);
// The status word of request 17: bit 0 the button is down, bit 1 it was pressed since the last
// request 17 (reading clears bit 1).
std::uint32_t button_status(const Panel& panel, std::uint64_t now);

// The action word of request 6: 6 high priority, 10 + mode when user-controlled (11-14), else the
// normal mode (1-5, 0 never set).
std::uint32_t action(const Led& led);
// What a person sees: "on", "off", "slow blink", "fast blink", "flash".
std::string looks(const Led& led);
// "normal", "user", "high": which of the modes shows.
std::string priority(const Led& led);

// The board's changes from fwsim and the tests (each under the board's state lock).
void set_switch(Board& board, std::int32_t position);
void press(Board& board);
void release(Board& board);
void hold(Board& board, std::uint64_t ms); // pressed now, released `ms` milliseconds later

} // namespace fwsim::led
