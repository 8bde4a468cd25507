// The simulated board services, as tests and fwsim see them: the retain driver's fields and
// flash image, the measurement drivers' readings, the watchdog's record and the JTAG port's TAP
// controller. Each driver keeps its state in a file below sim/ and reads its own section of the
// board description (sim/board.json); a missing file or section means the defaults below.
#pragma once

#include "core/board.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace fwsim::retain {

// Board description "retain": {"size": 65536, "flash_address": 4292870144}.
struct Config {
    std::uint32_t size = 65536; // bytes of the retain area shared by all fields
    std::uint32_t flash_address = 0xFFE00000u; // what the flash address request answers
};
Config config(const Board& board);

struct Field {
    std::uint16_t id = 0;
    std::uint16_t size = 0;
    std::uint16_t owner = 0; // the accessor that created it
    std::string block; // name of its shared-memory block ("R00001")
    std::vector<std::uint16_t> users; // accessors that have it in use
};
std::vector<Field> fields(const Board& board);
// The field's data (its size in bytes), read from its block; empty for an unknown field.
std::vector<unsigned char> data(const Board& board, std::uint16_t id);
// The error state the information record reports (1: the flash image was unreadable at the last
// power-up); 0 after a reset request.
std::uint32_t error_state(const Board& board);

// The flash image that the save request writes (sim/retain-flash.bin), empty before the first
// save. Layout, big-endian: "RTNF", version 1 (16 bit), field count (16 bit), then per field its
// identifier, size and owner (16 bit each), 2 zero bytes, the 8-byte block name and the data
// padded to an even length; last the CRC-32 of all bytes before it.
std::string flash_path(const Board& board);

// The name number of a block name (the shared-memory service's encoding).
std::uint32_t block_number(const std::string& name);

} // namespace fwsim::retain

namespace fwsim::measure {

// Board description "measure": {"temperature": 25, "battery": 3000, "ebus": 24000,
// "battery_factor": 4616, "ebus_factor": 11}: the readings of a new board in degrees Celsius and
// millivolts, and the scale factors the touch-screen driver reports (thousandths for the battery,
// whole units for the E-bus).
struct Config {
    double temperature = 25;
    double battery = 3000;
    double ebus = 24000;
    std::int32_t battery_factor = 4616;
    std::int32_t ebus_factor = 11;
};
Config config(const Board& board);

// What the two drivers answer, in converter counts.
struct Readings {
    std::array<std::int32_t, 3> ts3_temperature{}; // the third value is the count
    std::array<std::int32_t, 2> ts3_battery{}; // factor (thousandths), count
    std::array<std::int32_t, 2> ts3_ebus{}; // selector 0: factor, count
    std::array<std::int32_t, 2> ts3_ebus_alt{}; // selector non-zero: factor, count
    std::uint32_t touch_time = 0;
    std::array<std::int32_t, 60> ads_temperature{}; // 30 samples of each junction
    std::int32_t ads_battery = 0;
    std::int32_t ads_ebus = 0;
};
Readings readings(const Board& board);
void set_readings(Board& board, const Readings& r);

// The reference the library uses on this board (feature bit 39: 2500, else 3300).
double reference(const Board& board);

enum class Quantity { temperature, battery, ebus };
// Sets an engineering value: each driver's counts become those whose conversion comes nearest
// (exactly where the converter's resolution allows). Returns what the library will read from
// the touch-screen driver and from the ADS7846 driver.
std::array<int, 2> set_value(Board& board, Quantity q, double value);
// What the library computes from the current counts: {touch-screen, ADS7846}; E-bus with
// selector 0.
std::array<int, 2> values(const Board& board, Quantity q);

} // namespace fwsim::measure

namespace fwsim::watchdog {

// Board description "watchdog": {"timeout_ms": 1600}.
std::uint32_t timeout_ms(const Board& board);

// The event a watchdog reset stores in the board's log; its value is 0 for the processor's
// watchdog and 1 for the external one (feature bit 58).
inline constexpr std::uint32_t kResetEvent = 0x57020001u;

struct Status {
    bool armed = false;
    std::uint64_t since_trigger_ms = 0; // while armed: time since the last trigger (or the open)
    std::uint32_t resets = 0;
    std::uint32_t opens = 0;
    std::uint32_t cpu_triggers = 0, cpu_stops = 0, ext_triggers = 0, ext_stops = 0;
};
// The record, after a time-out that passed since the last look has been turned into a reset.
Status status(Board& board);

} // namespace fwsim::watchdog

namespace fwsim::jtag {

// Board description "jtag": {"idcode": "0x1A5C3E1F"} (a number or a hexadecimal text).
std::uint32_t idcode(const Board& board);

inline constexpr unsigned kIrLength = 4;
inline constexpr unsigned kIdcodeInstruction = 0x1; // selected by Test-Logic-Reset
inline constexpr unsigned kBypassInstruction = 0xF; // and every other code

struct Status {
    std::string state; // "Test-Logic-Reset", "Run-Test/Idle", "Shift-DR", ...
    unsigned instruction = kIdcodeInstruction;
    unsigned char lines = 0; // the line byte the read request answers (TDO included)
    std::uint32_t edges = 0; // rising TCK edges so far
};
Status status(const Board& board);

} // namespace fwsim::jtag

namespace fwsim::board_services {

// A power cut and restart: the retain fields come back as last saved (unsaved fields and changes
// are lost; no accessor has a field in use), the watchdog is disarmed, the TAP controller is in
// Test-Logic-Reset.
void power_cycle(Board& board);

} // namespace fwsim::board_services
