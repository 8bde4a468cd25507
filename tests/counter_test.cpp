// Counter, encoder and gateway modules: their values copied unchanged into the caller's record.
// fwtest-sysv
#include "firmware/iolib.h"

#include "iomodules_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

using namespace iomodules;

// Hex digits of n bytes counting up from `first`.
std::string hex_bytes(unsigned first, std::size_t n)
{
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
        // Two hex digits and the terminating zero; the mask below keeps every value to two digits,
        // so 0x100 would print as 00.
        char b[3];
        std::snprintf(b, sizeof b, "%02X", static_cast<unsigned>((first + i) & 0xFF));
        s += b;
    }
    return s;
}

// Module 201: a counter, two encoders and a gateway, with data bytes counting up from 0x10.
struct Counters : IoBoard {
    int h = 0;
    void SetUp() override
    {
        // The order of these entries matters: the tests address them by position, counted from 1,
        // so the counter is 1, the encoders 2 and 3 and the gateway 4.
        builder.bus(2)
            .module(0x0030)
            .input(0x0100, 0x01020304)
            .input(0x0110, 0xF1F2F3F4)
            .input_entry({ { "type", 0x0115 }, { "data", hex_bytes(0x10, 60) } })
            .input_entry({ { "type", 0x0500 }, { "data", hex_bytes(0x60, 48) } });
        // A fatal failure inside start() ends SetUp here, before a module is opened on a board
        // that did not start.
        ASSERT_NO_FATAL_FAILURE(start());
        h = open_module(201);
    }
};

TEST_F(Counters, CounterAndEncoderWords)
{
    Record r;
    ASSERT_EQ(iolib_read0100C(h, 1, r.data()), 0);
    // A fresh record is filled with 0xEE, so the two bytes on either side show that exactly four
    // are written, at offset 8, high byte first.
    EXPECT_EQ(bytes_of(r.data() + 6, 8), (Bytes{ 0xEE, 0xEE, 1, 2, 3, 4, 0xEE, 0xEE }));
    ASSERT_EQ(iolib_read0110E(h, 2, r.data()), 0);
    EXPECT_EQ(bytes_of(r.data() + 6, 8), (Bytes{ 0xEE, 0xEE, 0xF1, 0xF2, 0xF3, 0xF4, 0xEE, 0xEE }));
    // The bus driver's updates show at the next read.
    fwsim::io::put32(input(201, 1), 0xCAFEF00D);
    ASSERT_EQ(iolib_read0100C(h, 1, r.data()), 0);
    EXPECT_EQ(r.word32(8), 0xCAFEF00Du);
    // Each reader checks its own type.
    EXPECT_EQ(iolib_read0100C(h, 2, r.data()), -36);
    EXPECT_EQ(iolib_read0110E(h, 1, r.data()), -36);
    EXPECT_EQ(iolib_read0110E(h, 3, r.data()), -36);
    EXPECT_EQ(iolib_read0100C(h, 0, r.data()), -36);
    EXPECT_EQ(iolib_read0100C(h, 5, r.data()), -36);
    EXPECT_EQ(iolib_read0100C(h, 1, nullptr), -37);
    EXPECT_EQ(iolib_read0110E(h, 2, nullptr), -37);
    EXPECT_TRUE(board.events().empty());
}

TEST_F(Counters, EncoderWordsThreeToFourteen)
{
    Record r;
    ASSERT_EQ(iolib_read0115E(h, 3, r.data()), 0);
    // The 60 data bytes are 15 words; words 0 to 2 are skipped and the other 48 bytes, 0x1C to
    // 0x4B, land at offsets 8 to 55.
    Bytes want(8, 0xEE);
    for (unsigned i = 0; i < 48; ++i)
        want.push_back(static_cast<unsigned char>(0x10 + 12 + i));
    want.resize(64, 0xEE);
    EXPECT_EQ(Bytes(r.bytes.begin(), r.bytes.end()), want);
    EXPECT_EQ(iolib_read0115E(h, 4, r.data()), -36);
    EXPECT_EQ(iolib_read0115E(h, 3, nullptr), -37);
}

TEST_F(Counters, GatewayBlockBySelector)
{
    for (std::uint32_t k = 0; k < 4; ++k) {
        Record r;
        // The word at offset 8 is an input here: it selects one of four 12-byte blocks and stays
        // in place, with the data after it. Selector 2 gives 0x78 to 0x83.
        r.set32(8, k);
        ASSERT_EQ(iolib_read0500GX(h, 4, r.data()), 0) << k;
        Bytes want(8, 0xEE);
        for (unsigned b : { 0u, 0u, 0u, k })
            want.push_back(static_cast<unsigned char>(b));
        for (unsigned i = 0; i < 12; ++i)
            want.push_back(static_cast<unsigned char>(0x60 + 12 * k + i));
        want.resize(64, 0xEE);
        EXPECT_EQ(Bytes(r.bytes.begin(), r.bytes.end()), want) << k;
    }
    // 0x100 has a zero low byte, so its refusal shows that the whole word is checked.
    for (std::uint32_t k : { 4u, 0x100u, 0xFFFFFFFFu }) {
        Record r;
        r.set32(8, k);
        Record before = r;
        EXPECT_EQ(iolib_read0500GX(h, 4, r.data()), -24) << k;
        EXPECT_EQ(r.bytes, before.bytes);
    }
    Record r;
    r.set32(8, 0);
    EXPECT_EQ(iolib_read0500GX(h, 3, r.data()), -36);
    EXPECT_EQ(iolib_read0500GX(h, 4, nullptr), -37);
}

TEST_F(Counters, StatusCheckComesFirst)
{
    Record r;
    set_bus_field(2, fw::io::kBusState, 4096);
    EXPECT_EQ(iolib_read0100C(h, 1, r.data()), -39);
    // Entry 0 and the null record would give -36 or -37 on a running bus; -39 proves the order of
    // the checks.
    EXPECT_EQ(iolib_read0115E(h, 0, nullptr), -39);
    set_bus_field(2, fw::io::kBusState, 2048);
    EXPECT_EQ(iolib_read0500GX(h, 4, r.data()), -14);
    // Back to the state in which reads pass, so that -44 can only come from the watchdog bit set
    // on bus 0.
    set_bus_field(2, fw::io::kBusState, 1024);
    set_bus_field(0, fw::io::kBusCtrlBits, fw::io::kCtrlWatchdogExpired);
    EXPECT_EQ(iolib_read0110E(h, 2, r.data()), -44);
    EXPECT_EQ(r.bytes, Record().bytes);
}

} // namespace
