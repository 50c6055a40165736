// Modular exponentiation on several threads at once, each with its own
// modulus of one common length: the per-thread Montgomery values never mix.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "security/bigint.h"
#include "security/testvectors.h"
#include "support/security_fixture.h"

using BigIntConcurrencyTest = SecurityTest;

namespace {

// The caller owns the result and must hand it to BigInt_Delete.
BigInt *FromHex(const std::string &hex) {
    BigInt *bi = NULL;
    BigInt_Create(&bi);
    auto bytes = testvectors::Hex(hex);
    BigInt_FromBytes(bi, bytes.data(), (int32_t)bytes.size());
    return bi;
}

// Only the bytes reported as written become text, and the sign is left out, so this suits the
// non-negative results compared here.
std::string ToText(BigInt *bi) {
    std::vector<uint8_t> bytes(BigInt_NumBytes(bi));
    int32_t written = 0;
    BigInt_ToBytes(bi, bytes.data(), (int32_t)bytes.size(), &written);
    return testvectors::ToHex(bytes.data(), (size_t)written);
}

}  // namespace

TEST_F(BigIntConcurrencyTest, ThreadsWithTheirOwnModuliGetTheirOwnResults) {
    const int kThreads = 4, kRounds = 40;
    std::vector<std::string> moduli, want(kThreads);
    // The leading d sets the top bit, so the moduli share one length while their middle digits
    // differ: k = 0 gives d11...17 and k = 3 gives d44...47.
    for (int k = 0; k < kThreads; k++)
        moduli.push_back("d" + std::string(254, (char)('1' + k)) + "7");  // 1024 bits, odd
    BigInt *base = FromHex("0123456789abcdef"), *e = FromHex("010001");
    // The expected results are computed on this thread before the others start; afterwards want is
    // only read.
    for (int k = 0; k < kThreads; k++) {
        BigInt *m = FromHex(moduli[k]), *r = NULL;
        BigInt_Create(&r);
        BigInt_ModExp(r, base, e, m);
        want[k] = ToText(r);
        BigInt_Delete(&r);
        BigInt_Delete(&m);
    }
    // Sized in full up front, so each thread writes just its own element and no lock is needed.
    std::vector<int> mismatches(kThreads, 0);
    std::vector<std::thread> threads;
    for (int k = 0; k < kThreads; k++) {
        // k is captured by value because the loop goes on changing it; the rest is captured by
        // reference and outlives the threads, which are joined below.
        threads.emplace_back([&, k] {
            BigInt *m = FromHex(moduli[k]), *b = FromHex("0123456789abcdef"),
                   *x = FromHex("010001"), *r = NULL;
            BigInt_Create(&r);
            for (int i = 0; i < kRounds; i++) {
                BigInt_ModExp(r, b, x, m);
                mismatches[k] += ToText(r) != want[k];
            }
            BigInt_Delete(&r);
            BigInt_Delete(&m);
            BigInt_Delete(&b);
            BigInt_Delete(&x);
        });
    }
    for (auto &t : threads) t.join();
    for (int k = 0; k < kThreads; k++) EXPECT_EQ(0, mismatches[k]) << "thread " << k;
    BigInt_Delete(&base);
    BigInt_Delete(&e);
}
