// endpoint.cpp - the notification end point: a local server that streams
// this process's notifications to the peer, and HTTP clients that stream
// the peer's notifications into this process.
//
// Guards: an id is one-use and checked (and consumed) before anything the
// request asks for is acted on; while checks are on only the expected peer
// process is served; one peer at a time; a peer that stops reading is
// dropped once too much is buffered for it; a message that does not parse
// or is too large ends its exchange, since the stream cannot resynchronise.
#include "workflow/endpoint.h"

#include <string.h>

#include "core/core.h"
#include "core/dictionary.h"
#include "core/memstream.h"
#include "core/text.h"
#include "core/ticks.h"
#include "core/url.h"
#include "docs/json.h"
#include "net/asyncsocket.h"
#include "net/webget.h"
#include "net/webgetconnection.h"
#include "net/webgetrequest.h"
#include "net/webserver.h"
#include "platform/netinfo.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "runtime/config.h"
#include "runtime/notification.h"
#include "security/auth.h"
#include "security/cryptstream.h"

// Links two processes by a pair of long HTTP responses, one in each direction, each a run of
// RC4-encrypted JSON messages. Connect queues a receive stream; Process later sends its request
// along with this side's own URL, so that the peer connects back. Outgoing notifications reach an
// observer that appends them to a send record's Output, which the server drains as body chunks.
// Incoming bytes are decrypted, parsed, filtered and fired again locally. Both directions share
// the peer list, which drives the keep-alive and the Connected and Disconnected notifications.
// Start must come before Process, and Process must be called repeatedly.
#define ENDPOINTSEND_MAGIC 0x3ca4db9du
#define ENDPOINTRECEIVE_MAGIC 0xa36b0c1eu
#define ENDPOINTPEER_MAGIC 0x0d87d0e8u
#define ENDPOINT_PEERIDSIZE 40
#define ENDPOINT_TEXTSIZE 40
// Timeout given to each receive connection. The keep-alive messages put traffic on a stream that
// would otherwise be silent.
#define ENDPOINT_IDLETIMEOUT 45

typedef struct EndPointSend EndPointSend;
typedef struct EndPointReceive EndPointReceive;
typedef struct EndPointPeer EndPointPeer;

// The server side of one exchange.
struct EndPointSend {
    ClassHeader Class;
    EndPointSend *Next;
    char PeerId[ENDPOINT_PEERIDSIZE];
    char PeerUrl[NOTIFICATIONENDPOINT_URLSIZE];  // "EndPoint-URL", acted on once the id passed
    WebServer *Server;
    Connection *ServerConnection;
    // Encrypts into Output. The key is the id in the request's path, so nothing may be written
    // through it before OnRequest has set that key.
    CryptStream *Crypt;
    MemoryStream *Output;   // bytes not yet handed to the server
    MemoryStream *Scratch;  // one message's JSON text
    JSON *Writer;
    Dictionary *Message;
    NotificationEndPoint *EndPoint;
    // The "id" of the next message. It counts per exchange, so two open exchanges number their
    // messages independently.
    uint32_t Counter;
    uint32_t Linked;    // in the end point's list, observing
    uint32_t Overflow;  // the peer stopped reading: close at the next step
};

// The client side of one exchange.
struct EndPointReceive {
    ClassHeader Class;
    EndPointReceive *Next;
    char PeerId[ENDPOINT_PEERIDSIZE];
    char Url[NOTIFICATIONENDPOINT_URLSIZE];
    // Set when the request is handed to Connection. The request goes out once per stream, and only
    // after that does a finished request mean that the exchange has ended.
    uint32_t UrlSent;
    WebGetConnection *Connection;
    WebGetRequest *Request;
    // Decrypts Data while the parser reads. RC4 keeps a running state, so each byte has to pass
    // through it exactly once and in order.
    CryptStream *Crypt;
    JSON *Parser;
    Dictionary *Message;
    // Arguments of the message being delivered; cleared and refilled for each one that is let
    // through.
    Dictionary *Info;
    MemoryStream *Data;  // ciphertext received and not yet parsed
    NotificationEndPoint *EndPoint;
    int64_t MessageBytes;  // of the message being parsed
    uint32_t Failed;       // a bad message ended the exchange
};

// What is known about one peer, found by the instance id it sends as "EndPoint-ID". A record stays
// in the list after a disconnect and is freed only with the end point, so a returning peer finds
// its old states.
struct EndPointPeer {
    ClassHeader Class;
    EndPointPeer *Next;
    char Id[ENDPOINT_PEERIDSIZE];
    int32_t ReceiveState;  // -1 unknown, 0 disconnected, 1 connected
    // Takes the same values as ReceiveState, but for the exchange in which this process is the
    // server.
    int32_t SendState;
};

// The end point owns the server, the peer records and the receive streams. Send records belong to
// their server connections: OnOpen makes them, OnClose frees them, and Sends merely links those
// whose request was accepted.
struct NotificationEndPoint {
    ClassHeader Class;
    TraceContext Trace;
    WebServer *Server;
    // Ids handed out by MakeUrl and neither used nor revoked yet. Only the presence of a key
    // counts; the stored value is not read.
    Dictionary *ValidIds;
    // Limits what the peer may fire here to the table below. Create sets it for an elevated
    // process, and SetRestricted can change it either way.
    uint32_t Restricted;
    uint32_t Worker;         // serves only an ancestor running this executable
    uint32_t PeerProcessId;  // the launched worker, when known
    EndPointSend *Sends;
    EndPointReceive *Receives;
    EndPointPeer *Peers;
    uint32_t ObservingKeepAlive;
    double KeepAliveDue;  // when the queued "KeepAlive" is due (tick seconds)
};

// What an elevated end point accepts from its peer.
static const char *const NotificationEndPointAllowed[][2] = {
    {"WorkflowRun", "Start"},
    {"WebGetConnection", "CredentialResponse"},
    {"WorkflowApp", "RemoteLimit"},
    {"WorkflowApp", "LocalLimit"},
    {"Workflow", "Cancel"},
    {"Task", "Pause"},
    {"Task", "Resume"},
};

#define ENDPOINT_CHECK(endPoint) CLASS_CHECK(endPoint, NOTIFICATIONENDPOINT_MAGIC)

static int NotificationEndPoint_Free(void **handle, uint32_t memoryFlags);
static int NotificationEndPoint_OnKeepAlive(void *context, const char *type, const char *name,
                                            const char *sender, Dictionary *info);
static int NotificationEndPoint_OnNotification(void *context, const char *type, const char *name,
                                               const char *sender, Dictionary *info);

// ---------------------------------------------------------------------------
// Tracing and dumps

static int NotificationEndPoint_IsVerbose(NotificationEndPoint *endPoint) {
    return endPoint->Trace.Forced || Trace_IsEnabled(&endPoint->Trace, 1);
}

static int NotificationEndPoint_ServerPrint(void *context, const char *format, ...) {
    NotificationEndPoint *endPoint = (NotificationEndPoint *)context;
    // Asking first spares the formatting of the server's messages when nobody wants them.
    if (!Trace_Wants(&endPoint->Trace, 1))
        return 1;
    va_list arguments;
    va_start(arguments, format);
    Trace_PrintV(&endPoint->Trace, 0, format, arguments);
    va_end(arguments);
    return 1;
}

// Values under secret names become "(hidden)", at any depth; everything
// inside a container under a secret name too.
static void NotificationEndPoint_HideSecrets(Dictionary *dictionary, int all) {
    DictionaryNode *node = NULL;
    Dictionary_GetFirstNode(dictionary, &node);
    for (; node != NULL; Dictionary_GetNextNode(dictionary, node, &node)) {
        const char *key = NULL;
        // A node without a key cannot be secret by its own name, so it is hidden only when the
        // container above it was. That is why the flag is handed down in the recursion rather than
        // worked out afresh at each level.
        const int secret = all || (Dictionary_GetNodeKeyPtr(dictionary, node, &key) &&
                                   key != NULL && Config_IsSecretName(key));
        Dictionary *child = NULL;
        if (Dictionary_IsNodeContainer(dictionary, node)) {
            if (Dictionary_GetNodeDictionary(dictionary, node, &child) && child != NULL)
                NotificationEndPoint_HideSecrets(child, secret);
        } else if (secret) {
            Dictionary_SetNodeString(dictionary, node, "%s", "(hidden)");
        }
    }
}

// Gives the message as JSON text with its secrets hidden, in a buffer the caller must release with
// FreeDump. On failure *out is NULL and the result is 0.
int NotificationEndPoint_FormatDump(Dictionary *message, char **out) {
    CLASS_CHECK_OUT(out);
    *out = NULL;
    Dictionary *copy = NULL;
    Dictionary_Create(&copy);
    // Hiding works on a copy because OnNotification dumps a message before it writes it to the
    // peer. Done in place, the peer would receive "(hidden)" instead of the values.
    Dictionary_Copy(copy, message, NULL, NULL);
    NotificationEndPoint_HideSecrets(copy, 0);
    JSON *json = NULL;
    Json_Create(&json);
    Json_SetDictionary(json, copy);
    int64_t length = 0;
    // The upper bound keeps the cast to int32_t and the extra byte for the terminator from
    // overflowing.
    int ok = Json_GetWriteLength(json, &length) && length >= 0 && length < 0x7fffff00;
    if (ok) {
        char *text = (char *)Memory_Alloc((int32_t)length + 1, MEMORY_HEAP, __FILE__, __LINE__);
        int32_t written = 0;
        // A text of any other length than announced is thrown away. FreeDump works out the size of
        // the block from the string's length, so the two must agree: a text of 10 characters sits
        // in a block of 11 bytes.
        if (Json_WriteBuffer(json, text, (int32_t)length + 1, &written) && written == length) {
            text[written] = 0;
            *out = text;
        } else {
            Memory_Free(text, (int32_t)length + 1, MEMORY_HEAP, __FILE__, __LINE__);
        }
    }
    Json_Delete(&json);
    Dictionary_Delete(&copy);
    return *out != NULL;
}

// Accepts a NULL text and leaves NULL behind, so a second call does nothing. The text must not
// have been shortened since FormatDump, because its length gives the size to free.
int NotificationEndPoint_FreeDump(char **text) {
    CLASS_CHECK_OUT(text);
    if (*text != NULL)
        Memory_Free(*text, String_Length(*text) + 1, MEMORY_HEAP, __FILE__, __LINE__);
    *text = NULL;
    return 1;
}

static void NotificationEndPoint_Dump(NotificationEndPoint *endPoint, const char *what,
                                      Dictionary *message) {
    char *text = NULL;
    if (!NotificationEndPoint_FormatDump(message, &text))
        return;
    Trace_Print(&endPoint->Trace, 0, "%s - %s", what, text);
    NotificationEndPoint_FreeDump(&text);
}

// ---------------------------------------------------------------------------
// Peers

static void NotificationEndPoint_QueueKeepAlive(NotificationEndPoint *endPoint) {
    // Delay in milliseconds turned into seconds, the unit of the tick clock.
    endPoint->KeepAliveDue = Time_GetTickSeconds() + NOTIFICATIONENDPOINT_KEEPALIVEMS / 1000.0;
    NotificationCenter_FireAfterDelay("NotificationEndPoint", "KeepAlive",
                                      endPoint->Class.InstanceId, NOTIFICATIONENDPOINT_KEEPALIVEMS,
                                      NULL);
}

// Looks a peer up by its exact id, case included. With create set, an unknown id gets a new record
// at the head of the list, so the result is then not NULL.
static EndPointPeer *NotificationEndPoint_FindPeer(NotificationEndPoint *endPoint, const char *id,
                                                   int create) {
    for (EndPointPeer *peer = endPoint->Peers; peer != NULL; peer = peer->Next)
        if (String_Equals(peer->Id, id))
            return peer;
    if (!create)
        return NULL;
    EndPointPeer *peer = (EndPointPeer *)MEMORY_ALLOC(sizeof(EndPointPeer), MEMORY_HEAP);
    peer->Class.Magic = ENDPOINTPEER_MAGIC;
    String_Copy(peer->Id, id, sizeof(peer->Id));
    // Unknown is kept apart from disconnected: a direction that has not been up yet must not make
    // SetPeerState report a disconnect.
    peer->ReceiveState = -1;
    peer->SendState = -1;
    peer->Next = endPoint->Peers;
    endPoint->Peers = peer;
    return peer;
}

static int NotificationEndPoint_AnyConnected(NotificationEndPoint *endPoint) {
    for (EndPointPeer *peer = endPoint->Peers; peer != NULL; peer = peer->Next)
        if (peer->ReceiveState == 1 || peer->SendState == 1)
            return 1;
    return 0;
}

// Records the new state of one direction and derives two things from it: whether the keep-alive
// runs, which depends on all peers, and what to announce, which depends on this peer alone.
static void NotificationEndPoint_SetPeerState(NotificationEndPoint *endPoint, const char *id,
                                              int receive, int32_t state) {
    // Has to be read before the state changes, since the keep-alive starts and stops only on the
    // step between no connection and the first one.
    const int before = NotificationEndPoint_AnyConnected(endPoint);
    EndPointPeer *peer = NotificationEndPoint_FindPeer(endPoint, id, 1);
    if (receive)
        peer->ReceiveState = state;
    else
        peer->SendState = state;
    // The last open direction has gone, so the observer goes too and the chain of keep-alives
    // ends. With one direction still up the chain runs on.
    if (before && state == 0 && !NotificationEndPoint_AnyConnected(endPoint) &&
        endPoint->ObservingKeepAlive) {
        NotificationCenter_RemoveObserver("NotificationEndPoint", "KeepAlive", endPoint,
                                          NotificationEndPoint_OnKeepAlive);
        endPoint->ObservingKeepAlive = 0;
    } else if (!before && state == 1 && !endPoint->ObservingKeepAlive) {
        NotificationCenter_AddObserver("NotificationEndPoint", "KeepAlive", endPoint,
                                       NotificationEndPoint_OnKeepAlive);
        endPoint->ObservingKeepAlive = 1;
        NotificationEndPoint_QueueKeepAlive(endPoint);
    }
    TRACE_PRINT(&endPoint->Trace, TRACE_ALWAYS, "Connection Changed - %s - %s - %s", id,
                receive ? "Incoming" : "Outgoing", state == 1 ? "Connected" : "Disconnected");
    // "Connected" needs both directions: with states 1 and -1 neither notification is fired, and
    // with 1 and 1 "Connected" is. One direction at 0 is enough for "Disconnected", so closing
    // both in turn fires it twice. Both are queued rather than called from here, as this runs
    // inside server and request callbacks.
    if (peer->ReceiveState == 1 && peer->SendState == 1)
        NotificationCenter_FireAfterDelay("NotificationEndPoint", "Connected",
                                          endPoint->Class.InstanceId, 0, NULL);
    else if (peer->ReceiveState == 0 || peer->SendState == 0)
        NotificationCenter_FireAfterDelay("NotificationEndPoint", "Disconnected",
                                          endPoint->Class.InstanceId, 0, NULL);
}

// Each keep-alive queues the next one while the server listens. The notification itself does the
// work: the observer of every open send stream sees it like any other and writes it to the peer,
// which drops it in IsAllowed.
static int NotificationEndPoint_OnKeepAlive(void *context, const char *, const char *, const char *,
                                            Dictionary *) {
    NotificationEndPoint *endPoint = (NotificationEndPoint *)context;
    if (NotificationEndPoint_IsRunning(endPoint))
        NotificationCenter_FireAfterDelay("NotificationEndPoint", "KeepAlive",
                                          endPoint->Class.InstanceId,
                                          NOTIFICATIONENDPOINT_KEEPALIVEMS, NULL);
    return 1;
}

// ---------------------------------------------------------------------------
// Receive streams

static void NotificationEndPoint_DeleteReceive(EndPointReceive **handle) {
    EndPointReceive *stream = *handle;
    *handle = NULL;
    // The callbacks carry the stream as their context, so they are taken off before the connection
    // and the request are torn down.
    if (stream->Request != NULL) {
        WebGetRequest_SetDataCallback(stream->Request, NULL, NULL);
        WebGetRequest_SetHeaderCallback(stream->Request, NULL, NULL);
    }
    WebGetConnection_Delete(&stream->Connection);
    WebGetRequest_Delete(&stream->Request);
    CryptStream_Delete(&stream->Crypt);
    Json_Delete(&stream->Parser);
    Dictionary_Delete(&stream->Message);
    Dictionary_Delete(&stream->Info);
    MemoryStream_Delete(&stream->Data);
    stream->Class.Magic = 0;
    Memory_Free(stream, sizeof(EndPointReceive), MEMORY_HEAP, __FILE__, __LINE__);
}

static void NotificationEndPoint_UnlinkReceive(NotificationEndPoint *endPoint,
                                               EndPointReceive *stream) {
    // Walks the links rather than the nodes, so removing the head needs no special case. The
    // stream is not freed here.
    for (EndPointReceive **link = &endPoint->Receives; *link != NULL; link = &(*link)->Next)
        if (*link == stream) {
            *link = stream->Next;
            return;
        }
}

// The peer's id from the answer; anything but 200 ends the exchange.
static int NotificationEndPoint_OnResponseHeader(WebGetRequest *request, void *context,
                                                 uint32_t *errorCode, uint32_t *errorCodeEx) {
    EndPointReceive *stream = (EndPointReceive *)context;
    CLASS_CHECK(stream, ENDPOINTRECEIVE_MAGIC);
    int32_t status = 0;
    WebGetRequest_GetStatusCode(request, &status);
    // A refusal by the peer's OnRequest arrives here as 403, and the status itself becomes the
    // error code. Returning 0 stops the request, after which StepReceive removes the stream.
    if (status != 200) {
        TRACE_PRINT(&stream->EndPoint->Trace, TRACE_ALWAYS, "Refused - %s - %d", stream->Url,
                    status);
        *errorCode = (uint32_t)status;
        *errorCodeEx = 0;
        return 0;
    }
    char *headers = NULL;
    int32_t capacity = 0;
    // Stays empty when the answer carries no id, and the peer is then recorded under the empty
    // string.
    char id[ENDPOINT_PEERIDSIZE] = "";
    WebGetRequest_GetResponseHeaders(request, &headers, &capacity);
    if (headers != NULL)
        WebGet_HeaderGetValue(headers, "EndPoint-ID", id, sizeof(id));
    String_Copy(stream->PeerId, id, sizeof(stream->PeerId));
    NotificationEndPoint_SetPeerState(stream->EndPoint, stream->PeerId, 1, 1);
    // The parser and the byte count start from nothing, since the body that follows begins with a
    // new message.
    Json_Reset(stream->Parser);
    stream->MessageBytes = 0;
    return 1;
}

// Decides whether a message of the peer may be fired in this process. Names are compared without
// regard to case.
static int NotificationEndPoint_IsAllowed(NotificationEndPoint *endPoint, const char *type,
                                          const char *name) {
    // The peer's keep-alive has done its work by arriving. Fired here, it would reach OnKeepAlive
    // and queue one more message on top of the local chain, so the number would grow with every
    // round. This holds whether or not the end point is restricted.
    if (String_EqualsNoCase(type, "NotificationEndPoint") && String_EqualsNoCase(name, "KeepAlive"))
        return 0;
    if (!endPoint->Restricted)
        return 1;
    for (const auto &pair : NotificationEndPointAllowed)
        if (String_EqualsNoCase(type, pair[0]) && String_EqualsNoCase(name, pair[1]))
            return 1;
    return 0;
}

// One complete message: fired again here, or dropped.
static int NotificationEndPoint_Deliver(EndPointReceive *stream) {
    NotificationEndPoint *endPoint = stream->EndPoint;
    Dictionary *message = NULL;
    // The sender wraps each message in one outer dictionary. The fields are read from the inner
    // one, and the test below rejects input where the first node is not a dictionary or where
    // nothing was unwrapped.
    Dictionary_Unwrap(stream->Message, &message);
    int32_t rootType = 0;
    DictionaryNode *first = NULL;
    Dictionary_GetFirstNode(stream->Message, &first);
    if (first == NULL || !Dictionary_GetNodeType(stream->Message, first, &rootType) ||
        (rootType & 0x7f) != DICTIONARY_TYPE_DICTIONARY || message == stream->Message)
        return 0;
    char type[ENDPOINT_TEXTSIZE] = "";
    char name[ENDPOINT_TEXTSIZE] = "";
    char sender[ENDPOINT_TEXTSIZE] = "";
    Dictionary_GetString(message, "type", type, sizeof(type));
    Dictionary_GetString(message, "notification", name, sizeof(name));
    Dictionary_GetString(message, "sender", sender, sizeof(sender));
    // The lenient parser closes an object at any bracket: what lacks a
    // type or a name is debris of a broken stream, not a message.
    if (type[0] == 0 || name[0] == 0)
        return 0;
    const int verbose = NotificationEndPoint_IsVerbose(endPoint);
    if (!NotificationEndPoint_IsAllowed(endPoint, type, name)) {
        if (verbose)
            Trace_Print(&endPoint->Trace, 0, "Not allowed - %s.%s", type, name);
        return 1;
    }
    Dictionary_Clear(stream->Info);
    Dictionary *arguments = NULL;
    if (Dictionary_GetDictionary(message, "arguments", &arguments) && arguments != NULL)
        Dictionary_Merge(stream->Info, arguments, 1);
    // Set after the merge, so that an "isRemote" among the peer's arguments cannot replace it.
    // OnNotification skips whatever carries this flag; without it the message would go straight
    // back to the peer and bounce between the two processes.
    Dictionary_SetBoolean(stream->Info, "isRemote", 1);
    if (verbose)
        NotificationEndPoint_Dump(endPoint, "Received", message);
    NotificationCenter_FireAfterDelay(type, name, sender, 0, stream->Info);
    return 1;
}

// Marks the stream as failed and fills in the error for the request. The result is 0 so that
// callers can return it directly. The stream is not freed, because this runs inside its own data
// callback; StepReceive does that later.
static int NotificationEndPoint_FailReceive(EndPointReceive *stream, const char *why,
                                            uint32_t *errorCode, uint32_t *errorCodeEx) {
    TRACE_PRINT(&stream->EndPoint->Trace, TRACE_ALWAYS, "Stream closed - %s - %s", stream->Url,
                why);
    stream->Failed = 1;
    *errorCode = WEBGET_ERROR_JSON;
    *errorCodeEx = 0;
    return 0;
}

// The body without its chunk framing: decrypted and parsed message by
// message. Bytes past a complete message stay for the next one.
static int NotificationEndPoint_OnData(WebGetRequest *, void *context, const uint8_t *data,
                                       uint32_t size, uint32_t *consumed, uint32_t *errorCode,
                                       uint32_t *errorCodeEx) {
    EndPointReceive *stream = (EndPointReceive *)context;
    CLASS_CHECK(stream, ENDPOINTRECEIVE_MAGIC);
    *consumed = size;
    // Data may still arrive between the failure and the removal of the stream, and none of it may
    // reach the parser.
    if (stream->Failed)
        return NotificationEndPoint_FailReceive(stream, "closed", errorCode, errorCodeEx);
    if (size == 0)
        return 1;
    int32_t written = 0;
    // New bytes go behind the unparsed rest, then the position returns to the start, where reading
    // goes on.
    MemoryStream_Seek(stream->Data, 0, STREAM_SEEK_END);
    if (!MemoryStream_Write(stream->Data, data, (int32_t)size, &written) ||
        written != (int32_t)size)
        return NotificationEndPoint_FailReceive(stream, "out of memory", errorCode, errorCodeEx);
    MemoryStream_Seek(stream->Data, 0, STREAM_SEEK_SET);
    Stream *plain = NULL;
    CryptStream_GetStream(stream->Crypt, &plain);
    // One pass per message. If a block holds the end of message 1, all of message 2 and the start
    // of message 3, the first two passes deliver 1 and 2, and the third leaves 3 open in the
    // parser until the next block.
    for (;;) {
        int64_t position = 0;
        MemoryStream_Tell(stream->Data, &position);
        if (position >= MemoryStream_GetLength(stream->Data))
            break;
        int32_t taken = 0;
        const int32_t open = Json_ParseStep(stream->Parser, plain, &taken);
        // Counted over calls, so a message spread over many small blocks meets the same limit as
        // one that arrives at once. The count goes back to 0 only after a delivery.
        stream->MessageBytes += taken;
        if (stream->MessageBytes > NOTIFICATIONENDPOINT_MESSAGELIMIT)
            return NotificationEndPoint_FailReceive(stream, "message too large", errorCode,
                                                    errorCodeEx);
        // The message is not complete yet. The parser keeps its state, so it must not be reset
        // before the rest has come.
        if (open)
            break;
        int32_t error = 0;
        Json_GetError(stream->Parser, &error);
        // A step that is finished but took nothing would repeat forever on the same bytes, so it
        // counts as an error too.
        if (error != JSON_ERROR_NONE || taken == 0)
            return NotificationEndPoint_FailReceive(stream, "parse error", errorCode, errorCodeEx);
        if (!NotificationEndPoint_Deliver(stream))
            return NotificationEndPoint_FailReceive(stream, "not a message", errorCode,
                                                    errorCodeEx);
        Json_Reset(stream->Parser);
        stream->MessageBytes = 0;
    }
    // Removes the ciphertext that was read. Left in place, it would be decrypted a second time
    // with a later part of the RC4 key stream and come out as noise.
    int64_t position = 0;
    MemoryStream_Tell(stream->Data, &position);
    if (position >= MemoryStream_GetLength(stream->Data))
        MemoryStream_Clear(stream->Data);
    else
        MemoryStream_RemoveHead(stream->Data, (int32_t)position);
    return 1;
}

// The connection id: the URL's last path segment without query or fragment.
static void NotificationEndPoint_GetUrlId(const char *url, char *out, int32_t size) {
    out[0] = 0;
    const char *path = NULL;
    if (!Url_FindPath(url, &path) || path == NULL)
        return;
    const char *slash = NULL;
    const char *segment =
        String_FindLastChar(path, '/', &slash) && slash != NULL ? slash + 1 : path;
    int32_t length = 0;
    while (segment[length] != 0 && segment[length] != '?' && segment[length] != '#') length++;
    String_Copy(out, segment, length + 1 < size ? length + 1 : size);
}

// Registers a stream for the URL without any traffic; StepReceive sends the request later. This
// makes it callable from OnRequest and before the server listens. Returns 1 as well when the
// address is already served.
int NotificationEndPoint_Connect(NotificationEndPoint *endPoint, const char *url) {
    ENDPOINT_CHECK(endPoint);
    CLASS_CHECK_POINTER(url);
    char host[WEBGETREQUEST_HOSTPORTSIZE] = "";
    // Only this machine is accepted, and only in these two spellings, so a peer cannot direct the
    // process to another host.
    if (!Url_GetHost(url, host, sizeof(host)) ||
        (!String_EqualsNoCase(host, "127.0.0.1") && !String_EqualsNoCase(host, "localhost")))
        return 0;
    // Ends the handshake. A connects to B and sends its URL, B connects back and sends its own,
    // and A finds that it already has a stream for B's host and port. Comparing whole URLs would
    // not do, because each one carries a new id and both sides would go on connecting.
    for (EndPointReceive *stream = endPoint->Receives; stream != NULL; stream = stream->Next)
        if (Url_IsSameHostPort(stream->Url, url))
            return 1;
    EndPointReceive *stream = (EndPointReceive *)MEMORY_ALLOC(sizeof(EndPointReceive), MEMORY_HEAP);
    stream->Class.Magic = ENDPOINTRECEIVE_MAGIC;
    stream->EndPoint = endPoint;
    String_Copy(stream->Url, url, sizeof(stream->Url));
    Dictionary_Create(&stream->Message);
    Dictionary_Create(&stream->Info);
    Json_Create(&stream->Parser);
    Json_SetDictionary(stream->Parser, stream->Message);
    MemoryStream_Create(&stream->Data);
    MemoryStream_SetAutoGrow(stream->Data);
    Stream *inner = NULL;
    MemoryStream_GetStream(stream->Data, &inner);
    char key[NOTIFICATIONENDPOINT_IDSIZE];
    NotificationEndPoint_GetUrlId(url, key, sizeof(key));
    CryptStream_Create(&stream->Crypt);
    // Cipher, key and inner stream must match OnOpen and OnRequest on the peer's side, where the
    // same id is the key.
    CryptStream_SetCipherRC4(stream->Crypt);
    CryptStream_SetKey(stream->Crypt, key, String_Length(key));
    CryptStream_SetInnerStream(stream->Crypt, inner);

    WebGetConnection_Create(&stream->Connection);
    // The response is open-ended and the peer is local. The connection is therefore kept alive,
    // carries no second request, goes past any proxy, and neither prompts nor reports errors.
    WebGetConnection_SetKeepAlive(stream->Connection, 1);
    WebGetConnection_SetPipelining(stream->Connection, 0);
    WebGetConnection_SetTimeout(stream->Connection, ENDPOINT_IDLETIMEOUT);
    WebGetConnection_SetUseProxy(stream->Connection, 0);
    WebGetConnection_DisableProxyLocal(stream->Connection);
    WebGetConnection_SetReportError(stream->Connection, 0);
    WebGetConnection_DisablePrompts(stream->Connection);
    WebGetRequest_Create(&stream->Request);
    WebGetRequest_SetHeaderCallback(stream->Request, stream, NotificationEndPoint_OnResponseHeader);
    WebGetRequest_SetDataCallback(stream->Request, stream, NotificationEndPoint_OnData);

    stream->Next = endPoint->Receives;
    endPoint->Receives = stream;
    TRACE_PRINT(&endPoint->Trace, TRACE_ALWAYS, "Added endpoint - %s - %s", url, key);
    return 1;
}

// Finds the stream by the whole URL, not by host and port as Connect does, so the caller must pass
// the URL it connected with. Returns 0 when there is none.
int NotificationEndPoint_Disconnect(NotificationEndPoint *endPoint, const char *url) {
    ENDPOINT_CHECK(endPoint);
    CLASS_CHECK_POINTER(url);
    for (EndPointReceive *stream = endPoint->Receives; stream != NULL; stream = stream->Next)
        if (String_EqualsNoCase(stream->Url, url)) {
            NotificationEndPoint_UnlinkReceive(endPoint, stream);
            TRACE_PRINT(&endPoint->Trace, TRACE_ALWAYS, "Removed endpoint - %s", stream->Url);
            NotificationEndPoint_DeleteReceive(&stream);
            return 1;
        }
    return 0;
}

// One step of a receive stream; 0 when it ended (and was freed).
static int NotificationEndPoint_StepReceive(NotificationEndPoint *endPoint,
                                            EndPointReceive *stream) {
    // Runs the header and data callbacks of this stream. They may set Failed, which is why the
    // test for the end comes after it.
    WebGetConnection_Process(stream->Connection);
    if (stream->UrlSent && (WebGetRequest_IsDone(stream->Request) || stream->Failed)) {
        NotificationEndPoint_UnlinkReceive(endPoint, stream);
        TRACE_PRINT(&endPoint->Trace, TRACE_ALWAYS, "Removed endpoint - %s", stream->Url);
        // The id is copied because the stream is gone by the time the state is reported.
        char peerId[ENDPOINT_PEERIDSIZE];
        String_Copy(peerId, stream->PeerId, sizeof(peerId));
        NotificationEndPoint_DeleteReceive(&stream);
        NotificationEndPoint_SetPeerState(endPoint, peerId, 1, 0);
        return 0;
    }
    // The request is sent on the first step at which the connection is idle. It is built here
    // rather than in Connect because this side's URL needs the port of a listening server.
    if (!stream->UrlSent && !WebGetConnection_IsBusy(stream->Connection)) {
        WebGetRequest_Reset(stream->Request);
        // Set again after the reset, so that the request has its callbacks whatever the reset
        // cleared.
        WebGetRequest_SetHeaderCallback(stream->Request, stream,
                                        NotificationEndPoint_OnResponseHeader);
        WebGetRequest_SetDataCallback(stream->Request, stream, NotificationEndPoint_OnData);
        WebGetRequest_SetUrl(stream->Request, stream->Url);
        WebGetRequest_SetMethod(stream->Request, WEBGET_METHOD_GET);
        // The body is ciphertext that OnData must see byte for byte.
        WebGetRequest_DisableDecompression(stream->Request);
        char *headers = NULL;
        int32_t capacity = 0;
        WebGetRequest_GetRequestHeaders(stream->Request, &headers, &capacity);
        WebGet_HeaderSet(headers, capacity, "EndPoint-ID", endPoint->Class.InstanceId, 1);
        char own[NOTIFICATIONENDPOINT_URLSIZE];
        // Offers the peer a new one-use URL to connect back to. If none can be made the header is
        // left out, and the exchange still runs in the one direction.
        if (NotificationEndPoint_MakeUrl(endPoint, own, sizeof(own)))
            WebGet_HeaderSet(headers, capacity, "EndPoint-URL", own, 1);
        stream->UrlSent = 1;
        WebGetConnection_AddRequest(stream->Connection, stream->Request);
    }
    return 1;
}

// ---------------------------------------------------------------------------
// Send streams (server callbacks)

static void NotificationEndPoint_DeleteSend(EndPointSend **handle) {
    EndPointSend *record = *handle;
    *handle = NULL;
    CryptStream_Delete(&record->Crypt);
    MemoryStream_Delete(&record->Output);
    MemoryStream_Delete(&record->Scratch);
    Json_Delete(&record->Writer);
    Dictionary_Delete(&record->Message);
    record->Class.Magic = 0;
    Memory_Free(record, sizeof(EndPointSend), MEMORY_HEAP, __FILE__, __LINE__);
}

// Gives every accepted connection its record before anything is known about the request. The
// record is neither linked nor observing, and Crypt has no key yet. Later code reads Linked,
// Overflow and Counter without their being set here, so it counts on MEMORY_ALLOC returning zeroed
// memory.
static int NotificationEndPoint_OnOpen(WebServer *server, Connection *connection, void *context) {
    NotificationEndPoint *endPoint = (NotificationEndPoint *)context;
    EndPointSend *record = (EndPointSend *)MEMORY_ALLOC(sizeof(EndPointSend), MEMORY_HEAP);
    record->Class.Magic = ENDPOINTSEND_MAGIC;
    record->EndPoint = endPoint;
    record->Server = server;
    record->ServerConnection = connection;
    MemoryStream_Create(&record->Output);
    MemoryStream_SetAutoGrow(record->Output);
    MemoryStream_Create(&record->Scratch);
    MemoryStream_SetAutoGrow(record->Scratch);
    Stream *inner = NULL;
    MemoryStream_GetStream(record->Output, &inner);
    CryptStream_Create(&record->Crypt);
    CryptStream_SetCipherRC4(record->Crypt);
    CryptStream_SetInnerStream(record->Crypt, inner);
    Dictionary_Create(&record->Message);
    Json_Create(&record->Writer);
    Json_SetDictionary(record->Writer, record->Message);
    WebServer_SetConnectionUserData(server, connection, record);
    return 1;
}

// Returns NULL when the connection has no record, which is the case once OnClose has taken it off.
// The check of the magic guards the cast from the untyped pointer.
static EndPointSend *NotificationEndPoint_GetSend(WebServer *server, Connection *connection) {
    void *data = NULL;
    WebServer_GetConnectionUserData(server, connection, &data);
    if (data != NULL)
        CLASS_CHECK(data, ENDPOINTSEND_MAGIC);
    return (EndPointSend *)data;
}

// Headers only; the URL is acted on once the request's id passed.
static int NotificationEndPoint_OnRequestHeader(WebServer *server, Connection *connection, void *) {
    EndPointSend *record = NotificationEndPoint_GetSend(server, connection);
    if (record == NULL)
        return 0;
    // Cleared first, so that a header missing from this request cannot leave the value of an
    // earlier one on the same connection.
    record->PeerId[0] = 0;
    record->PeerUrl[0] = 0;
    WebServer_GetRequestHeader(server, connection, "EndPoint-ID", record->PeerId,
                               sizeof(record->PeerId));
    WebServer_GetRequestHeader(server, connection, "EndPoint-URL", record->PeerUrl,
                               sizeof(record->PeerUrl));
    return 1;
}

// While checks are on: the worker serves only an ancestor running its own
// executable (a helper such as sudo may sit between); the host serves only
// the worker it launched or a descendant. Where the owner cannot be seen
// (another user's process), or before the host knows its worker, the
// socket must belong to root or to this process's user.
static int NotificationEndPoint_IsPeerAllowed(NotificationEndPoint *endPoint, WebServer *server,
                                              Connection *connection) {
    // With authentication switched off, any local process passes this test; the tests for a second
    // peer and for the id still apply.
    if (!Authenticate_Enabled())
        return 1;
    AsyncSocket *socket = NULL;
    uint32_t address = 0;
    uint16_t port = 0;
    if (!WebServer_GetConnectionSocket(server, connection, &socket) || socket == NULL ||
        !AsyncSocket_GetAddress(socket, &address, &port))
        return 0;
    uint32_t ourAddress = 0;
    uint16_t ourPort = 0;
    // Both ends are needed because the lookups identify a TCP connection by its pair of addresses
    // and ports. The peer's end comes first in the calls below, since it is the peer's socket
    // whose owner is wanted.
    if (!AsyncSocket_GetLocalAddress(socket, &ourAddress, &ourPort))
        return 0;
    uint32_t owner = 0;
    if (Platform_GetTcpConnectionOwnerProcessId(address, port, ourAddress, ourPort, &owner)) {
        const uint32_t self = Platform_GetCurrentProcessId();
        // For a worker this is final: once the owner is known, failing either test refuses the
        // peer, and the user check below is not reached. The owner must be above this process in
        // the tree and run the same executable.
        if (endPoint->Worker)
            return Platform_ProcessIsAncestor(owner, self) &&
                   Platform_ProcessIsSameImage(owner, self);
        // Here the direction is reversed: the launched worker must be the ancestor of the owner.
        // Without a known worker the decision falls through to the user check.
        if (endPoint->PeerProcessId != 0)
            return Platform_ProcessIsAncestor(endPoint->PeerProcessId, owner);
    }
    return Platform_IsTcpOwnerRootOrSelf(address, port, ourAddress, ourPort);
}

// Answers 403 and returns 0, so that a caller can refuse with one statement. The reason is only
// traced; the peer learns nothing but the status.
static int NotificationEndPoint_Refuse(NotificationEndPoint *endPoint, WebServer *server,
                                       Connection *connection, const char *why) {
    TRACE_PRINT(&endPoint->Trace, TRACE_ALWAYS, "Request refused - %s", why);
    WebServer_SetResponse(server, connection, 403, 0);
    return 0;
}

// The request handler.
static int NotificationEndPoint_OnRequest(WebServer *server, Connection *connection,
                                          void *context) {
    NotificationEndPoint *endPoint = (NotificationEndPoint *)context;
    EndPointSend *record = NotificationEndPoint_GetSend(server, connection);
    // A connection carries one exchange. A second request on it would change the key and register
    // the observer again in the middle of a running stream.
    if (record == NULL || record->Linked)
        return NotificationEndPoint_Refuse(endPoint, server, connection, "second request");
    if (!NotificationEndPoint_IsPeerAllowed(endPoint, server, connection))
        return NotificationEndPoint_Refuse(endPoint, server, connection, "peer process");
    // Another id is refused only while some other peer is connected in at least one direction;
    // records of peers that have left do not count. The same peer may open a further exchange.
    for (EndPointPeer *peer = endPoint->Peers; peer != NULL; peer = peer->Next)
        if ((peer->ReceiveState == 1 || peer->SendState == 1) &&
            !String_Equals(peer->Id, record->PeerId))
            return NotificationEndPoint_Refuse(endPoint, server, connection, "second peer");
    const char *path = NULL;
    WebServer_GetRequestPath(server, connection, &path);
    char id[NOTIFICATIONENDPOINT_IDSIZE] = "";
    if (path != NULL)
        String_Copy(id, path[0] == '/' ? path + 1 : path, sizeof(id));
    // Comes after the tests on the peer, so a refused process does not use up an id that the right
    // peer still needs.
    if (id[0] == 0 || !Dictionary_HasKey(endPoint->ValidIds, id))
        return NotificationEndPoint_Refuse(endPoint, server, connection, "id");
    // Consumed before the answer is prepared: the same URL cannot be used again, even if this
    // exchange breaks off at once.
    Dictionary_RemoveKey(endPoint->ValidIds, id);
    CryptStream_SetKey(record->Crypt, id, String_Length(id));
    // No length can be given for a response that runs as long as the connection, so it is sent in
    // chunks, whose framing OnNotification writes itself.
    WebServer_SetResponse(server, connection, 200, -1);
    WebServer_SetResponseHeader(server, connection, "Content-Type", "%s", "application/json");
    WebServer_SetResponseHeader(server, connection, "Transfer-Encoding", "%s", "chunked");
    WebServer_SetResponseHeader(server, connection, "EndPoint-ID", "%s",
                                endPoint->Class.InstanceId);
    // The two NULLs subscribe to every type and name. The key has to be set by now, since each
    // notification is encrypted as it comes in. From here on OnClose must remove the observer
    // before the record is freed.
    NotificationCenter_AddObserver(NULL, NULL, record, NotificationEndPoint_OnNotification);
    record->Linked = 1;
    record->Next = endPoint->Sends;
    endPoint->Sends = record;
    NotificationEndPoint_SetPeerState(endPoint, record->PeerId, 0, 1);
    // Only now that the id was valid and used up: the peer says where to
    // fetch its notifications.
    if (record->PeerUrl[0] != 0)
        NotificationEndPoint_Connect(endPoint, record->PeerUrl);
    return 1;
}

// Called for more body data, with the room that is left. It hands over what fits and keeps the
// rest: with 1000 bytes buffered and room for 400, 400 are written and 600 stay for the next call.
// With nothing buffered it still returns 1, as 0 would end the response.
static int NotificationEndPoint_OnResponseBody(WebServer *server, Connection *connection, void *,
                                               int32_t free) {
    EndPointSend *record = NotificationEndPoint_GetSend(server, connection);
    if (record == NULL || record->Overflow)
        return 0;
    int32_t length = MemoryStream_GetLength(record->Output);
    if (length > 0 && free > 0) {
        uint8_t *buffer = NULL;
        int32_t put = 0;
        MemoryStream_LockBuffer(record->Output, &buffer);
        WebServer_WriteResponseBody(server, connection, buffer, length < free ? length : free,
                                    &put);
        MemoryStream_UnlockBuffer(record->Output, &buffer);
        // What leaves the buffer follows the number of bytes the server really took, not the
        // number offered, so a short write loses nothing.
        if (put >= length)
            MemoryStream_Clear(record->Output);
        else if (put > 0)
            MemoryStream_RemoveHead(record->Output, put);
    }
    return 1;  // the response lasts as long as the connection
}

static void NotificationEndPoint_UnlinkSend(NotificationEndPoint *endPoint, EndPointSend *record) {
    for (EndPointSend **link = &endPoint->Sends; *link != NULL; link = &(*link)->Next)
        if (*link == record) {
            *link = record->Next;
            return;
        }
}

// The one place where send records are freed. It serves connections that were refused or never
// sent a request as well as running exchanges; only the latter are linked, observed and counted as
// a connected peer.
static int NotificationEndPoint_OnClose(WebServer *server, Connection *connection, void *context) {
    NotificationEndPoint *endPoint = (NotificationEndPoint *)context;
    EndPointSend *record = NotificationEndPoint_GetSend(server, connection);
    if (record == NULL)
        return 1;
    // Taken off first, so that any later callback for this connection finds NULL and not a freed
    // record.
    WebServer_SetConnectionUserData(server, connection, NULL);
    if (record->Linked) {
        NotificationEndPoint_UnlinkSend(endPoint, record);
        // The record is the observer's context and must not be freed while notifications can still
        // reach it.
        NotificationCenter_RemoveObserver(NULL, NULL, record, NotificationEndPoint_OnNotification);
        record->Linked = 0;
        char peerId[ENDPOINT_PEERIDSIZE];
        // Copied because SetPeerState runs after the record and its id are gone.
        String_Copy(peerId, record->PeerId, sizeof(peerId));
        NotificationEndPoint_DeleteSend(&record);
        NotificationEndPoint_SetPeerState(endPoint, peerId, 0, 0);
        return 1;
    }
    NotificationEndPoint_DeleteSend(&record);
    return 1;
}

// The server listens now, so MakeUrl has a port to work with; "Running" tells observers of this
// end point so.
static int NotificationEndPoint_OnListen(WebServer *, void *context, const uint32_t *, int32_t) {
    NotificationEndPoint *endPoint = (NotificationEndPoint *)context;
    NotificationCenter_FireAfterDelay("NotificationEndPoint", "Running", endPoint->Class.InstanceId,
                                      0, NULL);
    return 1;
}

// Every notification of the process, for one exchange.
static int NotificationEndPoint_OnNotification(void *context, const char *type, const char *name,
                                               const char *sender, Dictionary *info) {
    EndPointSend *record = (EndPointSend *)context;
    CLASS_CHECK(record, ENDPOINTSEND_MAGIC);
    // After an overflow the record waits for Process to close it, and nothing more may be buffered
    // for it.
    if (!record->Linked || record->Overflow)
        return 1;
    int32_t flag = 0;
    // Leaving the flag out means the notification may be sent; only an explicit false keeps it in
    // this process.
    if (info != NULL && Dictionary_GetBoolean(info, "canRemote", &flag) && !flag)
        return 1;
    flag = 0;
    // Came from a peer through Deliver and must not be sent back.
    if (info != NULL && Dictionary_GetBoolean(info, "isRemote", &flag) && flag)
        return 1;
    NotificationEndPoint *endPoint = record->EndPoint;
    Dictionary_Clear(record->Message);
    Dictionary *message = NULL;
    // The outer dictionary that Deliver unwraps. Its one entry has no name and holds the message.
    Dictionary_AddDictionary(record->Message, NULL, &message, NULL);
    Dictionary_SetString(message, "id", "%u", record->Counter++);
    Dictionary_SetString(message, "type", "%s", type != NULL ? type : "");
    Dictionary_SetString(message, "notification", "%s", name != NULL ? name : "");
    Dictionary_SetString(message, "sender", "%s", sender != NULL ? sender : "");
    if (info != NULL) {
        Dictionary *arguments = NULL;
        Dictionary_SetDictionary(message, "arguments", NULL, &arguments);
        Dictionary_Copy(arguments, info, NULL, NULL);
        // Works on the copy, so the local observers still see the flag in info.
        Dictionary_RemoveKey(arguments, "canLocal");
    }
    if (NotificationEndPoint_IsVerbose(endPoint))
        NotificationEndPoint_Dump(endPoint, "Sent", message);

    Stream *scratch = NULL;
    MemoryStream_Clear(record->Scratch);
    MemoryStream_GetStream(record->Scratch, &scratch);
    // The text goes to Scratch first because its length must stand in front of it in the chunk. A
    // message that cannot be written is left out, and Output still ends on a chunk boundary.
    if (!Json_WriteStream(record->Writer, scratch))
        return 1;
    const int32_t length = MemoryStream_GetLength(record->Scratch);
    char line[16];
    // Chunk size line of HTTP's chunked coding, in hexadecimal: 300 bytes give "12c". The framing
    // stays in clear text and only the JSON is encrypted; RC4 does not change the length, so the
    // size of the plain text is right for the ciphertext too. The largest int32_t needs 8 digits,
    // which with the line end and terminator fits in 16 bytes.
    const int32_t lineLength = String_Print(line, sizeof(line), "%x\r\n", (unsigned)length);
    int32_t written = 0;
    MemoryStream_Seek(record->Output, 0, STREAM_SEEK_END);
    MemoryStream_Write(record->Output, line, lineLength, &written);
    uint8_t *text = NULL;
    MemoryStream_LockBuffer(record->Scratch, &text);
    // Encrypts and appends to Output through Crypt's inner stream. Messages must pass here in the
    // order in which they are sent, as both sides advance the RC4 state byte by byte.
    CryptStream_Write(record->Crypt, text, length, &written);
    MemoryStream_UnlockBuffer(record->Scratch, &text);
    // The chunk's closing line end has to follow the ciphertext directly, wherever the position
    // stands after the encrypted write.
    MemoryStream_Seek(record->Output, 0, STREAM_SEEK_END);
    MemoryStream_Write(record->Output, "\r\n", 2, &written);
    MemoryStream_Clear(record->Scratch);
    // Tested after the message was added, so the buffer can exceed the limit by one message at
    // most. The connection is not closed here because a notification may be fired from anywhere,
    // the server's own callbacks included; Process does it later.
    if (MemoryStream_GetLength(record->Output) > NOTIFICATIONENDPOINT_OUTPUTLIMIT) {
        // The peer stopped reading: drop it rather than grow without end.
        TRACE_PRINT(&endPoint->Trace, TRACE_ALWAYS, "Peer not reading - %s - %d bytes buffered",
                    record->PeerId, MemoryStream_GetLength(record->Output));
        record->Overflow = 1;
        MemoryStream_Reserve(record->Output, 0, MEMORYSTREAM_RESERVE_EMPTY, __FILE__, __LINE__);
    }
    return 1;
}

// ---------------------------------------------------------------------------
// Life

// The server, made at the first start: its listening socket needs the
// socket layer, which a process may bring up after the end point exists.
static int NotificationEndPoint_CreateServer(NotificationEndPoint *endPoint) {
    WebServer *server = NULL;
    WebServer_Create(&server);
    WebServer_SetBindLoopback(server);
    // Port 0 lets the system choose a free port. MakeUrl asks the server for the number, so
    // several processes can each run an end point.
    WebServer_SetPort(server, 0);
    WebServer_EnableKeepAlive(server);
    WebServer_SetIdleTimeout(server, 0);
    // Every callback gets the end point as its context, so Free must stop the server and take the
    // callbacks off before the end point goes.
    WebServer_SetPrintCallback(server, endPoint, NotificationEndPoint_ServerPrint);
    WebServer_SetOpenCallback(server, endPoint, NotificationEndPoint_OnOpen);
    WebServer_SetRequestHeaderCallback(server, endPoint, NotificationEndPoint_OnRequestHeader);
    WebServer_SetResponseHeaderCallback(server, endPoint, NotificationEndPoint_OnRequest);
    WebServer_SetResponseBodyCallback(server, endPoint, NotificationEndPoint_OnResponseBody);
    WebServer_SetCloseCallback(server, endPoint, NotificationEndPoint_OnClose);
    WebServer_SetListenCallback(server, endPoint, NotificationEndPoint_OnListen);
    endPoint->Server = server;
    return 1;
}

int NotificationEndPoint_Create(NotificationEndPoint **out) {
    CLASS_CHECK_OUT(out);
    NotificationEndPoint *endPoint =
        (NotificationEndPoint *)MEMORY_ALLOC(sizeof(NotificationEndPoint), MEMORY_HEAP);
    // Registers Free as the function that ends the object; Delete only gives up a reference.
    Class_Begin(endPoint, NOTIFICATIONENDPOINT_MAGIC, NotificationEndPoint_Free);
    Trace_SetDefaults(&endPoint->Trace, "NotificationEndPoint", endPoint);
    Dictionary_Create(&endPoint->ValidIds);
    uint32_t elevated = 0;
    if (Platform_IsElevated(&elevated) && elevated)
        endPoint->Restricted = 1;
    *out = endPoint;
    return 1;
}

// The order matters. Stopping the server runs OnClose for the open connections, which still uses
// Sends, Peers and the traces, so those must outlive it.
static int NotificationEndPoint_Free(void **handle, uint32_t memoryFlags) {
    CLASS_CHECK_HANDLE(handle, NOTIFICATIONENDPOINT_MAGIC);
    NotificationEndPoint *endPoint = (NotificationEndPoint *)*handle;
    while (endPoint->Receives != NULL) {
        EndPointReceive *stream = endPoint->Receives;
        // Unlinked by hand and without SetPeerState: the whole end point is going, so the states
        // of these streams no longer matter.
        endPoint->Receives = stream->Next;
        TRACE_PRINT(&endPoint->Trace, TRACE_ALWAYS, "Removed endpoint - %s", stream->Url);
        NotificationEndPoint_DeleteReceive(&stream);
    }
    if (endPoint->ObservingKeepAlive)
        NotificationCenter_RemoveObserver("NotificationEndPoint", "KeepAlive", endPoint,
                                          NotificationEndPoint_OnKeepAlive);
    // Cleared before the server stops. OnClose then reports each peer as disconnected, and
    // SetPeerState will not remove the observer a second time.
    endPoint->ObservingKeepAlive = 0;
    if (endPoint->Server != NULL) {
        // Stopping closes every connection: the close callback frees its record.
        WebServer_Stop(endPoint->Server);
        CORE_ASSERT(endPoint->Sends == NULL, "a send stream outlived its connection");
        WebServer_SetOpenCallback(endPoint->Server, NULL, NULL);
        WebServer_SetRequestHeaderCallback(endPoint->Server, NULL, NULL);
        WebServer_SetResponseHeaderCallback(endPoint->Server, NULL, NULL);
        WebServer_SetResponseBodyCallback(endPoint->Server, NULL, NULL);
        WebServer_SetCloseCallback(endPoint->Server, NULL, NULL);
        WebServer_SetListenCallback(endPoint->Server, NULL, NULL);
        WebServer_SetPrintCallback(endPoint->Server, NULL, NULL);
        WebServer_Delete(&endPoint->Server);
    }
    // Only after the server has stopped, because SetPeerState looks peers up during the closing
    // and adds a record when it finds none.
    while (endPoint->Peers != NULL) {
        EndPointPeer *peer = endPoint->Peers;
        endPoint->Peers = peer->Next;
        peer->Class.Magic = 0;
        Memory_Free(peer, sizeof(EndPointPeer), MEMORY_HEAP, __FILE__, __LINE__);
    }
    Dictionary_Delete(&endPoint->ValidIds);
    return Class_End(handle, sizeof(NotificationEndPoint), memoryFlags, __FILE__, __LINE__);
}

int NotificationEndPoint_Delete(NotificationEndPoint **endPoint) {
    CLASS_CHECK_HANDLE(endPoint, NOTIFICATIONENDPOINT_MAGIC);
    Class_Release(endPoint);
    return 1;
}

// Returns 0 while the socket layer is not up, and can be called again later. The server is made
// once and kept through Stop, so a new start reuses it with its callbacks in place.
int NotificationEndPoint_Start(NotificationEndPoint *endPoint) {
    ENDPOINT_CHECK(endPoint);
    if (!AsyncSocket_IsInitialized()) {
        TRACE_PRINT(&endPoint->Trace, TRACE_ALWAYS, "No socket layer - not started");
        return 0;
    }
    if (endPoint->Server == NULL)
        NotificationEndPoint_CreateServer(endPoint);
    return WebServer_Start(endPoint->Server);
}

// Counts as done when there has never been a server. Stopping ends the send exchanges through
// OnClose; receive streams stay in their list, but Process does not step them until the server
// listens again.
int NotificationEndPoint_Stop(NotificationEndPoint *endPoint) {
    ENDPOINT_CHECK(endPoint);
    return endPoint->Server == NULL || WebServer_Stop(endPoint->Server);
}

int NotificationEndPoint_IsRunning(NotificationEndPoint *endPoint) {
    ENDPOINT_CHECK(endPoint);
    return endPoint->Server != NULL && WebServer_IsListening(endPoint->Server);
}

// True while at least one peer is fetching this process's notifications. It says nothing about the
// receiving direction, which GetPeerCount reports separately.
int NotificationEndPoint_IsConnected(NotificationEndPoint *endPoint) {
    ENDPOINT_CHECK(endPoint);
    return NotificationEndPoint_IsRunning(endPoint) && endPoint->Sends != NULL;
}

// Makes an address that admits one request. It needs a listening server, and returns 0 with an
// empty or unusable out when there is no port, no random id or not enough room.
int NotificationEndPoint_MakeUrl(NotificationEndPoint *endPoint, char *out, int32_t size) {
    ENDPOINT_CHECK(endPoint);
    CLASS_CHECK_OUT(out);
    if (size > 0)
        out[0] = 0;
    int32_t port = 0;
    char id[NOTIFICATIONENDPOINT_IDSIZE];
    if (endPoint->Server == NULL || !WebServer_GetListenPort(endPoint->Server, &port) ||
        port <= 0 || !String_GenerateRandom(id, sizeof(id)))
        return 0;
    // A text that fills the buffer to its last usable character is refused as well, since it
    // cannot be told from one that was cut off. With size 64, a result of 62 characters passes and
    // 63 does not.
    if (String_Print(out, size, "http://127.0.0.1:%d/%s", (int)port, id) >= size - 1)
        return 0;
    // Registered last, so a URL that could not be given out whole leaves no valid id behind.
    Dictionary_SetBoolean(endPoint->ValidIds, id, 1);
    return 1;
}

// Withdraws a URL from MakeUrl that has not been used. Once OnRequest has consumed its id there is
// nothing left to remove, and a running exchange is not affected.
int NotificationEndPoint_RevokeUrl(NotificationEndPoint *endPoint, const char *url) {
    ENDPOINT_CHECK(endPoint);
    CLASS_CHECK_POINTER(url);
    const char *slash = NULL;
    if (!String_FindLastChar(url, '/', &slash) || slash == NULL || slash[1] == 0)
        return 0;
    return Dictionary_RemoveKey(endPoint->ValidIds, slash + 1);
}

int NotificationEndPoint_Process(NotificationEndPoint *endPoint) {
    ENDPOINT_CHECK(endPoint);
    if (endPoint->Server == NULL)
        return 1;
    // Serves the send side first: this accepts connections, answers requests and drains the Output
    // buffers.
    WebServer_Process(endPoint->Server);
    // Peers that stopped reading: their exchange ends here, outside the
    // server's pass.
    for (EndPointSend *record = endPoint->Sends; record != NULL;) {
        // Read before the close, which frees the record through OnClose.
        EndPointSend *next = record->Next;
        if (record->Overflow)
            WebServer_CloseConnection(endPoint->Server, record->ServerConnection, 1);
        record = next;
    }
    // Receive streams wait until the server listens, because their request carries a URL with its
    // port. Streams added by Connect before that simply stay in the list.
    if (!NotificationEndPoint_IsRunning(endPoint))
        return 1;
    for (EndPointReceive *stream = endPoint->Receives; stream != NULL;) {
        EndPointReceive *next = stream->Next;
        if (!NotificationEndPoint_StepReceive(endPoint, stream))
            break;  // the list changed: the rest waits for the next step
        stream = next;
    }
    return 1;
}

// Reports the effective state, which is also on when tracing at level 1 is enabled. After
// SetVerbose with 0 it can therefore still give 1.
int NotificationEndPoint_GetVerbose(NotificationEndPoint *endPoint, int32_t *flag) {
    ENDPOINT_CHECK(endPoint);
    CLASS_CHECK_OUT(flag);
    *flag = NotificationEndPoint_IsVerbose(endPoint);
    return 1;
}

int NotificationEndPoint_SetVerbose(NotificationEndPoint *endPoint, int32_t flag) {
    ENDPOINT_CHECK(endPoint);
    endPoint->Trace.Forced = flag ? 1 : 0;
    return 1;
}

// Tells the host which worker it launched. Until this is called the value is 0, and IsPeerAllowed
// goes by the user who owns the socket instead.
int NotificationEndPoint_SetPeerProcessId(NotificationEndPoint *endPoint, uint32_t processId) {
    ENDPOINT_CHECK(endPoint);
    endPoint->PeerProcessId = processId;
    return 1;
}

int NotificationEndPoint_SetWorker(NotificationEndPoint *endPoint, int32_t flag) {
    ENDPOINT_CHECK(endPoint);
    endPoint->Worker = flag ? 1 : 0;
    return 1;
}

int NotificationEndPoint_SetRestricted(NotificationEndPoint *endPoint, int32_t flag) {
    ENDPOINT_CHECK(endPoint);
    endPoint->Restricted = flag ? 1 : 0;
    return 1;
}

// Counts the open exchanges in each direction, not distinct peers. A receive stream counts from
// Connect on, before its request was sent or answered. Either pointer may be NULL.
int NotificationEndPoint_GetPeerCount(NotificationEndPoint *endPoint, int32_t *sends,
                                      int32_t *receives) {
    ENDPOINT_CHECK(endPoint);
    int32_t s = 0, r = 0;
    for (EndPointSend *record = endPoint->Sends; record != NULL; record = record->Next) s++;
    for (EndPointReceive *stream = endPoint->Receives; stream != NULL; stream = stream->Next) r++;
    if (sends != NULL)
        *sends = s;
    if (receives != NULL)
        *receives = r;
    return 1;
}

// Sum of what waits in the Output buffers of the accepted exchanges, chunk framing included.
int NotificationEndPoint_GetBufferedBytes(NotificationEndPoint *endPoint, int64_t *bytes) {
    ENDPOINT_CHECK(endPoint);
    CLASS_CHECK_OUT(bytes);
    *bytes = 0;
    for (EndPointSend *record = endPoint->Sends; record != NULL; record = record->Next)
        *bytes += MemoryStream_GetLength(record->Output);
    return 1;
}
