// For the EEPROM and settings tests: the EEPROM driver's requests as the simulator logged them,
// and fwctl run against the test's board.
#pragma once

#include "firmware/eeprom.h"

#include "core/board.h"
#include "devices/eeprom.h"
#include "fwtest.h"

#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

namespace eeprom_support {

using Bytes = std::vector<unsigned char>;

// One byte request: the record's offset and length, and for a write the bytes it carried.
struct Access {
    unsigned long request = 0;
    std::uint32_t offset = 0;
    std::uint32_t length = 0;
    Bytes data;
    long result = 0;
    bool operator==(const Access& o) const
    {
        return request == o.request && offset == o.offset && length == o.length && data == o.data && result == o.result;
    }
};

inline std::ostream& operator<<(std::ostream& os, const Access& a)
{
    os << fwsim::request_name(a.request) << " {" << a.offset << ", " << a.length << "} -> " << a.result;
    if (!a.data.empty())
        os << " " << fwsim::hex(a.data.data(), a.data.size());
    return os;
}

inline Access read_access(std::uint32_t offset, std::uint32_t length, long result = 0)
{
    return { EEPROM_IOC_READ_BYTES, offset, length, {}, result };
}

inline Access write_access(std::uint32_t offset, Bytes data, long result = 0)
{
    return { EEPROM_IOC_WRITE_BYTES, offset, static_cast<std::uint32_t>(data.size()), std::move(data), result };
}

// The byte requests the EEPROM driver received, in order (the bitmap request is left out).
inline std::vector<Access> accesses(const fwsim::Board& board)
{
    std::vector<Access> all;
    for (const fwsim::Request& r : board.requests("eeprom")) {
        if (r.request == EEPROM_IOC_GET_FEATURES)
            continue;
        Access a;
        a.request = r.request;
        a.result = r.result;
        EepromAccess rec{};
        if (r.record.size() >= sizeof rec) {
            std::memcpy(&rec, r.record.data(), sizeof rec);
            a.offset = rec.offset;
            a.length = rec.length;
            a.data.assign(r.record.begin() + sizeof rec, r.record.end());
        }
        all.push_back(std::move(a));
    }
    return all;
}

// A shell command line that runs fwctl with `args` on the current board.
inline std::string fwctl(const std::string& args)
{
    return fwtest::program_command("fwsim") + " run -- " + fwtest::program_command("fwctl") + " " + args;
}

inline Bytes slice(const Bytes& b, std::size_t first, std::size_t end)
{
    return Bytes(b.begin() + first, b.begin() + end);
}

} // namespace eeprom_support
