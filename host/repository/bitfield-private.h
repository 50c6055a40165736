// bitfield-private.h - the layout of BitField. Only host/repository (and its
// tests) reach into it; everyone else goes through bitfield.h.
#pragma once

#include "repository/bitfield.h"

struct BitField {
    ClassHeader Class;
    TraceContext Trace;  // "BitField"
    uint8_t *Bytes;      // owned; NULL for 0 bits
    int32_t ByteCount;   // (BitCount + 7) / 8
    int32_t BitCount;
    int32_t SetCount;  // kept up to date by every operation
};
