// The channel kinds of the analog, counter, encoder and gateway modules for `fwctl io read`,
// `io write` and `io default`: analog values are shown raw and scaled.
//
// Multi-value and selector channels are read whole: a 0x0222 input shows its 31 values in both
// scalings, a 0x0500 gateway its four blocks. A write to a 0x8222 output goes to the outputs
// whose bits are set in --mask (bit 0 output 1 ... bit 3 output 4; all without a mask).
#include "cmd_io.h"

#include "fwctl.h"

#include "firmware/iolib.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>

namespace {

using fwctl::IoKind;
using fwctl::IoOp;

// Reads width bytes, highest first: 12 34 (hexadecimal) with width 2 gives 0x1234. The result has
// 32 bits, so width may be at most 4.
std::uint32_t be(const unsigned char* p, unsigned width)
{
    std::uint32_t v = 0;
    for (unsigned i = 0; i < width; ++i)
        v = (v << 8) | p[i];
    return v;
}

// Writes the low width bytes of v, highest first, filling from the last byte backwards; higher
// bits are dropped.
void put_be(unsigned char* p, unsigned width, std::uint32_t v)
{
    for (unsigned i = width; i-- > 0; v >>= 8)
        p[i] = static_cast<unsigned char>(v);
}

// The arguments are passed as long long, so the format strings must use the ll length even for
// single bytes; unused ones are ignored. The buffer holds 95 characters, and the longest line
// here, one value in both scalings, takes about 60.
std::string format(const char* fmt, long long a, long long b = 0, long long c = 0)
{
    char buf[96];
    std::snprintf(buf, sizeof buf, fmt, a, b, c);
    return buf;
}

// The raw word of a 0x8220 output for an engineering value, as the library computes it (shown
// beside the value written; the library itself is the reference).
long raw_8220(long value)
{
    // The limit is applied before scaling: 12000 counts as 10000 and gives 32767. 5000 gives
    // 16383.5, cut to 16383.
    double v = value > 10000 ? 10000 : value < -10000 ? -10000 : static_cast<double>(value);
    return static_cast<long>(std::trunc(static_cast<float>(v * 32767 / 10000)));
}
// Unlike raw_8220, this scales by 32768 and limits the result afterwards: 10000 gives 32768, held
// at 32767, while -10000 gives -32768 unchanged.
long raw_8222(long value)
{
    double r = std::trunc(static_cast<float>(static_cast<double>(value) * 32768 / 10000));
    return r > 32767 ? 32767 : r < -32768 ? -32768 : static_cast<long>(r);
}

long signed16(const unsigned char* rec)
{
    return static_cast<std::int16_t>(be(rec + IOLIB_REC_VALUE, 2));
}

// ---- Multi-value input 0x0222: all 31 values, both scalings -----------------------------------
struct MultiValues {
    // Filled by read_0222 and printed by show_0222, because the caller's record takes back only
    // the first voltage value. Index 0 belongs to selector 1.
    long volts[31], amps[31];
} g_multi;

// Reads both scalings for selectors 1 to 31, with the selector at record byte 8 and the answer at
// byte 12. The first failure is returned at once, so -36 for another channel type comes back from
// the first call and the next kind can be tried.
int read_0222(int handle, unsigned channel, void* rec)
{
    for (unsigned k = 1; k <= 31; ++k) {
        unsigned char r[16] = {};
        put_be(r + 8, 4, k);
        if (int rc = iolib_read0222A_V(handle, channel, r))
            return rc;
        g_multi.volts[k - 1] = static_cast<std::int16_t>(be(r + 12, 2));
        if (int rc = iolib_read0222A_A(handle, channel, r))
            return rc;
        g_multi.amps[k - 1] = static_cast<std::int16_t>(be(r + 12, 2));
    }
    put_be(
        static_cast<unsigned char*>(rec) + IOLIB_REC_VALUE, 2, static_cast<std::uint32_t>(g_multi.volts[0]) & 0xFFFF);
    return 0;
}

// Takes its values from g_multi, not from the record, so it must follow a successful read_0222.
// The JSON form is members without enclosing braces; the text form drops its last newline.
std::string show_0222(const unsigned char*, bool json)
{
    std::string s = json ? "\"volts\": [" : "";
    for (unsigned k = 0; k < 31; ++k)
        s += json ? format(k ? ", %lld" : "%lld", g_multi.volts[k])
                  : format("value %2lld: %6lld (voltage scaling), %6lld (current scaling)\n", k + 1, g_multi.volts[k],
                      g_multi.amps[k]);
    if (json) {
        s += "], \"amps\": [";
        for (unsigned k = 0; k < 31; ++k)
            s += format(k ? ", %lld" : "%lld", g_multi.amps[k]);
        s += "]";
    } else {
        s.pop_back();
    }
    return s;
}

// ---- Gateway 0x0500: the four blocks ----------------------------------------------------------
unsigned char g_blocks[4][12];

// Works like read_0222, but the selector counts from 0 and each answer is 12 bytes long, from byte
// 12 on. The first four bytes of block 0 become the caller's value.
int read_0500(int handle, unsigned channel, void* rec)
{
    for (unsigned k = 0; k < 4; ++k) {
        unsigned char r[24] = {};
        put_be(r + 8, 4, k);
        if (int rc = iolib_read0500GX(handle, channel, r))
            return rc;
        for (unsigned i = 0; i < 12; ++i)
            g_blocks[k][i] = r[12 + i];
    }
    put_be(static_cast<unsigned char*>(rec) + IOLIB_REC_VALUE, 4, be(g_blocks[0], 4));
    return 0;
}

std::string hex_bytes(const unsigned char* p, unsigned n, bool spaced)
{
    std::string s;
    for (unsigned i = 0; i < n; ++i)
        s += format(spaced && i ? " %02llX" : "%02llX", p[i]);
    return s;
}

std::string show_0500(const unsigned char*, bool json)
{
    std::string s = json ? "\"blocks\": [" : "";
    for (unsigned k = 0; k < 4; ++k)
        s += json ? std::string(k ? ", \"" : "\"") + hex_bytes(g_blocks[k], 12, false) + "\""
                  : format("block %lld: ", k) + hex_bytes(g_blocks[k], 12, true) + (k < 3 ? "\n" : "");
    return json ? s + "]" : s;
}

// ---- Encoder 0x0115: twelve words --------------------------------------------------------------
std::string show_0115(const unsigned char* rec, bool json)
{
    // Needs a record of at least 56 bytes: the twelve 4-byte words start at byte 8, and the last
    // one ends at byte 55.
    std::string s = json ? "\"words\": [" : "words:";
    for (unsigned i = 0; i < 12; ++i)
        s += format(json ? (i ? ", %llu" : "%llu") : " 0x%08llX", static_cast<long long>(be(rec + 8 + 4 * i, 4)));
    return json ? s + "]" : s;
}

// ---- Raw analog values --------------------------------------------------------------------------
std::string show_0220(const unsigned char* rec, bool json)
{
    long raw = be(rec + IOLIB_REC_VALUE, 2);
    return json ? format("\"signed\": %lld", signed16(rec))
                : format("0x%04llX (%lld, signed %lld)", raw, raw, signed16(rec));
}

// ---- 0x8222: the outputs selected by the mask ------------------------------------------------
int write_8222(int handle, unsigned channel, void* rec)
{
    auto* r = static_cast<unsigned char*>(rec);
    // The mask follows the 2-byte value. Mask 0x5 writes outputs 1 and 3; 0 selects all four.
    unsigned mask = be(r + IOLIB_REC_VALUE + 2, 2) & 0xF;
    if (mask == 0)
        mask = 0xF;
    for (unsigned k = 1; k <= 4; ++k) {
        if (!(mask & (1u << (k - 1))))
            continue;
        unsigned char w[16] = {};
        put_be(w + 8, 4, k);
        put_be(w + 12, 2, be(r + IOLIB_REC_VALUE, 2));
        // A failure ends the loop; outputs already written are not set back.
        if (int rc = iolib_write8222A(handle, channel, w))
            return rc;
    }
    return 0;
}

// The raw word is passed in because the two output types scale differently. The 0xFFFF mask shows
// a negative word in 16 bits: -16383 prints as 0xC001.
std::string show_written(const unsigned char* rec, bool json, long raw)
{
    long v = signed16(rec);
    return json ? format("\"engineering\": %lld, \"raw\": %lld", v, raw)
                : format("engineering value %lld, raw %lld (0x%04llX)", v, raw, raw & 0xFFFF);
}

// Static initialisation adds these entries to io_kinds() in the order written. Empty braces mean
// that a kind has no show function. 0x8220 appears twice, once for writing and once for setting
// its default.
fwctl::IoKinds kinds({
    { 0x0200, "iolib_read0200A", IoOp::Read, 1, iolib_read0200A, {} },
    { 0x0201, "iolib_read0201A", IoOp::Read, 4, iolib_read0201A, {} },
    { 0x0220, "iolib_read0220A", IoOp::Read, 2, iolib_read0220A, show_0220 },
    { 0x0230, "iolib_read0230A", IoOp::Read, 4, iolib_read0230A, {} },
    { 0x0222, "iolib_read0222A_V/_A", IoOp::Read, 2, read_0222, show_0222 },
    { 0x0100, "iolib_read0100C", IoOp::Read, 4, iolib_read0100C, {} },
    { 0x0110, "iolib_read0110E", IoOp::Read, 4, iolib_read0110E, {} },
    { 0x0115, "iolib_read0115E", IoOp::Read, 4, iolib_read0115E, show_0115 },
    { 0x0500, "iolib_read0500GX", IoOp::Read, 4, read_0500, show_0500 },
    { 0x8220, "iolib_write8220A", IoOp::Write, 2, iolib_write8220A,
        [](const unsigned char* rec, bool json) { return show_written(rec, json, raw_8220(signed16(rec))); } },
    { 0x8222, "iolib_write8222A", IoOp::Write, 2, write_8222,
        [](const unsigned char* rec, bool json) {
            // Must choose the outputs by the same rule as write_8222, or the report would differ
            // from what was written. Mask 0x5 yields "1, 3" in JSON and "1 3" in text.
            unsigned mask = be(rec + IOLIB_REC_VALUE + 2, 2) & 0xF;
            std::string outputs;
            for (unsigned k = 1; k <= 4; ++k)
                if (!mask || (mask & (1u << (k - 1))))
                    outputs += (outputs.empty() ? "" : json ? ", " : " ") + std::to_string(k);
            return show_written(rec, json, raw_8222(signed16(rec)))
                + (json ? ", \"outputs\": [" + outputs + "]" : " to outputs " + outputs);
        } },
    { 0x8220, "iolib_setdefault8220A", IoOp::Default, 2, iolib_setdefault8220A, {} },
});

} // namespace
