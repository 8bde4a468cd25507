// The board description: a JSON document that says what hardware a simulated board has. `fwsim
// init DIR [--board FILE]` copies it to DIR/sim/board.json (without --board: the checked-in
// sim/boards/default.json, compiled into the simulator). Each family of drivers reads its own
// top-level section ("buses" and "asi" for field I/O; "watchdog", "jtag", "retain", "measure",
// ... for the others); a missing file or section means that family's documented defaults, and
// unknown top-level keys are kept and ignored.
#pragma once

#include "core/board.h"

#include <nlohmann/json.hpp>

#include <string>

namespace fwsim {

// The description of a board: the parsed sim/board.json, an empty object when there is none.
// Throws std::runtime_error for a file that is not JSON or whose top level is not an object.
nlohmann::json board_description(const Board& board);

// A section of it, or null when absent.
nlohmann::json board_section(const Board& board, const std::string& key);

// The text of the default description (sim/boards/default.json).
const std::string& default_board_description();

// Installs a description as the board's sim/board.json: the file `path` (checked to be a JSON
// object first), or the default when `path` is empty. Board::init calls this before the drivers
// create their state, with FWSIM_BOARD from the environment (set by `fwsim init --board`).
void install_board_description(const Board& board, const std::string& path);

// Reads a number of the description: a JSON number, or a string in decimal or with 0x in
// hexadecimal ("0x8008"). Throws std::runtime_error naming `what` otherwise.
std::uint64_t description_number(const nlohmann::json& value, const std::string& what);

} // namespace fwsim
