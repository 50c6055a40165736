// storagebackup.h - the storage type "backup": a local storage ("local")
// paired with a backup storage ("backup"). Reads prefer the backup's copy
// of a piece; a write preserves the local storage's current bytes of the
// request's pieces in the backup before they are overwritten, skipping
// pieces the backup already holds. The repository reads delta sources
// through one, so a source piece patched in place is still read in its old
// form.
//
// The backup child's Exists must answer before it returns (the file,
// piece-file and reference types do). A local read that fails because the
// file is locked ends the write with 964 (retried); other failures of the
// preservation are counted and skipped. After a write the request's buffer
// holds the local bytes.
//
// Threads: operations on I/O workers; the preservation's own completions
// on the main thread; the failure counters are atomic.
#pragma once

#include <stdint.h>

#include "repository/storage.h"

#define STORAGEBACKUP_MAGIC 0xa4bc075du

typedef struct StorageBackup StorageBackup;

extern const StorageType StorageBackupType;
