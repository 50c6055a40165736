// webgetconnection-steps.cpp - the connection's pump and the steps of a
// request's phases: lookup, connect, handshake, request line and headers,
// post data, the answer's header and body, and the file URL's answer.
#include <string.h>

#include "core/datetime.h"
#include "core/text.h"
#include "core/ticks.h"
#include "core/url.h"
#include "net/mimetype.h"
#include "net/webgetconnection-private.h"
#include "platform/netinfo.h"
#include "platform/path.h"
#include "platform/thread.h"

static int WebGetConnection_IsFileUrl(WebGetRequest *request) {
    return String_StartsWithNoCase(WebGetRequest_PeekUrl(request), "file:");
}

// Tells whether the answer can still make progress: a live socket or an open file counts, and so
// does anything still buffered in the transport, the decoded stream or the TLS plaintext. StepBody
// uses a 0 here as the end of the data, and FinishRequest uses it to refuse keeping a dead
// connection.
static int WebGetConnection_IsActive(WebGetConnection *c) {
    int32_t length = 0, more = 0;
    // After close_notify, the authenticated end of the data, an open TCP
    // connection brings nothing more: only what is buffered is left.
    int ended = Load(&c->TlsActive) && TLS1_IsClosed(c->Tls);
    if ((AsyncSocket_IsConnected(c->Socket) && !ended) || AsyncFile_IsOpen(c->File))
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

// Whether bytes the header parser has not seen can still come: the bytes
// already moved up do not count.
static int WebGetConnection_MoreMayArrive(WebGetConnection *c) {
    // Leaves out the Http stream that IsActive counts. StepHeader has just looked at everything
    // there, so counting those bytes again would make a header cut off halfway wait for an end
    // that cannot come.
    int32_t length = 0, more = 0;
    if (AsyncSocket_IsConnected(c->Socket) || AsyncFile_IsOpen(c->File))
        return 1;
    DupStream_GetReadLength(c->Transport, &length);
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
    Url_GetHost(WebGetRequest_PeekUrl(request), host, sizeof(host));
    String_ToLower(host);
    String_Print(
        key, WEBGETCONNECTION_KEYSIZE, "%s://%s:%u|%s",
        String_StartsWithNoCase(WebGetRequest_PeekUrl(request), "https:") ? "https" : "http", host,
        (unsigned)WebGetConnection_UrlPort(WebGetRequest_PeekUrl(request)), c->ProxyUrl);
}

// Finds the machine to connect to: the proxy if there is one, else the URL's host. The step is
// entered again until it moves the phase on, so what is already done is kept in ProxyAsked,
// LastUrl and Lookup. A return of 1 covers both waiting and moving on; 0 means the error pair is
// set.
static int WebGetConnection_StepLookup(WebGetConnection *c, WebGetRequest *request, int first,
                                       uint32_t *errorCode, uint32_t *errorCodeEx) {
    // Cleared just on the first entry: a later entry of the same lookup must not ask for the proxy
    // again once it has its answer, while a new request or a redirect must ask afresh.
    if (first) {
        c->TunnelNeeded = 0;
        c->ProxyAsked = 0;
    }
    if (WebGetConnection_IsFileUrl(request)) {
        WebGetConnection_ResetAuth(c);
        return WebGetConnection_SetRequestPhase(c, request, WEBGET_PHASE_CONNECT);
    }
    int authorize = 0;
    WebGetRequest_GetAuthorize(request, &authorize);
    if (authorize && !WebGet_Authorize(WebGetRequest_PeekUrl(request)))
        return WebGetConnection_Fail(errorCode, errorCodeEx, WEBGET_ERROR_VALIDATION, 0);
    if (!c->ProxyAsked) {
        // Emptied before asking, so a request without a proxy does not inherit the one before it.
        // While the platform has no answer yet ProxyAsked stays 0, and the next step puts the same
        // question.
        c->ProxyUrl[0] = 0;
        if (c->UseProxy) {
            uint32_t done = 1;
            char answer[WEBGETCONNECTION_PROXYSIZE] = "";
            Platform_ProxyGetForURL(WebGetRequest_PeekUrl(request), answer, c, &done);
            if (!done)
                return 1;  // asked again at the next step
            String_Copy(c->ProxyUrl, answer, sizeof(c->ProxyUrl));
        }
        c->ProxyAsked = 1;
    }
    // LastUrl is updated at once, so entering again while the name lookup runs does not forget the
    // authentication a second time.
    if (!String_EqualsNoCase(WebGetRequest_PeekUrl(request), c->LastUrl)) {
        WebGetConnection_ForgetAuth(c);
        String_Copy(c->LastUrl, WebGetRequest_PeekUrl(request), sizeof(c->LastUrl));
    }
    // A kept connection serves only what it was opened for.
    char key[WEBGETCONNECTION_KEYSIZE];
    WebGetConnection_MakeKey(c, request, key);
    // OpenKey is the key of the last request that passed this phase. Keys differ when scheme,
    // host, port or proxy differ, so http and https to the same host do not share a connection.
    // The close has to wait for an answer still arriving, since that answer needs the socket.
    if (c->OpenKey[0] != 0 && !String_Equals(key, c->OpenKey)) {
        if (WebGetConnection_IsReceiving(c))
            return 1;  // the answer before this one is still arriving
        TRACE_PRINT(&c->Trace, 0, "Connection made for another origin, closing (%s)", c->OpenKey);
        // The handle is emptied around the call so that Disconnect does not find this request
        // there. Afterwards it is put back and the lookup simply continues for the new origin.
        WebGetRequest *held = c->RequestHandle;
        c->RequestHandle = NULL;
        WebGetConnection_Disconnect(c, 0, 0);
        c->RequestHandle = held;
    }
    c->ViaProxy = c->ProxyUrl[0] != 0;
    const char *target = c->ViaProxy ? c->ProxyUrl : WebGetRequest_PeekUrl(request);
    char hostPort[WEBGETREQUEST_HOSTPORTSIZE] = "";
    Url_GetHostPort(target, hostPort, sizeof(hostPort));
    // The address of the last host and port is used again without a lookup. An address of 0 means
    // none is known, so the name is resolved even when the text matches.
    uint32_t address = c->ServerAddress;
    if (!String_EqualsNoCase(hostPort, c->LastHost) || address == 0) {
        char name[WEBGETREQUEST_HOSTPORTSIZE] = "";
        Url_GetHost(target, name, sizeof(name));
        if (c->Lookup == NULL) {
            if (!String_ParseIPv4(name, &address, NULL)) {
                // A name: resolved on a worker while the request waits here.
                WebGetLookup *lookup =
                    (WebGetLookup *)MEMORY_ALLOC(sizeof(WebGetLookup), MEMORY_HEAP);
                // Both counts are in place before the post, because the worker may run the packet
                // before IOWorker_Post even returns.
                lookup->References = 2;
                lookup->OwnerThread = c->OwnerThread;
                String_Copy(lookup->Url, target, sizeof(lookup->Url));
                lookup->Packet.Completion = WebGetLookup_Run;
                c->Lookup = lookup;
                // The workers drop packets without a key: the record is it.
                if (!IOWorker_Post(NULL, lookup, &lookup->Packet)) {
                    // No worker got the packet, so its count is taken back by hand. The release
                    // then drops the last one and frees the record.
                    lookup->References = 1;
                    WebGetLookup_Release(&c->Lookup);
                    return WebGetConnection_Fail(errorCode, errorCodeEx, WEBGET_ERROR_DNS, 0);
                }
                return 1;
            }
        } else {
            // Found and Address are plain fields that the worker fills in, so they are read after
            // the acquiring load has seen Done. They are copied out before the release, which may
            // free the record.
            if (!Load(&c->Lookup->Done))
                return 1;
            int found = c->Lookup->Found;
            address = c->Lookup->Address;
            WebGetLookup_Release(&c->Lookup);
            if (!found) {
                TRACE_PRINT(&c->Trace, TRACE_ALWAYS,
                            c->ViaProxy ? "Unable to get machine for proxy URL '%s'"
                                        : "Unable to get machine for URL '%s'",
                            target);
                return WebGetConnection_Fail(errorCode, errorCodeEx, WEBGET_ERROR_DNS, 0);
            }
        }
        // Remembered once an address is in hand. A failed lookup has returned above, so its host
        // is not taken for a resolved one and the next request to it asks again.
        String_Copy(c->LastHost, hostPort, sizeof(c->LastHost));
    }
    uint16_t port = WebGetConnection_UrlPort(target);
    // The origin can be the same and still resolve to another machine than the one the open socket
    // leads to. Such a socket is closed here, before the new address overwrites the old one it is
    // compared with.
    if (c->KeepAlive && AsyncSocket_IsConnected(c->Socket) && c->ServerAddress != 0 &&
        (c->ServerAddress != address || c->ServerPort != port)) {
        TRACE_PRINT(&c->Trace, 0,
                    "URL does not resolve to current machine '%s' (%ipv4:%d) (%ipv4:%d)",
                    WebGetRequest_PeekUrl(request), &c->ServerAddress, (int)c->ServerPort, &address,
                    (int)port);
        WebGetRequest *held = c->RequestHandle;
        c->RequestHandle = NULL;
        WebGetConnection_Disconnect(c, 0, 1);
        c->RequestHandle = held;
    }
    c->ServerAddress = address;
    c->ServerPort = port;
    // Written before the socket is opened, from the key built above. From here on CanPipeline and
    // the next StepLookup measure other requests against it.
    String_Copy(c->OpenKey, key, sizeof(c->OpenKey));
    return WebGetConnection_SetRequestPhase(c, request, WEBGET_PHASE_CONNECT);
}

// The first entry closes or opens the socket and settles whether TLS and a tunnel are needed;
// later entries just wait for the connect to finish. A kept connection passes straight through to
// the request, or to the handshake if TLS has not finished one.
static int WebGetConnection_StepConnect(WebGetConnection *c, WebGetRequest *request, int first,
                                        uint32_t *errorCode, uint32_t *errorCodeEx) {
    // A file URL needs no socket. Both streams are emptied so that the header AnswerFile writes is
    // the first thing the parser sees, and the read buffer is allocated once and kept for later
    // file requests.
    if (WebGetConnection_IsFileUrl(request)) {
        c->LastActivity = Time_GetTickSeconds();
        DupStream_Reset(c->Transport);
        DupStream_Reset(c->Http);
        if (c->FileBuffer == NULL)
            c->FileBuffer = (uint8_t *)MEMORY_ALLOC(WEBGETCONNECTION_FILEPIECE, MEMORY_HEAP);
        return WebGetConnection_SetRequestPhase(c, request, WEBGET_PHASE_HEADER);
    }
    if (first) {
        // A request that does not want keep-alive gets a connection of its own rather than a used
        // one. An established tunnel is exempt: it was opened by a CONNECT for the request that
        // now goes through it, and closing it would mean doing the CONNECT again.
        if (AsyncSocket_IsConnected(c->Socket) && !c->TunnelEstablished &&
            !WebGetRequest_GetKeepAlive(request)) {
            if (WebGetConnection_IsReceiving(c)) {
                WebGetRequest_SetPhaseChanged(request, 1);  // first again at the next step
                return 1;
            }
            AsyncSocket_Close(c->Socket);
        }
        if (!AsyncSocket_IsConnected(c->Socket)) {
            // The streams reset below may still hold the rest of an answer even though the socket
            // is gone. Setting the flag again makes the next entry a first one, without which this
            // block would be skipped and no connect would ever start.
            if (WebGetConnection_IsReceiving(c)) {
                WebGetRequest_SetPhaseChanged(request, 1);
                return 1;
            }
            // The order matters: TLS off, socket closed, epoch moved on, and then the TLS state
            // and streams emptied. A receive left over from the old socket belongs to an older
            // epoch by then and cannot put its bytes into the streams of the new connection.
            Store(&c->TlsActive, 0);
            AsyncSocket_Close(c->Socket);
            WebGetConnection_NextEpoch(c);
            AsyncSocket_ClearError(c->Socket);
            TLS1_Reset(c->Tls);
            TLS1_ClearError(c->Tls);
            DupStream_Reset(c->Transport);
            DupStream_Reset(c->Http);
            c->TunnelEstablished = 0;
            c->LastActivity = Time_GetTickSeconds();
            TRACE_PRINT(&c->Trace, 0, "Connecting to %ipv4:%d", &c->ServerAddress,
                        (int)c->ServerPort);
            // Address 0 and port 0 leave the choice of the local end to the system.
            // GetLocalAddress reads what was chosen once the connect is through.
            uint32_t any = 0;
            if (!AsyncSocket_Open(c->Socket) || !AsyncSocket_Bind(c->Socket, &any, 0)) {
                TRACE_PRINT(&c->Trace, TRACE_ALWAYS, "Failed on bind callback (%ipv4:0)", &any);
                return WebGetConnection_Fail(errorCode, errorCodeEx, WEBGET_ERROR_BIND, 0);
            }
            AsyncSocket_EnableNoDelay(c->Socket);
            // A fresh connection has carried no answer. CanSendAgain relies on this to send a
            // request again after a kept connection fails, but not after a new one does.
            c->Reused = 0;
            if (!AsyncSocket_Connect(c->Socket, &c->ServerAddress, c->ServerPort)) {
                TRACE_PRINT(&c->Trace, TRACE_ALWAYS, "Failed on connect for (%ipv4:%d)",
                            &c->ServerAddress, (int)c->ServerPort);
                return WebGetConnection_Fail(errorCode, errorCodeEx, WEBGET_ERROR_CONNECT, 0);
            }
        }
        int https = String_StartsWithNoCase(WebGetRequest_PeekUrl(request), "https:");
        // An https request through a proxy passes here twice. First TunnelNeeded is 1 and TLS
        // stays off, because the CONNECT goes to the proxy in clear. After the proxy's 2xx the
        // request comes back with TunnelEstablished set, so TunnelNeeded is 0, TLS goes on and the
        // handshake with the server runs inside the tunnel.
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

// Starts the TLS handshake once and then looks at each step whether it has finished or asked for a
// client certificate. The records themselves travel through the socket, started by MoveBytes.
static int WebGetConnection_StepHandshake(WebGetConnection *c, WebGetRequest *request, int first,
                                          uint32_t *errorCode, uint32_t *errorCodeEx) {
    // A first entry can also come while a handshake is under way or already complete. It must not
    // start over then, so the TLS client's own state decides and not the flag alone.
    if (first && !TLS1_HasHandshakeContext(c->Tls) && !TLS1_IsHandshakeComplete(c->Tls)) {
        Store(&c->CertificateAsked, 0);
        WebGetConnection_UseClientCertificate(c);
        // The host comes from the request's URL, not from the proxy's, so in a tunnel the
        // handshake still names the server at its far end.
        char host[WEBGETREQUEST_HOSTPORTSIZE] = "";
        Url_GetHost(WebGetRequest_PeekUrl(request), host, sizeof(host));
        uint32_t alert = 0;
        if (!TLS1_Start(c->Tls, host, &alert))
            return WebGetConnection_Fail(errorCode, errorCodeEx, WEBGET_ERROR_TLS1, alert);
        c->LastActivity = Time_GetTickSeconds();
        return 1;
    }
    // The exchange reads and clears the flag in one go, so a request for a certificate set by
    // another thread in between is not lost. If the phase change is refused the flag is put back
    // for the next step.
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
    // Loops until no line of that name is left, since a header block may hold the same name more
    // than once.
    const char *line = NULL;
    while (WebGet_HeaderFind(headers, name, &line)) WebGet_HeaderRemoveLine((char *)line);
}

// Writes the request line and headers into the Http stream as one unit. Everything is built afresh
// on each entry, so a step repeated for lack of room starts again from the URL and not from a
// target edited the time before.
static int WebGetConnection_StepRequest(WebGetConnection *c, WebGetRequest *request, uint32_t *,
                                        uint32_t *) {
    int connect = c->TunnelNeeded && !c->TunnelEstablished;
    uint32_t requestMethod = 0;
    const void *postData = NULL;
    uint32_t postLength = 0;
    double version = 0;
    WebGetRequest_GetMethod(request, &requestMethod);
    WebGetRequest_GetPostData(request, &postData, &postLength);
    WebGetRequest_GetHttpVersion(request, &version);
    uint32_t method = connect ? (uint32_t)WEBGET_METHOD_CONNECT : requestMethod;
    // True when the proxy itself reads this header: for the CONNECT, and for plain http through a
    // proxy. An https request inside the tunnel is read by the server, so it gets a plain path and
    // no proxy lines.
    int proxyReads = connect || (c->ViaProxy && !String_StartsWithNoCase(
                                                    WebGetRequest_PeekUrl(request), "https:"));
    char url[URL_COMPLETE_SIZE];
    String_Copy(url, WebGetRequest_PeekUrl(request), sizeof(url));
    Url_AddPort(url);
    char host[WEBGETREQUEST_HOSTPORTSIZE] = "";
    Url_GetHost(url, host, sizeof(host));
    // Host names the port unless it is the scheme's own: servers build
    // redirects and pick virtual hosts from it.
    char hostField[WEBGETREQUEST_HOSTPORTSIZE + 8] = "";
    uint16_t port = WebGetConnection_UrlPort(url);
    if (port == (String_StartsWithNoCase(url, "https:") ? 443 : 80))
        String_Copy(hostField, host, sizeof(hostField));
    else
        String_Print(hostField, sizeof(hostField), "%s:%u", host, (unsigned)port);
    char *target = NULL;
    int32_t targetSize = 0;
    WebGetRequest_GetTarget(request, &target, &targetSize);
    if (connect) {
        String_Print(target, targetSize, "%s:%u", host, (unsigned)port);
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
    // A POST without data sends its query as the body: "/form?a=1&b=2" turns into the target
    // "/form" and the body "a=1&b=2". The body still lies in the target's buffer, behind the zero
    // that replaces the question mark, so the target must not be rewritten before both are in the
    // stream.
    c->PostQuery = !connect && requestMethod == WEBGET_METHOD_POST && postData == NULL &&
                   String_FindChar(target, '?', &query);
    const char *body = NULL;
    if (c->PostQuery) {
        body = query + 1;
        *(char *)query = 0;  // the target ends where the query began
    }

    char *headers = NULL;
    int32_t size = 0;
    WebGetRequest_GetRequestHeaders(request, &headers, &size);
    char agent[WEBGET_AGENTSIZE + 32];
    WebGet_ExpandUrl("Mozilla/4.0 {SystemAgent}", agent, sizeof(agent));
    WebGet_HeaderSet(headers, size, "User-Agent", agent, 0);
    WebGet_HeaderSet(headers, size, "Host", hostField, 0);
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
    // The server's authorization is added just when the request itself goes. A CONNECT is read by
    // the proxy, which has its own line above.
    if (!connect && serverAuth[0] != 0)
        WebGet_HeaderSet(headers, size, "Authorization", serverAuth, 1);
    // The version must be above 1.0: an HTTP/1.0 request says "close" even when the connection is
    // set to keep alive.
    const char *keep = c->KeepAlive && version > 1.0 ? "Keep-Alive" : "close";
    if (proxyReads)
        WebGet_HeaderSet(headers, size, "Proxy-Connection", keep, 1);
    else
        WebGetConnection_RemoveHeader(headers, "Proxy-Connection");
    WebGet_HeaderSet(headers, size, "Connection", keep, 1);

    // The transaction takes back a partial write. If the line, the headers or the query body do
    // not all fit, the stream is left as it was and no half header can reach the wire.
    DupStream_BeginWriteTransaction(c->Http);
    int ok = DupStream_WritePrintf(c->Http, "%s %s HTTP/%.1f\r\n", WebGet_GetMethodName(method),
                                   target, version) &&
             DupStream_Write(c->Http, headers, String_Length(headers)) &&
             DupStream_Write(c->Http, "\r\n", 2) &&
             (body == NULL || DupStream_Write(c->Http, body, String_Length(body)));
    DupStream_EndWriteTransaction(c->Http, !ok);
    if (c->PostQuery)
        *(char *)query = '?';
    if (!ok) {
        if (c->PostQuery)
            *(char *)query = 0;
        // Marking the phase as changed also makes ProcessRequest wake the pump, so the retry comes
        // without waiting for something to arrive.
        WebGetRequest_SetPhaseChanged(request, 1);
        return 1;  // no room yet: tried again
    }
    if (c->PostQuery)
        *(char *)query = 0;
    if (WebGetConnection_DumpsOn(c)) {
        WEBGETCONNECTION_PRINTLINE(c, "---- [0x%p] Header Out Begin --\n", c);
        WEBGETCONNECTION_PRINTLINE(c, "%s %s HTTP/%.1f\n", WebGet_GetMethodName(method), target,
                                   version);
        WebGetConnection_DumpHeaders(c, headers);
        WEBGETCONNECTION_PRINTLINE(c, "---- [0x%p] Header Out End ----\n", c);
    }
    // The count starts at 0 here because StepPostBuffer carries it from step to step and does not
    // reset it itself.
    c->LastActivity = Time_GetTickSeconds();
    c->PostWritten = 0;
    return WebGetConnection_SetRequestPhase(c, request, WEBGET_PHASE_POSTBUFFER);
}

static void WebGetConnection_PipelineSent(WebGetConnection *c, WebGetRequest *request);

static void WebGetConnection_DumpLine(void *context, const char *line) {
    WebGetConnection *c = (WebGetConnection *)context;
    WEBGETCONNECTION_PRINTLINE(c, "%s\n", line);
}

// Copies the post data into the stream as room appears and remembers in PostWritten how far it
// got. With 100000 bytes to send and room for 60000, this step writes 60000 and returns, and a
// later one writes the other 40000. A CONNECT or a query body has length 0 here and goes on at
// once. When the change to the header phase is refused, a later entry finds nothing left to write
// and just tries the change again.
static int WebGetConnection_StepPostBuffer(WebGetConnection *c, WebGetRequest *request, int first,
                                           uint32_t *, uint32_t *) {
    int connect = c->TunnelNeeded && !c->TunnelEstablished;
    const void *postData = NULL;
    uint32_t postLength = 0;
    WebGetRequest_GetPostData(request, &postData, &postLength);
    const uint8_t *data = connect || c->PostQuery ? NULL : (const uint8_t *)postData;
    uint32_t length = data != NULL ? postLength : 0;
    if (first && length > 0 && WebGetConnection_DumpsOn(c)) {
        WEBGETCONNECTION_PRINTLINE(c, "---- [0x%p] POST information size (%d) ----\n", c,
                                   (int)length);
        Debug_PrintHexDump(c, WebGetConnection_DumpLine, data, (int32_t)length);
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
    // Refused while another answer is arriving: it waits behind it in the
    // pipeline when the pipeline is deep enough, else it tries again at the
    // next step.
    if (!WebGetConnection_SetRequestPhase(c, request, WEBGET_PHASE_HEADER))
        WebGetConnection_PipelineSent(c, request);
    return 1;
}

// The synthetic answer of a file URL, added as one unit or not at all.
static int WebGetConnection_AnswerFile(WebGetConnection *c, WebGetRequest *request,
                                       uint32_t *errorCode, uint32_t *errorCodeEx) {
    // Only the form with an empty host ("file:///path") names a local file.
    const char *path = WebGetRequest_PeekUrl(request) + 7;
    int valid = String_StartsWithNoCase(WebGetRequest_PeekUrl(request), "file://") &&
                path[0] == '/' && String_Length(path) >= 2 && !String_ContainsNoCase(path, "%00");
    char local[PATH_CAPACITY] = "";
    if (valid)
        valid = Path_FromFileUrl(WebGetRequest_PeekUrl(request), local) && local[0] != 0;
    if (!valid) {
        TRACE_PRINT(&c->Trace, TRACE_ALWAYS, "Invalid file URL (%s)",
                    WebGetRequest_PeekUrl(request));
        return WebGetConnection_Fail(errorCode, errorCodeEx, 400, 0);
    }
    if (AsyncFile_IsOpen(c->File))
        AsyncFile_Close(c->File);
    uint32_t osError = 0;
    double modified = 0;
    if (!AsyncFile_Open(c->File, local, FILE_READ | FILE_SHAREREAD | FILE_QUIETMISSING, &osError) ||
        !AsyncFile_GetSize(c->File, &c->FileSize, &osError) ||
        !AsyncFile_GetModifiedTime(c->File, &modified, &osError)) {
        // The open may have worked and the size or time failed. An open file counts as activity in
        // IsActive, so it is not left behind.
        if (AsyncFile_IsOpen(c->File))
            AsyncFile_Close(c->File);
        return WebGetConnection_Fail(errorCode, errorCodeEx, WEBGET_ERROR_OS, osError);
    }
    uint64_t rangeStart = 0, rangeEnd = 0;
    WebGetRequest_GetByteRange(request, &rangeStart, &rangeEnd);
    // Start and end both 0 mean no range was asked for, and an end of 0 with a start means up to
    // the last byte. In a file of 1000 bytes the range 200 to 499 gives FileLast 499 and a length
    // of 300; 900 to 5000 is cut to 999 and a length of 100; a start of 1000 is refused. An empty
    // file without a range has FileLast -1 and a length of 0.
    int ranged = rangeStart != 0 || rangeEnd != 0;
    int64_t start = (int64_t)rangeStart;
    c->FileLast = c->FileSize - 1;
    if (ranged && rangeEnd != 0 && (int64_t)rangeEnd < c->FileLast)
        c->FileLast = (int64_t)rangeEnd;
    // A start past the end has no bytes to answer (the header would carry a
    // negative length): refused as a server refuses it.
    if (ranged && start > c->FileLast) {
        TRACE_PRINT(&c->Trace, TRACE_ALWAYS, "Range not satisfiable [%I64d/%I64d]", start,
                    c->FileSize);
        AsyncFile_Close(c->File);
        return WebGetConnection_Fail(errorCode, errorCodeEx, 416, 0);
    }
    int32_t status = ranged ? 206 : 200;
    const char *type = NULL, *subtype = NULL;
    MimeType_Lookup(local, &type, &subtype);
    char date[64] = "";
    Time_Format(TIME_FORMAT_RFC1123, date, sizeof(date), modified);
    // The header goes into the read side, where a server's bytes would arrive, so StepHeader and
    // StepBody treat a file like any other answer. The 206 in it later tells StepBody to begin at
    // the range's start.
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

// Drops count bytes the parser or the body decoder took from the read side,
// in place: a read without a buffer copies nothing out (every body byte
// passes here once).
static void WebGetConnection_Discard(WebGetConnection *c, int32_t count) {
    int32_t taken = 0;
    if (count > 0)
        DupStream_Read(c->Http, NULL, count, &taken);
}

// Looks at the received bytes without taking them until a whole header is there, then removes just
// the header. For a file URL the first entry writes that header itself and parses it in the same
// step.
static int WebGetConnection_StepHeader(WebGetConnection *c, WebGetRequest *request, int first,
                                       uint32_t *errorCode, uint32_t *errorCodeEx) {
    if (first && WebGetConnection_IsFileUrl(request)) {
        if (!WebGetConnection_AnswerFile(c, request, errorCode, errorCodeEx))
            return 0;
        // AnswerFile found no room and set the flag again. There is nothing to parse, and the next
        // step opens the file and writes the header anew.
        if (WebGetRequest_GetPhaseChanged(request))
            return 1;
    }
    uint8_t *data = NULL;
    int32_t length = 0;
    DupStream_PeekRead(c->Http, &data, &length);
    const void *found = NULL;
    // Lines may end in CR LF or in a bare LF, so either form of the blank line ends the header.
    // Without one, parsing waits until the bytes reach the header limit.
    int complete = length > 0 && (Memory_Find(data, length, "\r\n\r\n", 4, &found) ||
                                  Memory_Find(data, length, "\n\n", 2, &found));
    int ok = 0;
    if (complete || length >= WEBGETREQUEST_HEADERLIMIT)
        ok = WebGetRequest_ParseResponseHeader(request, data, length, errorCode, errorCodeEx);
    DupStream_ReleaseRead(c->Http, &data);
    // Not whole yet (interim answers may stand before the final one).
    if ((!complete && length < WEBGETREQUEST_HEADERLIMIT) ||
        (!ok && *errorCode == WEBGET_ERROR_HEADERINCOMPLETE)) {
        *errorCode = 0;
        *errorCodeEx = 0;
        if (WebGetConnection_MoreMayArrive(c))
            return 1;
        // The two errors are kept apart for the recovery in Step. With no byte at all the code is
        // UNDERFLOW, which CanSendAgain accepts on a kept connection; a header cut inside gives
        // HEADERINCOMPLETE, which it does not accept, though IsCutByPipeline does.
        if (length == 0) {
            TRACE_PRINT(&c->Trace, TRACE_ALWAYS, "Connection closed before the answer's header");
            return WebGetConnection_Fail(errorCode, errorCodeEx, WEBGET_ERROR_UNDERFLOW, 0);
        }
        TRACE_PRINT(&c->Trace, TRACE_ALWAYS, "Connection closed inside the answer's header [%d]",
                    (int)length);
        return WebGetConnection_Fail(errorCode, errorCodeEx, WEBGET_ERROR_HEADERINCOMPLETE, 0);
    }
    if (!ok)
        return 0;
    if (WebGetConnection_DumpsOn(c)) {
        WEBGETCONNECTION_PRINTLINE(c, "---- [0x%p] Header In Begin --\n", c);
        char *received = NULL;
        int32_t capacity = 0;
        WebGetRequest_GetResponseHeaders(request, &received, &capacity);
        WebGetConnection_DumpHeaders(c, received);
        WEBGETCONNECTION_PRINTLINE(c, "---- [0x%p] Header In End ----\n", c);
    }
    // Just the header's length is dropped. Bytes that came with it are the start of the body, or
    // of a pipelined answer, and stay in the stream for StepBody.
    int32_t headerLength = 0;
    WebGetRequest_GetResponseHeaderLength(request, &headerLength);
    WebGetConnection_Discard(c, headerLength);
    c->LastActivity = Time_GetTickSeconds();
    return WebGetConnection_SetRequestPhase(c, request, WEBGET_PHASE_BODY);
}

// Takes the oldest queued request into the sending side. RequestHandle must be NULL on entry,
// since it is overwritten; the callers check or clear it first.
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
    // The sending side must be free, and while a request is parked for credentials nothing new
    // goes out.
    if (c->QueueCount == 0 || c->RequestHandle != NULL || c->CredentialHandle != NULL)
        return 0;
    WebGetRequest *next = c->Queue[0];
    uint32_t method = 0;
    WebGetRequest_GetMethod(next, &method);
    if (method != WEBGET_METHOD_GET && method != WEBGET_METHOD_HEAD)
        return 0;
    if (WebGetConnection_IsFileUrl(next) || c->ProxyUrl[0] != 0)
        return 0;
    char key[WEBGETCONNECTION_KEYSIZE];
    // With the key of the open connection the request passes StepLookup without a close. A
    // different one would have to wait there for the answer in front, so nothing would be gained
    // by starting it early.
    WebGetConnection_MakeKey(c, next, key);
    return String_Equals(key, c->OpenKey);
}

// A request written in full while answers are due. With room in the
// pipeline for one more behind it, it waits for its answer among the sent
// ones and the next queued request goes at once: the server has it before
// the answers in front are read, whenever the owner's thread gets its turn.
static void WebGetConnection_PipelineSent(WebGetConnection *c, WebGetRequest *request) {
    // Counts the answer arriving, the requests already waiting and this one. With a depth of 4,
    // one arriving and one waiting, onWire is 3 and one more fits behind. With two waiting it is
    // 4, so this request stays in RequestHandle and StepPostBuffer tries again.
    int32_t onWire = (c->ResponseHandle != NULL ? 1 : 0) + c->SentCount + 1;
    if (c->RequestHandle != request || !c->PipelineOpen || !c->Pipelining || !c->KeepAlive ||
        onWire + 1 > c->PipelineDepth || c->SentCount >= WEBGETCONNECTION_PIPELINEMAX)
        return;
    // Emptied before CanPipeline is asked, which refuses as long as the sending side is taken. The
    // request joins the waiting ones even if nothing can follow it.
    c->RequestHandle = NULL;
    c->Sent[c->SentCount++] = request;
    if (WebGetConnection_CanPipeline(c)) {
        TRACE_PRINT(&c->Trace, 0, "Pipelining active for request");
        WebGetConnection_NextRequest(c);
    }
}

// The oldest sent request takes the receiving side once it is free.
static void WebGetConnection_PromoteSent(WebGetConnection *c) {
    // Step calls this right after moving bytes up, so the next answer's bytes find their request
    // in the same step. The count is lowered before the move because memmove needs the number of
    // entries left.
    if (c->ResponseHandle != NULL || c->SentCount == 0)
        return;
    WebGetRequest *request = c->Sent[0];
    c->SentCount--;
    memmove(c->Sent, c->Sent + 1, sizeof(WebGetRequest *) * c->SentCount);
    c->ResponseHandle = request;
    // The header's time-out starts now and not when the request was written, so the time spent
    // waiting behind other answers is not held against it.
    c->HeaderStart = Time_GetTickSeconds();
    WebGetRequest_SetPhase(request, WEBGET_PHASE_HEADER);
    WebGetConnection_Wake(c);
}

// Closes the body and goes where BodyNextPhase says. Just AUTHENTICATE and CLEANUP are entered
// directly; the REQUEST of a tunnel and the LOOKUP of a redirect mean that the request returns to
// the queue and starts again from its lookup.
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

// The first entry judges the status and decides what follows the body; every entry then takes body
// bytes, asks for the next piece of a file and tests whether the body is complete. A return of 1
// before FinishBody means there is more to wait for.
static int WebGetConnection_StepBody(WebGetConnection *c, WebGetRequest *request, int first,
                                     uint32_t *errorCode, uint32_t *errorCodeEx) {
    int32_t status = 0;
    WebGetRequest_GetStatusCode(request, &status);
    int connect = c->TunnelNeeded && !c->TunnelEstablished;
    int64_t contentLength = 0;
    if (first) {
        double answerVersion = 0;
        WebGetRequest_GetResponseVersion(request, &answerVersion);
        // Internal marks an answer that serves the connection and not the owner: the reply to a
        // CONNECT, a challenge, or a redirect that is followed. Redirects other than 301, 302 and
        // 307 are not followed here and take the ordinary path.
        c->Internal = connect || status == 401 || status == 407 || status == 301 || status == 302 ||
                      status == 307;
        if (c->Internal && (c->SentCount > 0 || c->RequestHandle != NULL)) {
            // Requests went behind this one before its answer said it goes
            // again: all of them go again on a new connection, this one
            // first and alone, so the answers keep the queue's order.
            TRACE_PRINT(&c->Trace, 0, "Answer sends its request again, pipeline sent again");
            WebGetRequest_ResetResponse(request);
            WebGetConnection_Disconnect(c, 0, 0);
            WebGetConnection_Wake(c);
            return 1;
        }
        // Pipelining opens after an answer has shown HTTP/1.1 or later and both sides of the
        // setting agree on keep-alive. The depth counts the answer arriving too, so a depth of 1
        // leaves no room for a second request.
        c->PipelineOpen = !c->Internal && !c->PipelineHeld && answerVersion >= 1.1 &&
                          c->Pipelining && c->KeepAlive && c->PipelineDepth >= 2 &&
                          WebGetRequest_GetKeepAlive(request);
        if (c->PipelineOpen && WebGetConnection_CanPipeline(c)) {
            TRACE_PRINT(&c->Trace, 0, "Pipelining active for request");
            WebGetConnection_NextRequest(c);
        }
        c->BodyNextPhase = WEBGET_PHASE_CLEANUP;
        // Tested before the CONNECT case, so a proxy that answers the CONNECT with 407 leads to
        // authentication. Any other refusal, such as 502, becomes the request's own answer.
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
            // The headers are cleared after the redirect has been taken in, because they were
            // built for the old URL. When the connection will not be kept there is no use in
            // reading the redirect's body to its end, so the body is finished at once and the
            // connection dropped with it.
            if (!WebGetRequest_HandleRedirect(request, errorCode, errorCodeEx))
                return 0;
            c->BodyNextPhase = WEBGET_PHASE_LOOKUP;
            WebGetRequest_ClearHeaders(request);
            if (!c->KeepAlive || !WebGetRequest_GetKeepAlive(request)) {
                uint32_t ignored = 0, ignoredEx = 0;
                WebGetRequest_FinishBody(request, 1, &ignored, &ignoredEx);
                WebGetConnection_Disconnect(c, 0, 1);
                return 1;
            }
        }
        if (!WebGetRequest_HeaderDone(request, (int)c->Internal, errorCode, errorCodeEx))
            return 0;
        int hasLength = WebGetRequest_GetContentLength(request, &contentLength);
        // The variable connect was computed before TunnelEstablished was set and still describes
        // this answer. A reply to CONNECT without a length has no body; waiting for one would
        // hang, since the proxy keeps the tunnel open.
        int noBody = !WebGetRequest_ExpectsBody(request) || (hasLength && contentLength == 0) ||
                     (connect && !hasLength);
        if (noBody)
            return WebGetConnection_FinishBody(c, request, errorCode, errorCodeEx);
        if (WebGetConnection_IsFileUrl(request)) {
            uint64_t rangeStart = 0, rangeEnd = 0;
            int32_t answered = 0;
            WebGetRequest_GetByteRange(request, &rangeStart, &rangeEnd);
            WebGetRequest_GetStatusCode(request, &answered);
            c->FilePosition = answered == 206 ? (int64_t)rangeStart : 0;
        }
    }
    // A file piece has one buffer and one position, so no second read starts while one is out.
    // Waiting for pending writes also keeps the body from running ahead of where it is being
    // stored.
    if (WebGetRequest_HasPendingWrites(request) || Load(&c->FileReads) > 0)
        return 1;
    // The error was left by a worker. It is copied and cleared under the lock so that it is
    // reported once and does not fail a later request.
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
    // Wakes again if bytes remain and some were taken. When nothing was taken another round would
    // find the same bytes, so it waits for more to arrive instead of spinning.
    if (left > 0 && used > 0)
        WebGetConnection_Wake(c);

    if (WebGetConnection_IsFileUrl(request) && AsyncFile_IsOpen(c->File)) {
        // With FileLast 499 and a position of 200 there are 300 bytes left. The piece is cut to
        // the transport's room so that the finished read finds space, and at the end remaining is
        // 0 and no read is started.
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
            // The count and the reference are taken before the read starts, because it may finish
            // on a worker before the call returns. The reference keeps the connection alive while
            // the read is out.
            __atomic_add_fetch(&c->FileReads, 1, __ATOMIC_ACQ_REL);
            Class_Retain(c);
            AsyncFile_Read(c->File, c->FileBuffer, c->FilePosition, (uint32_t)piece, c,
                           WebGetConnection_OnFileRead);
        }
    }

    int active = WebGetConnection_IsActive(c);
    int64_t received = 0;
    WebGetRequest_GetBodyReceived(request, &received);
    // The end of a body is judged in three ways, in this order: by its stated length, by its last
    // chunk, or by the end of the connection. In the first two, running out of data early is an
    // error.
    if (WebGetRequest_GetContentLength(request, &contentLength)) {
        if (received < contentLength) {
            if (active)
                return 1;
            TRACE_PRINT(&c->Trace, TRACE_ALWAYS, "Read was not completed [%I64d/%I64d]", received,
                        contentLength);
            return WebGetConnection_Fail(errorCode, errorCodeEx, WEBGET_ERROR_UNDERFLOW, 0);
        }
        // Bytes behind the body belong to no answer unless a request was
        // pipelined behind this one.
        int32_t extra = 0, more = 0;
        DupStream_GetReadLength(c->Http, &extra);
        DupStream_GetReadLength(c->Transport, &more);
        // A request behind this one explains extra bytes once it has reached POSTBUFFER, because
        // StepRequest writes its header before entering that phase. With an earlier phase and
        // nothing in Sent, no answer but this one can be due.
        uint32_t nextPhase = WEBGET_PHASE_IDLE;
        if (c->RequestHandle != NULL)
            WebGetRequest_GetPhase(c->RequestHandle, &nextPhase);
        if (extra + more > 0 && nextPhase < WEBGET_PHASE_POSTBUFFER && c->SentCount == 0) {
            TRACE_PRINT(&c->Trace, TRACE_ALWAYS, "Body exceeded content length [%I64d/%I64d]",
                        received + extra + more, contentLength);
            return WebGetConnection_Fail(errorCode, errorCodeEx, WEBGET_ERROR_CONTENTLENGTHLIMIT,
                                         0);
        }
    } else if (WebGetRequest_IsChunked(request)) {
        if (!WebGetRequest_IsChunkedComplete(request)) {
            if (active)
                return 1;
            // A chunked body always ends with its last chunk; a close
            // before it is a cut download.
            TRACE_PRINT(&c->Trace, TRACE_ALWAYS, "Chunked body cut before its last chunk [%I64d]",
                        received);
            return WebGetConnection_Fail(errorCode, errorCodeEx, WEBGET_ERROR_UNDERFLOW, 0);
        }
    } else if (active) {
        // With neither a length nor chunks the close is the only mark of the end. Falling through
        // when nothing is active therefore means a complete body, not a cut one.
        return 1;
    }
    return WebGetConnection_FinishBody(c, request, errorCode, errorCodeEx);
}

// Ends a finished request and decides whether the connection lives on. That takes keep-alive on
// both the connection and the request, a connection still active and no file URL. If it is not
// kept, bytes still on their way out are sent first, unless force is set.
static int WebGetConnection_FinishRequest(WebGetConnection *c, WebGetRequest *request, int force) {
    int keep = c->KeepAlive && WebGetRequest_GetKeepAlive(request) &&
               WebGetConnection_IsActive(c) && !WebGetConnection_IsFileUrl(request);
    if (!keep && !force && AsyncSocket_IsConnected(c->Socket)) {
        int32_t pending = 0;
        DupStream_GetWriteLength(c->Transport, &pending);
        if (pending > 0 || AsyncSocket_IsSending(c->Socket))
            return 1;
    }
    // One answer is whole, so requests may go early again after a cut pipeline. The request is
    // marked DONE before Disconnect, which then meets it as finished.
    c->PipelineHeld = 0;
    WebGetConnection_SetRequestPhase(c, request, WEBGET_PHASE_DONE);
    if (!keep)
        WebGetConnection_Disconnect(c, 0, 1);
    else
        c->Reused = 1;
    return 1;
}

// Every step follows one contract: 1 to go on or wait, 0 for failure with a nonzero error code.
// Idle and done requests have no step and count as going on.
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

// Bytes received and not yet taken by an answer, at any level.
static int32_t WebGetConnection_Buffered(WebGetConnection *c) {
    // ProcessRequest takes this sum before a step and ErrorWaits takes it after, so a drop shows
    // that the step consumed something.
    int32_t length = 0, more = 0;
    DupStream_GetReadLength(c->Http, &length);
    DupStream_GetReadLength(c->Transport, &more);
    length += more;
    if (Load(&c->TlsActive)) {
        more = 0;
        TLS1_GetPlaintextLength(c->Tls, &more);
        length += more;
    }
    return length;
}

// Whether the connection's failure waits: the bytes that came before it
// are answers, taken first, and a request written behind an answer still
// arriving learns its fate from the answers in front (sent again with
// them, or failed when they are taken).
static int WebGetConnection_ErrorWaits(WebGetConnection *c, WebGetRequest *request, uint32_t phase,
                                       int32_t buffered) {
    uint32_t now = 0;
    WebGetRequest_GetPhase(request, &now);
    if (now == WEBGET_PHASE_CLEANUP || now == WEBGET_PHASE_DONE || now == WEBGET_PHASE_IDLE)
        return 1;  // the answer is whole or the request went back to the queue
    if (request != c->ResponseHandle && WebGetConnection_IsReceiving(c))
        return 1;
    int32_t left = WebGetConnection_Buffered(c);
    // The wait needs progress, or it would never end. If 5000 bytes were buffered before the step
    // and 3000 remain, the error waits another step; if 3000 remain of 3000 in the same phase,
    // nobody is taking them and the error stands.
    if (left > 0 && (left < buffered || now != phase)) {
        WebGetConnection_Wake(c);  // the rest is taken at the next step
        return 1;
    }
    return 0;
}

// One step of the request: 0 with the error pair set when it failed.
static int WebGetConnection_ProcessRequest(WebGetConnection *c, WebGetRequest *request,
                                           uint32_t *errorCode, uint32_t *errorCodeEx) {
    uint32_t phase = 0;
    WebGetRequest_GetPhase(request, &phase);
    // Read and cleared before the step runs. A flag found set afterwards was set by the step
    // itself, to announce a new phase or to ask for another first entry.
    int first = WebGetRequest_GetPhaseChanged(request);
    WebGetRequest_SetPhaseChanged(request, 0);
    if (WebGetRequest_GetError(request, errorCode, errorCodeEx))
        return 0;  // a file write of this request failed
    if (c->CredentialHandle != NULL)
        return 1;
    Class_Retain(request);  // a step may end the request
    // Measured before the step because ErrorWaits compares it with what is left after it.
    int32_t buffered = WebGetConnection_Buffered(c);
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
        if (!WebGetConnection_ErrorWaits(c, request, phase, buffered))
            ok = WebGetConnection_Fail(errorCode, errorCodeEx, WEBGET_ERROR_SOCKET,
                                       (uint32_t)AsyncSocket_GetError(c->Socket));
    } else if (ok && Load(&c->TlsActive) && TLS1_GetError(c->Tls, &tlsError) && tlsError != 0) {
        ok = WebGetConnection_Fail(errorCode, errorCodeEx, WEBGET_ERROR_TLS1, tlsError);
        // A wrong certificate or password is asked for again next time.
        WebGet_ClientCertificateSet(&c->ServerAddress, c->ServerPort, NULL, 0, NULL);
        TLS1_SetClientCertificate(c->Tls, NULL, 0, NULL);
    } else if (ok) {
        // Read again because the step may have moved the phase. A changed phase wakes the pump and
        // skips the time-out. With a Timeout of 30, a header arriving one byte every 10 seconds
        // fails 30 seconds after its wait began, while a body at the same pace goes on. A Timeout
        // of 0 switches the check off.
        uint32_t now = 0;
        WebGetRequest_GetPhase(request, &now);
        if (WebGetRequest_GetPhaseChanged(request)) {
            WebGetConnection_Wake(c);
        } else if (c->Timeout > 0 && now != WEBGET_PHASE_DONE && now != WEBGET_PHASE_IDLE &&
                   (WebGetConnection_IsActive(c) ||
                    (now >= WEBGET_PHASE_CONNECT && now <= WEBGET_PHASE_BODY)) &&
                   Time_GetTickSeconds() -
                           (now == WEBGET_PHASE_HEADER ? c->HeaderStart : c->LastActivity) >=
                       c->Timeout) {
            // The whole header is due within the time-out, however it
            // trickles; elsewhere the time-out counts silence.
            TRACE_PRINT(&c->Trace, TRACE_ALWAYS, "Request timed out in phase %s",
                        WebGet_GetStateName(now));
            ok = WebGetConnection_Fail(errorCode, errorCodeEx, WEBGET_ERROR_TIMEOUT, now);
        }
    }
    // Step tells its recoveries apart by the code, so a step that fails without setting one has
    // broken the contract and stops the program here.
    if (!ok && *errorCode == 0)
        Debug_Abort("Error code not set during request process failure (%d)", (int)phase);
    Class_Release(&request);
    return ok;
}

// Carries bytes between the layers: up from the socket's transport, or from the TLS plaintext,
// into Http; down from Http into the transport and on to the socket. Step calls it upward before
// the requests run and downward after, so they see the newest data and what they write leaves in
// the same step.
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
    // TLS can have output of its own, such as handshake records, while the transport holds nothing
    // to write, so either is reason to send. Receiving starts only with room to put the bytes.
    int32_t pending = 0, output = 0;
    DupStream_GetWriteLength(c->Transport, &pending);
    if (Load(&c->TlsActive))
        TLS1_GetOutputLength(c->Tls, &output);
    if (pending > 0 || output > 0)
        AsyncSocket_StartSend(c->Socket);
    if (WebGetConnection_ReceiveRoom(c) > 0)
        AsyncSocket_StartReceive(c->Socket);
}

// Requests written behind the answer arriving: they may have reached the
// server.
static int WebGetConnection_HasWrittenBehind(WebGetConnection *c) {
    // POSTBUFFER counts as written because StepRequest has put the header in the stream by then.
    // In an earlier phase nothing of the request has gone out on this connection.
    uint32_t phase = WEBGET_PHASE_IDLE;
    if (c->RequestHandle != NULL)
        WebGetRequest_GetPhase(c->RequestHandle, &phase);
    return c->SentCount > 0 || phase == WEBGET_PHASE_POSTBUFFER;
}

// An answer cut by the connection's end while requests went behind it: a
// server that closes after its last answer resets on the requests it did
// not read, and the reset throws away what it had not sent yet, the end of
// the answers in front included. A GET or HEAD whose body can start over
// goes again, behind nothing, so this cannot repeat without an answer done.
static int WebGetConnection_IsCutByPipeline(WebGetConnection *c, WebGetRequest *request,
                                            uint32_t errorCode) {
    uint32_t method = 0, phase = 0;
    WebGetRequest_GetMethod(request, &method);
    WebGetRequest_GetPhase(request, &phase);
    // All the conditions must hold together. A time-out or a refused header is not among the
    // codes, so those failures are reported even when requests went behind.
    return request == c->ResponseHandle && WebGetConnection_HasWrittenBehind(c) &&
           (method == WEBGET_METHOD_GET || method == WEBGET_METHOD_HEAD) &&
           (phase == WEBGET_PHASE_HEADER || phase == WEBGET_PHASE_BODY) &&
           (!AsyncSocket_IsConnected(c->Socket) || AsyncSocket_GetError(c->Socket) != 0) &&
           WebGetRequest_CanRestartBody(request) &&
           (errorCode == WEBGET_ERROR_UNDERFLOW || errorCode == WEBGET_ERROR_SOCKET ||
            errorCode == WEBGET_ERROR_HEADERINCOMPLETE);
}

// A GET or HEAD that got no byte of its answer on a connection that
// carried answers before: the server closed it as an idle one.
static int WebGetConnection_CanSendAgain(WebGetConnection *c, WebGetRequest *request,
                                         uint32_t errorCode) {
    uint32_t method = 0, phase = 0;
    int32_t length = 0;
    WebGetRequest_GetMethod(request, &method);
    WebGetRequest_GetPhase(request, &phase);
    DupStream_GetReadLength(c->Http, &length);
    // Reused limits this to one repeat: the new connection starts with Reused at 0, so a second
    // failure there is reported. HANDSHAKE is excluded by name because the range from REQUEST to
    // HEADER would let it in.
    return c->Reused && (c->ResponseHandle == NULL || c->ResponseHandle == request) &&
           (method == WEBGET_METHOD_GET || method == WEBGET_METHOD_HEAD) &&
           phase >= WEBGET_PHASE_REQUEST && phase <= WEBGET_PHASE_HEADER &&
           phase != WEBGET_PHASE_HANDSHAKE && length == 0 &&
           (errorCode == WEBGET_ERROR_UNDERFLOW || errorCode == WEBGET_ERROR_SOCKET);
}

// One turn of the pump: apply the owner's answers, move bytes up, hand the receiving side to the
// next waiting request, start a queued one if both sides are free, step the sending and then the
// receiving request, and move bytes down. On a failure it either sends again or reports and ends
// the request; it returns 0 only in the second case.
static int WebGetConnection_Step(WebGetConnection *c) {
    WebGetConnection_ApplyResume(c);
    WebGetConnection_MoveBytes(c, 1);
    WebGetConnection_PromoteSent(c);
    if (c->RequestHandle == NULL && !WebGetConnection_IsReceiving(c) && c->CredentialHandle == NULL)
        WebGetConnection_NextRequest(c);
    uint32_t errorCode = 0, errorCodeEx = 0;
    WebGetRequest *failed = NULL;
    WebGetRequest *request = c->RequestHandle;
    if (request != NULL && !WebGetConnection_ProcessRequest(c, request, &errorCode, &errorCodeEx))
        failed = request;
    // Read after the sending side's step, which may have changed it. If that step failed the
    // receiving side is left alone, so one failure is handled at a time and the error pair belongs
    // to one request.
    request = c->ResponseHandle;
    if (failed == NULL && request != NULL &&
        !WebGetConnection_ProcessRequest(c, request, &errorCode, &errorCodeEx))
        failed = request;
    WebGetConnection_MoveBytes(c, 0);
    if (failed == NULL)
        return 1;
    if (WebGetConnection_CanSendAgain(c, failed, errorCode)) {
        // The server closed the kept connection as the request went: sent
        // once more on a new one, the queue's order kept.
        TRACE_PRINT(&c->Trace, 0, "Kept connection closed before any answer, sending again");
        if (c->ResponseHandle != NULL && c->RequestHandle != NULL)
            WebGetConnection_Requeue(c, c->RequestHandle);
        WebGetConnection_Disconnect(c, 0, 0);
        WebGetConnection_Wake(c);
        return 1;
    }
    if (WebGetConnection_IsCutByPipeline(c, failed, errorCode)) {
        TRACE_PRINT(&c->Trace, 0, "Connection ended inside a pipelined answer, sending again");
        // The partial answer is thrown away first so that the repeated one does not land behind
        // it. PipelineHeld then makes the request go alone until FinishRequest has seen a whole
        // answer.
        WebGetRequest_ResetResponse(failed);
        WebGetConnection_Disconnect(c, 0, 0);
        c->PipelineHeld = 1;
        WebGetConnection_Wake(c);
        return 1;
    }
    // Held until the end because ending the request may drop the connection's own reference while
    // it is still used here. The error is stored before the phase becomes DONE, so whoever sees
    // the request done also finds why.
    Class_Retain(failed);
    c->ErrorCode = errorCode;
    c->ErrorCodeEx = errorCodeEx;
    WebGetRequest_SetError(failed, errorCode, errorCodeEx);
    WebGetConnection_ReportError(c, failed, errorCode, errorCodeEx);
    // A failure while closing the body is ignored here, since the first error is the one to
    // report. The Disconnect below does not drop the queue, so requests still waiting go on at a
    // later step.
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
    // A depth and not a flag, because an owner's callback may call Process again from inside a
    // step.
    c->Stepping++;
    int ok = 1;
    for (int32_t round = 0; ok && round < WEBGETCONNECTION_STEPROUNDS; round++) {
        c->WakeSwallowed = 0;
        // Taken before the step and not after it: a wake that arrives during the step then stays
        // visible and brings another round, instead of being cleared unseen. On a kept connection
        // a request can so pass from LOOKUP through CONNECT, REQUEST and POSTBUFFER within one
        // call.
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

// Runs the pump until the request is done, sleeping between rounds. It must be called on the
// owner's thread, where the wakes go, with a request given to this connection. It returns 0 if the
// request was already done on entry or ended in a failed step, else 1.
int WebGetConnection_WaitForRequest(WebGetConnection *connection, WebGetRequest *request) {
    WEBGETCONNECTION_CHECK(connection);
    CLASS_CHECK(request, WEBGETREQUEST_MAGIC);
    if (WebGetRequest_IsDone(request))
        return 0;
    while (!WebGetRequest_IsDone(request)) {
        // A failed step may concern another request on the connection. Only when this one is done
        // as well does the wait end with 0; otherwise it goes on.
        if (!WebGetConnection_Process(connection) && WebGetRequest_IsDone(request))
            return 0;
        if (!WebGetRequest_IsDone(request))
            Thread_WaitForWake();
    }
    return 1;
}
