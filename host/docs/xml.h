// xml.h - a lenient XML reader into a Dictionary, and the writer back.
//
// Owner: whoever created it (Xml_Create / Xml_Delete). The bound Dictionary
// is not owned. Threads: one thread at a time per object.
//
// Shape: an element is a Dictionary node keyed by its tag (repeated elements
// give repeated keys), an attribute a String member "-name" (Null when it has
// no value), text a "#text" String trimmed of blanks, tabs and line breaks; an
// element whose only member at its closing tag is one "#text" becomes a String.
// Declarations ("?xml", "!DOCTYPE") are Dictionary nodes without closing tag;
// the '?' that ends "<?...?>" is a Null member "-?". A comment is a String
// node "!--" holding its text as written; CDATA is a "#text" taken unchanged.
// The five predefined entities and numeric references are decoded, other
// references stay as written; the writer escapes every '&', so a text reads
// back as it was stored. Attribute values may be quoted with either
// quotation marks or apostrophes, with blanks around '=' or none. A name is
// stored under a key cut to the Dictionary's length; the closing tag is
// compared with the whole name.
//
// Nothing but an empty input, more than 30 nested elements, a name or
// declaration word of XML_MAXKEY - 1 bytes or more (with its "-"), a quoted
// declaration word that does not fit a key whole with its marks, or a DOCTYPE
// with an internal subset fails a parse: tags that do not match, missing
// quotes and stray '<' are absorbed. The reader takes one byte at a time and
// keeps its whole state in the object, so the input may be split anywhere.
#ifndef HOST_CORE_XML_H
#define HOST_CORE_XML_H

#include <stdint.h>

#include "core/dictionary.h"
#include "core/core.h"
#include "core/errors.h"
#include "core/stream.h"

#define XML_MAXDEPTH 32                    // level slots: Depth runs from 1 to XML_MAXDEPTH - 1
#define XML_MAXKEY 320                     // a name of XML_MAXKEY - 1 bytes or more fails a parse
#define XML_STREAMERROR WEBGET_ERROR_JSON  // stream error code of a document that does not parse

// ErrorCode values.
enum {
    XML_ERROR_NONE = 0,
    XML_ERROR_EMPTY = 1,   // the stream is empty
    XML_ERROR_DEPTH = 2,   // a 31st nested element or declaration
    XML_ERROR_SUBSET = 3,  // a DOCTYPE with an internal subset
    XML_ERROR_TOKEN = 4,   // the token text could not grow
    XML_ERROR_NAME = 5     // a name or word too long to be kept whole
};

typedef struct XML XML;  // the reader's whole state; see xml.cpp

int32_t Xml_Create(XML **xml);
int32_t Xml_Delete(XML **xml);
int32_t Xml_SetDictionary(XML *xml, Dictionary *dictionary);  // NULL unbinds
int32_t Xml_SetCompact(XML *xml, int32_t flag);
// 1: texts keep their leading and trailing blanks, and texts of blanks alone
// are stored too (for documents whose texts are data, such as property lists).
int32_t Xml_SetKeepBlanks(XML *xml, int32_t flag);
int32_t Xml_GetError(XML *xml, int32_t *code);
// Where trace lines go; NULL restores the default print.
int32_t Xml_SetPrintCallback(XML *xml, void *context, TracePrintFunction function);
// Empties the levels, counters, error and token, and clears the bound Dictionary.
int32_t Xml_Reset(XML *xml);

// Reset, then read the whole stream; 1 on success. On failure the stream
// gets error 987 (detail: ErrorCode) unless it has an error already.
int32_t Xml_ParseStream(XML *xml, Stream *stream);
// One step over the bytes the stream holds now: 1 when all were taken, 0 on
// an error or when a read brought no byte. consumed counts the bytes taken.
int32_t Xml_ParseStep(XML *xml, Stream *stream, int32_t *consumed);
int32_t Xml_ParseBuffer(XML *xml, const char *text, int32_t length);
int32_t Xml_LoadFile(XML *xml, const char *path);

// Writes the bound Dictionary at level 0. 0 when none is bound, when a write
// fails, when a name cannot be written as a tag, or when the tree writes no
// byte (both logged).
int32_t Xml_WriteStream(XML *xml, Stream *stream);
// Replaces the file atomically: on any failure the old file stays as it was.
int32_t Xml_SaveFile(XML *xml, const char *path);

// Document helpers, on the Dictionary to be written.
int32_t Xml_AddDeclaration(Dictionary *dictionary, DictionaryNode **node);
int32_t Xml_AddPlistDoctype(Dictionary *dictionary, DictionaryNode **node);
int32_t Xml_SetElement(Dictionary *dictionary, const char *name, DictionaryNode **node,
                       Dictionary **child);
int32_t Xml_SetVersionAttribute(Dictionary *dictionary);

#endif  // HOST_CORE_XML_H
