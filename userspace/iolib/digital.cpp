// Digital modules: ten members of one implementation, driven by a table of channel type, width
// and operation. Reads copy the channel's value with one load and one store of its width; masked
// writes and default setters change the output under the image's write lock.
#include "firmware/iolib.h"

#include "common/no_throw.h"
#include "iolib/io_internal.h"

#include <cstdint>

namespace {

using namespace fw::io;

enum class Op { Read, Write, SetDefault };

// One member of the family: its channel type (the 0x8000 bit marks an output, whose table the
// lookup uses), the value's width in bytes and the operation.
struct Member {
    const char* name;
    std::uint32_t type;
    unsigned width;
    Op op;
};

enum Index { R0008, W8008, D8008, R0016, W8016, D8016, R0021, R0022, W8021, D8021 };

constexpr Member kMembers[] = {
    { "iolib_read0008D", 0x0008, 1, Op::Read },
    { "iolib_write8008D", 0x8008, 1, Op::Write },
    { "iolib_setdefault8008D", 0x8008, 1, Op::SetDefault },
    { "iolib_read0016D", 0x0016, 2, Op::Read },
    { "iolib_write8016D", 0x8016, 2, Op::Write },
    { "iolib_setdefault8016D", 0x8016, 2, Op::SetDefault },
    { "iolib_read0021D", 0x0021, 4, Op::Read },
    { "iolib_read0022D", 0x0022, 4, Op::Read },
    { "iolib_write8021D", 0x8021, 4, Op::Write },
    { "iolib_setdefault8021D", 0x8021, 4, Op::SetDefault },
};

// The operation on a value of type T (the channel's width): one load and one store each.
template <class T> int run(const Member& m, int handle, unsigned channel, void* rec)
{
    constexpr std::size_t width = sizeof(T);
    // An output's default value follows its output value directly.
    std::size_t bytes = m.op == Op::Read ? width : 2 * width;
    Channel ch;
    if (int rc = lookup(handle, channel, rec, m.type, bytes, ch))
        return rc;
    auto r = static_cast<unsigned char*>(rec);
    switch (m.op) {
    case Op::Read:
        store_once<T>(r + IOLIB_REC_VALUE, load_once<T>(ch.data));
        return 0;
    case Op::Write: {
        T value = load_once<T>(r + IOLIB_REC_VALUE);
        T mask = load_once<T>(r + IOLIB_REC_VALUE + width);
        return with_write_lock([&] {
            T old = load_once<T>(ch.data);
            store_once<T>(ch.data, static_cast<T>((old & static_cast<T>(~mask)) | (value & mask)));
        });
    }
    case Op::SetDefault: {
        T value = load_once<T>(r + IOLIB_REC_VALUE);
        return with_write_lock([&] { store_once<T>(ch.data + width, value); });
    }
    }
    return kBadChannel;
}

int member(Index i, int handle, unsigned channel, void* rec)
{
    const Member& m = kMembers[i];
    return fw::no_throw(kLockFailed, [&] {
        switch (m.width) {
        case 1:
            return run<std::uint8_t>(m, handle, channel, rec);
        case 2:
            return run<std::uint16_t>(m, handle, channel, rec);
        default:
            return run<std::uint32_t>(m, handle, channel, rec);
        }
    });
}

} // namespace

// clang-format off
extern "C" {
int iolib_read0008D(int h, unsigned c, void* r) { return member(R0008, h, c, r); }
int iolib_write8008D(int h, unsigned c, void* r) { return member(W8008, h, c, r); }
int iolib_setdefault8008D(int h, unsigned c, void* r) { return member(D8008, h, c, r); }
int iolib_read0016D(int h, unsigned c, void* r) { return member(R0016, h, c, r); }
int iolib_write8016D(int h, unsigned c, void* r) { return member(W8016, h, c, r); }
int iolib_setdefault8016D(int h, unsigned c, void* r) { return member(D8016, h, c, r); }
int iolib_read0021D(int h, unsigned c, void* r) { return member(R0021, h, c, r); }
int iolib_read0022D(int h, unsigned c, void* r) { return member(R0022, h, c, r); }
int iolib_write8021D(int h, unsigned c, void* r) { return member(W8021, h, c, r); }
int iolib_setdefault8021D(int h, unsigned c, void* r) { return member(D8021, h, c, r); }
}
// clang-format on
