// The reference runtime's PLC program: a small ladder logic read from an INI file of the
// controller's format, and its scan.
//
//     [program]
//     name   = CONVEYOR        ; installed as CONVEYOR.PRG / CONVEYOR.CHK
//     period = 10              ; scan period in milliseconds (1-1000)
//
//     [symbols]
//     start   = I 101.1.0      ; digital input: module 101, input channel 1, bit 0
//     motor   = Q 102.1.0      ; digital output: module 102, output channel 1, bit 0
//     lamp    = Q 102.1.1 default 1
//     guard   = ASI 1001.0     ; AS-Interface slave 1, input bit 0
//     horn    = ASQ 1002.1     ; AS-Interface slave 2, output bit 1
//     level   = AI 103.1       ; analog input: module 103, input channel 1 (raw 16-bit value)
//     running = M              ; marker
//     blink   = TON 500        ; on-delay timer, 500 ms
//     parts   = CTU 1000       ; up counter, preset 1000
//
//     [rungs]
//     running = (start OR running) AND NOT stop
//     motor   = running AND level > 100
//     parts   = guard            ; a counter counts rising edges of its rung
//     RESET parts = stop AND start
//
// Rungs run in file order, once per scan; an operand read before its rung in the same scan has
// the value of the previous scan. The parser never throws for bad input: every error is reported
// with its line and reason, and the limits below bound what a file can make it allocate.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace rts {

enum class Kind : std::uint8_t {
    input, // digital input bit of a backplane module
    output, // digital output bit of a backplane module
    asi_input, // input bit of an AS-Interface slave
    asi_output, // output bit of an AS-Interface slave
    analog_input, // raw value of an analog input channel (compared, never a bit of its own)
    marker,
    timer, // on-delay: true once its rung has been true for `preset` ms without a break
    counter, // counts rising edges of its rung; true once the count reaches `preset`
};

struct Symbol {
    std::string name;
    Kind kind = Kind::marker;
    int module = 0; // iolib_open number (101, 1001, ...)
    unsigned channel = 0; // channel number from 1 (modules), 0 for AS-Interface slaves
    unsigned bit = 0; // bit within the channel (0-31) or the slave's nibble (0-3)
    std::uint32_t preset = 0; // timer: milliseconds; counter: count
    bool initial = false; // outputs: the value in STOP and the channel's default
    int line = 0;
};

// One step of a rung's expression, in postfix order.
struct Op {
    enum Code : std::uint8_t { load, load_const, compare, op_and, op_or, op_not };
    enum Cmp : std::uint8_t { lt, le, gt, ge, eq, ne };
    Code code = load;
    Cmp cmp = eq;
    std::uint32_t symbol = 0; // load, compare
    std::int32_t value = 0; // load_const (0/1), compare (the constant)
};

struct Rung {
    std::uint32_t target = 0; // symbol index
    bool reset = false; // RESET rung of a timer or counter
    std::vector<Op> code;
    int line = 0;
};

struct Program {
    std::string name;
    unsigned period_ms = 10;
    std::vector<Symbol> symbols;
    std::vector<Rung> rungs;

    // Index of a symbol by name, or -1.
    int find(std::string_view name) const;
};

struct ParseError {
    int line = 0; // 0: the file as a whole
    std::string reason;
};

inline constexpr std::size_t kMaxLine = 1000; // bytes per line, line feed excluded
inline constexpr std::size_t kMaxSymbols = 1024;
inline constexpr std::size_t kMaxRungs = 1024;
inline constexpr std::size_t kMaxOps = 256; // steps per rung
inline constexpr int kMaxDepth = 32; // nested parentheses and NOTs

std::variant<Program, ParseError> parse(std::string_view text);

// What the scan keeps between cycles. Inputs are stored into `value` (and `analog`) by the
// caller before each scan; outputs are taken from `value` after it.
struct State {
    std::vector<std::uint8_t> value; // per symbol: the current bit
    std::vector<std::int32_t> analog; // per symbol: analog inputs' raw values
    std::vector<std::uint32_t> elapsed; // timers: milliseconds their rung has been true
    std::vector<std::uint32_t> count; // counters
    std::vector<std::uint8_t> edge; // counters: their rung's value in the previous scan

    explicit State(const Program& p);
};

// One scan of every rung in order; `elapsed_ms` is the time since the previous scan.
void scan(const Program& p, State& s, std::uint32_t elapsed_ms);

// STOP: timers stop timing, markers and outputs fall back to their initial values; counters
// keep their counts.
void reset_outputs(const Program& p, State& s);

const char* kind_name(Kind k);

} // namespace rts
