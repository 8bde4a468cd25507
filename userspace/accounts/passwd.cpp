// Password files: counting, printing, removing and adding with the library's line reader;
// finding and copying entries through the system library's reader.
#include "firmware/accounts.h"

#include "accounts/account_files.h"
#include "common/no_throw.h"
#include "common/unique_fd.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

namespace fw::accounts {

namespace {

// The "%.*s" conversions take their length as an int, and a string_view has no terminator of its
// own, so each view is printed as this length followed by its data pointer.
int sv_len(std::string_view s)
{
    return static_cast<int>(s.size());
}

// A copy of `s` in a buffer of its length + 2 bytes; a null text stays null. False when memory
// ran out.
bool copy_text(const char* s, char*& out)
{
    // Cleared before anything can fail, so the caller may free the result whatever the outcome.
    out = nullptr;
    if (!s)
        return true;
    std::size_t n = std::strlen(s);
    // Room for the text, its terminator and one more zero byte: "root" takes 6 bytes, four letters
    // and two zeros.
    out = static_cast<char*>(std::malloc(n + 2));
    if (!out)
        return false;
    std::memcpy(out, s, n + 1);
    out[n + 1] = '\0';
    return true;
}

const char* or_empty(const char* s)
{
    // "%s" with a null pointer is undefined; a null text becomes an empty field instead.
    return s ? s : "";
}

} // namespace

// Turns one line into its name and its text rebuilt from the parsed fields. The numbers go through
// int and "%d", so the text holds the parsed values rather than a copy of `body`.
std::optional<TableEntry> passwd_table_entry(std::string_view body)
{
    std::optional<PasswdFields> f = parse_passwd_line(body);
    if (!f)
        return std::nullopt;
    return TableEntry{ f->name,
        format("%.*s:%.*s:%d:%d:%.*s:%.*s:%.*s\n", sv_len(f->name), f->name.data(), sv_len(f->passwd), f->passwd.data(),
            f->uid, f->gid, sv_len(f->gecos), f->gecos.data(), sv_len(f->home), f->home.data(), sv_len(f->shell),
            f->shell.data()) };
}

} // namespace fw::accounts

using namespace fw::accounts;

extern "C" int get_anz_pwdentries(const char* path)
{
    return fw::no_throw(0, [&] {
        int count = 0;
        // The scan's result is dropped: a path that delivers no entries leaves the count at 0,
        // whatever the reason.
        scan_file(path, unlimited, parse_passwd_line, [&](const PasswdFields&) {
            ++count;
            return true;
        });
        return count;
    });
}

extern "C" int print_users(const char* path)
{
    return fw::no_throw(-1, [&] {
        int i = 0;
        bool readable = scan_file(path, max_entries, parse_passwd_line, [&](const PasswdFields& f) {
            std::printf("RealName[%i]: %.*s\n", i, sv_len(f.gecos), f.gecos.data());
            std::printf("\t User[%i]: %.*s\n", i, sv_len(f.name), f.name.data());
            std::printf("\t Pwd[%i]: %.*s\n", i, sv_len(f.passwd), f.passwd.data());
            std::printf("\t UID[%i]: %i\n", i, f.uid);
            std::printf("\t GID[%i]: %i\n", i, f.gid);
            std::printf("\t Home[%i]: %.*s\n", i, sv_len(f.home), f.home.data());
            std::printf("\t Shell[%i]: %.*s\n\n", i, sv_len(f.shell), f.shell.data());
            // Raised only after the whole block, so the seven lines of one entry share an index,
            // starting at 0.
            ++i;
            return true;
        });
        return readable ? 0 : -1;
    });
}

extern "C" int del_passwd_user(const char* name, const char* path)
{
    return fw::no_throw(-1, [&] { return remove_entries(name, path, passwd_table_entry); });
}

extern "C" int add_passwd_user(const struct passwd* pw, const char* path)
{
    return fw::no_throw(-1, [&] {
        // An empty name is refused as well as a null one, since the line would begin with ':'.
        if (!pw || !path || !pw->pw_name || !pw->pw_name[0])
            return -1;
        // A ':' or a line feed in a field would change the line's fields or add lines.
        for (const char* field : { pw->pw_name, pw->pw_gecos, pw->pw_dir, pw->pw_shell })
            if (!field_ok(field, ":\n"))
                return -1;
        // The count and the addition under one lock, so that concurrent additions keep the limit.
        LineAppender out(path);
        if (!out.opened())
            return -1;
        int count = 0;
        // No content counts as no entries, and the addition goes on.
        if (std::optional<std::string> content = read_whole_file(path))
            for_each_line(*content, [&](std::size_t, std::string_view, std::string_view body) {
                count += parse_passwd_line(body) ? 1 : 0;
                return true;
            });
        // At max_entries the file is full; with one entry fewer, the new line brings it exactly to
        // the limit.
        if (count >= static_cast<int>(max_entries))
            return -1;
        // The second field is a fixed "x", the usual sign that the hash is kept in the shadow
        // file; pw->pw_passwd is not written.
        std::string line = format("%s:x:%d:%d:%s:%s:%s\n", pw->pw_name, static_cast<int>(pw->pw_uid),
            static_cast<int>(pw->pw_gid), or_empty(pw->pw_gecos), or_empty(pw->pw_dir), or_empty(pw->pw_shell));
        return out.append(line) ? 0 : -1;
    });
}

extern "C" int find_passwd_user(const char* name, const char* path)
{
    if (!name || !path)
        return 0;
    fw::UniqueFile file = open_stream_locked(path);
    if (!file)
        return 0;
    // fgetpwent() reuses one static record, so `pw` holds only until the next call.
    while (const struct passwd* pw = ::fgetpwent(file.get()))
        if (pw->pw_name && std::strcmp(pw->pw_name, name) == 0)
            return 1;
    return 0;
}

extern "C" int memcpy_passwd_mlv(struct passwd* dst, const struct passwd* src)
{
    if (!dst || !src)
        return 1;
    const char* sources[] = { src->pw_name, src->pw_passwd, src->pw_gecos, src->pw_dir, src->pw_shell };
    // Starts as all nulls so that a failure can free the whole array: if the third copy fails, two
    // buffers are freed and three frees do nothing.
    char* copies[std::size(sources)] = {};
    for (std::size_t i = 0; i < std::size(sources); ++i) {
        if (!copy_text(sources[i], copies[i])) {
            for (char* p : copies)
                std::free(p);
            return 1;
        }
    }
    *dst = *src;
    // The structure assignment brought over the numbers but also the source's pointers, which are
    // replaced here. The indexes follow the order of `sources`. `dst` now owns five malloc'd
    // texts; its earlier pointers were overwritten without being freed.
    dst->pw_name = copies[0];
    dst->pw_passwd = copies[1];
    dst->pw_gecos = copies[2];
    dst->pw_dir = copies[3];
    dst->pw_shell = copies[4];
    return 0;
}

extern "C" int get_passwd_users(const char* path, struct passwd* records)
{
    // The deep copy is needed because fgetpwent() overwrites its record and texts at the next
    // entry.
    return copy_entries(path, records, ::fgetpwent, memcpy_passwd_mlv);
}
