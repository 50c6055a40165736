// storagemux.h - the storage type "mux": reads spread over member storages
// ("storages", a list of settings dictionaries, in order). Each read goes
// whole to the member with the fewest pending operations, then the fewest
// errors, then the first; that member counts it as pending until the
// read's chain ends. Nothing else is offered (501).
//
// Threads: reads on I/O workers; the lock guards the choice and the
// pending count taken with it.
#pragma once

#include <stdint.h>

#include "core/sync.h"
#include "repository/storage.h"

#define STORAGEMUX_MAGIC 0x642b80a7u
#define STORAGEMUXMEMBER_MAGIC 0x1c6e496u

typedef struct StorageMuxMember StorageMuxMember;
typedef struct StorageMux StorageMux;

extern const StorageType StorageMuxType;

// The member a read goes to: the lowest pending count, then the lowest
// error count, then the first; -1 for none.
int32_t StorageMux_ChooseIndex(const int32_t *pending, const int32_t *errors, int32_t count);
