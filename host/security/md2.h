// md2.h - MD2 (RFC 1319) behind the "MD2" hash record. Kept for old
// certificates; an instance belongs to one thread at a time.
#pragma once

#include "security/hash.h"

#define MD2_MAGIC 0x5703fb29u

struct MD2 {
    ClassHeader Header;
    uint8_t StateBlock[48];
    uint8_t Checksum[16];
    uint8_t Buffer[16];
    uint32_t Generated;
    uint8_t Digest[16];
    uint32_t BufferLength;  // bytes waiting in Buffer
};

HASH_DECLARE_OPS(MD2)
