// msitask.cpp - the "MSI" task type over the installer runner.
#include "workflow/msitask.h"

#include <string.h>

#include "core/macro.h"
#include "core/text.h"
#include "runtime/notification.h"

// Carries out a task by handing its arguments to an installer runner and turning the runner's
// notifications into task progress, status and errors. Creating the handler makes the runner and
// subscribes to three notifications. The task's Start builds the property line, configures the
// runner and starts its thread, then returns with the task still open. Events update the task
// while the installation runs, and the Complete notification finishes it. A failure before the
// thread starts completes the task at once, since no Complete notification would follow.
#define MSITASK_CHECK(handler) CLASS_CHECK((handler), MSITASK_MAGIC)

static int MsiTask_OnStart(void *context, const char *type, const char *name, const char *sender,
                           Dictionary *info);
static int MsiTask_OnEvent(void *context, const char *type, const char *name, const char *sender,
                           Dictionary *info);
static int MsiTask_OnComplete(void *context, const char *type, const char *name, const char *sender,
                              Dictionary *info);

const TaskInterface MsiTaskInterface = {
    "MSI",
    MsiTask_Create,         // Create
    Class_RetainCallback,   // Retain
    Class_ReleaseCallback,  // Release
};

// The task is stored without taking a reference here, so it must outlive the handler: even the
// teardown reads the task's instance id.
int MsiTask_Create(void **instance, Task *task) {
    CLASS_CHECK_OUT(instance);
    CLASS_CHECK(task, TASK_MAGIC);
    *instance = NULL;
    MsiTask *handler = (MsiTask *)MEMORY_ALLOC(sizeof(MsiTask), MEMORY_HEAP);
    Class_Begin(handler, MSITASK_MAGIC, MsiTask_Destroy);
    handler->Task = task;
    handler->ReportStatus = 1;
    MsiTask_Subscribe(handler);
    *instance = handler;
    return 1;
}

int MsiTask_Subscribe(MsiTask *handler) {
    MSITASK_CHECK(handler);
    // The runner has to exist before the observers are added, because its instance id ties them to
    // this runner. Messages from another task's installation do not arrive here.
    MSInstaller_Create(&handler->Runner);
    const char *runner = handler->Runner->Class.InstanceId;
    NotificationCenter_AddInstanceObserver("MSInstaller", "Event", runner, handler,
                                           MsiTask_OnEvent);
    NotificationCenter_AddInstanceObserver("MSInstaller", "Complete", runner, handler,
                                           MsiTask_OnComplete);
    NotificationCenter_AddInstanceObserver("Task", "Start", handler->Task->Class.InstanceId,
                                           handler, MsiTask_OnStart);
    return 1;
}

// Observers go before the runner, since their removal needs the runner's id. MSInstaller_Delete
// clears the pointer, so a second call stops at the NULL test instead of using a deleted runner.
int MsiTask_Unsubscribe(MsiTask *handler) {
    MSITASK_CHECK(handler);
    NotificationCenter_RemoveInstanceObserver("Task", "Start", handler->Task->Class.InstanceId,
                                              handler, MsiTask_OnStart);
    if (handler->Runner == NULL)
        return 1;
    const char *runner = handler->Runner->Class.InstanceId;
    NotificationCenter_RemoveInstanceObserver("MSInstaller", "Event", runner, handler,
                                              MsiTask_OnEvent);
    NotificationCenter_RemoveInstanceObserver("MSInstaller", "Complete", runner, handler,
                                              MsiTask_OnComplete);
    // Cancels a running installation at its next message and waits for it.
    MSInstaller_Delete(&handler->Runner);
    return 1;
}

int MsiTask_Destroy(void **handle, uint32_t memoryFlags) {
    CLASS_CHECK_HANDLE(handle, MSITASK_MAGIC);
    MsiTask_Unsubscribe((MsiTask *)*handle);
    return Class_End(handle, sizeof(MsiTask), memoryFlags, __FILE__, __LINE__);
}

// ---------------------------------------------------------------------------
// Properties

// Installer property names: letters, digits, underscores and points.
static int MsiTask_IsPropertyName(const char *name) {
    // A name goes into the line unquoted, so a blank, a quote or '=' in it would change where the
    // installer splits the properties. Empty and NULL names are refused too.
    if (name == NULL || name[0] == 0)
        return 0;
    for (const char *p = name; *p != 0; p++) {
        const char c = *p;
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '.'))
            return 0;
    }
    return 1;
}

static int MsiTask_NeedsQuotes(const char *value) {
    // An empty value is written as NAME="", which keeps it visible as a value of its own instead
    // of a bare NAME= before the next property.
    if (value[0] == 0)
        return 1;
    for (const char *p = value; *p != 0; p++)
        if (*p == ' ' || *p == '\t' || *p == '"')
            return 1;
    return 0;
}

// Appends one character; 0 when the buffer is full.
static int MsiTask_Put(char *out, int32_t size, int32_t *length, char c) {
    // One byte stays reserved for the terminator, which is rewritten after each character. A
    // buffer of 5 bytes takes 4 characters, and the text is valid at every step.
    if (*length + 1 >= size)
        return 0;
    out[(*length)++] = c;
    out[*length] = 0;
    return 1;
}

static int MsiTask_PutText(char *out, int32_t size, int32_t *length, const char *text) {
    for (const char *p = text; *p != 0; p++)
        if (!MsiTask_Put(out, size, length, *p))
            return 0;
    return 1;
}

// Quotes inside a quoted value are doubled, as the installer's command line expects: the value say
// "hi" becomes "say ""hi""".
static int MsiTask_PutValue(char *out, int32_t size, int32_t *length, const char *value) {
    if (!MsiTask_NeedsQuotes(value))
        return MsiTask_PutText(out, size, length, value);
    if (!MsiTask_Put(out, size, length, '"'))
        return 0;
    for (const char *p = value; *p != 0; p++) {
        if (*p == '"' && !MsiTask_Put(out, size, length, '"'))
            return 0;
        if (!MsiTask_Put(out, size, length, *p))
            return 0;
    }
    return MsiTask_Put(out, size, length, '"');
}

// Builds one NAME=value pair per text entry, in the dictionary's order. The entries A: 1 and B: x
// y become A=1 B="x y" followed by a blank, and that last blank needs room as well. A missing
// dictionary is no error and gives an empty line. On failure the output is emptied, so half a
// property list cannot reach the installer.
int MsiTask_FormatProperties(Task *task, Dictionary *properties, char *out, int32_t size) {
    CLASS_CHECK(task, TASK_MAGIC);
    CLASS_CHECK_OUT(out);
    if (size < 1)
        return 0;
    out[0] = 0;
    if (properties == NULL)
        return 1;
    int32_t length = 0;
    int ok = 1;
    char *value = (char *)MEMORY_ALLOC(STRING_EXPAND_SIZE, MEMORY_HEAP);
    for (DictionaryNode *node = properties->Nodes.First; node != NULL && ok; node = node->Next) {
        // Entries other than texts are left out.
        if (!Dictionary_IsNodeType(properties, node, DICTIONARY_TYPE_STRING))
            continue;
        if (!MsiTask_IsPropertyName(node->Key)) {
            Task_Print(task, "Invalid property name %s", node->Key != NULL ? node->Key : "");
            ok = 0;
            break;
        }
        const char *text = NULL;
        int32_t textLength = 0;
        Dictionary_GetNodeValue(properties, node, &text, &textLength);
        // The strict comparison leaves room for the terminator written below. A longer text ends
        // the loop through ok.
        ok = textLength < STRING_EXPAND_SIZE;
        if (ok) {
            if (text != NULL)
                memcpy(value, text, (size_t)textLength);
            value[textLength] = 0;
            // The value is expanded before it is quoted, so blanks and quotes that come out of the
            // expansion are covered too. The chain stops at the first part that fails.
            ok = Task_ExpandString(task, value, STRING_EXPAND_SIZE) &&
                 MsiTask_PutText(out, size, &length, node->Key) &&
                 MsiTask_Put(out, size, &length, '=') &&
                 MsiTask_PutValue(out, size, &length, value) &&
                 MsiTask_Put(out, size, &length, ' ');
            if (!ok)
                Task_Print(task, "Properties do not fit in %d bytes", size);
        }
    }
    MEMORY_FREE(value, STRING_EXPAND_SIZE, MEMORY_HEAP);
    if (!ok)
        out[0] = 0;
    return ok;
}

// The "properties" object of the definition; 0 when it is there but is no
// object.
static int MsiTask_GetProperties(Task *task, Dictionary **properties) {
    Dictionary *definition = NULL;
    DictionaryNode *node = NULL;
    *properties = NULL;
    // A task without a definition or without this entry is a normal case: it returns 1 with a NULL
    // dictionary, from which MsiTask_FormatProperties makes an empty line.
    if (!Task_GetDefinition(task, &definition) || definition == NULL ||
        !Dictionary_FindNode(definition, "properties", NULL, &node))
        return 1;
    if (!Dictionary_IsNodeType(definition, node, DICTIONARY_TYPE_DICTIONARY))
        return 0;
    Dictionary_GetNodeDictionary(definition, node, properties);
    return 1;
}

// ---------------------------------------------------------------------------
// Start, events and the end

static int MsiTask_Fail(Task *task, const char *id) {
    // The called functions may already have recorded the same error, so it is added only when
    // missing. Completing the task is part of failing, which lets callers return this result
    // directly.
    if (!Task_HasError(task, id))
        Task_AddError(task, "%s", id);
    return Task_Complete(task, NULL);
}

// All settings are passed to the runner before MSInstaller_Start, because its thread reads them
// without a lock. Each check that fails ends the task and returns, so nothing is installed with
// half of the arguments.
static int MsiTask_OnStart(void *context, const char *type, const char *name, const char *sender,
                           Dictionary *info) {
    (void)type, (void)name, (void)sender, (void)info;
    MsiTask *handler = (MsiTask *)context;
    MSITASK_CHECK(handler);
    Task *task = handler->Task;
    if (!Task_HasArgument(task, "path")) {
        Task_Print(task, "\"path\" argument not defined");
        Task_AddError(task, "Task_Error_MissingArg");
        return Task_Complete(task, NULL);
    }
    MSInstaller *runner = handler->Runner;
    if (!Task_GetPathArgument(task, "path", handler->PackagePath, sizeof(handler->PackagePath)) ||
        !MSInstaller_SetPackagePath(runner, handler->PackagePath))
        return MsiTask_Fail(task, "Task_Error_InvalidArg");
    Dictionary *properties = NULL;
    char *text = (char *)MEMORY_ALLOC(MSINSTALLER_PROPERTIESSIZE, MEMORY_HEAP);
    // The steps depend on each other: the dictionary feeds the formatter and its text feeds the
    // runner. The temporary buffer is freed before the result is tested, so the failure path needs
    // no cleanup of its own.
    int ok = MsiTask_GetProperties(task, &properties) &&
             MsiTask_FormatProperties(task, properties, text, MSINSTALLER_PROPERTIESSIZE) &&
             MSInstaller_SetProperties(runner, text);
    MEMORY_FREE(text, MSINSTALLER_PROPERTIESSIZE, MEMORY_HEAP);
    if (!ok)
        return MsiTask_Fail(task, "Task_Error_InvalidArg");
    int32_t flag = 1;
    // Installations are silent unless the task says otherwise. The default is set again after a
    // failed read, so whatever that call left in flag does not count.
    if (!Task_GetBooleanArgument(task, "silent", &flag))
        flag = 1;
    MSInstaller_SetQuiet(runner, flag);
    if (Task_HasArgument(task, "logFilename")) {
        char logPath[MSINSTALLER_LOGPATHSIZE];
        if (!Task_GetPathArgument(task, "logFilename", logPath, sizeof(logPath)) ||
            !MSInstaller_SetLogPath(runner, logPath))
            return MsiTask_Fail(task, "Task_Error_InvalidArg");
        // Logging is switched on after the path has been accepted, so the thread cannot start a
        // log with an empty or refused path.
        MSInstaller_EnableLog(runner);
    }
    flag = 1;
    if (!Task_GetBooleanArgument(task, "reportStatus", &flag))
        flag = 1;
    handler->ReportStatus = flag != 0;
    Task_Print(task, "Running installer %s %s", runner->PackagePath, runner->Properties);
    // This also fails when the runner still has a thread record. Nothing in this handler stops the
    // runner before its teardown, so one handler starts at most one installation.
    if (!MSInstaller_Start(runner)) {
        Task_AddErrorCode(task, -1, "Msi_Error_Install");
        return Task_Complete(task, NULL);
    }
    return 1;
}

static int MsiTask_OnEvent(void *context, const char *type, const char *name, const char *sender,
                           Dictionary *info) {
    (void)type, (void)name, (void)sender;
    MsiTask *handler = (MsiTask *)context;
    MSITASK_CHECK(handler);
    Task *task = handler->Task;
    // Events can still be waiting in the queue when the task has been completed in another way;
    // they must not change a finished task.
    if (info == NULL || Task_IsCompleted(task))
        return 1;
    int64_t kind = 0, progress = 0, total = 0;
    Dictionary_GetInt64(info, "type", &kind);
    if (kind == 1) {
        Dictionary_GetInt64(info, "progress", &progress);
        Dictionary_GetInt64(info, "total", &total);
        double ratio = 0;
        // A total of 0 would mean a division by zero, so progress stays at 0 until a reset has set
        // one. Ticks can run past the total: 250 of 1000 gives 0.25, while 1100 of 1000 is held at
        // 1.0.
        if (total > 0) {
            ratio = (double)progress / (double)total;
            if (ratio > 1.0)
                ratio = 1.0;
        }
        Task_Trace(task, "Progress %.02f/%.02f", (double)progress, (double)total);
        Task_SetProgress(task, ratio);
    } else if (kind == 9 && handler->ReportStatus) {
        const char *message = NULL;
        if (Dictionary_GetStringPtr(info, "message", &message) && message != NULL) {
            // An action-start text has the form "Action 10:15:30: InstallFiles. Copying new
            // files", and the part after the first ". " is the readable one: here "Copying new
            // files". When nothing follows the point, the previous status stays.
            const char *point = strstr(message, ". ");
            if (point != NULL && point[2] != 0)
                Task_SetStatus(task, point + 2);
        }
    }
    return 1;
}

static int MsiTask_OnComplete(void *context, const char *type, const char *name, const char *sender,
                              Dictionary *info) {
    (void)type, (void)name, (void)sender;
    MsiTask *handler = (MsiTask *)context;
    MSITASK_CHECK(handler);
    Task *task = handler->Task;
    if (Task_IsCompleted(task))
        return 1;
    // These defaults make a notification without info count as a failure, with exit code 0 in the
    // printed line.
    int32_t successful = 0;
    int64_t code = 0;
    if (info != NULL) {
        Dictionary_GetBoolean(info, "successful", &successful);
        Dictionary_GetInt64(info, "exitCode", &code);
    }
    Task_Print(task, "Complete %d Exitcode %d", successful, (int32_t)code);
    if (successful) {
        Task_SetProgress(task, 1.0);
    } else {
        // Results other than 0 come here, for example 1602 when the user ended the installation.
        // The code is passed on as a number, so the task keeps the installer's own result.
        Task_AddErrorCode(task, (int32_t)code, "MsiError_Install");
        // Without an installer the refusal must stay a failure whatever
        // the definition maps the code to.
        if (!MSInstaller_IsServiceAvailable(handler->Runner)) {
            Task_Print(task, "Windows Installer packages cannot be installed on this platform (%s)",
                       handler->PackagePath);
            Task_AddError(task, "Platform_Error_NotSupported");
        }
    }
    // Both outcomes end here. The errors have to be added before this call, as the task is
    // finished afterwards and later notifications return early.
    return Task_Complete(task, NULL);
}
