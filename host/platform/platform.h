// platform.h - the platform layer: start-up and shutdown, error kinds of
// system error codes, modules, system identity, threads, interlocked
// operations, folders and module paths. The services the core itself needs
// (last error, ids, random bytes, the log console) are declared in
// core/system.h, which this header includes.
//
// Error codes are Win32 codes: the Linux half maps every failed system call
// onto them and keeps the result as the calling thread's last error
// (Platform_GetLastError). Operations answer 1 for success and 0 for
// failure. Texts are UTF-8; paths handed back use '/' and directories end
// with '/'. Threads: Platform_Init/Deinit on the main thread only, the rest
// from any thread.
#pragma once

#include <stdint.h>

#include "core/system.h"

#define PLATFORM_MAGIC 0x60d47b6du
#define PLATFORMLINUX_MAGIC 0x1d3df0f6u
#define PLATFORMTHREAD_MAGIC 0x2e551e15u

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

// A thread started by Platform_CreateThread. Opaque.
typedef struct PlatformThread PlatformThread;
typedef uint32_t (*PlatformThreadEntry)(void *argument);

// Life cycle -------------------------------------------------------------
int Platform_Init(void);
int Platform_Deinit(void);

// Modules and libraries --------------------------------------------------
// Loads a system library by its bare name (soname) from the system library
// folders. A library of that name already loaded from anywhere else ends
// the process ("Library loaded outside of protected directory").
PlatformModule Platform_LoadSystemLibrary(const char *name);
// The same guard over every library loaded so far, whatever its name: the
// host runs it at start-up. 1 when all come from the protected folders;
// otherwise the process ends with exit code 1 after the message box.
int Platform_CheckLoadedLibraries(void);
PlatformModule Platform_LoadLibrary(const char *path);
PlatformModule Platform_GetModuleHandle(const char *name);  // 0 when not loaded
PlatformProc Platform_GetProcAddress(PlatformModule module, const char *name);
int Platform_FreeLibrary(PlatformModule module);
PlatformModule Platform_GetCurrentModule(void);  // the module with this code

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
// <UserAppData>/<Company>/<Product>/ from the executable's version data
// (Core_GetVersionText: the readers the core was given), else the
// executable's folder. Always 1.
int Platform_GetModuleLogDirectory(PlatformModule module, char *out, uint32_t capacity);
int Platform_GetTempDirectory(char *out, uint32_t capacity);
int Platform_GetWorkingDirectory(char *out, uint32_t capacity);
int Platform_GetWindowsDirectory(char *out, uint32_t capacity);  // none here: 0
int Platform_GetSystemDirectory(char *out, uint32_t capacity);
int Platform_GetSystemDrive(char *out, uint32_t capacity);
int Platform_GetPipePrefix(char *out, uint32_t capacity);
int Platform_GetEnvironmentVariable(const char *name, char *out, uint32_t capacity);

// The order of every listing the layer hands out (directory entries and the
// like): ASCII case ignored first, then bytewise, so the order is total and
// the same on every machine. <0, 0 or >0 like strcmp.
int Platform_CompareListingNames(const char *a, const char *b);
