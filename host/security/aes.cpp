// aes.cpp - AES tables, key schedule, table-driven rounds, the AES-NI
// paths (compiled for that target only, chosen at run time), ECB and CBC.
#include "security/aes.h"

#include <immintrin.h>
#include <string.h>

// Encrypts and decrypts with AES under 128, 192 or 256-bit keys, in ECB and CBC, behind the
// interface record at the end. An object is first created, which computes its lookup tables, and
// then keyed, which fills an encryption and a decryption schedule that the block functions only
// read. Public calls choose AES-NI or the table rounds from one flag shared by all objects; both
// use the same key words, so changing the flag needs no new key. The table rounds hold a block as
// four big-endian words. CBC calls write the last cipher block back to the caller's IV, so
// whole-block calls can continue one chain.
static inline uint32_t AES_Load(const uint8_t *p) {
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}
static inline void AES_Store(uint8_t *p, uint32_t v) {
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
}
// Moves each byte one place down and the lowest to the top, which turns a table for one byte
// position into the table for the next.
static inline uint32_t AES_Rotr8(uint32_t v) {
    return (v >> 8) | (v << 24);
}

// GF(2^8) with generator 3 and reduction 0x1B.
static void AES_GenerateTables(AES *aes) {
    int pow[256], log[256];
    // Each pass multiplies x by 3, as x plus 2x, so pow runs 1, 3, 5, 15 and so on through all 255
    // nonzero values. The last pass returns to 1 and sets log[1] to 255 in place of 0. log[0] is
    // never set, so zero must be kept away from it.
    int x = 1;
    for (int i = 0; i < 256; i++) {
        pow[i] = x;
        log[x] = i;
        x = (x ^ ((x << 1) ^ ((x & 0x80) ? 0x1B : 0))) & 0xFF;
    }
    x = 1;
    // Round constants are successive doublings in the top byte: 1, 2, 4 up to 0x80, then 0x1B and
    // 0x36 once the reduction sets in.
    for (int i = 0; i < 10; i++) {
        aes->RCON[i] = (uint32_t)x << 24;
        x = ((x << 1) ^ ((x & 0x80) ? 0x1B : 0)) & 0xFF;
    }
    // Multiplies by adding logarithms, modulo 255 because the powers repeat with that period. Zero
    // has no logarithm and is answered separately.
    auto mul = [&](int a, int b) -> int { return (a && b) ? pow[(log[a] + log[b]) % 255] : 0; };
    // Zero has no inverse, so its pair of S-box entries is set by hand and the loop starts at 1.
    aes->FSb[0] = 0x63;
    aes->RSb[0x63] = 0;
    for (int i = 1; i < 256; i++) {
        // Since log[i] lies in 1 to 255, the index stays in 0 to 254. For i = 1 it is 0, which
        // gives 1, its own inverse.
        int inv = pow[255 - log[i]];  // multiplicative inverse
        int y = inv, s = inv;
        // XORs the inverse with its four left rotations. For i = 1 the terms 1, 2, 4, 8 and 16
        // make 0x1F, and the constant 0x63 turns that into 0x7C.
        for (int r = 0; r < 4; r++) {
            y = ((y << 1) | (y >> 7)) & 0xFF;
            s ^= y;
        }
        s ^= 0x63;
        aes->FSb[i] = (uint32_t)s;
        aes->RSb[s] = (uint32_t)i;
    }
    // Each entry joins the S-box and the column mixing for one input byte, so a round needs only
    // lookups and XORs. For i = 0 the S-box gives 0x63, whose products by 2 and 3 are 0xC6 and
    // 0xA5, so FT0[0] is 0xC66363A5 and FT1[0] is 0xA5C66363.
    for (int i = 0; i < 256; i++) {
        uint32_t f = aes->FSb[i];
        uint32_t te = (uint32_t)mul(2, (int)f) << 24 | f << 16 | f << 8 | (uint32_t)mul(3, (int)f);
        aes->FT0[i] = te;
        aes->FT1[i] = AES_Rotr8(te);
        aes->FT2[i] = AES_Rotr8(aes->FT1[i]);
        aes->FT3[i] = AES_Rotr8(aes->FT2[i]);
        int r = (int)aes->RSb[i];
        // The inverse tables work the same way from RSb, with the InvMixColumns factors 14, 9, 13
        // and 11. This is why both S-boxes have to be complete before this loop.
        uint32_t td = (uint32_t)mul(0x0E, r) << 24 | (uint32_t)mul(0x09, r) << 16 |
                      (uint32_t)mul(0x0D, r) << 8 | (uint32_t)mul(0x0B, r);
        aes->RT0[i] = td;
        aes->RT1[i] = AES_Rotr8(td);
        aes->RT2[i] = AES_Rotr8(aes->RT1[i]);
        aes->RT3[i] = AES_Rotr8(aes->RT2[i]);
    }
}

// Set once during static initialisation and shared by all AES objects.
static int AES_UseNI = Security_CpuHasAesNi();

// Can turn the fast path off, but turns it on only where the processor has it. The return value is
// the state now in force, so asking for 1 may answer 0.
int AES_SetAcceleration(int enabled) {
    AES_UseNI = enabled && Security_CpuHasAesNi();
    return AES_UseNI;
}

// The new object has tables but no key: Rounds and both schedules are zero until AES_SetKey
// succeeds.
int AES_Create(void **out) {
    SECURITY_CHECK_POINTER(out);
    AES *aes = (AES *)SECURITY_ALLOC(sizeof(AES));
    memset(aes, 0, sizeof(*aes));
    Class_Begin(&aes->Header, AES_MAGIC, NULL);
    Class_SetDeleteFunction(aes, (ClassDeleteFunction)AES_Delete);
    AES_GenerateTables(aes);
    *out = aes;
    return 1;
}

int AES_Delete(void **handle) {
    SECURITY_CHECK_POINTER(handle);
    AES *aes = (AES *)*handle;
    SECURITY_CHECK(aes, AES_MAGIC);
    // Both schedules are wiped before the memory is given back, because either one is enough to
    // recover the key. The tables are the same for every key and need no wiping.
    Security_Wipe(aes->EncryptKeys, sizeof(aes->EncryptKeys));
    Security_Wipe(aes->DecryptKeys, sizeof(aes->DecryptKeys));
    Class_EndInPlace(&aes->Header);
    SECURITY_FREE(aes, sizeof(AES));
    *handle = NULL;
    return 1;
}

// Substitutes each byte of a word in its own place. The table holds 32-bit entries, so the shift
// by 24 is done on unsigned values.
static inline uint32_t AES_SubWord(const AES *aes, uint32_t w) {
    return aes->FSb[w >> 24] << 24 | aes->FSb[(w >> 16) & 0xFF] << 16 |
           aes->FSb[(w >> 8) & 0xFF] << 8 | aes->FSb[w & 0xFF];
}

// Fills both schedules from the key, so one call serves both directions. A refused length returns
// 0 before anything is changed, which leaves an earlier key in use. It reads the S-box and inverse
// tables, so they must already be built.
int AES_SetKey(void *instance, const void *key, int32_t length) {
    AES *aes = (AES *)instance;
    SECURITY_CHECK(aes, AES_MAGIC);
    // Other lengths would run the schedule past its 64 words.
    if (length != 16 && length != 24 && length != 32)
        return 0;
    SECURITY_CHECK_POINTER(key);
    aes->Rounds = length == 24 ? 12 : length == 32 ? 14 : 10;
    // RT tables apply the inverse S-box before mixing. Indexing them through FSb cancels that
    // step, which leaves InvMixColumns alone, as the decryption keys need.
    for (int i = 0; i < 256; i++) {
        uint32_t s = aes->FSb[i];
        aes->KT0[i] = aes->RT0[s];
        aes->KT1[i] = aes->RT1[s];
        aes->KT2[i] = aes->RT2[s];
        aes->KT3[i] = aes->RT3[s];
    }
    int nk = length / 4;
    // One four-word key per round plus the initial one: 44, 52 or 60 words for the three key
    // sizes.
    int total = 4 * (aes->Rounds + 1);
    uint32_t *ek = aes->EncryptKeys;
    for (int i = 0; i < nk; i++) ek[i] = AES_Load((const uint8_t *)key + 4 * i);
    for (int i = nk; i < total; i++) {
        uint32_t t = ek[i - 1];
        // The first word of each key-length group is rotated, substituted and mixed with a round
        // constant; 256-bit keys also substitute the middle word. With a 16-byte key, word 4 is
        // ek[0] XOR the changed ek[3], while word 5 is simply ek[1] XOR ek[4]. The highest
        // constant used is then RCON[9], at word 40.
        if (i % nk == 0)
            t = AES_SubWord(aes, (t << 8) | (t >> 24)) ^ aes->RCON[i / nk - 1];
        else if (nk > 6 && i % nk == 4)
            t = AES_SubWord(aes, t);
        ek[i] = ek[i - nk] ^ t;
    }
    // Equivalent inverse cipher: reverse round order, inner keys through
    // InvMixColumns.
    uint32_t *dk = aes->DecryptKeys;
    // The first decryption key is the last encryption key. With 10 rounds, dk[0] to dk[3] copy
    // ek[40] to ek[43]; the outer two keys stay as they are because no column mixing takes place
    // next to them.
    for (int r = 0; r <= aes->Rounds; r++) {
        for (int j = 0; j < 4; j++) {
            uint32_t w = ek[4 * (aes->Rounds - r) + j];
            if (r > 0 && r < aes->Rounds)
                w = aes->KT0[w >> 24] ^ aes->KT1[(w >> 16) & 0xFF] ^ aes->KT2[(w >> 8) & 0xFF] ^
                    aes->KT3[w & 0xFF];
            dk[4 * r + j] = w;
        }
    }
    return 1;
}

// The input is loaded completely before any output is stored, so both may be the same buffer.
static void AES_EncryptTable(const AES *aes, const uint8_t in[16], uint8_t out[16]) {
    const uint32_t *rk = aes->EncryptKeys;
    uint32_t s0 = AES_Load(in) ^ rk[0], s1 = AES_Load(in + 4) ^ rk[1];
    uint32_t s2 = AES_Load(in + 8) ^ rk[2], s3 = AES_Load(in + 12) ^ rk[3];
    for (int r = 1; r < aes->Rounds; r++) {
        rk += 4;
        // ShiftRows is done by the choice of words: each output column takes its four bytes from
        // four successive columns, here s0, s1, s2, s3. The results go to t0 to t3 first, because
        // all four lookups need the old state.
        uint32_t t0 = aes->FT0[s0 >> 24] ^ aes->FT1[(s1 >> 16) & 0xFF] ^
                      aes->FT2[(s2 >> 8) & 0xFF] ^ aes->FT3[s3 & 0xFF] ^ rk[0];
        uint32_t t1 = aes->FT0[s1 >> 24] ^ aes->FT1[(s2 >> 16) & 0xFF] ^
                      aes->FT2[(s3 >> 8) & 0xFF] ^ aes->FT3[s0 & 0xFF] ^ rk[1];
        uint32_t t2 = aes->FT0[s2 >> 24] ^ aes->FT1[(s3 >> 16) & 0xFF] ^
                      aes->FT2[(s0 >> 8) & 0xFF] ^ aes->FT3[s1 & 0xFF] ^ rk[2];
        uint32_t t3 = aes->FT0[s3 >> 24] ^ aes->FT1[(s0 >> 16) & 0xFF] ^
                      aes->FT2[(s1 >> 8) & 0xFF] ^ aes->FT3[s2 & 0xFF] ^ rk[3];
        s0 = t0;
        s1 = t1;
        s2 = t2;
        s3 = t3;
    }
    rk += 4;
    // The last round has no MixColumns, so it reads the plain S-box in place of the combined
    // tables.
    const uint32_t *S = aes->FSb;
    AES_Store(out, (S[s0 >> 24] << 24 | S[(s1 >> 16) & 0xFF] << 16 | S[(s2 >> 8) & 0xFF] << 8 |
                    S[s3 & 0xFF]) ^
                       rk[0]);
    AES_Store(out + 4, (S[s1 >> 24] << 24 | S[(s2 >> 16) & 0xFF] << 16 | S[(s3 >> 8) & 0xFF] << 8 |
                        S[s0 & 0xFF]) ^
                           rk[1]);
    AES_Store(out + 8, (S[s2 >> 24] << 24 | S[(s3 >> 16) & 0xFF] << 16 | S[(s0 >> 8) & 0xFF] << 8 |
                        S[s1 & 0xFF]) ^
                           rk[2]);
    AES_Store(out + 12, (S[s3 >> 24] << 24 | S[(s0 >> 16) & 0xFF] << 16 | S[(s1 >> 8) & 0xFF] << 8 |
                         S[s2 & 0xFF]) ^
                            rk[3]);
}

static void AES_DecryptTable(const AES *aes, const uint8_t in[16], uint8_t out[16]) {
    const uint32_t *rk = aes->DecryptKeys;
    uint32_t s0 = AES_Load(in) ^ rk[0], s1 = AES_Load(in + 4) ^ rk[1];
    uint32_t s2 = AES_Load(in + 8) ^ rk[2], s3 = AES_Load(in + 12) ^ rk[3];
    for (int r = 1; r < aes->Rounds; r++) {
        rk += 4;
        // The inverse shift goes the other way round, so column 0 draws on s0, s3, s2, s1.
        // Otherwise the round has the same shape as in encryption, which the specially prepared
        // keys make possible.
        uint32_t t0 = aes->RT0[s0 >> 24] ^ aes->RT1[(s3 >> 16) & 0xFF] ^
                      aes->RT2[(s2 >> 8) & 0xFF] ^ aes->RT3[s1 & 0xFF] ^ rk[0];
        uint32_t t1 = aes->RT0[s1 >> 24] ^ aes->RT1[(s0 >> 16) & 0xFF] ^
                      aes->RT2[(s3 >> 8) & 0xFF] ^ aes->RT3[s2 & 0xFF] ^ rk[1];
        uint32_t t2 = aes->RT0[s2 >> 24] ^ aes->RT1[(s1 >> 16) & 0xFF] ^
                      aes->RT2[(s0 >> 8) & 0xFF] ^ aes->RT3[s3 & 0xFF] ^ rk[2];
        uint32_t t3 = aes->RT0[s3 >> 24] ^ aes->RT1[(s2 >> 16) & 0xFF] ^
                      aes->RT2[(s1 >> 8) & 0xFF] ^ aes->RT3[s0 & 0xFF] ^ rk[3];
        s0 = t0;
        s1 = t1;
        s2 = t2;
        s3 = t3;
    }
    rk += 4;
    const uint32_t *S = aes->RSb;
    AES_Store(out, (S[s0 >> 24] << 24 | S[(s3 >> 16) & 0xFF] << 16 | S[(s2 >> 8) & 0xFF] << 8 |
                    S[s1 & 0xFF]) ^
                       rk[0]);
    AES_Store(out + 4, (S[s1 >> 24] << 24 | S[(s0 >> 16) & 0xFF] << 16 | S[(s3 >> 8) & 0xFF] << 8 |
                        S[s2 & 0xFF]) ^
                           rk[1]);
    AES_Store(out + 8, (S[s2 >> 24] << 24 | S[(s1 >> 16) & 0xFF] << 16 | S[(s0 >> 8) & 0xFF] << 8 |
                        S[s3 & 0xFF]) ^
                           rk[2]);
    AES_Store(out + 12, (S[s3 >> 24] << 24 | S[(s2 >> 16) & 0xFF] << 16 | S[(s1 >> 8) & 0xFF] << 8 |
                         S[s0 & 0xFF]) ^
                            rk[3]);
}

// ---- AES-NI: the round keys are the same words, loaded in byte order.

#define AES_NI __attribute__((target("aes,sse4.1,ssse3")))

// On this little-endian processor the key words lie in memory with their bytes reversed, while the
// AES instructions want byte order. The shuffle turns round each group of four: 0x00010203, stored
// as 03 02 01 00, becomes 00 01 02 03. Like the other functions marked AES_NI, it is reached only
// while AES_UseNI is set.
AES_NI static void AES_LoadKeysNI(const uint32_t *words, int rounds, __m128i *rk) {
    const __m128i swap = _mm_set_epi8(12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3);
    for (int i = 0; i <= rounds; i++)
        rk[i] = _mm_shuffle_epi8(_mm_loadu_si128((const __m128i *)(words + 4 * i)), swap);
}

AES_NI static inline __m128i AES_EncryptNI(const __m128i *rk, int rounds, __m128i b) {
    b = _mm_xor_si128(b, rk[0]);
    for (int r = 1; r < rounds; r++) b = _mm_aesenc_si128(b, rk[r]);
    return _mm_aesenclast_si128(b, rk[rounds]);
}

// The aesdec instruction expects inner keys that have been through InvMixColumns, so rk must come
// from DecryptKeys, not from a reversed copy of EncryptKeys.
AES_NI static inline __m128i AES_DecryptNI(const __m128i *rk, int rounds, __m128i b) {
    b = _mm_xor_si128(b, rk[0]);
    for (int r = 1; r < rounds; r++) b = _mm_aesdec_si128(b, rk[r]);
    return _mm_aesdeclast_si128(b, rk[rounds]);
}

// Four independent blocks at a time keep the AES unit busy.
AES_NI static void AES_EcbNI(const AES *aes, int decrypt, const uint8_t *in, uint8_t *out,
                             size_t blocks) {
    // Fifteen entries hold the largest schedule, 14 rounds plus the initial key.
    __m128i rk[15] = {};
    AES_LoadKeysNI(decrypt ? aes->DecryptKeys : aes->EncryptKeys, aes->Rounds, rk);
    int rounds = aes->Rounds;
    // All four blocks are loaded before the first store, so this works in place. Loads and stores
    // are the unaligned kind, so the buffers need no alignment.
    for (; blocks >= 4; blocks -= 4, in += 64, out += 64) {
        __m128i b0 = _mm_xor_si128(_mm_loadu_si128((const __m128i *)in), rk[0]);
        __m128i b1 = _mm_xor_si128(_mm_loadu_si128((const __m128i *)(in + 16)), rk[0]);
        __m128i b2 = _mm_xor_si128(_mm_loadu_si128((const __m128i *)(in + 32)), rk[0]);
        __m128i b3 = _mm_xor_si128(_mm_loadu_si128((const __m128i *)(in + 48)), rk[0]);
        for (int r = 1; r < rounds; r++) {
            if (decrypt) {
                b0 = _mm_aesdec_si128(b0, rk[r]);
                b1 = _mm_aesdec_si128(b1, rk[r]);
                b2 = _mm_aesdec_si128(b2, rk[r]);
                b3 = _mm_aesdec_si128(b3, rk[r]);
            } else {
                b0 = _mm_aesenc_si128(b0, rk[r]);
                b1 = _mm_aesenc_si128(b1, rk[r]);
                b2 = _mm_aesenc_si128(b2, rk[r]);
                b3 = _mm_aesenc_si128(b3, rk[r]);
            }
        }
        if (decrypt) {
            b0 = _mm_aesdeclast_si128(b0, rk[rounds]);
            b1 = _mm_aesdeclast_si128(b1, rk[rounds]);
            b2 = _mm_aesdeclast_si128(b2, rk[rounds]);
            b3 = _mm_aesdeclast_si128(b3, rk[rounds]);
        } else {
            b0 = _mm_aesenclast_si128(b0, rk[rounds]);
            b1 = _mm_aesenclast_si128(b1, rk[rounds]);
            b2 = _mm_aesenclast_si128(b2, rk[rounds]);
            b3 = _mm_aesenclast_si128(b3, rk[rounds]);
        }
        _mm_storeu_si128((__m128i *)out, b0);
        _mm_storeu_si128((__m128i *)(out + 16), b1);
        _mm_storeu_si128((__m128i *)(out + 32), b2);
        _mm_storeu_si128((__m128i *)(out + 48), b3);
    }
    // Takes the zero to three blocks left over, and is the whole job when called for a single
    // block.
    for (; blocks > 0; blocks--, in += 16, out += 16) {
        __m128i b = _mm_loadu_si128((const __m128i *)in);
        b = decrypt ? AES_DecryptNI(rk, rounds, b) : AES_EncryptNI(rk, rounds, b);
        _mm_storeu_si128((__m128i *)out, b);
    }
}

AES_NI static void AES_CbcEncryptNI(const AES *aes, uint8_t *iv, const uint8_t *in, uint8_t *out,
                                    size_t blocks) {
    __m128i rk[15] = {};
    AES_LoadKeysNI(aes->EncryptKeys, aes->Rounds, rk);
    __m128i chain = _mm_loadu_si128((const __m128i *)iv);
    // Blocks go one at a time here, because each input is XORed with the cipher block just
    // produced and cannot start before it is ready.
    for (; blocks > 0; blocks--, in += 16, out += 16) {
        chain = AES_EncryptNI(rk, aes->Rounds,
                              _mm_xor_si128(_mm_loadu_si128((const __m128i *)in), chain));
        _mm_storeu_si128((__m128i *)out, chain);
    }
    _mm_storeu_si128((__m128i *)iv, chain);
}

AES_NI static void AES_CbcDecryptNI(const AES *aes, uint8_t *iv, const uint8_t *in, uint8_t *out,
                                    size_t blocks) {
    __m128i rk[15] = {};
    AES_LoadKeysNI(aes->DecryptKeys, aes->Rounds, rk);
    int rounds = aes->Rounds;
    __m128i chain = _mm_loadu_si128((const __m128i *)iv);
    // Decryption can run four blocks together, since every chaining value is a cipher block
    // already at hand.
    for (; blocks >= 4; blocks -= 4, in += 64, out += 64) {
        // Cipher blocks are read before out is written: in may equal out.
        __m128i c0 = _mm_loadu_si128((const __m128i *)in);
        __m128i c1 = _mm_loadu_si128((const __m128i *)(in + 16));
        __m128i c2 = _mm_loadu_si128((const __m128i *)(in + 32));
        __m128i c3 = _mm_loadu_si128((const __m128i *)(in + 48));
        __m128i b0 = _mm_xor_si128(c0, rk[0]), b1 = _mm_xor_si128(c1, rk[0]);
        __m128i b2 = _mm_xor_si128(c2, rk[0]), b3 = _mm_xor_si128(c3, rk[0]);
        for (int r = 1; r < rounds; r++) {
            b0 = _mm_aesdec_si128(b0, rk[r]);
            b1 = _mm_aesdec_si128(b1, rk[r]);
            b2 = _mm_aesdec_si128(b2, rk[r]);
            b3 = _mm_aesdec_si128(b3, rk[r]);
        }
        // Each plain block is XORed with the cipher block before it: the first with the chain from
        // the previous group, the others with c0 to c2. Only then may chain move on to c3.
        b0 = _mm_xor_si128(_mm_aesdeclast_si128(b0, rk[rounds]), chain);
        b1 = _mm_xor_si128(_mm_aesdeclast_si128(b1, rk[rounds]), c0);
        b2 = _mm_xor_si128(_mm_aesdeclast_si128(b2, rk[rounds]), c1);
        b3 = _mm_xor_si128(_mm_aesdeclast_si128(b3, rk[rounds]), c2);
        chain = c3;
        _mm_storeu_si128((__m128i *)out, b0);
        _mm_storeu_si128((__m128i *)(out + 16), b1);
        _mm_storeu_si128((__m128i *)(out + 32), b2);
        _mm_storeu_si128((__m128i *)(out + 48), b3);
    }
    for (; blocks > 0; blocks--, in += 16, out += 16) {
        __m128i c = _mm_loadu_si128((const __m128i *)in);
        _mm_storeu_si128((__m128i *)out, _mm_xor_si128(AES_DecryptNI(rk, rounds, c), chain));
        chain = c;
    }
    // Leaves the last cipher block as the next IV. With zero blocks the IV is stored back
    // unchanged.
    _mm_storeu_si128((__m128i *)iv, chain);
}

// The round keys are loaded and reordered on each call, so long data is better passed to the bulk
// functions in one piece.
AES_NI static void AES_BlockNI(const AES *aes, int decrypt, const uint8_t *in, uint8_t *out) {
    AES_EcbNI(aes, decrypt, in, out, 1);
}

// ---- Public operations

int AES_EncryptBlock(AES *aes, const uint8_t in[16], uint8_t out[16]) {
    SECURITY_CHECK(aes, AES_MAGIC);
    if (AES_UseNI)
        AES_BlockNI(aes, 0, in, out);
    else
        AES_EncryptTable(aes, in, out);
    return 1;
}

int AES_DecryptBlock(AES *aes, const uint8_t in[16], uint8_t out[16]) {
    SECURITY_CHECK(aes, AES_MAGIC);
    if (AES_UseNI)
        AES_BlockNI(aes, 1, in, out);
    else
        AES_DecryptTable(aes, in, out);
    return 1;
}

// Shared by both ECB entry points, with decrypt selecting keys and direction. Each block is
// handled by itself, so no state passes from one to the next.
static int AES_Ecb(void *instance, int decrypt, const void *in, void *out, int32_t length) {
    AES *aes = (AES *)instance;
    SECURITY_CHECK(aes, AES_MAGIC);
    // The sign is tested separately because a length such as -16 is also a multiple of 16.
    if (length < 0 || length % AES_BLOCKSIZE != 0) {
        Debug_Printf("Error: Length must be a multiple of AES_BLOCKSIZE\n");
        return 0;
    }
    // An empty request succeeds before the pointers are looked at, so they may be NULL in that
    // case.
    if (length == 0)
        return 1;
    SECURITY_CHECK_POINTER(in);
    SECURITY_CHECK_POINTER(out);
    const uint8_t *src = (const uint8_t *)in;
    uint8_t *dst = (uint8_t *)out;
    if (AES_UseNI) {
        AES_EcbNI(aes, decrypt, src, dst, (size_t)length / 16);
        return 1;
    }
    for (int32_t at = 0; at < length; at += 16) {
        if (decrypt)
            AES_DecryptTable(aes, src + at, dst + at);
        else
            AES_EncryptTable(aes, src + at, dst + at);
    }
    return 1;
}

int AES_Encrypt(void *aes, const void *in, void *out, int32_t length) {
    return AES_Ecb(aes, 0, in, out, length);
}

int AES_Decrypt(void *aes, const void *in, void *out, int32_t length) {
    return AES_Ecb(aes, 1, in, out, length);
}

// Returns no result for the caller to test. A longer IV is accepted, but the operations use only
// its first 16 bytes.
static void AES_CheckIV(const uint8_t *iv, int32_t ivLength) {
    SECURITY_CHECK_POINTER(iv);
    if (ivLength < AES_BLOCKSIZE)
        SECURITY_ABORT(
            "Assertion failed (IVLength >= AES_BLOCKSIZE)\nInitialization vector too small for AES "
            "(%d:%d)",
            AES_BLOCKSIZE, (int)ivLength);
}

int AES_EncryptIV(void *instance, uint8_t *iv, int32_t ivLength, const void *in, void *out,
                  int32_t length) {
    AES *aes = (AES *)instance;
    SECURITY_CHECK(aes, AES_MAGIC);
    // The IV is checked even when there is nothing to encrypt; a length below 1 then succeeds and
    // leaves it unchanged.
    AES_CheckIV(iv, ivLength);
    if (length < 1)
        return 1;
    SECURITY_CHECK_POINTER(in);
    SECURITY_CHECK_POINTER(out);
    const uint8_t *src = (const uint8_t *)in;
    uint8_t *dst = (uint8_t *)out;
    // Rounds down to whole blocks by clearing the low four bits, so a length of 37 gives 32, or
    // two blocks.
    int32_t whole = length & ~15;
    if (AES_UseNI) {
        AES_CbcEncryptNI(aes, iv, src, dst, (size_t)whole / 16);
    } else {
        for (int32_t at = 0; at < whole; at += 16) {
            uint8_t block[16];
            // The XOR goes into a local block, so the source is not altered when it is a separate
            // buffer.
            for (int i = 0; i < 16; i++) block[i] = (uint8_t)(src[at + i] ^ iv[i]);
            AES_EncryptTable(aes, block, dst + at);
            // The cipher block becomes the IV for the next pass, and after the last pass it is
            // what the caller gets back.
            memcpy(iv, dst + at, 16);
        }
    }
    int32_t rest = length - whole;
    if (rest > 0) {
        // A short final block: its bytes XOR the IV, then zeros; only its
        // first bytes are written.
        uint8_t block[16] = {0}, cipher[16];
        for (int32_t i = 0; i < rest; i++) block[i] = (uint8_t)(src[whole + i] ^ iv[i]);
        AES_EncryptBlock(aes, block, cipher);
        memcpy(dst + whole, cipher, (size_t)rest);
        memcpy(iv, cipher, 16);
    }
    return 1;
}

int AES_DecryptIV(void *instance, uint8_t *iv, int32_t ivLength, const void *in, void *out,
                  int32_t length) {
    AES *aes = (AES *)instance;
    SECURITY_CHECK(aes, AES_MAGIC);
    AES_CheckIV(iv, ivLength);
    if (length < 1)
        return 1;
    SECURITY_CHECK_POINTER(in);
    SECURITY_CHECK_POINTER(out);
    const uint8_t *src = (const uint8_t *)in;
    uint8_t *dst = (uint8_t *)out;
    int32_t whole = length & ~15;
    if (AES_UseNI) {
        AES_CbcDecryptNI(aes, iv, src, dst, (size_t)whole / 16);
    } else {
        for (int32_t at = 0; at < whole; at += 16) {
            uint8_t cipher[16], plain[16];
            memcpy(cipher, src + at, 16);  // in and out may overlap
            AES_DecryptTable(aes, cipher, plain);
            // The XOR must use the old IV, so the saved cipher block replaces it only afterwards.
            // Reading it from src at that point would fail in place, where it has just been
            // overwritten.
            for (int i = 0; i < 16; i++) dst[at + i] = (uint8_t)(plain[i] ^ iv[i]);
            memcpy(iv, cipher, 16);
        }
    }
    int32_t rest = length - whole;
    if (rest > 0) {
        uint8_t cipher[16] = {0}, plain[16];
        memcpy(cipher, src + whole, (size_t)rest);
        AES_DecryptBlock(aes, cipher, plain);
        for (int32_t i = 0; i < rest; i++) dst[whole + i] = (uint8_t)(plain[i] ^ iv[i]);
        memcpy(iv, cipher, 16);
    }
    return 1;
}

// Callers reach the cipher through this record with untyped object pointers, which is why the
// functions check the object's magic value. The entries are positional and must keep the order of
// CryptInterface.
const CryptInterface AESInterface = {
    "AES",         AES_BLOCKSIZE,
    AES_Create,     // Create: builds the object's own tables
    AES_Delete,     // Delete
    AES_SetKey,     // SetKey
    AES_Encrypt,    // Encrypt: ECB
    AES_Decrypt,    // Decrypt: ECB
    AES_EncryptIV,  // EncryptIV: CBC
    AES_DecryptIV,  // DecryptIV: CBC
};
