// cmdline.cpp - keeps the command line, splits it into GlobalArgV and answers
// the option queries. The token scanner is a small state machine over the
// text; nothing here allocates except GlobalArgV (from the C heap, since the
// program's allocator is configured from options read here).
#include "core/cmdline.h"

#include "core/core.h"
#include "core/text.h"

#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

CmdLineArgV *GlobalArgV = NULL;
static char CmdLineText[CMDLINE_MAXLENGTH];

static inline int CmdLine_IsBlank(char c) {
    return (unsigned char)c <= 0x20;
}

// ---------------------------------------------------------------------------
// Token scanner

enum CmdLineScanState {
    CMDLINE_SCAN_BETWEEN,      // between tokens: blanks are skipped
    CMDLINE_SCAN_PLAIN,        // plain token: ends at a blank
    CMDLINE_SCAN_VALUESTART,   // right after "=" of a plain token
    CMDLINE_SCAN_QUOTEDVALUE,  // inside "..." after "=": ends after the closing quote
    CMDLINE_SCAN_QUOTEDTOKEN   // inside a token that began with a quote
};

struct CmdLineToken {
    const char *Start;
    const char *End;
    int Quoted;  // the token began with a quote (not part of Start..End)
};

// Scans the next token from *cursor (between tokens). 1 with the token and
// *cursor after the byte that ended it; 0 at the end of the text.
static int CmdLine_NextToken(const char **cursor, CmdLineToken *token) {
    CmdLineScanState state = CMDLINE_SCAN_BETWEEN;
    const char *p = *cursor;
    for (;;) {
        char c = *p;
        switch (state) {
            case CMDLINE_SCAN_BETWEEN:
                if (c == 0) {
                    *cursor = p;
                    return 0;
                }
                if (CmdLine_IsBlank(c)) {
                    p++;
                } else if (c == '"' && p[1] != '"') {
                    token->Start = ++p;
                    token->Quoted = 1;
                    state = CMDLINE_SCAN_QUOTEDTOKEN;
                } else {
                    token->Start = p;
                    token->Quoted = 0;
                    state = CMDLINE_SCAN_PLAIN;
                }
                break;
            case CMDLINE_SCAN_PLAIN:
            case CMDLINE_SCAN_VALUESTART:
                if (c == 0 || CmdLine_IsBlank(c)) {
                    token->End = p;
                    *cursor = c ? p + 1 : p;
                    return 1;
                }
                if (state == CMDLINE_SCAN_VALUESTART && c == '"' && p[1] != '"')
                    state = CMDLINE_SCAN_QUOTEDVALUE;
                else
                    state = c == '=' && state == CMDLINE_SCAN_PLAIN ? CMDLINE_SCAN_VALUESTART
                                                                    : CMDLINE_SCAN_PLAIN;
                p++;
                break;
            case CMDLINE_SCAN_QUOTEDVALUE:
            case CMDLINE_SCAN_QUOTEDTOKEN:
                if (c == 0) {
                    token->End = *cursor = p;
                    return 1;
                }
                if (c == '"' && p[1] == '"') {
                    p += 2;
                } else if (c == '"') {
                    token->End = state == CMDLINE_SCAN_QUOTEDVALUE ? p + 1 : p;
                    *cursor = p + 1;
                    return 1;
                } else {
                    p++;
                }
                break;
        }
    }
}

// Finds token index (< 0: none). count (may be NULL) receives the number of
// tokens: the whole text is scanned then.
static int CmdLine_Scan(const char *text, int32_t index, int32_t *count, CmdLineToken *found) {
    const char *cursor = text;
    CmdLineToken token;
    int32_t tokens = 0;
    int result = 0;
    while (CmdLine_NextToken(&cursor, &token)) {
        if (tokens == index) {
            *found = token;
            result = 1;
            if (count == NULL)
                return 1;
        }
        tokens++;
    }
    if (count)
        *count = tokens;
    return result;
}

int CmdLine_FindToken(const char *commandLine, int32_t index, int32_t *count, const char **start,
                      const char **end) {
    CLASS_CHECK_POINTER(commandLine);
    CLASS_CHECK_POINTER(start);
    CLASS_CHECK_POINTER(end);
    CmdLineToken token = {NULL, NULL, 0};
    int found = CmdLine_Scan(commandLine, index < 0 ? -2 : index, count, &token);
    *start = token.Start;
    *end = token.End;
    return found;
}

// Appends [start, end) to out at *length (bounded by max - 1): with
// skipOpening a leading quote is dropped and the copy stops at the next single
// quote; doubled quotes always give one.
static void CmdLine_AppendUnquoted(const char *start, const char *end, char *out, int32_t max,
                                   int32_t *length, int skipOpening) {
    const char *p = start;
    int quoted = 0;
    if (skipOpening && p < end && *p == '"') {
        quoted = 1;
        p++;
    }
    while (p < end) {
        char c = *p;
        if (c == '"') {
            if (p + 1 < end && p[1] == '"') {
                p += 2;
            } else {
                if (quoted)
                    break;
                p++;
            }
        } else {
            p++;
        }
        if (*length < max - 1)
            out[(*length)++] = c;
    }
    out[*length] = 0;
}

void CmdLine_UnquoteValue(const char *start, const char *end, char *out, int32_t max) {
    CLASS_CHECK_POINTER(start);
    CLASS_CHECK_POINTER(end);
    CLASS_CHECK_POINTER(out);
    if (max < 1)
        return;
    int32_t length = 0;
    CmdLine_AppendUnquoted(start, end, out, max, &length, 1);
}

// The "=" of a plain "--name=value" token, or NULL.
static const char *CmdLine_OptionEquals(const CmdLineToken *token) {
    if (token->Quoted || token->End - token->Start < 3)
        return NULL;
    if (token->Start[0] != '-' || token->Start[1] != '-')
        return NULL;
    for (const char *p = token->Start + 2; p < token->End; p++)
        if (*p == '=')
            return p;
    return NULL;
}

// A token as its argument: a quoted token has its doubled quotes made single;
// a plain "--name=value" token keeps the name and unquotes the value.
static void CmdLine_CopyToken(const CmdLineToken *token, char *out, int32_t max) {
    int32_t length = 0;
    const char *equals = CmdLine_OptionEquals(token);
    if (token->Quoted) {
        CmdLine_AppendUnquoted(token->Start, token->End, out, max, &length, 0);
    } else if (equals != NULL) {
        CmdLine_AppendUnquoted(token->Start, equals + 1, out, max, &length, 0);
        CmdLine_AppendUnquoted(equals + 1, token->End, out, max, &length, 1);
    } else {
        CmdLine_AppendUnquoted(token->Start, token->End, out, max, &length, 1);
    }
}

void CmdLine_GetToken(const char *commandLine, int32_t index, char *out, int32_t max) {
    CLASS_CHECK_POINTER(commandLine);
    CLASS_CHECK_POINTER(out);
    if (max < 1)
        return;
    out[0] = 0;
    CmdLineToken token;
    if (index < 0 || !CmdLine_Scan(commandLine, index, NULL, &token))
        return;
    CmdLine_CopyToken(&token, out, max);
}

int CmdLine_GetTokenCount(const char *commandLine, int32_t *count) {
    CLASS_CHECK_POINTER(commandLine);
    CLASS_CHECK_POINTER(count);
    CmdLineToken token;
    CmdLine_Scan(commandLine, -1, count, &token);
    return *count != 0;
}

int CmdLine_GetArguments(const char *commandLine, const char **start) {
    CLASS_CHECK_POINTER(commandLine);
    CLASS_CHECK_POINTER(start);
    CmdLineToken token;
    *start = NULL;
    if (!CmdLine_Scan(commandLine, 1, NULL, &token))
        return 0;
    *start = token.Quoted ? token.Start - 1 : token.Start;
    return 1;
}

// "--" and the name (ASCII case ignored) at the start of [start, end); returns
// the byte after the name or NULL.
static const char *CmdLine_MatchName(const char *start, const char *end, const char *name) {
    int32_t nameLength = String_Length(name);
    if (end - start < nameLength + 2 || start[0] != '-' || start[1] != '-')
        return NULL;
    if (!String_EqualsNoCaseN(start + 2, name, nameLength))
        return NULL;
    return start + 2 + nameLength;
}

// Presence is judged per token, unquoted, so that "--debug" written inside the
// value of another option never switches on debug (a quoted value is outside
// text, e.g. a title passed by a caller).
int CmdLine_HasOption(const char *commandLine, const char *name) {
    CLASS_CHECK_POINTER(commandLine);
    CLASS_CHECK_POINTER(name);
    int32_t nameLength = String_Length(name);
    char value[CMDLINE_MAXLENGTH];
    CmdLineToken token;
    for (const char *cursor = commandLine; CmdLine_NextToken(&cursor, &token);) {
        if (token.End - token.Start < nameLength + 2)
            continue;
        CmdLine_CopyToken(&token, value, sizeof(value));
        if (value[0] == '-' && value[1] == '-' && String_EqualsNoCase(value + 2, name))
            return 1;
    }
    return 0;
}

int CmdLine_GetOptionValue(const char *commandLine, const char *name, char *out, int32_t max) {
    CLASS_CHECK_POINTER(commandLine);
    CLASS_CHECK_POINTER(name);
    CLASS_CHECK_POINTER(out);
    if (max >= 1)
        out[0] = 0;
    CmdLineToken token;
    for (const char *cursor = commandLine; CmdLine_NextToken(&cursor, &token);) {
        const char *after = CmdLine_MatchName(token.Start, token.End, name);
        if (after == NULL || *after != '=' || after >= token.End)
            continue;
        if (max >= 1) {
            int32_t length = 0;
            CmdLine_AppendUnquoted(after + 1, token.End, out, max, &length, !token.Quoted);
        }
        return 1;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Joining argv

struct CmdLineWriter {
    char *Out;
    int32_t Size;
    int32_t Length;
    int Fits;
};

static void CmdLine_Put(CmdLineWriter *writer, char c) {
    if (writer->Length < writer->Size - 1)
        writer->Out[writer->Length++] = c;
    else
        writer->Fits = 0;
}

static void CmdLine_PutRange(CmdLineWriter *writer, const char *text, int32_t length) {
    for (int32_t i = 0; i < length; i++) CmdLine_Put(writer, text[i]);
}

static void CmdLine_PutQuoted(CmdLineWriter *writer, const char *text) {
    CmdLine_Put(writer, '"');
    for (; *text; text++) {
        CmdLine_Put(writer, *text);
        if (*text == '"')
            CmdLine_Put(writer, '"');
    }
    CmdLine_Put(writer, '"');
}

// 1 when text needs no quotes: not empty, no blank or control byte, no quote.
static int CmdLine_IsPlain(const char *text) {
    if (*text == 0)
        return 0;
    for (; *text; text++)
        if (CmdLine_IsBlank(*text) || *text == '"')
            return 0;
    return 1;
}

// A text that begins with a quote can only be written as "" + doubled text,
// which the scanner reads as a plain token: it must hold no blank (a blank
// ends a plain token) and must not end in "=" (the closing quote would then
// open a quoted value).
static int CmdLine_IsWritable(const char *text) {
    if (text[0] != '"')
        return 1;
    int32_t length = String_Length(text);
    for (int32_t i = 0; i < length; i++)
        if (CmdLine_IsBlank(text[i]))
            return 0;
    return text[length - 1] != '=';
}

int CmdLine_JoinArguments(int32_t argc, const char *const *argv, char *out, int32_t size) {
    CLASS_CHECK_POINTER(argv);
    CLASS_CHECK_POINTER(out);
    if (size < 1)
        return 0;
    CmdLineWriter writer = {out, size, 0, 1};
    int exact = 1;
    for (int32_t i = 0; i < argc; i++) {
        const char *argument = argv[i];
        CLASS_CHECK_POINTER(argument);
        if (i > 0)
            CmdLine_Put(&writer, ' ');
        // "--name=value" with a plain name: only the value is quoted.
        const char *equals = NULL;
        if (argument[0] == '-' && argument[1] == '-') {
            for (const char *p = argument + 2; *p && !equals; p++) {
                if (*p == '=')
                    equals = p;
                if (CmdLine_IsBlank(*p) || *p == '"')
                    break;
            }
        }
        const char *text = equals ? equals + 1 : argument;
        if (equals)
            CmdLine_PutRange(&writer, argument, (int32_t)(text - argument));
        if (equals && *text == 0)
            continue;  // "--name=": an empty value
        if (CmdLine_IsPlain(text))
            CmdLine_PutRange(&writer, text, String_Length(text));
        else
            CmdLine_PutQuoted(&writer, text);
        if (!CmdLine_IsWritable(text))
            exact = 0;
    }
    out[writer.Length] = 0;
    return writer.Fits && exact;
}

// ---------------------------------------------------------------------------
// Kept line and argument vector

void CmdLine_Get(char *out, int32_t size) {
    CLASS_CHECK_POINTER(out);
    String_Copy(out, CmdLineText, size < CMDLINE_MAXLENGTH ? size : CMDLINE_MAXLENGTH);
}

// Stores a finished argument as values[index] (nothing when only counting).
static void CmdLine_KeepArgument(char **values, int32_t index, char *argument, int32_t length) {
    if (values == NULL)
        return;
    argument[length] = 0;
    values[index] = (char *)malloc((size_t)length + 1);
    if (values[index])
        memcpy(values[index], argument, (size_t)length + 1);
}

// Splits text the way the C run-time splits a command line: quotes group and
// are dropped, a quote inside quotes ends the argument (also an empty one), a
// backslash makes the next byte literal outside quotes and stays itself.
// Counts when values is NULL.
static int32_t CmdLine_SplitArguments(const char *text, char **values) {
    char argument[8192];
    int32_t count = 0, length = 0;
    int inQuotes = 0, afterBackslash = 0;
    for (const char *p = text; *p; p++) {
        char c = *p;
        int finish = 0;
        if (inQuotes || afterBackslash) {
            if (c == '"' && inQuotes) {
                inQuotes = 0;
                finish = 1;
            } else if (length < (int32_t)sizeof(argument) - 1) {
                argument[length++] = c;
            }
        } else if (c == '"') {
            inQuotes = 1;
        } else if (c == '\t' || c == '\n' || c == '\r' || c == ' ') {
            finish = length > 0;
        } else if (length < (int32_t)sizeof(argument) - 1) {
            argument[length++] = c;
        }
        afterBackslash = c == '\\';
        if (finish) {
            CmdLine_KeepArgument(values, count++, argument, length);
            length = 0;
        }
    }
    if (length > 0)
        CmdLine_KeepArgument(values, count++, argument, length);
    return count;
}

void CmdLine_InitUtf8(const char *commandLine) {
    CLASS_CHECK_POINTER(commandLine);
    CORE_ASSERT(GlobalArgV == NULL, "Command line already initialized");
    String_Copy(CmdLineText, commandLine, CMDLINE_MAXLENGTH);
    CmdLineArgV *argV = (CmdLineArgV *)calloc(1, sizeof(CmdLineArgV));
    int32_t count = CmdLine_SplitArguments(CmdLineText, NULL);
    char **values = (char **)calloc((size_t)count + 1, sizeof(char *));
    CORE_ASSERT(argV != NULL && values != NULL, "Out of memory for the command line");
    CmdLine_SplitArguments(CmdLineText, values);
    for (int32_t i = 0; i < count; i++)
        CORE_ASSERT(values[i] != NULL, "Out of memory for the command line");
    argV->Count = count;
    argV->Values = values;
    GlobalArgV = argV;
}

// Formats without the overrun log line: a command line cut at 4095 bytes is
// expected, not a fault.
static void CmdLine_FormatQuietly(char *out, int32_t size, const char *format, ...) {
    va_list arguments;
    va_start(arguments, format);
    StringPrintBuffer printBuffer;
    String_InitPrintBuffer(&printBuffer, out, size);
    String_FormatToWriter(format, &printBuffer, String_WritePrintBuffer, arguments);
    String_FinishPrintBuffer(&printBuffer);
    va_end(arguments);
}

void CmdLine_Init(const uint16_t *wideCommandLine) {
    CLASS_CHECK_POINTER(wideCommandLine);
    char line[CMDLINE_MAXLENGTH];
    CmdLine_FormatQuietly(line, sizeof(line), "%ls", wideCommandLine);
    CmdLine_InitUtf8(line);
}

void CmdLine_Deinit(void) {
    CORE_ASSERT(GlobalArgV != NULL, "Command line not initialized");
    for (int32_t i = 0; i < GlobalArgV->Count; i++) free(GlobalArgV->Values[i]);
    free(GlobalArgV->Values);
    free(GlobalArgV);
    GlobalArgV = NULL;
}
