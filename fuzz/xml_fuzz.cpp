// Fuzzes the lenient XML reader and writer: any input is read and written
// without harm, and a document it accepts and can write reads back and
// writes the same text again. XML_FUZZ_SHOW=1 prints both writes.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "core/dictionary.h"
#include "core/core.h"
#include "core/memstream.h"
#include "docs/xml.h"

static void Check(int condition) {
    if (!condition)
        abort();
}

// Writes the tree; 0 when the writer refuses it.
static int Write(XML *xml, MemoryStream *out) {
    MemoryStream_Clear(out);
    Stream *stream = NULL;
    MemoryStream_GetStream(out, &stream);
    return Xml_WriteStream(xml, stream);
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    Core_Init(0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 65536)
        return 0;
    Dictionary *root = NULL;
    Dictionary_Create(&root);
    XML *xml = NULL;
    Xml_Create(&xml);
    // Both layouts: the last byte picks one, so every input is tried in one.
    Xml_SetCompact(xml, size > 0 && (data[size - 1] & 1));
    Xml_SetDictionary(xml, root);
    MemoryStream *first = NULL, *second = NULL;
    MemoryStream_Create(&first);
    MemoryStream_SetAutoGrow(first);
    MemoryStream_Create(&second);
    MemoryStream_SetAutoGrow(second);
    if (Xml_ParseBuffer(xml, (const char *)data, (int32_t)size) && Write(xml, first)) {
        uint8_t *text = NULL;
        MemoryStream_LockBuffer(first, &text);
        const char *written = (const char *)text;
        MemoryStream_UnlockBuffer(first, &text);
        int32_t length = MemoryStream_GetLength(first);
        if (length > 0) {
            Check(Xml_ParseBuffer(xml, written, length) == 1);
            int rewrote = Write(xml, second);
            uint8_t *again = NULL;
            MemoryStream_LockBuffer(second, &again);
            const uint8_t *rewritten = again;
            MemoryStream_UnlockBuffer(second, &again);
            if (getenv("XML_FUZZ_SHOW") != NULL) {
                fwrite(written, 1, (size_t)length, stderr);
                fputs("\n----\n", stderr);
                fwrite(rewritten, 1, (size_t)MemoryStream_GetLength(second), stderr);
            }
            Check(rewrote == 1);
            Check(MemoryStream_GetLength(second) == length);
            Check(memcmp(written, rewritten, (size_t)length) == 0);
        }
    }
    MemoryStream_Delete(&first);
    MemoryStream_Delete(&second);
    Xml_Delete(&xml);
    Dictionary_Delete(&root);
    return 0;
}
