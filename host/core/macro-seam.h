// seam: stand-in for the base64 header until it lands on main.
#pragma once

#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <stdio.h>
#include <stdarg.h>
#include <ctype.h>

#include "core/emu-core.h"

#include "core/emu-str.h"

#if __has_include("core/base64.h")
#include "core/base64.h"
#else
// seam: base64
static inline int Base64_Encode(const void *data, int32_t length, char *out, int32_t outSize,
                                int32_t *outLength) {
    static const char t[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const uint8_t *d = (const uint8_t *)data;
    int32_t w = 0, ok = 1;
    *outLength = 0;
    for (int32_t i = 0; i < length; i += 3) {
        // A group needs four characters and the closing terminator. With outSize 8 the first group
        // fits, as 0 + 5 is not above 8, and the second does not, as 4 + 5 is 9.
        if (w + 5 > outSize) {
            ok = 0;
            break;
        }
        uint32_t v = (uint32_t)d[i] << 16;
        if (i + 1 < length)
            v |= (uint32_t)d[i + 1] << 8;
        if (i + 2 < length)
            v |= d[i + 2];
        out[w++] = t[(v >> 18) & 63];
        out[w++] = t[(v >> 12) & 63];
        out[w++] = i + 1 < length ? t[(v >> 6) & 63] : '=';
        out[w++] = i + 2 < length ? t[v & 63] : '=';
    }
    // Terminated even when the text was cut. The reported length counts the terminator, so the
    // three bytes "Man" give "TWFu" and 5.
    out[w] = 0;
    *outLength = w + 1;
    return ok;
}
static inline int Base64_Decode(const char *text, void *outVoid, int32_t outSize,
                                int32_t *outLength) {
    static const char t[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    uint8_t *out = (uint8_t *)outVoid;
    *outLength = 0;
    if (outSize <= 4) {
        if (outSize > 0)
            out[0] = 0;
        return 0;
    }
    int32_t written = 0;
    for (;;) {
        if (text[0] == 0) {
            out[written] = 0;
            return 1;
        }
        uint32_t v = 0;
        for (int k = 0; k < 4; k++) {
            char c = text[k];
            // The text ended inside a group of four.
            if (c == 0)
                return 0;
            const char *p = c == '=' ? NULL : strchr(t, c);
            if (c != '=' && p == NULL)
                return 0;
            // Each '=' takes back one of the three bytes added below: "TQ==" writes three bytes
            // but reports 1.
            if (c == '=')
                (*outLength)--;
            v = (v << 6) | (uint32_t)(p ? p - t : 0);
        }
        text += 4;
        out[written++] = (uint8_t)(v >> 16);
        out[written++] = (uint8_t)(v >> 8);
        out[written++] = (uint8_t)v;
        *outLength += 3;
        // Four bytes stay free, for the next group of three and the terminator. A text that
        // reaches this limit answers 0, with its output terminated.
        if (*outLength >= outSize - 4 || written >= outSize - 4) {
            out[written] = 0;
            return 0;
        }
    }
}
#endif
