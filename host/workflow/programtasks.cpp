// programtasks.cpp - see programtasks.h.
#include "workflow/programtasks.h"

#include <string.h>

#include "core/text.h"
#include "platform/path.h"
#include "platform/process.h"
#include "workflow/basictasks-private.h"

// Handlers for tasks that act on other programs: one passes a path to the desktop shell, one
// searches for a process by path and one ends a process by id. A Create function builds the
// handler around its task and subscribes the matching OnStart to the task's "Start" event. From
// there OnStart reads its arguments from the task, does the work at once and either completes the
// task or hands over to a named sub-action that completes it afterwards. Apart from the class
// header a handler holds only the task pointer, so nothing is carried from one start to the next.
#define PROGRAMTASK_UNUSED() \
    do {                     \
        (void)type;          \
        (void)name;          \
        (void)sender;        \
        (void)info;          \
    } while (0)

// ---------------------------------------------------------------------------
// ProgramOpen and open

static int ProgramOpenTask_OnStart(void *context, const char *type, const char *name,
                                   const char *sender, Dictionary *info) {
    PROGRAMTASK_UNUSED();
    ProgramOpenTask *handler = (ProgramOpenTask *)context;
    CLASS_CHECK(handler, PROGRAMOPENTASK_MAGIC);
    Task *task = handler->Task;
    // NULL ends the list of names. On a zero result the handler leaves without a Task_Complete of
    // its own, unlike the path failure below.
    if (!BasicTask_RequireArguments(task, "path", NULL))
        return 1;
    char path[PROGRAMOPENTASK_PATHSIZE];
    if (!Task_GetPathArgument(task, "path", path, (int32_t)sizeof(path))) {
        Task_Complete(task, NULL);  // too long: the reader added the error
        return 1;
    }
    // The shell opens it as the desktop user, never with our rights.
    if (!Platform_ShellOpen(path))
        Task_AddError(task, "%s", "ProgramOpen_Error_Shell");
    // Reached on success and on failure alike. The shell error is added first, so it is already on
    // the task when it completes.
    Task_Complete(task, NULL);
    return 1;
}

// The 1 adds the observer; Unsubscribe makes the same call with 0. Event and function must stay
// the same in both, or the removal would not match.
int ProgramOpenTask_Subscribe(ProgramOpenTask *handler) {
    CLASS_CHECK(handler, PROGRAMOPENTASK_MAGIC);
    return BasicTask_Observe(handler, handler->Task, "Start", 1, ProgramOpenTask_OnStart);
}

int ProgramOpenTask_Unsubscribe(ProgramOpenTask *handler) {
    CLASS_CHECK(handler, PROGRAMOPENTASK_MAGIC);
    return BasicTask_Observe(handler, handler->Task, "Start", 0, ProgramOpenTask_OnStart);
}

// Unsubscribes before the object ends, so no "Start" can reach a handler that is gone.
int ProgramOpenTask_Destroy(ProgramOpenTask **handle) {
    CLASS_CHECK_HANDLE(handle, PROGRAMOPENTASK_MAGIC);
    ProgramOpenTask_Unsubscribe(*handle);
    return Class_End(handle, sizeof(ProgramOpenTask), MEMORY_HEAP, __FILE__, __LINE__);
}

// Destroy is handed to BasicTask_Begin as the delete function of the object. The observer is in
// place before the handler is given out, so the caller has nothing left to subscribe.
int ProgramOpenTask_Create(void **instance, Task *task) {
    CLASS_CHECK_OUT(instance);
    CLASS_CHECK(task, TASK_MAGIC);
    ProgramOpenTask *handler =
        (ProgramOpenTask *)BasicTask_Begin(sizeof(ProgramOpenTask), PROGRAMOPENTASK_MAGIC, task,
                                           (ClassDeleteFunction)ProgramOpenTask_Destroy);
    ProgramOpenTask_Subscribe(handler);
    *instance = handler;
    return 1;
}

// ---------------------------------------------------------------------------
// ProgramIsOpen

static int ProgramIsOpenTask_OnStart(void *context, const char *type, const char *name,
                                     const char *sender, Dictionary *info) {
    PROGRAMTASK_UNUSED();
    ProgramIsOpenTask *handler = (ProgramIsOpenTask *)context;
    CLASS_CHECK(handler, PROGRAMISOPENTASK_MAGIC);
    Task *task = handler->Task;
    if (!BasicTask_RequireArguments(task, "path", NULL))
        return 1;
    char text[PROGRAMTASK_TEXTSIZE];
    char expanded[PROGRAMTASK_TEXTSIZE];
    if (!Task_GetPathArgument(task, "path", text, (int32_t)sizeof(text))) {
        Task_Complete(task, NULL);
        return 1;
    }
    // The trace line and the search below use the expanded path, not the argument as it was
    // written. A failed expansion completes the task with an error and takes neither branch.
    if (!Path_Expand(text, expanded, (int32_t)sizeof(expanded))) {
        Task_AddError(task, "%s", "Task_Error_InvalidArg");
        Task_Complete(task, NULL);
        return 1;
    }
    Task_Print(task, "Checking for process - %s", expanded);
    uint64_t processId = 0;
    if (Platform_ProcessFind(expanded, &processId)) {
        // Set before the sub-action is started, so the id is already in the status when "running"
        // begins. A double holds whole numbers exactly up to 2^53.
        Task_SetStatusNumber(task, "processId", (double)processId);
        Task_Print(task, "Found process id - %d", (int)processId);
        return Task_RunSubAction(task, "running", handler, Task_CompleteAfterSubAction);
    }
    // Not finding the process is a normal outcome and adds no error. On both branches the
    // completion is left to Task_CompleteAfterSubAction.
    return Task_RunSubAction(task, "notRunning", handler, Task_CompleteAfterSubAction);
}

int ProgramIsOpenTask_Subscribe(ProgramIsOpenTask *handler) {
    CLASS_CHECK(handler, PROGRAMISOPENTASK_MAGIC);
    return BasicTask_Observe(handler, handler->Task, "Start", 1, ProgramIsOpenTask_OnStart);
}

int ProgramIsOpenTask_Unsubscribe(ProgramIsOpenTask *handler) {
    CLASS_CHECK(handler, PROGRAMISOPENTASK_MAGIC);
    return BasicTask_Observe(handler, handler->Task, "Start", 0, ProgramIsOpenTask_OnStart);
}

// Same order as in ProgramOpenTask_Destroy: the observer goes first, then the memory.
int ProgramIsOpenTask_Destroy(ProgramIsOpenTask **handle) {
    CLASS_CHECK_HANDLE(handle, PROGRAMISOPENTASK_MAGIC);
    ProgramIsOpenTask_Unsubscribe(*handle);
    return Class_End(handle, sizeof(ProgramIsOpenTask), MEMORY_HEAP, __FILE__, __LINE__);
}

int ProgramIsOpenTask_Create(void **instance, Task *task) {
    CLASS_CHECK_OUT(instance);
    CLASS_CHECK(task, TASK_MAGIC);
    ProgramIsOpenTask *handler =
        (ProgramIsOpenTask *)BasicTask_Begin(sizeof(ProgramIsOpenTask), PROGRAMISOPENTASK_MAGIC,
                                             task, (ClassDeleteFunction)ProgramIsOpenTask_Destroy);
    ProgramIsOpenTask_Subscribe(handler);
    *instance = handler;
    return 1;
}

// ---------------------------------------------------------------------------
// ProgramClose

// A decimal id of at most ten digits; anything else names no process.
static uint32_t ProgramCloseTask_ParseId(const char *text) {
    int32_t length = String_Length(text);
    // Ten digits give at most 9999999999, which fits 64 bits, so the parse below cannot overflow.
    // Empty text returns 0, the mark for "no process".
    if (length == 0 || length > 10)
        return 0;
    // Signs, blanks and points are refused too: "-5", "12 " and "1.0" all give 0, while "007"
    // passes and gives 7.
    for (int32_t i = 0; i < length; i++)
        if (text[i] < '0' || text[i] > '9')
            return 0;
    uint64_t value = String_ParseUInt64(text);
    // The upper bound is the largest signed 32-bit value: "2147483647" is kept, "2147483648"
    // becomes 0.
    return value > 0x7fffffffu ? 0 : (uint32_t)value;
}

static int ProgramCloseTask_OnStart(void *context, const char *type, const char *name,
                                    const char *sender, Dictionary *info) {
    PROGRAMTASK_UNUSED();
    ProgramCloseTask *handler = (ProgramCloseTask *)context;
    CLASS_CHECK(handler, PROGRAMCLOSETASK_MAGIC);
    Task *task = handler->Task;
    if (!BasicTask_RequireArguments(task, "processId", NULL))
        return 1;
    // Stays 0 unless one of the two readings below yields a usable id; 0 leads to "notClosed"
    // without a call to the platform.
    uint32_t processId = 0;
    int32_t argumentType = 0;
    Task_GetArgumentType(task, "processId", &argumentType);
    if (argumentType == DICTIONARY_TYPE_INT64 || argumentType == DICTIONARY_TYPE_FLOAT64) {
        double value = 0;
        // The range is tested before the cast, because converting a double that does not fit the
        // integer type is undefined. A NaN fails both comparisons. A fraction is cut off: 12.9
        // ends process 12.
        if (Task_GetNumberArgument(task, "processId", &value) && value >= 1 &&
            value <= 2147483647.0)
            processId = (uint32_t)value;
    } else {
        char text[PROGRAMTASK_TEXTSIZE];
        Task_GetStringArgument(task, "processId", text, (int32_t)sizeof(text));
        Task_Print(task, "Process id evaluated - %s", text);
        processId = ProgramCloseTask_ParseId(text);
    }
    double exitCode = 0;
    Task_GetNumberArgument(task, "exitCode", &exitCode);
    if (Task_HasArgument(task, "exitCode"))
        // A killed process's code is the signal's; only a child of ours
        // reports the code given here.
        Task_Print(task, "exitCode %d applies only to a process started here", (int)exitCode);
    Task_Print(task, "Closing process - %d", (int)processId);
    // The id test comes first, so 0 never reaches the platform call. The exit code goes through
    // int32_t because a negative double must not be cast straight to an unsigned type: -1 becomes
    // 0xffffffff.
    if (processId != 0 && Platform_ProcessTerminate(processId, (uint32_t)(int32_t)exitCode)) {
        Task_Print(task, "Closed");
        return Task_RunSubAction(task, "closed", handler, Task_CompleteAfterSubAction);
    }
    Task_Print(task, "Not closed");
    // An unusable id and a refused termination share this branch; no error is added for either.
    return Task_RunSubAction(task, "notClosed", handler, Task_CompleteAfterSubAction);
}

int ProgramCloseTask_Subscribe(ProgramCloseTask *handler) {
    CLASS_CHECK(handler, PROGRAMCLOSETASK_MAGIC);
    return BasicTask_Observe(handler, handler->Task, "Start", 1, ProgramCloseTask_OnStart);
}

int ProgramCloseTask_Unsubscribe(ProgramCloseTask *handler) {
    CLASS_CHECK(handler, PROGRAMCLOSETASK_MAGIC);
    return BasicTask_Observe(handler, handler->Task, "Start", 0, ProgramCloseTask_OnStart);
}

// Removes the observer before the object ends, as the other two handlers do.
int ProgramCloseTask_Destroy(ProgramCloseTask **handle) {
    CLASS_CHECK_HANDLE(handle, PROGRAMCLOSETASK_MAGIC);
    ProgramCloseTask_Unsubscribe(*handle);
    return Class_End(handle, sizeof(ProgramCloseTask), MEMORY_HEAP, __FILE__, __LINE__);
}

int ProgramCloseTask_Create(void **instance, Task *task) {
    CLASS_CHECK_OUT(instance);
    CLASS_CHECK(task, TASK_MAGIC);
    ProgramCloseTask *handler =
        (ProgramCloseTask *)BasicTask_Begin(sizeof(ProgramCloseTask), PROGRAMCLOSETASK_MAGIC, task,
                                            (ClassDeleteFunction)ProgramCloseTask_Destroy);
    ProgramCloseTask_Subscribe(handler);
    *instance = handler;
    return 1;
}

// ---------------------------------------------------------------------------
// Records

const TaskInterface ProgramOpenTaskInterface = {
    "ProgramOpen",
    ProgramOpenTask_Create,  // Create
    Class_RetainCallback,    // Retain
    Class_ReleaseCallback,   // Release
};

// A second name for the same behaviour: it shares ProgramOpenTask_Create, so a change to that
// handler affects both task types.
const TaskInterface OpenTaskInterface = {
    "open",
    ProgramOpenTask_Create,  // Create
    Class_RetainCallback,    // Retain
    Class_ReleaseCallback,   // Release
};

const TaskInterface ProgramIsOpenTaskInterface = {
    "ProgramIsOpen",
    ProgramIsOpenTask_Create,  // Create
    Class_RetainCallback,      // Retain
    Class_ReleaseCallback,     // Release
};

const TaskInterface ProgramCloseTaskInterface = {
    "ProgramClose",
    ProgramCloseTask_Create,  // Create
    Class_RetainCallback,     // Retain
    Class_ReleaseCallback,    // Release
};
