// fwctl ftp get|put|ls: file transfers with an FTP server through the one-call transfers.
// The password comes from a file (--password-file) or the environment (FWCTL_FTP_PASSWORD),
// never from the command line; without one the login is anonymous.
#include "fwctl.h"

#include "firmware/ftp.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

struct FtpArgs {
    // Still unsplit; split_target() takes it apart when the command runs.
    std::string target; // HOST[:PORT]
    std::string remote;
    std::string local;
    std::string user;
    std::string password_file;
    bool ascii = false;
    bool active = false;
};

// These are the results of the one-call transfers, and active_transfer() returns the same numbers
// so that both ways share this table.
const char* meaning(int code)
{
    switch (code) {
    case 0:
        return "success";
    case -2:
        return "host address missing";
    case -3:
        return "host is not a dotted address of four numbers";
    case -4:
        return "connecting failed";
    case -5:
        return "login failed";
    case -6:
        return "transfer failed";
    case -7:
        return "local file name missing";
    case -8:
        return "remote path missing";
    case -9:
        return "listing failed";
    case -11:
        return "host name of this machine not available";
    case -12:
        return "transfer mode is neither I nor A";
    default:
        return "unknown result";
    }
}

// Splits at the last colon and checks only the port; the host text is passed on as it stands. Port
// 0 stands for "none given" and tells the library to use its standard port.
bool split_target(const std::string& target, std::string* host, int* port)
{
    auto colon = target.rfind(':');
    *host = target.substr(0, colon);
    *port = 0; // the standard port
    if (colon == std::string::npos)
        return true;
    const std::string digits = target.substr(colon + 1);
    // Digits only, and at most five, so that the conversion cannot overflow. A colon with nothing
    // after it is an error, not a request for the default.
    if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos)
        return false;
    *port = std::atoi(digits.c_str());
    // An explicit 0 is refused because it would be taken for the default; 65536 to 99999 pass the
    // length check and are stopped here.
    return *port >= 1 && *port <= 65535;
}

// The password of the file's first line, or of FWCTL_FTP_PASSWORD; empty for an anonymous
// login. False when the file cannot be read.
bool read_password(const FtpArgs& a, std::string* password)
{
    // A named file takes precedence: even if its first line is empty, the environment is not
    // consulted.
    password->clear();
    if (!a.password_file.empty()) {
        std::ifstream in(a.password_file);
        if (!in) {
            fwctl::err("%s: %s\n", a.password_file.c_str(), std::strerror(errno));
            return false;
        }
        std::getline(in, *password);
        // getline removes the line feed but not the carriage return of a file with CR LF line
        // ends, which would otherwise be sent as part of the password.
        if (!password->empty() && password->back() == '\r')
            password->pop_back();
        return true;
    }
    if (const char* env = std::getenv("FWCTL_FTP_PASSWORD"))
        *password = env;
    return true;
}

// The values 0 to 2 index the argument array in add(), which has to grow with any new operation.
enum class Op { Get, Put, List };

const char* op_name(Op op)
{
    return op == Op::Get ? "get" : op == Op::Put ? "put" : "ls";
}

// Active mode: the same steps and codes as the one-call transfers, with the client listening
// for the server's data connections.
int active_transfer(Op op, const std::string& host, int port, const std::string& user, const std::string& password,
    char mode, const char* local, const char* remote, char* reply)
{
    // A listing may go without both names: no local name means standard output and no remote one
    // the login directory. For the other two, missing names are refused before a connection is
    // made.
    if (op != Op::List) {
        reply[0] = '\0';
        if (!local || !*local)
            return -7;
        if (!remote || !*remote)
            return -8;
    }
    FtpConnection* c = nullptr;
    int r = Mlv_FtpConnect(host.c_str(), port, user.c_str(), password.c_str(), reply, &c);
    if (r != 0)
        return r;
    // Set between connecting and transferring, because it decides how the transfer opens its data
    // connection.
    FtpOptions(FTP_OPT_CONNMODE, FTP_ACTIVE, c);
    // FtpOptions takes each value as a long, so the function's address is cast; this needs a long
    // as wide as a pointer, as on Linux.
    FtpOptions(FTP_OPT_CALLBACK, reinterpret_cast<long>(&mlv_select_timeout), c);
    int ok = op == Op::Get ? FtpGet(local, remote, mode, c)
        : op == Op::Put    ? FtpPut(local, remote, mode, c)
                           : FtpDir(local, remote, c);
    // The server's last response is read from the connection, so it has to be copied to reply
    // before FtpQuit.
    if (!ok)
        make_response(FtpLastResponse(c), reply);
    // Only a time-out before the transfer's closing reply cuts it short; one while quitting
    // changes nothing.
    const bool cut_short = nError != 0;
    FtpQuit(c);
    if (!ok)
        return op == Op::List ? -9 : -6;
    // A get or put that reported success still counts as failed if it was cut short by a time-out;
    // a listing in the same situation counts as done.
    return op != Op::List && cut_short ? -6 : 0;
}

// Gives -1 when the file cannot be examined, which the success messages then print as the size.
long long file_size(const std::string& path)
{
    struct stat st { };
    return ::stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

// "logs/today.txt" gives "today.txt", and a path without a slash is returned whole. A path that
// ends in a slash gives an empty name.
std::string base_name(const std::string& path)
{
    auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The arguments are taken by value because the local name may be filled in below. Returns 2 for a
// target that cannot be understood, 1 for any later failure, and 0 on success.
int run(Op op, const fwctl::Context& ctx, FtpArgs a)
{
    std::string host, password;
    int port = 0;
    if (!split_target(a.target, &host, &port)) {
        fwctl::err("%s: not HOST or HOST:PORT with a port from 1 to 65535\n", a.target.c_str());
        return 2;
    }
    if (!read_password(a, &password))
        return 1;
    // Applies in both directions: for an upload, too, the file to send is looked for under the
    // last part of the remote path, in the current directory.
    if (op != Op::List && a.local.empty())
        a.local = base_name(a.remote);
    const char mode = a.ascii ? FTP_ASCII : FTP_IMAGE;

    // A listing for JSON output is collected in a file first.
    std::string listing_file;
    // Needed because a listing without a local file goes straight to standard output, where it
    // would mix with the JSON.
    if (op == Op::List && a.local.empty() && ctx.json) {
        // mkstemp writes the final name over the X characters, so this must be a modifiable array.
        // It also creates the file, which reserves the name until the transfer opens it again by
        // name.
        char tmpl[] = "/tmp/fwctl-ftp.XXXXXX";
        int fd = ::mkstemp(tmpl);
        if (fd < 0) {
            fwctl::err("%s\n", std::strerror(errno));
            return 1;
        }
        ::close(fd);
        listing_file = tmpl;
    }
    // A reference to one of two strings that both last until the end of the function, so the
    // pointer taken from it below stays valid through the transfer.
    const std::string& list_target = listing_file.empty() ? a.local : listing_file;
    const char* local = op == Op::List ? (list_target.empty() ? nullptr : list_target.c_str()) : a.local.c_str();
    const char* remote = a.remote.empty() && op == Op::List ? nullptr : a.remote.c_str();

    char reply[FTP_RESPONSE_SIZE] = "";
    // Empties the buffer before the library may write a listing to standard output, so that the
    // order of the output is kept.
    std::fflush(stdout);
    int r;
    // The order of the last arguments differs: Mlv_FtpDir takes the remote path before the local
    // file, the get and put calls the other way round.
    if (a.active)
        r = active_transfer(op, host, port, a.user, password, mode, local, remote, reply);
    else if (op == Op::Get)
        r = Mlv_FtpGet(host.c_str(), port, a.user.c_str(), password.c_str(), mode, local, remote, reply);
    else if (op == Op::Put)
        r = Mlv_FtpPut(host.c_str(), port, a.user.c_str(), password.c_str(), mode, local, remote, reply);
    else
        r = Mlv_FtpDir(host.c_str(), port, a.user.c_str(), password.c_str(), remote, local, reply);
    std::fflush(stdout);

    std::vector<std::string> lines;
    // Read and deleted before the result is looked at, so the temporary file does not stay behind
    // when the listing fails.
    if (!listing_file.empty()) {
        std::ifstream in(listing_file);
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        ::unlink(listing_file.c_str());
    }
    // With JSON a failure is reported twice, as an object on standard output for programs and as a
    // message through fwctl::err for people.
    if (r != 0) {
        if (ctx.json)
            fwctl::out("{\"result\": %d, \"meaning\": %s, \"reply\": %s}\n", r, fwctl::json_str(meaning(r)).c_str(),
                fwctl::json_str(reply).c_str());
        fwctl::err("ftp %s failed: %d (%s)%s%s\n", op_name(op), r, meaning(r), *reply ? ": " : "", reply);
        return 1;
    }
    if (ctx.json) {
        if (op == Op::List) {
            std::string items;
            for (const std::string& l : lines)
                items += (items.empty() ? "" : ", ") + fwctl::json_str(l);
            fwctl::out("{\"result\": 0, \"listing\": [%s]}\n", items.c_str());
        } else {
            // The size is that of the local file after the transfer, in both directions. In ASCII
            // mode it can differ from the bytes sent, as line ends are converted.
            fwctl::out("{\"result\": 0, \"remote\": %s, \"local\": %s, \"bytes\": %lld}\n",
                fwctl::json_str(a.remote).c_str(), fwctl::json_str(a.local).c_str(), file_size(a.local));
        }
    } else if (op == Op::Get) {
        fwctl::out("received %s -> %s (%lld bytes)\n", a.remote.c_str(), a.local.c_str(), file_size(a.local));
    } else if (op == Op::Put) {
        fwctl::out("sent %s -> %s (%lld bytes)\n", a.local.c_str(), a.remote.c_str(), file_size(a.local));
    }
    return 0;
}

void add(CLI::App* ftp, fwctl::Context& ctx, Op op, const char* help)
{
    // One set of arguments per operation, so that the options of one subcommand do not write into
    // another's. The array is shared by the three calls of add() and, being static, is still there
    // when the callbacks run.
    static FtpArgs args[3];
    FtpArgs& a = args[static_cast<int>(op)];
    auto* sub = ftp->add_subcommand(op_name(op), help);
    sub->add_option("HOST", a.target, "Server: its dotted IPv4 address, optionally with :PORT (default 21)")
        ->required();
    // Only a listing can do without a remote path; it also has no --ascii flag, so ascii stays
    // false for it.
    if (op == Op::List) {
        sub->add_option("REMOTE", a.remote, "Remote directory (default: the login directory)");
        sub->add_option("LOCAL", a.local, "File for the listing (default: standard output)");
    } else {
        sub->add_option("REMOTE", a.remote, "Remote path")->required();
        sub->add_option("LOCAL", a.local, "Local file (default: the remote file's name)");
        sub->add_flag("--ascii", a.ascii, "ASCII mode with line-end conversion (default: image)");
    }
    sub->add_option("--user", a.user, "User name (default: anonymous)");
    sub->add_option("--password-file", a.password_file,
        "File whose first line is the password (else FWCTL_FTP_PASSWORD; none: anonymous)");
    sub->add_flag("--active", a.active, "Active mode: the server connects back (default: passive)");
    // op is a parameter and gone by the time this runs, so it is captured by value; a and ctx
    // refer to objects that outlive the call.
    sub->callback([&ctx, &a, op] { ctx.rc = run(op, ctx, a); });
}

fwctl::Command cmd([](CLI::App& app, fwctl::Context& ctx) {
    auto* ftp = app.add_subcommand("ftp", "Transfer files with an FTP server");
    ftp->require_subcommand(1);
    add(ftp, ctx, Op::Get, "Download a file");
    add(ftp, ctx, Op::Put, "Upload a file");
    add(ftp, ctx, Op::List, "List a remote directory");
});

} // namespace
