/*
 * Serves PLC requests by turning the bytes a client writes into four-byte frames, recording each
 * frame and answering it. Received bytes collect in pending_ until a frame is complete; handle()
 * then takes the first matching scripted answer, or else builds a reply from state_ and the
 * options. Starting or running first puts the application's files in place and then hands over to
 * FifoTask. The accessors and script() take the mutex because a test may call them while requests
 * are being served.
 */
#include "devices/plc.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

namespace fwsim {

namespace {

constexpr unsigned char kRequestStart = 0xAA, kRequestEnd = 0x55, kAnswerStart = 0x55, kAnswerEnd = 0xAA;

// The length byte counts the status and the data but not the start, length and end bytes: status 0
// with data 01 becomes 55 02 00 01 AA. It is a single byte, so it can describe at most 254 data
// bytes.
std::vector<unsigned char> frame(unsigned char status, const std::vector<unsigned char>& data = {})
{
    std::vector<unsigned char> f(data.size() + 4);
    f[0] = kAnswerStart;
    f[1] = static_cast<unsigned char>(1 + data.size());
    f[2] = status;
    for (std::size_t i = 0; i < data.size(); ++i)
        f[3 + i] = data[i];
    f[3 + data.size()] = kAnswerEnd;
    return f;
}

// Creates only the folders that are followed by a slash, so the path must end in one for its last
// folder to be made. Results are ignored, which lets existing folders pass.
void make_dirs(const std::string& path)
{
    for (std::size_t pos = path.find('/', 1); pos != std::string::npos; pos = path.find('/', pos + 1))
        ::mkdir(path.substr(0, pos).c_str(), 0755);
}

} // namespace

// no_program takes precedence over stopped when both are set.
PlcRuntime::PlcRuntime(Options options, const Board& board)
    : FifoTask(board.root() + "/tmp/runplexfiforead", board.root() + "/tmp/runplexfifowrite")
    , options_(std::move(options))
    , applications_dir_(board.root() + "/home/plc/applications/")
    , state_(options_.no_program ? kNoProgram
              : options_.stopped ? kStopped
                                 : kRunning)
{
}

void PlcRuntime::install_application() const
{
    if (options_.no_program || options_.application.empty())
        return;
    // Files already there keep their content; only a missing one is written.
    make_dirs(applications_dir_);
    for (const char* ext : { ".PRG", ".CHK" }) {
        std::string path = applications_dir_ + options_.application + ext;
        if (::access(path.c_str(), F_OK) != 0)
            std::ofstream(path) << options_.application << ext << "\n";
    }
}

void PlcRuntime::start()
{
    install_application();
    FifoTask::start();
}

void PlcRuntime::run(int stop_fd)
{
    install_application();
    FifoTask::run(stop_fd);
}

void PlcRuntime::script(int command, PlcAnswer answer, int times)
{
    std::lock_guard<std::mutex> lock(mutex());
    scripts_.push_back({ command, std::move(answer), times });
}

unsigned char PlcRuntime::state() const
{
    std::lock_guard<std::mutex> lock(mutex());
    return state_;
}

std::vector<std::array<unsigned char, 4>> PlcRuntime::frames() const
{
    std::lock_guard<std::mutex> lock(mutex());
    return frames_;
}

void PlcRuntime::received(const unsigned char* data, std::size_t size)
{
    pending_.insert(pending_.end(), data, data + size);
    std::size_t i = 0;
    while (pending_.size() - i >= 4) {
        const unsigned char* f = pending_.data() + i;
        // A mismatch drops one byte, not four, so a frame that begins inside the rejected bytes is
        // still found: 00 AA 01 05 55 loses the 00 and then yields command 5.
        if (f[0] != kRequestStart || f[1] != 0x01 || f[3] != kRequestEnd) {
            ++i; // not a frame: look for the next start byte
            continue;
        }
        frames_.push_back({ f[0], f[1], f[2], f[3] });
        handle(f[2]);
        i += 4;
    }
    // Up to three trailing bytes remain, so a frame split over two reads is completed by the next
    // call.
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(i));
}

void PlcRuntime::handle(unsigned char command)
{
    for (auto it = scripts_.begin(); it != scripts_.end(); ++it) {
        if (it->command != -1 && it->command != command)
            continue;
        // Copied first, because erasing the used-up entry would destroy the answer still to be
        // sent.
        PlcAnswer a = it->answer;
        if (--it->times <= 0)
            scripts_.erase(it);
        if (a.kind == PlcAnswer::Kind::bytes)
            answer(a.bytes.data(), a.bytes.size());
        else if (a.kind == PlcAnswer::Kind::hang_up)
            hang_up();
        return;
    }

    std::vector<unsigned char> reply;
    bool installed = state_ != kNoProgram;
    switch (command) {
    case kState:
        reply = frame(0, { state_ });
        break;
    case kStart:
    case kStop:
        if (installed)
            state_ = command == kStart ? kRunning : kStopped;
        reply = frame(installed ? 0 : kStatusNoProgram);
        break;
    case kApplication:
        reply = frame(0,
            installed ? std::vector<unsigned char>(options_.application.begin(), options_.application.end())
                      : std::vector<unsigned char>{});
        break;
    default:
        reply = frame(kStatusUnknownCommand);
        break;
    }
    answer(reply.data(), reply.size());
}

} // namespace fwsim
