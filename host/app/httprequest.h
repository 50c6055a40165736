// httprequest.h - HttpRequest: page script's download of one URL into memory
// or into a file over a connection of its own, with caching by modification
// date and an optional validation step in which script decides whether the
// download stays. A file download goes to "<file>.partial" and is moved
// over the file when it completes; the file then carries the answer's
// Last-Modified time, which the next start with the cache on sends as
// If-Modified-Since (a 304 leaves the file as it is).
//
// Events (class "HttpRequest", the instance as sender): "Start",
// "HeaderDone" {"httpCode":n}, "Validate", "Complete"
// {"httpCode":n,"errorCode":n,"errorCodeEx":n}. Failures end in "Complete":
// 400 busy or no URL, 403 the URL cannot be built, 963 not validated, 964
// a file operation failed, 956 aborted, 954 the byte range not answered.
//
// Owner: its creator (reference counted); "ORB.HttpRequest" is its script
// side. Threads: main thread only; the HTTP work runs on the I/O workers
// behind the connection, which the owner pumps with HttpRequest_Process.
// While a request runs, what it reads (URL, file name, post data, range)
// cannot change.
#pragma once

#include <stdint.h>

#define HTTPREQUEST_MAGIC 0xc9baa715u
#define HTTPREQUEST_URLSIZE 2048
#define HTTPREQUEST_FILENAMESIZE 320
#define HTTPREQUEST_FILETRIES 20
#define HTTPREQUEST_POSTLIMIT (64 * 1024 * 1024)  // the most post data script may append

enum HttpRequestState {
    HTTPREQUEST_STATE_IDLE = 0,               // start begins a request
    HTTPREQUEST_STATE_RUNNING = 1,            // each process step pumps the connection
    HTTPREQUEST_STATE_WAITFORVALIDATION = 2,  // done; waits for validate
};

typedef struct HttpRequest HttpRequest;

int HttpRequest_Create(HttpRequest **out);
// Drops a running request; with clean-up on also erases the file and its
// partial file. Clears *request.
int HttpRequest_Delete(HttpRequest **request);

int HttpRequest_SetUseCache(HttpRequest *request, int on);
int HttpRequest_GetUseCache(HttpRequest *request);
int HttpRequest_SetValidate(HttpRequest *request, int on);
int HttpRequest_GetValidate(HttpRequest *request);
int HttpRequest_SetCleanup(HttpRequest *request, int on);
int HttpRequest_GetCleanup(HttpRequest *request);
int HttpRequest_SetType(HttpRequest *request, int32_t method);  // 1 GET .. 8 CONNECT
int32_t HttpRequest_GetType(HttpRequest *request);
int HttpRequest_SetLimitBodySize(HttpRequest *request, int32_t bytes);  // 0: none
int32_t HttpRequest_GetLimitBodySize(HttpRequest *request);
int HttpRequest_SetTimeout(HttpRequest *request, int32_t seconds);  // above 0
int32_t HttpRequest_GetTimeout(HttpRequest *request);
// Refused while not idle, and when too long.
int HttpRequest_SetUrl(HttpRequest *request, const char *url);
int HttpRequest_GetUrl(HttpRequest *request, char *out, int32_t capacity);
int HttpRequest_SetFileName(HttpRequest *request, const char *name);  // "": into memory
int HttpRequest_GetFileName(HttpRequest *request, char *out, int32_t capacity);
int HttpRequest_SetByteRange(HttpRequest *request, int64_t start,
                             int64_t end);  // end 0: to the end
int HttpRequest_ClearPostData(HttpRequest *request);
int HttpRequest_AppendPostData(HttpRequest *request, const void *data, int32_t length);
// A request header (replacing one of that name). A name holding CR, LF,
// NUL or ':', an empty name, or a value holding CR, LF or NUL is refused:
// either would add lines of script's own to the request.
int HttpRequest_SetHeaderValue(HttpRequest *request, const char *name, const char *value);
// The value of that line of the outgoing header block.
int HttpRequest_GetHeaderValue(HttpRequest *request, const char *name, char *out, int32_t capacity);
int HttpRequest_HeaderExists(HttpRequest *request, const char *name);  // in the answer
// A slice of the outgoing header block or of the in-memory body: an offset
// at or past the end fails; the length is cut to what remains.
int HttpRequest_GetHeader(HttpRequest *request, int64_t offset, int32_t length,
                          const uint8_t **bytes, int32_t *count);
int HttpRequest_GetBody(HttpRequest *request, int64_t offset, int32_t length, const uint8_t **bytes,
                        int32_t *count);

int32_t HttpRequest_GetHttpCode(HttpRequest *request);
int64_t HttpRequest_GetContentLength(HttpRequest *request);
int64_t HttpRequest_GetFilePosition(HttpRequest *request);
int32_t HttpRequest_GetHeaderSize(HttpRequest *request);
int64_t HttpRequest_GetBodySize(HttpRequest *request);
int32_t HttpRequest_GetState(HttpRequest *request);

// 1 when the request was queued; busy or without URL: "Complete" with 400.
int HttpRequest_Start(HttpRequest *request);
int HttpRequest_Process(HttpRequest *request);  // each main tick
// Not idle: the request dropped, "Complete" with 0, 956, 0.
int HttpRequest_Abort(HttpRequest *request);
// Idle only: forgets the answer, byte range, headers and cookies.
int HttpRequest_Reset(HttpRequest *request);
// Only while waiting for validation; refused without effect otherwise.
int HttpRequest_Validate(HttpRequest *request, int successful);
// Pumps until the request no longer runs, waiting for a wake-up between
// pumps. A URL of this process's own skin web server is refused at once:
// the main thread that would answer it is the one waiting.
int HttpRequest_WaitForRequest(HttpRequest *request);

// Where this process's own web server answers ("http://127.0.0.1:%d/"); 0
// when it does not listen. The skin application's by default; tests name
// another. NULL: the default.
typedef int (*HttpRequestOwnServerFunction)(char *out, int32_t size);
int HttpRequest_SetOwnServerFunction(HttpRequestOwnServerFunction function);

// "ORB.HttpRequest" in the host's class library.
int HttpRequest_RegisterClass(void);
int HttpRequest_UnregisterClass(void);
