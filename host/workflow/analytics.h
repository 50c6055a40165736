// analytics.h - the process's analytics service: named events (completed
// tasks, connection errors, events of workflow tasks and page script) are
// queued and posted in batches of at most ANALYTICS_BATCHSIZE as a JSON
// array to the configured end point, with the key in "X-Api-Key".
// Options: "analytics.sendInterval", "analytics.endPoint", "analytics.key".
// Secret values (secret option names, "headers" values, URL user-info) are
// replaced by "(hidden)" before an event is queued: events leave the machine.
//
// Owner: the workflow application creates and destroys the one service
// (Analytics_Create / Analytics_Destroy); every other call finds it through
// the process-wide pointer and fails (returns 0) when there is none.
// Threads: main thread only; the request is stepped from Analytics_Process,
// only the flush in Analytics_Destroy blocks (at most ANALYTICS_FLUSHSECONDS).
#pragma once

#include <stdint.h>

#include "core/core.h"
#include "core/dictionary.h"
#include "core/meterrw.h"
#include "runtime/config.h"

#define ANALYTICS_MAGIC 0x18bd3bb7u
#define ANALYTICS_EVENTMAGIC 0xa0c7f044u
#define ANALYTICS_BATCHSIZE 250
#define ANALYTICS_MAXEVENTS 10000    // the oldest go first beyond this
#define ANALYTICS_FLUSHSECONDS 15.0  // the whole flush at destruction
#define ANALYTICS_ENDPOINTSIZE 2048
#define ANALYTICS_IDSIZE 320
#define ANALYTICS_KEYSIZE 320

typedef struct Analytics Analytics;
extern Analytics *GlobalAnalytics;

int Analytics_Create(void);
int Analytics_Destroy(void);  // flushes first; a no-op without service
// Observes the config's "Config"/"OptionChanged" and reads the options;
// NULL stops observing.
int Analytics_SetConfig(Config *config);
int Analytics_IsConfigured(void);  // end point and key both non-empty
// Queues a copy of the dictionary's keys as the event; 0 without service
// or configuration (nothing kept).
int Analytics_SendEvent(const char *name, Dictionary *dictionary);
int Analytics_SendEventJSON(const char *name, const char *json);  // 0 on bad JSON
int Analytics_GetProperties(Dictionary **out);  // global "analytics" keys; not owned
int Analytics_GetMeter(MeterRW **out);          // the parent of the connection's meter
int Analytics_Process(void);                    // the tick
int Analytics_GetQueuedCount(int32_t *count);   // events waiting or in flight
int Analytics_IsPostRunning(void);              // a post was queued and has not ended

// Replaces secret values in place with "(hidden)": values under secret
// names (Config_IsSecretName, argument names "key"/"keys" excepted), every
// value of a "headers" object, the user-info of URL texts. Recursive.
int Analytics_HideSecrets(Dictionary *dictionary);

// The "ORB.Analytics" script class (label "Analytics"), registered by the
// workflow layer's start-up.
int32_t AnalyticsScript_Invoke(void *userContext, Dictionary *binding, Dictionary *result);
int AnalyticsScript_Register(void);
int AnalyticsScript_Unregister(void);
