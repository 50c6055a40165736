// webserver.h - a small HTTP/1.1 server for local clients (the skin's files
// and the channel to the elevated worker). It listens on one IPv4 address
// and port through an AsyncSocket and steps every connection through a
// fixed chain of phases; the owner answers each request from callbacks.
//
// Owner: its creator, on one thread (the run thread: the one that called
// WebServer_Start), which calls WebServer_Process from its loop; a pass
// never blocks. Threads: I/O workers only accept (creating the connection
// under the list lock) and move bytes between the sockets and each
// connection's buffers, then wake the run thread; the run thread sends
// what the system takes at once itself. A pass steps the connections that
// moved, and all of them four times a second for the time-outs. Closed
// connections are kept for reuse with their buffers. Everything else,
// including every owner callback, runs inside WebServer_Process with the
// list lock held: an owner callback must not call WebServer_Stop,
// WebServer_Delete or WebServer_Process.
//
// Framing is strict, since any local process can connect: header names
// match without regard to case, a header block of 8191 bytes or more, a
// Transfer-Encoding, or a Content-Length that is not plain digits or that
// is given twice with different values drops the connection. A body is read
// for every method that announces one; without a RequestBody callback the
// server reads and drops it, so a kept connection stays in step. A client
// that ends its sending side still gets the answers it asked for; the
// connection then closes.
#pragma once

#include <stdint.h>

#include "core/dupstream.h"
#include "net/asyncsocket.h"

#define WEBSERVER_MAGIC 0x50f92784u
#define WEBSERVER_CONNECTION_MAGIC 0xf311eb07u
#define WEBSERVER_SERVERNAME "Doz-Edo"
#define WEBSERVER_SERVERVERSION "0.84"
#define WEBSERVER_HEADERLIMIT 8191  // a header block this long is refused
#define WEBSERVER_DEFAULTDOCUMENT "default.htm"
#define WEBSERVER_DEFAULTPORT 80
#define WEBSERVER_IDLETIMEOUT 60
#define WEBSERVER_CONNECTIONLIMIT 512  // open connections; further ones close at once
#define WEBSERVER_LISTENRETRYSECONDS 30.0
#define WEBSERVER_LINGERSECONDS 5.0
#define WEBSERVER_METHODSIZE 80
#define WEBSERVER_VERSIONSIZE 80
#define WEBSERVER_TARGETSIZE 2048
#define WEBSERVER_PATHSIZE 320
#define WEBSERVER_REFERERSIZE 2048
#define WEBSERVER_AGENTSIZE 512
#define WEBSERVER_RANGESIZE 120
// The range reader's third answer: several ranges or a unit other than
// bytes, which the answer ignores by sending the whole body with 200.
#define WEBSERVER_RANGE_IGNORE 2

enum WebServerPhase {
    WEBSERVER_PHASE_UNKNOWN = 0,
    WEBSERVER_PHASE_OPEN = 1,
    WEBSERVER_PHASE_REQUESTHEADER = 2,
    WEBSERVER_PHASE_REQUESTBODY = 3,
    WEBSERVER_PHASE_RESPONSEHEADER = 4,
    WEBSERVER_PHASE_RESPONSEBODY = 5,
    WEBSERVER_PHASE_RESPONSEFINISH = 6,
    WEBSERVER_PHASE_LINGER = 7,
    WEBSERVER_PHASE_CLOSE = 8,
    WEBSERVER_PHASE_DONE = 9,
};

typedef struct WebServer WebServer;
typedef struct Connection Connection;

typedef int (*WebServerPrintFunction)(void *context, const char *format, ...);
// Nonzero serves the connection, 0 closes it at once.
typedef int (*WebServerOpenCallback)(WebServer *server, Connection *connection, void *context);
typedef int (*WebServerRequestHeaderCallback)(WebServer *server, Connection *connection,
                                              void *context);
// readable: body bytes waiting now (WebServer_ReadRequestBody takes them).
typedef int (*WebServerRequestBodyCallback)(WebServer *server, Connection *connection,
                                            void *context, int32_t readable);
// The request handler: 1 goes on to ResponseBody, anything else finishes.
typedef int (*WebServerResponseHeaderCallback)(WebServer *server, Connection *connection,
                                               void *context);
// free: room on the write side; nonzero while more follows, 0 when done.
typedef int (*WebServerResponseBodyCallback)(WebServer *server, Connection *connection,
                                             void *context, int32_t free);
typedef int (*WebServerCloseCallback)(WebServer *server, Connection *connection, void *context);
// After every successful listen; address in network order.
typedef int (*WebServerListenCallback)(WebServer *server, void *context, const uint32_t *address,
                                       int32_t port);

// Life. Create runs Init: 127.0.0.1 port 80, listening on, idle timeout 60,
// at most WEBSERVER_CONNECTIONLIMIT connections.
int WebServer_Create(WebServer **out);
int WebServer_Init(WebServer *server);
int WebServer_Delete(WebServer **server);

// Settings; a changed listen setting takes effect at the next pass.
int WebServer_SetBindLoopback(WebServer *server);
int WebServer_SetPort(WebServer *server, int32_t port);  // 0: any free port
int WebServer_EnableListen(WebServer *server);
int WebServer_EnableKeepAlive(WebServer *server);
int WebServer_SetIdleTimeout(WebServer *server, int32_t seconds);    // below 1: never
int WebServer_SetConnectionLimit(WebServer *server, int32_t count);  // below 1: none
int WebServer_InitDefaultDocument(WebServer *server);
int WebServer_SetPrintCallback(WebServer *server, void *context, WebServerPrintFunction function);
int WebServer_GetTraceEnabled(WebServer *server, int32_t *flag);
int WebServer_DisableThread(WebServer *server);
int WebServer_SetOpenCallback(WebServer *server, void *context, WebServerOpenCallback function);
int WebServer_SetRequestHeaderCallback(WebServer *server, void *context,
                                       WebServerRequestHeaderCallback function);
int WebServer_SetRequestBodyCallback(WebServer *server, void *context,
                                     WebServerRequestBodyCallback function);
int WebServer_SetResponseHeaderCallback(WebServer *server, void *context,
                                        WebServerResponseHeaderCallback function);
int WebServer_SetResponseBodyCallback(WebServer *server, void *context,
                                      WebServerResponseBodyCallback function);
int WebServer_SetCloseCallback(WebServer *server, void *context, WebServerCloseCallback function);
int WebServer_SetListenCallback(WebServer *server, void *context, WebServerListenCallback function);

// Running.
int WebServer_Start(WebServer *server);
int WebServer_Process(WebServer *server);
int WebServer_ProcessOnce(WebServer *server);
int WebServer_Stop(WebServer *server);
int WebServer_IsRunning(WebServer *server, int32_t *flag);
int WebServer_IsListening(WebServer *server);
int WebServer_GetListenAddress(WebServer *server, uint32_t *address);
int WebServer_GetListenPort(WebServer *server, int32_t *port);
int WebServer_Wake(WebServer *server);
// Serves a socket the owner connected or accepted itself (the server then
// holds the caller's reference); tests feed an unconnected one through the
// connection's stream.
int WebServer_AddConnection(WebServer *server, AsyncSocket *socket, Connection **connection);
int WebServer_GetConnectionStream(WebServer *server, Connection *connection, DupStream **stream);
// Diagnostics and tests: connections in the list now.
int32_t WebServer_GetConnectionCount(WebServer *server);

// Per connection.
int WebServer_GetRequestMethod(WebServer *server, Connection *connection, const char **text);
int WebServer_GetRequestPath(WebServer *server, Connection *connection, const char **text);
// The first header of that name (case ignored); 0 when absent.
int WebServer_GetRequestHeader(WebServer *server, Connection *connection, const char *name,
                               char *buffer, int32_t size);
int WebServer_HasRequestRange(WebServer *server, Connection *connection);
// 1 with an inclusive, satisfiable byte range of a body of size bytes,
// WEBSERVER_RANGE_IGNORE when the whole body is to be sent (200), 0 when
// the range cannot be satisfied (416).
int WebServer_GetRequestRange(WebServer *server, Connection *connection, int64_t size,
                              int64_t *first, int64_t *last);
int WebServer_GetConnectionSocket(WebServer *server, Connection *connection, AsyncSocket **socket);
int WebServer_SetConnectionUserData(WebServer *server, Connection *connection, void *data);
int WebServer_GetConnectionUserData(WebServer *server, Connection *connection, void **data);
// contentLength -1: unknown (the connection then closes after the body).
int WebServer_SetResponse(WebServer *server, Connection *connection, int32_t status,
                          int64_t contentLength);
// Sets or replaces a header; 0 when the name or value would break the line.
int WebServer_SetResponseHeader(WebServer *server, Connection *connection, const char *name,
                                const char *format, ...);
int WebServer_SetResponseLastModified(WebServer *server, Connection *connection, double time);
int WebServer_SetResponseExpires(WebServer *server, Connection *connection, double time);
int WebServer_ReadRequestBody(WebServer *server, Connection *connection, void *buffer, int32_t size,
                              int32_t *got);
// Writes the response header first when not yet written; put may be less
// than size when the write side is short of room.
int WebServer_WriteResponseBody(WebServer *server, Connection *connection, const void *data,
                                int32_t size, int32_t *put);
int WebServer_CloseConnection(WebServer *server, Connection *connection, int32_t forced);
int WebServer_GetConnectionPhase(WebServer *server, Connection *connection, int32_t *phase);
const char *WebServer_GetPhaseName(int32_t phase);
// The reason text of a status code, NULL for a code without one.
const char *WebServer_GetStatusText(int32_t status);

int WebServer_ConnectionTrace(WebServer *server, Connection *connection, const char *format, ...);
int WebServer_ConnectionPrint(WebServer *server, Connection *connection, const char *format, ...);
int WebServer_SetConnectionTraceEnabled(WebServer *server, Connection *connection, int32_t flag);

// The byte range of a "Range" value (the header's value alone) against a
// body of size bytes, answered as WebServer_GetRequestRange answers.
int WebServer_ParseRange(const char *value, int64_t size, int64_t *first, int64_t *last);
