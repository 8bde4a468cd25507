// What reaches the system log, captured by interposing openlog, syslog and vsyslog in the test
// executable (its definitions take precedence over the C library's for the library's calls).
// Include in exactly one source file of a test executable.
#pragma once

#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

namespace syslog_capture {

struct Message {
    int priority;
    std::string text;
};

struct Open {
    std::string ident;
    int option;
    int facility;
};

inline std::vector<Message> messages;
inline std::vector<Open> opens;
// errno that openlog leaves behind (0: untouched).
inline int openlog_errno = 0;
// When set, each record is also appended to this descriptor as a line ("syslog PRI TEXT",
// "openlog IDENT OPTION FACILITY"), so that a parent sees what its child logged.
inline int record_fd = -1;

inline void record(const std::string& line)
{
    if (record_fd >= 0) {
        std::string l = line + "\n";
        (void)!::write(record_fd, l.data(), l.size());
    }
}

inline void capture(int priority, const char* format, va_list ap)
{
    char buf[4096];
    std::vsnprintf(buf, sizeof buf, format, ap);
    messages.push_back({ priority, buf });
    record("syslog " + std::to_string(priority) + " " + buf);
}

inline void clear()
{
    messages.clear();
    opens.clear();
}

} // namespace syslog_capture

extern "C" {

void openlog(const char* ident, int option, int facility) noexcept
{
    syslog_capture::opens.push_back({ ident ? ident : "", option, facility });
    syslog_capture::record(
        "openlog " + std::string(ident ? ident : "") + " " + std::to_string(option) + " " + std::to_string(facility));
    if (syslog_capture::openlog_errno)
        errno = syslog_capture::openlog_errno;
}

void closelog() noexcept { }

void vsyslog(int priority, const char* format, va_list ap) noexcept
{
    syslog_capture::capture(priority, format, ap);
}

void syslog(int priority, const char* format, ...) noexcept
{
    va_list ap;
    va_start(ap, format);
    syslog_capture::capture(priority, format, ap);
    va_end(ap);
}

// The fortified entry points.
void __vsyslog_chk(int priority, int, const char* format, va_list ap) noexcept
{
    syslog_capture::capture(priority, format, ap);
}

void __syslog_chk(int priority, int, const char* format, ...) noexcept
{
    va_list ap;
    va_start(ap, format);
    syslog_capture::capture(priority, format, ap);
    va_end(ap);
}

} // extern "C"
