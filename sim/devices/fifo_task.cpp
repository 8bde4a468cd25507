/*
 * Serves a pair of named pipes: one poll loop takes bytes from the request pipe and passes them to
 * received, while answer and hang_up work on the answer pipe. The loop runs on its own thread
 * between start and stop, or in the caller's thread through run until stop_fd reports an event. A
 * control pipe reaches the sleeping loop: 'q' ends it, another byte makes it look at reading_
 * again. mutex_ guards that flag and is held during received, which therefore must not call
 * set_reading.
 */
#include "devices/fifo_task.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace fwsim {

namespace {

// For "/a/b/c" this makes "/a" and "/a/b". Results are ignored because a directory may exist
// already; a real failure shows up at mkfifo.
void make_parent_dirs(const std::string& path)
{
    for (std::size_t pos = path.find('/', 1); pos != std::string::npos; pos = path.find('/', pos + 1))
        ::mkdir(path.substr(0, pos).c_str(), 0755);
}

// Makes a named pipe under a temporary name, opens it read-write and moves it into place, so the
// path appears only once the task holds it.
int make_fifo(const std::string& path)
{
    make_parent_dirs(path);
    std::string tmp = path + ".new";
    ::unlink(tmp.c_str());
    // The umask can take bits from this mode, hence the chmod that follows.
    if (::mkfifo(tmp.c_str(), 0666) != 0)
        throw std::runtime_error("cannot create " + tmp + ": " + std::strerror(errno));
    ::chmod(tmp.c_str(), 0666);
    // Holding both ends lets the open succeed without a client, and a client that closes causes no
    // hang-up in poll.
    int fd = ::open(tmp.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 || ::rename(tmp.c_str(), path.c_str()) != 0) {
        // Saved first, since close and unlink may change errno.
        int error = errno;
        if (fd >= 0)
            ::close(fd);
        ::unlink(tmp.c_str());
        throw std::runtime_error("cannot serve " + path + ": " + std::strerror(error));
    }
    return fd;
}

} // namespace

FifoTask::FifoTask(std::string request_path, std::string answer_path)
    : request_path_(std::move(request_path))
    , answer_path_(std::move(answer_path))
{
}

FifoTask::~FifoTask()
{
    stop();
}

void FifoTask::open_pipes()
{
    if (::pipe2(control_, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe2 failed");
    // The answer pipe comes first, so a client that finds the request path finds the answer path
    // too.
    answer_fd_ = make_fifo(answer_path_);
    request_fd_ = make_fifo(request_path_);
}

void FifoTask::close_pipes()
{
    for (int* fd : { &request_fd_, &answer_fd_, &control_[0], &control_[1] }) {
        if (*fd >= 0)
            ::close(*fd);
        *fd = -1;
    }
    ::unlink(request_path_.c_str());
    ::unlink(answer_path_.c_str());
}

void FifoTask::start()
{
    if (thread_.joinable())
        return;
    open_pipes();
    thread_ = std::thread([this] { serve(-1); }); // stopped through the control pipe
}

void FifoTask::stop()
{
    // The join comes before close_pipes, so the loop never polls a closed descriptor.
    if (thread_.joinable()) {
        char q = 'q';
        (void)!::write(control_[1], &q, 1);
        thread_.join();
    }
    // Also cleans up when open_pipes threw partway in start and there is no thread.
    if (control_[0] >= 0 || request_fd_ >= 0)
        close_pipes();
}

void FifoTask::run(int stop_fd)
{
    open_pipes();
    serve(stop_fd);
    close_pipes();
}

void FifoTask::wake()
{
    char w = 'w';
    if (control_[1] >= 0)
        (void)!::write(control_[1], &w, 1);
}

void FifoTask::serve(int stop_fd)
{
    unsigned char buf[4096];
    for (;;) {
        bool reading;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            reading = reading_;
        }
        // poll skips negative descriptors. With reading off, requests wait in the pipe instead of
        // waking the loop again and again.
        pollfd p[3] = { { stop_fd, POLLIN, 0 }, { control_[0], POLLIN, 0 }, { reading ? request_fd_ : -1, POLLIN, 0 } };
        if (::poll(p, 3, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (p[0].revents)
            return;
        if (p[1].revents) {
            char c = 0;
            if (::read(control_[0], &c, 1) == 1 && c == 'q')
                return;
        }
        if (p[2].revents & POLLIN) {
            ssize_t n = ::read(request_fd_, buf, sizeof buf);
            if (n > 0) {
                std::lock_guard<std::mutex> lock(mutex_);
                received(buf, static_cast<std::size_t>(n));
            }
        }
    }
}

void FifoTask::answer(const unsigned char* data, std::size_t size)
{
    if (answer_fd_ < 0) // hung up before: a writer again for the next answer
        answer_fd_ = ::open(answer_path_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (answer_fd_ >= 0 && size > 0)
        (void)!::write(answer_fd_, data, size);
}

void FifoTask::hang_up()
{
    // With no writer left, a client reading the pipe sees the end of the file; the pipe stays
    // without a writer until the next answer.
    if (answer_fd_ >= 0)
        ::close(answer_fd_);
    answer_fd_ = -1;
}

void FifoTask::set_reading(bool reading)
{
    {
        // The flag is set before the wake; the other way round the loop could read the old value
        // and go back to sleep.
        std::lock_guard<std::mutex> lock(mutex_);
        reading_ = reading;
    }
    wake();
}

} // namespace fwsim
