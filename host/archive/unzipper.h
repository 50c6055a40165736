// unzipper.h - the zip archive reader: archives from a file (also one
// appended to an executable, or a split set "name.z01", ..., "name.zip"),
// from a file read whole into memory, or from the caller's memory. Walks
// the entries and extracts the current one in steps of at most 64 KiB,
// into a file below a destination folder or into a sink.
//
// Encrypted entries (traditional zip encryption) are decrypted here: an
// entry's password comes from its private field 0x8810 (transformed, see
// zipcrypt.h), else from the option "Unzipper.Password", whose default is
// the build's 24-character HOST_ARCHIVE_PASSWORD. That cipher only
// obscures; the archive's signature is the check.
//
// Extraction writes a temporary file beside the target and renames it over
// the target only when every byte arrived and the CRC-32 matched, so a
// failure never harms an existing file. Target paths stay below the
// destination (the working directory when none is set): a name that climbs
// out, holds a NUL, or reaches through a link to elsewhere is refused.
//
// Owner: its creator (Unzipper_Create / Unzipper_Delete). Threads: one.
#pragma once

#include <stdint.h>

#define UNZIPPER_MAGIC 0x8A0891DAu
#define UNZIPPER_NAMESIZE 320
#define UNZIPPER_DESTINATIONSIZE 1024
#define UNZIPPER_BUFFERSIZE 65536

// Extraction error kinds (Unzipper_GetError).
#define UNZIPPER_KIND_OUTPUT 1     // the output file did not open (or lies outside)
#define UNZIPPER_KIND_ENTRY 2      // the entry did not open (password, method, header)
#define UNZIPPER_KIND_WRITE 3      // writing the output failed
#define UNZIPPER_KIND_READ 4       // reading, inflating or checking the entry failed
#define UNZIPPER_KIND_DIRECTORY 5  // a directory entry could not be created

// Our codes beside minizip's UNZ_* (which end at -104).
#define UNZIPPER_ERROR_CRC (-105)       // the data does not match its CRC-32 or size
#define UNZIPPER_ERROR_PASSWORD (-106)  // the check byte says the password is wrong

// Accepts up to size bytes; *accepted (at least 1 on success) tells how
// many. The rest is offered again on the next step. Nonzero on success.
typedef int (*UnzipperSinkFunction)(void *context, const void *data, int32_t size,
                                    int32_t *accepted);

struct Config;
typedef struct Unzipper Unzipper;

// Once per process before the first Unzipper_Create.
int Unzipper_Init(void);
int Unzipper_Deinit(void);
// Registers the default of "Unzipper.Password" in config and reads the
// password from it from now on (NULL: the build's default again).
int Unzipper_LoadOptions(struct Config *config);

int Unzipper_Create(Unzipper **out);
int Unzipper_Delete(Unzipper **unzipper);

int Unzipper_OpenFile(Unzipper *unzipper, const char *path);
int Unzipper_OpenFileInMemory(Unzipper *unzipper, const char *path);
// The bytes are not copied: they must live until Unzipper_Close.
int Unzipper_OpenMemory(Unzipper *unzipper, const void *data, uint64_t size);
int Unzipper_Close(Unzipper *unzipper);
int Unzipper_GetEntryCount(Unzipper *unzipper, uint64_t *count);

int Unzipper_FirstEntry(Unzipper *unzipper);
int Unzipper_NextEntry(Unzipper *unzipper);  // 0 past the last entry
// ASCII case ignored, '/' and '\' equal.
int Unzipper_LocateEntry(Unzipper *unzipper, const char *name);

// These need a current entry (a caller error otherwise).
int Unzipper_GetEntryName(Unzipper *unzipper, char *out);  // UNZIPPER_NAMESIZE
int Unzipper_GetEntryTime(Unzipper *unzipper, double *time);
int Unzipper_GetEntryCrc(Unzipper *unzipper, uint32_t *crc);
int Unzipper_GetEntryCompressedSize(Unzipper *unzipper, uint64_t *size);
int Unzipper_GetEntryUncompressedSize(Unzipper *unzipper, uint64_t *size);
int Unzipper_GetEntryMethod(Unzipper *unzipper, uint32_t *method);
int Unzipper_GetTargetPath(Unzipper *unzipper, char *out, int32_t capacity);

int Unzipper_SetDestination(Unzipper *unzipper, const char *directory);
int Unzipper_SetRaw(Unzipper *unzipper);
// function NULL: back to files.
int Unzipper_SetOutputSink(Unzipper *unzipper, UnzipperSinkFunction function, void *context);

// 1 when the extraction has finished (*done 1 success, 0 failure), 0 while
// it goes on.
int Unzipper_ExtractStep(Unzipper *unzipper, int32_t *done);
int Unzipper_GetProgress(Unzipper *unzipper, float *percent);
int Unzipper_GetError(Unzipper *unzipper, int32_t *kind, int32_t *code);
