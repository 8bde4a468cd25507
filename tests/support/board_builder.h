// Test boards made in C++: a builder that writes the same board description (sim/board.json) as
// `fwsim init --board FILE` takes, then lays the board out.
//
//     fwtest::TempRoot root;
//     fwtest::BoardBuilder b;
//     b.bus(0).module(0x10).loopback().input(0x0008).output(0x8008, 0xA0);
//     b.bus(1).state(128);
//     b.asi().slaves({ 1, 2 }).input(1, 5);
//     b.create(root.path());
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>

namespace fwtest {

class BoardBuilder {
public:
    class Module {
    public:
        explicit Module(nlohmann::json& m)
            : m_(&m)
        {
        }
        Module& name(const std::string& n);
        Module& loopback(bool on = true);
        // A channel of a type code with its initial value (and default, for outputs).
        Module& input(std::uint32_t type, std::optional<std::uint64_t> value = {});
        Module& output(
            std::uint32_t type, std::optional<std::uint64_t> value = {}, std::optional<std::uint64_t> def = {});
        // A channel given as its description entry (wide data as "data" hex, "bytes", ...).
        Module& input_entry(const nlohmann::json& entry);
        Module& output_entry(const nlohmann::json& entry);
        nlohmann::json& entry() { return *m_; }

    private:
        nlohmann::json* m_;
    };

    class Bus {
    public:
        explicit Bus(nlohmann::json& b)
            : b_(&b)
        {
        }
        Bus& state(std::uint32_t s);
        Bus& enabled(std::uint32_t e);
        Module module(std::uint32_t mod_type); // appends the bus's next module
        nlohmann::json& entry() { return *b_; }

    private:
        nlohmann::json* b_;
    };

    class Asi {
    public:
        explicit Asi(nlohmann::json& a)
            : a_(&a)
        {
        }
        Asi& fitted(bool f);
        Asi& ready(std::uint32_t r);
        Asi& status(unsigned nibble);
        // Slaves usable: set in bitmaps A and B.
        Asi& slaves(std::initializer_list<unsigned> n);
        Asi& bitmap(char which, std::initializer_list<unsigned> n); // 'a', 'b', 'c'
        Asi& input(unsigned slave, unsigned nibble);

    private:
        nlohmann::json* a_;
    };

    Bus bus(unsigned b); // the bus's entry (made on first use)
    Asi asi();
    // Another family's section, kept as given.
    BoardBuilder& section(const std::string& key, const nlohmann::json& value);

    const nlohmann::json& description() const { return doc_; }
    std::string text() const { return doc_.dump(2); }
    void write(const std::string& path) const;
    // Makes the board below `root` (a TempRoot's path) from this description.
    void create(const std::string& root) const;

private:
    nlohmann::json doc_ = nlohmann::json::object();
};

} // namespace fwtest
