// The FPGA window and the local I/O input read through it.
#include "firmware/eventlogger.h"
#include "firmware/iolib.h"

#include "core/board.h"
#include "devices/eeprom.h"
#include "devices/fpga.h"
#include "fwtest.h"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <cerrno>
#include <vector>

namespace {

using fwsim::Board;

constexpr unsigned kEventLocalIo = 0x1E01009Eu;

// Fixture for a board that has local I/O. Feature bit 54 is written before InitFirmware; without
// it iolib_openLocalIO refuses, as the LocalIoFeature test shows.
struct LocalIo : ::testing::Test {
    fwtest::TempRoot root;
    Board board;
    void SetUp() override
    {
        board.init();
        fwsim::eeprom::set_features(board, fwsim::eeprom::feature_bitmap({ 54 }));
        ASSERT_EQ(InitFirmware(), 0);
    }
    // The window is process-wide state behind g_fdFpga, so a test that leaves it open would hand
    // it on to the next. Closing an already closed window is allowed.
    void TearDown() override { iolib_CloseFpga(); }
    std::vector<std::uint32_t> event_codes() const
    {
        std::vector<std::uint32_t> codes;
        for (const fwsim::Event& e : board.events())
            codes.push_back(e.code);
        return codes;
    }
};

TEST_F(LocalIo, ReadsTheInputBitOfTheWindow)
{
    // A marker value: 7 is neither 0 nor 1, so an unwanted write by the read below would show.
    int value = 7;
    // Before the window is mapped a read answers 0 and leaves the value word.
    EXPECT_EQ(iolib_readLocalIO(1, &value), 0);
    EXPECT_EQ(value, 7);

    int handle = 0;
    ASSERT_EQ(iolib_openLocalIO(&handle), 0);
    EXPECT_EQ(handle, 1);
    EXPECT_GE(g_fdFpga, 0);
    EXPECT_EQ(iolib_readLocalIO(1, &value), 0);
    EXPECT_EQ(value, 0);

    fwsim::fpga::set_local_input(board, true);
    EXPECT_EQ(iolib_readLocalIO(1, &value), 0);
    EXPECT_EQ(value, 1);
    std::vector<unsigned char> window = fwsim::fpga::window(board);
    ASSERT_EQ(window.size(), 448u);
    EXPECT_EQ(window[38], 0x00);
    EXPECT_EQ(window[39], 0x04); // big-endian word at 38, bit value 4

    // Only bit value 4 of that word counts.
    fwsim::fpga::set_local_input(board, false);
    std::vector<unsigned char> others(448, 0xFF);
    // 0xFB is 0xFF without 0x04: every other bit of the window is set, and the input must still
    // read 0.
    others[39] = 0xFB;
    fwtest::write_file(board.state_path("fpga1.bin"), std::string(others.begin(), others.end()));
    EXPECT_EQ(iolib_readLocalIO(1, &value), 0);
    EXPECT_EQ(value, 0);
    fwsim::fpga::set_local_input(board, true);
    EXPECT_EQ(iolib_readLocalIO(1, &value), 0);
    EXPECT_EQ(value, 1);

    // A second open reuses the open window.
    EXPECT_EQ(iolib_openLocalIO(&handle), 0);
    EXPECT_EQ(board.open_count("fpga1"), 1u);

    EXPECT_EQ(iolib_closeLocalIO(1), 0);
    EXPECT_EQ(g_fdFpga, -1);
    // After the close the read behaves as before the first open: it answers 0 and does not write,
    // so the marker 5 survives.
    value = 5;
    EXPECT_EQ(iolib_readLocalIO(1, &value), 0);
    EXPECT_EQ(value, 5);
    EXPECT_TRUE(event_codes().empty());
}

TEST_F(LocalIo, HandleOtherThanOneIsRefused)
{
    int handle = 0, value = 9;
    ASSERT_EQ(iolib_openLocalIO(&handle), 0);
    // 1 is the only handle ever handed out. Its neighbours and -1 must be refused by both
    // functions before they act.
    for (int h : { 0, 2, -1 }) {
        EXPECT_EQ(iolib_readLocalIO(h, &value), -1) << h;
        EXPECT_EQ(iolib_closeLocalIO(h), -1) << h;
    }
    EXPECT_EQ(value, 9);
    EXPECT_GE(g_fdFpga, 0); // none of them closed the window
    EXPECT_EQ(iolib_readLocalIO(1, nullptr), -1);
    EXPECT_EQ(iolib_openLocalIO(nullptr), -1);
}

TEST_F(LocalIo, NodeThatCannotBeOpened)
{
    // A failed open answers -1, leaves the handle at 0 and records one event with value 1. A
    // missing feature uses the same event code with value 2.
    board.fail_open("fpga1", EACCES, 1);
    int handle = 0;
    EXPECT_EQ(iolib_openLocalIO(&handle), -1);
    EXPECT_EQ(handle, 0);
    EXPECT_EQ(g_fdFpga, -1);
    EXPECT_EQ(event_codes(), std::vector<std::uint32_t>{ kEventLocalIo });
    EXPECT_EQ(board.events().at(0).value, 1u);

    board.remove_node("fpga1");
    EXPECT_EQ(iolib_OpenFpga(), -1);
    board.add_node("fpga1");

    // A node whose status cannot be read is not taken for the driver's window.
    board.fail_fstat("fpga1", EIO, 1);
    // By the time the status is read the node is already open, so an equal descriptor count shows
    // that the failure path closes it again.
    int before = fwtest::open_fd_count();
    EXPECT_EQ(iolib_OpenFpga(), -1);
    EXPECT_EQ(g_fdFpga, -1);
    EXPECT_EQ(fwtest::open_fd_count(), before);
    EXPECT_EQ(iolib_OpenFpga(), 0);
}

TEST_F(LocalIo, WindowThatCannotBeMappedClosesTheNode)
{
    board.fail_mmap("fpga1", ENOMEM, 1);
    int handle = 0;
    int before = fwtest::open_fd_count();
    // -2 separates a failed mapping from a failed open, which gives -1. The recorded event is the
    // same for both.
    EXPECT_EQ(iolib_openLocalIO(&handle), -2);
    EXPECT_EQ(g_fdFpga, -1);
    EXPECT_EQ(fwtest::open_fd_count(), before);
    ASSERT_EQ(board.events().size(), 1u);
    EXPECT_EQ(board.events()[0].code, kEventLocalIo);
    EXPECT_EQ(board.events()[0].value, 1u);
    int value = 3;
    EXPECT_EQ(iolib_readLocalIO(1, &value), 0);
    EXPECT_EQ(value, 3);
    // The next attempt maps it.
    EXPECT_EQ(iolib_openLocalIO(&handle), 0);
    EXPECT_EQ(handle, 1);
}

// Does not use the fixture, because that one sets feature bit 54. It therefore has to close the
// window itself at the end.
TEST(LocalIoFeature, BoardWithoutLocalIo)
{
    fwtest::TempRoot root;
    Board board;
    board.init(); // no feature bits
    ASSERT_EQ(InitFirmware(), 0);
    int handle = 0;
    EXPECT_EQ(iolib_openLocalIO(&handle), -1);
    EXPECT_EQ(handle, 0);
    // The feature is checked first, so the node is not even opened.
    EXPECT_EQ(board.open_count("fpga1"), 0u);
    ASSERT_EQ(board.events().size(), 1u);
    EXPECT_EQ(board.events()[0].code, kEventLocalIo);
    EXPECT_EQ(board.events()[0].value, 2u);
    // The window itself does not depend on the feature.
    EXPECT_EQ(iolib_OpenFpga(), 0);
    EXPECT_EQ(iolib_OpenFpga(), 0);
    EXPECT_EQ(board.open_count("fpga1"), 1u);
    EXPECT_EQ(iolib_CloseFpga(), 0);
    EXPECT_EQ(iolib_CloseFpga(), 0);
    EXPECT_EQ(g_fdFpga, -1);
}

} // namespace
