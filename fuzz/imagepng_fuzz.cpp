// Fuzzes the PNG decoder: inputs without the PNG signature get it in front
// and every whole chunk gets its right CRC, so the runs go into the chunks
// and the pixel data rather than stopping at the checks (which the tests
// cover).
#include <stdint.h>
#include <string.h>
#include <zlib.h>

#include <vector>

#include "imagefuzz.h"

static uint32_t PngFuzz_ReadBE32(const uint8_t *p) {
    return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const uint8_t signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    std::vector<uint8_t> png(signature, signature + 8);
    if (size >= 8 && memcmp(data, signature, 8) == 0)
        png.assign(data, data + size);
    else
        png.insert(png.end(), data, data + size);
    for (size_t at = 8; png.size() >= 12 && at <= png.size() - 12;) {
        uint32_t length = PngFuzz_ReadBE32(&png[at]);
        if (length > png.size() - 12 - at)
            break;
        uLong crc = crc32(0L, &png[at + 4], length + 4);
        for (int i = 0; i < 4; i++) png[at + 8 + length + i] = (uint8_t)(crc >> (24 - 8 * i));
        at += 12 + length;
    }
    ImageFuzz_Run(png.data(), png.size());
    return 0;
}
