/* Common definitions of the libfirmware public headers. */
#ifndef FIRMWARE_FW_API_H
#define FIRMWARE_FW_API_H

/* Marks a function or data object as part of the library's interface. The library is built
 * with hidden visibility, so anything without this mark stays internal. */
#if defined(__GNUC__)
#define FW_API __attribute__((visibility("default")))
#else
#define FW_API
#endif

#ifdef __cplusplus
#define FW_BEGIN_DECLS extern "C" {
#define FW_END_DECLS }
#else
#define FW_BEGIN_DECLS
#define FW_END_DECLS
#endif

#endif
