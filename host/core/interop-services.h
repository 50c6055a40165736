// interop-services.h - the event queue, notification center and configuration
// as the interop manager and the built-in classes use them.
#pragma once

#include <stdarg.h>
#include <stdint.h>

#include "core/dictionary.h"

#if __has_include("core/eventqueue.h")
#include "core/eventqueue.h"
#else
// seam: until the event queue lands.
int EventQueue_Add(void *queue, void *instance, const void *data, int32_t size,
                   int (*callback)(void *instance, void *payload));
int EventQueue_FlushInstance(void *queue, void *instance);
#define INTEROP_SEAM_EVENTQUEUE 1
#endif

#if __has_include("core/notification.h")
#include "core/notification.h"
#else
// seam: until the notification center lands.
typedef int (*NotificationCenterCallback)(void *context, const char *type, const char *name,
                                          const char *sender, Dictionary *info);
typedef struct NotificationCenterScriptInstance NotificationCenterScriptInstance;
int NotificationCenter_AddInstanceObserver(const char *type, const char *name, const char *sender,
                                           void *context, NotificationCenterCallback callback);
int NotificationCenter_RemoveInstanceObserver(const char *type, const char *name,
                                              const char *sender, void *context,
                                              NotificationCenterCallback callback);
int NotificationCenter_AssertInstance(void *instance);
int NotificationCenter_Fire(const char *type, const char *name, const char *sender,
                            Dictionary *info);
int NotificationCenter_FireAfterDelay(const char *type, const char *name, const char *sender,
                                      int32_t delayMs, Dictionary *info);
int NotificationCenter_FireWithJSON(const char *type, const char *name, const char *sender,
                                    const char *format, ...);
int NotificationCenter_FireWithJSONV(const char *type, const char *name, const char *sender,
                                     const char *format, va_list arguments);
int NotificationCenter_FireAfterDelayWithJSON(const char *type, const char *name,
                                              const char *sender, int32_t delayMs,
                                              const char *format, ...);
int NotificationCenter_FireAfterDelayWithJSONV(const char *type, const char *name,
                                               const char *sender, int32_t delayMs,
                                               const char *format, va_list arguments);
int NotificationCenter_CreateScriptInstance(NotificationCenterScriptInstance **out);
int NotificationCenter_BindScriptInstance(NotificationCenterScriptInstance *instance,
                                          void *context,
                                          int32_t (*postCallback)(void *, const char *,
                                                                  const char *, int32_t));
int NotificationCenter_FireWithJSONString(const char *type, const char *name, const char *sender,
                                          const char *json);
int NotificationCenter_FireAfterDelayWithJSONString(const char *type, const char *name,
                                                    const char *sender, int32_t delayMs,
                                                    const char *json);
int NotificationCenter_AddInteropObserver(const char *type, const char *name, int64_t callbackId);
int NotificationCenter_AddInteropInstanceObserver(const char *type, const char *name,
                                                  const char *sender, int64_t callbackId);
int NotificationCenter_RemoveInteropObserver(const char *type, const char *name,
                                             int64_t callbackId);
int NotificationCenter_RemoveInteropInstanceObserver(const char *type, const char *name,
                                                     const char *sender, int64_t callbackId);
int NotificationCenter_ReleaseInteropReference(const char *instanceId);
#define INTEROP_SEAM_NOTIFICATION 1
#endif

#if __has_include("core/config.h")
#include "core/config.h"
#else
// seam: until the configuration lands.
typedef struct Config Config;
int Config_GetFirstOption(Config *config, DictionaryNode **option);
int Config_GetNextOption(Config *config, DictionaryNode *option, DictionaryNode **next);
int Config_GetOptionName(Config *config, DictionaryNode *option, const char **name);
int Config_GetValueStringPtr(Config *config, DictionaryNode *option, const char **text);
int Config_GetDefaultStringPtr(Config *config, DictionaryNode *option, const char **text);
#define INTEROP_SEAM_CONFIG 1
#endif
