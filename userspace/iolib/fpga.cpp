// The FPGA register window of the controller board ("/dev/fpga1") and the local I/O read
// through it: one input bit, present on boards with feature 54.
#include "firmware/iolib.h"

#include "firmware/eeprom.h"
#include "firmware/eventlogger.h"

#include "common/byteorder.h"
#include "common/no_throw.h"
#include "common/paths.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

extern "C" {
FW_API int g_fdFpga = -1;
}

namespace {

constexpr const char kNode[] = "/dev/fpga1";
constexpr unsigned kFeatureLocalIo = 54;
constexpr unsigned kEventLocalIo = DIAG_EVENT_CODE(DIAG_SOURCE_IOLIB, DIAG_LEVEL_WARNING, 0x009E);
constexpr unsigned kEventValueNoFpga = 1;
constexpr unsigned kEventValueNoFeature = 2;

// The window's address while it is mapped.
unsigned char* g_window = nullptr;

int open_fpga()
{
    if (g_fdFpga >= 0 && g_window != nullptr)
        return 0;
    std::string path = fw::resolve_path(kNode);
    g_fdFpga = ::open(path.c_str(), O_RDWR | O_SYNC);
    if (g_fdFpga < 0) {
        g_fdFpga = -1;
        return -1;
    }
    // Only the driver's window may be mapped: a regular file planted at the node's path would be
    // mapped past its end, and reading the input would then kill the process.
    struct stat st;
    if (::fstat(g_fdFpga, &st) != 0 || !S_ISCHR(st.st_mode)) {
        ::close(g_fdFpga);
        g_fdFpga = -1;
        return -1;
    }
    void* p = ::mmap(nullptr, IOLIB_FPGA_WINDOW_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_LOCKED, g_fdFpga, 0);
    if (p == MAP_FAILED) {
        ::close(g_fdFpga);
        g_fdFpga = -1;
        return -2;
    }
    g_window = static_cast<unsigned char*>(p);
    return 0;
}

} // namespace

extern "C" int iolib_OpenFpga(void)
{
    return fw::no_throw(-1, open_fpga);
}

extern "C" int iolib_CloseFpga(void)
{
    if (g_window != nullptr) {
        ::munmap(g_window, IOLIB_FPGA_WINDOW_SIZE);
        g_window = nullptr;
    }
    if (g_fdFpga >= 0) {
        ::close(g_fdFpga);
        g_fdFpga = -1;
    }
    return 0;
}

extern "C" int iolib_openLocalIO(int* handle)
{
    if (handle == nullptr)
        return -1;
    if (!config_Get(kFeatureLocalIo)) {
        diag_EventloggerStore(kEventLocalIo, kEventValueNoFeature);
        return -1;
    }
    int result = iolib_OpenFpga();
    if (result != 0) {
        diag_EventloggerStore(kEventLocalIo, kEventValueNoFpga);
        return result;
    }
    *handle = IOLIB_LOCAL_IO_HANDLE;
    return 0;
}

extern "C" int iolib_readLocalIO(int handle, int* value)
{
    if (handle != IOLIB_LOCAL_IO_HANDLE || value == nullptr)
        return -1;
    if (g_window == nullptr)
        return 0;
    *value = (fw::be::load16(g_window + IOLIB_FPGA_LOCAL_INPUT_OFFSET) & IOLIB_FPGA_LOCAL_INPUT_BIT) ? 1 : 0;
    return 0;
}

extern "C" int iolib_closeLocalIO(int handle)
{
    if (handle != IOLIB_LOCAL_IO_HANDLE)
        return -1;
    return iolib_CloseFpga();
}
