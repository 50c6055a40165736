// format.cpp - the one format engine of the program and the bounded
// print buffer built on it. No printf family, no locale, no allocation: wide
// and escaped strings are converted in small chunks on the stack.
#include "core/text.h"

#include <string.h>

#include "core/utf16.h"

// Flags of one conversion.
enum {
    // Single bits, so one int holds the set. What "!" and "#" do depends on the conversion: for
    // strings they choose the source encoding, for floats they change the point, the trailing
    // zeros and the digit count, and for integers "#" adds the base prefix.
    FORMAT_BLANK = 0x01,  // blank before a non-negative number
    FORMAT_BANG = 0x02,   // second alternate form
    FORMAT_HASH = 0x04,   // alternate form
    FORMAT_PLUS = 0x08,   // plus before a non-negative number
    FORMAT_MINUS = 0x10,  // left-justify
    FORMAT_ZERO = 0x20    // zero fill
};

// One conversion as read from the format, before its argument is taken.
struct FormatSpec {
    // Points into StringFormatTable. It is NULL after an unknown letter; Format_ParseSpec then
    // returns 0 and the spec must not be converted.
    const StringFormatInfo *Info;  // row of the conversion
    int Flags;                     // FORMAT_*
    int32_t Width;                 // 0 to FORMAT_MAXWIDTH
    // -1 and 0 differ: %.0f asks for no decimals, while %f falls back to 12 of them, and a string
    // with -1 is read to its NUL.
    int32_t Precision;             // -1 when none was given
    int Wide;                      // "l" or "w": UTF-16 strings, UTF-8 from %lc
    int Size64;                    // "ll" or "I64": 64-bit integers
};

// These limits keep a number inside FORMAT_NUMBERSIZE. The width matters there because zero fill
// is written into the number buffer itself; blank fill goes straight to the output and needs no
// room.
#define FORMAT_MAXWIDTH 340
#define FORMAT_MAXPRECISION 310
#define FORMAT_MAXFLOATPRECISION 165
#define FORMAT_DEFAULTFLOATPRECISION 12
// Largest number text: zeros of precision 310 plus 64-bit digits, or %.165f of
// the largest double (sign, 309 digits, point, 165 decimals), or a width fill.
#define FORMAT_NUMBERSIZE 512

// Two digit sets in one string, chosen by a row's Extra: 0 starts the upper-case set and 16 the
// lower-case one. The float rows index their exponent letter in it, 14 for 'E' and 30 for 'e'.
static const char StringFormatDigits[] = "0123456789ABCDEF0123456789abcdef";
// Suffix pairs at index * 2: 0 "th", 1 "st", 2 "nd", 3 "rd".
static const char StringFormatOrdinals[] = "thstndrd";

// Columns are letter, base, flags, type, Extra and Prefix. Extra is an offset into
// StringFormatDigits for numbers, but 1 means upper case for strings and characters. Prefix is a
// code read by Format_Integer: 1 for 0x, 2 for a leading 0, 4 for 0X.
static const StringFormatInfo StringFormatTable[] = {
    {'d', 10, STRINGFORMAT_FLAGSIGNED, STRINGFORMAT_TYPEINTEGER, 0, 0},
    {'s', 0, STRINGFORMAT_FLAGSTRING, STRINGFORMAT_TYPESTRING, 0, 0},
    {'g', 0, STRINGFORMAT_FLAGSIGNED, STRINGFORMAT_TYPEGENERIC, 30, 0},
    {'c', 0, 0, STRINGFORMAT_TYPECHAR, 0, 0},
    {'o', 8, 0, STRINGFORMAT_TYPEINTEGER, 0, 2},
    {'u', 10, 0, STRINGFORMAT_TYPEINTEGER, 0, 0},
    {'x', 16, 0, STRINGFORMAT_TYPEINTEGER, 16, 1},
    {'X', 16, 0, STRINGFORMAT_TYPEINTEGER, 0, 4},
    {'f', 0, STRINGFORMAT_FLAGSIGNED, STRINGFORMAT_TYPEFIXED, 0, 0},
    {'e', 0, STRINGFORMAT_FLAGSIGNED, STRINGFORMAT_TYPEEXPONENT, 30, 0},
    {'E', 0, STRINGFORMAT_FLAGSIGNED, STRINGFORMAT_TYPEEXPONENT, 14, 0},
    {'G', 0, STRINGFORMAT_FLAGSIGNED, STRINGFORMAT_TYPEGENERIC, 14, 0},
    {'i', 10, STRINGFORMAT_FLAGSIGNED, STRINGFORMAT_TYPEINTEGER, 0, 0},
    {'%', 0, 0, STRINGFORMAT_TYPEPERCENT, 0, 0},
    {'p', 16, 0, STRINGFORMAT_TYPEPOINTER, 0, 1},
    {'r', 10, STRINGFORMAT_FLAGSIGNED, STRINGFORMAT_TYPEORDINAL, 0, 0},
    {'v', 0, STRINGFORMAT_FLAGSTRING, STRINGFORMAT_TYPEIPV4, 0, 0},
    {'S', 0, STRINGFORMAT_FLAGSTRING, STRINGFORMAT_TYPESTRING, 1, 0},
    {'C', 0, 0, STRINGFORMAT_TYPECHAR, 1, 0},
    {'j', 0, STRINGFORMAT_FLAGSTRING, STRINGFORMAT_TYPEJSONSTRING, 0, 0},
};
#define FORMAT_ROWCOUNT ((int)(sizeof(StringFormatTable) / sizeof(StringFormatTable[0])))
// Positions in the table above for the two conversions spelled as words. Inserting or moving a row
// ahead of them means changing these numbers too.
#define FORMAT_ROW_IPV4 16
#define FORMAT_ROW_JSON 19

// Where converted text goes. It is handed down through the converters, so none of them knows
// whether the text is stored, counted or dropped.
struct FormatOutput {
    void *Context;
    StringWriteFunction Write;
};

static void Format_Write(FormatOutput *output, const char *data, int32_t length) {
    // A NULL writer discards the text, yet the walk still runs and takes its arguments. Empty
    // pieces never reach the writer.
    if (output->Write == NULL || length <= 0)
        return;
    int32_t written = 0;
    // Neither the writer's result nor its count is looked at, so a refusing writer does not stop
    // the walk. The print buffer remembers an overflow itself for this reason.
    output->Write(output->Context, data, length, &written);
}

static void Format_WriteBlanks(FormatOutput *output, int32_t count) {
    static const char blanks[] = "                                ";
    while (count > 0) {
        // sizeof counts the NUL of the literal, which must not be written, hence the - 1. Longer
        // fills go out in several pieces.
        int32_t part = count < (int32_t)sizeof(blanks) - 1 ? count : (int32_t)sizeof(blanks) - 1;
        Format_Write(output, blanks, part);
        count -= part;
    }
}

// Writes a finished text within the field width.
static void Format_WriteField(FormatOutput *output, const char *text, int32_t length, int32_t width,
                              int flags) {
    // The width is a minimum here: a longer text gets no fill and is written whole. With a width
    // of 6, "42" gets four blanks in front, or behind it under "-".
    int32_t fill = width > length ? width - length : 0;
    if (!(flags & FORMAT_MINUS))
        Format_WriteBlanks(output, fill);
    Format_Write(output, text, length);
    if (flags & FORMAT_MINUS)
        Format_WriteBlanks(output, fill);
}

// ---------------------------------------------------------------------------
// Integers, pointers and ordinals

static int32_t Format_Integer(char *buffer, const FormatSpec *spec, uint64_t value, int negative) {
    const StringFormatInfo *info = spec->Info;
    int flags = spec->Flags;
    int32_t width = spec->Width, precision = spec->Precision;
    // The text is built backwards from the end of the buffer, since division yields the last digit
    // first. What is written first therefore stands rightmost: suffix, digits, zeros, prefix,
    // sign.
    char *end = buffer + FORMAT_NUMBERSIZE;
    char *p = end;
    char sign = 0;
    if (negative)
        sign = '-';
    else if (info->Flags & STRINGFORMAT_FLAGSIGNED) {
        if (flags & FORMAT_PLUS)
            sign = '+';
        else if (flags & FORMAT_BLANK)
            sign = ' ';
    }
    // Zero gets no prefix, so %#x of 0 is plain "0".
    int prefix = (flags & FORMAT_HASH) && value != 0 ? info->Prefix : 0;
    if (precision < 0)
        precision = 0;
    // Zero fill is done by raising the minimum digit count, less one place for a sign: %06d of -42
    // raises it to 5 and gives "-00042". The prefix is not part of this count.
    if (flags & FORMAT_ZERO) {
        int32_t raised = width - (sign ? 1 : 0);
        if (raised > precision)
            precision = raised;
    }
    if (info->Type == STRINGFORMAT_TYPEORDINAL) {
        // The last digit picks the suffix, except that 4 to 9 and numbers whose tens digit is 1
        // take "th": 22 gives "22nd", while 11 and 112 give "11th" and "112th". The two suffix
        // bytes count towards the precision below.
        uint64_t index = value % 10;
        if (index >= 4 || (value / 10) % 10 == 1)
            index = 0;
        *--p = StringFormatOrdinals[index * 2 + 1];
        *--p = StringFormatOrdinals[index * 2];
    }
    const char *digits = StringFormatDigits + info->Extra;
    // Runs at least once, so zero still yields one digit.
    do {
        *--p = digits[value % info->Base];
        value /= info->Base;
    } while (value != 0);
    // precision <= 340 and the digits at most 24 bytes: room stays for the
    // prefix and the sign.
    while (end - p < precision) *--p = '0';
    if (prefix == 1) {
        *--p = 'x';
        *--p = '0';
    } else if (prefix == 2) {
        *--p = '0';
    } else if (prefix == 4) {
        *--p = 'X';
        *--p = '0';
    }
    if (sign)
        *--p = sign;
    int32_t length = (int32_t)(end - p);
    // The text moves to the start of the buffer, where the caller expects it. Source and target
    // can overlap for long texts, which memcpy does not allow.
    memmove(buffer, p, (size_t)length);
    return length;
}

// ---------------------------------------------------------------------------
// Floats

struct FloatDigits {
    // Kept below 10 by the scaling in Format_Float, so that its integer part is a single digit.
    long double Value;  // scaled value; its integer part is the next digit
    int32_t Produced;   // significant digits produced so far
    // 16 normally, 26 under "!". Places beyond it are filled with zeros, so %.20f of 1.0/3 ends in
    // four zeros after sixteen threes.
    int32_t Limit;      // digits after this many are 0
};

// Next digit of the scaled value: its integer part, then (value - digit) * 10.
static int String_NextFloatDigit(FloatDigits *state) {
    if (state->Produced >= state->Limit)
        return 0;
    state->Produced++;
    int digit = (int)state->Value;
    // The clamps keep a rounding error in the running remainder from producing a character outside
    // '0' to '9'.
    if (digit < 0)
        digit = 0;
    if (digit > 9)
        digit = 9;
    state->Value = (state->Value - digit) * 10.0L;
    return digit;
}

static int32_t Format_Float(char *buffer, const FormatSpec *spec, double argument) {
    const StringFormatInfo *info = spec->Info;
    int flags = spec->Flags;
    int32_t width = spec->Width, precision = spec->Precision;
    int type = info->Type;
    int32_t pos = 0;
    // Scaling and digits run in the wider type: the products of powers of ten
    // and the running remainder then stay exact to well past 16 digits.
    long double value = argument;
    if (precision < 0)
        precision = FORMAT_DEFAULTFLOATPRECISION;
    if (precision > FORMAT_MAXFLOATPRECISION)
        precision = FORMAT_MAXFLOATPRECISION;
    char sign = 0;
    // The sign is taken off first, so that rounding and scaling deal with a magnitude. Negative
    // zero does not compare below 0 and is written without a minus.
    if (value < 0) {
        sign = '-';
        value = -value;
    } else if (flags & FORMAT_PLUS) {
        sign = '+';
    } else if (flags & FORMAT_BLANK) {
        sign = ' ';
    }
    // For %g the precision counts significant digits, and one of them stands before the point:
    // %.3g leaves 2 for behind it.
    if (type == STRINGFORMAT_TYPEGENERIC && precision > 0)
        precision--;
    // Half a unit of the last place to be shown; adding it and then cutting digits off rounds the
    // number. Precision 2 gives 0.005.
    long double addend = 0.5L;
    for (int32_t i = 0; i < precision; i++) addend *= 0.1L;
    // Fixed form rounds before scaling, because its last place is counted from the decimal point.
    // %.2f of 9.999 becomes 10.004 here, so the scaling below already sees the extra digit and the
    // result is "10.00".
    if (type == STRINGFORMAT_TYPEFIXED)
        value += addend;
    // NaN is the one value unequal to itself. It leaves before the digit work and gets no sign or
    // zero fill; the caller can still add blanks.
    if (value != value) {
        memcpy(buffer, "NaN", 3);
        return 3;
    }
    int32_t exponent = 0;
    // Zero skips the scaling: no factor could bring it to 1, and the loops would run down to their
    // bound and leave a false exponent.
    if (value != 0.0) {
        static const long double factors[4] = {1e100L, 1e64L, 1e8L, 10.0L};
        static const int32_t steps[4] = {100, 64, 8, 1};
        long double scale = 1.0L;
        // Finds the largest power of ten not above the value, in big steps first. For 12345 the
        // first three factors are too large and 10 is taken four times: scale 1e4, exponent 4, and
        // one division leaves 1.2345.
        for (int i = 0; i < 4; i++) {
            while (value >= scale * factors[i] && exponent <= 350) {
                scale *= factors[i];
                exponent += steps[i];
            }
        }
        // Only infinity gets here: the largest double stops at exponent 308, while infinity passes
        // each comparison and goes to 400 in four steps.
        if (exponent > 350) {
            const char *text = sign == '-' ? "-Inf" : sign == '+' ? "+Inf" : "Inf";
            int32_t length = String_Length(text);
            memcpy(buffer, text, (size_t)length);
            return length;
        }
        value /= scale;
        // Subnormals reach 1e-8 within 40 steps; the bound only guards the loop.
        while (value < 1e-8L && exponent > -400) {
            value *= 1e8;
            exponent -= 8;
        }
        // Brings a value below 1 up to a leading digit from 1 to 9: 0.00042 needs four steps and
        // becomes 4.2 with exponent -4.
        while (value < 1.0 && exponent > -400) {
            value *= 10.0L;
            exponent--;
        }
    }
    int strip;
    if (type == STRINGFORMAT_TYPEEXPONENT || type == STRINGFORMAT_TYPEGENERIC) {
        // The exponent and general forms round here, where the last place is counted from the
        // leading digit. This can carry into a second integer digit: %.2e of 9.996 reaches 10.001,
        // is brought back to 1.0001 and gives "1.00e+01".
        value += addend;
        if (value >= 10.0) {
            value *= 0.1L;
            exponent++;
        }
    }
    if (type == STRINGFORMAT_TYPEGENERIC) {
        // Precision was lowered by one above, so %.3g compares with 2. 1234.5 has exponent 3 and
        // takes the exponent form, "1.23e+03"; 123.4 has exponent 2 and takes the fixed form.
        if (exponent < -4 || exponent > precision) {
            type = STRINGFORMAT_TYPEEXPONENT;
        } else {
            type = STRINGFORMAT_TYPEFIXED;
            // Turns significant digits into decimals: with 2 left, 123.4 needs 2 - 2 = 0 decimals
            // and gives "123", and 0.00012345 needs 2 + 4 = 6 and gives "0.000123".
            precision -= exponent;
        }
        strip = !(flags & FORMAT_HASH);
    } else {
        // Outside %g trailing zeros stay unless "!" asks for their removal.
        strip = (flags & FORMAT_BANG) != 0;
    }
    FloatDigits digits = {value, 0, (flags & FORMAT_BANG) ? 26 : 16};
    if (sign)
        buffer[pos++] = sign;
    if (type == STRINGFORMAT_TYPEFIXED) {
        // An exponent of n means n + 1 digits before the point. A value below 1 gets a literal 0
        // that uses up none of the significant digits.
        if (exponent >= 0) {
            for (int32_t i = 0; i <= exponent; i++)
                buffer[pos++] = (char)('0' + String_NextFloatDigit(&digits));
        } else {
            buffer[pos++] = '0';
        }
    } else {
        buffer[pos++] = (char)('0' + String_NextFloatDigit(&digits));
    }
    // "#" and "!" force a point even when no decimals follow.
    int point = precision > 0 || (flags & (FORMAT_HASH | FORMAT_BANG));
    if (point)
        buffer[pos++] = '.';
    int32_t remaining = precision;
    if (type == STRINGFORMAT_TYPEFIXED && exponent < 0) {
        // Zeros between the point and the first significant digit: exponent -4 needs three. They
        // are written directly, since the digit state starts at the first nonzero digit, and they
        // are capped so that no more than the asked decimals appear.
        int32_t zeros = -exponent - 1;
        if (zeros > precision)
            zeros = precision;
        for (int32_t i = 0; i < zeros; i++) buffer[pos++] = '0';
        remaining -= zeros;
    }
    for (int32_t i = 0; i < remaining; i++)
        buffer[pos++] = (char)('0' + String_NextFloatDigit(&digits));
    // Requires a point, or the zeros of a whole number such as 100 would be stripped. The loop
    // stops at the point at the latest.
    if (point && strip) {
        while (buffer[pos - 1] == '0') pos--;
        // Nothing is left behind the point: "!" keeps one zero, so 2 becomes "2.0", and otherwise
        // the point goes too.
        if (buffer[pos - 1] == '.') {
            if (flags & FORMAT_BANG)
                buffer[pos++] = '0';
            else
                pos--;
        }
    }
    if (type == STRINGFORMAT_TYPEEXPONENT) {
        // Uses the row's own letter, so a general conversion that switched form still gets 'e' for
        // %g and 'E' for %G.
        buffer[pos++] = StringFormatDigits[info->Extra];
        int32_t e = exponent;
        if (e < 0) {
            buffer[pos++] = '-';
            e = -e;
        } else {
            buffer[pos++] = '+';
        }
        // Two exponent digits at least, a third from 100 on: e+05, e-12, e+300.
        if (e >= 100)
            buffer[pos++] = (char)('0' + e / 100);
        buffer[pos++] = (char)('0' + (e / 10) % 10);
        buffer[pos++] = (char)('0' + e % 10);
    }
    // The zeros go between sign and digits: %08.2f of -3.5 has "-3.50", five characters, so three
    // zeros are inserted and the result is "-0003.50". Left-justified text gets blanks from the
    // caller instead.
    if ((flags & FORMAT_ZERO) && !(flags & FORMAT_MINUS) && pos < width) {
        int32_t at = sign ? 1 : 0;
        int32_t insert = width - pos;
        memmove(buffer + at + insert, buffer + at, (size_t)(pos - at));
        memset(buffer + at, '0', (size_t)insert);
        pos += insert;
    }
    return pos;
}

// ---------------------------------------------------------------------------
// Strings: plain, upper-cased or JSON-escaped, from UTF-8, UTF-16 or UTF-32.

enum { SOURCE_UTF8, SOURCE_UTF16, SOURCE_UTF32 };
// Plain and upper case may be cut by a limit; JSON text is not, as a cut escape would be
// unreadable.
enum { EMIT_PLAIN, EMIT_UPPER, EMIT_JSON };

// Collects output bytes in a stack chunk; counts only when Output is NULL.
struct FormatEmitter {
    FormatOutput *Output;
    // Counted in output bytes, not characters.
    int32_t Limit;  // bytes at most; -1 none
    // Bytes accepted so far, flushed or merely counted. Limit is compared with this, so it must be
    // reset between a counting pass and a writing pass.
    int32_t Total;
    int32_t Used;
    char Chunk[256];
};

static void Emitter_Flush(FormatEmitter *emitter) {
    // Must be called once more after the last byte, because a partly filled chunk is not written
    // otherwise.
    if (emitter->Output && emitter->Used > 0)
        Format_Write(emitter->Output, emitter->Chunk, emitter->Used);
    emitter->Used = 0;
}

static void Emitter_Bytes(FormatEmitter *emitter, const char *data, int32_t length) {
    for (int32_t i = 0; i < length; i++) {
        if (emitter->Limit >= 0 && emitter->Total >= emitter->Limit)
            return;
        emitter->Total++;
        // In a counting pass the byte is added to Total but not stored, so Used stays 0.
        if (emitter->Output == NULL)
            continue;
        emitter->Chunk[emitter->Used++] = data[i];
        if (emitter->Used == (int32_t)sizeof(emitter->Chunk))
            Emitter_Flush(emitter);
    }
}

static void Emitter_Escape16(FormatEmitter *emitter, uint32_t unit) {
    char text[6] = {'\\',
                    'u',
                    StringFormatDigits[(unit >> 12) & 15],
                    StringFormatDigits[(unit >> 8) & 15],
                    StringFormatDigits[(unit >> 4) & 15],
                    StringFormatDigits[unit & 15]};
    Emitter_Bytes(emitter, text, 6);
}

// One code point in JSON string form: named escapes, \u00XX for other control
// characters, \uXXXX for everything past ASCII (a surrogate pair above U+FFFF),
// so the output is plain ASCII that any JSON reader takes.
static void Emitter_JsonCodePoint(FormatEmitter *emitter, uint32_t cp) {
    if (cp >= 0x20 && cp < 0x80 && cp != '"' && cp != '\\') {
        char c = (char)cp;  // most text: printable ASCII stands as it is
        Emitter_Bytes(emitter, &c, 1);
        return;
    }
    // Lone surrogates and numbers past the Unicode range would make invalid escapes, so they are
    // replaced before the switch.
    if (!StringUtf16_IsScalar(cp))
        cp = STRINGUTF16_REPLACEMENT;
    // The second byte stays 0 unless the switch finds a short escape, and that decides the branch
    // below.
    char text[2] = {'\\', 0};
    switch (cp) {
        case '"':
            text[1] = '"';
            break;
        case '\\':
            text[1] = '\\';
            break;
        case '\r':
            text[1] = 'r';
            break;
        case '\n':
            text[1] = 'n';
            break;
        case '\f':
            text[1] = 'f';
            break;
        case '\t':
            text[1] = 't';
            break;
        case '\b':
            text[1] = 'b';
            break;
        default:
            break;
    }
    if (text[1]) {
        Emitter_Bytes(emitter, text, 2);
    } else if (cp < 0x10000) {
        Emitter_Escape16(emitter, cp);  // a control character or past ASCII
    } else {
        // Splits the 20 bits left after the subtraction into two halves of ten. U+1F600 leaves
        // 0xF600, giving D83D and DE00.
        cp -= 0x10000;
        Emitter_Escape16(emitter, 0xD800 + (cp >> 10));
        Emitter_Escape16(emitter, 0xDC00 + (cp & 0x3FF));
    }
}

static void Emitter_CodePoint(FormatEmitter *emitter, uint32_t cp, int mode) {
    if (mode == EMIT_JSON) {
        Emitter_JsonCodePoint(emitter, cp);
        return;
    }
    if (mode == EMIT_UPPER && cp >= 'a' && cp <= 'z')
        cp -= 'a' - 'A';
    char text[4];
    // The encoder fills the text and returns its length, both before Emitter_Bytes starts to read
    // it.
    Emitter_Bytes(emitter, text, StringUtf8_EncodeChar(cp, text));
}

// Walks the source once into the emitter. sourceLimit (UTF-8 only) bounds the
// bytes read; -1 reads to the NUL.
static void Format_EmitString(FormatEmitter *emitter, const void *source, int kind, int mode,
                              int32_t sourceLimit) {
    if (kind == SOURCE_UTF8) {
        const unsigned char *text = (const unsigned char *)source;
        int32_t i = 0;
        // The bound is tested before the byte is read, so a text with a precision needs no NUL
        // within that many bytes.
        while ((sourceLimit < 0 || i < sourceLimit) && text[i] != 0) {
            if (emitter->Limit >= 0 && emitter->Total >= emitter->Limit)
                return;
            if (mode == EMIT_JSON) {
                uint32_t cp;
                int32_t used;
                StringUtf8_DecodeChar((const char *)text + i, INT32_MAX, &cp, &used);
                i += used;
                Emitter_JsonCodePoint(emitter, cp);
            } else {
                // Bytes are copied without decoding. Upper-casing by byte is sound here because
                // the bytes of a multi-byte UTF-8 character lie outside 'a' to 'z'.
                char c = (char)text[i++];
                if (mode == EMIT_UPPER && c >= 'a' && c <= 'z')
                    c = (char)(c - ('a' - 'A'));
                Emitter_Bytes(emitter, &c, 1);
            }
        }
    } else if (kind == SOURCE_UTF16) {
        const char16_t *text = (const char16_t *)source;
        for (int32_t i = 0; text[i] != 0;) {
            if (emitter->Limit >= 0 && emitter->Total >= emitter->Limit)
                return;
            uint32_t cp;
            // Advances by the units the decoder used, since a surrogate pair takes two.
            i += StringUtf16_DecodeChar(text + i, INT32_MAX, &cp);
            Emitter_CodePoint(emitter, cp, mode);
        }
    } else {
        const uint32_t *text = (const uint32_t *)source;
        for (int32_t i = 0; text[i] != 0; i++) {
            if (emitter->Limit >= 0 && emitter->Total >= emitter->Limit)
                return;
            Emitter_CodePoint(emitter, text[i], mode);
        }
    }
}

static void Format_String(FormatOutput *output, const FormatSpec *spec, const void *source,
                          int kind) {
    const StringFormatInfo *info = spec->Info;
    int flags = spec->Flags;
    int32_t width = spec->Width, precision = spec->Precision;
    int mode = info->Type == STRINGFORMAT_TYPEJSONSTRING ? EMIT_JSON
               : info->Extra == 1                        ? EMIT_UPPER
                                                         : EMIT_PLAIN;
    // Precision bounds the bytes read from a plain or upper-cased UTF-8 source. It has no effect
    // on JSON, UTF-16 or UTF-32 text.
    int32_t sourceLimit = (kind == SOURCE_UTF8 && mode != EMIT_JSON) ? precision : -1;
    // A width cuts a longer plain text to the width; a JSON text is never cut.
    int32_t limit = (width > 0 && mode != EMIT_JSON) ? width : -1;
    // The literal is made of one-byte characters, so the kind has to change with it; reading it as
    // UTF-16 or UTF-32 would run past its end.
    if (source == NULL)
        source = "", kind = SOURCE_UTF8;
    int32_t length;
    if (kind == SOURCE_UTF8 && mode == EMIT_PLAIN) {
        // Fast path: the text is written from the caller's memory in one call.
        const char *text = (const char *)source;
        // Stops at the first of three ends: precision, NUL or width. %5s of "abcdefg" writes
        // "abcde", and %-6.3s of "abcdef" writes "abc" and three blanks.
        length = 0;
        while ((sourceLimit < 0 || length < sourceLimit) && text[length] != 0 &&
               (limit < 0 || length < limit))
            length++;
        Format_WriteField(output, text, length, width, flags);
        return;
    }
    FormatEmitter emitter;
    emitter.Limit = limit;
    emitter.Total = 0;
    emitter.Used = 0;
    length = 0;
    // The left fill comes before the text, but its size depends on the converted length, so the
    // source is walked twice: once to count and once to write. Without a width the first walk is
    // not needed.
    if (width > 0) {
        emitter.Output = NULL;
        Format_EmitString(&emitter, source, kind, mode, sourceLimit);
        length = emitter.Total;
        emitter.Total = 0;
    }
    int32_t fill = width > length ? width - length : 0;
    if (!(flags & FORMAT_MINUS))
        Format_WriteBlanks(output, fill);
    emitter.Output = output;
    Format_EmitString(&emitter, source, kind, mode, sourceLimit);
    // The rest of the chunk must go out before the right-hand blanks.
    Emitter_Flush(&emitter);
    if (flags & FORMAT_MINUS)
        Format_WriteBlanks(output, fill);
}

// ---------------------------------------------------------------------------
// Reading a conversion

static const StringFormatInfo *Format_FindRow(char c) {
    if (c == 0)
        return NULL;
    for (int i = 0; i < FORMAT_ROWCOUNT; i++)
        if (StringFormatTable[i].Char == c)
            return &StringFormatTable[i];
    return NULL;
}

static int32_t Format_ReadNumber(const char **cursor) {
    const char *p = *cursor;
    int32_t value = 0;
    while (*p >= '0' && *p <= '9') {
        // Further digits are consumed but no longer added, so the value stays below 1000000000 and
        // cannot overflow. With no digit at all the result is 0, which makes "%.f" the same as
        // "%.0f".
        if (value < 100000000)
            value = value * 10 + (*p - '0');
        p++;
    }
    *cursor = p;
    return value;
}

static int Format_ReadFlags(const char **cursor) {
    const char *p = *cursor;
    int flags = 0;
    // Flags may come in any order and repeat. A leading '0' is taken here, before the width is
    // read: in %08d the 0 is the flag and the 8 the width.
    for (;; p++) {
        if (*p == ' ')
            flags |= FORMAT_BLANK;
        else if (*p == '!')
            flags |= FORMAT_BANG;
        else if (*p == '#')
            flags |= FORMAT_HASH;
        else if (*p == '+')
            flags |= FORMAT_PLUS;
        else if (*p == '-')
            flags |= FORMAT_MINUS;
        else if (*p == '0')
            flags |= FORMAT_ZERO;
        else
            break;
    }
    *cursor = p;
    return flags;
}

// "l" or "w": UTF-16 strings and UTF-8 from %lc; "ll" or "I64": 64 bits.
static void Format_ReadModifiers(const char **cursor, FormatSpec *spec) {
    const char *p = *cursor;
    spec->Wide = 0;
    spec->Size64 = 0;
    if (*p == 'l') {
        // A single "l" affects strings and characters only; an integer under %ld is still taken as
        // int. 64-bit integers need "ll" or "I64".
        spec->Wide = 1;
        p++;
        if (*p == 'l') {
            spec->Size64 = 1;
            p++;
        }
    }
    if (*p == 'I') {
        p++;
        if (*p == '6') {
            p++;
            if (*p == '4') {
                p++;
                spec->Size64 = 1;
            }
        }
    }
    if (*p == 'w') {
        spec->Wide = 1;
        p++;
    }
    *cursor = p;
}

// The row of the letter at the cursor or of the words "ipv4" and "js"; NULL
// for an unknown letter, the cursor left on it.
static const StringFormatInfo *Format_ReadConversion(const char **cursor) {
    const char *p = *cursor;
    const StringFormatInfo *info;
    // The words are tested before single letters, or %ipv4 would be read as %i followed by the
    // text "pv4". The && chain ends at the first mismatch, so it does not read past the NUL.
    if (p[0] == 'i' && p[1] == 'p' && p[2] == 'v' && p[3] == '4') {
        info = &StringFormatTable[FORMAT_ROW_IPV4];
        p += 4;
    } else if (p[0] == 'j' && p[1] == 's') {
        info = &StringFormatTable[FORMAT_ROW_JSON];
        p += 2;
    } else {
        info = Format_FindRow(*p);
        if (info == NULL)
            return NULL;
        p++;
    }
    *cursor = p;
    return info;
}

// Reads one conversion behind its '%' into spec: flags, width, precision,
// modifiers and conversion. A "*" takes the width or precision from the
// arguments, as int. 0 at an unknown letter.
static int Format_ParseSpec(const char **cursor, va_list *args, FormatSpec *spec) {
    const char *p = *cursor;
    spec->Flags = Format_ReadFlags(&p);
    if (*p == '*') {
        // Held in 64 bits so that the most negative int can be negated. A negative width means
        // left-justify: -8 acts like "-" with a width of 8.
        int64_t w = va_arg(*args, int);
        if (w < 0) {
            spec->Flags |= FORMAT_MINUS;
            w = -w;
        }
        spec->Width = w > FORMAT_MAXWIDTH ? FORMAT_MAXWIDTH : (int32_t)w;
        p++;
    } else {
        spec->Width = Format_ReadNumber(&p);
        if (spec->Width > FORMAT_MAXWIDTH)
            spec->Width = FORMAT_MAXWIDTH;
    }
    spec->Precision = -1;
    if (*p == '.') {
        p++;
        if (*p == '*') {
            // Taken after a "*" width and before the value itself, so callers must pass them in
            // that order. A negative precision counts as its magnitude.
            int64_t v = va_arg(*args, int);
            if (v < 0)
                v = -v;
            spec->Precision = v > INT32_MAX ? INT32_MAX : (int32_t)v;
            p++;
        } else {
            spec->Precision = Format_ReadNumber(&p);
        }
    }
    Format_ReadModifiers(&p, spec);
    spec->Info = Format_ReadConversion(&p);
    *cursor = p;
    if (spec->Info == NULL)
        return 0;
    // Comes after the conversion is known, because for strings the precision bounds the reading
    // and may be large: %.1000s reads up to 1000 bytes, while %.1000d is held to 310 digits.
    if (!(spec->Info->Flags & STRINGFORMAT_FLAGSTRING) && spec->Precision > FORMAT_MAXPRECISION)
        spec->Precision = FORMAT_MAXPRECISION;
    return 1;
}

// ---------------------------------------------------------------------------
// Converting: each takes its argument and writes it within the field.

static void Format_ConvertInteger(FormatOutput *output, const FormatSpec *spec, va_list *args) {
    const StringFormatInfo *info = spec->Info;
    uint64_t value;
    int negative = 0;
    if (info->Type == STRINGFORMAT_TYPEPOINTER) {
        value = (uint64_t)(uintptr_t)va_arg(*args, void *);
    } else if (info->Flags & STRINGFORMAT_FLAGSIGNED) {
        // The type taken must match what the caller passed, or the arguments after it are read
        // from the wrong place.
        int64_t s = spec->Size64 ? va_arg(*args, int64_t) : (int64_t)va_arg(*args, int);
        negative = s < 0;
        // Negating in unsigned arithmetic also works for the smallest int64_t, whose magnitude has
        // no signed form.
        value = negative ? 0 - (uint64_t)s : (uint64_t)s;
    } else {
        value = spec->Size64 ? va_arg(*args, uint64_t) : (uint64_t)va_arg(*args, unsigned int);
    }
    char number[FORMAT_NUMBERSIZE];
    int32_t length = Format_Integer(number, spec, value, negative);
    Format_WriteField(output, number, length, spec->Width, spec->Flags);
}

static void Format_ConvertFloat(FormatOutput *output, const FormatSpec *spec, va_list *args) {
    double value = va_arg(*args, double);
    char number[FORMAT_NUMBERSIZE];
    int32_t length = Format_Float(number, spec, value);
    Format_WriteField(output, number, length, spec->Width, spec->Flags);
}

// "l", "w" and "!" read UTF-16, "#" UTF-32, anything else UTF-8.
static void Format_ConvertString(FormatOutput *output, const FormatSpec *spec, va_list *args) {
    // A NULL pointer is allowed and dealt with in Format_String.
    const void *source = va_arg(*args, const void *);
    int kind = (spec->Wide || (spec->Flags & FORMAT_BANG)) ? SOURCE_UTF16
               : (spec->Flags & FORMAT_HASH)               ? SOURCE_UTF32
                                                           : SOURCE_UTF8;
    Format_String(output, spec, source, kind);
}

// A wide character is written as UTF-8; a precision repeats a one-byte one.
static void Format_ConvertChar(FormatOutput *output, const FormatSpec *spec, va_list *args) {
    uint32_t c = (uint32_t)va_arg(*args, int);
    if (spec->Info->Extra == 1 && c >= 'a' && c <= 'z')
        c -= 'a' - 'A';
    char number[FORMAT_NUMBERSIZE];
    int32_t length;
    if (spec->Wide) {
        length = StringUtf8_EncodeChar(c, number);
    } else {
        number[0] = (char)c;
        length = 1;
    }
    // %.3c of 'x' gives "xxx", and a precision of 0 leaves an empty field. The precision is at
    // most 310 by now, so it fits the buffer.
    if (length == 1 && spec->Precision >= 0) {
        memset(number, number[0], (size_t)spec->Precision);
        length = spec->Precision;
    }
    Format_WriteField(output, number, length, spec->Width, spec->Flags);
}

// Four bytes in dotted decimal; a NULL address writes an empty field.
static void Format_ConvertIPv4(FormatOutput *output, const FormatSpec *spec, va_list *args) {
    const unsigned char *address = va_arg(*args, const unsigned char *);
    char number[16];
    int32_t length = 0;
    if (address != NULL) {
        for (int i = 0; i < 4; i++) {
            unsigned v = address[i];
            if (i)
                number[length++] = '.';
            if (v >= 100)
                number[length++] = (char)('0' + v / 100);
            if (v >= 10)
                number[length++] = (char)('0' + (v / 10) % 10);
            number[length++] = (char)('0' + v % 10);
        }
    }
    Format_WriteField(output, number, length, spec->Width, spec->Flags);
}

static void Format_Convert(FormatOutput *output, const FormatSpec *spec, va_list *args) {
    switch (spec->Info->Type) {
        case STRINGFORMAT_TYPEINTEGER:
        case STRINGFORMAT_TYPEORDINAL:
        case STRINGFORMAT_TYPEPOINTER:
            Format_ConvertInteger(output, spec, args);
            break;
        case STRINGFORMAT_TYPEFIXED:
        case STRINGFORMAT_TYPEEXPONENT:
        case STRINGFORMAT_TYPEGENERIC:
            Format_ConvertFloat(output, spec, args);
            break;
        case STRINGFORMAT_TYPESTRING:
        case STRINGFORMAT_TYPEJSONSTRING:
            Format_ConvertString(output, spec, args);
            break;
        case STRINGFORMAT_TYPECHAR:
            Format_ConvertChar(output, spec, args);
            break;
        case STRINGFORMAT_TYPEIPV4:
            Format_ConvertIPv4(output, spec, args);
            break;
        case STRINGFORMAT_TYPEPERCENT:
            // Takes no argument, but a width still applies to it.
            Format_WriteField(output, "%", 1, spec->Width, spec->Flags);
            break;
        default: {
            int Type = spec->Info->Type;  // named for the message: no other row type exists
            CORE_ASSERT((Type == STRINGFORMAT_TYPEUNKNOWN),
                        "Invalid string format type encountered [%c]", spec->Info->Char);
            break;
        }
    }
}

// ---------------------------------------------------------------------------
// The format walk

int String_FormatToWriter(const char *format, void *context, StringWriteFunction writeFunction,
                          va_list arguments) {
    // Literal text goes to the writer in whole runs; at a '%' the spec is parsed, then the
    // conversion takes its argument and writes. The result reports whether the format was
    // understood, not whether the writer had room.
    CLASS_CHECK_POINTER(format);
    FormatOutput output = {context, writeFunction};
    va_list args;
    // The walk uses its own copy, so the caller's list is not advanced and can be used again. The
    // copy also gives a true va_list to point to, which a parameter is not where va_list is an
    // array type.
    va_copy(args, arguments);
    const char *p = format;
    int result = 1;
    for (;;) {
        const char *run = p;
        while (*p != 0 && *p != '%') p++;
        if (p > run)
            Format_Write(&output, run, (int32_t)(p - run));
        if (*p == 0)
            break;
        p++;
        // A lone '%' at the end of the format is written as it is.
        if (*p == 0) {
            Format_Write(&output, "%", 1);
            break;
        }
        FormatSpec spec;
        // An unknown letter ends the walk: the type of its argument is not known, so later ones
        // could not be found either. Text already written stays, and the break still reaches
        // va_end.
        if (!Format_ParseSpec(&p, &args, &spec)) {
            result = 0;
            break;
        }
        Format_Convert(&output, &spec, &args);
    }
    va_end(args);
    return result;
}

// ---------------------------------------------------------------------------
// Print buffer

int String_InitPrintBuffer(StringPrintBuffer *printBuffer, char *buffer, int32_t size) {
    CLASS_CHECK_POINTER(printBuffer);
    memset(printBuffer, 0, sizeof(*printBuffer));
    // The memory stays the caller's. NULL is allowed and makes the buffer count instead of store.
    printBuffer->Buffer = buffer;
    printBuffer->Size = size;
    printBuffer->Class.Magic = STRINGPRINTBUFFER_MAGIC;
    return 1;
}

int String_WritePrintBuffer(void *context, const char *data, int32_t length, int32_t *written) {
    StringPrintBuffer *printBuffer = (StringPrintBuffer *)context;
    CLASS_CHECK(printBuffer, STRINGPRINTBUFFER_MAGIC);
    if (written)
        *written = 0;
    // Once a piece was cut, later ones are refused, so a short piece cannot land behind the gap.
    if (printBuffer->Overflow > 0)
        return 0;
    if (data == NULL)
        return 1;
    if (length == -1)
        length = String_Length(data);
    if (length <= 0)
        return 1;
    // Counting mode: the position advances without a copy and stops at INT32_MAX instead of
    // wrapping.
    if (printBuffer->Buffer == NULL) {
        int64_t position = (int64_t)printBuffer->Position + length;
        printBuffer->Position = position > INT32_MAX ? INT32_MAX : (int32_t)position;
        if (written)
            *written = length;
        return 1;
    }
    // ">=" keeps a byte for the NUL. With size 8 and position 5, three bytes do not fit: two are
    // stored, the position becomes 7 and the NUL goes there. Such a cut write still returns 1 and
    // reports the smaller count.
    if ((int64_t)printBuffer->Position + length >= printBuffer->Size) {
        printBuffer->Overflow = 1;
        length = printBuffer->Size - printBuffer->Position - 1;
        if (length < 1)
            return 0;
    }
    memcpy(printBuffer->Buffer + printBuffer->Position, data, (size_t)length);
    printBuffer->Position += length;
    if (written)
        *written = length;
    return 1;
}

int String_FinishPrintBuffer(StringPrintBuffer *printBuffer) {
    CLASS_CHECK(printBuffer, STRINGPRINTBUFFER_MAGIC);
    if (printBuffer->Buffer == NULL)
        return 1;
    // The position is at most Size - 1, so the NUL lies inside the buffer. Writing does not
    // terminate the text; this call does.
    if (printBuffer->Size > 0)
        printBuffer->Buffer[printBuffer->Position] = 0;
    return printBuffer->Overflow < 1;
}

int32_t String_PrintV(char *buffer, int32_t size, const char *format, va_list arguments) {
    CLASS_CHECK_POINTER(buffer);
    CLASS_CHECK_POINTER(format);
    if (size < 1)
        return 0;
    StringPrintBuffer printBuffer;
    String_InitPrintBuffer(&printBuffer, buffer, size);
    String_FormatToWriter(format, &printBuffer, String_WritePrintBuffer, arguments);
    String_FinishPrintBuffer(&printBuffer);
    if (printBuffer.Overflow > 0) {
        Debug_Print("\n\nERROR: The next string overran the print buffer!\nLINE: ");
        Debug_Print(format);
    }
    // The length actually stored, without the NUL, so at most size - 1 after an overrun.
    return printBuffer.Position;
}

int32_t String_Print(char *buffer, int32_t size, const char *format, ...) {
    va_list arguments;
    va_start(arguments, format);
    int32_t length = String_PrintV(buffer, size, format, arguments);
    va_end(arguments);
    return length;
}

int32_t String_AppendPrintV(char *buffer, int32_t size, const char *format, va_list arguments) {
    CLASS_CHECK_POINTER(buffer);
    CLASS_CHECK_POINTER(format);
    int32_t length = 0;
    while (length < size && buffer[length] != 0) length++;
    // No NUL within the size means there is no end to append to; the buffer is left as it is.
    if (length >= size)
        return 0;
    // The remaining size includes the old NUL, which the new text overwrites: "abc" in 16 bytes
    // leaves 13, that is 12 characters and a NUL. The result counts the added text, not the total.
    return String_PrintV(buffer + length, size - length, format, arguments);
}

int32_t String_AppendPrint(char *buffer, int32_t size, const char *format, ...) {
    va_list arguments;
    va_start(arguments, format);
    int32_t length = String_AppendPrintV(buffer, size, format, arguments);
    va_end(arguments);
    return length;
}

int32_t String_GetFormattedLengthV(const char *format, va_list arguments) {
    CLASS_CHECK_POINTER(format);
    StringPrintBuffer printBuffer;
    // A NULL buffer selects counting mode, so the size of 0 is not looked at and there is no text
    // to finish.
    String_InitPrintBuffer(&printBuffer, NULL, 0);
    String_FormatToWriter(format, &printBuffer, String_WritePrintBuffer, arguments);
    // Excludes the NUL, so a buffer for this text needs one byte more. The caller's list is still
    // unread and can go to String_PrintV next.
    return printBuffer.Position;
}

int32_t String_GetFormattedLength(const char *format, ...) {
    va_list arguments;
    va_start(arguments, format);
    int32_t length = String_GetFormattedLengthV(format, arguments);
    va_end(arguments);
    return length;
}
