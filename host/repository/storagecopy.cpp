// storagecopy.cpp - see storagecopy.h.
#include "repository/storagecopy.h"

#include <stdlib.h>
#include <string.h>

#include "core/errors.h"
#include "core/ticks.h"
#include "repository/bitfield-private.h"
#include "repository/metafile-private.h"
#include "repository/piecequeue-private.h"
#include "repository/storagecopy-private.h"
#include "repository/storagerequest-private.h"

// Brings the pieces of a remote metafile into the local tree or a pending storage, each request
// walking a table of states. The piece queue hands a request to Setup; RunState enters or
// continues a state, NextState passes over those the flags or the mask rule out, and RequestDone
// completes the slot. Storage operations run on workers and call back into RunState, where a
// failure goes to the error policy and returns as requeue, retry or ignore. PendingCount tracks
// the callbacks still due; Start, Reset and deletion need it at zero, so the owner waits for that
// after Stop.
#define STORAGECOPY_CHECK(c) CLASS_CHECK(c, STORAGECOPY_MAGIC)

// A response due later, posted to the event queue with the copy as
// instance.
typedef struct StorageCopyResponse {
    // The event payload arrives as an untyped pointer; OnResponseEvent checks this value before it
    // uses the rest.
    uint32_t Magic;
    // Borrowed from a queue slot, or NULL when the failure was that of an entry no piece holds.
    // Start, Reset and Destroy remove the copy's queued events, so a response does not outlive the
    // slots it refers to.
    StorageRequest *Request;
    int32_t Response;
} StorageCopyResponse;

// Names for the trace, indexed by StorageCopyState.
static const char *const StorageCopyStateNames[STORAGECOPY_STATECOUNT] = {
    "Setup",      "ReadPending", "VerifyPending", "ReadLocal",  "VerifyLocal",
    "ReadRemote", "Inflate",     "DeltaSource",   "ApplyDelta", "Pad",
    "Verify",     "CollectOld",  "Preserve",      "Write",      "CompleteFiles"};

// A state below 0 or from STORAGECOPY_STATECOUNT up gives "?", so a trace line cannot index
// outside the names.
const char *StorageCopy_GetStateName(int32_t state) {
    if (state < 0 || state >= STORAGECOPY_STATECOUNT)
        return "?";
    return StorageCopyStateNames[state];
}

static void StorageCopy_RunState(StorageCopy *copy, StorageRequest *request, int32_t state,
                                 int32_t enter, uint32_t code, uint32_t codeEx);
static void StorageCopy_NextState(StorageCopy *copy, StorageRequest *request);
static void StorageCopy_CompleteFinalFiles(StorageCopy *copy);

// The index is preset to -1, which the callers take as "no piece": Setup refuses such a request
// and OnError keeps it out of the error counts.
static int32_t StorageCopy_GetPiece(StorageRequest *request) {
    int32_t index = -1;
    StorageRequest_GetPieceIndex(request, &index);
    return index;
}

// Without local pieces the count is 0. Start then makes the gate empty, and EnterDeltaSource
// refuses any source index, since even index 0 is not below 0.
static int32_t StorageCopy_LocalPieceCount(StorageCopy *copy) {
    int32_t count = 0;
    if (copy->LocalPieces == NULL || !PieceList_GetDigestCount(copy->LocalPieces, &count))
        return 0;
    return count;
}

// A mask shorter than the piece list is allowed: a piece past its last bit counts as not masked,
// and so does any piece when there is no mask.
static int StorageCopy_IsMasked(StorageCopy *copy, int32_t piece) {
    return copy->Mask != NULL && piece >= 0 && piece < copy->Mask->BitCount &&
           BitField_IsSet(copy->Mask, piece);
}

// Operations (and gate waits) whose callback has not come yet.
static void StorageCopy_AddPending(StorageCopy *copy) {
    copy->PendingCount++;
}

// Each AddPending is matched by one removal in the callback that ends the wait. A missing removal
// would make Start and Reset refuse for good and deletion fatal; an extra one trips the assertion.
static void StorageCopy_RemovePending(StorageCopy *copy) {
    copy->PendingCount--;
    CORE_ASSERT(copy->PendingCount >= 0, "StorageCopy pending count below zero\n");
}

// ---------------------------------------------------------------------------
// Storage callbacks

static void StorageCopy_EnterState(StorageCopy *copy, StorageRequest *request, int32_t state,
                                   uint32_t code, uint32_t codeEx);
static void StorageCopy_TraceState(StorageCopy *copy, StorageRequest *request, int32_t state,
                                   int32_t enter, uint32_t code, uint32_t codeEx);
static int32_t StorageCopy_FollowingState(StorageCopy *copy, StorageRequest *request,
                                          int32_t state);

// The end of a run of Read, Verify, Inflate, ApplyDelta, Pad and Write
// operations of a request (the context is the copy). The states the run
// went through on the workers are seen here as if each had called back:
// each one passed is continued and the next entered, up to the one the run
// reached, which ended with the code.
static void StorageCopy_OnStorageComplete(Storage *, void *context, void *request, uint32_t code,
                                          uint32_t codeEx) {
    StorageCopy *copy = (StorageCopy *)context;
    STORAGECOPY_CHECK(copy);
    // The count drops before anything else, stopped or not, because RunState returns early on a
    // stopped copy and the owner is waiting for zero.
    StorageCopy_RemovePending(copy);
    StorageRequest *r = (StorageRequest *)request;
    int32_t state = 0, reached = 0;
    StorageRequest_GetState(r, &state);
    StorageRequest_GetRunMark(r, &reached);
    // The request's state still names where the run began; the run mark names where it ended.
    // Without deltas a run from ReadRemote (5) that fails in Verify (10) is replayed as 5
    // continued, 6 entered and continued, 9 entered and continued, 10 entered; RunState then
    // continues 10 with the failure code.
    while (!copy->Stopping && state < reached) {
        int32_t next = StorageCopy_FollowingState(copy, r, state);
        // A following state beyond the mark was not reached by the run, so the replay must not
        // enter it.
        if (next > reached)
            break;
        StorageCopy_TraceState(copy, r, state, 0, 0, 0);
        StorageCopy_EnterState(copy, r, next, 0, 0);
        state = next;
    }
    StorageCopy_RunState(copy, r, state, 0, code, codeEx);
}

// ---------------------------------------------------------------------------
// Operation contexts: (copy, request, source request) on a storage, counted
// as pending until their last callback.

static StorageOperationContext *StorageCopy_BeginContext(StorageCopy *copy, Storage *storage,
                                                         StorageRequest *request,
                                                         StorageRequest *source) {
    // Counted as pending from here on, before the gate or the storage is asked, so that a wait for
    // a lock also holds off Start, Reset and deletion.
    StorageOperationContext *operation = NULL;
    StorageOperationContext_Create(storage, copy, request, source, &operation);
    StorageCopy_AddPending(copy);
    return operation;
}

// Frees the context; the copy it belongs to, with its requests.
static StorageCopy *StorageCopy_EndContext(Storage *storage, void *context,
                                           StorageRequest **request, StorageRequest **source) {
    StorageOperationContext *operation = (StorageOperationContext *)context;
    void *owner = NULL, *first = NULL, *extra = NULL;
    // The three pointers are taken out first, as the context is gone after the delete. The storage
    // must be the one the context was created on.
    StorageOperationContext_Get(operation, &owner, &first, &extra);
    StorageOperationContext_Delete(storage, &operation);
    StorageCopy *copy = (StorageCopy *)owner;
    STORAGECOPY_CHECK(copy);
    StorageCopy_RemovePending(copy);
    *request = (StorageRequest *)first;
    if (source != NULL)
        *source = (StorageRequest *)extra;
    return copy;
}

// Reads the context without ending it: the gate callbacks use this, since the same context goes on
// to the storage operation that follows the lock.
static StorageCopy *StorageCopy_GetContextCopy(void *context, StorageRequest **source) {
    void *owner = NULL, *extra = NULL;
    StorageOperationContext_Get((StorageOperationContext *)context, &owner, NULL, &extra);
    *source = (StorageRequest *)extra;
    return (StorageCopy *)owner;
}

// ---------------------------------------------------------------------------
// Writes over delta sources read in the tree
//
// Without a backup a delta reads its old pieces from the tree itself, so a
// write must not overwrite an old piece before every pending delta that
// reads it has done so. A request handed a piece may turn out a delta whose
// source is known only once its header is in: a write waits for each such
// request on an earlier piece (the order a single request keeps), and for
// each request, earlier or later, whose known source it overwrites.

static int StorageCopy_ReadsSourcesInTree(StorageCopy *copy) {
    // True when deltas are on and no backup is kept. Setup then marks requests that may be deltas
    // with an unknown claim, which is what holds later writes back.
    return (copy->Flags & STORAGECOPY_DELTAS) && !(copy->Flags & STORAGECOPY_PRESERVE);
}

static int StorageCopy_Overlaps(StorageCopy *copy, const BitField *a, const BitField *b) {
    if (a->BitCount != b->BitCount)
        return 1;  // not comparable: assume the worst
    // Scratch is overwritten by each call, which saves an allocation per test but ties the
    // function to one thread. With a holding pieces 2 and 3 and b holding 3 and 4, the AND leaves
    // 3, so they overlap.
    BitField_Copy(copy->Scratch, a);
    BitField_And(copy->Scratch, b);
    return !BitField_IsEmpty(copy->Scratch);
}

// Entering a state past DeltaSource drops a request's claim, so a waiting writer does not block
// another writer. Say the writer has piece 7: a busy request on piece 4 with an unknown claim
// blocks it, one on piece 9 does not, until its claim is known and overlaps what piece 7
// overwrites.
static int StorageCopy_IsWriteBlocked(StorageCopy *copy, PieceQueueSlot *writer,
                                      const BitField *overwritten) {
    for (PieceQueueSlot *slot = (PieceQueueSlot *)copy->Queue->Slots.First; slot != NULL;
         slot = slot->Next) {
        if (slot == writer || !slot->Busy)
            continue;
        if (slot->SourceClaim == PIECEQUEUE_CLAIMUNKNOWN && slot->PieceIndex < writer->PieceIndex)
            return 1;
        BitField *source = NULL;
        // The request's piece set has two uses: up to DeltaSource it lists the old pieces the
        // delta reads, from CollectOld on the ones its write replaces. A known claim tells that it
        // is the first, so the set may be compared only under that claim.
        if (slot->SourceClaim == PIECEQUEUE_CLAIMKNOWN &&
            StorageRequest_GetSourcePieces(slot->Request, &source) &&
            StorageCopy_Overlaps(copy, source, overwritten))
            return 1;
    }
    return 0;
}

// Lets each waiting write go whose overwritten pieces no pending delta
// still reads. A write let go may change the slots: the walk starts again.
static void StorageCopy_WakeWriters(StorageCopy *copy) {
    // NextState below can change a claim or finish a request, and both call this function again.
    // The inner call may simply return, because the outer walk starts over after every write it
    // lets go.
    if (copy->Waking)
        return;  // the walk under way sees the change
    copy->Waking = 1;
    for (int again = 1; again && !copy->Stopping;) {
        again = 0;
        for (PieceQueueSlot *slot = (PieceQueueSlot *)copy->Queue->Slots.First; slot != NULL;
             slot = slot->Next) {
            BitField *set = NULL;
            if (!slot->Busy || !slot->WaitingToWrite ||
                !StorageRequest_GetSourcePieces(slot->Request, &set) ||
                StorageCopy_IsWriteBlocked(copy, slot, set))
                continue;
            // Cleared before the request moves on; otherwise the restarted walk would find the
            // slot still waiting and start its write a second time.
            slot->WaitingToWrite = 0;
            TRACE_PRINT(&copy->Trace, TRACE_ALWAYS, "Write Resumed (%d)", slot->PieceIndex);
            // The request stopped in Preserve (12), so the next state is normally Write (13), or
            // 14 when it is masked.
            StorageCopy_NextState(copy, slot->Request);
            again = 1;
            // The slot pointers may be stale after NextState, so the walk leaves the list here and
            // begins again at its head.
            break;
        }
    }
    copy->Waking = 0;
}

// A request without a slot, or with the claim it already has, changes nothing and costs no walk
// over the slots.
static void StorageCopy_SetSourceClaim(StorageCopy *copy, StorageRequest *request, int32_t claim) {
    PieceQueueSlot *slot = NULL;
    if (!PieceQueue_FindSlot(copy->Queue, request, &slot) || slot->SourceClaim == claim)
        return;
    slot->SourceClaim = claim;
    // Turning a claim to unknown can only block more writes. Known or none can free some, so the
    // waiting ones are tested again.
    if (claim != PIECEQUEUE_CLAIMUNKNOWN)
        StorageCopy_WakeWriters(copy);
}

// State 12 without a backup: the write goes on now, or once the deltas
// that read what it overwrites have read it.
static uint32_t StorageCopy_WaitForSourceReads(StorageCopy *copy, StorageRequest *request,
                                               const BitField *overwritten) {
    // Returns 0 in both cases, as waiting is not a failure. A waiting request stays in Preserve
    // with no operation under way and no pending count; WakeWriters moves it on when another
    // request changes its claim, is done or is requeued.
    PieceQueueSlot *slot = NULL;
    if (!PieceQueue_FindSlot(copy->Queue, request, &slot) ||
        !StorageCopy_IsWriteBlocked(copy, slot, overwritten)) {
        StorageCopy_NextState(copy, request);
        return 0;
    }
    TRACE_PRINT(&copy->Trace, TRACE_ALWAYS, "Write Waits (%d)", slot->PieceIndex);
    slot->WaitingToWrite = 1;
    return 0;
}

// ---------------------------------------------------------------------------
// Delta sources (state 7) and preservation (states 11, 12)

static void StorageCopy_OnDeltaSourceRead(Storage *storage, void *context, void *, uint32_t code,
                                          uint32_t codeEx) {
    StorageRequest *request = NULL;
    StorageCopy *copy = StorageCopy_EndContext(storage, context, &request, NULL);
    BitField *set = NULL;
    // The set still holds the bits that were locked, since nothing rewrites it before CollectOld.
    // They are released whatever the code, and before RunState, which does nothing on a stopped
    // copy and would leave them locked.
    StorageRequest_GetSourcePieces(request, &set);
    BitFieldGate_UnlockSet(copy->Gate, set);
    StorageCopy_RunState(copy, request, STORAGECOPY_STATE_DELTASOURCE, 0, code, codeEx);
}

static void StorageCopy_OnDeltaSourceLocked(BitFieldGate *gate, void *user, BitField *set,
                                            int32_t) {
    StorageRequest *request = NULL, *source = NULL;
    StorageCopy *copy = StorageCopy_GetContextCopy(user, &source);
    // The lock came after Stop. It is given back and the context ended without a read, or
    // PendingCount would stay above zero. The gate callback gets no storage, so the one the
    // context was made on is named here.
    if (copy->Stopping) {
        BitFieldGate_UnlockSet(gate, set);
        StorageCopy_EndContext(copy->DeltaStorage, user, &request, NULL);
        return;
    }
    Storage_Read(copy->DeltaStorage, source, user, StorageCopy_OnDeltaSourceRead);
}

// The delta's source run: index and count from its window header, checked
// against the local pieces before anything is built from them.
static uint32_t StorageCopy_EnterDeltaSource(StorageCopy *copy, StorageRequest *request) {
    int32_t sourceIndex = 0, sourceCount = 0;
    // The two numbers come from downloaded data, so a failure to decode them ends as a delta error
    // for the policy, like a run that does not fit.
    if (!StorageRequest_DecodeVCDiffHeader(request, &sourceIndex, &sourceCount))
        return WEBGET_ERROR_VCDIFF;
    int32_t localCount = StorageCopy_LocalPieceCount(copy), pieceSize = 0;
    PieceList_GetPieceSize(copy->LocalPieces, &pieceSize);
    int32_t piece = StorageCopy_GetPiece(request);
    // The index is tested first, so the subtraction cannot overflow or go negative. With 10 local
    // pieces, index 8 and count 3 are refused, since 3 is more than the 2 left; count 2 passes.
    // The byte size is computed in 64 bits, as the product may not fit in 32.
    if (sourceIndex < 0 || sourceIndex >= localCount || sourceCount < 0 ||
        sourceCount > localCount - sourceIndex ||
        (int64_t)sourceCount * pieceSize > STORAGECOPY_MAXSOURCEBYTES) {
        TRACE_PRINT(&copy->Trace, TRACE_ALWAYS,
                    "Delta source refused (%d): SourceIndex(%d) Count(%d) of %d", piece,
                    sourceIndex, sourceCount, localCount);
        return WEBGET_ERROR_VCDIFF;
    }
    // A delta that copies nothing from old pieces needs neither the lock nor a read, and goes
    // straight on to ApplyDelta.
    if (sourceCount == 0) {
        StorageCopy_NextState(copy, request);
        return 0;
    }
    if (copy->DeltaStorage == NULL)
        return WEBGET_ERROR_STORAGE;
    StorageRequest *source = NULL;
    BitField *set = NULL;
    StorageRequest_GetSourceRequest(request, &source);
    StorageRequest_GetSourcePieces(request, &set);
    StorageRequest_Reset(source);
    BitField_Resize(set, localCount);
    BitField_ClearAll(set);
    // One source request collects the whole run, so a single Storage_Read brings it. Index 4 with
    // count 3 sets bits 4, 5 and 6 and builds those three pieces.
    for (int32_t i = sourceIndex; i < sourceIndex + sourceCount; i++) {
        BitField_SetBit(set, i);
        if (!StorageRequest_BuildPiece(source, i))
            return WEBGET_ERROR_VCDIFF;
    }
    StorageRequest_AllocPieceBuffer(source);
    // The set must be complete by now: a known claim makes WakeWriters compare it with waiting
    // writes at once. Before this line the claim was unknown and held back the writes of later
    // pieces.
    StorageCopy_SetSourceClaim(copy, request, PIECEQUEUE_CLAIMKNOWN);
    // The whole run is locked as one set, and released as one in OnDeltaSourceRead, so the read
    // does not overlap with another request holding one of these pieces.
    BitFieldGate_LockSet(copy->Gate, set,
                         StorageCopy_BeginContext(copy, copy->DeltaStorage, request, source),
                         StorageCopy_OnDeltaSourceLocked);
    return 0;
}

// The old pieces one segment's new bytes will overwrite, and the old tail
// a shorter new file cuts off.
static void StorageCopy_AddSegmentSourcePieces(StorageCopy *copy, StorageRequest *request,
                                               StorageSegment *segment, BitField *set) {
    const char *name = NULL;
    DictionaryNode *old = NULL;
    int64_t oldStart = 0, oldSize = 0, newSize = 0;
    int32_t pieceSize = 0, count = set->BitCount;
    // A file that the local list does not have replaces no old bytes, so the set stays as it is.
    // The test for a piece size below 1 guards the divisions further down.
    if (copy->LocalFileList == NULL ||
        !FileList_GetFileNamePtr(copy->RemoteFiles, segment->File, &name) ||
        !FileList_FindByName(copy->LocalFileList, name, &old, &oldStart) ||
        !PieceList_GetPieceSize(copy->LocalPieces, &pieceSize) || pieceSize < 1)
        return;
    FileList_GetFileSize(copy->LocalFiles, old, &oldSize);
    FileList_GetFileSize(copy->RemoteFiles, segment->File, &newSize);
    // The old file's start in the old stream plus the same offset in the file gives the old bytes
    // replaced. With pieces of 100 bytes, an old start of 250, offset 100 and length 120, the
    // bytes are 350 to 469, so old pieces 3 and 4 are set.
    int64_t at = oldStart + segment->FileOffset;
    int32_t masked = 0;
    StorageRequest_GetMasked(request, &masked);
    // A masked request writes nothing itself, so its segment replaces no bytes; the cut tail below
    // still counts, because the request may be the one that finishes the file and so sets its
    // size.
    if (!masked) {
        int64_t length = segment->Length < newSize ? segment->Length : newSize;
        // A length of 0 gives last equal to at, not a byte before it, so an empty segment marks
        // the piece at its position.
        int64_t last = at + (length - 1 > 0 ? length - 1 : 0);
        for (int64_t i = at / pieceSize; i <= last / pieceSize && i < count; i++)
            BitField_SetBit(set, (int32_t)i);
    }
    // With the old file at 250, old size 500 and new size 220, the range runs from byte 469 to
    // byte 749, old pieces 4 to 7. It begins at the last byte kept, so a piece may be listed that
    // loses nothing; that costs a needless save but misses none.
    if (oldSize > newSize) {
        int64_t first = oldStart + (newSize - 1 > 0 ? newSize - 1 : 0);
        int64_t last = oldStart + (oldSize - 1 > 0 ? oldSize - 1 : 0);
        for (int64_t i = first / pieceSize; i <= last / pieceSize && i < count; i++)
            BitField_SetBit(set, (int32_t)i);
    }
}

static void StorageCopy_CollectOld(StorageCopy *copy, StorageRequest *request) {
    BitField *set = NULL;
    int32_t bits = 0;
    StorageRequest_GetSourcePieces(request, &set);
    // The gate was sized in Start from the local piece count, and the set takes the same size so
    // that its bits mean the same pieces. Clearing it drops the delta sources it may still list.
    BitFieldGate_GetBitCount(copy->Gate, &bits);
    BitField_Resize(set, bits);
    BitField_ClearAll(set);
    StorageSegment *segment = NULL;
    for (StorageRequest_GetFirstSegment(request, &segment); segment != NULL;
         StorageRequest_GetNextSegment(request, segment, &segment))
        StorageCopy_AddSegmentSourcePieces(copy, request, segment, set);
    StorageCopy_NextState(copy, request);
}

static void StorageCopy_OnPreserved(Storage *storage, void *context, void *, uint32_t code,
                                    uint32_t codeEx) {
    StorageRequest *request = NULL, *source = NULL;
    StorageCopy *copy = StorageCopy_EndContext(storage, context, &request, &source);
    int32_t bit = -1;
    // The bit the gate granted was stored in the source request by OnPreserveLocked; the set
    // cannot tell which of its bits it was.
    StorageRequest_GetSourcePieceIndex(source, &bit);
    // Released after a failed write as well, before the policy is asked, since a retry enters the
    // state again and asks the gate for a new lock.
    BitFieldGate_Unlock(copy->Gate, bit);
    StorageCopy_RunState(copy, request, STORAGECOPY_STATE_PRESERVE, 0, code, codeEx);
}

// LockAny grants one bit of the set, which need not be the lowest. The bit is remembered in the
// source request, where OnPreserved and PreserveNext look it up.
static void StorageCopy_OnPreserveLocked(BitFieldGate *gate, void *user, BitField *, int32_t bit) {
    StorageRequest *request = NULL, *source = NULL;
    StorageCopy *copy = StorageCopy_GetContextCopy(user, &source);
    StorageRequest_Reset(source);
    StorageRequest_SetSourcePieceIndex(source, bit);
    if (copy->Stopping || !StorageRequest_BuildPiece(source, bit)) {
        // Stopped, or an old piece the local metafile cannot describe: the
        // write fails and the policy decides.
        BitFieldGate_Unlock(gate, bit);
        // The context ends here because no storage operation will do it. RunState then hands the
        // error to the policy, or returns at once if the copy is stopping.
        StorageCopy_EndContext(copy->DeltaStorage, user, &request, NULL);
        StorageCopy_RunState(copy, request, STORAGECOPY_STATE_PRESERVE, 0, WEBGET_ERROR_STORAGE, 0);
        return;
    }
    StorageRequest_AllocPieceBuffer(source);
    Storage_Write(copy->DeltaStorage, source, user, StorageCopy_OnPreserved);
}

// The set is the list of work. With pieces 3 and 5 in it, one is locked and written to the delta
// storage, PreserveNext clears its bit and enters the state again, the other follows, and the
// empty set lets the request go on to its write.
static uint32_t StorageCopy_EnterPreserve(StorageCopy *copy, StorageRequest *request) {
    BitField *set = NULL;
    StorageRequest_GetSourcePieces(request, &set);
    if (BitField_IsEmpty(set)) {
        StorageCopy_NextState(copy, request);
        return 0;
    }
    // Without a backup nothing is saved and the set is left whole: it is what IsWriteBlocked
    // compares with the sources of pending deltas.
    if ((copy->Flags & STORAGECOPY_PRESERVE) == 0)
        return StorageCopy_WaitForSourceReads(copy, request, set);
    if (copy->DeltaStorage == NULL)
        return WEBGET_ERROR_STORAGE;
    StorageRequest *source = NULL;
    StorageRequest_GetSourceRequest(request, &source);
    StorageRequest_Reset(source);
    BitFieldGate_LockAny(copy->Gate, set,
                         StorageCopy_BeginContext(copy, copy->DeltaStorage, request, source),
                         StorageCopy_OnPreserveLocked);
    return 0;
}

// ---------------------------------------------------------------------------
// Completed files (state 14)

// The first file of the request's segments that this piece finishes: every
// other piece of its range complete, none of them masked in this run (a
// masked piece leaves a hole, so the file stays partial), not completed
// yet.
static int StorageCopy_FindCompletedFile(StorageCopy *copy, StorageRequest *request,
                                         DictionaryNode **file) {
    int32_t piece = StorageCopy_GetPiece(request);
    *file = NULL;
    // A piece the queue already counts as complete has been through this state, so it finishes
    // nothing more.
    if (PieceQueue_IsPieceComplete(copy->Queue, piece))
        return 0;
    StorageSegment *segment = NULL;
    for (StorageRequest_GetFirstSegment(request, &segment); segment != NULL;
         StorageRequest_GetNextSegment(request, segment, &segment)) {
        int32_t completeIndex = 0;
        FileList_GetFileCompleteIndex(copy->RemoteFiles, segment->File, &completeIndex);
        // An index other than -1 means that the file's completion has been started or is done, so
        // it is not started again.
        if (completeIndex != -1)
            continue;
        int qualifies = 1;
        // The request's own piece is not marked complete until RequestDone, hence the test for i
        // equal to piece. For a file in pieces 4 to 6 and a request on 5, the file qualifies once
        // 4 and 6 are complete.
        for (int32_t i = segment->FirstPiece; i <= segment->LastPiece && qualifies; i++)
            qualifies = !StorageCopy_IsMasked(copy, i) &&
                        (i == piece || PieceQueue_IsPieceComplete(copy->Queue, i));
        if (qualifies) {
            *file = segment->File;
            return 1;
        }
    }
    return 0;
}

// Writes and file completions both come here for their storage, so a file is completed in the same
// place its pieces were written to.
static Storage *StorageCopy_GetWriteStorage(StorageCopy *copy) {
    return (copy->Flags & STORAGECOPY_WRITEPENDING) != 0 ? copy->PendingStorage
                                                         : copy->LocalStorage;
}

// The state goes on once every file of the batch is done, with the first
// failure among them.
static void StorageCopy_OnFileComplete(Storage *storage, void *context, void *, uint32_t code,
                                       uint32_t codeEx) {
    StorageRequest *request = NULL;
    StorageCopy *copy = StorageCopy_EndContext(storage, context, &request, NULL);
    // Later failures of the batch are dropped, since the policy can answer only once for the
    // request. The count goes down for them all the same.
    if (code != 0 && request->CompleteCode == 0) {
        request->CompleteCode = code;
        request->CompleteCodeEx = codeEx;
    }
    if (--request->FilesCompleting > 0)
        return;
    StorageCopy_RunState(copy, request, STORAGECOPY_STATE_COMPLETEFILES, 0, request->CompleteCode,
                         request->CompleteCodeEx);
}

// Every file this piece finishes is completed at once, each on a worker of
// its own: a piece of many small files waits for the slowest one, not for
// the sum of them and a trip through the main thread each.
static uint32_t StorageCopy_CompleteFiles(StorageCopy *copy, StorageRequest *request) {
    // Serves as both Enter and Done of its state. While a batch is out, the other pieces of a
    // further file may become complete, which makes this request the one to finish it, so the
    // search is repeated after each batch and the state is left when nothing more is found.
    DictionaryNode *file = NULL;
    if (!StorageCopy_FindCompletedFile(copy, request, &file)) {
        StorageCopy_NextState(copy, request);
        return 0;
    }
    Storage *storage = StorageCopy_GetWriteStorage(copy);
    if (storage == NULL)
        return WEBGET_ERROR_STORAGE;
    int32_t piece = StorageCopy_GetPiece(request);
    // Cleared for each batch, or a failure that an earlier try left behind would be reported
    // again.
    request->FilesCompleting = 0;
    request->CompleteCode = 0;
    request->CompleteCodeEx = 0;
    // Callbacks come through the main thread's queue, so none runs before
    // the whole batch is started.
    do {
        const char *name = "";
        FileList_GetFileNamePtr(copy->RemoteFiles, file, &name);
        // Set before the search is repeated: with -1 still in place the loop would find this file
        // again and not end. After a failure that is requeued or retried, ResetFileCompletion puts
        // -1 back.
        FileList_SetFileCompleteIndex(copy->RemoteFiles, file, piece);
        TRACE_PRINT(&copy->Trace, TRACE_ALWAYS, "File Complete - %p - %d: %s", (void *)request,
                    piece, name);
        request->FilesCompleting++;
        Storage_CompleteFile(storage, copy->RemoteFiles, file,
                             StorageCopy_BeginContext(copy, storage, request, NULL),
                             StorageCopy_OnFileComplete);
    } while (StorageCopy_FindCompletedFile(copy, request, &file));
    return 0;
}

// ---------------------------------------------------------------------------
// States

static int StorageCopy_StateRuns(StorageCopy *copy, StorageRequest *request, int32_t state) {
    // Decides from the flags, the mask and the answer's header alone and changes nothing, so it
    // can be asked ahead while a run is put together and again when the run is replayed.
    uint32_t flags = copy->Flags;
    int32_t masked = 0;
    StorageRequest_GetMasked(request, &masked);
    switch (state) {
        case STORAGECOPY_STATE_READPENDING:
            // A pending storage that was not given makes the two pending states drop out quietly.
            // The local and remote reads have no such test: with their flag set and no storage,
            // StartRun fails the request.
            return (flags & STORAGECOPY_READPENDING) && !masked && copy->PendingStorage != NULL;
        case STORAGECOPY_STATE_VERIFYPENDING:
            return (flags & STORAGECOPY_VERIFYPENDING) && !masked && copy->PendingStorage != NULL;
        case STORAGECOPY_STATE_READLOCAL:
            return (flags & STORAGECOPY_READLOCAL) && !masked;
        case STORAGECOPY_STATE_VERIFYLOCAL:
            return (flags & STORAGECOPY_VERIFYLOCAL) && !masked;
        case STORAGECOPY_STATE_READREMOTE:
            return (flags & STORAGECOPY_READREMOTE) && !masked;
        case STORAGECOPY_STATE_INFLATE:
        case STORAGECOPY_STATE_PAD:
            return !masked;
        case STORAGECOPY_STATE_DELTASOURCE:
        case STORAGECOPY_STATE_APPLYDELTA:
            return (flags & STORAGECOPY_DELTAS) && !masked &&
                   StorageRequest_HasFlags(request, STORAGEREQUEST_VCDIFF);
        case STORAGECOPY_STATE_VERIFY:
            return (flags & STORAGECOPY_VERIFYREMOTE) && !masked;
        case STORAGECOPY_STATE_COLLECTOLD:
        case STORAGECOPY_STATE_PRESERVE:
            // Without a backup the write waits for the sources it
            // overwrites, unless it goes to the pending storage.
            return (flags & STORAGECOPY_DELTAS) &&
                   ((flags & STORAGECOPY_PRESERVE) || !(flags & STORAGECOPY_WRITEPENDING));
        case STORAGECOPY_STATE_WRITE:
            return (flags & STORAGECOPY_WRITE) && !masked;
        case STORAGECOPY_STATE_COMPLETEFILES:
            // Masked requests come here too. A piece found correct in the tree is masked on its
            // request by Skip, and may still be the last one its file was waiting for.
            return 1;
        default:
            return 0;
    }
}

static void StorageCopy_RequestDone(StorageCopy *copy, StorageRequest *request) {
    double now = Time_GetTickSeconds();
    copy->LastCompleteTime = now;
    // Times are sampled once this run has written a piece, so that a run of quickly skipped pieces
    // at the start does not pull the average down. Skipped pieces after that point are sampled
    // like the others.
    if (copy->PiecesWritten > 0) {
        double started = now;
        StorageRequest_GetStartTime(request, &started);
        StorageCopy_AddPieceTime(copy, now - started);
    }
    PieceQueueSlot *slot = NULL;
    if (PieceQueue_FindSlot(copy->Queue, request, &slot))
        PieceQueue_Complete(copy->Queue, slot);
    // Comes after the slot is completed, so that the walk does not count this request among those
    // that block.
    StorageCopy_WakeWriters(copy);
}

// The next state after this one the request runs, or STORAGECOPY_STATECOUNT.
static int32_t StorageCopy_FollowingState(StorageCopy *copy, StorageRequest *request,
                                          int32_t state) {
    // After Inflate (6) a request without deltas goes to Pad (9), as 7 and 8 do not run. A masked
    // request leaving Setup (0) lands on CompleteFiles (14), or on CollectOld (11) when that
    // state's flags allow it.
    int32_t next = state + 1;
    while (next < STORAGECOPY_STATECOUNT && !StorageCopy_StateRuns(copy, request, next)) next++;
    return next;
}

// Enters the next state directly, so a chain of states without operations runs in nested calls.
// The request may be finished and its slot completed on return; callers do nothing more with it.
static void StorageCopy_NextState(StorageCopy *copy, StorageRequest *request) {
    int32_t state = 0;
    StorageRequest_GetState(request, &state);
    int32_t next = StorageCopy_FollowingState(copy, request, state);
    if (next < STORAGECOPY_STATECOUNT)
        StorageCopy_RunState(copy, request, next, 1, 0, 0);
    else
        StorageCopy_RequestDone(copy, request);
}

// State 0: the source request learns the local metafile, the mask is
// tested, the buffer made.
static uint32_t StorageCopy_Setup(StorageCopy *copy, StorageRequest *request) {
    StorageRequest *source = NULL;
    if (StorageRequest_GetSourceRequest(request, &source)) {
        // The source request describes old pieces, so it gets the local metafile's lists, while
        // the request itself works on the remote ones.
        StorageRequest_SetFiles(source, copy->LocalFiles);
        StorageRequest_SetFileList(source, copy->LocalFileList);
        StorageRequest_SetPieces(source, copy->LocalPieces);
        StorageRequest_SetPieceList(source, copy->LocalPieceList);
    }
    int32_t piece = StorageCopy_GetPiece(request);
    if (piece < 0) {
        TRACE_PRINT(&copy->Trace, TRACE_ALWAYS, "Request without a piece");
        return WEBGET_ERROR_INVALIDCONTENT;
    }
    if (StorageCopy_IsMasked(copy, piece)) {
        TRACE_PRINT(&copy->Trace, TRACE_ALWAYS, "Piece Masked(%d)", piece);
        // The mask is noted on the request, where StateRuns looks. Fetch and write then drop out,
        // but the later states that allow masked requests still run.
        StorageRequest_SetMasked(request);
    }
    int32_t masked = 0, deltaAllowed = 0;
    StorageRequest_GetMasked(request, &masked);
    StorageRequest_GetDeltaAllowed(request, &deltaAllowed);
    // Claimed before the first operation: a later piece could otherwise reach its write while this
    // one's header, and with it the sources it reads, is still unknown.
    if (StorageCopy_ReadsSourcesInTree(copy) && !masked && deltaAllowed)
        StorageCopy_SetSourceClaim(copy, request, PIECEQUEUE_CLAIMUNKNOWN);
    StorageRequest_AllocPieceBuffer(request);
    StorageCopy_NextState(copy, request);
    return 0;
}

// A verified piece that needs no fetch.
static void StorageCopy_Skip(StorageCopy *copy, StorageRequest *request) {
    TRACE_PRINT(&copy->Trace, TRACE_ALWAYS, "Piece Skipped (%d)", StorageCopy_GetPiece(request));
    copy->PiecesSkipped++;
    // With the request masked, NextState passes over the fetch, decode and write states. A piece
    // that passed VerifyLocal (4) thus goes to 14, or through 11 and 12 first when deltas need
    // them.
    StorageRequest_SetMasked(request);
    StorageCopy_NextState(copy, request);
}

static Storage *StorageCopy_GetPendingStorage(StorageCopy *copy) {
    return copy->PendingStorage;
}

static Storage *StorageCopy_GetLocalStorage(StorageCopy *copy) {
    return copy->LocalStorage;
}

static Storage *StorageCopy_GetRemoteStorage(StorageCopy *copy) {
    return copy->RemoteStorage;
}

// A code here sends a stray callback for Setup down the failure path instead of walking the
// request a second time.
static uint32_t StorageCopy_RefuseSetupAgain(StorageCopy *, StorageRequest *) {
    return STORAGE_CODE_NOTSUPPORTED;
}

// When staging, the piece is already where it would be written, so it is skipped. Otherwise Write
// is entered directly: NextState would go on to ReadLocal (3) and replace the staged bytes in the
// buffer.
static uint32_t StorageCopy_OnPendingVerified(StorageCopy *copy, StorageRequest *request) {
    if ((copy->Flags & STORAGECOPY_WRITEPENDING) != 0) {
        StorageCopy_Skip(copy, request);
    } else {
        TRACE_PRINT(&copy->Trace, TRACE_ALWAYS, "Piece Pending (%d)",
                    StorageCopy_GetPiece(request));
        StorageCopy_RunState(copy, request, STORAGECOPY_STATE_WRITE, 1, 0, 0);
    }
    return 0;
}

static uint32_t StorageCopy_OnLocalVerified(StorageCopy *copy, StorageRequest *request) {
    StorageCopy_Skip(copy, request);
    return 0;
}

static uint32_t StorageCopy_EnterCollectOld(StorageCopy *copy, StorageRequest *request) {
    StorageCopy_CollectOld(copy, request);
    return 0;
}

// One old piece is saved: drop it from the set and save the next one.
static uint32_t StorageCopy_PreserveNext(StorageCopy *copy, StorageRequest *request) {
    StorageRequest *source = NULL;
    BitField *set = NULL;
    int32_t bit = -1;
    StorageRequest_GetSourceRequest(request, &source);
    StorageRequest_GetSourcePieces(request, &set);
    StorageRequest_GetSourcePieceIndex(source, &bit);
    // The bit is cleared only after its piece was saved, so a failed save that is retried still
    // finds it in the set. One bit less each time is also what ends the loop through Preserve.
    if (bit >= 0 && bit < set->BitCount)
        BitField_ClearBit(set, bit);
    StorageCopy_RunState(copy, request, STORAGECOPY_STATE_PRESERVE, 1, 0, 0);
    return 0;
}

static uint32_t StorageCopy_OnWritten(StorageCopy *copy, StorageRequest *request) {
    // Counts writes into the pending storage as well as into the tree, and from the first one on
    // RequestDone samples piece times.
    copy->PiecesWritten++;
    StorageCopy_NextState(copy, request);
    return 0;
}

// One row per state, indexed by state. Entered (enter 1): Enter runs, or
// without it the operation Add appends starts on GetStorage's storage, in a
// run with the operations of the states that follow it (StorageCopy_StartRun).
// Continued (enter 0, the operation succeeded): Done runs, or without it the
// next state.
typedef struct StorageCopyStep {
    // Repeats the row's own index; Handle checks the two against each other, so a misplaced row
    // stops the program instead of running another state's work.
    int32_t State;
    // Needed only in rows that have Add. StartRun asks for it when the run is put together, so a
    // missing storage is found before anything is posted.
    Storage *(*GetStorage)(StorageCopy *copy);
    StorageAddFunction Add;
    uint32_t (*Enter)(StorageCopy *copy, StorageRequest *request);
    // Besides doing the work after success, a value here ends a run: that work has to happen on
    // the main thread before a next state can start.
    uint32_t (*Done)(StorageCopy *copy, StorageRequest *request);
    const char *Why;
} StorageCopyStep;

// A new state needs a row at its index, a name in StorageCopyStateNames and a case in StateRuns,
// whose default keeps it from running at all.
static const StorageCopyStep StorageCopySteps[STORAGECOPY_STATECOUNT] = {
    {STORAGECOPY_STATE_SETUP, NULL, NULL, StorageCopy_Setup, StorageCopy_RefuseSetupAgain,
     "no operation runs in setup, so nothing may call it back"},
    {STORAGECOPY_STATE_READPENDING, StorageCopy_GetPendingStorage, Storage_AddRead, NULL, NULL,
     "a piece an earlier run staged costs no download"},
    {STORAGECOPY_STATE_VERIFYPENDING, StorageCopy_GetPendingStorage, Storage_AddVerify, NULL,
     StorageCopy_OnPendingVerified,
     "a good staged piece goes straight to its write, or is skipped when staging again"},
    {STORAGECOPY_STATE_READLOCAL, StorageCopy_GetLocalStorage, Storage_AddRead, NULL, NULL,
     "the installed piece may already be the published one"},
    {STORAGECOPY_STATE_VERIFYLOCAL, StorageCopy_GetLocalStorage, Storage_AddVerify, NULL,
     StorageCopy_OnLocalVerified, "a correct installed piece is neither fetched nor written"},
    {STORAGECOPY_STATE_READREMOTE, StorageCopy_GetRemoteStorage, Storage_AddRead, NULL, NULL,
     "the piece, or a delta to it, from the server"},
    {STORAGECOPY_STATE_INFLATE, StorageCopy_GetLocalStorage, Storage_AddInflate, NULL, NULL,
     "the server may send the piece compressed"},
    {STORAGECOPY_STATE_DELTASOURCE, NULL, NULL, StorageCopy_EnterDeltaSource, NULL,
     "a delta needs its old pieces read under the gate first"},
    {STORAGECOPY_STATE_APPLYDELTA, StorageCopy_GetLocalStorage, Storage_AddApplyDelta, NULL, NULL,
     "old pieces and delta make the new piece"},
    {STORAGECOPY_STATE_PAD, StorageCopy_GetLocalStorage, Storage_AddPad, NULL, NULL,
     "the digest is over the padded form"},
    {STORAGECOPY_STATE_VERIFY, StorageCopy_GetRemoteStorage, Storage_AddVerify, NULL, NULL,
     "nothing unverified reaches the tree"},
    {STORAGECOPY_STATE_COLLECTOLD, NULL, NULL, StorageCopy_EnterCollectOld, NULL,
     "other deltas may still need the old bytes this write replaces"},
    {STORAGECOPY_STATE_PRESERVE, NULL, NULL, StorageCopy_EnterPreserve, StorageCopy_PreserveNext,
     "each old piece is saved, one at a time, before the write overwrites it"},
    {STORAGECOPY_STATE_WRITE, StorageCopy_GetWriteStorage, Storage_AddWrite, NULL,
     StorageCopy_OnWritten, "into the tree, or staged in the pending storage"},
    {STORAGECOPY_STATE_COMPLETEFILES, NULL, NULL, StorageCopy_CompleteFiles,
     StorageCopy_CompleteFiles, "each file this piece finishes gets its size, time and name"},
};

// Whether the operation of state next may follow that of state from in one
// run: a state with an operation and no work of its own on entry. With
// deltas, whether states 7 and 8 run is known only once the answer's header
// is in, so no run goes past them.
static int StorageCopy_CanFollow(StorageCopy *copy, int32_t from, int32_t next) {
    const StorageCopyStep *step = &StorageCopySteps[next];
    if (step->Add == NULL || step->Enter != NULL)
        return 0;
    // With deltas a run from ReadRemote may take Inflate (6 is below 7) and stops there, since 9
    // is past the delta states and 6 is not. ApplyDelta (8) is likewise run alone, while a run
    // that starts at Pad (9) may take Verify (10).
    return (copy->Flags & STORAGECOPY_DELTAS) == 0 || next < STORAGECOPY_STATE_DELTASOURCE ||
           from > STORAGECOPY_STATE_APPLYDELTA;
}

// The state's operation, and those of the states its success leads
// straight to, as one run on the workers: the piece goes from fetch to
// write without waiting for the main thread between them. A state with work
// of its own on success (Done) ends the run.
static uint32_t StorageCopy_StartRun(StorageCopy *copy, StorageRequest *request, int32_t state) {
    const StorageCopyStep *step = &StorageCopySteps[state];
    // A storage the owner did not give is a failure, never a skipped step.
    Storage *storage = step->GetStorage(copy);
    if (storage == NULL)
        return WEBGET_ERROR_STORAGE;
    StorageRun run;
    // The mark is reset to the run's first state. A mark of 10 left from an earlier try would make
    // the replay after a retry at 5 pass through states this run has not reached.
    StorageRequest_SetRunMark(request, state);
    // The run gets the address of Halt, not its value, so a Stop made while it is on a worker can
    // still keep it from going further.
    StorageRun_Begin(&run, storage, request, &copy->Halt);
    StorageRun_Add(&run, storage, step->Add, state);
    // Without deltas a run from ReadRemote collects 5, 6, 9, 10 and 13, as far as the flags allow,
    // and ends at Write because that row has a Done. A run from ReadPending (1) ends at
    // VerifyPending (2) for the same reason.
    while (step->Done == NULL) {
        int32_t next = StorageCopy_FollowingState(copy, request, state);
        if (next >= STORAGECOPY_STATECOUNT || !StorageCopy_CanFollow(copy, state, next))
            break;
        // Without its storage the state fails when entered on its own.
        Storage *following = StorageCopySteps[next].GetStorage(copy);
        // A run that takes no further operation is posted with what it has; the remaining states
        // are entered one after another once it has called back.
        if (following == NULL || !StorageRun_Add(&run, following, StorageCopySteps[next].Add, next))
            break;
        state = next;
        step = &StorageCopySteps[next];
    }
    // One count for the whole run, as it calls back once however many operations it holds.
    StorageCopy_AddPending(copy);
    StorageRun_Post(&run, copy, StorageCopy_OnStorageComplete);
    return 0;
}

// The state's work: with enter 1 it starts its operation, with enter 0 its
// operation succeeded. Returns a code for the failure path, or 0.
static uint32_t StorageCopy_Handle(StorageCopy *copy, StorageRequest *request, int32_t state,
                                   int32_t enter) {
    CORE_CHECK(state >= 0 && state < STORAGECOPY_STATECOUNT, "Unhandled state (StorageCopy:%d)",
               state);
    const StorageCopyStep *step = &StorageCopySteps[state];
    CORE_CHECK(step->State == state, "Steps out of order (StorageCopy:%d)", state);
    if (!enter) {
        // Without a Done the success of the operation leads straight to the next state; the return
        // value is a failure code, so 0 also stands for "still under way".
        if (step->Done != NULL)
            return step->Done(copy, request);
        StorageCopy_NextState(copy, request);
        return 0;
    }
    if (step->Enter != NULL)
        return step->Enter(copy, request);
    return StorageCopy_StartRun(copy, request, state);
}

static void StorageCopy_OnError(StorageCopy *copy, StorageRequest *request, uint32_t code,
                                uint32_t codeEx);

// The numbered line is the one log readers know; the name follows for a
// verbose reader.
static void StorageCopy_TraceState(StorageCopy *copy, StorageRequest *request, int32_t state,
                                   int32_t enter, uint32_t code, uint32_t codeEx) {
    TRACE_PRINT(&copy->Trace, TRACE_ALWAYS, "Run State - %p %d %d %d %d", (void *)request, state,
                enter, code, codeEx);
    TRACE_PRINT(&copy->Trace, 1, "State %s (%s)", StorageCopy_GetStateName(state),
                enter ? "enter" : "continue");
}

// The request is in the state now, its work not started yet.
static void StorageCopy_EnterState(StorageCopy *copy, StorageRequest *request, int32_t state,
                                   uint32_t code, uint32_t codeEx) {
    // Set before any work starts, because NextState, the error path and the replay of a run take
    // the current state from the request.
    StorageRequest_SetState(request, state);
    StorageRequest_SetErrorCode(request, code, codeEx);
    StorageRequest_SetStorage(request, NULL);
    StorageRequest_SetStateTime(request, Time_GetTickSeconds());
    // Past its delta source the request reads no old piece any more.
    if (state > STORAGECOPY_STATE_DELTASOURCE)
        StorageCopy_SetSourceClaim(copy, request, PIECEQUEUE_CLAIMNONE);
    StorageCopy_TraceState(copy, request, state, 1, code, codeEx);
}

static void StorageCopy_RunState(StorageCopy *copy, StorageRequest *request, int32_t state,
                                 int32_t enter, uint32_t code, uint32_t codeEx) {
    // Callbacks that arrive after Stop end here. They have already lowered the pending count and
    // released their locks, so dropping them leaves nothing held.
    if (copy->Stopping)
        return;
    if (enter)
        StorageCopy_EnterState(copy, request, state, code, codeEx);
    else
        StorageCopy_TraceState(copy, request, state, 0, code, codeEx);
    // Only a continued state can have failed. On entry the code is just recorded on the request,
    // and the callers in this code pass 0.
    if (!enter && code != 0) {
        StorageCopy_OnError(copy, request, code, codeEx);
        return;
    }
    // Handle may run through several states before it returns. A failure in a deeper one was
    // answered by its own RunState and comes back as 0, so a failure reaches the policy once.
    uint32_t failed = StorageCopy_Handle(copy, request, state, enter);
    if (failed != 0)
        StorageCopy_OnError(copy, request, failed, 0);
}

// ---------------------------------------------------------------------------
// Failures and responses

static void StorageCopy_ResetFileCompletion(StorageCopy *copy, StorageRequest *request) {
    // Also takes back files of a batch that did succeed, so they are completed again together with
    // the piece. No other piece can have completed one of them, as that needs this piece to be
    // complete.
    StorageSegment *segment = NULL;
    for (StorageRequest_GetFirstSegment(request, &segment); segment != NULL;
         StorageRequest_GetNextSegment(request, segment, &segment))
        FileList_SetFileCompleteIndex(copy->RemoteFiles, segment->File, -1);
}

static void StorageCopy_ApplyResponse(StorageCopy *copy, StorageRequest *request,
                                      int32_t response) {
    PieceQueueSlot *slot = NULL;
    if (request == NULL) {  // an entry no piece holds
        // Ignored: as if it had been completed.
        int32_t count = 0;
        // The piece count is one past the last piece index, so it marks the entry as completed
        // without naming a piece. With retry or requeue the entry still has -1 and the search
        // below finds it again.
        PieceQueue_GetPieceCount(copy->Queue, &count);
        if (response == STORAGECOPY_RESPONSE_IGNORE && copy->FinalFile != NULL)
            FileList_SetFileCompleteIndex(copy->RemoteFiles, copy->FinalFile, count);
        copy->FinalFile = NULL;
        if (!copy->Stopping)
            StorageCopy_CompleteFinalFiles(copy);
        return;
    }
    // A failed piece has completed none of its files, stopped or not: a
    // later run over the same metafile must complete them again.
    if (response == STORAGECOPY_RESPONSE_REQUEUE || response == STORAGECOPY_RESPONSE_RETRY)
        StorageCopy_ResetFileCompletion(copy, request);
    if (copy->Stopping) {
        // The piece goes back all the same: a later run wants it.
        if (response == STORAGECOPY_RESPONSE_REQUEUE &&
            PieceQueue_FindSlot(copy->Queue, request, &slot))
            PieceQueue_Requeue(copy->Queue, slot);
        return;
    }
    int32_t state = 0;
    StorageRequest_GetState(request, &state);
    switch (response) {
        case STORAGECOPY_RESPONSE_REQUEUE:
            if (PieceQueue_FindSlot(copy->Queue, request, &slot))
                PieceQueue_Requeue(copy->Queue, slot);
            // The requeued request may have been the one whose claim held a write back.
            StorageCopy_WakeWriters(copy);
            break;
        case STORAGECOPY_RESPONSE_RETRY:
            // The same bytes would fail their check again, so the retry goes back to the read that
            // brought them: from 4 to 3, from 10 to 5. From other states the failed state itself
            // is entered again.
            if (state == STORAGECOPY_STATE_VERIFYLOCAL)
                state = STORAGECOPY_STATE_READLOCAL;
            else if (state == STORAGECOPY_STATE_VERIFY)
                state = STORAGECOPY_STATE_READREMOTE;
            StorageCopy_RunState(copy, request, state, 1, 0, 0);
            break;
        case STORAGECOPY_RESPONSE_IGNORE:
            // A read that failed (a file not there yet) left nothing to
            // verify: its verification, the next state, is passed over.
            if (state == STORAGECOPY_STATE_READLOCAL || state == STORAGECOPY_STATE_READPENDING)
                StorageRequest_SetState(request, state + 1);
            // A failed local read at 3 was moved to 4 above, so this goes on to the fetch at 5. In
            // the other cases the walk continues after the failed state as if it had succeeded.
            StorageCopy_NextState(copy, request);
            break;
        default:
            CORE_CHECK(0, "Unhandled StorageCopy error response (%d)", response);
    }
}

// Stop leaves delayed responses in the queue. One that comes due on a stopped copy still gives its
// piece back to the queue; the other answers have no further effect there beyond the file marks.
static int StorageCopy_OnResponseEvent(void *instance, void *payload) {
    StorageCopy *copy = (StorageCopy *)instance;
    STORAGECOPY_CHECK(copy);
    StorageCopyResponse *response = (StorageCopyResponse *)payload;
    CORE_CHECK(response->Magic == STORAGECOPYRESPONSE_MAGIC, "Not a StorageCopy response\n");
    StorageCopy_ApplyResponse(copy, response->Request, response->Response);
    return 1;
}

// Asks the policy; the answer is applied now or when its time comes.
static void StorageCopy_Respond(StorageCopy *copy, StorageRequest *request, uint32_t errorCount,
                                uint32_t code, uint32_t codeEx, int32_t piece) {
    // A policy that leaves the time at 0 is answered at once, because the clock has passed it.
    // Without a callback the answer is an immediate retry, with no limit on the number of tries.
    double retryTime = 0;
    int32_t response = STORAGECOPY_RESPONSE_RETRY;
    if (copy->ErrorCallback != NULL)
        response = copy->ErrorCallback(copy, copy->ErrorContext, request, errorCount, code, codeEx,
                                       &retryTime);
    // An ignored failure does not count against the piece, so the error count the policy sees next
    // time covers just the ones it chose to try again.
    if (response != STORAGECOPY_RESPONSE_IGNORE && piece >= 0)
        PieceQueue_AddError(copy->Queue, piece);
    PieceQueueSlot *slot = NULL;
    // Kept on the slot for GetStatistics, which reports it as "resumeTime"; the wait itself is
    // done by the event below.
    if (request != NULL && PieceQueue_FindSlot(copy->Queue, request, &slot))
        slot->ResumeTime = retryTime;
    if (retryTime <= Time_GetTickSeconds()) {
        StorageCopy_ApplyResponse(copy, request, response);
        return;
    }
    StorageCopyResponse event;
    memset(&event, 0, sizeof event);
    event.Magic = STORAGECOPYRESPONSE_MAGIC;
    event.Request = request;
    event.Response = response;
    // The copy is the event's instance, which is what lets Start, Reset and Destroy remove the
    // responses that are still waiting.
    EventQueue_AddAtTime(copy->EventQueue, copy, &event, sizeof event, StorageCopy_OnResponseEvent,
                         retryTime);
}

static void StorageCopy_OnError(StorageCopy *copy, StorageRequest *request, uint32_t code,
                                uint32_t codeEx) {
    int32_t piece = StorageCopy_GetPiece(request);
    uint32_t errorCount = 0;
    // A piece outside the queue's error counts becomes -1, so that Respond does not add an error
    // to a slot of the table that does not exist. The count read here does not include this
    // failure.
    if (piece >= 0 && piece < copy->Queue->ErrorCountSize)
        PieceQueue_GetErrorCount(copy->Queue, piece, &errorCount);
    else
        piece = -1;
    StorageRequest_SetErrorCode(request, code, codeEx);
    StorageCopy_Respond(copy, request, errorCount, code, codeEx, piece);
}

// ---------------------------------------------------------------------------
// Entries no piece holds: empty files and links at the stream's end on a
// piece boundary, or in an empty stream. They are completed once every
// piece is, one at a time; "completeIndex" becomes the piece count.

static int StorageCopy_FindFinalFile(StorageCopy *copy, DictionaryNode **found) {
    int32_t pieceSize = 0;
    int64_t total = 0;
    *found = NULL;
    if (copy->RemoteFileList == NULL || !PieceList_GetPieceSize(copy->RemotePieces, &pieceSize) ||
        pieceSize < 1)
        return 0;
    FileList_GetTotalLength(copy->RemoteFileList, &total);
    int64_t padding = 0;
    FileList_GetTotalPadding(copy->RemoteFileList, &padding);
    // Padding belongs to the stream: the offsets of the entries compared below count it, and so do
    // the piece boundaries.
    total += padding;
    // With pieces of 100 bytes and a total of 300 there are pieces 0 to 2, and an empty file at
    // offset 300 lies in none. With a total of 250 an entry at the end still falls into piece 2,
    // so nothing is left over. A total of 0 passes, for a stream of empty entries.
    if (total % pieceSize != 0)
        return 0;
    FileListEntry *entry = NULL;
    for (FileList_GetFirstEntry(copy->RemoteFileList, &entry); entry != NULL; entry = entry->Next) {
        int32_t completeIndex = 0;
        FileList_GetFileCompleteIndex(copy->RemoteFiles, entry->Node, &completeIndex);
        // The entry must sit at the very end, take no room there and not be completed yet; empty
        // files further up lie within a piece and are completed with it.
        if (entry->StreamOffset == total && entry->Size == 0 && entry->Pad == 0 &&
            completeIndex == -1) {
            *found = entry->Node;
            return 1;
        }
    }
    return 0;
}

// Stop ends here as well, so Done tells that the run is over, not that the pieces have arrived.
static void StorageCopy_Finish(StorageCopy *copy) {
    copy->Alive = 0;
    copy->Done = 1;
}

static void StorageCopy_OnFinalFileComplete(Storage *, void *context, void *, uint32_t code,
                                            uint32_t codeEx) {
    StorageCopy *copy = (StorageCopy *)context;
    STORAGECOPY_CHECK(copy);
    StorageCopy_RemovePending(copy);
    if (copy->Stopping)
        return;
    if (code != 0) {
        // The -1 comes first so that a retry finds the entry again. The policy gets no request and
        // a piece of -1, which keeps the failure out of the error counts.
        FileList_SetFileCompleteIndex(copy->RemoteFiles, copy->FinalFile, -1);
        StorageCopy_Respond(copy, NULL, 0, code, codeEx, -1);
        return;
    }
    copy->FinalFile = NULL;
    StorageCopy_CompleteFinalFiles(copy);
}

// Starts at most one completion per call; its callback comes back here for the next one, until
// none is found and the run finishes. Without a storage to write to, the run finishes at once.
static void StorageCopy_CompleteFinalFiles(StorageCopy *copy) {
    DictionaryNode *file = NULL;
    Storage *storage = StorageCopy_GetWriteStorage(copy);
    if (!StorageCopy_FindFinalFile(copy, &file) || storage == NULL) {
        StorageCopy_Finish(copy);
        return;
    }
    int32_t count = 0;
    PieceQueue_GetPieceCount(copy->Queue, &count);
    const char *name = "";
    FileList_GetFileNamePtr(copy->RemoteFiles, file, &name);
    TRACE_PRINT(&copy->Trace, TRACE_ALWAYS, "File Complete - (none) - %d: %s", count, name);
    // Marked before the operation starts, as with the files of a piece, and taken back by the
    // callback if it fails.
    FileList_SetFileCompleteIndex(copy->RemoteFiles, file, count);
    // The callback's context is just the copy, so the entry under way is remembered here. One
    // field is enough because they go one at a time.
    copy->FinalFile = file;
    StorageCopy_AddPending(copy);
    Storage_CompleteFile(storage, copy->RemoteFiles, file, copy, StorageCopy_OnFinalFileComplete);
}

// ---------------------------------------------------------------------------
// Queue callbacks

static void StorageCopy_OnQueueRequest(PieceQueue *, void *context, PieceQueueSlot *slot) {
    StorageCopy *copy = (StorageCopy *)context;
    STORAGECOPY_CHECK(copy);
    StorageCopy_RunState(copy, slot->Request, STORAGECOPY_STATE_SETUP, 1, 0, 0);
}

static void StorageCopy_OnQueueComplete(PieceQueue *, void *context) {
    StorageCopy *copy = (StorageCopy *)context;
    STORAGECOPY_CHECK(copy);
    // A run that was stopped or has finished must not start completing entries again.
    if (copy->Stopping || copy->Done)
        return;
    StorageCopy_CompleteFinalFiles(copy);
}

// ---------------------------------------------------------------------------
// Life

int StorageCopy_Configure(StorageCopy *copy, Config *config, Dictionary *dict) {
    STORAGECOPY_CHECK(copy);
    int32_t requests = 0;
    // The dictionary's "requests" wins over "storage.requests" in the configuration. With neither,
    // or with a value out of range, 0 is returned and the former number stays.
    if (!(dict != NULL && Dictionary_GetInt32(dict, "requests", &requests)) &&
        !(config != NULL && Config_GetInt32(config, "storage.requests", &requests))) {
        TRACE_PRINT(&copy->Trace, TRACE_ALWAYS, "Configuration dictionary missing %s", "requests");
        Debug_Printf("StorageCopy: Configuration dictionary missing %s\n", "requests");
        return 0;
    }
    if (requests < 1 || requests > STORAGECOPY_MAXREQUESTS) {
        Debug_Printf("StorageCopy: \"requests\" %d outside 1 to %d\n", requests,
                     STORAGECOPY_MAXREQUESTS);
        return 0;
    }
    // Read by Start alone, so a change during a run takes effect with the next one.
    copy->Requests = requests;
    return 1;
}

static int StorageCopy_RefuseWhilePending(StorageCopy *copy, const char *what) {
    if (copy->PendingCount == 0)
        return 0;
    // Their callbacks still use the slots' requests.
    Debug_Printf("StorageCopy: %s refused: %d operations pending\n", what, copy->PendingCount);
    return 1;
}

int StorageCopy_Start(StorageCopy *copy) {
    STORAGECOPY_CHECK(copy);
    CORE_CHECK(!copy->Alive,
               "Assertion failed (StorageCopy->Alive == FALSE)\nUnable to start active storage "
               "copy\n");
    // After a Stop the workers may still be using the old requests. The caller gets 0 with nothing
    // changed and has to try again once GetPendingCount is 0.
    if (StorageCopy_RefuseWhilePending(copy, "Start"))
        return 0;
    // Delayed responses of the former run name requests that the queue is about to hand out anew,
    // so they go before it starts.
    EventQueue_RemoveInstance(copy->EventQueue, copy);
    copy->LastCompleteTime = Time_GetTickSeconds();
    copy->Done = 0;
    copy->Alive = 1;
    copy->Stopping = 0;
    // Cleared only now, with no operation pending: an earlier clear could let a halted run of the
    // former copy go on. The release store pairs with workers reading it at any time.
    __atomic_store_n(&copy->Halt, 0, __ATOMIC_RELEASE);
    copy->PiecesSkipped = 0;
    copy->PiecesWritten = 0;
    copy->FinalFile = NULL;
    // The queue learns the remote metafile here and not in the setters, so the links must be set
    // before Start.
    PieceQueue_SetFiles(copy->Queue, copy->RemoteFiles);
    PieceQueue_SetFileList(copy->Queue, copy->RemoteFileList);
    PieceQueue_SetPieces(copy->Queue, copy->RemotePieces);
    PieceQueue_SetPieceList(copy->Queue, copy->RemotePieceList);
    // Delta source sets are sized by the same local count, which keeps their bits within the gate.
    // The gate holds no lock at this point, since nothing is pending.
    BitFieldGate_Resize(copy->Gate, StorageCopy_LocalPieceCount(copy));
    PieceQueue_Start(copy->Queue, copy->Requests, (copy->Flags & STORAGECOPY_DELTAS) != 0);
    return 1;
}

int StorageCopy_Tick(StorageCopy *copy) {
    STORAGECOPY_CHECK(copy);
    // Hands out no new requests once the run is stopped or done, so the owner may go on calling
    // this in any phase.
    if (!copy->Done && !copy->Stopping && copy->Alive)
        PieceQueue_Tick(copy->Queue);
    return 1;
}

int StorageCopy_Stop(StorageCopy *copy) {
    STORAGECOPY_CHECK(copy);
    // Stop does not wait. Stopping silences the callbacks on the main thread and Halt the runs on
    // the workers; the operations already started still call back, and until then the copy can be
    // neither started again nor deleted.
    copy->Stopping = 1;
    __atomic_store_n(&copy->Halt, 1, __ATOMIC_RELEASE);
    if (copy->Alive && !copy->Done)
        StorageCopy_Finish(copy);
    return 1;
}

int StorageCopy_Reset(StorageCopy *copy) {
    STORAGECOPY_CHECK(copy);
    CORE_CHECK(!copy->Alive,
               "Assertion failed (StorageCopy->Alive == FALSE)\nUnable to reset active storage "
               "copy\n");
    if (StorageCopy_RefuseWhilePending(copy, "Reset"))
        return 0;
    // Clears the run's data but keeps the storages, flags, mask, request count and error callback,
    // so a new pair of metafiles is what the next Start needs.
    PieceQueue_Reset(copy->Queue);
    EventQueue_RemoveInstance(copy->EventQueue, copy);
    StorageCopy_SetRemoteMetaFile(copy, NULL);
    StorageCopy_SetLocalMetaFile(copy, NULL);
    copy->Alive = 0;
    copy->Done = 0;
    // The piece times are dropped here and not in Start, so the average carries over from one run
    // to the next until a Reset.
    copy->SampleCount = 0;
    copy->SampleIndex = 0;
    copy->FinalFile = NULL;
    return 1;
}

int StorageCopy_IsRunning(StorageCopy *copy) {
    STORAGECOPY_CHECK(copy);
    return copy->Alive && !copy->Done;
}

int StorageCopy_IsDone(StorageCopy *copy) {
    STORAGECOPY_CHECK(copy);
    return copy->Done != 0;
}

int32_t StorageCopy_GetPendingCount(StorageCopy *copy) {
    STORAGECOPY_CHECK(copy);
    return copy->PendingCount;
}

static int StorageCopy_Destroy(StorageCopy **handle, uint32_t memoryFlags) {
    CLASS_CHECK_HANDLE(handle, STORAGECOPY_MAGIC);
    StorageCopy *copy = *handle;
    // Each pending operation or gate wait holds a bare pointer to the copy and would call back
    // into freed memory.
    CORE_CHECK(copy->PendingCount == 0, "StorageCopy deleted with %d operations pending\n",
               copy->PendingCount);
    EventQueue_RemoveInstance(copy->EventQueue, copy);
    // The queue, the gate and the scratch set are what the copy owns; storages, metafile links and
    // the mask stay with whoever set them.
    PieceQueue_Delete(&copy->Queue);
    BitFieldGate_Delete(&copy->Gate);
    BitField_Delete(&copy->Scratch);
    return Class_End(handle, sizeof(StorageCopy), memoryFlags, __FILE__, __LINE__);
}

int StorageCopy_Create(StorageCopy **out) {
    CLASS_CHECK_OUT(out);
    StorageCopy *copy = (StorageCopy *)MEMORY_ALLOC(sizeof(StorageCopy), MEMORY_HEAP);
    Class_Begin(copy, STORAGECOPY_MAGIC, (ClassDeleteFunctionEx)StorageCopy_Destroy);
    Trace_SetDefaults(&copy->Trace, "StorageCopy", copy);
    PieceQueue_Create(&copy->Queue);
    PieceQueue_SetTraceParent(copy->Queue, &copy->Trace);
    // These two callbacks are the way into the states: one starts a request in Setup, the other
    // begins the entries no piece holds when the queue is through.
    PieceQueue_SetRequestCallback(copy->Queue, copy, StorageCopy_OnQueueRequest);
    PieceQueue_SetCompleteCallback(copy->Queue, copy, StorageCopy_OnQueueComplete);
    BitFieldGate_Create(&copy->Gate);
    BitField_Create(&copy->Scratch);
    copy->Flags = STORAGECOPY_DEFAULTFLAGS;
    copy->LastCompleteTime = Time_GetTickSeconds();
    *out = copy;
    return 1;
}

int StorageCopy_Delete(StorageCopy **copy) {
    return StorageCopy_Destroy(copy, MEMORY_HEAP);
}

// ---------------------------------------------------------------------------
// Setters

#define STORAGECOPY_SETTER(Name, Type, Field)                  \
    int StorageCopy_Set##Name(StorageCopy *copy, Type value) { \
        STORAGECOPY_CHECK(copy);                               \
        copy->Field = value;                                   \
        return 1;                                              \
    }

// The pointers are stored as given and must outlive their use. The event queue should not change
// while a delayed response waits, since removal looks in the current queue and would miss one in
// the former.
STORAGECOPY_SETTER(EventQueue, EventQueue *, EventQueue)
STORAGECOPY_SETTER(RemoteStorage, Storage *, RemoteStorage)
STORAGECOPY_SETTER(LocalStorage, Storage *, LocalStorage)
STORAGECOPY_SETTER(DeltaStorage, Storage *, DeltaStorage)
STORAGECOPY_SETTER(PendingStorage, Storage *, PendingStorage)
STORAGECOPY_SETTER(RemoteFiles, Dictionary *, RemoteFiles)
STORAGECOPY_SETTER(RemoteFileList, FileList *, RemoteFileList)
STORAGECOPY_SETTER(RemotePieces, Dictionary *, RemotePieces)
STORAGECOPY_SETTER(RemotePieceList, PieceList *, RemotePieceList)
STORAGECOPY_SETTER(LocalFiles, Dictionary *, LocalFiles)
STORAGECOPY_SETTER(LocalFileList, FileList *, LocalFileList)
STORAGECOPY_SETTER(LocalPieces, Dictionary *, LocalPieces)
STORAGECOPY_SETTER(LocalPieceList, PieceList *, LocalPieceList)
STORAGECOPY_SETTER(Mask, BitField *, Mask)
STORAGECOPY_SETTER(Flags, uint32_t, Flags)

uint32_t StorageCopy_GetFlags(StorageCopy *copy) {
    STORAGECOPY_CHECK(copy);
    return copy->Flags;
}

// The four links of one metafile, or none.
static void StorageCopy_GetMetaLinks(MetaFile *meta, Dictionary **files, FileList **fileList,
                                     Dictionary **pieces, PieceList **pieceList) {
    *files = NULL, *fileList = NULL, *pieces = NULL, *pieceList = NULL;
    if (meta == NULL)
        return;
    MetaFile_GetFiles(meta, files);
    MetaFile_GetFileList(meta, fileList);
    MetaFile_GetPieces(meta, pieces);
    MetaFile_GetPieceList(meta, pieceList);
}

int StorageCopy_SetRemoteMetaFile(StorageCopy *copy, MetaFile *meta) {
    STORAGECOPY_CHECK(copy);
    // A NULL metafile clears the four links together, which Reset relies on; they are never left
    // pointing into two different metafiles by this call.
    StorageCopy_GetMetaLinks(meta, &copy->RemoteFiles, &copy->RemoteFileList, &copy->RemotePieces,
                             &copy->RemotePieceList);
    return 1;
}

int StorageCopy_SetLocalMetaFile(StorageCopy *copy, MetaFile *meta) {
    STORAGECOPY_CHECK(copy);
    StorageCopy_GetMetaLinks(meta, &copy->LocalFiles, &copy->LocalFileList, &copy->LocalPieces,
                             &copy->LocalPieceList);
    return 1;
}

int StorageCopy_SetTraceParent(StorageCopy *copy, TraceContext *parent) {
    STORAGECOPY_CHECK(copy);
    CLASS_CHECK_POINTER(parent);
    copy->Trace.PrintContext = parent->PrintContext;
    copy->Trace.PrintFunction = parent->PrintFunction;
    return 1;
}

int StorageCopy_SetErrorCallback(StorageCopy *copy, void *context,
                                 StorageCopyErrorCallback callback) {
    STORAGECOPY_CHECK(copy);
    copy->ErrorContext = context;
    // NULL is allowed and means that every failure is retried at once.
    copy->ErrorCallback = callback;
    return 1;
}

// ---------------------------------------------------------------------------
// Reading

int StorageCopy_GetPiecesTotal(StorageCopy *copy, int32_t *count) {
    STORAGECOPY_CHECK(copy);
    CLASS_CHECK_OUT(count);
    *count = 0;
    // Without remote pieces the count is 0 and so is the result, which tells an unset metafile
    // from one whose count was read.
    return copy->RemotePieces != NULL && PieceList_GetDigestCount(copy->RemotePieces, count);
}

int StorageCopy_GetPiecesComplete(StorageCopy *copy, int32_t *count) {
    STORAGECOPY_CHECK(copy);
    return PieceQueue_CountComplete(copy->Queue, copy->Mask, count);
}

int StorageCopy_GetPiecesWritten(StorageCopy *copy, int32_t *count) {
    STORAGECOPY_CHECK(copy);
    CLASS_CHECK_OUT(count);
    *count = copy->PiecesWritten;
    return 1;
}

int StorageCopy_GetPiecesSkipped(StorageCopy *copy, int32_t *count) {
    STORAGECOPY_CHECK(copy);
    CLASS_CHECK_OUT(count);
    *count = copy->PiecesSkipped;
    return 1;
}

int StorageCopy_GetLastCompleteTime(StorageCopy *copy, double *seconds) {
    STORAGECOPY_CHECK(copy);
    CLASS_CHECK_OUT(seconds);
    *seconds = copy->LastCompleteTime;
    return 1;
}

int StorageCopy_AddPieceTime(StorageCopy *copy, double seconds) {
    STORAGECOPY_CHECK(copy);
    // A ring: once STORAGECOPY_SAMPLES times are in, the oldest is replaced. SampleCount keeps
    // growing past that, so readers have to limit it to the array's size.
    copy->Samples[copy->SampleIndex] = seconds;
    copy->SampleIndex = (copy->SampleIndex + 1) % STORAGECOPY_SAMPLES;
    copy->SampleCount++;
    return 1;
}

// Compares instead of subtracting, because a difference below one second would become 0 when
// turned into an int and the two times would count as equal.
static int StorageCopy_ComparePieceTimes(const void *a, const void *b) {
    double x = *(const double *)a, y = *(const double *)b;
    return x < y ? -1 : x > y ? 1 : 0;
}

int StorageCopy_GetAveragePieceTime(StorageCopy *copy, double *seconds) {
    STORAGECOPY_CHECK(copy);
    CLASS_CHECK_OUT(seconds);
    *seconds = 0;
    // Too few samples give 0 in both the result and *seconds, so a caller that ignores the result
    // shows no time instead of a misleading one.
    if (copy->SampleCount < STORAGECOPY_MINSAMPLES)
        return 0;
    int32_t n = copy->SampleCount < STORAGECOPY_SAMPLES ? copy->SampleCount : STORAGECOPY_SAMPLES;
    double sorted[STORAGECOPY_SAMPLES];
    // Sorted in a copy: the ring's own order decides which sample is replaced next. Before the
    // ring is full its first n places are the ones in use.
    memcpy(sorted, copy->Samples, (size_t)n * sizeof(double));
    int32_t first = 0, end = n;
    // With enough samples, STORAGECOPY_TRIM are cut from each end of the sorted times, so a few
    // stalled or very quick pieces do not move the average. STORAGECOPY_TRIMSAMPLES must be more
    // than twice the trim, or nothing is left to divide by.
    if (n >= STORAGECOPY_TRIMSAMPLES) {
        qsort(sorted, (size_t)n, sizeof(double), StorageCopy_ComparePieceTimes);
        first = STORAGECOPY_TRIM;
        end = n - STORAGECOPY_TRIM;
    }
    double sum = 0;
    for (int32_t i = first; i < end; i++) sum += sorted[i];
    *seconds = sum / (end - first);
    return 1;
}

int StorageCopy_GetNextBusySlot(StorageCopy *copy, PieceQueueSlot *after, PieceQueueSlot **slot) {
    STORAGECOPY_CHECK(copy);
    CLASS_CHECK_OUT(slot);
    PieceQueueSlot *next = NULL;
    // The position to go on from is passed by value and read before *slot is written, so a caller
    // may give the same variable for both, as GetStatistics does. Free slots are passed over; NULL
    // with 0 ends the walk.
    if (after != NULL)
        next = after->Next;
    else if (copy->Queue != NULL)
        next = (PieceQueueSlot *)copy->Queue->Slots.First;
    while (next != NULL && !next->Busy) next = next->Next;
    *slot = next;
    return next != NULL;
}

int StorageCopy_GetWorkingState(StorageRequest *request, int32_t *state) {
    CLASS_CHECK_OUT(state);
    int32_t reached = 0;
    // The state moves on the main thread and lags while a run is on the workers. With a state of 5
    // and a run mark of 10 the request is reported in Verify; when no run is ahead, the state
    // itself is.
    StorageRequest_GetState(request, state);
    StorageRequest_GetRunMark(request, &reached);
    if (reached > *state)
        *state = reached;
    return 1;
}

int StorageCopy_GetStatistics(StorageCopy *copy, Dictionary *dict) {
    STORAGECOPY_CHECK(copy);
    CLASS_CHECK_POINTER(dict);
    int32_t total = 0, complete = 0;
    double average = 0;
    StorageCopy_GetPiecesTotal(copy, &total);
    StorageCopy_GetPiecesComplete(copy, &complete);
    // The three results are not tested: their values were preset to 0, which is what the
    // statistics show when there is no metafile or too few samples.
    StorageCopy_GetAveragePieceTime(copy, &average);
    Dictionary_SetInt32(dict, "piecesTotal", total);
    Dictionary_SetInt32(dict, "piecesComplete", complete);
    Dictionary_SetInt32(dict, "piecesWritten", copy->PiecesWritten);
    Dictionary_SetInt32(dict, "piecesSkipped", copy->PiecesSkipped);
    Dictionary_SetFloat64(dict, "averagePieceTime", average);
    Dictionary *list = NULL;
    Dictionary_SetList(dict, "requests", NULL, &list);
    PieceQueueSlot *slot = NULL;
    // Starts with slot NULL, at the head of the queue, and each pass continues after the slot last
    // reported. Idle slots do not appear in the list.
    while (list != NULL && StorageCopy_GetNextBusySlot(copy, slot, &slot)) {
        Dictionary *item = NULL;
        int32_t state = 0;
        StorageCopy_GetWorkingState(slot->Request, &state);
        Dictionary_AddDictionary(list, NULL, &item, NULL);
        Dictionary_SetInt32(item, "piece", slot->PieceIndex);
        Dictionary_SetInt32(item, "state", state);
        Dictionary_SetFloat64(item, "resumeTime", slot->ResumeTime);
    }
    return 1;
}
