// processhelper - the two sides of the launch tests:
//   dump <file> [args...]   writes what it was started with to file, one
//                           item a line: "arg <text>" per argument after the
//                           file, "uid <real> <effective>", "groups <ids>",
//                           "sigblk <hex>", "sigign <hex>", "fds <list>",
//                           "cwd <folder>", "home <HOME>", "user <USER>"
//   execute <flags> <path> <arguments> <directory>
//                           Platform_Execute; prints "<answer> <error>",
//                           then, once the child ended, "exit <code>"
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/core.h"
#include "platform/platform.h"
#include "platform/process.h"

static std::string Helper_StatusField(const char *name) {
    FILE *status = fopen("/proc/self/status", "r");
    char line[512];
    std::string value;
    while (status != NULL && fgets(line, sizeof line, status) != NULL)
        if (strncmp(line, name, strlen(name)) == 0 && line[strlen(name)] == ':') {
            value = line + strlen(name) + 1;
            value.erase(0, value.find_first_not_of(" \t"));
            value.erase(value.find_last_not_of("\n") + 1);
        }
    if (status != NULL)
        fclose(status);
    return value;
}

static int Helper_Dump(int argc, char **argv) {
    std::string text;
    for (int i = 3; i < argc; i++) text += std::string("arg ") + argv[i] + "\n";
    text += "uid " + std::to_string(getuid()) + " " + std::to_string(geteuid()) + "\n";
    gid_t groups[256];
    int count = getgroups(256, groups);
    std::vector<gid_t> all(groups, groups + (count > 0 ? count : 0));
    all.push_back(getgid());
    std::sort(all.begin(), all.end());
    all.erase(std::unique(all.begin(), all.end()), all.end());
    text += "groups";
    for (gid_t g : all) text += " " + std::to_string(g);
    text += "\nsigblk " + Helper_StatusField("SigBlk") + "\n";
    text += "sigign " + Helper_StatusField("SigIgn") + "\n";
    // Descriptors before the listing opens its own.
    std::vector<int> fds;
    for (int fd = 0; fd < 1024; fd++)
        if (fcntl(fd, F_GETFD) >= 0)
            fds.push_back(fd);
    text += "fds";
    for (int fd : fds) text += " " + std::to_string(fd);
    char cwd[4096] = "";
    if (getcwd(cwd, sizeof cwd) == NULL)
        cwd[0] = 0;
    text += std::string("\ncwd ") + cwd + "\n";
    const char *home = getenv("HOME"), *user = getenv("USER");
    text += std::string("home ") + (home ? home : "") + "\nuser " + (user ? user : "") + "\n";
    FILE *out = fopen(argv[2], "w");
    if (out == NULL)
        return 3;
    fputs(text.c_str(), out);
    fclose(out);
    return 0;
}

int main(int argc, char **argv) {
    if (argc >= 3 && strcmp(argv[1], "dump") == 0)
        return Helper_Dump(argc, argv);
    if (argc < 6 || strcmp(argv[1], "execute") != 0)
        return 2;
    Core_Init(0);
    ProcessHandle *process = NULL;
    int answer =
        Platform_Execute(argv[3], argv[4], argv[5], (uint32_t)strtoul(argv[2], NULL, 0), &process);
    printf("%d %u\n", answer, (unsigned)Platform_GetLastError());
    fflush(stdout);
    if (!answer)
        return 0;
    while (Platform_ProcessIsRunning(process)) usleep(10000);
    uint32_t code = 0;
    Platform_ProcessGetExitCode(process, &code);
    printf("exit %u\n", (unsigned)code);
    Platform_ProcessClose(&process);
    return 0;
}
