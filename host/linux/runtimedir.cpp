// runtimedir.cpp - the per-logon runtime directory that holds lock files
// and pipes. A directory counts only when it is a real directory (not a
// link) of the effective user with mode 0700, so no other user can plant
// or read what we put there.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "linux/system-linux.h"

static thread_local uint32_t RuntimeDirectoryError = PLATFORM_ERROR_PATH_NOT_FOUND;

static int RuntimeDirectory_IsPrivate(const char *path) {
    struct stat info;
    if (lstat(path, &info) != 0) {
        RuntimeDirectoryError = PlatformLinux_ErrorFromErrno(errno, 0);
        return 0;
    }
    if (!S_ISDIR(info.st_mode) || info.st_uid != geteuid() || (info.st_mode & 07777) != 0700) {
        RuntimeDirectoryError = PLATFORM_ERROR_ACCESS_DENIED;
        return 0;
    }
    return 1;
}

static int RuntimeDirectory_Answer(const char *path, char *out, uint32_t capacity) {
    size_t length = strlen(path);
    int slash = length > 0 && path[length - 1] == '/';
    int written = snprintf(out, capacity, "%s%s", path, slash ? "" : "/");
    if (written < 0 || (uint32_t)written >= capacity) {
        out[0] = 0;
        RuntimeDirectoryError = PLATFORM_ERROR_FILENAME_EXCED_RANGE;
        return 0;
    }
    return 1;
}

int PlatformLinux_GetRuntimeDirectory(char *out, uint32_t capacity) {
    if (out == NULL || capacity == 0)
        return 0;
    out[0] = 0;
    const char *xdg = getenv("XDG_RUNTIME_DIR");
    if (xdg != NULL && xdg[0] == '/' && RuntimeDirectory_IsPrivate(xdg))
        return RuntimeDirectory_Answer(xdg, out, capacity);
    char path[64];
    snprintf(path, sizeof(path), "/run/user/%u", (unsigned)geteuid());
    if (RuntimeDirectory_IsPrivate(path))
        return RuntimeDirectory_Answer(path, out, capacity);
    snprintf(path, sizeof(path), "/tmp/orb-%u", (unsigned)geteuid());
    if (mkdir(path, 0700) != 0 && errno != EEXIST) {
        RuntimeDirectoryError = PlatformLinux_ErrorFromErrno(errno, 0);
        return 0;
    }
    // A directory someone else made under that name fails the check, and
    // then nothing is put there.
    if (RuntimeDirectory_IsPrivate(path))
        return RuntimeDirectory_Answer(path, out, capacity);
    return 0;
}

uint32_t PlatformLinux_RuntimeDirectoryError(void) {
    return RuntimeDirectoryError;
}
