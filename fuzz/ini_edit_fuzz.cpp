// INI edits on arbitrary file contents and arguments, checked against a plain model of the
// format: no crash, no out-of-bounds access, the documented result, and exactly the bytes the
// model says the edit leaves (everything else unchanged).
//
// Input: section, key and value texts each ended by a zero byte, then four control bytes
// (operation, flags, two numbers), then the file's contents.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "firmware/ini.h"
#include "ini_model.h"

namespace {

// Runs one edit per input on a scratch file and aborts on a difference in return code, file
// existence or contents. The control bytes pick the operation; its case calls the library and
// derives the model's answer from the contents saved in `before`. `want`, `expected` and `exists`
// start out meaning success with nothing changed, so a case sets only what its edit alters. The
// path is relative and reused by later runs, so processes sharing a directory would disturb each
// other.
const char* kPath = "fuzz-edit.ini";

// False means the file could not be opened, which the caller takes as absence. Binary mode keeps
// line endings as they are for the exact comparison.
bool read_back(std::string& bytes)
{
    FILE* f = std::fopen(kPath, "rb");
    if (!f)
        return false;
    bytes.clear();
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;)
        bytes.append(buf, n);
    std::fclose(f);
    return true;
}

std::string format(const char* fmt, unsigned long v)
{
    char text[64];
    std::snprintf(text, sizeof text, fmt, v);
    return text;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    inimodel::Input in;
    if (!inimodel::split(data, size, 4, in))
        return 0;
    const std::string& section = in.section;
    const std::string& key = in.key;
    const std::string& value = in.value;
    const unsigned op = static_cast<unsigned char>(in.control[0]) % 12;
    const unsigned flags = static_cast<unsigned char>(in.control[1]);
    const unsigned a = static_cast<unsigned char>(in.control[2]);
    const unsigned b = static_cast<unsigned char>(in.control[3]);
    const bool absent = flags & 1;
    const bool no_value = flags & 2;
    // An absent file is modelled as empty contents; only `exists` and the return codes tell the
    // two apart.
    const std::string before = absent ? std::string() : in.file;

    ::unlink(kPath);
    if (!absent && !inimodel::write_file(kPath, before))
        return 0;
    const char* s = section.c_str();
    const char* k = key.c_str();
    const char* v = no_value ? nullptr : value.c_str();
    // Two bytes fill 32 bits: a = 0x12 and b = 0x34 give 0x12341234.
    const unsigned long number = (a << 24) | (b << 16) | (a << 8) | b;

    int result = 0, want = 0;
    std::string expected = before;
    bool exists = !absent; // whether the file must exist afterwards
    // The library call is an argument, so the edit has already run when the body works out the
    // model's answer. A refused edit must not create a missing file, hence `exists` stays as it
    // was.
    auto set_text = [&](int r, const std::string& text) {
        result = r;
        if (key.empty() || (op == 0 && no_value) || inimodel::refused_key_line(section, key, text)) {
            want = -1;
        } else {
            expected = inimodel::setkey(before, section, key, text);
            exists = true;
        }
    };
    switch (op) {
    case 0:
        set_text(ini_setkey(kPath, s, k, v), value);
        break;
    case 1:
        // The quotes count towards the limit: a value of 998 characters grows to 1000, and the cut
        // keeps the opening quote and 997 characters but no closing quote.
        set_text(ini_setkey_string(kPath, s, k, value.c_str()), inimodel::cut("\"" + value + "\"").substr(0, 998));
        break;
    case 2:
        set_text(ini_setkey_long(kPath, s, k, static_cast<long>(number)), format("%ld", number));
        break;
    case 3:
        set_text(ini_setkey_hex(kPath, s, k, number), format("0x%lX", number));
        break;
    case 11:
        set_text(ini_setkey_ulong(kPath, s, k, number), format("%lu", number));
        break;
    case 4: {
        std::string bits;
        for (int i = 31; i >= 0; --i)
            bits += ((number >> i) & 1) ? '1' : '0';
        set_text(ini_setkey_bin(kPath, s, k, number), bits);
        break;
    }
    case 5:
        result = ini_delkey(kPath, s, k);
        // A key that is not found still counts as success; only a missing file gives -1.
        want = absent ? -1 : 0;
        expected = inimodel::delkey(before, section, key);
        break;
    case 6:
        result = ini_delsect(kPath, s);
        want = absent ? -1 : 0;
        expected = inimodel::delsect(before, section);
        break;
    case 7:
        result = ini_setsection_string(kPath, s, v);
        if (no_value) {
            want = -2;
        } else if (inimodel::refused_entry(section, value)) {
            want = -1;
        } else {
            expected = inimodel::add_entry(before, section, value);
            exists = true;
        }
        break;
    case 8:
        result = ini_delsection_string(kPath, s, v);
        want = no_value ? -2 : absent ? -1 : 0;
        if (!no_value)
            expected = inimodel::remove_entry(before, section, value);
        break;
    case 9:
    case 10: {
        FILE* f = std::fopen(kPath, absent ? "w+b" : "r+b");
        if (!f)
            std::abort();
        // The + 1 allows the position behind the last byte and avoids a zero divisor for an empty
        // file. With 10 bytes, a = 25 gives 25 % 11 = 3.
        const size_t pos = a % (before.size() + 1);
        std::fseek(f, static_cast<long>(pos), SEEK_SET);
        if (op == 9) {
            const size_t count = std::min<size_t>(value.size(), b);
            result = file_ins(f, static_cast<long>(count), value.data());
            expected = before.substr(0, pos) + value.substr(0, count) + before.substr(pos);
            if (std::ftell(f) != static_cast<long>(pos + count))
                std::abort();
        } else {
            result = file_cut(f, static_cast<long>(b));
            // A cut past the end removes only what is there: with 10 bytes, pos 8 and b 5, the
            // first 8 remain.
            expected = before.substr(0, pos) + before.substr(std::min(before.size(), pos + b));
            if (std::ftell(f) != static_cast<long>(pos))
                std::abort();
        }
        // Closing flushes the stream, so read_back sees the edited bytes.
        if (std::fclose(f) != 0)
            std::abort();
        exists = true;
        break;
    }
    }
    if (result != want)
        std::abort();
    std::string after;
    const bool found = read_back(after);
    if (found != exists || (found && after != expected))
        std::abort();
    return 0;
}
