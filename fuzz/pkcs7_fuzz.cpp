// Fuzzes the SignedData reader and both verifications: the blob of a PE
// certificate table or of a signature block comes from the file. Inputs
// with the low bit of their first byte set run with the checks switched
// off, so the chain and RSA steps pass and the attribute and digest steps
// are reached too. The input itself is the signed stream.
#include <stdint.h>
#include <stdlib.h>

#include "app/services.h"
#include "core/core.h"
#include "core/memstream.h"
#include "security/auth.h"
#include "security/pkcs7.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    if (!HostServices_Start(0, "authenticate"))
        abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || size > 65536)
        return 0;
    Authenticate_Deinit();
    Authenticate_Init();
    if (data[0] & 1)
        Authenticate_Disable();
    MemoryStream *memory = NULL;
    Stream *stream = NULL;
    MemoryStream_Create(&memory);
    MemoryStream_AttachBuffer(memory, (void *)data, (int32_t)size, (int32_t)size);
    MemoryStream_GetStream(memory, &stream);
    const uint8_t *der = data + 1;
    int32_t length = (int32_t)size - 1;
    if (PKCS7_VerifyAuthenticodeDER(der, length, stream) && (data[0] & 1) == 0)
        abort();  // nothing here chains to a trusted certificate
    PKCS7_VerifyDataDER(der, length, stream, (int64_t)size / 2);
    int64_t position = -1;
    if (!Stream_Tell(stream, &position) || position != 0)
        abort();  // the stream is left where it was
    MemoryStream_Delete(&memory);
    return 0;
}
