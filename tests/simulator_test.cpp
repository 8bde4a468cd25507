// The board simulator as programs and technicians meet it: paths and descriptors through the
// interposer, boards made by fwsim init, the fwsim commands' arguments, the event log.
#include "core/board.h"
#include "devices/eeprom.h"
#include "firmware/eventlogger.h"
#include "fwtest.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace {

using fwsim::Board;

constexpr unsigned long kStore = DIAG_IOC_EVENTLOGGER_STORE;
constexpr unsigned long kGetEntry = DIAG_IOC_EVENTLOGGER_GETENTRY;

// Sends one event to the driver as a record of code and value. The code stays the same, so tests
// tell events apart by value. Answers what ioctl answers: 0, or -1 with errno set, which callers
// also use to prove that a descriptor is no node.
int store(int fd, unsigned value)
{
    unsigned record[2] = { 0x1E0200A1u, value };
    return ::ioctl(fd, kStore, record);
}

std::vector<unsigned> stored_values(const Board& board)
{
    std::vector<unsigned> values;
    for (const fwsim::Event& e : board.events())
        values.push_back(e.value);
    return values;
}

std::string fwsim_cmd()
{
    return fwtest::program_command("fwsim");
}

// Back to the folder the test started in when it ends.
class InFolder {
public:
    // The old folder is saved before the change. If dir cannot be entered, current_path throws,
    // the object never exists and the folder stays as it was. Nested objects must end in reverse
    // order, as scopes make them do.
    explicit InFolder(const std::string& dir)
        : saved_(std::filesystem::current_path())
    {
        std::filesystem::current_path(dir);
    }
    ~InFolder() { std::filesystem::current_path(saved_); }

private:
    std::filesystem::path saved_;
};

// ---- Paths ------------------------------------------------------------------------------------

TEST(SimulatorPaths, NodePathsAreMatchedInNormalForm)
{
    fwtest::TempRoot root;
    Board board;
    board.init();
    InFolder here(root.path());
    const std::string dev = root.path() + "/dev";
    // Folder descriptors for the openat cases below, where a relative path starts at the
    // descriptor and not at the current folder.
    int root_dir = ::open(root.path().c_str(), O_RDONLY | O_DIRECTORY);
    int dev_dir = ::open(dev.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(root_dir, 0);
    ASSERT_GE(dev_dir, 0);
    struct Case {
        const char* what;
        int dirfd;
        std::string path;
    } cases[] = {
        { "doubled slash", AT_FDCWD, root.path() + "/dev//diag" },
        { "dot", AT_FDCWD, root.path() + "/./dev/./diag" },
        { "dot-dot", AT_FDCWD, root.path() + "/dev/../dev/diag" },
        { "relative", AT_FDCWD, "dev/diag" },
        { "relative with dot", AT_FDCWD, "./dev//diag" },
        { "from the root folder", root_dir, "dev/diag" },
        { "from dev", dev_dir, "diag" },
    };
    // Each way of writing the path stores its own number, 1 to 7 in table order, so the list read
    // from the board afterwards shows which spellings reached the driver.
    unsigned value = 0;
    for (const Case& c : cases) {
        int fd = ::openat(c.dirfd, c.path.c_str(), O_RDWR);
        ASSERT_GE(fd, 0) << c.what;
        EXPECT_EQ(store(fd, ++value), 0) << c.what << ": " << std::strerror(errno);
        ::close(fd);
    }
    EXPECT_EQ(stored_values(board), (std::vector<unsigned>{ 1, 2, 3, 4, 5, 6, 7 }));
    EXPECT_EQ(board.open_count("diag"), 7u);
    ::close(root_dir);
    ::close(dev_dir);

    // A relative root names the board below the current folder.
    InFolder parent(std::filesystem::path(root.path()).parent_path().string());
    const std::string base = std::filesystem::path(root.path()).filename().string();
    ::setenv("LIBFIRMWARE_ROOT", base.c_str(), 1);
    // A board built from the relative root must name the same absolute path, and what is stored
    // through the relative node path must show up in the board object made earlier.
    EXPECT_EQ(Board().root(), root.path());
    int fd = ::open((base + "/dev/diag").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(store(fd, 8), 0);
    ::close(fd);
    EXPECT_EQ(stored_values(board).back(), 8u);
}

TEST(SimulatorPaths, RunWithARelativeRoot)
{
    fwtest::TempRoot root;
    Board board;
    board.init();
    const std::string parent = std::filesystem::path(root.path()).parent_path().string();
    const std::string base = std::filesystem::path(root.path()).filename().string();
    const std::string fwctl = fwtest::program_command("fwctl");
    std::string out;
    // The root is named relative to the parent folder, first by --root and then by the environment
    // variable. fwctl is started by the run command and must find the same board both times, which
    // the serial number shows.
    EXPECT_EQ(fwtest::run_command(
                  "cd " + parent + " && " + fwsim_cmd() + " run --root " + base + " -- " + fwctl + " info", &out, true),
        0);
    EXPECT_NE(out.find("serial number:     20240517004213\n"), std::string::npos) << out;
    EXPECT_EQ(fwtest::run_command(
                  "cd " + parent + " && LIBFIRMWARE_ROOT=" + base + " " + fwsim_cmd() + " run -- " + fwctl + " info",
                  &out, true),
        0);
    EXPECT_NE(out.find("serial number:     20240517004213\n"), std::string::npos) << out;
}

// ---- Descriptors ------------------------------------------------------------------------------

TEST(SimulatorDescriptors, CopiesServeTheNodeAndShareItsPosition)
{
    fwtest::TempRoot root;
    Board board;
    board.init();
    int fd = ::open(board.node_path("diag").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    // Five ways to copy a descriptor. dup2 and dup3 give exactly the number asked for, while
    // F_DUPFD and F_DUPFD_CLOEXEC give the lowest free one from the given number up, hence the
    // comparisons with 200 and 300.
    std::vector<int> copies = {
        ::dup(fd),
        ::dup2(fd, 100),
        ::dup3(fd, 101, O_CLOEXEC),
        ::fcntl(fd, F_DUPFD, 200),
        ::fcntl(fd, F_DUPFD_CLOEXEC, 300),
    };
    EXPECT_EQ(copies[1], 100);
    EXPECT_EQ(copies[2], 101);
    EXPECT_GE(copies[3], 200);
    EXPECT_GE(copies[4], 300);
    ::close(fd); // the copies outlive the original, as open files do
    unsigned value = 0;
    for (int copy : copies) {
        ASSERT_GE(copy, 0);
        EXPECT_EQ(store(copy, ++value), 0) << copy << ": " << std::strerror(errno);
    }
    EXPECT_EQ(stored_values(board), (std::vector<unsigned>{ 1, 2, 3, 4, 5 }));

    // One position in the log for all copies.
    unsigned entry[4];
    // Five events are stored. The first read gives value 1 and says in entry[3] that 4 are left;
    // the next, through another copy, gives value 2 with 3 left. With a position per copy it would
    // give value 1 again.
    ASSERT_EQ(::ioctl(copies[0], kGetEntry, entry), 0);
    EXPECT_EQ(entry[1], 1u);
    EXPECT_EQ(entry[3], 4u);
    ASSERT_EQ(::ioctl(copies[3], kGetEntry, entry), 0);
    EXPECT_EQ(entry[1], 2u);
    EXPECT_EQ(entry[3], 3u);
    for (int copy : copies)
        ::close(copy);
    EXPECT_EQ(board.request_count("diag", kStore), 5u);
}

TEST(SimulatorDescriptors, ANumberReplacedOrClosedBehindTheProgramsBackIsNoNode)
{
    fwtest::TempRoot root;
    Board board;
    board.init();
    const std::string file = root.file("tmp/plain");
    fwtest::write_file(file, "");

    // A regular file copied over the node's number.
    int fd = ::open(board.node_path("diag").c_str(), O_RDWR);
    int plain = ::open(file.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_GE(plain, 0);
    // dup2 closes the node's descriptor and puts the plain file under its number without a close
    // call from the program. Bookkeeping that still took the number for the node would send the
    // ioctl and the write to the driver instead of the file.
    ASSERT_EQ(::dup2(plain, fd), fd);
    EXPECT_EQ(store(fd, 1), -1); // the file's answer (ENOTTY; under qemu-user ENOSYS)
    EXPECT_EQ(::write(fd, "x", 1), 1);
    EXPECT_EQ(fwtest::read_file(file), "x");
    ::close(fd);
    ::close(plain);

    // Closed by range, then the number handed out again by a call that does not come through an
    // open of ours.
    fd = ::open(board.node_path("diag").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::close_range(static_cast<unsigned>(fd), static_cast<unsigned>(fd), 0), 0);
    int p[2];
    // pipe takes the lowest free numbers, so its read end gets the number just closed by
    // close_range. The next line checks that, as the test would prove nothing otherwise.
    ASSERT_EQ(::pipe(p), 0);
    ASSERT_EQ(p[0], fd);
    EXPECT_EQ(store(p[0], 2), -1);
    ::close(p[0]);
    ::close(p[1]);
    EXPECT_EQ(board.request_count("diag", kStore), 0u);
    EXPECT_TRUE(board.events().empty());
}

TEST(SimulatorDescriptors, StreamsOnNodesReachTheDriver)
{
    fwtest::TempRoot root;
    Board board;
    board.init();
    FILE* f = ::fopen(board.node_path("diag").c_str(), "r+");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(board.open_count("diag"), 1u);
    const int fd = ::fileno(f);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(store(fd, 7), 0);
    EXPECT_EQ(stored_values(board), std::vector<unsigned>{ 7 });
    // The event log's driver has no read: the stream reads nothing, not the placeholder text.
    char buf[32];
    errno = 0;
    EXPECT_EQ(std::fread(buf, 1, sizeof buf, f), 0u);
    EXPECT_TRUE(std::ferror(f));
    EXPECT_EQ(errno, EINVAL);
    board.fail_read("diag", ENXIO, 1);
    // Takes away the error mark left by the first read before the second one, which meets the
    // one-time ENXIO.
    std::clearerr(f);
    EXPECT_EQ(std::fread(buf, 1, sizeof buf, f), 0u);
    EXPECT_EQ(errno, ENXIO);
    EXPECT_EQ(std::fclose(f), 0);
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    ASSERT_EQ(p[0], fd);
    EXPECT_EQ(store(p[0], 8), -1); // the number was forgotten with the stream
    ::close(p[0]);
    ::close(p[1]);

    // A stream made from a node's descriptor.
    int node = ::open(board.node_path("diag").c_str(), O_RDWR);
    ASSERT_GE(node, 0);
    FILE* g = ::fdopen(node, "r+");
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(::fileno(g), node);
    EXPECT_EQ(store(::fileno(g), 9), 0);
    board.fail_read("diag", ENXIO, 1);
    errno = 0;
    EXPECT_EQ(std::fgetc(g), EOF);
    EXPECT_EQ(errno, ENXIO);
    EXPECT_EQ(std::fclose(g), 0);
    ASSERT_EQ(::pipe(p), 0);
    ASSERT_EQ(p[0], node);
    EXPECT_EQ(store(p[0], 10), -1);
    ::close(p[0]);
    ::close(p[1]);
    // 8 and 10 went to pipes that had taken over the numbers, so only 7 and 9 are in the log.
    EXPECT_EQ(stored_values(board), (std::vector<unsigned>{ 7, 9 }));
    EXPECT_EQ(board.request_count("diag", kStore), 2u);

    // A node the board lacks cannot be opened as a stream either.
    board.remove_node("diag");
    errno = 0;
    EXPECT_EQ(::fopen(board.node_path("diag").c_str(), "r"), nullptr);
    EXPECT_EQ(errno, ENOENT);
}

TEST(SimulatorDescriptors, ANodeDescriptorInheritedAcrossExecKeepsWorking)
{
    fwtest::TempRoot root;
    Board board;
    board.init();
    // Two descriptors of one node that differ in O_CLOEXEC: exec keeps the first and closes the
    // second. The child program gets both numbers as arguments and has to find the first working
    // and the second gone.
    int kept = ::open(board.node_path("diag").c_str(), O_RDWR);
    int closed = ::open(board.node_path("diag").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(kept, 0);
    ASSERT_GE(closed, 0);
    int out[2];
    ASSERT_EQ(::pipe(out), 0);

    std::vector<std::string> words;
    // The emulator's command, if there is one, is split into words and comes first, so argv[0] is
    // the emulator or, with none, the child program itself.
    std::istringstream emulator(fwtest::emulator());
    for (std::string w; emulator >> w;)
        words.push_back(w);
    words.push_back(fwtest::build_dir() + "/fwtest_node_child");
    words.push_back(std::to_string(kept));
    words.push_back(std::to_string(closed));
    // The pointers go into the strings of words, so words must be complete before they are taken:
    // a later push_back could move the strings. The closing null is what execvp and posix_spawnp
    // need to find the end.
    std::vector<char*> argv;
    for (std::string& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);

    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::dup2(out[1], 1);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    std::string text;
    char buf[256];
    // Reads until the pipe ends, which happens only because this process has closed its own write
    // end. Reading comes before waitpid, so a child with much to print cannot block on a full pipe
    // while the parent waits for it.
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;)
        text.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
    // Compares the first line with its newline. Without a newline find gives npos, npos + 1 wraps
    // to 0 and the comparison is with an empty string, so the check fails.
    EXPECT_EQ(text.substr(0, text.find('\n') + 1), std::to_string(kept) + " 0\n") << text;
    EXPECT_NE(text.find(std::to_string(closed) + " -1\n"), std::string::npos) << text;
    EXPECT_NE(text.find("environment clean\n"), std::string::npos) << text;
    EXPECT_EQ(stored_values(board), std::vector<unsigned>{ static_cast<unsigned>(kept) });

    // The same through posix_spawnp.
    ASSERT_EQ(::pipe(out), 0);
    posix_spawn_file_actions_t actions;
    ASSERT_EQ(::posix_spawn_file_actions_init(&actions), 0);
    ASSERT_EQ(::posix_spawn_file_actions_adddup2(&actions, out[1], 1), 0);
    ASSERT_EQ(::posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ), 0);
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    text.clear();
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;)
        text.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_EQ(text.substr(0, text.find('\n') + 1), std::to_string(kept) + " 0\n") << text;
    EXPECT_NE(text.find("environment clean\n"), std::string::npos) << text;
    EXPECT_EQ(
        stored_values(board), (std::vector<unsigned>{ static_cast<unsigned>(kept), static_cast<unsigned>(kept) }));

    // And this process's own descriptor still serves the node.
    EXPECT_EQ(store(kept, 99), 0);
    ::close(kept);
    ::close(closed);
}

// ---- Boards -----------------------------------------------------------------------------------

TEST(SimulatorBoards, EveryBoardCommandRefusesAFolderInitDidNotMake)
{
    fwtest::TempRoot root;
    const std::string typo = root.path() + "/typo";
    const std::string empty = root.path() + "/empty";
    ASSERT_EQ(::mkdir(empty.c_str(), 0755), 0);
    const char* commands[] = {
        "fault set diag open",
        "fault clear",
        "fault list",
        "event 0x1E0200A1 7",
        "events",
        "events --clear",
        "requests",
        "requests --clear",
        "eeprom dump",
        "eeprom get 0 4",
        "eeprom set 0 AA",
        "eeprom features",
        "eeprom features 8",
        "run -- true",
    };
    // Three folders that are no board: one that does not exist, an empty one, and the test's root,
    // on which this test never calls init. With the 14 commands that makes 42 runs, each to end
    // with code 1 and the same message naming the folder.
    for (const std::string& dir : { typo, empty, root.path() }) {
        for (const char* command : commands) {
            std::string out;
            EXPECT_EQ(fwtest::run_command(fwsim_cmd() + " --root " + dir + " " + command, &out, true), 1)
                << dir << ": " << command;
            EXPECT_EQ(out, "fwsim: " + dir + " is not a simulated board (make one with fwsim init " + dir + ")\n")
                << command;
        }
    }
    EXPECT_FALSE(fwtest::file_exists(typo));
    EXPECT_TRUE(std::filesystem::is_empty(empty));
    // Lists whatever lies in the root apart from the folder made above, and expects nothing, so no
    // command may have left a file or folder there on its way to refusing.
    EXPECT_EQ(std::vector<std::string>{}, [&] {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(root.path()))
            if (e.path().filename() != "empty")
                names.push_back(e.path().filename().string());
        return names;
    }());
}

TEST(SimulatorBoards, TwelveParallelInitsOfOneFolderAllSucceed)
{
    fwtest::TempRoot root;
    const std::string dir = root.path() + "/board";
    std::string out;
    // Each init runs in the background and then its exit code is printed; its own output is thrown
    // away. wait holds the shell until all are done. The order in which they finish does not
    // matter, as twelve equal lines are expected.
    ASSERT_EQ(fwtest::run_command("for i in 1 2 3 4 5 6 7 8 9 10 11 12; do (" + fwsim_cmd() + " init " + dir
                      + " --features 8 >/dev/null 2>&1; echo $?) & done; wait",
                  &out),
        0);
    EXPECT_EQ(out, "0\n0\n0\n0\n0\n0\n0\n0\n0\n0\n0\n0\n");
    Board board(dir);
    EXPECT_TRUE(board.made());
    for (const char* node : { "diag", "eeprom", "rtai_shm" })
        EXPECT_TRUE(board.has_node(node)) << node;
    EXPECT_EQ(fwsim::eeprom::read(board), fwsim::eeprom::factory_image());
    EXPECT_EQ(fwsim::eeprom::feature_list(fwsim::eeprom::features(board)), std::vector<unsigned>{ 8 });
    // No entry with this prefix may be left after the twelve runs. rfind with position 0 looks at
    // the start of the name only.
    for (const auto& e : std::filesystem::directory_iterator(dir))
        EXPECT_EQ(e.path().filename().string().rfind(".fwsim-init", 0), std::string::npos) << e.path();
}

TEST(SimulatorBoards, InitChecksFirstAndMakesTheBoardWholeOrNotAtAll)
{
    fwtest::TempRoot root;
    const std::string fresh = root.path() + "/fresh";
    std::string out;
    // Bit 8 is fine but 200 is beyond 127. The list is checked before anything is created, so the
    // folder does not even exist afterwards.
    EXPECT_EQ(fwtest::run_command(fwsim_cmd() + " init " + fresh + " --features 8,200", &out, true), 1);
    EXPECT_EQ(out, "fwsim: feature bit 200 is not 0-127\n");
    EXPECT_FALSE(fwtest::file_exists(fresh));

    // A board in use keeps its state when a new init of it fails.
    const std::string dir = root.path() + "/board";
    ASSERT_EQ(fwtest::run_command(fwsim_cmd() + " init " + dir), 0);
    Board board(dir);
    // Marks the board with an event and changed EEPROM bytes, so that a failed init that replaced
    // or emptied it would show.
    board.store_event(0x1E0200A1u, 5);
    fwsim::eeprom::write(board, 200, { 10, 0, 0, 1 });
    const auto store = fwsim::eeprom::read(board);
    EXPECT_EQ(fwtest::run_command(fwsim_cmd() + " init " + dir + " --features x", &out, true), 1);
    EXPECT_EQ(out, "fwsim: bad feature list \"x\" (expected bits 0-127 as 8,12,39)\n");
    // The prepare step gets the staged board, not the one in use. It stores an event of value 2
    // there and then throws; init passes the exception on, and the real board still has just its
    // event of value 5.
    EXPECT_THROW(board.init([](Board& staged) {
        staged.store_event(1, 2);
        throw std::runtime_error("no board description");
    }),
        std::runtime_error);
    EXPECT_EQ(fwsim::eeprom::read(board), store);
    ASSERT_EQ(board.events().size(), 1u);
    EXPECT_EQ(board.events()[0].value, 5u);
    EXPECT_TRUE(board.made());
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    // The iterator gives names in no fixed order, so they are sorted before the comparison. The
    // exact list also shows that the failed inits left no extra folder behind.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{ "dev", "flash", "proc", "sbin", "sim", "tmp", "var" }));

    // A new init of it makes it new: the factory EEPROM, no events, no faults, no requests; what
    // a prepare step put on the staged board is there.
    board.fail_open("diag", EIO);
    ASSERT_NO_THROW(board.init([](Board& staged) { fwtest::write_file(staged.state_path("extra"), "x"); }));
    EXPECT_EQ(fwsim::eeprom::read(board), fwsim::eeprom::factory_image());
    EXPECT_TRUE(board.events().empty());
    EXPECT_TRUE(board.faults().empty());
    EXPECT_EQ(fwtest::read_file(board.state_path("extra")), "x");
}

TEST(SimulatorBoards, InitOfAFolderThatIsNoBoardYetKeepsWhatIsThere)
{
    fwtest::TempRoot root;
    const std::string dir = root.path() + "/home";
    // The folder already has dev and sim, names a board uses too, but it was not made by init. The
    // board is put in beside the files that are there.
    fwtest::write_file(dir + "/dev/notes.txt", "my own dev folder\n");
    fwtest::write_file(dir + "/sim/model.txt", "and my own sim folder\n");
    std::string out;
    ASSERT_EQ(fwtest::run_command(fwsim_cmd() + " init " + dir, &out, true), 0) << out;
    EXPECT_EQ(fwtest::read_file(dir + "/dev/notes.txt"), "my own dev folder\n");
    EXPECT_EQ(fwtest::read_file(dir + "/sim/model.txt"), "and my own sim folder\n");
    Board board(dir);
    EXPECT_TRUE(board.made());
    EXPECT_TRUE(board.has_node("diag"));
    EXPECT_EQ(fwsim::eeprom::read(board), fwsim::eeprom::factory_image());

    // Nothing is put through a link or over something that is not a file of an earlier board.
    const std::string linked = root.path() + "/linked", elsewhere = root.path() + "/elsewhere";
    ASSERT_EQ(::mkdir(linked.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(elsewhere.c_str(), 0755), 0);
    // dev is a link to another folder. Init refuses it, and elsewhere staying empty shows that
    // nothing was written through the link before the refusal.
    ASSERT_EQ(::symlink(elsewhere.c_str(), (linked + "/dev").c_str()), 0);
    EXPECT_EQ(fwtest::run_command(fwsim_cmd() + " init " + linked, &out, true), 1);
    EXPECT_EQ(out, "fwsim: " + linked + "/dev is not a folder; no board is made there\n");
    const std::string fifo = root.path() + "/fifo";
    ASSERT_EQ(::mkdir(fifo.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((fifo + "/dev").c_str(), 0755), 0);
    // A fifo stands where init would put the node's file. The refusal must come before the first
    // write, which is why the sim folder is checked to be absent at the end.
    ASSERT_EQ(::mkfifo((fifo + "/dev/diag").c_str(), 0644), 0);
    EXPECT_EQ(fwtest::run_command(fwsim_cmd() + " init " + fifo, &out, true), 1);
    EXPECT_EQ(out, "fwsim: " + fifo + "/dev/diag is in the way and is no regular file; no board is made there\n");
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
    EXPECT_FALSE(Board(linked).made());
    EXPECT_FALSE(Board(fifo).made());
    EXPECT_FALSE(fwtest::file_exists(fifo + "/sim"));
}

// ---- fwsim arguments --------------------------------------------------------------------------

TEST(SimulatorTool, NumbersAreDecimalOrHexadecimalNeverOctal)
{
    fwtest::TempRoot root;
    Board board;
    board.init();
    const std::string fwsim = fwsim_cmd();
    std::string out;
    // 0200 means 200. Read as octal it would be 128, so that byte is checked to hold its factory
    // value still; 0x0C8 is 200 again and reads back the AA.
    ASSERT_EQ(fwtest::run_command(fwsim + " eeprom set 0200 AA", &out, true), 0) << out;
    auto store = fwsim::eeprom::read(board);
    EXPECT_EQ(store[200], 0xAA);
    EXPECT_EQ(store[128], fwsim::eeprom::factory_image()[128]);
    EXPECT_EQ(fwtest::run_command(fwsim + " eeprom get 0x0C8 01", &out), 0);
    EXPECT_EQ(out, "AA\n");
    ASSERT_EQ(fwtest::run_command(fwsim + " event 010 0x10"), 0);
    ASSERT_EQ(board.events().size(), 1u);
    EXPECT_EQ(board.events()[0].code, 10u);
    EXPECT_EQ(board.events()[0].value, 16u);
    ASSERT_EQ(fwtest::run_command(fwsim + " fault set diag 0x80084F00 --errno 010 --times 02"), 0);
    ASSERT_EQ(fwtest::run_command(fwsim + " fault set diag 0x40104F01 --result -0x2000 --errno 0"), 0);
    EXPECT_EQ(fwtest::run_command(fwsim + " fault list", &out), 0);
    EXPECT_EQ(out,
        "diag 0x80084F00 result -1 errno 10 2 more\n"
        "diag 0x40104F01 result -8192 errno 0 until cleared\n");
    // Each of these breaks one rule: a stray letter, 0x without digits, a minus, an exponent, more
    // than 32 bits, a count of zero, and an errno above 4095.
    for (const char* bad : { "eeprom get 08x 1", "eeprom get 0x 1", "eeprom get -1 1", "event 1e3", "event 0x1FFFFFFFF",
             "fault set diag open --times 0", "fault set diag open --errno 4096" }) {
        EXPECT_EQ(fwtest::run_command(fwsim + " " + bad, &out, true), 1) << bad;
        EXPECT_EQ(out.rfind("fwsim: bad ", 0), 0u) << bad << ": " << out;
    }
    EXPECT_EQ(board.faults().size(), 2u);

    // fwctl reads its numbers the same way.
    const std::string file = root.file("tmp/check.txt");
    fwtest::write_file(file, "123456789");
    std::string ten, hex_ten, eight;
    const std::string fwctl = fwtest::program_command("fwctl");
    // The checksums stand in for the parsed seed: 010 must give the result of 10 and of 0xA, and
    // differ from that of 8, the octal reading.
    EXPECT_EQ(fwtest::run_command(fwctl + " crc --seed 010 " + file, &out), 0);
    EXPECT_EQ(fwtest::run_command(fwctl + " crc --seed 10 " + file, &ten), 0);
    EXPECT_EQ(fwtest::run_command(fwctl + " crc --seed 0xA " + file, &hex_ten), 0);
    EXPECT_EQ(fwtest::run_command(fwctl + " crc --seed 8 " + file, &eight), 0);
    EXPECT_EQ(out, ten);
    EXPECT_EQ(out, hex_ten);
    EXPECT_NE(out, eight);
    for (const char* bad : { "0x1FFFFFFFF", "08x", "-1" }) {
        EXPECT_NE(fwtest::run_command(fwctl + " crc --seed " + bad + " " + file, &out, true), 0) << bad;
        EXPECT_NE(out.find("decimal, or hexadecimal after 0x"), std::string::npos) << bad << ": " << out;
    }
}

TEST(SimulatorTool, FaultSetTakesOnlyFaultsThatCanHappen)
{
    fwtest::TempRoot root;
    Board board;
    board.init();
    // On Linux a system call's raw results from -4095 to -1 stand for errors, and the C library
    // turns them into -1 with errno. So -2 and -4095 are refused, while -4096, just below the
    // range, is accepted further down.
    struct Case {
        const char* args;
        const char* message;
    } refused[] = {
        { "nodev open", "fault set: no simulated device \"nodev\" (the name below dev/, e.g. diag)" },
        { "'' open", "fault set: no simulated device \"\" (the name below dev/, e.g. diag)" },
        { "rtf18 open", "fault set: no simulated device \"rtf18\" (the name below dev/, e.g. diag)" },
        { "diag 0x80084F00 --result -2",
            "fault set: result -2 is one no C library call returns (-1 with --errno, 0 or more, or below -4095)" },
        { "diag 0x80084F00 --result -4095",
            "fault set: result -4095 is one no C library call returns (-1 with --errno, 0 or more, or below -4095)" },
        { "diag -1", "fault set: unknown operation -1 (open, fstat, mmap, munmap, read, write or a request number)" },
        { "diag 0x100000000",
            "fault set: unknown operation 0x100000000 (open, fstat, mmap, munmap, read, write or a request number)" },
        { "diag open --result 0", "fault set: --result applies to requests; a failing open answers -1 with --errno" },
    };
    std::string out;
    for (const Case& c : refused) {
        EXPECT_EQ(fwtest::run_command(fwsim_cmd() + " fault set " + c.args, &out, true), 1) << c.args;
        EXPECT_EQ(out, std::string("fwsim: ") + c.message + "\n") << c.args;
    }
    EXPECT_TRUE(board.faults().empty());
    // What is left out gets a default, seen in the list below: result -1, errno 5 and no limit on
    // the number of times. 187 is listed in hexadecimal as 0x000000BB.
    for (const char* args : { "diag 0x80084F00 --result -4096", "rtai_shm 187 --result 0", "eeprom 0x800C5A28" })
        EXPECT_EQ(fwtest::run_command(fwsim_cmd() + " fault set " + args, &out, true), 0) << args << ": " << out;
    EXPECT_EQ(fwtest::run_command(fwsim_cmd() + " fault list", &out), 0);
    EXPECT_EQ(out,
        "diag 0x80084F00 result -4096 errno 5 until cleared\n"
        "rtai_shm 0x000000BB result 0 errno 5 until cleared\n"
        "eeprom 0x800C5A28 result -1 errno 5 until cleared\n");
}

TEST(SimulatorTool, RequestLogCanBeCleared)
{
    fwtest::TempRoot root;
    Board board;
    board.init();
    int fd = ::open(board.node_path("diag").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(store(fd, 3), 0);
    ::close(fd);
    std::string out;
    EXPECT_EQ(fwtest::run_command(fwsim_cmd() + " requests --clear", &out), 0);
    // The record's bytes in the build's native order.
    const unsigned record[2] = { 0x1E0200A1u, 3 };
    EXPECT_EQ(out,
        "diag 0x80084F00 -> 0 " + fwsim::hex(reinterpret_cast<const unsigned char*>(record), sizeof record) + "\n");
    EXPECT_TRUE(board.requests().empty());
    EXPECT_EQ(fwtest::run_command(fwsim_cmd() + " requests", &out), 0);
    EXPECT_EQ(out, "");
}

// ---- The event log ----------------------------------------------------------------------------

TEST(SimulatorEvents, ClearingListsAndRemovesUnderOneLock)
{
    fwtest::TempRoot root;
    Board board;
    board.init();
    board.store_event(0x1E0200A1u, 1);
    std::string out;
    FILE* p = nullptr;
    {
        fwsim::StateLock held(board); // a driver storing an event holds this lock
        // The command is started while the lock is held, so it cannot list the events yet. The
        // second event is then appended straight to the state file as hexadecimal words, the
        // middle one being the code and the last the value.
        p = ::popen((fwsim_cmd() + " events --clear").c_str(), "r");
        ASSERT_NE(p, nullptr);
        ::usleep(300 * 1000); // the command waits for the lock meanwhile
        fwsim::append_text(board.state_path("events"), "00000000 7E0100A7 00000002\n");
    }
    char buf[512];
    // This reading must come after the inner block has ended. With the lock still held the command
    // would wait for it and the read would wait for the command, for ever.
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;)
        out.append(buf, n);
    EXPECT_EQ(::pclose(p), 0);
    EXPECT_NE(out.find("0x1E0200A1 source 0x1E level error number 0x00A1 value 1\n"), std::string::npos) << out;
    // The event stored while the command waited was listed before it was removed.
    EXPECT_NE(out.find("0x7E0100A7 source 0x7E level warning number 0x00A7 value 2\n"), std::string::npos) << out;
    EXPECT_TRUE(board.events().empty());
}

TEST(SimulatorEvents, TenThousandEventsAreReadInOneStepEach)
{
    fwtest::TempRoot root;
    Board board;
    board.init();
    constexpr unsigned kEvents = 10000;
    for (unsigned i = 0; i < kEvents; ++i)
        board.store_event(0x1E0200A1u, i);
    // The time covers starting both programs as well as reading. If each read walked the log from
    // its start, 10000 events would cost about 50 million steps (10000 * 10001 / 2), which a small
    // log would not show.
    auto start = std::chrono::steady_clock::now();
    std::string out;
    ASSERT_EQ(fwtest::run_command(fwsim_cmd() + " run -- " + fwtest::program_command("fwctl") + " events", &out), 0);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    RecordProperty("seconds", std::to_string(seconds));
    std::printf("fwctl events, %u events: %.2f s\n", kEvents, seconds);
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), static_cast<long>(kEvents));
    EXPECT_EQ(out.substr(0, out.find('\n') + 1), "0x1E0200A1  source 0x1E  error    number 0x00A1  value 0\n");
    EXPECT_NE(out.find("value 9999\n"), std::string::npos);
    EXPECT_LT(seconds, 60.0);
}

TEST(SimulatorEvents, ADescriptorStartsOverAfterTheLogWasCleared)
{
    fwtest::TempRoot root;
    Board board;
    board.init();
    for (unsigned i = 1; i <= 3; ++i)
        board.store_event(0x1E0200A1u, i);
    int fd = ::open(board.node_path("diag").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    unsigned entry[4];
    ASSERT_EQ(::ioctl(fd, kGetEntry, entry), 0);
    ASSERT_EQ(::ioctl(fd, kGetEntry, entry), 0);
    EXPECT_EQ(entry[1], 2u);
    EXPECT_EQ(entry[3], 1u);
    board.clear_events();
    errno = 0;
    // The log is empty, so there is no entry to give, though the descriptor had read only two of
    // three.
    EXPECT_EQ(::ioctl(fd, kGetEntry, entry), -1);
    EXPECT_EQ(errno, ENODATA);
    board.store_event(0x7E0100A7u, 40);
    // The new event is the first of the new log. A descriptor that kept its position of 2 would
    // skip it; the read gives it instead, with 0 left.
    ASSERT_EQ(::ioctl(fd, kGetEntry, entry), 0);
    EXPECT_EQ(entry[0], 0x7E0100A7u);
    EXPECT_EQ(entry[1], 40u);
    EXPECT_EQ(entry[3], 0u);
    ::close(fd);
}

} // namespace
