// sha1.cpp - SHA-1: portable compression, the SHA-extension compression
// (compiled for that target only, chosen at run time) and the buffering.
#include "security/sha1.h"

#include <immintrin.h>
#include <string.h>

#include "security/mdpad.h"

static inline uint32_t SHA1_Rotl(uint32_t x, int n) {
    return (x << n) | (x >> (32 - n));
}
static inline uint32_t SHA1_LoadBE(const uint8_t *p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return __builtin_bswap32(v);
}

static void SHA1_CompressPortable(uint32_t state[5], const uint8_t *data, size_t count) {
    for (; count > 0; count--, data += 64) {
        uint32_t w[16];
        for (int i = 0; i < 16; i++) w[i] = SHA1_LoadBE(data + 4 * i);
        uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
#pragma GCC unroll 80
        for (int t = 0; t < 80; t++) {
            uint32_t x;
            if (t < 16) {
                x = w[t];
            } else {
                x = SHA1_Rotl(w[(t + 13) & 15] ^ w[(t + 8) & 15] ^ w[(t + 2) & 15] ^ w[t & 15], 1);
                w[t & 15] = x;
            }
            uint32_t f, k;
            if (t < 20) {
                f = d ^ (b & (c ^ d));
                k = 0x5a827999u;
            } else if (t < 40) {
                f = b ^ c ^ d;
                k = 0x6ed9eba1u;
            } else if (t < 60) {
                f = (b & c) | (d & (b | c));
                k = 0x8f1bbcdcu;
            } else {
                f = b ^ c ^ d;
                k = 0xca62c1d6u;
            }
            uint32_t tmp = SHA1_Rotl(a, 5) + f + e + k + x;
            e = d;
            d = c;
            c = SHA1_Rotl(b, 30);
            b = a;
            a = tmp;
        }
        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
        state[4] += e;
    }
}

// Four rounds per group g; the message schedule runs three groups ahead
// (msg1 feeds group g + 3, the XOR group g + 2, msg2 group g + 1).
#define SHA1_NI_GROUP(g, EA, EB)                                                                  \
    do {                                                                                          \
        if ((g) < 4) {                                                                            \
            m[(g)] = _mm_shuffle_epi8(_mm_loadu_si128((const __m128i *)(data + 16 * (g))), mask); \
        }                                                                                         \
        if ((g) == 0)                                                                             \
            EA = _mm_add_epi32(EA, m[0]);                                                         \
        else                                                                                      \
            EA = _mm_sha1nexte_epu32(EA, m[(g)&3]);                                               \
        EB = abcd;                                                                                \
        if ((g) >= 3 && (g) <= 18)                                                                \
            m[((g) + 1) & 3] = _mm_sha1msg2_epu32(m[((g) + 1) & 3], m[(g)&3]);                    \
        abcd = _mm_sha1rnds4_epu32(abcd, EA, (g) / 5);                                            \
        if ((g) >= 1 && (g) <= 16)                                                                \
            m[((g) + 3) & 3] = _mm_sha1msg1_epu32(m[((g) + 3) & 3], m[(g)&3]);                    \
        if ((g) >= 2 && (g) <= 17)                                                                \
            m[((g) + 2) & 3] = _mm_xor_si128(m[((g) + 2) & 3], m[(g)&3]);                         \
    } while (0)

__attribute__((target("sha,sse4.1,ssse3"))) static void SHA1_CompressNI(uint32_t state[5],
                                                                        const uint8_t *data,
                                                                        size_t count) {
    const __m128i mask = _mm_set_epi64x(0x0001020304050607LL, 0x08090a0b0c0d0e0fLL);
    __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128((const __m128i *)state), 0x1B);
    __m128i e0 = _mm_set_epi32((int)state[4], 0, 0, 0);
    for (; count > 0; count--, data += 64) {
        __m128i abcdSave = abcd, e0Save = e0, e1;
        __m128i m[4];
        SHA1_NI_GROUP(0, e0, e1);
        SHA1_NI_GROUP(1, e1, e0);
        SHA1_NI_GROUP(2, e0, e1);
        SHA1_NI_GROUP(3, e1, e0);
        SHA1_NI_GROUP(4, e0, e1);
        SHA1_NI_GROUP(5, e1, e0);
        SHA1_NI_GROUP(6, e0, e1);
        SHA1_NI_GROUP(7, e1, e0);
        SHA1_NI_GROUP(8, e0, e1);
        SHA1_NI_GROUP(9, e1, e0);
        SHA1_NI_GROUP(10, e0, e1);
        SHA1_NI_GROUP(11, e1, e0);
        SHA1_NI_GROUP(12, e0, e1);
        SHA1_NI_GROUP(13, e1, e0);
        SHA1_NI_GROUP(14, e0, e1);
        SHA1_NI_GROUP(15, e1, e0);
        SHA1_NI_GROUP(16, e0, e1);
        SHA1_NI_GROUP(17, e1, e0);
        SHA1_NI_GROUP(18, e0, e1);
        SHA1_NI_GROUP(19, e1, e0);
        e0 = _mm_sha1nexte_epu32(e0, e0Save);
        abcd = _mm_add_epi32(abcd, abcdSave);
    }
    abcd = _mm_shuffle_epi32(abcd, 0x1B);
    _mm_storeu_si128((__m128i *)state, abcd);
    state[4] = (uint32_t)_mm_extract_epi32(e0, 3);
}

typedef void (*SHA1_CompressFunction)(uint32_t *, const uint8_t *, size_t);
static SHA1_CompressFunction SHA1_Compress =
    Security_CpuHasSha() ? SHA1_CompressNI : SHA1_CompressPortable;

int SHA1_SetAcceleration(int enabled) {
    int accelerated = enabled && Security_CpuHasSha();
    SHA1_Compress = accelerated ? SHA1_CompressNI : SHA1_CompressPortable;
    return accelerated;
}

int SHA1_Reset(void *instance) {
    SHA1 *s = (SHA1 *)instance;
    SECURITY_CHECK(s, SHA1_MAGIC);
    s->State[0] = 0x67452301u;
    s->State[1] = 0xefcdab89u;
    s->State[2] = 0x98badcfeu;
    s->State[3] = 0x10325476u;
    s->State[4] = 0xc3d2e1f0u;
    s->BitCount[0] = s->BitCount[1] = 0;
    memset(s->Buffer, 0, sizeof(s->Buffer));
    memset(s->Digest, 0, sizeof(s->Digest));
    s->Generated = 0;
    return 1;
}

int SHA1_Process(void *instance, const void *data, int32_t length) {
    SHA1 *s = (SHA1 *)instance;
    SECURITY_CHECK(s, SHA1_MAGIC);
    if (length <= 0)
        return 1;
    SECURITY_CHECK_POINTER(data);
    uint32_t used = (s->BitCount[0] >> 3) & 63;
    MdPad_AddBits(s->BitCount, (uint32_t)length);
    MdPad_Feed<64>(s->State, s->Buffer, used, (const uint8_t *)data, (uint32_t)length,
                   SHA1_Compress);
    return 1;
}

int SHA1_Generate(void *instance) {
    SHA1 *s = (SHA1 *)instance;
    SECURITY_CHECK(s, SHA1_MAGIC);
    uint8_t tail[8];
    MdPad_StoreBE64(tail, MdPad_Bits(s->BitCount));
    MdPad_Finish<64, 8>(s->State, s->Buffer, (s->BitCount[0] >> 3) & 63, tail, SHA1_Compress);
    for (int i = 0; i < 5; i++) {
        uint32_t v = __builtin_bswap32(s->State[i]);
        memcpy(s->Digest + 4 * i, &v, 4);
    }
    s->Generated = 1;
    return 1;
}

int32_t SHA1_GetInstanceSize(void) {
    return (int32_t)sizeof(SHA1);
}

int SHA1_CopyState(const void *source, void *destination) {
    const SHA1 *from = (const SHA1 *)source;
    SHA1 *to = (SHA1 *)destination;
    SECURITY_CHECK(from, SHA1_MAGIC);
    SECURITY_CHECK(to, SHA1_MAGIC);
    MdPad_CopyState(from, to);
    return 1;
}

HASH_DEFINE_LIFECYCLE(SHA1, SHA1, SHA1_MAGIC)
HASH_DEFINE_DIGEST_OPS(SHA1, SHA1, SHA1_MAGIC, "SHA1", s->Digest, 20)

const HashInterface SHA1Interface = {
    "SHA1",
    20,
    SHA1_GetInstanceSize,   // GetInstanceSize
    SHA1_Construct,         // Construct
    Hash_DestructInstance,  // Destruct: registry only
    SHA1_Create,            // Create
    SHA1_Delete,            // Delete
    SHA1_Reset,             // Reset
    SHA1_Process,           // Process
    SHA1_IsGenerated,       // IsGenerated
    SHA1_Generate,          // Generate
    SHA1_GetDigest,         // GetDigest
    SHA1_GetDigestString,   // GetDigestString
};
