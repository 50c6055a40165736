// webgetconnection-credentials.cpp - the connection's waits for what only
// its owner can give: credentials for a challenge and client certificates,
// the steps that park a request for them and the answers that release it.
#include <string.h>

#include "core/base64.h"
#include "core/dictionary.h"
#include "core/memstream.h"
#include "core/text.h"
#include "core/url.h"
#include "net/webgetconnection-private.h"
#include "platform/credential.h"
#include "platform/file.h"
#include "platform/path.h"
#include "runtime/notification.h"

// The answer given to this connection first, then the credential store.
int WebGetConnection_LookupCredential(void *context, int proxy, const char *host, const char *realm,
                                      char *user, char *password) {
    // The parameters match WebGetAuthLookupFunction, with the connection itself as the context. A
    // result of 1 means user and password were filled, either from the answer given or from the
    // store.
    WebGetConnection *c = (WebGetConnection *)context;
    uint32_t kind = proxy ? WEBGET_CREDENTIAL_PROXY : WEBGET_CREDENTIAL_SERVER;
    int found = 0;
    // WebGetConnection_ResumeCredential fills the Given fields under the same lock, so kind, host,
    // realm, user and password are read as one answer and not as a mix of two.
    CriticalSection_Enter(c->Lock);
    // All three keys must match, so an answer meant for a proxy is not offered to a server of the
    // same name, nor to another realm on it. GivenSet stays as it is, which lets a later challenge
    // for the same keys find the answer again.
    if (c->GivenSet && c->GivenKind == kind && String_EqualsNoCase(c->GivenHost, host) &&
        String_EqualsNoCase(c->GivenRealm, realm)) {
        String_Copy(user, c->GivenUser, WEBGETAUTH_TEXTSIZE);
        String_Copy(password, c->GivenPassword, WEBGETAUTH_TEXTSIZE);
        found = 1;
    }
    // The lock is left before the credential store is queried, so other threads do not wait on
    // that lookup.
    CriticalSection_Leave(c->Lock);
    return found || Platform_GetCredential(kind, host, realm, user, WEBGETAUTH_TEXTSIZE, password,
                                           WEBGETAUTH_TEXTSIZE);
}

// The result does not tell whether anybody was really asked, because
// WebGetConnection_RequestCredentials also returns 1 when prompting is not allowed.
// WebGetConnection_StepAuthenticate therefore relies on CredentialAsked.
int WebGetConnection_AskCredential(void *context, WebGetAuth *auth) {
    WebGetConnection *c = (WebGetConnection *)context;
    uint32_t kind =
        auth->Flags & WEBGETAUTH_PROXY ? WEBGET_CREDENTIAL_PROXY : WEBGET_CREDENTIAL_SERVER;
    return WebGetConnection_RequestCredentials(c, kind, auth->Host, auth->Realm, auth->TriedUser,
                                               NULL);
}

// Both the global setting and this connection's own Prompts must permit it; either one alone can
// forbid the question.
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
    // Leaving here keeps CredentialAsked at 0, so the caller does not park the request for an
    // answer that cannot come.
    if (!allowed)
        return 1;
    c->CredentialAsked = 1;
    const char *tried = user != NULL ? user : "";
    // A nonzero result from WebGet_CredentialWait suppresses the event, but CredentialAsked is
    // already set, so the request is parked either way. Example: a tried user "bob" gives
    // "username":"bob" with retry true, while NULL or "" gives an empty name with retry false.
    if (!WebGet_CredentialWait(c, kind, host, realm))
        NotificationCenter_FireWithJSON(
            "WebGetConnection", "CredentialRequest", c->Class.InstanceId,
            "{\"type\":%u,\"host\":\"%js\",\"realm\":\"%js\",\"username\":\"%js\","
            "\"password\":\"\",\"retry\":%s}",
            kind, host, realm, tried, tried[0] != 0 ? "true" : "false");
    return 1;
}

// Only leaves a note and wakes the connection; the states change later in
// WebGetConnection_ApplyResume. A NULL user or password means cancel, while empty texts count as a
// real answer.
int WebGetConnection_ResumeCredential(WebGetConnection *connection, uint32_t kind, const char *host,
                                      const char *realm, const char *user, const char *password) {
    WEBGETCONNECTION_CHECK(connection);
    WebGetConnection *c = connection;
    CriticalSection_Enter(c->Lock);
    // Both credential bits go first, so the latest of several answers wins and answer and cancel
    // are never noted together. The certificate bits are left alone, as they may be waiting for
    // the same WebGetConnection_ApplyResume.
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
        // A cancel does not touch the Given fields, so an earlier answer can still be found by the
        // lookup.
        c->ResumeNote |= WEBGETCONNECTION_RESUME_CREDENTIALCANCEL;
    }
    CriticalSection_Leave(c->Lock);
    WebGetConnection_Wake(c);
    return 1;
}

// The certificate itself does not pass through here: WebGetConnection_UseClientCertificate fetches
// it by server address and port once the request is tried again.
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
void WebGetConnection_ApplyResume(WebGetConnection *c) {
    // The note is taken and zeroed in one locked step. A resume that arrives after this sets a new
    // bit and is handled by the next call, not lost.
    CriticalSection_Enter(c->Lock);
    uint32_t note = c->ResumeNote;
    c->ResumeNote = 0;
    CriticalSection_Leave(c->Lock);
    if (note == 0)
        return;
    // ParkedProxy was recorded when the request was parked and selects the object whose challenge
    // was open. Its old user name and password are cleared so that they do not stand in the way of
    // the new answer.
    if (note & WEBGETCONNECTION_RESUME_CREDENTIAL) {
        WebGetAuth_ClearCredentials(c->ParkedProxy ? c->ProxyAuthenticate : c->ServerAuthenticate);
        c->AuthState = 1;
    }
    // In AuthState and CertificateState 1 means answered and 2 means cancelled. Only 2 is tested
    // by the step functions here, which then fail the request instead of asking again.
    if (note & WEBGETCONNECTION_RESUME_CREDENTIALCANCEL)
        c->AuthState = 2;
    if (note & WEBGETCONNECTION_RESUME_CERTIFICATE)
        c->CertificateState = 1;
    if (note & WEBGETCONNECTION_RESUME_CERTIFICATECANCEL)
        c->CertificateState = 2;
    // Gives back the reference taken when the request was parked. It may be NULL, because a resume
    // can come while nothing is parked.
    if (c->CredentialHandle != NULL)
        Class_Release(&c->CredentialHandle);
    WebGetConnection_Wake(c);
}

// Handles a 401 or 407 in one of three ways: it builds the header value and sends the request
// round again, parks the request until credentials arrive, or fails it. Parking also returns 1, so
// the result alone does not tell the first two apart.
int WebGetConnection_StepAuthenticate(WebGetConnection *c, WebGetRequest *request, int first,
                                      uint32_t *errorCode, uint32_t *errorCodeEx) {
    int32_t status = 0;
    WebGetRequest_GetStatusCode(request, &status);
    if (status != 401 && status != 407)
        return WebGetConnection_Fail(errorCode, errorCodeEx, WEBGET_ERROR_HEADERCORRUPT, 0);
    int proxy = status == 407;
    // Proxy credentials go only to the proxy this connection went through.
    if (first && proxy && !c->ViaProxy) {
        TRACE_PRINT(&c->Trace, TRACE_ALWAYS, "HTTP content blocked due to proxy [%s]",
                    WebGetRequest_PeekUrl(request));
        return WebGetConnection_Fail(errorCode, errorCodeEx, WEBGET_ERROR_PROXYDISABLED, 0);
    }
    // The user's cancel ends the request before the challenge is looked at, with the HTTP status
    // as the extended code.
    if (c->AuthState == 2)
        return WebGetConnection_Fail(errorCode, errorCodeEx, WEBGET_ERROR_AUTHREQUESTCANCEL,
                                     (uint32_t)status);
    // Server and proxy have separate objects, so a request that meets both a 407 and a 401 keeps
    // the state of each.
    WebGetAuth *auth = proxy ? c->ProxyAuthenticate : c->ServerAuthenticate;
    char host[WEBGETREQUEST_HOSTPORTSIZE] = "";
    Url_GetHostPort(proxy ? c->ProxyUrl : WebGetRequest_PeekUrl(request), host, sizeof(host));
    if (c->Trace.Forced)
        WebGetAuth_SetNTLMOption(auth, 1);
    // While the tunnel is still to be set up, the message challenged is the CONNECT and not the
    // request behind it. The answer must then be computed for the CONNECT method and without a
    // body.
    int tunnel = c->TunnelNeeded && !c->TunnelEstablished;
    // The host has to be set before method and URI: a changed host resets the object, which would
    // clear both again.
    WebGetAuth_SetHost(auth, host);
    uint32_t method = 0;
    char *target = NULL;
    int32_t targetSize = 0;
    WebGetRequest_GetMethod(request, &method);
    WebGetRequest_GetTarget(request, &target, &targetSize);
    WebGetAuth_SetMethod(auth, tunnel ? (uint32_t)WEBGET_METHOD_CONNECT : method);
    // A Digest answer covers the URI, so a target that is refused here ends the request instead of
    // being answered with another one.
    if (!WebGetAuth_SetURI(auth, target))
        return WebGetConnection_Fail(errorCode, errorCodeEx, WEBGET_ERROR_AUTHNOTSUPPORTED, 0);
    // The body the repeated request sends: its post data, or the query
    // that goes as the body of a POST without post data.
    const void *body = NULL;
    int32_t length = 0;
    const char *query = NULL;
    const void *postData = NULL;
    uint32_t postLength = 0;
    WebGetRequest_GetPostData(request, &postData, &postLength);
    // Example: a POST to "/login?a=1" without post data gets the body "a=1" with length 3, as
    // query points at the "?" itself. With post data present the query is not used.
    if (!tunnel && postData != NULL) {
        body = postData;
        length = (int32_t)postLength;
    } else if (!tunnel && method == WEBGET_METHOD_POST &&
               String_FindChar(WebGetRequest_PeekUrl(request), '?', &query)) {
        body = query + 1;
        length = String_Length(query + 1);
    }
    WebGetAuth_SetBody(auth, body, length);
    // Must be cleared before WebGetAuth_Process, which may call WebGetConnection_AskCredential and
    // so set it. A value left from an earlier challenge would park the request with nobody asked.
    c->CredentialAsked = 0;
    uint32_t error = 0, aux = 0;
    char *received = NULL;
    int32_t capacity = 0;
    WebGetRequest_GetResponseHeaders(request, &received, &capacity);
    int built = WebGetAuth_Process(auth, received, &error, &aux);
    // The body was only lent by the request, so the pointer is taken back before the request can
    // go away.
    WebGetAuth_SetBody(auth, NULL, 0);
    if (built) {
        // The value is kept in the connection, separately for proxy and server, and the request
        // goes back to the lookup phase to be sent again with it.
        WebGetAuth_GetHeaderValue(auth, proxy ? c->ProxyAuth : c->ServerAuth);
        return WebGetConnection_SetRequestPhase(c, request, WEBGET_PHASE_LOOKUP);
    }
    int allowed = 0;
    WebGetConnection_CanPromptUser(c, &allowed);
    // This test comes before the one for error, so without prompting even a missing or unknown
    // challenge is reported as a cancelled authentication.
    if (!allowed)
        return WebGetConnection_Fail(errorCode, errorCodeEx, WEBGET_ERROR_AUTHREQUESTCANCEL,
                                     (uint32_t)status);
    if (error != 0)
        return WebGetConnection_Fail(errorCode, errorCodeEx, error, 0);
    if (!c->CredentialAsked) {
        // Nobody was asked, so no answer would ever come: waiting would
        // hold the request for good.
        TRACE_PRINT(&c->Trace, TRACE_ALWAYS, "Challenge cannot be answered [%s]",
                    WebGetRequest_PeekUrl(request));
        return WebGetConnection_Fail(errorCode, errorCodeEx, WEBGET_ERROR_AUTHNOTSUPPORTED, 0);
    }
    // WebGetConnection_ApplyResume reads ParkedProxy to find the object to clear. The extra
    // reference keeps the request alive during the wait, and the connection is dropped meanwhile,
    // so the repeated request needs a new one.
    c->ParkedProxy = (uint32_t)proxy;
    c->CredentialHandle = (WebGetRequest *)Class_Retain(request);
    WebGetConnection_Disconnect(c, 0, 0);
    return 1;
}

// Hands the TLS client the certificate kept for this server (or none): 1
// when one was set. One that does not open (a wrong password) is dropped,
// so it is asked for again.
int WebGetConnection_UseClientCertificate(WebGetConnection *c) {
    MemoryStream *stream = NULL;
    MemoryStream_Create(&stream);
    MemoryStream_SetAutoGrow(stream);
    char password[WEBGET_CERTIFICATEPASSWORDSIZE];
    int set = 0;
    // The store is asked by server address and port, and fills both the password and the stream.
    if (WebGet_ClientCertificateGet(&c->ServerAddress, c->ServerPort, password, stream)) {
        int64_t size = 0;
        uint8_t *data = NULL;
        MemoryStream_GetSize(stream, &size);
        MemoryStream_LockBuffer(stream, &data);
        set = TLS1_SetClientCertificate(c->Tls, data, (int32_t)size, password);
        // The stream holds the certificate with its private data, so the bytes are overwritten
        // while the buffer is still locked and its size known.
        if (data != NULL)
            memset(data, 0, (size_t)size);
        MemoryStream_UnlockBuffer(stream, &data);
        if (!set) {
            TRACE_PRINT(&c->Trace, TRACE_ALWAYS, "Client certificate for %ipv4:%d does not open",
                        &c->ServerAddress, (int)c->ServerPort);
            // Storing NULL with length 0 removes the entry. Otherwise each new attempt would find
            // the same unusable certificate and the owner would never be asked.
            WebGet_ClientCertificateSet(&c->ServerAddress, c->ServerPort, NULL, 0, NULL);
        }
    } else {
        // Sets "none" explicitly, so a certificate from an earlier use of this TLS client is not
        // offered to the present server.
        TLS1_SetClientCertificate(c->Tls, NULL, 0, NULL);
    }
    memset(password, 0, sizeof(password));
    MemoryStream_Delete(&stream);
    return set;
}

// On an I/O worker inside the TLS client: only a note for the owner, whose
// Handshake step moves the request on.
int WebGetConnection_OnClientCertificate(TLS1 *, void *context) {
    WebGetConnection *c = (WebGetConnection *)context;
    // No lock is taken on the worker. The flag is stored before the wake, so the owner finds it
    // set when it runs.
    __atomic_store_n(&c->CertificateAsked, 1, __ATOMIC_RELEASE);
    WebGetConnection_Wake(c);
    return 1;
}

int WebGetConnection_StepClientCertificate(WebGetConnection *c, WebGetRequest *request,
                                           uint32_t *errorCode, uint32_t *errorCodeEx) {
    if (c->CertificateState == 2)
        return WebGetConnection_Fail(errorCode, errorCodeEx, WEBGET_ERROR_CERTREQUESTCANCEL, 0);
    WebGetConnection_Disconnect(c, 0, 0);  // the request waits at the front of the queue
    // With a certificate in place the request is not parked: CredentialHandle stays unset and the
    // next connection can start at once.
    if (WebGetConnection_UseClientCertificate(c))
        return 1;
    // As with credentials, a nonzero result means that no event is fired from here and the request
    // just waits. With 0 this connection has to ask.
    if (!WebGet_CertificateWaitAdd(c)) {
        int allowed = 0;
        WebGetConnection_CanPromptUser(c, &allowed);
        if (!allowed) {
            // Takes back the wait that was just registered, since the request fails now and no
            // longer needs an answer.
            WebGet_WaitRemoveConnection(c);
            return WebGetConnection_Fail(errorCode, errorCodeEx, WEBGET_ERROR_CERTREQUESTCANCEL, 0);
        }
        NotificationCenter_FireWithJSON("WebGetConnection", "ClientCertificateRequest",
                                        c->Class.InstanceId, "{\"ip\":\"%ipv4\",\"port\":%d}",
                                        &c->ServerAddress, (int)c->ServerPort);
    }
    // Held until WebGetConnection_ApplyResume releases it, whether the certificate was supplied or
    // refused.
    c->CredentialHandle = (WebGetRequest *)Class_Retain(request);
    return 1;
}

// A text answer field: 1 when present and shorter than size.
static int WebGetConnection_GetAnswerText(WebGetConnection *c, Dictionary *info, const char *key,
                                          char *out, int32_t size) {
    const char *text = NULL;
    // The output is a valid empty string on every failing path, so callers may read it without
    // looking at the result.
    out[0] = 0;
    if (!Dictionary_GetStringPtr(info, key, &text) || text == NULL)
        return 0;
    // The size includes the final zero: a buffer of 512 takes at most 511 bytes. Longer text is
    // refused rather than cut, because a shortened host or password would be a different one. The
    // trace names the field but not its content.
    if (String_Length(text) >= size) {
        TRACE_PRINT(&c->Trace, TRACE_ALWAYS, "Answer field \"%s\" too long, ignored", key);
        return 0;
    }
    String_Copy(out, text, size);
    return 1;
}

// Returns 1 for an ignored answer too, and then leaves the wait as it was, so a correct answer can
// still follow.
static int WebGetConnection_OnCredentialResponse(void *context, const char *, const char *,
                                                 const char *, Dictionary *info) {
    WebGetConnection *c = (WebGetConnection *)context;
    int32_t kind = 0, cancel = 0;
    char host[WEBGET_CREDENTIALHOSTSIZE], realm[WEBGET_CREDENTIALTEXTSIZE];
    if (info == NULL || !Dictionary_GetInt32(info, "type", &kind) ||
        !WebGetConnection_GetAnswerText(c, info, "host", host, sizeof(host)) ||
        !WebGetConnection_GetAnswerText(c, info, "realm", realm, sizeof(realm))) {
        TRACE_PRINT(&c->Trace, TRACE_ALWAYS,
                    "CredentialResponse without type, host or realm ignored");
        return 1;
    }
    // A cancel needs only type, host and realm, so it is handled before user name and password are
    // required.
    if (Dictionary_GetBoolean(info, "cancel", &cancel) && cancel)
        return WebGet_CredentialCancel((uint32_t)kind, host, realm);
    char user[WEBGET_CREDENTIALTEXTSIZE], password[WEBGET_CREDENTIALTEXTSIZE];
    // The answer is passed on by kind, host and realm rather than applied to this connection
    // directly. Empty texts are accepted; a missing or overlong field drops the answer.
    if (WebGetConnection_GetAnswerText(c, info, "username", user, sizeof(user)) &&
        WebGetConnection_GetAnswerText(c, info, "password", password, sizeof(password)))
        WebGet_CredentialProvide((uint32_t)kind, host, realm, user, password);
    memset(password, 0, sizeof(password));
    return 1;
}

// The whole of a certificate file, at most WEBGETCONNECTION_CERTIFICATEMAX
// bytes; NULL for an empty, unreadable or larger one.
static uint8_t *WebGetConnection_ReadCertificateFile(WebGetConnection *c, const char *path,
                                                     int32_t *size) {
    File *file = NULL;
    File_Create(&file);
    int64_t length = 0;
    uint8_t *data = NULL;
    int32_t read = 0;
    // The size is checked before the allocation, so a huge file costs no memory and an empty one
    // gives no zero-length block.
    if (File_Open(file, path, FILE_READ) && File_GetSize(file, &length) && length > 0 &&
        length <= WEBGETCONNECTION_CERTIFICATEMAX) {
        data = (uint8_t *)MEMORY_ALLOC((size_t)length, MEMORY_HEAP);
        // A short read counts as a failure, for instance when the file shrank after its size was
        // taken; a partial certificate is not returned.
        if (!File_Read(file, data, (int32_t)length, &read) || read != (int32_t)length) {
            MEMORY_FREE(data, (size_t)length, MEMORY_HEAP);
            data = NULL;
        }
    }
    File_Close(file);
    File_Delete(&file);
    if (data == NULL)
        TRACE_PRINT(&c->Trace, TRACE_ALWAYS, "Certificate file unreadable, empty or too large (%s)",
                    path);
    *size = data != NULL ? (int32_t)length : 0;
    // The caller owns the block and must free it with exactly the size returned here.
    return data;
}

static int WebGetConnection_OnCertificateResponse(void *context, const char *, const char *,
                                                  const char *, Dictionary *info) {
    WebGetConnection *c = (WebGetConnection *)context;
    char ip[STRING_IPV4_SIZE];
    uint32_t address = 0;
    int32_t port = 0, cancel = 0;
    // Port 0 and values above 65535 are refused before the cast to unsigned, where a negative
    // number would turn into a large one.
    if (info == NULL || !WebGetConnection_GetAnswerText(c, info, "ip", ip, sizeof(ip)) ||
        !String_ParseIPv4(ip, &address, NULL) || !Dictionary_GetInt32(info, "port", &port) ||
        port <= 0 || port > 65535) {
        TRACE_PRINT(&c->Trace, TRACE_ALWAYS,
                    "ClientCertificateResponse without ip or port ignored");
        return 1;
    }
    if (Dictionary_GetBoolean(info, "cancel", &cancel) && cancel)
        return WebGet_CertificateWaitCancel(&address, (uint32_t)port);
    char password[WEBGET_CERTIFICATEPASSWORDSIZE];
    // The field must be there even for a certificate without a password, which is then sent as "".
    if (!WebGetConnection_GetAnswerText(c, info, "password", password, sizeof(password)))
        return 1;
    char path[PATH_CAPACITY];
    const char *text = NULL;
    uint8_t *data = NULL;
    int32_t size = 0, capacity = 0;
    // A usable path takes precedence: if its file cannot be read, the inline certificate is not
    // tried instead. A missing, or overlong, path falls through to the Base64 text.
    if (WebGetConnection_GetAnswerText(c, info, "certificatePath", path, sizeof(path))) {
        data = WebGetConnection_ReadCertificateFile(c, path, &size);
        // Two sizes are kept: capacity is what was allocated and size what is valid. For a file
        // they are equal, while decoding may fill less than was allocated.
        capacity = size;
    } else if (Dictionary_GetStringPtr(info, "certificate", &text) && text != NULL &&
               Base64_GetDecodedSize(String_Length(text), &capacity) && capacity > 0 &&
               capacity <= WEBGETCONNECTION_CERTIFICATEMAX) {
        data = (uint8_t *)MEMORY_ALLOC((size_t)capacity, MEMORY_HEAP);
        if (!Base64_Decode(text, data, capacity, &size) || size <= 0) {
            TRACE_PRINT(&c->Trace, TRACE_ALWAYS, "Certificate is not Base64, ignored");
            // Size 0 prevents storing the failed result, while data and capacity stay set so the
            // block is still wiped and freed below.
            size = 0;
        }
    }
    if (size > 0)
        WebGet_ClientCertificateSet(&address, (uint32_t)port, data, size, password);
    if (data != NULL) {
        // The whole allocation is wiped, not just size bytes, since a failed decode may have left
        // part of the certificate in it.
        memset(data, 0, (size_t)capacity);
        MEMORY_FREE(data, (size_t)capacity, MEMORY_HEAP);
    }
    memset(password, 0, sizeof(password));
    return 1;
}

// Removal uses the same id, context and callback as adding, to match the registration. The
// observers hold the plain pointer c, so they must be switched off before the connection is
// destroyed.
void WebGetConnection_Observe(WebGetConnection *c, int on) {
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
