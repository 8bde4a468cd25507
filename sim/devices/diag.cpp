// The diagnostic event log behind "/dev/diag". Stored events are kept in order with their time
// stamp; each open descriptor reads them from the oldest on, keeping its own position in the log
// (so reading the whole log costs one step per entry). A descriptor whose log was cleared since
// its last read goes on with the oldest event of the new log.
//
// Read entry record (16 bytes): code, value, time stamp (seconds since the epoch), then the number
// of entries that remain after this one. With no entry left the request fails with ENODATA.
#include "core/device.h"

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace fwsim {
namespace {

constexpr unsigned long kStore = 0x80084F00ul;
constexpr unsigned long kGetEntry = 0x40104F01ul;

class Diag final : public Device {
public:
    std::string_view name() const override { return "diag"; }

    long ioctl(Board& board, OpenNode& node, unsigned long request, void* arg) override
    {
        if (arg == nullptr && (request == kStore || request == kGetEntry)) {
            errno = EFAULT;
            return -1;
        }
        if (request == kStore) {
            std::uint32_t record[2];
            std::memcpy(record, arg, sizeof record);
            board.store_event(record[0], record[1]);
            return 0;
        }
        if (request == kGetEntry) {
            std::optional<Board::EventAt> at = board.event_at(node.cursor, node.mark);
            if (!at) {
                errno = ENODATA;
                return -1;
            }
            node.cursor = at->next;
            const Event& e = at->event;
            std::uint32_t record[4] = { e.code, e.value, e.time, static_cast<std::uint32_t>(at->remaining) };
            std::memcpy(arg, record, sizeof record);
            return 0;
        }
        errno = ENOTTY;
        return -1;
    }
};

RegisterDevice<Diag> registered;

} // namespace
} // namespace fwsim
