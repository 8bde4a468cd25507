// The library's one way to the EEPROM driver, and the feature bits, device identifier and
// measurement reference read through it.
#include "firmware/eeprom.h"

#include "firmware/eventlogger.h"

#include "common/paths.h"
#include "common/unique_fd.h"
#include "eeprom/eeprom_access.h"

#include <fcntl.h>
#include <sys/ioctl.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>

namespace {

constexpr const char kNode[] = "/dev/eeprom";
constexpr unsigned kEventOpenFailed = DIAG_EVENT_CODE(DIAG_SOURCE_EEPROM, DIAG_LEVEL_ERROR, 0x009E);
constexpr unsigned kEventRefused = DIAG_EVENT_CODE(DIAG_SOURCE_EEPROM, DIAG_LEVEL_ERROR, 0x00A7);
constexpr unsigned kFeatureMeasurementReference = 39;

// The argument size a request number encodes (bits 16-28).
constexpr unsigned encoded_size(unsigned request)
{
    return (request >> 16) & 0x1FFFu;
}

// The process's copy of the feature bitmap: read once, on the first call that succeeds, and kept
// for the life of the process.
std::array<unsigned char, EEPROM_FEATURE_BYTES> g_features{};
bool g_features_valid = false;

} // namespace

extern "C" int eeprom_rw(void* arg, unsigned int size, unsigned int request)
{
    if (encoded_size(request) != size)
        return EEPROM_ERR_SIZE;
    std::string path;
    try {
        path = fw::resolve_path(kNode);
    } catch (...) {
        diag_EventloggerStore(kEventOpenFailed, static_cast<unsigned>(-1));
        return EEPROM_ERR_OPEN;
    }
    fw::UniqueFd fd(::open(path.c_str(), O_RDWR));
    if (!fd) {
        diag_EventloggerStore(kEventOpenFailed, static_cast<unsigned>(fd.get()));
        return EEPROM_ERR_OPEN;
    }
    int result = ::ioctl(fd.get(), request, arg);
    if (result != 0) {
        int error = errno; // the caller sees the driver's error, not the logger's or the close's
        diag_EventloggerStore(kEventRefused, static_cast<unsigned>(result));
        fd.reset();
        errno = error;
    }
    return result;
}

extern "C" int config_Get(unsigned int bit)
{
    if (!g_features_valid) {
        std::array<unsigned char, EEPROM_FEATURE_BYTES> bitmap{};
        if (eeprom_rw(bitmap.data(), bitmap.size(), EEPROM_IOC_GET_FEATURES) != 0)
            return 0;
        g_features = bitmap;
        g_features_valid = true;
    }
    if (bit >= 8 * EEPROM_FEATURE_BYTES)
        return 0;
    return (g_features[bit / 8] >> (bit % 8)) & 1;
}

extern "C" int pnDevice_GetID(void)
{
    unsigned char field[6] = {};
    if (fw::eeprom::read(EEPROM_OFS_DEVICE_ID, field, sizeof field) != 0)
        return -1;
    return field[0];
}

extern "C" float GetReference(void)
{
    return config_Get(kFeatureMeasurementReference) ? 2500.0f : 3300.0f;
}
