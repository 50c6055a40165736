// md5.cpp - MD5: the compression function and the buffering around it.
#include "security/md5.h"

#include <string.h>

#include "security/mdpad.h"

// Rotates left by n bits; n must stay within 1 to 31 so that neither shift reaches 32. The steps
// below use 4 to 23.
static inline uint32_t MD5_Rotl(uint32_t x, int n) {
    return (x << n) | (x >> (32 - n));
}

// Selects bit by bit: c where b is 1, d where b is 0.
#define F(b, c, d) ((d) ^ ((b) & ((c) ^ (d))))
// The same kind of selection with d in control: b where d is 1, c where d is 0.
#define G(b, c, d) ((c) ^ ((d) & ((b) ^ (c))))
#define H(b, c, d) ((b) ^ (c) ^ (d))
#define I(b, c, d) ((c) ^ ((b) | ~(d)))
// One step rewrites a alone, and the other three registers are only read. b is added after the
// rotation, which MD4_STEP does not do. The macro names a several times, so pass plain variables.
#define MD5_STEP(f, a, b, c, d, xt, s)  \
    do {                                \
        (a) += f((b), (c), (d)) + (xt); \
        (a) = MD5_Rotl((a), (s)) + (b); \
    } while (0)

// Compresses count whole 64-byte blocks straight from data (any alignment).
static void MD5_Compress(uint32_t state[4], const uint8_t *data, size_t count) {
    for (; count > 0; count--, data += 64) {
        uint32_t x[16];
        memcpy(x, data, 64);  // little-endian words on this machine
        uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
        // Four rounds of 16 steps follow, each step with its own constant. The register names
        // shift by one place per step instead of the values being moved. The first round reads the
        // words in order.
        MD5_STEP(F, a, b, c, d, x[0] + 0xd76aa478u, 7);
        MD5_STEP(F, d, a, b, c, x[1] + 0xe8c7b756u, 12);
        MD5_STEP(F, c, d, a, b, x[2] + 0x242070dbu, 17);
        MD5_STEP(F, b, c, d, a, x[3] + 0xc1bdceeeu, 22);
        MD5_STEP(F, a, b, c, d, x[4] + 0xf57c0fafu, 7);
        MD5_STEP(F, d, a, b, c, x[5] + 0x4787c62au, 12);
        MD5_STEP(F, c, d, a, b, x[6] + 0xa8304613u, 17);
        MD5_STEP(F, b, c, d, a, x[7] + 0xfd469501u, 22);
        MD5_STEP(F, a, b, c, d, x[8] + 0x698098d8u, 7);
        MD5_STEP(F, d, a, b, c, x[9] + 0x8b44f7afu, 12);
        MD5_STEP(F, c, d, a, b, x[10] + 0xffff5bb1u, 17);
        MD5_STEP(F, b, c, d, a, x[11] + 0x895cd7beu, 22);
        MD5_STEP(F, a, b, c, d, x[12] + 0x6b901122u, 7);
        MD5_STEP(F, d, a, b, c, x[13] + 0xfd987193u, 12);
        MD5_STEP(F, c, d, a, b, x[14] + 0xa679438eu, 17);
        MD5_STEP(F, b, c, d, a, x[15] + 0x49b40821u, 22);
        // Here the word index starts at 1 and grows by 5 modulo 16: 1, 6, 11, 0, 5 and so on.
        MD5_STEP(G, a, b, c, d, x[1] + 0xf61e2562u, 5);
        MD5_STEP(G, d, a, b, c, x[6] + 0xc040b340u, 9);
        MD5_STEP(G, c, d, a, b, x[11] + 0x265e5a51u, 14);
        MD5_STEP(G, b, c, d, a, x[0] + 0xe9b6c7aau, 20);
        MD5_STEP(G, a, b, c, d, x[5] + 0xd62f105du, 5);
        MD5_STEP(G, d, a, b, c, x[10] + 0x02441453u, 9);
        MD5_STEP(G, c, d, a, b, x[15] + 0xd8a1e681u, 14);
        MD5_STEP(G, b, c, d, a, x[4] + 0xe7d3fbc8u, 20);
        MD5_STEP(G, a, b, c, d, x[9] + 0x21e1cde6u, 5);
        MD5_STEP(G, d, a, b, c, x[14] + 0xc33707d6u, 9);
        MD5_STEP(G, c, d, a, b, x[3] + 0xf4d50d87u, 14);
        MD5_STEP(G, b, c, d, a, x[8] + 0x455a14edu, 20);
        MD5_STEP(G, a, b, c, d, x[13] + 0xa9e3e905u, 5);
        MD5_STEP(G, d, a, b, c, x[2] + 0xfcefa3f8u, 9);
        MD5_STEP(G, c, d, a, b, x[7] + 0x676f02d9u, 14);
        MD5_STEP(G, b, c, d, a, x[12] + 0x8d2a4c8au, 20);
        // The index now starts at 5 and grows by 3 modulo 16: 5, 8, 11, 14, 1.
        MD5_STEP(H, a, b, c, d, x[5] + 0xfffa3942u, 4);
        MD5_STEP(H, d, a, b, c, x[8] + 0x8771f681u, 11);
        MD5_STEP(H, c, d, a, b, x[11] + 0x6d9d6122u, 16);
        MD5_STEP(H, b, c, d, a, x[14] + 0xfde5380cu, 23);
        MD5_STEP(H, a, b, c, d, x[1] + 0xa4beea44u, 4);
        MD5_STEP(H, d, a, b, c, x[4] + 0x4bdecfa9u, 11);
        MD5_STEP(H, c, d, a, b, x[7] + 0xf6bb4b60u, 16);
        MD5_STEP(H, b, c, d, a, x[10] + 0xbebfbc70u, 23);
        MD5_STEP(H, a, b, c, d, x[13] + 0x289b7ec6u, 4);
        MD5_STEP(H, d, a, b, c, x[0] + 0xeaa127fau, 11);
        MD5_STEP(H, c, d, a, b, x[3] + 0xd4ef3085u, 16);
        MD5_STEP(H, b, c, d, a, x[6] + 0x04881d05u, 23);
        MD5_STEP(H, a, b, c, d, x[9] + 0xd9d4d039u, 4);
        MD5_STEP(H, d, a, b, c, x[12] + 0xe6db99e5u, 11);
        MD5_STEP(H, c, d, a, b, x[15] + 0x1fa27cf8u, 16);
        MD5_STEP(H, b, c, d, a, x[2] + 0xc4ac5665u, 23);
        // The last round starts at 0 and grows by 7 modulo 16: 0, 7, 14, 5, 12.
        MD5_STEP(I, a, b, c, d, x[0] + 0xf4292244u, 6);
        MD5_STEP(I, d, a, b, c, x[7] + 0x432aff97u, 10);
        MD5_STEP(I, c, d, a, b, x[14] + 0xab9423a7u, 15);
        MD5_STEP(I, b, c, d, a, x[5] + 0xfc93a039u, 21);
        MD5_STEP(I, a, b, c, d, x[12] + 0x655b59c3u, 6);
        MD5_STEP(I, d, a, b, c, x[3] + 0x8f0ccc92u, 10);
        MD5_STEP(I, c, d, a, b, x[10] + 0xffeff47du, 15);
        MD5_STEP(I, b, c, d, a, x[1] + 0x85845dd1u, 21);
        MD5_STEP(I, a, b, c, d, x[8] + 0x6fa87e4fu, 6);
        MD5_STEP(I, d, a, b, c, x[15] + 0xfe2ce6e0u, 10);
        MD5_STEP(I, c, d, a, b, x[6] + 0xa3014314u, 15);
        MD5_STEP(I, b, c, d, a, x[13] + 0x4e0811a1u, 21);
        MD5_STEP(I, a, b, c, d, x[4] + 0xf7537e82u, 6);
        MD5_STEP(I, d, a, b, c, x[11] + 0xbd3af235u, 10);
        MD5_STEP(I, c, d, a, b, x[2] + 0x2ad7d2bbu, 15);
        MD5_STEP(I, b, c, d, a, x[9] + 0xeb86d391u, 21);
        // The block's result is added to the state it started from, modulo 2^32, and becomes the
        // starting state of the next block.
        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
    }
}

// Puts an instance at the start of a message and drops any partial one. It does not check the
// magic, because MD4 instances come through here as well; the callers check their own.
void MD5_Start(MD5 *s) {
    s->State[0] = 0x67452301u;
    s->State[1] = 0xefcdab89u;
    s->State[2] = 0x98badcfeu;
    s->State[3] = 0x10325476u;
    s->BitCount[0] = s->BitCount[1] = 0;
    memset(s->Buffer, 0, sizeof(s->Buffer));
    memset(s->Digest, 0, sizeof(s->Digest));
    s->Generated = 0;
}

int MD5_Reset(void *instance) {
    MD5 *s = (MD5 *)instance;
    SECURITY_CHECK(s, MD5_MAGIC);
    MD5_Start(s);
    return 1;
}

// The buffering shared with MD4: the 64-bit bit count carries into its high
// word, a waiting partial block is completed first, then whole blocks go
// straight from the caller's data.
void MD5_Absorb(MD5 *s, const uint8_t *data, uint32_t length, MD5_CompressFunction compress) {
    // The bytes waiting in Buffer are not stored anywhere but derived from the bit count: after
    // 100 bytes it is 800, and 800 >> 3 = 100, & 63 = 36. The low word is enough, since 2^32 bits
    // is a whole number of blocks. This must be read before the count grows, or the new bytes
    // would be taken for waiting ones.
    uint32_t used = (s->BitCount[0] >> 3) & 63;
    // A single call can overflow the low word: 2147483647 bytes are 17179869176 bits, which is why
    // the count has two words.
    MdPad_AddBits(s->BitCount, length);
    MdPad_Feed<64>(s->State, s->Buffer, used, data, length, compress);
}

// Pads the message, compresses what is left and stores the digest. The compression function must
// be the one the message was absorbed with.
void MD5_Finish(MD5 *s, MD5_CompressFunction compress) {
    uint8_t tail[8];
    // The length in the padding is that of the message alone, in bits and little-endian: a 3-byte
    // message stores 24 in the first byte and 0 in the other seven.
    MdPad_StoreLE64(tail, MdPad_Bits(s->BitCount));
    // The padding is a 0x80 byte, zeros and the 8-byte length at the end of a 64-byte block. With
    // 36 bytes waiting this fits in one block; with 56 or more it takes a second.
    MdPad_Finish<64, 8>(s->State, s->Buffer, (s->BitCount[0] >> 3) & 63, tail, compress);
    // Copying the words as they lie in memory gives the digest's byte order on a little-endian
    // machine.
    memcpy(s->Digest, s->State, 16);
    s->Generated = 1;
}

int MD5_Process(void *instance, const void *data, int32_t length) {
    MD5 *s = (MD5 *)instance;
    SECURITY_CHECK(s, MD5_MAGIC);
    // An empty piece succeeds before data is looked at, so NULL is fine with length 0. Past this
    // point length is positive and the cast to unsigned keeps its value.
    if (length <= 0)
        return 1;
    SECURITY_CHECK_POINTER(data);
    MD5_Absorb(s, (const uint8_t *)data, (uint32_t)length, MD5_Compress);
    return 1;
}

int MD5_Generate(void *instance) {
    MD5 *s = (MD5 *)instance;
    SECURITY_CHECK(s, MD5_MAGIC);
    MD5_Finish(s, MD5_Compress);
    return 1;
}

int32_t MD5_GetInstanceSize(void) {
    return (int32_t)sizeof(MD5);
}

// The destination must already be a constructed MD5 instance, and whatever message it held is
// replaced. An MD4 instance has the same layout but another magic, so it does not pass these
// checks.
int MD5_CopyState(const void *source, void *destination) {
    const MD5 *from = (const MD5 *)source;
    MD5 *to = (MD5 *)destination;
    SECURITY_CHECK(from, MD5_MAGIC);
    SECURITY_CHECK(to, MD5_MAGIC);
    MdPad_CopyState(from, to);
    return 1;
}

HASH_DEFINE_LIFECYCLE(MD5, MD5, MD5_MAGIC)
HASH_DEFINE_DIGEST_OPS(MD5, MD5, MD5_MAGIC, "MD5", s->Digest, 16)

const HashInterface MD5Interface = {
    "MD5",
    16,
    MD5_GetInstanceSize,    // GetInstanceSize
    MD5_Construct,          // Construct
    Hash_DestructInstance,  // Destruct: registry only
    MD5_Create,             // Create
    MD5_Delete,             // Delete
    MD5_Reset,              // Reset
    MD5_Process,            // Process
    MD5_IsGenerated,        // IsGenerated
    MD5_Generate,           // Generate
    MD5_GetDigest,          // GetDigest
    MD5_GetDigestString,    // GetDigestString
};
