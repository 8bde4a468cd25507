// fwsim fpga input [0|1]: the local input bit of the FPGA window ("/dev/fpga1"); without a value
// it prints the bit.
#include "fwsim.h"

#include "devices/fpga.h"

#include <sys/stat.h>

#include <cstdio>
#include <stdexcept>
#include <string>

namespace fwsim::tool {
namespace {

void setup(CLI::App& app, Context& ctx)
{
    auto* fpga = app.add_subcommand("fpga", "The FPGA register window of the local I/O (dev/fpga1)");
    fpga->require_subcommand(1);
    static std::string value;
    auto* input = fpga->add_subcommand("input", "Show or set the local input (bit value 4 of the word at 38)");
    input->add_option("VALUE", value, "0 or 1")->check(CLI::IsMember({ "0", "1" }));
    input->callback([&ctx] {
        Board board = ctx.board();
        if (!value.empty())
            fpga::set_local_input(board, value == "1");
        std::printf("local input %d\n", fpga::local_input(board) ? 1 : 0);
    });
}

Command cmd(setup);

} // namespace
} // namespace fwsim::tool
