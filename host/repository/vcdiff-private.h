// vcdiff-private.h - the layout of VCDiffSection, VCDiffInstruction,
// VCDiffCodeTable, VCDiffAddrCache and VCDiffDecoder. Only host/repository (and
// its tests) reach into them; everyone else goes through vcdiff.h.
#pragma once

#include "repository/vcdiff.h"

struct VCDiffSection {
    const uint8_t *Data;
    int32_t Length;
    int32_t Position;
};

struct VCDiffInstruction {
    uint8_t Type;  // VCDIFF_NOOP .. VCDIFF_COPY
    int16_t Size;  // 0: the size follows in the instructions section
    uint16_t Mode;
};

struct VCDiffCodeTable {
    ClassHeader Class;  // only Magic
    VCDiffInstruction Entries[256][2];
};

struct VCDiffAddrCache {
    ClassHeader Class;  // only Magic
    uint64_t Near[VCDIFF_NEARSIZE];
    int32_t NextSlot;
    uint64_t Same[VCDIFF_SAMESIZE * 256];
    VCDiffSection Addresses;
};

struct VCDiffDecoder {
    ClassHeader Class;
    VCDiffSection Delta;
    const uint8_t *Source;
    int32_t SourceLength;
    VCDiffCodeTable *CodeTable;
    uint8_t WinIndicator;
    uint64_t SourceSegmentSize;
    uint64_t SourceSegmentPosition;  // read, not used
    uint64_t ThirdInteger;           // read, not used
    VCDiffAddrCache *AddrCache;
    VCDiffSection Instructions;
    VCDiffSection Data;
    int32_t SourceIndex;
    int32_t Count;
};
