// codesign.cpp - the code-signature checks of the readers' files
// (codesign.h).
#include "security/codesign.h"

#include <stddef.h>

#include "docs/exeread.h"
#include "docs/pefile.h"
#include "security/auth.h"

int PEFile_VerifyStreamSignature(Stream *stream) {
    uint32_t length = 0;
    // A PE image with a first certificate entry of at least 11 bytes; the
    // signature check does the rest.
    return stream != NULL && PEFile_ReadHeaders(stream, NULL, NULL, NULL) > 0 &&
           PEFile_GetCertificateLength(stream, &length) && Authenticate_VerifyStream(stream);
}

int PEFile_VerifySignature(const char *path) {
    return ExeReader_ApplyToFile(path, PEFile_VerifyStreamSignature);
}

int Platform_VerifyFileSignature(const char *path) {
    return ExeReader_ApplyToFile(path, Authenticate_VerifyStream);
}
