// proxyresolver_peer - runs one proxy discovery with automatic detection on
// (registry hives under HIVES), the log on stderr, and prints the script it
// found between "SCRIPT-BEGIN" and "SCRIPT-END" lines. The test runs it
// inside a network namespace of its own with a DNS and an HTTP peer.
//   proxyresolver_peer HIVES
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "core/core.h"
#include "net/proxyresolver.h"
#include "platform/registry-os.h"
#include "platform/registry.h"
#include "support/services.h"

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: proxyresolver_peer HIVES\n");
        return 2;
    }
    std::string hives = argv[1];
    RegistryOS_SetHiveRoots((hives + "/machine").c_str(), (hives + "/user").c_str());
    if (!Support_StartServices(DEBUG_CONSOLE, "webget"))
        return 1;
    PlatformRegistryKey *key = NULL;
    uint32_t one = 1;
    if (!Platform_RegistryCreateKey(&key, PLATFORM_REGISTRYVIEW_DEFAULT,
                                    PLATFORM_REGISTRYCLASS_USER, "Software\\ORB\\Proxy") ||
        !Platform_RegistrySetValue(key, REGISTRY_TYPE_DWORD, "AutoDetect", &one, sizeof(one)))
        return 1;
    Platform_RegistryCloseKey(&key);
    ProxyResolver_Init();
    while (!ProxyResolver_IsFinished()) usleep(10000);
    static char script[PROXYRESOLVER_SCRIPTMAX + 1];
    ProxyResolver_GetScript(script, sizeof(script));
    printf("SCRIPT-BEGIN\n%s\nSCRIPT-END\n", script);
    fflush(stdout);
    ProxyResolver_Deinit();
    return Support_StopServices();
}
