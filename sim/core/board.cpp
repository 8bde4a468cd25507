/*
 * Keeps a simulated board as plain files below a root folder. Board::init builds a complete board
 * in a staging folder and then moves it into place; afterwards the methods build paths from root_
 * and read or change text files below sim/. Open counts, faults, requests and events are each a
 * file of lines: appends and rewrites run under StateLock, an flock on sim/lock, while the plain
 * readers take no lock. The writer and the parser of a file must change together, because field
 * order and, for events, line width are the format.
 */
#include "core/board.h"

#include "core/board_description.h"
#include "core/device.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace fwsim {

namespace {

// Creates the folders from the top down: "/a/b" gives mkdir of "/a" and then of "/a/b". The
// results are ignored because mkdir also fails for a folder that exists; a folder that could not
// be made shows up when something is opened in it.
void make_dirs(const std::string& path)
{
    std::string partial;
    std::size_t pos = 0;
    while (pos != std::string::npos) {
        pos = path.find('/', pos + 1);
        partial = path.substr(0, pos);
        if (!partial.empty())
            ::mkdir(partial.c_str(), 0755);
    }
}

// Drops empty lines, so an absent state file, which read_text returns as "", gives no records.
std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty())
            lines.push_back(line);
    return lines;
}

// An exclusive flock on a folder, held while the object lives.
class FolderLock {
public:
    // Waits until the current holder is done. The lock sits on the folder's own descriptor, so no
    // lock file is left in a folder that init may still refuse.
    explicit FolderLock(const std::string& path)
        : fd_(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC))
    {
        if (fd_ < 0)
            throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
        // A signal can interrupt the wait with EINTR; the wait is then repeated, and only other
        // errors end it.
        while (::flock(fd_, LOCK_EX) != 0)
            if (errno != EINTR)
                throw std::runtime_error("cannot lock " + path + ": " + std::strerror(errno));
    }
    // Closing the descriptor drops the flock, so a throw out of init releases it as well.
    ~FolderLock() { ::close(fd_); }
    // A copy would close the same descriptor a second time and give up the lock early.
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

private:
    int fd_;
};

// lstat does not follow links, so a dangling link counts as existing and init does not take its
// name for a free one.
bool exists(const std::string& path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// Both paths must lie on one file system, since rename does not copy data.
void rename_or_throw(const std::string& from, const std::string& to)
{
    if (::rename(from.c_str(), to.c_str()) != 0)
        throw std::runtime_error("cannot move " + from + " to " + to + ": " + std::strerror(errno));
}

// Whether every entry of `from` can be moved into `to` by merge_into: `to` is a folder (not a
// link to one), and each entry of the same name there is a regular file (a placeholder or state
// file of an earlier board) or, for a folder, a folder that passes the same check.
void check_merge(const std::string& from, const std::string& to)
{
    struct stat st;
    if (::lstat(to.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        throw std::runtime_error(to + " is not a folder; no board is made there");
    for (const auto& entry : std::filesystem::directory_iterator(from)) {
        // Where `to` has no such name, merge_into moves the entry whole, so nothing below it needs
        // a check.
        std::string target = to + "/" + entry.path().filename().string();
        if (::lstat(target.c_str(), &st) != 0)
            continue;
        // A folder that meets a file needs no case of its own: the first test of the recursive
        // call refuses it.
        if (entry.is_directory())
            check_merge(entry.path().string(), target);
        else if (!S_ISREG(st.st_mode))
            throw std::runtime_error(target + " is in the way and is no regular file; no board is made there");
    }
}

// Moves every entry of `from` into `to` (a folder that exists), replacing entries of the same
// name; folders that exist on both sides are merged. Nothing else in `to` is touched.
void merge_into(const std::string& from, const std::string& to)
{
    for (const auto& entry : std::filesystem::directory_iterator(from)) {
        std::string name = entry.path().filename().string();
        std::string target = to + "/" + name;
        struct stat st;
        // Only a folder that meets a real folder is descended into, because rename cannot replace
        // a folder that has entries. Anything else moves in one rename, which replaces a regular
        // file; check_merge must have passed before.
        if (entry.is_directory() && ::lstat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            merge_into(entry.path().string(), target);
        else
            rename_or_throw(entry.path().string(), target);
    }
}

// Event log lines have a fixed width: "TTTTTTTT CCCCCCCC VVVVVVVV\n".
constexpr std::size_t kEventLine = 27;

} // namespace

// Joins the path to its base and then keeps a stack of components: "x/../y/./z//" with base "/b"
// pushes b and x, drops x, pushes y and z and gives "/b/y/z". A ".." on an empty stack is ignored,
// so the result never climbs above "/".
std::string normal_path(std::string_view path, std::string_view base)
{
    std::string full;
    if (!path.empty() && path[0] == '/') {
        full = path;
    } else {
        if (!base.empty()) {
            full = base;
        } else {
            char cwd[4096];
            full = ::getcwd(cwd, sizeof cwd) ? cwd : "";
        }
        full += '/';
        full += path;
    }
    // The views point into `full`, which must stay unchanged until `out` is built.
    std::vector<std::string_view> parts;
    std::string_view rest = full;
    while (!rest.empty()) {
        std::size_t slash = rest.find('/');
        std::string_view part = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
        if (part.empty() || part == ".")
            continue;
        if (part == "..") {
            if (!parts.empty())
                parts.pop_back();
            continue;
        }
        parts.push_back(part);
    }
    std::string out;
    for (std::string_view part : parts) {
        out += '/';
        out += part;
    }
    return out.empty() ? "/" : out;
}

// Pads to eight uppercase digits: 0x7700 becomes "0x00007700". Faults are matched by comparing
// this text, so fail_request and the caller of take_fault must spell a request the same way.
std::string request_name(unsigned long request)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08lX", request);
    return buf;
}

// A file that cannot be opened reads as "", which the callers treat as an empty log or list.
std::string read_text(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Writes beside the target and renames, so a reader without a lock opens either the old text or
// the new one, never a half-written file. The temporary name is fixed, so writers of one path must
// be kept apart, as StateLock does for the fault list.
void write_text_atomic(const std::string& path, std::string_view text)
{
    std::string tmp = path + ".new";
    {
        // The inner scope closes the stream, and so flushes it, before the rename.
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        if (!out)
            throw std::runtime_error("cannot write " + tmp);
    }
    if (std::rename(tmp.c_str(), path.c_str()) != 0)
        throw std::runtime_error("cannot replace " + path);
}

void append_text(const std::string& path, std::string_view text)
{
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

// Puts the high four bits first, the order that unhex expects: 0x3F gives "3F".
std::string hex(const unsigned char* p, std::size_t n)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

// Takes digits in pairs and ignores an odd one at the end: "0A1F3" gives 0x0A and 0x1F.
std::vector<unsigned char> unhex(std::string_view text)
{
    std::vector<unsigned char> bytes;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2)
        bytes.push_back(static_cast<unsigned char>(std::stoul(std::string(text.substr(i, 2)), nullptr, 16)));
    return bytes;
}

// Waits for the lock. An flock belongs to one open of the file and each StateLock opens it anew,
// so a second one in the same process waits for the first: code that holds one must not call a
// Board method that takes another.
StateLock::StateLock(const Board& b)
{
    std::string path = b.state_path("lock");
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) {
        // The open also fails while sim/ does not exist; the folder is then made and the open
        // tried once more.
        make_dirs(b.state_path(""));
        fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    }
    if (fd_ >= 0)
        while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) { }
}

// The lock file itself stays. If it were removed, one process could hold the old file while
// another locks a new one.
StateLock::~StateLock()
{
    if (fd_ >= 0)
        ::close(fd_);
}

Board::Board(std::string root)
    : root_(std::move(root))
{
    if (root_.empty()) {
        const char* env = std::getenv("LIBFIRMWARE_ROOT");
        root_ = env ? env : "";
    }
    // An empty root must stay empty here, because normal_path would turn it into the current
    // folder. init refuses an empty root, and made() is false for it.
    if (!root_.empty())
        root_ = normal_path(root_);
}

std::string Board::node_path(std::string_view device) const
{
    return root_ + "/dev/" + std::string(device);
}
std::string Board::state_path(std::string_view file) const
{
    return root_ + "/sim/" + std::string(file);
}

void Board::init(const Prepare& prepare)
{
    if (root_.empty())
        throw std::runtime_error("no board root");
    make_dirs(root_);
    FolderLock init_lock(root_); // one init of this folder at a time
    // mkdtemp replaces the X's in place, so `staging` then holds the real name. The folder lies
    // below the root, so that its contents can be moved by rename.
    std::string staging = root_ + "/.fwsim-init.XXXXXX";
    if (::mkdtemp(staging.data()) == nullptr)
        throw std::runtime_error("cannot make a folder in " + root_ + ": " + std::strerror(errno));
    // Also deletes the replaced folders of an old board, which are parked in staging as old-dev,
    // old-sim and so on. The error_code form reports a failed removal without throwing, so the
    // exception passed on below is not replaced.
    auto remove_staging = [&staging] {
        std::error_code ec;
        std::filesystem::remove_all(staging, ec);
    };
    try {
        // Its paths lie below the staging folder, so `prepare`, create() and the board files use
        // the normal Board methods without touching the root's present state.
        Board staged(staging);
        make_dirs(staging + "/dev");
        make_dirs(staging + "/sim/shm");
        make_dirs(staging + "/tmp");
        if (prepare)
            prepare(staged);
        // The board description (fwsim init --board FILE, else the default board) comes first:
        // the drivers' initial state reads it.
        const char* description = std::getenv("FWSIM_BOARD");
        install_board_description(staged, description ? description : "");
        for (Device* d : devices()) {
            if (!d->standard())
                continue;
            staged.add_node(d->name());
            d->create(staged);
        }
        for (BoardFiles create : board_files())
            create(staged);
        write_text_atomic(staged.state_path(kBoardMarker), "simulated board made by fwsim init\n");
        {
            // State updates in progress on the old board end first; the new sim/ comes last, so
            // the marker shows a board whose nodes are in place. A board's own dev/ and sim/ are
            // replaced whole; in a folder that is no board yet, what is there already is kept
            // and the new board's files are moved in beside it (marker last).
            std::optional<StateLock> state;
            // StateLock creates sim/ when it is absent. Testing for the lock file first avoids
            // leaving a sim/ in a folder that check_merge then refuses.
            if (exists(state_path("lock")))
                state.emplace(*this);
            // Asked before anything moves, since the moves below change the answer.
            bool board = made();
            // Every top-level folder the drivers and board files made (dev, sim, tmp, sbin,
            // proc, ...); tmp/ of an existing root is the programs' own and stays.
            std::vector<std::string> parts;
            // Listed before the marker is taken out of the staged sim/, so "marker" does not
            // become one of the parts.
            for (const auto& e : std::filesystem::directory_iterator(staging))
                parts.push_back(e.path().filename().string());
            // The iterator's order is unspecified. Sorted, dev comes before sim, so on an existing
            // board the new nodes are in place before the new sim/ brings the marker.
            std::sort(parts.begin(), parts.end());
            // All parts are checked before the first one moves, so a refusal leaves the folder's
            // contents as they were.
            if (!board)
                for (const std::string& part : parts)
                    if (part != "tmp" && exists(root_ + "/" + part))
                        check_merge(staging + "/" + part, root_ + "/" + part);
            std::string marker = staging + "/marker";
            // Taken out of sim/ first, otherwise moving or merging sim/ would bring the marker
            // along before the remaining parts are in place.
            if (!board) // a replaced sim/ brings its marker with it
                rename_or_throw(staged.state_path(kBoardMarker), marker);
            // An existing tmp/ matches none of the branches; the staged tmp/ is then deleted
            // together with the staging folder.
            for (const std::string& part : parts) {
                std::string here = root_ + "/" + part;
                if (!exists(here)) {
                    rename_or_throw(staging + "/" + part, here);
                } else if (board && part != "tmp") {
                    // The old folder has to go first, because rename cannot replace a folder that
                    // has entries.
                    rename_or_throw(here, staging + "/old-" + part);
                    rename_or_throw(staging + "/" + part, here);
                } else if (part != "tmp") {
                    merge_into(staging + "/" + part, here);
                }
            }
            if (!board)
                rename_or_throw(marker, state_path(kBoardMarker));
        }
    } catch (...) {
        remove_staging();
        throw;
    }
    remove_staging();
}

bool Board::made() const
{
    struct stat st;
    return !root_.empty() && ::stat(state_path(kBoardMarker).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void Board::add_node(std::string_view device)
{
    // Written under another name and renamed: an open of the node's own path is the driver's.
    make_dirs(root_ + "/dev");
    // For "diag" the text passes through ".new-diag.new" and ".new-diag" before it becomes
    // dev/diag.
    std::string placeholder = "simulated " + std::string(device) + "\n";
    std::string tmp = root_ + "/dev/.new-" + std::string(device);
    write_text_atomic(tmp, placeholder);
    rename_or_throw(tmp, node_path(device));
}

void Board::remove_node(std::string_view device)
{
    ::unlink(node_path(device).c_str());
}

// stat follows links, so a node that is a dangling link counts as absent.
bool Board::has_node(std::string_view device) const
{
    struct stat st;
    return ::stat(node_path(device).c_str(), &st) == 0;
}

// Opens: one line per successful open, the node's name.
void Board::count_open(std::string_view device)
{
    StateLock lock(*this);
    append_text(state_path("opens"), std::string(device) + "\n");
}

std::size_t Board::open_count(std::string_view device) const
{
    std::size_t n = 0;
    // Whole lines are compared, so opens of "diag2" do not count for "diag".
    for (const std::string& line : lines_of(read_text(state_path("opens"))))
        n += line == device;
    return n;
}

// Faults: one line each, "device operation result errno remaining".
std::vector<Fault> Board::faults() const
{
    // Takes no lock itself, because add_fault and take_fault call it while they hold StateLock.
    std::vector<Fault> all;
    for (const std::string& line : lines_of(read_text(state_path("faults")))) {
        std::istringstream in(line);
        Fault f;
        in >> f.device >> f.operation >> f.result >> f.error >> f.remaining;
        // A line with a missing or non-numeric field fails the stream and is skipped.
        if (in)
            all.push_back(f);
    }
    return all;
}

// Must keep the field order that faults() reads. Fields are split at spaces, so a device name must
// not contain one.
static std::string format_faults(const std::vector<Fault>& all)
{
    std::ostringstream out;
    for (const Fault& f : all)
        out << f.device << ' ' << f.operation << ' ' << f.result << ' ' << f.error << ' ' << f.remaining << '\n';
    return out.str();
}

// Holds the lock from reading to rewriting, so that two processes setting faults do not lose one.
// A new fault replaces the earlier one for the same device and operation: setting diag "open"
// twice leaves one line.
static void add_fault(Board& b, Fault f)
{
    StateLock lock(b);
    std::vector<Fault> all = b.faults();
    std::erase_if(all, [&](const Fault& g) { return g.device == f.device && g.operation == f.operation; });
    all.push_back(std::move(f));
    write_text_atomic(b.state_path("faults"), format_faults(all));
}

// This and the functions below differ in the operation name, which must equal the text that
// take_fault is asked for.
void Board::fail_open(std::string_view device, int error, int times)
{
    add_fault(*this, { std::string(device), "open", -1, error, times });
}

void Board::fail_fstat(std::string_view device, int error, int times)
{
    add_fault(*this, { std::string(device), "fstat", -1, error, times });
}

void Board::fail_mmap(std::string_view device, int error, int times)
{
    add_fault(*this, { std::string(device), "mmap", -1, error, times });
}

void Board::fail_munmap(std::string_view device, int error, int times)
{
    add_fault(*this, { std::string(device), "munmap", -1, error, times });
}

void Board::fail_read(std::string_view device, int error, int times)
{
    add_fault(*this, { std::string(device), "read", -1, error, times });
}

void Board::fail_write(std::string_view device, int error, int times)
{
    add_fault(*this, { std::string(device), "write", -1, error, times });
}

// Unlike the calls above, a request can fail with a result other than -1, so the caller gives it.
void Board::fail_request(std::string_view device, unsigned long request, long result, int error, int times)
{
    add_fault(*this, { std::string(device), request_name(request), result, error, times });
}

void Board::clear_faults()
{
    // Without the lock, a take_fault in progress could write its list back after the removal.
    StateLock lock(*this);
    ::unlink(state_path("faults").c_str());
}

// A fault with remaining 2 is stored as 1 after the first hit and erased on the second; one with
// -1 is not counted down and stays until clear_faults.
std::optional<Fault> Board::take_fault(std::string_view device, std::string_view operation)
{
    struct stat st;
    if (::stat(state_path("faults").c_str(), &st) != 0)
        return std::nullopt; // the common case: no faults set
    StateLock lock(*this);
    std::vector<Fault> all = faults();
    for (auto it = all.begin(); it != all.end(); ++it) {
        if (it->device != device || it->operation != operation)
            continue;
        // Copied first, because the erase below invalidates `it`. The copy's `remaining` still
        // includes this call.
        Fault hit = *it;
        if (it->remaining > 0 && --it->remaining == 0)
            all.erase(it);
        write_text_atomic(state_path("faults"), format_faults(all));
        return hit;
    }
    return std::nullopt;
}

// Requests: one line each, "device 0xREQUEST result HEXRECORD".
void Board::log_request(const Request& r)
{
    // The line is built before the lock is taken, which keeps the locked part to the append. An
    // empty record becomes "-", because requests() expects four fields and would skip a line with
    // three.
    std::ostringstream line;
    line << r.device << ' ' << request_name(r.request) << ' ' << r.result << ' '
         << (r.record.empty() ? "-" : hex(r.record.data(), r.record.size())) << '\n';
    StateLock lock(*this);
    append_text(state_path("requests"), line.str());
}

std::vector<Request> Board::requests(std::string_view device) const
{
    std::vector<Request> all;
    for (const std::string& line : lines_of(read_text(state_path("requests")))) {
        std::istringstream in(line);
        Request r;
        std::string req, rec;
        in >> r.device >> req >> r.result >> rec;
        // An empty `device` selects the requests of every device.
        if (!in || (!device.empty() && r.device != device))
            continue;
        r.request = std::stoul(req, nullptr, 16);
        if (rec != "-")
            r.record = unhex(rec);
        all.push_back(std::move(r));
    }
    return all;
}

std::size_t Board::request_count(std::string_view device, unsigned long request) const
{
    std::size_t n = 0;
    for (const Request& r : requests(device))
        n += r.request == request;
    return n;
}

void Board::clear_requests()
{
    ::unlink(state_path("requests").c_str());
}

// Events: one line each, "time code value" in hexadecimal.
void Board::store_event(std::uint32_t code, std::uint32_t value)
{
    // Three fields of eight digits, two spaces and the newline make 27 characters, which is
    // kEventLine. event_at computes offsets from that width, so a wider field would break it.
    char line[64];
    std::snprintf(line, sizeof line, "%08" PRIX32 " %08" PRIX32 " %08" PRIX32 "\n",
        static_cast<std::uint32_t>(std::time(nullptr)), code, value);
    StateLock lock(*this);
    append_text(state_path("events"), line);
}

std::vector<Event> Board::events() const
{
    std::vector<Event> all;
    for (const std::string& line : lines_of(read_text(state_path("events")))) {
        Event e;
        if (std::sscanf(line.c_str(), "%" SCNx32 " %" SCNx32 " %" SCNx32, &e.time, &e.code, &e.value) == 3)
            all.push_back(e);
    }
    return all;
}

void Board::clear_events()
{
    ::unlink(state_path("events").c_str());
}

// Events start at multiples of 27. In a log of 81 bytes, position 27 gives the second event, next
// = 54 and remaining = (81 - 54) / 27 = 1. At position 81 pread returns 0 bytes and there is no
// event.
std::optional<Board::EventAt> Board::event_at(std::uint64_t position, std::uint64_t& log_id) const
{
    int fd = ::open(state_path("events").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    struct stat st;
    char line[kEventLine + 1];
    ssize_t n = -1;
    if (::fstat(fd, &st) == 0) {
        // The inode number identifies the log file: clear_events unlinks it and the next
        // store_event creates another. The size test also catches a position beyond the end of a
        // file whose number matches.
        std::uint64_t id = static_cast<std::uint64_t>(st.st_ino) + 1; // never 0, the unread state
        if (id != log_id || position > static_cast<std::uint64_t>(st.st_size)) {
            log_id = id; // a new log since this position was taken: from its oldest event
            position = 0;
        }
        n = ::pread(fd, line, kEventLine, static_cast<off_t>(position));
    }
    ::close(fd);
    // A line that is not whole yet is being appended: not there yet.
    if (n != static_cast<ssize_t>(kEventLine) || line[kEventLine - 1] != '\n')
        return std::nullopt;
    line[kEventLine] = '\0';
    EventAt at;
    if (std::sscanf(line, "%" SCNx32 " %" SCNx32 " %" SCNx32, &at.event.time, &at.event.code, &at.event.value) != 3)
        return std::nullopt;
    at.next = position + kEventLine;
    at.remaining = (static_cast<std::uint64_t>(st.st_size) - at.next) / kEventLine;
    return at;
}

// Name 0x1A gives sim/shm/0000001A.blk.
std::string Board::shm_path(std::uint32_t name) const
{
    char file[32];
    std::snprintf(file, sizeof file, "shm/%08" PRIX32 ".blk", name);
    return state_path(file);
}

// A block that was never written reads as empty.
std::vector<unsigned char> Board::shm_read(std::uint32_t name) const
{
    std::string s = read_text(shm_path(name));
    return std::vector<unsigned char>(s.begin(), s.end());
}

// The file is not truncated, so bytes outside the written range keep their values. Writing 4 bytes
// at offset 8 of a new block makes a file of 12 bytes, the first 8 of them zero.
void Board::shm_write(std::uint32_t name, std::size_t offset, const std::vector<unsigned char>& bytes)
{
    make_dirs(state_path("shm"));
    std::string path = shm_path(name);
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        throw std::runtime_error("cannot open " + path);
    ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    ::close(fd);
    if (n != static_cast<ssize_t>(bytes.size()))
        throw std::runtime_error("cannot write " + path);
}

// Splits the code into source (top 8 bits), level (next 8) and number (low 16): 0x1E0200A1 is
// source 0x1E, level 2 "error", number 0x00A1. A level of 3 or more has no name and is printed in
// hexadecimal.
std::string describe_event(const Event& e)
{
    static const char* const levels[] = { "info", "warning", "error" };
    unsigned level = (e.code >> 16) & 0xFF;
    char buf[128];
    char level_text[16];
    if (level < 3)
        std::snprintf(level_text, sizeof level_text, "%s", levels[level]);
    else
        std::snprintf(level_text, sizeof level_text, "0x%02X", level);
    std::snprintf(buf, sizeof buf, "source 0x%02" PRIX32 " level %s number 0x%04" PRIX32 " value %" PRIu32,
        e.code >> 24, level_text, e.code & 0xFFFF, e.value);
    return buf;
}

} // namespace fwsim
