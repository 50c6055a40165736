// macrotask.h - task types that change the running system: Macro adds
// macros to the workflow or the application (from the definition or from a
// JSON document fetched by URL); URLRedirect and URLRedirectMacro add rules
// to the HTTP client's URL rewriting; Analytics sets the properties every
// later analytics event carries. Also the one rule that decides whether
// a fetched document must carry a verified signature, shared with Aggregate.
// Threads: the main thread only.
#pragma once

#include <stdint.h>

#include "core/core.h"
#include "core/dictionary.h"
#include "workflow/task.h"

#define MACROTASK_MAGIC 0x4d2c9a17u
#define URLREDIRECTTASK_MAGIC 0x2b7e61d4u
#define URLREDIRECTMACROTASK_MAGIC 0x7a03c5e9u
#define ANALYTICSTASK_MAGIC 0x1c5d8e3bu

#define MACROTASK_URLSIZE 2048    // "url", "append", "replace"
#define MACROTASK_VALUESIZE 1024  // one macro value after expansion
#define URLREDIRECT_PREFIXSIZE 120
#define URLREDIRECTMACRO_NAMESIZE 120

struct WebGetConnection;
struct WebGetRequest;

typedef struct MacroTask {
    ClassHeader Class;
    struct Task *Task;
    struct WebGetConnection *Connection;
    struct WebGetRequest *Request;
    uint32_t Global;
    uint32_t Authenticate;  // the fetched document must be signed
    uint32_t Ticking;
} MacroTask;

typedef struct UrlRedirectTask {
    ClassHeader Class;
    struct Task *Task;
} UrlRedirectTask;

typedef struct UrlRedirectMacroTask {
    ClassHeader Class;
    struct Task *Task;
} UrlRedirectMacroTask;

typedef struct AnalyticsTask {
    ClassHeader Class;
    struct Task *Task;
} AnalyticsTask;

extern const TaskInterface MacroTaskInterface;
extern const TaskInterface URLRedirectTaskInterface;
extern const TaskInterface URLRedirectMacroTaskInterface;
extern const TaskInterface AnalyticsTaskInterface;

int MacroTask_Create(void **instance, Task *task);
int MacroTask_Subscribe(MacroTask *handler);
int MacroTask_Unsubscribe(MacroTask *handler);
int MacroTask_Destroy(MacroTask **handle);

int UrlRedirectTask_Create(void **instance, Task *task);
int UrlRedirectTask_Subscribe(UrlRedirectTask *handler);
int UrlRedirectTask_Unsubscribe(UrlRedirectTask *handler);
int UrlRedirectTask_Destroy(UrlRedirectTask **handle);

int UrlRedirectMacroTask_Create(void **instance, Task *task);
int UrlRedirectMacroTask_Subscribe(UrlRedirectMacroTask *handler);
int UrlRedirectMacroTask_Unsubscribe(UrlRedirectMacroTask *handler);
int UrlRedirectMacroTask_Destroy(UrlRedirectMacroTask **handle);

int AnalyticsTask_Create(void **instance, Task *task);
int AnalyticsTask_Subscribe(AnalyticsTask *handler);
int AnalyticsTask_Unsubscribe(AnalyticsTask *handler);
int AnalyticsTask_Destroy(AnalyticsTask **handle);

// Whether a document fetched from url must carry a verified signature: yes
// unless the URL is https, its host is literally "127.0.0.1" or
// "localhost", or the signature checks are off. requested (the task's
// "authenticateJson") can only turn the requirement on, never off: these
// documents steer later paths and launches.
int32_t TaskDocument_IsSignatureRequired(const char *url, int32_t requested);
// Decodes a fetched body into document (a JSON Web Signature, or plain JSON
// when no signature is required). 1 on success; else 0 with *unverified 1
// when a signature was needed and did not verify.
int TaskDocument_Decode(const uint8_t *body, int64_t size, int32_t signatureRequired,
                        Dictionary *document, int32_t *unverified);
// Queues a GET of url into memory on the handler's connection, creating the
// connection and the request on first use. 1 when the request is queued.
int TaskDocument_StartFetch(struct WebGetConnection **connection, struct WebGetRequest **request,
                            const char *url);
// The "authenticateJson" argument (either spelling); 0 when absent.
int32_t TaskDocument_GetRequested(Task *task);
