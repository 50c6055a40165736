// meterrw.cpp - read/write meter pairs: every operation forwards to one or
// both meters.
#include "core/meterrw.h"

// Puts two independent meters under one checked handle with one lifetime. MeterRW_Create builds
// both, and MeterRW_Delete goes through MeterRW_Destroy, which is also the delete function
// registered with the class system, so both routes tear the pair down alike. The pair keeps no
// figures of its own: counts, speeds, limits and parent links are reached through the two Meter
// objects.
static int MeterRW_Destroy(MeterRW **handle, uint32_t memoryFlags) {
    CLASS_CHECK_HANDLE(handle, METERRW_MAGIC);
    MeterRW *rw = *handle;
    // Both meters go while rw is still valid; Class_End then takes down the pair itself.
    Meter_Delete(&rw->ReadMeter);
    Meter_Delete(&rw->WriteMeter);
    return Class_End(handle, sizeof(MeterRW), memoryFlags, __FILE__, __LINE__);
}

int MeterRW_Create(MeterRW **out) {
    CLASS_CHECK_OUT(out);
    MeterRW *rw = (MeterRW *)Memory_Alloc(sizeof(MeterRW), MEMORY_HEAP, __FILE__, __LINE__);
    // The class system calls the destructor with its own memoryFlags; the cast fits the typed
    // handle to its generic signature.
    Class_Begin(rw, METERRW_MAGIC, (ClassDeleteFunctionEx)MeterRW_Destroy);
    Meter_Create(&rw->ReadMeter);
    Meter_Create(&rw->WriteMeter);
    *out = rw;
    return 1;
}

int MeterRW_Delete(MeterRW **rw) {
    // MEMORY_HEAP matches the Memory_Alloc in MeterRW_Create.
    return MeterRW_Destroy(rw, MEMORY_HEAP);
}

int MeterRW_SetParent(MeterRW *rw, MeterRW *parent) {
    CLASS_CHECK(rw, METERRW_MAGIC);
    if (parent != NULL)
        CLASS_CHECK(parent, METERRW_MAGIC);
    // The read result is held in ok so that the write side is attempted even when this call fails.
    // If read gives 0 and write gives 1, the caller gets 0 although the write meter has its new
    // parent.
    int ok = Meter_SetParent(rw->ReadMeter, parent != NULL ? parent->ReadMeter : NULL);
    return Meter_SetParent(rw->WriteMeter, parent != NULL ? parent->WriteMeter : NULL) && ok;
}

// Sets one side alone, so the two meters can hang under different pairs; a later MeterRW_SetParent
// replaces both links.
int MeterRW_SetReadParent(MeterRW *rw, Meter *meter) {
    CLASS_CHECK(rw, METERRW_MAGIC);
    return Meter_SetParent(rw->ReadMeter, meter);
}

int MeterRW_SetWriteParent(MeterRW *rw, Meter *meter) {
    CLASS_CHECK(rw, METERRW_MAGIC);
    return Meter_SetParent(rw->WriteMeter, meter);
}

int MeterRW_ReserveRead(MeterRW *rw, int32_t *bytes) {
    CLASS_CHECK(rw, METERRW_MAGIC);
    return Meter_Reserve(rw->ReadMeter, bytes);
}

int MeterRW_ReserveWrite(MeterRW *rw, int32_t *bytes) {
    CLASS_CHECK(rw, METERRW_MAGIC);
    return Meter_Reserve(rw->WriteMeter, bytes);
}

int MeterRW_AddRead(MeterRW *rw, int64_t bytes) {
    CLASS_CHECK(rw, METERRW_MAGIC);
    return Meter_Add(rw->ReadMeter, bytes);
}

int MeterRW_AddWrite(MeterRW *rw, int64_t bytes) {
    CLASS_CHECK(rw, METERRW_MAGIC);
    return Meter_Add(rw->WriteMeter, bytes);
}

int MeterRW_GetBytes(MeterRW *rw, uint64_t *read, uint64_t *write) {
    CLASS_CHECK(rw, METERRW_MAGIC);
    // A NULL pointer skips that meter. The return is 1 even when both are NULL.
    if (read != NULL)
        Meter_GetBytes(rw->ReadMeter, read);
    if (write != NULL)
        Meter_GetBytes(rw->WriteMeter, write);
    return 1;
}

int MeterRW_GetSpeed(MeterRW *rw, double *read, double *write) {
    CLASS_CHECK(rw, METERRW_MAGIC);
    if (read != NULL)
        Meter_GetSpeed(rw->ReadMeter, read);
    if (write != NULL)
        Meter_GetSpeed(rw->WriteMeter, write);
    return 1;
}

int MeterRW_GetMaxSpeed(MeterRW *rw, double *read, double *write) {
    CLASS_CHECK(rw, METERRW_MAGIC);
    if (read != NULL)
        Meter_GetMaxSpeed(rw->ReadMeter, read);
    if (write != NULL)
        Meter_GetMaxSpeed(rw->WriteMeter, write);
    return 1;
}

int MeterRW_GetBandwidth(MeterRW *rw, int32_t *read, int32_t *write) {
    CLASS_CHECK(rw, METERRW_MAGIC);
    if (read != NULL)
        Meter_GetBandwidth(rw->ReadMeter, read);
    if (write != NULL)
        Meter_GetBandwidth(rw->WriteMeter, write);
    return 1;
}

int MeterRW_SetBandwidth(MeterRW *rw, int32_t readLimit, int32_t writeLimit) {
    CLASS_CHECK(rw, METERRW_MAGIC);
    Meter_SetBandwidth(rw->ReadMeter, readLimit);
    // The value returned is the write meter's.
    return Meter_SetBandwidth(rw->WriteMeter, writeLimit);
}

int MeterRW_Reset(MeterRW *rw) {
    CLASS_CHECK(rw, METERRW_MAGIC);
    Meter_Reset(rw->ReadMeter);
    return Meter_Reset(rw->WriteMeter);
}

int MeterRW_ResetTotals(MeterRW *rw) {
    CLASS_CHECK(rw, METERRW_MAGIC);
    Meter_ResetTotals(rw->ReadMeter);
    return Meter_ResetTotals(rw->WriteMeter);
}
