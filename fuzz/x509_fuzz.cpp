// Fuzzes certificate decoding: names, dates, extensions and keys come from
// servers; a decoded certificate must hold together for the walk.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "core/core.h"
#include "security/x509.h"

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
    X509 *x509 = NULL;
    X509_Create(&x509);
    if (X509_DecodeBytes(x509, data, (int32_t)size)) {
        // The signed part has to lie wholly inside the encoded bytes, since it is a pointer into
        // them and not a block of its own.
        Check(x509->ToBeSigned >= x509->Encoded &&
              x509->ToBeSigned + x509->ToBeSignedLength <= x509->Encoded + x509->EncodedLength);
        // The count is checked before the loop uses it as an index limit.
        Check(x509->DNSNameCount <= X509_MAXNAMES);
        for (int32_t i = 0; i < x509->DNSNameCount; i++)
            Check(strlen(x509->DNSNames[i]) < X509_DNSNAMESIZE);
        // One name and one address in dotted form are tried; the answers are ignored, as either is
        // valid for arbitrary input.
        X509_MatchesHostName(x509, "www.example.test");
        X509_MatchesHostName(x509, "192.0.2.7");
        X509_IsSelfIssued(x509);
        X509 *copy = NULL;
        X509_Create(&copy);
        // A copy must compare equal to its source, and it then serves as the other certificate in
        // the verification.
        Check(X509_Copy(copy, x509) == 1 && X509_IsEqual(copy, x509) == 1);
        X509_VerifyCertificate(copy, x509);
        X509_Delete(&copy);
    }
    X509_Delete(&x509);
    return 0;
}
