// main.cpp - the process entry: command line, core, exit code.
#include <string.h>
#include <unistd.h>

#include "app/host.h"
#include "core/emu-core.h"
#include "linux/core-seam.h"

#define HOST_COMMANDLINESIZE 4096

// Appends one argument in the command-line syntax: quoted when it holds a
// blank or a quote (inner quotes doubled); of "--name=value" only the value.
static void Host_AppendArgument(char *line, int32_t size, const char *argument) {
    const char *value = argument;
    if (argument[0] == '-' && argument[1] == '-') {
        const char *equals = strchr(argument, '=');
        if (equals != NULL)
            value = equals + 1;
    }
    int quote = (value == argument && value[0] == 0);
    for (const char *p = value; *p; p++)
        if ((unsigned char)*p <= ' ' || *p == '"')
            quote = 1;
    size_t used = strlen(line);
    size_t prefix = (size_t)(value - argument);
    for (size_t i = 0; i < prefix && used + 1 < (size_t)size; i++) line[used++] = argument[i];
    if (quote && used + 1 < (size_t)size)
        line[used++] = '"';
    for (const char *p = value; *p && used + 1 < (size_t)size; p++) {
        if (*p == '"') {
            if (used + 2 >= (size_t)size)
                break;
            line[used++] = '"';
        }
        line[used++] = *p;
    }
    if (quote && used + 1 < (size_t)size)
        line[used++] = '"';
    line[used] = 0;
}

static void Host_JoinArguments(int argc, char **argv, char *line, int32_t size) {
    line[0] = 0;
    for (int i = 0; i < argc; i++) {
        if (i > 0)
            CoreSeam_Append(line, " ", size);
        Host_AppendArgument(line, size, argv[i]);
    }
}

static void Host_WriteLine(const char *text) {
    size_t length = strlen(text);
    while (length > 0) {
        ssize_t written = write(1, text, length);
        if (written <= 0)
            return;
        text += written;
        length -= (size_t)written;
    }
}

int main(int argc, char **argv) {
    static char commandLine[HOST_COMMANDLINESIZE];
    Host_JoinArguments(argc, argv, commandLine, sizeof(commandLine));
    CoreSeam_SetCommandLine(commandLine);  // seam: until the command-line module lands

    uint32_t flags = 0;
    Debug_ParseCommandLine(&flags, commandLine);
    Core_Init(flags);
    char logName[CORE_PATHSIZE];
    int logging = Debug_GetLogFileName(logName, sizeof(logName));
    Debug_Printf("Exit Code - %d\n", Core_GetExitCode());
    int32_t exitCode = Core_Deinit();

    char line[CORE_PATHSIZE + 128];
    CoreSeam_Copy(line, "host: core started and shut down", sizeof(line));
    if (logging) {
        CoreSeam_Append(line, "; developer log: ", sizeof(line));
        CoreSeam_Append(line, logName, sizeof(line));
    } else {
        CoreSeam_Append(line, "; no developer log (start with --debug to write one)", sizeof(line));
    }
    CoreSeam_Append(line, "\n", sizeof(line));
    Host_WriteLine(line);
    return exitCode;
}
