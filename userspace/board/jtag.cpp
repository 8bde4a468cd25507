// The JTAG port: pin-level access through "/dev/jtag" on boards with feature bit 59. The masks
// and request pairs are the library's writable data, looked up at every call.
#include "firmware/jtag.h"

#include "firmware/eeprom.h"

#include "common/no_throw.h"
#include "common/paths.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

extern "C" {
// Each mask is a single bit, so lines can be combined: 0x06 selects TCK and TMS. Only TCK, TMS,
// TDI and TRST_MLV have a row in mlv_jtag_out().
unsigned char g_ucPinTDI = 0x01;
unsigned char g_ucPinTCK = 0x02;
unsigned char g_ucPinTMS = 0x04;
unsigned char g_ucPinENABLE = 0x08;
unsigned char g_ucPinTRST = 0x10;
unsigned char g_ucPinTDO = 0x20;
unsigned char g_ucPinTRST_MLV = 0x40;

// In each pair the index is the level: TCK_CMD[0] is sent for 0, TCK_CMD[1] for 1.
unsigned int TCK_CMD[2] = { 0x20006801u, 0x20006800u };
unsigned int TMS_CMD[2] = { 0x20006803u, 0x20006802u };
unsigned int TDI_CMD[2] = { 0x20006805u, 0x20006804u };
unsigned int TRST_MLV_CMD[2] = { 0x20006807u, 0x20006806u };
}

namespace {

constexpr const char kNode[] = "/dev/jtag";
constexpr unsigned kFeatureJtag = 59;

// -1 means closed. All four entry points share this descriptor without a lock.
int g_fd = -1;

bool has_port() noexcept
{
    return config_Get(kFeatureJtag) != 0;
}

// Opens the port unless it is open: true when it is open afterwards.
bool open_on_demand()
{
    if (g_fd != -1)
        return true;
    int fd = fw::no_throw(-1, [] {
        std::string path = fw::resolve_path(kNode);
        return ::open(path.c_str(), O_RDONLY);
    });
    if (fd < 0) {
        std::printf("Jtag open failed err = %d\n", errno);
        return false;
    }
    // Stored only on success, so a failed open leaves -1 and the next call tries again.
    g_fd = fd;
    return true;
}

} // namespace

extern "C" int mlv_jtag_start(void)
{
    // A board without the port reports 0, just like a successful start.
    if (!has_port())
        return 0;
    return open_on_demand() ? 0 : -1;
}

extern "C" int mlv_jtag_out(unsigned char mask, unsigned char value)
{
    if (!has_port() || !open_on_demand())
        return 0;
    // Any nonzero value becomes 1, which keeps the index inside the two-element pairs: 0x20 gives
    // 1.
    int level = value > 1 ? 1 : value;
    struct Line {
        unsigned char pin;
        const unsigned int* commands;
    };
    // The row order is the request order: mask 0x06 sends TCK before TMS.
    const Line lines[] = {
        { g_ucPinTCK, TCK_CMD },
        { g_ucPinTMS, TMS_CMD },
        { g_ucPinTDI, TDI_CMD },
        { g_ucPinTRST_MLV, TRST_MLV_CMD },
    };
    for (const Line& line : lines)
        if (mask & line.pin)
            ::ioctl(g_fd, static_cast<unsigned long>(line.commands[level]));
    return 1;
}

extern "C" int mlv_jtag_in(void)
{
    // 0 is also a valid reading, so the result alone does not show a failure.
    if (!has_port() || !open_on_demand())
        return 0;
    unsigned char lines = 0;
    int result = ::ioctl(g_fd, JTAG_IOC_READ_LINES, &lines);
    if (result != 0) {
        std::printf("[%s] Error %i in ioctl\n", "mlv_jtag_in", result);
        return 0;
    }
    return lines;
}

extern "C" int mlv_jtag_end(void)
{
    if (has_port() && g_fd != -1) {
        ::close(g_fd);
        // Makes a second end harmless and lets the next start, out or in open the port again.
        g_fd = -1;
    }
    return 0;
}
