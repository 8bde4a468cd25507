/* Field I/O: the shared I/O image "EBUS-SPI-SHM" of the backplane buses, module handles, the
 * status check, the digital modules and the AS-Interface master.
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

FW_END_DECLS

#endif
