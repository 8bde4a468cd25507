// The stand-in for the controller's package installer "/sbin/pkginstall" (PACKAGE TAG), written
// below the board root by `fwsim init`. It is a shell script, so that it runs as the program the
// library starts on every build (the PC's and the controller's under the emulator alike):
// - it records each call, every argument and the environment's BOOTCOUNT, hex-encoded, one line
//   per call in sim/pkginstall/calls ("-" or "v" + hex for BOOTCOUNT, then "v" + hex per argument);
// - it prints a line on standard output and one on standard error;
// - it ends as sim/pkginstall/outcomes says for the package's file name (lines "v" + hex name,
//   blank, "ok" | "exit N" | "signal S"; the last line for a name counts; default "ok");
// - on success it unpacks the package (a gzip-compressed tar archive) below the board root, so that
//   an update really changes the board; a package it cannot unpack ends it with status 1.
// The board root is the folder two levels above the script, so a board folder can be moved.
#include "devices/update.h"

#include "core/device.h"

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <sstream>
#include <stdexcept>
#include <string>

namespace fwsim::pkginstall {
namespace {

constexpr std::string_view kScript = R"script(#!/bin/sh
# /sbin/pkginstall PACKAGE TAG of a simulated board (written by fwsim init; see
# sim/devices/pkginstall.cpp in the library's sources).
dir=${0%/*}
root=${dir%/*}
state=$root/sim/pkginstall
hex() { printf '%s' "$1" | od -An -v -tx1 | tr -d ' \n'; }
if [ "${BOOTCOUNT+set}" = set ]; then line="v$(hex "$BOOTCOUNT")"; else line="-"; fi
for arg in "$@"; do line="$line v$(hex "$arg")"; done
mkdir -p "$state"
printf '%s\n' "$line" >> "$state/calls"
package=${1-}
name=${package##*/}
outcome=ok
if [ -f "$state/outcomes" ]; then
    found=$(grep "^v$(hex "$name") " "$state/outcomes" | tail -n 1)
    [ -n "$found" ] && outcome=${found#* }
fi
printf 'pkginstall: package %s from %s\n' "$package" "${2-}"
printf 'pkginstall: checking %s\n' "$name" >&2
case $outcome in
"exit "*)
    printf 'pkginstall: %s refused, status %s\n' "$name" "${outcome#exit }" >&2
    exit "${outcome#exit }" ;;
"signal "*)
    ulimit -c 0
    kill -"${outcome#signal }" $$
    exit 0 ;;
esac
if ! tar -xzf "$package" -C "$root" 2>/dev/null; then
    printf 'pkginstall: %s cannot be unpacked\n' "$name" >&2
    exit 1
fi
printf 'pkginstall: %s installed\n' "$name"
exit 0
)script";

std::string calls_path(const Board& board)
{
    return board.state_path("pkginstall/calls");
}
std::string outcomes_path(const Board& board)
{
    return board.state_path("pkginstall/outcomes");
}

void create(Board& board)
{
    ::mkdir((board.root() + "/sbin").c_str(), 0755);
    ::mkdir(board.state_path("pkginstall").c_str(), 0755);
    std::string path = program_path(board);
    write_text_atomic(path, kScript);
    if (::chmod(path.c_str(), 0755) != 0)
        throw std::runtime_error("cannot make " + path + " executable");
}

RegisterBoardFiles registered(create);

std::string decode(std::string_view field)
{
    if (field.empty() || field[0] != 'v' || field.size() % 2 == 0)
        throw std::runtime_error("bad field in the installer's call record");
    std::vector<unsigned char> bytes = unhex(field.substr(1));
    return std::string(bytes.begin(), bytes.end());
}

bool ends_process(int sig)
{
    switch (sig) {
    case SIGCHLD:
    case SIGCONT:
    case SIGURG:
    case SIGWINCH:
    case SIGSTOP:
    case SIGTSTP:
    case SIGTTIN:
    case SIGTTOU:
        return false;
    default:
        return sig >= 1 && sig <= 31;
    }
}

} // namespace

Outcome parse_outcome(std::string_view text)
{
    auto number = [&](std::string_view digits, int low, int high) {
        if (digits.empty() || digits.size() > 3 || digits.find_first_not_of("0123456789") != std::string_view::npos)
            throw std::invalid_argument("bad outcome \"" + std::string(text) + "\"");
        int n = std::stoi(std::string(digits));
        if (n < low || n > high)
            throw std::invalid_argument("bad outcome \"" + std::string(text) + "\"");
        return n;
    };
    if (text == "ok")
        return {};
    if (text.substr(0, 5) == "exit ")
        return { Outcome::kExit, number(text.substr(5), 0, 255) };
    if (text.substr(0, 7) == "signal ") {
        int sig = number(text.substr(7), 1, 31);
        if (!ends_process(sig))
            throw std::invalid_argument("signal " + std::to_string(sig) + " does not end a process");
        return { Outcome::kSignal, sig };
    }
    throw std::invalid_argument("bad outcome \"" + std::string(text) + "\" (ok, exit N or signal S)");
}

std::string describe(const Outcome& o)
{
    switch (o.kind) {
    case Outcome::kExit:
        return "exit " + std::to_string(o.number);
    case Outcome::kSignal:
        return "signal " + std::to_string(o.number);
    default:
        return "ok";
    }
}

void set_outcome(Board& board, std::string_view package_name, const Outcome& outcome)
{
    ::mkdir(board.state_path("pkginstall").c_str(), 0755);
    std::string line = "v";
    line += hex(reinterpret_cast<const unsigned char*>(package_name.data()), package_name.size());
    // The script compares lower-case hex digits (od's).
    for (char& c : line)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    StateLock lock(board);
    append_text(outcomes_path(board), line + " " + describe(outcome) + "\n");
}

void clear_outcomes(Board& board)
{
    StateLock lock(board);
    ::unlink(outcomes_path(board).c_str());
}

std::vector<Call> calls(const Board& board)
{
    std::vector<Call> all;
    std::istringstream in(read_text(calls_path(board)));
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string field;
        Call c;
        if (!(fields >> field))
            continue;
        if (field != "-")
            c.bootcount = decode(field);
        while (fields >> field)
            c.args.push_back(decode(field));
        all.push_back(std::move(c));
    }
    return all;
}

void clear_calls(Board& board)
{
    StateLock lock(board);
    ::unlink(calls_path(board).c_str());
}

std::string program_path(const Board& board)
{
    return board.root() + "/sbin/pkginstall";
}

} // namespace fwsim::pkginstall
