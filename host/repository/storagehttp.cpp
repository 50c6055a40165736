// storagehttp.cpp - the "http" and "httpPiece" storage types (see
// storagehttp.h). One implementation serves both: they differ in the
// settings they read and in what one download fetches.
#include "repository/storagehttp.h"

#include <string.h>

#include "core/errors.h"
#include "core/text.h"
#include "core/url.h"
#include "net/webget.h"
#include "repository/metafile-private.h"
#include "repository/storagechild.h"
#include "repository/storagefilepiece.h"
#include "repository/storagehttp-private.h"
#include "repository/storagerequest-private.h"

// The read event's payload: posted by a worker, run on the main thread.
typedef struct StorageHTTPEvent {
    uint32_t Magic;
    StorageHTTP *Impl;
    StorageTask *Task;
} StorageHTTPEvent;

static int StorageHTTP_IsPiece(StorageHTTP *http) {
    return http->Class.Magic == STORAGEHTTPPIECE_MAGIC;
}

static StorageHTTP *StorageHTTP_Check(void *impl) {
    StorageHTTP *http = (StorageHTTP *)impl;
    CLASS_CHECK_POINTER(http);
    if (http->Class.Magic != STORAGEHTTP_MAGIC)
        CLASS_CHECK(http, STORAGEHTTPPIECE_MAGIC);
    return http;
}

// ---------------------------------------------------------------------------
// Create and destroy

static int StorageHTTP_CreateOf(void **impl, uint32_t magic, const char *traceName) {
    CLASS_CHECK_OUT(impl);
    StorageHTTP *http = (StorageHTTP *)MEMORY_ALLOC(sizeof(StorageHTTP), MEMORY_HEAP);
    http->Class.Magic = magic;
    Trace_SetDefaults(&http->Trace, traceName, http);
    WebGetConnection_Create(&http->Connection);
    WebGetConnection_DisablePrompts(http->Connection);
    *impl = http;
    return 1;
}

static int StorageHTTP_CreateInstance(void **impl) {
    return StorageHTTP_CreateOf(impl, STORAGEHTTP_MAGIC, "StorageHTTP");
}

static int StorageHTTPPiece_CreateInstance(void **impl) {
    return StorageHTTP_CreateOf(impl, STORAGEHTTPPIECE_MAGIC, "StorageHTTPPiece");
}

static int StorageHTTP_DestroyInstance(void **impl) {
    CLASS_CHECK_OUT(impl);
    StorageHTTP *http = StorageHTTP_Check(*impl);
    // Every download ends here; no task is waiting on one (the storage is
    // unbound only without pending operations).
    WebGetConnection_Reset(http->Connection);
    WebGetConnection_Delete(&http->Connection);
    while (http->Contexts != NULL) {
        StorageHTTPContext *context = http->Contexts;
        http->Contexts = context->Next;
        WebGetRequest_Delete(&context->Request);
        context->Magic = 0;
        MEMORY_FREE(context, sizeof(StorageHTTPContext), MEMORY_HEAP);
    }
    http->Class.Magic = 0;
    MEMORY_FREE(http, sizeof(StorageHTTP), MEMORY_HEAP);
    *impl = NULL;
    return 1;
}

static int StorageHTTP_Attach(void *impl, Storage *storage, StorageLogFunction log) {
    StorageHTTP *http = StorageHTTP_Check(impl);
    http->Owner = storage;
    http->Log = log;
    return 1;
}

// ---------------------------------------------------------------------------
// Settings

// A version id: it becomes one path segment of the delta URLs.
static int StorageHTTP_IsValidSource(const char *source) {
    int32_t length = String_Length(source);
    if (length < 1 || length >= STORAGEHTTP_SOURCESIZE || String_Equals(source, ".") ||
        String_Equals(source, ".."))
        return 0;
    for (const char *c = source; *c != 0; c++)
        if (!((*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9') ||
              *c == '.' || *c == '_' || *c == '-'))
            return 0;
    return 1;
}

static int StorageHTTP_GetExtension(StorageHTTP *http, Config *config, Dictionary *dict,
                                    const char *name, char *out) {
    char extension[STORAGE_TYPENAMESIZE];
    if (!Storage_GetSettingString(config, dict, name, extension, sizeof extension))
        return StorageChild_Missing(http->Owner, name);
    // Piece names are hex digests: only the extension could leave the folder.
    if (!StorageType_IsValidExtension(extension)) {
        http->Log(http->Owner, "Invalid %s \"%s\"", name, extension);
        return 0;
    }
    String_Copy(out, extension, STORAGEHTTP_EXTENSIONSIZE);
    return 1;
}

static int StorageHTTP_Configure(void *impl, Storage *storage, Config *config, Dictionary *dict,
                                 uint32_t *capabilities) {
    StorageHTTP *http = StorageHTTP_Check(impl);
    int piece = StorageHTTP_IsPiece(http);
    if (piece &&
        (!StorageHTTP_GetExtension(http, config, dict, "pieceExtension", http->PieceExtension) ||
         !StorageHTTP_GetExtension(http, config, dict, "deltaExtension", http->DeltaExtension)))
        return 0;
    char url[STORAGEHTTP_URLSIZE + 1];
    if (dict == NULL || !Dictionary_GetString(dict, "url", url, sizeof url) || url[0] == 0)
        return StorageChild_Missing(http->Owner, "url");
    if (String_Length(url) >= STORAGEHTTP_URLSIZE) {
        http->Log(http->Owner, "Base url too long");
        return 0;
    }
    int32_t pipeline = 0, persistent = 0;
    if (!Storage_GetSettingBoolean(config, dict, "httpPipeline", &pipeline))
        return StorageChild_Missing(http->Owner, "httpPipeline");
    if (!Storage_GetSettingBoolean(config, dict, "httpPersistent", &persistent))
        return StorageChild_Missing(http->Owner, "httpPersistent");
    if (piece) {
        char source[STORAGE_TYPENAMESIZE] = "";
        if (Dictionary_GetString(dict, "source", source, sizeof source) && source[0] != 0 &&
            !StorageHTTP_IsValidSource(source)) {
            http->Log(http->Owner, "Invalid source \"%s\"", source);
            return 0;
        }
        int32_t flags = 0;
        Dictionary_GetInt32(dict, "flags", &flags);
        http->Flags = (uint32_t)flags;
        if (source[0] == 0)
            http->Flags &= ~(uint32_t)STORAGEHTTP_FLAG_DELTA;
        String_Copy(http->Source, source, sizeof http->Source);
        if (http->Flags & STORAGEHTTP_FLAG_DELTA)
            *capabilities |= STORAGE_CAPABILITY_DELTA;
    }
    // Optional: how many requests go ahead of the answer being read.
    int32_t depth = WEBGETCONNECTION_PIPELINEDEPTH;
    if ((dict == NULL || !Dictionary_GetInt32(dict, "httpPipelineDepth", &depth)) &&
        (config == NULL || !Config_GetInt32(config, "storage.httpPipelineDepth", &depth)))
        depth = WEBGETCONNECTION_PIPELINEDEPTH;
    String_Copy(http->Url, url, sizeof http->Url);
    WebGetConnection_SetKeepAlive(http->Connection, persistent);
    WebGetConnection_SetPipelining(http->Connection, pipeline && persistent);
    WebGetConnection_SetPipelineDepth(http->Connection, depth);
    MeterRW *meter = NULL, *storageMeter = NULL;
    WebGetConnection_GetMeter(http->Connection, &meter);
    Storage_GetMeter(storage, &storageMeter);
    MeterRW_SetParent(meter, storageMeter);
    return 1;
}

static int StorageHTTP_Close(void *impl, Storage *) {
    StorageHTTP *http = StorageHTTP_Check(impl);
    WebGetConnection_Reset(http->Connection);
    return 1;
}

static int StorageHTTP_GetStatistics(void *impl, Storage *, Dictionary *dict) {
    StorageHTTP *http = StorageHTTP_Check(impl);
    uint32_t code = 0, codeEx = 0;
    WebGetConnection_GetError(http->Connection, &code, &codeEx);
    Dictionary_SetInt64(dict, "lastError", (int64_t)code);
    Dictionary_SetInt64(dict, "lastErrorEx", (int64_t)codeEx);
    Dictionary_SetString(dict, "url", "%s", http->Url);
    return 1;
}

static int StorageHTTP_Tick(void *impl, Storage *) {
    StorageHTTP *http = StorageHTTP_Check(impl);
    WebGetConnection_Process(http->Connection);
    return 1;
}

// ---------------------------------------------------------------------------
// Redirects

int StorageHTTP_RebaseUrl(const char *target, const char *name, char *base) {
    CLASS_CHECK_POINTER(target);
    CLASS_CHECK_POINTER(name);
    CLASS_CHECK_POINTER(base);
    char cut[URL_COMPLETE_SIZE];
    if (String_Copy(cut, target, sizeof cut) != String_Length(target))
        return 0;
    const char *fragment = NULL;
    Url_FindFragment(target, &fragment);
    Url_RemoveFragment(cut);
    Url_RemoveQuery(cut);
    int32_t i = String_Length(cut) - String_Length(name) - 1;
    // Only a target that still ends with the name tells where the base went.
    if (i < 0 || i + 1 >= STORAGEHTTP_URLSIZE || (cut[i] != '/' && cut[i] != '\\') ||
        !String_Equals(cut + i + 1, name))
        return 0;
    cut[i + 1] = 0;
    String_Print(base, STORAGEHTTP_URLSIZE, "%s%s", cut, fragment);
    return String_Length(base) < STORAGEHTTP_URLSIZE - 1;
}

static int StorageHTTP_OnRedirect(WebGetRequest *, void *data, const char *newUrl) {
    StorageHTTPContext *context = (StorageHTTPContext *)data;
    StorageHTTP *http = context->Owner;
    char base[STORAGEHTTP_URLSIZE];
    if (StorageHTTP_RebaseUrl(newUrl, context->Name, base)) {
        TRACE_PRINT(&http->Trace, 1, "Base url reset [%s] > [%s]", http->Url, base);
        String_Copy(http->Url, base, sizeof http->Url);
        return 1;
    }
    // Requests queued behind this one would go to the old base.
    int pipelining = 0, keepAlive = 0;
    WebGetConnection_GetPipelining(http->Connection, &pipelining);
    WebGetConnection_GetKeepAlive(http->Connection, &keepAlive);
    if (pipelining)
        http->Log(http->Owner, "Pipelining disabled - unable to reset base url during redirection");
    if (keepAlive)
        http->Log(http->Owner, "Persistent disabled - unable to reset base url during redirection");
    WebGetConnection_SetPipelining(http->Connection, 0);
    WebGetConnection_SetKeepAlive(http->Connection, 0);
    return 1;
}

// ---------------------------------------------------------------------------
// Downloads (main thread)

static int StorageHTTP_IsSuccessStatus(int32_t status) {
    return status >= 200 && status <= 299;
}

static int StorageHTTP_OnData(WebGetRequest *, void *data, const uint8_t *bytes, uint32_t size,
                              uint32_t *consumed, uint32_t *errorCode, uint32_t *errorCodeEx) {
    StorageHTTPContext *context = (StorageHTTPContext *)data;
    StorageRequest *request = NULL;
    StorageTask_GetRequest(context->Task, &request);
    if (context->Received + size > context->Limit) {
        TRACE_PRINT(&context->Owner->Trace, TRACE_ALWAYS, "Body over the room [%s] (%d)",
                    context->Name, context->Limit);
        *errorCode = WEBGET_ERROR_SIZELIMIT;
        *errorCodeEx = 0;
        return 0;
    }
    uint8_t *at = NULL;
    if (StorageRequest_AcquireBufferAt(request, context->Offset + (int32_t)context->Received, &at))
        memcpy(at, bytes, size);
    StorageRequest_ReleaseBuffer(request, &at);
    context->Received += size;
    *consumed = size;
    return 1;
}

// Each answer's body starts at the request's first byte: an answer cut by
// the connection's end is asked for again and comes whole.
static int StorageHTTP_OnHeader(WebGetRequest *, void *data, uint32_t *, uint32_t *) {
    ((StorageHTTPContext *)data)->Received = 0;
    return 1;
}

// Runs once the whole body of an answer that is not a redirect arrived.
static int StorageHTTP_OnComplete(WebGetRequest *webRequest, void *data, uint32_t *, uint32_t *) {
    StorageHTTPContext *context = (StorageHTTPContext *)data;
    StorageHTTP *http = context->Owner;
    StorageRequest *request = NULL;
    StorageTask_GetRequest(context->Task, &request);
    int32_t status = 0;
    WebGetRequest_GetStatusCode(webRequest, &status);
    // The failure is the task's, not the connection's: it stays open.
    if (!StorageHTTP_IsSuccessStatus(status)) {
        context->Code = (uint32_t)status;
        return 1;
    }
    int32_t length = (int32_t)context->Received;
    if (StorageHTTP_IsPiece(http)) {
        int gzip = 0;
        WebGetRequest_GetContentGzip(webRequest, &gzip);
        if (gzip || (http->Flags & STORAGEHTTP_FLAG_ZLIB))
            StorageRequest_SetFlags(request, STORAGEREQUEST_ZLIB);
    } else {
        if (length < context->Limit) {
            context->Code = WEBGET_ERROR_UNDERFLOW;  // the segment would keep a hole
            return 1;
        }
        int32_t before = 0;
        StorageRequest_GetDataLength(request, &before);
        length += before;
    }
    int32_t expected = 0;
    StorageRequest_GetExpectedLength(request, &expected);
    if ((!StorageHTTP_IsPiece(http) && length > expected) ||
        !StorageRequest_SetDataLength(request, length)) {
        context->Code = WEBGET_ERROR_SIZELIMIT;
        return 1;
    }
    context->Completed = 1;
    return 1;
}

static void StorageHTTP_OnDone(WebGetRequest *webRequest, void *data) {
    StorageHTTPContext *context = (StorageHTTPContext *)data;
    StorageTask *task = context->Task;
    if (task == NULL)
        return;
    context->Task = NULL;
    uint32_t code = 0, codeEx = 0;
    if (!WebGetRequest_GetError(webRequest, &code, &codeEx)) {
        if (context->Code != 0) {
            code = context->Code;
        } else if (!context->Completed) {
            // Dropped before its answer ended: never a success.
            if (Storage_IsClosed(context->Owner->Owner)) {
                code = WEBGET_ERROR_STORAGE;
                codeEx = STORAGE_CLOSED_CODEEX;
            } else {
                code = WEBGET_ERROR_USERABORT;
            }
        }
    }
    WebGetRequest_FreeBody(webRequest);
    StorageTask_Complete(task, code, codeEx);
}

// A context whose download is over, or a new one.
static StorageHTTPContext *StorageHTTP_TakeContext(StorageHTTP *http, StorageTask *task) {
    StorageHTTPContext *context = http->Contexts;
    while (context != NULL && context->Task != NULL) context = context->Next;
    if (context == NULL) {
        context = (StorageHTTPContext *)MEMORY_ALLOC(sizeof(StorageHTTPContext), MEMORY_HEAP);
        context->Magic = STORAGEHTTPCONTEXT_MAGIC;
        context->Owner = http;
        WebGetRequest_Create(&context->Request);
        WebGetRequest_SetDataCallback(context->Request, context, StorageHTTP_OnData);
        WebGetRequest_SetHeaderCallback(context->Request, context, StorageHTTP_OnHeader);
        WebGetRequest_SetBodyRestarts(context->Request, 1);
        WebGetRequest_SetCompleteCallback(context->Request, context, StorageHTTP_OnComplete);
        WebGetRequest_SetDoneCallback(context->Request, context, StorageHTTP_OnDone);
        WebGetRequest_SetRedirectCallback(context->Request, context, StorageHTTP_OnRedirect);
        context->Next = http->Contexts;
        http->Contexts = context;
        http->ContextCount++;
    } else {
        WebGetRequest_ClearHeaders(context->Request);
        WebGetRequest_Reset(context->Request);
    }
    context->Task = task;
    context->Received = 0;
    context->Code = 0;
    context->Completed = 0;
    context->Name[0] = 0;
    return context;
}

// Queues the GET of name (not yet encoded) under the base URL.
static int StorageHTTP_StartDownload(StorageHTTP *http, StorageTask *task, const char *name,
                                     int32_t offset, int32_t limit, int64_t first, int64_t last) {
    StorageHTTPContext *context = StorageHTTP_TakeContext(http, task);
    char url[URL_COMPLETE_SIZE];
    if (!Url_Encode(name, context->Name) || !Url_Combine(http->Url, context->Name, url)) {
        http->Log(http->Owner, "Url too long for [%s]", name);
        context->Task = NULL;
        return StorageTask_Complete(task, WEBGET_ERROR_STORAGE, 0);
    }
    Url_RemoveFragment(url);
    WebGetRequest *request = context->Request;
    context->Offset = offset;
    context->Limit = limit;
    WebGetRequest_SetMethod(request, WEBGET_METHOD_GET);
    WebGetRequest_SetUrl(request, url);
    // The room is checked as bytes arrive: a limit here would turn a short
    // error page into a size failure.
    WebGetRequest_SetBodySizeLimit(request, 0);
    if (first > 0 || last > 0) {
        WebGetRequest_SetByteRange(request, (uint64_t)first, (uint64_t)last);
    } else if (last == 0 && first == 0 && limit == 1) {
        // The request's range 0-0 means none: the header says it instead.
        char *headers = NULL;
        int32_t capacity = 0;
        WebGetRequest_GetRequestHeaders(request, &headers, &capacity);
        WebGet_HeaderSet(headers, capacity, "Range", "bytes=0-0", 1);
    }
    if (StorageHTTP_IsPiece(http)) {
        WebGetRequest_SetAcceptGzip(request, 0);
        WebGetRequest_DisableDecompression(request);
    }
    TRACE_PRINT(&http->Trace, 1, "Get [%s]", url);
    WebGetConnection_AddRequest(http->Connection, request);
    return 1;
}

// One segment of a published file.
static int StorageHTTP_StartSegment(StorageHTTP *http, StorageTask *task) {
    StorageRequest *request = NULL;
    StorageSegment *segment = NULL;
    StorageTask_GetRequest(task, &request);
    StorageTask_GetSegment(task, &segment);
    if (segment->Prev == NULL)
        StorageRequest_SetDataLength(request, 0);
    Dictionary *files = NULL;
    const char *name = NULL;
    int64_t size = 0;
    if (!StorageRequest_GetFiles(request, &files) ||
        !FileList_GetFileNamePtr(files, segment->File, &name) ||
        !FileList_GetFileSize(files, segment->File, &size))
        return StorageTask_Complete(task, WEBGET_ERROR_INVALIDCONTENT, 0);
    if (size == 0 || segment->Length == 0)
        return StorageTask_Complete(task, 0, 0);
    int64_t first = 0, last = 0;
    if (segment->FileOffset != 0 || segment->Length < size) {
        first = segment->FileOffset;
        last = segment->FileOffset + segment->Length - 1;
    }
    return StorageHTTP_StartDownload(http, task, name, segment->BufferOffset, segment->Length,
                                     first, last);
}

// One whole piece, or the delta that builds it.
static int StorageHTTP_StartPiece(StorageHTTP *http, StorageTask *task) {
    StorageRequest *request = NULL;
    StorageSegment *segment = NULL;
    StorageTask_GetRequest(task, &request);
    StorageTask_GetSegment(task, &segment);
    StorageRequest_SetDataLength(request, 0);
    char hex[PIECELIST_HEXSIZE];
    PieceList *list = NULL;
    if (!StorageRequest_GetPieceList(request, &list) || segment->PieceIndex >= list->TableCount ||
        !PieceList_GetDigestHex(list, segment->PieceIndex, hex, sizeof hex))
        return StorageTask_Complete(task, WEBGET_ERROR_INVALIDCONTENT, 0);
    // The server holds the packed form.
    StorageRequest_ClearFlags(request, STORAGEREQUEST_PADDED | STORAGEREQUEST_ZLIB);
    if (http->Flags & STORAGEHTTP_FLAG_ZLIB)
        StorageRequest_SetFlags(request, STORAGEREQUEST_ZLIB);
    int32_t allowed = 0;
    StorageRequest_GetDeltaAllowed(request, &allowed);
    char name[STORAGEHTTP_NAMESIZE];
    if (allowed && (http->Flags & STORAGEHTTP_FLAG_DELTA) && http->Source[0] != 0) {
        StorageRequest_SetFlags(request, STORAGEREQUEST_VCDIFF);
        String_Print(name, sizeof name, "%s/%s%s", http->Source, hex, http->DeltaExtension);
    } else {
        StorageRequest_ClearFlags(request, STORAGEREQUEST_VCDIFF);
        String_Print(name, sizeof name, "%s%s", hex, http->PieceExtension);
    }
    int32_t capacity = 0;
    StorageRequest_GetBufferCapacity(request, &capacity);
    return StorageHTTP_StartDownload(http, task, name, 0, capacity, 0, 0);
}

static int StorageHTTP_OnReadEvent(void *instance, void *payload) {
    Storage *storage = (Storage *)instance;
    StorageHTTPEvent *event = (StorageHTTPEvent *)payload;
    CORE_CHECK(event->Magic == STORAGEHTTPEVENT_MAGIC, "Not a storage download event\n");
    StorageHTTP *http = StorageHTTP_Check(event->Impl);
    if (Storage_IsClosed(storage))
        return StorageTask_Complete(event->Task, WEBGET_ERROR_STORAGE, STORAGE_CLOSED_CODEEX);
    if (StorageHTTP_IsPiece(http))
        return StorageHTTP_StartPiece(http, event->Task);
    return StorageHTTP_StartSegment(http, event->Task);
}

// On a worker: the download is the main thread's.
static int StorageHTTP_Read(void *impl, StorageTask *task) {
    StorageHTTP *http = StorageHTTP_Check(impl);
    StorageRequest *request = NULL;
    StorageSegment *segment = NULL;
    StorageTask_GetRequest(task, &request);
    StorageTask_GetSegment(task, &segment);
    if (StorageHTTP_IsPiece(http) && !StorageRequest_IsSegmentPieceStart(request, segment))
        return StorageTask_Complete(task, 0, 0);
    StorageHTTPEvent event;
    event.Magic = STORAGEHTTPEVENT_MAGIC;
    event.Impl = http;
    event.Task = task;
    EventQueue *queue = NULL;
    Storage_GetEventQueue(http->Owner, &queue);
    return EventQueue_Add(queue, http->Owner, &event, sizeof event, StorageHTTP_OnReadEvent);
}

const StorageType StorageHTTPType = {
    "StorageHTTP",                // Name: the record's class name
    StorageHTTP_CreateInstance,   // CreateInstance: the connection
    StorageHTTP_DestroyInstance,  // DestroyInstance: ends the downloads, the connection, the
                                  // contexts
    StorageHTTP_Attach,           // Attach: keeps the owner and its log function
    StorageHTTP_Configure,        // Configure: the base URL, pipelining and keep-alive
    StorageHTTP_Close,            // Close: the connection's downloads end
    StorageHTTP_GetStatistics,    // GetStatistics: the last error and the URL
    StorageHTTP_Tick,             // Tick: pumps the downloads on the main thread
    StorageType_NotSupported,     // Exists: not offered: a server is asked only by reading
    StorageHTTP_Read,             // Read: one range GET per segment, by file name
    StorageType_NotSupported,     // Write: not offered: a server is read-only to us
    StorageType_NotSupported,     // CompleteFile: not offered: a server is read-only to us
    StorageType_NotSupported,     // Erase: not offered: a server is read-only to us
};

const StorageType StorageHTTPPieceType = {
    "StorageHTTPPiece",               // Name: the record's class name
    StorageHTTPPiece_CreateInstance,  // CreateInstance: as "http", marked as the piece type
    StorageHTTP_DestroyInstance,      // DestroyInstance: shared with "http"
    StorageHTTP_Attach,               // Attach: shared with "http"
    StorageHTTP_Configure,  // Configure: shared: also piece and delta extensions, source and flags
    StorageHTTP_Close,      // Close: shared with "http"
    StorageHTTP_GetStatistics,  // GetStatistics: shared with "http"
    StorageHTTP_Tick,           // Tick: shared with "http"
    StorageType_NotSupported,   // Exists: not offered: a server is asked only by reading
    StorageHTTP_Read,           // Read: one GET per piece, or per delta to it
    StorageType_NotSupported,   // Write: not offered: a server is read-only to us
    StorageType_NotSupported,   // CompleteFile: not offered: a server is read-only to us
    StorageType_NotSupported,   // Erase: not offered: a server is read-only to us
};
