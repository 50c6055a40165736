// bitfieldgate.h - exclusive locks on piece numbers. A caller asks for a
// whole set of pieces or for any one piece of a set; a request that cannot
// be granted now waits, and its callback runs as soon as an unlock makes it
// grantable. Waiters are tried newest first.
//
// Owner: whoever created it; it must have no waiter left when deleted
// (fatal otherwise). Locks have no owner: whoever was granted bits unlocks
// exactly those.
// Threads: every operation holds the gate's recursive lock across its
// callbacks, so a callback may call the gate again on the same thread;
// other threads wait until the operation and its callbacks are done.
#pragma once

#include <stdint.h>

#include "core/core.h"
#include "core/pool.h"
#include "core/sync.h"
#include "repository/bitfield.h"

#define BITFIELDGATE_MAGIC 0x1f538cd6u
#define BITFIELDGATE_WAITERMAGIC 0xe235ceb0u

#define BITFIELDGATE_LOCKSET 0  // the whole set
#define BITFIELDGATE_LOCKANY 2  // any one bit of the set

typedef struct BitFieldGate BitFieldGate;

// bit: the locked bit of an any-one request, -1 for a whole set.
typedef void (*BitFieldGateCallback)(BitFieldGate *gate, void *user, BitField *set, int32_t bit);

typedef struct BitFieldGateWaiter BitFieldGateWaiter;

int BitFieldGate_Create(BitFieldGate **out);  // 0 bits
int BitFieldGate_Delete(BitFieldGate **gate);
// 1 when granted now (the callback has run), 0 when queued.
int BitFieldGate_LockSet(BitFieldGate *gate, BitField *set, void *user,
                         BitFieldGateCallback callback);
int BitFieldGate_LockAny(BitFieldGate *gate, BitField *set, void *user,
                         BitFieldGateCallback callback);
int BitFieldGate_Unlock(BitFieldGate *gate, int32_t bit);
int BitFieldGate_UnlockSet(BitFieldGate *gate, const BitField *set);
int BitFieldGate_GetBitCount(BitFieldGate *gate, int32_t *count);
// A different size clears every lock.
int BitFieldGate_Resize(BitFieldGate *gate, int32_t bits);
