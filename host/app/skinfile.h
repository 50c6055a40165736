// skinfile.h - the single way into the skin: the process-wide skin location
// (a folder, a zip file, or a zip appended to the executable) with an
// optional in-memory copy of the archive; SkinFile, one entry read as a
// stream in chunks of at most SKINFILE_CHUNKSIZE bytes; the trust of the
// skin's certificates; and SkinFileExtract, one entry read whole into
// memory or written to a file, one chunk per step from the main tick.
//
// Entry names compare with '/' and '\' equal (and, in archives, ASCII case
// ignored). A name leading with the content URL is not cut here: callers
// pass entry names.
//
// Owner: SkinFile and SkinFileExtract objects belong to their creator
// (reference counted, registered by id; the _Delete functions release).
// Threads: the main thread only (the skin location is set once at start-up
// and read afterwards).
#pragma once

#include <stdint.h>

#define SKINFILE_MAGIC 0xe5e0fcceu
#define SKINFILEEXTRACT_MAGIC 0xfdb9e694u
#define SKINFILE_CHUNKSIZE 0x20000
#define SKINFILE_PATHSIZE 320

struct Stream;
typedef struct SkinFile SkinFile;
typedef struct SkinFileExtract SkinFileExtract;

// The skin location.
int SkinFile_Init(void);    // clears it
int SkinFile_Deinit(void);  // frees the cached copy and clears the location
// 1 when set; 0 when a skin is set already, the path does not exist, a link
// does not resolve, or a file is no readable zip archive.
int SkinFile_SetSkin(const char *path);
int SkinFile_HasSkin(void);
int SkinFile_IsFolder(void);
// The normalised location (a folder's ends with a separator); 0 when none.
int SkinFile_GetSkinPath(char *out, int32_t capacity);
// Reads the archive (never a folder) whole into memory; entries then open
// from that copy. 0 (logged "Unable to cache skin (%s)\n") drops any copy.
int SkinFile_CacheSkin(void);
// Trusts the .der files directly in the skin's certs folder.
int SkinFile_LoadCertificates(void);

// One entry.
int SkinFile_Create(SkinFile **out);
int SkinFile_Delete(SkinFile **skinFile);  // closes an open entry; clears *skinFile
int SkinFile_Open(SkinFile *skinFile, const char *name);
// 1 while more may follow, 0 once the entry has been read completely (and
// on a read error, which clears *read as well).
int SkinFile_Read(SkinFile *skinFile, void *buffer, int32_t size, int32_t *read);
// 1 when the entry's data proved damaged or unreadable: its last read then
// ended it early (a 0 from SkinFile_Read is no success then).
int SkinFile_HasFailed(SkinFile *skinFile);
int SkinFile_Close(SkinFile *skinFile);  // not open: success
int SkinFile_IsOpen(SkinFile *skinFile);
// The stream over the open entry (read, size, is-open, close); borrowed.
int SkinFile_GetStream(SkinFile *skinFile, struct Stream **stream);
// Entry size: file size, uncompressed size, or the compressed size in raw mode.
int SkinFile_GetSize(SkinFile *skinFile, int64_t *size);
// Seconds since 1970 (file last-write time or the zip entry's time).
int SkinFile_GetModifiedTime(SkinFile *skinFile, double *time);
// Archive skins only (0 for a folder skin).
int SkinFile_GetUncompressedSize(SkinFile *skinFile, int64_t *size);
int SkinFile_GetCrc(SkinFile *skinFile, uint32_t *crc);
// 1 when the open entry is stored with deflate: it is then read as its raw
// deflate data and Size becomes the compressed size. 0 otherwise (nothing
// changes); call before the first read.
int SkinFile_SetRawIfDeflated(SkinFile *skinFile);

// Extraction. Notifications (class "SkinFileExtract", sender the id):
// "Start" when an extraction begins, "Complete" with {"successful":bool}.
int SkinFileExtract_Create(SkinFileExtract **out);
int SkinFileExtract_Delete(SkinFileExtract **extractor);
int SkinFileExtract_Reset(SkinFileExtract *extractor);  // empties both paths, arms again
int SkinFileExtract_SetEntryPath(SkinFileExtract *extractor, const char *path);
int SkinFileExtract_GetEntryPath(SkinFileExtract *extractor, char *out, int32_t capacity);
// Empty: extract into memory.
int SkinFileExtract_SetOutputPath(SkinFileExtract *extractor, const char *path);
int SkinFileExtract_GetOutputPath(SkinFileExtract *extractor, char *out, int32_t capacity);
int SkinFileExtract_Start(SkinFileExtract *extractor);  // arms
// One step (at most one chunk); always 1. Wakes the main thread after a
// chunk while more is left.
int SkinFileExtract_Process(SkinFileExtract *extractor);
int SkinFileExtract_IsDone(SkinFileExtract *extractor);
int SkinFileExtract_IsSuccessful(SkinFileExtract *extractor);
// BufferSize: the entry's size (also in file mode, where only one chunk is
// held); Position: bytes extracted into memory so far.
int64_t SkinFileExtract_GetBufferSize(SkinFileExtract *extractor);
int64_t SkinFileExtract_GetPosition(SkinFileExtract *extractor);
// Memory mode: the extracted bytes (borrowed; valid until Reset or Delete).
int SkinFileExtract_GetData(SkinFileExtract *extractor, const uint8_t **bytes, int64_t *count);
// 0 when the range is empty (offset at or past BufferSize, or length < 1);
// a range reaching past the end is cut there.
int SkinFileExtract_GetRange(SkinFileExtract *extractor, int64_t offset, int64_t length,
                             const uint8_t **bytes, int64_t *count);

// The script class "ORB.SkinFileExtract" (a new extractor per instance,
// stepped by the interop manager) and the workflow task type
// "SkinFileExtract" ("path", "outputPath"). Registered and removed by the
// skin files' start-up and stop rows.
int SkinFileExtract_RegisterClasses(void);
int SkinFileExtract_UnregisterClasses(void);
