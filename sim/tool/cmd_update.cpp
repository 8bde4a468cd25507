// fwsim pkg outcome|calls|clear: the stand-in for the package installer; fwsim media add|remove|
// list: removable media at /media/usbN; fwsim pram set|show: the log buffer of the persistent RAM.
#include "fwsim.h"

#include "devices/gather.h"
#include "devices/update.h"

#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace fwsim::tool {
namespace {


// A text as one shell word, so that blanks, quotes and line feeds stay visible.
std::string quoted(const std::string& text)
{
    // Within single quotes only the quote itself is special, so each one closes the word, adds an
    // escaped quote and opens the word again: it's becomes 'it'\''s'. An empty text gives '' and
    // so still shows as an argument.
    std::string q = "'";
    for (char c : text)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// Takes plain decimal digits only, so a sign, a blank or 0x is refused; leading zeros pass, and
// 007 gives 7. Both limits are inclusive, and what names the value in the error text.
int number(const std::string& text, int low, int high, const char* what)
{
    // The order of the tests matters: with one to six digits established first, std::stoi can
    // neither overflow nor throw an exception of its own.
    if (text.empty() || text.size() > 6 || text.find_first_not_of("0123456789") != std::string::npos
        || std::stoi(text) < low || std::stoi(text) > high)
        throw std::invalid_argument(std::string("bad ") + what + " \"" + text + "\"");
    return std::stoi(text);
}

void setup(CLI::App& app, Context& ctx)
{
    auto* pkg = app.add_subcommand("pkg", "The package installer /sbin/pkginstall of the board");
    pkg->require_subcommand(1);
    // The option targets are static because the parser stores into them long after setup has
    // returned.
    static std::string name;
    static std::vector<std::string> how;
    auto* outcome = pkg->add_subcommand("outcome", "How the installer ends for a package: ok | exit N | signal S");
    outcome->add_option("NAME", name, "The package's file name")->required();
    outcome->add_option("OUTCOME", how, "ok, exit N (0-255) or signal S")->required()->expected(1, 2);
    outcome->callback([&ctx] {
        // Joins the words with one blank, so exit 3 given as two arguments or as one quoted
        // argument reaches parse_outcome as the same text.
        std::string text;
        for (const std::string& w : how)
            text += (text.empty() ? "" : " ") + w;
        Board b = ctx.board();
        pkginstall::set_outcome(b, name, pkginstall::parse_outcome(text));
    });
    pkg->add_subcommand("calls", "The installer's calls: BOOTCOUNT and the arguments, quoted")->callback([&ctx] {
        for (const pkginstall::Call& c : pkginstall::calls(ctx.board())) {
            // Keeps an unset variable apart from an empty one: the first prints BOOTCOUNT unset,
            // the second BOOTCOUNT=''.
            std::string line = c.bootcount ? "BOOTCOUNT=" : "BOOTCOUNT unset";
            if (c.bootcount)
                line += quoted(*c.bootcount);
            for (const std::string& a : c.args) {
                line += ' ';
                line += quoted(a);
            }
            std::printf("%s\n", line.c_str());
        }
    });
    pkg->add_subcommand("clear", "Forget the recorded calls and the outcomes")->callback([&ctx] {
        Board b = ctx.board();
        pkginstall::clear_calls(b);
        pkginstall::clear_outcomes(b);
    });

    auto* media = app.add_subcommand("media", "Removable media mounted at /media/usbN");
    media->require_subcommand(1);
    // add and remove can share medium, since media accepts exactly one subcommand per run.
    static std::string medium, dir;
    auto* add = media->add_subcommand("add", "Mount a copy of DIR as /media/usbN");
    add->add_option("N", medium, "The medium's number (the update scans 0-15)")->required();
    add->add_option("DIR", dir, "The folder whose contents the medium holds")->required();
    add->callback([&ctx] {
        Board b = ctx.board();
        // Checked before anything is mounted, so a bad number leaves the board as it was.
        int n = number(medium, 0, 255, "medium number");
        media::add(b, n, dir);
        std::printf("%s\n", media::mount_path(b, n).c_str());
    });
    auto* remove = media->add_subcommand("remove", "Take /media/usbN away");
    remove->add_option("N", medium, "The medium's number")->required();
    remove->callback([&ctx] {
        Board b = ctx.board();
        media::remove(b, number(medium, 0, 255, "medium number"));
    });
    media->add_subcommand("list", "The media mounted")->callback([&ctx] {
        Board b = ctx.board();
        // Probes the same range, 0 to 255, that add and remove accept. Nothing at the path, or
        // something other than a directory, means no medium with that number.
        for (int n = 0; n < 256; ++n) {
            struct stat st;
            if (::stat(media::mount_path(b, n).c_str(), &st) == 0 && S_ISDIR(st.st_mode))
                std::printf("%d %s\n", n, media::mount_path(b, n).c_str());
        }
    });

    auto* pram = app.add_subcommand("pram", "The kernel's log buffer in the persistent RAM behind /dev/pram");
    pram->require_subcommand(1);
    static std::string file, text;
    // -1 stands for an option not given. The range check on --length starts at 0, so a user cannot
    // enter it.
    static long long length = -1;
    auto* set = pram->add_subcommand("set", "Set the log buffer's contents and the length word the driver answers");
    auto* from_file = set->add_option("--file", file, "Contents from a file");
    set->add_option("--text", text, "Contents given as text")->excludes(from_file);
    set->add_option("--length", length, "Length word to answer (any 32-bit value; default: the bytes copied)")
        ->check(CLI::Range(0LL, 4294967295LL));
    set->callback([&ctx] {
        Board b = ctx.board();
        // --file and --text exclude each other, so at most one supplies the contents; with
        // neither, the buffer is set to empty.
        std::string contents = text;
        if (!file.empty()) {
            std::ifstream in(file, std::ios::binary);
            if (!in)
                throw std::runtime_error("cannot read " + file);
            std::ostringstream s;
            s << in.rdbuf();
            contents = s.str();
        }
        // Left empty without --length, which selects the default of answering the bytes copied. A
        // length of 0 is a real word and is passed on. The range check ends at 4294967295, so the
        // cast loses nothing.
        std::optional<std::uint32_t> word;
        if (length >= 0)
            word = static_cast<std::uint32_t>(length);
        pram::set(b, contents, word);
    });
    pram->add_subcommand("show", "The log buffer and the length word")->callback([&ctx] {
        Board b = ctx.board();
        std::string contents = pram::contents(b);
        auto word = pram::length_word(b);
        // The temporary string from to_string lives until the end of the whole printf statement,
        // so its c_str() stays valid for the call.
        std::printf("length word: %s\n%s", word ? std::to_string(*word).c_str() : "the bytes copied", contents.c_str());
        if (!contents.empty() && contents.back() != '\n')
            std::printf("\n");
    });
}

Command registered(setup);

} // namespace
} // namespace fwsim::tool
