// storagerequest-private.h - the layout of StorageSegment and StorageRequest.
// Only host/repository (and its tests) reach into them; everyone else goes
// through storagerequest.h.
#pragma once

#include "repository/storagerequest.h"

struct StorageSegment {
    ClassHeader Class;     // only Magic
    DictionaryNode *File;  // the file's entry in "files"
    int64_t StreamOffset;
    int64_t FileOffset;
    int32_t PieceIndex;
    int32_t PackedOffset;
    int32_t BufferOffset;
    int32_t Length;  // bytes of file data
    int32_t Pad;     // zeros after the run: the file's pad when it ends in this piece
    int32_t FirstPiece;
    int32_t LastPiece;
    StorageSegment *Next;
    StorageSegment *Prev;
};

struct StorageRequest {
    ClassHeader Class;
    TraceContext Trace;  // "StorageRequest"
    ClassList Segments;  // of StorageSegment, in stream order
    VCDiffDecoder *Decoder;
    Dictionary *Pieces;  // the metafile's "pieces" (not owned)
    struct PieceList *PieceList;
    Dictionary *Files;  // the metafile's "files" (not owned)
    struct FileList *FileList;
    Pool *SegmentPool;
    struct Storage *Storage;        // working on the request now (not owned)
    int32_t RunMark;                // atomic: the state a run of operations has reached
    StorageRequest *SourceRequest;  // owned
    BitField *SourcePieces;         // owned
    double StartTime;
    double StateTime;
    int32_t State;
    int32_t Masked;
    int32_t SourcePieceIndex;
    int32_t DeltaAllowed;
    uint32_t ErrorCode;
    uint32_t ErrorCodeEx;
    uint32_t Flags;
    int32_t BufferRefCount;  // atomic
    int32_t DataLength;
    int32_t ExpectedLength;
    uint8_t *Block;  // the allocation behind the buffer
    int32_t BlockSize;
    uint8_t *Buffer;  // page-aligned inside Block
    int32_t BufferCapacity;
    z_stream ZLibStream;
    uint8_t *Scratch;  // compressed input or the delta while the buffer is written
    int32_t ScratchSize;
    // The files one piece finished, completed together: how many are still
    // under way, and the first failure among them (main thread only).
    int32_t FilesCompleting;
    uint32_t CompleteCode;
    uint32_t CompleteCodeEx;
};
