// INI lookups: the key view with its typed getters and the list view. Each call opens the file,
// scans it from the first line through fixed buffers on its stack and closes it again; it reads
// under the file's shared advisory lock, so it never sees an edit half made.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/file_lock.h"
#include "common/unique_fd.h"
#include "config/ini_internal.h"
#include "firmware/ini.h"

namespace fw::ini {
namespace {

constexpr int kFound = 0;
constexpr int kNotFound = 1;
constexpr int kNoFile = -1;
constexpr int kNotNumber = -2;
constexpr int kNoSection = -102;
constexpr int kNoBuffer = -103;

// The system library's conversions.
constexpr auto kSigned = +[](const char* s, char** end, int base) { return std::strtol(s, end, base); };
constexpr auto kUnsigned = +[](const char* s, char** end, int base) { return std::strtoul(s, end, base); };

// A regular file only (a FIFO, device or directory cannot be opened), read under the file's
// shared advisory lock, so that no edit moves its bytes meanwhile.
UniqueFile open_for_reading(const char* path)
{
    UniqueFd fd = open_locked(path, O_RDONLY, LOCK_SH);
    if (!fd)
        return UniqueFile();
    UniqueFile file(::fdopen(fd.get(), "rb"));
    if (file)
        fd.release();
    return file;
}

// One conversion by the system library: the whole text must convert without an error.
template <class T> bool convert(const char* text, int base, T (*conv)(const char*, char**, int), T& number)
{
    char* end = nullptr;
    errno = 0;
    const T converted = conv(text, &end, base);
    if (errno != 0 || end == text || *end != '\0')
        return false;
    number = converted;
    return true;
}

// The typed getters: decimal, then hexadecimal when the decimal conversion fails (or the one
// base given). The default is stored on every failure.
template <class T>
int get_number(const char* path, const char* section, const char* key, T* out, T def,
    T (*conv)(const char*, char**, int), int base, int fallback_base)
{
    char value[kValueSize];
    int result = ::ini_getkey(path, section, key, value, kValueSize);
    T number = def;
    if (result == kFound) {
        const char* text = ::trim_string(value);
        const bool ok = text[0] != '\0'
            && (convert(text, base, conv, number)
                || (fallback_base != 0 && convert(text, fallback_base, conv, number)));
        if (!ok) {
            number = def;
            result = kNotNumber;
        }
    }
    if (out)
        *out = number;
    return result;
}

// The list lookup on an open file; out is cleared by the caller whenever this is not 0.
int find_entry(FILE* f, const char* section, const char* value, int mode, char* out, int n)
{
    if (mode < 0 || mode > 3)
        return kNotFound;
    char wanted_buf[kValueSize];
    const char* wanted = "";
    if (mode != 0) {
        if (!value)
            return kNotFound;
        wanted = value_text(wanted_buf, value);
    }
    char line[kLineSize];
    char previous[kLineSize]; // mode 3: the entry before the current line
    previous[0] = '\0';
    for (int r = ::parse_section(f, section, line, kLineSize, 0); r == 2;
         r = ::parse_section(f, "*", line, kLineSize, 0)) {
        const char* entry = entry_text(line);
        if (mode == 0) {
            store(out, n, entry);
            return kFound;
        }
        if (std::strcmp(entry, wanted) != 0) {
            if (mode == 3)
                std::strcpy(previous, entry);
            continue;
        }
        if (mode == 1) {
            store(out, n, entry);
            return kFound;
        }
        if (mode == 2) {
            if (::parse_section(f, "*", line, kLineSize, 0) != 2)
                return kNotFound;
            store(out, n, entry_text(line));
            return kFound;
        }
        // mode 3: the equal entry is the first of the section, or follows an empty one.
        if (previous[0] == '\0')
            return kNotFound;
        store(out, n, previous);
        return kFound;
    }
    return kNotFound;
}

} // namespace
} // namespace fw::ini

using namespace fw::ini;

extern "C" int ini_getkey(const char* path, const char* section, const char* key, char* out, int n)
{
    fw::UniqueFile file = open_for_reading(path);
    if (!file)
        return kNoFile;
    char line[kLineSize];
    if (parse(file.get(), section, key, line, kLineSize) != 2)
        return kNotFound;
    // A key line holds "=" (the scan checked it).
    store(out, n, trim_string(std::strchr(line, '=') + 1));
    return kFound;
}

extern "C" int ini_getkey_string(
    const char* path, const char* section, const char* key, char* out, int n, const char* def)
{
    char value[kValueSize];
    const int result = ini_getkey(path, section, key, value, kValueSize);
    if (result != kFound) {
        if (def)
            store(out, n, def);
        return result;
    }
    char* text = trim_string(value);
    const size_t len = std::strlen(text);
    if (len >= 2 && text[0] == '"' && text[len - 1] == '"') {
        text[len - 1] = '\0';
        ++text;
    }
    store(out, n, text);
    return kFound;
}

extern "C" int ini_getkey_long(const char* path, const char* section, const char* key, long* out, long def)
{
    return get_number<long>(path, section, key, out, def, kSigned, 10, 16);
}

extern "C" int ini_getkey_ulong(
    const char* path, const char* section, const char* key, unsigned long* out, unsigned long def)
{
    return get_number<unsigned long>(path, section, key, out, def, kUnsigned, 10, 16);
}

extern "C" int ini_getkey_bin(
    const char* path, const char* section, const char* key, unsigned long* out, unsigned long def)
{
    return get_number<unsigned long>(path, section, key, out, def, kUnsigned, 2, 0);
}

extern "C" int ini_getsection(const char* path, const char* section, const char* value, int mode, char* out, int n)
{
    const bool have_out = out && n >= 1;
    if (!section || is_wildcard(section)) {
        if (have_out)
            out[0] = '\0';
        return kNoSection;
    }
    if (!have_out)
        return kNoBuffer;
    out[0] = '\0';
    fw::UniqueFile file = open_for_reading(path);
    if (!file)
        return kNoFile;
    const int result = find_entry(file.get(), section, value, mode, out, n);
    if (result != kFound)
        out[0] = '\0';
    return result;
}

extern "C" int ini_getsection_string(
    const char* path, const char* section, const char* value, int mode, char* out, int n, const char* def)
{
    char entry[kLineSize];
    const int result = ini_getsection(path, section, value, mode, entry, kLineSize);
    if (result == kFound)
        store(out, n, trim_string(entry));
    else if (def)
        store(out, n, def);
    return result;
}
