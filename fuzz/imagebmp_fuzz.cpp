// Fuzzes the BMP decoder: the first two bytes are always "BM", so every
// input reaches the bitmap headers.
#include <stdint.h>

#include <vector>

#include "imagefuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::vector<uint8_t> bmp(data, data + size);
    if (bmp.size() < 2)
        bmp.resize(2);
    bmp[0] = 'B';
    bmp[1] = 'M';
    ImageFuzz_Run(bmp.data(), bmp.size());
    return 0;
}
