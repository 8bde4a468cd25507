/* CRC-32 (polynomial 0x04C11DB7) in both bit orders, and 32-bit bit reversal.
 *
 * Neither routine conditions its value: no initial or final inversion. Pass the previous result
 * to continue over several buffers; complement where a standard asks for it (the standard CRC-32
 * is ~mlv_crc32_le(0xFFFFFFFF, buf, len)). */
#ifndef FIRMWARE_CRC_H
#define FIRMWARE_CRC_H

#include <stddef.h>

#include "firmware/fw_api.h"

FW_BEGIN_DECLS

/* Least-significant-bit-first (reflected) CRC-32 register after `len` bytes. */
FW_API unsigned int mlv_crc32_le(unsigned int crc, const unsigned char* buf, size_t len);
/* Most-significant-bit-first CRC-32 register after `len` bytes. */
FW_API unsigned int mlv_crc32_be(unsigned int crc, const unsigned char* buf, size_t len);
/* The word with its 32 bits in reverse order. */
FW_API unsigned int mlv_bitreverse(unsigned int word);

FW_END_DECLS

#endif
