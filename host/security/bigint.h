// bigint.h - arbitrary-precision signed integers over 32-bit words, for
// RSA, ASN.1 INTEGER values and certificate serial numbers.
// Results go into r, which may be an input only where stated. Values read
// from outside are unsigned; negatives arise in BigInt_Add and BigInt_Sub.
// A BigInt belongs to one thread at a time. Word arrays are wiped on free.
#pragma once

#include "security/secbase.h"

#define BIGINT_MAGIC 0x1ca4d8e2u

struct BigInt {
    ClassHeader Header;
    uint32_t *Words;    // magnitude, least significant first; owned
    int32_t Capacity;   // words allocated (a multiple of 64; 0 before first use)
    int32_t Top;        // words in use; Words[Top - 1] != 0; 0 is the value 0
    uint32_t Negative;  // 1 for a negative value; zero is never negative
};

int BigInt_Create(BigInt **out);
int BigInt_Delete(BigInt **bi);
int BigInt_Expand(BigInt *bi, int32_t words);  // room for at least words
int BigInt_SetZero(BigInt *bi);
int BigInt_SetWord(BigInt *bi, uint32_t word);
int BigInt_Copy(BigInt *dst, const BigInt *src);
int BigInt_Equals(const BigInt *a, const BigInt *b);
int32_t BigInt_CompareMagnitude(const BigInt *a, const BigInt *b);  // sign of |a| - |b|
int BigInt_IsBitSet(const BigInt *bi, int32_t index);
int32_t BigInt_NumBits(const BigInt *bi);
int32_t BigInt_NumBytes(const BigInt *bi);
// r[0..count) = a + b with carry; 0 and carry 0 for count below 1.
int BigInt_AddWords(uint32_t *r, const uint32_t *a, const uint32_t *b, int32_t count,
                    uint32_t *carry);
int BigInt_AddMagnitude(BigInt *r, const BigInt *a, const BigInt *b);  // r may be a or b
// r = |a| - |b| for |a| >= |b|; 0 when a has fewer words than b.
int BigInt_SubMagnitude(BigInt *r, const BigInt *a, const BigInt *b);  // r may be a or b
int BigInt_Add(BigInt *r, const BigInt *a, const BigInt *b);           // r may be a or b
int BigInt_Sub(BigInt *r, const BigInt *a, const BigInt *b);           // r may be a or b
int BigInt_ShiftLeft(BigInt *r, const BigInt *a, int32_t bits);        // r may be a
int BigInt_ShiftRight1(BigInt *r, const BigInt *a);                    // r may be a
// r = a * b; r distinct from a, b and scratch.
int BigInt_Mul(BigInt *scratch, BigInt *r, const BigInt *a, const BigInt *b);
// r = a mod m in [0, |m|) (a negative a gives the non-negative residue); r
// may be a. A zero modulus answers 0 at once.
int BigInt_Mod(BigInt *scratch, BigInt *r, const BigInt *a, const BigInt *m);
// r = base^exponent mod modulus; an exponent of 0 gives 1. A zero modulus
// answers 0 at once. r distinct from the inputs.
int BigInt_ModExp(BigInt *r, const BigInt *base, const BigInt *exponent, const BigInt *modulus);
// Unsigned big-endian import (length 0 gives 0) and export in the fewest
// bytes (0 writes nothing); 0 with nothing written when it does not fit.
int BigInt_FromBytes(BigInt *bi, const void *bytes, int32_t length);
int BigInt_ToBytes(const BigInt *bi, void *out, int32_t capacity, int32_t *written);
