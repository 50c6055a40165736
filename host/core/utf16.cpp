// utf16.cpp - UTF-8/UTF-16/UTF-32 conversions, wide-string helpers and
// HTML character entities.
#include "core/utf16.h"

#include <string.h>

#include "core/core.h"
#include "core/system.h"
#include "core/text.h"

// Lookup order matters: the first entry with a name or code wins. The
// misspelled names (fraq12, fraq34, Aelig, tidle), "trade" twice and the
// line-break names are part of what texts in the field use, so they stay.
const StringUtf16Entity StringUtf16_Entities[STRINGUTF16_ENTITY_COUNT] = {
    {34, "quot"},     {39, "apos"},     {38, "amp"},      {60, "lt"},        {62, "gt"},
    {160, "nbsp"},    {161, "iexcl"},   {162, "cent"},    {163, "pound"},    {164, "curren"},
    {165, "yen"},     {166, "brvbar"},  {167, "sect"},    {168, "uml"},      {169, "copy"},
    {170, "ordf"},    {171, "laquo"},   {172, "not"},     {173, "shy"},      {174, "reg"},
    {175, "macr"},    {176, "deg"},     {177, "plusmn"},  {178, "sup2"},     {179, "sup3"},
    {180, "acute"},   {181, "micro"},   {182, "para"},    {183, "middot"},   {184, "cedil"},
    {185, "sup1"},    {186, "ordm"},    {187, "raquo"},   {188, "frac14"},   {189, "fraq12"},
    {190, "fraq34"},  {191, "iquest"},  {215, "times"},   {247, "divide"},   {192, "Agrave"},
    {193, "Aacute"},  {194, "Acirc"},   {195, "Atilde"},  {196, "Auml"},     {197, "Aring"},
    {198, "Aelig"},   {199, "Ccedil"},  {200, "Egrave"},  {201, "Eacute"},   {202, "Ecirc"},
    {203, "Euml"},    {204, "Igrave"},  {205, "Iacute"},  {206, "Icirc"},    {207, "Iuml"},
    {208, "ETH"},     {209, "Ntilde"},  {210, "Ograve"},  {211, "Oacute"},   {212, "Ocirc"},
    {213, "Otilde"},  {214, "Ouml"},    {216, "Oslash"},  {217, "Ugrave"},   {218, "Uacute"},
    {219, "Ucirc"},   {220, "Uuml"},    {221, "Yacute"},  {222, "THORN"},    {223, "szlig"},
    {224, "agrave"},  {225, "aacute"},  {226, "acirc"},   {227, "atilde"},   {228, "auml"},
    {229, "aring"},   {230, "aelig"},   {231, "ccedil"},  {232, "egrave"},   {233, "eacute"},
    {234, "ecirc"},   {235, "euml"},    {236, "igrave"},  {237, "iacute"},   {238, "icirc"},
    {239, "iuml"},    {240, "eth"},     {241, "ntilde"},  {242, "ograve"},   {243, "oacute"},
    {244, "ocirc"},   {245, "otilde"},  {246, "ouml"},    {248, "oslash"},   {249, "ugrave"},
    {250, "uacute"},  {251, "ucirc"},   {252, "uuml"},    {253, "yacute"},   {254, "thorn"},
    {255, "yuml"},    {8704, "forall"}, {8706, "part"},   {8707, "exist"},   {8709, "empty"},
    {8711, "nabla"},  {8712, "isin"},   {8713, "notin"},  {8715, "ni"},      {8719, "prod"},
    {8721, "sum"},    {8722, "minus"},  {8727, "lowast"}, {8730, "radic"},   {8733, "prop"},
    {8734, "infin"},  {8736, "ang"},    {8743, "and"},    {8744, "or"},      {8745, "cap"},
    {8746, "cup"},    {8747, "int"},    {8756, "there4"}, {8764, "sim"},     {8773, "cong"},
    {8776, "asymp"},  {8800, "ne"},     {8801, "equiv"},  {8804, "le"},      {8805, "ge"},
    {8834, "sub"},    {8835, "sup"},    {8836, "nsub"},   {8838, "sube"},    {8839, "supe"},
    {8853, "oplus"},  {8855, "otimes"}, {8869, "perp"},   {8901, "sdot"},    {913, "Alpha"},
    {914, "Beta"},    {915, "Gamma"},   {916, "Delta"},   {917, "Epsilon"},  {918, "Zeta"},
    {919, "Eta"},     {920, "Theta"},   {921, "Iota"},    {922, "Kappa"},    {923, "Lambda"},
    {924, "Mu"},      {925, "Nu"},      {926, "Xi"},      {927, "Omicron"},  {928, "Pi"},
    {929, "Rho"},     {931, "Sigma"},   {932, "Tau"},     {933, "Upsilon"},  {934, "Phi"},
    {935, "Chi"},     {936, "Psi"},     {937, "Omega"},   {945, "alpha"},    {946, "beta"},
    {947, "gamma"},   {948, "delta"},   {949, "epsilon"}, {950, "zeta"},     {951, "eta"},
    {952, "theta"},   {953, "iota"},    {954, "kappa"},   {955, "lambda"},   {956, "mu"},
    {957, "nu"},      {958, "xi"},      {959, "omicron"}, {960, "pi"},       {961, "rho"},
    {962, "sigmaf"},  {963, "sigma"},   {964, "tau"},     {965, "upsilon"},  {966, "phi"},
    {967, "chi"},     {968, "psi"},     {969, "omega"},   {977, "thetasym"}, {978, "upsih"},
    {982, "piv"},     {338, "OElig"},   {339, "oelig"},   {352, "Scaron"},   {353, "scaron"},
    {376, "Yuml"},    {402, "fnof"},    {710, "circ"},    {732, "tidle"},    {8194, "ensp"},
    {8195, "emsp"},   {8201, "thinsp"}, {8204, "zwnj"},   {8205, "zwj"},     {8206, "lrm"},
    {8207, "rlm"},    {8211, "ndash"},  {8212, "mdash"},  {8216, "lsquo"},   {8217, "rsquo"},
    {8218, "sbquo"},  {8220, "ldquo"},  {8221, "rdquo"},  {8222, "bdquo"},   {8224, "dagger"},
    {8225, "Dagger"}, {8226, "bull"},   {8230, "hellip"}, {8240, "permil"},  {8242, "prime"},
    {8243, "Prime"},  {8249, "lsaquo"}, {8250, "rsaquo"}, {8254, "oline"},   {8364, "euro"},
    {153, "trade"},   {8482, "trade"},  {8592, "larr"},   {8593, "uarr"},    {8594, "rarr"},
    {8595, "darr"},   {8596, "harr"},   {8629, "crarr"},  {8968, "lceil"},   {8969, "rceil"},
    {8970, "lfloor"}, {8971, "rfloor"}, {9674, "loz"},    {9824, "spades"},  {9827, "clubs"},
    {9829, "hearts"}, {9830, "diams"},  {10, "<br>"},     {10, "<BR>"},      {10, "<Br>"},
    {10, "<bR>"},     {10, "<br/>"},    {10, "<BR/>"},    {10, "<Br/>"},     {10, "<bR/>"},
    {10, "<br />"},   {10, "<BR />"},   {10, "<Br />"},   {10, "<bR />"},    {13, ""},
};

/* ---- UTF-8 ---------------------------------------------------------- */

int StringUtf16_DecodeUtf8Char(const char *src, int32_t available, uint32_t *codePoint,
                               int32_t *length) {
    CLASS_CHECK_POINTER(src);
    CLASS_CHECK_POINTER(codePoint);
    CLASS_CHECK_POINTER(length);
    return StringUtf8_DecodeChar(src, available, codePoint, length);
}

// Sizes a code point without writing it; the encoder below and both length counters build on it.
// Nonzero flags or a value from 0x80000000 up give 0, which the encoder reports as failure. U+00E9
// gives 2, U+20AC gives 3 and U+1F600 gives 4.
int32_t StringUtf16_Utf8CharLength(uint32_t codePoint, uint32_t flags) {
    if (flags != 0 || codePoint >= 0x80000000u)
        return 0;
    if (!StringUtf16_IsScalar(codePoint))
        return 3;  // written as U+FFFD
    if (codePoint < 0x80)
        return 1;
    if (codePoint < 0x800)
        return 2;
    if (codePoint < 0x10000)
        return 3;
    return 4;
}

// Answers 0 only for a code point or flags that cannot be encoded. A dst that is too small still
// answers 1 with *written at 0, so a caller must look at *written to know whether bytes were
// stored. No terminator is added here.
int StringUtf16_EncodeUtf8Char(char *dst, int32_t max, uint32_t codePoint, uint32_t flags,
                               int32_t *written) {
    CLASS_CHECK_POINTER(dst);
    CLASS_CHECK_POINTER(written);
    *written = 0;
    const int32_t length = StringUtf16_Utf8CharLength(codePoint, flags);
    if (length == 0)
        return 0;
    if (max < length)
        return 1;
    *written = StringUtf8_EncodeChar(codePoint, dst);
    return 1;
}

// Judges by the lead byte alone and looks at no following byte, so the caller must check that the
// sequence is complete. 0xE2 gives 3. The 5 and 6 byte forms are reported too, although today's
// UTF-8 ends at 4.
int32_t StringUtf16_Utf8SequenceLength(const char *leadByte) {
    CLASS_CHECK_POINTER(leadByte);
    const uint8_t b = (uint8_t)*leadByte;
    // Covers ASCII and also the continuation bytes 0x80 to 0xBF. Giving 1 for a stray continuation
    // byte lets a scanning caller step over it instead of standing still.
    if (b <= 0xBF)
        return 1;
    if (b <= 0xDF)
        return 2;
    if (b <= 0xEF)
        return 3;
    if (b <= 0xF7)
        return 4;
    if (b <= 0xFB)
        return 5;
    if (b <= 0xFD)
        return 6;
    // 0xFE and 0xFF start no sequence; they count as one byte for the same reason.
    return 1;
}

/* ---- UTF-8 -> UTF-16 ------------------------------------------------ */

// Stores one code point as one unit or a surrogate pair, keeping the last
// unit of dst for the terminator. 0 when it does not fit. (The overload for
// a char dst below writes UTF-8.)
static int StringUtf16_Put(char16_t *dst, int32_t maxUnits, int32_t *at, uint32_t cp) {
    const int32_t need = cp > 0xFFFF ? 2 : 1;
    // Tests the room for both units before storing either, so a pair is never cut in half. With
    // maxUnits 4 and *at 2, a pair is refused (2 + 2 > 3) while a single unit still fits.
    if (*at + need > maxUnits - 1)
        return 0;
    if (need == 2) {
        // For U+1F600 the remainder is 0xF600: its upper ten bits, 0x3D, give 0xD83D and its lower
        // ten bits, 0x200, give 0xDE00.
        cp -= 0x10000;
        dst[(*at)++] = (char16_t)(0xD800 + (cp >> 10));
        dst[(*at)++] = (char16_t)(0xDC00 + (cp & 0x3FF));
    } else {
        dst[(*at)++] = (char16_t)cp;
    }
    return 1;
}

// lastIndex is the index of the last byte to read, not a count: 0 reads one byte and -1 reads
// none. A NUL inside the range ends the text earlier. The result counts units without the
// terminator.
int32_t StringUtf16_FromUtf8N(char16_t *dst, int32_t maxUnits, const char *src, int32_t lastIndex) {
    CLASS_CHECK_POINTER(dst);
    CLASS_CHECK_POINTER(src);
    if (maxUnits < 1)
        return 0;
    int32_t at = 0;
    const int32_t bytes = lastIndex + 1;
    for (int32_t pos = 0; pos < bytes && src[pos];) {
        uint32_t cp;
        int32_t length;
        // The result is ignored on purpose: malformed bytes are converted as well, and the loop
        // relies on length being set above 0 for them, or it would not advance.
        StringUtf8_DecodeChar(src + pos, bytes - pos, &cp, &length);
        if (!StringUtf16_Put(dst, maxUnits, &at, cp))
            break;
        pos += length;
    }
    // Always inside dst, because StringUtf16_Put never fills the last unit.
    dst[at] = 0;
    return at;
}

int32_t StringUtf16_FromUtf8(char16_t *dst, const char *src, int32_t maxUnits) {
    CLASS_CHECK_POINTER(src);
    const size_t length = strlen(src);
    // The length is limited before the cast so that it fits int32_t, then turned into a last
    // index. An empty src gives -1, and dst becomes an empty text.
    return StringUtf16_FromUtf8N(dst, maxUnits, src,
                                 (int32_t)(length > 0x7FFFFFFE ? 0x7FFFFFFE : length) - 1);
}

/* ---- UTF-16 / UTF-32 -> UTF-8 --------------------------------------- */

// Appends length bytes whole, keeping the last byte for the terminator.
static int StringUtf16_PutBytes(char *dst, int32_t maxBytes, int32_t *at, const char *bytes,
                                int32_t length) {
    // All or nothing: a character or entity that does not fit whole leaves dst and *at alone, so
    // cut output still ends on a whole piece.
    if (*at + length > maxBytes - 1)
        return 0;
    memcpy(dst + *at, bytes, (size_t)length);
    *at += length;
    return 1;
}

// Appends one code point as UTF-8, keeping the last byte for the terminator.
static int StringUtf16_Put(char *dst, int32_t maxBytes, int32_t *at, uint32_t cp) {
    char bytes[4];
    // The inner call fills bytes and gives their number before StringUtf16_PutBytes runs. Four
    // bytes are enough for the longest UTF-8 character.
    return StringUtf16_PutBytes(dst, maxBytes, at, bytes, StringUtf8_EncodeChar(cp, bytes));
}

// Copies the character at src[*i] whole and as it is (a surrogate pair, a
// lone surrogate, or a UTF-8 character or bad subpart), keeping the last
// unit of dst for the terminator. 0 when it does not fit.
static int StringUtf16_CopyChar(const char16_t *src, int32_t *i, char16_t *dst, int32_t max,
                                int32_t *at) {
    uint32_t cp;
    // No unit count is known here, so the terminator is the limit: a high surrogate just before it
    // finds no partner and goes through as a single unit.
    const int32_t length = StringUtf16_DecodeChar(src + *i, INT32_MAX, &cp);
    if (!StringUtf16_Put(dst, max, at, cp))
        return 0;
    *i += length;
    return 1;
}
static int StringUtf16_CopyChar(const char *src, int32_t *i, char *dst, int32_t max, int32_t *at) {
    uint32_t cp;
    int32_t length;
    // Only the length is used. Copying the source bytes instead of encoding cp again keeps
    // malformed bytes exactly as they were. *i moves only after a successful copy.
    StringUtf8_DecodeChar(src + *i, 4, &cp, &length);
    if (!StringUtf16_PutBytes(dst, max, at, src + *i, length))
        return 0;
    *i += length;
    return 1;
}

// The result tells how the conversion ended. When a zero unit is met within units, the terminator
// is counted; when units run out or dst is full, it is not. For u"hi", units 3 gives 3 and units 2
// gives 2; units 3 with maxBytes 2 stores "h" and gives 1. dst is terminated in each case, unless
// maxBytes is below 1, when it is not touched.
int32_t StringUtf16_ToUtf8N(char *dst, int32_t maxBytes, const char16_t *src, int32_t units) {
    CLASS_CHECK_POINTER(dst);
    CLASS_CHECK_POINTER(src);
    if (maxBytes < 1)
        return 0;
    int32_t at = 0;
    for (int32_t i = 0; i < units;) {
        if (src[i] == 0) {
            dst[at] = 0;
            return at + 1;  // a converted terminator counts
        }
        uint32_t cp;
        // Passing the units that remain keeps a high surrogate at the end of the range from being
        // paired with a unit beyond it.
        const int32_t used = StringUtf16_DecodeChar(src + i, units - i, &cp);
        if (!StringUtf16_Put(dst, maxBytes, &at, cp))
            break;
        i += used;
    }
    dst[at] = 0;
    return at;
}

int32_t StringUtf16_ToUtf8(char *dst, const char16_t *src, int32_t maxBytes) {
    const int32_t length = StringUtf16_Length(src);
    // One more than the length brings the terminator into the range, so a complete conversion
    // counts it in the result. The test keeps the addition from overflowing.
    return StringUtf16_ToUtf8N(dst, maxBytes, src, length < 0x7FFFFFFF ? length + 1 : length);
}

// dst has no size parameter: it must hold STRINGUTF16_BIGENDIAN_CAPACITY bytes. units counts
// 16-bit units, so src must hold twice as many bytes; a negative count is taken as 0 and a larger
// one is cut to the capacity.
int32_t StringUtf16_ToUtf8FromBigEndian(char *dst, const uint8_t *src, int32_t units) {
    CLASS_CHECK_POINTER(dst);
    CLASS_CHECK_POINTER(src);
    // 320 output bytes never need more than 320 units.
    char16_t native[STRINGUTF16_BIGENDIAN_CAPACITY + 1];
    int32_t count = units < 0 ? 0 : units;
    if (count > STRINGUTF16_BIGENDIAN_CAPACITY)
        count = STRINGUTF16_BIGENDIAN_CAPACITY;
    // Building each unit from its bytes works on any host byte order and needs no alignment of
    // src: the bytes 0x20 0xAC become 0x20AC.
    for (int32_t i = 0; i < count; i++) native[i] = (char16_t)((src[2 * i] << 8) | src[2 * i + 1]);
    return StringUtf16_ToUtf8N(dst, STRINGUTF16_BIGENDIAN_CAPACITY, native, count);
}

int32_t StringUtf16_Utf8Length(const char16_t *src) {
    CLASS_CHECK_POINTER(src);
    int32_t total = 0;
    for (int32_t i = 0; src[i];) {
        uint32_t cp;
        i += StringUtf16_DecodeChar(src + i, INT32_MAX, &cp);
        total += StringUtf16_Utf8CharLength(cp, 0);
    }
    return total;
}

int32_t StringUtf32_Length(const char32_t *text) {
    CLASS_CHECK_POINTER(text);
    int32_t length = 0;
    while (text[length]) length++;
    return length;
}

int32_t StringUtf32_Utf8Length(const char32_t *src) {
    CLASS_CHECK_POINTER(src);
    int32_t total = 0;
    for (int32_t i = 0; src[i]; i++) {
        const int32_t length = StringUtf16_Utf8CharLength(src[i], 0);
        // StringUtf16_Utf8CharLength gives 0 from 0x80000000 up; such values are counted as 3
        // here, like the other values that are not Unicode scalars.
        total += length ? length : 3;
    }
    return total;
}

// Follows the same result rule as StringUtf16_ToUtf8N: a zero reached within units is counted, a
// cut or an exhausted range is not. Each source element is a whole code point, so no pairing is
// needed.
int32_t StringUtf32_ToUtf8N(char *dst, int32_t max, const char32_t *src, int32_t units) {
    CLASS_CHECK_POINTER(dst);
    CLASS_CHECK_POINTER(src);
    if (max < 1)
        return 0;
    int32_t at = 0;
    for (int32_t i = 0; i < units; i++) {
        if (src[i] == 0) {
            dst[at] = 0;
            return at + 1;
        }
        if (!StringUtf16_Put(dst, max, &at, src[i]))
            break;
    }
    dst[at] = 0;
    return at;
}

int32_t StringUtf32_ToUtf8(char *dst, const char32_t *src, int32_t max) {
    const int32_t length = StringUtf32_Length(src);
    return StringUtf32_ToUtf8N(dst, max, src, length < 0x7FFFFFFF ? length + 1 : length);
}

/* ---- Locale multi-byte -> UTF-16 ------------------------------------ */

int32_t StringUtf16_FromMultiByteN(char16_t *dst, int32_t maxUnits, const char *src,
                                   int32_t count) {
    CLASS_CHECK_POINTER(dst);
    CLASS_CHECK_POINTER(src);
    if (maxUnits < 1)
        return 0;
    // The locale decides how the bytes are read, so the same src can give different text on
    // another system. count is in bytes, maxUnits in UTF-16 units.
    return System_LocaleToUtf16(dst, maxUnits, src, count);
}

int32_t StringUtf16_FromMultiByte(char16_t *dst, const char *src, int32_t maxUnits) {
    CLASS_CHECK_POINTER(src);
    const size_t length = strlen(src);
    return StringUtf16_FromMultiByteN(dst, maxUnits, src,
                                      length > 0x7FFFFFFF ? 0x7FFFFFFF : (int32_t)length);
}

/* ---- Wide-string operations ----------------------------------------- */

static char16_t StringUtf16_Fold(char16_t c) {
    // Folds only ASCII A to Z; other letters compare exactly, so U+00C4 and U+00E4 stay different
    // in every ignore-case operation here.
    return (c >= 'A' && c <= 'Z') ? (char16_t)(c + 32) : c;
}

int32_t StringUtf16_Length(const char16_t *text) {
    CLASS_CHECK_POINTER(text);
    int32_t length = 0;
    while (text[length]) length++;
    return length;
}

// The result is the number of units stored, without the terminator: copying u"abcd" with maxUnits
// 3 stores "ab" and gives 2. With maxUnits below 1 dst is not touched.
int32_t StringUtf16_Copy(char16_t *dst, const char16_t *src, int32_t maxUnits) {
    CLASS_CHECK_POINTER(dst);
    CLASS_CHECK_POINTER(src);
    if (maxUnits < 1)
        return 0;
    int32_t at = 0;
    while (at < maxUnits - 1 && src[at]) {
        dst[at] = src[at];
        at++;
    }
    dst[at] = 0;
    return at;
}

int32_t StringUtf16_CopyUnbounded(char16_t *dst, const char16_t *src) {
    // dst must have room for the whole of src and its terminator; the limit passed on comes from
    // src and says nothing about dst.
    return StringUtf16_Copy(dst, src, StringUtf16_Length(src) + 1);
}

int StringUtf16_Equals(const char16_t *a, const char16_t *b) {
    CLASS_CHECK_POINTER(a);
    CLASS_CHECK_POINTER(b);
    while (*a && *a == *b) a++, b++;
    // The loop stops at the first difference or at the end of a, so this one comparison decides
    // both cases: for "ab" and "abc" it compares 0 with 'c' and answers 0.
    return *a == *b;
}

int StringUtf16_EqualsIgnoreCase(const char16_t *a, const char16_t *b) {
    CLASS_CHECK_POINTER(a);
    CLASS_CHECK_POINTER(b);
    while (*a && StringUtf16_Fold(*a) == StringUtf16_Fold(*b)) a++, b++;
    return StringUtf16_Fold(*a) == StringUtf16_Fold(*b);
}

int StringUtf16_EndsWithIgnoreCase(const char16_t *a, const char16_t *b) {
    int32_t i = StringUtf16_Length(a), j = StringUtf16_Length(b);
    while (i > 0 && j > 0) {
        if (StringUtf16_Fold(a[--i]) != StringUtf16_Fold(b[--j]))
            return 0;
    }
    return 1;
}

int StringUtf16_FindSemicolon(const char16_t *text, int32_t *position) {
    CLASS_CHECK_POINTER(text);
    CLASS_CHECK_POINTER(position);
    for (int32_t i = 0; text[i]; i++) {
        if (text[i] == ';') {
            *position = i;
            return 1;
        }
    }
    *position = -1;
    return 0;
}

// n is the last index looked at, itself included, and the terminator may end the scan sooner. In
// u"a.b.c", n 2 finds the dot at 1 and n 3 the one at 3. Without a dot *position is -1.
int StringUtf16_FindLastDotN(const char16_t *text, int32_t n, int32_t *position) {
    CLASS_CHECK_POINTER(text);
    CLASS_CHECK_POINTER(position);
    *position = -1;
    for (int32_t i = 0; text[i] && i <= n; i++)
        if (text[i] == '.')
            *position = i;
    return *position >= 0;
}

int StringUtf16_FindLastDot(const char16_t *text, int32_t *position) {
    return StringUtf16_FindLastDotN(text, 0x7FFFFFFF, position);
}

// Only '*' is special; '?' matches itself. The whole text must match. A nonzero terminator also
// ends the pattern, so one item of a list can be matched in place: with ';', the pattern
// "*.pak;*.dat" is read as "*.pak".
int StringUtf16_MatchWildcard(const char16_t *text, const char16_t *pattern, char16_t terminator,
                              int ignoreCase) {
    CLASS_CHECK_POINTER(text);
    CLASS_CHECK_POINTER(pattern);
    // Greedy with one back-track point: linear in practice, never exponential.
    int32_t t = 0, p = 0, starP = -1, starT = 0;
    while (text[t]) {
        const char16_t pc = pattern[p];
        const int patternEnded = pc == 0 || (terminator != 0 && pc == terminator);
        if (!patternEnded && pc == '*') {
            // The star first stands for nothing; its place and the text position are kept so that
            // it can be stretched later.
            starP = p++;
            starT = t;
            continue;
        }
        if (!patternEnded &&
            (ignoreCase ? StringUtf16_Fold(pc) == StringUtf16_Fold(text[t]) : pc == text[t])) {
            p++;
            t++;
            continue;
        }
        // A mismatch, or text left over after the pattern's end, is final when no star was seen.
        if (starP < 0)
            return 0;
        // Lets the latest star take one more unit and retries after it. For "aab" and "*ab", 'b'
        // fails against the second 'a', the star takes the first 'a', and the retry from position
        // 1 succeeds. Earlier stars need no retry, since the latest one can absorb whatever they
        // could.
        p = starP + 1;
        t = ++starT;
    }
    while (pattern[p] == '*') p++;
    // The text is used up and trailing stars have matched nothing; the pattern must now be at its
    // end too.
    return pattern[p] == 0 || (terminator != 0 && pattern[p] == terminator);
}

int StringUtf16_IsLocalePakPath(const char16_t *path) {
    // Ignores ASCII case and needs backslashes as separators. The second star also spans
    // backslashes, so a .pak file in a folder below locales matches as well.
    return StringUtf16_MatchWildcard(path, u"*\\locales\\*.pak", 0, 1);
}

/* ---- Entities ------------------------------------------------------- */

// Named entity at src ('&' and '#' characters skipped, name up to ';').
// consumed receives the units through the ';'. "&trade;" is the trade mark
// sign (8482); the older table entry 153 is a C1 control character.
template <typename Unit>
static int StringUtf16_LookupEntity(const Unit *src, uint32_t *code, int32_t *consumed) {
    int32_t start = 0;
    while (src[start] == '&' || src[start] == '#') start++;
    int32_t end = start;
    while (src[end] && src[end] != ';') end++;
    // The empty name (carriage return) only serves encoding.
    if (src[end] != ';' || end == start || end - start > 31)
        return 0;
    // The name ends at the next ';' however far away that is, and only 1 to 31 units are looked
    // up. In "& b &lt;" the first '&' yields the name " b &lt", which is not in the table, so that
    // '&' stays text and the later entity is still found.
    const int32_t length = end - start;
    for (const StringUtf16Entity &entity : StringUtf16_Entities) {
        int32_t i = 0;
        // Letter case counts, because "Agrave" and "agrave" are different characters. Each unit is
        // compared as an unsigned value, so a non-ASCII unit equals no table name.
        while (i < length && entity.Name[i] && (uint32_t)src[start + i] == (uint8_t)entity.Name[i])
            i++;
        // Both names must end together; otherwise "l" would match "lt". For "&lt;" the name spans
        // 1 to 2, end is 3 and consumed becomes 4.
        if (i == length && entity.Name[i] == 0) {
            *code = entity.Code == 153 ? 8482 : entity.Code;
            *consumed = end + 1;
            return 1;
        }
    }
    return 0;
}

// Numeric entity at src, which points at "&#" or "&&": decimal digits, or
// "x" and hexadecimal digits, then ';'. Only a Unicode scalar value other
// than 0 counts; anything else stays text.
template <typename Unit>
static int StringUtf16_ParseNumericEntity(const Unit *src, int allowEnd, uint32_t *code,
                                          int32_t *consumed) {
    // Steps over the two introducing characters. "&#x41;" then reads base 16, gives 65 and
    // consumes 6 units.
    int32_t at = 2;
    int32_t base = 10;
    if (src[at] == 'x' || src[at] == 'X') {
        base = 16;
        at++;
    }
    uint64_t value = 0;
    int32_t digits = 0;
    for (;; at++, digits++) {
        const int digit = String_HexDigitValue(src[at]);
        // The digit helper knows hexadecimal digits, so the base test is what stops a decimal
        // number at a letter.
        if (digit < 0 || digit >= base)
            break;
        // Growth stops after the first step past the Unicode range, so value is at most 0x10FFFF *
        // 16 + 15 = 0x10FFFFF. That fits 32 bits, and the casts below cannot turn an oversized
        // number into a valid one.
        if (value <= 0x10FFFF)
            value = value * base + (uint32_t)digit;  // stays above the range once past it
        // A 21st digit refuses the entity, leading zeros included.
        if (digits > 19)
            return 0;
    }
    if (digits == 0)
        return 0;
    // A ';' is consumed. With allowEnd the terminator may stand in its place but is not consumed,
    // so the caller's index stops on it and its loop ends.
    if (src[at] == ';')
        at++;
    else if (!(allowEnd && src[at] == 0))
        return 0;
    // A zero would end the output text early; surrogates and values past the range are no
    // characters.
    if (value == 0 || !StringUtf16_IsScalar((uint32_t)value))
        return 0;
    *code = (uint32_t)value;
    *consumed = at;
    return 1;
}

// Has two modes. With out NULL it gives the units the entity takes without a terminator, or 0 when
// the code has no entry. With a buffer it answers 1 when the code was handled and 0 when it has no
// entry or does not fit. For 38 the first mode gives 5, for "&amp;".
int32_t StringUtf16_EncodeHtmlEntity(uint32_t code, char16_t *out, int32_t maxUnits) {
    const uint32_t Entity = code;  // named so the assertion text reads as intended
    CORE_ASSERT(Entity != 0, "%s: Entity must not be 0\n", "StringUtf16_EncodeHtmlEntity");
    const StringUtf16Entity *found = NULL;
    for (const StringUtf16Entity &entity : StringUtf16_Entities) {
        if (entity.Code == code) {
            found = &entity;
            break;
        }
    }
    if (found == NULL)
        return 0;
    const int32_t nameLength = (int32_t)strlen(found->Name);
    if (out == NULL)
        return nameLength + 2;
    if (maxUnits < 1)
        return 0;
    out[0] = 0;
    // Success with an empty text: out is already terminated, so a caller that measures it adds
    // nothing.
    if (nameLength == 0)
        return 1;  // carriage return: dropped
    // "&amp;" needs maxUnits 6, five units and the terminator; with 5 this answers 0 and out stays
    // empty.
    if (nameLength + 2 > maxUnits - 1)
        return 0;  // never half an entity
    int32_t at = 0;
    out[at++] = '&';
    for (int32_t i = 0; i < nameLength; i++) out[at++] = (char16_t)(uint8_t)found->Name[i];
    out[at++] = ';';
    out[at] = 0;
    return 1;
}

// dst must hold STRINGUTF16_ENTITY_CAPACITY units. Existing entities are not recognised: the '&'
// of "&lt;" is encoded again, giving "&amp;lt;". On 0, dst keeps the whole pieces that fit,
// terminated.
int StringUtf16_EncodeHtmlEntities(const char16_t *src, char16_t *dst) {
    CLASS_CHECK_POINTER(src);
    CLASS_CHECK_POINTER(dst);
    const int32_t capacity = STRINGUTF16_ENTITY_CAPACITY;
    int32_t at = 0;
    for (int32_t i = 0; src[i];) {
        const char16_t c = src[i];
        // The call with NULL only asks whether the table has the character. c is never 0 here
        // because the loop ends there, which the assertion in the callee depends on. Surrogates
        // have no entry and reach the whole-character copy below.
        if (c != ' ' && StringUtf16_EncodeHtmlEntity(c, NULL, 0) > 0) {
            if (!StringUtf16_EncodeHtmlEntity(c, dst + at, capacity - at)) {
                dst[at] = 0;
                return 0;
            }
            // The call above answers only 1, so the length is measured; for a carriage return it
            // is 0.
            at += StringUtf16_Length(dst + at);
            i++;
            continue;
        }
        if (!StringUtf16_CopyChar(src, &i, dst, capacity, &at)) {
            dst[at] = 0;
            return 0;
        }
    }
    dst[at] = 0;
    return 1;
}

// Knows named entities only; a numeric one answers 0. The leading '&' may be missing, but the ';'
// may not. *code is 0 on failure.
int StringUtf16_DecodeHtmlEntity(const char16_t *src, uint32_t *code) {
    CLASS_CHECK_POINTER(src);
    CLASS_CHECK_POINTER(code);
    int32_t consumed = 0;
    *code = 0;
    return StringUtf16_LookupEntity(src, code, &consumed);
}

// An entity (named, or numeric after "&#" / "&&") at src[0] == '&'.
template <typename Unit>
static int StringUtf16_MatchEntity(const Unit *src, uint32_t *code, int32_t *consumed) {
    // Names are tried first. "&#60;" is looked up as the name "60", which is not in the table, and
    // then read as a number. On 0, code and consumed are not set and must not be used.
    if (StringUtf16_LookupEntity(src, code, consumed))
        return 1;
    if (src[1] == '#' || src[1] == '&')
        return StringUtf16_ParseNumericEntity(src, 0, code, consumed);
    return 0;
}

// The HTML entity decoding of both text forms: line breaks are dropped,
// entities decoded, every other character copied whole. 0 when dst was too
// small (what fit stays, terminated).
template <typename Unit>
static int StringUtf16_DecodeEntities(const Unit *src, Unit *dst, int32_t max) {
    if (max < 1)
        return 0;
    int32_t at = 0;
    int cut = 0;
    for (int32_t i = 0; src[i] && !cut;) {
        const Unit c = src[i];
        // Only line breaks written directly in src are dropped; one that comes from an entity such
        // as "&#10;" is stored.
        if (c == '\r' || c == '\n') {
            i++;
            continue;
        }
        uint32_t code;
        int32_t consumed;
        // An '&' that starts no known entity falls through and is copied as text. Decoded output
        // is not scanned again, so "&amp;lt;" becomes "&lt;" and not "<".
        if (c == '&' && StringUtf16_MatchEntity(src + i, &code, &consumed)) {
            // The type of dst picks the overload: "&euro;" is stored as one UTF-16 unit or as
            // three UTF-8 bytes.
            cut = !StringUtf16_Put(dst, max, &at, code);
            i += consumed;
            continue;
        }
        cut = !StringUtf16_CopyChar(src, &i, dst, max, &at);
    }
    dst[at] = 0;
    return !cut;
}

int StringUtf16_DecodeHtmlEntities(const char16_t *src, char16_t *dst, int32_t maxUnits) {
    CLASS_CHECK_POINTER(src);
    CLASS_CHECK_POINTER(dst);
    return StringUtf16_DecodeEntities(src, dst, maxUnits);
}

// Gives the bytes stored, 3 for "&euro;", or 0 both for an unknown name and for a dst that is too
// small. dst is not terminated here.
int32_t StringUtf16_DecodeEntityUtf8(const char *src, char *dst, int32_t max) {
    CLASS_CHECK_POINTER(src);
    CLASS_CHECK_POINTER(dst);
    uint32_t code;
    int32_t consumed;
    if (!StringUtf16_LookupEntity(src, &code, &consumed))
        return 0;
    int32_t written = 0;
    StringUtf16_EncodeUtf8Char(dst, max, code, 0, &written);
    return written;
}

int StringUtf16_DecodeHtmlEntitiesUtf8(const char *src, char *dst, int32_t max) {
    CLASS_CHECK_POINTER(src);
    CLASS_CHECK_POINTER(dst);
    return StringUtf16_DecodeEntities(src, dst, max);
}

// dst must hold STRINGUTF16_NUMERIC_CAPACITY bytes. Only non-ASCII characters are replaced, so '&'
// and existing entities pass unchanged; U+00E9 becomes "&#233;". The answer is 1 even when the
// output was cut.
int StringUtf16_EncodeNumericEntitiesUtf8(const char *src, char *dst) {
    CLASS_CHECK_POINTER(src);
    CLASS_CHECK_POINTER(dst);
    const int32_t max = STRINGUTF16_NUMERIC_CAPACITY;
    int32_t at = 0;
    for (int32_t i = 0; src[i];) {
        if ((uint8_t)src[i] < 0x80) {
            if (!StringUtf16_PutBytes(dst, max, &at, src + i, 1))
                break;
            i++;
            continue;
        }
        uint32_t cp;
        int32_t length;
        StringUtf8_DecodeChar(src + i, 4, &cp, &length);
        // The longest possible entity, "&#1114111;", takes 10 bytes and a terminator.
        char entity[16];
        const int32_t printed = String_Print(entity, sizeof(entity), "&#%u;", cp);
        if (!StringUtf16_PutBytes(dst, max, &at, entity, printed))
            break;
        i += length;
    }
    dst[at] = 0;
    return 1;
}

// Decodes numeric entities only; named ones stay text, and line breaks are kept. The answer is 1
// even when the output was cut, and with max below 1 dst is left untouched.
int StringUtf16_DecodeNumericEntitiesUtf8(const char *src, char *dst, int32_t max) {
    CLASS_CHECK_POINTER(src);
    CLASS_CHECK_POINTER(dst);
    if (max < 1)
        return 1;
    int32_t at = 0;
    for (int32_t i = 0; src[i];) {
        uint32_t code;
        int32_t consumed;
        // "##65;" is accepted like "&#65;", while "&&65;" is not. The 1 passed on lets the last
        // entity end with the text, so a final "&#65" still gives "A".
        if ((src[i] == '&' || src[i] == '#') && src[i + 1] == '#' &&
            StringUtf16_ParseNumericEntity(src + i, 1, &code, &consumed)) {
            if (!StringUtf16_Put(dst, max, &at, code))
                break;
            i += consumed;
            continue;
        }
        if (!StringUtf16_CopyChar(src, &i, dst, max, &at))
            break;
    }
    dst[at] = 0;
    return 1;
}
