// Arbitrary server bytes into the FTP client's readers, each checked against a plain model:
//   - the passive-reply parser against sscanf's reading of the six numbers;
//   - the control connection's line reader: every line in order, CR LF as LF, long lines cut
//     to the response buffer with their line feed;
//   - the ASCII data reader: the pieces put together are the input with CR LF as LF, none
//     longer than the caller's buffer;
//   - the reply reader and the data-channel set-up of a transfer (it must fail cleanly: the
//     peer is a local socket pair, no network address).
// The first input byte chooses the data reader's buffer size. Nothing here touches a network.
#include "firmware/ftp.h"

#include "ftp/ftp_internal.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

constexpr size_t kMaxInput = 100000; // fits a socket pair's buffer

void check(bool ok, const char* what)
{
    if (!ok) {
        std::fprintf(stderr, "ftp_reply_fuzz: %s\n", what);
        std::abort();
    }
}

// A socket pair: the client's end, and the server's end already holding `bytes` (as many as
// the buffer takes: `sent`) and closed for writing. The server's end stays open so that
// commands can be sent.
struct Pair {
    int client = -1, server = -1;
    std::string_view sent;
    explicit Pair(std::string_view bytes)
        : sent(bytes)
    {
        int sv[2];
        check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0, "socketpair");
        client = sv[0];
        server = sv[1];
        int big = 1 << 20;
        ::setsockopt(server, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
        ::setsockopt(client, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
        ::fcntl(server, F_SETFL, O_NONBLOCK);
        while (!bytes.empty()) {
            ssize_t n = ::send(server, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0)
                break; // the buffer is full: the rest is cut off
            bytes.remove_prefix(static_cast<size_t>(n));
        }
        sent.remove_suffix(bytes.size());
        ::shutdown(server, SHUT_WR);
    }
    ~Pair() { ::close(server); }
};

FtpConnection* control_on(int fd)
{
    FtpConnection* c = fw::ftp::allocate_connection(true);
    check(c != nullptr, "allocation");
    c->socket = fd;
    c->direction = FTP_CONTROL;
    c->connection_mode = FTP_PASSIVE;
    c->idle_time.tv_sec = 8;
    return c;
}

void fuzz_pasv(std::string_view data)
{
    std::string reply(data.substr(0, 400));
    for (char& ch : reply)
        if (ch == '\0')
            ch = ' ';
    unsigned short port = 0;
    bool ours = fw::ftp::parse_pasv(reply.c_str(), &port);
    const char* paren = std::strchr(reply.c_str(), '(');
    if (!paren) {
        check(!ours, "a passive reply without ( was accepted");
        return;
    }
    // sscanf's numbers are the reference as long as none of them overflows.
    bool overflow = false;
    int run = 0;
    for (const char* p = paren; *p; ++p) {
        run = (*p >= '0' && *p <= '9') ? run + 1 : 0;
        overflow |= run > 9;
    }
    if (overflow)
        return;
    unsigned v[6];
    bool theirs = std::sscanf(paren + 1, "%u,%u,%u,%u,%u,%u", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) == 6;
    check(ours == theirs, "passive reply parsed unlike sscanf");
    if (ours)
        check(port == (((v[4] & 0xFF) << 8) | (v[5] & 0xFF)), "passive port unlike sscanf");
}

// The lines a control connection must yield for `data`.
std::string expected_control_lines(std::string_view data)
{
    std::string out;
    while (!data.empty()) {
        size_t lf = data.find('\n');
        std::string line(data.substr(0, lf == std::string_view::npos ? data.size() : lf + 1));
        data.remove_prefix(line.size());
        bool ends = !line.empty() && line.back() == '\n';
        if (ends) {
            line.pop_back();
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
        }
        if (line.size() > FTP_RESPONSE_SIZE - 2)
            line.resize(FTP_RESPONSE_SIZE - 2);
        out += "[" + line + (ends ? "\n" : "") + "]";
    }
    return out;
}

void fuzz_control_lines(std::string_view data)
{
    Pair pair(data);
    FtpConnection* c = control_on(pair.client);
    std::string got;
    char line[FTP_RESPONSE_SIZE];
    for (int n; (n = fw::ftp::read_line(line, sizeof line, c, fw::ftp::LongLine::Cut)) >= 0;) {
        check(n < FTP_RESPONSE_SIZE, "line longer than the buffer");
        check(line[n] == '\0', "line not terminated");
        got += "[" + std::string(line, static_cast<size_t>(n)) + "]";
    }
    check(got == expected_control_lines(pair.sent), "control lines differ from the model");
    FtpClose(c);
}

void fuzz_ascii_read(std::string_view data, int size)
{
    Pair pair(data);
    FtpConnection* d = fw::ftp::allocate_connection(true);
    check(d != nullptr, "allocation");
    d->socket = pair.client;
    d->direction = FTP_READ;
    std::string got;
    std::string buf(static_cast<size_t>(size), '\0');
    for (int n; (n = FtpRead(buf.data(), size, d)) > 0;) {
        check(n <= size - 1, "piece longer than the buffer allows");
        check(buf[static_cast<size_t>(n)] == '\0', "piece not terminated");
        got.append(buf.data(), static_cast<size_t>(n));
    }
    std::string want;
    const std::string_view sent = pair.sent;
    for (size_t i = 0; i < sent.size(); ++i) {
        if (sent[i] == '\r' && i + 1 < sent.size() && sent[i + 1] == '\n')
            continue;
        want += sent[i];
    }
    check(got == want, "ASCII data differs from the model");
    check(FtpClose(d) == 1, "closing a data connection without control connection");
}

// Replies to TYPE and PASV come from the input; the channel cannot be opened on a socket pair,
// so the access fails and leaves nothing open.
void fuzz_access(std::string_view data)
{
    Pair pair(data);
    FtpConnection* c = control_on(pair.client);
    FtpConnection* d = nullptr;
    check(FtpAccess(nullptr, FTP_DIR, FTP_ASCII, c, &d) == 0, "access over a socket pair succeeded");
    check(d == nullptr && c->data == nullptr, "a data connection was left");
    check(std::strlen(FtpLastResponse(c)) < FTP_RESPONSE_SIZE, "response not terminated");
    char text[32];
    FtpPwd(text, sizeof text, c);
    FtpSysType(text, sizeof text, c);
    FtpModDate("x", text, sizeof text, c);
    FtpQuit(c);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size)
{
    if (size == 0)
        return 0;
    const int piece = 2 + bytes[0] % 64 + (bytes[0] >= 250 ? 8000 : 0);
    std::string_view data(reinterpret_cast<const char*>(bytes) + 1, size - 1);
    if (data.size() > kMaxInput)
        data = data.substr(0, kMaxInput);
    fuzz_pasv(data);
    fuzz_control_lines(data);
    fuzz_ascii_read(data, piece);
    fuzz_access(data);
    return 0;
}
