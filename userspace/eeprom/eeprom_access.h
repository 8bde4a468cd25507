// Reading and writing EEPROM bytes through eeprom_rw, for the families that keep settings there.
#pragma once

#include "firmware/eeprom.h"

#include <cstddef>

namespace fw::eeprom {

static_assert(sizeof(EepromAccess) == 12, "the byte requests encode a 12-byte record");

// Reads `length` bytes at `offset` into `buffer`; the result of eeprom_rw.
inline int read(unsigned offset, void* buffer, unsigned length)
{
    EepromAccess access{ offset, length, buffer };
    return eeprom_rw(&access, sizeof access, EEPROM_IOC_READ_BYTES);
}

// Writes `length` bytes of `buffer` at `offset`; the result of eeprom_rw. The driver only reads
// the buffer.
inline int write(unsigned offset, const void* buffer, unsigned length)
{
    EepromAccess access{ offset, length, const_cast<void*>(buffer) };
    return eeprom_rw(&access, sizeof access, EEPROM_IOC_WRITE_BYTES);
}

} // namespace fw::eeprom
