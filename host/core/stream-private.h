// stream-private.h - shared by the stream family's sources only.
#pragma once

#include <string.h>

#include "core/core.h"

#define MEMORY_ALLOC_HEAP(size) MEMORY_ALLOC((size), MEMORY_HEAP)
#define MEMORY_FREE_HEAP(block, size) MEMORY_FREE((block), (size), MEMORY_HEAP)
