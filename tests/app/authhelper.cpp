// A host-like program for the "disablesecurity" tests: it starts the
// host's services up to the trusted store, applies the switch from its
// command line as the host does, checks the file it is given and prints
// "checks=<0|1> library=<answer>". The log goes to stderr.
#include <stdio.h>

#include "app/services.h"
#include "core/cmdline.h"
#include "core/core.h"
#include "security/auth.h"

int main(int argc, char **argv) {
    static char commandLine[CMDLINE_MAXLENGTH];
    CmdLine_JoinArguments(argc, (const char *const *)argv, commandLine, sizeof(commandLine));
    CmdLine_InitUtf8(commandLine);
    if (argc < 2 || !HostServices_Start(DEBUG_CONSOLE | DEBUG_CMDLINE, "certstore"))
        return 2;
    Authenticate_ApplyCommandLine(commandLine);
    int32_t library = Authenticate_Library(argv[1]);
    printf("checks=%d library=%d\n", (int)Authenticate_Enabled(), (int)library);
    fflush(stdout);
    HostServices_Stop();
    CmdLine_Deinit();
    return 0;
}
