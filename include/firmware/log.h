/* The levelled logger of the runtime's process: messages with a numeric level pass a threshold
 * and go to a stdio stream (optionally with a date prefix) or to the system log. */
#ifndef FIRMWARE_LOG_H
#define FIRMWARE_LOG_H

#include "firmware/fw_api.h"

#include <stdarg.h>
#include <stdio.h>

FW_BEGIN_DECLS

/* Levels: a smaller number is more important. A message is emitted when its level is at most the
 * threshold; before the first log_set_level nothing is emitted. */
#define LOGG_ERROR 13 /* "ERROR",  system-log priority 3 */
#define LOGG_WARN 14 /* "Warn",   priority 4 */
#define LOGG_NOTICE 15 /* "notice", priority 5 */
#define LOGG_INFO 16 /* "info",   priority 6 */
#define LOGG_DEBUG 17 /* "debug",  priority 7 */
#define LOGG_DUMP 18 /* "dump",   priority 7 */
#define LOGG_LDUMP 19 /* "ldump",  priority 7 */

FW_API void log_set_level(int level);
/* Non-zero: every line written to a stream starts with the local date and time. */
FW_API void log_date(int flag);

/* A good stream becomes the output (0); a null stream or one in error makes standard error the
 * output (1). */
FW_API int log_set_stream(FILE* stream);
FW_API int log_to_stdout(void);
FW_API int log_to_stderr(void);
/* Opens the system log (openlog with these values) and makes it the output. `ident` must stay
 * valid while the system log is used. */
FW_API void log_to_syslog(const char* ident, int option, int facility);

FW_API void logg(int level, const char* format, ...);
FW_API void vlog(int level, const char* format, va_list args);
/* One message: "<label> hex(<count>)=" and " %02x" for each byte, at most 1023 characters. */
FW_API void log_bin(int level, const char* label, const void* bytes, int count);

FW_END_DECLS

#endif
