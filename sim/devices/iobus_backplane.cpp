// The bus driver's handshakes of backplane control: re-initialisation, EEPROM transfer and the
// raw-data ring, as steps of every bus cycle (see iobus_backplane.h).
#include "devices/iobus_backplane.h"

#include "core/board_description.h"
#include "devices/iobus.h"

#include <atomic>
#include <stdexcept>
#include <string>

namespace fwsim::io {

using namespace fw::io;

namespace {

// Plays the driver's part in three handshakes on the shared image: bringing a failed bus back up,
// taking an EEPROM transfer and feeding the raw-data ring. Each is a bus step registered at
// program start and polls the image once a cycle. What must outlast the process (EEPROM bytes,
// transfer count, raw rate, last sequence number) is kept in state files of the board, so other
// processes can read or change it. Ring records go through add_raw_records, whether the bus step
// or another caller asks for them, and its board lock keeps them in order. The last part fills the
// data of two multi-value analog channel types for the layout.
std::string eeprom_path(const Board& b)
{
    return b.state_path("ebus-eeprom.bin");
}
std::string transfers_path(const Board& b)
{
    return b.state_path("ebus-eeprom.count");
}
std::string rate_path(const Board& b)
{
    return b.state_path("raw-rate");
}
std::string sequence_path(const Board& b)
{
    return b.state_path("raw-sequence");
}

// Text that is empty or does not start with a number counts as 0, which callers take as "no
// transfers", "no rate" or "no record yet".
unsigned read_number(const std::string& path)
{
    std::string text = read_text(path);
    try {
        return text.empty() ? 0 : static_cast<unsigned>(std::stoul(text));
    } catch (const std::exception&) {
        return 0;
    }
}

// Re-initialisation of a failed bus on the library's request.
class ReInit final : public BusStep {
public:
    int order() const override { return 300; }
    std::string_view name() const override { return "re-initialisation"; }
    // With kReInitBusyCycles at 3, a request taken in cycle n sets the bus busy, cycles n+1 and
    // n+2 count down to 1, and cycle n+3 sets it running and the request idle.
    void cycle(BusCycle& c) override
    {
        for (unsigned b = 0; b < kBusCount; ++b) {
            unsigned char* d = c.bus(b);
            if (get32(d + kBusReInitState) != kReInitRequested) {
                // Without a request the count is dropped, so a later request on a busy bus starts
                // again with the full count.
                busy_[b] = 0;
                continue;
            }
            std::uint32_t state = get32(d + kBusState);
            // A request on a disabled bus, or on one neither failed nor busy, stays pending with
            // no word changed.
            if (state == kStateFailed && get32(d + kBusEnabled) != 0) {
                put32(d + kBusState, kStateReInitBusy);
                busy_[b] = kReInitBusyCycles;
            } else if (state == kStateReInitBusy) {
                if (busy_[b] == 0) // a driver started while the bus was at work picks it up
                    busy_[b] = kReInitBusyCycles;
                if (--busy_[b] == 0) {
                    put32(d + kBusState, kStateRunning);
                    put32(d + kBusReInitState, kReInitIdle);
                }
            }
        }
    }

private:
    // Busy cycles left per bus. Held in memory only, so a new driver starts with 0 even when the
    // image shows a busy bus.
    unsigned busy_[kBusCount] = {};
};

// The EEPROM transfer to the first module of bus 0.
class EepromTransfer final : public BusStep {
public:
    int order() const override { return 310; }
    std::string_view name() const override { return "eeprom-transfer"; }
    void cycle(BusCycle& c) override
    {
        unsigned char* bus0 = c.bus(0);
        if (get32(bus0 + kBusCmd) != kCmdEepromTransfer)
            return;
        // The command is read first, then the flag and data it announces.
        std::atomic_thread_fence(std::memory_order_acquire);
        // With the flag clear or no module on bus 0 nothing is stored, yet the command is still
        // answered below.
        if (get32(c.image + kImgEepromFlag) != 0 && !c.layout.buses[0].modules.empty()) {
            Board board = c.driver.board();
            // Held over both files, so that the data and the read, add and write of the count form
            // one step for other holders of the lock.
            StateLock lock(board);
            const unsigned char* data = c.image + kImgEepromData;
            write_text_atomic(eeprom_path(board), std::string(data, data + kEepromDataSize));
            write_text_atomic(transfers_path(board), std::to_string(read_number(transfers_path(board)) + 1));
        }
        // Reset whether or not data was taken; otherwise the same command would run again in the
        // next cycle.
        put32(c.image + kImgEepromFlag, 0);
        put32(bus0 + kBusCmd, kCmdStart);
    }
};

// Records at the board's rate.
class RawFeed final : public BusStep {
public:
    int order() const override { return 320; }
    std::string_view name() const override { return "raw-data"; }
    void cycle(BusCycle& c) override
    {
        // The rate is looked up every 10 cycles (100 ms at 10 ms a cycle).
        if (c.number % 10 == 0)
            every_ = raw_rate(c.driver.board());
        // Counted from the driver's first cycle, not from when the rate was set: a rate of 25
        // records in cycles 0, 25, 50. A new rate takes effect at the next lookup.
        if (every_ != 0 && c.number % every_ == 0) {
            // add_raw_records takes a non-const Board, and the driver hands out a const one, hence
            // the copy.
            Board board = c.driver.board();
            add_raw_records(board, c.image, 1, c.number);
        }
    }

private:
    unsigned every_ = 0;
};

RegisterBusStep<ReInit> reinit_step;
RegisterBusStep<EepromTransfer> eeprom_step;
RegisterBusStep<RawFeed> raw_step;

} // namespace

std::vector<unsigned char> module_eeprom(const Board& board)
{
    std::string s = read_text(eeprom_path(board));
    std::vector<unsigned char> bytes(s.begin(), s.end());
    // Pads a short or empty file with 0xFF and cuts a longer one to 256 bytes.
    bytes.resize(kModuleEepromSize, 0xFF);
    return bytes;
}

unsigned module_eeprom_transfers(const Board& board)
{
    return read_number(transfers_path(board));
}

// Bytes not set here stay 0. The payload wraps with the low byte: sequence 255 gives 0xFF in byte
// 7 and 0 to 6 in bytes 17-23.
RawRecord raw_record(std::uint32_t sequence, std::uint64_t cycle)
{
    RawRecord r{};
    put32(r.data(), sequence);
    r[4] = 0;
    r[7] = static_cast<unsigned char>(sequence);
    put_value(r.data() + 8, 8, cycle);
    r[16] = 7;
    for (unsigned i = 0; i < 7; ++i)
        r[17 + i] = static_cast<unsigned char>(sequence + 1 + i);
    return r;
}

RawAdded add_raw_records(
    Board& board, unsigned char* image, unsigned n, std::uint64_t cycle, const std::optional<RawRecord>& record)
{
    RawAdded result;
    // Held for the whole call, so the write index and the stored sequence number advance together.
    StateLock lock(board);
    unsigned char* ring = image + kImgRing;
    // Sampled once: when paused, all n records are refused, and a change during the call counts
    // from the next one.
    result.paused = (__atomic_load_n(ring + kRingControl, __ATOMIC_RELAXED) & kRawControlPaused) != 0;
    unsigned sequence = read_number(sequence_path(board));
    for (unsigned i = 0; i < n; ++i) {
        // Read anew for each record, as the reader may free slots during the loop.
        unsigned char read = __atomic_load_n(ring + kRingReadIndex, __ATOMIC_RELAXED);
        unsigned char write = __atomic_load_n(ring + kRingWriteIndex, __ATOMIC_RELAXED);
        // One slot stays empty to tell full from empty. The cast makes the index wrap: with write
        // at 255 the sum 256 becomes 0, so the ring is full when read is 0; uncast, 256 would
        // never match.
        if (result.paused || static_cast<unsigned char>(write + 1) == read) {
            ++result.refused;
            continue;
        }
        // Only the driver's own records use up a sequence number. A refused or caller-supplied
        // record does not, so the numbers show no gap.
        RawRecord r = record ? *record : raw_record(++sequence, cycle);
        std::copy(r.begin(), r.end(), ring + kRingRecords + kRingRecordSize * write);
        // The reader must find the record whole once it sees the new write index.
        std::atomic_thread_fence(std::memory_order_release);
        __atomic_store_n(ring + kRingWriteIndex, static_cast<unsigned char>(write + 1), __ATOMIC_RELAXED);
        ++result.added;
    }
    write_text_atomic(sequence_path(board), std::to_string(sequence));
    return result;
}

// Maps the image just for this call and throws if the file is missing or short. Records made here
// carry cycle 0.
RawAdded add_raw_records(Board& board, unsigned n, const std::optional<RawRecord>& record)
{
    Mapping image(image_path(board), kImageSize);
    return add_raw_records(board, image.data(), n, 0, record);
}

void set_raw_rate(Board& board, unsigned cycles)
{
    StateLock lock(board);
    write_text_atomic(rate_path(board), std::to_string(cycles));
}

unsigned raw_rate(const Board& board)
{
    return read_number(rate_path(board));
}

} // namespace fwsim::io

// ---- Multi-value analog channels in the board description -----------------------------------
//
// A 0x0222 input takes "values" (up to 31 raw values, -32768..65535) and "entries" (up to 32
// configuration entries [first, second, k], first and second 1-32, k 1-31; the count is their
// number); a 0x8222 output takes "entries" and "outputs" (up to 4 raw values).
namespace fwsim::io {
namespace {

using nlohmann::json;

// Signed and unsigned notations share one 16-bit word: -1 and 65535 both give 0xFFFF.
std::uint16_t raw_word(const json& v, const std::string& what)
{
    if (!v.is_number_integer() || v.get<std::int64_t>() < -32768 || v.get<std::int64_t>() > 65535)
        throw std::runtime_error(what + ": a raw value -32768..65535");
    return static_cast<std::uint16_t>(v.get<std::int64_t>());
}

// Writes big-endian words from offset 0 of data. Without the key, or past the end of a shorter
// list, the data stays as it was.
void fill_words(unsigned char* data, const json& c, const char* key, std::size_t max, const std::string& what)
{
    auto it = c.find(key);
    if (it == c.end())
        return;
    if (!it->is_array() || it->size() > max)
        throw std::runtime_error(what + "." + key + ": a list of at most " + std::to_string(max) + " raw values");
    for (std::size_t i = 0; i < it->size(); ++i)
        put_value(data + 2 * i, 2, raw_word((*it)[i], what + "." + key + "[" + std::to_string(i) + "]"));
}

// Entries take 4 bytes each, the fourth left untouched, and first and second are stored from 0:
// [1, 32, 5] becomes 0, 31, 5. The count is written last, after every entry has passed its checks.
void fill_entries(unsigned char* table, unsigned char* count, const json& c, const std::string& what)
{
    auto it = c.find("entries");
    if (it == c.end())
        return;
    if (!it->is_array() || it->size() > 32)
        throw std::runtime_error(what + ".entries: a list of at most 32 entries [first, second, k]");
    for (std::size_t s = 0; s < it->size(); ++s) {
        const json& e = (*it)[s];
        std::string where = what + ".entries[" + std::to_string(s) + "]";
        if (!e.is_array() || e.size() != 3)
            throw std::runtime_error(where + ": an entry is [first, second, k]");
        std::uint64_t first = description_number(e[0], where), second = description_number(e[1], where),
                      k = description_number(e[2], where);
        // Checked on the full 64-bit numbers, before they are narrowed to bytes.
        if (first < 1 || first > 32 || second < 1 || second > 32 || k < 1 || k > 31)
            throw std::runtime_error(where + ": first and second 1-32, k 1-31");
        table[4 * s] = static_cast<unsigned char>(first - 1);
        table[4 * s + 1] = static_cast<unsigned char>(second - 1);
        table[4 * s + 2] = static_cast<unsigned char>(k);
    }
    put32(count, static_cast<std::uint32_t>(it->size()));
}

void fill_0222(unsigned char* data, const json& c, const std::string& what)
{
    fill_words(data, c, "values", 31, what);
    fill_entries(data + 64, data + 192, c, what);
}

void fill_8222(unsigned char* data, const json& c, const std::string& what)
{
    fill_entries(data, data + 128, c, what);
    fill_words(data + 136, c, "outputs", 4, what);
}

// The data sizes must cover the last field each filler writes: the count at 192 plus 4 bytes gives
// 196, four outputs at 136 plus 8 bytes give 144. Value width 0 has the data shown as hex bytes,
// since a channel holds several values.
RegisterChannelTypes multi_value_types({
    { 0x0222, 196, 0, false, "analog", fill_0222 },
    { 0x8222, 144, 0, false, "analog", fill_8222 },
});

} // namespace
} // namespace fwsim::io
