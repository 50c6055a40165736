// storagebackup.cpp - see storagebackup.h.
#include "repository/storagebackup.h"

#include <string.h>

#include "core/errors.h"
#include "platform/platform.h"
#include "repository/storage-private.h"
#include "repository/storagebackup-private.h"
#include "repository/storagechild.h"

static StorageBackup *StorageBackup_Check(void *impl) {
    CLASS_CHECK(impl, STORAGEBACKUP_MAGIC);
    return (StorageBackup *)impl;
}

static int StorageBackup_CreateInstance(void **impl) {
    CLASS_CHECK_OUT(impl);
    StorageBackup *backup = (StorageBackup *)MEMORY_ALLOC(sizeof(StorageBackup), MEMORY_HEAP);
    backup->Class.Magic = STORAGEBACKUP_MAGIC;
    Trace_SetDefaults(&backup->Trace, "StorageBackup", backup);
    Storage_Create(&backup->Local);
    Storage_Create(&backup->Backup);
    MeterRW_Create(&backup->Meter);
    *impl = backup;
    return 1;
}

static int StorageBackup_DestroyInstance(void **impl) {
    CLASS_CHECK_OUT(impl);
    StorageBackup *backup = StorageBackup_Check(*impl);
    Storage_Delete(&backup->Local);
    Storage_Delete(&backup->Backup);
    MeterRW_Delete(&backup->Meter);
    backup->Class.Magic = 0;
    MEMORY_FREE(backup, sizeof(StorageBackup), MEMORY_HEAP);
    *impl = NULL;
    return 1;
}

static int StorageBackup_Attach(void *impl, Storage *storage, StorageLogFunction log) {
    StorageBackup *backup = StorageBackup_Check(impl);
    backup->Owner = storage;
    backup->Log = log;
    return 1;
}

static int StorageBackup_Configure(void *impl, Storage *storage, Config *config, Dictionary *dict,
                                   uint32_t *capabilities) {
    StorageBackup *backup = StorageBackup_Check(impl);
    __atomic_store_n(&backup->ReadFailures, 0, __ATOMIC_RELEASE);
    __atomic_store_n(&backup->WriteFailures, 0, __ATOMIC_RELEASE);
    MeterRW *meter = NULL;
    Storage_GetMeter(storage, &meter);
    MeterRW_SetParent(backup->Meter, meter);
    return StorageChild_Configure(storage, config, dict, "local", backup->Meter, &backup->Local,
                                  capabilities) &&
           StorageChild_Configure(storage, config, dict, "backup", backup->Meter, &backup->Backup,
                                  capabilities);
}

static int StorageBackup_Close(void *impl, Storage *) {
    StorageBackup *backup = StorageBackup_Check(impl);
    Storage_Close(backup->Local);
    Storage_Close(backup->Backup);
    return 1;
}

static int StorageBackup_Tick(void *impl, Storage *) {
    StorageBackup *backup = StorageBackup_Check(impl);
    Storage_Tick(backup->Local);
    Storage_Tick(backup->Backup);
    return 1;
}

static int StorageBackup_GetStatistics(void *impl, Storage *, Dictionary *dict) {
    StorageBackup *backup = StorageBackup_Check(impl);
    Dictionary_SetInt32(dict, "readFailures",
                        __atomic_load_n(&backup->ReadFailures, __ATOMIC_ACQUIRE));
    Dictionary_SetInt32(dict, "writeFailures",
                        __atomic_load_n(&backup->WriteFailures, __ATOMIC_ACQUIRE));
    StorageChild_AddStatistics(backup->Local, dict, "storage");
    StorageChild_AddStatistics(backup->Backup, dict, "storageBackup");
    return 1;
}

// ---------------------------------------------------------------------------
// Asking the backup

// The probe lives on the caller's stack: giving it back only marks it
// answered.
static void StorageBackup_ProbeFree(StorageTask *task) {
    task->AlwaysRun |= 2;
}

// 1 when the backup child holds the segment's piece. The probe is a step
// of the child's own that its Exists must complete before it returns.
static int StorageBackup_Holds(StorageBackup *backup, StorageRequest *request,
                               StorageSegment *segment) {
    StorageTask probe;
    memset(&probe, 0, sizeof probe);
    probe.Storage = backup->Backup;
    probe.Free = StorageBackup_ProbeFree;
    probe.Request = request;
    probe.Argument = segment;
    probe.First = 1;               // no progress of its own
    Class_Retain(backup->Backup);  // released by its completion
    StorageChild_Hand(backup->Backup, STORAGESLOT_EXISTS, &probe);
    CORE_CHECK((probe.AlwaysRun & 2) != 0, "Backup storage answered Exists after its call\n");
    return probe.Code == 0;
}

static int StorageBackup_Read(void *impl, StorageTask *task) {
    StorageBackup *backup = StorageBackup_Check(impl);
    StorageRequest *request = NULL;
    StorageSegment *segment = NULL;
    StorageTask_GetRequest(task, &request);
    StorageTask_GetSegment(task, &segment);
    Storage *from = StorageBackup_Holds(backup, request, segment) ? backup->Backup : backup->Local;
    return StorageChild_Hand(from, STORAGESLOT_READ, task);
}

// ---------------------------------------------------------------------------
// Preservation

static void StorageBackup_End(StorageBackup *backup, StorageOperationContext *context,
                              uint32_t code, uint32_t codeEx) {
    StorageTask *task = NULL;
    StorageOperationContext_Get(context, NULL, NULL, (void **)&task);
    StorageOperationContext_Delete(backup->Owner, &context);
    StorageTask_Complete(task, code, codeEx);
}

static void StorageBackup_OnBackupWritten(Storage *, void *data, void *, uint32_t code,
                                          uint32_t codeEx) {
    StorageOperationContext *context = (StorageOperationContext *)data;
    StorageBackup *backup = NULL;
    StorageOperationContext_Get(context, (void **)&backup, NULL, NULL);
    StorageBackup_Check(backup);
    if (code != 0) {
        backup->Log(backup->Owner, "Backup write failed - skipping (%d) (%d)", code, codeEx);
        __atomic_add_fetch(&backup->WriteFailures, 1, __ATOMIC_ACQ_REL);
    }
    StorageBackup_End(backup, context, 0, 0);
}

static void StorageBackup_OnLocalRead(Storage *, void *data, void *request, uint32_t code,
                                      uint32_t codeEx) {
    StorageOperationContext *context = (StorageOperationContext *)data;
    StorageBackup *backup = NULL;
    StorageOperationContext_Get(context, (void **)&backup, NULL, NULL);
    StorageBackup_Check(backup);
    if (code == WEBGET_ERROR_OS && Platform_IsErrorLocked(codeEx))
        return StorageBackup_End(backup, context, code, codeEx);  // retried later
    if (code != 0) {
        backup->Log(backup->Owner, "Backup read failed - skipping (%d) (%d)", code, codeEx);
        __atomic_add_fetch(&backup->ReadFailures, 1, __ATOMIC_ACQ_REL);
        return StorageBackup_End(backup, context, 0, 0);
    }
    Storage_Write(backup->Backup, (StorageRequest *)request, context,
                  StorageBackup_OnBackupWritten);
}

// The step that runs first preserves the whole request: the later steps of
// the chain for its segments have nothing left to do.
static void StorageBackup_ClaimChain(StorageTask *task) {
    for (StorageTask *step = task->Next; step != NULL && (step->AlwaysRun & 1) == 0;
         step = step->Next)
        if (step->Request == task->Request && step->Argument != NULL) {
            step->Run = NULL;
            step->OnSuccess = NULL;
        }
}

static int StorageBackup_Write(void *impl, StorageTask *task) {
    StorageBackup *backup = StorageBackup_Check(impl);
    StorageRequest *request = NULL;
    StorageTask_GetRequest(task, &request);
    StorageBackup_ClaimChain(task);
    // Pieces the backup already holds keep their first preserved bytes.
    StorageSegment *segment = NULL, *next = NULL;
    int held = 0;
    for (StorageRequest_GetFirstSegment(request, &segment); segment != NULL; segment = next) {
        next = NULL;
        StorageRequest_GetNextSegment(request, segment, &next);
        if (StorageRequest_IsSegmentPieceStart(request, segment))
            held = StorageBackup_Holds(backup, request, segment);
        if (held)
            StorageRequest_RemoveSegment(request, segment);
    }
    int32_t count = 0;
    StorageRequest_GetSegmentCount(request, &count);
    if (count == 0)
        return StorageTask_Complete(task, 0, 0);
    StorageOperationContext *context = NULL;
    StorageOperationContext_Create(backup->Owner, backup, request, task, &context);
    return Storage_Read(backup->Local, request, context, StorageBackup_OnLocalRead);
}

static int StorageBackup_CompleteFile(void *impl, StorageTask *task) {
    return StorageChild_Hand(StorageBackup_Check(impl)->Local, STORAGESLOT_COMPLETEFILE, task);
}

static int StorageBackup_Erase(void *impl, StorageTask *task) {
    return StorageChild_Hand(StorageBackup_Check(impl)->Backup, STORAGESLOT_ERASE, task);
}

const StorageType StorageBackupType = {
    "StorageBackup",                // Name: the record's class name
    StorageBackup_CreateInstance,   // CreateInstance: the two child storages
    StorageBackup_DestroyInstance,  // DestroyInstance: releases both children
    StorageBackup_Attach,           // Attach: keeps the owner and its log function
    StorageBackup_Configure,        // Configure: the "local" and "backup" children
    StorageBackup_Close,            // Close: closes both children
    StorageBackup_GetStatistics,    // GetStatistics: the preservation's failure counters and both
                                    // children
    StorageBackup_Tick,             // Tick: ticks both children
    StorageType_NotSupported,       // Exists: not offered: which child would answer?
    StorageBackup_Read,             // Read: the backup's copy of a piece first, else the local one
    StorageBackup_Write,  // Write: saves the local bytes into the backup, then writes locally
    StorageBackup_CompleteFile,  // CompleteFile: the local child completes the file
    StorageBackup_Erase,         // Erase: the backup child erases
};
