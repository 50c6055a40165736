// storagemux-private.h - the layout of StorageMuxMember and StorageMux. Only
// host/repository (and its tests) reach into them; everyone else goes through
// storagemux.h.
#pragma once

#include "repository/storagemux.h"

struct StorageMuxMember {
    uint32_t Magic;
    Storage *Store;  // owned
    struct StorageMuxMember *Next;
};

struct StorageMux {
    ClassHeader Class;   // only Magic
    TraceContext Trace;  // "StorageMux"
    Storage *Owner;
    StorageLogFunction Log;
    CriticalSection *Lock;
    MeterRW *Meter;
    StorageMuxMember *Head;
    StorageMuxMember *Tail;
    int32_t Count;
};
