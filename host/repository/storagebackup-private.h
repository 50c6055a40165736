// storagebackup-private.h - the layout of StorageBackup. Only host/repository
// (and its tests) reach into it; everyone else goes through storagebackup.h.
#pragma once

#include "repository/storagebackup.h"

struct StorageBackup {
    ClassHeader Class;   // only Magic
    TraceContext Trace;  // "StorageBackup"
    Storage *Owner;
    StorageLogFunction Log;
    Storage *Local;   // owned
    Storage *Backup;  // owned
    MeterRW *Meter;
    int32_t ReadFailures;   // atomic
    int32_t WriteFailures;  // atomic
};
