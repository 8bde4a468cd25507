// rts: the reference PLC runtime of the controller, built on the library's public interface.
//
//     rts [-C dir] [-d] [-l level] [-p pidfile] [-u user] [PROGRAM]
//
// The options are the runtime process's own (init_process); PROGRAM is the ladder program file,
// "/flash/local/etc/rts.ini" by default. RTS_NO_UPDATE=1 in the environment skips the update
// from removable media at start.
#include "files.h"
#include "program.h"
#include "runtime.h"

#include "firmware/initprocess.h"
#include "firmware/log.h"
#include "firmware/uulock.h"

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <variant>

namespace {

volatile std::sig_atomic_t g_stop = 0;

// Called by the start-up's termination handler (SIGINT, SIGTERM) in signal context: only the
// flag; the scan loop sees it at its next wake-up and ends cleanly.
void on_terminate(int signal)
{
    g_stop = signal;
}

// The PID file init_process claimed (its -p option, else the standard one), found again with the
// same option string; the process gives it up itself when it ends without a signal.
std::string pid_file(int argc, char** argv)
{
    std::string path = rts::rooted("/var/run/rts.pid");
    int saved_optind = optind, saved_opterr = opterr;
    optind = 0; // GNU getopt: start over
    opterr = 0;
    for (int c; (c = getopt(argc, argv, "C:dl:hp:u:v")) != -1;)
        if (c == 'p' && optarg)
            path = optarg;
    optind = saved_optind;
    opterr = saved_opterr;
    return path;
}

// Gives the PID file up on a start that fails, only while it still names this process.
int give_up(const std::string& pid_path, int code)
{
    std::string text, error;
    if (rts::read_program_file(pid_path, text, error, 64) && std::atol(text.c_str()) == ::getpid())
        uu_unlock_general("rts", pid_path.c_str());
    return code;
}

// The PROGRAM argument, found as init_process will find it (GNU getopt moves it behind the
// options). False when init_process will end the process itself (-h, -v, an unknown option).
bool program_argument(int argc, char** argv, const char*& program)
{
    int saved_opterr = opterr;
    optind = 0; // GNU getopt: start over
    opterr = 0;
    bool go_on = true;
    for (int c; (c = getopt(argc, argv, "C:dl:hp:u:v")) != -1;)
        if (c == 'h' || c == 'v' || c == '?' || c == ':')
            go_on = false;
    program = optind < argc ? argv[optind] : nullptr;
    optind = 1;
    opterr = saved_opterr;
    return go_on;
}

// Reads and checks the program file; 0, or 2 with the refusal on standard error.
int load(const std::string& path, rts::Options& options, std::optional<rts::Program>& program)
{
    options.program_path = path;
    std::string error;
    if (!rts::read_program_file(path, options.program_text, error)) {
        std::fprintf(stderr, "rts: %s: %s\n", path.c_str(), error.c_str());
        return 2;
    }
    auto parsed = rts::parse(options.program_text);
    if (auto* e = std::get_if<rts::ParseError>(&parsed)) {
        if (e->line > 0)
            std::fprintf(stderr, "rts: %s:%d: %s\n", path.c_str(), e->line, e->reason.c_str());
        else
            std::fprintf(stderr, "rts: %s: %s\n", path.c_str(), e->reason.c_str());
        return 2;
    }
    program = std::get<rts::Program>(std::move(parsed));
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    // The program is read and checked before init_process: as a daemon that detaches (its parent
    // ends with 0, standard error goes to the null device) and -C changes the directory, so a
    // refusal must come first to reach the caller, and a relative path names a file of the
    // directory rts was started in. A refused program so never claims the PID file either.
    const char* given = nullptr;
    bool load_first = program_argument(argc, argv, given);
    const std::string path = given ? given : rts::rooted("/flash/local/etc/rts.ini");
    rts::Options options;
    std::optional<rts::Program> program;
    if (load_first)
        if (int rc = load(path, options, program); rc != 0)
            return rc;

    if (init_process(argc, argv, on_terminate) != 0) {
        std::fprintf(stderr, "rts: the signal handlers cannot be installed\n");
        return 1;
    }
    const std::string pid_path = pid_file(argc, argv);
    if (!program)
        if (int rc = load(path, options, program); rc != 0)
            return give_up(pid_path, rc);
    const char* no_update = std::getenv("RTS_NO_UPDATE");
    options.update = !(no_update && *no_update == '1');

    rts::Runtime runtime(std::move(*program), std::move(options));
    if (int rc = runtime.start(); rc != 0)
        return give_up(pid_path, rc);
    runtime.run(g_stop);
    runtime.shutdown(g_stop);
    return 0;
}
