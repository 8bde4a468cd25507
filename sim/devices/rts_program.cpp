// The reference runtime's place on a standard board: its default program (the conveyor of
// tools/rts/conveyor.ini, compiled in) at "/flash/local/etc/rts.ini", where rts looks without an
// argument, and "/var/run/" for its PID file and figures.
#include "core/board.h"
#include "core/device.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>

extern "C" const char fwsim_default_rts_program[];

namespace fwsim {
namespace {

void create(Board& board)
{
    std::filesystem::create_directories(board.root() + "/flash/local/etc");
    std::filesystem::create_directories(board.root() + "/var/run");
    write_text_atomic(board.root() + "/flash/local/etc/rts.ini", fwsim_default_rts_program);
}

RegisterBoardFiles registered(create);

} // namespace
} // namespace fwsim
