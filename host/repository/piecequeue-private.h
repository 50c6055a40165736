// piecequeue-private.h - the layout of PieceQueueSlot and PieceQueue. Only
// host/repository (and its tests) reach into them; everyone else goes through
// piecequeue.h.
#pragma once

#include "repository/piecequeue.h"

struct PieceQueueSlot {
    ClassHeader Class;  // only Magic
    StorageRequest *Request;
    uint32_t Busy;
    int32_t PieceIndex;  // the piece handed out, -1 before the first
    double ResumeTime;   // when a failed piece is retried ("resumeTime")
    // The copy engine's marks, set again with each piece handed out: what
    // old pieces the request may still read as a delta source, and whether
    // its write waits for other requests' reads.
    int32_t SourceClaim;  // PIECEQUEUE_CLAIM*
    uint32_t WaitingToWrite;
    PieceQueueSlot *Next;
    PieceQueueSlot *Prev;
};

struct PieceQueue {
    ClassHeader Class;
    TraceContext Trace;  // "PieceQueue"
    Pool *SlotPool;
    Dictionary *Pieces;  // the remote metafile's (not owned)
    struct PieceList *PieceList;
    Dictionary *Files;
    struct FileList *FileList;
    BitField *Scratch;
    BitField *Complete;
    BitField *Requested;
    BitField *DeltaAllowed;
    uint32_t CompleteReported;
    int32_t ErrorCountSize;
    uint32_t *ErrorCounts;
    ClassList Slots;  // of PieceQueueSlot
    void *RequestContext;
    PieceQueueRequestCallback OnRequest;
    void *CompleteContext;
    PieceQueueCompleteCallback OnComplete;
};
