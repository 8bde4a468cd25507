/*
 * Turns the text of a ladder program into a Program and runs it cycle by cycle on a State. The
 * parser reads the lines once to collect the settings, the symbols and the raw rungs, then
 * compiles each rung's expression to postfix steps that name symbols by their index. The same
 * index selects the entries of the State's arrays, so a State belongs to the Program it was built
 * from. A scan evaluates the rungs in file order against that State. The caller puts the input
 * values into the State before a scan and takes the outputs from it afterwards.
 */
#include "program.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>
#include <optional>

namespace rts {

namespace {

// The reason for a refusal, without a line number, which parse() adds. Functions here return
// optional<Fail>, so an empty result means success and "if (auto f = ...)" is the failure branch.
struct Fail {
    std::string reason;
};

std::string_view trim(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    // '\r' is removed only at the end, so files with CRLF line ends parse the same, while a stray
    // '\r' inside a line stays and is refused by the later checks.
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

// The cast to unsigned char is needed because isalpha and isalnum are undefined for negative
// values, which a plain char can hold for bytes above 127.
bool is_ident_start(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool is_ident(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

bool valid_name(std::string_view s)
{
    if (s.empty() || s.size() > 32 || !is_ident_start(s[0]))
        return false;
    return std::all_of(s.begin(), s.end(), is_ident);
}

std::string upper(std::string_view s)
{
    std::string u(s);
    for (char& c : u)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return u;
}

// Compares in upper case, so "and" and "And" are refused as symbol names too. The expression
// parser matches its keywords the same way, and a symbol with such a name could never be read in a
// rung.
bool reserved(std::string_view name)
{
    static constexpr std::string_view words[] = { "AND", "OR", "NOT", "TRUE", "FALSE", "RESET" };
    std::string u = upper(name);
    return std::find(std::begin(words), std::end(words), u) != std::end(words);
}

// A decimal number that fits `max`.
std::optional<std::uint32_t> number(std::string_view s, std::uint32_t max)
{
    std::uint32_t v = 0;
    // Checking the digits first refuses signs, blanks and an empty string. Leading zeros pass, so
    // "007" is 7.
    if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // A number too large for 32 bits is reported through ec and not wrapped, so "4294967297" is
    // refused instead of being read as 1.
    if (ec != std::errc() || end != s.data() + s.size() || v > max)
        return std::nullopt;
    return v;
}

std::vector<std::string_view> words(std::string_view s)
{
    std::vector<std::string_view> w;
    std::size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t'))
            ++i;
        std::size_t b = i;
        while (i < s.size() && s[i] != ' ' && s[i] != '\t')
            ++i;
        if (i > b)
            w.push_back(s.substr(b, i - b));
    }
    return w;
}

// Splits "101.1.0" into its numbers.
std::vector<std::string_view> dotted(std::string_view s)
{
    std::vector<std::string_view> parts;
    std::size_t b = 0;
    // The loop runs one step past the last character so that the final part is pushed as well.
    // Empty parts are kept: "101..0" gives "101", "" and "0", and number() then refuses the empty
    // one.
    for (std::size_t i = 0; i <= s.size(); ++i)
        if (i == s.size() || s[i] == '.') {
            parts.push_back(s.substr(b, i - b));
            b = i + 1;
        }
    return parts;
}

bool module_number(std::uint32_t n) { return n >= 1 && n <= 1000; }
// This range does not overlap module_number(), so the number alone tells a slave from a module
// once both are stored in Symbol::module.
bool slave_number(std::uint32_t n) { return n >= 1001 && n <= 1062; }

// "I 101.1.0", "ASQ 1002.1", "TON 500", "M", "Q 102.1.1 default 1"
std::optional<Fail> declare(std::string_view text, Symbol& s)
{
    std::vector<std::string_view> w = words(text);
    if (w.empty())
        return Fail { "the symbol has no kind (I, Q, ASI, ASQ, AI, M, TON or CTU)" };
    std::string kind = upper(w[0]);
    // True when exactly n words follow the kind. It looks at w at the time of the call, which
    // matters once the default clause has been cut off below.
    auto args = [&](std::size_t n) { return w.size() == n + 1; };

    if (kind == "M") {
        s.kind = Kind::marker;
        if (!args(0))
            return Fail { "a marker takes no address" };
        return std::nullopt;
    }
    if (kind == "TON" || kind == "CTU") {
        s.kind = kind == "TON" ? Kind::timer : Kind::counter;
        if (!args(1))
            return Fail { kind == "TON" ? "a timer takes its time in milliseconds: TON 500"
                                        : "a counter takes its preset: CTU 10" };
        // A time may be at most 86400000 ms, which is 24 hours. A counter preset may use the full
        // 32 bits. Zero is accepted for both: such a timer is on as soon as its input is, and such
        // a counter is on from the start.
        auto v = number(w[1], kind == "TON" ? 86400000u : std::numeric_limits<std::uint32_t>::max());
        if (!v)
            return Fail { "bad " + std::string(kind == "TON" ? "time" : "preset") + " \"" + std::string(w[1])
                + "\"" };
        s.preset = *v;
        return std::nullopt;
    }

    bool digital = kind == "I" || kind == "Q";
    bool asi = kind == "ASI" || kind == "ASQ";
    if (!digital && !asi && kind != "AI")
        return Fail { "unknown kind \"" + std::string(w[0]) + "\" (I, Q, ASI, ASQ, AI, M, TON or CTU)" };
    s.kind = kind == "I" ? Kind::input
        : kind == "Q"    ? Kind::output
        : kind == "ASI"  ? Kind::asi_input
        : kind == "ASQ"  ? Kind::asi_output
                         : Kind::analog_input;
    bool output = s.kind == Kind::output || s.kind == Kind::asi_output;
    // Only outputs may carry a default. For an input the four words stay in place and fail the
    // word count below.
    if (w.size() == 4 && output && upper(w[2]) == "DEFAULT") {
        if (w[3] != "0" && w[3] != "1")
            return Fail { "a default is 0 or 1" };
        s.initial = w[3] == "1";
        // Drops "default" and its value, leaving the kind and the address, so the address check is
        // the same with and without a default. "Q 102.1.1 default 1" goes on as "Q 102.1.1" with
        // initial already set.
        w.resize(2);
    }
    if (!args(1))
        return Fail { digital ? "a digital bit is addressed MODULE.CHANNEL.BIT, e.g. 101.1.0"
                : asi         ? "an AS-Interface bit is addressed SLAVE.BIT, e.g. 1001.0"
                              : "an analog input is addressed MODULE.CHANNEL, e.g. 103.1" };
    std::vector<std::string_view> a = dotted(w[1]);
    if (digital) {
        // A wrong number of parts leaves all three values empty without touching a[1] or a[2], so
        // one test below covers both a bad form and a bad number.
        auto m = a.size() == 3 ? number(a[0], 1000) : std::nullopt;
        auto c = a.size() == 3 ? number(a[1], 255) : std::nullopt;
        auto b = a.size() == 3 ? number(a[2], 31) : std::nullopt;
        if (!m || !module_number(*m) || !c || *c == 0 || !b)
            return Fail { "bad address \"" + std::string(w[1])
                + "\" (MODULE 1-1000, CHANNEL from 1, BIT 0-31)" };
        s.module = static_cast<int>(*m);
        s.channel = *c;
        s.bit = *b;
    } else if (asi) {
        auto m = a.size() == 2 ? number(a[0], 1062) : std::nullopt;
        auto b = a.size() == 2 ? number(a[1], 3) : std::nullopt;
        if (!m || !slave_number(*m) || !b)
            return Fail { "bad address \"" + std::string(w[1]) + "\" (SLAVE 1001-1062, BIT 0-3)" };
        s.module = static_cast<int>(*m);
        s.bit = *b;
    } else {
        auto m = a.size() == 2 ? number(a[0], 1000) : std::nullopt;
        auto c = a.size() == 2 ? number(a[1], 255) : std::nullopt;
        if (!m || !module_number(*m) || !c || *c == 0)
            return Fail { "bad address \"" + std::string(w[1]) + "\" (MODULE 1-1000, CHANNEL from 1)" };
        s.module = static_cast<int>(*m);
        s.channel = *c;
    }
    return std::nullopt;
}

// Expression parser: recursive descent into postfix code.
//   expr   := term { OR term }
//   term   := factor { AND factor }
//   factor := NOT factor | '(' expr ')' | TRUE | FALSE | NAME [ CMP INTEGER ]
class ExprParser {
public:
    // Keeps a reference to the program and a view of the text, so both must outlive the parser,
    // and the symbols must not change while it runs.
    ExprParser(const Program& p, std::string_view text)
        : p_(p)
        , s_(text)
    {
    }

    // Hands over the code only when the whole text was used, so `code` is untouched on failure. "A
    // AND NOT B OR C" becomes load A, load B, not, and, load C, or.
    std::optional<Fail> run(std::vector<Op>& code)
    {
        if (auto f = expr(0))
            return f;
        skip();
        // Whatever follows a complete expression is an error: "A B" stops at "B", and a surplus
        // ")" ends up here as well.
        if (i_ != s_.size())
            return Fail { "unexpected \"" + std::string(s_.substr(i_, 12)) + "\"" };
        code = std::move(code_);
        return std::nullopt;
    }

private:
    void skip()
    {
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t'))
            ++i_;
    }

    // The next word if it is a name or keyword (not consumed).
    std::string_view peek_word()
    {
        skip();
        std::size_t j = i_;
        if (j < s_.size() && is_ident_start(s_[j]))
            while (j < s_.size() && is_ident(s_[j]))
                ++j;
        return s_.substr(i_, j - i_);
    }

    // Consumes the next word only if all of it matches, so a symbol called "ORDER" is not taken
    // for OR followed by "DER".
    bool keyword(std::string_view kw)
    {
        std::string_view w = peek_word();
        if (w.empty() || upper(w) != kw)
            return false;
        i_ += w.size();
        return true;
    }

    std::optional<Fail> emit(Op op)
    {
        // This limit also protects evaluate(), whose stack has kMaxOps places. A step added to the
        // code by another path would have to respect it too.
        if (code_.size() >= kMaxOps)
            return Fail { "the rung is too long (at most " + std::to_string(kMaxOps) + " steps)" };
        code_.push_back(op);
        return std::nullopt;
    }

    // OR binds weaker than AND because its operands are whole terms. The operator is emitted after
    // its right operand, which makes the result postfix and groups from the left.
    std::optional<Fail> expr(int depth)
    {
        if (auto f = term(depth))
            return f;
        while (keyword("OR")) {
            if (auto f = term(depth))
                return f;
            if (auto f = emit({ Op::op_or }))
                return f;
        }
        return std::nullopt;
    }

    std::optional<Fail> term(int depth)
    {
        if (auto f = factor(depth))
            return f;
        while (keyword("AND")) {
            if (auto f = factor(depth))
                return f;
            if (auto f = emit({ Op::op_and }))
                return f;
        }
        return std::nullopt;
    }

    std::optional<Fail> factor(int depth)
    {
        // The depth grows with each NOT and each parenthesis, the two places where the parser
        // calls itself again. The limit keeps a text made of thousands of "(" from exhausting the
        // call stack.
        if (depth >= kMaxDepth)
            return Fail { "the rung is nested too deeply (at most " + std::to_string(kMaxDepth) + " levels)" };
        skip();
        if (i_ >= s_.size())
            return Fail { "an operand is missing at the end" };
        if (keyword("NOT")) {
            if (auto f = factor(depth + 1))
                return f;
            // Emitted after the operand. NOT takes one factor only, so "NOT A AND B" means (NOT A)
            // AND B, while "NOT A > 5" negates the whole comparison.
            return emit({ Op::op_not });
        }
        if (s_[i_] == '(') {
            ++i_;
            if (auto f = expr(depth + 1))
                return f;
            skip();
            if (i_ >= s_.size() || s_[i_] != ')')
                return Fail { "a closing parenthesis is missing" };
            ++i_;
            return std::nullopt;
        }
        for (int v : { 1, 0 })
            if (keyword(v ? "TRUE" : "FALSE")) {
                Op op { Op::load_const };
                op.value = v;
                return emit(op);
            }
        std::string_view name = peek_word();
        if (name.empty())
            return Fail { "unexpected \"" + std::string(s_.substr(i_, 12)) + "\"" };
        // TRUE, FALSE and NOT were handled above, so this catches the remaining words. "A AND OR
        // B" is reported as an operand missing before OR and not as an unknown symbol.
        if (reserved(name))
            return Fail { "an operand is missing before " + upper(name) };
        int idx = p_.find(name);
        if (idx < 0)
            return Fail { "unknown symbol \"" + std::string(name) + "\"" };
        i_ += name.size();
        const Symbol& sym = p_.symbols[static_cast<std::size_t>(idx)];
        std::optional<Op::Cmp> cmp = comparison();
        // An analog input has no on/off value of its own, so a bare load would have nothing
        // meaningful to push. A counter may be used both ways: bare for its output, compared for
        // its count.
        if (sym.kind == Kind::analog_input && !cmp)
            return Fail { "the analog input \"" + sym.name + "\" is used only in a comparison, e.g. "
                + sym.name + " > 100" };
        if (cmp) {
            if (sym.kind != Kind::analog_input && sym.kind != Kind::counter)
                return Fail { "only analog inputs and counters can be compared" };
            skip();
            std::size_t b = i_;
            // A minus sign is taken as part of the number, a plus sign is not. A lone "-" gets
            // past this loop but fails in from_chars, as does a value outside 32 signed bits such
            // as 2147483648.
            if (i_ < s_.size() && s_[i_] == '-')
                ++i_;
            while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9')
                ++i_;
            std::string_view digits = s_.substr(b, i_ - b);
            std::int32_t v = 0;
            auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
            if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size())
                return Fail { "a comparison needs a whole number after the operator" };
            Op op { Op::compare };
            op.cmp = *cmp;
            op.symbol = static_cast<std::uint32_t>(idx);
            op.value = v;
            return emit(op);
        }
        Op op { Op::load };
        op.symbol = static_cast<std::uint32_t>(idx);
        return emit(op);
    }

    std::optional<Op::Cmp> comparison()
    {
        skip();
        // The two-character operators must come first, since the first match wins. If "<" were
        // tried before "<=", then "A <= 5" would leave "= 5" behind and fail as a missing number.
        static constexpr std::pair<std::string_view, Op::Cmp> ops[] = {
            { "<=", Op::le }, { ">=", Op::ge }, { "<>", Op::ne }, { "==", Op::eq },
            { "<", Op::lt }, { ">", Op::gt }, { "=", Op::eq },
        };
        for (auto [text, cmp] : ops)
            if (s_.substr(i_, text.size()) == text) {
                i_ += text.size();
                return cmp;
            }
        return std::nullopt;
    }

    const Program& p_;
    std::string_view s_;
    std::size_t i_ = 0;
    std::vector<Op> code_;
};

// The values index the seen[] array in parse(), so a new section needs a larger array there.
enum class Section { none, program, symbols, rungs };

} // namespace

// The match is case-sensitive, unlike that of the keywords. The index returned is what rungs and
// steps store and what selects a symbol's entries in State, so the order of the symbols must not
// change after parsing.
int Program::find(std::string_view name) const
{
    for (std::size_t i = 0; i < symbols.size(); ++i)
        if (symbols[i].name == name)
            return static_cast<int>(i);
    return -1;
}

// Works in two passes and stops at the first error. The first pass checks the lines and stores the
// rungs unparsed, the second compiles them against the full symbol table. Names are copied into
// the Program, so `text` is needed only during the call.
std::variant<Program, ParseError> parse(std::string_view text)
{
    Program p;
    Section section = Section::none;
    bool seen[4] = {};
    // Tell a repeated setting from a first one. Only the name is required: without a period line,
    // period_ms keeps the value a new Program has.
    bool have_name = false, have_period = false;
    // Rungs are parsed after all symbols are known, so a rung may name a symbol declared below it.
    struct PendingRung {
        std::string_view key, expr;
        int line;
    };
    std::vector<PendingRung> pending;

    int line_no = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        std::string_view raw = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
        // When the last line has no newline, pos moves to the end and the loop stops. A newline at
        // the very end of the text does not count as the start of another line.
        pos = end == std::string_view::npos ? text.size() : end + 1;
        ++line_no;
        auto error = [&](std::string reason) { return ParseError { line_no, std::move(reason) }; };
        if (raw.size() > kMaxLine)
            return error("the line is longer than " + std::to_string(kMaxLine) + " bytes");
        if (raw.find('\0') != std::string_view::npos)
            return error("the line holds a zero byte");
        std::string_view line = trim(raw);
        // Comments are recognised only at the start of a line. A ';' or '#' after a value stays
        // part of that value.
        if (line.empty() || line[0] == ';' || line[0] == '#')
            continue;

        if (line[0] == '[') {
            if (line.back() != ']')
                return error("a section header ends with ']'");
            // The line starts with '[' and ends with ']', so it has at least two characters and
            // the subtraction cannot go below zero.
            std::string_view name = line.substr(1, line.size() - 2);
            Section s = name == "program" ? Section::program
                : name == "symbols"       ? Section::symbols
                : name == "rungs"         ? Section::rungs
                                          : Section::none;
            if (s == Section::none)
                return error("unknown section [" + std::string(name) + "] (program, symbols or rungs)");
            if (seen[static_cast<int>(s)])
                return error("section [" + std::string(name) + "] appears twice");
            seen[static_cast<int>(s)] = true;
            section = s;
            continue;
        }
        // The first "=" splits the line, and later ones belong to the value. "Q1 = A >= 5" gives
        // the key "Q1" and the expression "A >= 5".
        std::size_t eq = line.find('=');
        if (section == Section::none)
            return error("a line before the first section");
        if (eq == std::string_view::npos)
            return error("a line without \"=\"");
        std::string_view key = trim(line.substr(0, eq));
        std::string_view value = trim(line.substr(eq + 1));

        switch (section) {
        case Section::program:
            if (key == "name") {
                if (have_name)
                    return error("name is given twice");
                if (value.empty() || value.size() > 32
                    || !std::all_of(value.begin(), value.end(), [](char c) { return is_ident(c) || c == '-'; }))
                    return error("the program name is 1-32 letters, digits, '_' or '-'");
                p.name = std::string(value);
                have_name = true;
            } else if (key == "period") {
                if (have_period)
                    return error("period is given twice");
                auto v = number(value, 1000);
                if (!v || *v == 0)
                    return error("the period is a whole number of milliseconds from 1 to 1000");
                p.period_ms = *v;
                have_period = true;
            } else {
                return error("unknown setting \"" + std::string(key) + "\" (name or period)");
            }
            break;
        case Section::symbols: {
            if (!valid_name(key))
                return error("bad symbol name \"" + std::string(key)
                    + "\" (a letter or '_', then letters, digits or '_', at most 32)");
            if (reserved(key))
                return error("\"" + std::string(key) + "\" is a reserved word");
            if (p.find(key) >= 0)
                return error("symbol \"" + std::string(key) + "\" is declared twice");
            if (p.symbols.size() >= kMaxSymbols)
                return error("too many symbols (at most " + std::to_string(kMaxSymbols) + ")");
            Symbol s;
            s.name = std::string(key);
            s.line = line_no;
            // A refused declaration may leave s half filled. That does no harm, because s is added
            // to the program only after success.
            if (auto f = declare(value, s))
                return error(f->reason);
            p.symbols.push_back(std::move(s));
            break;
        }
        case Section::rungs:
            if (pending.size() >= kMaxRungs)
                return error("too many rungs (at most " + std::to_string(kMaxRungs) + ")");
            pending.push_back({ key, value, line_no });
            break;
        case Section::none:
            break;
        }
    }

    if (!have_name)
        return ParseError { 0, "the program has no name ([program] name = ...)" };
    if (pending.empty())
        return ParseError { 0, "the program has no rungs ([rungs])" };

    for (const PendingRung& pr : pending) {
        auto error = [&](std::string reason) { return ParseError { pr.line, std::move(reason) }; };
        Rung r;
        r.line = pr.line;
        std::vector<std::string_view> k = words(pr.key);
        // The key is either one word, the target, or RESET and a target. RESET may be in any case,
        // and it cannot clash with a symbol because reserved() refuses it as a name.
        if (k.size() == 2 && upper(k[0]) == "RESET")
            r.reset = true;
        else if (k.size() != 1)
            return error("a rung is \"OUTPUT = EXPRESSION\" or \"RESET NAME = EXPRESSION\"");
        std::string_view target = k.back();
        int idx = p.find(target);
        if (idx < 0)
            return error("unknown symbol \"" + std::string(target) + "\"");
        const Symbol& sym = p.symbols[static_cast<std::size_t>(idx)];
        if (r.reset && sym.kind != Kind::timer && sym.kind != Kind::counter)
            return error("only timers and counters are reset");
        // Inputs are refused as targets here, so scan() never overwrites a value that was read
        // from the field.
        if (sym.kind == Kind::input || sym.kind == Kind::asi_input || sym.kind == Kind::analog_input)
            return error("the input \"" + sym.name + "\" cannot be assigned");
        r.target = static_cast<std::uint32_t>(idx);
        if (pr.expr.empty())
            return error("the rung has no expression");
        if (auto f = ExprParser(p, pr.expr).run(r.code))
            return error(f->reason);
        // Several rungs may have the same target. They run in file order, so for an output or a
        // marker the last one decides.
        p.rungs.push_back(std::move(r));
    }
    return p;
}

// Every array has one entry per symbol, whatever its kind, so one index works for all of them.
// They must have their size before reset_outputs() fills in the initial values. The edges start at
// 0, so a counter input that is already on in the first scan counts once.
State::State(const Program& p)
    : value(p.symbols.size())
    , analog(p.symbols.size())
    , elapsed(p.symbols.size())
    , count(p.symbols.size())
    , edge(p.symbols.size())
{
    reset_outputs(p, *this);
}

namespace {

// Runs the postfix steps on a small stack. It checks no bounds and relies on the parser, which
// emits an operator only after its operands. For "A AND NOT B" with A = 1 and B = 0 the stack goes
// 1, then 1 0, then 1 1, then 1.
bool evaluate(const std::vector<Op>& code, const State& s)
{
    // kMaxOps bounds the stack: every step pushes at most one value.
    std::uint8_t stack[kMaxOps];
    std::size_t top = 0;
    for (const Op& op : code) {
        switch (op.code) {
        case Op::load:
            stack[top++] = s.value[op.symbol];
            break;
        case Op::load_const:
            stack[top++] = static_cast<std::uint8_t>(op.value);
            break;
        case Op::compare: {
            // Counters are compared through the analog array as well, where scan() and
            // reset_outputs() keep a copy of the count.
            std::int64_t a = s.analog[op.symbol], b = op.value;
            bool r = op.cmp == Op::lt ? a < b
                : op.cmp == Op::le    ? a <= b
                : op.cmp == Op::gt    ? a > b
                : op.cmp == Op::ge    ? a >= b
                : op.cmp == Op::eq    ? a == b
                                      : a != b;
            stack[top++] = r;
            break;
        }
        case Op::op_and:
            --top;
            // The bitwise operators give the right answer only for 0 and 1, since 2 & 1 is 0.
            // State::value must therefore hold nothing but 0 or 1.
            stack[top - 1] = stack[top - 1] & stack[top];
            break;
        case Op::op_or:
            --top;
            stack[top - 1] = stack[top - 1] | stack[top];
            break;
        case Op::op_not:
            stack[top - 1] = !stack[top - 1];
            break;
        }
    }
    // Code without steps gives false, and testing top first avoids reading a stack entry that was
    // never set.
    return top == 1 && stack[0];
}

} // namespace

// Results take effect at once: a rung sees what earlier rungs wrote in this scan, but the previous
// scan's value of a target written further down. Reordering rungs can therefore change what a
// program does. elapsed_ms is the time each timer rung adds in this scan.
void scan(const Program& p, State& s, std::uint32_t elapsed_ms)
{
    for (const Rung& r : p.rungs) {
        bool in = evaluate(r.code, s);
        std::size_t t = r.target;
        const Symbol& sym = p.symbols[t];
        // A reset acts only while its expression is true and otherwise changes nothing. It leaves
        // the edge alone, so a counter input that stays on through the reset is not counted again
        // until it has gone off and on. If the timer's own rung stands below the reset, it starts
        // timing again in the same scan.
        if (r.reset) {
            if (in) {
                s.elapsed[t] = 0;
                s.count[t] = 0;
                // After a reset the count is 0, which already satisfies a preset of 0, so such a
                // counter stays on.
                s.value[t] = sym.kind == Kind::counter && sym.preset == 0;
                s.analog[t] = 0;
            }
            continue;
        }
        switch (sym.kind) {
        case Kind::timer:
            if (!in) {
                s.elapsed[t] = 0;
            } else if (s.elapsed[t] < sym.preset) {
                // Adding no more than what is left keeps elapsed from passing the preset or
                // wrapping. With TON 500 and 200 ms per scan it goes 200, 400, 500, and the timer
                // turns on in the third scan with its input on.
                std::uint32_t room = sym.preset - s.elapsed[t];
                s.elapsed[t] += std::min(room, elapsed_ms);
            }
            s.value[t] = in && s.elapsed[t] >= sym.preset;
            break;
        case Kind::counter:
            // Counts only the change from off to on, and stops at the largest 32-bit value.
            // Wrapping to 0 would turn the counter off again.
            if (in && !s.edge[t] && s.count[t] < std::numeric_limits<std::uint32_t>::max())
                ++s.count[t];
            s.edge[t] = in;
            // The counter stays on once the preset is reached, even after its input goes off, and
            // it goes on counting. With CTU 3 it turns on at the third rising edge and the fourth
            // makes the count 4.
            s.value[t] = s.count[t] >= sym.preset;
            // The copy used by comparisons is capped at 2147483647, because a larger count would
            // turn negative in a signed 32-bit value.
            s.analog[t] = static_cast<std::int32_t>(std::min<std::uint32_t>(s.count[t], std::numeric_limits<std::int32_t>::max()));
            break;
        default:
            s.value[t] = in;
            break;
        }
    }
}

// Puts outputs back to their declared defaults and clears markers and timers. Counters keep their
// count and edge, and only the values derived from the count are worked out again. Input values
// are left as they were last read.
void reset_outputs(const Program& p, State& s)
{
    for (std::size_t i = 0; i < p.symbols.size(); ++i) {
        const Symbol& sym = p.symbols[i];
        switch (sym.kind) {
        case Kind::output:
        case Kind::asi_output:
            s.value[i] = sym.initial;
            break;
        case Kind::marker:
            s.value[i] = 0;
            break;
        case Kind::timer:
            s.value[i] = 0;
            s.elapsed[i] = 0;
            break;
        case Kind::counter:
            // Also needed for a new State: a counter with preset 0 must be on before its rung has
            // run for the first time.
            s.value[i] = s.count[i] >= sym.preset;
            s.analog[i] = static_cast<std::int32_t>(std::min<std::uint32_t>(s.count[i], std::numeric_limits<std::int32_t>::max()));
            break;
        default:
            break;
        }
    }
}

// Gives the same words that declare() accepts, so a new kind has to be added in both places. The
// "?" is reached only by a value outside the enumeration.
const char* kind_name(Kind k)
{
    switch (k) {
    case Kind::input:
        return "I";
    case Kind::output:
        return "Q";
    case Kind::asi_input:
        return "ASI";
    case Kind::asi_output:
        return "ASQ";
    case Kind::analog_input:
        return "AI";
    case Kind::marker:
        return "M";
    case Kind::timer:
        return "TON";
    case Kind::counter:
        return "CTU";
    }
    return "?";
}

} // namespace rts
