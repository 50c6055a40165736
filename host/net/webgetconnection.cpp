// webgetconnection.cpp - the connection's pump, its phase steps, the socket
// and TLS callbacks, the error report and the local answer of file URLs.
#include "net/webgetconnection.h"

#include <stdarg.h>
#include <string.h>

#include "core/base64.h"
#include "core/datetime.h"
#include "core/dictionary.h"
#include "core/memstream.h"
#include "core/dupstream.h"
#include "core/text.h"
#include "core/ticks.h"
#include "core/url.h"
#include "net/asyncsocket.h"
#include "net/mimetype.h"
#include "net/socket.h"
#include "net/webget.h"
#include "net/webgetauth.h"
#include "net/webgetrequest-private.h"
#include "platform/asyncfile.h"
#include "platform/credential.h"
#include "platform/file.h"
#include "platform/ioport.h"
#include "platform/netinfo.h"
#include "platform/path.h"
#include "platform/thread.h"
#include "runtime/notification.h"
#include "security/tls1.h"

#define WEBGETCONNECTION_CHECK(c) CLASS_CHECK(c, WEBGETCONNECTION_MAGIC)
#define WEBGETCONNECTION_KEYSIZE 1100
#define WEBGETCONNECTION_HEADERDUMPSIZE 8400
#define WEBGETCONNECTION_RESUME_CREDENTIAL 1
#define WEBGETCONNECTION_RESUME_CREDENTIALCANCEL 2
#define WEBGETCONNECTION_RESUME_CERTIFICATE 4
#define WEBGETCONNECTION_RESUME_CERTIFICATECANCEL 8
#define WEBGETCONNECTION_CERTIFICATEMAX (1024 * 1024)  // a PKCS #12 answer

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
    WebGetRequest *CredentialHandle;

    uint32_t ServerAddress;  // network order
    uint16_t ServerPort;
    uint32_t LocalAddress;
    uint16_t LocalPort;
    double LastActivity;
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
    uint32_t ReportErrors;
    uint32_t Notify;
    int32_t Timeout;
    uint32_t ViaProxy;
    uint32_t TunnelNeeded;
    uint32_t TunnelEstablished;
    int32_t TlsActive;  // atomic
    uint32_t AuthState;
    uint32_t CertificateState;
    uint32_t ErrorCode;
    uint32_t ErrorCodeEx;
    uint32_t FileErrorCode;  // a failed file read, from a worker
    uint32_t FileErrorCodeEx;
};

// Credentials and client certificates (at the end of this file).
static void WebGetConnection_Observe(WebGetConnection *c, int on);
static int WebGetConnection_LookupCredential(void *context, int proxy, const char *host,
                                             const char *realm, char *user, char *password);
static int WebGetConnection_AskCredential(void *context, WebGetAuth *auth);
static int WebGetConnection_OnClientCertificate(TLS1 *tls, void *context);
static int WebGetConnection_UseClientCertificate(WebGetConnection *c);
static int WebGetConnection_StepAuthenticate(WebGetConnection *c, WebGetRequest *request, int first,
                                             uint32_t *errorCode, uint32_t *errorCodeEx);
static int WebGetConnection_StepClientCertificate(WebGetConnection *c, WebGetRequest *request,
                                                  uint32_t *errorCode, uint32_t *errorCodeEx);
static void WebGetConnection_ApplyResume(WebGetConnection *c);

static int32_t Load(const int32_t *value) {
    return __atomic_load_n(value, __ATOMIC_ACQUIRE);
}
static void Store(int32_t *value, int32_t v) {
    __atomic_store_n(value, v, __ATOMIC_RELEASE);
}

static int WebGetConnection_Fail(uint32_t *errorCode, uint32_t *errorCodeEx, uint32_t code,
                                 uint32_t extension) {
    *errorCode = code;
    *errorCodeEx = extension;
    return 0;
}

// ---------------------------------------------------------------------------
// Tracing

static int WebGetConnection_PrintV(WebGetConnection *c, int always, const char *format,
                                   va_list arguments) {
    if (!always && !Trace_IsEnabled(&c->Trace, 0))
        return 1;
    char line[1024];
    String_PrintV(line, sizeof(line), format, arguments);
    Debug_Printf("WebGetConnection [%s] %s\n", c->Class.InstanceId, line);
    return 1;
}

int WebGetConnection_Print(WebGetConnection *connection, const char *format, ...) {
    WEBGETCONNECTION_CHECK(connection);
    va_list arguments;
    va_start(arguments, format);
    WebGetConnection_PrintV(connection, 0, format, arguments);
    va_end(arguments);
    return 1;
}

int WebGetConnection_PrintAlways(WebGetConnection *connection, const char *format, ...) {
    WEBGETCONNECTION_CHECK(connection);
    va_list arguments;
    va_start(arguments, format);
    WebGetConnection_PrintV(connection, 1, format, arguments);
    va_end(arguments);
    return 1;
}

int WebGetConnection_SetPrintForced(WebGetConnection *connection, int on) {
    WEBGETCONNECTION_CHECK(connection);
    connection->Trace.Forced = on != 0;
    return 1;
}

int WebGetConnection_GetPrintForced(WebGetConnection *connection, int *on) {
    WEBGETCONNECTION_CHECK(connection);
    *on = (int)connection->Trace.Forced;
    return 1;
}

// Header dumps are for reading traffic, not for collecting secrets.
static const char *const WebGetConnectionSecretHeaders[] = {"Authorization", "Proxy-Authorization",
                                                            "Cookie", "Set-Cookie"};

int WebGetConnection_HideSecrets(const char *headers, char *out, int32_t size) {
    CLASS_CHECK_POINTER(headers);
    CLASS_CHECK_POINTER(out);
    out[0] = 0;
    const char *line = headers;
    while (*line != 0) {
        const char *end = line;
        while (*end != 0 && *end != '\r' && *end != '\n') end++;
        const char *next = end;
        while (*next == '\r' || *next == '\n') next++;
        const char *colon = (const char *)memchr(line, ':', (size_t)(end - line));
        int hidden = 0;
        if (colon != NULL) {
            for (const char *name : WebGetConnectionSecretHeaders) {
                int32_t length = String_Length(name);
                if (colon - line == length && String_EqualsNoCaseN(line, name, length))
                    hidden = 1;
            }
        }
        char piece[WEBGETCONNECTION_HEADERDUMPSIZE];
        int32_t keep = hidden ? (int32_t)(colon - line) + 1 : (int32_t)(next - line);
        if (keep >= (int32_t)sizeof(piece))
            keep = (int32_t)sizeof(piece) - 1;
        memcpy(piece, line, (size_t)keep);
        piece[keep] = 0;
        String_Append(out, piece, size);
        if (hidden) {
            String_Append(out, " (hidden)", size);
            String_Append(out, "\r\n", size);
        }
        line = next;
    }
    return 1;
}

int WebGetConnection_DumpHeaders(WebGetConnection *connection, const char *headers) {
    WEBGETCONNECTION_CHECK(connection);
    char *text = (char *)MEMORY_ALLOC(WEBGETCONNECTION_HEADERDUMPSIZE, MEMORY_HEAP);
    WebGetConnection_HideSecrets(headers, text, WEBGETCONNECTION_HEADERDUMPSIZE);
    Debug_Printf("%s", text);
    MEMORY_FREE(text, WEBGETCONNECTION_HEADERDUMPSIZE, MEMORY_HEAP);
    return 1;
}

static int WebGetConnection_DumpsOn(WebGetConnection *c) {
    return Trace_IsEnabled(&c->Trace, 7) || c->Trace.Forced;
}

// ---------------------------------------------------------------------------
// Socket and file callbacks (I/O workers): move bytes, wake the owner.

// Only the first wake since the owner's last step reaches the thread: the
// step clears the flag before it looks at anything, so whatever a later
// waker changed is seen by that step or by the one its own wake brings.
// One wake per receive or phase change cost a signal and a system call
// each.
static void WebGetConnection_Wake(WebGetConnection *c) {
    if (Thread_GetCurrentId() == c->OwnerThread && c->Stepping > 0) {
        // A step waking its own thread: the step loop sees the flag.
        __atomic_store_n(&c->WakePending, 1, __ATOMIC_RELEASE);
        c->WakeSwallowed = 1;
        return;
    }
    Thread_WakeOnce(&c->WakePending, c->OwnerThread);
}

// What the socket may receive now. With TLS, part of a record may already
// wait in the client and decrypts together with the new bytes, so one
// record's room is held back: the plaintext never outgrows its side.
static int32_t WebGetConnection_ReceiveRoom(WebGetConnection *c) {
    int32_t room = 0;
    if (Load(&c->TlsActive)) {
        TLS1_GetPlaintextSpace(c->Tls, &room);
        return room <= WEBGETCONNECTION_TLSROOM ? 0 : room - WEBGETCONNECTION_TLSROOM;
    }
    DupStream_GetReadSpace(c->Transport, &room);
    return room;
}

static int32_t WebGetConnection_OnReceiveSpace(AsyncSocket *, void *context) {
    return WebGetConnection_ReceiveRoom((WebGetConnection *)context);
}

static void WebGetConnection_OnReceive(AsyncSocket *, void *context, const uint8_t *data,
                                       int32_t bytes) {
    WebGetConnection *c = (WebGetConnection *)context;
    if (Load(&c->TlsActive))
        TLS1_Receive(c->Tls, data, bytes);
    else
        DupStream_AppendRead(c->Transport, data, bytes);
    WebGetConnection_Wake(c);
}

static int32_t WebGetConnection_OnSendAvailable(AsyncSocket *, void *context) {
    WebGetConnection *c = (WebGetConnection *)context;
    int32_t count = 0;
    if (Load(&c->TlsActive)) {
        int32_t pending = 0;
        TLS1_GetOutputLength(c->Tls, &count);
        while (count < ASYNCSOCKET_BUFFERSIZE && TLS1_IsHandshakeComplete(c->Tls) &&
               DupStream_GetWriteLength(c->Transport, &pending) && pending > 0 &&
               TLS1_Send(c->Tls, c->Transport))
            TLS1_GetOutputLength(c->Tls, &count);
        return count;
    }
    DupStream_GetWriteLength(c->Transport, &count);
    return count;
}

static int32_t WebGetConnection_OnSend(AsyncSocket *, void *context, uint8_t *buffer,
                                       int32_t maxBytes) {
    WebGetConnection *c = (WebGetConnection *)context;
    int32_t count = 0;
    if (Load(&c->TlsActive))
        TLS1_TakeOutput(c->Tls, buffer, maxBytes, &count);
    else
        DupStream_TakeWrite(c->Transport, buffer, maxBytes, &count);
    return count;
}

static void WebGetConnection_OnClose(AsyncSocket *, void *context) {
    WebGetConnection_Wake((WebGetConnection *)context);
}

static void WebGetConnection_OnConnect(AsyncSocket *, void *context, int32_t) {
    WebGetConnection_Wake((WebGetConnection *)context);
}

static const AsyncSocketCallbacks WebGetConnection_SocketCallbacks = {
    NULL,                              // Accept: a client never listens
    WebGetConnection_OnReceiveSpace,   // ReceiveSpace
    WebGetConnection_OnReceive,        // Receive
    WebGetConnection_OnSendAvailable,  // SendAvailable
    WebGetConnection_OnSend,           // Send
    WebGetConnection_OnClose,          // Close
    WebGetConnection_OnConnect,        // Connect
};

static void WebGetConnection_AttachSocket(WebGetConnection *c, int detach) {
    AsyncSocket_SetCallbacks(c->Socket, detach ? NULL : &WebGetConnection_SocketCallbacks,
                             detach ? NULL : c);
}

// The read's completion: the bytes go onto the transport stream like
// network bytes. The packet's key holds a reference of the connection.
static void WebGetConnection_OnFileRead(AsyncFile *, void *context, uint32_t, uint32_t, void *,
                                        uint32_t bytes, uint32_t error) {
    WebGetConnection *c = (WebGetConnection *)context;
    if (error != 0) {
        CriticalSection_Enter(c->Lock);
        c->FileErrorCode = WEBGET_ERROR_OS;
        c->FileErrorCodeEx = error;
        CriticalSection_Leave(c->Lock);
    } else if (bytes > 0) {
        DupStream_AppendRead(c->Transport, c->FileBuffer, (int32_t)bytes);
        c->FilePosition += bytes;
    }
    __atomic_sub_fetch(&c->FileReads, 1, __ATOMIC_ACQ_REL);
    WebGetConnection_Wake(c);
    Class_Release(&c);
}

static int WebGetLookup_Run(void *, IOWorkerPacket *packet) {
    WebGetLookup *lookup = (WebGetLookup *)packet;
    SocketHost host;
    lookup->Found = Socket_GetUrlHostAddress(&host, lookup->Url);
    lookup->Address = host.Address;
    Store(&lookup->Done, 1);
    Thread_Wake(lookup->OwnerThread);
    if (__atomic_sub_fetch(&lookup->References, 1, __ATOMIC_ACQ_REL) == 0)
        MEMORY_FREE(lookup, sizeof(*lookup), MEMORY_HEAP);
    return 1;
}

static void WebGetLookup_Release(WebGetLookup **lookup) {
    if (*lookup != NULL && __atomic_sub_fetch(&(*lookup)->References, 1, __ATOMIC_ACQ_REL) == 0)
        MEMORY_FREE(*lookup, sizeof(**lookup), MEMORY_HEAP);
    *lookup = NULL;
}

// ---------------------------------------------------------------------------
// Queue and handles

static int32_t WebGetConnection_FindQueued(WebGetConnection *c, WebGetRequest *request) {
    for (int32_t i = 0; i < c->QueueCount; i++)
        if (c->Queue[i] == request)
            return i;
    return -1;
}

static void WebGetConnection_Insert(WebGetConnection *c, int32_t at, WebGetRequest *request) {
    if (c->QueueCount == c->QueueCapacity) {
        int32_t capacity = c->QueueCapacity + 5;
        WebGetRequest **queue =
            (WebGetRequest **)MEMORY_ALLOC(sizeof(WebGetRequest *) * capacity, MEMORY_HEAP);
        if (c->QueueCount > 0)
            memcpy(queue, c->Queue, sizeof(WebGetRequest *) * c->QueueCount);
        if (c->Queue != NULL)
            MEMORY_FREE(c->Queue, sizeof(WebGetRequest *) * c->QueueCapacity, MEMORY_HEAP);
        c->Queue = queue;
        c->QueueCapacity = capacity;
    }
    memmove(c->Queue + at + 1, c->Queue + at, sizeof(WebGetRequest *) * (c->QueueCount - at));
    c->Queue[at] = request;
    c->QueueCount++;
}

static WebGetRequest *WebGetConnection_TakeFirst(WebGetConnection *c) {
    if (c->QueueCount == 0)
        return NULL;
    WebGetRequest *request = c->Queue[0];
    c->QueueCount--;
    memmove(c->Queue, c->Queue + 1, sizeof(WebGetRequest *) * c->QueueCount);
    return request;
}

// The request leaves whichever handle holds it; the reference goes with it.
static int WebGetConnection_Detach(WebGetConnection *c, WebGetRequest *request) {
    if (c->RequestHandle == request) {
        c->RequestHandle = NULL;
        return 1;
    }
    if (c->ResponseHandle == request) {
        c->ResponseHandle = NULL;
        return 1;
    }
    int32_t at = WebGetConnection_FindQueued(c, request);
    if (at < 0)
        return 0;
    memmove(c->Queue + at, c->Queue + at + 1, sizeof(WebGetRequest *) * (c->QueueCount - at - 1));
    c->QueueCount--;
    return 1;
}

// Back to the front of the queue, to be taken again in the normal order.
static void WebGetConnection_Requeue(WebGetConnection *c, WebGetRequest *request) {
    WebGetConnection_Detach(c, request);
    WebGetRequest_SetPhase(request, WEBGET_PHASE_IDLE);
    WebGetConnection_Insert(c, 0, request);
}

static void WebGetConnection_EndRequest(WebGetConnection *c, WebGetRequest *request) {
    if (!WebGetConnection_Detach(c, request))
        return;
    if (WebGetRequest_SetPhase(request, WEBGET_PHASE_DONE))
        WebGetRequest_CallDoneCallback(request);
    Class_Release(&request);
}

// Phase moves with the rules of the two sides; 0 when refused.
static int WebGetConnection_SetRequestPhase(WebGetConnection *c, WebGetRequest *request,
                                            uint32_t phase) {
    uint32_t old = 0;
    WebGetRequest_GetPhase(request, &old);
    if (phase == WEBGET_PHASE_DONE) {
        WebGetConnection_EndRequest(c, request);
        return 1;
    }
    int wasReceiving = old >= WEBGET_PHASE_HEADER && old != WEBGET_PHASE_DONE;
    int toReceiving = phase >= WEBGET_PHASE_HEADER;
    if (!wasReceiving && toReceiving) {
        // The one move that skips Header: the TLS client asked for a
        // certificate in the middle of the handshake.
        int certificate =
            phase == WEBGET_PHASE_CLIENTCERTIFICATEREQUEST && old == WEBGET_PHASE_HANDSHAKE;
        CORE_CHECK(phase == WEBGET_PHASE_HEADER || certificate,
                   "Transition to response in wrong phase (%d)", (int)phase);
        if (c->RequestHandle != request || c->ResponseHandle != NULL)
            return 0;
        c->RequestHandle = NULL;
        c->ResponseHandle = request;
        WebGetRequest_SetPhase(request, phase);
        return 1;
    }
    if (wasReceiving && !toReceiving) {
        WebGetConnection_Requeue(c, request);
        return 1;
    }
    WebGetRequest_SetPhase(request, phase);
    return 1;
}

int WebGetConnection_AddRequest(WebGetConnection *connection, WebGetRequest *request) {
    WEBGETCONNECTION_CHECK(connection);
    CLASS_CHECK(request, WEBGETREQUEST_MAGIC);
    WebGetConnection *c = connection;
    CORE_CHECK(WebGetConnection_FindQueued(c, request) < 0 && c->RequestHandle != request &&
                   c->ResponseHandle != request && c->CredentialHandle != request,
               "Cannot add in-use request in queue");
    WebGetRequest_ResetResponse(request);
    __atomic_store_n(&request->Phase, (uint32_t)WEBGET_PHASE_IDLE, __ATOMIC_RELEASE);
    if (c->Trace.Forced)
        WebGetRequest_SetPrintForced(request, 1);
    WebGetConnection_Insert(c, c->QueueCount, (WebGetRequest *)Class_Retain(request));
    WebGetConnection_Wake(c);
    return 1;
}

// ---------------------------------------------------------------------------
// Closing

// Both authentications start over: states ready, nothing sent any more.
static void WebGetConnection_ForgetAuth(WebGetConnection *c) {
    c->AuthState = 1;
    c->CertificateState = 1;
    WebGetAuth_Reset(c->ProxyAuthenticate);
    WebGetAuth_Reset(c->ServerAuthenticate);
    memset(c->ProxyAuth, 0, sizeof(c->ProxyAuth));
    memset(c->ServerAuth, 0, sizeof(c->ServerAuth));
}

static void WebGetConnection_ResetAuth(WebGetConnection *c) {
    c->LastHost[0] = 0;
    c->LastUrl[0] = 0;
    WebGetConnection_ForgetAuth(c);
}

static void WebGetConnection_Disconnect(WebGetConnection *c, int dropQueue, int resetAuth) {
    if (c->ResponseHandle != NULL)
        WebGetConnection_Requeue(c, c->ResponseHandle);
    if (c->RequestHandle != NULL)
        WebGetConnection_Requeue(c, c->RequestHandle);
    if (dropQueue) {
        if (c->CredentialHandle != NULL)
            Class_Release(&c->CredentialHandle);
        while (c->QueueCount > 0) WebGetConnection_EndRequest(c, c->Queue[0]);
    }
    Store(&c->TlsActive, 0);
    AsyncSocket_Close(c->Socket);
    AsyncSocket_ClearError(c->Socket);
    TLS1_Reset(c->Tls);
    TLS1_ClearError(c->Tls);
    if (AsyncFile_IsOpen(c->File))
        AsyncFile_Close(c->File);
    DupStream_Reset(c->Transport);
    DupStream_Reset(c->Http);
    c->OpenKey[0] = 0;
    c->TunnelNeeded = 0;
    c->TunnelEstablished = 0;
    if (resetAuth)
        WebGetConnection_ResetAuth(c);
}

// ---------------------------------------------------------------------------
// Create and delete

static int WebGetConnection_Destroy(void **handle, uint32_t memoryFlags) {
    CLASS_CHECK_HANDLE(handle, WEBGETCONNECTION_MAGIC);
    WebGetConnection *c = (WebGetConnection *)*handle;
    WebGetConnection_AttachSocket(c, 1);
    TLS1_SetClientCertificateCallback(c->Tls, NULL, NULL);
    WebGetConnection_Observe(c, 0);
    AsyncSocket_Close(c->Socket);
    if (c->CredentialHandle != NULL)
        Class_Release(&c->CredentialHandle);
    if (c->ResponseHandle != NULL)
        WebGetConnection_EndRequest(c, c->ResponseHandle);
    if (c->RequestHandle != NULL)
        WebGetConnection_EndRequest(c, c->RequestHandle);
    while (c->QueueCount > 0) WebGetConnection_EndRequest(c, c->Queue[0]);
    if (c->Queue != NULL)
        MEMORY_FREE(c->Queue, sizeof(WebGetRequest *) * c->QueueCapacity, MEMORY_HEAP);
    WebGetLookup_Release(&c->Lookup);
    WebGetAuth_Delete(&c->ProxyAuthenticate);
    WebGetAuth_Delete(&c->ServerAuthenticate);
    memset(c->ProxyAuth, 0, sizeof(c->ProxyAuth));
    memset(c->ServerAuth, 0, sizeof(c->ServerAuth));
    memset(c->OwnerProxyAuth, 0, sizeof(c->OwnerProxyAuth));
    memset(c->OwnerServerAuth, 0, sizeof(c->OwnerServerAuth));
    memset(c->GivenPassword, 0, sizeof(c->GivenPassword));
    TLS1_Delete(&c->Tls);
    DupStream_Delete(&c->Transport);
    DupStream_Delete(&c->Http);
    AsyncSocket_Delete(&c->Socket);
    if (AsyncFile_IsOpen(c->File))
        AsyncFile_Close(c->File);
    AsyncFile_Delete(&c->File);
    if (c->FileBuffer != NULL)
        MEMORY_FREE(c->FileBuffer, WEBGETCONNECTION_FILEPIECE, MEMORY_HEAP);
    CriticalSection_Delete(&c->Lock);
    return Class_End(handle, sizeof(WebGetConnection), memoryFlags, __FILE__, __LINE__);
}

int WebGetConnection_Create(WebGetConnection **out) {
    CLASS_CHECK_OUT(out);
    WebGetConnection *c = (WebGetConnection *)MEMORY_ALLOC(sizeof(WebGetConnection), MEMORY_HEAP);
    Class_Begin(c, WEBGETCONNECTION_MAGIC, WebGetConnection_Destroy);
    Trace_SetDefaults(&c->Trace, "WebGetConnection", c);
    c->OwnerThread = Thread_GetCurrentId();
    c->UseProxy = 1;
    c->Prompts = 1;
    c->KeepAlive = 1;
    c->Pipelining = 1;
    c->ReportErrors = 1;
    c->Notify = 1;
    c->Timeout = WEBGETCONNECTION_TIMEOUT;
    c->AuthState = 1;
    c->CertificateState = 1;
    CriticalSection_Create(&c->Lock);
    TLS1_Create(&c->Tls);
    TLS1_SetLogOwner(c->Tls, &c->Trace);
    DupStream_Create(&c->Transport);
    DupStream_Create(&c->Http);
    AsyncSocket_Create(&c->Socket);
    // Downloads are bulk: fewer, larger receives mean fewer wakes per byte.
    AsyncSocket_SetReceiveSize(c->Socket, WEBGETCONNECTION_RECEIVESIZE);
    // Requests are short and the owner pumps without locks: they leave
    // from the owner's thread.
    AsyncSocket_SetSendInline(c->Socket, 1);
    AsyncFile_Create(&c->File);
    WebGetConnection_AttachSocket(c, 0);
    WebGetAuth_Create(&c->ProxyAuthenticate);
    WebGetAuth_SetProxy(c->ProxyAuthenticate, 1);
    WebGetAuth_Create(&c->ServerAuthenticate);
    WebGetAuth_SetOwner(c->ProxyAuthenticate, WebGetConnection_LookupCredential,
                        WebGetConnection_AskCredential, c);
    WebGetAuth_SetOwner(c->ServerAuthenticate, WebGetConnection_LookupCredential,
                        WebGetConnection_AskCredential, c);
    TLS1_SetClientCertificateCallback(c->Tls, c, WebGetConnection_OnClientCertificate);
    WebGetConnection_Observe(c, 1);
    *out = c;
    return 1;
}

int WebGetConnection_Delete(WebGetConnection **connection) {
    CLASS_CHECK_HANDLE(connection, WEBGETCONNECTION_MAGIC);
    WebGet_WaitRemoveConnection(*connection);
    Class_Release(connection);
    return 1;
}

// ---------------------------------------------------------------------------
// Settings

int WebGetConnection_SetUseProxy(WebGetConnection *connection, int on) {
    WEBGETCONNECTION_CHECK(connection);
    connection->UseProxy = on != 0;
    return 1;
}
int WebGetConnection_DisablePrompts(WebGetConnection *connection) {
    WEBGETCONNECTION_CHECK(connection);
    connection->Prompts = 0;
    return 1;
}
int WebGetConnection_SetKeepAlive(WebGetConnection *connection, int on) {
    WEBGETCONNECTION_CHECK(connection);
    connection->KeepAlive = on != 0;
    return 1;
}
int WebGetConnection_GetKeepAlive(WebGetConnection *connection, int *on) {
    WEBGETCONNECTION_CHECK(connection);
    *on = (int)connection->KeepAlive;
    return 1;
}
int WebGetConnection_SetPipelining(WebGetConnection *connection, int on) {
    WEBGETCONNECTION_CHECK(connection);
    connection->Pipelining = on != 0;
    return 1;
}
int WebGetConnection_GetPipelining(WebGetConnection *connection, int *on) {
    WEBGETCONNECTION_CHECK(connection);
    *on = (int)connection->Pipelining;
    return 1;
}
int WebGetConnection_SetReportError(WebGetConnection *connection, int on) {
    WEBGETCONNECTION_CHECK(connection);
    connection->ReportErrors = on != 0;
    return 1;
}
int WebGetConnection_SetNotify(WebGetConnection *connection, int on) {
    WEBGETCONNECTION_CHECK(connection);
    connection->Notify = on != 0;
    return 1;
}
int WebGetConnection_SetTimeout(WebGetConnection *connection, int32_t seconds) {
    WEBGETCONNECTION_CHECK(connection);
    connection->Timeout = seconds < 0 ? 0 : seconds;
    return 1;
}
int WebGetConnection_GetTimeout(WebGetConnection *connection, int32_t *seconds) {
    WEBGETCONNECTION_CHECK(connection);
    *seconds = connection->Timeout;
    return 1;
}
// The lookup is always asked with loopback proxying not allowed.
int WebGetConnection_DisableProxyLocal(WebGetConnection *connection) {
    WEBGETCONNECTION_CHECK(connection);
    return 1;
}
int WebGetConnection_GetMeter(WebGetConnection *connection, MeterRW **meter) {
    WEBGETCONNECTION_CHECK(connection);
    return AsyncSocket_GetMeter(connection->Socket, meter);
}
int WebGetConnection_SetAuthValue(WebGetConnection *connection, int proxy, const char *value) {
    WEBGETCONNECTION_CHECK(connection);
    char *target = proxy ? connection->OwnerProxyAuth : connection->OwnerServerAuth;
    String_Copy(target, value != NULL ? value : "", WEBGETCONNECTION_AUTHSIZE);
    return 1;
}
int WebGetConnection_GetRemoteAddress(WebGetConnection *connection, uint32_t *address,
                                      uint16_t *port) {
    WEBGETCONNECTION_CHECK(connection);
    *address = connection->ServerAddress;
    *port = connection->ServerPort;
    return 1;
}

int WebGetConnection_GetError(WebGetConnection *connection, uint32_t *errorCode,
                              uint32_t *errorCodeEx) {
    WEBGETCONNECTION_CHECK(connection);
    *errorCode = connection->ErrorCode;
    *errorCodeEx = connection->ErrorCodeEx;
    return 1;
}

int WebGetConnection_IsErrorFree(WebGetConnection *connection) {
    WEBGETCONNECTION_CHECK(connection);
    return connection->ErrorCode == 0;
}

int WebGetConnection_IsBusy(WebGetConnection *connection) {
    WEBGETCONNECTION_CHECK(connection);
    return connection->RequestHandle != NULL || connection->ResponseHandle != NULL ||
           connection->CredentialHandle != NULL || connection->QueueCount > 0;
}

// ---------------------------------------------------------------------------
// Error report

int WebGetConnection_ReportError(WebGetConnection *connection, WebGetRequest *request,
                                 uint32_t errorCode, uint32_t errorCodeEx) {
    WEBGETCONNECTION_CHECK(connection);
    char url[WEBGETREQUEST_URLSIZE] = "";
    if (request != NULL)
        WebGetRequest_GetUrl(request, url);
    WebGetConnection *c = connection;
    if (c->ReportErrors)
        Debug_Printf("WebGet error '%s' (%ipv4:%d): (%d) (%d) (%s)\n", url, &c->ServerAddress,
                     (int)c->ServerPort, (int)errorCode, (int)errorCodeEx,
                     WebGet_GetStatusText(errorCode));
    if (!c->Notify)
        return 1;
    NotificationCenter_FireWithJSON(
        "WebGetConnection", "Error", c->Class.InstanceId,
        "{\"url\":\"%js\",\"remoteIp\":\"%ipv4\",\"remotePort\":%d,\"errorCode\":%u,"
        "\"errorCodeEx\":%u,\"reportError\":%s}",
        url, &c->ServerAddress, (int)c->ServerPort, errorCode, errorCodeEx,
        c->ReportErrors ? "true" : "false");
    return 1;
}

// ---------------------------------------------------------------------------
// Steps

static int WebGetConnection_IsFileUrl(WebGetRequest *request) {
    return String_StartsWithNoCase(request->Url, "file:");
}

static int WebGetConnection_IsActive(WebGetConnection *c) {
    int32_t length = 0, more = 0;
    if (AsyncSocket_IsConnected(c->Socket) || AsyncFile_IsOpen(c->File))
        return 1;
    DupStream_GetReadLength(c->Transport, &length);
    DupStream_GetReadLength(c->Http, &more);
    length += more;
    if (Load(&c->TlsActive)) {
        TLS1_GetPlaintextLength(c->Tls, &more);
        length += more;
    }
    return length > 0;
}

static uint16_t WebGetConnection_UrlPort(const char *url) {
    int32_t port = 0;
    if (Url_GetPort(url, &port) && port > 0)
        return (uint16_t)port;
    return String_StartsWithNoCase(url, "https:") ? 443 : 80;
}

// What a kept connection must have been opened for to carry this request.
static void WebGetConnection_MakeKey(WebGetConnection *c, WebGetRequest *request, char *key) {
    char host[WEBGETREQUEST_HOSTPORTSIZE] = "";
    Url_GetHost(request->Url, host, sizeof(host));
    String_ToLower(host);
    String_Print(key, WEBGETCONNECTION_KEYSIZE, "%s://%s:%u|%s",
                 String_StartsWithNoCase(request->Url, "https:") ? "https" : "http", host,
                 (unsigned)WebGetConnection_UrlPort(request->Url), c->ProxyUrl);
}

static int WebGetConnection_StepLookup(WebGetConnection *c, WebGetRequest *request, int first,
                                       uint32_t *errorCode, uint32_t *errorCodeEx) {
    if (first) {
        c->TunnelNeeded = 0;
        c->ProxyAsked = 0;
    }
    if (WebGetConnection_IsFileUrl(request)) {
        WebGetConnection_ResetAuth(c);
        return WebGetConnection_SetRequestPhase(c, request, WEBGET_PHASE_CONNECT);
    }
    if (request->Authorize && !WebGet_Authorize(request->Url))
        return WebGetConnection_Fail(errorCode, errorCodeEx, WEBGET_ERROR_VALIDATION, 0);
    if (!c->ProxyAsked) {
        c->ProxyUrl[0] = 0;
        if (c->UseProxy) {
            uint32_t done = 1;
            char answer[WEBGETCONNECTION_PROXYSIZE] = "";
            Platform_ProxyGetForURL(request->Url, answer, c, &done);
            if (!done)
                return 1;  // asked again at the next step
            String_Copy(c->ProxyUrl, answer, sizeof(c->ProxyUrl));
        }
        c->ProxyAsked = 1;
    }
    if (!String_EqualsNoCase(request->Url, c->LastUrl)) {
        WebGetConnection_ForgetAuth(c);
        String_Copy(c->LastUrl, request->Url, sizeof(c->LastUrl));
    }
    // A kept connection serves only what it was opened for.
    char key[WEBGETCONNECTION_KEYSIZE];
    WebGetConnection_MakeKey(c, request, key);
    if (c->OpenKey[0] != 0 && !String_Equals(key, c->OpenKey)) {
        if (c->ResponseHandle != NULL)
            return 1;  // the answer before this one is still arriving
        WebGetConnection_Print(c, "Connection made for another origin, closing (%s)", c->OpenKey);
        WebGetRequest *held = c->RequestHandle;
        c->RequestHandle = NULL;
        WebGetConnection_Disconnect(c, 0, 0);
        c->RequestHandle = held;
    }
    c->ViaProxy = c->ProxyUrl[0] != 0;
    const char *target = c->ViaProxy ? c->ProxyUrl : request->Url;
    char hostPort[WEBGETREQUEST_HOSTPORTSIZE] = "";
    Url_GetHostPort(target, hostPort, sizeof(hostPort));
    uint32_t address = c->ServerAddress;
    if (!String_EqualsNoCase(hostPort, c->LastHost) || address == 0) {
        char name[WEBGETREQUEST_HOSTPORTSIZE] = "";
        Url_GetHost(target, name, sizeof(name));
        if (c->Lookup == NULL) {
            if (!String_ParseIPv4(name, &address, NULL)) {
                // A name: resolved on a worker while the request waits here.
                WebGetLookup *lookup =
                    (WebGetLookup *)MEMORY_ALLOC(sizeof(WebGetLookup), MEMORY_HEAP);
                lookup->References = 2;
                lookup->OwnerThread = c->OwnerThread;
                String_Copy(lookup->Url, target, sizeof(lookup->Url));
                lookup->Packet.Completion = WebGetLookup_Run;
                c->Lookup = lookup;
                // The workers drop packets without a key: the record is it.
                if (!IOWorker_Post(NULL, lookup, &lookup->Packet)) {
                    lookup->References = 1;
                    WebGetLookup_Release(&c->Lookup);
                    return WebGetConnection_Fail(errorCode, errorCodeEx, WEBGET_ERROR_DNS, 0);
                }
                return 1;
            }
        } else {
            if (!Load(&c->Lookup->Done))
                return 1;
            int found = c->Lookup->Found;
            address = c->Lookup->Address;
            WebGetLookup_Release(&c->Lookup);
            if (!found) {
                WebGetConnection_PrintAlways(c,
                                             c->ViaProxy
                                                 ? "Unable to get machine for proxy URL '%s'"
                                                 : "Unable to get machine for URL '%s'",
                                             target);
                return WebGetConnection_Fail(errorCode, errorCodeEx, WEBGET_ERROR_DNS, 0);
            }
        }
        String_Copy(c->LastHost, hostPort, sizeof(c->LastHost));
    }
    uint16_t port = WebGetConnection_UrlPort(target);
    if (c->KeepAlive && AsyncSocket_IsConnected(c->Socket) && c->ServerAddress != 0 &&
        (c->ServerAddress != address || c->ServerPort != port)) {
        WebGetConnection_Print(
            c, "URL does not resolve to current machine '%s' (%ipv4:%d) (%ipv4:%d)", request->Url,
            &c->ServerAddress, (int)c->ServerPort, &address, (int)port);
        WebGetRequest *held = c->RequestHandle;
        c->RequestHandle = NULL;
        WebGetConnection_Disconnect(c, 0, 1);
        c->RequestHandle = held;
    }
    c->ServerAddress = address;
    c->ServerPort = port;
    String_Copy(c->OpenKey, key, sizeof(c->OpenKey));
    return WebGetConnection_SetRequestPhase(c, request, WEBGET_PHASE_CONNECT);
}

static int WebGetConnection_StepConnect(WebGetConnection *c, WebGetRequest *request, int first,
                                        uint32_t *errorCode, uint32_t *errorCodeEx) {
    if (WebGetConnection_IsFileUrl(request)) {
        c->LastActivity = Time_GetTickSeconds();
        DupStream_Reset(c->Transport);
        DupStream_Reset(c->Http);
        if (c->FileBuffer == NULL)
            c->FileBuffer = (uint8_t *)MEMORY_ALLOC(WEBGETCONNECTION_FILEPIECE, MEMORY_HEAP);
        return WebGetConnection_SetRequestPhase(c, request, WEBGET_PHASE_HEADER);
    }
    if (first) {
        if (AsyncSocket_IsConnected(c->Socket) && !c->TunnelEstablished && !request->KeepAlive) {
            if (c->ResponseHandle != NULL) {
                WebGetRequest_SetPhaseChanged(request, 1);  // first again at the next step
                return 1;
            }
            AsyncSocket_Close(c->Socket);
        }
        if (!AsyncSocket_IsConnected(c->Socket)) {
            if (c->ResponseHandle != NULL) {
                WebGetRequest_SetPhaseChanged(request, 1);
                return 1;
            }
            Store(&c->TlsActive, 0);
            AsyncSocket_Close(c->Socket);
            AsyncSocket_ClearError(c->Socket);
            TLS1_Reset(c->Tls);
            TLS1_ClearError(c->Tls);
            DupStream_Reset(c->Transport);
            DupStream_Reset(c->Http);
            c->TunnelEstablished = 0;
            c->LastActivity = Time_GetTickSeconds();
            WebGetConnection_Print(c, "Connecting to %ipv4:%d", &c->ServerAddress,
                                   (int)c->ServerPort);
            uint32_t any = 0;
            if (!AsyncSocket_Open(c->Socket) || !AsyncSocket_Bind(c->Socket, &any, 0)) {
                WebGetConnection_PrintAlways(c, "Failed on bind callback (%ipv4:0)", &any);
                return WebGetConnection_Fail(errorCode, errorCodeEx, WEBGET_ERROR_BIND, 0);
            }
            AsyncSocket_EnableNoDelay(c->Socket);
            if (!AsyncSocket_Connect(c->Socket, &c->ServerAddress, c->ServerPort)) {
                WebGetConnection_PrintAlways(c, "Failed on connect for (%ipv4:%d)",
                                             &c->ServerAddress, (int)c->ServerPort);
                return WebGetConnection_Fail(errorCode, errorCodeEx, WEBGET_ERROR_CONNECT, 0);
            }
        }
        int https = String_StartsWithNoCase(request->Url, "https:");
        c->TunnelNeeded = https && c->ViaProxy && !c->TunnelEstablished;
        Store(&c->TlsActive, https && !c->TunnelNeeded);
    }
    if (!AsyncSocket_IsConnected(c->Socket))
        return 1;  // the time-out watches the connect
    AsyncSocket_GetLocalAddress(c->Socket, &c->LocalAddress, &c->LocalPort);
    c->LastActivity = Time_GetTickSeconds();
    if (Load(&c->TlsActive) && !TLS1_IsHandshakeComplete(c->Tls))
        return WebGetConnection_SetRequestPhase(c, request, WEBGET_PHASE_HANDSHAKE);
    return WebGetConnection_SetRequestPhase(c, request, WEBGET_PHASE_REQUEST);
}

static int WebGetConnection_StepHandshake(WebGetConnection *c, WebGetRequest *request, int first,
                                          uint32_t *errorCode, uint32_t *errorCodeEx) {
    if (first && !TLS1_HasHandshakeContext(c->Tls) && !TLS1_IsHandshakeComplete(c->Tls)) {
        Store(&c->CertificateAsked, 0);
        WebGetConnection_UseClientCertificate(c);
        char host[WEBGETREQUEST_HOSTPORTSIZE] = "";
        Url_GetHost(request->Url, host, sizeof(host));
        uint32_t alert = 0;
        if (!TLS1_Start(c->Tls, host, &alert))
            return WebGetConnection_Fail(errorCode, errorCodeEx, WEBGET_ERROR_TLS1, alert);
        c->LastActivity = Time_GetTickSeconds();
        return 1;
    }
    if (__atomic_exchange_n(&c->CertificateAsked, 0, __ATOMIC_ACQ_REL)) {
        // Refused while another answer is arriving: tried again next step.
        if (!WebGetConnection_SetRequestPhase(c, request, WEBGET_PHASE_CLIENTCERTIFICATEREQUEST))
            Store(&c->CertificateAsked, 1);
        return 1;
    }
    if (TLS1_IsHandshakeComplete(c->Tls)) {
        c->LastActivity = Time_GetTickSeconds();
        return WebGetConnection_SetRequestPhase(c, request, WEBGET_PHASE_REQUEST);
    }
    return 1;
}

// Lines only a proxy reads never go anywhere else.
static void WebGetConnection_RemoveHeader(char *headers, const char *name) {
    const char *line = NULL;
    while (WebGet_HeaderFind(headers, name, &line)) WebGet_HeaderRemoveLine((char *)line);
}

static int WebGetConnection_StepRequest(WebGetConnection *c, WebGetRequest *request, uint32_t *,
                                        uint32_t *) {
    int connect = c->TunnelNeeded && !c->TunnelEstablished;
    uint32_t method = connect ? (uint32_t)WEBGET_METHOD_CONNECT : request->Method;
    int proxyReads = connect || (c->ViaProxy && !String_StartsWithNoCase(request->Url, "https:"));
    char url[URL_COMPLETE_SIZE];
    String_Copy(url, request->Url, sizeof(url));
    Url_AddPort(url);
    char host[WEBGETREQUEST_HOSTPORTSIZE] = "";
    Url_GetHost(url, host, sizeof(host));
    char *target = request->Target;
    if (connect) {
        String_Print(target, WEBGETREQUEST_URLSIZE, "%s:%u", host,
                     (unsigned)WebGetConnection_UrlPort(url));
    } else if (proxyReads) {
        String_Copy(target, url, WEBGETREQUEST_URLSIZE);
    } else {
        const char *path = NULL;
        const char *start = NULL;
        Url_FindHost(url, &start);
        if (start != NULL && String_FindChar(start, '/', &path))
            String_Copy(target, path, WEBGETREQUEST_URLSIZE);
        else
            String_Copy(target, "/", WEBGETREQUEST_URLSIZE);
    }
    const char *query = NULL;
    c->PostQuery = !connect && request->Method == WEBGET_METHOD_POST && request->PostData == NULL &&
                   String_FindChar(target, '?', &query);
    const char *body = NULL;
    if (c->PostQuery) {
        body = query + 1;
        *(char *)query = 0;  // the target ends where the query began
    }

    char *headers = request->RequestHeaders;
    int32_t size = (int32_t)sizeof(request->RequestHeaders);
    char agent[WEBGET_AGENTSIZE + 32];
    WebGet_ExpandUrl("Mozilla/4.0 {SystemAgent}", agent, sizeof(agent));
    WebGet_HeaderSet(headers, size, "User-Agent", agent, 0);
    WebGet_HeaderSet(headers, size, "Host", host, 0);
    WebGet_HeaderSet(headers, size, "Pragma", "no-cache", 0);
    if (!connect)
        WebGetRequest_BuildHeaders(request);
    // A value built for a challenge goes before the owner's own.
    const char *proxyAuth = c->ProxyAuth[0] != 0 ? c->ProxyAuth : c->OwnerProxyAuth;
    const char *serverAuth = c->ServerAuth[0] != 0 ? c->ServerAuth : c->OwnerServerAuth;
    if (proxyReads && proxyAuth[0] != 0)
        WebGet_HeaderSet(headers, size, "Proxy-Authorization", proxyAuth, 1);
    else
        WebGetConnection_RemoveHeader(headers, "Proxy-Authorization");
    if (!connect && serverAuth[0] != 0)
        WebGet_HeaderSet(headers, size, "Authorization", serverAuth, 1);
    const char *keep = c->KeepAlive && request->HttpVersion > 1.0 ? "Keep-Alive" : "close";
    if (proxyReads)
        WebGet_HeaderSet(headers, size, "Proxy-Connection", keep, 1);
    else
        WebGetConnection_RemoveHeader(headers, "Proxy-Connection");
    WebGet_HeaderSet(headers, size, "Connection", keep, 1);

    DupStream_BeginWriteTransaction(c->Http);
    int ok = DupStream_WritePrintf(c->Http, "%s %s HTTP/%.1f\r\n", WebGet_GetMethodName(method),
                                   target, request->HttpVersion) &&
             DupStream_Write(c->Http, headers, String_Length(headers)) &&
             DupStream_Write(c->Http, "\r\n", 2) &&
             (body == NULL || DupStream_Write(c->Http, body, String_Length(body)));
    DupStream_EndWriteTransaction(c->Http, !ok);
    if (c->PostQuery)
        *(char *)query = '?';
    if (!ok) {
        if (c->PostQuery)
            *(char *)query = 0;
        WebGetRequest_SetPhaseChanged(request, 1);
        return 1;  // no room yet: tried again
    }
    if (c->PostQuery)
        *(char *)query = 0;
    if (WebGetConnection_DumpsOn(c)) {
        Debug_Printf("---- [0x%p] Header Out Begin --\n", c);
        Debug_Printf("%s %s HTTP/%.1f\n", WebGet_GetMethodName(method), target,
                     request->HttpVersion);
        WebGetConnection_DumpHeaders(c, headers);
        Debug_Printf("---- [0x%p] Header Out End ----\n", c);
    }
    c->LastActivity = Time_GetTickSeconds();
    c->PostWritten = 0;
    return WebGetConnection_SetRequestPhase(c, request, WEBGET_PHASE_POSTBUFFER);
}

static void WebGetConnection_DumpLine(void *, const char *line) {
    Debug_Printf("%s\n", line);
}

static int WebGetConnection_StepPostBuffer(WebGetConnection *c, WebGetRequest *request, int first,
                                           uint32_t *, uint32_t *) {
    int connect = c->TunnelNeeded && !c->TunnelEstablished;
    const uint8_t *data = connect || c->PostQuery ? NULL : (const uint8_t *)request->PostData;
    uint32_t length = data != NULL ? request->PostLength : 0;
    if (first && length > 0 && WebGetConnection_DumpsOn(c)) {
        Debug_Printf("---- [0x%p] POST information size (%d) ----\n", c, (int)length);
        Debug_PrintHexDump(NULL, WebGetConnection_DumpLine, data, (int32_t)length);
    }
    while (c->PostWritten < length) {
        int32_t room = 0;
        DupStream_GetWriteSpace(c->Http, &room);
        if (room <= 0)
            return 1;
        uint32_t piece = length - c->PostWritten;
        if (piece > (uint32_t)room)
            piece = (uint32_t)room;
        if (!DupStream_Write(c->Http, data + c->PostWritten, (int32_t)piece))
            return 1;
        c->PostWritten += piece;
        c->LastActivity = Time_GetTickSeconds();
    }
    // Refused while another answer is arriving: tried again at the next step.
    if (!WebGetConnection_SetRequestPhase(c, request, WEBGET_PHASE_HEADER))
        return 1;
    return 1;
}

// The synthetic answer of a file URL, added as one unit or not at all.
static int WebGetConnection_AnswerFile(WebGetConnection *c, WebGetRequest *request,
                                       uint32_t *errorCode, uint32_t *errorCodeEx) {
    // Only the form with an empty host ("file:///path") names a local file.
    const char *path = request->Url + 7;
    int valid = String_StartsWithNoCase(request->Url, "file://") && path[0] == '/' &&
                String_Length(path) >= 2 && !String_ContainsNoCase(path, "%00");
    char local[PATH_CAPACITY] = "";
    if (valid)
        valid = Path_FromFileUrl(request->Url, local) && local[0] != 0;
    if (!valid) {
        WebGetConnection_PrintAlways(c, "Invalid file URL (%s)", request->Url);
        return WebGetConnection_Fail(errorCode, errorCodeEx, 400, 0);
    }
    if (AsyncFile_IsOpen(c->File))
        AsyncFile_Close(c->File);
    uint32_t osError = 0;
    double modified = 0;
    if (!AsyncFile_Open(c->File, local, FILE_READ | FILE_SHAREREAD | FILE_QUIETMISSING, &osError) ||
        !AsyncFile_GetSize(c->File, &c->FileSize, &osError) ||
        !AsyncFile_GetModifiedTime(c->File, &modified, &osError)) {
        if (AsyncFile_IsOpen(c->File))
            AsyncFile_Close(c->File);
        return WebGetConnection_Fail(errorCode, errorCodeEx, WEBGET_ERROR_OS, osError);
    }
    int ranged = request->RangeStart != 0 || request->RangeEnd != 0;
    int64_t start = (int64_t)request->RangeStart;
    c->FileLast = c->FileSize - 1;
    if (ranged && request->RangeEnd != 0 && (int64_t)request->RangeEnd < c->FileLast)
        c->FileLast = (int64_t)request->RangeEnd;
    // A start past the end has no bytes to answer (the header would carry a
    // negative length): refused as a server refuses it.
    if (ranged && start > c->FileLast) {
        WebGetConnection_PrintAlways(c, "Range not satisfiable [%I64d/%I64d]", start, c->FileSize);
        AsyncFile_Close(c->File);
        return WebGetConnection_Fail(errorCode, errorCodeEx, 416, 0);
    }
    int32_t status = ranged ? 206 : 200;
    const char *type = NULL, *subtype = NULL;
    MimeType_Lookup(local, &type, &subtype);
    char date[64] = "";
    Time_Format(TIME_FORMAT_RFC1123, date, sizeof(date), modified);
    DupStream_BeginReadTransaction(c->Http);
    int ok = DupStream_AppendReadPrintf(c->Http,
                                        "HTTP/1.1 %d %s\r\nServer: FileSystem\r\nConnection: "
                                        "Close\r\nLast-Modified: %s\r\nAccept-Ranges: bytes\r\n"
                                        "Content-Type: %s/%s\r\n",
                                        (int)status, WebGet_GetStatusText((uint32_t)status), date,
                                        type, subtype);
    if (ok && ranged)
        ok = DupStream_AppendReadPrintf(c->Http,
                                        "Content-Range: bytes %I64d-%I64d/%I64d\r\n"
                                        "Content-Length: %I64d\r\n",
                                        start, c->FileLast, c->FileSize, c->FileLast - start + 1);
    else if (ok)
        ok = DupStream_AppendReadPrintf(c->Http, "Content-Length: %I64d\r\n", c->FileSize);
    ok = ok && DupStream_AppendRead(c->Http, "\r\n", 2);
    DupStream_EndReadTransaction(c->Http, !ok);
    if (!ok)
        WebGetRequest_SetPhaseChanged(request, 1);  // a first step again at the next pump
    return 1;
}

// Drops count bytes the parser or the body decoder took from the read side.
static void WebGetConnection_Discard(WebGetConnection *c, int32_t count) {
    uint8_t skip[4096];
    int32_t taken = 0;
    for (int32_t left = count; left > 0; left -= taken) {
        DupStream_Read(c->Http, skip, left < (int32_t)sizeof(skip) ? left : (int32_t)sizeof(skip),
                       &taken);
        if (taken <= 0)
            break;
    }
}

static int WebGetConnection_StepHeader(WebGetConnection *c, WebGetRequest *request, int first,
                                       uint32_t *errorCode, uint32_t *errorCodeEx) {
    if (first && WebGetConnection_IsFileUrl(request)) {
        if (!WebGetConnection_AnswerFile(c, request, errorCode, errorCodeEx))
            return 0;
        if (WebGetRequest_GetPhaseChanged(request))
            return 1;
    }
    uint8_t *data = NULL;
    int32_t length = 0;
    DupStream_PeekRead(c->Http, &data, &length);
    const void *found = NULL;
    int complete = length > 0 && (Memory_Find(data, length, "\r\n\r\n", 4, &found) ||
                                  Memory_Find(data, length, "\n\n", 2, &found));
    if (!complete && length < WEBGETREQUEST_HEADERLIMIT) {
        DupStream_ReleaseRead(c->Http, &data);
        if (!WebGetConnection_IsActive(c)) {
            WebGetConnection_PrintAlways(c, "Connection closed before the answer's header");
            return WebGetConnection_Fail(errorCode, errorCodeEx, WEBGET_ERROR_UNDERFLOW, 0);
        }
        return 1;
    }
    int ok = WebGetRequest_ParseResponseHeader(request, data, length, errorCode, errorCodeEx);
    DupStream_ReleaseRead(c->Http, &data);
    if (!ok)
        return 0;
    if (WebGetConnection_DumpsOn(c)) {
        Debug_Printf("---- [0x%p] Header In Begin --\n", c);
        WebGetConnection_DumpHeaders(c, request->ResponseHeaders);
        Debug_Printf("---- [0x%p] Header In End ----\n", c);
    }
    WebGetConnection_Discard(c, request->HeaderLength);
    c->LastActivity = Time_GetTickSeconds();
    return WebGetConnection_SetRequestPhase(c, request, WEBGET_PHASE_BODY);
}

static void WebGetConnection_NextRequest(WebGetConnection *c) {
    WebGetRequest *request = WebGetConnection_TakeFirst(c);
    if (request == NULL)
        return;
    c->RequestHandle = request;
    WebGetRequest_SetPhase(request, WEBGET_PHASE_LOOKUP);
    WebGetConnection_Wake(c);
}

// A pipelined request must be safe to send twice and go where this
// connection already goes.
static int WebGetConnection_CanPipeline(WebGetConnection *c) {
    if (c->QueueCount == 0 || c->RequestHandle != NULL || c->CredentialHandle != NULL)
        return 0;
    WebGetRequest *next = c->Queue[0];
    if (next->Method != WEBGET_METHOD_GET && next->Method != WEBGET_METHOD_HEAD)
        return 0;
    if (WebGetConnection_IsFileUrl(next) || c->ProxyUrl[0] != 0)
        return 0;
    char key[WEBGETCONNECTION_KEYSIZE];
    WebGetConnection_MakeKey(c, next, key);
    return String_Equals(key, c->OpenKey);
}

static int WebGetConnection_FinishBody(WebGetConnection *c, WebGetRequest *request,
                                       uint32_t *errorCode, uint32_t *errorCodeEx) {
    if (!WebGetRequest_FinishBody(request, (int)c->Internal, errorCode, errorCodeEx))
        return 0;
    uint32_t next = c->BodyNextPhase;
    if (next == WEBGET_PHASE_AUTHENTICATE || next == WEBGET_PHASE_CLEANUP)
        return WebGetConnection_SetRequestPhase(c, request, next);
    WebGetConnection_Requeue(c, request);  // sent again: redirect or tunnel
    return 1;
}

static int WebGetConnection_StepBody(WebGetConnection *c, WebGetRequest *request, int first,
                                     uint32_t *errorCode, uint32_t *errorCodeEx) {
    int32_t status = request->StatusCode;
    int connect = c->TunnelNeeded && !c->TunnelEstablished;
    if (first) {
        c->Internal = connect || status == 401 || status == 407 || status == 301 || status == 302 ||
                      status == 307;
        if (!c->Internal && request->ResponseVersion >= 1.1 && c->Pipelining && c->KeepAlive &&
            request->KeepAlive && WebGetConnection_CanPipeline(c)) {
            WebGetConnection_Print(c, "Pipelining active for request");
            WebGetConnection_NextRequest(c);
        }
        c->BodyNextPhase = WEBGET_PHASE_CLEANUP;
        if (status == 401 || status == 407) {
            c->BodyNextPhase = WEBGET_PHASE_AUTHENTICATE;
        } else if (connect) {
            if (status >= 200 && status <= 299) {
                c->TunnelEstablished = 1;
                c->BodyNextPhase = WEBGET_PHASE_REQUEST;
            } else {
                c->Internal = 0;  // the proxy's answer stands for the request's own
            }
        } else if (status == 301 || status == 302 || status == 307) {
            if (!WebGetRequest_HandleRedirect(request, errorCode, errorCodeEx))
                return 0;
            c->BodyNextPhase = WEBGET_PHASE_LOOKUP;
            WebGetRequest_ClearHeaders(request);
            if (!c->KeepAlive || !request->KeepAlive) {
                uint32_t ignored = 0, ignoredEx = 0;
                WebGetRequest_FinishBody(request, 1, &ignored, &ignoredEx);
                WebGetConnection_Disconnect(c, 0, 1);
                return 1;
            }
        }
        if (!WebGetRequest_HeaderDone(request, (int)c->Internal, errorCode, errorCodeEx))
            return 0;
        int noBody = !WebGetRequest_ExpectsBody(request) ||
                     (request->HasContentLength && request->ContentLength == 0) ||
                     (connect && !request->HasContentLength);
        if (noBody)
            return WebGetConnection_FinishBody(c, request, errorCode, errorCodeEx);
        if (WebGetConnection_IsFileUrl(request))
            c->FilePosition = request->StatusCode == 206 ? (int64_t)request->RangeStart : 0;
    }
    if (WebGetRequest_HasPendingWrites(request) || Load(&c->FileReads) > 0)
        return 1;
    CriticalSection_Enter(c->Lock);
    uint32_t fileError = c->FileErrorCode, fileErrorEx = c->FileErrorCodeEx;
    c->FileErrorCode = 0;
    CriticalSection_Leave(c->Lock);
    if (fileError != 0)
        return WebGetConnection_Fail(errorCode, errorCodeEx, fileError, fileErrorEx);

    uint8_t *data = NULL;
    int32_t length = 0;
    DupStream_PeekRead(c->Http, &data, &length);
    uint32_t used = 0;
    int ok = 1;
    if (length > 0)
        ok = WebGetRequest_ReceiveBody(request, data, (uint32_t)length, &used, errorCode,
                                       errorCodeEx);
    DupStream_ReleaseRead(c->Http, &data);
    if (used > 0) {
        WebGetConnection_Discard(c, (int32_t)used);
        c->LastActivity = Time_GetTickSeconds();
    }
    if (!ok)
        return 0;
    int32_t left = 0;
    DupStream_GetReadLength(c->Http, &left);
    if (left > 0 && used > 0)
        WebGetConnection_Wake(c);

    if (WebGetConnection_IsFileUrl(request) && AsyncFile_IsOpen(c->File)) {
        int64_t remaining = c->FileLast - c->FilePosition + 1;
        int32_t room = 0;
        DupStream_GetReadSpace(c->Transport, &room);
        int64_t piece =
            remaining < WEBGETCONNECTION_FILEPIECE ? remaining : WEBGETCONNECTION_FILEPIECE;
        if (piece > room)
            piece = room;
        if (c->FilePosition < 0)
            return WebGetConnection_Fail(errorCode, errorCodeEx, 416, 0);
        if (piece > 0) {
            __atomic_add_fetch(&c->FileReads, 1, __ATOMIC_ACQ_REL);
            Class_Retain(c);
            AsyncFile_Read(c->File, c->FileBuffer, c->FilePosition, (uint32_t)piece, c,
                           WebGetConnection_OnFileRead);
        }
    }

    int active = WebGetConnection_IsActive(c);
    if (request->HasContentLength) {
        if (request->BodyReceived < request->ContentLength) {
            if (active)
                return 1;
            WebGetConnection_PrintAlways(c, "Read was not completed [%I64d/%I64d]",
                                         request->BodyReceived, request->ContentLength);
            return WebGetConnection_Fail(errorCode, errorCodeEx, WEBGET_ERROR_UNDERFLOW, 0);
        }
        // Bytes behind the body belong to no answer unless a request was
        // pipelined behind this one.
        int32_t extra = 0, more = 0;
        DupStream_GetReadLength(c->Http, &extra);
        DupStream_GetReadLength(c->Transport, &more);
        uint32_t nextPhase = WEBGET_PHASE_IDLE;
        if (c->RequestHandle != NULL)
            WebGetRequest_GetPhase(c->RequestHandle, &nextPhase);
        if (extra + more > 0 && nextPhase < WEBGET_PHASE_POSTBUFFER) {
            WebGetConnection_PrintAlways(c, "Body exceeded content length [%I64d/%I64d]",
                                         request->BodyReceived + extra + more,
                                         request->ContentLength);
            return WebGetConnection_Fail(errorCode, errorCodeEx, WEBGET_ERROR_CONTENTLENGTHLIMIT,
                                         0);
        }
    } else if (request->Chunked) {
        if (!WebGetRequest_IsChunkedComplete(request)) {
            if (active)
                return 1;
            // A chunked body always ends with its last chunk; a close
            // before it is a cut download.
            WebGetConnection_PrintAlways(c, "Chunked body cut before its last chunk [%I64d]",
                                         request->BodyReceived);
            return WebGetConnection_Fail(errorCode, errorCodeEx, WEBGET_ERROR_UNDERFLOW, 0);
        }
    } else if (active) {
        return 1;
    }
    return WebGetConnection_FinishBody(c, request, errorCode, errorCodeEx);
}

static int WebGetConnection_FinishRequest(WebGetConnection *c, WebGetRequest *request, int force) {
    int keep = c->KeepAlive && request->KeepAlive && WebGetConnection_IsActive(c) &&
               !WebGetConnection_IsFileUrl(request);
    if (!keep && !force && AsyncSocket_IsConnected(c->Socket)) {
        int32_t pending = 0;
        DupStream_GetWriteLength(c->Transport, &pending);
        if (pending > 0 || AsyncSocket_IsSending(c->Socket))
            return 1;
    }
    WebGetConnection_SetRequestPhase(c, request, WEBGET_PHASE_DONE);
    if (!keep)
        WebGetConnection_Disconnect(c, 0, 1);
    return 1;
}

static int WebGetConnection_StepRequestPhase(WebGetConnection *c, WebGetRequest *request,
                                             uint32_t phase, int first, uint32_t *errorCode,
                                             uint32_t *errorCodeEx) {
    switch (phase) {
        case WEBGET_PHASE_LOOKUP:
            return WebGetConnection_StepLookup(c, request, first, errorCode, errorCodeEx);
        case WEBGET_PHASE_CONNECT:
            return WebGetConnection_StepConnect(c, request, first, errorCode, errorCodeEx);
        case WEBGET_PHASE_REQUEST:
            return WebGetConnection_StepRequest(c, request, errorCode, errorCodeEx);
        case WEBGET_PHASE_POSTBUFFER:
            return WebGetConnection_StepPostBuffer(c, request, first, errorCode, errorCodeEx);
        case WEBGET_PHASE_HANDSHAKE:
            return WebGetConnection_StepHandshake(c, request, first, errorCode, errorCodeEx);
        case WEBGET_PHASE_HEADER:
            return WebGetConnection_StepHeader(c, request, first, errorCode, errorCodeEx);
        case WEBGET_PHASE_AUTHENTICATE:
            return WebGetConnection_StepAuthenticate(c, request, first, errorCode, errorCodeEx);
        case WEBGET_PHASE_CLIENTCERTIFICATEREQUEST:
            return WebGetConnection_StepClientCertificate(c, request, errorCode, errorCodeEx);
        case WEBGET_PHASE_BODY:
            return WebGetConnection_StepBody(c, request, first, errorCode, errorCodeEx);
        case WEBGET_PHASE_CLEANUP:
            return WebGetConnection_FinishRequest(c, request, 0);
        default:
            return 1;
    }
}

// One step of the request: 0 with the error pair set when it failed.
static int WebGetConnection_ProcessRequest(WebGetConnection *c, WebGetRequest *request,
                                           uint32_t *errorCode, uint32_t *errorCodeEx) {
    uint32_t phase = 0;
    WebGetRequest_GetPhase(request, &phase);
    int first = WebGetRequest_GetPhaseChanged(request);
    WebGetRequest_SetPhaseChanged(request, 0);
    if (WebGetRequest_GetError(request, errorCode, errorCodeEx))
        return 0;  // a file write of this request failed
    if (c->CredentialHandle != NULL)
        return 1;
    Class_Retain(request);  // a step may end the request
    int ok = WebGetConnection_StepRequestPhase(c, request, phase, first, errorCode, errorCodeEx);
    uint32_t tlsError = 0;
    if (ok && AsyncSocket_GetError(c->Socket) != 0 && Load(&c->TlsActive) &&
        TLS1_IsClosed(c->Tls)) {
        // The server ended the session cleanly and closed; the reset that
        // met our closing alert ends the connection, not the request: what
        // arrived before stands and the body's end rules decide.
        AsyncSocket_ClearError(c->Socket);
    }
    if (ok && AsyncSocket_GetError(c->Socket) != 0) {
        ok = WebGetConnection_Fail(errorCode, errorCodeEx, WEBGET_ERROR_SOCKET,
                                   (uint32_t)AsyncSocket_GetError(c->Socket));
    } else if (ok && Load(&c->TlsActive) && TLS1_GetError(c->Tls, &tlsError) && tlsError != 0) {
        ok = WebGetConnection_Fail(errorCode, errorCodeEx, WEBGET_ERROR_TLS1, tlsError);
        // A wrong certificate or password is asked for again next time.
        WebGet_ClientCertificateSet(&c->ServerAddress, c->ServerPort, NULL, 0, NULL);
        TLS1_SetClientCertificate(c->Tls, NULL, 0, NULL);
    } else if (ok) {
        uint32_t now = 0;
        WebGetRequest_GetPhase(request, &now);
        if (WebGetRequest_GetPhaseChanged(request)) {
            WebGetConnection_Wake(c);
        } else if (c->Timeout > 0 && now != WEBGET_PHASE_DONE && now != WEBGET_PHASE_IDLE &&
                   (WebGetConnection_IsActive(c) ||
                    (now >= WEBGET_PHASE_CONNECT && now <= WEBGET_PHASE_BODY)) &&
                   Time_GetTickSeconds() - c->LastActivity >= c->Timeout) {
            WebGetConnection_PrintAlways(c, "Request timed out in phase %s",
                                         WebGet_GetStateName(now));
            ok = WebGetConnection_Fail(errorCode, errorCodeEx, WEBGET_ERROR_TIMEOUT, now);
        }
    }
    if (!ok && *errorCode == 0)
        Debug_Abort("Error code not set during request process failure (%d)", (int)phase);
    Class_Release(&request);
    return ok;
}

static void WebGetConnection_MoveBytes(WebGetConnection *c, int up) {
    if (up) {
        int32_t before = 0, after = 0;
        DupStream_GetReadLength(c->Http, &before);
        if (Load(&c->TlsActive))
            TLS1_MovePlaintext(c->Tls, c->Http);
        else
            DupStream_MoveRead(c->Http, c->Transport);
        DupStream_GetReadLength(c->Http, &after);
        if (after > before)
            c->LastActivity = Time_GetTickSeconds();
        return;
    }
    DupStream_MoveWrite(c->Transport, c->Http);
    if (!AsyncSocket_IsConnected(c->Socket))
        return;
    int32_t pending = 0, output = 0;
    DupStream_GetWriteLength(c->Transport, &pending);
    if (Load(&c->TlsActive))
        TLS1_GetOutputLength(c->Tls, &output);
    if (pending > 0 || output > 0)
        AsyncSocket_StartSend(c->Socket);
    if (WebGetConnection_ReceiveRoom(c) > 0)
        AsyncSocket_StartReceive(c->Socket);
}

static int WebGetConnection_Step(WebGetConnection *c) {
    WebGetConnection_ApplyResume(c);
    WebGetConnection_MoveBytes(c, 1);
    if (c->RequestHandle == NULL && c->ResponseHandle == NULL && c->CredentialHandle == NULL)
        WebGetConnection_NextRequest(c);
    uint32_t errorCode = 0, errorCodeEx = 0;
    WebGetRequest *failed = NULL;
    WebGetRequest *request = c->RequestHandle;
    if (request != NULL && !WebGetConnection_ProcessRequest(c, request, &errorCode, &errorCodeEx))
        failed = request;
    request = c->ResponseHandle;
    if (failed == NULL && request != NULL &&
        !WebGetConnection_ProcessRequest(c, request, &errorCode, &errorCodeEx))
        failed = request;
    WebGetConnection_MoveBytes(c, 0);
    if (failed == NULL)
        return 1;
    Class_Retain(failed);
    c->ErrorCode = errorCode;
    c->ErrorCodeEx = errorCodeEx;
    WebGetRequest_SetError(failed, errorCode, errorCodeEx);
    WebGetConnection_ReportError(c, failed, errorCode, errorCodeEx);
    uint32_t ignored = 0, ignoredEx = 0;
    WebGetRequest_FinishBody(failed, 1, &ignored, &ignoredEx);
    WebGetConnection_SetRequestPhase(c, failed, WEBGET_PHASE_DONE);
    WebGetConnection_Disconnect(c, 0, 1);
    Class_Release(&failed);
    return 0;
}

// Steps again while a wake came in during the last step, so the phases a
// request moves through on its own cost no round through the thread's
// wake signal; after a few rounds the owner's loop gets its turn.
int WebGetConnection_Process(WebGetConnection *connection) {
    WEBGETCONNECTION_CHECK(connection);
    WebGetConnection *c = connection;
    c->Stepping++;
    int ok = 1;
    for (int32_t round = 0; ok && round < WEBGETCONNECTION_STEPROUNDS; round++) {
        c->WakeSwallowed = 0;
        Thread_TakeWake(&c->WakePending);
        ok = WebGetConnection_Step(c);
        if (!__atomic_load_n(&c->WakePending, __ATOMIC_ACQUIRE))
            break;
    }
    c->Stepping--;
    // A wake this thread kept to itself must still end the owner's next wait.
    if (c->WakeSwallowed && __atomic_load_n(&c->WakePending, __ATOMIC_ACQUIRE))
        Thread_Wake(c->OwnerThread);
    c->WakeSwallowed = 0;
    return ok;
}

int WebGetConnection_WaitForRequest(WebGetConnection *connection, WebGetRequest *request) {
    WEBGETCONNECTION_CHECK(connection);
    CLASS_CHECK(request, WEBGETREQUEST_MAGIC);
    if (WebGetRequest_IsDone(request))
        return 0;
    while (!WebGetRequest_IsDone(request)) {
        if (!WebGetConnection_Process(connection) && WebGetRequest_IsDone(request))
            return 0;
        if (!WebGetRequest_IsDone(request))
            Thread_WaitForWake();
    }
    return 1;
}

int WebGetConnection_Reset(WebGetConnection *connection) {
    WEBGETCONNECTION_CHECK(connection);
    WebGet_WaitRemoveConnection(connection);  // its parked request ends below
    WebGetConnection_Disconnect(connection, 1, 1);
    return 1;
}

// ---------------------------------------------------------------------------
// Credentials and client certificates

// The answer given to this connection first, then the credential store.
static int WebGetConnection_LookupCredential(void *context, int proxy, const char *host,
                                             const char *realm, char *user, char *password) {
    WebGetConnection *c = (WebGetConnection *)context;
    uint32_t kind = proxy ? WEBGET_CREDENTIAL_PROXY : WEBGET_CREDENTIAL_SERVER;
    int found = 0;
    CriticalSection_Enter(c->Lock);
    if (c->GivenSet && c->GivenKind == kind && String_EqualsNoCase(c->GivenHost, host) &&
        String_EqualsNoCase(c->GivenRealm, realm)) {
        String_Copy(user, c->GivenUser, WEBGETAUTH_TEXTSIZE);
        String_Copy(password, c->GivenPassword, WEBGETAUTH_TEXTSIZE);
        found = 1;
    }
    CriticalSection_Leave(c->Lock);
    return found || Platform_GetCredential(kind, host, realm, user, WEBGETAUTH_TEXTSIZE, password,
                                           WEBGETAUTH_TEXTSIZE);
}

static int WebGetConnection_AskCredential(void *context, WebGetAuth *auth) {
    WebGetConnection *c = (WebGetConnection *)context;
    uint32_t kind =
        auth->Flags & WEBGETAUTH_PROXY ? WEBGET_CREDENTIAL_PROXY : WEBGET_CREDENTIAL_SERVER;
    return WebGetConnection_RequestCredentials(c, kind, auth->Host, auth->Realm, auth->TriedUser,
                                               NULL);
}

int WebGetConnection_CanPromptUser(WebGetConnection *connection, int *allowed) {
    WEBGETCONNECTION_CHECK(connection);
    CLASS_CHECK_OUT(allowed);
    *allowed = WebGet_CanPromptUser() && connection->Prompts;
    return 1;
}

// Page script never sees a password: "retry" says a user name was tried.
int WebGetConnection_RequestCredentials(WebGetConnection *connection, uint32_t kind,
                                        const char *host, const char *realm, const char *user,
                                        const char *password) {
    WEBGETCONNECTION_CHECK(connection);
    CLASS_CHECK_POINTER(host);
    CLASS_CHECK_POINTER(realm);
    (void)password;
    WebGetConnection *c = connection;
    int allowed = 0;
    WebGetConnection_CanPromptUser(c, &allowed);
    if (!allowed)
        return 1;
    c->CredentialAsked = 1;
    const char *tried = user != NULL ? user : "";
    if (!WebGet_CredentialWait(c, kind, host, realm))
        NotificationCenter_FireWithJSON(
            "WebGetConnection", "CredentialRequest", c->Class.InstanceId,
            "{\"type\":%u,\"host\":\"%js\",\"realm\":\"%js\",\"username\":\"%js\","
            "\"password\":\"\",\"retry\":%s}",
            kind, host, realm, tried, tried[0] != 0 ? "true" : "false");
    return 1;
}

int WebGetConnection_ResumeCredential(WebGetConnection *connection, uint32_t kind, const char *host,
                                      const char *realm, const char *user, const char *password) {
    WEBGETCONNECTION_CHECK(connection);
    WebGetConnection *c = connection;
    CriticalSection_Enter(c->Lock);
    c->ResumeNote &=
        ~(uint32_t)(WEBGETCONNECTION_RESUME_CREDENTIAL | WEBGETCONNECTION_RESUME_CREDENTIALCANCEL);
    if (user != NULL && password != NULL) {
        c->ResumeNote |= WEBGETCONNECTION_RESUME_CREDENTIAL;
        c->GivenSet = 1;
        c->GivenKind = kind;
        String_Copy(c->GivenHost, host, sizeof(c->GivenHost));
        String_Copy(c->GivenRealm, realm, sizeof(c->GivenRealm));
        String_Copy(c->GivenUser, user, sizeof(c->GivenUser));
        String_Copy(c->GivenPassword, password, sizeof(c->GivenPassword));
    } else {
        c->ResumeNote |= WEBGETCONNECTION_RESUME_CREDENTIALCANCEL;
    }
    CriticalSection_Leave(c->Lock);
    WebGetConnection_Wake(c);
    return 1;
}

int WebGetConnection_ResumeCertificate(WebGetConnection *connection, int cancelled) {
    WEBGETCONNECTION_CHECK(connection);
    WebGetConnection *c = connection;
    CriticalSection_Enter(c->Lock);
    c->ResumeNote &= ~(uint32_t)(WEBGETCONNECTION_RESUME_CERTIFICATE |
                                 WEBGETCONNECTION_RESUME_CERTIFICATECANCEL);
    c->ResumeNote |=
        cancelled ? WEBGETCONNECTION_RESUME_CERTIFICATECANCEL : WEBGETCONNECTION_RESUME_CERTIFICATE;
    CriticalSection_Leave(c->Lock);
    WebGetConnection_Wake(c);
    return 1;
}

// The owner's side of a resume: states set, the parked request let go.
static void WebGetConnection_ApplyResume(WebGetConnection *c) {
    CriticalSection_Enter(c->Lock);
    uint32_t note = c->ResumeNote;
    c->ResumeNote = 0;
    CriticalSection_Leave(c->Lock);
    if (note == 0)
        return;
    if (note & WEBGETCONNECTION_RESUME_CREDENTIAL) {
        WebGetAuth_ClearCredentials(c->ParkedProxy ? c->ProxyAuthenticate : c->ServerAuthenticate);
        c->AuthState = 1;
    }
    if (note & WEBGETCONNECTION_RESUME_CREDENTIALCANCEL)
        c->AuthState = 2;
    if (note & WEBGETCONNECTION_RESUME_CERTIFICATE)
        c->CertificateState = 1;
    if (note & WEBGETCONNECTION_RESUME_CERTIFICATECANCEL)
        c->CertificateState = 2;
    if (c->CredentialHandle != NULL)
        Class_Release(&c->CredentialHandle);
    WebGetConnection_Wake(c);
}

static int WebGetConnection_StepAuthenticate(WebGetConnection *c, WebGetRequest *request, int first,
                                             uint32_t *errorCode, uint32_t *errorCodeEx) {
    int32_t status = request->StatusCode;
    if (status != 401 && status != 407)
        return WebGetConnection_Fail(errorCode, errorCodeEx, WEBGET_ERROR_HEADERCORRUPT, 0);
    int proxy = status == 407;
    // Proxy credentials go only to the proxy this connection went through.
    if (first && proxy && !c->ViaProxy) {
        WebGetConnection_PrintAlways(c, "HTTP content blocked due to proxy [%s]", request->Url);
        return WebGetConnection_Fail(errorCode, errorCodeEx, WEBGET_ERROR_PROXYDISABLED, 0);
    }
    if (c->AuthState == 2)
        return WebGetConnection_Fail(errorCode, errorCodeEx, WEBGET_ERROR_AUTHREQUESTCANCEL,
                                     (uint32_t)status);
    WebGetAuth *auth = proxy ? c->ProxyAuthenticate : c->ServerAuthenticate;
    char host[WEBGETREQUEST_HOSTPORTSIZE] = "";
    Url_GetHostPort(proxy ? c->ProxyUrl : request->Url, host, sizeof(host));
    if (c->Trace.Forced)
        WebGetAuth_SetNTLMOption(auth, 1);
    int tunnel = c->TunnelNeeded && !c->TunnelEstablished;
    WebGetAuth_SetHost(auth, host);
    WebGetAuth_SetMethod(auth, tunnel ? (uint32_t)WEBGET_METHOD_CONNECT : request->Method);
    if (!WebGetAuth_SetURI(auth, request->Target))
        return WebGetConnection_Fail(errorCode, errorCodeEx, WEBGET_ERROR_AUTHNOTSUPPORTED, 0);
    // The body the repeated request sends: its post data, or the query
    // that goes as the body of a POST without post data.
    const void *body = NULL;
    int32_t length = 0;
    const char *query = NULL;
    if (!tunnel && request->PostData != NULL) {
        body = request->PostData;
        length = (int32_t)request->PostLength;
    } else if (!tunnel && request->Method == WEBGET_METHOD_POST &&
               String_FindChar(request->Url, '?', &query)) {
        body = query + 1;
        length = String_Length(query + 1);
    }
    WebGetAuth_SetBody(auth, body, length);
    c->CredentialAsked = 0;
    uint32_t error = 0, aux = 0;
    int built = WebGetAuth_Process(auth, request->ResponseHeaders, &error, &aux);
    WebGetAuth_SetBody(auth, NULL, 0);
    if (built) {
        WebGetAuth_GetHeaderValue(auth, proxy ? c->ProxyAuth : c->ServerAuth);
        return WebGetConnection_SetRequestPhase(c, request, WEBGET_PHASE_LOOKUP);
    }
    int allowed = 0;
    WebGetConnection_CanPromptUser(c, &allowed);
    if (!allowed)
        return WebGetConnection_Fail(errorCode, errorCodeEx, WEBGET_ERROR_AUTHREQUESTCANCEL,
                                     (uint32_t)status);
    if (error != 0)
        return WebGetConnection_Fail(errorCode, errorCodeEx, error, 0);
    if (!c->CredentialAsked) {
        // Nobody was asked, so no answer would ever come: waiting would
        // hold the request for good.
        WebGetConnection_PrintAlways(c, "Challenge cannot be answered [%s]", request->Url);
        return WebGetConnection_Fail(errorCode, errorCodeEx, WEBGET_ERROR_AUTHNOTSUPPORTED, 0);
    }
    c->ParkedProxy = (uint32_t)proxy;
    c->CredentialHandle = (WebGetRequest *)Class_Retain(request);
    WebGetConnection_Disconnect(c, 0, 0);
    return 1;
}

// Hands the TLS client the certificate kept for this server (or none): 1
// when one was set. One that does not open (a wrong password) is dropped,
// so it is asked for again.
static int WebGetConnection_UseClientCertificate(WebGetConnection *c) {
    MemoryStream *stream = NULL;
    MemoryStream_Create(&stream);
    MemoryStream_SetAutoGrow(stream);
    char password[WEBGET_CERTIFICATEPASSWORDSIZE];
    int set = 0;
    if (WebGet_ClientCertificateGet(&c->ServerAddress, c->ServerPort, password, stream)) {
        int64_t size = 0;
        uint8_t *data = NULL;
        MemoryStream_GetSize(stream, &size);
        MemoryStream_LockBuffer(stream, &data);
        set = TLS1_SetClientCertificate(c->Tls, data, (int32_t)size, password);
        if (data != NULL)
            memset(data, 0, (size_t)size);
        MemoryStream_UnlockBuffer(stream, &data);
        if (!set) {
            WebGetConnection_PrintAlways(c, "Client certificate for %ipv4:%d does not open",
                                         &c->ServerAddress, (int)c->ServerPort);
            WebGet_ClientCertificateSet(&c->ServerAddress, c->ServerPort, NULL, 0, NULL);
        }
    } else {
        TLS1_SetClientCertificate(c->Tls, NULL, 0, NULL);
    }
    memset(password, 0, sizeof(password));
    MemoryStream_Delete(&stream);
    return set;
}

// On an I/O worker inside the TLS client: only a note for the owner, whose
// Handshake step moves the request on.
static int WebGetConnection_OnClientCertificate(TLS1 *, void *context) {
    WebGetConnection *c = (WebGetConnection *)context;
    __atomic_store_n(&c->CertificateAsked, 1, __ATOMIC_RELEASE);
    WebGetConnection_Wake(c);
    return 1;
}

static int WebGetConnection_StepClientCertificate(WebGetConnection *c, WebGetRequest *request,
                                                  uint32_t *errorCode, uint32_t *errorCodeEx) {
    if (c->CertificateState == 2)
        return WebGetConnection_Fail(errorCode, errorCodeEx, WEBGET_ERROR_CERTREQUESTCANCEL, 0);
    WebGetConnection_Disconnect(c, 0, 0);  // the request waits at the front of the queue
    if (WebGetConnection_UseClientCertificate(c))
        return 1;
    if (!WebGet_CertificateWaitAdd(c)) {
        int allowed = 0;
        WebGetConnection_CanPromptUser(c, &allowed);
        if (!allowed) {
            WebGet_WaitRemoveConnection(c);
            return WebGetConnection_Fail(errorCode, errorCodeEx, WEBGET_ERROR_CERTREQUESTCANCEL, 0);
        }
        NotificationCenter_FireWithJSON("WebGetConnection", "ClientCertificateRequest",
                                        c->Class.InstanceId, "{\"ip\":\"%ipv4\",\"port\":%d}",
                                        &c->ServerAddress, (int)c->ServerPort);
    }
    c->CredentialHandle = (WebGetRequest *)Class_Retain(request);
    return 1;
}

// A text answer field: 1 when present and shorter than size.
static int WebGetConnection_GetAnswerText(Dictionary *info, const char *key, char *out,
                                          int32_t size) {
    const char *text = NULL;
    out[0] = 0;
    if (!Dictionary_GetStringPtr(info, key, &text) || text == NULL)
        return 0;
    if (String_Length(text) >= size) {
        Debug_Printf("WebGetConnection: answer field \"%s\" too long, ignored\n", key);
        return 0;
    }
    String_Copy(out, text, size);
    return 1;
}

static int WebGetConnection_OnCredentialResponse(void *, const char *, const char *, const char *,
                                                 Dictionary *info) {
    int32_t kind = 0, cancel = 0;
    char host[WEBGET_CREDENTIALHOSTSIZE], realm[WEBGET_CREDENTIALTEXTSIZE];
    if (info == NULL || !Dictionary_GetInt32(info, "type", &kind) ||
        !WebGetConnection_GetAnswerText(info, "host", host, sizeof(host)) ||
        !WebGetConnection_GetAnswerText(info, "realm", realm, sizeof(realm))) {
        Debug_Printf("WebGetConnection: CredentialResponse without type, host or realm ignored\n");
        return 1;
    }
    if (Dictionary_GetBoolean(info, "cancel", &cancel) && cancel)
        return WebGet_CredentialCancel((uint32_t)kind, host, realm);
    char user[WEBGET_CREDENTIALTEXTSIZE], password[WEBGET_CREDENTIALTEXTSIZE];
    if (WebGetConnection_GetAnswerText(info, "username", user, sizeof(user)) &&
        WebGetConnection_GetAnswerText(info, "password", password, sizeof(password)))
        WebGet_CredentialProvide((uint32_t)kind, host, realm, user, password);
    memset(password, 0, sizeof(password));
    return 1;
}

// The whole of a certificate file, at most WEBGETCONNECTION_CERTIFICATEMAX
// bytes; NULL for an empty, unreadable or larger one.
static uint8_t *WebGetConnection_ReadCertificateFile(const char *path, int32_t *size) {
    File *file = NULL;
    File_Create(&file);
    int64_t length = 0;
    uint8_t *data = NULL;
    int32_t read = 0;
    if (File_Open(file, path, FILE_READ) && File_GetSize(file, &length) && length > 0 &&
        length <= WEBGETCONNECTION_CERTIFICATEMAX) {
        data = (uint8_t *)MEMORY_ALLOC((size_t)length, MEMORY_HEAP);
        if (!File_Read(file, data, (int32_t)length, &read) || read != (int32_t)length) {
            MEMORY_FREE(data, (size_t)length, MEMORY_HEAP);
            data = NULL;
        }
    }
    File_Close(file);
    File_Delete(&file);
    if (data == NULL)
        Debug_Printf("WebGetConnection: certificate file unreadable, empty or too large (%s)\n",
                     path);
    *size = data != NULL ? (int32_t)length : 0;
    return data;
}

static int WebGetConnection_OnCertificateResponse(void *, const char *, const char *, const char *,
                                                  Dictionary *info) {
    char ip[STRING_IPV4_SIZE];
    uint32_t address = 0;
    int32_t port = 0, cancel = 0;
    if (info == NULL || !WebGetConnection_GetAnswerText(info, "ip", ip, sizeof(ip)) ||
        !String_ParseIPv4(ip, &address, NULL) || !Dictionary_GetInt32(info, "port", &port) ||
        port <= 0 || port > 65535) {
        Debug_Printf("WebGetConnection: ClientCertificateResponse without ip or port ignored\n");
        return 1;
    }
    if (Dictionary_GetBoolean(info, "cancel", &cancel) && cancel)
        return WebGet_CertificateWaitCancel(&address, (uint32_t)port);
    char password[WEBGET_CERTIFICATEPASSWORDSIZE];
    if (!WebGetConnection_GetAnswerText(info, "password", password, sizeof(password)))
        return 1;
    char path[PATH_CAPACITY];
    const char *text = NULL;
    uint8_t *data = NULL;
    int32_t size = 0, capacity = 0;
    if (WebGetConnection_GetAnswerText(info, "certificatePath", path, sizeof(path))) {
        data = WebGetConnection_ReadCertificateFile(path, &size);
        capacity = size;
    } else if (Dictionary_GetStringPtr(info, "certificate", &text) && text != NULL &&
               Base64_GetDecodedSize(String_Length(text), &capacity) && capacity > 0 &&
               capacity <= WEBGETCONNECTION_CERTIFICATEMAX) {
        data = (uint8_t *)MEMORY_ALLOC((size_t)capacity, MEMORY_HEAP);
        if (!Base64_Decode(text, data, capacity, &size) || size <= 0) {
            Debug_Printf("WebGetConnection: certificate is not Base64, ignored\n");
            size = 0;
        }
    }
    if (size > 0)
        WebGet_ClientCertificateSet(&address, (uint32_t)port, data, size, password);
    if (data != NULL) {
        memset(data, 0, (size_t)capacity);
        MEMORY_FREE(data, (size_t)capacity, MEMORY_HEAP);
    }
    memset(password, 0, sizeof(password));
    return 1;
}

static void WebGetConnection_Observe(WebGetConnection *c, int on) {
    const char *id = c->Class.InstanceId;
    if (on) {
        NotificationCenter_AddInstanceObserver("WebGetConnection", "CredentialResponse", id, c,
                                               WebGetConnection_OnCredentialResponse);
        NotificationCenter_AddInstanceObserver("WebGetConnection", "ClientCertificateResponse", id,
                                               c, WebGetConnection_OnCertificateResponse);
    } else {
        NotificationCenter_RemoveInstanceObserver("WebGetConnection", "CredentialResponse", id, c,
                                                  WebGetConnection_OnCredentialResponse);
        NotificationCenter_RemoveInstanceObserver("WebGetConnection", "ClientCertificateResponse",
                                                  id, c, WebGetConnection_OnCertificateResponse);
    }
}
