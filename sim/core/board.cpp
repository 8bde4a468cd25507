#include "core/board.h"

#include "core/board_description.h"
#include "core/device.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fwsim {

namespace {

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

std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty())
            lines.push_back(line);
    return lines;
}

} // namespace

std::string request_name(unsigned long request)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08lX", request);
    return buf;
}

std::string read_text(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_text_atomic(const std::string& path, std::string_view text)
{
    std::string tmp = path + ".new";
    {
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

std::vector<unsigned char> unhex(std::string_view text)
{
    std::vector<unsigned char> bytes;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2)
        bytes.push_back(static_cast<unsigned char>(std::stoul(std::string(text.substr(i, 2)), nullptr, 16)));
    return bytes;
}

StateLock::StateLock(const Board& b)
{
    std::string path = b.state_path("lock");
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) {
        make_dirs(b.state_path(""));
        fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    }
    if (fd_ >= 0)
        while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) { }
}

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
    while (root_.size() > 1 && root_.back() == '/')
        root_.pop_back();
}

std::string Board::node_path(std::string_view device) const
{
    return root_ + "/dev/" + std::string(device);
}
std::string Board::state_path(std::string_view file) const
{
    return root_ + "/sim/" + std::string(file);
}

void Board::init()
{
    make_dirs(root_ + "/dev");
    make_dirs(root_ + "/sim/shm");
    make_dirs(root_ + "/tmp");
    const char* description = std::getenv("FWSIM_BOARD"); // fwsim init --board FILE
    install_board_description(*this, description ? description : "");
    for (Device* d : devices()) {
        if (!d->standard())
            continue;
        add_node(d->name());
        d->create(*this);
    }
}

void Board::add_node(std::string_view device)
{
    make_dirs(root_ + "/dev");
    std::ofstream(node_path(device)) << "simulated " << device << "\n";
}

void Board::remove_node(std::string_view device)
{
    ::unlink(node_path(device).c_str());
}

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
    for (const std::string& line : lines_of(read_text(state_path("opens"))))
        n += line == device;
    return n;
}

// Faults: one line each, "device operation result errno remaining".
std::vector<Fault> Board::faults() const
{
    std::vector<Fault> all;
    for (const std::string& line : lines_of(read_text(state_path("faults")))) {
        std::istringstream in(line);
        Fault f;
        in >> f.device >> f.operation >> f.result >> f.error >> f.remaining;
        if (in)
            all.push_back(f);
    }
    return all;
}

static std::string format_faults(const std::vector<Fault>& all)
{
    std::ostringstream out;
    for (const Fault& f : all)
        out << f.device << ' ' << f.operation << ' ' << f.result << ' ' << f.error << ' ' << f.remaining << '\n';
    return out.str();
}

static void add_fault(Board& b, Fault f)
{
    StateLock lock(b);
    std::vector<Fault> all = b.faults();
    std::erase_if(all, [&](const Fault& g) { return g.device == f.device && g.operation == f.operation; });
    all.push_back(std::move(f));
    write_text_atomic(b.state_path("faults"), format_faults(all));
}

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

void Board::fail_request(std::string_view device, unsigned long request, long result, int error, int times)
{
    add_fault(*this, { std::string(device), request_name(request), result, error, times });
}

void Board::clear_faults()
{
    StateLock lock(*this);
    ::unlink(state_path("faults").c_str());
}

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

std::string Board::shm_path(std::uint32_t name) const
{
    char file[32];
    std::snprintf(file, sizeof file, "shm/%08" PRIX32 ".blk", name);
    return state_path(file);
}

std::vector<unsigned char> Board::shm_read(std::uint32_t name) const
{
    std::string s = read_text(shm_path(name));
    return std::vector<unsigned char>(s.begin(), s.end());
}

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
