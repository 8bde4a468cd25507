// A stand-in for the PLC runtime: listens on the board's named pipes tmp/runplexfiforead
// (request frames AA 01 <command> 55) and tmp/runplexfifowrite (answer frames 55 <L> <status>
// <data...> AA), keeps a run state and an installed application, and answers as a runtime would
// unless a test scripts another answer.
//
// Commands: 5 state (data: 0x00 running, 0x01 stopped, 0xFF no program), 1 start, 2 stop (both
// accepted with status 0 when a program is installed, else status 4), 6 the application's name;
// any other command is answered with status 3 (unknown command).
#pragma once

#include "core/board.h"
#include "devices/fifo_task.h"

#include <array>
#include <deque>
#include <string>
#include <vector>

namespace fwsim {

// A scripted answer: raw bytes, no answer at all, or the answer pipe closed (the client reads the
// end of the file).
struct PlcAnswer {
    enum class Kind { bytes, silent, hang_up };
    Kind kind = Kind::bytes;
    std::vector<unsigned char> bytes;

    static PlcAnswer raw(std::vector<unsigned char> b) { return { Kind::bytes, std::move(b) }; }
    static PlcAnswer silent() { return { Kind::silent, {} }; }
    static PlcAnswer hang_up() { return { Kind::hang_up, {} }; }
};

class PlcRuntime final : public FifoTask {
public:
    static constexpr unsigned char kRunning = 0x00, kStopped = 0x01, kNoProgram = 0xFF;
    static constexpr int kStart = 1, kStop = 2, kState = 5, kApplication = 6;
    static constexpr unsigned char kStatusUnknownCommand = 3, kStatusNoProgram = 4;

    struct Options {
        bool stopped = false; // starts stopped instead of running
        bool no_program = false; // no application installed (state 0xFF, no files)
        std::string application = "DEMO"; // installed as NAME.PRG and NAME.CHK when missing
    };

    explicit PlcRuntime(Options options, const Board& board = Board());
    PlcRuntime()
        : PlcRuntime(Options{})
    {
    }
    ~PlcRuntime() override { stop(); }

    // Installs the application's files, then serves the pipes (see FifoTask).
    void start();
    void run(int stop_fd);

    // The next `times` requests with this command (-1: any command) get `answer` instead.
    void script(int command, PlcAnswer answer, int times = 1);
    // Stops or resumes reading requests.
    void pause_requests(bool paused) { set_reading(!paused); }

    unsigned char state() const;
    // The request frames received, in order (bytes that do not form a frame are skipped).
    std::vector<std::array<unsigned char, 4>> frames() const;

private:
    struct Scripted {
        int command;
        PlcAnswer answer;
        int times;
    };

    void install_application() const;
    void received(const unsigned char* data, std::size_t size) override;
    void handle(unsigned char command);

    Options options_;
    std::string applications_dir_;
    unsigned char state_;
    std::vector<unsigned char> pending_;
    std::vector<std::array<unsigned char, 4>> frames_;
    std::deque<Scripted> scripts_;
};

} // namespace fwsim
