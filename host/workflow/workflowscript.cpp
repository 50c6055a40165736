// workflowscript.cpp - see workflowscript.h: the class resolver, the
// methods of "ORB.Workflow", "ORB.Task", "ORB.ScriptTaskHandler" and the
// application's class, and the script task-handler registry.
#include "workflow/workflowscript.h"

#include <string.h>

#include "core/core.h"
#include "core/text.h"
#include "runtime/apigen.h"
#include "runtime/interopclass.h"
#include "runtime/notification.h"
#include "workflow/task.h"
#include "workflow/workflow.h"
#include "workflow/workflowapp.h"

// Text answers are written straight into the dispatcher's area.
static_assert(WORKFLOWAPP_ENTITYSIZE == APIGEN_TEXTSIZE, "entity texts fill the answer area");
// AppScript_GetCommandFieldByName passes APIGEN_TEXTSIZE as the size of the buffer it lends out,
// so a change to either constant alone stops the build here.
static_assert(WORKFLOWAPP_COMMANDFIELDSIZE == APIGEN_TEXTSIZE, "command fields fill the area");

// The size applies to each text separately: a credential getter keeps two such buffers on its
// stack, 2048 bytes together.
#define WORKFLOWSCRIPT_CREDENTIALSIZE 1024  // user name and password of a credential answer

// ---------------------------------------------------------------------------
// "ORB.Workflow"

#define WORKFLOWSCRIPT_FLOW(context) ((Workflow *)(context))

// Like the other handlers in this section, a thin adapter: WorkflowScript_InvokeWorkflow has
// already checked the context's magic, so the cast is made without another test. The 1 returned
// does not mean that the native call succeeded; that result goes to the page in the answer.
static int32_t WorkflowScript_IsGlobal(void *context, const ApiGenValue *, ApiGenValue *answer) {
    answer->Boolean = Workflow_IsGlobal(WORKFLOWSCRIPT_FLOW(context));
    return 1;
}

// Looks at local tasks alone; hasRemoteTask asks the separate question about remote ones, so a
// page that cares about both has to call both.
static int32_t WorkflowScript_HasTask(void *context, const ApiGenValue *a, ApiGenValue *answer) {
    answer->Boolean = Workflow_HasLocalTask(WORKFLOWSCRIPT_FLOW(context), a[0].Text);
    return 1;
}

// The counterpart of WorkflowScript_HasTask for remote tasks; neither falls back on the other.
static int32_t WorkflowScript_HasRemoteTask(void *context, const ApiGenValue *a,
                                            ApiGenValue *answer) {
    answer->Boolean = Workflow_HasRemoteTask(WORKFLOWSCRIPT_FLOW(context), a[0].Text);
    return 1;
}

// Takes an instance id like the two task tests above, but it is looked up among remote workflows.
static int32_t WorkflowScript_HasRemoteWorkflow(void *context, const ApiGenValue *a,
                                                ApiGenValue *answer) {
    answer->Boolean = Workflow_HasRemoteWorkflow(WORKFLOWSCRIPT_FLOW(context), a[0].Text);
    return 1;
}

// A refused status reaches the page as a false answer, not as a failed call.
static int32_t WorkflowScript_SetStatus(void *context, const ApiGenValue *a, ApiGenValue *answer) {
    answer->Boolean = Workflow_SetStatus(WORKFLOWSCRIPT_FLOW(context), a[0].Text);
    return 1;
}

// The values arrive in the order the method table declares them: a[0] is "key" and a[1] is
// "value". Reading a[1].Float64 is right only while the table declares that parameter as
// APIGEN_FLOAT64.
static int32_t WorkflowScript_SetStatusNumber(void *context, const ApiGenValue *a,
                                              ApiGenValue *answer) {
    answer->Boolean =
        Workflow_SetStatusNumber(WORKFLOWSCRIPT_FLOW(context), a[0].Text, a[1].Float64);
    return 1;
}

// Same layout as the number form, except that "value" is declared APIGEN_TEXT and is therefore
// read from a[1].Text.
static int32_t WorkflowScript_SetStatusString(void *context, const ApiGenValue *a,
                                              ApiGenValue *answer) {
    answer->Boolean = Workflow_SetStatusString(WORKFLOWSCRIPT_FLOW(context), a[0].Text, a[1].Text);
    return 1;
}

// The page can give a name and nothing more, so the three remaining parameters of Workflow_RunTask
// are passed as NULL.
static int32_t WorkflowScript_RunTask(void *context, const ApiGenValue *a, ApiGenValue *answer) {
    answer->Boolean = Workflow_RunTask(WORKFLOWSCRIPT_FLOW(context), a[0].Text, NULL, NULL, NULL);
    return 1;
}

// Takes the same single name as runTask and fills the remaining parameters with NULL in the same
// way; only the native call differs.
static int32_t WorkflowScript_QueueTask(void *context, const ApiGenValue *a, ApiGenValue *answer) {
    answer->Boolean = Workflow_QueueTask(WORKFLOWSCRIPT_FLOW(context), a[0].Text, NULL, NULL, NULL);
    return 1;
}

static int32_t WorkflowScript_CanCreateTask(void *context, const ApiGenValue *a,
                                            ApiGenValue *answer) {
    answer->Boolean = Workflow_CanCreateTask(WORKFLOWSCRIPT_FLOW(context), a[0].Text);
    return 1;
}

static int32_t WorkflowScript_CancelTasks(void *context, const ApiGenValue *, ApiGenValue *answer) {
    answer->Boolean = Workflow_CancelTasks(WORKFLOWSCRIPT_FLOW(context));
    return 1;
}

static int32_t WorkflowScript_ClearTasks(void *context, const ApiGenValue *, ApiGenValue *answer) {
    answer->Boolean = Workflow_ClearTasks(WORKFLOWSCRIPT_FLOW(context));
    return 1;
}

static int32_t WorkflowScript_Reset(void *context, const ApiGenValue *, ApiGenValue *answer) {
    answer->Boolean = Workflow_Reset(WORKFLOWSCRIPT_FLOW(context));
    return 1;
}

// The second parameter of Workflow_Complete has no counterpart in the script method, which
// declares no parameters, so it is NULL.
static int32_t WorkflowScript_Complete(void *context, const ApiGenValue *, ApiGenValue *answer) {
    answer->Boolean = Workflow_Complete(WORKFLOWSCRIPT_FLOW(context), NULL);
    return 1;
}

static int32_t WorkflowScript_IsActivated(void *context, const ApiGenValue *, ApiGenValue *answer) {
    answer->Boolean = Workflow_IsActivated(WORKFLOWSCRIPT_FLOW(context));
    return 1;
}

static int32_t WorkflowScript_IsTaskRunning(void *context, const ApiGenValue *a,
                                            ApiGenValue *answer) {
    answer->Boolean = Workflow_IsTaskRunning(WORKFLOWSCRIPT_FLOW(context), a[0].Text);
    return 1;
}

static int32_t WorkflowScript_IsTaskQueued(void *context, const ApiGenValue *a,
                                           ApiGenValue *answer) {
    answer->Boolean = Workflow_IsTaskQueued(WORKFLOWSCRIPT_FLOW(context), a[0].Text);
    return 1;
}

// Adds to this workflow's macros, while the application class has an addMacro of its own that goes
// to WorkflowApp_AddMacro.
static int32_t WorkflowScript_AddMacro(void *context, const ApiGenValue *a, ApiGenValue *answer) {
    answer->Boolean = Workflow_AddMacro(WORKFLOWSCRIPT_FLOW(context), a[0].Text, a[1].Text);
    return 1;
}

// Expands with the workflow's own resolver, unlike the application's method of the same name,
// which calls WorkflowApp_ExpandString.
static int32_t WorkflowScript_ExpandString(void *context, const ApiGenValue *a,
                                           ApiGenValue *answer) {
    // On entry answer->Text points at the dispatcher's writable area; the cast only takes off the
    // const of the member. Writing there directly saves a buffer and a copy.
    char *area = (char *)answer->Text;
    if (!Workflow_ExpandStringCopy(WORKFLOWSCRIPT_FLOW(context), a[0].Text, area))
        area[0] = 0;
    return 1;
}

// Each row ties a script name to its answer type, handler and parameters. The answer type must
// agree with the ApiGenValue member the handler fills, and the order of the parameters gives the
// indexes the handler reads from a[], so a row and its handler have to be changed together.
static const ApiGenMethod WorkflowScriptMethods[] = {
    {"isGlobal", APIGEN_BOOLEAN, WorkflowScript_IsGlobal, {}},
    {"hasTask", APIGEN_BOOLEAN, WorkflowScript_HasTask, {{"instanceId", APIGEN_TEXT}}},
    {"hasRemoteTask", APIGEN_BOOLEAN, WorkflowScript_HasRemoteTask, {{"instanceId", APIGEN_TEXT}}},
    {"hasRemoteWorkflow",
     APIGEN_BOOLEAN,
     WorkflowScript_HasRemoteWorkflow,
     {{"instanceId", APIGEN_TEXT}}},
    {"setStatus", APIGEN_BOOLEAN, WorkflowScript_SetStatus, {{"status", APIGEN_TEXT}}},
    {"setStatusNumber",
     APIGEN_BOOLEAN,
     WorkflowScript_SetStatusNumber,
     {{"key", APIGEN_TEXT}, {"value", APIGEN_FLOAT64}}},
    {"setStatusString",
     APIGEN_BOOLEAN,
     WorkflowScript_SetStatusString,
     {{"key", APIGEN_TEXT}, {"value", APIGEN_TEXT}}},
    {"runTask", APIGEN_BOOLEAN, WorkflowScript_RunTask, {{"name", APIGEN_TEXT}}},
    {"queueTask", APIGEN_BOOLEAN, WorkflowScript_QueueTask, {{"name", APIGEN_TEXT}}},
    {"canCreateTask", APIGEN_BOOLEAN, WorkflowScript_CanCreateTask, {{"name", APIGEN_TEXT}}},
    {"cancelTasks", APIGEN_BOOLEAN, WorkflowScript_CancelTasks, {}},
    {"clearTasks", APIGEN_BOOLEAN, WorkflowScript_ClearTasks, {}},
    {"reset", APIGEN_BOOLEAN, WorkflowScript_Reset, {}},
    {"complete", APIGEN_BOOLEAN, WorkflowScript_Complete, {}},
    {"isActivated", APIGEN_BOOLEAN, WorkflowScript_IsActivated, {}},
    {"isTaskRunning", APIGEN_BOOLEAN, WorkflowScript_IsTaskRunning, {{"name", APIGEN_TEXT}}},
    {"isTaskQueued", APIGEN_BOOLEAN, WorkflowScript_IsTaskQueued, {{"name", APIGEN_TEXT}}},
    {"addMacro",
     APIGEN_BOOLEAN,
     WorkflowScript_AddMacro,
     {{"key", APIGEN_TEXT}, {"value", APIGEN_TEXT}}},
    {"expandString", APIGEN_TEXT, WorkflowScript_ExpandString, {{"expand", APIGEN_TEXT}}},
};

// The invoke function of "ORB.Workflow": userContext is the workflow that WorkflowScript_GetClass
// retained for the page, and it becomes the context of every handler in the table.
static int32_t WorkflowScript_InvokeWorkflow(void *userContext, Dictionary *binding,
                                             Dictionary *result) {
    // Has to come before the dispatch, because the handlers cast the context to Workflow without
    // looking at it.
    CLASS_CHECK(userContext, WORKFLOW_MAGIC);
    // The number of rows is computed from the array, so a method is added by adding its row alone.
    return ApiGen_Dispatch(
        "Workflow", WorkflowScriptMethods,
        (int32_t)(sizeof(WorkflowScriptMethods) / sizeof(WorkflowScriptMethods[0])), userContext,
        binding, result);
}

// ---------------------------------------------------------------------------
// "ORB.Task"

#define WORKFLOWSCRIPT_TASK(context) ((Task *)(context))

// Fills the dispatcher's area in place. When Task_GetName fails the area is cut to an empty text,
// so nothing left in it is taken for a name.
static int32_t TaskScript_GetName(void *context, const ApiGenValue *, ApiGenValue *answer) {
    char *area = (char *)answer->Text;
    if (!Task_GetName(WORKFLOWSCRIPT_TASK(context), area, APIGEN_TEXTSIZE))
        area[0] = 0;
    return 1;
}

// The count tells a page how many entries there are to ask for with getError, which takes an
// index.
static int32_t TaskScript_GetErrorCount(void *context, const ApiGenValue *, ApiGenValue *answer) {
    answer->Int32 = Task_GetErrorCount(WORKFLOWSCRIPT_TASK(context));
    return 1;
}

static int32_t TaskScript_GetWarningCount(void *context, const ApiGenValue *, ApiGenValue *answer) {
    answer->Int32 = Task_GetWarningCount(WORKFLOWSCRIPT_TASK(context));
    return 1;
}

// Cancelled and completed are separate questions to the task; this handler does not combine them.
static int32_t TaskScript_IsCancelled(void *context, const ApiGenValue *, ApiGenValue *answer) {
    answer->Boolean = Task_IsCancelled(WORKFLOWSCRIPT_TASK(context));
    return 1;
}

static int32_t TaskScript_IsCompleted(void *context, const ApiGenValue *, ApiGenValue *answer) {
    answer->Boolean = Task_IsCompleted(WORKFLOWSCRIPT_TASK(context));
    return 1;
}

// Gives the task's type name without copying it: the answer is pointed at the text Task_GetType
// hands out instead of the dispatcher's area. With no record or no name, answer->Text is left as
// the dispatcher prepared it.
static int32_t TaskScript_GetType(void *context, const ApiGenValue *, ApiGenValue *answer) {
    Task *task = WORKFLOWSCRIPT_TASK(context);
    // A task without a handler record has no type; asking for one is fatal.
    const TaskInterface *record = NULL;
    const char *typeName = NULL;
    // The order of the tests matters: && stops at the first that fails, so Task_GetType is reached
    // only once a non-NULL record has been seen.
    if (Task_GetInterface(task, &record) && record != NULL && Task_GetType(task, &typeName) &&
        typeName != NULL)
        answer->Text = typeName;
    return 1;
}

// The task writes the time straight into the answer, and the result of the call is not passed on.
static int32_t TaskScript_GetTimeElapsed(void *context, const ApiGenValue *, ApiGenValue *answer) {
    Task_GetTimeElapsed(WORKFLOWSCRIPT_TASK(context), &answer->Float64);
    return 1;
}

// The one way for a page to tell a missing argument from an empty or zero one, since the argument
// getters below answer with "" or 0 when they fail.
static int32_t TaskScript_HasArgument(void *context, const ApiGenValue *a, ApiGenValue *answer) {
    answer->Boolean = Task_HasArgument(WORKFLOWSCRIPT_TASK(context), a[0].Text);
    return 1;
}

// A failed read is answered as an empty text and still counts as a handled call.
static int32_t TaskScript_GetStringArgument(void *context, const ApiGenValue *a,
                                            ApiGenValue *answer) {
    char *area = (char *)answer->Text;
    if (!Task_GetStringArgument(WORKFLOWSCRIPT_TASK(context), a[0].Text, area, APIGEN_TEXTSIZE))
        area[0] = 0;
    return 1;
}

// Although the argument is a boolean, the answer is an integer: the table declares APIGEN_INT32
// for this method, so Int32 is the member to fill.
static int32_t TaskScript_GetBooleanArgument(void *context, const ApiGenValue *a,
                                             ApiGenValue *answer) {
    int32_t flag = 0;
    Task_GetBooleanArgument(WORKFLOWSCRIPT_TASK(context), a[0].Text, &flag);
    // Brings any non-zero flag to exactly 1, so a page can compare the answer with 1; a flag of 4,
    // for example, is answered as 1.
    answer->Int32 = flag ? 1 : 0;
    return 1;
}

// Answers 0 both for an argument that is 0 and for one that cannot be read; hasArgument tells
// whether it is there.
static int32_t TaskScript_GetNumberArgument(void *context, const ApiGenValue *a,
                                            ApiGenValue *answer) {
    double value = 0;
    // The value is set to 0 again on failure, so that nothing the call may have stored before
    // failing gets out.
    if (!Task_GetNumberArgument(WORKFLOWSCRIPT_TASK(context), a[0].Text, &value))
        value = 0;
    answer->Float64 = value;
    return 1;
}

static int32_t TaskScript_SetStatus(void *context, const ApiGenValue *a, ApiGenValue *answer) {
    answer->Boolean = Task_SetStatus(WORKFLOWSCRIPT_TASK(context), a[0].Text);
    return 1;
}

// Both parameters are texts, read in table order: a[0] is "name" and a[1] is "value".
static int32_t TaskScript_SetStatusString(void *context, const ApiGenValue *a,
                                          ApiGenValue *answer) {
    answer->Boolean = Task_SetStatusString(WORKFLOWSCRIPT_TASK(context), a[0].Text, a[1].Text);
    return 1;
}

static int32_t TaskScript_SetStatusNumber(void *context, const ApiGenValue *a,
                                          ApiGenValue *answer) {
    answer->Boolean = Task_SetStatusNumber(WORKFLOWSCRIPT_TASK(context), a[0].Text, a[1].Float64);
    return 1;
}

// The number is handed on as the page gave it; no range is applied here, and a refusal by
// Task_SetProgress comes back as false.
static int32_t TaskScript_SetProgress(void *context, const ApiGenValue *a, ApiGenValue *answer) {
    answer->Boolean = Task_SetProgress(WORKFLOWSCRIPT_TASK(context), a[0].Float64);
    return 1;
}

// Since a script task's own handler does nothing, a page uses this together with complete and
// cancel to move such a task through its life.
static int32_t TaskScript_Start(void *context, const ApiGenValue *, ApiGenValue *answer) {
    answer->Boolean = Task_Start(WORKFLOWSCRIPT_TASK(context));
    return 1;
}

// Only the name comes from the page; the two remaining parameters of Task_RunSubAction are NULL.
static int32_t TaskScript_RunSubAction(void *context, const ApiGenValue *a, ApiGenValue *answer) {
    answer->Boolean = Task_RunSubAction(WORKFLOWSCRIPT_TASK(context), a[0].Text, NULL, NULL);
    return 1;
}

// A task of a script-declared type has no native code that would finish it, so its page has to
// call this when the work is done.
static int32_t TaskScript_Complete(void *context, const ApiGenValue *, ApiGenValue *answer) {
    answer->Boolean = Task_Complete(WORKFLOWSCRIPT_TASK(context), NULL);
    return 1;
}

static int32_t TaskScript_Cancel(void *context, const ApiGenValue *, ApiGenValue *answer) {
    answer->Boolean = Task_Cancel(WORKFLOWSCRIPT_TASK(context));
    return 1;
}

// Task_Print takes a format, so the page's message goes in as the argument of "%s". A message such
// as "50%d done" is then printed as it stands instead of making the call read an argument that was
// not passed.
static int32_t TaskScript_Print(void *context, const ApiGenValue *a, ApiGenValue *answer) {
    answer->Boolean = Task_Print(WORKFLOWSCRIPT_TASK(context), "%s", a[0].Text);
    return 1;
}

// Ids from the page are texts, never formats.
static int32_t TaskScript_AddError(void *context, const ApiGenValue *a, ApiGenValue *answer) {
    answer->Boolean = Task_AddError(WORKFLOWSCRIPT_TASK(context), "%s", a[0].Text);
    return 1;
}

// Looks an error up by its text id, the same kind of text addError takes, while getError goes by
// index.
static int32_t TaskScript_HasError(void *context, const ApiGenValue *a, ApiGenValue *answer) {
    answer->Boolean = Task_HasError(WORKFLOWSCRIPT_TASK(context), a[0].Text);
    return 1;
}

// The page's index is handed on without a test of its own; when Task_GetError returns 0 for it,
// the answer is an empty text.
static int32_t TaskScript_GetError(void *context, const ApiGenValue *a, ApiGenValue *answer) {
    char *area = (char *)answer->Text;
    if (!Task_GetError(WORKFLOWSCRIPT_TASK(context), a[0].Int32, area, APIGEN_TEXTSIZE))
        area[0] = 0;
    return 1;
}

// Warnings mirror the three error handlers above, with the same "%s" rule for texts from the page,
// and are kept apart from errors by the task.
static int32_t TaskScript_AddWarning(void *context, const ApiGenValue *a, ApiGenValue *answer) {
    answer->Boolean = Task_AddWarning(WORKFLOWSCRIPT_TASK(context), "%s", a[0].Text);
    return 1;
}

static int32_t TaskScript_HasWarning(void *context, const ApiGenValue *a, ApiGenValue *answer) {
    answer->Boolean = Task_HasWarning(WORKFLOWSCRIPT_TASK(context), a[0].Text);
    return 1;
}

// As with getError, an index Task_GetWarning does not accept ends as an empty text.
static int32_t TaskScript_GetWarning(void *context, const ApiGenValue *a, ApiGenValue *answer) {
    char *area = (char *)answer->Text;
    if (!Task_GetWarning(WORKFLOWSCRIPT_TASK(context), a[0].Int32, area, APIGEN_TEXTSIZE))
        area[0] = 0;
    return 1;
}

// The same rules hold as for the workflow table: the answer type names the member the handler
// fills, and the parameter order gives the indexes of a[]. The row "getBooleanArgument" is
// APIGEN_INT32 on purpose, matching its handler, while the yes or no methods are APIGEN_BOOLEAN.
static const ApiGenMethod TaskScriptMethods[] = {
    {"getName", APIGEN_TEXT, TaskScript_GetName, {}},
    {"getErrorCount", APIGEN_INT32, TaskScript_GetErrorCount, {}},
    {"getWarningCount", APIGEN_INT32, TaskScript_GetWarningCount, {}},
    {"isCancelled", APIGEN_BOOLEAN, TaskScript_IsCancelled, {}},
    {"isCompleted", APIGEN_BOOLEAN, TaskScript_IsCompleted, {}},
    {"getType", APIGEN_TEXT, TaskScript_GetType, {}},
    {"getTimeElapsed", APIGEN_FLOAT64, TaskScript_GetTimeElapsed, {}},
    {"hasArgument", APIGEN_BOOLEAN, TaskScript_HasArgument, {{"name", APIGEN_TEXT}}},
    {"getStringArgument", APIGEN_TEXT, TaskScript_GetStringArgument, {{"name", APIGEN_TEXT}}},
    {"getBooleanArgument", APIGEN_INT32, TaskScript_GetBooleanArgument, {{"name", APIGEN_TEXT}}},
    {"getNumberArgument", APIGEN_FLOAT64, TaskScript_GetNumberArgument, {{"name", APIGEN_TEXT}}},
    {"setStatus", APIGEN_BOOLEAN, TaskScript_SetStatus, {{"status", APIGEN_TEXT}}},
    {"setStatusString",
     APIGEN_BOOLEAN,
     TaskScript_SetStatusString,
     {{"name", APIGEN_TEXT}, {"value", APIGEN_TEXT}}},
    {"setStatusNumber",
     APIGEN_BOOLEAN,
     TaskScript_SetStatusNumber,
     {{"name", APIGEN_TEXT}, {"value", APIGEN_FLOAT64}}},
    {"setProgress", APIGEN_BOOLEAN, TaskScript_SetProgress, {{"progress", APIGEN_FLOAT64}}},
    {"start", APIGEN_BOOLEAN, TaskScript_Start, {}},
    {"runSubAction", APIGEN_BOOLEAN, TaskScript_RunSubAction, {{"name", APIGEN_TEXT}}},
    {"complete", APIGEN_BOOLEAN, TaskScript_Complete, {}},
    {"cancel", APIGEN_BOOLEAN, TaskScript_Cancel, {}},
    {"print", APIGEN_BOOLEAN, TaskScript_Print, {{"message", APIGEN_TEXT}}},
    {"addError", APIGEN_BOOLEAN, TaskScript_AddError, {{"message", APIGEN_TEXT}}},
    {"hasError", APIGEN_BOOLEAN, TaskScript_HasError, {{"errorId", APIGEN_TEXT}}},
    {"getError", APIGEN_TEXT, TaskScript_GetError, {{"index", APIGEN_INT32}}},
    {"addWarning", APIGEN_BOOLEAN, TaskScript_AddWarning, {{"message", APIGEN_TEXT}}},
    {"hasWarning", APIGEN_BOOLEAN, TaskScript_HasWarning, {{"warningId", APIGEN_TEXT}}},
    {"getWarning", APIGEN_TEXT, TaskScript_GetWarning, {{"index", APIGEN_INT32}}},
};

// The invoke function of "ORB.Task". It differs from the workflow's in the magic it demands and
// the table it hands over, so an object of the other kind cannot reach these handlers.
static int32_t WorkflowScript_InvokeTask(void *userContext, Dictionary *binding,
                                         Dictionary *result) {
    CLASS_CHECK(userContext, TASK_MAGIC);
    return ApiGen_Dispatch("Task", TaskScriptMethods,
                           (int32_t)(sizeof(TaskScriptMethods) / sizeof(TaskScriptMethods[0])),
                           userContext, binding, result);
}

// ---------------------------------------------------------------------------
// "ORB.ScriptTaskHandler"

static int32_t HandlerScript_Register(void *, const ApiGenValue *a, ApiGenValue *answer) {
    // The context is ignored because the registry is one per process, reached through
    // GlobalScriptTaskHandlers. False means that there is no registry, that the name is empty or
    // too long, or that the slots are used up.
    answer->Boolean = ScriptTaskHandlers_Register(a[0].Text);
    return 1;
}

// Answers false for a name that was never registered and also for one that is already
// unregistered.
static int32_t HandlerScript_Unregister(void *, const ApiGenValue *a, ApiGenValue *answer) {
    answer->Boolean = ScriptTaskHandlers_Unregister(a[0].Text);
    return 1;
}

static const ApiGenMethod HandlerScriptMethods[] = {
    {"register", APIGEN_BOOLEAN, HandlerScript_Register, {{"name", APIGEN_TEXT}}},
    {"unregister", APIGEN_BOOLEAN, HandlerScript_Unregister, {{"name", APIGEN_TEXT}}},
};

// Makes no class check: WorkflowScript_GetClass gives this class no instance, so there is no
// object to test, and the two handlers do not read the context.
static int32_t WorkflowScript_InvokeHandlers(void *userContext, Dictionary *binding,
                                             Dictionary *result) {
    return ApiGen_Dispatch(
        "ScriptTaskHandler", HandlerScriptMethods,
        (int32_t)(sizeof(HandlerScriptMethods) / sizeof(HandlerScriptMethods[0])), userContext,
        binding, result);
}

// ---------------------------------------------------------------------------
// The application's class ("ORB.WorkflowApp", "ORB.WorkflowManager",
// "ORB.App")

// One call's context: the result, for the credential getters' extra texts,
// and a text the answer points at until it has been stored.
typedef struct AppScriptCall {
    // Borrowed from the caller for one dispatch; AppScript_AddCredential adds the user name and
    // password here, beside the boolean answer.
    Dictionary *Result;
    // Belongs to the call: AppScript_GetConfigJSON fills it and WorkflowScript_InvokeApp frees it.
    // It stays NULL for the other methods.
    char *ConfigJson;
} AppScriptCall;

// Starts from 0 and brings any non-zero setting to 1. The call's own result is not looked at, so a
// setting that was not written is answered as false.
static int32_t AppScript_GetSecurityEnabled(void *, const ApiGenValue *, ApiGenValue *answer) {
    int32_t enabled = 0;
    WorkflowApp_GetSecurityEnabled(&enabled);
    answer->Boolean = enabled ? 1 : 0;
    return 1;
}

static int32_t AppScript_GetDebugFilename(void *, const ApiGenValue *, ApiGenValue *answer) {
    char *area = (char *)answer->Text;
    if (!WorkflowApp_GetDebugFilename(area, APIGEN_TEXTSIZE))
        area[0] = 0;
    return 1;
}

// The 32-bit mask is answered as a 64-bit integer so that its top bit is not taken for a sign:
// 0x80000000 reaches the page as 2147483648, where a signed 32-bit answer would be negative.
static int32_t AppScript_GetDebugFlags(void *, const ApiGenValue *, ApiGenValue *answer) {
    uint32_t flags = 0;
    WorkflowApp_GetDebugFlags(&flags);
    answer->Int64 = (int64_t)flags;
    return 1;
}

// The application writes into the answer directly, as it does for the three time getters below; no
// local copy is needed because the types agree.
static int32_t AppScript_GetExitCode(void *, const ApiGenValue *, ApiGenValue *answer) {
    WorkflowApp_GetExitCode(&answer->Int32);
    return 1;
}

static int32_t AppScript_SetExitCode(void *, const ApiGenValue *a, ApiGenValue *answer) {
    answer->Boolean = WorkflowApp_SetExitCode(a[0].Int32);
    return 1;
}

static int32_t AppScript_GetStartTime(void *, const ApiGenValue *, ApiGenValue *answer) {
    WorkflowApp_GetStartTime(&answer->Float64);
    return 1;
}

static int32_t AppScript_GetCurrentTime(void *, const ApiGenValue *, ApiGenValue *answer) {
    WorkflowApp_GetCurrentTime(&answer->Float64);
    return 1;
}

static int32_t AppScript_GetRunningTime(void *, const ApiGenValue *, ApiGenValue *answer) {
    WorkflowApp_GetRunningTime(&answer->Float64);
    return 1;
}

// When the command line cannot be read into the area, the page gets an empty text.
static int32_t AppScript_GetCommandLine(void *, const ApiGenValue *, ApiGenValue *answer) {
    char *area = (char *)answer->Text;
    if (!WorkflowApp_GetCommandLine(area, APIGEN_TEXTSIZE))
        area[0] = 0;
    return 1;
}

static int32_t AppScript_SetCommandLine(void *, const ApiGenValue *a, ApiGenValue *answer) {
    answer->Boolean = WorkflowApp_SetCommandLine(a[0].Text);
    return 1;
}

static int32_t AppScript_IsElevated(void *, const ApiGenValue *, ApiGenValue *answer) {
    answer->Boolean = WorkflowApp_IsElevated();
    return 1;
}

static int32_t AppScript_SetDebugLogging(void *, const ApiGenValue *a, ApiGenValue *answer) {
    // Flags are a 32-bit mask; anything outside it is no mask at all.
    if (a[1].Int64 < 0 || a[1].Int64 > (int64_t)UINT32_MAX)
        return 1;
    // The cast loses nothing after the range test: 4294967295 is still accepted, while -1 and
    // 4294967296 have returned above without touching the logging, leaving the answer as the
    // dispatcher prepared it.
    answer->Boolean = WorkflowApp_SetDebugLogging(a[0].Text, (uint32_t)a[1].Int64);
    return 1;
}

// Lets a page tell a field that is not set from one that is set but empty, which
// getCommandFieldByName alone cannot show.
static int32_t AppScript_IsCommandFieldSet(void *, const ApiGenValue *a, ApiGenValue *answer) {
    answer->Boolean = WorkflowApp_IsCommandFieldSet(a[0].Text);
    return 1;
}

static int32_t AppScript_GetCommandFieldByName(void *, const ApiGenValue *a, ApiGenValue *answer) {
    char *area = (char *)answer->Text;
    if (!WorkflowApp_GetCommandFieldByName(a[0].Text, area, APIGEN_TEXTSIZE))
        area[0] = 0;
    return 1;
}

// Works at application level and needs no workflow, so it can be called from a page that holds no
// workflow's instance id.
static int32_t AppScript_ExpandString(void *, const ApiGenValue *a, ApiGenValue *answer) {
    char *area = (char *)answer->Text;
    if (!WorkflowApp_ExpandString(a[0].Text, area, APIGEN_TEXTSIZE))
        area[0] = 0;
    return 1;
}

// WorkflowApp_EntitizeString is given no size. It may write as much as WORKFLOWAPP_ENTITYSIZE, and
// the assertion at the top of the file is what ties that to the size of this area.
static int32_t AppScript_Entitize(void *, const ApiGenValue *a, ApiGenValue *answer) {
    char *area = (char *)answer->Text;
    if (!WorkflowApp_EntitizeString(a[0].Text, area))
        area[0] = 0;
    return 1;
}

// The reverse conversion relies on the same assertion, because it too is called without a size.
static int32_t AppScript_Deentitize(void *, const ApiGenValue *a, ApiGenValue *answer) {
    char *area = (char *)answer->Text;
    if (!WorkflowApp_DeentitizeString(a[0].Text, area))
        area[0] = 0;
    return 1;
}

// The page's default, a[1], is passed down, so it is WorkflowApp_GetConfigString that decides when
// to use it. Only when that call fails is the answer empty.
static int32_t AppScript_GetConfig(void *, const ApiGenValue *a, ApiGenValue *answer) {
    char *area = (char *)answer->Text;
    if (!WorkflowApp_GetConfigString(a[0].Text, a[1].Text, area, APIGEN_TEXTSIZE))
        area[0] = 0;
    return 1;
}

// The one text getter of this class that does not write into the dispatcher's area, as the tree
// may be longer than APIGEN_TEXTSIZE. The text is kept in the call's context so that it outlives
// this handler; on failure the answer stays on the area.
static int32_t AppScript_GetConfigJSON(void *context, const ApiGenValue *, ApiGenValue *answer) {
    AppScriptCall *call = (AppScriptCall *)context;
    // The whole tree, uncut: the answer points at it until it is stored.
    if (WorkflowApp_GetConfigJSON(&call->ConfigJson) && call->ConfigJson != NULL)
        answer->Text = call->ConfigJson;
    return 1;
}

// The pair goes to the page: only the skin's own pages reach the bridge.
static void AppScript_AddCredential(AppScriptCall *call, const char *user, const char *password) {
    // These keys go into the same result that receives the method's boolean answer, so one reply
    // carries all three values.
    Dictionary_AddString(call->Result, "username", user, NULL);
    Dictionary_AddString(call->Result, "password", password, NULL);
}

// The pair is added whether or not a credential was found: the page finds both keys in the reply
// and uses the boolean to tell an absent credential from one with empty texts.
static int32_t AppScript_GetCredential(void *context, const ApiGenValue *a, ApiGenValue *answer) {
    char user[WORKFLOWSCRIPT_CREDENTIALSIZE] = "";
    char password[WORKFLOWSCRIPT_CREDENTIALSIZE] = "";
    answer->Boolean =
        WorkflowApp_GetCredential(a[0].Text, user, sizeof(user), password, sizeof(password));
    // Empties both texts on failure, so that a user name filled in before the call failed is not
    // sent without its password.
    if (!answer->Boolean)
        user[0] = password[0] = 0;
    AppScript_AddCredential((AppScriptCall *)context, user, password);
    // Comes after AppScript_AddCredential, which reads this buffer; clearing it earlier would send
    // the page an empty password.
    memset(password, 0, sizeof(password));
    return 1;
}

// The texts follow the table's order: target, user name, password. All three are handed over as
// given.
static int32_t AppScript_SetCredential(void *, const ApiGenValue *a, ApiGenValue *answer) {
    answer->Boolean = WorkflowApp_SetCredential(a[0].Text, a[1].Text, a[2].Text);
    return 1;
}

static int32_t AppScript_RemoveCredential(void *, const ApiGenValue *a, ApiGenValue *answer) {
    answer->Boolean = WorkflowApp_RemoveCredential(a[0].Text);
    return 1;
}

// Follows AppScript_GetCredential step by step, but finds the credential by access type, host and
// realm instead of a single target.
static int32_t AppScript_GetWebCredential(void *context, const ApiGenValue *a,
                                          ApiGenValue *answer) {
    char user[WORKFLOWSCRIPT_CREDENTIALSIZE] = "";
    char password[WORKFLOWSCRIPT_CREDENTIALSIZE] = "";
    answer->Boolean = WorkflowApp_GetWebCredential(a[0].Int32, a[1].Text, a[2].Text, user,
                                                   sizeof(user), password, sizeof(password));
    // The same rule as for the plain credential: a failed lookup gives two empty texts.
    if (!answer->Boolean)
        user[0] = password[0] = 0;
    AppScript_AddCredential((AppScriptCall *)context, user, password);
    // Wiped only once the pair has been added to the result, as in AppScript_GetCredential.
    memset(password, 0, sizeof(password));
    return 1;
}

// The first three values select the credential in the same order as in the getter and the remover;
// a[3] and a[4] are the user name and the password to store.
static int32_t AppScript_SetWebCredential(void *, const ApiGenValue *a, ApiGenValue *answer) {
    answer->Boolean =
        WorkflowApp_SetWebCredential(a[0].Int32, a[1].Text, a[2].Text, a[3].Text, a[4].Text);
    return 1;
}

// Must be given the same access type, host and realm the credential was stored with, since these
// three are its whole key here.
static int32_t AppScript_RemoveWebCredential(void *, const ApiGenValue *a, ApiGenValue *answer) {
    answer->Boolean = WorkflowApp_RemoveWebCredential(a[0].Int32, a[1].Text, a[2].Text);
    return 1;
}

static int32_t AppScript_DebugPrint(void *, const ApiGenValue *a, ApiGenValue *answer) {
    answer->Boolean = WorkflowApp_DebugPrint(a[0].Text);
    return 1;
}

// Adds a macro to the application, not to a workflow; the method of the same name on
// "ORB.Workflow" does the latter.
static int32_t AppScript_AddMacro(void *, const ApiGenValue *a, ApiGenValue *answer) {
    answer->Boolean = WorkflowApp_AddMacro(a[0].Text, a[1].Text);
    return 1;
}

static int32_t AppScript_Crash(void *, const ApiGenValue *, ApiGenValue *) {
    WorkflowApp_Crash();
}

static int32_t AppScript_Implode(void *, const ApiGenValue *, ApiGenValue *answer) {
    answer->Boolean = WorkflowApp_Implode();
    return 1;
}

// One table serves the three application class names, so a method added here appears under each of
// them. As in the other tables, the answer type and the parameter order must match what the
// handler writes and reads.
static const ApiGenMethod AppScriptMethods[] = {
    {"getSecurityEnabled", APIGEN_BOOLEAN, AppScript_GetSecurityEnabled, {}},
    {"getDebugFilename", APIGEN_TEXT, AppScript_GetDebugFilename, {}},
    {"getDebugFlags", APIGEN_INT64, AppScript_GetDebugFlags, {}},
    {"getExitCode", APIGEN_INT32, AppScript_GetExitCode, {}},
    {"setExitCode", APIGEN_BOOLEAN, AppScript_SetExitCode, {{"exitCode", APIGEN_INT32}}},
    {"getStartTime", APIGEN_FLOAT64, AppScript_GetStartTime, {}},
    {"getCurrentTime", APIGEN_FLOAT64, AppScript_GetCurrentTime, {}},
    {"getRunningTime", APIGEN_FLOAT64, AppScript_GetRunningTime, {}},
    {"getCommandLine", APIGEN_TEXT, AppScript_GetCommandLine, {}},
    {"setCommandLine", APIGEN_BOOLEAN, AppScript_SetCommandLine, {{"commandLine", APIGEN_TEXT}}},
    {"isElevated", APIGEN_BOOLEAN, AppScript_IsElevated, {}},
    {"setDebugLogging",
     APIGEN_BOOLEAN,
     AppScript_SetDebugLogging,
     {{"filename", APIGEN_TEXT}, {"flags", APIGEN_INT64}}},
    {"isCommandFieldSet",
     APIGEN_BOOLEAN,
     AppScript_IsCommandFieldSet,
     {{"commandField", APIGEN_TEXT}}},
    {"getCommandFieldByName",
     APIGEN_TEXT,
     AppScript_GetCommandFieldByName,
     {{"commandField", APIGEN_TEXT}}},
    {"expandString", APIGEN_TEXT, AppScript_ExpandString, {{"expand", APIGEN_TEXT}}},
    {"convertToEntitizedString", APIGEN_TEXT, AppScript_Entitize, {{"utf8string", APIGEN_TEXT}}},
    {"convertFromEntitizedString",
     APIGEN_TEXT,
     AppScript_Deentitize,
     {{"entitizedString", APIGEN_TEXT}}},
    {"getConfig",
     APIGEN_TEXT,
     AppScript_GetConfig,
     {{"key", APIGEN_TEXT}, {"defaultValue", APIGEN_TEXT}}},
    {"getConfigJSON", APIGEN_TEXT, AppScript_GetConfigJSON, {}},
    {"getCredential", APIGEN_BOOLEAN, AppScript_GetCredential, {{"target", APIGEN_TEXT}}},
    {"setCredential",
     APIGEN_BOOLEAN,
     AppScript_SetCredential,
     {{"target", APIGEN_TEXT}, {"username", APIGEN_TEXT}, {"password", APIGEN_TEXT}}},
    {"removeCredential", APIGEN_BOOLEAN, AppScript_RemoveCredential, {{"target", APIGEN_TEXT}}},
    {"getWebCredential",
     APIGEN_BOOLEAN,
     AppScript_GetWebCredential,
     {{"accessType", APIGEN_INT32}, {"host", APIGEN_TEXT}, {"realm", APIGEN_TEXT}}},
    {"setWebCredential",
     APIGEN_BOOLEAN,
     AppScript_SetWebCredential,
     {{"accessType", APIGEN_INT32},
      {"host", APIGEN_TEXT},
      {"realm", APIGEN_TEXT},
      {"username", APIGEN_TEXT},
      {"password", APIGEN_TEXT}}},
    {"removeWebCredential",
     APIGEN_BOOLEAN,
     AppScript_RemoveWebCredential,
     {{"accessType", APIGEN_INT32}, {"host", APIGEN_TEXT}, {"realm", APIGEN_TEXT}}},
    {"debugPrint", APIGEN_BOOLEAN, AppScript_DebugPrint, {{"message", APIGEN_TEXT}}},
    {"addMacro",
     APIGEN_BOOLEAN,
     AppScript_AddMacro,
     {{"key", APIGEN_TEXT}, {"value", APIGEN_TEXT}}},
    {"crash", APIGEN_BOOLEAN, AppScript_Crash, {}},
    {"implode", APIGEN_BOOLEAN, AppScript_Implode, {}},
};

// Runs a method of the application. The instance is ignored because there is none; the context is
// a record made afresh on the stack for this call, so nothing is carried over from one call to the
// next.
static int32_t WorkflowScript_InvokeApp(void *, Dictionary *binding, Dictionary *result) {
    AppScriptCall call = {result, NULL};
    int32_t answer = ApiGen_Dispatch(
        "WorkflowApp", AppScriptMethods,
        (int32_t)(sizeof(AppScriptMethods) / sizeof(AppScriptMethods[0])), &call, binding, result);
    // The free has to wait until ApiGen_Dispatch has returned, since the dispatcher stores the
    // answer from this text after the handler is done. Freed inside the handler, the text would be
    // gone before it was stored.
    if (call.ConfigJson != NULL)
        WorkflowApp_FreeConfigJSON(&call.ConfigJson);
    return answer;
}

// ---------------------------------------------------------------------------
// The class resolver and the classes' records

static int WorkflowScript_IsAppClass(const char *className) {
    // The names are compared exactly, case included, and className must not be NULL: the caller
    // has tested it before.
    return strcmp(className, "ORB.WorkflowApp") == 0 ||
           strcmp(className, "ORB.WorkflowManager") == 0 || strcmp(className, "ORB.App") == 0;
}

// Turns a class name and an instance id into what a call needs. The shared classes give an invoke
// function alone and ignore the id. "ORB.Workflow" and "ORB.Task" also give a retained object and
// its release function, and the caller must then release that object once. The outputs are cleared
// first, so a return of 0 leaves all three NULL.
int WorkflowScript_GetClass(const char *className, const char *instanceId,
                            InteropInvokeFunction *invoke, InteropReleaseFunction *release,
                            void **instance) {
    CLASS_CHECK_OUT(invoke);
    CLASS_CHECK_OUT(release);
    CLASS_CHECK_OUT(instance);
    *invoke = NULL;
    *release = NULL;
    *instance = NULL;
    // Has to precede the comparisons below, as strcmp does not accept NULL.
    if (className == NULL)
        return 0;
    if (strcmp(className, "ORB.ScriptTaskHandler") == 0) {
        *invoke = WorkflowScript_InvokeHandlers;
        // Release and instance stay NULL, which tells the caller that it holds no reference to
        // give back.
        return 1;
    }
    if (WorkflowScript_IsAppClass(className)) {
        *invoke = WorkflowScript_InvokeApp;
        return 1;
    }
    // The class name only picks the expected magic and the dispatcher here; nothing is handed out
    // until the object itself has been checked.
    uint32_t magic = 0;
    InteropInvokeFunction dispatcher = NULL;
    if (strcmp(className, "ORB.Workflow") == 0) {
        magic = WORKFLOW_MAGIC;
        dispatcher = WorkflowScript_InvokeWorkflow;
    } else if (strcmp(className, "ORB.Task") == 0) {
        magic = TASK_MAGIC;
        dispatcher = WorkflowScript_InvokeTask;
    } else {
        // An unknown class is refused without a log line, unlike a known class with a wrong
        // instance id.
        return 0;
    }
    // Script reaches only objects that exist; it never makes one.
    ClassHeader *object =
        instanceId != NULL ? (ClassHeader *)Class_RetainFromInstanceId(instanceId) : NULL;
    // An id alone does not prove the kind of object. With "ORB.Task" and the id of a live
    // workflow, the object is found but its magic differs; the reference just taken is then given
    // back, or the workflow would never be freed.
    if (object == NULL || object->Magic != magic) {
        if (object != NULL)
            Class_Release(&object);
        Debug_Printf("Instance %s is not a type of %s\n", instanceId != NULL ? instanceId : "",
                     className);
        return 0;
    }
    *invoke = dispatcher;
    *release = Class_ReleaseCallback;
    *instance = object;
    // The reference taken from the instance id now belongs to the caller, to be dropped through
    // *release.
    return 1;
}

// The records' create function: the instance keeps the page's id, which is
// the object's own.
static int32_t WorkflowScript_CreateInstance(const char *className, char *instanceId, int32_t,
                                             void *, InteropPostCallback, void **userContext) {
    // The two functions are looked up only because the resolver demands somewhere to store them;
    // they are dropped, since the class record already names the same pair. What is kept is
    // userContext, the retained object, which the record's Class_ReleaseCallback gives back.
    InteropInvokeFunction invoke = NULL;
    InteropReleaseFunction release = NULL;
    return WorkflowScript_GetClass(className, instanceId, &invoke, &release, userContext);
}

// Only the two classes with instances have create and release functions, and these belong
// together: the first takes a reference and the second drops it. The three application names share
// one invoke function and therefore behave alike.
static const InteropClass WorkflowScriptClasses[] = {
    {
        "ORB.Workflow",                 // Name
        INTEROP_CLASSLIBRARY_WORKFLOW,  // Library
        WorkflowScript_CreateInstance,  // Create: a new reference to a live workflow
        WorkflowScript_InvokeWorkflow,  // Invoke
        Class_ReleaseCallback,          // Release: that reference
        NULL,                           // Process
    },
    {
        "ORB.Task",                     // Name
        INTEROP_CLASSLIBRARY_WORKFLOW,  // Library
        WorkflowScript_CreateInstance,  // Create: a new reference to a live task
        WorkflowScript_InvokeTask,      // Invoke
        Class_ReleaseCallback,          // Release: that reference
        NULL,                           // Process
    },
    {
        "ORB.ScriptTaskHandler",        // Name
        INTEROP_CLASSLIBRARY_WORKFLOW,  // Library
        NULL,                           // Create: one shared instance over the registry
        WorkflowScript_InvokeHandlers,  // Invoke
        NULL,                           // Release
        NULL,                           // Process
    },
    {
        "ORB.WorkflowManager",          // Name
        INTEROP_CLASSLIBRARY_WORKFLOW,  // Library
        NULL,                           // Create: one shared instance over the application
        WorkflowScript_InvokeApp,       // Invoke
        NULL,                           // Release
        NULL,                           // Process
    },
    {
        "ORB.WorkflowApp",              // Name
        INTEROP_CLASSLIBRARY_WORKFLOW,  // Library
        NULL,                           // Create: as "ORB.WorkflowManager"
        WorkflowScript_InvokeApp,       // Invoke
        NULL,                           // Release
        NULL,                           // Process
    },
    {
        "ORB.App",                      // Name
        INTEROP_CLASSLIBRARY_WORKFLOW,  // Library
        NULL,                           // Create: as "ORB.WorkflowManager"
        WorkflowScript_InvokeApp,       // Invoke
        NULL,                           // Release
        NULL,                           // Process
    },
};

static const int32_t WorkflowScriptClassCount =
    (int32_t)(sizeof(WorkflowScriptClasses) / sizeof(WorkflowScriptClasses[0]));

// Registers all the classes or none. The records are static, so the addresses passed on stay
// valid.
int WorkflowScript_Register(void) {
    for (int32_t i = 0; i < WorkflowScriptClassCount; i++) {
        // On a failure the loop walks back over the records already accepted: if the record at
        // index 3 is refused, those at 2, 1 and 0 are unregistered. The refused one is skipped,
        // because i is lowered before its first use.
        if (!Interop_RegisterClass(&WorkflowScriptClasses[i])) {
            while (--i >= 0) Interop_UnregisterClass(&WorkflowScriptClasses[i]);
            return 0;
        }
    }
    return 1;
}

// Takes the classes out in the reverse of the order they were registered in. The single results
// are not looked at, so the return value is 1 in every case.
int WorkflowScript_Unregister(void) {
    for (int32_t i = WorkflowScriptClassCount - 1; i >= 0; i--)
        Interop_UnregisterClass(&WorkflowScriptClasses[i]);
    return 1;
}

// ---------------------------------------------------------------------------
// Script task instances: the handler of one task of a script-declared type.
// It holds the task (weakly, as every handler does) and does nothing; the
// page drives the task through "ORB.Task".

typedef struct ScriptTask {
    // Kept as the first member, because objects are handled through ClassHeader pointers.
    ClassHeader Class;
    // Stored without a retain in ScriptTask_Create and not released in ScriptTask_Free; if one of
    // the two changes, the other must follow.
    struct Task *Task;
} ScriptTask;

// Only the handler's own memory is given back. The task is left alone, since no reference to it
// was taken.
static int ScriptTask_Free(void **handle, uint32_t memoryFlags) {
    CLASS_CHECK_HANDLE(handle, SCRIPTTASK_MAGIC);
    return Class_End(handle, sizeof(ScriptTask), memoryFlags, __FILE__, __LINE__);
}

// Stored as the Create function of each registered slot's record, so it runs when a workflow makes
// a task of a script-declared type. One function can serve every name, because the handler keeps
// nothing that depends on the type.
static int ScriptTask_Create(void **instance, Task *task) {
    CLASS_CHECK_OUT(instance);
    ScriptTask *handler = (ScriptTask *)MEMORY_ALLOC(sizeof(ScriptTask), MEMORY_HEAP);
    Class_Begin(handler, SCRIPTTASK_MAGIC, ScriptTask_Free);
    handler->Task = task;
    *instance = handler;
    return 1;
}

// ---------------------------------------------------------------------------
// The script task-handler registry

// A registered type's record. Workflows match records by the address of
// their type name, so each name keeps one slot of static storage for the
// process's life: a workflow that outlives the registry, or took the name
// before it was unregistered, still holds a record that names that slot and
// no other name. Registering the name again reuses its slot.
typedef struct ScriptTaskHandlerSlot {
    // An empty name marks a free slot. Once written, the name is neither cleared nor rewritten,
    // because workflows may hold its address.
    char Name[TASKINTERFACE_NAMESIZE];
    // Whether the name is offered to workflows now. Clearing it withdraws the type and leaves the
    // name and the record in place for workflows that already took them.
    int32_t Registered;
    // Handed to workflows by address, so it has to stay inside this static slot; a temporary copy
    // would leave them with a dangling pointer.
    TaskInterface Record;
} ScriptTaskHandlerSlot;

// Limits the different names registered over the whole life of the process, not those registered
// at one time: an unregistered name keeps its slot. After 64 different names, a new one is
// refused, while any of the 64 can still be registered again.
#define SCRIPTTASKHANDLERS_MAXTYPES 64

// Static storage starts out zeroed, so each slot begins free and unregistered without an
// initialising step.
static ScriptTaskHandlerSlot ScriptTaskHandlerSlots[SCRIPTTASKHANDLERS_MAXTYPES];

// Has no state besides the header, as the names live in the static slots. The object serves as the
// context of the two observers and gives their registration a lifetime.
typedef struct ScriptTaskHandlers {
    ClassHeader Class;
} ScriptTaskHandlers;

// NULL while there is no registry; registering and unregistering a name are refused in that time.
static ScriptTaskHandlers *GlobalScriptTaskHandlers = NULL;

// The sender's workflow, retained, or NULL; infos of interop libraries
// name the library's own handlers, never script's.
static Workflow *ScriptTaskHandlers_GetSender(const char *sender, Dictionary *info) {
    // Tested before anything is retained, so this early return has no reference to give back.
    if (info != NULL && Dictionary_HasKey(info, "interop"))
        return NULL;
    // The sender is only an id, so the object is looked up and retained; this keeps it alive while
    // the caller adds or removes handlers.
    ClassHeader *object = sender != NULL ? (ClassHeader *)Class_RetainFromInstanceId(sender) : NULL;
    // A sender of another kind is released at once. The NULL promised above then depends on
    // Class_Release clearing the pointer whose address it is given, because the return below uses
    // that pointer.
    if (object != NULL && object->Magic != WORKFLOW_MAGIC)
        Class_Release(&object);
    return (Workflow *)object;
}

// Answers a workflow's "RegisterTaskHandlers" by giving it every type registered at that moment.
// ScriptTaskHandlers_Register sends nothing to workflows itself, so a name registered later does
// not reach this workflow through here unless it sends the notification again.
static int ScriptTaskHandlers_OnRegister(void *, const char *, const char *, const char *sender,
                                         Dictionary *info) {
    Workflow *workflow = ScriptTaskHandlers_GetSender(sender, info);
    if (workflow == NULL)
        return 1;
    // Added after the workflow's built-in types, which therefore win a
    // name both declare.
    for (int32_t i = 0; i < SCRIPTTASKHANDLERS_MAXTYPES; i++)
        if (ScriptTaskHandlerSlots[i].Registered)
            Workflow_AddTaskHandler(workflow, &ScriptTaskHandlerSlots[i].Record);
    // Gives back the reference ScriptTaskHandlers_GetSender took; each path that gets past the
    // NULL test has to come through here.
    Class_Release(&workflow);
    return 1;
}

// The counterpart for "UnregisterTaskHandlers". It goes by the name and not by the Registered
// flag, so it may also offer records this workflow never took.
static int ScriptTaskHandlers_OnUnregister(void *, const char *, const char *, const char *sender,
                                           Dictionary *info) {
    Workflow *workflow = ScriptTaskHandlers_GetSender(sender, info);
    if (workflow == NULL)
        return 1;
    // Names unregistered since the workflow took them go too.
    for (int32_t i = 0; i < SCRIPTTASKHANDLERS_MAXTYPES; i++)
        if (ScriptTaskHandlerSlots[i].Name[0] != 0)
            Workflow_RemoveTaskHandler(workflow, &ScriptTaskHandlerSlots[i].Record);
    Class_Release(&workflow);
    return 1;
}

// Runs when the last reference to the registry goes. The observers are removed first, as they were
// added with this object as their context and must not be called with it once its memory is gone.
static int ScriptTaskHandlers_Free(void **handle, uint32_t memoryFlags) {
    CLASS_CHECK_HANDLE(handle, SCRIPTTASKHANDLERS_MAGIC);
    ScriptTaskHandlers *registry = (ScriptTaskHandlers *)*handle;
    NotificationCenter_RemoveObserver("Workflow", "RegisterTaskHandlers", registry,
                                      ScriptTaskHandlers_OnRegister);
    NotificationCenter_RemoveObserver("Workflow", "UnregisterTaskHandlers", registry,
                                      ScriptTaskHandlers_OnUnregister);
    // Only the flags are cleared. Wiping names or records here would pull them from under
    // workflows that still hold them, and a registry created later finds the old slots ready for
    // the same names.
    for (int32_t i = 0; i < SCRIPTTASKHANDLERS_MAXTYPES; i++)
        ScriptTaskHandlerSlots[i].Registered = 0;
    // Clears the global only when it names this very object, and does so before the memory is
    // given back.
    if (GlobalScriptTaskHandlers == registry)
        GlobalScriptTaskHandlers = NULL;
    return Class_End(handle, sizeof(ScriptTaskHandlers), memoryFlags, __FILE__, __LINE__);
}

// Makes the one registry of the process; a second call is logged and refused and leaves the
// existing one as it is. Names can be registered only after this.
int ScriptTaskHandlers_Create(void) {
    if (GlobalScriptTaskHandlers != NULL) {
        Debug_Printf("Script task handlers exist already\n");
        return 0;
    }
    ScriptTaskHandlers *registry =
        (ScriptTaskHandlers *)MEMORY_ALLOC(sizeof(ScriptTaskHandlers), MEMORY_HEAP);
    Class_Begin(registry, SCRIPTTASKHANDLERS_MAGIC, ScriptTaskHandlers_Free);
    // Set before the observers are added, so the registry can already be found when the first
    // notification arrives.
    GlobalScriptTaskHandlers = registry;
    NotificationCenter_AddObserver("Workflow", "RegisterTaskHandlers", registry,
                                   ScriptTaskHandlers_OnRegister);
    NotificationCenter_AddObserver("Workflow", "UnregisterTaskHandlers", registry,
                                   ScriptTaskHandlers_OnUnregister);
    return 1;
}

// Releases through a local copy. The global therefore still holds the object's address when
// ScriptTaskHandlers_Free compares the two, and it is cleared there. Returns 0 when there is no
// registry to destroy.
int ScriptTaskHandlers_Destroy(void) {
    ScriptTaskHandlers *registry = GlobalScriptTaskHandlers;
    if (registry == NULL)
        return 0;
    CLASS_CHECK(registry, SCRIPTTASKHANDLERS_MAGIC);
    return Class_Release(&registry) >= 0;
}

// Finds a name whether or not it is registered now, so callers have to look at the flag
// themselves. Case is ignored: "MyTask" and "mytask" share one slot.
static ScriptTaskHandlerSlot *ScriptTaskHandlers_FindSlot(const char *typeName) {
    for (int32_t i = 0; i < SCRIPTTASKHANDLERS_MAXTYPES; i++)
        if (ScriptTaskHandlerSlots[i].Name[0] != 0 &&
            String_EqualsNoCase(ScriptTaskHandlerSlots[i].Name, typeName))
            return &ScriptTaskHandlerSlots[i];
    return NULL;
}

// Makes a type name available to workflows: it takes the slot the name already has, or else the
// first free one, fills in the record and sets the flag. Registering a name that is already
// registered succeeds and changes nothing.
int ScriptTaskHandlers_Register(const char *typeName) {
    if (GlobalScriptTaskHandlers == NULL || typeName == NULL)
        return 0;
    // Workflows match type names within 39 characters: a longer one would
    // answer for a cut name.
    if (typeName[0] == 0 || String_Length(typeName) >= TASKINTERFACE_NAMESIZE) {
        Debug_Printf("Script task handler name refused (%s)\n", typeName);
        return 0;
    }
    // The search for the name comes before the search for a free slot; otherwise a name
    // registered, withdrawn and registered again would hold two slots and two records.
    ScriptTaskHandlerSlot *slot = ScriptTaskHandlers_FindSlot(typeName);
    for (int32_t i = 0; slot == NULL && i < SCRIPTTASKHANDLERS_MAXTYPES; i++)
        if (ScriptTaskHandlerSlots[i].Name[0] == 0)
            slot = &ScriptTaskHandlerSlots[i];
    // Reached only when the name is new and each slot already has another name.
    if (slot == NULL) {
        Debug_Printf("No room for script task handler (%s)\n", typeName);
        return 0;
    }
    // The text is written only into a free slot. Registering "mytask" after "MyTask" therefore
    // keeps the first spelling, and the text workflows may already point at does not change.
    if (slot->Name[0] == 0)
        String_Copy(slot->Name, typeName, sizeof(slot->Name));
    // Points at the slot's own copy and not at the caller's text, which belongs to one script call
    // and may be gone when a workflow reads the record.
    slot->Record.TypeName = slot->Name;
    slot->Record.Create = ScriptTask_Create;
    slot->Record.Retain = NULL;
    // Matches ScriptTask_Create, whose instances are class objects, so the common release callback
    // is enough to end them.
    slot->Record.Release = Class_ReleaseCallback;
    // Set last, because a slot with this flag is offered to workflows and its record must be
    // complete by then.
    slot->Registered = 1;
    return 1;
}

// Withdraws a name from workflows that ask for handlers from now on. Those that already took the
// record keep it until they send "UnregisterTaskHandlers", so tasks of that type can still be made
// there. A second call for the same name returns 0.
int ScriptTaskHandlers_Unregister(const char *typeName) {
    if (GlobalScriptTaskHandlers == NULL || typeName == NULL)
        return 0;
    ScriptTaskHandlerSlot *slot = ScriptTaskHandlers_FindSlot(typeName);
    if (slot == NULL || !slot->Registered)
        return 0;
    // The name stays in the slot, both for workflows holding the record and so that a later
    // registration finds the same slot.
    slot->Registered = 0;
    return 1;
}
