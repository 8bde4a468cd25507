// The automatic update from removable media: every medium mounted at "/media/usb0" to
// "/media/usb15" has its "autoinst" directory installed in list order, with the outcome recorded in
// the directory's state file "updatestate.ini" and the progress shown on the LEDs.
#include "firmware/ini.h"
#include "firmware/led.h"
#include "firmware/pkg.h"

#include "common/no_throw.h"
#include "common/paths.h"
#include "package/package_internal.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <string>

namespace fw::pkg {
namespace {

constexpr int kMedia = 16;
constexpr int kLedMediumFound = 17;
constexpr int kLedFailed = 18;
constexpr int kLedDone = 19;

// The state file is written through the INI setters, which follow a symbolic link and open what
// the path names before they look at its type. A link, a FIFO or a device at its path is none of
// this system's doing (a medium may bring one): it is removed, so the sections go into a file of
// the medium's directory, never into the file a link names, and no device is opened (which has
// effects of its own). A directory there stays (the writes then fail).
void drop_link(const UpdateState& state)
{
    struct stat st;
    if (::lstat(state.statePath.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
        ::unlink(state.statePath.c_str());
}

void set_long(const UpdateState& state, const char* section, const char* key, long value)
{
    ini_setkey_long(state.statePath.c_str(), section, key, value);
}

void set_string(const UpdateState& state, const char* section, const char* key, const char* value)
{
    ini_setkey_string(state.statePath.c_str(), section, key, value);
}

int update(int* installed)
{
    if (installed)
        *installed = 0;
    int result = PKG_OK;
    const std::string serial = serial_text();
    const std::string log_name = serial.empty() ? std::string() : serial + ".log";
    std::printf("Scanning scsi discs ...\n");
    int found = 0;
    int total = 0;
    for (int n = 0; n < kMedia; ++n) {
        char literal[32];
        std::snprintf(literal, sizeof literal, "/media/usb%d", n);
        const std::string mount = resolve_path(literal);
        struct stat st;
        if (::stat(mount.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            continue;
        led_SetState(kLedMediumFound);
        ++found;
        const std::string dir = mount + "/autoinst";
        UpdateState state;
        initUpdateState(state, dir);
        state.date = update_date();
        state.serial = serial;
        if (isUpdateDenied(dir.c_str())) {
            writeLastBootSection(state, 1);
            continue;
        }
        std::printf("doing actions for %s ...\n", mount.c_str());
        int count = 0;
        const int r = installPkgDir(dir.c_str(), &count, "USB", log_name.c_str(), state);
        std::printf("actions for %s done.\n", mount.c_str());
        total += count;
        if (installed)
            *installed = total;
        writeLastBootSection(state, 0);
        ::sync();
        if (r != PKG_OK) {
            std::printf("last action failed, skipping further packages\n");
            led_SetState(kLedFailed);
            result = PKG_ERR_UPDATE_FAILED;
            break;
        }
    }
    if (result == PKG_OK)
        led_SetState(kLedDone);
    std::printf("%d SCSI disks (USB sticks) found, %d packages installed\n", found, total);
    return result;
}

} // namespace

std::string update_date()
{
    std::time_t now = std::time(nullptr);
    struct tm local;
    char text[101] = "";
    if (::localtime_r(&now, &local) != nullptr)
        std::strftime(text, sizeof text, "%F %T", &local);
    return text;
}

void initUpdateState(UpdateState& state, const std::string& dir)
{
    state.dir = dir;
    state.fileName = "updatestate.ini";
    state.statePath = dir + "/" + state.fileName;
    state.serial.clear();
    state.date = update_date();
}

void writePackageSection(const UpdateState& state, const char* fileName, int number, int failed, int result,
    int exitCode, const char* message)
{
    drop_link(state);
    const std::string section = "package" + std::to_string(number);
    set_string(state, section.c_str(), "package_name", fileName);
    set_long(state, section.c_str(), "error_flag", failed ? 1 : 0);
    set_long(state, section.c_str(), "exit_code", exitCode);
    set_string(state, section.c_str(), "exit_message", message);
    set_long(state, section.c_str(), "update_exit_code", result);
}

void writeUpdateSummary(const UpdateState& state, int failed, int count, const char* message)
{
    drop_link(state);
    set_long(state, state.summarySection, "error_flag", failed ? 1 : 0);
    set_long(state, state.summarySection, "exit_code", count);
    set_string(state, state.summarySection, "exit_message", message);
    set_string(state, state.summarySection, "serial_number", state.serial.c_str());
    set_string(state, state.summarySection, "date", state.date.c_str());
}

void writeLastBootSection(const UpdateState& state, int denied)
{
    drop_link(state);
    set_long(state, state.lastBootSection, "denied_update_flag", denied ? 1 : 0);
    set_string(state, state.lastBootSection, "serial_number", state.serial.c_str());
    set_string(state, state.lastBootSection, "date", state.date.c_str());
}

int isUpdateDenied(const char* dir)
{
    const std::string ini = std::string(dir) + "/autoinst.ini";
    // Only a regular file is read, as for the package list: a device a medium brings under this
    // name is not opened.
    struct stat st;
    if (::stat(ini.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return 0;
    char path[1000];
    if (ini_getkey_string(ini.c_str(), "updateconfig", "deny_update_file", path, sizeof path, nullptr) != 0)
        return 0;
    // The path names a file of the controller: on a simulated board, below its root.
    const std::string on_controller = path[0] == '/' ? resolve_path(path) : std::string(path);
    if (::stat(on_controller.c_str(), &st) != 0)
        return 0;
    std::printf("packages for %s are denied: deny-update-file %s exists\n", dir, path);
    return 1;
}

int installPkgDir(const char* dir, int* count, const char* tag, const char* logName, UpdateState& state)
{
    ::unlink(state.statePath.c_str());
    *count = 0;
    struct Owner {
        PackList list = nullptr;
        ~Owner() { freePackList(&list); }
    } owner;
    const int listed = composePackList(dir, &owner.list);
    if (listed != PKG_OK || owner.list == nullptr)
        return listed;
    int result = PKG_OK;
    const char* failed_name = nullptr;
    for (PackListEntry* e = owner.list; e != nullptr; e = e->next) {
        int exit_code = 0;
        result = installPkg(e->path, tag, logName, &exit_code);
        writePackageSection(state, e->name, *count, result != PKG_OK, result, exit_code, "");
        if (result != PKG_OK) {
            failed_name = e->name;
            break;
        }
        ++*count;
    }
    if (failed_name != nullptr)
        writeUpdateSummary(state, 1, *count, ("package " + std::string(failed_name) + " failed").c_str());
    else
        writeUpdateSummary(state, 0, *count, "all packages successfully installed");
    return result;
}

} // namespace fw::pkg

extern "C" int pkg_InstallSd(int* installed)
{
    return fw::no_throw(PKG_ERR_UPDATE_FAILED, [&] { return fw::pkg::update(installed); });
}
