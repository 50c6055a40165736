// macro.cpp - the expansion engine and the built-in macro names.
//
// The engine works on a heap copy of the text and writes it back only when
// everything fitted, so a failure never leaves a half-expanded text. Nested
// macros recurse with a depth count; the name and value areas are shared by
// all levels (an outer level only uses them after its inner levels are
// done), so a level costs a few words of stack, not 16 KiB.
#include "core/macro.h"

#include <string.h>

#include "core/base64.h"
#include "core/cmdline.h"
#include "core/datetime.h"
#include "core/core.h"
#include "core/system.h"
#include "core/text.h"
#include "core/url.h"

// Replaces {Name} and {Name:argument} in texts and dictionaries with their values. String_Expand
// scans a work copy from left to right; Macro_ExpandAt settles the inner braces first, then asks
// the built-in table through String_ExpandMacro and after that the caller's Resolver. A changed
// place is scanned again, so values may hold macros, and a repeat count stops values that go round
// in circles. Names about the system call function pointers installed with String_SetMacroFacts;
// without them those names give an empty value, a default or no answer.
struct ExpandState {
    char *Name;   // STRING_EXPAND_SIZE bytes
    char *Value;  // STRING_EXPAND_SIZE bytes
    void *Context;
    StringMacroResolver Resolver;
};

// Plain ASCII ranges, so the locale does not change what counts as a macro.
static int Macro_IsAlnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// A brace followed by anything but a letter or digit is ordinary text, so "{ a }", "{}" and a
// brace before a quote are left alone.
static int Macro_IsStart(const char *text) {
    return text[0] == '{' && Macro_IsAlnum(text[1]);
}

// The answer counts from the start of text, not from the place where the search began.
static int32_t Macro_FindClose(const char *text, int32_t from) {
    const char *close = strchr(text + from, '}');
    return close != NULL ? (int32_t)(close - text) : -1;
}

static int32_t Macro_Length(const char *text) {
    return (int32_t)strlen(text);
}

// A saved copy of the span a call may rewrite; comparing it afterwards tells
// whether the text there changed.
static char *Macro_SaveSpan(const char *text, int32_t from, int32_t count) {
    // The copy belongs to the caller. It is freed by Macro_SpanChanged or, when the expansion
    // failed, by the caller itself.
    char *copy = (char *)Memory_Alloc(count, MEMORY_HEAP, __FILE__, __LINE__);
    memcpy(copy, text + from, (size_t)count);
    return copy;
}

// Compares and also frees the saved copy, so it may be called once per copy. A value equal to the
// macro's own text counts as unchanged, which keeps a macro that yields itself from being expanded
// over and over.
static int Macro_SpanChanged(const char *text, int32_t from, char *saved, int32_t count) {
    int changed = memcmp(text + from, saved, (size_t)count) != 0;
    Memory_Free(saved, count, MEMORY_HEAP, __FILE__, __LINE__);
    return changed;
}

// Counts expansions that changed the text at one position; 0 once the
// limit is reached (a value that keeps producing macros there, A -> {B} and
// B -> {A}).
static int Macro_CountRepeat(int32_t position, int32_t *at, int32_t *count) {
    // A change at another position starts the count anew, so a long text with many macros does not
    // run into the limit; only one place that keeps changing does.
    if (position != *at) {
        *at = position;
        *count = 0;
    }
    if (++*count >= STRING_EXPAND_MAX_REPEAT) {
        Debug_Printf("String expansion does not settle at %d [%d expansions]\n", position, *count);
        return 0;
    }
    return 1;
}

// Expands the macro at position. *end receives the offset of its closing
// brace when it stays as written (-1 without one).
static int Macro_ExpandAt(ExpandState *state, char *buffer, int32_t size, int32_t position,
                          int32_t depth, int32_t *end) {
    *end = -1;
    // Callers start at depth 1 and each inner macro adds one. The limit bounds the stack, and
    // reaching it fails the whole expansion.
    if (depth > STRING_EXPAND_MAX_DEPTH) {
        Debug_Printf("String expansion nests too deeply [%d > %d]\n", depth,
                     STRING_EXPAND_MAX_DEPTH);
        return 0;
    }
    // Without a closing brace there is no macro, which is no failure: the text stays and the end
    // stays -1.
    int32_t close = Macro_FindClose(buffer, position + 1);
    if (close < 0)
        return 1;

    // Inner macros first. One that stays as written becomes part of this
    // name, and this macro then ends at the next "}" after it.
    int32_t scan = position + 1, repeatAt = -1, repeats = 0;
    // In "{Copy:{Upper:a}}" the first "}" belongs to the inner macro. That one becomes "A", the
    // closing brace is then looked up again in "{Copy:A}", and the name read at the end is
    // "Copy:A".
    for (;;) {
        int32_t inner = -1;
        for (int32_t i = scan; i < close; i++) {
            if (Macro_IsStart(buffer + i)) {
                inner = i;
                break;
            }
        }
        if (inner < 0)
            break;
        int32_t count = close - inner + 1;
        char *saved = Macro_SaveSpan(buffer, inner, count);
        int32_t innerEnd = -1;
        if (!Macro_ExpandAt(state, buffer, size, inner, depth + 1, &innerEnd)) {
            Memory_Free(saved, count, MEMORY_HEAP, __FILE__, __LINE__);
            return 0;
        }
        if (Macro_SpanChanged(buffer, inner, saved, count)) {
            // The saved copy is already freed here, so this return needs no clean-up.
            if (!Macro_CountRepeat(inner, &repeatAt, &repeats))
                return 0;
            close = Macro_FindClose(buffer, inner);
            if (close < 0)
                return 1;
            // Starts again at the same place, because the inserted value may itself begin with a
            // macro.
            scan = inner;
        } else {
            if (innerEnd < 0)
                return 1;
            // Steps over an inner macro that stayed as written. In "{Copy:{nope}}" the outer name
            // becomes "Copy:{nope}", with the inner braces inside it.
            scan = innerEnd + 1;
            close = Macro_FindClose(buffer, innerEnd + 1);
            if (close < 0)
                return 1;
        }
    }

    int32_t nameLength = close - position - 1;
    if (nameLength > STRING_EXPAND_SIZE - 1) {
        *end = close;  // longer than any name: ordinary text
        return 1;
    }
    // The shared name area may be filled only now, after the inner levels, which use it for their
    // own names.
    memcpy(state->Name, buffer + position + 1, (size_t)nameLength);
    state->Name[nameLength] = 0;
    state->Value[0] = 0;
    // The whole work text goes along for the names that quote it, such as This.
    int answer = String_ExpandMacro(buffer, state->Name, state->Value);
    // The resolver is asked for unknown names and also when a built-in name had no answer. The
    // value is emptied first, since a handler may have left something in it.
    if (answer != 1 && state->Resolver != NULL) {
        state->Value[0] = 0;
        answer = state->Resolver(state->Context, state->Name, state->Value, STRING_EXPAND_SIZE);
        state->Value[STRING_EXPAND_SIZE - 1] = 0;  // a careless resolver stays inside
    }
    if (answer != 1) {
        *end = close;
        return 1;
    }

    int32_t valueLength = Macro_Length(state->Value);
    int32_t length = Macro_Length(buffer);
    int32_t macroLength = close - position + 1;
    int32_t room = size - 1 - (length - macroLength) - position;
    if (valueLength > room) {
        Debug_Printf("String expansion failed for %s [%d > %d]\n", state->Name, valueLength, room);
        return 0;
    }
    // The rest of the text moves first, or a longer value would overwrite it. The count includes
    // the terminator: in "{A}x" the brace is at 2 and the length is 4, so two bytes move.
    memmove(buffer + position + valueLength, buffer + close + 1, (size_t)(length - close));
    memcpy(buffer + position, state->Value, (size_t)valueLength);
    return 1;
}

// Allocates the two areas used by every depth of one expansion. Each call needs a matching
// Macro_EndState.
static void Macro_BeginState(ExpandState *state, void *context, StringMacroResolver resolver) {
    state->Name = (char *)Memory_Alloc(STRING_EXPAND_SIZE, MEMORY_HEAP, __FILE__, __LINE__);
    state->Value = (char *)Memory_Alloc(STRING_EXPAND_SIZE, MEMORY_HEAP, __FILE__, __LINE__);
    state->Context = context;
    state->Resolver = resolver;
}

static void Macro_EndState(ExpandState *state) {
    Memory_Free(state->Name, STRING_EXPAND_SIZE, MEMORY_HEAP, __FILE__, __LINE__);
    Memory_Free(state->Value, STRING_EXPAND_SIZE, MEMORY_HEAP, __FILE__, __LINE__);
}

// The caller's text length, or -1 when it has no terminator inside size.
static int32_t Macro_TextLength(const char *buffer, int32_t size) {
    // Looks no further than size bytes, so a text without a terminator is noticed without reading
    // past the buffer.
    const char *nul = (const char *)memchr(buffer, 0, (size_t)size);
    return nul != NULL ? (int32_t)(nul - buffer) : -1;
}

// Expands macros until none is left that changes. It answers 0 when the text is too long, nests
// too deeply, does not settle or does not fit, and the caller's buffer then holds what it held
// before.
int String_Expand(char *buffer, int32_t size, void *context, StringMacroResolver resolver) {
    CLASS_CHECK_POINTER(buffer);
    if (size < 1)
        return 0;
    int32_t length = Macro_TextLength(buffer, size);
    if (length < 0 || length > STRING_EXPAND_SIZE - 1) {
        Debug_Printf("String expansion failed for a text of %d bytes [> %d]\n",
                     length < 0 ? size : length, STRING_EXPAND_SIZE - 1);
        return 0;
    }
    // Most of the work is skipped for a text without a brace, including the three allocations.
    if (memchr(buffer, '{', (size_t)length) == NULL)
        return 1;

    // The work area has its full size whatever the caller's buffer holds, so a text may grow
    // beyond that buffer on the way as long as the final result fits.
    char *work = (char *)Memory_Alloc(STRING_EXPAND_SIZE, MEMORY_HEAP, __FILE__, __LINE__);
    memcpy(work, buffer, (size_t)length + 1);
    ExpandState state;
    Macro_BeginState(&state, context, resolver);
    int ok = 1;
    int32_t position = 0, repeatAt = -1, repeats = 0;
    for (;;) {
        const char *brace = strchr(work + position, '{');
        if (brace == NULL)
            break;
        int32_t at = (int32_t)(brace - work);
        if (!Macro_IsStart(brace)) {
            position = at + 1;
            continue;
        }
        int32_t close = Macro_FindClose(work, at + 1);
        // With no "}" to the right of this brace, no later macro can be closed either, so the scan
        // ends.
        if (close < 0)
            break;
        int32_t count = close - at + 1;
        char *saved = Macro_SaveSpan(work, at, count);
        int32_t end = -1;
        if (!Macro_ExpandAt(&state, work, STRING_EXPAND_SIZE, at, 1, &end)) {
            Memory_Free(saved, count, MEMORY_HEAP, __FILE__, __LINE__);
            ok = 0;
            break;
        }
        // Compares the span instead of trusting the answer, since Macro_ExpandAt answers 1 both
        // for a replaced macro and for one left as written.
        if (Macro_SpanChanged(work, at, saved, count)) {
            // The value may hold macros of its own: look here again.
            if (!Macro_CountRepeat(at, &repeatAt, &repeats)) {
                ok = 0;
                break;
            }
            position = at;
        } else {
            // Goes on behind the macro that stayed. Its own end is used when known, because with
            // unresolved inner macros it lies beyond the first closing brace.
            position = (end >= 0 ? end : close) + 1;
        }
    }
    if (ok) {
        int32_t result = Macro_Length(work);
        // Measured only here, against the caller's size with one byte left for the terminator.
        if (result > size - 1) {
            Debug_Printf("String expansion failed for a result of %d bytes [> %d]\n", result,
                         size - 1);
            ok = 0;
        } else {
            memcpy(buffer, work, (size_t)result + 1);
        }
    }
    Macro_EndState(&state);
    Memory_Free(work, STRING_EXPAND_SIZE, MEMORY_HEAP, __FILE__, __LINE__);
    return ok;
}

// Expands the one macro at position, its inner macros included, and does not look at the value
// again. A caller can thus step through a text and decide for itself whether to go on.
int String_ExpandNextMacro(char *buffer, int32_t size, int32_t position, void *context,
                           StringMacroResolver resolver) {
    CLASS_CHECK_POINTER(buffer);
    if (size < 1)
        return 0;
    int32_t length = Macro_TextLength(buffer, size);
    if (length < 0)
        return 0;
    // Nothing to expand at that place, which counts as success.
    if (position < 0 || position >= length || buffer[position] != '{')
        return 1;
    // Unlike String_Expand, the work area is only as large as the caller's buffer, so the steps in
    // between must fit into it too.
    char *work = (char *)Memory_Alloc(size, MEMORY_HEAP, __FILE__, __LINE__);
    memcpy(work, buffer, (size_t)length + 1);
    ExpandState state;
    Macro_BeginState(&state, context, resolver);
    int32_t end = -1;
    int ok = Macro_ExpandAt(&state, work, size, position, 1, &end);
    if (ok)
        memcpy(buffer, work, (size_t)Macro_Length(work) + 1);
    Macro_EndState(&state);
    Memory_Free(work, size, MEMORY_HEAP, __FILE__, __LINE__);
    return ok;
}

// Dictionaries ---------------------------------------------------------------

// Expands one String node; a string without "{" is never touched, and a
// failed expansion leaves the node as it was.
static int Macro_ExpandNode(Dictionary *dictionary, DictionaryNode *node, char **area,
                            void *context, StringMacroResolver resolver) {
    // Nodes that are not strings pass as success, so the walk can offer them without testing their
    // type.
    const char *text = NULL;
    if (!Dictionary_GetNodeStringPtr(dictionary, node, &text) || text == NULL ||
        strchr(text, '{') == NULL)
        return 1;
    int32_t length = Macro_Length(text);
    if (length > STRING_EXPAND_NODE_SIZE - 1) {
        Debug_Printf("String expansion failed for a value of %d bytes [> %d]\n", length,
                     STRING_EXPAND_NODE_SIZE - 1);
        return 0;
    }
    // Allocated at the first string with a brace and reused for later nodes.
    // String_ExpandDictionary frees it at the end.
    if (*area == NULL)
        *area = (char *)Memory_Alloc(STRING_EXPAND_NODE_SIZE, MEMORY_HEAP, __FILE__, __LINE__);
    // The node's own string is not touched during expansion; it is replaced only after the copy
    // has been expanded.
    memcpy(*area, text, (size_t)length + 1);
    if (!String_Expand(*area, STRING_EXPAND_NODE_SIZE, context, resolver))
        return 0;
    return Dictionary_SetNodeValue(dictionary, node, *area, Macro_Length(*area));
}

// Expands the string values in the dictionary and in those nested in it. A failing node does not
// stop the walk: the others are still expanded, and the answer is 0 at the end.
int String_ExpandDictionary(Dictionary *dictionary, void *context, StringMacroResolver resolver) {
    CLASS_CHECK(dictionary, DICTIONARY_MAGIC);
    char *area = NULL;
    int ok = 1;
    // Walked without recursion: a document may nest deeper than the stack.
    Dictionary *current = dictionary;
    DictionaryNode *node = NULL;
    Dictionary_GetFirstNode(current, &node);
    for (;;) {
        // At the end of a nested dictionary the walk climbs to the parent and goes on after the
        // node that held it. Several levels may end at once, hence the loop. It stops at the
        // dictionary passed in, even if that one has a parent.
        while (node == NULL && current != dictionary) {
            Dictionary *parent = NULL;
            DictionaryNode *parentNode = NULL;
            Dictionary_GetParent(current, &parent, &parentNode);
            current = parent;
            Dictionary_GetNextNode(current, parentNode, &node);
        }
        if (node == NULL)
            break;
        Dictionary *child = NULL;
        // Goes down into the container before its later siblings; the climb above finds the way
        // back.
        if (Dictionary_IsNodeContainer(current, node) &&
            Dictionary_GetNodeDictionary(current, node, &child)) {
            current = child;
            Dictionary_GetFirstNode(current, &node);
            continue;
        }
        if (!Macro_ExpandNode(current, node, &area, context, resolver))
            ok = 0;
        Dictionary_GetNextNode(current, node, &node);
    }
    if (area != NULL)
        Memory_Free(area, STRING_EXPAND_NODE_SIZE, MEMORY_HEAP, __FILE__, __LINE__);
    return ok;
}

// Built-in names -----------------------------------------------------------

#define VALUE_SIZE STRING_EXPAND_SIZE

// Cuts text at its first comma and answers what follows, or NULL when there
// is no comma (then every function that needs one gives an empty value).
static char *Macro_NextPart(char *text) {
    // Only the first comma is cut: "1,2,3" leaves "1" and answers "2,3". The last part of a
    // function may therefore hold commas, while the earlier parts cannot.
    char *comma = strchr(text, ',');
    if (comma == NULL)
        return NULL;
    *comma = 0;
    return comma + 1;
}

// Cuts a text that is too long instead of failing, so a value stays terminated and within its
// area.
static void Macro_SetText(char *value, const char *text, int32_t length) {
    if (length > VALUE_SIZE - 1)
        length = VALUE_SIZE - 1;
    // memmove, because some callers pass a text that lies inside value itself.
    memmove(value, text, (size_t)length);
    value[length] = 0;
}

static void Macro_PrintInt64(char *value, int64_t number) {
    String_Print(value, VALUE_SIZE, "%lld", number);
}

// A missing second number counts as 0, so "5" gives 5. The sum is formed unsigned, since signed
// overflow is undefined in C++.
static int Macro_Add(const char *, char *argument, char *value) {
    char *second = Macro_NextPart(argument);
    uint64_t a = (uint64_t)String_ParseInt64(argument);
    uint64_t b = second != NULL ? (uint64_t)String_ParseInt64(second) : 0;
    Macro_PrintInt64(value, (int64_t)(a + b));  // wraps in two's complement
    return 1;
}

// Works like Macro_Add, with a missing second number as 0 and a result that wraps.
static int Macro_Subtract(const char *, char *argument, char *value) {
    char *second = Macro_NextPart(argument);
    uint64_t a = (uint64_t)String_ParseInt64(argument);
    uint64_t b = second != NULL ? (uint64_t)String_ParseInt64(second) : 0;
    Macro_PrintInt64(value, (int64_t)(a - b));
    return 1;
}

// The sign follows the first number, as in C++: "-7,3" gives -1. A missing second number counts as
// 0 and so gives an empty value.
static int Macro_Mod(const char *, char *argument, char *value) {
    char *second = Macro_NextPart(argument);
    int64_t a = String_ParseInt64(argument);
    int64_t b = second != NULL ? String_ParseInt64(second) : 0;
    // Both would trap the processor: no value.
    if (b == 0 || (b == -1 && a == INT64_MIN))
        return 1;
    Macro_PrintInt64(value, a % b);
    return 1;
}

// The bytes of the number least significant first, as in memory.
static void Macro_PrintLittleEndian(char *value, uint64_t number, int32_t bytes) {
    // Shifts pick out the bytes, so the result does not depend on the processor's byte order. The
    // number 258 in four bytes becomes 02010000. At most 8 bytes fit.
    uint8_t data[8];
    for (int32_t i = 0; i < bytes; i++) data[i] = (uint8_t)(number >> (8 * i));
    String_EncodeHex(data, bytes, value, VALUE_SIZE);
}

// Keeps the low 32 bits of the parsed number, so 4294967297 gives the same digits as 1.
static int Macro_Int32ToHex(const char *, char *argument, char *value) {
    Macro_PrintLittleEndian(value, (uint32_t)(int32_t)String_ParseInt64(argument), 4);
    return 1;
}

static int Macro_Int64ToHex(const char *, char *argument, char *value) {
    Macro_PrintLittleEndian(value, (uint64_t)String_ParseInt64(argument), 8);
    return 1;
}

static int Macro_UInt32ToHex(const char *, char *argument, char *value) {
    Macro_PrintLittleEndian(value, String_ParseUInt32(argument), 4);
    return 1;
}

static int Macro_UInt64ToHex(const char *, char *argument, char *value) {
    Macro_PrintLittleEndian(value, String_ParseUInt64(argument), 8);
    return 1;
}

// "1" or "0" for order (-1, 0, 1) under the operator; unknown operators "0".
static void Macro_PrintComparison(char *value, const char *op, int32_t order) {
    // The test is exact, so an operator with a blank around it is unknown and yields "0".
    int holds = 0;
    if (strcmp(op, ">") == 0)
        holds = order > 0;
    else if (strcmp(op, "<") == 0)
        holds = order < 0;
    else if (strcmp(op, ">=") == 0)
        holds = order >= 0;
    else if (strcmp(op, "<=") == 0)
        holds = order <= 0;
    else if (strcmp(op, "=") == 0 || strcmp(op, "==") == 0)
        holds = order == 0;
    Macro_SetText(value, holds ? "1" : "0", 1);
}

// Takes number, operator, number: "3,<,5" gives "1". With fewer than three parts the value stays
// empty, which differs from a "0" for a comparison that does not hold.
static int Macro_Int64Compare(const char *, char *argument, char *value) {
    char *op = Macro_NextPart(argument);
    char *b = op != NULL ? Macro_NextPart(op) : NULL;
    if (b == NULL)
        return 1;
    int64_t x = String_ParseInt64(argument), y = String_ParseInt64(b);
    // Compared directly instead of by subtraction, which could overflow for numbers far apart.
    Macro_PrintComparison(value, op, x < y ? -1 : (x > y ? 1 : 0));
    return 1;
}

// The unsigned form matters for numbers from 2 to the power 63 up, which a signed comparison would
// take for negative.
static int Macro_UInt64Compare(const char *, char *argument, char *value) {
    char *op = Macro_NextPart(argument);
    char *b = op != NULL ? Macro_NextPart(op) : NULL;
    if (b == NULL)
        return 1;
    uint64_t x = String_ParseUInt64(argument), y = String_ParseUInt64(b);
    Macro_PrintComparison(value, op, x < y ? -1 : (x > y ? 1 : 0));
    return 1;
}

static int Macro_Copy(const char *, char *argument, char *value) {
    Macro_SetText(value, argument, Macro_Length(argument));
    return 1;
}

// Takes start, end and text, with the end not included: "1,3,abcdef" gives "bc". The text comes
// last so that it may hold commas.
static int Macro_SubCopy(const char *, char *argument, char *value) {
    char *endText = Macro_NextPart(argument);
    char *text = endText != NULL ? Macro_NextPart(endText) : NULL;
    if (text == NULL)
        return 1;
    int64_t start = String_ParseInt64(argument);
    int64_t end = String_ParseInt64(endText);
    int64_t length = Macro_Length(text);
    // An end of -1 means up to the end of the text, so "2,-1,abcdef" gives "cdef". A larger end is
    // held at the length.
    if (end == -1 || end > length)
        end = length;
    // A negative start would read before the text: no value.
    if (start < 0 || start >= length || start > end)
        return 1;
    Macro_SetText(value, text + start, (int32_t)(end - start));
    return 1;
}

// Takes search text, replacement and text: "a,b,banana" gives "bbnbnb". The text is copied to
// value first, because String_Replace works in place.
static int Macro_Replace(const char *, char *argument, char *value) {
    char *replacement = Macro_NextPart(argument);
    char *text = replacement != NULL ? Macro_NextPart(replacement) : NULL;
    if (text == NULL)
        return 1;
    Macro_SetText(value, text, Macro_Length(text));
    String_Replace(argument, replacement, value, VALUE_SIZE);
    return 1;
}

static int Macro_VersionCompare(const char *, char *argument, char *value) {
    char *op = Macro_NextPart(argument);
    char *b = op != NULL ? Macro_NextPart(op) : NULL;
    if (b == NULL)
        return 1;
    int32_t order = 0;
    // Versions that cannot be compared give an empty value, not "0".
    if (!String_CompareVersion(argument, b, &order))
        return 1;
    Macro_PrintComparison(value, op, order);
    return 1;
}

static int Macro_FromBase64(const char *, char *argument, char *value) {
    int32_t length = 0;
    int ok = Base64_Decode(argument, value, VALUE_SIZE, &length);
    // "=" lowers the count, so "====" reports -1 bytes: only a count inside
    // the area is a value.
    if (!ok || length < 0 || length > VALUE_SIZE - 1)
        length = 0;
    // The decoded bytes are treated as text from here on. A zero byte among them ends the value
    // early, because Macro_ExpandAt measures it with strlen.
    value[length] = 0;
    return 1;
}

static int Macro_ToBase64(const char *, char *argument, char *value) {
    int32_t length = 0;
    if (!Base64_Encode(argument, Macro_Length(argument), value, VALUE_SIZE, &length))
        value[0] = 0;  // a cut encoding is no value
    return 1;
}

static int Macro_FromHex(const char *, char *argument, char *value) {
    String_DecodeHex(argument, value);
    return 1;
}

static int Macro_ToHex(const char *, char *argument, char *value) {
    // Two digits are needed per byte, so a long argument may not fit; the value is then empty.
    if (!String_EncodeHex(argument, Macro_Length(argument), value, VALUE_SIZE))
        value[0] = 0;
    return 1;
}

// Takes a count and a text: "3,abcdef" gives "abc". It counts bytes, so a cut can fall inside a
// UTF-8 character. A negative count gives an empty value.
static int Macro_Limit(const char *, char *argument, char *value) {
    char *text = Macro_NextPart(argument);
    if (text == NULL)
        return 1;
    int64_t n = String_ParseInt64(argument);
    int64_t length = Macro_Length(text);
    if (n < 0)
        return 1;
    // The smaller of the two is chosen in 64 bits before narrowing, so a huge count does not turn
    // into a wrong one.
    Macro_SetText(value, text, (int32_t)(n < length ? n : length));
    return 1;
}

// The characters to trim come first and end at the first comma, so a comma itself cannot be among
// them.
static int Macro_Trim(const char *, char *argument, char *value) {
    char *text = Macro_NextPart(argument);
    if (text == NULL)
        return 1;
    Macro_SetText(value, text, Macro_Length(text));
    String_TrimChars(value, argument);
    return 1;
}

// Changes ASCII letters only, by the fixed distance of 32 between the cases; the bytes of UTF-8
// characters pass unchanged.
static int Macro_Upper(const char *, char *argument, char *value) {
    Macro_SetText(value, argument, Macro_Length(argument));
    for (char *c = value; *c != 0; c++)
        if (*c >= 'a' && *c <= 'z')
            *c = (char)(*c - 32);
    return 1;
}

static int Macro_Lower(const char *, char *argument, char *value) {
    Macro_SetText(value, argument, Macro_Length(argument));
    for (char *c = value; *c != 0; c++)
        if (*c >= 'A' && *c <= 'Z')
            *c = (char)(*c + 32);
    return 1;
}

// Looks at the first byte only; the rest keeps its case, so "aBC" becomes "ABC".
static int Macro_Capitalize(const char *, char *argument, char *value) {
    Macro_SetText(value, argument, Macro_Length(argument));
    if (value[0] >= 'a' && value[0] <= 'z')
        value[0] = (char)(value[0] - 32);
    return 1;
}

static int Macro_Uncapitalize(const char *, char *argument, char *value) {
    Macro_SetText(value, argument, Macro_Length(argument));
    if (value[0] >= 'A' && value[0] <= 'Z')
        value[0] = (char)(value[0] + 32);
    return 1;
}

// Takes condition, text and alternative: "1,yes,no" gives "yes". The first text cannot hold a
// comma, the alternative can. Inner macros are settled before this runs, so both texts are already
// expanded and the choice saves no work.
static int Macro_If(const char *, char *argument, char *value) {
    char *then = Macro_NextPart(argument);
    if (then == NULL)
        return 1;
    char *otherwise = Macro_NextPart(then);
    int32_t condition = 0;
    String_ParseBool(argument, &condition, 0);
    // Without an alternative, a false condition gives an empty value.
    const char *chosen = condition ? then : (otherwise != NULL ? otherwise : "");
    Macro_SetText(value, chosen, Macro_Length(chosen));
    return 1;
}

// Takes the text to find and the text to search: "na,banana" gives 2. The position counts bytes
// from 0, and -1 means not found.
static int Macro_IndexOf(const char *, char *argument, char *value) {
    char *text = Macro_NextPart(argument);
    if (text == NULL)
        return 1;
    const char *found = NULL;
    int64_t index = String_Find(text, argument, &found) ? (int64_t)(found - text) : -1;
    Macro_PrintInt64(value, index);
    return 1;
}

// An exact comparison, case included. With no comma the value is empty, not "0".
static int Macro_Equals(const char *, char *argument, char *value) {
    char *b = Macro_NextPart(argument);
    if (b == NULL)
        return 1;
    Macro_SetText(value, strcmp(argument, b) == 0 ? "1" : "0", 1);
    return 1;
}

static int Macro_Random(const char *, char *, char *value) {
    if (!String_GenerateRandom(value, 120))
        value[0] = 0;
    return 1;
}

static int Macro_Guid(const char *, char *, char *value) {
    String_GenerateGuid(value, VALUE_SIZE);
    return 1;
}

// The text written before the macro: everything up to the first "{".
static void Macro_CopyThis(const char *text, char *value) {
    // The text is the work copy as it stands now, with earlier macros already replaced:
    // "{Upper:a}b{This}" has become "Ab{This}", so the value is "Ab". An earlier macro that stayed
    // as written ends the copy at its brace.
    const char *brace = strchr(text, '{');
    Macro_SetText(value, text, brace != NULL ? (int32_t)(brace - text) : Macro_Length(text));
}

static int Macro_This(const char *text, char *, char *value) {
    Macro_CopyThis(text, value);
    return 1;
}

static int Macro_ThisUrlPath(const char *text, char *, char *value) {
    Macro_CopyThis(text, value);
    const char *from = NULL;
    // A text without a path falls back to its host. The found part may lie inside value, which
    // Macro_SetText allows.
    if (!Url_FindPath(value, &from))
        Url_FindHost(value, &from);
    Macro_SetText(value, from, Macro_Length(from));
    return 1;
}

// Names over facts of the layers above -------------------------------------

static const StringMacroFacts *MacroFacts = NULL;

// Keeps the pointer and copies nothing, so the structure must live as long as macros are expanded.
// The store is plain, so install the facts before other threads expand texts.
void String_SetMacroFacts(const StringMacroFacts *facts) {
    MacroFacts = facts;
}

// The installed fact, or NULL (nothing installed: the core runs alone).
#define MACRO_FACT(name) (MacroFacts != NULL ? MacroFacts->name : NULL)

// A text fact into value: 1 when it was there and answered.
static int Macro_Text(int (*get)(char *), char *value) {
    // A 0 here means no answer. For names marked as callee in the table it reaches the resolver,
    // and otherwise the macro stays as written.
    return get != NULL && get(value);
}

static int Macro_SizedText(int (*get)(char *, uint32_t), char *value) {
    return get != NULL && get(value, VALUE_SIZE);
}

// "%d" of a counted fact; empty when it fails.
static void Macro_PrintCount(int (*get)(uint32_t *), char *value) {
    // The count is printed as a signed number. Nothing is written on failure, and value was
    // emptied before the handler ran.
    uint32_t count = 0;
    if (get != NULL && get(&count))
        String_Print(value, VALUE_SIZE, "%d", (int32_t)count);
}

static int Macro_CommandLine(const char *, char *, char *value) {
    char line[1024];
    CmdLine_Get(line, sizeof(line));
    const char *start = NULL;
    // The arguments are a part of the local line, so they are copied into value before the
    // function returns.
    if (CmdLine_GetArguments(line, &start) && start != NULL)
        Macro_SetText(value, start, Macro_Length(start));
    return 1;
}

static int Macro_CommandLineOption(const char *, char *argument, char *value) {
    char line[CMDLINE_MAXLENGTH];
    CmdLine_Get(line, sizeof(line));
    if (!CmdLine_GetOptionValue(line, argument, value, VALUE_SIZE))
        value[0] = 0;
    return 1;
}

// The kind is a plain number handed on to the installed function, so both sides must agree on the
// numbering.
static int Macro_Folder(int32_t kind, char *value) {
    int (*get)(int32_t, char *, uint32_t) = MACRO_FACT(GetSpecialFolder);
    return get != NULL && get(kind, value, VALUE_SIZE);
}

// One handler per folder kind, so that the table stays a plain table.
#define MACRO_FOLDER(handler, kind)                         \
    static int handler(const char *, char *, char *value) { \
        return Macro_Folder(kind, value);                   \
    }
// Each line makes a handler for one kind. A number changed here must change in the installed
// GetSpecialFolder as well, and Macro_ModuleFileName uses 16 directly.
MACRO_FOLDER(Macro_UserStartMenu, 1)
MACRO_FOLDER(Macro_CommonStartMenu, 2)
MACRO_FOLDER(Macro_ProgramFiles, 3)
MACRO_FOLDER(Macro_ProgramFiles64, 4)
MACRO_FOLDER(Macro_UserHome, 5)
MACRO_FOLDER(Macro_UserDocuments, 6)
MACRO_FOLDER(Macro_UserDesktop, 7)
MACRO_FOLDER(Macro_CommonDesktop, 8)
MACRO_FOLDER(Macro_UserAppData, 9)
MACRO_FOLDER(Macro_UserAppDataRoaming, 10)
MACRO_FOLDER(Macro_CommonAppData, 11)
MACRO_FOLDER(Macro_Temp, 12)
MACRO_FOLDER(Macro_AdminTemp, 13)
MACRO_FOLDER(Macro_SystemDirectory, 14)
MACRO_FOLDER(Macro_SystemDrive, 15)
MACRO_FOLDER(Macro_ModulePath, 16)
MACRO_FOLDER(Macro_ModuleDirectory, 17)
MACRO_FOLDER(Macro_ModuleAppPath, 18)
MACRO_FOLDER(Macro_ModuleAppDirectory, 19)
MACRO_FOLDER(Macro_ModuleDllPath, 20)
MACRO_FOLDER(Macro_ModuleDllDirectory, 21)
MACRO_FOLDER(Macro_PipePath, 22)
MACRO_FOLDER(Macro_WorkingDirectory, 23)
MACRO_FOLDER(Macro_UserDownloads, 24)

static int Macro_ModuleLogDirectory(const char *, char *, char *value) {
    return Macro_SizedText(MACRO_FACT(GetModuleLogDirectory), value);
}

// The module's file name: everything through its last '\' and then its
// last '/' removed.
static int Macro_ModuleFileName(const char *, char *, char *value) {
    // Kind 16 is the one Macro_ModulePath uses. Without an answer the macro stays unexpanded
    // instead of becoming an empty name.
    if (!Macro_Folder(16, value))
        return 0;
    const char *name = value;
    const char *cut = strrchr(name, '\\');
    if (cut != NULL)
        name = cut + 1;
    cut = strrchr(name, '/');
    if (cut != NULL)
        name = cut + 1;
    // The name is the tail of value and moves to its front, which relies on the memmove in
    // Macro_SetText.
    Macro_SetText(value, name, Macro_Length(name));
    return 1;
}

static int Macro_ModuleFileTitle(const char *text, char *argument, char *value) {
    if (!Macro_ModuleFileName(text, argument, value))
        return 0;
    // Cuts at the last point only, so "app.tar.gz" becomes "app.tar".
    char *point = strrchr(value, '.');
    if (point != NULL)
        *point = 0;
    return 1;
}

// Tells the pointer size of this build, 8 bytes giving 64, not that of the system, which
// Macro_SystemBitness asks for.
static int Macro_ModuleBitness(const char *, char *, char *value) {
    String_Print(value, VALUE_SIZE, "%d", (int32_t)(8 * sizeof(void *)));
    return 1;
}

static int Macro_ModuleElevated(const char *, char *, char *value) {
    int (*get)(uint32_t *) = MACRO_FACT(IsElevated);
    uint32_t elevated = 0;
    // Turns any nonzero fact into 1. Without an answer the value is empty, so it can be told apart
    // from 0.
    if (get != NULL && get(&elevated))
        String_Print(value, VALUE_SIZE, "%d", elevated != 0 ? 1 : 0);
    return 1;
}

static int Macro_ToolSuffix(const char *, char *, char *) {
    // Answering 1 with value untouched expands the macro to nothing, because String_ExpandMacro
    // emptied it beforehand.
    return 1;  // programs carry no suffix here
}

static int Macro_LibraryPrefix(const char *, char *, char *) {
    return 1;
}

static int Macro_LibraryExtension(const char *, char *, char *value) {
    // Without the point, which the text around the macro has to supply.
    Macro_SetText(value, "so", 2);
    return 1;
}

static int Macro_PathSlash(const char *, char *, char *value) {
    String_Print(value, VALUE_SIZE, "%c", '/');
    return 1;
}

// The path normalised in value; 1 also when there is no normaliser (the
// text then stays as given).
static void Macro_NormalizeValue(char *value, int trailing) {
    int (*normalize)(char *, int32_t, int, char) = MACRO_FACT(NormalizePath);
    // A path that the normaliser refuses becomes an empty value, so a doubtful path is not passed
    // on.
    if (normalize != NULL && !normalize(value, VALUE_SIZE, trailing, '/'))
        value[0] = 0;
}

// Takes a path and an optional flag for the trailing separator, which is on by default. The path
// comes first, so it cannot hold a comma.
static int Macro_PathFix(const char *, char *argument, char *value) {
    char *flag = Macro_NextPart(argument);
    int32_t trailing = 1;
    if (flag != NULL)
        String_ParseBool(flag, &trailing, 1);
    Macro_SetText(value, argument, Macro_Length(argument));
    Macro_NormalizeValue(value, trailing ? 1 : 0);
    return 1;
}

static int Macro_IsSeparator(char c) {
    return c == '/' || c == '\\';
}

// Joins two paths with one "/" between them: "a,b" and "a/,b" both give "a/b". Without a second
// part "a" becomes "a/".
static int Macro_PathJoin(const char *, char *argument, char *value) {
    char *second = Macro_NextPart(argument);
    Macro_SetText(value, argument, Macro_Length(argument));
    int32_t length = Macro_Length(value);
    // An empty first part gets no separator; otherwise a relative second part would turn into an
    // absolute path.
    if (length > 0 && !Macro_IsSeparator(value[length - 1]))
        String_Append(value, "/", VALUE_SIZE);
    if (second != NULL)
        String_Append(value, second, VALUE_SIZE);
    length = Macro_Length(value);
    // Passes on whether the joined path ends in a separator, so normalising keeps that ending as
    // it was. An empty result is not normalised at all.
    if (length > 0)
        Macro_NormalizeValue(value, Macro_IsSeparator(value[length - 1]));
    return 1;
}

static int Macro_PathToUrl(const char *, char *argument, char *value) {
    // Without the fact the value stays empty; the path is not passed through as if it were a URL.
    int (*toUrl)(const char *, char *) = MACRO_FACT(PathToFileUrl);
    if (toUrl != NULL && !toUrl(argument, value))
        value[0] = 0;
    return 1;
}

static int Macro_SystemShortName(const char *, char *, char *value) {
    return Macro_Text(MACRO_FACT(GetSystemShortName), value);
}

static int Macro_SystemName(const char *, char *, char *value) {
    return Macro_SizedText(MACRO_FACT(GetSystemName), value);
}

static int Macro_SystemVersion(const char *, char *, char *value) {
    return Macro_SizedText(MACRO_FACT(GetSystemVersionString), value);
}

static int Macro_SystemBitness(const char *, char *, char *value) {
    Macro_PrintCount(MACRO_FACT(GetSystemBitness), value);
    return 1;
}

static int Macro_ProcessId(const char *, char *, char *value) {
    String_Print(value, VALUE_SIZE, "%d", (int32_t)Platform_GetCurrentProcessId());
    return 1;
}

static int Macro_UserName(const char *, char *, char *value) {
    return Macro_Text(MACRO_FACT(GetUserName), value);
}

static int Macro_UserLanguage(const char *, char *, char *value) {
    return Macro_SizedText(MACRO_FACT(GetUserLanguage), value);
}

static int Macro_UserCountry(const char *, char *, char *value) {
    return Macro_SizedText(MACRO_FACT(GetUserCountry), value);
}

static int Macro_DiskSerial(const char *, char *argument, char *value) {
    int (*get)(const char *, char *) = MACRO_FACT(GetDiskSerial);
    return get != NULL && get(argument, value);
}

// There are no disk images to look up here: never expanded.
static int Macro_DiskImage(const char *, char *, char *) {
    // The table marks this name as callee, so the 0 still lets the caller's resolver supply a
    // value.
    return 0;
}

static int Macro_DiskSpace(const char *, char *argument, char *value) {
    int (*get)(const char *, uint64_t *) = MACRO_FACT(GetDiskSpaceFromPath);
    uint64_t bytes = 0;
    // A failed lookup leaves the value empty, so it is not mistaken for a full disk, which gives
    // 0.
    if (get != NULL && get(argument, &bytes))
        Macro_PrintInt64(value, (int64_t)bytes);
    return 1;
}

// One version-block text: of the executable for a plain name, of the
// named file for a function name.
static int Macro_Version(const char *key, const char *path, char *value) {
    int (*get)(const char *, const char *, char *, uint32_t) = MACRO_FACT(GetVersionString);
    // The fact takes the file before the key, the reverse of this function's own order.
    return get != NULL && get(path, key, value, VALUE_SIZE);
}

// Makes two handlers from one key: one for the plain name, which passes NULL as the file, and one
// for the form with a colon, which passes its argument.
#define MACRO_VERSION(plain, function, key)                          \
    static int plain(const char *, char *, char *value) {            \
        return Macro_Version(key, NULL, value);                      \
    }                                                                \
    static int function(const char *, char *argument, char *value) { \
        return Macro_Version(key, argument, value);                  \
    }
// The quoted key is what the version lookup receives and need not equal the macro name:
// CompanyName asks for "Company".
MACRO_VERSION(Macro_FileVersion, Macro_FileVersionOf, "FileVersion")
MACRO_VERSION(Macro_ProductVersion, Macro_ProductVersionOf, "ProductVersion")
MACRO_VERSION(Macro_CompanyName, Macro_CompanyNameOf, "Company")
MACRO_VERSION(Macro_ProductName, Macro_ProductNameOf, "ProductName")

// "Copyright" is one function name: the executable's without an argument.
static int Macro_Copyright(const char *, char *argument, char *value) {
    return Macro_Version("Copyright", argument[0] != 0 ? argument : NULL, value);
}

static int Macro_FileDataStore(const char *, char *argument, char *value) {
    int (*get)(const char *, char *) = MACRO_FACT(GetFileDataStore);
    return get != NULL && get(argument, value);
}

// Takes three parts, the last being key path and value name together: "Soft\App\Ver" is split into
// the path "Soft\App" and the name "Ver". With fewer parts or no fact the value is empty.
static int Macro_Registry(const char *, char *argument, char *value) {
    char *registryClass = Macro_NextPart(argument);
    char *key = registryClass != NULL ? Macro_NextPart(registryClass) : NULL;
    int (*get)(const char *, const char *, const char *, const char *, const char *, char *) =
        MACRO_FACT(GetRegistryString);
    if (key == NULL || get == NULL)
        return 1;
    // The value name follows the key path's last separator.
    char *cut = strrchr(key, '\\');
    // A "/" is looked for only when the key holds no backslash, so with both present the backslash
    // decides.
    if (cut == NULL)
        cut = strrchr(key, '/');
    // A key without a separator is taken as a value name directly under the root path.
    const char *path = "\\";
    const char *name = key;
    if (cut != NULL) {
        *cut = 0;
        path = key;
        name = cut + 1;
    }
    if (!get(argument, registryClass, path, name, "", value))
        value[0] = 0;
    return 1;
}

static int Macro_Time(const char *, char *, char *value) {
    // "%.0f" rounds to the nearest whole number, whereas Macro_Time60 cuts the fraction off.
    String_Print(value, VALUE_SIZE, "%.0f", Time_GetCurrent());
    return 1;
}

static int Macro_Time60(const char *, char *, char *value) {
    int64_t seconds = (int64_t)Time_GetCurrent();
    // The integer division drops the rest, so 125 gives 120. Texts expanded within the same minute
    // get the same value.
    Macro_PrintInt64(value, seconds / 60 * 60);
    return 1;
}

static int Macro_TimeStamp(const char *, char *argument, char *value) {
    uint8_t hour = 0, minute = 0, second = 0, month = 0, day = 0;
    int32_t year = 0;
    Time_ConvertToFields(&hour, &minute, &second, &month, &day, &year,
                         (double)String_ParseInt64(argument));
    // Fields run from year to second with leading zeros and no separators, so stamps with
    // four-digit years sort by time when compared as text.
    String_Print(value, VALUE_SIZE, "%04d%02d%02d%02d%02d%02d", year, month, day, hour, minute,
                 second);
    return 1;
}

static int Macro_CRC(const char *, char *argument, char *value) {
    int (*crc)(const char *, int32_t, int, uint8_t *) = MACRO_FACT(ComputeStringCRC);
    uint8_t bytes[4];
    if (crc != NULL && crc(argument, Macro_Length(argument), 0, bytes)) {
        // Puts the four bytes together with the first as the highest and prints them unsigned: 0,
        // 0, 1, 2 gives 258.
        uint32_t number = ((uint32_t)bytes[0] << 24) | ((uint32_t)bytes[1] << 16) |
                          ((uint32_t)bytes[2] << 8) | bytes[3];
        String_Print(value, VALUE_SIZE, "%u", number);
    }
    return 1;
}

static void Macro_Digest(int32_t algorithm, const char *argument, char *value) {
    int (*digest)(int32_t, const void *, int32_t, char *, int32_t) = MACRO_FACT(ComputeDigestHex);
    // The value is emptied on failure, so a half-written digest is not used.
    if (digest == NULL || !digest(algorithm, argument, Macro_Length(argument), value, VALUE_SIZE))
        value[0] = 0;
}

static int Macro_MD4(const char *, char *argument, char *value) {
    Macro_Digest(STRING_MACRO_MD4, argument, value);
    return 1;
}

static int Macro_MD5(const char *, char *argument, char *value) {
    Macro_Digest(STRING_MACRO_MD5, argument, value);
    return 1;
}

static int Macro_SHA1(const char *, char *argument, char *value) {
    Macro_Digest(STRING_MACRO_SHA1, argument, value);
    return 1;
}

// key,message; the message is the last part and may hold commas.
static void Macro_HMAC(int32_t algorithm, char *argument, char *value) {
    char *message = Macro_NextPart(argument);
    int (*hmac)(int32_t, const void *, int32_t, const void *, int32_t, char *, int32_t) =
        MACRO_FACT(ComputeHMACHex);
    if (message == NULL || hmac == NULL)
        return;
    // The message goes to the fact before the key, while the macro names the key first. A key
    // therefore cannot hold a comma.
    if (!hmac(algorithm, message, Macro_Length(message), argument, Macro_Length(argument), value,
              VALUE_SIZE))
        value[0] = 0;
}

static int Macro_HMACMD5(const char *, char *argument, char *value) {
    Macro_HMAC(STRING_MACRO_MD5, argument, value);
    return 1;
}

static int Macro_HMACSHA1(const char *, char *argument, char *value) {
    Macro_HMAC(STRING_MACRO_SHA1, argument, value);
    return 1;
}

static int Macro_IntranetIP(const char *, char *, char *value) {
    int (*get)(uint32_t *) = MACRO_FACT(GetIntranetAddress);
    uint32_t address = 0;
    // Only an answer of exactly 1 counts here, unlike the other facts, where any nonzero answer
    // does.
    if (get != NULL && get(&address) == 1)
        String_PrintIPv4(&address, value);
    return 1;
}

static int Macro_MACAddress(const char *, char *, char *value) {
    int (*get)(uint8_t *) = MACRO_FACT(GetMacAddress);
    uint8_t mac[8] = {0};
    // A failed lookup may have filled part of the array, so it is cleared again. This name then
    // gives an address of zeros instead of an empty value.
    if (get == NULL || !get(mac))
        memset(mac, 0, sizeof(mac));
    String_Print(value, VALUE_SIZE, "%.2X:%.2X:%.2X:%.2X:%.2X:%.2X", mac[0], mac[1], mac[2], mac[3],
                 mac[4], mac[5]);
    return 1;
}

static int Macro_Env(const char *, char *argument, char *value) {
    int (*get)(const char *, char *, uint32_t) = MACRO_FACT(GetEnvironmentVariable);
    // When the fact has no answer for the variable, the macro is left to the resolver or stays as
    // written; it does not become empty.
    return get != NULL && get(argument, value, VALUE_SIZE);
}

// A text fact of the hardware: empty when it fails, and always known.
static int Macro_HardwareText(int (*get)(char *), char *value) {
    // Unlike the callers of Macro_Text that return its answer, this turns a failure into an empty
    // value and answers 1.
    if (!Macro_Text(get, value))
        value[0] = 0;
    return 1;
}

static int Macro_DirectXVersion(const char *, char *, char *value) {
    return Macro_HardwareText(MACRO_FACT(GetDirectXVersion), value);
}

static int Macro_OpenGLVersion(const char *, char *, char *value) {
    return Macro_HardwareText(MACRO_FACT(GetOpenGLVersion), value);
}

// One entry of a numbered list (display devices, anti-virus products);
// empty when there is no such entry.
static int Macro_Entry(int (*get)(int32_t, char *, uint32_t), int32_t index, char *value) {
    // The index goes to the fact unchecked, negative ones included; the fact decides whether such
    // an entry exists.
    if (get == NULL || !get(index, value, VALUE_SIZE))
        value[0] = 0;
    return 1;
}

static int Macro_VideoCardType(const char *, char *, char *value) {
    return Macro_Entry(MACRO_FACT(GetVideoCardType), 0, value);
}

static int Macro_VideoCardTypeAt(const char *, char *argument, char *value) {
    // A plain VideoCardType asks for entry 0; the form with a colon takes the index from its
    // argument.
    return Macro_Entry(MACRO_FACT(GetVideoCardType), (int32_t)String_ParseInt64(argument), value);
}

// Entries 0, 1, 2 ... until the platform has no further one, each read into
// 1024 bytes with its commas turned into points, joined by commas.
#define MACRO_LIST_MAX 64  // a platform that never stops is cut here
// Appends to value, so it relies on String_ExpandMacro having emptied it. A missing fact leaves
// the list empty.
static void Macro_List(int (*get)(int32_t, char *, uint32_t), char *value) {
    if (get == NULL)
        return;
    char entry[1024];
    for (int32_t i = 0; i < MACRO_LIST_MAX; i++) {
        // Emptied before and terminated after each call, so neither an untouched nor an overfull
        // entry carries old or stray bytes into the list.
        entry[0] = 0;
        if (!get(i, entry, sizeof(entry)))
            break;
        entry[sizeof(entry) - 1] = 0;
        // The comma separates the entries, so one inside an entry would look like two entries: "A,
        // B" and "C" give "A. B,C".
        for (char *c = entry; *c != 0; c++)
            if (*c == ',')
                *c = '.';
        String_Append(value, entry, VALUE_SIZE);
        String_Append(value, ",", VALUE_SIZE);
    }
    // Takes off the comma after the last entry, and also those left by empty entries at the end.
    String_TrimRightChars(value, ",");
}

static int Macro_VideoCardTypeList(const char *, char *, char *value) {
    Macro_List(MACRO_FACT(GetVideoCardType), value);
    return 1;
}

static void Macro_PrintBytes(int (*get)(uint64_t *), char *value) {
    uint64_t bytes = 0;
    // The count is printed as a signed 64-bit number, and nothing is written when the fact fails.
    if (get != NULL && get(&bytes))
        Macro_PrintInt64(value, (int64_t)bytes);
}

static int Macro_VideoCardMemory(const char *, char *, char *value) {
    Macro_PrintBytes(MACRO_FACT(GetVideoCardMemory), value);
    return 1;
}

static int Macro_SystemMemory(const char *, char *, char *value) {
    Macro_PrintBytes(MACRO_FACT(GetSystemMemory), value);
    return 1;
}

static int Macro_CPUSpeed(const char *, char *, char *value) {
    Macro_PrintCount(MACRO_FACT(GetCPUSpeed), value);
    return 1;
}

static int Macro_CPUVendor(const char *, char *, char *value) {
    return Macro_HardwareText(MACRO_FACT(GetCPUVendor), value);
}

static int Macro_CPUDescription(const char *, char *, char *value) {
    return Macro_HardwareText(MACRO_FACT(GetCPUDescription), value);
}

static int Macro_CPUCount(const char *, char *, char *value) {
    Macro_PrintCount(MACRO_FACT(GetProcessorCount), value);
    return 1;
}

static int Macro_AntiVirusList(const char *, char *, char *value) {
    Macro_List(MACRO_FACT(GetAntiVirus), value);
    return 1;
}

static int Macro_AntiVirus(const char *, char *argument, char *value) {
    return Macro_Entry(MACRO_FACT(GetAntiVirus), (int32_t)String_ParseInt64(argument), value);
}

// The whole built-in set in its fixed order (a name that begins another is
// listed before it).
static const StringMacroName MacroNames[] = {
    // Command line and module.
    {"CommandLine", 0, 0, Macro_CommandLine},
    {"CommandLine:", 1, 0, Macro_CommandLineOption},
    {"ModulePath", 0, 1, Macro_ModulePath},
    {"ModuleDirectory", 0, 1, Macro_ModuleDirectory},
    {"ModuleLogDirectory", 0, 1, Macro_ModuleLogDirectory},
    {"ModuleFileName", 0, 1, Macro_ModuleFileName},
    {"ModuleFileTitle", 0, 1, Macro_ModuleFileTitle},
    {"ModuleAppPath", 0, 1, Macro_ModuleAppPath},
    {"ModuleAppDirectory", 0, 1, Macro_ModuleAppDirectory},
    {"ModuleBitness", 0, 0, Macro_ModuleBitness},
    {"ModuleElevated", 0, 0, Macro_ModuleElevated},
    {"ModuleDllPath", 0, 1, Macro_ModuleDllPath},
    {"ModuleDllDirectory", 0, 1, Macro_ModuleDllDirectory},
    {"WorkingDirectory", 0, 1, Macro_WorkingDirectory},
    {"Temp", 0, 1, Macro_Temp},
    {"AdminTemp", 0, 1, Macro_AdminTemp},
    {"PipePath", 0, 1, Macro_PipePath},
    // Special folders.
    {"ProgramFiles", 0, 1, Macro_ProgramFiles},
    {"ProgramFiles64", 0, 1, Macro_ProgramFiles64},
    {"UserStartMenu", 0, 1, Macro_UserStartMenu},
    {"CommonStartMenu", 0, 1, Macro_CommonStartMenu},
    {"UserHome", 0, 1, Macro_UserHome},
    {"UserDocuments", 0, 1, Macro_UserDocuments},
    {"UserDesktop", 0, 1, Macro_UserDesktop},
    {"CommonDesktop", 0, 1, Macro_CommonDesktop},
    {"UserDownloads", 0, 1, Macro_UserDownloads},
    {"UserAppData", 0, 1, Macro_UserAppData},
    {"UserAppDataRoaming", 0, 1, Macro_UserAppDataRoaming},
    {"CommonAppData", 0, 1, Macro_CommonAppData},
    // Fixed words and paths.
    {"ToolSuffix", 0, 0, Macro_ToolSuffix},
    {"LibraryPrefix", 0, 0, Macro_LibraryPrefix},
    {"LibraryExtension", 0, 0, Macro_LibraryExtension},
    {"PathSlash", 0, 0, Macro_PathSlash},
    {"PathFix:", 1, 0, Macro_PathFix},
    {"PathJoin:", 1, 0, Macro_PathJoin},
    {"PathToUrl:", 1, 0, Macro_PathToUrl},
    // System and user.
    {"SystemShortName", 0, 1, Macro_SystemShortName},
    {"SystemName", 0, 1, Macro_SystemName},
    {"SystemVersion", 0, 1, Macro_SystemVersion},
    {"SystemDirectory", 0, 1, Macro_SystemDirectory},
    {"SystemDrive", 0, 1, Macro_SystemDrive},
    {"SystemBitness", 0, 0, Macro_SystemBitness},
    {"ProcessId", 0, 0, Macro_ProcessId},
    {"UserName", 0, 1, Macro_UserName},
    {"UserISO639LangName", 0, 1, Macro_UserLanguage},
    {"UserISO3166CountryName", 0, 1, Macro_UserCountry},
    {"DiskSerial:", 1, 1, Macro_DiskSerial},
    {"DiskImage:", 1, 1, Macro_DiskImage},
    {"DiskSpace:", 1, 0, Macro_DiskSpace},
    // Version data.
    {"FileVersion", 0, 1, Macro_FileVersion},
    {"FileVersion:", 1, 1, Macro_FileVersionOf},
    {"ProductVersion", 0, 1, Macro_ProductVersion},
    {"ProductVersion:", 1, 1, Macro_ProductVersionOf},
    {"CompanyName", 0, 1, Macro_CompanyName},
    {"CompanyName:", 1, 1, Macro_CompanyNameOf},
    {"ProductName", 0, 1, Macro_ProductName},
    {"ProductName:", 1, 1, Macro_ProductNameOf},
    {"Copyright", 1, 1, Macro_Copyright},
    {"FileDataStore:", 1, 1, Macro_FileDataStore},
    // Registry and the expanded text.
    {"Registry:", 1, 0, Macro_Registry},
    {"This", 0, 0, Macro_This},
    {"ThisUrlPath", 0, 0, Macro_ThisUrlPath},
    // Time.
    {"Time", 0, 0, Macro_Time},
    {"Time60", 0, 0, Macro_Time60},
    {"TimeStamp:", 1, 0, Macro_TimeStamp},
    // Numbers.
    {"Add:", 1, 0, Macro_Add},
    {"Mod:", 1, 0, Macro_Mod},
    {"Subtract:", 1, 0, Macro_Subtract},
    {"Int32ToHex:", 1, 0, Macro_Int32ToHex},
    {"Int64ToHex:", 1, 0, Macro_Int64ToHex},
    {"Int64Compare:", 1, 0, Macro_Int64Compare},
    {"UInt32ToHex:", 1, 0, Macro_UInt32ToHex},
    {"UInt64ToHex:", 1, 0, Macro_UInt64ToHex},
    {"UInt64Compare:", 1, 0, Macro_UInt64Compare},
    // Texts.
    {"Copy:", 1, 0, Macro_Copy},
    {"SubCopy:", 1, 0, Macro_SubCopy},
    {"Replace:", 1, 0, Macro_Replace},
    {"VersionCompare:", 1, 0, Macro_VersionCompare},
    {"FromBase64:", 1, 0, Macro_FromBase64},
    {"ToBase64:", 1, 0, Macro_ToBase64},
    {"FromHex:", 1, 0, Macro_FromHex},
    {"ToHex:", 1, 0, Macro_ToHex},
    {"Limit:", 1, 0, Macro_Limit},
    {"Trim:", 1, 0, Macro_Trim},
    {"Upper:", 1, 0, Macro_Upper},
    {"Lower:", 1, 0, Macro_Lower},
    {"Capitalize:", 1, 0, Macro_Capitalize},
    {"Uncapitalize:", 1, 0, Macro_Uncapitalize},
    {"If:", 1, 0, Macro_If},
    {"IndexOf:", 1, 0, Macro_IndexOf},
    {"Equals:", 1, 0, Macro_Equals},
    {"Random", 0, 0, Macro_Random},
    {"Guid", 0, 0, Macro_Guid},
    // Digests.
    {"CRC:", 1, 0, Macro_CRC},
    {"MD4:", 1, 0, Macro_MD4},
    {"MD5:", 1, 0, Macro_MD5},
    {"SHA1:", 1, 0, Macro_SHA1},
    {"HMACMD5:", 1, 0, Macro_HMACMD5},
    {"HMACSHA1:", 1, 0, Macro_HMACSHA1},
    // Network and environment.
    {"IntranetIP", 0, 0, Macro_IntranetIP},
    {"MACAddress", 0, 0, Macro_MACAddress},
    {"Env:", 1, 1, Macro_Env},
    // Hardware.
    {"DirectXVersion", 0, 0, Macro_DirectXVersion},
    {"OpenGLVersion", 0, 0, Macro_OpenGLVersion},
    {"VideoCardType", 0, 0, Macro_VideoCardType},
    {"VideoCardType:", 1, 0, Macro_VideoCardTypeAt},
    {"VideoCardTypeList", 0, 0, Macro_VideoCardTypeList},
    {"VideoCardMemory", 0, 0, Macro_VideoCardMemory},
    {"SystemMemory", 0, 0, Macro_SystemMemory},
    {"CPUSpeed", 0, 0, Macro_CPUSpeed},
    {"CPUVendor", 0, 0, Macro_CPUVendor},
    {"CPUDescription", 0, 0, Macro_CPUDescription},
    {"CPUCount", 0, 0, Macro_CPUCount},
    {"AntiVirusList", 0, 0, Macro_AntiVirusList},
    {"AntiVirus:", 1, 0, Macro_AntiVirus},
};
// Taken from the table itself, so a new row needs no second change. Lookup stops at the first
// match, so a function name, which matches as a prefix, must not stand before a longer name it
// would swallow.
#define MACRO_NAME_COUNT ((int32_t)(sizeof(MacroNames) / sizeof(MacroNames[0])))

// The table is constant and lives as long as the program, so the caller must not free it. The
// count may be NULL when it is not wanted.
const StringMacroName *String_GetMacroNames(int32_t *count) {
    if (count != NULL)
        *count = MACRO_NAME_COUNT;
    return MacroNames;
}

static char Macro_Lower1(char c) {
    return (c >= 'A' && c <= 'Z') ? (char)(c + 32) : c;
}

// Plain names match whole, function names as a prefix; ASCII case ignored.
static int Macro_NameMatches(const StringMacroName *entry, const char *name) {
    // A name shorter than the entry fails at its terminator. "copy:x" matches the function
    // "Copy:", while "Time60" does not match the plain "Time", because a character is left over.
    const char *a = entry->Name;
    const char *b = name;
    for (; *a != 0; a++, b++)
        if (Macro_Lower1(*a) != Macro_Lower1(*b))
            return 0;
    return entry->IsFunction || *b == 0;
}

// Finds the table entry for a name without its braces and runs the handler. The value area must
// hold STRING_EXPAND_SIZE bytes, since handlers write up to that size without being told another.
// An answer of 0 means unknown or not answered.
int String_ExpandMacro(const char *text, const char *name, char *value) {
    CLASS_CHECK_POINTER(text);
    CLASS_CHECK_POINTER(name);
    CLASS_CHECK_POINTER(value);
    for (int32_t i = 0; i < MACRO_NAME_COUNT; i++) {
        const StringMacroName *entry = &MacroNames[i];
        if (!Macro_NameMatches(entry, name))
            continue;
        // The parts are split in a copy of the name, never in the caller's.
        int32_t size = Macro_Length(name) + 1;
        char *copy = (char *)Memory_Alloc(size, MEMORY_HEAP, __FILE__, __LINE__);
        memcpy(copy, name, (size_t)size);
        // Splits at the first colon, so the argument may hold further ones, as a URL does.
        char *colon = strchr(copy, ':');
        // Without a colon the argument points at the copy's terminator, so handlers receive an
        // empty string and not NULL.
        char *argument = colon != NULL ? colon + 1 : copy + size - 1;
        value[0] = 0;
        int answer = entry->Handler(text, argument, value);
        // The copy is freed right after the call, so a handler must not keep a pointer into its
        // argument.
        Memory_Free(copy, size, MEMORY_HEAP, __FILE__, __LINE__);
        // For a callee the handler's own answer counts. The others are treated as known in each
        // case, so their failure shows as an empty value and the resolver is not asked.
        return entry->IsCallee ? answer : 1;
    }
    return 0;
}
