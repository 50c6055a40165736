// dict_support.h - small helpers of the Dictionary and JSON tests: parse a
// text, write a tree back, capture a dump without the trace prefixes.
#pragma once

#include <gtest/gtest.h>
#include <stdarg.h>
#include <stdio.h>

#include <string>

#include "core/dictionary.h"
#include "docs/json.h"
#include "core/memstream.h"

// Collects trace lines as "<indent><text>\n", the "Type.ADDRESS - " cut off.
inline void DictTest_CaptureLine(void *context, const char *format, ...) {
    char line[65536];
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(line, sizeof line, format, arguments);
    va_end(arguments);
    std::string text(line);
    size_t mark = text.find(" - ");
    *(std::string *)context += mark == std::string::npos ? text : text.substr(mark + 3);
}

inline std::string DictTest_Dump(Dictionary *d) {
    std::string out;
    void *oldContext = nullptr;
    DictionaryPrintFunction oldFunction = nullptr;
    Dictionary_GetPrintCallback(d, &oldContext, &oldFunction);
    Dictionary_SetPrintCallback(d, &out, DictTest_CaptureLine);
    Dictionary_Dump(d);
    Dictionary_SetPrintCallback(d, oldContext, oldFunction);
    return out;
}

// The bytes a memory stream holds.
inline std::string DictTest_StreamText(MemoryStream *memory) {
    std::string text;
    uint8_t *bytes = nullptr;
    MemoryStream_LockBuffer(memory, &bytes);
    if (bytes != nullptr)
        text.assign((const char *)bytes, (size_t)MemoryStream_GetLength(memory));
    MemoryStream_UnlockBuffer(memory, &bytes);
    return text;
}

// Runs write(stream) over a growing memory stream; what it wrote. *result
// (optional) is what write answered.
template <typename Write>
inline std::string DictTest_WriteToMemory(Write write, int32_t *result) {
    MemoryStream *memory = nullptr;
    MemoryStream_Create(&memory);
    MemoryStream_SetAutoGrow(memory);
    Stream *stream = nullptr;
    MemoryStream_GetStream(memory, &stream);
    int32_t ok = write(stream);
    if (result != nullptr)
        *result = ok;
    std::string text = DictTest_StreamText(memory);
    MemoryStream_Delete(&memory);
    return text;
}

// Compact (or indented) text of the nodes of d; "" when nothing was written.
inline std::string DictTest_Write(Dictionary *d, bool indented = false, int32_t *result = nullptr) {
    JSON *json = nullptr;
    Json_Create(&json);
    if (indented)
        Json_EnableFormatting(json);
    Json_SetDictionary(json, d);
    std::string text = DictTest_WriteToMemory(
        [json](Stream *stream) { return Json_WriteStream(json, stream); }, result);
    Json_Delete(&json);
    return text;
}

// Parses text into root (cleared first); returns the parse result.
inline int32_t DictTest_Parse(Dictionary *root, const std::string &text, int32_t *error = nullptr) {
    JSON *json = nullptr;
    Json_Create(&json);
    Json_SetDictionary(json, root);
    int32_t ok = Json_ParseBuffer(json, text.data(), (int32_t)text.size());
    if (error != nullptr)
        Json_GetError(json, error);
    Json_Delete(&json);
    return ok;
}

// The top-level object or array of a parsed text.
inline Dictionary *DictTest_Top(Dictionary *root) {
    Dictionary *top = nullptr;
    Dictionary_Unwrap(root, &top);
    return top;
}

// Feeds the pieces through Json_ParseStep, each in a stream of its own, then
// ends the data; returns the result, the error code and the dump.
struct PieceResult {
    int32_t Ok;
    int32_t Error;
    std::string Dump;
};

inline PieceResult ParsePieces(JSON *json, Dictionary *root, const std::string &text,
                               const std::vector<size_t> &cuts) {
    Json_Reset(json);
    size_t start = 0;
    int open = 1;
    for (size_t i = 0; i <= cuts.size() && open; i++) {
        size_t end = i < cuts.size() ? cuts[i] : text.size();
        if (end <= start)
            continue;
        MemoryStream *memory = nullptr;
        MemoryStream_Create(&memory);
        MemoryStream_AttachBuffer(memory, (void *)(text.data() + start), (int32_t)(end - start),
                                  (int32_t)(end - start));
        Stream *stream = nullptr;
        MemoryStream_GetStream(memory, &stream);
        int32_t consumed = -1;
        open = Json_ParseStep(json, stream, &consumed);
        if (open) {
            EXPECT_EQ((int32_t)(end - start), consumed);
        }
        MemoryStream_Delete(&memory);
        start = end;
    }
    PieceResult r;
    r.Ok = Json_ParseFinish(json);
    Json_GetError(json, &r.Error);
    r.Dump = DictTest_Dump(root);
    return r;
}
