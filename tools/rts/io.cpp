/*
 * Carries values between a program's symbols and the channels of the I/O modules. open() maps the
 * symbols onto shared channels, and the first read or write of a channel settles its type through
 * probe(). read() fetches the input channels and then spreads them over the state; write() gathers
 * the output bits per channel and sends them with the channel's mask. symbol_channel_ is indexed
 * like the program's symbols, so the same Program must be passed until the next open(). Failures
 * come back as the library's code together with the bus concerned.
 */
#include "io.h"

#include "firmware/iolib.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace rts {

namespace {

// Marks a symbol that has no channel; no real index reaches this value.
constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

using Access = int (*)(int, unsigned int, void*);

// One way to access a channel. The functions share one signature, so probe() can try the rows of a
// table in a loop; those of the other direction are null, and the table is therefore chosen by
// direction first.
struct TypeInfo {
    Io::Type type;
    unsigned width; // bytes of the value at record offset 8
    bool is_signed;
    Access read; // inputs
    Access write; // outputs (masked)
    Access set_default; // outputs
};

// The channel types a program's bits and values can live in, in the order they are tried.
const TypeInfo kDigitalInputs[] = {
    { Io::Type::d8, 1, false, iolib_read0008D, nullptr, nullptr },
    { Io::Type::d16, 2, false, iolib_read0016D, nullptr, nullptr },
    { Io::Type::d32, 4, false, iolib_read0021D, nullptr, nullptr },
    { Io::Type::d32b, 4, false, iolib_read0022D, nullptr, nullptr },
};
const TypeInfo kDigitalOutputs[] = {
    { Io::Type::d8, 1, false, nullptr, iolib_write8008D, iolib_setdefault8008D },
    { Io::Type::d16, 2, false, nullptr, iolib_write8016D, iolib_setdefault8016D },
    { Io::Type::d32, 4, false, nullptr, iolib_write8021D, iolib_setdefault8021D },
};
const TypeInfo kAnalogInputs[] = {
    { Io::Type::a16, 2, true, iolib_read0220A, nullptr, nullptr },
    { Io::Type::a8, 1, false, iolib_read0200A, nullptr, nullptr },
    { Io::Type::a32, 4, true, iolib_read0201A, nullptr, nullptr },
    { Io::Type::a32b, 4, true, iolib_read0230A, nullptr, nullptr },
};

// Gives null for an ASi channel, which is in none of the tables, so callers deal with that type
// before they come here.
const TypeInfo* info(const Io::Channel& c)
{
    auto find = [&](const TypeInfo* b, const TypeInfo* e) -> const TypeInfo* {
        for (const TypeInfo* t = b; t != e; ++t)
            if (t->type == c.type)
                return t;
        return nullptr;
    };
    bool analog = c.type == Io::Type::a8 || c.type == Io::Type::a16 || c.type == Io::Type::a32
        || c.type == Io::Type::a32b;
    if (analog)
        return find(std::begin(kAnalogInputs), std::end(kAnalogInputs));
    // d8, d16 and d32 stand in both digital tables, so the type alone does not tell which row is
    // meant.
    return c.output ? find(std::begin(kDigitalOutputs), std::end(kDigitalOutputs))
                    : find(std::begin(kDigitalInputs), std::end(kDigitalInputs));
}

// Records are big-endian: the bytes 12 34 load as 0x1234.
std::uint32_t load(const unsigned char* p, unsigned width)
{
    std::uint32_t v = 0;
    for (unsigned i = 0; i < width; ++i)
        v = v << 8 | p[i];
    return v;
}

// Fills from the last byte backwards, the reverse of load(). Bits above the width are dropped.
void store(unsigned char* p, unsigned width, std::uint32_t v)
{
    for (unsigned i = width; i-- > 0; v >>= 8)
        p[i] = static_cast<unsigned char>(v);
}


} // namespace

// Modules up to 7 are on bus 0, then each hundred has its own: 8 to 107 give 1, 108 to 207 give 2.
unsigned bus_of(int module)
{
    return module <= 7 ? 0u : static_cast<unsigned>((module - 8) / 100 + 1);
}

// Keeps one handle per module, however many channels use it; close() releases them. 0 means
// failure, with the reason in error.
int Io::handle_of(int module, std::string& error)
{
    for (const Open& o : opened_)
        if (o.module == module)
            return o.handle;
    int status = 0;
    int h = iolib_open(module, &status);
    if (h == 0) {
        error = "module " + std::to_string(module) + " cannot be opened (" + std::to_string(status) + ")";
        return 0;
    }
    opened_.push_back({ module, h });
    return h;
}

bool Io::open(const Program& p, std::string& error)
{
    close();
    symbol_channel_.assign(p.symbols.size(), kNone);
    for (std::size_t i = 0; i < p.symbols.size(); ++i) {
        const Symbol& s = p.symbols[i];
        bool digital = s.kind == Kind::input || s.kind == Kind::output;
        bool asi = s.kind == Kind::asi_input || s.kind == Kind::asi_output;
        if (!digital && !asi && s.kind != Kind::analog_input)
            continue;
        bool output = s.kind == Kind::output || s.kind == Kind::asi_output;
        // Symbols on the same channel share one entry, so it is transferred once per cycle. An
        // input and an output with equal numbers stay separate.
        auto same = [&](const Channel& c) {
            return c.module == s.module && c.channel == s.channel && c.output == output;
        };
        auto it = std::find_if(channels_.begin(), channels_.end(), same);
        if (it == channels_.end()) {
            Channel c;
            c.module = s.module;
            c.channel = s.channel;
            c.output = output;
            c.handle = handle_of(s.module, error);
            if (c.handle == 0) {
                error = p.symbols[i].name + ": " + error;
                // Releases the modules opened for earlier symbols, so a failed open() leaves
                // nothing half set up.
                close();
                return false;
            }
            // Provisional except for ASi: it says which table probe() is to search, and the probe
            // replaces it with the type that answers.
            c.type = asi ? Type::asi : s.kind == Kind::analog_input ? Type::a16 : Type::d8;
            channels_.push_back(c);
            // probed_ runs parallel to channels_ and must grow with it.
            probed_.push_back(false);
            it = channels_.end() - 1;
            if (asi)
                uses_asi_ = true;
            else {
                // ASi channels are left out of both bus lists and only set uses_asi_.
                unsigned b = bus_of(s.module);
                if (std::find(buses_.begin(), buses_.end(), b) == buses_.end())
                    buses_.push_back(b);
                if (output && std::find(output_buses_.begin(), output_buses_.end(), b) == output_buses_.end())
                    output_buses_.push_back(b);
            }
        }
        // An index is stored because channels_ may move its elements as it grows.
        symbol_channel_[i] = static_cast<std::size_t>(it - channels_.begin());
        if (output) {
            // The mask collects the bits this program drives: symbols on bits 0 and 3 give 0x09.
            // The remaining bits of the channel are excluded from its writes.
            it->mask |= 1u << s.bit;
            if (s.initial)
                it->defaults |= 1u << s.bit;
        }
    }
    std::sort(buses_.begin(), buses_.end());
    std::sort(output_buses_.begin(), output_buses_.end());
    return true;
}

void Io::close()
{
    for (const Open& o : opened_)
        iolib_close(o.handle);
    opened_.clear();
    channels_.clear();
    probed_.clear();
    symbol_channel_.clear();
    buses_.clear();
    output_buses_.clear();
    uses_asi_ = false;
}

// A channel's type is found at its first use: the lookup refuses a channel of another type with
// -36 before it touches anything, so each candidate is tried in turn (outputs with mask 0, which
// changes nothing). A bus that fails meanwhile answers its own code, and the probe is repeated
// at the next use. Outputs get their default values once the type is known.
int Io::probe(std::size_t index)
{
    Channel& c = channels_[index];
    unsigned char rec[24] = {};
    if (c.type == Type::asi) {
        if (c.output) {
            rec[ASI_REC_DEFAULT] = static_cast<unsigned char>(c.defaults);
            // After a failure the channel stays unprobed, so the defaults are tried again at its
            // next use.
            if (int rc = asi_SetDefaultVal(c.handle, rec); rc != 0)
                return rc;
        }
        probed_[index] = true;
        return 0;
    }
    const TypeInfo* b;
    const TypeInfo* e;
    if (c.type == Type::a16 || c.type == Type::a8 || c.type == Type::a32 || c.type == Type::a32b) {
        b = std::begin(kAnalogInputs);
        e = std::end(kAnalogInputs);
    } else if (c.output) {
        b = std::begin(kDigitalOutputs);
        e = std::end(kDigitalOutputs);
    } else {
        b = std::begin(kDigitalInputs);
        e = std::end(kDigitalInputs);
    }
    int rc = IOLIB_ERR_CHANNEL;
    for (const TypeInfo* t = b; t != e; ++t) {
        // Clears what the previous candidate left in the record; for outputs it also supplies the
        // zero mask.
        std::memset(rec, 0, sizeof rec);
        rc = c.output ? t->write(c.handle, c.channel, rec) : t->read(c.handle, c.channel, rec);
        if (rc == 0) {
            c.type = t->type;
            break;
        }
        if (rc != IOLIB_ERR_CHANNEL)
            return rc;
    }
    // Reached with an error when every candidate refused the channel; its provisional type is then
    // unchanged.
    if (rc != 0)
        return rc;
    if (c.output) {
        // The lookup must follow the probe, as the type found decides how many bytes the default
        // value takes.
        const TypeInfo* t = info(c);
        std::memset(rec, 0, sizeof rec);
        store(rec + IOLIB_REC_VALUE, t->width, c.defaults);
        if ((rc = t->set_default(c.handle, c.channel, rec)) != 0)
            return rc;
    }
    probed_[index] = true;
    return 0;
}

int Io::read_channel(const Channel& c, std::int64_t& value)
{
    if (c.type == Type::asi) {
        unsigned char v = 0;
        int rc = asi_read(c.handle, &v);
        value = v;
        return rc;
    }
    const TypeInfo* t = info(c);
    unsigned char rec[24] = {};
    int rc = t->read(c.handle, c.channel, rec);
    // Decoded even when the read failed, so the value counts only if the returned code is 0.
    std::uint32_t raw = load(rec + IOLIB_REC_VALUE, t->width);
    // The cast extends the sign from the value's real width: 0xFFFE in two bytes becomes -2, not
    // 65534.
    if (t->is_signed && t->width == 2)
        value = static_cast<std::int16_t>(raw);
    else if (t->is_signed && t->width == 4)
        value = static_cast<std::int32_t>(raw);
    else
        value = raw;
    return rc;
}

int Io::write_channel(const Channel& c, std::uint32_t value, std::uint32_t mask)
{
    if (c.type == Type::asi)
        return asi_write(c.handle, static_cast<unsigned char>(value), static_cast<unsigned char>(mask));
    const TypeInfo* t = info(c);
    unsigned char rec[24] = {};
    store(rec + IOLIB_REC_VALUE, t->width, value);
    // The mask follows the value directly at the same width: with two bytes, the value is at
    // offset 8 and the mask at 10.
    store(rec + IOLIB_REC_VALUE + t->width, t->width, mask);
    return t->write(c.handle, c.channel, rec);
}

int Io::read(const Program& p, State& s, unsigned& bus)
{
    // scratch_ keeps its capacity from cycle to cycle. write() uses it too, so its contents do not
    // outlast a call.
    std::vector<std::int64_t>& values = scratch_;
    values.assign(channels_.size(), 0);
    for (std::size_t i = 0; i < channels_.size(); ++i) {
        const Channel& c = channels_[i];
        if (c.output)
            continue;
        int rc = probed_[i] ? 0 : probe(i);
        if (rc == 0)
            rc = read_channel(c, values[i]);
        // Leaves before any symbol is updated, so after a failure the state still holds the
        // previous inputs in full. ASi channels report 254 in place of a bus number.
        if (rc != 0) {
            bus = c.type == Type::asi ? 254u : bus_of(c.module);
            return rc;
        }
    }
    for (std::size_t i = 0; i < p.symbols.size(); ++i) {
        std::size_t ch = symbol_channel_[i];
        if (ch == kNone || channels_[ch].output)
            continue;
        const Symbol& sym = p.symbols[i];
        if (sym.kind == Kind::analog_input) {
            std::int64_t v = values[ch];
            s.analog[i] = static_cast<std::int32_t>(std::clamp<std::int64_t>(
                v, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
        } else {
            // A channel value of 0x05 gives 1 for bit 2 and 0 for bit 1.
            s.value[i] = (values[ch] >> sym.bit) & 1;
        }
    }
    return 0;
}

int Io::write(const Program& p, const State& s, unsigned& bus)
{
    std::vector<std::int64_t>& values = scratch_;
    values.assign(channels_.size(), 0);
    for (std::size_t i = 0; i < p.symbols.size(); ++i) {
        std::size_t ch = symbol_channel_[i];
        // Only bits that are on are gathered; the mask switches the others off. With bits 0 and 3
        // driven and only 3 on, the channel gets value 0x08 and mask 0x09.
        if (ch != kNone && channels_[ch].output && s.value[i])
            values[ch] |= std::int64_t(1) << p.symbols[i].bit;
    }
    for (std::size_t i = 0; i < channels_.size(); ++i) {
        const Channel& c = channels_[i];
        if (!c.output)
            continue;
        int rc = probed_[i] ? 0 : probe(i);
        if (rc == 0)
            rc = write_channel(c, static_cast<std::uint32_t>(values[i]), c.mask);
        // The first failure ends the pass, so the channels after it are not written in this call.
        if (rc != 0) {
            bus = c.type == Type::asi ? 254u : bus_of(c.module);
            return rc;
        }
    }
    return 0;
}

// Unlike write(), this goes on after a failure, so one faulty bus does not keep the remaining
// outputs from their defaults. The first error and its bus are reported; bus is left alone when
// everything succeeds.
int Io::write_defaults(const Program&, unsigned& bus)
{
    int first = 0;
    for (std::size_t i = 0; i < channels_.size(); ++i) {
        const Channel& c = channels_[i];
        if (!c.output)
            continue;
        int rc = probed_[i] ? 0 : probe(i);
        if (rc == 0)
            rc = write_channel(c, c.defaults, c.mask);
        if (rc != 0 && first == 0) {
            first = rc;
            bus = c.type == Type::asi ? 254u : bus_of(c.module);
        }
    }
    return first;
}

} // namespace rts
