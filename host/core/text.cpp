// text.cpp - the narrow string library: length and bounded copy, hex,
// number, boolean, IPv4 and version parsing, case, GUID and random texts,
// in-place edits, comparison, search, fields, lines and wildcard patterns.
// Parsers answer malformed input with their documented value, never a crash.
#include "core/text.h"

#include <stdlib.h>
#include <string.h>

#include "core/system.h"

// Works on NUL-terminated byte strings in buffers the caller owns and keeps no state between
// calls. Many public functions are thin wrappers: the exact and the no-case form call one worker
// with a flag, and case folding goes through two ASCII byte helpers. The digit readers at the
// bottom of number parsing also serve the IPv4 and version code, which walk the separators
// themselves. In-place replacement is built from the insert and remove edits, and pattern lists
// from the single-pattern matcher. A size or max given for a text buffer counts the terminator, so
// one byte less is left for characters.
static inline unsigned char String_LowerByte(unsigned char c) {
    return (c >= 'A' && c <= 'Z') ? (unsigned char)(c + ('a' - 'A')) : c;
}
// ASCII only: bytes from 0x80 up pass through unchanged, so UTF-8 sequences survive a change of
// case.
static inline unsigned char String_UpperByte(unsigned char c) {
    return (c >= 'a' && c <= 'z') ? (unsigned char)(c - ('a' - 'A')) : c;
}
// The parameter is unsigned, so a negative char arrives as a huge value, misses all three ranges
// and gives -1. Callers use that -1 as their stop signal, and the terminator yields it too.
int String_HexDigitValue(uint32_t c) {
    if (c >= '0' && c <= '9')
        return (int)(c - '0');
    if (c >= 'a' && c <= 'f')
        return (int)(c - 'a' + 10);
    if (c >= 'A' && c <= 'F')
        return (int)(c - 'A' + 10);
    return -1;
}
// 1 when c (not NUL) belongs to the set.
static inline int String_InSet(char c, const char *set) {
    // The terminator is never a member, so loops that skip characters of a set stop at the end of
    // the text without a test of their own.
    if (c == 0)
        return 0;
    for (; *set; set++)
        if (*set == c)
            return 1;
    return 0;
}

// ---------------------------------------------------------------------------
// Length and bounded copy

// Byte by byte: a word-wide scan would read past the terminator, which
// sanitizers (rightly) report as an overflow.
int32_t String_Length(const char *text) {
    CLASS_CHECK_POINTER(text);
    const char *p = text;
    while (*p) p++;
    // The result is 32-bit, so a text must stay below 2 GiB.
    return (int32_t)(p - text);
}

// Copies at most size - 1 characters, always terminates when size is positive, and returns the
// number copied without the terminator. "abcdef" with size 4 leaves "abc" and returns 3, so a
// result of size - 1 can mean either an exact fit or a cut. With size 0 or less, destination is
// not touched.
int32_t String_Copy(char *destination, const char *source, int32_t size) {
    CLASS_CHECK_POINTER(destination);
    CLASS_CHECK_POINTER(source);
    if (size <= 0)
        return 0;
    int32_t i = 0;
    while (i < size - 1 && source[i] != 0) {
        destination[i] = source[i];
        i++;
    }
    destination[i] = 0;
    return i;
}

// Returns the number of characters added, not the new total length. size is the capacity of the
// whole buffer: "ab" in a buffer of 5 has room for two more characters, so appending "xyz" gives
// "abxy" and returns 2.
int32_t String_Append(char *buffer, const char *text, int32_t size) {
    CLASS_CHECK_POINTER(buffer);
    CLASS_CHECK_POINTER(text);
    int32_t length = 0;
    while (length < size && buffer[length] != 0) length++;
    // No terminator within size means there is no end to append to; the buffer stays as it is.
    if (length >= size)
        return 0;
    return String_Copy(buffer + length, text, size - length);
}

// The size passed on comes from the source, so nothing is ever cut here: the caller must provide
// room for the whole text and its terminator.
int32_t String_CopyAll(char *destination, const char *source) {
    CLASS_CHECK_POINTER(source);
    return String_Copy(destination, source, String_Length(source) + 1);
}

// ---------------------------------------------------------------------------
// Hexadecimal

int String_EncodeHex(const void *data, int32_t length, char *out, int32_t max) {
    CLASS_CHECK_POINTER(data);
    CLASS_CHECK_POINTER(out);
    static const char digits[] = "0123456789ABCDEF";
    // Data needs at least three bytes of output, one digit pair and the terminator; empty data
    // needs no pair, so the assertion lets it through whatever max is.
    int32_t MaxHex = length > 0 ? max - 2 : 1;
    CORE_ASSERT(MaxHex > 0, "Unable to null terminate hex string");
    if (max < 1)
        return length <= 0;
    const unsigned char *bytes = (const unsigned char *)data;
    int32_t pos = 0, i = 0;
    // Writes whole pairs only, keeping one byte for the terminator. Three bytes need max 7; with
    // max 6 the loop stops after two pairs, out holds four digits and the result is 0.
    for (; i < length && pos + 2 < max; i++) {
        out[pos++] = digits[bytes[i] >> 4];
        out[pos++] = digits[bytes[i] & 15];
    }
    out[pos] = 0;
    return i >= length;
}

// Turns digit pairs into bytes up to the first bad pair, the end of the text or a full output. The
// result is 1 only when all the text was consumed: "0x0AFF" gives the bytes 0A FF and 1, while
// "ABC" gives AB and 0 because the last digit has no partner. count, which may be NULL, holds the
// bytes written in both cases. A negative length means the text is NUL-terminated and is measured
// here.
int String_DecodeHexLength(const char *text, int32_t length, void *out, int32_t max,
                           int32_t *count) {
    CLASS_CHECK_POINTER(text);
    CLASS_CHECK_POINTER(out);
    if (count)
        *count = 0;
    if (length < 0)
        length = String_Length(text);
    unsigned char *bytes = (unsigned char *)out;
    int32_t i = 0, n = 0;
    if (length >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
        i = 2;
    while (length - i >= 2 && n < max) {
        int high = String_HexDigitValue(text[i]), low = String_HexDigitValue(text[i + 1]);
        if (high < 0 || low < 0)
            break;
        bytes[n++] = (unsigned char)(high << 4 | low);
        i += 2;
    }
    // A zero byte follows the data if there is room, so decoded text can be used as a string; it
    // is not included in count.
    if (n < max)
        bytes[n] = 0;
    if (count)
        *count = n;
    return i == length;
}

// No output size is passed in: out must hold all the decoded bytes and the zero byte after them,
// with STRING_DECODEHEX_MAX as the upper limit.
int String_DecodeHex(const char *text, void *out) {
    return String_DecodeHexLength(text, -1, out, STRING_DECODEHEX_MAX, NULL);
}

// ---------------------------------------------------------------------------
// Numbers

// Hex digits from text up to the first other character, wrapping at 64 bits.
static uint64_t String_ReadHexDigits(const char *text) {
    uint64_t value = 0;
    // Each digit shifts the value by four bits, so past 16 significant digits the leading ones
    // fall out at the top.
    for (int digit; (digit = String_HexDigitValue(*text)) >= 0; text++)
        value = value << 4 | (uint64_t)digit;
    return value;
}
// Reads up to the first non-digit and wraps modulo 2^64 on overflow; with no digit at all the
// result is 0.
static uint64_t String_ReadDecimalDigits(const char *text) {
    uint64_t value = 0;
    for (; *text >= '0' && *text <= '9'; text++) value = value * 10 + (uint64_t)(*text - '0');
    return value;
}
// The second character is read only if the first is '0', so an empty text is never read past its
// terminator.
static inline int String_HasHexPrefix(const char *text) {
    return text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
}

// The 0x prefix is required here, unlike in the other integer readers. The result tells only that
// the prefix was there: "0x" alone gives 1 with value 0, and reading ends quietly at the first
// non-hex character.
int String_ParseHex64(const char *text, uint64_t *value) {
    CLASS_CHECK_POINTER(text);
    CLASS_CHECK_POINTER(value);
    *value = 0;
    if (!String_HasHexPrefix(text))
        return 0;
    *value = String_ReadHexDigits(text + 2);
    return 1;
}

// NULL, a leading '-' and a text with no leading digit give 0. Blanks are not skipped, so " 5" is
// 0, while "+0x1F" is 31 and "12ab" is 12.
uint64_t String_ParseUInt64(const char *text) {
    if (text == NULL || *text == '-')
        return 0;
    if (*text == '+')
        text++;
    if (String_HasHexPrefix(text))
        return String_ReadHexDigits(text + 2);
    return String_ReadDecimalDigits(text);
}

uint32_t String_ParseUInt32(const char *text) {
    // Keeps the low 32 bits rather than limiting the value: "4294967297" gives 1.
    return (uint32_t)String_ParseUInt64(text);
}

int64_t String_ParseInt64(const char *text) {
    if (text == NULL)
        return 0;
    int negative = 0;
    // Steps over either sign and remembers only the minus.
    if (*text == '-' || *text == '+')
        negative = *text++ == '-';
    if (String_HasHexPrefix(text))
        return (int64_t)String_ReadHexDigits(text + 2);
    uint64_t value = String_ReadDecimalDigits(text);
    // The negation is done unsigned, where wrapping is defined; "-9223372036854775808" thus
    // reaches the smallest value without a signed overflow.
    return (int64_t)(negative ? 0 - value : value);
}

int64_t String_ParseInt(const char *text) {
    return String_ParseInt64(text);
}

// An exponent is read by the same reader, which may find an exponent of its
// own ("1e1e1"); past this depth an exponent is not read, so no text can
// exhaust the stack.
#define STRING_MAXEXPONENTDEPTH 8

// Significant digits kept for the conversion: enough for any double to
// round correctly; a later non-zero digit is kept as one sticky digit.
#define STRING_MAXSIGNIFICANT 780

// Collects significant digits without the point and makes up for it in a decimal scale. "12.5e2"
// keeps "125" with digits 3 and point 2, so the scale is 2 - 3 = -1; the exponent adds 2, and
// "125e1" gives 1250. For "0.05" the zeros count as digits but are not kept: scale 1 - 3 = -2 and
// "5e-2". The sign is put aside and applied at the end, so "-0" yields negative zero.
static double String_ParseDoubleAt(const char *text, int32_t depth) {
    int negative = 0;
    if (*text == '-') {
        negative = 1;
        text++;
    }
    if (String_HasHexPrefix(text))
        return (double)String_ReadHexDigits(text + 2);
    // The digits are gathered as an integer and a power of ten and handed
    // to the C library in that form, which rounds correctly; scaling step by
    // step in doubles would be off in the last place for most values.
    char number[STRING_MAXSIGNIFICANT + 24];
    int32_t kept = 0, sticky = 0;
    // digits counts all digits seen, point is that count where the '.' stood (-1 for none), and
    // dropped counts digits that found no room in number.
    int64_t digits = 0, point = -1, dropped = 0;
    for (;; text++) {
        if (*text == '.') {
            point = digits;
        } else if (*text >= '0' && *text <= '9') {
            if (kept == 0 && *text == '0') {
                // a leading zero adds nothing
            } else if (kept < STRING_MAXSIGNIFICANT) {
                number[kept++] = *text;
            } else {
                // A digit not stored still takes up a decimal place, so the scale must grow by one
                // for it. Whether any of them was non-zero decides if the sticky digit is needed.
                dropped++;
                sticky |= *text != '0';
            }
            digits++;
        } else {
            break;
        }
    }
    // The appended '1' stands for the whole non-zero remainder, so a value just above a rounding
    // midpoint is not taken for the midpoint itself. It fills one of the dropped places, hence the
    // decrement. The extra 24 bytes of number hold this digit, the exponent and the terminator.
    if (sticky)
        number[kept++] = '1', dropped--;
    // value = number * 10^scale; an exponent's fraction is ignored.
    int64_t scale = (point >= 0 ? point : digits) - digits + dropped;
    if ((*text == 'e' || *text == 'E') && depth < STRING_MAXEXPONENTDEPTH) {
        text++;
        if (*text == '+')
            text++;
        double exponent = String_ParseDoubleAt(text, depth + 1);
        // The limits keep the cast to int64_t defined, even for an infinite exponent. Ten million
        // is far beyond the range of a double, so ordinary numbers still end as infinity or zero.
        if (exponent > 1e7)
            exponent = 1e7;
        if (exponent < -1e7)
            exponent = -1e7;
        scale += (int64_t)exponent;
    }
    // Without a significant digit there is nothing to hand to strtod; the sign of the zero is
    // still kept.
    if (kept == 0)
        return negative ? -0.0 : 0.0;
    String_Print(number + kept, (int32_t)(sizeof number - (size_t)kept), "e%lld", (long long)scale);
    // The text holds only digits and an exponent, never a decimal point, so the locale's decimal
    // separator cannot affect strtod.
    double value = strtod(number, NULL);
    return negative ? -value : value;
}

double String_ParseDouble(const char *text) {
    if (text == NULL)
        return 0.0;
    return String_ParseDoubleAt(text, 0);
}

// Tests the character set only: one optional leading '-', then digits and dots in any arrangement.
// An empty text passes, and so does "1.2.3".
int String_IsNumeric(const char *text) {
    CLASS_CHECK_POINTER(text);
    if (*text == '-')
        text++;
    for (; *text; text++)
        if (!((*text >= '0' && *text <= '9') || *text == '.'))
            return 0;
    return 1;
}

// Accepts the words in any case. An empty text is valid and gives the default with result 1; an
// unknown word also gives the default but with result 0, which is how a caller tells the two
// apart.
int String_ParseBool(const char *text, int32_t *value, int32_t defaultValue) {
    CLASS_CHECK_POINTER(text);
    CLASS_CHECK_POINTER(value);
    static const char *const trueWords[] = {"1", "TRUE", "YES", "ON"};
    static const char *const falseWords[] = {"0", "FALSE", "NO", "OFF"};
    // The work copy exists because the upper-casing edits in place. Longer texts are cut to nine
    // characters, still more than the longest word, so a cut text cannot match by accident.
    char work[10];
    String_Copy(work, text, sizeof(work));
    String_ToUpper(work);
    *value = defaultValue;
    if (work[0] == 0)
        return 1;
    for (int i = 0; i < 4; i++) {
        if (String_Equals(work, trueWords[i])) {
            *value = 1;
            return 1;
        }
        if (String_Equals(work, falseWords[i])) {
            *value = 0;
            return 1;
        }
    }
    return 0;
}

// ---------------------------------------------------------------------------
// IPv4

int String_ParseIPv4(const char *text, uint32_t *address, int32_t *port) {
    CLASS_CHECK_POINTER(text);
    CLASS_CHECK_POINTER(address);
    unsigned char bytes[4] = {0, 0, 0, 0};
    if (port)
        *port = 0;
    *address = 0;
    // The IPv6 loopback is the one IPv6 form understood and is mapped to 127.0.0.1.
    if (String_Equals(text, "::1")) {
        bytes[0] = 127, bytes[3] = 1;
        memcpy(address, bytes, 4);
        return 1;
    }
    if (!(*text >= '0' && *text <= '9'))
        return 0;
    int32_t parts = 0;
    const char *p = text;
    for (;;) {
        int64_t part = String_ParseInt64(p);
        // The parts beyond the fourth are counted but not stored, so "1.2.3.4.5" cannot overrun
        // bytes and fails the count of four afterwards.
        if (parts < 4)
            bytes[parts] = (unsigned char)part;
        parts++;
        while (*p >= '0' && *p <= '9') p++;
        if (*p == '.') {
            p++;
            continue;
        }
        if (*p == ':') {
            if (port)
                *port = (int32_t)String_ParseInt64(p + 1);
            break;
        }
        // Anything but a dot, a colon or the end after the digits rejects the text; this also
        // catches a sign or hex prefix that the number reader would have taken.
        if (*p != 0)
            return 0;
        break;
    }
    if (parts != 4)
        return 0;
    // The bytes are copied in the order written, so in memory the address is in network order
    // whatever the machine's byte order.
    memcpy(address, bytes, 4);
    return 1;
}

// out must hold STRING_IPV4_SIZE bytes. The "%ipv4" format is an extension of String_Print, not of
// printf, and takes the address by pointer.
int String_PrintIPv4(const uint32_t *address, char *out) {
    CLASS_CHECK_POINTER(address);
    CLASS_CHECK_POINTER(out);
    String_Print(out, STRING_IPV4_SIZE, "%ipv4", address);
    return 1;
}

// ---------------------------------------------------------------------------
// Case, GUID and random texts

int String_ToUpper(char *text) {
    CLASS_CHECK_POINTER(text);
    for (; *text; text++) *text = (char)String_UpperByte((unsigned char)*text);
    return 1;
}

int String_ToLower(char *text) {
    CLASS_CHECK_POINTER(text);
    for (; *text; text++) *text = (char)String_LowerByte((unsigned char)*text);
    return 1;
}

// Writes 32 hex digits without dashes or braces, so size must be at least 33 for the full text. If
// no GUID can be made, the text is 32 zeros.
int String_GenerateGuid(char *out, int32_t size) {
    CLASS_CHECK_POINTER(out);
    PlatformGuid guid;
    memset(&guid, 0, sizeof(guid));
    if (!Platform_CreateGuid(&guid))
        memset(&guid, 0, sizeof(guid));
    String_Print(out, size, "%08lx%04x%04x%02x%02x%02x%02x%02x%02x%02x%02x", guid.Data1,
                 (uint32_t)guid.Data2, (uint32_t)guid.Data3, (uint32_t)guid.Data4[0],
                 (uint32_t)guid.Data4[1], (uint32_t)guid.Data4[2], (uint32_t)guid.Data4[3],
                 (uint32_t)guid.Data4[4], (uint32_t)guid.Data4[5], (uint32_t)guid.Data4[6],
                 (uint32_t)guid.Data4[7]);
    return 1;
}

// Fills out with size - 1 random letters and digits and a terminator. On failure out is an empty
// string and the result is 0; a size below 2 has no room for a character and counts as success.
int String_GenerateRandom(char *out, int32_t size) {
    CLASS_CHECK_POINTER(out);
    if (size < 1)
        return 1;
    out[0] = 0;
    if (size < 2)
        return 1;
    if (!Platform_GetRandomBytes(out, size)) {
        out[0] = 0;
        return 0;
    }
    for (int32_t i = 0; i < size - 1; i++) {
        // Maps each byte to one of 35 characters: an even value below 26 gives a lower-case
        // letter, an odd one upper case, and 26 to 34 give '1' to '9'. So 0 is 'a', 1 is 'B' and
        // 26 is '1'; the digit '0' never appears.
        unsigned v = (unsigned char)out[i] % 35;
        if (v < 26)
            out[i] = (char)((v & 1) ? 'A' + v : 'a' + v);
        else
            out[i] = (char)('1' + (v - 26));
    }
    out[size - 1] = 0;
    return 1;
}

// ---------------------------------------------------------------------------
// In-place editing

int String_TrimLeftChars(char *text, const char *characters) {
    CLASS_CHECK_POINTER(text);
    CLASS_CHECK_POINTER(characters);
    int32_t skip = 0;
    while (String_InSet(text[skip], characters)) skip++;
    // The ranges overlap, hence memmove; the extra byte carries the terminator along.
    if (skip > 0)
        memmove(text, text + skip, (size_t)String_Length(text + skip) + 1);
    return 1;
}

int String_TrimRightChars(char *text, const char *characters) {
    CLASS_CHECK_POINTER(text);
    CLASS_CHECK_POINTER(characters);
    int32_t length = String_Length(text);
    while (length > 0 && String_InSet(text[length - 1], characters)) length--;
    text[length] = 0;
    return 1;
}

int String_TrimChars(char *text, const char *characters) {
    // The right end goes first, so the left trim has fewer bytes to move. A text made up only of
    // trimmed characters is already empty when the left trim starts.
    String_TrimRightChars(text, characters);
    return String_TrimLeftChars(text, characters);
}

int String_TrimLeftSpaces(char *text) {
    return String_TrimLeftChars(text, " ");
}
int String_TrimRightSpaces(char *text) {
    return String_TrimRightChars(text, " ");
}
int String_TrimSpaces(char *text) {
    return String_TrimChars(text, " ");
}
int String_TrimWhitespace(char *text) {
    return String_TrimChars(text, "\t\r\n ");
}

int32_t String_CountChar(const char *text, char character) {
    CLASS_CHECK_POINTER(text);
    int32_t count = 0;
    for (; *text; text++)
        if (*text == character)
            count++;
    return count;
}

// Drops each quote and copies the character after it as it is, so a doubled quote leaves one:
// "a""b" with its outer quotes becomes a"b. Writing never overtakes reading, which makes the
// in-place edit possible.
int String_RemoveQuotes(char *text) {
    CLASS_CHECK_POINTER(text);
    char *out = text;
    for (const char *in = text; *in;) {
        if (*in == '"') {
            in++;
            if (*in == 0)
                break;
        }
        *out++ = *in++;
    }
    *out = 0;
    return 1;
}

// Removing more characters than the text has gives 0 and leaves the text alone; a count below 1 is
// a successful no-op.
int String_RemoveStart(char *text, int32_t count) {
    CLASS_CHECK_POINTER(text);
    if (count < 1)
        return 1;
    int32_t length = String_Length(text);
    if (count > length)
        return 0;
    memmove(text, text + count, (size_t)(length - count) + 1);
    return 1;
}

// Shifts the text right and fills the gap with spaces. size is the capacity from text onward: a
// text of 3 with count 2 needs 6. If it does not fit, nothing is changed.
int String_InsertSpaces(char *text, int32_t size, int32_t count) {
    CLASS_CHECK_POINTER(text);
    if (count < 1)
        return 1;
    int32_t length = String_Length(text);
    // Added in 64 bits, since a large count could overflow int32_t and slip past the check.
    if ((int64_t)length + count + 1 > size)
        return 0;
    memmove(text + count, text, (size_t)length + 1);
    memset(text, ' ', (size_t)count);
    return 1;
}

// The loop steps on before it tests again, so even with NUL as the new character the whole
// original text is processed.
int String_ReplaceChar(char from, char to, char *text) {
    CLASS_CHECK_POINTER(text);
    for (; *text; text++)
        if (*text == from)
            *text = to;
    return 1;
}

// Replaces from left to right, first resizing the place of each hit and then copying over it.
// Result 1 means the scan reached the end, even with no hit; count tells how many there were. An
// empty find or buffer gives 0. find and replacement must not lie inside buffer, which moves
// during the work.
int String_ReplaceEx(const char *find, const char *replacement, char *buffer, int32_t size,
                     int32_t *count) {
    CLASS_CHECK_POINTER(find);
    CLASS_CHECK_POINTER(replacement);
    CLASS_CHECK_POINTER(buffer);
    if (count)
        *count = 0;
    int32_t findLength = String_Length(find), replacementLength = String_Length(replacement);
    if (findLength == 0 || buffer[0] == 0)
        return 0;
    for (int32_t at = 0; buffer[at] != 0;) {
        if (!String_StartsWith(buffer + at, find)) {
            at++;
            continue;
        }
        if (replacementLength > findLength) {
            // size - at is the capacity left from this place on. When the longer text does not
            // fit, the hits before this one stay replaced and count says how many.
            if (!String_InsertSpaces(buffer + at, size - at, replacementLength - findLength))
                return 0;
        } else if (replacementLength < findLength) {
            String_RemoveStart(buffer + at, findLength - replacementLength);
        }
        memcpy(buffer + at, replacement, (size_t)replacementLength);
        // Goes on behind the inserted text, which is therefore not searched again: replacing "a"
        // by "aa" turns "aba" into "aabaa" and ends.
        at += replacementLength;
        if (count)
            (*count)++;
    }
    return 1;
}

int String_Replace(const char *find, const char *replacement, char *buffer, int32_t size) {
    return String_ReplaceEx(find, replacement, buffer, size, NULL);
}

// ---------------------------------------------------------------------------
// Comparison

static int String_CompareWith(const char *a, const char *b, int32_t *order, int noCase) {
    CLASS_CHECK_POINTER(a);
    CLASS_CHECK_POINTER(b);
    const unsigned char *x = (const unsigned char *)a, *y = (const unsigned char *)b;
    for (;; x++, y++) {
        unsigned char cx = noCase ? String_LowerByte(*x) : *x;
        unsigned char cy = noCase ? String_LowerByte(*y) : *y;
        if (cx != cy) {
            if (order)
                *order = cx < cy ? -1 : 1;
            return 0;
        }
        if (cx == 0)
            break;
    }
    if (order)
        *order = 0;
    return 1;
}

int String_Compare(const char *a, const char *b, int32_t *order) {
    return String_CompareWith(a, b, order, 0);
}
int String_CompareNoCase(const char *a, const char *b, int32_t *order) {
    return String_CompareWith(a, b, order, 1);
}
int String_Equals(const char *a, const char *b) {
    return String_CompareWith(a, b, NULL, 0);
}
int String_EqualsNoCase(const char *a, const char *b) {
    return String_CompareWith(a, b, NULL, 1);
}

// Compares at most count characters and stops early at a shared terminator; a count of 0 or less
// is equal.
static int String_EqualsNWith(const char *a, const char *b, int32_t count, int noCase) {
    CLASS_CHECK_POINTER(a);
    CLASS_CHECK_POINTER(b);
    for (int32_t i = 0; i < count; i++) {
        unsigned char cx = (unsigned char)a[i], cy = (unsigned char)b[i];
        if (noCase)
            cx = String_LowerByte(cx), cy = String_LowerByte(cy);
        if (cx != cy)
            return 0;
        if (cx == 0)
            return 1;
    }
    return 1;
}

int String_EqualsN(const char *a, const char *b, int32_t count) {
    return String_EqualsNWith(a, b, count, 0);
}
int String_EqualsNoCaseN(const char *a, const char *b, int32_t count) {
    return String_EqualsNWith(a, b, count, 1);
}

// Compares without regard to case while ignoring the skip characters wherever they stand, at the
// ends too: with "-" to skip, "a-b-" equals "AB".
int String_EqualsSkippingChars(const char *a, const char *b, const char *skipCharacters) {
    CLASS_CHECK_POINTER(a);
    CLASS_CHECK_POINTER(b);
    CLASS_CHECK_POINTER(skipCharacters);
    for (;;) {
        while (String_InSet(*a, skipCharacters)) a++;
        while (String_InSet(*b, skipCharacters)) b++;
        if (String_LowerByte((unsigned char)*a) != String_LowerByte((unsigned char)*b))
            return 0;
        if (*a == 0)
            return 1;
        a++, b++;
    }
}

static int String_StartsWithCase(const char *text, const char *prefix, int noCase) {
    CLASS_CHECK_POINTER(text);
    CLASS_CHECK_POINTER(prefix);
    // A text shorter than the prefix fails at its terminator, which differs from the prefix
    // character there, so nothing behind it is read. An empty prefix matches any text.
    for (; *prefix; text++, prefix++) {
        unsigned char ct = (unsigned char)*text, cp = (unsigned char)*prefix;
        if (noCase)
            ct = String_LowerByte(ct), cp = String_LowerByte(cp);
        if (ct != cp)
            return 0;
    }
    return 1;
}

int String_StartsWith(const char *text, const char *prefix) {
    return String_StartsWithCase(text, prefix, 0);
}
int String_StartsWithNoCase(const char *text, const char *prefix) {
    return String_StartsWithCase(text, prefix, 1);
}

// A suffix longer than the text is no tail of it ("xe" does not end with ".exe").
static int String_EndsWithCase(const char *text, const char *suffix, int noCase) {
    int32_t textLength = String_Length(text), suffixLength = String_Length(suffix);
    if (suffixLength > textLength)
        return 0;
    // The tail is exactly as long as the suffix, so a prefix match here is a full match.
    return String_StartsWithCase(text + textLength - suffixLength, suffix, noCase);
}

int String_EndsWith(const char *text, const char *suffix) {
    return String_EndsWithCase(text, suffix, 0);
}
int String_EndsWithNoCase(const char *text, const char *suffix) {
    return String_EndsWithCase(text, suffix, 1);
}

// ---------------------------------------------------------------------------
// Search

static int String_Found(const char *at, const char **position) {
    if (position)
        *position = at;
    return at != NULL;
}

int String_FindChar(const char *text, char character, const char **position) {
    CLASS_CHECK_POINTER(text);
    for (; *text; text++)
        if (*text == character)
            return String_Found(text, position);
    return String_Found(NULL, position);
}

int String_FindAnyChar(const char *text, const char *characters, const char **position) {
    CLASS_CHECK_POINTER(text);
    CLASS_CHECK_POINTER(characters);
    for (; *text; text++)
        if (String_InSet(*text, characters))
            return String_Found(text, position);
    return String_Found(NULL, position);
}

// Walks back from the terminator, stepping before each test, so the terminator itself is never
// examined.
int String_FindLastChar(const char *text, char character, const char **position) {
    CLASS_CHECK_POINTER(text);
    for (const char *p = text + String_Length(text); p > text;)
        if (*--p == character && character != 0)
            return String_Found(p, position);
    return String_Found(NULL, position);
}

// Finds whichever of the three separators comes last: in "a.b[2]" that is the '['.
int String_FindLastKeySeparator(const char *text, const char **position) {
    CLASS_CHECK_POINTER(text);
    for (const char *p = text + String_Length(text); p > text;) {
        --p;
        if (*p == '.' || *p == '[' || *p == '\\')
            return String_Found(p, position);
    }
    return String_Found(NULL, position);
}

static int String_FindCase(const char *text, const char *part, const char **position, int noCase) {
    CLASS_CHECK_POINTER(text);
    CLASS_CHECK_POINTER(part);
    // An empty text contains nothing, not even an empty part; in any other text an empty part is
    // found at the start.
    if (*text == 0)
        return String_Found(NULL, position);
    for (const char *p = text; *p; p++)
        if (String_StartsWithCase(p, part, noCase))
            return String_Found(p, position);
    return String_Found(NULL, position);
}

int String_Find(const char *text, const char *part, const char **position) {
    return String_FindCase(text, part, position, 0);
}
int String_FindNoCase(const char *text, const char *part, const char **position) {
    return String_FindCase(text, part, position, 1);
}

int String_FindLast(const char *text, const char *part, const char **position) {
    CLASS_CHECK_POINTER(text);
    CLASS_CHECK_POINTER(part);
    int32_t textLength = String_Length(text), partLength = String_Length(part);
    // Starts at the last place where part still fits; a part longer than the text makes that
    // negative and the loop does not run. An empty part is found at the terminator, even in an
    // empty text.
    for (int32_t at = textLength - partLength; at >= 0; at--)
        if (String_StartsWithCase(text + at, part, 0))
            return String_Found(text + at, position);
    return String_Found(NULL, position);
}

int String_ContainsChar(const char *text, char character) {
    return String_FindChar(text, character, NULL);
}
int String_Contains(const char *text, const char *part) {
    return String_Find(text, part, NULL);
}
int String_ContainsNoCase(const char *text, const char *part) {
    return String_FindNoCase(text, part, NULL);
}

// ---------------------------------------------------------------------------
// Fields, lines and patterns

int String_GetField(const char *text, char separator, int32_t index, char *out, int32_t max) {
    CLASS_CHECK_POINTER(text);
    CLASS_CHECK_POINTER(out);
    if (max < 1)
        return 0;
    out[0] = 0;
    if (*text == 0 || index < 0)
        return 0;
    const char *p = text;
    for (int32_t field = 0; field < index; field++) {
        while (*p && *p != separator) p++;
        if (*p == 0)
            return 0;
        // The skip takes every byte up to 32, so if the separator is itself a space or tab, a run
        // of them counts as one. The unsigned cast keeps bytes from 0x80 up from looking like
        // blanks.
        p++;
        while (*p && (unsigned char)*p <= 32) p++;
        if (*p == 0)
            return 0;  // a separator at the end opens no field
    }
    int32_t length = 0;
    while (*p && *p != separator && length < max - 1) out[length++] = *p++;
    // Decided before trimming, while p still shows whether copying stopped at the end of the field
    // or for lack of room.
    int whole = *p == 0 || *p == separator;
    while (length > 0 && (unsigned char)out[length - 1] <= 32) length--;
    out[length] = 0;
    return whole;
}

// Takes one line from data that need not be NUL-terminated. "ab\r\ncd" with length 6 gives "ab",
// consumed 4 and result 1. With no line ending, the result is 0, out holds what there was and
// consumed equals the length. out must have STRING_READLINE_SIZE bytes.
int String_ReadLine(const char *data, int32_t length, char *out, int32_t *consumed) {
    CLASS_CHECK_POINTER(data);
    CLASS_CHECK_POINTER(out);
    int32_t stored = 0, i = 0;
    int found = 0;
    while (i < length) {
        char c = data[i];
        // A line ends at any two adjacent CR or LF bytes; a single one, including one at the very
        // end of the data, is copied as an ordinary character.
        if ((c == '\r' || c == '\n') && i + 1 < length &&
            (data[i + 1] == '\r' || data[i + 1] == '\n')) {
            i += 2;
            found = 1;
            break;
        }
        // An overlong line is cut in out but still consumed whole, so the next call starts at the
        // next line.
        if (stored < STRING_READLINE_SIZE - 1)
            out[stored++] = c;
        i++;
    }
    out[stored] = 0;
    if (consumed)
        *consumed = i;
    return found;
}

// With a terminator, a pattern can be matched inside a longer list without copying it out; 0 means
// that only the NUL ends it.
static inline int String_PatternEnd(const char *p, char terminator) {
    return *p == 0 || (terminator != 0 && *p == terminator);
}
static inline int String_BytesEqual(char a, char b, int ignoreCase) {
    if (ignoreCase)
        return String_LowerByte((unsigned char)a) == String_LowerByte((unsigned char)b);
    return a == b;
}

// Iterative form of the rule "each '*' tries the rest of the pattern against
// every non-empty tail; a text that ends while the pattern stands at '*' (or
// at its end) matches". The pattern is literal segments between runs of '*':
// the first is anchored at the start; each later one is taken at its leftmost
// place (the one backtrack point), unless it can end exactly at the end of
// the text before another '*', which is already a match; the last segment,
// with no '*' after it, must be a tail of the text.
int String_MatchPatternEx(const char *text, const char *pattern, char terminator, int ignoreCase) {
    CLASS_CHECK_POINTER(text);
    CLASS_CHECK_POINTER(pattern);
    const char *t = text, *p = pattern;
    // '*' is the only wildcard; a '?' is compared like any other character.
    while (!String_PatternEnd(p, terminator) && *p != '*') {
        if (*t == 0 || !String_BytesEqual(*t, *p, ignoreCase))
            return 0;
        t++, p++;
    }
    // Without a '*' the pattern must cover the text exactly.
    if (String_PatternEnd(p, terminator))
        return *t == 0;
    // From here on t + textLeft is the end of the text, so a tail can be compared directly.
    int32_t textLeft = String_Length(t);
    for (;;) {
        // p stands at a run of '*'.
        if (textLeft == 0)
            return 1;
        while (*p == '*') p++;
        if (String_PatternEnd(p, terminator))
            return 1;
        const char *segment = p;
        int32_t segmentLength = 0;
        while (!String_PatternEnd(p, terminator) && *p != '*') p++, segmentLength++;
        int last = String_PatternEnd(p, terminator);
        // Tries the segment as the tail: for "report.txt" and "*.txt" the ten characters less four
        // put tail at ".txt", a match. A segment longer than what is left cannot be a tail and
        // fails further down.
        if (segmentLength <= textLeft) {
            const char *tail = t + textLeft - segmentLength;
            int32_t i = 0;
            while (i < segmentLength && String_BytesEqual(tail[i], segment[i], ignoreCase)) i++;
            if (i == segmentLength)
                return 1;  // ends the text: at '*' or the pattern end
        }
        if (last)
            return 0;
        // Leftmost place of the segment that leaves text behind it.
        int32_t at = 0;
        for (;; at++) {
            // The place that ends the text was already tried, so a hit here must leave at least
            // one character for the following '*'.
            if (at + segmentLength >= textLeft)
                return 0;
            int32_t i = 0;
            while (i < segmentLength && String_BytesEqual(t[at + i], segment[i], ignoreCase)) i++;
            if (i == segmentLength)
                break;
        }
        // The leftmost hit leaves the longest rest, so no later place has to be tried. For "a1b2c"
        // and "*1*c" the "1" is found at 1, t moves to "b2c", and "c" then matches as its tail.
        t += at + segmentLength;
        textLeft -= at + segmentLength;
    }
}

int String_MatchPattern(const char *text, const char *pattern) {
    return String_MatchPatternEx(text, pattern, 0, 0);
}
int String_MatchPatternNoCase(const char *text, const char *pattern) {
    return String_MatchPatternEx(text, pattern, 0, 1);
}

// True when any pattern of a ';' separated list matches, without regard to case: "a.PNG" fits
// "*.jpg; *.png". Spaces after a ';' are skipped, but spaces before one belong to the pattern. An
// empty entry, as after a trailing ';', matches only an empty text.
int String_MatchPatternListNoCase(const char *text, const char *patterns) {
    CLASS_CHECK_POINTER(text);
    CLASS_CHECK_POINTER(patterns);
    if (String_Equals(patterns, "*"))
        return 1;
    for (const char *p = patterns;;) {
        if (String_MatchPatternEx(text, p, ';', 1))
            return 1;
        while (*p && *p != ';') p++;
        if (*p == 0)
            return 0;
        p++;
        while (*p == ' ') p++;
    }
}

// Also ignores case, since it is the same function under a second name.
int String_MatchPatternList(const char *text, const char *patterns) {
    return String_MatchPatternListNoCase(text, patterns);
}

// ---------------------------------------------------------------------------
// Versions

int String_PrintVersion(char *out, int32_t size, int32_t a, int32_t b, int32_t c, int32_t d) {
    String_Print(out, size, "%d.%d.%d.%d", a, b, c, d);
    return 1;
}

// Splits at '.' or ',' and sets missing parts to 0, so "1.2" gives 1, 2, 0, 0; any output pointer
// may be NULL. An empty text gives 0.
int String_ParseVersion(const char *text, int32_t *a, int32_t *b, int32_t *c, int32_t *d) {
    CLASS_CHECK_POINTER(text);
    int32_t *parts[4] = {a, b, c, d};
    for (int i = 0; i < 4; i++)
        if (parts[i])
            *parts[i] = 0;
    if (a)
        *a = (int32_t)String_ParseInt64(text);
    if (*text == 0)
        return 0;
    int result = 1;
    int32_t part = 0;
    for (const char *p = text; *p && part < 3; p++) {
        if (*p == '.' || *p == ',') {
            part++;
            if (parts[part])
                *parts[part] = (int32_t)String_ParseInt64(p + 1);
        } else if (!(*p >= '0' && *p <= '9')) {
            // The scan goes on after a bad character, so later parts are still filled: "1.2b.3"
            // stores 1, 2, 3 and returns 0.
            result = 0;
        }
    }
    return result;
}

int String_CompareVersion(const char *a, const char *b, int32_t *order) {
    CLASS_CHECK_POINTER(order);
    *order = 0;
    int32_t x[4], y[4];
    if (!String_ParseVersion(a, &x[0], &x[1], &x[2], &x[3]))
        return 0;
    if (!String_ParseVersion(b, &y[0], &y[1], &y[2], &y[3]))
        return 0;
    for (int i = 0; i < 4; i++) {
        if (x[i] != y[i]) {
            *order = x[i] > y[i] ? 1 : -1;
            break;
        }
    }
    return 1;
}
