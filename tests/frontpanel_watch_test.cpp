// fwctl switch --watch whose output cannot be written (a full device here; a pipe nobody reads
// any more in a process that ignores SIGPIPE, as many services do, is the same): the watch ends
// with a failure instead of polling without end.
#include "core/board.h"
#include "fwtest.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <string>

namespace {

TEST(SwitchWatch, EndsWhenItsOutputCannotBeWritten)
{
    fwtest::TempRoot root;
    fwsim::Board board;
    board.init();
    // A device node of our own that answers every write with ENOSPC (the system's "full" device).
    const std::string full = root.file("full");
    ASSERT_EQ(::mknod(full.c_str(), S_IFCHR | 0600, makedev(1, 7)), 0);
    const std::string rc_file = root.file("watch.rc"), err_file = root.file("watch.err");
    // Bounded by timeout (exit 124) should the watch not notice.
    std::string command = "timeout 30 " + fwtest::program_command("fwsim") + " run -- "
        + fwtest::program_command("fwctl") + " switch --watch --interval 5 1<>" + full + " 2>" + err_file
        + "; echo $? >" + rc_file;
    fwtest::run_command(command);
    EXPECT_EQ(fwtest::read_file(rc_file), "1\n");
    EXPECT_EQ(fwtest::read_file(err_file), "fwctl: writing the output failed: No space left on device\n");
}

} // namespace
