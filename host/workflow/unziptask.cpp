// unziptask.cpp - the "Unzip" task type. Counting and extracting are spread
// over main ticks so a large archive never holds the host up; the reader
// keeps every target below the output directory.
#include "workflow/unziptask.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

#include "core/text.h"
#include "core/ticks.h"
#include "runtime/notification.h"

// Unpacks an archive for a task in small steps, one per process tick. The task's "Start" checks
// the arguments, opens the archive and begins ticking. A first walk over the selected entries adds
// up their uncompressed sizes, and a second extracts them, so progress is a share of a known
// total. The handler's own end after that goes through UnzipTask_Finish, which completes the task;
// a completion from outside reaches UnzipTask_OnComplete, which only stops the work. Counting,
// Ticking, Finished and HasEntry carry the state between ticks, and one Unzipper holds the current
// entry for both walks.
#define UNZIPTASK_CHECK(handler) CLASS_CHECK((handler), UNZIPTASK_MAGIC)
// Seconds between reports within one entry; the start and end of an entry report without waiting.
#define UNZIPTASK_PROGRESSINTERVAL 0.5

static int UnzipTask_OnStart(void *context, const char *type, const char *name, const char *sender,
                             Dictionary *info);
static int UnzipTask_OnComplete(void *context, const char *type, const char *name,
                                const char *sender, Dictionary *info);
static int UnzipTask_OnTick(void *context, const char *type, const char *name, const char *sender,
                            Dictionary *info);

const TaskInterface UnzipTaskInterface = {
    "Unzip",
    UnzipTask_Create,       // Create
    Class_RetainCallback,   // Retain
    Class_ReleaseCallback,  // Release
};

// Ties the observers to this one task. The id is read from the task itself, to which the handler
// holds no reference, so the task must still exist when the handler unsubscribes.
static const char *UnzipTask_Sender(UnzipTask *handler) {
    return handler->Task->Class.InstanceId;
}

// Reached from the normal end, an outside completion and destruction; the flag lets the later
// calls pass without removing the observer again.
static void UnzipTask_StopTicking(UnzipTask *handler) {
    if (!handler->Ticking)
        return;
    handler->Ticking = 0;
    NotificationCenter_RemoveProcessObserver(UnzipTask_Sender(handler), handler, UnzipTask_OnTick);
}

int UnzipTask_Create(void **instance, Task *task) {
    CLASS_CHECK_OUT(instance);
    CLASS_CHECK(task, TASK_MAGIC);
    *instance = NULL;
    UnzipTask *handler = (UnzipTask *)MEMORY_ALLOC(sizeof(UnzipTask), MEMORY_HEAP);
    Class_Begin(handler, UNZIPTASK_MAGIC, UnzipTask_Destroy);
    handler->Task = task;
    // Subscribing at creation puts the observers in place before the task's "Start" that sets the
    // work going.
    UnzipTask_Subscribe(handler);
    *instance = handler;
    return 1;
}

int UnzipTask_Subscribe(UnzipTask *handler) {
    UNZIPTASK_CHECK(handler);
    Unzipper_Create(&handler->Unzipper);
    const char *sender = UnzipTask_Sender(handler);
    NotificationCenter_AddInstanceObserver("Task", "Start", sender, handler, UnzipTask_OnStart);
    // A cancel completes the task through the Task; the extraction must
    // stop with it rather than write on into a finished run.
    NotificationCenter_AddInstanceObserver("Task", "Complete", sender, handler,
                                           UnzipTask_OnComplete);
    return 1;
}

int UnzipTask_Unsubscribe(UnzipTask *handler) {
    UNZIPTASK_CHECK(handler);
    const char *sender = UnzipTask_Sender(handler);
    NotificationCenter_RemoveInstanceObserver("Task", "Start", sender, handler, UnzipTask_OnStart);
    NotificationCenter_RemoveInstanceObserver("Task", "Complete", sender, handler,
                                              UnzipTask_OnComplete);
    // Ticks use the Unzipper, so they stop before it is closed and deleted.
    UnzipTask_StopTicking(handler);
    if (handler->Unzipper != NULL) {
        Unzipper_Close(handler->Unzipper);
        Unzipper_Delete(&handler->Unzipper);
    }
    return 1;
}

int UnzipTask_Destroy(void **handle, uint32_t memoryFlags) {
    CLASS_CHECK_HANDLE(handle, UNZIPTASK_MAGIC);
    // The observers hold a bare handler pointer and must be gone before Class_End gives up the
    // memory.
    UnzipTask_Unsubscribe((UnzipTask *)*handle);
    return Class_End(handle, sizeof(UnzipTask), memoryFlags, __FILE__, __LINE__);
}

// ---------------------------------------------------------------------------
// Walking the selected entries

static int UnzipTask_IsSkipped(UnzipTask *handler) {
    if (handler->PathInZip[0] == 0)
        return 0;
    char name[UNZIPPER_NAMESIZE];
    Unzipper_GetEntryName(handler->Unzipper, name);
    return !String_MatchPattern(name, handler->PathInZip);
}

static void UnzipTask_AddEntrySize(UnzipTask *handler) {
    if (!handler->HasEntry)
        return;
    uint64_t size = 0;
    Unzipper_GetEntryUncompressedSize(handler->Unzipper, &size);
    handler->UncompressedTotal += (int64_t)size;
}

static void UnzipTask_ReportProgress(UnzipTask *handler) {
    handler->ProgressReported = 1;
    float percent = 0;
    uint64_t size = 0;
    if (handler->HasEntry) {
        Unzipper_GetProgress(handler->Unzipper, &percent);
        Unzipper_GetEntryUncompressedSize(handler->Unzipper, &size);
    }
    // ExtractedBytes covers finished entries only, and the current one adds its part. With entries
    // of 300 and 100 bytes, the first finished and the second at 50 percent, done is 300 + 50 =
    // 350 of 400, overall is 87.5, and the task gets 0.875.
    const int64_t done = handler->ExtractedBytes + (int64_t)((double)size * percent / 100.0);
    // Entries that hold no bytes at all give no ratio: the figure stays 0
    // until the successful end sets 1.
    float overall = 0;
    if (handler->UncompressedTotal > 0)
        overall = (float)((double)done / (double)handler->UncompressedTotal * 100.0);
    Task_Trace(handler->Task, "Progress %I64d/%I64d %.02f/%.02f", done, handler->UncompressedTotal,
               (double)percent, (double)overall);
    Task_SetProgress(handler->Task, overall / 100.0);
}

static void UnzipTask_OnEntry(UnzipTask *handler) {
    char name[UNZIPPER_NAMESIZE], target[UNZIPTASK_TEXTSIZE];
    Unzipper_GetEntryName(handler->Unzipper, name);
    // A target that cannot be formed only blanks the text shown here; it does not end the task.
    if (!Unzipper_GetTargetPath(handler->Unzipper, target, sizeof(target)))
        target[0] = 0;
    Task_Print(handler->Task,
               UnzipTask_IsSkipped(handler) ? "Skipping %s->%s" : "Extracting %s->%s", name,
               target);
    Task_SetStatusString(handler->Task, "pathInZip", name);
    Task_SetStatusString(handler->Task, "outputPath", target);
    UnzipTask_ReportProgress(handler);
}

// Goes back to the start of the archive and stops at the first selected entry. If only the third
// of three entries matches, the first two are passed over, logged as skipped unless quiet, and the
// answer is 1 with the third current. With no match, HasEntry ends as 0.
static int UnzipTask_FirstEntry(UnzipTask *handler, int quiet) {
    handler->HasEntry = (uint32_t)Unzipper_FirstEntry(handler->Unzipper);
    while (handler->HasEntry) {
        if (!quiet)
            UnzipTask_OnEntry(handler);
        if (!UnzipTask_IsSkipped(handler))
            return 1;
        handler->HasEntry = (uint32_t)Unzipper_NextEntry(handler->Unzipper);
    }
    return 0;
}

static int UnzipTask_NextEntry(UnzipTask *handler, int quiet) {
    do {
        handler->HasEntry = (uint32_t)Unzipper_NextEntry(handler->Unzipper);
        // Tested before the loop condition, which reads the name of the current entry and so needs
        // one.
        if (!handler->HasEntry)
            return 0;
        if (!quiet)
            UnzipTask_OnEntry(handler);
    } while (UnzipTask_IsSkipped(handler));
    return 1;
}

// ---------------------------------------------------------------------------
// Start, steps and the end

static void UnzipTask_Finish(UnzipTask *handler, int ok) {
    UnzipTask_StopTicking(handler);
    // Set before Task_Complete, so that when the task's "Complete" comes back UnzipTask_OnComplete
    // sees an end of the handler's own and leaves it alone.
    handler->Finished = 1;
    int32_t kind = 0, code = 0;
    if (!ok) {
        Unzipper_GetError(handler->Unzipper, &kind, &code);
        // The start left the progress at -1. A failure before the first report, such as an archive
        // that does not open, sets it to 0 instead.
        if (!handler->ProgressReported)
            Task_SetProgress(handler->Task, 0);
        Task_AddErrorCode(handler->Task, kind, "Unzip_Error_Extract");
    } else if (handler->UncompressedTotal <= 0) {
        Task_SetProgress(handler->Task, 1.0);
    }
    Unzipper_Close(handler->Unzipper);
    handler->HasEntry = 0;
    Task_Print(handler->Task, "Complete %d (%d)", ok, kind);
    Task_Complete(handler->Task, NULL);
}

static void UnzipTask_OnEntryDone(UnzipTask *handler, int ok) {
    int32_t kind = 0, code = 0;
    Unzipper_GetError(handler->Unzipper, &kind, &code);
    // Reported before the size is added below: the entry still counts through its percentage here,
    // and adding first would count it twice.
    UnzipTask_ReportProgress(handler);
    uint64_t size = 0;
    Unzipper_GetEntryUncompressedSize(handler->Unzipper, &size);
    handler->ExtractedBytes += (int64_t)size;
    char name[UNZIPPER_NAMESIZE];
    Unzipper_GetEntryName(handler->Unzipper, name);
    Task_Print(handler->Task, "Extracted %s (%d) = %d", name, kind, ok);
}

static int UnzipTask_OnTick(void *context, const char *type, const char *name, const char *sender,
                            Dictionary *info) {
    (void)type, (void)name, (void)sender, (void)info;
    UnzipTask *handler = (UnzipTask *)context;
    UNZIPTASK_CHECK(handler);
    if (!handler->Ticking || handler->Finished)
        return 1;
    // Counts one entry per tick. The start already stands on the first selected entry, so its size
    // is added before moving on. With three selected entries the third tick also goes back to the
    // first, and extraction begins on the fourth.
    if (handler->Counting) {
        UnzipTask_AddEntrySize(handler);
        if (UnzipTask_NextEntry(handler, 1))
            return 1;
        handler->Counting = 0;
        // The second walk is the one that logs and sets the status. If it finds no selected entry,
        // the task ends with an error, not as an empty success.
        if (!UnzipTask_FirstEntry(handler, 0))
            UnzipTask_Finish(handler, 0);
        return 1;
    }
    int32_t done = 0;
    // The return value tells that the entry has ended, done whether it ended well.
    const int finished = Unzipper_ExtractStep(handler->Unzipper, &done);
    const double now = Time_GetTickSeconds();
    if (finished || now - handler->LastProgressTime > UNZIPTASK_PROGRESSINTERVAL) {
        UnzipTask_ReportProgress(handler);
        handler->LastProgressTime = now;
    }
    if (!finished)
        return 1;
    UnzipTask_OnEntryDone(handler, done);
    // The first entry that fails ends the whole task; the ones after it are not tried.
    if (!done) {
        UnzipTask_Finish(handler, 0);
        return 1;
    }
    if (!UnzipTask_NextEntry(handler, 0))
        UnzipTask_Finish(handler, 1);
    return 1;
}

static int UnzipTask_OnStart(void *context, const char *type, const char *name, const char *sender,
                             Dictionary *info) {
    (void)type, (void)name, (void)sender, (void)info;
    UnzipTask *handler = (UnzipTask *)context;
    UNZIPTASK_CHECK(handler);
    Task *task = handler->Task;
    // Refused arguments complete the task directly: no archive is open and no tick observer is
    // set, so there is nothing for UnzipTask_Finish to stop.
    if (!Task_HasArgument(task, "path")) {
        Task_Print(task, "\"path\" argument not defined");
        Task_AddError(task, "Task_Error_MissingArg");
        return Task_Complete(task, NULL);
    }
    if (!Task_HasArgument(task, "outputDirectory")) {
        Task_Print(task, "\"outputDirectory\" argument not defined");
        Task_AddError(task, "Task_Error_MissingArg");
        return Task_Complete(task, NULL);
    }
    Task_SetProgress(task, 0);
    Task_SetProgress(task, -1);
    char path[UNZIPTASK_TEXTSIZE], output[UNZIPTASK_TEXTSIZE];
    // A cut path could name another file or folder: refuse it instead.
    if (!Task_GetPathArgument(task, "path", path, sizeof(path)) ||
        !Task_GetPathArgument(task, "outputDirectory", output, sizeof(output)) ||
        (Task_HasArgument(task, "pathInZip") &&
         !Task_GetPathArgument(task, "pathInZip", handler->PathInZip,
                               sizeof(handler->PathInZip)))) {
        // Task_GetPathArgument adds this id itself for a text that does not fit, but not for an
        // absent one; the test keeps it from being listed twice.
        if (!Task_HasError(task, "Task_Error_InvalidArg"))
            Task_AddError(task, "Task_Error_InvalidArg");
        return Task_Complete(task, NULL);
    }
    Task_Print(task, "Start %s %s", path, output);
    handler->ProgressReported = 0;
    handler->ExtractedBytes = 0;
    handler->UncompressedTotal = 0;
    handler->Counting = 1;
    handler->Finished = 0;
    Unzipper_SetDestination(handler->Unzipper, output);
    if (!Unzipper_OpenFile(handler->Unzipper, path)) {
        UnzipTask_Finish(handler, 0);
        return 1;
    }
    // The answer is not used: an empty selection is dealt with when the counting walk ends.
    UnzipTask_FirstEntry(handler, 1);
    handler->Ticking = 1;
    NotificationCenter_AddProcessObserver(UnzipTask_Sender(handler), handler, UnzipTask_OnTick);
    return 1;
}

static int UnzipTask_OnComplete(void *context, const char *type, const char *name,
                                const char *sender, Dictionary *info) {
    (void)type, (void)name, (void)sender, (void)info;
    UnzipTask *handler = (UnzipTask *)context;
    UNZIPTASK_CHECK(handler);
    // Passes over the handler's own end and a task completed before ticking began, such as one
    // with refused arguments.
    if (handler->Finished || !handler->Ticking)
        return 1;
    // Completed from outside (a cancel): stop here and drop the partial
    // output with the archive.
    UnzipTask_StopTicking(handler);
    handler->Finished = 1;
    Unzipper_Close(handler->Unzipper);
    handler->HasEntry = 0;
    return 1;
}
