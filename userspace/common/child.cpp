// The process-wide count of WaitScopes and the SIGCHLD disposition they saved (see child.h).
#include "common/child.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

extern char** environ;

namespace fw::child {
namespace {

pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
unsigned g_scopes = 0; // scopes alive in the process
bool g_changed = false; // the first scope changed the disposition
struct sigaction g_saved; // the disposition before it
struct sigaction g_installed; // what it installed instead

bool reaps_children(const struct sigaction& a)
{
    return a.sa_handler == SIG_IGN || (a.sa_flags & SA_NOCLDWAIT) != 0;
}

bool same(const struct sigaction& a, const struct sigaction& b)
{
    return a.sa_handler == b.sa_handler && a.sa_flags == b.sa_flags;
}

// Runs `fn` under the lock, with every signal blocked on this thread meanwhile.
template <class F> void locked(F&& fn)
{
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    pthread_mutex_lock(&g_lock);
    fn();
    pthread_mutex_unlock(&g_lock);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

void enter()
{
    if (g_scopes++ > 0)
        return;
    g_changed = false;
    if (sigaction(SIGCHLD, nullptr, &g_saved) != 0 || !reaps_children(g_saved))
        return;
    g_installed = g_saved;
    g_installed.sa_flags &= ~SA_NOCLDWAIT;
    if (g_installed.sa_handler == SIG_IGN)
        g_installed.sa_handler = SIG_DFL;
    g_changed = sigaction(SIGCHLD, &g_installed, nullptr) == 0;
}

void leave()
{
    if (g_scopes == 0 || --g_scopes > 0 || !g_changed)
        return;
    g_changed = false;
    struct sigaction now;
    if (sigaction(SIGCHLD, nullptr, &now) != 0 || !same(now, g_installed))
        return; // changed by someone else meanwhile: theirs stays
    sigaction(SIGCHLD, &g_saved, nullptr);
    // Children of the process that ended while the scope was alive are zombies now; with the
    // disposition back to reaping, nobody can wait for them any more.
    int status;
    while (waitpid(-1, &status, WNOHANG) > 0) { }
}

} // namespace

WaitScope::WaitScope() noexcept
{
    int saved = errno;
    locked(enter);
    errno = saved;
}

WaitScope::~WaitScope()
{
    int saved = errno;
    locked(leave);
    errno = saved;
}

pid_t wait(pid_t pid, int* status) noexcept
{
    for (;;) {
        pid_t r = ::waitpid(pid, status, 0);
        if (r >= 0 || errno != EINTR)
            return r;
    }
}

int system(const char* command) noexcept
{
    WaitScope scope;
    return std::system(command);
}

int spawn_wait(const char* path, char* const argv[], const posix_spawn_file_actions_t* actions, int* status) noexcept
{
    // A program that cannot be run fails here, before any child exists: the exec failure of a
    // spawned child is not reported back everywhere (under an emulator the child exits with 127).
    if (::faccessat(AT_FDCWD, path, X_OK, AT_EACCESS) != 0)
        return -1;
    WaitScope scope;
    sigset_t child_only, old;
    sigemptyset(&child_only);
    sigaddset(&child_only, SIGCHLD);
    pthread_sigmask(SIG_BLOCK, &child_only, &old);
    // The child starts with the caller's mask, not with the blocked SIGCHLD.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setsigmask(&attr, &old);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, path, actions, &attr, argv, environ);
    posix_spawnattr_destroy(&attr);
    int result = 0;
    int error = 0;
    if (rc != 0) {
        result = -1;
        error = rc;
    } else if (wait(pid, status) < 0) {
        result = -1;
        error = errno;
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (result != 0)
        errno = error;
    return result;
}

} // namespace fw::child
