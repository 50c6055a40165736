// PKCS #12 files made by openssl: the classic form opens (twice, from the
// same bytes), signs exactly as `openssl pkeyutl -sign`, and every other
// form, a wrong password or a damaged file fails with its log line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "security/certstore.h"
#include "security/pkcs12.h"
#include "security/certfiles.h"
#include "security/testvectors.h"

namespace {

class PKCS12Test : public SecurityTest {
   protected:
    // Opens the bytes; the log of the attempt lands in Log.
    int Open(PKCS12 *p12, const std::string &bytes, const char *password) {
        ASN *root = NULL;
        ASN_Create(&root);
        testing::internal::CaptureStderr();
        int ok = ASN_Decode(root, (const uint8_t *)bytes.data(), (int32_t)bytes.size()) &&
                 PKCS12_Open(p12, root, password);
        Log = testing::internal::GetCapturedStderr();
        ASN_Delete(&root);
        return ok;
    }
    std::string Log;
};

}  // namespace

TEST_F(PKCS12Test, OpensTheClassicFormAndSignsAsOpensslDoes) {
    std::string dir = CoreTest_TempDir("p12");
    std::string bytes = CoreTest_ReadFile(CertFiles_Dir() + "client-legacy.p12");
    const std::string original = bytes;
    PKCS12 *p12 = NULL;
    PKCS12_Create(&p12);
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        ASSERT_EQ(1, Open(p12, bytes, "secret")) << Log;
        EXPECT_EQ(original, bytes);  // decrypted in private copies only
        EXPECT_EQ(2, X509Chain_GetCount(p12->Certificates));
    }
    X509 *client = NULL;
    ASSERT_EQ(1, PKCS12_GetCertificate(p12, &client));
    EXPECT_STREQ("Fixture Client", client->Subject->CommonName);
    X509 *issuer = NULL;
    X509_Create(&issuer);
    ASSERT_EQ(1, PKCS12_FindIssuer(p12, client, issuer));
    EXPECT_STREQ("Fixture Issuing CA", issuer->Subject->CommonName);
    EXPECT_EQ(1, X509_VerifyCertificate(issuer, client));
    X509_Delete(&issuer);
    EXPECT_EQ(1, BigInt_Equals(p12->PrivateKey->Modulus, client->PublicKey->Modulus));

    // The bytes as given, signed: equal to openssl's signature.
    std::vector<uint8_t> data(36);
    for (size_t i = 0; i < data.size(); i++) data[i] = (uint8_t)(i * 7 + 1);
    testvectors::WriteFile(dir + "/data", data.data(), data.size());
    std::vector<uint8_t> signature(257);
    int32_t written = 0;
    ASSERT_EQ(1,
              PKCS12_Sign(p12, data.data(), (int32_t)data.size(), signature.data(), 257, &written));
    ASSERT_EQ(256, written);
    std::string theirs =
        testvectors::Run("openssl pkeyutl -sign -pkeyopt rsa_padding_mode:pkcs1 -inkey '" +
                         CertFiles_Dir() + "client.key.pem' -in '" + dir + "/data'");
    EXPECT_EQ(theirs, std::string(signature.begin(), signature.begin() + 256));

    // A 40-character password opens.
    ASSERT_EQ(1, Open(p12, CoreTest_ReadFile(CertFiles_Dir() + "client-longpw.p12"),
                      "0123456789abcdefghijABCDEFGHIJ0123456789"))
        << Log;
    PKCS12_Delete(&p12);
}

TEST_F(PKCS12Test, RefusalsLogTheirLine) {
    struct Case {
        const char *File;
        const char *Password;
        const char *Line;
    } cases[] = {
        {"client-legacy.p12", "wrong", "PKCS12 failed verification\n"},
        {"client-legacy.p12", NULL, "PKCS12 failed verification\n"},
        {"client-aes.p12", "secret", "PKCS12 failed verification\n"},  // SHA-256 MAC
        {"client-3des.p12", "secret",
         "PKCS12 must use PBE-SHA1-RC4-128 (1.2.840.113549.1.12.1.3)\n"},
        {"client-rc2.p12", "secret",
         "PKCS12 must use PBE-SHA1-RC4-128 (1.2.840.113549.1.12.1.6)\n"},
        // Its EC certificate fails before the key is reached.
        {"client-ec.p12", "secret", "PKCS12 unable to find certificate in store\n"},
    };
    PKCS12 *p12 = NULL;
    PKCS12_Create(&p12);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.File);
        EXPECT_EQ(0, Open(p12, CoreTest_ReadFile(CertFiles_Dir() + c.File), c.Password));
        EXPECT_NE(std::string::npos, Log.find(c.Line)) << Log;
        EXPECT_EQ(0, X509Chain_GetCount(p12->Certificates));
        EXPECT_EQ(0, RSA_IsPrivate(p12->PrivateKey));
    }
    // Version 1 instead of 3 (the INTEGER right after the outer header).
    std::string bytes = CoreTest_ReadFile(CertFiles_Dir() + "client-legacy.p12");
    size_t at = bytes.find(std::string("\x02\x01\x03", 3));
    ASSERT_LT(at, 8u);
    bytes[at + 2] = 1;
    EXPECT_EQ(0, Open(p12, bytes, "secret"));
    EXPECT_NE(std::string::npos, Log.find("PKCS12 must be version 3 (1)\n")) << Log;
    // A changed byte of the encrypted contents fails the MAC.
    bytes = CoreTest_ReadFile(CertFiles_Dir() + "client-legacy.p12");
    bytes[bytes.size() / 2] ^= 1;
    EXPECT_EQ(0, Open(p12, bytes, "secret"));
    PKCS12_Delete(&p12);
}

TEST_F(PKCS12Test, RefusesThePublicSuiteFiles) {
    // python3-cryptography-vectors: modern forms, all refused without a crash.
    std::string dir = testvectors::VectorDir() + "pkcs12/";
    PKCS12 *p12 = NULL;
    PKCS12_Create(&p12);
    int files = 0;
    for (const char *name : {"cert-aes256cbc-no-key.p12", "cert-key-aes256cbc.p12",
                             "cert-rc2-key-3des.p12", "no-password.p12", "name-all-pwd.p12"}) {
        SCOPED_TRACE(name);
        std::string bytes = CoreTest_ReadFile(dir + name);
        if (bytes.empty())
            continue;
        files++;
        EXPECT_EQ(0, Open(p12, bytes, "cryptography"));
    }
    EXPECT_GT(files, 0);
    PKCS12_Delete(&p12);
}
