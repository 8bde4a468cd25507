/* The device EEPROM behind "/dev/eeprom": byte requests, the feature bitmap and the EEPROM map.
 *
 * To read n bytes at offset o, fill an EepromAccess {o, n, buffer} and call
 * eeprom_rw(&access, sizeof access, EEPROM_IOC_READ_BYTES); to write, the same with
 * EEPROM_IOC_WRITE_BYTES. Multi-byte numbers stored in the EEPROM are big-endian. */
#ifndef FIRMWARE_EEPROM_H
#define FIRMWARE_EEPROM_H

#include "firmware/fw_api.h"

FW_BEGIN_DECLS

/* Driver requests on "/dev/eeprom" (type 'Z'), with their values on the controller. */
#define EEPROM_IOC_READ_BYTES 0x800C5A28u /* write, 40, 12 bytes: EepromAccess */
#define EEPROM_IOC_WRITE_BYTES 0x800C5A29u /* write, 41, 12 bytes: EepromAccess */
#define EEPROM_IOC_GET_FEATURES 0x40105A24u /* read, 36, 16 bytes: the feature bitmap */

/* The record of the byte requests (12 bytes on the controller). */
typedef struct EepromAccess {
    unsigned int offset; /* first EEPROM byte, 0-1023 */
    unsigned int length; /* number of bytes */
    void* data; /* the caller's buffer of `length` bytes */
} EepromAccess;

/* Results of eeprom_rw besides the request's own result. */
#define EEPROM_ERR_SIZE (-32768) /* the size does not match the request's encoded size */
#define EEPROM_ERR_OPEN (-32771) /* "/dev/eeprom" cannot be opened */

/* Sizes. */
#define EEPROM_SIZE 1024u
#define EEPROM_FEATURE_BYTES 16u /* 128 feature bits; bit n is bit (n % 8) of byte n / 8 */
#define EEPROM_BLOCK_SIZE 256u

/* The EEPROM map (byte offsets). */
#define EEPROM_OFS_HEADER_CRC 8u /* 4: CRC of bytes 12-163 */
#define EEPROM_OFS_USED_LENGTH 12u /* 2: used length of the content in bytes, at least 256 */
#define EEPROM_OFS_SERIAL 20u /* 8: serial number; bytes 0-6 name the installation log */
#define EEPROM_OFS_IDENTITY1 28u /* 4: identity bytes */
#define EEPROM_OFS_IDENTITY2 132u /* 32: identity bytes */
#define EEPROM_OFS_SETTINGS_CRC 164u /* 4: CRC of bytes 168-255 */
#define EEPROM_OFS_IP_ADDRESS 200u /* 6: IPv4 address, first octet first; bytes 4-5 unused */
#define EEPROM_OFS_NET_MASK 206u /* 6: net mask, same layout */
#define EEPROM_OFS_GATEWAY 212u /* 6: default gateway, same layout */
#define EEPROM_OFS_DNS 218u /* 6: name server, same layout */
#define EEPROM_OFS_DHCP_MODE 224u /* 1: 0 or 1 */
#define EEPROM_OFS_LINK_MODE 229u /* 1: 0-4 */
#define EEPROM_OFS_SIO_FLAGS 232u /* 1: derived from the serial-port mode */
#define EEPROM_OFS_SIO_MODE 233u /* 1: 0-4 */
#define EEPROM_OFS_CONTRAST 274u /* 1: display contrast */
#define EEPROM_OFS_BACKLIGHT 344u /* 1: stored backlight setting */
#define EEPROM_OFS_BACKLIGHT_SWITCH 345u /* 3: byte 0 1-127: the backlight can be switched */
#define EEPROM_OFS_CFL_RANGE 456u /* 6: valid flag, step count, wMax, wMin */
#define EEPROM_OFS_DEVICE_ID 470u /* 6: device identifier in byte 0 */

/* Issues one driver request. `size` must equal the argument size encoded in `request`
 * (bits 16-28). Returns the request's result (0; -1 with errno; a driver's own code below -4095
 * unchanged), EEPROM_ERR_SIZE or EEPROM_ERR_OPEN. Failures are stored as events. */
FW_API int eeprom_rw(void* arg, unsigned int size, unsigned int request);

/* 1 if feature `bit` is set, else 0 (also for bits 128 and above and when the bitmap cannot be
 * read). The bitmap is read once per process and kept. */
FW_API int config_Get(unsigned int bit);

/* The device identifier 0-255, or -1 when the EEPROM cannot be read. */
FW_API int pnDevice_GetID(void);

/* The reference of the board's measurement converter: 2500.0 with feature 39, else 3300.0. */
FW_API float GetReference(void);

/* Writes the settings part (bytes 164 to the used length) of a saved EEPROM image of this same
 * device back. 0 on success, -1 on any failure. */
FW_API int eeprom_restore(const char* path);

FW_END_DECLS

#endif
