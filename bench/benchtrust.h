// benchtrust.h - a benchmark's own root in the trusted store, with the
// machine's roots kept out so only that root decides.
#pragma once

#include "benchfiles.h"
#include "security/certstore.h"
#include "security/systemtrust.h"
#include "security/x509.h"

// 1 once the DER certificate at path is trusted.
inline int Bench_TrustRoot(const char *path) {
    if (path == nullptr)
        return 0;
    std::string der = Bench_ReadFile(path);
    X509 *x509 = nullptr;
    X509_Create(&x509);
    int answer = !der.empty() &&
                 X509_DecodeBytes(x509, (const uint8_t *)der.data(), (int32_t)der.size()) &&
                 CertStore_Trust(x509);
    X509_Delete(&x509);
    Platform_SetSystemTrustBundle("/nonexistent/no-roots.crt");
    return answer;
}
