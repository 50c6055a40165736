// blockpool-private.h - the fields of BlockPool, read only inside host/repository;
// everyone else goes through blockpool.h.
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
};
