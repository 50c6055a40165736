// meter.cpp - the meter tree under one lock.
//
// Credits exist only on limited meters: an unlimited meter on the way to a
// limited parent never pays, so a long transfer cannot drive its credit
// down to where a later limit would find it stalled. Credit arithmetic runs
// in 64 bits and is clamped into the 32-bit field.
#include "core/meter.h"
#include "core/ticks.h"

#include <math.h>
#include <string.h>

// Measures traffic and rations it along parent chains. A transfer calls Reserve, moves at most the
// granted bytes, then calls Add, which counts them on the meter and its ancestors and returns
// unused credit. Process turns interval counts into speeds and refills credit, but only for meters
// reachable from the manager's root. The manager published here holds the one lock; the link, walk
// and credit helpers expect their caller to hold it, and Init must precede any call that takes it.
MeterManager *GlobalMeterManager = NULL;

static MeterManager *Meter_Manager(void) {
    CLASS_CHECK(GlobalMeterManager, METERMANAGER_MAGIC);
    return GlobalMeterManager;
}

static void Meter_Lock(void) {
    CriticalSection_Enter(Meter_Manager()->Lock);
}
static void Meter_Unlock(void) {
    CriticalSection_Leave(GlobalMeterManager->Lock);
}

static int32_t Meter_Clamp(int64_t value) {
    if (value > INT32_MAX)
        return INT32_MAX;
    if (value < INT32_MIN)
        return INT32_MIN;
    return (int32_t)value;
}

// At most a twentieth of a second's bandwidth carries over. The factor is
// taken in single precision on purpose: 1.05f x 100 lies just below 105.
static int64_t Meter_CreditCap(int32_t limit) {
    // For 100 the cap is therefore 104. Near INT32_MAX the cap no longer fits 32 bits, hence the
    // wider result, which callers clamp before storing.
    float cap = (float)limit * 1.05f;
    return (int64_t)floorf(cap);
}

// For limited meters only: a Limit of -1 would give a cap of -2. With limit 1000 and credit 900,
// giving 500 makes 1400, cut to 1050.
static void Meter_GiveCredit(Meter *meter, int64_t bytes) {
    int64_t credit = (int64_t)meter->Credit + bytes;
    int64_t cap = Meter_CreditCap(meter->Limit);
    if (credit > cap)
        credit = cap;
    meter->Credit = Meter_Clamp(credit);
}

// Pre-order walk of the subtree below top (top included).
static Meter *Meter_NextInTree(Meter *meter, Meter *top) {
    if (meter->Children.First != NULL)
        return (Meter *)meter->Children.First;
    // Climbs until an ancestor has a next sibling, and stops at top before looking at top's own
    // siblings, so the walk stays in the subtree. With children A and B, and A1 under A, the order
    // is top, A, A1, B.
    while (meter != top) {
        if (meter->NextSibling != NULL)
            return meter->NextSibling;
        meter = meter->Parent;
    }
    return NULL;
}

// Keeping the limit also keeps Credit and Reserved, so a transfer between Reserve and Add still
// settles. Otherwise the reservation is forgotten and the next Add gives nothing back.
static void Meter_ResetFields(Meter *meter, int keepLimit) {
    meter->TotalBytes = 0;
    meter->IntervalBytes = 0;
    meter->Speed = 0;
    meter->PeakSpeed = 0;
    if (!keepLimit) {
        meter->Limit = -1;
        meter->Credit = 0;
        meter->Reserved = 0;
    }
}

static void Meter_Unlink(Meter *meter) {
    Meter *parent = meter->Parent;
    if (parent == NULL)
        return;
    CLASS_CHECK(&parent->Children, METER_MAGIC);
    if (meter->PrevSibling != NULL)
        meter->PrevSibling->NextSibling = meter->NextSibling;
    else
        parent->Children.First = meter->NextSibling;
    if (meter->NextSibling != NULL)
        meter->NextSibling->PrevSibling = meter->PrevSibling;
    else
        parent->Children.Last = meter->PrevSibling;
    parent->Children.Count--;
    meter->NextSibling = meter->PrevSibling = NULL;
    meter->Parent = NULL;
}

// Expects a detached meter; otherwise its former neighbours would still point to it.
static void Meter_Link(Meter *meter, Meter *parent) {
    CLASS_CHECK(&parent->Children, METER_MAGIC);
    meter->Parent = parent;
    meter->NextSibling = NULL;
    meter->PrevSibling = (Meter *)parent->Children.Last;
    if (meter->PrevSibling != NULL)
        meter->PrevSibling->NextSibling = meter;
    else
        parent->Children.First = meter;
    parent->Children.Last = meter;
    parent->Children.Count++;
}

static int Meter_Destroy(Meter **handle, uint32_t memoryFlags) {
    CLASS_CHECK_HANDLE(handle, METER_MAGIC);
    Meter *meter = *handle;
    // Meters can outlive the manager, since Deinit deletes only the root; then there is no lock to
    // take.
    int locked = GlobalMeterManager != NULL;
    if (locked)
        Meter_Lock();
    // Children keep their subtrees and count on as roots of their own.
    while (meter->Children.First != NULL) Meter_Unlink((Meter *)meter->Children.First);
    Meter_Unlink(meter);
    if (locked)
        Meter_Unlock();
    return Class_End(handle, sizeof(Meter), memoryFlags, __FILE__, __LINE__);
}

int Meter_Create(Meter **out) {
    CLASS_CHECK_OUT(out);
    Meter *meter = (Meter *)Memory_Alloc(sizeof(Meter), MEMORY_HEAP, __FILE__, __LINE__);
    Class_Begin(meter, METER_MAGIC, (ClassDeleteFunctionEx)Meter_Destroy);
    CLASSLIST_INIT(&meter->Children, METER_MAGIC);
    Meter_ResetFields(meter, 0);
    *out = meter;
    return 1;
}

int Meter_Delete(Meter **meter) {
    return Meter_Destroy(meter, MEMORY_HEAP);
}

int Meter_Init(void) {
    CORE_ASSERT(GlobalMeterManager == NULL, "Meter manager already initialized");
    MeterManager *manager =
        (MeterManager *)Memory_Alloc(sizeof(MeterManager), MEMORY_HEAP, __FILE__, __LINE__);
    manager->Class.Magic = METERMANAGER_MAGIC;
    CriticalSection_Create(&manager->Lock);
    Meter_Create(&manager->Root);
    manager->SpeedClock = manager->BandwidthClock = Time_GetTickSeconds();
    // Published last, once lock, root and clocks are ready. Creating the root above works without
    // it because Meter_Create takes no lock.
    GlobalMeterManager = manager;
    return 1;
}

int Meter_Deinit(void) {
    MeterManager *manager = Meter_Manager();
    // Deleting the root takes the lock, so it comes before the pointer is cleared and the lock
    // deleted.
    Meter_Delete(&manager->Root);
    GlobalMeterManager = NULL;
    CriticalSection_Delete(&manager->Lock);
    memset(manager, 0, sizeof(*manager));
    Memory_Free(manager, sizeof(MeterManager), MEMORY_HEAP, __FILE__, __LINE__);
    return 1;
}

Meter *Meter_GetRoot(void) {
    return Meter_Manager()->Root;
}

int Meter_Process(void) {
    MeterManager *manager = Meter_Manager();
    Meter_Lock();
    double now = Time_GetTickSeconds();
    // Elapsed is at least 1, so the division is never by zero. A late tick averages over the real
    // gap: 5000000 bytes in 2.5 seconds give 2000000.
    if (now >= manager->SpeedClock + 1.0) {
        double elapsed = now - manager->SpeedClock;
        for (Meter *m = manager->Root; m != NULL; m = Meter_NextInTree(m, manager->Root)) {
            m->Speed = (double)m->IntervalBytes / elapsed;
            m->IntervalBytes = 0;
            if (m->Speed > m->PeakSpeed)
                m->PeakSpeed = m->Speed;
        }
        manager->SpeedClock = now;
    }
    if (now >= manager->BandwidthClock + 1.0) {
        double elapsed = now - manager->BandwidthClock;
        for (Meter *m = manager->Root; m != NULL; m = Meter_NextInTree(m, manager->Root)) {
            if (m->Limit < 0)
                continue;
            // Beyond the cap the exact amount no longer matters.
            double add = floor((double)m->Limit * elapsed);
            // A limit of 1000 after 3.5 seconds offers 3500, of which the cap keeps 1050. The 4e18
            // ceiling keeps the conversion in range and leaves room to add the old credit.
            Meter_GiveCredit(m, add > 4e18 ? (int64_t)4e18 : (int64_t)add);
        }
        manager->BandwidthClock = now;
    }
    Meter_Unlock();
    return 1;
}

int Meter_SetParent(Meter *meter, Meter *parent) {
    CLASS_CHECK(meter, METER_MAGIC);
    if (parent != NULL)
        CLASS_CHECK(parent, METER_MAGIC);
    Meter_Lock();
    // A meter under itself would make the chain a cycle.
    for (Meter *m = parent; m != NULL; m = m->Parent) {
        if (m == meter) {
            Meter_Unlock();
            Debug_Printf("Meter.%p - refused parent %p: it lies below the meter\n", (void *)meter,
                         (void *)parent);
            return 0;
        }
    }
    // Still under the lock that covered the check, so the chain cannot change in between. The
    // subtree moves along; bytes already counted in the old ancestors stay there.
    Meter_Unlink(meter);
    if (parent != NULL)
        Meter_Link(meter, parent);
    Meter_Unlock();
    return 1;
}

int Meter_SetBandwidth(Meter *meter, int32_t bytesPerSecond) {
    CLASS_CHECK(meter, METER_MAGIC);
    Meter_Lock();
    meter->Limit = bytesPerSecond < 0 ? -1 : bytesPerSecond;
    // A newly limited meter starts without credit and waits for a refill. Lowering a limit trims
    // credit at once; raising it grants none. Zero is a real limit that blocks every transfer.
    if (meter->Limit < 0)
        meter->Credit = 0;
    else if (meter->Credit > Meter_CreditCap(meter->Limit))
        meter->Credit = Meter_Clamp(Meter_CreditCap(meter->Limit));
    Meter_Unlock();
    return 1;
}

// A meter limited to 500 under an unlimited one under a limit of 200 gives 200.
static int32_t Meter_EffectiveLimit(Meter *meter) {
    int32_t limit = -1;
    for (Meter *m = meter; m != NULL; m = m->Parent)
        if (m->Limit >= 0 && (limit < 0 || m->Limit < limit))
            limit = m->Limit;
    return limit;
}

int Meter_GetBandwidth(Meter *meter, int32_t *limit) {
    CLASS_CHECK(meter, METER_MAGIC);
    CLASS_CHECK_OUT(limit);
    Meter_Lock();
    *limit = Meter_EffectiveLimit(meter);
    Meter_Unlock();
    return 1;
}

int Meter_Reserve(Meter *meter, int32_t *bytes) {
    CLASS_CHECK(meter, METER_MAGIC);
    CLASS_CHECK_OUT(bytes);
    if (*bytes < 1)
        return 0;
    Meter_Lock();
    // Without any limit the request passes whole. Clearing Reserved stops Add from returning an
    // older grant.
    if (Meter_EffectiveLimit(meter) < 0) {
        meter->Reserved = 0;
        Meter_Unlock();
        return 1;
    }
    int32_t allowed = *bytes;
    // The smallest allowance must be known before any meter pays. Asking 5000 with credits of 800
    // and 600 in the chain, and limits above those, grants 600 and leaves 200 and 0.
    for (Meter *m = meter; m != NULL; m = m->Parent) {
        if (m->Limit < 0)
            continue;
        if (m->Credit < allowed)
            allowed = m->Credit;
        // Credit may exceed Limit by a twentieth; this holds one grant to one second's bandwidth.
        if (m->Limit < allowed)
            allowed = m->Limit;
    }
    if (allowed < 0)
        allowed = 0;
    // Only the latest grant is remembered, so each Reserve needs its Add before the next one.
    meter->Reserved = allowed;
    for (Meter *m = meter; m != NULL; m = m->Parent)
        if (m->Limit >= 0)
            m->Credit = Meter_Clamp((int64_t)m->Credit - allowed);
    *bytes = allowed;
    Meter_Unlock();
    return allowed > 0;
}

int Meter_Add(Meter *meter, int64_t bytes) {
    CLASS_CHECK(meter, METER_MAGIC);
    Meter_Lock();
    // Every count settles the reservation, so a second count without a new
    // reservation never gives the same rest back twice.
    if (meter->Reserved >= 1 && meter->Reserved > bytes) {
        // With 600 reserved and 450 moved, 150 goes back to each limited meter. Zero or negative
        // bytes return all 600 and count nothing, which settles a failed transfer.
        int64_t rest = (int64_t)meter->Reserved - (bytes > 0 ? bytes : 0);
        for (Meter *m = meter; m != NULL; m = m->Parent)
            if (m->Limit >= 0)
                Meter_GiveCredit(m, rest);
    }
    meter->Reserved = 0;
    if (bytes > 0) {
        // Unlimited meters count as well. Bytes beyond the reservation are counted but take no
        // credit.
        for (Meter *m = meter; m != NULL; m = m->Parent) {
            m->TotalBytes += (uint64_t)bytes;
            m->IntervalBytes += bytes;
        }
    }
    Meter_Unlock();
    return 1;
}

int Meter_GetBytes(Meter *meter, uint64_t *bytes) {
    CLASS_CHECK(meter, METER_MAGIC);
    CLASS_CHECK_OUT(bytes);
    Meter_Lock();
    *bytes = meter->TotalBytes;
    Meter_Unlock();
    return 1;
}

int Meter_GetSpeed(Meter *meter, double *speed) {
    CLASS_CHECK(meter, METER_MAGIC);
    CLASS_CHECK_OUT(speed);
    Meter_Lock();
    *speed = meter->Speed;
    Meter_Unlock();
    return 1;
}

int Meter_GetMaxSpeed(Meter *meter, double *speed) {
    CLASS_CHECK(meter, METER_MAGIC);
    CLASS_CHECK_OUT(speed);
    Meter_Lock();
    *speed = meter->PeakSpeed;
    Meter_Unlock();
    return 1;
}

// The whole subtree changes under one lock, so Process cannot see it half reset.
static int Meter_ResetTree(Meter *meter, int keepLimit) {
    CLASS_CHECK(meter, METER_MAGIC);
    Meter_Lock();
    for (Meter *m = meter; m != NULL; m = Meter_NextInTree(m, meter))
        Meter_ResetFields(m, keepLimit);
    Meter_Unlock();
    return 1;
}

int Meter_Reset(Meter *meter) {
    return Meter_ResetTree(meter, 0);
}

int Meter_ResetTotals(Meter *meter) {
    return Meter_ResetTree(meter, 1);
}
