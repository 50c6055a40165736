// Fuzzes signed documents: the first byte picks a plain parse, a verified
// parse, or a verified parse with the checks switched off (so the chain and
// signature code runs on any certificate); the rest is the token. A
// verified document must also parse unverified, and every failure carries
// an error code.
#include <stdint.h>
#include <stdlib.h>

#include "core/core.h"
#include "core/dictionary.h"
#include "security/auth.h"
#include "security/certstore.h"
#include "security/jws.h"
#include "security/systemtrust.h"

static void Check(bool condition) {
    if (!condition)
        abort();
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    Core_Init(0);
    CertStore_Init();
    return Platform_SetSystemTrustBundle("/nonexistent/bundle.crt");
}

static int32_t Decode(const char *text, int32_t length, int32_t verify, int32_t *error) {
    JSON *json = NULL;
    Dictionary *root = NULL;
    Json_Create(&json);
    Dictionary_Create(&root);
    Json_SetDictionary(json, root);
    int32_t answer = JWS_Decode(json, text, length, verify);
    Json_GetError(json, error);
    Json_Delete(&json);
    Dictionary_Delete(&root);
    return answer;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || size > 65536)
        return 0;
    const char *text = (const char *)data + 1;
    int32_t length = (int32_t)size - 1, mode = data[0] % 3, error = 0;
    if (mode == 2) {
        Authenticate_Init();
        Authenticate_Disable();
    }
    int32_t verified = Decode(text, length, mode != 0, &error);
    if (mode == 2)
        Authenticate_Deinit();
    Check(verified ? error == 0 : error != 0);
    if (verified && mode != 0) {
        int32_t plain = 0;
        Check(Decode(text, length, 0, &plain) == 1);
    }
    return 0;
}
