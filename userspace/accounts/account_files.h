// Shared machinery of the account files: reading a file whole, the line reader with its field
// patterns and capacities, replacing a file safely and appending one line.
//
// Only regular files are read or written (a FIFO, a device or a directory at the path cannot be
// opened). Every exported operation holds the file's advisory lock for the whole call (shared
// for readers, exclusive for editors, common/file_lock.h); the steps inside one call never lock
// again, so they use the unlocked readers below.
#pragma once

#include "common/file_lock.h"
#include "common/unique_fd.h"

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

namespace fw::accounts {

// The table-based operations look at the first 60 lines of a file.
inline constexpr std::size_t max_entries = 60;

// Field capacities of the line reader (characters, without the terminating zero).
inline constexpr std::size_t text_field_max = 49; // name, password field, comment
inline constexpr std::size_t home_field_max = 200;
inline constexpr std::size_t shell_field_max = 50;
inline constexpr std::size_t shadow_rest_max = 99; // rest of a shadow line in a ShadowLine
inline constexpr std::size_t table_rest_max = 199; // rest of a line in a removal's table
inline constexpr std::size_t unlimited = static_cast<std::size_t>(-1);

// One password line as the reader reads it: seven fields, all texts non-empty, the ids decimal.
struct PasswdFields {
    std::string_view name, passwd;
    std::int32_t uid = 0, gid = 0;
    std::string_view gecos, home, shell;
};

// A shadow or group line as the reader reads it: the name before the first ':' and the rest up
// to the first white space.
struct NamedLine {
    std::string_view name, rest;
};

std::optional<PasswdFields> parse_passwd_line(std::string_view body);
std::optional<NamedLine> parse_named_line(std::string_view body, std::size_t rest_max);

// Calls fn(index, raw, body) for each line of `content`: `raw` with its line feed (if any),
// `body` without it. Returns early when fn returns false.
template <class F> void for_each_line(std::string_view content, F&& fn)
{
    std::size_t index = 0;
    while (!content.empty()) {
        std::size_t end = content.find('\n');
        std::size_t len = end == std::string_view::npos ? content.size() : end + 1;
        std::string_view raw = content.substr(0, len);
        std::string_view body = raw;
        if (!body.empty() && body.back() == '\n')
            body.remove_suffix(1);
        if (!fn(index++, raw, body))
            return;
        content.remove_prefix(len);
    }
}

// A line of a removal's table: the entry's name and the line as the removal writes it again.
struct TableEntry {
    std::string_view name;
    std::string line;
};
// Reads one line into a table entry; nullopt for a line the reader cannot read.
using TableReader = std::optional<TableEntry> (*)(std::string_view body);

// The table reader of password files: the seven fields, written again with
// "%s:%s:%d:%d:%s:%s:%s\n".
std::optional<TableEntry> passwd_table_entry(std::string_view body);

// The table reader of shadow and group files: a name of up to 49 and a rest of up to 199
// characters, written again as "%s:%s\n".
std::optional<TableEntry> named_table_entry(std::string_view body);

// The content of a file without the entries named `name`: the first 60 lines go through the
// table (entries of other names written again in the table's format), lines the reader cannot
// read and all lines after the 60th are copied through byte for byte.
std::string without_entries(std::string_view content, std::string_view name, TableReader reader);

// A removal: reads the file, builds its content without the entries named `name` and replaces
// the file with it, all under the file's exclusive lock. 0, or -1 when the file cannot be read
// or replaced (it is then unchanged).
int remove_entries(const char* name, const char* path, TableReader reader);

// The whole content of a regular file, read without locking (a step inside a call that holds
// the lock); nullopt when it cannot be opened or read. `st` receives its status when given.
std::optional<std::string> read_whole_file(const char* path, struct stat* st = nullptr);

// The rest of the open file `fd` from its current offset; nullopt on a read error.
std::optional<std::string> read_rest(int fd);

// A file read whole under its lock (LOCK_SH or LOCK_EX), which `fd` keeps until it is closed.
struct LockedContent {
    UniqueFd fd;
    std::string content;
    struct stat st { };
};
std::optional<LockedContent> read_locked(const char* path, int operation);

// A stream on `path` for the system library's readers, under the file's shared lock; null when
// the file cannot be opened (errno set).
UniqueFile open_stream_locked(const char* path);

// True when `text` holds none of the bytes in `forbidden` (a null text holds none).
bool field_ok(const char* text, std::string_view forbidden);

// Replaces the existing file `path` (whose status was `original` and content `old_content`)
// with `content`: written to a temporary file in the same directory, flushed to storage, given
// the original's owner and mode and renamed over the original (through a symbolic link to its
// target). Where the directory takes no new file but the file itself may be written, the file
// is rewritten in place instead (written, cut to its new length, flushed to storage; a failed
// write puts the old content back). False when any step fails; the original is then unchanged
// and no temporary file is left.
bool replace_file(
    const char* path, const struct stat& original, std::string_view content, std::string_view old_content);

// Appends a line to a file (created when missing) in one piece: a line that cannot be written
// whole is cut off again, so the file never ends in a part-written line; a last line without
// its line feed gets one first. A file that is created gets `create_mode` (less the umask), and
// is removed again when nothing could be written to it. With Lock::kTake the file's exclusive
// lock is held from the open to the close; Lock::kHeld is for a call that holds it already.
enum class Lock : bool { kHeld, kTake };
class LineAppender {
public:
    explicit LineAppender(const char* path, mode_t create_mode = 0666, Lock lock = Lock::kTake);
    bool opened() const { return fd_.valid(); }
    // Writes `line` at the end of the file and closes it. False when it could not be written.
    bool append(std::string_view line);
    // Closes without writing; a file this appender created is removed again.
    void abandon();
    ~LineAppender() { abandon(); }

private:
    const char* path_;
    UniqueFd fd_;
    bool created_ = false;
};

// Opens, appends `line` and closes. False when the file cannot be opened or written.
bool append_line(const char* path, std::string_view line, mode_t create_mode = 0666);

// A shadow file that an append creates is readable by its owner only: it holds password hashes.
inline constexpr mode_t kShadowCreateMode = 0600;

// Calls fn(record) for each line among the first `limit` that `parse` reads (lines it cannot
// read are passed over) until fn returns false. False when the file cannot be read.
template <class Parse, class F> bool scan_file(const char* path, std::size_t limit, Parse&& parse, F&& fn)
{
    if (!path)
        return false;
    std::optional<LockedContent> file = read_locked(path, LOCK_SH);
    if (!file)
        return false;
    for_each_line(file->content, [&](std::size_t index, std::string_view, std::string_view body) {
        if (index >= limit)
            return false;
        if (auto record = parse(body))
            return fn(*record);
        return true;
    });
    return true;
}

// Copies the entries that the system library's reader `next` (fgetpwent, fgetgrent) takes from
// the file into `records` with `copy`, at most 60. A copy that runs out of memory ends the list;
// it is not counted and holds nothing. The number copied; 0 when the file cannot be opened.
template <class Record, class Next, class Copy>
int copy_entries(const char* path, Record* records, Next next, Copy copy)
{
    if (!path || !records)
        return 0;
    UniqueFile file = open_stream_locked(path);
    if (!file)
        return 0;
    int count = 0;
    while (count < static_cast<int>(max_entries)) {
        const Record* entry = next(file.get());
        if (!entry || copy(&records[count], entry) != 0)
            break;
        ++count;
    }
    return count;
}

// printf-style formatting into a std::string.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

} // namespace fw::accounts
