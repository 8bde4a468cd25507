// Network and serial-port settings in the EEPROM, and fwctl net.
#include "firmware/devhandling.h"
#include "firmware/eeprom.h"
#include "firmware/netcfg.h"

#include "core/board.h"
#include "devices/eeprom.h"
#include "eeprom_support.h"
#include "fwtest.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <vector>

namespace {

namespace ee = fwsim::eeprom;
using eeprom_support::Access;
using eeprom_support::accesses;
using eeprom_support::Bytes;
using eeprom_support::fwctl;
using eeprom_support::read_access;
using eeprom_support::slice;
using eeprom_support::write_access;

class Netcfg : public ::testing::Test {
protected:
    // The board has to be up before InitFirmware runs. A fatal failure here makes Google Test skip
    // the test body, so the tests can rely on an initialised library.
    void SetUp() override
    {
        board.init();
        ASSERT_EQ(InitFirmware(), 0);
    }

    std::size_t event_count() const { return board.events().size(); }

    fwtest::TempRoot root;
    fwsim::Board board;
};

// One stored address: the offset of its six-byte field and the library's getter and setter, which
// share a signature and so fit in one table.
struct AddressField {
    const char* name;
    unsigned offset;
    int (*get)(unsigned*);
    int (*set)(const unsigned*);
};
// The fields follow each other without gaps, 200 to 223, so a write that ran past its six bytes
// would damage the next address or, after dns, the DHCP mode at 224.
const AddressField kAddressFields[] = {
    { "ip", 200, system_GetIpAddress, system_SetIpAddress },
    { "mask", 206, system_GetNetMask, system_SetNetMask },
    { "gateway", 212, system_GetGatewayIpAddress, system_SetGatewayIpAddress },
    { "dns", 218, system_GetDns, system_SetDns },
};

// One stored mode, a single byte at offset. Only getters are listed, as system_SetDhcpMode takes
// an int while the other two setters take an unsigned.
struct ModeField {
    const char* name;
    unsigned offset;
    int (*get)(unsigned*);
};
const ModeField kModeFields[] = {
    { "dhcp", 224, system_GetDhcpMode },
    { "link", 229, system_GetLinkMode },
    { "sio", 233, system_GetSioMode },
};

// ---- addresses -------------------------------------------------------------------------------

TEST_F(Netcfg, AddressesAreStoredFirstOctetFirst)
{
    for (const AddressField& f : kAddressFields) {
        SCOPED_TRACE(f.name);
        board.clear_requests();
        // Fills the two spare bytes with nonzero values first, so the zeros found later must come
        // from the setter. This direct write does not show up in accesses(), which lists only the
        // library's requests.
        ee::write(board, f.offset + 4, { 0x5A, 0xA5 });
        const unsigned address = 0xC0A80001u; // 192.168.0.1
        EXPECT_EQ(f.set(&address), 0);
        unsigned back = 0;
        EXPECT_EQ(f.get(&back), 0);
        EXPECT_EQ(back, 0xC0A80001u);
        // Bytes 4 and 5 of the field are written as 0 and never read.
        EXPECT_EQ(accesses(board),
            (std::vector<Access>{
                write_access(f.offset, { 0xC0, 0xA8, 0x00, 0x01, 0x00, 0x00 }), read_access(f.offset, 6) }));
        EXPECT_EQ(slice(ee::read(board), f.offset, f.offset + 6), (Bytes{ 0xC0, 0xA8, 0x00, 0x01, 0x00, 0x00 }));
    }
    // The getters join the bytes by shifting; bytes 4 and 5 do not matter.
    ee::write(board, 218, { 0xFF, 0x00, 0x80, 0x7F, 0x12, 0x34 });
    unsigned dns = 0;
    EXPECT_EQ(system_GetDns(&dns), 0);
    EXPECT_EQ(dns, 0xFF00807Fu);
    EXPECT_EQ(event_count(), 0u);
}

// A getter that fails sets its output to 0 instead of keeping the caller's value, so 0xDEADBEEF
// must be gone. The return code is what tells a failure from a stored 0.0.0.0.
TEST_F(Netcfg, FailedAddressReadLeavesZero)
{
    board.remove_node("eeprom");
    for (const AddressField& f : kAddressFields) {
        SCOPED_TRACE(f.name);
        unsigned address = 0xDEADBEEFu;
        EXPECT_EQ(f.get(&address), -1);
        EXPECT_EQ(address, 0u);
        const unsigned value = 0x01020304u;
        EXPECT_EQ(f.set(&value), -1);
    }
    // Four fields with one get and one set each make the eight events.
    EXPECT_EQ(event_count(), 8u); // eeprom_rw's open event each time, none of this family's own
}

// Every driver code through a read and through a write, mapped to this family's code.
TEST_F(Netcfg, DriverCodesAreQualified)
{
    // driver is what the refused request returns, error the errno that goes with it, and family
    // the code the netcfg call must hand on. Several driver codes share a family code, so the
    // mapping cannot be reversed.
    struct Case {
        long driver;
        int error;
        int family;
    } cases[] = {
        { -1, EIO, -1 },
        { -32769, 0, -5 },
        { -32770, 0, -5 },
        { -32771, 0, -1 },
        { -32772, 0, -3 },
        { -32773, 0, -2 },
        { -32774, 0, -4 },
        { -32775, 0, -4 },
        { -32776, 0, -5 },
        { -32777, 0, -4 },
        { -32778, 0, -32778 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.driver);
        // The refusal count equals the number of requests that follow, one for each getter. A
        // surplus refusal would carry over into the next case.
        board.fail_request("eeprom", EEPROM_IOC_READ_BYTES, c.driver, c.error, 2);
        unsigned address = 0xDEADBEEFu, mode = 0xDEADBEEFu;
        EXPECT_EQ(system_GetGatewayIpAddress(&address), c.family);
        EXPECT_EQ(address, 0u);
        EXPECT_EQ(system_GetLinkMode(&mode), c.family);
        EXPECT_EQ(mode, 0u);

        // Three refusals serve three setters, although a successful system_SetSioMode makes two
        // writes: once its mode write is refused, it does not try the second.
        board.fail_request("eeprom", EEPROM_IOC_WRITE_BYTES, c.driver, c.error, 3);
        const unsigned value = 0x0A000001u;
        EXPECT_EQ(system_SetNetMask(&value), c.family);
        EXPECT_EQ(system_SetDhcpMode(1), c.family);
        EXPECT_EQ(system_SetSioMode(2), c.family);
    }
    // One event per refused request, stored by the EEPROM access.
    EXPECT_EQ(event_count(), 5 * std::size(cases));
    // None of the refused writes may have changed a byte.
    EXPECT_EQ(ee::read(board), ee::factory_image());
}

TEST(QualifyReturn, MapsTheEepromCodes)
{
    // The codes -32768 to -32777 are translated. Their outer neighbours, -32767 and -32778, must
    // pass through, and so must 0, positive values and codes that already belong to the family,
    // such as -5.
    struct Case {
        int code, family;
    } cases[] = {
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
        // Not in the table: unchanged.
        { 0, 0 },
        { -1, -1 },
        { 1, 1 },
        { -32767, -32767 },
        { -32778, -32778 },
        { -5, -5 },
        { -2147483647 - 1, -2147483647 - 1 },
    };
    for (const Case& c : cases)
        EXPECT_EQ(intern_QualifyReturn(c.code), c.family) << c.code;
}

// ---- modes -----------------------------------------------------------------------------------

TEST_F(Netcfg, RefusedModesLeaveTheEepromAlone)
{
    // The limits are checked before the device is opened, which is why the open count stays 0
    // below. Each setter has its own code: -6 for link, -7 for DHCP, -8 for serial.
    EXPECT_EQ(system_SetLinkMode(5), -6);
    EXPECT_EQ(system_SetLinkMode(0xFFFFFFFFu), -6);
    EXPECT_EQ(system_SetDhcpMode(2), -7);
    // system_SetDhcpMode takes a signed int, so a negative value has to be refused as well as one
    // above 1.
    EXPECT_EQ(system_SetDhcpMode(-1), -7);
    EXPECT_EQ(system_SetSioMode(5), -8);
    EXPECT_EQ(system_SetSioMode(0x100u), -8); // its low byte would be a valid mode
    EXPECT_EQ(board.open_count("eeprom"), 0u);
    EXPECT_TRUE(board.requests("eeprom").empty());
    EXPECT_EQ(ee::read(board), ee::factory_image());
}

TEST_F(Netcfg, ModesAreStoredAsGiven)
{
    // The lambdas adapt the int parameter of system_SetDhcpMode to the common function pointer
    // type. The serial mode is absent because its setter writes two bytes. For each mode the
    // nonzero value comes first, so that storing 0 afterwards changes something.
    struct Case {
        int (*set)(unsigned);
        unsigned value, offset;
    } cases[] = {
        { system_SetLinkMode, 4, 229 },
        { system_SetLinkMode, 0, 229 },
        { [](unsigned v) { return system_SetDhcpMode(static_cast<int>(v)); }, 1, 224 },
        { [](unsigned v) { return system_SetDhcpMode(static_cast<int>(v)); }, 0, 224 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offset);
        board.clear_requests();
        EXPECT_EQ(c.set(c.value), 0);
        EXPECT_EQ(
            accesses(board), (std::vector<Access>{ write_access(c.offset, { static_cast<unsigned char>(c.value) }) }));
        EXPECT_EQ(ee::read(board)[c.offset], c.value);
    }
}

// The getters do not check the range: 0xFE is no valid mode, yet it is returned as stored. Its top
// bit is set, so a sign-extending conversion would give 0xFFFFFFFE instead of 0xFE.
TEST_F(Netcfg, ModeGettersWidenTheStoredByte)
{
    for (const ModeField& f : kModeFields) {
        SCOPED_TRACE(f.name);
        board.clear_requests();
        ee::write(board, f.offset, { 0xFE });
        unsigned mode = 0;
        EXPECT_EQ(f.get(&mode), 0);
        EXPECT_EQ(mode, 0xFEu);
        EXPECT_EQ(accesses(board), (std::vector<Access>{ read_access(f.offset, 1) }));
    }
}

TEST_F(Netcfg, SerialModeWritesTheModeThenItsFlags)
{
    // Flag byte expected at 232 for each serial mode, indexed by the mode: 0 gives 0x00, 1 gives
    // 0x11, and 2 to 4 give 0x01.
    const unsigned char flags[] = { 0x00, 0x11, 0x01, 0x01, 0x01 };
    for (unsigned mode = 0; mode <= 4; ++mode) {
        SCOPED_TRACE(mode);
        board.clear_requests();
        EXPECT_EQ(system_SetSioMode(mode), 0);
        EXPECT_EQ(accesses(board),
            (std::vector<Access>{
                write_access(233, { static_cast<unsigned char>(mode) }), write_access(232, { flags[mode] }) }));
        // The slice is in address order, so the flags at 232 come before the mode at 233, although
        // the mode is written first.
        EXPECT_EQ(slice(ee::read(board), 232, 234), (Bytes{ flags[mode], static_cast<unsigned char>(mode) }));
        unsigned back = 99;
        EXPECT_EQ(system_GetSioMode(&back), 0);
        EXPECT_EQ(back, mode);
    }
}

TEST_F(Netcfg, SerialModeReportsTheLastWriteMade)
{
    // The mode is refused: the flags are not written.
    board.fail_request("eeprom", EEPROM_IOC_WRITE_BYTES, -32773, 0, 1);
    EXPECT_EQ(system_SetSioMode(1), -2);
    EXPECT_EQ(accesses(board), (std::vector<Access>{ write_access(233, { 0x01 }, -32773) }));
    EXPECT_EQ(slice(ee::read(board), 232, 234), (Bytes{ 0x00, 0x00 }));

    // The mode is stored, the flags are refused: that second result is reported.
    board.clear_requests();
    // Only writes at 232 are refused, so the mode write at 233 gets through and the failure falls
    // on the second step.
    ee::refuse_writes_at(board, 232, -32774, 0);
    EXPECT_EQ(system_SetSioMode(1), -4);
    EXPECT_EQ(
        accesses(board), (std::vector<Access>{ write_access(233, { 0x01 }), write_access(232, { 0x11 }, -32774) }));
    // The new mode stays stored next to the old flags; the setter does not take the first write
    // back. After an error from system_SetSioMode the mode may therefore have changed.
    EXPECT_EQ(slice(ee::read(board), 232, 234), (Bytes{ 0x00, 0x01 }));
    // One event from each half of the test: clear_requests() empties the request list but leaves
    // the events.
    EXPECT_EQ(board.events().size(), 2u);
}

// ---- fwctl net -------------------------------------------------------------------------------

TEST(FwctlNet, ShowAndSet)
{
    fwtest::TempRoot root;
    fwsim::Board board;
    board.init();
    std::string out;
    EXPECT_EQ(fwtest::run_command(fwctl("net set gateway 10.0.255.254"), &out), 0);
    EXPECT_EQ(out, "gateway set to 10.0.255.254\n");
    EXPECT_EQ(fwtest::run_command(fwctl("net set serial 1"), &out), 0);
    EXPECT_EQ(out, "serial mode set to 1\n");
    EXPECT_EQ(fwtest::run_command(fwctl("net set dhcp 1"), &out), 0);
    EXPECT_EQ(slice(ee::read(board), 212, 218), (Bytes{ 10, 0, 255, 254, 0, 0 }));
    // Setting the serial mode through fwctl also stores the flag byte that belongs to mode 1,
    // 0x11.
    EXPECT_EQ(slice(ee::read(board), 232, 234), (Bytes{ 0x11, 0x01 }));
    // Only gateway, dhcp and serial were set above; the other lines show what the EEPROM held from
    // the start.
    EXPECT_EQ(fwtest::run_command(fwctl("net show"), &out), 0);
    EXPECT_EQ(out,
        "ip address:  192.168.0.100\n"
        "net mask:    255.255.255.0\n"
        "gateway:     10.0.255.254\n"
        "dns:         192.168.0.1\n"
        "dhcp:        1\n"
        "link mode:   0\n"
        "serial mode: 1\n");
    // The JSON form keeps the labels as keys. Addresses are strings, modes plain numbers.
    EXPECT_EQ(fwtest::run_command(fwctl("--json net show"), &out), 0);
    EXPECT_EQ(out,
        "{\"ip address\": \"192.168.0.100\", \"net mask\": \"255.255.255.0\", \"gateway\": \"10.0.255.254\", "
        "\"dns\": \"192.168.0.1\", \"dhcp\": 1, \"link mode\": 0, \"serial mode\": 1}\n");
}

TEST(FwctlNet, RefusedValuesGiveTheCodeAndItsMeaning)
{
    fwtest::TempRoot root;
    fwsim::Board board;
    board.init();
    // rc tells who refused: 1 when the library returned an error code, which the message quotes
    // with its meaning, and 2 when fwctl rejected the arguments itself. A link mode of -1
    // therefore ends as "not a number" with 2 and never becomes a -6.
    struct Case {
        const char* args;
        int rc;
        const char* message;
    } cases[] = {
        { "net set link 5", 1, "fwctl: setting the link mode to 5: -6 (link mode above 4)\n" },
        { "net set dhcp 2", 1, "fwctl: setting the dhcp to 2: -7 (DHCP mode other than 0 and 1)\n" },
        { "net set serial 7", 1, "fwctl: setting the serial mode to 7: -8 (serial-port mode above 4)\n" },
        { "net set ip 192.168.0.256", 2, "fwctl: ip: not an IPv4 address (a.b.c.d): 192.168.0.256\n" },
        { "net set mask 255.255.0", 2, "fwctl: mask: not an IPv4 address (a.b.c.d): 255.255.0\n" },
        { "net set dns 1.2.3.4x", 2, "fwctl: dns: not an IPv4 address (a.b.c.d): 1.2.3.4x\n" },
        { "net set dns 01.2.3.0004", 2, "fwctl: dns: not an IPv4 address (a.b.c.d): 01.2.3.0004\n" },
        { "net set link -1", 2, "fwctl: link: not a number: -1\n" },
        { "net set mtu 1500", 2, "fwctl: unknown setting mtu (ip, mask, gateway, dns, dhcp, link, serial)\n" },
    };
    for (const Case& c : cases) {
        std::string out;
        EXPECT_EQ(fwtest::run_command(fwctl(c.args), &out, true), c.rc) << c.args;
        EXPECT_EQ(out, c.message) << c.args;
    }
    EXPECT_EQ(ee::read(board), ee::factory_image());

    // With the device gone, show stops at its first failed read: only the ip address is reported,
    // and no partial listing is printed.
    board.remove_node("eeprom");
    std::string out;
    EXPECT_EQ(fwtest::run_command(fwctl("net show"), &out, true), 1);
    EXPECT_EQ(
        out, "fwctl: reading the ip address: -1 (the EEPROM device could not be opened or refused the request)\n");
}

} // namespace
