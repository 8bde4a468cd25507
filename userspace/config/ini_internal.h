// Internals shared by the INI reader and editor: the fixed buffer sizes, the line reader, the
// output rule of the getters and the text of list entries.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <cstring>

#include "firmware/ini.h"

namespace fw::ini {

// Every buffer is fixed and lives on the caller's stack.
inline constexpr int kLineSize = 1000; // one line as read: at most 998 bytes and a terminator
inline constexpr int kValueSize = 1000; // a compared or converted value: cut at 999 characters
inline constexpr int kTextSize = 999; // a generated line: cut at 998 characters
inline constexpr int kChunkSize = 1000; // bytes moved per step when a file grows or shrinks

// Reads one line as the scanner sees it: at most n - 2 bytes (n >= 3), through its line feed,
// terminated in buf. Gives the number of bytes read, which may include zero bytes; 0 at the end
// of the file, with buf unchanged.
inline size_t read_line(FILE* f, char* buf, int n)
{
    const size_t max = static_cast<size_t>(n) - 2;
    size_t count = 0;
    while (count < max) {
        const int c = getc_unlocked(f);
        if (c == EOF)
            break;
        buf[count++] = static_cast<char>(c);
        if (c == '\n')
            break;
    }
    if (count > 0)
        buf[count] = '\0';
    return count;
}

inline bool is_wildcard(const char* name)
{
    return name[0] == '*' && name[1] == '\0';
}

// The trimmed text of a line names `section` when it is exactly "[", the name and "]".
inline bool names_section(const char* trimmed, const char* section)
{
    if (trimmed[0] != '[')
        return false;
    const size_t len = std::strlen(section);
    return std::strncmp(trimmed + 1, section, len) == 0 && trimmed[len + 1] == ']' && trimmed[len + 2] == '\0';
}

// Stores text in out[0..n) by the getters' rule: at most n - 1 characters, terminated, the rest
// of the buffer zero-filled. text may lie inside out.
inline void store(char* out, int n, const char* text)
{
    if (!out || n < 1)
        return;
    const size_t len = ::strnlen(text, static_cast<size_t>(n) - 1);
    std::memmove(out, text, len);
    std::memset(out + len, 0, static_cast<size_t>(n) - len);
}

// The text of a list entry: the trimmed line; a line of blanks and line-end characters only
// (which trimming leaves as its one line-end character) is the empty entry.
inline char* entry_text(char* line)
{
    char* text = ::trim_string(line);
    if ((text[0] == '\n' || text[0] == '\r') && text[1] == '\0')
        text[0] = '\0';
    return text;
}

// Copies a caller's entry text into buf (cut at 999 characters) and returns it as entry text.
inline char* value_text(char (&buf)[kValueSize], const char* value)
{
    const size_t len = ::strnlen(value, kValueSize - 1);
    std::memcpy(buf, value, len);
    buf[len] = '\0';
    return entry_text(buf);
}

} // namespace fw::ini
