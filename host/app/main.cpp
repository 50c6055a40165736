// main.cpp - the process entry: command line, core, exit code.
#include <string.h>
#include <unistd.h>

#include "app/host.h"
#include "core/cmdline.h"
#include "core/emu-core.h"
#include "core/emu-str.h"
#include "core/thread.h"
#include "platform/emu-platform.h"

static void Host_WriteStdout(const char *text) {
    size_t length = strlen(text);
    while (length > 0) {
        ssize_t written = write(STDOUT_FILENO, text, length);
        if (written <= 0)
            return;
        text += written;
        length -= (size_t)written;
    }
}

int main(int argc, char **argv) {
    static char commandLine[CMDLINE_MAXLENGTH];
    // A line that does not fit is kept cut; the options before the cut work.
    CmdLine_JoinArguments(argc, argv, commandLine, sizeof(commandLine));
    CmdLine_InitUtf8(commandLine);
    CmdLine_Get(commandLine, sizeof(commandLine));

    // The debug console routes the interrupt key and the like here.
    Platform_SetConsoleCtrlCallback(Host_OnConsoleControl);
    uint32_t flags = 0;
    Debug_ParseCommandLine(&flags, commandLine);
    Core_Init(flags);
    Platform_Init();
    Thread_Init();  // this thread becomes the main thread
    Thread_SetWakeHook(Host_WakeMainThread);
    char logName[CORE_PATHSIZE];
    int logging = Debug_GetLogFileName(logName, sizeof(logName));
    Thread_SetWakeHook(NULL);
    Thread_Deinit();
    Platform_Deinit();
    Debug_Printf("Exit Code - %d\n", Core_GetExitCode());
    int32_t exitCode = Core_Deinit();
    CmdLine_Deinit();
    Platform_SetConsoleCtrlCallback(NULL);

    char line[CORE_PATHSIZE + 128];
    if (logging)
        String_Print(line, sizeof(line), "host: core started and shut down; developer log: %s\n",
                     logName);
    else
        String_Print(line, sizeof(line),
                     "host: core started and shut down; no developer log (--debug writes one)\n");
    Host_WriteStdout(line);
    return exitCode;
}
