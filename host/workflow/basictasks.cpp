// basictasks.cpp - see basictasks.h: end, fail and shut down a run, mark the
// program for removal, wait, log and report status.
#include "workflow/basictasks.h"

#include <string.h>

#include "core/datetime.h"
#include "core/system.h"
#include "core/text.h"
#include "core/ticks.h"
#include "workflow/basictasks-private.h"
#include "workflow/workflow.h"
#include "workflow/workflowapp.h"

// ---------------------------------------------------------------------------
// Shared steps

void *BasicTask_Begin(int32_t size, uint32_t magic, Task *task, ClassDeleteFunction destroy) {
    // The size is that of the concrete handler type and must cover the header plus one task
    // pointer, which is copied in below. The zero fill is also the initial state of the handlers,
    // for example a SleepTask that is not ticking.
    ClassHeader *handler = (ClassHeader *)MEMORY_ALLOC(size, MEMORY_HEAP);
    // The magic has to be in place before the handler is used, because the Subscribe functions
    // check it first.
    Class_Begin(handler, magic, NULL);
    Class_SetDeleteFunction(handler, destroy);
    // Every handler begins with its header and its task.
    memcpy((char *)handler + sizeof(ClassHeader), &task, sizeof(task));
    // The task pointer is stored as it is, without taking a reference here. The handler relies on
    // the task outliving it.
    return handler;
}

int BasicTask_Observe(void *handler, Task *task, const char *name, int32_t on,
                      NotificationCenterCallback callback) {
    // The instance id limits the observer to this one task, so two running tasks of the same type
    // do not wake each other's handlers.
    const char *sender = task->Class.InstanceId;
    // Adding and removing take the same five values. A handler is found again for removal by
    // repeating what was passed when it was added.
    if (on)
        return NotificationCenter_AddInstanceObserver("Task", name, sender, handler, callback);
    return NotificationCenter_RemoveInstanceObserver("Task", name, sender, handler, callback);
}

// The error is added before Task_Complete so that "Complete" observers can see it. The fixed 0
// lets a caller report and fail in one return statement. For "seconds" the log line reads:
// "seconds" argument not defined, with the name in quotes.
int BasicTask_FailMissing(Task *task, const char *name) {
    Task_Print(task, "\"%s\" argument not defined", name);
    Task_AddError(task, "%s", "Task_Error_MissingArg");
    Task_Complete(task, NULL);
    return 0;
}

// The arguments are tested in order and the first gap ends the test, so a task that lacks both
// gets one report and is completed once.
int BasicTask_RequireArguments(Task *task, const char *first, const char *second) {
    if (!Task_HasArgument(task, first))
        return BasicTask_FailMissing(task, first);
    // Tasks with a single required argument, such as Sleep and Log, pass NULL as second.
    if (second != NULL && !Task_HasArgument(task, second))
        return BasicTask_FailMissing(task, second);
    return 1;
}

// Runs when the notEqualTo branch is done. Chaining the second branch here, and not starting both
// at once, keeps their order.
static int BasicTask_OnNotEqualDone(Task *task, void *context, Dictionary *result) {
    (void)result;
    // The context points into the handler, so the value is still there although the start callback
    // may have returned long ago. It is not 0 here, since that case took equalTo, so whatever is
    // not positive means less.
    int32_t order = *(int32_t *)context;
    return Task_RunSubAction(task, order > 0 ? "greaterThan" : "lessThan", NULL,
                             Task_CompleteAfterSubAction);
}

// Order 1 runs notEqualTo, then greaterThan, then completes; order 0 runs equalTo and completes.
// The caller must keep order valid until the first branch is done, so a local variable will not
// do.
int BasicTask_RunOrderBranches(Task *task, int32_t *order) {
    if (*order == 0)
        return Task_RunSubAction(task, "equalTo", NULL, Task_CompleteAfterSubAction);
    return Task_RunSubAction(task, "notEqualTo", order, BasicTask_OnNotEqualDone);
}

// The observers' unused notification fields.
#define BASICTASK_UNUSED() \
    do {                   \
        (void)type;        \
        (void)name;        \
        (void)sender;      \
        (void)info;        \
    } while (0)

// ---------------------------------------------------------------------------
// Error, End and Shutdown

static int ErrorTask_OnStart(void *context, const char *type, const char *name, const char *sender,
                             Dictionary *info) {
    BASICTASK_UNUSED();
    ErrorTask *handler = (ErrorTask *)context;
    CLASS_CHECK(handler, ERRORTASK_MAGIC);
    Task *task = handler->Task;
    // One handler serves the types Error, End and Shutdown, and the type name read here selects
    // the behaviour. The empty preset matches neither name tested below, which leaves the Error
    // behaviour.
    const char *typeName = "";
    Task_GetType(task, &typeName);
    int32_t argumentType = 0;
    double exitCode = 0;
    // A number stored as text fails the type test and leaves the exit code alone. The fraction is
    // cut off towards zero, so the bounds are exclusive and one step wider: 2147483647.9 still
    // becomes 2147483647, while 2147483648.0 is refused. NaN fails both bounds and is logged as
    // out of range.
    if (Task_GetArgumentType(task, "exitCode", &argumentType) &&
        (argumentType == DICTIONARY_TYPE_INT64 || argumentType == DICTIONARY_TYPE_FLOAT64) &&
        Task_GetNumberArgument(task, "exitCode", &exitCode)) {
        // A value past 32 bits has no integer part the process could return.
        if (exitCode > -2147483649.0 && exitCode < 2147483648.0)
            Core_SetExitCode((int32_t)exitCode);
        else
            Task_Print(task, "exitCode %f out of range", exitCode);
    }
    int32_t stop = 0;
    // Needs both a successful read and a non-zero value, so a task without "break" goes straight
    // on.
    if (Task_GetBooleanArgument(task, "break", &stop) && stop) {
        // Only a debugger that is there can take the trap; without one the
        // signal would end the process.
        if (System_IsDebuggerAttached())
            System_BreakIntoDebugger();
        else
            Task_Print(task, "Break requested, no debugger attached");
    }
    char text[BASICTASK_TEXTSIZE];
    // Shutdown is requested through a notification, with the task's id as sender and its
    // definition as the info, so the receiver can read the remaining arguments. The task itself
    // still completes normally below.
    if (String_EqualsNoCase(typeName, "Shutdown")) {
        Dictionary *definition = NULL;
        Task_GetDefinition(task, &definition);
        NotificationCenter_FireAfterDelay("WorkflowApp", "Shutdown", task->Class.InstanceId, 0,
                                          definition);
    } else if (String_EqualsNoCase(typeName, "End")) {
        // End takes its text from "error", and the last branch takes it from "message". Both are
        // optional: without the text the task completes with no error added by this handler.
        if (Task_GetStringArgument(task, "error", text, (int32_t)sizeof(text)))
            Task_AddError(task, "%s", text);
    } else if (Task_GetStringArgument(task, "message", text, (int32_t)sizeof(text))) {
        // The text is passed as an argument to "%s", because a percent sign in it would otherwise
        // be read as a format directive.
        Task_AddError(task, "%s", text);
    }
    // The three types all end here, after the exit code and the error are set, so observers of the
    // completion find both in place.
    Task_Complete(task, NULL);
    return 1;
}

int ErrorTask_Subscribe(ErrorTask *handler) {
    CLASS_CHECK(handler, ERRORTASK_MAGIC);
    return BasicTask_Observe(handler, handler->Task, "Start", 1, ErrorTask_OnStart);
}

int ErrorTask_Unsubscribe(ErrorTask *handler) {
    CLASS_CHECK(handler, ERRORTASK_MAGIC);
    return BasicTask_Observe(handler, handler->Task, "Start", 0, ErrorTask_OnStart);
}

// The removal needs handler->Task, so it has to come before Class_End, which ends the object.
int ErrorTask_Destroy(ErrorTask **handle) {
    CLASS_CHECK_HANDLE(handle, ERRORTASK_MAGIC);
    ErrorTask_Unsubscribe(*handle);
    return Class_End(handle, sizeof(ErrorTask), MEMORY_HEAP, __FILE__, __LINE__);
}

// Also the creator in the End and Shutdown records. It does not look at the type, which is read
// when the task starts.
int ErrorTask_Create(void **instance, Task *task) {
    CLASS_CHECK_OUT(instance);
    CLASS_CHECK(task, TASK_MAGIC);
    ErrorTask *handler = (ErrorTask *)BasicTask_Begin(sizeof(ErrorTask), ERRORTASK_MAGIC, task,
                                                      (ClassDeleteFunction)ErrorTask_Destroy);
    ErrorTask_Subscribe(handler);
    *instance = handler;
    return 1;
}

// ---------------------------------------------------------------------------
// Implode

static int ImplodeTask_OnStart(void *context, const char *type, const char *name,
                               const char *sender, Dictionary *info) {
    BASICTASK_UNUSED();
    ImplodeTask *handler = (ImplodeTask *)context;
    CLASS_CHECK(handler, IMPLODETASK_MAGIC);
    // The removal is requested before the task completes, so it is in effect for whatever the
    // completion sets off. The result is not passed on to the task.
    WorkflowApp_Implode();
    Task_Complete(handler->Task, NULL);
    return 1;
}

int ImplodeTask_Subscribe(ImplodeTask *handler) {
    CLASS_CHECK(handler, IMPLODETASK_MAGIC);
    return BasicTask_Observe(handler, handler->Task, "Start", 1, ImplodeTask_OnStart);
}

int ImplodeTask_Unsubscribe(ImplodeTask *handler) {
    CLASS_CHECK(handler, IMPLODETASK_MAGIC);
    return BasicTask_Observe(handler, handler->Task, "Start", 0, ImplodeTask_OnStart);
}

// Undoes the subscription only; a removal already requested by the task is not taken back.
int ImplodeTask_Destroy(ImplodeTask **handle) {
    CLASS_CHECK_HANDLE(handle, IMPLODETASK_MAGIC);
    ImplodeTask_Unsubscribe(*handle);
    return Class_End(handle, sizeof(ImplodeTask), MEMORY_HEAP, __FILE__, __LINE__);
}

int ImplodeTask_Create(void **instance, Task *task) {
    CLASS_CHECK_OUT(instance);
    CLASS_CHECK(task, TASK_MAGIC);
    ImplodeTask *handler = (ImplodeTask *)BasicTask_Begin(
        sizeof(ImplodeTask), IMPLODETASK_MAGIC, task, (ClassDeleteFunction)ImplodeTask_Destroy);
    ImplodeTask_Subscribe(handler);
    *instance = handler;
    return 1;
}

// ---------------------------------------------------------------------------
// Sleep

// The current time in the HTTP date form, for the wait's log lines.
static void SleepTask_FormatNow(char *out, int32_t size) {
    Time_Format(TIME_FORMAT_RFC1123, out, size, Time_GetCurrentUTC());
}

// Declared early because SleepTask_StopTicking names the callback for its removal, while the
// callback itself calls SleepTask_StopTicking.
static int SleepTask_OnTick(void *context, const char *type, const char *name, const char *sender,
                            Dictionary *info);

// Called from the tick, from the completion and from unsubscribing, often more than once for one
// wait. The flag makes the later calls do nothing.
static void SleepTask_StopTicking(SleepTask *handler) {
    if (!handler->Ticking)
        return;
    // Cleared before the removal, so a tick that still arrives is turned away by the test at the
    // top of SleepTask_OnTick.
    handler->Ticking = 0;
    NotificationCenter_RemoveProcessObserver(handler->Task->Class.InstanceId, handler,
                                             SleepTask_OnTick);
}

static int SleepTask_OnTick(void *context, const char *type, const char *name, const char *sender,
                            Dictionary *info) {
    BASICTASK_UNUSED();
    SleepTask *handler = (SleepTask *)context;
    CLASS_CHECK(handler, SLEEPTASK_MAGIC);
    // Covers a tick that arrives before a start has set the time or after the wait was stopped.
    if (handler->StartTime == 0 || !handler->Ticking)
        return 1;
    // The pass that delivered the start runs the per-tick observers right
    // after it; the wait counts from the next pass.
    if (handler->StartPass) {
        // The first tick is used up here whatever the time, so even a wait of 0 seconds ends on
        // the second tick at the earliest.
        handler->StartPass = 0;
        return 1;
    }
    // With a start at 100.0 and 2.5 seconds, a tick at 102.4 returns and one at 102.5 ends the
    // wait. The end falls on a tick, so the real wait can be longer than asked but not shorter. A
    // negative number acts like 0.
    if (Time_GetTickSeconds() - handler->StartTime < handler->Seconds)
        return 1;
    // Ticking ends before the completion, so no further tick can complete the task again. The
    // "Complete" observer also stops ticking and then finds the flag already cleared.
    SleepTask_StopTicking(handler);
    Task_Complete(handler->Task, NULL);
    return 1;
}

static int SleepTask_OnStart(void *context, const char *type, const char *name, const char *sender,
                             Dictionary *info) {
    BASICTASK_UNUSED();
    SleepTask *handler = (SleepTask *)context;
    CLASS_CHECK(handler, SLEEPTASK_MAGIC);
    Task *task = handler->Task;
    // When "seconds" is absent the task is completed at once and no tick observer is added.
    if (!BasicTask_RequireArguments(task, "seconds", NULL))
        return 1;
    double seconds = 0;
    Task_GetNumberArgument(task, "seconds", &seconds);
    handler->Seconds = seconds;
    // Taken from the tick clock, the same source that SleepTask_OnTick subtracts it from. The UTC
    // time below serves the log line alone.
    handler->StartTime = Time_GetTickSeconds();
    handler->EndTime = 0;
    // The RFC 1123 form takes 29 characters plus the terminator, so the buffer has room to spare.
    char now[64];
    SleepTask_FormatNow(now, (int32_t)sizeof(now));
    Task_Print(task, "Waiting %.02f seconds - %s", seconds, now);
    // A start that arrives while the handler is ticking renews the time and length above but keeps
    // the one observer, so the callback is not registered twice.
    if (!handler->Ticking) {
        handler->Ticking = 1;
        NotificationCenter_AddProcessObserver(task->Class.InstanceId, handler, SleepTask_OnTick);
    }
    // Set again on a renewed start too, so that wait also counts from the next pass.
    handler->StartPass = 1;
    return 1;
}

// Runs at the end of the wait and on a cancellation. A cancelled task does not pass through the
// end of SleepTask_OnTick, so the per-tick observer has to be removed here as well.
static int SleepTask_OnComplete(void *context, const char *type, const char *name,
                                const char *sender, Dictionary *info) {
    BASICTASK_UNUSED();
    SleepTask *handler = (SleepTask *)context;
    CLASS_CHECK(handler, SLEEPTASK_MAGIC);
    SleepTask_StopTicking(handler);
    handler->EndTime = Time_GetTickSeconds();
    // The task's error list tells the two endings apart; other errors are still logged as
    // "completed".
    const char *how =
        Task_HasError(handler->Task, "Task_Error_Cancelled") ? "cancelled" : "completed";
    char now[64];
    SleepTask_FormatNow(now, (int32_t)sizeof(now));
    Task_Print(handler->Task, "Wait %s - %s", how, now);
    return 1;
}

// Two notifications are needed: "Start" begins the wait, and "Complete" cleans up after it even
// when something other than the timer ended the task.
int SleepTask_Subscribe(SleepTask *handler) {
    CLASS_CHECK(handler, SLEEPTASK_MAGIC);
    BasicTask_Observe(handler, handler->Task, "Start", 1, SleepTask_OnStart);
    return BasicTask_Observe(handler, handler->Task, "Complete", 1, SleepTask_OnComplete);
}

// The per-tick observer is separate from the two task observers and also holds the handler
// pointer. Left behind by a destruction in mid-wait, it would be called with freed memory.
int SleepTask_Unsubscribe(SleepTask *handler) {
    CLASS_CHECK(handler, SLEEPTASK_MAGIC);
    SleepTask_StopTicking(handler);
    BasicTask_Observe(handler, handler->Task, "Start", 0, SleepTask_OnStart);
    return BasicTask_Observe(handler, handler->Task, "Complete", 0, SleepTask_OnComplete);
}

// Unsubscribing also stops a running wait, so the handler can be destroyed while it is ticking.
// The task is not completed by this.
int SleepTask_Destroy(SleepTask **handle) {
    CLASS_CHECK_HANDLE(handle, SLEEPTASK_MAGIC);
    SleepTask_Unsubscribe(*handle);
    return Class_End(handle, sizeof(SleepTask), MEMORY_HEAP, __FILE__, __LINE__);
}

// Ticking is 0 from the zero fill in BasicTask_Begin, so the per-tick observer is added by the
// first start and not here.
int SleepTask_Create(void **instance, Task *task) {
    CLASS_CHECK_OUT(instance);
    CLASS_CHECK(task, TASK_MAGIC);
    SleepTask *handler = (SleepTask *)BasicTask_Begin(sizeof(SleepTask), SLEEPTASK_MAGIC, task,
                                                      (ClassDeleteFunction)SleepTask_Destroy);
    SleepTask_Subscribe(handler);
    *instance = handler;
    return 1;
}

// ---------------------------------------------------------------------------
// Log

static int LogTask_OnStart(void *context, const char *type, const char *name, const char *sender,
                           Dictionary *info) {
    BASICTASK_UNUSED();
    LogTask *handler = (LogTask *)context;
    CLASS_CHECK(handler, LOGTASK_MAGIC);
    Task *task = handler->Task;
    if (!BasicTask_RequireArguments(task, "message", NULL))
        return 1;
    // The buffer lives for this call alone and is released with the same size below. Code that
    // returns between the two would have to free it.
    char *message = (char *)MEMORY_ALLOC(LOGTASK_MESSAGESIZE, MEMORY_HEAP);
    Task_GetStringArgument(task, "message", message, LOGTASK_MESSAGESIZE);
    // The status is set before the task completes, so it is there for readers of the finished
    // task.
    Task_SetStatusString(task, "message", message);
    // The message is data and not a format, so percent signs in it are printed as they are.
    Task_Print(task, "%s", message);
    MEMORY_FREE(message, LOGTASK_MESSAGESIZE, MEMORY_HEAP);
    Task_Complete(task, NULL);
    return 1;
}

int LogTask_Subscribe(LogTask *handler) {
    CLASS_CHECK(handler, LOGTASK_MAGIC);
    return BasicTask_Observe(handler, handler->Task, "Start", 1, LogTask_OnStart);
}

int LogTask_Unsubscribe(LogTask *handler) {
    CLASS_CHECK(handler, LOGTASK_MAGIC);
    return BasicTask_Observe(handler, handler->Task, "Start", 0, LogTask_OnStart);
}

// No buffer has to be released here, since LogTask_OnStart frees its own before it returns.
int LogTask_Destroy(LogTask **handle) {
    CLASS_CHECK_HANDLE(handle, LOGTASK_MAGIC);
    LogTask_Unsubscribe(*handle);
    return Class_End(handle, sizeof(LogTask), MEMORY_HEAP, __FILE__, __LINE__);
}

// Subscribes to "Start" alone: the message is written and the task completed within that one
// callback.
int LogTask_Create(void **instance, Task *task) {
    CLASS_CHECK_OUT(instance);
    CLASS_CHECK(task, TASK_MAGIC);
    LogTask *handler = (LogTask *)BasicTask_Begin(sizeof(LogTask), LOGTASK_MAGIC, task,
                                                  (ClassDeleteFunction)LogTask_Destroy);
    LogTask_Subscribe(handler);
    *instance = handler;
    return 1;
}

// ---------------------------------------------------------------------------
// Status

static int StatusTask_OnStart(void *context, const char *type, const char *name, const char *sender,
                              Dictionary *info) {
    BASICTASK_UNUSED();
    StatusTask *handler = (StatusTask *)context;
    CLASS_CHECK(handler, STATUSTASK_MAGIC);
    Task *task = handler->Task;
    Dictionary *definition = NULL;
    Dictionary *status = NULL;
    Task_GetDefinition(task, &definition);
    Dictionary_Create(&status);
    // The keys are copied because two of them are removed next, and the task's own definition must
    // keep them. Without a definition the status is sent empty.
    if (definition != NULL)
        Dictionary_Copy(status, definition, NULL, NULL);
    // These two keys steer the task and are not part of the report. A definition with type
    // "Status", a target and percent 40 sends percent 40 alone.
    Dictionary_RemoveKey(status, "type");
    Dictionary_RemoveKey(status, "target");
    const char *target = NULL;
    // Without a target the task reports on itself. The target is a reference to an object, so its
    // raw text goes to Task_ResolveMacroTarget and is not used as a value.
    if (!Task_GetArgumentRaw(task, "target", &target) || target == NULL) {
        Task_FireStatus(task, status);
    } else {
        int32_t kind = TASK_MACROTARGET_NONE;
        void *object = NULL;
        // A failed lookup and a NULL object are folded into the NONE kind, so the two casts below
        // are reached with an object in hand.
        if (!Task_ResolveMacroTarget(task, target, &kind, &object) || object == NULL)
            kind = TASK_MACROTARGET_NONE;
        // The kind decides which type the untyped object pointer is cast to, so a new kind needs
        // its own branch here; until then it ends in the error case.
        if (kind == TASK_MACROTARGET_WORKFLOW) {
            Workflow_FireStatus((Workflow *)object, status);
        } else if (kind == TASK_MACROTARGET_TASK) {
            Task_FireStatus((Task *)object, status);
        } else {
            Task_Print(task, "Cannot locate target");
            // An unknown target does not return early: the error is added, and the task still
            // releases the copy and completes below.
            Task_AddError(task, "%s", "Task_Error_InvalidArg");
        }
    }
    // The copy belongs to this function and is released on the path that all branches share, after
    // the status was sent and before the task completes.
    Dictionary_Delete(&status);
    Task_Complete(task, NULL);
    return 1;
}

int StatusTask_Subscribe(StatusTask *handler) {
    CLASS_CHECK(handler, STATUSTASK_MAGIC);
    return BasicTask_Observe(handler, handler->Task, "Start", 1, StatusTask_OnStart);
}

int StatusTask_Unsubscribe(StatusTask *handler) {
    CLASS_CHECK(handler, STATUSTASK_MAGIC);
    return BasicTask_Observe(handler, handler->Task, "Start", 0, StatusTask_OnStart);
}

// The status copy does not outlive the start callback, so the subscription is all there is to
// undo.
int StatusTask_Destroy(StatusTask **handle) {
    CLASS_CHECK_HANDLE(handle, STATUSTASK_MAGIC);
    StatusTask_Unsubscribe(*handle);
    return Class_End(handle, sizeof(StatusTask), MEMORY_HEAP, __FILE__, __LINE__);
}

// The magic passed here is the one that StatusTask_OnStart and StatusTask_Destroy check, so the
// three must agree.
int StatusTask_Create(void **instance, Task *task) {
    CLASS_CHECK_OUT(instance);
    CLASS_CHECK(task, TASK_MAGIC);
    StatusTask *handler = (StatusTask *)BasicTask_Begin(sizeof(StatusTask), STATUSTASK_MAGIC, task,
                                                        (ClassDeleteFunction)StatusTask_Destroy);
    StatusTask_Subscribe(handler);
    *instance = handler;
    return 1;
}

// ---------------------------------------------------------------------------
// Records

const TaskInterface ErrorTaskInterface = {
    "Error",
    ErrorTask_Create,       // Create
    Class_RetainCallback,   // Retain
    Class_ReleaseCallback,  // Release
};

// The name matters beyond the lookup: ErrorTask_OnStart compares the task's type with "End",
// ignoring case, to choose the "error" argument. Renaming it here alone would give the task the
// Error behaviour.
const TaskInterface EndTaskInterface = {
    "End",
    ErrorTask_Create,       // Create: the type name decides
    Class_RetainCallback,   // Retain
    Class_ReleaseCallback,  // Release
};

// Also tied to a comparison in ErrorTask_OnStart; under another name the task would complete
// without requesting the shutdown.
const TaskInterface ShutdownTaskInterface = {
    "Shutdown",
    ErrorTask_Create,       // Create: the type name decides
    Class_RetainCallback,   // Retain
    Class_ReleaseCallback,  // Release
};

// Unlike the two above it has its own creator, and its start callback reads no arguments.
const TaskInterface ImplodeTaskInterface = {
    "Implode",
    ImplodeTask_Create,     // Create
    Class_RetainCallback,   // Retain
    Class_ReleaseCallback,  // Release
};

// Of the types here, this one stays open after its start callback and completes from a later tick.
const TaskInterface SleepTaskInterface = {
    "Sleep",
    SleepTask_Create,       // Create
    Class_RetainCallback,   // Retain
    Class_ReleaseCallback,  // Release
};

// Completes within its start callback, with or without the message.
const TaskInterface LogTaskInterface = {
    "Log",
    LogTask_Create,         // Create
    Class_RetainCallback,   // Retain
    Class_ReleaseCallback,  // Release
};

// Completes within its start callback too, even when the target cannot be found.
const TaskInterface StatusTaskInterface = {
    "Status",
    StatusTask_Create,      // Create
    Class_RetainCallback,   // Retain
    Class_ReleaseCallback,  // Release
};
