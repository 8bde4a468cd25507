// The PLC runtime's state against the simulated runtime: every answer form of the pipe protocol,
// the bounded wait, the application listing, fwctl plc and fwsim plc.
#include "firmware/sps.h"

#include "core/board.h"
#include "devices/plc.h"
#include "fwtest.h"
#include "runtime_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using fwsim::PlcAnswer;
using fwsim::PlcRuntime;
using Bytes = std::vector<unsigned char>;

struct Plc {
    fwtest::TempRoot root;
    fwsim::Board board{ root.path() };
    PlcRuntime runtime;
    explicit Plc(PlcRuntime::Options options = {})
        : runtime((board.init(), options))
    {
        runtime.start();
    }
};

double seconds_since(std::chrono::steady_clock::time_point t)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

TEST(Sps, WithoutARuntime)
{
    fwtest::TempRoot root;
    fwsim::Board board(root.path());
    board.init();
    std::string printed = fwtest::capture_stdout([] {
        EXPECT_EQ(SPS_GetSPSState(5), eMessage1);
        EXPECT_STREQ(SPS_GetSPSState(5), "Not Present 1");
    });
    EXPECT_EQ(printed, "");
    ASSERT_EQ(SPS_Init(), 0);
    EXPECT_EQ(SPS_SetSPSState(1), 0);
    EXPECT_EQ(SPS_SetSPSState(0x1234), 0);
    auto events = board.events();
    ASSERT_EQ(events.size(), 2u); // stored at the start of every call
    EXPECT_EQ(events[0].code, 0x6B0000BAu);
    EXPECT_EQ(events[0].value, 1u);
    EXPECT_EQ(events[1].value, 0x1234u);

    // The failure texts are the pointers' current values.
    const char* saved = eMessage1;
    eMessage1 = "PLC offline";
    EXPECT_STREQ(SPS_GetSPSState(5), "PLC offline");
    eMessage1 = saved;
}

TEST(Sps, AnswerPipeThatCannotBeOpened)
{
    Plc plc;
    // The runtime still reads its request pipe, but the answer pipe is gone: the first pipe is
    // closed again and nothing is sent.
    ASSERT_EQ(::unlink(plc.runtime.answer_path().c_str()), 0);
    int base = fwtest::open_fd_count();
    std::string printed = fwtest::capture_stdout([] {
        EXPECT_EQ(SPS_GetSPSState(5), eMessage1);
        EXPECT_EQ(SPS_SetSPSState(5), 0);
    });
    EXPECT_EQ(printed, "");
    EXPECT_EQ(fwtest::open_fd_count(), base);
    EXPECT_TRUE(plc.runtime.frames().empty());
}

// Only a FIFO at either pipe path is taken, and no link is followed: a link to the runtime's own
// pipe, or a regular file planted at the path, fails the exchange as a pipe that cannot be opened,
// and nothing is written to the file.
TEST(Sps, PipePathsTakeOnlyAFifoAndFollowNoLink)
{
    Plc plc;
    const std::string request = plc.runtime.request_path(), answer = plc.runtime.answer_path();
    const std::string moved = plc.root.path() + "/tmp/moved.fifo";
    struct Case {
        const char* what;
        const std::string& path;
        bool link; // a link to the moved FIFO, else a regular file
    };
    const Case cases[] = {
        { "link at the request pipe", request, true },
        { "file at the request pipe", request, false },
        { "link at the answer pipe", answer, true },
        { "file at the answer pipe", answer, false },
    };
    for (const Case& c : cases) {
        ASSERT_EQ(::rename(c.path.c_str(), moved.c_str()), 0) << c.what;
        if (c.link)
            ASSERT_EQ(::symlink(moved.c_str(), c.path.c_str()), 0);
        else
            fwtest::write_file(c.path, "");
        int base = fwtest::open_fd_count();
        std::string printed = fwtest::capture_stdout([&] {
            EXPECT_STREQ(SPS_GetSPSState(5), "Not Present 1") << c.what;
            EXPECT_EQ(SPS_SetSPSState(PlcRuntime::kStop), 0) << c.what;
        });
        EXPECT_EQ(printed, "");
        EXPECT_EQ(fwtest::open_fd_count(), base);
        if (!c.link) {
            EXPECT_EQ(fwtest::read_file(c.path), "") << c.what; // no request frame written into it
        }
        EXPECT_TRUE(plc.runtime.frames().empty()) << c.what;
        ASSERT_EQ(::rename(moved.c_str(), c.path.c_str()), 0);
    }
    EXPECT_STREQ(SPS_GetSPSState(5), "PLC running"); // the pipes themselves still serve
}

TEST(Sps, InitWithoutEventLog)
{
    fwtest::TempRoot root;
    EXPECT_EQ(SPS_Init(), -1);
}

TEST(Sps, EveryAnswerFormOfTheStateRequest)
{
    Plc plc;
    struct Case {
        Bytes answer;
        const char* text;
        const char* printed;
        int accepted; // what SPS_SetSPSState makes of the same answer
    };
    const Case cases[] = {
        { { 0x55, 0x02, 0x00, 0x00, 0xAA }, "PLC running", "", 1 },
        { { 0x55, 0x02, 0x00, 0x00 }, "PLC running", "", 1 },
        { { 0x55, 0x02, 0x00, 0xFF }, "no Programm", "", 1 },
        { { 0x55, 0x02, 0x00, 0x03 }, "PLC stopped", "", 1 },
        { { 0x55, 0x02, 0x07, 0x00 }, "Not Present 7", "error reading fifo 7\n", 0 },
        { { 0x55, 0x00, 0x00, 0x00 }, "Not Present 8", "", 0 },
        { { 0x55, 0x02, 0x00 }, "Not Present 6", "", 0 },
        { { 0x55 }, "Not Present 6", "", 0 },
        { { 0xAA, 0x02, 0x00, 0x00 }, "Not Present 5", "", 0 },
        { { 0xAA }, "Not Present 5", "", 0 },
    };
    for (const Case& c : cases) {
        plc.runtime.script(5, PlcAnswer::raw(c.answer));
        const char* text = nullptr;
        std::string printed = fwtest::capture_stdout([&] { text = SPS_GetSPSState(5); });
        EXPECT_STREQ(text, c.text) << fwsim::hex(c.answer.data(), c.answer.size());
        EXPECT_EQ(printed, c.printed);
        plc.runtime.script(5, PlcAnswer::raw(c.answer));
        int accepted = -1;
        printed = fwtest::capture_stdout([&] { accepted = SPS_SetSPSState(5); });
        EXPECT_EQ(accepted, c.accepted) << fwsim::hex(c.answer.data(), c.answer.size());
        EXPECT_EQ(printed, "");
    }
    // The failure results are the eMessage pointers themselves.
    plc.runtime.script(5, PlcAnswer::raw({ 0x55, 0x00, 0x00, 0x00 }));
    EXPECT_EQ(SPS_GetSPSState(5), eMessage8);
}

TEST(Sps, RequestFrames)
{
    Plc plc;
    EXPECT_STREQ(SPS_GetSPSState(5), "PLC running");
    SPS_SetSPSState(0x1234); // only the low byte is sent
    SPS_GetSPSState(-1);
    EXPECT_STREQ(SPS_GetSPSState(0x105), "PLC running"); // answered as the 5 that was sent
    auto frames = plc.runtime.frames();
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_EQ(frames[3], (std::array<unsigned char, 4>{ 0xAA, 0x01, 0x05, 0x55 }));
    EXPECT_EQ(frames[0], (std::array<unsigned char, 4>{ 0xAA, 0x01, 0x05, 0x55 }));
    EXPECT_EQ(frames[1], (std::array<unsigned char, 4>{ 0xAA, 0x01, 0x34, 0x55 }));
    EXPECT_EQ(frames[2], (std::array<unsigned char, 4>{ 0xAA, 0x01, 0xFF, 0x55 }));
}

TEST(Sps, HighDescriptorNumbers)
{
    // A process with many open files: the pipes get descriptors above 1023.
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_max < 1200)
        GTEST_SKIP() << "descriptor limit too low";
    rlimit raised{ 1200, limit.rlim_max };
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);
    Plc plc;
    std::vector<int> held;
    for (int fd = 0; fd < 1100 && (fd = ::open("/dev/null", O_RDONLY)) >= 0;)
        held.push_back(fd);
    EXPECT_STREQ(SPS_GetSPSState(5), "PLC running");
    EXPECT_EQ(SPS_SetSPSState(PlcRuntime::kStop), 1);
    for (int fd : held)
        ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

TEST(Sps, TextAnswersOfOtherCommands)
{
    Plc plc;
    plc.runtime.script(7, PlcAnswer::raw({ 0x55, 0x04, 0x00, 'A', 'B', 'C', 0xAA }));
    const char* abc = SPS_GetSPSState(7);
    EXPECT_STREQ(abc, "ABC");

    // L = 200 is limited to 76: the text is cut at 75 characters.
    Bytes longer = { 0x55, 200, 0x00 };
    for (int i = 0; i < 77; ++i)
        longer.push_back(static_cast<unsigned char>('a' + i % 26));
    plc.runtime.script(7, PlcAnswer::raw(longer));
    const char* cut = SPS_GetSPSState(7);
    EXPECT_EQ(std::string(cut), std::string(longer.begin() + 3, longer.begin() + 78));
    EXPECT_EQ(cut, abc); // one static buffer, overwritten by each call

    plc.runtime.script(7, PlcAnswer::raw({ 0x55, 0x01, 0x00, 0xAA }));
    EXPECT_STREQ(SPS_GetSPSState(7), "");
    // The stand-in's own text answer: the application's name.
    EXPECT_STREQ(SPS_GetSPSState(PlcRuntime::kApplication), "DEMO");
}

TEST(Sps, ClosedAnswerPipeIsAnEmptyAnswer)
{
    Plc plc;
    plc.runtime.script(5, PlcAnswer::hang_up());
    EXPECT_STREQ(SPS_GetSPSState(5), "Not Present 4");
    EXPECT_STREQ(SPS_GetSPSState(5), "PLC running");
}

TEST(Sps, RuntimeThatNeverAnswersGetsAReadFailureAfterFiveSeconds)
{
    Plc plc;
    plc.runtime.script(5, PlcAnswer::silent());
    auto start = std::chrono::steady_clock::now();
    std::string printed = fwtest::capture_stdout([] { EXPECT_STREQ(SPS_GetSPSState(5), "Not Present 3"); });
    double waited = seconds_since(start);
    EXPECT_GE(waited, 4.9);
    EXPECT_LT(waited, 7.0);
    EXPECT_EQ(printed, "");
    EXPECT_STREQ(SPS_GetSPSState(5), "PLC running");
}

TEST(Sps, CommandThatIsNeverAnsweredIsNotAccepted)
{
    Plc plc;
    plc.runtime.script(2, PlcAnswer::silent());
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(SPS_SetSPSState(2), 0);
    double waited = seconds_since(start);
    EXPECT_GE(waited, 4.9);
    EXPECT_LT(waited, 7.0);
}

TEST(Sps, LateAnswerOfAnEarlierRequestIsNotTaken)
{
    Plc plc;
    // An answer nobody read is still in the pipe when the next request goes out.
    int fd = ::open(plc.runtime.answer_path().c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    const unsigned char late[] = { 0x55, 0x02, 0x00, 0xFF, 0xAA };
    ASSERT_EQ(::write(fd, late, sizeof late), static_cast<ssize_t>(sizeof late));
    ::close(fd);
    EXPECT_STREQ(SPS_GetSPSState(5), "PLC running");
}

TEST(Sps, RequestPipeThatStaysFull)
{
    Plc plc;
    plc.runtime.pause_requests(true);
    int fd = ::open(plc.runtime.request_path().c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    const unsigned char zeros[4096] = {};
    while (::write(fd, zeros, sizeof zeros) > 0) { }
    while (::write(fd, zeros, 1) > 0) { }
    ::close(fd);

    errno = 0;
    auto start = std::chrono::steady_clock::now();
    const char* text = nullptr;
    std::string printed = fwtest::capture_stdout([&] { text = SPS_GetSPSState(5); });
    EXPECT_EQ(text, eMessage2);
    EXPECT_TRUE(std::regex_match(printed, std::regex("Error Pipe select 0 0 [0-9]+"))) << printed;
    EXPECT_GE(seconds_since(start), 0.95);
    printed = fwtest::capture_stdout([] { EXPECT_EQ(SPS_SetSPSState(5), 0); });
    EXPECT_EQ(printed, "");

    plc.runtime.pause_requests(false); // the stand-in skips the junk and answers again
    auto deadline = std::chrono::steady_clock::now()
        + 20s; // generous: the stand-in drains 64 KiB of junk first, under an emulator too
    const char* state = "";
    while (std::strcmp(state, "PLC running") != 0 && std::chrono::steady_clock::now() < deadline)
        state = SPS_GetSPSState(5);
    EXPECT_STREQ(state, "PLC running");
}

TEST(Sps, RuntimeStartsAndStops)
{
    Plc plc;
    EXPECT_EQ(SPS_SetSPSState(PlcRuntime::kStop), 1);
    EXPECT_STREQ(SPS_GetSPSState(5), "PLC stopped");
    EXPECT_EQ(SPS_SetSPSState(PlcRuntime::kStart), 1);
    EXPECT_STREQ(SPS_GetSPSState(5), "PLC running");
    EXPECT_EQ(SPS_SetSPSState(9), 0); // a command the runtime does not know
    testing::internal::CaptureStdout();
    EXPECT_STREQ(SPS_GetSPSState(9), "Not Present 7");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "error reading fifo 3\n");

    Plc empty(PlcRuntime::Options{ .no_program = true });
    EXPECT_STREQ(SPS_GetSPSState(5), "no Programm");
    EXPECT_EQ(SPS_SetSPSState(PlcRuntime::kStart), 0);
    EXPECT_STREQ(SPS_GetRunplexApplication(), "");
}

// The application directory with these files.
void applications(const fwtest::TempRoot& root, const std::vector<std::string>& files)
{
    std::filesystem::path dir = root.path() + "/home/plc/applications";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    for (const std::string& f : files)
        fwtest::write_file((dir / f).string(), "x");
}

TEST(Sps, InstalledApplication)
{
    fwtest::TempRoot root;
    fwsim::Board(root.path()).init();
    struct Case {
        std::vector<std::string> files;
        const char* name;
    };
    const Case cases[] = {
        { { "DEFAULT.PRG", "DEFAULT.CHK", "MYAPP.PRG", "MYAPP.CHK" }, "MYAPP" },
        { { "DEFAULT.PRG", "DEFAULT.CHK" }, "DEFAULT" },
        { { "DEFAULT.PRG", "DEFAULT.CHK", "MYAPP.PRG" }, "" },
        { { "DEFAULT.CHK", "notes.txt" }, "" },
        { {}, "" },
        { { "ALPHA.PRG", "ALPHA.CHK", "BETA.PRG", "BETA.CHK" }, "ALPHA" },
        { { "BETA.PRG", "ALPHA.CHK", "BETA.CHK" }, "BETA" },
    };
    for (const Case& c : cases) {
        applications(root, c.files);
        const char* name = SPS_GetRunplexApplication();
        EXPECT_STREQ(name, c.name) << ::testing::PrintToString(c.files);
        EXPECT_EQ(name, SPS_GetRunplexApplication()); // the static name buffer
    }
    // The status file is left in place with the last listing.
    applications(root, { "MYAPP.PRG", "MYAPP.CHK" });
    EXPECT_STREQ(SPS_GetRunplexApplication(), "MYAPP");
    EXPECT_EQ(fwtest::read_file(root.path() + "/tmp/spsstatus"), "MYAPP.CHK\n");

    // Without a place for the status file there is no answer, and no shell is run.
    std::filesystem::remove_all(root.path() + "/tmp");
    std::string err = fwtest::capture_stderr([] { EXPECT_STREQ(SPS_GetRunplexApplication(), ""); });
    EXPECT_EQ(err, "");
    EXPECT_FALSE(fwtest::file_exists(root.path() + "/tmp/spsstatus"));
}

// Whatever a local user plants at the status file's path is replaced by a new file of the
// listing: a link is not followed (the file it names keeps its content), a FIFO does not block.
TEST(Sps, StatusFileReplacesWhatIsPlantedAtItsPath)
{
    fwtest::TempRoot root;
    fwsim::Board(root.path()).init();
    applications(root, { "MYAPP.PRG", "MYAPP.CHK" });
    std::string status = root.path() + "/tmp/spsstatus", victim = root.path() + "/victim";
    auto regular_with_listing = [&] {
        struct stat st { };
        return ::lstat(status.c_str(), &st) == 0 && S_ISREG(st.st_mode) && fwtest::read_file(status) == "MYAPP.CHK\n";
    };

    fwtest::write_file(victim, "precious\n");
    ASSERT_EQ(::symlink(victim.c_str(), status.c_str()), 0);
    EXPECT_STREQ(SPS_GetRunplexApplication(), "MYAPP");
    EXPECT_EQ(fwtest::read_file(victim), "precious\n");
    EXPECT_TRUE(regular_with_listing());

    // A dangling link would make the shell create the file it names.
    ::unlink(status.c_str());
    ::unlink(victim.c_str());
    ASSERT_EQ(::symlink(victim.c_str(), status.c_str()), 0);
    EXPECT_STREQ(SPS_GetRunplexApplication(), "MYAPP");
    EXPECT_FALSE(fwtest::file_exists(victim));
    EXPECT_TRUE(regular_with_listing());

    ::unlink(status.c_str());
    ASSERT_EQ(::mkfifo(status.c_str(), 0600), 0);
    EXPECT_STREQ(SPS_GetRunplexApplication(), "MYAPP");
    EXPECT_TRUE(regular_with_listing());

    // Another user's file (here: one that cannot be written) is replaced too.
    ::unlink(status.c_str());
    fwtest::write_file(status, "OTHER.CHK\n");
    ::chmod(status.c_str(), 0444);
    EXPECT_STREQ(SPS_GetRunplexApplication(), "MYAPP");
    EXPECT_TRUE(regular_with_listing());

    // A folder at the path is not removed: no listing, no answer.
    ::unlink(status.c_str());
    ASSERT_EQ(::mkdir(status.c_str(), 0700), 0);
    EXPECT_STREQ(SPS_GetRunplexApplication(), "");
    struct stat st { };
    EXPECT_TRUE(::lstat(status.c_str(), &st) == 0 && S_ISDIR(st.st_mode));
}

std::string fwctl(const std::string& args)
{
    return runtime_test::fwctl_command(args);
}

TEST(Sps, FwctlPlc)
{
    Plc plc;
    std::string out;
    EXPECT_EQ(fwtest::run_command(fwctl("plc status"), &out), 0);
    EXPECT_EQ(out, "state: PLC running\napplication: DEMO\n");
    EXPECT_EQ(fwtest::run_command(fwctl("plc command 2"), &out), 0);
    EXPECT_EQ(out, "command 2 accepted\n");
    EXPECT_EQ(fwtest::run_command(fwctl("--json plc status"), &out), 0);
    EXPECT_EQ(out, "{\"state\": \"PLC stopped\", \"answered\": true, \"running\": false, \"application\": \"DEMO\"}\n");
    EXPECT_EQ(fwtest::run_command(fwctl("plc command 77"), &out), 1);
    EXPECT_EQ(out, "command 77 not accepted\n");
    auto events = plc.board.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].code, 0x6B0000BAu);
    EXPECT_EQ(events[1].value, 77u);

    plc.runtime.stop();
    EXPECT_EQ(fwtest::run_command(fwctl("plc status"), &out), 1);
    EXPECT_EQ(out, "state: Not Present 1\napplication: DEMO\n");
    EXPECT_EQ(fwtest::run_command(fwctl("plc status") + " 2>&1 >/dev/null", &out), 1);
    EXPECT_EQ(out, "fwctl: the PLC runtime gave no valid answer\n");
}

TEST(Sps, FwsimPlcProgram)
{
    fwtest::TempRoot root;
    fwsim::Board board(root.path());
    board.init();
    std::string request = root.path() + "/tmp/runplexfiforead";
    pid_t task = runtime_test::start_fwsim("plc --no-program", request);
    ASSERT_GT(task, 0);
    std::string out;
    EXPECT_EQ(fwtest::run_command(fwctl("plc status"), &out), 0);
    EXPECT_EQ(out, "state: no Programm\napplication: (none)\n");
    EXPECT_EQ(fwtest::run_command(fwctl("plc command 1"), &out), 1);
    EXPECT_EQ(out, "command 1 not accepted\n");
    ::kill(task, SIGTERM);
    int status = 0;
    ::waitpid(task, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_FALSE(fwtest::file_exists(request));
}

} // namespace
