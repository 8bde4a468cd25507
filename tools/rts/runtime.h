// The reference PLC runtime: runs a ladder program on the board's field I/O in a fixed scan
// cycle, follows RUN/STOP from the mode switch or push button and from the PLC state pipes,
// shows its state on the LEDs, keeps its counters in retain memory, triggers the board and I/O
// watchdogs, and goes through an error state with a bus re-initialisation when the field I/O
// fails.
#pragma once

#include "cycle.h"
#include "io.h"
#include "plc_pipes.h"
#include "program.h"
#include "retain_counts.h"

#include <csignal>
#include <cstdint>
#include <string>

namespace rts {

// Events of the runtime in the kernel's event log (source 0x6B, the PLC runtime).
inline constexpr unsigned kEventRun = 0x6B0000C0; // value: what started it (Cause)
inline constexpr unsigned kEventStop = 0x6B0000C1; // value: what stopped it (Cause)
inline constexpr unsigned kEventFault = 0x6B0200C2; // value: bus << 16 | (library code & 0xFFFF)
inline constexpr unsigned kEventRecovered = 0x6B0000C3; // value: the bus mask re-initialised
inline constexpr unsigned kEventOverrun = 0x6B0100C4; // first overrun of a run; value: cycle time in µs
inline constexpr unsigned kEventEnd = 0x6B0000C5; // value: the signal that ended it

enum class Cause : unsigned { start_up = 1, panel = 2, pipe = 3, recovered = 4, fault = 5, end = 6 };

// LED device states (led_SetState) the runtime shows.
// Chosen so both LED variants agree: running LED 1 on, LED 2 off; stopped LED 1 off, LED 2 on;
// error LED 2 blinks fast. LED 3 stays with the update from removable media.
inline constexpr int kLedRunning = 7, kLedStopped = 10, kLedError = 14;

// PLC state pipe commands the runtime answers.
inline constexpr std::uint8_t kCmdStart = 1, kCmdStop = 2, kCmdState = 5, kCmdName = 6, kCmdFigures = 7;
// State byte of command 5: 0 running, anything else stopped (2: in its error state).
inline constexpr std::uint8_t kStateRunning = 0, kStateStopped = 1, kStateError = 2;

struct Options {
    std::string program_path;
    std::string program_text;
    std::uint32_t io_watchdog = 50; // I/O watchdog time, in the bus driver's cycles
    bool update = true; // run the update from removable media at start
};

class Runtime {
public:
    Runtime(Program program, Options options);
    ~Runtime();

    // Brings up the field I/O, watchdogs, retain field, pipes and the application's files.
    // 0, or the process's exit code with the reason on standard error.
    int start();
    // Runs the scan cycle until `stop` is set (from a signal handler).
    void run(const volatile std::sig_atomic_t& stop);
    // Ends cleanly: outputs to their defaults, retain saved, watchdogs stopped.
    void shutdown(int signal);

    enum class Mode { stopped, running, error };
    Mode mode() const { return mode_; }
    const CycleFigures& figures() const { return clock_.figures(); }

private:
    void cycle(std::uint32_t elapsed_ms);
    void follow_panel();
    Answer answer(std::uint8_t command);
    void enter(Mode m, Cause cause);
    void fault(int code, unsigned bus);
    void try_recover();
    void trigger_watchdogs(bool io);
    void save_retain(bool force);
    void publish_figures(bool force);
    void open_retain();

    Program program_;
    Options options_;
    State state_;
    Io io_;
    PlcPipes pipes_;
    CycleClock clock_;
    Mode mode_ = Mode::stopped;
    Mode resume_ = Mode::stopped; // the mode to go back to after an error
    bool panel_started_ = false;
    int switch_position_ = -1;
    std::int64_t last_panel_ns_ = 0, last_wd_ns_ = 0, last_save_ns_ = 0, last_publish_ns_ = 0;
    bool board_watchdog_ = false;
    bool overrun_reported_ = false;
    std::uint64_t cycles_ = 0; // all cycles run, restored from retain memory
    unsigned char* retain_ = nullptr; // the mapped retain field, or null
    std::uint16_t retain_size_ = 0;
    std::vector<std::size_t> counters_;
    std::string figures_path_;
    std::uint32_t last_fault_code_ = 0;
    unsigned last_fault_bus_ = 0;
};

} // namespace rts
