/* Field I/O: backplane control, I/O watchdogs, raw data, the FPGA window and the local I/O
 * (included by firmware/iolib.h).
 *
 * The bus operations work on the bus descriptors of the I/O image attached by iolib_init; a bus
 * number is taken as its low 8 bits (0-4 the backplane buses; 254 the AS-Interface master for the
 * three watchdog operations). None of them takes the image's semaphores. */
#ifndef FIRMWARE_IOLIB_BACKPLANE_H
#define FIRMWARE_IOLIB_BACKPLANE_H

#include "firmware/fw_api.h"

FW_BEGIN_DECLS

#define IOLIB_ERR_BUS (-37) /* bus above 4 (or no image attached); watchdog time 0 */

/* ---- Re-initialisation handshake ------------------------------------------------------------ */

/* One step of the re-initialisation of a failed bus (1-4); call it until it no longer answers
 * IOLIB_REINIT_IN_PROGRESS. A bus in (teStat, dwCmd, teReInitState) = (128, 150, 16) is asked to
 * re-initialise (teReInitState 32); (128 or 32768, 150, 32) is at work; (1024, 150, 16) runs.
 * Any other state prints "Bus=%d, teStat=%d, dwCmd=%d, teReInitState=%d\n". */
#define IOLIB_REINIT_DONE 0
#define IOLIB_REINIT_IN_PROGRESS 27
#define IOLIB_REINIT_UNEXPECTED 47
#define IOLIB_REINIT_NOT_ENABLED 15 /* the driver has not enabled the bus */
#define IOLIB_REINIT_BAD_BUS 37 /* bus 0 or above 4 (or no image attached), event 0x1E020042 */
FW_API int iolib_ReinitBackplane(unsigned char bus);

/* Clears the mask's bits of the bus's control bits, then sets those of mask AND value (two
 * stores): 0 or IOLIB_ERR_BUS. Bit values 2 and 4 are the I/O watchdog's. */
#define IOLIB_CTRL_WATCHDOG_RUNNING 0x2u
#define IOLIB_CTRL_WATCHDOG_EXPIRED 0x4u
FW_API int iolib_SetCtrlBits(unsigned char bus, unsigned int mask, unsigned int value);

/* ---- EEPROM of the first module of bus 0 ---------------------------------------------------- */

/* Hands 256 bytes to the bus driver for the EEPROM of the first module of bus 0 and waits
 * IO_EEPROM_EBUS_WAIT_SECONDS for it. `guard` must be IO_EEPROM_EBUS_GUARD. 0; -40 wrong guard;
 * -41 no data or no image; -27 a transfer is still pending; -14 bus 0 is not in command state
 * 150. */
#define IO_EEPROM_EBUS_GUARD 0x45425553u /* "EBUS" */
#define IO_EEPROM_EBUS_SIZE 256u
#define IO_EEPROM_EBUS_WAIT_SECONDS 3
#define IO_EEPROM_ERR_GUARD (-40)
#define IO_EEPROM_ERR_NO_DATA (-41)
#define IO_EEPROM_ERR_PENDING (-27)
#define IO_EEPROM_ERR_BUS_CMD (-14)
FW_API int io_setEepromEbusModul1(const void* data, unsigned int guard);

/* ---- I/O watchdogs -------------------------------------------------------------------------- */

/* Life of a bus's watchdog: configured by io_init_Watchdog (time 0 refused with IOLIB_ERR_BUS);
 * started by the first io_Watchdog_trig, which each reloads the counter from the time; expired
 * when the driver has counted it down (triggers answer IOLIB_WD_EXPIRED and, for buses 0 and 2,
 * every module access -44); stopped and cleared by io_Watchdog_reinit; running again at the next
 * trigger. A trigger of an unconfigured watchdog answers IOLIB_WD_UNCONFIGURED and stores event
 * 0x1E020042 only the first time after the start or the last watchdog start. Bus 254: the
 * AS-Interface watchdog (asi_init_Watchdog, asi_Watchdog_trig, asi_Watchdog_reinit). */
#define IOLIB_WD_EXPIRED 44
#define IOLIB_WD_UNCONFIGURED (-43)
#define IOLIB_WD_ASI_BUS 254u
FW_API int io_init_Watchdog(unsigned char bus, unsigned int time);
FW_API int io_Watchdog_trig(unsigned char bus);
FW_API int io_Watchdog_reinit(unsigned char bus);

/* ---- Raw-data ring -------------------------------------------------------------------------- */

/* Takes the oldest of the records that the bus driver put in the ring (256 records of 28 bytes,
 * one reader per system): 0 with the record in `buffer` and the number still waiting in `*count`;
 * IOLIB_RAW_EMPTY (also for a null count or buffer, taking nothing); IOLIB_RAW_NO_IMAGE.
 * iolib_readRawDataUser copies 8 bytes instead: record byte 7, then record bytes 17-23. */
#define IOLIB_RAW_RECORD_SIZE 28u
#define IOLIB_RAW_USER_SIZE 8u
#define IOLIB_RAW_EMPTY (-1)
#define IOLIB_RAW_NO_IMAGE (-2)
FW_API int iolib_readRawData(unsigned char* count, void* buffer);
FW_API int iolib_readRawDataUser(unsigned char* count, void* buffer);
/* Writes the low 8 bits of `value` to the ring's control byte (read by the driver); 0. */
FW_API int iolib_RawDataCtrl(unsigned int value);

/* ---- FPGA window and local I/O -------------------------------------------------------------- */

/* The window: 448 bytes of "/dev/fpga1", mapped shared and locked; the local input is bit value 4
 * of the big-endian 16-bit word at window offset 38. The local I/O (feature bit 54) has exactly
 * one handle, 1. */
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
