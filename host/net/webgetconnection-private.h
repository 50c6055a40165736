// webgetconnection-private.h - the connection's fields and the functions
// its three files share: webgetconnection.cpp (callbacks, queue, closing,
// settings, the error report), webgetconnection-steps.cpp (the pump and
// its phase steps) and webgetconnection-credentials.cpp (the credential
// and client-certificate waits and their answers).
#pragma once

#include "core/core.h"
#include "core/dupstream.h"
#include "core/sync.h"
#include "net/asyncsocket.h"
#include "net/webget.h"
#include "net/webgetauth.h"
#include "net/webgetconnection.h"
#include "platform/asyncfile.h"
#include "platform/ioworker.h"
#include "security/tls1.h"

#define WEBGETCONNECTION_CHECK(c) CLASS_CHECK(c, WEBGETCONNECTION_MAGIC)
#define WEBGETCONNECTION_KEYSIZE 1100
#define WEBGETCONNECTION_HEADERDUMPSIZE 8400
#define WEBGETCONNECTION_TRACELINESIZE (WEBGETCONNECTION_HEADERDUMPSIZE + 256)  // a whole dump
#define WEBGETCONNECTION_RESUME_CREDENTIAL 1
#define WEBGETCONNECTION_RESUME_CREDENTIALCANCEL 2
#define WEBGETCONNECTION_RESUME_CERTIFICATE 4
#define WEBGETCONNECTION_RESUME_CERTIFICATECANCEL 8
#define WEBGETCONNECTION_CERTIFICATEMAX (1024 * 1024)  // a PKCS #12 answer

// Lines whose shape is given (the header dumps): straight to the trace's
// print function, without the object prefix, wherever the trace is routed.
#define WEBGETCONNECTION_PRINTLINE(c, ...) \
    (c)->Trace.PrintFunction((c)->Trace.PrintContext, __VA_ARGS__)

// A name lookup on an I/O worker. The connection and the worker each hold
// one count; the last one frees the record, so a connection deleted while
// its lookup runs leaves nothing behind.
typedef struct WebGetLookup {
    IOWorkerPacket Packet;
    int32_t References;  // atomic
    int32_t Done;        // atomic
    int32_t Found;
    uint32_t OwnerThread;
    char Url[WEBGETREQUEST_URLSIZE];
    uint32_t Address;
} WebGetLookup;

struct WebGetConnection {
    ClassHeader Class;
    TraceContext Trace;
    uint32_t OwnerThread;
    int32_t WakePending;    // atomic: a wake is on its way and no step has run since
    int32_t Stepping;       // the owner is inside WebGetConnection_Process (nesting depth)
    int32_t WakeSwallowed;  // a step woke its own thread without the signal
    TLS1 *Tls;
    DupStream *Transport;
    DupStream *Http;
    AsyncSocket *Socket;
    AsyncFile *File;
    uint8_t *FileBuffer;
    CriticalSection *Lock;  // the error pair and the file read's results

    WebGetRequest **Queue;
    int32_t QueueCount;
    int32_t QueueCapacity;
    WebGetRequest *RequestHandle;
    WebGetRequest *ResponseHandle;
    // Requests written in full behind the response handle, oldest first:
    // their answers come in this order, each after the one before.
    WebGetRequest *Sent[WEBGETCONNECTION_PIPELINEMAX];
    int32_t SentCount;
    WebGetRequest *CredentialHandle;

    uint32_t ServerAddress;  // network order
    uint16_t ServerPort;
    uint32_t LocalAddress;
    uint16_t LocalPort;
    double LastActivity;
    double HeaderStart;  // the request's last byte went: its whole header is due in Timeout
    uint32_t Reused;     // the open connection carried an answer before
    char LastUrl[WEBGETREQUEST_URLSIZE];
    char LastHost[WEBGETREQUEST_HOSTPORTSIZE];
    char ProxyUrl[WEBGETCONNECTION_PROXYSIZE];
    uint32_t ProxyAsked;
    char OpenKey[WEBGETCONNECTION_KEYSIZE];  // what the open connection was made for
    WebGetLookup *Lookup;
    WebGetAuth *ProxyAuthenticate;
    WebGetAuth *ServerAuthenticate;
    char ProxyAuth[WEBGETCONNECTION_AUTHSIZE];  // built for the answered challenge
    char ServerAuth[WEBGETCONNECTION_AUTHSIZE];
    char OwnerProxyAuth[WEBGETCONNECTION_AUTHSIZE];  // the owner's own, kept
    char OwnerServerAuth[WEBGETCONNECTION_AUTHSIZE];
    uint32_t CredentialAsked;  // the authentication asked the owner this step
    uint32_t ParkedProxy;      // the parked request's answer was 407
    int32_t CertificateAsked;  // atomic: the TLS client wants a certificate
    uint32_t ResumeNote;       // under Lock: WEBGETCONNECTION_RESUME_*
    // The last credential answered for this connection (under Lock): used
    // before the store, which a machine may not have.
    uint32_t GivenKind;
    uint32_t GivenSet;
    char GivenHost[WEBGET_CREDENTIALHOSTSIZE];
    char GivenRealm[WEBGET_CREDENTIALTEXTSIZE];
    char GivenUser[WEBGET_CREDENTIALTEXTSIZE];
    char GivenPassword[WEBGET_CREDENTIALTEXTSIZE];

    uint32_t PostWritten;
    uint32_t PostQuery;  // the query text goes as the body
    int64_t FilePosition;
    int64_t FileSize;
    int64_t FileLast;   // last byte of the answer
    int32_t FileReads;  // atomic: reads outstanding
    uint32_t BodyNextPhase;
    uint32_t Internal;

    uint32_t UseProxy;
    uint32_t Prompts;
    uint32_t KeepAlive;
    uint32_t Pipelining;
    int32_t PipelineDepth;  // requests on the wire at most, the answer arriving included
    uint32_t PipelineOpen;  // an answer on this connection allowed the next to go early
    uint32_t PipelineHeld;  // nothing goes early until the first answer here is whole
    uint32_t ReportErrors;
    uint32_t Notify;
    int32_t Timeout;
    uint32_t ViaProxy;
    uint32_t TunnelNeeded;
    uint32_t TunnelEstablished;
    int32_t TlsActive;  // atomic
    // A receive or send asked for before a close may end after it, on the
    // closed descriptor: the epoch moves on at each close, and the socket's
    // loops that asked in an older one move no bytes of this connection.
    int32_t SocketEpoch;   // atomic
    int32_t ReceiveEpoch;  // atomic: the epoch the receive loop last asked room in
    int32_t SendEpoch;     // atomic: the epoch the send loop last asked bytes in
    uint32_t AuthState;
    uint32_t CertificateState;
    uint32_t ErrorCode;
    uint32_t ErrorCodeEx;
    uint32_t FileErrorCode;  // a failed file read, from a worker
    uint32_t FileErrorCodeEx;
};

static inline int32_t Load(const int32_t *value) {
    return __atomic_load_n(value, __ATOMIC_ACQUIRE);
}
static inline void Store(int32_t *value, int32_t v) {
    __atomic_store_n(value, v, __ATOMIC_RELEASE);
}

// The socket was closed: bytes of receives asked for before are not its.
static inline void WebGetConnection_NextEpoch(WebGetConnection *c) {
    __atomic_add_fetch(&c->SocketEpoch, 1, __ATOMIC_ACQ_REL);
}

static inline int WebGetConnection_Fail(uint32_t *errorCode, uint32_t *errorCodeEx, uint32_t code,
                                        uint32_t extension) {
    *errorCode = code;
    *errorCodeEx = extension;
    return 0;
}

// webgetconnection.cpp
void WebGetConnection_Wake(WebGetConnection *c);
int32_t WebGetConnection_ReceiveRoom(WebGetConnection *c);
void WebGetConnection_OnFileRead(AsyncFile *file, void *context, uint32_t offsetLow,
                                 uint32_t offsetHigh, void *buffer, uint32_t bytes, uint32_t error);
int WebGetLookup_Run(void *context, IOWorkerPacket *packet);
void WebGetLookup_Release(WebGetLookup **lookup);
WebGetRequest *WebGetConnection_TakeFirst(WebGetConnection *c);
int WebGetConnection_IsReceiving(WebGetConnection *c);
void WebGetConnection_Requeue(WebGetConnection *c, WebGetRequest *request);
int WebGetConnection_SetRequestPhase(WebGetConnection *c, WebGetRequest *request, uint32_t phase);
void WebGetConnection_ForgetAuth(WebGetConnection *c);
void WebGetConnection_ResetAuth(WebGetConnection *c);
void WebGetConnection_Disconnect(WebGetConnection *c, int dropQueue, int resetAuth);
int WebGetConnection_DumpsOn(WebGetConnection *c);

// webgetconnection-credentials.cpp
void WebGetConnection_Observe(WebGetConnection *c, int on);
int WebGetConnection_LookupCredential(void *context, int proxy, const char *host, const char *realm,
                                      char *user, char *password);
int WebGetConnection_AskCredential(void *context, WebGetAuth *auth);
int WebGetConnection_OnClientCertificate(TLS1 *tls, void *context);
int WebGetConnection_UseClientCertificate(WebGetConnection *c);
void WebGetConnection_ApplyResume(WebGetConnection *c);
int WebGetConnection_StepAuthenticate(WebGetConnection *c, WebGetRequest *request, int first,
                                      uint32_t *errorCode, uint32_t *errorCodeEx);
int WebGetConnection_StepClientCertificate(WebGetConnection *c, WebGetRequest *request,
                                           uint32_t *errorCode, uint32_t *errorCodeEx);
