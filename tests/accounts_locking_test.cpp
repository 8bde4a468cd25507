// Account files under hostile conditions: special files at the path, several processes editing
// one file at once, empty user names, and additions that create a file and cannot write it.
#include "firmware/accounts.h"

#include "accounts_fixtures.h"
#include "concurrent.h"
#include "fwtest.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

using namespace accounts_test;

namespace {

std::string user_line(const std::string& name, int uid)
{
    return name + ":x:" + std::to_string(uid) + ":100:User " + name + ":/home/" + name + ":/bin/sh\n";
}

// The entry keeps `name` (not copied).
struct passwd make_user(const char* name, int uid)
{
    static std::string comment = "User", home = "/home/x", shell = "/bin/sh";
    struct passwd pw = {};
    pw.pw_name = const_cast<char*>(name);
    pw.pw_passwd = const_cast<char*>("x");
    pw.pw_uid = static_cast<uid_t>(uid);
    pw.pw_gid = 100;
    pw.pw_gecos = comment.data();
    pw.pw_dir = home.data();
    pw.pw_shell = shell.data();
    return pw;
}

// Every operation of the account files on one path, each with the result it gives when the file
// cannot be opened.
struct Op {
    const char* name;
    std::function<int(const char*)> run;
    int cannot_open;
};

std::vector<Op> all_operations()
{
    return {
        { "get_anz_pwdentries", [](const char* p) { return get_anz_pwdentries(p); }, 0 },
        { "print_users", [](const char* p) { return print_users(p); }, -1 },
        { "del_passwd_user", [](const char* p) { return del_passwd_user("u", p); }, -1 },
        { "add_passwd_user",
            [](const char* p) {
                struct passwd pw = make_user("u", 1);
                return add_passwd_user(&pw, p);
            },
            -1 },
        { "find_passwd_user", [](const char* p) { return find_passwd_user("u", p); }, 0 },
        { "get_passwd_users",
            [](const char* p) {
                static struct passwd records[ACCOUNTS_MAX_ENTRIES];
                return get_passwd_users(p, records);
            },
            0 },
        { "get_shadow_users",
            [](const char* p) {
                static ShadowLine records[ACCOUNTS_MAX_ENTRIES];
                return get_shadow_users(p, records);
            },
            0 },
        { "find_shadow_user", [](const char* p) { return find_shadow_user("u", p); }, 0 },
        { "add_shadow_user", [](const char* p) { return add_shadow_user("u", "!", p); }, -1 },
        { "del_shadow_user", [](const char* p) { return del_shadow_user("u", p); }, -1 },
        { "get_group_entry", [](const char* p) { return get_group_entry("g", p) ? 1 : 0; }, 0 },
        { "get_groups",
            [](const char* p) {
                static struct group records[ACCOUNTS_MAX_ENTRIES];
                return get_groups(p, records);
            },
            0 },
        { "del_group_entry", [](const char* p) { return del_group_entry("g", p); }, -1 },
        { "set_group_entry",
            [](const char* p) {
                char* members[] = { nullptr };
                struct group g = { const_cast<char*>("g"), const_cast<char*>("x"), 5, members };
                return set_group_entry(&g, p) ? 1 : 0;
            },
            0 },
        { "add_to_group", [](const char* p) { return add_to_group("g", "u", p); }, 1 },
        { "del_from_group", [](const char* p) { return del_from_group("g", "u", p); }, 1 },
    };
}

class AccountFilesHostile : public ::testing::Test {
protected:
    fwtest::TempRoot root;
};

// A FIFO, a device and a directory at the path: every operation answers as for a file that
// cannot be opened, at once, and nothing is created or written there.
TEST_F(AccountFilesHostile, SpecialFilesCannotBeOpened)
{
    const std::string fifo = root.file("etc/fifo");
    const std::string device = root.file("etc/zero");
    const std::string dir = root.file("etc/dir");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    ASSERT_EQ(::symlink("/dev/zero", device.c_str()), 0);
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    for (const std::string& path : { fifo, device, dir }) {
        for (const Op& op : all_operations()) {
            const int rc = in_child([&] {
                ::alarm(10);
                std::string printed = fwtest::capture_stdout([&] { std::printf("%d", op.run(path.c_str())); });
                return printed == std::to_string(op.cannot_open) ? 0 : 1;
            });
            EXPECT_EQ(rc, 0) << op.name << " on " << path;
        }
        EXPECT_EQ(list_dir(root.file("etc")), (std::vector<std::string>{ "dir", "fifo", "zero" }));
    }
    EXPECT_TRUE(list_dir(dir).empty());
}

// An empty user name makes a line that no reader takes: the additions refuse it.
TEST_F(AccountFilesHostile, EmptyUserNamesAreRefused)
{
    const std::string passwd = root.file("etc/passwd");
    const std::string shadow = root.file("etc/shadow");
    fwtest::write_file(passwd, user_line("a", 1));
    fwtest::write_file(shadow, "a:!:0:0:99999:7:::\n");
    struct passwd pw = make_user("", 5);
    EXPECT_EQ(add_passwd_user(&pw, passwd.c_str()), -1);
    EXPECT_EQ(add_shadow_user("", "!", shadow.c_str()), -1);
    ShadowLine line = {};
    std::strcpy(line.rest, "!:0:0:99999:7:::");
    EXPECT_EQ(add_shadow_user_from_file(&line, shadow.c_str()), -1);
    EXPECT_EQ(fwtest::read_file(passwd), user_line("a", 1));
    EXPECT_EQ(fwtest::read_file(shadow), "a:!:0:0:99999:7:::\n");
    const std::string missing = root.file("etc/missing");
    EXPECT_EQ(add_shadow_user("", "!", missing.c_str()), -1);
    EXPECT_FALSE(fwtest::file_exists(missing));
}

// An addition that creates the file and cannot write its line removes the file again and
// leaves the cause in errno.
TEST_F(AccountFilesHostile, FailedAdditionRemovesTheFileItCreated)
{
    const std::string passwd = root.file("etc/new-passwd");
    const std::string shadow = root.file("etc/new-shadow");
    const int rc = in_child([&] {
        limit_file_size(0);
        struct passwd pw = make_user("op", 501);
        errno = 0;
        if (add_passwd_user(&pw, passwd.c_str()) != -1 || errno != EFBIG)
            return 1;
        errno = 0;
        if (add_shadow_user("op", "!", shadow.c_str()) != -1 || errno != EFBIG)
            return 2;
        return 0;
    });
    EXPECT_EQ(rc, 0);
    EXPECT_FALSE(fwtest::file_exists(passwd));
    EXPECT_FALSE(fwtest::file_exists(shadow));
}

// Processes that add and remove users of one password file at the same time: every addition
// is there, every removed user stays removed, the limit of 60 holds.
TEST_F(AccountFilesHostile, ConcurrentEditsOfOnePasswordFileLoseNothing)
{
    const std::string passwd = root.file("etc/passwd");
    std::string before;
    for (int i = 0; i < 40; ++i)
        before += user_line("old" + std::to_string(i), 1000 + i);
    fwtest::write_file(passwd, before);
    constexpr int kProcs = 4;
    // Each process removes its ten old users and adds ten new ones, alternating.
    const std::vector<int> results = fwtest::run_concurrently(kProcs, [&](int who) {
        for (int j = 0; j < 10; ++j) {
            const int n = who * 10 + j;
            if (del_passwd_user(("old" + std::to_string(n)).c_str(), passwd.c_str()) != 0)
                return 1;
            std::string name = "new" + std::to_string(n);
            struct passwd pw = make_user(name.c_str(), 2000 + n);
            if (add_passwd_user(&pw, passwd.c_str()) != 0)
                return 2;
        }
        return 0;
    });
    EXPECT_EQ(results, std::vector<int>(kProcs, 0));
    std::set<std::string> names;
    static struct passwd records[ACCOUNTS_MAX_ENTRIES];
    const int n = get_passwd_users(passwd.c_str(), records);
    for (int i = 0; i < n; ++i)
        names.insert(records[i].pw_name);
    std::set<std::string> expected;
    for (int i = 0; i < 40; ++i)
        expected.insert("new" + std::to_string(i));
    EXPECT_EQ(names, expected);
    EXPECT_EQ(get_anz_pwdentries(passwd.c_str()), 40);

    // Additions racing for the last places: exactly 60 entries, never more.
    fwtest::write_file(passwd, "");
    const std::vector<int> adds = fwtest::run_concurrently(kProcs, [&](int who) {
        int added = 0;
        for (int j = 0; j < 20; ++j) {
            std::string name = "p" + std::to_string(who) + "u" + std::to_string(j);
            struct passwd pw = make_user(name.c_str(), 3000 + who * 100 + j);
            added += add_passwd_user(&pw, passwd.c_str()) == 0 ? 1 : 0;
        }
        return added;
    });
    int total = 0;
    for (int a : adds)
        total += a;
    EXPECT_EQ(total, ACCOUNTS_MAX_ENTRIES);
    EXPECT_EQ(get_anz_pwdentries(passwd.c_str()), ACCOUNTS_MAX_ENTRIES);
}

// Concurrent removals from a shadow file and member additions to one group: nothing comes back,
// nothing is lost.
TEST_F(AccountFilesHostile, ConcurrentShadowAndGroupEditsLoseNothing)
{
    const std::string shadow = root.file("etc/shadow");
    const std::string group = root.file("etc/group");
    std::string lines;
    for (int i = 0; i < 40; ++i)
        lines += "s" + std::to_string(i) + ":!:0:0:99999:7:::\n";
    fwtest::write_file(shadow, lines + "keep:!:0:0:99999:7:::\n");
    fwtest::write_file(group, "adm:x:4:\nstaff:x:50:root\nother:x:60:\n");
    constexpr int kProcs = 4;
    const std::vector<int> results = fwtest::run_concurrently(kProcs, [&](int who) {
        for (int j = 0; j < 10; ++j) {
            const std::string n = std::to_string(who * 10 + j);
            if (del_shadow_user(("s" + n).c_str(), shadow.c_str()) != 0)
                return 1;
            if (add_to_group("staff", ("m" + n).c_str(), group.c_str()) != 0)
                return 2;
        }
        return 0;
    });
    EXPECT_EQ(results, std::vector<int>(kProcs, 0));
    EXPECT_EQ(fwtest::read_file(shadow), "keep:!:0:0:99999:7:::\n");
    const struct group* staff = get_group_entry("staff", group.c_str());
    ASSERT_NE(staff, nullptr);
    std::set<std::string> members;
    for (char** m = staff->gr_mem; *m; ++m)
        members.insert(*m);
    std::set<std::string> expected{ "root" };
    for (int i = 0; i < 40; ++i)
        expected.insert("m" + std::to_string(i));
    EXPECT_EQ(members, expected);
    EXPECT_NE(get_group_entry("adm", group.c_str()), nullptr);
    EXPECT_NE(get_group_entry("other", group.c_str()), nullptr);
}

// Readers of an account file share its lock with another reader; a removal waits for it.
TEST_F(AccountFilesHostile, ReadersShareTheLockEditsWaitForIt)
{
    const std::string shadow = root.file("etc/shadow");
    fwtest::write_file(shadow, "a:!:0:0:99999:7:::\nb:!:0:0:99999:7:::\n");
    const int fd = ::open(shadow.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_SH), 0);
    EXPECT_EQ(in_child([&] {
        ::alarm(10);
        ::close(fd);
        return find_shadow_user("b", shadow.c_str()) == 1 ? 0 : 1;
    }),
        0);
    std::fflush(nullptr);
    const pid_t editor = ::fork();
    if (editor == 0) {
        ::alarm(10);
        ::close(fd); // the parent's lock is not the child's
        ::_exit(del_shadow_user("a", shadow.c_str()) == 0 ? 0 : 1);
    }
    ::usleep(300 * 1000);
    int status = 0;
    EXPECT_EQ(::waitpid(editor, &status, WNOHANG), 0); // still waiting for the lock
    ::close(fd);
    ASSERT_EQ(::waitpid(editor, &status, 0), editor);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(fwtest::read_file(shadow), "b:!:0:0:99999:7:::\n");
}

} // namespace
