// fwctl wd keepalive given a duration that is not a number: refused before the watchdog is
// touched, instead of running without end.
#include "core/board.h"
#include "devices/board_services.h"
#include "fwtest.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using fwsim::Board;

TEST(BoardToolsArguments, KeepaliveRefusesADurationThatIsNotANumber)
{
    fwtest::TempRoot root;
    Board board;
    board.init();
    const std::string err_file = root.file("tool.err");
    for (const char* seconds : { "nan", "NaN" }) {
        std::string out;
        // Bounded: a duration taken as endless would otherwise keep the test waiting.
        int rc = fwtest::run_command("timeout 30 " + fwtest::program_command("fwsim") + " run -- "
                + fwtest::program_command("fwctl") + " wd keepalive " + seconds + " --stop 2>" + err_file,
            &out);
        EXPECT_EQ(rc, 105) << seconds; // CLI11's validation failure, as for a value out of range
        EXPECT_EQ(out, "");
        EXPECT_EQ(fwtest::read_file(err_file),
            std::string("SECONDS: Value ") + seconds + " is not a number\nRun with --help for more information.\n");
    }
    fwsim::watchdog::Status s = fwsim::watchdog::status(board);
    EXPECT_EQ(s.opens, 0u);
    EXPECT_EQ(s.cpu_triggers, 0u);
}

} // namespace
