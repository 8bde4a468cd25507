// The path resolver. Every fixed path the library uses on its own is taken below the directory
// named by LIBFIRMWARE_ROOT when that is set and not empty (read at each use, ignored by
// set-user-id programs); otherwise the path is used literally. Paths that callers pass in are
// used as given.
#pragma once

#include <cstdlib>
#include <string>
#include <string_view>

namespace fw {

// The board root, or an empty view when none is set.
inline std::string_view board_root()
{
    const char* root = ::secure_getenv("LIBFIRMWARE_ROOT");
    return root ? std::string_view(root) : std::string_view();
}

// "/dev/diag" -> "$LIBFIRMWARE_ROOT/dev/diag" (or "/dev/diag" without a root).
inline std::string resolve_path(std::string_view literal)
{
    std::string_view root = board_root();
    std::string path;
    if (!root.empty()) {
        while (root.size() > 1 && root.back() == '/')
            root.remove_suffix(1);
        path.assign(root);
    }
    path.append(literal);
    return path;
}

// Quotes text as one word for the system shell.
inline std::string shell_quote(std::string_view text)
{
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    quoted += '\'';
    return quoted;
}

// The resolved path for a shell command line: the root part quoted as one word, the fixed part
// literal (so "/tmp/gather/*" still expands). Without a root, exactly the literal text.
inline std::string shell_path(std::string_view literal)
{
    std::string_view root = board_root();
    if (root.empty())
        return std::string(literal);
    while (root.size() > 1 && root.back() == '/')
        root.remove_suffix(1);
    return shell_quote(root) + std::string(literal);
}

} // namespace fw
