// Character-device handles, error frames, the library's start call and the shell runner.
#include "firmware/devhandling.h"

#include "firmware/eventlogger.h"

#include "common/child.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

// The C library's assertion report (declared here because <assert.h> hides it under NDEBUG, and
// the precondition of Dev_open is checked in every build).
extern "C" [[noreturn]] void __assert_fail(
    const char* assertion, const char* file, unsigned int line, const char* function) noexcept;

int nDebugMode = 0;
unsigned char tsTPUREGS[32] = {};
unsigned char tsSystemState[12] = {};

extern "C" void ErrInfo_clear(ErrInfo* frame)
{
    frame->error = 0;
    frame->text = "Kein Fehler";
    frame->description[0] = '\0';
    for (unsigned int& word : frame->aux)
        word = 0;
    frame->next = nullptr;
}

extern "C" int ErrInfo_show(const ErrInfo* frame)
{
    for (int k = 0; frame != nullptr; ++k, frame = frame->next) {
        if (k > 0)
            std::printf("== frame %d ==============\n", k);
        std::printf("Fehler %3d: %s\n", frame->error, frame->text);
        std::printf("Beschreibung:<%s>\n", frame->description);
        for (int i = 0; i < 10; ++i)
            std::printf("%2d: %10d 0x%08X\n", i, frame->values[i], static_cast<unsigned int>(frame->values[i]));
    }
    return 0;
}

extern "C" int Dev_init(Dev* me)
{
    ErrInfo_clear(&me->frame);
    me->fd = -1;
    return 0;
}

extern "C" int Dev_close(Dev* me)
{
    if (me->fd >= 0)
        ::close(me->fd);
    me->fd = -1;
    return 0;
}

extern "C" int Dev_open(Dev* me)
{
    if (me->fd >= 0)
        Dev_close(me);
    me->fd = -1;

    // A handle without a file name is a programming error of the caller; caught in every build.
    if (me->fname == nullptr)
        __assert_fail("me->fname != ((void *)0)", "DevHandling", __LINE__, "Dev_open");

    me->fd = ::open(me->fname, O_RDWR);
    if (me->fd < 0) {
        std::perror("Dev_open()");
        me->fd = -1;
        return -2;
    }

    struct stat st;
    if (::fstat(me->fd, &st) != 0) {
        std::printf("no char device\n");
        Dev_close(me);
        return -1;
    }
    if (!S_ISCHR(st.st_mode)) {
        std::printf("no char device\n");
        Dev_close(me);
        return -7;
    }
    return 0;
}

extern "C" int InitFirmware(void)
{
    return diag_EventloggerInit();
}

extern "C" int mlv_system(const char* command)
{
    // The shell's real status also in a process that ignores SIGCHLD (the runtime's process).
    int status = fw::child::system(command);
    if (status == -1)
        return -1;
    // Ended normally (no terminating signal in the low seven bits) with exit status 0.
    return ((status & 0x7F) == 0 && ((status >> 8) & 0xFF) == 0) ? 0 : -1;
}
