// The fault handler alone, built without sanitizers, with malloc, calloc,
// realloc and free interposed: once armed, every call is written to
// "<folder>/allocations". argv[1] is the folder; the handler writes
// "<folder>/id.dmp" and "<folder>/id.hdr" and starts /bin/sh, which
// writes "<folder>/started".
#include <fcntl.h>
#include <signal.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "app/crash.h"

extern "C" void *__libc_malloc(size_t size);
extern "C" void *__libc_calloc(size_t count, size_t size);
extern "C" void *__libc_realloc(void *pointer, size_t size);
extern "C" void __libc_free(void *pointer);

static volatile int Armed = 0;
static int Marker = -1;

static void Note(const char *what) {
    if (Armed && Marker >= 0)
        write(Marker, what, strlen(what));
}

extern "C" void *malloc(size_t size) {
    Note("malloc\n");
    return __libc_malloc(size);
}
extern "C" void *calloc(size_t count, size_t size) {
    Note("calloc\n");
    return __libc_calloc(count, size);
}
extern "C" void *realloc(void *pointer, size_t size) {
    Note("realloc\n");
    return __libc_realloc(pointer, size);
}
extern "C" void free(void *pointer) {
    Note("free\n");
    __libc_free(pointer);
}

int main(int argc, char **argv) {
    if (argc < 2)
        return 2;
    static std::string dir = argv[1];
    static std::string dump = dir + "/id.dmp", header = dir + "/id.hdr";
    static std::string started = dir + "/started";
    static char sh[] = "/bin/sh", dashC[] = "-c", script[] = "echo started > \"$0\"";
    static char *args[] = {sh, dashC, script, (char *)started.c_str(), NULL};
    static char *env[] = {NULL};
    static const char bytes[] = "ORB_VER_1.0\0{}";  // with its final NUL
    CrashOSSetup setup = {dump.c_str(), header.c_str(), sh, args, env};
    if (!CrashOS_SetHeader(bytes, sizeof(bytes)) || !CrashOS_Install(&setup))
        return 3;
    Marker = open((dir + "/allocations").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    Armed = 1;
    volatile int *nowhere = NULL;
    return *nowhere;
}
