// fwsim rtclock: the real-time clock task; fwsim plc [--stopped|--no-program]: the PLC runtime.
// Both serve the board's pipes in the foreground until SIGINT or SIGTERM, then remove them.
#include "fwsim.h"

#include "devices/plc.h"
#include "devices/rtclock.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>

namespace fwsim::tool {
namespace {

// Runs the two board tasks that serve until told to stop. Each callback builds its task on the
// board and hands it to serve, which opens the pipe g_stop, installs the signal handlers and gives
// the pipe's read end to the task's run. A signal makes on_stop write one byte to the other end.
// The pipe has to exist before the handlers, since on_stop writes to whatever descriptor g_stop[1]
// holds.
int g_stop[2] = { -1, -1 };

void on_stop(int)
{
    // write may be called from a signal handler; stdio may not.
    char q = 'q';
    (void)!::write(g_stop[1], &q, 1);
}

template <class Task> int serve(Task& task, const char* what)
{
    if (::pipe(g_stop) != 0)
        return 1;
    struct sigaction sa { };
    sa.sa_handler = on_stop;
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    try {
        std::printf("%s: serving %s and %s\n", what, task.request_path().c_str(), task.answer_path().c_str());
        std::fflush(stdout);
        task.run(g_stop[0]);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "fwsim %s: %s\n", what, e.what());
        return 1;
    }
    return 0;
}

void setup(CLI::App& app, Context& ctx)
{
    app.add_subcommand("rtclock", "Run the real-time clock task (dev/rtf19 -> dev/rtf18) until stopped")
        ->callback([&ctx] {
            RtClock clock(ctx.board());
            ctx.rc = serve(clock, "rtclock");
        });

    // Static because the parser fills it, and the callback reads it, after setup has returned.
    static PlcRuntime::Options options;
    auto* plc = app.add_subcommand("plc", "Run the PLC runtime stand-in on tmp/runplexfifo* until stopped");
    auto* stopped = plc->add_flag("--stopped", options.stopped, "Start with the PLC stopped");
    plc->add_flag("--no-program", options.no_program, "No PLC application installed")->excludes(stopped);
    plc->add_option("--application", options.application, "Name of the installed application (default DEMO)");
    plc->callback([&ctx] {
        PlcRuntime runtime(options, ctx.board());
        ctx.rc = serve(runtime, "plc");
    });
}

Command cmd(setup);

} // namespace
} // namespace fwsim::tool
