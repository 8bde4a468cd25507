// fwctl events: the diagnostic event log; fwctl crc: CRC-32 of files.
#include "fwctl.h"

#include "firmware/crc.h"
#include "firmware/devhandling.h"
#include "firmware/eventlogger.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// Expects the level alone, already cut out of bits 16 to 23 of an entry's code.
const char* level_name(unsigned level)
{
    switch (level) {
    case DIAG_LEVEL_INFO:
        return "info";
    case DIAG_LEVEL_WARNING:
        return "warning";
    case DIAG_LEVEL_ERROR:
        return "error";
    default:
        return "unknown";
    }
}

// One entry of the log. The library reports a refused read on standard error; the driver's "no
// entry left" (an empty log) is no failure here, so the report is held back and shown only for
// other failures.
int get_entry(unsigned entry[3], unsigned* more)
{
    // Created on the first call and reused for each entry. If it cannot be created, nothing is
    // redirected and the library's reports go straight to standard error.
    static std::FILE* held = std::tmpfile();
    int saved = held ? ::dup(2) : -1;
    // Text already waiting in the buffer belongs to the real standard error and must leave before
    // descriptor 2 is switched.
    std::fflush(stderr);
    if (saved >= 0)
        ::dup2(::fileno(held), 2);
    int r = diag_EventloggerGetEntry(entry, more);
    // Saved immediately, since the clean-up below makes calls that may change errno.
    int error = errno;
    if (saved >= 0) {
        // The order matters: the flush sends the library's buffered report to the held file, and
        // only then does descriptor 2 go back. The copy is closed so that a long log does not use
        // up descriptors.
        std::fflush(stderr);
        ::dup2(saved, 2);
        ::close(saved);
        if (r != 0 && error != ENODATA) {
            // Descriptor 2 shared its file position with the held file, which now stands at the
            // end of the report; reading has to start from the beginning.
            std::rewind(held);
            char buf[512];
            for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, held)) > 0;)
                std::fwrite(buf, 1, n, stderr);
        }
        // Empties the file and returns to its start, so that the next call neither repeats this
        // report nor writes behind it.
        std::fflush(held);
        (void)!::ftruncate(::fileno(held), 0);
        std::rewind(held);
    }
    // events() tells an empty log from a real failure by errno, so the value from the library call
    // is put back last.
    errno = error;
    return r;
}

// Reads the log entry by entry until the driver has no more.
int events(const fwctl::Context& ctx)
{
    if (InitFirmware() != 0) {
        fwctl::err("the event log cannot be opened\n");
        return 1;
    }
    bool first = true;
    if (ctx.json)
        fwctl::out("[");
    for (;;) {
        unsigned entry[3];
        unsigned more = 0;
        if (get_entry(entry, &more) != 0) {
            if (errno == ENODATA) // the driver has no entry left
                break;
            int error = errno;
            // Closes the array even on failure, so that the entries already printed remain valid
            // JSON.
            if (ctx.json)
                fwctl::out("%s]\n", first ? "" : "\n");
            fwctl::err("the event log cannot be read: %s\n", std::strerror(error));
            return 1;
        }
        // The code packs three values: 0x02010005 is source 2 in the top byte, level 1 in the
        // next, and number 5 in the low 16 bits.
        unsigned code = entry[0], value = entry[1];
        if (ctx.json) {
            fwctl::out(
                "%s\n {\"code\": %u, \"source\": %u, \"level\": %s, \"number\": %u, \"value\": %u, \"time\": %u}",
                first ? "" : ",", code, code >> 24, fwctl::json_str(level_name((code >> 16) & 0xFF)).c_str(),
                code & 0xFFFF, value, entry[2]);
        } else {
            fwctl::out("0x%08X  source 0x%02X  %-7s  number 0x%04X  value %u\n", code, code >> 24,
                level_name((code >> 16) & 0xFF), code & 0xFFFF, value);
        }
        first = false;
        // The driver announces the last entry through more, which saves another request; the
        // ENODATA case above covers a log that is empty from the start.
        if (more == 0)
            break;
    }
    // A log without entries prints as "[]", since no line break is added when first is still set.
    if (ctx.json)
        fwctl::out("%s]\n", first ? "" : "\n");
    return 0;
}

struct CrcOptions {
    bool le = false, be = false;
    unsigned seed = 0xFFFFFFFFu;
    std::vector<std::string> files;
};

int crc(const fwctl::Context& ctx, const CrcOptions& o)
{
    bool big = o.be && !o.le;
    // A file that fails sets this to 1 and the loop goes on, so the remaining files are still
    // processed and one failure shows in the exit code.
    int rc = 0;
    for (const std::string& name : o.files) {
        std::FILE* in = std::fopen(name.c_str(), "rb");
        if (in == nullptr) {
            fwctl::err("%s: %s\n", name.c_str(), std::strerror(errno));
            rc = 1;
            continue;
        }
        // Each file starts from the seed, and value is then carried from one 64 KiB block to the
        // next, which gives the same result as a single pass. An empty file prints the seed
        // itself.
        unsigned value = o.seed;
        std::vector<unsigned char> buf(1 << 16);
        std::size_t n;
        while ((n = std::fread(buf.data(), 1, buf.size(), in)) > 0)
            value = big ? mlv_crc32_be(value, buf.data(), n) : mlv_crc32_le(value, buf.data(), n);
        int error = errno;
        // fread returns 0 both at the end and on an error; only ferror tells them apart, and it
        // must be asked before the stream is closed.
        bool failed = std::ferror(in) != 0;
        std::fclose(in);
        if (failed) { // a folder, or a read error part-way
            fwctl::err("%s: %s\n", name.c_str(), std::strerror(error));
            rc = 1;
            continue;
        }
        if (ctx.json)
            fwctl::out("{\"file\": %s, \"order\": \"%s\", \"crc\": %u}\n", fwctl::json_str(name).c_str(),
                big ? "be" : "le", value);
        else
            fwctl::out("%08X  %s\n", value, name.c_str());
    }
    return rc;
}

fwctl::Command cmd([](CLI::App& app, fwctl::Context& ctx) {
    app.add_subcommand("events", "List the diagnostic event log")->callback([&ctx] { ctx.rc = events(ctx); });

    // Static because the options store into it after this function has returned.
    static CrcOptions o;
    auto* c = app.add_subcommand("crc", "CRC-32 register of files (no final inversion)");
    auto* le = c->add_flag("--le", o.le, "Reflected, least significant bit first (default)");
    c->add_flag("--be", o.be, "Most significant bit first")->excludes(le);
    c->add_option("--seed", o.seed, "Starting value (default 0xFFFFFFFF)")->transform(fwctl::number(0, 0xFFFFFFFFll));
    c->add_option("FILE", o.files, "Files")->required();
    c->callback([&ctx] { ctx.rc = crc(ctx, o); });
});

} // namespace
