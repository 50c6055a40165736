// webgetconnection.cpp - the connection object: tracing and header dumps,
// the socket and file callbacks, the request queue and its handles,
// closing, settings and the error report. The pump and the phase steps are
// in webgetconnection-steps.cpp, the credential and certificate waits in
// webgetconnection-credentials.cpp.
#include "net/webgetconnection.h"

#include <stdarg.h>
#include <string.h>

#include "core/text.h"
#include "core/ticks.h"
#include "net/socket.h"
#include "net/webgetconnection-private.h"
#include "platform/thread.h"
#include "runtime/notification.h"

// ---------------------------------------------------------------------------
// Tracing

static int WebGetConnection_PrintV(WebGetConnection *c, int32_t level, const char *format,
                                   va_list arguments) {
    if (Trace_Wants(&c->Trace, level))
        Trace_PrintV(&c->Trace, 0, format, arguments);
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
    WebGetConnection_PrintV(connection, TRACE_ALWAYS, format, arguments);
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

int WebGetConnection_GetTrace(WebGetConnection *connection, TraceContext **trace) {
    WEBGETCONNECTION_CHECK(connection);
    CLASS_CHECK_OUT(trace);
    *trace = &connection->Trace;
    return 1;
}

// The line arrives whole (prefix and all); only its destination changes.
void WebGetConnection_PrintThrough(void *context, const char *format, ...) {
    TraceContext *target = (TraceContext *)context;
    char line[WEBGETCONNECTION_TRACELINESIZE];
    va_list arguments;
    va_start(arguments, format);
    String_PrintV(line, sizeof(line), format, arguments);
    va_end(arguments);
    TracePrintFunction print = target->PrintFunction ? target->PrintFunction : Trace_DefaultPrint;
    print(target->PrintContext, "%s", line);
}

int WebGetConnection_SetPrintToInvoker(WebGetConnection *connection, TraceContext *target) {
    WEBGETCONNECTION_CHECK(connection);
    CORE_CHECK(target != &connection->Trace, "Trace routed to itself");
    connection->Trace.PrintFunction =
        target != NULL ? WebGetConnection_PrintThrough : Trace_DefaultPrint;
    connection->Trace.PrintContext = target;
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
    WEBGETCONNECTION_PRINTLINE(connection, "%s", text);
    MEMORY_FREE(text, WEBGETCONNECTION_HEADERDUMPSIZE, MEMORY_HEAP);
    return 1;
}

// Level 7 or forced, and someone to read them.
int WebGetConnection_DumpsOn(WebGetConnection *c) {
    return (Trace_IsEnabled(&c->Trace, 7) || c->Trace.Forced) &&
           Trace_Wants(&c->Trace, TRACE_ALWAYS);
}

// ---------------------------------------------------------------------------
// Socket and file callbacks (I/O workers): move bytes, wake the owner.

// Only the first wake since the owner's last step reaches the thread: the
// step clears the flag before it looks at anything, so whatever a later
// waker changed is seen by that step or by the one its own wake brings.
// One wake per receive or phase change cost a signal and a system call
// each.
void WebGetConnection_Wake(WebGetConnection *c) {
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
int32_t WebGetConnection_ReceiveRoom(WebGetConnection *c) {
    int32_t room = 0;
    if (Load(&c->TlsActive)) {
        TLS1_GetPlaintextSpace(c->Tls, &room);
        return room <= WEBGETCONNECTION_TLSROOM ? 0 : room - WEBGETCONNECTION_TLSROOM;
    }
    DupStream_GetReadSpace(c->Transport, &room);
    return room;
}

// 1 once per close for one side's loop: its first ask after the socket's
// epoch moved takes the new epoch and wakes the owner.
static int WebGetConnection_EpochMoved(WebGetConnection *c, int32_t *seen) {
    int32_t epoch = Load(&c->SocketEpoch);
    if (Load(seen) == epoch)
        return 0;
    Store(seen, epoch);
    WebGetConnection_Wake(c);
    return 1;
}

// Asked before each receive, so the receive's bytes carry this epoch. The
// first ask after a close may come from a receive loop still reading the
// closed descriptor: no room ends that loop, and the owner's next step
// starts one on the socket's current descriptor.
static int32_t WebGetConnection_OnReceiveSpace(AsyncSocket *, void *context) {
    WebGetConnection *c = (WebGetConnection *)context;
    if (WebGetConnection_EpochMoved(c, &c->ReceiveEpoch))
        return 0;
    return WebGetConnection_ReceiveRoom(c);
}

static void WebGetConnection_OnReceive(AsyncSocket *, void *context, const uint8_t *data,
                                       int32_t bytes) {
    WebGetConnection *c = (WebGetConnection *)context;
    if (Load(&c->ReceiveEpoch) != Load(&c->SocketEpoch))
        return;  // read from a socket closed since: the next answers are not in it
    if (Load(&c->TlsActive))
        TLS1_Receive(c->Tls, data, bytes);
    else
        DupStream_AppendRead(c->Transport, data, bytes);
    WebGetConnection_Wake(c);
}

// As the receive side: the first ask after a close ends the loop that
// asks, which may still write to the closed descriptor, and a loop that
// asked before the close takes none of the next connection's bytes.
static int32_t WebGetConnection_OnSendAvailable(AsyncSocket *, void *context) {
    WebGetConnection *c = (WebGetConnection *)context;
    if (WebGetConnection_EpochMoved(c, &c->SendEpoch))
        return 0;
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
    if (Load(&c->SendEpoch) != Load(&c->SocketEpoch))
        return 0;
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
void WebGetConnection_OnFileRead(AsyncFile *, void *context, uint32_t, uint32_t, void *,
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

int WebGetLookup_Run(void *, IOWorkerPacket *packet) {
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

void WebGetLookup_Release(WebGetLookup **lookup) {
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

WebGetRequest *WebGetConnection_TakeFirst(WebGetConnection *c) {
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
    for (int32_t i = 0; i < c->SentCount; i++) {
        if (c->Sent[i] == request) {
            memmove(c->Sent + i, c->Sent + i + 1, sizeof(WebGetRequest *) * (c->SentCount - i - 1));
            c->SentCount--;
            return 1;
        }
    }
    int32_t at = WebGetConnection_FindQueued(c, request);
    if (at < 0)
        return 0;
    memmove(c->Queue + at, c->Queue + at + 1, sizeof(WebGetRequest *) * (c->QueueCount - at - 1));
    c->QueueCount--;
    return 1;
}

// Back into the queue at, to be taken again in the normal order.
static void WebGetConnection_RequeueAt(WebGetConnection *c, WebGetRequest *request, int32_t at) {
    WebGetConnection_Detach(c, request);
    WebGetRequest_SetPhase(request, WEBGET_PHASE_IDLE);
    WebGetConnection_Insert(c, at, request);
}

// Back to the front of the queue, to be taken again in the normal order.
void WebGetConnection_Requeue(WebGetConnection *c, WebGetRequest *request) {
    WebGetConnection_RequeueAt(c, request, 0);
}

// An answer is arriving or due: the response handle or requests written
// behind it.
int WebGetConnection_IsReceiving(WebGetConnection *c) {
    return c->ResponseHandle != NULL || c->SentCount > 0;
}

static void WebGetConnection_EndRequest(WebGetConnection *c, WebGetRequest *request) {
    if (!WebGetConnection_Detach(c, request))
        return;
    int done = WebGetRequest_SetPhase(request, WEBGET_PHASE_DONE);
    // Its lines leave with it: the connection may go before the request.
    WebGetRequest_SetPrintToConnection(request, NULL);
    if (done)
        WebGetRequest_CallDoneCallback(request);
    Class_Release(&request);
}

// Phase moves with the rules of the two sides; 0 when refused.
int WebGetConnection_SetRequestPhase(WebGetConnection *c, WebGetRequest *request, uint32_t phase) {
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
        // Requests written earlier are answered first.
        if (c->RequestHandle != request || WebGetConnection_IsReceiving(c))
            return 0;
        c->RequestHandle = NULL;
        c->ResponseHandle = request;
        c->HeaderStart = Time_GetTickSeconds();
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
    WebGetRequest_EnterQueue(request);
    WebGetRequest_SetPrintToConnection(request, c);
    if (c->Trace.Forced)
        WebGetRequest_SetPrintForced(request, 1);
    WebGetConnection_Insert(c, c->QueueCount, (WebGetRequest *)Class_Retain(request));
    WebGetConnection_Wake(c);
    return 1;
}

// ---------------------------------------------------------------------------
// Closing

// Both authentications start over: states ready, nothing sent any more.
void WebGetConnection_ForgetAuth(WebGetConnection *c) {
    c->AuthState = 1;
    c->CertificateState = 1;
    WebGetAuth_Reset(c->ProxyAuthenticate);
    WebGetAuth_Reset(c->ServerAuthenticate);
    memset(c->ProxyAuth, 0, sizeof(c->ProxyAuth));
    memset(c->ServerAuth, 0, sizeof(c->ServerAuth));
}

void WebGetConnection_ResetAuth(WebGetConnection *c) {
    c->LastHost[0] = 0;
    c->LastUrl[0] = 0;
    WebGetConnection_ForgetAuth(c);
}

void WebGetConnection_Disconnect(WebGetConnection *c, int dropQueue, int resetAuth) {
    if (dropQueue) {
        // All of them end at once below.
        if (c->ResponseHandle != NULL)
            WebGetConnection_Requeue(c, c->ResponseHandle);
        while (c->SentCount > 0) WebGetConnection_Requeue(c, c->Sent[0]);
        if (c->RequestHandle != NULL)
            WebGetConnection_Requeue(c, c->RequestHandle);
    } else {
        // Sent again on the next connection in the order they went on this
        // one, so their answers complete in the queue's order.
        int32_t at = 0;
        if (c->ResponseHandle != NULL)
            WebGetConnection_RequeueAt(c, c->ResponseHandle, at++);
        while (c->SentCount > 0) WebGetConnection_RequeueAt(c, c->Sent[0], at++);
        if (c->RequestHandle != NULL)
            WebGetConnection_RequeueAt(c, c->RequestHandle, at++);
    }
    c->PipelineOpen = 0;
    if (dropQueue) {
        c->PipelineHeld = 0;
        if (c->CredentialHandle != NULL)
            Class_Release(&c->CredentialHandle);
        while (c->QueueCount > 0) WebGetConnection_EndRequest(c, c->Queue[0]);
    }
    Store(&c->TlsActive, 0);
    AsyncSocket_Close(c->Socket);
    WebGetConnection_NextEpoch(c);
    AsyncSocket_ClearError(c->Socket);
    TLS1_Reset(c->Tls);
    TLS1_ClearError(c->Tls);
    if (AsyncFile_IsOpen(c->File))
        AsyncFile_Close(c->File);
    DupStream_Reset(c->Transport);
    DupStream_Reset(c->Http);
    c->OpenKey[0] = 0;
    c->Reused = 0;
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
    while (c->SentCount > 0) WebGetConnection_EndRequest(c, c->Sent[0]);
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
    c->PipelineDepth = WEBGETCONNECTION_PIPELINEDEPTH;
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
    // What the authentications refuse belongs to this connection's story.
    c->ProxyAuthenticate->Trace.PrintFunction = WebGetConnection_PrintThrough;
    c->ProxyAuthenticate->Trace.PrintContext = &c->Trace;
    c->ServerAuthenticate->Trace.PrintFunction = WebGetConnection_PrintThrough;
    c->ServerAuthenticate->Trace.PrintContext = &c->Trace;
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
int WebGetConnection_SetPipelineDepth(WebGetConnection *connection, int32_t depth) {
    WEBGETCONNECTION_CHECK(connection);
    if (depth < 1)
        depth = 1;
    if (depth > WEBGETCONNECTION_PIPELINEMAX)
        depth = WEBGETCONNECTION_PIPELINEMAX;
    connection->PipelineDepth = depth;
    return 1;
}
int WebGetConnection_GetPipelineDepth(WebGetConnection *connection, int32_t *depth) {
    WEBGETCONNECTION_CHECK(connection);
    *depth = connection->PipelineDepth;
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
    return connection->RequestHandle != NULL || WebGetConnection_IsReceiving(connection) ||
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
    // The report's own line, to the developer log whatever the trace says.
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

int WebGetConnection_Reset(WebGetConnection *connection) {
    WEBGETCONNECTION_CHECK(connection);
    WebGet_WaitRemoveConnection(connection);  // its parked request ends below
    WebGetConnection_Disconnect(connection, 1, 1);
    return 1;
}
