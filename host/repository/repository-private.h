// repository-private.h - the layout of Repository. Only host/repository (and
// its tests) reach into it; everyone else goes through repository.h.
#pragma once

#include "repository/repository.h"

struct Repository {
    ClassHeader Class;
    TraceContext Trace;  // "Repository"
    struct Config *Config;
    struct Dictionary *Dictionary;
    struct Alias *Alias;
    struct Catalog *Catalog;
    StorageCleanup *LocalCleanup;
    StorageCleanup *BackupCleanup;
    StorageCleanup *PendingCleanup;
    StorageCleanup *ListCleanup;  // the names of a pending list no version keeps
    Storage *LocalStorage;
    Storage *RemoteStorage;
    Storage *DeltaStorage;  // in the Erase phase: the backup storage itself
    Storage *PendingStorage;
    MeterRW *LocalMeter;   // local, delta and pending storages
    MeterRW *RemoteMeter;  // remote storage
    BitField *Mask;        // pieces the copy leaves alone
    StorageCopy *Copy;
    MetaFile *LocalMetaFile;
    MetaFile *RemoteMetaFile;
    MetaFile *PendingList;  // the version being written into the tree, read back from disk
    uint32_t ActionFlags;
    uint32_t StateFlags;
    uint32_t TimerFlags;  // the state bits whose timers run
    int32_t DeltaFailures;
    uint32_t Cleanup;
    uint32_t AllowDelta;
    uint32_t UseMask;
    uint32_t MetafileSave;
    uint32_t HasLocalMetafile;
    uint32_t PendingListState;  // REPOSITORY_LIST_* of this phase
    double PendingListResume;
    uint32_t Synchronized;  // the last synchronize left the remote version whole in the tree
    uint32_t Staged;        // or whole in the pending storage, the tree left as it was
    int32_t ErrorCount;
    int32_t LastErrorSource;
    int32_t LastErrorIndex;
    int32_t LastErrorType;
    uint32_t LastErrorCode;
    uint32_t LastErrorCodeEx;
    double MetafileEraseTime;
    double TimerStart[REPOSITORY_STATEFLAG_MAXBITS];
    double TimerTotal[REPOSITORY_STATEFLAG_MAXBITS];
    char Name[REPOSITORY_NAMESIZE];
    char LocalMetafilePath[REPOSITORY_PATHSIZE];
    char PendingListPath[REPOSITORY_PATHSIZE + 16];  // beside the local metafile
    char ConfigurationProblem[REPOSITORY_NAMESIZE];  // the last configuration refusal, for users
    void *StateContext;
    RepositoryStateCallback StateCallback;
};
