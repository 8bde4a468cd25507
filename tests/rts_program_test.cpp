// fwtest-internal: tools/rts/program.cpp
// The reference runtime's program files: what the parser accepts, every refusal with its line and
// reason, and the scan's semantics (rung order, self-holding, on-delay timers, counters on rising
// edges, resets, comparisons, STOP).
#include "../tools/rts/program.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>

namespace {

const char* kHead = "[program]\nname = T\n[symbols]\n";

// Reports a refusal through ADD_FAILURE, which works in a function that returns a value, whereas
// the ASSERT macros need a void one. The test is marked failed but runs on with an empty program,
// so a caller that indexes the result has to check its size or use a checked lookup.
rts::Program parse_ok(const std::string& text)
{
    auto r = rts::parse(text);
    if (auto* e = std::get_if<rts::ParseError>(&r))
        ADD_FAILURE() << "line " << e->line << ": " << e->reason;
    return std::holds_alternative<rts::Program>(r) ? std::get<rts::Program>(r) : rts::Program {};
}

TEST(RtsProgram, ParsesEveryKindOfSymbol)
{
    rts::Program p = parse_ok("; a comment\n[program]\nname = CONVEYOR\nperiod = 20\n\n[symbols]\n"
                              "start = I 101.1.7\nmotor = q 102.2.31 default 1\nguard = ASI 1001.3\n"
                              "horn = ASQ 1062.0\nlevel = AI 103.4\nrun = M\nt = TON 500\nc = CTU 3\n"
                              "[rungs]\nrun = start\n");
    EXPECT_EQ(p.name, "CONVEYOR");
    EXPECT_EQ(p.period_ms, 20u);
    // Fatal on a wrong size, because the loop below indexes eight entries without a check.
    ASSERT_EQ(p.symbols.size(), 8u);
    struct Want {
        rts::Kind kind;
        int module;
        unsigned channel, bit;
        std::uint32_t preset;
        bool initial;
        int line;
    };
    // Fields that a kind does not use are expected to be 0. An ASI address keeps its slave number
    // in module and the number after the dot in bit, while an analog address keeps that number in
    // channel.
    const Want want[] = {
        { rts::Kind::input, 101, 1, 7, 0, false, 7 },
        { rts::Kind::output, 102, 2, 31, 0, true, 8 },
        { rts::Kind::asi_input, 1001, 0, 3, 0, false, 9 },
        { rts::Kind::asi_output, 1062, 0, 0, 0, false, 10 },
        { rts::Kind::analog_input, 103, 4, 0, 0, false, 11 },
        { rts::Kind::marker, 0, 0, 0, 0, false, 12 },
        { rts::Kind::timer, 0, 0, 0, 500, false, 13 },
        { rts::Kind::counter, 0, 0, 0, 3, false, 14 },
    };
    for (std::size_t i = 0; i < 8; ++i) {
        SCOPED_TRACE(p.symbols[i].name);
        EXPECT_EQ(p.symbols[i].kind, want[i].kind);
        EXPECT_EQ(p.symbols[i].module, want[i].module);
        EXPECT_EQ(p.symbols[i].channel, want[i].channel);
        EXPECT_EQ(p.symbols[i].bit, want[i].bit);
        EXPECT_EQ(p.symbols[i].preset, want[i].preset);
        EXPECT_EQ(p.symbols[i].initial, want[i].initial);
        EXPECT_EQ(p.symbols[i].line, want[i].line);
    }
    EXPECT_EQ(p.rungs.at(0).line, 16);
}

TEST(RtsProgram, RefusesWithLineAndReason)
{
    // A line of 0 goes with a refusal that concerns the whole program, such as a missing name or
    // missing rungs, and not one of its lines.
    struct Case {
        std::string text;
        int line;
        std::string reason;
    };
    const std::string h = kHead; // lines 1-3
    const Case cases[] = {
        { "name = X\n", 1, "a line before the first section" },
        { "[program]\nname = X\n[io]\n", 3, "unknown section [io] (program, symbols or rungs)" },
        { "[program]\n[program]\n", 2, "section [program] appears twice" },
        { "[program\n", 1, "a section header ends with ']'" },
        { "[program]\nname X\n", 2, "a line without \"=\"" },
        { "[program]\nname = a b\n", 2, "the program name is 1-32 letters, digits, '_' or '-'" },
        { "[program]\nname = ../x\n", 2, "the program name is 1-32 letters, digits, '_' or '-'" },
        { "[program]\nname = X\nperiod = 0\n", 3, "the period is a whole number of milliseconds from 1 to 1000" },
        { "[program]\nname = X\nperiod = 010x\n", 3, "the period is a whole number of milliseconds from 1 to 1000" },
        { "[program]\nname = X\nspeed = 1\n", 3, "unknown setting \"speed\" (name or period)" },
        { "[program]\nname = X\nname = Y\n", 3, "name is given twice" },
        { h + "a = M\na = M\n", 5, "symbol \"a\" is declared twice" },
        { h + "1a = M\n", 4, "bad symbol name \"1a\" (a letter or '_', then letters, digits or '_', at most 32)" },
        { h + "and = M\n", 4, "\"and\" is a reserved word" },
        { h + "a = X 1\n", 4, "unknown kind \"X\" (I, Q, ASI, ASQ, AI, M, TON or CTU)" },
        { h + "a =\n", 4, "the symbol has no kind (I, Q, ASI, ASQ, AI, M, TON or CTU)" },
        { h + "a = I 101.0.0\n", 4, "bad address \"101.0.0\" (MODULE 1-1000, CHANNEL from 1, BIT 0-31)" },
        { h + "a = I 101.1.32\n", 4, "bad address \"101.1.32\" (MODULE 1-1000, CHANNEL from 1, BIT 0-31)" },
        { h + "a = I 1001.1.0\n", 4, "bad address \"1001.1.0\" (MODULE 1-1000, CHANNEL from 1, BIT 0-31)" },
        { h + "a = I 101.1\n", 4, "bad address \"101.1\" (MODULE 1-1000, CHANNEL from 1, BIT 0-31)" },
        { h + "a = I\n", 4, "a digital bit is addressed MODULE.CHANNEL.BIT, e.g. 101.1.0" },
        { h + "a = ASI 1000.0\n", 4, "bad address \"1000.0\" (SLAVE 1001-1062, BIT 0-3)" },
        { h + "a = ASQ 1001.4\n", 4, "bad address \"1001.4\" (SLAVE 1001-1062, BIT 0-3)" },
        { h + "a = AI 103\n", 4, "bad address \"103\" (MODULE 1-1000, CHANNEL from 1)" },
        { h + "a = M 1\n", 4, "a marker takes no address" },
        { h + "a = TON\n", 4, "a timer takes its time in milliseconds: TON 500" },
        { h + "a = CTU x\n", 4, "bad preset \"x\"" },
        { h + "a = TON 99999999999\n", 4, "bad time \"99999999999\"" },
        { h + "a = Q 102.1.0 default 2\n", 4, "a default is 0 or 1" },
        { h + "a = I 101.1.0 default 1\n", 4, "a digital bit is addressed MODULE.CHANNEL.BIT, e.g. 101.1.0" },
        { "[program]\n[symbols]\na = M\n[rungs]\na = a\n", 0, "the program has no name ([program] name = ...)" },
        { h + "a = M\n", 0, "the program has no rungs ([rungs])" },
        { h + "a = M\n[rungs]\nb = a\n", 6, "unknown symbol \"b\"" },
        { h + "a = M\n[rungs]\na = b\n", 6, "unknown symbol \"b\"" },
        { h + "a = I 101.1.0\n[rungs]\na = a\n", 6, "the input \"a\" cannot be assigned" },
        { h + "a = M\n[rungs]\nRESET a = a\n", 6, "only timers and counters are reset" },
        { h + "a = M\n[rungs]\nx y = a\n", 6, "a rung is \"OUTPUT = EXPRESSION\" or \"RESET NAME = EXPRESSION\"" },
        { h + "a = M\n[rungs]\na =\n", 6, "the rung has no expression" },
        { h + "a = M\n[rungs]\na = (a\n", 6, "a closing parenthesis is missing" },
        { h + "a = M\n[rungs]\na = a)\n", 6, "unexpected \")\"" },
        { h + "a = M\n[rungs]\na = a AND\n", 6, "an operand is missing at the end" },
        { h + "a = M\n[rungs]\na = AND a\n", 6, "an operand is missing before AND" },
        { h + "a = M\n[rungs]\na = a a\n", 6, "unexpected \"a\"" },
        { h + "a = M\n[rungs]\na = a & a\n", 6, "unexpected \"& a\"" },
        { h + "a = M\nl = AI 103.1\n[rungs]\na = l\n", 7, "the analog input \"l\" is used only in a comparison, e.g. l > 100" },
        { h + "a = M\n[rungs]\na = a > 1\n", 6, "only analog inputs and counters can be compared" },
        { h + "a = M\nl = AI 103.1\n[rungs]\na = l > x\n", 7, "a comparison needs a whole number after the operator" },
        { h + "a = M\nl = AI 103.1\n[rungs]\na = l > 99999999999\n", 7, "a comparison needs a whole number after the operator" },
        { h + "a = M\n[rungs]\na = " + std::string(40, '(') + "a" + std::string(40, ')') + "\n", 6,
            "the rung is nested too deeply (at most 32 levels)" },
        { h + "a = M\n[rungs]\na = " + [] {
              // Forty NOTs in a row use no parentheses, yet must run into the same limit of 32
              // levels.
              std::string s;
              for (int i = 0; i < 40; ++i)
                  s += "NOT ";
              return s;
          }() + "a\n",
            6, "the rung is nested too deeply (at most 32 levels)" },
        { h + "a = M\n[rungs]\na = a" + [] {
              // 131 operands and 130 operators make 261, just past the limit of 256. The chain has
              // no parentheses, so the length limit has to answer here and not the nesting limit.
              std::string s;
              for (int i = 0; i < 130; ++i)
                  s += " OR a";
              return s;
          }() + "\n",
            6, "the rung is too long (at most 256 steps)" },
        { h + "a = M\n" + std::string(1001, ' ') + "\n", 5, "the line is longer than 1000 bytes" },
        { h + std::string("a = M\0", 6) + "\n", 4, "the line holds a zero byte" },
    };
    for (const Case& c : cases) {
        // Cut to 80 characters because one of the texts carries a line of more than 1000 bytes.
        SCOPED_TRACE(c.text.substr(0, 80));
        auto r = rts::parse(c.text);
        // A text that is accepted ends the test here, as std::get would throw on the wrong
        // alternative. A wrong line or reason only fails its own case, and the loop goes on.
        ASSERT_TRUE(std::holds_alternative<rts::ParseError>(r));
        EXPECT_EQ(std::get<rts::ParseError>(r).line, c.line);
        EXPECT_EQ(std::get<rts::ParseError>(r).reason, c.reason);
    }
}

TEST(RtsProgram, LimitsOnSymbolsAndRungs)
{
    std::string text = kHead;
    for (int i = 0; i <= 1024; ++i)
        text += "m" + std::to_string(i) + " = M\n";
    auto r = rts::parse(text + "[rungs]\nm0 = m1\n");
    ASSERT_TRUE(std::holds_alternative<rts::ParseError>(r));
    EXPECT_EQ(std::get<rts::ParseError>(r).line, 4 + 1024);
    EXPECT_EQ(std::get<rts::ParseError>(r).reason, "too many symbols (at most 1024)");

    text = std::string(kHead) + "a = M\n[rungs]\n";
    for (int i = 0; i <= 1024; ++i)
        text += "a = a\n";
    r = rts::parse(text);
    ASSERT_TRUE(std::holds_alternative<rts::ParseError>(r));
    EXPECT_EQ(std::get<rts::ParseError>(r).line, 6 + 1024);
    EXPECT_EQ(std::get<rts::ParseError>(r).reason, "too many rungs (at most 1024)");
}

TEST(RtsProgram, AcceptsCarriageReturnsKeywordsInAnyCaseAndLaterDeclarations)
{
    // The rung uses a, b and q before [symbols] declares them, so names cannot be resolved while
    // the rung's line is being read.
    rts::Program p = parse_ok("[program]\r\nname = T\r\n[rungs]\r\nq = not a or (b and true)\r\n"
                              "[symbols]\r\na = I 101.1.0\r\nb = I 101.1.1\r\nq = Q 102.1.0\r\n");
    ASSERT_EQ(p.rungs.size(), 1u);
    rts::State s(p);
    int q = p.find("q"), a = p.find("a"), b = p.find("b");
    // Tries all four input pairs. Only a = 1 with b = 0 gives 0; a failure prints the pair, e.g.
    // 10.
    for (int va = 0; va < 2; ++va)
        for (int vb = 0; vb < 2; ++vb) {
            s.value[a] = va;
            s.value[b] = vb;
            rts::scan(p, s, 10);
            EXPECT_EQ(s.value[q], (!va || vb) ? 1 : 0) << va << vb;
        }
}

// A symbol's value by name.
struct Machine {
    // Must stay declared before s: members are initialised in the order of their declaration, and
    // s is built from p.
    rts::Program p;
    rts::State s;
    explicit Machine(const std::string& text)
        : p(parse_ok(text))
        , s(p)
    {
    }
    // Returns a reference, so tests set inputs through it as well as read results. The lookup is
    // checked: an index outside the values, a negative one included, throws instead of touching
    // other memory.
    std::uint8_t& operator[](const char* name) { return s.value.at(static_cast<std::size_t>(p.find(name))); }
    // Time passes only by the milliseconds handed in, so the timer tests depend on no clock.
    void scan(std::uint32_t ms = 10) { rts::scan(p, s, ms); }
};

TEST(RtsProgram, SelfHoldingRungAndRungOrder)
{
    // The rung of seen stands before the rung of run on purpose: it shows that rungs take effect
    // one after the other within a scan.
    Machine m(std::string(kHead) + "start = I 101.1.0\nstop = I 101.1.1\nrun = M\nseen = M\n"
        + "[rungs]\nseen = run\nrun = (start OR run) AND NOT stop\n");
    m.scan();
    EXPECT_EQ(m["run"], 0);
    m["start"] = 1;
    m.scan();
    EXPECT_EQ(m["run"], 1);
    EXPECT_EQ(m["seen"], 0); // read before its rung: the previous scan's value
    // With start released, run holds itself: (0 OR 1) AND NOT 0 is 1.
    m["start"] = 0;
    m.scan();
    EXPECT_EQ(m["run"], 1);
    EXPECT_EQ(m["seen"], 1);
    m["stop"] = 1;
    m.scan();
    EXPECT_EQ(m["run"], 0);
}

TEST(RtsProgram, OnDelayTimerAndBlinker)
{
    Machine m(std::string(kHead) + "in = I 101.1.0\nt = TON 30\n[rungs]\nt = in\n");
    m["in"] = 1;
    m.scan(10);
    m.scan(19);
    EXPECT_EQ(m["t"], 0); // 29 ms
    m.scan(1);
    EXPECT_EQ(m["t"], 1); // 30 ms
    m.scan(4000000000u); // a huge step neither overflows nor clears it
    EXPECT_EQ(m["t"], 1);
    m["in"] = 0;
    m.scan(10);
    EXPECT_EQ(m["t"], 0);
    m["in"] = 1;
    // 29 ms is one short of the preset. Had the time from before the break been kept, the timer
    // would be on here.
    m.scan(29);
    EXPECT_EQ(m["t"], 0); // a break starts the time again

    // Each timer drives the other. In scan 2 on reaches 20 ms and off begins to time in the same
    // scan, as its rung comes later; in scan 3 off reaches 20 ms; in scan 4 NOT off clears on,
    // which clears off as well, and the cycle begins again.
    Machine b(std::string(kHead) + "on = TON 20\noff = TON 20\n[rungs]\non = NOT off\noff = on\n");
    std::string trace;
    for (int i = 0; i < 10; ++i) {
        b.scan(10);
        trace += b["on"] ? '1' : '0';
    }
    EXPECT_EQ(trace, "0110011001"); // on for two scans, off for two
}

TEST(RtsProgram, CounterCountsRisingEdgesAndResets)
{
    // full follows the counter's own value, which is 1 once the count has reached the preset of 2,
    // while half compares the count itself. The reset rung comes after the counting rung and
    // before both readers, so they see the count already cleared.
    Machine m(std::string(kHead) + "in = I 101.1.0\nclr = I 101.1.1\nc = CTU 2\nfull = M\nhalf = M\n"
        + "[rungs]\nc = in\nRESET c = clr\nfull = c\nhalf = c >= 1 AND c < 2\n");
    int c = m.p.find("c");
    // Six scans have the input on, but it rises only three times, at the 2nd, 5th and 9th scan.
    // The count of 3 also shows that counting goes on past the preset.
    const char* pattern = "0110111010";
    for (const char* i = pattern; *i; ++i) {
        m["in"] = *i == '1';
        m.scan();
    }
    EXPECT_EQ(m.s.count[c], 3u);
    EXPECT_EQ(m["full"], 1);
    m["clr"] = 1;
    m.scan();
    EXPECT_EQ(m.s.count[c], 0u);
    EXPECT_EQ(m["c"], 0);
    m["clr"] = 0;
    // The pattern ended with the input at 0 and it stayed there during the reset, so this is a new
    // edge and the count becomes 1.
    m["in"] = 1;
    m.scan();
    EXPECT_EQ(m.s.count[c], 1u);
    EXPECT_EQ(m["half"], 1);
    EXPECT_EQ(m["full"], 0);

    m.s.count[c] = 0xFFFFFFFFu; // a count restored from retain memory stays at its limit
    // The input is still 1 from the step before, so it has to drop for one scan before it can rise
    // again. Without that no edge would reach the full counter and the check would prove nothing.
    m["in"] = 0;
    m.scan();
    m["in"] = 1;
    m.scan();
    EXPECT_EQ(m.s.count[c], 0xFFFFFFFFu);
}

TEST(RtsProgram, AnalogComparisons)
{
    Machine m(std::string(kHead) + "l = AI 103.1\nlt = M\nle = M\ngt = M\nge = M\neq = M\nne = M\n"
        + "[rungs]\nlt = l < -5\nle = l <= -5\ngt = l > -5\nge = l >= -5\neq = l == -5\nne = l <> -5\n");
    int l = m.p.find("l");
    for (int v : { -6, -5, -4 }) {
        // Analog values live in an array of their own, under the same index as the symbol, so the
        // by-name access of Machine does not reach them.
        m.s.analog[l] = v;
        m.scan();
        std::string bits;
        for (const char* n : { "lt", "le", "gt", "ge", "eq", "ne" })
            bits += m[n] ? '1' : '0';
        // The digits follow the order lt, le, gt, ge, eq, ne. For -6 the true ones are lt, le and
        // ne, which gives 110001.
        EXPECT_EQ(bits, v < -5 ? "110001" : v == -5 ? "010110" : "001101") << v;
    }
}

TEST(RtsProgram, StopResetsOutputsMarkersAndTimersButKeepsCounts)
{
    Machine m(std::string(kHead) + "in = I 101.1.0\nq = Q 102.1.0\nlamp = Q 102.1.1 default 1\nk = M\n"
        + "t = TON 10\nc = CTU 1\n[rungs]\nq = in\nlamp = NOT in\nk = in\nt = in\nc = in\n");
    EXPECT_EQ(m["lamp"], 1); // a new state starts as in STOP
    m["in"] = 1;
    // One scan of 10 ms is enough for the timer of 10 ms and the counter of 1. It also turns lamp
    // off, so its return to 1 below comes from the default and not from an untouched value.
    m.scan(10);
    EXPECT_EQ(m["q"], 1);
    EXPECT_EQ(m["t"], 1);
    rts::reset_outputs(m.p, m.s);
    EXPECT_EQ(m["q"], 0);
    EXPECT_EQ(m["lamp"], 1);
    EXPECT_EQ(m["k"], 0);
    EXPECT_EQ(m["t"], 0);
    // The elapsed time goes too, so after a STOP the timer has to run its full delay again.
    EXPECT_EQ(m.s.elapsed[m.p.find("t")], 0u);
    EXPECT_EQ(m.s.count[m.p.find("c")], 1u);
    // The counter's value stays on along with its count, since 1 still meets the preset of 1.
    EXPECT_EQ(m["c"], 1);
}

} // namespace
