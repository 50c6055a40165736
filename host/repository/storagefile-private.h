// storagefile-private.h - the layout of StorageFile, StorageFileHandle and
// StorageFileRef. Only host/repository (and its tests) reach into them;
// everyone else goes through storagefile.h.
#pragma once

#include "repository/storagefile.h"

struct StorageFile {
    ClassHeader Class;
    TraceContext Trace;  // "StorageFile"
    Storage *Owner;
    StorageLogFunction Log;
    Pool *HandlePool;
    Pool *RefPool;
    HashTable *OpenFiles;  // entry name (exact) -> StorageFileHandle
    CriticalSection *Lock;
    uint32_t ExtraFlags;  // FILE_NOBUFFER unless "systemBuffer"
    int32_t SelfUpdate;
    int32_t PageSize;
    double SelfLockSeconds;   // how long a self-locked open is tried again
    AsyncFileTree *Tree;      // under Lock; made on first use
    AsyncFileTree *LockTree;  // the lock directory's, likewise
    char PartialExtension[STORAGEFILE_EXTENSIONSIZE];
    char Path[FILE_PATHSIZE];  // with a trailing separator
    char IgnorePath[FILE_PATHSIZE];
    char LockDirectory[FILE_PATHSIZE];  // with a trailing separator; "" for none
};

struct StorageFileHandle {
    uint32_t Magic;
    StorageFile *Owner;
    StorageFileRef *First;  // its references
    int32_t RefCount;
    int32_t CloseAllowed;  // a reference closed complete: the last one closes the file
    int32_t Partial;       // the open file carries its partial name
    int32_t Opening;       // a worker opens File outside the storage's lock; others wait
    uint32_t Flags;        // the open flags of the file
    AsyncFile *File;
    // Held while a worker uses File outside the storage's lock (a transfer
    // queued, the size, name and time set), so that a Close closes it only
    // between those. Taken after the storage's lock, never before it.
    CriticalSection *Lock;
    char Name[FILE_PATHSIZE];  // the entry's name, '/' separated
};

// One open of a file for one step; also its transfer's record.
struct StorageFileRef {
    uint32_t Magic;
    uint32_t Flags;  // asked for
    StorageFileHandle *Handle;
    StorageTask *Task;
    StorageFileRef *Next;
    StorageRequest *Request;  // while a transfer runs
    uint8_t *Buffer;
    int32_t Length;  // the bytes that must move
    int32_t IsWrite;
    int32_t WholeFile;  // the segment holds the whole file
    int64_t FileSize;
};
