// piecequeue.h - which piece each request slot of the copy engine works on
// next: the lowest piece that is neither complete nor handed out, so pieces
// go out in stream order. Remembers which pieces are complete, requested
// and still allowed as deltas, and counts failures per piece for the
// owner's error policy. The slots own their StorageRequest (with a second
// one as its source request), made once per Start and reused piece after
// piece.
//
// Owner: the copy engine. Threads: main thread only.
#pragma once

#include <stdint.h>

#include "core/core.h"
#include "core/dictionary.h"
#include "core/pool.h"
#include "repository/bitfield.h"
#include "repository/metafile.h"
#include "repository/storagerequest.h"

#define PIECEQUEUE_MAGIC 0x957E9AAFu
#define PIECEQUEUESLOT_MAGIC 0x8F100FAFu
#define PIECEQUEUE_SLOTCHUNK 10

// What old pieces a slot's request may still read as a delta source.
#define PIECEQUEUE_CLAIMNONE 0     // none: no delta, or its source is read
#define PIECEQUEUE_CLAIMUNKNOWN 1  // a delta may come; its source is not known yet
#define PIECEQUEUE_CLAIMKNOWN 2    // the request's source pieces, not read yet

typedef struct PieceQueue PieceQueue;
typedef struct PieceQueueSlot PieceQueueSlot;

// A slot has been given a piece.
typedef void (*PieceQueueRequestCallback)(PieceQueue *queue, void *context, PieceQueueSlot *slot);
// Every piece is complete (called once per Start).
typedef void (*PieceQueueCompleteCallback)(PieceQueue *queue, void *context);

int PieceQueue_Create(PieceQueue **out);
int PieceQueue_Delete(PieceQueue **queue);
int PieceQueue_SetTraceParent(PieceQueue *queue, TraceContext *parent);
int PieceQueue_SetRequestCallback(PieceQueue *queue, void *context,
                                  PieceQueueRequestCallback callback);
int PieceQueue_SetCompleteCallback(PieceQueue *queue, void *context,
                                   PieceQueueCompleteCallback callback);
int PieceQueue_SetFiles(PieceQueue *queue, Dictionary *files);
int PieceQueue_SetFileList(PieceQueue *queue, FileList *list);
int PieceQueue_SetPieces(PieceQueue *queue, Dictionary *pieces);
int PieceQueue_SetPieceList(PieceQueue *queue, PieceList *list);

// Sizes the sets to the pieces' digest count, clears them (every piece
// delta-allowed when asked) and makes or frees slots to the count asked.
// The slots' requests must hold no buffer reference.
int PieceQueue_Start(PieceQueue *queue, int32_t slots, int32_t allDeltaAllowed);
int PieceQueue_Reset(PieceQueue *queue);  // Start with 0 slots
// Reports completion once, else fills every idle slot in list order.
int PieceQueue_Tick(PieceQueue *queue);

int PieceQueue_FindSlot(PieceQueue *queue, StorageRequest *request, PieceQueueSlot **slot);
// The slot's piece becomes wanted again (without its delta permission when
// its request lost it); the slot is idle.
int PieceQueue_Requeue(PieceQueue *queue, PieceQueueSlot *slot);
int PieceQueue_Complete(PieceQueue *queue, PieceQueueSlot *slot);

// index must lie in [0, ErrorCountSize) (fatal otherwise).
int PieceQueue_GetErrorCount(PieceQueue *queue, int32_t index, uint32_t *count);
int PieceQueue_AddError(PieceQueue *queue, int32_t index);

int PieceQueue_IsPieceComplete(PieceQueue *queue, int32_t index);  // 0 outside the run
int PieceQueue_GetPieceCount(PieceQueue *queue, int32_t *count);
// Complete pieces outside the mask (mask NULL: every complete piece).
int PieceQueue_CountComplete(PieceQueue *queue, const BitField *mask, int32_t *count);
// 1 once every piece is complete; the first time it logs and calls back.
int PieceQueue_CheckComplete(PieceQueue *queue);

int PieceQueue_GetFirstSlot(PieceQueue *queue, PieceQueueSlot **slot);
int PieceQueue_GetNextSlot(PieceQueue *queue, PieceQueueSlot *slot, PieceQueueSlot **next);
int PieceQueue_GetSlotRequest(PieceQueueSlot *slot, StorageRequest **request);
