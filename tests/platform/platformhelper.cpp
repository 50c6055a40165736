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
#include <dlfcn.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "docs/docreaders.h"
#include "core/core.h"
#include "core/sync.h"
#include "platform/platform.h"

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
    Platform_SetDocumentReaders(&DocsDocumentReaders);
    Core_Init(0);
    char text[4096];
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
