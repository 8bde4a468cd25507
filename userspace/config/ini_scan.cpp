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

// The lines of a scan: each step remembers where its line starts, reads it and trims it in
// place. The position is asked once and then counted, so a scan makes no system call per line.
class Lines {
public:
    Lines(FILE* f, char* buf, int n)
        : f_(f)
        , buf_(buf)
        , n_(n)
        , pos_(::ftello(f))
    {
    }
    // Null at the end of the file (or on a read error).
    const char* next()
    {
        start_ = pos_;
        const size_t len = read_line(f_, buf_, n_);
        pos_ += static_cast<off_t>(len);
        return len ? ::trim_string(buf_) : nullptr;
    }
    off_t start() const { return start_; }

private:
    FILE* f_;
    char* buf_;
    int n_;
    off_t pos_;
    off_t start_ = 0;
};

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
    Lines lines(f, buf, n);
    while (const char* text = lines.next()) {
        if (text[0] == '[') {
            if (inside)
                return finish(f, 1, true, lines.start()); // the section ends here
            if (names_section(text, section)) {
                inside = true;
                result = 1;
                if (key_len == 0)
                    return finish(f, 1, true, lines.start()); // at the section's own header
            }
            continue;
        }
        if (!inside || key_len == 0 || !std::strchr(text, '='))
            continue;
        if (any_key || begins_with_key(text, key, key_len))
            return finish(f, 2, true, lines.start());
    }
    // End of the file: the stream stays there.
    return finish(f, result, false, 0);
}

extern "C" int parse_section(FILE* f, const char* section, char* buf, int n, int rewind_line)
{
    if (!f || !section || !buf || n < 3)
        return 0;
    buf[n - 1] = '\0';
    // Inside from the start with "*"; the end of the file then gives 0, as in the key scan.
    bool inside = is_wildcard(section);
    int result = 0;
    Lines lines(f, buf, n);
    while (const char* text = lines.next()) {
        if (inside)
            return finish(f, text[0] == '[' ? 1 : 2, rewind_line != 0, lines.start());
        if (text[0] == '[' && names_section(text, section)) {
            inside = true;
            result = 1;
        }
    }
    return finish(f, result, false, 0);
}
