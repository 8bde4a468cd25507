// Counter, encoder and gateway modules: input data wider than a digital or analog word, copied
// unchanged (big-endian, as the bus driver stored it) into the caller's record without a lock.
#include "firmware/iolib.h"

#include "common/no_throw.h"
#include "iolib/io_internal.h"

#include <cstdint>

namespace {

using namespace fw::io;

constexpr std::size_t kWord = 4;
// 0x0115: twelve words at data bytes 12-59, to record bytes 8-55.
constexpr std::size_t kEncoderWords = 12;
constexpr std::size_t kEncoderFirstWord = 3;
constexpr std::size_t kData0115 = (kEncoderFirstWord + kEncoderWords) * kWord;
// 0x0500: four blocks of 12 bytes; the selector at record bytes 8-11, the block to 12-23.
constexpr std::size_t kGatewayBlocks = 4;
constexpr std::size_t kGatewayBlock = 12;
constexpr std::size_t kData0500 = kGatewayBlocks * kGatewayBlock;
constexpr std::size_t kRecGatewayBlock = 12;

unsigned char* record(void* rec)
{
    return static_cast<unsigned char*>(rec);
}

// Word i of the record from byte `to` takes word i of the data from byte `from`, one load and
// one store each.
void copy_words(unsigned char* to, const unsigned char* from, std::size_t words)
{
    for (std::size_t i = 0; i < words; ++i)
        store_once<std::uint32_t>(to + kWord * i, load_once<std::uint32_t>(from + kWord * i));
}

int read_word(std::uint32_t type, int handle, unsigned channel, void* rec)
{
    return fw::no_throw(kLockFailed, [&] {
        Channel ch;
        if (int rc = lookup(handle, channel, rec, type, kWord, ch))
            return rc;
        copy_words(record(rec) + IOLIB_REC_VALUE, ch.data, 1);
        return 0;
    });
}

} // namespace

extern "C" int iolib_read0100C(int handle, unsigned channel, void* rec)
{
    return read_word(0x0100, handle, channel, rec);
}

extern "C" int iolib_read0110E(int handle, unsigned channel, void* rec)
{
    return read_word(0x0110, handle, channel, rec);
}

extern "C" int iolib_read0115E(int handle, unsigned channel, void* rec)
{
    return fw::no_throw(kLockFailed, [&] {
        Channel ch;
        if (int rc = lookup(handle, channel, rec, 0x0115, kData0115, ch))
            return rc;
        copy_words(record(rec) + IOLIB_REC_VALUE, ch.data + kWord * kEncoderFirstWord, kEncoderWords);
        return 0;
    });
}

extern "C" int iolib_read0500GX(int handle, unsigned channel, void* rec)
{
    return fw::no_throw(kLockFailed, [&] {
        Channel ch;
        if (int rc = lookup(handle, channel, rec, 0x0500, kData0500, ch))
            return rc;
        std::uint32_t k = load_once<std::uint32_t>(record(rec) + IOLIB_REC_VALUE);
        if (k >= kGatewayBlocks)
            return IOLIB_ERR_SELECTOR;
        copy_words(record(rec) + kRecGatewayBlock, ch.data + kGatewayBlock * k, kGatewayBlock / kWord);
        return 0;
    });
}
