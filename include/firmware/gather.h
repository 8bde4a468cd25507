/* Diagnostic gathering: the controller's diagnostic data packed into the archive
 * "/tmp/gather.tgz" (a gzip-compressed tar archive of the work directory "/tmp/gather"), which a
 * service tool then fetches.
 *
 * In the archive: numbered copies "1.log", "2.log", ... of single files with the index
 * "gather.txt" ("   1: /boot.log"), the listing "ls.log" of the whole file system (one line per
 * entry: type letter F, C, D, B, R, L, S or U, mode in octal, owner, group, size, path; links
 * with "->" and their target), command outputs ("ps_al.log", "df.log", ...), the raw first 1024
 * bytes of the EEPROM "eeprom.hex" and the kernel's log buffer from persistent RAM "logbuf.bin".
 *
 * The work directory and the archive are never followed through a symbolic link: a link at
 * either path is removed, and the archive is written beside its path and renamed into place.
 * The calls give the caller's file-creation mask back before they return. */
#ifndef FIRMWARE_GATHER_H
#define FIRMWARE_GATHER_H

#include "firmware/fw_api.h"

FW_BEGIN_DECLS

/* The items of gather_system, performed in this order. */
#define GATHER_PROC_ALL 0x00001u /* every regular file below "/proc" */
#define GATHER_PROC 0x00002u /* selected "/proc" entries (only without GATHER_PROC_ALL) */
#define GATHER_LOGREAD 0x00004u /* "logread" */
#define GATHER_LS 0x00008u /* listing of the whole file system */
#define GATHER_BOOTLOG 0x00010u /* "/boot.log" */
#define GATHER_SYSCFG 0x00020u /* "/flash/local/etc/syscfg.ini" */
#define GATHER_PS 0x00040u /* "ps" */
#define GATHER_ADDON_MD5 0x00080u /* "/etc/addon.md5" and its check */
#define GATHER_ETC 0x00100u /* configuration files of "/etc" */
#define GATHER_DF 0x00200u /* "df" */
#define GATHER_MOUNT 0x00400u /* "mount" */
#define GATHER_ENV 0x00800u /* "env" */
#define GATHER_NET 0x01000u /* "ifconfig", "route" */
#define GATHER_TIME 0x02000u /* "hwclock -r", "date", "uptime" */
#define GATHER_EEPROM 0x04000u /* the EEPROM dump */
#define GATHER_OOPS 0x08000u /* the kernel's log buffer kept in persistent RAM */
#define GATHER_EXCEPTIONS 0x10000u /* the exception files "/tmp/excpt_*" */
#define GATHER_ALL 0x1FFFFu

/* Request on "/dev/pram" (read/write, type 'i', number 2, 4 bytes): the argument is the address of
 * a 32-bit length word followed by GATHER_PRAM_LOGBUF_SIZE data bytes. */
#define PRAM_IOC_GET_LOGBUF 0xC0046902u
#define GATHER_PRAM_LOGBUF_SIZE 16384u

/* Gathers the items of `mode` into "/tmp/gather.tgz". 0 when the archive was made, -1 when the
 * work directory could not be created or the archive command failed. */
FW_API int gather_system(unsigned int mode);

/* Packs a raw image of flash partition "/dev/mtdN" (0-7) into "/tmp/gather.tgz". 0 after the
 * attempt, -1 when the work directory could not be created or `partition` is outside 0-7. */
FW_API int gather_flash(int partition);

/* Removes the work directory and the archive: 0, or minus the number of the two paths that could
 * not be removed (a path that does not exist counts). */
FW_API int gather_cleanup(void);

FW_END_DECLS

#endif
