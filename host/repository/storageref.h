// storageref.h - the storage type "ref": another storage that already
// exists elsewhere, named by its instance id ("id"), used through this one.
// Every operation goes to it unchanged; ticking is its owner's.
//
// Configure fails ("Invalid instance id %s") unless the id names a live
// Storage other than this one; the reference keeps it alive until the type
// is unbound.
#pragma once

#include "repository/storage.h"

#define STORAGEREF_MAGIC 0x5c08dbbfu

typedef struct StorageRef StorageRef;

extern const StorageType StorageRefType;
