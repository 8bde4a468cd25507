// fwsim: creates and inspects simulated boards, and runs programs against them. Each simulated
// family adds its subcommands from a file of its own through a static fwsim::Command.
#pragma once

#include "core/board.h"

#include <CLI/CLI.hpp>

#include <functional>
#include <string>
#include <vector>

namespace fwsim::tool {

struct Context {
    std::string root; // --root, else LIBFIRMWARE_ROOT
    int rc = 0;
    Board board() const { return Board(root); }
};

using Setup = std::function<void(CLI::App& app, Context& ctx)>;
std::vector<Setup>& registry();

struct Command {
    explicit Command(Setup setup) { registry().push_back(std::move(setup)); }
};

} // namespace fwsim::tool
