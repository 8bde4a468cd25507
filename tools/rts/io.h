// The program's field I/O on the library: module and slave handles, each channel's type found
// once at start-up, one read per used input channel and one masked write per used output channel
// in every cycle (only the bits the program owns).
#pragma once

#include "program.h"

#include <cstdint>
#include <string>
#include <vector>

namespace rts {

class Io {
public:
    Io() = default;
    Io(const Io&) = delete;
    Io& operator=(const Io&) = delete;
    ~Io() { close(); }

    // Opens every module and slave the program names and finds its channels' types; the
    // outputs' default values become the program's initial values. False with a reason.
    bool open(const Program& p, std::string& error);
    void close();

    // Reads every input into the state. 0, or the library's code of the first failure, with
    // `bus` set to the bus it came from.
    int read(const Program& p, State& s, unsigned& bus);
    // Writes every output from the state (a masked write per channel).
    int write(const Program& p, const State& s, unsigned& bus);
    // Writes the outputs' initial values (STOP, error, end).
    int write_defaults(const Program& p, unsigned& bus);

    // The backplane buses with outputs of the program (I/O watchdog, re-initialisation).
    const std::vector<unsigned>& output_buses() const { return output_buses_; }
    const std::vector<unsigned>& buses() const { return buses_; }
    bool uses_asi() const { return uses_asi_; }

    enum class Type : std::uint8_t { d8, d16, d32, d32b, a8, a16, a32, a32b, asi };

    struct Channel {
        int module = 0; // iolib_open number
        int handle = 0;
        unsigned channel = 0; // 0 for a slave
        bool output = false;
        Type type = Type::d8;
        std::uint32_t mask = 0; // the program's bits of an output channel
        std::uint32_t defaults = 0; // their initial values
    };
    const std::vector<Channel>& channels() const { return channels_; }

private:
    int read_channel(const Channel& c, std::int64_t& value);
    int write_channel(const Channel& c, std::uint32_t value, std::uint32_t mask);
    int handle_of(int module, std::string& error);
    int probe(std::size_t index);

    struct Open {
        int module;
        int handle;
    };
    std::vector<Open> opened_;
    std::vector<Channel> channels_;
    std::vector<bool> probed_; // per channel: type known and default set
    std::vector<std::int64_t> scratch_; // per channel: the word read or to write
    std::vector<std::size_t> symbol_channel_; // per symbol: index into channels_, or SIZE_MAX
    std::vector<unsigned> buses_, output_buses_;
    bool uses_asi_ = false;
};

// The bus of a module number (101 -> 1), as iolib_open counts them.
unsigned bus_of(int module);

} // namespace rts
