// Shared by the simulated board-service drivers and their fwsim/test interface: the board
// description's sections, state files kept as JSON below sim/, and a lock per family.
#pragma once

#include "core/board.h"
#include "devices/board_services.h"

#include <nlohmann/json.hpp>

#include <string>

namespace fwsim::services {

using nlohmann::json;

// The object under `key` in sim/board.json; an empty object when the file or the section is
// absent. A file that is not JSON, or a section that is not an object, throws.
json board_section(const Board& board, const char* key);

// A number of a section, `fallback` when absent; throws when it is not a number in [lo, hi].
double number_in(const json& section, const char* key, double fallback, double lo, double hi, const char* where);

// A family's state file below sim/ (an empty object when absent) and its atomic rewrite.
json load_state(const Board& board, const char* file);
void store_state(Board& board, const char* file, const json& state);

// An exclusive lock on one family's state (sim/<family>.lock). It is not the board's own state
// lock, so a driver may store events and log requests while holding it.
class FamilyLock {
public:
    FamilyLock(const Board& board, const char* family);
    ~FamilyLock();
    FamilyLock(const FamilyLock&) = delete;
    FamilyLock& operator=(const FamilyLock&) = delete;

private:
    int fd_;
};

// Wall-clock milliseconds (shared by every process on the machine).
std::uint64_t now_ms();

// Retain: the driver's state and the power-up from the flash image.
namespace retain_state {
inline constexpr const char kFile[] = "retain.json";
void power_up(Board& board); // under the family lock
} // namespace retain_state

// Watchdog: turns a passed time-out into a reset; under the family lock.
namespace watchdog_state {
inline constexpr const char kFile[] = "watchdog.json";
json settle(Board& board);
} // namespace watchdog_state

namespace jtag_state {
inline constexpr const char kFile[] = "jtag.json";
} // namespace jtag_state

namespace measure_state {
inline constexpr const char kFile[] = "measure.json";
} // namespace measure_state

} // namespace fwsim::services
