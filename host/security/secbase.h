// secbase.h - the few core services the security code leans on, in one
// place: object begin/end for the class system, checks and assertions,
// allocation with the caller's file and line, and a secure wipe.
// Internal to host/security; not a public contract.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#if __has_include("core/emu-core.h")
#include "core/emu-core.h"
#define SECURITY_HAVE_CORE 1
#else
// seam: minimal stand-ins for the allocator, log and class header until the
// core header lands; they follow the same names and signatures.
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

#define MEMORY_HEAP 1

struct ClassHeader {
    char InstanceId[40];
    uint32_t Magic;
    uint32_t ReferenceCount;
    void (*DeleteFunction)(void **handle);
    void (*DeleteFunctionEx)(void **handle, uint32_t memoryFlags);
};

static inline void *Memory_Alloc(size_t size, uint32_t, const char *, int) {
    void *p = calloc(1, size);
    if (p == NULL)
        abort();
    return p;
}
static inline void *Memory_Free(void *p, size_t, uint32_t, const char *, int) {
    free(p);
    return NULL;
}
static inline int Memory_EqualsConstantTime(const void *a, const void *b, int32_t length) {
    const uint8_t *x = (const uint8_t *)a, *y = (const uint8_t *)b;
    uint8_t d = 0;
    for (int32_t i = 0; i < length; i++) d |= (uint8_t)(x[i] ^ y[i]);
    return d == 0;
}
static inline int Debug_Printf(const char *format, ...) __attribute__((format(printf, 1, 2)));
static inline int Debug_Printf(const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    vfprintf(stderr, format, ap);
    va_end(ap);
    return 1;
}
[[noreturn]] static inline void Security_AbortAt(const char *file, int line, const char *format,
                                                 ...) {
    va_list ap;
    va_start(ap, format);
    fprintf(stderr, "ABORT: ");
    vfprintf(stderr, format, ap);
    fprintf(stderr, " [%s:%d]\n", file, line);
    va_end(ap);
    abort();
}
#define SECURITY_ABORT(...) Security_AbortAt(__FILE__, __LINE__, __VA_ARGS__)
static inline void Security_ClassTrack(ClassHeader *) {}
static inline void Security_ClassUntrack(ClassHeader *) {}
#endif

// Fatal checks at the door of every operation.
#define SECURITY_CHECK_POINTER(p)                \
    do {                                         \
        if ((p) == NULL)                         \
            SECURITY_ABORT("Pointer is NULL\n"); \
    } while (0)

#define SECURITY_CHECK(obj, magic)                                                            \
    do {                                                                                      \
        if ((obj) == NULL)                                                                    \
            SECURITY_ABORT("Pointer is NULL\n");                                              \
        if (((const ClassHeader *)(obj))->Magic != (uint32_t)(magic))                         \
            SECURITY_ABORT("Class mismatch pointer (0x%p: expected 0x%08x but was 0x%08x)\n", \
                           (const void *)(obj), (unsigned)(magic),                            \
                           (unsigned)((const ClassHeader *)(obj))->Magic);                    \
    } while (0)

#define SECURITY_ALLOC(size) Memory_Alloc((size), MEMORY_HEAP, __FILE__, __LINE__)
#define SECURITY_FREE(p, size) Memory_Free((p), (size), MEMORY_HEAP, __FILE__, __LINE__)

// Start an object in memory the caller cleared: magic, first reference,
// instance id and registration with the class system.
static inline void Security_ClassBegin(ClassHeader *header, uint32_t magic) {
    header->Magic = magic;
    header->ReferenceCount = 1;
    Security_ClassTrack(header);
}

// Undo Security_ClassBegin and clear the header, so a stale pointer fails
// the magic check.
static inline void Security_ClassEnd(ClassHeader *header) {
    Security_ClassUntrack(header);
    memset(header, 0, sizeof(*header));
}

// Wipe key material; the compiler may not drop it as a dead store.
static inline void Security_Wipe(void *p, size_t n) {
    if (p == NULL || n == 0)
        return;
    memset(p, 0, n);
    __asm__ __volatile__("" : : "r"(p) : "memory");
}

// CPU features for the accelerated paths: SHA extensions (leaf 7 EBX bit
// 29, with SSSE3 and SSE4.1 for the shuffles) and AES-NI (leaf 1 ECX bit
// 25, with SSE4.1).
#include <cpuid.h>
static inline int Security_CpuHasSha(void) {
    unsigned a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d))
        return 0;
    if (!(c & (1u << 9)) || !(c & (1u << 19)))
        return 0;  // SSSE3, SSE4.1
    if (__get_cpuid_max(0, NULL) < 7)
        return 0;
    __cpuid_count(7, 0, a, b, c, d);
    return (b >> 29) & 1;
}
static inline int Security_CpuHasAesNi(void) {
    unsigned a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d))
        return 0;
    return ((c >> 25) & 1) && ((c >> 19) & 1) && ((c >> 9) & 1);
}
