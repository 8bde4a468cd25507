// The runtime's side of the PLC state pipes: request frames AA 01 <command> 55 arrive on
// "/tmp/runplexfiforead", answer frames 55 <L> <status> <data...> AA leave on
// "/tmp/runplexfifowrite" (names from the runtime's point of view).
//
// Both pipes are made under a temporary name and renamed into place (whatever was planted at the
// path is replaced, never followed), and held open read-write without blocking: a client's opens
// never wait, the scan cycle never blocks on them, and an answer to a client that has gone raises
// no SIGPIPE. The pipes are removed when the object goes.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace rts {

struct Answer {
    std::uint8_t status = 0; // 0 accepted, else the runtime's error number
    std::vector<std::uint8_t> data;
};

class PlcPipes {
public:
    static constexpr std::uint8_t kStatusUnknownCommand = 3, kStatusNoProgram = 4;

    PlcPipes() = default;
    PlcPipes(const PlcPipes&) = delete;
    PlcPipes& operator=(const PlcPipes&) = delete;
    ~PlcPipes();

    // Makes and opens both pipes; false with a reason on failure (nothing left behind).
    bool open(const std::string& request_path, const std::string& answer_path, std::string& error);
    void close();

    // Reads what has arrived (never waits) and answers each complete request frame with
    // `handle(command)`. Bytes that do not form a frame are skipped up to the next start byte.
    // Returns the number of requests answered.
    int serve(const std::function<Answer(std::uint8_t command)>& handle);

    int request_fd() const { return request_fd_; }

private:
    std::string request_path_, answer_path_;
    int request_fd_ = -1, answer_fd_ = -1;
    std::vector<std::uint8_t> pending_;
};

} // namespace rts
