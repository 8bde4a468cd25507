/* Linked into the tests of the coverage build only, with -Wl,--wrap=_exit: a child process that
 * ends through _exit writes its gcov counts first (the exit-time write is skipped by _exit), so
 * that signal handlers, start-up paths and everything else that runs in children is counted.
 *
 * The program and the library each carry their own copy of gcov's run-time, and each copy can
 * only merge the counts of its own objects into their files: the program's copy writes the
 * program's counts, the library's own __gcov_dump (exported by the coverage build) the library's. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stddef.h>

void __gcov_dump(void);
void __real__exit(int status) __attribute__((noreturn));
void __wrap__exit(int status) __attribute__((noreturn));

void __wrap__exit(int status)
{
    __gcov_dump();
    void* library = dlopen("libfirmware.so.2", RTLD_NOLOAD | RTLD_LAZY);
    if (library != NULL) {
        void (*dump)(void) = (void (*)(void))dlsym(library, "__gcov_dump");
        if (dump != NULL && dump != __gcov_dump)
            dump();
    }
    __real__exit(status);
}
