/* Linked into the tests of the coverage build only, with -Wl,--wrap=_exit: a child process that
 * ends through _exit writes its gcov counts first (the exit-time write is skipped by _exit), so
 * that signal handlers, start-up paths and everything else that runs in children is counted.
 *
 * The program and the library each carry their own copy of gcov's run-time, and each copy can
 * only merge the counts of its own objects into their files: the program's copy writes the
 * program's counts, the library's own __gcov_dump (exported by the coverage build) the library's.
 *
 * Children of the tests may have limited the size of the files they write: the limit is lifted
 * first, and where it cannot be, nothing is written (a count file cut short would spoil every
 * later run). gcov's complaints (a child that gave up the rights to write the count files) go
 * nowhere, so they never mix with the output that a test compares. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stddef.h>
#include <sys/resource.h>
#include <unistd.h>

void __gcov_dump(void);
void __real__exit(int status) __attribute__((noreturn));
void __wrap__exit(int status) __attribute__((noreturn));

static int files_may_grow(void)
{
    struct rlimit unlimited = { RLIM_INFINITY, RLIM_INFINITY };
    if (setrlimit(RLIMIT_FSIZE, &unlimited) == 0)
        return 1;
    struct rlimit now;
    if (getrlimit(RLIMIT_FSIZE, &now) != 0)
        return 0;
    now.rlim_cur = now.rlim_max;
    return setrlimit(RLIMIT_FSIZE, &now) == 0 && now.rlim_cur == RLIM_INFINITY;
}

void __wrap__exit(int status)
{
    if (files_may_grow()) {
        int null = open("/dev/null", O_WRONLY);
        if (null >= 0)
            dup2(null, 2);
        __gcov_dump();
        void* library = dlopen("libfirmware.so.2", RTLD_NOLOAD | RTLD_LAZY);
        if (library != NULL) {
            void (*dump)(void) = (void (*)(void))dlsym(library, "__gcov_dump");
            if (dump != NULL && dump != __gcov_dump)
                dump();
        }
    }
    __real__exit(status);
}
