// Verifying code signatures of big files: Authenticate_Library of a signed
// PE (Authenticode) and of a file ending with the signature block, the
// files and the CA that signed them named by CODESIGN_BENCH_PE,
// CODESIGN_BENCH_BLOCK and CODESIGN_BENCH_CA (DER). bench/codesign-vs-peers.sh
// makes them and runs osslsigncode and openssl beside this.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "app/services.h"
#include "core/core.h"
#include "benchtrust.h"
#include "security/auth.h"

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

}  // namespace

int main(int argc, char **argv) {
    if (!HostServices_Start(0, "certstore") || !Bench_TrustRoot(getenv("CODESIGN_BENCH_CA"))) {
        fprintf(stderr, "codesign_bench: services or CODESIGN_BENCH_CA failed\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    HostServices_Stop();
    return 0;
}
