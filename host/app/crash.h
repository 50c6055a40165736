// crash.h - crash reports: at start the host prepares everything a report
// needs (dump id, header bytes, the report instance's argument vector and
// environment); on a fatal signal the handler writes "<id>.dmp" and
// "<id>.hdr" into the user's private dump folder and starts the program
// again in report mode, which asks the user and uploads both or deletes
// them.
//
// The dump folder is "<temp>/host-crash-<uid>/" (0700, ours, never a link);
// both files are 0600. Ids are 1-64 characters of [A-Za-z0-9-], so an id
// from the command line names nothing outside that folder.
// Threads: the main thread only; the handler runs on the crashing thread
// and makes only async-signal-safe calls.
#pragma once

#include <stdint.h>

struct Dictionary;

#define CRASH_IDSIZE 65
#define CRASH_PATHSIZE 320
#define CRASH_VERSION "5.1.9.54"

// 1 when crash reporting is on; on 0 the caller runs Crash_Shutdown.
int Crash_Init(void);
int Crash_Shutdown(void);  // 1
// Crash_Init past its browser-engine check: prepares and installs.
int Crash_Enable(void);
// Rebuilds the header from the current application macros.
int Crash_Refresh(void);
// 1 when both files were read and the upload was tried (a 200 deletes
// them), 0 when one is missing.
int Crash_Send(const char *id, const char *serverUrl);
int Crash_Delete(const char *id);  // 1
// Report mode: the switches "title", "message", "server" and "id"; asks
// the user. 1 when the answer was carried out; a backend that cannot ask
// counts as no consent: nothing is sent or deleted, 0.
int Crash_RunReport(const char *commandLine);

int Crash_IsValidId(const char *id);
// The private dump folder with its trailing '/', created when missing; 0
// when it is not a folder of ours with mode 0700.
int Crash_GetDumpDirectory(char *out, int32_t capacity);
// The header bytes: "ORB_VER_1.0", NUL, the JSON object, NUL. macros may
// be NULL. *out is a heap block of *length bytes (MEMORY_HEAP).
int Crash_BuildHeader(const char *executablePath, struct Dictionary *macros, char **out,
                      int32_t *length);

// OS half (host/linux) ---------------------------------------------------------
// Everything the handler touches, prepared in advance and kept alive until
// CrashOS_Remove.
typedef struct CrashOSSetup {
    const char *DumpPath;      // "<folder><id>.dmp"
    const char *HeaderPath;    // "<folder><id>.hdr"
    const char *Program;       // the executable to start
    char *const *Arguments;    // its argv, NULL-terminated
    char *const *Environment;  // its environment, NULL-terminated
} CrashOSSetup;
// Installs the handlers for SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT and
// SIGTRAP on an alternate stack. 1 when installed.
int CrashOS_Install(const CrashOSSetup *setup);
// Swaps in new header bytes; the caller keeps them alive until the next
// swap or CrashOS_Remove.
int CrashOS_SetHeader(const char *bytes, int32_t length);
int CrashOS_Remove(void);  // restores the previous handlers
// Raises SIGABRT on the calling thread: the handler's way in from the
// fatal-error path.
void CrashOS_RaiseAbort(void);
// Creates folder (0700) when missing; 1 when it is a real folder owned by
// us with no access for others.
int CrashOS_PreparePrivateFolder(const char *folder);
uint32_t CrashOS_GetUserId(void);
// The environment of this process, for the report instance.
char *const *CrashOS_GetEnvironment(void);
