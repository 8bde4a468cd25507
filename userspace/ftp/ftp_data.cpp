// The FTP client's data connections: opening them in passive or active mode, reading and
// writing with the line-end conversion of ASCII mode, closing, and whole-file transfers.
#include "firmware/ftp.h"

#include "common/unique_fd.h"
#include "ftp/ftp_internal.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <memory>

using fw::ftp::FtpCommand;
using fw::ftp::set_response;

namespace {

constexpr int kAcceptMillis = 30 * 1000;
constexpr std::size_t kFileBlock = 256 * 1024;

// Local or peer IPv4 address of a socket; false after perror(what).
bool socket_address(int fd, bool peer, sockaddr_in* sin, const char* what)
{
    socklen_t len = sizeof *sin;
    int r = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(sin), &len)
                 : ::getsockname(fd, reinterpret_cast<sockaddr*>(sin), &len);
    if (r == 0 && sin->sin_family != AF_INET) {
        errno = EAFNOSUPPORT;
        r = -1;
    }
    if (r != 0) {
        std::perror(what);
        return false;
    }
    return true;
}

void response_printf(FtpConnection* c, const char* fmt, int value)
{
    char text[FTP_RESPONSE_SIZE];
    std::snprintf(text, sizeof text, fmt, value);
    set_response(c, text);
}

// Creates the data connection's socket and record: connected to the server in passive mode, or
// listening (after PORT) in active mode.
FtpConnection* FtpOpenDataChannel(FtpConnection* control, char mode, int direction)
{
    if (!control || control->direction != FTP_CONTROL)
        return nullptr;
    if (direction != FTP_READ && direction != FTP_WRITE) {
        response_printf(control, "Invalid direction %d\n", direction);
        return nullptr;
    }
    if (mode != FTP_ASCII && mode != FTP_IMAGE) {
        response_printf(control, "Invalid mode %c\n", mode);
        return nullptr;
    }
    const bool passive = control->connection_mode != FTP_ACTIVE;
    sockaddr_in sin{};
    if (passive) {
        unsigned short port = 0;
        if (!FtpCommand("PASV", '2', control) || !fw::ftp::parse_pasv(control->response, &port))
            return nullptr;
        // The data connection goes to the server that the control connection reached; the
        // address in the reply is not trusted.
        if (!socket_address(control->socket, true, &sin, "getpeername"))
            return nullptr;
        sin.sin_port = htons(port);
    } else if (!socket_address(control->socket, false, &sin, "getsockname")) {
        return nullptr;
    }

    fw::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        std::perror("socket");
        return nullptr;
    }
    int on = 1;
    linger no_linger{ 0, 0 };
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == -1
        || ::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &no_linger, sizeof no_linger) == -1) {
        std::perror("setsockopt");
        return nullptr;
    }
    if (passive) {
        if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&sin), sizeof sin) == -1) {
            std::perror("connect");
            return nullptr;
        }
    } else {
        sin.sin_port = 0;
        if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&sin), sizeof sin) == -1) {
            std::perror("bind");
            return nullptr;
        }
        if (::listen(fd.get(), 1) == -1) {
            std::perror("listen");
            return nullptr;
        }
        if (!socket_address(fd.get(), false, &sin, "getsockname"))
            return nullptr;
        const auto* a = reinterpret_cast<const unsigned char*>(&sin.sin_addr);
        unsigned port = ntohs(sin.sin_port);
        char cmd[64];
        std::snprintf(cmd, sizeof cmd, "PORT %d,%d,%d,%d,%d,%d", a[0], a[1], a[2], a[3], static_cast<int>(port >> 8),
            static_cast<int>(port & 0xFF));
        if (!FtpCommand(cmd, '2', control))
            return nullptr;
    }

    FtpConnection* d = fw::ftp::allocate_connection(mode == FTP_ASCII);
    if (!d)
        return nullptr;
    d->socket = fd.release();
    d->direction = direction;
    d->connection_mode = control->connection_mode;
    d->idle_time = control->idle_time;
    d->callback_arg = control->callback_arg;
    d->callback_bytes = control->callback_bytes;
    if (control->idle_time.tv_sec || control->idle_time.tv_usec || control->callback_bytes)
        d->idle_callback = control->idle_callback;
    return d;
}

// Active mode: waits up to 30 seconds for the server to connect, or for its refusal on the
// control connection. Only a connection from the control connection's peer is taken: one from
// any other address is closed and the wait goes on, so that no other host can hand the client
// the data of a transfer.
bool FtpAcceptData(FtpConnection* data)
{
    FtpConnection* control = data->control;
    fw::UniqueFd listener(data->socket);
    data->socket = -1;
    sockaddr_in server{};
    socklen_t server_len = sizeof server;
    bool server_known = ::getpeername(control->socket, reinterpret_cast<sockaddr*>(&server), &server_len) == 0
        && server.sin_family == AF_INET;
    pollfd p[2] = { { listener.get(), POLLIN, 0 }, { control->socket, POLLIN, 0 } };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kAcceptMillis);
    for (;;) {
        bool listener_ready = false;
        if (control->available > 0) {
            // A reply already received (the server's refusal, in the same segment as its
            // preliminary reply) is answered at once, unless the connection is there as well.
            listener_ready = ::poll(p, 1, 0) > 0 && (p[0].revents & POLLIN);
        } else {
            auto left
                = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            int r = left.count() > 0 ? ::poll(p, 2, static_cast<int>(left.count())) : 0;
            if (r < 0) {
                set_response(control, std::strerror(errno));
                return false;
            }
            if (r == 0) {
                set_response(control, "timed out waiting for connection");
                return false;
            }
            listener_ready = p[0].revents != 0;
        }
        if (!listener_ready)
            break;
        sockaddr_in from{};
        socklen_t from_len = sizeof from;
        int s = ::accept4(listener.get(), reinterpret_cast<sockaddr*>(&from), &from_len, SOCK_CLOEXEC);
        if (s < 0) {
            set_response(control, std::strerror(errno));
            return false;
        }
        if (server_known && (from.sin_family != AF_INET || from.sin_addr.s_addr != server.sin_addr.s_addr)) {
            ::close(s);
            continue;
        }
        data->socket = s;
        return true;
    }
    listener.reset();
    fw::ftp::FtpReadReply('2', control);
    return false;
}

// Adds a successful read or write to the counters; false when the callback, called after the
// byte interval, answered 0.
// The counts run in 64 bits; the record's int fields and the callback get them as they fit an
// int, wrapping as unsigned 32-bit numbers.
int wrapped(unsigned long long count)
{
    return static_cast<int>(static_cast<std::uint32_t>(count));
}

bool count_bytes(FtpConnection* d, int n)
{
    d->total_bytes += static_cast<unsigned>(n);
    d->transferred = wrapped(d->total_bytes);
    if (!d->idle_callback || !d->callback_bytes)
        return true;
    d->bytes_since_interval += n;
    d->bytes_since_callback = wrapped(static_cast<unsigned long long>(d->bytes_since_interval));
    if (d->bytes_since_interval <= d->callback_bytes)
        return true;
    if (d->idle_callback(d, d->transferred, d->callback_arg) == 0) {
        d->stopped = 1;
        return false;
    }
    d->bytes_since_interval = 0;
    d->bytes_since_callback = 0;
    return true;
}

// ASCII upload of one call: LF becomes CR LF unless a CR came right before it, also when that
// CR ended the previous call. Nothing is held back: the call sends all it converted. The
// result is the count of input bytes sent (fewer when a readiness wait was given up), or -1
// when a send fell short.
int write_ascii(const unsigned char* in, int count, FtpConnection* d)
{
    char* out = d->buffer;
    int used = 0;
    int sent_input = 0; // input bytes whose converted form has been sent
    auto flush = [&](int which, int input_done) {
        bool gave_up = false;
        long w = fw::ftp::send_ready(d, out, static_cast<std::size_t>(used), &gave_up);
        if (gave_up)
            return 0;
        if (w != used) {
            std::printf("net_write(%d) returned %d, errno = %d\n", which, static_cast<int>(w), errno);
            return -1;
        }
        d->last_was_cr = out[used - 1] == '\r';
        used = 0;
        sent_input = input_done;
        return 1;
    };
    char last = d->last_was_cr ? '\r' : '\0';
    for (int x = 0; x < count; ++x) {
        char ch = static_cast<char>(in[x]);
        if (ch == '\n' && last != '\r') {
            if (used == fw::ftp::kBufSize) {
                if (int r = flush(1, x); r <= 0)
                    return r < 0 ? -1 : sent_input;
            }
            out[used++] = '\r';
        }
        if (used == fw::ftp::kBufSize) {
            if (int r = flush(2, x); r <= 0)
                return r < 0 ? -1 : sent_input;
        }
        out[used++] = last = ch;
    }
    if (used > 0) {
        if (int r = flush(3, count); r <= 0)
            return r < 0 ? -1 : sent_input;
    }
    return count;
}

// Moves a whole file (or a listing) between a local stream and the server.
int FtpTransfer(const char* local, const char* path, FtpConnection* control, int type, char mode)
{
    if (!control || control->direction != FTP_CONTROL)
        return 0;
    const bool upload = type == FTP_FILE_WRITE;
    char how[3] = { upload ? 'r' : 'w', mode == FTP_IMAGE ? 'b' : '\0', '\0' };
    // A file opened here reads and writes in large blocks (declared first: it outlives the
    // stream).
    std::unique_ptr<char, decltype(&std::free)> block(nullptr, &std::free);
    fw::UniqueFile owned;
    FILE* file = upload ? stdin : stdout;
    if (local) {
        owned = fw::UniqueFile(std::fopen(local, how));
        if (!owned) {
            set_response(control, std::strerror(errno));
            return 0;
        }
        file = owned.get();
        block.reset(static_cast<char*>(std::malloc(kFileBlock)));
        if (block)
            std::setvbuf(file, block.get(), _IOFBF, kFileBlock);
    }
    FtpConnection* data = nullptr;
    if (!FtpAccess(path, type, mode, control, &data))
        return 0;

    bool ok = true;
    int read_error = 0; // a local read error: its text is the one to report
    char chunk[fw::ftp::kBufSize];
    if (upload) {
        std::size_t n;
        while ((n = std::fread(chunk, 1, sizeof chunk, file)) > 0) {
            int w = FtpWrite(chunk, static_cast<int>(n), data);
            if (w < static_cast<int>(n)) {
                std::printf("short write: passed %d, wrote %d\n", static_cast<int>(n), w);
                ok = false;
                break;
            }
        }
        if (ok && std::ferror(file)) {
            // A local read error is no end of file: the server keeps a cut copy.
            read_error = errno;
            ok = false;
        }
    } else {
        int n;
        while ((n = FtpRead(chunk, sizeof chunk, data)) > 0) {
            if (std::fwrite(chunk, 1, static_cast<std::size_t>(n), file) != static_cast<std::size_t>(n)) {
                std::perror("localfile write");
                ok = false;
                break;
            }
        }
    }
    // A download is complete only once the local file holds it.
    if (!upload && std::fflush(file) != 0 && ok) {
        std::perror("localfile write");
        ok = false;
    }
    if (owned && owned.close() != 0 && !upload && ok) {
        std::perror("localfile write");
        ok = false;
    }
    // The server's closing reply tells whether it sent or stored everything.
    bool closed = FtpClose(data) == 1;
    if (read_error)
        set_response(control, std::strerror(read_error));
    return ok && closed;
}

} // namespace

namespace fw::ftp {

int close_data(FtpConnection* d, bool read_reply)
{
    if (d->socket >= 0) {
        ::shutdown(d->socket, SHUT_RDWR);
        ::close(d->socket);
    }
    FtpConnection* control = d->control;
    if (control && control->data == d)
        control->data = nullptr;
    free_connection(d);
    if (!control)
        return 1;
    return read_reply ? FtpReadReply('2', control) : 1;
}

} // namespace fw::ftp

extern "C" int FtpAccess(const char* path, int type, char mode, FtpConnection* control, FtpConnection** data)
{
    if (!control || control->direction != FTP_CONTROL || !data)
        return 0;
    if (!path && (type == FTP_FILE_READ || type == FTP_FILE_WRITE)) {
        set_response(control, "Missing path argument for file transfer\n");
        return 0;
    }
    // A path that no command can carry is refused before anything is sent.
    if (path && (std::strlen(path) > 250 || std::strpbrk(path, "\r\n")))
        return 0;
    char cmd[300];
    std::snprintf(cmd, sizeof cmd, "TYPE %c", mode);
    if (!FtpCommand(cmd, '2', control))
        return 0;
    const char* verb = nullptr;
    int direction = FTP_READ;
    switch (type) {
    case FTP_DIR:
        verb = "NLST";
        break;
    case FTP_DIR_VERBOSE:
        verb = "LIST";
        break;
    case FTP_FILE_READ:
        verb = "RETR";
        break;
    case FTP_FILE_WRITE:
        verb = "STOR";
        direction = FTP_WRITE;
        break;
    default:
        response_printf(control, "Invalid open type %d\n", type);
        return 0;
    }
    std::size_t len = std::strlen(verb);
    std::memcpy(cmd, verb, len + 1);
    if (path && *path) {
        std::size_t plen = std::strlen(path);
        if (len + 1 + plen > 255 || std::strpbrk(path, "\r\n"))
            return 0;
        cmd[len] = ' ';
        std::memcpy(cmd + len + 1, path, plen + 1);
    }
    FtpConnection* d = FtpOpenDataChannel(control, mode, direction);
    if (!d)
        return 0;
    *data = d;
    if (!FtpCommand(cmd, '1', control)) {
        fw::ftp::close_data(d, false);
        *data = nullptr;
        return 0;
    }
    control->data = d;
    d->control = control;
    if (control->connection_mode == FTP_ACTIVE && !FtpAcceptData(d)) {
        control->data = nullptr;
        d->control = nullptr;
        fw::ftp::close_data(d, false);
        *data = nullptr;
        return 0;
    }
    return 1;
}

extern "C" int FtpRead(void* buffer, int size, FtpConnection* data)
{
    // A transfer that the callback gave up stays given up: no second idle time.
    if (!data || data->direction != FTP_READ || !buffer || size <= 0 || data->stopped)
        return 0;
    int n;
    if (data->buffer) {
        // A line cut short by the callback comes back as a piece; the stop is kept (read_line).
        n = fw::ftp::read_line(static_cast<char*>(buffer), size, data, fw::ftp::LongLine::Pieces);
    } else {
        bool gave_up = false;
        n = static_cast<int>(fw::ftp::receive(data, buffer, static_cast<std::size_t>(size), &gave_up));
        if (gave_up)
            data->stopped = 1;
    }
    if (n <= 0)
        return 0;
    return count_bytes(data, n) ? n : 0;
}

extern "C" int FtpWrite(const void* buffer, int count, FtpConnection* data)
{
    if (!data || data->direction != FTP_WRITE || !buffer || count <= 0)
        return 0;
    int n;
    if (data->buffer) {
        n = write_ascii(static_cast<const unsigned char*>(buffer), count, data);
    } else {
        bool gave_up = false;
        n = static_cast<int>(fw::ftp::send_ready(data, buffer, static_cast<std::size_t>(count), &gave_up));
    }
    if (n <= 0)
        return 0;
    count_bytes(data, n);
    return n;
}

extern "C" int FtpClose(FtpConnection* connection)
{
    if (!connection)
        return 0;
    if (connection->direction != FTP_CONTROL)
        return fw::ftp::close_data(connection, true);
    if (connection->data)
        fw::ftp::close_data(connection->data, false);
    ::close(connection->socket);
    fw::ftp::free_connection(connection);
    return 0;
}

extern "C" int FtpNlst(const char* local, const char* path, FtpConnection* control)
{
    return FtpTransfer(local, path, control, FTP_DIR, FTP_ASCII);
}

extern "C" int FtpDir(const char* local, const char* path, FtpConnection* control)
{
    return FtpTransfer(local, path, control, FTP_DIR_VERBOSE, FTP_ASCII);
}

extern "C" int FtpGet(const char* local, const char* path, char mode, FtpConnection* control)
{
    return FtpTransfer(local, path, control, FTP_FILE_READ, mode);
}

extern "C" int FtpPut(const char* local, const char* path, char mode, FtpConnection* control)
{
    return FtpTransfer(local, path, control, FTP_FILE_WRITE, mode);
}
