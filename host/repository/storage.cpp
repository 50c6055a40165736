// storage.cpp - the storage object, its type records and its operation
// contexts (see storage.h); the operations and their chains of steps are in
// storage-operations.cpp.
#include "repository/storage.h"

#include <stdarg.h>
#include <string.h>

#include "core/text.h"
#include "core/ticks.h"
#include "repository/storage-private.h"
#include "repository/storagebackup.h"
#include "repository/storagecache.h"
#include "repository/storagefile.h"
#include "repository/storagefilepiece.h"
#include "repository/storagehttp.h"
#include "repository/storagemux.h"
#include "repository/storageref.h"

// Keeps a storage object that forwards its work to a bound type record, and the table that turns a
// configured name into such a record. Configuration looks up the record, binds it through
// Storage_SetType, which creates and attaches the implementation, and then runs the type's own
// Configure. The pending count guards the binding: while it is above zero the type can be neither
// changed nor unbound. Counters and the closed flag are atomic, the progress time sits behind the
// lock, and the type pointers have no lock of their own. Operation contexts come from a pool the
// storage owns, so they must go back to the same storage.
#define STORAGE_CHECK(s) CLASS_CHECK(s, STORAGE_MAGIC)

// ---------------------------------------------------------------------------
// Type records

// Matched in this order; the last one also takes every other name.
static const char *const StorageTypeNames[STORAGETYPE_COUNT] = {
    "file", "filePiece", "http", "mux", "backup", "cache", "ref", "httpPiece"};
// Index 7. The catch-all has to stay last in both arrays, because StorageType_MatchName stops just
// before it.
#define STORAGETYPE_DEFAULT (STORAGETYPE_COUNT - 1)

// The types built so far; others are registered at start-up (and by
// tests), read afterwards.
static const StorageType *StorageTypeRecords[STORAGETYPE_COUNT] = {
    &StorageFileType,   &StorageFilePieceType, &StorageHTTPType, &StorageMuxType,
    &StorageBackupType, &StorageCacheType,     &StorageRefType,  &StorageHTTPPieceType};

// Gives the index of an exact name, ignoring case: "HTTP" gives 2. The catch-all is left out of
// the search, so "httpPiece" gives -1 just like an unknown name, and callers that care must tell
// the two apart.
static int32_t StorageType_MatchName(const char *name) {
    for (int32_t i = 0; i < STORAGETYPE_DEFAULT; i++)
        if (String_EqualsNoCase(name, StorageTypeNames[i]))
            return i;
    return -1;
}

int StorageType_Register(const char *typeName, const StorageType *record) {
    CLASS_CHECK_POINTER(typeName);
    int32_t slot = StorageType_MatchName(typeName);
    // The catch-all's own name is tested here because the match above gives -1 for it. A misspelt
    // name therefore fails instead of replacing the record that serves unknown names.
    if (slot < 0 && String_EqualsNoCase(typeName, StorageTypeNames[STORAGETYPE_DEFAULT]))
        slot = STORAGETYPE_DEFAULT;
    if (slot < 0)
        return 0;
    // Only the table changes. A storage already bound to the old record keeps its pointer, so the
    // old record must outlive it.
    StorageTypeRecords[slot] = record;
    return 1;
}

// A NULL name is treated like an unknown one and gives the record in slot 7.
const StorageType *StorageType_FindByName(const char *name) {
    int32_t slot = name != NULL ? StorageType_MatchName(name) : -1;
    return StorageTypeRecords[slot >= 0 ? slot : STORAGETYPE_DEFAULT];
}

// Searches by record address and returns the table's name, not the record's Name field. A record
// registered under two names reports the one with the lower index.
const char *StorageType_GetName(const StorageType *record) {
    if (record == NULL)
        return "none";
    for (int32_t i = 0; i < STORAGETYPE_COUNT; i++)
        if (StorageTypeRecords[i] == record)
            return StorageTypeNames[i];
    return "unknown";
}

// Completes the task instead of just returning a failure, since the chain moves on only when its
// step is completed.
int StorageType_NotSupported(void *, StorageTask *task) {
    return StorageTask_Complete(task, STORAGE_CODE_NOTSUPPORTED, 0);
}

int StorageType_NoOperation(void *, Storage *) {
    return 1;
}

// Lets callers use these slots without a NULL test. CompleteFile is left out of the check because
// it is the one optional slot.
static void StorageType_CheckSlots(const StorageType *record) {
    CORE_ASSERT(
        record->Name != NULL && record->CreateInstance != NULL && record->DestroyInstance != NULL &&
            record->Attach != NULL && record->Configure != NULL && record->Close != NULL &&
            record->GetStatistics != NULL && record->Tick != NULL && record->Exists != NULL &&
            record->Read != NULL && record->Write != NULL && record->Erase != NULL,
        "Storage type record with a missing operation\n");
}

// ---------------------------------------------------------------------------
// Storage

static void Storage_DestroyInstance(Storage *storage) {
    // The record is needed to destroy its own instance, so both pointers are cleared only
    // afterwards. Calling this with nothing bound does nothing.
    if (storage->Type != NULL && storage->Impl != NULL)
        storage->Type->DestroyInstance(&storage->Impl);
    storage->Impl = NULL;
    storage->Type = NULL;
}

// Registered with Class_Begin as the delete function. The implementation goes first, while the
// storage's meter, lock and pools still exist, and the storage's own memory goes last.
static int Storage_Destroy(Storage **handle, uint32_t memoryFlags) {
    CLASS_CHECK_HANDLE(handle, STORAGE_MAGIC);
    Storage *storage = *handle;
    Storage_DestroyInstance(storage);
    // Queued events that name this storage must go before its memory does, or the queue would hold
    // a dangling pointer.
    EventQueue_RemoveInstance(storage->EventQueue, storage);
    MeterRW_Delete(&storage->Meter);
    CriticalSection_Delete(&storage->Lock);
    Pool_Delete(&storage->TaskPool);
    Pool_Delete(&storage->ContextPool);
    return Class_End(handle, sizeof(Storage), memoryFlags, __FILE__, __LINE__);
}

// Both pools are made thread-safe because steps may be completed from any thread.
static void Storage_CreatePool(Pool **pool, uint32_t memberSize) {
    Pool_Create(pool, __FILE__, __LINE__);
    Pool_SetMemberSize(*pool, memberSize);
    Pool_SetChunkSize(*pool, STORAGE_POOLCHUNK);
    Pool_SetThreadSafe(*pool);
}

int Storage_Create(Storage **out) {
    CLASS_CHECK_OUT(out);
    Storage *storage = (Storage *)MEMORY_ALLOC(sizeof(Storage), MEMORY_HEAP);
    Class_Begin(storage, STORAGE_MAGIC, (ClassDeleteFunctionEx)Storage_Destroy);
    Trace_SetDefaults(&storage->Trace, "Storage", storage);
    CriticalSection_Create(&storage->Lock);
    Storage_CreatePool(&storage->TaskPool, sizeof(StorageTask));
    Storage_CreatePool(&storage->ContextPool, sizeof(StorageOperationContext));
    MeterRW_Create(&storage->Meter);
    // Progress counts from creation, so a storage that has done nothing yet does not look idle
    // since tick zero.
    storage->LastProgressTime = Time_GetTickSeconds();
    *out = storage;
    return 1;
}

int Storage_Delete(Storage **storage) {
    CLASS_CHECK_HANDLE(storage, STORAGE_MAGIC);
    Class_Release(storage);
    return 1;
}

// Has the shape of StorageLogFunction, which lets Storage_SetType hand it to the implementation as
// its logger.
int Storage_Print(Storage *storage, const char *format, ...) {
    STORAGE_CHECK(storage);
    char text[1024];
    va_list arguments;
    va_start(arguments, format);
    String_PrintV(text, sizeof text, format, arguments);
    va_end(arguments);
    Debug_Printf("Storage.%s [%s] - %s\n", storage->Class.InstanceId,
                 StorageType_GetName(storage->Type), text);
    return 1;
}

int Storage_SetTraceParent(Storage *storage, TraceContext *parent) {
    STORAGE_CHECK(storage);
    CLASS_CHECK_POINTER(parent);
    // Copies the parent's print settings as they are now; later changes to the parent are not
    // followed.
    storage->Trace.PrintContext = parent->PrintContext;
    storage->Trace.PrintFunction = parent->PrintFunction;
    return 1;
}

int Storage_SetType(Storage *storage, const StorageType *record) {
    STORAGE_CHECK(storage);
    // Binding the same record again keeps the existing implementation and its state, even with
    // operations pending. A second Storage_Configure with the same type thus configures the same
    // instance again.
    if (record == storage->Type)
        return 1;
    if (Storage_GetPendingCount(storage) > 0) {
        Storage_Print(storage, "Type not changed: %d operations pending",
                      Storage_GetPendingCount(storage));
        return 0;
    }
    // The old implementation is gone before the new one is made, so the two never exist together.
    // With a NULL record the work ends here and the storage is left unbound.
    Storage_DestroyInstance(storage);
    if (record == NULL)
        return 1;
    StorageType_CheckSlots(record);
    storage->Type = record;
    // The order is fixed: the instance must exist before Attach can give it the storage and
    // logger, and both come before the type's Configure.
    record->CreateInstance(&storage->Impl);
    record->Attach(storage->Impl, storage, Storage_Print);
    return 1;
}

int Storage_Configure(Storage *storage, Config *config, Dictionary *dict, uint32_t *capabilities) {
    STORAGE_CHECK(storage);
    CLASS_CHECK_OUT(capabilities);
    *capabilities = 0;
    char name[STORAGE_TYPENAMESIZE];
    if (dict == NULL || !Dictionary_GetString(dict, "type", name, sizeof name)) {
        Storage_Print(storage, "Configuration dictionary missing %s", "type");
        return 0;
    }
    String_ToLower(name);
    // The second test keeps a deliberate "httpPiece" from being logged as unknown. A name such as
    // "ftp" is logged here and then bound to slot 7.
    if (StorageType_MatchName(name) < 0 && !String_EqualsNoCase(name, "httpPiece"))
        Storage_Print(storage, "Unknown storage type \"%s\": bound as httpPiece", name);
    const StorageType *record = StorageType_FindByName(name);
    // A slot may have been emptied by registering NULL. It must be caught here, since
    // Storage_SetType takes NULL as a request to unbind and returns 1, and the Configure call
    // below would then go through a NULL record.
    if (record == NULL) {
        Storage_Print(storage, "Storage type \"%s\" is not available", name);
        return 0;
    }
    // A refusal leaves the earlier type bound and its Configure uncalled.
    if (!Storage_SetType(storage, record))
        return 0;
    return record->Configure(storage->Impl, storage, config, dict, capabilities);
}

int Storage_Unbind(Storage *storage) {
    STORAGE_CHECK(storage);
    int32_t pending = Storage_GetPendingCount(storage);
    if (pending > 0) {
        // Dropping their completions would leave the callers waiting for ever.
        Storage_Print(storage, "Unbind refused: %d operations pending", pending);
        return 0;
    }
    Storage_SetType(storage, NULL);
    // Removal comes after the pending check, so the events dropped here belong to no operation
    // still waiting for its callback.
    EventQueue_RemoveInstance(storage->EventQueue, storage);
    return 1;
}

int Storage_Close(Storage *storage) {
    STORAGE_CHECK(storage);
    // The exchange returns the old value, so only the first caller reaches the type's Close; later
    // calls just return 1. The flag is already set when that Close runs, so Storage_IsClosed gives
    // true inside it.
    if (__atomic_exchange_n(&storage->Closed, 1, __ATOMIC_ACQ_REL) != 0)
        return 1;
    if (storage->Type != NULL)
        storage->Type->Close(storage->Impl, storage);
    return 1;
}

int Storage_IsClosed(Storage *storage) {
    STORAGE_CHECK(storage);
    return __atomic_load_n(&storage->Closed, __ATOMIC_ACQUIRE) != 0;
}

int Storage_Tick(Storage *storage) {
    STORAGE_CHECK(storage);
    if (storage->Type != NULL)
        storage->Type->Tick(storage->Impl, storage);
    return 1;
}

int Storage_GetStatistics(Storage *storage, Dictionary *dict) {
    STORAGE_CHECK(storage);
    CLASS_CHECK_POINTER(dict);
    // The meter's figures are collected before the dictionary is filled. The type adds its entries
    // last, so it can extend or replace the common ones.
    uint64_t read = 0, write = 0;
    double readSpeed = 0, writeSpeed = 0, maxRead = 0, maxWrite = 0;
    MeterRW_GetBytes(storage->Meter, &read, &write);
    MeterRW_GetSpeed(storage->Meter, &readSpeed, &writeSpeed);
    MeterRW_GetMaxSpeed(storage->Meter, &maxRead, &maxWrite);
    Dictionary_SetString(dict, "type", "%s", StorageType_GetName(storage->Type));
    Dictionary_SetString(dict, "id", "%s", storage->Class.InstanceId);
    Dictionary_SetInt32(dict, "errorCount", Storage_GetErrorCount(storage));
    Dictionary_SetInt32(dict, "pendingRequests", Storage_GetPendingCount(storage));
    Dictionary_SetInt64(dict, "readBytes", (int64_t)read);
    Dictionary_SetInt64(dict, "writeBytes", (int64_t)write);
    Dictionary_SetFloat64(dict, "maxReadSpeed", maxRead);
    Dictionary_SetFloat64(dict, "maxWriteSpeed", maxWrite);
    Dictionary_SetFloat64(dict, "readSpeed", readSpeed);
    Dictionary_SetFloat64(dict, "writeSpeed", writeSpeed);
    if (storage->Type != NULL)
        storage->Type->GetStatistics(storage->Impl, storage, dict);
    return 1;
}

// ---------------------------------------------------------------------------
// Settings

#define STORAGE_OPTIONPREFIX "storage."

// Fails when the full option name does not fit, so a shortened name is never looked up. The prefix
// takes 8 characters, which leaves 311 for the name in a 320-byte buffer.
static int Storage_GetOptionName(const char *name, char *option, int32_t size) {
    return String_Print(option, size, "%s%s", STORAGE_OPTIONPREFIX, name) < size;
}

int Storage_GetSettingString(Config *config, Dictionary *dict, const char *name, char *buffer,
                             int32_t size) {
    CLASS_CHECK_POINTER(name);
    CLASS_CHECK_POINTER(buffer);
    // An absent setting leaves an empty string rather than old contents; the size test avoids
    // writing to a zero-length buffer.
    if (size > 0)
        buffer[0] = 0;
    if (dict != NULL && Dictionary_GetString(dict, name, buffer, size))
        return 1;
    char option[STORAGE_TYPENAMESIZE];
    return config != NULL && Storage_GetOptionName(name, option, sizeof option) &&
           Config_GetString(config, option, buffer, size);
}

// Searches in the same order as the string form but sets no default itself, so the flag should be
// read only after a return of 1.
int Storage_GetSettingBoolean(Config *config, Dictionary *dict, const char *name, int32_t *flag) {
    CLASS_CHECK_POINTER(name);
    CLASS_CHECK_OUT(flag);
    if (dict != NULL && Dictionary_GetBoolean(dict, name, flag))
        return 1;
    char option[STORAGE_TYPENAMESIZE];
    return config != NULL && Storage_GetOptionName(name, option, sizeof option) &&
           Config_GetBoolean(config, option, flag);
}

// ---------------------------------------------------------------------------
// Accessors

int Storage_GetType(Storage *storage, const StorageType **record) {
    STORAGE_CHECK(storage);
    CLASS_CHECK_OUT(record);
    *record = storage->Type;
    return *record != NULL;
}

int Storage_HasType(Storage *storage) {
    STORAGE_CHECK(storage);
    return storage->Type != NULL;
}

int Storage_GetTypeInstance(Storage *storage, void **impl) {
    STORAGE_CHECK(storage);
    CLASS_CHECK_OUT(impl);
    *impl = storage->Impl;
    return *impl != NULL;
}

int Storage_GetEventQueue(Storage *storage, EventQueue **queue) {
    STORAGE_CHECK(storage);
    CLASS_CHECK_OUT(queue);
    *queue = storage->EventQueue;
    // A return of 0 is not a failure: it means no queue was set and the process-wide one is in
    // use.
    return *queue != NULL;
}

// Stores the pointer without taking a reference. Set it before operations start, since unbinding
// and destruction remove events only from the queue stored at that moment.
int Storage_SetEventQueue(Storage *storage, EventQueue *queue) {
    STORAGE_CHECK(storage);
    storage->EventQueue = queue;
    return 1;
}

// The meter stays the storage's property and is deleted with it, so the caller must not delete it
// or use it after giving up the storage.
int Storage_GetMeter(Storage *storage, MeterRW **meter) {
    STORAGE_CHECK(storage);
    CLASS_CHECK_OUT(meter);
    *meter = storage->Meter;
    return 1;
}

int Storage_GetReadBytes(Storage *storage, uint64_t *read, uint64_t *write) {
    STORAGE_CHECK(storage);
    return MeterRW_GetBytes(storage->Meter, read, write);
}

int Storage_GetMaxSpeed(Storage *storage, double *read, double *write) {
    STORAGE_CHECK(storage);
    return MeterRW_GetMaxSpeed(storage->Meter, read, write);
}

int Storage_GetSpeed(Storage *storage, double *read, double *write) {
    STORAGE_CHECK(storage);
    return MeterRW_GetSpeed(storage->Meter, read, write);
}

int32_t Storage_GetErrorCount(Storage *storage) {
    STORAGE_CHECK(storage);
    return __atomic_load_n(&storage->ErrorCount, __ATOMIC_ACQUIRE);
}

int32_t Storage_GetPendingCount(Storage *storage) {
    STORAGE_CHECK(storage);
    return __atomic_load_n(&storage->PendingCount, __ATOMIC_ACQUIRE);
}

// Each call needs one matching Storage_RemovePending. A missed one blocks type changes and
// unbinding for good.
int Storage_AddPending(Storage *storage) {
    STORAGE_CHECK(storage);
    __atomic_add_fetch(&storage->PendingCount, 1, __ATOMIC_ACQ_REL);
    return 1;
}

int Storage_RemovePending(Storage *storage) {
    STORAGE_CHECK(storage);
    int32_t left = __atomic_sub_fetch(&storage->PendingCount, 1, __ATOMIC_ACQ_REL);
    // One removal too many, such as two after a single add, brings the count to -1 and stops here.
    CORE_ASSERT(left >= 0, "Storage pending count below zero\n");
    return 1;
}

// The lock keeps a reader from seeing a half-written double while another thread sets it.
double Storage_GetLastProgressTime(Storage *storage) {
    STORAGE_CHECK(storage);
    CriticalSection_Enter(storage->Lock);
    double seconds = storage->LastProgressTime;
    CriticalSection_Leave(storage->Lock);
    return seconds;
}

int Storage_SetLastProgressTime(Storage *storage, double seconds) {
    STORAGE_CHECK(storage);
    CriticalSection_Enter(storage->Lock);
    storage->LastProgressTime = seconds;
    CriticalSection_Leave(storage->Lock);
    return 1;
}

// ---------------------------------------------------------------------------
// Operation contexts

int StorageOperationContext_Create(Storage *storage, void *owner, void *request, void *extra,
                                   StorageOperationContext **out) {
    STORAGE_CHECK(storage);
    CLASS_CHECK_OUT(out);
    StorageOperationContext *context = (StorageOperationContext *)Pool_Alloc(
        storage->ContextPool, sizeof(StorageOperationContext), __FILE__, __LINE__);
    // Clears whatever an earlier user of the pool slot left. Only Magic is then set in the class
    // header: this is not a full class object, and it ends through StorageOperationContext_Delete,
    // not Class_Release. The three pointers are kept as given and are not owned.
    memset(context, 0, sizeof *context);
    context->Class.Magic = STORAGEOPERATIONCONTEXT_MAGIC;
    context->Owner = owner;
    context->Request = request;
    context->Extra = extra;
    *out = context;
    return 1;
}

int StorageOperationContext_Get(StorageOperationContext *context, void **owner, void **request,
                                void **extra) {
    CLASS_CHECK(context, STORAGEOPERATIONCONTEXT_MAGIC);
    // Each output is optional; pass NULL for those not wanted.
    if (owner != NULL)
        *owner = context->Owner;
    if (request != NULL)
        *request = context->Request;
    if (extra != NULL)
        *extra = context->Extra;
    return 1;
}

int StorageOperationContext_Delete(Storage *storage, StorageOperationContext **context) {
    STORAGE_CHECK(storage);
    CLASS_CHECK_HANDLE(context, STORAGEOPERATIONCONTEXT_MAGIC);
    (*context)->Class.Magic = 0;
    // Magic is cleared before the slot returns to the pool, so a stale pointer fails the class
    // check until the slot is used again. The storage must be the one that created the context,
    // because the slot goes back to that storage's pool.
    return Pool_Free(storage->ContextPool, context, sizeof(StorageOperationContext), __FILE__,
                     __LINE__);
}
