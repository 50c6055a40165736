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

// The compression paths of SHA-1 and SHA-256, slowest first: plain C; the
// message schedule four words at a time in SSSE3; the same in VEX form with
// BMI2 rotations where AVX2 is there; the SHA extensions.
#define SECURITY_SHAPATH_PORTABLE 0
#define SECURITY_SHAPATH_SSSE3 1
#define SECURITY_SHAPATH_AVX2 2
#define SECURITY_SHAPATH_SHANI 3
#define SECURITY_SHAPATHS 4

static inline int Security_CpuHasShaPath(int path) {
    unsigned a, b, c, d;
    if (path == SECURITY_SHAPATH_PORTABLE)
        return 1;
    if (path == SECURITY_SHAPATH_SHANI)
        return Security_CpuHasSha();
    if (!__get_cpuid(1, &a, &b, &c, &d) || !(c & (1u << 9)))
        return 0;  // SSSE3
    if (path == SECURITY_SHAPATH_SSSE3)
        return 1;
    if (path != SECURITY_SHAPATH_AVX2)
        return 0;
    // AVX needs the OS to save the YMM registers (OSXSAVE, XCR0 bits 1-2).
    if (!(c & (1u << 27)) || !(c & (1u << 28)))
        return 0;
    unsigned lo, hi;
    __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    if ((lo & 6) != 6 || __get_cpuid_max(0, NULL) < 7)
        return 0;
    __cpuid_count(7, 0, a, b, c, d);
    return ((b >> 5) & 1) && ((b >> 8) & 1);  // AVX2, BMI2
}

// The fastest path the CPU has.
static inline int Security_BestShaPath(void) {
    int path = SECURITY_SHAPATHS - 1;
    while (path > 0 && !Security_CpuHasShaPath(path)) path--;
    return path;
}

static inline int Security_CpuHasAesNi(void) {
    unsigned a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d))
        return 0;
    return ((c >> 25) & 1) && ((c >> 19) & 1) && ((c >> 9) & 1);
}
