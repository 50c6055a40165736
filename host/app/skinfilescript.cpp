// skinfilescript.cpp - SkinFileExtract for page script ("ORB.SkinFileExtract",
// a new extractor per instance, stepped by the interop manager) and for
// workflows (the task type "SkinFileExtract", added to every workflow that
// asks for the host's task handlers).
#include <string.h>

#include "app/skinfile.h"
#include "core/base64.h"
#include "core/core.h"
#include "core/text.h"
#include "platform/filequery.h"
#include "platform/path.h"
#include "runtime/apigen.h"
#include "runtime/interopclass.h"
#include "runtime/notification.h"
#include "workflow/task.h"
#include "workflow/workflow.h"

// Class_Begin stamps this on a handler; OnStart, OnTick and Destroy check it before they use their
// untyped pointer.
#define SKINFILEEXTRACTTASK_MAGIC 0x5ef1e7a5u
// Bounds both paths and the raw argument, terminator included, so 511 characters is the longest
// path the task can hold.
#define SKINFILEEXTRACTTASK_ARGUMENTSIZE 512
#define SKINFILEEXTRACT_LABEL "SkinFileExtract"

// ---------------------------------------------------------------------------
// The script class

// The Base64 text of the last "getBuffer": it must outlive the operation
// until the dispatcher has stored it. Main thread only.
static char *SkinFileScriptText = NULL;
// The allocated size, terminator included, kept because MEMORY_FREE needs the same size that
// MEMORY_ALLOC was given.
static int32_t SkinFileScriptTextSize = 0;

// Resets pointer and size together, so a second call does nothing. It runs before a new text is
// made, after a dispatch and at unregistration.
static void SkinFileScript_FreeText(void) {
    if (SkinFileScriptText != NULL)
        MEMORY_FREE(SkinFileScriptText, SkinFileScriptTextSize, MEMORY_HEAP);
    SkinFileScriptText = NULL;
    SkinFileScriptTextSize = 0;
}

// The path is written straight into the buffer answer->Text already points at, with
// APIGEN_TEXTSIZE as its bound. The extractor's result is passed on as the result of the call.
static int32_t SkinFileScript_GetFilename(void *context, const ApiGenValue *, ApiGenValue *answer) {
    return SkinFileExtract_GetEntryPath((SkinFileExtract *)context, (char *)answer->Text,
                                        APIGEN_TEXTSIZE);
}

// Two results are kept apart: the return value 1 says the call was carried out, while
// answer->Boolean tells the script whether the extractor took the path.
static int32_t SkinFileScript_SetFilename(void *context, const ApiGenValue *arguments,
                                          ApiGenValue *answer) {
    answer->Boolean = SkinFileExtract_SetEntryPath((SkinFileExtract *)context, arguments[0].Text);
    return 1;
}

static int32_t SkinFileScript_GetOutputFilename(void *context, const ApiGenValue *,
                                                ApiGenValue *answer) {
    return SkinFileExtract_GetOutputPath((SkinFileExtract *)context, (char *)answer->Text,
                                         APIGEN_TEXTSIZE);
}

static int32_t SkinFileScript_SetOutputFilename(void *context, const ApiGenValue *arguments,
                                                ApiGenValue *answer) {
    answer->Boolean = SkinFileExtract_SetOutputPath((SkinFileExtract *)context, arguments[0].Text);
    return 1;
}

static int32_t SkinFileScript_GetBufferSize(void *context, const ApiGenValue *,
                                            ApiGenValue *answer) {
    answer->Int32 = (int32_t)SkinFileExtract_GetBufferSize((SkinFileExtract *)context);
    return 1;
}

static int32_t SkinFileScript_GetCurrentPosition(void *context, const ApiGenValue *,
                                                 ApiGenValue *answer) {
    answer->Int32 = (int32_t)SkinFileExtract_GetPosition((SkinFileExtract *)context);
    return 1;
}

// Only begins the extraction. The bytes move in later SkinFileScript_Process calls, so a script
// follows the progress with getCurrentPosition and getBufferSize.
static int32_t SkinFileScript_Start(void *context, const ApiGenValue *, ApiGenValue *answer) {
    answer->Boolean = SkinFileExtract_Start((SkinFileExtract *)context);
    return 1;
}

// Encodes a range of the extractor's bytes as Base64 text. The bytes are borrowed from the
// extractor through a pointer and are not freed here; only the encoded text is owned by this code.
static int32_t SkinFileScript_GetBuffer(void *context, const ApiGenValue *arguments,
                                        ApiGenValue *answer) {
    const uint8_t *bytes = NULL;
    int64_t count = 0;
    // The previous text goes first, because the pointer below is overwritten and an older block
    // would be lost.
    SkinFileScript_FreeText();
    if (!SkinFileExtract_GetRange((SkinFileExtract *)context, arguments[0].Int64,
                                  (int64_t)arguments[1].Int32, &bytes, &count))
        return 1;  // empty
    int32_t size = 0;
    // Keeps the encoded size within int32. The largest count let through is 536870911 * 3 - 64 =
    // 1610612669 bytes, which makes 536870890 groups of four, or 2147483560 characters, still
    // below INT32_MAX with one added for the terminator.
    if (count > (INT32_MAX / 4) * 3 - 64 || !Base64_GetEncodedSize((int32_t)count, &size))
        return 0;
    SkinFileScriptTextSize = size + 1;
    SkinFileScriptText = (char *)MEMORY_ALLOC(SkinFileScriptTextSize, MEMORY_HEAP);
    int32_t length = 0;
    if (!Base64_Encode(bytes, (int32_t)count, SkinFileScriptText, SkinFileScriptTextSize,
                       &length)) {
        // A failed encoding leaves no half-written text behind, and the call itself fails, unlike
        // the empty range above, which succeeds without setting a text.
        SkinFileScript_FreeText();
        return 0;
    }
    // Only lent to the dispatcher: SkinFileScript_Invoke frees it as soon as ApiGen_Dispatch has
    // returned.
    answer->Text = SkinFileScriptText;
    return 1;
}

// Ties each script name to its answer type, function and typed arguments. The functions read
// arguments by position and by the matching union field, so getBuffer takes arguments[0].Int64 and
// arguments[1].Int32; a type changed here must be changed there too.
static const ApiGenMethod SkinFileScriptMethods[] = {
    {"getFilename", APIGEN_TEXT, SkinFileScript_GetFilename, {}},
    {"setFilename", APIGEN_BOOLEAN, SkinFileScript_SetFilename, {{"filename", APIGEN_TEXT}}},
    {"getOutputFilename", APIGEN_TEXT, SkinFileScript_GetOutputFilename, {}},
    {"setOutputFilename",
     APIGEN_BOOLEAN,
     SkinFileScript_SetOutputFilename,
     {{"outputFilename", APIGEN_TEXT}}},
    {"getBufferSize", APIGEN_INT32, SkinFileScript_GetBufferSize, {}},
    {"getCurrentPosition", APIGEN_INT32, SkinFileScript_GetCurrentPosition, {}},
    {"start", APIGEN_BOOLEAN, SkinFileScript_Start, {}},
    {"getBuffer",
     APIGEN_TEXT,
     SkinFileScript_GetBuffer,
     {{"offset", APIGEN_INT64}, {"length", APIGEN_INT32}}},
};

// Runs one script call. The binding names the method and holds its arguments, and the answer goes
// into result.
static int32_t SkinFileScript_Invoke(void *userContext, Dictionary *binding, Dictionary *result) {
    const int32_t ok =
        ApiGen_Dispatch(SKINFILEEXTRACT_LABEL, SkinFileScriptMethods,
                        (int32_t)(sizeof(SkinFileScriptMethods) / sizeof(SkinFileScriptMethods[0])),
                        userContext, binding, result);
    // Must follow the dispatch, which still reads the text when it stores the answer. Freeing here
    // also keeps a large Base64 block from staying allocated until the next getBuffer.
    SkinFileScript_FreeText();
    return ok;
}

// The extractor itself is the instance's user context, so the other callbacks can cast it back
// without a wrapper object.
static int32_t SkinFileScript_Create(const char *className, char *instanceId,
                                     int32_t instanceIdSize, void *creationContext,
                                     InteropPostCallback postCallback, void **userContext) {
    (void)className, (void)creationContext, (void)postCallback;
    SkinFileExtract *extractor = NULL;
    if (!SkinFileExtract_Create(&extractor))
        return 0;
    // The script instance goes by the extractor's own class instance id, written into the caller's
    // buffer.
    Class_CopyInstanceId(extractor, instanceId, instanceIdSize);
    *userContext = extractor;
    return 1;
}

// Receives the address of the context pointer, typed as void *, because SkinFileExtract_Delete
// takes a handle. An instance that has no extractor answers 0.
static int32_t SkinFileScript_Release(void *userContextHandle) {
    SkinFileExtract **handle = (SkinFileExtract **)userContextHandle;
    if (handle == NULL || *handle == NULL)
        return 0;
    return SkinFileExtract_Delete(handle);
}

static int32_t SkinFileScript_Process(void *userContext) {
    return SkinFileExtract_Process((SkinFileExtract *)userContext);
}

// Registration and unregistration both pass this table's address, so it has to stay in static
// storage.
static const InteropClass SkinFileExtractScriptClass = {
    "ORB.SkinFileExtract",  INTEROP_CLASSLIBRARY_HOST,
    SkinFileScript_Create,   // Create: a new extractor per instance
    SkinFileScript_Invoke,   // Invoke
    SkinFileScript_Release,  // Release: the instance's reference
    SkinFileScript_Process,  // Process: one chunk per main tick
};

// ---------------------------------------------------------------------------
// The task type

typedef struct SkinFileExtractTask {
    ClassHeader Class;
    // Its instance id is the key for both observers, so the owner must still exist when Destroy
    // removes them.
    Task *Owner;  // not retained: the task owns its handler
    // Made once with the handler and reset at each start of the task, so one handler can serve
    // repeated runs.
    SkinFileExtract *Extractor;
    // 1 from the moment OnStart adds the process observer until StopTicking removes it; this is
    // what keeps the removal from running twice.
    int32_t Ticking;
} SkinFileExtractTask;

static int SkinFileExtractTask_Create(void **instance, Task *task);

static const TaskInterface SkinFileExtractTaskInterface = {
    "SkinFileExtract",
    SkinFileExtractTask_Create,  // Create
    Class_RetainCallback,        // Retain
    Class_ReleaseCallback,       // Release
};

// Declared ahead because StopTicking names OnTick as the observer to remove, while OnTick calls
// StopTicking when the work is done.
static int SkinFileExtractTask_OnTick(void *context, const char *type, const char *name,
                                      const char *sender, Dictionary *info);

static void SkinFileExtractTask_StopTicking(SkinFileExtractTask *handler) {
    if (!handler->Ticking)
        return;
    // Cleared before the observer is removed, so a tick that still gets through returns at
    // OnTick's own test of the flag.
    handler->Ticking = 0;
    NotificationCenter_RemoveProcessObserver(handler->Owner->Class.InstanceId, handler,
                                             SkinFileExtractTask_OnTick);
}

// Drives the running task: one extractor step per tick until the extractor is done, then error if
// needed, observer off, and task completed, in that order.
static int SkinFileExtractTask_OnTick(void *context, const char *type, const char *name,
                                      const char *sender, Dictionary *info) {
    (void)type, (void)name, (void)sender, (void)info;
    SkinFileExtractTask *handler = (SkinFileExtractTask *)context;
    CLASS_CHECK(handler, SKINFILEEXTRACTTASK_MAGIC);
    // A late tick must not step the extractor or complete the task a second time.
    if (!handler->Ticking)
        return 1;
    SkinFileExtract_Process(handler->Extractor);
    if (!SkinFileExtract_IsDone(handler->Extractor))
        return 1;
    // The error has to be on the task before Task_Complete, so that whoever reacts to the
    // completion finds it there.
    if (!SkinFileExtract_IsSuccessful(handler->Extractor))
        Task_AddError(handler->Owner, "Platform_Error_AccessInvalid");
    // Ticking ends before the completion is announced, so code run by Task_Complete meets a
    // handler that is already idle and may be started again.
    SkinFileExtractTask_StopTicking(handler);
    Task_Complete(handler->Owner, NULL);
    return 1;
}

// Macros expanded, a leading "~" expanded, normalised.
static int SkinFileExtractTask_GetPath(Task *task, const char *name, char *out, int32_t size) {
    // The argument as the task gives it; Path_Expand reads from here and writes to out, so the two
    // must be separate buffers.
    char raw[SKINFILEEXTRACTTASK_ARGUMENTSIZE];
    if (!Task_GetPathArgument(task, name, raw, sizeof(raw)))
        return 0;
    if (!Path_Expand(raw, out, size) || !Path_Normalize(out, size, 0, '/')) {
        // Avoids listing the same error twice when the task already carries it.
        if (!Task_HasError(task, "Task_Error_InvalidArg"))
            Task_AddError(task, "Task_Error_InvalidArg");
        return 0;
    }
    return 1;
}

// Checks the arguments, settles both paths, then hands the work to the ticks. Each failure ends
// the task at once through Task_Complete, before an observer is added, so no tick follows a failed
// start.
static int SkinFileExtractTask_OnStart(void *context, const char *type, const char *name,
                                       const char *sender, Dictionary *info) {
    (void)type, (void)name, (void)sender, (void)info;
    SkinFileExtractTask *handler = (SkinFileExtractTask *)context;
    CLASS_CHECK(handler, SKINFILEEXTRACTTASK_MAGIC);
    Task *task = handler->Owner;
    static const char *const required[] = {"path", "outputPath"};
    for (int32_t i = 0; i < 2; i++) {
        // Stops at the first argument that is missing: without "path", "outputPath" is not looked
        // at and one error is reported.
        if (!Task_HasArgument(task, required[i])) {
            Task_Print(task, "\"%s\" argument not defined", required[i]);
            Task_AddError(task, "Task_Error_MissingArg");
            return Task_Complete(task, NULL);
        }
    }
    char path[SKINFILEEXTRACTTASK_ARGUMENTSIZE], output[SKINFILEEXTRACTTASK_ARGUMENTSIZE];
    if (!SkinFileExtractTask_GetPath(task, "path", path, sizeof(path)) ||
        !SkinFileExtractTask_GetPath(task, "outputPath", output, sizeof(output)))
        return Task_Complete(task, NULL);
    // An existing directory as output means "put it in there under its own name": path
    // "images/logo.png" with output "out" gives "out/logo.png".
    if (File_IsDirectory(output)) {
        char fileName[SKINFILEEXTRACTTASK_ARGUMENTSIZE];
        // The entry's own name; '\' counts as a separator in entry names.
        const char *base = path;
        // base moves past each separator and so ends after the last one: "a\b/c.txt" leaves
        // "c.txt", and a path without separators is kept whole.
        for (const char *p = path; *p != 0; p++)
            if (*p == '/' || *p == '\\')
                base = p + 1;
        String_Copy(fileName, base, sizeof(fileName));
        // Counts the joining slash, and ">=" keeps a byte for the terminator: 500 + 1 + 10 = 511
        // fits into 512, 500 + 1 + 11 is refused instead of being cut to another file name.
        if (String_Length(output) + 1 + String_Length(fileName) >= (int32_t)sizeof(output)) {
            Task_AddError(task, "Task_Error_InvalidArg");
            return Task_Complete(task, NULL);
        }
        String_Append(output, "/", sizeof(output));
        String_Append(output, fileName, sizeof(output));
        Path_Normalize(output, sizeof(output), 0, '/');
    }
    SkinFileExtract *extractor = handler->Extractor;
    // Drops what an earlier run of this task left in the extractor before the new paths are set.
    SkinFileExtract_Reset(extractor);
    if (!SkinFileExtract_SetEntryPath(extractor, path) ||
        !SkinFileExtract_SetOutputPath(extractor, output)) {
        Task_AddError(task, "Task_Error_InvalidArg");
        return Task_Complete(task, NULL);
    }
    SkinFileExtract_Start(extractor);
    // The status shows the paths really used: expanded, normalised and, for a directory, with the
    // file name joined on.
    Task_SetStatusString(task, "path", path);
    Task_SetStatusString(task, "outputPath", output);
    // Set before the observer is added, because OnTick ignores ticks while it is 0.
    handler->Ticking = 1;
    NotificationCenter_AddProcessObserver(task->Class.InstanceId, handler,
                                          SkinFileExtractTask_OnTick);
    // The task is still running here; OnTick completes it later.
    return 1;
}

// Both observers hold this handler as their context, so they are removed before the extractor and
// the handler's memory go.
static int SkinFileExtractTask_Destroy(SkinFileExtractTask **handle, uint32_t memoryFlags) {
    CLASS_CHECK_HANDLE(handle, SKINFILEEXTRACTTASK_MAGIC);
    SkinFileExtractTask *handler = *handle;
    NotificationCenter_RemoveInstanceObserver("Task", "Start", handler->Owner->Class.InstanceId,
                                              handler, SkinFileExtractTask_OnStart);
    SkinFileExtractTask_StopTicking(handler);
    if (handler->Extractor != NULL)
        SkinFileExtract_Delete(&handler->Extractor);
    return Class_End(handle, sizeof(SkinFileExtractTask), memoryFlags, __FILE__, __LINE__);
}

// Makes the handler of one task. It only listens for that task's start; arguments are read in
// OnStart, not here.
static int SkinFileExtractTask_Create(void **instance, Task *task) {
    CLASS_CHECK_OUT(instance);
    CLASS_CHECK(task, TASK_MAGIC);
    *instance = NULL;
    SkinFileExtractTask *handler =
        (SkinFileExtractTask *)MEMORY_ALLOC(sizeof(SkinFileExtractTask), MEMORY_HEAP);
    Class_Begin(handler, SKINFILEEXTRACTTASK_MAGIC,
                (ClassDeleteFunctionEx)SkinFileExtractTask_Destroy);
    handler->Owner = task;
    SkinFileExtract_Create(&handler->Extractor);
    // Filtered by the task's instance id, so starts of other tasks do not reach this handler.
    NotificationCenter_AddInstanceObserver("Task", "Start", task->Class.InstanceId, handler,
                                           SkinFileExtractTask_OnStart);
    *instance = handler;
    return 1;
}

// ---------------------------------------------------------------------------
// Registration

static int SkinFileScript_OnRegisterTaskHandlers(void *context, const char *type, const char *name,
                                                 const char *sender, Dictionary *info) {
    (void)context, (void)type, (void)name, (void)info;
    // The sender is an instance id in text form, turned back into a pointer. It is tested to be a
    // workflow before use, and other senders are passed over with 1.
    Workflow *workflow = (Workflow *)Class_ConvertFromInstanceId(sender);
    if (!Workflow_IsWorkflow(workflow))
        return 1;
    return Workflow_AddTaskHandler(workflow, &SkinFileExtractTaskInterface);
}

// Takes back what the registration added; both pass the same interface address, which identifies
// the handler to the workflow.
static int SkinFileScript_OnUnregisterTaskHandlers(void *context, const char *type,
                                                   const char *name, const char *sender,
                                                   Dictionary *info) {
    (void)context, (void)type, (void)name, (void)info;
    Workflow *workflow = (Workflow *)Class_ConvertFromInstanceId(sender);
    if (!Workflow_IsWorkflow(workflow))
        return 1;
    return Workflow_RemoveTaskHandler(workflow, &SkinFileExtractTaskInterface);
}

// "&=" lets the later registrations run even when an earlier one fails, and the result is 1 only
// if the three succeed.
int SkinFileExtract_RegisterClasses(void) {
    int ok = Interop_RegisterClass(&SkinFileExtractScriptClass);
    ok &= NotificationCenter_AddObserver("Workflow", "RegisterTaskHandlers", NULL,
                                         SkinFileScript_OnRegisterTaskHandlers);
    ok &= NotificationCenter_AddObserver("Workflow", "UnregisterTaskHandlers", NULL,
                                         SkinFileScript_OnUnregisterTaskHandlers);
    return ok;
}

// The observers go before the class, with the same NULL context they were added with. The text is
// freed last, when no script call can make a new one.
int SkinFileExtract_UnregisterClasses(void) {
    NotificationCenter_RemoveObserver("Workflow", "RegisterTaskHandlers", NULL,
                                      SkinFileScript_OnRegisterTaskHandlers);
    NotificationCenter_RemoveObserver("Workflow", "UnregisterTaskHandlers", NULL,
                                      SkinFileScript_OnUnregisterTaskHandlers);
    Interop_UnregisterClass(&SkinFileExtractScriptClass);
    SkinFileScript_FreeText();
    return 1;
}
