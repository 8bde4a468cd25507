// Writing into a pipe whose reader may have gone: the write answers EPIPE instead of ending the
// process with SIGPIPE. The signal is blocked for the calling thread during the write and a
// SIGPIPE raised by it is taken back; one that was pending before stays pending.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace fw {

inline ssize_t write_no_sigpipe(int fd, const void* data, std::size_t size)
{
    sigset_t pipe_only, old, pending;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    sigemptyset(&pending);
    sigpending(&pending);
    bool was_pending = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
    ssize_t n = ::write(fd, data, size);
    int error = errno;
    if (n < 0 && error == EPIPE && !was_pending) {
        timespec none{ 0, 0 };
        while (sigtimedwait(&pipe_only, nullptr, &none) < 0 && errno == EINTR) { }
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = error;
    return n;
}

} // namespace fw
