/* The operator panel's display behind "/dev/fb0": backlight brightness and contrast, and the two
 * display controllers (Epson S1D13706 and S1D13513) that drive it.
 *
 * Brightness is set and read on one scale for every display, steps 0 to 10. The system_ functions
 * choose the display from the EEPROM's feature bits, first fit wins:
 *   1. bits 26 and 67:              S1D13513 with a 64-step PWM (the step from to_64)
 *   2. bit 28, 30 or 26:            S1D13513 (driver value from the dimming step 10 - brightness)
 *   3. bit 14, or 37 with 12 or 13: S1D13706 (driver value from the dimming step 10 - brightness)
 *   4. none of these:               no brightness control (DISPLAY_ERR_NOT_FITTED)
 * Contrast needs bit 12 (bit 13: stored and reported as 255 minus the value) or
 * nBacklightWithS1D13706 not 0. The last backlight value is kept in the EEPROM (offset 344),
 * written only when it changes.
 *
 * The eps... functions are the thin layer per controller: each opens "/dev/fb0", issues one
 * request and closes it again. */
#ifndef FIRMWARE_DISPLAY_H
#define FIRMWARE_DISPLAY_H

#include "firmware/fw_api.h"

FW_BEGIN_DECLS

/* Driver requests on "/dev/fb0", with their values on the controller. */
#define S1D13706_IOC_SET_CONTRAST 0x80017A00u /* one byte */
#define S1D13706_IOC_GET_CONTRAST 0x40017A01u /* one byte */
#define S1D13706_IOC_BACKLIGHT_ON 0x20007A04u /* no argument */
#define S1D13706_IOC_BACKLIGHT_OFF 0x20007A05u /* no argument */
#define S1D13706_IOC_SET_BACKLIGHT 0x80027A08u /* unsigned 16-bit value */
#define S1D13706_IOC_GET_BACKLIGHT 0x40027A09u /* unsigned 16-bit value */
#define S1D13513_IOC_BACKLIGHT_OFF 0x20006A05u /* no argument */
#define S1D13513_IOC_BACKLIGHT_ON 0x20006A06u /* no argument */
#define S1D13513_IOC_SET_BACKLIGHT 0x80026A07u /* unsigned 16-bit value, or a brightness record */
#define S1D13513_GET_BACKLIGHT_BRIGHTNESS 0x40026A08u /* an 8-byte brightness record */
#define S1D13513_IOC_SET_PWM 0x80046A09u /* a PWM record */
#define S1D13513_IOC_GET_PWM 0x40046A0Au /* a PWM record */

/* S1D13513 brightness record (8 bytes): bytes 0-3 the driver's, bytes 4-5 the brightness
 * (unsigned 16 bit), bytes 6-7 not used; with byte 6 set to S1D13513_RECORD_MARK the whole record
 * goes back with S1D13513_IOC_SET_BACKLIGHT. */
#define S1D13513_RECORD_SIZE 8
#define S1D13513_RECORD_BRIGHTNESS 4
#define S1D13513_RECORD_MARK 0x61

/* PWM record (4 bytes): the PWM step 0-63 and its calibrated driver value. */
typedef struct S1D13513Pwm {
    unsigned short step;
    unsigned short value;
} S1D13513Pwm;

/* Results of the system_ and intern_ functions. */
#define DISPLAY_ERR_OPEN (-1) /* "/dev/fb0" could not be opened */
#define DISPLAY_ERR_READ (-2) /* a reading request failed */
#define DISPLAY_ERR_WRITE (-3) /* a writing request failed */
#define DISPLAY_ERR_NOT_FITTED (-9) /* the display has no such function */
#define DISPLAY_ERR_NULL (-11) /* null output pointer */

/* ---- brightness and contrast ---------------------------------------------------------------- */

/* Contrast 0-255. Get: 0, DISPLAY_ERR_OPEN, _READ, _NOT_FITTED, _NULL. Set (its low byte): 0 or
 * the intern_QualifyReturn code of the EEPROM write, DISPLAY_ERR_OPEN, _WRITE, _NOT_FITTED. */
FW_API int system_GetContrast(unsigned short* contrast);
FW_API int system_SetContrast(unsigned short contrast);
/* Brightness step 0-10 (above 10 counts as 10). 0, DISPLAY_ERR_NOT_FITTED, _NULL (get); a
 * controller's failure shows only in its message. */
FW_API int system_GetBacklightBrightness(unsigned short* brightness);
FW_API int system_SetBacklightBrightness(unsigned short brightness);
/* Switch the backlight (display bits 12, 13, 14, 26, or a positive EEPROM byte 345). 0 (Off: the
 * request's non-negative result), DISPLAY_ERR_OPEN, _WRITE, _NOT_FITTED. */
FW_API int system_BacklightOn(void);
FW_API int system_BacklightOff(void);

/* S1D13706 conversions between the dimming step 0-10 and the driver's value, calibrated by the
 * EEPROM's sCFLRange record or over 0-254. bl_UserToDriver: -1 for an invalid calibration. */
FW_API int bl_UserToDriver(unsigned short step);
FW_API int bl_DriverToUser(unsigned short value);
FW_API int bl_EepToUser(void); /* the step for the backlight value saved in the EEPROM */

/* The index of the entry nearest to `value` (the earlier of two as near); only entries closer
 * than 100 count, and without one the answer is 0. */
FW_API int find_nearest_in_array(unsigned short value, const unsigned short* table, int count);

/* The PWM step for each brightness step 0-10 (writable). */
FW_API extern unsigned short to_64[11];

/* Not 0: the contrast functions serve the display although bits 12 and 13 are clear. */
FW_API extern int nBacklightWithS1D13706;
FW_API int intern_SetBacklightWithS1D13706(int value); /* stores it, returns it */
FW_API int intern_GetBacklightWithS1D13706(void);

/* Older functions for the S1D13706 (Passiv) and S1D13513 backlights; no feature bits are tested.
 * Get: 0, DISPLAY_ERR_NULL, _OPEN, _READ. Set: the raw result of the EEPROM write (0 on
 * success), DISPLAY_ERR_OPEN, _READ (intern_SetBacklight), _WRITE. */
FW_API int intern_GetBacklightPassiv(unsigned short* brightness);
FW_API int intern_SetBacklightPassiv(unsigned short brightness);
FW_API int intern_GetBacklight(unsigned short* brightness);
FW_API int intern_SetBacklight(unsigned short brightness);

/* ---- display controllers -------------------------------------------------------------------- */

/* S1D13706 backlight value; feature bit 49 sends 255 minus the value. Get answers the value as
 * the driver reports it. 0 or the value; -2 "/dev/fb0" not opened; -3 request failed. */
FW_API int epsS1D13706_SetBl(unsigned short value);
FW_API int epsS1D13706_GetBl(void);
/* Saves the low byte at EEPROM offset 344 (with bit 14 also at 274) unless it is there already;
 * always 0. */
FW_API int epsS1D13706_SaveBl(unsigned short value);
/* With bit 14 the copy at 274 is the master: it is merged into 344. The saved byte, 0-255. */
FW_API int epsS1D13706_MergeBl(void);

/* S1D13513 backlight brightness. Set: 0, -2, -3. Get: the brightness, -1 not opened, -2 request
 * failed. */
FW_API int epsS1D13513_SetBl(unsigned short value);
FW_API int epsS1D13513_GetBl(void);
FW_API int epsS1D13513_SaveBl(unsigned short value); /* as epsS1D13706_SaveBl, offset 344 only */
/* S1D13513 PWM step 0-63 (with its calibrated value). 0 or the step; -2; -3. */
FW_API int eps_s1d13513_set_pwm64(unsigned short step);
FW_API int eps_s1d13513_get_pwm64(void);

/* Calibrated conversions between a scale of `steps` user steps and the driver range
 * nMinValue-nMaxValue, rounded. _UserToDriver: -1 for an empty range; _DriverToUser: 0 for an
 * empty range. */
FW_API int _UserToDriver(unsigned short user, unsigned short steps, int nMinValue, int nMaxValue);
FW_API int _DriverToUser(unsigned short driver, unsigned short steps, int nMinValue, int nMaxValue);
/* The same through the EEPROM's sCFLRange record (its step count when not 0, else `steps`); an
 * uncalibrated display gives the input back. */
FW_API int eps_UserToDriver(unsigned short user, unsigned short steps);
FW_API int eps_DriverToUser(unsigned short driver, unsigned short steps);

FW_END_DECLS

#endif
