// The account files' line reader and removal on arbitrary file contents. The first byte picks
// the file type (password, or shadow/group), the text up to the first line feed is the name to
// remove, the rest is the file. Checks beyond memory safety:
//   - a line written again in the table's format reads back with the same fields;
//   - the new content is never longer than the old one plus a final line feed;
//   - removing a name that cannot occur keeps every line (read lines possibly normalised).
#include "accounts/account_files.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

using namespace fw::accounts;

namespace {

std::size_t count_lines(std::string_view s)
{
    std::size_t n = 0;
    for_each_line(s, [&](std::size_t, std::string_view, std::string_view) {
        ++n;
        return true;
    });
    return n;
}

void check_round_trip(TableReader reader, std::string_view content)
{
    for_each_line(content, [&](std::size_t, std::string_view, std::string_view body) {
        std::optional<TableEntry> e = reader(body);
        if (!e)
            return true;
        std::string_view line = e->line;
        if (line.empty() || line.back() != '\n')
            std::abort();
        line.remove_suffix(1);
        std::optional<TableEntry> again = reader(line);
        if (!again || again->line != e->line || again->name != e->name)
            std::abort();
        return true;
    });
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    TableReader reader = (data[0] & 1) ? named_table_entry : passwd_table_entry;
    std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::size_t feed = input.find('\n');
    std::string_view name = feed == std::string_view::npos ? input : input.substr(0, feed);
    std::string_view content = feed == std::string_view::npos ? std::string_view() : input.substr(feed + 1);

    check_round_trip(reader, content);
    std::string out = without_entries(content, name, reader);
    if (out.size() > content.size() + 1)
        std::abort();
    // A name with ':' is never read from a line: nothing may be dropped.
    std::string kept = without_entries(content, "no:such", reader);
    if (count_lines(kept) != count_lines(content))
        std::abort();
    parse_passwd_line(content);
    parse_named_line(content, unlimited);
    return 0;
}
