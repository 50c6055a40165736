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

// UTF-8 -> UTF-16. maxUnits includes the terminator; returns the units
// written before it. A character that does not fit ends the conversion.
int32_t StringUtf16_FromUtf8(char16_t *dst, const char *src, int32_t maxUnits);
// The same over the bytes 0 to lastIndex (lastIndex = byte length - 1).
int32_t StringUtf16_FromUtf8N(char16_t *dst, int32_t maxUnits, const char *src, int32_t lastIndex);
// Decodes one character of at most available bytes (a NUL also ends the
// data). Always consumes at least one byte; *length receives the bytes
// consumed and *codePoint the value, U+FFFD for a bad subpart. Answers 1 for
// a well-formed character, 0 when *codePoint is a replacement for bad input.
int StringUtf16_DecodeUtf8Char(const char *src, int32_t available, uint32_t *codePoint,
                               int32_t *length);

// The character at src of at most available units: a surrogate pair joined,
// any other unit (a lone surrogate too) as it is. Returns the units used, 1
// or 2. A NUL-terminated text may pass INT32_MAX: the unit after a high
// surrogate is then at worst the terminator.
int32_t StringUtf16_DecodeChar(const char16_t *src, int32_t available, uint32_t *codePoint);

// UTF-16 -> UTF-8 including the terminator unit; returns the bytes written,
// the terminator counted when it was converted. A terminator is always
// written when maxBytes >= 1.
int32_t StringUtf16_ToUtf8(char *dst, const char16_t *src, int32_t maxBytes);
// The same over a given number of units (a zero unit among them ends the text).
int32_t StringUtf16_ToUtf8N(char *dst, int32_t maxBytes, const char16_t *src, int32_t units);
// Big-endian UTF-16 bytes (units * 2 of them) into a 320-byte dst.
int32_t StringUtf16_ToUtf8FromBigEndian(char *dst, const uint8_t *src, int32_t units);

// The one UTF-8 encoder: codePoint into out (room for 4 bytes), surrogates
// and values above U+10FFFF as U+FFFD. Returns the bytes written (1 to 4).
int32_t StringUtf8_EncodeChar(uint32_t codePoint, char *out);
// The same, bounded and checked: 0 when flags is not 0 or codePoint >=
// 0x80000000; when max is too small nothing is written (*written 0) and the
// answer is still 1.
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
