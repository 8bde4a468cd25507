// The view of `fwsim watch`: read the board, lay it out as lines, act on keys.
#include "watch.h"

#include "devices/board_services.h"
#include "devices/iobus.h"
#include "devices/led.h"
#include "iolib/io_internal.h" // the code a bus state gives, as iolib_chkStatus answers it

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>

namespace fwsim::watch {
namespace {

using namespace fw::io;
namespace sio = fwsim::io;
namespace sl = fwsim::led;

// The attribute lets the compiler check each call's arguments against its format string, as it
// does for printf.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...)
{
    // vsnprintf stops at the buffer's end, so a result longer than 255 characters is cut rather
    // than overrunning. This also limits the module line, which takes its name from the board's
    // layout.
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return buf;
}

// Left-aligned in `width` columns; never cut, and at least two blanks before what follows.
std::string pad(std::string s, std::size_t width)
{
    // With width 10, "0 (STOP)" (8 characters) gets 2 blanks and fills the column exactly. A text
    // of 9 or more still gets 2 and pushes the rest of the line to the right.
    s.append(s.size() + 2 <= width ? width - s.size() : 2, ' ');
    return s;
}

std::string hex_value(std::uint64_t v, std::size_t bytes)
{
    // The width counts hex digits, two per byte: value 0x1A with 2 bytes gives "0x001A". It is a
    // minimum, so a value wider than `bytes` still prints in full.
    return format("0x%0*" PRIX64, static_cast<int>(2 * bytes), v);
}

std::string bit_string(std::uint64_t v, std::size_t bytes)
{
    std::string s;
    // The test comes before the decrement, so i runs from 8 * bytes - 1 down to 0 without wrapping
    // below zero. A blank follows each byte but the last: 5 in 2 bytes gives "00000000 00000101".
    for (std::size_t i = 8 * bytes; i-- > 0;) {
        s += ((v >> i) & 1) ? '1' : '0';
        if (i % 8 == 0 && i != 0)
            s += ' ';
    }
    return s;
}

// Builds one line from segments.
class LineBuilder {
public:
    // `add` returns the builder by value. C++17 constructs it directly in the caller, so only one
    // destructor runs and the line is stored once.
    explicit LineBuilder(View& view, int target = -1)
        : view_(view)
    {
        line_.target = target;
    }
    // The line enters the view only here, so lines appear in the order their builders are
    // destroyed. A named builder must go out of scope before the next line is added, and an early
    // return still stores what was built.
    ~LineBuilder() { view_.lines.push_back(std::move(line_)); }
    LineBuilder& operator()(std::string text, Look look = Look::plain, std::string id = {}, unsigned bits = 0)
    {
        // What the board's files say reaches a terminal: no control characters.
        for (char& c : text)
            if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F)
                c = '?';
        line_.parts.push_back({ std::move(text), look, std::move(id), bits });
        return *this;
    }

private:
    View& view_;
    Line line_;
};

// A line added to the view when the expression that builds it ends: add(v)("text")(value, look, id).
LineBuilder add(View& v, int target = -1)
{
    return LineBuilder(v, target);
}

void heading(View& v, const std::string& title)
{
    add(v)(title, Look::heading);
}

// ---- Front panel ------------------------------------------------------------------------------

Look led_look(const std::string& looks)
{
    // The comparison is with the exact words that sl::looks returns; a word not listed here is
    // drawn as off.
    if (looks == "on")
        return Look::led_on;
    if (looks == "slow blink")
        return Look::led_slow;
    if (looks == "fast blink")
        return Look::led_fast;
    if (looks == "flash")
        return Look::led_flash;
    return Look::led_off;
}

std::string switch_text(std::int32_t position)
{
    if (position == 0)
        return "0 (STOP)";
    if (position == 1)
        return "1 (RUN)";
    return std::to_string(position);
}

void front_panel(View& v, const Board& board)
{
    heading(v, "front panel");
    struct stat st;
    // The driver's state file stands for the driver itself: if stat fails for whatever reason, the
    // section ends with this one line and the panel is not read.
    if (::stat(board.state_path("led").c_str(), &st) != 0) {
        add(v)("  no LED driver on this board");
        return;
    }
    sl::Panel p = sl::read(board);
    {
        // The inner block ends this builder's life after the loop, so the LED line is stored
        // before the switch line below.
        LineBuilder line(v);
        line("  ");
        for (int i = 0; i < sl::kLeds; ++i) {
            std::string looks = sl::looks(p.leds[static_cast<std::size_t>(i)]);
            line(format("LED %d ", i + 1));
            line(looks, led_look(looks), format("led %d", i + 1));
            // Fills each LED's word to 12 columns: "on" gets 10 blanks, "fast blink" gets 2. The
            // subtraction is unsigned, so it relies on words of at most 12 characters.
            if (i + 1 < sl::kLeds)
                line(std::string(12 - looks.size(), ' '));
        }
    }
    // Whether the button is down depends on the current time as well as the stored panel, since a
    // tap holds it only until a set moment.
    bool down = sl::button_down(p, sl::now_ms());
    add(v)("  switch ")(pad(switch_text(p.switch_position), 10), Look::plain, "switch")("button ")(
        down ? "pressed" : "released", down ? Look::good : Look::plain, "button");
}

// ---- PLC runtime figures ----------------------------------------------------------------------

// The figures file: at most 64 KiB of a regular file, read without waiting (a pipe or device
// planted there is not opened for long) and without following a link at its last component.
std::optional<std::string> read_figures(const std::string& path)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    struct stat st;
    std::string text;
    // The type is checked on the open descriptor, not on the path, so the file that was checked is
    // the file that is read even if the path is replaced meanwhile.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        char buf[4096];
        // The size is tested before each read; with full reads the loop ends after 16 of them, at
        // 65536 bytes.
        while (text.size() < 65536) {
            ssize_t n = ::read(fd, buf, sizeof buf);
            // A read interrupted by a signal is repeated. Any other error ends the loop like end
            // of file, and the text read so far is still used.
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            text.append(buf, static_cast<std::size_t>(n));
        }
    } else {
        ::close(fd);
        return std::nullopt;
    }
    ::close(fd);
    // An empty file gives an empty string, not nullopt, so `plc` then shows its lines with "-" for
    // the figures instead of reporting that there are none.
    return text;
}

// The runtime's figures split into words. The counters are kept apart in a vector because many
// lines share the key "counter" and their order in the file is the order shown.
struct Figures {
    std::map<std::string, std::vector<std::string>> values; // first value line of each key
    std::vector<std::pair<std::string, std::string>> counters; // "counter NAME COUNT" lines
};

Figures parse_figures(const std::string& text)
{
    Figures f;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string key, w;
        // A blank line has no first word and is skipped.
        if (!(words >> key))
            continue;
        std::vector<std::string> rest;
        while (words >> w)
            rest.push_back(w);
        // A counter line needs a name and a count; one with fewer words is dropped, and words
        // after the count are ignored.
        if (key == "counter") {
            if (rest.size() >= 2)
                f.counters.emplace_back(rest[0], rest[1]);
        } else if (!f.values.count(key)) {
            // The key maps to the words after it: "cycle_us 10 8 9 15" gives the four words 10, 8,
            // 9, 15. A key that stands alone is stored with an empty list, so it still counts as
            // present.
            f.values[key] = rest;
        }
    }
    return f;
}

// Gives "-" for a missing key as well as for a line with too few words, so `plc` can ask for any
// figure without checking first.
std::string word(const Figures& f, const std::string& key, std::size_t i = 0)
{
    auto it = f.values.find(key);
    if (it == f.values.end() || i >= it->second.size())
        return "-";
    return it->second[i];
}

// Signal 0 delivers nothing and only tests whether the process exists. EPERM also means yes: the
// process is there but belongs to someone else.
bool process_alive(const std::string& pid_text)
{
    char* end = nullptr;
    errno = 0;
    long pid = std::strtol(pid_text.c_str(), &end, 10);
    // The whole text must be a number, so the "-" of a missing pid counts as not alive. Zero and
    // negative values are refused because kill would take them as process groups.
    if (errno || end == pid_text.c_str() || *end || pid <= 0)
        return false;
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

void plc(View& v, const Board& board)
{
    heading(v, "PLC");
    std::optional<std::string> text = read_figures(figures_path(board));
    if (!text) {
        add(v)("  no runtime figures (var/run/rts.status)");
        return;
    }
    Figures f = parse_figures(*text);
    std::string state = word(f, "state");
    std::string pid = word(f, "pid");
    bool alive = process_alive(pid);
    // The process test comes first: a file that still says "running" after its process has ended
    // is shown as bad, not good.
    Look state_look = !alive ? Look::bad : state == "running" ? Look::good : state == "error" ? Look::bad : Look::plain;
    // When the process is gone the state reads, for instance, "running (runtime gone)". That is
    // longer than the 11 columns, so `pad` just adds two blanks.
    add(v)("  runtime  ")(pad(word(f, "name"), 10), Look::plain, "plc name")(
        pad(alive ? state : state + " (runtime gone)", 11), state_look, "plc state")("pid ")(
        pad(pid, 7), Look::plain, "plc pid")("period ")(word(f, "period_ms") + " ms", Look::plain, "plc period");
    // Overruns are marked bad unless the count is exactly "0" or absent; the comparison is on
    // text, not on a number.
    add(v)("  cycles   ")(word(f, "cycles"), Look::plain, "plc cycles")("  overruns ")(word(f, "overruns"),
        word(f, "overruns") == "0" || word(f, "overruns") == "-" ? Look::plain : Look::bad, "plc overruns");
    // The words of "cycle_us" are taken in the order last, min, mean, max. "jitter_us" below has
    // no min, so its word 1 is the mean.
    add(v)("  cycle us last ")(word(f, "cycle_us", 0), Look::plain, "plc cycle last")("  min ")(word(f, "cycle_us", 1),
        Look::plain, "plc cycle min")("  mean ")(word(f, "cycle_us", 2), Look::plain, "plc cycle mean")("  max ")(
        word(f, "cycle_us", 3), Look::plain, "plc cycle max");
    add(v)("  jitter us last ")(word(f, "jitter_us", 0), Look::plain, "plc jitter last")("  mean ")(
        word(f, "jitter_us", 1), Look::plain, "plc jitter mean")("  max ")(
        word(f, "jitter_us", 2), Look::plain, "plc jitter max");
    for (const auto& [name, count] : f.counters)
        add(v)("  counter  ")(pad(name, 10))(count, Look::plain, "plc counter " + name);
    // Tests for the key itself, since `word` would return "-" and show a fault line on a board
    // without one.
    if (f.values.count("fault"))
        add(v)("  fault    bus ")(word(f, "fault", 0) + " code " + word(f, "fault", 1), Look::bad, "plc fault");
}

// ---- Board watchdog ---------------------------------------------------------------------------

void board_watchdog(View& v, Board& board)
{
    heading(v, "board watchdog");
    fwsim::watchdog::Status s = fwsim::watchdog::status(board);
    // Triggers and stops are each the sum of the cpu and ext counts, so the view does not tell
    // which of the two a change came from.
    add(v)("  ")(s.armed ? "armed" : "not armed", s.armed ? Look::good : Look::plain, "wd armed")(
        format("  time-out %" PRIu32 " ms  triggers ", fwsim::watchdog::timeout_ms(board)))(
        std::to_string(s.cpu_triggers + s.ext_triggers), Look::plain, "wd triggers")("  stops ")(
        std::to_string(s.cpu_stops + s.ext_stops), Look::plain, "wd stops")("  resets ")(
        std::to_string(s.resets), s.resets ? Look::bad : Look::plain, "wd resets");
}

// ---- Buses ------------------------------------------------------------------------------------

void bus_line(View& v, const unsigned char* d, unsigned bus)
{
    // `d` is the start of this bus's own block in the I/O image, and the kBus... offsets count
    // from there.
    std::uint32_t state = sio::get32(d + kBusState), enabled = sio::get32(d + kBusEnabled);
    std::uint32_t reinit = sio::get32(d + kBusReInitState), cmd = sio::get32(d + kBusCmd);
    std::uint32_t ctrl = sio::get32(d + kBusCtrlBits);
    std::string id = format("bus %u", bus);
    // Any state other than running or 32768 is shown as failed, with the raw state followed by the
    // result code that bus_result derives from it. Re-initialising has its own text but shares the
    // bad look below.
    std::string st = state == kStateRunning ? "running"
        : state == 32768                    ? "re-initialising"
                                            : format("failed %" PRIu32 " (%d)", state, fw::io::bus_result(state));
    Look look = state == kStateRunning ? Look::good : Look::bad;
    std::string ri = reinit == kReInitIdle ? "idle" : reinit == kReInitRequested ? "requested" : std::to_string(reinit);
    std::string wd;
    Look wd_look = Look::plain;
    // Expired is tested before running, so a block with both bits set shows as expired.
    if (ctrl & kCtrlWatchdogExpired) {
        wd = "expired";
        wd_look = Look::bad;
    } else if (ctrl & kCtrlWatchdogRunning) {
        wd = format("running %" PRIu32 "/%" PRIu32, sio::get32(d + kBusWdCounter), sio::get32(d + kBusWdTime));
        wd_look = Look::good;
    } else {
        wd = "off";
    }
    // The target is stored first, which makes size() - 1 its index for the line built next.
    v.targets.push_back({ Target::Kind::bus, bus, 0, 0, 0, false });
    // An enabled bus still gets the "enabled" segment, with empty text. Its id therefore exists in
    // both states, and a change between them can be noticed.
    add(v, static_cast<int>(v.targets.size() - 1))("  ")(format("bus %u  ", bus))(pad(st, 18), look, id + " state")(
        enabled ? "" : "disabled  ", Look::bad, id + " enabled")("re-init ")(pad(ri, 10), Look::plain, id + " reinit")(
        "command ")(pad(std::to_string(cmd), 5), Look::plain, id + " cmd")("I/O watchdog ")(wd, wd_look, id + " wd");
}

void channel_line(View& v, const unsigned char* image, const sio::ModuleSlot& m, bool output, std::size_t i)
{
    const sio::ChannelSlot& c = output ? m.outputs[i] : m.inputs[i];
    const sio::ChannelType* type = sio::channel_type(c.type);
    // A type the table does not know gives a null pointer; the channel then counts as not digital
    // and is shown in decimal.
    bool digital = type && type->family == "digital";
    std::string id = format("io %d %s %zu", m.number, output ? "out" : "in", i + 1);
    int target = -1;
    // Only inputs of 1 to 4 bytes can be selected. Outputs and wider inputs are drawn with target
    // -1, so the keys pass over them.
    if (!output && c.value_bytes >= 1 && c.value_bytes <= 4) {
        v.targets.push_back(
            { Target::Kind::input, m.bus, m.number, static_cast<unsigned>(i + 1), c.value_bytes, digital });
        target = static_cast<int>(v.targets.size() - 1);
    }
    LineBuilder line(v, target);
    line("  ")(format("    %-3s %-2zu %s  ", output ? "out" : "in", i + 1, hex_value(c.type, 2).c_str()));
    // A channel without a value width is shown as raw data, at most 8 bytes: 20 bytes of data give
    // 8 in hex and then " +12 bytes". The return also skips the default.
    if (c.value_bytes == 0) {
        std::size_t shown = c.data_bytes < 8 ? c.data_bytes : 8;
        std::string h = hex(image + c.data, shown);
        if (c.data_bytes > shown)
            h += format(" +%zu bytes", c.data_bytes - shown);
        line(h, Look::plain, id);
        return;
    }
    std::uint64_t value = sio::get_value(image + c.data, c.value_bytes);
    line(hex_value(value, c.value_bytes), Look::plain, id);
    if (digital)
        line("  ")(
            bit_string(value, c.value_bytes), Look::plain, id + " bits", static_cast<unsigned>(8 * c.value_bytes));
    else
        line(format("  %" PRIu64, value), Look::plain, id + " decimal");
    // The default lies directly behind the value and has the same width: for a 2-byte value at
    // offset `data` it is read from `data` + 2.
    if (c.has_default)
        line("  default ")(hex_value(sio::get_value(image + c.data + c.value_bytes, c.value_bytes), c.value_bytes),
            Look::plain, id + " default");
}

void buses(View& v, const Board& board, const std::vector<unsigned>& only)
{
    heading(v, "buses");
    // The layout is read outside the try below, so a failure here leaves this function and is
    // reported by `build_view`; only a failing image gets the "no I/O image" line.
    sio::ImageLayout layout = sio::board_layout(board);
    sio::Mapping image;
    try {
        image = sio::Mapping(sio::image_path(board), kImageSize);
    } catch (const std::exception& e) {
        add(v)(std::string("  no I/O image: ") + e.what(), Look::bad);
        return;
    }
    for (const sio::BusSlot& bs : layout.buses) {
        // An empty list means no restriction, so each bus in the layout is shown.
        if (!only.empty() && std::find(only.begin(), only.end(), bs.bus) == only.end())
            continue;
        bus_line(v, image.data() + bus_offset(bs.bus), bs.bus);
        for (const sio::ModuleSlot& m : bs.modules) {
            add(v)("  ")(format("  module %-4d %s  %s", m.number, hex_value(m.type, 2).c_str(), m.name.c_str()));
            for (std::size_t i = 0; i < m.inputs.size(); ++i)
                channel_line(v, image.data(), m, false, i);
            for (std::size_t i = 0; i < m.outputs.size(); ++i)
                channel_line(v, image.data(), m, true, i);
        }
    }
}

// ---- AS-Interface -----------------------------------------------------------------------------

void asi(View& v, const Board& board)
{
    heading(v, "AS-Interface");
    sio::Mapping shm, dpm;
    // Both mappings are needed: if either fails, the section consists of this one message.
    try {
        shm = sio::Mapping(sio::asi_shm_path(board), kAsiShmSize);
        dpm = sio::Mapping(sio::asi_master_path(board), kAsiMasterSize);
    } catch (const std::exception&) {
        add(v)("  no AS-Interface master on this board");
        return;
    }
    const unsigned char* m = dpm.data();
    const unsigned char* s = shm.data();
    std::uint32_t ready = sio::get32(s + kAsiReady), ctrl = sio::get32(s + kAsiWdCtrl);
    // Only the high four bits of the first input byte hold the status shown here; the low four are
    // masked off, and anything left counts as bad.
    unsigned status = m[kDpmInputs] & 0xF0;
    std::string wd = (ctrl & kCtrlWatchdogExpired) ? "expired"
        : (ctrl & kCtrlWatchdogRunning)
        ? format("running %" PRIu32 "/%" PRIu32, sio::get32(s + kAsiWdCounter), sio::get32(s + kAsiWdTime))
        : "off";
    add(v)("  master  ready ")(std::to_string(ready), ready == 1 ? Look::good : Look::bad, "asi ready")("  status ")(
        format("0x%02X", status), status ? Look::bad : Look::plain, "asi status")("  watchdog ")(
        wd, (ctrl & kCtrlWatchdogExpired) ? Look::bad : Look::plain, "asi wd");
    bool any = false;
    for (unsigned n = 1; n <= 62; ++n) {
        auto bit = [&](std::size_t t) { return (m[bitmap_byte(t, n)] & bitmap_mask(n)) ? 1 : 0; };
        auto nib = [&](const unsigned char* base, std::size_t t) {
            return (base[nibble_byte(t, n)] >> nibble_shift(n)) & 0xFu;
        };
        int a = bit(kDpmBitmapA), b = bit(kDpmBitmapB), c = bit(kDpmBitmapC);
        // Outputs and defaults are stored inverted, inputs are not. A stored output nibble of 0xF
        // means all off and gives 0; a stored 0xA gives 5. The mask removes the upper bits that ~
        // sets.
        unsigned in = nib(m, kDpmInputs), out = ~nib(m, kDpmOutputs) & 0xFu, def = ~nib(s, kAsiDefaults) & 0xFu;
        // A slave in none of the bitmaps and with all nibbles 0 is left out, so which slaves are
        // listed, and their target indexes, can differ from one view to the next.
        if (!a && !b && !c && !in && !out && !def)
            continue;
        if (!any)
            add(v)("  slave   A B C  in    out   default");
        any = true;
        std::string id = format("asi %u", 1000 + n);
        // The target's `channel` holds the index 1-62, while the screen and the ids show 1000
        // more, so index 5 appears as 1005.
        v.targets.push_back({ Target::Kind::slave, 0, 0, n, 0, true });
        // bit_string yields 8 digits for one byte, and substr(4) keeps the low four: 5 becomes
        // "0101". Only the input segment passes a bit count, as only input bits can be flipped.
        add(v, static_cast<int>(v.targets.size() - 1))("  ")(format("%-7u ", 1000 + n))(format("%d %d %d  ", a, b, c),
            Look::plain, id + " bitmaps")(bit_string(in, 1).substr(4), Look::plain, id + " in", 4)("  ")(
            bit_string(out, 1).substr(4), Look::plain, id + " out")("  ")(
            bit_string(def, 1).substr(4), Look::plain, id + " default");
    }
    if (!any)
        add(v)("  no slaves");
}

// ---- Keys -------------------------------------------------------------------------------------

KeyResult flip_input(Board& board, const Target& t, unsigned bit)
{
    // The layout is read again for each key, so module and channel are checked anew: the target
    // comes from an earlier view, which the board may no longer match.
    sio::ImageLayout layout = sio::board_layout(board);
    const sio::ModuleSlot* m = layout.module(t.module);
    if (!m || t.channel == 0 || t.channel > m->inputs.size())
        return { false, false, format("module %d has no input %u", t.module, t.channel) };
    const sio::ChannelSlot& c = m->inputs[t.channel - 1];
    // Keeps the shift below inside the value: a 2-byte input accepts bits 0 to 15.
    if (bit >= 8 * c.value_bytes)
        return { false, false, format("input %d.%u has %zu bits", t.module, t.channel, 8 * c.value_bytes) };
    sio::Mapping image(sio::image_path(board), kImageSize);
    std::uint64_t v = sio::get_value(image.data() + c.data, c.value_bytes) ^ (std::uint64_t{ 1 } << bit);
    sio::put_value(image.data() + c.data, c.value_bytes, v);
    return { false, true,
        format("input %d.%u bit %u is %u", t.module, t.channel, bit, static_cast<unsigned>((v >> bit) & 1)) };
}

KeyResult step_input(Board& board, const Target& t, long long step)
{
    sio::ImageLayout layout = sio::board_layout(board);
    const sio::ModuleSlot* m = layout.module(t.module);
    if (!m || t.channel == 0 || t.channel > m->inputs.size())
        return { false, false, format("module %d has no input %u", t.module, t.channel) };
    const sio::ChannelSlot& c = m->inputs[t.channel - 1];
    // Shifting a 64-bit value by 64 is undefined, so 8 bytes need a case of their own. For 2 bytes
    // this gives 65535.
    std::uint64_t max = c.value_bytes >= 8 ? ~std::uint64_t{ 0 } : (std::uint64_t{ 1 } << (8 * c.value_bytes)) - 1;
    sio::Mapping image(sio::image_path(board), kImageSize);
    std::uint64_t v = sio::get_value(image.data() + c.data, c.value_bytes);
    // The value is treated as unsigned and stops at its limits instead of wrapping: 400 - 1000
    // gives 0, and for 2 bytes 65000 + 1000 gives 65535. Comparing with max - v avoids an overflow
    // in the sum.
    if (step < 0)
        v = v < static_cast<std::uint64_t>(-step) ? 0 : v - static_cast<std::uint64_t>(-step);
    else
        v = max - v < static_cast<std::uint64_t>(step) ? max : v + static_cast<std::uint64_t>(step);
    sio::put_value(image.data() + c.data, c.value_bytes, v);
    return { false, true, format("input %d.%u is %" PRIu64, t.module, t.channel, v) };
}

KeyResult flip_slave(Board& board, unsigned n, unsigned bit)
{
    if (bit > 3)
        return { false, false, format("slave %u has input bits 0-3", 1000 + n) };
    sio::Mapping dpm(sio::asi_master_path(board), kAsiMasterSize);
    // A reference into the mapped memory, so the assignment below changes the board at once. The
    // byte is wider than one slave's nibble, and the XOR touches only the chosen bit: shift 4 and
    // bit 2 flip bit 6.
    unsigned char& byte = dpm.data()[nibble_byte(kDpmInputs, n)];
    byte = static_cast<unsigned char>(byte ^ (1u << (nibble_shift(n) + bit)));
    unsigned now = (byte >> (nibble_shift(n) + bit)) & 1u;
    return { false, true, format("slave %u input bit %u is %u", 1000 + n, bit, now) };
}

KeyResult toggle_bus(Board& board, unsigned bus)
{
    sio::Mapping image(sio::image_path(board), kImageSize);
    unsigned char* d = image.data() + bus_offset(bus);
    // Only a running bus is made to fail. Any other state, including a re-initialisation in
    // progress, is set to running.
    if (sio::get32(d + kBusState) == kStateRunning) {
        sio::put32(d + kBusState, 128);
        return { false, true, format("bus %u failed (state 128)", bus) };
    }
    sio::put32(d + kBusState, kStateRunning);
    // Setting this to idle as well clears a re-initialisation request that was still open, so the
    // bus does not show as running with a request pending.
    sio::put32(d + kBusReInitState, kReInitIdle);
    return { false, true, format("bus %u runs again (state 1024)", bus) };
}

// A bus has 0 bits, so the left key cannot move the bit there. Inputs that are not digital report
// their width too, although their bits cannot be flipped.
unsigned target_bits(const Target& t)
{
    return t.kind == Target::Kind::input ? static_cast<unsigned>(8 * t.value_bytes)
        : t.kind == Target::Kind::slave  ? 4
                                         : 0;
}

} // namespace

std::string figures_path(const Board& board)
{
    return board.root() + "/var/run/rts.status";
}

Filter parse_sections(const std::string& list)
{
    // Starts with every section off, unlike a default Filter, so only the named ones show. An
    // empty list selects nothing. Names are not trimmed: "plc, asi" is refused because of the
    // blank.
    Filter f{ false, false, false, false, false, {} };
    std::istringstream in(list);
    std::string name;
    while (std::getline(in, name, ',')) {
        if (name == "panel")
            f.panel = true;
        else if (name == "plc")
            f.plc = true;
        else if (name == "watchdog")
            f.watchdog = true;
        else if (name == "buses")
            f.buses = true;
        else if (name == "asi")
            f.asi = true;
        else
            throw std::invalid_argument("unknown section \"" + name + "\" (panel, plc, watchdog, buses, asi)");
    }
    return f;
}

View build_view(Board& board, const Filter& filter)
{
    View v;
    // A section that cannot be read (a broken board description, say) says why; the others show.
    auto section = [&v](const char* title, auto&& fill) {
        // Remembers where the section starts, so that a failure can take back its lines and
        // targets together and no line is left pointing at a target that is gone.
        std::size_t lines = v.lines.size(), targets = v.targets.size();
        try {
            fill();
        } catch (const std::exception& e) {
            // Builders alive at the throw have already stored their partial lines while the stack
            // unwound; cutting back removes those too, along with the section's own heading.
            v.lines.resize(lines);
            v.targets.resize(targets);
            heading(v, title);
            add(v)(std::string("  cannot be read: ") + e.what(), Look::bad);
        }
    };
    // The sections appear in this fixed order, whatever order the list given to `parse_sections`
    // had.
    if (filter.panel)
        section("front panel", [&] { front_panel(v, board); });
    if (filter.plc)
        section("PLC", [&] { plc(v, board); });
    if (filter.watchdog)
        section("board watchdog", [&] { board_watchdog(v, board); });
    if (filter.buses)
        section("buses", [&] { buses(v, board, filter.only_buses); });
    if (filter.asi)
        section("AS-Interface", [&] { asi(v, board); });
    return v;
}

std::string text(const View& view)
{
    std::string out;
    for (const Line& l : view.lines) {
        std::string s;
        for (const Segment& p : l.parts)
            s += p.text;
        // Removes the padding that `pad` leaves at the end of a line; a line of nothing but blanks
        // becomes an empty one.
        while (!s.empty() && s.back() == ' ')
            s.pop_back();
        out += s;
        out += '\n';
    }
    return out;
}

std::string key_help()
{
    return "up/down select  left/right bit  space/0-9 flip  +/- step  b button  B hold  s switch  f fail bus  q quit";
}

KeyResult handle_key(Board& board, const View& view, Cursor& cursor, int key)
{
    // Null when the view has no targets or the cursor lies beyond the end, as can happen when a
    // newer view is shorter. The cases below that need a target test for this.
    const Target* t = cursor.target < view.targets.size() ? &view.targets[cursor.target] : nullptr;
    auto need_target = [&](const char* what) {
        return KeyResult{ false, false, std::string("select ") + what + " first" };
    };
    switch (key) {
    case 'q':
    case 'Q':
    case kKeyEscape:
        return { true, false, "" };
    case kKeyUp:
    case 'k':
        if (cursor.target > 0)
            --cursor.target;
        // The new target may have fewer bits than the old one, so the selection starts again at
        // bit 0.
        cursor.bit = 0;
        return {};
    case kKeyDown:
    case 'j':
        // Written as target + 1 because size() - 1 would wrap to a huge number for a view without
        // targets.
        if (cursor.target + 1 < view.targets.size())
            ++cursor.target;
        cursor.bit = 0;
        return {};
    case kKeyLeft:
    case 'h':
        if (t && cursor.bit + 1 < target_bits(*t))
            ++cursor.bit; // bits are drawn most significant first: left is the higher bit
        return {};
    case kKeyRight:
    case 'l':
        if (cursor.bit > 0)
            --cursor.bit;
        return {};
    case 'b': {
        sl::hold(board, kButtonTapMs);
        return { false, true, "button pressed" };
    }
    case 'B': {
        sl::Panel p = sl::read(board);
        if (sl::button_down(p, sl::now_ms())) {
            sl::release(board);
            return { false, true, "button released" };
        }
        sl::press(board);
        return { false, true, "button held down (B again releases it)" };
    }
    case 's': {
        std::int32_t now = sl::read(board).switch_position == 0 ? 1 : 0;
        sl::set_switch(board, now);
        return { false, true, "switch at " + switch_text(now) };
    }
    case 'f':
        // A slave's target carries no bus of its own (its `bus` is just 0), so it is refused here.
        // An input carries the bus of its module, and that whole bus fails.
        if (!t || t->kind == Target::Kind::slave)
            return need_target("a bus or an input");
        return toggle_bus(board, t->bus);
    case ' ':
        if (!t)
            return need_target("a bus, an input or a slave");
        if (t->kind == Target::Kind::bus)
            return toggle_bus(board, t->bus);
        if (t->kind == Target::Kind::slave)
            return flip_slave(board, t->channel, cursor.bit);
        // Buses and slaves have returned above, so only an input can get here.
        if (!t->digital)
            return { false, false, "not a digital input: + and - step it" };
        return flip_input(board, *t, cursor.bit);
    case '+':
    case '-':
        if (!t || t->kind != Target::Kind::input)
            return need_target("an input");
        if (t->digital)
            return { false, false, "a digital input: space and 0-9 flip its bits" };
        return step_input(board, *t, key == '+' ? 1000 : -1000);
    default:
        break;
    }
    if (key >= '0' && key <= '9') {
        if (!t || t->kind == Target::Kind::bus)
            return need_target("an input or a slave");
        unsigned bit = static_cast<unsigned>(key - '0');
        // Checked before the cursor moves, so a refused digit leaves the selection as it was. Bits
        // from 10 up have no digit key and are reached with left and then space.
        if (bit >= target_bits(*t))
            return { false, false, format("bit %u is beyond the selected item's %u bits", bit, target_bits(*t)) };
        // The cursor follows the digit, so a later space flips the same bit. It moves even if the
        // input then turns out not to be digital.
        cursor.bit = bit;
        if (t->kind == Target::Kind::slave)
            return flip_slave(board, t->channel, bit);
        if (!t->digital)
            return { false, false, "not a digital input: + and - step it" };
        return flip_input(board, *t, bit);
    }
    return { false, false, "keys: " + key_help() };
}

} // namespace fwsim::watch
