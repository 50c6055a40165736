// text-seam.h - private stand-ins for the core services (fatal checks, memory,
// developer log) used by the time, UTF-16 and Base64 code and the file-system
// layer. Each helper is marked so it can be swapped for the core's own call.
#pragma once

#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

// seam: Debug_SetLocation + Debug_Abort of the core.
[[noreturn]] static inline void TextSeam_Abort(const char *file, int line, const char *message) {
    fprintf(stderr, "\n\nABORT: %s%s:%d\n", message, file, line);
    fflush(stderr);
    abort();
}

// seam: the core's pointer check ("Pointer is NULL\n", fatal).
#define TEXT_CHECK_POINTER(p)                                        \
    do {                                                             \
        if ((p) == NULL)                                             \
            TextSeam_Abort(__FILE__, __LINE__, "Pointer is NULL\n"); \
    } while (0)

// seam: Memory_Alloc / Memory_Free (zero-filled, never NULL).
static inline void *TextSeam_Alloc(size_t size) {
    void *block = calloc(1, size ? size : 1);
    if (block == NULL)
        TextSeam_Abort(__FILE__, __LINE__, "Out of memory\n");
    return block;
}
static inline void TextSeam_Free(void *block) {
    free(block);
}

// seam: Debug_Printf (developer log).
__attribute__((format(printf, 1, 2))) static inline void TextSeam_Log(const char *format, ...) {
    va_list args;
    va_start(args, format);
    vfprintf(stderr, format, args);
    va_end(args);
}
