// Fuzzes the Base64 decoder with every output size class and checks the
// guard bytes behind the area, and that valid texts round-trip.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "core/base64.h"
#include "core/core.h"

// Each input is cut at its first NUL and decoded twice: into an area of the advised size, then
// into a small one whose size the first input byte picks. A decode that succeeds at the advised
// size is encoded and decoded again and must give the same bytes. The URL variant runs last and
// its result is not compared. A failed check aborts, which the fuzzer reports as a crash.
static void Check(bool condition) {
    if (!condition)
        abort();
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    return Core_Init(0);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 4096)
        return 0;
    char *text = (char *)malloc(size + 1);
    memcpy(text, data, size);
    text[size] = 0;
    const int32_t length = (int32_t)strlen(text);

    int32_t advised = 0;
    Base64_GetDecodedSize(length, &advised);
    // A first byte of 50 gives a small area of 50 % 24 = 2 bytes. Empty input has no first byte to
    // read, so it uses 0.
    const int32_t sizes[] = {advised, size > 0 ? (int32_t)(data[0] % 24) : 0};
    for (int32_t outSize : sizes) {
        uint8_t *out = (uint8_t *)malloc((size_t)outSize + 16);
        memset(out, 0xA5, (size_t)outSize + 16);
        int32_t outLength = -1;
        const int ok = Base64_Decode(text, out, outSize, &outLength);
        for (int32_t i = outSize; i < outSize + 16; i++) Check(out[i] == 0xA5);
        if (ok && outSize == advised) {
            // Four characters carry at most three bytes, so a text of 8 characters may decode to
            // at most 6.
            Check(outLength >= 0 && outLength <= length / 4 * 3);
            int32_t encodedSize = 0;
            Check(Base64_GetEncodedSize(outLength, &encodedSize));
            char *encoded = (char *)malloc((size_t)encodedSize);
            int32_t encodedLength = 0;
            Check(Base64_Encode(out, outLength, encoded, encodedSize, &encodedLength));
            Check(encodedLength == encodedSize);
            uint8_t *back = (uint8_t *)malloc((size_t)advised);
            int32_t backLength = -1;
            Check(Base64_Decode(encoded, back, advised, &backLength));
            Check(backLength == outLength && memcmp(back, out, (size_t)outLength) == 0);
            free(back);
            free(encoded);
        }
        free(out);
    }
    uint8_t url[4200];
    int32_t urlLength = 0;
    Base64_DecodeUrl(text, length, url, sizeof(url), &urlLength);
    free(text);
    return 0;
}
