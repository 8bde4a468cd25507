// The EEPROM driver behind "/dev/eeprom": a 1024-byte store kept in sim/eeprom.bin and the
// 16-byte feature bitmap in sim/eeprom-features.bin.
//
// Requests: read bytes (0x800C5A28) and write bytes (0x800C5A29) with an EepromAccess record
// (offset, length, the caller's buffer; native layout); a range that leaves the 1024 bytes is
// refused with EINVAL, a null record or buffer with EFAULT. Read feature bitmap (0x40105A24)
// fills the caller's 16 bytes. Anything else: ENOTTY.
//
// Write-protected cells (sim/eeprom-refuse, "offset result errno" a line) refuse the write
// requests that cover them.
//
// A write request keeps the CRC words valid (see write_keeping_crcs); fwsim::eeprom::write, the
// factory's and the tests' way in, changes exactly the bytes it is given.
//
// The request log holds the 12-byte record of a byte request and, for a write within the 1024
// bytes, the bytes the caller passed behind it; nothing for the bitmap request.
#include "devices/eeprom.h"

#include "core/device.h"
#include "firmware/eeprom.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <string>

namespace fwsim::eeprom {
namespace {

static_assert(sizeof(EepromAccess) == 12, "the byte requests carry a 12-byte record");

constexpr unsigned long kRead = EEPROM_IOC_READ_BYTES;
constexpr unsigned long kWrite = EEPROM_IOC_WRITE_BYTES;
constexpr unsigned long kFeatures = EEPROM_IOC_GET_FEATURES;

std::string store_path(const Board& b)
{
    return b.state_path("eeprom.bin");
}
std::string refusals_path(const Board& b)
{
    return b.state_path("eeprom-refuse");
}

// The refusal for a write of [offset, end), if a protected cell lies in it.
bool refused(const Board& board, std::size_t offset, std::size_t end, long& result, int& error)
{
    std::istringstream in(read_text(refusals_path(board)));
    std::size_t cell;
    long r;
    int e;
    while (in >> cell >> r >> e) {
        if (cell >= offset && cell < end) {
            result = r;
            error = e;
            return true;
        }
    }
    return false;
}
std::string features_path(const Board& b)
{
    return b.state_path("eeprom-features.bin");
}

bool in_range(const EepromAccess& a)
{
    return a.offset < kSize && a.length <= kSize - a.offset;
}

void store32(unsigned char* p, std::uint32_t v)
{
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

void put(Bytes& image, std::size_t offset, std::initializer_list<unsigned> bytes)
{
    for (unsigned b : bytes)
        image[offset++] = static_cast<unsigned char>(b);
}

// A CRC word and the range it covers.
struct Region {
    std::size_t word, first, end;
};
constexpr Region kRegions[] = {
    { 8, 12, 164 },
    { 164, 168, 256 },
    { 256, 260, 512 },
    { 512, 516, 768 },
    { 768, 772, 1024 },
};

// Like the controller's driver, a write through the device keeps the CRC words valid: the word of
// every range that the write changes is recomputed, unless the write brings that word itself
// (as a restored image does).
void write_keeping_crcs(Board& board, std::size_t offset, const Bytes& bytes)
{
    std::size_t end = offset + bytes.size();
    StateLock lock(board);
    Bytes store = read(board);
    std::copy(bytes.begin(), bytes.end(), store.begin() + static_cast<std::ptrdiff_t>(offset));
    for (const Region& r : kRegions) {
        bool changes_range = offset < r.end && end > r.first;
        bool brings_word = offset <= r.word && end >= r.word + 4;
        if (changes_range && !brings_word)
            store32(&store[r.word], crc(&store[r.first], r.end - r.first));
    }
    write_text_atomic(store_path(board), std::string(store.begin(), store.end()));
}

class Eeprom final : public Device {
public:
    std::string_view name() const override { return "eeprom"; }

    void create(Board& board) override
    {
        // The feature list is checked before anything is written.
        const char* bits = std::getenv(kInitFeaturesVariable);
        Bitmap bitmap = feature_bitmap(parse_bits(bits ? bits : ""));
        Bytes image = factory_image();
        write_text_atomic(store_path(board), std::string(image.begin(), image.end()));
        set_features(board, bitmap);
    }

    std::vector<unsigned char> record(unsigned long request, const void* arg) const override
    {
        if ((request != kRead && request != kWrite) || arg == nullptr)
            return {};
        auto p = static_cast<const unsigned char*>(arg);
        Bytes logged(p, p + sizeof(EepromAccess));
        EepromAccess a;
        std::memcpy(&a, arg, sizeof a);
        if (request == kWrite && in_range(a) && a.data != nullptr) {
            auto d = static_cast<const unsigned char*>(a.data);
            logged.insert(logged.end(), d, d + a.length);
        }
        return logged;
    }

    long ioctl(Board& board, OpenNode&, unsigned long request, void* arg) override
    {
        if (request != kRead && request != kWrite && request != kFeatures) {
            errno = ENOTTY;
            return -1;
        }
        if (arg == nullptr) {
            errno = EFAULT;
            return -1;
        }
        if (request == kFeatures) {
            Bitmap bitmap = features(board);
            std::memcpy(arg, bitmap.data(), bitmap.size());
            return 0;
        }
        EepromAccess a;
        std::memcpy(&a, arg, sizeof a);
        if (!in_range(a)) {
            errno = EINVAL;
            return -1;
        }
        if (a.length == 0)
            return 0;
        if (a.data == nullptr) {
            errno = EFAULT;
            return -1;
        }
        auto data = static_cast<unsigned char*>(a.data);
        if (request == kRead) {
            Bytes store = eeprom::read(board);
            std::memcpy(data, store.data() + a.offset, a.length);
        } else {
            long result = 0;
            int error = 0;
            if (refused(board, a.offset, a.offset + a.length, result, error)) {
                if (result == -1)
                    errno = error;
                return result;
            }
            write_keeping_crcs(board, a.offset, Bytes(data, data + a.length));
        }
        return 0;
    }
};

RegisterDevice<Eeprom> registered;

} // namespace

Bytes read(const Board& board)
{
    std::string text = read_text(store_path(board));
    Bytes store(kSize, 0xFF);
    std::memcpy(store.data(), text.data(), std::min(text.size(), kSize));
    return store;
}

void write(Board& board, std::size_t offset, const Bytes& bytes)
{
    if (offset > kSize || bytes.size() > kSize - offset)
        throw std::out_of_range(
            "EEPROM range " + std::to_string(offset) + "+" + std::to_string(bytes.size()) + " leaves the 1024 bytes");
    StateLock lock(board);
    Bytes store = read(board);
    std::copy(bytes.begin(), bytes.end(), store.begin() + static_cast<std::ptrdiff_t>(offset));
    write_text_atomic(store_path(board), std::string(store.begin(), store.end()));
}

void refuse_writes_at(Board& board, std::size_t offset, long result, int error)
{
    StateLock lock(board);
    append_text(refusals_path(board),
        std::to_string(offset) + ' ' + std::to_string(result) + ' ' + std::to_string(error) + '\n');
}

void clear_refusals(Board& board)
{
    StateLock lock(board);
    ::unlink(refusals_path(board).c_str());
}

Bitmap features(const Board& board)
{
    std::string text = read_text(features_path(board));
    Bitmap bitmap{};
    std::memcpy(bitmap.data(), text.data(), std::min(text.size(), bitmap.size()));
    return bitmap;
}

void set_features(Board& board, const Bitmap& bitmap)
{
    StateLock lock(board);
    write_text_atomic(features_path(board), std::string(bitmap.begin(), bitmap.end()));
}

std::vector<unsigned> feature_list(const Bitmap& bitmap)
{
    std::vector<unsigned> bits;
    for (unsigned n = 0; n < kFeatureBits; ++n)
        if ((bitmap[n / 8] >> (n % 8)) & 1)
            bits.push_back(n);
    return bits;
}

Bitmap feature_bitmap(const std::vector<unsigned>& bits)
{
    Bitmap bitmap{};
    for (unsigned n : bits) {
        if (n >= kFeatureBits)
            throw std::invalid_argument("feature bit " + std::to_string(n) + " is not 0-127");
        bitmap[n / 8] = static_cast<unsigned char>(bitmap[n / 8] | (1u << (n % 8)));
    }
    return bitmap;
}

std::vector<unsigned> parse_bits(std::string_view text)
{
    std::vector<unsigned> bits;
    if (text.empty() || text == "none")
        return bits;
    std::size_t pos = 0;
    for (;;) {
        std::size_t comma = text.find(',', pos);
        std::string_view item
            = text.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
        if (item.empty() || item.size() > 3 || item.find_first_not_of("0123456789") != std::string_view::npos)
            throw std::invalid_argument(
                "bad feature list \"" + std::string(text) + "\" (expected bits 0-127 as 8,12,39)");
        unsigned n = static_cast<unsigned>(std::stoul(std::string(item)));
        if (n >= kFeatureBits)
            throw std::invalid_argument("feature bit " + std::string(item) + " is not 0-127");
        bits.push_back(n);
        if (comma == std::string_view::npos)
            return bits;
        pos = comma + 1;
    }
}

std::uint32_t crc(const unsigned char* bytes, std::size_t n)
{
    // Bit by bit, independent of the library's table-driven routine.
    std::uint32_t reg = 0;
    for (std::size_t i = 0; i < n; ++i) {
        reg ^= bytes[i];
        for (int k = 0; k < 8; ++k)
            reg = (reg >> 1) ^ (0xEDB88320u & (0u - (reg & 1u)));
    }
    return ~reg;
}

void seal(Bytes& image)
{
    if (image.size() < 256)
        throw std::invalid_argument("an EEPROM image holds at least 256 bytes");
    store32(&image[8], crc(&image[12], 164 - 12));
    store32(&image[164], crc(&image[168], 256 - 168));
    std::size_t used = (std::size_t{ image[12] } << 8) | image[13];
    for (std::size_t b = 256; b < kSize && b < used && b + 256 <= image.size(); b += 256)
        store32(&image[b], crc(&image[b + 4], 252));
}

Bytes factory_image()
{
    Bytes image(kSize, 0x00);
    std::fill(image.begin() + 512, image.end(), 0xFF); // beyond the used length: erased
    put(image, 0, { 0x00, 0x01, 0x04, 0x00 }); // layout version 1, 1024 bytes
    put(image, 12, { 0x02, 0x00 }); // used length 512
    put(image, 20, { 0x20, 0x24, 0x05, 0x17, 0x00, 0x42, 0x13, 0x00 }); // serial number
    put(image, 28, { 0x00, 0x03, 0x0D, 0x41 }); // hardware identity
    const char product[] = "PLC controller";
    std::memcpy(&image[132], product, sizeof product - 1);
    put(image, 200, { 192, 168, 0, 100, 0, 0 }); // IPv4 address
    put(image, 206, { 255, 255, 255, 0, 0, 0 }); // net mask
    put(image, 212, { 192, 168, 0, 1, 0, 0 }); // gateway
    put(image, 218, { 192, 168, 0, 1, 0, 0 }); // name server
    image[224] = 0; // DHCP off
    image[229] = 0; // link mode 0
    image[232] = 0x00; // serial-port flags of mode 0
    image[233] = 0; // serial-port mode 0
    image[274] = 0x80; // display contrast
    image[344] = 100; // backlight setting
    image[345] = 1; // the backlight can be switched
    image[470] = 0x17; // device identifier 23
    seal(image);
    return image;
}

} // namespace fwsim::eeprom
