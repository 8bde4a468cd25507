// fwctl: the controller's command-line tool for service technicians and scripts.
#include "fwctl.h"

#include <cstdarg>
#include <cstdio>

namespace fwctl {

std::vector<Setup>& registry()
{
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

std::string json_str(std::string_view text)
{
    std::string s = "\"";
    for (unsigned char c : text) {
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
            if (c < 0x20) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", c);
                s += buf;
            } else {
                s += static_cast<char>(c);
            }
        }
    }
    return s + "\"";
}

} // namespace fwctl

int main(int argc, char** argv)
{
    CLI::App app{ "fwctl: service tool of the controller" };
    app.require_subcommand(1);
    app.fallthrough();
    fwctl::Context ctx;
    app.add_flag("--json", ctx.json, "Machine-readable output");
    for (const fwctl::Setup& s : fwctl::registry())
        s(app, ctx);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e);
    } catch (const std::exception& e) {
        fwctl::err("%s\n", e.what());
        return 1;
    }
    std::fflush(stdout);
    return ctx.rc;
}
