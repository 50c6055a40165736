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
