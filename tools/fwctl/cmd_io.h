// The channel kinds that `fwctl io read|write|default` know: each a library function with the
// channel type it serves. fwctl finds a channel's kind by trying the functions in order (a
// function of another type answers -36 before it touches anything). Other module families add
// theirs from files of their own:
//
//     fwctl::IoKinds analog({ { 0x0220, "iolib_read0220A", fwctl::IoOp::Read, 2, iolib_read0220A }, ... });
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

namespace fwctl {

enum class IoOp { Read, Write, Default };

struct IoKind {
    std::uint32_t type; // channel type code
    const char* function; // the library function's name, for messages
    IoOp op;
    unsigned width; // bytes of the value at record byte 8 (a masked write's mask follows it)
    int (*call)(int handle, unsigned channel, void* rec);
    // Optional: the value as text (plain) or as JSON members, for kinds with more than a number.
    std::function<std::string(const unsigned char* rec, bool json)> show;
};

std::vector<IoKind>& io_kinds();

struct IoKinds {
    IoKinds(std::initializer_list<IoKind> kinds)
    {
        for (const IoKind& k : kinds)
            io_kinds().push_back(k);
    }
};

// The meaning of a result of the I/O library (module functions, iolib_open's status) and of the
// AS-Interface master.
const char* io_code_meaning(int code);
const char* asi_code_meaning(int code);

} // namespace fwctl
