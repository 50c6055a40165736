// webget-text.cpp - header blocks and parameter lists: finding, splitting,
// setting and removing lines, status line numbers, "key=value" pairs.
// Every output is cut to its buffer; nothing reads past a line that has no
// line break.
#include <string.h>

#include "core/core.h"
#include "core/dictionary.h"
#include "core/text.h"
#include "net/webget.h"

// Reads and edits header text in NUL-terminated buffers owned by the caller. The line functions
// rest on one search for the next CR or LF; setting a header or getting its value starts from the
// line that WebGet_HeaderFind returns. For dictionaries, the start line becomes a list of words
// and each later complete line a node of its own, and the way back writes the nodes in their order
// and closes with a blank line. Parameters are read either pair by pair with a cursor or by
// scanning for a name anywhere in the text.
static int WebGet_IsBreak(char c) {
    return c == '\r' || c == '\n';
}

// Line breaks are not blanks, so a loop that skips blanks cannot run into the next line.
static int WebGet_IsBlank(char c) {
    return c == ' ' || c == '\t';
}

// Copies length bytes (cut to size) and terminates.
static void WebGet_CopyCut(char *out, int32_t size, const char *text, int32_t length) {
    // Without room for even the terminator, the output stays untouched.
    if (size < 1)
        return;
    // One byte is kept for the terminator: with size 4 and length 10, three bytes are copied and
    // out[3] is 0. The caller is not told of the cut.
    if (length > size - 1)
        length = size - 1;
    memcpy(out, text, (size_t)length);
    out[length] = 0;
}

// The end of the line at text (its first CR or LF), or NULL when the text
// ends first.
static const char *WebGet_LineEnd(const char *text) {
    const char *p = text;
    while (*p != 0 && !WebGet_IsBreak(*p)) p++;
    // NULL lets callers tell an unfinished last line from a complete one.
    return *p != 0 ? p : NULL;
}

// A whole run of CR and LF counts as one break, so empty lines are never returned: in "A:
// 1\r\n\r\nB" the line after A is B. After the last line the result is still 1, with next at the
// terminating NUL, so callers test for that themselves. On 0 next keeps its value.
int WebGet_HeaderNextLine(const char *text, const char **next) {
    CLASS_CHECK_POINTER(text);
    CLASS_CHECK_POINTER(next);
    const char *p = WebGet_LineEnd(text);
    if (p == NULL)
        return 0;
    while (WebGet_IsBreak(*p)) p++;
    *next = p;
    return 1;
}

int WebGet_HeaderFind(const char *headers, const char *name, const char **line) {
    CLASS_CHECK_POINTER(headers);
    CLASS_CHECK_POINTER(name);
    int32_t length = String_Length(name);
    for (const char *p = headers; p != NULL && *p != 0;) {
        const char *end = WebGet_LineEnd(p);
        // A last line without a break is not searched, even if its name would match.
        if (end == NULL)
            return 0;
        // The length test comes first and keeps p[length] inside the line. The colon must follow
        // the name directly: "Host" matches "Host: a" but not "Hostname: a", where p[4] is 'n'.
        if (end - p > length && String_EqualsNoCaseN(p, name, length) && p[length] == ':') {
            if (line != NULL)
                *line = p;
            return 1;
        }
        if (!WebGet_HeaderNextLine(p, &p))
            return 0;
    }
    return 0;
}

// The bytes of the line at text with its one line break (CR LF, LF or CR).
static int32_t WebGet_LineLengthWithBreak(const char *line) {
    // For "A: 1\r\nB" the break is at offset 4, end moves on to the LF at 5, and the result is 6.
    // Just one break is counted, so an empty line that follows is left in place.
    const char *end = WebGet_LineEnd(line);
    if (end == NULL)
        return String_Length(line);
    if (end[0] == '\r' && end[1] == '\n')
        end++;
    return (int32_t)(end + 1 - line);
}

int WebGet_HeaderRemoveLine(char *line) {
    CLASS_CHECK_POINTER(line);
    int32_t cut = WebGet_LineLengthWithBreak(line);
    // The ranges overlap, hence memmove, and the extra byte moves the terminator along. Pointers
    // to later lines are stale afterwards.
    memmove(line, line + cut, strlen(line + cut) + 1);
    return 1;
}

int WebGet_HeaderSet(char *headers, int32_t capacity, const char *name, const char *value,
                     int replace) {
    CLASS_CHECK_POINTER(headers);
    CLASS_CHECK_POINTER(name);
    CLASS_CHECK_POINTER(value);
    // A line break in either would smuggle in lines of its own.
    if (name[0] == 0 || strpbrk(name, "\r\n:") != NULL || strpbrk(value, "\r\n") != NULL)
        return 0;
    const char *found = NULL;
    int exists = WebGet_HeaderFind(headers, name, &found);
    // Without replace an existing header wins, and the text stays as it was.
    if (exists && !replace)
        return 0;
    int32_t have = String_Length(headers);
    int32_t removed = exists ? WebGet_LineLengthWithBreak(found) : 0;
    // Two bytes for ": " and two for CR LF: "Host" with "a.b" adds 4 + 2 + 3 + 2 = 11.
    int32_t added = String_Length(name) + 2 + String_Length(value) + 2;
    // Tested before the old line is removed, so a value that does not fit leaves the old header
    // intact. The last byte of capacity is for the terminator: 100 bytes less 20 plus 30 need a
    // capacity of at least 111.
    if (have - removed + added > capacity - 1)
        return 0;
    if (exists)
        WebGet_HeaderRemoveLine(headers + (found - headers));
    // The line goes to the end of the text, even when it replaces one from the middle.
    String_AppendPrint(headers, capacity, "%s: %s\r\n", name, value);
    return 1;
}

int WebGet_HeaderGetStatusCode(const char *text, int32_t *code) {
    CLASS_CHECK_POINTER(text);
    CLASS_CHECK_POINTER(code);
    const char *http = NULL;
    if (!String_FindNoCase(text, "HTTP/", &http))
        return 0;
    // Ten characters guarantee that index 9, read next, is not the terminator.
    if (String_Length(http) < 10)
        return 0;
    // Expects a version of three characters: in "HTTP/1.1 200 OK" index 8 is the blank and index 9
    // the '2'.
    const char *p = http + 9;
    if (*p < '0' || *p > '9')
        return 0;
    int32_t value = 0;
    // Nine digits give at most 999999999, which fits an int32_t; further digits are ignored.
    for (int digits = 0; *p >= '0' && *p <= '9' && digits < 9; digits++)
        value = value * 10 + (*p++ - '0');
    *code = value;
    return 1;
}

int WebGet_HeaderGetVersion(const char *text, double *version) {
    CLASS_CHECK_POINTER(text);
    CLASS_CHECK_POINTER(version);
    const char *http = NULL;
    *version = 0;
    // Six characters mean that at least one follows the slash. On failure the version is already
    // 0.
    if (!String_FindNoCase(text, "HTTP/", &http) || String_Length(http) < 6)
        return 0;
    *version = String_ParseDouble(http + 5);
    return 1;
}

int WebGet_HeaderSplitLine(const char *line, char *name, int32_t nameSize, char *value,
                           int32_t valueSize) {
    CLASS_CHECK_POINTER(line);
    const char *end = line;
    while (*end != 0 && !WebGet_IsBreak(*end)) end++;
    // The search is limited to this line, so a colon in a later one does not count. Only the first
    // colon splits: "Host: a:80" gives the value "a:80".
    const char *colon = (const char *)memchr(line, ':', (size_t)(end - line));
    if (colon == NULL)
        return 0;
    // Only leading blanks are dropped from name and value; WebGet_HeaderLineParts also trims the
    // trailing ones.
    const char *start = line;
    while (start < colon && WebGet_IsBlank(*start)) start++;
    if (name != NULL)
        WebGet_CopyCut(name, nameSize, start, (int32_t)(colon - start));
    const char *v = colon + 1;
    while (v < end && WebGet_IsBlank(*v)) v++;
    if (value != NULL)
        WebGet_CopyCut(value, valueSize, v, (int32_t)(end - v));
    return 1;
}

int WebGet_HeaderGetValue(const char *headers, const char *name, char *value, int32_t size) {
    CLASS_CHECK_POINTER(value);
    const char *line = NULL;
    // Emptied first, so a missing header leaves an empty string and not old content.
    if (size > 0)
        value[0] = 0;
    if (!WebGet_HeaderFind(headers, name, &line))
        return 0;
    return WebGet_HeaderSplitLine(line, NULL, 0, value, size);
}

// ---------------------------------------------------------------------------
// Header blocks as Dictionaries

static int WebGet_AddStartLine(Dictionary *dictionary, const char *line, const char *end) {
    Dictionary *words = NULL;
    if (!Dictionary_AddList(dictionary, WEBGET_STARTLINEKEY, &words, NULL))
        return 0;
    for (const char *p = line; p < end;) {
        while (p < end && WebGet_IsBlank(*p)) p++;
        const char *start = p;
        while (p < end && !WebGet_IsBlank(*p)) p++;
        // Blanks at the end of the line leave an empty word, which must not become a node.
        // "HTTP/1.1 200 OK" gives three nodes.
        if (p == start)
            break;
        DictionaryNode *node = NULL;
        Dictionary_AddNode(words, NULL, &node);
        Dictionary_SetNodeType(words, node, DICTIONARY_TYPE_STRING);
        Dictionary_SetNodeValue(words, node, start, (int32_t)(p - start));
    }
    return 1;
}

// Yields ranges into the line itself, each end one past its last byte, so nothing is copied and
// the results last only as long as the text. " Host : a b " gives "Host" and "a b". Without a
// colon the name is the whole line, untrimmed, the value is empty and the result is 0.
int WebGet_HeaderLineParts(const char *line, const char *end, const char **name,
                           const char **nameEnd, const char **value, const char **valueEnd) {
    CLASS_CHECK_POINTER(line);
    CLASS_CHECK_POINTER(end);
    const char *colon = (const char *)memchr(line, ':', (size_t)(end - line));
    *name = line;
    *nameEnd = *value = *valueEnd = end;
    if (colon == NULL)
        return 0;
    while (*name < colon && WebGet_IsBlank(**name)) (*name)++;
    *nameEnd = colon;
    while (*nameEnd > *name && WebGet_IsBlank((*nameEnd)[-1])) (*nameEnd)--;
    *value = colon + 1;
    while (*value < end && WebGet_IsBlank(**value)) (*value)++;
    while (*valueEnd > *value && WebGet_IsBlank((*valueEnd)[-1])) (*valueEnd)--;
    return 1;
}

static int WebGet_AddHeaderLine(Dictionary *dictionary, const char *line, const char *end) {
    const char *name = NULL, *nameEnd = NULL, *value = NULL, *valueEnd = NULL;
    DictionaryNode *node = NULL;
    // A line without a colon is kept as a key with no value.
    if (!WebGet_HeaderLineParts(line, end, &name, &nameEnd, &value, &valueEnd)) {
        Dictionary_AddNode(dictionary, NULL, &node);
        Dictionary_SetNodeKeyLength(dictionary, node, line, (int32_t)(end - line));
        Dictionary_SetNodeType(dictionary, node, DICTIONARY_TYPE_STRING);
        return 1;
    }
    Dictionary_AddNode(dictionary, NULL, &node);
    Dictionary_SetNodeKeyLength(dictionary, node, name, (int32_t)(nameEnd - name));
    const char *key = NULL;
    Dictionary_GetNodeKeyPtr(dictionary, node, &key);
    // Covers "Cookie" as well as "Set-Cookie". The value is split into pairs: "a=1; b=2" is parsed
    // with '=' inside a pair and ';' between pairs.
    if (key != NULL && String_Contains(key, "Cookie")) {
        Dictionary_SetNodeType(dictionary, node, DICTIONARY_TYPE_DICTIONARY);
        Dictionary *pairs = NULL;
        Dictionary_GetNodeDictionary(dictionary, node, &pairs);
        if (pairs != NULL)
            Dictionary_ParseDelimited(pairs, value, (int32_t)(valueEnd - value), '=', ';');
        return 1;
    }
    Dictionary_SetNodeType(dictionary, node, DICTIONARY_TYPE_STRING);
    Dictionary_SetNodeValue(dictionary, node, value, (int32_t)(valueEnd - value));
    return 1;
}

int WebGet_HeadersToDictionary(const char *headers, Dictionary *dictionary) {
    CLASS_CHECK_POINTER(headers);
    const char *end = WebGet_LineEnd(headers);
    // The start line must be complete; otherwise nothing is added to the dictionary.
    if (end == NULL)
        return 0;
    if (!WebGet_AddStartLine(dictionary, headers, end))
        return 0;
    const char *p = headers;
    // The test for NUL is needed because WebGet_HeaderNextLine also succeeds when only the end of
    // the text follows the break.
    while (WebGet_HeaderNextLine(p, &p) && *p != 0) {
        end = WebGet_LineEnd(p);
        if (end == NULL)
            break;  // an unfinished last line does not count
        WebGet_AddHeaderLine(dictionary, p, end);
    }
    return 1;
}

static int WebGet_HasBreak(const char *text) {
    return text != NULL && strpbrk(text, "\r\n") != NULL;
}

// Appends the value of node as text; 0 when it did not fit or would break
// the line.
static int WebGet_AppendNodeValue(Dictionary *dictionary, DictionaryNode *node, char *out,
                                  int32_t size) {
    int32_t type = DICTIONARY_TYPE_UNKNOWN;
    Dictionary_GetNodeType(dictionary, node, &type);
    if (type == DICTIONARY_TYPE_LIST || type == DICTIONARY_TYPE_DICTIONARY) {
        Dictionary *child = NULL;
        Dictionary_GetNodeDictionary(dictionary, node, &child);
        // Marks where this value begins, so that the checks below look only at what this call
        // appends.
        int32_t length = String_Length(out);
        if (child == NULL)
            return 1;
        if (type == DICTIONARY_TYPE_DICTIONARY)
            return Dictionary_FormatDelimited(child, out + length, size - length, '=', ';') &&
                   !WebGet_HasBreak(out + length);
        DictionaryNode *word = NULL;
        for (Dictionary_GetFirstNode(child, &word); word != NULL;
             Dictionary_GetNextNode(child, word, &word)) {
            const char *text = NULL;
            Dictionary_GetNodeStringPtr(child, word, &text);
            if (WebGet_HasBreak(text))
                return 0;
            int32_t have = String_Length(out);
            // A blank goes in only once something of this list has been written, so the start line
            // does not begin with one.
            const char *blank = have > length ? " " : "";
            // A count below the wanted one means the word was cut: " " and "200" must add 4 bytes.
            if (String_AppendPrint(out, size, "%s%s", blank, text != NULL ? text : "") <
                String_Length(blank) + String_Length(text != NULL ? text : ""))
                return 0;
        }
        return 1;
    }
    const char *text = NULL;
    Dictionary_GetNodeStringPtr(dictionary, node, &text);
    // A node without text is written as an empty value and is no failure.
    if (text == NULL)
        return 1;
    if (WebGet_HasBreak(text))
        return 0;
    return String_AppendPrint(out, size, "%s", text) == String_Length(text);
}

// The caller's buffer must hold WEBGET_HEADERSIZE bytes, as no size is passed in. On 0 it may hold
// the part written so far.
int WebGet_DictionaryToHeaders(Dictionary *dictionary, char *out) {
    CLASS_CHECK_POINTER(out);
    const int32_t size = WEBGET_HEADERSIZE;
    out[0] = 0;
    DictionaryNode *node = NULL;
    for (Dictionary_GetFirstNode(dictionary, &node); node != NULL;
         Dictionary_GetNextNode(dictionary, node, &node)) {
        const char *key = NULL;
        Dictionary_GetNodeKeyPtr(dictionary, node, &key);
        if (key == NULL)
            key = "";
        if (WebGet_HasBreak(key))
            return 0;
        // The start line's key is only a marker and is not written. Nodes are written in
        // dictionary order, so that node has to be the first.
        if (!String_Equals(key, WEBGET_STARTLINEKEY)) {
            int32_t want = String_Length(key) + 2;
            if (String_AppendPrint(out, size, "%s: ", key) != want)
                return 0;
        }
        if (!WebGet_AppendNodeValue(dictionary, node, out, size))
            return 0;
        if (String_AppendPrint(out, size, "\r\n") != 2)
            return 0;
    }
    // The empty line that ends a header block.
    return String_AppendPrint(out, size, "\r\n") == 2;
}

// ---------------------------------------------------------------------------
// Parameters

static int WebGet_IsControl(char c) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and would count
    // as controls. NUL counts as one, which stops the loops below at the end of the text.
    return (unsigned char)c < 0x20 || c == 0x7f;
}

// Each call that returns 1 moves the cursor past at least one byte, so a loop over it ends.
// "secure; path=/" gives "secure" with an empty value, then "path" with "/". Tabs are skipped
// between pairs, but inside a key or value a tab ends it like any other control byte.
int WebGet_ParamNext(const char **cursor, char *key, int32_t keySize, char *value,
                     int32_t valueSize) {
    CLASS_CHECK_POINTER(cursor);
    CLASS_CHECK_POINTER(*cursor);
    const char *p = *cursor;
    while (*p == ' ' || *p == '\t' || *p == ';') p++;
    *cursor = p;
    if (WebGet_IsControl(*p))  // the end, a NUL or a line break
        return 0;
    const char *k = p;
    while (*p != '=' && *p != ';' && !WebGet_IsControl(*p)) p++;
    if (key != NULL)
        WebGet_CopyCut(key, keySize, k, (int32_t)(p - k));
    const char *v = p;
    // Only the first '=' separates, so "a=b=c" gives the value "b=c". Without one, v equals p and
    // the value is empty.
    if (*p == '=') {
        v = ++p;
        while (*p != ';' && !WebGet_IsControl(*p)) p++;
    }
    if (value != NULL)
        WebGet_CopyCut(value, valueSize, v, (int32_t)(p - v));
    *cursor = p;
    return 1;
}

// The value buffer must hold WEBGET_PARAMVALUESIZE bytes. The first match wins, and without a
// match the value is empty.
int WebGet_ParamFind(const char *text, const char *name, char *value) {
    CLASS_CHECK_POINTER(text);
    CLASS_CHECK_POINTER(name);
    CLASS_CHECK_POINTER(value);
    char key[WEBGET_PARAMKEYSIZE];
    char found[WEBGET_PARAMVALUESIZE];
    value[0] = 0;
    for (const char *cursor = text;
         WebGet_ParamNext(&cursor, key, sizeof(key), found, sizeof(found));) {
        // Allows spaces before the '=', as in "a =1". The key was already cut to its buffer, so a
        // name of WEBGET_PARAMKEYSIZE characters or more finds nothing.
        String_TrimRightSpaces(key);
        if (String_EqualsNoCase(key, name)) {
            String_Copy(value, found, WEBGET_PARAMVALUESIZE);
            return 1;
        }
    }
    return 0;
}

int WebGet_ParamGetValue(const char *text, const char *name, char *value, int32_t size) {
    CLASS_CHECK_POINTER(text);
    CLASS_CHECK_POINTER(name);
    CLASS_CHECK_POINTER(value);
    if (size > 0)
        value[0] = 0;
    int32_t length = String_Length(name);
    // An empty name would match at every position.
    if (length == 0)
        return 0;
    // Tries every position, so the name may follow other words, as in "Digest realm=x".
    for (const char *p = text; *p != 0; p++) {
        if (!String_EqualsNoCaseN(p, name, length))
            continue;
        const char *v = p + length;
        while (WebGet_IsBlank(*v)) v++;
        // The name without '=' or ':' after it is no match, and the scan goes on from the next
        // character.
        if (*v != '=' && *v != ':')
            continue;
        v++;
        while (WebGet_IsBlank(*v)) v++;
        const char *end = v;
        // Inside quotes, blanks, commas and semicolons belong to the value: realm="a, b" gives a,
        // b without the quotes. A missing closing quote ends the value at the line break or the
        // end of the text.
        if (*v == '"' || *v == '\'') {
            char quote = *v++;
            end = v;
            while (*end != 0 && *end != quote && !WebGet_IsBreak(*end)) end++;
        } else {
            while (*end != 0 && !WebGet_IsBlank(*end) && *end != ',' && *end != ';' &&
                   !WebGet_IsBreak(*end))
                end++;
        }
        WebGet_CopyCut(value, size, v, (int32_t)(end - v));
        return 1;
    }
    return 0;
}
