// credential.h - user names and passwords remembered per server, realm and
// authentication kind, for the HTTP client and the workflow's credential
// functions.
//
// Kept in the kernel's user keyring (a "user" key named by the target text,
// its payload the user name, a NUL and the password): never on disk, gone
// with the user's last process. Without a usable keyring every operation
// answers 0 (logged once); nothing falls back to a file.
// Threads: any; the keyring does its own locking.
#pragma once

#include <stdint.h>

#define CREDENTIAL_TARGETSIZE 320

// "uri=<server>[:<realm>]:<kind as %04x>"; always 1 (cut to fit).
int Platform_FormatCredentialTarget(uint32_t kind, const char *server, const char *realm,
                                    char *out);
// Stores the pair, or deletes it when user or password is NULL. Kind 0
// stands for kinds 2 and 3, kind 1 for 4 and 5: 1 when either succeeded.
int Platform_SetCredential(uint32_t kind, const char *server, const char *realm, const char *user,
                           const char *password);
// The first kind found of those the kind stands for (2 before 3, 4 before 5).
int Platform_GetCredential(uint32_t kind, const char *server, const char *realm, char *user,
                           int32_t userCapacity, char *password, int32_t passwordCapacity);
// One target: store (NULL user or password: delete) and read. Outputs are
// cleared first and cut to their capacity; a capacity of 0 or less answers 0.
int Platform_WriteCredential(const char *target, const char *user, const char *password);
int Platform_ReadCredential(const char *target, char *user, int32_t userCapacity, char *password,
                            int32_t passwordCapacity);
