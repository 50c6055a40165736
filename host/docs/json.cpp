// json.cpp - the resumable JSON reader and the writer.
#include "docs/json.h"

#include <string.h>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "core/text.h"
#include "core/bufstream.h"
#include "core/utf16.h"
#include "platform/safesave.h"
#include "platform/file.h"
#include "platform/fileparse.h"

#define JSON_MAGIC 0xc9b82f72u
#define JSON_READBLOCK 16384  // bytes read at once from a stream that can seek back
#define JSON_TOKENSTART 256   // first token capacity
#define JSON_CHECK(json) CLASS_CHECK(json, JSON_MAGIC)

// Level type codes: what is being read at a level.
enum {
    JSON_LEVEL_NONE = 0,
    JSON_LEVEL_STRING = 1,
    JSON_LEVEL_NUMBER = 2,
    JSON_LEVEL_OBJECT = 3,
    JSON_LEVEL_ARRAY = 4,
    JSON_LEVEL_BOOLEAN = 5,
    JSON_LEVEL_NULL = 6
};

// Level bits of a whole-document read: nothing on the level's way to the root
// watches it, and the read made its child.
#define JSON_LEVEL_QUIET 1
#define JSON_LEVEL_NEW 2

// The reader's whole state lives here, between the pieces of a document.
struct JSON {
    ClassHeader Header;
    TraceContext Trace;
    int32_t LevelType[JSON_MAXDEPTH];  // per level: container kind below Depth, scalar at it
    char LevelKey[JSON_MAXDEPTH][JSON_MAXKEY];  // object: member key
    uint32_t LevelKeyLength[JSON_MAXDEPTH];
    uint32_t LevelKeyPending[JSON_MAXDEPTH];            // 1 while a member key waits for its value
    int32_t LevelIndex[JSON_MAXDEPTH];                  // array: index of the current item
    struct Dictionary *LevelDictionary[JSON_MAXDEPTH];  // [0] empty: the bound Dictionary
    uint8_t LevelPackable[JSON_MAXDEPTH];               // JSON_LEVEL_QUIET, JSON_LEVEL_NEW
    int32_t Depth;                                      // open containers, 0 to 31
    char *Token;                                        // the current scalar, NUL-terminated
    int32_t TokenLength;
    int32_t TokenCapacity;
    int32_t Line, Column;
    uint32_t ValueDone;
    uint32_t CommaSeen;
    uint32_t ScanState;  // number state, or string escape state (0 text, 1 '\', 2 \u)
    uint32_t ScanFlags;  // number: 1 a '.' was read, 2 an exponent letter was read
    char Escape[4];      // \u digits so far
    int32_t EscapeCount;
    int32_t HighSurrogate;  // a \u high surrogate waiting for its low half, or -1
    int32_t ErrorCode;
    int64_t StreamPosition;
    uint32_t Complete;              // the top-level value is complete
    uint32_t Started;               // a value has begun
    struct Dictionary *Dictionary;  // bound, not owned
    uint32_t Compact;               // 1: no blanks or line breaks in output
    uint32_t Packing;               // 1 in a whole-document read of a tree nobody watches
    uint32_t StoredNewChild;        // the container just stored got a new child
    uint8_t ReadBlock[JSON_READBLOCK];
};

// Number scanner states.
enum {
    NUMBER_START = 0,      // nothing read yet
    NUMBER_ZERO = 1,       // a leading '0'
    NUMBER_DIGITS = 2,     // inside digits: complete
    NUMBER_EXPONENT = 3,   // right after the exponent letter
    NUMBER_NEEDDIGIT = 4,  // after '.' or the exponent sign: a digit must follow
    NUMBER_MINUS = 5       // a leading '-'
};
#define NUMBER_FLAG_POINT 1
#define NUMBER_FLAG_EXPONENT 2

// String escape states.
enum { STRING_TEXT = 0, STRING_ESCAPE = 1, STRING_UNICODE = 2 };

static void Json_Print(JSON *json, const char *format, ...) {
    va_list arguments;
    va_start(arguments, format);
    Trace_PrintV(&json->Trace, 0, format, arguments);
    va_end(arguments);
}

// Records the first error; 0 so callers can return it.
static int Json_Fail(JSON *json, int32_t code) {
    if (json->ErrorCode == 0)
        json->ErrorCode = code;
    return 0;
}

// ---------------------------------------------------------------------------
// Token: the current scalar's bytes, always NUL-terminated.

static int Json_TokenAppend(JSON *json, const uint8_t *bytes, int32_t count) {
    if ((int64_t)json->TokenLength + count + 1 > json->TokenCapacity &&
        !String_Reserve(&json->Token, &json->TokenCapacity, json->TokenLength, count + 1)) {
        Json_Print(json, "Unable to grow token [%d]", json->TokenLength);
        return Json_Fail(json, JSON_ERROR_TOKEN);
    }
    memcpy(json->Token + json->TokenLength, bytes, (size_t)count);
    json->TokenLength += count;
    json->Token[json->TokenLength] = 0;
    return 1;
}

static int Json_TokenAppendByte(JSON *json, uint8_t byte) {
    return Json_TokenAppend(json, &byte, 1);
}

// The token text; valid until the next append.
static const char *Json_TokenText(JSON *json, int32_t *length) {
    *length = json->TokenLength;
    return json->Token;
}

static void Json_TokenClear(JSON *json) {
    json->TokenLength = 0;
    json->Token[0] = 0;
}

static int Json_TokenEquals(JSON *json, const char *word) {
    int32_t length = 0;
    const char *text = Json_TokenText(json, &length);
    return (size_t)length == strlen(word) && memcmp(text, word, (size_t)length) == 0;
}

// ---------------------------------------------------------------------------
// Object lifecycle

static int Json_Destroy(JSON **handle, uint32_t memoryFlags) {
    CLASS_CHECK_HANDLE(handle, JSON_MAGIC);
    Memory_Free((*handle)->Token, (*handle)->TokenCapacity, MEMORY_HEAP, __FILE__, __LINE__);
    return Class_End(handle, sizeof(JSON), memoryFlags, __FILE__, __LINE__);
}

int32_t Json_Create(JSON **out) {
    CLASS_CHECK_OUT(out);
    *out = NULL;
    JSON *json = (JSON *)Memory_Alloc(sizeof(JSON), MEMORY_HEAP, __FILE__, __LINE__);
    Class_Begin(json, JSON_MAGIC, (ClassDeleteFunctionEx)Json_Destroy);
    json->Trace.Object = json;
    json->Trace.TypeName = "JSON";
    json->Trace.Forced = 1;
    json->Trace.PrintFunction = Trace_DefaultPrint;
    json->Compact = 1;
    json->HighSurrogate = -1;
    json->Token = (char *)Memory_Alloc(JSON_TOKENSTART, MEMORY_HEAP, __FILE__, __LINE__);
    json->TokenCapacity = JSON_TOKENSTART;
    *out = json;
    return 1;
}

int32_t Json_Delete(JSON **json) {
    return Json_Destroy(json, MEMORY_HEAP);
}

int32_t Json_SetDictionary(JSON *json, Dictionary *dictionary) {
    JSON_CHECK(json);
    if (dictionary != NULL)
        CLASS_CHECK(dictionary, DICTIONARY_MAGIC);
    json->Dictionary = dictionary;
    return 1;
}

int32_t Json_EnableFormatting(JSON *json) {
    JSON_CHECK(json);
    json->Compact = 0;
    return 1;
}

int32_t Json_GetError(JSON *json, int32_t *code) {
    JSON_CHECK(json);
    CLASS_CHECK_OUT(code);
    *code = json->ErrorCode;
    return 1;
}

int32_t Json_SetError(JSON *json, int32_t code) {
    JSON_CHECK(json);
    json->ErrorCode = code;
    return 1;
}

int32_t Json_SetPrintCallback(JSON *json, void *context, TracePrintFunction function) {
    JSON_CHECK(json);
    json->Trace.PrintContext = context;
    json->Trace.PrintFunction = function != NULL ? function : Trace_DefaultPrint;
    return 1;
}

int32_t Json_Reset(JSON *json) {
    JSON_CHECK(json);
    for (int32_t i = 0; i < JSON_MAXDEPTH; i++) {
        json->LevelType[i] = JSON_LEVEL_NONE;
        json->LevelKey[i][0] = 0;
        json->LevelKeyLength[i] = 0;
        json->LevelKeyPending[i] = 0;
        json->LevelIndex[i] = -1;
        json->LevelDictionary[i] = NULL;
        json->LevelPackable[i] = 0;
    }
    json->Depth = 0;
    json->Line = 0;
    json->Column = 0;
    json->ValueDone = 0;
    json->CommaSeen = 0;
    json->ScanState = 0;
    json->ScanFlags = 0;
    json->EscapeCount = 0;
    json->HighSurrogate = -1;
    json->ErrorCode = 0;
    json->StreamPosition = 0;
    json->Complete = 0;
    json->Started = 0;
    Json_TokenClear(json);
    if (json->Dictionary != NULL)
        Dictionary_Clear(json->Dictionary);
    return 1;
}

// ---------------------------------------------------------------------------
// Storing values

static inline int Json_InObject(const JSON *json) {
    return json->Depth > 0 && json->LevelType[json->Depth - 1] == JSON_LEVEL_OBJECT;
}

// Finding the node's position walks its siblings: only when the line prints.
static void Json_TracePath(JSON *json, int32_t levelType, Dictionary *target,
                           DictionaryNode *node) {
    if (!Trace_IsEnabled(&json->Trace, 9))
        return;
    int32_t nodePosition = 0, nodeSize = 0;
    if (target != NULL && node != NULL) {
        Dictionary_GetNodeIndex(target, node, &nodePosition);
        Dictionary_GetCount(target, &nodeSize);
    }
    char path[1024];
    path[0] = 0;
    for (int32_t i = 1; i <= json->Depth; i++) {
        if (i > 1)
            String_Append(path, "\\", sizeof path);
        if (json->LevelType[i - 1] == JSON_LEVEL_ARRAY) {
            // An item's key is its index, written only here.
            char index[16] = "";
            if (json->LevelIndex[i] >= 0)
                String_Print(index, sizeof index, "%d", json->LevelIndex[i]);
            String_Append(path, index, sizeof path);
        } else {
            String_Append(path, json->LevelKey[i], sizeof path);
        }
    }
    int32_t length = 0;
    const char *text = Json_TokenText(json, &length);
    Trace_Print(&json->Trace, 0,
                "Path %s Type %d Buf %s BufSize %d StreamPos %lld NodePos %d NodeSize %d", path,
                levelType, text, length, json->StreamPosition, nodePosition, nodeSize);
}

// A whole-document read may pack the containers it finishes: nobody can
// hold one of their Dictionaries before the read returns, unless a callback
// of the tree hears of the stores.
static uint32_t Json_TreeUnwatched(Dictionary *d) {
    DictionaryNode *node = NULL;
    for (Dictionary *level = d; level != NULL;) {
        if (Dictionary_IsWatched(level))
            return 0;
        Dictionary *parent = NULL;
        Dictionary_GetParent(level, &parent, &node);
        level = parent;
    }
    return 1;
}

static const int32_t JsonLevelDictionaryType[] = {
    DICTIONARY_TYPE_UNKNOWN,    DICTIONARY_TYPE_STRING, DICTIONARY_TYPE_FLOAT64,
    DICTIONARY_TYPE_DICTIONARY, DICTIONARY_TYPE_LIST,   DICTIONARY_TYPE_BOOLEAN,
    DICTIONARY_TYPE_NULL};

// Stores the value of levelType at the current depth: a scalar from the token,
// or a container whose child is returned.
static Dictionary *Json_Store(JSON *json, int32_t levelType) {
    int32_t depth = json->Depth;
    Dictionary *target = depth == 0 ? json->Dictionary : json->LevelDictionary[depth];
    const char *key = NULL;
    uint32_t keyLength = 0;
    if (Json_InObject(json) && json->LevelKeyPending[depth]) {
        key = json->LevelKey[depth];
        keyLength = json->LevelKeyLength[depth];
    }
    Dictionary *child = NULL;
    DictionaryNode *node = NULL;
    if (target != NULL) {
        if (keyLength > 0 && strlen(key) == keyLength) {
            Dictionary_AddNode(target, key, &node);
        } else {
            // Unnamed, or a key holding a NUL byte: set it with its length.
            Dictionary_AddNode(target, NULL, &node);
            if (keyLength > 0)
                Dictionary_SetNodeKeyLength(target, node, key, (int32_t)keyLength);
        }
        int container = levelType == JSON_LEVEL_OBJECT || levelType == JSON_LEVEL_ARRAY;
        if (container)
            json->StoredNewChild =
                !Dictionary_IsNodeType(target, node, JsonLevelDictionaryType[levelType]);
        Dictionary_SetNodeType(target, node, JsonLevelDictionaryType[levelType]);
        if (container) {
            Dictionary_GetNodeDictionary(target, node, &child);
        } else {
            int32_t length = 0;
            const char *text = Json_TokenText(json, &length);
            Dictionary_SetNodeValue(target, node, text, length);
        }
    }
    Json_TracePath(json, levelType, target, node);
    // The value used the member key up: a missing comma cannot make the
    // next value inherit it.
    if (Json_InObject(json))
        json->LevelKeyPending[depth] = 0;
    return child;
}

static void Json_ScalarDone(JSON *json, int32_t levelType) {
    Json_Store(json, levelType);
    json->LevelType[json->Depth] = JSON_LEVEL_NONE;
    json->ValueDone = 1;
    json->CommaSeen = 0;
    Json_TokenClear(json);
    if (json->Depth == 0)
        json->Complete = 1;
}

// ---------------------------------------------------------------------------
// Scanners. Each takes one byte, sets *used when it consumed it, and returns
// 0 on a failure (ErrorCode set).

static void Json_BeginValue(JSON *json, uint8_t byte) {
    if (json->ValueDone && !json->CommaSeen)
        Json_Print(json, "Comma expected [%c @ %d:%d]", byte, json->Line, json->Column);
    json->ValueDone = 0;
    json->CommaSeen = 0;
    json->Started = 1;
    int32_t depth = json->Depth;
    if (depth > 0 && json->LevelType[depth - 1] == JSON_LEVEL_ARRAY)
        json->LevelIndex[depth]++;
}

// Only a child this read made can be packed when it closes: one that was
// there before may be held by the caller, or watch.
static void Json_MarkLevel(JSON *json, int32_t depth, Dictionary *child) {
    int quiet =
        depth == 1 ? json->Packing != 0 : (json->LevelPackable[depth - 1] & JSON_LEVEL_QUIET) != 0;
    int made = json->StoredNewChild != 0;
    if (quiet && !made)
        quiet = !Dictionary_IsWatched(child);
    json->LevelPackable[depth] =
        (uint8_t)((quiet ? JSON_LEVEL_QUIET : 0) | (quiet && made ? JSON_LEVEL_NEW : 0));
}

static int Json_OpenContainer(JSON *json, uint8_t byte, int32_t levelType) {
    Json_BeginValue(json, byte);
    if (json->Depth >= JSON_MAXDEPTH - 1) {
        Json_Print(json, "Maximum depth exceeded [%c @ %d:%d]", byte, json->Line, json->Column);
        return Json_Fail(json, JSON_ERROR_DEPTH);
    }
    Dictionary *child = Json_Store(json, levelType);
    int32_t depth = json->Depth;
    json->LevelType[depth] = levelType;
    depth++;
    json->Depth = depth;
    json->LevelDictionary[depth] = child;
    if (child != NULL)
        Json_MarkLevel(json, depth, child);
    json->LevelType[depth] = JSON_LEVEL_NONE;
    json->LevelKey[depth][0] = 0;
    json->LevelKeyLength[depth] = 0;
    json->LevelKeyPending[depth] = 0;
    json->LevelIndex[depth] = -1;
    json->ValueDone = 0;
    json->CommaSeen = 0;
    return 1;
}

static int Json_CloseContainer(JSON *json, uint8_t byte) {
    if (!json->ValueDone && json->CommaSeen)
        Json_Print(json, "Comma not expected [, @ %d:%d]", json->Line, json->Column);
    if (json->Depth == 0) {
        Json_Print(json, "Unexpected closing bracket [%c @ %d:%d]", byte, json->Line, json->Column);
        return Json_Fail(json, JSON_ERROR_UNBALANCED);
    }
    int32_t closed = json->Depth;
    Dictionary *done = json->LevelDictionary[closed];
    Dictionary *parent = NULL;
    DictionaryNode *parentNode = NULL;
    // A finished child gives its Dictionary back to the pool: the next
    // container reuses it, and the document keeps only a small list.
    if (done != NULL && (json->LevelPackable[closed] & JSON_LEVEL_NEW) &&
        Dictionary_GetParent(done, &parent, &parentNode))
        Dictionary_PackChild(parent, parentNode);
    json->LevelPackable[closed] = 0;
    json->LevelKey[closed][0] = 0;
    json->LevelKeyLength[closed] = 0;
    json->LevelKeyPending[closed] = 0;
    json->LevelDictionary[closed] = NULL;
    json->Depth = closed - 1;
    json->LevelType[json->Depth] = JSON_LEVEL_NONE;
    if (Json_InObject(json)) {
        json->LevelKey[json->Depth][0] = 0;
        json->LevelKeyLength[json->Depth] = 0;
        json->LevelKeyPending[json->Depth] = 0;
    }
    json->ValueDone = 1;
    json->CommaSeen = 0;
    if (json->Depth == 0)
        json->Complete = 1;
    return 1;
}

static int Json_ScanStructure(JSON *json, uint8_t byte, int *used) {
    switch (byte) {
        case ' ':
        case '\t':
        case '\n':
        case '\r':
        case ':':
        case 0:
            *used = 1;
            return 1;
        case '{':
            *used = 1;
            return Json_OpenContainer(json, byte, JSON_LEVEL_OBJECT);
        case '[':
            *used = 1;
            return Json_OpenContainer(json, byte, JSON_LEVEL_ARRAY);
        case '"':
            Json_BeginValue(json, byte);
            json->LevelType[json->Depth] = JSON_LEVEL_STRING;
            json->ScanState = STRING_TEXT;
            json->HighSurrogate = -1;
            Json_TokenClear(json);
            *used = 1;
            return 1;
        case 't':
        case 'f':
        case 'n':
            Json_BeginValue(json, byte);
            json->LevelType[json->Depth] = byte == 'n' ? JSON_LEVEL_NULL : JSON_LEVEL_BOOLEAN;
            Json_TokenClear(json);
            return 1;  // the byte goes to the new scanner
        case ',':
            json->ValueDone = 0;
            json->CommaSeen = 1;
            if (Json_InObject(json))
                json->LevelKeyPending[json->Depth] = 0;
            *used = 1;
            return 1;
        case ']':
        case '}':
            *used = 1;
            return Json_CloseContainer(json, byte);
        default:
            if (byte == '-' || byte == '.' || (byte >= '0' && byte <= '9')) {
                Json_BeginValue(json, byte);
                json->LevelType[json->Depth] = JSON_LEVEL_NUMBER;
                json->ScanState = NUMBER_START;
                json->ScanFlags = 0;
                Json_TokenClear(json);
                return 1;
            }
            Json_Print(json, "Unknown field type [%c @ %d:%d]", byte, json->Line, json->Column);
            return Json_Fail(json, JSON_ERROR_UNKNOWNFIELD);
    }
}

static int Json_AppendCodePoint(JSON *json, uint32_t code) {
    char bytes[4];
    int32_t count = StringUtf8_EncodeChar(code, bytes);
    return Json_TokenAppend(json, (const uint8_t *)bytes, count);
}

// A high surrogate not followed by its low half stands for U+FFFD.
static int Json_FlushSurrogate(JSON *json) {
    if (json->HighSurrogate < 0)
        return 1;
    json->HighSurrogate = -1;
    return Json_AppendCodePoint(json, 0xFFFD);
}

static int Json_AppendUnit(JSON *json, uint32_t unit) {
    if (unit >= 0xDC00 && unit <= 0xDFFF) {
        if (json->HighSurrogate >= 0) {
            uint32_t code =
                0x10000 + (((uint32_t)json->HighSurrogate - 0xD800) << 10) + (unit - 0xDC00);
            json->HighSurrogate = -1;
            return Json_AppendCodePoint(json, code);
        }
        return Json_AppendCodePoint(json, 0xFFFD);
    }
    if (!Json_FlushSurrogate(json))
        return 0;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
        json->HighSurrogate = (int32_t)unit;
        return 1;
    }
    return Json_AppendCodePoint(json, unit);
}

static int Json_StringDone(JSON *json) {
    if (!Json_FlushSurrogate(json))
        return 0;
    int32_t depth = json->Depth;
    if (Json_InObject(json) && !json->LevelKeyPending[depth]) {
        int32_t length = 0;
        const char *text = Json_TokenText(json, &length);
        if (length >= JSON_MAXKEY - 1) {
            Json_Print(json, "Key exceeds maximum length [%d @ %d:%d]", length, json->Line,
                       json->Column);
            return Json_Fail(json, JSON_ERROR_KEYLENGTH);
        }
        memcpy(json->LevelKey[depth], text, (size_t)length);
        json->LevelKey[depth][length] = 0;
        json->LevelKeyLength[depth] = (uint32_t)length;
        json->LevelKeyPending[depth] = 1;
        json->LevelType[depth] = JSON_LEVEL_NONE;
        Json_TokenClear(json);
        return 1;
    }
    Json_ScalarDone(json, JSON_LEVEL_STRING);
    return 1;
}

static int Json_ScanString(JSON *json, uint8_t byte, int *used) {
    *used = 1;
    switch (json->ScanState) {
        case STRING_TEXT:
            if (byte == '"')
                return Json_StringDone(json);
            if (byte == '\\') {
                json->ScanState = STRING_ESCAPE;
                return 1;
            }
            if (!Json_FlushSurrogate(json))
                return 0;
            return Json_TokenAppendByte(json, byte);
        case STRING_ESCAPE: {
            uint8_t out;
            switch (byte) {
                case '"':
                case '\\':
                case '/':
                    out = byte;
                    break;
                case 'b':
                    out = 8;
                    break;
                case 'f':
                    out = 12;
                    break;
                case 'n':
                    out = 10;
                    json->Line++;
                    json->Column = 0;
                    break;
                case 'r':
                    out = 13;
                    break;
                case 't':
                    out = 9;
                    break;
                case 'u':
                    json->ScanState = STRING_UNICODE;
                    json->EscapeCount = 0;
                    return 1;
                default:
                    Json_Print(json, "Unexpected escape character in string [%c @ %d:%d]", byte,
                               json->Line, json->Column);
                    return Json_Fail(json, JSON_ERROR_ESCAPE);
            }
            json->ScanState = STRING_TEXT;
            if (!Json_FlushSurrogate(json))
                return 0;
            return Json_TokenAppendByte(json, out);
        }
        default: {
            json->Escape[json->EscapeCount++] = (char)byte;
            if (json->EscapeCount < 4)
                return 1;
            uint32_t unit = 0;
            for (int32_t i = 0; i < 4; i++) {
                int digit = String_HexDigitValue(json->Escape[i]);
                if (digit < 0) {
                    Json_Print(json, "Unexpected unicode hex characters [%.4s @ %d:%d]",
                               json->Escape, json->Line, json->Column);
                    return Json_Fail(json, JSON_ERROR_ESCAPE);
                }
                unit = (unit << 4) | (uint32_t)digit;
            }
            json->ScanState = STRING_TEXT;
            return Json_AppendUnit(json, unit);
        }
    }
}

static int Json_NumberError(JSON *json, uint8_t byte) {
    Json_Print(json, "Unexpected character parsing integer [%c @ %d:%d]", byte, json->Line,
               json->Column);
    return Json_Fail(json, JSON_ERROR_NUMBER);
}

static int Json_ScanNumber(JSON *json, uint8_t byte, int *used) {
    uint32_t state = json->ScanState;
    uint32_t next;
    if (byte == '0') {
        if (state == NUMBER_START || state == NUMBER_MINUS)
            next = NUMBER_ZERO;
        else if (state == NUMBER_NEEDDIGIT || state == NUMBER_EXPONENT)
            next = NUMBER_DIGITS;
        else
            next = state;
    } else if (byte >= '1' && byte <= '9') {
        if (state == NUMBER_ZERO)
            return Json_NumberError(json, byte);
        next = NUMBER_DIGITS;
    } else if (byte == '-') {
        if (state == NUMBER_START)
            next = NUMBER_MINUS;
        else if (state == NUMBER_EXPONENT)
            next = NUMBER_NEEDDIGIT;
        else
            return Json_NumberError(json, byte);
    } else if (byte == '+') {
        if (state != NUMBER_EXPONENT)
            return Json_NumberError(json, byte);
        next = NUMBER_NEEDDIGIT;
    } else if (byte == '.') {
        if ((json->ScanFlags & NUMBER_FLAG_POINT) || state == NUMBER_NEEDDIGIT)
            return Json_NumberError(json, byte);
        json->ScanFlags |= NUMBER_FLAG_POINT;
        next = NUMBER_NEEDDIGIT;
    } else if (byte == 'e' || byte == 'E') {
        if ((json->ScanFlags & NUMBER_FLAG_EXPONENT) || state == NUMBER_START ||
            state == NUMBER_MINUS || state == NUMBER_NEEDDIGIT)
            return Json_NumberError(json, byte);
        json->ScanFlags |= NUMBER_FLAG_EXPONENT;
        next = NUMBER_EXPONENT;
    } else {
        if (state == NUMBER_EXPONENT || state == NUMBER_NEEDDIGIT)
            return Json_NumberError(json, byte);
        Json_ScalarDone(json, JSON_LEVEL_NUMBER);
        return 1;  // the byte is offered again
    }
    json->ScanState = next;
    *used = 1;
    return Json_TokenAppendByte(json, byte);
}

static int Json_ScanLiteral(JSON *json, uint8_t byte, int *used) {
    int32_t length = json->TokenLength;
    int32_t levelType = json->LevelType[json->Depth];
    if (levelType == JSON_LEVEL_BOOLEAN) {
        if ((length == 4 && Json_TokenEquals(json, "true")) ||
            (length == 5 && Json_TokenEquals(json, "false"))) {
            Json_ScalarDone(json, JSON_LEVEL_BOOLEAN);
            return 1;
        }
        if (length >= 5) {
            Json_Print(json, "Unexpected characters parsing boolean [%.5s @ %d:%d]",
                       Json_TokenText(json, &length), json->Line, json->Column);
            return Json_Fail(json, JSON_ERROR_LITERAL);
        }
    } else if (length >= 4) {
        if (Json_TokenEquals(json, "null")) {
            Json_ScalarDone(json, JSON_LEVEL_NULL);
            return 1;
        }
        Json_Print(json, "Unexpected characters parsing null [%.3s @ %d:%d]",
                   Json_TokenText(json, &length), json->Line, json->Column);
        return Json_Fail(json, JSON_ERROR_LITERAL);
    }
    *used = 1;
    return Json_TokenAppendByte(json, byte);
}

static int Json_Offer(JSON *json, uint8_t byte, int *used) {
    *used = 0;
    int32_t levelType = json->LevelType[json->Depth];
    switch (levelType) {
        case JSON_LEVEL_NONE:
            return Json_ScanStructure(json, byte, used);
        case JSON_LEVEL_STRING:
            return Json_ScanString(json, byte, used);
        case JSON_LEVEL_NUMBER:
            return Json_ScanNumber(json, byte, used);
        case JSON_LEVEL_BOOLEAN:
        case JSON_LEVEL_NULL:
            return Json_ScanLiteral(json, byte, used);
        default:
            Json_Print(json, "Unknown type [%d]", levelType);
            return Json_Fail(json, JSON_ERROR_UNKNOWNTYPE);
    }
}

// ---------------------------------------------------------------------------
// Reading

// The length of the leading bytes that are neither '"' nor '\\': sixteen
// at a time where the processor compares them so.
static int32_t Json_TextRun(const uint8_t *bytes, int32_t length) {
    int32_t run = 0;
#ifdef __SSE2__
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    for (; run + 16 <= length; run += 16) {
        __m128i block = _mm_loadu_si128((const __m128i *)(bytes + run));
        int mask = _mm_movemask_epi8(
            _mm_or_si128(_mm_cmpeq_epi8(block, quote), _mm_cmpeq_epi8(block, backslash)));
        if (mask != 0)
            return run + __builtin_ctz((unsigned)mask);
    }
#endif
    while (run < length && bytes[run] != '"' && bytes[run] != '\\') run++;
    return run;
}

// Bytes a scanner would take one by one without changing its state: the
// plain text of a string, the digits of a number past its first digit.
static int32_t Json_PlainRun(const JSON *json, const uint8_t *bytes, int32_t length) {
    int32_t levelType = json->LevelType[json->Depth];
    int32_t run = 0;
    if (levelType == JSON_LEVEL_STRING && json->ScanState == STRING_TEXT) {
        run = Json_TextRun(bytes, length);
    } else if (levelType == JSON_LEVEL_NUMBER && json->ScanState == NUMBER_DIGITS) {
        while (run < length && bytes[run] >= '0' && bytes[run] <= '9') run++;
    }
    return run;
}

// Offers the bytes to the scanners, runs of plain bytes at once; 1 when all
// were taken and the value is still open. *used counts the bytes consumed,
// *read the bytes looked at (the one that failed, or that completed a number
// without being consumed, was read too).
static int Json_Feed(JSON *json, const uint8_t *bytes, int32_t length, int32_t *used,
                     int32_t *read) {
    int32_t i = 0;
    while (i < length) {
        int32_t run = Json_PlainRun(json, bytes + i, length - i);
        if (run > 0) {
            if (!Json_FlushSurrogate(json) || !Json_TokenAppend(json, bytes + i, run))
                break;
            json->StreamPosition += run;
            json->Column += run;
            i += run;
            continue;
        }
        int taken = 0;
        // A byte that completes a scalar is offered again to the next scanner.
        while (!taken && !json->Complete)
            if (!Json_Offer(json, bytes[i], &taken)) {
                *used = i;
                *read = i + 1;
                return 0;
            }
        if (taken) {
            json->StreamPosition++;
            json->Column++;
            i++;
        }
        if (json->Complete) {
            *used = i;
            *read = taken ? i : i + 1;
            return 0;
        }
    }
    *used = i;
    *read = i;
    return i == length;
}

int32_t Json_ParseStep(JSON *json, Stream *stream, int32_t *consumed) {
    JSON_CHECK(json);
    CLASS_CHECK_OUT(consumed);
    *consumed = 0;
    int64_t size = 0;
    Stream_GetSize(stream, &size);
    if (size == 0)
        return Json_Fail(json, JSON_ERROR_EMPTY);
    if (json->ErrorCode != 0 || json->Complete)
        return 0;
    // A stream that can seek is read in blocks and gets back what the value
    // did not read; any other stream is read one byte at a time, so the
    // bytes after the value stay in it.
    int blocks = Stream_HasSeek(stream);
    while (*consumed < size) {
        int64_t left = size - *consumed;
        int32_t want = !blocks ? 1 : left < JSON_READBLOCK ? (int32_t)left : JSON_READBLOCK;
        int32_t got = 0;
        if (!Stream_Read(stream, json->ReadBlock, want, &got) || got < 1)
            return 0;
        int32_t used = 0, read = 0;
        int open = Json_Feed(json, json->ReadBlock, got, &used, &read);
        *consumed += used;
        if (!open) {
            if (read < got)
                Stream_Seek(stream, STREAM_SEEK_CUR, -(int64_t)(got - read));
            return 0;
        }
    }
    return 1;
}

int32_t Json_ParseFinish(JSON *json) {
    JSON_CHECK(json);
    if (json->ErrorCode != 0)
        return 0;
    if (json->Complete)
        return 1;
    if (json->Depth == 0 && json->Started) {
        int32_t levelType = json->LevelType[0];
        if (levelType == JSON_LEVEL_NUMBER) {
            if (json->ScanState == NUMBER_EXPONENT || json->ScanState == NUMBER_NEEDDIGIT)
                return Json_NumberError(json, ' ');
            Json_ScalarDone(json, JSON_LEVEL_NUMBER);
            return 1;
        }
        if (levelType == JSON_LEVEL_BOOLEAN || levelType == JSON_LEVEL_NULL) {
            int used = 0;
            // A blank after the literal completes it or names the mismatch.
            if (!Json_ScanLiteral(json, ' ', &used))
                return 0;
            if (json->Complete)
                return 1;
            int32_t length = 0;
            Json_Print(json, "Unexpected characters parsing %s [%s @ %d:%d]",
                       levelType == JSON_LEVEL_NULL ? "null" : "boolean",
                       Json_TokenText(json, &length), json->Line, json->Column);
            return Json_Fail(json, JSON_ERROR_LITERAL);
        }
    }
    Json_Print(json, "Unexpected end of data [depth %d @ %d:%d]", json->Depth, json->Line,
               json->Column);
    return Json_Fail(json, JSON_ERROR_TRUNCATED);
}

int32_t Json_ParseStream(JSON *json, Stream *stream) {
    JSON_CHECK(json);
    Json_Reset(json);
    json->Packing = Json_TreeUnwatched(json->Dictionary);
    int32_t consumed = 0;
    while (Json_ParseStep(json, stream, &consumed)) {
    }
    if (json->ErrorCode == 0 && !json->Complete)
        Json_ParseFinish(json);
    json->Packing = 0;
    if (json->ErrorCode == 0 && !Stream_HasError(stream))
        return 1;
    if (json->ErrorCode != 0)
        Stream_SetErrorIfNone(stream, JSON_STREAMERROR, (uint32_t)json->ErrorCode);
    return 0;
}

static int32_t Json_ParseFrom(void *context, Stream *stream) {
    return Json_ParseStream((JSON *)context, stream);
}

// The bytes are fed as they are: what a memory stream over them would give.
int32_t Json_ParseBuffer(JSON *json, const char *text, int32_t length) {
    JSON_CHECK(json);
    Json_Reset(json);
    if (text == NULL || length <= 0)
        return Json_Fail(json, JSON_ERROR_EMPTY);
    json->Packing = Json_TreeUnwatched(json->Dictionary);
    int32_t used = 0, read = 0;
    Json_Feed(json, (const uint8_t *)text, length, &used, &read);
    if (json->ErrorCode == 0 && !json->Complete)
        Json_ParseFinish(json);
    json->Packing = 0;
    return json->ErrorCode == 0;
}

int32_t Json_ParseFormatV(JSON *json, const char *format, va_list arguments) {
    JSON_CHECK(json);
    CLASS_CHECK_POINTER(format);
    va_list measure;
    va_copy(measure, arguments);
    int32_t length = String_GetFormattedLengthV(format, measure);
    va_end(measure);
    if (length < 0)
        length = 0;
    char *text = (char *)Memory_Alloc(length + 1, MEMORY_HEAP, __FILE__, __LINE__);
    va_list write;
    va_copy(write, arguments);
    String_PrintV(text, length + 1, format, write);
    va_end(write);
    // The terminator is parsed too: it reads as a blank and ends a number.
    int32_t result = Json_ParseBuffer(json, text, length + 1);
    Memory_Free(text, length + 1, MEMORY_HEAP, __FILE__, __LINE__);
    return result;
}

int32_t Json_ParseFormat(JSON *json, const char *format, ...) {
    va_list arguments;
    va_start(arguments, format);
    int32_t result = Json_ParseFormatV(json, format, arguments);
    va_end(arguments);
    return result;
}

int32_t Json_LoadFile(JSON *json, const char *path) {
    JSON_CHECK(json);
    CLASS_CHECK_POINTER(path);
    int32_t opened = 0;
    int32_t result = File_ParseBuffered(path, 65536, Json_ParseFrom, json, &opened);
    if (!opened) {
        Json_Print(json, "Unable to open file (%s)", path);
        Json_Reset(json);
        return Json_Fail(json, JSON_ERROR_EMPTY);
    }
    return result;
}

// ---------------------------------------------------------------------------
// Writing

#define JSONWRITER_BUFFER 8192
#define JSONWRITER_ESCAPECHUNK 256

// Output gathers in Buffer and goes in large pieces to the stream, or
// without one to the caller's Target, or is only counted when there is
// neither. The first failed write stops the writer.
struct JsonWriter {
    Stream *Out;
    char *Target;
    int32_t TargetSize;
    int64_t Length;  // bytes put so far
    int Failed;
    int32_t Used;
    char Buffer[JSONWRITER_BUFFER];
};

static void JsonWriter_Put(JsonWriter *writer, const char *data, int32_t length) {
    if (writer->Out != NULL) {
        int32_t count = 0;
        if (!Stream_Write(writer->Out, data, length, &count) || count != length)
            writer->Failed = 1;
    } else if (writer->Target != NULL) {
        if (length > writer->TargetSize - writer->Length) {
            writer->Failed = 1;
            return;
        }
        memcpy(writer->Target + writer->Length, data, (size_t)length);
    }
    writer->Length += length;
}

static int JsonWriter_Flush(JsonWriter *writer) {
    if (!writer->Failed && writer->Used > 0)
        JsonWriter_Put(writer, writer->Buffer, writer->Used);
    writer->Used = 0;
    return !writer->Failed;
}

static int JsonWriter_Write(void *context, const char *data, int32_t length, int32_t *written) {
    JsonWriter *writer = (JsonWriter *)context;
    if (written != NULL)
        *written = 0;
    if (writer->Failed)
        return 0;
    if (length < 0)
        length = (int32_t)strlen(data);
    if (length > JSONWRITER_BUFFER - writer->Used && !JsonWriter_Flush(writer))
        return 0;
    if (length > JSONWRITER_BUFFER) {
        JsonWriter_Put(writer, data, length);
        if (writer->Failed)
            return 0;
    } else {
        memcpy(writer->Buffer + writer->Used, data, (size_t)length);
        writer->Used += length;
    }
    if (written != NULL)
        *written = length;
    return 1;
}

static void JsonWriter_Bytes(JsonWriter *writer, const char *data, int32_t length) {
    int32_t written = 0;
    JsonWriter_Write(writer, data, length, &written);
}

static void JsonWriter_Text(JsonWriter *writer, const char *text) {
    JsonWriter_Bytes(writer, text, (int32_t)strlen(text));
}

static void JsonWriter_Indent(JsonWriter *writer, int32_t level) {
    static const char blanks[] = "                                ";
    for (int32_t n = level * 4; n > 0 && !writer->Failed;) {
        int32_t chunk = n < 32 ? n : 32;
        JsonWriter_Bytes(writer, blanks, chunk);
        n -= chunk;
    }
}

static void JsonWriter_Escaped(JsonWriter *writer, const char *text);

// Printable ASCII other than the quote and the backslash stands as it is.
static inline int Json_IsPlainOut(uint8_t byte) {
    return byte >= 0x20 && byte < 0x7f && byte != '"' && byte != '\\';
}

// A quoted, escaped text over its whole stored length: NUL bytes inside it
// are written as \u0000, never cut. Plain runs are copied; the bytes between
// them go through the formatter's JSON escape a piece at a time, each piece
// ending before a plain byte or a NUL, or cut before a UTF-8 lead byte.
static void JsonWriter_Quoted(JsonWriter *writer, const char *text, uint32_t length) {
    const uint8_t *bytes = (const uint8_t *)text;
    JsonWriter_Bytes(writer, "\"", 1);
    uint32_t p = 0;
    while (p < length && !writer->Failed) {
        uint32_t end = p;
        while (end < length && Json_IsPlainOut(bytes[end])) end++;
        if (end > p) {
            JsonWriter_Bytes(writer, text + p, (int32_t)(end - p));
            p = end;
            continue;
        }
        if (bytes[p] == 0) {
            JsonWriter_Bytes(writer, "\\u0000", 6);
            p++;
            continue;
        }
        char piece[JSONWRITER_ESCAPECHUNK];
        uint32_t count = 0;
        while (p + count < length && count < sizeof piece - 1 && bytes[p + count] != 0 &&
               !Json_IsPlainOut(bytes[p + count]))
            count++;
        if (count == sizeof piece - 1 && p + count < length) {
            uint32_t cut = count;
            while (cut > 1 && (bytes[p + cut] & 0xC0) == 0x80) cut--;
            if (cut > 1)
                count = cut;
        }
        memcpy(piece, text + p, count);
        piece[count] = 0;
        JsonWriter_Escaped(writer, piece);
        p += count;
    }
    JsonWriter_Bytes(writer, "\"", 1);
}

static int JsonWriter_Format(JsonWriter *writer, const char *format, ...) {
    va_list arguments;
    va_start(arguments, format);
    String_FormatToWriter(format, writer, JsonWriter_Write, arguments);
    va_end(arguments);
    return !writer->Failed;
}

static void JsonWriter_Escaped(JsonWriter *writer, const char *text) {
    JsonWriter_Format(writer, "%js", text);
}

static inline int Ascii_IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// Writes a number text as JSON: valid texts byte for byte, a lone point gets
// its 0 (".5" -> "0.5", "5." -> "5.0"), redundant leading zeros go ("007" ->
// "7"); anything that is no number at all is written as null.
static void JsonWriter_Number(JsonWriter *writer, const char *text, uint32_t length) {
    uint32_t p = 0;
    int negative = 0;
    if (text == NULL)
        length = 0;
    if (p < length && text[p] == '-') {
        negative = 1;
        p++;
    }
    uint32_t intStart = p;
    while (p < length && Ascii_IsDigit(text[p])) p++;
    uint32_t intEnd = p;
    int point = 0;
    uint32_t fracStart = p, fracEnd = p;
    if (p < length && text[p] == '.') {
        point = 1;
        p++;
        fracStart = p;
        while (p < length && Ascii_IsDigit(text[p])) p++;
        fracEnd = p;
    }
    uint32_t expStart = p;
    if (p < length && (text[p] == 'e' || text[p] == 'E')) {
        p++;
        if (p < length && (text[p] == '+' || text[p] == '-'))
            p++;
        uint32_t digits = p;
        while (p < length && Ascii_IsDigit(text[p])) p++;
        if (p == digits)
            p = length + 1;  // an exponent needs digits
    }
    if (p != length || (intEnd == intStart && fracEnd == fracStart)) {
        JsonWriter_Bytes(writer, "null", 4);
        return;
    }
    if (negative)
        JsonWriter_Bytes(writer, "-", 1);
    while (intEnd - intStart > 1 && text[intStart] == '0') intStart++;
    if (intEnd == intStart)
        JsonWriter_Bytes(writer, "0", 1);
    else
        JsonWriter_Bytes(writer, text + intStart, (int32_t)(intEnd - intStart));
    if (point) {
        JsonWriter_Bytes(writer, ".", 1);
        if (fracEnd == fracStart)
            JsonWriter_Bytes(writer, "0", 1);
        else
            JsonWriter_Bytes(writer, text + fracStart, (int32_t)(fracEnd - fracStart));
    }
    if (length > expStart)
        JsonWriter_Bytes(writer, text + expStart, (int32_t)(length - expStart));
}

static void JsonWriter_Scalar(JsonWriter *writer, Dictionary *level, DictionaryNode *node,
                              int32_t type) {
    int32_t flag = 0;
    switch (type) {
        case DICTIONARY_TYPE_BOOLEAN:
            Dictionary_GetNodeBoolean(level, node, &flag);
            JsonWriter_Text(writer, flag ? "true" : "false");
            break;
        case DICTIONARY_TYPE_INT64:
        case DICTIONARY_TYPE_FLOAT64:
            JsonWriter_Number(writer, node->Value, node->ValueLength);
            break;
        case DICTIONARY_TYPE_STRING:
            JsonWriter_Quoted(writer, node->Value != NULL ? node->Value : "", node->ValueLength);
            break;
        default:  // Null, and a node of no type yet
            JsonWriter_Bytes(writer, "null", 4);
            break;
    }
}

// Walks the tree without recursion, so any depth a caller built is written.
// The container nodes above the current one are kept here: a child a reader
// packed has no Dictionary to climb back through, and the walk only reads,
// so it does not make one. Node readers take the root for their check.
static int Json_WriteTree(JSON *json, JsonWriter *writer, Dictionary *root) {
    int indented = !json->Compact;
    DictionaryNode *fixedOpen[64];
    DictionaryNode **open = fixedOpen;
    int32_t openCapacity = 64;
    int32_t depth = 0;
    DictionaryNode *node = root->Nodes.First;
    while (node != NULL && !writer->Failed) {
        // Where this node stands: an item of a List goes bare, a member of a
        // nested Dictionary always keyed ("" when unnamed), a top-level node
        // keyed when named.
        int named = node->Key != NULL && node->KeyLength > 0;
        if (depth > 0 && Dictionary_IsNodeType(root, open[depth - 1], DICTIONARY_TYPE_LIST)) {
            if (indented)
                JsonWriter_Indent(writer, depth);
        } else if (named || depth > 0) {
            if (indented)
                JsonWriter_Indent(writer, depth);
            JsonWriter_Quoted(writer, named ? node->Key : "", named ? node->KeyLength : 0);
            JsonWriter_Bytes(writer, indented ? ": " : ":", indented ? 2 : 1);
        }
        int32_t type = 0;
        Dictionary_GetNodeType(root, node, &type);
        if ((type == DICTIONARY_TYPE_LIST || type == DICTIONARY_TYPE_DICTIONARY) &&
            node->Child != NULL) {
            JsonWriter_Bytes(writer, type == DICTIONARY_TYPE_LIST ? "[" : "{", 1);
            if (indented)
                JsonWriter_Bytes(writer, "\n", 1);
            DictionaryNode *first = NULL;
            if (Dictionary_GetFirstMember(root, node, &first)) {
                if (depth == openCapacity) {
                    DictionaryNode **grown = (DictionaryNode **)Memory_Alloc(
                        openCapacity * 2 * (int32_t)sizeof *open, MEMORY_HEAP, __FILE__, __LINE__);
                    memcpy(grown, open, (size_t)depth * sizeof *open);
                    if (open != fixedOpen)
                        Memory_Free(open, openCapacity * (int32_t)sizeof *open, MEMORY_HEAP,
                                    __FILE__, __LINE__);
                    open = grown;
                    openCapacity *= 2;
                }
                open[depth++] = node;
                node = first;
                continue;
            }
            if (indented)
                JsonWriter_Indent(writer, depth);
            JsonWriter_Bytes(writer, type == DICTIONARY_TYPE_LIST ? "]" : "}", 1);
        } else {
            JsonWriter_Scalar(writer, root, node, type);
        }
        // The value is complete: separate it, or close the containers it ends.
        for (;;) {
            if (node->Next != NULL) {
                JsonWriter_Bytes(writer, ",", 1);
                if (indented)
                    JsonWriter_Bytes(writer, "\n", 1);
                node = node->Next;
                break;
            }
            if (indented)
                JsonWriter_Bytes(writer, "\n", 1);
            if (depth == 0) {
                node = NULL;
                break;
            }
            node = open[--depth];
            if (indented)
                JsonWriter_Indent(writer, depth);
            JsonWriter_Bytes(
                writer, Dictionary_IsNodeType(root, node, DICTIONARY_TYPE_LIST) ? "]" : "}", 1);
        }
    }
    if (open != fixedOpen)
        Memory_Free(open, openCapacity * (int32_t)sizeof *open, MEMORY_HEAP, __FILE__, __LINE__);
    return !writer->Failed;
}

// The bound Dictionary through a writer set up by the caller; 0 when there
// is nothing to write or a write failed.
static int32_t Json_WriteTo(JSON *json, Stream *stream, char *target, int32_t targetSize,
                            int64_t *length) {
    *length = 0;
    if (json->Dictionary == NULL || json->Dictionary->Nodes.First == NULL)
        return 0;
    JsonWriter writer;
    writer.Out = stream;
    writer.Target = target;
    writer.TargetSize = targetSize;
    writer.Length = 0;
    writer.Failed = 0;
    writer.Used = 0;
    Json_WriteTree(json, &writer, json->Dictionary);
    int32_t result = JsonWriter_Flush(&writer);
    *length = writer.Length;
    return result;
}

int32_t Json_WriteStream(JSON *json, Stream *stream) {
    JSON_CHECK(json);
    CLASS_CHECK(stream, STREAM_MAGIC);
    int64_t length = 0;
    return Json_WriteTo(json, stream, NULL, 0, &length);
}

int32_t Json_WriteBuffer(JSON *json, char *buffer, int32_t size, int32_t *length) {
    JSON_CHECK(json);
    CLASS_CHECK_OUT(length);
    *length = 0;
    if (buffer == NULL || size < 1)
        return 0;
    int64_t written = 0;
    int32_t result = Json_WriteTo(json, NULL, buffer, size, &written);
    *length = (int32_t)written;
    return result;
}

int32_t Json_GetWriteLength(JSON *json, int64_t *length) {
    JSON_CHECK(json);
    CLASS_CHECK_OUT(length);
    return Json_WriteTo(json, NULL, NULL, 0, length);
}

static int Json_SaveWriter(void *context, Stream *stream) {
    return Json_WriteStream((JSON *)context, stream);
}

int32_t Json_SaveFile(JSON *json, const char *path) {
    JSON_CHECK(json);
    CLASS_CHECK_POINTER(path);
    int32_t stage = 0;
    if (File_SaveAtomically(path, Json_SaveWriter, json, &stage))
        return 1;
    if (stage == SAFESAVE_STAGE_CREATE)
        Json_Print(json, "Unable to open file (%s)", path);
    return 0;
}
