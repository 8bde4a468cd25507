/* INI settings files: lookups and in-place edits.
 *
 * File format, as the scanner reads it:
 * - Lines end in a line feed (the last one may lack it). A line is read with at most 998 bytes,
 *   line feed included; a longer line is taken as several lines of at most 998 bytes.
 * - Trimming (trim_string) skips leading spaces and tabs and removes trailing spaces, tabs, line
 *   feeds and carriage returns, but never the first character left after the leading blanks.
 * - A header line is a line whose trimmed text begins with "["; it names section S when its
 *   trimmed text is exactly "[S]" (case-sensitive, no blanks inside the brackets). Any header line
 *   ends the section before it. Section S is made of the lines after the first header naming S.
 * - Key view: a key line holds "=" and its trimmed text begins with the key name followed at once
 *   by a space, a tab or "="; the first such line of the section wins; its value is the trimmed
 *   text after the first "=". There is no comment syntax.
 * - List view: every line of the section is an entry, its text the trimmed line; a line made only
 *   of blanks and line-end characters is an empty entry.
 * - The section name "*" starts the scan inside a section at the stream's position (from the start
 *   of a file: the part before the first header); the key name "*" matches the first line of the
 *   section that holds "=".
 * Numbers are 32-bit (long on the controller).
 *
 * Results of the lookups: 0 found, 1 not found (section, key or entry), -1 the file cannot be
 * opened, -2 (typed getters) the value is empty or not a number, -102 (ini_getsection) no section
 * name or the name "*", -103 (ini_getsection) no output buffer.
 * Getters that fill a buffer of n bytes store at most n - 1 characters, terminate the text and
 * fill the rest of the buffer with zero bytes; a failing getter stores its default where it has
 * one and otherwise leaves the buffer as it was (ini_getsection clears out[0]).
 *
 * Results of the edits: 0 done or nothing to do, -1 the file cannot be opened (or created where
 * allowed), an argument is missing, or a write or move failed; -2 (list editors) no entry text;
 * -105 (ini_setsection_string) a section line could not be read back.
 * Edits work inside the existing file (bytes behind the edit are moved in 1000-byte chunks); no
 * lock is taken, so callers that share a file serialise their calls.
 */
#ifndef FIRMWARE_INI_H
#define FIRMWARE_INI_H

#include <stdio.h>

#include "firmware/fw_api.h"

FW_BEGIN_DECLS

/* Stores 1, 0 and 0 through the three pointers (null ones are skipped); returns 1. */
FW_API int ini_version(int* major, int* minor, int* patch);

/* Trims s in place (terminators over the removed trailing characters) and returns a pointer to
 * its first character that is not a space or tab (null for a null s). */
FW_API char* trim_string(char* s);

/* Key scan on an open stream with a line buffer of n bytes: 0 section not found (stream at the
 * end of the file), 1 section found and key not found (stream at the header line that ends the
 * section or at the end of the file; with an empty key name at the section's own header line),
 * 2 key found (stream at the start of the key line). The last line read is left in buf. */
FW_API int parse(FILE* f, const char* section, const char* key, char* buf, int n);

/* Section scan: 0 section not found, 1 section found and a header line or the end of the file
 * follows, 2 a line of the section was read into buf. With the name "*" the first line read
 * decides, and the end of the file gives 0. With rewind_line non-zero and a result of 1 or 2 the
 * stream is set back to the start of that last line. */
FW_API int parse_section(FILE* f, const char* section, char* buf, int n, int rewind_line);

/* Key view. */
FW_API int ini_getkey(const char* path, const char* section, const char* key, char* out, int n);
FW_API int ini_getkey_string(const char* path, const char* section, const char* key, char* out, int n, const char* def);
FW_API int ini_getkey_long(const char* path, const char* section, const char* key, long* out, long def);
FW_API int ini_getkey_ulong(
    const char* path, const char* section, const char* key, unsigned long* out, unsigned long def);
FW_API int ini_getkey_bin(
    const char* path, const char* section, const char* key, unsigned long* out, unsigned long def);

/* List view. mode 0: first entry; 1: the entry equal to value; 2: the entry after it; 3: the
 * (non-empty) entry before it; any other mode finds nothing. */
FW_API int ini_getsection(const char* path, const char* section, const char* value, int mode, char* out, int n);
FW_API int ini_getsection_string(
    const char* path, const char* section, const char* value, int mode, char* out, int n, const char* def);

/* Key edits. ini_setkey and its typed variants create the section, and the file, when missing. */
FW_API int ini_setkey(const char* path, const char* section, const char* key, const char* value);
FW_API int ini_setkey_string(const char* path, const char* section, const char* key, const char* s);
FW_API int ini_setkey_long(const char* path, const char* section, const char* key, long v);
FW_API int ini_setkey_ulong(const char* path, const char* section, const char* key, unsigned long v);
FW_API int ini_setkey_hex(const char* path, const char* section, const char* key, unsigned long v);
FW_API int ini_setkey_bin(const char* path, const char* section, const char* key, unsigned long v);
FW_API int ini_delkey(const char* path, const char* section, const char* key);
FW_API int ini_delsect(const char* path, const char* section);

/* List edits. ini_setsection_string creates the section, and the file, when missing. */
FW_API int ini_setsection_string(const char* path, const char* section, const char* value);
FW_API int ini_delsection_string(const char* path, const char* section, const char* value);

/* Byte moving on a stream opened for update, at its current position: insert count bytes of
 * data (the stream is left behind them; a count of 0 changes nothing), or remove count bytes,
 * clipped to the end of the file (the stream stays where it was). 0 or -1; a file that cannot
 * grow to its new size is left unchanged. */
FW_API int file_ins(FILE* f, long count, const char* data);
FW_API int file_cut(FILE* f, long count);

FW_END_DECLS

#endif
