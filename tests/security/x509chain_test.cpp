// The trust walk against `openssl verify`: a table of chains with their
// purpose and time, the store's rules, and the system verdict over a
// fixture bundle.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/datetime.h"
#include "security/certfiles.h"
#include "security/testvectors.h"
#include "security/x509chain.h"

namespace {

// Owns the certificates its tests use. Cert decodes a file into a new object and records it in
// Objects, and TearDown deletes them all, so tests may pass the pointers around without freeing
// them. A chain that was given such pointers is deleted within the test, before they go.
class X509ChainTest : public CertStoreTest {
   protected:
    void TearDown() override {
        for (X509 *x : Objects) X509_Delete(&x);
        CertStoreTest::TearDown();
    }
    // A failed decode is reported but does not stop the test, and the object is recorded either
    // way so that it is still freed. Calling this twice with one name gives two separate objects.
    X509 *Cert(const std::string &name) {
        X509 *x509 = NULL;
        X509_Create(&x509);
        std::string der = CoreTest_ReadFile(CertFiles_Dir() + name + ".der");
        EXPECT_EQ(1, X509_DecodeBytes(x509, (const uint8_t *)der.data(), (int32_t)der.size()))
            << name;
        Objects.push_back(x509);
        return x509;
    }
    std::vector<X509 *> Objects;
};

// One row of the walk: the certificate to verify, the helpers offered without trust, and the
// purpose asked for. The names are fixture files without their extension, because openssl reads
// the helpers as .pem and the client reads them as .der.
struct ChainCase {
    const char *Leaf;
    std::vector<const char *> Untrusted;
    uint32_t Purpose;
    bool Expired;  // checked at the current time: "expired" verifies without a time
};

// Gives the verdict as "OK" or "fail", the two words the walk's result is turned into for the
// comparison. The fixture root is the CA file here, matching the one certificate the test puts in
// the store.
std::string OpensslVerify(const ChainCase &c, bool withTime) {
    std::string untrusted;
    for (const char *u : c.Untrusted)
        untrusted += std::string(" -untrusted '") + CertFiles_Dir() + u + ".pem'";
    std::string leaf = CertFiles_Dir() + c.Leaf + ".der";
    // openssl 3.0 has no code-signing purpose: the chain with any purpose,
    // and the leaf's extended key usage by its text.
    const char *purpose = c.Purpose == X509CHAIN_PURPOSE_TLSSERVER ? " -purpose sslserver" : "";
    // A leaf whose text lacks the usage fails here without running the verification. One that has
    // it still needs its chain checked below.
    if (c.Purpose == X509CHAIN_PURPOSE_CODESIGNING &&
        testvectors::Run("openssl x509 -inform DER -noout -ext extendedKeyUsage -in '" + leaf + "'")
                .find("Code Signing") == std::string::npos)
        return "fail";
    bool ok = false;
    // The leaf is converted to PEM on the way in. A pipeline's status is that of its last command,
    // so ok reflects openssl verify and not the conversion.
    testvectors::Run("openssl x509 -inform DER -in '" + leaf + "' | openssl verify -CAfile '" +
                         CertFiles_Dir() + "root.pem'" + untrusted + purpose +
                         (withTime ? "" : " -no_check_time") + " >/dev/null 2>&1",
                     &ok);
    return ok ? "OK" : "fail";
}

}  // namespace

TEST_F(X509ChainTest, WalkAgreesWithOpensslVerify) {
    const ChainCase cases[] = {
        {"leaf", {"inter"}, X509CHAIN_PURPOSE_TLSSERVER, false},
        {"leaf", {"inter"}, X509CHAIN_PURPOSE_ANY, false},
        {"leaf", {"inter"}, X509CHAIN_PURPOSE_CODESIGNING, false},  // wrong EKU
        {"code", {"inter"}, X509CHAIN_PURPOSE_CODESIGNING, false},
        {"code", {"inter"}, X509CHAIN_PURPOSE_TLSSERVER, false},
        {"leaf", {}, X509CHAIN_PURPOSE_TLSSERVER, false},  // intermediate missing
        {"notca-leaf", {"notca"}, X509CHAIN_PURPOSE_TLSSERVER, false},
        {"nokcs-leaf", {"nokcs"}, X509CHAIN_PURPOSE_TLSSERVER, false},
        {"sub-leaf", {"sub", "inter"}, X509CHAIN_PURPOSE_TLSSERVER, false},  // pathlen 0
        {"md5leaf", {"inter"}, X509CHAIN_PURPOSE_TLSSERVER, false},
        {"expired", {"inter"}, X509CHAIN_PURPOSE_TLSSERVER, true},
        {"critical", {"inter"}, X509CHAIN_PURPOSE_TLSSERVER, false},
        {"nokeyenc", {"inter"}, X509CHAIN_PURPOSE_TLSSERVER, false},
        {"selfsigned", {}, X509CHAIN_PURPOSE_TLSSERVER, false},
    };
    // Trusted once for the whole table. The helpers are added to a chain and not to the store, so
    // they cannot become anchors for a later row.
    CertStore_Trust(Cert("root"));
    for (const ChainCase &c : cases) {
        // Both runs use the same certificates. For "expired" the difference is the point: the
        // dates count in the first run and are left out in the second.
        for (bool withTime : {true, false}) {
            SCOPED_TRACE(std::string(c.Leaf) + " purpose " + std::to_string(c.Purpose) +
                         (withTime ? " now" : " no time"));
            std::string expected = OpensslVerify(c, withTime);
            // openssl asks a TLS server's key for digitalSignature too; the
            // RSA key exchange here needs keyEncipherment only.
            // MD5 signatures are refused here, whatever openssl's level allows.
            if (std::string(c.Leaf) == "nokeyenc" || std::string(c.Leaf) == "md5leaf")
                expected = "fail";
            // A new chain for each run, so that helpers, purpose and time of one row cannot affect
            // the next.
            X509Chain *chain = NULL;
            X509Chain_Create(&chain);
            for (const char *u : c.Untrusted) X509Chain_Add(chain, Cert(u));
            X509Chain_SetPurpose(chain, c.Purpose);
            // Zero switches the date check off, the counterpart of -no_check_time on openssl's
            // side.
            X509Chain_SetTime(chain, withTime ? Time_GetCurrent() : 0);
            EXPECT_EQ(expected, X509Chain_Verify(chain, Cert(c.Leaf)) ? "OK" : "fail");
            X509Chain_Delete(&chain);
        }
    }
}

TEST_F(X509ChainTest, StoreRules) {
    // None of these is added to the chain object, so the results below depend on the store and on
    // the certificate being verified.
    X509 *root = Cert("root"), *inter = Cert("inter"), *leaf = Cert("leaf");
    X509Chain *chain = NULL;
    X509Chain_Create(&chain);
    // Nothing stored: nothing trusted, not even the root.
    EXPECT_EQ(0, X509Chain_Verify(chain, root));
    EXPECT_EQ(1, CertStore_Trust(root));
    EXPECT_EQ(1, CertStore_Trust(root));  // twice: two records
    EXPECT_EQ(2, CertStore_GetCount());
    EXPECT_EQ(1, CertStore_IsTrusted(root));
    EXPECT_EQ(1, X509Chain_Verify(chain, root));
    EXPECT_EQ(1, X509Chain_Verify(chain, inter));  // issued by the stored root
    X509 *issuer = NULL;
    X509_Create(&issuer);
    // The match is written into the caller's object, which has to exist beforehand and is freed
    // here.
    EXPECT_EQ(1, CertStore_FindIssuer(inter, issuer));
    EXPECT_EQ(1, X509_IsEqual(issuer, root));
    // The condition is false, so the leaf is what gets looked up. Its issuer is the intermediate,
    // which is not stored yet, so nothing is found.
    EXPECT_EQ(0, CertStore_FindIssuer(root == NULL ? NULL : leaf, issuer));
    X509_Delete(&issuer);
    // A stored intermediate is an anchor of its own.
    CertStore_Trust(inter);
    // Succeeds without any helper in the chain: the walk needs one step, from the leaf to the
    // stored intermediate.
    EXPECT_EQ(1, X509Chain_Verify(chain, leaf));
    // Switched off, everything is trusted.
    Authenticate_Init();
    Authenticate_Disable();
    // Both certificates fail in the table test, one for lack of an anchor and one for its MD5
    // signature, so success here can come only from the switch.
    EXPECT_EQ(1, X509Chain_Verify(chain, Cert("selfsigned")));
    EXPECT_EQ(1, X509Chain_Verify(chain, Cert("md5leaf")));
    X509Chain_Delete(&chain);
}

TEST_F(X509ChainTest, MutualIssuersEndAfterOneVisitEach) {
    X509Chain *chain = NULL;
    X509Chain_Create(&chain);
    // Two certificates that name each other as issuer: a walk that did not remember its visits
    // would go from a to b and back without end. The leaf passed to the verification is decoded
    // separately, so it is not the same object as the copy in the chain.
    X509Chain_Add(chain, Cert("mutual-b"));
    X509Chain_Add(chain, Cert("mutual-a"));
    EXPECT_EQ(0, X509Chain_Verify(chain, Cert("mutual-a")));
    CertStore_Trust(Cert("mutual-b"));
    // The same chain now succeeds, because b is an anchor and the walk from a can stop there.
    EXPECT_EQ(1, X509Chain_Verify(chain, Cert("mutual-a")));
    X509Chain_Delete(&chain);
}

TEST_F(X509ChainTest, LoadFromASNEmptiesTheChainOnACorruptCertificate) {
    std::string a = CoreTest_ReadFile(CertFiles_Dir() + "leaf.der");
    std::string b = CoreTest_ReadFile(CertFiles_Dir() + "inter.der");
    // The intact round shows that the hand-built set is valid, so the failure in the second round
    // comes from the changed byte.
    for (bool corrupt : {false, true}) {
        // Offset 13 is the tag of the serial number: two SEQUENCE headers of 4 bytes and 5 bytes
        // of version come before it. Only the tag changes and the lengths still add up.
        std::string second = b;
        if (corrupt)
            second[13] = 0x05;  // the serial number becomes a NULL
        std::string contents = a + second;
        // 0x31 is the tag of a SET and 0x82 says that two length bytes follow, high byte first:
        // 1500 bytes would give 05 DC. This form fits contents of 256 to 65535 bytes, which two
        // certificates have.
        std::string set = "\x31\x82";
        set += (char)(contents.size() >> 8);
        set += (char)contents.size();
        set += contents;
        ASN *root = NULL;
        ASN_Create(&root);
        // Succeeds in both rounds, since the damaged certificate is still well-formed ASN.1. The
        // error appears when the chain decodes it as a certificate.
        ASSERT_EQ(1, ASN_Decode(root, (const uint8_t *)set.data(), (int32_t)set.size()));
        X509Chain *chain = NULL;
        X509Chain_Create(&chain);
        EXPECT_EQ(corrupt ? 0 : 1, X509Chain_LoadFromASN(chain, ASN_GetChild(root, 0)));
        // The first certificate is intact, so a loader that kept what it had would report 1. The
        // expected 0 shows that a failure leaves no partial chain.
        EXPECT_EQ(corrupt ? 0 : 2, X509Chain_GetCount(chain));
        X509Chain_Delete(&chain);
        ASN_Delete(&root);
    }
}

TEST_F(X509ChainTest, SystemBundleAgreesWithOpensslVerify) {
    // The old trust is released before the new path is set, so that the verdicts below rest on
    // bundle.crt. The test stores no certificate of its own, which leaves the bundle as the source
    // of trust.
    Platform_ReleaseSystemTrust();
    Platform_SetSystemTrustBundle((CertFiles_Dir() + "bundle.crt").c_str());
    struct Case {
        const char *Leaf;
        std::vector<const char *> Untrusted;
    } cases[] = {
        {"inter", {}}, {"leaf", {"inter"}}, {"v1-leaf", {}},           {"selfsigned", {}},
        {"leaf", {}},  {"root", {}},        {"notca-leaf", {"notca"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Leaf);
        std::string untrusted;
        for (const char *u : c.Untrusted)
            untrusted += std::string(" -untrusted '") + CertFiles_Dir() + u + ".pem'";
        bool ok = false;
        // openssl gets the same bundle and helpers and checks dates at the current time, so the
        // chain is given the current time too. Neither side is given a purpose.
        testvectors::Run("openssl verify -CAfile '" + CertFiles_Dir() + "bundle.crt'" + untrusted +
                             " '" + CertFiles_Dir() + c.Leaf + ".pem' >/dev/null 2>&1",
                         &ok);
        X509Chain *chain = NULL;
        X509Chain_Create(&chain);
        for (const char *u : c.Untrusted) X509Chain_Add(chain, Cert(u));
        X509Chain_SetTime(chain, Time_GetCurrent());
        EXPECT_EQ(ok ? 1 : 0, X509Chain_Verify(chain, Cert(c.Leaf)));
        X509Chain_Delete(&chain);
    }
    // The verdict itself: a bundle root's own certificate and its child.
    uint32_t out = 7;
    // This calls the platform function directly on the encoded bytes, without an X509Chain around
    // it.
    std::string inter = CoreTest_ReadFile(CertFiles_Dir() + "inter.der");
    EXPECT_EQ(1, Platform_VerifyCertificateChain((const uint8_t *)inter.data(),
                                                 (int32_t)inter.size(), 1, &out));
    // out started at 7, so reading 0 proves that the call wrote it.
    EXPECT_EQ(0u, out);
    // An empty SEQUENCE is valid ASN.1 but no certificate; the call itself then returns 0, apart
    // from anything reported through out.
    EXPECT_EQ(0, Platform_VerifyCertificateChain((const uint8_t *)"\x30\x00", 2, 1, &out));
}
