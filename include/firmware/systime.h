/* The real-time extension's clock, read through the FIFO pair "/dev/rtf19" (4-byte request) and
 * "/dev/rtf18" (8-byte answer) served by a real-time task. */
#ifndef FIRMWARE_SYSTIME_H
#define FIRMWARE_SYSTIME_H

#include "firmware/fw_api.h"

FW_BEGIN_DECLS

/* 0 when both FIFOs are open, -1 otherwise. Called again, it closes what it had open first. */
FW_API int InitSysTime(void);
/* Asks for the time: the read's result (8 for a whole answer, -1 on error; 0 when the task has
 * gone); -1 when not initialised. `time_value` receives the task's 8 bytes unchanged. */
FW_API int GetSysTime(void* time_value);
/* 0 after closing both FIFOs; -1 when not initialised. */
FW_API int CloseSysTime(void);

FW_END_DECLS

#endif
