// storagecopy-private.h - the layout of StorageCopy. Only host/repository (and
// its tests) reach into it; everyone else goes through storagecopy.h.
#pragma once

#include "repository/storagecopy.h"

struct StorageCopy {
    ClassHeader Class;
    TraceContext Trace;             // "StorageCopy"
    struct EventQueue *EventQueue;  // delayed responses; NULL: the process-wide queue
    Storage *RemoteStorage;
    Storage *LocalStorage;
    Storage *DeltaStorage;
    Storage *PendingStorage;
    BitFieldGate *Gate;  // over the local pieces
    FileList *RemoteFileList;
    Dictionary *RemoteFiles;
    PieceList *RemotePieceList;
    Dictionary *RemotePieces;
    FileList *LocalFileList;
    Dictionary *LocalFiles;
    PieceList *LocalPieceList;
    Dictionary *LocalPieces;
    PieceQueue *Queue;
    BitField *Mask;  // pieces left alone; not owned
    uint32_t Flags;
    uint32_t Stopping;
    uint32_t Alive;
    uint32_t Done;
    int32_t Requests;
    int32_t PiecesSkipped;
    int32_t PiecesWritten;
    int32_t SampleIndex;
    int32_t SampleCount;
    double Samples[STORAGECOPY_SAMPLES];
    double LastCompleteTime;
    void *ErrorContext;
    StorageCopyErrorCallback ErrorCallback;
    int32_t PendingCount;       // operations and gate waits not called back yet
    DictionaryNode *FinalFile;  // the entry no piece holds being completed
    BitField *Scratch;          // overlap tests of waiting writes
    uint32_t Waking;            // a walk over waiting writes is on
    int32_t Halt;               // atomic: Stop asks the runs on the workers to go no further
};
