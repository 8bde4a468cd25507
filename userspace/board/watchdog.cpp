// Watchdogs: the processor's watchdog or the external MAX706 chip, both behind
// "/dev/cpuwatchdog". Opening the device arms it; the descriptor lives in the process until an
// exit function stops the watchdog and closes it.
#include "firmware/watchdog.h"

#include "firmware/eeprom.h"
#include "firmware/ini.h"

#include "common/no_throw.h"
#include "common/paths.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

namespace {

constexpr const char kNode[] = "/dev/cpuwatchdog";
constexpr const char kSettings[] = "/flash/local/etc/syscfg.ini";
constexpr unsigned kFeatureExternalWatchdog = 58;

int g_fd = -1; // shared by both variants
long g_external_active = 0; // the setting as the last MAX706_WdInit read it

bool external() noexcept
{
    return config_Get(kFeatureExternalWatchdog) != 0;
}

int stop_and_close(unsigned long stop)
{
    if (g_fd == -1)
        return 0;
    ::ioctl(g_fd, stop);
    ::close(g_fd);
    g_fd = -1;
    return 1;
}

} // namespace

extern "C" int WdInit(void)
{
    if (g_fd != -1)
        return 1;
    int fd = fw::no_throw(-1, [] {
        std::string path = fw::resolve_path(kNode);
        return ::open(path.c_str(), O_RDONLY);
    });
    if (fd < 0) {
        std::printf("CPU-Watchdog init failed err = %d\n", errno);
        return 0;
    }
    g_fd = fd;
    return 1;
}

extern "C" int CPU_WdInit(void)
{
    return WdInit();
}

extern "C" int CPU_WdTrigger(void)
{
    if (g_fd != -1)
        ::ioctl(g_fd, WD_IOC_CPU_TRIGGER);
    return 0;
}

extern "C" int CPU_WdExit(void)
{
    return stop_and_close(WD_IOC_CPU_STOP);
}

extern "C" int MAX706_WdInit(void)
{
    long active = 0;
    fw::no_throw(-1, [&] {
        std::string path = fw::resolve_path(kSettings);
        return ini_getkey_long(path.c_str(), "extwatchdog", "active", &active, 0);
    });
    g_external_active = active;
    return g_external_active != 0 ? WdInit() : 0;
}

extern "C" int MAX706_WdTrigger(void)
{
    if (g_fd != -1 && g_external_active != 0)
        ::ioctl(g_fd, WD_IOC_EXT_TRIGGER);
    return 0;
}

extern "C" int MAX706_WdExit(void)
{
    return stop_and_close(WD_IOC_EXT_STOP);
}

extern "C" int mlv_wd_init(void)
{
    return external() ? MAX706_WdInit() : CPU_WdInit();
}

extern "C" int mlv_wd_trigger(void)
{
    return external() ? MAX706_WdTrigger() : CPU_WdTrigger();
}

extern "C" int mlv_wd_exit(void)
{
    return external() ? MAX706_WdExit() : CPU_WdExit();
}
