// Files of the reference runtime: its fixed paths (below LIBFIRMWARE_ROOT when that is set, as
// the library takes its own), the installed application, and the figures file.
#pragma once

#include <string>
#include <string_view>

namespace rts {

// "/home/plc/applications/" below the board root when LIBFIRMWARE_ROOT is set.
std::string rooted(std::string_view path);

// Reads a whole program file: a regular file of at most `limit` bytes. False with a reason.
bool read_program_file(const std::string& path, std::string& text, std::string& error, std::size_t limit = 1 << 20);

// Writes `bytes` to `path` through a new file beside it renamed into place: a link or anything
// else planted at the path is replaced, never followed. False with errno set on failure.
bool replace_file(const std::string& path, std::string_view bytes, unsigned mode = 0644);
// The same for a name in the folder `dirfd` is open on (AT_FDCWD: the working folder).
bool replace_file_at(int dirfd, const std::string& path, std::string_view bytes, unsigned mode = 0644);

// Installs the program as the PLC application NAME.PRG (the program text) and NAME.CHK (its
// CRC-32 as eight hexadecimal digits) in the applications folder, and removes the .PRG/.CHK
// pair of a previously installed application other than DEFAULT. The folder is used only when it
// is a folder of its own, not a link to one. False with a reason.
bool install_application(const std::string& dir, const std::string& name, std::string_view program,
    std::string& error);

} // namespace rts
