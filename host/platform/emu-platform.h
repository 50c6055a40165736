// emu-platform.h - the platform layer: start-up and shutdown, error kinds of
// system error codes, modules, the log console, system identity, threads,
// interlocked operations, folders and module paths.
//
// Error codes are Win32 codes: the Linux half maps every failed system call
// onto them and keeps the result as the calling thread's last error
// (Platform_GetLastError). Operations answer 1 for success and 0 for
// failure. Texts are UTF-8; paths handed back use '/' and directories end
// with '/'. Threads: Platform_Init/Deinit on the main thread only, the rest
// from any thread.
#pragma once

#include <stdint.h>

#define PLATFORM_MAGIC 0x60d47b6du
#define PLATFORMLINUX_MAGIC 0x1d3df0f6u
#define PLATFORMTHREAD_MAGIC 0x2e551e15u

// Win32 error codes the layer stores and classifies.
#define PLATFORM_ERROR_SUCCESS 0
#define PLATFORM_ERROR_FILE_NOT_FOUND 2
#define PLATFORM_ERROR_PATH_NOT_FOUND 3
#define PLATFORM_ERROR_TOO_MANY_OPEN_FILES 4
#define PLATFORM_ERROR_ACCESS_DENIED 5
#define PLATFORM_ERROR_INVALID_HANDLE 6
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

// Special-folder kinds (Platform_GetSpecialFolder).
enum PlatformSpecialFolder {
    PLATFORM_FOLDER_USERSTARTMENU = 1,
    PLATFORM_FOLDER_COMMONSTARTMENU = 2,
    PLATFORM_FOLDER_PROGRAMFILES = 3,
    PLATFORM_FOLDER_PROGRAMFILES64 = 4,
    PLATFORM_FOLDER_USERHOME = 5,
    PLATFORM_FOLDER_USERDOCUMENTS = 6,
    PLATFORM_FOLDER_USERDESKTOP = 7,
    PLATFORM_FOLDER_COMMONDESKTOP = 8,
    PLATFORM_FOLDER_USERAPPDATA = 9,
    PLATFORM_FOLDER_USERAPPDATAROAMING = 10,
    PLATFORM_FOLDER_COMMONAPPDATA = 11,
    PLATFORM_FOLDER_TEMP = 12,
    PLATFORM_FOLDER_ADMINTEMP = 13,
    PLATFORM_FOLDER_SYSTEMDIRECTORY = 14,
    PLATFORM_FOLDER_SYSTEMDRIVE = 15,
    PLATFORM_FOLDER_MODULEPATH = 16,
    PLATFORM_FOLDER_MODULEDIRECTORY = 17,
    PLATFORM_FOLDER_MODULEAPPPATH = 18,
    PLATFORM_FOLDER_MODULEAPPDIRECTORY = 19,
    PLATFORM_FOLDER_MODULEDLLPATH = 20,
    PLATFORM_FOLDER_MODULEDLLDIRECTORY = 21,
    PLATFORM_FOLDER_PIPEPATH = 22,
    PLATFORM_FOLDER_WORKINGDIRECTORY = 23,
    PLATFORM_FOLDER_USERDOWNLOADS = 24,
};

// A loaded module (executable or shared library): the address of its first
// mapped byte. 0 names the executable where an operation allows it.
typedef void *PlatformModule;
typedef void *PlatformProc;
// The console output handle of the developer log.
typedef void *PlatformConsole;

typedef struct PlatformGuid {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
} PlatformGuid;

// A thread started by Platform_CreateThread. Opaque.
typedef struct PlatformThread PlatformThread;
typedef uint32_t (*PlatformThreadEntry)(void *argument);

// Console control types handed to the callback: interrupt (SIGINT) 0,
// break (SIGQUIT) 1, close (SIGHUP) 2, shutdown (SIGTERM) 6.
#define PLATFORM_CTRL_C_EVENT 0
#define PLATFORM_CTRL_BREAK_EVENT 1
#define PLATFORM_CTRL_CLOSE_EVENT 2
#define PLATFORM_CTRL_SHUTDOWN_EVENT 6
typedef int (*PlatformConsoleCtrlCallback)(uint32_t controlType);

// Life cycle -------------------------------------------------------------
int Platform_Init(void);
int Platform_Deinit(void);

// Modules and libraries --------------------------------------------------
// Loads a system library by its bare name (soname) from the system library
// folders. A library of that name already loaded from anywhere else ends
// the process ("Library loaded outside of protected directory").
PlatformModule Platform_LoadSystemLibrary(const char *name);
PlatformModule Platform_LoadLibrary(const char *path);
PlatformModule Platform_GetModuleHandle(const char *name);  // 0 when not loaded
PlatformProc Platform_GetProcAddress(PlatformModule module, const char *name);
int Platform_FreeLibrary(PlatformModule module);
PlatformModule Platform_GetCurrentModule(void);  // the module with this code
int Platform_CreateGuid(PlatformGuid *out);      // random (version 4)

// Console of the developer log (stderr) ----------------------------------
int Platform_AllocConsole(void);
int Platform_FreeConsole(void);
int Platform_SetConsoleTitle(const char *title);  // an OSC title on a terminal
// Installs the host's console-control callback in its hook slot.
int Platform_SetConsoleCtrlCallback(PlatformConsoleCtrlCallback callback);
// Routes SIGINT, SIGQUIT, SIGHUP and SIGTERM to Platform_ConsoleCtrlHandler
// on a thread of its own (never from a signal handler).
int Platform_SetConsoleCtrlHandler(void);
int Platform_ConsoleCtrlHandler(uint32_t controlType);  // always 1 (handled)
PlatformConsole Platform_GetStdOutput(void);
int Platform_WriteConsole(PlatformConsole console, const void *buffer, uint32_t length,
                          uint32_t *written);

// System identity and elevation ------------------------------------------
// version[0..3]: kernel major, minor, patch, 0. 0 when uname fails.
int Platform_GetSystemVersion(uint32_t version[4]);
int Platform_GetSystemVersionString(char *out, uint32_t capacity);
int Platform_GetSystemName(char *out, uint32_t capacity);  // "Linux"
int Platform_GetSystemShortName(char *out);                // "linux"
int Platform_GetSystemBitness(uint32_t *out);
int Platform_GetProcessorCount(uint32_t *out);  // processors this process may use
int Platform_GetPageSize(uint32_t *out);
// The result says whether the query was made, *elevated whether the process
// counts as elevated (effective uid 0).
int Platform_IsElevated(uint32_t *elevated);
// The desktop user's id as text (numeric uid), 320 bytes: the user who ran
// pkexec or sudo, else the real user. 1 when one was written.
int Platform_GetDesktopUserSid(char *out);

// Errors -----------------------------------------------------------------
uint32_t Platform_GetLastError(void);
void Platform_SetLastError(uint32_t code);
// Converts an NT status as the system's conversion does for the statuses
// this program meets (unknown ones give 317), stores it as the last error
// and returns it.
uint32_t Platform_SetLastErrorFromNtStatus(uint32_t status);
int32_t Platform_GetSocketLastError(void);
void Platform_SetSocketLastError(int32_t code);
int Platform_IsErrorNone(uint32_t code);
int Platform_IsErrorMissing(uint32_t code);
int Platform_IsErrorAccessDenied(uint32_t code);
int Platform_IsErrorAccessInvalid(uint32_t code);
int Platform_IsErrorNotEnoughSpace(uint32_t code);
int Platform_IsErrorLocked(uint32_t code);
int Platform_IsErrorNotSupported(uint32_t code);
const char *Platform_GetErrorName(uint32_t code);
const char *Platform_GetSocketErrorName(int32_t code);

// Threads, time and atomics ----------------------------------------------
int Platform_CreateThread(PlatformThreadEntry entry, void *argument, uint32_t *threadId,
                          PlatformThread **thread);
int Platform_WaitThread(PlatformThread *thread);
int Platform_DeleteThread(PlatformThread **thread);
// mode 1: the calling thread runs in background mode (nice, idle I/O).
int Platform_SetThreadBackground(PlatformThread *thread, uint32_t mode);
int Platform_EndThreadBackground(PlatformThread *thread);
uint32_t Platform_GetCurrentThreadId(void);
uint32_t Platform_GetCurrentProcessId(void);
void Platform_Sleep(uint32_t milliseconds);
int32_t Platform_InterlockedIncrement(volatile int32_t *value);
int32_t Platform_InterlockedDecrement(volatile int32_t *value);
int32_t Platform_InterlockedCompareExchange(volatile int32_t *value, int32_t exchange,
                                            int32_t comparand);
uint16_t Platform_ByteSwap16(uint32_t value);

// Folders and module paths -----------------------------------------------
// Every directory handed back ends with '/'.
int Platform_GetSpecialFolder(int32_t kind, char *out, uint32_t capacity);
int Platform_GetModuleFileName(PlatformModule module, char *out, uint32_t capacity);
int Platform_GetModuleDirectory(PlatformModule module, char *out, uint32_t capacity);
// The per-product data folder of the developer log:
// <UserAppData>/<Company>/<Product>/ from the executable's version data,
// else the executable's folder. Always 1.
int Platform_GetModuleLogDirectory(PlatformModule module, char *out, uint32_t capacity);
int Platform_GetTempDirectory(char *out, uint32_t capacity);
int Platform_GetWorkingDirectory(char *out, uint32_t capacity);
int Platform_GetWindowsDirectory(char *out, uint32_t capacity);  // none here: 0
int Platform_GetSystemDirectory(char *out, uint32_t capacity);
int Platform_GetSystemDrive(char *out, uint32_t capacity);
int Platform_GetPipePrefix(char *out, uint32_t capacity);
int Platform_GetEnvironmentVariable(const char *name, char *out, uint32_t capacity);

// Random bytes from the system (linux/random.cpp). 1 when all were written.
int Platform_GetRandomBytes(void *buffer, int32_t length);

// The order of every listing the layer hands out (directory entries and the
// like): ASCII case ignored first, then bytewise, so the order is total and
// the same on every machine. <0, 0 or >0 like strcmp.
int Platform_CompareListingNames(const char *a, const char *b);
