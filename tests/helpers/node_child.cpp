// node_child FD...: a program that tests start with exec, to see which descriptors of simulated
// nodes it inherited. For each FD it stores the event 0x7D000001 with the descriptor's number as
// its value and prints "FD RESULT", then "environment clean" when FWSIM_NODES was taken out of
// its environment.
#include "firmware/eventlogger.h"

#include <sys/ioctl.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        int fd = std::atoi(argv[i]);
        unsigned record[2] = { 0x7D000001u, static_cast<unsigned>(fd) };
        std::printf("%d %d\n", fd, ::ioctl(fd, DIAG_IOC_EVENTLOGGER_STORE, record));
    }
    if (std::getenv("FWSIM_NODES") == nullptr)
        std::printf("environment clean\n");
    return 0;
}
