// bitfieldgate.cpp - see bitfieldgate.h.
#include "repository/bitfieldgate.h"
#include "repository/bitfieldgate-private.h"

// The grant test of one request; on success the bits are locked and *bit
// is the bit granted (-1 for a whole set).
static int BitFieldGate_TryGrant(BitFieldGate *gate, int32_t type, BitField *set, int32_t *bit) {
    *bit = -1;
    // The test works on a copy because the set belongs to the caller and a refusal must leave
    // Locked unchanged. The set needs the gate's bit count, since the merges below are fatal on a
    // mismatch.
    BitField_Copy(gate->Scratch, set);
    if (type == BITFIELDGATE_LOCKSET) {
        BitField_And(gate->Scratch, gate->Locked);
        // Any overlap refuses the whole request: set {1, 3} against Locked {3} leaves {3}. An
        // empty set overlaps nothing and is granted without locking a bit.
        if (!BitField_IsEmpty(gate->Scratch))
            return 0;
        BitField_Combine(gate->Locked, set);
        return 1;
    }
    CORE_CHECK(type == BITFIELDGATE_LOCKANY, "Unknown bitfield gate type (%d)", type);
    BitField_Except(gate->Scratch, gate->Locked);
    int32_t candidate = -1;
    // What remains are the wanted bits nobody holds, and the lowest one wins: {2, 5} with 2 locked
    // grants 5. An empty set yields no candidate.
    if (!BitField_GetFirstSet(gate->Scratch, &candidate))
        return 0;
    BitField_SetBit(gate->Locked, candidate);
    *bit = candidate;
    return 1;
}

static int BitFieldGate_Request(BitFieldGate *gate, int32_t type, BitField *set, void *user,
                                BitFieldGateCallback callback) {
    CLASS_CHECK(gate, BITFIELDGATE_MAGIC);
    CLASS_CHECK(set, BITFIELD_MAGIC);
    CLASS_CHECK_POINTER(callback);
    // The lock spans the test and the queueing, so no unlock on another thread can fall between
    // them and leave the new waiter unnoticed.
    CriticalSection_Enter(gate->Lock);
    int32_t bit = -1;
    int granted = BitFieldGate_TryGrant(gate, type, set, &bit);
    if (granted) {
        // Runs before the function returns, so the caller's state must be ready for the callback
        // before it asks for the lock.
        callback(gate, user, set, bit);
    } else {
        BitFieldGateWaiter *waiter = (BitFieldGateWaiter *)Pool_Alloc(
            gate->WaiterPool, sizeof(BitFieldGateWaiter), __FILE__, __LINE__);
        waiter->Class.Magic = BITFIELDGATE_WAITERMAGIC;
        waiter->Type = type;
        waiter->Bit = -1;
        // Only the pointer is kept and each later pass reads the set again, so it must stay alive
        // and keep its size until the callback has run.
        waiter->Set = set;
        waiter->User = user;
        waiter->Callback = callback;
        // Numbers rise from one waiter to the next, and inserting at the head therefore keeps the
        // list in falling order, which BitFieldGate_FindOlder depends on.
        waiter->Sequence = ++gate->NextSequence;
        // Newest first: at the head.
        ClassList *list = &gate->PendingList;
        waiter->Prev = NULL;
        waiter->Next = (BitFieldGateWaiter *)list->First;
        if (waiter->Next != NULL)
            waiter->Next->Prev = waiter;
        else
            list->Last = waiter;
        list->First = waiter;
        list->Count++;
    }
    CriticalSection_Leave(gate->Lock);
    return granted;
}

// The first waiter queued before the given sequence. A callback may lock
// and unlock again, so a nested pass can free the waiter that followed the
// granted one: the walk finds its place again by sequence.
static BitFieldGateWaiter *BitFieldGate_FindOlder(BitFieldGate *gate, uint64_t sequence) {
    // Starts at the head because a remembered neighbour may be gone. After granting 4 with 6, 5, 3
    // and 1 queued, it returns 3.
    BitFieldGateWaiter *waiter = (BitFieldGateWaiter *)gate->PendingList.First;
    while (waiter != NULL && waiter->Sequence >= sequence) waiter = waiter->Next;
    return waiter;
}

// Walks from the head (newest first); waiters a callback adds go to the
// head and wait for the next pass.
static void BitFieldGate_ProcessWaiters(BitFieldGate *gate) {
    BitFieldGateWaiter *waiter = (BitFieldGateWaiter *)gate->PendingList.First;
    while (waiter != NULL) {
        CLASS_CHECK(waiter, BITFIELDGATE_WAITERMAGIC);
        int32_t bit = -1;
        // A refused waiter stays queued and older ones still get their turn. It need not be
        // retried in this pass: grants only add locks, and an unlock from a callback starts its
        // own pass at the head.
        if (!BitFieldGate_TryGrant(gate, waiter->Type, waiter->Set, &bit)) {
            waiter = waiter->Next;
            continue;
        }
        // The callback needs these fields after the node has gone back to the pool.
        BitFieldGateWaiter granted = *waiter;
        // The waiter leaves the list before its callback runs, otherwise a nested pass could grant
        // it a second time.
        CLASSLIST_REMOVE(&gate->PendingList, BITFIELDGATE_WAITERMAGIC, BitFieldGateWaiter, waiter);
        waiter->Class.Magic = 0;
        Pool_Free(gate->WaiterPool, &waiter, sizeof(BitFieldGateWaiter), __FILE__, __LINE__);
        granted.Callback(gate, granted.User, granted.Set, bit);
        waiter = BitFieldGate_FindOlder(gate, granted.Sequence);
    }
}

static int BitFieldGate_Destroy(BitFieldGate **handle, uint32_t memoryFlags) {
    CLASS_CHECK_HANDLE(handle, BITFIELDGATE_MAGIC);
    BitFieldGate *gate = *handle;
    // Checked before anything is released, since queued waiters live in WaiterPool and their
    // callbacks could no longer run. Bits still locked are not checked.
    CORE_CHECK(gate->PendingList.Count == 0,
               "Assertion failed (BitFieldGate->PendingList.Count == 0)\nAll bitfield gates not "
               "unlocked");
    BitField_Delete(&gate->Locked);
    BitField_Delete(&gate->Scratch);
    Pool_Delete(&gate->WaiterPool);
    CriticalSection_Delete(&gate->Lock);
    return Class_End(handle, sizeof(BitFieldGate), memoryFlags, __FILE__, __LINE__);
}

int BitFieldGate_Create(BitFieldGate **out) {
    CLASS_CHECK_OUT(out);
    BitFieldGate *gate = (BitFieldGate *)MEMORY_ALLOC(sizeof(BitFieldGate), MEMORY_HEAP);
    Class_Begin(gate, BITFIELDGATE_MAGIC, (ClassDeleteFunctionEx)BitFieldGate_Destroy);
    CLASSLIST_INIT(&gate->PendingList, BITFIELDGATE_WAITERMAGIC);
    CriticalSection_Create(&gate->Lock);
    // Both fields start with 0 bits, so BitFieldGate_Resize has to come before requests with sets
    // of any other size.
    BitField_Create(&gate->Locked);
    BitField_Create(&gate->Scratch);
    Pool_Create(&gate->WaiterPool, __FILE__, __LINE__);
    Pool_SetMemberSize(gate->WaiterPool, sizeof(BitFieldGateWaiter));
    Pool_SetChunkSize(gate->WaiterPool, 5);
    *out = gate;
    return 1;
}

int BitFieldGate_Delete(BitFieldGate **gate) {
    return BitFieldGate_Destroy(gate, MEMORY_HEAP);
}

int BitFieldGate_LockSet(BitFieldGate *gate, BitField *set, void *user,
                         BitFieldGateCallback callback) {
    return BitFieldGate_Request(gate, BITFIELDGATE_LOCKSET, set, user, callback);
}

int BitFieldGate_LockAny(BitFieldGate *gate, BitField *set, void *user,
                         BitFieldGateCallback callback) {
    return BitFieldGate_Request(gate, BITFIELDGATE_LOCKANY, set, user, callback);
}

int BitFieldGate_Unlock(BitFieldGate *gate, int32_t bit) {
    CLASS_CHECK(gate, BITFIELDGATE_MAGIC);
    CriticalSection_Enter(gate->Lock);
    // An index out of range is fatal, while a bit that is not locked is left as it is.
    BitField_ClearBit(gate->Locked, bit);
    // Waiters that become grantable run their callbacks here, on the unlocking thread and before
    // this call returns.
    BitFieldGate_ProcessWaiters(gate);
    CriticalSection_Leave(gate->Lock);
    return 1;
}

int BitFieldGate_UnlockSet(BitFieldGate *gate, const BitField *set) {
    CLASS_CHECK(gate, BITFIELDGATE_MAGIC);
    CriticalSection_Enter(gate->Lock);
    // All bits are released before the single pass, so a waiter that needs several of them sees
    // them free together. Bits of the set that are not locked have no effect.
    BitField_Except(gate->Locked, set);
    BitFieldGate_ProcessWaiters(gate);
    CriticalSection_Leave(gate->Lock);
    return 1;
}

int BitFieldGate_GetBitCount(BitFieldGate *gate, int32_t *count) {
    CLASS_CHECK(gate, BITFIELDGATE_MAGIC);
    CriticalSection_Enter(gate->Lock);
    int result = BitField_GetBitCount(gate->Locked, count);
    CriticalSection_Leave(gate->Lock);
    return result;
}

int BitFieldGate_Resize(BitFieldGate *gate, int32_t bits) {
    CLASS_CHECK(gate, BITFIELDGATE_MAGIC);
    CriticalSection_Enter(gate->Lock);
    // A negative size fails on Locked first, so Scratch is left alone too. Waiters stay queued and
    // are not retried here; their sets must match the new size by the next pass.
    int result = BitField_Resize(gate->Locked, bits) && BitField_Resize(gate->Scratch, bits);
    CriticalSection_Leave(gate->Lock);
    return result;
}
