// credential.cpp - credential targets and the kinds that stand for pairs;
// the store itself is the OS half's (Platform_WriteCredential and
// Platform_ReadCredential).
#include "platform/credential.h"

#include <stdio.h>

#include "core/core.h"

// Expands a caller's kind into one or two concrete kinds, formats a target text for each and hands
// the targets to the store one by one. Writing visits each target and succeeds when at least one
// write did; reading stops at the first target that answers. Both directions share the same
// expansion and formatter, which is what lets a read find what a write stored.
int Platform_FormatCredentialTarget(uint32_t kind, const char *server, const char *realm,
                                    char *out) {
    CLASS_CHECK_POINTER(out);
    if (server == NULL)
        server = "";
    if (realm != NULL)
        snprintf(out, CREDENTIAL_TARGETSIZE, "uri=%s:%s:%04x", server, realm, (unsigned)kind);
    else
        snprintf(out, CREDENTIAL_TARGETSIZE, "uri=%s:%04x", server, (unsigned)kind);
    return 1;
}

// The kinds a caller's kind stands for, in the order they are tried.
static int32_t Credential_Kinds(uint32_t kind, uint32_t kinds[2]) {
    // A kind of 2 or more stands for itself, so a pair stored under kind 0 also answers a later
    // request for kind 3 alone.
    if (kind == 0 || kind == 1) {
        kinds[0] = kind == 0 ? 2 : 4;
        kinds[1] = kinds[0] + 1;
        return 2;
    }
    kinds[0] = kind;
    return 1;
}

int Platform_SetCredential(uint32_t kind, const char *server, const char *realm, const char *user,
                           const char *password) {
    uint32_t kinds[2];
    int32_t count = Credential_Kinds(kind, kinds);
    int stored = 0;
    for (int32_t i = 0; i < count; i++) {
        char target[CREDENTIAL_TARGETSIZE];
        Platform_FormatCredentialTarget(kinds[i], server, realm, target);
        // The loop goes on after a success, so a deletion reaches both kinds too.
        stored |= Platform_WriteCredential(target, user, password);
    }
    return stored;
}

int Platform_GetCredential(uint32_t kind, const char *server, const char *realm, char *user,
                           int32_t userCapacity, char *password, int32_t passwordCapacity) {
    uint32_t kinds[2];
    int32_t count = Credential_Kinds(kind, kinds);
    for (int32_t i = 0; i < count; i++) {
        char target[CREDENTIAL_TARGETSIZE];
        Platform_FormatCredentialTarget(kinds[i], server, realm, target);
        if (Platform_ReadCredential(target, user, userCapacity, password, passwordCapacity))
            return 1;
    }
    return 0;
}
