// A plain model of the INI file format for the fuzz targets: the file as the scanner's lines
// (with their offsets), the key and list lookups, and the bytes every edit must leave. The
// targets compare the library against it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace inimodel {

constexpr size_t kLineBytes = 998; // a line is read with at most this many bytes
constexpr size_t kTextBytes = 998; // a written line is cut to this many bytes
constexpr size_t kValueChars = 999;

struct Line {
    size_t offset, length;
    std::string text; // trimmed, up to the first zero byte as the C string ends there
};

inline std::string trim(std::string s)
{
    size_t b = 0;
    while (b < s.size() && (s[b] == ' ' || s[b] == '\t'))
        ++b;
    s.erase(0, b);
    while (s.size() > 1 && std::strchr(" \t\n\r", s.back()) && s.back() != '\0')
        s.pop_back();
    return s;
}

inline std::string entry(const std::string& trimmed)
{
    return trimmed == "\n" || trimmed == "\r" ? std::string() : trimmed;
}

inline std::string value_entry(const std::string& value)
{
    return entry(trim(value.substr(0, kValueChars)));
}

inline std::vector<Line> lines(const std::string& file)
{
    std::vector<Line> out;
    for (size_t i = 0; i < file.size();) {
        size_t j = i;
        while (j < file.size() && j - i < kLineBytes) {
            if (file[j++] == '\n')
                break;
        }
        const std::string raw = file.substr(i, j - i);
        out.push_back({ i, j - i, trim(raw.substr(0, std::strlen(raw.c_str()))) });
        i = j;
    }
    return out;
}

inline bool header(const std::string& t)
{
    return !t.empty() && t[0] == '[';
}

// The key scan from the start of the file: result 0/1/2 and the stream position it leaves.
struct Scan {
    int result;
    size_t pos;
    size_t line; // index of the deciding line (result 2), else the line count
};

inline Scan parse(const std::vector<Line>& ls, size_t size, const std::string& section, const std::string& key)
{
    bool inside = section == "*";
    int result = 0;
    for (size_t i = 0; i < ls.size(); ++i) {
        const std::string& t = ls[i].text;
        if (header(t)) {
            if (inside)
                return { 1, ls[i].offset, i };
            if (t == "[" + section + "]") {
                inside = true;
                result = 1;
                if (key.empty())
                    return { 1, ls[i].offset, i };
            }
            continue;
        }
        if (!inside || key.empty() || t.find('=') == std::string::npos)
            continue;
        const bool match = key == "*"
            || (t.compare(0, key.size(), key) == 0 && t.size() > key.size() && std::strchr(" \t=", t[key.size()]));
        if (match)
            return { 2, ls[i].offset, i };
    }
    return { result, size, ls.size() };
}

inline std::string key_value(const std::string& t)
{
    return trim(t.substr(t.find('=') + 1));
}

// The list view: the lines of a section (index of its first line, index past its last, and
// whether it was found).
struct Section {
    bool found;
    size_t first, end;
};

inline Section section_lines(const std::vector<Line>& ls, const std::string& section)
{
    size_t i = 0;
    if (section != "*") {
        while (i < ls.size() && !(header(ls[i].text) && ls[i].text == "[" + section + "]"))
            ++i;
        if (i == ls.size())
            return { false, i, i };
        ++i;
    }
    size_t end = i;
    while (end < ls.size() && !header(ls[end].text))
        ++end;
    return { true, i, end };
}

// ini_getsection: result and entry.
inline int get_entry(
    const std::vector<Line>& ls, const std::string& section, const std::string* value, int mode, std::string& out)
{
    if (mode < 0 || mode > 3 || (mode != 0 && !value))
        return 1;
    const Section s = section_lines(ls, section);
    if (!s.found || s.first == s.end)
        return 1;
    const std::string wanted = mode ? value_entry(*value) : std::string();
    for (size_t i = s.first; i < s.end; ++i) {
        const std::string e = entry(ls[i].text);
        if (mode == 0) {
            out = e;
            return 0;
        }
        if (e != wanted)
            continue;
        if (mode == 1) {
            out = e;
            return 0;
        }
        if (mode == 2) {
            if (i + 1 >= s.end)
                return 1;
            out = entry(ls[i + 1].text);
            return 0;
        }
        if (i == s.first || entry(ls[i - 1].text).empty())
            return 1;
        out = entry(ls[i - 1].text);
        return 0;
    }
    return 1;
}

inline std::string cut(std::string s)
{
    return s.substr(0, kTextBytes);
}

inline std::string splice(const std::string& file, size_t pos, size_t old, const std::string& text)
{
    return file.substr(0, pos) + text + file.substr(pos + old);
}

// Texts the editors refuse to write (result -1, nothing written): a line break anywhere, a
// section name with "]", a key with "=" or beginning with "[", a list entry beginning with "[".
inline bool has_break(const std::string& s)
{
    return s.find_first_of("\r\n") != std::string::npos;
}

inline bool refused_key_line(const std::string& section, const std::string& key, const std::string& value)
{
    return has_break(section) || section.find(']') != std::string::npos || has_break(key)
        || key.find('=') != std::string::npos || (!key.empty() && key[0] == '[') || has_break(value);
}

inline bool refused_entry(const std::string& section, const std::string& value)
{
    const size_t first = value.find_first_not_of(" \t");
    return has_break(section) || section.find(']') != std::string::npos || has_break(value)
        || (first != std::string::npos && value[first] == '[');
}

// Text appended at the end of a file whose last line lacks its line feed starts a line of its own.
inline std::string at_end(const std::string& file, size_t pos, const std::string& text)
{
    return pos == file.size() && !file.empty() && file.back() != '\n' ? "\n" + text : text;
}

// The bytes after each edit (the file as it was when nothing changes).
inline std::string setkey(
    const std::string& file, const std::string& section, const std::string& key, const std::string& value)
{
    const auto ls = lines(file);
    const Scan s = parse(ls, file.size(), section, key);
    const size_t old = s.result == 2 ? ls[s.line].length : 0;
    const std::string text = s.result == 0 && section != "*" ? cut("[" + section + "]\n" + key + "=" + value + "\n")
                                                             : cut(key + "=" + value + "\n");
    return splice(file, s.pos, old, s.result == 2 ? text : at_end(file, s.pos, text));
}

inline std::string delkey(const std::string& file, const std::string& section, const std::string& key)
{
    const auto ls = lines(file);
    const Scan s = parse(ls, file.size(), section, key);
    return s.result == 2 ? splice(file, s.pos, ls[s.line].length, "") : file;
}

inline std::string delsect(const std::string& file, const std::string& section)
{
    const auto ls = lines(file);
    const Section s = section_lines(ls, section);
    if (!s.found)
        return file;
    const size_t start = section == "*" ? 0 : ls[s.first - 1].offset;
    const size_t end = s.end < ls.size() ? ls[s.end].offset : file.size();
    return splice(file, start, end - start, "");
}

inline std::string add_entry(const std::string& file, const std::string& section, const std::string& value)
{
    const auto ls = lines(file);
    const Section s = section_lines(ls, section);
    if (!s.found)
        return file + at_end(file, file.size(), cut("[" + section + "]\n" + value + "\n"));
    const std::string wanted = value_entry(value);
    for (size_t i = s.first; i < s.end; ++i)
        if (entry(ls[i].text) == wanted)
            return file;
    const size_t at = s.end < ls.size() ? ls[s.end].offset : file.size();
    return splice(file, at, 0, at_end(file, at, cut(value + "\n")));
}

inline std::string remove_entry(const std::string& file, const std::string& section, const std::string& value)
{
    const auto ls = lines(file);
    const Section s = section_lines(ls, section);
    const std::string wanted = value_entry(value);
    for (size_t i = s.first; s.found && i < s.end; ++i)
        if (entry(ls[i].text) == wanted)
            return splice(file, ls[i].offset, ls[i].length, "");
    return file;
}

// Fuzz input: section, key and value texts each ended by a zero byte, then `control` bytes,
// then the file's contents. False when the input is too short.
struct Input {
    std::string section, key, value, control, file;
};

inline bool split(const uint8_t* data, size_t size, size_t control, Input& in)
{
    const char* p = reinterpret_cast<const char*>(data);
    size_t i = 0;
    for (std::string* field : { &in.section, &in.key, &in.value }) {
        size_t j = i;
        while (j < size && p[j] != 0)
            ++j;
        field->assign(p + i, j - i);
        i = j < size ? j + 1 : j;
    }
    if (size - i < control)
        return false;
    in.control.assign(p + i, control);
    in.file.assign(p + i + control, size - i - control);
    return true;
}

inline bool write_file(const char* path, const std::string& bytes)
{
    FILE* f = std::fopen(path, "wb");
    if (!f)
        return false;
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && ok;
}

} // namespace inimodel
