// Writing a saved EEPROM image of the same device back: only the settings part (bytes 164 up to
// the used length) is written; the factory data in bytes 0-163 is never touched. The image must
// belong to this device, and its CRC words must be right over everything that is written.
#include "firmware/eeprom.h"

#include "firmware/crc.h"

#include "common/byteorder.h"
#include "common/unique_fd.h"
#include "eeprom/eeprom_access.h"

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

namespace {

constexpr const char kFunction[] = "eeprom_restore";

// The CRC word of a stored range: the reflected CRC-32 from 0, inverted.
std::uint32_t crc_of(const unsigned char* bytes, std::size_t n)
{
    return ~mlv_crc32_le(0, bytes, n);
}

bool crc_matches(const unsigned char* image, std::size_t word, std::size_t first, std::size_t end)
{
    return crc_of(image + first, end - first) == fw::be::load32(image + word);
}

// The ranges that say which device an image belongs to (and its used length).
struct Range {
    std::size_t first, end;
};
constexpr Range kIdentity[] = {
    { EEPROM_OFS_USED_LENGTH, EEPROM_OFS_USED_LENGTH + 2 },
    { EEPROM_OFS_SERIAL, EEPROM_OFS_SERIAL + 8 },
    { EEPROM_OFS_IDENTITY1, EEPROM_OFS_IDENTITY1 + 4 },
    { EEPROM_OFS_IDENTITY2, EEPROM_OFS_IDENTITY2 + 32 },
};

bool same_device(const unsigned char* image, const unsigned char* eeprom)
{
    for (const Range& r : kIdentity)
        if (std::memcmp(image + r.first, eeprom + r.first, r.end - r.first) != 0)
            return false;
    return true;
}

// Used length within 256..1024, and the file holds every block that the checks read.
bool length_fits(std::size_t used, std::size_t file_size)
{
    if (used < EEPROM_BLOCK_SIZE || used > EEPROM_SIZE)
        return false;
    std::size_t blocks_end = (used + EEPROM_BLOCK_SIZE - 1) / EEPROM_BLOCK_SIZE * EEPROM_BLOCK_SIZE;
    return file_size >= blocks_end;
}

bool header_crcs_match(const unsigned char* image)
{
    // Both words are checked, whatever the first one says.
    bool settings = crc_matches(image, EEPROM_OFS_SETTINGS_CRC, EEPROM_OFS_SETTINGS_CRC + 4, EEPROM_BLOCK_SIZE);
    bool header = crc_matches(image, EEPROM_OFS_HEADER_CRC, EEPROM_OFS_USED_LENGTH, EEPROM_OFS_SETTINGS_CRC);
    return settings && header;
}

bool block_crcs_match(const unsigned char* image, std::size_t used)
{
    for (std::size_t b = EEPROM_BLOCK_SIZE; b < EEPROM_SIZE && b < used; b += EEPROM_BLOCK_SIZE)
        if (!crc_matches(image, b, b + 4, b + EEPROM_BLOCK_SIZE))
            return false;
    return true;
}

std::unique_ptr<unsigned char[]> allocate(std::size_t n)
{
    return std::unique_ptr<unsigned char[]>(new (std::nothrow) unsigned char[n]);
}

int restore(const char* path)
{
    struct stat st;
    if (path == nullptr || ::stat(path, &st) != 0 || st.st_size < static_cast<off_t>(EEPROM_BLOCK_SIZE))
        return -1;
    // A file too large for this address space cannot be held in memory either.
    bool addressable = static_cast<std::uintmax_t>(st.st_size) <= SIZE_MAX;
    std::size_t file_size = addressable ? static_cast<std::size_t>(st.st_size) : 0;

    std::unique_ptr<unsigned char[]> image = addressable ? allocate(file_size) : nullptr;
    std::unique_ptr<unsigned char[]> eeprom = allocate(EEPROM_SIZE);
    if (!image || !eeprom) {
        std::printf("%s: Nicht genuegend Speicher vorhanden!\n", kFunction);
        return -1;
    }

    // Opened for update as the tools have always done; the image is only read.
    fw::UniqueFile file(std::fopen(path, "rb+"));
    if (!file || std::fread(image.get(), 1, file_size, file.get()) != file_size)
        return -1;

    if (fw::eeprom::read(0, eeprom.get(), EEPROM_SIZE) != 0) {
        std::printf("%s: Konnte EEPROM nicht auslesen!\n", kFunction);
        return -1;
    }
    if (!same_device(image.get(), eeprom.get()))
        return -1;
    std::size_t used = fw::be::load16(image.get() + EEPROM_OFS_USED_LENGTH);
    if (!length_fits(used, file_size))
        return -1;
    if (!header_crcs_match(image.get()) || !block_crcs_match(image.get(), used))
        return -1;

    unsigned length = static_cast<unsigned>(used - EEPROM_OFS_SETTINGS_CRC);
    if (fw::eeprom::write(EEPROM_OFS_SETTINGS_CRC, image.get() + EEPROM_OFS_SETTINGS_CRC, length) != 0) {
        std::printf("%s: Konnte EEPROM-Daten %d nicht sichern!\n", kFunction, static_cast<int>(length));
        return -1;
    }
    return 0;
}

} // namespace

extern "C" int eeprom_restore(const char* path)
{
    return restore(path);
}
