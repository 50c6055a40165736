// storageref-private.h - the fields of StorageRef, read only inside host/repository;
// everyone else goes through storageref.h.
#pragma once

#include "repository/storageref.h"

struct StorageRef {
    ClassHeader Class;   // only Magic
    TraceContext Trace;  // "StorageRef"
    Storage *Owner;
    StorageLogFunction Log;
    Storage *Target;  // a reference of its own
};
