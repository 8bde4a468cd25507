// Reading, parsing, replacing and appending account files.
#include "accounts/account_files.h"

#include "common/unique_fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace fw::accounts {

namespace {

// White space as the C locale's isspace() knows it.
constexpr bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string_view skip_space(std::string_view s)
{
    while (!s.empty() && is_space(s.front()))
        s.remove_prefix(1);
    return s;
}

// Takes a non-empty text without ':' of at most `max` characters, followed by ':'.
bool take_text(std::string_view& s, std::size_t max, std::string_view& out)
{
    std::size_t colon = s.find(':');
    if (colon == std::string_view::npos || colon == 0 || colon > max)
        return false;
    out = s.substr(0, colon);
    s.remove_prefix(colon + 1);
    return true;
}

// Takes a decimal integer as the "%d" conversion reads it (leading white space, an optional
// sign, at least one digit, within the range of a 32-bit int), followed by ':'.
bool take_int(std::string_view& s, std::int32_t& out)
{
    std::string_view t = skip_space(s);
    bool negative = false;
    if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
        negative = t.front() == '-';
        t.remove_prefix(1);
    }
    std::int64_t value = 0;
    std::size_t digits = 0;
    while (!t.empty() && t.front() >= '0' && t.front() <= '9') {
        value = value * 10 + (t.front() - '0');
        if (value > std::int64_t{ INT32_MAX } + 1)
            return false;
        t.remove_prefix(1);
        ++digits;
    }
    if (digits == 0 || t.empty() || t.front() != ':')
        return false;
    if (negative)
        value = -value;
    if (value > INT32_MAX || value < INT32_MIN)
        return false;
    out = static_cast<std::int32_t>(value);
    s = t.substr(1);
    return true;
}

// Takes the last field as "%s" reads it: leading white space skipped, then a non-empty run of
// at most `max` non-space characters; only white space may follow it.
bool take_word_to_end(std::string_view s, std::size_t max, std::string_view& out)
{
    s = skip_space(s);
    std::size_t len = 0;
    while (len < s.size() && !is_space(s[len]))
        ++len;
    if (len == 0 || len > max)
        return false;
    out = s.substr(0, len);
    return skip_space(s.substr(len)).empty();
}

} // namespace

std::optional<PasswdFields> parse_passwd_line(std::string_view body)
{
    if (body.find('\0') != std::string_view::npos)
        return std::nullopt;
    PasswdFields f;
    std::string_view s = body;
    if (take_text(s, text_field_max, f.name) && take_text(s, text_field_max, f.passwd) && take_int(s, f.uid)
        && take_int(s, f.gid) && take_text(s, text_field_max, f.gecos) && take_text(s, home_field_max, f.home)
        && take_word_to_end(s, shell_field_max, f.shell))
        return f;
    return std::nullopt;
}

std::optional<NamedLine> parse_named_line(std::string_view body, std::size_t rest_max)
{
    if (body.find('\0') != std::string_view::npos)
        return std::nullopt;
    NamedLine l;
    std::string_view s = body;
    if (take_text(s, text_field_max, l.name) && take_word_to_end(s, rest_max, l.rest))
        return l;
    return std::nullopt;
}

std::optional<std::string> read_rest(int fd)
{
    std::string content;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::nullopt;
        if (n == 0)
            return content;
        content.append(buf, static_cast<std::size_t>(n));
    }
}

std::optional<std::string> read_whole_file(const char* path, struct stat* st)
{
    UniqueFd fd = open_regular(path, O_RDONLY);
    if (!fd)
        return std::nullopt;
    struct stat local;
    if (::fstat(fd.get(), st ? st : &local) != 0)
        return std::nullopt;
    return read_rest(fd.get());
}

std::optional<LockedContent> read_locked(const char* path, int operation)
{
    LockedContent file;
    file.fd = open_locked(path, O_RDONLY, operation);
    if (!file.fd || ::fstat(file.fd.get(), &file.st) != 0)
        return std::nullopt;
    std::optional<std::string> content = read_rest(file.fd.get());
    if (!content)
        return std::nullopt;
    file.content = std::move(*content);
    return file;
}

UniqueFile open_stream_locked(const char* path)
{
    UniqueFd fd = open_locked(path, O_RDONLY, LOCK_SH);
    if (!fd)
        return UniqueFile();
    UniqueFile file(::fdopen(fd.get(), "r"));
    if (file)
        fd.release();
    return file;
}

bool field_ok(const char* text, std::string_view forbidden)
{
    return !text || std::string_view(text).find_first_of(forbidden) == std::string_view::npos;
}

namespace {

bool write_all(int fd, std::string_view data)
{
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

struct FreeDeleter {
    void operator()(char* p) const { std::free(p); }
};

// Writes the temporary file completely, with the original's owner and mode, and flushes it to
// storage.
bool fill_temporary(int fd, const struct stat& original, std::string_view content)
{
    if (!write_all(fd, content))
        return false;
    struct stat tmp;
    if (::fstat(fd, &tmp) != 0)
        return false;
    if ((tmp.st_uid != original.st_uid || tmp.st_gid != original.st_gid)
        && ::fchown(fd, original.st_uid, original.st_gid) != 0)
        return false;
    if (::fchmod(fd, original.st_mode & 07777) != 0)
        return false;
    return ::fsync(fd) == 0;
}

} // namespace

namespace {

bool pwrite_all(int fd, std::string_view data)
{
    for (off_t at = 0; !data.empty();) {
        ssize_t n = ::pwrite(fd, data.data(), data.size(), at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data.remove_prefix(static_cast<std::size_t>(n));
        at += n;
    }
    return true;
}

// The file rewritten through its own descriptor: written from the start, cut to the new length,
// flushed to storage. A step that fails puts the old content back as far as it can.
bool rewrite_in_place(int fd, std::string_view content, std::string_view old_content)
{
    if (pwrite_all(fd, content) && ::ftruncate(fd, static_cast<off_t>(content.size())) == 0 && ::fsync(fd) == 0)
        return true;
    const int cause = errno;
    if (pwrite_all(fd, old_content))
        (void)!::ftruncate(fd, static_cast<off_t>(old_content.size()));
    ::fsync(fd);
    errno = cause;
    return false;
}

} // namespace

bool replace_file(const char* path, const struct stat& original, std::string_view content, std::string_view old_content)
{
    if (!S_ISREG(original.st_mode))
        return false;
    // Work on the file itself when the path is a symbolic link, as writing through it would.
    std::unique_ptr<char, FreeDeleter> real(::realpath(path, nullptr));
    if (!real)
        return false;
    std::string target = real.get();
    // Whoever may not write the file may not replace it either.
    UniqueFd writable = open_regular(target.c_str(), O_WRONLY);
    if (!writable)
        return false;

    std::string temp = target + ".XXXXXX";
    UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
    if (!fd && (errno == EACCES || errno == EPERM)) // the directory is not writable, the file is
        return rewrite_in_place(writable.get(), content, old_content);
    if (!fd)
        return false;
    bool ok = fill_temporary(fd.get(), original, content);
    ok = ::close(fd.release()) == 0 && ok;
    if (!ok || ::rename(temp.c_str(), target.c_str()) != 0) {
        ::unlink(temp.c_str());
        return false;
    }
    // The rename itself reaches storage with the directory.
    std::string dir = target.substr(0, target.find_last_of('/') + 1);
    if (UniqueFd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); d)
        ::fsync(d.get());
    return true;
}

LineAppender::LineAppender(const char* path, mode_t create_mode, Lock lock)
    : path_(path)
{
    auto open = [&](int flags) {
        return lock == Lock::kTake ? open_locked(path, flags, LOCK_EX, create_mode, &created_)
                                   : open_regular(path, flags, create_mode, &created_);
    };
    fd_ = open(O_RDWR | O_APPEND | O_CREAT);
    if (!fd_ && errno == EACCES)
        fd_ = open(O_WRONLY | O_APPEND);
}

void LineAppender::abandon()
{
    if (fd_ && created_)
        remove_created(path_, fd_.get());
    fd_.reset();
    created_ = false;
}

bool LineAppender::append(std::string_view line)
{
    if (!fd_)
        return false;
    struct stat st;
    if (::fstat(fd_.get(), &st) != 0)
        return false;
    // A last line without its line feed gets one first, so the new line does not run into it.
    std::string text;
    char last = '\n';
    if (S_ISREG(st.st_mode) && st.st_size > 0 && ::pread(fd_.get(), &last, 1, st.st_size - 1) == 1 && last != '\n')
        text.push_back('\n');
    text.append(line);
    if (!write_all(fd_.get(), text)) {
        const int cause = errno;
        (void)!::ftruncate(fd_.get(), st.st_size);
        abandon();
        errno = cause;
        return false;
    }
    created_ = false;
    return ::close(fd_.release()) == 0;
}

bool append_line(const char* path, std::string_view line, mode_t create_mode)
{
    return LineAppender(path, create_mode).append(line);
}

std::optional<TableEntry> named_table_entry(std::string_view body)
{
    std::optional<NamedLine> l = parse_named_line(body, table_rest_max);
    if (!l)
        return std::nullopt;
    return TableEntry{ l->name,
        format("%.*s:%.*s\n", static_cast<int>(l->name.size()), l->name.data(), static_cast<int>(l->rest.size()),
            l->rest.data()) };
}

std::string without_entries(std::string_view content, std::string_view name, TableReader reader)
{
    std::string out;
    out.reserve(content.size());
    for_each_line(content, [&](std::size_t index, std::string_view raw, std::string_view body) {
        std::optional<TableEntry> entry;
        if (index < max_entries)
            entry = reader(body);
        if (!entry)
            out.append(raw);
        else if (entry->name != name)
            out.append(entry->line);
        return true;
    });
    return out;
}

int remove_entries(const char* name, const char* path, TableReader reader)
{
    if (!name || !path)
        return -1;
    std::optional<LockedContent> file = read_locked(path, LOCK_EX);
    if (!file)
        return -1;
    return replace_file(path, file->st, without_entries(file->content, name, reader), file->content) ? 0 : -1;
}

std::string format(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    std::string out;
    if (n <= 0)
        return out;
    out.resize(static_cast<std::size_t>(n));
    va_start(ap, fmt);
    std::vsnprintf(out.data(), out.size() + 1, fmt, ap);
    va_end(ap);
    return out;
}

} // namespace fw::accounts
