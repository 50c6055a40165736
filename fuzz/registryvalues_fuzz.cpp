// Fuzzes the reader of a registry key's ".values" file: any bytes are
// checked without harm, and every value of a file it accepts lies inside
// the file and within the limits.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "core/core.h"
#include "platform/registry.h"

static void Check(int condition) {
    if (!condition)
        abort();
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    Core_Init(0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // A copy of exactly the input's size, so a read past it is caught.
    uint8_t *bytes = (uint8_t *)malloc(size > 0 ? size : 1);
    memcpy(bytes, data, size);
    RegistryValues values;
    if (RegistryValues_Parse(bytes, (uint32_t)size, &values)) {
        const uint8_t *end = bytes + size;
        uint32_t position = 0;
        for (uint32_t i = 0; i < values.Count; i++) {
            RegistryValue value;
            Check(RegistryValues_Next(&values, &position, &value));
            Check(value.NameLength <= REGISTRY_MAXNAMELENGTH);
            Check(value.Length <= REGISTRY_MAXDATALENGTH);
            Check((const uint8_t *)value.Name + value.NameLength <= end);
            Check(value.Data + value.Length <= end);
            uint32_t found = 0;
            Check(RegistryValues_Find(&values, value.Name, value.NameLength, &found));
            Check(found <= i);
        }
        RegistryValue past;
        Check(!RegistryValues_GetAt(&values, values.Count, &past));
    }
    free(bytes);
    return 0;
}
