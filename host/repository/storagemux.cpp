// storagemux.cpp - see storagemux.h.
#include "repository/storagemux.h"

#include <string.h>

#include "core/errors.h"
#include "repository/storage-private.h"
#include "repository/storagechild.h"
#include "repository/storagemux-private.h"

static StorageMux *StorageMux_Check(void *impl) {
    CLASS_CHECK(impl, STORAGEMUX_MAGIC);
    return (StorageMux *)impl;
}

// Unlinks each member before freeing it, so the list head never points at freed memory. Tail and
// Count are reset too, because Configure appends to the same list afterwards.
static void StorageMux_Clear(StorageMux *mux) {
    while (mux->Head != NULL) {
        StorageMuxMember *member = mux->Head;
        mux->Head = member->Next;
        Storage_Delete(&member->Store);
        member->Magic = 0;
        MEMORY_FREE(member, sizeof(StorageMuxMember), MEMORY_HEAP);
    }
    mux->Tail = NULL;
    mux->Count = 0;
}

// The lock and the meter made here last as long as the instance, while the members come and go
// with each Configure.
static int StorageMux_CreateInstance(void **impl) {
    CLASS_CHECK_OUT(impl);
    StorageMux *mux = (StorageMux *)MEMORY_ALLOC(sizeof(StorageMux), MEMORY_HEAP);
    mux->Class.Magic = STORAGEMUX_MAGIC;
    Trace_SetDefaults(&mux->Trace, "StorageMux", mux);
    CriticalSection_Create(&mux->Lock);
    MeterRW_Create(&mux->Meter);
    *impl = mux;
    return 1;
}

static int StorageMux_DestroyInstance(void **impl) {
    CLASS_CHECK_OUT(impl);
    StorageMux *mux = StorageMux_Check(*impl);
    // Members go first: their storages were configured with this meter, so it has to outlive them.
    StorageMux_Clear(mux);
    MeterRW_Delete(&mux->Meter);
    CriticalSection_Delete(&mux->Lock);
    mux->Class.Magic = 0;
    MEMORY_FREE(mux, sizeof(StorageMux), MEMORY_HEAP);
    *impl = NULL;
    return 1;
}

static int StorageMux_Attach(void *impl, Storage *storage, StorageLogFunction log) {
    StorageMux *mux = StorageMux_Check(impl);
    mux->Owner = storage;
    mux->Log = log;
    return 1;
}

// Meters form a chain: the owner's meter becomes the parent of the mux's, which is handed to each
// member's configuration.
static int StorageMux_Configure(void *impl, Storage *storage, Config *config, Dictionary *dict,
                                uint32_t *capabilities) {
    StorageMux *mux = StorageMux_Check(impl);
    MeterRW *meter = NULL;
    Storage_GetMeter(storage, &meter);
    MeterRW_SetParent(mux->Meter, meter);
    Dictionary *list = NULL, *item = NULL;
    if (dict == NULL || !Dictionary_GetList(dict, "storages", &list) || list == NULL)
        return StorageChild_Missing(storage, "storages");
    int32_t count = 0;
    Dictionary_GetCount(list, &count);
    if (count < 1)
        return StorageChild_Missing(storage, "storage index");
    // The old members are dropped only once the new list is known to have entries, so a missing or
    // empty list leaves them in place. A bad entry further on does not: the old members are gone
    // by then and the new list stops at that entry.
    StorageMux_Clear(mux);
    for (int32_t i = 0; i < count; i++) {
        if (!Dictionary_GetDictionaryAt(list, i, &item) || item == NULL)
            return StorageChild_Missing(storage, "storage dictionary");
        StorageMuxMember *member =
            (StorageMuxMember *)MEMORY_ALLOC(sizeof(StorageMuxMember), MEMORY_HEAP);
        member->Magic = STORAGEMUXMEMBER_MAGIC;
        // The member is linked before its store is configured, so that StorageMux_Clear still
        // finds and frees it if that step fails.
        if (mux->Tail != NULL)
            mux->Tail->Next = member;
        else
            mux->Head = member;
        mux->Tail = member;
        mux->Count++;
        if (!StorageChild_ConfigureFrom(storage, config, item, mux->Meter, &member->Store,
                                        capabilities))
            return 0;
    }
    return 1;
}

// A member that fails to close neither stops the loop nor changes the result, which is always 1.
static int StorageMux_Close(void *impl, Storage *) {
    for (StorageMuxMember *m = StorageMux_Check(impl)->Head; m != NULL; m = m->Next)
        Storage_Close(m->Store);
    return 1;
}

static int StorageMux_Tick(void *impl, Storage *) {
    for (StorageMuxMember *m = StorageMux_Check(impl)->Head; m != NULL; m = m->Next)
        Storage_Tick(m->Store);
    return 1;
}

static int StorageMux_GetStatistics(void *impl, Storage *, Dictionary *dict) {
    StorageMux *mux = StorageMux_Check(impl);
    Dictionary *list = NULL, *item = NULL;
    Dictionary_SetList(dict, "storages", NULL, &list);
    int32_t i = 0;
    // The index advances even when an entry cannot be made, so an entry's position matches the
    // member's place in the list.
    for (StorageMuxMember *m = mux->Head; m != NULL && list != NULL; m = m->Next, i++)
        if (Dictionary_SetDictionaryAt(list, i, NULL, &item) && item != NULL)
            Storage_GetStatistics(m->Store, item);
    return 1;
}

// ---------------------------------------------------------------------------
// Reads

int32_t StorageMux_ChooseIndex(const int32_t *pending, const int32_t *errors, int32_t count) {
    // Strict comparisons keep the earlier index on a full tie. With pending 2, 1, 1 and errors 0,
    // 3, 1, index 1 beats 0 on pending, then 2 beats 1 on errors, giving 2.
    int32_t best = -1;
    for (int32_t i = 0; i < count; i++)
        if (best < 0 || pending[i] < pending[best] ||
            (pending[i] == pending[best] && errors[i] < errors[best]))
            best = i;
    return best;
}

static int StorageMux_MemberRead(Storage *storage, StorageTask *task) {
    return StorageChild_Hand(storage, STORAGESLOT_READ, task);
}

// Runs also after a failure: the member's pending count and reference go.
static int StorageMux_Release(Storage *storage, StorageTask *task) {
    Storage_RemovePending(storage);
    Storage *member = storage;
    // The step is completed while the member is still referenced; after the release below, storage
    // must not be used.
    int completed = StorageTask_Complete(task, 0, 0);
    Class_Release(&member);
    return completed;
}

static int StorageMux_Read(void *impl, StorageTask *task) {
    StorageMux *mux = StorageMux_Check(impl);
    StorageRequest *request = NULL;
    StorageTask_GetRequest(task, &request);
    // Choosing and counting happen under one lock, so concurrent reads see each other's choice.
    // With two idle members, the first read raises one to 1 pending and the next read picks the
    // other.
    CriticalSection_Enter(mux->Lock);
    StorageMuxMember *least = NULL;
    int32_t leastPending = 0, leastErrors = 0;
    for (StorageMuxMember *m = mux->Head; m != NULL; m = m->Next) {
        int32_t pending[2] = {leastPending, Storage_GetPendingCount(m->Store)};
        int32_t errors[2] = {leastErrors, Storage_GetErrorCount(m->Store)};
        // Slot 0 holds the best member so far and slot 1 the candidate, so 1 means strictly
        // better. The first member is taken outright, as the zeros in slot 0 stand for no member
        // yet.
        if (least == NULL || StorageMux_ChooseIndex(pending, errors, 2) == 1) {
            least = m;
            leastPending = pending[1];
            leastErrors = errors[1];
        }
    }
    CORE_CHECK(least != NULL,
               "Assertion failed (LeastMember != NULL)\nUnable to find storage member");
    Storage *member = least->Store;
    Storage_AddPending(member);
    // This reference keeps the member alive until StorageMux_Release, even if a new Configure
    // drops the list's own reference meanwhile.
    Class_Retain(member);
    CriticalSection_Leave(mux->Lock);
    StorageRequest_SetStorage(request, member);
    // Every read step of this request's chain, this one included, leads
    // to a step on the member; the member's release comes before the
    // chain's last step, which always runs.
    StorageTask *step = task, *beforeLast = task;
    // Stops at the first always-run step. A chain of read A, read B, other step X and always-run L
    // becomes A, A', B, B', X, release, L, where A' and B' run on the member.
    for (; step != NULL && (step->AlwaysRun & 1) == 0; step = step->Next) {
        beforeLast = step;
        if (step->Request != task->Request || step->Argument == NULL)
            continue;
        StorageTask *read = NULL;
        StorageTask_Alloc(member, &read);
        read->Run = StorageMux_MemberRead;
        read->Request = step->Request;
        read->Argument = step->Argument;
        // The success callback moves to the inserted step, so it follows the member's read and
        // does not fire when the original step completes.
        read->OnSuccess = step->OnSuccess;
        read->Next = step->Next;
        step->Next = read;
        // The current task is already running and is completed below; later steps lose their Run,
        // so only the inserted step does the reading.
        if (step != task)
            step->Run = NULL;
        step->OnSuccess = NULL;
        // Moving on to the inserted step is essential: it has the same request and argument, so
        // visiting it again would insert steps without end.
        beforeLast = step = read;
    }
    StorageTask *release = NULL;
    StorageTask_Alloc(member, &release);
    release->AlwaysRun = 1;
    release->Run = StorageMux_Release;
    // Goes after the last inserted read, so the pending count and the reference cover them all.
    release->Next = beforeLast->Next;
    beforeLast->Next = release;
    // Completes without an error so that the chain goes on to the inserted read, which does the
    // actual work.
    return StorageTask_Complete(task, 0, 0);
}

// Entries are matched by position, so their order must follow the fields of StorageType.
const StorageType StorageMuxType = {
    "StorageMux",                // Name: the record's class name
    StorageMux_CreateInstance,   // CreateInstance: the member list and its lock
    StorageMux_DestroyInstance,  // DestroyInstance: releases every member
    StorageMux_Attach,           // Attach: keeps the owner and its log function
    StorageMux_Configure,        // Configure: one member per "storages" entry
    StorageMux_Close,            // Close: closes every member
    StorageMux_GetStatistics,    // GetStatistics: each member's, in a list
    StorageMux_Tick,             // Tick: ticks every member
    StorageType_NotSupported,    // Exists: not offered: only reads are spread
    StorageMux_Read,             // Read: the whole read to the least busy member
    StorageType_NotSupported,    // Write: not offered: only reads are spread
    StorageType_NotSupported,    // CompleteFile: not offered: only reads are spread
    StorageType_NotSupported,    // Erase: not offered: only reads are spread
};
