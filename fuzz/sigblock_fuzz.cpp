// Fuzzes the signature-block finder and its check over a whole file: the
// footer's lengths are the file's own; a block found must lie inside the
// file and the 60 KiB limit, and the stamp read must be a text of its
// bounds.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "app/services.h"
#include "core/core.h"
#include "core/memstream.h"
#include "docs/pefile.h"
#include "docs/signedfile.h"
#include "security/sigblock.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    if (!HostServices_Start(0, "authenticate"))
        abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 200000)
        return 0;
    MemoryStream *memory = NULL;
    Stream *stream = NULL;
    MemoryStream_Create(&memory);
    MemoryStream_AttachBuffer(memory, (void *)data, (int32_t)size, (int32_t)size);
    MemoryStream_GetStream(memory, &stream);
    SignedFileBlock block;
    if (SignedFile_FindBlock(stream, &block)) {
        uint64_t whole = block.ContentLength + block.DERLength + block.StampLength;
        if (whole + SIGNEDFILE_FOOTERSIZE != size || block.DERLength < 2 ||
            block.DERLength + block.StampLength + SIGNEDFILE_FOOTERSIZE > SIGNEDFILE_MAXBLOCK ||
            data[block.ContentLength] != 0x30)
            abort();
        char text[PEFILE_DATASTORE_SIZE];
        if (SignedFile_GetDataStore(stream, text) && strlen(text) >= PEFILE_DATASTORE_SIZE)
            abort();
    }
    SigBlock_VerifyStream(stream);  // never trusted: only must not crash
    MemoryStream_Delete(&memory);
    return 0;
}
