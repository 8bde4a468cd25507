/*
 * Gives a test its own board root and collects the output of code or programs it runs. TempRoot
 * changes the environment of the whole process, so nested objects must end in reverse order of
 * creation. capture_fd swaps a descriptor inside this process, while run_command starts a shell
 * and reads its pipe, usually with a line built by program_command.
 */
#include "fwtest.h"

#include "fwtest_config.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fwtest {

TempRoot::TempRoot()
{
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/fwtest.XXXXXX";
    // mkdtemp writes the chosen name over the X's in place, so tmpl is the real path only after
    // this call.
    if (::mkdtemp(tmpl.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
    // Copied before setenv replaces it; had_saved_ keeps an empty value distinct from an unset
    // one.
    if (const char* old = std::getenv("LIBFIRMWARE_ROOT")) {
        saved_ = old;
        had_saved_ = true;
    }
    ::setenv("LIBFIRMWARE_ROOT", path_.c_str(), 1);
}

TempRoot::~TempRoot()
{
    if (had_saved_)
        ::setenv("LIBFIRMWARE_ROOT", saved_.c_str(), 1);
    else
        ::unsetenv("LIBFIRMWARE_ROOT");
    std::error_code ec;
    // A test may have taken away access to the root, which would stop the removal; the error_code
    // overloads report failure without throwing from the destructor.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
}

std::string TempRoot::file(std::string_view relative) const
{
    // relative_path() drops a leading slash, since joining an absolute path would discard the
    // root: "/dev/rtf18" ends up as dev/rtf18 below it.
    std::filesystem::path p = std::filesystem::path(path_) / std::filesystem::path(relative).relative_path();
    std::filesystem::create_directories(p.parent_path());
    return p.string();
}

std::string capture_fd(int fd, void (*fn)(void*), void* arg)
{
    std::fflush(nullptr);
    char tmpl[] = "/tmp/fwcapture.XXXXXX";
    int tmp = ::mkstemp(tmpl);
    if (tmp < 0)
        throw std::runtime_error("mkstemp failed");
    ::unlink(tmpl);
    int saved = ::dup(fd);
    ::dup2(tmp, fd);
    fn(arg);
    // Text still buffered by stdio must go out while fd points at the temporary file, or it would
    // miss the capture.
    std::fflush(nullptr);
    ::dup2(saved, fd);
    ::close(saved);
    std::string text;
    ::lseek(tmp, 0, SEEK_SET);
    char buf[4096];
    for (ssize_t n; (n = ::read(tmp, buf, sizeof buf)) > 0;)
        text.append(buf, static_cast<std::size_t>(n));
    ::close(tmp);
    return text;
}

std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const std::string& path, std::string_view bytes)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

bool file_exists(const std::string& path)
{
    return ::access(path.c_str(), F_OK) == 0;
}

int open_fd_count()
{
    int n = 0;
    DIR* d = ::opendir("/proc/self/fd");
    if (!d)
        return -1;
    while (dirent* e = ::readdir(d))
        n += e->d_name[0] != '.';
    ::closedir(d);
    return n - 1; // the directory's own descriptor
}

std::string build_dir()
{
    return FWTEST_BINDIR;
}
std::string source_dir()
{
    return FWTEST_SRCDIR;
}
std::string emulator()
{
    return FWTEST_EMULATOR;
}

std::string program_command(const std::string& name)
{
    std::string cmd = emulator();
    if (!cmd.empty())
        cmd += " ";
    return cmd + build_dir() + "/" + name;
}

int run_command(const std::string& command, std::string* output, bool merge_stderr)
{
    std::fflush(nullptr);
    std::string line = merge_stderr ? command + " 2>&1" : command;
    FILE* p = ::popen(line.c_str(), "r");
    if (!p)
        return -1;
    std::string text;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;)
        text.append(buf, n);
    int status = ::pclose(p);
    if (output)
        *output = text;
    // A shell ended by a signal has no exit status and gives -1, as a failed popen does, but here
    // the output is still filled in.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace fwtest
