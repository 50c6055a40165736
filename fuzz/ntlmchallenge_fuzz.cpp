// Fuzzes the NTLM challenge reader: offsets and lengths come from a server.
// Buffers taken must lie inside the received bytes, and an authenticate
// message built from any readable challenge must hold its own fields.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "core/core.h"
#include "net/ntlm.h"

static void Check(bool condition) {
    if (!condition)
        abort();
}

static void CheckInside(const NtlmChallenge *c, const uint8_t *p, int32_t size) {
    if (p == NULL)
        Check(size == 0);
    else
        Check(p >= c->Bytes && size > 0 && p + size <= c->Bytes + c->Length);
}

static uint32_t Get32(const uint8_t *p) {
    return p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    return Core_Init(0);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > NTLM_MAXCHALLENGE + 16)
        return 0;
    NtlmChallenge *challenge = NULL;
    if (!Ntlm_ReadChallenge(data, (int32_t)size, &challenge))
        return 0;
    CheckInside(challenge, challenge->TargetName, challenge->TargetNameSize);
    CheckInside(challenge, challenge->TargetInfo, challenge->TargetInfoSize);
    Ntlm_PrintChallenge(challenge);
    static const uint8_t client[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    NtlmAuthenticate *message = NULL;
    if (Ntlm_CreateAuthenticateEx(challenge, "user", "password", client, 0, &message)) {
        const uint8_t *m = message->Bytes;
        for (int field = 12; field <= 44; field += 8) {
            uint32_t length = m[field] | (uint32_t)m[field + 1] << 8;
            Check(Get32(m + field + 4) + length <= (uint32_t)message->Length);
        }
        Check(Get32(m + 56) == (uint32_t)message->Length);
        Ntlm_FreeAuthenticate(&message);
    }
    Ntlm_FreeChallenge(&challenge);
    return 0;
}
