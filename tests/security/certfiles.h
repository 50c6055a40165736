// certfiles.h - the certificate, key and PKCS #12 fixtures that
// tools/fixtures/gen_x509_fixtures.sh writes into tests/security/data/x509, and a
// fixture with the trusted store started and the system bundle empty.
#pragma once

#include <string>
#include <vector>

#include "security/auth.h"
#include "security/certstore.h"
#include "security/systemtrust.h"
#include "support/security_fixture.h"
#include "support/testfiles.h"

inline std::string CertFiles_Dir() {
    return HOST_SOURCE_DIR "/tests/security/data/x509/";
}

inline std::vector<uint8_t> CertFiles_Read(const std::string &name) {
    std::string s = CoreTest_ReadFile(CertFiles_Dir() + name);
    return std::vector<uint8_t>(s.begin(), s.end());
}

// Never the machine's own roots: a bundle that does not exist unless a
// test names one.
class CertStoreTest : public SecurityTest {
   protected:
    void SetUp() override {
        SecurityTest::SetUp();
        CertStore_Init();
        Platform_ReleaseSystemTrust();
        Platform_SetSystemTrustBundle((CertFiles_Dir() + "none.crt").c_str());
    }
    void TearDown() override {
        Authenticate_Deinit();  // checks on again for the next test
        CertStore_Deinit();
        SecurityTest::TearDown();
    }
};
