// Helpers shared by the tests of the runtime's process support: the logger's output on a stream,
// and the simulator's system programs started as processes of their own.
#pragma once

#include "firmware/log.h"

#include "fwtest.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

namespace runtime_test {

// Everything the logger writes while `fn` runs, on a fresh stream; standard error is the log
// output afterwards. The threshold and errno are the caller's.
template <class F> std::string logged_on_stream(F&& fn)
{
    FILE* f = std::tmpfile();
    if (log_set_stream(f) != 0)
        return "(no stream)";
    fn();
    std::fflush(f);
    std::rewind(f);
    std::string text;
    for (int c; (c = std::fgetc(f)) != EOF;)
        text += static_cast<char>(c);
    log_to_stderr();
    std::fclose(f);
    return text;
}

// Starts `fwsim ARGS` (under the cross build's emulator) as a child and waits until `ready`, a
// path that the program creates once it serves, exists. The child's id, or -1 after 20 s.
inline pid_t start_fwsim(const std::string& args, const std::string& ready)
{
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        std::string cmd = "exec " + fwtest::program_command("fwsim") + " " + args;
        ::execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!fwtest::file_exists(ready)) {
        if (std::chrono::steady_clock::now() > deadline)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pid;
}

// fwctl ARGS through `fwsim run`, as a shell command line.
inline std::string fwctl_command(const std::string& args)
{
    return fwtest::program_command("fwsim") + " run -- " + fwtest::program_command("fwctl") + " " + args;
}

} // namespace runtime_test
