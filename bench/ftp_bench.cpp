// FTP image-mode transfers of a 64 MiB file over loopback: the one-call download and upload
// (FtpGet and FtpPut in a session of their own) beside curl doing the same transfer against the
// same local vsftpd, in the same run. Reported per benchmark: the library's throughput, curl's
// (its wall time less its start-up; and as curl reports it itself, without start-up and QUIT),
// and the ratios library / curl.
#include "firmware/ftp.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr long kFileSize = 64L << 20;
using Clock = std::chrono::steady_clock;

// vsftpd started the way inetd would: a listener on 127.0.0.1 in a child process that hands
// each connection to a new vsftpd; anonymous, unprivileged, in a throw-away folder.
class LocalServer {
public:
    LocalServer()
    {
        char tmpl[] = "/tmp/ftpbench.XXXXXX";
        if (!::mkdtemp(tmpl))
            std::abort();
        base_ = tmpl;
        ::chmod(base_.c_str(), 0711);
        dir_ = base_ + "/srv";
        ::mkdir(dir_.c_str(), 0755);
        std::vector<char> block(1 << 20);
        for (size_t i = 0; i < block.size(); ++i)
            block[i] = static_cast<char>(i * 2654435761u >> 11);
        std::ofstream big(dir_ + "/big.bin", std::ios::binary);
        for (long n = 0; n < kFileSize; n += static_cast<long>(block.size()))
            big.write(block.data(), static_cast<std::streamsize>(block.size()));
        big.close();
        std::ofstream conf(base_ + "/vsftpd.conf");
        conf << "listen=NO\nlisten_ipv6=NO\nrun_as_launching_user=YES\nanonymous_enable=YES\n"
                "local_enable=NO\nanon_root="
             << dir_
             << "\nwrite_enable=YES\nanon_upload_enable=YES\n"
                "anon_other_write_enable=YES\nanon_world_readable_only=NO\nconnect_from_port_20=NO\n"
                "seccomp_sandbox=NO\nisolate=NO\nisolate_network=NO\nxferlog_enable=NO\n";
        conf.close();
        const passwd* nobody = ::getuid() == 0 ? ::getpwnam("nobody") : nullptr;
        if (nobody) {
            for (const char* f : { "/srv", "/srv/big.bin", "/vsftpd.conf" })
                ::chown((base_ + f).c_str(), nobody->pw_uid, nobody->pw_gid);
        }
        int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof sin;
        if (::bind(l, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0 || ::listen(l, 8) != 0)
            std::abort();
        ::getsockname(l, reinterpret_cast<sockaddr*>(&sin), &len);
        port_ = ntohs(sin.sin_port);
        pid_ = ::fork();
        if (pid_ == 0) {
            if (nobody && (::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0))
                ::_exit(1);
            ::signal(SIGCHLD, SIG_IGN);
            std::string conf_path = base_ + "/vsftpd.conf";
            for (;;) {
                int c = ::accept(l, nullptr, nullptr);
                if (c < 0)
                    continue;
                if (::fork() == 0) {
                    ::dup2(c, 0);
                    ::dup2(c, 1);
                    ::execl("/usr/sbin/vsftpd", "vsftpd", conf_path.c_str(), static_cast<char*>(nullptr));
                    ::_exit(127);
                }
                ::close(c);
            }
        }
        ::close(l);
    }

    ~LocalServer()
    {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        std::string cmd = "rm -rf '" + base_ + "'";
        if (std::system(cmd.c_str()) != 0)
            std::fprintf(stderr, "could not remove %s\n", base_.c_str());
    }

    int port() const { return port_; }
    std::string local(const char* name) const { return base_ + "/" + name; }
    std::string url(const char* name) const { return "ftp://127.0.0.1:" + std::to_string(port_) + "/" + name; }

private:
    std::string base_, dir_;
    int port_ = 0;
    pid_t pid_ = -1;
};

LocalServer& server()
{
    static LocalServer s;
    return s;
}

struct CurlTime {
    double wall = -1; // the program's wall time
    double self = -1; // its own total time of the transfer (-w %{time_total}): no start-up, no QUIT
};

// Runs curl (with -w %{time_total} added) and returns both times in seconds (-1: failed).
CurlTime run_curl(std::vector<std::string> args)
{
    args.insert(args.begin(), { "-w", "%{time_total}" });
    int out[2];
    if (::pipe(out) != 0)
        return {};
    auto start = Clock::now();
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::close(out[0]);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>("curl"));
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv("/usr/bin/curl", argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    std::string text;
    char buf[256];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;)
        text.append(buf, static_cast<size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    CurlTime t;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        t.wall = std::chrono::duration<double>(Clock::now() - start).count();
        t.self = std::atof(text.c_str());
    }
    return t;
}

// curl's own start-up (the program loading and initialising, no transfer), taken off its wall
// times so that both sides count one session from connecting to quitting.
double curl_startup()
{
    static double startup = [] {
        std::vector<double> t;
        for (int i = 0; i < 7; ++i)
            t.push_back(run_curl({ "--version" }).wall);
        std::sort(t.begin(), t.end());
        return t[t.size() / 2];
    }();
    return startup;
}

double mib_per_s(double seconds, long iterations)
{
    return seconds > 0 ? static_cast<double>(kFileSize) * static_cast<double>(iterations) / seconds / (1 << 20) : 0;
}

struct Totals {
    double lib = 0, curl = 0, curl_self = 0;
};

void report(benchmark::State& state, const Totals& t)
{
    long n = static_cast<long>(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(n) * kFileSize);
    state.counters["lib_MiBps"] = mib_per_s(t.lib, n);
    state.counters["curl_MiBps"] = mib_per_s(t.curl, n);
    state.counters["curl_self_MiBps"] = mib_per_s(t.curl_self, n);
    state.counters["ratio"] = t.lib > 0 ? t.curl / t.lib : 0;
    state.counters["ratio_self"] = t.lib > 0 ? t.curl_self / t.lib : 0;
}

// Adds one curl run to the totals; false when it failed.
bool add_curl(Totals& t, const std::vector<std::string>& args)
{
    CurlTime c = run_curl(args);
    if (c.wall < 0)
        return false;
    t.curl += c.wall - curl_startup();
    t.curl_self += c.self;
    return true;
}

// One session each (connect, log in, transfer, quit) per iteration, the library's first; the
// targets are removed beforehand, so neither side pays for truncating an old copy.
template <class Transfer>
void versus_curl(benchmark::State& state, const std::vector<std::string>& targets, Transfer library,
    const std::vector<std::string>& curl_args)
{
    curl_startup();
    Totals totals;
    char reply[256];
    for (auto _ : state) {
        for (const std::string& t : targets)
            ::unlink(t.c_str());
        auto start = Clock::now();
        int r = library(reply);
        double t = std::chrono::duration<double>(Clock::now() - start).count();
        if (r != 0) {
            state.SkipWithError(("library transfer: " + std::to_string(r) + " " + reply).c_str());
            break;
        }
        state.SetIterationTime(t);
        totals.lib += t;
        if (!add_curl(totals, curl_args)) {
            state.SkipWithError("curl transfer failed");
            break;
        }
    }
    report(state, totals);
}

void BM_FtpGet_vs_curl(benchmark::State& state)
{
    LocalServer& s = server();
    const std::string lib_file = s.local("lib.bin"), curl_file = s.local("curl.bin");
    versus_curl(state, { lib_file, curl_file },
        [&](char* reply) {
            return Mlv_FtpGet("127.0.0.1", s.port(), "", "bench@localhost", 'I', lib_file.c_str(), "big.bin", reply);
        },
        { "-s", "-S", "-o", curl_file, s.url("big.bin") });
}

void BM_FtpPut_vs_curl(benchmark::State& state)
{
    LocalServer& s = server();
    const std::string source = s.local("srv/big.bin");
    versus_curl(state, { s.local("srv/lib-up.bin"), s.local("srv/curl-up.bin") },
        [&](char* reply) {
            return Mlv_FtpPut("127.0.0.1", s.port(), "", "bench@localhost", 'I', source.c_str(), "lib-up.bin", reply);
        },
        { "-s", "-S", "-T", source, s.url("curl-up.bin") });
}

BENCHMARK(BM_FtpGet_vs_curl)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_FtpPut_vs_curl)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

} // namespace

BENCHMARK_MAIN();
