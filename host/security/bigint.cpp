// bigint.cpp - signed magnitude arithmetic over 32-bit words. Products are
// word-level schoolbook, reductions long division over 64-bit limbs
// (Knuth's algorithm D), and exponentiation uses the Montgomery kernel
// (montgomery.cpp) for odd moduli (every RSA modulus): bit by bit from the
// top for short exponents, with a window of bits for long ones. The results
// are those of the plain bit-serial method.
#include "security/bigint.h"

#include <string.h>

#include "security/montgomery.h"

// Calculates with integers held as arrays of 32-bit words, lowest word first, plus a sign. Top
// counts the words in use and the highest of them is non-zero; zero is Top 0 without a sign.
// Arithmetic results are grown with BigInt_Expand, written word by word and passed through
// BigInt_Trim, which restores that form for the comparisons and bit counts that depend on it.
// Remainders and exponentiation with odd moduli convert to 64-bit limbs, work there and convert
// back. A per-thread cache of the last modulus is the only state kept between calls.
typedef unsigned __int128 BigInt_U128;

// ---- Words

static void BigInt_InitLocal(BigInt *bi) {
    // Pair this with BigInt_FreeWords, not BigInt_Delete, which would also free the structure
    // itself.
    memset(bi, 0, sizeof(*bi));
    bi->Header.Magic = BIGINT_MAGIC;
}

static void BigInt_FreeWords(BigInt *bi) {
    // The array holds one word more than Capacity, so the wipe and the free must use the same
    // Capacity + 1 that BigInt_Expand allocated.
    if (bi->Words != NULL) {
        Security_Wipe(bi->Words, (size_t)(bi->Capacity + 1) * 4);
        SECURITY_FREE(bi->Words, (size_t)(bi->Capacity + 1) * 4);
    }
    bi->Words = NULL;
    bi->Capacity = bi->Top = 0;
    bi->Negative = 0;
}

// Words {5, 0, 0} end with Top 1. If all words are zero, Top becomes 0 and the sign is dropped, so
// there is no negative zero and BigInt_Equals can compare sign, length and words directly.
static void BigInt_Trim(BigInt *bi) {
    while (bi->Top > 0 && bi->Words[bi->Top - 1] == 0) bi->Top--;
    if (bi->Top == 0)
        bi->Negative = 0;
}

int BigInt_Create(BigInt **out) {
    SECURITY_CHECK_POINTER(out);
    BigInt *bi = (BigInt *)SECURITY_ALLOC(sizeof(BigInt));
    memset(bi, 0, sizeof(*bi));
    Class_Begin(&bi->Header, BIGINT_MAGIC, NULL);
    Class_SetDeleteFunction(bi, (ClassDeleteFunction)BigInt_Delete);
    *out = bi;
    return 1;
}

int BigInt_Delete(BigInt **handle) {
    SECURITY_CHECK_POINTER(handle);
    BigInt *bi = *handle;
    SECURITY_CHECK(bi, BIGINT_MAGIC);
    BigInt_FreeWords(bi);
    Class_EndInPlace(&bi->Header);
    SECURITY_FREE(bi, sizeof(BigInt));
    *handle = NULL;
    return 1;
}

// Makes room without changing the value and never shrinks. Growth moves the array, so a pointer
// taken from Words earlier is dead afterwards. Sizes round up to 64 words: a request for 65 gives
// 128.
int BigInt_Expand(BigInt *bi, int32_t words) {
    SECURITY_CHECK(bi, BIGINT_MAGIC);
    if (words <= bi->Capacity)
        return 1;
    // The bound also keeps the rounding below and the byte sizes far from overflowing.
    if (words > (1 << 24))
        SECURITY_ABORT("BigInt too large (%d words)\n", (int)words);
    int32_t capacity = (words + 63) / 64 * 64;
    uint32_t *fresh = (uint32_t *)SECURITY_ALLOC((size_t)(capacity + 1) * 4);  // zero-filled
    if (bi->Top > 0)
        memcpy(fresh, bi->Words, (size_t)bi->Top * 4);
    // Saved here because BigInt_FreeWords resets both.
    int32_t top = bi->Top;
    uint32_t negative = bi->Negative;
    BigInt_FreeWords(bi);
    bi->Words = fresh;
    bi->Capacity = capacity;
    bi->Top = top;
    bi->Negative = negative;
    return 1;
}

int BigInt_SetZero(BigInt *bi) {
    SECURITY_CHECK(bi, BIGINT_MAGIC);
    // The old words stay in the array; Top alone says how many count. Code that ORs into words
    // must therefore clear them first.
    bi->Top = 0;
    bi->Negative = 0;
    return 1;
}

int BigInt_SetWord(BigInt *bi, uint32_t word) {
    SECURITY_CHECK(bi, BIGINT_MAGIC);
    BigInt_SetZero(bi);
    if (word == 0)
        return 1;
    BigInt_Expand(bi, 1);
    bi->Words[0] = word;
    bi->Top = 1;
    return 1;
}

int BigInt_Copy(BigInt *dst, const BigInt *src) {
    SECURITY_CHECK(dst, BIGINT_MAGIC);
    SECURITY_CHECK(src, BIGINT_MAGIC);
    if (dst == src)
        return 1;
    BigInt_Expand(dst, src->Top);
    if (src->Top > 0)
        memcpy(dst->Words, src->Words, (size_t)src->Top * 4);
    dst->Top = src->Top;
    dst->Negative = src->Negative;
    return 1;
}

int BigInt_Equals(const BigInt *a, const BigInt *b) {
    SECURITY_CHECK(a, BIGINT_MAGIC);
    SECURITY_CHECK(b, BIGINT_MAGIC);
    if (a->Negative != b->Negative || a->Top != b->Top)
        return 0;
    return a->Top == 0 || memcmp(a->Words, b->Words, (size_t)a->Top * 4) == 0;
}

// Comparing lengths first is right only for trimmed numbers, whose top word is non-zero. With
// equal lengths the highest differing word decides.
static int32_t BigInt_CompareWords(const uint32_t *a, int32_t na, const uint32_t *b, int32_t nb) {
    if (na != nb)
        return na > nb ? 1 : -1;
    for (int32_t i = na - 1; i >= 0; i--)
        if (a[i] != b[i])
            return a[i] > b[i] ? 1 : -1;
    return 0;
}

int32_t BigInt_CompareMagnitude(const BigInt *a, const BigInt *b) {
    SECURITY_CHECK(a, BIGINT_MAGIC);
    SECURITY_CHECK(b, BIGINT_MAGIC);
    return BigInt_CompareWords(a->Words, a->Top, b->Words, b->Top);
}

int BigInt_IsBitSet(const BigInt *bi, int32_t index) {
    SECURITY_CHECK(bi, BIGINT_MAGIC);
    // Bits outside the number read as 0, which lets the exponent windows in BigInt_ModExpMont
    // reach past the top bit.
    if (index < 0 || index >= bi->Top * 32)
        return 0;
    return (bi->Words[index / 32] >> (index % 32)) & 1;
}

// Bit length of each byte value.
struct BigInt_BitTable {
    uint8_t Bits[256];
    constexpr BigInt_BitTable() : Bits() {
        // Halving drops one bit, so an entry is one more than that of i / 2, which is filled
        // already: Bits[5] = Bits[2] + 1 = 3. Bits[0] stays 0.
        for (int i = 1; i < 256; i++) Bits[i] = (uint8_t)(Bits[i / 2] + 1);
    }
};
static constexpr BigInt_BitTable BigInt_Bits;

int32_t BigInt_NumBits(const BigInt *bi) {
    SECURITY_CHECK(bi, BIGINT_MAGIC);
    if (bi->Top == 0)
        return 0;
    // Two halvings narrow the top word to a byte for the table. For words {0, 0x12345} the first
    // shift leaves 1 with bits 16, giving 32 + 16 + 1 = 49.
    uint32_t w = bi->Words[bi->Top - 1];
    int32_t bits = 0;
    if (w >> 16) {
        bits = 16;
        w >>= 16;
    }
    if (w >> 8) {
        bits += 8;
        w >>= 8;
    }
    return 32 * (bi->Top - 1) + bits + BigInt_Bits.Bits[w];
}

int32_t BigInt_NumBytes(const BigInt *bi) {
    return (BigInt_NumBits(bi) + 7) / 8;
}

int BigInt_AddWords(uint32_t *r, const uint32_t *a, const uint32_t *b, int32_t count,
                    uint32_t *carry) {
    SECURITY_CHECK_POINTER(carry);
    *carry = 0;
    // Reached when the shorter number of BigInt_AddMagnitude is zero; the carry is already 0, so
    // that caller goes on without looking at the return value.
    if (count < 1)
        return 0;
    uint64_t c = 0;
    // Each index is read before it is written, so r may be a or b.
    for (int32_t i = 0; i < count; i++) {
        c += (uint64_t)a[i] + b[i];
        r[i] = (uint32_t)c;
        c >>= 32;
    }
    *carry = (uint32_t)c;
    return 1;
}

int BigInt_AddMagnitude(BigInt *r, const BigInt *a, const BigInt *b) {
    SECURITY_CHECK(r, BIGINT_MAGIC);
    SECURITY_CHECK(a, BIGINT_MAGIC);
    SECURITY_CHECK(b, BIGINT_MAGIC);
    const BigInt *longer = a->Top >= b->Top ? a : b;
    const BigInt *shorter = longer == a ? b : a;
    int32_t nl = longer->Top, ns = shorter->Top;
    BigInt_Expand(r, nl + 1);  // may move r's words: read the inputs after
    uint32_t carry = 0;
    BigInt_AddWords(r->Words, longer->Words, shorter->Words, ns, &carry);
    for (int32_t i = ns; i < nl; i++) {
        uint32_t v = longer->Words[i] + carry;
        // The sum wraps below the carry only when the word was 0xFFFFFFFF and the carry 1, and
        // just then the carry goes on.
        carry = v < carry;
        r->Words[i] = v;
    }
    r->Top = nl;
    if (carry)
        r->Words[r->Top++] = 1;
    r->Negative = 0;
    BigInt_Trim(r);
    return 1;
}

int BigInt_SubMagnitude(BigInt *r, const BigInt *a, const BigInt *b) {
    SECURITY_CHECK(r, BIGINT_MAGIC);
    SECURITY_CHECK(a, BIGINT_MAGIC);
    SECURITY_CHECK(b, BIGINT_MAGIC);
    // Needs |a| >= |b|: BigInt_AddSigned compares first, and BigInt_Mod subtracts a remainder from
    // its modulus. The length test turns away only an a with fewer words.
    int32_t na = a->Top, nb = b->Top;
    if (na < nb)
        return 0;
    BigInt_Expand(r, na);
    int64_t borrow = 0;
    for (int32_t i = 0; i < na; i++) {
        // A negative v means a borrow, and its low 32 bits are still the right word: 0 - 1 stores
        // 0xFFFFFFFF and borrows 1 from the next word.
        int64_t v = (int64_t)a->Words[i] - (i < nb ? (int64_t)b->Words[i] : 0) - borrow;
        borrow = v < 0;
        r->Words[i] = (uint32_t)v;
    }
    r->Top = na;
    r->Negative = 0;
    BigInt_Trim(r);
    return 1;
}

static void BigInt_SetSign(BigInt *r, uint32_t negative) {
    // Keeps zero unsigned, as in 5 - 5.
    r->Negative = r->Top > 0 ? negative : 0;
}

// r = a + b, with b taken as negative when bNegative is 1 (a subtraction
// passes b's sign flipped): like signs add magnitudes, unlike ones subtract
// the smaller from the larger.
static void BigInt_AddSigned(BigInt *r, const BigInt *a, const BigInt *b, uint32_t bNegative) {
    // Read before r is written: r may be a, and BigInt_AddMagnitude clears the sign of its result.
    uint32_t an = a->Negative;
    if (an == bNegative) {
        BigInt_AddMagnitude(r, a, b);
        BigInt_SetSign(r, an);
        return;
    }
    // p is the operand counted as positive, n the negative one. For -3 + 10, p is 10 and n is 3,
    // giving 7; for 3 + -10, n is the larger, giving 7 with the sign set.
    const BigInt *p = an ? b : a, *n = an ? a : b;
    if (BigInt_CompareMagnitude(p, n) < 0) {
        BigInt_SubMagnitude(r, n, p);
        BigInt_SetSign(r, 1);
    } else {
        BigInt_SubMagnitude(r, p, n);
        BigInt_SetSign(r, 0);
    }
}

int BigInt_Add(BigInt *r, const BigInt *a, const BigInt *b) {
    SECURITY_CHECK(a, BIGINT_MAGIC);
    SECURITY_CHECK(b, BIGINT_MAGIC);
    BigInt_AddSigned(r, a, b, b->Negative);
    return 1;
}

int BigInt_Sub(BigInt *r, const BigInt *a, const BigInt *b) {
    SECURITY_CHECK(a, BIGINT_MAGIC);
    SECURITY_CHECK(b, BIGINT_MAGIC);
    BigInt_AddSigned(r, a, b, b->Negative ^ 1);
    return 1;
}

int BigInt_ShiftLeft(BigInt *r, const BigInt *a, int32_t bits) {
    SECURITY_CHECK(r, BIGINT_MAGIC);
    SECURITY_CHECK(a, BIGINT_MAGIC);
    if (bits < 0)
        return 0;
    int32_t na = a->Top, ws = bits / 32, bs = bits % 32;
    uint32_t negative = a->Negative;
    if (na == 0)
        return BigInt_SetZero(r);
    BigInt_Expand(r, na + ws + 1);
    uint32_t *w = r->Words;
    const uint32_t *aw = a->Words;  // after the growth: the same array when r is a
    // Cleared because the loop ORs into this word, which may hold an old value when no growth was
    // needed.
    w[na + ws] = 0;
    // From the top word down, so r may be a.
    for (int32_t i = na - 1; i >= 0; i--) {
        uint32_t v = aw[i];
        // Shifting a 32-bit value by 32 is undefined, so whole-word shifts take the other branch.
        // Shifting {0x80000001} by 33 has ws 1 and bs 1: w[2] gets 1, w[1] gets 2 and w[0] is
        // cleared below.
        if (bs != 0) {
            w[i + ws + 1] |= v >> (32 - bs);
            w[i + ws] = v << bs;
        } else {
            w[i + ws] = v;
        }
    }
    for (int32_t i = 0; i < ws; i++) w[i] = 0;
    r->Top = na + ws + 1;
    r->Negative = negative;
    BigInt_Trim(r);
    return 1;
}

int BigInt_ShiftRight1(BigInt *r, const BigInt *a) {
    SECURITY_CHECK(r, BIGINT_MAGIC);
    SECURITY_CHECK(a, BIGINT_MAGIC);
    int32_t na = a->Top;
    uint32_t negative = a->Negative;
    BigInt_Expand(r, na);
    uint32_t *w = r->Words;
    const uint32_t *aw = a->Words;
    // Runs upwards and reads word i + 1 before that word is overwritten, so r may be a. The
    // magnitude is halved and the sign kept: -3 becomes -1.
    for (int32_t i = 0; i < na; i++) w[i] = (aw[i] >> 1) | (i + 1 < na ? aw[i + 1] << 31 : 0);
    r->Top = na;
    r->Negative = negative;
    BigInt_Trim(r);
    return 1;
}

int BigInt_Mul(BigInt *scratch, BigInt *r, const BigInt *a, const BigInt *b) {
    SECURITY_CHECK(scratch, BIGINT_MAGIC);
    SECURITY_CHECK(r, BIGINT_MAGIC);
    SECURITY_CHECK(a, BIGINT_MAGIC);
    SECURITY_CHECK(b, BIGINT_MAGIC);
    // r collects partial sums while a and b are still being read, so it must be a separate number.
    // a and b may be the same, as in squaring; scratch takes no part in the product.
    if (r == a || r == b || r == scratch)
        SECURITY_ABORT("Assertion failed (r != a && r != b)\nBigInt_Mul result aliases an input\n");
    int32_t na = a->Top, nb = b->Top;
    if (na == 0 || nb == 0)
        return BigInt_SetZero(r);
    BigInt_Expand(r, na + nb);
    uint32_t *w = r->Words;
    memset(w, 0, (size_t)(na + nb) * 4);
    for (int32_t i = 0; i < na; i++) {
        uint64_t carry = 0, ai = a->Words[i];
        for (int32_t j = 0; j < nb; j++) {
            // Cannot overflow: (2^32 - 1)^2 plus two more words of at most 2^32 - 1 is exactly
            // 2^64 - 1.
            uint64_t t = ai * b->Words[j] + w[i + j] + carry;
            w[i + j] = (uint32_t)t;
            carry = t >> 32;
        }
        // No earlier row reached this word, so the carry is stored rather than added.
        w[i + nb] = (uint32_t)carry;
    }
    r->Top = na + nb;
    r->Negative = a->Negative ^ b->Negative;
    BigInt_Trim(r);
    return 1;
}

// Remainder of u (m limbs) by v (n limbs, v[n - 1] != 0) into rem (n
// limbs). Knuth's algorithm D over 64-bit limbs; un and vn are scratch of
// m + 1 and n limbs.
static void BigInt_Remainder(const uint64_t *u, int32_t m, const uint64_t *v, int32_t n,
                             uint64_t *rem, uint64_t *un, uint64_t *vn) {
    // A dividend with fewer limbs is already the remainder and is only padded with zeros.
    if (m < n) {
        memset(rem, 0, (size_t)n * 8);
        if (m > 0)
            memcpy(rem, u, (size_t)m * 8);
        return;
    }
    if (n == 1) {
        BigInt_U128 r = 0;
        // r stays below v[0], so r with the next limb appended fits 128 bits. For u = {4, 1} and v
        // = {3}, r goes from 1 to (2^64 + 4) mod 3 = 2.
        for (int32_t i = m - 1; i >= 0; i--) r = ((r << 64) | u[i]) % v[0];
        rem[0] = (uint64_t)r;
        return;
    }
    // Shifts both numbers until the divisor's top bit is set, which keeps the quotient estimates
    // close. The tests on s avoid an undefined shift by 64; un[m] takes the bits pushed out of the
    // dividend.
    int s = __builtin_clzll(v[n - 1]);
    for (int32_t i = n - 1; i > 0; i--) vn[i] = (v[i] << s) | (s ? v[i - 1] >> (64 - s) : 0);
    vn[0] = v[0] << s;
    un[m] = s ? u[m - 1] >> (64 - s) : 0;
    for (int32_t i = m - 1; i > 0; i--) un[i] = (u[i] << s) | (s ? u[i - 1] >> (64 - s) : 0);
    un[0] = u[0] << s;
    uint64_t top = vn[n - 1], next = vn[n - 2];
    for (int32_t j = m - n; j >= 0; j--) {
        // Estimates a quotient limb from the top two limbs of what is left, divided by the
        // divisor's top limb; the next limb of each then corrects it.
        BigInt_U128 num = ((BigInt_U128)un[j + n] << 64) | un[j + n - 1];
        BigInt_U128 qhat = num / top, rhat = num % top;
        // At most two steps down; the quotient limb fits 64 bits after.
        while ((qhat >> 64) != 0 ||
               (BigInt_U128)(uint64_t)qhat * next > ((rhat << 64) | un[j + n - 2])) {
            qhat--;
            rhat += top;
            // With rhat past 64 bits the comparison could no longer hold, and rhat << 64 would
            // lose bits.
            if ((rhat >> 64) != 0)
                break;
        }
        uint64_t q = (uint64_t)qhat, carry = 0, borrow = 0;
        for (int32_t i = 0; i < n; i++) {
            // Takes q times the divisor away in one pass: carry is the high half of each product,
            // and bit 64 of the wrapped difference is the borrow.
            BigInt_U128 p = (BigInt_U128)q * vn[i] + carry;
            carry = (uint64_t)(p >> 64);
            BigInt_U128 d = (BigInt_U128)un[i + j] - (uint64_t)p - borrow;
            un[i + j] = (uint64_t)d;
            borrow = (uint64_t)(d >> 64) & 1;
        }
        BigInt_U128 d = (BigInt_U128)un[j + n] - carry - borrow;
        un[j + n] = (uint64_t)d;
        if ((uint64_t)(d >> 64) != 0) {  // q was one too large: add v back
            BigInt_U128 c = 0;
            for (int32_t i = 0; i < n; i++) {
                c += (BigInt_U128)un[i + j] + vn[i];
                un[i + j] = (uint64_t)c;
                c >>= 64;
            }
            // The carry of the addition cancels the borrow that had wrapped this limb.
            un[j + n] += (uint64_t)c;
        }
    }
    // Undoes the shift made at the start. The quotient is not kept.
    for (int32_t i = 0; i < n; i++) rem[i] = (un[i] >> s) | (s ? un[i + 1] << (64 - s) : 0);
}

static void BigInt_ToLimbs(const BigInt *bi, uint64_t *limbs, int32_t n) {
    memset(limbs, 0, (size_t)n * 8);
    // An even word fills the low half of a limb and an odd one the high half: {1, 2, 3} becomes
    // {0x200000001, 3}. Words beyond n limbs are dropped, so callers size n to the number.
    for (int32_t i = 0; i < bi->Top && i < 2 * n; i++)
        limbs[i / 2] |= (uint64_t)bi->Words[i] << (32 * (i % 2));
}

static void BigInt_FromLimbs(BigInt *bi, const uint64_t *limbs, int32_t n) {
    BigInt_Expand(bi, 2 * n);
    for (int32_t i = 0; i < n; i++) {
        bi->Words[2 * i] = (uint32_t)limbs[i];
        bi->Words[2 * i + 1] = (uint32_t)(limbs[i] >> 32);
    }
    // Both halves of each limb are counted at first; the trim drops a zero high half when the
    // value needs an odd number of words.
    bi->Top = 2 * n;
    bi->Negative = 0;
    BigInt_Trim(bi);
}

int BigInt_Mod(BigInt *scratch, BigInt *r, const BigInt *a, const BigInt *m) {
    SECURITY_CHECK(scratch, BIGINT_MAGIC);
    SECURITY_CHECK(r, BIGINT_MAGIC);
    SECURITY_CHECK(a, BIGINT_MAGIC);
    SECURITY_CHECK(m, BIGINT_MAGIC);
    if (m->Top == 0)
        return 0;  // no remainder by zero
    // Rounds up, so three words make two limbs. Since m is trimmed, its top limb is non-zero, as
    // BigInt_Remainder requires.
    int32_t na = (a->Top + 1) / 2, nm = (m->Top + 1) / 2;
    // Read now, because r may be a and loses its sign when the remainder is stored.
    uint32_t negative = a->Negative;
    // Working limbs: dividend, remainder, shifted dividend and divisor, and
    // the modulus (r may be a or m).
    int32_t total = na + nm + (na + 1) + nm + nm;
    uint64_t *work = (uint64_t *)SECURITY_ALLOC((size_t)total * 8);
    uint64_t *u = work, *rem = u + na, *un = rem + nm, *vn = un + na + 1, *mod = vn + nm;
    BigInt_ToLimbs(a, u, na);
    BigInt_ToLimbs(m, mod, nm);
    BigInt_Remainder(u, na, mod, nm, rem, un, vn);
    BigInt_FromLimbs(r, rem, nm);
    if (negative && r->Top > 0) {  // the non-negative residue of a negative a
        // For -7 mod 5 the magnitudes leave 2, and 5 - 2 = 3 is the result. The modulus is rebuilt
        // from its limbs because r may have overwritten m; scratch must be another number than r.
        BigInt_FromLimbs(scratch, mod, nm);
        BigInt_SubMagnitude(r, scratch, r);
    }
    Security_Wipe(work, (size_t)total * 8);
    SECURITY_FREE(work, (size_t)total * 8);
    return 1;
}

// ---- Exponentiation

// R^2 mod M (R = 2^(64 n)) of the last modulus on this thread, up to 8192
// bits: checking again with the same key (an issuer's, a signer's) skips
// the long division, as a key object keeping its Montgomery values would.
struct BigInt_SquareCache {
    // 0 until the first fill, which no modulus has as its limb count, so an empty cache never
    // matches.
    int32_t N;
    uint64_t M[128];
    uint64_t RR[128];
};
static thread_local BigInt_SquareCache BigInt_LastSquare;

static void BigInt_MontgomerySquare(const uint64_t *mod, int32_t n, uint64_t *rr) {
    BigInt_SquareCache *cache = &BigInt_LastSquare;
    if (cache->N == n && memcmp(cache->M, mod, (size_t)n * 8) == 0) {
        memcpy(rr, cache->RR, (size_t)n * 8);
        return;
    }
    // One long division of 2^(128 n).
    int32_t square = 2 * n + 1, spare = square + (square + 1) + n;
    // Holds the dividend of 2n + 1 limbs, its shifted copy with one more, and the shifted divisor
    // of n limbs: 65 + 66 + 32 = 163 for n = 32.
    uint64_t *u = (uint64_t *)SECURITY_ALLOC((size_t)spare * 8);
    // Limb 2n alone set is 2^(128 n), which is R^2; the limbs below it must be zero.
    u[2 * n] = 1;
    BigInt_Remainder(u, square, mod, n, rr, u + square, u + 2 * square + 1);
    SECURITY_FREE(u, (size_t)spare * 8);
    // A larger modulus is worked out again on each call and leaves the cached one in place.
    if (n <= (int32_t)(sizeof(cache->M) / 8)) {
        cache->N = n;
        memcpy(cache->M, mod, (size_t)n * 8);
        memcpy(cache->RR, rr, (size_t)n * 8);
    }
}

// r = b^e mod m for odd m > 1 and 0 <= b < m, e > 0, in Montgomery form.
static void BigInt_ModExpMont(BigInt *r, const BigInt *b, const BigInt *e, const BigInt *m) {
    int32_t n = (m->Top + 1) / 2;
    int32_t bits = BigInt_NumBits(e);
    // A table costs products to fill but lets several exponent bits share one. A 2048-bit exponent
    // with window 5 fills 32 entries and then needs at most 409 products, where single bits could
    // need 2047.
    int window = bits > 512 ? 5 : bits > 64 ? 4 : 1;
    int32_t entries = window > 1 ? 1 << window : 0;
    // Limb arrays: modulus, product scratch, R^2, accumulator, base, one
    // (or b R), the table.
    int32_t total = n + 2 * n + n + n + n + n + entries * n;
    uint64_t *work = (uint64_t *)SECURITY_ALLOC((size_t)total * 8);
    uint64_t *mod = work, *t = mod + n, *rr = t + 2 * n, *acc = rr + n, *base = acc + n;
    uint64_t *aux = base + n, *table = aux + n;
    BigInt_ToLimbs(m, mod, n);
    Montgomery mt;
    Montgomery_Init(&mt, mod, n, t);

    // A Montgomery product of x and y is x y / R mod m. Multiplying by R^2 therefore puts a value
    // into the form x R, and multiplying by 1 takes it out again.
    BigInt_MontgomerySquare(mod, n, rr);
    BigInt_ToLimbs(b, base, n);

    if (window == 1) {
        // Short exponents (65537: sixteen squarings and one product), from
        // the top bit. A last set bit multiplies by the plain base, which
        // also takes the result out of the Montgomery form.
        Montgomery_Mul(&mt, aux, base, rr);  // b R
        memcpy(acc, aux, (size_t)n * 8);
        // Tells whether the last step already removed R. For exponent 5 the accumulator goes b R,
        // b^2 R, b^4 R, then times the plain b gives b^5. An even exponent, or exponent 1, still
        // carries R and needs the product with 1 below.
        int plain = 0;
        // Starts one below the top bit, which the initial b R already accounts for.
        for (int32_t i = bits - 2; i >= 0; i--) {
            Montgomery_Square(&mt, acc, acc);
            if (BigInt_IsBitSet(e, i)) {
                Montgomery_Mul(&mt, acc, acc, i == 0 ? base : aux);
                plain = i == 0;
            }
        }
        if (!plain) {
            memset(aux, 0, (size_t)n * 8);
            aux[0] = 1;
            Montgomery_Mul(&mt, acc, acc, aux);
        }
    } else {
        // Fixed windows from the top, over a table of b^k R.
        memset(aux, 0, (size_t)n * 8);
        aux[0] = 1;
        // Entry 1 is filled before the loop, which makes each later entry from the one before it
        // times entry 1.
        Montgomery_Mul(&mt, table + n, base, rr);  // b R
        Montgomery_Mul(&mt, table, aux, rr);       // R
        for (int32_t k = 2; k < entries; k++)
            Montgomery_Mul(&mt, table + k * n, table + (k - 1) * n, table + n);
        // Rounded up, so the top window may reach past the exponent: 70 bits with window 4 make 18
        // windows, the last covering bits 68 to 71.
        int32_t chunks = (bits + window - 1) / window;
        for (int32_t c = chunks - 1; c >= 0; c--) {
            uint32_t chunk = 0;
            for (int i = window - 1; i >= 0; i--)
                chunk = (chunk << 1) | (uint32_t)BigInt_IsBitSet(e, c * window + i);
            // The top window loads its entry directly, since there is nothing to square yet.
            if (c == chunks - 1) {
                memcpy(acc, table + chunk * n, (size_t)n * 8);
                continue;
            }
            // Squaring once per window bit shifts the exponent so far to the left. After window 3,
            // a window of 10 takes b^3 R to b^48 R and then to b^58 R.
            for (int i = 0; i < window; i++) Montgomery_Square(&mt, acc, acc);
            if (chunk != 0)
                Montgomery_Mul(&mt, acc, acc, table + chunk * n);
        }
        Montgomery_Mul(&mt, acc, acc, aux);  // out of the Montgomery form
    }
    BigInt_FromLimbs(r, acc, n);

    Security_Wipe(work, (size_t)total * 8);
    SECURITY_FREE(work, (size_t)total * 8);
}

int BigInt_ModExp(BigInt *r, const BigInt *base, const BigInt *exponent, const BigInt *modulus) {
    SECURITY_CHECK(r, BIGINT_MAGIC);
    SECURITY_CHECK(base, BIGINT_MAGIC);
    SECURITY_CHECK(exponent, BIGINT_MAGIC);
    SECURITY_CHECK(modulus, BIGINT_MAGIC);
    if (modulus->Top == 0)
        return 0;  // no result modulo zero
    if (exponent->Top == 0)
        return BigInt_SetWord(r, 1);
    // Working integers on this stack: plain structures with the magic, not
    // registered with the class system.
    BigInt b, m, scratch, t;
    BigInt_InitLocal(&b);
    BigInt_InitLocal(&m);
    BigInt_InitLocal(&scratch);
    BigInt_InitLocal(&t);
    // The modulus is copied and the base reduced before r is written, so r may be either of them.
    // The reduction also gives BigInt_ModExpMont the base below m that it needs.
    BigInt_Copy(&m, modulus);
    m.Negative = 0;
    BigInt_Mod(&scratch, &b, base, &m);
    // Every value is 0 modulo 1, and the Montgomery path needs m above 1.
    if (m.Top == 1 && m.Words[0] == 1) {
        BigInt_SetZero(r);
    } else if (m.Words[0] & 1) {
        BigInt_ModExpMont(r, &b, exponent, &m);
    } else {
        // Even modulus: left-to-right square and multiply.
        BigInt_SetWord(r, 1);
        // Products go to t because BigInt_Mul refuses a result that is also an input. For 3^5 mod
        // 10, r goes 1, 3, 9, then 81 mod 10 = 1 and finally 3. The exponent is read throughout,
        // so r must be a different number.
        for (int32_t i = BigInt_NumBits(exponent) - 1; i >= 0; i--) {
            BigInt_Mul(&scratch, &t, r, r);
            BigInt_Mod(&scratch, r, &t, &m);
            if (BigInt_IsBitSet(exponent, i)) {
                BigInt_Mul(&scratch, &t, r, &b);
                BigInt_Mod(&scratch, r, &t, &m);
            }
        }
    }
    BigInt_FreeWords(&b);
    BigInt_FreeWords(&m);
    BigInt_FreeWords(&scratch);
    BigInt_FreeWords(&t);
    return 1;
}

int BigInt_FromBytes(BigInt *bi, const void *bytes, int32_t length) {
    SECURITY_CHECK(bi, BIGINT_MAGIC);
    if (length <= 0)
        return BigInt_SetZero(bi);
    SECURITY_CHECK_POINTER(bytes);
    const uint8_t *p = (const uint8_t *)bytes;
    int32_t words = (length + 3) / 4;
    BigInt_Expand(bi, words);
    // BigInt_Expand leaves old words in place when there was room, and the loop ORs bytes into
    // them.
    memset(bi->Words, 0, (size_t)words * 4);
    for (int32_t i = 0; i < length; i++) {
        // Bytes 01 02 03 04 05 make two words: the first byte lands at bit 32, so word 1 is 1 and
        // word 0 is 0x02030405.
        int32_t bit = 8 * (length - 1 - i);  // the first byte is the most significant
        bi->Words[bit / 32] |= (uint32_t)p[i] << (bit % 32);
    }
    bi->Top = words;
    bi->Negative = 0;
    BigInt_Trim(bi);
    return 1;
}

int BigInt_ToBytes(const BigInt *bi, void *out, int32_t capacity, int32_t *written) {
    SECURITY_CHECK(bi, BIGINT_MAGIC);
    SECURITY_CHECK_POINTER(written);
    // Writes the shortest form without leading zero bytes, so a caller that needs a fixed width
    // must pad. Zero gives no bytes and a written count of 0, and out may then be NULL. When
    // capacity is too small, neither output is touched.
    int32_t n = BigInt_NumBytes(bi);
    if (n > capacity)
        return 0;
    if (n > 0)
        SECURITY_CHECK_POINTER(out);
    uint8_t *p = (uint8_t *)out;
    for (int32_t i = 0; i < n; i++) {
        int32_t bit = 8 * (n - 1 - i);
        p[i] = (uint8_t)(bi->Words[bit / 32] >> (bit % 32));
    }
    *written = n;
    return 1;
}
