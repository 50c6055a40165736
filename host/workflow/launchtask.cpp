// launchtask.cpp - see launchtask.h.
#include "workflow/launchtask.h"

#include <stdio.h>
#include <string.h>

#include "core/system.h"
#include "core/text.h"
#include "runtime/notification.h"
#include "workflow/basictasks-private.h"

// Runs an external program as a workflow task and turns what becomes of it into the task's errors,
// warnings and completion. The task's start builds a process from the task's keys and launches it;
// from then on the process's "Ready" and "Complete" notifications and a tick that reads the output
// pipe compete to reach a verdict. The first verdict sets Decided and fires "Launch" "Complete" to
// the handler itself, and the observer of that stops the tick and completes the task. A run's
// process, pipe and buffer stay with the handler until the next start or until it unsubscribes.
#define LAUNCHTASK_UNUSED() \
    do {                    \
        (void)type;         \
        (void)name;         \
        (void)sender;       \
        (void)info;         \
    } while (0)

// A program prints this to say its output is finished: the text before it is judged at once,
// without waiting for the exit.
static const char LaunchTaskMarker[] = "**EOP**";
// Length of the marker without its terminator; it must change together with the text above.
#define LAUNCHTASK_MARKERSIZE 7
// Reads one pass of a program that has ended may take at most.
#define LAUNCHTASK_DRAINREADS 4096

// Declared early because the helpers that add and remove these observers come before the handlers
// themselves.
static int LaunchTask_OnTick(void *context, const char *type, const char *name, const char *sender,
                             Dictionary *info);
static int LaunchTask_OnProcessReady(void *context, const char *type, const char *name,
                                     const char *sender, Dictionary *info);
static int LaunchTask_OnProcessComplete(void *context, const char *type, const char *name,
                                        const char *sender, Dictionary *info);

// ---------------------------------------------------------------------------
// Arguments

int LaunchTask_QuoteArgument(const char *value, char *out, int32_t size) {
    CLASS_CHECK_POINTER(value);
    CLASS_CHECK_OUT(out);
    // Appends, so out must already hold a terminated string, empty for the first argument. The put
    // macro keeps one byte free for the terminator. After a result of 0 that terminator may have
    // been overwritten, so the caller must not use out as text.
    int32_t at = String_Length(out);
    // The splitter reads 2n backslashes before a quote as n and the quote
    // as a delimiter, 2n+1 as n and a literal quote: so backslashes before
    // a quote (or before the closing quote) are doubled, quotes escaped.
#define LAUNCHTASK_PUT(c)      \
    do {                       \
        if (at + 1 >= size)    \
            return 0;          \
        out[at++] = (char)(c); \
    } while (0)
    // The quotes are written even when nothing needs them, so an empty value still arrives as an
    // argument of its own.
    LAUNCHTASK_PUT('"');
    for (const char *p = value;; p++) {
        int32_t slashes = 0;
        // A run of backslashes can only be written once the character after it is known, so it is
        // counted first. The value a\"b has one backslash before the quote and gets 2*1+1 = 3 of
        // them, giving "a\\\"b".
        while (*p == '\\') {
            slashes++;
            p++;
        }
        if (*p == 0) {
            for (int32_t i = 0; i < slashes * 2; i++) LAUNCHTASK_PUT('\\');
            break;
        }
        if (*p == '"') {
            for (int32_t i = 0; i < slashes * 2 + 1; i++) LAUNCHTASK_PUT('\\');
        } else {
            // Before an ordinary character backslashes have no special meaning and are copied
            // unchanged.
            for (int32_t i = 0; i < slashes; i++) LAUNCHTASK_PUT('\\');
        }
        LAUNCHTASK_PUT(*p);
    }
    LAUNCHTASK_PUT('"');
    // Separates this argument from the next; the last one keeps a trailing space.
    LAUNCHTASK_PUT(' ');
#undef LAUNCHTASK_PUT
    out[at] = 0;
    return 1;
}

// "arguments" as the argument text: a list quoted element by element, a
// string as it stands. 0 when a list does not fit (never cut).
int LaunchTask_ReadArguments(Task *task, char *out, int32_t size) {
    // The quoting below appends to out, so it has to start as an empty string.
    out[0] = 0;
    Dictionary *definition = NULL;
    Dictionary *list = NULL;
    int32_t type = 0;
    Task_GetDefinition(task, &definition);
    Task_GetArgumentType(task, "arguments", &type);
    // Only a list is quoted here. A plain string must already carry its own quoting, and this
    // branch does not report a text that is too long.
    if (type != DICTIONARY_TYPE_LIST) {
        Task_GetStringArgument(task, "arguments", out, size);
        return 1;
    }
    if (!Dictionary_GetList(definition, "arguments", &list) || list == NULL)
        return 1;
    DictionaryNode *node = NULL;
    Dictionary_GetFirstNode(list, &node);
    for (; node != NULL; Dictionary_GetNextNode(list, node, &node)) {
        const char *text = NULL;
        // An element without a value is passed as an empty argument, which keeps the positions of
        // those after it.
        if (!Dictionary_GetNodeValue(list, node, &text, NULL) || text == NULL)
            text = "";
        char item[PROCESS_ARGUMENTSSIZE];
        String_Copy(item, text, sizeof(item));
        // Expanded before quoting, so spaces and quotes that come out of a macro are escaped and
        // stay inside the one argument.
        Task_ExpandString(task, item, sizeof(item));
        if (!LaunchTask_QuoteArgument(item, out, size))
            return 0;
    }
    return 1;
}

// ---------------------------------------------------------------------------
// Run state

static void LaunchTask_StartTicking(LaunchTask *handler) {
    // Both subscribing and starting a run call this; the flag keeps it to one registration, which
    // a single removal then undoes.
    if (handler->Ticking)
        return;
    handler->Ticking = 1;
    NotificationCenter_AddProcessObserver(handler->Task->Class.InstanceId, handler,
                                          LaunchTask_OnTick);
}

static void LaunchTask_StopTicking(LaunchTask *handler) {
    if (!handler->Ticking)
        return;
    handler->Ticking = 0;
    NotificationCenter_RemoveProcessObserver(handler->Task->Class.InstanceId, handler,
                                             LaunchTask_OnTick);
}

static void LaunchTask_ObserveProcess(LaunchTask *handler, int32_t on) {
    // An empty sender means there is no run to observe. The removal has to name the same sender as
    // the registration, so the id is kept as a copy in the handler and cleared only after the
    // observers are gone.
    if (handler->ProcessSender[0] == 0)
        return;
    if (on) {
        NotificationCenter_AddInstanceObserver("Process", "Ready", handler->ProcessSender, handler,
                                               LaunchTask_OnProcessReady);
        NotificationCenter_AddInstanceObserver("Process", "Complete", handler->ProcessSender,
                                               handler, LaunchTask_OnProcessComplete);
        return;
    }
    NotificationCenter_RemoveInstanceObserver("Process", "Ready", handler->ProcessSender, handler,
                                              LaunchTask_OnProcessReady);
    NotificationCenter_RemoveInstanceObserver("Process", "Complete", handler->ProcessSender,
                                              handler, LaunchTask_OnProcessComplete);
}

static void LaunchTask_FreeOutput(LaunchTask *handler) {
    // -1 stands for no pipe, and 0 counts as a valid descriptor.
    if (handler->OutputPipe >= 0)
        Platform_OutputPipeClose(&handler->OutputPipe);
    handler->OutputPipe = -1;
    // The size given here has to be the same sum that the start handler allocates.
    if (handler->OutputBuffer != NULL)
        Memory_Free(handler->OutputBuffer, LAUNCHTASK_OUTPUTLIMIT + LAUNCHTASK_READSIZE + 1,
                    MEMORY_HEAP, __FILE__, __LINE__);
    handler->OutputBuffer = NULL;
    handler->OutputLength = 0;
    handler->OutputDropped = 0;
}

// Lets go of the run's observers, process and output.
static void LaunchTask_ReleaseRun(LaunchTask *handler) {
    // The order matters: observers are removed while ProcessSender still names the process, and
    // before the process is deleted, so nothing it may fire on its way out reaches the handler.
    LaunchTask_ObserveProcess(handler, 0);
    handler->ProcessSender[0] = 0;
    if (handler->Program != NULL)
        Process_Delete(&handler->Program);
    handler->Program = NULL;
    LaunchTask_FreeOutput(handler);
    handler->Decided = 0;
    handler->Ended = 0;
}

// Drops what a previous run left: its errors and warnings too.
static void LaunchTask_Reset(LaunchTask *handler) {
    Task_ClearWarnings(handler->Task);
    Task_ClearErrors(handler->Task);
    LaunchTask_ReleaseRun(handler);
}

static void LaunchTask_Decide(LaunchTask *handler) {
    // The first verdict wins, so a later marker or exit cannot add a second completion. Callers
    // add their errors and warnings before calling this. The notification goes out through the
    // delayed form because the caller may still be inside a process notification or a pipe read.
    if (handler->Decided)
        return;
    handler->Decided = 1;
    NotificationCenter_FireAfterDelay("Launch", "Complete", handler->Class.InstanceId, 0, NULL);
}

// ---------------------------------------------------------------------------
// Output

static const char *LaunchTask_FindBytes(const char *data, int32_t length, const char *part,
                                        int32_t partLength) {
    // An empty part is found at the start of any data. Lengths are used instead of terminators, so
    // a zero byte in the program's output does not end the search.
    if (partLength <= 0 || partLength > length)
        return partLength == 0 ? data : NULL;
    for (int32_t i = 0; i + partLength <= length; i++)
        if (data[i] == part[0] && memcmp(data + i, part, (size_t)partLength) == 0)
            return data + i;
    return NULL;
}

static int LaunchTask_OutputHas(LaunchTask *handler, const char *text) {
    // With nothing captured, only an empty expected text counts as found.
    if (handler->OutputBuffer == NULL)
        return text[0] == 0;
    return LaunchTask_FindBytes(handler->OutputBuffer, handler->OutputLength, text,
                                String_Length(text)) != NULL;
}

static void LaunchTask_CheckOutput(LaunchTask *handler) {
    // Judges the run by its captured text. The texts of "successOutput" are tried first, then the
    // keys of "errorOutputMap", and the first one found decides; output that holds none of them is
    // an error. It runs when the marker is seen, or at the program's end if "successOutput" is
    // set.
    Task *task = handler->Task;
    Task_Print(task, "Output: %s", handler->OutputBuffer != NULL ? handler->OutputBuffer : "");
    Dictionary *definition = NULL;
    Task_GetDefinition(task, &definition);
    int32_t type = 0;
    Task_GetArgumentType(task, "successOutput", &type);
    char text[LAUNCHTASK_OUTPUTTEXTSIZE];
    if (type == DICTIONARY_TYPE_LIST) {
        Dictionary *list = NULL;
        Dictionary_GetList(definition, "successOutput", &list);
        DictionaryNode *node = NULL;
        if (list != NULL)
            Dictionary_GetFirstNode(list, &node);
        for (; node != NULL; Dictionary_GetNextNode(list, node, &node)) {
            const char *value = NULL;
            if (!Dictionary_GetNodeValue(list, node, &value, NULL) || value == NULL)
                continue;
            String_Copy(text, value, sizeof(text));
            // One text of the list is enough for success.
            if (LaunchTask_OutputHas(handler, text)) {
                LaunchTask_Decide(handler);
                return;
            }
        }
    } else if (type != DICTIONARY_TYPE_UNKNOWN && type != DICTIONARY_TYPE_DICTIONARY) {
        // A single value is treated like a list of one.
        const char *value = NULL;
        if (Task_GetArgumentRaw(task, "successOutput", &value)) {
            String_Copy(text, value, sizeof(text));
            if (LaunchTask_OutputHas(handler, text)) {
                LaunchTask_Decide(handler);
                return;
            }
        }
    }
    // Here the key is the text to look for and the value is the error to add. Entries whose value
    // is not a string are passed over, and only the first match in the map's order is reported.
    Dictionary *map = NULL;
    if (Dictionary_GetDictionary(definition, "errorOutputMap", &map) && map != NULL) {
        DictionaryNode *node = NULL;
        Dictionary_GetFirstNode(map, &node);
        for (; node != NULL; Dictionary_GetNextNode(map, node, &node)) {
            const char *key = NULL;
            const char *value = NULL;
            if (!Dictionary_GetNodeKeyPtr(map, node, &key) || key == NULL ||
                !Dictionary_IsNodeType(map, node, DICTIONARY_TYPE_STRING) ||
                !Dictionary_GetNodeStringPtr(map, node, &value) || value == NULL)
                continue;
            String_Copy(text, key, sizeof(text));
            if (LaunchTask_OutputHas(handler, text)) {
                Task_AddError(task, "%s", value);
                LaunchTask_Decide(handler);
                return;
            }
        }
    }
    // Also reached when the task has only "errorOutputMap" and the marker came without a known
    // error text: the marker alone does not mean success.
    Task_AddError(task, "%s", "Launch_Error_Run");
    LaunchTask_Decide(handler);
}

// One read of the pipe. 1 when bytes came; the marker, when found, judges.
static int LaunchTask_ReadOutput(LaunchTask *handler) {
    if (handler->OutputPipe < 0 || handler->OutputBuffer == NULL)
        return 0;
    int32_t count = 0;
    // OutputLength is at most LAUNCHTASK_OUTPUTLIMIT between reads, so a full read of
    // LAUNCHTASK_READSIZE and the terminator still fit in the buffer.
    char *end = handler->OutputBuffer + handler->OutputLength;
    // A failed read only closes the pipe; the text gathered so far stays for the verdict.
    if (!Platform_OutputPipeRead(handler->OutputPipe, end, LAUNCHTASK_READSIZE, &count)) {
        Platform_OutputPipeClose(&handler->OutputPipe);  // every writer is gone
        return 0;
    }
    if (count <= 0)
        return 0;
    // Only the bytes new since the last search and the six before them can
    // hold a marker not seen yet.
    int32_t from = handler->OutputLength > LAUNCHTASK_MARKERSIZE - 1
                       ? handler->OutputLength - (LAUNCHTASK_MARKERSIZE - 1)
                       : 0;
    // The search start was taken from the old length. With 100 bytes held it is 94, so a marker
    // with six bytes at 94 to 99 and its last one at 100, in the new data, is still found.
    handler->OutputLength += count;
    const char *marker =
        LaunchTask_FindBytes(handler->OutputBuffer + from, handler->OutputLength - from,
                             LaunchTaskMarker, LAUNCHTASK_MARKERSIZE);
    // Cuts the text at the marker, so neither the marker nor anything after it is searched or
    // printed.
    if (marker != NULL)
        handler->OutputLength = (int32_t)(marker - handler->OutputBuffer);
    // Applied after the marker search, since dropping bytes moves the text and leaves the marker
    // pointer stale; from here on it is only compared with NULL. If the text is 10 bytes over the
    // limit, the oldest 10 go and the rest moves to the front.
    if (handler->OutputLength > LAUNCHTASK_OUTPUTLIMIT) {
        int32_t drop = handler->OutputLength - LAUNCHTASK_OUTPUTLIMIT;
        if (handler->OutputDropped == 0)
            Task_Print(handler->Task, "Output over %d bytes, keeping the newest",
                       (int)LAUNCHTASK_OUTPUTLIMIT);
        memmove(handler->OutputBuffer, handler->OutputBuffer + drop,
                (size_t)LAUNCHTASK_OUTPUTLIMIT);
        handler->OutputLength = LAUNCHTASK_OUTPUTLIMIT;
        handler->OutputDropped += drop;
    }
    // The prints use the buffer as a string, so it is terminated again after each read, cut and
    // move.
    handler->OutputBuffer[handler->OutputLength] = 0;
    int32_t verbose = 0;
    Task_GetBooleanArgument(handler->Task, "verbose", &verbose);
    if (marker != NULL && verbose)
        Task_Print(handler->Task, "%s", handler->OutputBuffer);
    NotificationCenter_Fire("Launch", "Output", handler->Class.InstanceId, NULL);
    // The pipe is closed before judging because later output can no longer change the verdict.
    // When the read comes from the drain at the program's end, Decided also stops that loop.
    if (marker != NULL && !handler->Decided) {
        Platform_OutputPipeClose(&handler->OutputPipe);
        LaunchTask_CheckOutput(handler);
    }
    return 1;
}

static int LaunchTask_OnTick(void *context, const char *type, const char *name, const char *sender,
                             Dictionary *info) {
    LAUNCHTASK_UNUSED();
    LaunchTask *handler = (LaunchTask *)context;
    CLASS_CHECK(handler, LAUNCHTASK_MAGIC);
    // The tick already runs from subscribing on, so there may be no program yet; the read below
    // then finds no pipe and returns.
    if (handler->Program != NULL)
        Process_Process(handler->Program);
    LaunchTask_ReadOutput(handler);
    return 1;
}

// ---------------------------------------------------------------------------
// Exit code

static int LaunchTask_CodeMatches(Task *task, const char *value, int32_t exitCode) {
    if (value == NULL)
        return 0;
    char text[LAUNCHTASK_CODESIZE];
    String_Copy(text, value, sizeof(text));
    Task_ExpandString(task, text, sizeof(text));
    // Text that expands to nothing is rejected instead of being taken as 0. Every 32-bit exit code
    // is exact as a double, so 3.5 cannot match 3.
    return text[0] != 0 && String_IsNumeric(text) && String_ParseDouble(text) == (double)exitCode;
}

static int LaunchTask_MatchesSuccessCode(Task *task, Dictionary *definition, int32_t exitCode) {
    int32_t type = 0;
    // Exit code 0 gets no special treatment: it is a success only if "successCode" matches it.
    Task_GetArgumentType(task, "successCode", &type);
    if (type != DICTIONARY_TYPE_LIST) {
        const char *value = NULL;
        return Task_GetArgumentRaw(task, "successCode", &value) &&
               LaunchTask_CodeMatches(task, value, exitCode);
    }
    Dictionary *list = NULL;
    if (!Dictionary_GetList(definition, "successCode", &list) || list == NULL)
        return 0;
    int matched = 0;
    DictionaryNode *node = NULL;
    Dictionary_GetFirstNode(list, &node);
    for (; node != NULL; Dictionary_GetNextNode(list, node, &node)) {
        const char *value = NULL;
        if (Dictionary_GetNodeValue(list, node, &value, NULL) &&
            LaunchTask_CodeMatches(task, value, exitCode))
            matched = 1;
    }
    return matched;
}

// Adds the string value of every entry whose mask shares a bit with the
// exit code; the number of such entries.
static int32_t LaunchTask_ApplyFlagsMap(Task *task, Dictionary *definition, const char *mapName,
                                        int32_t exitCode, int32_t asError) {
    Dictionary *map = NULL;
    if (!Dictionary_GetDictionary(definition, mapName, &map) || map == NULL)
        return 0;
    int32_t matches = 0;
    DictionaryNode *node = NULL;
    Dictionary_GetFirstNode(map, &node);
    for (; node != NULL; Dictionary_GetNextNode(map, node, &node)) {
        const char *key = NULL;
        const char *value = NULL;
        if (!Dictionary_GetNodeKeyPtr(map, node, &key) || key == NULL)
            continue;
        // Parsed as 64 bits and cut to the low 32, so a mask with the top bit set, such as
        // 2147483648, keeps it. With exit code 6 the keys 2 and 4 match and the key 1 does not;
        // exit code 0 matches no mask.
        uint32_t mask = (uint32_t)(uint64_t)String_ParseInt64(key);
        if ((mask & (uint32_t)exitCode) == 0 ||
            !Dictionary_IsNodeType(map, node, DICTIONARY_TYPE_STRING) ||
            !Dictionary_GetNodeStringPtr(map, node, &value) || value == NULL)
            continue;
        if (asError)
            Task_AddError(task, "%s", value);
        else
            Task_AddWarning(task, "%s", value);
        // Entries skipped above for lacking a string value do not count, so the caller can still
        // fall back to the exact code maps.
        matches++;
    }
    return matches;
}

// The entry of a code map under the exit code's text: 1 when there is one
// (its string value, when it is one, is added).
static int LaunchTask_ApplyCodeMap(Task *task, Dictionary *definition, const char *mapName,
                                   const char *codeText, int32_t asError) {
    Dictionary *map = NULL;
    if (!Dictionary_GetDictionary(definition, mapName, &map) || map == NULL ||
        !Dictionary_HasKey(map, codeText))
        return 0;
    int32_t type = 0;
    const char *value = NULL;
    if (Dictionary_GetType(map, codeText, &type) && type == DICTIONARY_TYPE_STRING &&
        Dictionary_GetStringPtr(map, codeText, &value) && value != NULL) {
        if (asError)
            Task_AddError(task, "%s", value);
        else
            Task_AddWarning(task, "%s", value);
    }
    // An entry without a string value still counts, so a code can be listed as known without
    // adding any text. That keeps the caller from reporting it as unknown.
    return 1;
}

static void LaunchTask_JudgeExitCode(LaunchTask *handler, int32_t exitCode) {
    Task *task = handler->Task;
    Dictionary *definition = NULL;
    Task_GetDefinition(task, &definition);
    char codeText[24];
    // The code maps are looked up by this decimal text, so an exit code of -1 needs the key "-1",
    // not an unsigned or hexadecimal form.
    snprintf(codeText, sizeof(codeText), "%d", (int)exitCode);
    // A success code ends the judging, so a code listed there adds nothing from the maps.
    if (LaunchTask_MatchesSuccessCode(task, definition, exitCode)) {
        LaunchTask_Decide(handler);
        return;
    }
    // Both flag maps are applied, so one exit code can give warnings and errors together: 5
    // matches a warning mask of 1 and an error mask of 4. The exact maps are used only when no
    // flag matched, and a code found in "warningMap" is not looked up in "errorMap".
    int32_t matches = LaunchTask_ApplyFlagsMap(task, definition, "warningFlagsMap", exitCode, 0);
    matches += LaunchTask_ApplyFlagsMap(task, definition, "errorFlagsMap", exitCode, 1);
    if (matches == 0 && !LaunchTask_ApplyCodeMap(task, definition, "warningMap", codeText, 0) &&
        !LaunchTask_ApplyCodeMap(task, definition, "errorMap", codeText, 1))
        Task_AddError(task, "%s", "Launch_Error_UnknownCode");
    LaunchTask_Decide(handler);
}

// ---------------------------------------------------------------------------
// Notifications

static int LaunchTask_OnProcessReady(void *context, const char *type, const char *name,
                                     const char *sender, Dictionary *info) {
    LAUNCHTASK_UNUSED();
    LaunchTask *handler = (LaunchTask *)context;
    CLASS_CHECK(handler, LAUNCHTASK_MAGIC);
    uint32_t processId = 0;
    if (handler->Program != NULL)
        Process_GetId(handler->Program, &processId);
    Task_SetStatusNumber(handler->Task, "processId", (double)processId);
    // Stays 0 when the key is absent, so by default the task is decided as soon as the process is
    // ready and its exit code is not judged.
    int32_t wait = 0;
    Task_GetBooleanArgument(handler->Task, "waitForExit", &wait);
    if (!wait) {
        Task_Print(handler->Task, "Not waiting for process to exit");
        LaunchTask_Decide(handler);
    }
    return 1;
}

static int LaunchTask_OnProcessComplete(void *context, const char *type, const char *name,
                                        const char *sender, Dictionary *info) {
    LAUNCHTASK_UNUSED();
    LaunchTask *handler = (LaunchTask *)context;
    CLASS_CHECK(handler, LAUNCHTASK_MAGIC);
    Task *task = handler->Task;
    int32_t successful = 0;
    int32_t exitCode = 0;
    // Without info both values stay 0, which is handled as an unsuccessful run.
    if (info != NULL) {
        Dictionary_GetBoolean(info, "successful", &successful);
        Dictionary_GetInt32(info, "exitCode", &exitCode);
    }
    handler->Ended = 1;
    Task_Print(task, "Successful %d ExitCode %d", (int)successful, (int)exitCode);
    // A marker, or not waiting for the exit, may have decided already; the exit is then only
    // printed.
    if (handler->Decided)
        return 1;
    if (!successful) {
        Task_AddError(task, "%s", "Launch_Error_Run");
        LaunchTask_Decide(handler);
        return 1;
    }
    // What the program wrote before it ended is read first, so a marker it
    // printed decides whichever the tick noticed first; a child it left
    // behind may still add more.
    for (int32_t i = 0; i < LAUNCHTASK_DRAINREADS && !handler->Decided; i++)
        if (!LaunchTask_ReadOutput(handler))
            break;
    // The drain found the marker, so the output has been judged and the exit code is not used.
    if (handler->Decided)
        return 1;
    // With "successOutput" the text replaces the exit code even though no marker came. With
    // "errorOutputMap" alone and no marker, the exit code decides.
    if (Task_HasArgument(task, "successOutput")) {
        LaunchTask_CheckOutput(handler);
        return 1;
    }
    LaunchTask_JudgeExitCode(handler, exitCode);
    return 1;
}

static int LaunchTask_OnComplete(void *context, const char *type, const char *name,
                                 const char *sender, Dictionary *info) {
    LAUNCHTASK_UNUSED();
    LaunchTask *handler = (LaunchTask *)context;
    CLASS_CHECK(handler, LAUNCHTASK_MAGIC);
    // Only the tick and the process observers end here. The process object stays, so the "Path"
    // and "Arguments" macros can still be resolved after completion.
    LaunchTask_StopTicking(handler);
    LaunchTask_ObserveProcess(handler, 0);
    // The task may have been completed some other way between the verdict and this notification.
    if (!Task_IsCompleted(handler->Task))
        Task_Complete(handler->Task, NULL);
    return 1;
}

static int LaunchTask_ResolveMacro(Task *task, void *context, const char *key, char *out,
                                   int32_t size) {
    (void)task;
    LaunchTask *handler = (LaunchTask *)context;
    CLASS_CHECK(handler, LAUNCHTASK_MAGIC);
    const char *text = NULL;
    // A known key is answered even before any run, with empty text; 0 is returned only for keys
    // this handler does not know.
    if (String_EqualsNoCase(key, "Arguments")) {
        if (handler->Program != NULL)
            Process_GetArguments(handler->Program, &text);
    } else if (String_EqualsNoCase(key, "Path")) {
        if (handler->Program != NULL)
            Process_GetApplicationName(handler->Program, &text);
    } else {
        return 0;
    }
    String_Copy(out, text != NULL ? text : "", size);
    return 1;
}

static int LaunchTask_OnStart(void *context, const char *type, const char *name, const char *sender,
                              Dictionary *info) {
    LAUNCHTASK_UNUSED();
    LaunchTask *handler = (LaunchTask *)context;
    CLASS_CHECK(handler, LAUNCHTASK_MAGIC);
    Task *task = handler->Task;
    if (!BasicTask_RequireArguments(task, "path", NULL))
        return 1;
    // Done before the keys are read: the errors cleared are those of the previous run, and an old
    // "Task_Error_InvalidArg" left in place would make the working directory check below stop this
    // start.
    LaunchTask_Reset(handler);
    char path[LAUNCHTASK_PATHSIZE];
    char arguments[PROCESS_ARGUMENTSSIZE];
    if (!Task_GetPathArgument(task, "path", path, (int32_t)sizeof(path))) {
        Task_Complete(task, NULL);
        return 1;
    }
    if (!LaunchTask_ReadArguments(task, arguments, (int32_t)sizeof(arguments))) {
        Task_Print(task, "\"arguments\" do not fit in %d bytes", (int)sizeof(arguments));
        Task_AddError(task, "%s", "Task_Error_InvalidArg");
        Task_Complete(task, NULL);
        return 1;
    }
    // A folder cut to fit could be another folder.
    char directory[PROCESS_TEXTSIZE];
    // The key is optional, so a failed read alone does not stop the start; the error has to be
    // there as well.
    if (!Task_GetPathArgument(task, "workingDirectory", directory, (int32_t)sizeof(directory)) &&
        Task_HasError(task, "Task_Error_InvalidArg")) {
        Task_Complete(task, NULL);
        return 1;
    }
    Process_Create(&handler->Program);
    String_Copy(handler->ProcessSender, Class_ConvertToInstanceId(handler->Program),
                sizeof(handler->ProcessSender));
    // Registered before the launch at the end, so a "Ready" or "Complete" fired during the launch
    // itself is not missed.
    LaunchTask_ObserveProcess(handler, 1);
    // The completion of an earlier run stopped the tick, so a task started again needs it back.
    LaunchTask_StartTicking(handler);

    Process_SetApplicationName(handler->Program, path);
    if (directory[0] != 0)
        Process_SetWorkingDirectory(handler->Program, directory);
    if (arguments[0] != 0)
        Process_SetArguments(handler->Program, arguments);
    const char *rights = NULL;
    if (Task_GetArgumentRaw(task, "elevationRights", &rights))
        Process_SetElevationRights(handler->Program, Process_GetElevationRightsFromName(rights));
    int32_t show = 0;
    if (Task_GetBooleanArgument(task, "showWindow", &show))
        Process_SetShowWindow(handler->Program, show);

    // Output is captured only when a key needs it. Without a pipe the marker cannot be seen and
    // the exit code decides.
    if (Task_HasArgument(task, "successOutput") || Task_HasArgument(task, "errorOutputMap")) {
        int32_t writeEnd = -1;
        if (Platform_OutputPipeCreate(&handler->OutputPipe, &writeEnd)) {
            handler->OutputBuffer =
                (char *)MEMORY_ALLOC(LAUNCHTASK_OUTPUTLIMIT + LAUNCHTASK_READSIZE + 1, MEMORY_HEAP);
            Process_SetOutput(handler->Program, writeEnd);
        } else {
            // Not fatal: the program is still launched, and its text is then judged as if nothing
            // had been captured.
            Task_Print(task, "Output cannot be captured [LE: %d]", (int)Platform_GetLastError());
        }
    }

    // Read back from the process and not from the local buffers, so the status comes from the same
    // source as the macros.
    const char *text = NULL;
    Process_GetApplicationName(handler->Program, &text);
    Task_SetStatusString(task, "path", text != NULL ? text : "");
    text = NULL;
    Process_GetArguments(handler->Program, &text);
    Task_SetStatusString(task, "arguments", text != NULL ? text : "");
    Task_Print(task, "Launching process");
    Process_PrintOptions(handler->Program);
    // Comes last, when the options, the output pipe and the observers are all in place.
    Process_Launch(handler->Program);
    return 1;
}

// ---------------------------------------------------------------------------
// Object

static int LaunchTask_ObserveOwn(LaunchTask *handler, int32_t on) {
    // The sender is the handler's own id, so the completion of another launch task does not end
    // this one.
    if (on)
        return NotificationCenter_AddInstanceObserver(
            "Launch", "Complete", handler->Class.InstanceId, handler, LaunchTask_OnComplete);
    return NotificationCenter_RemoveInstanceObserver(
        "Launch", "Complete", handler->Class.InstanceId, handler, LaunchTask_OnComplete);
}

int LaunchTask_Subscribe(LaunchTask *handler) {
    CLASS_CHECK(handler, LAUNCHTASK_MAGIC);
    BasicTask_Observe(handler, handler->Task, "Start", 1, LaunchTask_OnStart);
    LaunchTask_ObserveOwn(handler, 1);
    LaunchTask_StartTicking(handler);
    return Task_SetMacroResolver(handler->Task, handler, LaunchTask_ResolveMacro);
}

int LaunchTask_Unsubscribe(LaunchTask *handler) {
    CLASS_CHECK(handler, LAUNCHTASK_MAGIC);
    LaunchTask_StopTicking(handler);
    LaunchTask_ObserveOwn(handler, 0);
    BasicTask_Observe(handler, handler->Task, "Start", 0, LaunchTask_OnStart);
    void *context = NULL;
    TaskMacroResolver resolver = NULL;
    // Cleared only while it still points at this handler, so a resolver set by someone else since
    // then is kept.
    if (Task_GetMacroResolver(handler->Task, &context, &resolver) && context == handler)
        Task_SetMacroResolver(handler->Task, NULL, NULL);
    // The task may be going away: its lists are left alone.
    LaunchTask_ReleaseRun(handler);
    return 1;
}

int LaunchTask_Destroy(LaunchTask **handle) {
    CLASS_CHECK_HANDLE(handle, LAUNCHTASK_MAGIC);
    // The observers and the macro resolver hold a plain pointer to the handler, so they have to be
    // gone before its memory is freed.
    LaunchTask_Unsubscribe(*handle);
    return Class_End(handle, sizeof(LaunchTask), MEMORY_HEAP, __FILE__, __LINE__);
}

int LaunchTask_Create(void **instance, Task *task) {
    CLASS_CHECK_OUT(instance);
    CLASS_CHECK(task, TASK_MAGIC);
    LaunchTask *handler = (LaunchTask *)BasicTask_Begin(sizeof(LaunchTask), LAUNCHTASK_MAGIC, task,
                                                        (ClassDeleteFunction)LaunchTask_Destroy);
    // Has to be set before anything can release the run, since a 0 would be taken for an open pipe
    // and closed.
    handler->OutputPipe = -1;
    LaunchTask_Subscribe(handler);
    *instance = handler;
    return 1;
}

// The workflow reaches the handler through this table; the string is the task type it serves.
const TaskInterface LaunchTaskInterface = {
    "Launch",
    LaunchTask_Create,      // Create
    Class_RetainCallback,   // Retain
    Class_ReleaseCallback,  // Release
};
