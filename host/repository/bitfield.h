// bitfield.h - a fixed-size set of piece numbers: wanted, requested,
// complete or masked pieces, locked pieces, blocks in use. Bit i lives in
// byte i / 8 under 0x80 >> (i % 8), so the first bit is the most
// significant bit of the first byte; the spare low bits of the last byte are
// always clear. The text form is the Base64 of the bytes (published masks).
//
// Owner: whoever created it. Threads: the owner serialises every use.
// An index outside 0 .. BitCount - 1 given to a single-bit operation, and
// unequal sizes given to Combine, Except or And, are programming errors
// (fatal).
#pragma once

#include <stdint.h>

#include "core/core.h"

#define BITFIELD_MAGIC 0x2efcb6e2u

typedef struct BitField BitField;

int BitField_Create(BitField **out);  // 0 bits
int BitField_Delete(BitField **bitField);
// bits < 0: 0. The same size keeps the bits; any other size clears them all.
int BitField_Resize(BitField *bitField, int32_t bits);
int BitField_Copy(BitField *destination, const BitField *source);

int BitField_SetBit(BitField *bitField, int32_t index);
int BitField_ClearBit(BitField *bitField, int32_t index);
int BitField_IsSet(const BitField *bitField, int32_t index);
int BitField_IsClear(const BitField *bitField, int32_t index);

// Ranges are start .. min(end, BitCount) - 1.
int BitField_SetRange(BitField *bitField, int32_t start, int32_t end);
int BitField_ClearRange(BitField *bitField, int32_t start, int32_t end);
int BitField_IsRangeSet(const BitField *bitField, int32_t start, int32_t end);  // 1 when empty

int BitField_SetAll(BitField *bitField);
int BitField_ClearAll(BitField *bitField);
int BitField_Invert(BitField *bitField);
int BitField_Combine(BitField *destination, const BitField *source);  // OR
int BitField_Except(BitField *destination, const BitField *source);   // AND NOT
int BitField_And(BitField *destination, const BitField *source);

// 0 with index -1 when there is no such bit.
int BitField_GetFirstSet(const BitField *bitField, int32_t *index);
int BitField_GetFirstClear(const BitField *bitField, int32_t *index);
int BitField_IsFull(const BitField *bitField);  // also for 0 bits
int BitField_IsEmpty(const BitField *bitField);
int BitField_GetSetCount(const BitField *bitField, int32_t *count);
int BitField_GetBitCount(const BitField *bitField, int32_t *count);

// length must equal ByteCount, else 0 and nothing changes.
int BitField_SetBytes(BitField *bitField, const void *bytes, int32_t length);
// The Base64 text form; the field must already have its size. A text that
// does not decode to exactly ByteCount bytes fails and keeps the bits.
int BitField_SetFromString(BitField *bitField, const char *text);
int BitField_SetFromStringN(BitField *bitField, const char *text, int32_t length);
