/* Board measurements: board temperature, battery voltage and E-bus voltage from the converter of
 * the touch controller, and the time of the last touch event.
 *
 * Feature bit 17 selects the touch-screen driver "/dev/tessaline_ts3", otherwise feature bit 24
 * the ADS7846 driver "/dev/ads7846_light"; with neither the measurements return 0 and write
 * nothing. Counts are converted with the reference of GetReference() (2500 or 3300 mV); a result
 * that does not fit an int is limited to INT_MIN or INT_MAX. Every call opens the driver, makes one
 * request and closes it. Results: 0, TOUCH_ERR_OPEN or TOUCH_ERR_REQUEST (value not written). */
#ifndef FIRMWARE_TOUCH_H
#define FIRMWARE_TOUCH_H

#include "firmware/fw_api.h"

#include <stdint.h>

FW_BEGIN_DECLS

/* Requests of "/dev/tessaline_ts3" (read requests on the controller's encoding). */
#define TS3_IOC_GET_TEMPERATURE 0x400C5409u /* 'T' 9, 12 bytes: three int32, the third the count */
#define TS3_IOC_GET_BATTERY 0x40085407u /* 'T' 7, 8 bytes: scale factor in thousandths, count */
#define TS3_IOC_GET_EBUS 0x40085408u /* 'T' 8, 8 bytes: E-bus selector 0: factor, count */
#define TS3_IOC_GET_EBUS_ALT 0x4008540Cu /* 'T' 12, 8 bytes: E-bus selector non-zero */
#define TS3_IOC_GET_TOUCH_TIME 0x40045406u /* 'T' 6, 4 bytes: last touch event time */
#define TS3_IOC_GET_TOUCH_TIME_ALT 0x40047608u /* 'v' 8, 4 bytes: the same, with feature bit 45 */

/* Requests of "/dev/ads7846_light". */
#define ADS7846_IOC_GET_TEMPERATURE 0x40F04C03u /* 'L' 3, 240 bytes: 2 x 30 int32 samples */
#define ADS7846_IOC_GET_BATTERY 0x40044C01u /* 'L' 1, 4 bytes: count */
#define ADS7846_IOC_GET_EBUS 0x40044C02u /* 'L' 2, 4 bytes: count */

#define TOUCH_ERR_OPEN (-1) /* the driver cannot be opened */
#define TOUCH_ERR_REQUEST (-2) /* the driver refused the request */

FW_API int touch_ReadTemperature(int* celsius);
FW_API int touch_ReadBatteryVoltageCached(int* millivolts);
FW_API int touch_ReadBatteryVoltageNoCache(int* millivolts); /* the same operation */
FW_API int touch_ReadEBusVoltage(int* millivolts, unsigned char selector);
FW_API int touch_GetLastTouchEventTime(uint32_t* time);

FW_END_DECLS

#endif
