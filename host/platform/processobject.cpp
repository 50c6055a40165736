// processobject.cpp - the Process object: one launch at a time, its
// checks, the start of the opened program and the watch until it ends.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "core/core.h"
#include "core/text.h"
#include "core/ticks.h"
#include "platform/path.h"
#include "platform/platform.h"
#include "platform/process-os.h"
#include "platform/process.h"

// Runs a launch as a small state machine. Process_Launch opens the program and begins the hash
// check, the authentication or the start itself, in that order of preference; Process_Process must
// then be called repeatedly to carry the launch on until the program ends. Check results come in
// through a callback that stores them in the object, and a later step acts on them. A launch that
// fails or ends passes through Process_Finish, which releases what it held, returns the object to
// idle and fires "Complete". The check table, notify function and start hook are shared by the
// Process objects and outlive a single launch.
struct Process {
    ClassHeader Header;
    TraceContext Trace;  // "Process"
    // The expected digest as text; empty means that no hash check is asked for.
    char SHA1[PROCESS_TEXTSIZE];
    // When not empty, the file to hash in place of the opened program.
    char SHA1Target[PROCESS_TEXTSIZE];
    // 0 means no authentication; other values are handed to the check table as they stand.
    int32_t AuthenticateType;
    char AuthenticateTarget[PROCESS_TEXTSIZE];
    char ApplicationName[PROCESS_TEXTSIZE];
    char Arguments[PROCESS_ARGUMENTSSIZE];
    char WorkingDirectory[PROCESS_TEXTSIZE];
    int32_t ShowWindow;
    int32_t ElevationRights;
    // Owned by the object and released with Platform_ProcessClose. While it is NULL, Process_GetId
    // answers 0.
    ProcessHandle *Handle;  // the started program
    // Keeps "Ready" to one event per launch; Process_Launch clears it.
    int32_t ReadyFired;
    int32_t State;
    double StartTime;
    // 0 from the launch until Process_Finish stamps it; Process_GetRunningTime takes 0 to mean
    // that the clock is still going.
    double EndTime;
    // The launch's own: the program opened once, its name and folder
    // without quotes, and the check running.
    int32_t Program;
    // Nonzero lets the descriptor itself be run; 0 marks a document, which goes to the desktop's
    // handler.
    uint32_t Executable;
    char Name[PROCESS_WORKSIZE];
    char Directory[PROCESS_WORKSIZE];
    char CheckPath[PROCESS_TEXTSIZE];  // what the running check reads
    // Hasher and Check are created and deleted through the check table, so they can't be released
    // once the table is gone.
    void *Hasher;
    void *Check;
    int32_t CheckReported;  // the running check's result has come in
    int32_t CheckOk;
    // The digest the last check reported, empty when it gave none.
    char Digest[PROCESS_TEXTSIZE];
    int32_t Output;  // write end for the program's output; -1 none
};

#define PROCESS_CHECK(p) CLASS_CHECK(p, PROCESS_MAGIC)

// With no table set, a launch that asks for a check fails; it doesn't go on unchecked.
static const ProcessCheckTable *ProcessChecks = NULL;
static ProcessNotifyFunction ProcessNotify = NULL;
static ProcessStartHook ProcessHook = NULL;
static void *ProcessHookContext = NULL;

// Passing NULL takes the checks away. A launch in the middle of a check is then ended by its next
// Process_Process step.
void Process_SetCheckTable(const ProcessCheckTable *table) {
    ProcessChecks = table;
}

void Process_SetNotifyFunction(ProcessNotifyFunction function) {
    ProcessNotify = function;
}

void Process_SetStartHook(ProcessStartHook hook, void *context) {
    ProcessHook = hook;
    ProcessHookContext = context;
}

static const struct {
    int32_t Value;
    const char *Name;
} ProcessElevationNames[] = {
    {PROCESS_ELEVATION_USER, "User"},
    {PROCESS_ELEVATION_ELEVATED, "Elevated"},
    {PROCESS_ELEVATION_ASINVOKER, "AsInvoker"},
};
#define PROCESS_ELEVATIONCOUNT \
    (int32_t)(sizeof(ProcessElevationNames) / sizeof(ProcessElevationNames[0]))

// A value outside the table, such as an option nobody set, reads as "User".
const char *Process_GetElevationRightsName(int32_t rights) {
    for (int32_t i = 0; i < PROCESS_ELEVATIONCOUNT; i++)
        if (ProcessElevationNames[i].Value == rights)
            return ProcessElevationNames[i].Name;
    return "User";
}

// Ignores case. An unknown name gives 0, so a caller that must tell a wrong name from a right one
// has to look at the result.
int32_t Process_GetElevationRightsFromName(const char *name) {
    CLASS_CHECK_POINTER(name);
    for (int32_t i = 0; i < PROCESS_ELEVATIONCOUNT; i++)
        if (String_EqualsNoCase(ProcessElevationNames[i].Name, name))
            return ProcessElevationNames[i].Value;
    return 0;
}

int Process_Print(Process *process, const char *format, ...) {
    PROCESS_CHECK(process);
    CLASS_CHECK_POINTER(format);
    va_list arguments;
    va_start(arguments, format);
    Trace_PrintV(&process->Trace, 0, format, arguments);
    va_end(arguments);
    return 1;
}

// --- Checks ------------------------------------------------------------------

static void Process_OnCheckDone(void *user, int32_t ok, const char *digest) {
    // Stores the result and does no more. Deleting the hasher or moving to the next state here
    // would pull the check away while its own callback is still on the stack; Process_Process does
    // that afterwards.
    Process *process = (Process *)user;
    PROCESS_CHECK(process);
    // From here on Process_Process stops stepping the check and acts on its result.
    process->CheckReported = 1;
    process->CheckOk = ok != 0;
    // The digest is copied because the caller's text needn't last beyond the callback.
    String_Copy(process->Digest, digest != NULL ? digest : "", sizeof(process->Digest));
}

// Lets go of the checks of a launch that ended or was given up; a check
// still running on its thread ends unheard.
static void Process_DropChecks(Process *process) {
    if (ProcessChecks == NULL) {
        process->Hasher = NULL;  // the table went first: nothing of it may be called
        process->Check = NULL;
        process->CheckReported = 0;
        return;
    }
    if (process->Hasher != NULL)
        ProcessChecks->HashDelete(&process->Hasher);
    if (process->Check != NULL)
        ProcessChecks->AuthenticateDelete(&process->Check);
    // Cleared here as well, so that a second call finds nothing to delete, whatever the table's
    // functions do with the pointer.
    process->Hasher = NULL;
    process->Check = NULL;
    process->CheckReported = 0;
}

static void Process_CloseProgram(Process *process) {
    // 0 is a valid descriptor, so -1 stands for none and the test is >= 0. Closing twice does
    // nothing the second time.
    if (process->Program >= 0)
        ProcessOS_CloseProgram(&process->Program);
    process->Program = -1;
}

// The program holds its own copy once started: ours must go, or the reader
// never sees the end of the output.
static void Process_CloseOutput(Process *process) {
    if (process->Output >= 0)
        Platform_OutputPipeClose(&process->Output);
    process->Output = -1;
}

// json is NULL for events without details. The object is named by its instance id, not by its
// pointer.
static void Process_Fire(Process *process, const char *name, const char *json) {
    if (ProcessNotify != NULL)
        ProcessNotify("Process", name, Class_ConvertToInstanceId(process), json);
}

// The common end of a launch, good or bad. It returns 0 so that a failing step can write "return
// Process_Finish(...)" and hand the failure straight to its caller.
static int Process_Finish(Process *process, int successful, uint32_t exitCode) {
    // The checks go before the program is closed, since a check may be reading it through
    // /proc/self/fd.
    Process_DropChecks(process);
    Process_CloseProgram(process);
    Process_CloseOutput(process);
    process->EndTime = Time_GetTickSeconds();
    char json[96];
    // The exit code is printed signed: 0xFFFFFFFF comes out as -1. The longest text, with "false"
    // and -2147483648, is 43 characters, well within the buffer.
    snprintf(json, sizeof json, "{\"successful\":%s,\"exitCode\":%d}",
             successful ? "true" : "false", (int)exitCode);
    // Idle must be set before the event goes out, so that a handler which launches again from
    // "Complete" isn't refused as already launched.
    process->State = PROCESS_STATE_IDLE;
    Process_Fire(process, "Complete", json);
    return 0;
}

// The path a check reads: its own target, else the opened program.
static void Process_ChooseCheckPath(Process *process, const char *target) {
    // Without a target the path names the open descriptor, for example /proc/self/fd/7. The check
    // then reads the very file that was opened, even if another file has since taken its name. The
    // path works as long as Program stays open.
    if (target[0] != 0)
        String_Copy(process->CheckPath, target, sizeof(process->CheckPath));
    else
        snprintf(process->CheckPath, sizeof(process->CheckPath), "/proc/self/fd/%d",
                 (int)process->Program);
}

// Asked before each use of the table, because it can be removed between two steps.
static int Process_HasChecks(Process *process) {
    if (ProcessChecks != NULL)
        return 1;
    Process_Print(process, "No file checks are installed (%s)", process->ApplicationName);
    return 0;
}

// Starts the opened program once the requested checks have passed. Returns 1 with the state at
// running, or 0 after Process_Finish has reported the failure.
static int Process_Execute(Process *process) {
    // The hook runs before the options below are read, so its changes to ShowWindow,
    // ElevationRights or Arguments still count. Name and Directory were copied in Process_Launch,
    // so a new ApplicationName or WorkingDirectory has no effect on this start.
    if (ProcessHook != NULL)
        ProcessHook(process, ProcessHookContext);
    // PROCESS_ELEVATION_USER, like an unknown value, sets no elevation flag.
    uint32_t flags = 0;
    if (process->ElevationRights == PROCESS_ELEVATION_ELEVATED)
        flags |= PLATFORM_EXECUTE_ELEVATED;
    else if (process->ElevationRights == PROCESS_ELEVATION_ASINVOKER)
        flags |= PLATFORM_EXECUTE_ASINVOKER;
    if (!process->ShowWindow)
        flags |= PLATFORM_EXECUTE_HIDDEN;
    int started = 0;
    // The output is a setting of the platform layer, not an argument of the start, so it is put
    // back to -1 afterwards; otherwise a later start elsewhere would write into this pipe.
    Platform_SetStartOutput(process->Output);
    if (process->Executable) {
        started = Platform_ExecuteDescriptor(process->Program, process->Name, process->Arguments,
                                             process->Directory, flags, &process->Handle);
    } else if (process->SHA1[0] == 0 && process->AuthenticateType == 0) {
        // A document: the desktop's handler opens it by its path.
        started = Platform_Execute(process->Name, process->Arguments, process->Directory, flags,
                                   &process->Handle);
    } else {
        // The handler would open the file again by its path, which might no longer be the file
        // that was checked. So a launch with a check refuses a document, and started stays 0.
        Process_Print(process, "Checked file is not a program (%s)", process->Name);
    }
    Platform_SetStartOutput(-1);
    // Both descriptors have served their purpose, whether or not the start worked. The output must
    // be set again with Process_SetOutput before the next launch.
    Process_CloseProgram(process);
    Process_CloseOutput(process);
    if (!started)
        return Process_Finish(process, 0, 0);
    process->State = PROCESS_STATE_RUNNING;
    return 1;
}

// Reached from Process_Launch when there is no hash to check, or from Process_OnHashComplete once
// the hash matched.
static int Process_StartAuthenticate(Process *process) {
    if (!Process_HasChecks(process))
        return Process_Finish(process, 0, 0);
    process->State = PROCESS_STATE_AUTHENTICATING;
    Process_ChooseCheckPath(process, process->AuthenticateTarget);
    // Cleared before the check exists, so that a result left by the hash can't pass for the
    // authentication's, and one reported during the start isn't lost.
    process->CheckReported = 0;
    if (!ProcessChecks->AuthenticateCreate(&process->Check, Process_OnCheckDone, process) ||
        !ProcessChecks->AuthenticateStart(process->Check, process->CheckPath,
                                          process->AuthenticateType)) {
        Process_Print(process, "Authentication failed (%s)", process->CheckPath);
        // Process_Finish also deletes a check that was created but couldn't start.
        return Process_Finish(process, 0, 0);
    }
    return 1;
}

// Returns 1 when the hash is under way; its outcome is then picked up by Process_Process.
static int Process_StartHashing(Process *process) {
    if (!Process_HasChecks(process))
        return Process_Finish(process, 0, 0);
    process->State = PROCESS_STATE_HASHING;
    Process_ChooseCheckPath(process, process->SHA1Target);
    process->CheckReported = 0;
    if (!ProcessChecks->HashCreate(&process->Hasher, Process_OnCheckDone, process))
        return Process_Finish(process, 0, 0);
    if (!ProcessChecks->HashStart(process->Hasher, process->CheckPath)) {
        Process_Print(process, "Unable to hash (%s)", process->CheckPath);
        return Process_Finish(process, 0, 0);
    }
    return 1;
}

static int Process_OnHashComplete(Process *process) {
    // The hasher is deleted first, so that the authentication or the program starts with no check
    // left over. CheckPath and Digest are the object's own and stay readable for the messages.
    ProcessChecks->HashDelete(&process->Hasher);
    process->Hasher = NULL;
    if (!process->CheckOk) {
        Process_Print(process, "Unable to hash (%s)", process->CheckPath);
        return Process_Finish(process, 0, 0);
    }
    // Hex digits may come in either case: "AB12" matches "ab12".
    if (!String_EqualsNoCase(process->Digest, process->SHA1)) {
        Process_Print(process, "SHA1 failed (%s) Expected (%s) Actual (%s)", process->CheckPath,
                      process->SHA1, process->Digest);
        return Process_Finish(process, 0, 0);
    }
    if (process->AuthenticateType != 0)
        return Process_StartAuthenticate(process);
    return Process_Execute(process);
}

// The last gate before the start; a failed result ends the launch as unsuccessful.
static int Process_OnAuthenticateComplete(Process *process) {
    ProcessChecks->AuthenticateDelete(&process->Check);
    process->Check = NULL;
    if (!process->CheckOk) {
        Process_Print(process, "Authentication failed (%s)", process->CheckPath);
        return Process_Finish(process, 0, 0);
    }
    return Process_Execute(process);
}

// --- Object --------------------------------------------------------------------

static int Process_Destroy(Process **handle, uint32_t memoryFlags) {
    CLASS_CHECK_POINTER(handle);
    Process *process = *handle;
    PROCESS_CHECK(process);
    if (process->Hasher != NULL || process->Check != NULL)
        Process_DropChecks(process);
    Process_CloseProgram(process);
    Process_CloseOutput(process);
    if (process->Handle != NULL)
        Platform_ProcessClose(&process->Handle);
    return Class_End(handle, sizeof(Process), memoryFlags, __FILE__, __LINE__);
}

// The caller owns the object and releases it with Process_Delete. Windows are shown unless
// ShowWindow is set to 0.
int Process_Create(Process **out) {
    CLASS_CHECK_OUT(out);
    Process *process = (Process *)MEMORY_ALLOC(sizeof(Process), MEMORY_HEAP);
    Class_Begin(process, PROCESS_MAGIC, (ClassDeleteFunctionEx)Process_Destroy);
    Trace_SetDefaults(&process->Trace, "Process", process);
    process->Trace.Forced = 1;
    process->ShowWindow = 1;
    // -1 must be in place before anything can fail, as 0 would be taken for an open descriptor and
    // closed.
    process->Program = -1;
    process->Output = -1;
    *out = process;
    return 1;
}

int Process_Delete(Process **process) {
    return Process_Destroy(process, MEMORY_HEAP);
}

// --- Options -------------------------------------------------------------------

static int Process_SetText(Process *process, char *field, int32_t capacity, const char *text) {
    PROCESS_CHECK(process);
    CLASS_CHECK_POINTER(text);
    String_Copy(field, text, capacity);
    return 1;
}

// Hands out a pointer into the object, good until the option is set again or the object is
// deleted; the Copy functions below give the caller a text of its own.
static int Process_GetText(Process *process, const char *field, const char **text) {
    PROCESS_CHECK(process);
    CLASS_CHECK_OUT(text);
    *text = field;
    return 1;
}

// sizeof is taken here, where the field is still an array; inside Process_SetText it would give
// the size of a pointer.
#define PROCESS_TEXTOPTION(Option)                                                       \
    int Process_Set##Option(Process *process, const char *text) {                        \
        return Process_SetText(process, process->Option, sizeof(process->Option), text); \
    }                                                                                    \
    int Process_Get##Option(Process *process, const char **text) {                       \
        return Process_GetText(process, process->Option, text);                          \
    }

PROCESS_TEXTOPTION(ApplicationName)
PROCESS_TEXTOPTION(Arguments)
PROCESS_TEXTOPTION(WorkingDirectory)
PROCESS_TEXTOPTION(SHA1)
PROCESS_TEXTOPTION(SHA1Target)
PROCESS_TEXTOPTION(AuthenticateTarget)

#define PROCESS_NUMBEROPTION(Option)                            \
    int Process_Set##Option(Process *process, int32_t value) {  \
        PROCESS_CHECK(process);                                 \
        process->Option = value;                                \
        return 1;                                               \
    }                                                           \
    int Process_Get##Option(Process *process, int32_t *value) { \
        PROCESS_CHECK(process);                                 \
        CLASS_CHECK_OUT(value);                                 \
        *value = process->Option;                               \
        return 1;                                               \
    }

PROCESS_NUMBEROPTION(ShowWindow)
PROCESS_NUMBEROPTION(ElevationRights)
PROCESS_NUMBEROPTION(AuthenticateType)

int Process_SetOutput(Process *process, int32_t descriptor) {
    PROCESS_CHECK(process);
    // The object owns the descriptor from this call on and closes the one it held before. -1
    // leaves the program without an output of ours.
    Process_CloseOutput(process);
    process->Output = descriptor;
    return 1;
}

int Process_CopyApplicationName(Process *process, char *buffer, int32_t capacity) {
    PROCESS_CHECK(process);
    CLASS_CHECK_OUT(buffer);
    String_Copy(buffer, process->ApplicationName, capacity);
    return 1;
}

int Process_CopyArguments(Process *process, char *buffer, int32_t capacity) {
    PROCESS_CHECK(process);
    CLASS_CHECK_OUT(buffer);
    String_Copy(buffer, process->Arguments, capacity);
    return 1;
}

// --- Launch --------------------------------------------------------------------

int Process_Launch(Process *process) {
    // Returns 1 when a check or the program has started, 0 when the launch is already over. In
    // that case "Complete" has fired before the call returns.
    PROCESS_CHECK(process);
    process->StartTime = Time_GetTickSeconds();
    process->ReadyFired = 0;
    process->EndTime = 0;
    // Fired ahead of the tests below, so a refused launch also shows a "Start" followed by its
    // "Complete".
    Process_Fire(process, "Start", NULL);
    if (process->State != PROCESS_STATE_IDLE) {
        Process_Print(process, "Application already launched, waiting for exit");
        // No longer watched: the reaper collects the earlier program.
        if (process->Handle != NULL)
            Platform_ProcessClose(&process->Handle);
        // Ends the earlier launch and refuses this one with a single "Complete". The object is
        // idle afterwards, so another call can succeed.
        return Process_Finish(process, 0, 0);
    }
    if (process->ApplicationName[0] == 0) {
        Process_Print(process, "Application name is empty");
        return Process_Finish(process, 0, 0);
    }
    if (process->Handle != NULL)
        Platform_ProcessClose(&process->Handle);
    // The options keep their quotes; these working copies lose them, as a quoted path wouldn't
    // open.
    String_Copy(process->Name, process->ApplicationName, sizeof(process->Name));
    String_RemoveQuotes(process->Name);
    String_Copy(process->Directory, process->WorkingDirectory, sizeof(process->Directory));
    String_RemoveQuotes(process->Directory);
    // Opened once: the checks read this file and this descriptor runs.
    if (!ProcessOS_OpenProgram(process->Name, &process->Program, &process->Executable)) {
        Process_Print(process, "Unable to open (%s) [LE: %d]", process->Name,
                      (int)Platform_GetLastError());
        return Process_Finish(process, 0, 0);
    }
    // The hash goes first, and its completion leads on to the authentication when both are asked
    // for.
    if (process->SHA1[0] != 0)
        return Process_StartHashing(process);
    if (process->AuthenticateType != 0)
        return Process_StartAuthenticate(process);
    return Process_Execute(process);
}

// Called both when the program is seen running and when it has ended, so a program that exits
// before the first step still gets "Ready" ahead of "Complete".
static void Process_FireReadyOnce(Process *process) {
    if (process->ReadyFired)
        return;
    process->ReadyFired = 1;
    Process_Fire(process, "Ready", NULL);
}

// One step of the launch, meant to be called again and again. It answers 1 for a valid object even
// when the launch fails; failure shows in the "Complete" event.
int Process_Process(Process *process) {
    PROCESS_CHECK(process);
    if ((process->State == PROCESS_STATE_HASHING ||
         process->State == PROCESS_STATE_AUTHENTICATING) &&
        !Process_HasChecks(process)) {
        Process_Finish(process, 0, 0);  // the checks went away with their layer
        return 1;
    }
    switch (process->State) {
        case PROCESS_STATE_IDLE:
            return 1;
        case PROCESS_STATE_HASHING:
            if (!process->CheckReported)
                ProcessChecks->HashStep(process->Hasher);
            // A second test and not an else, since the step may report its result before it
            // returns; it's then handled in the same call.
            if (process->CheckReported)
                Process_OnHashComplete(process);
            return 1;
        case PROCESS_STATE_AUTHENTICATING:
            if (!process->CheckReported)
                ProcessChecks->AuthenticateStep(process->Check);
            if (process->CheckReported)
                Process_OnAuthenticateComplete(process);
            return 1;
        case PROCESS_STATE_RUNNING: {
            if (Platform_ProcessIsRunning(process->Handle)) {
                Process_FireReadyOnce(process);
                return 1;
            }
            uint32_t code = 0;
            if (!Platform_ProcessGetExitCode(process->Handle, &code) ||
                code == PLATFORM_PROCESS_STILL_ACTIVE)
                return 1;  // the next step tries again
            Process_FireReadyOnce(process);
            // Closed before Process_Finish, so that a launch made from "Complete" starts without
            // the old handle.
            Platform_ProcessClose(&process->Handle);
            Process_Finish(process, 1, code);
            return 1;
        }
    }
    // The cases above all return, so just a state none of them knows gets here.
    Process_Print(process, "Unknown state (%d)", (int)process->State);
    return 1;
}

int Process_GetState(Process *process, int32_t *state) {
    PROCESS_CHECK(process);
    CLASS_CHECK_OUT(state);
    *state = process->State;
    return 1;
}

int Process_GetId(Process *process, uint32_t *processId) {
    PROCESS_CHECK(process);
    CLASS_CHECK_OUT(processId);
    *processId = process->Handle != NULL ? Platform_ProcessGetId(process->Handle) : 0;
    return 1;
}

int Process_GetRunningTime(Process *process, double *seconds) {
    PROCESS_CHECK(process);
    CLASS_CHECK_OUT(seconds);
    // Counts on while the launch lasts and stands still after it. A start at 100.0 and an end at
    // 112.5 give 12.5, however late the question comes.
    double end = process->EndTime > 0 ? process->EndTime : Time_GetTickSeconds();
    *seconds = end - process->StartTime;
    return 1;
}

// out must hold PROCESS_SHORTNAMESIZE bytes.
int Process_GetShortApplicationName(Process *process, char *out) {
    PROCESS_CHECK(process);
    CLASS_CHECK_OUT(out);
    char name[PROCESS_TEXTSIZE];
    String_Copy(name, process->ApplicationName, sizeof(name));
    // Without this the closing quote would stay on the file name: "/opt/app/run" in quotes must
    // give run.
    String_RemoveQuotes(name);
    return Path_GetFileName(name, out, PROCESS_SHORTNAMESIZE);
}

int Process_PrintOptions(Process *process) {
    PROCESS_CHECK(process);
    Process_Print(process, "ApplicationName - %s", process->ApplicationName);
    // Empty options are left out of the log; the elevation is printed in its readable form.
    if (process->WorkingDirectory[0] != 0)
        Process_Print(process, "WorkingDirectory - %s", process->WorkingDirectory);
    if (process->Arguments[0] != 0)
        Process_Print(process, "Arguments - %s", process->Arguments);
    Process_Print(process, "ElevationRights - %s",
                  Process_GetElevationRightsName(process->ElevationRights));
    if (process->SHA1[0] != 0)
        Process_Print(process, "SHA1 - %s", process->SHA1);
    return 1;
}
