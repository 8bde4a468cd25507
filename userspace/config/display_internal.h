// Shared by the display families: the frame-buffer node, the EEPROM's backlight calibration and
// the exact arithmetic of the conversions.
#pragma once

#include "common/byteorder.h"
#include "common/paths.h"
#include "common/unique_fd.h"
#include "eeprom/eeprom_access.h"
#include "firmware/eeprom.h"

#include <fcntl.h>

#include <cerrno>

#include <cmath>
#include <cstdint>
#include <limits>

namespace fw::display {

inline constexpr const char kNode[] = "/dev/fb0";

// The node opened with `flags`; a path that cannot be made (out of memory) fails like the open.
inline UniqueFd open_fb(int flags)
{
    try {
        return UniqueFd(::open(resolve_path(kNode).c_str(), flags));
    } catch (...) {
        errno = ENOMEM;
        return UniqueFd();
    }
}

// The backlight calibration sCFLRange (6 bytes at EEPROM offset 456, big-endian).
struct Calibration {
    bool valid = false; // false also when the record cannot be read
    unsigned steps = 0; // user steps of the calibrated scale; 0: the caller's count applies
    int max = 0; // wMax
    int min = 0; // wMin
};

inline Calibration calibration()
{
    unsigned char record[6] = {};
    Calibration c;
    if (eeprom::read(EEPROM_OFS_CFL_RANGE, record, sizeof record) != 0)
        return c;
    c.valid = record[0] != 0;
    c.steps = record[1];
    c.max = be::load16(record + 2);
    c.min = be::load16(record + 4);
    return c;
}

// Rounds to the type's own precision. The PC build computes on the x87 unit, whose registers
// keep more bits than a float or double; going through memory gives every build the controller's
// results.
template <class T> T rounded(T x)
{
    volatile T v = x;
    return v;
}

// Truncation toward zero, defined for every input: not a number gives 0, a value beyond the
// 32-bit range the nearest limit.
inline int truncate_to_int(double x)
{
    if (std::isnan(x))
        return 0;
    if (x >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
        return std::numeric_limits<std::int32_t>::max();
    if (x <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
        return std::numeric_limits<std::int32_t>::min();
    return static_cast<int>(x);
}

// The low 16 bits, as the results documented as unsigned 16-bit values are cut.
inline int low16(int value)
{
    return static_cast<std::uint16_t>(value);
}

} // namespace fw::display
