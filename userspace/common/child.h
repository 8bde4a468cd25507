// Running a child process and waiting for it in a process that ignores SIGCHLD.
//
// The runtime's process ignores SIGCHLD (init_process), so that the children it starts itself
// leave no zombies. In such a process the kernel reaps every child at once: waitpid(), and with
// it system(), can never see a child's status (waitpid() waits until every child has ended and
// then fails with ECHILD, system() returns -1). Every part of the library that runs a child and
// needs its status does it through this header:
//
//     fw::child::WaitScope scope;            // children can be waited for while it lives
//     pid_t pid = ...posix_spawn(...)...;
//     int status;
//     fw::child::wait(pid, &status);         // the child's real wait status
//
// or in one call: fw::child::system(command) (the shell, as std::system) and
// fw::child::spawn_wait(path, argv, actions, &status) (posix_spawn and wait).
//
// WaitScope: while at least one scope is alive, SIGCHLD has its default disposition (children
// become zombies until waited for). A disposition SIG_IGN becomes SIG_DFL; a handler installed
// with SA_NOCLDWAIT keeps its handler and loses only that flag; any other disposition (SIG_DFL, a
// plain handler) is left alone. When the last scope ends the saved disposition is put back, unless
// someone else changed it meanwhile (theirs then stays); if the restored disposition reaps
// children, the zombies that other children of the process left during the scope are reaped too,
// as the kernel would have done.
//
// Nesting and threads: the scopes of the whole process are counted under one lock, so an inner
// scope (a library call that runs a shell inside another one, or a second thread) never restores
// the disposition while an outer one still needs it; only the last scope to end restores it, and
// a scope that starts while another is starting waits for it. Signals are blocked on the calling
// thread while the count changes, so a signal handler that interrupts a scope's start or end
// cannot deadlock on the lock. Running a child from a signal handler is still not supported
// (system() and posix_spawn() are not async-signal-safe). The disposition is process-wide: a
// thread that changes SIGCHLD itself while a scope is alive races with it, as with any sigaction.
#pragma once

#include <spawn.h>
#include <sys/types.h>

namespace fw::child {

class WaitScope {
public:
    WaitScope() noexcept;
    ~WaitScope();
    WaitScope(const WaitScope&) = delete;
    WaitScope& operator=(const WaitScope&) = delete;
};

// waitpid(pid, status, 0), retried after EINTR. The child's id, or -1 with errno.
pid_t wait(pid_t pid, int* status) noexcept;

// The shell runs `command` (std::system) with children waitable: its raw wait status, or -1 when
// the shell could not be run or waited for.
int system(const char* command) noexcept;

// posix_spawn(path, argv, actions, environ) and a wait for the child, with children waitable.
// 0 with the child's raw wait status in *status; -1 with errno when the spawn or the wait failed.
// SIGCHLD is blocked on the calling thread meanwhile, as system() does, so a handler of the caller
// that reaps any child cannot take this one; the child starts with the caller's signal mask.
int spawn_wait(const char* path, char* const argv[], const posix_spawn_file_actions_t* actions, int* status) noexcept;

} // namespace fw::child
