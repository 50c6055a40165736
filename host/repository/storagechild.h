// storagechild.h - what the storage types that own other storages (cache,
// backup, multiplexer) and the reference share: a child configured from a
// dictionary of the parent's settings, and an operation handed to another
// storage's type with the same step.
//
// A handed step stays the caller's (its pool, its chain); the other type
// completes it as its own. Threads: Configure on the main thread; Hand on
// the I/O worker that runs the step.
#pragma once

#include "repository/storage.h"

// The slots a step can be handed to.
enum StorageSlot {
    STORAGESLOT_EXISTS = 8,
    STORAGESLOT_READ = 9,
    STORAGESLOT_WRITE = 10,
    STORAGESLOT_COMPLETEFILE = 11,
    STORAGESLOT_ERASE = 12,
};

// A new storage in *child (released with Storage_Delete by the caller) on
// the parent's event queue, configured from the dictionary under key (a
// missing one logs "Configuration dictionary missing <key>"), its meter
// under meter. 0 when it could not be configured; *child is kept.
int StorageChild_Configure(Storage *parent, Config *config, Dictionary *settings, const char *key,
                           MeterRW *meter, Storage **child, uint32_t *capabilities);
// The same from a dictionary already found.
int StorageChild_ConfigureFrom(Storage *parent, Config *config, Dictionary *settings,
                               MeterRW *meter, Storage **child, uint32_t *capabilities);
// Logs "Configuration dictionary missing <name>" for the storage; 0.
int StorageChild_Missing(Storage *storage, const char *name);
// Runs the slot of the storage's type on the step; a storage without a
// type completes it with 989.
int StorageChild_Hand(Storage *storage, int32_t slot, StorageTask *task);
// Adds the storage's statistics as the dictionary under key.
int StorageChild_AddStatistics(Storage *storage, Dictionary *dict, const char *key);
