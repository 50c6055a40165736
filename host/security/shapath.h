// shapath.h - the compression paths of SHA-1 and SHA-256 and what their
// vector code shares. Internal to host/security.
#pragma once

#include <immintrin.h>

#include "security/secbase.h"

// Slowest first: plain C; the message schedule of two blocks at once in
// AVX2 (one block per 128-bit lane) with BMI2 rotations in the rounds; the
// SHA extensions.
#define SECURITY_SHAPATH_PORTABLE 0
#define SECURITY_SHAPATH_AVX2 1
#define SECURITY_SHAPATH_SHANI 2
#define SECURITY_SHAPATHS 3

static inline int Security_CpuHasShaPath(int path) {
    unsigned a, b, c, d;
    if (path == SECURITY_SHAPATH_PORTABLE)
        return 1;
    if (path == SECURITY_SHAPATH_SHANI)
        return Security_CpuHasSha();
    if (path != SECURITY_SHAPATH_AVX2 || !__get_cpuid(1, &a, &b, &c, &d))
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

// Compresses count whole blocks into state.
typedef void (*Security_ShaCompress)(uint32_t *state, const uint8_t *data, size_t count);

// Points *current at paths[path] when the CPU has that path; 1 then, else 0
// and nothing changes.
static inline int Security_SetShaPath(Security_ShaCompress *current,
                                      const Security_ShaCompress paths[SECURITY_SHAPATHS],
                                      int path) {
    if (path < 0 || path >= SECURITY_SHAPATHS || !Security_CpuHasShaPath(path))
        return 0;
    *current = paths[path];
    return 1;
}

// enabled 0: the portable path, else the fastest; 1 when that is the SHA
// extensions.
static inline int Security_SetShaAcceleration(Security_ShaCompress *current,
                                              const Security_ShaCompress paths[SECURITY_SHAPATHS],
                                              int enabled) {
    int path = enabled ? Security_BestShaPath() : SECURITY_SHAPATH_PORTABLE;
    Security_SetShaPath(current, paths, path);
    return path == SECURITY_SHAPATH_SHANI;
}

// Functions between these two marks may use AVX2 and BMI2; callers choose
// them only when the CPU has both. clang spells the region its own way.
#if defined(__clang__)
#define SECURITY_AVX2_BEGIN \
    _Pragma("clang attribute push(__attribute__((target(\"avx2,bmi2\"))), apply_to = function)")
#define SECURITY_AVX2_END _Pragma("clang attribute pop")
#else
#define SECURITY_AVX2_BEGIN _Pragma("GCC push_options") _Pragma("GCC target(\"avx2,bmi2\")")
#define SECURITY_AVX2_END _Pragma("GCC pop_options")
#endif

SECURITY_AVX2_BEGIN

// Big-endian words 4i..4i+3 of two blocks, one per lane (a lone last
// block goes into both).
static inline __m256i Security_LoadWords2(const uint8_t *first, const uint8_t *second) {
    const __m256i swap = _mm256_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL,
                                           0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);
    __m256i both =
        _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128((const __m128i *)first)),
                                _mm_loadu_si128((const __m128i *)second), 1);
    return _mm256_shuffle_epi8(both, swap);
}

static inline __m256i Security_Rotl8(__m256i x, int n) {
    return _mm256_or_si256(_mm256_slli_epi32(x, n), _mm256_srli_epi32(x, 32 - n));
}

SECURITY_AVX2_END
