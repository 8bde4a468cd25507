// Analog modules: raw readers and writers, the scaled members (see analog_scale.h for the rule),
// the multi-value channels 0x0222/0x8222 and their configuration tables.
//
// Every member runs the shared channel lookup first. Writers store one 16-bit word with a single
// store and take no lock, except the default setter of 0x8220, which changes the default value
// under the image's write lock.
#include "firmware/iolib.h"

#include "common/no_throw.h"
#include "iolib/analog_scale.h"
#include "iolib/io_internal.h"

#include <cstdint>

namespace {

using namespace fw::io;
namespace an = fw::analog;

// Channel data sizes of the types (output value and default value for 0x8220).
constexpr std::size_t kData8220 = 4;
constexpr std::size_t kData0222 = 196;
constexpr std::size_t kData8222 = 144;

// 0x0222 input data: 31 raw values, then the configuration table and its count.
constexpr std::size_t kMultiValues = 31;
constexpr std::size_t kInTable = 64;
constexpr std::size_t kInCount = 192;
// 0x8222 output data: the configuration table and its count, then four output values.
constexpr std::size_t kOutTable = 0;
constexpr std::size_t kOutCount = 128;
constexpr std::size_t kOutputs = 4;
constexpr std::size_t output_offset(unsigned k)
{
    return 134 + 2 * k;
}

constexpr std::size_t kEntries = 32;
constexpr std::size_t kEntrySize = 4;
constexpr std::size_t kDefaultEntries = 16;

// Record fields.
constexpr std::size_t kRecIndex = 8; // value index k, 32 bit
constexpr std::size_t kRecScaled = 12; // 0x0222 readers' result, 0x8222 writer's value
constexpr std::size_t kRecFirst = 16;
constexpr std::size_t kRecSecond = 17;
constexpr std::size_t kRecSlot = 18;

unsigned char* record(void* rec)
{
    return static_cast<unsigned char*>(rec);
}

template <class F> int guarded(F&& body)
{
    return fw::no_throw(kLockFailed, std::forward<F>(body));
}

// A raw reader: the channel's value of width T copied into the record.
template <class T> int read_raw(std::uint32_t type, int handle, unsigned channel, void* rec)
{
    return guarded([&] {
        Channel ch;
        if (int rc = lookup(handle, channel, rec, type, sizeof(T), ch))
            return rc;
        store_once<T>(record(rec) + IOLIB_REC_VALUE, load_once<T>(ch.data));
        return 0;
    });
}

// Writers of the 0x8220 output word, raw or scaled.
template <class Convert> int write_8220(int handle, unsigned channel, void* rec, Convert convert)
{
    return guarded([&] {
        Channel ch;
        if (int rc = lookup(handle, channel, rec, 0x8220, kData8220, ch))
            return rc;
        std::uint16_t value = load_once<std::uint16_t>(record(rec) + IOLIB_REC_VALUE);
        store_once<std::uint16_t>(ch.data, convert(static_cast<std::int16_t>(value)));
        return 0;
    });
}

// The 0x0222 readers: raw value k, scaled. (The conversions are passed as lambdas so that they
// are inlined: an out-of-line call costs the PC build's x87 code a stall on its argument.)
template <class Scale> int read_0222(int handle, unsigned channel, void* rec, Scale scale)
{
    return guarded([&] {
        Channel ch;
        if (int rc = lookup(handle, channel, rec, 0x0222, kData0222, ch))
            return rc;
        std::uint32_t k = load_once<std::uint32_t>(record(rec) + kRecIndex);
        if (k < 1 || k > kMultiValues)
            return IOLIB_ERR_INDEX;
        auto raw = static_cast<std::int16_t>(load_once<std::uint16_t>(ch.data + 2 * (k - 1)));
        store_once<std::uint16_t>(record(rec) + kRecScaled, scale(raw));
        return 0;
    });
}

void write_entry(unsigned char* table, unsigned slot, unsigned first, unsigned second, unsigned k)
{
    unsigned char* e = table + kEntrySize * (slot - 1);
    e[0] = static_cast<unsigned char>(first);
    e[1] = static_cast<unsigned char>(second);
    e[2] = static_cast<unsigned char>(k);
}

int configure(unsigned char* in, unsigned char* out, unsigned command, const unsigned char* rec)
{
    switch (command) {
    case IOLIB_CTRL0222_SET_ENTRY: {
        std::uint32_t k = load_once<std::uint32_t>(rec + kRecIndex);
        unsigned first = rec[kRecFirst], second = rec[kRecSecond], slot = rec[kRecSlot];
        if (k < 1 || k > kMultiValues)
            return IOLIB_ERR_INDEX;
        if (first < 1 || first > kEntries || second < 1 || second > kEntries)
            return IOLIB_ERR_SELECTOR;
        if (slot < 1 || slot > kEntries)
            return IOLIB_ERR_INDEX;
        write_entry(in + kInTable, slot, first - 1, second - 1, k);
        write_entry(out + kOutTable, slot, first - 1, second - 1, k);
        if (load_once<std::uint32_t>(in + kInCount) < slot) {
            store_once<std::uint32_t>(in + kInCount, slot);
            store_once<std::uint32_t>(out + kOutCount, slot);
        }
        return 0;
    }
    case IOLIB_CTRL0222_NOTHING:
        return 0;
    case IOLIB_CTRL0222_DEFAULT:
        for (unsigned i = 0; i < kDefaultEntries; ++i) {
            write_entry(in + kInTable, i + 1, i, i, i + 1);
            write_entry(out + kOutTable, i + 1, i, i, i + 1);
        }
        store_once<std::uint32_t>(in + kInCount, kDefaultEntries);
        store_once<std::uint32_t>(out + kOutCount, kDefaultEntries);
        return 0;
    case IOLIB_CTRL0222_CLEAR:
        for (unsigned s = 1; s <= kEntries; ++s) {
            write_entry(in + kInTable, s, 0, 0, 0);
            write_entry(out + kOutTable, s, 0, 0, 0);
        }
        store_once<std::uint32_t>(in + kInCount, 0);
        store_once<std::uint32_t>(out + kOutCount, 0);
        return 0;
    default:
        return IOLIB_ERR_COMMAND;
    }
}

} // namespace

extern "C" int iolib_read0200A(int handle, unsigned channel, void* rec)
{
    return read_raw<std::uint8_t>(0x0200, handle, channel, rec);
}

extern "C" int iolib_read0201A(int handle, unsigned channel, void* rec)
{
    return read_raw<std::uint32_t>(0x0201, handle, channel, rec);
}

extern "C" int iolib_read0220A(int handle, unsigned channel, void* rec)
{
    return read_raw<std::uint16_t>(0x0220, handle, channel, rec);
}

extern "C" int iolib_read0230A(int handle, unsigned channel, void* rec)
{
    return read_raw<std::uint32_t>(0x0230, handle, channel, rec);
}

extern "C" int iolib_write8220A(int handle, unsigned channel, void* rec)
{
    return write_8220(handle, channel, rec, [](std::int16_t value) { return an::output_8220(value); });
}

extern "C" int iolib_write8220B(int handle, unsigned channel, void* rec)
{
    return write_8220(handle, channel, rec, [](std::int16_t raw) { return static_cast<std::uint16_t>(raw); });
}

extern "C" int iolib_setdefault8220A(int handle, unsigned channel, void* rec)
{
    return guarded([&] {
        Channel ch;
        if (int rc = lookup(handle, channel, rec, 0x8220, kData8220, ch))
            return rc;
        std::uint16_t value = load_once<std::uint16_t>(record(rec) + IOLIB_REC_VALUE);
        return with_write_lock([&] { store_once<std::uint16_t>(ch.data + 2, value); });
    });
}

extern "C" int iolib_read0222A_V(int handle, unsigned channel, void* rec)
{
    return read_0222(handle, channel, rec, [](std::int16_t raw) { return an::voltage_0222(raw); });
}

extern "C" int iolib_read0222A_A(int handle, unsigned channel, void* rec)
{
    return read_0222(handle, channel, rec, [](std::int16_t raw) { return an::current_0222(raw); });
}

extern "C" int iolib_write8222A(int handle, unsigned channel, void* rec)
{
    return guarded([&] {
        Channel ch;
        if (int rc = lookup(handle, channel, rec, 0x8222, kData8222, ch))
            return rc;
        std::uint32_t k = load_once<std::uint32_t>(record(rec) + kRecIndex);
        if (k < 1 || k > kOutputs)
            return IOLIB_ERR_INDEX;
        auto value = static_cast<std::int16_t>(load_once<std::uint16_t>(record(rec) + kRecScaled));
        store_once<std::uint16_t>(ch.data + output_offset(k), an::output_8222(value));
        return 0;
    });
}

extern "C" int iolib_ctrl0222A(int handle, unsigned channel, unsigned command, void* rec)
{
    return guarded([&] {
        if (int rc = check_status(handle))
            return rc;
        if (channel == 0)
            return kBadChannel;
        if (rec == nullptr)
            return kNoRecord;
        const unsigned char* head = head_of(handle);
        unsigned char *in = nullptr, *out = nullptr;
        if (int rc = find_channel(head, channel, 0x0222, kData0222, in))
            return rc;
        if (int rc = find_channel(head, channel, 0x8222, kData8222, out))
            return rc;
        return configure(in, out, command, record(rec));
    });
}
