// INI edits in place: keys, sections and list entries. An edit finds its place with the scanners,
// then moves the bytes behind it up or down in 1000-byte chunks; no temporary file. Each edit
// holds the file's exclusive advisory lock from its open to its close, so edits of one file by
// several processes follow each other. Every write is checked: an edit whose write or move
// fails answers -1, and a file that the failed edit created is removed again.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <limits>

#include "common/file_lock.h"
#include "common/unique_fd.h"
#include "config/ini_internal.h"
#include "firmware/ini.h"

namespace fw::ini {
namespace {

constexpr int kDone = 0;
constexpr int kFailed = -1;
constexpr int kNoEntryText = -2;
constexpr int kUnreadable = -105;

enum class Create : bool { kNo, kIfMissing };

// One edit's open file: a regular file only (a FIFO, device or directory cannot be opened),
// locked for the edit; created only where allowed and only when it does not exist.
class EditFile {
public:
    EditFile(const char* path, Create create)
        : path_(path)
    {
        if (!path)
            return;
        const int flags = O_RDWR | (create == Create::kIfMissing ? O_CREAT : 0);
        UniqueFd fd = open_locked(path, flags, LOCK_EX, 0666, &created_);
        if (!fd)
            return;
        struct stat st;
        if (::fstat(fd.get(), &st) == 0) {
            dev_ = st.st_dev;
            ino_ = st.st_ino;
        }
        file_ = UniqueFile(::fdopen(fd.get(), "r+b"));
        if (file_)
            fd.release();
        else if (created_)
            remove_created(path, fd.get());
    }
    explicit operator bool() const { return file_.valid(); }
    FILE* get() const { return file_.get(); }

    // Ends the edit: closes the file; a close that fails to flush turns success into failure.
    // After a failure the file goes again if this edit created it, and errno keeps the cause.
    int finish(int result)
    {
        if (result == kDone && file_.close() == 0)
            return kDone;
        const int cause = errno;
        file_.close();
        struct stat named;
        if (created_ && ::lstat(path_, &named) == 0 && named.st_dev == dev_ && named.st_ino == ino_)
            ::unlink(path_);
        errno = cause;
        return result == kDone ? kFailed : result;
    }

private:
    const char* path_;
    UniqueFile file_;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
    bool created_ = false;
};

// Texts that would change the file's form are never written: a line break in any of them
// starts a new line (a value "x\n[T]" would open a section), a key with "=" or beginning with
// "[" and a section name with "]" could never be found again.
bool writable_section(const char* section)
{
    return !std::strpbrk(section, "\r\n]");
}

bool writable_key(const char* key)
{
    return key[0] != '[' && !std::strpbrk(key, "\r\n=");
}

bool writable_value(const char* value)
{
    return !std::strpbrk(value, "\r\n");
}

// A list entry is one line and never a header.
bool writable_entry(const char* value)
{
    if (!writable_value(value))
        return false;
    const char* text = value + std::strspn(value, " \t");
    return text[0] != '[';
}

bool write_at(FILE* f, off_t pos, const char* data, size_t len)
{
    return ::fseeko(f, pos, SEEK_SET) == 0 && std::fwrite(data, 1, len, f) == len;
}

bool read_at(FILE* f, off_t pos, char* data, size_t len)
{
    return ::fseeko(f, pos, SEEK_SET) == 0 && std::fread(data, 1, len, f) == len;
}

off_t end_of_file(FILE* f)
{
    return ::fseeko(f, 0, SEEK_END) == 0 ? ::ftello(f) : -1;
}

// At the end of a file whose last line lacks its line feed, appended text starts on a line of
// its own.
bool needs_line_feed(FILE* f, off_t pos)
{
    char last = '\n';
    const bool at_end = pos > 0 && end_of_file(f) == pos;
    const bool read = at_end && ::fseeko(f, pos - 1, SEEK_SET) == 0 && std::fread(&last, 1, 1, f) == 1;
    std::clearerr(f);
    ::fseeko(f, pos, SEEK_SET);
    return read && last != '\n';
}

// A stream opened for appending writes at the end whatever its position: no edit in place.
bool appends(FILE* f)
{
    const int flags = ::fcntl(::fileno(f), F_GETFL);
    if (flags == -1 || (flags & O_APPEND)) {
        errno = flags == -1 ? errno : EBADF;
        return true;
    }
    return false;
}

// Length of the line at `start` as the scanner reads it (at most 998 bytes, line feed included);
// the stream is left at `start`.
bool measure_line(FILE* f, off_t start, long& len)
{
    char line[kLineSize];
    if (::fseeko(f, start, SEEK_SET) != 0)
        return false;
    len = static_cast<long>(read_line(f, line, kLineSize));
    std::clearerr(f);
    return ::fseeko(f, start, SEEK_SET) == 0;
}

// A generated line, cut at 998 characters.
__attribute__((format(printf, 2, 3))) long format(char* text, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    const int len = std::vsnprintf(text, kTextSize, fmt, args);
    va_end(args);
    return len < 0 ? -1 : std::min<long>(len, kTextSize - 1);
}

// Puts `text` in place of the `old` bytes at `start`. A longer text grows the file first, so a
// file that cannot grow keeps its old line.
int replace(FILE* f, off_t start, long old, const char* text, long len)
{
    if (len < 0)
        return kFailed;
    if (len > old) {
        if (::fseeko(f, start + old, SEEK_SET) != 0 || ::file_ins(f, len - old, text + old) != 0)
            return kFailed;
        return write_at(f, start, text, static_cast<size_t>(old)) && std::fflush(f) == 0 ? kDone : kFailed;
    }
    if (!write_at(f, start, text, static_cast<size_t>(len)))
        return kFailed;
    if (len < old)
        return ::file_cut(f, old - len) == 0 ? kDone : kFailed;
    return std::fflush(f) == 0 ? kDone : kFailed;
}

// The list editors' walk over the lines of a section: it stops at the first line whose entry
// text equals the (trimmed) value, with the stream at the line's start; or at the end of the
// section, with the stream at the header after it or at the end of the file and `scan` holding
// 1 (0 when the section is missing); or at a line that cannot be read back.
enum class Walk { kFound, kEnd, kUnreadable };

Walk find_entry_line(FILE* f, const char* section, const char* value, int& scan)
{
    char wanted_buf[kValueSize];
    const char* wanted = value_text(wanted_buf, value);
    char line[kLineSize];
    scan = ::parse_section(f, section, line, kLineSize, 1);
    const bool inside = scan != 0 || is_wildcard(section);
    while (scan == 2) {
        if (std::strcmp(entry_text(line), wanted) == 0)
            return Walk::kFound;
        if (::parse_section(f, "*", line, kLineSize, 0) != 2)
            return Walk::kUnreadable;
        scan = ::parse_section(f, "*", line, kLineSize, 1);
    }
    // The scan answers 0 at the end of the file also inside the section; the section found (or
    // the part before the first header) then ends there.
    if (scan == 0 && inside)
        scan = 1;
    return Walk::kEnd;
}

} // namespace
} // namespace fw::ini

using namespace fw::ini;

extern "C" int file_ins(FILE* f, long count, const char* data)
{
    if (!f || count < 0 || (count > 0 && !data) || appends(f))
        return kFailed;
    if (count == 0)
        return kDone;
    const off_t pos = ::ftello(f);
    const off_t old_size = pos >= 0 ? end_of_file(f) : -1;
    if (old_size < 0)
        return kFailed;
    const off_t size = std::max(old_size, pos);
    if (count > std::numeric_limits<off_t>::max() - size)
        return kFailed;
    // The file takes its new size, with storage for it, before anything moves: one that cannot
    // grow (a size limit, a full file system) stays as it was. Where the file system cannot
    // allocate, the C library writes a zero byte into each new block and may stop half way;
    // those bytes go again.
    if (std::fflush(f) != 0)
        return kFailed;
    if (const int error = ::posix_fallocate(::fileno(f), size, count); error != 0) {
        [[maybe_unused]] const int undone = ::ftruncate(::fileno(f), old_size);
        errno = error;
        return kFailed;
    }
    char chunk[kChunkSize];
    for (off_t end = size; end > pos;) {
        const size_t len = static_cast<size_t>(std::min<off_t>(kChunkSize, end - pos));
        const off_t from = end - static_cast<off_t>(len);
        if (!read_at(f, from, chunk, len) || !write_at(f, from + count, chunk, len))
            return kFailed;
        end = from;
    }
    if (!write_at(f, pos, data, static_cast<size_t>(count)) || std::fflush(f) != 0)
        return kFailed;
    return kDone;
}

extern "C" int file_cut(FILE* f, long count)
{
    if (!f || count < 0 || appends(f))
        return kFailed;
    if (count == 0)
        return kDone;
    const off_t pos = ::ftello(f);
    const off_t size = pos >= 0 ? end_of_file(f) : -1;
    if (size < 0)
        return kFailed;
    if (pos >= size) // nothing behind the position
        return ::fseeko(f, pos, SEEK_SET) == 0 ? kDone : kFailed;
    const off_t cut = std::min<off_t>(count, size - pos);
    char chunk[kChunkSize];
    for (off_t from = pos + cut; from < size;) {
        const size_t len = static_cast<size_t>(std::min<off_t>(kChunkSize, size - from));
        if (!read_at(f, from, chunk, len) || !write_at(f, from - cut, chunk, len))
            return kFailed;
        from += static_cast<off_t>(len);
    }
    if (std::fflush(f) != 0 || ::ftruncate(::fileno(f), size - cut) != 0 || ::fseeko(f, pos, SEEK_SET) != 0)
        return kFailed;
    return kDone;
}

extern "C" int ini_setkey(const char* path, const char* section, const char* key, const char* value)
{
    // A key line needs a key name (an empty one is never found again) and a value text.
    if (!section || !key || !key[0] || !value)
        return kFailed;
    if (!writable_section(section) || !writable_key(key) || !writable_value(value)) {
        errno = EINVAL;
        return kFailed;
    }
    EditFile file(path, Create::kIfMissing);
    if (!file)
        return kFailed;
    FILE* f = file.get();
    char line[kLineSize];
    const int found = parse(f, section, key, line, kLineSize);
    // Result 2: at the key line; 1: at the header after the section or the end of the file;
    // 0: at the end of the file.
    const off_t start = ::ftello(f);
    long old = 0;
    if (start < 0 || (found == 2 && !measure_line(f, start, old)))
        return file.finish(kFailed);
    char buf[kTextSize + 1];
    char* text = buf + 1;
    // The part before the first header ("*") has no header to write: its key line is appended.
    long len = found == 0 && !is_wildcard(section) ? format(text, "[%s]\n%s=%s\n", section, key, value)
                                                   : format(text, "%s=%s\n", key, value);
    if (found != 2 && len >= 0 && needs_line_feed(f, start)) {
        *--text = '\n';
        ++len;
    }
    return file.finish(replace(f, start, old, text, len));
}

extern "C" int ini_setkey_string(const char* path, const char* section, const char* key, const char* s)
{
    if (!s)
        return kFailed;
    char text[kTextSize];
    std::snprintf(text, sizeof text, "\"%s\"", s);
    return ini_setkey(path, section, key, text);
}

extern "C" int ini_setkey_long(const char* path, const char* section, const char* key, long v)
{
    char text[kTextSize];
    std::snprintf(text, sizeof text, "%ld", v);
    return ini_setkey(path, section, key, text);
}

extern "C" int ini_setkey_ulong(const char* path, const char* section, const char* key, unsigned long v)
{
    char text[kTextSize];
    std::snprintf(text, sizeof text, "%lu", v);
    return ini_setkey(path, section, key, text);
}

extern "C" int ini_setkey_hex(const char* path, const char* section, const char* key, unsigned long v)
{
    char text[kTextSize];
    std::snprintf(text, sizeof text, "0x%lX", v);
    return ini_setkey(path, section, key, text);
}

extern "C" int ini_setkey_bin(const char* path, const char* section, const char* key, unsigned long v)
{
    char bits[33];
    for (int i = 0; i < 32; ++i)
        bits[i] = (v >> (31 - i)) & 1u ? '1' : '0';
    bits[32] = '\0';
    return ini_setkey(path, section, key, bits);
}

extern "C" int ini_delkey(const char* path, const char* section, const char* key)
{
    EditFile file(path, Create::kNo);
    if (!file)
        return kFailed;
    FILE* f = file.get();
    char line[kLineSize];
    if (parse(f, section, key, line, kLineSize) != 2)
        return file.finish(kDone);
    const off_t start = ::ftello(f);
    long len = 0;
    if (start < 0 || !measure_line(f, start, len))
        return file.finish(kFailed);
    return file.finish(file_cut(f, len));
}

extern "C" int ini_delsect(const char* path, const char* section)
{
    EditFile file(path, Create::kNo);
    if (!file)
        return kFailed;
    if (!section)
        return file.finish(kDone);
    FILE* f = file.get();
    char line[kLineSize];
    // "*" is the part before the first header: from the start of the file.
    off_t start = 0;
    if (!is_wildcard(section)) {
        if (parse(f, section, "", line, kLineSize) != 1)
            return file.finish(kDone);
        start = ::ftello(f);
        // Past the whole header line, also one with blanks before its bracket.
        if (start < 0 || !read_line(f, line, kLineSize))
            return file.finish(kFailed);
    }
    // Up to the next header line, or to the end of the file.
    parse(f, "*", "", line, kLineSize);
    const off_t end = ::ftello(f);
    if (end < start || ::fseeko(f, start, SEEK_SET) != 0)
        return file.finish(kFailed);
    return file.finish(file_cut(f, static_cast<long>(end - start)));
}

extern "C" int ini_setsection_string(const char* path, const char* section, const char* value)
{
    if (!value)
        return kNoEntryText;
    if (!section)
        return kFailed;
    if (!writable_section(section) || !writable_entry(value)) {
        errno = EINVAL;
        return kFailed;
    }
    EditFile file(path, Create::kIfMissing);
    if (!file)
        return kFailed;
    FILE* f = file.get();
    int scan = 0;
    switch (find_entry_line(f, section, value, scan)) {
    case Walk::kFound:
        return file.finish(kDone); // already there
    case Walk::kUnreadable:
        return file.finish(kUnreadable);
    case Walk::kEnd:
        break;
    }
    // 1: at the header after the section or the end of the file; 0: at the end of the file.
    const off_t start = ::ftello(f);
    char buf[kTextSize + 1];
    char* text = buf + 1;
    long len = scan == 1 ? format(text, "%s\n", value) : format(text, "[%s]\n%s\n", section, value);
    if (len < 0 || start < 0)
        return file.finish(kFailed);
    if (needs_line_feed(f, start)) {
        *--text = '\n';
        ++len;
    }
    return file.finish(file_ins(f, len, text));
}

extern "C" int ini_delsection_string(const char* path, const char* section, const char* value)
{
    if (!value)
        return kNoEntryText;
    EditFile file(path, Create::kNo);
    if (!file)
        return kFailed;
    FILE* f = file.get();
    int scan = 0;
    if (find_entry_line(f, section, value, scan) != Walk::kFound)
        return file.finish(kDone);
    const off_t start = ::ftello(f);
    long len = 0;
    if (start < 0 || !measure_line(f, start, len))
        return file.finish(kFailed);
    return file.finish(file_cut(f, len));
}
