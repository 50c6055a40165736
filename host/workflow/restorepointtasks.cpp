// restorepointtasks.cpp - RestorePointSet and RestorePointRemove over the
// restore service table, and the production table of this platform.
#include "workflow/restorepointtasks.h"

#include <string.h>

#include "core/text.h"
#include "core/utf16.h"
#include "platform/platform.h"
#include "runtime/notification.h"
#include "workflow/filetasks-private.h"
#include "workflow/queue.h"

// Runs two workflow tasks that open, close and delete system restore points through a replaceable
// table of service calls. Each task's handler gives its worker three steps: a start check that
// reads the arguments into the handler, a work step that calls the service, and a completion that
// reports the outcome from the fields the work filled in. The set task goes further: its
// completion starts a queue of actions, and the point stays open until the task's "Complete"
// notification arrives and an observer ends or cancels it. The Began flag ties these two halves
// together, so it must be set and cleared exactly once per point.
#define RESTOREPOINT_NAMESIZE 320

// --- Service -----------------------------------------------------------------------

// No System Restore exists on this platform: every call finds no service.
static int32_t RestoreService_MissingSet(void *context, const RestorePointInfo *info,
                                         RestorePointStatus *status, int32_t *succeeded) {
    (void)context;
    (void)info;
    // Both outputs are filled even though no service exists, so a caller that reads them sees
    // zeros and not leftovers.
    memset(status, 0, sizeof(*status));
    *succeeded = 0;
    return RESTORESERVICE_NOTINSTALLED;
}

static int32_t RestoreService_MissingRemove(void *context, uint32_t sequenceNumber,
                                            uint32_t *result) {
    (void)context;
    (void)sequenceNumber;
    *result = 0;
    return RESTORESERVICE_NOTINSTALLED;
}

static const RestoreService RestoreServiceMissing = {NULL, RestoreService_MissingSet,
                                                     RestoreService_MissingRemove};
// Never null, which is why the tasks call through it unchecked.
static const RestoreService *RestoreServiceCurrent = &RestoreServiceMissing;

// Keeps the address and not a copy, so the table must stay valid for as long as it is installed.
// Null puts the missing-service table back.
int RestoreService_Set(const RestoreService *service) {
    RestoreServiceCurrent = service != NULL ? service : &RestoreServiceMissing;
    return 1;
}

const RestoreService *RestoreService_Get(void) {
    return RestoreServiceCurrent;
}

// The log line of a call that found no service; 1 when there was one.
static int RestoreService_ReportMissing(Task *task, int32_t found) {
    if (found == RESTORESERVICE_NOTINSTALLED)
        Task_Print(task, "System restore not installed");
    else if (found == RESTORESERVICE_NOTFOUND)
        Task_Print(task, "System restore not found");
    // A code other than the three named here logs nothing and also gives 0, so it is handled like
    // an absent service.
    return found == RESTORESERVICE_CALLED;
}

// --- RestorePointSet ---------------------------------------------------------------

struct RestorePointSetTask {
    // Must stay the first member: the handler is obtained by casting the FileTaskBase pointer.
    FileTaskBase Base;
    // Owned by the handler: made in Create, deleted in Destroy, loaded when the worker completes.
    Queue *Actions;
    // UTF-8 text, kept after the begin because the end sends the same description again.
    char Name[RESTOREPOINT_NAMESIZE];
    // Read once at the start, so that the begin and its end use matching event types.
    uint32_t Nested;
    uint32_t Operation;
    // 0 until the service reports success; then the number it returned, which the end passes back
    // to name the point.
    int64_t SequenceNumber;
    // Separates lacking rights, where the actions still run, from a missing argument, where they
    // don't.
    uint32_t NotElevated;
    uint32_t Began;  // the begin was attempted, so an end belongs to it
    // The begin's outcome, written by the work, read on the main thread.
    int32_t Found;
    // Only meaningful when Found says the service was called.
    int32_t Succeeded;
    RestorePointStatus Status;
};

// Builds the request for both halves of a point. Event and type are chosen separately: a cancel is
// not an event of its own but an end whose type is cancelled. For example, a failed task that is
// not nested sends RESTOREPOINT_EVENT_END with RESTOREPOINT_TYPE_CANCELLED and the number its
// begin received.
static void RestorePointSetTask_FillInfo(RestorePointSetTask *handler, int cancel, int end,
                                         RestorePointInfo *info) {
    memset(info, 0, sizeof(*info));
    if (end)
        info->EventType = handler->Nested ? RESTOREPOINT_EVENT_ENDNESTED : RESTOREPOINT_EVENT_END;
    else
        info->EventType =
            handler->Nested ? RESTOREPOINT_EVENT_BEGINNESTED : RESTOREPOINT_EVENT_BEGIN;
    info->RestorePointType = cancel ? RESTOREPOINT_TYPE_CANCELLED : handler->Operation;
    info->SequenceNumber = handler->SequenceNumber;
    StringUtf16_FromUtf8(info->Description, handler->Name, RESTOREPOINT_DESCRIPTIONUNITS);
}

// The outcome of a begin or end, on the main thread: the missing-service
// lines, the new sequence number as "id", or the failure. 1 without error.
static int RestorePointSetTask_Report(RestorePointSetTask *handler, Task *task, int32_t found,
                                      int32_t succeeded, const RestorePointStatus *status) {
    // An absent service is logged but is no failure, so the task goes on without a point.
    if (!RestoreService_ReportMissing(task, found))
        return 1;
    if (succeeded) {
        // An end passes through here too, so a successful one stores its number and fires "id" a
        // second time.
        handler->SequenceNumber = status->SequenceNumber;
        // Whole: a number status is kept as "%g" text, which would round it.
        Dictionary *update = NULL;
        Dictionary_Create(&update);
        DictionaryNode *node = NULL;
        Dictionary_AddInt64(update, "id", status->SequenceNumber, &node);
        Task_FireStatus(task, update);
        Dictionary_Delete(&update);
        return 1;
    }
    // Restore being switched off counts as a normal outcome, like an absent service.
    if (status->Status == RESTOREPOINT_STATUS_DISABLED) {
        Task_Print(task, "System restore is turned off");
        return 1;
    }
    Task_Print(task, "Failed to set restore point (%u)", status->Status);
    // Only the begin's caller turns this 0 into a task error.
    return 0;
}

// Arguments are checked before rights, so a task without a name or actions is refused even when it
// is not elevated.
static int RestorePointSetTask_OnStartCheck(WorkerTask *worker, void *context) {
    RestorePointSetTask *handler = (RestorePointSetTask *)context;
    FileTaskBase *base = &handler->Base;
    FileTask_BeginStart(base);
    // Both flags are cleared ahead of the first return, so no exit leaves values from an earlier
    // start for the completion to read.
    handler->NotElevated = 0;
    handler->Began = 0;
    if (!WorkerTask_RequireArgument(worker, "name") ||
        !WorkerTask_RequireArgument(worker, "actions"))
        return FileTask_Refuse(base);
    uint32_t elevated = 0;
    // A failed query counts as not elevated. Began stays 0 on this path, so neither a begin is
    // reported nor an end sent later.
    if (!Platform_IsElevated(&elevated) || !elevated) {
        // No restore point, but the actions still run.
        handler->NotElevated = 1;
        WorkerTask_SetError(worker, "%s", "Platform_Error_AccessDenied");
        return 0;
    }
    Task_GetStringArgument(base->Task, "name", handler->Name, sizeof(handler->Name));
    handler->Nested = (uint32_t)FileTask_ReadFlag(base->Task, "nested", 0);
    char operation[TASK_TEXTSIZE];
    // Install is the default: a missing operation, or text other than "uninstall" in any letter
    // case, leaves it in place.
    handler->Operation = RESTOREPOINT_TYPE_INSTALL;
    if (Task_GetStringArgument(base->Task, "operation", operation, sizeof(operation)) &&
        String_EqualsNoCase(operation, "uninstall"))
        handler->Operation = RESTOREPOINT_TYPE_UNINSTALL;
    handler->SequenceNumber = 0;
    // Set before the service is called, so an end follows whatever the begin's outcome. If restore
    // is turned off, for instance, the end is still sent, with sequence number 0.
    handler->Began = 1;
    Task_Print(base->Task, "Setting %srestore point - %s (%d)", handler->Nested ? "nested " : "",
               handler->Name, (int)handler->Operation);
    return 1;
}

// Only stores the outcome in the handler; logging and status updates wait for the completion.
static int RestorePointSetTask_OnWork(WorkerTask *worker, void *context) {
    (void)worker;
    RestorePointSetTask *handler = (RestorePointSetTask *)context;
    RestorePointInfo info;
    RestorePointSetTask_FillInfo(handler, 0, 0, &info);
    const RestoreService *service = RestoreService_Get();
    handler->Succeeded = 0;
    memset(&handler->Status, 0, sizeof(handler->Status));
    handler->Found =
        service->SetRestorePoint(service->Context, &info, &handler->Status, &handler->Succeeded);
    return 1;
}

// Sorts the outcomes in order: a task gone or already completed needs nothing, a cancelled or
// refused one completes without its actions, and the rest report the begin and start the queue.
static int RestorePointSetTask_OnComplete(WorkerTask *worker, void *context) {
    RestorePointSetTask *handler = (RestorePointSetTask *)context;
    Task *task = FileTask_GetLiveTask(&handler->Base);
    if (task == NULL || Task_IsCompleted(task))
        return 1;
    // Began is left as it is, so a point already begun is still closed when the "Complete"
    // notification comes.
    if (Task_IsCancelled(task))
        return Task_Complete(task, NULL);
    if (handler->Base.Refused && !handler->NotElevated) {
        char error[WORKERTASK_ERRORSIZE];
        if (WorkerTask_GetError(worker, error))
            Task_AddError(task, "%s", error);
        return Task_Complete(task, NULL);
    }
    // Without a begin, Found and Status hold nothing from this run, so they must not be reported.
    if (handler->Began && !RestorePointSetTask_Report(handler, task, handler->Found,
                                                      handler->Succeeded, &handler->Status))
        WorkerTask_SetError(worker, "%s", "RestorePoint_Error_Set");
    // Carries over either the access error from the start check or the set error from just above.
    // Neither stops the actions.
    char error[WORKERTASK_ERRORSIZE];
    if (WorkerTask_GetError(worker, error))
        Task_AddError(task, "%s", error);
    // The actions run even without a restore point; the queue completes
    // the task when they are done.
    Queue_LoadActions(handler->Actions);
    return Queue_FireStart(handler->Actions);
}

// Ends the point once the task completed, cancelling it when the task
// did not succeed.
static int RestorePointSetTask_OnTaskComplete(void *context, const char *type, const char *name,
                                              const char *sender, Dictionary *info) {
    (void)type;
    (void)name;
    (void)sender;
    RestorePointSetTask *handler = (RestorePointSetTask *)context;
    CLASS_CHECK(handler, RESTOREPOINTSETTASK_MAGIC);
    Task *task = FileTask_GetLiveTask(&handler->Base);
    if (task == NULL || !handler->Began)
        return 1;
    // Cleared before the service call and the completion below, so a repeated notification cannot
    // end the same point twice.
    handler->Began = 0;
    // Missing info or a missing "successful" entry counts as failure, and the point is cancelled.
    int32_t successful = 0;
    if (info == NULL || !Dictionary_GetBoolean(info, "successful", &successful))
        successful = 0;
    int cancel = !successful;
    RestorePointInfo point;
    RestorePointSetTask_FillInfo(handler, cancel, 1, &point);
    Task_Print(task, "%s %srestore point - %s (%lld)", cancel ? "Canceling" : "Ending",
               handler->Nested ? "nested " : "", handler->Name, (long long)handler->SequenceNumber);
    // Called directly and not through the worker, so this callback lasts as long as the service
    // takes.
    const RestoreService *service = RestoreService_Get();
    RestorePointStatus status;
    memset(&status, 0, sizeof(status));
    int32_t succeeded = 0;
    int32_t found = service->SetRestorePoint(service->Context, &point, &status, &succeeded);
    // The result is dropped: a failed end is logged but adds no error to the task.
    RestorePointSetTask_Report(handler, task, found, succeeded, &status);
    return Task_Complete(task, NULL);
}

const TaskInterface RestorePointSetTaskInterface = {
    "RestorePointSet",
    RestorePointSetTask_Create,  // Create
    Class_RetainCallback,        // Retain
    Class_ReleaseCallback,       // Release
};

int RestorePointSetTask_Create(void **instance, Task *task) {
    CLASS_CHECK_OUT(instance);
    FileTaskBase *base = NULL;
    // The size is that of the whole handler, not of the base, since the fields after Base live in
    // the same block.
    FileTask_Begin(&base, (int32_t)sizeof(RestorePointSetTask), RESTOREPOINTSETTASK_MAGIC,
                   (ClassDeleteFunction)RestorePointSetTask_Destroy, task);
    RestorePointSetTask *handler = (RestorePointSetTask *)base;
    // Made before subscribing, because the callbacks bound there use the queue.
    Queue_CreateAttached(&handler->Actions, task);
    RestorePointSetTask_Subscribe(handler);
    *instance = base;
    return 1;
}

int RestorePointSetTask_Subscribe(RestorePointSetTask *handler) {
    CLASS_CHECK(handler, RESTOREPOINTSETTASK_MAGIC);
    // Filtered by the task's id, so other tasks' completions don't reach this handler.
    NotificationCenter_AddInstanceObserver("Task", "Complete", handler->Base.TaskId, handler,
                                           RestorePointSetTask_OnTaskComplete);
    return FileTask_BindWorker(&handler->Base, RestorePointSetTask_OnStartCheck,
                               RestorePointSetTask_OnWork, RestorePointSetTask_OnComplete);
}

int RestorePointSetTask_Unsubscribe(RestorePointSetTask *handler) {
    CLASS_CHECK(handler, RESTOREPOINTSETTASK_MAGIC);
    // Takes the same type, name, id, handler and function as the registration, so that exactly
    // that observer is removed.
    NotificationCenter_RemoveInstanceObserver("Task", "Complete", handler->Base.TaskId, handler,
                                              RestorePointSetTask_OnTaskComplete);
    return FileTask_ReleaseWorker(&handler->Base);
}

int RestorePointSetTask_Destroy(RestorePointSetTask **handle) {
    CLASS_CHECK_HANDLE(handle, RESTOREPOINTSETTASK_MAGIC);
    RestorePointSetTask *handler = *handle;
    // Comes before the queue is deleted, so no callback can reach a freed queue.
    RestorePointSetTask_Unsubscribe(handler);
    if (handler->Actions != NULL)
        Queue_Delete(&handler->Actions);
    return FileTask_End(handle, (int32_t)sizeof(RestorePointSetTask));
}

// --- RestorePointRemove ------------------------------------------------------------

struct RestorePointRemoveTask {
    // First member for the same reason as in the set handler: Create casts the base pointer.
    FileTaskBase Base;
    // Held as the number argument arrives; the work step narrows it to 32 bits.
    double Id;
    int32_t Found;
    // The service's own code, where 0 means the point was removed.
    uint32_t Result;
};

static int RestorePointRemoveTask_OnStartCheck(WorkerTask *worker, void *context) {
    RestorePointRemoveTask *handler = (RestorePointRemoveTask *)context;
    FileTaskBase *base = &handler->Base;
    FileTask_BeginStart(base);
    if (!WorkerTask_RequireArgument(worker, "id"))
        return FileTask_Refuse(base);
    handler->Id = 0;
    Task_GetNumberArgument(base->Task, "id", &handler->Id);
    Task_Print(base->Task, "Removing restore point %.0f", handler->Id);
    return 1;
}

static int RestorePointRemoveTask_OnWork(WorkerTask *worker, void *context) {
    (void)worker;
    RestorePointRemoveTask *handler = (RestorePointRemoveTask *)context;
    // The system's ids are unsigned 32-bit: anything else is cut to 32 bits.
    double id = handler->Id;
    // Converting a double that is out of the target's range is undefined, hence the two guarded
    // casts. 17.9 becomes 17, and -1 goes through int32_t to become 4294967295. Values outside
    // both ranges, such as 5000000000 or NaN, stay 0.
    uint32_t sequence = 0;
    if (id >= 0 && id < 4294967296.0)
        sequence = (uint32_t)id;
    else if (id < 0 && id >= -2147483648.0)
        sequence = (uint32_t)(int32_t)id;
    const RestoreService *service = RestoreService_Get();
    handler->Result = 0;
    handler->Found = service->RemoveRestorePoint(service->Context, sequence, &handler->Result);
    return 1;
}

static int RestorePointRemoveTask_OnComplete(WorkerTask *worker, void *context) {
    RestorePointRemoveTask *handler = (RestorePointRemoveTask *)context;
    Task *task = FileTask_GetLiveTask(&handler->Base);
    if (task == NULL || Task_IsCompleted(task))
        return 1;
    // The order matters: a cancelled or refused task stops the test before Found is looked at, so
    // no service line is logged for it. An absent service is logged but sets no error.
    if (!Task_IsCancelled(task) && !handler->Base.Refused &&
        RestoreService_ReportMissing(task, handler->Found) && handler->Result != 0) {
        Task_Print(task, "Failed to remove restore point (%d)", (int)handler->Result);
        WorkerTask_SetError(worker, "%s", "RestorePoint_Error_Remove");
    }
    return FileTask_Finish(&handler->Base, NULL);
}

const TaskInterface RestorePointRemoveTaskInterface = {
    "RestorePointRemove",
    RestorePointRemoveTask_Create,  // Create
    Class_RetainCallback,           // Retain
    Class_ReleaseCallback,          // Release
};

int RestorePointRemoveTask_Create(void **instance, Task *task) {
    CLASS_CHECK_OUT(instance);
    FileTaskBase *base = NULL;
    FileTask_Begin(&base, (int32_t)sizeof(RestorePointRemoveTask), RESTOREPOINTREMOVETASK_MAGIC,
                   (ClassDeleteFunction)RestorePointRemoveTask_Destroy, task);
    RestorePointRemoveTask_Subscribe((RestorePointRemoveTask *)base);
    *instance = base;
    return 1;
}

int RestorePointRemoveTask_Subscribe(RestorePointRemoveTask *handler) {
    CLASS_CHECK(handler, RESTOREPOINTREMOVETASK_MAGIC);
    return FileTask_BindWorker(&handler->Base, RestorePointRemoveTask_OnStartCheck,
                               RestorePointRemoveTask_OnWork, RestorePointRemoveTask_OnComplete);
}

int RestorePointRemoveTask_Unsubscribe(RestorePointRemoveTask *handler) {
    CLASS_CHECK(handler, RESTOREPOINTREMOVETASK_MAGIC);
    return FileTask_ReleaseWorker(&handler->Base);
}

int RestorePointRemoveTask_Destroy(RestorePointRemoveTask **handle) {
    CLASS_CHECK_HANDLE(handle, RESTOREPOINTREMOVETASK_MAGIC);
    // The worker is released first, while the handler its callbacks use still exists.
    RestorePointRemoveTask_Unsubscribe(*handle);
    return FileTask_End(handle, (int32_t)sizeof(RestorePointRemoveTask));
}
