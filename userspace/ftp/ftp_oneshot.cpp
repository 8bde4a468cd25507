// One-call FTP transfers: connect to a dotted IPv4 address, log in (anonymously by default),
// transfer with a stall time-out, quit, and answer a code with the server's last reply.
#include "firmware/ftp.h"

#include "ftp/ftp_internal.h"

#include <mcheck.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" {
int nError = 0;
}

namespace {

// The password of anonymous logins, "user@host".
char anonymous_password[64];

bool missing(const char* text)
{
    return !text || !*text;
}

void copy_reply(FtpConnection* control, char* reply)
{
    make_response(FtpLastResponse(control), reply);
}

void install_timeout(FtpConnection* control)
{
    FtpOptions(FTP_OPT_CALLBACK, reinterpret_cast<long>(&mlv_select_timeout), control);
}

int check_transfer_args(char mode, const char* local, const char* remote, char* reply)
{
    if (reply)
        reply[0] = '\0';
    if (missing(local))
        return -7;
    if (missing(remote))
        return -8;
    if (mode != FTP_IMAGE && mode != FTP_ASCII)
        return -12;
    return 0;
}

// Connects, runs the transfer, quits. A download cut short by the time-out callback counts as
// failed even when the transfer functions reported success; a time-out after the transfer's
// closing reply (a server that never answers QUIT) still ends the call, but changes nothing.
template <class Transfer>
int one_call(
    const char* host, int port, const char* user, const char* password, char* reply, int failure, Transfer transfer)
{
    FtpConnection* control = nullptr;
    if (int r = Mlv_FtpConnect(host, port, user, password, reply, &control); r != 0)
        return r;
    install_timeout(control);
    if (!transfer(control)) {
        copy_reply(control, reply);
        FtpQuit(control);
        return failure;
    }
    const bool cut_short = nError != 0;
    FtpQuit(control);
    return cut_short ? failure : 0;
}

// The greeting and the login of a one-call function give up after one idle time (8 seconds)
// without an answer, as a failed connection or login; the flag behind the argument notes it.
int give_up(FtpConnection*, int, void* timed_out)
{
    if (timed_out)
        *static_cast<bool*>(timed_out) = true;
    return 0;
}

} // namespace

extern "C" int mlv_select_timeout(FtpConnection*, int, void*)
{
    std::printf("mlv_select_timeout\n");
    nError = 1;
    return 0;
}

extern "C" int check_ip(const char* text)
{
    if (missing(text))
        return -2;
    char work[80];
    std::size_t len = std::strlen(text);
    if (len >= sizeof work)
        return -3;
    std::memcpy(work, text, len + 1);
    int numeric = 0;
    char* save = nullptr;
    for (char* part = strtok_r(work, ".", &save); part; part = strtok_r(nullptr, ".", &save))
        if (mlv_isdigit(part))
            ++numeric;
    return numeric == 4 ? 0 : -3;
}

extern "C" int mlv_isdigit(const char* text)
{
    if (!text)
        return 0;
    for (; *text; ++text)
        if (*text < '0' || *text > '9')
            return 0;
    return 1;
}

extern "C" int make_response(const char* reply, char* buffer)
{
    if (!reply || !buffer)
        return -1;
    fw::ftp::copy_text(buffer, FTP_RESPONSE_SIZE, reply);
    if (char* lf = std::strrchr(buffer, '\n'))
        *lf = '\0';
    return 0;
}

extern "C" void mdbg_enable(void)
{
    mtrace();
    std::printf("Memory Debug Start\n");
}

extern "C" void mdbg_disable(void)
{
    muntrace();
    std::printf("Memory Debug Stop\n");
}

extern "C" int Mlv_FtpConnect(
    const char* host, int port, const char* user, const char* password, char* reply, FtpConnection** control)
{
    nError = 0;
    if (int r = check_ip(host); r != 0)
        return r;
    if (missing(user))
        user = "anonymous";
    if (missing(password)) {
        char name[64];
        if (::gethostname(name, sizeof name) != 0)
            return -11;
        name[sizeof name - 1] = '\0';
        const char* login = std::getenv("USER");
        if (login) {
            // Cut to the 63 characters that the text holds.
            if (std::snprintf(anonymous_password, sizeof anonymous_password, "%s@%s", login, name) < 0)
                anonymous_password[0] = '\0';
            password = anonymous_password;
        } else {
            password = "";
        }
    }
    if (port < 1)
        port = 21;
    char address[96];
    std::snprintf(address, sizeof address, "%s:%d", host, port);
    FtpConnection* c = nullptr;
    if (!fw::ftp::connect_control(address, &c, give_up))
        return -4;
    bool timed_out = false;
    c->callback_arg = &timed_out;
    if (!FtpLogin(user, password, c)) {
        copy_reply(c, reply);
        if (timed_out) // a server that did not answer gets no second idle time for QUIT
            c->idle_time = {};
        FtpQuit(c);
        return -5;
    }
    // The connection is handed over as FtpConnect makes it.
    FtpOptions(FTP_OPT_CALLBACK, 0, c);
    c->callback_arg = nullptr;
    if (!control) {
        FtpQuit(c);
        return 0;
    }
    *control = c;
    return 0;
}

extern "C" int Mlv_FtpGet(const char* host, int port, const char* user, const char* password, char mode,
    const char* local, const char* remote, char* reply)
{
    if (int r = check_transfer_args(mode, local, remote, reply); r != 0)
        return r;
    return one_call(
        host, port, user, password, reply, -6, [&](FtpConnection* c) { return FtpGet(local, remote, mode, c); });
}

extern "C" int Mlv_FtpPut(const char* host, int port, const char* user, const char* password, char mode,
    const char* local, const char* remote, char* reply)
{
    if (int r = check_transfer_args(mode, local, remote, reply); r != 0)
        return r;
    return one_call(
        host, port, user, password, reply, -6, [&](FtpConnection* c) { return FtpPut(local, remote, mode, c); });
}

extern "C" int Mlv_FtpDir(const char* host, int port, const char* user, const char* password, const char* remote,
    const char* local, char* reply)
{
    FtpConnection* control = nullptr;
    if (int r = Mlv_FtpConnect(host, port, user, password, reply, &control); r != 0)
        return r;
    install_timeout(control);
    if (!FtpDir(local, remote, control)) {
        copy_reply(control, reply);
        FtpQuit(control);
        return -9;
    }
    FtpQuit(control);
    return 0;
}
