/* Lock files: a file that holds its owner's process id as "%10d\n"; a lock whose owner has ended
 * is stale and is taken over. Device locks are "/var/lock/LCK..<device>". */
#ifndef FIRMWARE_UULOCK_H
#define FIRMWARE_UULOCK_H

#include "firmware/fw_api.h"

FW_BEGIN_DECLS

/* 0 when this process holds the lock now, -1 when it does not; errno is 0 afterwards. `name`
 * appears only in the log lines. */
FW_API int uu_lock_general(const char* name, const char* path);
FW_API int uu_lock(const char* device);

/* Removes the lock file without checking its owner: unlink's result (0, or -1 with errno). */
FW_API int uu_unlock_general(const char* name, const char* path);
FW_API int uu_unlock(const char* device);

FW_END_DECLS

#endif
