// machofile.h - Mach-O executables and macOS application bundles: where a
// code signature's CMS blob lies (its presence decides whether the
// executable counts as signed; it is not verified here) and the version
// texts of a bundle's Info.plist. Thin files in either byte order and fat
// files; load commands, blob counts and offsets are checked against the
// image and the file. Bundle paths are joined with '/'.
// Threads: any; nothing is shared.
#pragma once

#include <stdint.h>

#include "core/stream.h"

typedef struct MachOFileHeader {
    uint32_t Magic;  // as stored in host order: 0xFEEDFACE or 0xFEEDFACF
    int32_t BigEndian;
    uint32_t CpuType;
    uint32_t CommandCount;
    uint32_t CommandsSize;
    uint32_t HeaderSize;  // 28 or 32
} MachOFileHeader;

// 32 or 64, -1 on failure; imageOffset is where the chosen image starts
// (0 for a thin file; in a fat file the x86-64 slice, else the first).
int MachOFile_ReadHeader(Stream *stream, uint64_t *imageOffset, MachOFileHeader *header);
// dataoff (from the image start) and datasize of LC_CODE_SIGNATURE.
int MachOFile_FindCodeSignature(Stream *stream, uint32_t *offset, uint32_t *size);
// Position (from the stream's start position) and size of the CMS blob.
int MachOFile_FindSignatureBlob(Stream *stream, uint64_t *offset, uint32_t *size);
int MachOFile_GetCertificate(Stream *stream, uint32_t *size);  // size of the CMS blob
int MachOFile_HasCertificate(Stream *stream);                  // a nonzero CMS blob
// The running executable is never Mach-O here: 0.
int MachOFile_IsSignedSelf(void);

// The bundle folder of a path inside "<bundle>.app/Contents/MacOS" (320).
int MachOFile_GetBundlePath(const char *path, char *out);
// "<bundle>/Contents/Info.plist" (320).
int MachOFile_GetInfoPlistPath(const char *bundle, char *out);
// The path ends in ".app" (any case) and its Info.plist exists.
int MachOFile_IsAppBundle(const char *path);
// FileVersion, ProductVersion, ProductName, Copyright and Company from the
// bundle's Info.plist (each with its fallback key), any other key as
// itself; a path inside the bundle's Contents/MacOS is read through its
// bundle.
int MachOFile_GetVersionString(const char *path, const char *key, char *out, uint32_t size);
