// codesign.h - the code-signature checks of the executable readers' files
// (docs/pefile.h, docs/signedfile.h). They verify without the switch of
// auth.h; the callers that honour "disablesecurity" go through auth.h.
// Threads: any; one stream per call.
#pragma once

#include "core/stream.h"

// Authenticode: the stream (at the image's start) holds a PE image with a
// first certificate entry of at least 11 bytes, and its signature verifies.
int PEFile_VerifyStreamSignature(Stream *stream);
int PEFile_VerifySignature(const char *path);
// The signature of the file at path, whatever its kind: Authenticode for a
// PE image, the signature block otherwise (Authenticate_VerifyStream).
int Platform_VerifyFileSignature(const char *path);
