// skinwebserver.cpp - the skin over HTTP and the interop endpoint, answered
// from the local server's callbacks. Every body (entries, gzip framing,
// interop replies) streams through the ResponseBody phase, so no reply is
// bounded by the connection's output buffer.
#include "app/skinwebserver.h"

#include <math.h>
#include <string.h>

#include "app/skinfile.h"
#include "app/skinwebserver-private.h"
#include "core/core.h"
#include "core/datetime.h"
#include "core/dictionary.h"
#include "core/memstream.h"
#include "core/text.h"
#include "core/url.h"
#include "docs/json.h"
#include "platform/netinfo.h"
#include "platform/path.h"
#include "platform/process.h"
#include "runtime/interop.h"
#include "security/auth.h"
#include "security/hash.h"
#include "workflow/workflowapp.h"

#define SKINWEBSERVER_CHECK(server) CLASS_CHECK((server), SKINWEBSERVER_MAGIC)
#define SKINWEBSERVER_BODYPIECE 8192
#define SKINWEBSERVER_HEADERSIZE 8192
// Room for the "typename" string of a create request, terminator included.
#define SKINWEBSERVER_TYPENAMESIZE 320
// OnResponseBody queues only after Pending has been emptied, so the largest single fill is one
// piece of 8192 bytes. The gzip header of 10 bytes and trailer of 8 are queued on their own and
// fit easily.
#define SKINWEBSERVER_PENDINGSIZE (SKINWEBSERVER_BODYPIECE + 16)
#define SKINWEBSERVER_INSTANCES "instances/"
#define SKINWEBSERVER_HASH "hash/"

struct SkinWebServer {
    ClassHeader Class;
    TraceContext Trace;  // "SkinWebServer"
    // NULL until the first Start. The setters below store their value here in the struct and pass
    // it on only when this exists.
    WebServer *Server;
    // 0 leaves the choice to the system; GetPort replaces it with the real port once the server
    // listens.
    int32_t Port;
    WebServerListenCallback Listen;
    SkinWebServerWindowLookup WindowLookup;
    // While this is empty, no interop request is accepted.
    char Token[SKINWEBSERVER_TOKENSIZE];
    // Empty when no usable content URL was set, and then a request that names an origin is
    // refused.
    char ContentOrigin[SKINWEBSERVER_URLSIZE];  // scheme://host[:port] of the content URL
};

// One per connection, from Open to Close.
typedef struct SkinWebConnection {
    SkinWebServer *Owner;
    Connection *Link;
    MemoryStream *Body;    // the request body
    int32_t BodyTooLarge;  // more than SKINWEBSERVER_MAXBODY came: not kept
    MemoryStream *Reply;   // an interop reply, streamed out
    // Tells the body phase to send Reply instead of the entry.
    int32_t Replying;
    char Path[SKINWEBSERVER_PATHSIZE];
    int32_t PathValid;
    // Made at the first request for an entry and reused for later ones on the same connection. It
    // is closed between requests and deleted in OnClose.
    SkinFile *Entry;
    // First and Last count only while this is set, and both are inclusive.
    int32_t HasRange;
    int64_t First;
    int64_t Last;
    int32_t Gzip;
    int64_t Position;  // entry bytes read
    uint32_t Crc;      // gzip trailer
    // The uncompressed size for the gzip trailer, cut to 32 bits.
    uint32_t Length;
    int32_t Ended;  // the entry's end was reached (trailer queued)
    // The peer check runs when this is 0, at the connection's first request; its verdict in
    // PeerAccepted then holds for the later requests, since both ends of the connection stay the
    // same.
    int32_t PeerCalls;
    int32_t PeerAccepted;
    // Bytes to go out before anything else (gzip framing, a short write's rest).
    uint8_t Pending[SKINWEBSERVER_PENDINGSIZE];
    // The bytes from PendingStart up to, but not including, PendingEnd are still to be sent.
    int32_t PendingStart;
    int32_t PendingEnd;
} SkinWebConnection;

// ---------------------------------------------------------------------------
// Trace

// The server's lines, with the interop secret of a header dump hidden.
static void SkinWebServer_PrintV(SkinWebServer *server, const char *format, va_list arguments) {
    // Tested first, so unwanted lines cost no formatting.
    if (!Trace_Wants(&server->Trace, 0))
        return;
    char line[SKINWEBSERVER_HEADERSIZE];
    String_PrintV(line, sizeof(line), format, arguments);
    const char *header = NULL;
    // sizeof counts the name's terminator, which here stands for the colon: for a name of 7
    // characters the copy begins at offset 8, just behind the ":". The copied text also ends the
    // line, so the secret and whatever followed it in the dump are gone.
    if (String_FindNoCase(line, SKINWEBSERVER_TOKENHEADER ":", &header))
        String_Copy(line + (header - line) + sizeof(SKINWEBSERVER_TOKENHEADER), " <hidden>",
                    (int32_t)sizeof(line) - (int32_t)(header - line) -
                        (int32_t)sizeof(SKINWEBSERVER_TOKENHEADER));
    Trace_Print(&server->Trace, 0, "%s", line);
}

// Adapts the web server's variadic print callback to PrintV; the context is the SkinWebServer that
// Configure registered.
static int SkinWebServer_ServerPrint(void *context, const char *format, ...) {
    va_list arguments;
    va_start(arguments, format);
    SkinWebServer_PrintV((SkinWebServer *)context, format, arguments);
    va_end(arguments);
    return 1;
}

// Goes to the trace directly, without the masking in PrintV, so the interop token must not be
// among its arguments.
#define SKINWEBSERVER_TRACE(server, ...) TRACE_PRINT(&(server)->Trace, 0, __VA_ARGS__)

// ---------------------------------------------------------------------------
// Life and settings

static int SkinWebServer_Destroy(SkinWebServer **handle, uint32_t memoryFlags) {
    CLASS_CHECK_HANDLE(handle, SKINWEBSERVER_MAGIC);
    SkinWebServer *server = *handle;
    // The web server's callbacks carry this object as their context. They are detached after the
    // stop and before the deletion, so none can reach memory that is about to go.
    if (server->Server != NULL) {
        WebServer_Stop(server->Server);
        WebServer_SetOpenCallback(server->Server, NULL, NULL);
        WebServer_SetRequestHeaderCallback(server->Server, NULL, NULL);
        WebServer_SetRequestBodyCallback(server->Server, NULL, NULL);
        WebServer_SetResponseHeaderCallback(server->Server, NULL, NULL);
        WebServer_SetResponseBodyCallback(server->Server, NULL, NULL);
        WebServer_SetCloseCallback(server->Server, NULL, NULL);
        WebServer_Delete(&server->Server);
    }
    // Wipes the secret before the block returns to the heap.
    memset(server->Token, 0, sizeof(server->Token));
    return Class_End(handle, sizeof(SkinWebServer), memoryFlags, __FILE__, __LINE__);
}

// Makes no web server yet; Start does that. The fields not set here, such as Server, Port and
// Token, count on MEMORY_ALLOC handing out zeroed memory.
int SkinWebServer_Create(SkinWebServer **out) {
    CLASS_CHECK_OUT(out);
    *out = NULL;
    SkinWebServer *server = (SkinWebServer *)MEMORY_ALLOC(sizeof(SkinWebServer), MEMORY_HEAP);
    Class_Begin(server, SKINWEBSERVER_MAGIC, (ClassDeleteFunctionEx)SkinWebServer_Destroy);
    Trace_SetDefaults(&server->Trace, "SkinWebServer", server);
    *out = server;
    return 1;
}

int SkinWebServer_Delete(SkinWebServer **server) {
    CLASS_CHECK_HANDLE(server, SKINWEBSERVER_MAGIC);
    Class_Release(server);
    return 1;
}

// Before the first Start the port is only remembered and Configure passes it on later.
int SkinWebServer_SetPort(SkinWebServer *server, int32_t port) {
    SKINWEBSERVER_CHECK(server);
    server->Port = port;
    if (server->Server != NULL)
        WebServer_SetPort(server->Server, port);
    return 1;
}

// With port 0 the system picks one, known only while listening. It is then asked for once and
// stored, so later calls, and a restart, keep the same number.
int32_t SkinWebServer_GetPort(SkinWebServer *server) {
    SKINWEBSERVER_CHECK(server);
    if (server->Port == 0 && server->Server != NULL && WebServer_IsListening(server->Server)) {
        int32_t port = 0;
        if (WebServer_GetListenPort(server->Server, &port))
            server->Port = port;
    }
    return server->Port;
}

// Before the server listens on a system-chosen port the URL still holds port 0, so it is worth
// asking for only after the listen callback.
int SkinWebServer_GetUrl(SkinWebServer *server, char *buffer, int32_t size) {
    SKINWEBSERVER_CHECK(server);
    CLASS_CHECK_OUT(buffer);
    return String_Print(buffer, size, "http://127.0.0.1:%d/", SkinWebServer_GetPort(server)) > 0;
}

int SkinWebServer_SetListenCallback(SkinWebServer *server, WebServerListenCallback function) {
    SKINWEBSERVER_CHECK(server);
    server->Listen = function;
    if (server->Server != NULL)
        WebServer_SetListenCallback(server->Server, NULL, function);
    return 1;
}

// The old token is erased before the new one is looked at. A NULL or overlong token therefore
// leaves none at all, and the interop endpoint stays closed instead of accepting the former secret
// or a cut one.
int SkinWebServer_SetInteropToken(SkinWebServer *server, const char *token) {
    SKINWEBSERVER_CHECK(server);
    memset(server->Token, 0, sizeof(server->Token));
    if (token == NULL || String_Length(token) >= SKINWEBSERVER_TOKENSIZE)
        return 0;
    String_Copy(server->Token, token, sizeof(server->Token));
    return 1;
}

// "scheme://authority" of a URL, lower case: what browsers send as Origin.
static int SkinWebServer_GetOrigin(const char *url, char *out, int32_t size) {
    // Emptied first, so each failing return leaves an empty origin, which matches no caller.
    out[0] = 0;
    const char *scheme = NULL;
    if (url == NULL || !String_Find(url, "://", &scheme))
        return 0;
    const char *end = scheme + 3;
    while (*end != 0 && *end != '/' && *end != '?' && *end != '#') end++;
    // An origin that does not fit is refused instead of shortened, since a shortened one could
    // equal another host's.
    const int32_t length = (int32_t)(end - url);
    if (length >= size)
        return 0;
    // Scheme and host are compared without regard to case, so both sides are brought to lower case
    // here and strcmp is enough later. Only ASCII letters change.
    for (int32_t i = 0; i < length; i++)
        out[i] = (url[i] >= 'A' && url[i] <= 'Z') ? (char)(url[i] + 32) : url[i];
    out[length] = 0;
    return 1;
}

// A URL without an origin answers 0 and also clears the origin set before.
int SkinWebServer_SetContentUrl(SkinWebServer *server, const char *url) {
    SKINWEBSERVER_CHECK(server);
    return SkinWebServer_GetOrigin(url, server->ContentOrigin, sizeof(server->ContentOrigin));
}

// Needed for creating instances: without a lookup CreateInstance answers 400.
int SkinWebServer_SetWindowLookup(SkinWebServer *server, SkinWebServerWindowLookup function) {
    SKINWEBSERVER_CHECK(server);
    server->WindowLookup = function;
    return 1;
}

// Writes a token of SKINWEBSERVER_TOKENSIZE - 1 hex digits from system random bytes, two digits
// per byte. The buffer must hold the terminator too; a smaller one is refused untouched.
int SkinWebServer_CreateToken(char *out, int32_t capacity) {
    CLASS_CHECK_OUT(out);
    if (capacity < SKINWEBSERVER_TOKENSIZE)
        return 0;
    out[0] = 0;
    uint8_t random[(SKINWEBSERVER_TOKENSIZE - 1) / 2];
    // On failure out is already an empty string, which SkinWebServer_CheckInteropCaller treats as
    // no token.
    if (!Platform_GetRandomBytes(random, (int32_t)sizeof(random)))
        return 0;
    static const char digits[] = "0123456789abcdef";
    for (size_t i = 0; i < sizeof(random); i++) {
        // High half first: the byte 0xa7 becomes "a7".
        out[2 * i] = digits[random[i] >> 4];
        out[2 * i + 1] = digits[random[i] & 15];
    }
    out[2 * sizeof(random)] = 0;
    // The raw bytes are the token in another form, so they are wiped from the stack.
    memset(random, 0, sizeof(random));
    return 1;
}

// ---------------------------------------------------------------------------
// Connection records

static SkinWebConnection *SkinWebServer_Record(WebServer *server, Connection *connection) {
    // Stays NULL when the connection has no record, before OnOpen or after OnClose; the callbacks
    // test for that.
    void *data = NULL;
    WebServer_GetConnectionUserData(server, connection, &data);
    return (SkinWebConnection *)data;
}

// Closes the entry but keeps the SkinFile object, so the next request on the connection can open
// another entry with it.
static void SkinWebServer_CloseEntry(SkinWebConnection *record) {
    if (record->Entry != NULL)
        SkinFile_Close(record->Entry);
}

// One record serves the whole connection. Fields not set here, among them Entry and PeerCalls,
// must start at zero and rely on zeroed memory from MEMORY_ALLOC.
static int SkinWebServer_OnOpen(WebServer *server, Connection *connection, void *context) {
    SkinWebConnection *record =
        (SkinWebConnection *)MEMORY_ALLOC(sizeof(SkinWebConnection), MEMORY_HEAP);
    record->Owner = (SkinWebServer *)context;
    record->Link = connection;
    MemoryStream_Create(&record->Body);
    // Growing is bounded by OnRequestBody, which stops storing at SKINWEBSERVER_MAXBODY.
    MemoryStream_SetAutoGrow(record->Body);
    MemoryStream_Create(&record->Reply);
    MemoryStream_SetAutoGrow(record->Reply);
    WebServer_SetConnectionUserData(server, connection, record);
    return 1;
}

static int SkinWebServer_OnClose(WebServer *server, Connection *connection, void *context) {
    (void)context;
    SkinWebConnection *record = SkinWebServer_Record(server, connection);
    if (record == NULL)
        return 1;
    // Unlinked before anything is freed, so a callback that still comes for this connection finds
    // NULL and not a dead record.
    WebServer_SetConnectionUserData(server, connection, NULL);
    if (record->Entry != NULL)
        SkinFile_Delete(&record->Entry);
    MemoryStream_Delete(&record->Body);
    MemoryStream_Delete(&record->Reply);
    MEMORY_FREE(record, sizeof(SkinWebConnection), MEMORY_HEAP);
    return 1;
}

// Decoded, expanded, dot segments and parameters removed; all within the
// path's 320 characters, else the path is not valid (and answers 404).
static int SkinWebServer_OnRequestHeader(WebServer *server, Connection *connection, void *context) {
    (void)context;
    SkinWebConnection *record = SkinWebServer_Record(server, connection);
    if (record == NULL)
        return 1;
    // With keep-alive the record still holds the former request's body and flags; they are cleared
    // before the new body arrives.
    MemoryStream_Clear(record->Body);
    record->BodyTooLarge = 0;
    // The path counts as invalid until every step below has worked, so each early return ends in a
    // 404 from HandleRequest.
    record->Path[0] = 0;
    record->PathValid = 0;
    const char *path = NULL;
    if (!WebServer_GetRequestPath(server, connection, &path) || path == NULL ||
        String_Length(path) >= SKINWEBSERVER_PATHSIZE)
        return 1;
    // Url_Decode is given no size, so its output buffer must have URL_DECODE_SIZE bytes; that is
    // why these are on the heap and not sized like Path.
    char *decoded = (char *)MEMORY_ALLOC(URL_DECODE_SIZE, MEMORY_HEAP);
    char *expanded = (char *)MEMORY_ALLOC(URL_DECODE_SIZE, MEMORY_HEAP);
    // Dot segments are removed last, so those that only appear through decoding or expansion are
    // caught as well: "/a/%2e%2e/b" is first "/a/../b" and then "/b". The length is tested after
    // each step because decoding and expansion change it.
    if (Url_Decode(path, decoded) && String_Length(decoded) < SKINWEBSERVER_PATHSIZE &&
        WorkflowApp_ExpandString(decoded, expanded, URL_DECODE_SIZE) &&
        String_Length(expanded) < SKINWEBSERVER_PATHSIZE) {
        String_Copy(record->Path, expanded, sizeof(record->Path));
        record->PathValid = Url_RemoveDotSegments(record->Path, sizeof(record->Path));
    }
    MEMORY_FREE(decoded, URL_DECODE_SIZE, MEMORY_HEAP);
    MEMORY_FREE(expanded, URL_DECODE_SIZE, MEMORY_HEAP);
    return 1;
}

// Collects the body in pieces of at most 8192 bytes. It may be called several times for one
// request, so it appends to what is already there.
static int SkinWebServer_OnRequestBody(WebServer *server, Connection *connection, void *context,
                                       int32_t readable) {
    (void)context;
    SkinWebConnection *record = SkinWebServer_Record(server, connection);
    uint8_t piece[SKINWEBSERVER_BODYPIECE];
    while (readable > 0) {
        int32_t got = 0;
        const int32_t want = readable < (int32_t)sizeof(piece) ? readable : (int32_t)sizeof(piece);
        // A failed or empty read ends the loop; without this test it would spin, as readable would
        // no longer shrink.
        if (!WebServer_ReadRequestBody(server, connection, piece, want, &got) || got == 0)
            break;
        int32_t count = 0;
        // Page script decides the size: past the bound the rest is read and
        // dropped, and the request is refused.
        if (record != NULL && !record->BodyTooLarge &&
            (int64_t)MemoryStream_GetLength(record->Body) + got > SKINWEBSERVER_MAXBODY) {
            // The flag stays set until the next request header, so later pieces are not stored
            // either, and what had been collected is given up at once. The handlers that use a
            // body answer 400 on it.
            record->BodyTooLarge = 1;
            MemoryStream_Clear(record->Body);
        }
        if (record != NULL && !record->BodyTooLarge)
            MemoryStream_Write(record->Body, piece, got, &count);
        // Counted down for dropped pieces too, so the connection's input is emptied whether or not
        // the body is kept.
        readable -= got;
    }
    return 1;
}

// ---------------------------------------------------------------------------
// The peer check

static int SkinWebServer_IsLoopback(uint32_t address) {
    const uint8_t *bytes = (const uint8_t *)&address;
    return bytes[0] == 127 && bytes[1] == 0 && bytes[2] == 0 && bytes[3] == 1;
}

// Longest parent chain followed, and the size of the table of seen ids.
#define SKINWEBSERVER_MAXANCESTORS 4096

// Climbs from the given process through its parents until it meets this process. With this process
// as 100, its child 140 and that one's child 150, a call for 150 visits 150, 140 and 100 and
// answers 1; this process's own id answers 1 at once.
int SkinWebServer_IsOwnProcessTree(uint32_t processId) {
    const uint32_t self = Platform_GetCurrentProcessId();
    // Ids seen so far: a chain that comes back on itself is refused.
    static uint32_t seen[SKINWEBSERVER_MAXANCESTORS];
    // Only the first count entries of seen are read, so leftovers of an earlier call do no harm.
    // The table is static, 16384 bytes kept off the stack, and so two calls must not overlap.
    int32_t count = 0;
    uint32_t current = processId;
    while (count < SKINWEBSERVER_MAXANCESTORS) {
        if (current == self)
            return 1;
        // No parent left, or an id that is negative when read as signed: the top was reached
        // without meeting this process.
        if (current == 0 || (int32_t)current < 0)
            return 0;
        // Without this a loop in the parent ids, possible when ids are reused, would run on to the
        // bound.
        for (int32_t i = 0; i < count; i++)
            if (seen[i] == current)
                return 0;
        seen[count++] = current;
        current = Platform_GetParentProcessId(current);
    }
    // A chain longer than the bound counts as foreign.
    return 0;
}

// Decides whether the process at the other end belongs to this application. Loopback is required
// first, then the owner's process tree decides, and the socket's user only when no owner can be
// read.
static int SkinWebServer_CheckPeer(SkinWebServer *owner, WebServer *server,
                                   Connection *connection) {
    // The check applies only while authentication is enabled; otherwise each peer is accepted.
    if (Authenticate_Enabled() != 1)
        return 1;
    AsyncSocket *socket = NULL;
    uint32_t address = 0;
    uint16_t port = 0;
    if (!WebServer_GetConnectionSocket(server, connection, &socket) || socket == NULL ||
        !AsyncSocket_GetAddress(socket, &address, &port) || !SkinWebServer_IsLoopback(address))
        return 0;
    uint32_t ourAddress = 0;
    uint16_t ourPort = 0;
    // Both ends are needed, since a port alone does not name one connection in the TCP tables.
    if (!AsyncSocket_GetLocalAddress(socket, &ourAddress, &ourPort))
        return 0;
    uint32_t owner32 = 0;
    // An owner that can be read settles it: a process outside our tree is refused here and does
    // not get the user comparison below.
    if (Platform_GetTcpConnectionOwnerProcessId(address, port, ourAddress, ourPort, &owner32))
        return SkinWebServer_IsOwnProcessTree(owner32);
    // The owner could not be read (a process of ours that hides its
    // descriptors): the socket's user decides.
    const int ours = SkinWebServer_ReadSocketOwnerIsOurs(address, port, ourAddress, ourPort);
    Debug_Printf("SkinWebServer - Peer owner unreadable (port %d): socket user %s\n", (int)port,
                 ours ? "ours, accepted" : "not ours, refused");
    (void)owner;
    return ours;
}

// ---------------------------------------------------------------------------
// Answers

static int SkinWebServer_Answer(WebServer *server, Connection *connection,
                                SkinWebConnection *record, int32_t status) {
    // Ends a request without a body. The 0 returned, passed on by HandleRequest, means that no
    // body phase follows, so an entry opened on the way has to be closed here.
    SkinWebServer_CloseEntry(record);
    WebServer_SetResponse(server, connection, status, 0);
    return 0;
}

// A whole reply from the reply buffer, streamed in the body phase.
static int SkinWebServer_AnswerWithReply(WebServer *server, Connection *connection,
                                         SkinWebConnection *record, int32_t status) {
    const int32_t length = MemoryStream_GetLength(record->Reply);
    // Writing left the position at the end; without the seek the body phase would read nothing.
    MemoryStream_Seek(record->Reply, 0, STREAM_SEEK_SET);
    WebServer_SetResponse(server, connection, status, length);
    WebServer_SetResponseHeader(server, connection, "Content-Type", "%s/%s", "application",
                                "octet-stream");
    // An empty reply has no body phase, so Replying stays 0.
    if (length == 0)
        return 0;
    record->Replying = 1;
    return 1;
}

// The interop endpoint's own check: the page bridge's secret and, when the
// page names one, the content URL's origin.
static int SkinWebServer_CheckInteropCaller(SkinWebServer *owner, WebServer *server,
                                            Connection *connection) {
    // Holds the token header first and the Origin header afterwards.
    char value[SKINWEBSERVER_HEADERSIZE];
    // An unset token refuses everyone. The equal lengths also keep the loop below inside value.
    if (owner->Token[0] == 0 ||
        !WebServer_GetRequestHeader(server, connection, SKINWEBSERVER_TOKENHEADER, value,
                                    sizeof(value)) ||
        String_Length(value) != String_Length(owner->Token))
        return 0;
    // Compared without an early exit.
    uint8_t difference = 0;
    // Differing bits pile up in difference, so one wrong character anywhere leaves it nonzero, and
    // the running time does not show where it was.
    for (int32_t i = 0; owner->Token[i] != 0; i++)
        difference |= (uint8_t)(value[i] ^ owner->Token[i]);
    memset(value, 0, sizeof(value));
    if (difference != 0)
        return 0;
    // A caller that sends no Origin is judged by the token alone.
    if (WebServer_GetRequestHeader(server, connection, "Origin", value, sizeof(value))) {
        char origin[SKINWEBSERVER_URLSIZE];
        // The header goes through the same function as the content URL, so both are in the same
        // form. "null", which browsers send for opaque origins, has no "://" and is refused.
        if (owner->ContentOrigin[0] == 0 ||
            !SkinWebServer_GetOrigin(value, origin, sizeof(origin)) ||
            strcmp(origin, owner->ContentOrigin) != 0)
            return 0;
    }
    return 1;
}

// The request body as a JSON object: *document owns it, *object is the
// object itself. 0 for anything else.
static int SkinWebServer_ParseBody(SkinWebConnection *record, Dictionary **document,
                                   Dictionary **object) {
    *document = NULL;
    *object = NULL;
    uint8_t *text = NULL;
    const int32_t length = MemoryStream_GetLength(record->Body);
    Dictionary *dictionary = NULL;
    Dictionary_Create(&dictionary);
    JSON *json = NULL;
    Json_Create(&json);
    Json_SetDictionary(json, dictionary);
    int ok = 0;
    // An empty body is not handed to the parser and counts as invalid. The parser gets the length,
    // so the buffer needs no terminator.
    if (length > 0 && MemoryStream_LockBuffer(record->Body, &text)) {
        ok = Json_ParseBuffer(json, (const char *)text, length);
        MemoryStream_UnlockBuffer(record->Body, &text);
    }
    // The parser is deleted first; the dictionary it filled was made here and lives on.
    Json_Delete(&json);
    Dictionary *root = NULL;
    // The parser wraps the value in one unnamed node.
    if (!ok || !Dictionary_Unwrap(dictionary, &root) || root == dictionary ||
        Dictionary_IsList(root)) {
        // On failure nothing is left for the caller to delete. On success *object points into
        // *document, so it must not be used after the document is deleted.
        Dictionary_Delete(&dictionary);
        return 0;
    }
    *document = dictionary;
    *object = root;
    return 1;
}

// Creates an instance of a named class for a window of the page and answers 201 with the
// instance's id as the body.
static int SkinWebServer_CreateInstance(SkinWebServer *owner, WebServer *server,
                                        Connection *connection, SkinWebConnection *record) {
    Dictionary *document = NULL, *body = NULL;
    if (!SkinWebServer_ParseBody(record, &document, &body))
        return SkinWebServer_Answer(server, connection, record, 400);
    char typeName[SKINWEBSERVER_TYPENAMESIZE], window[INTEROP_INSTANCEIDSIZE];
    char instanceId[INTEROP_INSTANCEIDSIZE];
    void *context = NULL;
    // The three strings are required. They are copied into local buffers, which is why the
    // document can be deleted before they are used.
    int ok = Dictionary_GetString(body, "typename", typeName, sizeof(typeName)) &&
             Dictionary_GetString(body, "window", window, sizeof(window)) &&
             Dictionary_GetString(body, "instanceId", instanceId, sizeof(instanceId));
    Dictionary_Delete(&document);
    // Runs only as far as the conditions hold: no instance is made for a window the lookup does
    // not know. The id is tested last, after Interop_NewInstance has had the buffer.
    ok = ok && owner->WindowLookup != NULL && owner->WindowLookup(window, &context) &&
         Interop_NewInstance(typeName, instanceId, 0, context, context) && instanceId[0] != 0;
    if (!ok)
        return SkinWebServer_Answer(server, connection, record, 400);
    // The buffer may still hold the reply of an earlier request on this connection.
    MemoryStream_Clear(record->Reply);
    int32_t count = 0;
    MemoryStream_Write(record->Reply, instanceId, String_Length(instanceId), &count);
    return SkinWebServer_AnswerWithReply(server, connection, record, 201);
}

// "hash/<algorithm>": the lower-case hex digest of the request body's bytes,
// for the page bridge (the page hands over its text already encoded).
static int SkinWebServer_HashBody(WebServer *server, Connection *connection,
                                  SkinWebConnection *record, const char *algorithm) {
    // The algorithm is judged before the method and the body, so an unknown name answers 404 even
    // for a request that would otherwise get 400.
    const HashInterface *hi = NULL;
    if (algorithm[0] == 0 || !Hash_GetInterfaceByName(algorithm, &hi) || hi == NULL)
        return SkinWebServer_Answer(server, connection, record, 404);
    const char *method = NULL;
    WebServer_GetRequestMethod(server, connection, &method);
    if (method == NULL || strcmp(method, "POST") != 0 || record->BodyTooLarge)
        return SkinWebServer_Answer(server, connection, record, 400);
    // Two digits per digest byte and the terminator.
    char hex[HASH_MAXDIGESTSIZE * 2 + 1];
    uint8_t *bytes = NULL;
    const int32_t length = MemoryStream_GetLength(record->Body);
    int ok = 0;
    // No bytes at all still have a digest, so an empty body is a proper request here, unlike in
    // ParseBody; it is hashed without locking the empty stream.
    if (length == 0)
        ok = Hash_ComputeBufferHex(hi, "", 0, hex, sizeof(hex));
    else if (MemoryStream_LockBuffer(record->Body, &bytes)) {
        ok = Hash_ComputeBufferHex(hi, bytes, length, hex, sizeof(hex));
        MemoryStream_UnlockBuffer(record->Body, &bytes);
    }
    if (!ok)
        return SkinWebServer_Answer(server, connection, record, 400);
    MemoryStream_Clear(record->Reply);
    int32_t count = 0;
    MemoryStream_Write(record->Reply, hex, String_Length(hex), &count);
    return SkinWebServer_AnswerWithReply(server, connection, record, 200);
}

// HEAD asks whether an instance exists, DELETE releases it, POST calls a method on it with the
// body as the binding. The reply of a call is whatever Interop_Invoke writes into Reply.
static int SkinWebServer_CallInstance(WebServer *server, Connection *connection,
                                      SkinWebConnection *record, const char *id) {
    // An id too long for the id buffers cannot belong to an instance, so it is not found; a
    // missing one is a malformed request.
    if (id[0] == 0 || String_Length(id) >= INTEROP_INSTANCEIDSIZE)
        return SkinWebServer_Answer(server, connection, record, id[0] == 0 ? 400 : 404);
    // Comes before the method is looked at, which is what lets HEAD answer 200 without further
    // work.
    if (!Interop_HasInstance(id))
        return SkinWebServer_Answer(server, connection, record, 404);
    const char *method = NULL;
    WebServer_GetRequestMethod(server, connection, &method);
    if (method == NULL)
        method = "";
    if (strcmp(method, "HEAD") == 0)
        return SkinWebServer_Answer(server, connection, record, 200);
    if (strcmp(method, "DELETE") == 0)
        return SkinWebServer_Answer(server, connection, record,
                                    Interop_ReleaseInstance(id) ? 200 : 400);
    if (strcmp(method, "POST") != 0) {
        // No status: the server answers 500 "Response code not set".
        SkinWebServer_CloseEntry(record);
        return 0;
    }
    // The binding is read as text.
    int32_t count = 0;
    // Adds the terminator that Interop_Invoke needs, as it gets no length: a body of 5 bytes
    // becomes 6, and an empty one becomes an empty string. It relies on the write position still
    // being behind the last body piece.
    MemoryStream_Write(record->Body, "", 1, &count);
    uint8_t *text = NULL;
    MemoryStream_Clear(record->Reply);
    int ok = 0;
    if (MemoryStream_LockBuffer(record->Body, &text)) {
        ok = Interop_Invoke(id, (const char *)text, record->Reply);
        MemoryStream_UnlockBuffer(record->Body, &text);
    }
    // Whatever a failed call had already written into Reply is not sent.
    if (!ok)
        return SkinWebServer_Answer(server, connection, record, 400);
    return SkinWebServer_AnswerWithReply(server, connection, record, 200);
}

// A name the skin may serve: no '\', no ".." component, no leading '/'
// (NUL cannot pass the decoder).
static int SkinWebServer_IsSafeName(const char *name) {
    if (name[0] == '/' || String_ContainsChar(name, '\\'))
        return 0;
    // Goes through the name component by component. "a/../c" is refused, while "a/..b/c" passes
    // because "..b" is three characters long.
    const char *part = name;
    while (1) {
        const char *end = part;
        while (*end != 0 && *end != '/') end++;
        if (end - part == 2 && part[0] == '.' && part[1] == '.')
            return 0;
        // Reached only after the last component was tested, so a trailing ".." is caught too.
        if (*end == 0)
            return 1;
        part = end + 1;
    }
}

// Appends behind PendingEnd and does not reuse room before PendingStart. Callers therefore queue
// after a complete flush, which puts both back to 0; running over is a failed assertion and not a
// short copy.
static void SkinWebServer_QueuePending(SkinWebConnection *record, const void *data, int32_t size) {
    CORE_CHECK(record->PendingEnd + size <= SKINWEBSERVER_PENDINGSIZE,
               "Assertion failed (pending room)\n");
    memcpy(record->Pending + record->PendingEnd, data, (size_t)size);
    record->PendingEnd += size;
}

// Gzip stores its numbers low byte first, whatever the machine's own order: 0x12345678 goes out as
// 78 56 34 12.
static void SkinWebServer_PutLittleEndian(uint8_t *out, uint32_t value) {
    out[0] = (uint8_t)value;
    out[1] = (uint8_t)(value >> 8);
    out[2] = (uint8_t)(value >> 16);
    out[3] = (uint8_t)(value >> 24);
}

// Decides the whole answer once the request is in: peer, path, interop endpoint, then skin entry.
// It returns 1 when OnResponseBody has a body to send and 0 when the answer is complete without
// one. The order matters: a peer that is refused learns nothing about paths, instances or entries.
static int SkinWebServer_HandleRequest(WebServer *server, Connection *connection, void *context) {
    SkinWebServer *owner = (SkinWebServer *)context;
    SkinWebConnection *record = SkinWebServer_Record(server, connection);
    if (record == NULL)
        return 0;
    // 1.
    record->HasRange = 0;
    // The record outlives the request, so the former answer's state is cleared; a leftover
    // Replying or Position would send the wrong bytes. Entry and the peer verdict are kept on
    // purpose.
    record->First = 0;
    record->Last = 0;
    record->Gzip = 0;
    record->Position = 0;
    record->Ended = 0;
    record->Replying = 0;
    record->PendingStart = 0;
    record->PendingEnd = 0;
    // 2.
    if (record->PeerCalls++ == 0)
        record->PeerAccepted = SkinWebServer_CheckPeer(owner, server, connection);
    // A refused connection stays refused: later requests on it come here with the stored verdict.
    if (!record->PeerAccepted)
        return SkinWebServer_Answer(server, connection, record, 403);
    // 3.
    if (!record->PathValid || String_Length(record->Path) <= 1)
        return SkinWebServer_Answer(server, connection, record, 404);
    // The path without its leading slash, as entries and the interop prefixes are named.
    char name[SKINWEBSERVER_PATHSIZE];
    String_Copy(name, record->Path + 1, sizeof(name));
    if (!SkinWebServer_IsSafeName(name))
        return SkinWebServer_Answer(server, connection, record, 404);
    // 4. and 5., and the bridge's digests under the same rules.
    const int interop = String_StartsWith(name, SKINWEBSERVER_HASH) ||
                        String_StartsWith(name, SKINWEBSERVER_INSTANCES);
    // Stands before the branches below, so neither digests nor instances can be reached without
    // the token.
    if (interop && !SkinWebServer_CheckInteropCaller(owner, server, connection)) {
        SKINWEBSERVER_TRACE(owner, "Interop request refused (403) (%s)", name);
        return SkinWebServer_Answer(server, connection, record, 403);
    }
    // The prefix is cut off by its length: sizeof("hash/") is 6 with the terminator, so
    // "hash/sha256" is read from index 5 as "sha256".
    if (String_StartsWith(name, SKINWEBSERVER_HASH)) {
        return SkinWebServer_HashBody(server, connection, record,
                                      name + (sizeof(SKINWEBSERVER_HASH) - 1));
    }
    if (String_StartsWith(name, SKINWEBSERVER_INSTANCES)) {
        if (record->BodyTooLarge)
            return SkinWebServer_Answer(server, connection, record, 400);
        // The bare prefix creates an instance; anything after it is the id of an existing one.
        if (strcmp(name, SKINWEBSERVER_INSTANCES) == 0)
            return SkinWebServer_CreateInstance(owner, server, connection, record);
        return SkinWebServer_CallInstance(server, connection, record,
                                          name + (sizeof(SKINWEBSERVER_INSTANCES) - 1));
    }
    // 6. Compared as the entry would be found.
    char normal[SKINWEBSERVER_PATHSIZE];
    // The comparison and the open below use this same normalised text, so a name cannot pass the
    // test in one spelling and open the entry in another. Upper and lower case are treated alike,
    // so "APP.JSON" is refused too.
    String_Copy(normal, name, sizeof(normal));
    if (!Path_Normalize(normal, sizeof(normal), 0, '/') || normal[0] == '/' ||
        String_EqualsNoCase(normal, "app.json"))
        return SkinWebServer_Answer(server, connection, record, 403);
    // 7.
    if (record->Entry == NULL)
        SkinFile_Create(&record->Entry);
    // An answer that was broken off may have left the entry open, so it is closed before the
    // object is used again.
    SkinFile_Close(record->Entry);
    if (!SkinFile_Open(record->Entry, normal))
        return SkinWebServer_Answer(server, connection, record, 404);
    // Starts at 0, so an unread size is treated as an empty entry, which answers 200 at once,
    // before ranges, dates and gzip are considered.
    int64_t size = 0;
    SkinFile_GetSize(record->Entry, &size);
    // 8.
    if (size == 0)
        return SkinWebServer_Answer(server, connection, record, 200);
    // 9. and 10.
    int32_t status = 200;
    // 0 after the call is a range outside the entry, answered with 416. 1 is a range to serve,
    // with First and Last set. For other values the whole entry is sent with 200.
    int32_t range = 0;
    if (WebServer_HasRequestRange(server, connection)) {
        range = WebServer_GetRequestRange(server, connection, size, &record->First, &record->Last);
        if (range == 0)
            return SkinWebServer_Answer(server, connection, record, 416);
    }
    // A range is served from the unpacked bytes, since its offsets count those; gzip is therefore
    // considered only for whole entries.
    if (range == 1) {
        status = 206;
        record->HasRange = 1;
    } else {
        char accept[SKINWEBSERVER_HEADERSIZE];
        // SkinFile_SetRawIfDeflated stands last because it switches the entry's reads to the
        // stored data, which must not happen for a client that did not offer gzip.
        if (WebServer_GetRequestHeader(server, connection, "Accept-Encoding", accept,
                                       sizeof(accept)) &&
            String_ContainsNoCase(accept, "gzip") && SkinFile_SetRawIfDeflated(record->Entry)) {
            int64_t uncompressed = 0;
            // The entry's deflate data is sent as stored; a gzip header before it and a trailer
            // behind it make it a gzip body without compressing anything here.
            record->Gzip = 1;
            SkinFile_GetCrc(record->Entry, &record->Crc);
            SkinFile_GetUncompressedSize(record->Entry, &uncompressed);
            // The gzip trailer holds the size modulo 2^32, which the cast yields: 5368709120 bytes
            // are recorded as 1073741824.
            record->Length = (uint32_t)uncompressed;
        }
    }
    // 11.
    double modified = 0;
    SkinFile_GetModifiedTime(record->Entry, &modified);
    // HTTP dates have whole seconds. With 1000.7 kept, the client would send back 1000, which is
    // less, and the entry would never count as unchanged.
    modified = floor(modified);
    if (modified <= 0)
        return SkinWebServer_Answer(server, connection, record, 404);
    // 12.
    char since[SKINWEBSERVER_HEADERSIZE];
    // A date that is absent or cannot be parsed is ignored and the entry is sent. An equal time
    // counts as unchanged.
    double sinceTime = 0;
    if (WebServer_GetRequestHeader(server, connection, "If-Modified-Since", since, sizeof(since)) &&
        Time_ParseDate(since, &sinceTime) && sinceTime >= modified)
        return SkinWebServer_Answer(server, connection, record, 304);
    // 13.
    int64_t length = size;
    // -1 stands for a length not stated in advance, as for gzip only the unpacked size is at hand.
    // Range ends are inclusive, so 100 to 199 is 199 - 100 + 1 = 100 bytes.
    if (record->Gzip)
        length = -1;
    else if (record->HasRange)
        length = record->Last - record->First + 1;
    WebServer_SetResponse(server, connection, status, length);
    // 14.
    WebServer_SetResponseLastModified(server, connection, modified);
    if (record->Gzip)
        WebServer_SetResponseHeader(server, connection, "Content-Encoding", "gzip");
    // The last number is the size of the whole entry, not of the part sent.
    if (record->HasRange)
        WebServer_SetResponseHeader(server, connection, "Content-Range", "bytes %lld-%lld/%lld",
                                    (long long)record->First, (long long)record->Last,
                                    (long long)size);
    // Together with an expiry time of now, these headers keep clients from showing an outdated
    // skin file without asking.
    WebServer_SetResponseHeader(server, connection, "Pragma", "no-cache");
    WebServer_SetResponseHeader(server, connection, "Cache-Control",
                                "no-cache, no-store, must-revalidate");
    WebServer_SetResponseExpires(server, connection, Time_GetCurrent());
    // 15.
    if (record->Gzip) {
        uint8_t header[10] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 0};
        // Bytes 4 to 7 hold the modification time in seconds. The double goes through int64_t
        // because converting one that is out of range straight to uint32_t is undefined in C++.
        SkinWebServer_PutLittleEndian(header + 4, (uint32_t)(int64_t)modified);
        // Only queued: OnResponseBody flushes Pending before it reads the entry, which puts the
        // header in front of the data.
        SkinWebServer_QueuePending(record, header, sizeof(header));
    }
    // 16.
    return 1;
}

// Writes what waits in Pending; 1 when it is all out.
static int SkinWebServer_FlushPending(WebServer *server, Connection *connection,
                                      SkinWebConnection *record, int32_t *free) {
    // A write may take less than offered, so the loop goes on with the rest while there is room.
    // free is the caller's variable and is lowered by what was written, so the caller knows the
    // room that remains.
    while (record->PendingStart<record->PendingEnd && * free> 0) {
        int32_t size = record->PendingEnd - record->PendingStart;
        if (size > *free)
            size = *free;
        int32_t put = 0;
        // Unsent bytes stay in Pending for the next call; nothing is lost by returning here.
        if (!WebServer_WriteResponseBody(server, connection, record->Pending + record->PendingStart,
                                         size, &put) ||
            put == 0)
            return 0;
        record->PendingStart += put;
        *free -= put;
    }
    if (record->PendingStart < record->PendingEnd)
        return 0;
    // Back to the start of the buffer, which gives QueuePending its full size again.
    record->PendingStart = 0;
    record->PendingEnd = 0;
    return 1;
}

// Called whenever the connection has room, with free as the number of bytes it takes. Each call
// first sends what waits, then reads at most one piece from the reply or the entry and passes it
// through Pending. It returns 1 while there may be more and 0 when the body is complete.
static int SkinWebServer_OnResponseBody(WebServer *server, Connection *connection, void *context,
                                        int32_t free) {
    (void)context;
    SkinWebConnection *record = SkinWebServer_Record(server, connection);
    if (record == NULL)
        return 0;
    if (!SkinWebServer_FlushPending(server, connection, record, &free))
        return 1;  // the rest when there is room
    uint8_t chunk[SKINWEBSERVER_BODYPIECE];
    // Taken after the flush, so it is the room still left and not the room the call began with.
    int32_t room = free < (int32_t)sizeof(chunk) ? free : (int32_t)sizeof(chunk);
    if (record->Replying) {
        int32_t got = 0;
        if (room < 1)
            return 1;
        // Nothing left to read means that the reply is out, because older bytes were flushed
        // above.
        if (!MemoryStream_Read(record->Reply, chunk, room, &got) || got == 0)
            return 0;
        // Sent by way of Pending, so the rest of a short write is kept; the next call begins by
        // flushing it, which is why the result here is not needed.
        SkinWebServer_QueuePending(record, chunk, got);
        SkinWebServer_FlushPending(server, connection, record, &free);
        return 1;
    }
    // Also the way out after the trailer had to wait: Ended is set, the flush above has sent it,
    // and the body is over.
    if (record->Ended || record->Entry == NULL || !SkinFile_IsOpen(record->Entry)) {
        SkinWebServer_CloseEntry(record);
        return 0;
    }
    // Up to the range's first byte, read and dropped.
    while (record->HasRange && record->Position < record->First) {
        // A packed entry cannot be entered in the middle, so the bytes are read through. With
        // First at 20000 and full reads these are 8192, 8192 and 3616 bytes, done within one call
        // and without using any of the connection's room.
        int64_t missing = record->First - record->Position;
        int32_t got = 0;
        if (!SkinFile_Read(
                record->Entry, chunk,
                missing < (int64_t)sizeof(chunk) ? (int32_t)missing : (int32_t)sizeof(chunk), &got))
            break;
        record->Position += got;
    }
    if (room < 1)
        return 1;
    int32_t want = room;
    // What is left of the range, its last byte included: with Last at 199 and Position at 150 that
    // is 50. At Position 200 it is 0, nothing is read, and the end below is reached.
    if (record->HasRange && record->Last - record->Position + 1 < want)
        want = (int32_t)(record->Last - record->Position + 1);
    int32_t got = 0;
    // got stays 0 at the end of the entry as well as after a failed read; HasFailed tells the two
    // apart below.
    if (want > 0)
        SkinFile_Read(record->Entry, chunk, want, &got);
    if (got > 0) {
        record->Position += got;
        SkinWebServer_QueuePending(record, chunk, got);
        SkinWebServer_FlushPending(server, connection, record, &free);
        return 1;
    }
    // The end: a damaged entry gets no trailer, so the client sees it cut.
    record->Ended = 1;
    // The trailer is the checksum and then the unpacked size, both taken from the entry when the
    // answer was prepared.
    if (record->Gzip && !SkinFile_HasFailed(record->Entry)) {
        uint8_t trailer[8];
        SkinWebServer_PutLittleEndian(trailer, record->Crc);
        SkinWebServer_PutLittleEndian(trailer + 4, record->Length);
        SkinWebServer_QueuePending(record, trailer, sizeof(trailer));
    }
    // The trailer lies in Pending and no longer needs the entry.
    SkinWebServer_CloseEntry(record);
    // 0 when all bytes are out; otherwise 1, so that another call comes to send the rest.
    return !SkinWebServer_FlushPending(server, connection, record, &free);
}

// ---------------------------------------------------------------------------
// Running

static int SkinWebServer_Configure(SkinWebServer *server) {
    // Runs once, at the first Start, and gives the new web server the settings made so far. Each
    // connection callback gets this object as its context, which is why Destroy has to detach
    // them.
    WebServer *web = NULL;
    if (!WebServer_Create(&web))
        return 0;
    server->Server = web;
    // Without a thread of its own the web server works inside SkinWebServer_Process, so the
    // callbacks run on the caller's thread and the records need no locks.
    WebServer_DisableThread(web);
    // The server is bound to the loopback address only; CheckPeer tests the peer's address
    // besides.
    WebServer_SetBindLoopback(web);
    WebServer_SetPort(web, SkinWebServer_GetPort(server));
    WebServer_SetIdleTimeout(web, 0);
    WebServer_EnableKeepAlive(web);
    WebServer_SetPrintCallback(web, server, SkinWebServer_ServerPrint);
    WebServer_SetListenCallback(web, NULL, server->Listen);
    WebServer_SetOpenCallback(web, server, SkinWebServer_OnOpen);
    WebServer_SetRequestHeaderCallback(web, server, SkinWebServer_OnRequestHeader);
    WebServer_SetRequestBodyCallback(web, server, SkinWebServer_OnRequestBody);
    // The answer is decided in the response header phase, when the request body has been
    // collected; hashing and instance calls depend on that.
    WebServer_SetResponseHeaderCallback(web, server, SkinWebServer_HandleRequest);
    WebServer_SetResponseBodyCallback(web, server, SkinWebServer_OnResponseBody);
    WebServer_SetCloseCallback(web, server, SkinWebServer_OnClose);
    return 1;
}

// Configures only when there is no web server yet, so after a Stop the same one is started again
// with its port and callbacks.
int SkinWebServer_Start(SkinWebServer *server) {
    SKINWEBSERVER_CHECK(server);
    if (server->Server == NULL && !SkinWebServer_Configure(server))
        return 0;
    SKINWEBSERVER_TRACE(server, "Starting");
    return WebServer_Start(server->Server);
}

// A server that was never started counts as stopped. The web server is kept for a later Start and
// deleted only in Destroy.
int SkinWebServer_Stop(SkinWebServer *server) {
    SKINWEBSERVER_CHECK(server);
    return server->Server == NULL || WebServer_Stop(server->Server);
}

// Has to be called regularly while the server runs, as nothing is accepted, read or sent in
// between. Before the first Start it answers 0.
int SkinWebServer_Process(SkinWebServer *server) {
    SKINWEBSERVER_CHECK(server);
    return server->Server != NULL && WebServer_Process(server->Server);
}

int SkinWebServer_IsListening(SkinWebServer *server) {
    SKINWEBSERVER_CHECK(server);
    return server->Server != NULL && WebServer_IsListening(server->Server);
}
