// signedfile.h - the signature block that signs files other than PE
// images (shared libraries, archives, the host itself): its layout and
// reading. The check of its signature is the security layer's
// (security/sigblock.h).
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
// Threads: any.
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

// 1 when the running executable carries a signature: the signature block,
// a PE certificate entry or a Mach-O code signature. Only the presence is
// asked; it decides whether "disablesecurity" counts.
int File_IsModuleSigned(void);
