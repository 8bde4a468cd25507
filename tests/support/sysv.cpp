/*
 * Defines semget, semop and semctl for the test process, so that calls can be made to fail or be
 * observed before they reach the C library. Each wrapper asks take() whether its armed Fault
 * applies and otherwise forwards to the function found by real(). The semaphore helpers here go
 * through the same wrappers, so an armed fault hits them too. SysvSandbox ties isolation, removal
 * of the sets and clearing of the faults to one scope.
 */
#include "sysv.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <mutex>

namespace fwtest {

namespace {

constexpr key_t kIoKey = 0x05577226;
constexpr key_t kAsiKey = 0x00139143;

// One failure plan per wrapped function. The members are atomic so that take() can look at times
// without the mutex; changes to the plan are made under it.
struct Fault {
    std::atomic<int> error{ 0 };
    std::atomic<int> times{ 0 };
    std::atomic<int> skip{ 0 };
    std::atomic<int> sem_num{ -1 };
    std::atomic<int> sem_op{ 0 };
};
Fault g_semop, g_semget, g_semctl;
std::atomic<void (*)(int, const struct sembuf*, size_t)> g_hook{ nullptr };
std::mutex g_mutex;

void arm(Fault& f, int error, int times, int skip, int num = -1, int op = 0)
{
    std::lock_guard lock(g_mutex);
    f.error = error;
    f.times = times;
    f.skip = skip;
    f.sem_num = num;
    f.sem_op = op;
}

// Whether this call fails (counting the fault down); sets errno when it does.
bool take(Fault& f, const struct sembuf* ops = nullptr)
{
    // Keeps unarmed calls off the mutex. The test is repeated under the lock because another
    // thread may use up the last failure in between.
    if (f.times.load() == 0)
        return false;
    std::lock_guard lock(g_mutex);
    if (f.times == 0)
        return false;
    if (ops != nullptr
        && ((f.sem_num >= 0 && ops[0].sem_num != f.sem_num) || (f.sem_op != 0 && ops[0].sem_op != f.sem_op)))
        return false;
    // Only matching calls reach this point and use up skip. With skip 2 and times 1, the first two
    // pass, the third fails and the fourth passes again; a negative times is never counted down.
    if (f.skip > 0) {
        --f.skip;
        return false;
    }
    if (f.times > 0)
        --f.times;
    errno = f.error;
    return true;
}

template <class F> F real(const char* name)
{
    // RTLD_NEXT searches the objects after this one, so the lookup finds the C library's function;
    // a plain lookup could return the wrapper itself and recurse.
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

} // namespace

bool isolate_sysv_ipc()
{
    static int state = [] {
        if (::unshare(CLONE_NEWIPC) == 0)
            return 1;
        // Refused: one process on this machine at a time, until this one ends.
        int fd = ::open("/tmp/libfirmware-sysv-tests.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        // The descriptor is deliberately left open, since closing it would drop the lock. A signal
        // can interrupt the wait, hence the retry on EINTR.
        if (fd >= 0)
            while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) { }
        return 0;
    }();
    return state == 1;
}

int semaphore_set(key_t key)
{
    // Without IPC_CREAT this only looks the set up, and a size of 0 accepts a set of any size.
    return ::semget(key, 0, 0);
}

int semaphore_value(key_t key, int num)
{
    int id = semaphore_set(key);
    return id < 0 ? -1 : ::semctl(id, num, GETVAL);
}

int semaphore_waiters(key_t key, int num)
{
    int id = semaphore_set(key);
    return id < 0 ? -1 : ::semctl(id, num, GETNCNT);
}

// semctl's fourth argument, a union passed by value (by reference on 32-bit PowerPC).
union SemArg {
    int val;
    struct semid_ds* buf;
    unsigned short* array;
};

int set_semaphores(key_t key, unsigned short sem0, unsigned short sem1)
{
    int id = ::semget(key, 2, IPC_CREAT | 0666);
    if (id < 0)
        return -1;
    unsigned short values[2] = { sem0, sem1 };
    SemArg arg;
    arg.array = values;
    return ::semctl(id, 0, SETALL, arg) == 0 ? 0 : -1;
}

void remove_io_semaphore_sets()
{
    for (key_t key : { kIoKey, kAsiKey }) {
        int id = semaphore_set(key);
        if (id >= 0)
            ::semctl(id, 0, IPC_RMID);
    }
}

void fail_semop(int error, int sem_num, int sem_op, int times, int skip)
{
    arm(g_semop, error, times, skip, sem_num, sem_op);
}
void fail_semget(int error, int times, int skip)
{
    arm(g_semget, error, times, skip);
}
void fail_semctl(int error, int times, int skip)
{
    arm(g_semctl, error, times, skip);
}
void on_semop(void (*hook)(int id, const struct sembuf* ops, size_t n))
{
    g_hook = hook;
}

void clear_sem_faults()
{
    g_hook = nullptr;
    arm(g_semop, 0, 0, 0);
    arm(g_semget, 0, 0, 0);
    arm(g_semctl, 0, 0, 0);
}

SysvSandbox::SysvSandbox()
    : private_(isolate_sysv_ipc())
{
    remove_io_semaphore_sets();
}

SysvSandbox::~SysvSandbox()
{
    // Faults go first: an armed semget failure would make the removal find no set and leave it
    // behind.
    clear_sem_faults();
    remove_io_semaphore_sets();
}

} // namespace fwtest

// The test process's semget, semop and semctl, ahead of the C library's (the library's calls
// reach these too).
extern "C" int semget(key_t key, int nsems, int flags) noexcept
{
    if (fwtest::take(fwtest::g_semget))
        return -1;
    static auto next = fwtest::real<int (*)(key_t, int, int)>("semget");
    return next(key, nsems, flags);
}

extern "C" int semop(int id, struct sembuf* ops, size_t n) noexcept
{
    // The hook runs even for calls that are then made to fail. A semop made inside the hook enters
    // this wrapper again.
    if (auto hook = fwtest::g_hook.load())
        hook(id, ops, n);
    if (n > 0 && fwtest::take(fwtest::g_semop, ops))
        return -1;
    static auto next = fwtest::real<int (*)(int, struct sembuf*, size_t)>("semop");
    return next(id, ops, n);
}

extern "C" int semctl(int id, int num, int cmd, ...) noexcept
{
    // The fourth argument exists only for the commands that use one (as the C library reads it).
    fwtest::SemArg arg{};
    // Reading an argument the caller did not pass is undefined, so commands that take none are
    // listed here and forwarded without one.
    bool with_arg = cmd != IPC_RMID && cmd != GETVAL && cmd != GETPID && cmd != GETNCNT && cmd != GETZCNT;
    if (with_arg) {
        va_list ap;
        va_start(ap, cmd);
        arg = va_arg(ap, fwtest::SemArg);
        va_end(ap);
    }
    if (fwtest::take(fwtest::g_semctl))
        return -1;
    static auto next = fwtest::real<int (*)(int, int, int, ...)>("semctl");
    return with_arg ? next(id, num, cmd, arg) : next(id, num, cmd);
}
