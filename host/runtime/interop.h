// interop.h - the registry of the native classes page script can use and of
// their live instances.
//
// Classes come from libraries: plug-in shared objects loaded by path
// (core/interop-plugin.h is their interface) and host pseudo-libraries that
// the host registers at start without a module. Script creates an instance by
// class name and gets its id, calls its methods with a JSON method binding
// and releases it; records are removed only by the budgeted Interop_Process,
// never while a call may still use them. A library marked for unloading runs
// its Interop_Unload on a thread of its own once no instance of it is left.
//
// Owner: the host creates the singleton (Interop_Init) after the event queue
// and deletes it (Interop_Shutdown) early in its shutdown.
// Threads: everything on the main thread; Lock guards the library list, the
// instance lookups and option passing, and is left around every library's
// CreateInstance so a library may call back into the manager.
#pragma once

#include <stdint.h>

#include "core/core.h"
#include "platform/platform.h"
#include "runtime/interop-plugin.h"

struct MemoryStream;
struct Config;

// The manager and a library; their records are the manager's own.
typedef struct Interop Interop;
typedef struct InteropLibrary InteropLibrary;

extern Interop *GlobalInterop;

int Interop_Init(void);  // once; 1 also when it exists
int Interop_Shutdown(void);
int Interop_SetConfig(struct Config *config);  // NULL clears
// The host window's delivery function, handed to every CreateInstance.
int Interop_SetPostCallback(InteropPostCallback callback);

// Libraries. Both return the library, or NULL when it was refused.
InteropLibrary *Interop_AddHostLibrary(const char *name, InteropLoadFunction load,
                                       InteropUnloadFunction unload,
                                       InteropCreateInstanceFunction createInstance,
                                       InteropSetOverrideFunction setOverride,
                                       InteropSetOptionFunction setOption);
InteropLibrary *Interop_LoadLibrary(const char *path);
// The same for a module the caller loaded itself (its one reference passes
// here, also on failure), registered under path: a library loaded from a
// descriptor's name is still found and unloaded by its real path.
InteropLibrary *Interop_AddLibraryModule(const char *path, PlatformModule module);
int Interop_SetLibraryOption(InteropLibrary *library, const char *name, const char *value);
int Interop_SetOptionAll(const char *name, const char *value);
int Interop_UnloadLibrary(const char *name);  // ASCII case ignored

// Registers the four host pseudo-libraries in their order: built-in classes,
// repository, workflow, host. Each answers the script classes registered
// for it (runtime/interopclass.h); one with none creates nothing.
int Interop_AddHostLibraries(void);
// The host application's slot: its load, unload and create-instance
// functions (the application layer's class library), used by the next
// Interop_AddHostLibraries; NULL functions give back the plain slot.
int Interop_SetHostClassLibrary(InteropLoadFunction load, InteropUnloadFunction unload,
                                InteropCreateInstanceFunction createInstance);

// Instances. instanceId: a buffer of INTEROP_INSTANCEIDSIZE characters; in:
// an id, empty or "undefined"; out: the instance's id.
int Interop_NewInstance(const char *className, char *instanceId, uint32_t unused,
                        void *requestContext, void *creationContext);
int Interop_HasInstance(const char *instanceId);
// Gives back one script reference. An id holding no script reference is
// refused (0 and a log line): page script never aborts the host.
int Interop_ReleaseInstance(const char *instanceId);
// The reply JSON goes into result whenever the instance's dispatcher ran,
// also for a failed call (1 only for success); it stays empty when the text
// is not JSON or the id is unknown.
int Interop_Invoke(const char *instanceId, const char *json, struct MemoryStream *result);
int Interop_DispatchInvoke(const char *instanceId, Dictionary *binding, Dictionary *result);
int Interop_Process(void);  // main thread
int32_t Interop_IsLibraryInUse(InteropLibrary *library);
int32_t Interop_IsContextInUse(void *requestContext);
int32_t Interop_GenerateInstanceId(char *buffer, int32_t size);

// The signature-check switch handed to libraries as "Authenticate_Enabled"
// (set by the host at start-up; NULL: the checks count as on).
void Interop_SetAuthenticateEnabledFunction(InteropAuthenticateEnabledFunction function);
// The HTTP client's redirect table, whitelist and error-report filter,
// handed to libraries as "WebGet_Redirect*", "WebGet_Authorize" and
// "WebGet_ErrorFilter". The HTTP client lives in a layer above; its start-up
// row registers the record and its stop row unregisters it. Until then no
// rule matches and every URL is refused. One record at a time: a second is
// refused (0) while one is registered. The record must outlive its
// registration.
typedef struct InteropWebGetFunctions {
    InteropWebGetRedirectAddFunction RedirectAdd;
    InteropWebGetRedirectRemoveFunction RedirectRemove;
    InteropWebGetRedirectFunction Redirect;
    InteropWebGetRedirectClearAllFunction RedirectClearAll;
    InteropWebGetAuthorizeFunction Authorize;
    InteropWebGetErrorFilterFunction ErrorFilter;  // NULL: every report may be shown
} InteropWebGetFunctions;
int Interop_RegisterWebGetFunctions(const InteropWebGetFunctions *functions);
// 1 when that record was the registered one.
int Interop_UnregisterWebGetFunctions(const InteropWebGetFunctions *functions);
// The host functions handed to every library, in table order (tests and
// diagnostics): name and function of entry index; 0 past the end.
int Interop_GetHostFunction(int32_t index, const char **name, void **function);
// The reference count of a live instance record; 0 when none.
int Interop_GetInstanceRefCount(const char *instanceId, int32_t *count);
// Libraries registered now, host pseudo-libraries included (tests and
// diagnostics).
int32_t Interop_GetLibraryCount(void);
// A library's reference count: 1 when registered, +1 per repeated load
// (tests and diagnostics).
int32_t Interop_GetLibraryRefCount(InteropLibrary *library);
