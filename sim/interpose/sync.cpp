// sync() on a simulated board: counted in the board's state (sim/syncs, one line per call) and not
// passed to the kernel, so that a program that flushes the file systems after every file it writes
// (diagnostic gathering does) neither waits for the PC's disks nor slows the other programs on the
// PC. Without a board root the call is the C library's.
#include "core/board.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

extern "C" void sync(void)
{
    const char* root = std::getenv("LIBFIRMWARE_ROOT");
    if (root == nullptr || root[0] == '\0') {
        ::syscall(SYS_sync);
        return;
    }
    int saved = errno;
    try {
        fwsim::Board board;
        fwsim::StateLock lock(board);
        fwsim::append_text(board.state_path("syncs"), "sync\n");
    } catch (...) {
    }
    errno = saved;
}
