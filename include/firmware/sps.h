/* The PLC runtime's state: asking the runtime (over the named pipes "/tmp/runplexfiforead" and
 * "/tmp/runplexfifowrite") whether the PLC runs, sending it one-byte commands, and finding the
 * installed PLC application in "/home/plc/applications/". Text results live in static buffers of
 * the library and are valid until the next call. */
#ifndef FIRMWARE_SPS_H
#define FIRMWARE_SPS_H

#include "firmware/fw_api.h"

FW_BEGIN_DECLS

/* The command that asks for the PLC state. Other commands belong to the runtime. */
#define SPS_COMMAND_STATE 5

/* Failure results of SPS_GetSPSState, in the order of the checks: a pipe cannot be opened (1),
 * the request pipe is not writable (2), reading the answer failed or none came within 5 seconds
 * (3), the answer was empty (4), does not start with 0x55 (5), is shorter than 4 bytes (6), has a
 * status other than 0 (7), carries no payload (8). Initially "Not Present 1" ... "Not Present 8";
 * callers may point them at texts of their own. */
FW_API extern const char* eMessage1;
FW_API extern const char* eMessage2;
FW_API extern const char* eMessage3;
FW_API extern const char* eMessage4;
FW_API extern const char* eMessage5;
FW_API extern const char* eMessage6;
FW_API extern const char* eMessage7;
FW_API extern const char* eMessage8;

/* Opens the diagnostic event logger: 0, or -1. */
FW_API int SPS_Init(void);
/* For command 5 "PLC running", "no Programm" or "PLC stopped"; for other commands the answer's
 * data as text ("" without data); on failure the current value of one of eMessage1..8. */
FW_API const char* SPS_GetSPSState(int command);
/* Sends the command's low byte: 1 when the runtime accepted it, else 0. */
FW_API int SPS_SetSPSState(int command);
/* The installed application's name without extension, or "". */
FW_API const char* SPS_GetRunplexApplication(void);

FW_END_DECLS

#endif
