// The simulated board: stand-ins for the controller's kernel drivers and system programs.
//
// A board lives in a root directory (LIBFIRMWARE_ROOT): device nodes are placeholder files below
// dev/ (a node that is absent is a driver the board lacks), and driver state lives in files below
// sim/, so every process that uses the board sees the same state, as it would see one kernel.
// Tests and fwsim read and change the board through this class.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fwsim {

// A request as a driver received it: the request number, what the driver answered, and the
// argument record's bytes as the caller passed them (in the build's native layout).
struct Request {
    std::string device;
    unsigned long request = 0;
    long result = 0;
    std::vector<unsigned char> record;
};

// A stored event of the diagnostic event log.
struct Event {
    std::uint32_t time = 0; // seconds since the epoch when it was stored
    std::uint32_t code = 0;
    std::uint32_t value = 0;
};

// What a fault answers instead of the driver.
struct Fault {
    std::string device; // node name below dev/, e.g. "diag", "eeprom"
    std::string operation; // "open", "fstat", "mmap", "munmap", "read", "write", or a request number
                           // such as "0x80084F00"
    long result = -1; // the call's result (-1, or a driver's own code below -4095)
    int error = 0; // errno to set (0: leave errno alone)
    int remaining = -1; // how many calls still fail; -1 until cleared
};

inline constexpr int kUntilCleared = -1;

// The file that `Board::init` puts below sim/ last: a folder without it is no board.
inline constexpr const char kBoardMarker[] = "fwsim-board";

class Board {
public:
    // The board below `root`; an empty root means the current LIBFIRMWARE_ROOT. A relative root
    // is taken from the current folder; the root is kept absolute and without "." or "//".
    explicit Board(std::string root = {});

    const std::string& root() const { return root_; }
    std::string node_path(std::string_view device) const; // root/dev/<device>
    std::string state_path(std::string_view file) const; // root/sim/<file>

    // Lays out a new board, whole or not at all: every device that a standard board has, with
    // its initial state. The board is built in a temporary folder below the root: `prepare` runs
    // on that board first (to put files there that the devices' create() read, such as a board
    // description), then each standard device's node is made and its create() called. Only when
    // all of them succeed is the new board moved into place, under a lock that serialises
    // concurrent inits of one folder and waits for state updates in progress: on a board its dev/
    // and sim/ are replaced whole (a new board: factory state, no events, faults or requests); in
    // a folder that is no board yet the new files are moved in beside what is there (refused when
    // a link or anything but a regular file is in the way), the marker last. A throw from
    // `prepare` or a create() leaves the root as it was. tmp/ is made when it is missing and
    // otherwise kept.
    using Prepare = std::function<void(Board& staged)>;
    void init(const Prepare& prepare = {});
    // Whether `init` made this folder a board (the marker is there).
    bool made() const;

    // Device nodes.
    void add_node(std::string_view device);
    void remove_node(std::string_view device);
    bool has_node(std::string_view device) const;
    // How often a node was opened successfully (by any process).
    void count_open(std::string_view device);
    std::size_t open_count(std::string_view device) const;

    // Fault injection.
    void fail_open(std::string_view device, int error, int times = kUntilCleared);
    void fail_mmap(std::string_view device, int error, int times = kUntilCleared);
    void fail_fstat(std::string_view device, int error, int times = kUntilCleared);
    void fail_munmap(std::string_view device, int error, int times = kUntilCleared); // a mapping of the node
    void fail_read(std::string_view device, int error, int times = kUntilCleared);
    void fail_write(std::string_view device, int error, int times = kUntilCleared);
    void fail_request(
        std::string_view device, unsigned long request, long result, int error, int times = kUntilCleared);
    void clear_faults();
    std::vector<Fault> faults() const;
    // Takes the fault for this call if one is set (counting it down); used by the interposer.
    std::optional<Fault> take_fault(std::string_view device, std::string_view operation);

    // The driver request log.
    void log_request(const Request& r);
    std::vector<Request> requests(std::string_view device = {}) const;
    std::size_t request_count(std::string_view device, unsigned long request) const;
    void clear_requests();

    // The diagnostic event log.
    void store_event(std::uint32_t code, std::uint32_t value);
    std::vector<Event> events() const;
    void clear_events();
    // Reading the log from a position, as the event-log driver does for each descriptor: the
    // event at `position` (a byte offset into the log, 0 for the oldest), the position of the one
    // after it, and how many follow. `log_id` names the log file that the position belongs to;
    // when the log was cleared since, reading starts again from its oldest event.
    struct EventAt {
        Event event;
        std::uint64_t next = 0;
        std::uint64_t remaining = 0;
    };
    std::optional<EventAt> event_at(std::uint64_t position, std::uint64_t& log_id) const;

    // Shared-memory blocks, by name number.
    std::string shm_path(std::uint32_t name) const;
    std::vector<unsigned char> shm_read(std::uint32_t name) const;
    void shm_write(std::uint32_t name, std::size_t offset, const std::vector<unsigned char>& bytes);

private:
    std::string root_;
};

// The operation name of a request in faults and the request log: "0x80084F00".
std::string request_name(unsigned long request);

// Decoded form of an event for people: "source 0x1E level error number 0x00A1 value 0".
std::string describe_event(const Event& e);

// `path` made absolute (relative paths are taken from `base`, else from the current folder) and
// lexically normal: no empty, "." or ".." components, no trailing slash. Symbolic links are not
// followed.
std::string normal_path(std::string_view path, std::string_view base = {});

// Helpers shared by the simulated drivers.
std::string read_text(const std::string& path);
void write_text_atomic(const std::string& path, std::string_view text);
void append_text(const std::string& path, std::string_view text);
std::string hex(const unsigned char* p, std::size_t n);
std::vector<unsigned char> unhex(std::string_view text);

// Holds an exclusive lock on the board's state while it lives (state files are read and
// rewritten under it, from any process).
class StateLock {
public:
    explicit StateLock(const Board& b);
    ~StateLock();
    StateLock(const StateLock&) = delete;
    StateLock& operator=(const StateLock&) = delete;

private:
    int fd_;
};

} // namespace fwsim
