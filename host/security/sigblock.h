// sigblock.h - the check of the signature block that ends a signed file
// other than a PE image (its layout: docs/signedfile.h). The block's
// SignedData is detached over every byte before the block; it passes the
// same signer, attribute and chain checks as Authenticode, with SHA-256 or
// stronger.
// Threads: any; one stream per call.
#pragma once

#include "core/stream.h"

// The stream from its position to its end; 1 when the block verifies.
int SigBlock_VerifyStream(Stream *stream);
