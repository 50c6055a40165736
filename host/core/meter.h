// meter.h - byte counters with speeds and bandwidth limits, in one tree.
//
// A Meter counts the bytes moved through it and through its descendants;
// once a second the bytes of the last interval become Speed and PeakSpeed.
// A meter may carry a limit in bytes per second, enforced by a credit that
// is refilled once a second: Meter_Reserve cuts a planned transfer to what
// every limited meter up to the root allows, Meter_Add counts what really
// moved and gives back what was reserved but not used.
//
// Owner: the manager singleton owns the lock, the clock and the root; every
// other meter belongs to whoever created it and is attached by its owner.
// Threads: every operation may run on any thread; all of them take the one
// manager lock, because counts and credits run up the parent chain while
// the main tick (Meter_Process) walks the whole tree.
#pragma once

#include <stdint.h>

#include "core/core.h"
#include "core/sync.h"

#define METERMANAGER_MAGIC 0x8b1ea9deu
#define METER_MAGIC 0x3daa48fu

typedef struct Meter Meter;

struct Meter {
    ClassHeader Class;
    Meter *Parent;          // towards the root; NULL for a root
    uint64_t TotalBytes;    // since the last reset
    int64_t IntervalBytes;  // since the last speed update (64 bits: >2 GiB a second)
    int32_t Reserved;       // taken by the last Meter_Reserve, not yet settled
    int32_t Credit;         // bytes that may still move under Limit; only limited meters
    int32_t Limit;          // bytes per second; -1 for none
    double Speed;           // bytes per second over the last interval
    double PeakSpeed;       // highest Speed since the last reset
    ClassList Children;     // of Meter, in attach order
    Meter *NextSibling;     // links in the parent's Children
    Meter *PrevSibling;
};

typedef struct MeterManager {
    ClassHeader Class;  // only Magic is set
    Meter *Root;        // never limited
    CriticalSection *Lock;
    double SpeedClock;      // monotonic seconds of the last speed update
    double BandwidthClock;  // monotonic seconds of the last credit refill
} MeterManager;

extern MeterManager *GlobalMeterManager;

// Manager (host start-up, shutdown and main tick).
int Meter_Init(void);
int Meter_Deinit(void);
Meter *Meter_GetRoot(void);  // fatal without a manager
int Meter_Process(void);     // speeds and credits, each at most once a second

// Meters.
int Meter_Create(Meter **out);
int Meter_Delete(Meter **meter);                               // children become roots of their own
int Meter_SetParent(Meter *meter, Meter *parent);              // parent NULL: detached
int Meter_SetBandwidth(Meter *meter, int32_t bytesPerSecond);  // -1: none
// The smallest non-negative limit from the meter to the root, -1 for none.
int Meter_GetBandwidth(Meter *meter, int32_t *limit);
// Cuts *bytes to what the limits allow now and takes it from their credits.
// 1 when something may move; 0 (try again on a later tick) otherwise.
int Meter_Reserve(Meter *meter, int32_t *bytes);
// Counts bytes that moved, up to the root, and settles the reservation.
int Meter_Add(Meter *meter, int64_t bytes);
int Meter_GetBytes(Meter *meter, uint64_t *bytes);
int Meter_GetSpeed(Meter *meter, double *speed);
int Meter_GetMaxSpeed(Meter *meter, double *speed);
// Totals, speeds and limits of the meter and its subtree; ResetTotals keeps
// the limits.
int Meter_Reset(Meter *meter);
int Meter_ResetTotals(Meter *meter);
