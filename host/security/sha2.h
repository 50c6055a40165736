// sha2.h - SHA-224, SHA-256, SHA-384 and SHA-512 (FIPS 180-4) behind their
// hash records. SHA-224 is a SHA-256 instance with its own initial values
// and a 28-byte digest; SHA-384 likewise over SHA-512. Whole SHA-256 blocks
// use the CPU's SHA extensions where CPUID reports them, else the AVX2
// message schedule (shapath.h), else plain C.
// An instance belongs to one thread at a time.
#pragma once

#include "security/hash.h"
#include "security/shapath.h"

#define SHA256_MAGIC 0x27668c39u
#define SHA512_MAGIC 0x3302cb19u

struct SHA256 {
    ClassHeader Header;
    uint64_t ByteCount;
    uint32_t State[8];
    uint8_t Buffer[64];
    uint32_t Generated;
    uint8_t *Digest;       // owned, DigestLength bytes
    int32_t DigestLength;  // 28 or 32
};

struct SHA512 {
    ClassHeader Header;
    uint64_t ByteCount[2];  // low, high
    uint64_t State[8];
    uint8_t Buffer[128];
    uint32_t Generated;
    uint8_t *Digest;       // owned, DigestLength bytes
    int32_t DigestLength;  // 48 or 64
};

HASH_DECLARE_OPS(SHA256)
HASH_DECLARE_OPS(SHA512)
// SHA-224 and SHA-384 have their own lifecycle and reset; every other
// operation is SHA-256's or SHA-512's.
int32_t SHA224_GetInstanceSize(void);
int SHA224_Construct(void *memory);
int SHA224_ConstructLocal(void *memory);
int SHA224_Create(void **out);
int SHA224_Delete(void **instance);
int SHA224_Reset(void *instance);
int32_t SHA384_GetInstanceSize(void);
int SHA384_Construct(void *memory);
int SHA384_ConstructLocal(void *memory);
int SHA384_Create(void **out);
int SHA384_Delete(void **instance);
int SHA384_Reset(void *instance);
int SHA224_Destruct(void *instance);
int SHA256_Destruct(void *instance);
int SHA384_Destruct(void *instance);
int SHA512_Destruct(void *instance);

// Copy counts, state, buffer and digest; the destination's digest block
// takes the source's length (a SHA-224 source makes it 28 bytes).
int SHA256_CopyState(const void *source, void *destination);

// Test and benchmark hooks for SHA-256 and SHA-224. SetAcceleration: 0
// forces the portable compression, 1 the fastest path; answers 1 when the
// SHA extensions now run. SetPath: one SECURITY_SHAPATH_*; 1 when the CPU
// has it (it then runs), else 0 and nothing changes.
int SHA256_SetAcceleration(int enabled);
int SHA256_SetPath(int path);
