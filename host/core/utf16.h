// utf16.h - UTF-8 <-> UTF-16 (char16_t) and UTF-32 (char32_t) conversions,
// the few wide-string operations the OS layer needs, and HTML character
// entities for texts shown in native windows.
// Threads: plain functions of their arguments.
//
// Decoding is strict: an invalid, overlong, surrogate or cut UTF-8 sequence
// becomes one U+FFFD per maximal bad subpart (as the Unicode standard
// recommends), never a byte's low bits. Code points above U+FFFF travel as
// surrogate pairs; a lone surrogate becomes U+FFFD when converted to UTF-8.
// Bounded outputs are cut, never overrun, never split a character, and are
// always terminated when they have room for at least the terminator.
// A NULL pointer argument is fatal ("Pointer is NULL").
#pragma once

#include <stddef.h>
#include <stdint.h>

#define STRINGUTF16_REPLACEMENT 0xFFFD
#define STRINGUTF16_ENTITY_CAPACITY 320     // units of EncodeHtmlEntities' dst
#define STRINGUTF16_NUMERIC_CAPACITY 8192   // bytes of EncodeNumericEntitiesUtf8's dst
#define STRINGUTF16_BIGENDIAN_CAPACITY 320  // bytes of ToUtf8FromBigEndian's dst
#define STRINGUTF16_ENTITY_COUNT 255

typedef struct StringUtf16Entity {
    uint16_t Code;
    const char *Name;
} StringUtf16Entity;

// The entity table in lookup order (first match wins).
extern const StringUtf16Entity StringUtf16_Entities[STRINGUTF16_ENTITY_COUNT];

// ---------------------------------------------------------------------------
// The coders of one character, inline: the converters here and the formatter
// call them once per character, where a call costs as much as the work.
// They take no NULL checks; out and the sources are the caller's buffers.

static inline int StringUtf16_IsScalar(uint32_t codePoint) {
    return codePoint <= 0x10FFFF && !(codePoint >= 0xD800 && codePoint <= 0xDFFF);
}

// The one UTF-8 encoder: codePoint into out (room for 4 bytes), surrogates
// and values above U+10FFFF as U+FFFD. Returns the bytes written (1 to 4).
static inline int32_t StringUtf8_EncodeChar(uint32_t codePoint, char *out) {
    if (!StringUtf16_IsScalar(codePoint))
        codePoint = STRINGUTF16_REPLACEMENT;
    uint8_t *d = (uint8_t *)out;
    if (codePoint < 0x80) {
        d[0] = (uint8_t)codePoint;
        return 1;
    }
    if (codePoint < 0x800) {
        d[0] = (uint8_t)(0xC0 | (codePoint >> 6));
        d[1] = (uint8_t)(0x80 | (codePoint & 0x3F));
        return 2;
    }
    if (codePoint < 0x10000) {
        d[0] = (uint8_t)(0xE0 | (codePoint >> 12));
        d[1] = (uint8_t)(0x80 | ((codePoint >> 6) & 0x3F));
        d[2] = (uint8_t)(0x80 | (codePoint & 0x3F));
        return 3;
    }
    d[0] = (uint8_t)(0xF0 | (codePoint >> 18));
    d[1] = (uint8_t)(0x80 | ((codePoint >> 12) & 0x3F));
    d[2] = (uint8_t)(0x80 | ((codePoint >> 6) & 0x3F));
    d[3] = (uint8_t)(0x80 | (codePoint & 0x3F));
    return 4;
}

// The one UTF-8 decoder: one character of at most available bytes (a NUL
// also ends the data). Always consumes at least one byte; *length receives
// the bytes consumed and *codePoint the value, U+FFFD for a bad subpart.
// Answers 1 for a well-formed character, 0 when *codePoint is a replacement
// for bad input.
static inline int StringUtf8_DecodeChar(const char *src, int32_t available, uint32_t *codePoint,
                                        int32_t *length) {
    const uint8_t *s = (const uint8_t *)src;
    *codePoint = STRINGUTF16_REPLACEMENT;
    *length = 1;
    if (available < 1)
        return 0;
    const uint8_t lead = s[0];
    if (lead < 0x80) {
        *codePoint = lead;
        return 1;
    }
    int32_t need;
    uint32_t value;
    uint8_t low = 0x80, high = 0xBF;  // allowed range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
        value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        value = lead & 0x0F;
        if (lead == 0xE0)
            low = 0xA0;  // overlong
        if (lead == 0xED)
            high = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        value = lead & 0x07;
        if (lead == 0xF0)
            low = 0x90;  // overlong
        if (lead == 0xF4)
            high = 0x8F;  // above U+10FFFF
    } else {
        return 0;  // continuation byte, C0, C1, F5-FF: never a lead
    }
    for (int32_t i = 1; i <= need; i++) {
        if (i >= available)
            return 0;  // cut by the end of the data
        const uint8_t b = s[i];
        const uint8_t min = i == 1 ? low : 0x80, max = i == 1 ? high : 0xBF;
        if (b < min || b > max)
            return 0;  // the bad byte starts the next character
        value = (value << 6) | (b & 0x3F);
        *length = i + 1;
    }
    *codePoint = value;
    return 1;
}

// The character at src of at most available units: a surrogate pair joined,
// any other unit (a lone surrogate too) as it is. Returns the units used, 1
// or 2. A NUL-terminated text may pass INT32_MAX: the unit after a high
// surrogate is then at worst the terminator.
static inline int32_t StringUtf16_DecodeChar(const char16_t *src, int32_t available,
                                             uint32_t *codePoint) {
    const uint32_t unit = src[0];
    if (unit >= 0xD800 && unit <= 0xDBFF && available >= 2 && src[1] >= 0xDC00 &&
        src[1] <= 0xDFFF) {
        *codePoint = 0x10000 + ((unit - 0xD800) << 10) + (src[1] - 0xDC00u);
        return 2;
    }
    *codePoint = unit;
    return 1;
}

// ---------------------------------------------------------------------------
// Conversions and wide-string operations

// UTF-8 -> UTF-16. maxUnits includes the terminator; returns the units
// written before it. A character that does not fit ends the conversion.
int32_t StringUtf16_FromUtf8(char16_t *dst, const char *src, int32_t maxUnits);
// The same over the bytes 0 to lastIndex (lastIndex = byte length - 1).
int32_t StringUtf16_FromUtf8N(char16_t *dst, int32_t maxUnits, const char *src, int32_t lastIndex);
// StringUtf8_DecodeChar with its pointers checked.
int StringUtf16_DecodeUtf8Char(const char *src, int32_t available, uint32_t *codePoint,
                               int32_t *length);

// UTF-16 -> UTF-8 including the terminator unit; returns the bytes written,
// the terminator counted when it was converted. A terminator is always
// written when maxBytes >= 1.
int32_t StringUtf16_ToUtf8(char *dst, const char16_t *src, int32_t maxBytes);
// The same over a given number of units (a zero unit among them ends the text).
int32_t StringUtf16_ToUtf8N(char *dst, int32_t maxBytes, const char16_t *src, int32_t units);
// Big-endian UTF-16 bytes (units * 2 of them) into a 320-byte dst.
int32_t StringUtf16_ToUtf8FromBigEndian(char *dst, const uint8_t *src, int32_t units);

// StringUtf8_EncodeChar bounded and checked: 0 when flags is not 0 or
// codePoint >= 0x80000000; when max is too small nothing is written
// (*written 0) and the answer is still 1.
int StringUtf16_EncodeUtf8Char(char *dst, int32_t max, uint32_t codePoint, uint32_t flags,
                               int32_t *written);
int32_t StringUtf16_Utf8CharLength(uint32_t codePoint,
                                   uint32_t flags);            // bytes EncodeUtf8Char writes
int32_t StringUtf16_Utf8SequenceLength(const char *leadByte);  // by the lead byte alone
int32_t StringUtf16_Utf8Length(const char16_t *src);  // UTF-8 bytes needed, terminator excluded

// Text in the C library's current locale (nl_langinfo(CODESET)) -> UTF-16.
// Nothing is converted (0) when it does not fit or does not convert.
int32_t StringUtf16_FromMultiByteN(char16_t *dst, int32_t maxUnits, const char *src, int32_t count);
int32_t StringUtf16_FromMultiByte(char16_t *dst, const char *src, int32_t maxUnits);

// UTF-32 counterparts for the formatter; same contracts as the UTF-16 ones.
int32_t StringUtf32_Length(const char32_t *text);
int32_t StringUtf32_Utf8Length(const char32_t *src);
int32_t StringUtf32_ToUtf8N(char *dst, int32_t max, const char32_t *src, int32_t units);
int32_t StringUtf32_ToUtf8(char *dst, const char32_t *src, int32_t max);

// Wide-string operations.
int32_t StringUtf16_Length(const char16_t *text);
int32_t StringUtf16_Copy(char16_t *dst, const char16_t *src, int32_t maxUnits);  // units copied
int32_t StringUtf16_CopyUnbounded(char16_t *dst, const char16_t *src);
int StringUtf16_Equals(const char16_t *a, const char16_t *b);
int StringUtf16_EqualsIgnoreCase(const char16_t *a, const char16_t *b);  // folds A-Z only
int StringUtf16_EndsWithIgnoreCase(const char16_t *a, const char16_t *b);
int StringUtf16_FindSemicolon(const char16_t *text, int32_t *position);
int StringUtf16_FindLastDot(const char16_t *text, int32_t *position);
int StringUtf16_FindLastDotN(const char16_t *text, int32_t n, int32_t *position);
// '*' matches any run of units (also none); no single-unit wildcard. The
// pattern also ends at the terminator unit when it is not 0.
int StringUtf16_MatchWildcard(const char16_t *text, const char16_t *pattern, char16_t terminator,
                              int ignoreCase);
int StringUtf16_IsLocalePakPath(const char16_t *path);  // "*\locales\*.pak", any case

// Entities.
// "&name;" for the code (NULL out: the units needed); 0 when the code has no
// entity. A code of 0 is fatal.
int32_t StringUtf16_EncodeHtmlEntity(uint32_t code, char16_t *out, int32_t maxUnits);
// dst holds STRINGUTF16_ENTITY_CAPACITY units; 0 when the text was cut.
int StringUtf16_EncodeHtmlEntities(const char16_t *src, char16_t *dst);
int StringUtf16_DecodeHtmlEntity(const char16_t *src, uint32_t *code);
int StringUtf16_DecodeHtmlEntities(const char16_t *src, char16_t *dst, int32_t maxUnits);
int32_t StringUtf16_DecodeEntityUtf8(const char *src, char *dst, int32_t max);
int StringUtf16_DecodeHtmlEntitiesUtf8(const char *src, char *dst, int32_t max);
// dst holds STRINGUTF16_NUMERIC_CAPACITY bytes.
int StringUtf16_EncodeNumericEntitiesUtf8(const char *src, char *dst);
int StringUtf16_DecodeNumericEntitiesUtf8(const char *src, char *dst, int32_t max);
