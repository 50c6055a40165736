// md5.h - MD5 (RFC 1321) behind the "MD5" hash record; MD4 shares this
// instance layout. An instance belongs to one thread at a time.
#pragma once

#include "security/hash.h"

#define MD5_MAGIC 0x92a4c5a7u

struct MD5 {
    ClassHeader Header;
    uint32_t BitCount[2];  // message length in bits: low word, high word
    uint32_t State[4];
    uint8_t Buffer[64];
    uint32_t Generated;
    uint8_t Digest[16];
};

HASH_DECLARE_OPS(MD5)

// Copy counts, state, buffer and digest into another MD5 instance, so a
// copy can be finished while the original goes on.
int MD5_CopyState(const void *source, void *destination);

// Starting state, buffering and padding shared with MD4 (same initial
// words), which brings its own compression.
void MD5_Start(MD5 *s);
typedef void (*MD5_CompressFunction)(uint32_t *state, const uint8_t *data, size_t blocks);
void MD5_Absorb(MD5 *s, const uint8_t *data, uint32_t length, MD5_CompressFunction compress);
void MD5_Finish(MD5 *s, MD5_CompressFunction compress);
