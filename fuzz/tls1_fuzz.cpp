// Fuzzes the TLS client's record layer and handshake: after a ClientHello
// and a scripted ServerHello, the input arrives as records from the server,
// cut at a place the first byte picks. Nothing may crash, and no byte may
// reach the owner before a Finished verified.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "core/core.h"
#include "security/tls1.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    Core_Init(0);
    TLS1_ApplyOptions(NULL);
    TLS1_SetVersionMin(TLS1_VERSION10);
    return 0;
}

// ServerHello: 1.2, aes128-sha, no compression, an empty renegotiation_info.
static const uint8_t kServerHello[] = {
    0x16, 0x03, 0x03, 0x00, 0x33, 0x02, 0x00, 0x00, 0x2f, 0x03, 0x03, 0x11, 0x11, 0x11,
    0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
    0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
    0x11, 0x00, 0x00, 0x2f, 0x00, 0x00, 0x05, 0xff, 0x01, 0x00, 0x01, 0x00};

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 200000)
        return 0;
    TLS1 *tls = NULL;
    TLS1_Create(&tls);
    uint32_t alert = 0;
    TLS1_Start(tls, "www.example.test", &alert);
    int ok = size > 0 && (data[0] & 1) ? TLS1_Receive(tls, kServerHello, sizeof(kServerHello)) : 1;
    size_t cut = size > 1 ? data[0] % size : size;
    if (ok)
        ok = TLS1_Receive(tls, data, (int32_t)cut);
    if (ok)
        TLS1_Receive(tls, data + cut, (int32_t)(size - cut));
    int32_t plain = 0;
    TLS1_GetPlaintextLength(tls, &plain);
    if (plain != 0 && !TLS1_IsHandshakeComplete(tls))
        abort();
    uint8_t out[4096];
    int32_t count = 0;
    TLS1_TakeOutput(tls, out, sizeof(out), &count);
    TLS1_Delete(&tls);
    return 0;
}
