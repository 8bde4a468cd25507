// The FTP client's socket I/O: readiness waits with the idle callback, the line reader over the
// receive buffer, replies, commands, and the debug output.
#include "firmware/ftp.h"

#include "common/no_throw.h"
#include "common/paths.h"
#include "common/unique_fd.h"
#include "ftp/ftp_internal.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

// Moves bytes between the FTP client and its sockets and turns them into lines, commands and reply
// verdicts. exchange sends one command over the control connection and hands over to read_reply,
// which fetches lines through read_line; that refills the connection's buffer through receive. The
// get and put pointers and the available and free_space counts describe that buffer and have to
// change together. With an idle callback set, receive and send_ready first try without blocking
// and then sleep in wait_ready, where the callback decides after each idle period whether to go
// on.
int debug_mode = 0;

} // namespace

namespace fw::ftp {

// Copies up to the terminator, the first character found in stops, or size - 1 characters, and
// returns the length. A size of 4 turns "abcdef" into "abc" and returns 3; a null src gives an
// empty string.
std::size_t copy_text(char* dst, std::size_t size, const char* src, const char* stops)
{
    if (!dst || size == 0)
        return 0;
    std::size_t n = 0;
    if (src) {
        while (n + 1 < size && src[n] != '\0' && !std::strchr(stops, src[n]))
            ++n;
        std::memcpy(dst, src, n);
    }
    dst[n] = '\0';
    return n;
}

FtpConnection* control_of(FtpConnection* c)
{
    if (!c)
        return nullptr;
    return c->direction == FTP_CONTROL ? c : c->control;
}

void set_response(FtpConnection* c, const char* text)
{
    if (FtpConnection* ctl = control_of(c))
        copy_text(ctl->response, sizeof ctl->response, text);
}

FtpConnection* allocate_connection(bool with_buffer)
{
    auto* c = static_cast<FtpConnection*>(std::calloc(1, sizeof(FtpConnection)));
    if (!c) {
        std::perror("calloc");
        return nullptr;
    }
    // calloc leaves 0 here, which is a valid descriptor, so "no socket" has to be set explicitly.
    c->socket = -1;
    if (with_buffer) {
        c->buffer = static_cast<char*>(std::calloc(1, kBufSize));
        if (!c->buffer) {
            std::perror("calloc");
            std::free(c);
            return nullptr;
        }
        c->put = c->get = c->buffer;
        c->free_space = kBufSize;
    }
    return c;
}

// Frees memory only: the socket must be closed separately, and a linked control connection is left
// alone.
void free_connection(FtpConnection* c)
{
    if (!c)
        return;
    std::free(c->buffer);
    std::free(c);
}

// Returns true once poll reports the socket, or at once when there is no callback, leaving the
// blocking to the following socket call. False means that poll failed or the callback gave up.
bool wait_ready(FtpConnection* c)
{
    const short events = c->direction == FTP_WRITE ? POLLOUT : POLLIN;
    for (;;) {
        if (!c->idle_callback)
            return true;
        long sec = c->idle_time.tv_sec;
        long usec = c->idle_time.tv_usec;
        if (sec < 0 || usec < 0) {
            sec = 0;
            usec = 0;
        }
        timespec limit{};
        // Microseconds of a second or more carry over, since ppoll rejects tv_nsec from 1000000000
        // up: 1500000 becomes 1 s and 500000000 ns.
        limit.tv_sec = sec + usec / 1000000;
        limit.tv_nsec = (usec % 1000000) * 1000;
        pollfd p{ c->socket, events, 0 };
        int r = ::ppoll(&p, 1, &limit, nullptr);
        if (r > 0)
            return true;
        if (r < 0) {
            set_response(c, std::strerror(errno));
            return false;
        }
        // A full idle period has passed without an event. Zero from the callback ends the wait as
        // ETIMEDOUT; another value starts a new period of the same length.
        if (c->idle_callback(c, c->transferred, c->callback_arg) == 0) {
            errno = ETIMEDOUT;
            return false;
        }
    }
}

// Works like recv, with 0 for the peer's end of stream. gave_up tells a -1 from wait_ready apart
// from a failed recv, because read_line treats the two differently.
long receive(FtpConnection* c, void* buf, std::size_t count, bool* gave_up)
{
    *gave_up = false;
    if (c->idle_callback) {
        // Data already there needs no wait (the wait would end at once).
        ssize_t got = ::recv(c->socket, buf, count, MSG_DONTWAIT);
        if (got >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
            return got;
        if (!wait_ready(c)) {
            *gave_up = true;
            return -1;
        }
    }
    return ::recv(c->socket, buf, count, 0);
}

namespace {

// Moves unconsumed bytes to the start of the receive buffer so that the free space behind
// them can be filled.
void compact(FtpConnection* c)
{
    if (c->available > 0 && c->get != c->buffer)
        std::memmove(c->buffer, c->get, c->available);
    c->get = c->buffer;
    c->put = c->buffer + c->available;
    c->free_space = kBufSize - c->available;
}

} // namespace

// Returns the length of one line, with CR LF stored as a single line feed. kClosed means that the
// stream ended before any byte of this line, and -1 an error or an abandoned wait. Pieces hands
// out a long line over several calls, while Cut consumes it whole and drops the excess.
int read_line(char* buf, int size, FtpConnection* c, LongLine mode)
{
    if (!buf || size <= 0 || !c || !c->buffer)
        return -1;
    const int room = size - 1; // characters that fit before the terminator
    int out = 0;
    bool consumed = false;
    bool eof = false;
    buf[0] = '\0';
    if (room == 0 && mode == LongLine::Pieces)
        return 0; // nothing fits: the caller's buffer comes back empty

    // Places one character; in cut mode the text beyond the buffer is dropped, though a line
    // feed always keeps its place at the end.
    auto place = [&](char ch) {
        // With size 6, room is 5 and "abcdefgh" plus CR LF becomes "abcd" and a line feed: the
        // last place is held back for it.
        if (mode == LongLine::Cut && ch != '\n' && out >= room - 1)
            return;
        if (out < room)
            buf[out++] = ch;
    };

    for (;;) {
        while (c->available > 0) {
            char ch = *c->get;
            int take = 1;
            if (ch == '\r') {
                if (c->available < 2 && !eof)
                    break; // the next byte decides whether this ends the line
                if (c->available >= 2 && c->get[1] == '\n') {
                    ch = '\n';
                    take = 2;
                }
            }
            // The character in hand is not consumed yet, so the next call starts with it. With
            // size 4, "abcdef" and its line end arrive as "abc", "def" and a lone line feed.
            if (mode == LongLine::Pieces && out == room) {
                buf[out] = '\0';
                return out; // a full piece; the rest of the line follows on the next read
            }
            place(ch);
            c->get += take;
            c->available -= take;
            consumed = true;
            if (ch == '\n') {
                buf[out] = '\0';
                return out;
            }
        }
        buf[out] = '\0';
        // A piece that is already full goes out now, without blocking for more data.
        if (mode == LongLine::Pieces && out == room)
            return out;
        // Testing consumed rather than out matters in cut mode, where a tiny buffer may have
        // dropped all the text of a line that did exist.
        if (eof)
            return consumed ? out : kClosed;
        // At most one unread byte, a CR waiting for its successor, is left at this point, so
        // compacting frees the rest of the buffer for receive.
        compact(c);
        bool gave_up = false;
        long got = receive(c, c->put, static_cast<std::size_t>(c->free_space), &gave_up);
        if (gave_up) {
            if (c->direction == FTP_READ)
                c->stopped = 1;
            return mode == LongLine::Pieces && out > 0 ? out : -1;
        }
        if (got < 0) {
            std::perror("read");
            return -1;
        }
        if (got == 0)
            eof = true;
        c->put += got;
        c->available += static_cast<int>(got);
        c->free_space -= static_cast<int>(got);
    }
}

namespace {

// -1 when no complete reply could be read, else whether it starts with `expected`.
int read_reply(char expected, FtpConnection* control)
{
    char* resp = control->response;
    auto next_line = [&] {
        const int r = read_line(resp, kResponseSize, control, LongLine::Cut);
        if (r == kClosed) {
            // A clean end: no system error to name.
            std::fprintf(stderr, "Control socket read failed: %s\n", "Connection closed by the server");
            return false;
        }
        if (r < 0) {
            std::perror("Control socket read failed");
            return false;
        }
        mlv_ftp_debug(resp);
        return true;
    };
    if (!next_line())
        return -1;
    if (std::strlen(resp) > 3 && resp[3] == '-') {
        // The opening code has to be saved because next_line overwrites resp. After "220-" lines
        // are read until one starts with "220 "; lines in between may begin with anything else,
        // and the closing line stays in control->response.
        char last[5] = { resp[0], resp[1], resp[2], ' ', '\0' };
        do {
            if (!next_line())
                return -1;
        } while (std::strncmp(resp, last, 4) != 0);
    }
    return resp[0] == expected ? 1 : 0;
}

} // namespace

bool FtpReadReply(char expected, FtpConnection* control)
{
    return read_reply(expected, control) == 1;
}

// MSG_NOSIGNAL makes a connection closed by the peer show up as EPIPE instead of a SIGPIPE that
// could end the process. Fewer than count bytes may be sent, so callers have to loop.
long send_once(int fd, const void* data, std::size_t count)
{
    return ::send(fd, data, count, MSG_NOSIGNAL);
}

// Returns the bytes sent, possibly fewer than count, or -1 when an error came before any were
// sent. When the callback gives up, gave_up is set and the result still counts what went out
// before the wait.
long send_ready(FtpConnection* c, const void* data, std::size_t count, bool* gave_up)
{
    *gave_up = false;
    if (!c->idle_callback)
        return send_once(c->socket, data, count);
    // What the socket takes now needs no wait (the wait would end at once).
    ssize_t w = ::send(c->socket, data, count, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
        return -1;
    std::size_t sent = w > 0 ? static_cast<std::size_t>(w) : 0;
    if (sent == count)
        return static_cast<long>(sent);
    if (!wait_ready(c)) {
        *gave_up = true;
        return static_cast<long>(sent);
    }
    w = send_once(c->socket, static_cast<const char*>(data) + sent, count - sent);
    if (w < 0)
        return sent > 0 ? static_cast<long>(sent) : -1;
    return static_cast<long>(sent + static_cast<std::size_t>(w));
}

// Returns 1 when the final reply line starts with expected, 0 for another reply, and -1 when the
// command was refused, could not be sent or got no complete reply.
int exchange(const char* command, char expected, FtpConnection* control)
{
    if (!control || !command || control->direction != FTP_CONTROL)
        return -1;
    std::size_t len = std::strlen(command);
    // 253 characters, CR LF and the terminator exactly fill the 256 bytes of line.
    if (len > 253)
        return -1;
    // An argument with a line break would end the command early and send the rest of it as a
    // command of its own.
    if (std::strpbrk(command, "\r\n"))
        return -1;
    char line[256];
    std::memcpy(line, command, len);
    // The third byte copied is the terminator, needed by the debug output; the send loop stops at
    // len + 2 and leaves it out.
    std::memcpy(line + len, "\r\n", 3);
    // The password never reaches the debug outputs.
    bool is_pass = std::strncmp(command, "PASS", 4) == 0 && (command[4] == ' ' || command[4] == '\0');
    mlv_ftp_debug(is_pass ? "PASS\r\n" : line);
    std::size_t sent = 0;
    while (sent < len + 2) {
        long w = send_once(control->socket, line + sent, len + 2 - sent);
        if (w <= 0) {
            if (sent == 0) {
                std::perror("write");
                return -1;
            }
            break;
        }
        sent += static_cast<std::size_t>(w);
    }
    return read_reply(expected, control);
}

bool FtpCommand(const char* command, char expected, FtpConnection* control)
{
    return exchange(command, expected, control) == 1;
}

// Reads six numbers after the first parenthesis but uses just the last two: 19 and 137 give 19 *
// 256 + 137 = 5001. On false, port is left untouched.
bool parse_pasv(const char* reply, unsigned short* port)
{
    const char* p = reply ? std::strchr(reply, '(') : nullptr;
    if (!p)
        return false;
    ++p;
    unsigned v[6];
    for (int i = 0; i < 6; ++i) {
        if (i > 0) {
            if (*p != ',')
                return false;
            ++p;
        }
        while (*p == ' ' || (*p >= '\t' && *p <= '\r'))
            ++p;
        bool negative = *p == '-';
        if (*p == '-' || *p == '+')
            ++p;
        if (*p < '0' || *p > '9')
            return false;
        unsigned long long n = 0;
        // Digits are still skipped once n exceeds 32 bits, but no longer added, so n cannot
        // overflow.
        for (; *p >= '0' && *p <= '9'; ++p)
            if (n <= 0xFFFFFFFFull)
                n = n * 10 + static_cast<unsigned>(*p - '0');
        unsigned value = n > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<unsigned>(n);
        v[i] = negative ? 0u - value : value;
    }
    *port = static_cast<unsigned short>(((v[4] & 0xFFu) << 8) | (v[5] & 0xFFu));
    return true;
}

} // namespace fw::ftp

extern "C" void mlv_set_debug_mode(int mode)
{
    debug_mode = mode;
}

extern "C" void mlv_ftp_debug(const char* text)
{
    if (!text)
        return;
    if (debug_mode & 1)
        std::fprintf(stderr, "%s", text);
    if (debug_mode & 2) {
        fw::no_throw(0, [&] {
            fw::UniqueFile f(std::fopen(fw::resolve_path("/tmp/ftpdiag.txt").c_str(), "a+"));
            if (!f) {
                std::printf("%s: debug Datei konnte nicht angelegt werden\n", "mlv_ftp_debug");
                return 0;
            }
            std::fprintf(f.get(), "%ld: %s", static_cast<long>(std::time(nullptr)), text);
            return 0;
        });
    }
}

namespace {

int set_nonblocking(int fd, bool on, const char* name)
{
    int flags = ::fcntl(fd, F_GETFL);
    if (flags == -1) {
        std::printf("[%s] fcntl(F_GETFL)\n", name);
        return -1;
    }
    // Starting from the flags just read keeps the other status flags. They belong to the open file
    // description, so duplicates of fd change too.
    flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    if (::fcntl(fd, F_SETFL, flags) == -1) {
        std::printf("[%s] fcntl(F_SETFL)\n", name);
        return -1;
    }
    return 0;
}

} // namespace

extern "C" int mlvftp_setnonblocking(int fd)
{
    return set_nonblocking(fd, true, "mlvftp_setnonblocking");
}

extern "C" int mlvftp_setblocking(int fd)
{
    return set_nonblocking(fd, false, "mlvftp_setblocking");
}

// Returns 1 when the socket is writable or has an error or hang-up pending, 0 on time-out and -1
// on failure. Zero or negative seconds test once without waiting.
extern "C" int mlv_socktimeout(int fd, int seconds)
{
    // poll ignores negative descriptors, which would make a bad fd look like a time-out.
    if (fd < 0) {
        errno = EBADF;
        return -1;
    }
    pollfd p{ fd, POLLOUT, 0 };
    long ms = seconds > 0 ? static_cast<long>(seconds) * 1000 : 0;
    if (ms > 0x7FFFFFFF)
        ms = 0x7FFFFFFF;
    int r = ::poll(&p, 1, static_cast<int>(ms));
    if (r > 0 && (p.revents & POLLNVAL)) {
        errno = EBADF;
        return -1;
    }
    return r > 0 ? 1 : r;
}
