// pefile.h - reads Windows executables and libraries without loading them:
// headers, the first certificate-table entry, the image digest that a code
// signature covers, the version resource and the text stamped into the
// certificate table after "ORBDATASTORE".
// Stream forms read from the stream's position (the base) and leave the
// stream there again, so calls can follow one another; path forms open the
// file read-only. Every offset and size a file gives is checked against
// the file before it is used or anything is allocated for it. The
// Authenticode check of an image is the security layer's (codesign.h).
// Threads: any; nothing is shared.
#pragma once

#include <stdint.h>

#include "core/stream.h"

// The NT headers as read: signature, file header, optional header with its
// data directories (PE32: 248 bytes, PE32+: 264).
#define PEFILE_HEADERS32_SIZE 248
#define PEFILE_HEADERS64_SIZE 264
#define PEFILE_FIXEDINFO_SIZE 96
#define PEFILE_DATASTORE_SIZE 4097  // text of at most 4,096 bytes and its NUL

typedef struct PEFileHeaders32 {
    uint8_t Bytes[PEFILE_HEADERS32_SIZE];
} PEFileHeaders32;

typedef struct PEFileHeaders64 {
    uint8_t Bytes[PEFILE_HEADERS64_SIZE];
} PEFileHeaders64;

// Receives the image bytes in order (a digest's update).
typedef int (*PEFileHashFunction)(void *context, const void *data, int32_t length);

// 32 (PE32) or 64 (PE32+), -1 when a check fails. Each out may be NULL.
int PEFile_ReadHeaders(Stream *stream, uint32_t *lfanew, PEFileHeaders32 *headers32,
                       PEFileHeaders64 *headers64);
// The security data directory of either layout (offset from the base).
int PEFile_GetSecurityDirectory(Stream *stream, uint64_t *offset, uint32_t *size);
// Raw offset and size of the first section named ".rsrc" (any case).
int PEFile_FindResourceSection(Stream *stream, uint32_t *offset, uint32_t *size);
// Position (base + table offset) and dwLength of the first certificate
// entry; dwLength is at least 8 and inside the table.
int PEFile_FindCertificate(Stream *stream, uint64_t *position, uint32_t *length);
// dwLength of the first entry, which must be at least 11.
int PEFile_GetCertificateLength(Stream *stream, uint32_t *length);
// dwLength; with a buffer (NULL: length only) the whole entry, which must
// fit in capacity.
int PEFile_ReadCertificate(Stream *stream, void *buffer, uint32_t capacity, uint32_t *length);
// The whole first entry with its dwLength field holding the blob's length
// (dwLength - 8); size must be at least dwLength.
int PEFile_ReadCertificateBlob(Stream *stream, void *out, uint32_t size);
int PEFile_HasCertificate(Stream *stream);  // a first entry with nonzero dwLength
int PEFile_IsSignedSelf(void);              // the running executable; not verified
// Feeds the signed ranges of the image to process: everything but the
// CheckSum, the security directory entry and the certificate table, the
// sections in file order. Each layout uses its own offsets.
int PEFile_HashImage(Stream *stream, void *context, PEFileHashFunction process);

// The first 96 bytes of the VS_VERSIONINFO block; 1 only when its fixed
// information carries the signature 0xFEEF04BD.
int PEFile_GetFixedFileInfo(const char *path, uint8_t *out);
// Value of a version string: the first place the key's UTF-16 text occurs
// after the block, so "Copyright" finds LegalCopyright's value.
int PEFile_GetVersionResourceString(const char *path, const char *key, char *out, uint32_t size);
// "FileVersion" and "ProductVersion" from the fixed information as
// "%d.%d.%d.%d"; "Company" reads CompanyName; any other key its string.
int PEFile_GetVersionString(const char *path, const char *key, char *out, uint32_t size);
// The text after "ORBDATASTORE" in the certificate table; out holds
// PEFILE_DATASTORE_SIZE bytes. The table is outside the signed bytes, so
// the text is outside input: it must end with a NUL inside the table.
int PEFile_GetDataStore(const char *path, char *out);
// The same text for the "FileDataStore:" macro: from the certificate
// table of a PE image, else from the signature block (signedfile.h).
int Platform_GetFileDataStore(const char *path, char *out);
int PEFile_GetEntryPoint(const char *path, uint64_t *address);  // ImageBase + entry
int PEFile_IsPE(const char *path);
