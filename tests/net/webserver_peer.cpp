// webserver_peer - the test server as a program of its own, for clients
// that measure it from outside (wrk, its resident size): serves ROOT on
// 127.0.0.1, prints "PORT <n>" once listening and runs until its standard
// input ends; every line read is answered "INUSE <n>", the bytes its
// allocator holds once the server's connections ended (or after 5 s).
//   webserver_peer ROOT [PORT] [keepalive]
#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The runtime's (sanitizer/allocator_interface.h, which GCC does not ship).
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
#endif

#include "net/webservertestserver.h"
#include "support/services.h"

// The sanitizers' allocators keep no mallinfo figures, but count what is
// allocated themselves.
static unsigned long long Peer_BytesInUse(void) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return (unsigned long long)__sanitizer_get_current_allocated_bytes();
#else
    return (unsigned long long)mallinfo2().uordblks;
#endif
}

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
        for (int i = 0; i < 5000 && server->Connections.load() > 0; i++) usleep(1000);
        printf("INUSE %llu\n", Peer_BytesInUse());
        fflush(stdout);
    }
    TestServer_Finish(server);
    delete server;
    return Support_StopServices();
}
