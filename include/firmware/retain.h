/* Retain memory behind "/dev/retain": fields of data that outlive the running program.
 *
 * The retain driver divides its area into fields (a 16-bit identifier, a size in bytes and the
 * real-time shared-memory block that holds the data). Creating or looking up a field maps its
 * block into the caller's address space, so the caller reads and writes retain data directly
 * through RsysField.data. Every call opens the device, issues its request and closes it again.
 *
 * Results: 0, one of the RSYS_ERR_ codes below, or the driver's refusal of a request as the
 * system call gives it (-1 with errno set by the driver). */
#ifndef FIRMWARE_RETAIN_H
#define FIRMWARE_RETAIN_H

#include "firmware/fw_api.h"

#include <stdint.h>

FW_BEGIN_DECLS

/* Driver requests on "/dev/retain" (type 0xE3), with their values on the controller. */
#define RSYS_IOC_GET_FIELD 0xC010E301u /* read and write, 1, 16 bytes: RsysRequest */
#define RSYS_IOC_CHANGE_FIELD 0xC016E302u /* read and write, 2, 22 bytes: RsysChangeRequest */
#define RSYS_IOC_DELETE_FIELD 0xC010E303u /* read and write, 3, 16 bytes: RsysRequest */
#define RSYS_IOC_SET_FIELD 0xC010E304u /* read and write, 4, 16 bytes: RsysRequest */
#define RSYS_IOC_RELEASE_FIELD 0xC010E305u /* read and write, 5, 16 bytes: RsysRequest */
#define RSYS_IOC_GET_INFO 0x4018E307u /* read, 7, 24 bytes: RsysInfo */
#define RSYS_IOC_SAVE 0x2000E30Au /* none, 10 */
#define RSYS_IOC_GET_FLASH_ADDRESS 0x4004E30Bu /* read, 11, 4 bytes: 32-bit word */
#define RSYS_IOC_RESET_ERROR 0x2000E30Cu /* none, 12 */

/* Result codes of the library. */
#define RSYS_ERR_ARGUMENT (-5116) /* null descriptor or record; descriptor not mapped */
#define RSYS_ERR_OPEN_INFO (-5058) /* "/dev/retain" cannot be opened: get information */
#define RSYS_ERR_OPEN_CHANGE (-5059) /* ... change field */
#define RSYS_ERR_OPEN_SET (-5060) /* ... set field */
#define RSYS_ERR_OPEN_GET (-5061) /* ... get field */
#define RSYS_ERR_OPEN_DELETE (-5062) /* ... delete field */
#define RSYS_ERR_OPEN_RELEASE (-5063) /* ... release field */
#define RSYS_ERR_OPEN_SAVE (-5064) /* ... save retain data, reset error state */
#define RSYS_ERR_OPEN_FLASH (-5065) /* ... get flash address */
#define RSYS_ERR_MAP_CHANGE (-5010) /* change accepted, the new block not mapped; field released */
#define RSYS_ERR_MAP_SET (-5011) /* set accepted, the block not mapped; field released */
#define RSYS_ERR_MAP_GET (-5012) /* get accepted, the block not mapped; field released */

/* The caller's descriptor of a field. */
typedef struct RsysField {
    uint16_t id; /* field identifier chosen by the caller */
    uint16_t size; /* bytes: input for set and change; get writes the driver's size back */
    void* data; /* the field's data in this process, null while the field is not mapped */
} RsysField;

/* The record of the get, delete, set and release requests (16 bytes). */
typedef struct RsysRequest {
    uint16_t id; /* field identifier */
    uint16_t accessor; /* low 16 bits of the caller's accessor */
    uint16_t size; /* the descriptor's size; the driver returns the field's size here */
    uint8_t reserved[2]; /* not set by the library */
    char block[8]; /* filled by the driver: the name of the field's shared-memory block */
} RsysRequest;

/* The record of the change request (22 bytes). */
typedef struct RsysChangeRequest {
    uint16_t id; /* field identifier */
    uint16_t accessor; /* low 16 bits of the caller's accessor */
    uint16_t size; /* the new size requested; the driver returns the size granted */
    char old_block[8]; /* filled by the driver: the block that held the field */
    char new_block[8]; /* filled by the driver: the block that holds it now */
} RsysChangeRequest;

/* The information record (24 bytes), filled by the driver and passed on unread; the meaning of
 * its six words is the driver's. */
typedef struct RsysInfo {
    uint32_t word[6];
} RsysInfo;

/* Field operations with an accessor (its low 16 bits go into the records). */
FW_API int rsys_UAccSetField(RsysField* field, int accessor); /* create and map */
FW_API int rsys_UAccGetField(RsysField* field, int accessor); /* look up and map */
FW_API int rsys_UAccChangeField(RsysField* field, int accessor); /* resize a mapped field */
FW_API int rsys_UAccDeleteField(RsysField* field, int accessor); /* delete and detach */
FW_API int rsys_UAccReleaseField(RsysField* field, int accessor); /* end this use and detach */

/* Whole-area requests. */
FW_API int rsys_UAccGetInfo(RsysInfo* info);
FW_API int rsys_UAccSaveRetainData(void);
/* Prints "rsys_UAccGetFlashAdr: /dev/retain laesst sich nicht oeffnen" when the device cannot
 * be opened. */
FW_API int rsys_UAccGetFlashAdr(uint32_t* address);
FW_API int rsys_UAccResetErrState(void);

/* The same with the accessor 1. */
FW_API int rsys_SetField(RsysField* field);
FW_API int rsys_GetField(RsysField* field);
FW_API int rsys_ChangeField(RsysField* field);
FW_API int rsys_DeleteField(RsysField* field);
FW_API int rsys_ReleaseField(RsysField* field);
FW_API int rsys_GetInfo(RsysInfo* info);
FW_API int rsys_ClearRetainErr(void);

FW_END_DECLS

#endif
