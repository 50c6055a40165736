// The PE reader on any file: headers, section tables, the certificate table
// and the version resource all come from the file.
#include <stddef.h>
#include <stdint.h>

#include "docs/pefile.h"
#include "exefuzz.h"

// Runs the PE readers over one input, first those that take the opened input and then those that
// take its path. Their results are not compared with anything, so a run only shows that reading
// ends without a fault. FuzzHash takes the place of a real digest and touches every byte it is
// handed, so a bad range from PEFile_HashImage is really read.
static int FuzzHash(void *context, const void *data, int32_t length) {
    const uint8_t *bytes = (const uint8_t *)data;
    uint32_t *sum = (uint32_t *)context;
    for (int32_t i = 0; i < length; i++) *sum = *sum * 31 + bytes[i];
    return 1;
}

EXEFUZZ_INITIALIZE()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    ExeFuzzInput input;
    if (!ExeFuzz_Open(&input, data, size))
        return 0;
    PEFileHeaders32 h32;
    PEFileHeaders64 h64;
    PEFile_ReadHeaders(input.Input, NULL, &h32, &h64);
    uint32_t sum = 0, length = 0;
    PEFile_HashImage(input.Input, &sum, FuzzHash);
    uint8_t entry[4096];
    PEFile_ReadCertificateBlob(input.Input, entry, sizeof(entry));
    PEFile_GetCertificateLength(input.Input, &length);
    static const char *const keys[] = {"FileVersion", "ProductVersion", "Company", "Copyright",
                                       "Comments"};
    for (const char *key : keys) {
        // A version string in the file can be longer than these 64 bytes, so the reader has to
        // respect the size passed.
        char out[64];
        PEFile_GetVersionString(input.Path, key, out, sizeof(out));
    }
    char store[PEFILE_DATASTORE_SIZE];
    PEFile_GetDataStore(input.Path, store);
    uint64_t address = 0;
    PEFile_GetEntryPoint(input.Path, &address);
    ExeFuzz_Close(&input);
    return 0;
}
