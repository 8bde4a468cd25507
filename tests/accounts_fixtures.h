// Helpers of the account-file tests: the system's own checkers as peers, child processes with
// limits, directory listings.
#pragma once

#include <dirent.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fwtest.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace accounts_test {

// Single-quotes a path for the shell.
inline std::string quoted(const std::string& s)
{
    std::string q = "'";
    for (char c : s)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

struct CheckResult {
    int status = -1; // exit code of the checker
    std::string output; // what it printed
};

// The checkers are programs of the PC; the cross build's tests start them all the same, since
// the emulator hands the start of a program of the PC on to the system.
inline CheckResult run_checker(const std::string& cmd)
{
    CheckResult r;
    r.status = fwtest::run_command(cmd, &r.output, true);
    return r;
}

// The system's password checker, read-only, on a password file and its shadow file.
inline CheckResult pwck(const std::string& passwd, const std::string& shadow)
{
    return run_checker("/usr/sbin/pwck -r -q " + quoted(passwd) + " " + quoted(shadow));
}

// The system's group checker, read-only. Members must be users of the system's own password
// file (root, daemon, bin, sys are on every system).
inline CheckResult grpck(const std::string& group)
{
    return run_checker("/usr/sbin/grpck -r " + quoted(group));
}

// Runs fn in a child process and answers its result (the child's exit code), or -1 when the
// child did not exit normally.
inline int in_child(const std::function<int()>& fn)
{
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        int rc = fn();
        std::fflush(nullptr);
        ::_exit(rc & 0xff);
    }
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0) { }
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// In a child: files may grow to `bytes` at most; a write past that fails with EFBIG.
inline void limit_file_size(rlim_t bytes)
{
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit rl = { bytes, bytes };
    ::setrlimit(RLIMIT_FSIZE, &rl);
}

// In a child: gives up the super-user's rights (user and group 65534), so that file modes
// apply. False when that fails.
inline bool become_nobody()
{
    if (::geteuid() != 0)
        return true;
    return ::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0;
}

// Names in a directory (without "." and ".."), sorted. Read with the large-file interface: a
// 32-bit program's plain readdir fails on file systems with 64-bit directory offsets.
inline std::vector<std::string> list_dir(const std::string& dir)
{
    std::vector<std::string> names;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (const dirent64* e = ::readdir64(d)) {
            std::string n = e->d_name;
            if (n != "." && n != "..")
                names.push_back(n);
        }
        ::closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// A password entry with the given fields.
struct PasswdSpec {
    std::string name, passwd = "x";
    uid_t uid = 0;
    gid_t gid = 0;
    std::string gecos, home, shell;
};

inline struct passwd as_passwd(PasswdSpec& s)
{
    struct passwd pw = {};
    pw.pw_name = s.name.data();
    pw.pw_passwd = s.passwd.data();
    pw.pw_uid = s.uid;
    pw.pw_gid = s.gid;
    pw.pw_gecos = s.gecos.data();
    pw.pw_dir = s.home.data();
    pw.pw_shell = s.shell.data();
    return pw;
}

inline void free_passwd(struct passwd& pw)
{
    for (char* p : { pw.pw_name, pw.pw_passwd, pw.pw_gecos, pw.pw_dir, pw.pw_shell })
        std::free(p);
    pw = {};
}

inline void free_group(struct group& g)
{
    std::free(g.gr_name);
    std::free(g.gr_passwd);
    for (char** m = g.gr_mem; m && *m; ++m)
        std::free(*m);
    std::free(g.gr_mem);
    g = {};
}

// Members of a group as one comma-separated text.
inline std::string members(const struct group& g)
{
    std::string s;
    for (char** m = g.gr_mem; m && *m; ++m)
        s += (s.empty() ? "" : ",") + std::string(*m);
    return s;
}

} // namespace accounts_test
