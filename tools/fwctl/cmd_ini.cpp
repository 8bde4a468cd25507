// fwctl ini: read and edit INI settings files (get, set, del, list).
#include "fwctl.h"

#include "firmware/ini.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

// Exit codes: 0 done, 1 not found, 2 the file or the value is unusable.
constexpr int kOk = 0;
constexpr int kNotFound = 1;
constexpr int kFailed = 2;

enum class Kind { kText, kString, kLong, kUlong, kHex, kBin };

// One instance serves all four subcommands: the command-line parser writes into these fields
// first, then the chosen callback reads them. An empty key after parsing means that del got no KEY
// and is to remove the whole section.
struct IniArgs {
    std::string file, section, key, value;
    bool as_string = false, as_long = false, as_ulong = false, as_hex = false, as_bin = false;

    // The flags exclude each other on the command line, so at most one is set and the order of the
    // tests does not matter. With none set the value is plain text, which needs no number check.
    Kind kind() const
    {
        return as_string ? Kind::kString
            : as_long    ? Kind::kLong
            : as_ulong   ? Kind::kUlong
            : as_hex     ? Kind::kHex
            : as_bin     ? Kind::kBin
                         : Kind::kText;
    }
};

struct File {
    // Closing the stream also closes its descriptor, which drops the shared lock, so the lock
    // lasts exactly as long as the FilePtr. unique_ptr does not call this for a null pointer.
    void operator()(FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<FILE, File>;

// Opens a settings file for scanning as the library's lookups do: a regular file only (a FIFO
// or a device neither blocks nor is read for ever), under the file's shared lock, which an edit
// by another process waits for.
FilePtr open_for_reading(const std::string& path)
{
    // O_NONBLOCK lets the open of a FIFO without a writer return at once, and O_NOCTTY keeps a
    // terminal from becoming the process's controlling one; the type check below then turns both
    // away.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return nullptr;
    struct stat st;
    // The type is taken from the open descriptor, not the path, so the file checked is the file
    // read even if the path is replaced meanwhile.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        const int error = S_ISDIR(st.st_mode) ? EISDIR : ENXIO;
        ::close(fd);
        // Set after the close, which may itself change errno; the callers' message is built from
        // this value.
        errno = error;
        return nullptr;
    }
    // A signal can interrupt the wait for the lock; only that case repeats it.
    while (::flock(fd, LOCK_SH) != 0 && errno == EINTR) { }
    // After a successful fdopen the stream owns the descriptor, and closing it separately would
    // close it twice. Only on failure does it still have to be closed here.
    FILE* f = ::fdopen(fd, "rb");
    if (!f)
        ::close(fd);
    return FilePtr(f);
}

void cannot_open(const std::string& file)
{
    // Uses errno as the failed open left it, so nothing that may change errno can come between
    // that failure and this call.
    fwctl::err("%s: cannot open the file: %s\n", file.c_str(), std::strerror(errno));
}

int get(const fwctl::Context& ctx, const IniArgs& a)
{
    char value[1000];
    const int r = ini_getkey(a.file.c_str(), a.section.c_str(), a.key.c_str(), value, sizeof value);
    // -1 is the file that cannot be opened (exit 2); any other nonzero result counts as a missing
    // key (exit 1), so that scripts can tell the two apart.
    if (r == -1) {
        cannot_open(a.file);
        return kFailed;
    }
    if (r != 0) {
        fwctl::err("%s: no key %s in section [%s]\n", a.file.c_str(), a.key.c_str(), a.section.c_str());
        return kNotFound;
    }
    if (ctx.json)
        fwctl::out("{\"file\": %s, \"section\": %s, \"key\": %s, \"value\": %s}\n", fwctl::json_str(a.file).c_str(),
            fwctl::json_str(a.section).c_str(), fwctl::json_str(a.key).c_str(), fwctl::json_str(value).c_str());
    else
        fwctl::out("%s\n", value);
    return kOk;
}

// Numbers as the file's getters read them: decimal, or else hexadecimal (with or without 0x);
// bit patterns as binary digits.
bool to_number(const std::string& text, Kind kind, long& l, unsigned long& u)
{
    if (text.empty())
        return false;
    // Accepts the text only when the conversion used all of it and stayed in range: "12x" stops at
    // the x and fails. errno is cleared first because the strto functions set it on an error but
    // do not reset it on success.
    auto whole = [&](int base) {
        char* end = nullptr;
        errno = 0;
        if (kind == Kind::kLong)
            l = std::strtol(text.c_str(), &end, base);
        else
            u = std::strtoul(text.c_str(), &end, base);
        return errno == 0 && end != text.c_str() && *end == '\0';
    };
    // strtoul takes a minus sign and wraps the result, so "-1" would pass as the largest unsigned
    // long; the unsigned kinds refuse it beforehand.
    if (kind != Kind::kLong && text.find('-') != std::string::npos)
        return false;
    if (kind == Kind::kBin)
        return whole(2);
    // Decimal is tried first, so "10" is ten and "010" is also ten, not octal. "1F" fails as
    // decimal and is read as 31; "0x10" stops at the x in base 10 and becomes 16 in base 16.
    return whole(10) || whole(16);
}

int set(const fwctl::Context& ctx, const IniArgs& a)
{
    const char* file = a.file.c_str();
    const char* section = a.section.c_str();
    const char* key = a.key.c_str();
    const Kind kind = a.kind();
    long l = 0;
    unsigned long u = 0;
    // The number is checked before any library call, so a bad value leaves the file untouched and
    // does not create it.
    if (kind != Kind::kText && kind != Kind::kString && !to_number(a.value, kind, l, u)) {
        fwctl::err("%s is not %s\n", a.value.c_str(),
            kind == Kind::kBin        ? "a pattern of binary digits"
                : kind == Kind::kLong ? "a signed 32-bit number"
                                      : "an unsigned 32-bit number");
        return kFailed;
    }
    // In del an empty key stands for the whole section; here it names nothing that could be set.
    if (a.key.empty()) {
        fwctl::err("the key name is empty\n");
        return kFailed;
    }
    int r = -1;
    switch (kind) {
    case Kind::kText:
        r = ini_setkey(file, section, key, a.value.c_str());
        break;
    case Kind::kString:
        r = ini_setkey_string(file, section, key, a.value.c_str());
        break;
    case Kind::kLong:
        r = ini_setkey_long(file, section, key, l);
        break;
    case Kind::kUlong:
        r = ini_setkey_ulong(file, section, key, u);
        break;
    case Kind::kHex:
        r = ini_setkey_hex(file, section, key, u);
        break;
    case Kind::kBin:
        r = ini_setkey_bin(file, section, key, u);
        break;
    }
    // errno counts only when the call has failed, since a success may leave an old value in it.
    // EINVAL gets its own text because the system's message would not say which characters are
    // refused.
    if (r != 0 && errno == EINVAL) {
        fwctl::err("%s: the key could not be written: a line break in the section name, key or value, '=' in the "
                   "key or '[' at its start, or ']' in the section name would change the file's form; nothing "
                   "written\n",
            file);
        return kFailed;
    }
    if (r != 0) {
        fwctl::err("%s: the key could not be written: %s\n", file, std::strerror(errno));
        return kFailed;
    }
    // Show what the file holds now.
    char stored[1000] = "";
    // The value is read back instead of echoing the argument, so the output shows the form that
    // was written, for example the digits that --bin produced. stored starts empty and is thus
    // printable even if the lookup leaves it alone.
    ini_getkey(file, section, key, stored, sizeof stored);
    if (ctx.json)
        fwctl::out("{\"file\": %s, \"section\": %s, \"key\": %s, \"value\": %s}\n", fwctl::json_str(a.file).c_str(),
            fwctl::json_str(a.section).c_str(), fwctl::json_str(a.key).c_str(), fwctl::json_str(stored).c_str());
    else
        fwctl::out("[%s] %s=%s\n", section, key, stored);
    return kOk;
}

// Whether the file has the section (or the key in it): 1 yes, 0 no, -1 the file cannot be opened.
int present(const IniArgs& a, bool with_key)
{
    // The file is closed and its lock dropped on return, before del starts its edit. A lock still
    // held then could make that edit wait for its own process.
    FilePtr f = open_for_reading(a.file);
    if (!f)
        return -1;
    char line[1000];
    // "*", the part before the first header: there when the file's first line is no header.
    if (!with_key && a.section == "*")
        return parse_section(f.get(), "*", line, sizeof line, 0) == 2 ? 1 : 0;
    // An empty key asks for the section header alone, which counts as found with result 1; with a
    // key only 2 counts, so a section that lacks the key gives 0.
    const int r = parse(f.get(), a.section.c_str(), with_key ? a.key.c_str() : "", line, sizeof line);
    return r == (with_key ? 2 : 1) ? 1 : 0;
}

int del(const fwctl::Context& ctx, const IniArgs& a)
{
    const bool with_key = !a.key.empty();
    // Looked up before the removal, because afterwards nothing would show whether there had been
    // anything to remove. A missing key or section is no error: the exit code is 0 and the JSON
    // says "removed": false.
    const int there = present(a, with_key);
    if (there < 0) {
        cannot_open(a.file);
        return kFailed;
    }
    const int r = with_key ? ini_delkey(a.file.c_str(), a.section.c_str(), a.key.c_str())
                           : ini_delsect(a.file.c_str(), a.section.c_str());
    if (r != 0) {
        fwctl::err("%s: the %s could not be removed: %s\n", a.file.c_str(), with_key ? "key" : "section",
            std::strerror(errno));
        return kFailed;
    }
    if (ctx.json) {
        fwctl::out(
            "{\"file\": %s, \"section\": %s, ", fwctl::json_str(a.file).c_str(), fwctl::json_str(a.section).c_str());
        if (with_key)
            fwctl::out("\"key\": %s, ", fwctl::json_str(a.key).c_str());
        fwctl::out("\"removed\": %s}\n", there ? "true" : "false");
    } else if (with_key) {
        // Both texts take the key first and then the section, so one argument list fits either.
        fwctl::out(there ? "removed key %s from section [%s]\n" : "no key %s in section [%s]; nothing changed\n",
            a.key.c_str(), a.section.c_str());
    } else {
        fwctl::out(there ? "removed section [%s]\n" : "no section [%s]; nothing changed\n", a.section.c_str());
    }
    return kOk;
}

// The entries of a list section, one per line, in file order (duplicates included).
int list(const fwctl::Context& ctx, const IniArgs& a)
{
    // The stream, and with it the shared lock, is held until the return, so the entries come from
    // one state of the file.
    FilePtr f = open_for_reading(a.file);
    if (!f) {
        cannot_open(a.file);
        return kFailed;
    }
    char line[1000];
    // This call finds the section and fetches its first entry; the calls with "*" in the loop go
    // on from the stream's position. Result 2 means an entry is in line. A result other than 0 or
    // 2 gives an empty list and exit code 0.
    int r = parse_section(f.get(), a.section.c_str(), line, sizeof line, 0);
    if (r == 0 && a.section != "*") { // "*" at the end of the file: no entries
        fwctl::err("%s: no section [%s]\n", a.file.c_str(), a.section.c_str());
        return kNotFound;
    }
    if (ctx.json)
        fwctl::out("{\"file\": %s, \"section\": %s, \"entries\": [", fwctl::json_str(a.file).c_str(),
            fwctl::json_str(a.section).c_str());
    for (bool first = true; r == 2; first = false) {
        char* entry = trim_string(line);
        // A blank line (trimming keeps its one line-end character) is an empty entry.
        if ((entry[0] == '\n' || entry[0] == '\r') && entry[1] == '\0')
            entry[0] = '\0';
        if (ctx.json)
            fwctl::out("%s%s", first ? "" : ", ", fwctl::json_str(entry).c_str());
        else
            fwctl::out("%s\n", entry);
        r = parse_section(f.get(), "*", line, sizeof line, 0);
    }
    if (ctx.json)
        fwctl::out("]}\n");
    return kOk;
}

// The order of the calls fixes the order of the positional arguments. The options keep references
// to the fields of a, so it has to outlive the parsing.
void add_place(CLI::App* cmd, IniArgs& a, bool key, bool key_required)
{
    cmd->add_option("FILE", a.file, "INI file")->required();
    cmd->add_option("SECTION", a.section, "Section name")->required();
    if (key)
        cmd->add_option("KEY", a.key, "Key name")->required(key_required);
}

const fwctl::Command command([](CLI::App& app, fwctl::Context& ctx) {
    // Each callback holds a copy of the shared pointer, which keeps the arguments alive after this
    // function returns; the options themselves refer to them without owning them.
    auto a = std::make_shared<IniArgs>();
    CLI::App* ini = app.add_subcommand("ini", "Read and edit INI settings files");
    ini->require_subcommand(1);

    CLI::App* get_cmd = ini->add_subcommand("get", "Print the value of a key");
    add_place(get_cmd, *a, true, true);
    get_cmd->callback([&ctx, a] { ctx.rc = get(ctx, *a); });

    CLI::App* set_cmd = ini->add_subcommand("set",
        "Set a key (creates the section and the file when missing). Numbers are "
        "decimal or hexadecimal (0x); --bin takes binary digits");
    add_place(set_cmd, *a, true, true);
    // Added after add_place, so VALUE is the fourth positional, behind KEY.
    set_cmd->add_option("VALUE", a->value, "Value")->required();
    CLI::Option* kinds[] = {
        set_cmd->add_flag("--string", a->as_string, "Write the value between double quotes"),
        set_cmd->add_flag("--long", a->as_long, "Write a signed decimal number"),
        set_cmd->add_flag("--ulong", a->as_ulong, "Write an unsigned decimal number"),
        set_cmd->add_flag("--hex", a->as_hex, "Write a hexadecimal number (0x...)"),
        set_cmd->add_flag("--bin", a->as_bin, "Write 32 binary digits"),
    };
    // Excludes each flag from every other one, skipping the pair of a flag with itself, which
    // would make it unusable. kind() relies on this to see one flag at most.
    for (CLI::Option* k : kinds)
        for (CLI::Option* other : kinds)
            if (k != other)
                k->excludes(other);
    set_cmd->callback([&ctx, a] { ctx.rc = set(ctx, *a); });

    CLI::App* del_cmd = ini->add_subcommand("del", "Remove a key, or a whole section without KEY");
    // KEY is optional here, unlike in get and set; leaving it out selects the section removal.
    add_place(del_cmd, *a, true, false);
    del_cmd->callback([&ctx, a] { ctx.rc = del(ctx, *a); });

    CLI::App* list_cmd = ini->add_subcommand("list", "Print the entries of a list section");
    add_place(list_cmd, *a, false, false);
    list_cmd->callback([&ctx, a] { ctx.rc = list(ctx, *a); });
});

} // namespace
