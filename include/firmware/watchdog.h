/* Watchdogs behind "/dev/cpuwatchdog": the processor's own watchdog, or the external MAX706
 * chip on boards with feature bit 58 (used only when "/flash/local/etc/syscfg.ini" says
 * [extwatchdog] active=1). A process arms the watchdog once (opening the device arms it) and
 * then triggers it periodically. The descriptor lives in the process between the calls.
 *
 * Results: the init functions 1 when the device is open afterwards, else 0; the trigger
 * functions always 0; the exit functions 1 when the device was open, else 0. */
#ifndef FIRMWARE_WATCHDOG_H
#define FIRMWARE_WATCHDOG_H

#include "firmware/fw_api.h"

FW_BEGIN_DECLS

/* Requests on "/dev/cpuwatchdog" (direction none, type 'w', no argument). */
#define WD_IOC_CPU_TRIGGER 0x20007700u
#define WD_IOC_CPU_STOP 0x20007701u
#define WD_IOC_EXT_TRIGGER 0x20007702u
#define WD_IOC_EXT_STOP 0x20007703u

/* The variant that the device has (feature bit 58). */
FW_API int mlv_wd_init(void);
FW_API int mlv_wd_trigger(void);
FW_API int mlv_wd_exit(void);

/* Opens the device unless it is open; prints "CPU-Watchdog init failed err = N" on failure. */
FW_API int WdInit(void);

FW_API int CPU_WdInit(void);
FW_API int CPU_WdTrigger(void);
FW_API int CPU_WdExit(void);

FW_API int MAX706_WdInit(void); /* reads the setting; opens the device when it is non-zero */
FW_API int MAX706_WdTrigger(void); /* only while the setting read by the last init is non-zero */
FW_API int MAX706_WdExit(void);

FW_END_DECLS

#endif
