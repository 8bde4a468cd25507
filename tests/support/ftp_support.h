// Peers for the FTP client's tests, all on 127.0.0.1 with ports the system picks:
//   FakeServer  a scripted server in a child process, for what real servers rarely do; it
//               records every line the client sent (and notes of the script) in a report.
//   RealServer  pyftpdlib or vsftpd from the distribution, started by ftp_servers.py.
// Every wait is bounded; children are killed and reaped when the test ends.
#pragma once

#include "fwtest.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

namespace ftptest {

// A listener on 127.0.0.1, on a free port or the one given; throws when that is impossible
// (a port below 1024 without the right to it, a port in use).
inline int listen_loopback(int backlog = 4, int port = 0)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sin.sin_port = htons(static_cast<uint16_t>(port));
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0 || ::listen(fd, backlog) != 0) {
        if (fd >= 0)
            ::close(fd);
        throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(port));
    }
    return fd;
}

inline int local_port(int fd)
{
    sockaddr_in sin{};
    socklen_t len = sizeof sin;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len);
    return ntohs(sin.sin_port);
}

inline int connect_loopback(int port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sin.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The scripted server's side, inside the child process. A failed step ends the child with a
// non-zero status; the report so far reaches the test.
class Peer {
public:
    Peer(int control, int report)
        : ctl_(control)
        , report_(report)
    {
    }

    int control() const { return ctl_; }

    void send(std::string_view text) { send_on(ctl_, text); }
    static void send_on(int fd, std::string_view text)
    {
        while (!text.empty()) {
            ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
            if (n <= 0)
                return;
            text.remove_prefix(static_cast<size_t>(n));
        }
    }

    // The next line from the client, as received (with its CR LF); it goes into the report.
    // Empty when the client closed the connection.
    std::string command()
    {
        for (;;) {
            if (auto lf = pending_.find('\n'); lf != std::string::npos) {
                std::string line = pending_.substr(0, lf + 1);
                pending_.erase(0, lf + 1);
                record(line);
                return line;
            }
            char buf[512];
            ssize_t n = ::recv(ctl_, buf, sizeof buf, 0);
            if (n <= 0) {
                if (!pending_.empty())
                    record(pending_);
                pending_.clear();
                return {};
            }
            pending_.append(buf, static_cast<size_t>(n));
        }
    }

    // Reads one command and answers it.
    std::string answer(std::string_view reply)
    {
        std::string line = command();
        send(reply);
        return line;
    }

    void note(std::string_view text) { record("# " + std::string(text) + "\n"); }

    // Passive mode: a listener and the 227 reply naming `address` ("127,0,0,1") and its port.
    int passive(std::string_view address = "127,0,0,1")
    {
        int l = listen_loopback(1);
        int port = local_port(l);
        send("227 Entering Passive Mode (" + std::string(address) + "," + std::to_string(port >> 8) + ","
            + std::to_string(port & 255) + ")\r\n");
        return l;
    }

    // The start of a passive transfer: TYPE answered, PASV answered (naming `address`), the
    // transfer command read. The listener the client has connected to.
    int passive_listener(const char* address = "127,0,0,1")
    {
        answer("200 Type set\r\n");
        command();
        int listener = passive(address);
        command();
        return listener;
    }

    // ... and its connection accepted and the preliminary reply sent: the data connection.
    int passive_data(const char* preliminary = "150 Opening data connection\r\n", const char* address = "127,0,0,1")
    {
        int data = accept_on(passive_listener(address));
        send(preliminary);
        return data;
    }

    static int accept_on(int listener)
    {
        int fd = ::accept(listener, nullptr, nullptr);
        ::close(listener);
        return fd;
    }

    // Active mode: connects to the port of a "PORT h1,h2,h3,h4,p1,p2" line, always on
    // 127.0.0.1. -1 when the line is not such a command or nobody listens.
    static int connect_port(const std::string& line)
    {
        unsigned v[6];
        if (std::sscanf(line.c_str(), "PORT %u,%u,%u,%u,%u,%u", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) != 6)
            return -1;
        return connect_loopback(static_cast<int>(v[4] * 256 + v[5]));
    }

    // Everything the client sends on a data connection, until it closes it.
    static std::string receive_all(int fd)
    {
        std::string data;
        char buf[8192];
        for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
            data.append(buf, static_cast<size_t>(n));
        return data;
    }

    // Waits until the client has closed its side.
    static void wait_closed(int fd)
    {
        char buf[4096];
        while (::recv(fd, buf, sizeof buf, 0) > 0) { }
    }

private:
    void record(const std::string& text)
    {
        const char* p = text.data();
        size_t left = text.size();
        while (left > 0) {
            ssize_t n = ::write(report_, p, left);
            if (n <= 0)
                return;
            p += n;
            left -= static_cast<size_t>(n);
        }
    }

    int ctl_;
    int report_;
    std::string pending_;
};

class FakeServer {
public:
    // Forks the scripted server; it accepts one control connection and runs `script` on it.
    // The child is killed after `limit_seconds` whatever it does.
    explicit FakeServer(std::function<void(Peer&)> script, int limit_seconds = 20, int port = 0)
    {
        int listener = listen_loopback(4, port);
        port_ = local_port(listener);
        // The report goes into an unlinked file that both sides share: writing it never
        // blocks the script, whatever the test does meanwhile.
        char name[] = "/tmp/ftpreport.XXXXXX";
        report_fd_ = ::mkostemp(name, O_CLOEXEC);
        if (report_fd_ < 0)
            throw std::runtime_error("mkostemp");
        ::unlink(name);
        std::fflush(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::alarm(static_cast<unsigned>(limit_seconds));
            ::signal(SIGPIPE, SIG_IGN);
            int ctl = ::accept(listener, nullptr, nullptr);
            ::close(listener);
            if (ctl < 0)
                ::_exit(2);
            Peer peer(ctl, report_fd_);
            script(peer);
            ::close(ctl);
            ::_exit(0);
        }
        ::close(listener);
    }

    ~FakeServer()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (report_fd_ >= 0)
            ::close(report_fd_);
    }

    FakeServer(const FakeServer&) = delete;
    FakeServer& operator=(const FakeServer&) = delete;

    int port() const { return port_; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

    // Waits for the script to end (at most `seconds`, then it is killed) and returns its
    // report: every line the client sent, and the script's notes ("# ...").
    std::string finish(int seconds = 20)
    {
        if (pid_ > 0) {
            auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
            int status = 0;
            pid_t done = 0;
            while ((done = ::waitpid(pid_, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < end)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            if (done == 0) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
            }
            ok_ = done == pid_ && WIFEXITED(status) && WEXITSTATUS(status) == 0;
            pid_ = -1;
        }
        std::string report;
        if (report_fd_ >= 0) {
            char buf[8192];
            off_t at = 0;
            for (ssize_t n; (n = ::pread(report_fd_, buf, sizeof buf, at)) > 0; at += n)
                report.append(buf, static_cast<size_t>(n));
            ::close(report_fd_);
            report_fd_ = -1;
        }
        return report;
    }

    // After finish(): whether the script ran to its end.
    bool ok() const { return ok_; }

private:
    int port_ = 0;
    pid_t pid_ = -1;
    int report_fd_ = -1;
    bool ok_ = false;
};

// pyftpdlib ("pyftpdlib": user "tester", password "secret", and anonymous) or vsftpd
// ("vsftpd": anonymous only), serving `dir` (created here) on 127.0.0.1.
class RealServer {
public:
    RealServer(const std::string& kind, const std::string& dir)
        : kind_(kind)
        , dir_(dir)
    {
        ::mkdir(dir.c_str(), 0755);
        // The server may run as another user: it must reach its folder.
        std::string parent = dir.substr(0, dir.find_last_of('/'));
        ::chmod(parent.c_str(), 0711);
        std::string script = fwtest::source_dir() + "/tests/support/ftp_servers.py";
        std::string log = parent + "/" + kind + ".log";
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        std::fflush(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::setpgid(0, 0);
            ::dup2(out[1], 1);
            int err = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (err >= 0)
                ::dup2(err, 2);
            ::execl(
                "/usr/bin/python3", "python3", script.c_str(), kind.c_str(), dir.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::setpgid(pid_, pid_);
        ::close(out[1]);
        std::string line;
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (line.find('\n') == std::string::npos) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            pollfd p{ out[0], POLLIN, 0 };
            char buf[64];
            ssize_t n = 0;
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0
                || (n = ::read(out[0], buf, sizeof buf)) <= 0)
                break;
            line.append(buf, static_cast<size_t>(n));
        }
        ::close(out[0]);
        port_ = std::atoi(line.c_str());
        if (port_ <= 0) {
            stop();
            std::string why;
            try {
                why = fwtest::read_file(log);
            } catch (const std::exception&) {
            }
            throw std::runtime_error(kind + " did not start: " + why);
        }
    }

    ~RealServer() { stop(); }
    RealServer(const RealServer&) = delete;
    RealServer& operator=(const RealServer&) = delete;

    int port() const { return port_; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    const std::string& kind() const { return kind_; }
    // Path of a served file.
    std::string file(const std::string& name) const { return dir_ + "/" + name; }

private:
    void stop()
    {
        if (pid_ <= 1)
            return;
        const pid_t group = pid_;
        pid_ = -1;
        ::kill(-group, SIGTERM);
        // The launcher stays a zombie (keeping its group's number) until it is reaped below,
        // so the group can be killed as a whole, per-connection servers included.
        for (int i = 0; i < 200; ++i) {
            siginfo_t info{};
            if (::waitid(P_PID, static_cast<id_t>(group), &info, WEXITED | WNOHANG | WNOWAIT) == 0
                && info.si_pid == group)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ::kill(-group, SIGKILL);
        ::waitpid(group, nullptr, 0);
    }

    std::string kind_;
    std::string dir_;
    int port_ = 0;
    pid_t pid_ = -1;
};

} // namespace ftptest
