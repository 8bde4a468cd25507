// For the field-I/O tests: a board made from a description, the System V sandbox, the image and
// the AS-Interface blocks as bytes, and the events stored.
//
//     class MyTest : public io_support::IoTest {};
//     TEST_F(MyTest, Reads)
//     {
//         fwtest::BoardBuilder b;
//         b.bus(0).module(0x10).input(0x0008, 0x5A);
//         make(b);                       // board, InitFirmware
//         ASSERT_EQ(iolib_init(), 0);
//         int h = open_module(1);        // asserts status 0
//         ...
//     }
//
// A test file that uses it names "// fwtest-sysv" in a line of its own (see tests/support/sysv.h).
#pragma once

#include "firmware/devhandling.h"
#include "firmware/iolib.h"

#include "board_builder.h"
#include "core/board.h"
#include "devices/eeprom.h"
#include "devices/iobus.h"
#include "fwtest.h"
#include "iolib/image.h"
#include "sysv.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace io_support {

using Bytes = std::vector<unsigned char>;
using EventList = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

inline std::uint32_t be32(const unsigned char* p)
{
    return fwsim::io::get32(p);
}

// Whether this process maps the image block (its file below the board root).
inline bool image_mapped()
{
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);)
        if (line.find("526F0A12.blk") != std::string::npos)
            return true;
    return false;
}

class IoTest : public ::testing::Test {
protected:
    // Makes the board (with these feature bits in its EEPROM) and opens the event logger.
    void make(const fwtest::BoardBuilder& b, const fwsim::eeprom::Bitmap* features = nullptr)
    {
        b.create(root.path());
        if (features)
            fwsim::eeprom::set_features(board, *features);
        layout = fwsim::io::board_layout(board);
        ASSERT_EQ(InitFirmware(), 0);
    }
    void make_default() { make(fwtest::BoardBuilder()); }

    void TearDown() override
    {
        for (int n : opened_slaves)
            asi_close(n);
        // Whatever the test left open: one close with no open outstanding releases the image (a
        // set that the test removed is made again for it).
        for (int i = 0; i < 1000 && image_mapped(); ++i) {
            if (iolib_close(0) == 29)
                fwtest::set_semaphores(key, 1, 1);
        }
        fwtest::remove_io_semaphore_sets();
    }

    // iolib_open that must succeed.
    int open_module(int number)
    {
        int status = -1000;
        int h = iolib_open(number, &status);
        EXPECT_EQ(status, 0) << "iolib_open(" << number << ")";
        EXPECT_NE(h, 0) << "iolib_open(" << number << ")";
        if (number >= 1001 && number <= 1062 && h != 0)
            opened_slaves.push_back(number);
        return h;
    }

    // The shared blocks as the drivers see them.
    Bytes image() const { return board.shm_read(fw::io::kImageNameNumber); }
    Bytes asi_shm() const { return board.shm_read(fw::io::kAsiShmNameNumber); }
    Bytes asi_master() const
    {
        std::string s = fwtest::read_file(fwsim::io::asi_master_path(board));
        return Bytes(s.begin(), s.end());
    }
    fwsim::io::Mapping map_image() const
    {
        return fwsim::io::Mapping(fwsim::io::image_path(board), fw::io::kImageSize);
    }
    fwsim::io::Mapping map_asi_shm() const
    {
        return fwsim::io::Mapping(fwsim::io::asi_shm_path(board), fw::io::kAsiShmSize);
    }
    fwsim::io::Mapping map_asi_master() const
    {
        return fwsim::io::Mapping(fwsim::io::asi_master_path(board), fw::io::kAsiMasterSize);
    }

    // The image offset of a channel's data (module number, input or output, channel from 1).
    std::size_t data_of(int number, bool output, unsigned channel) const
    {
        const fwsim::io::ModuleSlot* m = layout.module(number);
        return (output ? m->outputs : m->inputs).at(channel - 1).data;
    }

    EventList events() const
    {
        EventList all;
        for (const fwsim::Event& e : board.events())
            all.emplace_back(e.code, e.value);
        return all;
    }

    fwtest::SysvSandbox sysv; // first: the namespace exists before anything else is made
    fwtest::TempRoot root;
    fwsim::Board board;
    fwsim::io::ImageLayout layout;
    std::vector<int> opened_slaves;
};

} // namespace io_support
