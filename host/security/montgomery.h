// montgomery.h - Montgomery multiplication over 64-bit limbs for an odd
// modulus, the kernel under BigInt_ModExp. Products are formed whole and
// then reduced limb by limb; squarings form each cross product once. The
// inner row (rp += up * v) runs on the CPU's mulx/adcx/adox where present,
// chosen at start, else on portable 128-bit arithmetic; both give the same
// limbs. Internal to host/security.
#pragma once

#include "security/secbase.h"

// rp[0..n) += up[0..n) * v; answers the carry limb.
typedef uint64_t (*Montgomery_AddMulFunction)(uint64_t *rp, const uint64_t *up, int32_t n,
                                              uint64_t v);

struct MontgomeryKernel {
    const char *Name;
    Montgomery_AddMulFunction AddMul;
};

extern const MontgomeryKernel Montgomery_PortableKernel;
extern const MontgomeryKernel Montgomery_AdxKernel;  // needs Montgomery_CpuHasAdx()

int Montgomery_CpuHasAdx(void);  // BMI2 (mulx) and ADX (adcx, adox)
// Test and benchmark hook: 0 forces the portable row, 1 allows mulx/adx
// again. Answers 1 when the accelerated row now runs.
int Montgomery_SetAcceleration(int enabled);
const MontgomeryKernel *Montgomery_GetKernel(void);

// One odd modulus M > 1 of N limbs, R = 2^(64 N). Every value handed in is
// below M and N limbs long; results are too.
struct Montgomery {
    int32_t N;
    uint64_t MInv;                   // -M^-1 mod 2^64
    const uint64_t *M;               // caller's N limbs
    uint64_t *T;                     // caller's 2 N limbs of scratch
    const MontgomeryKernel *Kernel;  // taken at Montgomery_Init
};

// 0 for an even modulus or n below 1.
int Montgomery_Init(Montgomery *mt, const uint64_t *modulus, int32_t n, uint64_t *scratch);
// out = a * b / R mod M; out may be a or b.
void Montgomery_Mul(const Montgomery *mt, uint64_t *out, const uint64_t *a, const uint64_t *b);
// out = a * a / R mod M; out may be a.
void Montgomery_Square(const Montgomery *mt, uint64_t *out, const uint64_t *a);
