/* Start-up of the controller's runtime process ("rts"): command-line options "C:dl:hp:u:v", log
 * level and output, daemon mode, process owner, signal handlers, the library's start call and the
 * PID file "/var/run/rts.pid". */
#ifndef FIRMWARE_INITPROCESS_H
#define FIRMWARE_INITPROCESS_H

#include "firmware/fw_api.h"

FW_BEGIN_DECLS

/* Called by the SIGINT and SIGTERM handler, in signal context, with the signal number, after the
 * PID file has been removed. */
typedef void (*init_process_exit_fn)(int signal);

/* 0 when the process is set up, 1 when a signal handler could not be installed. Ends the process
 * itself (exit) for -h and -v (0), a failed fork for -d (1), -l without a level (7), an unknown
 * user (8), a failed group change (9), a failed user change (10), an unknown option (19) and a PID
 * file held by another process (99); the parent of a daemon exits with 0. */
FW_API int init_process(int argc, char** argv, init_process_exit_fn on_exit);

FW_END_DECLS

#endif
