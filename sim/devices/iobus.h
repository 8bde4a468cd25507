// The simulated field I/O: the bus driver behind the I/O image "EBUS-SPI-SHM" and the
// AS-Interface driver behind "/dev/asival" and "ASI-SHM", both made from the board description's
// sections "buses" and "asi" (see docs/field-io.md).
//
// Layout: `lay_out` turns the description into the image a bus driver would write: word 0 the
// writer's start address (kWriterAddress, never a local mapping's), the five bus descriptors,
// then per module its head, its input and output channel tables and each channel's data, every
// pointer in the writer's address space. The layout is a pure function of the description, so
// fwsim, the drivers and tests all find the same module and channel offsets.
//
// Bus driver: `BusDriver` maps the board's blocks and runs cycles; each cycle runs the registered
// bus steps in order (loop-back copies, the I/O and AS-Interface watchdogs, and whatever another
// family registers with RegisterBusStep: re-initialisation, EEPROM transfer, raw-data ring).
// `BusTask` runs cycles on a thread (tests); `fwsim bus` runs them in the foreground.
#pragma once

#include "core/board.h"
#include "iolib/image.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace fwsim::io {

// The bus driver's own start address of the image; not page-aligned, so it never equals a
// process's mapping and every pointer is translated.
inline constexpr std::uint32_t kWriterAddress = 0xC8A00800u;

// ---- Channel types ----------------------------------------------------------------------------
// What the simulator knows of a channel type code: the bytes of its data, the width of its value
// at data offset 0 (what `fwsim io show/set` and the loop-back copy use; 0: shown as hex bytes),
// and for outputs whether a default value of the same width follows the value.
struct ChannelType {
    std::uint32_t code = 0;
    std::size_t data_bytes = 0;
    std::size_t value_bytes = 0;
    bool has_default = false;
    std::string family; // "digital", "analog", ...
    // Fills the data from description keys of the family's own (after "data" and "value").
    void (*fill)(unsigned char* data, const nlohmann::json& channel, const std::string& what) = nullptr;
};

// Registers a type (another family adds its own: `RegisterChannelTypes reg({{0x0200, 1, 1, false,
// "analog"}, ...});` in its own file). A later registration of a code replaces the earlier one.
void register_channel_type(const ChannelType& type);
const ChannelType* channel_type(std::uint32_t code);
std::vector<ChannelType> channel_types();

struct RegisterChannelTypes {
    explicit RegisterChannelTypes(std::initializer_list<ChannelType> types)
    {
        for (const ChannelType& t : types)
            register_channel_type(t);
    }
};

// ---- Layout -----------------------------------------------------------------------------------
struct ChannelSlot {
    std::uint32_t type = 0;
    std::size_t descriptor = 0; // image offset of the 24-byte descriptor
    std::size_t data = 0; // image offset of the channel's data
    std::size_t data_bytes = 0;
    std::size_t value_bytes = 0;
    bool has_default = false;
    nlohmann::json description; // the channel's entry in the description (extra keys for families)
};

struct ModuleSlot {
    unsigned bus = 0;
    unsigned index = 0; // 1-based place on the bus
    int number = 0; // iolib_open number: 100 * bus + index
    std::uint32_t type = 0; // modType
    std::string name;
    bool loopback = false;
    std::size_t head = 0; // image offset of the module head
    std::vector<ChannelSlot> inputs, outputs;
    nlohmann::json description;
};

struct BusSlot {
    unsigned bus = 0;
    std::uint32_t state = fw::io::kStateRunning;
    std::uint32_t enabled = 1;
    std::vector<ModuleSlot> modules;
    nlohmann::json description;
};

struct ImageLayout {
    std::uint32_t writer_address = kWriterAddress;
    std::vector<BusSlot> buses; // always five, bus 0-4
    std::vector<unsigned char> image; // the image as the driver writes it at start
    std::size_t used = 0; // bytes of the image in use

    const ModuleSlot* module(int number) const; // by iolib_open number, null if absent
    std::uint32_t pointer(std::size_t offset) const { return writer_address + static_cast<std::uint32_t>(offset); }
};

// The layout of the description's "buses" section (absent: five running buses without modules).
// Throws std::runtime_error with a message naming the entry at fault.
ImageLayout lay_out(const nlohmann::json& buses);
ImageLayout board_layout(const Board& board); // from the board's sim/board.json

// ---- The AS-Interface master's description ----------------------------------------------------
struct AsiDescription {
    bool fitted = true; // false: the board has no "/dev/asival"
    std::uint32_t ready = 1; // ready flag of "ASI-SHM"
    unsigned status = 0; // master status nibble (0x10, 0x20, 0x40, 0x80 bits)
    std::vector<unsigned> bitmap_a, bitmap_b, bitmap_c; // slave indices 1-62 whose bit is set
    std::vector<std::pair<unsigned, unsigned>> inputs; // slave index, input nibble
};
AsiDescription asi_description(const nlohmann::json& asi); // absent: a master without slaves

// ---- The board's blocks -----------------------------------------------------------------------
// Writes the image, "ASI-SHM" and the master memory from the description (fwsim init).
void create_blocks(Board& board);

// A shared mapping of a block file of the board (the image, "ASI-SHM", the master memory).
class Mapping {
public:
    Mapping() = default;
    Mapping(const std::string& path, std::size_t size); // throws when the file is missing or short
    ~Mapping();
    Mapping(Mapping&& other) noexcept;
    Mapping& operator=(Mapping&& other) noexcept;
    unsigned char* data() const { return data_; }
    std::size_t size() const { return size_; }
    explicit operator bool() const { return data_ != nullptr; }

private:
    unsigned char* data_ = nullptr;
    std::size_t size_ = 0;
};

std::string image_path(const Board& board);
std::string asi_shm_path(const Board& board);
std::string asi_master_path(const Board& board);

// ---- The bus driver ---------------------------------------------------------------------------
struct BusCycle; // what a step sees of one cycle

// One step of every bus cycle, with state of its own across cycles. Lower `order` runs first:
// 100 loop-back, 200 I/O watchdogs, 210 AS-Interface watchdog; handshakes of other families pick
// their own (e.g. 300 re-initialisation, 310 EEPROM transfer, 320 raw-data ring).
class BusStep {
public:
    virtual ~BusStep() = default;
    virtual int order() const = 0;
    virtual std::string_view name() const = 0;
    virtual void cycle(BusCycle& c) = 0;
};

using BusStepFactory = std::function<std::unique_ptr<BusStep>()>;
std::vector<BusStepFactory>& bus_steps();
template <class S> struct RegisterBusStep {
    RegisterBusStep()
    {
        bus_steps().push_back([] { return std::make_unique<S>(); });
    }
};

class BusDriver {
public:
    // Maps the board's image and AS-Interface blocks (those that exist) and reads the layout.
    explicit BusDriver(const Board& board);

    // One cycle: every step in order. Deterministic: nothing depends on the time.
    void cycle();
    std::uint64_t cycles() const { return cycles_; }

    const Board& board() const { return board_; }
    const ImageLayout& layout() const { return layout_; }
    unsigned char* image() const { return image_.data(); }
    unsigned char* asi_shm() const { return asi_shm_.data(); } // null when the board has none
    unsigned char* asi_master() const { return asi_master_.data(); }

private:
    Board board_;
    ImageLayout layout_;
    Mapping image_, asi_shm_, asi_master_;
    std::vector<std::unique_ptr<BusStep>> steps_;
    std::uint64_t cycles_ = 0;
};

struct BusCycle {
    BusDriver& driver;
    std::uint64_t number; // 0 for the first cycle
    unsigned char* image; // the whole image (32768 bytes)
    unsigned char* asi_shm; // "ASI-SHM" (4096 bytes) or null
    unsigned char* asi_master; // master memory (1024 bytes) or null
    const ImageLayout& layout;
    unsigned char* bus(unsigned b) const { return image + fw::io::bus_offset(b); }
};

// Cycles on a thread every `period` until stopped (at the latest when destroyed).
class BusTask {
public:
    explicit BusTask(const Board& board, std::chrono::milliseconds period = std::chrono::milliseconds(10));
    ~BusTask();
    BusTask(const BusTask&) = delete;
    BusTask& operator=(const BusTask&) = delete;
    void stop();
    std::uint64_t cycles() const
    {
        std::lock_guard lock(mutex_);
        return cycles_;
    }

private:
    std::atomic<bool> stop_{ false };
    mutable std::mutex mutex_; // a 64-bit count without the 32-bit PowerPC's atomic library
    std::uint64_t cycles_ = 0;
    std::thread thread_;
};

// Big-endian words of the blocks, for drivers and tests.
std::uint32_t get32(const unsigned char* p);
void put32(unsigned char* p, std::uint32_t v);
std::uint64_t get_value(const unsigned char* p, std::size_t bytes); // big-endian, 1-8 bytes
void put_value(unsigned char* p, std::size_t bytes, std::uint64_t v);

} // namespace fwsim::io
