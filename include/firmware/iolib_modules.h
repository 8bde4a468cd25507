/* Field I/O: analog, counter, encoder and gateway modules (included by firmware/iolib.h).
 *
 * Every member is int f(handle, channel, record) with a handle from iolib_open and a channel
 * number from 1 within the module's inputs (readers) or outputs (writers). It runs the status
 * check and the channel lookup first and answers their codes (see firmware/iolib.h). Records are
 * byte layouts owned by the caller: bytes 0-7 are not used, the fields start at byte 8; numbers
 * are big-endian, signed 16-bit values two's complement.
 *
 * Scaled members: the signed 16-bit input times the member's factor, divided by its divisor in
 * double precision, rounded to single precision and truncated toward zero. */
#ifndef FIRMWARE_IOLIB_MODULES_H
#define FIRMWARE_IOLIB_MODULES_H

#include "firmware/fw_api.h"

FW_BEGIN_DECLS

/* Results of these families besides those of the lookup. */
#define IOLIB_ERR_INDEX (-23) /* value index k or configuration slot out of range */
#define IOLIB_ERR_SELECTOR (-24) /* 0x0222 entry's first/second, or gateway block, out of range */
#define IOLIB_ERR_COMMAND (-12) /* unknown command of iolib_ctrl0222A */

/* ---- Analog modules ------------------------------------------------------------------------ */

/* Raw readers: record byte 8 (0x0200, 8 bit), bytes 8-9 (0x0220, 16 bit) or bytes 8-11 (0x0201,
 * 0x0230, 32 bit) take the channel's value. */
FW_API int iolib_read0200A(int handle, unsigned int channel, void* rec);
FW_API int iolib_read0201A(int handle, unsigned int channel, void* rec);
FW_API int iolib_read0220A(int handle, unsigned int channel, void* rec);
FW_API int iolib_read0230A(int handle, unsigned int channel, void* rec);

/* 0x8220 output word (channel data bytes 0-1; the default value follows at bytes 2-3).
 * iolib_write8220A: record bytes 8-9, signed, limited to -10000..10000, scaled by 32767 / 10000
 * (10000 gives 32767, 5000 gives 16383). iolib_write8220B: record bytes 8-9 stored raw.
 * iolib_setdefault8220A: record bytes 8-9 stored raw as the default value, under the image's write
 * lock (-29, -30, -31 as the digital writers). The two writers take no lock. */
FW_API int iolib_write8220A(int handle, unsigned int channel, void* rec);
FW_API int iolib_write8220B(int handle, unsigned int channel, void* rec);
FW_API int iolib_setdefault8220A(int handle, unsigned int channel, void* rec);

/* 0x0222 multi-value input: k = record bytes 8-11 (1-31, else IOLIB_ERR_INDEX); record bytes
 * 12-13 take raw value k scaled by 10000 / 32768 (V, voltage) or 20000 / 32768 (A, current). */
FW_API int iolib_read0222A_V(int handle, unsigned int channel, void* rec);
FW_API int iolib_read0222A_A(int handle, unsigned int channel, void* rec);

/* 0x8222 multi-value output: k = record bytes 8-11 (1-4, else IOLIB_ERR_INDEX); output value k
 * takes record bytes 12-13 (signed) scaled by 32768 / 10000. A result beyond the 16-bit range
 * (inputs above 9999 or below -10000) is limited to 32767 or -32768. */
FW_API int iolib_write8222A(int handle, unsigned int channel, void* rec);

/* Configuration of a 0x0222/0x8222 pair: input channel `channel` of type 0x0222 and output
 * channel `channel` of type 0x8222 of the same module. Record: bytes 8-11 value index k (1-31),
 * byte 16 first (1-32), byte 17 second (1-32), byte 18 slot (1-32). An entry is
 * {first - 1, second - 1, k}. No lock is taken. */
#define IOLIB_CTRL0222_SET_ENTRY 1u /* entry `slot` in both tables; counts raised to `slot` */
#define IOLIB_CTRL0222_NOTHING 2u /* changes nothing */
#define IOLIB_CTRL0222_DEFAULT 3u /* entries 1-16 {i, i, i + 1}, counts 16; 17-32 unchanged */
#define IOLIB_CTRL0222_CLEAR 4u /* all 32 entries and both counts 0 */
FW_API int iolib_ctrl0222A(int handle, unsigned int channel, unsigned int command, void* rec);

/* ---- Counter, encoder and gateway modules ---------------------------------------------------- */

/* 0x0100 counter, 0x0110 encoder: record bytes 8-11 take the 32-bit value. */
FW_API int iolib_read0100C(int handle, unsigned int channel, void* rec);
FW_API int iolib_read0110E(int handle, unsigned int channel, void* rec);
/* 0x0115 encoder: record bytes 8-55 take data bytes 12-59, word by word (a driver update can show
 * between words). */
FW_API int iolib_read0115E(int handle, unsigned int channel, void* rec);
/* 0x0500 gateway: k = record bytes 8-11 (0-3, else IOLIB_ERR_SELECTOR); record bytes 12-23 take
 * data bytes 12k to 12k + 11. */
FW_API int iolib_read0500GX(int handle, unsigned int channel, void* rec);

FW_END_DECLS

#endif
