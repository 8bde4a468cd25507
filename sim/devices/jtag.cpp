// The JTAG port behind "/dev/jtag": the output lines TCK, TMS, TDI and the board's reset line,
// and a TAP controller (IEEE 1149.1) of one device behind them, with a 4-bit instruction
// register, a 32-bit IDCODE register (board description "jtag": {"idcode": "0x1A5C3E1F"}) and
// BYPASS.
//
// Requests (direction none, type 'h'): 0/1 TCK to 1/0, 2/3 TMS to 1/0, 4/5 TDI to 1/0, 6/7 the
// reset line to 1/0; read 8 (one byte): the line byte, with TDO at 0x20. On a rising TCK edge the
// controller samples TMS and TDI: Capture-DR loads the selected data register (the IDCODE, or
// BYPASS's 0), Capture-IR loads 0b0001, the Shift states shift TDI in at the top and the lowest
// bit out, Update-IR takes the instruction, and the state follows TMS. On a falling edge TDO
// takes the lowest bit of the register being shifted (1 outside the Shift states, as the line's
// pull-up gives). Test-Logic-Reset selects the IDCODE instruction. The reset line is only kept
// in the line byte.
//
// State (sim/jtag.json): the TAP state, the lines, the registers and the count of rising edges.
#include "core/device.h"
#include "devices/board_services_internal.h"

#include <cerrno>
#include <stdexcept>

namespace fwsim {

namespace {

enum Tap {
    kTestLogicReset,
    kRunTestIdle,
    kSelectDr,
    kCaptureDr,
    kShiftDr,
    kExit1Dr,
    kPauseDr,
    kExit2Dr,
    kUpdateDr,
    kSelectIr,
    kCaptureIr,
    kShiftIr,
    kExit1Ir,
    kPauseIr,
    kExit2Ir,
    kUpdateIr,
};

constexpr const char* kTapNames[] = { "Test-Logic-Reset", "Run-Test/Idle", "Select-DR-Scan", "Capture-DR", "Shift-DR",
    "Exit1-DR", "Pause-DR", "Exit2-DR", "Update-DR", "Select-IR-Scan", "Capture-IR", "Shift-IR", "Exit1-IR", "Pause-IR",
    "Exit2-IR", "Update-IR" };

// The next state for TMS 0 and TMS 1.
constexpr Tap kNext[16][2] = {
    { kRunTestIdle, kTestLogicReset }, // Test-Logic-Reset
    { kRunTestIdle, kSelectDr }, // Run-Test/Idle
    { kCaptureDr, kSelectIr }, // Select-DR-Scan
    { kShiftDr, kExit1Dr }, // Capture-DR
    { kShiftDr, kExit1Dr }, // Shift-DR
    { kPauseDr, kUpdateDr }, // Exit1-DR
    { kPauseDr, kExit2Dr }, // Pause-DR
    { kShiftDr, kUpdateDr }, // Exit2-DR
    { kRunTestIdle, kSelectDr }, // Update-DR
    { kCaptureIr, kTestLogicReset }, // Select-IR-Scan
    { kShiftIr, kExit1Ir }, // Capture-IR
    { kShiftIr, kExit1Ir }, // Shift-IR
    { kPauseIr, kUpdateIr }, // Exit1-IR
    { kPauseIr, kExit2Ir }, // Pause-IR
    { kShiftIr, kUpdateIr }, // Exit2-IR
    { kRunTestIdle, kSelectDr }, // Update-IR
};

constexpr unsigned char kTdi = 0x01, kTck = 0x02, kTms = 0x04, kTdo = 0x20, kReset = 0x40;
constexpr unsigned long kReadLines = 0x40016808ul;

struct Port {
    Tap state = kTestLogicReset;
    unsigned char lines = 0; // driven lines
    unsigned tdo = 1;
    unsigned instruction = jtag::kIdcodeInstruction;
    std::uint32_t ir_shift = 0;
    std::uint32_t dr_shift = 0;
    std::uint32_t edges = 0;
};

Port load(const Board& board)
{
    services::json s = services::load_state(board, services::jtag_state::kFile);
    Port p;
    unsigned state = s.value("state", 0u);
    p.state = static_cast<Tap>(state < 16 ? state : 0);
    p.lines = s.value("lines", static_cast<unsigned char>(0));
    p.tdo = s.value("tdo", 1u);
    p.instruction = s.value("instruction", jtag::kIdcodeInstruction);
    p.ir_shift = s.value("ir_shift", 0u);
    p.dr_shift = s.value("dr_shift", 0u);
    p.edges = s.value("edges", 0u);
    return p;
}

void store(Board& board, const Port& p)
{
    services::json s = { { "state", static_cast<unsigned>(p.state) }, { "lines", p.lines }, { "tdo", p.tdo },
        { "instruction", p.instruction }, { "ir_shift", p.ir_shift }, { "dr_shift", p.dr_shift },
        { "edges", p.edges } };
    services::store_state(board, services::jtag_state::kFile, s);
}

bool bypassed(const Port& p)
{
    return p.instruction != jtag::kIdcodeInstruction;
}

void rising_edge(const Board& board, Port& p)
{
    unsigned tdi = p.lines & kTdi ? 1 : 0;
    switch (p.state) {
    case kCaptureDr:
        p.dr_shift = bypassed(p) ? 0 : jtag::idcode(board);
        break;
    case kShiftDr:
        p.dr_shift = bypassed(p) ? tdi : (p.dr_shift >> 1) | (static_cast<std::uint32_t>(tdi) << 31);
        break;
    case kCaptureIr:
        p.ir_shift = 0x1;
        break;
    case kShiftIr:
        p.ir_shift = (p.ir_shift >> 1) | (tdi << (jtag::kIrLength - 1));
        break;
    default:
        break;
    }
    p.state = kNext[p.state][p.lines & kTms ? 1 : 0];
    if (p.state == kUpdateIr)
        p.instruction = p.ir_shift & ((1u << jtag::kIrLength) - 1);
    if (p.state == kTestLogicReset)
        p.instruction = jtag::kIdcodeInstruction;
    ++p.edges;
}

void falling_edge(Port& p)
{
    if (p.state == kShiftDr)
        p.tdo = p.dr_shift & 1;
    else if (p.state == kShiftIr)
        p.tdo = p.ir_shift & 1;
    else
        p.tdo = 1;
}

class JtagPort final : public Device {
public:
    std::string_view name() const override { return "jtag"; }

    std::vector<unsigned char> record(unsigned long, const void*) const override { return {}; }

    long ioctl(Board& board, OpenNode&, unsigned long request, void* arg) override
    {
        if ((request & 0xFFFFFF00ul) != 0x20006800ul && request != kReadLines) {
            errno = ENOTTY;
            return -1;
        }
        unsigned nr = request & 0xFF;
        if (request != kReadLines && nr > 7) {
            errno = ENOTTY;
            return -1;
        }
        if (request == kReadLines && arg == nullptr) {
            errno = EFAULT;
            return -1;
        }
        services::FamilyLock lock(board, "jtag");
        Port p = load(board);
        if (request == kReadLines) {
            *static_cast<unsigned char*>(arg) = static_cast<unsigned char>(p.lines | (p.tdo ? kTdo : 0));
            return 0;
        }
        static constexpr unsigned char kLine[] = { kTck, kTms, kTdi, kReset };
        unsigned char line = kLine[nr / 2];
        bool high = nr % 2 == 0;
        bool was_high = p.lines & line;
        p.lines = static_cast<unsigned char>(high ? p.lines | line : p.lines & ~line);
        if (line == kTck && high && !was_high)
            rising_edge(board, p);
        else if (line == kTck && !high && was_high)
            falling_edge(p);
        store(board, p);
        return 0;
    }
};

RegisterDevice<JtagPort> registered;

} // namespace

namespace jtag {

std::uint32_t idcode(const Board& board)
{
    services::json s = services::board_section(board, "jtag");
    auto it = s.find("idcode");
    if (it == s.end())
        return 0x1A5C3E1Fu;
    if (it->is_number_unsigned() && it->get<std::uint64_t>() <= 0xFFFFFFFFu)
        return static_cast<std::uint32_t>(it->get<std::uint64_t>());
    if (it->is_string()) {
        std::string text = it->get<std::string>();
        std::size_t used = 0;
        unsigned long long v = 0;
        try {
            v = std::stoull(text, &used, 16);
        } catch (const std::exception&) {
            used = 0;
        }
        if (used == text.size() && used > 0 && text[0] != '-' && v <= 0xFFFFFFFFull)
            return static_cast<std::uint32_t>(v);
    }
    throw std::runtime_error("sim/board.json: jtag.idcode must be a 32-bit number or a hexadecimal text");
}

Status status(const Board& board)
{
    Port p = load(board);
    Status st;
    st.state = kTapNames[p.state];
    st.instruction = p.instruction;
    st.lines = static_cast<unsigned char>(p.lines | (p.tdo ? kTdo : 0));
    st.edges = p.edges;
    return st;
}

} // namespace jtag
} // namespace fwsim
