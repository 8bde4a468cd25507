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

struct Member {
    std::uint32_t type;
    Op op;
};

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

template <class T> int member(std::uint32_t type, Op op, int handle, unsigned channel, void* rec)
{
    return fw::no_throw(kLockFailed, [&] { return run<T>(Member{ type, op }, handle, channel, rec); });
}

} // namespace

// clang-format off
extern "C" {
int iolib_read0008D(int h, unsigned c, void* r)       { return member<std::uint8_t>(0x0008, Op::Read, h, c, r); }
int iolib_write8008D(int h, unsigned c, void* r)      { return member<std::uint8_t>(0x8008, Op::Write, h, c, r); }
int iolib_setdefault8008D(int h, unsigned c, void* r) { return member<std::uint8_t>(0x8008, Op::SetDefault, h, c, r); }
int iolib_read0016D(int h, unsigned c, void* r)       { return member<std::uint16_t>(0x0016, Op::Read, h, c, r); }
int iolib_write8016D(int h, unsigned c, void* r)      { return member<std::uint16_t>(0x8016, Op::Write, h, c, r); }
int iolib_setdefault8016D(int h, unsigned c, void* r) { return member<std::uint16_t>(0x8016, Op::SetDefault, h, c, r); }
int iolib_read0021D(int h, unsigned c, void* r)       { return member<std::uint32_t>(0x0021, Op::Read, h, c, r); }
int iolib_read0022D(int h, unsigned c, void* r)       { return member<std::uint32_t>(0x0022, Op::Read, h, c, r); }
int iolib_write8021D(int h, unsigned c, void* r)      { return member<std::uint32_t>(0x8021, Op::Write, h, c, r); }
int iolib_setdefault8021D(int h, unsigned c, void* r) { return member<std::uint32_t>(0x8021, Op::SetDefault, h, c, r); }
}
// clang-format on
