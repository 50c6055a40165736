// webserver_peer - the test server as a program of its own, for clients
// that measure it from outside (wrk, its resident size): serves ROOT on
// 127.0.0.1, prints "PORT <n>" once listening and runs until its standard
// input ends.
//   webserver_peer ROOT [PORT] [keepalive]
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "net/webservertestserver.h"
#include "support/services.h"

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: webserver_peer ROOT [PORT] [keepalive]\n");
        return 2;
    }
    if (!Support_StartServices(0, "webget"))
        return 1;
    TestServer *server = new TestServer();
    server->Config.Root = argv[1];
    server->Config.Port = argc > 2 ? atoi(argv[2]) : 0;
    server->Config.KeepAlive = argc > 3 && strcmp(argv[3], "keepalive") == 0;
    if (!TestServer_Start(server)) {
        fprintf(stderr, "the server did not listen\n");
        return 1;
    }
    printf("PORT %d\n", server->Port.load());
    fflush(stdout);
    char buffer[256];
    while (fgets(buffer, sizeof(buffer), stdin) != NULL) {
    }
    TestServer_Finish(server);
    delete server;
    return Support_StopServices();
}
