// The retain driver behind "/dev/retain". It keeps fields (identifier, size, owner, the accessors
// that use it, and the name of the shared-memory block that holds its data) in sim/retain.json;
// each field's data is a block of the simulated real-time shared-memory service, named "R" and
// five digits, of the field's size rounded up to even. The retain area (board description
// "retain": {"size": 65536}) is shared by all fields.
//
// Accessors: any accessor may get a field, which puts it among the field's users; release ends
// the caller's own use. Only the accessor that created a field (its owner) may change or delete
// it, and only while no other accessor uses it.
//
// Requests and their refusals (-1 with errno):
//   set     (RsysRequest)       EINVAL size 0; EEXIST the identifier is taken; ENOSPC area full
//   get     (RsysRequest)       ENOENT no such field
//   change  (RsysChangeRequest) ENOENT; EINVAL size 0; EPERM not the owner, or the owner does not
//                               use it; EBUSY another accessor uses it; ENOSPC. The data moves to a
//                               new block: the old bytes are copied, growth is zero-filled.
//   delete  (RsysRequest)       ENOENT; EPERM; EBUSY
//   release (RsysRequest)       ENOENT; EINVAL the accessor does not use the field
//   get information (24 bytes, six native words): area size, bytes in use, field count, error
//                               state, saves since the board was made, bytes of the flash image
//   save                        writes every field to the flash image (sim/retain-flash.bin)
//   get flash address           the board description's "flash_address" (default 0xFFE00000)
//   reset error state           error state 0
// The replies of set, get, delete and release carry the field's size and block name; change the
// granted size and the old and new block names.
#include "core/device.h"
#include "devices/board_services_internal.h"
#include "devices/eeprom.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace fwsim {

namespace {

using services::json;

constexpr unsigned long kGet = 0xC010E301ul;
constexpr unsigned long kChange = 0xC016E302ul;
constexpr unsigned long kDelete = 0xC010E303ul;
constexpr unsigned long kSet = 0xC010E304ul;
constexpr unsigned long kRelease = 0xC010E305ul;
constexpr unsigned long kInfo = 0x4018E307ul;
constexpr unsigned long kSave = 0x2000E30Aul;
constexpr unsigned long kFlashAddress = 0x4004E30Bul;
constexpr unsigned long kResetError = 0x2000E30Cul;

// The driver records in the layout the library passes them (native order).
struct FieldRecord {
    std::uint16_t id, accessor, size;
    std::uint8_t reserved[2];
    char block[8];
};
struct ChangeRecord {
    std::uint16_t id, accessor, size;
    char old_block[8];
    char new_block[8];
};
static_assert(sizeof(FieldRecord) == 16 && sizeof(ChangeRecord) == 22);

struct State {
    std::vector<retain::Field> fields;
    std::uint32_t next = 1; // number of the next block name
    std::uint32_t error = 0;
    std::uint32_t saves = 0;
};

State load(const Board& board)
{
    json s = services::load_state(board, services::retain_state::kFile);
    State st;
    st.next = s.value("next", 1u);
    st.error = s.value("error", 0u);
    st.saves = s.value("saves", 0u);
    if (auto it = s.find("fields"); it != s.end()) {
        for (const json& f : *it) {
            retain::Field field;
            field.id = f.at("id").get<std::uint16_t>();
            field.size = f.at("size").get<std::uint16_t>();
            field.owner = f.at("owner").get<std::uint16_t>();
            field.block = f.at("block").get<std::string>();
            field.users = f.at("users").get<std::vector<std::uint16_t>>();
            st.fields.push_back(std::move(field));
        }
    }
    return st;
}

void store(Board& board, const State& st)
{
    json fields = json::array();
    for (const retain::Field& f : st.fields)
        fields.push_back(
            { { "id", f.id }, { "size", f.size }, { "owner", f.owner }, { "block", f.block }, { "users", f.users } });
    json s = { { "fields", fields }, { "next", st.next }, { "error", st.error }, { "saves", st.saves } };
    services::store_state(board, services::retain_state::kFile, s);
}

std::uint32_t even(std::uint32_t size)
{
    return size + (size & 1u);
}

std::uint32_t in_use(const State& st)
{
    std::uint32_t n = 0;
    for (const retain::Field& f : st.fields)
        n += even(f.size);
    return n;
}

retain::Field* find(State& st, std::uint16_t id)
{
    for (retain::Field& f : st.fields)
        if (f.id == id)
            return &f;
    return nullptr;
}

bool uses(const retain::Field& f, std::uint16_t accessor)
{
    return std::find(f.users.begin(), f.users.end(), accessor) != f.users.end();
}

bool used_by_others(const retain::Field& f, std::uint16_t accessor)
{
    return std::any_of(f.users.begin(), f.users.end(), [&](std::uint16_t a) { return a != accessor; });
}

// A new block of `size` bytes (rounded up to even) holding `bytes`, zero-filled behind them.
std::string new_block(Board& board, State& st, const std::vector<unsigned char>& bytes, std::uint32_t size)
{
    char name[8];
    for (;;) {
        std::snprintf(name, sizeof name, "R%05u", static_cast<unsigned>(st.next % 100000u));
        st.next = st.next % 100000u + 1;
        bool taken
            = std::any_of(st.fields.begin(), st.fields.end(), [&](const retain::Field& f) { return f.block == name; });
        if (!taken)
            break;
    }
    std::vector<unsigned char> data(even(size), 0);
    std::copy_n(bytes.begin(), std::min(bytes.size(), data.size()), data.begin());
    board.shm_write(retain::block_number(name), 0, data);
    return name;
}

std::vector<unsigned char> block_bytes(const Board& board, const retain::Field& f)
{
    std::vector<unsigned char> bytes = board.shm_read(retain::block_number(f.block));
    bytes.resize(f.size, 0);
    return bytes;
}

void put_name(char (&out)[8], const std::string& name)
{
    std::memset(out, 0, sizeof out);
    std::memcpy(out, name.data(), std::min(name.size(), sizeof out));
}

long refuse(int error)
{
    errno = error;
    return -1;
}

// ---- the flash image --------------------------------------------------------------------------

void put16(std::vector<unsigned char>& out, std::uint32_t v)
{
    out.push_back(static_cast<unsigned char>(v >> 8));
    out.push_back(static_cast<unsigned char>(v));
}

std::uint32_t get16(const std::vector<unsigned char>& in, std::size_t at)
{
    return static_cast<std::uint32_t>(in[at] << 8 | in[at + 1]);
}

std::vector<unsigned char> flash_image(const Board& board, const State& st)
{
    std::vector<unsigned char> out = { 'R', 'T', 'N', 'F' };
    put16(out, 1);
    put16(out, static_cast<std::uint32_t>(st.fields.size()));
    for (const retain::Field& f : st.fields) {
        put16(out, f.id);
        put16(out, f.size);
        put16(out, f.owner);
        put16(out, 0);
        char name[8];
        put_name(name, f.block);
        out.insert(out.end(), name, name + 8);
        std::vector<unsigned char> data = block_bytes(board, f);
        data.resize(even(f.size), 0);
        out.insert(out.end(), data.begin(), data.end());
    }
    std::uint32_t crc = eeprom::crc(out.data(), out.size());
    put16(out, crc >> 16);
    put16(out, crc & 0xFFFF);
    return out;
}

// The fields of a flash image with their data; false for an image that is damaged.
bool parse_flash(const std::vector<unsigned char>& image, std::vector<retain::Field>& fields,
    std::vector<std::vector<unsigned char>>& data)
{
    if (image.size() < 12 || std::memcmp(image.data(), "RTNF", 4) != 0 || get16(image, 4) != 1)
        return false;
    std::size_t end = image.size() - 4;
    std::uint32_t crc = get16(image, end) << 16 | get16(image, end + 2);
    if (eeprom::crc(image.data(), end) != crc)
        return false;
    std::size_t count = get16(image, 6), at = 8;
    for (std::size_t i = 0; i < count; ++i) {
        if (at + 16 > end)
            return false;
        retain::Field f;
        f.id = static_cast<std::uint16_t>(get16(image, at));
        f.size = static_cast<std::uint16_t>(get16(image, at + 2));
        f.owner = static_cast<std::uint16_t>(get16(image, at + 4));
        const char* name = reinterpret_cast<const char*>(image.data() + at + 8);
        f.block.assign(name, strnlen(name, 8));
        at += 16;
        if (at + even(f.size) > end)
            return false;
        data.emplace_back(image.begin() + static_cast<long>(at), image.begin() + static_cast<long>(at + f.size));
        at += even(f.size);
        fields.push_back(std::move(f));
    }
    return at == end;
}

class Retain final : public Device {
public:
    std::string_view name() const override { return "retain"; }

    long ioctl(Board& board, OpenNode&, unsigned long request, void* arg) override
    {
        switch (request) {
        case kGet:
        case kChange:
        case kDelete:
        case kSet:
        case kRelease:
        case kInfo:
        case kFlashAddress:
            if (arg == nullptr)
                return refuse(EFAULT);
            break;
        case kSave:
        case kResetError:
            break;
        default:
            return refuse(ENOTTY);
        }
        services::FamilyLock lock(board, "retain");
        State st = load(board);
        long result = request == kChange ? change(board, st, *static_cast<ChangeRecord*>(arg))
            : request == kInfo           ? info(board, st, arg)
            : request == kSave           ? save(board, st)
            : request == kFlashAddress   ? flash_address(board, arg)
            : request == kResetError     ? (st.error = 0, 0)
                                         : field_request(board, st, request, *static_cast<FieldRecord*>(arg));
        if (result == 0)
            store(board, st);
        return result;
    }

private:
    static long field_request(Board& board, State& st, unsigned long request, FieldRecord& r)
    {
        retain::Field* f = find(st, r.id);
        if (request == kSet) {
            if (r.size == 0)
                return refuse(EINVAL);
            if (f != nullptr)
                return refuse(EEXIST);
            if (in_use(st) + even(r.size) > retain::config(board).size)
                return refuse(ENOSPC);
            retain::Field created;
            created.id = r.id;
            created.size = r.size;
            created.owner = r.accessor;
            created.users = { r.accessor };
            created.block = new_block(board, st, {}, r.size);
            st.fields.push_back(created);
            f = &st.fields.back();
        } else if (f == nullptr) {
            return refuse(ENOENT);
        } else if (request == kGet) {
            if (!uses(*f, r.accessor))
                f->users.push_back(r.accessor);
        } else if (request == kRelease) {
            if (!uses(*f, r.accessor))
                return refuse(EINVAL);
            std::erase(f->users, r.accessor);
        } else { // delete
            if (f->owner != r.accessor)
                return refuse(EPERM);
            if (used_by_others(*f, r.accessor))
                return refuse(EBUSY);
        }
        r.size = f->size;
        put_name(r.block, f->block);
        if (request == kDelete)
            std::erase_if(st.fields, [&](const retain::Field& g) { return g.id == r.id; });
        return 0;
    }

    static long change(Board& board, State& st, ChangeRecord& c)
    {
        retain::Field* f = find(st, c.id);
        if (f == nullptr)
            return refuse(ENOENT);
        if (c.size == 0)
            return refuse(EINVAL);
        if (f->owner != c.accessor || !uses(*f, c.accessor))
            return refuse(EPERM);
        if (used_by_others(*f, c.accessor))
            return refuse(EBUSY);
        if (in_use(st) - even(f->size) + even(c.size) > retain::config(board).size)
            return refuse(ENOSPC);
        std::vector<unsigned char> bytes = block_bytes(board, *f);
        std::string old = f->block;
        f->block = new_block(board, st, bytes, c.size);
        f->size = c.size;
        put_name(c.old_block, old);
        put_name(c.new_block, f->block);
        return 0;
    }

    static long info(const Board& board, const State& st, void* arg)
    {
        std::uint32_t words[6] = { retain::config(board).size, in_use(st), static_cast<std::uint32_t>(st.fields.size()),
            st.error, st.saves, static_cast<std::uint32_t>(read_text(retain::flash_path(board)).size()) };
        std::memcpy(arg, words, sizeof words);
        return 0;
    }

    static long save(Board& board, State& st)
    {
        std::vector<unsigned char> image = flash_image(board, st);
        write_text_atomic(retain::flash_path(board), std::string(image.begin(), image.end()));
        ++st.saves;
        return 0;
    }

    static long flash_address(const Board& board, void* arg)
    {
        std::uint32_t address = retain::config(board).flash_address;
        std::memcpy(arg, &address, 4);
        return 0;
    }
};

RegisterDevice<Retain> registered;

} // namespace

namespace services::retain_state {

void power_up(Board& board)
{
    State old = load(board);
    State st;
    st.next = old.next;
    st.saves = old.saves;
    std::string image = read_text(retain::flash_path(board));
    if (!image.empty()) {
        std::vector<retain::Field> fields;
        std::vector<std::vector<unsigned char>> data;
        if (parse_flash(std::vector<unsigned char>(image.begin(), image.end()), fields, data)) {
            for (std::size_t i = 0; i < fields.size(); ++i) {
                std::vector<unsigned char> bytes = data[i];
                bytes.resize(even(fields[i].size), 0);
                board.shm_write(retain::block_number(fields[i].block), 0, bytes);
            }
            st.fields = std::move(fields);
        } else {
            st.error = 1;
        }
    }
    store(board, st);
}

} // namespace services::retain_state

namespace retain {

Config config(const Board& board)
{
    services::json s = services::board_section(board, "retain");
    Config c;
    c.size = static_cast<std::uint32_t>(services::number_in(s, "size", c.size, 0, 16777216, "retain"));
    c.flash_address = static_cast<std::uint32_t>(
        services::number_in(s, "flash_address", c.flash_address, 0, 4294967295.0, "retain"));
    return c;
}

std::vector<Field> fields(const Board& board)
{
    return load(board).fields;
}

std::vector<unsigned char> data(const Board& board, std::uint16_t id)
{
    State st = load(board);
    const Field* f = find(st, id);
    return f ? block_bytes(board, *f) : std::vector<unsigned char>{};
}

std::uint32_t error_state(const Board& board)
{
    return load(board).error;
}

std::string flash_path(const Board& board)
{
    return board.state_path("retain-flash.bin");
}

std::uint32_t block_number(const std::string& name)
{
    if (name.empty())
        return 0xFFFFFFFFu;
    std::uint32_t number = 0;
    for (std::size_t i = 0; i < 6 && i < name.size(); ++i) {
        char c = name[i];
        std::uint32_t digit = c >= 'a' && c <= 'z' ? static_cast<std::uint32_t>(c - 'a' + 11)
            : c >= 'A' && c <= 'Z'                 ? static_cast<std::uint32_t>(c - 'A' + 11)
            : c >= '0' && c <= '9'                 ? static_cast<std::uint32_t>(c - '0' + 1)
            : c == '_'                             ? 37u
                                                   : 38u;
        number = number * 39 + digit;
    }
    return number;
}

} // namespace retain
} // namespace fwsim
