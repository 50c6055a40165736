// Decoding and verifying the three-certificate fixture chain (leaf,
// issuing CA, root in the store), one whole walk per iteration; compared
// with `openssl verify` by bench/x509-vs-openssl.sh.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <string>

#include "core/core.h"
#include "security/certstore.h"
#include "security/systemtrust.h"
#include "security/x509chain.h"

namespace {

// Loads three DER certificates through ReadFile, puts the root in the certificate store once, then
// times decoding the other two and verifying the leaf. The store is set up before the loop and
// shut down after it, while the certificates and the chain are created anew in each iteration.
std::string ReadFile(const std::string &name) {
    const char *root = getenv("HOST_SOURCE_DIR");
    std::ifstream in(std::string(root ? root : ".") + "/tests/security/data/x509/" + name,
                     std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void BM_ChainDecodeVerify(benchmark::State &state) {
    std::string root = ReadFile("root.der"), inter = ReadFile("inter.der"),
                leaf = ReadFile("leaf.der");
    CertStore_Init();
    // Points the system bundle at a path not expected to exist, so the fixture root is the anchor
    // that counts.
    Platform_SetSystemTrustBundle("/nonexistent");
    X509 *anchor = NULL;
    X509_Create(&anchor);
    X509_DecodeBytes(anchor, (const uint8_t *)root.data(), (int32_t)root.size());
    CertStore_Trust(anchor);
    X509_Delete(&anchor);
    for (auto _ : state) {
        X509 *a = NULL, *b = NULL;
        X509Chain *chain = NULL;
        X509_Create(&a);
        X509_Create(&b);
        X509Chain_Create(&chain);
        X509_DecodeBytes(a, (const uint8_t *)inter.data(), (int32_t)inter.size());
        X509_DecodeBytes(b, (const uint8_t *)leaf.data(), (int32_t)leaf.size());
        // Only the issuing CA is added to the chain; the leaf is handed to the verify call itself.
        X509Chain_Add(chain, a);
        X509Chain_SetPurpose(chain, X509CHAIN_PURPOSE_TLSSERVER);
        if (!X509Chain_Verify(chain, b))
            state.SkipWithError("chain did not verify");
        // The chain goes first, while the certificate added to it still exists.
        X509Chain_Delete(&chain);
        X509_Delete(&a);
        X509_Delete(&b);
    }
    // One item is one verified chain, so the item rate reads as chains per second.
    state.SetItemsProcessed(state.iterations());
    CertStore_Deinit();
}
BENCHMARK(BM_ChainDecodeVerify);

}  // namespace

int main(int argc, char **argv) {
    Core_Init(0);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    Core_Deinit();
    return 0;
}
