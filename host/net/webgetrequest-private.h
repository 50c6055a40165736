// webgetrequest-private.h - the request's fields, shared by the request
// object and its response half.
#pragma once

#include <zlib.h>

#include "core/core.h"
#include "core/memstream.h"
#include "core/pool.h"
#include "core/sync.h"
#include "net/webgetrequest.h"
#include "platform/asyncfile.h"

#define WEBGETCOOKIE_NAMESIZE 512
#define WEBGETCOOKIE_VALUESIZE 1024
#define WEBGETCOOKIE_PATHSIZE 512
#define WEBGETCOOKIE_DOMAINSIZE 512

typedef struct WebGetCookie {
    struct WebGetCookie *Next;
    struct WebGetCookie *Prev;
    char Name[WEBGETCOOKIE_NAMESIZE];
    char Value[WEBGETCOOKIE_VALUESIZE];
    char Path[WEBGETCOOKIE_PATHSIZE];
    char Domain[WEBGETCOOKIE_DOMAINSIZE];
    uint32_t Secure;
} WebGetCookie;

// One file write: the request it pins, the thread woken when the last
// write lands, the length; Capacity bytes follow the record.
typedef struct WebGetWrite {
    WebGetRequest *Request;
    uint32_t OwnerThread;
    uint32_t Length;
    uint32_t Capacity;
} WebGetWrite;

struct WebGetRequest {
    ClassHeader Class;
    CriticalSection *Lock;  // the error pair and the file's end

    // Settings.
    char Url[WEBGETREQUEST_URLSIZE];
    char HostPort[WEBGETREQUEST_HOSTPORTSIZE];
    char FileName[WEBGETREQUEST_FILENAMESIZE];     // the URL's last segment
    char Disposition[WEBGETREQUEST_FILENAMESIZE];  // Content-Disposition's name, as sent
    uint32_t Method;
    double HttpVersion;
    char RequestHeaders[WEBGETREQUEST_HEADERSIZE];
    const void *PostData;
    uint32_t PostLength;
    uint64_t RangeStart;
    uint64_t RangeEnd;
    char OutputPath[WEBGETREQUEST_FILENAMESIZE];
    uint32_t Resume;
    uint32_t AcceptGzip;
    uint32_t Decompress;
    uint32_t Authorize;
    int32_t BodySizeLimit;
    int32_t RedirectLimit;
    uint32_t CookiesOn;
    WebGetDataFunction DataFunction;
    void *DataContext;
    uint32_t BodyRestarts;  // the data callback's sink starts over at each answer's header
    WebGetStepFunction HeaderFunction;
    void *HeaderContext;
    WebGetStepFunction CompleteFunction;
    void *CompleteContext;
    WebGetRedirectFunction RedirectFunction;
    void *RedirectContext;
    WebGetDoneFunction DoneFunction;
    void *DoneContext;
    TraceContext Trace;  // "WebGetRequest"; through the connection while queued

    // Response.
    char ResponseHeaders[WEBGETREQUEST_HEADERSIZE];
    int32_t HeaderLength;
    int32_t StatusCode;
    double ResponseVersion;
    int64_t ContentLength;
    uint32_t HasContentLength;
    uint32_t Chunked;
    int64_t ChunkRemaining;  // data bytes of the chunk plus its CR LF; 0: a size line is due
    int64_t ChunkLastSize;   // -1 before the first size line
    uint32_t ChunkedComplete;
    int32_t TrailerLength;  // trailer bytes after the last chunk, bounded as a header
    uint32_t Gzip;
    uint32_t TransferGzip;  // a gzip transfer coding: undone whatever Decompress says
    uint32_t AcceptRanges;
    int64_t ReturnedFirst;
    int64_t ReturnedLast;
    uint32_t RangeMismatch;
    uint32_t KeepAlive;
    int64_t BodyReceived;
    int64_t BodyDelivered;
    uint8_t *Body;
    int64_t BodyCapacity;
    int64_t BodySize;
    AsyncFile *File;
    uint32_t FileStarted;     // the sink opened the file for this answer
    uint32_t FileEndPending;  // the body ended while writes were outstanding
    uint32_t HasModifiedTime;
    double ModifiedTime;  // Last-Modified, applied once the last write landed
    int64_t ResumeOffset;
    int64_t WritePosition;
    int32_t PendingWrites;    // atomic
    int64_t PendingBytes;     // atomic: the bytes of those writes
    WebGetWrite *SpareWrite;  // atomic: a landed write's record, kept for the next
    int32_t RedirectCount;
    uint32_t ErrorCode;
    uint32_t ErrorCodeEx;

    // Inflation.
    z_stream Inflater;
    uint32_t Inflating;
    uint32_t MemberTookInput;  // the current member consumed input and has not ended
    MemoryStream *InflateBuffer;

    // Processing.
    uint32_t Phase;  // atomic
    double PhaseStart;
    uint32_t PhaseChanged;
    char Target[WEBGETREQUEST_URLSIZE];
    Pool *CookiePool;
    WebGetCookie *FirstCookie;
    WebGetCookie *LastCookie;
    int32_t CookieCount;
};

// Request-side helpers the response half calls.
int WebGetRequest_Deliver(WebGetRequest *request, const uint8_t *data, uint32_t size,
                          uint32_t *consumed, uint32_t *errorCode, uint32_t *errorCodeEx);
int WebGetRequest_SetUrlLiteral(WebGetRequest *request, const char *url);
int WebGetRequest_CloseOutputFile(WebGetRequest *request, uint32_t *errorCode,
                                  uint32_t *errorCodeEx);
int WebGetRequest_GetHost(WebGetRequest *request, char *out, int32_t size);
int WebGetRequest_HostMatchesDomain(const char *host, const char *domain);
void WebGetRequest_ClearFraming(WebGetRequest *request);
void WebGetRequest_StopInflation(WebGetRequest *request);
// 1 while the file writes in flight leave no room for one more inflation
// buffer under WEBGETREQUEST_WRITEBACKLOG.
int WebGetRequest_IsWriteBacklogFull(WebGetRequest *request);
