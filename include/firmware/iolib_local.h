/* The FPGA register window of the controller board ("/dev/fpga1") and the local I/O: one input
 * bit, present on boards with feature bit 54.
 *
 * The window is 448 bytes, mapped shared and locked; the local input is bit value 4 of the
 * big-endian 16-bit word at window offset 38. The local I/O has exactly one handle, 1. */
#ifndef FIRMWARE_IOLIB_LOCAL_H
#define FIRMWARE_IOLIB_LOCAL_H

#include "firmware/fw_api.h"

FW_BEGIN_DECLS

#define IOLIB_FPGA_WINDOW_SIZE 448u
#define IOLIB_FPGA_LOCAL_INPUT_OFFSET 38u
#define IOLIB_FPGA_LOCAL_INPUT_BIT 0x0004u
#define IOLIB_LOCAL_IO_HANDLE 1

/* The descriptor of "/dev/fpga1", -1 while it is closed. */
FW_API extern int g_fdFpga;

/* Opens "/dev/fpga1" and maps the window: 0 (also when it is already open), -1 when the node
 * cannot be opened, -2 when the window cannot be mapped (the node is closed again). */
FW_API int iolib_OpenFpga(void);
/* Unmaps the window and closes the node; 0. */
FW_API int iolib_CloseFpga(void);

/* Opens the local I/O and writes its handle (1) to `*handle`: 0; -1 without feature 54 (event
 * 0x1E01009E, value 2) or without a handle word; iolib_OpenFpga's failure (event 0x1E01009E,
 * value 1). */
FW_API int iolib_openLocalIO(int* handle);
/* Writes the local input (0 or 1) to `*value`: 0; -1 for a handle other than 1 or no value word.
 * While the window is not mapped the result is 0 and `*value` is left as it was. */
FW_API int iolib_readLocalIO(int handle, int* value);
/* Closes the FPGA window: 0; -1 for a handle other than 1. */
FW_API int iolib_closeLocalIO(int handle);

FW_END_DECLS

#endif
