/* User accounts: password, shadow and group files of the usual Unix formats.
 *
 * Every operation takes the path of the file it works on, so the same calls serve the system's
 * account files and copies of them elsewhere. Additions append one line; removals rewrite the
 * file (into a temporary file in the same directory that replaces the original only once it is
 * complete and on storage). A password or shadow file is handled in its first 60 lines by the
 * library's own line reader; lines it cannot read are left exactly as they are.
 *
 * The library does no encryption: shadow lines carry the password text (a hash) as given.
 */
#ifndef FIRMWARE_ACCOUNTS_H
#define FIRMWARE_ACCOUNTS_H

#include "firmware/fw_api.h"

#include <grp.h>
#include <pwd.h>
#include <shadow.h>
#include <stdio.h>

FW_BEGIN_DECLS

/* Most entries the table-based operations handle. */
#define ACCOUNTS_MAX_ENTRIES 60

/* One shadow line as get_shadow_users() reads it: the user name and everything after its ':'
 * (up to the first white space), both zero-terminated. 150 bytes. */
typedef struct ShadowLine {
    char name[50];
    char rest[100];
} ShadowLine;

/* Password files. */
FW_API int get_anz_pwdentries(const char* path);
FW_API int print_users(const char* path);
FW_API int del_passwd_user(const char* name, const char* path);
FW_API int add_passwd_user(const struct passwd* pw, const char* path);
FW_API int find_passwd_user(const char* name, const char* path);
FW_API int get_passwd_users(const char* path, struct passwd* records);
FW_API int memcpy_passwd_mlv(struct passwd* dst, const struct passwd* src);

/* Shadow files. */
FW_API struct spwd* pwd_to_spwd(const char* name, const char* password);
FW_API int del_shadow_user(const char* name, const char* path);
FW_API int get_shadow_users(const char* path, ShadowLine* records);
FW_API int find_shadow_user(const char* name, const char* path);
FW_API int add_shadow_user(const char* name, const char* password, const char* path);
FW_API int add_shadow_user_from_file(const ShadowLine* record, const char* path);

/* Group files. */
FW_API int memcpy_group_mlv(struct group* dst, const struct group* src);
FW_API struct group* get_group_entry(const char* name, const char* path);
FW_API int get_groups(const char* path, struct group* records);
FW_API int del_group_entry(const char* name, const char* path);
FW_API int putgrent(const struct group* group, FILE* stream);
FW_API struct group* set_group_entry(struct group* group, const char* path);
FW_API int del_from_group(const char* group, const char* user, const char* path);
FW_API int add_to_group(const char* group, const char* user, const char* path);
FW_API int merge_group_entry(const char* group, const char* sourcePath, const char* targetPath);
FW_API int user_in_group(const struct group* groups, const char* groupName, int count, const char* userName);

FW_END_DECLS

#endif
