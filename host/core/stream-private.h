// stream-private.h - shared by the stream family's sources only.
#pragma once

#include <string.h>

#include "core/core.h"

// Fatal with a message of the caller's own (which names its condition).
#define STREAM_ASSERT(condition, ...)              \
    do {                                           \
        if (!(condition)) {                        \
            Debug_SetLocation(__FILE__, __LINE__); \
            Debug_Abort(__VA_ARGS__);              \
        }                                          \
    } while (0)

#define MEMORY_ALLOC_HEAP(size) MEMORY_ALLOC((size), MEMORY_HEAP)
#define MEMORY_FREE_HEAP(block, size) MEMORY_FREE((block), (size), MEMORY_HEAP)
