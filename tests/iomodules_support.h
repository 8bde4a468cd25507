// For the tests of the analog, counter, encoder and gateway modules and of backplane control: the
// field-I/O test board (io_support.h) with the image mapped beside the library's mapping, so that
// a test sets inputs and reads outputs and bus fields as the bus driver would.
//
//     struct MyTest : iomodules::IoBoard {
//         void SetUp() override
//         {
//             builder.bus(1).module(0x20).input(0x0220, 0x8001);
//             ASSERT_NO_FATAL_FAILURE(start()); // board, InitFirmware, iolib_init; events cleared
//         }
//     };
#pragma once

#include "io_support.h"

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace iomodules {

using io_support::Bytes;
using io_support::EventList;

// A caller's record, filled with a pattern so that untouched bytes show.
struct Record {
    std::array<unsigned char, 64> bytes;
    Record() { bytes.fill(0xEE); }
    unsigned char* data() { return bytes.data(); }
    std::uint16_t word16(std::size_t at) const
    {
        return static_cast<std::uint16_t>(fwsim::io::get_value(bytes.data() + at, 2));
    }
    std::uint32_t word32(std::size_t at) const { return fwsim::io::get32(bytes.data() + at); }
    void set16(std::size_t at, std::uint16_t v) { fwsim::io::put_value(bytes.data() + at, 2, v); }
    void set32(std::size_t at, std::uint32_t v) { fwsim::io::put_value(bytes.data() + at, 4, v); }
};

inline Bytes bytes_of(const unsigned char* p, std::size_t n)
{
    return Bytes(p, p + n);
}

class IoBoard : public io_support::IoTest {
protected:
    fwtest::BoardBuilder builder;
    std::optional<fwsim::io::Mapping> mapped;

    // Makes the board from the builder's description (with these feature bits) and, with `init`,
    // starts the library on it; the events stored so far are cleared.
    void start(bool init = true, const std::vector<unsigned>& features = {})
    {
        fwsim::eeprom::Bitmap bits = fwsim::eeprom::feature_bitmap(features);
        ASSERT_NO_FATAL_FAILURE(make(builder, &bits));
        mapped.emplace(map_image());
        if (init) {
            ASSERT_EQ(iolib_init(), 0);
        }
        board.clear_events();
    }

    unsigned char* at(std::size_t offset) { return mapped->data() + offset; }
    unsigned char* bus(unsigned b) { return at(fw::io::bus_offset(b)); }
    unsigned char* input(int number, unsigned channel) { return at(data_of(number, false, channel)); }
    unsigned char* output(int number, unsigned channel) { return at(data_of(number, true, channel)); }
    std::uint32_t bus_field(unsigned b, std::size_t field) { return fwsim::io::get32(bus(b) + field); }
    void set_bus_field(unsigned b, std::size_t field, std::uint32_t v) { fwsim::io::put32(bus(b) + field, v); }
};

} // namespace iomodules
