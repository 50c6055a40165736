// Digest, cipher and RSA throughput. Digests and AES run on both paths
// (the CPU's SHA and AES instructions, and the portable code) so the
// script can set them beside OpenSSL's figures.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <string>
#include <vector>

#include "core/core.h"
#include "security/aes.h"
#include "security/hash.h"
#include "security/montgomery.h"
#include "security/rsa.h"
#include "security/sha1.h"
#include "security/sha2.h"

namespace {

// These switches are shared by the whole process, not held per instance. A benchmark that turns
// them off must turn them on again before it returns, or the benchmarks after it would run on the
// portable path.
void SetPath(int accelerated) {
    SHA1_SetAcceleration(accelerated);
    SHA256_SetAcceleration(accelerated);
    AES_SetAcceleration(accelerated);
}

// args: size, accelerated
void DigestBench(benchmark::State &state, const HashInterface *hi) {
    // The path is chosen before the instance is created, so creation and hashing run under the
    // same setting.
    SetPath((int)state.range(1));
    std::vector<uint8_t> data((size_t)state.range(0), 0x5a);
    void *instance = NULL;
    hi->Create(&instance);
    // Large enough for each digest used here: 16 bytes for MD5, 20 for SHA-1 and 32 for SHA-256.
    uint8_t digest[64];
    for (auto _ : state) {
        // Starting afresh makes every pass one complete message, so at 16 bytes the fixed cost of
        // finishing a digest weighs far more than at 16384.
        hi->Reset(instance);
        hi->Process(instance, data.data(), (int32_t)data.size());
        hi->Generate(instance);
        hi->GetDigest(instance, digest, sizeof(digest));
        benchmark::DoNotOptimize(digest);
    }
    hi->Delete(&instance);
    state.SetBytesProcessed((int64_t)state.iterations() * state.range(0));
    SetPath(1);
}

void BM_SHA1(benchmark::State &state) {
    DigestBench(state, &SHA1Interface);
}
void BM_SHA256(benchmark::State &state) {
    DigestBench(state, &SHA256Interface);
}
// SetPath has no switch for MD5, so the accelerated argument does not select between MD5 paths
// here.
void BM_MD5(benchmark::State &state) {
    DigestBench(state, &MD5Interface);
}

void BM_AES128CBC(benchmark::State &state) {
    SetPath((int)state.range(1));
    std::vector<uint8_t> data((size_t)state.range(0), 0x5a);
    void *aes = NULL;
    AES_Create(&aes);
    uint8_t key[16] = {1, 2, 3}, iv[16] = {0};
    AES_SetKey(aes, key, 16);
    for (auto _ : state) {
        // Encrypts in place, so each pass takes the previous pass's output as its input. The sizes
        // from ApplySizes are all multiples of the 16-byte AES block, which CBC without padding
        // needs.
        AES_EncryptIV(aes, iv, 16, data.data(), data.data(), (int32_t)data.size());
        benchmark::DoNotOptimize(data.data());
    }
    AES_Delete(&aes);
    state.SetBytesProcessed((int64_t)state.iterations() * state.range(0));
    SetPath(1);
}

// Gives eight rows per benchmark, the four accelerated sizes first. The order inside Args must
// stay size, then accelerated, because the benchmarks read them as range(0) and range(1).
void ApplySizes(benchmark::internal::Benchmark *b) {
    for (int accelerated : {1, 0})
        for (int size : {16, 1024, 8192, 16384}) b->Args({size, accelerated});
    b->ArgNames({"bytes", "accelerated"});
}

BENCHMARK(BM_SHA1)->Apply(ApplySizes);
BENCHMARK(BM_SHA256)->Apply(ApplySizes);
BENCHMARK(BM_MD5)->Apply(ApplySizes);
BENCHMARK(BM_AES128CBC)->Apply(ApplySizes);

// The 2048-bit test key of tests/security/data (public numbers and d), found
// through HOST_SOURCE_DIR or from the source tree as the working directory.
bool LoadKey(RSA *rsa) {
    const char *root = getenv("HOST_SOURCE_DIR");
    std::ifstream in(std::string(root ? root : ".") + "/tests/security/data/rsa_keys.txt");
    int bits;
    std::string n, e, d;
    // A row is a bit count and three hex numbers separated by white space. A file that cannot be
    // opened fails the first extraction, so the function returns false.
    while (in >> bits >> n >> e >> d) {
        if (bits != 2048)
            continue;
        // Turns hex text into bytes in the order written. An odd number of digits gets a leading
        // zero first, so "10001" becomes "010001" and then the bytes 01 00 01.
        auto set = [](BigInt *bi, std::string hex) {
            if (hex.size() % 2)
                hex = "0" + hex;
            std::vector<uint8_t> bytes(hex.size() / 2);
            for (size_t i = 0; i < bytes.size(); i++)
                bytes[i] = (uint8_t)std::stoi(hex.substr(2 * i, 2), nullptr, 16);
            BigInt_FromBytes(bi, bytes.data(), (int32_t)bytes.size());
        };
        set(rsa->Modulus, n);
        set(rsa->PublicExponent, e);
        set(rsa->PrivateExponent, d);
        return true;
    }
    return false;
}

// RsaBench places these 19 bytes ahead of the 32-byte digest, which gives the 51 bytes of info.
const uint8_t kSha256Info[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                               0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};

void RsaBench(benchmark::State &state, bool sign) {
    RSA *rsa = NULL;
    RSA_Create(&rsa);
    if (!LoadKey(rsa)) {
        state.SkipWithError("no key file");
        RSA_Delete(&rsa);
        return;
    }
    uint8_t digest[32];
    Hash_ComputeBuffer(&SHA256Interface, "bench", 5, digest, 32);
    // A signature is as long as the modulus, 256 bytes for a 2048-bit key, so sig has one byte to
    // spare.
    uint8_t info[51], sig[257];
    memcpy(info, kSha256Info, 19);
    memcpy(info + 19, digest, 32);
    int32_t written = 0;
    // Signed once outside the timed loop, so that verification has a signature to check and its
    // length in written.
    RSA_Sign(rsa, info, 51, sig, sizeof(sig), &written);
    for (auto _ : state) {
        // Signing is given the prefixed info, while verification takes the bare digest.
        if (sign)
            RSA_Sign(rsa, info, 51, sig, sizeof(sig), &written);
        else if (!RSA_VerifyDigest(rsa, digest, 32, sig, written))
            state.SkipWithError("verification failed");
    }
    // kIsRate divides the count by the elapsed time, which reports operations per second.
    state.counters["ops"] =
        benchmark::Counter((double)state.iterations(), benchmark::Counter::kIsRate);
    RSA_Delete(&rsa);
}

void BM_RSA2048Verify(benchmark::State &state) {
    RsaBench(state, false);
}
void BM_RSA2048Sign(benchmark::State &state) {
    RsaBench(state, true);
}
// The portable Montgomery row, as on a CPU without mulx/adx.
void BM_RSA2048VerifyPortable(benchmark::State &state) {
    // Switched off around the whole run, including the signature made during set-up, and back on
    // for later benchmarks.
    Montgomery_SetAcceleration(0);
    RsaBench(state, false);
    Montgomery_SetAcceleration(1);
}
BENCHMARK(BM_RSA2048Verify);
BENCHMARK(BM_RSA2048Sign);
BENCHMARK(BM_RSA2048VerifyPortable);

}  // namespace

int main(int argc, char **argv) {
    Core_Init(0);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    Core_Deinit();
    return 0;
}
