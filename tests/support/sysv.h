// System V semaphore sets in tests. Their keys are fixed (the I/O image's and the AS-Interface
// block's), so tests that create them must not meet other tests' sets: isolate_sysv_ipc() gives
// the test process an IPC namespace of its own (unshare(CLONE_NEWIPC); the children it starts
// share it). Where the system refuses that, it takes a machine-wide lock file instead (held until
// the process ends), and CTest runs such tests under the RESOURCE_LOCK "sysv" (test files that
// name "// fwtest-sysv" in a line of their own; see cmake/tests.cmake).
//
// Fault injection: semget, semop and semctl of this process (the library's calls included) can
// be made to fail with a chosen errno.
#pragma once

#include <sys/types.h>

#include <cstddef>

struct sembuf;

namespace fwtest {

// Isolates this process once (later calls do nothing); true when it has a namespace of its own.
bool isolate_sysv_ipc();

// Removes the sets of the I/O image's and the AS-Interface block's keys, if they exist.
void remove_io_semaphore_sets();

// The set of a key, or -1 when there is none.
int semaphore_set(key_t key);
// The value of one semaphore of a set, or -1.
int semaphore_value(key_t key, int num);
// How many processes or threads wait for a semaphore to grow (GETNCNT), or -1.
int semaphore_waiters(key_t key, int num);
// Makes the set of a key (two semaphores, 0666) if there is none and sets both values: 0 or -1.
int set_semaphores(key_t key, unsigned short sem0, unsigned short sem1);

// semop calls that match (`sem_num` and `sem_op` of their first operation; -1 and 0 match any)
// fail with `error`, `times` times (-1 until cleared) after `skip` matching calls have passed.
void fail_semop(int error, int sem_num = -1, int sem_op = 0, int times = 1, int skip = 0);
void fail_semget(int error, int times = 1, int skip = 0);
void fail_semctl(int error, int times = 1, int skip = 0);
void clear_sem_faults();
// Runs `hook` before every semop of this process (null: none), e.g. to change shared memory just
// as a lock is taken.
void on_semop(void (*hook)(int id, const struct sembuf* ops, size_t n));

// An isolated test's guard: isolates on construction, removes the sets and the faults afterwards.
class SysvSandbox {
public:
    SysvSandbox();
    ~SysvSandbox();
    SysvSandbox(const SysvSandbox&) = delete;
    SysvSandbox& operator=(const SysvSandbox&) = delete;
    bool private_namespace() const { return private_; }

private:
    bool private_ = false;
};

} // namespace fwtest
