// ini.cpp - the INI reader and writer.
#include "docs/ini.h"

#include <string.h>

#include "core/bufstream.h"
#include "core/text.h"
#include "core/hashtbl.h"
#include "platform/safesave.h"
#include "platform/file.h"
#include "platform/fileparse.h"

#define INI_MAGIC 0x438b69f6u
#define INI_CHECK(ini) CLASS_CHECK(ini, INI_MAGIC)

struct Ini {
    ClassHeader Header;
    TraceContext Trace;
    struct Dictionary *Dictionary;  // bound, not owned
    const char *LineEnding;         // "\r\n"
};

// Prints whether or not tracing is enabled, so the error messages call it directly; progress
// messages go through Ini_Trace.
static void Ini_Print(Ini *ini, const char *format, ...) {
    va_list arguments;
    va_start(arguments, format);
    Trace_PrintV(&ini->Trace, 0, format, arguments);
    va_end(arguments);
}

// Tests the switch before the call, so with tracing off the arguments are not even evaluated: keep
// side effects out of them. The do/while makes the macro one statement, which the unbraced ifs
// below rely on.
#define Ini_Trace(ini, ...)                    \
    do {                                       \
        if (Trace_IsEnabled(&(ini)->Trace, 0)) \
            Ini_Print((ini), __VA_ARGS__);     \
    } while (0)

static int Ini_Destroy(Ini **handle, uint32_t memoryFlags) {
    CLASS_CHECK_HANDLE(handle, INI_MAGIC);
    // The bound dictionary is emptied here although it belongs to the caller. It must therefore
    // still exist when the Ini is destroyed; to keep its contents, unbind it first with
    // Ini_SetDictionary(ini, NULL).
    if ((*handle)->Dictionary != NULL)
        Dictionary_Clear((*handle)->Dictionary);
    return Class_End(handle, sizeof(Ini), memoryFlags, __FILE__, __LINE__);
}

int32_t Ini_Create(Ini **out) {
    CLASS_CHECK_OUT(out);
    *out = NULL;
    Ini *ini = (Ini *)Memory_Alloc(sizeof(Ini), MEMORY_HEAP, __FILE__, __LINE__);
    Class_Begin(ini, INI_MAGIC, (ClassDeleteFunctionEx)Ini_Destroy);
    ini->Trace.Object = ini;
    ini->Trace.TypeName = "Ini";
    ini->Trace.PrintFunction = Trace_DefaultPrint;
    ini->LineEnding = "\r\n";
    *out = ini;
    return 1;
}

int32_t Ini_Delete(Ini **ini) {
    return Ini_Destroy(ini, MEMORY_HEAP);
}

int32_t Ini_SetPrintCallback(Ini *ini, void *context, TracePrintFunction function) {
    INI_CHECK(ini);
    ini->Trace.PrintContext = context;
    // A null function brings back the default printer, so PrintFunction is never left null.
    ini->Trace.PrintFunction = function != NULL ? function : Trace_DefaultPrint;
    return 1;
}

// Passing NULL unbinds; from then on parse, load, write and save return 0 until another dictionary
// is bound. The previous dictionary is neither cleared nor freed.
int32_t Ini_SetDictionary(Ini *ini, Dictionary *dictionary) {
    INI_CHECK(ini);
    if (dictionary != NULL)
        CLASS_CHECK(dictionary, DICTIONARY_MAGIC);
    ini->Dictionary = dictionary;
    return 1;
}

// ---------------------------------------------------------------------------
// Reading

typedef struct IniReader {
    Ini *Owner;
    // Receives the keys and comments being read: the root dictionary until the first section
    // header, then the section named last.
    Dictionary *Current;
    // Counts finished non-empty lines only, so the number in a message can be lower than the one a
    // text editor shows.
    int32_t LineNumber;
    int32_t RawLength;    // bytes of the line as written
    int32_t Length;       // bytes of the decoded line
    int Escape;           // the previous byte was a backslash that starts an escape
    HashTable *Sections;  // section name -> its Dictionary, the first of each name
    // Both buffers can share one size because decoding never lengthens a line: a pair such as \t
    // becomes one byte and an unknown pair stays two. The extra byte is for the terminator.
    char Raw[INI_MAXLINE + 1];
    char Line[INI_MAXLINE + 1];
} IniReader;

// 0 means "not an escape"; Ini_Byte then keeps the backslash and the character, so \d stays \d.
static char Ini_Unescape(char c) {
    switch (c) {
        case ':':
            return ':';
        case ';':
            return ';';
        case '\\':
            return '\\';
        case 'n':
            return '\n';
        case 'r':
            return '\r';
        case 't':
            return '\t';
        default:
            return 0;
    }
}

// Ends the line held in the reader: the first decoded byte selects section, comment or key.
// Returning 0 stops the whole parse, but what earlier lines added stays in the dictionary.
static int Ini_LineDone(IniReader *r) {
    Ini *ini = r->Owner;
    // A backslash that is the last byte of a line has nothing to escape and stands for itself.
    if (r->Escape) {
        r->Line[r->Length++] = '\\';
        r->Escape = 0;
    }
    r->Raw[r->RawLength] = 0;
    r->Line[r->Length] = 0;
    r->LineNumber++;
    int32_t number = r->LineNumber;
    char *line = r->Line;
    int ok = 1;
    if (line[0] == '[') {
        // The first ']' ends the name, and whatever follows it on the line is ignored.
        char *close = (char *)memchr(line, ']', (size_t)r->Length);
        if (close == NULL) {
            Ini_Print(ini, "Malformed section header [%s @ Line %d]", line, number);
            ok = 0;
        } else {
            *close = 0;
            // A name past the key limit is stored cut, so it is looked up cut:
            // two long names sharing their first bytes are one section.
            if (close - (line + 1) > DICTIONARY_MAXKEYLENGTH)
                line[1 + DICTIONARY_MAXKEYLENGTH] = 0;
            Ini_Trace(ini, "Found section [%s @ Line %d]", line + 1, number);
            // Only a section continues a section: a root key or comment of
            // the same name keeps its value.
            void *section = NULL;
            // A header seen before, in this stream or already in the bound dictionary, continues
            // the same section; only a new name adds a dictionary, which is recorded for the next
            // repeat.
            if (!HashTable_Get(r->Sections, line + 1, &section)) {
                Dictionary *added = NULL;
                Dictionary_AddDictionary(ini->Dictionary, line + 1, &added, NULL);
                HashTable_Set(r->Sections, line + 1, added);
                section = added;
            }
            r->Current = (Dictionary *)section;
        }
    } else if (line[0] == ';') {
        Ini_Trace(ini, "Found comment [%s @ Line %d]", line + 1, number);
        // Kept as written, so that a save gives the line back.
        Dictionary_AddString(r->Current, INI_COMMENTKEY, r->Raw, NULL);
    } else {
        // Splits at the first '=' and trims nothing: "a = b=c" gives the key "a " and the value "
        // b=c".
        char *equals = (char *)memchr(line, '=', (size_t)r->Length);
        if (equals == NULL) {
            Ini_Print(ini, "Malformed key/value pair format [%s @ Line %d]", line, number);
            ok = 0;
        } else {
            *equals = 0;
            const char *key = line, *value = equals + 1;
            // This affects the trace only: a value starting with ';' is still stored below like
            // any other.
            if (value[0] == ';')
                Ini_Trace(ini, "Found comment [%s @ Line %d]", key, number);
            // A line such as "=x" is skipped without failing the parse.
            if (key[0] != 0) {
                Ini_Trace(ini, "Found parameter [%s=%s @ Line %d]", key, value, number);
                Dictionary_AddString(r->Current, key, value, NULL);
            }
        }
    }
    r->RawLength = 0;
    r->Length = 0;
    return ok;
}

static int Ini_Byte(IniReader *r, char c) {
    // Either byte ends a line. With "a=1\r\n" the CR finishes the line, and the LF then finds
    // RawLength 0 and is dropped, so CR, LF and CRLF files all read alike.
    if (c == '\r' || c == '\n') {
        if (r->RawLength == 0)
            return 1;  // an empty line is no line
        return Ini_LineDone(r);
    }
    // The limit applies to bytes as written, before decoding. LineNumber grows only when a line is
    // finished, hence the + 1 for the current one.
    if (r->RawLength >= INI_MAXLINE) {
        Ini_Print(r->Owner, "Line too long [%d @ Line %d]", r->RawLength + 1, r->LineNumber + 1);
        return 0;
    }
    r->Raw[r->RawLength++] = c;
    if (r->Escape) {
        r->Escape = 0;
        char decoded = Ini_Unescape(c);
        if (decoded != 0) {
            r->Line[r->Length++] = decoded;
        } else {
            r->Line[r->Length++] = '\\';
            r->Line[r->Length++] = c;
        }
        return 1;
    }
    if (c == '\\') {
        r->Escape = 1;
        return 1;
    }
    r->Line[r->Length++] = c;
    return 1;
}

// Adds to what the bound dictionary already holds; nothing is cleared first, and a failure does
// not undo the lines read before it.
int32_t Ini_Parse(Ini *ini, Stream *stream) {
    INI_CHECK(ini);
    CLASS_CHECK_POINTER(stream);
    if (ini->Dictionary == NULL)
        return 0;
    IniReader *r = (IniReader *)Memory_Alloc(sizeof(IniReader), MEMORY_HEAP, __FILE__, __LINE__);
    r->Owner = ini;
    r->Current = ini->Dictionary;
    // Sections already bound are continued too; the first of a name wins.
    HashTable_Create(&r->Sections);
    // Room for the longest key plus its terminator, the same limit to which Ini_LineDone cuts
    // section names.
    HashTable_SetKeySize(r->Sections, DICTIONARY_MAXKEYLENGTH + 1);
    for (DictionaryNode *node = ini->Dictionary->Nodes.First; node != NULL; node = node->Next) {
        Dictionary *section = NULL;
        if (node->Key != NULL &&
            Dictionary_IsNodeType(ini->Dictionary, node, DICTIONARY_TYPE_DICTIONARY) &&
            !HashTable_Contains(r->Sections, node->Key) &&
            Dictionary_GetNodeDictionary(ini->Dictionary, node, &section))
            HashTable_Set(r->Sections, node->Key, section);
    }
    int ok = 1;
    // Piece boundaries do not matter: a half-read line and a pending backslash stay in the reader
    // until the next piece.
    char piece[4096];
    for (;;) {
        // Reset before each read, since the loop relies on the count alone. A count of 0 ends it
        // for end of data and error alike; Stream_HasError below tells them apart.
        int32_t got = 0;
        Stream_Read(stream, piece, sizeof piece, &got);
        if (got <= 0)
            break;
        for (int32_t i = 0; i < got && ok; i++) ok = Ini_Byte(r, piece[i]);
        if (!ok)
            break;
    }
    // The last line may lack a line ending and is finished here.
    if (ok && r->RawLength > 0)
        ok = Ini_LineDone(r);
    if (ok && Stream_HasError(stream))
        ok = 0;
    HashTable_Delete(&r->Sections);
    Memory_Free(r, sizeof(IniReader), MEMORY_HEAP, __FILE__, __LINE__);
    return ok;
}

static int32_t Ini_ParseFrom(void *context, Stream *stream) {
    return Ini_Parse((Ini *)context, stream);
}

int32_t Ini_LoadFile(Ini *ini, const char *path) {
    INI_CHECK(ini);
    CLASS_CHECK_POINTER(path);
    if (ini->Dictionary == NULL)
        return 0;
    // Separates a file that could not be opened, which is only traced, from one that was opened
    // but failed to parse.
    int32_t opened = 0;
    int32_t result = File_ParseBuffered(path, 4096, Ini_ParseFrom, ini, &opened);
    if (!opened)
        Ini_Trace(ini, "Unable to open file (%s)", path);
    return result;
}

// ---------------------------------------------------------------------------
// Writing

typedef struct IniWriter {
    Ini *Owner;
    Stream *Out;
    // Once 0 it stays 0 and IniWriter_Put writes nothing more, so callers can chain puts and look
    // at the result at the end.
    int Ok;
} IniWriter;

static void IniWriter_Put(IniWriter *w, const char *text, int32_t length) {
    int32_t count = 0;
    // A short write counts as a failure too.
    if (w->Ok && length > 0 && (!Stream_Write(w->Out, text, length, &count) || count != length))
        w->Ok = 0;
}

static void IniWriter_PutText(IniWriter *w, const char *text) {
    IniWriter_Put(w, text, (int32_t)strlen(text));
}

// Tab, line feed, carriage return and backslash as escapes; ':' and ';' as
// they are. The escape of c, or NULL when c is written as it is.
static const char *IniWriter_EscapeOf(char c) {
    switch (c) {
        case '\t':
            return "\\t";
        case '\n':
            return "\\n";
        case '\r':
            return "\\r";
        case '\\':
            return "\\\\";
        default:
            return NULL;
    }
}

// Copies stretches without escapes in one put each: for a, tab, b it writes "a", then "\t" as two
// characters, then "b". Every escape must be two bytes long, here and in IniWriter_EscapedLength.
static void IniWriter_PutEscaped(IniWriter *w, const char *text, int32_t length) {
    int32_t run = 0;
    for (int32_t i = 0; i < length; i++) {
        const char *escape = IniWriter_EscapeOf(text[i]);
        if (escape != NULL) {
            IniWriter_Put(w, text + run, i - run);
            IniWriter_Put(w, escape, 2);
            run = i + 1;
        }
    }
    IniWriter_Put(w, text + run, length - run);
}

static int IniWriter_Refuse(IniWriter *w, const char *what, const char *name) {
    Ini_Print(w->Owner, "Unable to write %s [%s]", what, name);
    w->Ok = 0;
    return 0;
}

// Bytes of text once escaped.
static int64_t IniWriter_EscapedLength(const char *text, int32_t length) {
    // 64 bits wide, because escaping can double the length.
    int64_t total = length;
    for (int32_t i = 0; i < length; i++) total += IniWriter_EscapeOf(text[i]) != NULL;
    return total;
}

// A line the reader would refuse as too long is not written.
static int IniWriter_CheckLength(IniWriter *w, int64_t length, const char *name) {
    if (length <= INI_MAXLINE)
        return 1;
    Ini_Print(w->Owner, "Unable to write line longer than %d [%s]", INI_MAXLINE, name);
    w->Ok = 0;
    return 0;
}

// The key lines of one Dictionary; 1 when at least one was written.
static int IniWriter_Keys(IniWriter *w, Dictionary *d) {
    int written = 0;
    DictionaryNode *node = NULL;
    for (Dictionary_GetFirstNode(d, &node); node != NULL && w->Ok; node = node->Next) {
        // Nested dictionaries are left to Ini_Write, which writes those of the root as sections;
        // any deeper ones are not written.
        if (node->Key == NULL || node->Child != NULL)
            continue;
        const char *text = NULL;
        int32_t length = 0;
        Dictionary_GetNodeValue(d, node, &text, &length);
        if (text == NULL)
            continue;
        // The value ends at its first zero byte, even when the stored length goes further.
        length = (int32_t)strnlen(text, (size_t)length);
        const char *key = node->Key;
        if (strcmp(key, INI_COMMENTKEY) == 0) {
            // Comments are written unescaped, so a line break inside would make the reader take
            // the rest as another line.
            if (text[0] != ';' || strpbrk(text, "\r\n") != NULL)
                return IniWriter_Refuse(w, "comment", text);
            if (!IniWriter_CheckLength(w, length, key))
                return 0;
            IniWriter_Put(w, text, length);
        } else {
            // The reader would drop an empty key, take '[' for a section and ';' for a comment,
            // and split at an '=' in the key. An '=' in the value is harmless, as only the first
            // one splits.
            if (key[0] == 0 || key[0] == '[' || key[0] == ';' || strchr(key, '=') != NULL)
                return IniWriter_Refuse(w, "key", key);
            int32_t keyLength = (int32_t)strlen(key);
            // Measured as the reader will count it, escapes included and line ending left out: key
            // a, tab, b with value x gives 4 + 1 + 1 = 6.
            if (!IniWriter_CheckLength(w,
                                       IniWriter_EscapedLength(key, keyLength) + 1 +
                                           IniWriter_EscapedLength(text, length),
                                       key))
                return 0;
            IniWriter_PutEscaped(w, key, keyLength);
            IniWriter_Put(w, "=", 1);
            IniWriter_PutEscaped(w, text, length);
        }
        IniWriter_PutText(w, w->Owner->LineEnding);
        written = 1;
    }
    return written;
}

int32_t Ini_Write(Ini *ini, Stream *stream) {
    INI_CHECK(ini);
    CLASS_CHECK_POINTER(stream);
    if (ini->Dictionary == NULL)
        return 0;
    IniWriter writer = {ini, stream, 1};
    IniWriter *w = &writer;
    // Root keys must come before any section header, or the reader would put them in that section.
    // The blank line follows only if something was written.
    if (IniWriter_Keys(w, ini->Dictionary))
        IniWriter_PutText(w, ini->LineEnding);
    DictionaryNode *node = NULL;
    for (Dictionary_GetFirstNode(ini->Dictionary, &node); node != NULL && w->Ok;
         node = node->Next) {
        if (node->Key == NULL || node->Child == NULL)
            continue;
        // A ']' in the name would end it early when read back.
        if (strpbrk(node->Key, "]\r\n") != NULL) {
            IniWriter_Refuse(w, "section", node->Key);
            break;
        }
        // Section names are decoded when read: written with the escapes.
        IniWriter_Put(w, "[", 1);
        IniWriter_PutEscaped(w, node->Key, (int32_t)strlen(node->Key));
        IniWriter_Put(w, "]", 1);
        IniWriter_PutText(w, ini->LineEnding);
        Dictionary *section = NULL;
        Dictionary_GetNodeDictionary(ini->Dictionary, node, &section);
        IniWriter_Keys(w, section);
        IniWriter_PutText(w, ini->LineEnding);
    }
    return w->Ok && !Stream_HasError(stream);
}

static int Ini_SaveWriter(void *context, Stream *stream) {
    return Ini_Write((Ini *)context, stream);
}

int32_t Ini_SaveFile(Ini *ini, const char *path) {
    INI_CHECK(ini);
    CLASS_CHECK_POINTER(path);
    if (ini->Dictionary == NULL)
        return 0;
    int32_t stage = 0;
    if (File_SaveAtomically(path, Ini_SaveWriter, ini, &stage))
        return 1;
    // Only a failed create is reported here; a refused key, comment, section or overlong line has
    // already printed its own message.
    if (stage == SAFESAVE_STAGE_CREATE)
        Ini_Print(ini, "Unable to open file (%s)", path);
    return 0;
}
