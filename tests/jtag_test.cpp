// The JTAG port: the pin requests in their order, the writable masks and request pairs, opening
// on demand, the printed failures, and the simulated TAP controller read through the pins.
#include "firmware/jtag.h"

#include "core/board.h"
#include "devices/board_services.h"
#include "devices/eeprom.h"
#include "fwtest.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

using fwsim::Board;
namespace ee = fwsim::eeprom;

class Jtag : public ::testing::Test {
protected:
    fwtest::TempRoot root;
    Board board;

    void use(std::vector<unsigned> bits, const std::string& description = "")
    {
        board.init();
        ee::set_features(board, ee::feature_bitmap(bits));
        if (!description.empty())
            fwtest::write_file(board.state_path("board.json"), description);
    }
    std::vector<unsigned long> requests()
    {
        std::vector<unsigned long> seen;
        for (const fwsim::Request& r : board.requests("jtag"))
            seen.push_back(r.request);
        return seen;
    }

    // One TCK cycle: TMS and TDI first, then the rising and the falling edge.
    void clock(int tms, int tdi)
    {
        mlv_jtag_out(g_ucPinTMS, static_cast<unsigned char>(tms));
        mlv_jtag_out(g_ucPinTDI, static_cast<unsigned char>(tdi));
        mlv_jtag_out(g_ucPinTCK, 1);
        mlv_jtag_out(g_ucPinTCK, 0);
    }
    // Shifts `n` bits of `in` through the data register from Run-Test/Idle; back in Run-Test/Idle.
    std::uint32_t shift_dr(std::uint32_t in, int n)
    {
        clock(1, 0);
        clock(0, 0);
        clock(0, 0);
        std::uint32_t out = 0;
        for (int i = 0; i < n; ++i) {
            if (mlv_jtag_in() & g_ucPinTDO)
                out |= 1u << i;
            clock(i == n - 1, (in >> i) & 1);
        }
        clock(1, 0);
        clock(0, 0);
        return out;
    }
    void reset_to_idle()
    {
        for (int i = 0; i < 5; ++i)
            clock(1, 0);
        clock(0, 0);
    }
};

TEST_F(Jtag, WithoutThePortNothingIsOpened)
{
    use({});
    EXPECT_EQ(mlv_jtag_start(), 0);
    EXPECT_EQ(mlv_jtag_out(g_ucPinTCK, 1), 0);
    EXPECT_EQ(mlv_jtag_in(), 0);
    EXPECT_EQ(mlv_jtag_end(), 0);
    EXPECT_EQ(board.open_count("jtag"), 0u);
    EXPECT_TRUE(requests().empty());
}

TEST_F(Jtag, LinesChangeInTheOrderTckTmsTdiReset)
{
    use({ 59 });
    EXPECT_EQ(mlv_jtag_out(0x07, 5), 1); // any value above 1 counts as 1
    EXPECT_EQ(requests(), (std::vector<unsigned long>{ 0x20006800, 0x20006802, 0x20006804 }));
    board.clear_requests();
    EXPECT_EQ(mlv_jtag_out(0x47, 0), 1);
    EXPECT_EQ(requests(), (std::vector<unsigned long>{ 0x20006801, 0x20006803, 0x20006805, 0x20006807 }));
    board.clear_requests();
    EXPECT_EQ(mlv_jtag_out(g_ucPinTRST_MLV, 1), 1);
    EXPECT_EQ(mlv_jtag_out(g_ucPinENABLE, 1), 1); // lines the library does not drive
    EXPECT_EQ(mlv_jtag_out(g_ucPinTRST | g_ucPinENABLE | g_ucPinTDO, 0), 1);
    EXPECT_EQ(requests(), (std::vector<unsigned long>{ 0x20006806 }));
    EXPECT_EQ(board.open_count("jtag"), 1u); // opened on demand, once
    EXPECT_EQ(mlv_jtag_in(), 0x40 | 0x20); // the reset line high, TDO pulled up
}

TEST_F(Jtag, MasksAndRequestPairsAreLookedUpAtEveryCall)
{
    use({ 59 });
    unsigned char tck = g_ucPinTCK;
    unsigned int tck_high = TCK_CMD[1];
    g_ucPinTCK = 0x80;
    TCK_CMD[1] = 0x20006809u;
    EXPECT_EQ(mlv_jtag_out(0x80, 1), 1);
    EXPECT_EQ(mlv_jtag_out(0x02, 1), 1); // the old TCK bit drives nothing now
    g_ucPinTCK = tck;
    TCK_CMD[1] = tck_high;
    EXPECT_EQ(mlv_jtag_out(0x02, 1), 1);
    EXPECT_EQ(requests(), (std::vector<unsigned long>{ 0x20006809, 0x20006800 }));
    EXPECT_EQ(board.requests("jtag")[0].result, -1); // the driver knows no request 9; nobody looks
}

TEST_F(Jtag, OpenAndCloseOnDemand)
{
    use({ 59 });
    EXPECT_EQ(mlv_jtag_start(), 0);
    EXPECT_EQ(mlv_jtag_start(), 0);
    EXPECT_EQ(board.open_count("jtag"), 1u);
    EXPECT_EQ(mlv_jtag_end(), 0);
    EXPECT_EQ(mlv_jtag_end(), 0);
    EXPECT_EQ(mlv_jtag_in(), 0x20);
    EXPECT_EQ(board.open_count("jtag"), 2u);
    EXPECT_EQ(mlv_jtag_end(), 0);
}

TEST_F(Jtag, FailuresArePrinted)
{
    use({ 59 });
    board.remove_node("jtag");
    std::string out = fwtest::capture_stdout([] {
        EXPECT_EQ(mlv_jtag_start(), -1);
        EXPECT_EQ(mlv_jtag_out(g_ucPinTCK, 1), 0);
        EXPECT_EQ(mlv_jtag_in(), 0);
    });
    EXPECT_EQ(out, "Jtag open failed err = 2\nJtag open failed err = 2\nJtag open failed err = 2\n");
    board.add_node("jtag");
    board.fail_request("jtag", 0x40016808ul, -1, EIO, 1);
    out = fwtest::capture_stdout([] { EXPECT_EQ(mlv_jtag_in(), 0); });
    EXPECT_EQ(out, "[mlv_jtag_in] Error -1 in ioctl\n");
    board.fail_request("jtag", 0x20006800ul, -1, EIO, 1);
    out = fwtest::capture_stdout([] { EXPECT_EQ(mlv_jtag_out(g_ucPinTCK, 1), 1); }); // not looked at
    EXPECT_EQ(out, "");
}

TEST_F(Jtag, TheIdcodeReadThroughThePinsIsTheBoards)
{
    use({ 59 }, R"({"jtag": {"idcode": "0x0BADC0DF"}})");
    ASSERT_EQ(mlv_jtag_start(), 0);
    mlv_jtag_out(g_ucPinTCK, 0);
    reset_to_idle();
    EXPECT_EQ(shift_dr(0, 32), 0x0BADC0DFu);
    EXPECT_EQ(fwsim::jtag::status(board).state, "Run-Test/Idle");

    // Shifting 64 bits shows the register: the IDCODE, then what went in at TDI.
    clock(1, 0);
    clock(0, 0);
    clock(0, 0);
    std::uint64_t out = 0;
    for (int i = 0; i < 64; ++i) {
        if (mlv_jtag_in() & g_ucPinTDO)
            out |= std::uint64_t{ 1 } << i;
        clock(i == 63, i >= 32 ? 0 : (0x12345678u >> i) & 1);
    }
    EXPECT_EQ(out, 0x123456780BADC0DFull);
    mlv_jtag_end();
}

TEST_F(Jtag, BypassAfterAnInstructionScan)
{
    use({ 59 }, R"({"jtag": {"idcode": 305419897}})");
    mlv_jtag_out(g_ucPinTCK, 0);
    reset_to_idle();
    // Shift-IR: 1111 (BYPASS); the captured instruction comes out as 0001.
    clock(1, 0);
    clock(1, 0);
    clock(0, 0);
    clock(0, 0);
    unsigned captured = 0;
    for (int i = 0; i < 4; ++i) {
        if (mlv_jtag_in() & g_ucPinTDO)
            captured |= 1u << i;
        clock(i == 3, 1);
    }
    clock(1, 0); // Update-IR
    clock(0, 0);
    EXPECT_EQ(captured, 0x1u);
    EXPECT_EQ(fwsim::jtag::status(board).instruction, fwsim::jtag::kBypassInstruction);
    // BYPASS is one bit that starts at 0: the data come out one clock later.
    EXPECT_EQ(shift_dr(0xA5, 9), 0xA5u << 1);
    // Test-Logic-Reset selects the IDCODE again.
    reset_to_idle();
    EXPECT_EQ(shift_dr(0, 32), 305419897u);
}

} // namespace
