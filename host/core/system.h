// system.h - what the core needs of the operating system, and nothing more:
// the calling thread's last error with the Win32 codes it holds, thread and
// process ids, random bytes and GUIDs, the monotonic millisecond clock, the
// console of the developer log with its control events, the fatal end
// (message box, debugger, exit) and locale text to UTF-16.
//
// host/linux fills this contract (system-linux.cpp, lasterror-linux.cpp);
// the platform layer's header includes it, so to its callers these are
// platform services like the rest. The log's file I/O is in core/sysfile.h.
// Threads: every function may be called from any thread.
#pragma once

#include <stdint.h>

// Win32 error codes, kept per thread as the last error and classified by
// the platform layer's error kinds.
#define PLATFORM_ERROR_SUCCESS 0
#define PLATFORM_ERROR_FILE_NOT_FOUND 2
#define PLATFORM_ERROR_PATH_NOT_FOUND 3
#define PLATFORM_ERROR_TOO_MANY_OPEN_FILES 4
#define PLATFORM_ERROR_ACCESS_DENIED 5
#define PLATFORM_ERROR_INVALID_HANDLE 6
#define PLATFORM_ERROR_INVALID_DATA 13
#define PLATFORM_ERROR_NOT_SAME_DEVICE 17
#define PLATFORM_ERROR_WRITE_PROTECT 19
#define PLATFORM_ERROR_GEN_FAILURE 31
#define PLATFORM_ERROR_SHARING_VIOLATION 32
#define PLATFORM_ERROR_LOCK_VIOLATION 33
#define PLATFORM_ERROR_HANDLE_DISK_FULL 39
#define PLATFORM_ERROR_NOT_SUPPORTED 50
#define PLATFORM_ERROR_FILE_EXISTS 80
#define PLATFORM_ERROR_INVALID_PARAMETER 87
#define PLATFORM_ERROR_DISK_FULL 112
#define PLATFORM_ERROR_CALL_NOT_IMPLEMENTED 120
#define PLATFORM_ERROR_DIR_NOT_EMPTY 145
#define PLATFORM_ERROR_ALREADY_EXISTS 183
#define PLATFORM_ERROR_FILENAME_EXCED_RANGE 206
#define PLATFORM_ERROR_NOT_OWNER 288
#define PLATFORM_ERROR_CANCELLED 1235
#define PLATFORM_ERROR_TIMEOUT 1460

// Winsock codes (the socket layer's last error).
#define PLATFORM_WSAECONNREFUSED 10061
#define PLATFORM_WSAHOST_NOT_FOUND 11001

// The calling thread's last error.
uint32_t Platform_GetLastError(void);
void Platform_SetLastError(uint32_t code);

// Kernel ids, as /proc shows them.
uint32_t Platform_GetCurrentThreadId(void);
uint32_t Platform_GetCurrentProcessId(void);
void Platform_Sleep(uint32_t milliseconds);

// Random bytes from the kernel; 1 when all length bytes were written (a
// length of 0 gives 1), 0 on failure (the buffer then holds nothing usable).
int Platform_GetRandomBytes(void *buffer, int32_t length);

typedef struct PlatformGuid {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
} PlatformGuid;

int Platform_CreateGuid(PlatformGuid *out);  // random (version 4)

// Forks between the process's start and now, as this process counts them
// (a child counts the fork that made it): random bytes buffered before a
// fork must not serve parent and child alike.
uint32_t Platform_GetForkCount(void);

// Milliseconds of the monotonic clock (never goes back).
uint64_t System_GetTickCount64(void);

// Console of the developer log (stderr) ----------------------------------
typedef void *PlatformConsole;

int Platform_AllocConsole(void);
int Platform_FreeConsole(void);
int Platform_SetConsoleTitle(const char *title);  // an OSC title on a terminal
PlatformConsole Platform_GetStdOutput(void);
int Platform_WriteConsole(PlatformConsole console, const void *buffer, uint32_t length,
                          uint32_t *written);

// Console control types handed to the callback: interrupt (SIGINT) 0,
// break (SIGQUIT) 1, close (SIGHUP) 2, shutdown (SIGTERM) 6.
#define PLATFORM_CTRL_C_EVENT 0
#define PLATFORM_CTRL_BREAK_EVENT 1
#define PLATFORM_CTRL_CLOSE_EVENT 2
#define PLATFORM_CTRL_SHUTDOWN_EVENT 6
typedef int (*PlatformConsoleCtrlCallback)(uint32_t controlType);

// Installs the host's console-control callback in its hook slot.
int Platform_SetConsoleCtrlCallback(PlatformConsoleCtrlCallback callback);
// Routes SIGINT, SIGQUIT, SIGHUP and SIGTERM to Platform_ConsoleCtrlHandler
// on a thread of its own (never from a signal handler). Call it before other
// threads start, or they may still take the default action.
int Platform_SetConsoleCtrlHandler(void);
int Platform_ConsoleCtrlHandler(uint32_t controlType);  // always 1 (handled)
// Ends the thread Platform_SetConsoleCtrlHandler started (the platform's
// shutdown calls it); 1 also when none runs.
int System_EndConsoleCtrlHandler(void);

// Fatal end ----------------------------------------------------------------
// The "Internal error..." box of the fatal path. The platform layer installs
// its message box in the hook at start-up (the core cannot call it); without
// a hook the caption and text go to stderr and the default button (OK, 1)
// is the answer. A test may install a hook that sees the texts instead.
typedef int (*SystemMessageBoxHook)(const char *text, const char *caption);
int System_SetMessageBoxHook(SystemMessageBoxHook hook);  // NULL restores stderr
int System_MessageBox(const char *text, const char *caption);
int System_WriteStandardError(const char *text);  // the whole text, unbuffered
int System_IsDebuggerAttached(void);
void System_BreakIntoDebugger(void);
[[noreturn]] void System_Exit(int32_t code);  // at once: no handlers, no flushing

// Locale text ---------------------------------------------------------------
// Converts count bytes (up to a NUL) of text in the locale's multi-byte
// encoding to UTF-16 in dst (maxUnits units with the terminator). Nothing
// is converted (0, dst empty) when the text is invalid or does not fit.
int32_t System_LocaleToUtf16(char16_t *dst, int32_t maxUnits, const char *src, int32_t count);

// Large zeroed blocks -------------------------------------------------------
// Pages straight from the system for the pools' large chunks, all mapped at
// once, so a big document does not take a page fault per 4 KiB. NULL when
// the system refuses; the block is freed by System_FreeLargeBlock with the
// same size.
void *System_AllocLargeBlock(int64_t size);
void System_FreeLargeBlock(void *block, int64_t size);
// Maps the zeroed, untouched pages of [block, block + size) now, in one call
// instead of a fault per page; block on a page boundary. 0 when the system
// cannot: the pages then come on first touch.
int System_PrefaultBlock(void *block, int64_t size);
