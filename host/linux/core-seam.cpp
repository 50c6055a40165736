// core-seam.cpp - temporary stand-ins for services of modules that are not
// built yet; see core-seam.h.
#include "linux/core-seam.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

int CoreSeam_CreateDirectoryOfPath(const char *path) {
    char buffer[PATH_MAX];
    size_t length = strnlen(path, sizeof(buffer) - 1);
    memcpy(buffer, path, length);
    buffer[length] = 0;
    char *slash = strrchr(buffer, '/');
    if (slash == NULL || slash == buffer)
        return 1;
    *slash = 0;
    for (char *p = buffer + 1; *p; p++) {
        if (*p != '/')
            continue;
        *p = 0;
        mkdir(buffer, 0755);
        *p = '/';
    }
    return mkdir(buffer, 0755) == 0 || errno == EEXIST;
}

const char *CoreSeam_FindExtension(const char *path) {
    const char *dot = strrchr(path, '.');
    if (dot == NULL)
        return NULL;
    if (strchr(dot, '/') != NULL || strchr(dot, '\\') != NULL)
        return NULL;
    return dot;
}

static CoreSeamMessageBoxHook SeamMessageBoxHook = NULL;

int CoreSeam_SetMessageBoxHook(CoreSeamMessageBoxHook hook) {
    __atomic_store_n(&SeamMessageBoxHook, hook, __ATOMIC_RELEASE);
    return 1;
}

int CoreSeam_MessageBox(const char *text, const char *caption) {
    // seam: no dialogs yet; the text goes to stderr and the default button
    // (OK, 1) is the answer.
    CoreSeamMessageBoxHook hook = __atomic_load_n(&SeamMessageBoxHook, __ATOMIC_ACQUIRE);
    if (hook != NULL)
        return hook(text, caption);
    size_t captionLength = strlen(caption);
    size_t textLength = strlen(text);
    ssize_t ignored = write(2, caption, captionLength);
    ignored = write(2, "\n", 1);
    ignored = write(2, text, textLength);
    if (textLength == 0 || text[textLength - 1] != '\n')
        ignored = write(2, "\n", 1);
    (void)ignored;
    return 1;
}
