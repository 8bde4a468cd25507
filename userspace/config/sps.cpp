// The PLC runtime's state. The runtime listens on two named pipes; every exchange opens both,
// sends one 4-byte request frame, reads one answer and closes them again.
//
// The answer is awaited at most 5 seconds: a runtime that holds the pipes but does not answer
// gives the read-failure result instead of hanging the caller. A late answer of an earlier
// exchange that is still in the answer pipe is discarded before the request goes out, so it is
// never taken for the answer to a new request.
#include "firmware/sps.h"

#include "common/child.h"
#include "common/no_throw.h"
#include "common/paths.h"
#include "common/unique_fd.h"
#include "firmware/eventlogger.h"
#include "mlv_utils/pipe_write.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

const char* eMessage1 = "Not Present 1";
const char* eMessage2 = "Not Present 2";
const char* eMessage3 = "Not Present 3";
const char* eMessage4 = "Not Present 4";
const char* eMessage5 = "Not Present 5";
const char* eMessage6 = "Not Present 6";
const char* eMessage7 = "Not Present 7";
const char* eMessage8 = "Not Present 8";

namespace fw::sps {
namespace {

constexpr const char* kRequestPipe = "/tmp/runplexfiforead"; // the runtime reads it
constexpr const char* kAnswerPipe = "/tmp/runplexfifowrite"; // the runtime writes it
constexpr const char* kApplications = "/home/plc/applications/";
constexpr const char* kStatusFile = "/tmp/spsstatus";
constexpr unsigned char kRequestStart = 0xAA, kRequestEnd = 0x55, kAnswerStart = 0x55;
constexpr int kSelectTimeoutMs = 1000;
constexpr int kAnswerTimeoutMs = 5000;
constexpr unsigned char kRunning = 0x00, kNoProgram = 0xFF;
constexpr unsigned kTextPayloadMax = 76; // L is limited to this; the text is at most 75 characters
constexpr std::uint32_t kEventSetState = 0x6B0000BAu;

unsigned char g_answer[80];
char g_name[120];

// The outcome of one exchange, in the order of the checks; each failure has its eMessage.
enum class Outcome { pipe_open, select, read, empty, start_byte, short_answer, status, no_payload, accepted };

void discard_pending(int fd)
{
    int saved = errno;
    unsigned char junk[256];
    for (int i = 0; i < 256 && ::read(fd, junk, sizeof junk) > 0; ++i) { }
    errno = saved;
}

// One of the runtime's pipes, opened without blocking. The pipes lie in a folder that every user
// may write to: only a FIFO at the path itself is taken, no link is followed, so a request frame
// is never written into some other file and an answer never read from one.
UniqueFd open_pipe(const char* literal, int mode)
{
    UniqueFd fd(::open(fw::resolve_path(literal).c_str(), mode | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
    struct stat st;
    if (fd && (::fstat(fd.get(), &st) != 0 || !S_ISFIFO(st.st_mode)))
        fd.reset();
    return fd;
}

// Waits for the answer pipe to become readable; false on time-out or error.
bool wait_readable(int fd, int timeout_ms)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{ fd, POLLIN, 0 };
        int r = ::poll(&p, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
        if (r > 0)
            return true;
        if (r == 0 || errno != EINTR)
            return false;
    }
}

Outcome exchange(int command, bool report)
{
    std::memset(g_answer, 0, sizeof g_answer);
    // Without blocking: this fails at once when no runtime has the pipe open for reading.
    UniqueFd request = open_pipe(kRequestPipe, O_WRONLY);
    if (!request)
        return Outcome::pipe_open;
    UniqueFd answer = open_pipe(kAnswerPipe, O_RDONLY);
    if (!answer)
        return Outcome::pipe_open;
    discard_pending(answer.get());

    const unsigned char frame[4] = { kRequestStart, 0x01, static_cast<unsigned char>(command & 0xFF), kRequestEnd };
    // The readiness wait uses poll, which has no limit on descriptor numbers; its result and
    // errno are reported as the select of old.
    pollfd p{ request.get(), POLLOUT, 0 };
    int ready = ::poll(&p, 1, kSelectTimeoutMs);
    if (ready != 1) {
        if (report)
            std::printf("Error Pipe select %d %d %d", ready, errno, request.get());
        return Outcome::select;
    }
    fw::write_no_sigpipe(request.get(), frame, sizeof frame);

    if (!wait_readable(answer.get(), kAnswerTimeoutMs))
        return Outcome::read;
    ssize_t n = ::read(answer.get(), g_answer, sizeof g_answer);
    if (n < 0)
        return Outcome::read;
    if (n == 0)
        return Outcome::empty;
    if (g_answer[0] != kAnswerStart)
        return Outcome::start_byte;
    if (n < 4)
        return Outcome::short_answer;
    if (g_answer[2] != 0) {
        if (report)
            std::printf("error reading fifo %d\n", g_answer[2]);
        return Outcome::status;
    }
    if (g_answer[1] == 0)
        return Outcome::no_payload;
    return Outcome::accepted;
}

const char* failure_text(Outcome o)
{
    switch (o) {
    case Outcome::pipe_open:
        return eMessage1;
    case Outcome::select:
        return eMessage2;
    case Outcome::read:
        return eMessage3;
    case Outcome::empty:
        return eMessage4;
    case Outcome::start_byte:
        return eMessage5;
    case Outcome::short_answer:
        return eMessage6;
    case Outcome::status:
        return eMessage7;
    case Outcome::no_payload:
        return eMessage8;
    case Outcome::accepted:
        break;
    }
    return eMessage1;
}

const char* state_text(int command)
{
    Outcome o = exchange(command, true);
    if (o != Outcome::accepted)
        return failure_text(o);
    if ((command & 0xFF) == 5) {
        unsigned char state = g_answer[3];
        return state == kRunning ? "PLC running" : state == kNoProgram ? "no Programm" : "PLC stopped";
    }
    unsigned length = g_answer[1];
    if (length <= 1)
        return "";
    if (length > kTextPayloadMax)
        length = kTextPayloadMax;
    g_answer[length + 2] = 0;
    return reinterpret_cast<const char*>(&g_answer[3]);
}

// Lists the application directory into the status file with `ls -1 ... | grep PATTERN` and
// gives the file back for reading, at its start.
//
// The status file lies in a folder that every user may write to, and the listing runs as root on
// the controller: whatever is found at its path (a link planted there, a file of another user)
// is removed first and the file is created anew, exclusively and without following a link; the
// shell's output goes into that descriptor, so the path is never opened a second time.
UniqueFile list_applications(const char* pattern)
{
    std::string path = fw::resolve_path(kStatusFile);
    UniqueFd fd;
    for (int attempt = 0; attempt < 8 && !fd; ++attempt) {
        ::unlink(path.c_str());
        fd.reset(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (!fd && errno != EEXIST)
            break;
    }
    if (!fd)
        return UniqueFile();
    std::string command = "ls -1 " + fw::shell_path(kApplications) + " | grep " + pattern;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fd.get(), 1);
    char sh[] = "sh", dash_c[] = "-c";
    char* argv[] = { sh, dash_c, command.data(), nullptr };
    int status = 0;
    fw::child::spawn_wait("/bin/sh", argv, &actions, &status);
    posix_spawn_file_actions_destroy(&actions);
    if (::lseek(fd.get(), 0, SEEK_SET) != 0)
        return UniqueFile();
    UniqueFile file(::fdopen(fd.get(), "r"));
    if (file)
        fd.release();
    return file;
}

const char* application()
{
    g_name[0] = '\0';
    char line[sizeof g_name];
    {
        UniqueFile prg = list_applications(".PRG");
        if (!prg)
            return "";
        // The first .PRG that is not DEFAULT.PRG; DEFAULT.PRG only when it is the only one.
        while (std::fgets(line, sizeof line, prg.get())) {
            std::memcpy(g_name, line, sizeof line);
            if (std::strncmp(line, "DEFAULT.PRG", 11) != 0)
                break;
        }
    }
    UniqueFile chk = list_applications(".CHK");
    if (!chk)
        return "";
    std::size_t length = std::strlen(g_name);
    std::size_t stem = length > 4 ? length - 4 : 0;
    bool found = false;
    while (!found && std::fgets(line, sizeof line, chk.get()))
        found = std::strlen(line) == length && std::strncmp(line, g_name, stem) == 0;
    if (!found)
        return "";
    if (length > 4)
        g_name[length - 5] = '\0';
    return g_name;
}

} // namespace
} // namespace fw::sps

extern "C" int SPS_Init(void)
{
    return diag_EventloggerInit();
}

extern "C" const char* SPS_GetSPSState(int command)
{
    return fw::no_throw(static_cast<const char*>(eMessage1), [&] { return fw::sps::state_text(command); });
}

extern "C" int SPS_SetSPSState(int command)
{
    diag_EventloggerStore(fw::sps::kEventSetState, static_cast<unsigned>(command));
    return fw::no_throw(0, [&] { return fw::sps::exchange(command, false) == fw::sps::Outcome::accepted ? 1 : 0; });
}

extern "C" const char* SPS_GetRunplexApplication(void)
{
    return fw::no_throw(static_cast<const char*>(""), [] { return fw::sps::application(); });
}
