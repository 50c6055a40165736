// analytics.cpp - the analytics service: a queue of events from a fixed-size
// record pool, posted in batches by one request at a time. See analytics.h.
#include "workflow/analytics.h"

#include "core/macro.h"
#include "core/pool.h"
#include "core/text.h"
#include "core/ticks.h"
#include "docs/json.h"
#include "net/webget.h"
#include "net/webgetconnection.h"
#include "net/webgetrequest.h"
#include "platform/thread.h"
#include "runtime/notification.h"

#define ANALYTICS_RECORDCHUNK 5
#define ANALYTICS_DEFAULTINTERVAL 300
#define ANALYTICS_MACHINEMACRO "{SHA1:{Lower:{MACAddress}{DiskSerial:{SystemDirectory}}}}"
#define ANALYTICS_HIDDEN "(hidden)"

typedef struct AnalyticsEvent {
    uint32_t Magic;  // ANALYTICS_EVENTMAGIC
    Dictionary *Event;
    uint32_t InFlight;  // part of the batch being posted
    uint32_t Attempts;
    struct AnalyticsEvent *Next;
    struct AnalyticsEvent *Prev;
} AnalyticsEvent;

struct Analytics {
    ClassHeader Class;
    AnalyticsEvent *First;  // the queue, in arrival order
    AnalyticsEvent *Last;
    int32_t Count;
    int32_t Dropped;  // events dropped for room since the last log line
    Pool *RecordPool;
    Config *Configuration;  // not owned
    Dictionary *Properties;
    // Made at the first post: the I/O services may start after the service.
    WebGetConnection *Connection;
    WebGetRequest *Request;
    MeterRW *Meter;    // the connection's parent, made with the service
    uint32_t Posting;  // the request was queued and has not been judged
    JSON *Writer;
    Dictionary *Batch;
    double NextSendTime;
    int32_t Interval;
    char Endpoint[ANALYTICS_ENDPOINTSIZE];
    char MachineId[ANALYTICS_IDSIZE];
    char SessionId[ANALYTICS_IDSIZE];
    char Key[ANALYTICS_KEYSIZE];
    char *Body;
    int32_t BodySize;  // capacity of Body
};

Analytics *GlobalAnalytics = NULL;

static Analytics *Analytics_Get(void) {
    if (GlobalAnalytics != NULL)
        CLASS_CHECK(GlobalAnalytics, ANALYTICS_MAGIC);
    return GlobalAnalytics;
}

// ---------------------------------------------------------------------------
// Secrets: events go to a third party, so credentials never leave in them.

// "scheme://user:password@host" -> "scheme://(hidden)@host", every URL of
// the text; 1 when something was replaced.
static int Analytics_HideUserInfo(const char *text, char *out, int32_t size) {
    int changed = 0;
    out[0] = 0;
    const char *at = text;
    for (;;) {
        const char *marker = NULL;
        if (!String_Find(at, "://", &marker) || marker == NULL) {
            String_Append(out, at, size);
            break;
        }
        const char *authority = marker + 3;
        const char *end = authority;
        const char *lastAt = NULL;
        while (*end != 0 && *end != '/' && *end != '?' && *end != '#' && *end != ' ' &&
               *end != '"' && *end != '\'') {
            if (*end == '@')
                lastAt = end;
            end++;
        }
        String_AppendPrint(out, size, "%.*s", (int)(authority - at), at);
        if (lastAt != NULL) {
            String_Append(out, ANALYTICS_HIDDEN, size);
            at = lastAt;
            changed = 1;
        } else {
            at = authority;
        }
    }
    return changed;
}

static int Analytics_IsSecretKey(const char *key) {
    if (key == NULL || key[0] == 0)
        return 0;
    // Task arguments name registry and property keys "key" and "keys".
    if (String_EqualsNoCase(key, "key") || String_EqualsNoCase(key, "keys"))
        return 0;
    return Config_IsSecretName(key);
}

static void Analytics_HideTree(Dictionary *dictionary, int hideAll) {
    DictionaryNode *node = NULL;
    Dictionary_GetFirstNode(dictionary, &node);
    for (; node != NULL; Dictionary_GetNextNode(dictionary, node, &node)) {
        const char *key = NULL;
        Dictionary_GetNodeKeyPtr(dictionary, node, &key);
        const int secret = hideAll || Analytics_IsSecretKey(key);
        if (Dictionary_IsNodeContainer(dictionary, node)) {
            Dictionary *child = NULL;
            Dictionary_GetNodeDictionary(dictionary, node, &child);
            const int headers = key != NULL && String_EqualsNoCase(key, "headers");
            if (child != NULL)
                Analytics_HideTree(child, secret || headers);
            continue;
        }
        int32_t type = 0;
        Dictionary_GetNodeType(dictionary, node, &type);
        if (secret) {
            if (!Dictionary_IsNodeNull(dictionary, node)) {
                Dictionary_SetNodeType(dictionary, node, DICTIONARY_TYPE_STRING);
                Dictionary_SetNodeString(dictionary, node, "%s", ANALYTICS_HIDDEN);
            }
            continue;
        }
        if ((type & 0x7f) != DICTIONARY_TYPE_STRING)
            continue;
        const char *text = NULL;
        Dictionary_GetNodeStringPtr(dictionary, node, &text);
        if (text == NULL || text[0] == 0)
            continue;
        const char *marker = NULL;
        if (!String_Find(text, "://", &marker) || marker == NULL)
            continue;
        // Each URL may grow by the marker's length.
        int32_t size = String_Length(text) + 1;
        for (const char *at = text; String_Find(at, "://", &marker) && marker != NULL;
             at = marker + 3)
            size += (int32_t)sizeof(ANALYTICS_HIDDEN);
        char *out = (char *)MEMORY_ALLOC(size, MEMORY_HEAP);
        if (Analytics_HideUserInfo(text, out, size))
            Dictionary_SetNodeString(dictionary, node, "%s", out);
        MEMORY_FREE(out, size, MEMORY_HEAP);
    }
}

int Analytics_HideSecrets(Dictionary *dictionary) {
    if (dictionary == NULL)
        return 0;
    CLASS_CHECK(dictionary, DICTIONARY_MAGIC);
    Analytics_HideTree(dictionary, 0);
    return 1;
}

// ---------------------------------------------------------------------------
// Options

static int Analytics_IsOptionName(const char *key, const char *name) {
    return key != NULL && String_EqualsNoCase(key, name);
}

// One option, or all three (key NULL).
static void Analytics_ReadOptions(Analytics *analytics, const char *key) {
    Config *config = analytics->Configuration;
    if (config == NULL)
        return;
    if (key == NULL || Analytics_IsOptionName(key, "analytics.sendInterval")) {
        int32_t interval = ANALYTICS_DEFAULTINTERVAL;
        if (!Config_GetInt32(config, "analytics.sendInterval", &interval))
            interval = ANALYTICS_DEFAULTINTERVAL;
        if (interval < 0)
            interval = ANALYTICS_DEFAULTINTERVAL;
        analytics->Interval = interval;
        analytics->NextSendTime = Time_GetTickSeconds() + interval;
    }
    if (key == NULL || Analytics_IsOptionName(key, "analytics.endPoint")) {
        if (!Config_GetString(config, "analytics.endPoint", analytics->Endpoint,
                              sizeof(analytics->Endpoint)))
            analytics->Endpoint[0] = 0;
    }
    if (key == NULL || Analytics_IsOptionName(key, "analytics.key")) {
        if (!Config_GetString(config, "analytics.key", analytics->Key, sizeof(analytics->Key)))
            analytics->Key[0] = 0;
        // The key goes into a header line: a line break would add headers.
        const char *bad = NULL;
        if (String_FindAnyChar(analytics->Key, "\r\n", &bad) && bad != NULL) {
            Debug_Printf("Analytics key refused: it holds a line break\n");
            analytics->Key[0] = 0;
        }
    }
}

static int Analytics_OnOptionChanged(void *context, const char *, const char *, const char *,
                                     Dictionary *info) {
    Analytics *analytics = (Analytics *)context;
    CLASS_CHECK(analytics, ANALYTICS_MAGIC);
    const char *key = NULL;
    if (info == NULL || !Dictionary_GetStringPtr(info, "key", &key) || key == NULL)
        return 1;
    if (Analytics_IsOptionName(key, "analytics.sendInterval") ||
        Analytics_IsOptionName(key, "analytics.endPoint") ||
        Analytics_IsOptionName(key, "analytics.key"))
        Analytics_ReadOptions(analytics, key);
    return 1;
}

int Analytics_SetConfig(Config *config) {
    Analytics *analytics = Analytics_Get();
    if (analytics == NULL)
        return 0;
    if (analytics->Configuration != NULL)
        NotificationCenter_RemoveInstanceObserver(
            "Config", "OptionChanged", Class_ConvertToInstanceId(analytics->Configuration),
            analytics, Analytics_OnOptionChanged);
    analytics->Configuration = config;
    if (config == NULL)
        return 1;
    NotificationCenter_AddInstanceObserver("Config", "OptionChanged",
                                           Class_ConvertToInstanceId(config), analytics,
                                           Analytics_OnOptionChanged);
    Analytics_ReadOptions(analytics, NULL);
    return 1;
}

int Analytics_IsConfigured(void) {
    Analytics *analytics = Analytics_Get();
    return analytics != NULL && analytics->Endpoint[0] != 0 && analytics->Key[0] != 0;
}

// ---------------------------------------------------------------------------
// The queue

static void Analytics_Unlink(Analytics *analytics, AnalyticsEvent *record) {
    if (record->Prev != NULL)
        record->Prev->Next = record->Next;
    else
        analytics->First = record->Next;
    if (record->Next != NULL)
        record->Next->Prev = record->Prev;
    else
        analytics->Last = record->Prev;
    record->Next = record->Prev = NULL;
    analytics->Count--;
}

static void Analytics_FreeRecord(Analytics *analytics, AnalyticsEvent *record) {
    Analytics_Unlink(analytics, record);
    Dictionary_Delete(&record->Event);
    record->Magic = 0;
    Pool_Free(analytics->RecordPool, &record, sizeof(AnalyticsEvent), __FILE__, __LINE__);
}

// Room for one more: while the endpoint fails the queue must not grow
// without bound, so the oldest event goes (one being posted too: the body
// holds its own copy).
static void Analytics_MakeRoom(Analytics *analytics) {
    while (analytics->Count >= ANALYTICS_MAXEVENTS && analytics->First != NULL) {
        Analytics_FreeRecord(analytics, analytics->First);
        analytics->Dropped++;
    }
}

static void Analytics_ReportDropped(Analytics *analytics) {
    if (analytics->Dropped == 0)
        return;
    Debug_Printf("Analytics queue full: dropped %d oldest events\n", analytics->Dropped);
    analytics->Dropped = 0;
}

int Analytics_SendEvent(const char *name, Dictionary *dictionary) {
    Analytics *analytics = Analytics_Get();
    if (analytics == NULL || !Analytics_IsConfigured() || name == NULL)
        return 0;
    Analytics_MakeRoom(analytics);
    AnalyticsEvent *record = (AnalyticsEvent *)Pool_Alloc(
        analytics->RecordPool, sizeof(AnalyticsEvent), __FILE__, __LINE__);
    record->Magic = ANALYTICS_EVENTMAGIC;
    Dictionary_Create(&record->Event);
    Dictionary *event = record->Event;
    Dictionary_SetString(event, "event", "%s", name);
    Dictionary_SetString(event, "machine", "%s", analytics->MachineId);
    Dictionary_SetString(event, "session", "%s", analytics->SessionId);
    if (dictionary != NULL)
        Dictionary_Merge(event, dictionary, 1);

    Dictionary *arguments = NULL;
    Dictionary *own = NULL;
    int32_t type = 0;
    if (Dictionary_GetType(event, "arguments", &type) &&
        (type & 0x7f) == DICTIONARY_TYPE_DICTIONARY &&
        Dictionary_GetDictionary(event, "arguments", &arguments) && arguments != NULL &&
        Dictionary_GetType(arguments, "analytics", &type) &&
        (type & 0x7f) == DICTIONARY_TYPE_DICTIONARY &&
        Dictionary_GetDictionary(arguments, "analytics", &own) && own != NULL) {
        Dictionary *top = NULL;
        Dictionary_SetDictionary(event, "analytics", NULL, &top);
        Dictionary_Merge(top, own, 1);
        String_ExpandDictionary(top, NULL, NULL);
        Dictionary_RemoveKey(arguments, "analytics");
    }
    int32_t count = 0;
    Dictionary_GetCount(analytics->Properties, &count);
    if (count > 0) {
        Dictionary *top = NULL;
        Dictionary_SetDictionary(event, "analytics", NULL, &top);
        Dictionary_Merge(top, analytics->Properties, 1);
        String_ExpandDictionary(top, NULL, NULL);
    }
    Analytics_HideTree(event, 0);

    record->Prev = analytics->Last;
    if (analytics->Last != NULL)
        analytics->Last->Next = record;
    else
        analytics->First = record;
    analytics->Last = record;
    analytics->Count++;
    return 1;
}

int Analytics_SendEventJSON(const char *name, const char *json) {
    if (Analytics_Get() == NULL || json == NULL)
        return 0;
    Dictionary *document = NULL;
    JSON *reader = NULL;
    Dictionary_Create(&document);
    Json_Create(&reader);
    Json_SetDictionary(reader, document);
    int result = 0;
    Dictionary *root = NULL;
    DictionaryNode *node = NULL;
    if (Json_ParseBuffer(reader, json, String_Length(json)) &&
        Dictionary_GetFirstNode(document, &node) && node != NULL &&
        Dictionary_IsNodeType(document, node, DICTIONARY_TYPE_DICTIONARY) &&
        Dictionary_GetNodeDictionary(document, node, &root) && root != NULL)
        result = Analytics_SendEvent(name, root);
    Json_Delete(&reader);
    Dictionary_Delete(&document);
    return result;
}

int Analytics_GetProperties(Dictionary **out) {
    CLASS_CHECK_OUT(out);
    Analytics *analytics = Analytics_Get();
    *out = analytics != NULL ? analytics->Properties : NULL;
    return *out != NULL;
}

int Analytics_GetMeter(MeterRW **out) {
    CLASS_CHECK_OUT(out);
    *out = NULL;
    Analytics *analytics = Analytics_Get();
    if (analytics == NULL)
        return 0;
    *out = analytics->Meter;
    return 1;
}

int Analytics_GetQueuedCount(int32_t *count) {
    CLASS_CHECK_OUT(count);
    Analytics *analytics = Analytics_Get();
    *count = analytics != NULL ? analytics->Count : 0;
    return analytics != NULL;
}

int Analytics_IsPostRunning(void) {
    Analytics *analytics = Analytics_Get();
    return analytics != NULL && analytics->Posting && !WebGetRequest_IsDone(analytics->Request);
}

// ---------------------------------------------------------------------------
// Posting

static void Analytics_Connect(Analytics *analytics) {
    if (analytics->Connection != NULL)
        return;
    WebGetRequest_Create(&analytics->Request);
    WebGetConnection_Create(&analytics->Connection);
    WebGetConnection_SetKeepAlive(analytics->Connection, 0);
    WebGetConnection_SetReportError(analytics->Connection, 0);
    MeterRW *meter = NULL;
    if (WebGetConnection_GetMeter(analytics->Connection, &meter) && meter != NULL)
        MeterRW_SetParent(meter, analytics->Meter);
}

// The outcome of the posted batch: sent events leave, failed ones go again.
static void Analytics_JudgePost(Analytics *analytics) {
    const int sent = WebGetRequest_IsSuccessful(analytics->Request);
    if (!sent) {
        int32_t status = 0;
        uint32_t code = 0, codeEx = 0;
        WebGetRequest_GetStatusCode(analytics->Request, &status);
        WebGetRequest_GetError(analytics->Request, &code, &codeEx);
        Debug_Printf("Analytics post failed (%d, %u, %u)\n", status, code, codeEx);
    }
    AnalyticsEvent *record = analytics->First;
    while (record != NULL) {
        AnalyticsEvent *next = record->Next;
        if (record->InFlight) {
            if (sent)
                Analytics_FreeRecord(analytics, record);
            else
                record->InFlight = 0;
        }
        record = next;
    }
    analytics->Posting = 0;
}

// 1 when a batch was queued or one is still running.
static int Analytics_SendBatch(Analytics *analytics) {
    if (!Analytics_IsConfigured())
        return 0;
    if (analytics->Posting) {
        if (!WebGetRequest_IsDone(analytics->Request))
            return 1;
        const int failed = !WebGetRequest_IsSuccessful(analytics->Request);
        Analytics_JudgePost(analytics);
        if (failed)
            return 0;  // the next send time posts them again
    }
    if (analytics->First == NULL)
        return 0;

    Dictionary_Clear(analytics->Batch);
    Dictionary *list = NULL;
    Dictionary_AddList(analytics->Batch, NULL, &list, NULL);
    int32_t taken = 0;
    for (AnalyticsEvent *record = analytics->First; record != NULL && taken < ANALYTICS_BATCHSIZE;
         record = record->Next) {
        if (record->InFlight)
            continue;
        Dictionary *item = NULL;
        Dictionary_AddDictionary(list, NULL, &item, NULL);
        Dictionary_Copy(item, record->Event, NULL, NULL);
        record->InFlight = 1;
        record->Attempts++;
        taken++;
    }
    if (taken == 0)
        return 0;

    int64_t length = 0;
    Json_SetDictionary(analytics->Writer, analytics->Batch);
    Json_GetWriteLength(analytics->Writer, &length);
    if (length <= 0 || length >= 0x7fffffff) {
        Debug_Printf("Analytics batch could not be written\n");
        return 0;
    }
    if (analytics->Body == NULL || analytics->BodySize < (int32_t)length) {
        if (analytics->Body != NULL)
            MEMORY_FREE(analytics->Body, analytics->BodySize, MEMORY_HEAP);
        analytics->BodySize = (int32_t)length;
        analytics->Body = (char *)MEMORY_ALLOC(analytics->BodySize, MEMORY_HEAP);
    }
    int32_t written = 0;
    if (!Json_WriteBuffer(analytics->Writer, analytics->Body, analytics->BodySize, &written)) {
        Debug_Printf("Analytics batch could not be written\n");
        return 0;
    }

    Analytics_Connect(analytics);
    WebGetRequest *request = analytics->Request;
    WebGetRequest_Reset(request);
    WebGetRequest_ClearHeaders(request);
    char *headers = NULL;
    int32_t capacity = 0;
    WebGetRequest_GetRequestHeaders(request, &headers, &capacity);
    WebGet_HeaderSet(headers, capacity, "Content-Type", "application/json", 1);
    WebGet_HeaderSet(headers, capacity, "X-Api-Key", analytics->Key, 1);
    WebGetRequest_SetMethod(request, WEBGET_METHOD_POST);
    WebGetRequest_SetUrl(request, analytics->Endpoint);
    WebGetRequest_SetDataToMemory(request);
    WebGetRequest_SetPostData(request, analytics->Body, (uint32_t)written);
    WebGetConnection_AddRequest(analytics->Connection, request);
    analytics->Posting = 1;
    return 1;
}

int Analytics_Process(void) {
    Analytics *analytics = Analytics_Get();
    if (analytics == NULL)
        return 0;
    Analytics_ReportDropped(analytics);
    const double now = Time_GetTickSeconds();
    if (now >= analytics->NextSendTime) {
        Analytics_SendBatch(analytics);
        analytics->NextSendTime = now + analytics->Interval;
    }
    if (analytics->Connection != NULL)
        WebGetConnection_Process(analytics->Connection);
    return 1;
}

// ---------------------------------------------------------------------------
// Lifecycle

static int Analytics_Free(void **handle, uint32_t memoryFlags);

int Analytics_Create(void) {
    if (GlobalAnalytics != NULL) {
        Debug_Printf("Analytics exists already\n");
        return 0;
    }
    Analytics *analytics = (Analytics *)MEMORY_ALLOC(sizeof(Analytics), MEMORY_HEAP);
    Class_Begin(analytics, ANALYTICS_MAGIC, Analytics_Free);
    GlobalAnalytics = analytics;
    Pool_Create(&analytics->RecordPool, __FILE__, __LINE__);
    Pool_SetMemberSize(analytics->RecordPool, sizeof(AnalyticsEvent));
    Pool_SetChunkSize(analytics->RecordPool, ANALYTICS_RECORDCHUNK);
    Dictionary_Create(&analytics->Batch);
    Dictionary_Create(&analytics->Properties);
    Json_Create(&analytics->Writer);
    Json_SetDictionary(analytics->Writer, analytics->Batch);
    analytics->Interval = ANALYTICS_DEFAULTINTERVAL;
    analytics->NextSendTime = Time_GetTickSeconds() + analytics->Interval;

    char id[STRING_EXPAND_SIZE];
    String_Copy(id, ANALYTICS_MACHINEMACRO, sizeof(id));
    String_Expand(id, sizeof(id), NULL, NULL);
    String_Copy(analytics->MachineId, id, sizeof(analytics->MachineId));
    String_GenerateGuid(analytics->SessionId, sizeof(analytics->SessionId));

    MeterRW_Create(&analytics->Meter);
    return 1;
}

// Posts what is queued, one batch after another, until the queue is empty,
// a post fails or the time is up: an unreachable or slow collector must not
// hold the exit for long.
static void Analytics_Flush(Analytics *analytics) {
    const double deadline = Time_GetTickSeconds() + ANALYTICS_FLUSHSECONDS;
    while (Time_GetTickSeconds() < deadline) {
        if (!Analytics_SendBatch(analytics))
            break;
        while (!WebGetRequest_IsDone(analytics->Request) && Time_GetTickSeconds() < deadline) {
            WebGetConnection_Process(analytics->Connection);
            if (!WebGetRequest_IsDone(analytics->Request))
                Thread_WaitForWakeFor(10);
        }
        if (!WebGetRequest_IsDone(analytics->Request))
            break;
    }
    if (analytics->Posting && WebGetRequest_IsDone(analytics->Request))
        Analytics_JudgePost(analytics);
}

static int Analytics_Free(void **handle, uint32_t memoryFlags) {
    CLASS_CHECK_HANDLE(handle, ANALYTICS_MAGIC);
    Analytics *analytics = (Analytics *)*handle;
    Analytics_Flush(analytics);
    Analytics_ReportDropped(analytics);
    if (analytics->Count > 0)
        Debug_Printf("Failed to send analytics events (%d)\n", analytics->Count);
    Analytics_SetConfig(NULL);
    while (analytics->First != NULL) Analytics_FreeRecord(analytics, analytics->First);
    if (analytics->Connection != NULL)
        WebGetConnection_Reset(analytics->Connection);
    if (analytics->Request != NULL)
        WebGetRequest_Delete(&analytics->Request);
    if (analytics->Connection != NULL)
        WebGetConnection_Delete(&analytics->Connection);
    MeterRW_Delete(&analytics->Meter);
    if (analytics->Body != NULL)
        MEMORY_FREE(analytics->Body, analytics->BodySize, MEMORY_HEAP);
    Json_Delete(&analytics->Writer);
    Dictionary_Delete(&analytics->Batch);
    Dictionary_Delete(&analytics->Properties);
    Pool_Delete(&analytics->RecordPool);
    if (GlobalAnalytics == analytics)
        GlobalAnalytics = NULL;
    return Class_End(handle, sizeof(Analytics), memoryFlags, __FILE__, __LINE__);
}

int Analytics_Destroy(void) {
    Analytics *analytics = Analytics_Get();
    if (analytics == NULL)
        return 0;
    return Analytics_Free((void **)&analytics, MEMORY_HEAP);
}
