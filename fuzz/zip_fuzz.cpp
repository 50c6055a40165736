// Fuzzes the zip reader over an archive in memory: walks every entry and
// extracts it into a sink, which must never receive more than the entry
// declares; the caller's bytes never change.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "archive/unzipper.h"
#include "core/core.h"

static void Check(bool condition) {
    if (!condition)
        abort();
}

typedef struct Counter {
    uint64_t Bytes;
} Counter;

static int CountBytes(void *context, const void *data, int32_t size, int32_t *accepted) {
    (void)data;
    Check(size > 0 && size < UNZIPPER_BUFFERSIZE);
    ((Counter *)context)->Bytes += (uint64_t)size;
    *accepted = size;
    return 1;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    Core_Init(0);
    return Unzipper_Init();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 65536 || size == 0)
        return 0;
    std::vector<uint8_t> copy(data, data + size);
    Unzipper *zip = NULL;
    Unzipper_Create(&zip);
    if (Unzipper_OpenMemory(zip, copy.data(), copy.size())) {
        // The first byte chooses stored-as-is delivery for some inputs.
        if (data[0] & 1)
            Unzipper_SetRaw(zip);
        int entries = 0;
        for (int more = Unzipper_FirstEntry(zip); more && entries < 64;
             more = Unzipper_NextEntry(zip), entries++) {
            Counter counter = {0};
            Unzipper_SetOutputSink(zip, CountBytes, &counter);
            uint64_t declared = 0, packed = 0;
            Unzipper_GetEntryUncompressedSize(zip, &declared);
            Unzipper_GetEntryCompressedSize(zip, &packed);
            int32_t done = 0;
            for (int steps = 0; steps < 256 && !Unzipper_ExtractStep(zip, &done); steps++)
                Check(counter.Bytes <= ((data[0] & 1) ? packed : declared));
            Check(counter.Bytes <= ((data[0] & 1) ? packed : declared));
        }
        Unzipper_Close(zip);
    }
    Unzipper_Delete(&zip);
    Check(memcmp(copy.data(), data, size) == 0);
    return 0;
}
