/*
 * Drives a ladder program as a state machine with the modes running, stopped and error. start()
 * brings up the I/O, retain memory, watchdogs and pipes; run() then calls cycle() at each clock
 * tick, and shutdown() undoes the set-up. A cycle first takes commands from pipes and panel, then
 * reads inputs, scans and writes outputs, or tries to recover, and last triggers watchdogs and
 * stores figures. Mode changes go through enter(), and field I/O failures through fault(), which
 * remembers in resume_ where recovery should lead.
 */
#include "runtime.h"

#include "files.h"

#include "firmware/eventlogger.h"
#include "firmware/iolib.h"
#include "firmware/led.h"
#include "firmware/log.h"
#include "firmware/pkg.h"
#include "firmware/retain.h"
#include "firmware/watchdog.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace rts {

namespace {

constexpr std::int64_t kMs = 1000000;
// The panel is polled every 50 ms (a press is longer than that) and the board watchdog triggered
// every 200 ms (its time-out is 1.6 s): each is a driver request, the field I/O is not.
constexpr std::int64_t kPanelEvery = 50 * kMs, kBoardWatchdogEvery = 200 * kMs;
constexpr std::int64_t kSaveEvery = 5000 * kMs, kPublishEvery = 250 * kMs;
constexpr unsigned kAsiBus = 254;

// The runtime's log lines: errno left over from an earlier call would show on them as a note.
__attribute__((format(printf, 2, 3))) void note(int level, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    errno = 0;
    vlog(level, fmt, args);
    va_end(args);
}

const char* mode_name(Runtime::Mode m)
{
    return m == Runtime::Mode::running ? "running" : m == Runtime::Mode::stopped ? "stopped" : "error";
}

// Looks for a directory at usb0 to usb15 and stops at the first; whether something is mounted
// there is not checked.
bool medium_present()
{
    for (int i = 0; i <= 15; ++i) {
        struct stat st {};
        char mount[32];
        std::snprintf(mount, sizeof mount, "/media/usb%d", i);
        if (::stat(rooted(mount).c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            return true;
    }
    return false;
}

} // namespace

// The parameter is moved from at once, so the state, clock and counter list are built from
// program_, which must stay declared before them.
Runtime::Runtime(Program program, Options options)
    : program_(std::move(program))
    , options_(std::move(options))
    , state_(program_)
    , clock_(program_.period_ms)
    , counters_(counters(program_))
{
}

Runtime::~Runtime() = default;

// Failing field I/O ends the start with 3 and failing pipes with 4. Trouble with watchdogs, retain
// memory or the application files is only logged. The retain field is opened before the first
// enter(), so the restored counts are in place when the program begins to run.
int Runtime::start()
{
    if (options_.update && medium_present()) {
        int installed = 0;
        int rc = pkg_InstallSd(&installed);
        note(rc == 0 ? LOGG_NOTICE : LOGG_ERROR, "rts: update from removable media: %d, %d package(s) installed",
            rc, installed);
    }

    int rc = iolib_init();
    if (rc != 0) {
        std::fprintf(stderr, "rts: the field I/O cannot be started (iolib_init %d)\n", rc);
        return 3;
    }
    std::string error;
    if (!io_.open(program_, error)) {
        std::fprintf(stderr, "rts: %s\n", error.c_str());
        return 3;
    }
    open_retain();

    // Remembered because only a watchdog that was started here is triggered and stopped later.
    board_watchdog_ = mlv_wd_init() == 1;
    for (unsigned bus : io_.output_buses())
        if ((rc = io_init_Watchdog(bus, options_.io_watchdog)) != 0)
            note(LOGG_WARN, "rts: I/O watchdog of bus %u: %d", bus, rc);
    if (io_.uses_asi() && (rc = io_init_Watchdog(kAsiBus, options_.io_watchdog)) != 0)
        note(LOGG_WARN, "rts: AS-Interface watchdog: %d", rc);

    if (!pipes_.open(rooted("/tmp/runplexfiforead"), rooted("/tmp/runplexfifowrite"), error)) {
        std::fprintf(stderr, "rts: %s\n", error.c_str());
        return 4;
    }
    if (!install_application(rooted("/home/plc/applications/"), program_.name, options_.program_text, error))
        note(LOGG_WARN, "rts: %s", error.c_str());
    // Until this path is set publish_figures() returns at once, so no status is written during the
    // earlier steps.
    figures_path_ = rooted("/var/run/rts.status");

    note(LOGG_NOTICE, "rts: program %s from %s: %zu symbols, %zu rungs, period %u ms", program_.name.c_str(),
        options_.program_path.c_str(), program_.symbols.size(), program_.rungs.size(), program_.period_ms);
    // RUN unless the switch says otherwise (its first reading decides, see follow_panel).
    enter(Mode::running, Cause::start_up);
    follow_panel();
    publish_figures(true);
    return 0;
}

// Finds the field, resizes it if its size differs, or creates it if it cannot be fetched. Without
// a usable field retain_ stays null and the runtime goes on without keeping counts.
void Runtime::open_retain()
{
    std::size_t size = retain_size(program_);
    RsysField f {};
    f.id = kRetainFieldId;
    // The size fits 16 bits: even if all of kMaxSymbols were counters it would be 20 + 4 * 1024 =
    // 4116 bytes.
    f.size = static_cast<std::uint16_t>(size);
    int rc = rsys_GetField(&f);
    if (rc == 0 && f.data && f.size != size) {
        f.size = static_cast<std::uint16_t>(size);
        if ((rc = rsys_ChangeField(&f)) != 0)
            f.data = nullptr;
    } else if (rc != 0) {
        f = RsysField {};
        f.id = kRetainFieldId;
        f.size = static_cast<std::uint16_t>(size);
        rc = rsys_SetField(&f);
    }
    if (rc != 0 || !f.data) {
        note(LOGG_WARN, "rts: no retain memory (%d): counts start from zero and are not kept", rc);
        return;
    }
    retain_ = static_cast<unsigned char*>(f.data);
    retain_size_ = f.size;
    RetainCounts kept;
    if (decode(program_, retain_, retain_size_, kept)) {
        cycles_ = kept.cycles;
        for (std::size_t i = 0; i < counters_.size(); ++i)
            state_.count[counters_[i]] = kept.counts[i];
        reset_outputs(program_, state_); // counters' values follow their counts
        note(LOGG_NOTICE, "rts: retain memory restored: %" PRIu64 " cycles", cycles_);
    } else {
        // After a refused decode, kept holds only zeros, so this writes a fresh layout that the
        // store functions can patch from then on.
        encode(program_, kept, retain_);
        note(LOGG_NOTICE, "rts: retain memory set up for this program");
    }
}

void Runtime::run(const volatile std::sig_atomic_t& stop)
{
    while (!stop) {
        std::uint32_t elapsed = 0;
        if (!clock_.wait(elapsed))
            continue; // a signal: look at the flag
        cycle(elapsed);
        clock_.done();
        if (clock_.figures().overruns && !overrun_reported_) {
            overrun_reported_ = true;
            diag_EventloggerStore(kEventOverrun, static_cast<unsigned>(clock_.figures().last_ns / 1000));
        }
    }
}

// Pipes and panel come first, so a RUN or STOP received now already decides what this cycle does.
// When stopped, no inputs are read and no rung runs, but the watchdogs are still triggered.
void Runtime::cycle(std::uint32_t elapsed_ms)
{
    std::int64_t now = monotonic_ns();
    pipes_.serve([this](std::uint8_t c) { return answer(c); });
    if (now - last_panel_ns_ >= kPanelEvery) {
        last_panel_ns_ = now;
        follow_panel();
    }

    unsigned bus = 0;
    if (mode_ == Mode::running) {
        int rc = io_.read(program_, state_, bus);
        // Rungs run only on inputs that were read successfully, so a failed read advances no timer
        // or counter and writes no scan results.
        if (rc == 0) {
            scan(program_, state_, elapsed_ms);
            rc = io_.write(program_, state_, bus);
        }
        if (rc != 0)
            fault(rc, bus);
    } else if (mode_ == Mode::error) {
        try_recover();
    }
    // Tested afresh because fault() or try_recover() may just have changed the mode. In the error
    // state the I/O watchdogs are left untriggered here, while the board watchdog below is served
    // in every mode.
    if (mode_ != Mode::error)
        trigger_watchdogs(true);
    if (now - last_wd_ns_ >= kBoardWatchdogEvery) {
        last_wd_ns_ = now;
        trigger_watchdogs(false);
    }

    // Counts cycles in every mode, not just scans of the program.
    ++cycles_;
    // The mapped field is updated every cycle, but save_retain() saves it at most every 5 s: at a
    // 10 ms period, about once in 500 cycles.
    if (retain_) {
        store_cycles(retain_, cycles_);
        for (std::size_t i = 0; i < counters_.size(); ++i)
            store_count(retain_, i, state_.count[counters_[i]]);
    }
    save_retain(false);
    publish_figures(false);
}

// With io set it serves the I/O bus watchdogs, otherwise the board's. An expired bus watchdog is
// treated as a field I/O fault, even in STOP.
void Runtime::trigger_watchdogs(bool io)
{
    if (!io) {
        if (board_watchdog_)
            mlv_wd_trigger();
        return;
    }
    for (unsigned bus : io_.output_buses()) {
        int rc = io_Watchdog_trig(bus);
        if (rc == ASI_WD_EXPIRED || rc == IOLIB_ERR_WATCHDOG) {
            fault(IOLIB_ERR_WATCHDOG, bus);
            return;
        }
    }
    if (io_.uses_asi() && io_Watchdog_trig(kAsiBus) == ASI_WD_EXPIRED)
        fault(IOLIB_ERR_WATCHDOG, kAsiBus);
}

// Acts on changes, not on the position itself, so a command from the pipes holds until the switch
// is used. With the switch at 1, a stop through the pipe stays in force: the next poll reads 1
// again with no change and returns.
void Runtime::follow_panel()
{
    int position = 0, change = 0;
    int plc_state = mode_ == Mode::running ? 1 : 0;
    int rc = rsr_Schalterstellung(&position, plc_state, &change);
    if (rc < 0) {
        if (!panel_started_)
            note(LOGG_WARN, "rts: the mode switch cannot be read (%d); RUN/STOP through the pipes only", rc);
        panel_started_ = true;
        return;
    }
    bool first = !panel_started_;
    panel_started_ = true;
    // switch_position_ starts at -1, so if earlier readings failed, the first good one still
    // differs and is acted on.
    if (!first && !change && position == switch_position_)
        return;
    switch_position_ = position;
    // Position 2 is a long press in progress: nothing to do until it ends.
    bool want_run = position == 1;
    if (position != 0 && position != 1)
        return;
    // In the error state only the wish is noted; try_recover() enters that mode once the I/O works
    // again.
    if (mode_ == Mode::error) {
        resume_ = want_run ? Mode::running : Mode::stopped;
    } else if (want_run && mode_ == Mode::stopped) {
        enter(Mode::running, first ? Cause::start_up : Cause::panel);
    } else if (!want_run && mode_ == Mode::running) {
        enter(Mode::stopped, first ? Cause::start_up : Cause::panel);
    }
}

// Called from pipes_.serve() at the start of a cycle. A start or stop that matches the present
// mode changes nothing, and in the error state it only sets the mode to resume.
Answer Runtime::answer(std::uint8_t command)
{
    Answer a;
    switch (command) {
    case kCmdStart:
        if (mode_ == Mode::error)
            resume_ = Mode::running;
        else if (mode_ == Mode::stopped)
            enter(Mode::running, Cause::pipe);
        break;
    case kCmdStop:
        if (mode_ == Mode::error)
            resume_ = Mode::stopped;
        else if (mode_ == Mode::running)
            enter(Mode::stopped, Cause::pipe);
        break;
    case kCmdState:
        a.data = { mode_ == Mode::running ? kStateRunning : mode_ == Mode::error ? kStateError : kStateStopped };
        break;
    case kCmdName:
        a.data.assign(program_.name.begin(), program_.name.end());
        break;
    case kCmdFigures: {
        const CycleFigures& f = clock_.figures();
        char text[80];
        int n = std::snprintf(text, sizeof text, "%s cycles %" PRIu64 " overruns %" PRIu64 " us %lld/%lld/%lld",
            mode_name(mode_), cycles_, f.overruns, static_cast<long long>(f.min_ns / 1000),
            static_cast<long long>(f.mean_ns() / 1000), static_cast<long long>(f.max_ns / 1000));
        // snprintf returns the length it would have needed, which can exceed the buffer, so the
        // copy is capped.
        a.data.assign(text, text + std::min<int>(n, 75));
        break;
    }
    default:
        a.status = PlcPipes::kStatusUnknownCommand;
        break;
    }
    return a;
}

// Carries out the actions that belong to the new mode. Leaving RUN resets the state and writes the
// default outputs; entering RUN resets nothing, so the scan continues from what the last stop
// left, counts included. A failed write of the defaults is not reported here; after a fault
// try_recover() writes them again.
void Runtime::enter(Mode m, Cause cause)
{
    Mode before = mode_;
    mode_ = m;
    unsigned bus = 0;
    switch (m) {
    case Mode::running:
        led_SetState(kLedRunning);
        diag_EventloggerStore(kEventRun, static_cast<unsigned>(cause));
        overrun_reported_ = false;
        break;
    case Mode::stopped:
        reset_outputs(program_, state_);
        io_.write_defaults(program_, bus);
        led_SetState(kLedStopped);
        // After a recovery into STOP the mode is already stopped, so no stop event follows the
        // recovered event.
        if (before != Mode::stopped || cause == Cause::start_up)
            diag_EventloggerStore(kEventStop, static_cast<unsigned>(cause));
        break;
    case Mode::error:
        reset_outputs(program_, state_);
        io_.write_defaults(program_, bus);
        led_SetState(kLedError);
        break;
    }
    note(LOGG_NOTICE, "rts: %s -> %s", mode_name(before), mode_name(m));
    publish_figures(true);
}

void Runtime::fault(int code, unsigned bus)
{
    // Only the first fault counts. A later one would overwrite resume_ with the error mode itself,
    // and recovery could not return to RUN.
    if (mode_ == Mode::error)
        return;
    resume_ = mode_;
    last_fault_code_ = static_cast<std::uint32_t>(code);
    last_fault_bus_ = bus;
    // The code is cut to 16 bits so that a negative one does not spill into the bus number: bus
    // 254 with code -3 gives 0x00FEFFFD.
    diag_EventloggerStore(kEventFault, (bus & 0xFFFFu) << 16 | (static_cast<unsigned>(code) & 0xFFFFu));
    note(LOGG_ERROR, "rts: field I/O of bus %u failed (%d): outputs to their defaults", bus, code);
    enter(Mode::error, Cause::fault);
}

// Makes one attempt per cycle without waiting. Each early return leaves the error mode in place,
// and the next cycle starts again from the top.
void Runtime::try_recover()
{
    unsigned mask = 0;
    bool busy = false;
    for (unsigned bus : io_.buses()) {
        if (bus == 0)
            continue; // bus 0 takes no re-initialisation: it comes back by itself or not at all
        int rc = iolib_ReinitBackplane(bus);
        // A busy bus does not end the loop, so the remaining buses get their request in the same
        // cycle.
        if (rc == 27)
            busy = true;
        else if (rc != 0)
            return; // not enabled, or in a state the handshake does not know: wait
        // One bit per bus for the event's value: buses 1 and 3 give 2 + 8 = 10.
        mask |= 1u << bus;
    }
    if (busy)
        return;
    // Watchdogs that expired are cleared and start again at the next trigger.
    for (unsigned bus : io_.output_buses())
        io_Watchdog_reinit(bus);
    if (io_.uses_asi())
        io_Watchdog_reinit(kAsiBus);
    unsigned failed_bus = 0;
    // Reads into a copy, so a failed attempt leaves state_ untouched.
    State probe = state_;
    if (io_.read(program_, probe, failed_bus) != 0)
        return;
    // Restarts the watchdogs before outputs are written; one that still reports expiry postpones
    // the recovery.
    for (unsigned bus : io_.output_buses())
        if (io_Watchdog_trig(bus) == ASI_WD_EXPIRED)
            return;
    // Outputs that could not take their defaults while the bus was down take them now.
    reset_outputs(program_, state_);
    if (io_.write_defaults(program_, failed_bus) != 0)
        return;
    diag_EventloggerStore(kEventRecovered, mask);
    note(LOGG_NOTICE, "rts: field I/O recovered");
    // Set directly so that enter() sees STOP as the previous mode and logs the change from there.
    mode_ = Mode::stopped; // from here as from STOP
    if (resume_ == Mode::running)
        enter(Mode::running, Cause::recovered);
    else
        enter(Mode::stopped, Cause::recovered);
}

void Runtime::save_retain(bool force)
{
    std::int64_t now = monotonic_ns();
    if (!retain_ || (!force && now - last_save_ns_ < kSaveEvery))
        return;
    // Noted before the save, so a failing save is tried again after 5 s and not in every cycle.
    last_save_ns_ = now;
    int rc = rsys_UAccSaveRetainData();
    if (rc != 0)
        note(LOGG_WARN, "rts: saving the retain memory failed (%d)", rc);
}

// Writes the status as lines of a key and its values. Mode changes force it, so a new state shows
// without waiting for the 250 ms interval.
void Runtime::publish_figures(bool force)
{
    std::int64_t now = monotonic_ns();
    if (figures_path_.empty() || (!force && now - last_publish_ns_ < kPublishEvery))
        return;
    last_publish_ns_ = now;
    const CycleFigures& f = clock_.figures();
    std::string text;
    char line[160];
    auto add = [&](const char* fmt, auto... args) {
        std::snprintf(line, sizeof line, fmt, args...);
        text += line;
    };
    add("name %s\n", program_.name.c_str());
    add("state %s\n", mode_name(mode_));
    add("pid %d\n", static_cast<int>(::getpid()));
    add("period_ms %u\n", program_.period_ms);
    add("cycles %" PRIu64 "\n", cycles_);
    add("overruns %" PRIu64 "\n", f.overruns);
    add("cycle_us %lld %lld %lld %lld\n", static_cast<long long>(f.last_ns / 1000),
        static_cast<long long>(f.min_ns / 1000), static_cast<long long>(f.mean_ns() / 1000),
        static_cast<long long>(f.max_ns / 1000));
    // The order differs from the line above: here it is last, mean, max, min, there last, min,
    // mean, max. Readers that go by position depend on both.
    add("jitter_us %lld %lld %lld %lld\n", static_cast<long long>(f.jitter_last_ns / 1000),
        static_cast<long long>(f.jitter_mean_ns() / 1000), static_cast<long long>(f.jitter_max_ns / 1000),
        static_cast<long long>(f.jitter_min_ns / 1000));
    // The cast brings back the sign of the library code, which is stored unsigned.
    if (mode_ == Mode::error)
        add("fault %u %d\n", last_fault_bus_, static_cast<int>(last_fault_code_));
    for (std::size_t i : counters_)
        add("counter %s %" PRIu32 "\n", program_.symbols[i].name.c_str(), state_.count[i]);
    replace_file(figures_path_, text);
}

// The order matters: defaults are written while the I/O is open, the retain field is saved before
// it is released, and the I/O watchdogs are reset before the I/O closes.
void Runtime::shutdown(int signal)
{
    unsigned bus = 0;
    reset_outputs(program_, state_);
    io_.write_defaults(program_, bus);
    // Set without enter(), so the log gets the end event below and no stop event.
    mode_ = Mode::stopped;
    led_SetState(kLedStopped);
    if (retain_) {
        store_cycles(retain_, cycles_);
        for (std::size_t i = 0; i < counters_.size(); ++i)
            store_count(retain_, i, state_.count[counters_[i]]);
        // Forced, as the last periodic save may be up to 5 s old.
        save_retain(true);
        RsysField f {};
        f.id = kRetainFieldId;
        f.size = retain_size_;
        f.data = retain_;
        rsys_ReleaseField(&f);
        // Cleared after the release so that nothing writes to the field any more.
        retain_ = nullptr;
    }
    for (unsigned b : io_.output_buses())
        io_Watchdog_reinit(b);
    if (io_.uses_asi())
        io_Watchdog_reinit(kAsiBus);
    if (board_watchdog_)
        mlv_wd_exit();
    board_watchdog_ = false;
    pipes_.close();
    io_.close();
    diag_EventloggerStore(kEventEnd, static_cast<unsigned>(signal));
    // Leaves a last status with the state stopped and the final counts.
    publish_figures(true);
    note(LOGG_NOTICE, "rts: ended by signal %d after %" PRIu64 " cycles", signal, cycles_);
}

} // namespace rts
