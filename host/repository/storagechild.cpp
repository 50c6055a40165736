// storagechild.cpp - see storagechild.h.
#include "repository/storagechild.h"

#include "core/errors.h"

// Helpers for storage types that wrap other storages: they set up a child from its settings
// dictionary, hand it tasks and collect its statistics. Configuring by key finds the dictionary
// and passes it to StorageChild_ConfigureFrom, which ties the child to the parent's event queue
// and the given meter before configuring it. A missing setting is printed and yields 0, so a
// caller can return that result directly.
int StorageChild_Missing(Storage *storage, const char *name) {
    Storage_Print(storage, "Configuration dictionary missing %s", name);
    return 0;
}

int StorageChild_ConfigureFrom(Storage *parent, Config *config, Dictionary *settings,
                               MeterRW *meter, Storage **child, uint32_t *capabilities) {
    CLASS_CHECK_OUT(child);
    // A child that exists already is configured again rather than replaced.
    if (*child == NULL)
        Storage_Create(child);
    EventQueue *queue = NULL;
    Storage_GetEventQueue(parent, &queue);
    Storage_SetEventQueue(*child, queue);
    MeterRW *childMeter = NULL;
    Storage_GetMeter(*child, &childMeter);
    MeterRW_SetParent(childMeter, meter);
    uint32_t childCapabilities = 0;
    int ok = Storage_Configure(*child, config, settings, &childCapabilities);
    // Merged, not assigned, so several children can add to one set: 1 from the first and 4 from
    // the second give 5.
    if (capabilities != NULL)
        *capabilities |= childCapabilities;
    return ok;
}

int StorageChild_Configure(Storage *parent, Config *config, Dictionary *settings, const char *key,
                           MeterRW *meter, Storage **child, uint32_t *capabilities) {
    Dictionary *dict = NULL;
    // No settings, no such key and a NULL dictionary all count as missing.
    if (settings == NULL || !Dictionary_GetDictionary(settings, key, &dict) || dict == NULL)
        return StorageChild_Missing(parent, key);
    return StorageChild_ConfigureFrom(parent, config, dict, meter, child, capabilities);
}

// Calls the operation of the storage's type directly with the caller's task, so no second task or
// callback is needed.
int StorageChild_Hand(Storage *storage, int32_t slot, StorageTask *task) {
    const StorageType *type = NULL;
    void *impl = NULL;
    // The task must still be completed here, or whoever waits for it would never hear back.
    if (!Storage_GetType(storage, &type) || !Storage_GetTypeInstance(storage, &impl))
        return StorageTask_Complete(task, WEBGET_ERROR_STORAGE, 0);
    int (*operation)(void *, StorageTask *) = NULL;
    switch (slot) {
        case STORAGESLOT_EXISTS:
            operation = type->Exists;
            break;
        case STORAGESLOT_READ:
            operation = type->Read;
            break;
        case STORAGESLOT_WRITE:
            operation = type->Write;
            break;
        case STORAGESLOT_COMPLETEFILE:
            operation = type->CompleteFile;
            break;
        case STORAGESLOT_ERASE:
            operation = type->Erase;
            break;
        default:
            break;
    }
    // Reached for an unknown slot as well as for a type that leaves the operation NULL.
    if (operation == NULL)
        return StorageType_NotSupported(impl, task);
    return operation(impl, task);
}

int StorageChild_AddStatistics(Storage *storage, Dictionary *dict, const char *key) {
    Dictionary *child = NULL;
    // The storage's numbers go into a dictionary of their own under the key, so equal names in
    // parent and child do not collide.
    if (storage == NULL || !Dictionary_SetDictionary(dict, key, NULL, &child) || child == NULL)
        return 0;
    return Storage_GetStatistics(storage, child);
}
