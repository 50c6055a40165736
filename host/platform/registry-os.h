// registry-os.h - what the registry store asks of the system side
// (host/linux): its hives, key folders walked one component at a time
// without following links, the writers' lock, whole ".values" reads,
// listings, removal and grants. Folders are descriptors; SYSFILE_NONE is
// none. Failures answer 0 with the Win32 code in *error and as the last
// error.
#pragma once

#include <stdint.h>

#include "platform/groupgrant.h"
#include "platform/safesave.h"

// The folder of a hive (registry.h tells which). create: make the hive's
// folders when missing. *owner: the uid that root gives what it creates
// there (~0: no change).
int RegistryOS_OpenHive(uint32_t registryClass, uint32_t view, int32_t create, int32_t *folder,
                        uint32_t *owner, uint32_t *error);
// The child key folder of that (encoded) name; create makes it (mode of
// the hive, then given to owner); *created (optional) tells whether it did.
int RegistryOS_OpenChild(int32_t folder, const char *name, int32_t create, uint32_t owner,
                         int32_t *child, int32_t *created, uint32_t *error);
int RegistryOS_CloseFolder(int32_t *folder);
// The whole ".values" of the folder, allocated (Memory_Alloc, heap) into
// *bytes (size + 1 bytes, freed by the caller); a missing file gives 1 with
// *exists 0 and *bytes NULL.
int RegistryOS_ReadValues(int32_t folder, uint8_t **bytes, uint32_t *size, int32_t *exists,
                          uint32_t *error);
// Replaces ".values" atomically with what write produces.
int RegistryOS_WriteValues(int32_t folder, uint32_t owner, SafeSaveWriteFunction write,
                           void *context, uint32_t *error);
// Takes (and waits for) the writers' lock of the folder.
int RegistryOS_Lock(int32_t folder, uint32_t owner, int32_t *lock, uint32_t *error);
int RegistryOS_Unlock(int32_t *lock);
// The first child key folder in listing order (256 bytes); 0 with 259
// when there is none.
int RegistryOS_FirstChild(int32_t folder, char *name, uint32_t *error);
// Removes the empty key folder of that name (its ".values", ".lock" and
// left temporary files with it); 145 when keys are still inside.
int RegistryOS_RemoveChild(int32_t folder, const char *name, uint32_t *error);
// Gives the folder and its files the grant (directories also as default).
int RegistryOS_Grant(int32_t folder, const PlatformSecurityDescriptor *descriptor, uint32_t *error);

// Test hook: hives below these folders instead of /var/lib/orb/registry
// and <home>/.config/orb/registry (NULL: the real ones).
void RegistryOS_SetHiveRoots(const char *machine, const char *user);
