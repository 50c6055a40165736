// signedfile.h - the signature block that signs files other than PE
// images (shared libraries, archives, the host itself), and the platform's
// door to the code-signature check of the security layer.
//
// A signed file ends with the block:
//   DER ContentInfo(SignedData), detached, over every byte before it;
//   an optional stamp: "ORBDATASTORE", a UTF-8 text and its NUL, outside
//   the signed bytes like a PE certificate table, so it can be changed
//   without signing again;
//   a 16-byte footer: "ORBSIGN1", u32 LE length of the block before the
//   footer (DER and stamp), u32 LE length of the DER.
// The whole block is at most 60 KiB, so a zip reader still finds a signed
// archive's end record.
// Threads: any; the verifier is set at start-up.
#pragma once

#include <stdint.h>

#include "core/stream.h"

#define SIGNEDFILE_TAG "ORBSIGN1"
#define SIGNEDFILE_FOOTERSIZE 16
#define SIGNEDFILE_MAXBLOCK 61440  // footer included
#define SIGNEDFILE_STAMP "ORBDATASTORE"

typedef struct SignedFileBlock {
    uint64_t ContentLength;  // the signed bytes, from the stream's position
    uint32_t DERLength;
    uint32_t StampLength;  // bytes between the DER and the footer
} SignedFileBlock;

// 1 when the stream (from its position) ends with a well-formed block:
// sizes inside the file and the limit, DER starting with a SEQUENCE, a
// stamp that starts with its marker and ends with a NUL. Leaves the stream
// where it was.
int SignedFile_FindBlock(Stream *stream, SignedFileBlock *block);
// The block's DER into out (capacity at least block->DERLength).
int SignedFile_ReadDER(Stream *stream, const SignedFileBlock *block, uint8_t *out,
                       uint32_t capacity);
// The stamp text of a signed file; out holds PEFILE_DATASTORE_SIZE bytes.
int SignedFile_GetDataStore(Stream *stream, char *out);
// The text after the first "ORBDATASTORE" in bytes, which must end with a
// NUL inside them and fit the 4,097 bytes of out.
int SignedFile_CopyStamp(const uint8_t *bytes, uint32_t size, char *out);
int SignedFile_IsSignedSelf(void);  // presence of the block, not verified

// The code-signature check: Authenticode for data that begins with "MZ",
// the block otherwise. The security layer installs it at start-up; without
// it every verification fails (and says why).
typedef int (*PlatformSignatureVerifier)(Stream *stream);
void Platform_SetSignatureVerifier(PlatformSignatureVerifier verifier);
int Platform_VerifyStreamSignature(Stream *stream);
int Platform_VerifyFileSignature(const char *path);
