// Fuzzes the local server's request reading: the input goes to the read
// side of a connection on an unconnected socket, whole or (when the first
// byte is odd) in pieces whose lengths the following bytes pick, with a
// pass after each piece; the handler echoes method, path and body. Each
// connection must end (dropped or done) or wait; a forced close ends it.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "app/services.h"
#include "net/webserver.h"

static WebServer *FuzzServer = NULL;

static void Check(int condition) {
    if (!condition)
        abort();
}

static int FuzzBody(WebServer *server, Connection *connection, void *, int32_t readable) {
    char buffer[4096];
    int32_t got = 0;
    int32_t want = readable < (int32_t)sizeof(buffer) ? readable : (int32_t)sizeof(buffer);
    Check(WebServer_ReadRequestBody(server, connection, buffer, want, &got));
    Check(got <= want);
    return 1;
}

static int FuzzHandler(WebServer *server, Connection *connection, void *) {
    const char *method = NULL;
    const char *path = NULL;
    WebServer_GetRequestMethod(server, connection, &method);
    WebServer_GetRequestPath(server, connection, &path);
    Check(strlen(method) < WEBSERVER_METHODSIZE && strlen(path) < WEBSERVER_PATHSIZE);
    char value[64];
    WebServer_GetRequestHeader(server, connection, "range", value, sizeof(value));
    int64_t first = 0;
    int64_t last = 0;
    if (WebServer_GetRequestRange(server, connection, 1000, &first, &last))
        Check(first >= 0 && first <= last && last < 1000);
    WebServer_SetResponse(server, connection, 200, (int64_t)strlen(path));
    int32_t put = 0;
    WebServer_WriteResponseBody(server, connection, path, (int32_t)strlen(path), &put);
    return 0;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    HostServices_Start(0, "webget");
    WebServer_Create(&FuzzServer);
    WebServer_SetPort(FuzzServer, 0);
    WebServer_EnableKeepAlive(FuzzServer);
    WebServer_SetRequestBodyCallback(FuzzServer, NULL, FuzzBody);
    WebServer_SetResponseHeaderCallback(FuzzServer, NULL, FuzzHandler);
    WebServer_Start(FuzzServer);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || size > 40000)
        return 0;
    AsyncSocket *socket = NULL;
    AsyncSocket_Create(&socket);
    Connection *connection = NULL;
    WebServer_AddConnection(FuzzServer, socket, &connection);
    DupStream *stream = NULL;
    WebServer_GetConnectionStream(FuzzServer, connection, &stream);
    const int split = data[0] & 1;
    size_t at = 1;
    while (at < size && WebServer_GetConnectionCount(FuzzServer) > 0) {
        size_t piece = split ? 1 + data[at] % 64 : size - at;
        if (piece > size - at)
            piece = size - at;
        int32_t room = 0;
        DupStream_GetReadSpace(stream, &room);
        Check(room >= 0);
        if ((int32_t)piece > room)
            piece = (size_t)room;
        if (piece > 0)
            DupStream_AppendRead(stream, data + at, (int32_t)piece);
        at += piece;
        WebServer_Process(FuzzServer);
        int32_t waiting = 0;
        if (WebServer_GetConnectionCount(FuzzServer) > 0) {
            // Nothing drains the write side: empty it as a socket would.
            DupStream_GetWriteLength(stream, &waiting);
            DupStream_TakeWrite(stream, NULL, waiting, &waiting);
        }
        if (piece == 0)
            break;
    }
    // A connection still waiting is closed and deleted by the next pass.
    if (WebServer_GetConnectionCount(FuzzServer) > 0)
        WebServer_CloseConnection(FuzzServer, connection, 1);
    WebServer_Process(FuzzServer);
    Check(WebServer_GetConnectionCount(FuzzServer) == 0);
    return 0;
}
