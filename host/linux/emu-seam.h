// emu-seam.h - seam: stands in for core/emu-core.h (allocator, log, fatal
// path) until the core lands; removed then.
#pragma once

#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#ifndef MEMORY_HEAP
// Gives zero-filled heap memory, messages on standard error and a fatal exit as inline functions;
// a failed allocation aborts the process, so callers need no NULL check.
#define MEMORY_HEAP 1
#endif

static inline void *Seam_Alloc(size_t size, const char *, int) {
    void *p = calloc(1, size);
    if (p == NULL)
        abort();
    return p;
}
// The result is NULL, so a caller can assign it back to the pointer just freed.
static inline void *Seam_Free(void *p, size_t, const char *, int) {
    free(p);
    return NULL;
}
__attribute__((format(printf, 1, 2))) static inline void Seam_Print(const char *format, ...) {
    va_list args;
    va_start(args, format);
    vfprintf(stderr, format, args);
    va_end(args);
}
__attribute__((noreturn, format(printf, 3, 4))) static inline void Seam_Fatal(const char *file,
                                                                              int line,
                                                                              const char *format,
                                                                              ...) {
    va_list args;
    va_start(args, format);
    fprintf(stderr, "\n\nABORT: ");
    vfprintf(stderr, format, args);
    fprintf(stderr, "%s(%d)\n", file, line);
    va_end(args);
    // Unlike the abort in Seam_Alloc, exit runs the registered exit handlers and flushes open
    // streams.
    exit(1);
}
