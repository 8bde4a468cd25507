// fwsim init DIR | run [--root DIR] -- PROGRAM ARGS... | events | fault ... | (family commands)
#include "fwsim.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <stdexcept>

namespace fwsim::tool {

std::vector<Setup>& registry()
{
    static std::vector<Setup> all;
    return all;
}

namespace {

// fwsim run: the program runs with the board root set and the simulator preloaded. The loader
// expands $LIB for each program's own architecture (see the build's preload layout).
int run(const Context& ctx, const std::vector<std::string>& argv)
{
    if (argv.empty()) {
        std::fprintf(stderr, "fwsim run: no program given\n");
        return 2;
    }
    Board board(ctx.root);
    if (board.root().empty()) {
        std::fprintf(stderr, "fwsim run: no board root (--root DIR or LIBFIRMWARE_ROOT)\n");
        return 2;
    }
    const char* dir = std::getenv("FWSIM_PRELOAD_DIR");
    std::string preload = std::string(dir && *dir ? dir : FWSIM_PRELOAD_DIR) + "/$LIB/libfwsim.so";
    const char* old = std::getenv("LD_PRELOAD");
    if (old && *old)
        preload = preload + ":" + old;
    ::setenv("LD_PRELOAD", preload.c_str(), 1);
    // A sanitizer-built program finds the simulator ahead of its sanitizer runtime; that order is
    // intended here.
    std::string asan = "verify_asan_link_order=0";
    if (const char* a = std::getenv("ASAN_OPTIONS"); a && *a)
        asan = std::string(a) + ":" + asan;
    ::setenv("ASAN_OPTIONS", asan.c_str(), 1);
    ::setenv("LIBFIRMWARE_ROOT", board.root().c_str(), 1);
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    std::fprintf(stderr, "fwsim run: %s: %s\n", args[0], std::strerror(errno));
    return 127;
}

void setup_core(CLI::App& app, Context& ctx)
{
    static std::string init_dir;
    auto* init = app.add_subcommand("init", "Create a simulated board root");
    init->add_option("DIR", init_dir, "The board's root directory")->required();
    static std::string init_features;
    init->add_option("--features", init_features, "Feature bits set in the new board's EEPROM, e.g. 8,12,39");
    static std::string init_board;
    init->add_option("--board", init_board, "Board description (JSON) to copy to DIR/sim/board.json");
    init->callback([&ctx] {
        ctx.root = init_dir;
        if (!init_features.empty()) // read by the EEPROM driver's initial state
            ::setenv("FWSIM_FEATURES", init_features.c_str(), 1);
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
        for (const Event& e : b.events()) {
            std::time_t t = e.time;
            char when[32];
            std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", std::gmtime(&t));
            std::printf("%s 0x%08X %s\n", when, e.code, describe_event(e).c_str());
        }
        if (clear)
            b.clear_events();
    });

    static std::uint32_t ev_code = 0, ev_value = 0;
    auto* event = app.add_subcommand("event", "Store an event as a kernel driver would");
    event->add_option("CODE", ev_code, "Event code 0xSSLLNNNN")->required();
    event->add_option("VALUE", ev_value, "Value")->default_val(0);
    event->callback([&ctx] { ctx.board().store_event(ev_code, ev_value); });

    auto* fault
        = app.add_subcommand("fault", "Make a device's open, status query, mapping, read, write or request fail");
    fault->require_subcommand(1);
    static std::string device, operation;
    static long result = -1;
    static int error = 5, times = kUntilCleared;
    auto* set = fault->add_subcommand(
        "set", "DEVICE open|fstat|mmap|munmap|read|write|0xREQUEST [--result N] [--errno E] [--times N]");
    set->add_option("DEVICE", device)->required();
    set->add_option("OPERATION", operation)->required();
    set->add_option("--result", result, "Result of the call (default -1)");
    set->add_option("--errno", error, "errno to set (default 5, EIO)");
    set->add_option("--times", times, "How many calls fail (default: until cleared)")->check(CLI::PositiveNumber);
    set->callback([&ctx] {
        Board b = ctx.board();
        if (operation == "open")
            b.fail_open(device, error, times);
        else if (operation == "fstat")
            b.fail_fstat(device, error, times);
        else if (operation == "mmap")
            b.fail_mmap(device, error, times);
        else if (operation == "munmap")
            b.fail_munmap(device, error, times);
        else if (operation == "read")
            b.fail_read(device, error, times);
        else if (operation == "write")
            b.fail_write(device, error, times);
        else {
            std::size_t used = 0;
            unsigned long request = 0;
            try {
                request = std::stoul(operation, &used, 0);
            } catch (const std::exception&) {
                used = 0;
            }
            if (used == 0 || used != operation.size())
                throw std::runtime_error("fault set: unknown operation " + operation
                    + " (open, fstat, mmap, munmap, read, write or a request number)");
            b.fail_request(device, request, result, error, times);
        }
    });
    fault->add_subcommand("clear", "Remove every fault")->callback([&ctx] { ctx.board().clear_faults(); });
    fault->add_subcommand("list", "List the faults in force")->callback([&ctx] {
        for (const Fault& f : ctx.board().faults())
            std::printf("%s %s result %ld errno %d %s\n", f.device.c_str(), f.operation.c_str(), f.result, f.error,
                f.remaining < 0 ? "until cleared" : (std::to_string(f.remaining) + " more").c_str());
    });

    auto* requests = app.add_subcommand("requests", "List the driver requests received");
    static std::string which;
    requests->add_option("DEVICE", which, "Only this device");
    requests->callback([&ctx] {
        for (const Request& r : ctx.board().requests(which))
            std::printf("%s %s -> %ld %s\n", r.device.c_str(), request_name(r.request).c_str(), r.result,
                r.record.empty() ? "" : hex(r.record.data(), r.record.size()).c_str());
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
    app.fallthrough();
    Context ctx;
    if (const char* root = std::getenv("LIBFIRMWARE_ROOT"))
        ctx.root = root;
    app.add_option("--root", ctx.root, "The board's root directory (default: LIBFIRMWARE_ROOT)");
    for (const Setup& s : registry())
        s(app, ctx);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "fwsim: %s\n", e.what());
        return 1;
    }
    return ctx.rc;
}
