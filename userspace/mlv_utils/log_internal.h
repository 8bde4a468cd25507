// The logger's state as the other parts of the runtime's process support need it, and the line
// writer that runs in signal context.
#pragma once

#include <cstdio>

namespace fw::log {

int threshold();

// Captures what a line written from a signal handler needs and cannot compute there: the
// descriptor of the current stream, the local time's offset and the system log's socket path.
// Called whenever the output changes; callers that install handlers call it once more.
void prepare_signal_output();

// Writes one message as vlog would (level name, date prefix, the system log's priority), using
// only async-signal-safe calls. `text` is literal, no conversions. The errno note is left out:
// errno in a handler belongs to the interrupted code.
void signal_safe_line(int level, const char* text) noexcept;

// Appends text and numbers to a fixed buffer without the C library's formatting (safe in signal
// context). Overlong text is cut.
class LineBuffer {
public:
    LineBuffer(char* buf, unsigned size)
        : buf_(buf)
        , size_(size)
    {
        buf_[0] = '\0';
    }
    LineBuffer& text(const char* s) noexcept;
    LineBuffer& number(long value, int width = 0, char pad = ' ') noexcept;
    const char* data() const { return buf_; }
    unsigned size() const { return len_; }

private:
    LineBuffer& ch(char c) noexcept;
    char* buf_;
    unsigned size_;
    unsigned len_ = 0;
};

} // namespace fw::log
