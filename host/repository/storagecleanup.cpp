// storagecleanup.cpp - see storagecleanup.h.
#include "repository/storagecleanup.h"
#include "repository/storagecleanup-private.h"

#include "core/ticks.h"

// Runs one Storage_Erase at a time between an old and a new metafile and keeps the outcome for an
// owner that polls it. Start clears Done, raises Running and passes this object as the erase's
// context; OnErased records the success, or asks the retry callback when the next try is due, and
// then drops Running. The resume time is merely stored: Start does not compare it with the clock,
// so the owner has to. While Running is set, Start and Reset return 0 and deletion is fatal.
#define STORAGECLEANUP_CHECK(c) CLASS_CHECK(c, STORAGECLEANUP_MAGIC)

static void StorageCleanup_OnErased(Storage *storage, void *context, void *, uint32_t code,
                                    uint32_t codeEx) {
    StorageCleanup *cleanup = (StorageCleanup *)context;
    STORAGECLEANUP_CHECK(cleanup);
    if (code == 0) {
        cleanup->ErrorCount = 0;
        cleanup->Done = 1;
        cleanup->ResumeTime = Time_GetTickSeconds();
    } else if (cleanup->RetryCallback != NULL) {
        double retryTime = 0;
        // ErrorCount holds the failures since the last success or reset, without this one: after a
        // reset the first failure passes 0, the second 1.
        int32_t response = cleanup->RetryCallback(storage, cleanup->RetryContext,
                                                  cleanup->ErrorCount, code, codeEx, &retryTime);
        TRACE_PRINT(&cleanup->Trace, TRACE_ALWAYS, "Erase failed (%u/%u): response %d", code,
                    codeEx, response);
        // Response 5 leaves the count and the resume time as they were. With another response a
        // retryTime the callback did not touch stays 0, which the clock has already passed, so the
        // next start is due at once.
        if (response != 5) {
            cleanup->ErrorCount++;
            cleanup->ResumeTime = retryTime;
        }
    }
    // Cleared last, so a Start or Reset made from inside the retry callback is still refused.
    cleanup->Running = 0;
}

int StorageCleanup_Start(StorageCleanup *cleanup) {
    STORAGECLEANUP_CHECK(cleanup);
    if (cleanup->Running || cleanup->Storage == NULL)
        return 0;
    cleanup->Done = 0;
    cleanup->Running = 1;
    Storage_Erase(cleanup->Storage, cleanup->New, cleanup->Old, cleanup, StorageCleanup_OnErased);
    return 1;
}

int StorageCleanup_Reset(StorageCleanup *cleanup) {
    STORAGECLEANUP_CHECK(cleanup);
    if (cleanup->Running)
        return 0;
    cleanup->Done = 0;
    cleanup->ErrorCount = 0;
    cleanup->ResumeTime = Time_GetTickSeconds();
    return 1;
}

int StorageCleanup_IsRunning(StorageCleanup *cleanup) {
    STORAGECLEANUP_CHECK(cleanup);
    return cleanup->Running && !cleanup->Done;
}

int StorageCleanup_IsDone(StorageCleanup *cleanup) {
    STORAGECLEANUP_CHECK(cleanup);
    return cleanup->Done != 0;
}

double StorageCleanup_GetResumeTime(StorageCleanup *cleanup) {
    STORAGECLEANUP_CHECK(cleanup);
    return cleanup->ResumeTime;
}

int32_t StorageCleanup_GetErrorCount(StorageCleanup *cleanup) {
    STORAGECLEANUP_CHECK(cleanup);
    return cleanup->ErrorCount;
}

#define STORAGECLEANUP_SETTER(Name, Type, Field)                        \
    int StorageCleanup_Set##Name(StorageCleanup *cleanup, Type value) { \
        STORAGECLEANUP_CHECK(cleanup);                                  \
        cleanup->Field = value;                                         \
        return 1;                                                       \
    }

// The setters store the pointer and take no ownership: Destroy frees nothing but Empty.
STORAGECLEANUP_SETTER(Storage, Storage *, Storage)
STORAGECLEANUP_SETTER(OldMetaFile, MetaFile *, Old)
STORAGECLEANUP_SETTER(NewMetaFile, MetaFile *, New)

int StorageCleanup_SetKeepNothing(StorageCleanup *cleanup) {
    STORAGECLEANUP_CHECK(cleanup);
    // Empty belongs to the cleanup and lives until Destroy, so New may point at it for as long as
    // needed; a later SetNewMetaFile simply replaces the pointer.
    cleanup->New = cleanup->Empty;
    return 1;
}

int StorageCleanup_SetRetryCallback(StorageCleanup *cleanup, void *context,
                                    StorageCleanupRetryCallback callback) {
    STORAGECLEANUP_CHECK(cleanup);
    cleanup->RetryContext = context;
    cleanup->RetryCallback = callback;
    return 1;
}

int StorageCleanup_SetTraceParent(StorageCleanup *cleanup, TraceContext *parent) {
    STORAGECLEANUP_CHECK(cleanup);
    CLASS_CHECK_POINTER(parent);
    // The parent's print target is copied, so a change made to the parent afterwards does not
    // reach this trace.
    cleanup->Trace.PrintContext = parent->PrintContext;
    cleanup->Trace.PrintFunction = parent->PrintFunction;
    return 1;
}

static int StorageCleanup_Destroy(StorageCleanup **handle, uint32_t memoryFlags) {
    CLASS_CHECK_HANDLE(handle, STORAGECLEANUP_MAGIC);
    StorageCleanup *cleanup = *handle;
    // The erase's callback still points at it.
    CORE_CHECK(!cleanup->Running, "StorageCleanup deleted while its erase is running\n");
    MetaFile_Delete(&cleanup->Empty);
    return Class_End(handle, sizeof(StorageCleanup), memoryFlags, __FILE__, __LINE__);
}

int StorageCleanup_Create(StorageCleanup **out) {
    CLASS_CHECK_OUT(out);
    StorageCleanup *cleanup = (StorageCleanup *)MEMORY_ALLOC(sizeof(StorageCleanup), MEMORY_HEAP);
    Class_Begin(cleanup, STORAGECLEANUP_MAGIC, (ClassDeleteFunctionEx)StorageCleanup_Destroy);
    Trace_SetDefaults(&cleanup->Trace, "StorageCleanup", cleanup);
    MetaFile_Create(&cleanup->Empty);
    cleanup->ResumeTime = Time_GetTickSeconds();
    *out = cleanup;
    return 1;
}

int StorageCleanup_Delete(StorageCleanup **cleanup) {
    return StorageCleanup_Destroy(cleanup, MEMORY_HEAP);
}
