// The real-time extension's clock: a request into "/dev/rtf19", an 8-byte answer from "/dev/rtf18",
// served by a real-time task outside the library. Both FIFOs stay open between calls.
//
// The FIFOs are opened without blocking and then switched back to blocking reads and writes: a
// FIFO node whose task is not running then fails the open (or, for the answer side, the first
// read) instead of hanging the caller in open.
#include "firmware/systime.h"

#include "common/byteorder.h"
#include "common/no_throw.h"
#include "common/paths.h"
#include "firmware/log.h"
#include "mlv_utils/pipe_write.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace fw::systime {
namespace {

constexpr int kFifoIn = 18; // "/dev/rtf18": answers, read-only
constexpr int kFifoOut = 19; // "/dev/rtf19": requests, write-only
constexpr std::uint32_t kRequest = 1;
constexpr std::size_t kAnswerSize = 8;

int g_in = -1;
int g_out = -1;
unsigned char g_initialised = 0;

int open_fifo(const char* literal, int mode)
{
    std::string path = fw::resolve_path(literal);
    int fd = ::open(path.c_str(), mode | O_NONBLOCK);
    if (fd >= 0) {
        int flags = ::fcntl(fd, F_GETFL);
        if (flags != -1)
            ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    }
    return fd;
}

// What an earlier InitSysTime left open (a second call, or one that failed at the output FIFO).
void close_previous()
{
    if (g_in >= 0)
        ::close(g_in);
    if (g_out >= 0)
        ::close(g_out);
    g_in = g_out = -1;
    g_initialised = 0;
}

// An answer that is already waiting belongs to an earlier request whose read was interrupted (by
// a signal handler installed without SA_RESTART, as the runtime's own are): it is dropped before
// the next request, so that the call gets the answer to its own request, not the previous time.
void discard_stale_answers()
{
    int saved = errno;
    unsigned char junk[64];
    pollfd p{ g_in, POLLIN, 0 };
    for (int i = 0; i < 64 && ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0; ++i)
        if (::read(g_in, junk, sizeof junk) <= 0)
            break;
    errno = saved;
}

int init()
{
    static const char* const fn = "InitSysTime";
    close_previous();
    logg(LOGG_DEBUG, "rts %s: Testapp get RTAI Time", fn);
    g_in = open_fifo("/dev/rtf18", O_RDONLY);
    if (g_in < 0) {
        logg(LOGG_DEBUG, "rts %s: Fehler beim oeffnen von Fifo_in", fn);
        return -1;
    }
    logg(LOGG_DEBUG, "rts %s: FIFO Nr. = %d zum Lesen geoeffnet", fn, kFifoIn);
    g_out = open_fifo("/dev/rtf19", O_WRONLY);
    if (g_out < 0) {
        logg(LOGG_DEBUG, "rts %s: Fehler beim oeffnen Fifo_in", fn);
        return -1;
    }
    logg(LOGG_DEBUG, "rts %s: FIFO Nr. = %d zum Schreiben geoeffnet", fn, kFifoOut);
    g_initialised = 1;
    return 0;
}

} // namespace
} // namespace fw::systime

using namespace fw::systime;

extern "C" int InitSysTime(void)
{
    return fw::no_throw(-1, [] { return init(); });
}

extern "C" int GetSysTime(void* time_value)
{
    if (!g_initialised) {
        logg(LOGG_DEBUG, "rts %s: Nicht Initialisiert", "GetSysTime");
        return -1;
    }
    discard_stale_answers();
    unsigned char request[4];
    fw::be::store32(request, kRequest);
    fw::write_no_sigpipe(g_out, request, sizeof request);
    return static_cast<int>(::read(g_in, time_value, kAnswerSize));
}

extern "C" int CloseSysTime(void)
{
    static const char* const fn = "CloseSysTime";
    if (!g_initialised) {
        logg(LOGG_DEBUG, "rts %s: Nicht Initialisiert", fn);
        return -1;
    }
    ::close(g_in);
    g_in = -1;
    logg(LOGG_DEBUG, "rts %s: Fifos Input RTAI-Time geschlossen", fn);
    ::close(g_out);
    g_out = -1;
    logg(LOGG_DEBUG, "rts %s: Fifos Output RTAI-Time geschlossen", fn);
    g_initialised = 0;
    return 0;
}
