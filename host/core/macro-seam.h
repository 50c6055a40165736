// seam: stand-ins for the core, string and lock headers until they land on
// main; each block switches to the real header as soon as it exists.
#pragma once

#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <stdio.h>
#include <stdarg.h>

#if __has_include("core/emu-core.h")
#include "core/emu-core.h"
#else
// seam: core object, memory and log
#define MEMORY_HEAP 1
struct ClassHeader {
    char InstanceId[40];
    uint32_t Magic;
    uint32_t ReferenceCount;
    void (*DeleteFunction)(void **);
    void (*DeleteFunctionEx)(void **, int32_t);
};
static inline void *Memory_Alloc(int32_t size, int32_t, const char *, int32_t) {
    void *p = calloc(1, (size_t)size);
    if (p == NULL)
        abort();
    return p;
}
static inline void *Memory_Free(void *p, int32_t, int32_t, const char *, int32_t) {
    free(p);
    return NULL;
}
static inline int Debug_Printf(const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    vfprintf(stderr, format, ap);
    va_end(ap);
    return 1;
}
#endif
