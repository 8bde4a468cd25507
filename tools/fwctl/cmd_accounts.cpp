// fwctl users: list, add and remove accounts in the password and shadow files.
// fwctl groups: list groups, add and remove members, merge a group's members from another file.
#include "fwctl.h"

#include "firmware/accounts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

// The system's file below the board root (LIBFIRMWARE_ROOT) when one is set, as the library
// takes its own fixed paths.
std::string system_file(const char* literal)
{
    // secure_getenv gives null when the process runs with raised privileges, such as set-user-ID,
    // so the variable cannot move the paths then and they start at "/etc".
    const char* root = ::secure_getenv("LIBFIRMWARE_ROOT");
    std::string path = root ? root : "";
    // The literals start with a slash, so trailing ones are dropped: "/tmp/b//" with "/etc/passwd"
    // gives "/tmp/b/etc/passwd". The size check keeps a lone "/", which gives "//etc/passwd", the
    // same file on Linux.
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path + literal;
}

// The paths one command works on. An empty string means that the option was not given, until
// with_defaults() fills it in.
struct Files {
    std::string passwd, shadow, group;
};

// The tool's context, for the commands' --json output (set when the commands are set up).
const fwctl::Context* g_ctx = nullptr;

// For the handlers that get no Context argument; the two list commands read ctx.json directly. It
// answers false as long as g_ctx is unset.
bool json()
{
    return g_ctx != nullptr && g_ctx->json;
}

// Works on a copy, so the instance the options are bound to keeps what was typed. It has to run
// after parsing: only then does an empty path mean "not given". A path given as an empty string
// gets the default too.
Files with_defaults(Files f)
{
    if (f.passwd.empty())
        f.passwd = system_file("/etc/passwd");
    if (f.shadow.empty())
        f.shadow = system_file("/etc/shadow");
    if (f.group.empty())
        f.group = system_file("/etc/group");
    return f;
}

// The options are bound to f by reference and written during parsing, so f must outlive the setup
// function. Each subcommand gets all three options, although the users commands do not read the
// group path and the groups commands read nothing else.
void add_file_options(CLI::App* sub, Files& f)
{
    sub->add_option("--passwd", f.passwd, "Password file (default: the system's)");
    sub->add_option("--shadow", f.shadow, "Shadow file (default: the system's)");
    sub->add_option("--group", f.group, "Group file (default: the system's)");
}

// A password field as crypt() makes it ("$id$..."), or a locked one ("!" or "*", optionally in
// front of a hash). Anything else could be a password in clear text, which is never written.
bool is_password_hash(std::string_view h)
{
    // Only one lock mark is taken off. "!" alone is accepted here, "!$6$ab$cd" goes on to the hash
    // check as "$6$ab$cd", and "!!" fails there because the "!" left over is too short.
    if (!h.empty() && (h.front() == '!' || h.front() == '*')) {
        h.remove_prefix(1);
        if (h.empty())
            return true;
    }
    // A hash needs a second '$' after the leading one: "$1$x" just passes with four characters,
    // while a plain word fails at its first character.
    if (h.size() < 4 || h.front() != '$' || h.find('$', 1) == std::string_view::npos)
        return false;
    // The permitted set leaves out ':' and the line feed, which would end the field or the line in
    // the shadow file. The cast is needed because isalnum() is undefined for negative char values.
    for (char c : h)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || std::strchr("$./=,-", c)))
            return false;
    return true;
}

// ---------------------------------------------------------------------------------------- users

int users_list(const fwctl::Context& ctx, const Files& f)
{
    // Checked before any output, so an unreadable file gives its reason and leaves no table header
    // or open JSON bracket behind.
    if (::access(f.passwd.c_str(), R_OK) != 0) {
        fwctl::err("%s: %s\n", f.passwd.c_str(), std::strerror(errno));
        return 1;
    }
    // Static storage keeps the whole array off the stack. The strings the records point to are
    // freed below, so the contents are of no use after the loop.
    static struct passwd records[ACCOUNTS_MAX_ENTRIES];
    int n = get_passwd_users(f.passwd.c_str(), records);
    // The JSON array is written piece by piece: each record after the first puts its comma in
    // front, and the closing line adds a line feed only when there were records. No accounts give
    // "[]".
    if (ctx.json)
        fwctl::out("[");
    else
        fwctl::out("%-16s %6s %6s  %-20s %-18s %-6s %s\n", "NAME", "UID", "GID", "HOME", "SHELL", "SHADOW", "COMMENT");
    for (int i = 0; i < n; ++i) {
        const struct passwd& p = records[i];
        // Only a result of exactly 1 counts as found; any other result shows as "no" or false.
        bool shadowed = find_shadow_user(p.pw_name, f.shadow.c_str()) == 1;
        if (ctx.json)
            fwctl::out("%s\n {\"name\": %s, \"uid\": %u, \"gid\": %u, \"home\": %s, \"shell\": %s, \"comment\": %s, "
                       "\"shadow\": %s}",
                i ? "," : "", fwctl::json_str(p.pw_name).c_str(), static_cast<unsigned>(p.pw_uid),
                static_cast<unsigned>(p.pw_gid), fwctl::json_str(p.pw_dir).c_str(), fwctl::json_str(p.pw_shell).c_str(),
                fwctl::json_str(p.pw_gecos).c_str(), shadowed ? "true" : "false");
        else
            fwctl::out("%-16s %6u %6u  %-20s %-18s %-6s %s\n", p.pw_name, static_cast<unsigned>(p.pw_uid),
                static_cast<unsigned>(p.pw_gid), p.pw_dir, p.pw_shell, shadowed ? "yes" : "no", p.pw_gecos);
        // The strings of each record belong to the caller. They are freed here, after the last use
        // of p in this pass.
        for (char* s : { p.pw_name, p.pw_passwd, p.pw_gecos, p.pw_dir, p.pw_shell })
            std::free(s);
    }
    if (ctx.json)
        fwctl::out("%s]\n", n ? "\n" : "");
    // A full array looks the same whether the file ends there or goes on, so the note also appears
    // when the file holds exactly the maximum. The return value stays 0.
    if (n == ACCOUNTS_MAX_ENTRIES)
        fwctl::err("only the first %d accounts are listed\n", ACCOUNTS_MAX_ENTRIES);
    return 0;
}

// Puts the password file back as it was before an addition: cut back to its old length (the
// addition only appended), or removed when the addition created it. False when that fails.
bool restore_length(const std::string& path, bool existed, off_t length)
{
    // Without an earlier file there is no length to go back to, so the new file is removed and
    // length is not used.
    if (!existed)
        return ::unlink(path.c_str()) == 0;
    // O_NONBLOCK keeps the open from hanging when the path is a FIFO, and O_NOCTTY keeps a
    // terminal from becoming the controlling one. The S_ISREG test below then turns down whatever
    // is not a regular file.
    const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return false;
    struct stat st;
    // The order matters: ftruncate() would lengthen a shorter file with zero bytes, so the size is
    // compared first. With an old length of 1200 and a size of 1260 the last 60 bytes go; with a
    // size of 1100 nothing is touched and the result is false.
    const bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= length && ::ftruncate(fd, length) == 0
        && ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

// The values as typed. An empty hash asks for a locked account, and the ids are unsigned here
// although the file's range ends at 2147483647, which users_add() checks.
struct NewUser {
    std::string name, comment, home, shell, hash;
    unsigned uid = 0, gid = 0;
};

// Checks every value before touching a file, then appends the password line and after it the
// shadow line. If the second step fails, restore_length() takes the first one back, so that an
// account does not stay in one file only; when that fails as well, the message says so.
int users_add(const NewUser& u, const Files& f)
{
    const char* name = u.name.c_str();
    // Stricter than the field check below: a comma would split the name in a group's member list,
    // and a space is refused too.
    if (u.name.empty() || u.name.find_first_of(":\n, ") != std::string::npos) {
        fwctl::err("'%s' cannot be a user name\n", name);
        return 1;
    }
    // Fields the password file's editing can read back: not empty, no ':' or line feed, no
    // longer than its records hold; the shell one word.
    struct Field {
        const char* option;
        // A reference into u, not a copy, so the table must not outlive the argument.
        const std::string& value;
        std::size_t max;
    } fields[] = { { "NAME", u.name, 49 }, { "--comment", u.comment, 49 }, { "--home", u.home, 200 },
        { "--shell", u.shell, 50 } };
    // An empty comment is refused like any other empty field; the "add" callback has put the user
    // name in its place before calling. The first bad field ends the command.
    for (const Field& fl : fields) {
        if (fl.value.empty() || fl.value.size() > fl.max || fl.value.find_first_of(":\n") != std::string::npos) {
            fwctl::err("%s must be 1 to %zu characters without ':' or line feeds\n", fl.option, fl.max);
            return 1;
        }
    }
    if (u.shell.find_first_of(" \t") != std::string::npos) {
        fwctl::err("--shell must be one word\n");
        return 1;
    }
    // The file holds the ids as signed decimal numbers: larger ones could not be read back.
    if (u.uid > 2147483647u || u.gid > 2147483647u) {
        fwctl::err("%s must be 0 to 2147483647\n", u.uid > 2147483647u ? "--uid" : "--gid");
        return 1;
    }
    std::string hash = u.hash.empty() ? "!" : u.hash; // no hash: the account is locked
    // The "!" put in for a missing hash passes this test as well. The message does not repeat the
    // rejected value, since that may be a clear-text password.
    if (!is_password_hash(hash) || hash.size() > 180) {
        fwctl::err("--password-hash takes a crypt hash (\"$id$salt$hash\"), never a password in clear text\n");
        return 1;
    }
    // A line in either file is enough to refuse, so a leftover shadow entry blocks a new account
    // of the same name.
    if (find_passwd_user(name, f.passwd.c_str()) || find_shadow_user(name, f.shadow.c_str())) {
        fwctl::err("user %s already exists\n", name);
        return 1;
    }
    if (get_anz_pwdentries(f.passwd.c_str()) >= ACCOUNTS_MAX_ENTRIES) {
        fwctl::err("%s holds %d accounts already, no more can be added\n", f.passwd.c_str(), ACCOUNTS_MAX_ENTRIES);
        return 1;
    }
    // struct passwd wants writable char pointers and u is const, so these fields are copied. The
    // copies must stay alive and unchanged until add_passwd_user() has returned.
    std::string comment = u.comment, home = u.home, shell = u.shell;
    struct passwd pw = {};
    pw.pw_name = const_cast<char*>(name);
    // By convention "x" says that the hash is in the shadow file; the hash itself goes only to
    // add_shadow_user().
    pw.pw_passwd = const_cast<char*>("x");
    pw.pw_uid = u.uid;
    pw.pw_gid = u.gid;
    pw.pw_gecos = comment.data();
    pw.pw_dir = home.data();
    pw.pw_shell = shell.data();
    struct stat before;
    // Must come before the append, because this length is what restore_length() cuts back to.
    // before is filled only when stat() succeeds, hence the test of existed wherever st_size is
    // read.
    const bool existed = ::stat(f.passwd.c_str(), &before) == 0;
    if (add_passwd_user(&pw, f.passwd.c_str()) != 0) {
        fwctl::err("cannot add %s to %s (the file cannot be written, or a field holds ':' or a line feed)\n", name,
            f.passwd.c_str());
        return 1;
    }
    if (add_shadow_user(name, hash.c_str(), f.shadow.c_str()) != 0) {
        if (restore_length(f.passwd, existed, existed ? before.st_size : 0))
            fwctl::err("cannot add %s to %s; the account was taken out of %s again\n", name, f.shadow.c_str(),
                f.passwd.c_str());
        else
            fwctl::err("cannot add %s to %s, nor take it out of %s again: %s\n", name, f.shadow.c_str(),
                f.passwd.c_str(), std::strerror(errno));
        return 1;
    }
    if (json())
        fwctl::out("{\"user\": %s, \"uid\": %u, \"gid\": %u, \"locked\": %s, \"added\": true}\n",
            fwctl::json_str(name).c_str(), u.uid, u.gid, u.hash.empty() ? "true" : "false");
    else
        fwctl::out("user %s added (uid %u, gid %u%s)\n", name, u.uid, u.gid, u.hash.empty() ? ", password locked" : "");
    return 0;
}

// Looks in both files first and removes the name where it was found; being in just one of them is
// no error. Afterwards both are searched again, and success is reported only when neither has the
// name.
int users_del(const std::string& user, const Files& f)
{
    const char* name = user.c_str();
    bool in_passwd = find_passwd_user(name, f.passwd.c_str());
    bool in_shadow = find_shadow_user(name, f.shadow.c_str());
    if (!in_passwd && !in_shadow) {
        fwctl::err("no user %s in %s\n", name, f.passwd.c_str());
        return 1;
    }
    if (in_passwd && del_passwd_user(name, f.passwd.c_str()) != 0) {
        fwctl::err("cannot rewrite %s; it is unchanged\n", f.passwd.c_str());
        return 1;
    }
    // By now the password line is gone. If this step fails, running the command again finds the
    // name in the shadow file alone and carries on from here.
    if (in_shadow && del_shadow_user(name, f.shadow.c_str()) != 0) {
        fwctl::err("cannot rewrite %s; it is unchanged\n", f.shadow.c_str());
        return 1;
    }
    // Lines this tool does not edit (an empty field, past the 60th line) are left as they are.
    int rc = 0;
    // Both files are searched before returning, so leftovers in both are reported in one run. The
    // removals already made stand, even with a result of 1.
    if (find_passwd_user(name, f.passwd.c_str())) {
        fwctl::err("%s still has a line for %s that this tool does not edit\n", f.passwd.c_str(), name);
        rc = 1;
    }
    if (find_shadow_user(name, f.shadow.c_str())) {
        fwctl::err("%s still has a line for %s that this tool does not edit\n", f.shadow.c_str(), name);
        rc = 1;
    }
    if (rc == 0 && json())
        fwctl::out("{\"user\": %s, \"removed\": true}\n", fwctl::json_str(name).c_str());
    else if (rc == 0)
        fwctl::out("user %s removed\n", name);
    return rc;
}

// --------------------------------------------------------------------------------------- groups

int groups_list(const fwctl::Context& ctx, const Files& f)
{
    if (::access(f.group.c_str(), R_OK) != 0) {
        fwctl::err("%s: %s\n", f.group.c_str(), std::strerror(errno));
        return 1;
    }
    static struct group records[ACCOUNTS_MAX_ENTRIES];
    int n = get_groups(f.group.c_str(), records);
    if (ctx.json)
        fwctl::out("[");
    else
        fwctl::out("%-16s %6s  %s\n", "GROUP", "GID", "MEMBERS");
    for (int i = 0; i < n; ++i) {
        struct group& g = records[i];
        std::string members, json_members;
        // The member array ends with a null pointer, and both this loop and the freeing loop below
        // rely on that.
        for (char** m = g.gr_mem; *m; ++m) {
            // One test serves both strings, which grow together: "ann" and "bob" become "ann,bob"
            // for the table and "\"ann\", \"bob\"" for JSON.
            if (!members.empty()) {
                members += ',';
                json_members += ", ";
            }
            members += *m;
            json_members += fwctl::json_str(*m);
        }
        if (ctx.json)
            fwctl::out("%s\n {\"name\": %s, \"gid\": %u, \"members\": [%s]}", i ? "," : "",
                fwctl::json_str(g.gr_name).c_str(), static_cast<unsigned>(g.gr_gid), json_members.c_str());
        else
            fwctl::out("%-16s %6u  %s\n", g.gr_name, static_cast<unsigned>(g.gr_gid), members.c_str());
        // The member strings go before the array that holds their pointers; the other way round
        // the loop would read freed memory.
        for (char** m = g.gr_mem; *m; ++m)
            std::free(*m);
        std::free(g.gr_mem);
        std::free(g.gr_name);
        std::free(g.gr_passwd);
    }
    if (ctx.json)
        fwctl::out("%s]\n", n ? "\n" : "");
    if (n == ACCOUNTS_MAX_ENTRIES)
        fwctl::err("only the first %d groups are listed\n", ACCOUNTS_MAX_ENTRIES);
    return 0;
}

// Asks about the single entry g under its own name. A null g gives false, and so does any result
// other than 1.
bool is_member(const struct group* g, const char* user)
{
    return g && user_in_group(g, g->gr_name, 1, user) == 1;
}

// Searches the target file first and the system's file only if the group is missing there.
// Whichever entry is found decides whether the user is a member already; the change itself is
// requested for the target file only.
int groups_add_user(const std::string& group, const std::string& user, const Files& f)
{
    const std::string system = system_file("/etc/group");
    const struct group* g = get_group_entry(group.c_str(), f.group.c_str());
    // Remembers which file the entry came from. It holds the very pointer of one of the two
    // strings, which the comparison further down depends on.
    const char* from = f.group.c_str();
    if (!g) {
        g = get_group_entry(group.c_str(), system.c_str());
        from = system.c_str();
    }
    if (!g) {
        // Without --group both paths are the same text, so the file is named once. The comparison
        // is by spelling: two ways of writing one path count as different.
        if (system == f.group)
            fwctl::err("no group %s in %s\n", group.c_str(), f.group.c_str());
        else
            fwctl::err("no group %s in %s or %s\n", group.c_str(), f.group.c_str(), system.c_str());
        return 1;
    }
    if (is_member(g, user.c_str())) {
        fwctl::err("%s is a member of %s already\n", user.c_str(), group.c_str());
        return 1;
    }
    if (add_to_group(group.c_str(), user.c_str(), f.group.c_str()) != 0) {
        fwctl::err("cannot add %s to %s in %s; the file is unchanged\n", user.c_str(), group.c_str(), f.group.c_str());
        return 1;
    }
    // The first part compares pointers, not text, and tells which lookup succeeded. With --group
    // /tmp/g and a group found only in the system's file it is true.
    bool from_system = from == system.c_str() && system != f.group;
    if (json())
        fwctl::out("{\"group\": %s, \"user\": %s, \"file\": %s, \"added\": true, \"from_system_file\": %s}\n",
            fwctl::json_str(group).c_str(), fwctl::json_str(user).c_str(), fwctl::json_str(f.group).c_str(),
            from_system ? "true" : "false");
    else
        fwctl::out("%s added to group %s in %s%s\n", user.c_str(), group.c_str(), f.group.c_str(),
            from_system ? " (group taken from the system's file)" : "");
    return 0;
}

// Unlike adding, this looks only in the target file and does not fall back to the system's.
int groups_del_user(const std::string& group, const std::string& user, const Files& f)
{
    const struct group* g = get_group_entry(group.c_str(), f.group.c_str());
    if (!g) {
        fwctl::err("no group %s in %s\n", group.c_str(), f.group.c_str());
        return 1;
    }
    // Removing a non-member is an error that leaves the file alone, so a second identical call
    // returns 1.
    if (!is_member(g, user.c_str())) {
        fwctl::err("%s is not a member of %s\n", user.c_str(), group.c_str());
        return 1;
    }
    if (del_from_group(group.c_str(), user.c_str(), f.group.c_str()) != 0) {
        fwctl::err(
            "cannot remove %s from %s in %s; the file is unchanged\n", user.c_str(), group.c_str(), f.group.c_str());
        return 1;
    }
    if (json())
        fwctl::out("{\"group\": %s, \"user\": %s, \"file\": %s, \"removed\": true}\n", fwctl::json_str(group).c_str(),
            fwctl::json_str(user).c_str(), fwctl::json_str(f.group).c_str());
    else
        fwctl::out("%s removed from group %s in %s\n", user.c_str(), group.c_str(), f.group.c_str());
    return 0;
}

// Lets merge_group_entry() do the work, then reads the entry back from the target file, so the
// members printed are those the file now holds and not only the ones taken from source.
int groups_merge(const std::string& group, const std::string& source, const Files& f)
{
    if (merge_group_entry(group.c_str(), source.c_str(), f.group.c_str()) != 0) {
        fwctl::err("no group %s in %s\n", group.c_str(), source.c_str());
        return 1;
    }
    // A group the target lacks can only come from the system's file.
    const struct group* g = get_group_entry(group.c_str(), f.group.c_str());
    // A result of 0 from the merge does not prove that the target has the group, so a missing
    // entry is treated as a failure of its own.
    if (!g) {
        fwctl::err("group %s is neither in %s nor in %s; nothing was merged\n", group.c_str(), f.group.c_str(),
            system_file("/etc/group").c_str());
        return 1;
    }
    std::string members, json_members;
    for (char** m = g->gr_mem; m && *m; ++m) {
        // The separator depends on what was collected before this member, so it has to be added
        // before the name: "ann" first, then "ann,bob".
        members += members.empty() ? "" : ",";
        members += *m;
        json_members += (json_members.empty() ? "" : ", ") + fwctl::json_str(*m);
    }
    if (json()) {
        fwctl::out("{\"group\": %s, \"file\": %s, \"members\": [%s]}\n", fwctl::json_str(group).c_str(),
            fwctl::json_str(f.group).c_str(), json_members.c_str());
        return 0;
    }
    fwctl::out(
        "group %s in %s: %s\n", group.c_str(), f.group.c_str(), members.empty() ? "(no members)" : members.c_str());
    return 0;
}

// Sets up the command tree. Parsing writes the options into the statics below; the chosen
// subcommand's callback then passes them through with_defaults() to its handler and stores the
// result in ctx.rc. ctx is kept by reference and in g_ctx, so it must outlive the callbacks.
fwctl::Command cmd([](CLI::App& app, fwctl::Context& ctx) {
    g_ctx = &ctx;
    // Static because the option bindings and the callbacks use these after this function has
    // returned. All subcommands share them, so a new one can bind to the same variables.
    static Files files;
    static NewUser nu;
    static std::string user, group, source;

    auto* users = app.add_subcommand("users", "Accounts in the password and shadow files");
    // "users" alone is a usage error: one of its subcommands must be named. The same holds for
    // "groups".
    users->require_subcommand(1);
    auto* list = users->add_subcommand("list", "List the accounts");
    add_file_options(list, files);
    list->callback([&ctx] { ctx.rc = users_list(ctx, with_defaults(files)); });

    auto* add = users->add_subcommand("add", "Add an account (password and shadow line)");
    add_file_options(add, files);
    add->add_option("NAME", nu.name, "User name")->required();
    add->add_option("--uid", nu.uid, "User id")->required();
    add->add_option("--gid", nu.gid, "Group id")->required();
    add->add_option("--home", nu.home, "Home directory")->required();
    add->add_option("--shell", nu.shell, "Login shell")->required();
    add->add_option("--comment", nu.comment, "Full name (default: the user name)");
    add->add_option("--password-hash", nu.hash, "Crypt hash for the shadow line (default: locked)");
    // The default for the comment can only be filled in here, since the name is not known until
    // parsing is done.
    add->callback([&ctx] {
        if (nu.comment.empty())
            nu.comment = nu.name;
        ctx.rc = users_add(nu, with_defaults(files));
    });

    auto* del = users->add_subcommand("del", "Remove an account from the password and shadow files");
    add_file_options(del, files);
    del->add_option("NAME", user, "User name")->required();
    del->callback([&ctx] { ctx.rc = users_del(user, with_defaults(files)); });

    auto* groups = app.add_subcommand("groups", "Groups in the group file");
    groups->require_subcommand(1);
    auto* glist = groups->add_subcommand("list", "List the groups with their members");
    add_file_options(glist, files);
    glist->callback([&ctx] { ctx.rc = groups_list(ctx, with_defaults(files)); });

    auto* gadd = groups->add_subcommand("add-user", "Add a user to a group");
    add_file_options(gadd, files);
    gadd->add_option("GROUP", group, "Group name")->required();
    gadd->add_option("USER", user, "User name")->required();
    gadd->callback([&ctx] { ctx.rc = groups_add_user(group, user, with_defaults(files)); });

    auto* gdel = groups->add_subcommand("del-user", "Remove a user from a group");
    add_file_options(gdel, files);
    gdel->add_option("GROUP", group, "Group name")->required();
    gdel->add_option("USER", user, "User name")->required();
    gdel->callback([&ctx] { ctx.rc = groups_del_user(group, user, with_defaults(files)); });

    // SOURCE is the file the members come from, and --group names the file that receives them.
    auto* merge = groups->add_subcommand("merge", "Add the members a group has in another group file");
    add_file_options(merge, files);
    merge->add_option("GROUP", group, "Group name")->required();
    merge->add_option("SOURCE", source, "Group file to take the members from")->required();
    merge->callback([&ctx] { ctx.rc = groups_merge(group, source, with_defaults(files)); });
});

} // namespace
