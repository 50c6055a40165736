// Short digests one-shot against a reused object, and SHA-1 / SHA-256 on
// the compression paths without the SHA extensions. bench/sha-oneshot.sh
// and bench/sha-portable-vs-openssl.sh turn the figures into ratios.
#include <benchmark/benchmark.h>

#include <vector>

#include "core/core.h"
#include "security/hash.h"
#include "security/hmac.h"
#include "security/sha1.h"
#include "security/sha2.h"

namespace {

const uint8_t kKey[32] = {7, 1, 2, 3};

// The digest of range(0) bytes in one call.
void OneShotDigest(benchmark::State &state, const HashInterface *hi) {
    std::vector<uint8_t> data((size_t)state.range(0), 0x5a);
    uint8_t digest[HASH_MAXDIGESTSIZE];
    for (auto _ : state) {
        Hash_ComputeBuffer(hi, data.data(), (int32_t)data.size(), digest, sizeof digest);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * state.range(0));
}

void BM_SHA256OneShot(benchmark::State &state) {
    OneShotDigest(state, &SHA256Interface);
}

// A piece's check: SHA-1 of one whole piece (1 MiB in the published trees).
void BM_SHA1Piece(benchmark::State &state) {
    OneShotDigest(state, &SHA1Interface);
}
BENCHMARK(BM_SHA1Piece)->Arg(1 << 20);

// The digest of range(0) bytes through one Hash object, reset each time.
void ReusedDigest(benchmark::State &state, const HashInterface *hi) {
    std::vector<uint8_t> data((size_t)state.range(0), 0x5a);
    Hash *hash = NULL;
    Hash_Create(&hash);
    Hash_SetInterface(hash, hi);
    uint8_t digest[HASH_MAXDIGESTSIZE];
    for (auto _ : state) {
        Hash_Reset(hash);
        Hash_Process(hash, data.data(), (int32_t)data.size(), NULL);
        Hash_Generate(hash);
        Hash_GetDigest(hash, digest, sizeof(digest));
        benchmark::DoNotOptimize(digest);
    }
    Hash_Delete(&hash);
    state.SetBytesProcessed((int64_t)state.iterations() * state.range(0));
}

void BM_SHA256Reused(benchmark::State &state) {
    ReusedDigest(state, &SHA256Interface);
}

void BM_HMACSHA256OneShot(benchmark::State &state) {
    std::vector<uint8_t> data((size_t)state.range(0), 0x5a);
    uint8_t digest[32];
    for (auto _ : state) {
        HMAC_Compute(&SHA256Interface, data.data(), (int32_t)data.size(), kKey, sizeof(kKey),
                     digest, 32);
        benchmark::DoNotOptimize(digest);
    }
}

void BM_HMACSHA256Reused(benchmark::State &state) {
    std::vector<uint8_t> data((size_t)state.range(0), 0x5a);
    HMAC *hmac = NULL;
    HMAC_Create(&hmac);
    HMAC_SetInterface(hmac, &SHA256Interface);
    uint8_t digest[32];
    for (auto _ : state) {
        HMAC_SetInterface(hmac, &SHA256Interface);
        HMAC_AddKey(hmac, kKey, sizeof(kKey));
        HMAC_Process(hmac, data.data(), (int32_t)data.size());
        HMAC_Generate(hmac);
        HMAC_GetDigest(hmac, digest, 32);
        benchmark::DoNotOptimize(digest);
    }
    HMAC_Delete(&hmac);
}

BENCHMARK(BM_SHA256OneShot)->Arg(16)->Arg(16384);
BENCHMARK(BM_SHA256Reused)->Arg(16)->Arg(16384);
BENCHMARK(BM_HMACSHA256OneShot)->Arg(16);
BENCHMARK(BM_HMACSHA256Reused)->Arg(16);

// Without the SHA extensions: the best path the CPU has short of them.
void NoShaPath(benchmark::State &state, const HashInterface *hi) {
    int path = SECURITY_SHAPATH_SHANI - 1;
    while (!SHA1_SetPath(path)) path--;
    SHA256_SetPath(path);
    state.SetLabel(path == SECURITY_SHAPATH_AVX2 ? "avx2" : "portable");
    ReusedDigest(state, hi);
    SHA1_SetAcceleration(1);
    SHA256_SetAcceleration(1);
}

void BM_SHA1NoSha(benchmark::State &state) {
    NoShaPath(state, &SHA1Interface);
}
void BM_SHA256NoSha(benchmark::State &state) {
    NoShaPath(state, &SHA256Interface);
}
BENCHMARK(BM_SHA1NoSha)->Arg(16384);
BENCHMARK(BM_SHA256NoSha)->Arg(16384);

}  // namespace

int main(int argc, char **argv) {
    Core_Init(0);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    Core_Deinit();
    return 0;
}
