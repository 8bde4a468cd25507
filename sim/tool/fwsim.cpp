// fwsim init DIR | run [--root DIR] -- PROGRAM ARGS... | events | fault ... | (family commands)
#include "fwsim.h"

#include "core/device.h"
#include "devices/eeprom.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <stdexcept>

namespace fwsim::tool {

// Holds the tool's entry point, its core commands and the number parser they share. main builds
// one parser and one Context, lets every setup in the registry add its subcommands, and then
// parses; the chosen subcommand's callback runs during that parse and leaves its exit code in
// ctx.rc or throws. The registry is a static inside a function, so it is constructed on first use,
// even if an object of another file asks for it before main. All setups have to be registered by
// the time main walks the list. Option values live in statics, because callbacks read them after
// their setup has returned.
std::vector<Setup>& registry()
{
    static std::vector<Setup> all;
    return all;
}

// Parses the whole text or throws std::invalid_argument naming what, the text and the reason. min
// and max are inclusive. Digits are gathered as an unsigned magnitude and the sign is applied
// last, so the full range of long long can be read, including its lowest value.
long long parse_number(const std::string& text, const char* what, long long min, long long max)
{
    auto bad = [&](const char* why) {
        return std::invalid_argument(std::string("bad ") + what + " \"" + text + "\" (" + why + ")");
    };
    std::string_view digits = text;
    bool negative = !digits.empty() && digits[0] == '-';
    if (negative) {
        // Refuses the sign itself where negatives make no sense, so even -0 is an error there.
        if (min >= 0)
            throw bad("no negative number");
        digits.remove_prefix(1);
    }
    int base = 10;
    // More than two characters are required, so a bare 0x stays decimal and fails on its x. A
    // leading zero does not mean octal: 010 is 10.
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
        base = 16;
        digits.remove_prefix(2);
    }
    const char* allowed = base == 16 ? "0123456789abcdefABCDEF" : "0123456789";
    if (digits.empty() || digits.find_first_not_of(allowed) != std::string_view::npos)
        throw bad("decimal, or hexadecimal after 0x");
    unsigned long long magnitude = 0;
    for (char c : digits) {
        // Setting bit 0x20 turns an upper-case letter into lower case, so F and f both give 15.
        // The digits were checked above, so no other characters get here.
        unsigned d = c <= '9' ? static_cast<unsigned>(c - '0') : static_cast<unsigned>((c | 0x20) - 'a' + 10);
        // Tested before multiplying, because unsigned overflow would wrap silently to a small
        // number that could pass the range check.
        if (magnitude > (ULLONG_MAX - d) / static_cast<unsigned>(base))
            throw bad("out of range");
        magnitude = magnitude * static_cast<unsigned>(base) + d;
    }
    // Within what a long long holds, then compared as such.
    bool fits = negative ? magnitude <= static_cast<unsigned long long>(LLONG_MAX) + 1
                         : magnitude <= static_cast<unsigned long long>(LLONG_MAX);
    // The lowest value has a magnitude one above LLONG_MAX, so it cannot be converted first and
    // negated afterwards. Subtracting one before the negation and one after avoids that: 5 becomes
    // -4 - 1 = -5.
    long long value = !fits ? 0
        : negative          ? (magnitude == 0 ? 0 : -static_cast<long long>(magnitude - 1) - 1)
                            : static_cast<long long>(magnitude);
    // fits needs its own test, as the 0 put in for a number too large may well lie between min and
    // max.
    if (!fits || value < min || value > max)
        throw bad(("not " + std::to_string(min) + " to " + std::to_string(max)).c_str());
    return value;
}

namespace {

// fwsim run: the program runs with the board root set and the simulator preloaded. The loader
// expands $LIB for each program's own architecture (see the build's preload layout).
int run(const Context& ctx, const std::vector<std::string>& argv)
{
    // On success this function does not return, since the program replaces the process; every
    // return is therefore an error code.
    if (argv.empty()) {
        std::fprintf(stderr, "fwsim run: no program given\n");
        return 2;
    }
    if (ctx.root.empty()) {
        std::fprintf(stderr, "fwsim run: no board root (--root DIR or LIBFIRMWARE_ROOT)\n");
        return 2;
    }
    Board board = ctx.board(); // absolute: the program may change its folder
    const char* dir = std::getenv("FWSIM_PRELOAD_DIR");
    std::string preload = std::string(dir && *dir ? dir : FWSIM_PRELOAD_DIR) + "/$LIB/libfwsim.so";
    const char* old = std::getenv("LD_PRELOAD");
    // Libraries the caller already preloads are kept, but behind the simulator, so its symbols are
    // found first.
    if (old && *old)
        preload = preload + ":" + old;
    ::setenv("LD_PRELOAD", preload.c_str(), 1);
    // A sanitizer-built program finds the simulator ahead of its sanitizer runtime; that order is
    // intended here.
    std::string asan = "verify_asan_link_order=0";
    // The caller's own options are kept and the needed one goes last, where it overrides an
    // earlier setting of the same name.
    if (const char* a = std::getenv("ASAN_OPTIONS"); a && *a)
        asan = std::string(a) + ":" + asan;
    ::setenv("ASAN_OPTIONS", asan.c_str(), 1);
    ::setenv("LIBFIRMWARE_ROOT", board.root().c_str(), 1);
    // The pointers refer to the strings in argv, which stay alive until execvp. The cast is needed
    // only for its parameter type, and the list must end with a null pointer.
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    // Reached only when execvp failed. 127 is also the shell's code for a command not found.
    std::fprintf(stderr, "fwsim run: %s: %s\n", args[0], std::strerror(errno));
    return 127;
}

// The calls `fault set` can make fail, and the board's setters for them.
struct Call {
    const char* name;
    // A pointer to the Board member that records the fault. The listed setters share this
    // signature (device, errno, count), which lets set_fault handle them in one loop.
    void (Board::*fail)(std::string_view, int, int);
};
constexpr Call kCalls[] = {
    { "open", &Board::fail_open },
    { "fstat", &Board::fail_fstat },
    { "mmap", &Board::fail_mmap },
    { "munmap", &Board::fail_munmap },
    { "read", &Board::fail_read },
    { "write", &Board::fail_write },
};

// The arguments as typed; set_fault converts and checks them. An empty result or times means that
// the option was not given.
struct FaultArgs {
    std::string device, operation, result, error = "5", times;
};

// Checks the device, result, errno and count before touching the board, so a bad argument stores
// no fault. An operation found in kCalls goes to that call's setter; anything else has to be a
// request number.
void set_fault(const Context& ctx, const FaultArgs& a)
{
    if (a.device.empty() || a.device.find_first_of(" \t\n/") != std::string::npos || find_device(a.device) == nullptr)
        throw std::invalid_argument(
            "fault set: no simulated device \"" + a.device + "\" (the name below dev/, e.g. diag)");
    // -1 with an errno, a result the call can give (0 or more), or a driver's own code below
    // -4095, which the C library passes through; -2 to -4095 never reach a caller.
    long result = a.result.empty() ? -1 : static_cast<long>(parse_number(a.result, "result", LONG_MIN, LONG_MAX));
    if (result < -1 && result >= -4095)
        throw std::invalid_argument("fault set: result " + a.result
            + " is one no C library call returns (-1 with --errno, 0 or more, or below -4095)");
    int error = static_cast<int>(parse_number(a.error, "errno", 0, 4095));
    int times = a.times.empty() ? kUntilCleared : static_cast<int>(parse_number(a.times, "count", 1, INT_MAX));
    Board b = ctx.board();
    for (const Call& c : kCalls) {
        if (a.operation != c.name)
            continue;
        // The setters for named calls take no result, so a --result other than -1 is refused
        // instead of being dropped silently. An explicit -1 passes, being what such a failure
        // answers anyway.
        if (result != -1)
            throw std::invalid_argument(
                "fault set: --result applies to requests; a failing " + a.operation + " answers -1 with --errno");
        (b.*c.fail)(a.device, error, times);
        return;
    }
    unsigned long long request = 0;
    // A misspelt operation also ends up here. The parser's complaint about a bad number would
    // mislead, so it is replaced by the list of valid operations.
    try {
        request = static_cast<unsigned long long>(parse_number(a.operation, "request", 0, 0xFFFFFFFFll));
    } catch (const std::invalid_argument&) {
        throw std::runtime_error("fault set: unknown operation " + a.operation
            + " (open, fstat, mmap, munmap, read, write or a request number)");
    }
    b.fail_request(a.device, static_cast<unsigned long>(request), result, error, times);
}

void setup_core(CLI::App& app, Context& ctx)
{
    static std::string init_dir;
    auto* init = app.add_subcommand("init", "Create a simulated board root (or make an existing one new)");
    init->add_option("DIR", init_dir, "The board's root directory")->required();
    static std::string init_features;
    init->add_option("--features", init_features, "Feature bits set in the new board's EEPROM, e.g. 8,12,39");
    static std::string init_board;
    init->add_option("--board", init_board, "Board description (JSON) to copy to DIR/sim/board.json");
    // parse_bits is called only for its checking, and its result is dropped. The features and the
    // board description then travel through environment variables, which have to be set before
    // Board::init reads them.
    init->callback([&ctx] {
        ctx.root = init_dir;
        // Everything is checked before anything is made; the board then appears whole or not at
        // all (Board::init).
        eeprom::parse_bits(init_features);
        if (!init_features.empty()) // read by the EEPROM driver's initial state
            ::setenv(eeprom::kInitFeaturesVariable, init_features.c_str(), 1);
        if (!init_board.empty()) // read by Board::init
            ::setenv("FWSIM_BOARD", init_board.c_str(), 1);
        Board(init_dir).init();
        std::printf("board created in %s\n", init_dir.c_str());
    });

    static std::vector<std::string> program;
    auto* runc = app.add_subcommand("run", "Run a program against the simulated board");
    runc->add_option("PROGRAM", program, "Program and its arguments")->required();
    runc->callback([&ctx] { ctx.rc = run(ctx, program); });

    auto* events = app.add_subcommand("events", "List the stored diagnostic events");
    static bool clear = false;
    events->add_flag("--clear", clear, "Remove all stored events afterwards");
    events->callback([&ctx] {
        Board b = ctx.board();
        // One lock for the listing and the removal: no event stored meanwhile is lost unseen.
        std::optional<StateLock> lock;
        if (clear)
            lock.emplace(b);
        for (const Event& e : b.events()) {
            std::time_t t = e.time;
            char when[32];
            // The time is printed in UTC. The format yields 19 characters for a four-digit year,
            // well within the buffer.
            std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", std::gmtime(&t));
            std::printf("%s 0x%08X %s\n", when, e.code, describe_event(e).c_str());
        }
        // Hands the listing to the system before the events are removed, so it is not still
        // sitting in this process's buffer when the stored copy goes.
        std::fflush(stdout);
        if (clear)
            b.clear_events();
    });

    static std::string ev_code, ev_value = "0";
    auto* event = app.add_subcommand("event", "Store an event as a kernel driver would");
    event->add_option("CODE", ev_code, "Event code 0xSSLLNNNN")->required();
    event->add_option("VALUE", ev_value, "Value (default 0)");
    event->callback([&ctx] {
        // The upper limit is the largest 32-bit value, so neither cast can cut anything off.
        auto code = static_cast<std::uint32_t>(parse_number(ev_code, "event code", 0, 0xFFFFFFFFll));
        auto value = static_cast<std::uint32_t>(parse_number(ev_value, "value", 0, 0xFFFFFFFFll));
        ctx.board().store_event(code, value);
    });

    auto* fault
        = app.add_subcommand("fault", "Make a device's open, status query, mapping, read, write or request fail");
    fault->require_subcommand(1);
    static FaultArgs fa;
    auto* set = fault->add_subcommand(
        "set", "DEVICE open|fstat|mmap|munmap|read|write|0xREQUEST [--result N] [--errno E] [--times N]");
    set->add_option("DEVICE", fa.device, "Node name below dev/ (diag, eeprom, rtai_shm, ...)")->required();
    set->add_option("OPERATION", fa.operation)->required();
    set->add_option("--result", fa.result, "Result of the request (default -1; 0 or more, or below -4095)");
    set->add_option("--errno", fa.error, "errno to set with -1 (default 5, EIO)");
    set->add_option("--times", fa.times, "How many calls fail (default: until cleared)");
    set->callback([&ctx] { set_fault(ctx, fa); });
    fault->add_subcommand("clear", "Remove every fault")->callback([&ctx] { ctx.board().clear_faults(); });
    fault->add_subcommand("list", "List the faults in force")->callback([&ctx] {
        // A negative remaining count marks a fault without a limit; otherwise it is the number of
        // calls still to fail.
        for (const Fault& f : ctx.board().faults())
            std::printf("%s %s result %ld errno %d %s\n", f.device.c_str(), f.operation.c_str(), f.result, f.error,
                f.remaining < 0 ? "until cleared" : (std::to_string(f.remaining) + " more").c_str());
    });

    auto* requests = app.add_subcommand("requests",
        "List the driver requests received: DEVICE REQUEST -> RESULT RECORD (the record's bytes in hexadecimal, "
        "in the build's native order)");
    static std::string which;
    static bool clear_requests = false;
    requests->add_option("DEVICE", which, "Only this device");
    requests->add_flag("--clear", clear_requests, "Empty the request log afterwards (all devices)");
    requests->callback([&ctx] {
        Board b = ctx.board();
        // The same pattern as in events: with --clear one lock spans listing and emptying, so a
        // request logged in between cannot vanish unlisted.
        std::optional<StateLock> lock;
        if (clear_requests)
            lock.emplace(b);
        for (const Request& r : b.requests(which))
            std::printf("%s %s -> %ld %s\n", r.device.c_str(), request_name(r.request).c_str(), r.result,
                r.record.empty() ? "" : hex(r.record.data(), r.record.size()).c_str());
        std::fflush(stdout);
        if (clear_requests)
            b.clear_requests();
    });
}

Command core(setup_core);

} // namespace
} // namespace fwsim::tool

int main(int argc, char** argv)
{
    using namespace fwsim::tool;
    CLI::App app{ "fwsim: the simulated controller board" };
    app.require_subcommand(1);
    // Lets a subcommand pass options it does not know up to its parent, so --root also works after
    // the subcommand's name. Subcommands inherit this when they are created, so it has to be set
    // before the setups run.
    app.fallthrough();
    Context ctx;
    // The environment gives only the starting value; --root, parsed later, overwrites it.
    if (const char* root = std::getenv("LIBFIRMWARE_ROOT"))
        ctx.root = root;
    app.add_option("--root", ctx.root, "The board's root directory (default: LIBFIRMWARE_ROOT)");
    // The callbacks keep references to ctx, which is valid because it lives in main until after
    // the parse.
    for (const Setup& s : registry())
        s(app, ctx);
    try {
        // Callbacks run inside parse, so their exceptions arrive here as well. ParseError is
        // itself a std::exception and has to be caught first; a request for help also comes this
        // way, and app.exit prints the text and supplies the exit code.
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "fwsim: %s\n", e.what());
        return 1;
    }
    return ctx.rc;
}
