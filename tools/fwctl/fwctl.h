// fwctl: the controller's command-line tool. Each family adds its subcommands from a file of its
// own through a static fwctl::Command; main() builds the CLI11 application from all of them.
#pragma once

#include <CLI/CLI.hpp>

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace fwctl {

struct Context {
    bool json = false; // --json: machine-readable output for scripts
    int rc = 0; // the process's exit code, set by the subcommand that ran
};

using Setup = std::function<void(CLI::App& app, Context& ctx)>;

// All registered subcommand set-ups, in the order the program's files were linked.
std::vector<Setup>& registry();

struct Command {
    explicit Command(Setup setup) { registry().push_back(std::move(setup)); }
};

// Output: plain lines on standard output, failures on standard error.
void out(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void err(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// A JSON string literal for the given text (quotes included). Bytes that are not UTF-8 (file
// names may hold any) are written as the escapes "\udc80" to "\udcff", as Python's
// surrogateescape reads them back, so the output stays valid JSON.
std::string json_str(std::string_view text);

// A CLI11 check for a number option: decimal, or hexadecimal after 0x, from `min` to `max`; a
// leading zero is no octal prefix. The option then receives the number in decimal.
CLI::Validator number(long long min, long long max);

} // namespace fwctl
