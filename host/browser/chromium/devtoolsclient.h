// devtoolsclient.h - the Chromium DevTools protocol over a pipe pair:
// messages are JSON objects, each ended by one NUL byte.
//
// Commands carry an id and a (callback, context) pair; every command's
// callback runs exactly once: with the reply's "result", with its "error",
// or with Ended set when the engine ended first. Events route by (session,
// method); the browser's own session is "". Nothing here ever waits: writes
// that do not fit the pipe are queued and flushed at the next send, read or
// DevToolsClient_Flush; reads take what is there.
//
// The engine ends (once, with a log line and the end callback) when the
// transport reports the pipe closed or broken, a message grows past
// DEVTOOLS_MAXMESSAGE bytes, a message is not a JSON object, or the owner
// calls DevToolsClient_End (child exit, crash). After that sends answer 0
// and no callback runs for them.
//
// "Page.screencastFrame" events keep their "data" out of the parsed
// params: the event's Data points at the Base64 text in the read buffer,
// NUL-terminated, valid during the callback only.
//
// Callbacks may send, add and remove routes and end the client, but never
// delete it. Owner: the runtime. Threads: the main thread only.
#pragma once

#include <stdint.h>

#include "core/dictionary.h"

#define DEVTOOLSCLIENT_MAGIC 0x6d3ac0f1u
#define DEVTOOLS_MAXMESSAGE (64 * 1024 * 1024)  // bytes of one message, NUL excluded
#define DEVTOOLS_SESSIONSIZE 64                 // a session id with its NUL
#define DEVTOOLS_METHODSIZE 96                  // a method name with its NUL

typedef struct DevToolsClient DevToolsClient;

// The pipe ends as the runtime opened them (non-blocking).
typedef struct DevToolsTransport {
    // Writes up to size bytes, *written may be less (0: the pipe is full).
    // 0 when the pipe broke.
    int (*Write)(void *context, const void *data, int32_t size, int32_t *written);
    // Reads up to size bytes, *got 0 when nothing waits. 0 when the pipe
    // ended or broke.
    int (*Read)(void *context, void *buffer, int32_t size, int32_t *got);
    void *Context;
} DevToolsTransport;

typedef struct DevToolsReply {
    int32_t Id;
    Dictionary *Result;        // the "result" object; NULL on error or end
    const char *ErrorMessage;  // the error's "message"; NULL on success or end
    int32_t ErrorCode;         // the error's "code"
    int32_t Ended;             // 1: the engine ended before the reply came
} DevToolsReply;

typedef struct DevToolsEvent {
    const char *SessionId;  // "" for the browser's own
    const char *Method;
    Dictionary *Params;  // never NULL (empty when the event had none)
    const char *Data;    // screencast frames only, else NULL
    int32_t DataLength;
} DevToolsEvent;

typedef void (*DevToolsReplyFunction)(void *context, const DevToolsReply *reply);
typedef void (*DevToolsEventFunction)(void *context, const DevToolsEvent *event);
typedef void (*DevToolsEndFunction)(void *context, const char *reason);

int DevToolsClient_Create(const DevToolsTransport *transport, DevToolsClient **out);
// Pending commands complete with Ended first (no end callback). Clears *client.
int DevToolsClient_Delete(DevToolsClient **client);
int DevToolsClient_SetEndCallback(DevToolsClient *client, void *context,
                                  DevToolsEndFunction function);

// Sends method with params (a JSON object's text; NULL sends none) on
// session (NULL or "": the browser). callback may be NULL (the reply is
// dropped). *id (optional) receives the command's id. 0 once ended.
int DevToolsClient_Send(DevToolsClient *client, const char *session, const char *method,
                        const char *params, void *context, DevToolsReplyFunction callback,
                        int32_t *id);
// Forgets the callbacks of pending commands with this context (an object
// going away); their replies are dropped.
int DevToolsClient_ForgetContext(DevToolsClient *client, void *context);
// Hands the pending commands of context to another (callback, context):
// an object going away whose replies still need an answer.
int DevToolsClient_HandOverContext(DevToolsClient *client, void *context, void *newContext,
                                   DevToolsReplyFunction newCallback);
int DevToolsClient_GetPendingCount(DevToolsClient *client, int32_t *count);

// Events of method on session (NULL: any session) go to function. Adding the
// same (session, method, context, function) twice keeps one route.
int DevToolsClient_AddRoute(DevToolsClient *client, const char *session, const char *method,
                            void *context, DevToolsEventFunction function);
int DevToolsClient_RemoveRoute(DevToolsClient *client, const char *session, const char *method,
                               void *context, DevToolsEventFunction function);
// Every route of context (an object going away).
int DevToolsClient_RemoveRoutes(DevToolsClient *client, void *context);

// Reads what waits and dispatches every whole message; the host loop calls
// it when the read end polls readable. 0 once ended.
int DevToolsClient_OnReadable(DevToolsClient *client);
// Writes queued bytes; 0 once ended.
int DevToolsClient_Flush(DevToolsClient *client);
int DevToolsClient_HasQueuedWrites(DevToolsClient *client);  // 1 while bytes wait
int DevToolsClient_End(DevToolsClient *client, const char *reason);
int DevToolsClient_IsEnded(DevToolsClient *client);

// Appends text as a JSON string (quotes included) to out, NUL-terminated.
// 0 when it does not fit (out is then cut at its old length).
int DevTools_AppendJsonString(char *out, int32_t size, const char *text);
