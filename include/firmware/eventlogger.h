/* The kernel's diagnostic event log behind "/dev/diag".
 *
 * Event codes are 32-bit words 0xSSLLNNNN: source (bits 31-24), level (23-16: 0 information,
 * 1 warning, 2 error) and number (15-0), stored with a 32-bit value. */
#ifndef FIRMWARE_EVENTLOGGER_H
#define FIRMWARE_EVENTLOGGER_H

#include "firmware/devhandling.h"
#include "firmware/fw_api.h"

FW_BEGIN_DECLS

/* Driver requests on "/dev/diag" (type 'O'), with their values on the controller. */
#define DIAG_IOC_EVENTLOGGER_STORE 0x80084F00u /* write, 8 bytes: code, value */
#define DIAG_IOC_EVENTLOGGER_GETENTRY 0x40104F01u /* read, 16 bytes: three entry words, one more */

/* Event sources. */
#define DIAG_SOURCE_IOLIB 0x1Eu
#define DIAG_SOURCE_ASI 0x7Du
#define DIAG_SOURCE_EEPROM 0x7Eu
#define DIAG_SOURCE_PACKAGE 0x69u
#define DIAG_SOURCE_SPS 0x6Bu

/* Event levels. */
#define DIAG_LEVEL_INFO 0x00u
#define DIAG_LEVEL_WARNING 0x01u
#define DIAG_LEVEL_ERROR 0x02u

#define DIAG_EVENT_CODE(source, level, number)                                                                         \
    ((((unsigned int)(source)&0xFFu) << 24) | (((unsigned int)(level)&0xFFu) << 16) | ((unsigned int)(number)&0xFFFFu))

FW_API extern const char FILENAME_EVENTLOGGER[];
FW_API extern Dev cDiag;
FW_API extern unsigned char bInitialized;

/* All return 0 on success and -1 on failure. */
FW_API int diag_EventloggerInit(void);
FW_API int diag_EventloggerStore(unsigned int code, unsigned int value);
FW_API int diag_EventloggerGetEntry(unsigned int entry[3], unsigned int* more);

/* These only check that the logger is open; they ignore their arguments. */
FW_API int diag_EventloggerSetLevel(unsigned int level);
FW_API int diag_EventloggerGetLevel(unsigned int arg);
FW_API int diag_EventloggerGetSegment(unsigned int a, unsigned int b, unsigned int c);
FW_API int diag_EventloggerGetSize(unsigned int arg);
FW_API int diag_EventloggerReset(void);

FW_END_DECLS

#endif
