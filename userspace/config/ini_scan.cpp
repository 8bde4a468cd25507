// The INI scanners: trimming, the key scan and the section scan on an open stream. Lookups and
// edits both rely on the stream positions the scanners leave.
#include <cstring>

#include "config/ini_internal.h"
#include "firmware/ini.h"

namespace fw::ini {
namespace {

bool is_trailing_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// One step of a scan: remembers where the line starts, reads it and trims it in place. Null at
// the end of the file (or on a read error).
const char* next_line(FILE* f, char* buf, int n, off_t& start)
{
    start = ::ftello(f);
    return read_line(f, buf, n) ? ::trim_string(buf) : nullptr;
}

bool begins_with_key(const char* text, const char* key, size_t key_len)
{
    if (std::strncmp(text, key, key_len) != 0)
        return false;
    const char next = text[key_len];
    return next == ' ' || next == '\t' || next == '=';
}

// Ends a scan: back to the start of the deciding line when asked, flags cleared.
int finish(FILE* f, int result, bool back, off_t start)
{
    if (back)
        ::fseeko(f, start, SEEK_SET);
    std::clearerr(f);
    return result;
}

} // namespace
} // namespace fw::ini

using namespace fw::ini;

extern "C" int ini_version(int* major, int* minor, int* patch)
{
    if (major)
        *major = 1;
    if (minor)
        *minor = 0;
    if (patch)
        *patch = 0;
    return 1;
}

extern "C" char* trim_string(char* s)
{
    if (!s)
        return nullptr;
    while (*s == ' ' || *s == '\t')
        ++s;
    size_t len = std::strlen(s);
    // The first character left after the leading blanks always stays.
    while (len > 1 && is_trailing_blank(s[len - 1]))
        s[--len] = '\0';
    return s;
}

extern "C" int parse(FILE* f, const char* section, const char* key, char* buf, int n)
{
    if (!f || !section || !key || !buf || n < 3)
        return 0;
    buf[n - 1] = '\0';
    bool inside = is_wildcard(section);
    const bool any_key = is_wildcard(key);
    const size_t key_len = std::strlen(key);
    int result = 0;
    off_t start = 0;
    while (const char* text = next_line(f, buf, n, start)) {
        if (text[0] == '[') {
            if (inside)
                return finish(f, 1, true, start); // the section ends here
            if (names_section(text, section)) {
                inside = true;
                result = 1;
                if (key_len == 0)
                    return finish(f, 1, true, start); // at the section's own header
            }
            continue;
        }
        if (!inside || key_len == 0 || !std::strchr(text, '='))
            continue;
        if (any_key || begins_with_key(text, key, key_len))
            return finish(f, 2, true, start);
    }
    // End of the file: the stream stays there.
    return finish(f, result, false, start);
}

extern "C" int parse_section(FILE* f, const char* section, char* buf, int n, int rewind_line)
{
    if (!f || !section || !buf || n < 3)
        return 0;
    buf[n - 1] = '\0';
    // Inside from the start with "*": the scan is then in a section that runs at most to the end
    // of the file, so reaching the end gives 1 as for any section found.
    bool inside = is_wildcard(section);
    int result = inside ? 1 : 0;
    off_t start = 0;
    while (const char* text = next_line(f, buf, n, start)) {
        if (inside)
            return finish(f, text[0] == '[' ? 1 : 2, rewind_line != 0, start);
        if (text[0] == '[' && names_section(text, section)) {
            inside = true;
            result = 1;
        }
    }
    return finish(f, result, false, start);
}
