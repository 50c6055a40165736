// devtoolsclient.cpp - framing, command ids and event routing of the DevTools
// pipe. The read buffer holds at most one unfinished message plus one read;
// whole messages are handled in place.
#include "browser/chromium/devtoolsclient.h"

#include <string.h>

#include "core/core.h"
#include "core/text.h"
#include "docs/json.h"

// Commands go out and messages come in over one non-blocking pipe pair, and this code matches the
// two. Send appends a command to Out and files a PendingCommand under its id, then Flush hands the
// bytes to the transport. OnReadable fills In, cuts it at the NUL bytes, parses each message and
// gives it to the pending command with its id or to the routes matching its method and session.
// Callbacks run in the middle of that work, so the Dispatching depth holds off nested reads and
// route compaction until the outer call is done. End sets Ended once; the read and write loops
// stop there and the pending commands complete as ended.
#define DEVTOOLS_READSIZE (256 * 1024)  // bytes one read asks for

// Compared byte for byte with the start of a message, so a frame event with leading blanks or
// another key order goes through the parser whole.
static const char FramePrefix[] = "{\"method\":\"Page.screencastFrame\"";
static const char DataKey[] = "\"data\":\"";

// Length counts the used bytes and Capacity the allocated ones. A NUL written after the content is
// not part of Length.
typedef struct ByteBuffer {
    char *Data;
    int32_t Length;
    int32_t Capacity;
} ByteBuffer;

// One sent command waiting for its reply. A NULL Callback keeps the entry, so the reply is still
// recognised by its id and then dropped.
typedef struct PendingCommand {
    int32_t Id;
    void *Context;
    DevToolsReplyFunction Callback;
} PendingCommand;

// Method and Session are held as copies, so the caller's strings need not outlive the route. With
// AnySession set, Session is empty and is not compared.
typedef struct EventRoute {
    char Session[DEVTOOLS_SESSIONSIZE];
    char Method[DEVTOOLS_METHODSIZE];
    int32_t AnySession;
    void *Context;
    DevToolsEventFunction Function;  // NULL: removed while dispatching
} EventRoute;

struct DevToolsClient {
    ClassHeader Class;  // only Magic
    DevToolsTransport Transport;
    ByteBuffer In;
    // Stays between the start of the unfinished message and In.Length, so a long message arriving
    // in many reads is searched once, not from its beginning after every read.
    int32_t Scanned;  // bytes of In already searched for a NUL
    ByteBuffer Out;
    int32_t OutHead;  // bytes of Out already written
    int32_t NextId;
    // Unordered: a finished entry is replaced by the last one, so look entries up by Id and never
    // keep an index across a callback.
    PendingCommand *Pending;
    int32_t PendingCount, PendingCapacity;
    EventRoute *Routes;
    int32_t RouteCount, RouteCapacity;
    // Above 0, removed routes keep their slot and OnReadable does not read, which leaves In and
    // Message untouched under a running callback.
    int32_t Dispatching;  // depth of callbacks running
    int32_t Ended;
    void *EndContext;
    DevToolsEndFunction EndFunction;
    JSON *Parser;
    Dictionary *Message;
    // Shared by replies and events that carry no object of their own, and not cleared between
    // them.
    Dictionary *Empty;   // params of an event without any
    ByteBuffer Scratch;  // a frame message without its data
};

// Grows by doubling from 4096: a need of 5000 gives 8192. On failure the buffer keeps its old data
// and capacity, so the caller may go on using it.
static int Buffer_Reserve(ByteBuffer *buffer, int64_t need) {
    if (need <= buffer->Capacity)
        return 1;
    // Keeps the doubling inside int32_t: the largest need let through, 1073741823, ends at a
    // capacity of 1073741824, which still fits the field.
    if (need > INT32_MAX / 2)
        return 0;
    int64_t capacity = buffer->Capacity > 0 ? buffer->Capacity : 4096;
    while (capacity < need) capacity *= 2;
    char *grown = (char *)MEMORY_ALLOC(capacity, MEMORY_HEAP);
    if (grown == NULL)
        return 0;
    // Only the used bytes move. Pointers into the old block are dead after this, so offsets are
    // what may be kept across an append.
    if (buffer->Length > 0)
        memcpy(grown, buffer->Data, (size_t)buffer->Length);
    if (buffer->Data != NULL)
        MEMORY_FREE(buffer->Data, buffer->Capacity, MEMORY_HEAP);
    buffer->Data = grown;
    buffer->Capacity = (int32_t)capacity;
    return 1;
}

// Reserves one byte more than it fills, so a caller can put a NUL at Data[Length] without another
// reserve.
static int Buffer_Append(ByteBuffer *buffer, const void *data, int32_t length) {
    if (!Buffer_Reserve(buffer, (int64_t)buffer->Length + length + 1))
        return 0;
    memcpy(buffer->Data + buffer->Length, data, (size_t)length);
    buffer->Length += length;
    return 1;
}

static int Buffer_AppendText(ByteBuffer *buffer, const char *text) {
    return Buffer_Append(buffer, text, String_Length(text));
}

static void Buffer_Free(ByteBuffer *buffer) {
    if (buffer->Data != NULL)
        MEMORY_FREE(buffer->Data, buffer->Capacity, MEMORY_HEAP);
    buffer->Data = NULL;
    buffer->Length = buffer->Capacity = 0;
}

// Appends text as a JSON string to a growing buffer.
static int Buffer_AppendJsonString(ByteBuffer *buffer, const char *text) {
    if (!Buffer_Append(buffer, "\"", 1))
        return 0;
    for (const char *p = text; *p != 0; p++) {
        unsigned char c = (unsigned char)*p;
        char escape[8];
        int32_t length = 1;
        escape[0] = (char)c;
        if (c == '"' || c == '\\') {
            escape[0] = '\\';
            escape[1] = (char)c;
            length = 2;
        } else if (c < 0x20) {
            length = String_Print(escape, sizeof(escape), "\\u%04x", c);
        }
        if (!Buffer_Append(buffer, escape, length))
            return 0;
    }
    return Buffer_Append(buffer, "\"", 1);
}

// Builds the quoted text in a buffer of its own first and copies it only when all of it fits, so a
// failure leaves out as it was.
int DevTools_AppendJsonString(char *out, int32_t size, const char *text) {
    CLASS_CHECK_POINTER(out);
    CLASS_CHECK_POINTER(text);
    // With no NUL inside size bytes, start equals size and the call fails before anything is
    // written.
    int32_t start = (int32_t)strnlen(out, (size_t)size);
    if (start >= size)
        return 0;
    ByteBuffer buffer = {NULL, 0, 0};
    // Strictly less, to leave room for the NUL: with size 8, out holding "ab" and text xyz, the
    // quoted text takes 5 bytes, 2 + 5 = 7 fits and the NUL lands at index 7.
    int ok = Buffer_AppendJsonString(&buffer, text) && start + buffer.Length < size;
    if (ok) {
        memcpy(out + start, buffer.Data, (size_t)buffer.Length);
        out[start + buffer.Length] = 0;
    }
    Buffer_Free(&buffer);
    return ok;
}

int DevToolsClient_Create(const DevToolsTransport *transport, DevToolsClient **out) {
    CLASS_CHECK_OUT(out);
    *out = NULL;
    CLASS_CHECK_POINTER(transport);
    if (transport->Write == NULL || transport->Read == NULL)
        return 0;
    DevToolsClient *client = (DevToolsClient *)MEMORY_ALLOC(sizeof(DevToolsClient), MEMORY_HEAP);
    if (client == NULL)
        return 0;
    // Set before anything can fail, because the failure path below goes through
    // DevToolsClient_Delete, which checks it.
    client->Class.Magic = DEVTOOLSCLIENT_MAGIC;
    client->Transport = *transport;
    client->NextId = 1;
    if (!Json_Create(&client->Parser) || !Dictionary_Create(&client->Message) ||
        !Dictionary_Create(&client->Empty)) {
        DevToolsClient_Delete(&client);
        return 0;
    }
    *out = client;
    return 1;
}

// Takes the pending list out of the client and completes each as ended.
static void Client_CompletePendingAsEnded(DevToolsClient *client) {
    PendingCommand *pending = client->Pending;
    int32_t count = client->PendingCount;
    int32_t capacity = client->PendingCapacity;
    // Detached before the first callback runs: a callback that sends would otherwise append to, or
    // reallocate, the array being walked here.
    client->Pending = NULL;
    client->PendingCount = client->PendingCapacity = 0;
    // Counts as dispatching, so a callback removing routes only marks them and one calling
    // OnReadable gets no nested read.
    client->Dispatching++;
    for (int32_t i = 0; i < count; i++) {
        if (pending[i].Callback == NULL)
            continue;
        DevToolsReply reply = {pending[i].Id, NULL, NULL, 0, 1};
        pending[i].Callback(pending[i].Context, &reply);
    }
    client->Dispatching--;
    if (pending != NULL)
        MEMORY_FREE(pending, capacity * (int32_t)sizeof(PendingCommand), MEMORY_HEAP);
}

int DevToolsClient_Delete(DevToolsClient **handle) {
    CLASS_CHECK_POINTER(handle);
    DevToolsClient *client = *handle;
    if (client == NULL)
        return 1;
    CLASS_CHECK(client, DEVTOOLSCLIENT_MAGIC);
    // A delete from inside a callback would free the client while the frames below it on the stack
    // still use it.
    CORE_ASSERT(client->Dispatching == 0, "DevTools client deleted from its own callback\n");
    Client_CompletePendingAsEnded(client);
    // Sends from those callbacks were queued into the same list.
    if (client->Pending != NULL)
        MEMORY_FREE(client->Pending, client->PendingCapacity * (int32_t)sizeof(PendingCommand),
                    MEMORY_HEAP);
    if (client->Routes != NULL)
        MEMORY_FREE(client->Routes, client->RouteCapacity * (int32_t)sizeof(EventRoute),
                    MEMORY_HEAP);
    Buffer_Free(&client->In);
    Buffer_Free(&client->Out);
    Buffer_Free(&client->Scratch);
    Json_Delete(&client->Parser);
    Dictionary_Delete(&client->Message);
    Dictionary_Delete(&client->Empty);
    client->Class.Magic = 0;
    MEMORY_FREE(client, sizeof(DevToolsClient), MEMORY_HEAP);
    *handle = NULL;
    return 1;
}

// There is a single end callback, and a second call replaces the first. Set after the client has
// ended, it is not run, since End returns early from then on.
int DevToolsClient_SetEndCallback(DevToolsClient *client, void *context,
                                  DevToolsEndFunction function) {
    CLASS_CHECK(client, DEVTOOLSCLIENT_MAGIC);
    client->EndContext = context;
    client->EndFunction = function;
    return 1;
}

int DevToolsClient_End(DevToolsClient *client, const char *reason) {
    CLASS_CHECK(client, DEVTOOLSCLIENT_MAGIC);
    if (client->Ended)
        return 1;
    // Set before any callback runs: a send from one of them is then refused, and a nested End
    // returns at once, which keeps the end callback to one run.
    client->Ended = 1;
    Debug_Printf("DevTools: the browser ended (%s)\n", reason != NULL ? reason : "");
    // Commands complete before the end callback, so the owner hears of the end when each command's
    // own callback has already been told.
    Client_CompletePendingAsEnded(client);
    if (client->EndFunction != NULL) {
        client->Dispatching++;
        client->EndFunction(client->EndContext, reason != NULL ? reason : "");
        client->Dispatching--;
    }
    return 1;
}

int DevToolsClient_IsEnded(DevToolsClient *client) {
    CLASS_CHECK(client, DEVTOOLSCLIENT_MAGIC);
    return client->Ended;
}

int DevToolsClient_HasQueuedWrites(DevToolsClient *client) {
    CLASS_CHECK(client, DEVTOOLSCLIENT_MAGIC);
    return client->Out.Length > client->OutHead;
}

// Writes until Out is empty or the pipe takes no more. The answer 1 therefore does not mean that
// everything is written; HasQueuedWrites tells that.
int DevToolsClient_Flush(DevToolsClient *client) {
    CLASS_CHECK(client, DEVTOOLSCLIENT_MAGIC);
    if (client->Ended)
        return 0;
    while (client->OutHead < client->Out.Length) {
        int32_t written = 0;
        if (!client->Transport.Write(client->Transport.Context, client->Out.Data + client->OutHead,
                                     client->Out.Length - client->OutHead, &written)) {
            // The pending callbacks and the end callback run inside this call, so a caller of
            // Flush or Send must expect them before it returns.
            DevToolsClient_End(client, "the pipe broke");
            return 0;
        }
        // The pipe is full. The rest stays queued from OutHead on, for a later flush.
        if (written <= 0)
            break;
        client->OutHead += written;
    }
    if (client->OutHead == client->Out.Length) {
        client->Out.Length = client->OutHead = 0;
    } else if (client->OutHead > client->Out.Length / 2) {
        // Moves the rest to the front only when more than half is written, so the move is smaller
        // than what was already sent. With Length 100 and OutHead 60, 40 bytes move and Length
        // becomes 40; with OutHead 40 nothing moves yet.
        memmove(client->Out.Data, client->Out.Data + client->OutHead,
                (size_t)(client->Out.Length - client->OutHead));
        client->Out.Length -= client->OutHead;
        client->OutHead = 0;
    }
    return 1;
}

// Queues the whole message or nothing, then tries to write it. params is pasted in as it stands,
// so it must be valid JSON text, while method and session are quoted and escaped here.
int DevToolsClient_Send(DevToolsClient *client, const char *session, const char *method,
                        const char *params, void *context, DevToolsReplyFunction callback,
                        int32_t *id) {
    CLASS_CHECK(client, DEVTOOLSCLIENT_MAGIC);
    CLASS_CHECK_POINTER(method);
    if (id != NULL)
        *id = 0;
    if (client->Ended)
        return 0;
    // Room for the entry is made before any byte is queued. If it failed afterwards, a command
    // could go out whose reply nobody waits for.
    if (client->PendingCount == client->PendingCapacity) {
        int32_t capacity = client->PendingCapacity ? client->PendingCapacity * 2 : 16;
        PendingCommand *grown =
            (PendingCommand *)MEMORY_ALLOC(capacity * (int32_t)sizeof(PendingCommand), MEMORY_HEAP);
        if (grown == NULL)
            return 0;
        if (client->PendingCount > 0)
            memcpy(grown, client->Pending, (size_t)client->PendingCount * sizeof(PendingCommand));
        if (client->Pending != NULL)
            MEMORY_FREE(client->Pending, client->PendingCapacity * (int32_t)sizeof(PendingCommand),
                        MEMORY_HEAP);
        client->Pending = grown;
        client->PendingCapacity = capacity;
    }
    int32_t number = client->NextId;
    // Wraps from INT32_MAX to 1, so ids stay positive and 0 remains free to mean that no command
    // was sent.
    client->NextId = client->NextId == INT32_MAX ? 1 : client->NextId + 1;
    char head[32];
    String_Print(head, sizeof(head), "{\"id\":%d,\"method\":", number);
    // Remembers where this message starts, so a failed append can drop its partial text without
    // touching earlier queued messages.
    int32_t mark = client->Out.Length;
    int ok = Buffer_AppendText(&client->Out, head) && Buffer_AppendJsonString(&client->Out, method);
    if (ok && params != NULL)
        ok = Buffer_AppendText(&client->Out, ",\"params\":") &&
             Buffer_AppendText(&client->Out, params);
    if (ok && session != NULL && session[0] != 0)
        ok = Buffer_AppendText(&client->Out, ",\"sessionId\":") &&
             Buffer_AppendJsonString(&client->Out, session);
    if (ok)
        ok = Buffer_Append(&client->Out, "}", 2);  // with the NUL that ends the message
    if (!ok) {
        client->Out.Length = mark;
        return 0;
    }
    // The entry and *id are in place before the flush: if the pipe breaks there, End completes
    // this command as well. Send still returns 1 then, and the callback has already run with Ended
    // set.
    PendingCommand *entry = &client->Pending[client->PendingCount++];
    entry->Id = number;
    entry->Context = context;
    entry->Callback = callback;
    if (id != NULL)
        *id = number;
    DevToolsClient_Flush(client);
    return 1;
}

// Entries are only muted, not taken out, so they still count in GetPendingCount until their
// replies arrive.
int DevToolsClient_ForgetContext(DevToolsClient *client, void *context) {
    CLASS_CHECK(client, DEVTOOLSCLIENT_MAGIC);
    for (int32_t i = 0; i < client->PendingCount; i++)
        if (client->Pending[i].Context == context)
            client->Pending[i].Callback = NULL;
    return 1;
}

// Commands without a callback, forgotten ones included, are passed over and stay silent.
int DevToolsClient_HandOverContext(DevToolsClient *client, void *context, void *newContext,
                                   DevToolsReplyFunction newCallback) {
    CLASS_CHECK(client, DEVTOOLSCLIENT_MAGIC);
    for (int32_t i = 0; i < client->PendingCount; i++)
        if (client->Pending[i].Context == context && client->Pending[i].Callback != NULL) {
            client->Pending[i].Context = newContext;
            client->Pending[i].Callback = newCallback;
        }
    return 1;
}

int DevToolsClient_GetPendingCount(DevToolsClient *client, int32_t *count) {
    CLASS_CHECK(client, DEVTOOLSCLIENT_MAGIC);
    CLASS_CHECK_OUT(count);
    *count = client->PendingCount;
    return 1;
}

// Tells whether a route was added with exactly these values; it is not the test for an incoming
// event. A NULL session finds only any-session routes and "" only those of the browser's own
// session, so the two are separate keys.
static int Route_Matches(const EventRoute *route, const char *session, const char *method,
                         void *context, DevToolsEventFunction function) {
    if (route->Function != function || route->Context != context)
        return 0;
    if (strcmp(route->Method, method) != 0)
        return 0;
    if (session == NULL)
        return route->AnySession;
    return !route->AnySession && strcmp(route->Session, session) == 0;
}

int DevToolsClient_AddRoute(DevToolsClient *client, const char *session, const char *method,
                            void *context, DevToolsEventFunction function) {
    CLASS_CHECK(client, DEVTOOLSCLIENT_MAGIC);
    CLASS_CHECK_POINTER(method);
    CLASS_CHECK_POINTER(function);
    // Refused instead of cut short, since a shortened name would match other events or none. The
    // longest method has 95 characters, the longest session id 63.
    if (String_Length(method) >= DEVTOOLS_METHODSIZE ||
        (session != NULL && String_Length(session) >= DEVTOOLS_SESSIONSIZE))
        return 0;
    // Slots marked as removed have a NULL Function and cannot match here, so a route removed and
    // added again inside a callback gets a new slot.
    for (int32_t i = 0; i < client->RouteCount; i++)
        if (Route_Matches(&client->Routes[i], session, method, context, function))
            return 1;
    if (client->RouteCount == client->RouteCapacity) {
        int32_t capacity = client->RouteCapacity ? client->RouteCapacity * 2 : 16;
        EventRoute *grown =
            (EventRoute *)MEMORY_ALLOC(capacity * (int32_t)sizeof(EventRoute), MEMORY_HEAP);
        if (grown == NULL)
            return 0;
        if (client->RouteCount > 0)
            memcpy(grown, client->Routes, (size_t)client->RouteCount * sizeof(EventRoute));
        if (client->Routes != NULL)
            MEMORY_FREE(client->Routes, client->RouteCapacity * (int32_t)sizeof(EventRoute),
                        MEMORY_HEAP);
        client->Routes = grown;
        client->RouteCapacity = capacity;
    }
    EventRoute *route = &client->Routes[client->RouteCount++];
    // Clears what an earlier, compacted route may have left in this slot.
    memset(route, 0, sizeof(*route));
    String_Copy(route->Method, method, sizeof(route->Method));
    route->AnySession = session == NULL;
    String_Copy(route->Session, session != NULL ? session : "", sizeof(route->Session));
    route->Context = context;
    route->Function = function;
    return 1;
}

// Drops removed routes, only while no dispatch walks the list.
static void Client_CompactRoutes(DevToolsClient *client) {
    if (client->Dispatching > 0)
        return;
    // Survivors slide down in their old order, so the order in which routes are called does not
    // change.
    int32_t kept = 0;
    for (int32_t i = 0; i < client->RouteCount; i++)
        if (client->Routes[i].Function != NULL)
            client->Routes[kept++] = client->Routes[i];
    client->RouteCount = kept;
}

// During a dispatch the route is only marked, which keeps the indexes of the running event loop
// valid; it is skipped from that moment on.
int DevToolsClient_RemoveRoute(DevToolsClient *client, const char *session, const char *method,
                               void *context, DevToolsEventFunction function) {
    CLASS_CHECK(client, DEVTOOLSCLIENT_MAGIC);
    CLASS_CHECK_POINTER(method);
    for (int32_t i = 0; i < client->RouteCount; i++)
        if (client->Routes[i].Function != NULL &&
            Route_Matches(&client->Routes[i], session, method, context, function))
            client->Routes[i].Function = NULL;
    Client_CompactRoutes(client);
    return 1;
}

int DevToolsClient_RemoveRoutes(DevToolsClient *client, void *context) {
    CLASS_CHECK(client, DEVTOOLSCLIENT_MAGIC);
    for (int32_t i = 0; i < client->RouteCount; i++)
        if (client->Routes[i].Context == context)
            client->Routes[i].Function = NULL;
    Client_CompactRoutes(client);
    return 1;
}

// Finds the command by id, takes it off the list and runs its callback. An "error" object wins
// over a "result"; with neither, the callback gets the empty dictionary, so a NULL Result means an
// error or the end.
static void Client_HandleReply(DevToolsClient *client, Dictionary *root, int32_t id) {
    int32_t index = -1;
    for (int32_t i = 0; i < client->PendingCount; i++)
        if (client->Pending[i].Id == id) {
            index = i;
            break;
        }
    if (index < 0)
        return;  // a command we never sent
    // Copied and removed before the callback runs, because the callback may send and so grow or
    // move the list. The last entry fills the gap: with five pending and index 1, entry 4 moves to
    // 1 and four remain.
    PendingCommand entry = client->Pending[index];
    client->Pending[index] = client->Pending[--client->PendingCount];
    if (entry.Callback == NULL)
        return;
    DevToolsReply reply = {id, NULL, NULL, 0, 0};
    Dictionary *error = NULL;
    if (Dictionary_GetDictionary(root, "error", &error)) {
        const char *message = NULL;
        // Never left NULL for an error, because a set ErrorMessage is how the callback tells an
        // error from success.
        if (!Dictionary_GetStringPtr(error, "message", &message) || message == NULL)
            message = "";
        reply.ErrorMessage = message;
        Dictionary_GetInt32(error, "code", &reply.ErrorCode);
    } else if (!Dictionary_GetDictionary(root, "result", &reply.Result)) {
        reply.Result = client->Empty;
    }
    entry.Callback(entry.Context, &reply);
}

// Builds one event and calls each matching route in the order of adding. Its strings and Params
// belong to the parsed message and are gone once HandleMessage clears it, so a callback must copy
// what it keeps.
static void Client_HandleEvent(DevToolsClient *client, Dictionary *root, const char *method,
                               const char *data, int32_t dataLength) {
    const char *session = NULL;
    if (!Dictionary_GetStringPtr(root, "sessionId", &session) || session == NULL)
        session = "";
    DevToolsEvent event = {session, method, NULL, data, dataLength};
    if (!Dictionary_GetDictionary(root, "params", &event.Params))
        event.Params = client->Empty;
    // A frame that SplitFrame did not take still has its data in params. Pointing Data there gives
    // callbacks the same view on both ways.
    if (data == NULL && strcmp(method, "Page.screencastFrame") == 0 &&
        Dictionary_GetStringPtr(event.Params, "data", &event.Data) && event.Data != NULL)
        event.DataLength = String_Length(event.Data);
    // Routes added by a callback wait for the next event.
    int32_t count = client->RouteCount;
    // A callback can end the client, and the remaining routes are then not called. count stays
    // valid because OnReadable holds Dispatching above 0, so no compaction shortens the list
    // meanwhile.
    for (int32_t i = 0; i < count && !client->Ended; i++) {
        // Looked up anew in each round: the previous callback may have added a route and replaced
        // the array.
        EventRoute *route = &client->Routes[i];
        if (route->Function == NULL || strcmp(route->Method, method) != 0)
            continue;
        if (!route->AnySession && strcmp(route->Session, session) != 0)
            continue;
        DevToolsEventFunction function = route->Function;
        void *context = route->Context;
        function(context, &event);  // may grow (move) the route list
    }
}

// A frame event's Base64 data stays in place: the rest of the message is
// copied to Scratch for the parser. 0 when the message has another form.
static int Client_SplitFrame(DevToolsClient *client, char *text, int32_t length, char **data,
                             int32_t *dataLength) {
    int32_t prefix = (int32_t)sizeof(FramePrefix) - 1;
    if (length < prefix || memcmp(text, FramePrefix, (size_t)prefix) != 0)
        return 0;
    const void *found = NULL;
    if (!Memory_Find(text, length, DataKey, (int32_t)sizeof(DataKey) - 1, &found) || found == NULL)
        return 0;
    // Offset of the first data byte. In {"method":"Page.screencastFrame","params":{"data":"QUJD"}}
    // the key is at 43 and 8 bytes long, so start is 51, the closing quote is at 55 and the data
    // length is 4.
    int32_t start = (int32_t)((const char *)found - text) + (int32_t)sizeof(DataKey) - 1;
    const void *quote = NULL;
    if (!Memory_FindByte(text + start, length - start, '"', &quote) || quote == NULL)
        return 0;
    int32_t end = (int32_t)((const char *)quote - text);
    const void *escape = NULL;
    if (Memory_FindByte(text + start, end - start, '\\', &escape) && escape != NULL)
        return 0;  // an escaped data text takes the parser's way
    client->Scratch.Length = 0;
    // Copies up to and including the opening quote, then from the closing quote on, so the parser
    // sees the same object with "data":"". If memory runs out, text is still unchanged and the
    // whole message can be parsed.
    if (!Buffer_Append(&client->Scratch, text, start) ||
        !Buffer_Append(&client->Scratch, text + end, length - end))
        return 0;
    client->Scratch.Data[client->Scratch.Length] = 0;
    // Overwrites the closing quote to end the data. It must come after the copy, which needs that
    // quote.
    text[end] = 0;
    *data = text + start;
    *dataLength = end - start;
    return 1;
}

// One whole message, text[length] is its NUL.
static void Client_HandleMessage(DevToolsClient *client, char *text, int32_t length) {
    int32_t skip = 0;
    while (skip < length &&
           (text[skip] == ' ' || text[skip] == '\t' || text[skip] == '\r' || text[skip] == '\n'))
        skip++;
    if (skip == length)
        return;  // an empty message carries nothing
    // Checked before parsing, so that a message starting with an array, a number or plain text
    // ends the client.
    if (text[skip] != '{') {
        DevToolsClient_End(client, "a message is not a JSON object");
        return;
    }
    char *data = NULL;
    int32_t dataLength = 0;
    const char *parse = text;
    int32_t parseLength = length;
    // From here the parser works on Scratch while data points into In; the frame's large text is
    // neither parsed nor copied.
    if (Client_SplitFrame(client, text, length, &data, &dataLength)) {
        parse = client->Scratch.Data;
        parseLength = client->Scratch.Length;
    }
    Dictionary_Clear(client->Message);
    Json_SetDictionary(client->Parser, client->Message);
    if (!Json_ParseBuffer(client->Parser, parse, parseLength)) {
        DevToolsClient_End(client, "a message is not valid JSON");
        return;
    }
    Dictionary *root = NULL;
    Dictionary_Unwrap(client->Message, &root);
    int32_t id = 0;
    const char *method = NULL;
    // An id marks a reply, so it is looked at first. Without one the method makes it an event, and
    // a message with neither is ignored.
    if (Dictionary_GetInt32(root, "id", &id)) {
        Client_HandleReply(client, root, id);
    } else if (Dictionary_GetStringPtr(root, "method", &method) && method != NULL) {
        Client_HandleEvent(client, root, method, data, dataLength);
    }
    // Ends the life of the strings and dictionaries the callbacks were given.
    Dictionary_Clear(client->Message);
}

// Handles every whole message in In, then keeps the unfinished rest.
static void Client_DispatchBuffered(DevToolsClient *client) {
    // Offset where the current message begins; everything before it has been handled. Offsets into
    // In.Data stay good across callbacks, because a nested OnReadable returns before it could grow
    // the buffer.
    int32_t start = 0;
    while (!client->Ended) {
        const void *found = NULL;
        if (!Memory_FindByte(client->In.Data + client->Scanned, client->In.Length - client->Scanned,
                             0, &found) ||
            found == NULL) {
            // No NUL left: the next call starts its search behind the bytes seen so far.
            client->Scanned = client->In.Length;
            break;
        }
        int32_t end = (int32_t)((const char *)found - client->In.Data);
        client->Scanned = end + 1;
        if (end - start > DEVTOOLS_MAXMESSAGE) {
            DevToolsClient_End(client, "a message is larger than 64 MiB");
            break;
        }
        Client_HandleMessage(client, client->In.Data + start, end - start);
        start = end + 1;
    }
    // A client that ended drops the unread rest.
    if (client->Ended) {
        client->In.Length = client->Scanned = 0;
        return;
    }
    // Moves the unfinished rest to the front once per read, not once per message. With 6 bytes, a
    // NUL at index 3 and 2 bytes behind it, start is 4, and Length and Scanned both go from 6 to
    // 2.
    if (start > 0) {
        memmove(client->In.Data, client->In.Data + start, (size_t)(client->In.Length - start));
        client->In.Length -= start;
        client->Scanned -= start;
    }
    // An unfinished message is limited too; otherwise a stream without any NUL would let In grow
    // with every read.
    if (client->In.Length > DEVTOOLS_MAXMESSAGE)
        DevToolsClient_End(client, "a message is larger than 64 MiB");
}

int DevToolsClient_OnReadable(DevToolsClient *client) {
    CLASS_CHECK(client, DEVTOOLSCLIENT_MAGIC);
    if (client->Ended)
        return 0;
    if (client->Dispatching > 0)
        return 1;  // a callback's own turn of the loop: the outer call goes on
    // Held over the whole loop, so reads and callbacks together count as one dispatch.
    client->Dispatching++;
    while (!client->Ended) {
        // The spare byte beyond the read keeps room for a NUL behind the last byte read.
        if (!Buffer_Reserve(&client->In, (int64_t)client->In.Length + DEVTOOLS_READSIZE + 1)) {
            DevToolsClient_End(client, "out of memory");
            break;
        }
        int32_t got = 0;
        if (!client->Transport.Read(client->Transport.Context, client->In.Data + client->In.Length,
                                    DEVTOOLS_READSIZE, &got)) {
            DevToolsClient_End(client, "the pipe closed");
            break;
        }
        // Nothing waits any more. The loop drains the pipe before it returns instead of taking one
        // read per call.
        if (got <= 0)
            break;
        client->In.Length += got;
        Client_DispatchBuffered(client);
    }
    client->Dispatching--;
    // Only after the depth is lowered, since compaction does nothing above 0; routes removed by
    // the callbacks leave the list here.
    Client_CompactRoutes(client);
    // Retries bytes that the pipe refused earlier. It may itself find the pipe broken, so the
    // answer below reads Ended afterwards.
    if (!client->Ended)
        DevToolsClient_Flush(client);
    return !client->Ended;
}
