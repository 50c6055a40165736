// skinwebserver_support.h - a skin web server for tests: on a free loopback
// port, with the window lookup and the interop token, turned until it
// listens.
#pragma once

#include <unistd.h>

#include "app/skinwebserver.h"

inline bool SkinServerTest_Start(SkinWebServer **server, SkinWebServerWindowLookup lookup,
                                 const char *token) {
    if (!SkinWebServer_Create(server))
        return false;
    SkinWebServer_SetPort(*server, 0);
    SkinWebServer_SetWindowLookup(*server, lookup);
    SkinWebServer_SetInteropToken(*server, token);
    if (!SkinWebServer_Start(*server))
        return false;
    for (int i = 0; i < 2000 && !SkinWebServer_IsListening(*server); i++) {
        SkinWebServer_Process(*server);
        usleep(1000);
    }
    return SkinWebServer_IsListening(*server) == 1;
}
