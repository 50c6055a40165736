// bitfieldgate-private.h - the layout of BitFieldGateWaiter and BitFieldGate.
// Only host/repository (and its tests) reach into them; everyone else goes
// through bitfieldgate.h.
#pragma once

#include "repository/bitfieldgate.h"

struct BitFieldGateWaiter {
    ClassHeader Class;  // only Magic
    int32_t Type;       // BITFIELDGATE_LOCKSET or BITFIELDGATE_LOCKANY
    int32_t Bit;        // -1 until granted
    BitField *Set;      // the caller's, not copied
    void *User;
    BitFieldGateCallback Callback;
    uint64_t Sequence;  // queue order: the list holds falling sequences
    BitFieldGateWaiter *Next;
    BitFieldGateWaiter *Prev;
};

struct BitFieldGate {
    ClassHeader Class;
    ClassList PendingList;  // of BitFieldGateWaiter, newest first
    CriticalSection *Lock;
    Pool *WaiterPool;
    BitField *Locked;   // the bits held now
    BitField *Scratch;  // working copy for the tests
    uint64_t NextSequence;
};
