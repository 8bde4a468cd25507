// A simulated system program that serves a pair of named pipes of the board: it reads requests
// from one and writes answers into the other, on a thread of its own (tests) or in the calling
// thread (fwsim). The pipes are created when the task starts and removed when it stops; both ends
// are held open read-write, so clients' opens never wait and answers never raise SIGPIPE.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <thread>

namespace fwsim {

class FifoTask {
public:
    FifoTask(const FifoTask&) = delete;
    FifoTask& operator=(const FifoTask&) = delete;
    virtual ~FifoTask();

    // Creates the pipes and serves them on a thread until stop(). Throws when they cannot be made.
    void start();
    // Stops serving and removes the pipes (also done by the destructor).
    void stop();
    // Creates the pipes and serves them in the calling thread until `stop_fd` becomes readable.
    void run(int stop_fd);

    const std::string& request_path() const { return request_path_; }
    const std::string& answer_path() const { return answer_path_; }

protected:
    FifoTask(std::string request_path, std::string answer_path);

    // Bytes read from the request pipe (called on the serving thread with mutex() held).
    virtual void received(const unsigned char* data, std::size_t size) = 0;
    // Writes an answer (from received()).
    void answer(const unsigned char* data, std::size_t size);
    // Closes the answer pipe's writing end, so a client reading it sees the end of the file; the
    // next answer opens it again.
    void hang_up();
    // Stops or resumes reading the request pipe (a stalled reader lets the pipe fill up).
    void set_reading(bool reading);
    std::mutex& mutex() const { return mutex_; }

private:
    void open_pipes();
    void close_pipes();
    void serve(int stop_fd);
    void wake();

    std::string request_path_, answer_path_;
    int request_fd_ = -1, answer_fd_ = -1;
    int control_[2] = { -1, -1 }; // 'q' stops the thread, 'w' re-reads the reading flag
    bool reading_ = true;
    std::thread thread_;
    mutable std::mutex mutex_;
};

} // namespace fwsim
