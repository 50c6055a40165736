// sha1.h - SHA-1 (FIPS 180-4) behind the "SHA1" hash record. Whole blocks
// use the CPU's SHA extensions where CPUID reports them, else the AVX2
// message schedule (shapath.h), else plain C.
// An instance belongs to one thread at a time.
#pragma once

#include "security/hash.h"
#include "security/shapath.h"

#define SHA1_MAGIC 0x333ceb0cu

struct SHA1 {
    ClassHeader Header;
    uint32_t BitCount[2];  // message length in bits: low word, high word
    uint32_t State[5];
    uint8_t Buffer[64];
    uint32_t Generated;
    uint8_t Digest[20];
};

HASH_DECLARE_OPS(SHA1)
int SHA1_CopyState(const void *source, void *destination);

// Test and benchmark hooks. SetAcceleration: 0 forces the portable
// compression, 1 the fastest path; answers 1 when the SHA extensions now
// run. SetPath: one SECURITY_SHAPATH_*; 1 when the CPU has it (it then
// runs), else 0 and nothing changes.
int SHA1_SetAcceleration(int enabled);
int SHA1_SetPath(int path);
