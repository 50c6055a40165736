// meterrw.h - a pair of meters, one for reading and one for writing, chained
// to the read and write meters of a parent pair. Every socket, file and
// storage owns one; global pairs below the root carry the user's limits.
//
// Owner: the creator; the pair creates and deletes its two meters.
// Threads: as the meters (any thread, under the meter manager's lock).
#pragma once

#include <stdint.h>

#include "core/meter.h"

#define METERRW_MAGIC 0x1fc9f960u

typedef struct MeterRW {
    ClassHeader Class;
    Meter *ReadMeter;
    Meter *WriteMeter;
} MeterRW;

int MeterRW_Create(MeterRW **out);
int MeterRW_Delete(MeterRW **rw);  // detaches and deletes both meters
// Read under the parent's read meter, write under its write meter; NULL
// detaches both.
int MeterRW_SetParent(MeterRW *rw, MeterRW *parent);
int MeterRW_SetReadParent(MeterRW *rw, Meter *meter);
int MeterRW_SetWriteParent(MeterRW *rw, Meter *meter);
int MeterRW_ReserveRead(MeterRW *rw, int32_t *bytes);
int MeterRW_ReserveWrite(MeterRW *rw, int32_t *bytes);
int MeterRW_AddRead(MeterRW *rw, int64_t bytes);
int MeterRW_AddWrite(MeterRW *rw, int64_t bytes);
// Either out-pointer may be NULL.
int MeterRW_GetBytes(MeterRW *rw, uint64_t *read, uint64_t *write);
int MeterRW_GetSpeed(MeterRW *rw, double *read, double *write);
int MeterRW_GetMaxSpeed(MeterRW *rw, double *read, double *write);
int MeterRW_GetBandwidth(MeterRW *rw, int32_t *read, int32_t *write);
int MeterRW_SetBandwidth(MeterRW *rw, int32_t readLimit, int32_t writeLimit);
int MeterRW_Reset(MeterRW *rw);
int MeterRW_ResetTotals(MeterRW *rw);
