// interop_invoke.h - calls a method of an interop instance as page script
// does: JSON in, the result's JSON text out.
#pragma once

#include <string>

#include "core/memstream.h"
#include "runtime/interop.h"

// The text Interop_Invoke wrote; *ok gets its answer.
inline std::string InteropTest_Invoke(const char *id, const std::string &json, int *ok) {
    MemoryStream *stream = nullptr;
    MemoryStream_Create(&stream);
    MemoryStream_SetAutoGrow(stream);
    *ok = Interop_Invoke(id, json.c_str(), stream);
    uint8_t *data = nullptr;
    MemoryStream_LockBuffer(stream, &data);
    std::string text(data != nullptr ? (const char *)data : "",
                     (size_t)MemoryStream_GetLength(stream));
    MemoryStream_UnlockBuffer(stream, &data);
    MemoryStream_Delete(&stream);
    return text;
}
