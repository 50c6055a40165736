// memory.cpp - the allocator: guarded heap blocks, per-size pools,
// tracking and the statistics of the core, and three byte-range helpers.
//
// Layout of a heap block of n bytes, R = n rounded up to 4, plus 8:
//   system block S (from calloc, 16-byte aligned)
//   S + 12: B, the leading guard (4 bytes)
//   S + 16: the caller's data (R - 8 bytes, 16-byte aligned)
//   B + R - 4: the trailing guard (4 bytes), right after the rounded data
//   then, with tracking, a MemoryTracker at the next 16-byte boundary.
// The guard bytes derive from B, so a block copied elsewhere fails its check.
#include "core/core.h"

#include <stdlib.h>
#include <string.h>

#include "core/core-private.h"
#include "core/hashtbl.h"
#include "core/pool.h"

// Serves heap blocks and pool members under the core lock, and checks a heap block for overruns
// when it is freed. Memory_Alloc and Memory_Free both derive the block's layout from its size, so
// a caller must free with the same size, and the same MEMORY_POOL flag, as it allocated with. With
// tracking on, heap blocks are also linked into the list at core->Trackers, which Memory_CheckAll
// and Memory_PrintTracking walk. MEMORY_POOL requests bypass the guards, trackers and counters
// here and go to a pool kept per exact size. Misuse of a block ends in Debug_Abort, not in an
// error result.
#define MEMORY_LEADINGPAD 12  // S to B: puts the data on a 16-byte boundary
#define MEMORY_GUARDSIZE 4
#define MEMORY_POOLMEMBERS 5

// Sits in the same system block as the data it describes, so it needs no allocation of its own and
// goes away with the block.
struct MemoryTracker {
    // The caller's pointer, not a copy: the text must stay valid as long as the block lives, as a
    // __FILE__ literal does.
    const char *File;
    uint32_t Line;
    // The size as requested, before rounding; Memory_CheckTracker compares it with the size given
    // on free.
    int32_t Size;
    uint8_t *Block;       // B
    MemoryTracker *Next;  // next older
    MemoryTracker *Prev;  // next newer; NULL at the head
    uint32_t Flags;
};

// Adding 11 is 3 for rounding up plus 8 for the two guards: size 5 gives 16 (8 data bytes and 8
// guard bytes), size 1 gives 12. The sum is 64-bit so that sizes near the int32_t maximum do not
// overflow.
static int64_t Memory_BlockBytes(int32_t size) {
    return (((int64_t)size + 11) & ~(int64_t)3);
}

// Offset of the tracker from B: the end of the guarded block raised so the
// tracker sits on a 16-byte boundary of the system block.
static int64_t Memory_TrackerOffset(int64_t r) {
    // With r = 16: 12 + 16 + 15 = 43, rounded down to 32, less 12 gives 20. The tracker then
    // starts at B + 20, which is S + 32, four bytes after the trailing guard ends.
    return ((MEMORY_LEADINGPAD + r + 15) & ~(int64_t)15) - MEMORY_LEADINGPAD;
}

// Must agree with Memory_TrackerOffset, since the tracker is written at that offset inside this
// many bytes. For r = 16 an untracked block takes 28 bytes.
static int64_t Memory_SystemBytes(int64_t r, int tracked) {
    if (!tracked)
        return MEMORY_LEADINGPAD + r;
    return MEMORY_LEADINGPAD + Memory_TrackerOffset(r) + (int64_t)sizeof(MemoryTracker);
}

// Shifting by i makes the four bytes differ with the address. For a B ending in 0x201C they are
// 0xD0, 0xC2, 0xCB and 0xCF. Writer and checker share this function, so the pattern can only
// change in both at once.
static uint8_t Memory_GuardByte(uintptr_t block, int i) {
    return (uint8_t)((block >> i) ^ 0xCC);
}

static void Memory_WriteGuards(uint8_t *block, int64_t r) {
    for (int i = 0; i < MEMORY_GUARDSIZE; i++) {
        uint8_t g = Memory_GuardByte((uintptr_t)block, i);
        block[i] = g;
        block[r - MEMORY_GUARDSIZE + i] = g;
    }
}

// Does not return, so callers need not release the core lock or handle a result after it.
[[noreturn]] static void Memory_Fail(const char *file, int32_t line, const char *format,
                                     long long a, long long b) {
    // Fatal messages set the location without the lock: the allocator may
    // hold it already.
    Debug_SetLocationUnlocked(file, line);
    Debug_Abort(format, a, b);
}

int Memory_EnableTracking(void) {
    Core *core = GlobalCore;
    if (core == NULL)
        return 0;
    // A block made without a tracker would be freed as if it had one.
    Core_Lock();
    // Tracking can be turned on only while no heap block is live; asking again once it is on
    // succeeds whatever the count.
    int enabled = core->TrackingEnabled || core->BlockCount == 0;
    if (enabled)
        core->TrackingEnabled = 1;
    Core_Unlock();
    return enabled;
}

int Memory_GetStatistics(MemoryStatistics *out) {
    CLASS_CHECK_OUT(out);
    // Without a core the counters are the ended core's, and nothing changes
    // them any more.
    const Core *core = &CoreObject;
    Core_Lock();
    out->BlockCount = core->BlockCount;
    out->BytesInUse = core->BytesInUse;
    out->PeakBlockCount = core->PeakBlockCount;
    out->PeakBytes = core->PeakBytes;
    out->Limit = core->MemoryLimit;
    out->TrackingEnabled = core->TrackingEnabled;
    // Stays 0 when there is no pool table; otherwise it is the number of distinct sizes that have
    // a pool.
    out->PoolCount = 0;
    if (core->PoolTable != NULL)
        HashTable_GetCount(core->PoolTable, &out->PoolCount);
    Core_Unlock();
    return 1;
}

// A limit below the bytes already in use is accepted and frees nothing; the next heap allocation
// then aborts.
int Memory_SetLimit(int64_t bytes) {
    Core *core = GlobalCore;
    if (core == NULL)
        return 0;
    Core_Lock();
    core->MemoryLimit = bytes;
    Core_Unlock();
    return 1;
}

// Tests against the span from the lowest to the highest heap address handed out so far.
// Memory_Alloc only ever widens that span, so a 1 means the address lies in the range, not that a
// live block is there.
int Memory_IsValidAddress(const void *address) {
    Core *core = GlobalCore;
    if (core == NULL)
        return 0;
    uintptr_t a = (uintptr_t)address;
    return core->LowestAddress <= a && a <= core->HighestAddress;
}

int Memory_PrintTracking(void) {
    Core *core = GlobalCore;
    if (core == NULL || !core->TrackingEnabled)
        return 0;
    // The checks below call this while already holding the core lock, so the lock has to be
    // re-entrant.
    Core_Lock();
    for (MemoryTracker *t = core->Trackers; t != NULL; t = t->Next)
        Debug_PrintfAlways("Memory Tracking: 0x%08p alloc'd from [Line %d/%s] [%d/0x%.8X]\n",
                           (void *)t->Block, (int32_t)t->Line, t->File ? t->File : "Unknown",
                           t->Size, t->Flags);
    Core_Unlock();
    return 1;
}

static int32_t Memory_CountBad(const uint8_t *guard, uintptr_t block) {
    int32_t bad = 0;
    for (int i = 0; i < MEMORY_GUARDSIZE; i++)
        if (guard[i] != Memory_GuardByte(block, i))
            bad++;
    return bad;
}

// Does not check the room in out, which must hold the label, three characters per byte, a newline
// and the NUL. The longest use here is "Prior corruption:" with 8 bytes: 17 + 24 + 2 = 43 of the
// 64 bytes.
static void Memory_FormatBytes(char *out, const char *label, const uint8_t *bytes, int count) {
    static const char kHex[] = "0123456789ABCDEF";
    size_t used = strlen(label);
    memcpy(out, label, used);
    for (int i = 0; i < count; i++) {
        out[used++] = ' ';
        out[used++] = kHex[bytes[i] >> 4];
        out[used++] = kHex[bytes[i] & 15];
    }
    out[used++] = '\n';
    out[used] = 0;
}

// Takes B, not the caller's data pointer, and recomputes both guards from it. When a guard differs
// it prints the expected and found bytes, then aborts if fatal is set or answers 0 if not, which
// lets Memory_CheckAll go on to the next block.
int Memory_CheckGuard(int fatal, const void *blockAddress, int32_t size, const char *file,
                      int32_t line) {
    const uint8_t *block = (const uint8_t *)blockAddress;
    // Has to come before the guards are read: an address outside the heap span could fault on the
    // first access.
    if (!Memory_IsValidAddress(block) || !Memory_IsValidAddress(block + size)) {
        Memory_PrintTracking();
        Debug_SetLocationUnlocked(file, line);
        Debug_Abort("Invalid memory address (%d) <From:0x%08p To:0x%08p>\n", size,
                    (const void *)block, (const void *)(block + size));
    }
    int64_t r = Memory_BlockBytes(size);
    uintptr_t b = (uintptr_t)block;
    int32_t before = Memory_CountBad(block, b);
    int32_t after = Memory_CountBad(block + r - MEMORY_GUARDSIZE, b);
    if (before == 0 && after == 0)
        return 1;

    static const char kCorrupt[] = "Memory corrupt (%d) <Addr:0x%08p Before:%d After:%d Max:%d>\n";
    Debug_PrintfAlways(kCorrupt, size, (const void *)(block + MEMORY_GUARDSIZE), before, after,
                       MEMORY_GUARDSIZE);
    uint8_t expected[MEMORY_GUARDSIZE];
    for (int i = 0; i < MEMORY_GUARDSIZE; i++) expected[i] = Memory_GuardByte(b, i);
    char text[64];
    Memory_FormatBytes(text, "Expected:", expected, MEMORY_GUARDSIZE);
    Debug_PrintfAlways("%s", text);
    if (before != 0) {
        // Eight bytes cover the leading guard and the first four data bytes; these exist even for
        // size 1, whose data is rounded up to 4.
        Memory_FormatBytes(text, "Prior corruption:", block, 8);
        Debug_PrintfAlways("%s", text);
    }
    if (after != 0) {
        Memory_FormatBytes(text, "After corruption:", block + r - MEMORY_GUARDSIZE,
                           MEMORY_GUARDSIZE);
        Debug_PrintfAlways("%s", text);
    }
    if (!fatal)
        return 0;
    Memory_PrintTracking();
    Debug_SetLocationUnlocked(file, line);
    Debug_Abort(kCorrupt, size, (const void *)(block + MEMORY_GUARDSIZE), before, after,
                MEMORY_GUARDSIZE);
}

// Goes from the outside in: first the tracker's own address, then the pointers it holds, then what
// its neighbours point back to, and last its size and block. Each stage dereferences only pointers
// that passed the range test before it.
int Memory_CheckTracker(MemoryTracker *tracker, const void *block, int32_t size, const char *file,
                        int32_t line) {
    static const char kUnsafe[] = "Unsafe";
    if (!Memory_IsValidAddress(tracker)) {
        Memory_PrintTracking();
        // The location passed in may come from the tracker itself, as in Memory_CheckAll, so the
        // range failures report a fixed one instead.
        Debug_SetLocationUnlocked(kUnsafe, 0);
        Debug_Abort("Tracker invalid address <0x%08p>\n", (void *)tracker);
    }
    if (tracker->Next != NULL && !Memory_IsValidAddress(tracker->Next)) {
        Memory_PrintTracking();
        Debug_SetLocationUnlocked(kUnsafe, 0);
        Debug_Abort("Tracker next invalid address <0x%08p->0x%08p>\n", (void *)tracker,
                    (void *)tracker->Next);
    }
    if (tracker->Prev != NULL && !Memory_IsValidAddress(tracker->Prev)) {
        Memory_PrintTracking();
        Debug_SetLocationUnlocked(kUnsafe, 0);
        Debug_Abort("Tracker prev invalid address <0x%08p->0x%08p>\n", (void *)tracker,
                    (void *)tracker->Prev);
    }
    if (!Memory_IsValidAddress(tracker->Block)) {
        Memory_PrintTracking();
        Debug_SetLocationUnlocked(kUnsafe, 0);
        Debug_Abort("Tracker pointer invalid address <0x%08p->0x%08p>\n", (void *)tracker,
                    (void *)tracker->Block);
    }
    // Both neighbours must point back here before Memory_Free unlinks the tracker; otherwise the
    // unlinking would write through stale links.
    if (tracker->Next != NULL && tracker->Next->Prev != tracker) {
        Memory_PrintTracking();
        Debug_SetLocationUnlocked(file, line);
        Debug_Abort("Tracker next invalid link <0x%08p->0x%08p->0x%08p>\n", (void *)tracker,
                    (void *)tracker->Next, (void *)tracker->Next->Prev);
    }
    if (tracker->Prev != NULL && tracker->Prev->Next != tracker) {
        Memory_PrintTracking();
        Debug_SetLocationUnlocked(file, line);
        Debug_Abort("Tracker prev invalid link <0x%08p->0x%08p->0x%08p>\n", (void *)tracker,
                    (void *)tracker->Prev, (void *)tracker->Prev->Next);
    }
    // Catches a free with a wrong size that rounds to the same block. A block allocated with 5 and
    // freed with 7 has r = 16 both times, so the same tracker is found, but 5 != 7 aborts.
    if (tracker->Size != size || tracker->Block != (const uint8_t *)block) {
        Memory_PrintTracking();
        Debug_SetLocationUnlocked(file, line);
        Debug_Abort("Memory tracking mismatch (%d / %d) [0x%08p / 0x%08p]\n", size, tracker->Size,
                    block, (void *)tracker->Block);
    }
    return 1;
}

// Needs tracking: without it the list is empty, and any live heap block makes the count comparison
// at the end abort.
int Memory_CheckAll(void) {
    Core *core = GlobalCore;
    if (core == NULL)
        return 0;
    Core_Lock();
    int64_t records = 0;
    int32_t failed = 0;
    for (MemoryTracker *t = core->Trackers; t != NULL; t = t->Next) {
        Memory_CheckTracker(t, t->Block, t->Size, t->File, (int32_t)t->Line);
        // Not fatal here, so each damaged block is reported before the single abort after the
        // loop.
        if (!Memory_CheckGuard(0, t->Block, t->Size, t->File, (int32_t)t->Line))
            failed++;
        records++;
    }
    if (failed != 0) {
        Memory_PrintTracking();
        Debug_SetLocationUnlocked(__FILE__, __LINE__);
        Debug_Abort("Failure in internal memory check (%d blocks failed)\n", failed);
    }
    // Each live heap block has exactly one tracker, so a difference means that the list lost or
    // gained an entry, or that the counter is wrong.
    if (core->BlockCount != records) {
        Debug_SetLocationUnlocked(__FILE__, __LINE__);
        Debug_Abort("Check mismatch of allocation count (%lld != %lld)\n",
                    (long long)core->BlockCount, (long long)records);
    }
    Core_Unlock();
    return 1;
}

// Under DEBUG_MEMORYTEST the whole tracker list is verified before a heap block is allocated or
// freed, so damage shows up at the next such call. The cost grows with the number of live blocks.
static void Memory_DebugTest(Core *core, uint32_t flags, const char *file, int32_t line) {
    if (!(flags & DEBUG_MEMORYTEST))
        return;
    if (!core->TrackingEnabled) {
        Debug_SetLocationUnlocked(file, line);
        Debug_Abort("Memory tracking must be enabled\n");
    }
    Memory_CheckAll();
}

// The per-size pool for a size; under the core lock.
static Pool *Memory_FindPool(Core *core, int32_t size, int create, const char *file, int32_t line) {
    void *value = NULL;
    // The size itself is the key, with no rounding, so sizes 24 and 25 get separate pools.
    const void *key = (const void *)(uintptr_t)(uint32_t)size;
    if (HashTable_Get(core->PoolTable, key, &value))
        return (Pool *)value;
    if (!create)
        return NULL;
    Pool *pool = NULL;
    Pool_Create(&pool, file, line);
    Pool_SetMemberSize(pool, (uint32_t)size);
    Pool_SetChunkSize(pool, MEMORY_POOLMEMBERS);
    HashTable_Set(core->PoolTable, key, pool);
    return pool;
}

// Never creates a pool: a size that has none answers 0 and leaves the count at 0.
int Memory_GetPoolLiveCount(int32_t size, int32_t *count) {
    CLASS_CHECK_OUT(count);
    *count = 0;
    Core *core = GlobalCore;
    if (core == NULL)
        return 0;
    Core_Lock();
    Pool *pool = Memory_FindPool(core, size, 0, __FILE__, __LINE__);
    int found = pool != NULL && Pool_GetLiveCount(pool, count);
    Core_Unlock();
    return found;
}

// Does not return NULL for a heap request: a bad size, an exceeded limit and an exhausted heap all
// abort. The data of a heap block starts out zeroed.
void *Memory_Alloc(int32_t size, uint32_t flags, const char *file, int32_t line) {
    Core *core = GlobalCore;
    if (core == NULL) {
        Debug_SetLocationUnlocked(file, line);
        Debug_Abort("Assertion failed (GlobalCore != NULL)\nMemory allocated without a core\n");
    }
    uint32_t debugFlags = Debug_Flags();
    Core_Lock();
    Memory_DebugTest(core, debugFlags, file, line);
    if (size < 1)
        Memory_Fail(file, line, "Invalid Memory Size (%lld)\n", size, 0);

    // Leaves before the limit test and the counters, so a pool member is not counted as a block
    // here.
    if (flags & MEMORY_POOL) {
        Pool *pool = Memory_FindPool(core, size, 1, file, line);
        void *member = Pool_Alloc(pool, (uint32_t)size, file, line);
        Core_Unlock();
        return member;
    }

    int64_t r = Memory_BlockBytes(size);
    // Counts r, the data and guards, but not the leading pad or the tracker: a request of 100
    // bytes adds 108. Reaching the limit exactly is allowed.
    if (core->BytesInUse + r > core->MemoryLimit) {
        Debug_SetLocationUnlocked(file, line);
        Debug_Abort("Memory exceeds limit ((%lld + %lld) / %lld)\n", (long long)core->BytesInUse,
                    (long long)r, (long long)core->MemoryLimit);
    }
    int tracked = core->TrackingEnabled != 0;
    // Both kinds come from the run-time heap here: there is no separate
    // local heap on this system.
    uint8_t *system = (uint8_t *)calloc(1, (size_t)Memory_SystemBytes(r, tracked));
    if (system == NULL) {
        Memory_Fail(file, line,
                    (flags & MEMORY_LOCAL) ? "No Local Memory available (%lld / %lld)\n"
                                           : "No Memory available (%lld / %lld)\n",
                    size, r);
    }
    uint8_t *block = system + MEMORY_LEADINGPAD;
    MemoryTracker *tracker = NULL;
    if (tracked) {
        tracker = (MemoryTracker *)(block + Memory_TrackerOffset(r));
        tracker->File = file;
        tracker->Line = (uint32_t)line;
        tracker->Size = size;
        tracker->Block = block;
        tracker->Flags = flags;
        // The head's Prev is NULL, so the new head's is too; the old head is then linked back to
        // it before Trackers moves.
        tracker->Prev = core->Trackers != NULL ? core->Trackers->Prev : NULL;
        tracker->Next = core->Trackers;
        if (core->Trackers != NULL)
            core->Trackers->Prev = tracker;
        core->Trackers = tracker;
    }
    uintptr_t low = (uintptr_t)block;
    // The upper bound takes in the tracker, because Memory_CheckTracker puts tracker addresses
    // through the same range test as blocks.
    uintptr_t high = tracked ? (uintptr_t)(tracker + 1) : (uintptr_t)(block + r);
    if (core->LowestAddress == 0 || low < core->LowestAddress)
        core->LowestAddress = low;
    if (high > core->HighestAddress)
        core->HighestAddress = high;
    Memory_WriteGuards(block, r);  // calloc cleared the data

    core->BlockCount++;
    core->BytesInUse += r;
    if (core->BlockCount > core->PeakBlockCount)
        core->PeakBlockCount = core->BlockCount;
    if (core->BytesInUse > core->PeakBytes)
        core->PeakBytes = core->BytesInUse;
    Core_Unlock();

    // Runs after the unlock, using the flags read at the start, so printing does not hold up other
    // threads on the core lock.
    if (debugFlags & DEBUG_MEMORYREPORT)
        Debug_Printf("-- Alloc 0x%08p 0x%08p: %10d [%s / %d]\n", (void *)(block + 4),
                     (void *)tracker, size, file ? file : "Unknown", line);
    return block + MEMORY_GUARDSIZE;
}

// Returns NULL so that a caller can clear its pointer with the same statement. The size is not
// looked up but trusted to find the pool, the trailing guard and the tracker.
void *Memory_Free(void *pointer, int32_t size, uint32_t flags, const char *file, int32_t line) {
    Core *core = GlobalCore;
    if (core == NULL) {
        Debug_SetLocationUnlocked(file, line);
        Debug_Abort("Assertion failed (GlobalCore != NULL)\nMemory freed without a core\n");
    }
    if (flags & MEMORY_POOL) {
        Core_Lock();
        // Looks up without creating: a missing pool means that no member of this size was ever
        // allocated.
        Pool *pool = Memory_FindPool(core, size, 0, file, line);
        if (pool == NULL)
            Memory_Fail(file, line, "Memory pool not found (%lld)\n", size, 0);
        Pool_Free(pool, &pointer, (uint32_t)size, file, line);
        Core_Unlock();
        return NULL;
    }

    uint32_t debugFlags = Debug_Flags();
    int64_t r = Memory_BlockBytes(size);
    uint8_t *block = pointer != NULL ? (uint8_t *)pointer - MEMORY_GUARDSIZE : NULL;
    if (debugFlags & DEBUG_MEMORYREPORT) {
        // Only computed for the report, which is printed before the arguments are checked, so a
        // bad free still leaves its line ahead of the abort.
        const void *trackerAddress = (block != NULL && size > 0 && core->TrackingEnabled)
                                         ? block + Memory_TrackerOffset(r)
                                         : NULL;
        Debug_Printf("-- Free  0x%08p 0x%08p: %10d [%s / %d]\n", pointer, trackerAddress, size,
                     file ? file : "Unknown", line);
    }
    Core_Lock();
    Memory_DebugTest(core, debugFlags, file, line);
    if (size < 1)
        Memory_Fail(file, line, "Invalid Memory Size (%lld)\n", size, 0);
    if (pointer == NULL)
        Memory_Fail(file, line, "No Memory address to free (%lld / %lld)\n", size, r);

    // One flag can speak for this block because Memory_EnableTracking refuses to switch while
    // untracked blocks are live.
    int tracked = core->TrackingEnabled != 0;
    if (tracked) {
        MemoryTracker *tracker = (MemoryTracker *)(block + Memory_TrackerOffset(r));
        // Must precede the unlinking, which writes through Next and Prev.
        Memory_CheckTracker(tracker, block, size, file, line);
        if (tracker->Next != NULL)
            tracker->Next->Prev = tracker->Prev;
        if (tracker->Prev != NULL)
            tracker->Prev->Next = tracker->Next;
        if (core->Trackers == tracker)
            core->Trackers = tracker->Prev != NULL ? tracker->Prev : tracker->Next;
        memset(tracker, 0, sizeof(*tracker));
    }
    // The result can be ignored: with fatal set it returns only when both guards are intact.
    Memory_CheckGuard(1, block, size, file, line);
    memset(block, 0, (size_t)r);
    // The heap knows the block by S, so the leading pad has to be taken off again.
    free(block - MEMORY_LEADINGPAD);
    core->BlockCount--;
    // Subtracts the same r that the allocation added, which keeps BytesInUse balanced.
    core->BytesInUse -= r;
    Core_Unlock();
    return NULL;
}

// Reads all length bytes whether or not they differ, so the running time does not show where the
// first difference is. A length below 1 counts as equal.
int Memory_EqualsConstantTime(const void *a, const void *b, int32_t length) {
    if (length < 1)
        return 1;
    const volatile uint8_t *x = (const volatile uint8_t *)a;
    const volatile uint8_t *y = (const volatile uint8_t *)b;
    uint8_t difference = 0;
    // OR keeps any difference once seen: 0x41 against 0x43 leaves 0x02 set, and later equal bytes
    // cannot clear it. The volatile reads keep the compiler from stopping early.
    for (int32_t i = 0; i < length; i++) difference |= (uint8_t)(x[i] ^ y[i]);
    return difference == 0;
}

// Finds the first occurrence. found is cleared up front, so it is NULL on each 0 that follows,
// including an empty pattern or one longer than the data.
int Memory_Find(const void *data, int32_t length, const void *pattern, int32_t patternLength,
                const void **found) {
    CLASS_CHECK_POINTER(data);
    CLASS_CHECK_POINTER(pattern);
    CLASS_CHECK_POINTER(found);
    *found = NULL;
    if (length < 1 || patternLength < 1 || patternLength > length)
        return 0;
    const uint8_t *bytes = (const uint8_t *)data;
    const uint8_t *needle = (const uint8_t *)pattern;
    // The last start that still leaves room for the pattern is length - patternLength: 10 bytes
    // and a pattern of 4 try offsets 0 to 6, so memcmp never reads past the data.
    for (int32_t i = 0; i + patternLength <= length; i++) {
        if (bytes[i] != needle[0])
            continue;
        if (memcmp(bytes + i, needle, (size_t)patternLength) == 0) {
            *found = bytes + i;
            return 1;
        }
    }
    return 0;
}

int Memory_FindByte(const void *data, int32_t length, uint8_t byte, const void **found) {
    CLASS_CHECK_POINTER(data);
    CLASS_CHECK_POINTER(found);
    *found = NULL;
    // Must come before the cast below, which would turn a negative length into a huge size_t.
    if (length < 1)
        return 0;
    const void *at = memchr(data, byte, (size_t)length);
    if (at == NULL)
        return 0;
    *found = at;
    return 1;
}
