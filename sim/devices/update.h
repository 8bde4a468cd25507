// The software update on a simulated board, as tests and fwsim see it: the stand-in for the
// controller's package installer "/sbin/pkginstall" (what it was called with, how it ends) and
// removable media mounted at "/media/usbN".
#pragma once

#include "core/board.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fwsim::pkginstall {

// How the installer ends for a package: with success (it unpacks the package, a gzip-compressed
// tar archive, below the board root), with an exit status, or killed by a signal.
struct Outcome {
    enum Kind { kOk, kExit, kSignal } kind = kOk;
    int number = 0; // the exit status (0-255) or the signal
    bool operator==(const Outcome&) const = default;
};

// "ok", "exit N" (0-255), "signal S" (a signal that ends a process: not 0, SIGCHLD, SIGCONT, SIGURG,
// SIGWINCH or a stop signal); throws std::invalid_argument for anything else.
Outcome parse_outcome(std::string_view text);
std::string describe(const Outcome& o);

// The outcome for packages with this file name (the last part of the path the installer gets).
// Packages without one succeed.
void set_outcome(Board& board, std::string_view package_name, const Outcome& outcome);
void clear_outcomes(Board& board);

// One call of the installer as it received it.
struct Call {
    std::vector<std::string> args; // its arguments (without the program name)
    std::optional<std::string> bootcount; // the environment's BOOTCOUNT, if set
};
std::vector<Call> calls(const Board& board);
void clear_calls(Board& board);

// The installer's path below the board root.
std::string program_path(const Board& board);

} // namespace fwsim::pkginstall

namespace fwsim::media {

// "/media/usbN" below the root, made as a copy of `dir` (its files, folders and links); an
// existing medium at N is replaced. remove takes it away again (nothing when there is none).
std::string mount_path(const Board& board, int n);
void add(Board& board, int n, const std::string& dir);
void remove(Board& board, int n);

} // namespace fwsim::media
