// sha1.cpp - SHA-1: portable compression, the AVX2-schedule and the
// SHA-extension compressions (each compiled for its target only, chosen at
// run time) and the buffering.
#include "security/sha1.h"

#include <immintrin.h>
#include <string.h>

#include "security/mdpad.h"
#include "security/shapath.h"

// n must be 1 to 31: a shift by 32 - 0 = 32 bits would be undefined. The callers use 1, 5 and 30.
static inline uint32_t SHA1_Rotl(uint32_t x, int n) {
    return (x << n) | (x >> (32 - n));
}
// memcpy allows any alignment of the message. The swap turns the little-endian load into the
// big-endian word SHA-1 works on: bytes 00 00 01 02 load as 0x02010000 and come out as 0x00000102.
static inline uint32_t SHA1_LoadBE(const uint8_t *p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return __builtin_bswap32(v);
}

// Updates state in place over count whole 64-byte blocks; a count of 0 leaves it as it was. The
// state layout is a to e in plain words, the same for all three compressions, so they can replace
// one another between calls.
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
                // Only the last 16 words are kept. For t = 16 the slots are 13, 8, 2 and 0, that
                // is w[t-3], w[t-8], w[t-14] and w[t-16]; the new word then takes slot 0, whose
                // old value no later round reads.
                x = SHA1_Rotl(w[(t + 13) & 15] ^ w[(t + 8) & 15] ^ w[(t + 2) & 15] ^ w[t & 15], 1);
                w[t & 15] = x;
            }
            uint32_t f, k;
            if (t < 20) {
                // Bitwise choice: where b has a 1 the bit comes from c, else from d.
                f = d ^ (b & (c ^ d));
                k = 0x5a827999u;
            } else if (t < 40) {
                f = b ^ c ^ d;
                k = 0x6ed9eba1u;
            } else if (t < 60) {
                // Bitwise majority of b, c and d.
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
        // The block's result is added to the state it started from, modulo 2^32, and the sum is
        // the start of the next block.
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

// Compiled for the SHA extensions whatever the rest of the build targets, so it may run only on a
// CPU that has them; callers reach it through the SHA1_Compress pointer.
__attribute__((target("sha,sse4.1,ssse3"))) static void SHA1_CompressNI(uint32_t state[5],
                                                                        const uint8_t *data,
                                                                        size_t count) {
    // Reverses all 16 bytes, which both swaps each word to big-endian and puts the first word in
    // the top lane, where the SHA-1 instructions expect it.
    const __m128i mask = _mm_set_epi64x(0x0001020304050607LL, 0x08090a0b0c0d0e0fLL);
    __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128((const __m128i *)state), 0x1B);
    // e sits in the top lane and the other three stay zero, because group 0 adds all four message
    // words to this register with a plain add.
    __m128i e0 = _mm_set_epi32((int)state[4], 0, 0, 0);
    for (; count > 0; count--, data += 64) {
        // e1 needs no start value: group 0 writes it, as EB, before group 1 reads it.
        __m128i abcdSave = abcd, e0Save = e0, e1;
        __m128i m[4];
        // The groups are written out because the round selector g / 5 must be a compile-time
        // constant; it gives 0 for rounds 0 to 19, 1 for 20 to 39 and so on. e0 and e1 swap roles
        // each time: one is used up as e, the other keeps the old abcd, whose a, rotated by 30, is
        // the e of the next group.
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
        // After group 19 e0 holds abcd from before that group. This rotates its a by 30 to get the
        // final e and adds the saved e in one step; the low lanes come from e0Save and stay zero
        // for the next block.
        e0 = _mm_sha1nexte_epu32(e0, e0Save);
        abcd = _mm_add_epi32(abcd, abcdSave);
    }
    abcd = _mm_shuffle_epi32(abcd, 0x1B);
    _mm_storeu_si128((__m128i *)state, abcd);
    state[4] = (uint32_t)_mm_extract_epi32(e0, 3);
}

// With AVX2 the message schedule runs four words at a time for two blocks
// at once, one per 128-bit lane, beside the first block's rounds; the
// second block's rounds then read their words ready-made. The rounds are
// scalar, with BMI2 rotations.
SECURITY_AVX2_BEGIN

// Words t..t+3 from w[t-16..t-13] (x0) to w[t-4..t-1] (x3). Lane 3 needs
// w[t], made in lane 0 of the same step, so it is folded in afterwards.
static inline __m256i SHA1_NextWords2(__m256i x0, __m256i x1, __m256i x2, __m256i x3) {
    // The four inputs are w[t-16..], w[t-14..], w[t-8..] and w[t-3..]. The byte shift of x3 leaves
    // a zero in lane 3, where the unmade w[t] belongs.
    __m256i t = _mm256_xor_si256(_mm256_xor_si256(x0, _mm256_alignr_epi8(x1, x0, 8)),
                                 _mm256_xor_si256(x2, _mm256_srli_si256(x3, 4)));
    t = Security_Rotl8(t, 1);
    // Moves the finished w[t] from lane 0 to lane 3 with zeros elsewhere. It needs one more
    // rotation by 1, since w[t+3] is the rotated XOR that includes w[t].
    return _mm256_xor_si256(t, Security_Rotl8(_mm256_slli_si256(t, 12), 1));
}

// From word 32 on, w[t] = rotl(w[t-6] ^ w[t-16] ^ w[t-28] ^ w[t-32], 2)
// (the recurrence applied twice), which has no dependency inside the four
// lanes: w[t-32..] is x8, then x7, x4, and x2:x1 hold w[t-8..t-1].
static inline __m256i SHA1_NextWordsFar2(__m256i x8, __m256i x7, __m256i x4, __m256i x2,
                                         __m256i x1) {
    // The alignr picks w[t-6..t-3], so even lane 3 reads only words made in earlier steps.
    __m256i t = _mm256_xor_si256(_mm256_xor_si256(x8, x7),
                                 _mm256_xor_si256(x4, _mm256_alignr_epi8(x1, x2, 8)));
    return Security_Rotl8(t, 2);
}

static const uint32_t SHA1_K[4] = {0x5a827999u, 0x6ed9eba1u, 0x8f1bbcdcu, 0xca62c1d6u};

// One round on v[0..4] = a..e renamed through the round number r.
#define SHA1_V(i) v[((i) + 5 * 80 - r) % 5]
// Renaming replaces the five moves of a round: only the old e and b slots are written. In round 1,
// SHA1_V(0) is v[4], where round 0 left its new a. The 5 * 80 keeps the index from going negative,
// and as 80 is a multiple of 5, v[0..4] hold a to e again after the last round.
#define SHA1_VROUND(r, wk)                                           \
    do {                                                             \
        uint32_t b_ = SHA1_V(1), c_ = SHA1_V(2), d_ = SHA1_V(3), f_; \
        if ((r) < 20)                                                \
            f_ = d_ ^ (b_ & (c_ ^ d_));                              \
        else if ((r) < 40 || (r) >= 60)                              \
            f_ = b_ ^ c_ ^ d_;                                       \
        else                                                         \
            f_ = (b_ & c_) | (d_ & (b_ | c_));                       \
        SHA1_V(4) += SHA1_Rotl(SHA1_V(0), 5) + f_ + (wk);            \
        SHA1_V(1) = SHA1_Rotl(b_, 30);                               \
    } while (0)

static void SHA1_CompressAvx2(uint32_t state[5], const uint8_t *data, size_t count) {
    for (; count > 0; count -= 2, data += 128) {
        // A lone last block fills both lanes, so nothing is read past the input; the second lane's
        // words then go unused.
        const uint8_t *second = count > 1 ? data + 64 : data;
        // wk[k]: words 4k..4k+3 plus the constant, first block then second.
        alignas(32) uint32_t wk[20][8];
        // Eight groups are 32 words, just the reach of the w[t-32] term.
        __m256i x[8];  // words 4k..4k+3 in x[k & 7]
        for (int k = 0; k < 4; k++) {
            x[k] = Security_LoadWords2(data + 16 * k, second + 16 * k);
            _mm256_store_si256((__m256i *)wk[k],
                               _mm256_add_epi32(x[k], _mm256_set1_epi32((int)SHA1_K[0])));
        }
        uint32_t v[5];
        memcpy(v, state, sizeof(v));
#pragma GCC unroll 16
        for (int k = 4; k < 20; k++) {
            // Words 16 to 31 use the plain recurrence, as w[t-32] exists only from word 32 on. At
            // k = 8, x[0] still holds words 0 to 3 and is replaced by words 32 to 35.
            if (k < 8)
                x[k & 7] =
                    SHA1_NextWords2(x[(k - 4) & 7], x[(k - 3) & 7], x[(k - 2) & 7], x[(k - 1) & 7]);
            else
                x[k & 7] = SHA1_NextWordsFar2(x[k & 7], x[(k - 7) & 7], x[(k - 4) & 7],
                                              x[(k - 2) & 7], x[(k - 1) & 7]);
            _mm256_store_si256((__m256i *)wk[k],
                               _mm256_add_epi32(x[k & 7], _mm256_set1_epi32((int)SHA1_K[k / 5])));
#pragma GCC unroll 4
            // The rounds trail the schedule by four groups: k = 4 makes words 16 to 19 and runs
            // rounds 0 to 3, k = 19 runs rounds 60 to 63. Rounds 64 to 79 are left for the loop
            // below.
            for (int r = 4 * (k - 4); r < 4 * k - 12; r++) SHA1_VROUND(r, wk[r / 4][r & 3]);
        }
#pragma GCC unroll 16
        for (int r = 64; r < 80; r++) SHA1_VROUND(r, wk[r / 4][r & 3]);
        for (int i = 0; i < 5; i++) state[i] += v[i];
        // Leaves before the loop's count -= 2, which would wrap the unsigned 1 to a huge count.
        if (count == 1)
            break;
        // The second block's words were ready early, but its rounds must start from the state the
        // first block has just produced.
        memcpy(v, state, sizeof(v));
#pragma GCC unroll 80
        for (int r = 0; r < 80; r++) SHA1_VROUND(r, wk[r / 4][4 + (r & 3)]);
        for (int i = 0; i < 5; i++) state[i] += v[i];
    }
}

SECURITY_AVX2_END

static const Security_ShaCompress SHA1_Paths[SECURITY_SHAPATHS] = {
    SHA1_CompressPortable, SHA1_CompressAvx2, SHA1_CompressNI};

// One pointer serves all SHA1 instances, and Process and Generate read it at each call. SHA1_Paths
// is indexed by path number, so its order must match the SECURITY_SHAPATH_ values.
static Security_ShaCompress SHA1_Compress = SHA1_Paths[Security_BestShaPath()];

int SHA1_SetPath(int path) {
    return Security_SetShaPath(&SHA1_Compress, SHA1_Paths, path);
}

int SHA1_SetAcceleration(int enabled) {
    return Security_SetShaAcceleration(&SHA1_Compress, SHA1_Paths, enabled);
}

// Needed before each new message, since Generate leaves its final state in place. Zeroing BitCount
// is what empties the buffer: the fill level is derived from it.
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
    // An empty piece is accepted before data is checked, so data may then be null.
    if (length <= 0)
        return 1;
    SECURITY_CHECK_POINTER(data);
    // Must be read before the count grows. After 70 bytes the count is 560 bits; 560 >> 3 is 70,
    // and 70 & 63 gives 6 bytes waiting in Buffer.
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
    // The length field is taken from the count of message bits alone, so padding is not included:
    // a 3-byte message stores 24.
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

// Both sides must already be constructed, as both magics are checked.
int SHA1_CopyState(const void *source, void *destination) {
    const SHA1 *from = (const SHA1 *)source;
    SHA1 *to = (SHA1 *)destination;
    SECURITY_CHECK(from, SHA1_MAGIC);
    SECURITY_CHECK(to, SHA1_MAGIC);
    MdPad_CopyState(from, to);
    return 1;
}

// These macros supply the functions the table below names but that are not written out above, such
// as SHA1_Create and SHA1_GetDigest.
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
