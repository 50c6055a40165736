// platformhelper - runs one platform operation in a process of its own and
// prints the answer on stdout:
//   processors            the processor count
//   console               waits for one console control event, prints it
//   guard <name> [copy]   loads a system library through the guard (after
//                         loading a copy of it by path)
//   folder <kind>         a special folder
//   logdir                the module log directory
//   lock <name> <ms>      locks a named mutex, prints the result, then waits
//                         for stdin to close; "spawn" as a fourth argument
//                         then starts `sleep 60` and prints its pid first
//   regset <hives> <key> <prefix> <count>
//                         sets <prefix><i> = i under the user key (hives:
//                         the folder of the test's hives, "-" for the real
//                         ones); prints how many failed
//   regloop <hives> <key> rewrites the key's values until killed
//   regread <class> <key> <name>, regwrite <class> <key> <name> <text>
//                         one value on the real hives; prints the answer
//                         and the last error
//   privilege <kind>      enables a privilege kind, prints "privilege <answer>"
//   erase <path> <tries>  File_EraseFile with the log on stderr; prints the
//                         answer and the last error
//   access <path> <permissions> <recurse>
//                         Platform_CheckAccess; prints the answer
//   proxy [hives]         the proxy settings, flags|server|bypass|script URL
//                         (hives: the folder of the test's hives)
#include <dlfcn.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "core/core.h"
#include "core/sync.h"
#include "core/text.h"
#include "docs/fileversion.h"
#include "platform/dialog.h"
#include "platform/fileops.h"
#include "platform/links.h"
#include "platform/netinfo.h"
#include "platform/platform.h"
#include "platform/registry-os.h"
#include "platform/registry.h"

extern char **environ;

static Signal *ControlSeen = NULL;
static volatile uint32_t ControlType = 99;

static int OnControl(uint32_t type) {
    ControlType = type;
    Signal_Set(ControlSeen, 1, __FILE__, __LINE__);
    return 1;
}

int main(int argc, char **argv) {
    if (argc < 2)
        return 2;
    const char *mode = argv[1];
    // The process ends without shutting the core down: the answer is all
    // that matters here. The version texts (the log folder's names) are
    // read as the host reads them, through the docs layer's readers.
    Core_SetVersionFunction(File_GetVersionString);
    Core_Init(strcmp(mode, "erase") == 0 ? DEBUG_CONSOLE : 0);
    char text[4096];
    if (strcmp(mode, "erase") == 0 && argc > 3) {
        uint32_t error = 0;
        int answer = File_EraseFile(argv[2], atoi(argv[3]), &error);
        printf("%d %u\n", answer, (unsigned)error);
        return 0;
    }
    if (strcmp(mode, "access") == 0 && argc > 4) {
        printf("%d\n", Platform_CheckAccess(argv[2], (uint32_t)atoi(argv[3]), atoi(argv[4])));
        return 0;
    }
    if (strcmp(mode, "proxy") == 0) {
        std::string machine = std::string(argc > 2 ? argv[2] : "") + "/machine";
        std::string user = std::string(argc > 2 ? argv[2] : "") + "/user";
        if (argc > 2)
            RegistryOS_SetHiveRoots(machine.c_str(), user.c_str());
        PlatformProxySettings settings;
        Platform_ReadProxySettings(&settings);
        printf("%u|%s|%s|%s\n", (unsigned)settings.Flags, settings.Server, settings.Bypass,
               settings.AutoConfigURL);
        return 0;
    }
    if (strcmp(mode, "processors") == 0) {
        uint32_t count = 0;
        Platform_GetProcessorCount(&count);
        printf("%u\n", count);
        return 0;
    }
    if (strcmp(mode, "console") == 0) {
        Signal_Create(&ControlSeen);
        Platform_SetConsoleCtrlCallback(OnControl);
        Platform_SetConsoleCtrlHandler();
        printf("ready\n");
        fflush(stdout);
        uint32_t signalled = 0;
        Signal_Wait(ControlSeen, &signalled, 120000, __FILE__, __LINE__);
        printf("control %u\n", (unsigned)ControlType);
        return signalled ? 0 : 3;
    }
    if (strcmp(mode, "guard") == 0 && argc > 3) {
        // A copy loaded by path beside the real library.
        if (dlopen(argv[3], RTLD_NOW | RTLD_LOCAL) == NULL)
            return 5;
    }
    if (strcmp(mode, "guard") == 0 && argc > 2) {
        PlatformModule module = Platform_LoadSystemLibrary(argv[2]);
        printf("%s\n", module != NULL ? "loaded" : "failed");
        return module != NULL ? 0 : 4;
    }
    if (strcmp(mode, "folder") == 0 && argc > 2) {
        int answer = Platform_GetSpecialFolder(atoi(argv[2]), text, sizeof(text));
        printf("%d %s\n", answer, text);
        return 0;
    }
    if (strcmp(mode, "logdir") == 0) {
        Platform_GetModuleLogDirectory(NULL, text, sizeof(text));
        printf("%s\n", text);
        return 0;
    }
    if (strcmp(mode, "regset") == 0 || strcmp(mode, "regloop") == 0) {
        if (argc < 4)
            return 2;
        if (strcmp(argv[2], "-") != 0) {
            std::string machine = std::string(argv[2]) + "/machine";
            std::string user = std::string(argv[2]) + "/user";
            RegistryOS_SetHiveRoots(machine.c_str(), user.c_str());
        }
        PlatformRegistryKey *key = NULL;
        if (!Platform_RegistryCreateKey(&key, 0, PLATFORM_REGISTRYCLASS_USER, argv[3]))
            return 3;
        if (strcmp(mode, "regloop") == 0) {
            printf("ready\n");
            fflush(stdout);
            // Values of changing sizes, so every rewrite moves the file.
            for (uint32_t round = 0;; round++) {
                char name[32], value[4096];
                String_Print(name, sizeof(name), "v%u", round % 50);
                memset(value, 'a' + (int)(round % 26), round % 4000);
                value[round % 4000] = 0;
                Platform_RegistrySetValue(key, REGISTRY_TYPE_SZ, name, value, 0);
            }
        }
        if (argc < 6)
            return 2;
        int failed = 0;
        for (int i = 0; i < atoi(argv[5]); i++) {
            char name[64];
            uint32_t value = (uint32_t)i;
            String_Print(name, sizeof(name), "%s%d", argv[4], i);
            if (!Platform_RegistrySetValue(key, REGISTRY_TYPE_DWORD, name, &value, 4))
                failed++;
        }
        Platform_RegistryCloseKey(&key);
        printf("failed %d\n", failed);
        return 0;
    }
    if ((strcmp(mode, "regread") == 0 && argc > 4) || (strcmp(mode, "regwrite") == 0 && argc > 5)) {
        PlatformRegistryKey *key = NULL;
        uint32_t registryClass = Registry_ClassFromName(argv[2]);
        int write = mode[3] == 'w';
        int answer = 0;
        text[0] = 0;
        if (write) {
            answer = Platform_RegistryCreateKey(&key, 0, registryClass, argv[3]) &&
                     Platform_RegistrySetValue(key, REGISTRY_TYPE_SZ, argv[4], argv[5], 0);
        } else {
            uint32_t size = 0;
            answer = Platform_RegistryOpenKey(&key, 0, registryClass, argv[3],
                                              PLATFORM_REGISTRYMODE_READ) &&
                     Platform_RegistryGetValue(key, REGISTRY_TYPE_SZ, argv[4], text, sizeof(text),
                                               &size);
        }
        uint32_t error = Platform_GetLastError();
        if (key != NULL)
            Platform_RegistryCloseKey(&key);
        printf("%d %u %s\n", answer, answer ? 0u : error, text);
        return 0;
    }
    if (strcmp(mode, "privilege") == 0 && argc > 2) {
        printf("privilege %d\n", Platform_EnablePrivilege(atoi(argv[2])));
        return 0;
    }
    if (strcmp(mode, "lock") == 0 && argc > 3) {
        NamedMutex *lock = NULL;
        NamedMutex_Create(&lock);
        NamedMutex_SetName(lock, argv[2]);
        int result = NamedMutex_Lock(lock, atoi(argv[3]));
        if (argc > 4 && strcmp(argv[4], "spawn") == 0) {
            // A child started while the lock is held.
            pid_t child = 0;
            char *args[] = {(char *)"sleep", (char *)"60", NULL};
            posix_spawnp(&child, "sleep", NULL, NULL, args, environ);
            printf("child %d\n", (int)child);
        }
        printf("locked %d\n", result);
        fflush(stdout);
        char buffer[16];
        while (read(0, buffer, sizeof(buffer)) > 0) {
        }
        NamedMutex_Delete(&lock);
        return 0;
    }
    return 2;
}
