/* Field I/O: the shared I/O image "EBUS-SPI-SHM" of the backplane buses, module handles, the
 * status check, the digital modules and the AS-Interface master; the analog, counter, encoder
 * and gateway modules; backplane control, I/O watchdogs, raw data and the local I/O.
 *
 * Calling order: iolib_init() once per process; iolib_open(number, &status) per module (numbers
 * 100 * bus + module: 1-7, 101-107, 201-207, 301-307, 401-407 for bus 4; AS-Interface slaves
 * 1001-1062); the module functions with the handle and a channel number from 1; iolib_close()
 * once per successful open (the last close releases the image).
 *
 * Module handles are addresses of module heads in this process's mapping of the image, carried
 * in an int: compare them as unsigned numbers. Records passed to the module functions are byte
 * layouts owned by the caller: bytes 0-7 are not used, the value starts at byte 8 (big-endian,
 * the channel's width), a write mask follows it directly. */
#ifndef FIRMWARE_IOLIB_H
#define FIRMWARE_IOLIB_H

#include "firmware/fw_api.h"

#include <sys/types.h>
#include <sys/ipc.h>
#include <sys/sem.h>

FW_BEGIN_DECLS

/* ---- The I/O image ------------------------------------------------------------------------ */

#define IOLIB_IMAGE_SIZE 32768u /* bytes of "EBUS-SPI-SHM" */
#define IOLIB_BUS_COUNT 5u /* bus descriptors 0-4 */
#define IOLIB_BUS_RUNNING 1024u /* teStat of a bus that runs normally */

/* A module head in the image (40 bytes; big-endian 32-bit words at these offsets). */
typedef struct ModHead ModHead;
#define IOLIB_MODHEAD_SIZE 40u
#define IOLIB_MODHEAD_TYPE 4u /* modType */
#define IOLIB_MODHEAD_NEXT 8u /* next head on the bus (driver's address), 0 at the end */
#define IOLIB_MODHEAD_INCOUNT 20u /* number of input channels */
#define IOLIB_MODHEAD_OUTCOUNT 24u /* number of output channels */
#define IOLIB_MODHEAD_BUS 28u /* the module's bus, 0-4 */

/* Offsets in the caller's record. */
#define IOLIB_REC_VALUE 8u /* the value, at the channel's width */
#define IOLIB_REC_MASK8 9u /* mask of an 8-bit masked write */
#define IOLIB_REC_MASK16 10u /* mask of a 16-bit masked write */
#define IOLIB_REC_MASK32 12u /* mask of a 32-bit masked write */

/* Results. */
#define IOLIB_OK 0
#define IOLIB_ERR_NO_IMAGE (-2) /* iolib_init: the image cannot be attached */
#define IOLIB_ERR_NOT_STARTED (-4) /* iolib_init has not run in this process */
#define IOLIB_ERR_INVALID (-22) /* number invalid, module absent, head's bus outside 0-4 */
#define IOLIB_ERR_SEMSET (-28) /* iolib_init: the semaphore set cannot be obtained */
#define IOLIB_ERR_SEMGET (-29) /* the semaphore set cannot be obtained */
#define IOLIB_ERR_LOCK (-30) /* the lock cannot be taken */
#define IOLIB_ERR_UNLOCK (-31) /* the lock cannot be given back */
#define IOLIB_ERR_CHANNEL (-36) /* channel 0, above the count, absent, or of another type */
#define IOLIB_ERR_RECORD (-37) /* no record */
#define IOLIB_ERR_HANDLE (-42) /* the handle does not lie inside the image */
#define IOLIB_ERR_WATCHDOG (-44) /* the I/O watchdog of bus 0 or bus 2 has expired */
/* Bus states other than running (iolib_chkStatus): teStat 32 -27, 64 -35, 128 -38, 256 -18,
 * 512 -16, 4096 -39, 2048 or any other value -14. */
#define IOLIB_ERR_BUS_32 (-27)
#define IOLIB_ERR_BUS_64 (-35)
#define IOLIB_ERR_BUS_128 (-38)
#define IOLIB_ERR_BUS_256 (-18)
#define IOLIB_ERR_BUS_512 (-16)
#define IOLIB_ERR_BUS_4096 (-39)
#define IOLIB_ERR_BUS_OTHER (-14)
/* iolib_init and iolib_close answer these positive codes for the count lock: 29 (set), 30 (take),
 * 31 (give back). */

/* The semaphore set of the image: key, two semaphores (0 write lock, 1 count lock), 0666. The
 * library takes the locks with these operations (no undo flag). */
FW_API extern key_t key;
FW_API extern struct sembuf lock_write;
FW_API extern struct sembuf rel_write;
FW_API extern struct sembuf lock_count;
FW_API extern struct sembuf rel_count;
/* The image's name, "EBUS-SPI-SHM". */
FW_API extern const char* pszEbusSpiShm;

/* Attaches the image, prepares the semaphores, gives buses 0-3 their start command and, on a
 * board with an AS-Interface master (feature bit 8), starts it. 0, -2, -28, 30, 31 or the failure
 * code of asi_init. A failed start-up can be called again. */
FW_API int iolib_init(void);
/* A handle (module head address, or the slave number 1001-1062), or 0 with *status set. */
FW_API int iolib_open(int number, int* status);
/* Ends one use; the last releases the image and removes the semaphore set. 0, 29, 30, 31. */
FW_API int iolib_close(int handle);
/* The n-th module head (from 1; 0 also gives the first) of a bus, or null. */
FW_API ModHead* GetModHead(unsigned char bus, unsigned int n);
/* The module type code of a head, 0 for null. */
FW_API int iolib_GetModType(const ModHead* head);
/* Writes errIgnore of a bus and returns its old value (0 for a bus above 4). */
FW_API unsigned int iolib_SetErrIgnore(unsigned char bus, unsigned int value);
/* 0 if the handle's 40-byte head lies inside the image after its first byte, else -42. */
FW_API int iolib_chkHandle(int handle);
/* -44 when the I/O watchdog of bus 0 or bus 2 has expired, else 0. */
FW_API int io_chkWatchdogs(void);
/* The check every module access runs first: 0 or a failure code. */
FW_API int iolib_chkStatus(int handle);

/* ---- Digital modules: int f(handle, channel, record) ---------------------------------------- */

FW_API int iolib_read0008D(int handle, unsigned int channel, void* rec);
FW_API int iolib_write8008D(int handle, unsigned int channel, void* rec);
FW_API int iolib_setdefault8008D(int handle, unsigned int channel, void* rec);
FW_API int iolib_read0016D(int handle, unsigned int channel, void* rec);
FW_API int iolib_write8016D(int handle, unsigned int channel, void* rec);
FW_API int iolib_setdefault8016D(int handle, unsigned int channel, void* rec);
FW_API int iolib_read0021D(int handle, unsigned int channel, void* rec);
FW_API int iolib_read0022D(int handle, unsigned int channel, void* rec);
FW_API int iolib_write8021D(int handle, unsigned int channel, void* rec);
FW_API int iolib_setdefault8021D(int handle, unsigned int channel, void* rec);

/* ---- The AS-Interface master ---------------------------------------------------------------- */

#define ASI_FIRST_SLAVE 1001
#define ASI_LAST_SLAVE 1062

/* Record of iolib_readAsiD / iolib_writeAsiD / asi_SetDefaultVal. */
#define ASI_REC_VALUE 0u /* read result or value to write */
#define ASI_REC_MASK 1u /* write mask */
#define ASI_REC_DEFAULT 2u /* default value (low nibble) */

#define ASI_ERR_MASTER_10 (-101) /* master error bit 0x10 */
#define ASI_ERR_MASTER_20 (-102)
#define ASI_ERR_MASTER_40 (-103)
#define ASI_ERR_MASTER_80 (-104)
#define ASI_ERR_NUMBER 105 /* slave number outside 1001-1062 (negative from read, write, io_ctrl) */
#define ASI_ERR_SEMGET 106 /* the semaphore set cannot be obtained (negative from most calls) */
#define ASI_ERR_LOCK 107 /* the lock cannot be taken */
#define ASI_ERR_UNLOCK 108 /* the lock cannot be given back */
#define ASI_ERR_NOT_OPEN (-109) /* the slave is not open in this process */
#define ASI_ERR_DEVICE_OPEN 110 /* "/dev/asival" cannot be opened (open status) */
#define ASI_ERR_DEVICE_MAP 112 /* "/dev/asival" cannot be mapped (open status) */
#define ASI_ERR_NO_BLOCK (-113) /* "ASI-SHM" cannot be attached */
#define ASI_ERR_NOT_READY (-114) /* the block's ready flag is not 1 (or asi_init has not run) */
#define ASI_STARTED 115 /* asi_init while slaves are open */
#define ASI_ERR_REFUSED_A (-117) /* slave clear in bitmap A */
#define ASI_ERR_REFUSED_C (-118) /* slave set in bitmap C */
#define ASI_ERR_REFUSED_B (-119) /* slave clear in bitmap B */
#define ASI_ERR_UNSUPPORTED (-12) /* asi_io_ctrl: no control command is supported */
#define ASI_ERR_WD_TIME (-37) /* watchdog time 0 */
#define ASI_ERR_WD_UNCONFIGURED (-43) /* watchdog not configured */
#define ASI_WD_EXPIRED 44 /* trigger result: the watchdog has expired */

/* The semaphore set of the AS-Interface block: key, two semaphores, 0666; semaphore 1 is the
 * library's lock. */
FW_API extern key_t asikey;
FW_API extern struct sembuf lock_asibuf;
FW_API extern struct sembuf rel_asibuf;
FW_API extern struct sembuf lock_asiwrite; /* semaphore 0, not used by the library */
FW_API extern struct sembuf rel_asiwrite;
/* The master memory (1024 bytes of "/dev/asival") while a slave is open in this process, else
 * null. */
FW_API extern unsigned char* pDpm_Asi;

FW_API int asi_init(void);
FW_API int asi_open(int number, int* status);
FW_API int asi_close(int number);
/* *out: high nibble the value last written, low nibble the slave's inputs. */
FW_API int asi_read(int number, unsigned char* out);
/* Rewrites the slave's output nibble whole: bits outside the mask are switched off. */
FW_API int asi_write(int number, unsigned char value, unsigned char mask);
FW_API int asi_SetDefaultVal(int number, void* rec);
FW_API int asi_io_ctrl(int number, int command, int argument, int* result);
FW_API int asi_init_Watchdog(unsigned int time);
FW_API int asi_Watchdog_trig(void);
FW_API int asi_Watchdog_reinit(void);
FW_API int iolib_readAsiD(int handle, unsigned int channel, void* rec);
FW_API int iolib_writeAsiD(int handle, unsigned int channel, void* rec);

/* ==== Analog, counter, encoder and gateway modules ============================================
 *
 * Every member is int f(handle, channel, record) and runs the status check and the channel lookup
 * first (their codes above). Record fields start at byte 8; numbers are big-endian, signed 16-bit
 * values two's complement. Scaled members: the signed 16-bit input times the member's factor,
 * divided by its divisor in double precision, rounded to single precision and truncated toward
 * zero. */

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

/* ==== Backplane control, I/O watchdogs, raw data, FPGA window and local I/O ===================
 *
 * The bus operations work on the bus descriptors of the image attached by iolib_init; a bus number
 * is taken as its low 8 bits (0-4 the backplane buses; 254 the AS-Interface master for the three
 * watchdog operations). None of them takes the image's semaphores. */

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
