// Internals of the FTP client shared by the control, data and one-call parts.
#pragma once

#include "firmware/ftp.h"

#include <cstddef>

namespace fw::ftp {

constexpr int kBufSize = FTP_BUFSIZE;
constexpr int kResponseSize = FTP_RESPONSE_SIZE;

// Copies at most size - 1 characters of src into dst, stopping early at the end of src or at
// any character of `stops`; dst is always terminated when size > 0. Returns the count copied.
std::size_t copy_text(char* dst, std::size_t size, const char* src, const char* stops = "");

// The control connection whose response buffer reports for `c` (c itself, its control
// connection, or null for a data connection without one).
FtpConnection* control_of(FtpConnection* c);
void set_response(FtpConnection* c, const char* text);

// A zeroed record, with an FTP_BUFSIZE buffer when asked; null after perror "calloc".
FtpConnection* allocate_connection(bool with_buffer);
// Frees the buffer and the record (the socket is the caller's business).
void free_connection(FtpConnection* c);

// Before a receive (control and read connections) or a send (write connections): waits for the
// socket as the idle time and callback say. 1 go on, 0 the operation is given up (wait error
// text in the response buffer, or the callback answered 0).
bool wait_ready(FtpConnection* c);

// How a line longer than the caller's buffer is handled.
enum class LongLine {
    Cut, // keep its start (and its line feed), drop the rest of it
    Pieces, // hand it out in pieces of size - 1 bytes
};

// Reads one line of a control or ASCII read connection into buf (terminated); CR LF arrives
// as LF. The number of bytes placed, -1 on failure (perror "read" for a receive error), or
// kClosed when the peer ended the connection before another byte came.
constexpr int kClosed = -2;
int read_line(char* buf, int size, FtpConnection* c, LongLine mode);

// FtpConnect, with `greeting_callback` as the idle callback from the start, so that the wait
// for the greeting is bounded by the idle time (null: no bound, as FtpConnect has it). The
// callback stays installed on the new connection.
int connect_control(const char* host, FtpConnection** out, FtpCallback greeting_callback);

// Reads a reply (all lines of a multi-line one) into the response buffer; true when its first
// digit is `expected`.
bool FtpReadReply(char expected, FtpConnection* control);
// Sends a command on a control connection and reads its reply.
bool FtpCommand(const char* command, char expected, FtpConnection* control);
// The same, telling apart a reply that was read (1 expected digit, 0 another one) from no reply
// at all (-1: not a control connection, command too long, not sent, or read failed).
int exchange(const char* command, char expected, FtpConnection* control);

// Closes a data connection (shut down, closed, freed, unlinked from its control connection);
// with read_reply, the result is whether the control connection's next reply is 2xx, else 1.
int close_data(FtpConnection* data, bool read_reply);

// One receive on a connection. With an idle callback it waits for readiness first, but only
// when the socket has nothing to hand out yet. -1 on error, or with *gave_up set when the wait
// was given up.
long receive(FtpConnection* c, void* buf, std::size_t count, bool* gave_up);

// Sends as much as one send takes, without raising SIGPIPE; -1 on error.
long send_once(int fd, const void* data, std::size_t count);

// One send on a write connection, as after a readiness wait: what the socket takes at once
// goes without waiting, for the rest it waits first (with an idle callback). The count sent,
// -1 on error; *gave_up when the wait was given up (the count is what went before it).
long send_ready(FtpConnection* c, const void* data, std::size_t count, bool* gave_up);

// Reads the port of a passive-mode reply: the six numbers after the first "(", of which the
// first four (the server's address) are not used. False without "(" or six numbers.
bool parse_pasv(const char* reply, unsigned short* port);

} // namespace fw::ftp
