// Internal parts of the software update shared by the installer, the package list and the update
// from removable media.
#pragma once

#include <string>

namespace fw::pkg {

// The device's serial number as 14 upper-case hexadecimal digits (EEPROM bytes 20-26), or an
// empty text when the EEPROM cannot be read.
std::string serial_text();

// What the installer's wait status (in the encoding of system(): -1 when it could not be started)
// comes to: the result, the exit code, the value of the failure event 0x690200AD (none on
// success), the console message and the log line.
struct StatusOutcome {
    int result = 0;
    int exitCode = 0;
    bool failed = false; // a failure event is stored with `eventValue`
    unsigned eventValue = 0;
    std::string console; // "" or a whole line with its line feed
    std::string logLine; // without a line feed
};
StatusOutcome evaluate_status(int status);

// The working record of one medium's update and its state file "updatestate.ini".
struct UpdateState {
    std::string dir; // the medium's "autoinst" directory
    std::string statePath; // dir + "/" + fileName
    std::string fileName = "updatestate.ini";
    std::string serial; // the serial text
    std::string date; // local time "%F %T" at which the medium's processing began
    const char* summarySection = "usbupdate";
    const char* lastBootSection = "lastboot";
};

// Fills the record for a directory: file name, state-file path, empty serial number, date of now.
void initUpdateState(UpdateState& state, const std::string& dir);
// The current local time as "%F %T" (2009-03-17 14:05:09).
std::string update_date();

// The three kinds of section of the state file; a non-zero failure flag is written as 1.
void writePackageSection(const UpdateState& state, const char* fileName, int number, int failed, int result,
    int exitCode, const char* message);
void writeUpdateSummary(const UpdateState& state, int failed, int count, const char* message);
void writeLastBootSection(const UpdateState& state, int denied);

// 1 when the directory's "autoinst.ini" names a deny file that exists on the controller, else 0.
int isUpdateDenied(const char* dir);

// Installs every package of the directory in list order and writes the package and summary
// sections; stops at the first failure. Returns 0, the failing installPkg result, or -9.
int installPkgDir(const char* dir, int* count, const char* tag, const char* logName, UpdateState& state);

} // namespace fw::pkg
