// Diagnostic gathering on a simulated board: the items of every mode bit, the numbered copies and
// their index, the listing of every file type, the EEPROM dump and the log buffer, the flash image,
// the cleanup, and links or other users' files planted at the two fixed paths in /tmp.
#include "firmware/gather.h"

#include "core/board.h"
#include "devices/eeprom.h"
#include "devices/gather.h"
#include "fwtest.h"
#include "update_support.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>

namespace {

namespace fs = std::filesystem;
using update_support::lines;

class Gather : public update_support::BoardTest {
protected:
    void SetUp() override
    {
        BoardTest::SetUp();
        work = root.path() + "/tmp/gather";
        archive = root.path() + "/tmp/gather.tgz";
        // Stand-ins for the system commands whose output differs from PC to PC (or that may wait
        // for the network): each prints its name and arguments.
        stubs = root.file("stubs/x");
        fs::remove(stubs);
        stubs = root.path() + "/stubs";
        for (const char* name : { "logread", "ps", "df", "mount", "ifconfig", "route", "hwclock", "date", "uptime" }) {
            std::string path = stubs + "/" + name;
            fwtest::write_file(path, "#!/bin/sh\necho " + std::string(name) + " \"$@\"\n");
            ::chmod(path.c_str(), 0755);
        }
        const char* path = std::getenv("PATH");
        saved_path = path ? path : "";
        ::setenv("PATH", (stubs + ":" + saved_path).c_str(), 1);
        fwsim::clear_syncs(board);
    }
    void TearDown() override { ::setenv("PATH", saved_path.c_str(), 1); }

    int gather(unsigned mode, std::string* console = nullptr)
    {
        int r = 0;
        std::string text = fwtest::capture_stdout([&] { r = gather_system(mode); });
        if (console)
            *console = text;
        return r;
    }

    // The archive's member for a file of the work directory (tar keeps the path without its
    // leading '/').
    std::string member(const std::string& file) const { return work.substr(1) + "/" + file; }

    // The work directory's files in the archive, by name.
    std::set<std::string> members() const
    {
        std::string out;
        EXPECT_EQ(fwtest::run_command("tar -tzf '" + archive + "'", &out), 0);
        std::set<std::string> names;
        for (const std::string& m : lines(out)) {
            EXPECT_EQ(m.rfind(work.substr(1) + "/", 0), 0u) << m;
            names.insert(m.substr(work.size()));
        }
        return names;
    }

    std::string content(const std::string& file) const
    {
        std::string out;
        EXPECT_EQ(fwtest::run_command("tar -xzOf '" + archive + "' '" + member(file) + "'", &out), 0) << file;
        return out;
    }

    // The index lines: number -> source path, checked to count up from 1.
    std::vector<std::string> index() const
    {
        std::vector<std::string> sources;
        for (const std::string& line : lines(content("gather.txt"))) {
            char expected[16];
            std::snprintf(expected, sizeof expected, "%4zu: ", sources.size() + 1);
            EXPECT_EQ(line.substr(0, 6), expected) << line;
            sources.push_back(line.substr(6));
        }
        return sources;
    }

    std::string work, archive, stubs, saved_path;
};

// Names of a set, for a readable comparison.
std::set<std::string> names(std::initializer_list<const char*> list)
{
    return std::set<std::string>(list.begin(), list.end());
}

TEST_F(Gather, MissingBootLogLeavesItsIndexLineAndAnEmptyCopy)
{
    std::string console;
    EXPECT_EQ(gather(0x10, &console), 0);
    EXPECT_EQ(
        console, "gather_system: Modus 0x10\ngather_read_file: Konnte " + root.path() + "/boot.log nicht oeffnen\n");
    EXPECT_EQ(members(), names({ "gather.txt", "1.log" }));
    EXPECT_EQ(content("gather.txt"), "   1: " + root.path() + "/boot.log\n");
    EXPECT_EQ(content("1.log"), "");
    EXPECT_FALSE(fs::exists(work));
}

// Each bit's item, with the exact files it adds to the archive.
TEST_F(Gather, EachItemBit)
{
    fwtest::write_file(root.path() + "/boot.log", "booted\n");
    fwtest::write_file(root.path() + "/flash/local/etc/syscfg.ini", "[extwatchdog]\n");
    fwtest::write_file(root.path() + "/etc/inittab", "::sysinit:/etc/rc\n");
    fwtest::write_file(root.path() + "/etc/checked", "abc");
    fwtest::write_file(
        root.path() + "/etc/addon.md5", "900150983cd24fb0d6963f7d28e17f72  " + root.path() + "/etc/checked\n");
    fwtest::write_file(root.path() + "/tmp/excpt_1234", "exception 1\n");
    fwtest::write_file(root.path() + "/tmp/excpt_99", "exception 2\n");
    struct Case {
        unsigned bit;
        std::map<std::string, std::string> files; // name -> content ("*" when not compared)
    } cases[] = {
        { 0x4, { { "logread.log", "logread\n" } } },
        { 0x8, { { "ls.log", "*" } } },
        { 0x10, { { "gather.txt", "   1: " + root.path() + "/boot.log\n" }, { "1.log", "booted\n" } } },
        { 0x20,
            { { "gather.txt", "   1: " + root.path() + "/flash/local/etc/syscfg.ini\n" },
                { "1.log", "[extwatchdog]\n" } } },
        { 0x40, { { "ps_al.log", "ps\n" } } },
        { 0x80,
            { { "addon_md5.log",
                "900150983cd24fb0d6963f7d28e17f72  " + root.path() + "/etc/checked\n" + root.path()
                    + "/etc/checked: OK\n" } } },
        { 0x200, { { "df.log", "df\n" } } },
        { 0x400, { { "mount.log", "mount\n" } } },
        { 0x800, { { "env.log", "*" } } },
        { 0x1000, { { "ifconfig.log", "ifconfig\n" }, { "route.log", "route\n" } } },
        { 0x2000, { { "time.log", "hwclock -r\ndate\nuptime\n" } } },
        { 0x4000, { { "eeprom.hex", "*" } } },
        { 0x8000, { { "logbuf.bin", fwsim::pram::contents(board) } } },
        { 0x10000, { { "excpt_1234", "exception 1\n" }, { "excpt_99", "exception 2\n" } } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bit);
        std::string console;
        ASSERT_EQ(gather(c.bit, &console), 0);
        char first[64];
        std::snprintf(first, sizeof first, "gather_system: Modus 0x%x\n", c.bit);
        EXPECT_EQ(console, first);
        std::set<std::string> expected;
        for (const auto& [name, text] : c.files) {
            expected.insert(name);
            if (text != "*") {
                EXPECT_EQ(content(name), text) << name;
            }
        }
        EXPECT_EQ(members(), expected);
        EXPECT_FALSE(fs::exists(work));
    }
    // The item files that are not compared above.
    ASSERT_EQ(gather(0x4800), 0);
    EXPECT_NE(content("env.log").find("LIBFIRMWARE_ROOT=" + root.path() + "\n"), std::string::npos);
    fwsim::eeprom::Bytes store = fwsim::eeprom::read(board);
    EXPECT_EQ(content("eeprom.hex"), std::string(store.begin(), store.end()));
}

// The configuration files of "/etc" follow the files before them in the index, numbered on.
TEST_F(Gather, IndexNumbersEveryCopiedFileInItsOrder)
{
    fwtest::write_file(root.path() + "/boot.log", "booted\n");
    fwtest::write_file(root.path() + "/etc/fstab", "/dev/mtdblock4 /flash jffs2 defaults 0 0\n");
    std::string console;
    ASSERT_EQ(gather(0x130, &console), 0);
    std::vector<std::string> expected = { "/boot.log", "/flash/local/etc/syscfg.ini", "/etc/fwinfo.ini",
        "/etc/version.kernel", "/etc/version.firmware", "/etc/inittab", "/etc/canconfig", "/etc/cannodes", "/etc/fstab",
        "/etc/inetd.conf", "/etc/nsswitch.conf", "/etc/ppp_daemon" };
    for (std::string& e : expected)
        e = root.path() + e;
    EXPECT_EQ(index(), expected);
    EXPECT_EQ(content("1.log"), "booted\n");
    EXPECT_EQ(content("9.log"), "/dev/mtdblock4 /flash jffs2 defaults 0 0\n");
    EXPECT_EQ(content("12.log"), "");
    EXPECT_EQ(members().size(), 13u);
    EXPECT_EQ(fwsim::sync_count(board), 2u); // one flush per file copied (not for those that cannot be read)
    EXPECT_NE(
        console.find("gather_read_file: Konnte " + root.path() + "/etc/ppp_daemon nicht oeffnen\n"), std::string::npos);
}

// The environment listing keeps every variable, but the values of those whose names speak of a
// password, secret, token or key (in any case) are hidden; the rest stays as the caller has it.
TEST_F(Gather, EnvironmentListingHidesSecrets)
{
    const std::vector<std::pair<std::string, std::string>> set = {
        { "FWCTL_FTP_PASSWORD", "s3cret-ftp" },
        { "db_passwd", "s3cret-db" },
        { "APP_SECRET", "s3cret 'quoted' $HOME;" },
        { "GITHUB_TOKEN", "s3cret-token" },
        { "Api_Key", "s3cret\nSECOND_LINE=s3cret-line" },
        { "PLAIN_SETTING", "visible=value" },
    };
    for (const auto& [name, value] : set)
        ASSERT_EQ(::setenv(name.c_str(), value.c_str(), 1), 0);
    std::string console;
    const int r = gather(0x800, &console);
    for (const auto& [name, value] : set)
        ::unsetenv(name.c_str());
    ASSERT_EQ(r, 0);
    EXPECT_EQ(console, "gather_system: Modus 0x800\n");
    const std::string env = "\n" + content("env.log"); // every variable then follows a line feed
    // (The listing itself is not printed on a failure: it holds this machine's environment.)
    EXPECT_EQ(env.find("s3cret"), std::string::npos);
    for (const char* hidden : { "FWCTL_FTP_PASSWORD", "db_passwd", "APP_SECRET", "GITHUB_TOKEN", "Api_Key" })
        EXPECT_NE(env.find("\n" + std::string(hidden) + "=(hidden)\n"), std::string::npos) << hidden;
    EXPECT_NE(env.find("\nPLAIN_SETTING=visible=value\n"), std::string::npos);
    EXPECT_NE(env.find("\nLIBFIRMWARE_ROOT=" + root.path() + "\n"), std::string::npos);
    EXPECT_NE(env.find("\nPATH=" + stubs + ":"), std::string::npos);
    // The caller's own environment is untouched.
    ASSERT_EQ(::setenv("FWCTL_FTP_PASSWORD", "still-mine", 1), 0);
    ASSERT_EQ(gather(0x800), 0);
    EXPECT_STREQ(std::getenv("FWCTL_FTP_PASSWORD"), "still-mine");
    ::unsetenv("FWCTL_FTP_PASSWORD");
}

// The 13 rows of the selected "/proc" entries: missing files keep their line, directories their
// regular files (with or without subdirectories), "kmsg" and "kcore" are never read.
TEST_F(Gather, SelectedProcEntries)
{
    std::string console;
    ASSERT_EQ(gather(0x2, &console), 0);
    const std::string proc = root.path() + "/proc";
    std::vector<std::string> sources = index();
    std::multiset<std::string> got(sources.begin(), sources.end());
    std::multiset<std::string> expected;
    for (const char* p : { "/driver/molvane/version", "/driver/molvane/ebus/status", "/driver/molvane/ebus/errors",
             "/ksyms", "/cmdline", "/rtai/version", "/rtai/scheduler", "/rtai/shm", "/version", "/uptime", "/meminfo",
             "/interrupts", "/mounts", "/devices", "/modules", "/sysvipc/msg", "/sysvipc/sem", "/sysvipc/shm",
             "/net/dev", "/net/route", "/net/arp" })
        expected.insert(proc + p);
    EXPECT_EQ(got, expected);
    // The file rows come in table order, each directory's files together in its place.
    auto at
        = [&](const std::string& p) { return std::find(sources.begin(), sources.end(), proc + p) - sources.begin(); };
    EXPECT_EQ(at("/ksyms"), 3);
    EXPECT_EQ(at("/cmdline"), 4);
    EXPECT_EQ(at("/version"), 8);
    EXPECT_EQ(at("/modules"), 14);
    for (std::size_t i = 0; i < sources.size(); ++i) {
        const std::string copy = std::to_string(i + 1) + ".log";
        EXPECT_EQ(content(copy), fs::exists(sources[i]) ? fwtest::read_file(sources[i]) : "") << sources[i];
    }
    EXPECT_EQ(console, "gather_system: Modus 0x2\ngather_read_file: Konnte " + proc + "/ksyms nicht oeffnen\n");
}

// Bit 0x1 copies every regular file below "/proc" once, also together with bit 0x2.
TEST_F(Gather, WholeProcOnce)
{
    for (unsigned mode : { 0x1u, 0x3u }) {
        ASSERT_EQ(gather(mode), 0);
        std::vector<std::string> sources = index();
        std::multiset<std::string> got(sources.begin(), sources.end());
        std::multiset<std::string> expected;
        for (const fs::directory_entry& e : fs::recursive_directory_iterator(root.path() + "/proc"))
            if (e.is_regular_file() && !e.is_symlink() && e.path().filename() != "kmsg"
                && e.path().filename() != "kcore")
                expected.insert(e.path().string());
        EXPECT_EQ(got, expected) << mode;
        EXPECT_EQ(got.count(root.path() + "/proc/net/stat/rt_cache"), 1u);
        EXPECT_EQ(got.count(root.path() + "/proc/1/status"), 1u);
    }
}

TEST_F(Gather, BitsAboveTheLastItemHaveNoEffect)
{
    std::string console;
    ASSERT_EQ(gather(0xFFFE0010u, &console), 0);
    EXPECT_EQ(members(), names({ "gather.txt", "1.log" }));
    EXPECT_EQ(console.substr(0, 36), "gather_system: Modus 0xfffe0010\ngath");
}

TEST_F(Gather, NothingSelectedGivesNoArchive)
{
    fwtest::write_file(archive, "old archive");
    std::string console;
    EXPECT_EQ(gather(0, &console), -1);
    EXPECT_EQ(console, "gather_system: Modus 0x0\ngather_system: tar nicht moeglich\n");
    EXPECT_FALSE(fs::exists(archive));
    EXPECT_FALSE(fs::exists(work));
    for (const fs::directory_entry& e : fs::directory_iterator(root.path() + "/tmp"))
        EXPECT_EQ(e.path().filename().string().rfind("gather", 0), std::string::npos) << e.path(); // no leftovers
}

// ---- the listing -------------------------------------------------------------------------------

std::string listed(char letter, const std::string& dir, const std::string& name, const std::string& target = {})
{
    struct stat st;
    EXPECT_EQ(::lstat((dir + "/" + name).c_str(), &st), 0) << dir << "/" << name;
    char line[2048];
    if (target.empty())
        std::snprintf(line, sizeof line, "%c %6o %4d %4d %6lld %s/%s", letter, static_cast<unsigned>(st.st_mode),
            static_cast<int>(st.st_uid), static_cast<int>(st.st_gid), static_cast<long long>(st.st_size), dir.c_str(),
            name.c_str());
    else
        std::snprintf(line, sizeof line, "L %6o %4d %4d %6lld %s/%s->%s", static_cast<unsigned>(st.st_mode),
            static_cast<int>(st.st_uid), static_cast<int>(st.st_gid), static_cast<long long>(st.st_size), dir.c_str(),
            name.c_str(), target.c_str());
    return line;
}

// One line per entry with the entry's own type letter and status (a link is never followed or
// descended into); the listing of "/" gives paths with two slashes.
TEST_F(Gather, ListingLineOfEveryFileType)
{
    const std::string r = root.path();
    const std::string d = r + "/types";
    fs::create_directories(d + "/sub");
    fwtest::write_file(d + "/regular", "12345");
    fwtest::write_file(d + "/sub/inner", "x");
    ASSERT_EQ(::mkfifo((d + "/fifo").c_str(), 0640), 0);
    ASSERT_EQ(::mknod((d + "/char").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0) << "needs root";
    ASSERT_EQ(::mknod((d + "/block").c_str(), S_IFBLK | 0660, makedev(7, 0)), 0);
    int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string sock = d + "/socket";
    ASSERT_LT(sock.size(), sizeof addr.sun_path);
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(s);
    ASSERT_EQ(::symlink("regular", (d + "/to-file").c_str()), 0);
    ASSERT_EQ(::symlink("sub", (d + "/to-dir").c_str()), 0);
    ASSERT_EQ(::symlink("/nowhere/at/all", (d + "/dangling").c_str()), 0);
    ASSERT_EQ(::chown((d + "/regular").c_str(), 1234, 567), 0);

    ASSERT_EQ(gather(0x8), 0);
    std::vector<std::string> got = lines(content("ls.log"));
    std::set<std::string> all(got.begin(), got.end());
    const std::string top = r + "/"; // the listing of "/"
    for (const std::string& want :
        { listed('D', top, "types"), listed('R', top + "/types", "regular"), listed('F', top + "/types", "fifo"),
            listed('C', top + "/types", "char"), listed('B', top + "/types", "block"),
            listed('S', top + "/types", "socket"), listed('D', top + "/types", "sub"),
            listed('R', top + "/types/sub", "inner"), listed('L', top + "/types", "to-file", "regular"),
            listed('L', top + "/types", "to-dir", "sub"), listed('L', top + "/types", "dangling", "/nowhere/at/all") })
        EXPECT_EQ(all.count(want), 1u) << want;
    EXPECT_EQ(all.count(listed('R', top + "/types", "regular")), 1u);
    EXPECT_NE(listed('R', top + "/types", "regular").find(" 1234  567      5 "), std::string::npos);
    for (const std::string& line : got) {
        EXPECT_EQ(line.find(top + "/types/to-dir/"), std::string::npos) << line; // not descended into
        EXPECT_EQ(line.rfind(". ", 0), std::string::npos);
        EXPECT_TRUE(line.size() > 2 && line[1] == ' ' && std::string("FCDBRLSU").find(line[0]) != std::string::npos)
            << line;
    }
    EXPECT_EQ(all.count(listed('D', top, "proc")), 1u);
    EXPECT_EQ(all.count(listed('L', top + "/proc", "self", "1")), 1u);
    EXPECT_FALSE(std::any_of(
        got.begin(), got.end(), [&](const std::string& l) { return l.find(top + "/types/.") != std::string::npos; }));
}

TEST_F(Gather, ListingFlushesOncePerDirectoryAndPrintsLargeSizesInFull)
{
    fwtest::write_file(root.path() + "/big", "");
    ASSERT_EQ(::truncate((root.path() + "/big").c_str(), 5LL << 30), 0); // sparse, 5 GiB
    std::size_t dirs = 2; // "/" and the work directory made by the call
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(root.path()))
        dirs += e.is_directory() && !e.is_symlink();
    fwsim::clear_syncs(board);
    ASSERT_EQ(gather(0x8), 0);
    EXPECT_EQ(fwsim::sync_count(board), dirs);
    std::string ls = content("ls.log");
    EXPECT_NE(ls.find(listed('R', root.path() + "/", "big") + "\n"), std::string::npos);
    EXPECT_NE(ls.find(" 5368709120 " + root.path() + "//big\n"), std::string::npos);
}

// A path longer than the listing takes is reported and not descended into; a subdirectory of
// "/proc" whose path is too long is refused by name (no path is cut short).
TEST_F(Gather, OverlongPathsAreReportedNotCut)
{
    std::string deep = root.path() + "/tmp/deep";
    while (deep.size() < 1100)
        deep += "/" + std::string(200, 'd');
    fs::create_directories(deep);
    std::string console, errors;
    errors = fwtest::capture_stderr([&] { ASSERT_EQ(gather(0x8, &console), 0); });
    std::string shown = root.path() + "/";
    std::string first_long;
    for (std::string p = "/tmp/deep"; first_long.empty();) {
        p += "/" + std::string(200, 'd');
        if ((shown + p).size() > 1023)
            first_long = shown + p;
    }
    EXPECT_EQ(console, "gather_system: Modus 0x8\ngather_ls: Kein Status von " + first_long + "\n");
    EXPECT_EQ(errors.find("gather_ls: File name too long\n") != std::string::npos, true) << errors;

    const std::string molvane = root.path() + "/proc/driver/molvane";
    std::string sub = molvane;
    while (sub.size() < 240)
        sub += "/" + std::string(20, 's');
    sub += "/" + std::string(254 - sub.size(), 'x'); // 255 characters: still read
    fs::create_directories(sub + "/more");
    fwtest::write_file(sub + "/f", "f"); // path + name 256: not copied
    fwtest::write_file(sub + "/more/g", "g");
    ASSERT_EQ(gather(0x2, &console), 0);
    EXPECT_NE(console.find("gather_read_dir: Pfadname " + sub + "/more zu lang!\n"), std::string::npos) << console;
    std::vector<std::string> sources = index();
    EXPECT_EQ(std::count(sources.begin(), sources.end(), sub + "/f"), 0);
}

// ---- EEPROM dump and log buffer ----------------------------------------------------------------

TEST_F(Gather, EepromDumpAndItsFailures)
{
    ASSERT_EQ(gather(0x4000), 0);
    fwsim::eeprom::Bytes store = fwsim::eeprom::read(board);
    EXPECT_EQ(content("eeprom.hex"), std::string(store.begin(), store.end()));
    std::vector<fwsim::Request> reqs = board.requests("eeprom");
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].request, 0x800C5A28u);
    std::uint32_t record[2];
    std::memcpy(record, reqs[0].record.data(), sizeof record);
    EXPECT_EQ(record[0], 0u);
    EXPECT_EQ(record[1], 1024u);

    board.fail_request("eeprom", 0x800C5A28, -1, EIO, 1);
    std::string console;
    ASSERT_EQ(gather(0x4000, &console), -1); // nothing else to pack
    EXPECT_EQ(console,
        "gather_system: Modus 0x4000\ngather_eeprom: Konnte EEPROM nicht auslesen!\ngather_system: tar nicht "
        "moeglich\n");
}

TEST_F(Gather, LogBufferWithEveryLengthWord)
{
    const std::string full(20000, 'k');
    struct Case {
        std::string contents;
        std::optional<std::uint32_t> word;
        std::string expected;
        const char* message;
    } cases[] = {
        { "<4>Oops\n", std::nullopt, "<4>Oops\n", nullptr },
        { full, std::nullopt, full.substr(0, 16384), nullptr },
        { full, 16385u, full.substr(0, 16384), nullptr }, // more than the record holds
        { full, 0xFFFFFFFFu, full.substr(0, 16384), nullptr },
        { "abc", 2u, "ab", nullptr },
        { "abc", 0u, "", "gather_oops: Fehler beim Sichern der PRAM-Logbuf-Daten in eine Datei!\n" },
    };
    for (const Case& c : cases) {
        fwsim::pram::set(board, c.contents, c.word);
        board.clear_requests();
        std::string console;
        ASSERT_EQ(gather(0x8000, &console), 0);
        EXPECT_EQ(content("logbuf.bin"), c.expected);
        EXPECT_EQ(console, std::string("gather_system: Modus 0x8000\n") + (c.message ? c.message : ""));
        std::vector<fwsim::Request> reqs = board.requests("pram");
        ASSERT_EQ(reqs.size(), 1u);
        std::uint32_t word = 0;
        std::memcpy(&word, reqs[0].record.data(), sizeof word);
        EXPECT_EQ(reqs[0].request, 0xC0046902u);
        EXPECT_EQ(word, 16384u); // the room given to the driver
    }
}

TEST_F(Gather, LogBufferDeviceFailures)
{
    board.fail_open("pram", ENOENT, 1);
    std::string console;
    EXPECT_EQ(gather(0x8010, &console), 0);
    EXPECT_EQ(console.substr(console.find("gather_oops")), "gather_oops: Konnte PRAM-Geraet nicht oeffnen!\n");
    board.fail_request("pram", 0xC0046902, -1, EIO, 1);
    EXPECT_EQ(gather(0x8010, &console), 0);
    EXPECT_EQ(console.substr(console.find("gather_oops")), "gather_oops: Konnte PRAM-Logbuf-Daten nicht auslesen!\n");
    EXPECT_EQ(members(), names({ "gather.txt", "1.log" }));
}

// ---- flash images ------------------------------------------------------------------------------

TEST_F(Gather, FlashPartitionIsTheOnlyMember)
{
    std::string console;
    EXPECT_EQ(fwtest::capture_stdout([&] { EXPECT_EQ(gather_flash(2), 0); }), "gather_flash: nPartition 2\n");
    EXPECT_EQ(members(), names({ "flash2.bin" }));
    EXPECT_EQ(content("flash2.bin"), fwsim::mtd::factory_image(2));
    EXPECT_FALSE(fs::exists(work));

    board.remove_node("mtd3");
    EXPECT_EQ(fwtest::capture_stdout([&] { EXPECT_EQ(gather_flash(3), 0); }), "gather_flash: nPartition 3\n");
    EXPECT_FALSE(fs::exists(archive)); // neither image nor archive
    EXPECT_FALSE(fs::exists(work));
}

TEST_F(Gather, FlashPartitionOutsideTheRange)
{
    for (int partition : { 8, -1 }) {
        fwtest::write_file(archive, "old");
        EXPECT_EQ(fwtest::capture_stdout([&] { EXPECT_EQ(gather_flash(partition), -1); }),
            "gather_flash: nPartition " + std::to_string(partition) + "\n");
        EXPECT_FALSE(fs::exists(archive));
        ASSERT_TRUE(fs::is_directory(work));
        EXPECT_TRUE(fs::is_empty(work));
        EXPECT_EQ(fs::status(work).permissions(), fs::perms::owner_all);
    }
}

// ---- file-creation mask, the archive's mode ----------------------------------------------------

TEST_F(Gather, CallerKeepsItsFileCreationMask)
{
    const mode_t before = ::umask(027);
    EXPECT_EQ(gather(0x10), 0);
    EXPECT_EQ(::umask(027), 027);
    EXPECT_EQ(fs::status(archive).permissions(), fs::perms(0640));
    ::umask(022);
    EXPECT_EQ(fwtest::capture_stdout([] { EXPECT_EQ(gather_flash(1), 0); }), "gather_flash: nPartition 1\n");
    EXPECT_EQ(::umask(022), 022);
    EXPECT_EQ(fs::status(archive).permissions(), fs::perms(0644));
    EXPECT_EQ(fwtest::capture_stdout([] { EXPECT_EQ(gather_flash(9), -1); }), "gather_flash: nPartition 9\n");
    EXPECT_EQ(::umask(022), 022);
    EXPECT_EQ(fs::status(work).permissions(), fs::perms::owner_all); // made 0700 all the same
    ::umask(before);
}

TEST_F(Gather, WorksInAProcessThatIgnoresSigchld)
{
    struct sigaction ignore = {}, old;
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ASSERT_EQ(::sigaction(SIGCHLD, &ignore, &old), 0);
    std::string console;
    EXPECT_EQ(gather(0x40, &console), 0);
    struct sigaction now;
    ::sigaction(SIGCHLD, &old, &now);
    EXPECT_EQ(now.sa_handler, SIG_IGN);
    EXPECT_EQ(console, "gather_system: Modus 0x40\n");
    EXPECT_EQ(content("ps_al.log"), "ps\n");
    EXPECT_FALSE(fs::exists(work));
}

// ---- cleanup and the two fixed paths -----------------------------------------------------------

TEST_F(Gather, CleanupResults)
{
    ASSERT_EQ(gather(0x10), 0);
    EXPECT_EQ(gather_cleanup(), -1); // the archive removed, no work directory
    EXPECT_FALSE(fs::exists(archive));
    EXPECT_EQ(gather_cleanup(), -2);
    fs::create_directories(work + "/sub");
    fwtest::write_file(work + "/sub/file", "x");
    fwtest::write_file(work + "/a.log", "x");
    fwtest::write_file(archive, "x");
    EXPECT_EQ(gather_cleanup(), 0);
    EXPECT_FALSE(fs::exists(work));
    EXPECT_FALSE(fs::exists(archive));
    ASSERT_EQ(::mkfifo(archive.c_str(), 0600), 0); // neither a directory nor a file
    EXPECT_EQ(gather_cleanup(), -2);
    EXPECT_TRUE(fs::is_fifo(archive));
}

// Contents that cannot be removed fail the path after one attempt (an "rm" that fails stands in
// for contents the controller's rm cannot remove).
TEST_F(Gather, CleanupOfContentsThatCannotBeRemoved)
{
    fs::create_directories(work + "/locked");
    fwtest::write_file(work + "/locked/file", "x");
    fwtest::write_file(archive, "x");
    const std::string calls = root.path() + "/rm.calls";
    fwtest::write_file(stubs + "/rm", "#!/bin/sh\necho \"$@\" >> '" + calls + "'\nexit 1\n");
    ::chmod((stubs + "/rm").c_str(), 0755);
    EXPECT_EQ(gather_cleanup(), -1);
    EXPECT_TRUE(fs::exists(work + "/locked/file"));
    EXPECT_FALSE(fs::exists(archive));
    EXPECT_EQ(fwtest::read_file(calls), "-rf " + work + "/locked\n"); // one attempt
}

// A work directory that cannot be removed after packing is reported; the result stays 0.
TEST_F(Gather, WorkDirectoryThatCannotBeRemoved)
{
    for (int status : { 1, 0 }) { // rm fails; rm succeeds but leaves the files, so rmdir fails
        fwtest::write_file(stubs + "/rm", "#!/bin/sh\nexit " + std::to_string(status) + "\n");
        ::chmod((stubs + "/rm").c_str(), 0755);
        std::string console;
        EXPECT_EQ(gather(0x10, &console), 0);
        EXPECT_EQ(console,
            "gather_system: Modus 0x10\ngather_read_file: Konnte " + root.path() + "/boot.log nicht oeffnen\n"
                + (status ? "gather_system: (2) Konnte Verzeichnis /tmp/gather nicht loeschen\n"
                          : "gather_system: Konnte Verzeichnis /tmp/gather nicht loeschen\n"));
        EXPECT_TRUE(fs::exists(work + "/1.log"));
        EXPECT_EQ(members(), names({ "gather.txt", "1.log" }));
        fs::remove(stubs + "/rm");
        fs::remove_all(work);
    }
}

// Links planted at both fixed paths, to a directory full of files and to a file: the links are
// removed, nothing they name changes, and a gathering still makes its archive.
TEST_F(Gather, LinksAtTheFixedPathsChangeNothingOutside)
{
    const std::string victim = root.path() + "/etc/important";
    fs::create_directories(victim + "/keep");
    fwtest::write_file(victim + "/passwd", "root:x:0:0::/root:/bin/sh\n");
    fwtest::write_file(victim + "/keep/data", "data");
    const std::string file = root.path() + "/etc/shadow";
    fwtest::write_file(file, "root:!:1::::::\n");
    auto plant = [&](const std::string& target, const std::string& at) {
        fs::remove(at);
        ASSERT_EQ(::symlink(target.c_str(), at.c_str()), 0);
    };
    auto untouched = [&] {
        EXPECT_EQ(fwtest::read_file(victim + "/passwd"), "root:x:0:0::/root:/bin/sh\n");
        EXPECT_EQ(fwtest::read_file(victim + "/keep/data"), "data");
        EXPECT_EQ(fwtest::read_file(file), "root:!:1::::::\n");
        EXPECT_EQ(std::distance(fs::directory_iterator(victim), fs::directory_iterator()), 2);
    };
    plant(victim, work);
    plant(file, archive);
    EXPECT_EQ(gather_cleanup(), 0);
    EXPECT_FALSE(fs::exists(fs::symlink_status(work)));
    EXPECT_FALSE(fs::exists(fs::symlink_status(archive)));
    untouched();

    plant(victim, work);
    plant(file, archive);
    EXPECT_EQ(gather(0x10), 0);
    untouched();
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(archive)));
    EXPECT_EQ(members(), names({ "gather.txt", "1.log" }));

    plant(victim, archive); // a link to a directory at the archive's path
    plant(file, work);
    EXPECT_EQ(fwtest::capture_stdout([] { EXPECT_EQ(gather_flash(0), 0); }), "gather_flash: nPartition 0\n");
    untouched();
    EXPECT_EQ(members(), names({ "flash0.bin" }));
}

// Another user's directory at the work path is not emptied through its path (it could be swapped
// for a link while the shell works in it): it counts as a failure and stays as it is.
TEST_F(Gather, AnotherUsersDirectoryIsNotEmptied)
{
    fs::create_directories(work);
    fwtest::write_file(work + "/theirs", "x");
    ASSERT_EQ(::chown(work.c_str(), 65534, 65534), 0) << "needs root";
    EXPECT_EQ(gather_cleanup(), -2);
    EXPECT_TRUE(fs::exists(work + "/theirs"));
    std::string console;
    EXPECT_EQ(gather(0x10, &console), -1);
    EXPECT_EQ(
        console, "gather_system: Modus 0x10\ngather_system: Verzeichnis /tmp/gather konnte nicht erstellt werden\n");
    EXPECT_TRUE(fs::exists(work + "/theirs"));
}

// Any local user may put names beginning with "excpt_" into /tmp. Only the exception files
// themselves are copied: a symbolic or hard link to a file the user may not read does not bring
// that file into the archive, and a FIFO does not hold the gathering up.
TEST_F(Gather, ExceptionFilesPlantedByOthersAreNotCopied)
{
    const std::string tmp = root.path() + "/tmp";
    const std::string secret = root.file("etc/shadow");
    fwtest::write_file(secret, "root:$6$secret:1::::::\n");
    fwtest::write_file(tmp + "/excpt_17", "exception 17\n");
    ASSERT_EQ(::symlink(secret.c_str(), (tmp + "/excpt_link").c_str()), 0);
    ASSERT_EQ(::link(secret.c_str(), (tmp + "/excpt_hard").c_str()), 0);
    const std::string fifo = tmp + "/excpt_fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
    // Whoever opens the FIFO for reading gets its end at once (a copy that reads it then finishes
    // instead of waiting for ever).
    std::atomic<bool> done { false };
    std::thread writer([&] {
        while (!done) {
            int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0)
                ::close(fd);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    std::string console;
    const int r = gather(0x10000, &console);
    done = true;
    writer.join();
    ASSERT_EQ(r, 0);
    EXPECT_EQ(console, "gather_system: Modus 0x10000\n");
    EXPECT_EQ(members(), names({ "excpt_17" }));
    EXPECT_EQ(content("excpt_17"), "exception 17\n");
    EXPECT_EQ(fwtest::read_file(secret), "root:$6$secret:1::::::\n");
    EXPECT_TRUE(fs::is_symlink(tmp + "/excpt_link"));
    EXPECT_TRUE(fs::is_fifo(fifo));
}

// A FIFO or a device where a file is to be copied does not hold the gathering up.
TEST_F(Gather, SpecialFileAtASourcePathIsNotRead)
{
    ASSERT_EQ(::mkfifo((root.path() + "/boot.log").c_str(), 0644), 0);
    std::string console;
    EXPECT_EQ(gather(0x10, &console), 0);
    EXPECT_EQ(
        console, "gather_system: Modus 0x10\ngather_read_file: Konnte " + root.path() + "/boot.log nicht oeffnen\n");
    EXPECT_EQ(content("1.log"), "");
}

} // namespace
