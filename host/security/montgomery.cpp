// montgomery.cpp - Montgomery products over 64-bit limbs. A product is
// formed whole (2 N limbs) and then reduced one limb at a time; almost all
// of the time goes into one row operation, rp += up * v, so that row is the
// only piece with an accelerated form.
#include "security/montgomery.h"

#include <cpuid.h>

typedef unsigned __int128 Montgomery_U128;

// ---- Rows

static uint64_t Montgomery_AddMulFrom(uint64_t *rp, const uint64_t *up, int32_t n, uint64_t v,
                                      uint64_t carry) {
    for (int32_t i = 0; i < n; i++) {
        Montgomery_U128 p = (Montgomery_U128)up[i] * v + rp[i] + carry;
        rp[i] = (uint64_t)p;
        carry = (uint64_t)(p >> 64);
    }
    return carry;
}

static uint64_t Montgomery_AddMulPortable(uint64_t *rp, const uint64_t *up, int32_t n, uint64_t v) {
    return Montgomery_AddMulFrom(rp, up, n, v, 0);
}

// Four limbs a step with two carry chains side by side: CF (adcx) adds the
// row's old limbs, OF (adox) the high half of the product one limb down.
// No instruction in the loop other than those two touches CF or OF (lea,
// mov, mulx and jrcxz leave them). The last partial step runs portably.
static uint64_t Montgomery_AddMulAdx(uint64_t *rp, const uint64_t *up, int32_t n, uint64_t v) {
    uint64_t steps = (uint64_t)(n / 4);
    uint64_t carry = 0;
    if (steps > 0) {
        uint64_t lo, hi;
        __asm__ volatile(
            "xor %k[lo], %k[lo]\n\t"
            "1:\n\t"
            "mulx (%[u]), %[lo], %[hi]\n\t"
            "adcx (%[r]), %[lo]\n\t"
            "adox %[c], %[lo]\n\t"
            "mov %[lo], (%[r])\n\t"
            "mulx 8(%[u]), %[lo], %[c]\n\t"
            "adcx 8(%[r]), %[lo]\n\t"
            "adox %[hi], %[lo]\n\t"
            "mov %[lo], 8(%[r])\n\t"
            "mulx 16(%[u]), %[lo], %[hi]\n\t"
            "adcx 16(%[r]), %[lo]\n\t"
            "adox %[c], %[lo]\n\t"
            "mov %[lo], 16(%[r])\n\t"
            "mulx 24(%[u]), %[lo], %[c]\n\t"
            "adcx 24(%[r]), %[lo]\n\t"
            "adox %[hi], %[lo]\n\t"
            "mov %[lo], 24(%[r])\n\t"
            "lea 32(%[u]), %[u]\n\t"
            "lea 32(%[r]), %[r]\n\t"
            "lea -1(%[n]), %[n]\n\t"
            "jrcxz 2f\n\t"
            "jmp 1b\n"
            "2:\n\t"
            "mov $0, %k[lo]\n\t"
            "adcx %[lo], %[c]\n\t"
            "adox %[lo], %[c]\n\t"
            : [r] "+r"(rp), [u] "+r"(up), [n] "+c"(steps), [c] "+r"(carry), [lo] "=&r"(lo),
              [hi] "=&r"(hi)
            : "d"(v)
            : "cc", "memory");
    }
    return Montgomery_AddMulFrom(rp, up, n % 4, v, carry);
}

const MontgomeryKernel Montgomery_PortableKernel = {"portable", Montgomery_AddMulPortable};
const MontgomeryKernel Montgomery_AdxKernel = {"mulx/adx", Montgomery_AddMulAdx};

int Montgomery_CpuHasAdx(void) {
    unsigned a, b, c, d;
    if (__get_cpuid_max(0, NULL) < 7)
        return 0;
    __cpuid_count(7, 0, a, b, c, d);
    return ((b >> 8) & 1) && ((b >> 19) & 1);  // BMI2, ADX
}

static const MontgomeryKernel *Montgomery_Current =
    Montgomery_CpuHasAdx() ? &Montgomery_AdxKernel : &Montgomery_PortableKernel;

int Montgomery_SetAcceleration(int enabled) {
    int accelerated = enabled && Montgomery_CpuHasAdx();
    Montgomery_Current = accelerated ? &Montgomery_AdxKernel : &Montgomery_PortableKernel;
    return accelerated;
}

const MontgomeryKernel *Montgomery_GetKernel(void) {
    return Montgomery_Current;
}

// ---- Products

int Montgomery_Init(Montgomery *mt, const uint64_t *modulus, int32_t n, uint64_t *scratch) {
    SECURITY_CHECK_POINTER(mt);
    if (n < 1 || !(modulus[0] & 1))
        return 0;
    uint64_t inv = modulus[0];  // right in the low 3 bits; each step doubles them
    for (int i = 0; i < 5; i++) inv *= 2 - modulus[0] * inv;
    mt->N = n;
    mt->MInv = (uint64_t)0 - inv;
    mt->M = modulus;
    mt->T = scratch;
    mt->Kernel = Montgomery_Current;
    return 1;
}

// out = t / R mod M for t (2 N limbs, below M R) in mt->T; out may be an
// input of the product. The last subtraction is taken or not by a mask.
static void Montgomery_Reduce(const Montgomery *mt, uint64_t *out) {
    int32_t n = mt->N;
    uint64_t *t = mt->T;
    const uint64_t *m = mt->M;
    Montgomery_AddMulFunction addMul = mt->Kernel->AddMul;
    uint64_t over = 0;  // the bit above t[i + n], owed to the next limb
    for (int32_t i = 0; i < n; i++) {
        uint64_t carry = addMul(t + i, m, n, t[i] * mt->MInv);
        Montgomery_U128 s = (Montgomery_U128)t[i + n] + carry + over;
        t[i + n] = (uint64_t)s;
        over = (uint64_t)(s >> 64);
    }
    // t[n..2n) + over R is below 2 M: t[0..n) takes t - M.
    const uint64_t *r = t + n;
    uint64_t borrow = 0;
    for (int32_t i = 0; i < n; i++) {
        Montgomery_U128 d = (Montgomery_U128)r[i] - m[i] - borrow;
        t[i] = (uint64_t)d;
        borrow = (uint64_t)(d >> 64) & 1;
    }
    uint64_t take = (uint64_t)0 - (over | (borrow ^ 1));
    for (int32_t i = 0; i < n; i++) out[i] = (t[i] & take) | (r[i] & ~take);
}

void Montgomery_Mul(const Montgomery *mt, uint64_t *out, const uint64_t *a, const uint64_t *b) {
    int32_t n = mt->N;
    uint64_t *t = mt->T;
    Montgomery_AddMulFunction addMul = mt->Kernel->AddMul;
    memset(t, 0, (size_t)n * 8);  // each row sets the limb above it
    for (int32_t i = 0; i < n; i++) t[i + n] = addMul(t + i, a, n, b[i]);
    Montgomery_Reduce(mt, out);
}

void Montgomery_Square(const Montgomery *mt, uint64_t *out, const uint64_t *a) {
    int32_t n = mt->N;
    uint64_t *t = mt->T;
    Montgomery_AddMulFunction addMul = mt->Kernel->AddMul;
    memset(t, 0, (size_t)(2 * n) * 8);
    // Cross products a[i] a[j] for i < j, once each.
    for (int32_t i = 0; i + 1 < n; i++)
        t[i + n] = addMul(t + 2 * i + 1, a + i + 1, n - 1 - i, a[i]);
    // Twice that, plus the squares on the diagonal.
    uint64_t shifted = 0, carry = 0;
    for (int32_t i = 0; i < n; i++) {
        Montgomery_U128 p = (Montgomery_U128)a[i] * a[i];
        uint64_t lo = t[2 * i], hi = t[2 * i + 1];
        uint64_t lo2 = (lo << 1) | shifted, hi2 = (hi << 1) | (lo >> 63);
        shifted = hi >> 63;
        Montgomery_U128 s = (Montgomery_U128)lo2 + (uint64_t)p + carry;
        t[2 * i] = (uint64_t)s;
        s = (Montgomery_U128)hi2 + (uint64_t)(p >> 64) + (uint64_t)(s >> 64);
        t[2 * i + 1] = (uint64_t)s;
        carry = (uint64_t)(s >> 64);
    }
    Montgomery_Reduce(mt, out);
}
