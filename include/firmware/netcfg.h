/* Network and serial-port settings kept in the device EEPROM.
 *
 * An IPv4 address is one unsigned 32-bit number whose most significant byte is the first octet
 * (192.168.0.1 is 0xC0A80001). The address setters take a pointer to the value, the mode setters
 * the value. All return 0 or one of the codes below. */
#ifndef FIRMWARE_NETCFG_H
#define FIRMWARE_NETCFG_H

#include "firmware/fw_api.h"

FW_BEGIN_DECLS

/* Results. */
#define SYSTEM_ERR_OPEN (-1) /* the EEPROM device could not be opened */
/* -2 to -5: the EEPROM request failed (see intern_QualifyReturn) */
#define SYSTEM_ERR_LINK_MODE (-6) /* link mode above 4 */
#define SYSTEM_ERR_DHCP_MODE (-7) /* DHCP mode other than 0 and 1 */
#define SYSTEM_ERR_SIO_MODE (-8) /* serial-port mode above 4 */

FW_API int system_GetIpAddress(unsigned int* address);
FW_API int system_SetIpAddress(const unsigned int* address);
FW_API int system_GetNetMask(unsigned int* mask);
FW_API int system_SetNetMask(const unsigned int* mask);
FW_API int system_GetGatewayIpAddress(unsigned int* address);
FW_API int system_SetGatewayIpAddress(const unsigned int* address);
FW_API int system_GetDns(unsigned int* address);
FW_API int system_SetDns(const unsigned int* address);

FW_API int system_GetLinkMode(unsigned int* mode);
FW_API int system_SetLinkMode(unsigned int mode); /* 0-4 */
FW_API int system_GetDhcpMode(unsigned int* mode);
FW_API int system_SetDhcpMode(int mode); /* 0 or 1 */
FW_API int system_GetSioMode(unsigned int* mode);
FW_API int system_SetSioMode(unsigned int mode); /* 0-4; also sets the serial-port flags */

/* This family's code for a result of eeprom_rw or of the EEPROM driver; codes without a mapping
 * (0 among them) are returned unchanged. */
FW_API int intern_QualifyReturn(int code);

FW_END_DECLS

#endif
