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
    // The board in use; without a root no command may touch the PC's own folders.
    Board board() const
    {
        if (root.empty())
            throw std::runtime_error("no board root (--root DIR or LIBFIRMWARE_ROOT)");
        return Board(root);
    }
};

using Setup = std::function<void(CLI::App& app, Context& ctx)>;
std::vector<Setup>& registry();

struct Command {
    explicit Command(Setup setup) { registry().push_back(std::move(setup)); }
};

} // namespace fwsim::tool
