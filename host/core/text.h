// text.h - the program's own formatter and its narrow (UTF-8) string library.
//
// Every formatted text of the program goes through String_FormatToWriter; the
// run-time library's printf family is never used. The engine knows the usual
// conversions plus "%js" (JSON-escaped string), "%ipv4"/"%v" (IPv4 address),
// "%r" (ordinal), "%S"/"%C" (upper-cased) and UTF-16/UTF-32 string arguments.
//
// Argument sizes (-Wformat cannot check these, so keep to them):
//   32-bit int32_t/uint32_t: %d %i %u %x %X %o %c %r ("l" changes nothing)
//   64-bit int64_t/uint64_t: %lld %llu %llx or %I64d ... (never long/size_t)
//   pointers: %p prints the whole pointer in upper-case hexadecimal
//   doubles: %f %e %E %g %G (default precision 12, no locale)
//   UTF-16 text (const uint16_t *): %ls %ws or %!s; UTF-32 text: %#s
//
// Strings are NUL-terminated byte texts; capacities (size, max) count bytes
// and include the terminator, lengths never do. Results of the TRUE/FALSE kind
// are 1 and 0. Case operations are ASCII only. Unless a function says
// otherwise a NULL pointer argument is a fatal "Pointer is NULL".
// Threads: every function is safe on any thread for texts the caller owns.
#pragma once

#include <stdarg.h>
#include <stdint.h>

#include "core/core.h"

// ---------------------------------------------------------------------------
// Formatter

// Output callback of the engine: takes length bytes of data (-1: up to the
// NUL), stores the bytes taken in *written and returns 1 to go on. The engine
// always passes an explicit length and ignores the result.
typedef int (*StringWriteFunction)(void *context, const char *data, int32_t length,
                                   int32_t *written);

#define STRINGPRINTBUFFER_MAGIC 0x19ee5213u

// Bounded writer of the String_Print family: a short-lived value on the
// caller's stack. Output is cut at Size - 1 bytes so the terminator fits.
struct StringPrintBuffer {
    ClassHeader Class;  // only Magic is set
    char *Buffer;       // destination; NULL only counts
    int32_t Position;   // bytes produced so far
    int32_t Size;       // capacity of Buffer, terminator included
    int32_t Overflow;   // 1 once a write did not fit
};

#define STRINGFORMAT_FLAGSIGNED 0x02  // integer argument is signed
#define STRINGFORMAT_FLAGSTRING 0x04  // precision limits a length; not clamped

#define STRINGFORMAT_TYPEUNKNOWN 0
#define STRINGFORMAT_TYPEINTEGER 1
#define STRINGFORMAT_TYPEFIXED 2
#define STRINGFORMAT_TYPEEXPONENT 3
#define STRINGFORMAT_TYPEGENERIC 4
#define STRINGFORMAT_TYPESTRING 5
#define STRINGFORMAT_TYPEJSONSTRING 6
#define STRINGFORMAT_TYPEPERCENT 7
#define STRINGFORMAT_TYPECHAR 8
#define STRINGFORMAT_TYPEPOINTER 9
#define STRINGFORMAT_TYPEORDINAL 10
#define STRINGFORMAT_TYPEIPV4 11

// One row of the conversion table.
struct StringFormatInfo {
    char Char;       // conversion character
    uint8_t Base;    // 8, 10 or 16 for integers
    uint8_t Flags;   // STRINGFORMAT_FLAG*
    uint8_t Type;    // STRINGFORMAT_TYPE*
    uint8_t Extra;   // digit set / exponent letter offset, or 1 = upper-case
    uint8_t Prefix;  // under #: 1 "0x", 2 "0", 4 "0X"
};

// Formats into writeFunction (NULL: walks the format, writes nothing). Returns
// 1 when the whole format was processed, 0 when it stopped at an unknown
// conversion character (what came before stays written). The caller's list
// is copied, never walked itself.
int String_FormatToWriter(const char *format, void *context, StringWriteFunction writeFunction,
                          va_list arguments);

int String_InitPrintBuffer(StringPrintBuffer *printBuffer, char *buffer, int32_t size);
// The StringWriteFunction of a StringPrintBuffer (context is the buffer).
int String_WritePrintBuffer(void *context, const char *data, int32_t length, int32_t *written);
// Terminates Buffer; 1 when nothing was cut (or the buffer only counts).
int String_FinishPrintBuffer(StringPrintBuffer *printBuffer);

// Format into buffer (capacity size); always terminated when size >= 1.
// Returns the bytes written, terminator excluded. A cut text logs an overrun
// message naming the format. A size below 1 writes nothing and returns 0.
int32_t String_PrintV(char *buffer, int32_t size, const char *format, va_list arguments);
int32_t String_Print(char *buffer, int32_t size, const char *format, ...);
// Appends behind the text already in buffer; size is the whole capacity.
// Returns the bytes appended.
int32_t String_AppendPrintV(char *buffer, int32_t size, const char *format, va_list arguments);
int32_t String_AppendPrint(char *buffer, int32_t size, const char *format, ...);
// Length the formatted text would have.
int32_t String_GetFormattedLengthV(const char *format, va_list arguments);
int32_t String_GetFormattedLength(const char *format, ...);

// ---------------------------------------------------------------------------
// Length and bounded copy

int32_t String_Length(const char *text);
// Copies at most size - 1 bytes and terminates (size >= 1); returns the bytes
// copied. A size below 1 writes nothing and returns 0. A longer source is cut.
int32_t String_Copy(char *destination, const char *source, int32_t size);
// Makes a growing heap block of *capacity bytes, whose first length bytes are
// kept, hold at least length + need bytes (text may be NULL with capacity 0).
// It grows to twice what it must hold, so a long text is copied a few times
// only. 0, with the block unchanged, when that would pass INT32_MAX - 1.
int32_t String_Reserve(char **text, int32_t *capacity, int32_t length, int32_t need);
// Copies behind the buffer's text; size is the whole capacity. Returns the
// bytes appended (0 when full).
int32_t String_Append(char *buffer, const char *text, int32_t size);
// Unbounded copy: the caller guarantees room for the source and its NUL.
int32_t String_CopyAll(char *destination, const char *source);

// ---------------------------------------------------------------------------
// Hexadecimal

// The value of one hex digit (either case), or -1. c is a byte or a UTF-16 or
// UTF-32 unit, so a wide unit is never cut to a digit's low byte.
int String_HexDigitValue(uint32_t c);
// Two upper-case digits per byte, terminated. 1 when every byte fit (a
// capacity of 2n + 1 holds n bytes). Bytes to encode with max < 3 is fatal.
int String_EncodeHex(const void *data, int32_t length, char *out, int32_t max);
// Optional 0x/0X, then digit pairs (either case) into out until a non-hex
// pair, fewer than two characters left, or max bytes. Terminated when room is
// left. length < 0 means up to the NUL. count may be NULL. 1 only when the
// whole text was used.
int String_DecodeHexLength(const char *text, int32_t length, void *out, int32_t max,
                           int32_t *count);
#define STRING_DECODEHEX_MAX 8192
// The same over the whole text into out of STRING_DECODEHEX_MAX bytes.
int String_DecodeHex(const char *text, void *out);

// ---------------------------------------------------------------------------
// Numbers (malformed input yields the documented value, never an error)

// Needs 0x/0X, then hex digits up to the first other character (64 bits,
// wrapping). value is 0 first. 0 when the prefix is missing.
int String_ParseHex64(const char *text, uint64_t *value);
// NULL and a leading "-" give 0; "+" is skipped; 0x is hexadecimal.
uint64_t String_ParseUInt64(const char *text);
uint32_t String_ParseUInt32(const char *text);
// The general text-to-integer reader: sign, then 0x hex (sign not applied:
// "-0x10" is 16) or decimal digits up to the first other character.
int64_t String_ParseInt64(const char *text);
int64_t String_ParseInt(const char *text);
// "-" is read, "+" is not ("+1" is 0.0); 0x reads a hex integer without sign;
// digits with points (the last point counts: "1.2.3" is 12.3), then e/E.
double String_ParseDouble(const char *text);
// 1 when, after an optional "-", the text is empty or only digits and points.
int String_IsNumeric(const char *text);
// "1" "TRUE" "YES" "ON" -> 1, "0" "FALSE" "NO" "OFF" -> 0 (any case, first 9
// characters). An empty text gives defaultValue and 1; anything else gives
// defaultValue and 0.
int String_ParseBool(const char *text, int32_t *value, int32_t defaultValue);

// ---------------------------------------------------------------------------
// IPv4 addresses; *address holds the four bytes in network order.

// "a.b.c.d" or "a.b.c.d:port"; "::1" is 127.0.0.1. port may be NULL.
int String_ParseIPv4(const char *text, uint32_t *address, int32_t *port);
#define STRING_IPV4_SIZE 32
// Prints "%ipv4" into out of STRING_IPV4_SIZE bytes.
int String_PrintIPv4(const uint32_t *address, char *out);

// ---------------------------------------------------------------------------
// Case, GUID and random texts

int String_ToUpper(char *text);
int String_ToLower(char *text);
// 32 lower-case hexadecimal digits of a new random GUID (the instance id form).
#define STRING_GUID_SIZE 40
int String_GenerateGuid(char *out, int32_t size);
// size - 1 random characters from a, c, e ... y, B, D ... Z, 1 ... 9.
// 0 when no random bytes could be had (out is then empty).
int String_GenerateRandom(char *out, int32_t size);

// ---------------------------------------------------------------------------
// In-place editing (1 unless said)

int String_TrimLeftSpaces(char *text);
int String_TrimRightSpaces(char *text);
int String_TrimSpaces(char *text);
int String_TrimLeftChars(char *text, const char *characters);
int String_TrimRightChars(char *text, const char *characters);
int String_TrimChars(char *text, const char *characters);
int String_TrimWhitespace(char *text);  // "\t\r\n "
int32_t String_CountChar(const char *text, char character);
// Drops each quotation mark and keeps the byte after it ("" leaves one ").
int String_RemoveQuotes(char *text);
// Drops the first count bytes; 0 when count exceeds the length.
int String_RemoveStart(char *text, int32_t count);
// Moves the text right by count and fills the gap with blanks; 0 (unchanged)
// when length + count + 1 exceeds size.
int String_InsertSpaces(char *text, int32_t size, int32_t count);
int String_ReplaceChar(char from, char to, char *text);
// Replaces every (case-sensitive) occurrence of find, never searching a
// replacement again. 0 for an empty find or buffer, or when a replacement did
// not fit (those already made stay). count (may be NULL) gets the number made.
int String_ReplaceEx(const char *find, const char *replacement, char *buffer, int32_t size,
                     int32_t *count);
int String_Replace(const char *find, const char *replacement, char *buffer, int32_t size);

// ---------------------------------------------------------------------------
// Comparison (unsigned byte order; 1 means equal or matching)

// order (may be NULL) gets -1, 0 or 1; a shorter text orders first.
int String_Compare(const char *a, const char *b, int32_t *order);
int String_CompareNoCase(const char *a, const char *b, int32_t *order);
int String_Equals(const char *a, const char *b);
int String_EqualsNoCase(const char *a, const char *b);
// The first count bytes equal, or both texts ended equal before; 1 for count < 1.
int String_EqualsN(const char *a, const char *b, int32_t count);
int String_EqualsNoCaseN(const char *a, const char *b, int32_t count);
// Case-insensitive equality ignoring every byte of skipCharacters.
int String_EqualsSkippingChars(const char *a, const char *b, const char *skipCharacters);
int String_StartsWith(const char *text, const char *prefix);
int String_StartsWithNoCase(const char *text, const char *prefix);
// 1 when text ends with suffix; 0 when the suffix is longer than the text.
int String_EndsWith(const char *text, const char *suffix);
int String_EndsWithNoCase(const char *text, const char *suffix);

// ---------------------------------------------------------------------------
// Search: positions point into text; position may be NULL.

int String_FindChar(const char *text, char character, const char **position);
int String_FindAnyChar(const char *text, const char *characters, const char **position);
int String_FindLastChar(const char *text, char character, const char **position);
// Last ".", "[" or "\" (the separators of dictionary paths).
int String_FindLastKeySeparator(const char *text, const char **position);
// An empty text finds nothing; an empty part is found at the start.
int String_Find(const char *text, const char *part, const char **position);
int String_FindNoCase(const char *text, const char *part, const char **position);
// Last occurrence; an empty part is found at the terminator.
int String_FindLast(const char *text, const char *part, const char **position);
int String_ContainsChar(const char *text, char character);
int String_Contains(const char *text, const char *part);
int String_ContainsNoCase(const char *text, const char *part);

// ---------------------------------------------------------------------------
// Fields, lines and patterns

// Field index (from 0) of text split at separator; blanks and control bytes
// after a separator and at the field's end are dropped. 1 when the field
// exists and fit in out (max bytes); 0 past the last field, for an empty text
// or when the field was cut.
int String_GetField(const char *text, char separator, int32_t index, char *out, int32_t max);
#define STRING_READLINE_SIZE 78
// Copies data into out (STRING_READLINE_SIZE bytes; up to 77 bytes are kept and
// terminated) until a pair of CR/LF bytes, which is consumed but not copied.
// consumed (may be NULL) gets the bytes used. 1 when a pair ended the line, 0
// when the data ended first (all consumed).
int String_ReadLine(const char *data, int32_t length, char *out, int32_t *consumed);
// "*" matches any run of bytes; there is no single-byte wildcard. The pattern
// ends at its NUL or at terminator (0: none). A text that ends while the
// pattern stands at a "*" matches (so "a" matches "a*b").
int String_MatchPatternEx(const char *text, const char *pattern, char terminator, int ignoreCase);
int String_MatchPattern(const char *text, const char *pattern);
int String_MatchPatternNoCase(const char *text, const char *pattern);
// patterns separated by ";" (blanks after it skipped), case-insensitive; the
// list "*" matches everything.
int String_MatchPatternListNoCase(const char *text, const char *patterns);
int String_MatchPatternList(const char *text, const char *patterns);

// ---------------------------------------------------------------------------
// Versions "a.b.c.d" (points or commas); out-parameters may be NULL.

int String_PrintVersion(char *out, int32_t size, int32_t a, int32_t b, int32_t c, int32_t d);
// 1 when the first three parts hold only digits; 0 for an empty text.
int String_ParseVersion(const char *text, int32_t *a, int32_t *b, int32_t *c, int32_t *d);
// order 1 when a is newer, -1 when b is, 0 when equal; 0 when either fails.
int String_CompareVersion(const char *a, const char *b, int32_t *order);
