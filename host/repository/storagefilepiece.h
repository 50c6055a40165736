// storagefilepiece.h - the storage type "filePiece": a folder holding one
// file per piece, named by the piece's digest in lower-case hex followed by
// the piece extension, each the piece in its padded form (exactly the bytes
// the digest covers, piece-size of them).
//
// Settings, each required: "pieceExtension" ("." and 1 to 30 of
// [A-Za-z0-9_-]: a name must stay one plain file in the folder) and
// "systemBuffer" (false: unbuffered transfers where the buffer and the
// piece size are page-aligned), from the dictionary or the "storage."
// options; "path" from the dictionary.
//
// Threads: operations and transfer completions run on I/O workers; the
// type keeps nothing but its settings, so it takes no lock.
#pragma once

#include <stdint.h>

#include "platform/file.h"
#include "repository/storage.h"

#define STORAGEFILEPIECE_MAGIC 0xa9570f49u
#define STORAGEFILEPIECE_EXTENSIONSIZE 32
#define STORAGEFILEPIECE_PAGE 4096  // alignment of unbuffered transfers

typedef struct StorageFilePiece StorageFilePiece;

extern const StorageType StorageFilePieceType;

// 1 for "." followed by 1 to 30 of [A-Za-z0-9_-].
int StorageType_IsValidExtension(const char *extension);
