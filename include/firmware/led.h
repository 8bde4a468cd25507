/* The front panel behind "/dev/led": three status LEDs, the RUN/STOP mode switch or, on devices
 * without one (feature bit 57), a push button that stands in for it.
 *
 * LEDs are numbered 1, 2, 3. The single LED functions open the device, issue one request and
 * close it again. The switch functions (rsr_SchalterstellungSavelin, rsr_PushButton and
 * rsr_Schalterstellung) keep the device open in nLED_Fd for the life of the process and serve one
 * polling caller: their state is process-wide and unlocked.
 *
 * Switch positions: 0 (the PLC is to stop), 1 (the PLC is to run) and, from the push button only,
 * 2 while the button is held longer than LED_LONG_PRESS_MS. PLC states given to the switch
 * functions: 0 stopped; 1, 6 and 7 running. */
#ifndef FIRMWARE_LED_H
#define FIRMWARE_LED_H

#include "firmware/fw_api.h"

FW_BEGIN_DECLS

/* Driver requests on "/dev/led" (type 0xE7, size field 4 bytes), with their values on the
 * controller. "By value": the argument is the number itself, not a pointer. */
#define LED_IOC_SET_MODE1 0x8004E701u /* ..._MODE5 0x8004E705: LED number by value, mode 1-5 */
#define LED_IOC_SET_MODE2 0x8004E702u
#define LED_IOC_SET_MODE3 0x8004E703u
#define LED_IOC_SET_MODE4 0x8004E704u
#define LED_IOC_SET_MODE5 0x8004E705u
#define LED_IOC_GET_ACTION 0x4004E706u /* pointer to an LedAction record */
#define LED_IOC_GET_SWITCH 0x4004E707u /* pointer to the 32-bit switch position */
#define LED_IOC_SET_HIGH_PRIO 0x8004E708u /* LED number by value: high-priority mode 6 */
#define LED_IOC_SET_LED_MODE1 0x8004E709u /* the driver's LED mode 1, the value by value */
#define LED_IOC_SET_LED_MODE 0x8004E70Au /* the driver's LED mode, any other mode, by value */
#define LED_IOC_SET_USER1 0x8004E70Bu /* ..._USER4 0x8004E70E: LED number by value, user mode 1-4 */
#define LED_IOC_SET_USER2 0x8004E70Cu
#define LED_IOC_SET_USER3 0x8004E70Du
#define LED_IOC_SET_USER4 0x8004E70Eu
#define LED_IOC_GET_BUTTON 0x4004E70Fu /* pointer to the 32-bit button word: 1 pressed, 0 released */
#define LED_IOC_SET_SWITCH_MODE 0x8004E710u /* the driver's switch mode, by value */
#define LED_IOC_GET_BUTTON_STATUS 0x4004E711u /* pointer to the 32-bit button status word */

/* The record of LED_IOC_GET_ACTION (8 bytes; the request number says 4 all the same). */
typedef struct LedAction {
    unsigned int led; /* in: LED number */
    unsigned int action; /* out: its current action */
} LedAction;

/* Results. */
#define LED_ERR_OPEN (-7052) /* "/dev/led" cannot be opened (the setters) */
#define LED_ERR_OPEN_ACTION (-7054) /* "/dev/led" cannot be opened (led_AktuelleAktion) */
#define LED_ERR_OPEN_SWITCH (-7055) /* "/dev/led" cannot be opened into nLED_Fd */
#define LED_ERR_MODE (-7102) /* mode out of range for the function called */

/* Switch positions. */
#define LED_SWITCH_STOP 0
#define LED_SWITCH_RUN 1
#define LED_SWITCH_LONG_PRESS 2

/* A push-button press held longer than this (milliseconds) is a long press. */
#define LED_LONG_PRESS_MS 1500

/* Sets LED `led` to mode 1-5 (normal priority); LED_ERR_MODE for another mode (the device is
 * still opened and closed, no request is issued), LED_ERR_OPEN, else the request's result. */
FW_API int led_SetzeLED(int led, int mode);
/* Mode 6 sets LED `led` to high priority; LED_ERR_MODE for another mode; LED_ERR_OPEN. */
FW_API int led_SetzeLEDHighPrio(int led, int mode);
/* Gives LED `led` the user-controlled mode 1-4; LED_ERR_MODE for another mode; LED_ERR_OPEN. */
FW_API int led_SetzeLEDUserControlled(int led, int mode);
/* Sets the driver's LED mode: `mode` 1 issues LED_IOC_SET_LED_MODE1, any other mode
 * LED_IOC_SET_LED_MODE, both with `value`. 0 whatever the driver answers; LED_ERR_OPEN. */
FW_API int led_SetzeMode(int value, int mode);
/* Stores the current action of LED `led` in *action; LED_ERR_OPEN_ACTION, else the request's
 * result (*action is written only on success). */
FW_API int led_AktuelleAktion(int led, unsigned int* action);

/* Shows device state 1-20 on the LEDs by the table of the device's variant (feature bit 56: the
 * two-LED scheme). Always 1; a state outside 1-20 prints a message and touches no LED. The
 * states the update from removable media shows: 17 a medium found, 18 an installation failed,
 * 19 a scan ended without failure. */
FW_API int led_SetState(int state);
FW_API int led_SetStateSavelin(int state);
FW_API int led_SetState2Leds(int state);

/* Sets the driver's switch mode to `value`; 0 whatever the driver answers; LED_ERR_OPEN. */
FW_API int rsr_SetzeMode(int value);
/* The push buttons' status word (request 17); -1 when "/dev/led" cannot be opened; the
 * request's (negative) result when the driver refuses it. */
FW_API int rsr_GetButtonStatusUser(void);

/* The real switch's position into *position; LED_ERR_OPEN_SWITCH, else the request's result. */
FW_API int rsr_SchalterstellungSavelin(int* position);
/* One sample of the push-button emulation: the emulated position into *position and, into
 * *change_request, 1 in exactly the call that saw the edge that asks the PLC to change its state
 * (else 0). A null change_request means none is wanted. LED_ERR_OPEN_SWITCH, else the result of
 * the button request (a refused request reads as an unchanged button). */
FW_API int rsr_PushButton(int* position, unsigned char plc_state, int* change_request);
/* The switch position for the PLC runtime: the real switch, or with feature bit 57 the push-button
 * emulation given the low 8 bits of `plc_state`. A null change_request means none is wanted;
 * with the real switch a non-null one is cleared. */
FW_API int rsr_Schalterstellung(int* position, int plc_state, int* change_request);

/* Wall-clock milliseconds (seconds * 1000 + microseconds / 1000), wrapping at 2^32; 0 when the
 * clock cannot be read. */
FW_API unsigned int GetTime(void);

/* Process-wide state of the switch functions. */
FW_API extern int nLED_Fd; /* descriptor of "/dev/led"; below 1: not open */
FW_API extern int eInternStatus; /* the emulated switch position */
FW_API extern int ePrevStatus; /* the button word of the previous sample */

FW_END_DECLS

#endif
