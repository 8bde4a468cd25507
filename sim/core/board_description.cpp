/*
 * Installs a board's JSON description as sim/board.json and reads it back for its users. The text
 * is checked before it is stored, and each later read parses the file again, so no copy is kept in
 * memory.
 */
#include "core/board_description.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

// Generated from sim/boards/default.json by the build.
extern "C" const char fwsim_default_board_json[];

namespace fwsim {

namespace {

// `where` names the source in the error text. Valid JSON such as an array is refused too, because
// board_section looks up keys.
nlohmann::json parse_object(const std::string& text, const std::string& where)
{
    nlohmann::json doc;
    try {
        doc = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        throw std::runtime_error(where + ": not a board description: " + e.what());
    }
    if (!doc.is_object())
        throw std::runtime_error(where + ": a board description is a JSON object");
    return doc;
}

} // namespace

const std::string& default_board_description()
{
    static const std::string text = fwsim_default_board_json;
    return text;
}

// A board without the file gives an empty object, so each section then counts as absent.
nlohmann::json board_description(const Board& board)
{
    std::string path = board.state_path("board.json");
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return nlohmann::json::object();
    std::ostringstream s;
    s << in.rdbuf();
    return parse_object(s.str(), path);
}

// A missing key gives a JSON null, which the caller must expect.
nlohmann::json board_section(const Board& board, const std::string& key)
{
    nlohmann::json doc = board_description(board);
    auto it = doc.find(key);
    return it == doc.end() ? nlohmann::json() : *it;
}

void install_board_description(const Board& board, const std::string& path)
{
    std::string text;
    if (path.empty()) {
        text = default_board_description();
    } else {
        std::ifstream in(path, std::ios::binary);
        if (!in)
            throw std::runtime_error("cannot read the board description " + path);
        std::ostringstream s;
        s << in.rdbuf();
        text = s.str();
    }
    // Called for its throw alone: a bad text never replaces board.json.
    parse_object(text, path.empty() ? "the default board description" : path);
    write_text_atomic(board.state_path("board.json"), text);
}

// Accepts non-negative integers and strings, decimal or with 0x: "0x1F" gives 31. Fractions end in
// the throw.
std::uint64_t description_number(const nlohmann::json& value, const std::string& what)
{
    if (value.is_number_unsigned())
        return value.get<std::uint64_t>();
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(value.get<std::int64_t>());
    if (value.is_string()) {
        const std::string& s = value.get_ref<const std::string&>();
        bool hex = s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
        std::size_t used = 0;
        std::uint64_t n = 0;
        try {
            n = std::stoull(hex ? s.substr(2) : s, &used, hex ? 16 : 10);
        } catch (const std::exception&) {
            used = 0;
        }
        // The whole string must be consumed: "12k" stops after 2 of 3 characters and is refused.
        // The sign test is needed because stoull accepts "-1" and wraps it to a huge value.
        if (used != 0 && used == s.size() - (hex ? 2 : 0) && s[hex ? 2 : 0] != '-' && s[hex ? 2 : 0] != '+')
            return n;
    }
    throw std::runtime_error(what + ": not a number: " + value.dump());
}

} // namespace fwsim
