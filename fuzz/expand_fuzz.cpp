// Fuzzes String_Expand with a fixed resolver (loops, growth, nesting, empty
// values). The first byte picks the caller's buffer size; a failed
// expansion must leave the whole buffer byte for byte as it was.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "core/core.h"
#include "core/macro.h"

static int Resolve(void *, const char *name, char *value, int32_t capacity) {
    static const struct {
        const char *name;
        const char *value;
    } names[] = {
        {"a", "{b}"},       {"b", "x"},         {"ping", "{pong}"},
        {"pong", "{ping}"}, {"self", "{self}"}, {"grow", "{grow}{grow}"},
        {"empty", ""},      {"comma", "1,2"},   {"open", "{"},
        {"close", "}"},
    };
    for (const auto &n : names) {
        if (strcmp(n.name, name) == 0) {
            strcpy(value, n.value);
            return 1;
        }
    }
    if (strcmp(name, "long") == 0) {
        memset(value, 'L', 300);
        value[300] = 0;
        return 1;
    }
    (void)capacity;
    return 0;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    Core_Init(0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || size > 12000)
        return 0;
    int32_t capacity = 16 + data[0] * 64;  // 16 .. 16336 bytes
    data++;
    size--;
    if (size + 1 > (size_t)capacity)
        return 0;
    char *buffer = (char *)malloc((size_t)capacity);
    char *before = (char *)malloc((size_t)capacity);
    memset(buffer, 0x5A, (size_t)capacity);
    memcpy(buffer, data, size);
    buffer[size] = 0;
    memcpy(before, buffer, (size_t)capacity);
    if (String_Expand(buffer, capacity, NULL, Resolve)) {
        if (memchr(buffer, 0, (size_t)capacity) == NULL)
            abort();
    } else if (memcmp(before, buffer, (size_t)capacity) != 0) {
        abort();
    }
    free(buffer);
    free(before);
    return 0;
}
