// main.cpp - the process entry: command line, the host's services in order
// and in reverse, exit code.
#include <stdio.h>

#include "app/host.h"
#include "app/services.h"
#include "core/cmdline.h"
#include "core/core.h"
#include "core/text.h"
#include "platform/platform.h"
#include "security/auth.h"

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
    int32_t exitCode = 1;
    char logName[CORE_PATHSIZE];
    int logging = 0;
    if (HostServices_Start(flags, NULL)) {
        // "disablesecurity" counts only in an unsigned build.
        Authenticate_ApplyCommandLine(commandLine);
        logging = Debug_GetLogFileName(logName, sizeof(logName));
        Debug_Printf("Exit Code - %d\n", Core_GetExitCode());
        exitCode = HostServices_Stop();
    }
    CmdLine_Deinit();
    Platform_SetConsoleCtrlCallback(NULL);

    char line[CORE_PATHSIZE + 128];
    if (logging)
        String_Print(line, sizeof(line), "host: core started and shut down; developer log: %s\n",
                     logName);
    else
        String_Print(line, sizeof(line),
                     "host: core started and shut down; no developer log (--debug writes one)\n");
    fputs(line, stdout);
    fflush(stdout);
    return exitCode;
}
