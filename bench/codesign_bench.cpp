// Verifying code signatures of big files: Authenticate_Library of a signed
// PE (Authenticode) and of a file ending with the signature block, the
// files and the CA that signed them named by CODESIGN_BENCH_PE,
// CODESIGN_BENCH_BLOCK and CODESIGN_BENCH_CA (DER). bench/codesign-vs-peers.sh
// makes them and runs osslsigncode and openssl beside this.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "app/services.h"
#include "core/core.h"
#include "security/auth.h"
#include "security/certstore.h"
#include "security/systemtrust.h"
#include "security/x509.h"

namespace {

void Verify(benchmark::State &state, const char *variable) {
    const char *path = getenv(variable);
    if (path == nullptr) {
        state.SkipWithError("file not named");
        return;
    }
    for (auto _ : state)
        if (Authenticate_Library(path) != 1)
            state.SkipWithError("the signature does not verify");
}

void BM_VerifyAuthenticode(benchmark::State &state) {
    Verify(state, "CODESIGN_BENCH_PE");
}
void BM_VerifyBlock(benchmark::State &state) {
    Verify(state, "CODESIGN_BENCH_BLOCK");
}
BENCHMARK(BM_VerifyAuthenticode)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_VerifyBlock)->Unit(benchmark::kMillisecond)->Iterations(3);

// The signing CA joins the trusted store; the machine's roots stay out.
int TrustCA(void) {
    const char *path = getenv("CODESIGN_BENCH_CA");
    if (path == nullptr)
        return 0;
    FILE *f = fopen(path, "rb");
    if (f == nullptr)
        return 0;
    std::vector<uint8_t> der(65536);
    size_t size = fread(der.data(), 1, der.size(), f);
    fclose(f);
    X509 *x509 = nullptr;
    X509_Create(&x509);
    int answer = X509_DecodeBytes(x509, der.data(), (int32_t)size) && CertStore_Trust(x509);
    X509_Delete(&x509);
    Platform_SetSystemTrustBundle("/nonexistent/no-roots.crt");
    return answer;
}

}  // namespace

int main(int argc, char **argv) {
    if (!HostServices_Start(0, "certstore") || !TrustCA()) {
        fprintf(stderr, "codesign_bench: services or CODESIGN_BENCH_CA failed\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    HostServices_Stop();
    return 0;
}
