// The reference runtime's program parser and scan on arbitrary files: no crash, no out-of-bounds
// access, no unbounded allocation; a program that parses scans with any inputs.
//
// Input: the program file's bytes. The scan's inputs and elapsed times are taken from the same
// bytes, so the fuzzer steers them too.
// fuzz-sources: tools/rts/program.cpp
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <variant>

#include "../tools/rts/program.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto parsed = rts::parse(text);
    if (auto* e = std::get_if<rts::ParseError>(&parsed)) {
        if (e->reason.empty() || e->line < 0)
            std::abort();
        return 0;
    }
    const rts::Program& p = std::get<rts::Program>(parsed);
    if (p.name.empty() || p.rungs.empty() || p.period_ms < 1 || p.period_ms > 1000)
        std::abort();
    rts::State s(p);
    for (std::size_t cycle = 0; cycle < 8; ++cycle) {
        for (std::size_t i = 0; i < p.symbols.size(); ++i) {
            std::uint8_t b = size ? data[(cycle * 31 + i) % size] : 0;
            if (p.symbols[i].kind == rts::Kind::input || p.symbols[i].kind == rts::Kind::asi_input)
                s.value[i] = b & 1;
            if (p.symbols[i].kind == rts::Kind::analog_input)
                s.analog[i] = static_cast<std::int8_t>(b) * 300;
        }
        rts::scan(p, s, size ? data[cycle % size] * 1000u : 10u);
        for (std::uint8_t v : s.value)
            if (v > 1)
                std::abort();
    }
    rts::reset_outputs(p, s);
    return 0;
}
