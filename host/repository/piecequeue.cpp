// piecequeue.cpp - see piecequeue.h.
#include "repository/piecequeue.h"
#include "repository/bitfield-private.h"
#include "repository/piecequeue-private.h"

#include <string.h>

// Hands out the pieces of one copy run to a fixed set of slots and keeps the books on them in bit
// sets of one bit per piece. PieceQueue_Start sizes the sets and slots, then PieceQueue_Tick fills
// idle slots through PieceQueue_NextPiece and tells the owner by callback. The owner answers with
// PieceQueue_Complete or PieceQueue_Requeue, and either one makes the slot idle for the next tick.
// A piece stays in Requested after it completes, so requeueing is what puts it back on offer. The
// files, pieces and lists are borrowed and have to be set before the run that uses them.
#define PIECEQUEUE_CHECK(q) CLASS_CHECK(q, PIECEQUEUE_MAGIC)

// Fatal on a bad index. The bound is the size of the error array, which is 0 after
// PieceQueue_Reset, so at that point no index passes.
static void PieceQueue_CheckIndex(PieceQueue *queue, int32_t index) {
    CORE_CHECK(index >= 0 && index < queue->ErrorCountSize,
               "Assertion failed (Index >= 0 && Index < PieceQueue->ErrorCountSize)\nIndex out of "
               "range\n");
}

static void PieceQueue_FreeErrorCounts(PieceQueue *queue) {
    // The free is given the byte size of the allocation, so ErrorCountSize has to keep its value
    // until this call is over.
    if (queue->ErrorCounts != NULL)
        MEMORY_FREE(queue->ErrorCounts, queue->ErrorCountSize * (int32_t)sizeof(uint32_t),
                    MEMORY_HEAP);
    queue->ErrorCounts = NULL;
    queue->ErrorCountSize = 0;
}

// Takes the slot off the list while its links still hold, then deletes the request and returns the
// memory to the pool.
static void PieceQueue_RemoveSlot(PieceQueue *queue, PieceQueueSlot *slot) {
    CLASSLIST_REMOVE(&queue->Slots, PIECEQUEUESLOT_MAGIC, PieceQueueSlot, slot);
    StorageRequest_Delete(&slot->Request);  // with its source request
    // A stale pointer to this slot now fails the magic check instead of passing as a live slot.
    slot->Class.Magic = 0;
    Pool_Free(queue->SlotPool, &slot, sizeof(PieceQueueSlot), __FILE__, __LINE__);
}

// Appends an idle slot. The second request is handed to the first as its source and goes with it
// in PieceQueue_RemoveSlot.
static void PieceQueue_AddSlot(PieceQueue *queue) {
    PieceQueueSlot *slot =
        (PieceQueueSlot *)Pool_Alloc(queue->SlotPool, sizeof(PieceQueueSlot), __FILE__, __LINE__);
    memset(slot, 0, sizeof *slot);
    slot->Class.Magic = PIECEQUEUESLOT_MAGIC;
    // The cleared 0 would name the first piece, so -1 stands for no piece.
    slot->PieceIndex = -1;
    StorageRequest *source = NULL;
    StorageRequest_Create(&slot->Request);
    StorageRequest_Create(&source);
    StorageRequest_SetSourceRequest(slot->Request, source);
    CLASSLIST_APPEND(&queue->Slots, PIECEQUEUESLOT_MAGIC, PieceQueueSlot, slot);
}

// Begins a run, or with 0 slots ends one. A negative slot count is treated as 0.
int PieceQueue_Start(PieceQueue *queue, int32_t slots, int32_t allDeltaAllowed) {
    PIECEQUEUE_CHECK(queue);
    PieceQueue_FreeErrorCounts(queue);
    queue->CompleteReported = 0;
    // With 0 slots the bit sets are left as they were, so PieceQueue_IsPieceComplete still answers
    // for the finished run after a reset, while the error counts are gone.
    if (slots > 0) {
        int32_t count = 0;
        // An absent or unreadable piece list gives a run of 0 pieces, not a failed start.
        if (queue->Pieces == NULL || !PieceList_GetDigestCount(queue->Pieces, &count) || count < 0)
            count = 0;
        BitField *sets[] = {queue->Scratch, queue->Complete, queue->Requested, queue->DeltaAllowed};
        for (BitField *set : sets) {
            BitField_Resize(set, count);
            BitField_ClearAll(set);
        }
        if (allDeltaAllowed)
            BitField_SetAll(queue->DeltaAllowed);
        queue->ErrorCountSize = count;
        if (count > 0)
            queue->ErrorCounts = (uint32_t *)MEMORY_ALLOC(count * (int32_t)sizeof(uint32_t),
                                                          MEMORY_HEAP);  // cleared
    }
    if (slots < 0)
        slots = 0;
    // Slots are reused between runs: with 4 in place, asking for 6 adds two at the end and asking
    // for 2 drops the first two of the list.
    while (queue->Slots.Count > slots)
        PieceQueue_RemoveSlot(queue, (PieceQueueSlot *)queue->Slots.First);
    while (queue->Slots.Count < slots) PieceQueue_AddSlot(queue);
    // Slots kept from a run that was stopped are idle in the new one.
    for (PieceQueueSlot *slot = (PieceQueueSlot *)queue->Slots.First; slot != NULL;
         slot = slot->Next) {
        slot->Busy = 0;
        slot->PieceIndex = -1;
    }
    return 1;
}

int PieceQueue_Reset(PieceQueue *queue) {
    return PieceQueue_Start(queue, 0, 0);
}

// The lowest piece neither complete nor requested, now requested.
static int PieceQueue_NextPiece(PieceQueue *queue, int32_t *index) {
    // Scratch becomes the union of both sets and its first clear bit is the answer. With 0 and 1
    // complete and 0, 1 and 2 requested, piece 3 is next; if 2 is requeued, 2 comes first again.
    BitField_Copy(queue->Scratch, queue->Complete);
    BitField_Combine(queue->Scratch, queue->Requested);
    if (!BitField_GetFirstClear(queue->Scratch, index))
        return 0;
    // Marked at once, so that the next slot filled in the same tick gets another piece.
    BitField_SetBit(queue->Requested, *index);
    TRACE_PRINT(&queue->Trace, TRACE_ALWAYS, "Piece Request (%d)", *index);
    return 1;
}

// Gives an idle slot the next piece, or leaves it idle when every piece is complete or handed out.
// The request is reset first, since it still carries the piece it worked on before.
static void PieceQueue_FillSlot(PieceQueue *queue, PieceQueueSlot *slot) {
    int32_t index = -1;
    if (!PieceQueue_NextPiece(queue, &index))
        return;
    StorageRequest *request = slot->Request;
    StorageRequest_Reset(request);
    StorageRequest_SetFiles(request, queue->Files);
    StorageRequest_SetFileList(request, queue->FileList);
    StorageRequest_SetPieces(request, queue->Pieces);
    StorageRequest_SetPieceList(request, queue->PieceList);
    // A piece that cannot be built keeps no segment; the engine fails it.
    StorageRequest_BuildPiece(request, index);
    // The permission belongs to the piece, not the slot: a piece requeued without it comes back
    // here with deltas off, whichever slot takes it.
    StorageRequest_SetDeltaAllowed(request, BitField_IsSet(queue->DeltaAllowed, index));
    slot->PieceIndex = index;
    slot->ResumeTime = 0;
    slot->SourceClaim = PIECEQUEUE_CLAIMNONE;
    slot->WaitingToWrite = 0;
    // Set before the callback, which may complete the piece at once and clear it again.
    slot->Busy = 1;
    if (queue->OnRequest != NULL)
        queue->OnRequest(queue, queue->RequestContext, slot);
}

int PieceQueue_Tick(PieceQueue *queue) {
    PIECEQUEUE_CHECK(queue);
    // Once the run is complete no slot is filled any more. A last piece completed inside a
    // callback below is noticed on the next tick.
    if (PieceQueue_CheckComplete(queue))
        return 1;
    // A callback may complete a piece at once and free its slot again: the
    // walk goes on from the slot after it.
    for (PieceQueueSlot *slot = (PieceQueueSlot *)queue->Slots.First; slot != NULL;
         slot = slot->Next)
        if (!slot->Busy)
            PieceQueue_FillSlot(queue, slot);
    return 1;
}

int PieceQueue_CheckComplete(PieceQueue *queue) {
    PIECEQUEUE_CHECK(queue);
    if (queue->CompleteReported)
        return 1;
    if (queue->Pieces == NULL || !BitField_IsFull(queue->Complete))
        return 0;
    // Set before the callback, so a nested tick does not report twice, and a new run started from
    // the callback keeps the 0 it has just set.
    queue->CompleteReported = 1;
    TRACE_PRINT(&queue->Trace, TRACE_ALWAYS, "Complete");
    if (queue->OnComplete != NULL)
        queue->OnComplete(queue, queue->CompleteContext);
    return 1;
}

int PieceQueue_FindSlot(PieceQueue *queue, StorageRequest *request, PieceQueueSlot **slot) {
    PIECEQUEUE_CHECK(queue);
    CLASS_CHECK_OUT(slot);
    // The output doubles as the walk's cursor, so it is NULL when no slot holds the request.
    for (*slot = (PieceQueueSlot *)queue->Slots.First; *slot != NULL; *slot = (*slot)->Next)
        if ((*slot)->Request == request)
            return 1;
    return 0;
}

// The slot's piece inside this run, or -1.
static int32_t PieceQueue_SlotPiece(PieceQueue *queue, PieceQueueSlot *slot) {
    // PieceIndex outlives Busy and is checked against the current run before it is used on the bit
    // sets.
    int32_t index = slot->PieceIndex;
    return index >= 0 && index < queue->ErrorCountSize ? index : -1;
}

int PieceQueue_Requeue(PieceQueue *queue, PieceQueueSlot *slot) {
    PIECEQUEUE_CHECK(queue);
    CLASS_CHECK(slot, PIECEQUEUESLOT_MAGIC);
    int32_t index = PieceQueue_SlotPiece(queue, slot);
    if (index >= 0) {
        BitField_ClearBit(queue->Requested, index);
        // Starts as allowed, so the piece loses its permission only if the request says so. Within
        // a run the permission is taken away and not given back.
        int32_t allowed = 1;
        StorageRequest_GetDeltaAllowed(slot->Request, &allowed);
        if (!allowed)
            BitField_ClearBit(queue->DeltaAllowed, index);
    }
    TRACE_PRINT(&queue->Trace, TRACE_ALWAYS, "Piece Queue (%d)", index);
    slot->Busy = 0;
    return 1;
}

// Marks the piece done and frees the slot. Its Requested bit and error count stay as they are.
int PieceQueue_Complete(PieceQueue *queue, PieceQueueSlot *slot) {
    PIECEQUEUE_CHECK(queue);
    CLASS_CHECK(slot, PIECEQUEUESLOT_MAGIC);
    int32_t index = PieceQueue_SlotPiece(queue, slot);
    if (index >= 0)
        BitField_SetBit(queue->Complete, index);
    TRACE_PRINT(&queue->Trace, TRACE_ALWAYS, "Piece Complete (%d)", index);
    slot->Busy = 0;
    return 1;
}

int PieceQueue_GetErrorCount(PieceQueue *queue, int32_t index, uint32_t *count) {
    PIECEQUEUE_CHECK(queue);
    CLASS_CHECK_OUT(count);
    PieceQueue_CheckIndex(queue, index);
    *count = queue->ErrorCounts[index];
    return 1;
}

int PieceQueue_AddError(PieceQueue *queue, int32_t index) {
    PIECEQUEUE_CHECK(queue);
    PieceQueue_CheckIndex(queue, index);
    // Counts add up over the whole run, through requeues and completion, until the next start
    // frees the array.
    queue->ErrorCounts[index]++;
    return 1;
}

int PieceQueue_IsPieceComplete(PieceQueue *queue, int32_t index) {
    // Bounded by the set's own size, not by ErrorCountSize, so it works after a reset too.
    PIECEQUEUE_CHECK(queue);
    return index >= 0 && index < queue->Complete->BitCount &&
           BitField_IsSet(queue->Complete, index);
}

int PieceQueue_GetPieceCount(PieceQueue *queue, int32_t *count) {
    PIECEQUEUE_CHECK(queue);
    // The number of pieces in the run, taken from the size of the set, not the number complete.
    return BitField_GetBitCount(queue->Complete, count);
}

int PieceQueue_CountComplete(PieceQueue *queue, const BitField *mask, int32_t *count) {
    PIECEQUEUE_CHECK(queue);
    CLASS_CHECK_OUT(count);
    if (mask == NULL)
        return BitField_GetSetCount(queue->Complete, count);
    // A mask of another size (a document's) is compared bit by bit.
    *count = 0;
    // Bits beyond the end of the mask count as outside it. With 0, 1 and 3 complete and a two-bit
    // mask holding 1, the result is 2, for pieces 0 and 3.
    for (int32_t i = 0; i < queue->Complete->BitCount; i++)
        if (BitField_IsSet(queue->Complete, i) && !(i < mask->BitCount && BitField_IsSet(mask, i)))
            (*count)++;
    return 1;
}

int PieceQueue_GetFirstSlot(PieceQueue *queue, PieceQueueSlot **slot) {
    PIECEQUEUE_CHECK(queue);
    CLASS_CHECK_OUT(slot);
    *slot = (PieceQueueSlot *)queue->Slots.First;
    return *slot != NULL;
}

// Reads the link from the slot itself, so ask for the next slot before this one is removed.
int PieceQueue_GetNextSlot(PieceQueue *queue, PieceQueueSlot *slot, PieceQueueSlot **next) {
    PIECEQUEUE_CHECK(queue);
    CLASS_CHECK(slot, PIECEQUEUESLOT_MAGIC);
    CLASS_CHECK_OUT(next);
    *next = slot->Next;
    return *next != NULL;
}

int PieceQueue_GetSlotRequest(PieceQueueSlot *slot, StorageRequest **request) {
    CLASS_CHECK(slot, PIECEQUEUESLOT_MAGIC);
    CLASS_CHECK_OUT(request);
    *request = slot->Request;
    return *request != NULL;
}

// ---------------------------------------------------------------------------
// Setters and life

#define PIECEQUEUE_SETTER(Name, Type, Field)                  \
    int PieceQueue_Set##Name(PieceQueue *queue, Type value) { \
        PIECEQUEUE_CHECK(queue);                              \
        queue->Field = value;                                 \
        return 1;                                             \
    }

// The pointers are kept, not copied, and PieceQueue_Destroy does not delete them. Pieces has to be
// set before PieceQueue_Start, which takes the run's size from it.
PIECEQUEUE_SETTER(Files, Dictionary *, Files)
PIECEQUEUE_SETTER(FileList, FileList *, FileList)
PIECEQUEUE_SETTER(Pieces, Dictionary *, Pieces)
PIECEQUEUE_SETTER(PieceList, PieceList *, PieceList)

int PieceQueue_SetTraceParent(PieceQueue *queue, TraceContext *parent) {
    PIECEQUEUE_CHECK(queue);
    CLASS_CHECK_POINTER(parent);
    // Copies the parent's sink as it is now; a later change of the parent does not reach the
    // queue.
    queue->Trace.PrintContext = parent->PrintContext;
    queue->Trace.PrintFunction = parent->PrintFunction;
    return 1;
}

int PieceQueue_SetRequestCallback(PieceQueue *queue, void *context,
                                  PieceQueueRequestCallback callback) {
    PIECEQUEUE_CHECK(queue);
    queue->RequestContext = context;
    queue->OnRequest = callback;
    return 1;
}

int PieceQueue_SetCompleteCallback(PieceQueue *queue, void *context,
                                   PieceQueueCompleteCallback callback) {
    PIECEQUEUE_CHECK(queue);
    queue->CompleteContext = context;
    queue->OnComplete = callback;
    return 1;
}

static int PieceQueue_Destroy(PieceQueue **handle, uint32_t memoryFlags) {
    CLASS_CHECK_HANDLE(handle, PIECEQUEUE_MAGIC);
    PieceQueue *queue = *handle;
    // Drops the slots while their pool still exists, as each one is returned to it.
    PieceQueue_Reset(queue);
    BitField_Delete(&queue->Scratch);
    BitField_Delete(&queue->Complete);
    BitField_Delete(&queue->Requested);
    BitField_Delete(&queue->DeltaAllowed);
    Pool_Delete(&queue->SlotPool);
    return Class_End(handle, sizeof(PieceQueue), memoryFlags, __FILE__, __LINE__);
}

// Fields not set here, such as ErrorCounts and CompleteReported, count on cleared memory: the
// first PieceQueue_Start already tests ErrorCounts.
int PieceQueue_Create(PieceQueue **out) {
    CLASS_CHECK_OUT(out);
    PieceQueue *queue = (PieceQueue *)MEMORY_ALLOC(sizeof(PieceQueue), MEMORY_HEAP);
    Class_Begin(queue, PIECEQUEUE_MAGIC, (ClassDeleteFunctionEx)PieceQueue_Destroy);
    Trace_SetDefaults(&queue->Trace, "PieceQueue", queue);
    CLASSLIST_INIT(&queue->Slots, PIECEQUEUESLOT_MAGIC);
    Pool_Create(&queue->SlotPool, __FILE__, __LINE__);
    Pool_SetMemberSize(queue->SlotPool, sizeof(PieceQueueSlot));
    Pool_SetChunkSize(queue->SlotPool, PIECEQUEUE_SLOTCHUNK);
    BitField_Create(&queue->Scratch);
    BitField_Create(&queue->Complete);
    BitField_Create(&queue->Requested);
    BitField_Create(&queue->DeltaAllowed);
    *out = queue;
    return 1;
}

int PieceQueue_Delete(PieceQueue **queue) {
    return PieceQueue_Destroy(queue, MEMORY_HEAP);
}
