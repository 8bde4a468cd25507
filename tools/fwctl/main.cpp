// fwctl: the controller's command-line tool for service technicians and scripts.
#include "fwctl.h"

#include <cstdarg>
#include <cstdio>

namespace fwctl {

std::vector<Setup>& registry()
{
    // The list is built at the first call, so a static Command in another file can register itself
    // before main() runs, whatever order the static objects are constructed in. A plain global
    // vector could still be unconstructed at that point.
    static std::vector<Setup> all;
    return all;
}

void out(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stdout, fmt, ap);
    va_end(ap);
}

void err(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::fputs("fwctl: ", stderr);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
}

namespace {

// The length of the UTF-8 sequence at `p` (of at most `n` bytes), or 0 when it is none: a
// well-formed sequence of 2 to 4 bytes, no overlong form, no surrogate, nothing above U+10FFFF.
std::size_t utf8_sequence(const unsigned char* p, std::size_t n)
{
    unsigned char c = p[0];
    std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
    // A stray continuation byte (0x80 to 0xBF) has length 0 here. 0xC0 and 0xC1 could only begin
    // overlong forms. The check against n must come before the loop, which reads p[1] to p[len -
    // 1].
    if (len == 0 || c > 0xF4 || c == 0xC0 || c == 0xC1 || len > n)
        return 0;
    for (std::size_t i = 1; i < len; ++i)
        if ((p[i] & 0xC0) != 0x80)
            return 0;
    // Some lead bytes narrow the range of the second byte: E0 80 and F0 80 would begin overlong
    // forms, ED A0 80 would be the surrogate U+D800, and F4 90 would pass U+10FFFF.
    if ((c == 0xE0 && p[1] < 0xA0) || (c == 0xED && p[1] >= 0xA0) || (c == 0xF0 && p[1] < 0x90)
        || (c == 0xF4 && p[1] >= 0x90))
        return 0;
    return len;
}

} // namespace

std::string json_str(std::string_view text)
{
    std::string s = "\"";
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    for (std::size_t i = 0; i < text.size(); ++i) {
        unsigned char c = bytes[i];
        switch (c) {
        case '"':
            s += "\\\"";
            break;
        case '\\':
            s += "\\\\";
            break;
        case '\n':
            s += "\\n";
            break;
        case '\r':
            s += "\\r";
            break;
        case '\t':
            s += "\\t";
            break;
        default:
            if (c < 0x20 || c >= 0x80) {
                std::size_t len = c >= 0x80 ? utf8_sequence(bytes + i, text.size() - i) : 0;
                if (len > 0) {
                    s.append(text.data() + i, len);
                    // The loop's own ++i steps over the last byte of the sequence.
                    i += len - 1;
                    break;
                }
                char buf[8];
                std::snprintf(buf, sizeof buf, c < 0x20 ? "\\u%04x" : "\\udc%02x", c);
                s += buf;
            } else {
                s += static_cast<char>(c);
            }
        }
    }
    return s + "\"";
}

CLI::Validator number(long long min, long long max)
{
    return CLI::Validator(
        [min, max](std::string& text) -> std::string {
            std::string_view digits = text;
            bool negative = !digits.empty() && digits[0] == '-';
            if (negative)
                digits.remove_prefix(1);
            int base = 10;
            // A bare "0x" is too short for this branch, stays decimal and is refused for its 'x'.
            if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
                base = 16;
                digits.remove_prefix(2);
            }
            const char* allowed = base == 16 ? "0123456789abcdefABCDEF" : "0123456789";
            unsigned long long magnitude = 0;
            // A minus sign is refused when min is not negative, so even "-0" fails for a range
            // from 0.
            bool ok = !digits.empty() && digits.size() <= 18 && digits.find_first_not_of(allowed) == std::string::npos
                && (!negative || min < 0);
            // Refused text runs the loop over an empty view, so no invalid character is converted.
            // For hexadecimal, c | 0x20 folds the case: 'F' becomes 'f' and counts 15.
            for (char c : ok ? digits : std::string_view{})
                magnitude = magnitude * static_cast<unsigned>(base)
                    + (c <= '9' ? static_cast<unsigned>(c - '0') : static_cast<unsigned>((c | 0x20) - 'a' + 10));
            long long value = negative ? -static_cast<long long>(magnitude) : static_cast<long long>(magnitude);
            if (!ok || magnitude > (1ull << 62) || value < min || value > max)
                return "not a number from " + std::to_string(min) + " to " + std::to_string(max)
                    + " (decimal, or hexadecimal after 0x): " + text;
            // Here "0x1F" becomes "31" and "010" becomes "10", so CLI11's own conversion meets no
            // prefix. The view digits refers to the old text and must not be used after this.
            text = std::to_string(value);
            return {};
        },
        "NUMBER");
}

} // namespace fwctl

int main(int argc, char** argv)
{
    CLI::App app{ "fwctl: service tool of the controller" };
    app.require_subcommand(1);
    // Lets --json stand after the subcommand's name as well. Subcommands inherit this setting when
    // they are created, so it must come before the set-ups run.
    app.fallthrough();
    fwctl::Context ctx;
    app.add_flag("--json", ctx.json, "Machine-readable output");
    for (const fwctl::Setup& s : fwctl::registry())
        s(app, ctx);
    try {
        // CLI11 runs the callbacks of the chosen subcommand inside parse(), so their exceptions
        // arrive at the handlers below. ParseError is itself a std::exception and has to be caught
        // first.
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // Prints the help or the error and gives the matching exit code, which is 0 for --help.
        return app.exit(e);
    } catch (const std::exception& e) {
        fwctl::err("%s\n", e.what());
        return 1;
    }
    std::fflush(stdout);
    return ctx.rc;
}
