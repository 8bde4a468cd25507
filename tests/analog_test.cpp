// Analog modules: raw readers and writers, the scaled members over their whole input range, the
// 0x0222/0x8222 multi-value channels and their configuration.
// fwtest-sysv
#include "firmware/iolib.h"

#include "iomodules_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>

namespace {

using namespace iomodules;
using fwsim::io::get32;

// These codes tell apart which semaphore step failed: finding the set, taking the lock or
// releasing it.
constexpr unsigned kEvSemGet = 0x1E02009F, kEvSemLock = 0x1E0200A0, kEvSemUnlock = 0x1E0200A1;

// Module 101: raw inputs and the 0x8220 output; module 102: two multi-value inputs, a 0x8222
// output paired with input 1, and a 0x8220 output at number 2 (no pair for input 2).
struct Analog : IoBoard {
    int aio = 0, multi = 0;
    // The layout has to be complete before start(), and modules can be opened only after it. The
    // assertion wrapper is needed because a fatal failure inside start() would otherwise return
    // from start() alone and let the setup go on.
    void SetUp() override
    {
        // Module numbers are the bus times 100 plus the position on it, hence 101. Inputs and
        // outputs are numbered separately from 1, so the 0x0230 is input 4 while the 0x8220 is
        // output 1. The tests rely on this order.
        builder.bus(1)
            .module(0x0020)
            .input(0x0200, 0xA5)
            .input(0x0201, 0x89ABCDEF)
            .input(0x0220, 0x8001)
            .input(0x0230, 0x01020304)
            .output(0x8220, 0x1111, 0x2222);
        builder.bus(1).module(0x0021).input(0x0222).input(0x0222).output(0x8222).output(0x8220);
        ASSERT_NO_FATAL_FAILURE(start());
        aio = open_module(101);
        multi = open_module(102);
    }
};

// The rule as written: double-precision quotient, rounded to single, truncated toward zero.
int rule(int input, int factor, int divisor)
{
    // The product comes before the division and is exact in a double, since even 32768 * 32767 is
    // far below 2^53. The quotient is therefore rounded once here and once more to single.
    volatile double quotient = static_cast<double>(input) * factor / divisor;
    volatile float single = static_cast<float>(quotient);
    return static_cast<int>(std::trunc(static_cast<double>(single)));
}

// Serves both for the inputs put into a record and for the expected results, as both are held as
// 16-bit two's complement: -1 becomes 0xFFFF.
std::uint16_t low16(int v)
{
    return static_cast<std::uint16_t>(v & 0xFFFF);
}

TEST_F(Analog, RawReadersCopyTheirWidth)
{
    // A new Record is filled with 0xEE, so a byte written outside the value's own width shows up.
    // Values start at byte 8, most significant byte first.
    Record r;
    ASSERT_EQ(iolib_read0200A(aio, 1, r.data()), 0);
    EXPECT_EQ(bytes_of(r.data(), 10), (Bytes{ 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xA5, 0xEE }));
    ASSERT_EQ(iolib_read0201A(aio, 2, r.data()), 0);
    EXPECT_EQ(bytes_of(r.data() + 8, 5), (Bytes{ 0x89, 0xAB, 0xCD, 0xEF, 0xEE }));
    // A second record is needed because the 4-byte read has overwritten bytes 8 to 11 of r, and
    // byte 10 could no longer show that the 2-byte reader stops in time.
    Record s;
    ASSERT_EQ(iolib_read0220A(aio, 3, s.data()), 0);
    EXPECT_EQ(bytes_of(s.data() + 7, 4), (Bytes{ 0xEE, 0x80, 0x01, 0xEE }));
    ASSERT_EQ(iolib_read0230A(aio, 4, s.data()), 0);
    EXPECT_EQ(bytes_of(s.data() + 7, 6), (Bytes{ 0xEE, 0x01, 0x02, 0x03, 0x04, 0xEE }));
    // Each reader checks its own type.
    EXPECT_EQ(iolib_read0201A(aio, 4, s.data()), -36);
    EXPECT_EQ(iolib_read0230A(aio, 2, s.data()), -36);
    // Number 5 is past the four inputs and 0 is below the first; both give the same -36 as a wrong
    // type.
    EXPECT_EQ(iolib_read0200A(aio, 5, s.data()), -36);
    EXPECT_EQ(iolib_read0220A(aio, 0, s.data()), -36);
    EXPECT_EQ(iolib_read0220A(aio, 3, nullptr), -37);
    // Neither the successful reads nor the refused ones may report an event.
    EXPECT_TRUE(board.events().empty());
}

TEST_F(Analog, ScaledWriterOverTheWholeInputRange)
{
    unsigned char* data = output(101, 1);
    Record r;
    for (int x = -32768; x <= 32767; ++x) {
        r.set16(8, low16(x));
        ASSERT_EQ(iolib_write8220A(aio, 1, r.data()), 0);
        int limited = x > 10000 ? 10000 : x < -10000 ? -10000 : x;
        // The output word holds the value in its upper half and the default in its lower half, so
        // the shift isolates what the writer stored.
        ASSERT_EQ(get32(data) >> 16, low16(rule(limited, 32767, 10000))) << x;
    }
    EXPECT_EQ(get32(data), 0x7FFF2222u); // the last input, 32767, limited to 10000; the default is left
    struct Case {
        int in;
        // Negative results appear as their 16-bit pattern: 0x8001 is -32767.
        std::uint16_t out;
    } documented[]
        = { { 20000, 0x7FFF }, { 10000, 0x7FFF }, { -10000, 0x8001 }, { -20000, 0x8001 }, { 1, 3 }, { 5000, 16383 } };
    for (const Case& c : documented) {
        r.set16(8, low16(c.in));
        ASSERT_EQ(iolib_write8220A(aio, 1, r.data()), 0);
        EXPECT_EQ(get32(data) >> 16, c.out) << c.in;
    }
}

TEST_F(Analog, RawWriterAndDefaultSetter)
{
    unsigned char* data = output(101, 1);
    Record r;
    r.set16(8, 0xFEDC);
    // The raw writer stores 0xFEDC unscaled and leaves the default 0x2222 alone. The default
    // setter below does the reverse, so each half of the word shows which call changed it.
    ASSERT_EQ(iolib_write8220B(aio, 1, r.data()), 0);
    EXPECT_EQ(get32(data), 0xFEDC2222u);
    r.set16(8, 0x0BCD);
    ASSERT_EQ(iolib_setdefault8220A(aio, 1, r.data()), 0);
    EXPECT_EQ(get32(data), 0xFEDC0BCDu);
    EXPECT_EQ(fwtest::semaphore_value(key, 0), 1); // the write lock is free again
    // Module 101 has a single output, so number 2 is refused in the same way as a wrong type.
    EXPECT_EQ(iolib_setdefault8220A(aio, 2, r.data()), -36);
    EXPECT_EQ(iolib_write8220B(multi, 1, r.data()), -36); // a 0x8222 channel
    EXPECT_EQ(iolib_write8220A(aio, 1, nullptr), -37);
    EXPECT_EQ(iolib_setdefault8220A(aio, 1, nullptr), -37);
}

TEST_F(Analog, OnlyTheDefaultSetterTakesTheWriteLock)
{
    unsigned char* data = output(101, 1);
    Record r;
    r.set16(8, 0x0101);
    // Every semaphore operation fails: the writers do not notice.
    fwtest::fail_semop(EINVAL, -1, 0, -1);
    fwtest::fail_semget(EINVAL, -1);
    EXPECT_EQ(iolib_write8220B(aio, 1, r.data()), 0);
    // This scaled write follows the raw one and replaces its 0x0101, which is why the later check
    // expects 0x034A.
    EXPECT_EQ(iolib_write8220A(aio, 1, r.data()), 0);
    // The multi-value record has a different form: the value number is in bytes 8 to 11 and the
    // value itself in bytes 12 and 13.
    r.set32(8, 1);
    r.set16(12, 100);
    EXPECT_EQ(iolib_write8222A(multi, 1, r.data()), 0);
    EXPECT_TRUE(board.events().empty());
    fwtest::clear_sem_faults();
    EXPECT_EQ(get32(data), 0x034A2222u); // 257 * 32767 / 10000 = 842.1

    r.set16(8, 0x4444);
    // The -1 selects the semaphore operation that takes the lock. It fails before anything is
    // written, so the default stays 0x2222.
    fwtest::fail_semop(EACCES, 0, -1, 1);
    EXPECT_EQ(iolib_setdefault8220A(aio, 1, r.data()), -30);
    EXPECT_EQ(get32(data) & 0xFFFF, 0x2222u);
    // The +1 selects the release, which comes after the write. A result of -31 therefore does not
    // mean that the default is unchanged.
    fwtest::fail_semop(EACCES, 0, +1, 1);
    EXPECT_EQ(iolib_setdefault8220A(aio, 1, r.data()), -31);
    EXPECT_EQ(get32(data) & 0xFFFF, 0x4444u); // the change was made
    // The list covers both failed calls in order; the earlier writers added nothing to it.
    EXPECT_EQ(events(), (EventList{ { kEvSemLock, 0 }, { kEvSemUnlock, 0 } }));
    fwtest::clear_sem_faults();
}

using AnalogSemaphores = IoBoard;

TEST_F(AnalogSemaphores, DefaultSetterWithoutTheSet)
{
    builder.bus(0).module(0x20).output(0x8220, 0, 0x5555);
    ASSERT_NO_FATAL_FAILURE(start());
    int h = open_module(1);
    // The set is removed after the module is open, so the failure arises in the setter's own
    // lookup. That gives -29 rather than the -30 of a failed lock, and the default is not written.
    fwtest::remove_io_semaphore_sets();
    Record r;
    r.set16(8, 0x0001);
    EXPECT_EQ(iolib_setdefault8220A(h, 1, r.data()), -29);
    EXPECT_EQ(get32(output(1, 1)), 0x00005555u);
    EXPECT_EQ(events(), (EventList{ { kEvSemGet, 0 } }));
}

TEST_F(Analog, MultiValueReadersOverTheWholeInputRange)
{
    unsigned char* data = input(102, 1);
    Record r;
    for (int x = -32768; x <= 32767; ++x) {
        // Cycles through all 31 values while x runs over its range. Adding 32768 first keeps the
        // operand of % from being negative; x = -32768 uses value 1 and x = -32737 starts again at
        // 1.
        unsigned k = 1 + static_cast<unsigned>(x + 32768) % 31;
        // Value k is two bytes wide and starts at byte 2 * (k - 1) of the input data.
        fwsim::io::put_value(data + 2 * (k - 1), 2, low16(x));
        r.set32(8, k);
        ASSERT_EQ(iolib_read0222A_V(multi, 1, r.data()), 0);
        ASSERT_EQ(r.word16(12), low16(rule(x, 10000, 32768))) << x;
        // The same record serves again without setting k, which works because the readers leave
        // the value number in place.
        ASSERT_EQ(iolib_read0222A_A(multi, 1, r.data()), 0);
        ASSERT_EQ(r.word16(12), low16(rule(x, 20000, 32768))) << x;
    }
    // The last pass has 65535 % 31 = 1, so k is 2. Together with the next two checks this shows
    // that bytes 12 and 13 are the reader's whole output.
    EXPECT_EQ(r.word32(8), 1 + 65535u % 31);
    EXPECT_EQ(bytes_of(r.data(), 8), Bytes(8, 0xEE));
    EXPECT_EQ(bytes_of(r.data() + 14, 4), Bytes(4, 0xEE));

    struct Case {
        int raw;
        // Both readers scale the same raw value, with full scale at 10000 and 20000: 3277 gives
        // 1000.06 and 2000.12, truncated to 1000 and 2000.
        int volts, amps;
    } documented[] = { { -1, 0, 0 }, { 3277, 1000, 2000 }, { -32768, -10000, -20000 }, { 32767, 9999, 19999 } };
    for (const Case& c : documented) {
        fwsim::io::put_value(data + 2 * 30, 2, low16(c.raw)); // value 31
        r.set32(8, 31);
        ASSERT_EQ(iolib_read0222A_V(multi, 1, r.data()), 0);
        EXPECT_EQ(static_cast<std::int16_t>(r.word16(12)), c.volts) << c.raw;
        ASSERT_EQ(iolib_read0222A_A(multi, 1, r.data()), 0);
        EXPECT_EQ(static_cast<std::int16_t>(r.word16(12)), c.amps) << c.raw;
    }
}

TEST_F(Analog, MultiValueIndexOutOfRange)
{
    // 0 and 32 lie just outside the range 1 to 31. 0x80000001 is negative as a signed number, and
    // doubling it for an offset wraps to 2 in 32 bits, so a check on a converted or doubled index
    // could miss it.
    for (std::uint32_t k : { 0u, 32u, 0x80000001u }) {
        Record r;
        r.set32(8, k);
        Record before = r;
        EXPECT_EQ(iolib_read0222A_V(multi, 1, r.data()), -23) << k;
        EXPECT_EQ(iolib_read0222A_A(multi, 1, r.data()), -23) << k;
        EXPECT_EQ(r.bytes, before.bytes);
    }
    // A 0x8222 has four outputs, so 5 is the first number too high.
    for (std::uint32_t k : { 0u, 5u }) {
        Record r;
        r.set32(8, k);
        r.set16(12, 1000);
        // 144 bytes reach to the end of output 4, so the comparison covers the configuration as
        // well as the outputs.
        Bytes out = bytes_of(output(102, 1), 144);
        EXPECT_EQ(iolib_write8222A(multi, 1, r.data()), -23) << k;
        EXPECT_EQ(bytes_of(output(102, 1), 144), out);
    }
    Record r;
    // With a valid value number in the record, the results below come from the channel and record
    // checks alone.
    r.set32(8, 1);
    EXPECT_EQ(iolib_read0222A_V(aio, 1, r.data()), -36);
    EXPECT_EQ(iolib_write8222A(multi, 2, r.data()), -36);
    EXPECT_EQ(iolib_read0222A_A(multi, 3, r.data()), -36);
    EXPECT_EQ(iolib_read0222A_V(multi, 1, nullptr), -37);
}

TEST_F(Analog, MultiValueWriterOverTheWholeInputRange)
{
    unsigned char* data = output(102, 1);
    Record r;
    for (int x = -32768; x <= 32767; ++x) {
        // Cycles through the four outputs, so each of them sees a quarter of the input range.
        unsigned k = 1 + static_cast<unsigned>(x + 32768) % 4;
        r.set32(8, k);
        r.set16(12, low16(x));
        ASSERT_EQ(iolib_write8222A(multi, 1, r.data()), 0);
        int v = rule(x, 32768, 10000);
        // The limit applies to the scaled result, not to the input as for the 0x8220. An input of
        // 10000 scales to 32768, whose low 16 bits would read as -32768 without it.
        int want = v > 32767 ? 32767 : v < -32768 ? -32768 : v;
        // 134 + 2 * k gives byte 136 for output 1 and byte 142 for output 4.
        ASSERT_EQ(get32(data + 134 + 2 * k) >> 16, low16(want)) << x;
        if (x >= -10000 && x <= 9999) {
            ASSERT_EQ(want, v) << x; // no limiting needed in the documented range
        }
    }
    // Full scale and beyond: the end of the range, never a sign flip.
    struct Case {
        int in;
        std::uint16_t out;
    } documented[] = { { 9999, 32764 }, { 10000, 0x7FFF }, { 32767, 0x7FFF }, { -10000, 0x8000 }, { -10001, 0x8000 },
        { -32768, 0x8000 }, { 1, 3 }, { 0, 0 } };
    for (const Case& c : documented) {
        r.set32(8, 4);
        r.set16(12, low16(c.in));
        ASSERT_EQ(iolib_write8222A(multi, 1, r.data()), 0);
        EXPECT_EQ(fwsim::io::get_value(data + 142, 2), c.out) << c.in;
    }
    // Outputs 1-4 lie at 136, 138, 140, 142; the configuration before them is untouched.
    EXPECT_EQ(bytes_of(data, 136), Bytes(136, 0));
}

// The configuration tables of a pair: entry s at input data 64 + 4 (s - 1) and output data
// 4 (s - 1); counts at input 192 and output 128.
struct Config : Analog {
    // A pair is an input and an output with the same number on one module, here input 1 and output
    // 1 of module 102.
    unsigned char* in() { return input(102, 1); }
    unsigned char* out() { return output(102, 1); }
    Bytes entry_in(unsigned s) { return bytes_of(in() + 64 + 4 * (s - 1), 4); }
    Bytes entry_out(unsigned s) { return bytes_of(out() + 4 * (s - 1), 4); }
    std::uint32_t count_in() { return get32(in() + 192); }
    std::uint32_t count_out() { return get32(out() + 128); }
    // Packs the record for command 1: k as a 32-bit number at byte 8, then first, second and slot
    // as single bytes from byte 16. Values are passed on unchecked, so the tests can also send bad
    // ones and compare the returned code.
    int set_entry(std::uint32_t k, unsigned first, unsigned second, unsigned slot)
    {
        Record r;
        r.set32(8, k);
        r.bytes[16] = static_cast<unsigned char>(first);
        r.bytes[17] = static_cast<unsigned char>(second);
        r.bytes[18] = static_cast<unsigned char>(slot);
        return iolib_ctrl0222A(multi, 1, 1, r.data());
    }
};

TEST_F(Config, SetEntryRaisesTheCountsOnly)
{
    // Byte 3 of an entry is not the library's.
    in()[64 + 4 * 4 + 3] = 0x77;
    out()[4 * 4 + 3] = 0x66;
    // first and second are stored less one and k as it is: 3, 4 and 7 become 2, 3 and 7. The same
    // entry goes to the input and output tables, and both counts rise to the slot number, 5.
    ASSERT_EQ(set_entry(7, 3, 4, 5), 0);
    EXPECT_EQ(entry_in(5), (Bytes{ 2, 3, 7, 0x77 }));
    EXPECT_EQ(entry_out(5), (Bytes{ 2, 3, 7, 0x66 }));
    EXPECT_EQ(count_in(), 5u);
    EXPECT_EQ(count_out(), 5u);
    // Slot 2 lies below the current count, so the entry is written but the counts stay at 5.
    ASSERT_EQ(set_entry(31, 32, 1, 2), 0);
    EXPECT_EQ(entry_in(2), (Bytes{ 31, 0, 31, 0 }));
    EXPECT_EQ(entry_out(2), (Bytes{ 31, 0, 31, 0 }));
    EXPECT_EQ(count_in(), 5u);
    EXPECT_EQ(count_out(), 5u);
    // The count is the highest slot set, not the number of entries: it becomes 32 although three
    // slots have been written.
    ASSERT_EQ(set_entry(1, 1, 1, 32), 0);
    EXPECT_EQ(count_in(), 32u);
    EXPECT_EQ(count_out(), 32u);
    // The raw values and the outputs are not touched.
    EXPECT_EQ(bytes_of(in(), 64), Bytes(64, 0));
    // Bytes 132 to 143 follow the output count and include the four outputs from byte 136 on.
    EXPECT_EQ(bytes_of(out() + 132, 12), Bytes(12, 0));
}

TEST_F(Config, SetEntryRangeChecksInTheirOrder)
{
    // The order of the checks is k, first, second, slot. Rows that break two rules show it through
    // the code returned: k = 32 with first = 0 gives -23, not -24, and second = 33 with slot = 0
    // gives -24, not -23.
    struct Case {
        std::uint32_t k;
        unsigned first, second, slot;
        int result;
    } cases[] = {
        { 0, 1, 1, 1, -23 },
        { 32, 0, 1, 1, -23 }, // k before first
        { 1, 0, 1, 1, -24 },
        { 1, 33, 1, 1, -24 },
        { 1, 1, 0, 1, -24 },
        { 1, 1, 33, 0, -24 }, // second before slot
        { 1, 1, 1, 0, -23 },
        { 1, 1, 1, 33, -23 },
        { 0x80000001u, 1, 1, 1, -23 },
    };
    // 196 and 144 bytes take in the counts at 192 and 128, so a refused entry that still raised a
    // count would be noticed.
    Bytes in_before = bytes_of(in(), 196), out_before = bytes_of(out(), 144);
    for (const Case& c : cases)
        EXPECT_EQ(set_entry(c.k, c.first, c.second, c.slot), c.result)
            << c.k << ' ' << c.first << ' ' << c.second << ' ' << c.slot;
    EXPECT_EQ(bytes_of(in(), 196), in_before);
    EXPECT_EQ(bytes_of(out(), 144), out_before);
}

TEST_F(Config, DefaultAndClear)
{
    // Slot 20 lies beyond the sixteen default entries and sets the counts to 20, which lets the
    // checks below show what the default command leaves and what it resets.
    ASSERT_EQ(set_entry(9, 9, 9, 20), 0);
    Record r;
    ASSERT_EQ(iolib_ctrl0222A(multi, 1, 3, r.data()), 0);
    for (unsigned i = 0; i < 16; ++i) {
        // Default entry s holds s - 1 twice and then s, which is first = second = k = s in the
        // stored form.
        auto b = static_cast<unsigned char>(i);
        EXPECT_EQ(entry_in(i + 1), (Bytes{ b, b, static_cast<unsigned char>(i + 1), 0 })) << i;
        EXPECT_EQ(entry_out(i + 1), (Bytes{ b, b, static_cast<unsigned char>(i + 1), 0 })) << i;
    }
    EXPECT_EQ(entry_in(20), (Bytes{ 8, 8, 9, 0 })); // entries 17-32 stay
    // The counts fall from 20 to 16, so this command sets them outright, whereas setting an entry
    // can only raise them.
    EXPECT_EQ(count_in(), 16u);
    EXPECT_EQ(count_out(), 16u);

    // Byte 3 is marked differently in the two tables, so clearing it or copying it from one table
    // to the other would show.
    for (unsigned s = 1; s <= 32; ++s) {
        in()[64 + 4 * (s - 1) + 3] = 0x5A;
        out()[4 * (s - 1) + 3] = 0xA5;
    }
    ASSERT_EQ(iolib_ctrl0222A(multi, 1, 4, r.data()), 0);
    for (unsigned s = 1; s <= 32; ++s) {
        EXPECT_EQ(entry_in(s), (Bytes{ 0, 0, 0, 0x5A })) << s;
        EXPECT_EQ(entry_out(s), (Bytes{ 0, 0, 0, 0xA5 })) << s;
    }
    EXPECT_EQ(count_in(), 0u);
    EXPECT_EQ(count_out(), 0u);
    // Default after clear: entries 17-32 stay cleared.
    ASSERT_EQ(iolib_ctrl0222A(multi, 1, 3, r.data()), 0);
    EXPECT_EQ(entry_in(17), (Bytes{ 0, 0, 0, 0x5A }));
    EXPECT_EQ(entry_out(32), (Bytes{ 0, 0, 0, 0xA5 }));
    // The default command also leaves byte 3 alone, here in an entry that it rewrites.
    EXPECT_EQ(entry_in(16), (Bytes{ 15, 15, 16, 0x5A }));
}

TEST_F(Config, CommandsAndChecks)
{
    Record r;
    Bytes in_before = bytes_of(in(), 196), out_before = bytes_of(out(), 144);
    // Command 2 is accepted, and the comparison below shows that it changes neither table nor
    // count.
    EXPECT_EQ(iolib_ctrl0222A(multi, 1, 2, r.data()), 0);
    for (unsigned command : { 0u, 5u, 7u, 0xFFFFFFFFu })
        EXPECT_EQ(iolib_ctrl0222A(multi, 1, command, r.data()), -12) << command;
    EXPECT_EQ(bytes_of(in(), 196), in_before);
    EXPECT_EQ(bytes_of(out(), 144), out_before);
    // The channel checks come first: number 0 before the record, then the pair.
    EXPECT_EQ(iolib_ctrl0222A(multi, 0, 7, nullptr), -36);
    // A missing record is reported ahead of the unknown command.
    EXPECT_EQ(iolib_ctrl0222A(multi, 1, 7, nullptr), -37);
    EXPECT_EQ(iolib_ctrl0222A(multi, 2, 7, r.data()), -36); // output 2 is a 0x8220
    EXPECT_EQ(iolib_ctrl0222A(multi, 3, 7, r.data()), -36); // no input 3
    EXPECT_EQ(iolib_ctrl0222A(aio, 1, 7, r.data()), -36); // input 1 is a 0x0200
    // The status check before everything.
    set_bus_field(1, fw::io::kBusState, 128);
    EXPECT_EQ(iolib_ctrl0222A(multi, 0, 7, nullptr), -38);
    EXPECT_EQ(iolib_read0222A_V(multi, 1, r.data()), -38);
    EXPECT_EQ(iolib_write8220A(aio, 1, r.data()), -38);
    EXPECT_EQ(iolib_ctrl0222A(0, 1, 1, r.data()), -42);
    // The list spans every call in this test, so one more event from any of the refusals would
    // break the comparison.
    EXPECT_EQ(events(), (EventList{ { 0x1E0200A4, 0 } }));
}

// Uses no board fixture, so nothing has been started and -4 comes back whatever the handle. The
// last check compares with a new record to show that nothing was written.
TEST(AnalogStart, NotStarted)
{
    Record r;
    EXPECT_EQ(iolib_read0220A(0x1000, 1, r.data()), -4);
    EXPECT_EQ(iolib_write8222A(0x1000, 1, r.data()), -4);
    EXPECT_EQ(iolib_ctrl0222A(0x1000, 1, 1, r.data()), -4);
    EXPECT_EQ(r.bytes, Record().bytes);
}

} // namespace

namespace {

// The board description gives a multi-value pair its raw values, configuration and outputs.
struct AnalogDescription : IoBoard {
    void SetUp() override
    {
        // The entries are given separately for input and output, so the two tables can differ
        // here, unlike after command 1, which writes both. An entry is listed as first, second, k
        // and takes its slot from its place in the list.
        builder.bus(3)
            .module(0x0021)
            .input_entry({ { "type", 0x0222 }, { "values", { -1, 3277, 65535 } },
                { "entries", { { 1, 2, 3 }, { 32, 32, 31 } } } })
            .output_entry({ { "type", 0x8222 }, { "entries", { { 4, 5, 6 } } }, { "outputs", { 1, -2, 3, 0x7FFF } } });
        ASSERT_NO_FATAL_FAILURE(start());
    }
};

TEST_F(AnalogDescription, PairFromTheDescription)
{
    const unsigned char* in = input(301, 1);
    const unsigned char* out = output(301, 1);
    // -1 and 65535 are two spellings of the same raw value, 0xFFFF; 3277 is 0x0CCD. The fourth
    // value is not in the description and stays 0.
    EXPECT_EQ(bytes_of(in, 8), (Bytes{ 0xFF, 0xFF, 0x0C, 0xCD, 0xFF, 0xFF, 0, 0 }));
    // The description counts first and second from 1 and the table from 0, so 32, 32, 31 is stored
    // as 31, 31, 31. The counts checked here equal the lengths of the lists.
    EXPECT_EQ(bytes_of(in + 64, 8), (Bytes{ 0, 1, 3, 0, 31, 31, 31, 0 }));
    EXPECT_EQ(get32(in + 192), 2u);
    EXPECT_EQ(bytes_of(out, 4), (Bytes{ 3, 4, 6, 0 }));
    EXPECT_EQ(get32(out + 128), 1u);
    EXPECT_EQ(bytes_of(out + 136, 8), (Bytes{ 0, 1, 0xFF, 0xFE, 0, 3, 0x7F, 0xFF }));
    int h = open_module(301);
    Record r;
    // Value 2 is the raw 3277, so reading it through the library gives 1000 and confirms that
    // description and reader agree on the layout.
    r.set32(8, 2);
    ASSERT_EQ(iolib_read0222A_V(h, 1, r.data()), 0);
    EXPECT_EQ(r.word16(12), 1000u);
}

TEST(AnalogDescriptionErrors, BadEntriesAreNamed)
{
    // Each row breaks one rule by going just past a limit or by leaving a part out: 32 values
    // instead of 31, k = 32, an entry of two numbers, five outputs.
    struct Case {
        nlohmann::json channel;
        const char* message;
    } cases[] = {
        { { { "type", 0x0222 }, { "values", { 70000 } } }, "values[0]: a raw value -32768..65535" },
        { { { "type", 0x0222 },
              { "values",
                  nlohmann::json::array({ 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                      0, 0, 0, 0, 0, 0 }) } },
            "values: a list of at most 31 raw values" },
        { { { "type", 0x0222 }, { "entries", { { 0, 1, 1 } } } }, "entries[0]: first and second 1-32, k 1-31" },
        { { { "type", 0x0222 }, { "entries", { { 1, 1, 32 } } } }, "entries[0]: first and second 1-32, k 1-31" },
        { { { "type", 0x8222 }, { "entries", { { 1, 1 } } } }, "entries[0]: an entry is [first, second, k]" },
        { { { "type", 0x8222 }, { "outputs", { 1, 2, 3, 4, 5 } } }, "outputs: a list of at most 4 raw values" },
    };
    for (const Case& c : cases) {
        // The channel is placed under the list that suits its type, so the error comes from its
        // contents and not from a misplaced channel.
        nlohmann::json buses = { { { "bus", 0 },
            { "modules",
                { { { "type", 1 }, { (c.channel["type"] == 0x0222 ? "inputs" : "outputs"), { c.channel } } } } } } };
        try {
            fwsim::io::lay_out(buses);
            // Reached only if the layout is accepted; without it a missing exception would pass
            // unnoticed.
            ADD_FAILURE() << c.message;
        } catch (const std::runtime_error& e) {
            // The text is searched for rather than compared whole, so the message may also say
            // where in the description the error lies.
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}

} // namespace
