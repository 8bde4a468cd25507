// fwsim display set reads its value as the other fwsim commands do: decimal, or hexadecimal after
// 0x; a leading zero is no octal prefix (a technician's "010" is ten).
#include "core/board.h"
#include "devices/fb0.h"
#include "fwtest.h"

#include <gtest/gtest.h>

#include <string>

namespace {

namespace fb = fwsim::fb0;

TEST(DisplaySimTool, ValuesAreDecimalOrHexadecimal)
{
    fwtest::TempRoot root;
    fwsim::Board board;
    board.init();
    auto set = [&](const std::string& args) {
        std::string out;
        int rc = fwtest::run_command(
            fwtest::program_command("fwsim") + " --root " + root.path() + " display set " + args, &out, true);
        return std::make_pair(rc, out);
    };
    EXPECT_EQ(set("contrast 010"), std::make_pair(0, std::string()));
    EXPECT_EQ(fb::read(board).contrast, 10);
    EXPECT_EQ(set("contrast 09"), std::make_pair(0, std::string()));
    EXPECT_EQ(fb::read(board).contrast, 9);
    EXPECT_EQ(set("backlight 0x00FF"), std::make_pair(0, std::string()));
    EXPECT_EQ(fb::read(board).backlight, 255);
    EXPECT_EQ(set("contrast 0256"), std::make_pair(1, std::string("fwsim: bad value \"0256\" (0-255)\n")));
    EXPECT_EQ(set("contrast -1"), std::make_pair(1, std::string("fwsim: bad value \"-1\" (0-255)\n")));
    EXPECT_EQ(fb::read(board).contrast, 9);
}

} // namespace
