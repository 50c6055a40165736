// core-private.h - what the core's own source files share, the host/linux
// files of the core layer included; not for other modules.
#pragma once

#include "core/core.h"

#define CORE_MAGIC 0xf581c8d6u
#define CORE_PRINTBUFFERSIZE 4096

typedef struct VerboseEntry VerboseEntry;

// The core object. One static instance; GlobalCore points at it while the
// core is initialised and is NULL otherwise. Outside the core, the
// functions of core.h read and change it.
typedef struct Core {
    ClassHeader Class;             // only Magic
    struct HashTable *PoolTable;   // member size -> Pool (MEMORY_POOL)
    struct HashTable *ClassTable;  // instance id text -> object
    uint32_t Flags;                // DEBUG_* (read atomically)
    int32_t ExitCode;
    char LogPath[CORE_PATHSIZE];
    char DebugFileId[CORE_PATHSIZE];
    char OpenLogName[CORE_PATHSIZE];
    char PrintBuffer[CORE_PRINTBUFFERSIZE];
    uint32_t MainThreadId;  // kernel thread id of the Core_Init caller
    uint32_t ProcessId;
    const char *MessageFile;  // location of the next fatal message
    uint32_t MessageLine;
    int32_t LogFile;               // SysFile handle, SYSFILE_NONE (-1) when closed
    int Console;                   // file descriptor of the console, -1 when none
    struct CriticalSection *Lock;  // the core lock; NULL before and after its life
    double LogRetryAfter;          // monotonic seconds before which a failed open is not retried
    // Allocator (statistics in 64 bits: a 32-bit sum wraps near 2 GiB).
    MemoryTracker *Trackers;  // newest first
    uint32_t TrackingEnabled;
    int64_t BlockCount;
    int64_t BytesInUse;
    int64_t MemoryLimit;
    uintptr_t LowestAddress;
    uintptr_t HighestAddress;
    int64_t PeakBlockCount;
    int64_t PeakBytes;
    VerboseEntry *VerboseList;
    int32_t PendingLength;
    char Pending[CORE_PENDINGSIZE];  // stamped texts written before the log had a path
} Core;

extern Core *GlobalCore;

// The instance GlobalCore points at; its allocator counters outlive
// Core_Deinit.
extern Core CoreObject;

int Debug_CloseLog(void);  // closes the open log file, if any
