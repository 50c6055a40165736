// The ELF reader on any file: section tables, offsets and the JSON text
// all come from the file and must never be trusted.
#include <stddef.h>
#include <stdint.h>

#include "docs/elffile.h"
#include "docs/fileversion.h"
#include "exefuzz.h"
#include "platform/filequery.h"

EXEFUZZ_INITIALIZE()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    ExeFuzzInput input;
    if (!ExeFuzz_Open(&input, data, size))
        return 0;
    ELFFileHeader header;
    ELFFile_ReadHeader(input.Input, &header);
    uint64_t offset = 0;
    uint32_t length = 0;
    ELFFile_FindVersionSection(input.Input, &offset, &length);
    static const char *const keys[] = {"FileVersion", "Company", "Copyright", "Other"};
    for (const char *key : keys) {
        char out[64];
        ELFFile_GetVersionString(input.Path, key, out, sizeof(out));
    }
    char tiny[2];
    File_GetVersionString(input.Path, "ProductName", tiny, sizeof(tiny));
    ExeFuzz_Close(&input);
    return 0;
}
