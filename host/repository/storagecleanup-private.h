// storagecleanup-private.h - the layout of StorageCleanup. Only host/repository
// (and its tests) reach into it; everyone else goes through storagecleanup.h.
#pragma once

#include "repository/storagecleanup.h"

struct StorageCleanup {
    ClassHeader Class;
    TraceContext Trace;  // "StorageCleanup"
    struct Storage *Storage;
    MetaFile *Old;
    MetaFile *New;
    MetaFile *Empty;  // never loaded: keeps nothing
    uint32_t Running;
    uint32_t Done;
    double ResumeTime;
    int32_t ErrorCount;
    void *RetryContext;
    StorageCleanupRetryCallback RetryCallback;
};
