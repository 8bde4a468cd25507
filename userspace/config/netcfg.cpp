// Network and serial-port settings in the EEPROM's settings block: one getter and one setter per
// field, each a single EEPROM request (the serial-port mode: two), and the mapping of the EEPROM
// driver's codes to this family's small codes.
#include "firmware/netcfg.h"

#include "firmware/eeprom.h"

#include "eeprom/eeprom_access.h"

#include <cstdint>
#include <utility>

namespace fw::netcfg {
namespace {

constexpr unsigned kAddressField = 6; // four octets, then two bytes that are not interpreted
constexpr unsigned kMaxLinkMode = 4;
constexpr unsigned kMaxSioMode = 4;

// EEPROM result -> family code; anything else is passed through.
constexpr std::pair<int, int> kQualified[] = {
    { -32768, -5 },
    { -32769, -5 },
    { -32770, -5 },
    { -32771, -1 },
    { -32772, -3 },
    { -32773, -2 },
    { -32774, -4 },
    { -32775, -4 },
    { -32776, -5 },
    { -32777, -4 },
};

// The address as one number, first octet most significant: independent of the host's byte order.
std::uint32_t join(const unsigned char* b)
{
    return (std::uint32_t{ b[0] } << 24) | (std::uint32_t{ b[1] } << 16) | (std::uint32_t{ b[2] } << 8) | b[3];
}

void split(std::uint32_t address, unsigned char* b)
{
    b[0] = static_cast<unsigned char>(address >> 24);
    b[1] = static_cast<unsigned char>(address >> 16);
    b[2] = static_cast<unsigned char>(address >> 8);
    b[3] = static_cast<unsigned char>(address);
}

int get_address(unsigned offset, unsigned* address)
{
    unsigned char field[kAddressField] = {};
    int result = eeprom::read(offset, field, sizeof field);
    *address = result == 0 ? join(field) : 0;
    return intern_QualifyReturn(result);
}

int set_address(unsigned offset, const unsigned* address)
{
    unsigned char field[kAddressField] = {};
    split(*address, field);
    return intern_QualifyReturn(eeprom::write(offset, field, sizeof field));
}

// A mode whose read fails reads as 0.
int get_mode(unsigned offset, unsigned* mode)
{
    unsigned char value = 0;
    int result = eeprom::read(offset, &value, 1);
    *mode = result == 0 ? value : 0;
    return intern_QualifyReturn(result);
}

int write_byte(unsigned offset, unsigned value)
{
    unsigned char byte = static_cast<unsigned char>(value);
    return eeprom::write(offset, &byte, 1);
}

// The serial-port flags that go with a mode: 0x00 for mode 0, 0x11 for mode 1, 0x01 for 2-4.
unsigned sio_flags(unsigned mode)
{
    return (mode != 0 ? 0x01u : 0u) + (mode == 1 ? 0x10u : 0u);
}

} // namespace
} // namespace fw::netcfg

using namespace fw::netcfg;

extern "C" int intern_QualifyReturn(int code)
{
    for (const auto& [eeprom_code, family_code] : kQualified)
        if (code == eeprom_code)
            return family_code;
    return code;
}

extern "C" int system_GetIpAddress(unsigned int* address)
{
    return get_address(EEPROM_OFS_IP_ADDRESS, address);
}
extern "C" int system_SetIpAddress(const unsigned int* address)
{
    return set_address(EEPROM_OFS_IP_ADDRESS, address);
}
extern "C" int system_GetNetMask(unsigned int* mask)
{
    return get_address(EEPROM_OFS_NET_MASK, mask);
}
extern "C" int system_SetNetMask(const unsigned int* mask)
{
    return set_address(EEPROM_OFS_NET_MASK, mask);
}
extern "C" int system_GetGatewayIpAddress(unsigned int* address)
{
    return get_address(EEPROM_OFS_GATEWAY, address);
}
extern "C" int system_SetGatewayIpAddress(const unsigned int* address)
{
    return set_address(EEPROM_OFS_GATEWAY, address);
}
extern "C" int system_GetDns(unsigned int* address)
{
    return get_address(EEPROM_OFS_DNS, address);
}
extern "C" int system_SetDns(const unsigned int* address)
{
    return set_address(EEPROM_OFS_DNS, address);
}

extern "C" int system_GetLinkMode(unsigned int* mode)
{
    return get_mode(EEPROM_OFS_LINK_MODE, mode);
}

extern "C" int system_SetLinkMode(unsigned int mode)
{
    if (mode > kMaxLinkMode)
        return SYSTEM_ERR_LINK_MODE;
    return intern_QualifyReturn(write_byte(EEPROM_OFS_LINK_MODE, mode));
}

extern "C" int system_GetDhcpMode(unsigned int* mode)
{
    return get_mode(EEPROM_OFS_DHCP_MODE, mode);
}

extern "C" int system_SetDhcpMode(int mode)
{
    if (mode != 0 && mode != 1)
        return SYSTEM_ERR_DHCP_MODE;
    return intern_QualifyReturn(write_byte(EEPROM_OFS_DHCP_MODE, static_cast<unsigned>(mode)));
}

extern "C" int system_GetSioMode(unsigned int* mode)
{
    return get_mode(EEPROM_OFS_SIO_MODE, mode);
}

// The mode first; the flags only once the mode is stored. The result is that of the last write.
extern "C" int system_SetSioMode(unsigned int mode)
{
    if (mode > kMaxSioMode)
        return SYSTEM_ERR_SIO_MODE;
    int result = write_byte(EEPROM_OFS_SIO_MODE, mode);
    if (result == 0)
        result = write_byte(EEPROM_OFS_SIO_FLAGS, sio_flags(mode));
    return intern_QualifyReturn(result);
}
