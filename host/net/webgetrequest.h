// webgetrequest.h - one HTTP exchange of request and response, reusable.
//
// The owner fills in the URL, method, headers, body, byte range and where
// the body goes, hands the request to a connection and reads the results
// once it is "Done". The connection calls the response operations below as
// bytes arrive: the header parser, the body step (chunk decoding, gzip
// inflation, delivery to the sink) and the body end.
//
// Owner: its creator (reference counted); a connection and every
// outstanding file write hold references of their own. Post data is not
// copied. Threads: the owner's thread; file-write completions run on I/O
// workers and touch only the error pair, PendingWrites and the reference.
// Every operation answers 1 or 0; failures of the response operations set
// (errorCode, errorCodeEx) from the program-wide codes (webget-codes.h).
#pragma once

#include <stdint.h>

#include "net/webget-codes.h"

#define WEBGETREQUEST_MAGIC 0x7b2e40d1u
#define WEBGETREQUEST_URLSIZE 2048
#define WEBGETREQUEST_HOSTPORTSIZE 512
#define WEBGETREQUEST_FILENAMESIZE 260
#define WEBGETREQUEST_HEADERSIZE 8192
#define WEBGETREQUEST_HEADERLIMIT 8191  // a header this long or longer is refused
#define WEBGETREQUEST_REDIRECTLIMIT 4
#define WEBGETREQUEST_WRITEPIECE 1048576      // most bytes of one file write
#define WEBGETREQUEST_INFLATESIZE 1048576     // inflation output buffer
#define WEBGETREQUEST_WRITEBACKLOG 4194304    // most file-write bytes in flight while inflating
#define WEBGETREQUEST_FIRSTRESERVE 16777216   // largest first in-memory reservation
#define WEBGETREQUEST_ERRORBODYLIMIT 1048576  // body kept of a non-2xx answer
#define WEBGETREQUEST_MEMORYLIMIT 1073741824  // largest in-memory body
#define WEBGETREQUEST_CHUNKLINELIMIT 1024     // longest chunk-size line

typedef struct WebGetRequest WebGetRequest;
typedef struct WebGetConnection WebGetConnection;

typedef int (*WebGetDataFunction)(WebGetRequest *request, void *context, const uint8_t *data,
                                  uint32_t size, uint32_t *consumed, uint32_t *errorCode,
                                  uint32_t *errorCodeEx);
typedef int (*WebGetStepFunction)(WebGetRequest *request, void *context, uint32_t *errorCode,
                                  uint32_t *errorCodeEx);
typedef int (*WebGetRedirectFunction)(WebGetRequest *request, void *context, const char *newUrl);
typedef void (*WebGetDoneFunction)(WebGetRequest *request, void *context);

int WebGetRequest_Create(WebGetRequest **out);
int WebGetRequest_Delete(WebGetRequest **request);  // releases the caller's reference

// Completes the URL, expands the request's own macros ("{Cookie:name,value}"
// and "{Header:name,value}" set a cookie or a header and vanish) and the
// client's, and applies the redirect table.
int WebGetRequest_SetUrl(WebGetRequest *request, const char *url);
int WebGetRequest_GetUrl(WebGetRequest *request, char *out);  // WEBGETREQUEST_URLSIZE bytes
// The URL itself, valid until the URL changes (the connection's steps).
const char *WebGetRequest_PeekUrl(WebGetRequest *request);
int WebGetRequest_GetHostPort(WebGetRequest *request, char *out, int32_t size);
int WebGetRequest_SetMethod(WebGetRequest *request, uint32_t method);
int WebGetRequest_GetMethod(WebGetRequest *request, uint32_t *method);
int WebGetRequest_SetPostData(WebGetRequest *request, const void *data, uint32_t length);
int WebGetRequest_GetPostData(WebGetRequest *request, const void **data, uint32_t *length);
int WebGetRequest_SetByteRange(WebGetRequest *request, uint64_t start, uint64_t end);
int WebGetRequest_GetByteRange(WebGetRequest *request, uint64_t *start, uint64_t *end);
int WebGetRequest_SetOutputFile(WebGetRequest *request, const char *path);
int WebGetRequest_GetOutputFile(WebGetRequest *request, char *out);  // 320 bytes
// The file the body goes to: the output path, or for a folder the name
// chosen in it (the server's, else the URL's, cut to its last segment);
// 0 when no usable name is known yet.
int WebGetRequest_GetTargetFile(WebGetRequest *request, char *out, int32_t size);
int WebGetRequest_SetResume(WebGetRequest *request, int on);
int WebGetRequest_SetAcceptGzip(WebGetRequest *request, int on);
int WebGetRequest_DisableDecompression(WebGetRequest *request);
int WebGetRequest_GetDecompression(WebGetRequest *request, int *on);
int WebGetRequest_DisableAuthorize(WebGetRequest *request);
int WebGetRequest_GetAuthorize(WebGetRequest *request, int *on);
int WebGetRequest_SetBodySizeLimit(WebGetRequest *request, int32_t bytes);
int WebGetRequest_GetBodySizeLimit(WebGetRequest *request, int32_t *bytes);
int WebGetRequest_GetHttpVersion(WebGetRequest *request, double *version);
int WebGetRequest_GetRedirectLimit(WebGetRequest *request, int32_t *limit);
int WebGetRequest_GetRequestHeaders(WebGetRequest *request, char **buffer, int32_t *capacity);
int WebGetRequest_GetResponseHeaders(WebGetRequest *request, char **buffer, int32_t *capacity);
int WebGetRequest_ClearHeaders(WebGetRequest *request);

// Sinks and callbacks.
int WebGetRequest_SetDataToMemory(WebGetRequest *request);
int WebGetRequest_SetDataToFile(WebGetRequest *request);
int WebGetRequest_SetDataCallback(WebGetRequest *request, void *context, WebGetDataFunction fn);
// The owner's sink starts over at each answer's header (its header callback
// says so), so an answer cut after part of its body may be asked for again.
int WebGetRequest_SetBodyRestarts(WebGetRequest *request, int on);
int WebGetRequest_SetHeaderCallback(WebGetRequest *request, void *context, WebGetStepFunction fn);
int WebGetRequest_SetCompleteCallback(WebGetRequest *request, void *context, WebGetStepFunction fn);
int WebGetRequest_SetRedirectCallback(WebGetRequest *request, void *context,
                                      WebGetRedirectFunction fn);
int WebGetRequest_SetDoneCallback(WebGetRequest *request, void *context, WebGetDoneFunction fn);
int WebGetRequest_CallDoneCallback(WebGetRequest *request);

// Cookies.
int WebGetRequest_SetCookie(WebGetRequest *request, const char *name, const char *value,
                            const char *path, const char *domain, int secure);
int WebGetRequest_ClearCookies(WebGetRequest *request);
int32_t WebGetRequest_GetCookieCount(WebGetRequest *request);
// The jar's cookie at index (insertion order); out texts may be NULL.
int WebGetRequest_GetCookie(WebGetRequest *request, int32_t index, const char **name,
                            const char **value, const char **domain, int *secure);

// Results.
int WebGetRequest_GetStatusCode(WebGetRequest *request, int32_t *code);
int WebGetRequest_GetResponseVersion(WebGetRequest *request, double *version);
int WebGetRequest_GetContentLength(WebGetRequest *request, int64_t *length);
int WebGetRequest_GetContentGzip(WebGetRequest *request, int *flag);
int WebGetRequest_GetBody(WebGetRequest *request, const uint8_t **data, int64_t *size);
int WebGetRequest_GetBodyCapacity(WebGetRequest *request, int64_t *capacity);
int WebGetRequest_FreeBody(WebGetRequest *request);
int WebGetRequest_GetBodyReceived(WebGetRequest *request, int64_t *bytes);
int WebGetRequest_GetBodyDelivered(WebGetRequest *request, int64_t *bytes);
int WebGetRequest_GetFilePosition(WebGetRequest *request, int64_t *position);
int WebGetRequest_GetResumeOffset(WebGetRequest *request, int64_t *offset);
int WebGetRequest_GetContentDispositionName(WebGetRequest *request, char *out, int32_t size);
int WebGetRequest_GetResponseHeaderLength(WebGetRequest *request, int32_t *length);
int WebGetRequest_GetKeepAlive(WebGetRequest *request);
int WebGetRequest_IsPartialContent(WebGetRequest *request);
int WebGetRequest_IsByteRangeMismatch(WebGetRequest *request);
int WebGetRequest_IsChunked(WebGetRequest *request);
int WebGetRequest_IsChunkedComplete(WebGetRequest *request);
int WebGetRequest_HasPendingWrites(WebGetRequest *request);
// Bytes handed to file writes that have not landed yet.
int WebGetRequest_GetPendingWriteBytes(WebGetRequest *request, int64_t *bytes);
// 0 for answers that never carry a body: to HEAD, and 1xx, 204 and 304.
int WebGetRequest_ExpectsBody(WebGetRequest *request);

// State.
int WebGetRequest_SetPhase(WebGetRequest *request, uint32_t phase);
int WebGetRequest_GetPhase(WebGetRequest *request, uint32_t *phase);
int WebGetRequest_SetPhaseChanged(WebGetRequest *request, int changed);
int WebGetRequest_GetPhaseChanged(WebGetRequest *request);
int WebGetRequest_IsIdle(WebGetRequest *request);
int WebGetRequest_IsDone(WebGetRequest *request);
int WebGetRequest_IsSuccessful(WebGetRequest *request);
int WebGetRequest_GetError(WebGetRequest *request, uint32_t *errorCode, uint32_t *errorCodeEx);
int WebGetRequest_SetError(WebGetRequest *request, uint32_t errorCode, uint32_t errorCodeEx);
int WebGetRequest_ResetResponse(WebGetRequest *request);
// Whether the answer's body can start over from its first byte on another
// answer: nothing reached the owner's sink yet, or the sink is memory (built
// anew from the next header) or says it starts over.
int WebGetRequest_CanRestartBody(WebGetRequest *request);
int WebGetRequest_Reset(WebGetRequest *request);

// Tracing ("WebGetRequest" verbose, or forced).
int WebGetRequest_Print(WebGetRequest *request, const char *format, ...);
int WebGetRequest_PrintAlways(WebGetRequest *request, const char *format, ...);
int WebGetRequest_SetPrintForced(WebGetRequest *request, int on);
// The request's lines go through the connection's trace (and wherever that
// is routed); NULL: back to the developer log. The connection sets it when
// the request is queued and clears it when the request leaves.
int WebGetRequest_SetPrintToConnection(WebGetRequest *request, WebGetConnection *connection);

// The response side, called by the connection.
// Reset to "Idle" as the request joins a connection's queue.
int WebGetRequest_EnterQueue(WebGetRequest *request);
// The request line's target (URLSIZE bytes), written by the connection for
// each request it sends and read by the authentication that answers it.
int WebGetRequest_GetTarget(WebGetRequest *request, char **buffer, int32_t *capacity);
int WebGetRequest_BuildHeaders(WebGetRequest *request);
int WebGetRequest_ParseResponseHeader(WebGetRequest *request, const uint8_t *data, int32_t length,
                                      uint32_t *errorCode, uint32_t *errorCodeEx);
int WebGetRequest_ParseContentRange(WebGetRequest *request, const char *headers);
int WebGetRequest_HandleRedirect(WebGetRequest *request, uint32_t *errorCode,
                                 uint32_t *errorCodeEx);
int WebGetRequest_HeaderDone(WebGetRequest *request, int internal, uint32_t *errorCode,
                             uint32_t *errorCodeEx);
int WebGetRequest_ReceiveBody(WebGetRequest *request, const uint8_t *data, uint32_t size,
                              uint32_t *consumed, uint32_t *errorCode, uint32_t *errorCodeEx);
int WebGetRequest_FinishBody(WebGetRequest *request, int internal, uint32_t *errorCode,
                             uint32_t *errorCodeEx);
