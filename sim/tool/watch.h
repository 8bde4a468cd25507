// fwsim watch: one view of the simulated board, as the live terminal view draws it and as
// `fwsim watch --once` prints it (README, "Watching the board").
//
// The view is made of lines of segments. A segment carries its text and a look (an LED that is
// on, a failed bus, ...); the snapshot text is the segments' texts alone, so it is the same on
// every terminal and build, and the live view draws the same lines with the looks as attributes.
// A segment with an `id` is a value whose changes the live view highlights.
//
// Everything here reads the board as it is at the call: nothing depends on the clock except what
// the board itself holds (a button held until a time, a watchdog time-out), and the snapshot
// leaves out what moves by itself (time since the last watchdog trigger).
#pragma once

#include "core/board.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace fwsim::watch {

enum class Look {
    plain,
    heading,
    led_off,
    led_on,
    led_slow, // slow blink
    led_fast, // fast blink
    led_flash,
    good, // running, armed, ready
    bad, // failed, expired, error
};

struct Segment {
    std::string text;
    Look look = Look::plain;
    std::string id; // a value the live view watches for changes ("" for labels)
    unsigned bits = 0; // a bit string of this many bits (most significant first, bytes apart)
};

// What a line lets the keys act on.
struct Target {
    enum class Kind { bus, input, slave };
    Kind kind = Kind::bus;
    unsigned bus = 0;
    int module = 0; // input: module number (100 * bus + place)
    unsigned channel = 0; // input: channel from 1; slave: index 1-62
    std::size_t value_bytes = 0; // input: width of the value
    bool digital = false; // input: bits flip; else the value steps
};

struct Line {
    std::vector<Segment> parts;
    int target = -1; // index into View::targets, or -1
};

struct View {
    std::vector<Line> lines;
    std::vector<Target> targets;
};

// Which parts of the board a view shows (all by default).
struct Filter {
    bool panel = true; // "panel": LEDs, switch, button
    bool plc = true; // "plc": the runtime's state and figures
    bool watchdog = true; // "watchdog": the board watchdog
    bool buses = true; // "buses": each bus with its modules and channels
    bool asi = true; // "asi": the AS-Interface master and its slaves
    std::vector<unsigned> only_buses; // when not empty: just these buses
};

// A filter from a list of section names ("panel,plc,buses"); throws std::invalid_argument naming
// an unknown one.
Filter parse_sections(const std::string& list);

// The board now: front panel, PLC and runtime figures, board watchdog, buses with their modules
// and channels, AS-Interface master and slaves. Sections whose driver state the board lacks say
// so in their line.
View build_view(Board& board, const Filter& filter = {});

// The snapshot text: every line's segments, trailing blanks removed, one line feed each.
std::string text(const View& view);

// The runtime's figures file below the board root ("/var/run/rts.status").
std::string figures_path(const Board& board);

// ---- Keys ---------------------------------------------------------------------------------------
// Key codes besides the characters: the live view maps the terminal's arrow keys to these.
inline constexpr int kKeyUp = 0x10001;
inline constexpr int kKeyDown = 0x10002;
inline constexpr int kKeyLeft = 0x10003;
inline constexpr int kKeyRight = 0x10004;
inline constexpr int kKeyEscape = 27;

// How long a key press of `b` holds the button down.
inline constexpr std::uint64_t kButtonTapMs = 250;

struct Cursor {
    std::size_t target = 0; // index into View::targets
    unsigned bit = 0; // selected bit of an input or slave
};

struct KeyResult {
    bool quit = false;
    bool changed = false; // the board was changed (the view should be read again)
    std::string message; // what was done, or why nothing was
};

// One key of the live view, acting on the board:
//   up/down (k/j)  select the previous/next bus, input channel or AS-Interface slave
//   left/right (h/l) select the bit of an input or slave
//   space          flip the selected bit; on a bus: fail it or bring it back
//   0-9            flip that bit of the selected input (0-3 of a slave's input nibble)
//   + -            step a selected input that is not digital by 1000 (limited to its width)
//   b              press the push button for kButtonTapMs
//   B              press the button and keep it down; again: release it
//   s              turn the RUN/STOP switch (0 STOP <-> 1 RUN; any other position to 0)
//   f              fail the selected item's bus (state 128) or, when it does not run, set it
//                  running again (1024, re-initialisation idle)
//   q, Q, Escape   end the view
// Unknown keys change nothing and say which keys there are.
KeyResult handle_key(Board& board, const View& view, Cursor& cursor, int key);

// The key help line the live view shows at the bottom.
std::string key_help();

} // namespace fwsim::watch
