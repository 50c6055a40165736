// md4.cpp - MD4: its compression function over the MD5 instance layout and
// buffering.
#include "security/md4.h"

#include <string.h>

// Rotates left by n bits, for example 0x80000001 by 3 gives 0x0000000c. n must be 1 to 31, as a
// shift by 32 is undefined; the steps below use 3 to 19.
static inline uint32_t MD4_Rotl(uint32_t x, int n) {
    return (x << n) | (x >> (32 - n));
}

// Works bit by bit: where b is 1 the result takes c, elsewhere d.
#define F(b, c, d) ((d) ^ ((b) & ((c) ^ (d))))
// Bitwise majority: a result bit is 1 when at least two of the three inputs have it set.
#define G(b, c, d) (((b) & (c)) | ((b) & (d)) | ((c) & (d)))
#define H(b, c, d) ((b) ^ (c) ^ (d))
// One step changes only the register passed as a. Unlike MD5_STEP it adds nothing after the
// rotation, so the two macros are not interchangeable.
#define MD4_STEP(f, a, b, c, d, xt, s)  \
    do {                                \
        (a) += f((b), (c), (d)) + (xt); \
        (a) = MD4_Rotl((a), (s));       \
    } while (0)

// Runs count 64-byte blocks through three rounds of 16 steps, updating state after each block. Its
// signature matches MD5_CompressFunction, which lets MD5_Absorb and MD5_Finish call it.
static void MD4_Compress(uint32_t state[4], const uint8_t *data, size_t count) {
    for (; count > 0; count--, data += 64) {
        uint32_t x[16];
        // memcpy allows data of any alignment; the words come out in MD4's order only on a
        // little-endian machine.
        memcpy(x, data, 64);
        uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
        // Instead of moving values between registers, each step names them one place further
        // round, so after four steps the roles are back where they began.
        MD4_STEP(F, a, b, c, d, x[0], 3);
        MD4_STEP(F, d, a, b, c, x[1], 7);
        MD4_STEP(F, c, d, a, b, x[2], 11);
        MD4_STEP(F, b, c, d, a, x[3], 19);
        MD4_STEP(F, a, b, c, d, x[4], 3);
        MD4_STEP(F, d, a, b, c, x[5], 7);
        MD4_STEP(F, c, d, a, b, x[6], 11);
        MD4_STEP(F, b, c, d, a, x[7], 19);
        MD4_STEP(F, a, b, c, d, x[8], 3);
        MD4_STEP(F, d, a, b, c, x[9], 7);
        MD4_STEP(F, c, d, a, b, x[10], 11);
        MD4_STEP(F, b, c, d, a, x[11], 19);
        MD4_STEP(F, a, b, c, d, x[12], 3);
        MD4_STEP(F, d, a, b, c, x[13], 7);
        MD4_STEP(F, c, d, a, b, x[14], 11);
        MD4_STEP(F, b, c, d, a, x[15], 19);
        // The second round takes the words in columns, 0, 4, 8, 12 and then 1, 5, 9, 13, and adds
        // one constant throughout.
        MD4_STEP(G, a, b, c, d, x[0] + 0x5a827999u, 3);
        MD4_STEP(G, d, a, b, c, x[4] + 0x5a827999u, 5);
        MD4_STEP(G, c, d, a, b, x[8] + 0x5a827999u, 9);
        MD4_STEP(G, b, c, d, a, x[12] + 0x5a827999u, 13);
        MD4_STEP(G, a, b, c, d, x[1] + 0x5a827999u, 3);
        MD4_STEP(G, d, a, b, c, x[5] + 0x5a827999u, 5);
        MD4_STEP(G, c, d, a, b, x[9] + 0x5a827999u, 9);
        MD4_STEP(G, b, c, d, a, x[13] + 0x5a827999u, 13);
        MD4_STEP(G, a, b, c, d, x[2] + 0x5a827999u, 3);
        MD4_STEP(G, d, a, b, c, x[6] + 0x5a827999u, 5);
        MD4_STEP(G, c, d, a, b, x[10] + 0x5a827999u, 9);
        MD4_STEP(G, b, c, d, a, x[14] + 0x5a827999u, 13);
        MD4_STEP(G, a, b, c, d, x[3] + 0x5a827999u, 3);
        MD4_STEP(G, d, a, b, c, x[7] + 0x5a827999u, 5);
        MD4_STEP(G, c, d, a, b, x[11] + 0x5a827999u, 9);
        MD4_STEP(G, b, c, d, a, x[15] + 0x5a827999u, 13);
        // The third round has its own constant and the word order 0, 8, 4, 12, then 2, 10, 6, 14,
        // and so on.
        MD4_STEP(H, a, b, c, d, x[0] + 0x6ed9eba1u, 3);
        MD4_STEP(H, d, a, b, c, x[8] + 0x6ed9eba1u, 9);
        MD4_STEP(H, c, d, a, b, x[4] + 0x6ed9eba1u, 11);
        MD4_STEP(H, b, c, d, a, x[12] + 0x6ed9eba1u, 15);
        MD4_STEP(H, a, b, c, d, x[2] + 0x6ed9eba1u, 3);
        MD4_STEP(H, d, a, b, c, x[10] + 0x6ed9eba1u, 9);
        MD4_STEP(H, c, d, a, b, x[6] + 0x6ed9eba1u, 11);
        MD4_STEP(H, b, c, d, a, x[14] + 0x6ed9eba1u, 15);
        MD4_STEP(H, a, b, c, d, x[1] + 0x6ed9eba1u, 3);
        MD4_STEP(H, d, a, b, c, x[9] + 0x6ed9eba1u, 9);
        MD4_STEP(H, c, d, a, b, x[5] + 0x6ed9eba1u, 11);
        MD4_STEP(H, b, c, d, a, x[13] + 0x6ed9eba1u, 15);
        MD4_STEP(H, a, b, c, d, x[3] + 0x6ed9eba1u, 3);
        MD4_STEP(H, d, a, b, c, x[11] + 0x6ed9eba1u, 9);
        MD4_STEP(H, c, d, a, b, x[7] + 0x6ed9eba1u, 11);
        MD4_STEP(H, b, c, d, a, x[15] + 0x6ed9eba1u, 15);
        // Adding to the old state, modulo 2^32, chains this block to those before it.
        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
    }
}

// MD5_Start serves because both digests begin with the same four words. It leaves the header
// alone, so the instance keeps its MD4 magic.
int MD4_Reset(void *instance) {
    MD5 *s = (MD5 *)instance;
    SECURITY_CHECK(s, MD4_MAGIC);
    MD5_Start(s);
    return 1;
}

int MD4_Process(void *instance, const void *data, int32_t length) {
    MD5 *s = (MD5 *)instance;
    SECURITY_CHECK(s, MD4_MAGIC);
    if (length <= 0)
        return 1;
    SECURITY_CHECK_POINTER(data);
    // The compression function is the only thing that makes the shared buffering MD4; the same one
    // must be passed in MD4_Generate.
    MD5_Absorb(s, (const uint8_t *)data, (uint32_t)length, MD4_Compress);
    return 1;
}

int MD4_Generate(void *instance) {
    MD5 *s = (MD5 *)instance;
    SECURITY_CHECK(s, MD4_MAGIC);
    MD5_Finish(s, MD4_Compress);
    return 1;
}

int32_t MD4_GetInstanceSize(void) {
    return MD5_GetInstanceSize();
}

HASH_DEFINE_LIFECYCLE(MD4, MD5, MD4_MAGIC)
HASH_DEFINE_DIGEST_OPS(MD4, MD5, MD4_MAGIC, "MD4", s->Digest, 16)

const HashInterface MD4Interface = {
    "MD4",
    16,
    MD5_GetInstanceSize,    // GetInstanceSize: the MD5 layout
    MD4_Construct,          // Construct
    Hash_DestructInstance,  // Destruct: registry only
    MD4_Create,             // Create
    MD4_Delete,             // Delete
    MD4_Reset,              // Reset
    MD4_Process,            // Process
    MD4_IsGenerated,        // IsGenerated
    MD4_Generate,           // Generate
    MD4_GetDigest,          // GetDigest
    MD4_GetDigestString,    // GetDigestString
};
