/*
 * Builds a board description by editing one JSON document in place, then lays out a board from it.
 * The bus, module and ASI handles own nothing: each points at its entry inside the builder's
 * document, so every setter takes effect at once and the builder must outlive them. Setters return
 * the same handle for chaining, while create() writes the finished document to a temporary file
 * for the simulator's board.
 */
#include "board_builder.h"

#include "core/board.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace fwtest {

using nlohmann::json;

BoardBuilder::Module& BoardBuilder::Module::name(const std::string& n)
{
    (*m_)["name"] = n;
    return *this;
}

BoardBuilder::Module& BoardBuilder::Module::loopback(bool on)
{
    (*m_)["loopback"] = on;
    return *this;
}

BoardBuilder::Module& BoardBuilder::Module::input(std::uint32_t type, std::optional<std::uint64_t> value)
{
    // A missing value leaves its key out instead of writing 0.
    json c = { { "type", type } };
    if (value)
        c["value"] = *value;
    return input_entry(c);
}

BoardBuilder::Module& BoardBuilder::Module::output(
    std::uint32_t type, std::optional<std::uint64_t> value, std::optional<std::uint64_t> def)
{
    // For example, output(0x8008, 0xA0) appends {"type": 32776, "value": 160} without a default.
    json c = { { "type", type } };
    if (value)
        c["value"] = *value;
    if (def)
        c["default"] = *def;
    return output_entry(c);
}

BoardBuilder::Module& BoardBuilder::Module::input_entry(const json& entry)
{
    (*m_)["inputs"].push_back(entry);
    return *this;
}

BoardBuilder::Module& BoardBuilder::Module::output_entry(const json& entry)
{
    (*m_)["outputs"].push_back(entry);
    return *this;
}

BoardBuilder::Bus& BoardBuilder::Bus::state(std::uint32_t s)
{
    (*b_)["state"] = s;
    return *this;
}

BoardBuilder::Bus& BoardBuilder::Bus::enabled(std::uint32_t e)
{
    (*b_)["enabled"] = e;
    return *this;
}

BoardBuilder::Module BoardBuilder::Bus::module(std::uint32_t mod_type)
{
    // Adding a module can move the array's elements, so finish with one module's handle before
    // asking for the next.
    json& mods = (*b_)["modules"];
    mods.push_back({ { "type", mod_type }, { "inputs", json::array() }, { "outputs", json::array() } });
    return Module(mods.back());
}

BoardBuilder::Asi& BoardBuilder::Asi::fitted(bool f)
{
    (*a_)["fitted"] = f;
    return *this;
}

BoardBuilder::Asi& BoardBuilder::Asi::ready(std::uint32_t r)
{
    (*a_)["ready"] = r;
    return *this;
}

BoardBuilder::Asi& BoardBuilder::Asi::status(unsigned nibble)
{
    (*a_)["status"] = nibble;
    return *this;
}

BoardBuilder::Asi& BoardBuilder::Asi::slaves(std::initializer_list<unsigned> n)
{
    bitmap('a', n);
    return bitmap('b', n);
}

BoardBuilder::Asi& BoardBuilder::Asi::bitmap(char which, std::initializer_list<unsigned> n)
{
    // Repeated calls append, and duplicates stay. An empty list still creates the key, holding
    // null.
    json& list = (*a_)[std::string("bitmap_") + which];
    for (unsigned s : n)
        list.push_back(s);
    return *this;
}

BoardBuilder::Asi& BoardBuilder::Asi::input(unsigned slave, unsigned nibble)
{
    (*a_)["inputs"][std::to_string(slave)] = nibble;
    return *this;
}

BoardBuilder::Bus BoardBuilder::bus(unsigned b)
{
    // A known number gives back its existing entry, so modules accumulate across calls. A new bus
    // can move the others and invalidate their handles.
    json& buses = doc_["buses"];
    if (buses.is_null())
        buses = json::array();
    for (json& entry : buses)
        if (entry.value("bus", 99u) == b)
            return Bus(entry);
    buses.push_back({ { "bus", b }, { "modules", json::array() } });
    return Bus(buses.back());
}

BoardBuilder::Asi BoardBuilder::asi()
{
    json& a = doc_["asi"];
    if (a.is_null())
        a = json::object();
    return Asi(a);
}

BoardBuilder& BoardBuilder::section(const std::string& key, const json& value)
{
    // Replaces the whole section, including anything the handles built under that key.
    doc_[key] = value;
    return *this;
}

void BoardBuilder::write(const std::string& path) const
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text() << '\n';
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

void BoardBuilder::create(const std::string& root) const
{
    // The variable is process-wide and any earlier value is lost, so boards must not be created
    // from several threads at once.
    std::string path = root + "/board-description.json";
    write(path);
    ::setenv("FWSIM_BOARD", path.c_str(), 1);
    try {
        fwsim::Board(root).init();
    } catch (...) {
        ::unsetenv("FWSIM_BOARD");
        ::unlink(path.c_str());
        throw;
    }
    ::unsetenv("FWSIM_BOARD");
    ::unlink(path.c_str());
}

} // namespace fwtest
