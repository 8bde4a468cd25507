// Device handles, error frames, the shell runner and the diagnostic event logger.
#include "firmware/devhandling.h"
#include "firmware/eventlogger.h"

#include "core/board.h"
#include "fwtest.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <regex>

namespace {

using fwsim::Board;

// Dev keeps the bare pointer to the path and no copy, so the string passed in must outlive the
// handle. That is why callers name their path in a variable first; a temporary would leave fname
// dangling.
Dev handle(const std::string& path)
{
    Dev d{};
    d.fname = const_cast<char*>(path.c_str());
    Dev_init(&d);
    return d;
}

// ---- error frames ----------------------------------------------------------------------------

TEST(ErrInfo, ClearKeepsValuesAndShowPrintsCleared)
{
    // Every byte starts as 0x5A, so a field that comes out as zero or null was really written by
    // ErrInfo_clear and did not just happen to be empty.
    ErrInfo f;
    std::memset(&f, 0x5A, sizeof f);
    // The values become 0, 1000, 2000, -1, 4000 up to 9000. The -1 makes the dump show a signed
    // decimal next to its unsigned hex form, 0xFFFFFFFF.
    for (int i = 0; i < 10; ++i)
        f.values[i] = i == 3 ? -1 : i * 1000;
    ErrInfo_clear(&f);
    EXPECT_EQ(f.error, 0);
    EXPECT_STREQ(f.text, "Kein Fehler");
    EXPECT_EQ(f.description[0], '\0');
    EXPECT_EQ(f.aux[0], 0u);
    EXPECT_EQ(f.aux[1], 0u);
    EXPECT_EQ(f.aux[2], 0u);
    EXPECT_EQ(f.next, nullptr);
    // Unlike the other fields, the values survive the clear: the last one is still 9 * 1000.
    EXPECT_EQ(f.values[9], 9000);

    // A single frame prints no "== frame" heading. The decimal column is padded to ten places and
    // the hex column has eight upper-case digits, so the text is compared exactly.
    std::string out = fwtest::capture_stdout([&] { ErrInfo_show(&f); });
    EXPECT_EQ(out,
        "Fehler   0: Kein Fehler\n"
        "Beschreibung:<>\n"
        " 0:          0 0x00000000\n"
        " 1:       1000 0x000003E8\n"
        " 2:       2000 0x000007D0\n"
        " 3:         -1 0xFFFFFFFF\n"
        " 4:       4000 0x00000FA0\n"
        " 5:       5000 0x00001388\n"
        " 6:       6000 0x00001770\n"
        " 7:       7000 0x00001B58\n"
        " 8:       8000 0x00001F40\n"
        " 9:       9000 0x00002328\n");
}

TEST(ErrInfo, ShowNumbersTheFramesOfAChain)
{
    ErrInfo f[3] = {};
    const char* texts[] = { "eins", "zwei", "drei" };
    for (int i = 0; i < 3; ++i) {
        // Clearing also sets next to null, so it has to come before the frame is filled in, and
        // the links can only be made once the loop is done.
        ErrInfo_clear(&f[i]);
        f[i].error = -(i + 1);
        f[i].text = texts[i];
        std::snprintf(f[i].description, sizeof f[i].description, "frame %d", i);
    }
    // Linked after the loop, because ErrInfo_clear(&f[1]) would have wiped f[1].next. The last
    // frame keeps its null next, which ends the chain.
    f[0].next = &f[1];
    f[1].next = &f[2];
    std::string out = fwtest::capture_stdout([&] { ErrInfo_show(&f[0]); });
    // All three frames carry cleared values, so one block of ten zero lines serves for each of
    // them in the expected text.
    std::string zeros;
    for (int i = 0; i < 10; ++i)
        zeros += " " + std::to_string(i) + ":          0 0x00000000\n";
    // The heading is printed only between frames and counts from the start of the chain: the first
    // frame has none, the second is "frame 1", the third "frame 2".
    EXPECT_EQ(out,
        "Fehler  -1: eins\nBeschreibung:<frame 0>\n" + zeros
            + "== frame 1 ==============\nFehler  -2: zwei\nBeschreibung:<frame 1>\n" + zeros
            + "== frame 2 ==============\nFehler  -3: drei\nBeschreibung:<frame 2>\n" + zeros);
}

// ---- device handles --------------------------------------------------------------------------

TEST(Dev, InitClearsFrameAndClosesNothing)
{
    // Frame and descriptor start with junk, so that Dev_init is seen to overwrite both.
    ErrInfo junk;
    std::memset(&junk, 0x11, sizeof junk);
    Dev d{};
    d.frame = junk;
    // Only a number here, as the test opens nothing itself. Dev_init has to replace it with -1,
    // the mark of a handle that is not open.
    d.fd = 7;
    char name[] = "/x";
    d.fname = name;
    EXPECT_EQ(Dev_init(&d), 0);
    EXPECT_EQ(d.fd, -1);
    // Compared as a pointer: Dev_init leaves the file name alone, so it may be set before the
    // call, as handle() does.
    EXPECT_EQ(d.fname, name);
    EXPECT_STREQ(d.frame.text, "Kein Fehler");
}

TEST(Dev, OpenRegularFileOrDirectoryIsNoCharDevice)
{
    fwtest::TempRoot root;
    std::string file = root.file("plain.txt");
    fwtest::write_file(file, "x");
    // Two ways to miss a character device: the file opens but is of the wrong kind, while the
    // directory already fails in the open itself.
    for (const std::string& path : { file, root.path() }) {
        Dev d = handle(path);
        int rc = 0;
        std::string out;
        // The captures are nested so that both streams of the one call are kept apart: the wrong
        // kind of file is reported on standard output, a failed open on standard error.
        std::string err = fwtest::capture_stderr([&] { out = fwtest::capture_stdout([&] { rc = Dev_open(&d); }); });
        EXPECT_EQ(rc, path == file ? -7 : -2) << path; // a directory cannot be opened read-write
        // After either failure the handle must be back at -1, also for the plain file, which had
        // been opened before its type was checked.
        EXPECT_EQ(d.fd, -1);
        if (path == file) {
            EXPECT_EQ(out, "no char device\n");
            EXPECT_EQ(err, "");
        } else {
            EXPECT_EQ(out, "");
            EXPECT_EQ(err, std::string("Dev_open(): ") + std::strerror(EISDIR) + "\n");
        }
    }
}

TEST(Dev, OpenMissingPathPrintsSystemError)
{
    fwtest::TempRoot root;
    std::string path = root.path() + "/missing";
    // The path lies in a fresh root where nothing was created under that name, so the open fails
    // with ENOENT and gives the same -2 as the directory above.
    Dev d = handle(path);
    int rc = 0;
    std::string err = fwtest::capture_stderr([&] { rc = Dev_open(&d); });
    EXPECT_EQ(rc, -2);
    EXPECT_EQ(d.fd, -1);
    EXPECT_EQ(err, std::string("Dev_open(): ") + std::strerror(ENOENT) + "\n");
}

// Descriptors of this process open on `target`.
int open_on(const std::string& target)
{
    int n = 0;
    // Looks at descriptors 0 to 1023 only; one with a higher number would not be counted.
    for (int fd = 0; fd < 1024; ++fd) {
        char link[64], dest[256];
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        // readlink does not terminate its result, so the string is built from the returned length.
        // A closed descriptor gives -1 and is passed over by the len > 0 check.
        ssize_t len = ::readlink(link, dest, sizeof dest - 1);
        if (len > 0 && std::string(dest, static_cast<size_t>(len)) == target)
            ++n;
    }
    return n;
}

TEST(Dev, OpenCharDeviceReopensWithoutLeakAndClosesTwice)
{
    fwtest::TempRoot root;
    fwsim::Board board;
    board.init();
    std::string node = board.node_path("diag");
    Dev d = handle(node);
    // An opened simulated node shows up in /proc as a descriptor on /dev/null. The count is taken
    // beforehand because the process may hold others on it already, such as a redirected standard
    // input.
    int before = open_on("/dev/null");
    ASSERT_EQ(Dev_open(&d), 0);
    EXPECT_EQ(open_on("/dev/null"), before + 1);
    // Opening a handle that is already open must give up the old descriptor: the board has counted
    // two opens, yet only one more descriptor than before exists.
    ASSERT_EQ(Dev_open(&d), 0);
    EXPECT_GE(d.fd, 0);
    EXPECT_EQ(open_on("/dev/null"), before + 1);
    EXPECT_EQ(board.open_count("diag"), 2u);
    EXPECT_EQ(Dev_close(&d), 0);
    EXPECT_EQ(d.fd, -1);
    // Closing again is allowed: the first close left fd at -1, and the second returns 0 and does
    // not disturb any other descriptor on /dev/null.
    EXPECT_EQ(Dev_close(&d), 0);
    EXPECT_EQ(open_on("/dev/null"), before);
}

TEST(Dev, StatusQueryFailureClosesTheHandle)
{
    fwtest::TempRoot root;
    Board board;
    board.init();
    // Lets the open succeed and fails the one status query after it with EIO, so Dev_open has a
    // live descriptor in hand when it has to give up.
    board.fail_fstat("diag", EIO, 1);
    std::string path = board.node_path("diag");
    Dev d = handle(path);
    // Counted after the board is set up, so that the comparison at the end covers only what
    // Dev_open leaves behind.
    int before = fwtest::open_fd_count();
    int rc = 0;
    std::string out = fwtest::capture_stdout([&] { rc = Dev_open(&d); });
    EXPECT_EQ(rc, -1);
    // The message is the one for a wrong file type; only the result tells the cases apart, -1 here
    // and -7 for a plain file.
    EXPECT_EQ(out, "no char device\n");
    EXPECT_EQ(d.fd, -1);
    EXPECT_EQ(fwtest::open_fd_count(), before);
}

TEST(DevDeathTest, OpenWithoutFileNameAsserts)
{
    Dev d{};
    Dev_init(&d);
    // Dev{} leaves fname null and Dev_init does not fill it in. EXPECT_DEATH runs the call in a
    // child process and matches its standard error against the pattern, hence the escaped
    // parentheses and the open line number.
    EXPECT_DEATH(Dev_open(&d), "DevHandling:[0-9]+: Dev_open: Assertion `me->fname != \\(\\(void \\*\\)0\\)' failed");
}

// ---- shell runner ----------------------------------------------------------------------------

TEST(MlvSystem, ResultFollowsExitStatusAndSignal)
{
    // Any failure is folded into -1: exit 1 and exit 255 are not told apart, and neither is a
    // shell ended by a signal. In the kill commands $$ is the shell's own process id, so the shell
    // itself dies and not a child of it.
    struct Case {
        const char* command;
        int expected;
    } cases[] = {
        { "exit 0", 0 },
        { "true", 0 },
        { "exit 1", -1 },
        { "exit 255", -1 },
        { "kill -9 $$", -1 },
        { "kill -TERM $$", -1 },
    };
    for (const Case& c : cases)
        EXPECT_EQ(mlv_system(c.command), c.expected) << c.command;
}

// ---- event logger ----------------------------------------------------------------------------

// The location line of a report: the source's path in the repository, the function, the line,
// printed as perror prints, then the message the same way.
std::string report_pattern(const char* function, const char* message)
{
    // The message goes into the expression unescaped, so it must not hold regex characters that
    // mean something else. Callers pass it with its own line feed, which puts the ": error text"
    // of the second print on a line by itself. The line number and error texts are left open.
    return std::string("^userspace/diag/eventlogger\\.cpp, ") + function + ", [0-9]+\n: [^\n]+\n" + message
        + ": [^\n]+\n$";
}

TEST(EventLogger, StoreBeforeInitReportsAndIssuesNoRequest)
{
    fwtest::TempRoot root;
    Board board;
    board.init();
    // Preset to the success value, so that the -1 checked below must come from the call.
    int rc = 0;
    std::string err = fwtest::capture_stderr([&] { rc = diag_EventloggerStore(0x1E0200A1u, 0); });
    EXPECT_EQ(rc, -1);
    EXPECT_TRUE(std::regex_match(err, std::regex(report_pattern("diag_EventloggerStore", "nicht Initialisiert\n"))))
        << err;
    // The refusal has to happen before the driver is involved, so the board sees neither a request
    // nor an event.
    EXPECT_TRUE(board.requests().empty());
    EXPECT_TRUE(board.events().empty());
}

TEST(EventLogger, CheckOnlyOperationsBeforeAndAfterInit)
{
    fwtest::TempRoot root;
    Board board;
    board.init();
    using Op = int (*)();
    // The lambdas capture nothing and so convert to plain function pointers. Their order must
    // match names[] below, since both loops pair them by index.
    Op ops[] = {
        [] { return diag_EventloggerSetLevel(5); },
        [] { return diag_EventloggerGetLevel(1); },
        [] { return diag_EventloggerGetSegment(1, 2, 3); },
        [] { return diag_EventloggerGetSize(4); },
        [] { return diag_EventloggerReset(); },
    };
    const char* names[] = { "diag_EventloggerSetLevel", "diag_EventloggerGetLevel", "diag_EventloggerGetSegment",
        "diag_EventloggerGetSize", "diag_EventloggerReset" };
    // This round must run before InitFirmware: each operation has to fail and name itself in its
    // report.
    for (int i = 0; i < 5; ++i) {
        int rc = 0;
        std::string err = fwtest::capture_stderr([&] { rc = ops[i](); });
        EXPECT_EQ(rc, -1) << names[i];
        EXPECT_TRUE(std::regex_match(err, std::regex(report_pattern(names[i], "nicht Initialisiert\n")))) << err;
    }
    ASSERT_EQ(InitFirmware(), 0);
    // The same calls now succeed silently. rc starts at -1 this time, so that the 0 has to come
    // from the operation.
    for (int i = 0; i < 5; ++i) {
        int rc = -1;
        std::string err = fwtest::capture_stderr([&] { rc = ops[i](); });
        EXPECT_EQ(rc, 0) << names[i];
        EXPECT_EQ(err, "");
    }
    // Even after initialisation these operations send nothing to the driver: their 0 says only
    // that the logger is initialised, not that a level was set or the log was reset.
    EXPECT_TRUE(board.requests().empty());
}

TEST(EventLogger, InitOpensOnceAndKeepsTheHandle)
{
    fwtest::TempRoot root;
    Board board;
    board.init();
    // The flag must start at 0, or the 1 after InitFirmware would prove nothing.
    EXPECT_EQ(bInitialized, 0);
    ASSERT_EQ(InitFirmware(), 0);
    EXPECT_EQ(bInitialized, 1);
    EXPECT_GE(cDiag.fd, 0);
    // The handle is opened under the node's path on the board, while the constant checked next
    // still reads "/dev/diag"; do not expect the two to be equal under test.
    EXPECT_EQ(std::string(cDiag.fname), board.node_path("diag"));
    EXPECT_STREQ(FILENAME_EVENTLOGGER, "/dev/diag");
    int fd = cDiag.fd;
    // A second initialisation reports success without opening again: the descriptor is the same
    // and the board still counts one open.
    EXPECT_EQ(diag_EventloggerInit(), 0);
    EXPECT_EQ(cDiag.fd, fd);
    EXPECT_EQ(board.open_count("diag"), 1u);
}

TEST(EventLogger, InitWithoutNodeFailsAndLaterSucceeds)
{
    fwtest::TempRoot root;
    Board board;
    board.init();
    // Without its node the device open fails with ENOENT, which InitFirmware passes on as -1 after
    // Dev_open has printed the reason.
    board.remove_node("diag");
    int rc = 0;
    std::string err = fwtest::capture_stderr([&] { rc = InitFirmware(); });
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(bInitialized, 0);
    EXPECT_EQ(err, std::string("Dev_open(): ") + std::strerror(ENOENT) + "\n");
    // Since the failed attempt left the flag at 0, the next call tries the open afresh and works
    // once the node is back.
    board.add_node("diag");
    EXPECT_EQ(InitFirmware(), 0);
    EXPECT_EQ(bInitialized, 1);
}

TEST(EventLogger, InitFailsWhenTheOpenIsRefused)
{
    fwtest::TempRoot root;
    Board board;
    board.init();
    // The refusal counts for one open only, so the first initialisation fails and the second one,
    // without any further preparation, succeeds.
    board.fail_open("diag", EACCES, 1);
    std::string err = fwtest::capture_stderr([] { EXPECT_EQ(diag_EventloggerInit(), -1); });
    EXPECT_EQ(err, std::string("Dev_open(): ") + std::strerror(EACCES) + "\n");
    EXPECT_EQ(diag_EventloggerInit(), 0);
}

TEST(EventLogger, StoreReachesTheDriverAsItsRecord)
{
    fwtest::TempRoot root;
    Board board;
    board.init();
    ASSERT_EQ(InitFirmware(), 0);
    EXPECT_EQ(diag_EventloggerStore(0x1E0200A1u, 0), 0);
    // A second record with high bits set in both words shows that code and value pass through as
    // full 32-bit unsigned numbers and that the order of the calls is kept.
    EXPECT_EQ(diag_EventloggerStore(0x7E0200A7u, 0xFFFF7FFFu), 0);
    auto reqs = board.requests("diag");
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].request, 0x80084F00ul);
    // The record is two 32-bit words, the code first and then the value: 8 bytes in all.
    ASSERT_EQ(reqs[0].record.size(), 8u);
    // Compared in the byte order of the machine running the test. A little-endian host stores the
    // code as A1 00 02 1E, so a fixed byte image would fail there.
    unsigned int native[2] = { 0x1E0200A1u, 0 };
    EXPECT_EQ(std::memcmp(reqs[0].record.data(), native, 8), 0);
    if constexpr (std::endian::native == std::endian::big) {
        // The controller's byte image of the record.
        const std::vector<unsigned char> image = { 0x1E, 0x02, 0x00, 0xA1, 0x00, 0x00, 0x00, 0x00 };
        EXPECT_EQ(reqs[0].record, image);
    }
    auto events = board.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].code, 0x1E0200A1u);
    EXPECT_EQ(events[0].value, 0u);
    EXPECT_EQ(events[1].code, 0x7E0200A7u);
    EXPECT_EQ(events[1].value, 0xFFFF7FFFu);
}

TEST(EventLogger, RefusedStoreAndGetEntryReport)
{
    fwtest::TempRoot root;
    Board board;
    board.init();
    ASSERT_EQ(InitFirmware(), 0);
    // The next store request answers -1 with EIO, once. The later GetEntry is not touched by it
    // and fails for a reason of its own.
    board.fail_request("diag", DIAG_IOC_EVENTLOGGER_STORE, -1, EIO, 1);
    int rc = 0;
    std::string err = fwtest::capture_stderr([&] { rc = diag_EventloggerStore(1, 2); });
    EXPECT_EQ(rc, -1);
    EXPECT_TRUE(std::regex_match(err,
        std::regex(
            report_pattern("diag_EventloggerStore", "Interne Fehlermeldung von ioctl DIAG_IOC_EVENTLOGGER_STORE\n"))))
        << err;
    // The system's error text must still be that of the ioctl, although the location line was
    // printed before it.
    EXPECT_NE(err.find(std::strerror(EIO)), std::string::npos);
    EXPECT_TRUE(board.events().empty());

    // Distinct start values make it visible whether a failed call has written to its outputs.
    unsigned entry[3] = { 7, 8, 9 }, more = 5;
    err = fwtest::capture_stderr([&] { rc = diag_EventloggerGetEntry(entry, &more); });
    EXPECT_EQ(rc, -1); // the log is empty
    EXPECT_TRUE(std::regex_match(err,
        std::regex(report_pattern(
            "diag_EventloggerGetEntry", "Interne Fehlermeldung von ioctl DIAG_IOC_EVENTLOGGER_GETENTRY\n"))))
        << err;
    EXPECT_EQ(entry[0], 7u); // written only on success
    EXPECT_EQ(more, 5u);
}

TEST(EventLogger, GetEntryHandsOutStoredEventsInOrder)
{
    fwtest::TempRoot root;
    Board board;
    board.init();
    // The events are put straight into the simulated log, before the logger is initialised, so
    // reading them back does not depend on the store path.
    board.store_event(0x1E0200A4u, 0x1234);
    board.store_event(0x6B0000BAu, 5);
    ASSERT_EQ(InitFirmware(), 0);
    // Left without values on purpose: a successful call has to fill in what is read, and ASSERT
    // ends the test before the reads if the call fails.
    unsigned entry[3], more;
    ASSERT_EQ(diag_EventloggerGetEntry(entry, &more), 0);
    EXPECT_EQ(entry[0], 0x1E0200A4u);
    EXPECT_EQ(entry[1], 0x1234u);
    // After the first of two events more is 1, after the last it is 0. With two events this does
    // not settle whether it is a count or a flag.
    EXPECT_EQ(more, 1u);
    ASSERT_EQ(diag_EventloggerGetEntry(entry, &more), 0);
    EXPECT_EQ(entry[0], 0x6B0000BAu);
    EXPECT_EQ(entry[1], 5u);
    EXPECT_EQ(more, 0u);
    // One driver request per entry handed out, with no extra query for the number that remains.
    EXPECT_EQ(board.request_count("diag", DIAG_IOC_EVENTLOGGER_GETENTRY), 2u);
}

TEST(EventLogger, UnknownRequestIsRefusedByTheDriver)
{
    fwtest::TempRoot root;
    Board board;
    board.init();
    ASSERT_EQ(InitFirmware(), 0);
    errno = 0;
    // Goes past the logger to the descriptor it opened, to check the simulated driver itself.
    // errno is cleared first so that ENOTTY can only come from this call.
    EXPECT_EQ(::ioctl(cDiag.fd, 0x40044F02u, nullptr), -1);
    EXPECT_EQ(errno, ENOTTY);
}

} // namespace

namespace {

// Calls on simulated nodes that succeed leave errno as it was, as system calls do.
TEST(Simulator, SuccessfulCallsLeaveErrnoAlone)
{
    fwtest::TempRoot root;
    fwsim::Board board;
    board.init();
    std::string node = board.node_path("diag");
    // A marker value that none of these calls would set, so any write to errno shows up in the
    // checks that follow.
    errno = 1234;
    int fd = ::open(node.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(errno, 1234);
    struct stat st;
    EXPECT_EQ(::fstat(fd, &st), 0);
    EXPECT_EQ(errno, 1234);
    unsigned int record[2] = { 0x1E0200A1u, 0 };
    EXPECT_EQ(::ioctl(fd, DIAG_IOC_EVENTLOGGER_STORE, record), 0);
    EXPECT_EQ(errno, 1234);
    // The counterpart to the calls above: a refused request does replace the marker.
    EXPECT_EQ(::ioctl(fd, 0x40044F02u, record), -1);
    EXPECT_EQ(errno, ENOTTY);
    ::close(fd);
}

} // namespace

namespace {

// Every entry point through which a program may open a file reaches the simulated node.
TEST(Simulator, EveryOpenEntryPointOpensTheNode)
{
    fwtest::TempRoot root;
    fwsim::Board board;
    board.init();
    const std::string node = board.node_path("diag");
    const char* path = node.c_str();
    using Open = int (*)(const char*, int, ...);
    using OpenAt = int (*)(int, const char*, int, ...);
    using Creat = int (*)(const char*, mode_t);
    // The functions have different signatures, so each entry brings a lambda that casts the
    // looked-up address to the right type before calling it. A wrong cast would pass the arguments
    // in the wrong places.
    struct Case {
        const char* name;
        int (*call)(void* fn, const char* path);
    } cases[] = {
        { "open", [](void* f, const char* p) { return reinterpret_cast<Open>(f)(p, O_RDWR); } },
        { "open64", [](void* f, const char* p) { return reinterpret_cast<Open>(f)(p, O_RDWR); } },
        { "__open", [](void* f, const char* p) { return reinterpret_cast<Open>(f)(p, O_RDWR); } },
        { "__open64", [](void* f, const char* p) { return reinterpret_cast<Open>(f)(p, O_RDWR); } },
        { "__open_2", [](void* f, const char* p) { return reinterpret_cast<Open>(f)(p, O_RDWR); } },
        { "__open64_2", [](void* f, const char* p) { return reinterpret_cast<Open>(f)(p, O_RDWR); } },
        { "openat", [](void* f, const char* p) { return reinterpret_cast<OpenAt>(f)(AT_FDCWD, p, O_RDWR); } },
        { "openat64", [](void* f, const char* p) { return reinterpret_cast<OpenAt>(f)(AT_FDCWD, p, O_RDWR); } },
        { "__openat_2", [](void* f, const char* p) { return reinterpret_cast<OpenAt>(f)(AT_FDCWD, p, O_RDWR); } },
        { "__openat64_2", [](void* f, const char* p) { return reinterpret_cast<OpenAt>(f)(AT_FDCWD, p, O_RDWR); } },
        { "creat", [](void* f, const char* p) { return reinterpret_cast<Creat>(f)(p, 0644); } },
        { "creat64", [](void* f, const char* p) { return reinterpret_cast<Creat>(f)(p, 0644); } },
    };
    std::size_t opens = 0;
    for (const Case& c : cases) {
        // Looked up by name at run time, which finds the definition the process would really use
        // and also reaches names that the headers may not declare.
        void* fn = ::dlsym(RTLD_DEFAULT, c.name);
        ASSERT_NE(fn, nullptr) << c.name;
        int fd = c.call(fn, path);
        ASSERT_GE(fd, 0) << c.name;
        struct stat st;
        EXPECT_EQ(::fstat(fd, &st), 0) << c.name;
        // The path on disk is a plain placeholder file, so seeing a character device here proves
        // that the descriptor belongs to the simulated node.
        EXPECT_TRUE(S_ISCHR(st.st_mode)) << c.name;
        // Each entry point must be counted exactly once; one that calls another inside the
        // simulator could otherwise raise the count by two.
        EXPECT_EQ(board.open_count("diag"), ++opens) << c.name;
        ::close(fd);
    }
    // The placeholder was never opened itself (creat would have emptied it).
    struct stat st;
    // Queried by path, so this reads the placeholder. Its text "simulated diag\n" is 15 bytes
    // long; a creat that got through would have left 0.
    ASSERT_EQ(::stat(path, &st), 0);
    EXPECT_EQ(st.st_size, static_cast<off_t>(std::strlen("simulated diag\n")));
}

// Status queries of older and 64-bit-time programs, reads and writes can be made to fail too.
TEST(Simulator, FaultsOnStatusQueriesReadsAndWrites)
{
    fwtest::TempRoot root;
    fwsim::Board board;
    board.init();
    int fd = ::open(board.node_path("diag").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);

    using Fxstat = int (*)(int, int, void*);
    using Fstat = int (*)(int, void*);
    // Fetched by name, because a program compiled against current headers would not normally call
    // these two variants itself.
    auto fxstat64 = reinterpret_cast<Fxstat>(::dlsym(RTLD_DEFAULT, "__fxstat64"));
    auto fstat_time64 = reinterpret_cast<Fstat>(::dlsym(RTLD_DEFAULT, "__fstat64_time64"));
    ASSERT_NE(fxstat64, nullptr);
    ASSERT_NE(fstat_time64, nullptr);
    // Raw aligned storage, as the variants fill structures of different layouts; the contents are
    // not looked at, only the results.
    alignas(16) unsigned char st[512];
    EXPECT_EQ(fstat_time64(fd, st), 0);
    // Two faults shared by all status queries on the node: __fxstat64 uses up the first and
    // __fstat64_time64 the second, so the third query further down succeeds again.
    board.fail_fstat("diag", EBADF, 2);
    errno = 0;
    EXPECT_EQ(fxstat64(3, fd, st), -1);
    EXPECT_EQ(errno, EBADF);
    errno = 0;
    EXPECT_EQ(fstat_time64(fd, st), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(fstat_time64(fd, st), 0);

    // The event log's driver reads and writes nothing (EINVAL); a fault answers its own errno.
    char buf[4] = {};
    errno = 0;
    EXPECT_EQ(::read(fd, buf, sizeof buf), -1);
    EXPECT_EQ(errno, EINVAL);
    // Read and write faults are kept apart, each for one call. The write after the faulty one
    // therefore gets the driver's usual EINVAL again.
    board.fail_read("diag", EAGAIN, 1);
    board.fail_write("diag", ENOSPC, 1);
    errno = 0;
    EXPECT_EQ(::read(fd, buf, sizeof buf), -1);
    EXPECT_EQ(errno, EAGAIN);
    errno = 0;
    EXPECT_EQ(::write(fd, buf, sizeof buf), -1);
    EXPECT_EQ(errno, ENOSPC);
    errno = 0;
    EXPECT_EQ(::write(fd, buf, sizeof buf), -1);
    EXPECT_EQ(errno, EINVAL);
    // Every fault that was set has been used up; one left over would mean that a call never
    // reached the simulator.
    EXPECT_TRUE(board.faults().empty());
    ::close(fd);
}

} // namespace
