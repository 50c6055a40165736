// archive-linux.cpp - realpath(3) and getcwd(3) for the zip reader.
#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "archive/archive-os.h"
#include "core/system.h"
#include "linux/system-linux.h"

// Both queries let the system fill a PATH_MAX buffer, then share one copy step that hands over the
// whole path or fails with an error code, never a shortened one.
static int ArchiveOS_Copy(const char *text, char *out, int32_t capacity) {
    const size_t length = strlen(text);
    // The terminator needs room too: 10 characters fail at capacity 10 and fit at 11. A negative
    // capacity is caught first, as the cast would make it huge.
    if (capacity <= 0 || length >= (size_t)capacity) {
        Platform_SetLastError(PLATFORM_ERROR_FILENAME_EXCED_RANGE);
        return 0;
    }
    memcpy(out, text, length + 1);
    return 1;
}

int ArchiveOS_RealPath(const char *path, char *out, int32_t capacity) {
    char resolved[PATH_MAX];
    // realpath follows links and needs the path to exist, so a name not yet created fails here.
    if (realpath(path, resolved) == NULL) {
        PlatformLinux_SetLastErrorFromErrno(errno);
        return 0;
    }
    return ArchiveOS_Copy(resolved, out, capacity);
}

int ArchiveOS_GetWorkingDirectory(char *out, int32_t capacity) {
    char folder[PATH_MAX];
    // A path too long for folder fails with ERANGE, a removed working directory with ENOENT.
    if (getcwd(folder, sizeof(folder)) == NULL) {
        PlatformLinux_SetLastErrorFromErrno(errno);
        return 0;
    }
    return ArchiveOS_Copy(folder, out, capacity);
}
