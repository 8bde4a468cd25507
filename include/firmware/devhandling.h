/* Character-device handles, error frames, the library's start call and the shell runner. */
#ifndef FIRMWARE_DEVHANDLING_H
#define FIRMWARE_DEVHANDLING_H

#include "firmware/fw_api.h"

FW_BEGIN_DECLS

/* An error frame. Frames form a chain through `next`; whoever builds a chain owns its frames. */
typedef struct ErrInfo {
    int error; /* error number; 0 means no error */
    const char* text; /* short text of the error; "Kein Fehler" after clearing */
    char description[200]; /* free description, NUL-terminated */
    unsigned int aux[3]; /* cleared to 0, never printed */
    int values[10]; /* values that belong to the error, printed by ErrInfo_show */
    struct ErrInfo* next; /* a further frame of the same error chain, or null */
} ErrInfo;

/* A character-device handle. The frame comes first, so a handle can be passed where a frame is
 * expected. `fd` is -1 while closed; `fname` is set and owned by the creator of the handle. */
typedef struct Dev {
    ErrInfo frame;
    int fd;
    char* fname;
} Dev;

FW_API void ErrInfo_clear(ErrInfo* frame);
FW_API int ErrInfo_show(const ErrInfo* frame);

FW_API int Dev_init(Dev* me);
/* 0 open; -2 the node cannot be opened; -1 its status cannot be queried; -7 not a character device. */
FW_API int Dev_open(Dev* me);
FW_API int Dev_close(Dev* me);

/* Opens the diagnostic event logger: 0, or -1 when it cannot be opened. */
FW_API int InitFirmware(void);

/* Runs `command` through the shell: 0 when it ended normally with exit status 0, else -1. */
FW_API int mlv_system(const char* command);

/* Data objects kept for the controller's callers; no operation of the library uses them. */
FW_API extern int nDebugMode;
FW_API extern unsigned char tsTPUREGS[32];
FW_API extern unsigned char tsSystemState[12];

FW_END_DECLS

#endif
