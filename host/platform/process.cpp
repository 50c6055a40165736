// process.cpp - the portable half of launching: the route rules, the
// split of an argument text into argv, the compatibility layers of the user
// hive, the search of the process list and the match of windows. The OS
// half (process-os.h) runs the programs.
#include "platform/process.h"

#include "core/core.h"
#include "core/text.h"
#include "platform/platform.h"
#include "platform/process-os.h"
#include "platform/registry.h"

// Turns a program path, an argument text and launch flags into a started process. Platform_Execute
// lets the per-user registry layers adjust the flags, combines them with the elevation query into
// a route and calls through the replaceable table ProcessRoutes. Platform_ExecuteDescriptor
// resolves its route the same way but goes straight to Process_StartProgram, which opens the
// program unless a descriptor was given, splits the text into argv and hands both to
// ProcessOS_Run. The process and window searches stand apart: each walks a list from the OS side
// and stops at the first match.
static const char ProcessCompatKey[] =
    "Software\\Microsoft\\Windows NT\\CurrentVersion\\AppCompatFlags\\Layers";

// --- Route --------------------------------------------------------------------

uint32_t Platform_ChooseLaunchRoute(uint32_t flags, int queried, uint32_t elevated) {
    // Tested first, so ASINVOKER wins when ELEVATED is set as well, whatever the query said.
    if (flags & PLATFORM_EXECUTE_ASINVOKER)
        return PLATFORM_LAUNCH_NORMAL;
    // Elevation is requested only when the query answered and said "not elevated"; an already
    // elevated caller, or a failed query, starts the program as itself.
    if (flags & PLATFORM_EXECUTE_ELEVATED)
        return queried && !elevated ? PLATFORM_LAUNCH_RUNAS : PLATFORM_LAUNCH_NORMAL;
    // With neither flag an elevated caller steps down to the desktop user. A failed query gives
    // NORMAL here too.
    return queried && elevated ? PLATFORM_LAUNCH_DOWNGRADE : PLATFORM_LAUNCH_NORMAL;
}

// A user compatibility layer naming the program (ignoring case) with
// RUNASADMIN makes the start an elevated one.
static uint32_t Process_ApplyCompatLayers(const char *path, uint32_t flags) {
    PlatformRegistryKey *key = NULL;
    // A key that cannot be opened counts as no layers: the flags go back as they came.
    if (!Platform_RegistryOpenKey(&key, PLATFORM_REGISTRYVIEW_DEFAULT, PLATFORM_REGISTRYCLASS_USER,
                                  ProcessCompatKey, PLATFORM_REGISTRYMODE_READ))
        return flags;
    char name[REGISTRY_PATHSIZE];
    uint8_t raw[REGISTRY_ENUMDATASIZE];
    uint32_t size = 0, type = 0;
    for (uint32_t index = 0; Platform_RegistryEnumValue(key, index, name, raw, &size, &type);
         index++) {
        // The value's name is the program path and its data the layer text, so the match is on the
        // whole path and not on the file name alone.
        if (type != REGISTRY_TYPE_SZ || !String_EqualsNoCase(name, path))
            continue;
        char data[REGISTRY_ENUMDATASIZE / 2];
        uint32_t stored = 0;
        if (Platform_RegistryGetValue(key, REGISTRY_TYPE_SZ, name, data, sizeof data, &stored) &&
            String_ContainsNoCase(data, "RUNASADMIN")) {
            Debug_Printf("App compatibility flags found - %s - %s\n", path, data);
            // ASINVOKER has to go, because Platform_ChooseLaunchRoute tests it before ELEVATED and
            // would ignore the layer. Flags 0x12 become 0x0A: 0x10 is cleared, 0x08 set, and 0x02
            // stays.
            flags = (flags & ~PLATFORM_EXECUTE_ASINVOKER) | PLATFORM_EXECUTE_ELEVATED;
        }
        // The first value naming the program settles it, with or without RUNASADMIN in its data.
        break;
    }
    Platform_RegistryCloseKey(&key);
    return flags;
}

// The route for a start; *flags as the compatibility layers leave them.
static uint32_t Process_ResolveRoute(const char *path, uint32_t *flags) {
    *flags = Process_ApplyCompatLayers(path, *flags);
    uint32_t elevated = 0;
    // ASINVOKER skips the query, since the route is then NORMAL whatever the answer. This must
    // follow the layers, which may just have cleared that flag.
    int queried = (*flags & PLATFORM_EXECUTE_ASINVOKER) ? 0 : Platform_IsElevated(&elevated);
    return Platform_ChooseLaunchRoute(*flags, queried, elevated);
}

// --- Arguments -----------------------------------------------------------------

static int Arguments_IsBlank(char c) {
    // A newline is no separator; it stays part of its argument.
    return c == ' ' || c == '\t';
}

int Platform_ArgumentsCreate(const char *program, const char *arguments, PlatformArguments **list) {
    CLASS_CHECK_POINTER(program);
    CLASS_CHECK_POINTER(arguments);
    CLASS_CHECK_OUT(list);
    *list = NULL;
    int32_t programLength = String_Length(program);
    int32_t length = String_Length(arguments);
    // Checked before any size is computed: with both lengths at most 1 MiB the int32_t sums below
    // cannot overflow.
    if (length > PLATFORM_ARGUMENTS_MAXLENGTH || programLength > PLATFORM_ARGUMENTS_MAXLENGTH) {
        Platform_SetLastError(PLATFORM_ERROR_FILENAME_EXCED_RANGE);  // more than exec takes
        return 0;
    }
    // Every argument is at most the text's length; there are at most
    // length / 2 + 1 of them (each but the last ends at a blank).
    int32_t slots = length / 2 + 3;
    // One block holds the struct, the pointer array and all the text. For "a b c" (5 bytes) slots
    // is 5: the program, three arguments and the closing NULL. The text part gets the argument
    // bytes plus one terminator per slot, which suffices because unquoting never makes an argument
    // longer.
    int32_t size = (int32_t)sizeof(PlatformArguments) + slots * (int32_t)sizeof(char *) +
                   programLength + 1 + length + slots;
    PlatformArguments *made =
        (PlatformArguments *)Memory_Alloc(size, MEMORY_HEAP, __FILE__, __LINE__);
    made->Class.Magic = PLATFORMARGUMENTS_MAGIC;
    made->Size = size;
    // The pointers come straight after the struct and the text after the pointers, so only the
    // bytes, which need no alignment, sit at the odd end.
    made->Argv = (char **)(made + 1);
    char *text = (char *)(made->Argv + slots);
    String_CopyAll(text, program);
    made->Argv[made->Count++] = text;
    text += programLength + 1;

    const char *at = arguments;
    for (;;) {
        while (Arguments_IsBlank(*at)) at++;
        if (*at == 0)
            break;
        char *out = text;
        int quoted = 0;
        // Blanks end an argument only outside quotes, while the end of the text ends it even
        // inside them, so an unclosed quote takes everything that is left.
        while (*at != 0 && (quoted || !Arguments_IsBlank(*at))) {
            if (*at == '\\') {
                // The run of backslashes is counted before anything is written, because its
                // meaning depends on whether a quote follows.
                int32_t slashes = 0;
                while (*at == '\\') {
                    slashes++;
                    at++;
                }
                if (*at == '"') {
                    for (int32_t i = 0; i < slashes / 2; i++) *out++ = '\\';
                    // An odd run consumes the quote as a literal: three backslashes and a quote
                    // give one backslash and a quote. After an even run the quote is left in
                    // place, and the next pass treats it as an opening or closing one.
                    if (slashes % 2) {
                        *out++ = '"';
                        at++;
                    }
                } else {
                    for (int32_t i = 0; i < slashes; i++) *out++ = '\\';
                }
            } else if (*at == '"') {
                // A doubled quote writes one and leaves the quoted state on, so "a""b" gives a"b
                // as a single argument.
                if (quoted && at[1] == '"') {
                    *out++ = '"';
                    at += 2;
                } else {
                    quoted = !quoted;
                    at++;
                }
            } else {
                *out++ = *at++;
            }
        }
        *out++ = 0;
        // Stored even when nothing was written, so a bare "" in the text yields an empty argument
        // instead of vanishing.
        made->Argv[made->Count++] = text;
        text = out;
    }
    made->Argv[made->Count] = NULL;
    *list = made;
    return 1;
}

int Platform_ArgumentsDelete(PlatformArguments **list) {
    CLASS_CHECK_HANDLE(list, PLATFORMARGUMENTS_MAGIC);
    (*list)->Class.Magic = 0;
    // Frees Argv and its strings as well, since they lie in the same block; no pointer taken from
    // the list may be used afterwards.
    Memory_Free(*list, (*list)->Size, MEMORY_HEAP, __FILE__, __LINE__);
    *list = NULL;
    return 1;
}

// --- Launching -----------------------------------------------------------------

static const char *Process_OperationName(uint32_t route) {
    // RUNAS logs as Platform_ExecuteNormal, the function that serves it through its runAs
    // argument.
    return route == PLATFORM_LAUNCH_DOWNGRADE ? "Platform_ExecuteDowngrade"
                                              : "Platform_ExecuteNormal";
}

// Runs descriptor (or, when it is -1, the program opened from path) by route.
static int Process_StartProgram(int32_t descriptor, const char *path, const char *arguments,
                                const char *directory, uint32_t route, ProcessHandle **process) {
    CLASS_CHECK_POINTER(path);
    CLASS_CHECK_POINTER(arguments);
    CLASS_CHECK_POINTER(directory);
    CLASS_CHECK_OUT(process);
    *process = NULL;
    // Stays -1 when the caller passed a descriptor, so the cleanup below closes only what was
    // opened here.
    int32_t opened = -1;
    int result = 0;
    if (descriptor < 0) {
        uint32_t executable = 0;
        if (!ProcessOS_OpenProgram(path, &opened, &executable)) {
            Debug_Printf("%s failed to execute (%s) [LE: %d]\n", Process_OperationName(route), path,
                         (int)Platform_GetLastError());
            return 0;
        }
        if (!executable) {
            // A document: the desktop's handler opens it, no process of ours.
            ProcessOS_CloseProgram(&opened);
            // Platform_ShellOpen logs its own failure, so none is logged here. The arguments,
            // directory and route play no part for a document.
            if (!Platform_ShellOpen(path))
                return 0;
            return ProcessOS_CreateEmptyHandle(process);
        }
        descriptor = opened;
    }
    PlatformArguments *argv = NULL;
    if (Platform_ArgumentsCreate(path, arguments, &argv)) {
        result = ProcessOS_Run(descriptor, argv, directory, route, process);
        // The list is needed only for the call to ProcessOS_Run and is released whether or not the
        // start succeeded.
        Platform_ArgumentsDelete(&argv);
    }
    if (opened >= 0)
        ProcessOS_CloseProgram(&opened);
    if (!result)
        Debug_Printf("%s failed to execute (%s) [LE: %d]\n", Process_OperationName(route), path,
                     (int)Platform_GetLastError());
    return result;
}

int Platform_ExecuteNormal(const char *path, const char *arguments, const char *directory,
                           uint32_t flags, ProcessHandle **process, uint32_t runAs) {
    (void)flags;  // no windows to show here
    return Process_StartProgram(-1, path, arguments, directory,
                                runAs ? PLATFORM_LAUNCH_RUNAS : PLATFORM_LAUNCH_NORMAL, process);
}

int Platform_ExecuteDowngrade(const char *path, const char *arguments, const char *directory,
                              uint32_t flags, ProcessHandle **process) {
    (void)flags;
    return Process_StartProgram(-1, path, arguments, directory, PLATFORM_LAUNCH_DOWNGRADE, process);
}

static const PlatformLaunchTable ProcessRealRoutes = {Platform_ExecuteNormal,
                                                      Platform_ExecuteDowngrade};
// Platform_Execute reads this pointer; Platform_ExecuteNormal, Platform_ExecuteDowngrade and
// Platform_ExecuteDescriptor do not, so a replaced table does not see direct calls to them.
static const PlatformLaunchTable *ProcessRoutes = &ProcessRealRoutes;

void Platform_SetLaunchTable(const PlatformLaunchTable *table) {
    // The table is kept by pointer, not copied: it must stay valid until another one, or NULL, is
    // set.
    ProcessRoutes = table != NULL ? table : &ProcessRealRoutes;
}

int Platform_Execute(const char *path, const char *arguments, const char *directory, uint32_t flags,
                     ProcessHandle **process) {
    CLASS_CHECK_POINTER(path);
    CLASS_CHECK_POINTER(arguments);
    CLASS_CHECK_POINTER(directory);
    CLASS_CHECK_OUT(process);
    *process = NULL;
    // Changes the local flags too, so the table's functions receive them as the compatibility
    // layers left them.
    uint32_t route = Process_ResolveRoute(path, &flags);
    if (route == PLATFORM_LAUNCH_DOWNGRADE)
        return ProcessRoutes->Downgrade(path, arguments, directory, flags, process);
    return ProcessRoutes->Normal(path, arguments, directory, flags, process,
                                 route == PLATFORM_LAUNCH_RUNAS);
}

int Platform_ExecuteDescriptor(int32_t descriptor, const char *path, const char *arguments,
                               const char *directory, uint32_t flags, ProcessHandle **process) {
    CLASS_CHECK_POINTER(path);
    CLASS_CHECK_OUT(process);
    *process = NULL;
    // A negative descriptor must stop here, as Process_StartProgram would take it as a request to
    // open the path itself.
    if (descriptor < 0) {
        Platform_SetLastError(PLATFORM_ERROR_INVALID_HANDLE);
        return 0;
    }
    return Process_StartProgram(descriptor, path, arguments, directory,
                                Process_ResolveRoute(path, &flags), process);
}

int Platform_ShellOpen(const char *path) {
    CLASS_CHECK_POINTER(path);
    if (ProcessOS_ShellOpen(path))
        return 1;
    Debug_Printf("%s failed to execute (%s) [LE: %d]\n", "Platform_ShellOpen", path,
                 (int)Platform_GetLastError());
    return 0;
}

// --- Process list ------------------------------------------------------------

int Platform_ProcessFind(const char *name, uint64_t *processId) {
    CLASS_CHECK_POINTER(name);
    CLASS_CHECK_OUT(processId);
    *processId = 0;
    ProcessEntry entry;
    PlatformProcessSnapshot *snapshot = NULL;
    int found = 0;
    if (name[0] == 0)
        return 0;  // "" is in every path: it would pick an arbitrary process
    if (!Platform_ProcessEnumFirst(&entry, &snapshot))
        return 0;
    do {
        if (String_ContainsNoCase(entry.ImagePath, name)) {
            *processId = entry.ProcessId;
            found = 1;
            // Leaves the loop instead of returning, so that the snapshot is closed on this way out
            // too.
            break;
        }
    } while (Platform_ProcessEnumNext(snapshot, &entry));
    Platform_ProcessEnumClose(&snapshot);
    return found;
}

int Platform_ConvertDevicePath(const char *devicePath, char *out) {
    CLASS_CHECK_POINTER(devicePath);
    CLASS_CHECK_OUT(out);
    out[0] = 0;
    Platform_SetLastError(PLATFORM_ERROR_NOT_SUPPORTED);  // paths here are already file paths
    return 0;
}

// --- Windows -------------------------------------------------------------------

typedef struct WindowSearch {
    // Caption and ClassName may each be NULL, which leaves that test out. Found means something
    // only once Matched is 1.
    const char *Caption;
    const char *ClassName;
    uint32_t VisibleOnly;
    uint64_t Found;
    int Matched;
} WindowSearch;

// The caller's text against the window's own as the pattern.
static int Window_Visit(void *context, const WindowInfo *window) {
    WindowSearch *search = (WindowSearch *)context;
    if (search->VisibleOnly && !window->Viewable)
        return 0;
    int match = 0;
    // Either name of the class is enough, and a window whose class could not be read can still
    // match by its title.
    if (search->ClassName != NULL && window->HasClass)
        match = String_MatchPattern(search->ClassName, window->Instance) ||
                String_MatchPattern(search->ClassName, window->ClassName);
    // The title is a second chance, not a further condition: with both texts given, a window
    // matching just one of them is accepted.
    if (!match && search->Caption != NULL && window->HasTitle)
        match = String_MatchPattern(search->Caption, window->Title);
    if (!match)
        return 0;
    search->Found = window->Window;
    search->Matched = 1;
    return 1;
}

int Platform_FindWindow(const char *caption, const char *className, uint32_t visibleOnly,
                        uint64_t *window) {
    WindowSearch search = {caption, className, visibleOnly, 0, 0};
    if (window != NULL)
        *window = 0;
    // With nothing to compare no window could match, so the window system is not asked at all.
    if (caption == NULL && className == NULL)
        return 0;
    // The result can be ignored: if no window was visited, Matched and Found are still 0, and the
    // caller gets the same answer as for no match.
    WindowOS_VisitTopLevel(Window_Visit, &search);
    if (window != NULL)
        *window = search.Found;
    return search.Matched;
}
