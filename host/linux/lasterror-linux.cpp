// lasterror-linux.cpp - the calling thread's last error and the mapping of
// errno values onto the Win32 codes that the error kinds and the rest of
// the program classify.
#include <errno.h>

#include "linux/system-linux.h"

// Keeps one error code per thread and turns Linux errno values into the Win32-style codes the
// program works with. PlatformLinux_SetLastErrorFromErrno runs an errno through the mapping,
// stores the result where Platform_GetLastError reads it, and returns it. A stored code stays
// until the same thread stores another.
static thread_local uint32_t LastError = 0;

uint32_t Platform_GetLastError(void) {
    return LastError;
}

void Platform_SetLastError(uint32_t code) {
    LastError = code;
}

// Pure mapping that leaves LastError alone. exclusiveCreate matters for EEXIST alone.
uint32_t PlatformLinux_ErrorFromErrno(int error, int exclusiveCreate) {
    switch (error) {
        case 0:
            return PLATFORM_ERROR_SUCCESS;
        case ENOENT:
            return PLATFORM_ERROR_FILE_NOT_FOUND;
        case ENOTDIR:
            return PLATFORM_ERROR_PATH_NOT_FOUND;
        case EMFILE:
        case ENFILE:
            return PLATFORM_ERROR_TOO_MANY_OPEN_FILES;
        case EACCES:
        case EPERM:
        case EISDIR:
            return PLATFORM_ERROR_ACCESS_DENIED;
        case EBADF:
            return PLATFORM_ERROR_INVALID_HANDLE;
        case EROFS:
            return PLATFORM_ERROR_WRITE_PROTECT;
        case ETXTBSY:
        case EBUSY:
            return PLATFORM_ERROR_SHARING_VIOLATION;
        // EAGAIN has the same value on Linux, so it lands here too and a separate case for it
        // would not compile.
        case EWOULDBLOCK:  // a conflicting lock (flock, F_SETLK)
            return PLATFORM_ERROR_LOCK_VIOLATION;
        case ENOSPC:
        case EDQUOT:
            return PLATFORM_ERROR_DISK_FULL;
        case EEXIST:
            return exclusiveCreate ? PLATFORM_ERROR_FILE_EXISTS : PLATFORM_ERROR_ALREADY_EXISTS;
        case EINVAL:
            return PLATFORM_ERROR_INVALID_PARAMETER;
        case ENAMETOOLONG:
            return PLATFORM_ERROR_FILENAME_EXCED_RANGE;
        case ENOTEMPTY:
            return PLATFORM_ERROR_DIR_NOT_EMPTY;
        case EXDEV:
            return PLATFORM_ERROR_NOT_SAME_DEVICE;
        case ENOTSUP:
            return PLATFORM_ERROR_NOT_SUPPORTED;
        case ENOSYS:
            return PLATFORM_ERROR_CALL_NOT_IMPLEMENTED;
        case ECANCELED:
            return PLATFORM_ERROR_CANCELLED;
        // An errno without a case, such as EIO, ends here and its number is lost to the caller.
        default:
            return PLATFORM_ERROR_GEN_FAILURE;
    }
}

uint32_t PlatformLinux_SetLastErrorFromErrno(int error) {
    // The 0 makes EEXIST come out as ALREADY_EXISTS.
    LastError = PlatformLinux_ErrorFromErrno(error, 0);
    return LastError;
}
