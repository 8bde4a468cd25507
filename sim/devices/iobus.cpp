/*
 * Turns the board description into the shared memory blocks of a simulated I/O bus and then plays
 * the bus driver on them. lay_out() builds the image in memory and notes the offset of each module
 * and channel; create_blocks() writes that image and the two ASI blocks to files. A BusDriver maps
 * these files, lays the same description out again to learn the offsets, and runs the registered
 * steps in ascending order once per cycle; a BusTask repeats this on a thread. The blocks must
 * therefore exist before a driver is made, and numbers in them are big-endian whatever the host
 * is.
 */
#include "devices/iobus.h"

#include "core/board_description.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <stdexcept>

namespace fwsim::io {

using namespace fw::io;
using nlohmann::json;

// ---- Words ------------------------------------------------------------------------------------

std::uint32_t get32(const unsigned char* p)
{
    // Goes through get_value, so an aligned word is read in a single access.
    return static_cast<std::uint32_t>(get_value(p, 4));
}

void put32(unsigned char* p, std::uint32_t v)
{
    put_value(p, 4, v);
}

// One access of the value's width where it is aligned (readers in other processes see whole
// values, as they would of the real driver), else byte by byte.
std::uint64_t get_value(const unsigned char* p, std::size_t bytes)
{
    // True only if the value is exactly n bytes wide and its address is a multiple of n, the
    // condition for the atomic accesses below.
    auto aligned = [&](std::size_t n) { return bytes == n && reinterpret_cast<std::uintptr_t>(p) % n == 0; };
    unsigned char b[8];
    if (aligned(2)) {
        // Relaxed order keeps one value whole but says nothing about the order in which two
        // different values become visible.
        std::uint16_t v = __atomic_load_n(reinterpret_cast<const std::uint16_t*>(p), __ATOMIC_RELAXED);
        std::memcpy(b, &v, 2);
    } else if (aligned(4)) {
        std::uint32_t v = __atomic_load_n(reinterpret_cast<const std::uint32_t*>(p), __ATOMIC_RELAXED);
        std::memcpy(b, &v, 4);
    } else {
        // Takes single bytes, eight-byte values and unaligned ones, with no promise of a single
        // access. The limit of 8 protects the local buffer when a caller passes a larger width.
        std::memcpy(b, p, std::min<std::size_t>(bytes, 8));
    }
    std::uint64_t v = 0;
    // The first byte in memory is the most significant: the bytes 12 34 give 0x1234. Width 0 gives
    // 0.
    for (std::size_t i = 0; i < bytes && i < 8; ++i)
        v = (v << 8) | b[i];
    return v;
}

void put_value(unsigned char* p, std::size_t bytes, std::uint64_t v)
{
    unsigned char b[8];
    // Fills the buffer from its last byte backwards, so the low byte ends up last: 0x1234 in two
    // bytes becomes 12 34. Higher bits that do not fit the width are dropped without an error, so
    // callers check the range first.
    for (std::size_t i = bytes < 8 ? bytes : 8; i-- > 0; v >>= 8)
        b[i] = static_cast<unsigned char>(v);
    auto aligned = [&](std::size_t n) { return bytes == n && reinterpret_cast<std::uintptr_t>(p) % n == 0; };
    if (aligned(2)) {
        std::uint16_t w;
        std::memcpy(&w, b, 2);
        __atomic_store_n(reinterpret_cast<std::uint16_t*>(p), w, __ATOMIC_RELAXED);
    } else if (aligned(4)) {
        std::uint32_t w;
        std::memcpy(&w, b, 4);
        __atomic_store_n(reinterpret_cast<std::uint32_t*>(p), w, __ATOMIC_RELAXED);
    } else {
        std::memcpy(p, b, std::min<std::size_t>(bytes, 8));
    }
}

// ---- Channel types ----------------------------------------------------------------------------

namespace {

// A static inside the function is built on first use, so type registrations running during static
// initialization find the table ready, whichever source file they are in.
std::map<std::uint32_t, ChannelType>& type_table()
{
    static std::map<std::uint32_t, ChannelType> table;
    return table;
}

// Each row gives the code, the size of the data area, the width of the value, whether a default
// value follows it, and the family. Outputs have the bit 0x8000 and an area twice the value's
// width: 0x8016 has 4 bytes, two for the value and two for the default.
RegisterChannelTypes digital_types({
    { 0x0008, 1, 1, false, "digital" },
    { 0x0016, 2, 2, false, "digital" },
    { 0x0021, 4, 4, false, "digital" },
    { 0x0022, 4, 4, false, "digital" },
    { 0x8008, 2, 1, true, "digital" },
    { 0x8016, 4, 2, true, "digital" },
    { 0x8021, 8, 4, true, "digital" },
});

// The data areas of the other families' types (value widths for show, set and loop-back).
RegisterChannelTypes other_types({
    { 0x0200, 1, 1, false, "analog" },
    { 0x0201, 4, 4, false, "analog" },
    { 0x0220, 2, 2, false, "analog" },
    { 0x0230, 4, 4, false, "analog" },
    { 0x8220, 4, 2, true, "analog" },
    { 0x0222, 196, 0, false, "analog" }, // 31 values, 32 configuration entries, count
    { 0x8222, 144, 0, false, "analog" }, // 32 configuration entries, count, four outputs at 136
    { 0x0100, 4, 4, false, "counter" },
    { 0x0110, 4, 4, false, "encoder" },
    { 0x0115, 60, 0, false, "encoder" },
    { 0x0500, 48, 0, false, "gateway" },
});

} // namespace

void register_channel_type(const ChannelType& type)
{
    // A second registration of the same code replaces the first one.
    type_table()[type.code] = type;
}

// Null for an unknown code. The pointer stays valid when more types are registered, because map
// entries do not move, but registering the same code again changes what it points to.
const ChannelType* channel_type(std::uint32_t code)
{
    auto it = type_table().find(code);
    return it == type_table().end() ? nullptr : &it->second;
}

std::vector<ChannelType> channel_types()
{
    // Copies, in ascending order of the type code, as the map keeps them.
    std::vector<ChannelType> all;
    for (const auto& [code, t] : type_table())
        all.push_back(t);
    return all;
}

// ---- Layout -----------------------------------------------------------------------------------

const ModuleSlot* ImageLayout::module(int number) const
{
    // Searches by the number lay_out() gives, 100 x bus + position from 1, so 302 is the second
    // module of bus 3. Null if there is no such module.
    for (const BusSlot& b : buses)
        for (const ModuleSlot& m : b.modules)
            if (m.number == number)
                return &m;
    return nullptr;
}

namespace {

// Refuses a number above 0xFFFFFFFF instead of cutting it down to its low 32 bits; `what` names
// the place in the description for the error text.
std::uint32_t number32(const json& v, const std::string& what)
{
    std::uint64_t n = description_number(v, what);
    if (n > 0xFFFFFFFFu)
        throw std::runtime_error(what + ": above 32 bits: " + v.dump());
    return static_cast<std::uint32_t>(n);
}

// Only a missing key yields the fallback; a key that is present with an unsuitable value throws,
// so mistakes in a description do not turn into defaults unnoticed.
template <class T> T get_or(const json& obj, const char* key, T fallback, const std::string& what)
{
    auto it = obj.find(key);
    if (it == obj.end())
        return fallback;
    if constexpr (std::is_same_v<T, bool>) {
        if (!it->is_boolean())
            throw std::runtime_error(what + "." + key + ": true or false");
        return it->template get<bool>();
    } else {
        return static_cast<T>(number32(*it, what + "." + key));
    }
}

// Hands out space in the image from front to back and gives none of it back. The image must have
// its full size beforehand and keep it: lay_out() holds pointers from at() while it takes more
// space.
class Writer {
public:
    explicit Writer(ImageLayout& l)
        : l_(l)
    {
    }

    // Reserves `bytes` at the next offset aligned to 8.
    std::size_t take(std::size_t bytes, const std::string& what)
    {
        // Rounds up to the next multiple of 8: 13 becomes 16, and 16 stays. This also keeps 2-byte
        // and 4-byte values at the start of an area aligned for single accesses.
        std::size_t at = (next_ + 7) & ~std::size_t{ 7 };
        if (at + bytes > kImageSize)
            throw std::runtime_error(what + ": the description does not fit the 32768-byte image");
        next_ = at + bytes;
        l_.used = next_;
        return at;
    }
    unsigned char* at(std::size_t offset) { return l_.image.data() + offset; }

private:
    ImageLayout& l_;
    std::size_t next_ = kImgModules;
};

// Initial data bytes of a channel: "data" (hex bytes) or "value" (and for outputs "default").
void fill_channel(unsigned char* data, const ChannelSlot& c, const std::string& what)
{
    // The keys apply in a fixed order: "data", then "value", then "default", then the type's own
    // fill function. Where they overlap, the later one wins.
    const json& d = c.description;
    if (auto it = d.find("data"); it != d.end()) {
        if (!it->is_string())
            throw std::runtime_error(what + ".data: a string of hex digits");
        const std::string& text = it->get_ref<const std::string&>();
        // Fewer digits than the area holds are allowed; the bytes after them stay as they were,
        // zero in a new image. An odd number of digits is refused because it leaves half a byte.
        if (text.size() % 2 != 0 || text.size() / 2 > c.data_bytes
            || text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
            throw std::runtime_error(what + ".data: at most " + std::to_string(c.data_bytes) + " bytes of hex digits");
        std::vector<unsigned char> bytes = unhex(text);
        std::copy(bytes.begin(), bytes.end(), data);
    }
    auto value_at = [&](const char* key, std::size_t offset) {
        auto it = d.find(key);
        if (it == d.end())
            return;
        // A value width of 0 marks areas without one plain value; these can only be filled through
        // "data" or the type's fill function. The second test keeps the write inside the channel's
        // area.
        if (c.value_bytes == 0 || offset + c.value_bytes > c.data_bytes)
            throw std::runtime_error(what + "." + key + ": this channel type takes \"data\"");
        std::uint64_t v = description_number(*it, what + "." + key);
        // For a one-byte channel 255 passes, while 256 >> 8 is 1 and is refused. The test for less
        // than 8 bytes comes first because shifting a 64-bit number by 64 is undefined.
        if (c.value_bytes < 8 && v >> (8 * c.value_bytes) != 0)
            throw std::runtime_error(what + "." + key + ": wider than the channel");
        put_value(data + offset, c.value_bytes, v);
    };
    value_at("value", 0);
    // The default value lies directly behind the value: bytes 2 and 3 for a channel with a
    // two-byte value.
    if (c.has_default)
        value_at("default", c.value_bytes);
    else if (d.contains("default"))
        throw std::runtime_error(what + ".default: only outputs have a default value");
    // Runs last, so a family's fill function sees the bytes that the common keys have already set.
    if (const ChannelType* t = channel_type(c.type); t && t->fill)
        t->fill(data, d, what);
}

// Reads one list of a module into slots without placing anything in the image; offsets are set
// later by lay_out(). A missing key means no channels.
std::vector<ChannelSlot> channels(const json& m, const char* key, bool outputs, const std::string& what)
{
    std::vector<ChannelSlot> all;
    auto it = m.find(key);
    if (it == m.end())
        return all;
    if (!it->is_array())
        throw std::runtime_error(what + "." + key + ": a list of channels");
    for (std::size_t i = 0; i < it->size(); ++i) {
        const json& c = (*it)[i];
        std::string where = what + "." + key + "[" + std::to_string(i) + "]";
        if (!c.is_object() || !c.contains("type"))
            throw std::runtime_error(where + ": a channel is an object with a \"type\"");
        ChannelSlot s;
        s.type = number32(c["type"], where + ".type");
        s.description = c;
        if (const ChannelType* t = channel_type(s.type)) {
            s.data_bytes = t->data_bytes;
            s.value_bytes = t->value_bytes;
            s.has_default = t->has_default;
        }
        // Has to come after the type's sizes, since it overrides them. An unregistered type gets
        // its size only from here and keeps a value width of 0.
        if (c.contains("bytes")) // a type of the board's own, or a longer data area
            s.data_bytes = number32(c["bytes"], where + ".bytes");
        if (s.data_bytes == 0)
            throw std::runtime_error(where + ": unknown channel type; give its data size as \"bytes\"");
        // If "bytes" made the area smaller than the value, the channel counts as having no plain
        // value, so "value" and "default" are refused and loop-back passes it over.
        if (s.value_bytes > s.data_bytes)
            s.value_bytes = 0;
        // The direction is part of the type code: 0x8008 among the inputs is an error, and so is
        // 0x0008 among the outputs.
        if (((s.type & kOutputBit) != 0) != outputs)
            throw std::runtime_error(where + ".type: "
                + (outputs ? "an input type (no 0x8000 bit) among the outputs"
                           : "an output type (0x8000 bit) among the inputs"));
        all.push_back(std::move(s));
    }
    return all;
}

} // namespace

// Works in two passes: the first checks the description and collects buses, modules and channels,
// the second places them in the image. The same description always gives the same offsets, which
// BusDriver relies on. Throws on the first mistake found.
ImageLayout lay_out(const json& buses)
{
    ImageLayout l;
    l.image.assign(kImageSize, 0);
    l.used = kImgModules;
    // The full set of buses exists even if the description names none; a bus not described gets no
    // modules.
    l.buses.resize(kBusCount);
    for (unsigned b = 0; b < kBusCount; ++b)
        l.buses[b].bus = b;
    if (!buses.is_null() && !buses.is_array())
        throw std::runtime_error("buses: a list of buses");
    std::vector<bool> seen(kBusCount);
    if (buses.is_array()) {
        for (std::size_t i = 0; i < buses.size(); ++i) {
            const json& b = buses[i];
            std::string what = "buses[" + std::to_string(i) + "]";
            if (!b.is_object())
                throw std::runtime_error(what + ": a bus is an object");
            // Without a "bus" key the position in the list is the bus number, so the first entry
            // is bus 0. An explicit number and a position may collide, which the next test
            // catches.
            unsigned n = b.contains("bus") ? number32(b["bus"], what + ".bus") : static_cast<unsigned>(i);
            if (n >= kBusCount || seen[n])
                throw std::runtime_error(what + ".bus: 0-4, each once");
            seen[n] = true;
            BusSlot& slot = l.buses[n];
            slot.description = b;
            slot.state = get_or<std::uint32_t>(b, "state", kStateRunning, what);
            slot.enabled = get_or<std::uint32_t>(b, "enabled", 1, what);
            if (b.contains("modules") && !b["modules"].is_array())
                throw std::runtime_error(what + ".modules: a list of modules");
            // A copy of the list, kept in a local variable because the references to modules below
            // point into it.
            const json mods = b.value("modules", json::array());
            // iolib_open reaches modules 1-7; further ones only GetModHead.
            for (std::size_t k = 0; k < mods.size(); ++k) {
                const json& m = mods[k];
                std::string where = what + ".modules[" + std::to_string(k) + "]";
                if (!m.is_object())
                    throw std::runtime_error(where + ": a module is an object");
                ModuleSlot ms;
                ms.bus = n;
                ms.index = static_cast<unsigned>(k + 1);
                // Positions count from 1, so the third module of bus 2 is number 203.
                ms.number = static_cast<int>(100 * n + k + 1);
                ms.type = get_or<std::uint32_t>(m, "type", 0, where);
                ms.name = m.value("name", std::string());
                ms.loopback = get_or<bool>(m, "loopback", false, where);
                ms.inputs = channels(m, "inputs", false, where);
                ms.outputs = channels(m, "outputs", true, where);
                ms.description = m;
                slot.modules.push_back(std::move(ms));
            }
        }
    }

    // The second pass. The image was filled with zeros, so a pointer not written here stays 0.
    Writer w(l);
    for (BusSlot& b : l.buses) {
        unsigned char* bus = w.at(bus_offset(b.bus));
        put32(bus + kBusState, b.state);
        put32(bus + kBusEnabled, b.enabled);
        put32(bus + kBusReInitState, kReInitIdle);
        // `link` is the word that must point to the next module: first the bus's own, then the
        // "next" word of the module just placed. The modules thus form a chain in the order of the
        // description, and the last link stays 0.
        unsigned char* link = bus + kBusFirstModule;
        for (ModuleSlot& m : b.modules) {
            std::string what = "buses[" + std::to_string(b.bus) + "] module " + std::to_string(m.number);
            m.head = w.take(kHeadSize, what);
            put32(link, l.pointer(m.head));
            link = w.at(m.head + kHeadNext);
            unsigned char* head = w.at(m.head);
            put32(head + kHeadType, m.type);
            put32(head + kHeadInCount, static_cast<std::uint32_t>(m.inputs.size()));
            put32(head + kHeadOutCount, static_cast<std::uint32_t>(m.outputs.size()));
            put32(head + kHeadBus, b.bus);
            // Inputs and outputs are laid out alike and differ only in the head word that points
            // to their table. An empty list takes no space and leaves that word 0.
            for (auto [list, field] :
                { std::pair{ &m.inputs, kHeadInChannels }, std::pair{ &m.outputs, kHeadOutChannels } }) {
                if (list->empty())
                    continue;
                // The table is taken as one piece before the data areas, so that descriptors
                // follow each other without gaps and can be reached by index.
                std::size_t table = w.take(list->size() * kChanSize, what);
                put32(w.at(m.head + field), l.pointer(table));
                for (std::size_t i = 0; i < list->size(); ++i) {
                    // A reference, not a copy: the offsets set here stay in the layout, where
                    // LoopBack later finds the channel's data.
                    ChannelSlot& c = (*list)[i];
                    c.descriptor = table + i * kChanSize;
                    c.data = w.take(c.data_bytes, what);
                    put32(w.at(c.descriptor + kChanType), c.type);
                    // Word 1 of a descriptor is the simulator's own: the data size.
                    put32(w.at(c.descriptor + 4), static_cast<std::uint32_t>(c.data_bytes));
                    put32(w.at(c.descriptor + kChanData), l.pointer(c.data));
                    fill_channel(w.at(c.data), c, what + " channel " + std::to_string(i + 1));
                }
            }
        }
    }
    put32(l.image.data() + kImgWriterAddress, l.writer_address);
    return l;
}

// Computes the offsets anew from the description and does not look at the image file. They fit
// that file only as long as the description is the one create_blocks() used.
ImageLayout board_layout(const Board& board)
{
    return lay_out(board_section(board, "buses"));
}

// A null section leaves the defaults of AsiDescription untouched; a section that is present has
// its keys checked one by one.
AsiDescription asi_description(const json& asi)
{
    AsiDescription d;
    if (asi.is_null())
        return d;
    if (!asi.is_object())
        throw std::runtime_error("asi: an object");
    d.fitted = get_or<bool>(asi, "fitted", true, "asi");
    d.ready = get_or<std::uint32_t>(asi, "ready", 1, "asi");
    d.status = get_or<std::uint32_t>(asi, "status", 0, "asi");
    // The low four bits must be 0, because create_blocks() puts the status into the upper half of
    // the first input byte.
    if (d.status & ~0xF0u)
        throw std::runtime_error("asi.status: the bits 0x10, 0x20, 0x40, 0x80 of the status nibble");
    // Checks the index once for the bitmaps and the inputs, before it is used to work out a byte
    // in the master's block.
    auto slave = [](const json& v, const std::string& what) {
        std::uint32_t n = number32(v, what);
        if (n < 1 || n > 62)
            throw std::runtime_error(what + ": a slave index 1-62");
        return n;
    };
    for (auto [key, list] : { std::pair{ "bitmap_a", &d.bitmap_a }, std::pair{ "bitmap_b", &d.bitmap_b },
             std::pair{ "bitmap_c", &d.bitmap_c } }) {
        auto it = asi.find(key);
        if (it == asi.end())
            continue;
        if (!it->is_array())
            throw std::runtime_error(std::string("asi.") + key + ": a list of slave indices");
        for (const json& v : *it)
            list->push_back(slave(v, std::string("asi.") + key));
    }
    if (auto it = asi.find("inputs"); it != asi.end()) {
        if (!it->is_object())
            throw std::runtime_error("asi.inputs: an object of slave index to input nibble");
        for (auto& [k, v] : it->items()) {
            // Object keys are strings in JSON, so the key is wrapped as a JSON value to pass
            // through the same number check as the list entries.
            unsigned n = slave(json(k), "asi.inputs");
            std::uint32_t nib = number32(v, "asi.inputs." + k);
            if (nib > 15)
                throw std::runtime_error("asi.inputs." + k + ": a nibble 0-15");
            d.inputs.emplace_back(n, nib);
        }
    }
    return d;
}

// ---- Blocks -----------------------------------------------------------------------------------

std::string image_path(const Board& board)
{
    return board.shm_path(kImageNameNumber);
}

std::string asi_shm_path(const Board& board)
{
    return board.shm_path(kAsiShmNameNumber);
}

std::string asi_master_path(const Board& board)
{
    return board.state_path("asival.bin");
}

namespace {

void write_file(const std::string& path, const std::vector<unsigned char>& bytes)
{
    // The size is passed along, so zero bytes do not end the text early.
    write_text_atomic(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

} // namespace

void create_blocks(Board& board)
{
    // Both sections are read and checked before the first file is written, so a mistake in either
    // one leaves the blocks as they were.
    json doc = board_description(board);
    ImageLayout l = lay_out(doc.contains("buses") ? doc["buses"] : json());
    AsiDescription asi = asi_description(doc.contains("asi") ? doc["asi"] : json());
    ::mkdir(board.state_path("shm").c_str(), 0755);
    write_file(image_path(board), l.image);

    std::vector<unsigned char> shm(kAsiShmSize, 0), master(kAsiMasterSize, 0);
    // With each nibble stored inverted, 0xFF stands for two nibbles of 0; a block of plain zeros
    // would mean 15 everywhere.
    std::fill_n(shm.begin() + kAsiDefaults, kNibbleTableSize, 0xFF); // defaults 0, stored inverted
    put32(shm.data() + kAsiReady, asi.ready);
    std::fill_n(master.begin() + kDpmOutputs, kNibbleTableSize, 0xFF); // outputs off, stored inverted
    master[kDpmInputs] = static_cast<unsigned char>(asi.status & 0xF0);
    // Inputs are stored as they are, not inverted. OR keeps the status and any other nibble
    // already in the same byte.
    for (auto [n, nib] : asi.inputs)
        master[nibble_byte(kDpmInputs, n)] |= static_cast<unsigned char>(nib << nibble_shift(n));
    // One bit per listed slave; naming a slave twice changes nothing.
    for (auto [list, table] : { std::pair{ &asi.bitmap_a, kDpmBitmapA }, std::pair{ &asi.bitmap_b, kDpmBitmapB },
             std::pair{ &asi.bitmap_c, kDpmBitmapC } })
        for (unsigned n : *list)
            master[bitmap_byte(table, n)] |= static_cast<unsigned char>(bitmap_mask(n));
    write_file(asi_shm_path(board), shm);
    write_file(asi_master_path(board), master);
    // Without the hardware only the device node goes away; both block files are written all the
    // same.
    if (!asi.fitted)
        board.remove_node("asival");
}

Mapping::Mapping(const std::string& path, std::size_t size)
{
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
    struct stat st;
    // A mapping longer than its file can be made, but touching a page beyond the end raises
    // SIGBUS, so a short file is refused here.
    if (::fstat(fd, &st) != 0 || static_cast<std::size_t>(st.st_size) < size) {
        ::close(fd);
        throw std::runtime_error(path + " is shorter than " + std::to_string(size) + " bytes");
    }
    // Shared, so that other processes mapping the file see what is written. The mapping outlives
    // the descriptor, which can be closed at once.
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    // Kept because close() may change errno before the message is made.
    int saved = errno;
    ::close(fd);
    if (p == MAP_FAILED)
        throw std::runtime_error("cannot map " + path + ": " + std::strerror(saved));
    data_ = static_cast<unsigned char*>(p);
    size_ = size;
}

Mapping::~Mapping()
{
    if (data_)
        ::munmap(data_, size_);
}

// Leaves the source empty, so the memory is unmapped once, by the new owner.
Mapping::Mapping(Mapping&& other) noexcept
    : data_(std::exchange(other.data_, nullptr))
    , size_(std::exchange(other.size_, 0))
{
}

Mapping& Mapping::operator=(Mapping&& other) noexcept
{
    // Without this test, assigning an object to itself would unmap the memory it is meant to keep.
    if (this != &other) {
        if (data_)
            ::munmap(data_, size_);
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

// ---- The bus driver ---------------------------------------------------------------------------

std::vector<BusStepFactory>& bus_steps()
{
    // Built on first use, as the type table is, for steps registered during static initialization.
    static std::vector<BusStepFactory> all;
    return all;
}

namespace {

bool exists(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

} // namespace

BusDriver::BusDriver(const Board& board)
    : board_(board)
    , layout_(board_layout(board))
    , image_(image_path(board), kImageSize)
{
    // The ASI blocks are optional, unlike the image: if a file is missing, its mapping stays empty
    // and steps get a null pointer, which they have to check.
    if (exists(asi_shm_path(board)))
        asi_shm_ = Mapping(asi_shm_path(board), kAsiShmSize);
    if (exists(asi_master_path(board)))
        asi_master_ = Mapping(asi_master_path(board), kAsiMasterSize);
    // Each driver makes its own step objects, so anything a step remembers belongs to that driver.
    for (const BusStepFactory& make : bus_steps())
        steps_.push_back(make());
    // Lower order() runs first; steps with equal numbers keep the order they have in bus_steps().
    std::stable_sort(
        steps_.begin(), steps_.end(), [](const auto& a, const auto& b) { return a->order() < b->order(); });
}

void BusDriver::cycle()
{
    // The steps work directly on the mapped memory, so a later step of the same cycle sees what an
    // earlier one wrote. The first cycle carries the number 0, as the count goes up only at the
    // end.
    BusCycle c{ *this, cycles_, image_.data(), asi_shm_.data(), asi_master_.data(), layout_ };
    for (auto& step : steps_)
        step->cycle(c);
    ++cycles_;
}

BusTask::BusTask(const Board& board, std::chrono::milliseconds period)
{
    auto driver = std::make_shared<BusDriver>(board); // fails here, in the caller, when the board has no image
    thread_ = std::thread([this, driver, period] {
        // Deadlines are counted from the start, not from the end of each cycle: with a period of
        // 10 ms and 3 ms of work the thread sleeps for about 7 ms. After a delay it runs cycles
        // without sleeping until it has caught up.
        auto next = std::chrono::steady_clock::now();
        while (!stop_.load()) {
            driver->cycle();
            {
                // Guards only the copied count for readers on other threads; the cycle itself runs
                // without the lock.
                std::lock_guard lock(mutex_);
                cycles_ = driver->cycles();
            }
            next += period;
            std::this_thread::sleep_until(next);
        }
    });
}

BusTask::~BusTask()
{
    stop();
}

void BusTask::stop()
{
    // The flag is looked at between cycles, so the call can wait for the rest of a period. A
    // second call, such as the destructor's after stop(), finds nothing to join.
    stop_.store(true);
    if (thread_.joinable())
        thread_.join();
}

namespace {

// Loop-back: each output's value goes to the input of the same number of a module marked
// "loopback" (as many bytes as both values have).
class LoopBack final : public BusStep {
public:
    // Before the watchdog steps at 200 and 210.
    int order() const override { return 100; }
    std::string_view name() const override { return "loopback"; }
    void cycle(BusCycle& c) override
    {
        for (const BusSlot& b : c.layout.buses)
            for (const ModuleSlot& m : b.modules) {
                if (!m.loopback)
                    continue;
                // Pairs channels by position and ends with the shorter list; surplus inputs or
                // outputs are left alone.
                for (std::size_t i = 0; i < m.inputs.size() && i < m.outputs.size(); ++i) {
                    const ChannelSlot& in = m.inputs[i];
                    const ChannelSlot& out = m.outputs[i];
                    // 0 if either channel has no plain value, and then the pair is skipped.
                    std::size_t n = std::min(in.value_bytes, out.value_bytes);
                    if (n == 0)
                        continue;
                    // The low-order bytes of a wider output go to a narrower input.
                    std::uint64_t v = get_value(c.image + out.data, out.value_bytes);
                    // A four-byte output of 0x12345678 reaches a two-byte input as 0x5678, through
                    // the mask 0xFFFF. A narrower output is filled up with zeros in front. At 8
                    // bytes no mask is built, since shifting by 64 is undefined.
                    put_value(c.image + in.data, in.value_bytes, n < 8 ? v & ((std::uint64_t{ 1 } << (8 * n)) - 1) : v);
                }
            }
    }
};

// A running watchdog (control bit 2, not yet expired) counts down once per cycle; at 0 it
// expires (bit 4). The unit of the watchdog time is therefore one bus cycle.
void count_down(unsigned char* ctrl, unsigned char* counter)
{
    // An expired watchdog is left alone until something else clears the bit, so the counter is not
    // touched again.
    std::uint32_t bits = get32(ctrl);
    if (!(bits & kCtrlWatchdogRunning) || (bits & kCtrlWatchdogExpired))
        return;
    std::uint32_t left = get32(counter);
    // A counter of 3 goes to 2, 1 and 0 and expires in the third cycle. One that is already 0
    // expires in the first cycle instead of wrapping round to the largest number.
    if (left > 0)
        put32(counter, --left);
    if (left == 0)
        put32(ctrl, get32(ctrl) | kCtrlWatchdogExpired);
}

class IoWatchdogs final : public BusStep {
public:
    int order() const override { return 200; }
    std::string_view name() const override { return "io-watchdogs"; }
    void cycle(BusCycle& c) override
    {
        // Covers buses without modules as well, since each bus has its own control word and
        // counter in the image.
        for (unsigned b = 0; b < kBusCount; ++b)
            count_down(c.bus(b) + kBusCtrlBits, c.bus(b) + kBusWdCounter);
    }
};

class AsiWatchdog final : public BusStep {
public:
    int order() const override { return 210; }
    std::string_view name() const override { return "asi-watchdog"; }
    void cycle(BusCycle& c) override
    {
        // Null when the board had no such block as the driver was made; the step then does
        // nothing.
        if (c.asi_shm)
            count_down(c.asi_shm + kAsiWdCtrl, c.asi_shm + kAsiWdCounter);
    }
};

// The sequence of these three lines does not matter for steps with different order() values,
// because the driver sorts them.
RegisterBusStep<LoopBack> loopback;
RegisterBusStep<IoWatchdogs> io_watchdogs;
RegisterBusStep<AsiWatchdog> asi_watchdog;

} // namespace

} // namespace fwsim::io
