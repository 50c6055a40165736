// webgetrequest.cpp - the request object: settings, request macros, the
// cookie jar, phases and errors, and the sinks (memory, file) the decoded
// body is delivered to.
#include "net/webgetrequest.h"

#include <stdarg.h>
#include <string.h>

#include "core/datetime.h"
#include "core/macro.h"
#include "core/text.h"
#include "core/ticks.h"
#include "core/url.h"
#include "net/webget.h"
#include "net/webgetconnection.h"
#include "net/webgetrequest-private.h"
#include "platform/filequery.h"
#include "platform/thread.h"

// Holds the state of one HTTP request and its answer, and passes body bytes on to a sink. A caller
// sets the URL, options and callbacks; Deliver then applies the size limit and hands a 2xx body to
// the chosen sink, memory by default, while the body of another answer is kept in memory up to a
// cap. The file sink copies bytes into write records and queues them; WriteDone settles the
// counters, the first error and a pending close. The error pair and the file's end are shared
// under Lock, the counters, spare record and phase through atomics. CloseOutputFile must follow
// the last data so that the file gets its modification time.
#define WEBGETREQUEST_MIB 1048576
#define WEBGETREQUEST_COOKIECHUNK 10
// Sent as the detail of an OS error when no usable file name can be built, a case where no system
// call has supplied a code of its own.
#define WEBGETREQUEST_ERROR_INVALIDPARAMETER 87

#define WEBGETREQUEST_CHECK(request) CLASS_CHECK(request, WEBGETREQUEST_MAGIC)

static int WebGetRequest_DataToMemory(WebGetRequest *request, void *context, const uint8_t *data,
                                      uint32_t size, uint32_t *consumed, uint32_t *errorCode,
                                      uint32_t *errorCodeEx);
static void WebGetRequest_FreeWrite(WebGetWrite *write);
static int WebGetRequest_DataToFile(WebGetRequest *request, void *context, const uint8_t *data,
                                    uint32_t size, uint32_t *consumed, uint32_t *errorCode,
                                    uint32_t *errorCodeEx);

// Called through ClassDeleteFunctionEx, so typed exactly as it.
static int WebGetRequest_Destroy(void **handle, uint32_t memoryFlags) {
    // Runs when the last reference goes. A write in flight holds a reference of its own, so none
    // can still be using the file, the lock or the spare record here.
    CLASS_CHECK_HANDLE(handle, WEBGETREQUEST_MAGIC);
    WebGetRequest *request = (WebGetRequest *)*handle;
    // Clears InflateBuffer as well as ending the inflater, so it has to come before that stream is
    // deleted below.
    WebGetRequest_StopInflation(request);
    if (request->File != NULL) {
        AsyncFile_Close(request->File);
        AsyncFile_Delete(&request->File);
    }
    WebGetRequest_FreeWrite(request->SpareWrite);
    // The cookies live in CookiePool and are given back to it one by one, so this must precede the
    // deletion of the pool.
    WebGetRequest_ClearCookies(request);
    Pool_Delete(&request->CookiePool);
    MemoryStream_Delete(&request->InflateBuffer);
    CriticalSection_Delete(&request->Lock);
    WebGetRequest_FreeBody(request);
    return Class_End(handle, sizeof(WebGetRequest), memoryFlags, __FILE__, __LINE__);
}

int WebGetRequest_Create(WebGetRequest **out) {
    CLASS_CHECK_OUT(out);
    WebGetRequest *request = (WebGetRequest *)MEMORY_ALLOC(sizeof(WebGetRequest), MEMORY_HEAP);
    // Registers the destroy function under the magic number that the checks at the top of the
    // methods compare against.
    Class_Begin(request, WEBGETREQUEST_MAGIC, WebGetRequest_Destroy);
    Trace_SetDefaults(&request->Trace, "WebGetRequest", request);
    // The heap hands out zero-filled blocks, so only fields whose starting value is not zero need
    // setting. A new field that must start at something else belongs here, and in ClearFraming or
    // Reset too if it changes with an answer.
    request->Method = WEBGET_METHOD_GET;
    request->HttpVersion = 1.1;
    request->ResponseVersion = 1.0;
    request->KeepAlive = 1;
    request->Decompress = 1;
    request->Authorize = 1;
    request->RedirectLimit = WEBGETREQUEST_REDIRECTLIMIT;
    request->CookiesOn = 1;
    // No chunk size has been read yet. Zero would not do as the mark, because in chunked coding it
    // is a real size: the one that ends the body.
    request->ChunkLastSize = -1;
    request->DataFunction = WebGetRequest_DataToMemory;
    request->PhaseStart = Time_GetTickSeconds();
    CriticalSection_Create(&request->Lock);
    AsyncFile_Create(&request->File);
    MemoryStream_Create(&request->InflateBuffer);
    Pool_Create(&request->CookiePool, __FILE__, __LINE__);
    Pool_SetMemberSize(request->CookiePool, sizeof(WebGetCookie));
    Pool_SetChunkSize(request->CookiePool, WEBGETREQUEST_COOKIECHUNK);
    *out = request;
    return 1;
}

// Drops the caller's reference. With file writes still queued the object lives on until the last
// of them has reported, and the destruction may then happen on the thread that ran that
// completion.
int WebGetRequest_Delete(WebGetRequest **request) {
    CLASS_CHECK_HANDLE(request, WEBGETREQUEST_MAGIC);
    Class_Release(request);
    return 1;
}

// ---------------------------------------------------------------------------
// Tracing

static int WebGetRequest_PrintV(WebGetRequest *request, int32_t level, const char *format,
                                va_list arguments) {
    // The level is tested before the text is formatted, so a message nobody wants costs little
    // more than the call.
    if (Trace_Wants(&request->Trace, level))
        Trace_PrintV(&request->Trace, 0, format, arguments);
    return 1;
}

int WebGetRequest_Print(WebGetRequest *request, const char *format, ...) {
    WEBGETREQUEST_CHECK(request);
    va_list arguments;
    va_start(arguments, format);
    WebGetRequest_PrintV(request, 0, format, arguments);
    va_end(arguments);
    return 1;
}

int WebGetRequest_PrintAlways(WebGetRequest *request, const char *format, ...) {
    WEBGETREQUEST_CHECK(request);
    va_list arguments;
    va_start(arguments, format);
    WebGetRequest_PrintV(request, TRACE_ALWAYS, format, arguments);
    va_end(arguments);
    return 1;
}

int WebGetRequest_SetPrintForced(WebGetRequest *request, int on) {
    WEBGETREQUEST_CHECK(request);
    request->Trace.Forced = on != 0;
    return 1;
}

// Sends this request's trace lines through a connection's trace, or back to the default printer
// when connection is NULL. If the connection's trace cannot be had, the call returns 0 and the
// current target stays. No reference is taken here, so the connection must outlive its use as the
// target.
int WebGetRequest_SetPrintToConnection(WebGetRequest *request, WebGetConnection *connection) {
    WEBGETREQUEST_CHECK(request);
    TraceContext *target = NULL;
    if (connection != NULL && !WebGetConnection_GetTrace(connection, &target))
        return 0;
    request->Trace.PrintFunction =
        target != NULL ? WebGetConnection_PrintThrough : Trace_DefaultPrint;
    request->Trace.PrintContext = target;
    return 1;
}

// ---------------------------------------------------------------------------
// Cookies

int WebGetRequest_SetCookie(WebGetRequest *request, const char *name, const char *value,
                            const char *path, const char *domain, int secure) {
    WEBGETREQUEST_CHECK(request);
    // A cookie without a name is refused, while a missing value, path or domain simply becomes
    // empty text.
    if (name == NULL || name[0] == 0)
        return 0;
    value = value != NULL ? value : "";
    path = path != NULL ? path : "";
    domain = domain != NULL ? domain : "";
    // Name and domain together, ignoring case, identify a cookie; the path does not. Setting "id"
    // for the same domain with another path therefore overwrites the first cookie instead of
    // adding a second.
    WebGetCookie *cookie = request->FirstCookie;
    while (cookie != NULL && !(String_EqualsNoCase(cookie->Name, name) &&
                               String_EqualsNoCase(cookie->Domain, domain)))
        cookie = cookie->Next;
    int replaced = cookie != NULL;
    // A new cookie goes to the end of the list, so the indexes of those already there do not move.
    // A replaced one keeps its place, and CookieCount stays as it is.
    if (cookie == NULL) {
        cookie = (WebGetCookie *)Pool_Alloc(request->CookiePool, sizeof(WebGetCookie), __FILE__,
                                            __LINE__);
        memset(cookie, 0, sizeof(*cookie));
        cookie->Prev = request->LastCookie;
        if (request->LastCookie != NULL)
            request->LastCookie->Next = cookie;
        else
            request->FirstCookie = cookie;
        request->LastCookie = cookie;
        request->CookieCount++;
    }
    // Each field is cut to its array size, so a long value is shortened, not refused. The trace
    // line below prints the stored text and thus shows what was kept.
    String_Copy(cookie->Name, name, sizeof(cookie->Name));
    String_Copy(cookie->Value, value, sizeof(cookie->Value));
    String_Copy(cookie->Path, path, sizeof(cookie->Path));
    String_Copy(cookie->Domain, domain, sizeof(cookie->Domain));
    cookie->Secure = secure != 0;
    TRACE_PRINT(&request->Trace, 0,
                replaced ? "Cookie reset [%s][%s](%s)(%s)[%d]" : "Cookie set [%s][%s](%s)(%s)[%d]",
                cookie->Name, cookie->Value, cookie->Path, cookie->Domain, secure != 0);
    return 1;
}

int WebGetRequest_ClearCookies(WebGetRequest *request) {
    WEBGETREQUEST_CHECK(request);
    while (request->FirstCookie != NULL) {
        WebGetCookie *cookie = request->FirstCookie;
        // The head moves on before the cookie is freed, since its Next cannot be read afterwards.
        request->FirstCookie = cookie->Next;
        Pool_Free(request->CookiePool, cookie, sizeof(WebGetCookie), __FILE__, __LINE__);
    }
    // The count still holds the old number here, so clearing an empty jar prints nothing.
    if (request->CookieCount > 0)
        TRACE_PRINT(&request->Trace, 0, "Cookies cleared");
    // LastCookie still points at a freed cookie after the loop. Left so, the next SetCookie would
    // link the new cookie behind it and never set FirstCookie.
    request->LastCookie = NULL;
    request->CookieCount = 0;
    return 1;
}

int32_t WebGetRequest_GetCookieCount(WebGetRequest *request) {
    WEBGETREQUEST_CHECK(request);
    return request->CookieCount;
}

int WebGetRequest_GetCookie(WebGetRequest *request, int32_t index, const char **name,
                            const char **value, const char **domain, int *secure) {
    WEBGETREQUEST_CHECK(request);
    WebGetCookie *cookie = request->FirstCookie;
    // A negative index skips the loop and leaves the first cookie selected, which is why the test
    // below looks at the index as well as at the pointer.
    for (int32_t i = 0; cookie != NULL && i < index; i++) cookie = cookie->Next;
    if (cookie == NULL || index < 0)
        return 0;
    // Each output may be NULL when the caller does not want it. The text pointers lead into the
    // stored cookie, so they hold only until that cookie is set again or the jar is cleared.
    if (name != NULL)
        *name = cookie->Name;
    if (value != NULL)
        *value = cookie->Value;
    if (domain != NULL)
        *domain = cookie->Domain;
    if (secure != NULL)
        *secure = (int)cookie->Secure;
    return 1;
}

// A host belongs to a domain when it is the domain or one of its
// subdomains; a leading dot asks for subdomains only.
int WebGetRequest_HostMatchesDomain(const char *host, const char *domain) {
    if (domain[0] == '.')
        return String_EndsWithNoCase(host, domain);
    int32_t hostLength = String_Length(host), domainLength = String_Length(domain);
    if (hostLength == domainLength)
        return String_EqualsNoCase(host, domain);
    return hostLength > domainLength && host[hostLength - domainLength - 1] == '.' &&
           String_EqualsNoCase(host + hostLength - domainLength, domain);
}

// ---------------------------------------------------------------------------
// URL and request macros

// "{Cookie:name,value}" and "{Header:name,value}" act on the request and
// expand to nothing; every other name is left to the program's expander.
static int WebGetRequest_ExpandMacro(void *context, const char *name, char *value,
                                     int32_t capacity) {
    WebGetRequest *request = (WebGetRequest *)context;
    int isCookie = String_StartsWithNoCase(name, "Cookie:");
    int isHeader = String_StartsWithNoCase(name, "Header:");
    if (!isCookie && !isHeader)
        return 0;
    // Both prefixes are seven characters long, so one offset serves for either.
    const char *argument = name + 7;
    const char *comma = NULL;
    // Only the first comma separates, so the value may contain more of them. Without a comma
    // nothing is set, but the macro still vanishes from the text.
    if (String_FindChar(argument, ',', &comma)) {
        char key[WEBGETCOOKIE_NAMESIZE];
        int32_t length = (int32_t)(comma - argument);
        // The size passed counts the terminator, hence the one added. For "Cookie:id,5" the length
        // is 2 and the size 3, which copies just "id"; a name longer than key is cut to fit.
        String_Copy(key, argument, length + 1 < (int32_t)sizeof(key) ? length + 1 : sizeof(key));
        if (isCookie)
            WebGetRequest_SetCookie(request, key, comma + 1, "", "", 0);
        else
            WebGet_HeaderSet(request->RequestHeaders, sizeof(request->RequestHeaders), key,
                             comma + 1, 1);
    }
    // The empty value together with the return of 1 tells the expander that the macro was handled
    // and leaves no text behind.
    if (capacity > 0)
        value[0] = 0;
    return 1;
}

// The host and port text and the file name follow the URL.
static void WebGetRequest_DeriveFromUrl(WebGetRequest *request) {
    // A part that cannot be read from the URL is emptied, so nothing of the previous URL stays
    // behind in it.
    if (!Url_GetHostPort(request->Url, request->HostPort, sizeof(request->HostPort)))
        request->HostPort[0] = 0;
    if (!Url_GetFileName(request->Url, request->FileName, sizeof(request->FileName)))
        request->FileName[0] = 0;
}

// Works on a local copy from start to end and stores it last, so url may even be the text PeekUrl
// returned. Cookies and headers named by macros in the URL are set on the request as a side
// effect.
int WebGetRequest_SetUrl(WebGetRequest *request, const char *url) {
    WEBGETREQUEST_CHECK(request);
    CLASS_CHECK_POINTER(url);
    char work[WEBGETREQUEST_URLSIZE];
    String_Copy(work, url, sizeof(work));
    // The request's own macros first: a URL that begins with one is not yet
    // a URL the completion can read.
    String_Expand(work, sizeof(work), request, WebGetRequest_ExpandMacro);
    char complete[URL_COMPLETE_SIZE];
    // If completion fails, the text goes on as it was; it is not treated as an error.
    if (Url_Complete(work, complete))
        String_Copy(work, complete, sizeof(work));
    WebGet_Redirect(work, sizeof(work));
    // The second pass handles macros that the completion or the redirect may have put into the
    // text. Those expanded in the first pass are gone by now and do not act twice.
    String_Expand(work, sizeof(work), request, WebGetRequest_ExpandMacro);
    String_Copy(request->Url, work, sizeof(request->Url));
    WebGetRequest_DeriveFromUrl(request);
    return 1;
}

// Stores the URL as it stands: no macro expansion, completion or redirect. The derived host, port
// and file name are still brought up to date.
int WebGetRequest_SetUrlLiteral(WebGetRequest *request, const char *url) {
    String_Copy(request->Url, url, sizeof(request->Url));
    WebGetRequest_DeriveFromUrl(request);
    return 1;
}

// The caller's buffer must hold WEBGETREQUEST_URLSIZE bytes, as no size is passed in.
int WebGetRequest_GetUrl(WebGetRequest *request, char *out) {
    WEBGETREQUEST_CHECK(request);
    CLASS_CHECK_POINTER(out);
    String_Copy(out, request->Url, WEBGETREQUEST_URLSIZE);
    return 1;
}

// Returns the request's own buffer, not a copy, so the text changes under the caller when a URL is
// set again.
const char *WebGetRequest_PeekUrl(WebGetRequest *request) {
    WEBGETREQUEST_CHECK(request);
    return request->Url;
}

int WebGetRequest_GetHostPort(WebGetRequest *request, char *out, int32_t size) {
    WEBGETREQUEST_CHECK(request);
    String_Copy(out, request->HostPort, size);
    return 1;
}

int WebGetRequest_GetHost(WebGetRequest *request, char *out, int32_t size) {
    if (!Url_GetHost(request->Url, out, size)) {
        if (size > 0)
            out[0] = 0;
        return 0;
    }
    return 1;
}

// ---------------------------------------------------------------------------
// Settings

int WebGetRequest_SetMethod(WebGetRequest *request, uint32_t method) {
    WEBGETREQUEST_CHECK(request);
    request->Method = method;
    return 1;
}

int WebGetRequest_GetMethod(WebGetRequest *request, uint32_t *method) {
    WEBGETREQUEST_CHECK(request);
    *method = request->Method;
    return 1;
}

// Keeps the pointer and copies nothing, so the caller's data must stay valid and unchanged for as
// long as the request may send it. A NULL pointer forces the length to 0, whatever was passed.
int WebGetRequest_SetPostData(WebGetRequest *request, const void *data, uint32_t length) {
    WEBGETREQUEST_CHECK(request);
    request->PostData = data;
    request->PostLength = data != NULL ? length : 0;
    return 1;
}

int WebGetRequest_GetPostData(WebGetRequest *request, const void **data, uint32_t *length) {
    WEBGETREQUEST_CHECK(request);
    *data = request->PostData;
    *length = request->PostLength;
    return 1;
}

int WebGetRequest_SetByteRange(WebGetRequest *request, uint64_t start, uint64_t end) {
    WEBGETREQUEST_CHECK(request);
    request->RangeStart = start;
    request->RangeEnd = end;
    return 1;
}

int WebGetRequest_GetByteRange(WebGetRequest *request, uint64_t *start, uint64_t *end) {
    WEBGETREQUEST_CHECK(request);
    *start = request->RangeStart;
    *end = request->RangeEnd;
    return 1;
}

// An empty path, or one ending in a separator, names a folder; the file name is then chosen when
// the first body bytes arrive.
int WebGetRequest_SetOutputFile(WebGetRequest *request, const char *path) {
    WEBGETREQUEST_CHECK(request);
    String_Copy(request->OutputPath, path != NULL ? path : "", sizeof(request->OutputPath));
    return 1;
}

// The buffer must hold FILE_PATHSIZE bytes.
int WebGetRequest_GetOutputFile(WebGetRequest *request, char *out) {
    WEBGETREQUEST_CHECK(request);
    String_Copy(out, request->OutputPath, FILE_PATHSIZE);
    return 1;
}

int WebGetRequest_SetResume(WebGetRequest *request, int on) {
    WEBGETREQUEST_CHECK(request);
    request->Resume = on != 0;
    return 1;
}

int WebGetRequest_SetAcceptGzip(WebGetRequest *request, int on) {
    WEBGETREQUEST_CHECK(request);
    request->AcceptGzip = on != 0;
    return 1;
}

int WebGetRequest_DisableDecompression(WebGetRequest *request) {
    WEBGETREQUEST_CHECK(request);
    request->Decompress = 0;
    return 1;
}

int WebGetRequest_GetDecompression(WebGetRequest *request, int *on) {
    WEBGETREQUEST_CHECK(request);
    *on = (int)request->Decompress;
    return 1;
}

int WebGetRequest_DisableAuthorize(WebGetRequest *request) {
    WEBGETREQUEST_CHECK(request);
    request->Authorize = 0;
    return 1;
}

int WebGetRequest_GetAuthorize(WebGetRequest *request, int *on) {
    WEBGETREQUEST_CHECK(request);
    *on = (int)request->Authorize;
    return 1;
}

// Zero and negative values both mean no limit, stored as 0, which is what Deliver tests for.
int WebGetRequest_SetBodySizeLimit(WebGetRequest *request, int32_t bytes) {
    WEBGETREQUEST_CHECK(request);
    request->BodySizeLimit = bytes > 0 ? bytes : 0;
    return 1;
}

int WebGetRequest_GetBodySizeLimit(WebGetRequest *request, int32_t *bytes) {
    WEBGETREQUEST_CHECK(request);
    *bytes = request->BodySizeLimit;
    return 1;
}

int WebGetRequest_GetHttpVersion(WebGetRequest *request, double *version) {
    WEBGETREQUEST_CHECK(request);
    *version = request->HttpVersion;
    return 1;
}

int WebGetRequest_GetRedirectLimit(WebGetRequest *request, int32_t *limit) {
    WEBGETREQUEST_CHECK(request);
    *limit = request->RedirectLimit;
    return 1;
}

// Hands out the request's own array with its full size so that the caller can write into it
// directly; the target and response header getters below do the same.
int WebGetRequest_GetRequestHeaders(WebGetRequest *request, char **buffer, int32_t *capacity) {
    WEBGETREQUEST_CHECK(request);
    *buffer = request->RequestHeaders;
    *capacity = (int32_t)sizeof(request->RequestHeaders);
    return 1;
}

int WebGetRequest_GetTarget(WebGetRequest *request, char **buffer, int32_t *capacity) {
    WEBGETREQUEST_CHECK(request);
    *buffer = request->Target;
    *capacity = (int32_t)sizeof(request->Target);
    return 1;
}

int WebGetRequest_GetResponseHeaders(WebGetRequest *request, char **buffer, int32_t *capacity) {
    WEBGETREQUEST_CHECK(request);
    *buffer = request->ResponseHeaders;
    *capacity = (int32_t)sizeof(request->ResponseHeaders);
    return 1;
}

// HeaderLength is cleared along with the text of the answer's header, so the two keep agreeing.
int WebGetRequest_ClearHeaders(WebGetRequest *request) {
    WEBGETREQUEST_CHECK(request);
    request->RequestHeaders[0] = 0;
    request->ResponseHeaders[0] = 0;
    request->HeaderLength = 0;
    return 1;
}

// ---------------------------------------------------------------------------
// Callbacks

int WebGetRequest_SetDataToMemory(WebGetRequest *request) {
    // The context is cleared because the built-in sinks ignore it; an earlier callback's pointer
    // should not linger.
    WEBGETREQUEST_CHECK(request);
    request->DataFunction = WebGetRequest_DataToMemory;
    request->DataContext = NULL;
    return 1;
}

int WebGetRequest_SetDataToFile(WebGetRequest *request) {
    WEBGETREQUEST_CHECK(request);
    request->DataFunction = WebGetRequest_DataToFile;
    request->DataContext = NULL;
    return 1;
}

// A NULL function is allowed: Deliver then counts a 2xx body as taken and drops it.
int WebGetRequest_SetDataCallback(WebGetRequest *request, void *context, WebGetDataFunction fn) {
    WEBGETREQUEST_CHECK(request);
    request->DataFunction = fn;
    request->DataContext = context;
    return 1;
}

// Declares that the installed data callback can cope with the body starting again from its first
// byte. CanRestartBody relies on this once bytes have gone to a sink other than memory.
int WebGetRequest_SetBodyRestarts(WebGetRequest *request, int on) {
    WEBGETREQUEST_CHECK(request);
    request->BodyRestarts = on != 0;
    return 1;
}

int WebGetRequest_SetHeaderCallback(WebGetRequest *request, void *context, WebGetStepFunction fn) {
    WEBGETREQUEST_CHECK(request);
    request->HeaderFunction = fn;
    request->HeaderContext = context;
    return 1;
}

int WebGetRequest_SetCompleteCallback(WebGetRequest *request, void *context,
                                      WebGetStepFunction fn) {
    WEBGETREQUEST_CHECK(request);
    request->CompleteFunction = fn;
    request->CompleteContext = context;
    return 1;
}

int WebGetRequest_SetRedirectCallback(WebGetRequest *request, void *context,
                                      WebGetRedirectFunction fn) {
    WEBGETREQUEST_CHECK(request);
    request->RedirectFunction = fn;
    request->RedirectContext = context;
    return 1;
}

int WebGetRequest_SetDoneCallback(WebGetRequest *request, void *context, WebGetDoneFunction fn) {
    WEBGETREQUEST_CHECK(request);
    request->DoneFunction = fn;
    request->DoneContext = context;
    return 1;
}

// Having no callback is not an error, and the result is 1 either way.
int WebGetRequest_CallDoneCallback(WebGetRequest *request) {
    WEBGETREQUEST_CHECK(request);
    if (request->DoneFunction != NULL)
        request->DoneFunction(request, request->DoneContext);
    return 1;
}

// ---------------------------------------------------------------------------
// Results

int WebGetRequest_GetStatusCode(WebGetRequest *request, int32_t *code) {
    WEBGETREQUEST_CHECK(request);
    *code = request->StatusCode;
    return 1;
}

int WebGetRequest_GetResponseVersion(WebGetRequest *request, double *version) {
    WEBGETREQUEST_CHECK(request);
    *version = request->ResponseVersion;
    return 1;
}

int WebGetRequest_GetContentLength(WebGetRequest *request, int64_t *length) {
    WEBGETREQUEST_CHECK(request);
    *length = request->HasContentLength ? request->ContentLength : 0;
    // The result separates an announced length of 0 from no announcement at all, which both store
    // 0.
    return request->HasContentLength != 0;
}

int WebGetRequest_GetContentGzip(WebGetRequest *request, int *flag) {
    WEBGETREQUEST_CHECK(request);
    *flag = (int)request->Gzip;
    return 1;
}

int WebGetRequest_GetBody(WebGetRequest *request, const uint8_t **data, int64_t *size) {
    WEBGETREQUEST_CHECK(request);
    // An empty body still gets a real one-byte block, so the caller never receives NULL. Its
    // capacity is recorded because MEMORY_FREE is given the allocated size. The pointer holds
    // until the body grows or is freed.
    if (request->Body == NULL) {
        request->Body = (uint8_t *)MEMORY_ALLOC(1, MEMORY_HEAP);
        request->BodyCapacity = 1;
        request->BodySize = 0;
    }
    *data = request->Body;
    *size = request->BodySize;
    return 1;
}

int WebGetRequest_GetBodyCapacity(WebGetRequest *request, int64_t *capacity) {
    WEBGETREQUEST_CHECK(request);
    *capacity = request->BodyCapacity;
    return 1;
}

int WebGetRequest_FreeBody(WebGetRequest *request) {
    WEBGETREQUEST_CHECK(request);
    // The size given back is the capacity, not BodySize: the block is usually larger than what has
    // been filled.
    if (request->Body != NULL)
        MEMORY_FREE(request->Body, request->BodyCapacity, MEMORY_HEAP);
    request->Body = NULL;
    request->BodyCapacity = 0;
    request->BodySize = 0;
    return 1;
}

int WebGetRequest_GetBodyReceived(WebGetRequest *request, int64_t *bytes) {
    WEBGETREQUEST_CHECK(request);
    *bytes = request->BodyReceived;
    return 1;
}

// Counts what Deliver reported as consumed, including bytes of an error page that it dropped.
int WebGetRequest_GetBodyDelivered(WebGetRequest *request, int64_t *bytes) {
    WEBGETREQUEST_CHECK(request);
    *bytes = request->BodyDelivered;
    return 1;
}

// The position moves on as writes are queued, not as they land, so it can run ahead of what is
// really in the file.
int WebGetRequest_GetFilePosition(WebGetRequest *request, int64_t *position) {
    WEBGETREQUEST_CHECK(request);
    *position = request->WritePosition;
    return 1;
}

int WebGetRequest_GetResumeOffset(WebGetRequest *request, int64_t *offset) {
    WEBGETREQUEST_CHECK(request);
    *offset = request->ResumeOffset;
    return 1;
}

// Copies the name as it was stored, without the checks SafeFileName makes; a caller who wants the
// path actually used should ask GetTargetFile.
int WebGetRequest_GetContentDispositionName(WebGetRequest *request, char *out, int32_t size) {
    WEBGETREQUEST_CHECK(request);
    String_Copy(out, request->Disposition, size);
    return request->Disposition[0] != 0;
}

int WebGetRequest_GetResponseHeaderLength(WebGetRequest *request, int32_t *length) {
    WEBGETREQUEST_CHECK(request);
    *length = request->HeaderLength;
    return 1;
}

int WebGetRequest_GetKeepAlive(WebGetRequest *request) {
    WEBGETREQUEST_CHECK(request);
    return (int)request->KeepAlive;
}

int WebGetRequest_IsPartialContent(WebGetRequest *request) {
    WEBGETREQUEST_CHECK(request);
    // A 206 to a range we asked for had its Content-Range checked against
    // that range; servers (nginx) leave Accept-Ranges out of such answers,
    // and taking them as whole files would write the tail over the start.
    const int asked = request->RangeStart != 0 || request->RangeEnd != 0;
    return (request->AcceptRanges || asked) && request->StatusCode == 206;
}

int WebGetRequest_IsByteRangeMismatch(WebGetRequest *request) {
    WEBGETREQUEST_CHECK(request);
    return (int)request->RangeMismatch;
}

int WebGetRequest_IsChunked(WebGetRequest *request) {
    WEBGETREQUEST_CHECK(request);
    return (int)request->Chunked;
}

int WebGetRequest_IsChunkedComplete(WebGetRequest *request) {
    WEBGETREQUEST_CHECK(request);
    return request->Chunked && request->ChunkedComplete;
}

int WebGetRequest_GetPendingWriteBytes(WebGetRequest *request, int64_t *bytes) {
    CLASS_CHECK(request, WEBGETREQUEST_MAGIC);
    CLASS_CHECK_OUT(bytes);
    *bytes = __atomic_load_n(&request->PendingBytes, __ATOMIC_ACQUIRE);
    return 1;
}

int WebGetRequest_IsWriteBacklogFull(WebGetRequest *request) {
    // Keeps room for one more inflated piece: the backlog counts as full as soon as a further
    // WEBGETREQUEST_INFLATESIZE bytes would go past the limit. A sum exactly at the limit is still
    // accepted.
    return __atomic_load_n(&request->PendingBytes, __ATOMIC_ACQUIRE) + WEBGETREQUEST_INFLATESIZE >
           WEBGETREQUEST_WRITEBACKLOG;
}

int WebGetRequest_HasPendingWrites(WebGetRequest *request) {
    WEBGETREQUEST_CHECK(request);
    return __atomic_load_n(&request->PendingWrites, __ATOMIC_ACQUIRE) > 0;
}

int WebGetRequest_ExpectsBody(WebGetRequest *request) {
    WEBGETREQUEST_CHECK(request);
    int32_t status = request->StatusCode;
    // In HTTP an answer to HEAD, and one with a 1xx, 204 or 304 status, has no body even if its
    // header gives a length. Waiting for one would stall the connection.
    return request->Method != WEBGET_METHOD_HEAD && !(status >= 100 && status < 200) &&
           status != 204 && status != 304;
}

// ---------------------------------------------------------------------------
// Phases and errors

int WebGetRequest_SetPhase(WebGetRequest *request, uint32_t phase) {
    WEBGETREQUEST_CHECK(request);
    uint32_t old = __atomic_load_n(&request->Phase, __ATOMIC_ACQUIRE);
    // Setting the current phase again does nothing, so the phase keeps its start time and the
    // changed flag is not raised.
    if (old == phase)
        return 0;
    double now = Time_GetTickSeconds();
    // Prints how long the old phase lasted, so PhaseStart may be replaced only after this.
    TRACE_PRINT(&request->Trace, 0, "Phase change - %s > %s (%.2f)", WebGet_GetStateName(old),
                WebGet_GetStateName(phase), now - request->PhaseStart);
    request->PhaseStart = now;
    // Pairs with the acquire loads in the getters: a thread that sees the new phase also sees what
    // was written to the request before it.
    __atomic_store_n(&request->Phase, phase, __ATOMIC_RELEASE);
    request->PhaseChanged = 1;
    return 1;
}

// No phase-change line and no flag: the request has not started anything.
int WebGetRequest_EnterQueue(WebGetRequest *request) {
    WEBGETREQUEST_CHECK(request);
    __atomic_store_n(&request->Phase, (uint32_t)WEBGET_PHASE_IDLE, __ATOMIC_RELEASE);
    return 1;
}

int WebGetRequest_GetPhase(WebGetRequest *request, uint32_t *phase) {
    WEBGETREQUEST_CHECK(request);
    *phase = __atomic_load_n(&request->Phase, __ATOMIC_ACQUIRE);
    return 1;
}

// The flag stays raised until a caller clears it here; reading it does not reset it.
int WebGetRequest_SetPhaseChanged(WebGetRequest *request, int changed) {
    WEBGETREQUEST_CHECK(request);
    request->PhaseChanged = changed != 0;
    return 1;
}

int WebGetRequest_GetPhaseChanged(WebGetRequest *request) {
    WEBGETREQUEST_CHECK(request);
    return (int)request->PhaseChanged;
}

int WebGetRequest_IsIdle(WebGetRequest *request) {
    WEBGETREQUEST_CHECK(request);
    return __atomic_load_n(&request->Phase, __ATOMIC_ACQUIRE) == WEBGET_PHASE_IDLE;
}

int WebGetRequest_IsDone(WebGetRequest *request) {
    WEBGETREQUEST_CHECK(request);
    return __atomic_load_n(&request->Phase, __ATOMIC_ACQUIRE) == WEBGET_PHASE_DONE;
}

int WebGetRequest_GetError(WebGetRequest *request, uint32_t *errorCode, uint32_t *errorCodeEx) {
    WEBGETREQUEST_CHECK(request);
    // A write completion on another thread may be storing an error just now. Under the lock the
    // code and its detail are read as a pair that belongs together.
    CriticalSection_Enter(request->Lock);
    uint32_t code = request->ErrorCode, extension = request->ErrorCodeEx;
    CriticalSection_Leave(request->Lock);
    if (errorCode != NULL)
        *errorCode = code;
    if (errorCodeEx != NULL)
        *errorCodeEx = extension;
    return code != 0;
}

// Overwrites whatever is stored, and 0, 0 clears it. This differs from the write completions,
// which leave an earlier error in place.
int WebGetRequest_SetError(WebGetRequest *request, uint32_t errorCode, uint32_t errorCodeEx) {
    WEBGETREQUEST_CHECK(request);
    CriticalSection_Enter(request->Lock);
    request->ErrorCode = errorCode;
    request->ErrorCodeEx = errorCodeEx;
    CriticalSection_Leave(request->Lock);
    return 1;
}

int WebGetRequest_IsSuccessful(WebGetRequest *request) {
    WEBGETREQUEST_CHECK(request);
    // Needs the final phase, no error, a 2xx status and a range that fits. A 206 whose bytes do
    // not continue the local file is thus no success, though its status alone would pass.
    return WebGetRequest_IsDone(request) && !WebGetRequest_GetError(request, NULL, NULL) &&
           request->StatusCode >= 200 && request->StatusCode <= 299 && !request->RangeMismatch;
}

// What one answer's header said about its body.
void WebGetRequest_ClearFraming(WebGetRequest *request) {
    // Clears what one header set, so that the next answer on the same request, after a redirect
    // for instance, is not read with the old length or chunk state.
    request->ContentLength = 0;
    request->HasContentLength = 0;
    request->Chunked = 0;
    request->ChunkRemaining = 0;
    request->ChunkLastSize = -1;
    request->ChunkedComplete = 0;
    request->TrailerLength = 0;
    request->AcceptRanges = 0;
    request->RangeMismatch = 0;
    request->Gzip = 0;
    request->TransferGzip = 0;
    request->Disposition[0] = 0;
}

void WebGetRequest_StopInflation(WebGetRequest *request) {
    // The flag guards inflateEnd, which must run only on a stream that was initialised. It also
    // makes a second call of this function harmless.
    if (request->Inflating)
        inflateEnd(&request->Inflater);
    request->Inflating = 0;
    request->MemberTookInput = 0;
    MemoryStream_Clear(request->InflateBuffer);
}

// Prepares the request for a new answer but keeps what the caller set: URL, method, headers,
// cookies, range and callbacks. The in-memory body is not touched either; FreeBody drops that.
int WebGetRequest_ResetResponse(WebGetRequest *request) {
    WEBGETREQUEST_CHECK(request);
    uint32_t ignored = 0, ignoredEx = 0;
    // Any error of this close belongs to the answer being thrown away, so it goes into variables
    // nobody reads, and the stored error is cleared at the end.
    WebGetRequest_CloseOutputFile(request, &ignored, &ignoredEx);
    WebGetRequest_StopInflation(request);
    WebGetRequest_ClearFraming(request);
    request->StatusCode = 0;
    request->HeaderLength = 0;
    request->ReturnedFirst = 0;
    request->ReturnedLast = 0;
    request->BodyReceived = 0;
    request->BodyDelivered = 0;
    request->ResumeOffset = 0;
    request->WritePosition = 0;
    request->FileStarted = 0;
    request->RedirectCount = 0;
    WebGetRequest_SetError(request, 0, 0);
    return 1;
}

int WebGetRequest_CanRestartBody(WebGetRequest *request) {
    WEBGETREQUEST_CHECK(request);
    // A restart is possible while nothing has been delivered, with the memory sink, or when the
    // callback's owner has allowed it. The file sink gets no exception of its own here: after its
    // first bytes it needs BodyRestarts too.
    return request->BodyDelivered == 0 || request->DataFunction == WebGetRequest_DataToMemory ||
           request->BodyRestarts;
}

// Goes further than ResetResponse: the range is dropped and the version and keep-alive return to
// the values Create gives them. The phase is stored directly, so no change is traced or flagged.
int WebGetRequest_Reset(WebGetRequest *request) {
    WebGetRequest_ResetResponse(request);
    request->RangeStart = 0;
    request->RangeEnd = 0;
    request->ResponseVersion = 1.0;
    request->KeepAlive = 1;
    __atomic_store_n(&request->Phase, (uint32_t)WEBGET_PHASE_IDLE, __ATOMIC_RELEASE);
    return 1;
}

// ---------------------------------------------------------------------------
// Delivery and sinks

static int WebGetRequest_Fail(uint32_t *errorCode, uint32_t *errorCodeEx, uint32_t code,
                              uint32_t extension) {
    *errorCode = code;
    *errorCodeEx = extension;
    return 0;
}

// Grows the in-memory body to hold needed bytes: the announced length when
// it holds them (at most the first-reservation cap), else whole MiB, one
// and a half times the MiB needed.
static int WebGetRequest_ReserveBody(WebGetRequest *request, int64_t needed) {
    if (needed <= request->BodyCapacity)
        return 1;
    // Refused before anything is allocated, so the body gathered so far stays intact and readable.
    if (needed > WEBGETREQUEST_MEMORYLIMIT)
        return 0;
    int64_t capacity = 0;
    // The announced length is used only while it still covers the need. With 300 bytes announced
    // and 100 needed, 300 are reserved at once and the rest arrives without another copy, provided
    // the cap is not lower.
    if (request->HasContentLength && needed <= request->ContentLength)
        capacity = request->ContentLength < WEBGETREQUEST_FIRSTRESERVE ? request->ContentLength
                                                                       : WEBGETREQUEST_FIRSTRESERVE;
    if (capacity < needed) {
        // Rounds up to whole MiB, then adds half, rounded down. A need of 100 bytes gives 1 MiB,
        // and 2.5 MiB counts as 3 and gives 4. The result is never below the need, and growing by
        // a share keeps the number of copies small.
        int64_t mib = (needed + WEBGETREQUEST_MIB - 1) / WEBGETREQUEST_MIB;
        capacity = mib * 3 / 2 * WEBGETREQUEST_MIB;
        // The cut cannot make the block too small, because a need above this limit was turned away
        // at the start.
        if (capacity > WEBGETREQUEST_MEMORYLIMIT)
            capacity = WEBGETREQUEST_MEMORYLIMIT;
    }
    uint8_t *body = (uint8_t *)MEMORY_ALLOC(capacity, MEMORY_HEAP);
    if (request->Body != NULL) {
        // Only the filled part is copied. The old block is freed afterwards, which makes pointers
        // handed out by GetBody invalid.
        memcpy(body, request->Body, (size_t)request->BodySize);
        MEMORY_FREE(request->Body, request->BodyCapacity, MEMORY_HEAP);
    }
    request->Body = body;
    request->BodyCapacity = capacity;
    return 1;
}

static int WebGetRequest_AppendBody(WebGetRequest *request, const uint8_t *data, uint32_t size) {
    if (!WebGetRequest_ReserveBody(request, request->BodySize + size))
        return 0;
    memcpy(request->Body + request->BodySize, data, size);
    request->BodySize += size;
    return 1;
}

static int WebGetRequest_DataToMemory(WebGetRequest *request, void *context, const uint8_t *data,
                                      uint32_t size, uint32_t *consumed, uint32_t *errorCode,
                                      uint32_t *errorCodeEx) {
    (void)context;
    // The piece is stored whole or not at all, so on failure BodySize still describes complete
    // data.
    if (!WebGetRequest_AppendBody(request, data, size)) {
        TRACE_PRINT(&request->Trace, TRACE_ALWAYS, "Body too large for memory [%I64d]",
                    request->BodySize + size);
        return WebGetRequest_Fail(errorCode, errorCodeEx, WEBGET_ERROR_SIZELIMIT, 0);
    }
    *consumed = size;
    return 1;
}

// Offers bytes to the sink and reports through consumed how many were dealt with. That can be
// fewer than size, because of the limit or because the sink took less, so the caller has to keep
// the rest and offer it again.
int WebGetRequest_Deliver(WebGetRequest *request, const uint8_t *data, uint32_t size,
                          uint32_t *consumed, uint32_t *errorCode, uint32_t *errorCodeEx) {
    *consumed = 0;
    if (size == 0)
        return 1;
    if (request->BodySizeLimit > 0) {
        int64_t room = request->BodySizeLimit - request->BodyDelivered;
        // The error comes only when more data follows a full body. With a limit of 1000, 900
        // delivered and 300 offered, 100 go through; the next call finds no room and fails. A body
        // of exactly 1000 bytes passes.
        if (room <= 0) {
            TRACE_PRINT(&request->Trace, TRACE_ALWAYS, "Body size limit reached [%d]",
                        request->BodySizeLimit);
            return WebGetRequest_Fail(errorCode, errorCodeEx, WEBGET_ERROR_SIZELIMIT, 0);
        }
        if ((int64_t)size > room)
            size = (uint32_t)room;
    }
    uint32_t taken = 0;
    // Only a 2xx body reaches the sink. The text of an error page therefore never lands in the
    // output file or in the caller's callback.
    if (request->StatusCode >= 200 && request->StatusCode <= 299) {
        if (request->DataFunction == NULL)
            taken = size;
        else if (!request->DataFunction(request, request->DataContext, data, size, &taken,
                                        errorCode, errorCodeEx))
            return 0;
        // A callback that reports more than it was offered must not move the caller past the end
        // of its data.
        if (taken > size)
            taken = size;
    } else {
        // An error page is kept for reading, up to a size; the rest is read
        // and dropped.
        int64_t room = WEBGETREQUEST_ERRORBODYLIMIT - request->BodySize;
        // Takes the smaller of the piece and the room left, with 0 once the page has reached its
        // cap. BodySize can already be above the cap if an earlier body is still held, hence the
        // test for a negative room.
        uint32_t keep = room <= 0 ? 0 : ((int64_t)size < room ? size : (uint32_t)room);
        if (keep > 0)
            WebGetRequest_AppendBody(request, data, keep);
        // Dropped bytes count as consumed, so the answer can be read to its end.
        taken = size;
    }
    request->BodyDelivered += taken;
    *consumed = taken;
    return 1;
}

// The last path component of name when it is a plain file name: not
// empty, ".", "..", and without control characters or ':'.
static int WebGetRequest_SafeFileName(const char *name, char *out, int32_t size) {
    const char *last = name;
    // Both kinds of separator count, on any platform: "a/b\c.txt" gives "c.txt". A name ending in
    // a separator leaves an empty component, which is refused below.
    for (const char *p = name; *p != 0; p++)
        if (*p == '/' || *p == '\\')
            last = p + 1;
    if (last[0] == 0 || String_Equals(last, ".") || String_Equals(last, ".."))
        return 0;
    for (const char *p = last; *p != 0; p++)
        if ((unsigned char)*p < 0x20 || *p == 0x7f || *p == ':')
            return 0;
    // The copied length differs from the full one when the name did not fit. A cut name is
    // refused, since it could name a different file.
    return String_Copy(out, last, size) == String_Length(last);
}

// The path the body goes to: the output path, or a folder (empty, or
// ending in a separator) with the server's or the URL's file name.
static int WebGetRequest_GetTargetPath(WebGetRequest *request, char *path, int32_t size) {
    int32_t length = String_Length(request->OutputPath);
    char last = length > 0 ? request->OutputPath[length - 1] : 0;
    // A path that does not end in a separator is taken as the full file path, and the names from
    // the server and the URL are not looked at.
    if (length > 0 && last != '/' && last != '\\')
        return String_Copy(path, request->OutputPath, size) == length;
    char name[WEBGETREQUEST_FILENAMESIZE];
    // The name from Content-Disposition goes first, the one from the URL is used when that is
    // missing or unusable. An output path of "out/" with "a.zip" gives "out/a.zip".
    if (!WebGetRequest_SafeFileName(request->Disposition, name, sizeof(name)) &&
        !WebGetRequest_SafeFileName(request->FileName, name, sizeof(name)))
        return 0;
    String_Copy(path, request->OutputPath, size);
    return String_Append(path, name, size) == String_Length(name);
}

// Shows in advance which path the file sink would open. Before the header has been read, only the
// URL can supply a name for a folder path, so the result may change later.
int WebGetRequest_GetTargetFile(WebGetRequest *request, char *out, int32_t size) {
    WEBGETREQUEST_CHECK(request);
    if (WebGetRequest_GetTargetPath(request, out, size))
        return 1;
    if (size > 0)
        out[0] = 0;
    return 0;
}

// Runs on the first bytes of a body, when the status, range and file name of the answer are known.
// FileStarted is set at the very end, so after a failure here CloseOutputFile finds no started
// file to finish.
static int WebGetRequest_StartFile(WebGetRequest *request, uint32_t *errorCode,
                                   uint32_t *errorCodeEx) {
    char path[WEBGETREQUEST_FILENAMESIZE];
    if (!WebGetRequest_GetTargetPath(request, path, sizeof(path))) {
        TRACE_PRINT(&request->Trace, TRACE_ALWAYS, "No usable file name [%s][%s]",
                    request->Disposition, request->FileName);
        return WebGetRequest_Fail(errorCode, errorCodeEx, WEBGET_ERROR_OS,
                                  WEBGETREQUEST_ERROR_INVALIDPARAMETER);
    }
    int64_t offset = 0;
    uint32_t flags = FILE_WRITE;
    // Both are needed: a server may answer a resume with a full 200, and that body has to be
    // written from offset 0.
    if (request->Resume && WebGetRequest_IsPartialContent(request)) {
        File_GetPathSize(path, &offset);
        // Bytes that do not continue the file exactly would land at the
        // wrong offset.
        if (request->ReturnedFirst != offset) {
            TRACE_PRINT(&request->Trace, TRACE_ALWAYS,
                        "Resume offset mismatch [%s][%I64d != %I64d]", path, request->ReturnedFirst,
                        offset);
            request->RangeMismatch = 1;
            return WebGetRequest_Fail(errorCode, errorCodeEx, WEBGET_ERROR_BADBYTERANGE, 0);
        }
        if (offset > 0) {
            // Positioned writes, never O_APPEND: pieces finish in any order.
            flags = FILE_READ | FILE_WRITE;
            TRACE_PRINT(&request->Trace, 0, "Existing file being resumed [%s][%I64d]", path,
                        offset);
        } else {
            TRACE_PRINT(&request->Trace, 0, "New file being created [%s][%I64d]", path, offset);
        }
    }
    request->ResumeOffset = offset;
    request->WritePosition = offset;
    TRACE_PRINT(&request->Trace, 0, "Start file [%s] [S:%I64dk] [E:%I64dk] [P:%I64dk]", path,
                (int64_t)request->RangeStart / 1024, (int64_t)request->RangeEnd / 1024,
                offset / 1024);
    uint32_t osError = 0;
    if (!AsyncFile_Open(request->File, path, flags, &osError)) {
        TRACE_PRINT(&request->Trace, TRACE_ALWAYS, "Unable to open file [%s]", path);
        return WebGetRequest_Fail(errorCode, errorCodeEx, WEBGET_ERROR_OS, osError);
    }
    char modified[1024];
    double time = 0;
    // Cleared first, so that an answer without a usable Last-Modified does not take over the time
    // of an earlier file.
    request->HasModifiedTime = 0;
    if (WebGet_HeaderGetValue(request->ResponseHeaders, "Last-Modified", modified,
                              sizeof(modified)) &&
        Time_ParseDate(modified, &time)) {
        request->HasModifiedTime = 1;
        request->ModifiedTime = time;
    }
    request->FileStarted = 1;
    return 1;
}

// Sets the modification time and closes; under the request lock, once the
// last write has landed (a later write would move the time again).
static void WebGetRequest_EndFileLocked(WebGetRequest *request) {
    if (request->HasModifiedTime && AsyncFile_IsOpen(request->File)) {
        uint32_t osError = 0;
        // If the time cannot be set, that becomes the request's error only when there is none yet:
        // the first failure says more than what follows from it.
        if (!AsyncFile_SetModifiedTime(request->File, &osError, request->ModifiedTime) &&
            request->ErrorCode == 0) {
            request->ErrorCode = WEBGET_ERROR_OS;
            request->ErrorCodeEx = osError;
        }
    }
    request->HasModifiedTime = 0;
    request->FileEndPending = 0;
    if (AsyncFile_IsOpen(request->File))
        AsyncFile_Close(request->File);
}

#define WEBGETREQUEST_WRITEGRAIN 65536  // write records are sized in these steps

static void WebGetRequest_FreeWrite(WebGetWrite *write) {
    if (write != NULL)
        MEMORY_FREE(write, sizeof(WebGetWrite) + write->Capacity, MEMORY_HEAP);
}

// A record for length bytes: the spare one when it is large enough. The
// heap zero-fills and wipes every block, which for a record per write of up
// to 1 MiB cost more than the copy into it.
static WebGetWrite *WebGetRequest_TakeWrite(WebGetRequest *request, uint32_t length) {
    // The exchange empties the slot in one step, so a completion on another thread can put its
    // record there at the same time and no record gets two owners.
    WebGetWrite *write = __atomic_exchange_n(&request->SpareWrite, NULL, __ATOMIC_ACQ_REL);
    if (write != NULL && write->Capacity >= length)
        return write;
    // A spare that is too small is freed, not put back. The larger record allocated next can
    // become the spare once its write lands.
    WebGetRequest_FreeWrite(write);
    // Rounds up to whole steps, which makes a record fit later writes of similar size. A length of
    // 70000 takes 2 steps, so 131072 bytes; exactly 65536 takes one.
    uint32_t capacity = (length + WEBGETREQUEST_WRITEGRAIN - 1) / WEBGETREQUEST_WRITEGRAIN *
                        WEBGETREQUEST_WRITEGRAIN;
    write = (WebGetWrite *)MEMORY_ALLOC(sizeof(WebGetWrite) + capacity, MEMORY_HEAP);
    write->Capacity = capacity;
    return write;
}

// A landed write's record becomes the spare, unless one is kept already.
static void WebGetRequest_KeepWrite(WebGetRequest *request, WebGetWrite *write) {
    // The record is stored only if the slot is empty at that moment; otherwise it is freed, so at
    // most one is kept. After this call the caller may no longer touch the record in either case.
    WebGetWrite *none = NULL;
    if (!__atomic_compare_exchange_n(&request->SpareWrite, &none, write, 0, __ATOMIC_ACQ_REL,
                                     __ATOMIC_ACQUIRE))
        WebGetRequest_FreeWrite(write);
}

static void WebGetRequest_WriteDone(AsyncFile *file, void *context, uint32_t offsetLow,
                                    uint32_t offsetHigh, void *buffer, uint32_t transferred,
                                    uint32_t error) {
    (void)file;
    (void)offsetLow;
    (void)offsetHigh;
    (void)buffer;
    (void)transferred;
    // What is needed later is copied out first, because KeepWrite below may free the record or let
    // another thread reuse it at once.
    WebGetWrite *write = (WebGetWrite *)context;
    WebGetRequest *request = write->Request;
    uint32_t owner = write->OwnerThread;
    int64_t length = write->Length;
    WebGetRequest_KeepWrite(request, write);
    __atomic_sub_fetch(&request->PendingBytes, length, __ATOMIC_ACQ_REL);
    CriticalSection_Enter(request->Lock);
    // Writes can fail one after another, for example on a full disk; only the first failure is
    // kept.
    if (error != 0 && request->ErrorCode == 0) {
        request->ErrorCode = WEBGET_ERROR_OS;
        request->ErrorCodeEx = error;
    }
    // Counted under the same lock in which CloseOutputFile checks the count and sets
    // FileEndPending. Either that call sees no writes left and closes the file, or the last
    // completion sees the flag and does it.
    int last = __atomic_sub_fetch(&request->PendingWrites, 1, __ATOMIC_ACQ_REL) == 0;
    if (last && request->FileEndPending)
        WebGetRequest_EndFileLocked(request);
    CriticalSection_Leave(request->Lock);
    // May destroy the request and its lock, so it comes after leaving the lock, and only locals
    // are used from here on.
    Class_Release(&request);
    // The body step waits for the writes to land before it takes more.
    if (last)
        Thread_Wake(owner);
}

static int WebGetRequest_DataToFile(WebGetRequest *request, void *context, const uint8_t *data,
                                    uint32_t size, uint32_t *consumed, uint32_t *errorCode,
                                    uint32_t *errorCodeEx) {
    (void)context;
    // The file is opened with the first bytes, so an answer without a body creates no file through
    // this sink.
    if (!request->FileStarted && !WebGetRequest_StartFile(request, errorCode, errorCodeEx))
        return 0;
    // What arrived goes as one write: writes of one file on several
    // workers at once only queue on the file's lock.
    for (uint32_t done = 0; done < size;) {
        uint32_t length = size - done;
        // Anything above one piece is split, and each part gets its own record and file position,
        // so the order in which they land does not matter.
        if (length > WEBGETREQUEST_WRITEPIECE)
            length = WEBGETREQUEST_WRITEPIECE;
        WebGetWrite *write = WebGetRequest_TakeWrite(request, length);
        // The reference keeps the request alive until WriteDone releases it, even if the caller
        // deletes the request in the meantime.
        write->Request = (WebGetRequest *)Class_Retain(request);
        write->OwnerThread = Thread_GetCurrentId();
        write->Length = length;
        // The bytes sit right behind the record in the same block, so one allocation and one free
        // cover both. They are copied because the caller's buffer may be reused before the write
        // runs.
        uint8_t *bytes = (uint8_t *)(write + 1);
        memcpy(bytes, data + done, length);
        // Both counters go up before the write is queued, since its completion may run on another
        // thread before AsyncFile_Write returns. Counting afterwards could let the count pass
        // through zero too early.
        __atomic_add_fetch(&request->PendingBytes, (int64_t)length, __ATOMIC_ACQ_REL);
        __atomic_add_fetch(&request->PendingWrites, 1, __ATOMIC_ACQ_REL);
        AsyncFile_Write(request->File, bytes, request->WritePosition, length, write,
                        WebGetRequest_WriteDone);
        // Uses the local length: the record belongs to the completion once the write is queued and
        // must not be read here.
        request->WritePosition += length;
        done += length;
    }
    *consumed = size;
    return 1;
}

int WebGetRequest_CloseOutputFile(WebGetRequest *request, uint32_t *errorCode,
                                  uint32_t *errorCodeEx) {
    // Ends the output without waiting. With writes still queued, the last completion sets the time
    // and closes the file; an error of such a write is not in this result and shows up later
    // through GetError.
    CriticalSection_Enter(request->Lock);
    if (request->FileStarted) {
        if (__atomic_load_n(&request->PendingWrites, __ATOMIC_ACQUIRE) > 0)
            request->FileEndPending = 1;
        else
            WebGetRequest_EndFileLocked(request);
    }
    // A second call then finds nothing to end, and a body that follows opens its file anew through
    // StartFile.
    request->FileStarted = 0;
    uint32_t code = request->ErrorCode, extension = request->ErrorCodeEx;
    CriticalSection_Leave(request->Lock);
    // Only an OS error makes the close fail. Another stored error still gives 1 here and is left
    // for GetError, and the outputs are written only on failure.
    if (code == WEBGET_ERROR_OS)
        return WebGetRequest_Fail(errorCode, errorCodeEx, code, extension);
    return 1;
}
