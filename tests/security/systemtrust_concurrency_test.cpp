// Eight threads asking the system verdict at once: the bundle is read once
// and every answer is the same.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "security/certfiles.h"

using SystemTrustConcurrencyTest = SecurityTest;

// Releases the loaded trust bundle, names a new one and lets eight threads verify certificates
// against it together. Each thread alternates between a chain that must pass and a self-signed
// certificate that must fail, and the load counter must have grown by exactly one.
TEST_F(SystemTrustConcurrencyTest, EightThreadsLoadTheBundleOnce) {
    const std::string dir = CertFiles_Dir();
    CertStore_Init();
    Platform_ReleaseSystemTrust();
    Platform_SetSystemTrustBundle((dir + "bundle.crt").c_str());
    const std::string good = CoreTest_ReadFile(dir + "inter.der");
    const std::string bad = CoreTest_ReadFile(dir + "selfsigned.der");
    int32_t before = Platform_GetSystemTrustLoadCount();
    std::atomic<int> ready{0}, wrong{0};
    // Threads count mismatches in an atomic, and the assertion waits until they are joined.
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++) {
        threads.emplace_back([&, t] {
            ready++;
            // Holds each thread until all eight have started, so their first calls compete for the
            // load.
            while (ready.load() < 8) {
            }
            for (int i = 0; i < 4; i++) {
                // Binds to one of the two strings without copying, which is what lets the address
                // comparison below tell them apart. Thread 0 begins with bad and thread 1 with
                // good.
                const std::string &der = (t + i) % 2 ? good : bad;
                uint32_t out = 0;
                int verdict = Platform_VerifyCertificateChain((const uint8_t *)der.data(),
                                                              (int32_t)der.size(), 1, &out);
                if (verdict != (&der == &good ? 1 : 0))
                    wrong++;
            }
        });
    }
    for (auto &thread : threads) thread.join();
    EXPECT_EQ(0, wrong.load());
    EXPECT_EQ(before + 1, Platform_GetSystemTrustLoadCount());
    CertStore_Deinit();
}
