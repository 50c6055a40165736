// The Mach-O reader on any file: fat tables, load commands and the code
// signature's super blob all come from the file.
#include <stddef.h>
#include <stdint.h>

#include "docs/machofile.h"
#include "exefuzz.h"

EXEFUZZ_INITIALIZE()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    ExeFuzzInput input;
    if (!ExeFuzz_Open(&input, data, size))
        return 0;
    uint64_t image = 0, blob = 0;
    uint32_t offset = 0, length = 0;
    MachOFileHeader header;
    MachOFile_ReadHeader(input.Input, &image, &header);
    MachOFile_FindCodeSignature(input.Input, &offset, &length);
    MachOFile_FindSignatureBlob(input.Input, &blob, &length);
    MachOFile_HasCertificate(input.Input);
    ExeFuzz_Close(&input);
    return 0;
}
