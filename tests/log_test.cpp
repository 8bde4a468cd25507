// The levelled logger: threshold, level table, line format, date prefix, stream checks, system
// log output and hex dumps.
#include "firmware/log.h"

#include "fwtest.h"
#include "runtime_support.h"
#include "syslog_capture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>
#include <ctime>
#include <regex>
#include <string>
#include <utility>

namespace {

// What the logger writes to a fresh stream while `fn` runs.
template <class F> std::string on_stream(F&& fn)
{
    return runtime_test::logged_on_stream(std::forward<F>(fn));
}

TEST(Log, NothingIsEmittedBeforeAThresholdIsSet)
{
    // Relies on a process in which no earlier test has set a threshold or chosen an output,
    // because the logger keeps both for the whole process.
    syslog_capture::clear();
    errno = 0;
    logg(13, "x");
    EXPECT_TRUE(syslog_capture::messages.empty()); // the initial output is the system log
    EXPECT_EQ(on_stream([] { logg(13, "x"); }), "");
    // Level 13 passes threshold 13, so the same call that was silent above now writes its line.
    log_set_level(13);
    EXPECT_EQ(on_stream([] { logg(13, "x"); }), "ERROR   x\n");
}

TEST(Log, LineFormatOfEveryLevel)
{
    // Higher than every level in the table, so that even the undefined level 25 passes the
    // threshold.
    log_set_level(30);
    log_date(0);
    struct Case {
        int level;
        const char* line;
    };
    // Defined level names are padded to eight columns. Numbers outside 13 to 19, negative ones
    // included, share the label "not defined" followed by two blanks.
    const Case cases[] = {
        { 13, "ERROR   run 5\n" },
        { 14, "Warn    run 5\n" },
        { 15, "notice  run 5\n" },
        { 16, "info    run 5\n" },
        { 17, "debug   run 5\n" },
        { 18, "dump    run 5\n" },
        { 19, "ldump   run 5\n" },
        { 25, "not defined  run 5\n" },
        { -3, "not defined  run 5\n" },
    };
    for (const Case& c : cases) {
        // A leftover errno would add an error suffix to the line and change its spacing, so it is
        // cleared before each call. The check afterwards shows that logging itself leaves no error
        // behind.
        errno = 0;
        EXPECT_EQ(on_stream([&] { logg(c.level, "run %d", 5); }), c.line) << c.level;
        EXPECT_EQ(errno, 0);
    }
}

TEST(Log, ThresholdIsInclusive)
{
    log_set_level(17);
    errno = 0;
    EXPECT_EQ(on_stream([] {
        logg(17, "shown");
        logg(18, "hidden");
        logg(19, "hidden");
    }),
        "debug   shown\n");
}

TEST(Log, LeftOverErrnoShowsOnEveryLineUntilCleared)
{
    log_set_level(17);
    errno = 2;
    std::string text = on_stream([] {
        logg(16, "run %d", 5);
        logg(16, "%s again", "and");
    });
    // With the suffix the label is followed by one blank less: "info" has three here and four in
    // the line without an error.
    EXPECT_EQ(text,
        "info   run 5\t[errno 2: No such file or directory]\n"
        "info   and again\t[errno 2: No such file or directory]\n");
    EXPECT_EQ(errno, 2); // logging neither saves nor clears it
    errno = 0;
    EXPECT_EQ(on_stream([] { logg(16, "run %d", 5); }), "info    run 5\n");
}

TEST(Log, NullFormatIsReportedAtLevelError)
{
    log_set_level(16);
    errno = 0;
    // The line is labelled ERROR although the caller asked for level 16.
    EXPECT_EQ(on_stream([] { logg(16, nullptr); }), "ERROR   LOGGING-FEHLER: formatstring nicht definiert!\n");
    // The threshold is tested with the caller's level.
    log_set_level(15);
    EXPECT_EQ(on_stream([] { logg(16, nullptr); }), "");
}

TEST(Log, DatePrefixOnStreams)
{
    log_set_level(17);
    log_date(1);
    errno = 0;
    // The clock may move on while the line is written, so every second between before and after is
    // accepted as the printed time.
    std::time_t before = std::time(nullptr);
    std::string text = on_stream([] { logg(16, "run %d", 5); });
    std::time_t after = std::time(nullptr);
    log_date(0);
    EXPECT_EQ(errno, 0);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(text, m, std::regex("(\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d) info    run 5\n")))
        << text;
    bool matches_now = false;
    for (std::time_t t = before; t <= after; ++t) {
        std::tm tm{};
        localtime_r(&t, &tm);
        char expected[64];
        std::snprintf(expected, sizeof expected, "%d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
            tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
        matches_now = matches_now || m[1] == expected;
    }
    EXPECT_TRUE(matches_now) << m[1];
}

// A message of any length is written whole, in one piece: the line format is cut at 1055
// characters, the expanded arguments are not.
TEST(Log, LongMessagesAreWrittenWhole)
{
    log_set_level(17);
    // The lengths lie well above the 1055 characters that limit the line format, and the last is
    // large enough to show any fixed buffer of ordinary size.
    for (std::size_t size : { std::size_t{ 2030 }, std::size_t{ 2100 }, std::size_t{ 100000 } }) {
        std::string long_text(size, 'x');
        // A different last character makes a lost tail visible; a run of equal characters would
        // only show a wrong length.
        long_text.back() = 'y';
        for (int date : { 0, 1 }) {
            log_date(date);
            errno = 0;
            std::string text = on_stream([&] { logg(16, "big %s end", long_text.c_str()); });
            std::string expected = "info    big " + long_text + " end\n";
            // Guards the subtraction below: with a shorter text the unsigned difference would wrap
            // and substr would throw instead of reporting a failed check.
            ASSERT_GE(text.size(), expected.size()) << size;
            EXPECT_EQ(text.substr(text.size() - expected.size()), expected) << size;
            // The date prefix is 19 characters plus one blank, 20 in all.
            EXPECT_EQ(text.size(), expected.size() + (date ? 20u : 0u)) << size;
        }
    }
    log_date(0);
}

TEST(Log, SystemLogGetsTheLevelsPriorityWithoutDateOrNewline)
{
    log_set_level(30);
    // Switched on deliberately, to show that the date is left out of system log messages.
    log_date(1);
    errno = 0;
    log_to_syslog("rts", LOG_PID, LOG_LOCAL6);
    ASSERT_EQ(syslog_capture::opens.size(), 1u);
    EXPECT_EQ(syslog_capture::opens[0].ident, "rts");
    // The values are those of LOG_PID, 1, and LOG_LOCAL6, 22 << 3 = 176, passed through unchanged.
    EXPECT_EQ(syslog_capture::opens[0].option, 1);
    EXPECT_EQ(syslog_capture::opens[0].facility, 176);
    syslog_capture::clear();
    // Levels 13 to 17 map to level - 10, for example 16 to 6, which is LOG_INFO. Levels 18 and 19
    // stay at 7, the lowest system log priority, and an undefined level gets 0.
    const std::pair<int, int> priorities[]
        = { { 13, 3 }, { 14, 4 }, { 15, 5 }, { 16, 6 }, { 17, 7 }, { 18, 7 }, { 19, 7 }, { 25, 0 } };
    for (auto [level, priority] : priorities)
        logg(level, "run %d", 5);
    ASSERT_EQ(syslog_capture::messages.size(), 8u);
    for (std::size_t i = 0; i < 8; ++i)
        EXPECT_EQ(syslog_capture::messages[i].priority, priorities[i].second) << priorities[i].first;
    EXPECT_EQ(syslog_capture::messages[0].text, "ERROR   run 5");
    EXPECT_EQ(syslog_capture::messages[3].text, "info    run 5");
    EXPECT_EQ(syslog_capture::messages[7].text, "not defined  run 5");
    // The errno suffix is also part of system log messages and, as on streams, errno itself is
    // kept.
    errno = 13;
    logg(16, "denied");
    EXPECT_EQ(syslog_capture::messages.back().text, "info   denied\t[errno 13: Permission denied]");
    EXPECT_EQ(errno, 13);
    log_date(0);
}

TEST(Log, SystemLogIsTheInitialOutput)
{
    syslog_capture::clear();
    // Like the first test this needs a process in which no output has been chosen yet. The empty
    // list of opens shows that the logger gets by without openlog.
    log_set_level(16);
    errno = 0;
    logg(16, "first");
    ASSERT_EQ(syslog_capture::messages.size(), 1u);
    EXPECT_EQ(syslog_capture::messages[0].priority, 6);
    EXPECT_EQ(syslog_capture::messages[0].text, "info    first");
    EXPECT_TRUE(syslog_capture::opens.empty());
}

TEST(Log, OpeningTheSystemLogReportsErrno)
{
    struct Case {
        int before; // errno before the call
        int after; // errno that openlog leaves
        int threshold;
        const char* printed;
    };
    // An error that existed before the call gives two lines. Of the errors left by the call, 13 is
    // printed at threshold 17, whereas 9 needs the higher threshold 18 to show.
    const Case cases[] = {
        { 0, 0, 17, "" },
        { 2, 0, 17,
            "openlog: error *before* opening: No such file or directory\nopenlog: No such file or directory\n" },
        { 0, 9, 17, "" },
        { 0, 9, 18, "openlog: Bad file descriptor\n" },
        { 0, 13, 17, "openlog: Permission denied\n" },
    };
    for (const Case& c : cases) {
        log_set_level(c.threshold);
        syslog_capture::openlog_errno = c.after;
        std::string printed = fwtest::capture_stderr([&] {
            // Set inside the capture, directly before the call, so that the work of redirecting
            // standard error cannot change it.
            errno = c.before;
            log_to_syslog("rts", 0, LOG_USER);
        });
        EXPECT_EQ(printed, c.printed) << c.before << " " << c.after << " " << c.threshold;
        // The system log is the output in every case.
        syslog_capture::clear();
        errno = 0;
        logg(13, "here");
        ASSERT_EQ(syslog_capture::messages.size(), 1u);
        EXPECT_EQ(syslog_capture::messages[0].text, "ERROR   here");
    }
    // The setting is global to the capture, so it is put back for later tests in the same process.
    syslog_capture::openlog_errno = 0;
}

TEST(Log, NullStreamFallsBackToStandardError)
{
    log_set_level(17);
    errno = 0;
    int rc = 0;
    std::string printed = fwtest::capture_stderr([&] {
        // The answer 1 reports the refused stream, but logging goes on: standard error takes over
        // and receives the next line.
        rc = log_set_stream(nullptr);
        logg(16, "after");
    });
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(printed, "Fehler Log-Datenstrom: Ungueltige Log-Strom\ninfo    after\n");
}

TEST(Log, StreamInErrorIsRefused)
{
    fwtest::TempRoot root;
    std::string path = root.file("log.txt");
    fwtest::write_file(path, "");
    FILE* f = std::fopen(path.c_str(), "r");
    ASSERT_NE(f, nullptr);
    std::fputc('x', f); // writing a read-only stream sets its error indicator
    ASSERT_TRUE(std::ferror(f));
    log_set_level(17);
    int rc = 0, after = -1;
    std::string printed = fwtest::capture_stderr([&] {
        // The complaint takes its text from errno, so the value is set by hand to make the text
        // predictable. The complaint then clears errno, which is why the following line carries no
        // suffix.
        errno = EBADF;
        rc = log_set_stream(f);
        // Saved at once, because later calls inside the capture may change errno.
        after = errno;
        errno = 0;
        logg(16, "to stderr");
    });
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(after, 0);
    EXPECT_EQ(printed, "Fehler Log-Datenstrom: Bad file descriptor\ninfo    to stderr\n");
    std::fclose(f);
}

TEST(Log, StreamThatFailsIsNotReplaced)
{
    // Every write to /dev/full fails with ENOSPC. This stream is buffered, so the formatted output
    // succeeds at first and the error only appears at the flush.
    FILE* full = std::fopen("/dev/full", "w");
    ASSERT_NE(full, nullptr);
    log_set_level(17);
    errno = 0;
    ASSERT_EQ(log_set_stream(full), 0);
    int after = -1;
    std::string printed = fwtest::capture_stderr([&] {
        logg(16, "first"); // buffered, then the flush fails
        after = errno;
        // The error indicator of the stream is still set, so the logger complains again and does
        // not write. It does not switch to standard error as log_set_stream does for a bad stream.
        logg(16, "second"); // refused before writing
    });
    EXPECT_EQ(after, 0);
    // The first complaint cleared errno, so the second one has no error text left to show.
    EXPECT_EQ(printed,
        "Fehler Log-Datenstrom: No space left on device\n"
        "Fehler Log-Datenstrom: Success\n");
    // Points the logger elsewhere before the stream is closed; otherwise it would keep a pointer
    // to a closed FILE.
    log_to_stderr();
    std::fclose(full);
}

TEST(Log, FailedWriteIsReported)
{
    FILE* full = std::fopen("/dev/full", "w");
    ASSERT_NE(full, nullptr);
    // Without a buffer the write itself fails rather than the flush, which adds the first of the
    // two expected messages.
    std::setvbuf(full, nullptr, _IONBF, 0);
    log_set_level(17);
    errno = 0;
    ASSERT_EQ(log_set_stream(full), 0);
    std::string printed = fwtest::capture_stderr([] { logg(16, "lost"); });
    EXPECT_EQ(printed,
        "fehler beim schreiben des logs: No space left on device\n"
        "Fehler Log-Datenstrom: No space left on device\n");
    EXPECT_EQ(errno, 0);
    log_to_stderr();
    std::fclose(full);
}

TEST(Log, StandardOutputAndError)
{
    log_set_level(17);
    errno = 0;
    // Starts at -1 so that the expected 0 can only come from the call.
    int rc = -1;
    EXPECT_EQ(fwtest::capture_stdout([&] {
        rc = log_to_stdout();
        logg(15, "out");
    }),
        "notice  out\n");
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(fwtest::capture_stderr([&] {
        rc = log_to_stderr();
        logg(15, "err");
    }),
        "notice  err\n");
    EXPECT_EQ(rc, 0);
}

TEST(Log, HexDump)
{
    log_set_level(16);
    errno = 0;
    const unsigned char three[] = { 0x01, 0xAB, 0xFF };
    EXPECT_EQ(on_stream([&] {
        // The number in brackets is the byte count. The label is printed unchanged even when it
        // looks like a format, and an empty dump still gives a line, with nothing after the equals
        // sign.
        log_bin(16, "rx", three, 3);
        log_bin(17, "rx", three, 3); // above the threshold
        log_bin(16, "50%s%n", three, 1); // the label is literal text
        log_bin(16, "none", three, 0);
    }),
        "info    rx hex(3)= 01 ab ff\n"
        "info    50%s%n hex(1)= 01\n"
        "info    none hex(0)=\n");
}

TEST(Log, HexDumpIsCutAt1023Characters)
{
    log_set_level(16);
    // The system log is used because its messages carry no newline, so the length can be checked
    // exactly.
    log_to_syslog("t", 0, LOG_USER);
    syslog_capture::clear();
    errno = 0;
    unsigned char bytes[400];
    for (int i = 0; i < 400; ++i)
        bytes[i] = static_cast<unsigned char>(i);
    log_bin(16, "x", bytes, 400);
    ASSERT_EQ(syslog_capture::messages.size(), 1u);
    std::string text = syslog_capture::messages[0].text;
    ASSERT_EQ(text.substr(0, 8), "info    ");
    // The eight characters of the level label do not count towards the limit, so they are taken
    // off first.
    std::string line = text.substr(8);
    // "x hex(400)=" is 11 characters; 337 bytes of three characters fit in 1022, the 338th is cut.
    std::string expected = "x hex(400)=";
    // 11 + 337 * 3 = 1022 characters, and the marker character added below makes 1023. The mask
    // follows the byte array, which starts again at 00 after 255.
    for (int i = 0; i < 337; ++i) {
        char b[4];
        std::snprintf(b, sizeof b, " %02x", i & 0xFF);
        expected += b;
    }
    expected += '\xA7';
    EXPECT_EQ(line.size(), 1023u);
    EXPECT_EQ(line, expected);

    // A label that fills the line on its own is cut and marked the same way.
    std::string label(1100, 'L');
    // Here the cut falls inside the label: 1022 of its 1100 characters remain, followed by the
    // marker, and neither the byte count nor a byte is shown.
    syslog_capture::clear();
    log_bin(16, label.c_str(), bytes, 2);
    ASSERT_EQ(syslog_capture::messages.size(), 1u);
    EXPECT_EQ(syslog_capture::messages[0].text, "info    " + std::string(1022, 'L') + '\xA7');
}

// Runs `body` in a child process with standard error in a file; its exit code (-1 when it was
// killed, by SIGPIPE for example, or did not end within 10 s) and what it wrote to standard error.
std::pair<int, std::string> in_child(const std::function<int()>& body)
{
    fwtest::TempRoot root;
    std::string err = root.file("child.err");
    // Empties the stdio buffers before the fork, so that the child does not inherit text that is
    // still waiting to be written.
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        // From here to _exit only the child runs. SIGPIPE gets its default action, so that one
        // reaching the process really kills it even if the parent ignores the signal. _exit runs
        // no destructors, which leaves the temporary directory to the parent.
        int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        ::dup2(e, 2);
        ::signal(SIGPIPE, SIG_DFL);
        ::_exit(body());
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int status = 0;
    // WNOHANG answers 0 while the child is still running. Polling instead of a blocking wait
    // allows a hanging child to be killed at the deadline; its status then counts as killed.
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return { WIFEXITED(status) ? WEXITSTATUS(status) : -1, fwtest::read_file(err) };
}

// A signal is only seen here while it is blocked and not yet delivered. The comparison with 1
// keeps the error answer -1 of sigismember from counting as pending.
bool sigpipe_pending()
{
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    return sigismember(&pending, SIGPIPE) == 1;
}

// A log stream whose reader has gone (a pipe, a socket) never ends the process: the line is lost,
// the stream goes into error and is refused from then on, as any failing stream.
TEST(Log, StreamWhoseReaderHasGoneDoesNotEndTheProcess)
{
    for (bool socket : { false, true }) {
        // The body answers a different code for each step that can go wrong, so the exit code in a
        // failed check names the step. -1 means that the child was killed.
        auto [code, err] = in_child([socket] {
            int fds[2];
            if ((socket ? ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) : ::pipe(fds)) != 0)
                return 10;
            ::close(fds[0]);
            // The reading end is closed by now, so a write to the other end raises SIGPIPE and
            // fails with EPIPE.
            FILE* f = ::fdopen(fds[1], "w");
            log_set_level(17);
            if (log_set_stream(f) != 0)
                return 11;
            errno = 0;
            logg(16, "lost");
            // The complaint about the broken pipe clears errno; 12 would mean that an error is
            // left for the caller.
            if (errno != 0)
                return 12;
            logg(16, "refused");
            // The SIGPIPE caused by the write must be consumed as well. If it were left pending,
            // it would strike as soon as the signal is unblocked.
            if (sigpipe_pending())
                return 13; // taken back
            return 0;
        });
        EXPECT_EQ(code, 0) << (socket ? "socket" : "pipe");
        EXPECT_EQ(err, "Fehler Log-Datenstrom: Broken pipe\nFehler Log-Datenstrom: Success\n")
            << (socket ? "socket" : "pipe");
    }

    // A SIGPIPE that was pending before stays pending; the caller's signal mask is kept.
    auto [code, err] = in_child([] {
        sigset_t pipe_only, mask;
        sigemptyset(&pipe_only);
        sigaddset(&pipe_only, SIGPIPE);
        // Blocking comes before the raise: the signal then stays pending, whereas with the default
        // action it would end the child at once.
        sigprocmask(SIG_BLOCK, &pipe_only, nullptr);
        ::raise(SIGPIPE);
        int fds[2];
        if (::pipe(fds) != 0)
            return 10;
        ::close(fds[0]);
        log_set_level(17);
        log_set_stream(::fdopen(fds[1], "w"));
        logg(16, "lost");
        // The logger may only take back a signal that its own write caused. 14 means that it
        // swallowed the one raised here, 15 that the block set by the caller was lost.
        if (!sigpipe_pending())
            return 14;
        // With a null set sigprocmask changes nothing and only reports the current mask.
        sigprocmask(SIG_SETMASK, nullptr, &mask);
        return sigismember(&mask, SIGPIPE) == 1 ? 0 : 15;
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(err, "Fehler Log-Datenstrom: Broken pipe\n");

    // Standard error itself on a broken pipe: the complaints cannot end the process either.
    auto [code2, err2] = in_child([] {
        // Descriptor 2 is replaced by the broken pipe, so nothing can reach the error file and
        // err2 has to be empty. The exit code alone shows that the child survived.
        int fds[2];
        if (::pipe(fds) != 0)
            return 10;
        ::close(fds[0]);
        ::dup2(fds[1], 2);
        log_set_level(17);
        log_set_stream(nullptr); // complains on standard error, takes it
        logg(16, "lost");
        logg(16, "lost too");
        // The complaints are written to the same broken pipe, so their SIGPIPEs must have been
        // taken back too.
        return sigpipe_pending() ? 13 : 0;
    });
    EXPECT_EQ(code2, 0);
    EXPECT_EQ(err2, "");
}

} // namespace
