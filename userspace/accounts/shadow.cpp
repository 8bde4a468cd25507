// Shadow files: the library's line reader for listing, finding and removing; appending lines.
#include "firmware/accounts.h"

#include "accounts/account_files.h"
#include "common/no_throw.h"

#include <cstring>

namespace fw::accounts {

namespace {

// The one shadow record that pwd_to_spwd() fills for the whole process.
struct spwd shadow_record;

// The shadow reader with the rest of the line limited to `rest_max` characters.
auto shadow_reader(std::size_t rest_max)
{
    return [rest_max](std::string_view body) { return parse_named_line(body, rest_max); };
}

} // namespace

} // namespace fw::accounts

using namespace fw::accounts;

extern "C" struct spwd* pwd_to_spwd(const char* name, const char* password)
{
    shadow_record = {};
    shadow_record.sp_namp = const_cast<char*>(name);
    shadow_record.sp_pwdp = const_cast<char*>(password);
    shadow_record.sp_lstchg = 0;
    shadow_record.sp_min = 0;
    shadow_record.sp_max = 99999;
    shadow_record.sp_warn = 7;
    shadow_record.sp_inact = -1;
    shadow_record.sp_expire = -1;
    shadow_record.sp_flag = ~0UL;
    return &shadow_record;
}

extern "C" int del_shadow_user(const char* name, const char* path)
{
    return fw::no_throw(-1, [&] { return remove_entries(name, path, named_table_entry); });
}

extern "C" int get_shadow_users(const char* path, ShadowLine* records)
{
    if (!records)
        return 0;
    return fw::no_throw(0, [&] {
        int count = 0;
        scan_file(path, max_entries, shadow_reader(shadow_rest_max), [&](const NamedLine& l) {
            ShadowLine& r = records[count++];
            std::memset(&r, 0, sizeof r);
            std::memcpy(r.name, l.name.data(), l.name.size());
            std::memcpy(r.rest, l.rest.data(), l.rest.size());
            return true;
        });
        return count;
    });
}

extern "C" int find_shadow_user(const char* name, const char* path)
{
    if (!name)
        return 0;
    return fw::no_throw(0, [&] {
        // Only the name is compared, so a line is found whatever the length of its hash.
        bool found = false;
        scan_file(path, max_entries, shadow_reader(unlimited), [&](const NamedLine& l) {
            found = l.name == name;
            return !found;
        });
        return found ? 1 : 0;
    });
}

extern "C" int add_shadow_user(const char* name, const char* password, const char* path)
{
    if (!name || !name[0] || !password || !path || !field_ok(name, ":\n") || !field_ok(password, ":\n"))
        return -1;
    return fw::no_throw(-1, [&] {
        const struct spwd* sp = pwd_to_spwd(name, password);
        std::string line = format(
            "%s:%s:%ld:%ld:%ld:%ld:::\n", sp->sp_namp, sp->sp_pwdp, sp->sp_lstchg, sp->sp_min, sp->sp_max, sp->sp_warn);
        return append_line(path, line, kShadowCreateMode) ? 0 : -1;
    });
}

extern "C" int add_shadow_user_from_file(const ShadowLine* record, const char* path)
{
    if (!record || !path)
        return -1;
    // Both texts must end within their fields; neither may add a line.
    std::size_t name_len = strnlen(record->name, sizeof record->name);
    std::size_t rest_len = strnlen(record->rest, sizeof record->rest);
    if (name_len == 0 || name_len == sizeof record->name || rest_len == sizeof record->rest
        || !field_ok(record->name, ":\n") || !field_ok(record->rest, "\n"))
        return -1;
    return fw::no_throw(-1,
        [&] { return append_line(path, format("%s:%s\n", record->name, record->rest), kShadowCreateMode) ? 0 : -1; });
}
