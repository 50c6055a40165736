// A host-like program for the "disablesecurity" tests: it starts the
// host's services up to the trusted store, applies the switch from its
// command line as the host does, checks the file it is given directly and
// on a thread of its own, and prints "checks=<0|1> library=<answer>
// async=<answer> threads=<registry threads the start made>". The log goes
// to stderr.
#include <stdio.h>

#include "app/services.h"
#include "core/cmdline.h"
#include "core/core.h"
#include "platform/thread.h"
#include "security/auth.h"
#include "security/authasync.h"

int main(int argc, char **argv) {
    static char commandLine[CMDLINE_MAXLENGTH];
    CmdLine_JoinArguments(argc, (const char *const *)argv, commandLine, sizeof(commandLine));
    CmdLine_InitUtf8(commandLine);
    if (argc < 2 || !HostServices_Start(DEBUG_CONSOLE | DEBUG_CMDLINE, "certstore"))
        return 2;
    Authenticate_ApplyCommandLine(commandLine);
    int32_t library = Authenticate_Library(argv[1]);
    AuthenticateAsync *aa = NULL;
    int32_t async = -1;
    AuthenticateAsync_Create(&aa);
    AuthenticateAsync_SetPath(aa, argv[1]);
    AuthenticateAsync_SetCompleteCallback(
        aa, &async,
        [](AuthenticateAsync *, void *user, int32_t result) { *(int32_t *)user = result; });
    // A check logs under the core lock: while it is held, a started thread
    // is still listed.
    Core_Lock();
    AuthenticateAsync_Start(aa);
    int32_t threads = Thread_GetRecordCount();
    Core_Unlock();
    while (async < 0) {
        AuthenticateAsync_Process(aa);
        Thread_WaitForWake();
    }
    AuthenticateAsync_Delete(&aa);
    printf("checks=%d library=%d async=%d threads=%d\n", (int)Authenticate_Enabled(), (int)library,
           (int)async, (int)threads);
    fflush(stdout);
    HostServices_Stop();
    CmdLine_Deinit();
    return 0;
}
