// endpoint.h - joins the notification centers of two processes of the
// program on one machine (the host and the elevated worker it starts).
// Every notification fired here is streamed to the peer over one endless
// chunked HTTP exchange on the loopback interface and fired there again,
// marked "isRemote"; the peer's notifications arrive the same way. An end
// point in an elevated process accepts only a short list from its peer,
// and while checks are on it serves only its own peer process.
// Owner: the workflow application (one per process), which starts it and
// steps it from the main tick.
// Threads: the main thread only; all callbacks and observers run there.
#pragma once

#include <stdint.h>

#define NOTIFICATIONENDPOINT_MAGIC 0xd287e47fu
#define NOTIFICATIONENDPOINT_IDSIZE 12  // connection id: 11 characters and the terminator
#define NOTIFICATIONENDPOINT_URLSIZE 2048
#define NOTIFICATIONENDPOINT_KEEPALIVEMS 8000
// Bytes buffered for a peer that stopped reading before its exchange is
// closed, and the largest message a receiver parses.
#define NOTIFICATIONENDPOINT_OUTPUTLIMIT (16 * 1024 * 1024)
#define NOTIFICATIONENDPOINT_MESSAGELIMIT (1024 * 1024)

typedef struct NotificationEndPoint NotificationEndPoint;

int NotificationEndPoint_Create(NotificationEndPoint **out);
int NotificationEndPoint_Delete(NotificationEndPoint **endPoint);

// The local server: started on the calling (main) thread.
int NotificationEndPoint_Start(NotificationEndPoint *endPoint);
int NotificationEndPoint_Stop(NotificationEndPoint *endPoint);
int NotificationEndPoint_IsRunning(NotificationEndPoint *endPoint);
int NotificationEndPoint_IsConnected(NotificationEndPoint *endPoint);

// "http://127.0.0.1:<port>/" and a fresh one-use id, recorded as valid.
int NotificationEndPoint_MakeUrl(NotificationEndPoint *endPoint, char *out, int32_t size);
int NotificationEndPoint_RevokeUrl(NotificationEndPoint *endPoint, const char *url);

// Streams the peer's notifications from its URL (loopback hosts only; one
// receive stream per host and port).
int NotificationEndPoint_Connect(NotificationEndPoint *endPoint, const char *url);
int NotificationEndPoint_Disconnect(NotificationEndPoint *endPoint, const char *url);

// One step of the server and of every receive stream.
int NotificationEndPoint_Process(NotificationEndPoint *endPoint);
int NotificationEndPoint_GetVerbose(NotificationEndPoint *endPoint, int32_t *flag);

// The expected peer process (the launched worker, on the host side); 0
// until known. Used by the peer checks while security checks are on.
int NotificationEndPoint_SetPeerProcessId(NotificationEndPoint *endPoint, uint32_t processId);
// The worker's end point (set by the workflow application in the worker):
// while checks are on it serves only an ancestor running this executable.
int NotificationEndPoint_SetWorker(NotificationEndPoint *endPoint, int32_t flag);
// Forces the trace on (the dumps of sent and received messages).
int NotificationEndPoint_SetVerbose(NotificationEndPoint *endPoint, int32_t flag);
// Tests: the restricted filter without an elevated process.
int NotificationEndPoint_SetRestricted(NotificationEndPoint *endPoint, int32_t flag);
// Diagnostics and tests: open exchanges per direction, bytes waiting for
// peers.
int NotificationEndPoint_GetPeerCount(NotificationEndPoint *endPoint, int32_t *sends,
                                      int32_t *receives);
int NotificationEndPoint_GetBufferedBytes(NotificationEndPoint *endPoint, int64_t *bytes);
// A message as the trace shows it: JSON with the values of secret names
// (Config_IsSecretName) as "(hidden)". Free with FreeDump.
struct Dictionary;
int NotificationEndPoint_FormatDump(struct Dictionary *message, char **out);
int NotificationEndPoint_FreeDump(char **text);
