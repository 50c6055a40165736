/* interop-plugin.h - the interface between the host and a plug-in library.
 *
 * A plug-in is a shared object that exports the five INTEROP_EXPORT_*
 * functions by name; a library lacking any of them is refused. After loading
 * it the host hands over its own functions one by one through
 * Interop_SetOverride (name, function), in the order of InteropHostFunction
 * below, then calls Interop_Load once, then Interop_SetOption for every
 * configuration option. Interop_Unload runs once, on a thread of its own,
 * before the module is unmapped.
 *
 * Page script reaches a plug-in's classes through Interop_CreateInstance:
 * the plug-in answers 1 for a class it provides and fills the invoke, release,
 * process and user-context outputs; a class with state also writes the new
 * object's instance id (at most size - 1 characters) into the id buffer.
 * Invoke functions receive the parsed method binding ("method" plus named
 * arguments) and store "returnValue" in the result; both are Dictionaries
 * reached through their operation table (core/dictionary-interface.h).
 *
 * This header is plain C so that a plug-in written in C compiles against it
 * unchanged. Texts are NUL-terminated UTF-8. */
#ifndef HOST_CORE_INTEROP_PLUGIN_H
#define HOST_CORE_INTEROP_PLUGIN_H

#include <stdarg.h>
#include <stdint.h>

#include "core/dictionary-interface.h"

#ifdef __cplusplus
extern "C" {
#endif

#define INTEROP_INSTANCEIDSIZE 40
#define INTEROP_HOSTFUNCTIONCOUNT 28

#define INTEROP_EXPORT_CREATEINSTANCE "Interop_CreateInstance"
#define INTEROP_EXPORT_SETOVERRIDE "Interop_SetOverride"
#define INTEROP_EXPORT_SETOPTION "Interop_SetOption"
#define INTEROP_EXPORT_LOAD "Interop_Load"
#define INTEROP_EXPORT_UNLOAD "Interop_Unload"

/* ------------------------------------------------------------------------
 * What an instance is made of. */

/* Runs one method; nonzero is success (the answer itself is "returnValue"). */
typedef int32_t (*InteropInvokeFunction)(void *userContext, Dictionary *binding,
                                         Dictionary *result);
/* Called once when the instance is removed, with the address of its user
 * context (a T ** as void *); clears it. */
typedef int32_t (*InteropReleaseFunction)(void *userContextHandle);
/* Called on every process step of the host's main tick. */
typedef int32_t (*InteropProcessFunction)(void *userContext);
/* Delivers JSON text to the page that created the instance: the creation
 * context, the instance id of the sender, the text and a flag that is 0. */
typedef int32_t (*InteropPostCallback)(void *context, const char *instanceId, const char *json,
                                       int32_t flag);

/* ------------------------------------------------------------------------
 * The five exports. */

/* class name, id buffer (in: empty; out: the new object's id), its size,
 * creation context, post callback, then the four outputs. 1: this library's
 * class; any other value: not ours. */
typedef int32_t (*InteropCreateInstanceFunction)(
    const char *className, char *instanceId, int32_t instanceIdSize, void *creationContext,
    InteropPostCallback postCallback, InteropInvokeFunction *invoke,
    InteropReleaseFunction *release, InteropProcessFunction *process, void **userContext);
/* One host function, by name (see InteropHostFunction). */
typedef int32_t (*InteropSetOverrideFunction)(const char *name, void *function);
/* One option: its name and value text. */
typedef int32_t (*InteropSetOptionFunction)(const char *name, const char *value);
typedef int32_t (*InteropLoadFunction)(void);
typedef int32_t (*InteropUnloadFunction)(void);

/* ------------------------------------------------------------------------
 * The host functions, in the order they are handed over. */

typedef enum InteropHostFunction {
    INTEROP_HOST_DEBUG_PRINT = 0,
    INTEROP_HOST_DEBUG_FLAGS,
    INTEROP_HOST_CLASS_CONVERTFROMINSTANCEID,
    INTEROP_HOST_CLASS_CONVERTTOINSTANCEID,
    INTEROP_HOST_CLASS_TRACKINSTANCE,
    INTEROP_HOST_CLASS_UNTRACKINSTANCE,
    INTEROP_HOST_AUTHENTICATE_ENABLED,
    INTEROP_HOST_REGISTRY_AUTHORIZE,
    INTEROP_HOST_WEBGET_REDIRECTADD,
    INTEROP_HOST_WEBGET_REDIRECTREMOVE,
    INTEROP_HOST_WEBGET_REDIRECT,
    INTEROP_HOST_WEBGET_REDIRECTCLEARALL,
    INTEROP_HOST_WEBGET_ERRORFILTER,
    INTEROP_HOST_WEBGET_AUTHORIZE,
    INTEROP_HOST_EVENTQUEUE_ADD,
    INTEROP_HOST_EVENTQUEUE_FLUSHINSTANCE,
    INTEROP_HOST_DICTIONARY_CREATE,
    INTEROP_HOST_DICTIONARY_DELETE,
    INTEROP_HOST_NOTIFICATIONCENTER_ADDINSTANCEOBSERVER,
    INTEROP_HOST_NOTIFICATIONCENTER_REMOVEINSTANCEOBSERVER,
    INTEROP_HOST_NOTIFICATIONCENTER_ASSERTINSTANCE,
    INTEROP_HOST_NOTIFICATIONCENTER_FIRE,
    INTEROP_HOST_NOTIFICATIONCENTER_FIREAFTERDELAY,
    INTEROP_HOST_NOTIFICATIONCENTER_FIREWITHJSON,
    INTEROP_HOST_NOTIFICATIONCENTER_FIREWITHJSONV,
    INTEROP_HOST_NOTIFICATIONCENTER_FIREAFTERDELAYWITHJSON,
    INTEROP_HOST_NOTIFICATIONCENTER_FIREAFTERDELAYWITHJSONV,
    INTEROP_HOST_INTEROP_GENERATEINSTANCEID
} InteropHostFunction;

/* Their types, in the same order. Opaque host objects are void pointers. */
typedef int32_t (*InteropDebugPrintFunction)(const char *text);
typedef uint32_t (*InteropDebugFlagsFunction)(void);
typedef void *(*InteropClassConvertFromInstanceIdFunction)(const char *instanceId);
typedef const char *(*InteropClassConvertToInstanceIdFunction)(const void *object);
typedef int32_t (*InteropClassTrackInstanceFunction)(void *object, const char *instanceId);
typedef int32_t (*InteropClassUntrackInstanceFunction)(const char *instanceId);
typedef int32_t (*InteropAuthenticateEnabledFunction)(void);
typedef int32_t (*InteropRegistryAuthorizeFunction)(int32_t write, uint32_t registryClass,
                                                    const char *path);
typedef int32_t (*InteropWebGetRedirectAddFunction)(int32_t type, const char *from, const char *to);
typedef int32_t (*InteropWebGetRedirectRemoveFunction)(const char *from);
typedef int32_t (*InteropWebGetRedirectFunction)(char *url, int32_t size);
typedef int32_t (*InteropWebGetRedirectClearAllFunction)(void);
typedef int32_t (*InteropWebGetErrorFilterFunction)(const void *address, uint16_t port);
typedef int32_t (*InteropWebGetAuthorizeFunction)(const char *url);
/* Runs on the host's main thread with the instance and a copy of the data. */
typedef int (*InteropEventCallback)(void *instance, void *payload);
/* queue NULL: the host's queue. */
typedef int (*InteropEventQueueAddFunction)(void *queue, void *instance, const void *data,
                                            int32_t size, InteropEventCallback callback);
typedef int (*InteropEventQueueFlushInstanceFunction)(void *queue, void *instance);
typedef int32_t (*InteropDictionaryCreateFunction)(Dictionary **dictionary);
typedef int32_t (*InteropDictionaryDeleteFunction)(Dictionary **dictionary);
/* Observer: context, type, name, sender, info (NULL or borrowed for the call). */
typedef int (*InteropObserverCallback)(void *context, const char *type, const char *name,
                                       const char *sender, Dictionary *info);
typedef int (*InteropNotificationAddInstanceObserverFunction)(const char *type, const char *name,
                                                              const char *sender, void *context,
                                                              InteropObserverCallback callback);
typedef int (*InteropNotificationRemoveInstanceObserverFunction)(const char *type, const char *name,
                                                                 const char *sender, void *context,
                                                                 InteropObserverCallback callback);
typedef int (*InteropNotificationAssertInstanceFunction)(void *instance);
typedef int (*InteropNotificationFireFunction)(const char *type, const char *name,
                                               const char *sender, Dictionary *info);
typedef int (*InteropNotificationFireAfterDelayFunction)(const char *type, const char *name,
                                                         const char *sender, int32_t delayMs,
                                                         Dictionary *info);
typedef int (*InteropNotificationFireWithJSONFunction)(const char *type, const char *name,
                                                       const char *sender, const char *format, ...);
typedef int (*InteropNotificationFireWithJSONVFunction)(const char *type, const char *name,
                                                        const char *sender, const char *format,
                                                        va_list arguments);
typedef int (*InteropNotificationFireAfterDelayWithJSONFunction)(const char *type, const char *name,
                                                                 const char *sender,
                                                                 int32_t delayMs,
                                                                 const char *format, ...);
typedef int (*InteropNotificationFireAfterDelayWithJSONVFunction)(
    const char *type, const char *name, const char *sender, int32_t delayMs, const char *format,
    va_list arguments);
typedef int32_t (*InteropGenerateInstanceIdFunction)(char *buffer, int32_t size);

#ifdef __cplusplus
}
#endif

#endif /* HOST_CORE_INTEROP_PLUGIN_H */
