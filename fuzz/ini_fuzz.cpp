// Fuzzes the INI reader: any input is read without harm, and a document it
// accepts and can write reads back and writes the very same text.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "core/dictionary.h"
#include "core/core.h"
#include "docs/ini.h"
#include "core/memstream.h"

// One Ini and one Dictionary serve two passes: the input is parsed and written to first, then
// first is parsed and written to second. The two written texts are compared with each other, not
// with the input, whose layout need not survive. Parse and Write wrap the memory streams that the
// reader and writer work on.
static void Check(int condition) {
    if (!condition)
        abort();
}

static int Parse(Ini *ini, const void *data, int32_t size) {
    MemoryStream *memory = NULL;
    MemoryStream_Create(&memory);
    if (size > 0)
        MemoryStream_AttachBuffer(memory, (void *)data, size, size);
    Stream *stream = NULL;
    MemoryStream_GetStream(memory, &stream);
    int result = Ini_Parse(ini, stream);
    // The attached data must outlive this call: the caller still compares the bytes of first after
    // parsing them.
    MemoryStream_Delete(&memory);
    return result;
}

static int Write(Ini *ini, MemoryStream *out) {
    MemoryStream_Clear(out);
    Stream *stream = NULL;
    MemoryStream_GetStream(out, &stream);
    return Ini_Write(ini, stream);
}

// The pointer is returned after the unlock, so use it before the stream is next written or
// deleted.
static const uint8_t *Bytes(MemoryStream *memory) {
    uint8_t *bytes = NULL;
    MemoryStream_LockBuffer(memory, &bytes);
    const uint8_t *result = bytes;
    MemoryStream_UnlockBuffer(memory, &bytes);
    return result;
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
    Ini *ini = NULL;
    Ini_Create(&ini);
    Ini_SetDictionary(ini, root);
    MemoryStream *first = NULL, *second = NULL;
    MemoryStream_Create(&first);
    MemoryStream_SetAutoGrow(first);
    MemoryStream_Create(&second);
    MemoryStream_SetAutoGrow(second);
    if (Parse(ini, data, (int32_t)size) && Write(ini, first)) {
        int32_t length = MemoryStream_GetLength(first);
        // Without this, entries left from the first pass would hide whatever the written text had
        // lost.
        Dictionary_Clear(root);
        // Read once per process; setting the variable to any value, even an empty one, prints both
        // texts.
        static const int show = getenv("INI_FUZZ_SHOW") != NULL;
        if (show)
            fwrite(Bytes(first), 1, (size_t)length, stderr);
        Check(Parse(ini, Bytes(first), length) == 1);
        int rewrote = Write(ini, second);
        // Printing comes before the checks so that both texts are visible when one of them aborts.
        if (show) {
            fputs("\n----\n", stderr);
            fwrite(Bytes(second), 1, (size_t)MemoryStream_GetLength(second), stderr);
        }
        Check(rewrote == 1);
        Check(MemoryStream_GetLength(second) == length);
        // memcmp is skipped for an empty text, which may have no buffer at all.
        Check(length == 0 || memcmp(Bytes(first), Bytes(second), (size_t)length) == 0);
    }
    MemoryStream_Delete(&first);
    MemoryStream_Delete(&second);
    Ini_Delete(&ini);
    Dictionary_Delete(&root);
    return 0;
}
