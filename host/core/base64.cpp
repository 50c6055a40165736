// base64.cpp - Base64 encoder and strict decoder.
#include "core/base64.h"

#include <string.h>

#include "core/core.h"

// Converts between bytes and Base64 text in groups of three bytes and four characters.
// Base64_DecodeUrl only rewrites its input to the standard alphabet with padding and hands it to
// Base64_Decode, so both share the same strictness and room rules. The size functions give buffer
// sizes that satisfy those rules. The encoder's length includes the terminating NUL, the decoder's
// does not.
static const char Base64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Both markers lie above 63, so they can't be mistaken for a digit's value.
#define BASE64_INVALID 0xFF
#define BASE64_PAD 0xFE

static uint8_t Base64_Value(char c) {
    if (c >= 'A' && c <= 'Z')
        return (uint8_t)(c - 'A');
    if (c >= 'a' && c <= 'z')
        return (uint8_t)(c - 'a' + 26);
    if (c >= '0' && c <= '9')
        return (uint8_t)(c - '0' + 52);
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    if (c == '=')
        return BASE64_PAD;
    return BASE64_INVALID;
}

// One byte 0x4D becomes the group 0x4D0000, indexes 19 and 16, and so "TQ==" with *outLength 5. If
// the buffer is short, the result is 0 but the groups that fit stay in out, terminated.
int Base64_Encode(const void *data, int32_t length, char *out, int32_t outSize,
                  int32_t *outLength) {
    CLASS_CHECK_POINTER(out);
    CLASS_CHECK_POINTER(outLength);
    *outLength = 0;
    if (length > 0)
        CLASS_CHECK_POINTER(data);
    if (outSize < 1 || length < 0)
        return 0;
    const uint8_t *bytes = (const uint8_t *)data;
    int32_t written = 0;
    int result = 1;
    for (int32_t i = 0; i < length; i += 3) {
        // With outSize 5 one group fits (0 + 4 is not above 4), and a second is refused.
        if (written + 4 > outSize - 1) {  // another group and the terminator
            result = 0;
            break;
        }
        const int32_t left = length - i;
        uint32_t group = (uint32_t)bytes[i] << 16;
        if (left > 1)
            group |= (uint32_t)bytes[i + 1] << 8;
        if (left > 2)
            group |= bytes[i + 2];
        out[written++] = Base64Alphabet[(group >> 18) & 63];
        out[written++] = Base64Alphabet[(group >> 12) & 63];
        out[written++] = left > 1 ? Base64Alphabet[(group >> 6) & 63] : '=';
        out[written++] = left > 2 ? Base64Alphabet[group & 63] : '=';
    }
    out[written] = 0;
    *outLength = written + 1;
    return result;
}

int Base64_Decode(const char *text, void *out, int32_t outSize, int32_t *outLength) {
    CLASS_CHECK_POINTER(text);
    CLASS_CHECK_POINTER(out);
    CLASS_CHECK_POINTER(outLength);
    uint8_t *bytes = (uint8_t *)out;
    *outLength = 0;
    // Too small for any text, even an empty one, given the spare room kept below.
    if (outSize <= 4) {
        if (outSize >= 1)
            bytes[0] = 0;
        return 0;
    }
    int32_t written = 0;
    for (;;) {
        // The end, or one or two superfluous '=' after a complete last group
        // (accepted by common decoders; they carry no data).
        if (text[0] == 0 ||
            (written > 0 && text[0] == '=' && (text[1] == 0 || (text[1] == '=' && text[2] == 0)))) {
            bytes[written] = 0;
            return 1;
        }
        uint32_t group = 0;
        int32_t pads = 0;
        // Characters are read strictly in order, so a NUL inside the group stops the loop before
        // anything beyond it is touched.
        for (int32_t k = 0; k < 4; k++) {
            if (text[k] == 0)
                return 0;  // cut group
            const uint8_t value = Base64_Value(text[k]);
            if (value == BASE64_INVALID)
                return 0;
            if (value == BASE64_PAD) {
                pads++;
            } else if (pads > 0) {
                return 0;  // data after padding
            }
            group = (group << 6) | (value == BASE64_PAD ? 0 : value);
        }
        // Padding ends the text: one or two '=' at its very end, never more.
        if (pads > 2 || (pads > 0 && text[4] != 0))
            return 0;
        text += 4;
        // Three bytes are stored even for a padded group, but *outLength counts only real ones:
        // "TQ==" stores 4D 00 00 and adds 1.
        bytes[written++] = (uint8_t)(group >> 16);
        bytes[written++] = (uint8_t)(group >> 8);
        bytes[written++] = (uint8_t)group;
        *outLength += 3 - pads;
        // Keeps room for another group and the NUL, even if the text ends here: decoding a single
        // group needs outSize 8 or more. On this failure the bytes so far and their count remain.
        if (*outLength >= outSize - 4 || written >= outSize - 4) {
            bytes[written] = 0;
            return 0;
        }
    }
}

int Base64_DecodeUrl(const char *text, int32_t length, void *out, int32_t outSize,
                     int32_t *outLength) {
    CLASS_CHECK_POINTER(text);
    CLASS_CHECK_POINTER(out);
    CLASS_CHECK_POINTER(outLength);
    *outLength = 0;
    if (length < 0 || length > 0x7FFFFFFF - 4)
        return 0;
    // A single leftover character carries 6 bits, too few for a byte.
    if (length % 4 == 1)
        return 0;
    // Room for up to two '=' and the NUL; the limit above keeps the sum from overflowing.
    const int32_t size = length + 4;
    char *copy = (char *)MEMORY_ALLOC(size, MEMORY_HEAP);
    int32_t at = 0;
    for (; at < length && text[at]; at++) {
        const char c = text[at];
        copy[at] = c == '-' ? '+' : c == '_' ? '/' : c;
    }
    if (at < length) {  // a NUL inside the given length: not this many characters
        MEMORY_FREE(copy, size, MEMORY_HEAP);
        return 0;
    }
    // Length 2 passes both tests and gets "==", length 3 only the second and gets "=".
    if (length % 4 == 2)
        copy[at++] = '=';
    if (length % 4 >= 2)
        copy[at++] = '=';
    copy[at] = 0;
    const int result = Base64_Decode(copy, out, outSize, outLength);
    MEMORY_FREE(copy, size, MEMORY_HEAP);
    return result;
}

int Base64_GetEncodedSize(int32_t length, int32_t *size) {
    CLASS_CHECK_POINTER(size);
    *size = 0;
    if (length < 0)
        return 0;
    // Rounds up to whole groups and adds the NUL: 3 bytes give 5, 4 bytes give 9. The 64-bit
    // product can't overflow.
    const int64_t encoded = (((int64_t)length * 4 / 3 + 3) & ~(int64_t)3) + 1;
    if (encoded > 0x7FFFFFFF)
        return 0;
    *size = (int32_t)encoded;
    return 1;
}

// An upper bound, not the exact size: 4 characters give 13, which covers the spare room
// Base64_Decode insists on.
int Base64_GetDecodedSize(int32_t length, int32_t *size) {
    CLASS_CHECK_POINTER(size);
    *size = 0;
    if (length < 0)
        return 0;
    *size = length / 4 * 3 + 10;
    return 1;
}
