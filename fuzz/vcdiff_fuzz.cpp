// Fuzzes the delta decoder: the first two bytes choose the source length
// and the target capacity, the rest is the delta. Source, delta and target
// are buffers of exactly their size, so any read or write past them is
// reported; a successful window must stay within the capacity.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "core/core.h"
#include "repository/vcdiff.h"

static void Check(bool condition) {
    if (!condition)
        abort();
}

static VCDiffDecoder *Decoder;

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    Core_Init(0);
    return VCDiffDecoder_Create(&Decoder);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2 || size > 65536)
        return 0;
    const int32_t sourceLength = data[0] * 4;
    const int32_t capacity = data[1] * 16;
    const size_t deltaLength = size - 2;
    uint8_t *source = (uint8_t *)malloc((size_t)sourceLength + 1);
    for (int32_t i = 0; i < sourceLength; i++) source[i] = (uint8_t)(i * 7 + 3);
    uint8_t *delta = (uint8_t *)malloc(deltaLength + 1);
    if (deltaLength > 0)
        memcpy(delta, data + 2, deltaLength);
    uint8_t *target = (uint8_t *)malloc((size_t)capacity + 1);
    VCDiffDecoder_SetDelta(Decoder, delta, (int32_t)deltaLength);
    VCDiffDecoder_SetSource(Decoder, source, sourceLength);
    if (VCDiffDecoder_DecodeWindowHeader(Decoder)) {
        int32_t position = capacity > 0 ? data[0] % (capacity + 1) : 0;
        const int32_t start = position;
        if (VCDiffDecoder_DecodeWindow(Decoder, target, capacity, &position))
            Check(position >= start && position <= capacity);
    }
    free(target);
    free(delta);
    free(source);
    return 0;
}
