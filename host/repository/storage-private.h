// storage-private.h - the layout of StorageTask, StorageOperationContext and
// Storage. Only host/repository (and its tests) reach into them; everyone else
// goes through storage.h.
#pragma once

#include "repository/storage.h"

struct StorageTask {
    IOWorkerPacket Packet;  // first: the worker pool's record
    struct Storage *Storage;
    uint32_t AlwaysRun;  // bit 0: runs when closed or after a failure
    uint32_t First;      // the chain's first step
    StorageStepFunction Run;
    StorageStepFunction OnSuccess;  // when the step completes with 0
    void (*Free)(StorageTask *task);
    void *Request;   // the StorageRequest; Erase: the list; CompleteFile: the files
    void *Argument;  // the segment; Erase, CompleteFile: the second argument; last: context
    StorageCallback Callback;                            // last step only
    struct Storage *Others[STORAGERUN_MAXSTORAGES - 1];  // last step: the run's other storages
    const int32_t *Halt;  // a run's mark step: the caller's halt flag
    uint32_t Code;
    uint32_t CodeEx;
    StorageTask *Next;
};

struct StorageOperationContext {
    ClassHeader Class;  // only Magic
    void *Owner;
    void *Request;
    void *Extra;
};

struct Storage {
    ClassHeader Class;
    TraceContext Trace;  // "Storage"
    const StorageType *Type;
    CriticalSection *Lock;  // LastProgressTime
    void *Impl;
    struct EventQueue *EventQueue;  // NULL: the process-wide queue
    Pool *TaskPool;
    Pool *ContextPool;
    MeterRW *Meter;
    int32_t ErrorCount;    // atomic
    int32_t PendingCount;  // atomic: operations whose callback has not returned
    uint32_t Closed;       // atomic
    double LastProgressTime;
};
