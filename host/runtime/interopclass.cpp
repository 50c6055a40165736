// interopclass.cpp - the registered script classes and the host
// pseudo-libraries' create-instance functions over them. See interopclass.h.
#include "runtime/interopclass.h"

#include <string.h>

#include "core/core.h"
#include "runtime/notificationscript.h"
#include "runtime/platformscript.h"

// Written only by start-up and stop rows on the main thread; see the header.
static const InteropClass *InteropClasses[INTEROP_MAXCLASSES];
// Slots 0 to InteropClassCount - 1 are filled without gaps and the slots after them are NULL, so a
// lookup can stop at the count. The table holds pointers only: nothing here copies or frees a
// record.
static int32_t InteropClassCount = 0;

// Returns the index of the first match, or -1. A negative library matches every library, which is
// how Interop_RegisterClass tests a name against the whole table; the create functions pass their
// own library, so a class registered for another one is unknown to them. name must not be NULL,
// because strcmp reads it; record names are never NULL, because registration refuses such records.
static int32_t Interop_FindClass(int32_t library, const char *name) {
    for (int32_t i = 0; i < InteropClassCount; i++) {
        const InteropClass *record = InteropClasses[i];
        if ((library < 0 || record->Library == library) && strcmp(record->Name, name) == 0)
            return i;
    }
    return -1;
}

// Everything is checked before the table is touched, so a refused record changes nothing. Create,
// Release and Process may be NULL; Name, Invoke and a Library from 0 to INTEROP_CLASSLIBRARY_COUNT
// - 1 are required.
int Interop_RegisterClass(const InteropClass *record) {
    if (record == NULL || record->Name == NULL || record->Invoke == NULL || record->Library < 0 ||
        record->Library >= INTEROP_CLASSLIBRARY_COUNT) {
        // The record may itself be the NULL that caused the refusal, so both pointers are tested
        // again before the name is printed.
        Debug_Printf("Script class refused (%s)\n",
                     record != NULL && record->Name != NULL ? record->Name : "");
        return 0;
    }
    // Names are unique across libraries, so a page never depends on which
    // library asks first.
    if (Interop_FindClass(-1, record->Name) >= 0 || InteropClassCount >= INTEROP_MAXCLASSES) {
        Debug_Printf("Script class already registered or no room (%s)\n", record->Name);
        return 0;
    }
    InteropClasses[InteropClassCount++] = record;
    return 1;
}

// Finds the record by address, not by name, so a refused record with the same name cannot take out
// the one that is registered. Returns 0 when the record is not in the table.
int Interop_UnregisterClass(const InteropClass *record) {
    for (int32_t i = 0; i < InteropClassCount; i++) {
        if (InteropClasses[i] != record)
            continue;
        // Closes the gap and keeps the order. With 5 records and i = 1, the 3 records behind it
        // move down one place and slot 4 becomes NULL. For the last record the size is 0 and
        // nothing moves.
        memmove(&InteropClasses[i], &InteropClasses[i + 1],
                (size_t)(InteropClassCount - i - 1) * sizeof(InteropClasses[0]));
        InteropClasses[--InteropClassCount] = NULL;
        return 1;
    }
    return 0;
}

int32_t Interop_GetClassCount(void) {
    return InteropClassCount;
}

// An index is good only until the next unregister, which moves later records down.
const InteropClass *Interop_GetClass(int32_t index) {
    if (index < 0 || index >= InteropClassCount)
        return NULL;
    return InteropClasses[index];
}

int32_t Interop_CreateClassInstance(int32_t library, const char *className, char *instanceId,
                                    int32_t instanceIdSize, void *creationContext,
                                    InteropPostCallback postCallback, InteropInvokeFunction *invoke,
                                    InteropReleaseFunction *release,
                                    InteropProcessFunction *process, void **userContext) {
    // The outputs are checked and cleared before the lookup, so a caller that gets 0 finds NULL in
    // all four.
    CLASS_CHECK_POINTER(invoke);
    CLASS_CHECK_POINTER(release);
    CLASS_CHECK_POINTER(process);
    CLASS_CHECK_POINTER(userContext);
    *invoke = NULL;
    *release = NULL;
    *process = NULL;
    *userContext = NULL;
    // A NULL class name is treated like an unknown one.
    int32_t index = className != NULL ? Interop_FindClass(library, className) : -1;
    if (index < 0)
        return 0;
    // Without Create the instanceId buffer is left as it was and the user context stays NULL. When
    // Create returns 0 the user context is cleared again, as Create may have set it, and the three
    // function outputs are still NULL from above.
    const InteropClass *record = InteropClasses[index];
    // No Create: one shared instance, which the manager names after the class.
    if (record->Create != NULL && !record->Create(className, instanceId, instanceIdSize,
                                                  creationContext, postCallback, userContext)) {
        *userContext = NULL;
        return 0;
    }
    *invoke = record->Invoke;
    *release = record->Release;
    *process = record->Process;
    return 1;
}

// The create-instance signature has no library argument, so each of the four wrappers fixes one.
int32_t Interop_CreateCoreInstance(const char *className, char *instanceId, int32_t instanceIdSize,
                                   void *creationContext, InteropPostCallback postCallback,
                                   InteropInvokeFunction *invoke, InteropReleaseFunction *release,
                                   InteropProcessFunction *process, void **userContext) {
    return Interop_CreateClassInstance(INTEROP_CLASSLIBRARY_CORE, className, instanceId,
                                       instanceIdSize, creationContext, postCallback, invoke,
                                       release, process, userContext);
}

int32_t Interop_CreateRepositoryInstance(const char *className, char *instanceId,
                                         int32_t instanceIdSize, void *creationContext,
                                         InteropPostCallback postCallback,
                                         InteropInvokeFunction *invoke,
                                         InteropReleaseFunction *release,
                                         InteropProcessFunction *process, void **userContext) {
    return Interop_CreateClassInstance(INTEROP_CLASSLIBRARY_REPOSITORY, className, instanceId,
                                       instanceIdSize, creationContext, postCallback, invoke,
                                       release, process, userContext);
}

int32_t Interop_CreateWorkflowInstance(const char *className, char *instanceId,
                                       int32_t instanceIdSize, void *creationContext,
                                       InteropPostCallback postCallback,
                                       InteropInvokeFunction *invoke,
                                       InteropReleaseFunction *release,
                                       InteropProcessFunction *process, void **userContext) {
    return Interop_CreateClassInstance(INTEROP_CLASSLIBRARY_WORKFLOW, className, instanceId,
                                       instanceIdSize, creationContext, postCallback, invoke,
                                       release, process, userContext);
}

int32_t Interop_CreateHostInstance(const char *className, char *instanceId, int32_t instanceIdSize,
                                   void *creationContext, InteropPostCallback postCallback,
                                   InteropInvokeFunction *invoke, InteropReleaseFunction *release,
                                   InteropProcessFunction *process, void **userContext) {
    return Interop_CreateClassInstance(INTEROP_CLASSLIBRARY_HOST, className, instanceId,
                                       instanceIdSize, creationContext, postCallback, invoke,
                                       release, process, userContext);
}

// The built-in order; the classes of the layers above follow from their own
// start-up rows.
static const InteropClass *const InteropRuntimeClasses[] = {
    &ProcessScriptClass,    &PipeScriptClass,     &RegistryScriptClass,
    &FileSystemScriptClass, &PlatformScriptClass, &NotificationCenterScriptClass,
};
static const int32_t InteropRuntimeClassCount =
    (int32_t)(sizeof(InteropRuntimeClasses) / sizeof(InteropRuntimeClasses[0]));

// All or nothing: when the record at index 2 is refused, the loop takes out 1 and then 0 before 0
// is returned.
int Interop_RegisterRuntimeClasses(void) {
    for (int32_t i = 0; i < InteropRuntimeClassCount; i++) {
        if (!Interop_RegisterClass(InteropRuntimeClasses[i])) {
            while (--i >= 0) Interop_UnregisterClass(InteropRuntimeClasses[i]);
            return 0;
        }
    }
    return 1;
}

// Takes the records out last first. A record that is not registered is passed over, so the result
// is 1 in either case.
int Interop_UnregisterRuntimeClasses(void) {
    for (int32_t i = InteropRuntimeClassCount - 1; i >= 0; i--)
        Interop_UnregisterClass(InteropRuntimeClasses[i]);
    return 1;
}
