// main.cpp - the process entry: the command line, then Host_Init, Host_Run
// when it asks for it, the exit code and Host_Shutdown (app/entry.h).
#include <stdio.h>

#include "app/entry.h"
#include "core/cmdline.h"
#include "core/core.h"
#include "core/text.h"

int main(int argc, char **argv) {
    static char commandLine[CMDLINE_MAXLENGTH];
    // A line that does not fit is kept cut; the options before the cut work.
    CmdLine_JoinArguments(argc, argv, commandLine, sizeof(commandLine));
    CmdLine_InitUtf8(commandLine);
    CmdLine_Get(commandLine, sizeof(commandLine));

    int32_t exitCode = 1;
    char logName[CORE_PATHSIZE];
    int logging = 0;
    int started = Host_Init();
    if (Core_IsInitialized()) {
        if (started)
            Host_Run();
        logging = Debug_GetLogFileName(logName, sizeof(logName));
        Host_GetExitCode(&exitCode);
    }
    Host_Shutdown();
    CmdLine_Deinit();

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
