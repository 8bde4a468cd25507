// fwctl plc status | plc command N: the PLC runtime's state; fwctl time: the real-time clock.
#include "fwctl.h"

#include "firmware/sps.h"
#include "firmware/systime.h"

#include <climits>
#include <cstdint>
#include <string>

namespace {

// The library answers a failed exchange with the current value of one of its eMessage pointers.
bool is_failure(const char* text)
{
    for (const char* failure :
        { eMessage1, eMessage2, eMessage3, eMessage4, eMessage5, eMessage6, eMessage7, eMessage8 })
        if (text == failure)
            return true;
    return false;
}

int plc_status(const fwctl::Context& ctx)
{
    const char* state = SPS_GetSPSState(SPS_COMMAND_STATE);
    bool failed = is_failure(state);
    std::string text = state; // the next call reuses the library's buffer
    std::string application = SPS_GetRunplexApplication();
    if (ctx.json) {
        fwctl::out("{\"state\": %s, \"answered\": %s, \"running\": %s, \"application\": %s}\n",
            fwctl::json_str(text).c_str(), failed ? "false" : "true", text == "PLC running" ? "true" : "false",
            fwctl::json_str(application).c_str());
    } else {
        fwctl::out("state: %s\n", text.c_str());
        fwctl::out("application: %s\n", application.empty() ? "(none)" : application.c_str());
    }
    if (failed) {
        std::fflush(stdout); // the state lines first, then the complaint
        fwctl::err("the PLC runtime gave no valid answer\n");
        return 1;
    }
    return 0;
}

int plc_command(const fwctl::Context& ctx, int command)
{
    SPS_Init(); // the command is recorded in the event log when it can be opened
    bool accepted = SPS_SetSPSState(command) == 1;
    if (ctx.json)
        fwctl::out("{\"command\": %d, \"accepted\": %s}\n", command, accepted ? "true" : "false");
    else
        fwctl::out("command %d %s\n", command, accepted ? "accepted" : "not accepted");
    return accepted ? 0 : 1;
}

int show_time(const fwctl::Context& ctx)
{
    if (InitSysTime() != 0) {
        fwctl::err("the real-time clock FIFOs cannot be opened (is the real-time task running?)\n");
        return 1;
    }
    unsigned char value[8] = {};
    int n = GetSysTime(value);
    CloseSysTime();
    if (n != 8) {
        fwctl::err("no time value from the real-time task\n");
        return 1;
    }
    std::uint64_t ns = 0;
    for (unsigned char b : value)
        ns = (ns << 8) | b; // the task's value is big-endian
    unsigned long long s = ns / 1000000000ull, frac = ns % 1000000000ull;
    if (ctx.json)
        fwctl::out("{\"nanoseconds\": %llu}\n", static_cast<unsigned long long>(ns));
    else
        fwctl::out("real-time clock: %llu ns (%llu.%09llu s)\n", static_cast<unsigned long long>(ns), s, frac);
    return 0;
}

fwctl::Command cmd([](CLI::App& app, fwctl::Context& ctx) {
    auto* plc = app.add_subcommand("plc", "The PLC runtime: state and commands");
    plc->require_subcommand(1);
    plc->add_subcommand("status", "PLC state and installed application")->callback([&ctx] {
        ctx.rc = plc_status(ctx);
    });
    static int command = 0;
    auto* c = plc->add_subcommand("command", "Send a command byte to the PLC runtime");
    c->add_option("N", command, "Command number (the runtime's own; 5 asks for the state)")
        ->required()
        ->transform(fwctl::number(INT_MIN, INT_MAX));
    c->callback([&ctx] { ctx.rc = plc_command(ctx, command); });

    app.add_subcommand("time", "The real-time clock value")->callback([&ctx] { ctx.rc = show_time(ctx); });
});

} // namespace
