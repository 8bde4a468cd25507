// Several real processes at once, bounded in time and reaped: for tests of files that more than
// one process edits.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <vector>

namespace fwtest {

// Forks `count` children that each run work(index) and exit with its result (0 for success),
// all started together. Every child is killed after `seconds`; all are reaped. Gives the
// children's results in order (-1 for one that did not exit normally).
inline std::vector<int> run_concurrently(int count, const std::function<int(int)>& work, unsigned seconds = 30)
{
    std::fflush(nullptr);
    int gate[2];
    if (::pipe(gate) != 0)
        return std::vector<int>(count, -1);
    std::vector<pid_t> pids;
    for (int i = 0; i < count; ++i) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::alarm(seconds);
            ::close(gate[1]);
            char c;
            while (::read(gate[0], &c, 1) < 0) { // the start signal: the gate closes
            }
            ::close(gate[0]);
            ::_exit(work(i) & 0xFF);
        }
        pids.push_back(pid);
    }
    ::close(gate[0]);
    ::close(gate[1]); // all go
    std::vector<int> results;
    for (const pid_t pid : pids) {
        int status = 0;
        if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
            results.push_back(-1);
        else
            results.push_back(WEXITSTATUS(status));
    }
    return results;
}

} // namespace fwtest
