// errors-linux.cpp - the socket layer's last error, the mapping of socket
// errnos and getaddrinfo codes onto Winsock codes, and NT statuses onto
// Win32 codes. The thread's last error itself is in lasterror-linux.cpp.
#include <errno.h>
#include <netdb.h>
#include <string.h>
#include <strings.h>

#include "linux/platform-linux.h"

// Translates three families of error numbers by fixed tables: socket errnos and getaddrinfo
// results become Winsock codes, NT statuses become Win32 codes. The latest socket error is kept
// per thread in the variable below, apart from the general last error, which the NT status
// translation sets. The two socket mapping functions merely return a code; storing it takes
// PlatformLinux_SetSocketLastErrorFromErrno or the plain setter.
static thread_local int32_t SocketLastError = 0;

int32_t Platform_GetSocketLastError(void) {
    return SocketLastError;
}
void Platform_SetSocketLastError(int32_t code) {
    SocketLastError = code;
}

// An errno outside the table gives -1, which no listed case returns, so a caller can recognise it.
// The mapping cannot be reversed, since several errnos share a code: ECONNRESET and EPIPE both
// give 10054.
int32_t PlatformLinux_SocketErrorFromErrno(int error) {
    switch (error) {
        case 0:
            return 0;
        case EINTR:
            return 10004;
        case EBADF:
            return 10009;
        case EACCES:
        case EPERM:
            return 10013;
        case EFAULT:
            return 10014;
        case EINVAL:
            return 10022;
        case EMFILE:
        case ENFILE:
            return 10024;
        // EAGAIN has the same value on Linux, so it lands here too; a label of its own would be a
        // duplicate case and not compile.
        case EWOULDBLOCK:
            return 10035;
        case EINPROGRESS:
            return 10036;
        case EALREADY:
            return 10037;
        case ENOTSOCK:
            return 10038;
        case EDESTADDRREQ:
            return 10039;
        case EMSGSIZE:
            return 10040;
        case EPROTOTYPE:
            return 10041;
        case ENOPROTOOPT:
            return 10042;
        case EPROTONOSUPPORT:
            return 10043;
        case ESOCKTNOSUPPORT:
            return 10044;
        // ENOTSUP is the same number on Linux and is covered by this label.
        case EOPNOTSUPP:
            return 10045;
        case EPFNOSUPPORT:
            return 10046;
        case EAFNOSUPPORT:
            return 10047;
        case EADDRINUSE:
            return 10048;
        case EADDRNOTAVAIL:
            return 10049;
        case ENETDOWN:
            return 10050;
        case ENETUNREACH:
            return 10051;
        case ENETRESET:
            return 10052;
        case ECONNABORTED:
            return 10053;
        case ECONNRESET:
        case EPIPE:
            return 10054;
        case ENOBUFS:
        case ENOMEM:
            return 10055;
        case EISCONN:
            return 10056;
        case ENOTCONN:
            return 10057;
        case ESHUTDOWN:
            return 10058;
        case ETOOMANYREFS:
            return 10059;
        case ETIMEDOUT:
            return 10060;
        case ECONNREFUSED:
            return PLATFORM_WSAECONNREFUSED;
        case ELOOP:
            return 10062;
        case ENAMETOOLONG:
            return 10063;
        case EHOSTDOWN:
            return 10064;
        case EHOSTUNREACH:
            return 10065;
        case ENOTEMPTY:
            return 10066;
        case EUSERS:
            return 10068;
        case EDQUOT:
            return 10069;
        case ESTALE:
            return 10070;
        case EREMOTE:
            return 10071;
        case ECANCELED:
            return 10103;
        default:
            return -1;
    }
}

// error matters for EAI_SYSTEM alone and must be the errno saved right after getaddrinfo, before
// another call changes it.
int32_t PlatformLinux_SocketErrorFromGai(int gaiError, int error) {
    switch (gaiError) {
        case 0:
            return 0;
        case EAI_NONAME:
#ifdef EAI_NODATA
        // A GNU extension that the header defines under feature macros, hence the guard. Both
        // labels mean that no address was found.
        case EAI_NODATA:
#endif
            return PLATFORM_WSAHOST_NOT_FOUND;
        case EAI_AGAIN:
            return 11002;
        case EAI_FAIL:
            return 11003;
        case EAI_FAMILY:
            return 10047;
        case EAI_SOCKTYPE:
            return 10044;
        case EAI_SERVICE:
            return 10109;
        case EAI_MEMORY:
            return 10055;
        case EAI_BADFLAGS:
            return 10022;
        // The reason is in errno here: EAI_SYSTEM with ETIMEDOUT gives 10060.
        case EAI_SYSTEM:
            return PlatformLinux_SocketErrorFromErrno(error);
        // Unlisted codes count as a lasting lookup failure, the same as EAI_FAIL, and not as -1
        // like an unlisted errno.
        default:
            return 11003;
    }
}

// Stores whatever the table gives, so an error of 0 clears the thread's socket error and an
// unlisted one stores -1.
int32_t PlatformLinux_SetSocketLastErrorFromErrno(int error) {
    SocketLastError = PlatformLinux_SocketErrorFromErrno(error);
    return SocketLastError;
}

// Both stores and returns the code. Two statuses may share one: 0xC0000022 and 0xC00000BA each
// give access denied.
uint32_t Platform_SetLastErrorFromNtStatus(uint32_t status) {
    static const struct {
        uint32_t Status;
        uint32_t Code;
    } statuses[] = {
        {0x00000000u, PLATFORM_ERROR_SUCCESS},
        {0xC000000Du, PLATFORM_ERROR_INVALID_PARAMETER},  // STATUS_INVALID_PARAMETER
        {0xC0000022u, PLATFORM_ERROR_ACCESS_DENIED},      // STATUS_ACCESS_DENIED
        {0xC0000034u, PLATFORM_ERROR_FILE_NOT_FOUND},     // STATUS_OBJECT_NAME_NOT_FOUND
        {0xC0000035u, PLATFORM_ERROR_ALREADY_EXISTS},     // STATUS_OBJECT_NAME_COLLISION
        {0xC000003Au, PLATFORM_ERROR_PATH_NOT_FOUND},     // STATUS_OBJECT_PATH_NOT_FOUND
        {0xC0000043u, PLATFORM_ERROR_SHARING_VIOLATION},  // STATUS_SHARING_VIOLATION
        {0xC0000054u, PLATFORM_ERROR_LOCK_VIOLATION},     // STATUS_FILE_LOCK_CONFLICT
        {0xC000007Fu, PLATFORM_ERROR_DISK_FULL},          // STATUS_DISK_FULL
        {0xC00000BAu, PLATFORM_ERROR_ACCESS_DENIED},      // STATUS_FILE_IS_A_DIRECTORY
        {0xC00000BBu, PLATFORM_ERROR_NOT_SUPPORTED},      // STATUS_NOT_SUPPORTED
        {0xC00000D4u, PLATFORM_ERROR_NOT_SAME_DEVICE},    // STATUS_NOT_SAME_DEVICE
        {0xC0000101u, PLATFORM_ERROR_DIR_NOT_EMPTY},      // STATUS_DIRECTORY_NOT_EMPTY
        {0xC0000120u, PLATFORM_ERROR_CANCELLED},          // STATUS_CANCELLED
    };
    uint32_t code = 317;  // ERROR_MR_MID_NOT_FOUND: no counterpart
    // The comparison takes all 32 bits, so a nonzero success status such as 0x00000103 also ends
    // as 317. The rows are distinct, so running on after a match changes nothing.
    for (const auto &row : statuses)
        if (row.Status == status)
            code = row.Code;
    Platform_SetLastError(code);
    return code;
}
