// Group files: finding and copying groups through the system library's reader, writing group
// lines, removing groups, editing member lists and merging them between files.
#include "firmware/accounts.h"

#include "accounts/account_files.h"
#include "common/no_throw.h"
#include "common/paths.h"
#include "common/unique_fd.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace fw::accounts {

namespace {

const char* or_empty(const char* s)
{
    return s ? s : "";
}

// The group's line as putgrent() writes it; nullopt when a field would change the line's form
// (a ':' or a line feed in a field, a ',' in a member name) or the name is missing. A null
// member array gives an empty member field.
std::optional<std::string> group_line(const struct group& g)
{
    if (!g.gr_name || !field_ok(g.gr_name, ":\n") || !field_ok(g.gr_passwd, ":\n"))
        return std::nullopt;
    std::string line = format("%s:%s:%lu:", g.gr_name, or_empty(g.gr_passwd), static_cast<unsigned long>(g.gr_gid));
    for (char** m = g.gr_mem; m && *m; ++m) {
        if (!field_ok(*m, ":,\n"))
            return std::nullopt;
        if (m != g.gr_mem)
            line += ',';
        line += *m;
    }
    line += '\n';
    return line;
}

// Appends the group's line; prints "Group not set" when it cannot be written. False only when
// the file cannot be opened.
bool append_group(const struct group& g, const char* path, Lock lock = Lock::kTake)
{
    LineAppender out(path, 0666, lock);
    if (!out.opened())
        return false;
    std::optional<std::string> line = group_line(g);
    if (!line || !out.append(*line))
        std::printf("Group not set\n");
    return true;
}

char* copy_text(const char* s, bool& ok)
{
    if (!s || !ok)
        return nullptr;
    std::size_t n = std::strlen(s) + 1;
    char* p = static_cast<char*>(std::malloc(n));
    ok = p != nullptr;
    if (p)
        std::memcpy(p, s, n);
    return p;
}

void free_group(struct group& g)
{
    std::free(g.gr_name);
    std::free(g.gr_passwd);
    for (char** m = g.gr_mem; m && *m; ++m)
        std::free(*m);
    std::free(g.gr_mem);
    g = {};
}

// True when a line of `content` names the group as the system library's reader sees it
// (leading white space skipped, the name before the first ':').
bool still_listed(std::string_view content, std::string_view name)
{
    bool listed = false;
    for_each_line(content, [&](std::size_t, std::string_view, std::string_view body) {
        std::size_t start = body.find_first_not_of(" \t\v\f\r");
        if (start != std::string_view::npos) {
            body.remove_prefix(start);
            std::size_t colon = body.find(':');
            listed = colon != std::string_view::npos && body.substr(0, colon) == name;
        }
        return !listed;
    });
    return listed;
}

// The first group of that name in the file, through the system library's reader, without
// locking (for a call that holds the lock); null when the file cannot be opened or lacks it.
struct group* find_group(const char* name, const char* path)
{
    UniqueFd fd = open_regular(path, O_RDONLY);
    UniqueFile file(fd ? ::fdopen(fd.get(), "r") : nullptr);
    if (!file)
        return nullptr;
    fd.release();
    while (struct group* g = ::fgetgrent(file.get()))
        if (g->gr_name && std::strcmp(g->gr_name, name) == 0)
            return g;
    return nullptr;
}

// The exclusive lock of a group edit, held from the first read to the last write. A file that
// does not exist yet has no lock to take (the line that creates it takes its own).
struct EditLock {
    UniqueFd fd;
    bool held() const { return fd.valid(); }
};
std::optional<EditLock> lock_for_edit(const char* path)
{
    EditLock lock{ open_locked(path, O_RDONLY, LOCK_EX) };
    if (!lock.held() && errno != ENOENT)
        return std::nullopt;
    return lock;
}

// Writes the edited group: its old lines removed and its new line at the end of the file, in
// one replacement of the file, so that a failure leaves the file as it was. A file that cannot
// be read only gets the line appended (and is created when missing). 0, or 1 on failure.
// The caller holds the file's lock when `lock` says so.
int store_edited_group(const struct group& g, const char* path, bool report_removal, const EditLock& lock)
{
    struct stat st;
    std::optional<std::string> content = read_whole_file(path, &st);
    std::optional<std::string> line = group_line(g);
    if (!content) {
        if (report_removal)
            std::printf("Could not delete group %s\n", g.gr_name);
        if (!line) {
            std::printf("Group not set\n");
            return 1;
        }
        LineAppender out(path, 0666, lock.held() ? Lock::kHeld : Lock::kTake);
        if (!out.opened())
            return 1;
        if (!out.append(*line)) {
            std::printf("Group not set\n");
            return 1;
        }
        return 0;
    }
    std::string next = without_entries(*content, g.gr_name, named_table_entry);
    // A last line without its line feed (one the removal copied as it was) ends before the new one.
    if (!next.empty() && next.back() != '\n')
        next.push_back('\n');
    // A line of the group that the removal could not read would stay in front of the new one
    // and hide it from every reader: leave the file as it is.
    if (!line || still_listed(next, g.gr_name) || !replace_file(path, st, next + *line, *content)) {
        std::printf("Group not set\n");
        return 1;
    }
    return 0;
}

bool is_member(const struct group& g, const char* user)
{
    for (char** m = g.gr_mem; m && *m; ++m)
        if (std::strcmp(*m, user) == 0)
            return true;
    return false;
}

} // namespace

} // namespace fw::accounts

using namespace fw::accounts;

extern "C" int memcpy_group_mlv(struct group* dst, const struct group* src)
{
    if (!dst || !src)
        return 1;
    std::size_t count = 0;
    for (char** m = src->gr_mem; m && *m; ++m)
        ++count;
    struct group copy = {};
    bool ok = true;
    copy.gr_name = copy_text(src->gr_name, ok);
    copy.gr_passwd = copy_text(src->gr_passwd, ok);
    copy.gr_gid = src->gr_gid;
    if (ok) {
        copy.gr_mem = static_cast<char**>(std::malloc((count + 1) * sizeof(char*)));
        ok = copy.gr_mem != nullptr;
        for (std::size_t i = 0; ok && i <= count; ++i)
            copy.gr_mem[i] = nullptr;
    }
    for (std::size_t i = 0; ok && i < count; ++i)
        copy.gr_mem[i] = copy_text(src->gr_mem[i], ok);
    if (!ok) {
        free_group(copy);
        return 1;
    }
    *dst = copy;
    return 0;
}

extern "C" struct group* get_group_entry(const char* name, const char* path)
{
    if (!name || !path)
        return nullptr;
    fw::UniqueFile file = open_stream_locked(path);
    if (!file)
        return nullptr;
    while (struct group* g = ::fgetgrent(file.get()))
        if (g->gr_name && std::strcmp(g->gr_name, name) == 0)
            return g;
    return nullptr;
}

extern "C" int get_groups(const char* path, struct group* records)
{
    return copy_entries(path, records, ::fgetgrent, memcpy_group_mlv);
}

extern "C" int del_group_entry(const char* name, const char* path)
{
    return fw::no_throw(-1, [&] { return remove_entries(name, path, named_table_entry); });
}

extern "C" int putgrent(const struct group* group, FILE* stream)
{
    if (!group || !stream) {
        errno = EINVAL;
        return -1;
    }
    return fw::no_throw(-1, [&] {
        std::optional<std::string> line = group_line(*group);
        if (!line) {
            errno = EINVAL;
            return -1;
        }
        return std::fputs(line->c_str(), stream) == EOF ? -1 : 0;
    });
}

extern "C" struct group* set_group_entry(struct group* group, const char* path)
{
    if (!group || !path)
        return nullptr;
    return fw::no_throw<struct group*>(nullptr, [&] { return append_group(*group, path) ? group : nullptr; });
}

extern "C" int del_from_group(const char* group, const char* user, const char* path)
{
    if (!group || !user || !path)
        return 1;
    return fw::no_throw(1, [&] {
        std::optional<EditLock> lock = lock_for_edit(path);
        if (!lock)
            return 1;
        struct group* g = find_group(group, path);
        if (!g)
            return 1;
        // The first entry of the user goes; the later members move up by one.
        for (char** m = g->gr_mem; m && *m; ++m) {
            if (std::strcmp(*m, user) == 0) {
                for (; *m; ++m)
                    m[0] = m[1];
                break;
            }
        }
        return store_edited_group(*g, path, true, *lock);
    });
}

namespace fw::accounts {
namespace {

// add_to_group() for a caller that holds the file's lock (or found no file to lock).
int add_member(const char* group, const char* user, const char* path, const EditLock& lock)
{
    struct group* g = find_group(group, path);
    if (!g)
        g = find_group(group, fw::resolve_path("/etc/group").c_str());
    if (!g || is_member(*g, user))
        return 1;
    std::vector<char*> members;
    for (char** m = g->gr_mem; m && *m; ++m)
        members.push_back(*m);
    members.push_back(const_cast<char*>(user));
    members.push_back(nullptr);
    struct group edited = *g;
    edited.gr_mem = members.data();
    return store_edited_group(edited, path, false, lock);
}

} // namespace
} // namespace fw::accounts

extern "C" int add_to_group(const char* group, const char* user, const char* path)
{
    if (!group || !user || !path || !*user)
        return 1;
    return fw::no_throw(1, [&] {
        std::optional<EditLock> lock = lock_for_edit(path);
        return lock ? add_member(group, user, path, *lock) : 1;
    });
}

extern "C" int merge_group_entry(const char* group, const char* sourcePath, const char* targetPath)
{
    if (!group || !sourcePath || !targetPath)
        return 1;
    const struct group* found = get_group_entry(group, sourcePath);
    // The additions below read group files again, which overwrites the reader's record.
    struct group copy;
    if (!found || memcpy_group_mlv(&copy, found) != 0)
        return 1;
    // All additions under one lock of the target file.
    fw::no_throw(0, [&] {
        std::optional<EditLock> lock = lock_for_edit(targetPath);
        for (char** m = copy.gr_mem; lock && *m; ++m)
            if (**m)
                add_member(copy.gr_name, *m, targetPath, *lock);
        return 0;
    });
    free_group(copy);
    return 0;
}

extern "C" int user_in_group(const struct group* groups, const char* groupName, int count, const char* userName)
{
    if (!groups || !groupName || !userName)
        return 0;
    for (int i = 0; i < count; ++i) {
        const struct group& g = groups[i];
        if (g.gr_name && std::strcmp(g.gr_name, groupName) == 0 && is_member(g, userName))
            return 1;
    }
    return 0;
}
