// Fuzzes the UTF-8 decoder, the UTF-16 encoder and the entity decoders:
// nothing is written past a bound, every output is terminated, decoding
// never yields a lone surrogate, and UTF-8 -> UTF-16 -> UTF-8 -> UTF-16 is
// stable after the first pass.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "core/utf16.h"

// A failed check ends the process with abort(), which libFuzzer reports along with the input, and
// unlike assert() it does not depend on NDEBUG.
static void Check(bool condition) {
    if (!condition)
        abort();
}

static void CheckUtf16(const char16_t *text, int32_t units) {
    for (int32_t i = 0; i < units; i++) {
        const char16_t u = text[i];
        if (u >= 0xD800 && u <= 0xDBFF) {
            // The pair is consumed whole: for D83D DE00 the extra i++ steps over DE00, which the
            // else branch would otherwise reject as a lone low surrogate.
            Check(i + 1 < units && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF);
            i++;
        } else {
            Check(!(u >= 0xDC00 && u <= 0xDFFF));
        }
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 4096)
        return 0;
    char *text = (char *)malloc(size + 1);
    memcpy(text, data, size);
    text[size] = 0;
    // The bound runs from 1 to 64, so it fits the 70-unit buffers below: a first byte of 200 gives
    // 1 + 200 % 64 = 9. A bound of 1 leaves room for the terminator alone.
    const int32_t bound = size > 0 ? 1 + data[0] % 64 : 1;

    char16_t wide[4200];
    const int32_t units = StringUtf16_FromUtf8(wide, text, 4200);
    Check(wide[units] == 0);
    CheckUtf16(wide, units);

    char16_t small[70];
    const int32_t cut = StringUtf16_FromUtf8(small, text, bound);
    Check(cut < bound && small[cut] == 0);

    char utf8[4 * 4200 + 1];
    StringUtf16_ToUtf8(utf8, wide, sizeof(utf8));
    char16_t again[4200];
    const int32_t againUnits = StringUtf16_FromUtf8(again, utf8, 4200);
    // Malformed input was already settled by the first decode, so the second must match it unit
    // for unit. Comparing the counts first keeps memcmp within what both decodes wrote.
    Check(againUnits == units && memcmp(again, wide, (size_t)units * 2) == 0);

    char tiny[70];
    StringUtf16_ToUtf8(tiny, wide, bound);
    Check(strlen(tiny) < (size_t)bound);

    char16_t decoded[70];
    StringUtf16_DecodeHtmlEntities(wide, decoded, bound);
    Check(StringUtf16_Length(decoded) < bound);
    // Cutting the output at the bound must not leave half of a surrogate pair at its end.
    CheckUtf16(decoded, StringUtf16_Length(decoded));

    char decoded8[70];
    StringUtf16_DecodeHtmlEntitiesUtf8(text, decoded8, bound);
    Check(strlen(decoded8) < (size_t)bound);
    StringUtf16_DecodeNumericEntitiesUtf8(text, decoded8, bound);
    Check(strlen(decoded8) < (size_t)bound);

    if (units < 300) {
        char16_t encoded[STRINGUTF16_ENTITY_CAPACITY];
        StringUtf16_EncodeHtmlEntities(wide, encoded);
        Check(StringUtf16_Length(encoded) < STRINGUTF16_ENTITY_CAPACITY);
    }
    static char numeric[STRINGUTF16_NUMERIC_CAPACITY];
    StringUtf16_EncodeNumericEntitiesUtf8(text, numeric);
    Check(strlen(numeric) < sizeof(numeric));
    free(text);
    return 0;
}
