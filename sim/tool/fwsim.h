// fwsim: creates and inspects simulated boards, and runs programs against them. Each simulated
// family adds its subcommands from a file of its own through a static fwsim::Command.
#pragma once

#include "core/board.h"

#include <CLI/CLI.hpp>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace fwsim::tool {

struct Context {
    std::string root; // --root, else LIBFIRMWARE_ROOT
    int rc = 0;
    // The board in use. Without a root, or on a folder that `fwsim init` did not make, no command
    // may touch anything: a mistyped root must not become a half board.
    Board board() const
    {
        if (root.empty())
            throw std::runtime_error("no board root (--root DIR or LIBFIRMWARE_ROOT)");
        Board b(root);
        if (!b.made())
            throw std::runtime_error(root + " is not a simulated board (make one with fwsim init " + root + ")");
        return b;
    }
};

// A number as the commands take it: decimal, or hexadecimal after 0x; a leading zero is no octal
// prefix ("0200" is two hundred). A '-' in front only where `min` is negative. Throws
// std::invalid_argument naming `what` for anything else or a value outside [min, max].
long long parse_number(const std::string& text, const char* what, long long min, long long max);

using Setup = std::function<void(CLI::App& app, Context& ctx)>;
std::vector<Setup>& registry();

struct Command {
    explicit Command(Setup setup) { registry().push_back(std::move(setup)); }
};

} // namespace fwsim::tool
