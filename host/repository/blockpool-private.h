// blockpool-private.h - the layout of BlockPool. Only host/repository (and its
// tests) reach into it; everyone else goes through blockpool.h.
#pragma once

#include "repository/blockpool.h"

struct BlockPool {
    ClassHeader Class;  // only Magic
    const char *CreatorFile;
    int32_t CreatorLine;
    int32_t BlockSize;
    int64_t TotalSize;
    BitField *BitFieldHandle;  // one bit per block, set = in use
    uint8_t *Base;             // the first block boundary inside Raw
    uint8_t *Raw;
    int64_t RawSize;
    int64_t Mapped;  // bytes from Base already faulted in
};
