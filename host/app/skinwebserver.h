// skinwebserver.h - serves the skin to the browser engine over HTTP on
// 127.0.0.1, and carries the interop endpoint ("instances/...") through
// which page script creates native objects and calls their methods. A thin
// owner of one WebServer: it configures it, checks who is asking, and
// answers each request from the server's callbacks.
//
// Requests are refused (403) when signature checks are on and the peer is
// neither this process nor one of its descendants. Entry names are checked
// after decoding and macro expansion: a '\', NUL, ".." component or leading
// '/' is 404, and "app.json" (any case, after normalising) is never served.
// The interop endpoint further needs the header "X-ORB-Token" equal to the
// per-run secret set here, and refuses a present "Origin" other than the
// content URL's (403). "hash/<algorithm>" (same rules) answers the POSTed
// body's digest as lower-case hex, 404 for an unknown algorithm. Request
// bodies over SKINWEBSERVER_MAXBODY are refused (400) on both. Replies
// stream through the body phase: no size cap.
//
// Owner: the skin application (create, configure, start, process from the
// main tick, stop, delete). Threads: the main thread only; every callback
// runs inside SkinWebServer_Process.
#pragma once

#include <stdint.h>

#include "net/webserver.h"

#define SKINWEBSERVER_MAGIC 0xb1b2af46u
#define SKINWEBSERVER_PATHSIZE 320
#define SKINWEBSERVER_TOKENSIZE 65  // 64 hex digits and the NUL
#define SKINWEBSERVER_URLSIZE 2048
#define SKINWEBSERVER_TOKENHEADER "X-ORB-Token"
#define SKINWEBSERVER_MAXBODY (64 * 1024 * 1024)  // bytes of one request body kept

typedef struct SkinWebServer SkinWebServer;

// Finds the skin window (the page's request context for new instances) by
// its instance id; 1 when found.
typedef int (*SkinWebServerWindowLookup)(const char *instanceId, void **window);

int SkinWebServer_Create(SkinWebServer **out);
// Stops the server, clears the WebServer's callbacks and deletes it.
int SkinWebServer_Delete(SkinWebServer **server);

// 0: any free port; passed on at once when the WebServer exists.
int SkinWebServer_SetPort(SkinWebServer *server, int32_t port);
// The stored port, or, when that is 0 and the server listens, the real one
// (then stored).
int32_t SkinWebServer_GetPort(SkinWebServer *server);
// "http://127.0.0.1:%d/".
int SkinWebServer_GetUrl(SkinWebServer *server, char *buffer, int32_t size);
// Handed to the WebServer unchanged (context none).
int SkinWebServer_SetListenCallback(SkinWebServer *server, WebServerListenCallback function);

// The interop endpoint's secret and the content URL whose origin pages may
// send; the skin application hands both over before pages load. An empty
// token refuses every interop request.
int SkinWebServer_SetInteropToken(SkinWebServer *server, const char *token);
int SkinWebServer_SetContentUrl(SkinWebServer *server, const char *url);
int SkinWebServer_SetWindowLookup(SkinWebServer *server, SkinWebServerWindowLookup function);
// A fresh per-run secret (32 random bytes as lower-case hex) into out
// (SKINWEBSERVER_TOKENSIZE bytes at least); 0 when no random bytes came.
// Never log it.
int SkinWebServer_CreateToken(char *out, int32_t capacity);

int SkinWebServer_Start(SkinWebServer *server);
int SkinWebServer_Stop(SkinWebServer *server);
int SkinWebServer_Process(SkinWebServer *server);
int SkinWebServer_IsListening(SkinWebServer *server);

// The peer rule (also for tests): 1 when processId is this process or one
// of its descendants by the parent chain (a cycle or a parent of 0 refuses).
int SkinWebServer_IsOwnProcessTree(uint32_t processId);
