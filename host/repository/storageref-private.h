// storageref-private.h - the layout of StorageRef. Only host/repository (and
// its tests) reach into it; everyone else goes through storageref.h.
#pragma once

#include "repository/storageref.h"

struct StorageRef {
    ClassHeader Class;   // only Magic
    TraceContext Trace;  // "StorageRef"
    Storage *Owner;
    StorageLogFunction Log;
    Storage *Target;  // a reference of its own
};
