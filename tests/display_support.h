// For the display tests: a board with chosen feature bits, the "/dev/fb0" requests as the
// simulator logged them, and the calibration record.
#pragma once

#include "core/board.h"
#include "devices/eeprom.h"
#include "firmware/display.h"
#include "fwtest.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

namespace display_support {

// A request with its argument's 16-bit words (one byte widened for the contrast requests; none
// for the switches; for the S1D13513 set request, the words of the 8-byte area).
struct FbRequest {
    unsigned long request;
    std::vector<unsigned> words;
    long result = 0;
    bool operator==(const FbRequest& o) const { return request == o.request && words == o.words && result == o.result; }
};

inline std::ostream& operator<<(std::ostream& os, const FbRequest& r)
{
    os << fwsim::request_name(r.request) << " {";
    for (unsigned w : r.words)
        os << ' ' << w;
    return os << " } -> " << r.result;
}

inline std::vector<FbRequest> fb_requests(const fwsim::Board& board, bool whole_set_area = false)
{
    std::vector<FbRequest> all;
    for (const fwsim::Request& r : board.requests("fb0")) {
        FbRequest f{ r.request, {}, r.result };
        if (r.record.size() == 1) {
            f.words.push_back(r.record[0]);
        } else {
            std::size_t n = r.record.size() / 2;
            if (r.request == S1D13513_IOC_SET_BACKLIGHT && !whole_set_area)
                n = 1;
            for (std::size_t i = 0; i < n; ++i) {
                std::uint16_t w;
                std::memcpy(&w, r.record.data() + 2 * i, 2);
                f.words.push_back(w);
            }
        }
        all.push_back(f);
    }
    return all;
}

class DisplayBoard : public ::testing::Test {
protected:
    void SetUp() override { board.init(); }
    void features(std::vector<unsigned> bits)
    {
        fwsim::eeprom::set_features(board, fwsim::eeprom::feature_bitmap(bits));
    }
    // The sCFLRange record at EEPROM offset 456 (big-endian words).
    void calibrate(unsigned valid, unsigned steps, unsigned max, unsigned min)
    {
        fwsim::eeprom::write(board, 456,
            { static_cast<unsigned char>(valid), static_cast<unsigned char>(steps),
                static_cast<unsigned char>(max >> 8), static_cast<unsigned char>(max),
                static_cast<unsigned char>(min >> 8), static_cast<unsigned char>(min) });
    }
    template <class F> std::string capture(F&& f) { return fwtest::capture_stdout(std::forward<F>(f)); }

    fwtest::TempRoot root;
    fwsim::Board board;
};

} // namespace display_support
