// webserver.cpp - the local HTTP server: listening, accepting, and the
// phases every connection steps through on the run thread.
#include "net/webserver.h"

#include <stdarg.h>
#include <string.h>

#include "core/core.h"
#include "core/datetime.h"
#include "core/dictionary.h"
#include "core/dupstream.h"
#include "core/sync.h"
#include "core/text.h"
#include "net/mimetype.h"
#include "net/webget.h"
#include "platform/platform.h"
#include "platform/thread.h"

#define WEBSERVER_CHECK(server) CLASS_CHECK(server, WEBSERVER_MAGIC)
#define CONNECTION_CHECK(connection) CLASS_CHECK(connection, WEBSERVER_CONNECTION_MAGIC)
#define WEBSERVER_DUMPLEVEL 8
#define WEBSERVER_LOOPBACK 0x0100007fu  // 127.0.0.1 in network order
#define WEBSERVER_LENGTHDIGITS 18       // below 2^63
#define WEBSERVER_DISCARDSIZE 16384
#define WEBSERVER_LINESIZE 1024
#define WEBSERVER_BODYSLICE (BUFFERIO_MAXSIZE / 4)
// How often a pass also steps the connections that only wait for their
// peer, for their time-outs.
#define WEBSERVER_SWEEPSECONDS 0.25
// Closed connections kept for the next accepts, with their buffers and
// header sets; only those that never held more than the size below, so
// the kept buffers stay small.
#define WEBSERVER_SPARECONNECTIONS 64
#define WEBSERVER_SPARESIZE 32768

typedef struct WebServerListenSettings {
    uint32_t Enabled;
    uint8_t Address[4];  // network order; 0.0.0.0 is any
    int32_t Port;
} WebServerListenSettings;

struct Connection {
    ClassHeader Class;
    WebServer *Server;
    AsyncSocket *Socket;
    DupStream *Stream;
    Dictionary *RequestHeaders;   // only to trace them at the dump level
    Dictionary *ResponseHeaders;  // likewise
    // The request's headers in order, each "name\0value\0", split once from
    // the block: a request's few lookups walk them, no dictionary is built.
    char *RequestText;
    int32_t RequestSize;  // allocated; kept with the connection
    int32_t RequestUsed;
    // The answer's headers in order, each "name\0value\0": a handful of
    // short texts a request, kept without a dictionary to clear each time.
    char ResponseText[WEBGET_HEADERSIZE];
    int32_t ResponseUsed;
    int32_t ResponseOverflow;  // they outgrew the header block: the answer fails
    char Method[WEBSERVER_METHODSIZE];
    char Version[WEBSERVER_VERSIONSIZE];
    char Target[WEBSERVER_TARGETSIZE];
    const char *Query;  // inside Target, or NULL
    char Path[WEBSERVER_PATHSIZE];
    char Referer[WEBSERVER_REFERERSIZE];
    char UserAgent[WEBSERVER_AGENTSIZE];
    uint32_t PeerAddress;
    uint16_t PeerPort;
    int64_t RequestLength;  // -1: none
    int64_t Received;
    int32_t Status;
    int64_t ResponseLength;  // -1: unknown
    int64_t Sent;
    int32_t Phase;
    int32_t HeaderWritten;
    volatile int32_t CloseRequested;  // set by socket threads
    volatile int32_t InputEnded;      // set by socket threads: the peer sent all
    int32_t Ready;                    // atomic: something moved since the last step
    int32_t Closed;
    int32_t KeepAlive;
    int32_t Large;  // held a large body or header, or failed: not kept for reuse
    void *UserData;
    double ActivityTime;
    double CreateTime;
    char Peer[32];       // "a.b.c.d:port", the trace's sub-name
    TraceContext Trace;  // "Connection", printed through the server's
    Connection *Next;
    Connection *Prev;
};

struct WebServer {
    ClassHeader Class;
    void *PrintContext;
    WebServerPrintFunction PrintFunction;
    TraceContext Trace;  // "WebServer"; through PrintFunction when one is set
    uint32_t RunThread;
    int32_t Running;
    int32_t KeepAliveOption;
    char DefaultDocument[WEBSERVER_PATHSIZE];
    double StartTime;
    double Now;  // written under the list lock: accepts read it
    double LingerStamp;
    double SweepTime;     // the last pass that stepped every connection
    int32_t WakePending;  // atomic: a wake is on its way to the run thread
    int64_t DateSecond;   // the second Date holds; -1 before the first
    char Date[64];        // the Date header of that second
    Connection *First;
    Connection *Last;
    int32_t Count;
    Connection *Spare;  // closed connections to reuse, through Next (list lock)
    int32_t SpareCount;
    CriticalSection *ListLock;
    AsyncSocket *Listener;
    WebServerListenSettings Requested;
    WebServerListenSettings Applied;
    int32_t ListenAttempts;
    double LastAttempt;
    int32_t IdleTimeout;
    int32_t ConnectionLimit;
    void *OpenContext;
    WebServerOpenCallback OpenFunction;
    void *RequestHeaderContext;
    WebServerRequestHeaderCallback RequestHeaderFunction;
    void *RequestBodyContext;
    WebServerRequestBodyCallback RequestBodyFunction;
    void *ResponseHeaderContext;
    WebServerResponseHeaderCallback ResponseHeaderFunction;
    void *ResponseBodyContext;
    WebServerResponseBodyCallback ResponseBodyFunction;
    void *CloseContext;
    WebServerCloseCallback CloseFunction;
    void *ListenContext;
    WebServerListenCallback ListenFunction;
};

static const char *const WebServerPhaseNames[] = {
    "Unknown",      "Open",           "RequestHeader", "RequestBody", "ResponseHeader",
    "ResponseBody", "ResponseFinish", "Linger",        "Close",       "Done"};

typedef struct WebServerStatusText {
    int32_t Code;
    const char *Text;
} WebServerStatusText;

static const WebServerStatusText WebServerStatusTexts[] = {
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {204, "No Content"},
    {206, "Partial Content"},
    {301, "Moved Permanently"},
    {302, "Moved Temporarily"},
    {304, "Not Modified"},
    {400, "Bad Request"},
    {401, "Authorization Required"},
    {403, "Forbidden"},
    {404, "Object Not Found"},
    {416, "Requested Range Not Satisfiable"},
    {429, "Too Many Requests"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {509, "Bandwidth Limit Exceeded"},
};

const char *WebServer_GetPhaseName(int32_t phase) {
    if (phase < 0 || phase > WEBSERVER_PHASE_DONE)
        phase = WEBSERVER_PHASE_UNKNOWN;
    return WebServerPhaseNames[phase];
}

const char *WebServer_GetStatusText(int32_t status) {
    for (size_t i = 0; i < sizeof(WebServerStatusTexts) / sizeof(WebServerStatusTexts[0]); i++)
        if (WebServerStatusTexts[i].Code == status)
            return WebServerStatusTexts[i].Text;
    return NULL;
}

// ---------------------------------------------------------------------------
// Tracing

static void WebServer_PrintLine(WebServer *server, const char *line) {
    server->Trace.PrintFunction(server->Trace.PrintContext, "%s\n", line);
}

// The owner's print function in the trace's place: the finished line.
static void WebServer_TracePrint(void *context, const char *format, ...) {
    WebServer *server = (WebServer *)context;
    char line[WEBSERVER_LINESIZE];
    va_list arguments;
    va_start(arguments, format);
    String_PrintV(line, sizeof(line), format, arguments);
    va_end(arguments);
    server->PrintFunction(server->PrintContext, "%s", line);
}

static int WebServer_IsDumping(void) {
    int32_t level = 0;
    return Debug_IsVerbose("WebServer", &level) && level >= WEBSERVER_DUMPLEVEL;
}

static int WebServer_Trace(WebServer *server, const char *format, ...) {
    if (!Trace_Wants(&server->Trace, 0))
        return 1;
    va_list arguments;
    va_start(arguments, format);
    Trace_PrintV(&server->Trace, 0, format, arguments);
    va_end(arguments);
    return 1;
}

static void WebServer_FormatAddress(char *out, int32_t size, uint32_t address, int32_t port) {
    const uint8_t *b = (const uint8_t *)&address;
    String_Print(out, size, "%d.%d.%d.%d:%d", b[0], b[1], b[2], b[3], port);
}

static int WebServer_ConnectionPrintV(Connection *c, int32_t level, const char *format,
                                      va_list arguments) {
    if (Trace_Wants(&c->Trace, level))
        Trace_PrintV(&c->Trace, 0, format, arguments);
    return 1;
}

int WebServer_ConnectionTrace(WebServer *server, Connection *connection, const char *format, ...) {
    WEBSERVER_CHECK(server);
    CONNECTION_CHECK(connection);
    va_list arguments;
    va_start(arguments, format);
    WebServer_ConnectionPrintV(connection, 0, format, arguments);
    va_end(arguments);
    return 1;
}

int WebServer_ConnectionPrint(WebServer *server, Connection *connection, const char *format, ...) {
    WEBSERVER_CHECK(server);
    CONNECTION_CHECK(connection);
    va_list arguments;
    va_start(arguments, format);
    WebServer_ConnectionPrintV(connection, TRACE_ALWAYS, format, arguments);
    va_end(arguments);
    return 1;
}

int WebServer_SetConnectionTraceEnabled(WebServer *server, Connection *connection, int32_t flag) {
    WEBSERVER_CHECK(server);
    CONNECTION_CHECK(connection);
    connection->Trace.Forced = flag ? 1 : 0;
    return 1;
}

static void WebServer_DumpHeaders(Connection *c, Dictionary *headers, const char *begin,
                                  const char *end) {
    WebServer_ConnectionPrint(c->Server, c, "%s", begin);
    DictionaryNode *node = NULL;
    for (Dictionary_GetFirstNode(headers, &node); node != NULL;
         Dictionary_GetNextNode(headers, node, &node)) {
        const char *key = NULL;
        const char *value = NULL;
        Dictionary_GetNodeKeyPtr(headers, node, &key);
        Dictionary_GetNodeStringPtr(headers, node, &value);
        WebServer_ConnectionPrint(c->Server, c, "%s: %s", key != NULL ? key : "",
                                  value != NULL ? value : "");
    }
    if (end != NULL)
        WebServer_ConnectionPrint(c->Server, c, "%s", end);
}

// ---------------------------------------------------------------------------
// Header lookups: names compare without regard to ASCII case

// The next request header from *at on; 0 after the last.
static int WebServer_NextRequestHeader(Connection *c, int32_t *at, const char **key,
                                       const char **value) {
    if (*at >= c->RequestUsed)
        return 0;
    *key = c->RequestText + *at;
    *value = *key + strlen(*key) + 1;
    *at = (int32_t)(*value + strlen(*value) + 1 - c->RequestText);
    return 1;
}

// The value of the first request header named name (case ignored) from *at
// on, *at then past it; NULL when there is none.
static const char *WebServer_FindRequestHeader(Connection *c, const char *name, int32_t *at) {
    const char *key = NULL;
    const char *value = NULL;
    while (WebServer_NextRequestHeader(c, at, &key, &value))
        if (key[0] != 0 && String_EqualsNoCase(key, name))
            return value;
    return NULL;
}

static const char *WebServer_RequestHeaderValue(Connection *c, const char *name) {
    int32_t at = 0;
    return WebServer_FindRequestHeader(c, name, &at);
}

// A plain run of decimal digits (no sign, no blanks) below 2^63.
static int WebServer_ParseLength(const char *text, int64_t *value) {
    int32_t digits = 0;
    int64_t result = 0;
    for (; text[digits] != 0; digits++) {
        if (text[digits] < '0' || text[digits] > '9' || digits == WEBSERVER_LENGTHDIGITS)
            return 0;
        result = result * 10 + (text[digits] - '0');
    }
    if (digits == 0)
        return 0;
    *value = result;
    return 1;
}

// The body length the request announces: -1 for none. 0 when the framing
// is ambiguous (a Transfer-Encoding, a bad or a second different length),
// since another reader could split the stream differently.
static int WebServer_RequestFraming(Connection *c, int64_t *length) {
    *length = -1;
    if (WebServer_RequestHeaderValue(c, "Transfer-Encoding") != NULL)
        return 0;
    int32_t at = 0;
    for (const char *text = WebServer_FindRequestHeader(c, "Content-Length", &at); text != NULL;
         text = WebServer_FindRequestHeader(c, "Content-Length", &at)) {
        int64_t value = 0;
        if (!WebServer_ParseLength(text, &value))
            return 0;
        if (*length >= 0 && *length != value)
            return 0;
        *length = value;
    }
    return 1;
}

// ---------------------------------------------------------------------------
// Byte ranges

// Reads the digits at *p up to stop; 0 for anything else or too many.
static int WebServer_ParseRangeNumber(const char *start, const char *stop, int64_t *value) {
    char digits[WEBSERVER_LENGTHDIGITS + 1];
    int32_t length = (int32_t)(stop - start);
    if (length < 1 || length > WEBSERVER_LENGTHDIGITS)
        return 0;
    memcpy(digits, start, (size_t)length);
    digits[length] = 0;
    return WebServer_ParseLength(digits, value);
}

int WebServer_ParseRange(const char *value, int64_t size, int64_t *first, int64_t *last) {
    CLASS_CHECK_POINTER(value);
    CLASS_CHECK_POINTER(first);
    CLASS_CHECK_POINTER(last);
    const char *equals = NULL;
    const char *comma = NULL;
    if (!String_FindChar(value, '=', &equals))
        return 0;
    // A unit we do not know, or several ranges, is answered whole.
    if (!String_StartsWithNoCase(value, "bytes") || equals - value != 5 ||
        String_FindChar(equals, ',', &comma))
        return WEBSERVER_RANGE_IGNORE;
    if (String_Length(value) >= WEBSERVER_RANGESIZE)
        return 0;
    const char *spec = equals + 1;
    const char *dash = NULL;
    if (!String_FindChar(spec, '-', &dash))
        return 0;
    const char *end = spec + String_Length(spec);
    int64_t a = 0;
    int64_t b = 0;
    if (dash == spec) {
        // The suffix form: the last b bytes.
        if (!WebServer_ParseRangeNumber(dash + 1, end, &b) || b == 0 || size <= 0)
            return 0;
        *first = b >= size ? 0 : size - b;
        *last = size - 1;
        return 1;
    }
    if (!WebServer_ParseRangeNumber(spec, dash, &a))
        return 0;
    b = size - 1;
    if (dash + 1 < end) {
        if (!WebServer_ParseRangeNumber(dash + 1, end, &b))
            return 0;
        if (b >= size)
            b = size - 1;
    }
    if (a >= size || b < a)
        return 0;
    *first = a;
    *last = b;
    return 1;
}

// ---------------------------------------------------------------------------
// Socket callbacks (I/O worker threads): bytes, the close flag and wakes

// Marks the connection for the next pass, then wakes the run thread. A
// socket callback the run thread runs itself (an inline send) needs no
// wake: the phase that started it looks at the stream right after.
static void WebServer_MarkReady(Connection *c) {
    __atomic_store_n(&c->Ready, 1, __ATOMIC_RELEASE);
    if (Thread_GetCurrentId() != c->Server->RunThread)
        WebServer_Wake(c->Server);
}

static int32_t WebServer_SocketReceiveSpace(AsyncSocket *socket, void *context) {
    (void)socket;
    int32_t space = 0;
    DupStream_GetReadSpace(((Connection *)context)->Stream, &space);
    return space;
}

static void WebServer_SocketReceive(AsyncSocket *socket, void *context, const uint8_t *data,
                                    int32_t bytes) {
    (void)socket;
    Connection *c = (Connection *)context;
    if (bytes == 0) {
        // After every byte the peer sent: answers still go out.
        Platform_InterlockedCompareExchange(&c->InputEnded, 1, 0);
        WebServer_MarkReady(c);
        return;
    }
    // Never more than the space asked for, and only this loop appends.
    if (DupStream_AppendRead(c->Stream, data, bytes))
        WebServer_MarkReady(c);
}

static int32_t WebServer_SocketSendAvailable(AsyncSocket *socket, void *context) {
    (void)socket;
    int32_t length = 0;
    DupStream_GetWriteLength(((Connection *)context)->Stream, &length);
    return length;
}

static int32_t WebServer_SocketSend(AsyncSocket *socket, void *context, uint8_t *buffer,
                                    int32_t maxBytes) {
    (void)socket;
    Connection *c = (Connection *)context;
    int32_t count = 0;
    DupStream_TakeWrite(c->Stream, buffer, maxBytes, &count);
    if (count > 0)
        WebServer_MarkReady(c);
    return count;
}

static void WebServer_SocketClose(AsyncSocket *socket, void *context) {
    (void)socket;
    Connection *c = (Connection *)context;
    Platform_InterlockedCompareExchange(&c->CloseRequested, 1, 0);
    __atomic_store_n(&c->Ready, 1, __ATOMIC_RELEASE);
    WebServer_Wake(c->Server);
}

static const AsyncSocketCallbacks WebServer_SocketCallbacks = {
    NULL,                           // Accept: the listener's, set by WebServer_Start
    WebServer_SocketReceiveSpace,   // ReceiveSpace
    WebServer_SocketReceive,        // Receive
    WebServer_SocketSendAvailable,  // SendAvailable
    WebServer_SocketSend,           // Send
    WebServer_SocketClose,          // Close
    NULL,                           // Connect: accepted connections arrive connected
};

static void WebServer_BindSocket(Connection *c, int bind) {
    AsyncSocket_SetCallbacks(c->Socket, bind ? &WebServer_SocketCallbacks : NULL, bind ? c : NULL);
}

// ---------------------------------------------------------------------------
// Connections

// Clearing recycles the dictionary's pools even when it is empty: the
// phases that empty it again in one request pay that once.
static void WebServer_ClearHeaders(Dictionary *headers) {
    int32_t count = 0;
    Dictionary_GetCount(headers, &count);
    if (count > 0)
        Dictionary_Clear(headers);
}

static void WebServer_ResetConnection(Connection *c) {
    c->Method[0] = 0;
    c->Version[0] = 0;
    c->Target[0] = 0;
    c->Query = NULL;
    c->Path[0] = 0;
    c->Referer[0] = 0;
    c->UserAgent[0] = 0;
    c->RequestUsed = 0;
    c->ResponseUsed = 0;
    c->ResponseOverflow = 0;
    c->RequestLength = -1;
    c->Received = 0;
    c->Status = 0;
    c->ResponseLength = -1;
    c->Sent = 0;
    c->KeepAlive = 0;
    c->HeaderWritten = 0;
    c->ActivityTime = c->Server->Now;
}

static int WebServer_DestroyConnection(void **handle, uint32_t memoryFlags) {
    CLASS_CHECK_HANDLE(handle, WEBSERVER_CONNECTION_MAGIC);
    Connection *c = (Connection *)*handle;
    if (c->Socket != NULL) {
        WebServer_BindSocket(c, 0);
        AsyncSocket_Close(c->Socket);
        AsyncSocket_Delete(&c->Socket);
    }
    DupStream_Delete(&c->Stream);
    Dictionary_Delete(&c->RequestHeaders);
    Dictionary_Delete(&c->ResponseHeaders);
    if (c->RequestText != NULL)
        MEMORY_FREE(c->RequestText, c->RequestSize, MEMORY_HEAP);
    return Class_End(handle, sizeof(Connection), memoryFlags, __FILE__, __LINE__);
}

static void WebServer_PrintDictionary(void *context, const char *format, ...) {
    WebServer *server = (WebServer *)context;
    char line[WEBSERVER_LINESIZE];
    va_list arguments;
    va_start(arguments, format);
    String_PrintV(line, sizeof(line), format, arguments);
    va_end(arguments);
    WebServer_PrintLine(server, line);
}

// Called with the list lock held. A kept connection comes back with its
// stream and header sets emptied; every other field is set here, the text
// fields by the reset, so nothing is zeroed only to be written again.
static Connection *WebServer_CreateConnection(WebServer *server, AsyncSocket *socket) {
    Connection *c = server->Spare;
    if (c != NULL) {
        server->Spare = c->Next;
        server->SpareCount--;
    } else {
        c = (Connection *)MEMORY_ALLOC(sizeof(Connection), MEMORY_HEAP);
        Class_Begin(c, WEBSERVER_CONNECTION_MAGIC, WebServer_DestroyConnection);
        DupStream_Create(&c->Stream);
        Dictionary_Create(&c->RequestHeaders);
        Dictionary_Create(&c->ResponseHeaders);
        c->RequestText = NULL;
        c->RequestSize = 0;
        Dictionary_SetPrintCallback(c->RequestHeaders, server, WebServer_PrintDictionary);
        Dictionary_SetPrintCallback(c->ResponseHeaders, server, WebServer_PrintDictionary);
    }
    c->Server = server;
    c->Socket = socket;
    c->Next = NULL;
    c->Prev = NULL;
    c->CloseRequested = 0;
    c->InputEnded = 0;
    c->Ready = 0;
    c->Closed = 0;
    c->Large = 0;
    c->UserData = NULL;
    c->PeerAddress = 0;
    c->PeerPort = 0;
    AsyncSocket_GetAddress(socket, &c->PeerAddress, &c->PeerPort);
    WebServer_FormatAddress(c->Peer, sizeof(c->Peer), c->PeerAddress, c->PeerPort);
    memset(&c->Trace, 0, sizeof(c->Trace));
    Trace_SetDefaults(&c->Trace, "Connection", c);
    c->Trace.SubName = c->Peer;
    c->Trace.PrintFunction = server->Trace.PrintFunction;
    c->Trace.PrintContext = server->Trace.PrintContext;
    c->Phase = WEBSERVER_PHASE_OPEN;
    c->Trace.Forced = server->Trace.Forced;
    WebServer_ResetConnection(c);
    c->CreateTime = c->ActivityTime;
    return c;
}

// Called with the list lock held.
static void WebServer_UnlinkConnection(WebServer *server, Connection *c) {
    if (c->Prev != NULL)
        c->Prev->Next = c->Next;
    else
        server->First = c->Next;
    if (c->Next != NULL)
        c->Next->Prev = c->Prev;
    else
        server->Last = c->Prev;
    c->Next = NULL;
    c->Prev = NULL;
    server->Count--;
}

static void WebServer_DeleteConnection(WebServer *server, Connection **handle) {
    CriticalSection_Enter(server->ListLock);
    Connection *c = *handle;
    WebServer_UnlinkConnection(server, c);
    if (!c->Large && server->SpareCount < WEBSERVER_SPARECONNECTIONS) {
        // Unbound first: once that returned no socket callback runs on it.
        WebServer_BindSocket(c, 0);
        AsyncSocket_Close(c->Socket);
        AsyncSocket_Delete(&c->Socket);
        DupStream_Reset(c->Stream);
        WebServer_ClearHeaders(c->RequestHeaders);
        WebServer_ClearHeaders(c->ResponseHeaders);
        c->Next = server->Spare;
        server->Spare = c;
        server->SpareCount++;
        *handle = NULL;
        CriticalSection_Leave(server->ListLock);
        return;
    }
    CriticalSection_Leave(server->ListLock);
    Class_Release(handle);
}

static void WebServer_FreeSpares(WebServer *server) {
    CriticalSection_Enter(server->ListLock);
    while (server->Spare != NULL) {
        Connection *c = server->Spare;
        server->Spare = c->Next;
        server->SpareCount--;
        Class_Release(&c);
    }
    CriticalSection_Leave(server->ListLock);
}

static void WebServer_SetPhase(Connection *c, int32_t phase) {
    if (c->Phase == WEBSERVER_PHASE_DONE || c->Phase == phase)
        return;
    WebServer_ConnectionTrace(c->Server, c, "Phase change - %s > %s",
                              WebServer_GetPhaseName(c->Phase), WebServer_GetPhaseName(phase));
    c->Phase = phase;
    c->ActivityTime = c->Server->Now;
    if (phase == WEBSERVER_PHASE_LINGER)
        c->Server->LingerStamp = c->Server->Now;
}

int WebServer_AddConnection(WebServer *server, AsyncSocket *socket, Connection **out) {
    WEBSERVER_CHECK(server);
    CriticalSection_Enter(server->ListLock);
    Connection *c = WebServer_CreateConnection(server, socket);
    c->Prev = server->Last;
    if (server->Last != NULL)
        server->Last->Next = c;
    else
        server->First = c;
    server->Last = c;
    server->Count++;
    WebServer_BindSocket(c, 1);
    // The run thread sends an answer itself: the bytes the system takes at
    // once leave without a hop to a worker and a wake back.
    AsyncSocket_SetSendInline(socket, 1);
    // A request's bytes reach the stream on the reactor that read them and
    // wake the run thread from there: no worker wakes in between.
    AsyncSocket_SetReceiveOnReactor(socket, 1);
    // A client that ends its side after the request still gets the answer.
    AsyncSocket_SetHalfClose(socket, 1);
    // Under the lock: once it is released a pass may drop the connection.
    AsyncSocket_StartReceive(socket);
    if (out != NULL)
        *out = c;
    CriticalSection_Leave(server->ListLock);
    WebServer_Wake(server);
    return 1;
}

int WebServer_GetConnectionStream(WebServer *server, Connection *connection, DupStream **stream) {
    WEBSERVER_CHECK(server);
    CONNECTION_CHECK(connection);
    CLASS_CHECK_OUT(stream);
    *stream = connection->Stream;
    return 1;
}

// The accept callback, on an I/O worker.
static int32_t WebServer_Accept(AsyncSocket *listener, void *context, AsyncSocket *socket) {
    (void)listener;
    WebServer *server = (WebServer *)context;
    CriticalSection_Enter(server->ListLock);
    int full = server->ConnectionLimit >= 1 && server->Count >= server->ConnectionLimit;
    CriticalSection_Leave(server->ListLock);
    if (full)
        return 0;  // the socket closes it at once
    AsyncSocket_EnableNoDelay(socket);
    AsyncSocket_SetLinger(socket);
    return WebServer_AddConnection(server, socket, NULL);
}

// ---------------------------------------------------------------------------
// Writing the response header

static int WebServer_AddStatusLine(Connection *c, int32_t status, const char *text) {
    DictionaryNode *node = NULL;
    Dictionary *words = NULL;
    Dictionary_InsertNodeAfter(c->ResponseHeaders, NULL, WEBGET_STARTLINEKEY, &node);
    Dictionary_SetNodeType(c->ResponseHeaders, node, DICTIONARY_TYPE_LIST);
    Dictionary_GetNodeDictionary(c->ResponseHeaders, node, &words);
    if (words == NULL)
        return 0;
    char code[16];
    String_Print(code, sizeof(code), "%d", status);
    Dictionary_AddString(words, NULL, "HTTP/1.1", NULL);
    Dictionary_AddString(words, NULL, code, NULL);
    Dictionary_AddString(words, NULL, text, NULL);
    return 1;
}

// Sets name (replacing a header of that name, case ignored, where it
// stands and under its first spelling) to value.
static int WebServer_PutHeader(Connection *c, const char *name, const char *value) {
    if (name[0] == 0 || strpbrk(name, "\r\n: ") != NULL || strpbrk(value, "\r\n") != NULL)
        return 0;
    int32_t valueLength = String_Length(value);
    char *text = c->ResponseText;
    int32_t at = 0;
    while (at < c->ResponseUsed) {
        const char *key = text + at;
        int32_t keyLength = String_Length(key);
        char *old = text + at + keyLength + 1;
        int32_t oldLength = String_Length(old);
        if (String_EqualsNoCase(key, name)) {
            // The value changes size in place; what follows moves along.
            int32_t tail = at + keyLength + 1 + oldLength + 1;
            int32_t delta = valueLength - oldLength;
            if (c->ResponseUsed + delta > (int32_t)sizeof(c->ResponseText)) {
                c->ResponseOverflow = 1;
                return 1;
            }
            memmove(text + tail + delta, text + tail, (size_t)(c->ResponseUsed - tail));
            memcpy(old, value, (size_t)valueLength + 1);
            c->ResponseUsed += delta;
            return 1;
        }
        at += keyLength + 1 + oldLength + 1;
    }
    int32_t keyLength = String_Length(name);
    if (c->ResponseUsed + keyLength + valueLength + 2 > (int32_t)sizeof(c->ResponseText)) {
        c->ResponseOverflow = 1;
        return 1;
    }
    memcpy(text + at, name, (size_t)keyLength + 1);
    memcpy(text + at + keyLength + 1, value, (size_t)valueLength + 1);
    c->ResponseUsed += keyLength + valueLength + 2;
    return 1;
}

// The next header from *at on; 0 after the last.
static int WebServer_NextHeader(Connection *c, int32_t *at, const char **key, const char **value,
                                int32_t *keyLength, int32_t *valueLength) {
    if (*at >= c->ResponseUsed)
        return 0;
    *key = c->ResponseText + *at;
    *keyLength = String_Length(*key);
    *value = *key + *keyLength + 1;
    *valueLength = String_Length(*value);
    *at += *keyLength + 1 + *valueLength + 1;
    return 1;
}

// The headers as a dictionary, for the dump level's trace and writer.
static void WebServer_HeadersToDictionary(Connection *c) {
    WebServer_ClearHeaders(c->ResponseHeaders);
    const char *key = NULL;
    const char *value = NULL;
    int32_t keyLength = 0, valueLength = 0;
    for (int32_t at = 0; WebServer_NextHeader(c, &at, &key, &value, &keyLength, &valueLength);) {
        DictionaryNode *node = NULL;
        Dictionary_AddNode(c->ResponseHeaders, NULL, &node);
        Dictionary_SetNodeKey(c->ResponseHeaders, node, key);
        Dictionary_SetNodeType(c->ResponseHeaders, node, DICTIONARY_TYPE_STRING);
        Dictionary_SetNodeValue(c->ResponseHeaders, node, value, valueLength);
    }
}

// Appends size bytes to the block; 0 when they would not fit with its NUL.
static int WebServer_Append(char *block, int32_t *length, const char *text, int32_t size) {
    if (size > WEBGET_HEADERSIZE - 1 - *length)
        return 0;
    memcpy(block + *length, text, (size_t)size);
    *length += size;
    return 1;
}

// The header block as the dictionary writer makes it (the status line,
// then every header in order), written straight into block: PutHeader
// already refused the names and values that would break a line.
static int WebServer_FormatHeader(Connection *c, int32_t status, const char *text, char *block,
                                  int32_t *length) {
    char line[WEBSERVER_LINESIZE];
    int32_t n = String_Print(line, sizeof(line), "HTTP/1.1 %d %s\r\n", status, text);
    if (n < 0 || n >= (int32_t)sizeof(line) - 1 || !WebServer_Append(block, length, line, n))
        return 0;
    const char *key = NULL;
    const char *value = NULL;
    int32_t keyLength = 0, valueLength = 0;
    for (int32_t at = 0; WebServer_NextHeader(c, &at, &key, &value, &keyLength, &valueLength);) {
        if (!WebServer_Append(block, length, key, keyLength) ||
            !WebServer_Append(block, length, ": ", 2) ||
            !WebServer_Append(block, length, value, valueLength) ||
            !WebServer_Append(block, length, "\r\n", 2))
            return 0;
    }
    if (!WebServer_Append(block, length, "\r\n", 2))
        return 0;
    block[*length] = 0;
    return 1;
}

static int WebServer_WriteHeader(Connection *c) {
    if (c->HeaderWritten)
        return 1;
    WebServer *server = c->Server;
    WebServer_ConnectionTrace(server, c, "Response code set [%s:%d:%lld]", c->Path, c->Status,
                              (long long)c->ResponseLength);
    int32_t status = c->Status;
    const char *text = WebServer_GetStatusText(status);
    if (text == NULL) {
        WebServer_ConnectionTrace(server, c, "Bad status message (%d)", status);
        status = 500;
        text = "Response code not set";
    }
    if (c->ResponseLength < 0 || c->ResponseLength > WEBSERVER_SPARESIZE)
        c->Large = 1;
    char value[32];
    if (c->ResponseLength >= 0) {
        String_Print(value, sizeof(value), "%lld", (long long)c->ResponseLength);
        WebServer_PutHeader(c, "Content-Length", value);
        WebServer_PutHeader(c, "Accept-Ranges", "bytes");
    } else {
        c->KeepAlive = 0;  // only the close can end a body of unknown length
    }
    WebServer_PutHeader(c, "Connection", c->KeepAlive ? "keep-alive" : "close");
    char block[WEBGET_HEADERSIZE];
    int32_t length = 0;
    if (c->ResponseOverflow)
        return 0;  // no block could hold them
    if (WebServer_IsDumping()) {
        WebServer_HeadersToDictionary(c);
        if (!WebServer_AddStatusLine(c, status, text))
            return 0;
        WebServer_DumpHeaders(c, c->ResponseHeaders, "---- Header Out Begin ----",
                              "---- Header Out End ----");
        if (!WebGet_DictionaryToHeaders(c->ResponseHeaders, block))
            return 0;
        length = String_Length(block);
    } else if (!WebServer_FormatHeader(c, status, text, block, &length)) {
        return 0;
    }
    int32_t space = 0;
    DupStream_GetWriteSpace(c->Stream, &space);
    if (space < length || !DupStream_Write(c->Stream, block, length))
        return 0;
    c->HeaderWritten = 1;
    return 1;
}

// ---------------------------------------------------------------------------
// Phases: each answers 1 to go on (waiting is 1 with the phase unchanged)
// and 0 to drop the connection.

static int WebServer_PhaseOpen(WebServer *server, Connection *c) {
    char peer[32];
    WebServer_FormatAddress(peer, sizeof(peer), c->PeerAddress, c->PeerPort);
    WebServer_ConnectionTrace(server, c, "Open connection [%s]", peer);
    if (server->OpenFunction != NULL && !server->OpenFunction(server, c, server->OpenContext))
        WebServer_SetPhase(c, WEBSERVER_PHASE_CLOSE);
    else
        WebServer_SetPhase(c, WEBSERVER_PHASE_REQUESTHEADER);
    return 1;
}

// The length of the header block through its "\r\n\r\n", 0 while it has
// not arrived, -1 when it cannot fit the limit.
static int32_t WebServer_FindHeaderEnd(Connection *c) {
    uint8_t *data = NULL;
    int32_t length = 0;
    int32_t result = 0;
    DupStream_LockRead(c->Stream);
    if (DupStream_PeekRead(c->Stream, &data, &length)) {
        int32_t look = length < WEBSERVER_HEADERLIMIT ? length : WEBSERVER_HEADERLIMIT;
        for (int32_t i = 0; i + 3 < look; i++) {
            if (data[i] == '\r' && data[i + 1] == '\n' && data[i + 2] == '\r' &&
                data[i + 3] == '\n') {
                result = i + 4;
                break;
            }
        }
        DupStream_ReleaseRead(c->Stream, &data);
    }
    DupStream_UnlockRead(c->Stream);
    // Without its end inside the limit the block can only grow past it.
    if (result == 0 && length >= WEBSERVER_HEADERLIMIT)
        result = -1;
    if (length > WEBSERVER_SPARESIZE)
        c->Large = 1;
    if (result >= WEBSERVER_HEADERLIMIT)
        result = -1;
    return result;
}

static int WebServer_IsLineBreak(char c) {
    return c == '\r' || c == '\n';
}

static int WebServer_IsBlank(char c) {
    return c == ' ' || c == '\t';
}

// The end of the line at text (its first CR or LF); NULL when the text ends
// first.
static const char *WebServer_LineEnd(const char *text) {
    const char *end = text + strcspn(text, "\r\n");
    return *end != 0 ? end : NULL;
}

// The next blank-separated word of the start line into out; 0 when there
// is none or it does not fit.
static int WebServer_NextWord(const char **p, const char *end, char *out, int32_t size) {
    while (*p < end && WebServer_IsBlank(**p)) (*p)++;
    const char *start = *p;
    while (*p < end && !WebServer_IsBlank(**p)) (*p)++;
    int32_t length = (int32_t)(*p - start);
    if (length == 0 || length >= size)
        return 0;
    memcpy(out, start, (size_t)length);
    out[length] = 0;
    return 1;
}

// Appends one header line as "name\0value\0": name and value without the
// blanks around them; a line without a colon is a name with an empty value.
// A cookie header's value is read as pairs elsewhere, never as one text:
// it reads as empty here, as it always has.
static void WebServer_AddRequestLine(Connection *c, const char *line, const char *end) {
    const char *name = NULL, *nameEnd = NULL, *value = NULL, *valueEnd = NULL;
    WebGet_HeaderLineParts(line, end, &name, &nameEnd, &value, &valueEnd);
    char *out = c->RequestText + c->RequestUsed;
    const size_t nameLength = (size_t)(nameEnd - name);
    memcpy(out, name, nameLength);
    out[nameLength] = 0;
    size_t valueLength = (size_t)(valueEnd - value);
    if (strstr(out, "Cookie") != NULL)
        valueLength = 0;
    memcpy(out + nameLength + 1, value, valueLength);
    out[nameLength + 1 + valueLength] = 0;
    c->RequestUsed += (int32_t)(nameLength + valueLength + 2);
}

// The request line and the headers of a block (NUL-terminated, no NUL
// inside, at most WEBSERVER_HEADERLIMIT bytes); 0 without a whole start
// line of three words.
static int WebServer_SplitRequest(Connection *c, const char *block, int32_t length) {
    c->RequestUsed = 0;
    // Every line grows by at most its name's and its value's NULs, and a
    // line takes at least one byte and one break.
    const int32_t needed = length * 2 + 2;
    if (c->RequestSize < needed) {
        if (c->RequestText != NULL)
            MEMORY_FREE(c->RequestText, c->RequestSize, MEMORY_HEAP);
        c->RequestSize = needed < 1024 ? 1024 : needed;
        c->RequestText = (char *)MEMORY_ALLOC(c->RequestSize, MEMORY_HEAP);
    }
    const char *end = WebServer_LineEnd(block);
    if (end == NULL)
        return 0;
    const char *p = block;
    char protocol[WEBSERVER_VERSIONSIZE + 8];
    if (!WebServer_NextWord(&p, end, c->Method, sizeof(c->Method)) ||
        !WebServer_NextWord(&p, end, c->Target, sizeof(c->Target)) ||
        !WebServer_NextWord(&p, end, protocol, sizeof(protocol)))
        return 0;
    for (p = end; *p != 0;) {
        while (WebServer_IsLineBreak(*p)) p++;
        end = WebServer_LineEnd(p);
        if (end == NULL)
            break;  // an unfinished last line does not count
        WebServer_AddRequestLine(c, p, end);
        p = end;
    }
    const char *slash = NULL;
    if (!String_FindChar(protocol, '/', &slash) ||
        String_Length(slash + 1) >= (int32_t)sizeof(c->Version))
        return 0;
    String_Copy(c->Version, slash + 1, sizeof(c->Version));
    return 1;
}

// The request line and the framing; 0 for a malformed request.
static int WebServer_ParseRequest(WebServer *server, Connection *c, const char *block,
                                  int32_t length) {
    if (!WebServer_SplitRequest(c, block, length))
        return 0;
    if (!WebServer_RequestFraming(c, &c->RequestLength))
        return 0;
    if (c->RequestLength > WEBSERVER_SPARESIZE)
        c->Large = 1;
    int32_t pathLength = 0;
    while (c->Target[pathLength] != 0 && c->Target[pathLength] != '?' &&
           c->Target[pathLength] != '#')
        pathLength++;
    if (pathLength >= (int32_t)sizeof(c->Path))
        return 0;
    String_FindChar(c->Target, '?', &c->Query);
    memcpy(c->Path, c->Target, (size_t)pathLength);
    c->Path[pathLength] = 0;
    if (pathLength == 0)
        String_Copy(c->Path, server->DefaultDocument, sizeof(c->Path));
    const char *value = WebServer_RequestHeaderValue(c, "Referer");
    String_Copy(c->Referer, value != NULL ? value : "", sizeof(c->Referer));
    value = WebServer_RequestHeaderValue(c, "User-Agent");
    String_Copy(c->UserAgent, value != NULL ? value : "", sizeof(c->UserAgent));
    value = WebServer_RequestHeaderValue(c, "Connection");
    c->KeepAlive =
        server->KeepAliveOption && value != NULL && String_StartsWithNoCase(value, "Keep-Alive");
    return 1;
}

static int WebServer_PhaseRequestHeader(WebServer *server, Connection *c) {
    int32_t length = WebServer_FindHeaderEnd(c);
    if (length == 0)
        return 1;
    if (length < 0) {
        WebServer_ConnectionTrace(server, c, "Header too large");
        return 0;
    }
    char block[WEBSERVER_HEADERLIMIT + 1];
    int32_t got = 0;
    DupStream_Read(c->Stream, block, length, &got);
    if (got != length) {
        WebServer_ConnectionTrace(server, c, "Bad stream reading request headers");
        return 0;
    }
    block[length] = 0;
    if (memchr(block, 0, (size_t)length) != NULL ||
        !WebServer_ParseRequest(server, c, block, length)) {
        WebServer_ConnectionTrace(server, c, "Malformed request headers");
        return 0;
    }
    if (WebServer_IsDumping()) {
        WebServer_ConnectionPrint(server, c, "Method [%s]", c->Method);
        WebServer_ConnectionPrint(server, c, "URL [%s] [%s]", c->Target, c->Path);
        WebServer_ConnectionPrint(server, c, "Query (%lld) [%s]", (long long)c->RequestLength,
                                  c->Query != NULL ? c->Query : "");
        WebServer_ConnectionPrint(server, c, "User Agent [%s]", c->UserAgent);
        WebServer_ConnectionPrint(server, c, "Version [%s]", c->Version);
        WebServer_ConnectionPrint(server, c, "Persistent [%s]", c->KeepAlive ? "True" : "False");
        WebServer_ClearHeaders(c->RequestHeaders);
        WebGet_HeadersToDictionary(block, c->RequestHeaders);
        WebServer_DumpHeaders(c, c->RequestHeaders, "---- Header In Begin ----", NULL);
    }
    if (server->RequestHeaderFunction != NULL)
        server->RequestHeaderFunction(server, c, server->RequestHeaderContext);
    WebServer_SetPhase(
        c, c->RequestLength > 0 ? WEBSERVER_PHASE_REQUESTBODY : WEBSERVER_PHASE_RESPONSEHEADER);
    return 1;
}

static int WebServer_PhaseRequestBody(WebServer *server, Connection *c) {
    int32_t readable = 0;
    DupStream_GetReadLength(c->Stream, &readable);
    if ((int64_t)readable > c->RequestLength - c->Received)
        readable = (int32_t)(c->RequestLength - c->Received);
    if (readable > 0) {
        if (server->RequestBodyFunction != NULL) {
            server->RequestBodyFunction(server, c, server->RequestBodyContext, readable);
        } else {
            // Nobody wants it: read it anyway so the next request starts
            // where it should.
            int32_t got = 0;
            if (!WebServer_ReadRequestBody(server, c, NULL, readable, &got))
                return 0;
        }
    }
    if (c->Received == c->RequestLength)
        WebServer_SetPhase(c, WEBSERVER_PHASE_RESPONSEHEADER);
    return 1;
}

static int WebServer_PhaseResponseHeader(WebServer *server, Connection *c) {
    c->ResponseUsed = 0;
    c->ResponseOverflow = 0;
    // The date changes once a second: formatted once for all its answers.
    int64_t second = server->Now >= 0 && server->Now < 1e15 ? (int64_t)server->Now : -1;
    if (second < 0 || second != server->DateSecond) {
        Time_Format(TIME_FORMAT_RFC1123, server->Date, sizeof(server->Date), server->Now);
        server->DateSecond = second;
    }
    const char *type = NULL;
    const char *subtype = NULL;
    MimeType_Lookup(c->Path, &type, &subtype);
    char value[WEBSERVER_LINESIZE];
    WebServer_PutHeader(c, "Server", WEBSERVER_SERVERNAME " (" WEBSERVER_SERVERVERSION ")");
    WebServer_PutHeader(c, "Date", server->Date);
    String_Print(value, sizeof(value), "%s/%s", type, subtype);
    WebServer_PutHeader(c, "Content-Type", value);
    int result = 0;
    if (server->ResponseHeaderFunction != NULL)
        result = server->ResponseHeaderFunction(server, c, server->ResponseHeaderContext);
    WebServer_SetPhase(c,
                       result == 1 ? WEBSERVER_PHASE_RESPONSEBODY : WEBSERVER_PHASE_RESPONSEFINISH);
    return 1;
}

static int WebServer_PhaseResponseBody(WebServer *server, Connection *c) {
    if (!WebServer_WriteHeader(c))
        return 0;
    // The body goes out in slices of a quarter of the write side, asked for
    // once the side has drained below one: every byte is then moved down in
    // the buffer at most once, where refilling a full side byte by byte
    // would move the whole megabyte for every socket write.
    int32_t waiting = 0;
    int32_t room = 0;
    DupStream_GetWriteLength(c->Stream, &waiting);
    DupStream_GetWriteSpace(c->Stream, &room);
    if (waiting >= WEBSERVER_BODYSLICE || room < 1)
        return 1;
    if (room > WEBSERVER_BODYSLICE)
        room = WEBSERVER_BODYSLICE;
    if (server->ResponseBodyFunction == NULL ||
        !server->ResponseBodyFunction(server, c, server->ResponseBodyContext, room))
        WebServer_SetPhase(c, WEBSERVER_PHASE_RESPONSEFINISH);
    return 1;
}

static int WebServer_PhaseResponseFinish(WebServer *server, Connection *c) {
    // A body shorter or longer than announced would put the next answer
    // on a kept connection out of step.
    if (c->ResponseLength >= 0 && c->Sent != c->ResponseLength) {
        WebServer_ConnectionTrace(server, c, "Response length mismatch [%lld:%lld]",
                                  (long long)c->Sent, (long long)c->ResponseLength);
        return 0;
    }
    if (!WebServer_WriteHeader(c))
        return 0;
    int32_t waiting = 0;
    DupStream_GetWriteLength(c->Stream, &waiting);
    if (waiting > 0)
        return 1;
    if (c->KeepAlive) {
        WebServer_ResetConnection(c);
        WebServer_SetPhase(c, WEBSERVER_PHASE_REQUESTHEADER);
        return 1;
    }
    if (AsyncSocket_IsSending(c->Socket))
        return 1;
    AsyncSocket_Shutdown(c->Socket);
    if (!AsyncSocket_IsConnected(c->Socket))
        return 0;
    WebServer_SetPhase(c, WEBSERVER_PHASE_LINGER);
    return 1;
}

static int WebServer_PhaseLinger(WebServer *server, Connection *c) {
    if (server->Now - server->LingerStamp >= WEBSERVER_LINGERSECONDS) {
        WebServer_ConnectionTrace(server, c, "Forcing connection close");
        AsyncSocket_Close(c->Socket);
    }
    return 1;
}

int WebServer_CloseConnection(WebServer *server, Connection *c, int32_t forced) {
    WEBSERVER_CHECK(server);
    CONNECTION_CHECK(c);
    if (c->Phase == WEBSERVER_PHASE_DONE)
        return 1;
    if (!forced && AsyncSocket_IsConnected(c->Socket)) {
        int32_t waiting = 0;
        DupStream_GetWriteLength(c->Stream, &waiting);
        if (waiting > 0 || AsyncSocket_IsSending(c->Socket))
            return 1;
    }
    WebServer_ConnectionTrace(server, c, "Close connection [Phase %s Elapsed %.1fs]",
                              WebServer_GetPhaseName(c->Phase), server->Now - c->ActivityTime);
    WebServer_SetPhase(c, WEBSERVER_PHASE_DONE);
    if (server->CloseFunction != NULL)
        server->CloseFunction(server, c, server->CloseContext);
    c->Closed = 1;
    WebServer_BindSocket(c, 0);
    AsyncSocket_Close(c->Socket);
    return 1;
}

static int WebServer_PhaseClose(WebServer *server, Connection *c) {
    return WebServer_CloseConnection(server, c, 0);
}

static int WebServer_PhaseDone(WebServer *server, Connection *c) {
    (void)server;
    (void)c;
    return 1;
}

typedef int (*WebServerPhaseWork)(WebServer *server, Connection *c);

static const WebServerPhaseWork WebServerPhaseTable[] = {
    NULL,
    WebServer_PhaseOpen,
    WebServer_PhaseRequestHeader,
    WebServer_PhaseRequestBody,
    WebServer_PhaseResponseHeader,
    WebServer_PhaseResponseBody,
    WebServer_PhaseResponseFinish,
    WebServer_PhaseLinger,
    WebServer_PhaseClose,
    WebServer_PhaseDone,
};

// Starts the socket loops the buffers call for; cheap when they run.
static void WebServer_Pump(Connection *c) {
    int32_t count = 0;
    DupStream_GetWriteLength(c->Stream, &count);
    if (count > 0)
        AsyncSocket_StartSend(c->Socket);
    DupStream_GetReadSpace(c->Stream, &count);
    if (count > 0)
        AsyncSocket_StartReceive(c->Socket);
}

// Whether the connection can only go on with bytes from the peer: a
// request not yet whole, or the wait for the peer's close.
static int WebServer_WaitsForInput(Connection *c) {
    int32_t readable = 0;
    switch (c->Phase) {
        case WEBSERVER_PHASE_REQUESTHEADER:
        case WEBSERVER_PHASE_LINGER:
            return 1;
        case WEBSERVER_PHASE_REQUESTBODY:
            DupStream_GetReadLength(c->Stream, &readable);
            return readable == 0;
        default:
            return 0;
    }
}

static int WebServer_StepConnection(WebServer *server, Connection *c) {
    int result = 1;
    // Read before the phases run: every byte the peer sent is in the
    // stream by then.
    int ended = Platform_InterlockedCompareExchange(&c->InputEnded, 1, 1) == 1;
    for (;;) {
        int32_t phase = c->Phase;
        if (phase < WEBSERVER_PHASE_CLOSE)
            WebServer_Pump(c);
        if (phase <= WEBSERVER_PHASE_UNKNOWN || phase > WEBSERVER_PHASE_DONE) {
            WebServer_ConnectionPrint(server, c, "Unknown state (%d)", phase);
            return 0;
        }
        result = WebServerPhaseTable[phase](server, c);
        if (result != 1 || c->Phase == phase)
            break;
    }
    if (result != 1)
        return result;
    if (c->Phase >= WEBSERVER_PHASE_CLOSE)
        return c->Phase == WEBSERVER_PHASE_CLOSE ? WebServer_PhaseClose(server, c) : 1;
    if (Platform_InterlockedCompareExchange(&c->CloseRequested, 0, 1) == 1 ||
        (ended && WebServer_WaitsForInput(c))) {
        WebServer_SetPhase(c, WEBSERVER_PHASE_CLOSE);
        return WebServer_PhaseClose(server, c);
    }
    double idle = server->Now - c->ActivityTime;
    if (server->IdleTimeout >= 1 && idle > server->IdleTimeout) {
        WebServer_ConnectionTrace(server, c, "Timeout [%.1f]", idle);
        WebServer_SetPhase(c, WEBSERVER_PHASE_CLOSE);
        return WebServer_PhaseClose(server, c);
    }
    return 1;
}

// ---------------------------------------------------------------------------
// Listening

static int WebServer_TryListen(WebServer *server) {
    WebServerListenSettings *wanted = &server->Requested;
    AsyncSocket_Close(server->Listener);
    if (!wanted->Enabled) {
        WebServer_Trace(server, "Listening (inbound) port disabled for connections");
        return 1;
    }
    uint32_t address = 0;
    if (wanted->Address[0] != 0)
        memcpy(&address, wanted->Address, sizeof(address));
    uint16_t port = (uint16_t)(wanted->Port < 0 ? 0 : wanted->Port);
    char text[32];
    WebServer_FormatAddress(text, sizeof(text), address, port);
    if (!AsyncSocket_Open(server->Listener)) {
        WebServer_Trace(server, "Unable to bind for listen (%s) [%d]", text,
                        AsyncSocket_GetError(server->Listener));
        return 0;
    }
    if (!AsyncSocket_Bind(server->Listener, &address, port)) {
        WebServer_Trace(server, "Unable to bind for listen (%s) [%d]", text,
                        AsyncSocket_GetError(server->Listener));
        AsyncSocket_Close(server->Listener);
        return 0;
    }
    if (!AsyncSocket_Listen(server->Listener)) {
        WebServer_Trace(server, "Unable to listen (%s) [%d]", text,
                        AsyncSocket_GetError(server->Listener));
        AsyncSocket_Close(server->Listener);
        return 0;
    }
    uint16_t localPort = 0;
    AsyncSocket_GetLocalAddress(server->Listener, &address, &localPort);
    WebServer_FormatAddress(text, sizeof(text), address, localPort);
    WebServer_Trace(server, "Listening for incoming connections (%s)", text);
    return 1;
}

int WebServer_ProcessOnce(WebServer *server) {
    WEBSERVER_CHECK(server);
    // Taken first: a wake after this point makes another pass.
    Thread_TakeWake(&server->WakePending);
    CriticalSection_Enter(server->ListLock);
    server->Now = Time_GetCurrent();
    CriticalSection_Leave(server->ListLock);
    int listened = 0;
    // A listener lost to an error is listened again as a failed listen is.
    int lost = server->Applied.Enabled && !AsyncSocket_IsOpen(server->Listener);
    if ((lost || memcmp(&server->Requested, &server->Applied, sizeof(server->Requested)) != 0) &&
        (server->ListenAttempts == 0 || server->LastAttempt == 0 ||
         server->Now - server->LastAttempt > WEBSERVER_LISTENRETRYSECONDS)) {
        server->ListenAttempts++;
        server->LastAttempt = server->Now;
        if (WebServer_TryListen(server)) {
            server->Applied = server->Requested;
            listened = server->Applied.Enabled;
        }
    }
    // Also restarts accepting after its pause for want of descriptors.
    if (server->Applied.Enabled && AsyncSocket_IsOpen(server->Listener) &&
        !AsyncSocket_IsAccepting(server->Listener))
        AsyncSocket_Accept(server->Listener);
    if (listened && server->ListenFunction != NULL) {
        uint32_t address = 0;
        uint16_t port = 0;
        AsyncSocket_GetLocalAddress(server->Listener, &address, &port);
        server->ListenFunction(server, server->ListenContext, &address, port);
    }
    int sweep = server->Now - server->SweepTime >= WEBSERVER_SWEEPSECONDS ||
                server->Now < server->SweepTime;
    if (sweep)
        server->SweepTime = server->Now;
    CriticalSection_Enter(server->ListLock);
    for (Connection *c = server->First; c != NULL;) {
        Connection *next = c->Next;
        // A connection that waits for its peer and heard nothing since its
        // last step would only find the same: it waits for the sweep, so a
        // pass costs the connections that moved, not all of them.
        int ready = __atomic_exchange_n(&c->Ready, 0, __ATOMIC_ACQ_REL);
        int waits = c->Phase == WEBSERVER_PHASE_REQUESTHEADER || c->Phase == WEBSERVER_PHASE_LINGER;
        if (c->Closed) {
            WebServer_DeleteConnection(server, &c);
        } else if ((ready || sweep || !waits) && !WebServer_StepConnection(server, c)) {
            c->Large = 1;  // dropped for a fault: its buffers may hold anything
            WebServer_CloseConnection(server, c, 1);
            WebServer_DeleteConnection(server, &c);
        }
        c = next;
    }
    CriticalSection_Leave(server->ListLock);
    return 1;
}

int WebServer_Process(WebServer *server) {
    return WebServer_ProcessOnce(server);
}

// ---------------------------------------------------------------------------
// Life and settings

static int WebServer_Destroy(void **handle, uint32_t memoryFlags) {
    CLASS_CHECK_HANDLE(handle, WEBSERVER_MAGIC);
    WebServer *server = (WebServer *)*handle;
    WebServer_Stop(server);
    WebServer_FreeSpares(server);
    AsyncSocket_Delete(&server->Listener);
    CriticalSection_Delete(&server->ListLock);
    return Class_End(handle, sizeof(WebServer), memoryFlags, __FILE__, __LINE__);
}

int WebServer_Create(WebServer **out) {
    CLASS_CHECK_OUT(out);
    WebServer *server = (WebServer *)MEMORY_ALLOC(sizeof(WebServer), MEMORY_HEAP);
    Class_Begin(server, WEBSERVER_MAGIC, WebServer_Destroy);
    Trace_SetDefaults(&server->Trace, "WebServer", server);
    WebServer_Init(server);
    *out = server;
    return 1;
}

int WebServer_Init(WebServer *server) {
    WEBSERVER_CHECK(server);
    WebServer_InitDefaultDocument(server);
    // Local use only: nothing listens beyond this machine unless asked.
    uint32_t loopback = WEBSERVER_LOOPBACK;
    memcpy(server->Requested.Address, &loopback, sizeof(loopback));
    server->Requested.Port = WEBSERVER_DEFAULTPORT;
    server->Requested.Enabled = 1;
    server->IdleTimeout = WEBSERVER_IDLETIMEOUT;
    server->ConnectionLimit = WEBSERVER_CONNECTIONLIMIT;
    server->DateSecond = -1;
    server->First = NULL;
    server->Last = NULL;
    server->Count = 0;
    if (server->ListLock == NULL)
        CriticalSection_Create(&server->ListLock);
    if (server->Listener == NULL)
        AsyncSocket_Create(&server->Listener);
    return 1;
}

int WebServer_Delete(WebServer **server) {
    CLASS_CHECK_HANDLE(server, WEBSERVER_MAGIC);
    Class_Release(server);
    return 1;
}

// A changed setting is tried at the next pass, not after the retry wait.
static void WebServer_ListenSettingsChanged(WebServer *server,
                                            const WebServerListenSettings *before) {
    if (memcmp(before, &server->Requested, sizeof(*before)) != 0)
        server->LastAttempt = 0;
}

int WebServer_SetBindLoopback(WebServer *server) {
    WEBSERVER_CHECK(server);
    WebServerListenSettings before = server->Requested;
    uint32_t loopback = WEBSERVER_LOOPBACK;
    memcpy(server->Requested.Address, &loopback, sizeof(loopback));
    WebServer_ListenSettingsChanged(server, &before);
    return 1;
}

int WebServer_SetPort(WebServer *server, int32_t port) {
    WEBSERVER_CHECK(server);
    WebServerListenSettings before = server->Requested;
    server->Requested.Port = port;
    WebServer_ListenSettingsChanged(server, &before);
    return 1;
}

int WebServer_EnableListen(WebServer *server) {
    WEBSERVER_CHECK(server);
    WebServerListenSettings before = server->Requested;
    server->Requested.Enabled = 1;
    WebServer_ListenSettingsChanged(server, &before);
    return 1;
}

int WebServer_EnableKeepAlive(WebServer *server) {
    WEBSERVER_CHECK(server);
    server->KeepAliveOption = 1;
    return 1;
}

int WebServer_SetIdleTimeout(WebServer *server, int32_t seconds) {
    WEBSERVER_CHECK(server);
    server->IdleTimeout = seconds;
    return 1;
}

int WebServer_SetConnectionLimit(WebServer *server, int32_t count) {
    WEBSERVER_CHECK(server);
    CriticalSection_Enter(server->ListLock);  // accepts read it
    server->ConnectionLimit = count;
    CriticalSection_Leave(server->ListLock);
    return 1;
}

int WebServer_InitDefaultDocument(WebServer *server) {
    WEBSERVER_CHECK(server);
    String_Copy(server->DefaultDocument, WEBSERVER_DEFAULTDOCUMENT,
                sizeof(server->DefaultDocument));
    return 1;
}

int WebServer_SetPrintCallback(WebServer *server, void *context, WebServerPrintFunction function) {
    WEBSERVER_CHECK(server);
    server->PrintContext = context;
    server->PrintFunction = function;
    server->Trace.PrintFunction = function != NULL ? WebServer_TracePrint : Trace_DefaultPrint;
    server->Trace.PrintContext = function != NULL ? server : NULL;
    return 1;
}

int WebServer_GetTraceEnabled(WebServer *server, int32_t *flag) {
    WEBSERVER_CHECK(server);
    CLASS_CHECK_OUT(flag);
    *flag = (int32_t)server->Trace.Forced;
    return 1;
}

int WebServer_DisableThread(WebServer *server) {
    WEBSERVER_CHECK(server);
    return 1;  // the owner's loop is the only mode
}

#define WEBSERVER_SETTER(Name, Type)                                                     \
    int WebServer_Set##Name##Callback(WebServer *server, void *context, Type function) { \
        WEBSERVER_CHECK(server);                                                         \
        server->Name##Context = context;                                                 \
        server->Name##Function = function;                                               \
        return 1;                                                                        \
    }
WEBSERVER_SETTER(Open, WebServerOpenCallback)
WEBSERVER_SETTER(RequestHeader, WebServerRequestHeaderCallback)
WEBSERVER_SETTER(RequestBody, WebServerRequestBodyCallback)
WEBSERVER_SETTER(ResponseHeader, WebServerResponseHeaderCallback)
WEBSERVER_SETTER(ResponseBody, WebServerResponseBodyCallback)
WEBSERVER_SETTER(Close, WebServerCloseCallback)
WEBSERVER_SETTER(Listen, WebServerListenCallback)
#undef WEBSERVER_SETTER

int WebServer_Start(WebServer *server) {
    WEBSERVER_CHECK(server);
    if (server->Running)
        return 1;
    server->RunThread = Thread_GetCurrentId();
    server->StartTime = Time_GetCurrent();
    server->Running = 1;
    WebServer_Trace(server, "Running [%u]", server->RunThread);
    AsyncSocket_SetAcceptCallback(server->Listener, server, WebServer_Accept);
    return 1;
}

int WebServer_Stop(WebServer *server) {
    WEBSERVER_CHECK(server);
    if (!server->Running)
        return 1;
    // Cleared before the list lock: a running accept may be waiting for it.
    AsyncSocket_SetAcceptCallback(server->Listener, NULL, NULL);
    AsyncSocket_Close(server->Listener);
    memset(&server->Applied, 0, sizeof(server->Applied));
    server->ListenAttempts = 0;
    CriticalSection_Enter(server->ListLock);
    while (server->First != NULL) {
        Connection *c = server->First;
        c->Large = 1;
        WebServer_CloseConnection(server, c, 1);
        WebServer_DeleteConnection(server, &c);
    }
    CriticalSection_Leave(server->ListLock);
    WebServer_FreeSpares(server);
    server->Running = 0;
    char uptime[64];
    Time_FormatDuration(uptime, sizeof(uptime), Time_GetCurrent() - server->StartTime);
    WebServer_Trace(server, "Uptime - %s", uptime);
    return 1;
}

int WebServer_IsRunning(WebServer *server, int32_t *flag) {
    WEBSERVER_CHECK(server);
    CLASS_CHECK_OUT(flag);
    *flag = server->Running;
    return 1;
}

int WebServer_IsListening(WebServer *server) {
    WEBSERVER_CHECK(server);
    uint32_t address = 0;
    uint16_t port = 0;
    return AsyncSocket_IsOpen(server->Listener) &&
           AsyncSocket_GetLocalAddress(server->Listener, &address, &port) && port != 0;
}

int WebServer_GetListenAddress(WebServer *server, uint32_t *address) {
    WEBSERVER_CHECK(server);
    CLASS_CHECK_OUT(address);
    uint16_t port = 0;
    *address = 0;
    return AsyncSocket_GetLocalAddress(server->Listener, address, &port);
}

int WebServer_GetListenPort(WebServer *server, int32_t *port) {
    WEBSERVER_CHECK(server);
    CLASS_CHECK_OUT(port);
    uint32_t address = 0;
    uint16_t local = 0;
    *port = 0;
    if (!AsyncSocket_GetLocalAddress(server->Listener, &address, &local))
        return 0;
    *port = local;
    return 1;
}

int WebServer_Wake(WebServer *server) {
    WEBSERVER_CHECK(server);
    // One wake until the next pass takes it: a burst of completions costs
    // the run thread one signal.
    if (server->RunThread != 0)
        Thread_WakeOnce(&server->WakePending, server->RunThread);
    return 1;
}

int32_t WebServer_GetConnectionCount(WebServer *server) {
    WEBSERVER_CHECK(server);
    CriticalSection_Enter(server->ListLock);
    int32_t count = server->Count;
    CriticalSection_Leave(server->ListLock);
    return count;
}

// ---------------------------------------------------------------------------
// Per connection

int WebServer_GetRequestMethod(WebServer *server, Connection *connection, const char **text) {
    WEBSERVER_CHECK(server);
    CONNECTION_CHECK(connection);
    CLASS_CHECK_OUT(text);
    *text = connection->Method;
    return 1;
}

int WebServer_GetRequestPath(WebServer *server, Connection *connection, const char **text) {
    WEBSERVER_CHECK(server);
    CONNECTION_CHECK(connection);
    CLASS_CHECK_OUT(text);
    *text = connection->Path;
    return 1;
}

int WebServer_GetRequestHeader(WebServer *server, Connection *connection, const char *name,
                               char *buffer, int32_t size) {
    WEBSERVER_CHECK(server);
    CONNECTION_CHECK(connection);
    CLASS_CHECK_POINTER(name);
    if (size > 0)
        buffer[0] = 0;
    const char *value = WebServer_RequestHeaderValue(connection, name);
    if (value == NULL)
        return 0;
    String_Copy(buffer, value, size);
    return 1;
}

int WebServer_HasRequestRange(WebServer *server, Connection *connection) {
    WEBSERVER_CHECK(server);
    CONNECTION_CHECK(connection);
    return WebServer_RequestHeaderValue(connection, "Range") != NULL;
}

int WebServer_GetRequestRange(WebServer *server, Connection *connection, int64_t size,
                              int64_t *first, int64_t *last) {
    WEBSERVER_CHECK(server);
    CONNECTION_CHECK(connection);
    const char *value = WebServer_RequestHeaderValue(connection, "Range");
    return value != NULL ? WebServer_ParseRange(value, size, first, last) : 0;
}

int WebServer_GetConnectionSocket(WebServer *server, Connection *connection, AsyncSocket **socket) {
    WEBSERVER_CHECK(server);
    CONNECTION_CHECK(connection);
    CLASS_CHECK_OUT(socket);
    *socket = connection->Socket;
    return 1;
}

int WebServer_SetConnectionUserData(WebServer *server, Connection *connection, void *data) {
    WEBSERVER_CHECK(server);
    CONNECTION_CHECK(connection);
    connection->UserData = data;
    return 1;
}

int WebServer_GetConnectionUserData(WebServer *server, Connection *connection, void **data) {
    WEBSERVER_CHECK(server);
    CONNECTION_CHECK(connection);
    CLASS_CHECK_OUT(data);
    *data = connection->UserData;
    return 1;
}

int WebServer_GetConnectionPhase(WebServer *server, Connection *connection, int32_t *phase) {
    WEBSERVER_CHECK(server);
    CONNECTION_CHECK(connection);
    CLASS_CHECK_OUT(phase);
    *phase = connection->Phase;
    return 1;
}

int WebServer_SetResponse(WebServer *server, Connection *connection, int32_t status,
                          int64_t contentLength) {
    WEBSERVER_CHECK(server);
    CONNECTION_CHECK(connection);
    connection->Status = status;
    connection->ResponseLength = contentLength < 0 ? -1 : contentLength;
    return 1;
}

int WebServer_SetResponseHeader(WebServer *server, Connection *connection, const char *name,
                                const char *format, ...) {
    WEBSERVER_CHECK(server);
    CONNECTION_CHECK(connection);
    CLASS_CHECK_POINTER(name);
    CLASS_CHECK_POINTER(format);
    if (connection->HeaderWritten)
        return 0;
    char value[WEBGET_HEADERSIZE];
    va_list arguments;
    va_start(arguments, format);
    String_PrintV(value, sizeof(value), format, arguments);
    va_end(arguments);
    return WebServer_PutHeader(connection, name, value);
}

static int WebServer_SetDateHeader(Connection *c, const char *name, double time) {
    char date[64];
    if (c->HeaderWritten || !Time_Format(TIME_FORMAT_RFC1123, date, sizeof(date), time))
        return 0;
    return WebServer_PutHeader(c, name, date);
}

int WebServer_SetResponseLastModified(WebServer *server, Connection *connection, double time) {
    WEBSERVER_CHECK(server);
    CONNECTION_CHECK(connection);
    return WebServer_SetDateHeader(connection, "Last-Modified", time);
}

int WebServer_SetResponseExpires(WebServer *server, Connection *connection, double time) {
    WEBSERVER_CHECK(server);
    CONNECTION_CHECK(connection);
    return WebServer_SetDateHeader(connection, "Expires", time);
}

int WebServer_ReadRequestBody(WebServer *server, Connection *connection, void *buffer, int32_t size,
                              int32_t *got) {
    WEBSERVER_CHECK(server);
    CONNECTION_CHECK(connection);
    CLASS_CHECK_OUT(got);
    *got = 0;
    int64_t wanted = size;
    if (connection->RequestLength >= 0 && wanted > connection->RequestLength - connection->Received)
        wanted = connection->RequestLength - connection->Received;
    if (wanted <= 0)
        return 1;
    if (!DupStream_Read(connection->Stream, buffer, (int32_t)wanted, got)) {
        WebServer_ConnectionPrint(server, connection, "Failed reading from stream");
        return 0;
    }
    connection->Received += *got;
    connection->ActivityTime = server->Now;
    __atomic_store_n(&connection->Ready, 1, __ATOMIC_RELEASE);
    WebServer_Wake(server);
    return 1;
}

int WebServer_WriteResponseBody(WebServer *server, Connection *connection, const void *data,
                                int32_t size, int32_t *put) {
    WEBSERVER_CHECK(server);
    CONNECTION_CHECK(connection);
    CLASS_CHECK_OUT(put);
    *put = 0;
    if (!WebServer_WriteHeader(connection)) {
        WebServer_ConnectionPrint(server, connection, "Failed writing to stream");
        return 0;
    }
    int32_t room = 0;
    DupStream_GetWriteSpace(connection->Stream, &room);
    int32_t count = size < room ? size : room;
    if (count <= 0)
        return 1;
    if (!DupStream_Write(connection->Stream, data, count)) {
        WebServer_ConnectionPrint(server, connection, "Failed writing to stream");
        return 0;
    }
    *put = count;
    connection->Sent += count;
    connection->ActivityTime = server->Now;
    __atomic_store_n(&connection->Ready, 1, __ATOMIC_RELEASE);
    WebServer_Wake(server);
    return 1;
}
