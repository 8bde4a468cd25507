/* Software update: installing packages with the system's package installer "/sbin/pkginstall",
 * the ordered package list of a directory, and the automatic update from removable media
 * mounted at "/media/usb0" to "/media/usb15".
 *
 * Installation log: installPkg appends a record of each run to the log file named by the caller
 * in the package's directory (the automatic update names it after the device's serial number,
 * "0123456789ABCD.log"). The record is, line by line: "Module " and the log-file name, the date
 * (month/day/year hours:minutes:seconds), "packet: " and the package path, "== BEGINN LOG ==",
 * "bootcount: " and the environment's BOOTCOUNT (or "unknown"), everything the installer writes
 * on standard output and standard error, "== END LOG ==", the date, and one outcome line
 * ("exit code is N", "Program got signal N", "Internal error" or
 * "ERROR: Starting installation failed").
 *
 * Media: each medium's "autoinst" directory holds the packages (*.zip, *.tgz, *.pack, or the list
 * of section [packages] of its "autoinst.ini": package0=..., package1=..., without gaps), may refuse
 * the update (section [updateconfig], deny_update_file=PATH: refused when PATH exists on the
 * controller), and receives the log and the state file "updatestate.ini" with one section per
 * attempted package ([package0] ...), the summary [usbupdate] and [lastboot].
 *
 * Events (source 0x69): 0x690000AC at the start (value 0) and with the package's size; 0x690000AD
 * value 0 on success; 0x690100AD value 1 (missing) or 2 (not a regular file); 0x690200AD value 3
 * (installer not started), exit status + 0x80000000, 5 (signal) or 6 (other wait status).
 */
#ifndef FIRMWARE_PKG_H
#define FIRMWARE_PKG_H

#include "firmware/fw_api.h"

FW_BEGIN_DECLS

/* Results. */
#define PKG_OK 0
#define PKG_ERR_INTERNAL (-1) /* the installer's wait status is neither an exit nor a signal */
#define PKG_NO_AUTOINST_INI 3 /* composePackListByIni: the directory has no "autoinst.ini" */
#define PKG_ERR_NO_DIRECTORY (-4) /* composePackListByScan: the directory cannot be read */
#define PKG_ERR_START (-5) /* the installer could not be started */
#define PKG_ERR_EXIT (-6) /* the installer exited with a non-zero status */
#define PKG_ERR_SIGNAL (-7) /* the installer was ended by a signal */
#define PKG_ERR_UPDATE_FAILED (-8) /* pkg_InstallSd: an installation failed, the scan stopped */
#define PKG_ERR_NO_MEMORY (-9) /* a list entry could not be allocated */
#define PKG_ERR_NO_PACKAGE (-10) /* the package is missing or not a regular file */

/* One entry of a package list: a single allocation holding the link to the next entry, the
 * entry's full path ("directory/name"), its file-name part, and the path text behind them. */
typedef struct PackListEntry {
    struct PackListEntry* next; /* null at the end of the list */
    char* path; /* points to `text` */
    char* name; /* the file-name part of `text` */
    char text[]; /* the full path, zero-terminated */
} PackListEntry;

/* A list is a pointer to its first entry; an empty list is a null pointer. */
typedef PackListEntry* PackList;

/* Installs one package file with "/sbin/pkginstall PACKAGE TAG". `tag` names the package's source
 * ("USB" for the automatic update; "WEB" prints less on the console). `logName`: the log file in
 * the package's directory (null: no log; the installer's output is then inherited). `*exitCode`
 * receives the installer's non-zero exit status, 1 after a signal, else 0.
 * Result: 0, PKG_ERR_NO_PACKAGE, PKG_ERR_START, PKG_ERR_EXIT, PKG_ERR_SIGNAL or PKG_ERR_INTERNAL. */
FW_API int installPkg(const char* package, const char* tag, const char* logName, int* exitCode);

/* The packages of `dir` in installation order: the list of its "autoinst.ini" when it has one,
 * else its files named *.zip, *.tgz or *.pack in version order (p2.pack before p10.pack).
 * 0 (the list may be empty) or PKG_ERR_NO_MEMORY (the list is then empty). */
FW_API int composePackList(const char* dir, PackList* list);
/* The list of "autoinst.ini" only: 0, PKG_NO_AUTOINST_INI (list untouched) or PKG_ERR_NO_MEMORY. */
FW_API int composePackListByIni(const char* dir, PackList* list);
/* The scan only: 0, PKG_ERR_NO_DIRECTORY or PKG_ERR_NO_MEMORY. */
FW_API int composePackListByScan(const char* dir, PackList* list);
/* Releases every entry and sets the list to null. */
FW_API void freePackList(PackList* list);

/* The automatic update from the media at "/media/usb0" to "/media/usb15" (LED states 17 per
 * medium, 18 after a failure, 19 at the end otherwise). `*installed` receives the number of
 * packages installed. 0, or PKG_ERR_UPDATE_FAILED after the first failed medium. */
FW_API int pkg_InstallSd(int* installed);

FW_END_DECLS

#endif
