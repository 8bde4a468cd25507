// Support for the test suites: a private board root per test, output capture, file helpers.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace fwtest {

// A fresh temporary directory that becomes LIBFIRMWARE_ROOT for the life of the object; removed
// with everything in it afterwards, and the previous environment restored.
class TempRoot {
public:
    TempRoot();
    ~TempRoot();
    TempRoot(const TempRoot&) = delete;
    TempRoot& operator=(const TempRoot&) = delete;

    const std::string& path() const { return path_; }
    // Absolute path of `relative` below the root; creates its parent folders.
    std::string file(std::string_view relative) const;

private:
    std::string path_;
    std::string saved_;
    bool had_saved_ = false;
};

// Runs `fn` with file descriptor 1 (or 2) redirected to a temporary file and returns what was
// written there (stdio is flushed before and after).
std::string capture_fd(int fd, void (*fn)(void*), void* arg);

template <class F> std::string capture_stdout(F&& fn)
{
    return capture_fd(
        1, [](void* a) { (*static_cast<F*>(a))(); }, &fn);
}

template <class F> std::string capture_stderr(F&& fn)
{
    return capture_fd(
        2, [](void* a) { (*static_cast<F*>(a))(); }, &fn);
}

std::string read_file(const std::string& path);
void write_file(const std::string& path, std::string_view bytes);
bool file_exists(const std::string& path);

// Number of descriptors open in this process (from /proc/self/fd).
int open_fd_count();

// The build folder (the programs, build/<preset>), the source tree, and the emulator command that
// runs the build's programs (empty in the PC build).
std::string build_dir();
std::string source_dir();
std::string emulator();

// A shell command line that starts one of the build's programs ("fwctl", "fwsim"), under the
// cross build's emulator where there is one.
std::string program_command(const std::string& name);

// Runs a shell command line; returns its exit status (or -1) and what it wrote on standard
// output (and standard error, with `merge_stderr`).
int run_command(const std::string& command, std::string* output = nullptr, bool merge_stderr = false);

} // namespace fwtest
