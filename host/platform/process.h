// process.h - starting programs (as the caller, elevated, or as the
// desktop user when this process is elevated), opening documents, the
// state of started processes, the process list and top-level windows.
//
// A program is opened once and that descriptor runs: what was opened (and
// checked) is what starts. Arguments are one text split into argv by the
// Windows command-line rules, never by a shell. A started process is held
// by a ProcessHandle; a handle closed while its process still runs hands
// the process to the reaper (Platform_ProcessReap, polled each tick), so
// no ended child stays a zombie.
// Owner: the caller of a launch (Platform_ProcessClose). Threads: any.
#pragma once

#include <stdint.h>

#include "core/core.h"

#define PROCESSHANDLE_MAGIC 0x574a8ebcu
#define PLATFORMPROCESSSNAPSHOT_MAGIC 0x1c0e7b52u
#define PLATFORMARGUMENTS_MAGIC 0x5b2d90e1u

// Launch flags.
#define PLATFORM_EXECUTE_HIDDEN 0x01u
#define PLATFORM_EXECUTE_MAXIMIZED 0x02u
#define PLATFORM_EXECUTE_MINIMIZED 0x04u
#define PLATFORM_EXECUTE_ELEVATED 0x08u     // needs administrator rights
#define PLATFORM_EXECUTE_ASINVOKER 0x10u    // the caller's own rights
#define PLATFORM_PROCESS_STILL_ACTIVE 259u  // exit code of a running process
#define PLATFORM_ERROR_ELEVATION_CANCELLED 1223u
#define PLATFORM_PROCESS_PATHSIZE 320
#define PLATFORM_ARGUMENTS_MAXLENGTH (1 << 20)  // bytes of an argument text

// The ways a launch can go.
enum PlatformLaunchRoute {
    PLATFORM_LAUNCH_NORMAL = 1,    // as this process
    PLATFORM_LAUNCH_RUNAS = 2,     // elevated through pkexec or sudo
    PLATFORM_LAUNCH_DOWNGRADE = 3  // as the desktop user (this process is root)
};

typedef struct ProcessHandle {
    ClassHeader Class;
    int32_t Process;             // pidfd; -1 when the start created no process
    uint32_t ProcessId;          // 0 when there is no process
    int32_t Program;             // the opened program, kept while an elevated start may read it
    uint32_t Ended;              // 1 once the exit was collected
    uint32_t ExitCode;           // valid when Ended
    uint32_t Terminated;         // 1 when Platform_ProcessTerminate gave TerminateCode
    uint32_t TerminateCode;      // reported instead of the killing signal
    struct ProcessHandle *Next;  // the list of live children (OS side)
} ProcessHandle;

// One process of a walk.
typedef struct ProcessEntry {
    uint32_t ProcessId;
    uint32_t ParentProcessId;
    char ImagePath[PLATFORM_PROCESS_PATHSIZE];  // empty when it cannot be read
} ProcessEntry;

typedef struct PlatformProcessSnapshot PlatformProcessSnapshot;

// argv of a start: Argv[0] the program, then the split arguments, NULL-ended.
typedef struct PlatformArguments {
    ClassHeader Class;
    char **Argv;
    int32_t Count;  // entries before the NULL
    int32_t Size;   // bytes of the block
} PlatformArguments;

// The routes a launch takes; tests replace them with a spy.
typedef struct PlatformLaunchTable {
    int (*Normal)(const char *path, const char *arguments, const char *directory, uint32_t flags,
                  ProcessHandle **process, uint32_t runAs);
    int (*Downgrade)(const char *path, const char *arguments, const char *directory, uint32_t flags,
                     ProcessHandle **process);
} PlatformLaunchTable;

// Launching ---------------------------------------------------------------
// Picks the route (compatibility layers of the user hive may turn 0x10 into
// 0x08) and starts the program. 1 with *process; 0 with *process NULL.
int Platform_Execute(const char *path, const char *arguments, const char *directory, uint32_t flags,
                     ProcessHandle **process);
// As the caller (runAs 0) or elevated (runAs 1: pkexec with a display, else
// sudo -n; neither present: 1223; a refusal fails the start). A path that
// is no executable file is opened with xdg-open (a handle without process).
int Platform_ExecuteNormal(const char *path, const char *arguments, const char *directory,
                           uint32_t flags, ProcessHandle **process, uint32_t runAs);
// As the desktop user, from root: groups, gid and uid dropped for good, the
// user's HOME, USER, LOGNAME, SHELL and XDG_RUNTIME_DIR. No desktop user:
// "No desktop shell is present" and 0, never a start as root.
int Platform_ExecuteDowngrade(const char *path, const char *arguments, const char *directory,
                              uint32_t flags, ProcessHandle **process);
// Runs an already opened program (descriptor, kept open by the caller) by
// the same rules as Platform_Execute; path is argv[0] and the log's name.
int Platform_ExecuteDescriptor(int32_t descriptor, const char *path, const char *arguments,
                               const char *directory, uint32_t flags, ProcessHandle **process);
// Opens a path or URL with xdg-open, as the desktop user when root. 1 when
// xdg-open was started.
int Platform_ShellOpen(const char *path);
// The parent of a process; 0 when there is none to be found.
uint32_t Platform_GetParentProcessId(uint32_t processId);
// Peer checks of local servers: ancestor counts the process itself and
// walks the parent chain; same image compares device and inode of the two
// running executables. 0 when either cannot be read.
int Platform_ProcessIsAncestor(uint32_t ancestor, uint32_t processId);
int Platform_ProcessIsSameImage(uint32_t first, uint32_t second);

// The route for flags when the elevation query answered (queried, elevated).
uint32_t Platform_ChooseLaunchRoute(uint32_t flags, int queried, uint32_t elevated);
// Splits arguments by the Windows rules: blanks and tabs separate outside
// quotes; 2n backslashes before '"' give n and the quote opens or closes,
// 2n+1 give n and a literal '"'; "" inside quotes is a literal '"'; other
// backslashes are literal. program becomes Argv[0]. Texts over 1 MiB: 0
// with 206.
int Platform_ArgumentsCreate(const char *program, const char *arguments, PlatformArguments **list);
int Platform_ArgumentsDelete(PlatformArguments **list);
// Test hook: NULL restores the real routes.
void Platform_SetLaunchTable(const PlatformLaunchTable *table);

// Processes ----------------------------------------------------------------
uint32_t Platform_ProcessGetId(ProcessHandle *process);
int Platform_ProcessIsRunning(ProcessHandle *process);
// 259 while running; 128 + signal after a signal death; 0 without process.
int Platform_ProcessGetExitCode(ProcessHandle *process, uint32_t *code);
// A running process goes to the reaper. Always 1; clears *process.
int Platform_ProcessClose(ProcessHandle **process);
// SIGKILL; for a child of ours the code becomes its exit code.
int Platform_ProcessTerminate(uint32_t processId, uint32_t exitCode);
// Collects the ended children of closed handles; the host calls it each tick.
// The number still waited for.
uint32_t Platform_ProcessReap(void);

// The process list in numeric order of ids.
int Platform_ProcessEnumFirst(ProcessEntry *entry, PlatformProcessSnapshot **snapshot);
int Platform_ProcessEnumNext(PlatformProcessSnapshot *snapshot, ProcessEntry *entry);
int Platform_ProcessEnumClose(PlatformProcessSnapshot **snapshot);
int Platform_ProcessFillEntry(ProcessEntry *entry, uint32_t processId);
// The executable (its link, " (deleted)" cut), else an absolute argv[0].
int Platform_ProcessGetImagePath(uint32_t processId, char *out);
// There are no device paths here: 0 with an empty output.
int Platform_ConvertDevicePath(const char *devicePath, char *out);
// The first process whose image path contains name, ignoring ASCII case.
int Platform_ProcessFind(const char *name, uint64_t *processId);

// Output of a child ------------------------------------------------------------
// A pipe a started program writes its standard output and error to: the
// read end never waits; both ends are close-on-exec.
int Platform_OutputPipeCreate(int32_t *readEnd, int32_t *writeEnd);
// At most size bytes of what is there: 1 with *count (0: nothing yet); 0
// once every writer is gone and nothing is left, or on an error.
int Platform_OutputPipeRead(int32_t descriptor, void *buffer, int32_t size, int32_t *count);
int Platform_OutputPipeClose(int32_t *descriptor);  // always 1; sets -1
// Starts made by this thread (not the elevated route, whose tool talks on
// its own) give the program descriptor as its standard output and error;
// -1 leaves it ours.
void Platform_SetStartOutput(int32_t descriptor);

// Windows -------------------------------------------------------------------
// The first top-level window whose class (WM_CLASS instance or class) or
// title (_NET_WM_NAME, else WM_NAME) matches; visibleOnly skips unmapped
// ones. No X server: 0 and one NotSupported line.
int Platform_FindWindow(const char *caption, const char *className, uint32_t visibleOnly,
                        uint64_t *window);

// The Process object ----------------------------------------------------------
// Starts one program and watches it until it ends, stepped from the main
// tick (Process_Process). Before the start it can check the program: a
// SHA-1 digest, then a code signature. The program is opened once at the
// launch; the checks read that open file (/proc/self/fd/N) and that same
// descriptor runs, so a file renamed over the path in between never runs.
// A separate SHA1Target or AuthenticateTarget is checked by its path.
// Notifications of class "Process": "Start" at every launch, "Ready" once
// the program runs, "Complete" {"successful":..,"exitCode":..} at the end
// of every launch, whether it ran, failed a check or was refused.
// Owner: its creator. Threads: main thread.
#define PROCESS_MAGIC 0xd2245880u
#define PROCESS_TEXTSIZE 320
#define PROCESS_ARGUMENTSSIZE 4096
#define PROCESS_WORKSIZE 1024  // the unquoted name and folder of a start
#define PROCESS_SHORTNAMESIZE 8192

enum ProcessState {
    PROCESS_STATE_IDLE = 0,
    PROCESS_STATE_HASHING = 1,
    PROCESS_STATE_AUTHENTICATING = 2,
    PROCESS_STATE_RUNNING = 3
};

enum ProcessElevationRights {
    PROCESS_ELEVATION_USER = 0,
    PROCESS_ELEVATION_ELEVATED = 1,
    PROCESS_ELEVATION_ASINVOKER = 2
};

typedef struct Process Process;

// The file checks, which live in a layer above this one; the host installs
// them at start-up. A check reports once through done: ok 1 or 0, and for
// a digest its lower-case hex (else NULL). done may run inside Start.
typedef void (*ProcessCheckDone)(void *user, int32_t ok, const char *digest);
typedef struct ProcessCheckTable {
    int (*HashCreate)(void **hasher, ProcessCheckDone done, void *user);  // SHA-1
    int (*HashDelete)(void **hasher);                                     // also abandons a run
    int (*HashStart)(void *hasher, const char *path);
    int (*HashStep)(void *hasher);
    int (*AuthenticateCreate)(void **check, ProcessCheckDone done, void *user);
    int (*AuthenticateDelete)(void **check);  // never waits: a running check ends unheard
    int (*AuthenticateStart)(void *check, const char *path, int32_t type);
    int (*AuthenticateStep)(void *check);  // delivers a finished result
} ProcessCheckTable;
// NULL removes the table: a launch that needs a check then fails.
void Process_SetCheckTable(const ProcessCheckTable *table);

// Receives the object's notifications; the notification center's, set at
// start-up. Without one nothing fires.
typedef int (*ProcessNotifyFunction)(const char *type, const char *name, const char *sender,
                                     const char *json);
void Process_SetNotifyFunction(ProcessNotifyFunction function);

// Test hook: runs after the checks, just before the program starts.
typedef void (*ProcessStartHook)(Process *process, void *context);
void Process_SetStartHook(ProcessStartHook hook, void *context);

int Process_Create(Process **out);
// Closes a held program handle (the program runs on; the reaper collects
// it) and abandons a running check.
int Process_Delete(Process **process);

int Process_SetApplicationName(Process *process, const char *name);  // may be quoted
int Process_GetApplicationName(Process *process, const char **name);
int Process_CopyApplicationName(Process *process, char *buffer, int32_t capacity);
int Process_SetArguments(Process *process, const char *arguments);
int Process_GetArguments(Process *process, const char **arguments);
int Process_CopyArguments(Process *process, char *buffer, int32_t capacity);
int Process_SetWorkingDirectory(Process *process, const char *directory);  // may be quoted
int Process_GetWorkingDirectory(Process *process, const char **directory);
int Process_SetShowWindow(Process *process, int32_t show);
int Process_GetShowWindow(Process *process, int32_t *show);
int Process_SetElevationRights(Process *process, int32_t rights);
int Process_GetElevationRights(Process *process, int32_t *rights);
int Process_SetSHA1(Process *process, const char *digest);  // hex, any case; empty: no check
int Process_GetSHA1(Process *process, const char **digest);
int Process_SetSHA1Target(Process *process, const char *path);  // empty: the program
int Process_GetSHA1Target(Process *process, const char **path);
// 1 library, 2 zip file, 3 zip in memory; 0 no signature check.
int Process_SetAuthenticateType(Process *process, int32_t type);
int Process_GetAuthenticateType(Process *process, int32_t *type);
int Process_SetAuthenticateTarget(Process *process, const char *path);  // empty: the program
// The write end of an output pipe for the program's standard output and
// error, taken over: closed once the program started or the launch ended.
// -1: the program writes where we do.
int Process_SetOutput(Process *process, int32_t descriptor);
int Process_GetAuthenticateTarget(Process *process, const char **path);

// "User", "Elevated", "AsInvoker"; "User" for another value.
const char *Process_GetElevationRightsName(int32_t rights);
// Ignoring case; 0 for another name.
int32_t Process_GetElevationRightsFromName(const char *name);

// 1 when the checks or the program started; 0 when refused or failed (the
// launch has then already completed with false).
int Process_Launch(Process *process);
int Process_Process(Process *process);  // one step
int Process_GetState(Process *process, int32_t *state);
// 0 while no program is held.
int Process_GetId(Process *process, uint32_t *processId);
int Process_GetRunningTime(Process *process, double *seconds);
int Process_GetShortApplicationName(Process *process, char *out);  // PROCESS_SHORTNAMESIZE
int Process_PrintOptions(Process *process);
int Process_Print(Process *process, const char *format, ...);
