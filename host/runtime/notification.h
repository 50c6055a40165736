// notification.h - the process-wide notification center: observers register
// for a key of three texts (type, name, sender; "Global" stands for any
// sender), fires reach them on the owner thread, and script observers turn
// notifications into JSON text for every bound page.
//
// Owner: the host creates the singleton on the main thread (Init), which
// becomes the owner thread, and destroys it late in shutdown.
// Threads: only the owner thread runs observers. Any thread may fire (a fire
// from another thread is queued and waits until the owner thread delivered
// it), fire after a delay (never waits), and add or remove observers. The
// lock is left around every callback, so callbacks may fire, add and remove.
// Removals are deferred: an observer is freed only by the next process step.
// Script operations (trigger, bind, release of references) run on the owner
// thread only.
#pragma once

#include <stdarg.h>
#include <stdint.h>

#include "core/core.h"

struct Dictionary;

#define NOTIFICATIONCENTER_KEYSIZE 122  // "%s.%s.%s", at most 121 characters
#define NOTIFICATIONCENTER_TEXTSIZE 40  // type, name and sender as stored

// A native observer. The info may be NULL and must not be kept.
typedef int (*NotificationCenterCallback)(void *context, const char *type, const char *name,
                                          const char *sender, struct Dictionary *info);
// How a bound page receives script notifications: the page context, the
// center's instance id, the JSON text (valid for the call only) and 0.
typedef int (*NotificationCenterPostCallback)(void *context, const char *instanceId,
                                              const char *json, int32_t flag);

// The center and a page's script instance; their records are the center's
// own.
typedef struct NotificationCenter NotificationCenter;
typedef struct NotificationCenterScriptInstance NotificationCenterScriptInstance;

extern NotificationCenter *GlobalNotificationCenter;

int NotificationCenter_Init(void);
int NotificationCenter_Shutdown(void);
// The center as a start-up service: Init, then the center registered as
// the notifier of the platform's objects that fire notifications (Pipe,
// Process), which cannot name it; Stop withdraws them, then shuts down.
int NotificationCenter_Start(void);
int NotificationCenter_Stop(void);
// "%s.%s.%s" of the three texts, NULL parts as "Global", at most 121 characters.
int NotificationCenter_FormatKey(char *key, int32_t size, const char *type, const char *name,
                                 const char *sender);

int NotificationCenter_AddInstanceObserver(const char *type, const char *name, const char *sender,
                                           void *context, NotificationCenterCallback callback);
int NotificationCenter_RemoveInstanceObserver(const char *type, const char *name,
                                              const char *sender, void *context,
                                              NotificationCenterCallback callback);
int NotificationCenter_AddObserver(const char *type, const char *name, void *context,
                                   NotificationCenterCallback callback);
int NotificationCenter_RemoveObserver(const char *type, const char *name, void *context,
                                      NotificationCenterCallback callback);
int NotificationCenter_AddProcessObserver(const char *sender, void *context,
                                          NotificationCenterCallback callback);
int NotificationCenter_RemoveProcessObserver(const char *sender, void *context,
                                             NotificationCenterCallback callback);
int NotificationCenter_AddInteropReferenceObserver(const char *sender, void *context,
                                                   NotificationCenterCallback callback);
int NotificationCenter_RemoveInteropReferenceObserver(const char *sender, void *context,
                                                      NotificationCenterCallback callback);

// On the owner thread: delivered before it returns. From another thread:
// queued, the owner woken, and the caller waits; 1 once delivered, 0 when
// the center shut down before delivering it.
int NotificationCenter_Fire(const char *type, const char *name, const char *sender,
                            struct Dictionary *info);
// The info is JSON text from the formatter, parsed and unwrapped; a NULL
// format fires without info. 0 (nothing fired) when the text does not parse.
int NotificationCenter_FireWithJSON(const char *type, const char *name, const char *sender,
                                    const char *format, ...);
int NotificationCenter_FireWithJSONV(const char *type, const char *name, const char *sender,
                                     const char *format, va_list arguments);
// Queued from any thread; never waits. The info is copied.
int NotificationCenter_FireAfterDelay(const char *type, const char *name, const char *sender,
                                      int32_t delayMs, struct Dictionary *info);
int NotificationCenter_FireAfterDelayWithJSON(const char *type, const char *name,
                                              const char *sender, int32_t delayMs,
                                              const char *format, ...);
int NotificationCenter_FireAfterDelayWithJSONV(const char *type, const char *name,
                                               const char *sender, int32_t delayMs,
                                               const char *format, va_list arguments);
// The main tick's step: due fires, removals, then per-tick observers.
int NotificationCenter_Process(void);
// Fatal when a live observer still has the object as its context.
int NotificationCenter_AssertInstance(const void *instance);

// Script side (owner thread).
int NotificationCenter_CreateScriptInstance(NotificationCenterScriptInstance **out);
// One delivery per (page context, post callback): a second instance for the
// same pair is not linked.
int NotificationCenter_BindScriptInstance(NotificationCenterScriptInstance *instance, void *context,
                                          NotificationCenterPostCallback callback);
int NotificationCenter_AddInteropObserver(const char *type, const char *name, int64_t callbackId);
int NotificationCenter_AddInteropInstanceObserver(const char *type, const char *name,
                                                  const char *sender, int64_t callbackId);
// 0 when no script observer with that id is registered under that key.
int NotificationCenter_RemoveInteropObserver(const char *type, const char *name,
                                             int64_t callbackId);
int NotificationCenter_RemoveInteropInstanceObserver(const char *type, const char *name,
                                                     const char *sender, int64_t callbackId);
// Pages see the value of a "Config"/"OptionChanged" info whose key is a
// secret name (Config_IsSecretName) as "(hidden)".
int NotificationCenter_TriggerInteropObserver(void *context, const char *type, const char *name,
                                              const char *sender, struct Dictionary *info);
// The JSON variants return the parse result and fire nothing when it fails.
int NotificationCenter_FireWithJSONString(const char *type, const char *name, const char *sender,
                                          const char *json);
int NotificationCenter_FireAfterDelayWithJSONString(const char *type, const char *name,
                                                    const char *sender, int32_t delayMs,
                                                    const char *json);
// Gives back one page reference on the sender; the last one fires
// "NotificationCenter"/"Interop" with "addRef" false. 0 (nothing changed,
// a log line) when the id holds no reference.
int NotificationCenter_ReleaseInteropReference(const char *instanceId);
// The sender's count of references held by pages (tests and diagnostics).
int32_t NotificationCenter_GetInteropReferenceCount(const char *instanceId);
// Fires queued and not yet delivered or dropped (tests and diagnostics).
int32_t NotificationCenter_GetPendingFireCount(void);
