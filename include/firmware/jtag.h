/* The JTAG port behind "/dev/jtag" (boards with feature bit 59): pin-level access to the lines
 * TCK, TMS, TDI and the board's reset line, and the line byte with TDO. A caller plays a JTAG
 * sequence from these calls; several lines in one mlv_jtag_out change one after the other in
 * the order TCK, TMS, TDI, reset. The descriptor lives in the process between the calls.
 *
 * The pin masks and the request pairs are writable data of the library, looked up at every
 * call. */
#ifndef FIRMWARE_JTAG_H
#define FIRMWARE_JTAG_H

#include "firmware/fw_api.h"

FW_BEGIN_DECLS

/* Bits of the port's line byte. */
FW_API extern unsigned char g_ucPinTDI; /* 0x01 */
FW_API extern unsigned char g_ucPinTCK; /* 0x02 */
FW_API extern unsigned char g_ucPinTMS; /* 0x04 */
FW_API extern unsigned char g_ucPinENABLE; /* 0x08, for callers */
FW_API extern unsigned char g_ucPinTRST; /* 0x10, for callers */
FW_API extern unsigned char g_ucPinTDO; /* 0x20, TDO in the byte read by mlv_jtag_in */
FW_API extern unsigned char g_ucPinTRST_MLV; /* 0x40 */

/* Request pairs: [0] drives the line to 0, [1] to 1 (direction none, type 'h'). */
FW_API extern unsigned int TCK_CMD[2]; /* 0x20006801, 0x20006800 */
FW_API extern unsigned int TMS_CMD[2]; /* 0x20006803, 0x20006802 */
FW_API extern unsigned int TDI_CMD[2]; /* 0x20006805, 0x20006804 */
FW_API extern unsigned int TRST_MLV_CMD[2]; /* 0x20006807, 0x20006806 */

/* Reading the lines: read, type 'h', 8, one byte. */
#define JTAG_IOC_READ_LINES 0x40016808u

/* 0 when the port is open (or was, or the board has none); -1 when opening failed. */
FW_API int mlv_jtag_start(void);
/* Drives the lines of `mask` to `value` (above 1 counts as 1): 1, or 0 without a port. */
FW_API int mlv_jtag_out(unsigned char mask, unsigned char value);
/* The line byte, or 0 without a port, when opening failed or the read was refused. */
FW_API int mlv_jtag_in(void);
/* Closes the port; always 0. */
FW_API int mlv_jtag_end(void);

FW_END_DECLS

#endif
