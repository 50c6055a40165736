// repositorytask.cpp - the repository task types: RepositorySync,
// RepositoryCheck and RepositoryErase (one handler driving a Repository)
// and RepositoryFileCheck (a worker-based walk of an installed tree).
#include "workflow/repositorytask.h"

#include <string.h>

#include "core/dictionary.h"
#include "core/text.h"
#include "core/ticks.h"
#include "docs/json.h"
#include "platform/filequery.h"
#include "platform/path.h"
#include "platform/platform.h"
#include "runtime/eventqueue.h"
#include "runtime/notification.h"
#include "workflow/analytics.h"
#include "workflow/filetasks-private.h"
#include "workflow/workflowapp.h"

// Observer callbacks receive their handler as a bare void pointer, so they test the class magic
// straight after the cast, before any field is used.
#define REPOSITORYTASK_CHECK(handler) CLASS_CHECK((handler), REPOSITORYTASK_MAGIC)
// Seconds between two unforced status reports.
#define REPOSITORYTASK_STATUSINTERVAL 1.0
#define REPOSITORYTASK_URLSIZE 2048
#define REPOSITORYFILECHECK_MESSAGESIZE 1024

// The shared handler of a sync, check or erase run. OnStart configures the Repository and sets its
// first phase, OnTick drives it, and OnStateChange picks the next step whenever a phase ends. Once
// ticking has begun, code that wants the run over calls Repository_Shutdown and leaves completion
// to the tick that finds the shutdown complete. Only a start refused before ticking, or a cancel
// while not ticking, completes the task directly.
struct RepositoryTask {
    ClassHeader Class;
    struct Task *Task;  // not retained: the task owns the handler
    struct Repository *Repository;
    Dictionary *StatusScratch;  // refilled for every report, cleared after it
    Dictionary *LastStatus;     // the last report; its change callbacks set StatusChanged
    uint32_t StatusChanged;
    // Tick time in seconds before which an unforced report is skipped; set to the current time at
    // start, so the first tick reports at once.
    double NextStatusTime;
    // Own copy of the repository's instance id, filled in Subscribe: observers are added and
    // removed under it, and status, up-to-date and shutdown notifications are fired with it.
    char RepositoryId[CLASS_INSTANCEIDSIZE];
    uint32_t Ticking;   // the per-tick observer is registered
    uint32_t Finished;  // the task was completed from the tick
    // Check, Repair and Erase are derived anew at each start from the task type and arguments.
    // Erase replaces the refresh; the other two are consulted once a refresh has ended.
    uint32_t Check;
    uint32_t Repair;
    uint32_t Erase;
    // The refresh ended without a catalog: the run never learnt what is
    // published, so it must not end as a success.
    uint32_t NoCatalog;
};

static int RepositoryTask_OnStart(void *context, const char *type, const char *name,
                                  const char *sender, Dictionary *info);
static int RepositoryTask_OnCancel(void *context, const char *type, const char *name,
                                   const char *sender, Dictionary *info);
static int RepositoryTask_OnComplete(void *context, const char *type, const char *name,
                                     const char *sender, Dictionary *info);
static int RepositoryTask_OnPause(void *context, const char *type, const char *name,
                                  const char *sender, Dictionary *info);
static int RepositoryTask_OnResume(void *context, const char *type, const char *name,
                                   const char *sender, Dictionary *info);
static int RepositoryTask_OnRepositoryStatus(void *context, const char *type, const char *name,
                                             const char *sender, Dictionary *info);
static int RepositoryTask_OnTick(void *context, const char *type, const char *name,
                                 const char *sender, Dictionary *info);

// The three records differ in the type name alone. RepositoryTask_Create does not look at it;
// OnStart reads it back through Task_GetType, so the mode is settled at start and not at creation.
const TaskInterface RepositorySyncTaskInterface = {
    "RepositorySync",
    RepositoryTask_Create,  // Create
    Class_RetainCallback,   // Retain
    Class_ReleaseCallback,  // Release
};

const TaskInterface RepositoryCheckTaskInterface = {
    "RepositoryCheck",
    RepositoryTask_Create,  // Create: the type name makes it check only
    Class_RetainCallback,   // Retain
    Class_ReleaseCallback,  // Release
};

const TaskInterface RepositoryEraseTaskInterface = {
    "RepositoryErase",
    RepositoryTask_Create,  // Create: the type name makes it erase
    Class_RetainCallback,   // Retain
    Class_ReleaseCallback,  // Release
};

// Names of the repository's error sources 1 to 9, for the error ids.
static const char *const RepositoryTask_ErrorSourceNames[] = {
    "Catalog",  // 0: no error recorded; the catalog is what was missing
    "Alias",         "Catalog",      "LocalMetafile",  "RemoteMetafile", "LocalStorage",
    "RemoteStorage", "DeltaStorage", "PendingStorage", "Config",
};

// The instance id under which the task's observers and the tick observer are registered, so a
// handler hears its own task and no other.
static const char *RepositoryTask_TaskId(RepositoryTask *handler) {
    return handler->Task->Class.InstanceId;
}

// This and the next two callbacks watch LastStatus for removals, key changes and value changes.
// All raise the same flag, which UpdateStatus tests after copying a new report in and clears once
// it has fired.
static void RepositoryTask_OnStatusRemoved(Dictionary *, DictionaryNode *, void *context,
                                           const char *) {
    ((RepositoryTask *)context)->StatusChanged = 1;
}

static void RepositoryTask_OnStatusKey(Dictionary *, DictionaryNode *, void *context, const char *,
                                       const char *) {
    ((RepositoryTask *)context)->StatusChanged = 1;
}

static void RepositoryTask_OnStatusValue(Dictionary *, DictionaryNode *, void *context,
                                         const char *, const char *, int32_t) {
    ((RepositoryTask *)context)->StatusChanged = 1;
}

// May be called repeatedly: OnTick, OnComplete and Unsubscribe all come here, and the Ticking flag
// lets only the first call after a start remove the observer.
static void RepositoryTask_StopTicking(RepositoryTask *handler) {
    if (!handler->Ticking)
        return;
    handler->Ticking = 0;
    NotificationCenter_RemoveProcessObserver(RepositoryTask_TaskId(handler), handler,
                                             RepositoryTask_OnTick);
}

// ---------------------------------------------------------------------------
// Lifecycle

int RepositoryTask_Create(void **instance, Task *task) {
    CLASS_CHECK_OUT(instance);
    CLASS_CHECK(task, TASK_MAGIC);
    *instance = NULL;
    RepositoryTask *handler = (RepositoryTask *)MEMORY_ALLOC(sizeof(RepositoryTask), MEMORY_HEAP);
    Class_Begin(handler, REPOSITORYTASK_MAGIC, RepositoryTask_Destroy);
    handler->Task = task;
    // Subscribe reads the task's instance id and sets its delayed cancel, so handler->Task must be
    // assigned before this call.
    RepositoryTask_Subscribe(handler);
    *instance = handler;
    return 1;
}

// Builds what the handler owns (repository, two dictionaries) and then registers the observers.
// The order matters: the repository id must be copied before the "Repository" observers can be
// registered under it, and the dictionaries exist before any notification can lead to a report.
int RepositoryTask_Subscribe(RepositoryTask *handler) {
    REPOSITORYTASK_CHECK(handler);
    Repository_Create(&handler->Repository);
    Repository_SetStateCallback(handler->Repository, handler, RepositoryTask_OnStateChange);
    Config *config = NULL;
    // Without an application config the repository is simply left without one; creation still
    // succeeds.
    if (WorkflowApp_GetConfig(&config))
        Repository_SetConfig(handler->Repository, config);
    Class_CopyInstanceId(handler->Repository, handler->RepositoryId,
                         (int32_t)sizeof(handler->RepositoryId));
    // Cancelling fires "Task"/"Cancel"; the handler ends the task itself.
    Task_SetDelayedCancel(handler->Task, 1);
    // The application's LocalLimit and RemoteLimit apply to every repository.
    MeterRW *meter = NULL, *limiter = NULL;
    // A limiter the application does not provide, or a meter the repository does not have, leaves
    // that direction without a parent meter. Local and remote are tested separately, so one can be
    // limited without the other.
    if (WorkflowApp_GetLocalLimiter(&limiter) &&
        Repository_GetLocalMeter(handler->Repository, &meter) && meter != NULL)
        MeterRW_SetParent(meter, limiter);
    if (WorkflowApp_GetRemoteLimiter(&limiter) &&
        Repository_GetRemoteMeter(handler->Repository, &meter) && meter != NULL)
        MeterRW_SetParent(meter, limiter);
    Dictionary_Create(&handler->LastStatus);
    Dictionary_SetRemoveCallback(handler->LastStatus, handler, RepositoryTask_OnStatusRemoved);
    Dictionary_SetKeyCallback(handler->LastStatus, handler, RepositoryTask_OnStatusKey);
    Dictionary_SetValueCallback(handler->LastStatus, handler, RepositoryTask_OnStatusValue);
    Dictionary_Create(&handler->StatusScratch);
    const char *task = RepositoryTask_TaskId(handler);
    NotificationCenter_AddInstanceObserver("Task", "Start", task, handler, RepositoryTask_OnStart);
    NotificationCenter_AddInstanceObserver("Task", "Cancel", task, handler,
                                           RepositoryTask_OnCancel);
    NotificationCenter_AddInstanceObserver("Task", "Complete", task, handler,
                                           RepositoryTask_OnComplete);
    NotificationCenter_AddInstanceObserver("Task", "Pause", task, handler, RepositoryTask_OnPause);
    NotificationCenter_AddInstanceObserver("Task", "Resume", task, handler,
                                           RepositoryTask_OnResume);
    // Pause and Resume are observed under two names, the task's and the repository's, with the
    // same callbacks. Each pair of registrations needs its own removal in Unsubscribe.
    const char *repo = handler->RepositoryId;
    NotificationCenter_AddInstanceObserver("Repository", "Pause", repo, handler,
                                           RepositoryTask_OnPause);
    NotificationCenter_AddInstanceObserver("Repository", "Resume", repo, handler,
                                           RepositoryTask_OnResume);
    NotificationCenter_AddInstanceObserver("Repository", "Status", repo, handler,
                                           RepositoryTask_OnRepositoryStatus);
    return 1;
}

// Undoes Subscribe. The tick and the observers go first, so no notification can reach the handler
// while its repository and dictionaries are being deleted. Every AddInstanceObserver in Subscribe
// needs a removal here with the same type, name, id, handler and callback.
int RepositoryTask_Unsubscribe(RepositoryTask *handler) {
    REPOSITORYTASK_CHECK(handler);
    RepositoryTask_StopTicking(handler);
    const char *task = RepositoryTask_TaskId(handler);
    NotificationCenter_RemoveInstanceObserver("Task", "Start", task, handler,
                                              RepositoryTask_OnStart);
    NotificationCenter_RemoveInstanceObserver("Task", "Cancel", task, handler,
                                              RepositoryTask_OnCancel);
    NotificationCenter_RemoveInstanceObserver("Task", "Complete", task, handler,
                                              RepositoryTask_OnComplete);
    NotificationCenter_RemoveInstanceObserver("Task", "Pause", task, handler,
                                              RepositoryTask_OnPause);
    NotificationCenter_RemoveInstanceObserver("Task", "Resume", task, handler,
                                              RepositoryTask_OnResume);
    const char *repo = handler->RepositoryId;
    NotificationCenter_RemoveInstanceObserver("Repository", "Pause", repo, handler,
                                              RepositoryTask_OnPause);
    NotificationCenter_RemoveInstanceObserver("Repository", "Resume", repo, handler,
                                              RepositoryTask_OnResume);
    NotificationCenter_RemoveInstanceObserver("Repository", "Status", repo, handler,
                                              RepositoryTask_OnRepositoryStatus);
    NotificationCenter_AssertInstance(handler);
    if (handler->Repository != NULL) {
        // Cleared before the delete, so a state change during the repository's teardown cannot
        // call back into a handler that is itself being taken down.
        Repository_SetStateCallback(handler->Repository, NULL, NULL);
        Repository_Delete(&handler->Repository);
    }
    if (handler->StatusScratch != NULL)
        Dictionary_Delete(&handler->StatusScratch);
    if (handler->LastStatus != NULL) {
        // Deleting the dictionary with these callbacks still set could call back into the handler,
        // so they are detached first.
        Dictionary_SetRemoveCallback(handler->LastStatus, NULL, NULL);
        Dictionary_SetKeyCallback(handler->LastStatus, NULL, NULL);
        Dictionary_SetValueCallback(handler->LastStatus, NULL, NULL);
        Dictionary_Delete(&handler->LastStatus);
    }
    return 1;
}

// Unsubscribes while the handler's fields are still usable, then lets Class_End finish the object
// and clear up its memory.
int RepositoryTask_Destroy(void **handle, uint32_t memoryFlags) {
    CLASS_CHECK_HANDLE(handle, REPOSITORYTASK_MAGIC);
    RepositoryTask_Unsubscribe((RepositoryTask *)*handle);
    return Class_End(handle, sizeof(RepositoryTask), memoryFlags, __FILE__, __LINE__);
}

// Hands out the handler's own pointer without retaining it here; Unsubscribe deletes the
// repository, so the pointer must not be used beyond that. Returns 0 when there is no repository.
int RepositoryTask_GetRepository(RepositoryTask *handler, Repository **repo) {
    REPOSITORYTASK_CHECK(handler);
    CLASS_CHECK_OUT(repo);
    *repo = handler->Repository;
    return *repo != NULL;
}

// ---------------------------------------------------------------------------
// Status

static int RepositoryTask_UpdateStatus(RepositoryTask *handler, int forced) {
    const double now = Time_GetTickSeconds();
    if (!forced && now < handler->NextStatusTime)
        return 1;
    Dictionary *scratch = handler->StatusScratch;
    Dictionary_SetString(scratch, "task", "%s", RepositoryTask_TaskId(handler));
    Repository_GetStatistics(handler->Repository, scratch);
    int32_t total = 0, complete = 0, masked = 0;
    Repository_GetPiecesTotal(handler->Repository, &total);
    Repository_GetPiecesComplete(handler->Repository, &complete);
    Repository_GetPiecesMasked(handler->Repository, &masked);
    // Masked pieces do not count as work to do. The values are widened before subtracting so the
    // difference cannot overflow 32 bits. With 200 total, 50 masked and 75 complete, wanted is 150
    // and progress 0.5.
    int64_t wanted = (int64_t)total - (int64_t)masked;
    if (wanted < 0)
        wanted = 0;
    // Used when no piece is wanted, which also avoids a division by zero: 0.0 while running, 1.0
    // in the final report. With pieces wanted, even the final report keeps the real ratio, so a
    // run cut short at 75 of 150 ends on 0.5.
    double progress = forced ? 1.0 : 0.0;
    if (wanted >= 1)
        progress = (double)complete / (double)wanted;
    Dictionary_SetFloat64(scratch, "progress", progress);
    // LastStatus is kept between reports so that this copy can show what differs; an identical
    // report leaves StatusChanged at 0 and nothing is fired.
    Dictionary_Copy(handler->LastStatus, scratch, NULL, NULL);
    if (handler->StatusChanged) {
        Repository_FireStatus(handler->RepositoryId, handler->LastStatus);
        handler->StatusChanged = 0;
    }
    // After a report at 10.0 the ticks before 11.0 return early, whether or not that report was
    // fired.
    handler->NextStatusTime = now + REPOSITORYTASK_STATUSINTERVAL;
    Dictionary_Clear(scratch);
    return 1;
}

static int RepositoryTask_OnRepositoryStatus(void *context, const char *, const char *,
                                             const char *, Dictionary *info) {
    RepositoryTask *handler = (RepositoryTask *)context;
    REPOSITORYTASK_CHECK(handler);
    // Reports that arrive after completion are dropped, which is why OnTick sends its final one
    // before Task_Complete.
    if (info == NULL || Task_IsCompleted(handler->Task))
        return 1;
    return Task_FireStatus(handler->Task, info);
}

// ---------------------------------------------------------------------------
// Start, ticks and the end

static int RepositoryTask_ReadFlag(Task *task, const char *name, int32_t byDefault) {
    int32_t flag = 0;
    if (!Task_GetBooleanArgument(task, name, &flag))
        return byDefault;
    return flag != 0;
}

// A path or URL the repository reads must not be cut on expansion.
static int RepositoryTask_CheckTexts(Task *task) {
    // Only arguments that are present are tested. The expanded text is thrown away: the call
    // serves to learn whether it fits the buffer.
    static const char *const names[] = {"metafile", "alias", "catalog"};
    char text[REPOSITORYTASK_URLSIZE];
    for (const char *name : names)
        if (Task_HasArgument(task, name) &&
            !Task_GetPathArgument(task, name, text, (int32_t)sizeof(text)))
            return 0;
    return 1;
}

// Reads the mode, begins ticking, configures the repository and requests its first phase. Nothing
// waits here: the work happens in later ticks, and the task is completed from OnTick unless the
// arguments are refused below.
static int RepositoryTask_OnStart(void *context, const char *, const char *, const char *,
                                  Dictionary *) {
    RepositoryTask *handler = (RepositoryTask *)context;
    REPOSITORYTASK_CHECK(handler);
    Task *task = handler->Task;
    const char *type = "";
    Task_GetType(task, &type);
    handler->Erase = (uint32_t)String_EqualsNoCase(type, "RepositoryErase");
    // A "check" argument turns any of the types into a check run, so a RepositorySync with check
    // set behaves like a RepositoryCheck once its refresh has ended.
    handler->Check = (uint32_t)(String_EqualsNoCase(type, "RepositoryCheck") ||
                                RepositoryTask_ReadFlag(task, "check", 0));
    handler->Repair = (uint32_t)RepositoryTask_ReadFlag(task, "repair", 0);
    // Left over from an earlier run, Finished would make OnTick return at once and NoCatalog would
    // add an error to a run that had a catalog.
    handler->Finished = 0;
    handler->NoCatalog = 0;
    // Refused before ticking begins, so no tick would ever end the task; it is completed here.
    if (!RepositoryTask_CheckTexts(task))
        return Task_Complete(task, NULL);
    // Ticking must begin before the configuration is tried: when that fails, only the tick can see
    // the shutdown complete, add the error and end the task.
    handler->Ticking = 1;
    NotificationCenter_AddProcessObserver(RepositoryTask_TaskId(handler), handler,
                                          RepositoryTask_OnTick);
    handler->NextStatusTime = Time_GetTickSeconds();
    Dictionary *definition = NULL, *copy = NULL;
    // Arguments are expanded in a copy, so the task's definition keeps its unexpanded text. The
    // copy is needed only during Repository_Configure and is deleted on both outcomes.
    Dictionary_Create(&copy);
    if (Task_GetDefinition(task, &definition) && definition != NULL)
        Dictionary_Copy(copy, definition, NULL, NULL);
    Task_ExpandDictionary(task, copy);
    int configured = Repository_Configure(handler->Repository, copy);
    Dictionary_Delete(&copy);
    if (!configured) {
        // The tick ends the task with the configuration error.
        Repository_Shutdown(handler->Repository);
        return 1;
    }
    Repository_ResetStatistics(handler->Repository);
    Repository_SetActive(handler->Repository, 1);
    // One phase is requested per start. Its end is reported to OnStateChange, which shuts the
    // repository down after an erase and chooses the next step after a refresh.
    if (handler->Erase)
        Repository_SetErase(handler->Repository, 1);
    else
        Repository_SetRefresh(handler->Repository, 1);
    return 1;
}

// Adds the error id of the repository's last error source: always for a
// configuration error, and for any source when the refresh ended without a
// catalog (the run never reached what is published).
static void RepositoryTask_AddSourceError(RepositoryTask *handler) {
    int32_t source = 0, index = 0, type = 0;
    uint32_t code = 0, codeEx = 0;
    Repository_GetLastError(handler->Repository, &source, &index, &type, &code, &codeEx);
    // A source recorded in a run that did get its catalog adds no error here, unless it is the
    // configuration. Source 3, for example, gives "Repository_ErrorSource_LocalMetafile" after a
    // refresh without a catalog and nothing after one with it.
    if (source != REPOSITORY_ERRORSOURCE_CONFIGURATION && !handler->NoCatalog)
        return;
    // Keeps the index inside the names table; a value out of range falls back to entry 0. A new
    // error source needs a name in the table at its own number.
    if (source < 0 || source > REPOSITORY_ERRORSOURCE_CONFIGURATION)
        source = 0;
    if (handler->NoCatalog && source != REPOSITORY_ERRORSOURCE_CONFIGURATION)
        Task_Print(handler->Task, "Refresh ended without a catalog (error source %d)", source);
    Task_AddError(handler->Task, "Repository_ErrorSource_%s",
                  RepositoryTask_ErrorSourceNames[source]);
}

// Drives the repository and is the normal end of a run. Until the shutdown is complete, each call
// ticks the repository and offers a status report.
static int RepositoryTask_OnTick(void *context, const char *, const char *, const char *,
                                 Dictionary *) {
    RepositoryTask *handler = (RepositoryTask *)context;
    REPOSITORYTASK_CHECK(handler);
    if (!handler->Ticking || handler->Finished)
        return 1;
    Repository_Tick(handler->Repository);
    if (!Repository_IsShutdownComplete(handler->Repository))
        return RepositoryTask_UpdateStatus(handler, 0);
    // The order of the ending counts. The error must be on the task before it completes, the last
    // status must go out while the task still accepts it, and Ticking and Finished are settled
    // before Task_Complete, so whatever that call sets off finds the handler already stopped.
    RepositoryTask_AddSourceError(handler);
    RepositoryTask_StopTicking(handler);
    RepositoryTask_UpdateStatus(handler, 1);
    Repository_FireShutdown(handler->RepositoryId);
    handler->Finished = 1;
    return Task_Complete(handler->Task, NULL);
}

// Decides what follows a refresh: shut down, or synchronise. OnStateChange calls it directly for a
// repair and otherwise hands it to Task_RunSubAction as the callback.
static int RepositoryTask_Synchronize(Task *task, void *context, Dictionary *result) {
    (void)task, (void)result;
    RepositoryTask *handler = (RepositoryTask *)context;
    REPOSITORYTASK_CHECK(handler);
    Repository *repo = handler->Repository;
    // Read afresh instead of being passed on from OnStateChange, so the decision rests on the
    // state at the time of this call.
    const uint32_t state = Repository_GetStateFlags(repo);
    const uint32_t outOfDate = REPOSITORY_STATEFLAG_NOLOCALID | REPOSITORY_STATEFLAG_OUTOFDATE;
    // Check is tested first and so wins over Repair: with both set nothing is synchronised.
    // Without either, an up-to-date repository is shut down, while a missing local id or an
    // outdated one goes on to synchronise. Repair goes on even when up to date.
    if (handler->Check || (!handler->Repair && (state & outOfDate) == 0))
        return Repository_Shutdown(repo);
    // A repair switches off both deltas and the mask; an ordinary install or update allows both.
    Repository_SetAllowDelta(repo, !handler->Repair);
    Repository_SetUseMask(repo, !handler->Repair);
    return Repository_SetSynchronize(repo, 1);
}

// A stall is worth knowing about where the installation is watched: the
// analytics event carries the expanded arguments and the status (secrets
// are hidden by the service before the event is queued).
static void RepositoryTask_ReportStall(Task *task) {
    Dictionary *definition = NULL;
    Dictionary *status = NULL;
    // Either call may leave its pointer NULL; the event then carries an empty dictionary for that
    // part.
    Task_GetDefinition(task, &definition);
    Task_GetStatus(task, &status);
    Dictionary *event = NULL;
    Dictionary_Create(&event);
    // "arguments" and "status" are created inside the event and filled in place, so deleting the
    // event is the only clean-up. Expansion works on the copied arguments, not on the task's
    // definition.
    Dictionary *arguments = NULL;
    Dictionary_SetDictionary(event, "arguments", NULL, &arguments);
    if (definition != NULL)
        Dictionary_Copy(arguments, definition, NULL, NULL);
    Task_ExpandDictionary(task, arguments);
    Dictionary *copy = NULL;
    Dictionary_SetDictionary(event, "status", NULL, &copy);
    if (status != NULL)
        Dictionary_Copy(copy, status, NULL, NULL);
    Analytics_SendEvent("RepositorySyncStalled", event);
    Dictionary_Delete(&event);
}

// Compares the old and new flags and acts on changes only: a phase has ended when its flag was set
// before and is clear now. The tests are separate because a single call can carry several changes.
void RepositoryTask_OnStateChange(Repository *repo, void *context, uint32_t oldStateFlags,
                                  uint32_t newStateFlags) {
    RepositoryTask *handler = (RepositoryTask *)context;
    REPOSITORYTASK_CHECK(handler);
    // During a shutdown, phases may end too; without this return the end of a refresh could start
    // a synchronisation while the run is being wound up.
    if (Repository_GetActionFlags(repo) & REPOSITORY_ACTIONFLAG_SHUTDOWN)
        return;
    const uint32_t before = oldStateFlags, now = newStateFlags;
    if ((before & REPOSITORY_STATEFLAG_REFRESH) && !(now & REPOSITORY_STATEFLAG_REFRESH)) {
        if (!(now & REPOSITORY_STATEFLAG_CATALOG)) {
            handler->NoCatalog = 1;
            Repository_Shutdown(repo);
            return;
        }
        // A repair needs no verdict on the version, so it skips the branch and the up-to-date
        // notifications and goes straight on.
        if (handler->Repair) {
            RepositoryTask_Synchronize(handler->Task, handler, NULL);
        } else {
            // A missing local id is tested first: with both flags set the branch is "install", not
            // "update".
            const char *branch = "upToDate";
            if (now & REPOSITORY_STATEFLAG_NOLOCALID)
                branch = "install";
            else if (now & REPOSITORY_STATEFLAG_OUTOFDATE)
                branch = "update";
            if (now & (REPOSITORY_STATEFLAG_NOLOCALID | REPOSITORY_STATEFLAG_OUTOFDATE))
                Repository_FireOutOfDate(handler->RepositoryId);
            else
                Repository_FireUpToDate(handler->RepositoryId);
            // The branch runs before anything is synchronised, and in check runs as well;
            // RepositoryTask_Synchronize then decides whether there is work to do.
            Task_RunSubAction(handler->Task, branch, handler, RepositoryTask_Synchronize);
        }
    }
    if ((before & REPOSITORY_STATEFLAG_SYNCHRONIZE) && !(now & REPOSITORY_STATEFLAG_SYNCHRONIZE))
        Repository_Shutdown(repo);
    if ((before & REPOSITORY_STATEFLAG_ERASE) && !(now & REPOSITORY_STATEFLAG_ERASE))
        Repository_Shutdown(repo);
    // Acts when the flag appears, not while it stays set, so a lasting stall is logged and
    // reported once; a new stall after a recovery is reported again.
    if (!(before & REPOSITORY_STATEFLAG_STALLED) && (now & REPOSITORY_STATEFLAG_STALLED)) {
        Task_Print(handler->Task, "Repository stalled");
        RepositoryTask_ReportStall(handler->Task);
    }
}

// Because the task's cancel is delayed, this handler must see that the task ends. It records the
// error at once and, while ticking, leaves the completion to OnTick.
static int RepositoryTask_OnCancel(void *context, const char *, const char *, const char *,
                                   Dictionary *) {
    RepositoryTask *handler = (RepositoryTask *)context;
    REPOSITORYTASK_CHECK(handler);
    Task_AddError(handler->Task, "Task_Error_Cancelled");
    if (!handler->Ticking) {
        // Not running (refused at start): nothing will end the task later.
        if (!Task_IsCompleted(handler->Task))
            Task_Complete(handler->Task, NULL);
        return 1;
    }
    // false: the running phase ends first and the state rules shut down.
    if (RepositoryTask_ReadFlag(handler->Task, "allowPartial", 1))
        Repository_Shutdown(handler->Repository);
    return 1;
}

// Also covers a task completed by something other than the tick; after the normal ending Ticking
// is already 0 and nothing happens.
static int RepositoryTask_OnComplete(void *context, const char *, const char *, const char *,
                                     Dictionary *) {
    RepositoryTask *handler = (RepositoryTask *)context;
    REPOSITORYTASK_CHECK(handler);
    RepositoryTask_StopTicking(handler);
    return 1;
}

// Only the repository is made inactive. The tick observer stays registered, so a shutdown
// requested during a pause can still be noticed.
static int RepositoryTask_OnPause(void *context, const char *, const char *, const char *,
                                  Dictionary *) {
    RepositoryTask *handler = (RepositoryTask *)context;
    REPOSITORYTASK_CHECK(handler);
    return Repository_SetActive(handler->Repository, 0);
}

static int RepositoryTask_OnResume(void *context, const char *, const char *, const char *,
                                   Dictionary *) {
    RepositoryTask *handler = (RepositoryTask *)context;
    REPOSITORYTASK_CHECK(handler);
    return Repository_SetActive(handler->Repository, 1);
}

// ---------------------------------------------------------------------------
// RepositoryFileCheck

const TaskInterface RepositoryFileCheckTaskInterface = {
    "RepositoryFileCheck",
    RepositoryFileCheckTask_Create,  // Create
    Class_RetainCallback,            // Retain
    Class_ReleaseCallback,           // Release
};

// State of one tree check, handed from step to step: OnStartCheck fills the paths and Timestamp,
// the work sets Valid and Message, and OnComplete turns those into the log line and the branch.
// Base must stay the first member, because Create casts the FileTaskBase pointer it gets to this
// type.
struct RepositoryFileCheckTask {
    FileTaskBase Base;
    // Raised by OnCancel and polled by the walk on the worker, so it is touched through
    // interlocked calls only.
    volatile int32_t Cancelled;
    char MetafilePath[FILETASK_PATHSIZE];
    char Path[FILETASK_PATHSIZE];
    uint32_t Timestamp;  // 1: also compare modification times
    // Work results, read on the main thread after the finish.
    uint32_t Valid;
    // The walk's one log line: the task's log is written on the main
    // thread only, so the work leaves it here for the complete callback.
    char Message[REPOSITORYFILECHECK_MESSAGESIZE];
};

// Runs from the event queue for progress posted by the walk. The task may have gone or completed
// in the meantime, in which case the value is dropped.
static int RepositoryFileCheckTask_OnProgressEvent(void *instance, void *payload) {
    RepositoryFileCheckTask *handler = (RepositoryFileCheckTask *)instance;
    CLASS_CHECK(handler, REPOSITORYFILECHECKTASK_MAGIC);
    double progress = 0;
    // The payload is raw bytes; copying them out avoids relying on its alignment for a double.
    memcpy(&progress, payload, sizeof(progress));
    Task *task = FileTask_GetLiveTask(&handler->Base);
    if (task == NULL || Task_IsCompleted(task))
        return 1;
    return Task_SetProgress(task, progress);
}

static int RepositoryFileCheckTask_OnStartCheck(WorkerTask *worker, void *context) {
    (void)worker;
    RepositoryFileCheckTask *handler = (RepositoryFileCheckTask *)context;
    FileTaskBase *base = &handler->Base;
    FileTask_BeginStart(base);
    // Sets the flag back to 0 if an earlier run left it at 1; otherwise that cancel would stop
    // this walk after its first entry.
    Platform_InterlockedCompareExchange(&handler->Cancelled, 0, 1);
    handler->Valid = 0;
    handler->Message[0] = 0;
    if (!FileTask_RequirePath(base, "metafile", handler->MetafilePath))
        return 0;
    if (!FileTask_RequirePath(base, "path", handler->Path))
        return 0;
    // Modification times are compared unless the argument says otherwise.
    handler->Timestamp = (uint32_t)FileTask_ReadFlag(base->Task, "timestamp", 1);
    Task_Print(base->Task, "Checking repository files - %s", handler->Path);
    return 1;
}

// A name that leaves the tree (absolute, a drive, a ".." component) is
// never joined to it.
static int RepositoryFileCheck_IsSafeName(const char *name) {
    if (name[0] == 0 || name[0] == '/' || name[0] == '\\' || strchr(name, ':') != NULL)
        return 0;
    // Goes through the name part by part, with both slashes as separators. "a/../b" is refused
    // because its second part is exactly two dots; "a/..b" passes, that part being three
    // characters long. A trailing slash leaves an empty last part, which ends the loop.
    const char *part = name;
    for (;;) {
        size_t length = strcspn(part, "/\\");
        if (length == 2 && part[0] == '.' && part[1] == '.')
            return 0;
        if (part[length] == 0)
            return 1;
        part += length + 1;
    }
}

// Accepts integers and floats alone, so a size written as text such as "120" makes the entry
// invalid instead of being converted.
static int RepositoryFileCheck_GetNumber(Dictionary *entry, const char *key, double *value) {
    int32_t type = 0;
    if (!Dictionary_GetType(entry, key, &type) ||
        (type != DICTIONARY_TYPE_INT64 && type != DICTIONARY_TYPE_FLOAT64))
        return 0;
    return Dictionary_GetFloat64(entry, key, value);
}

// One entry: 1 when it passes. Fills the message when it fails.
static int RepositoryFileCheck_CheckEntry(RepositoryFileCheckTask *handler, Dictionary *entry) {
    const char *name = NULL;
    double sizeValue = 0, timeValue = 0;
    // Publishers write whole numbers, some with a fraction part (".0").
    // A link entry has no size or time of its own.
    const int link = Dictionary_HasKey(entry, "link");
    if (!Dictionary_GetStringPtr(entry, "name", &name) || name == NULL ||
        (!link && (!RepositoryFileCheck_GetNumber(entry, "size", &sizeValue) ||
                   !RepositoryFileCheck_GetNumber(entry, "mtime", &timeValue)))) {
        // A malformed entry sets a worker error as well as the message, so the task gets an error
        // id. The other failures leave only a message: the check worked, and its answer is
        // "notValid".
        String_Copy(handler->Message, "Invalid metafile format", sizeof(handler->Message));
        WorkerTask_SetError(handler->Base.Worker, "%s", "RepositoryFileCheck_Error_MetaFile");
        return 0;
    }
    // The casts drop any fraction, so 1200.0 in the metafile compares as 1200.
    const int64_t size = (int64_t)sizeValue, mtime = (int64_t)timeValue;
    if (!RepositoryFileCheck_IsSafeName(name)) {
        String_Print(handler->Message, (int32_t)sizeof(handler->Message), "Invalid file name - %s",
                     name);
        return 0;
    }
    char path[FILETASK_PATHSIZE * 2];
    String_Copy(path, handler->Path, (int32_t)sizeof(path));
    Path_Normalize(path, (int32_t)sizeof(path), 1, '/');
    const int32_t used = String_Length(path);
    // The comparison includes equality to keep room for the terminating zero. In a 10-byte buffer
    // with 6 used, a name of 3 fits and one of 4 is refused instead of being cut.
    if (used + String_Length(name) >= (int32_t)sizeof(path)) {
        String_Print(handler->Message, (int32_t)sizeof(handler->Message), "Invalid file name - %s",
                     name);
        return 0;
    }
    // The name is appended directly at the end of the folder text, so the join relies on the
    // normalised path ending in a separator.
    String_Copy(path + used, name, (int32_t)sizeof(path) - used);
    // A link entry is the link itself: its target's size and time are not
    // the entry's.
    if (link) {
        if (File_IsLink(path))
            return 1;
        String_Print(handler->Message, (int32_t)sizeof(handler->Message),
                     "File does not exist - %s", path);
        return 0;
    }
    // A directory standing where the metafile lists a file counts as missing.
    if (!File_Exists(path) || File_IsDirectory(path)) {
        String_Print(handler->Message, (int32_t)sizeof(handler->Message),
                     "File does not exist - %s", path);
        return 0;
    }
    int64_t actual = 0;
    if (!File_GetPathSize(path, &actual) || actual != size) {
        String_Print(handler->Message, (int32_t)sizeof(handler->Message),
                     "File size does not match - %s (%lld:%lld)", path, (long long)size,
                     (long long)actual);
        return 0;
    }
    if (handler->Timestamp) {
        double modified = 0;
        uint32_t error = 0;
        int read = File_GetModifiedTime(path, &modified, &error);
        // Compared in whole seconds: a file time of 100.7 matches an entry of 100. A time that
        // cannot be read fails the entry.
        if (!read || (int64_t)modified != mtime) {
            String_Print(handler->Message, (int32_t)sizeof(handler->Message),
                         "File modified time does not match - %s (%lld:%.0f)", path,
                         (long long)mtime, modified);
            return 0;
        }
    }
    return 1;
}

// Checks entries in list order and stops at the first failure or at a cancel, clearing Valid in
// both cases. The return value says nothing about the result.
static int RepositoryFileCheckTask_Walk(RepositoryFileCheckTask *handler, Dictionary *files) {
    int32_t count = 0, checked = 0;
    Dictionary_GetCount(files, &count);
    DictionaryNode *node = NULL;
    for (Dictionary_GetFirstNode(files, &node); node != NULL;) {
        int32_t type = 0;
        Dictionary *entry = NULL;
        Dictionary_GetNodeType(files, node, &type);
        if (type == DICTIONARY_TYPE_DICTIONARY &&
            Dictionary_GetNodeDictionary(files, node, &entry) && entry != NULL) {
            int passed = RepositoryFileCheck_CheckEntry(handler, entry);
            // Swapping 1 for 1 changes nothing, so the call serves as an atomic read of the flag.
            // It comes after the entry's check, so a cancel takes effect between two entries.
            if (!passed || Platform_InterlockedCompareExchange(&handler->Cancelled, 1, 1) != 0) {
                handler->Valid = 0;
                return 1;
            }
            checked++;
            // With four entries the first pass posts 0.25 and the second 0.5. OnWork refuses an
            // empty list, so count is at least 1 here.
            double progress = (double)checked / (double)count;
            // The task is not touched from the worker; the value goes through the event queue to
            // OnProgressEvent.
            EventQueue_Add(NULL, handler, &progress, (int32_t)sizeof(progress),
                           RepositoryFileCheckTask_OnProgressEvent);
        }
        DictionaryNode *next = NULL;
        Dictionary_GetNextNode(files, node, &next);
        node = next;
    }
    return 1;
}

// Loads the metafile and walks its "files" list. Failures are left in the worker error, Valid and
// Message for OnComplete to read, and the return value is 1 either way.
static int RepositoryFileCheckTask_OnWork(WorkerTask *worker, void *context) {
    RepositoryFileCheckTask *handler = (RepositoryFileCheckTask *)context;
    Dictionary *document = NULL, *root = NULL, *files = NULL;
    DictionaryNode *first = NULL;
    Dictionary_Create(&document);
    JSON *json = NULL;
    Json_Create(&json);
    Json_SetDictionary(json, document);
    int loaded = Json_LoadFile(json, handler->MetafilePath);
    Json_Delete(&json);
    // A file that cannot be loaded, a root that is a list, and a missing or empty "files" list all
    // count as the same metafile error. Valid is still 0 from the start, so the branch will be
    // "notValid".
    if (!loaded || !Dictionary_Unwrap(document, &root) || root == NULL || Dictionary_IsList(root) ||
        !Dictionary_GetList(root, "files", &files) || files == NULL ||
        !Dictionary_GetFirstNode(files, &first) || first == NULL) {
        WorkerTask_SetError(worker, "%s", "RepositoryFileCheck_Error_MetaFile");
        Dictionary_Delete(&document);
        return 1;
    }
    // Set only once there is something to check; from here the walk can only lower it.
    handler->Valid = 1;
    RepositoryFileCheckTask_Walk(handler, files);
    // The entries and their name pointers belong to the document, so it must outlive the walk.
    // Message holds its own text and remains usable.
    Dictionary_Delete(&document);
    return 1;
}

// Brings the work's results to the task: log line, then cancel, error, refusal and finally the
// branch. The log line comes first, so it is written even when the task was cancelled.
static int RepositoryFileCheckTask_OnComplete(WorkerTask *worker, void *context) {
    RepositoryFileCheckTask *handler = (RepositoryFileCheckTask *)context;
    FileTaskBase *base = &handler->Base;
    Task *task = FileTask_GetLiveTask(base);
    if (task == NULL || Task_IsCompleted(task))
        return 1;
    if (handler->Message[0] != 0)
        Task_Print(task, "%s", handler->Message);
    // A cancelled walk has cleared Valid without finding a fault, so it ends here instead of
    // running "notValid".
    if (Task_IsCancelled(task))
        return Task_Complete(task, NULL);
    char error[WORKERTASK_ERRORSIZE];
    const int failed = WorkerTask_GetError(worker, error);
    if (failed)
        Task_AddError(task, "%s", error);
    // Refused arguments: no walk ran, so no branch either.
    if (base->Refused)
        return Task_Complete(task, NULL);
    // Only a worker error holds the progress back. A tree that fails the check still ends on 1.0,
    // since the check itself was carried out.
    if (!failed)
        Task_SetProgress(task, 1.0);
    // The task is not completed here; Task_CompleteAfterSubAction is passed along to do that for
    // either branch.
    return Task_RunSubAction(task, handler->Valid ? "valid" : "notValid", handler,
                             Task_CompleteAfterSubAction);
}

// The walk stops after the entry it is checking.
static int RepositoryFileCheckTask_OnCancel(WorkerTask *worker, void *context) {
    RepositoryFileCheckTask *handler = (RepositoryFileCheckTask *)context;
    // Raises the flag if it is still 0; a repeated cancel changes nothing.
    Platform_InterlockedCompareExchange(&handler->Cancelled, 1, 0);
    // The shared cancel handling still has to run, as this callback is the one set on the worker.
    return FileTask_OnCancel(worker, context);
}

int RepositoryFileCheckTask_Create(void **instance, Task *task) {
    CLASS_CHECK_OUT(instance);
    FileTaskBase *base = NULL;
    FileTask_Begin(&base, (int32_t)sizeof(RepositoryFileCheckTask), REPOSITORYFILECHECKTASK_MAGIC,
                   (ClassDeleteFunction)RepositoryFileCheckTask_Destroy, task);
    RepositoryFileCheckTask *handler = (RepositoryFileCheckTask *)base;
    handler->Timestamp = 1;
    RepositoryFileCheckTask_Subscribe(handler);
    *instance = handler;
    return 1;
}

int RepositoryFileCheckTask_Subscribe(RepositoryFileCheckTask *handler) {
    CLASS_CHECK(handler, REPOSITORYFILECHECKTASK_MAGIC);
    FileTask_BindWorker(&handler->Base, RepositoryFileCheckTask_OnStartCheck,
                        RepositoryFileCheckTask_OnWork, RepositoryFileCheckTask_OnComplete);
    // Set after FileTask_BindWorker has bound the other callbacks, since this one goes to the same
    // worker.
    return WorkerTask_SetCancel(handler->Base.Worker, handler, RepositoryFileCheckTask_OnCancel);
}

int RepositoryFileCheckTask_Unsubscribe(RepositoryFileCheckTask *handler) {
    CLASS_CHECK(handler, REPOSITORYFILECHECKTASK_MAGIC);
    return FileTask_ReleaseWorker(&handler->Base);
}

int RepositoryFileCheckTask_Destroy(RepositoryFileCheckTask **handle) {
    CLASS_CHECK_HANDLE(handle, REPOSITORYFILECHECKTASK_MAGIC);
    // The worker is released before the memory goes, because its callbacks were bound to this
    // handler.
    RepositoryFileCheckTask_Unsubscribe(*handle);
    return FileTask_End(handle, (int32_t)sizeof(RepositoryFileCheckTask));
}
