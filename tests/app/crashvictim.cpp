// A program that turns crash reporting on and then faults: argv[1] names
// the fault ("segv", "abort", "fpe", "fatal": the fatal-error path,
// "overflow": a thread of ours runs out of stack, "macro": a macro added on
// another thread after reporting was turned on, then a fault);
// argv[2] "debug" logs to a file. Started again by its own handler with
// "--crashreport ...", it writes its arguments to "$TMPDIR/reported".
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "app/crash.h"
#include "core/core.h"
#include "platform/platform.h"
#include "workflow/workflowapp.h"
#include "support/services.h"

// Recurses until the stack's guard page; the bound is never reached.
static int Recurse(int depth) {
    volatile char frame[512];
    frame[0] = (char)depth;
    if (depth > (1 << 30))
        return frame[0];
    return Recurse(depth + 1) + frame[0];
}

static uint32_t Overflow(void *) {
    return (uint32_t)Recurse(0);
}

static int Added = 0;

static uint32_t AddMacro(void *) {
    Added = WorkflowApp_AddMacro("LateMacro", "added-late");
    return 0;
}

int main(int argc, char **argv) {
    if (argc > 1 && strcmp(argv[1], "--crashreport") == 0) {
        const char *temp = getenv("TMPDIR");
        std::string path = std::string(temp != NULL ? temp : "/nonexistent") + "/reported";
        FILE *out = fopen((path + ".tmp").c_str(), "w");
        if (out == NULL)
            return 2;
        for (int i = 1; i < argc; i++) fprintf(out, "%s\n", argv[i]);
        fclose(out);
        rename((path + ".tmp").c_str(), path.c_str());
        return 0;
    }
    uint32_t flags = DEBUG_CMDLINE | (argc > 2 && strcmp(argv[2], "debug") == 0 ? DEBUG_FILE : 0);
    // The application's macros need the script objects' services.
    const char *services = argc > 1 && strcmp(argv[1], "macro") == 0 ? "interop" : "platform";
    if (argc < 2 || !Support_StartServices(flags, services) || !Crash_Enable())
        return 3;
    if (strcmp(argv[1], "fatal") == 0) {
        Debug_SetLocation(__FILE__, __LINE__);
        Debug_Abort("Crashing");
    }
    if (strcmp(argv[1], "abort") == 0)
        abort();
    if (strcmp(argv[1], "fpe") == 0)
        raise(SIGFPE);
    if (strcmp(argv[1], "macro") == 0) {
        PlatformThread *thread = NULL;
        if (!WorkflowApp_Create("crash_victim") ||
            !Platform_CreateThread(AddMacro, NULL, NULL, &thread) || !Platform_WaitThread(thread) ||
            Added != 1)
            return 7;
        raise(SIGSEGV);
    }
    if (strcmp(argv[1], "overflow") == 0) {
        PlatformThread *thread = NULL;
        if (!Platform_CreateThread(Overflow, NULL, NULL, &thread))
            return 5;
        sleep(30);
        return 6;
    }
    raise(SIGSEGV);
    return 4;
}
