// The "/proc" snapshot of a simulated board: what the kernel of a controller shows there, as plain
// files below root/proc, so that gathering on a simulated board reads the board's files and not
// the PC's. Also the count of file-system flushes (see sim/interpose/sync.cpp).
#include "devices/gather.h"

#include "core/device.h"

#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

namespace fwsim {
namespace proc {
namespace {

// One file of the snapshot, with its path relative to the board's proc folder. The path needs its
// leading slash because path() joins the parts without adding one. The text is passed on as a C
// string, so it would end at an embedded zero byte.
struct Entry {
    const char* path;
    const char* text;
};

// Folders first, in the order they are made.
constexpr const char* kFolders[]
    = { "", "/driver", "/driver/molvane", "/driver/molvane/ebus", "/rtai", "/sysvipc", "/net", "/net/stat", "/1" };

// The folder of every entry must also appear in kFolders, since writing the files creates no
// folders.
constexpr Entry kFiles[] = {
    { "/driver/molvane/version", "molvane drivers 3.4.2\n" },
    { "/driver/molvane/ebus/status", "bus 1: state 1024 (running), 4 modules\nbus 2: state 0 (absent)\n" },
    { "/driver/molvane/ebus/errors", "bus 1: 0 timeouts, 0 crc errors\n" },
    { "/cmdline", "console=ttyS0,115200 root=/dev/mtdblock2 rootfstype=jffs2 ro\n" },
    { "/rtai/version", "RTAI 3.8 (ppc)\n" },
    { "/rtai/scheduler", "RTAI LXRT real time scheduler\ncalibrated cpu frequency 66000000 Hz\n" },
    { "/rtai/shm", "Name        Size  Users\nEBUS-SPI-SHM 65536 1\n" },
    { "/version",
        "Linux version 2.6.33-rt (build@factory) (gcc version 4.3.3) #1 PREEMPT Tue Mar 17 14:05:09 CET 2009\n" },
    { "/uptime", "3605.42 3570.17\n" },
    { "/meminfo",
        "MemTotal:          61440 kB\nMemFree:           28712 kB\nBuffers:            1024 kB\n"
        "Cached:            12288 kB\n" },
    { "/interrupts", "           CPU0\n 16:     360512   CPM PIC   timer\n 20:       8311   CPM PIC   ebus-spi\n" },
    { "/mounts",
        "rootfs / rootfs rw 0 0\n/dev/mtdblock2 / jffs2 ro 0 0\n/dev/mtdblock4 /flash jffs2 rw 0 0\n"
        "tmpfs /tmp tmpfs rw 0 0\n" },
    { "/devices",
        "Character devices:\n  1 mem\n  4 tty\n 90 mtd\n150 rtai_shm\n240 eeprom\n241 led\n"
        "242 diag\n243 pram\n" },
    { "/modules",
        "molvane_ebus 41216 1 - Live 0xc9040000\nmolvane_diag 8192 0 - Live 0xc9030000\n"
        "rtai_hal 36864 2 - Live 0xc9000000\n" },
    { "/sysvipc/msg", "       key      msqid perms      cbytes       qnum lspid lrpid   uid   gid\n" },
    { "/sysvipc/sem",
        "       key      semid perms      nsems   uid   gid\n   5568038          0   666          2     0     0\n" },
    { "/sysvipc/shm", "       key      shmid perms       size  cpid  lpid nattch\n" },
    { "/net/dev", "Inter-|   Receive\n face |bytes    packets\n    lo:    2048      16\n  eth0:  918273    4711\n" },
    { "/net/route", "Iface\tDestination\tGateway \tFlags\neth0\t0000A8C0\t00000000\t0001\n" },
    { "/net/arp", "IP address       HW type     Flags       HW address            Mask     Device\n" },
    { "/net/stat/rt_cache", "entries  in_hit\n00000004  0000002a\n" },
    { "/1/status", "Name:\tinit\nState:\tS (sleeping)\nPid:\t1\n" },
    { "/1/cmdline", "init" },
    // Never read by gathering: the kernel's message stream and its memory image.
    { "/kmsg", "<6>kmsg must not be read\n" },
    { "/kcore", "kcore must not be read\n" },
};

// Can run again on an existing board: existing folders are accepted, the files are written anew
// and the link is replaced.
void create(Board& board)
{
    // mkdir makes one level at a time, so a parent has to precede its children. The empty first
    // entry is the proc folder itself, on which all the others depend.
    for (const char* folder : kFolders)
        ::mkdir(path(board, folder).c_str(), 0755);
    for (const Entry& e : kFiles)
        write_text_atomic(path(board, e.path), e.text);
    ::unlink(path(board, "/self").c_str());
    // The target is relative, so the link stays within the board's folder even after that folder
    // is moved: proc/self/status leads to proc/1/status, which names init. The old link is removed
    // beforehand because symlink fails when the name already exists.
    if (::symlink("1", path(board, "/self").c_str()) != 0)
        throw std::runtime_error("cannot make " + path(board, "/self"));
}

// Nothing else here refers to create(), so the snapshot is made only through this registration.
RegisterBoardFiles registered(create);

} // namespace

// Pure concatenation: "/uptime" gives root/proc/uptime, an empty string gives the proc folder
// itself, and "uptime" without its slash would give root/procuptime.
std::string path(const Board& board, std::string_view relative)
{
    return board.root() + "/proc" + std::string(relative);
}

} // namespace proc

std::size_t sync_count(const Board& board)
{
    std::size_t n = 0;
    // The comparison adds 1 for each newline and 0 for any other character, so three complete
    // lines count as 3 and a last line without its newline is not counted.
    for (char c : read_text(board.state_path("syncs")))
        n += c == '\n';
    return n;
}

void clear_syncs(Board& board)
{
    // Keeps the removal from overlapping with other work done under the state lock. The count
    // restarts by deleting the record, and the result of unlink is ignored, so clearing twice does
    // no harm.
    StateLock lock(board);
    ::unlink(board.state_path("syncs").c_str());
}

} // namespace fwsim
