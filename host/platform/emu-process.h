// emu-process.h - starting programs (as the caller, elevated, or as the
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

// Windows -------------------------------------------------------------------
// The first top-level window whose class (WM_CLASS instance or class) or
// title (_NET_WM_NAME, else WM_NAME) matches; visibleOnly skips unmapped
// ones. No X server: 0 and one NotSupported line.
int Platform_FindWindow(const char *caption, const char *className, uint32_t visibleOnly,
                        uint64_t *window);
