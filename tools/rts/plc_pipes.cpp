#include "plc_pipes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace rts {

namespace {

constexpr std::uint8_t kRequestStart = 0xAA, kRequestLength = 0x01, kRequestEnd = 0x55;
constexpr std::uint8_t kAnswerStart = 0x55, kAnswerEnd = 0xAA;
constexpr std::size_t kMaxData = 76; // what a client's 80-byte read can hold besides 55 L status AA

// A named pipe made under a temporary name, opened read-write and moved into place.
int make_fifo(const std::string& path, std::string& error)
{
    std::string tmp = path + ".new." + std::to_string(::getpid());
    ::unlink(tmp.c_str());
    if (::mkfifo(tmp.c_str(), 0600) != 0) {
        error = "cannot create " + tmp + ": " + std::strerror(errno);
        return -1;
    }
    int fd = ::open(tmp.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode) || ::rename(tmp.c_str(), path.c_str()) != 0) {
        error = "cannot serve " + path + ": " + std::strerror(errno);
        if (fd >= 0)
            ::close(fd);
        ::unlink(tmp.c_str());
        return -1;
    }
    return fd;
}

} // namespace

PlcPipes::~PlcPipes()
{
    close();
}

bool PlcPipes::open(const std::string& request_path, const std::string& answer_path, std::string& error)
{
    close();
    answer_fd_ = make_fifo(answer_path, error);
    if (answer_fd_ < 0)
        return false;
    answer_path_ = answer_path;
    request_fd_ = make_fifo(request_path, error);
    if (request_fd_ < 0) {
        close();
        return false;
    }
    request_path_ = request_path;
    return true;
}

void PlcPipes::close()
{
    // The request pipe goes first, so a client can no longer send to a runtime that has gone.
    for (auto [fd, path] : { std::pair { &request_fd_, &request_path_ }, std::pair { &answer_fd_, &answer_path_ } }) {
        if (*fd >= 0) {
            ::unlink(path->c_str());
            ::close(*fd);
        }
        *fd = -1;
        path->clear();
    }
    pending_.clear();
}

int PlcPipes::serve(const std::function<Answer(std::uint8_t command)>& handle)
{
    if (request_fd_ < 0)
        return 0;
    std::uint8_t buf[256];
    for (;;) {
        ssize_t n = ::read(request_fd_, buf, sizeof buf);
        if (n > 0) {
            pending_.insert(pending_.end(), buf, buf + n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        break; // EAGAIN: nothing more for now
    }
    int answered = 0;
    std::size_t i = 0;
    while (pending_.size() - i >= 4) {
        const std::uint8_t* f = pending_.data() + i;
        if (f[0] != kRequestStart || f[1] != kRequestLength || f[3] != kRequestEnd) {
            ++i;
            continue;
        }
        Answer a = handle(f[2]);
        if (a.data.size() > kMaxData)
            a.data.resize(kMaxData);
        std::vector<std::uint8_t> frame;
        frame.reserve(a.data.size() + 4);
        frame.push_back(kAnswerStart);
        frame.push_back(static_cast<std::uint8_t>(1 + a.data.size()));
        frame.push_back(a.status);
        frame.insert(frame.end(), a.data.begin(), a.data.end());
        frame.push_back(kAnswerEnd);
        // One write below PIPE_BUF: whole or not at all. A full pipe (nobody reads the answers)
        // drops the answer rather than stalling the scan.
        while (::write(answer_fd_, frame.data(), frame.size()) < 0 && errno == EINTR) {
        }
        ++answered;
        i += 4;
    }
    // What is left is less than a frame, so garbage never makes the buffer grow.
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(i));
    return answered;
}

} // namespace rts
