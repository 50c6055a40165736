// secbase.h - the few core services the security code leans on, in one
// place: checks and assertions, allocation with the caller's file and line,
// a secure wipe and the CPU features of the accelerated paths. Objects
// begin and end with the class system's Class_Begin and Class_EndInPlace.
// Internal to host/security; not a public contract.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "core/core.h"

// Fatal assertion with a message: logged with this file and line, then the
// process ends.
#define SECURITY_ABORT(...)                    \
    do {                                       \
        Debug_SetLocation(__FILE__, __LINE__); \
        Debug_Abort(__VA_ARGS__);              \
    } while (0)

// Fatal checks at the door of every operation.
#define SECURITY_CHECK_POINTER(p) CLASS_CHECK_POINTER(p)
#define SECURITY_CHECK(obj, magic) CLASS_CHECK((obj), (magic))

#define SECURITY_ALLOC(size) Memory_Alloc((int32_t)(size), MEMORY_HEAP, __FILE__, __LINE__)
#define SECURITY_FREE(p, size) Memory_Free((p), (int32_t)(size), MEMORY_HEAP, __FILE__, __LINE__)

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
