// credential-linux.cpp - the credential store in the kernel's user keyring,
// reached by the add_key and keyctl system calls: a "user" key per target
// whose payload is the user name, a NUL and the password. The keyring lives
// in memory only and ends with the user's last process.
#include <errno.h>
#include <linux/keyctl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "core/text.h"
#include "linux/platform-linux.h"
#include "platform/credential.h"

// Writes, deletes and reads one secret per target by raw system calls on the user keyring. Both
// public calls first probe for the keyring and then address the key by its target name; a write
// with a NULL user or password is a deletion. Writer and reader share the payload layout: the
// first NUL ends the user name and the rest is the password. The heap copy of a payload is wiped
// before it is freed.
#define CREDENTIAL_PAYLOADMAX 32767  // the largest "user" key payload
#define CREDENTIAL_ERROR_NOT_FOUND 1168

static long Credential_Keyctl(long operation, long a, long b, long c, long d) {
    return syscall(SYS_keyctl, operation, a, b, c, d);
}

// Containers often filter the keyring calls out: then there is no store,
// said once in the log.
static int Credential_HaveKeyring(void) {
    static int logged = 0;
    // The 1 asks the kernel to create the keyring when the user has none yet, so a first use is
    // not taken for a missing store.
    if (Credential_Keyctl(KEYCTL_GET_KEYRING_ID, KEY_SPEC_USER_KEYRING, 1, 0, 0) >= 0)
        return 1;
    int error = errno;
    if (!__atomic_exchange_n(&logged, 1, __ATOMIC_RELAXED))
        Debug_Printf("Credential store unavailable: no kernel user keyring [errno %d]\n", error);
    Platform_SetLastError(PLATFORM_ERROR_NOT_SUPPORTED);
    return 0;
}

// Answers the key's serial number, or a negative value with the last error set. Missing, revoked
// and expired keys all become 1168.
static long Credential_Find(const char *target) {
    long id =
        Credential_Keyctl(KEYCTL_SEARCH, KEY_SPEC_USER_KEYRING, (long)"user", (long)target, 0);
    if (id < 0)
        Platform_SetLastError(errno == ENOKEY || errno == EKEYREVOKED || errno == EKEYEXPIRED
                                  ? CREDENTIAL_ERROR_NOT_FOUND
                                  : PlatformLinux_ErrorFromErrno(errno, 0));
    return id;
}

int Platform_WriteCredential(const char *target, const char *user, const char *password) {
    CLASS_CHECK_POINTER(target);
    if (!Credential_HaveKeyring())
        return 0;
    if (user == NULL || password == NULL) {
        long id = Credential_Find(target);
        if (id < 0)
            return 0;
        // Invalidating removes the key itself; where that is refused, unlinking at least takes it
        // out of this keyring. The error reported is the one of the unlink.
        if (Credential_Keyctl(KEYCTL_INVALIDATE, id, 0, 0, 0) != 0 &&
            Credential_Keyctl(KEYCTL_UNLINK, id, KEY_SPEC_USER_KEYRING, 0, 0) != 0) {
            PlatformLinux_SetLastErrorFromErrno(errno);
            return 0;
        }
        return 1;
    }
    size_t userLength = strlen(user), passwordLength = strlen(password);
    // The separator counts too: a user of 5 bytes and a password of 32761 make 32767 and just fit.
    if (userLength + 1 + passwordLength > CREDENTIAL_PAYLOADMAX) {
        Platform_SetLastError(PLATFORM_ERROR_INVALID_PARAMETER);
        return 0;
    }
    size_t size = userLength + 1 + passwordLength;
    char *payload = (char *)MEMORY_ALLOC(size, MEMORY_HEAP);
    memcpy(payload, user, userLength + 1);
    memcpy(payload + userLength + 1, password, passwordLength);
    // Adding a "user" key whose description is already in the keyring updates its payload, so a
    // second write replaces the first.
    long id = syscall(SYS_add_key, "user", target, payload, size, KEY_SPEC_USER_KEYRING);
    // Saved here because the wipe, the free and the log may change errno.
    int error = errno;
    explicit_bzero(payload, size);
    MEMORY_FREE(payload, size, MEMORY_HEAP);
    if (id < 0) {
        Debug_Printf("Unable to store credential (%s) [errno %d]\n", target, error);
        PlatformLinux_SetLastErrorFromErrno(error);
        return 0;
    }
    return 1;
}

int Platform_ReadCredential(const char *target, char *user, int32_t userCapacity, char *password,
                            int32_t passwordCapacity) {
    CLASS_CHECK_POINTER(target);
    if (userCapacity <= 0 || passwordCapacity <= 0)
        return 0;
    CLASS_CHECK_POINTER(user);
    CLASS_CHECK_POINTER(password);
    user[0] = 0;
    password[0] = 0;
    if (!Credential_HaveKeyring())
        return 0;
    long id = Credential_Find(target);
    if (id < 0)
        return 0;
    char *payload = (char *)MEMORY_ALLOC(CREDENTIAL_PAYLOADMAX + 1, MEMORY_HEAP);
    // The kernel answers the full payload size even when it exceeds the buffer, hence the upper
    // bound in the next check.
    long size = Credential_Keyctl(KEYCTL_READ, id, (long)payload, CREDENTIAL_PAYLOADMAX, 0);
    int found = size >= 0 && size <= CREDENTIAL_PAYLOADMAX;
    if (!found) {
        PlatformLinux_SetLastErrorFromErrno(size < 0 ? errno : EINVAL);
    } else {
        payload[size] = 0;  // the allocation is zero-filled past it as well
        // For "bob", NUL, "pw" the size is 6 and userLength 3, so the password starts at offset 4.
        // Without a NUL, userLength equals size and the password stays empty.
        size_t userLength = strnlen(payload, (size_t)size);
        String_Copy(user, payload, userCapacity);
        if ((long)userLength < size)
            String_Copy(password, payload + userLength + 1, passwordCapacity);
    }
    explicit_bzero(payload, CREDENTIAL_PAYLOADMAX + 1);
    MEMORY_FREE(payload, CREDENTIAL_PAYLOADMAX + 1, MEMORY_HEAP);
    return found;
}
