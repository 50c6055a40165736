// skinweb_peer - the skin web server as a program of its own, for clients
// that measure it from outside (ab): serves the skin SKIN (a folder or a zip
// archive) on 127.0.0.1 with signature checks off, prints "PORT <n>" once
// listening and runs until its standard input ends.
//   skinweb_peer SKIN [PORT]
#include <stdio.h>
#include <stdlib.h>

#include <atomic>
#include <thread>

#include "app/skinfile.h"
#include "app/skinwebserver.h"
#include "platform/thread.h"
#include "security/auth.h"
#include "support/services.h"

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: skinweb_peer SKIN [PORT]\n");
        return 2;
    }
    if (!Support_StartServices(0, "webget"))
        return 1;
    // The clients are not ours: the peer check would refuse them.
    Authenticate_Disable();
    SkinFile_Init();
    if (!SkinFile_SetSkin(argv[1])) {
        fprintf(stderr, "no skin at %s\n", argv[1]);
        return 1;
    }
    SkinWebServer *server = NULL;
    SkinWebServer_Create(&server);
    SkinWebServer_SetPort(server, argc > 2 ? atoi(argv[2]) : 0);
    SkinWebServer_Start(server);
    const uint32_t mainThread = Thread_GetCurrentId();
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        char line[256];
        while (fgets(line, sizeof(line), stdin) != NULL) {
        }
        stop = true;
        Thread_Wake(mainThread);
    });
    bool announced = false;
    while (!stop.load()) {
        SkinWebServer_Process(server);
        if (!announced && SkinWebServer_IsListening(server)) {
            printf("PORT %d\n", SkinWebServer_GetPort(server));
            fflush(stdout);
            announced = true;
        }
        Thread_WaitForWakeFor(100);
    }
    reader.join();
    SkinWebServer_Delete(&server);
    SkinFile_Deinit();
    return Support_StopServices();
}
