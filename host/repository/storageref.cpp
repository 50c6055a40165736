// storageref.cpp - see storageref.h.
#include "repository/storageref.h"

#include "core/errors.h"
#include "repository/storagechild.h"
#include "repository/storageref-private.h"

static StorageRef *StorageRef_Check(void *impl) {
    CLASS_CHECK(impl, STORAGEREF_MAGIC);
    return (StorageRef *)impl;
}

static int StorageRef_CreateInstance(void **impl) {
    CLASS_CHECK_OUT(impl);
    StorageRef *ref = (StorageRef *)MEMORY_ALLOC(sizeof(StorageRef), MEMORY_HEAP);
    ref->Class.Magic = STORAGEREF_MAGIC;
    Trace_SetDefaults(&ref->Trace, "StorageRef", ref);
    *impl = ref;
    return 1;
}

static int StorageRef_DestroyInstance(void **impl) {
    CLASS_CHECK_OUT(impl);
    StorageRef *ref = StorageRef_Check(*impl);
    if (ref->Target != NULL)
        Storage_Delete(&ref->Target);
    ref->Class.Magic = 0;
    MEMORY_FREE(ref, sizeof(StorageRef), MEMORY_HEAP);
    *impl = NULL;
    return 1;
}

static int StorageRef_Attach(void *impl, Storage *storage, StorageLogFunction log) {
    StorageRef *ref = StorageRef_Check(impl);
    ref->Owner = storage;
    ref->Log = log;
    return 1;
}

static int StorageRef_Configure(void *impl, Storage *storage, Config *, Dictionary *dict,
                                uint32_t *) {
    StorageRef *ref = StorageRef_Check(impl);
    char id[CLASS_INSTANCEIDSIZE + 1];
    if (dict == NULL || !Dictionary_GetString(dict, "id", id, sizeof id) || id[0] == 0)
        return StorageChild_Missing(storage, "id");
    // Any object may carry the id: only a Storage, and not this one (it
    // would hand every operation to itself), will do.
    ClassHeader *object = (ClassHeader *)Class_RetainFromInstanceId(id);
    if (object == NULL || object->Magic != STORAGE_MAGIC || object == (ClassHeader *)storage) {
        if (object != NULL)
            Class_Release(&object);
        ref->Log(storage, "Invalid instance id %s", id);
        return 0;
    }
    if (ref->Target != NULL)
        Storage_Delete(&ref->Target);
    ref->Target = (Storage *)object;
    return 1;
}

static int StorageRef_Close(void *impl, Storage *) {
    StorageRef *ref = StorageRef_Check(impl);
    return ref->Target == NULL || Storage_Close(ref->Target);
}

static int StorageRef_GetStatistics(void *impl, Storage *, Dictionary *dict) {
    StorageRef *ref = StorageRef_Check(impl);
    Dictionary_SetString(dict, "refId", "%s",
                         ref->Target != NULL ? Class_ConvertToInstanceId(ref->Target) : "");
    return 1;
}

static int StorageRef_Pass(void *impl, StorageTask *task, int32_t slot) {
    StorageRef *ref = StorageRef_Check(impl);
    if (ref->Target == NULL)
        return StorageTask_Complete(task, WEBGET_ERROR_STORAGE, 0);
    return StorageChild_Hand(ref->Target, slot, task);
}

static int StorageRef_Exists(void *impl, StorageTask *task) {
    return StorageRef_Pass(impl, task, STORAGESLOT_EXISTS);
}

static int StorageRef_Read(void *impl, StorageTask *task) {
    return StorageRef_Pass(impl, task, STORAGESLOT_READ);
}

static int StorageRef_Write(void *impl, StorageTask *task) {
    return StorageRef_Pass(impl, task, STORAGESLOT_WRITE);
}

static int StorageRef_CompleteFile(void *impl, StorageTask *task) {
    return StorageRef_Pass(impl, task, STORAGESLOT_COMPLETEFILE);
}

static int StorageRef_Erase(void *impl, StorageTask *task) {
    return StorageRef_Pass(impl, task, STORAGESLOT_ERASE);
}

const StorageType StorageRefType = {
    "StorageRef",                // Name: the record's class name
    StorageRef_CreateInstance,   // CreateInstance: empty until configured
    StorageRef_DestroyInstance,  // DestroyInstance: releases the target
    StorageRef_Attach,           // Attach: keeps the owner and its log function
    StorageRef_Configure,        // Configure: the live storage named by "id"
    StorageRef_Close,            // Close: the target closes
    StorageRef_GetStatistics,    // GetStatistics: the target's instance id
    StorageType_NoOperation,     // Tick: nothing: the target's owner ticks it
    StorageRef_Exists,           // Exists: passed to the target
    StorageRef_Read,             // Read: passed to the target
    StorageRef_Write,            // Write: passed to the target
    StorageRef_CompleteFile,     // CompleteFile: passed to the target
    StorageRef_Erase,            // Erase: passed to the target
};
