// The FTP client's control connection: connecting with a time-out, logging in, options and the
// simple commands.
#include "firmware/ftp.h"

#include "common/no_throw.h"
#include "common/unique_fd.h"
#include "ftp/ftp_internal.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

using fw::ftp::copy_text;
using fw::ftp::FtpCommand;

extern "C" {
FtpConnection* DefaultNetbuf = nullptr;
}

namespace {

// Bounds only the wait for the TCP connection itself; the name lookup before it and the greeting
// after it are not covered.
constexpr int kConnectSeconds = 10;

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// The port of "host:port" (a number, or a service name for tcp), or of the ftp service.
bool lookup_port(const std::string& port_text, bool given, in_port_t* port)
{
    // Text that starts with a digit is read as a number up to its first non-digit; any other text
    // after the colon, even none, goes to the service lookup below.
    if (given && !port_text.empty() && is_digit(port_text[0])) {
        unsigned long value = 0;
        for (std::size_t i = 0; i < port_text.size() && is_digit(port_text[i]); ++i) {
            value = value * 10 + static_cast<unsigned long>(port_text[i] - '0');
            // Checked after each digit, so value never grows past 65535 * 10 + 9 = 655359 and a
            // long run of digits cannot overflow it.
            if (value > 65535) {
                errno = EINVAL;
                std::perror("getservbyname");
                return false;
            }
        }
        *port = htons(static_cast<std::uint16_t>(value));
        return true;
    }
    // The entry's s_port is already in network byte order, so it is stored without the htons the
    // numeric branch needs.
    const servent* se = ::getservbyname(given ? port_text.c_str() : "ftp", "tcp");
    if (!se) {
        std::perror("getservbyname");
        return false;
    }
    *port = static_cast<in_port_t>(se->s_port);
    return true;
}

bool lookup_host(const std::string& host, in_addr* addr)
{
    if (::inet_aton(host.c_str(), addr))
        return true;
    addrinfo hints{};
    // Restricting the results to IPv4 is what makes the cast of the first result to sockaddr_in
    // valid.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (rc != 0 || !found) {
        // EAI_SYSTEM means the reason is in errno; gai_strerror explains the other codes.
        std::fprintf(stderr, "gethostbyname: %s\n", rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc));
        return false;
    }
    *addr = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
    ::freeaddrinfo(found);
    return true;
}

// Connects without blocking for longer than kConnectSeconds; the socket comes back blocking.
fw::UniqueFd connect_socket(const sockaddr_in& sin)
{
    fw::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        std::perror("socket");
        return {};
    }
    int on = 1;
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == -1) {
        std::perror("setsockopt");
        return {};
    }
    // With the socket non-blocking, connect returns at once with EINPROGRESS, and the wait below
    // sets the limit instead of the kernel's own, much longer one.
    if (mlvftp_setnonblocking(fd.get()) != 0)
        return {};
    int ret = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&sin), sizeof sin);
    if (ret == -1 && errno != EINPROGRESS) {
        // printf may change errno, so it is saved and put back for perror; the later error
        // branches do the same.
        int e = errno;
        std::printf("error in connect: ret 0 %i\n", ret);
        errno = e;
        std::perror("connect 1");
        return {};
    }
    int w = mlv_socktimeout(fd.get(), kConnectSeconds);
    if (w < 0) {
        int e = errno;
        std::printf("ftp: sock_timeout() error: %s\n", std::strerror(e));
        errno = e;
        std::perror("connect 2");
        return {};
    }
    if (w == 0) {
        std::printf("ftp: connection timed out\n");
        // A time-out is not a failed call and leaves no errno of its own, so one is set for perror
        // and the caller.
        errno = ETIMEDOUT;
        std::perror("connect 3");
        return {};
    }
    // Readiness only says that the attempt has ended: a refused connection wakes the wait too.
    // SO_ERROR tells the outcome, 0 meaning connected.
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) == -1) {
        int e = errno;
        std::printf("ftp: getsockopt() error: %s\n", std::strerror(e));
        errno = e;
        std::perror("connect 4");
        return {};
    }
    if (err != 0) {
        std::printf("ftp: connect() error: %s\n", std::strerror(err));
        errno = err;
        std::perror("connect 5");
        return {};
    }
    if (mlvftp_setblocking(fd.get()) != 0)
        return {};
    return fd;
}

} // namespace

namespace fw::ftp {

// Resolves the address, connects, then waits for the server's 2xx greeting. Gives 1 and sets *out
// only when all of that succeeded; on failure *out is left as it was.
int connect_control(const char* host, FtpConnection** out, FtpCallback greeting_callback)
{
    if (!host || !out)
        return 0;
    std::string name(host);
    std::string port_text;
    bool port_given = false;
    // "server:2121" becomes name "server" and port text "2121"; without a colon the port of the
    // ftp service is used.
    if (auto colon = name.find(':'); colon != std::string::npos) {
        port_text = name.substr(colon + 1);
        name.resize(colon);
        port_given = true;
    }
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    if (!lookup_port(port_text, port_given, &sin.sin_port) || !lookup_host(name, &sin.sin_addr))
        return 0;
    fw::UniqueFd fd = connect_socket(sin);
    if (!fd)
        return 0;
    FtpConnection* c = fw::ftp::allocate_connection(true);
    if (!c)
        return 0;
    // The record only borrows the descriptor for now. free_connection does not close sockets, so
    // when the greeting fails, fd closes it exactly once.
    c->socket = fd.get();
    c->direction = FTP_CONTROL;
    c->connection_mode = FTP_PASSIVE;
    c->idle_time.tv_sec = 8;
    c->idle_callback = greeting_callback;
    if (!fw::ftp::FtpReadReply('2', c)) {
        fw::ftp::free_connection(c);
        return 0;
    }
    // From here the record owns the socket, and FtpQuit or FtpClose closes it.
    fd.release();
    *out = c;
    return 1;
}

} // namespace fw::ftp

namespace {

bool is_control(const FtpConnection* c)
{
    return c && c->direction == FTP_CONTROL;
}

// "VERB argument" for an argument of at most `limit` characters.
bool path_command(const char* verb, const char* arg, std::size_t limit, char expected, FtpConnection* c)
{
    // The callers pair three-letter verbs with a limit of 250 and four-letter ones with 249, so
    // the longest command is 254 characters and fits cmd with its terminator.
    if (!arg || std::strlen(arg) > limit || !is_control(c))
        return false;
    char cmd[256];
    std::snprintf(cmd, sizeof cmd, "%s %s", verb, arg);
    return FtpCommand(cmd, expected, c);
}

// The reply text behind the code ("213 text" -> "text"), or "" for a shorter line.
const char* reply_text(const FtpConnection* c)
{
    return std::strlen(c->response) >= 4 ? c->response + 4 : "";
}

// Reads "%d %d" (code and number) of a reply; false unless both are there and fit an int.
bool two_numbers(const char* text, int* second)
{
    long v[2];
    const char* p = text;
    // The second round starts where the first number ended: "213 1024" gives 213, then 1024, and
    // only the latter is handed back.
    for (long& n : v) {
        char* end = nullptr;
        // strtol sets ERANGE on overflow but never clears errno, so an older value would look like
        // a failure.
        errno = 0;
        n = std::strtol(p, &end, 10);
        if (end == p || errno == ERANGE || n < INT_MIN || n > INT_MAX)
            return false;
        p = end;
    }
    *second = static_cast<int>(v[1]);
    return true;
}

} // namespace

extern "C" void FtpInit(void) { }

// connect_control builds std::string objects, which can throw; no_throw keeps that from the C
// caller, with 0 as the failure result.
extern "C" int FtpConnect(const char* host, FtpConnection** connection)
{
    return fw::no_throw(0, [&] { return fw::ftp::connect_control(host, connection, nullptr); });
}

extern "C" int FtpLogin(const char* user, const char* password, FtpConnection* control)
{
    if (!user || !password || !is_control(control))
        return 0;
    // "USER " or "PASS " plus 57 characters is 62, which fits cmd with its terminator.
    if (std::strlen(user) > 57 || std::strlen(password) > 57)
        return 0;
    if (std::strpbrk(user, "\r\n") || std::strpbrk(password, "\r\n"))
        return 0; // no USER whose PASS cannot follow
    char cmd[64];
    std::snprintf(cmd, sizeof cmd, "USER %s", user);
    int r = fw::ftp::exchange(cmd, '3', control);
    // Only r == 0 means a fresh reply was read; after -1 the response buffer may still hold an
    // older one, so its first digit is not consulted.
    if (r != 1)
        return r == 0 && control->response[0] == '2'; // logged in without a password
    std::snprintf(cmd, sizeof cmd, "PASS %s", password);
    return FtpCommand(cmd, '2', control);
}

// A data connection copies these settings from its control connection when it is opened, so a
// change made on the control connection affects later transfers, not one already running.
extern "C" int FtpOptions(int option, long value, FtpConnection* c)
{
    if (!c)
        return 0;
    switch (option) {
    case FTP_OPT_CONNMODE:
        if (value != FTP_PASSIVE && value != FTP_ACTIVE)
            return 0;
        c->connection_mode = static_cast<int>(value);
        return 1;
    case FTP_OPT_CALLBACK:
        // The C interface passes pointers through the long parameter, which requires a long at
        // least as wide as a pointer.
        c->idle_callback = reinterpret_cast<FtpCallback>(value);
        return 1;
    case FTP_OPT_IDLETIME:
        // The value is in milliseconds: 2500 becomes 2 s and 500000 µs.
        c->idle_time.tv_sec = value / 1000;
        c->idle_time.tv_usec = (value % 1000) * 1000;
        return 1;
    case FTP_OPT_CALLBACKARG:
        c->callback_arg = reinterpret_cast<void*>(value);
        return 1;
    case FTP_OPT_CALLBACKBYTES:
        c->callback_bytes = static_cast<int>(value);
        return 1;
    default:
        return 0;
    }
}

// Hands out the connection's own response buffer, not a copy: the next reply overwrites it, and it
// must not be used after the connection is closed.
extern "C" char* FtpLastResponse(FtpConnection* c)
{
    return is_control(c) ? c->response : nullptr;
}

extern "C" int FtpSite(const char* command, FtpConnection* control)
{
    return path_command("SITE", command, 249, '2', control);
}

// A reply of "215 UNIX Type: L8" gives "UNIX", cut to fit the buffer if needed.
extern "C" int FtpSysType(char* buffer, int size, FtpConnection* control)
{
    if (!buffer || size < 1 || !FtpCommand("SYST", '2', control))
        return 0;
    // Up to the first space; a reply without one gives its text with the line feed.
    copy_text(buffer, static_cast<std::size_t>(size), reply_text(control), " ");
    return 1;
}

extern "C" int FtpMkdir(const char* path, FtpConnection* control)
{
    return path_command("MKD", path, 250, '2', control);
}

extern "C" int FtpChdir(const char* path, FtpConnection* control)
{
    return path_command("CWD", path, 250, '2', control);
}

// Needs no is_control check of its own, since FtpCommand fails on anything but a control
// connection.
extern "C" int FtpCDUp(FtpConnection* control)
{
    return FtpCommand("CDUP", '2', control);
}

extern "C" int FtpRmdir(const char* path, FtpConnection* control)
{
    return path_command("RMD", path, 250, '2', control);
}

// Takes the text between the first two double quotes: 257 "/home" gives /home. A reply without a
// quote gives 0 and leaves the buffer untouched.
extern "C" int FtpPwd(char* buffer, int size, FtpConnection* control)
{
    if (!buffer || size < 1 || !FtpCommand("PWD", '2', control))
        return 0;
    const char* quote = std::strchr(control->response, '"');
    if (!quote)
        return 0;
    copy_text(buffer, static_cast<std::size_t>(size), quote + 1, "\"");
    return 1;
}

extern "C" int FtpSize(const char* path, int* size, char mode, FtpConnection* control)
{
    // The path is checked before TYPE goes out, so a path that SIZE cannot carry does not change
    // the server's transfer type.
    if (!path || !size || std::strlen(path) > 249 || std::strpbrk(path, "\r\n") || !is_control(control))
        return 0;
    char cmd[16];
    std::snprintf(cmd, sizeof cmd, "TYPE %c", mode);
    // TYPE comes first because a server's answer to SIZE depends on the transfer type; the type
    // stays set afterwards.
    if (!FtpCommand(cmd, '2', control) || !path_command("SIZE", path, 249, '2', control))
        return 0;
    // A size above INT_MAX counts as failure and leaves *size unchanged.
    return two_numbers(control->response, size);
}

extern "C" int FtpModDate(const char* path, char* buffer, int size, FtpConnection* control)
{
    if (!buffer || size < 1 || !path_command("MDTM", path, 249, '2', control))
        return 0;
    // The reply's text as it is, line feed included; always terminated within the buffer.
    copy_text(buffer, static_cast<std::size_t>(size), reply_text(control));
    return 1;
}

extern "C" int FtpRename(const char* old_path, const char* new_path, FtpConnection* control)
{
    if (!old_path || !new_path || std::strlen(old_path) > 249 || std::strlen(new_path) > 249)
        return 0;
    if (std::strpbrk(old_path, "\r\n") || std::strpbrk(new_path, "\r\n"))
        return 0; // no RNFR whose RNTO cannot follow
    // RNFR must be answered with 3xx, the server waiting for the new name; otherwise RNTO is not
    // sent.
    return path_command("RNFR", old_path, 249, '3', control) && path_command("RNTO", new_path, 249, '2', control);
}

extern "C" int FtpDelete(const char* path, FtpConnection* control)
{
    return path_command("DELE", path, 249, '2', control);
}

// Closes an open data connection first, then says QUIT and frees the record, so the caller's
// pointer is invalid afterwards.
extern "C" void FtpQuit(FtpConnection* control)
{
    if (!is_control(control))
        return;
    if (control->data)
        fw::ftp::close_data(control->data, false);
    // The result is ignored because the socket is closed whatever the server answers.
    FtpCommand("QUIT", '2', control);
    ::close(control->socket);
    fw::ftp::free_connection(control);
}
