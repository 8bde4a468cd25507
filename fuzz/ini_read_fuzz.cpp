// INI lookups on arbitrary file contents and arguments, checked against a plain model of the
// format: no crash, no out-of-bounds access, and the same results and output as the model.
//
// Input: section, key and value texts each ended by a zero byte, then three control bytes (mode,
// buffer size, flags), then the file's contents.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "firmware/ini.h"
#include "ini_model.h"

namespace {

// Writes the input's contents to a scratch file and queries it in turn through the key getters,
// the two stream scanners and the section getters, then tests trimming on the value text. Results
// of the plain getters are kept, because the string and number variants must agree with them. The
// output buffer is filled with 0xA5 before each getter that writes text, so that untouched bytes
// can be told from stored ones. A mismatch aborts.
const char* kPath = "fuzz-read.ini";

// The getters' output rule, with a canary behind the buffer of n bytes.
void check_stored(const char* out, int n, const std::string& expected)
{
    // One of the n bytes is kept for the terminator: n = 4 stores "hel" for "hello", and n = 1
    // leaves an empty string.
    const std::string want = expected.substr(0, static_cast<size_t>(n) - 1);
    if (std::memcmp(out, want.data(), want.size()) != 0)
        std::abort();
    // The whole remainder of the buffer must be zero, not just the byte after the text.
    for (int i = static_cast<int>(want.size()); i < n; ++i)
        if (out[i] != '\0')
            std::abort();
    if (static_cast<unsigned char>(out[n]) != 0xA5)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    inimodel::Input in;
    if (!inimodel::split(data, size, 3, in) || !inimodel::write_file(kPath, in.file))
        return 0;
    const std::string& section = in.section;
    const std::string& key = in.key;
    const std::string& value = in.value;
    const std::string& file = in.file;
    // Gives -1 to 4, one step beyond the valid modes 0 to 3 on either side.
    const int mode = static_cast<unsigned char>(in.control[0]) % 6 - 1;
    // At least 1, since check_stored subtracts one from it, and at most 64, so the canary at
    // out[n] lies well inside `out`.
    const int n = 1 + static_cast<unsigned char>(in.control[1]) % 64;
    const unsigned flags = static_cast<unsigned char>(in.control[2]);

    const auto ls = inimodel::lines(file);
    char out[1001];

    // Key view.
    const inimodel::Scan scan = inimodel::parse(ls, file.size(), section, key);
    std::memset(out, 0xA5, sizeof out);
    const int r = ini_getkey(kPath, section.c_str(), key.c_str(), out, n);
    // The scan tells a missing section (0) from a missing key (1); the getter returns 1 for both.
    if (r != (scan.result == 2 ? 0 : 1))
        std::abort();
    const std::string got_value = scan.result == 2 ? inimodel::key_value(ls[scan.line].text) : "";
    if (r == 0)
        check_stored(out, n, got_value);
    else if (static_cast<unsigned char>(out[0]) != 0xA5)
        std::abort();

    std::memset(out, 0xA5, sizeof out);
    const int rs
        = ini_getkey_string(kPath, section.c_str(), key.c_str(), out, n, (flags & 1) ? value.c_str() : nullptr);
    if (rs != r)
        std::abort();
    if (r == 0) {
        std::string s = inimodel::trim(got_value);
        // Only one complete pair of quotes is removed. A lone quote character has size 1 and
        // stays.
        if (s.size() >= 2 && s.front() == '"' && s.back() == '"')
            s = s.substr(1, s.size() - 2);
        check_stored(out, n, s);
    } else if (flags & 1) {
        check_stored(out, n, value);
    }

    long l = 0;
    unsigned long u = 0, b = 0;
    const int rl = ini_getkey_long(kPath, section.c_str(), key.c_str(), &l, -7);
    const int ru = ini_getkey_ulong(kPath, section.c_str(), key.c_str(), &u, 7);
    const int rb = ini_getkey_bin(kPath, section.c_str(), key.c_str(), &b, 9);
    const bool empty = got_value.empty();
    // A failed lookup must give the same code in all three getters. For a key that was found, 0 or
    // -2 is accepted, but an empty value must give -2.
    for (int rn : { rl, ru, rb })
        if ((r != 0 && rn != r) || (r == 0 && rn != 0 && rn != -2) || (r == 0 && empty && rn != -2))
            std::abort();
    // The variables start at 0, so finding the default after a failure shows that the getter
    // stored it.
    if ((rl != 0 && l != -7) || (ru != 0 && u != 7) || (rb != 0 && b != 9))
        std::abort();

    // The scanners on an open stream with a small line buffer: positions stay inside the file.
    FILE* f = std::fopen(kPath, "rb");
    if (!f)
        return 0;
    char small[64];
    // Between 3 and 63, which stays within `small`.
    const int bn = 3 + static_cast<int>(flags % 61);
    const int pr = parse(f, section.c_str(), key.c_str(), small, bn);
    if (pr < 0 || pr > 2 || std::ftell(f) < 0 || static_cast<size_t>(std::ftell(f)) > file.size()
        || std::strlen(small) >= static_cast<size_t>(bn) || std::feof(f))
        std::abort();
    std::rewind(f);
    const int sr = parse_section(f, section.c_str(), small, bn, flags & 2);
    // A failing ftell returns -1, which the cast turns into a huge number, so this comparison
    // catches it too.
    if (sr < 0 || sr > 2 || static_cast<size_t>(std::ftell(f)) > file.size())
        std::abort();
    std::fclose(f);

    // List view.
    std::memset(out, 0xA5, sizeof out);
    const char* v = (flags & 4) ? nullptr : value.c_str();
    const int rg = ini_getsection(kPath, section.c_str(), v, mode, out, n);
    // The list getter rejects the "*" section, although the model's section_lines accepts it, so
    // the model is not asked here.
    if (section == "*") {
        if (rg != -102 || out[0] != '\0')
            std::abort();
    } else {
        std::string entry;
        const int want = inimodel::get_entry(ls, section, v ? &value : nullptr, mode, entry);
        if (rg != want)
            std::abort();
        if (rg == 0)
            check_stored(out, n, entry);
        else if (out[0] != '\0' || (n > 1 && static_cast<unsigned char>(out[1]) != 0xA5))
            std::abort();
    }
    std::memset(out, 0xA5, sizeof out);
    const char* def = (flags & 8) ? "default" : nullptr;
    const int rgs = ini_getsection_string(kPath, section.c_str(), v, mode, out, n, def);
    if (rgs != rg)
        std::abort();
    if (rgs == 0) {
        std::string entry;
        inimodel::get_entry(ls, section, v ? &value : nullptr, mode, entry);
        check_stored(out, n, inimodel::trim(entry));
    } else if (def) {
        check_stored(out, n, def);
    } else if (static_cast<unsigned char>(out[0]) != 0xA5) {
        // Without a default the string variant leaves even the first byte alone, unlike
        // ini_getsection above.
        std::abort();
    }

    // Trimming itself.
    std::string copy = value;
    // Trimming gets a writable copy, and the result is read through the returned pointer, which
    // need not be the start of the buffer.
    char* t = trim_string(copy.data());
    if (std::string(t) != inimodel::trim(value.substr(0, std::strlen(value.c_str()))))
        std::abort();
    return 0;
}
