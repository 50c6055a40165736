// random.h - cryptographic random bytes from the kernel (getrandom(2)).
// Safe from any thread. Until the platform header declares it, callers
// include this header.
#pragma once

#include <stdint.h>

// Fills length bytes; 1 when all were produced, 0 on failure (the buffer
// then holds no usable random bytes). A length of 0 gives 1.
int Platform_GetRandomBytes(void *buffer, int32_t length);
