// The library's side of the kernel's diagnostic event log: one process-wide handle, opened once
// and kept for the life of the process.
#include "firmware/eventlogger.h"

#include "common/no_throw.h"
#include "common/paths.h"

#include <sys/ioctl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

// Sends event records to a kernel device and fetches entries back, by ioctl on one shared
// descriptor. diag_EventloggerInit must succeed first: it opens the device through cDiag and only
// then sets bInitialized, which the other operations test before they do anything else. While the
// flag is 0 they print a message to stderr and return -1. Nothing here closes the device or clears
// the flag again.
const char FILENAME_EVENTLOGGER[] = "/dev/diag";
Dev cDiag = {};
unsigned char bInitialized = 0;

namespace {

// Prints where a logger operation failed, then the message, each as perror does.
void report(const char* file, const char* function, int line, const char* message)
{
    // perror prints the text for the current errno, and snprintf or the first perror may change
    // it. It is therefore put back before each print, and once more at the end so the caller still
    // sees the original error.
    int saved = errno;
    char location[80];
    std::snprintf(location, sizeof location, "%s, %s, %d\n", file, function, line);
    errno = saved;
    std::perror(location);
    errno = saved;
    std::perror(message);
    errno = saved;
}

// A macro, because __func__ and __LINE__ must expand in the failing function; inside report they
// would name report itself.
#define DIAG_REPORT(message) report(__FILE__, __func__, __LINE__, message)

constexpr const char kNotInitialised[] = "nicht Initialisiert\n";

} // namespace

extern "C" int diag_EventloggerInit(void)
{
    if (bInitialized)
        return 0;
    Dev_init(&cDiag);
    if (cDiag.fname == nullptr) {
        // The name is made once and kept for the life of the process.
        std::string path = fw::no_throw(std::string(), [] { return fw::resolve_path(FILENAME_EVENTLOGGER); });
        // The path string ends with this block, so the handle gets a heap copy. An empty path, the
        // fallback given to no_throw, ends in -1 just as a failed strdup does.
        cDiag.fname = path.empty() ? nullptr : ::strdup(path.c_str());
        if (cDiag.fname == nullptr)
            return -1;
    }
    if (Dev_open(&cDiag) != 0)
        return -1;
    // Set only after a successful open, so a failed call can simply be repeated.
    bInitialized = 1;
    return 0;
}

extern "C" int diag_EventloggerStore(unsigned int code, unsigned int value)
{
    if (!bInitialized) {
        DIAG_REPORT(kNotInitialised);
        return -1;
    }
    // The driver gets the address of this record, so the member order, code before value, is part
    // of the interface.
    struct {
        unsigned int code;
        unsigned int value;
    } record = { code, value };
    if (::ioctl(cDiag.fd, DIAG_IOC_EVENTLOGGER_STORE, &record) < 0) {
        DIAG_REPORT("Interne Fehlermeldung von ioctl DIAG_IOC_EVENTLOGGER_STORE\n");
        return -1;
    }
    return 0;
}

extern "C" int diag_EventloggerGetEntry(unsigned int entry[3], unsigned int* more)
{
    if (!bInitialized) {
        DIAG_REPORT(kNotInitialised);
        return -1;
    }
    // Four words come back: three for the entry, the fourth for *more. The caller's variables are
    // written only after the ioctl succeeds, so a failure leaves them unchanged.
    unsigned int record[4] = {};
    if (::ioctl(cDiag.fd, DIAG_IOC_EVENTLOGGER_GETENTRY, record) < 0) {
        DIAG_REPORT("Interne Fehlermeldung von ioctl DIAG_IOC_EVENTLOGGER_GETENTRY\n");
        return -1;
    }
    entry[0] = record[0];
    entry[1] = record[1];
    entry[2] = record[2];
    *more = record[3];
    return 0;
}

// The remaining operations only check that the logger is open.
#define DIAG_CHECK_OPEN()                                                                                              \
    do {                                                                                                               \
        if (!bInitialized) {                                                                                           \
            DIAG_REPORT(kNotInitialised);                                                                              \
            return -1;                                                                                                 \
        }                                                                                                              \
        return 0;                                                                                                      \
    } while (0)

extern "C" int diag_EventloggerSetLevel(unsigned int)
{
    DIAG_CHECK_OPEN();
}
extern "C" int diag_EventloggerGetLevel(unsigned int)
{
    DIAG_CHECK_OPEN();
}
extern "C" int diag_EventloggerGetSegment(unsigned int, unsigned int, unsigned int)
{
    DIAG_CHECK_OPEN();
}
extern "C" int diag_EventloggerGetSize(unsigned int)
{
    DIAG_CHECK_OPEN();
}
extern "C" int diag_EventloggerReset(void)
{
    // The macro returns on both paths, so no return follows it. With the logger open the result is
    // 0 and no request reaches the driver.
    DIAG_CHECK_OPEN();
}
