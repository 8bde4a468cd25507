// fwctl update usb | install PACKAGE | list DIR: the software update; fwctl gather [clean]: the
// diagnostic archive.
//
// The library prints its progress messages on standard output; with --json they go to standard
// error instead, so that standard output holds only the JSON document.
#include "fwctl.h"

#include "firmware/devhandling.h"
#include "firmware/gather.h"
#include "firmware/pkg.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace {

// A fixed path of the controller, below the board root (LIBFIRMWARE_ROOT) when one is set, as the
// library takes it.
std::string system_path(const std::string& literal)
{
    // secure_getenv gives null when the program runs with raised privileges, as a setuid program
    // does, so the variable then has no effect.
    const char* root = ::secure_getenv("LIBFIRMWARE_ROOT");
    std::string path = root ? root : "";
    // Trailing slashes go because the literal starts with one: root /srv/board/ and
    // /tmp/gather.tgz give /srv/board/tmp/gather.tgz. A lone "/" is kept.
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path + literal;
}

const char* pkg_meaning(int code)
{
    switch (code) {
    case PKG_OK:
        return "done";
    case PKG_ERR_INTERNAL:
        return "the installer ended neither by an exit nor by a signal";
    case PKG_ERR_START:
        return "the installer could not be started";
    case PKG_ERR_EXIT:
        return "the installer exited with a non-zero status";
    case PKG_ERR_SIGNAL:
        return "the installer was ended by a signal";
    case PKG_ERR_UPDATE_FAILED:
        return "an installation failed; further packages and media were skipped";
    case PKG_ERR_NO_MEMORY:
        return "out of memory";
    case PKG_ERR_NO_PACKAGE:
        return "no such package, or not a regular file";
    default:
        return "unknown result";
    }
}

// Runs a library call with its standard output on standard error (for --json).
void library_call(const fwctl::Context& ctx, const std::function<void()>& call)
{
    // Empties the buffer before descriptor 1 may be switched, so that earlier text still goes to
    // the real standard output.
    std::fflush(stdout);
    int saved = -1;
    if (ctx.json) {
        saved = ::dup(1);
        ::dup2(2, 1);
    }
    call();
    // The library's buffered text must go out while descriptor 1 still leads to standard error, or
    // it would land in the JSON document.
    std::fflush(stdout);
    if (saved >= 0) {
        ::dup2(saved, 1);
        ::close(saved);
    }
}

// The sections of a state file as they stand, in file order: [section] lines and key=value lines
// (a string's enclosing quotes removed).
struct Section {
    std::string name;
    std::vector<std::pair<std::string, std::string>> keys;
};

// Reads the file line by line without trimming. A file that cannot be opened gives an empty list,
// just as one without sections does.
std::vector<Section> read_sections(const std::string& path)
{
    std::vector<Section> all;
    std::ifstream in(path, std::ios::binary);
    for (std::string line; std::getline(in, line);) {
        if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
            all.push_back({ line.substr(1, line.size() - 2), {} });
            continue;
        }
        // Splits at the first '=', so a value may contain more of them: name="a=b" gives the key
        // name and the value a=b.
        std::size_t eq = line.find('=');
        // Lines without '=' are skipped, and so are keys before the first section, since
        // all.back() needs a section to add them to.
        if (eq == std::string::npos || all.empty())
            continue;
        std::string value = line.substr(eq + 1);
        // The length test keeps a value of one single quote character from counting as both its
        // opening and its closing quote.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        all.back().keys.emplace_back(line.substr(0, eq), value);
    }
    return all;
}

// Installs from the media, then shows the state file of each medium that has one. A failed
// installation does not cut the report short: its code becomes an error message and exit code 1
// only after the state files have been shown.
int update_usb(const fwctl::Context& ctx)
{
    InitFirmware(); // the installation's events; without the logger they are lost
    int installed = 0;
    int r = 0;
    library_call(ctx, [&] { r = pkg_InstallSd(&installed); });
    std::string media_json;
    if (!ctx.json)
        fwctl::out("%d packages installed, result %d (%s)\n", installed, r, pkg_meaning(r));
    for (int n = 0; n < 16; ++n) {
        const std::string path = system_path("/media/usb" + std::to_string(n) + "/autoinst/updatestate.ini");
        struct stat st;
        if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            continue;
        if (ctx.json) {
            std::string sections;
            for (const Section& s : read_sections(path)) {
                std::string keys;
                for (const auto& [k, v] : s.keys)
                    keys += (keys.empty() ? "" : ", ") + fwctl::json_str(k) + ": " + fwctl::json_str(v);
                sections += (sections.empty() ? "" : ", ") + fwctl::json_str(s.name) + ": {" + keys + "}";
            }
            media_json += std::string(media_json.empty() ? "" : ", ") + "{\"medium\": " + std::to_string(n)
                + ", \"state_file\": " + fwctl::json_str(path) + ", \"sections\": {" + sections + "}}";
        } else {
            std::ifstream in(path, std::ios::binary);
            std::ostringstream text;
            text << in.rdbuf();
            fwctl::out("== %s ==\n%s", path.c_str(), text.str().c_str());
            // Completes a file that lacks a final newline, so that the next "==" heading starts on
            // its own line.
            if (!text.str().empty() && text.str().back() != '\n')
                fwctl::out("\n");
        }
    }
    if (ctx.json)
        fwctl::out("{\"result\": %d, \"meaning\": %s, \"installed\": %d, \"media\": [%s]}\n", r,
            fwctl::json_str(pkg_meaning(r)).c_str(), installed, media_json.c_str());
    if (r != 0) {
        std::fflush(stdout);
        fwctl::err("update usb failed: %d (%s)\n", r, pkg_meaning(r));
        return 1;
    }
    return 0;
}

// has_log is set by the option itself, so that a missing --log reaches installPkg as a null
// pointer and not as an empty name. The tag stays "USB" unless --tag is given.
struct InstallArgs {
    std::string package, tag = "USB", log;
    bool has_log = false;
};

// Installs one package. On success only the JSON form prints a report; in text form fwctl adds
// nothing to the library's own messages. A non-zero result gives exit code 1, and the installer's
// own exit code appears only in the output.
int update_install(const fwctl::Context& ctx, const InstallArgs& a)
{
    InitFirmware();
    int exit_code = 0;
    int r = 0;
    library_call(ctx,
        [&] { r = installPkg(a.package.c_str(), a.tag.c_str(), a.has_log ? a.log.c_str() : nullptr, &exit_code); });
    if (ctx.json)
        fwctl::out("{\"package\": %s, \"tag\": %s, \"result\": %d, \"meaning\": %s, \"exit_code\": %d}\n",
            fwctl::json_str(a.package).c_str(), fwctl::json_str(a.tag).c_str(), r,
            fwctl::json_str(pkg_meaning(r)).c_str(), exit_code);
    if (r != 0) {
        std::fflush(stdout);
        fwctl::err("update install failed: %d (%s), installer's exit code %d\n", r, pkg_meaning(r), exit_code);
        return 1;
    }
    return 0;
}

int update_list(const fwctl::Context& ctx, const std::string& dir)
{
    PackList list = nullptr;
    int r = 0;
    library_call(ctx, [&] { r = composePackList(dir.c_str(), &list); });
    if (r != 0) {
        if (ctx.json)
            fwctl::out("{\"dir\": %s, \"result\": %d, \"meaning\": %s, \"packages\": []}\n",
                fwctl::json_str(dir).c_str(), r, fwctl::json_str(pkg_meaning(r)).c_str());
        std::fflush(stdout);
        fwctl::err("update list failed: %d (%s)\n", r, pkg_meaning(r));
        return 1;
    }
    std::string packages;
    for (const PackListEntry* e = list; e != nullptr; e = e->next) {
        if (ctx.json)
            packages += std::string(packages.empty() ? "" : ", ") + "{\"path\": " + fwctl::json_str(e->path)
                + ", \"name\": " + fwctl::json_str(e->name) + "}";
        else
            fwctl::out("%s\n", e->path);
    }
    // Paths and names have been copied into packages or printed by now. Freeing must stay after
    // the loop, which still follows the next pointers.
    freePackList(&list);
    if (ctx.json)
        fwctl::out(
            "{\"dir\": %s, \"result\": 0, \"packages\": [%s]}\n", fwctl::json_str(dir).c_str(), packages.c_str());
    return 0;
}

// mode stays text until parse_mode converts it; empty means that the option was not given.
// has_flash, not the value of flash, decides whether a partition image is packed, so a number out
// of range still reaches the library and is reported as its failure.
struct GatherArgs {
    std::string mode;
    bool all = false;
    int flash = -1;
    bool has_flash = false;
};

// Converts the text and leaves mode untouched on failure. "0x4010" gives 16400. A leading 0 alone
// does not mean octal, so "010" is ten. A bare "0x" is too short for the prefix test and fails on
// its 'x'.
bool parse_mode(const std::string& text, unsigned& mode)
{
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const std::string digits = hex ? text.substr(2) : text;
    // strtoul would by itself accept blanks, signs and trailing text, so only pure digits are let
    // through to it.
    if (digits.empty() || digits.find_first_not_of(hex ? "0123456789abcdefABCDEF" : "0123456789") != std::string::npos)
        return false;
    errno = 0;
    unsigned long v = std::strtoul(digits.c_str(), nullptr, hex ? 16 : 10);
    // errno catches numbers beyond unsigned long; the comparison catches those that fit a 64-bit
    // unsigned long but not the 32-bit mode.
    if (errno != 0 || v > 0xFFFFFFFFul)
        return false;
    mode = static_cast<unsigned>(v);
    return true;
}

// The archive's members, as tar lists them.
bool members(const std::string& archive, std::vector<std::string>& names)
{
    // The path goes through a shell, so it is put in single quotes, and a quote inside it is
    // closed, escaped and reopened: a'b turns into 'a'\''b'. The board root at its front may
    // contain characters that the shell would interpret.
    std::string quoted = "'";
    for (char c : archive)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    quoted += "'";
    std::fflush(stdout);
    FILE* p = ::popen(("tar -tzf " + quoted).c_str(), "r");
    if (!p)
        return false;
    char line[4096];
    while (std::fgets(line, sizeof line, p)) {
        std::string name = line;
        if (!name.empty() && name.back() == '\n')
            name.pop_back();
        names.push_back(name);
    }
    // Zero means that tar ended normally with status 0. On false, names may already hold part of
    // the list.
    return ::pclose(p) == 0;
}

int gather(const fwctl::Context& ctx, const GatherArgs& a)
{
    // Without options everything but GATHER_PROC_ALL is gathered. --all takes that in too, and
    // --mode replaces the default; the option rules in setup keep the two from being combined.
    unsigned mode = GATHER_ALL & ~GATHER_PROC_ALL;
    if (a.all)
        mode = GATHER_ALL;
    // A bad number is refused before anything is gathered, with exit code 2; later failures give
    // 1.
    if (!a.mode.empty() && !parse_mode(a.mode, mode)) {
        std::fflush(stdout);
        fwctl::err("bad mode \"%s\" (a number, decimal or 0x hexadecimal)\n", a.mode.c_str());
        return 2;
    }
    InitFirmware();
    int r = 0;
    library_call(ctx, [&] { r = a.has_flash ? gather_flash(a.flash) : gather_system(mode); });
    const std::string archive = system_path("/tmp/gather.tgz");
    struct stat st;
    // lstat does not follow links, so a symbolic link at this path does not count as an archive.
    const bool made = ::lstat(archive.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    std::vector<std::string> names;
    if (made && !members(archive, names)) {
        std::fflush(stdout);
        fwctl::err("%s cannot be listed\n", archive.c_str());
        return 1;
    }
    // The members are listed if an archive is there, even when r reports a failure; "archive" is
    // null when there is none.
    if (ctx.json) {
        std::string list;
        for (const std::string& n : names)
            list += (list.empty() ? "" : ", ") + fwctl::json_str(n);
        fwctl::out("{\"result\": %d, \"archive\": %s, \"members\": [%s]}\n", r,
            made ? fwctl::json_str(archive).c_str() : "null", list.c_str());
    } else {
        for (const std::string& n : names)
            fwctl::out("%s\n", n.c_str());
    }
    if (r != 0) {
        std::fflush(stdout);
        fwctl::err("gather failed: %d (%s)\n", r,
            a.has_flash ? "the partition is not 0-7, or the work directory cannot be created"
                        : "the work directory cannot be created, or the archive cannot be made");
        return 1;
    }
    // A result of 0 is not enough: the command also fails when no regular file is found at the
    // archive's path.
    if (!made) {
        std::fflush(stdout);
        fwctl::err("no archive was made\n");
        return 1;
    }
    return 0;
}

// Compares what exists before and after the library's cleanup. A path counts as removed only if it
// was there before and is gone afterwards. Success depends on what is left, not on r, which is
// only reported.
int gather_clean(const fwctl::Context& ctx)
{
    const std::string paths[] = { system_path("/tmp/gather"), system_path("/tmp/gather.tgz") };
    bool before[2], after[2];
    struct stat st;
    for (int i = 0; i < 2; ++i)
        before[i] = ::lstat(paths[i].c_str(), &st) == 0;
    int r = 0;
    library_call(ctx, [&] { r = gather_cleanup(); });
    std::string removed, left;
    for (int i = 0; i < 2; ++i) {
        after[i] = ::lstat(paths[i].c_str(), &st) == 0;
        if (before[i] && !after[i]) {
            removed += (removed.empty() ? "" : ", ") + fwctl::json_str(paths[i]);
            if (!ctx.json)
                fwctl::out("removed %s\n", paths[i].c_str());
        }
        if (after[i])
            left += (left.empty() ? "" : ", ") + fwctl::json_str(paths[i]);
    }
    if (ctx.json)
        fwctl::out("{\"result\": %d, \"removed\": [%s], \"left\": [%s]}\n", r, removed.c_str(), left.c_str());
    else if (!before[0] && !before[1])
        fwctl::out("nothing to remove\n");
    for (int i = 0; i < 2; ++i) {
        if (after[i]) {
            std::fflush(stdout);
            fwctl::err("gather clean: %s could not be removed (result %d)\n", paths[i].c_str(), r);
            return 1;
        }
    }
    return 0;
}

// The option values are static because they must outlive setup: CLI11 stores into them and runs
// the callbacks after it has returned.
void setup(CLI::App& app, fwctl::Context& ctx)
{
    auto* update = app.add_subcommand("update", "Software update: media, single packages, package lists");
    update->require_subcommand(1);
    update->add_subcommand("usb", "Install the packages of every medium at /media/usb0-15")->callback([&ctx] {
        ctx.rc = update_usb(ctx);
    });
    static InstallArgs install;
    auto* inst = update->add_subcommand("install", "Install one package file with /sbin/pkginstall");
    inst->add_option("PACKAGE", install.package, "The package file")->required();
    inst->add_option("--tag", install.tag, "The package's source, passed to the installer (default USB)");
    inst->add_option("--log", install.log, "Log file name in the package's directory (default: no log)")
        ->each([](const std::string&) { install.has_log = true; });
    inst->callback([&ctx] { ctx.rc = update_install(ctx, install); });
    static std::string dir;
    auto* list = update->add_subcommand("list", "The packages of a directory in installation order");
    list->add_option("DIR", dir, "The directory")->required();
    list->callback([&ctx] { ctx.rc = update_list(ctx, dir); });

    static GatherArgs g;
    auto* gather_cmd = app.add_subcommand("gather", "Gather diagnostic data into /tmp/gather.tgz and list it");
    auto* mode = gather_cmd->add_option("--mode", g.mode, "Item bits, e.g. 0x4010 (default: all but 0x1)");
    auto* all = gather_cmd->add_flag("--all", g.all, "Every item (0x1FFFF)");
    auto* flash = gather_cmd->add_option("--flash", g.flash, "Pack the image of flash partition N (0-7) instead")
                      ->each([](const std::string&) { g.has_flash = true; });
    // These rules make --mode, --all and --flash exclude one another in pairs, so gather need not
    // settle a conflict between them.
    mode->excludes(all);
    flash->excludes(mode)->excludes(all);
    auto* clean = gather_cmd->add_subcommand("clean", "Remove the work directory and the archive");
    clean->callback([&ctx] { ctx.rc = gather_clean(ctx); });
    gather_cmd->callback([&ctx, clean] {
        // The callback of gather runs for `gather clean` as well, after that of clean; without
        // this test the archive would be made again right after its removal.
        if (!clean->parsed())
            ctx.rc = gather(ctx, g);
    });
}

fwctl::Command registered(setup);

} // namespace
