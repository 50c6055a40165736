// Fuzzes the JSON reader and writer: random bytes parsed whole and again in
// pieces split at offsets taken from the input must give the same tree and
// error; a tree that parsed is written, and the written text must read back
// to a tree that writes the same text again.
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "core/dictionary.h"
#include "core/core.h"
#include "docs/json.h"
#include "core/memstream.h"

static void Check(int condition) {
    if (!condition)
        abort();
}

static void Collect(void *context, const char *format, ...) {
    char line[8192];
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(line, sizeof line, format, arguments);
    va_end(arguments);
    const char *text = strstr(line, " - ");  // drop the object address
    *(std::string *)context += text != NULL ? text : line;
}

static void Quiet(void *, const char *, ...) {}

static std::string Dump(Dictionary *d) {
    std::string out;
    Dictionary_SetPrintCallback(d, &out, Collect);
    Dictionary_Dump(d);
    Dictionary_SetPrintCallback(d, NULL, NULL);
    return out;
}

static std::string Write(JSON *json) {
    int64_t length = 0;
    Json_GetWriteLength(json, &length);
    std::string text((size_t)length, '\0');
    int32_t written = 0;
    if (length > 0)
        Check(Json_WriteBuffer(json, &text[0], (int32_t)length, &written) == 1);
    Check(written == length);
    return text;
}

static void Feed(JSON *json, const uint8_t *data, size_t size) {
    MemoryStream *memory = NULL;
    MemoryStream_Create(&memory);
    MemoryStream_AttachBuffer(memory, (void *)data, (int32_t)size, (int32_t)size);
    Stream *stream = NULL;
    MemoryStream_GetStream(memory, &stream);
    int32_t consumed = 0;
    Json_ParseStep(json, stream, &consumed);
    MemoryStream_Delete(&memory);
}

static uint32_t MaxKeyLength(Dictionary *d) {
    uint32_t longest = 0;
    for (DictionaryNode *n = d->Nodes.First; n != NULL; n = n->Next) {
        if (n->KeyLength > longest)
            longest = n->KeyLength;
        Dictionary *child = NULL;
        if (Dictionary_GetNodeDictionary(d, n, &child)) {
            uint32_t inner = MaxKeyLength(child);
            if (inner > longest)
                longest = inner;
        }
    }
    return longest;
}

static Dictionary *Root;
static JSON *Json;

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    Core_Init(0);
    Dictionary_Create(&Root);
    Json_Create(&Json);
    Json_SetDictionary(Json, Root);
    Json_SetPrintCallback(Json, NULL, Quiet);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 4096)
        return 0;
    int32_t ok = Json_ParseBuffer(Json, (const char *)data, (int32_t)size);
    int32_t error = 0;
    Json_GetError(Json, &error);
    Check((ok != 0) == (error == 0));
    std::string whole = Dump(Root);
    if (size == 0)
        return 0;  // an empty stream is refused before any step

    // The same bytes in up to three pieces.
    size_t cuts[2] = {data[0] % (size + 1), data[size - 1] % (size + 1)};
    if (cuts[0] > cuts[1]) {
        size_t t = cuts[0];
        cuts[0] = cuts[1];
        cuts[1] = t;
    }
    Json_Reset(Json);
    size_t start = 0;
    for (int i = 0; i <= 2; i++) {
        size_t end = i < 2 ? cuts[i] : size;
        // A step after an error or the complete value takes nothing.
        if (end > start) {
            Feed(Json, data + start, end - start);
            start = end;
        }
    }
    int32_t pieces = Json_ParseFinish(Json);
    int32_t pieceError = 0;
    Json_GetError(Json, &pieceError);
    Check(pieces == ok && pieceError == error);
    Check(Dump(Root) == whole);

    if (!ok)
        return 0;
    std::string first = Write(Json);
    uint32_t longestKey = MaxKeyLength(Root);
    int32_t again = Json_ParseBuffer(Json, first.data(), (int32_t)first.size());
    // Keys of 40 bytes and more may grow past the key limit once invalid
    // UTF-8 in them is written as U+FFFD; shorter ones always read back.
    if (longestKey < 40) {
        Check(again == 1);
        Check(Write(Json) == first);
    }
    return 0;
}
