// sha2.cpp - SHA-256 (portable, AVX2-schedule and SHA-extension
// compression) and SHA-512, with the SHA-224 and SHA-384 variants over the
// same instances.
#include "security/sha2.h"

#include <immintrin.h>
#include <string.h>

#include "security/crc.h"
#include "security/mdpad.h"
#include "security/shapath.h"

// Round i adds entry i. The vector paths load four neighbours at a time from index 4 * group, so
// the order and tight packing matter to them too.
static const uint32_t SHA256_K[64] = {
    0x428a2f98u, 0x71374491u, 0xb5c0fbcfu, 0xe9b5dba5u, 0x3956c25bu, 0x59f111f1u, 0x923f82a4u,
    0xab1c5ed5u, 0xd807aa98u, 0x12835b01u, 0x243185beu, 0x550c7dc3u, 0x72be5d74u, 0x80deb1feu,
    0x9bdc06a7u, 0xc19bf174u, 0xe49b69c1u, 0xefbe4786u, 0x0fc19dc6u, 0x240ca1ccu, 0x2de92c6fu,
    0x4a7484aau, 0x5cb0a9dcu, 0x76f988dau, 0x983e5152u, 0xa831c66du, 0xb00327c8u, 0xbf597fc7u,
    0xc6e00bf3u, 0xd5a79147u, 0x06ca6351u, 0x14292967u, 0x27b70a85u, 0x2e1b2138u, 0x4d2c6dfcu,
    0x53380d13u, 0x650a7354u, 0x766a0abbu, 0x81c2c92eu, 0x92722c85u, 0xa2bfe8a1u, 0xa81a664bu,
    0xc24b8b70u, 0xc76c51a3u, 0xd192e819u, 0xd6990624u, 0xf40e3585u, 0x106aa070u, 0x19a4c116u,
    0x1e376c08u, 0x2748774cu, 0x34b0bcb5u, 0x391c0cb3u, 0x4ed8aa4au, 0x5b9cca4fu, 0x682e6ff3u,
    0x748f82eeu, 0x78a5636fu, 0x84c87814u, 0x8cc70208u, 0x90befffau, 0xa4506cebu, 0xbef9a3f7u,
    0xc67178f2u};

// One constant per round of SHA-512 and SHA-384. The high halves of the first 64 entries equal
// SHA256_K, which helps when checking either table.
static const uint64_t SHA512_K[80] = {
    0x428a2f98d728ae22ull, 0x7137449123ef65cdull, 0xb5c0fbcfec4d3b2full, 0xe9b5dba58189dbbcull,
    0x3956c25bf348b538ull, 0x59f111f1b605d019ull, 0x923f82a4af194f9bull, 0xab1c5ed5da6d8118ull,
    0xd807aa98a3030242ull, 0x12835b0145706fbeull, 0x243185be4ee4b28cull, 0x550c7dc3d5ffb4e2ull,
    0x72be5d74f27b896full, 0x80deb1fe3b1696b1ull, 0x9bdc06a725c71235ull, 0xc19bf174cf692694ull,
    0xe49b69c19ef14ad2ull, 0xefbe4786384f25e3ull, 0x0fc19dc68b8cd5b5ull, 0x240ca1cc77ac9c65ull,
    0x2de92c6f592b0275ull, 0x4a7484aa6ea6e483ull, 0x5cb0a9dcbd41fbd4ull, 0x76f988da831153b5ull,
    0x983e5152ee66dfabull, 0xa831c66d2db43210ull, 0xb00327c898fb213full, 0xbf597fc7beef0ee4ull,
    0xc6e00bf33da88fc2ull, 0xd5a79147930aa725ull, 0x06ca6351e003826full, 0x142929670a0e6e70ull,
    0x27b70a8546d22ffcull, 0x2e1b21385c26c926ull, 0x4d2c6dfc5ac42aedull, 0x53380d139d95b3dfull,
    0x650a73548baf63deull, 0x766a0abb3c77b2a8ull, 0x81c2c92e47edaee6ull, 0x92722c851482353bull,
    0xa2bfe8a14cf10364ull, 0xa81a664bbc423001ull, 0xc24b8b70d0f89791ull, 0xc76c51a30654be30ull,
    0xd192e819d6ef5218ull, 0xd69906245565a910ull, 0xf40e35855771202aull, 0x106aa07032bbd1b8ull,
    0x19a4c116b8d2d0c8ull, 0x1e376c085141ab53ull, 0x2748774cdf8eeb99ull, 0x34b0bcb5e19b48a8ull,
    0x391c0cb3c5c95a63ull, 0x4ed8aa4ae3418acbull, 0x5b9cca4f7763e373ull, 0x682e6ff3d6b2b8a3ull,
    0x748f82ee5defb2fcull, 0x78a5636f43172f60ull, 0x84c87814a1f0ab72ull, 0x8cc702081a6439ecull,
    0x90befffa23631e28ull, 0xa4506cebde82bde9ull, 0xbef9a3f7b2c67915ull, 0xc67178f2e372532bull,
    0xca273eceea26619cull, 0xd186b8c721c0c207ull, 0xeada7dd6cde0eb1eull, 0xf57d4f7fee6ed178ull,
    0x06f067aa72176fbaull, 0x0a637dc5a2c898a6ull, 0x113f9804bef90daeull, 0x1b710b35131c471bull,
    0x28db77f523047d84ull, 0x32caab7b40c72493ull, 0x3c9ebe0a15c9bebcull, 0x431d67c49c100d4cull,
    0x4cc5d4becb3e42b6ull, 0x597f299cfc657e2aull, 0x5fcb6fab3ad6faecull, 0x6c44198c4a475817ull};

// n must be 1 to 31, as a shift by the full 32 bits is undefined; the 64-bit version below
// likewise needs 1 to 63.
static inline uint32_t SHA256_Rotr(uint32_t x, int n) {
    return (x >> n) | (x << (32 - n));
}
static inline uint64_t SHA512_Rotr(uint64_t x, int n) {
    return (x >> n) | (x << (64 - n));
}

// Reads count blocks of 64 bytes and updates state in place. SHA-224 runs through here as well:
// its rounds are the same and only the start values and the digest length differ.
static void SHA256_CompressPortable(uint32_t state[8], const uint8_t *data, size_t count) {
    for (; count > 0; count--, data += 64) {
        uint32_t w[64];
        for (int i = 0; i < 16; i++) {
            uint32_t v;
            // Copied through v because the message may have any alignment; the swap makes the
            // big-endian word.
            memcpy(&v, data + 4 * i, 4);
            w[i] = CRC_ByteSwap32(v);
        }
        // Each new word needs four older ones: w[16] is built from w[0], w[1], w[9] and w[14]. The
        // whole schedule is finished before the first round, so the round loop only reads it.
        for (int i = 16; i < 64; i++) {
            uint32_t s0 = SHA256_Rotr(w[i - 15], 7) ^ SHA256_Rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
            uint32_t s1 = SHA256_Rotr(w[i - 2], 17) ^ SHA256_Rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
        uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
#pragma GCC unroll 64
        for (int i = 0; i < 64; i++) {
            // The term g ^ (e & (f ^ g)) chooses bit by bit: f where e has a 1, g where it has a
            // 0. All sums wrap modulo 2^32, as the algorithm requires.
            uint32_t t1 = h + (SHA256_Rotr(e, 6) ^ SHA256_Rotr(e, 11) ^ SHA256_Rotr(e, 25)) +
                          (g ^ (e & (f ^ g))) + SHA256_K[i] + w[i];
            // The last term is the bitwise majority of a, b and c. Both t1 and t2 must be computed
            // before the shift below overwrites the variables they read.
            uint32_t t2 = (SHA256_Rotr(a, 2) ^ SHA256_Rotr(a, 13) ^ SHA256_Rotr(a, 22)) +
                          ((a & b) | (c & (a | b)));
            // The shift runs from h down to a so that each value is copied before it is replaced;
            // e = d + t1, for instance, has to come before d = c.
            h = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
        }
        // Adding the block's start state back in gives the start state of the next block, or the
        // final state after the last one.
        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
        state[4] += e;
        state[5] += f;
        state[6] += g;
        state[7] += h;
    }
}

// Four rounds per group g; msg1 prepares group g + 3, msg2 group g + 1.
#define SHA256_NI_GROUP(g)                                                                        \
    do {                                                                                          \
        if ((g) < 4)                                                                              \
            m[(g)] = _mm_shuffle_epi8(_mm_loadu_si128((const __m128i *)(data + 16 * (g))), mask); \
        msg = _mm_add_epi32(m[(g)&3], _mm_loadu_si128((const __m128i *)&SHA256_K[4 * (g)]));      \
        state1 = _mm_sha256rnds2_epu32(state1, state0, msg);                                      \
        if ((g) >= 3 && (g) <= 14) {                                                              \
            tmp = _mm_alignr_epi8(m[(g)&3], m[((g) + 3) & 3], 4);                                 \
            m[((g) + 1) & 3] = _mm_add_epi32(m[((g) + 1) & 3], tmp);                              \
            m[((g) + 1) & 3] = _mm_sha256msg2_epu32(m[((g) + 1) & 3], m[(g)&3]);                  \
        }                                                                                         \
        msg = _mm_shuffle_epi32(msg, 0x0E);                                                       \
        state0 = _mm_sha256rnds2_epu32(state0, state1, msg);                                      \
        if ((g) >= 1 && (g) <= 12)                                                                \
            m[((g) + 3) & 3] = _mm_sha256msg1_epu32(m[((g) + 3) & 3], m[(g)&3]);                  \
    } while (0)

// Holds the state in the two mixed registers the SHA-256 instructions use instead of a to h in
// order. The conversion is done once on entry and once on exit, however many blocks there are. It
// may run only where the CPU has the SHA extensions, so calls go through SHA256_Compress.
__attribute__((target("sha,sse4.1,ssse3"))) static void SHA256_CompressNI(uint32_t state[8],
                                                                          const uint8_t *data,
                                                                          size_t count) {
    // Reverses the bytes inside each 32-bit word but keeps the words in order, with the first word
    // in the lowest lane.
    const __m128i mask = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);
    __m128i tmp = _mm_loadu_si128((const __m128i *)&state[0]);
    __m128i state1 = _mm_loadu_si128((const __m128i *)&state[4]);
    // The letters in the notes on these steps run from the top lane down to the lowest, so a plain
    // load of state[0..3] would read DCBA.
    tmp = _mm_shuffle_epi32(tmp, 0xB1);                // CDAB
    state1 = _mm_shuffle_epi32(state1, 0x1B);          // EFGH
    __m128i state0 = _mm_alignr_epi8(tmp, state1, 8);  // ABEF
    state1 = _mm_blend_epi16(state1, tmp, 0xF0);       // CDGH
    for (; count > 0; count--, data += 64) {
        // Kept for the addition after the last group, because the rounds overwrite both registers.
        __m128i abefSave = state0, cdghSave = state1, msg;
        __m128i m[4];
        // Each group runs two double rounds. The first turns CDGH into the new ABEF while the old
        // ABEF serves as the new CDGH, so state0 and state1 trade roles; the second trades them
        // back. A double round reads only the two low words of msg, hence the 0x0E shuffle between
        // them to bring the upper two down.
        SHA256_NI_GROUP(0);
        SHA256_NI_GROUP(1);
        SHA256_NI_GROUP(2);
        // From this group on the next four words are completed here. The alignr supplies the
        // w[t-7] terms and must be added before msg2, which finishes the sum with the w[t-2]
        // terms. For group 4, t is 16 and the alignr yields w[9..12].
        SHA256_NI_GROUP(3);
        SHA256_NI_GROUP(4);
        SHA256_NI_GROUP(5);
        SHA256_NI_GROUP(6);
        SHA256_NI_GROUP(7);
        SHA256_NI_GROUP(8);
        SHA256_NI_GROUP(9);
        SHA256_NI_GROUP(10);
        SHA256_NI_GROUP(11);
        // The last group to run msg1, as 12 + 3 = 15 is the final group; msg2 goes on through
        // group 14 to complete the words of group 15.
        SHA256_NI_GROUP(12);
        SHA256_NI_GROUP(13);
        SHA256_NI_GROUP(14);
        SHA256_NI_GROUP(15);
        state0 = _mm_add_epi32(state0, abefSave);
        state1 = _mm_add_epi32(state1, cdghSave);
    }
    tmp = _mm_shuffle_epi32(state0, 0x1B);        // FEBA
    state1 = _mm_shuffle_epi32(state1, 0xB1);     // DCHG
    state0 = _mm_blend_epi16(tmp, state1, 0xF0);  // DCBA
    state1 = _mm_alignr_epi8(state1, tmp, 8);     // HGFE
    // Both halves are back in plain order with a and e in the lowest lanes, so the stored state
    // matches what the other two compressions read and write.
    _mm_storeu_si128((__m128i *)&state[0], state0);
    _mm_storeu_si128((__m128i *)&state[4], state1);
}

// With AVX2 the message schedule runs four words at a time for two blocks
// at once, one per 128-bit lane (the lane-wise shifts and alignr of the
// step work unchanged), beside the first block's rounds; the second
// block's rounds then read their words ready-made. The rounds are scalar,
// with BMI2 rotations.
SECURITY_AVX2_BEGIN

static inline __m256i SHA256_SmallSigma0x8(__m256i x) {
    // Right rotations written as left ones: 32 - 25 = 7 and 32 - 14 = 18. The third term is a
    // plain shift that drops its low bits.
    return _mm256_xor_si256(_mm256_xor_si256(Security_Rotl8(x, 25), Security_Rotl8(x, 14)),
                            _mm256_srli_epi32(x, 3));
}

static inline __m256i SHA256_SmallSigma1x8(__m256i x) {
    // As above, left by 15 and 13 are right by 17 and 19, followed by the plain shift by 10.
    return _mm256_xor_si256(_mm256_xor_si256(Security_Rotl8(x, 15), Security_Rotl8(x, 13)),
                            _mm256_srli_epi32(x, 10));
}

// Words t..t+3 from w[t-16..t-13] (x0) to w[t-4..t-1] (x3). The last two
// lanes need the first two of the result, so sigma1 runs in two halves
// (sigma1 of a zero lane is zero).
static inline __m256i SHA256_NextWords2(__m256i x0, __m256i x1, __m256i x2, __m256i x3) {
    // Adds w[t-16..] and sigma0 of w[t-15..]; the alignr by 4 bytes slides the window one word.
    // For t = 16 these are w[0..3] and w[1..4].
    __m256i t = _mm256_add_epi32(x0, SHA256_SmallSigma0x8(_mm256_alignr_epi8(x1, x0, 4)));
    // The w[t-7..t-4] terms, for t = 16 w[9..12].
    t = _mm256_add_epi32(t, _mm256_alignr_epi8(x3, x2, 4));
    // The byte shift leaves w[t-2] and w[t-1] in lanes 0 and 1 and zeros above, so after this line
    // the two low lanes are final.
    t = _mm256_add_epi32(t, SHA256_SmallSigma1x8(_mm256_srli_si256(x3, 8)));
    // Moves the finished w[t] and w[t+1] up to lanes 2 and 3 to complete w[t+2] and w[t+3]. The
    // zeros shifted in below leave the finished lanes unchanged.
    return _mm256_add_epi32(t, SHA256_SmallSigma1x8(_mm256_slli_si256(t, 8)));
}

// i counts groups of four rounds, not rounds. The same four constants go into both lanes because
// both blocks are at the same round numbers.
static inline __m256i SHA256_K2(int i) {
    return _mm256_broadcastsi128_si256(_mm_loadu_si128((const __m128i *)&SHA256_K[4 * i]));
}

// One round on the working variables v[0..7] = a..h, renamed through the
// round number r (full unrolling keeps them in registers).
#define SHA256_V(i) v[((i)-r) & 7]
// Instead of moving eight variables, a round writes two slots: old d becomes the new e, old h the
// new a. In round 1, SHA256_V(0) is v[-1 & 7] = v[7], just where round 0 put its new a. Since 64
// is a multiple of 8, v[0..7] are a to h again at the end. The slots stay right only if rounds run
// in order from 0.
#define SHA256_VROUND(r, wk)                                                             \
    do {                                                                                 \
        uint32_t e_ = SHA256_V(4), a_ = SHA256_V(0);                                     \
        uint32_t t1 = SHA256_V(7) +                                                      \
                      (SHA256_Rotr(e_, 6) ^ SHA256_Rotr(e_, 11) ^ SHA256_Rotr(e_, 25)) + \
                      (SHA256_V(6) ^ (e_ & (SHA256_V(5) ^ SHA256_V(6)))) + (wk);         \
        uint32_t t2 = (SHA256_Rotr(a_, 2) ^ SHA256_Rotr(a_, 13) ^ SHA256_Rotr(a_, 22)) + \
                      ((a_ & SHA256_V(1)) | (SHA256_V(2) & (a_ | SHA256_V(1))));         \
        SHA256_V(3) += t1;                                                               \
        SHA256_V(7) = t1 + t2;                                                           \
    } while (0)

// Takes the blocks in pairs: one vector schedule for both, then the rounds of each in turn. An odd
// last block goes through the same code alone. Reached through SHA256_Compress, which must select
// it only on a CPU with the features it is compiled for.
static void SHA256_CompressAvx2(uint32_t state[8], const uint8_t *data, size_t count) {
    for (; count > 0; count -= 2, data += 128) {
        // With a single block left both lanes load that block, which keeps the reads inside the
        // input; the second half of wk is then not used.
        const uint8_t *second = count > 1 ? data + 64 : data;
        // wk[g]: words 4g..4g+3 plus constants, first block then second.
        alignas(32) uint32_t wk[16][8];
        // Four groups are enough, since the recurrence reaches back only 16 words.
        __m256i x[4];
        for (int i = 0; i < 4; i++) {
            x[i] = Security_LoadWords2(data + 16 * i, second + 16 * i);
            _mm256_store_si256((__m256i *)wk[i], _mm256_add_epi32(x[i], SHA256_K2(i)));
        }
        uint32_t v[8];
        memcpy(v, state, sizeof(v));
#pragma GCC unroll 12
        for (int g = 0; g < 12; g++) {
            // x[g & 3] holds the oldest group and is replaced by the newest. For g = 0, words 0 to
            // 15 give words 16 to 19, stored with their constants in wk[4].
            x[g & 3] = SHA256_NextWords2(x[g & 3], x[(g + 1) & 3], x[(g + 2) & 3], x[(g + 3) & 3]);
            _mm256_store_si256((__m256i *)wk[4 + g], _mm256_add_epi32(x[g & 3], SHA256_K2(4 + g)));
#pragma GCC unroll 4
            // These rounds use wk[g], which was stored four groups earlier, so the scalar work
            // runs beside the vector work without waiting for it.
            for (int r = 4 * g; r < 4 * g + 4; r++) SHA256_VROUND(r, wk[g][r & 3]);
        }
#pragma GCC unroll 16
        // The schedule ended with word 63 while the rounds had reached 47; the last 16 need only
        // the stored words.
        for (int r = 48; r < 64; r++) SHA256_VROUND(r, wk[r / 4][r & 3]);
        for (int i = 0; i < 8; i++) state[i] += v[i];
        // The odd block is done. Going on would hash its copy in the second lane as well, and
        // count -= 2 would wrap around below zero.
        if (count == 1)
            break;
        // The second block chains from the first, so its working variables start from the state
        // just updated and not from the one the loop began with.
        memcpy(v, state, sizeof(v));
#pragma GCC unroll 64
        // Entries 4 to 7 of each wk row belong to the second block: round 5 reads wk[1][5].
        for (int r = 0; r < 64; r++) SHA256_VROUND(r, wk[r / 4][4 + (r & 3)]);
        for (int i = 0; i < 8; i++) state[i] += v[i];
    }
}

SECURITY_AVX2_END

static const Security_ShaCompress SHA256_Paths[SECURITY_SHAPATHS] = {
    SHA256_CompressPortable, SHA256_CompressAvx2, SHA256_CompressNI};

// Shared by all SHA-256 and SHA-224 instances and read at each Process and Generate. Switching in
// the middle of a message does not change the digest, because the compressions agree on the layout
// of the state. The table order must match the path numbers.
static Security_ShaCompress SHA256_Compress = SHA256_Paths[Security_BestShaPath()];

// Replaces the pointer for SHA-224 too. It is a plain static without a lock, so switch while no
// other thread is hashing.
int SHA256_SetPath(int path) {
    return Security_SetShaPath(&SHA256_Compress, SHA256_Paths, path);
}

int SHA256_SetAcceleration(int enabled) {
    return Security_SetShaAcceleration(&SHA256_Compress, SHA256_Paths, enabled);
}

// The 64-bit sibling of the portable SHA-256: 128-byte blocks, 80 rounds and its own rotation
// counts. It is the only compression for SHA-512 and SHA-384, so callers name it directly instead
// of going through a pointer.
static void SHA512_Compress(uint64_t state[8], const uint8_t *data, size_t count) {
    for (; count > 0; count--, data += 128) {
        uint64_t w[80];
        for (int i = 0; i < 16; i++) {
            uint64_t v;
            memcpy(&v, data + 8 * i, 8);
            w[i] = Core_ByteSwap64(v);
        }
        // The offsets are those of SHA-256: w[16] comes from w[0], w[1], w[9] and w[14]. The
        // rotation and shift amounts differ and cannot be shared.
        for (int i = 16; i < 80; i++) {
            uint64_t s0 = SHA512_Rotr(w[i - 15], 1) ^ SHA512_Rotr(w[i - 15], 8) ^ (w[i - 15] >> 7);
            uint64_t s1 = SHA512_Rotr(w[i - 2], 19) ^ SHA512_Rotr(w[i - 2], 61) ^ (w[i - 2] >> 6);
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        uint64_t a = state[0], b = state[1], c = state[2], d = state[3];
        uint64_t e = state[4], f = state[5], g = state[6], h = state[7];
#pragma GCC unroll 80
        for (int i = 0; i < 80; i++) {
            // Same choice and majority forms as in SHA-256, on 64-bit words with sums modulo 2^64.
            uint64_t t1 = h + (SHA512_Rotr(e, 14) ^ SHA512_Rotr(e, 18) ^ SHA512_Rotr(e, 41)) +
                          (g ^ (e & (f ^ g))) + SHA512_K[i] + w[i];
            uint64_t t2 = (SHA512_Rotr(a, 28) ^ SHA512_Rotr(a, 34) ^ SHA512_Rotr(a, 39)) +
                          ((a & b) | (c & (a | b)));
            h = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
        }
        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
        state[4] += e;
        state[5] += f;
        state[6] += g;
        state[7] += h;
    }
}

// Start values are what set the short variants apart besides their length, so a SHA-224 digest is
// not a cut-off SHA-256 digest. As a check on the tables, SHA224_Initial equals the low halves of
// SHA384_Initial, and SHA256_Initial the high halves of SHA512_Initial.
static const uint32_t SHA224_Initial[8] = {0xc1059ed8u, 0x367cd507u, 0x3070dd17u, 0xf70e5939u,
                                           0xffc00b31u, 0x68581511u, 0x64f98fa7u, 0xbefa4fa4u};
static const uint32_t SHA256_Initial[8] = {0x6a09e667u, 0xbb67ae85u, 0x3c6ef372u, 0xa54ff53au,
                                           0x510e527fu, 0x9b05688cu, 0x1f83d9abu, 0x5be0cd19u};
static const uint64_t SHA384_Initial[8] = {
    0xcbbb9d5dc1059ed8ull, 0x629a292a367cd507ull, 0x9159015a3070dd17ull, 0x152fecd8f70e5939ull,
    0x67332667ffc00b31ull, 0x8eb44a8768581511ull, 0xdb0c2e0d64f98fa7ull, 0x47b5481dbefa4fa4ull};
static const uint64_t SHA512_Initial[8] = {
    0x6a09e667f3bcc908ull, 0xbb67ae8584caa73bull, 0x3c6ef372fe94f82bull, 0xa54ff53a5f1d36f1ull,
    0x510e527fade682d1ull, 0x9b05688c2b3e6c1full, 0x1f83d9abfb41bd6bull, 0x5be0cd19137e2179ull};

// A one-call instance keeps its digest in the caller's memory right behind
// the instance (room for the longest digest of its class), so it allocates
// nothing; every other instance owns a heap block.
template <typename S>
static uint8_t *SHA2_InlineDigest(S *s) {
    // Comparing Digest with this address is how the code below tells a one-call instance from one
    // with a heap block; there is no separate flag.
    return (uint8_t *)(s + 1);
}

// Gives the instance a digest block of length bytes (replacing one of
// another length).
template <typename S>
static void SHA2_SetDigestLength(S *s, int32_t length) {
    // The memory behind the instance is not a heap block of its own, so it must not be freed or
    // replaced; only the length changes.
    if (s->Digest != NULL && s->Digest == SHA2_InlineDigest(s)) {
        s->DigestLength = length;
        return;
    }
    // Repeated resets with the same algorithm keep their block and allocate nothing.
    if (s->Digest != NULL && s->DigestLength == length)
        return;
    // The free needs the old size, so DigestLength may change only after it. The new block's bytes
    // are not set here: the callers that change the length clear or fill it themselves.
    if (s->Digest != NULL)
        SECURITY_FREE(s->Digest, (size_t)s->DigestLength);
    s->Digest = (uint8_t *)SECURITY_ALLOC((size_t)length);
    s->DigestLength = length;
}

// Gives back a heap digest and leaves an inline one alone. Digest ends up null, so a second call
// does nothing.
template <typename S>
static void SHA2_FreeDigest(S *s) {
    if (s->Digest != NULL && s->Digest != SHA2_InlineDigest(s))
        SECURITY_FREE(s->Digest, (size_t)s->DigestLength);
    s->Digest = NULL;
}

// ---- SHA-256 and SHA-224

static int SHA256_ResetWith(void *instance, const uint32_t initial[8], int32_t length) {
    SHA256 *s = (SHA256 *)instance;
    SECURITY_CHECK(s, SHA256_MAGIC);
    // Comes before the clearing below, which uses the new DigestLength. It also lets a reset
    // change the variant: an instance made for SHA-224 and passed to SHA256_Reset trades its
    // 28-byte block for one of 32.
    SHA2_SetDigestLength(s, length);
    memcpy(s->State, initial, sizeof(s->State));
    s->ByteCount = 0;
    memset(s->Buffer, 0, sizeof(s->Buffer));
    memset(s->Digest, 0, (size_t)s->DigestLength);
    s->Generated = 0;
    return 1;
}

int SHA256_Reset(void *instance) {
    return SHA256_ResetWith(instance, SHA256_Initial, 32);
}
// Works on the same struct and magic as SHA256_Reset. Whichever of the two ran last decides which
// digest the shared Process and Generate will produce.
int SHA224_Reset(void *instance) {
    return SHA256_ResetWith(instance, SHA224_Initial, 28);
}

int SHA256_Process(void *instance, const void *data, int32_t length) {
    SHA256 *s = (SHA256 *)instance;
    SECURITY_CHECK(s, SHA256_MAGIC);
    // Zero and negative lengths succeed without touching the instance, and data may then be null.
    if (length <= 0)
        return 1;
    SECURITY_CHECK_POINTER(data);
    uint32_t n = (uint32_t)length;
    // Taken before the count is advanced: after 100 bytes, 100 & 63 = 36 bytes are waiting in
    // Buffer. Adding n first would give the wrong place to continue.
    uint32_t used = (uint32_t)(s->ByteCount & 63);
    s->ByteCount += n;
    MdPad_Feed<64>(s->State, s->Buffer, used, (const uint8_t *)data, n, SHA256_Compress);
    return 1;
}

int SHA256_Generate(void *instance) {
    SHA256 *s = (SHA256 *)instance;
    SECURITY_CHECK(s, SHA256_MAGIC);
    uint8_t tail[8];
    // The count is kept in bytes and turned into bits only here. The padding that follows is not
    // counted, so the field describes the message alone.
    MdPad_StoreBE64(tail, s->ByteCount * 8);
    MdPad_Finish<64, 8>(s->State, s->Buffer, (uint32_t)(s->ByteCount & 63), tail, SHA256_Compress);
    // All eight words are written here first because a SHA-224 digest block holds just 28 bytes;
    // copying DigestLength bytes afterwards drops the last word.
    uint8_t full[32];
    for (int i = 0; i < 8; i++) {
        uint32_t v = CRC_ByteSwap32(s->State[i]);
        memcpy(full + 4 * i, &v, 4);
    }
    memcpy(s->Digest, full, (size_t)s->DigestLength);
    // Set once the digest is in place. Only a reset clears it, and a new message needs that reset
    // to get its start values back.
    s->Generated = 1;
    return 1;
}

int32_t SHA256_GetInstanceSize(void) {
    return (int32_t)sizeof(SHA256);
}
int32_t SHA224_GetInstanceSize(void) {
    return SHA256_GetInstanceSize();
}

// Copies a hash in progress, so that a common prefix can be hashed once and continued in several
// ways. Both instances must already be constructed, and what the destination held is lost.
int SHA256_CopyState(const void *source, void *destination) {
    const SHA256 *from = (const SHA256 *)source;
    SHA256 *to = (SHA256 *)destination;
    SECURITY_CHECK(from, SHA256_MAGIC);
    SECURITY_CHECK(to, SHA256_MAGIC);
    // Nothing to do, and it avoids calling memcpy with source and destination the same.
    if (from == to)
        return 1;
    // The destination keeps a digest block of its own in the source's length; the pointer is not
    // copied, so each instance later frees only what it owns. This holds for heap and inline
    // digests alike, and the destination takes on the source's variant.
    SHA2_SetDigestLength(to, from->DigestLength);
    to->ByteCount = from->ByteCount;
    memcpy(to->State, from->State, sizeof(to->State));
    memcpy(to->Buffer, from->Buffer, sizeof(to->Buffer));
    to->Generated = from->Generated;
    memcpy(to->Digest, from->Digest, (size_t)from->DigestLength);
    return 1;
}

// ---- SHA-512 and SHA-384

static int SHA512_ResetWith(void *instance, const uint64_t initial[8], int32_t length) {
    SHA512 *s = (SHA512 *)instance;
    SECURITY_CHECK(s, SHA512_MAGIC);
    // As for SHA-256, the length comes first so that the clearing below covers the right block;
    // here it is 64 or 48 bytes.
    SHA2_SetDigestLength(s, length);
    memcpy(s->State, initial, sizeof(s->State));
    // Low word first; together they count bytes, not bits.
    s->ByteCount[0] = s->ByteCount[1] = 0;
    memset(s->Buffer, 0, sizeof(s->Buffer));
    memset(s->Digest, 0, (size_t)s->DigestLength);
    s->Generated = 0;
    return 1;
}

int SHA512_Reset(void *instance) {
    return SHA512_ResetWith(instance, SHA512_Initial, 64);
}
int SHA384_Reset(void *instance) {
    return SHA512_ResetWith(instance, SHA384_Initial, 48);
}

int SHA512_Process(void *instance, const void *data, int32_t length) {
    SHA512 *s = (SHA512 *)instance;
    SECURITY_CHECK(s, SHA512_MAGIC);
    if (length <= 0)
        return 1;
    SECURITY_CHECK_POINTER(data);
    uint32_t n = (uint32_t)length;
    // Blocks are 128 bytes here, so the fill level is the low seven bits: after 200 bytes, 72 are
    // waiting.
    uint32_t used = (uint32_t)(s->ByteCount[0] & 127);
    s->ByteCount[0] += n;
    // An unsigned sum that wrapped is smaller than what was added: 2^64 - 1 plus 2 gives 1, which
    // is below 2, so the carry goes to the high word.
    if (s->ByteCount[0] < n)
        s->ByteCount[1]++;  // 128-bit count
    MdPad_Feed<128>(s->State, s->Buffer, used, (const uint8_t *)data, n, SHA512_Compress);
    return 1;
}

int SHA512_Generate(void *instance) {
    SHA512 *s = (SHA512 *)instance;
    SECURITY_CHECK(s, SHA512_MAGIC);
    uint8_t tail[16];
    // Multiplies the 128-bit count by 8 across two words: the top three bits of the low word move
    // into the high one. A count of 2^61 bytes gives high 1 and low 0, which is 2^64 bits.
    MdPad_StoreBE64(tail, (s->ByteCount[1] << 3) | (s->ByteCount[0] >> 61));
    MdPad_StoreBE64(tail + 8, s->ByteCount[0] << 3);
    // The template arguments are the block size and the size of the length field, 16 bytes here
    // against 8 for SHA-256, so tail must be filled completely.
    MdPad_Finish<128, 16>(s->State, s->Buffer, (uint32_t)(s->ByteCount[0] & 127), tail,
                          SHA512_Compress);
    uint8_t full[64];
    for (int i = 0; i < 8; i++) {
        uint64_t v = Core_ByteSwap64(s->State[i]);
        memcpy(full + 8 * i, &v, 8);
    }
    // SHA-384 keeps the first six of the eight words, 48 of 64 bytes; writing straight into Digest
    // would overrun its block.
    memcpy(s->Digest, full, (size_t)s->DigestLength);
    s->Generated = 1;
    return 1;
}

int32_t SHA512_GetInstanceSize(void) {
    return (int32_t)sizeof(SHA512);
}
int32_t SHA384_GetInstanceSize(void) {
    return SHA512_GetInstanceSize();
}

// ---- Lifecycle: the digest block is made with the algorithm's own length
// before the reset and freed first on the way out.

#define SHA2_DEFINE_LIFECYCLE(P, S, MAGIC, LENGTH) \
    int P##_Construct(void *memory) {              \
        SECURITY_CHECK_POINTER(memory);            \
        memset(memory, 0, sizeof(S));              \
        S *s = (S *)memory;                        \
        Class_Begin(&s->Header, MAGIC, NULL);      \
        SHA2_SetDigestLength(s, LENGTH);           \
        return P##_Reset(memory);                  \
    }                                              \
    int P##_ConstructLocal(void *memory) {         \
        SECURITY_CHECK_POINTER(memory);            \
        memset(memory, 0, sizeof(S));              \
        S *s = (S *)memory;                        \
        Class_BeginLocal(&s->Header, MAGIC);       \
        s->Digest = SHA2_InlineDigest(s);          \
        s->DigestLength = LENGTH;                  \
        return P##_Reset(memory);                  \
    }                                              \
    int P##_Destruct(void *instance) {             \
        S *s = (S *)instance;                      \
        SECURITY_CHECK(s, MAGIC);                  \
        SHA2_FreeDigest(s);                        \
        Class_EndInPlace(&s->Header);              \
        return 1;                                  \
    }                                              \
    int P##_Create(void **out) {                   \
        SECURITY_CHECK_POINTER(out);               \
        void *memory = SECURITY_ALLOC(sizeof(S));  \
        P##_Construct(memory);                     \
        *out = memory;                             \
        return 1;                                  \
    }                                              \
    int P##_Delete(void **instance) {              \
        SECURITY_CHECK_POINTER(instance);          \
        S *s = (S *)*instance;                     \
        P##_Destruct(s);                           \
        SECURITY_FREE(s, sizeof(S));               \
        *instance = NULL;                          \
        return 1;                                  \
    }

// The inline digest of ConstructLocal starts at the end of the instance, so the caller's memory
// must hold both. The check uses the SHA512 struct with its longest digest, 64 bytes.
static_assert(sizeof(SHA512) + 64 <= HASH_LOCALSIZE, "one-call instance and its digest fit");

// The first argument names the functions, the second the struct, so SHA224 and SHA384 get their
// own lifecycle over shared instances. Construct zeroes the memory first because
// SHA2_SetDigestLength would otherwise take a stray Digest for a block to free. ConstructLocal
// sets Digest before its reset, so that the reset finds the inline block and allocates nothing.
// Destruct frees the digest but not the instance; Delete does both and nulls the caller's pointer.
SHA2_DEFINE_LIFECYCLE(SHA256, SHA256, SHA256_MAGIC, 32)
SHA2_DEFINE_LIFECYCLE(SHA224, SHA256, SHA256_MAGIC, 28)
SHA2_DEFINE_LIFECYCLE(SHA512, SHA512, SHA512_MAGIC, 64)
SHA2_DEFINE_LIFECYCLE(SHA384, SHA512, SHA512_MAGIC, 48)

HASH_DEFINE_DIGEST_OPS(SHA256, SHA256, SHA256_MAGIC, "SHA256", s->Digest, s->DigestLength)
HASH_DEFINE_DIGEST_OPS(SHA512, SHA512, SHA512_MAGIC, "SHA512", s->Digest, s->DigestLength)

const HashInterface SHA224Interface = {
    "SHA224",
    28,
    SHA256_GetInstanceSize,  // GetInstanceSize: shared
    SHA224_Construct,        // Construct: 28-byte digest block
    SHA224_Destruct,         // Destruct
    SHA224_Create,           // Create
    SHA224_Delete,           // Delete
    SHA224_Reset,            // Reset: own initial values
    SHA256_Process,          // Process: shared
    SHA256_IsGenerated,      // IsGenerated: shared
    SHA256_Generate,         // Generate: shared
    SHA256_GetDigest,        // GetDigest: shared
    SHA256_GetDigestString,  // GetDigestString: shared
};

// Entries go by position, so their order must follow the fields of HashInterface.
const HashInterface SHA256Interface = {
    "SHA256",
    32,
    SHA256_GetInstanceSize,  // GetInstanceSize
    SHA256_Construct,        // Construct
    SHA256_Destruct,         // Destruct: frees the digest block
    SHA256_Create,           // Create
    SHA256_Delete,           // Delete
    SHA256_Reset,            // Reset
    SHA256_Process,          // Process
    SHA256_IsGenerated,      // IsGenerated
    SHA256_Generate,         // Generate
    SHA256_GetDigest,        // GetDigest
    SHA256_GetDigestString,  // GetDigestString
};

// The shared entries suit 48 bytes because the length is read from the instance's DigestLength,
// which SHA384_Construct and SHA384_Reset set.
const HashInterface SHA384Interface = {
    "SHA384",
    48,
    SHA512_GetInstanceSize,  // GetInstanceSize: shared
    SHA384_Construct,        // Construct: 48-byte digest block
    SHA384_Destruct,         // Destruct
    SHA384_Create,           // Create
    SHA384_Delete,           // Delete
    SHA384_Reset,            // Reset: own initial values
    SHA512_Process,          // Process: shared
    SHA512_IsGenerated,      // IsGenerated: shared
    SHA512_Generate,         // Generate: shared
    SHA512_GetDigest,        // GetDigest: shared
    SHA512_GetDigestString,  // GetDigestString: shared
};

// The 64 must agree with the length given to SHA2_DEFINE_LIFECYCLE and the one in SHA512_Reset;
// the same holds for the size in each of the other tables.
const HashInterface SHA512Interface = {
    "SHA512",
    64,
    SHA512_GetInstanceSize,  // GetInstanceSize
    SHA512_Construct,        // Construct
    SHA512_Destruct,         // Destruct: frees the digest block
    SHA512_Create,           // Create
    SHA512_Delete,           // Delete
    SHA512_Reset,            // Reset
    SHA512_Process,          // Process
    SHA512_IsGenerated,      // IsGenerated
    SHA512_Generate,         // Generate
    SHA512_GetDigest,        // GetDigest
    SHA512_GetDigestString,  // GetDigestString
};
