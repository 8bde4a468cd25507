// Removable media of a simulated board: "/media/usbN" below the root is a folder copied from
// the technician's or test's folder, as if a stick with that content had been mounted there.
#include "devices/update.h"

#include <filesystem>
#include <stdexcept>
#include <string>

namespace fwsim::media {

namespace fs = std::filesystem;

std::string mount_path(const Board& board, int n)
{
    if (n < 0)
        throw std::invalid_argument("bad medium number " + std::to_string(n));
    return board.root() + "/media/usb" + std::to_string(n);
}

void add(Board& board, int n, const std::string& dir)
{
    std::string mount = mount_path(board, n);
    if (!fs::is_directory(dir))
        throw std::invalid_argument(dir + " is not a folder");
    remove(board, n);
    fs::create_directories(board.root() + "/media");
    fs::copy(dir, mount, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
}

void remove(Board& board, int n)
{
    fs::remove_all(mount_path(board, n));
}

} // namespace fwsim::media
