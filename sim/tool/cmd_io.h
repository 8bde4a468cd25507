// Subcommands that other field-I/O families add below `fwsim io`, `fwsim bus` and `fwsim asi`
// (e.g. `fwsim io eeprom`, `fwsim io raw add N`) from files of their own:
//
//     fwsim::tool::IoCommand raw("io", [](CLI::App& io, fwsim::tool::Context& ctx) {
//         io.add_subcommand("raw", "...")->...;
//     });
#pragma once

#include "fwsim.h"

#include <functional>
#include <string>
#include <vector>

namespace fwsim::tool {

using IoSetup = std::function<void(CLI::App& parent, Context& ctx)>;

struct IoSetupEntry {
    std::string parent; // "io", "bus" or "asi"
    IoSetup setup;
};
std::vector<IoSetupEntry>& io_setups();

struct IoCommand {
    IoCommand(std::string parent, IoSetup setup) { io_setups().push_back({ std::move(parent), std::move(setup) }); }
};

} // namespace fwsim::tool
