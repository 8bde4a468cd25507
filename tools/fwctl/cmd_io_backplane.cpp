// fwctl bus reinit BUS | bus ctrl BUS MASK VALUE: backplane control; fwctl wd io init|trigger|reinit
// BUS [TIME]: the I/O watchdogs (BUS 254 or "asi": the AS-Interface master's); fwctl io raw: the
// raw-data ring; fwctl io local: the local input.
//
// "wd" and "io" are shared with other families' commands: each file adds its subcommands to the
// one parent, whichever file made it.
#include "fwctl.h"

#include "firmware/devhandling.h"
#include "firmware/iolib.h"

#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace {

// Finds the top-level command by name or makes it. CLI11's get_subcommand throws OptionNotFound
// for an unknown name, so the catch branch is the ordinary path for whichever file registers
// first, and the order of registration does not matter. The description and the rule that a
// subcommand must follow are set only by that first caller; later callers' descriptions go unused.
CLI::App* parent(CLI::App& app, const std::string& name, const std::string& description)
{
    try {
        return app.get_subcommand(name);
    } catch (const CLI::OptionNotFound&) {
        auto* p = app.add_subcommand(name, description);
        p->require_subcommand(1);
        return p;
    }
}

// Attaches the I/O image (and starts the AS-Interface master where one is fitted). The commands
// leave it attached until the program ends: a last iolib_close would also remove the image's
// semaphore set, which the locks of the other processes on the board (the PLC runtime) need.
bool start_io()
{
    InitFirmware(); // the library's events go to the event log where it can be opened
    int rc = iolib_init();
    if (rc == 0)
        return true;
    const char* meaning = rc == IOLIB_ERR_NO_IMAGE ? "the I/O image cannot be attached"
        : rc == IOLIB_ERR_SEMSET                   ? "the semaphore set cannot be obtained"
        : rc == 30                                 ? "the count lock cannot be taken"
        : rc == 31                                 ? "the count lock cannot be given back"
                                                   : "the AS-Interface master cannot be started";
    fwctl::err("I/O start-up failed: %d (%s)\n", rc, meaning);
    return false;
}

// Runs `call` with the library's console output going to standard error, so that standard
// output carries only the JSON document.
template <class F> int quietly(bool json, F&& call)
{
    if (!json)
        return call();
    // Text already buffered must leave before descriptor 1 is switched, or it would end up on
    // standard error with the library's output. If dup fails, saved is -1 and the call runs
    // without redirection.
    std::fflush(stdout);
    int saved = ::dup(1);
    if (saved >= 0)
        ::dup2(2, 1);
    int rc = call();
    // The library's text may still sit in the stdio buffer. Flushing it while descriptor 1 points
    // to standard error keeps it out of the JSON document.
    std::fflush(stdout);
    if (saved >= 0) {
        ::dup2(saved, 1);
        ::close(saved);
    }
    return rc;
}

const char* reinit_meaning(int rc)
{
    switch (rc) {
    case IOLIB_REINIT_DONE:
        return "running";
    case IOLIB_REINIT_IN_PROGRESS:
        return "re-initialisation in progress";
    case IOLIB_REINIT_UNEXPECTED:
        return "unexpected bus state";
    case IOLIB_REINIT_NOT_ENABLED:
        return "bus not enabled by the driver";
    case IOLIB_REINIT_BAD_BUS:
        return "no such bus (1-4)";
    default:
        return "unknown result";
    }
}

// One set of option values for the commands of this file; the registration below binds its options
// to a single static object. The bus commands take bus as a number, while the watchdog commands
// take wd_bus as text, because it may be "asi" and is converted later by parse_wd_bus.
struct BusOptions {
    unsigned bus = 0;
    double timeout = 10;
    unsigned mask = 0, value = 0;
    std::string wd_bus;
    unsigned time = 0;
    bool user = false;
    double seconds = 1;
};

// The handshake to its end: each change of state is printed; at most `timeout` seconds.
int reinit(const fwctl::Context& ctx, const BusOptions& o)
{
    if (!start_io())
        return 1;
    auto bus = static_cast<unsigned char>(o.bus);
    auto begin = std::chrono::steady_clock::now();
    auto deadline = begin + std::chrono::duration<double>(o.timeout);
    // The results in order, with repeats in a row dropped: in progress, in progress, done leaves
    // two entries. The list becomes "states" in the JSON document.
    std::vector<int> steps;
    int rc;
    for (;;) {
        rc = quietly(ctx.json, [&] { return iolib_ReinitBackplane(bus); });
        if (steps.empty() || steps.back() != rc) {
            steps.push_back(rc);
            if (!ctx.json)
                fwctl::out("bus %u: %s (%d)\n", o.bus, reinit_meaning(rc), rc);
        }
        // The deadline is tested after the call, so the bus is asked at least once and the last
        // answer is the one reported. Any result but "in progress" is final, whether good or bad.
        if (rc != IOLIB_REINIT_IN_PROGRESS || std::chrono::steady_clock::now() >= deadline)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin).count();
    if (ctx.json) {
        std::string list;
        for (int s : steps)
            list += (list.empty() ? "" : ", ") + fwctl::json_str(reinit_meaning(s));
        fwctl::out("{\"bus\": %u, \"result\": %d, \"meaning\": %s, \"states\": [%s], \"milliseconds\": %lld}\n", o.bus,
            rc, fwctl::json_str(reinit_meaning(rc)).c_str(), list.c_str(), static_cast<long long>(ms));
    }
    if (rc == IOLIB_REINIT_DONE)
        return 0;
    // The state lines are buffered on standard output; flushing puts them ahead of the complaint
    // on standard error when both go to the same place.
    std::fflush(stdout);
    if (rc == IOLIB_REINIT_IN_PROGRESS)
        fwctl::err("bus %u: re-initialisation not finished within %g s\n", o.bus, o.timeout);
    else
        fwctl::err("bus %u: re-initialisation failed: %d (%s)\n", o.bus, rc, reinit_meaning(rc));
    return 1;
}

// Changes the chosen control bits and reports them. The text form shows only the bits that the
// mask lets through: mask 0x0F with value 0x35 is reported as 0x00000005, while the JSON form
// repeats the arguments as given.
int ctrl(const fwctl::Context& ctx, const BusOptions& o)
{
    if (!start_io())
        return 1;
    int rc = iolib_SetCtrlBits(static_cast<unsigned char>(o.bus), o.mask, o.value);
    if (rc != 0) {
        fwctl::err("bus %u: control bits not set: %d (no such bus, 0-4)\n", o.bus, rc);
        return 1;
    }
    if (ctx.json)
        fwctl::out("{\"bus\": %u, \"mask\": %u, \"value\": %u, \"result\": 0}\n", o.bus, o.mask, o.value);
    else
        fwctl::out("bus %u: control bits 0x%08X set to 0x%08X\n", o.bus, o.mask, o.mask & o.value);
    return 0;
}

// "asi" names the AS-Interface master's watchdog.
bool parse_wd_bus(const std::string& text, unsigned& bus)
{
    if (text == "asi") {
        bus = IOLIB_WD_ASI_BUS;
        return true;
    }
    try {
        std::size_t used = 0;
        // Base 0 accepts decimal, 0x hexadecimal and octal with a leading 0, so "010" is bus 8.
        // stoul throws on empty or non-numeric text, which the catch turns into the common error
        // message below.
        unsigned long v = std::stoul(text, &used, 0);
        // stoul stops at the first character it cannot use and accepts a minus sign by wrapping
        // around, hence the checks for leftover text ("1x") and for '-'. The limit of 255 lets
        // watchdog narrow the number to unsigned char without changing it; whether the bus exists
        // is left to the library.
        if (used == text.size() && text[0] != '-' && v <= 255) {
            bus = static_cast<unsigned>(v);
            return true;
        }
    } catch (const std::exception&) {
    }
    fwctl::err("bad bus \"%s\" (0-4, or 254 or asi for the AS-Interface master)\n", text.c_str());
    return false;
}

const char* wd_meaning(int rc)
{
    switch (rc) {
    case 0:
        return "done";
    case IOLIB_WD_EXPIRED:
        return "expired";
    case IOLIB_WD_UNCONFIGURED:
        return "not configured";
    case IOLIB_ERR_BUS:
        return "no such bus, or time 0";
    case -114:
        return "AS-Interface master not ready";
    default:
        return "unknown result";
    }
}

enum class WdOp { Init, Trigger, Reinit };

// Runs one of the three watchdog operations and reports it. The bus is parsed before start_io, so
// a mistyped bus is refused without attaching the I/O image. The time option matters only for
// Init.
int watchdog(const fwctl::Context& ctx, const BusOptions& o, WdOp op)
{
    unsigned bus;
    if (!parse_wd_bus(o.wd_bus, bus) || !start_io())
        return 1;
    auto b = static_cast<unsigned char>(bus);
    int rc = op == WdOp::Init ? io_init_Watchdog(b, o.time)
        : op == WdOp::Trigger ? io_Watchdog_trig(b)
                              : io_Watchdog_reinit(b);
    const char* what = op == WdOp::Init ? "init" : op == WdOp::Trigger ? "trigger" : "reinit";
    // The JSON form carries the result whatever it is. In text form only 0 and IOLIB_WD_EXPIRED go
    // to standard output; an expired watchdog is then also reported on standard error and gives
    // exit code 1, like the other non-zero results.
    if (ctx.json)
        fwctl::out("{\"bus\": %u, \"operation\": \"%s\", \"result\": %d, \"meaning\": %s}\n", bus, what, rc,
            fwctl::json_str(wd_meaning(rc)).c_str());
    else if (rc == 0 || rc == IOLIB_WD_EXPIRED)
        fwctl::out("bus %u: watchdog %s: %s\n", bus, what, wd_meaning(rc));
    if (rc == 0)
        return 0;
    std::fflush(stdout);
    fwctl::err("bus %u: watchdog %s: %d (%s)\n", bus, what, rc, wd_meaning(rc));
    return 1;
}

// Drains the ring for `seconds`: every record that waits or arrives, oldest first. (The library's
// start-up in this process empties the ring, so records of before are gone.)
int raw(const fwctl::Context& ctx, const BusOptions& o)
{
    if (!start_io())
        return 1;
    std::size_t size = o.user ? IOLIB_RAW_USER_SIZE : IOLIB_RAW_RECORD_SIZE;
    unsigned char record[IOLIB_RAW_RECORD_SIZE];
    unsigned char waiting = 0;
    unsigned n = 0;
    if (ctx.json)
        fwctl::out("[");
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(o.seconds);
    for (;;) {
        // Takes records until the library returns non-zero, and only then is the deadline looked
        // at. With --for 0 the ring is therefore still emptied once.
        while ((o.user ? iolib_readRawDataUser(&waiting, record) : iolib_readRawData(&waiting, record)) == 0) {
            std::string hex;
            for (std::size_t i = 0; i < size; ++i) {
                char b[4];
                std::snprintf(b, sizeof b, ctx.json || i == 0 ? "%02X" : " %02X", record[i]);
                hex += b;
            }
            if (ctx.json)
                fwctl::out("%s\n {\"record\": \"%s\", \"waiting\": %u}", n ? "," : "", hex.c_str(), waiting);
            else
                fwctl::out("%s  (%u waiting)\n", hex.c_str(), waiting);
            std::fflush(stdout);
            ++n;
        }
        if (std::chrono::steady_clock::now() >= deadline)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Without records this completes "[]"; otherwise the bracket goes on a line of its own. An
    // empty ring is not an error, and the exit code stays 0.
    if (ctx.json)
        fwctl::out("%s]\n", n ? "\n" : "");
    else if (n == 0)
        fwctl::out("no records\n");
    return 0;
}

// Reads the local input through its own open, read and close calls instead of start_io, so this
// command does not call iolib_init. The handle is closed before the value is printed.
int local(const fwctl::Context& ctx)
{
    int handle = 0, value = 0;
    InitFirmware();
    int rc = iolib_openLocalIO(&handle);
    if (rc != 0) {
        fwctl::err("local I/O: %d (%s)\n", rc,
            rc == -2 ? "the FPGA window cannot be mapped"
                     : "no local I/O on this board (feature 54), or /dev/fpga1 cannot be opened");
        return 1;
    }
    iolib_readLocalIO(handle, &value);
    iolib_closeLocalIO(handle);
    if (ctx.json)
        fwctl::out("{\"local_input\": %d}\n", value);
    else
        fwctl::out("local input %d\n", value);
    return 0;
}

// Builds this file's commands. The option values are static because CLI11 writes to them and runs
// the callbacks after this function has returned. The callbacks leave their exit code in ctx.rc.
fwctl::Command cmd([](CLI::App& app, fwctl::Context& ctx) {
    static BusOptions o;
    auto* bus = parent(app, "bus", "Backplane buses: re-initialisation and control bits");
    auto* re = bus->add_subcommand("reinit", "Re-initialise a failed bus and wait until it runs");
    re->add_option("BUS", o.bus, "Bus 1-4")->required();
    re->add_option("--timeout", o.timeout, "Seconds to wait at most (default 10)")->check(CLI::PositiveNumber);
    re->callback([&ctx] { ctx.rc = reinit(ctx, o); });
    auto* c = bus->add_subcommand("ctrl", "Set control bits of a bus: the MASK's bits become VALUE's");
    c->add_option("BUS", o.bus, "Bus 0-4")->required();
    c->add_option("MASK", o.mask, "Bits to change")->required();
    c->add_option("VALUE", o.value, "Their new values")->required();
    c->callback([&ctx] { ctx.rc = ctrl(ctx, o); });

    auto* wd = parent(app, "wd", "Watchdogs");
    auto* io = wd->add_subcommand("io", "I/O watchdogs of the buses (BUS 254 or asi: the AS-Interface master's)");
    io->require_subcommand(1);
    auto* init = io->add_subcommand("init", "Configure a bus's watchdog time (in bus cycles)");
    init->add_option("BUS", o.wd_bus, "Bus 0-4, 254 or asi")->required();
    init->add_option("TIME", o.time, "Watchdog time, not 0")->required();
    init->callback([&ctx] { ctx.rc = watchdog(ctx, o, WdOp::Init); });
    auto* trig = io->add_subcommand("trigger", "Trigger (and on the first trigger start) a bus's watchdog");
    trig->add_option("BUS", o.wd_bus, "Bus 0-4, 254 or asi")->required();
    trig->callback([&ctx] { ctx.rc = watchdog(ctx, o, WdOp::Trigger); });
    auto* rei = io->add_subcommand("reinit", "Stop a bus's watchdog and clear its expiry");
    rei->add_option("BUS", o.wd_bus, "Bus 0-4, 254 or asi")->required();
    rei->callback([&ctx] { ctx.rc = watchdog(ctx, o, WdOp::Reinit); });

    auto* fio = parent(app, "io", "Field I/O");
    auto* r = fio->add_subcommand("raw", "Take the records of the raw-data ring for a while");
    r->add_flag("--user", o.user, "The 8-byte user copy of each record");
    r->add_option("--for", o.seconds, "Seconds to keep taking records (default 1)")->check(CLI::NonNegativeNumber);
    r->callback([&ctx] { ctx.rc = raw(ctx, o); });
    fio->add_subcommand("local", "Read the local input (FPGA)")->callback([&ctx] { ctx.rc = local(ctx); });
});

} // namespace
