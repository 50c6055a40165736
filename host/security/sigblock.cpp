// sigblock.cpp - verifying the signature block (sigblock.h).
#include "security/sigblock.h"

#include "docs/exeread.h"
#include "docs/signedfile.h"
#include "security/pkcs7.h"

int SigBlock_VerifyStream(Stream *stream) {
    SECURITY_CHECK_POINTER(stream);
    SignedFileBlock block;
    if (!SignedFile_FindBlock(stream, &block)) {
        Debug_Printf("Signature block missing or malformed\n");
        return 0;
    }
    // At most 60 KiB, checked by the finder.
    uint8_t *der = (uint8_t *)ExeReader_Alloc(block.DERLength);
    int32_t element = 0;
    // The DER fills its part of the block exactly.
    int answer =
        der != NULL && SignedFile_ReadDER(stream, &block, der, block.DERLength) &&
        PKCS7_GetElementLength(der, (int32_t)block.DERLength, &element) &&
        element == (int32_t)block.DERLength &&
        PKCS7_VerifyDataDER(der, (int32_t)block.DERLength, stream, (int64_t)block.ContentLength);
    ExeReader_Free(der, block.DERLength);
    return answer;
}
