// httprequest.cpp - HttpRequest over one WebGetRequest on a connection of
// its own, and its script class "ORB.HttpRequest".
#include "app/httprequest.h"

#include <string.h>

#include "app/skinapp.h"
#include "core/base64.h"
#include "core/core.h"
#include "core/datetime.h"
#include "core/text.h"
#include "core/url.h"
#include "net/webget.h"
#include "net/webgetconnection.h"
#include "net/webgetrequest.h"
#include "platform/fileops.h"
#include "platform/filequery.h"
#include "platform/thread.h"
#include "runtime/apigen.h"
#include "runtime/interopclass.h"
#include "runtime/notification.h"

// Runs one download at a time, into memory or into a file, and tells script how it goes through
// notifications. Start copies the settings into the web request and puts it on a new connection.
// Process then pumps that connection until the answer is whole, and Complete moves the file into
// place and reports, at once or after script has called Validate. State ties these together: the
// URL, file name, range and post data change only while it is idle, and Complete or Abort brings
// it back there. The script half at the end wraps these functions in a table of named operations.
#define HTTPREQUEST_CHECK(request) CLASS_CHECK((request), HTTPREQUEST_MAGIC)
#define HTTPREQUEST_PARTIALSUFFIX ".partial"
#define HTTPREQUEST_DATESIZE 64
#define HTTPREQUEST_WAITMS 100  // a missed wake-up costs at most this

// State decides which calls are accepted. The fields from Url to Headers are the caller's
// settings; Start hands most of them to Request, so a change made during a run generally counts
// from the next start. Validate and Cleanup are the exceptions, read when the download ends and
// when the object is destroyed.
struct HttpRequest {
    ClassHeader Class;
    TraceContext Trace;  // "HttpRequest"
    WebGetRequest *Request;
    WebGetConnection *Connection;
    int32_t State;
    char Url[HTTPREQUEST_URLSIZE];
    char FileName[HTTPREQUEST_FILENAMESIZE];
    // Room for the longest FileName plus the suffix; sizeof of the suffix counts its NUL, so it
    // adds 9 bytes. Empty until the first start that has a file name.
    char PartialName[HTTPREQUEST_FILENAMESIZE + sizeof(HTTPREQUEST_PARTIALSUFFIX)];
    int32_t UseCache;
    int32_t Validate;
    int32_t Cleanup;
    int32_t Method;
    int32_t LimitBodySize;
    int32_t Timeout;  // seconds, for each connection made
    int64_t RangeStart;
    int64_t RangeEnd;
    uint8_t *PostData;
    int32_t PostLength;
    int32_t PostCapacity;
    // Kept apart from the outgoing block in Request because Start clears that block and fills it
    // again from here; headers set once are thus sent with each later start until Reset.
    char Headers[WEBGETREQUEST_HEADERSIZE];  // script's own request headers
};

// Shared by all requests: tells which address this process serves, so that WaitForRequest can
// refuse to wait for it.
static HttpRequestOwnServerFunction HttpRequestOwnServer = SkinApp_GetWebServerUrl;

// NULL puts the default back, so the pointer can be called without a test.
int HttpRequest_SetOwnServerFunction(HttpRequestOwnServerFunction function) {
    HttpRequestOwnServer = function != NULL ? function : SkinApp_GetWebServerUrl;
    return 1;
}

// The id that goes out with each notification; HttpRequestScript_Create gives script the same one,
// which is how a page tells its requests apart.
static const char *HttpRequest_Id(HttpRequest *request) {
    return request->Class.InstanceId;
}

// ---------------------------------------------------------------------------
// Life

static void HttpRequest_FreePostData(HttpRequest *request) {
    if (request->PostData != NULL)
        MEMORY_FREE(request->PostData, request->PostCapacity, MEMORY_HEAP);
    request->PostData = NULL;
    request->PostLength = 0;
    request->PostCapacity = 0;
}

// Given to Class_Begin as the delete function. The connection goes first, since it may still be
// working on the request, and the request goes before the post data it points at.
static int HttpRequest_Destroy(HttpRequest **handle, uint32_t memoryFlags) {
    CLASS_CHECK_HANDLE(handle, HTTPREQUEST_MAGIC);
    HttpRequest *request = *handle;
    if (request->Connection != NULL) {
        WebGetConnection_Reset(request->Connection);
        WebGetConnection_Delete(&request->Connection);
    }
    if (request->Request != NULL)
        WebGetRequest_Delete(&request->Request);
    HttpRequest_FreePostData(request);
    // With Cleanup on, the downloaded file lives only as long as this object. Erase results are
    // ignored, because nothing can be reported from here any more.
    if (request->Cleanup && request->FileName[0] != 0) {
        uint32_t ignored = 0;
        File_EraseFile(request->FileName, 1, &ignored);
        // Built again because PartialName is filled only by Start: it may still be empty, or
        // belong to a file name that was replaced since.
        String_Print(request->PartialName, sizeof(request->PartialName), "%s%s", request->FileName,
                     HTTPREQUEST_PARTIALSUFFIX);
        File_EraseFile(request->PartialName, 1, &ignored);
    }
    return Class_End(handle, sizeof(HttpRequest), memoryFlags, __FILE__, __LINE__);
}

static int HttpRequest_OnHeader(WebGetRequest *webRequest, void *context, uint32_t *errorCode,
                                uint32_t *errorCodeEx);

// A fresh connection for each run: a connection keeps the first error it
// met for good, and one reset in the middle of a connect may still get that
// connect's completion; a new one starts clean and the old one's late
// completions reach nobody.
static void HttpRequest_NewConnection(HttpRequest *request) {
    if (request->Connection != NULL) {
        WebGetConnection_Reset(request->Connection);
        WebGetConnection_Delete(&request->Connection);
    }
    WebGetConnection_Create(&request->Connection);
    // The connection serves a single run and is then replaced, so there is nothing to keep alive
    // or to pipeline.
    WebGetConnection_SetKeepAlive(request->Connection, 0);
    WebGetConnection_SetPipelining(request->Connection, 0);
    WebGetConnection_SetTimeout(request->Connection, request->Timeout);
}

// State, the texts and Connection are not set here, so they must already be zero: NewConnection
// tests Connection for NULL, and a State other than idle would block the first start.
int HttpRequest_Create(HttpRequest **out) {
    CLASS_CHECK_OUT(out);
    *out = NULL;
    HttpRequest *request = (HttpRequest *)MEMORY_ALLOC(sizeof(*request), MEMORY_HEAP);
    Class_Begin(request, HTTPREQUEST_MAGIC, (ClassDeleteFunctionEx)HttpRequest_Destroy);
    Trace_SetDefaults(&request->Trace, "HttpRequest", request);
    WebGetRequest_Create(&request->Request);
    // Must come before NewConnection, which passes the timeout on to the connection it makes.
    request->Timeout = WEBGETCONNECTION_TIMEOUT;
    HttpRequest_NewConnection(request);
    WebGetRequest_SetHeaderCallback(request->Request, request, HttpRequest_OnHeader);
    request->UseCache = 1;
    request->Method = WEBGET_METHOD_GET;
    *out = request;
    return 1;
}

// Goes through the class layer instead of calling Destroy directly, so that the object ends by the
// reference rules that layer keeps.
int HttpRequest_Delete(HttpRequest **request) {
    CLASS_CHECK_HANDLE(request, HTTPREQUEST_MAGIC);
    Class_Release(request);
    return 1;
}

// ---------------------------------------------------------------------------
// Settings

static int HttpRequest_CopyOut(const char *field, char *out, int32_t capacity) {
    CLASS_CHECK_OUT(out);
    if (capacity < 1)
        return 0;
    String_Copy(out, field, capacity);
    return String_Length(field) < capacity;
}

// Start reads this. When it is on and the target file exists, the file's time is sent as
// If-Modified-Since, and a 304 answer then leaves that file as it is.
int HttpRequest_SetUseCache(HttpRequest *request, int on) {
    HTTPREQUEST_CHECK(request);
    request->UseCache = on != 0;
    return 1;
}

int HttpRequest_GetUseCache(HttpRequest *request) {
    HTTPREQUEST_CHECK(request);
    return request->UseCache;
}

// Read when the download ends, not when it starts, so it can still be switched during a run. When
// on, the run stops in WAITFORVALIDATION until Validate or Abort is called.
int HttpRequest_SetValidate(HttpRequest *request, int on) {
    HTTPREQUEST_CHECK(request);
    request->Validate = on != 0;
    return 1;
}

int HttpRequest_GetValidate(HttpRequest *request) {
    HTTPREQUEST_CHECK(request);
    return request->Validate;
}

// Has no effect on a run; only Destroy looks at it, so the last value set decides whether the
// files are erased.
int HttpRequest_SetCleanup(HttpRequest *request, int on) {
    HTTPREQUEST_CHECK(request);
    request->Cleanup = on != 0;
    return 1;
}

int HttpRequest_GetCleanup(HttpRequest *request) {
    HTTPREQUEST_CHECK(request);
    return request->Cleanup;
}

// The range test relies on the method constants being consecutive from GET to CONNECT. A refused
// value leaves the old method in place.
int HttpRequest_SetType(HttpRequest *request, int32_t method) {
    HTTPREQUEST_CHECK(request);
    if (method < WEBGET_METHOD_GET || method > WEBGET_METHOD_CONNECT)
        return 0;
    request->Method = method;
    return 1;
}

int32_t HttpRequest_GetType(HttpRequest *request) {
    HTTPREQUEST_CHECK(request);
    return request->Method;
}

int HttpRequest_SetLimitBodySize(HttpRequest *request, int32_t bytes) {
    HTTPREQUEST_CHECK(request);
    if (bytes < 0)
        return 0;
    request->LimitBodySize = bytes;
    return 1;
}

int32_t HttpRequest_GetLimitBodySize(HttpRequest *request) {
    HTTPREQUEST_CHECK(request);
    return request->LimitBodySize;
}

// Kept in the field for the connections still to be made and passed at once to the present one, so
// it also reaches a request that is running. Zero and negative values are refused.
int HttpRequest_SetTimeout(HttpRequest *request, int32_t seconds) {
    HTTPREQUEST_CHECK(request);
    if (seconds < 1)
        return 0;
    request->Timeout = seconds;
    return WebGetConnection_SetTimeout(request->Connection, seconds);
}

int32_t HttpRequest_GetTimeout(HttpRequest *request) {
    HTTPREQUEST_CHECK(request);
    return request->Timeout;
}

// A URL that is too long is refused, not cut, since a shortened one would fetch something else. An
// empty one is accepted here; Start answers it with 400.
int HttpRequest_SetUrl(HttpRequest *request, const char *url) {
    HTTPREQUEST_CHECK(request);
    if (url == NULL || String_Length(url) >= HTTPREQUEST_URLSIZE ||
        request->State != HTTPREQUEST_STATE_IDLE)
        return 0;
    String_Copy(request->Url, url, sizeof(request->Url));
    return 1;
}

int HttpRequest_GetUrl(HttpRequest *request, char *out, int32_t capacity) {
    HTTPREQUEST_CHECK(request);
    return HttpRequest_CopyOut(request->Url, out, capacity);
}

// The suffix's sizeof includes the NUL: a name of 100 characters needs 100 + 9 = 109 bytes. An
// empty name is accepted and makes the next start download to memory.
int HttpRequest_SetFileName(HttpRequest *request, const char *name) {
    HTTPREQUEST_CHECK(request);
    // The partial file's name must fit where the request keeps its path.
    if (name == NULL || request->State != HTTPREQUEST_STATE_IDLE ||
        String_Length(name) + (int32_t)sizeof(HTTPREQUEST_PARTIALSUFFIX) >
            WEBGETREQUEST_FILENAMESIZE)
        return 0;
    String_Copy(request->FileName, name, sizeof(request->FileName));
    return 1;
}

int HttpRequest_GetFileName(HttpRequest *request, char *out, int32_t capacity) {
    HTTPREQUEST_CHECK(request);
    return HttpRequest_CopyOut(request->FileName, out, capacity);
}

// Both values 0 mean that no range is wanted, as HttpRequest_IsRangeRequested reads them. An end
// of 0 is exempt from the order test, so 500 and 0 is accepted while 500 and 400 is refused.
int HttpRequest_SetByteRange(HttpRequest *request, int64_t start, int64_t end) {
    HTTPREQUEST_CHECK(request);
    if (request->State != HTTPREQUEST_STATE_IDLE || start < 0 || end < 0 ||
        (end != 0 && end < start))
        return 0;
    request->RangeStart = start;
    request->RangeEnd = end;
    return 1;
}

// The request points at the post data while it runs: no change then.
int HttpRequest_ClearPostData(HttpRequest *request) {
    HTTPREQUEST_CHECK(request);
    if (request->State != HTTPREQUEST_STATE_IDLE)
        return 0;
    // The buffer and its capacity stay, so the next append can fill the same memory again.
    request->PostLength = 0;
    return 1;
}

// Adds a copy of data to the end of the body, so the caller may free its own at once. The limit is
// tested by subtraction, because PostLength + length could overflow for a huge length. A refused
// call changes nothing.
int HttpRequest_AppendPostData(HttpRequest *request, const void *data, int32_t length) {
    HTTPREQUEST_CHECK(request);
    if (request->State != HTTPREQUEST_STATE_IDLE || length < 0 || (data == NULL && length > 0) ||
        length > HTTPREQUEST_POSTLIMIT - request->PostLength)
        return 0;
    const int32_t needed = request->PostLength + length;
    if (needed > request->PostCapacity) {
        // Doubles from at least 256 bytes so that many small appends do not each copy the whole
        // body. Holding 200 bytes of 256 and adding 400 needs 600: 256 becomes 512, then 1024.
        // Above half the limit it jumps to the limit itself, which ends the loop because needed
        // was checked against it.
        int32_t capacity = request->PostCapacity < 256 ? 256 : request->PostCapacity;
        while (capacity < needed)
            capacity = capacity > HTTPREQUEST_POSTLIMIT / 2 ? HTTPREQUEST_POSTLIMIT : capacity * 2;
        uint8_t *grown = (uint8_t *)MEMORY_ALLOC(capacity, MEMORY_HEAP);
        if (request->PostLength > 0)
            memcpy(grown, request->PostData, (size_t)request->PostLength);
        // FreePostData sets PostLength to 0, so the length must be saved before and put back
        // after. The old bytes were already copied into the new block by then.
        const int32_t kept = request->PostLength;
        HttpRequest_FreePostData(request);
        request->PostData = grown;
        request->PostCapacity = capacity;
        request->PostLength = kept;
    }
    if (length > 0)
        memcpy(request->PostData + request->PostLength, data, (size_t)length);
    request->PostLength = needed;
    return 1;
}

// The loop stops at the NUL before strchr sees it; strchr would otherwise find the terminator of
// bad and report a match.
static int HttpRequest_HasBadByte(const char *text, const char *bad) {
    for (const char *p = text; *p != 0; p++)
        if (strchr(bad, *p) != NULL)
            return 1;
    return 0;
}

// A CR or LF would end the header line early and let the rest pass as another header, and a colon
// would end the name too soon. Both are refused before anything is stored, so a bad call leaves
// the headers as they were.
int HttpRequest_SetHeaderValue(HttpRequest *request, const char *name, const char *value) {
    HTTPREQUEST_CHECK(request);
    if (name == NULL || value == NULL || name[0] == 0 || HttpRequest_HasBadByte(name, "\r\n:") ||
        HttpRequest_HasBadByte(value, "\r\n"))
        return 0;
    if (!WebGet_HeaderSet(request->Headers, sizeof(request->Headers), name, value, 1))
        return 0;
    // Seen at once in the outgoing block; a start copies them again.
    char *headers = NULL;
    int32_t capacity = 0;
    WebGetRequest_GetRequestHeaders(request->Request, &headers, &capacity);
    // During a run the outgoing block is left alone; the value waits in Headers for the next
    // start.
    if (request->State == HTTPREQUEST_STATE_IDLE)
        WebGet_HeaderSet(headers, capacity, name, value, 1);
    return 1;
}

// Looks in the headers being sent, whereas HttpRequest_HeaderExists looks in those received. The
// result is emptied first, so a header that is not found leaves an empty text and returns 0.
int HttpRequest_GetHeaderValue(HttpRequest *request, const char *name, char *out,
                               int32_t capacity) {
    HTTPREQUEST_CHECK(request);
    CLASS_CHECK_OUT(out);
    if (capacity < 1)
        return 0;
    out[0] = 0;
    char *headers = NULL;
    int32_t size = 0;
    WebGetRequest_GetRequestHeaders(request->Request, &headers, &size);
    return name != NULL && WebGet_HeaderGetValue(headers, name, out, capacity);
}

int HttpRequest_HeaderExists(HttpRequest *request, const char *name) {
    HTTPREQUEST_CHECK(request);
    char *headers = NULL;
    int32_t size = 0;
    WebGetRequest_GetResponseHeaders(request->Request, &headers, &size);
    return name != NULL && name[0] != 0 && WebGet_HeaderFind(headers, name, NULL);
}

// Gives a window into data without copying, so the pointer is good only as long as the request
// keeps that memory. A length past the end is shortened: size 10, offset 8 and length 5 give 2
// bytes. An offset at or beyond the end gives 0 and NULL. Comparing with size - offset avoids
// adding two large numbers.
static int HttpRequest_Slice(const uint8_t *data, int64_t size, int64_t offset, int32_t length,
                             const uint8_t **bytes, int32_t *count) {
    *bytes = NULL;
    *count = 0;
    if (data == NULL || offset < 0 || offset >= size || length < 1)
        return 0;
    if (length > size - offset)
        length = (int32_t)(size - offset);
    *bytes = data + offset;
    *count = length;
    return 1;
}

// Serves the outgoing header text in pieces; HttpRequest_GetHeaderSize gives the total that the
// offsets run against.
int HttpRequest_GetHeader(HttpRequest *request, int64_t offset, int32_t length,
                          const uint8_t **bytes, int32_t *count) {
    HTTPREQUEST_CHECK(request);
    char *headers = NULL;
    int32_t size = 0;
    WebGetRequest_GetRequestHeaders(request->Request, &headers, &size);
    return HttpRequest_Slice((const uint8_t *)headers, String_Length(headers), offset, length,
                             bytes, count);
}

int HttpRequest_GetBody(HttpRequest *request, int64_t offset, int32_t length, const uint8_t **bytes,
                        int32_t *count) {
    HTTPREQUEST_CHECK(request);
    const uint8_t *data = NULL;
    int64_t size = 0;
    // While the request runs its body is still changing, so it counts as empty: size 0 makes Slice
    // refuse any offset. It can be read in WAITFORVALIDATION, which lets script inspect the answer
    // before it decides.
    if (request->State == HTTPREQUEST_STATE_RUNNING ||
        !WebGetRequest_GetBody(request->Request, &data, &size))
        size = 0;
    return HttpRequest_Slice(data, size, offset, length, bytes, count);
}

int32_t HttpRequest_GetHttpCode(HttpRequest *request) {
    HTTPREQUEST_CHECK(request);
    int32_t code = 0;
    WebGetRequest_GetStatusCode(request->Request, &code);
    return code;
}

int64_t HttpRequest_GetContentLength(HttpRequest *request) {
    HTTPREQUEST_CHECK(request);
    int64_t length = 0;
    WebGetRequest_GetContentLength(request->Request, &length);
    return length;
}

int64_t HttpRequest_GetFilePosition(HttpRequest *request) {
    HTTPREQUEST_CHECK(request);
    int64_t position = 0;
    WebGetRequest_GetFilePosition(request->Request, &position);
    return position;
}

int32_t HttpRequest_GetHeaderSize(HttpRequest *request) {
    HTTPREQUEST_CHECK(request);
    char *headers = NULL;
    int32_t size = 0;
    WebGetRequest_GetRequestHeaders(request->Request, &headers, &size);
    return String_Length(headers);
}

int64_t HttpRequest_GetBodySize(HttpRequest *request) {
    HTTPREQUEST_CHECK(request);
    const uint8_t *data = NULL;
    int64_t size = 0;
    if (request->State == HTTPREQUEST_STATE_RUNNING ||
        !WebGetRequest_GetBody(request->Request, &data, &size))
        return 0;
    return size;
}

int32_t HttpRequest_GetState(HttpRequest *request) {
    HTTPREQUEST_CHECK(request);
    return request->State;
}

// ---------------------------------------------------------------------------
// The run

static int HttpRequest_FireComplete(HttpRequest *request, int32_t httpCode, uint32_t errorCode,
                                    uint32_t errorCodeEx) {
    request->State = HTTPREQUEST_STATE_IDLE;
    NotificationCenter_FireWithJSON("HttpRequest", "Complete", HttpRequest_Id(request),
                                    "{\"httpCode\":%d,\"errorCode\":%d,\"errorCodeEx\":%d}",
                                    httpCode, (int32_t)errorCode, (int32_t)errorCodeEx);
    return 1;
}

static int HttpRequest_IsRangeRequested(HttpRequest *request) {
    return request->RangeStart != 0 || request->RangeEnd != 0;
}

// Called by the web request with the HttpRequest that Create registered as context. Returning 0
// with an error code set refuses the answer at its headers.
static int HttpRequest_OnHeader(WebGetRequest *webRequest, void *context, uint32_t *errorCode,
                                uint32_t *errorCodeEx) {
    HttpRequest *request = (HttpRequest *)context;
    HTTPREQUEST_CHECK(request);
    int32_t status = 0;
    WebGetRequest_GetStatusCode(webRequest, &status);
    NotificationCenter_FireWithJSON("HttpRequest", "HeaderDone", HttpRequest_Id(request),
                                    "{\"httpCode\":%d}", status);
    // A server that ignores the range answers 200 with the whole content, which must not be taken
    // for the part asked for. Only other 2xx codes are caught: 206 is the right answer, and a 404
    // or 304 passes on to be reported as itself.
    if (HttpRequest_IsRangeRequested(request) && status != 206 &&
        (status >= 200 && status <= 299)) {
        TRACE_PRINT(&request->Trace, TRACE_ALWAYS, "Request (%s) byte range mismatch",
                    request->Url);
        *errorCode = WEBGET_ERROR_BADBYTERANGE;
        *errorCodeEx = 0;
        return 0;
    }
    return 1;
}

// Returns 1 only when the request is under way. Each refusal also fires a "Complete", with 400 for
// a busy request or an empty URL and 403 for an unusable one, so script that waits for the event
// gets an answer either way.
int HttpRequest_Start(HttpRequest *request) {
    HTTPREQUEST_CHECK(request);
    if (request->State != HTTPREQUEST_STATE_IDLE) {
        // The running request goes on; only this start is answered.
        TRACE_PRINT(&request->Trace, TRACE_ALWAYS, "Download already in progress");
        // Fired directly and not through FireComplete, which would set State to idle under the
        // running request.
        NotificationCenter_FireWithJSON("HttpRequest", "Complete", HttpRequest_Id(request),
                                        "{\"httpCode\":400,\"errorCode\":0,\"errorCodeEx\":0}");
        return 0;
    }
    if (request->Url[0] == 0) {
        TRACE_PRINT(&request->Trace, TRACE_ALWAYS, "Download url is empty");
        // FireComplete returns 1, so the negation makes this a failed start.
        return !HttpRequest_FireComplete(request, 400, 0, 0);
    }
    NotificationCenter_FireWithJSON("HttpRequest", "Start", HttpRequest_Id(request), NULL);
    WebGetRequest *web = request->Request;
    char since[HTTPREQUEST_DATESIZE] = "";
    double modified = 0;
    uint32_t error = 0;
    // The text stays empty unless there is a target file, caching is on and its time can be read;
    // an empty text sends no If-Modified-Since below.
    if (request->FileName[0] != 0 && request->UseCache && File_Exists(request->FileName) &&
        File_GetModifiedTime(request->FileName, &modified, &error))
        Time_Format(TIME_FORMAT_RFC1123, since, sizeof(since), modified);
    // Clears what the previous run left behind; the settings below are applied afterwards so that
    // they are not wiped again.
    WebGetRequest_Reset(web);
    WebGetRequest_ClearHeaders(web);
    // The client takes any text; one that leaves no "scheme://" is no URL.
    const char *host = NULL;
    if (!WebGetRequest_SetUrl(web, request->Url) ||
        !Url_FindHost(WebGetRequest_PeekUrl(web), &host)) {
        TRACE_PRINT(&request->Trace, TRACE_ALWAYS, "Unable to construct URL [%s]", request->Url);
        return !HttpRequest_FireComplete(request, 403, 0, 0);
    }
    WebGetRequest_SetMethod(web, (uint32_t)request->Method);
    WebGetRequest_SetBodySizeLimit(web, request->LimitBodySize);
    WebGetRequest_SetPostData(web, request->PostLength > 0 ? request->PostData : NULL,
                              (uint32_t)request->PostLength);
    WebGetRequest_SetByteRange(web, (uint64_t)request->RangeStart, (uint64_t)request->RangeEnd);
    WebGetRequest_SetResume(web, 0);
    if (request->FileName[0] != 0) {
        // The download goes to the partial name, so an existing target stays whole until Complete
        // replaces it. A partial file left by an earlier run is erased first, as this run begins
        // anew and does not resume.
        String_Print(request->PartialName, sizeof(request->PartialName), "%s%s", request->FileName,
                     HTTPREQUEST_PARTIALSUFFIX);
        File_EraseFile(request->PartialName, HTTPREQUEST_FILETRIES, &error);
        WebGetRequest_SetOutputFile(web, request->PartialName);
        WebGetRequest_SetDataToFile(web);
    } else {
        WebGetRequest_SetOutputFile(web, "");
        WebGetRequest_SetDataToMemory(web);
    }
    char *headers = NULL;
    int32_t capacity = 0;
    WebGetRequest_GetRequestHeaders(web, &headers, &capacity);
    // Replaces the whole outgoing block, so If-Modified-Since has to be added after it. That
    // header goes only into the block and not into Headers, since it belongs to this run's file.
    String_Copy(headers, request->Headers, capacity);
    if (since[0] != 0)
        WebGet_HeaderSet(headers, capacity, "If-Modified-Since", since, 1);
    HttpRequest_NewConnection(request);
    WebGetConnection_AddRequest(request->Connection, web);
    request->State = HTTPREQUEST_STATE_RUNNING;
    return 1;
}

// The file's time from the answer's Last-Modified; 0 only when it could
// not be set.
static int HttpRequest_ApplyLastModified(HttpRequest *request, uint32_t *osError) {
    char *headers = NULL;
    int32_t capacity = 0;
    char value[HTTPREQUEST_DATESIZE * 2] = "";
    WebGetRequest_GetResponseHeaders(request->Request, &headers, &capacity);
    if (!WebGet_HeaderGetValue(headers, "Last-Modified", value, sizeof(value))) {
        TRACE_PRINT(&request->Trace, TRACE_ALWAYS, "Header did not contain Last-Modified");
        return 1;
    }
    double time = 0;
    if (!Time_ParseDate(value, &time)) {
        TRACE_PRINT(&request->Trace, TRACE_ALWAYS, "Unable to parse Last-Modified [%s]", value);
        return 1;
    }
    if (!File_SetModifiedTime(request->FileName, osError, time)) {
        TRACE_PRINT(&request->Trace, TRACE_ALWAYS, "Unable to set modified date for file (%s)",
                    request->FileName);
        return 0;
    }
    return 1;
}

// Ends a run from Process or Validate. The request's own error comes first, and the connection's
// is asked for only when the request has none.
static int HttpRequest_Complete(HttpRequest *request, int successful) {
    int32_t status = 0;
    uint32_t code = 0, codeEx = 0;
    WebGetRequest_GetStatusCode(request->Request, &status);
    WebGetRequest_GetError(request->Request, &code, &codeEx);
    if (code == 0)
        WebGetConnection_GetError(request->Connection, &code, &codeEx);
    if (WebGetRequest_IsByteRangeMismatch(request->Request)) {
        // The client names a whole answer to a range differently; script
        // learns one code for both.
        TRACE_PRINT(&request->Trace, TRACE_ALWAYS, "Request (%s) byte range mismatch",
                    request->Url);
        code = WEBGET_ERROR_BADBYTERANGE;
        codeEx = 0;
    }
    int32_t httpCode = status;
    // A 304 means the file already here is current, so no file is moved or erased and the status
    // is reported as it came, whatever successful says.
    if (status != 304) {
        if (!successful)
            httpCode = WEBGET_ERROR_VALIDATION;
        int failed = !successful;
        const int toFile = request->FileName[0] != 0;
        uint32_t osError = 0;
        if (toFile && successful) {
            // The steps stop at the first that fails, so osError belongs to that step. The old
            // file is erased before the move to free the name, and the time is set last because it
            // goes on the moved file.
            failed = !File_EraseFile(request->FileName, HTTPREQUEST_FILETRIES, &osError) ||
                     !File_MoveFile(request->PartialName, request->FileName, HTTPREQUEST_FILETRIES,
                                    &osError) ||
                     !HttpRequest_ApplyLastModified(request, &osError);
            if (failed)
                codeEx = osError;
        }
        // A failed file download erases both names, so an older file under the target name goes
        // too and script cannot mistake it for the new one. When only a file step failed, httpCode
        // still holds the server's status, for example 200, and the error shows in errorCode and
        // errorCodeEx.
        if (toFile && failed) {
            uint32_t ignored = 0;
            File_EraseFile(request->FileName, HTTPREQUEST_FILETRIES, &ignored);
            File_EraseFile(request->PartialName, HTTPREQUEST_FILETRIES, &ignored);
            code = WEBGET_ERROR_OS;
        }
    }
    return HttpRequest_FireComplete(request, httpCode, code, codeEx);
}

// One step of the run, to be called again and again. Returns 0 when nothing is running, which
// includes the wait for Validate, and 1 otherwise, also on the call that finishes the request.
int HttpRequest_Process(HttpRequest *request) {
    HTTPREQUEST_CHECK(request);
    if (request->State != HTTPREQUEST_STATE_RUNNING)
        return 0;
    WebGetConnection_Process(request->Connection);
    // The request is done once its last bytes were handed to file writes;
    // the file is whole only when they landed.
    if (!WebGetRequest_IsDone(request->Request) || WebGetRequest_HasPendingWrites(request->Request))
        return 1;
    // Leaves RUNNING before anything is reported, so the end of a download is handled once and
    // Validate is accepted as soon as script hears of it.
    request->State = HTTPREQUEST_STATE_WAITFORVALIDATION;
    if (!request->Validate)
        return HttpRequest_Complete(request, WebGetRequest_IsSuccessful(request->Request) &&
                                                 WebGetConnection_IsErrorFree(request->Connection));
    NotificationCenter_FireWithJSON("HttpRequest", "Validate", HttpRequest_Id(request), NULL);
    return 1;
}

// Accepted only between the "Validate" notification and the end of the run. A no from script turns
// a good download into a failure: httpCode becomes WEBGET_ERROR_VALIDATION and the files are
// erased, except on a 304.
int HttpRequest_Validate(HttpRequest *request, int successful) {
    HTTPREQUEST_CHECK(request);
    if (request->State != HTTPREQUEST_STATE_WAITFORVALIDATION)
        return 0;
    // Script's yes keeps only a download that worked.
    const int worked = WebGetRequest_IsSuccessful(request->Request) &&
                       WebGetConnection_IsErrorFree(request->Connection);
    return HttpRequest_Complete(request, successful && worked);
}

// Also ends a request that is waiting for Validate. The old connection is dropped before
// "Complete" is fired, so nothing of it can disturb a start made in reaction.
int HttpRequest_Abort(HttpRequest *request) {
    HTTPREQUEST_CHECK(request);
    if (request->State == HTTPREQUEST_STATE_IDLE)
        return 0;
    HttpRequest_NewConnection(request);
    return HttpRequest_FireComplete(request, 0, WEBGET_ERROR_USERABORT, 0);
}

// Clears the range and the headers besides the web request's own state; the URL, file name,
// method, post data and switches stay. A running request has to be aborted first.
int HttpRequest_Reset(HttpRequest *request) {
    HTTPREQUEST_CHECK(request);
    if (request->State != HTTPREQUEST_STATE_IDLE)
        return 0;
    WebGetRequest_Reset(request->Request);
    WebGetRequest_ClearHeaders(request->Request);
    WebGetRequest_ClearCookies(request->Request);
    request->RangeStart = 0;
    request->RangeEnd = 0;
    request->Headers[0] = 0;
    return 1;
}

// A loopback host on the port this process's own web server listens on.
static int HttpRequest_IsOwnServerUrl(const char *url) {
    char own[HTTPREQUEST_URLSIZE] = "";
    if (!HttpRequestOwnServer(own, sizeof(own)) || own[0] == 0)
        return 0;
    if (Url_IsSameHostPort(url, own))
        return 1;
    char host[HTTPREQUEST_URLSIZE] = "";
    int32_t port = 0, ownPort = 0;
    if (!Url_GetHost(url, host, sizeof(host)) || !Url_GetPort(own, &ownPort))
        return 0;
    if (!Url_GetPort(url, &port))
        port = Url_HasScheme(url, "https") ? 443 : 80;
    const int loopback = String_EqualsNoCase(host, "localhost") ||
                         String_StartsWith(host, "127.") || String_EqualsNoCase(host, "[::1]") ||
                         String_Equals(host, "0.0.0.0");
    return loopback && port == ownPort;
}

// Blocks the caller while pumping the request itself, so it does not depend on the main tick.
// Returning 1 means only that the request is no longer running: it may have failed, may never have
// been started, or may now be waiting for Validate.
int HttpRequest_WaitForRequest(HttpRequest *request) {
    HTTPREQUEST_CHECK(request);
    char url[HTTPREQUEST_URLSIZE];
    // A running request is judged by the URL it really uses, since Url is only the text script
    // gave; otherwise that text is expanded first.
    if (request->State == HTTPREQUEST_STATE_RUNNING)
        String_Copy(url, WebGetRequest_PeekUrl(request->Request), sizeof(url));
    else
        WebGet_ExpandUrl(request->Url, url, sizeof(url));
    if (HttpRequest_IsOwnServerUrl(url)) {
        TRACE_PRINT(&request->Trace, TRACE_ALWAYS,
                    "Unable to wait for a request to this process's own server (%s)", url);
        return 0;
    }
    while (request->State == HTTPREQUEST_STATE_RUNNING) {
        HttpRequest_Process(request);
        // Tested again so that a request which has just ended returns at once and does not sleep
        // for another interval.
        if (request->State == HTTPREQUEST_STATE_RUNNING)
            Thread_WaitForWakeFor(HTTPREQUEST_WAITMS);
    }
    return 1;
}

// ---------------------------------------------------------------------------
// Script class

// The Base64 text of the last "getBody" or "getHeader": it must outlive
// the operation until the dispatcher stored it. Main thread only.
static char *HttpRequestScriptText = NULL;
// The allocated size, needed again by MEMORY_FREE; it is 0 whenever the pointer is NULL.
static int32_t HttpRequestScriptTextSize = 0;

static void HttpRequestScript_FreeText(void) {
    if (HttpRequestScriptText != NULL)
        MEMORY_FREE(HttpRequestScriptText, HttpRequestScriptTextSize, MEMORY_HEAP);
    HttpRequestScriptText = NULL;
    HttpRequestScriptTextSize = 0;
}

// Points the answer at the shared buffer, which replaces the text of any earlier answer;
// HttpRequestScript_Invoke frees it after the dispatch.
static int32_t HttpRequestScript_AnswerBase64(const uint8_t *bytes, int32_t count,
                                              ApiGenValue *answer) {
    HttpRequestScript_FreeText();
    int32_t size = 0;
    // Base64 turns 3 bytes into 4 characters, so the largest count allowed, 1610612669, gives
    // 2147483560 characters. That stays below INT32_MAX with room for the extra byte added next.
    if (count > (INT32_MAX / 4) * 3 - 64 || !Base64_GetEncodedSize(count, &size))
        return 0;
    HttpRequestScriptTextSize = size + 1;
    HttpRequestScriptText = (char *)MEMORY_ALLOC(HttpRequestScriptTextSize, MEMORY_HEAP);
    int32_t length = 0;
    if (!Base64_Encode(bytes, count, HttpRequestScriptText, HttpRequestScriptTextSize, &length)) {
        HttpRequestScript_FreeText();
        return 0;
    }
    answer->Text = HttpRequestScriptText;
    return 1;
}

// Declares one script operation: a holds the arguments in the order of the method table. The
// return value tells whether the operation ran, while its outcome goes into answer, so a setter
// that refuses its value still returns 1.
#define HTTPREQUEST_SCRIPT(name)                                                 \
    static int32_t HttpRequestScript_##name(void *context, const ApiGenValue *a, \
                                            ApiGenValue *answer)
// The context is the request that HttpRequestScript_Create stored for the instance.
#define HR ((HttpRequest *)context)

HTTPREQUEST_SCRIPT(GetUseCache) {
    (void)a;
    answer->Boolean = HttpRequest_GetUseCache(HR);
    return 1;
}
HTTPREQUEST_SCRIPT(SetUseCache) {
    answer->Boolean = HttpRequest_SetUseCache(HR, a[0].Boolean);
    return 1;
}
HTTPREQUEST_SCRIPT(GetValidate) {
    (void)a;
    answer->Boolean = HttpRequest_GetValidate(HR);
    return 1;
}
HTTPREQUEST_SCRIPT(SetValidate) {
    answer->Boolean = HttpRequest_SetValidate(HR, a[0].Boolean);
    return 1;
}
HTTPREQUEST_SCRIPT(GetType) {
    (void)a;
    answer->Int32 = HttpRequest_GetType(HR);
    return 1;
}
HTTPREQUEST_SCRIPT(SetType) {
    answer->Boolean = HttpRequest_SetType(HR, a[0].Int32);
    return 1;
}
HTTPREQUEST_SCRIPT(GetLimitBodySize) {
    (void)a;
    answer->Int32 = HttpRequest_GetLimitBodySize(HR);
    return 1;
}
HTTPREQUEST_SCRIPT(SetLimitBodySize) {
    answer->Boolean = HttpRequest_SetLimitBodySize(HR, a[0].Int32);
    return 1;
}
HTTPREQUEST_SCRIPT(GetUrl) {
    (void)a;
    // Writes into the buffer that answer->Text already points at, of APIGEN_TEXTSIZE bytes. A URL
    // that does not fit fails the operation, as the result of the copy is returned.
    return HttpRequest_GetUrl(HR, (char *)answer->Text, APIGEN_TEXTSIZE);
}
HTTPREQUEST_SCRIPT(SetUrl) {
    answer->Boolean = HttpRequest_SetUrl(HR, a[0].Text);
    return 1;
}
HTTPREQUEST_SCRIPT(GetFileName) {
    (void)a;
    return HttpRequest_GetFileName(HR, (char *)answer->Text, APIGEN_TEXTSIZE);
}
HTTPREQUEST_SCRIPT(SetFileName) {
    answer->Boolean = HttpRequest_SetFileName(HR, a[0].Text);
    return 1;
}
HTTPREQUEST_SCRIPT(GetCleanup) {
    (void)a;
    answer->Boolean = HttpRequest_GetCleanup(HR);
    return 1;
}
HTTPREQUEST_SCRIPT(SetCleanup) {
    answer->Boolean = HttpRequest_SetCleanup(HR, a[0].Boolean);
    return 1;
}
HTTPREQUEST_SCRIPT(GetTimeout) {
    (void)a;
    answer->Int32 = HttpRequest_GetTimeout(HR);
    return 1;
}
HTTPREQUEST_SCRIPT(SetTimeout) {
    answer->Boolean = HttpRequest_SetTimeout(HR, a[0].Int32);
    return 1;
}
HTTPREQUEST_SCRIPT(GetHttpCode) {
    (void)a;
    answer->Int32 = HttpRequest_GetHttpCode(HR);
    return 1;
}
HTTPREQUEST_SCRIPT(GetContentLength) {
    (void)a;
    answer->Int64 = HttpRequest_GetContentLength(HR);
    return 1;
}
HTTPREQUEST_SCRIPT(GetFilePosition) {
    (void)a;
    answer->Int64 = HttpRequest_GetFilePosition(HR);
    return 1;
}
HTTPREQUEST_SCRIPT(GetHeaderSize) {
    (void)a;
    answer->Int32 = HttpRequest_GetHeaderSize(HR);
    return 1;
}
HTTPREQUEST_SCRIPT(GetBodySize) {
    (void)a;
    answer->Int32 = (int32_t)HttpRequest_GetBodySize(HR);
    return 1;
}
HTTPREQUEST_SCRIPT(Start) {
    (void)a;
    answer->Boolean = HttpRequest_Start(HR);
    return 1;
}
HTTPREQUEST_SCRIPT(Reset) {
    (void)a;
    answer->Boolean = HttpRequest_Reset(HR);
    return 1;
}
HTTPREQUEST_SCRIPT(Abort) {
    (void)a;
    answer->Boolean = HttpRequest_Abort(HR);
    return 1;
}
HTTPREQUEST_SCRIPT(Validate) {
    answer->Boolean = HttpRequest_Validate(HR, a[0].Boolean);
    return 1;
}
HTTPREQUEST_SCRIPT(GetBody) {
    const uint8_t *bytes = NULL;
    int32_t count = 0;
    if (!HttpRequest_GetBody(HR, a[0].Int64, a[1].Int32, &bytes, &count))
        return 1;  // empty
    return HttpRequestScript_AnswerBase64(bytes, count, answer);
}
HTTPREQUEST_SCRIPT(ClearPostData) {
    (void)a;
    answer->Boolean = HttpRequest_ClearPostData(HR);
    return 1;
}
HTTPREQUEST_SCRIPT(AppendPostData) {
    int32_t size = 0, length = 0;
    const int32_t textLength = String_Length(a[0].Text);
    // Every 4 characters decode to at most 3 bytes, so a text longer than this cannot fit the post
    // limit and is refused before memory is taken for it.
    if (textLength > HTTPREQUEST_POSTLIMIT / 3 * 4 || !Base64_GetDecodedSize(textLength, &size))
        return 1;
    // The extra byte keeps the block from being empty when the decoded size is 0; the same sum
    // must be given to MEMORY_FREE.
    uint8_t *bytes = (uint8_t *)MEMORY_ALLOC(size + 1, MEMORY_HEAP);
    if (Base64_Decode(a[0].Text, bytes, size + 1, &length))
        answer->Boolean = HttpRequest_AppendPostData(HR, bytes, length);
    MEMORY_FREE(bytes, size + 1, MEMORY_HEAP);
    return 1;
}
HTTPREQUEST_SCRIPT(SetByteRange) {
    answer->Boolean = HttpRequest_SetByteRange(HR, a[0].Int64, a[1].Int64);
    return 1;
}
HTTPREQUEST_SCRIPT(HeaderExists) {
    answer->Boolean = HttpRequest_HeaderExists(HR, a[0].Text);
    return 1;
}
HTTPREQUEST_SCRIPT(GetHeader) {
    const uint8_t *bytes = NULL;
    int32_t count = 0;
    if (!HttpRequest_GetHeader(HR, a[0].Int64, a[1].Int32, &bytes, &count))
        return 1;  // empty
    return HttpRequestScript_AnswerBase64(bytes, count, answer);
}
HTTPREQUEST_SCRIPT(GetHeaderValue) {
    HttpRequest_GetHeaderValue(HR, a[0].Text, (char *)answer->Text, APIGEN_TEXTSIZE);
    return 1;
}
HTTPREQUEST_SCRIPT(SetHeaderValue) {
    answer->Boolean = HttpRequest_SetHeaderValue(HR, a[0].Text, a[1].Text);
    return 1;
}
HTTPREQUEST_SCRIPT(WaitForRequest) {
    (void)a;
    answer->Boolean = HttpRequest_WaitForRequest(HR);
    return 1;
}

#undef HR

// Binds script names to the operations above. The order of the parameters fixes the index in a,
// and each type must match the member the operation reads or writes: "length" is second in
// "getBody" and is read as a[1].Int32.
static const ApiGenMethod HttpRequestScriptMethods[] = {
    {"getUseCache", APIGEN_BOOLEAN, HttpRequestScript_GetUseCache, {}},
    {"setUseCache", APIGEN_BOOLEAN, HttpRequestScript_SetUseCache, {{"useCache", APIGEN_BOOLEAN}}},
    {"getValidate", APIGEN_BOOLEAN, HttpRequestScript_GetValidate, {}},
    {"setValidate", APIGEN_BOOLEAN, HttpRequestScript_SetValidate, {{"validate", APIGEN_BOOLEAN}}},
    {"getType", APIGEN_INT32, HttpRequestScript_GetType, {}},
    {"setType", APIGEN_BOOLEAN, HttpRequestScript_SetType, {{"type", APIGEN_INT32}}},
    {"getLimitBodySize", APIGEN_INT32, HttpRequestScript_GetLimitBodySize, {}},
    {"setLimitBodySize",
     APIGEN_BOOLEAN,
     HttpRequestScript_SetLimitBodySize,
     {{"limitBodySize", APIGEN_INT32}}},
    {"getUrl", APIGEN_TEXT, HttpRequestScript_GetUrl, {}},
    {"setUrl", APIGEN_BOOLEAN, HttpRequestScript_SetUrl, {{"url", APIGEN_TEXT}}},
    {"getFileName", APIGEN_TEXT, HttpRequestScript_GetFileName, {}},
    {"setFileName", APIGEN_BOOLEAN, HttpRequestScript_SetFileName, {{"fileName", APIGEN_TEXT}}},
    {"getCleanup", APIGEN_BOOLEAN, HttpRequestScript_GetCleanup, {}},
    {"setCleanup", APIGEN_BOOLEAN, HttpRequestScript_SetCleanup, {{"cleanup", APIGEN_BOOLEAN}}},
    {"getTimeout", APIGEN_INT32, HttpRequestScript_GetTimeout, {}},
    {"setTimeout", APIGEN_BOOLEAN, HttpRequestScript_SetTimeout, {{"timeout", APIGEN_INT32}}},
    {"getHttpCode", APIGEN_INT32, HttpRequestScript_GetHttpCode, {}},
    {"getContentLength", APIGEN_INT64, HttpRequestScript_GetContentLength, {}},
    {"getFilePosition", APIGEN_INT64, HttpRequestScript_GetFilePosition, {}},
    {"getHeaderSize", APIGEN_INT32, HttpRequestScript_GetHeaderSize, {}},
    {"getBodySize", APIGEN_INT32, HttpRequestScript_GetBodySize, {}},
    {"start", APIGEN_BOOLEAN, HttpRequestScript_Start, {}},
    {"reset", APIGEN_BOOLEAN, HttpRequestScript_Reset, {}},
    {"abort", APIGEN_BOOLEAN, HttpRequestScript_Abort, {}},
    {"validate", APIGEN_BOOLEAN, HttpRequestScript_Validate, {{"successful", APIGEN_BOOLEAN}}},
    {"getBody",
     APIGEN_TEXT,
     HttpRequestScript_GetBody,
     {{"offset", APIGEN_INT64}, {"length", APIGEN_INT32}}},
    {"clearPostData", APIGEN_BOOLEAN, HttpRequestScript_ClearPostData, {}},
    {"appendPostData",
     APIGEN_BOOLEAN,
     HttpRequestScript_AppendPostData,
     {{"postData", APIGEN_TEXT}}},
    {"setByteRange",
     APIGEN_BOOLEAN,
     HttpRequestScript_SetByteRange,
     {{"start", APIGEN_INT64}, {"end", APIGEN_INT64}}},
    {"headerExists", APIGEN_BOOLEAN, HttpRequestScript_HeaderExists, {{"name", APIGEN_TEXT}}},
    {"getHeader",
     APIGEN_TEXT,
     HttpRequestScript_GetHeader,
     {{"offset", APIGEN_INT64}, {"length", APIGEN_INT32}}},
    {"getHeaderValue", APIGEN_TEXT, HttpRequestScript_GetHeaderValue, {{"name", APIGEN_TEXT}}},
    {"setHeaderValue",
     APIGEN_BOOLEAN,
     HttpRequestScript_SetHeaderValue,
     {{"name", APIGEN_TEXT}, {"value", APIGEN_TEXT}}},
    {"waitForRequest", APIGEN_BOOLEAN, HttpRequestScript_WaitForRequest, {}},
};

// A text argument with a NUL inside (\u0000 in the page's JSON) reaches an
// operation cut at the NUL; for a header that would send something else
// than script asked for, so such a call is refused here.
static int HttpRequestScript_HasInnerNul(Dictionary *binding, const char *key) {
    DictionaryNode *node = NULL;
    return Dictionary_FindNode(binding, key, NULL, &node) && node != NULL && node->Value != NULL &&
           (int32_t)node->ValueLength != String_Length(node->Value);
}

// The check has to come before the dispatch, because an operation sees only the cut text and could
// not tell. A refused call answers with returnValue false.
static int32_t HttpRequestScript_Invoke(void *userContext, Dictionary *binding,
                                        Dictionary *result) {
    const char *method = NULL;
    if (Dictionary_GetStringPtr(binding, "method", &method) && method != NULL &&
        String_Equals(method, "setHeaderValue") &&
        (HttpRequestScript_HasInnerNul(binding, "name") ||
         HttpRequestScript_HasInnerNul(binding, "value"))) {
        Dictionary_SetBoolean(result, "returnValue", 0);
        return 0;
    }
    const int32_t ok = ApiGen_Dispatch(
        "HttpRequest", HttpRequestScriptMethods,
        (int32_t)(sizeof(HttpRequestScriptMethods) / sizeof(HttpRequestScriptMethods[0])),
        userContext, binding, result);
    // By now the dispatcher has stored the answer in result, so the Base64 text is no longer
    // needed, whether the call worked or not.
    HttpRequestScript_FreeText();
    return ok;
}

static int32_t HttpRequestScript_Create(const char *className, char *instanceId,
                                        int32_t instanceIdSize, void *creationContext,
                                        InteropPostCallback postCallback, void **userContext) {
    (void)className, (void)creationContext, (void)postCallback;
    HttpRequest *request = NULL;
    if (!HttpRequest_Create(&request))
        return 0;
    // Script receives the id that the request's notifications carry, so it can match them to this
    // instance.
    Class_CopyInstanceId(request, instanceId, instanceIdSize);
    *userContext = request;
    return 1;
}

// The argument is the address of the instance's context pointer, not the pointer itself, since
// HttpRequest_Delete takes a handle. An empty handle returns 0.
static int32_t HttpRequestScript_Release(void *userContextHandle) {
    HttpRequest **handle = (HttpRequest **)userContextHandle;
    if (handle == NULL || *handle == NULL)
        return 0;
    return HttpRequest_Delete(handle);
}

// Without these calls a started request would make no progress unless someone waits for it in
// HttpRequest_WaitForRequest.
static int32_t HttpRequestScript_Process(void *userContext) {
    return HttpRequest_Process((HttpRequest *)userContext);
}

static const InteropClass HttpRequestScriptClass = {
    "ORB.HttpRequest",         INTEROP_CLASSLIBRARY_HOST,
    HttpRequestScript_Create,   // Create: a new request per instance
    HttpRequestScript_Invoke,   // Invoke
    HttpRequestScript_Release,  // Release: the instance's reference
    HttpRequestScript_Process,  // Process: pumps the connection each main tick
};

int HttpRequest_RegisterClass(void) {
    return Interop_RegisterClass(&HttpRequestScriptClass);
}

// The class is taken away first, so that no further call can fill the shared text after it is
// freed.
int HttpRequest_UnregisterClass(void) {
    Interop_UnregisterClass(&HttpRequestScriptClass);
    HttpRequestScript_FreeText();
    return 1;
}
