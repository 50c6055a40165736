// Fuzzes opening PKCS #12 files with the password of the seeds; a failed
// open leaves nothing behind, and the caller's bytes never change.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "core/core.h"
#include "security/pkcs12.h"

static void Check(bool condition) {
    if (!condition)
        abort();
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    return Core_Init(0);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 65536)
        return 0;
    std::vector<uint8_t> copy(data, data + size);
    ASN *root = NULL;
    ASN_Create(&root);
    PKCS12 *p12 = NULL;
    PKCS12_Create(&p12);
    if (ASN_Decode(root, copy.data(), (int32_t)copy.size())) {
        if (!PKCS12_Open(p12, root, "secret")) {
            Check(X509Chain_GetCount(p12->Certificates) == 0);
            Check(RSA_IsPrivate(p12->PrivateKey) == 0);
        }
        Check(memcmp(copy.data(), data, size) == 0);
    }
    PKCS12_Delete(&p12);
    ASN_Delete(&root);
    return 0;
}
