// interopclass.h - the script classes the layers plug in: one const record
// per class, registered from its owning layer's start-up row, so no lower
// layer names a class of a layer above it.
//
// Records stay in registration order, and that order is the order in which
// a host pseudo-library's create function compares names: the first
// registered record whose name matches exactly answers. A name is taken
// once: registering it again (or a full table, or a record without name or
// invoke) is refused with 0 and one log line, and the first record keeps
// answering, as among libraries the first to answer wins. An unknown name
// creates nothing (0, outputs cleared).
//
// Owner: the registering layer; a record must outlive its registration
// (a static const), and its layer unregisters it from its stop row.
// Threads: register and unregister on the main thread in start-up and stop
// rows, while no page script runs; lookups from the interop manager's
// callers.
#pragma once

#include <stdint.h>

#include "runtime/interop-plugin.h"

// The host pseudo-library that answers a class, in their registration
// order (Interop_AddHostLibraries).
enum InteropClassLibrary {
    INTEROP_CLASSLIBRARY_CORE = 0,    // built-in classes: first, so no one takes their names
    INTEROP_CLASSLIBRARY_REPOSITORY,  // "ORB.Repository"
    INTEROP_CLASSLIBRARY_WORKFLOW,
    INTEROP_CLASSLIBRARY_HOST,  // the host application's classes
    INTEROP_CLASSLIBRARY_COUNT
};

// Makes the instance's native object: its id copied into instanceId (at
// most instanceIdSize bytes) and the object returned as user context.
// 1, or 0 when there is none to give (the class creates nothing).
typedef int32_t (*InteropClassCreateFunction)(const char *className, char *instanceId,
                                              int32_t instanceIdSize, void *creationContext,
                                              InteropPostCallback postCallback, void **userContext);

typedef struct InteropClass {
    const char *Name;                   // "ORB.<Class>", compared exactly
    int32_t Library;                    // InteropClassLibrary
    InteropClassCreateFunction Create;  // NULL: one shared instance named after the class
    InteropInvokeFunction Invoke;       // the class's dispatcher (runtime/apigen.h)
    InteropReleaseFunction Release;     // NULL: no native object to give back
    InteropProcessFunction Process;     // NULL: not stepped on the tick
} InteropClass;

#define INTEROP_MAXCLASSES 64

int Interop_RegisterClass(const InteropClass *record);
// 1 when the record was registered; the others keep their order.
int Interop_UnregisterClass(const InteropClass *record);
// Registered records in registration order (tests and diagnostics): NULL
// past the end.
int32_t Interop_GetClassCount(void);
const InteropClass *Interop_GetClass(int32_t index);

// A create-instance function over the records of one library: clears the
// four outputs, finds the first record of that library named className,
// runs its Create (when it has one) and hands out its functions.
int32_t Interop_CreateClassInstance(int32_t library, const char *className, char *instanceId,
                                    int32_t instanceIdSize, void *creationContext,
                                    InteropPostCallback postCallback, InteropInvokeFunction *invoke,
                                    InteropReleaseFunction *release,
                                    InteropProcessFunction *process, void **userContext);
// The four host pseudo-libraries' create-instance functions, one per
// InteropClassLibrary; the first is the built-in class factory.
int32_t Interop_CreateCoreInstance(const char *className, char *instanceId, int32_t instanceIdSize,
                                   void *creationContext, InteropPostCallback postCallback,
                                   InteropInvokeFunction *invoke, InteropReleaseFunction *release,
                                   InteropProcessFunction *process, void **userContext);
int32_t Interop_CreateRepositoryInstance(const char *className, char *instanceId,
                                         int32_t instanceIdSize, void *creationContext,
                                         InteropPostCallback postCallback,
                                         InteropInvokeFunction *invoke,
                                         InteropReleaseFunction *release,
                                         InteropProcessFunction *process, void **userContext);
int32_t Interop_CreateWorkflowInstance(const char *className, char *instanceId,
                                       int32_t instanceIdSize, void *creationContext,
                                       InteropPostCallback postCallback,
                                       InteropInvokeFunction *invoke,
                                       InteropReleaseFunction *release,
                                       InteropProcessFunction *process, void **userContext);
int32_t Interop_CreateHostInstance(const char *className, char *instanceId, int32_t instanceIdSize,
                                   void *creationContext, InteropPostCallback postCallback,
                                   InteropInvokeFunction *invoke, InteropReleaseFunction *release,
                                   InteropProcessFunction *process, void **userContext);

// The runtime's own classes, in the built-in order: "ORB.Process",
// "ORB.Pipe", "ORB.Registry", "ORB.FileSystem", "ORB.Platform",
// "ORB.NotificationCenter". Registered by the interop row; the classes of
// the layers above follow from their own rows.
int Interop_RegisterRuntimeClasses(void);
int Interop_UnregisterRuntimeClasses(void);
