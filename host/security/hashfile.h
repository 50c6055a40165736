// hashfile.h - the digest of a file in steps: the owner starts a run and
// then calls HashFile_Process once per tick; each step reads and hashes at
// most HASHFILE_STEPSIZE bytes from a buffer inside the object, so a large
// file never blocks the tick and a step allocates nothing.
//
// Owner: its creator. Threads: one thread at a time; the callbacks run on
// the thread that called HashFile_Start or HashFile_Process.
// A run is in progress exactly while the object's file is open. Each start
// begins a new digest; the algorithm is SHA-1 until one is set.
#pragma once

#include <stdint.h>

#include "security/hash.h"

#define HASHFILE_MAGIC 0xf8af52b7u
#define HASHFILE_PATHSIZE 320
#define HASHFILE_STEPSIZE 65536
// The error kept when the file ended before the size found by the open.
#define HASHFILE_ERROR_HANDLE_EOF 38
// The error kept for a folder, which opens on this system but has no bytes.
#define HASHFILE_ERROR_ACCESS_DENIED 5

typedef struct HashFile HashFile;

typedef void (*HashFileStartCallback)(HashFile *hf, void *user);
// result: 1 the digest is ready, 0 the run failed (see HashFile_GetErrorCode).
typedef void (*HashFileCompleteCallback)(HashFile *hf, void *user, int32_t result);

int HashFile_Create(HashFile **out);
int HashFile_Delete(HashFile **hf);  // closes a file still open
int HashFile_SetHashInterface(HashFile *hf, const HashInterface *hi);
int HashFile_SetPath(HashFile *hf, const char *path);  // copied up to 320 bytes
int HashFile_GetPath(HashFile *hf, char *out, int32_t capacity);
int HashFile_SetStartCallback(HashFile *hf, void *user, HashFileStartCallback function);
int HashFile_SetCompleteCallback(HashFile *hf, void *user, HashFileCompleteCallback function);
// Opens the file. A run already in progress: "Already running." and 1,
// nothing changed. An empty path or a file that does not open: the
// completion callback with 0, and 0.
int HashFile_Start(HashFile *hf);
// One step; 0 when no run is in progress.
int HashFile_Process(HashFile *hf);
// The finished digest as lower-case hex.
int HashFile_GetDigestString(HashFile *hf, char *out, int32_t size);
// The platform error of the last failed open or read; 0 when none.
int HashFile_GetErrorCode(HashFile *hf, uint32_t *code);
// Closes the file if open, resets the digest, empties the path.
int HashFile_Reset(HashFile *hf);
