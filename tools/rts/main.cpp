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

} // namespace

int main(int argc, char** argv)
{
    if (init_process(argc, argv, on_terminate) != 0) {
        std::fprintf(stderr, "rts: the signal handlers cannot be installed\n");
        return 1;
    }
    const char* given = optind < argc ? argv[optind] : nullptr;
    const std::string pid_path = pid_file(argc, argv);
    std::string path = given ? given : rts::rooted("/flash/local/etc/rts.ini");

    rts::Options options;
    options.program_path = path;
    std::string error;
    if (!rts::read_program_file(path, options.program_text, error)) {
        std::fprintf(stderr, "rts: %s: %s\n", path.c_str(), error.c_str());
        return give_up(pid_path, 2);
    }
    auto parsed = rts::parse(options.program_text);
    if (auto* e = std::get_if<rts::ParseError>(&parsed)) {
        if (e->line > 0)
            std::fprintf(stderr, "rts: %s:%d: %s\n", path.c_str(), e->line, e->reason.c_str());
        else
            std::fprintf(stderr, "rts: %s: %s\n", path.c_str(), e->reason.c_str());
        return give_up(pid_path, 2);
    }
    const char* no_update = std::getenv("RTS_NO_UPDATE");
    options.update = !(no_update && *no_update == '1');

    rts::Runtime runtime(std::get<rts::Program>(std::move(parsed)), std::move(options));
    if (int rc = runtime.start(); rc != 0)
        return give_up(pid_path, rc);
    runtime.run(g_stop);
    runtime.shutdown(g_stop);
    return 0;
}
