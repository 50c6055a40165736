// xml.cpp - the resumable lenient XML reader and the writer.
#include "docs/xml.h"

#include <string.h>

#include "core/bufstream.h"
#include "core/text.h"
#include "core/utf16.h"
#include "platform/safesave.h"
#include "platform/file.h"
#include "platform/fileparse.h"

#define XML_MAGIC 0xc9b82f72u  // shares the JSON object's class magic
#define XML_CHECK(xml) CLASS_CHECK(xml, XML_MAGIC)
#define XML_BAREWORD 1
#define XML_QUOTEDWORD 8

// Level type codes: what is stored at a level.
enum {
    XML_LEVEL_NONE = 0,
    XML_LEVEL_TEXT = 1,        // text or attribute value: String
    XML_LEVEL_ELEMENT = 3,     // element or declaration: Dictionary
    XML_LEVEL_NOVALUE = 6,     // attribute without value: Null
    XML_LEVEL_DECLARATION = 8  // end of a declaration: Null
};

// Reader states.
enum {
    XML_STATE_SEEK = 0,        // looking for '<'
    XML_STATE_NAME = 1,        // tag name
    XML_STATE_ATTRIBUTES = 2,  // attribute names, bare words
    XML_STATE_VALUE = 3,       // attribute value
    XML_STATE_TEXT = 4,        // text between tags
    XML_STATE_COMMENT = 5,     // inside <!-- -->
    XML_STATE_CDATA = 6        // inside <![CDATA[ ]]>
};

// Kinds of the tag being read.
enum { XML_TAG_ELEMENT = 0, XML_TAG_DECLARATION = 1, XML_TAG_CLOSING = 2 };

// The reader's whole state lives here, between the pieces of a document.
struct XML {
    ClassHeader Header;
    TraceContext Trace;
    int32_t LevelType[XML_MAXDEPTH];
    char LevelKey[XML_MAXDEPTH][XML_MAXKEY];
    struct Dictionary *LevelDictionary[XML_MAXDEPTH];  // NULL: nothing stored below
    int32_t Depth;                                     // 1 after a reset
    char *Token;  // the word or text being read, NUL-terminated (a growing heap block)
    int32_t TokenLength;
    int32_t TokenCapacity;
    uint32_t ScanState;  // 0 before a word, 1 bare, 8 quoted
    uint8_t Quote;       // the mark that opened a quoted word
    int32_t ErrorCode;
    uint32_t State;
    int64_t StreamPosition;
    uint32_t IsElement;             // 0 while reading a declaration
    uint32_t TagKind;               // XML_TAG_*
    uint32_t SelfClose;             // the tag ends its own element (<a/>, <a />)
    char Pending[XML_MAXKEY];       // "-" and the attribute name waiting for its value
    uint32_t PendingValid;          // 0: the pending name was too long, nothing is stored
    uint32_t PendingBare;           // the pending name ended at a blank: a '=' may follow
    struct Dictionary *Dictionary;  // bound, not owned
    uint32_t Compact;               // 1 (default): no indentation or line breaks
    uint32_t KeepBlanks;            // 1: texts are stored untrimmed, blank ones too
    // A whole-document read into a tree nobody watches makes an element's
    // child only when something other than one text comes into it: most
    // elements hold just a text and end as a String.
    uint32_t Deferring;
    struct DictionaryNode *LevelNode[XML_MAXDEPTH];  // an element whose child is not made yet
    struct Dictionary *LevelOwner[XML_MAXDEPTH];     // the Dictionary holding LevelNode
    char *Text;                                      // the text of the innermost such element
    int32_t TextLength;
    int32_t TextCapacity;
    int32_t TextLevel;  // the level Text belongs to, or -1
};

static void Xml_Print(XML *xml, const char *format, ...) {
    va_list arguments;
    va_start(arguments, format);
    Trace_PrintV(&xml->Trace, 0, format, arguments);
    va_end(arguments);
}

static int Xml_Fail(XML *xml, int32_t code) {
    if (xml->ErrorCode == 0)
        xml->ErrorCode = code;
    return 0;
}

static inline int Xml_IsBlank(uint8_t c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// ---------------------------------------------------------------------------
// Token: the current word or text, always NUL-terminated.

// Appends length bytes.
static int Xml_TokenAppendRun(XML *xml, const uint8_t *data, int32_t length) {
    if (!String_Reserve(&xml->Token, &xml->TokenCapacity, xml->TokenLength, length + 2)) {
        Xml_Print(xml, "Unable to grow token [%d]", xml->TokenLength);
        return Xml_Fail(xml, XML_ERROR_TOKEN);
    }
    memcpy(xml->Token + xml->TokenLength, data, (size_t)length);
    xml->TokenLength += length;
    xml->Token[xml->TokenLength] = 0;
    return 1;
}

static int Xml_TokenAppend(XML *xml, uint8_t byte) {
    return Xml_TokenAppendRun(xml, &byte, 1);
}

// The token text, writable; valid until the next append.
static char *Xml_TokenText(XML *xml, int32_t *length) {
    static char empty[1];
    *length = xml->TokenLength;
    if (xml->Token == NULL) {
        empty[0] = 0;
        return empty;
    }
    return xml->Token;
}

static int Xml_TokenEndsWith(XML *xml, const char *tail) {
    int32_t tailLength = (int32_t)strlen(tail);
    return xml->TokenLength >= tailLength &&
           memcmp(xml->Token + xml->TokenLength - tailLength, tail, (size_t)tailLength) == 0;
}

static void Xml_TokenClear(XML *xml) {
    xml->TokenLength = 0;
    if (xml->Token != NULL)
        xml->Token[0] = 0;
}

// ---------------------------------------------------------------------------
// References: the five predefined entities and numeric references are
// decoded; anything else stays as written.

static const struct {
    const char *Name;
    char Character;
} XmlEntities[] = {{"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}};

// Length of the reference at text (which starts with '&') and its decoded
// bytes, or 0 when it is not one that is decoded.
static int32_t Xml_DecodeReference(const char *text, int32_t length, char *out,
                                   int32_t *outLength) {
    int32_t end = 1;
    while (end < length && end < 12 && text[end] != ';') end++;
    if (end >= length || text[end] != ';')
        return 0;
    const char *name = text + 1;
    int32_t nameLength = end - 1;
    if (nameLength >= 2 && name[0] == '#') {
        uint32_t value = 0;
        int32_t i = 1;
        uint32_t base = 10;
        if (name[1] == 'x') {
            base = 16;
            i = 2;
        }
        if (i >= nameLength)
            return 0;
        for (; i < nameLength; i++) {
            int digit = String_HexDigitValue(name[i]);
            if (digit < 0 || (uint32_t)digit >= base)
                return 0;
            value = value * base + (uint32_t)digit;
            if (value > 0x10ffff)
                return 0;
        }
        if (value == 0 || !StringUtf16_IsScalar(value))
            return 0;
        *outLength = StringUtf8_EncodeChar(value, out);
        return end + 1;
    }
    for (size_t e = 0; e < sizeof XmlEntities / sizeof XmlEntities[0]; e++) {
        if ((size_t)nameLength == strlen(XmlEntities[e].Name) &&
            memcmp(name, XmlEntities[e].Name, (size_t)nameLength) == 0) {
            out[0] = XmlEntities[e].Character;
            *outLength = 1;
            return end + 1;
        }
    }
    return 0;
}

// Decodes in place (a reference is never shorter than what it stands for).
static int32_t Xml_Decode(char *text, int32_t length) {
    int32_t read = 0, write = 0;
    while (read < length) {
        if (text[read] == '&') {
            char decoded[4];
            int32_t decodedLength = 0;
            int32_t used = Xml_DecodeReference(text + read, length - read, decoded, &decodedLength);
            if (used > 0) {
                memcpy(text + write, decoded, (size_t)decodedLength);
                write += decodedLength;
                read += used;
                continue;
            }
        }
        text[write++] = text[read++];
    }
    text[write] = 0;
    return write;
}

// ---------------------------------------------------------------------------
// Object lifecycle

static int Xml_Destroy(XML **handle, uint32_t memoryFlags) {
    CLASS_CHECK_HANDLE(handle, XML_MAGIC);
    XML *xml = *handle;
    if (xml->Token != NULL)
        Memory_Free(xml->Token, xml->TokenCapacity, MEMORY_HEAP, __FILE__, __LINE__);
    xml->Token = NULL;
    if (xml->Text != NULL)
        Memory_Free(xml->Text, xml->TextCapacity, MEMORY_HEAP, __FILE__, __LINE__);
    xml->Text = NULL;
    return Class_End(handle, sizeof(XML), memoryFlags, __FILE__, __LINE__);
}

int32_t Xml_Create(XML **out) {
    CLASS_CHECK_OUT(out);
    *out = NULL;
    XML *xml = (XML *)Memory_Alloc(sizeof(XML), MEMORY_HEAP, __FILE__, __LINE__);
    Class_Begin(xml, XML_MAGIC, (ClassDeleteFunctionEx)Xml_Destroy);
    xml->Trace.Object = xml;
    xml->Trace.TypeName = "XML";
    xml->Trace.Forced = 1;
    xml->Trace.PrintFunction = Trace_DefaultPrint;
    xml->Compact = 1;
    xml->Depth = 1;
    xml->TextLevel = -1;
    *out = xml;
    return 1;
}

int32_t Xml_Delete(XML **xml) {
    return Xml_Destroy(xml, MEMORY_HEAP);
}

int32_t Xml_SetDictionary(XML *xml, Dictionary *dictionary) {
    XML_CHECK(xml);
    if (dictionary != NULL)
        CLASS_CHECK(dictionary, DICTIONARY_MAGIC);
    xml->Dictionary = dictionary;
    return 1;
}

int32_t Xml_SetCompact(XML *xml, int32_t flag) {
    XML_CHECK(xml);
    xml->Compact = flag ? 1 : 0;
    return 1;
}

int32_t Xml_SetKeepBlanks(XML *xml, int32_t flag) {
    XML_CHECK(xml);
    xml->KeepBlanks = flag ? 1 : 0;
    return 1;
}

int32_t Xml_GetError(XML *xml, int32_t *code) {
    XML_CHECK(xml);
    CLASS_CHECK_OUT(code);
    *code = xml->ErrorCode;
    return 1;
}

int32_t Xml_SetPrintCallback(XML *xml, void *context, TracePrintFunction function) {
    XML_CHECK(xml);
    xml->Trace.PrintContext = context;
    xml->Trace.PrintFunction = function != NULL ? function : Trace_DefaultPrint;
    return 1;
}

int32_t Xml_Reset(XML *xml) {
    XML_CHECK(xml);
    for (int32_t i = 0; i < XML_MAXDEPTH; i++) {
        xml->LevelType[i] = XML_LEVEL_NONE;
        xml->LevelKey[i][0] = 0;
        xml->LevelDictionary[i] = NULL;
        xml->LevelNode[i] = NULL;
        xml->LevelOwner[i] = NULL;
    }
    xml->Deferring = 0;
    xml->TextLength = 0;
    xml->TextLevel = -1;
    xml->Depth = 1;
    xml->ScanState = 0;
    xml->Quote = 0;
    xml->ErrorCode = 0;
    xml->StreamPosition = 0;
    xml->IsElement = 1;
    xml->TagKind = XML_TAG_ELEMENT;
    xml->SelfClose = 0;
    xml->Pending[0] = 0;
    xml->PendingValid = 0;
    xml->PendingBare = 0;
    // Text before the first tag is kept (as top-level text, a byte order
    // mark too), so that a save writes back what was read.
    xml->State = XML_STATE_TEXT;
    Xml_TokenClear(xml);
    if (xml->Dictionary != NULL)
        Dictionary_Clear(xml->Dictionary);
    return 1;
}

// ---------------------------------------------------------------------------
// Storing

// Whether the elements of a whole-document read may wait for their child:
// nothing watches the tree or traces the stores, and every element gets a
// node of its own.
static int Xml_CanDefer(XML *xml) {
    Dictionary *d = xml->Dictionary;
    if (d == NULL || !d->AllowDuplicates || Trace_IsEnabled(&xml->Trace, 9))
        return 0;
    for (; d != NULL; d = d->Parent)
        if (Dictionary_IsWatched(d))
            return 0;
    return 1;
}

// Gives a waiting element its child, with the text it holds so far: what
// opening it at once would have made.
static void Xml_MakeChild(XML *xml, int32_t level) {
    DictionaryNode *node = xml->LevelNode[level];
    Dictionary *owner = xml->LevelOwner[level];
    xml->LevelNode[level] = NULL;
    Dictionary *child = NULL;
    Dictionary_SetNodeType(owner, node, DICTIONARY_TYPE_DICTIONARY);
    Dictionary_GetNodeDictionary(owner, node, &child);
    xml->LevelDictionary[level] = child;
    if (xml->TextLevel == level) {
        xml->TextLevel = -1;
        Dictionary_AddString(child, "#text", xml->Text, NULL);
    }
}

// The Dictionary that takes values now: the innermost open element's, the
// bound one at the top; NULL when nothing is to be stored.
static Dictionary *Xml_Target(XML *xml) {
    if (xml->Depth <= 1)
        return xml->Dictionary;
    if (xml->LevelNode[xml->Depth - 1] != NULL)
        Xml_MakeChild(xml, xml->Depth - 1);
    return xml->LevelDictionary[xml->Depth - 1];
}

// A text for a waiting element: kept, joined to the one before it.
static int Xml_KeepText(XML *xml, const char *text) {
    int32_t level = xml->Depth - 1;
    if (!xml->Deferring || level < 1 || xml->LevelNode[level] == NULL)
        return 0;
    if (xml->TextLevel != level)
        xml->TextLength = 0;
    int32_t length = (int32_t)strlen(text);
    if (xml->TextLength + length + 1 > xml->TextCapacity &&
        !String_Reserve(&xml->Text, &xml->TextCapacity, xml->TextLength, length + 1))
        return 0;
    memcpy(xml->Text + xml->TextLength, text, (size_t)length + 1);
    xml->TextLength += length;
    xml->TextLevel = level;
    return 1;
}

static void Xml_TraceStore(XML *xml, const char *key, int32_t levelType, const char *text,
                           Dictionary *target) {
    if (!Trace_IsEnabled(&xml->Trace, 9))
        return;
    char path[1024];
    path[0] = 0;
    for (int32_t i = 1; i < xml->Depth; i++) {
        String_Append(path, xml->LevelKey[i], sizeof path);
        String_Append(path, "\\", sizeof path);
    }
    String_Append(path, key, sizeof path);
    int32_t count = 0;
    Dictionary_GetCount(target, &count);
    Xml_Print(xml,
              "Path %s Depth %d Type %d Buf %s BufSize %d StreamPos %lld NodePos %d NodeSize %d",
              path, xml->Depth, levelType, text, (int32_t)strlen(text), xml->StreamPosition,
              count - 1, (int32_t)strlen(text));
}

static void Xml_StoreValue(XML *xml, const char *key, int32_t levelType, const char *text) {
    if (levelType == XML_LEVEL_TEXT && text[0] != 0 && strcmp(key, "#text") == 0 &&
        Xml_KeepText(xml, text))
        return;
    Dictionary *target = Xml_Target(xml);
    if (target == NULL)
        return;
    // A text that ends at once (a NUL byte, an empty CDATA section) is no text.
    if (text[0] == 0 && strcmp(key, "#text") == 0)
        return;
    DictionaryNode *node = NULL;
    // Text right after text (a CDATA section next to plain text) is one run:
    // two "#text" nodes in a row could not be told apart when written.
    DictionaryNode *last = NULL;
    if (levelType == XML_LEVEL_TEXT && strcmp(key, "#text") == 0 &&
        Dictionary_GetLastNode(target, &last) && last->Key != NULL &&
        strcmp(last->Key, "#text") == 0 &&
        Dictionary_IsNodeType(target, last, DICTIONARY_TYPE_STRING)) {
        int32_t oldLength = (int32_t)last->ValueLength, addLength = (int32_t)strlen(text);
        char *joined =
            (char *)Memory_Alloc(oldLength + addLength + 1, MEMORY_HEAP, __FILE__, __LINE__);
        if (last->Value != NULL)
            memcpy(joined, last->Value, (size_t)oldLength);
        memcpy(joined + oldLength, text, (size_t)addLength);
        Dictionary_SetNodeValue(target, last, joined, oldLength + addLength);
        Memory_Free(joined, oldLength + addLength + 1, MEMORY_HEAP, __FILE__, __LINE__);
        return;
    }
    if (levelType == XML_LEVEL_TEXT)
        Dictionary_AddString(target, key, text, &node);
    else
        Dictionary_AddNull(target, key, &node);
    Xml_TraceStore(xml, key, levelType, text, target);
}

// A name the levels cannot hold fails the parse: dropping it would lose the
// element or attribute and everything in it.
static int Xml_CheckNameLength(XML *xml, const char *name, size_t length) {
    if (length < XML_MAXKEY - 1)
        return 1;
    Xml_Print(xml, "Name exceeds maximum length of %d bytes [%.40s... @ %lld]", XML_MAXKEY - 2,
              name, xml->StreamPosition);
    return Xml_Fail(xml, XML_ERROR_NAME);
}

// Opens a level for an element or declaration; fails past 30 nested levels.
// The level keeps the name as read, for its closing tag; the Dictionary
// stores it cut to its key length (and logs that).
static int Xml_Open(XML *xml, const char *name) {
    if (xml->Depth >= XML_MAXDEPTH - 1) {
        Xml_Print(xml, "Too many nested elements [%s @ %lld]", name, xml->StreamPosition);
        return Xml_Fail(xml, XML_ERROR_DEPTH);
    }
    if (!Xml_CheckNameLength(xml, name, strlen(name)))
        return 0;
    Dictionary *target = Xml_Target(xml);
    Dictionary *child = NULL;
    if (target != NULL && xml->Deferring) {
        DictionaryNode *node = NULL;
        Dictionary_AddNode(target, name, &node);
        xml->LevelNode[xml->Depth] = node;
        xml->LevelOwner[xml->Depth] = target;
    } else if (target != NULL) {
        Dictionary_AddDictionary(target, name, &child, NULL);
        Xml_TraceStore(xml, name, XML_LEVEL_ELEMENT, "", target);
    }
    String_Copy(xml->LevelKey[xml->Depth], name, XML_MAXKEY);
    xml->LevelType[xml->Depth] = XML_LEVEL_ELEMENT;
    xml->LevelDictionary[xml->Depth] = child;
    xml->Depth++;
    return 1;
}

// Closes the innermost level. With a closing name, an element whose only
// member is one "#text" becomes a String (names equal) or is replaced by an
// unnamed String at the end of the enclosing Dictionary (names differ).
static void Xml_Close(XML *xml, const char *closingName) {
    if (xml->Depth <= 1)
        return;
    int32_t level = xml->Depth - 1;
    if (xml->LevelNode[level] != NULL) {
        if (closingName != NULL && xml->TextLevel == level) {
            // One text: the element is that String, as below.
            Dictionary *parent = xml->LevelOwner[level];
            DictionaryNode *element = xml->LevelNode[level];
            xml->LevelNode[level] = NULL;
            xml->TextLevel = -1;
            if (strcmp(xml->LevelKey[level], closingName) != 0) {
                Dictionary_RemoveNode(parent, &element);
                Dictionary_AddNode(parent, NULL, &element);
            }
            Dictionary_SetNodeType(parent, element, DICTIONARY_TYPE_STRING);
            Dictionary_SetNodeValue(parent, element, xml->Text, xml->TextLength);
        } else {
            Xml_MakeChild(xml, level);
        }
    }
    Dictionary *d = xml->LevelDictionary[xml->Depth - 1];
    int32_t count = 0;
    DictionaryNode *only = NULL;
    if (closingName != NULL && d != NULL && Dictionary_GetCount(d, &count) && count == 1 &&
        Dictionary_GetFirstNode(d, &only) && only->Key != NULL && strcmp(only->Key, "#text") == 0 &&
        Dictionary_IsNodeType(d, only, DICTIONARY_TYPE_STRING)) {
        Dictionary *parent = d->Parent;
        DictionaryNode *element = d->ParentNode;
        int32_t length = (int32_t)only->ValueLength;
        char *text = (char *)Memory_Alloc(length + 1, MEMORY_HEAP, __FILE__, __LINE__);
        if (only->Value != NULL)
            memcpy(text, only->Value, (size_t)length);
        if (strcmp(xml->LevelKey[xml->Depth - 1], closingName) == 0) {
            Dictionary_SetNodeType(parent, element, DICTIONARY_TYPE_STRING);
            Dictionary_SetNodeValue(parent, element, text, length);
        } else {
            Dictionary_RemoveNode(parent, &element);
            DictionaryNode *node = NULL;
            Dictionary_AddNode(parent, NULL, &node);
            Dictionary_SetNodeType(parent, node, DICTIONARY_TYPE_STRING);
            Dictionary_SetNodeValue(parent, node, text, length);
        }
        Memory_Free(text, length + 1, MEMORY_HEAP, __FILE__, __LINE__);
    }
    xml->Depth--;
    xml->LevelType[xml->Depth] = XML_LEVEL_NONE;
    xml->LevelKey[xml->Depth][0] = 0;
    xml->LevelDictionary[xml->Depth] = NULL;
}

// ---------------------------------------------------------------------------
// The tag scanners

// After the '>' of a tag: a self-closing element closes, a declaration
// closes; element tags go on with text, declarations with seeking.
static void Xml_EndTag(XML *xml) {
    // Text after a declaration is kept like any text outside the root, so
    // that what the writer puts there reads back.
    if (xml->TagKind == XML_TAG_DECLARATION) {
        Xml_Close(xml, NULL);
        xml->State = XML_STATE_TEXT;
    } else {
        if (xml->TagKind == XML_TAG_ELEMENT && xml->SelfClose)
            Xml_Close(xml, NULL);
        xml->State = XML_STATE_TEXT;
    }
    xml->SelfClose = 0;
    xml->IsElement = 1;
    xml->TagKind = XML_TAG_ELEMENT;
}

// Cuts the '?' that closes a declaration begun with '?' off the bare word
// right before its '>' ("<?pi?>", "<?pi data?>", "<?pi v=1?>"), leaving at
// least keep bytes; 1 when it did.
static int Xml_CutClosingMark(char *word, int32_t *length, int questionMark, int32_t keep) {
    if (!questionMark || *length <= keep || word[*length - 1] != '?')
        return 0;
    word[--*length] = 0;
    return 1;
}

static int Xml_InQuestionDeclaration(XML *xml) {
    return xml->TagKind == XML_TAG_DECLARATION && xml->LevelKey[xml->Depth - 1][0] == '?';
}

static int Xml_SetPending(XML *xml, const char *word, int quoted);
static void Xml_StorePendingNull(XML *xml);

static void Xml_StoreClosingMark(XML *xml) {
    Xml_SetPending(xml, "?", 0);
    Xml_StorePendingNull(xml);
}

static int Xml_NameDone(XML *xml, char *word, int32_t length, uint8_t terminator) {
    if (word[0] == '/') {
        xml->TagKind = XML_TAG_CLOSING;
        const char *name = word + 1;
        Xml_Close(xml, name);
    } else if (word[0] == '?' || word[0] == '!') {
        xml->TagKind = XML_TAG_DECLARATION;
        xml->IsElement = 0;
        // "<?name?>": the '?' that ends the declaration is not part of its name.
        int closing = terminator == '>' && Xml_CutClosingMark(word, &length, word[0] == '?', 1);
        if (!Xml_Open(xml, word))
            return 0;
        if (closing)
            Xml_StoreClosingMark(xml);
    } else {
        xml->TagKind = XML_TAG_ELEMENT;
        xml->IsElement = 1;
        if (length > 0 && word[length - 1] == '/') {
            word[--length] = 0;
            xml->SelfClose = 1;
        }
        if (!Xml_Open(xml, word))
            return 0;
    }
    if (terminator == '>')
        Xml_EndTag(xml);
    else
        xml->State = XML_STATE_ATTRIBUTES;
    return 1;
}

// 0 when an attribute name or a declaration's word is too long to be held:
// a word dropped in silence left declarations no reader accepts.
static int Xml_SetPending(XML *xml, const char *word, int quoted) {
    int keepQuotes = quoted && xml->TagKind == XML_TAG_DECLARATION;
    size_t length = strlen(word) + 1 + (keepQuotes ? 2 : 0);
    xml->PendingBare = 0;
    // A quoted word cut to the Dictionary's key length would lose its
    // closing mark, and its text is data (a DOCTYPE identifier): whole or
    // not at all.
    if (keepQuotes && length > DICTIONARY_MAXKEYLENGTH) {
        Xml_Print(xml, "Quoted word exceeds maximum length of %d bytes [%.40s... @ %lld]",
                  DICTIONARY_MAXKEYLENGTH - 3, word, xml->StreamPosition);
        return Xml_Fail(xml, XML_ERROR_NAME);
    }
    if (xml->TagKind != XML_TAG_CLOSING && !Xml_CheckNameLength(xml, word, length))
        return 0;
    // Words in a closing tag are not stored.
    xml->PendingValid = length < XML_MAXKEY - 1;
    if (!xml->PendingValid) {
        xml->Pending[0] = 0;
        return 1;
    }
    // A declaration's quoted words (DOCTYPE identifiers) keep their marks.
    if (keepQuotes)
        String_Print(xml->Pending, XML_MAXKEY, "-%c%s%c", (int32_t)xml->Quote, word,
                     (int32_t)xml->Quote);
    else
        String_Print(xml->Pending, XML_MAXKEY, "-%s", word);
    return 1;
}

static void Xml_StorePendingNull(XML *xml) {
    if (xml->PendingValid && xml->TagKind != XML_TAG_CLOSING)
        Xml_StoreValue(xml, xml->Pending,
                       strcmp(xml->Pending, "-?") == 0 ? XML_LEVEL_DECLARATION : XML_LEVEL_NOVALUE,
                       "");
    xml->PendingValid = 0;
}

static int Xml_AttributeDone(XML *xml, char *word, int32_t length, uint8_t terminator, int quoted) {
    // A bare name ended by a blank takes the value of a '=' that follows
    // ("k = v"); anything else makes it an attribute without value.
    if (xml->PendingBare) {
        xml->PendingBare = 0;
        if (length == 0 && !quoted && terminator == '=') {
            xml->State = XML_STATE_VALUE;
            return 1;
        }
        Xml_StorePendingNull(xml);
    }
    if (terminator == '>' && xml->TagKind == XML_TAG_ELEMENT && !quoted) {
        if (length == 1 && word[0] == '/') {
            xml->SelfClose = 1;
            length = 0;
        } else if (length > 0 && word[length - 1] == '/') {
            word[--length] = 0;
            xml->SelfClose = 1;
        }
    }
    int closing = terminator == '>' && !quoted &&
                  Xml_CutClosingMark(word, &length, Xml_InQuestionDeclaration(xml), 1);
    if (length > 0 || quoted || terminator == '=') {
        if (!Xml_SetPending(xml, word, quoted))
            return 0;
    } else {
        xml->PendingValid = 0;
    }
    if (terminator == '=') {
        xml->State = XML_STATE_VALUE;
        return 1;
    }
    if (!quoted && length > 0 && Xml_IsBlank(terminator)) {
        xml->PendingBare = 1;
        return 1;
    }
    if (length > 0 || quoted)
        Xml_StorePendingNull(xml);
    if (closing)
        Xml_StoreClosingMark(xml);
    if (terminator == '>')
        Xml_EndTag(xml);
    return 1;
}

static int Xml_ValueDone(XML *xml, char *word, int32_t length, uint8_t terminator, int quoted) {
    if (terminator == '>' && !quoted && xml->TagKind == XML_TAG_ELEMENT && length > 0 &&
        word[length - 1] == '/') {
        word[--length] = 0;
        xml->SelfClose = 1;
    }
    int closing = terminator == '>' && !quoted &&
                  Xml_CutClosingMark(word, &length, Xml_InQuestionDeclaration(xml), 0);
    if (xml->PendingValid && xml->TagKind != XML_TAG_CLOSING) {
        length = Xml_Decode(word, length);
        Xml_StoreValue(xml, xml->Pending, XML_LEVEL_TEXT, word);
    }
    xml->PendingValid = 0;
    if (closing)
        Xml_StoreClosingMark(xml);
    if (terminator == '>')
        Xml_EndTag(xml);
    else
        xml->State = XML_STATE_ATTRIBUTES;
    return 1;
}

// A complete word, handed to the state that asked for it.
static int Xml_WordDone(XML *xml, uint8_t terminator) {
    int quoted = xml->ScanState == XML_QUOTEDWORD;
    xml->ScanState = 0;
    int32_t length = 0;
    char *word = Xml_TokenText(xml, &length);
    int ok;
    if (xml->State == XML_STATE_NAME)
        ok = Xml_NameDone(xml, word, length, terminator);
    else if (xml->State == XML_STATE_ATTRIBUTES)
        ok = Xml_AttributeDone(xml, word, length, terminator, quoted);
    else
        ok = Xml_ValueDone(xml, word, length, terminator, quoted);
    Xml_TokenClear(xml);
    return ok;
}

// The word scanner: names, attribute names and values.
static int Xml_ScanWord(XML *xml, uint8_t byte) {
    if (xml->ScanState == XML_QUOTEDWORD) {
        if (byte == xml->Quote)
            return Xml_WordDone(xml, byte);
        return Xml_TokenAppend(xml, byte);
    }
    if (xml->ScanState == 0) {
        if (Xml_IsBlank(byte))
            return 1;
        if (byte == '[' && xml->State == XML_STATE_ATTRIBUTES &&
            xml->TagKind == XML_TAG_DECLARATION) {
            Xml_Print(xml, "Internal document type subsets are not supported [%s @ %lld]",
                      xml->LevelKey[xml->Depth - 1], xml->StreamPosition);
            return Xml_Fail(xml, XML_ERROR_SUBSET);
        }
        if (byte == '"' || byte == '\'') {
            xml->ScanState = XML_QUOTEDWORD;
            xml->Quote = byte;
            return 1;
        }
        if (byte == '=' || byte == '>')
            return Xml_WordDone(xml, byte);
        xml->ScanState = XML_BAREWORD;
        if (!Xml_TokenAppend(xml, byte))
            return 0;
    } else {
        if (Xml_IsBlank(byte) || byte == '=' || byte == '>')
            return Xml_WordDone(xml, byte);
        if (!Xml_TokenAppend(xml, byte))
            return 0;
    }
    // Comments and CDATA sections are read whole.
    if (xml->State == XML_STATE_NAME) {
        int32_t length = 0;
        const char *text = Xml_TokenText(xml, &length);
        if (length == 3 && memcmp(text, "!--", 3) == 0) {
            xml->ScanState = 0;
            xml->State = XML_STATE_COMMENT;
            Xml_TokenClear(xml);
        } else if (length == 8 && memcmp(text, "![CDATA[", 8) == 0) {
            xml->ScanState = 0;
            xml->State = XML_STATE_CDATA;
            Xml_TokenClear(xml);
        }
    }
    return 1;
}

// Text complete at '<': trimmed of blanks (unless kept), decoded, stored
// when not empty.
static void Xml_TextDone(XML *xml) {
    int32_t length = 0;
    char *text = Xml_TokenText(xml, &length);
    while (!xml->KeepBlanks && length > 0 && Xml_IsBlank((uint8_t)text[length - 1])) length--;
    if (length > 0) {
        text[length] = 0;
        Xml_Decode(text, length);
        Xml_StoreValue(xml, "#text", XML_LEVEL_TEXT, text);
    }
    Xml_TokenClear(xml);
}

static void Xml_OpenTag(XML *xml) {
    Xml_TokenClear(xml);
    xml->ScanState = 0;
    xml->State = XML_STATE_NAME;
    xml->TagKind = XML_TAG_ELEMENT;
    xml->SelfClose = 0;
    xml->PendingValid = 0;
    xml->PendingBare = 0;
}

static int Xml_Offer(XML *xml, uint8_t byte) {
    switch (xml->State) {
        case XML_STATE_SEEK:
            if (byte == '<')
                Xml_OpenTag(xml);
            return 1;
        case XML_STATE_TEXT:
            if (byte == '<') {
                Xml_TextDone(xml);
                Xml_OpenTag(xml);
                return 1;
            }
            if (xml->TokenLength == 0 && Xml_IsBlank(byte) && !xml->KeepBlanks)
                return 1;
            return Xml_TokenAppend(xml, byte);
        case XML_STATE_COMMENT:
        case XML_STATE_CDATA: {
            if (!Xml_TokenAppend(xml, byte))
                return 0;
            int comment = xml->State == XML_STATE_COMMENT;
            if (byte != '>' || !Xml_TokenEndsWith(xml, comment ? "-->" : "]]>"))
                return 1;
            int32_t length = 0;
            char *text = Xml_TokenText(xml, &length);
            text[length - 3] = 0;
            Xml_StoreValue(xml, comment ? "!--" : "#text", XML_LEVEL_TEXT, text);
            Xml_TokenClear(xml);
            xml->State = XML_STATE_TEXT;
            return 1;
        }
        default:
            return Xml_ScanWord(xml, byte);
    }
}

// How many of the bytes at data the current state only collects: the rest
// of a text up to '<', of a comment or CDATA section up to '>', of a quoted
// word up to its mark. 0 when the next byte needs a decision.
static int32_t Xml_PlainRun(XML *xml, const uint8_t *data, int32_t length) {
    int stop;
    if (xml->State == XML_STATE_TEXT && (xml->TokenLength > 0 || xml->KeepBlanks))
        stop = '<';
    else if (xml->State == XML_STATE_COMMENT || xml->State == XML_STATE_CDATA)
        stop = '>';
    else if (xml->ScanState == XML_QUOTEDWORD && xml->State != XML_STATE_SEEK &&
             xml->State != XML_STATE_TEXT)
        stop = (int)xml->Quote;
    else
        return 0;
    const uint8_t *end = (const uint8_t *)memchr(data, stop, (size_t)length);
    return end != NULL ? (int32_t)(end - data) : length;
}

// ---------------------------------------------------------------------------
// Reading

int32_t Xml_ParseStep(XML *xml, Stream *stream, int32_t *consumed) {
    XML_CHECK(xml);
    CLASS_CHECK_OUT(consumed);
    *consumed = 0;
    int64_t size = 0;
    Stream_GetSize(stream, &size);
    if (size == 0)
        return Xml_Fail(xml, XML_ERROR_EMPTY);
    if (xml->ErrorCode != 0)
        return 0;
    // Read in pieces: the scanner still sees one byte at a time.
    uint8_t piece[4096];
    while (*consumed < size) {
        int64_t left = size - *consumed;
        int32_t want = left < (int64_t)sizeof piece ? (int32_t)left : (int32_t)sizeof piece;
        int32_t got = 0;
        Stream_Read(stream, piece, want, &got);
        if (got <= 0)
            return 0;
        for (int32_t i = 0; i < got;) {
            // Long texts and values are taken in runs, not byte by byte.
            int32_t run = Xml_PlainRun(xml, piece + i, got - i);
            if (run > 0) {
                if (!Xml_TokenAppendRun(xml, piece + i, run))
                    return 0;
            } else {
                if (!Xml_Offer(xml, piece[i]))
                    return 0;
                run = 1;
            }
            xml->StreamPosition += run;
            *consumed += run;
            i += run;
        }
        if (got < want)
            return 0;
    }
    return 1;
}

int32_t Xml_ParseStream(XML *xml, Stream *stream) {
    XML_CHECK(xml);
    Xml_Reset(xml);
    xml->Deferring = (uint32_t)Xml_CanDefer(xml);
    int32_t consumed = 0;
    while (Xml_ParseStep(xml, stream, &consumed)) {
    }
    // Text that runs to the end of the data is kept like text before a tag,
    // and so is a name in a tag that the data cut off.
    if (xml->ErrorCode == 0 && xml->State == XML_STATE_TEXT)
        Xml_TextDone(xml);
    if (xml->ErrorCode == 0 && xml->PendingBare)
        Xml_StorePendingNull(xml);
    // Elements the data left open keep their child, as read at once.
    for (int32_t level = 1; level < XML_MAXDEPTH; level++)
        if (xml->LevelNode[level] != NULL)
            Xml_MakeChild(xml, level);
    xml->Deferring = 0;
    if (xml->ErrorCode == 0 && !Stream_HasError(stream))
        return 1;
    if (xml->ErrorCode != 0)
        Stream_SetErrorIfNone(stream, XML_STREAMERROR, (uint32_t)xml->ErrorCode);
    return 0;
}

static int32_t Xml_ParseFrom(void *context, Stream *stream) {
    return Xml_ParseStream((XML *)context, stream);
}

int32_t Xml_ParseBuffer(XML *xml, const char *text, int32_t length) {
    XML_CHECK(xml);
    return File_ParseBytes(text, length, Xml_ParseFrom, xml);
}

int32_t Xml_LoadFile(XML *xml, const char *path) {
    XML_CHECK(xml);
    CLASS_CHECK_POINTER(path);
    Xml_Reset(xml);
    int32_t opened = 0;
    int32_t result = File_ParseBuffered(path, 65536, Xml_ParseFrom, xml, &opened);
    if (!opened)
        Xml_Print(xml, "Unable to open file (%s)", path);
    return result;
}

// ---------------------------------------------------------------------------
// Writing

typedef struct XmlWriter {
    XML *Xml;
    Stream *Out;
    int Ok;
    int64_t Written;  // bytes handed to the stream
} XmlWriter;

static void XmlWriter_Put(XmlWriter *w, const char *text, int32_t length) {
    if (!w->Ok || length <= 0)
        return;
    int32_t count = 0;
    if (!Stream_Write(w->Out, text, length, &count) || count != length)
        w->Ok = 0;
    w->Written += count;
}

static void XmlWriter_PutText(XmlWriter *w, const char *text) {
    XmlWriter_Put(w, text, (int32_t)strlen(text));
}

static void XmlWriter_Indent(XmlWriter *w, int32_t level) {
    if (w->Xml->Compact)
        return;
    for (int32_t i = 0; i < level; i++) XmlWriter_Put(w, "    ", 4);
}

static void XmlWriter_LineFeed(XmlWriter *w) {
    if (!w->Xml->Compact)
        XmlWriter_Put(w, "\n", 1);
}

// Text: '&', '<' and '>' escaped; blanks at either end as references, so
// that the reader's trimming gives them back, and carriage returns.
static void XmlWriter_PutEscaped(XmlWriter *w, const char *text, int32_t length, int attribute) {
    int32_t first = 0, last = length;
    if (!attribute) {
        while (first < length && Xml_IsBlank((uint8_t)text[first])) first++;
        while (last > first && Xml_IsBlank((uint8_t)text[last - 1])) last--;
    }
    int32_t run = 0;
    for (int32_t i = 0; i < length; i++) {
        char c = text[i];
        const char *replace = NULL;
        char number[8];
        // A carriage return anywhere, since readers turn a written one into
        // a line feed.
        if (((i < first || i >= last || attribute) && Xml_IsBlank((uint8_t)c)) || c == '\r') {
            if (c != ' ' || !attribute) {
                String_Print(number, sizeof number, "&#%d;", (int32_t)c);
                replace = number;
            }
        } else if (c == '&') {
            // Every '&': a stored "&name;" may have been "&amp;name;", and an
            // entity nobody declared is not well-formed.
            replace = "&amp;";
        } else if (c == '<') {
            replace = "&lt;";
        } else if (c == '>' && !attribute) {
            replace = "&gt;";
        } else if (c == '"' && attribute) {
            replace = "&quot;";
        }
        if (replace != NULL) {
            XmlWriter_Put(w, text + run, i - run);
            XmlWriter_PutText(w, replace);
            run = i + 1;
        }
    }
    XmlWriter_Put(w, text + run, length - run);
}

// The length a String node's text is written with: up to its first NUL.
static int32_t Xml_TextLength(Dictionary *d, DictionaryNode *node) {
    const char *text = NULL;
    int32_t length = 0;
    if (!Dictionary_IsNodeType(d, node, DICTIONARY_TYPE_STRING) ||
        !Dictionary_GetNodeValue(d, node, &text, &length) || text == NULL)
        return 0;
    return (int32_t)strnlen(text, (size_t)length);
}

static void XmlWriter_PutValue(XmlWriter *w, Dictionary *d, DictionaryNode *node, int attribute) {
    const char *text = NULL;
    int32_t length = 0;
    Dictionary_GetNodeValue(d, node, &text, &length);
    if (text != NULL)
        XmlWriter_PutEscaped(w, text, (int32_t)strnlen(text, (size_t)length), attribute);
}

// A name that can be written as a tag or attribute name.
static int XmlWriter_CheckName(XmlWriter *w, const char *name, const char *what) {
    // An apostrophe would start a quoted word when read back.
    // An element called "#text" would read back as text.
    int ok = name != NULL && name[0] != 0 && strpbrk(name, " \t\r\n<>&\"'=/") == NULL &&
             (strcmp(what, "element") != 0 || !String_EqualsNoCase(name, "#text"));
    if (!ok) {
        Xml_Print(w->Xml, "Unable to write %s name [%s]", what, name != NULL ? name : "(null)");
        w->Ok = 0;
    }
    return ok;
}

static int Xml_IsDeclarationName(const char *name) {
    return name != NULL && (name[0] == '?' || name[0] == '!');
}

// A declaration's name must read back as one: no blank or markup in it,
// and not the start of a comment or CDATA section.
static int XmlWriter_CheckDeclarationName(XmlWriter *w, const char *name) {
    int ok = strpbrk(name, " \t\r\n<>\"'=") == NULL && strncmp(name, "!--", 3) != 0 &&
             strncmp(name, "![CDATA[", 8) != 0;
    if (!ok) {
        Xml_Print(w->Xml, "Unable to write declaration name [%s]", name);
        w->Ok = 0;
    }
    return ok;
}

// A declaration's word must read back as the same word: a quoted one whole
// in its marks, a bare one without blanks or the bytes that end or quote a
// word; '[' would begin an internal subset. An empty one is not written: its
// value would read back as the value of the word before it.
static int XmlWriter_CheckDeclarationWord(XmlWriter *w, const char *word, int quotedAllowed) {
    size_t length = strlen(word);
    int ok;
    if (quotedAllowed && length >= 2 && (word[0] == '"' || word[0] == '\'') &&
        word[length - 1] == word[0])
        ok = memchr(word + 1, word[0], length - 2) == NULL;
    else
        ok = length > 0 && strpbrk(word, " \t\r\n>=") == NULL && word[0] != '"' &&
             word[0] != '\'' && word[0] != '[';
    if (!ok) {
        Xml_Print(w->Xml, "Unable to write declaration word [%s]", word);
        w->Ok = 0;
    }
    return ok;
}

static void XmlWriter_Nodes(XmlWriter *w, Dictionary *d, int32_t level, const char *listKey);

// Whether an attribute or word is written after member in its tag.
static int XmlWriter_HasMoreWords(Dictionary *d, DictionaryNode *member) {
    for (DictionaryNode *next = member->Next; next != NULL; next = next->Next) {
        if (next->Key == NULL || next->Key[0] != '-')
            continue;
        int32_t type = 0;
        Dictionary_GetNodeType(d, next, &type);
        if (type == DICTIONARY_TYPE_STRING || (type == DICTIONARY_TYPE_NULL && next->Key[1] != 0))
            return 1;
    }
    return 0;
}

// An element the reader would not open (it reads 30 nested levels) is not
// written; this also bounds the writer's recursion.
static int XmlWriter_CheckLevel(XmlWriter *w, const char *name, int32_t level) {
    if (level < XML_MAXDEPTH - 2)
        return 1;
    Xml_Print(w->Xml, "Unable to write element nested deeper than %d [%s]", XML_MAXDEPTH - 2,
              name != NULL ? name : "(null)");
    w->Ok = 0;
    return 0;
}

static void XmlWriter_Element(XmlWriter *w, Dictionary *d, DictionaryNode *node, const char *name,
                              int32_t level) {
    Dictionary *child = NULL;
    Dictionary_GetNodeDictionary(d, node, &child);
    if (!XmlWriter_CheckLevel(w, name, level))
        return;
    int declaration = Xml_IsDeclarationName(name);
    if (declaration ? !XmlWriter_CheckDeclarationName(w, name)
                    : !XmlWriter_CheckName(w, name, "element"))
        return;
    XmlWriter_Indent(w, level);
    XmlWriter_PutText(w, "<");
    XmlWriter_PutText(w, name);
    DictionaryNode *member = NULL;
    int32_t count = 0;
    if (child != NULL)
        Dictionary_GetCount(child, &count);
    for (Dictionary_GetFirstNode(child, &member); child != NULL && member != NULL;
         member = member->Next) {
        if (member->Key == NULL || member->Key[0] != '-')
            continue;
        const char *attribute = member->Key + 1;
        int32_t type = 0;
        Dictionary_GetNodeType(child, member, &type);
        if (type == DICTIONARY_TYPE_STRING) {
            if (declaration ? !XmlWriter_CheckDeclarationWord(w, attribute, 0)
                            : !XmlWriter_CheckName(w, attribute, "attribute"))
                return;
            XmlWriter_PutText(w, " ");
            XmlWriter_PutText(w, attribute);
            XmlWriter_PutText(w, "=\"");
            XmlWriter_PutValue(w, child, member, 1);
            XmlWriter_PutText(w, "\"");
        } else if (type == DICTIONARY_TYPE_NULL) {
            if (attribute[0] == 0 && declaration)
                continue;
            if (declaration ? !XmlWriter_CheckDeclarationWord(w, attribute, 1)
                            : !XmlWriter_CheckName(w, attribute, "attribute"))
                return;
            // Only the '?' closing a declaration begun with '?' goes without
            // a blank: elsewhere it reads back as part of the word before.
            if (strcmp(attribute, "?") != 0 || name[0] != '?' ||
                XmlWriter_HasMoreWords(child, member))
                XmlWriter_PutText(w, " ");
            XmlWriter_PutText(w, attribute);
        }
    }
    DictionaryNode *first = NULL;
    if (child != NULL)
        Dictionary_GetFirstNode(child, &first);
    // Written inline only when there is text: an empty one is not written,
    // and the element must look the same when read back without it.
    int inlineText = count == 1 && first->Key != NULL && String_EqualsNoCase(first->Key, "#text") &&
                     Xml_TextLength(child, first) > 0;
    if (declaration && child != NULL) {
        // A declaration has no content: members other than its words would
        // be read back outside it.
        for (DictionaryNode *m = child->Nodes.First; m != NULL; m = m->Next) {
            if (m->Key == NULL || m->Key[0] != '-') {
                Xml_Print(w->Xml, "Unable to write content of [%s]", name);
                w->Ok = 0;
                return;
            }
        }
    }
    XmlWriter_PutText(w, ">");
    if (inlineText) {
        XmlWriter_PutValue(w, child, first, 0);
    } else {
        XmlWriter_LineFeed(w);
        if (child != NULL)
            XmlWriter_Nodes(w, child, level + 1, NULL);
    }
    if (declaration)
        return;
    if (!inlineText)
        XmlWriter_Indent(w, level);
    XmlWriter_PutText(w, "</");
    XmlWriter_PutText(w, name);
    XmlWriter_PutText(w, ">");
    XmlWriter_LineFeed(w);
}

static void XmlWriter_Nodes(XmlWriter *w, Dictionary *d, int32_t level, const char *listKey) {
    DictionaryNode *node = NULL;
    for (Dictionary_GetFirstNode(d, &node); node != NULL && w->Ok; node = node->Next) {
        const char *name = listKey != NULL ? listKey : node->Key;
        int32_t type = 0;
        Dictionary_GetNodeType(d, node, &type);
        if (listKey == NULL && name != NULL && name[0] == '-') {
            // Attributes are written in their element's tag; an element
            // named like one would be lost.
            if (type == DICTIONARY_TYPE_DICTIONARY || type == DICTIONARY_TYPE_LIST) {
                Xml_Print(w->Xml, "Unable to write element name [%s]", name);
                w->Ok = 0;
                return;
            }
            continue;
        }
        if (type == DICTIONARY_TYPE_STRING) {
            if (name != NULL && String_EqualsNoCase(name, "#text")) {
                if (Xml_TextLength(d, node) == 0)
                    continue;
                XmlWriter_Indent(w, level);
                XmlWriter_PutValue(w, d, node, 0);
            } else if (name != NULL && strcmp(name, "!--") == 0) {
                const char *text = NULL;
                Dictionary_GetNodeStringPtr(d, node, &text);
                if (text != NULL && strstr(text, "-->") != NULL) {
                    Xml_Print(w->Xml, "Unable to write comment [%s]", text);
                    w->Ok = 0;
                    return;
                }
                XmlWriter_Indent(w, level);
                XmlWriter_PutText(w, "<!--");
                if (text != NULL)
                    XmlWriter_PutText(w, text);
                XmlWriter_PutText(w, "-->");
            } else {
                if (Xml_IsDeclarationName(name) || !XmlWriter_CheckName(w, name, "element")) {
                    if (w->Ok)
                        Xml_Print(w->Xml, "Unable to write element name [%s]", name);
                    w->Ok = 0;
                    return;
                }
                if (!XmlWriter_CheckLevel(w, name, level))
                    return;
                XmlWriter_Indent(w, level);
                XmlWriter_PutText(w, "<");
                XmlWriter_PutText(w, name);
                XmlWriter_PutText(w, ">");
                XmlWriter_PutValue(w, d, node, 0);
                XmlWriter_PutText(w, "</");
                XmlWriter_PutText(w, name);
                XmlWriter_PutText(w, ">");
            }
            XmlWriter_LineFeed(w);
        } else if (type == DICTIONARY_TYPE_LIST) {
            if (Xml_IsDeclarationName(name) || !XmlWriter_CheckName(w, name, "element")) {
                w->Ok = 0;
                return;
            }
            Dictionary *items = NULL;
            if (Dictionary_GetNodeDictionary(d, node, &items))
                XmlWriter_Nodes(w, items, level, name);
        } else if (type == DICTIONARY_TYPE_DICTIONARY) {
            XmlWriter_Element(w, d, node, name, level);
        }
    }
}

int32_t Xml_WriteStream(XML *xml, Stream *stream) {
    XML_CHECK(xml);
    CLASS_CHECK_POINTER(stream);
    if (xml->Dictionary == NULL)
        return 0;
    XmlWriter writer = {xml, stream, 1, 0};
    XmlWriter_Nodes(&writer, xml->Dictionary, 0, NULL);
    // No byte is no document: a save must not replace a file with nothing.
    if (writer.Ok && writer.Written == 0) {
        Xml_Print(xml, "Unable to write an empty document");
        return 0;
    }
    return writer.Ok && !Stream_HasError(stream);
}

static int Xml_SaveWriter(void *context, Stream *stream) {
    return Xml_WriteStream((XML *)context, stream);
}

int32_t Xml_SaveFile(XML *xml, const char *path) {
    XML_CHECK(xml);
    CLASS_CHECK_POINTER(path);
    if (xml->Dictionary == NULL)
        return 0;
    int32_t stage = 0;
    if (File_SaveAtomically(path, Xml_SaveWriter, xml, &stage))
        return 1;
    if (stage == SAFESAVE_STAGE_CREATE)
        Xml_Print(xml, "Unable to open file (%s)", path);
    return 0;
}

// ---------------------------------------------------------------------------
// Document helpers

int32_t Xml_AddDeclaration(Dictionary *dictionary, DictionaryNode **out) {
    CLASS_CHECK(dictionary, DICTIONARY_MAGIC);
    DictionaryNode *node = NULL;
    if (!Dictionary_FindNode(dictionary, "?xml", NULL, &node))
        Dictionary_InsertNodeAfter(dictionary, NULL, "?xml", &node);
    if (!Dictionary_IsNodeType(dictionary, node, DICTIONARY_TYPE_DICTIONARY))
        Dictionary_SetNodeType(dictionary, node, DICTIONARY_TYPE_DICTIONARY);
    Dictionary *child = NULL;
    Dictionary_GetNodeDictionary(dictionary, node, &child);
    Dictionary_SetString(child, "-version", "%s", "1.0");
    Dictionary_SetString(child, "-encoding", "%s", "UTF-8");
    DictionaryNode *last = NULL;
    if (!Dictionary_GetLastNode(child, &last) || last->Key == NULL ||
        !String_EqualsNoCase(last->Key, "-?") ||
        !Dictionary_IsNodeType(child, last, DICTIONARY_TYPE_NULL))
        Dictionary_AddNull(child, "-?", NULL);
    if (out != NULL)
        *out = node;
    return 1;
}

int32_t Xml_AddPlistDoctype(Dictionary *dictionary, DictionaryNode **out) {
    CLASS_CHECK(dictionary, DICTIONARY_MAGIC);
    DictionaryNode *node = NULL;
    if (!Dictionary_FindNode(dictionary, "!DOCTYPE", NULL, &node)) {
        DictionaryNode *declaration = NULL;
        Dictionary_FindNode(dictionary, "?xml", NULL, &declaration);
        Dictionary_InsertNodeAfter(dictionary, declaration, "!DOCTYPE", &node);
    }
    // Emptied: the node is made anew as a Dictionary.
    Dictionary_SetNodeType(dictionary, node, DICTIONARY_TYPE_NULL);
    Dictionary_SetNodeType(dictionary, node, DICTIONARY_TYPE_DICTIONARY);
    Dictionary *child = NULL;
    Dictionary_GetNodeDictionary(dictionary, node, &child);
    Dictionary_AddNull(child, "-plist", NULL);
    Dictionary_AddNull(child, "-PUBLIC", NULL);
    Dictionary_AddNull(child, "-\"-//Apple//DTD PLIST 1.0//EN\"", NULL);
    Dictionary_AddNull(child, "-\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\"", NULL);
    if (out != NULL)
        *out = node;
    return 1;
}

int32_t Xml_SetElement(Dictionary *dictionary, const char *name, DictionaryNode **node,
                       Dictionary **child) {
    return Dictionary_SetDictionary(dictionary, name, node, child);
}

int32_t Xml_SetVersionAttribute(Dictionary *dictionary) {
    return Dictionary_SetString(dictionary, "-version", "%s", "1.0");
}
