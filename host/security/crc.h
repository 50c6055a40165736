// crc.h - CRC-32 (reflected, polynomial 0xEDB88320, as zlib) behind the
// "CRC" hash record, and the byte-swap helpers other readers share.
#pragma once

#include "security/hash.h"

#define CRC_MAGIC 0x6f0ac388u

struct CRC {
    ClassHeader Header;
    uint32_t Generated;
    uint32_t Register;  // running CRC; after Generate the digest bytes, MSB first
};

HASH_DECLARE_OPS(CRC)

uint32_t CRC_ByteSwap32(uint32_t value);
uint64_t Core_ByteSwap64(uint64_t value);
