// Writing into a pipe or socket whose reader may have gone: the write answers EPIPE instead of
// ending the process with SIGPIPE. The signal is blocked for the calling thread during the write
// and a SIGPIPE raised by it is taken back; one that was pending before stays pending.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace fw {

// While it lives, nothing that the calling thread writes raises SIGPIPE: the signal is blocked,
// and a SIGPIPE that became pending meanwhile is taken back at the end. errno is left alone.
class NoSigpipe {
public:
    NoSigpipe()
    {
        int saved = errno;
        sigemptyset(&pipe_only_);
        sigaddset(&pipe_only_, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_only_, &old_);
        // Only a signal that was blocked already can be pending now (one that was not would have
        // been delivered).
        if (sigismember(&old_, SIGPIPE) == 1) {
            sigset_t pending;
            sigemptyset(&pending);
            sigpending(&pending);
            was_pending_ = sigismember(&pending, SIGPIPE) == 1;
        }
        errno = saved;
    }
    ~NoSigpipe()
    {
        int saved = errno;
        sigset_t pending;
        sigemptyset(&pending);
        if (!was_pending_ && sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
            timespec none{ 0, 0 };
            while (sigtimedwait(&pipe_only_, nullptr, &none) < 0 && errno == EINTR) { }
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
        errno = saved;
    }
    NoSigpipe(const NoSigpipe&) = delete;
    NoSigpipe& operator=(const NoSigpipe&) = delete;

private:
    sigset_t pipe_only_, old_;
    bool was_pending_ = false;
};

inline ssize_t write_no_sigpipe(int fd, const void* data, std::size_t size)
{
    NoSigpipe guard;
    return ::write(fd, data, size);
}

} // namespace fw
