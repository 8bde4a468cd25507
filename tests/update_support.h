// For the software-update and gathering tests: a board with the event logger open, packages made
// as gzip-compressed tar archives, and the simulated installer's records.
#pragma once

#include "firmware/devhandling.h"

#include "core/board.h"
#include "devices/update.h"
#include "fwtest.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace update_support {

using EventList = std::vector<std::pair<unsigned, unsigned>>;

// The device's serial number on a new simulated board, and its log-file name.
inline constexpr char kSerial[] = "20240517004213";
inline constexpr char kLogName[] = "20240517004213.log";

class BoardTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        board.init();
        ASSERT_EQ(InitFirmware(), 0);
        board.clear_events();
        board.clear_requests();
    }

    EventList events() const
    {
        EventList all;
        for (const fwsim::Event& e : board.events())
            all.emplace_back(e.code, e.value);
        return all;
    }

    // A package: a gzip-compressed tar archive at `path` of the files given (path below the board
    // root -> contents), made with the PC's tar.
    void make_package(const std::string& path, const std::map<std::string, std::string>& files = { { "opt/x", "x" } })
    {
        std::string staging = root.file("staging/" + std::to_string(++made_));
        std::filesystem::create_directories(staging);
        for (const auto& [name, text] : files)
            fwtest::write_file(staging + "/" + name, text);
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::string command = "tar -czf '" + quoted(path) + "' -C '" + staging + "' .";
        ASSERT_EQ(fwtest::run_command(command), 0) << command;
        std::filesystem::remove_all(staging);
    }

    std::vector<fwsim::pkginstall::Call> calls() const { return fwsim::pkginstall::calls(board); }

    void outcome(const std::string& name, const char* text)
    {
        fwsim::pkginstall::set_outcome(board, name, fwsim::pkginstall::parse_outcome(text));
    }

    fwtest::TempRoot root;
    fwsim::Board board;

private:
    static std::string quoted(const std::string& s)
    {
        std::string q;
        for (char c : s)
            q += c == '\'' ? std::string("'\\''") : std::string(1, c);
        return q;
    }
    int made_ = 0;
};

// Lines of a text (without their line feeds; a last line without one counts too).
inline std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> all;
    std::string line;
    for (char c : text) {
        if (c == '\n') {
            all.push_back(line);
            line.clear();
        } else {
            line += c;
        }
    }
    if (!line.empty())
        all.push_back(line);
    return all;
}

// Whether a line is a date line as `date '+%D %T'` prints it.
inline bool is_date_line(const std::string& line)
{
    if (line.size() != 17)
        return false;
    const char* form = "99/99/99 99:99:99";
    for (std::size_t i = 0; i < line.size(); ++i)
        if (form[i] == '9' ? !std::isdigit(static_cast<unsigned char>(line[i])) : line[i] != form[i])
            return false;
    return true;
}

} // namespace update_support
