// The levelled logger of the runtime's process: a threshold, a level table, and one output that is
// either a stdio stream (with an optional date prefix) or the system log.
#include "firmware/log.h"

#include "common/no_throw.h"
#include "common/paths.h"
#include "mlv_utils/log_internal.h"
#include "mlv_utils/pipe_write.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>

namespace fw::log {
namespace {

struct Level {
    int level;
    const char* name;
    int priority;
};

constexpr Level kLevels[] = {
    { 13, "ERROR", LOG_ERR },
    { 14, "Warn", LOG_WARNING },
    { 15, "notice", LOG_NOTICE },
    { 16, "info", LOG_INFO },
    { 17, "debug", LOG_DEBUG },
    { 18, "dump", LOG_DEBUG },
    { 19, "ldump", LOG_DEBUG },
};
constexpr Level kUndefined = { 0, "not defined", LOG_EMERG };

constexpr std::size_t kFormatSize = 1056; // the line format, truncated to 1055 characters
constexpr int kHexLineMax = 1023; // characters of a hex dump line
constexpr char kCutMark = '\xA7'; // last character of a hex dump line that was cut

const Level& level_of(int level)
{
    for (const Level& l : kLevels)
        if (l.level == level)
            return l;
    return kUndefined;
}

// Process-wide state: nothing passes before a threshold is set; null stream means the system log.
int g_threshold = -1;
int g_date = 0;
FILE* g_stream = nullptr;

// What a signal handler needs (see prepare_signal_output).
volatile int g_stream_fd = -1;
volatile long g_utc_offset = 0;
const char* volatile g_ident = nullptr;
volatile int g_option = 0;
volatile int g_facility = LOG_USER;
char g_socket_path[sizeof(sockaddr_un::sun_path)] = "/dev/log";

// The stream check made before a stream is taken and around each line.
bool stream_usable(FILE* stream)
{
    if (stream == nullptr) {
        fw::NoSigpipe no_sigpipe;
        std::fputs("Fehler Log-Datenstrom: Ungueltige Log-Strom\n", stderr);
        return false;
    }
    if (std::ferror(stream)) {
        if (stream != stderr) {
            fw::NoSigpipe no_sigpipe;
            std::perror("Fehler Log-Datenstrom");
        }
        errno = 0;
        return false;
    }
    return true;
}

// Whether writing to the stream can raise SIGPIPE: its descriptor is a pipe or a socket (asked at
// each line, since the descriptor may have been replaced meanwhile). A descriptor that cannot
// seek may be one; a regular file, the common case, answers the cheap question at once.
bool may_raise_sigpipe(FILE* stream)
{
    int saved = errno;
    int fd = ::fileno(stream);
    bool may = fd >= 0 && ::lseek(fd, 0, SEEK_CUR) < 0;
    errno = saved;
    return may;
}

// "%d-%02d-%02d %02d:%02d:%02d " with the local date and time, into `out`; its length.
int format_date(char* out, std::size_t size)
{
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&now, &tm);
    g_utc_offset = tm.tm_gmtoff;
    int n = std::snprintf(out, size, "%d-%02d-%02d %02d:%02d:%02d ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
        tm.tm_hour, tm.tm_min, tm.tm_sec);
    return n < 0 ? 0 : n;
}

// One stream line: the date prefix, the message and the line feed are formatted into one buffer
// first and handed to the stream in one piece, so a line written meanwhile by a signal handler
// (straight to the descriptor) or by another process on the same file lands between whole lines,
// also on an unbuffered stream such as standard error. Nothing written raises SIGPIPE.
void write_line(FILE* stream, const char* line, va_list args)
{
    char small[2048];
    std::size_t head = g_date ? static_cast<std::size_t>(format_date(small, sizeof small)) : 0;
    va_list again;
    va_copy(again, args);
    int body = std::vsnprintf(small + head, sizeof small - head, line, args);
    char* buf = small;
    std::size_t total = head + static_cast<std::size_t>(body < 0 ? 0 : body) + 1; // with the line feed
    if (total + 1 > sizeof small) { // longer than the buffer: formatted again at its full length
        buf = static_cast<char*>(std::malloc(total + 1));
        if (buf != nullptr) {
            std::memcpy(buf, small, head);
            std::vsnprintf(buf + head, total - head, line, again);
        } else { // out of memory: the line is cut to what fits
            buf = small;
            total = sizeof small - 1;
        }
    }
    va_end(again);
    buf[total - 1] = '\n';
    buf[total] = '\0';

    std::size_t written = std::fwrite(buf, 1, total, stream);
    if (body < 1 || written < total) {
        fw::NoSigpipe no_sigpipe; // standard error may be a pipe whose reader has gone too
        std::perror("fehler beim schreiben des logs");
    }
    std::fflush(stream);
    if (buf != small)
        std::free(buf);
}

// ---- signal context ----------------------------------------------------------------------------
// Raw system calls: no wrapper that may take a lock (a tracer or interposer) runs in a handler.

void raw_write_all(int fd, const char* p, std::size_t n) noexcept
{
    while (n > 0) {
        long w = ::syscall(SYS_write, fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
}

// The signal mask and pending set as the kernel sees them (64 signals on every Linux target).
constexpr long kKernelSigsetSize = 8;

// NoSigpipe for signal context, on raw system calls.
class RawNoSigpipe {
public:
    RawNoSigpipe() noexcept
    {
        sigemptyset(&pipe_only_);
        sigaddset(&pipe_only_, SIGPIPE);
        sigset_t pending;
        sigemptyset(&pending);
        ::syscall(SYS_rt_sigpending, &pending, kKernelSigsetSize);
        was_pending_ = sigismember(&pending, SIGPIPE) == 1;
        sigemptyset(&old_);
        ::syscall(SYS_rt_sigprocmask, SIG_BLOCK, &pipe_only_, &old_, kKernelSigsetSize);
    }
    ~RawNoSigpipe()
    {
        sigset_t pending;
        sigemptyset(&pending);
        if (!was_pending_ && ::syscall(SYS_rt_sigpending, &pending, kKernelSigsetSize) == 0
            && sigismember(&pending, SIGPIPE) == 1) {
            long none[4] = {}; // a zero time-out in either layout of the time value
            ::syscall(SYS_rt_sigtimedwait, &pipe_only_, nullptr, none, kKernelSigsetSize);
        }
        ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &old_, nullptr, kKernelSigsetSize);
    }
    RawNoSigpipe(const RawNoSigpipe&) = delete;
    RawNoSigpipe& operator=(const RawNoSigpipe&) = delete;

private:
    sigset_t pipe_only_, old_;
    bool was_pending_ = false;
};

struct Civil {
    long year;
    int month, day, hour, minute, second;
};

// Broken-down time from seconds since the epoch (already shifted to local time), computed by hand
// because localtime is not safe in a handler.
Civil civil_from(long long t) noexcept
{
    long long days = t / 86400, rest = t % 86400;
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    days += 719468;
    long long era = (days >= 0 ? days : days - 146096) / 146097;
    long long doe = days - era * 146097;
    long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    long long mp = (5 * doy + 2) / 153;
    Civil c{};
    c.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    c.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    c.year = static_cast<long>(yoe + era * 400 + (c.month <= 2));
    c.hour = static_cast<int>(rest / 3600);
    c.minute = static_cast<int>(rest / 60 % 60);
    c.second = static_cast<int>(rest % 60);
    return c;
}

void level_and_text(LineBuffer& b, int level, const char* text) noexcept
{
    const char* name = level_of(level).name;
    b.text(name);
    for (std::size_t n = std::strlen(name); n < 6; ++n)
        b.text(" ");
    b.text("  ").text(text);
}

int connect_log_socket(const char* path) noexcept
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::size_t n = std::strlen(path);
    if (n >= sizeof addr.sun_path)
        return -1;
    std::memcpy(addr.sun_path, path, n + 1);
    for (int type : { SOCK_DGRAM, SOCK_STREAM }) {
        int s = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
        if (s < 0)
            return -1;
        if (::connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0)
            return s;
        int error = errno;
        ::syscall(SYS_close, s);
        if (error != EPROTOTYPE)
            return -1;
    }
    return -1;
}

// One message to the system log's socket, in the form the C library's syslog sends:
// "<PRI>Mmm dd hh:mm:ss ident[pid]: text".
void syslog_line(int level, const char* text) noexcept
{
    static constexpr const char* kMonths[]
        = { "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec" };
    char buf[1400];
    LineBuffer b(buf, sizeof buf);
    int pri = level_of(level).priority | (g_facility & LOG_FACMASK);
    Civil c = civil_from(static_cast<long long>(::time(nullptr)) + g_utc_offset);
    b.text("<").number(pri).text(">").text(kMonths[c.month - 1]).text(" ").number(c.day, 2).text(" ");
    b.number(c.hour, 2, '0').text(":").number(c.minute, 2, '0').text(":").number(c.second, 2, '0').text(" ");
    const char* ident = g_ident ? g_ident : program_invocation_short_name;
    b.text(ident ? ident : "");
    if (g_option & LOG_PID)
        b.text("[").number(::getpid()).text("]");
    b.text(": ");
    std::size_t body = b.size();
    level_and_text(b, level, text);

    int s = connect_log_socket(g_socket_path);
    if (s < 0 && std::strcmp(g_socket_path, "/dev/log") != 0)
        s = connect_log_socket("/dev/log");
    if (s >= 0) {
        ::send(s, b.data(), b.size() + 1, MSG_NOSIGNAL); // with its NUL, as the C library sends it
        ::syscall(SYS_close, s);
    }
    if (g_option & LOG_PERROR) {
        raw_write_all(2, b.data() + body, b.size() - body);
        raw_write_all(2, "\n", 1);
    }
}

// The line of signal_safe_line, to the system log or straight to the stream's descriptor. A log
// pipe or socket whose reader has gone never ends the process.
void signal_line(int level, const char* text) noexcept
{
    RawNoSigpipe no_sigpipe;
    if (g_stream == nullptr) {
        syslog_line(level, text);
    } else if (int fd = g_stream_fd; fd >= 0) {
        char buf[1200];
        LineBuffer b(buf, sizeof buf);
        if (g_date) {
            Civil c = civil_from(static_cast<long long>(::time(nullptr)) + g_utc_offset);
            b.number(c.year).text("-").number(c.month, 2, '0').text("-").number(c.day, 2, '0').text(" ");
            b.number(c.hour, 2, '0').text(":").number(c.minute, 2, '0').text(":").number(c.second, 2, '0').text(" ");
        }
        level_and_text(b, level, text);
        b.text("\n");
        raw_write_all(fd, b.data(), b.size());
    }
}

} // namespace

int threshold()
{
    return g_threshold;
}

void prepare_signal_output()
{
    g_stream_fd = g_stream ? ::fileno(g_stream) : -1;
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&now, &tm);
    g_utc_offset = tm.tm_gmtoff;
    std::string path = fw::resolve_path("/dev/log");
    if (path.size() < sizeof g_socket_path)
        std::memcpy(g_socket_path, path.c_str(), path.size() + 1);
}

void signal_safe_line(int level, const char* text) noexcept
{
    if (level > g_threshold)
        return;
    int saved = errno;
    signal_line(level, text);
    errno = saved;
}

LineBuffer& LineBuffer::ch(char c) noexcept
{
    if (len_ + 1 < size_) {
        buf_[len_++] = c;
        buf_[len_] = '\0';
    }
    return *this;
}

LineBuffer& LineBuffer::text(const char* s) noexcept
{
    while (s && *s)
        ch(*s++);
    return *this;
}

LineBuffer& LineBuffer::number(long value, int width, char pad) noexcept
{
    char digits[24];
    int n = 0;
    unsigned long v = value < 0 ? 0ul - static_cast<unsigned long>(value) : static_cast<unsigned long>(value);
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    if (value < 0)
        digits[n++] = '-';
    for (int i = n; i < width; ++i)
        ch(pad);
    while (n > 0)
        ch(digits[--n]);
    return *this;
}

} // namespace fw::log

using namespace fw::log;

extern "C" void log_set_level(int level)
{
    g_threshold = level;
}

extern "C" void log_date(int flag)
{
    g_date = flag;
}

extern "C" int log_set_stream(FILE* stream)
{
    fw::NoSigpipe no_sigpipe;
    int rc = 0;
    if (!stream_usable(stream)) {
        stream = stderr;
        rc = 1;
    }
    g_stream = stream;
    g_stream_fd = ::fileno(stream);
    return rc;
}

extern "C" int log_to_stdout(void)
{
    return log_set_stream(stdout);
}

extern "C" int log_to_stderr(void)
{
    return log_set_stream(stderr);
}

extern "C" void log_to_syslog(const char* ident, int option, int facility)
{
    fw::NoSigpipe no_sigpipe;
    if (errno != 0)
        std::perror("openlog: error *before* opening");
    ::openlog(ident, option, facility);
    if (errno != 0 && !(errno == EBADF && g_threshold != 18))
        std::perror("openlog");
    // As openlog: a null identity, and a facility of 0 or a bad one, keep the ones before.
    if (ident != nullptr)
        g_ident = ident;
    g_option = option;
    if (facility != 0 && (facility & ~LOG_FACMASK) == 0)
        g_facility = facility;
    g_stream = nullptr;
    g_stream_fd = -1;
    fw::no_throw(0, [] {
        prepare_signal_output();
        return 0;
    });
}

extern "C" void vlog(int level, const char* format, va_list args)
{
    if (level > g_threshold)
        return;
    if (format == nullptr) {
        format = "LOGGING-FEHLER: formatstring nicht definiert!";
        level = 13;
    }
    const Level& l = level_of(level);
    int error = errno;
    char line[kFormatSize];
    if (error != 0)
        std::snprintf(line, sizeof line, "%-6s %s\t[errno %d: %s]", l.name, format, error, std::strerror(error));
    else
        std::snprintf(line, sizeof line, "%-6s  %s", l.name, format);

    if (g_stream == nullptr) {
        ::vsyslog(l.priority, line, args);
        errno = error;
        return;
    }
    FILE* stream = g_stream;
    if (!stream_usable(stream))
        return;
    {
        // A pipe or socket whose reader has gone never ends the process.
        std::optional<fw::NoSigpipe> no_sigpipe;
        if (may_raise_sigpipe(stream))
            no_sigpipe.emplace();
        write_line(stream, line, args);
    }
    // The logger's own calls leave errno as the caller had it; only a stream that went into
    // error clears it (the stream check).
    if (stream_usable(stream))
        errno = error;
}

extern "C" void logg(int level, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    vlog(level, format, args);
    va_end(args);
}

extern "C" void log_bin(int level, const char* label, const void* bytes, int count)
{
    if (level > g_threshold)
        return;
    char line[kHexLineMax + 1];
    int head = std::snprintf(line, sizeof line, "%s hex(%d)=", label ? label : "(null)", count);
    int len = head < 0 ? 0 : head;
    bool cut = len > kHexLineMax;
    if (cut)
        len = kHexLineMax;
    auto p = static_cast<const unsigned char*>(bytes);
    for (int i = 0; p != nullptr && i < count && !cut; ++i) {
        if (len + 3 > kHexLineMax) {
            std::snprintf(line + len, sizeof line - static_cast<std::size_t>(len), " %02x", p[i]);
            len = kHexLineMax;
            cut = true;
            break;
        }
        len += std::snprintf(line + len, sizeof line - static_cast<std::size_t>(len), " %02x", p[i]);
    }
    if (cut)
        line[kHexLineMax - 1] = kCutMark;
    logg(level, "%s", line);
}
