// NIST PKITS (python3-cryptography-vectors), sections 4.1 signatures, 4.2
// validity periods, 4.3 name chaining, 4.6 basic constraints and 4.7 key
// usage, walked at 2020-01-01 from the trust anchor in the store.
// Rows whose result here differs from the documented one name the rule:
//   dsa       - DSA keys are not decoded (RSA only);
//   names     - issuers are found by CN, O and OU compared byte for byte;
//   selfissued - a self-issued certificate found as its own issuer ends the
//               walk (its older key's certificate is never looked for);
//   crl       - revocation lists are not read.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "security/certfiles.h"
#include "security/testvectors.h"
#include "security/x509chain.h"

namespace {

// The expected result is not stored in a row: the test takes Documented as it stands when Rule is
// NULL and its opposite otherwise. Row 4.3.3 is documented true with rule "names", so a refusal is
// expected; row 4.7.4 is documented false with rule "crl", so acceptance is expected.
struct PkitsCase {
    const char *Test;
    const char *EndEntity;
    // The trust anchor is left out because the test puts it in the store. Row 4.6.5 lists the sub
    // CA next to the end entity first and the CA above it second.
    std::vector<const char *> Path;  // issuers, nearest first
    bool Documented;                 // the suite's answer
    // Any text here flips the expected result; which text it is matters only for the failure
    // message.
    const char *Rule;                // why ours differs, or NULL
};

// The names are file names in the suite's certs directory without .crt, so a misspelt one is
// reported by Decode as an empty file. When the chain code stops following one of the rules, its
// rows need NULL here, or they fail for agreeing with the suite.
const PkitsCase kCases[] = {
    {"4.1.1", "ValidCertificatePathTest1EE", {"GoodCACert"}, true, NULL},
    {"4.1.2", "InvalidCASignatureTest2EE", {"BadSignedCACert"}, false, NULL},
    {"4.1.3", "InvalidEESignatureTest3EE", {"GoodCACert"}, false, NULL},
    {"4.1.4", "ValidDSASignaturesTest4EE", {"DSACACert"}, true, "dsa"},
    {"4.1.6", "InvalidDSASignatureTest6EE", {"DSACACert"}, false, NULL},
    {"4.2.1", "InvalidCAnotBeforeDateTest1EE", {"BadnotBeforeDateCACert"}, false, NULL},
    {"4.2.2", "InvalidEEnotBeforeDateTest2EE", {"GoodCACert"}, false, NULL},
    {"4.2.3", "Validpre2000UTCnotBeforeDateTest3EE", {"GoodCACert"}, true, NULL},
    {"4.2.4", "ValidGeneralizedTimenotBeforeDateTest4EE", {"GoodCACert"}, true, NULL},
    {"4.2.5", "InvalidCAnotAfterDateTest5EE", {"BadnotAfterDateCACert"}, false, NULL},
    {"4.2.6", "InvalidEEnotAfterDateTest6EE", {"GoodCACert"}, false, NULL},
    {"4.2.7", "Invalidpre2000UTCEEnotAfterDateTest7EE", {"GoodCACert"}, false, NULL},
    {"4.2.8", "ValidGeneralizedTimenotAfterDateTest8EE", {"GoodCACert"}, true, NULL},
    {"4.3.1", "InvalidNameChainingTest1EE", {"GoodCACert"}, false, NULL},
    {"4.3.2", "InvalidNameChainingOrderTest2EE", {"NameOrderingCACert"}, false, NULL},
    {"4.3.3", "ValidNameChainingWhitespaceTest3EE", {"GoodCACert"}, true, "names"},
    {"4.3.4", "ValidNameChainingWhitespaceTest4EE", {"GoodCACert"}, true, "names"},
    {"4.3.5", "ValidNameChainingCapitalizationTest5EE", {"GoodCACert"}, true, "names"},
    {"4.3.6", "ValidNameUIDsTest6EE", {"UIDCACert"}, true, NULL},
    {"4.3.7",
     "ValidRFC3280MandatoryAttributeTypesTest7EE",
     {"RFC3280MandatoryAttributeTypesCACert"},
     true,
     NULL},
    {"4.3.8",
     "ValidRFC3280OptionalAttributeTypesTest8EE",
     {"RFC3280OptionalAttributeTypesCACert"},
     true,
     NULL},
    {"4.3.9", "ValidUTF8StringEncodedNamesTest9EE", {"UTF8StringEncodedNamesCACert"}, true, NULL},
    {"4.3.10",
     "ValidRolloverfromPrintableStringtoUTF8StringTest10EE",
     {"RolloverfromPrintableStringtoUTF8StringCACert"},
     true,
     NULL},
    {"4.3.11",
     "ValidUTF8StringCaseInsensitiveMatchTest11EE",
     {"UTF8StringCaseInsensitiveMatchCACert"},
     true,
     "names"},
    {"4.6.1",
     "InvalidMissingbasicConstraintsTest1EE",
     {"MissingbasicConstraintsCACert"},
     false,
     NULL},
    {"4.6.2", "InvalidcAFalseTest2EE", {"basicConstraintsCriticalcAFalseCACert"}, false, NULL},
    {"4.6.3", "InvalidcAFalseTest3EE", {"basicConstraintsNotCriticalcAFalseCACert"}, false, NULL},
    {"4.6.4",
     "ValidbasicConstraintsNotCriticalTest4EE",
     {"basicConstraintsNotCriticalCACert"},
     true,
     NULL},
    {"4.6.5",
     "InvalidpathLenConstraintTest5EE",
     {"pathLenConstraint0subCACert", "pathLenConstraint0CACert"},
     false,
     NULL},
    {"4.6.6",
     "InvalidpathLenConstraintTest6EE",
     {"pathLenConstraint0subCACert", "pathLenConstraint0CACert"},
     false,
     NULL},
    {"4.6.7", "ValidpathLenConstraintTest7EE", {"pathLenConstraint0CACert"}, true, NULL},
    {"4.6.8", "ValidpathLenConstraintTest8EE", {"pathLenConstraint0CACert"}, true, NULL},
    {"4.6.9",
     "InvalidpathLenConstraintTest9EE",
     {"pathLenConstraint6subsubCA00Cert", "pathLenConstraint6subCA0Cert",
      "pathLenConstraint6CACert"},
     false,
     NULL},
    {"4.6.10",
     "InvalidpathLenConstraintTest10EE",
     {"pathLenConstraint6subsubCA00Cert", "pathLenConstraint6subCA0Cert",
      "pathLenConstraint6CACert"},
     false,
     NULL},
    {"4.6.11",
     "InvalidpathLenConstraintTest11EE",
     {"pathLenConstraint6subsubsubCA11XCert", "pathLenConstraint6subsubCA11Cert",
      "pathLenConstraint6subCA1Cert", "pathLenConstraint6CACert"},
     false,
     NULL},
    {"4.6.12",
     "InvalidpathLenConstraintTest12EE",
     {"pathLenConstraint6subsubsubCA11XCert", "pathLenConstraint6subsubCA11Cert",
      "pathLenConstraint6subCA1Cert", "pathLenConstraint6CACert"},
     false,
     NULL},
    {"4.6.13",
     "ValidpathLenConstraintTest13EE",
     {"pathLenConstraint6subsubsubCA41XCert", "pathLenConstraint6subsubCA41Cert",
      "pathLenConstraint6subCA4Cert", "pathLenConstraint6CACert"},
     true,
     NULL},
    {"4.6.14",
     "ValidpathLenConstraintTest14EE",
     {"pathLenConstraint6subsubsubCA41XCert", "pathLenConstraint6subsubCA41Cert",
      "pathLenConstraint6subCA4Cert", "pathLenConstraint6CACert"},
     true,
     NULL},
    {"4.6.15",
     "ValidSelfIssuedpathLenConstraintTest15EE",
     {"pathLenConstraint0SelfIssuedCACert", "pathLenConstraint0CACert"},
     true,
     "selfissued"},
    {"4.6.16",
     "InvalidSelfIssuedpathLenConstraintTest16EE",
     {"pathLenConstraint0subCA2Cert", "pathLenConstraint0SelfIssuedCACert",
      "pathLenConstraint0CACert"},
     false,
     NULL},
    {"4.6.17",
     "ValidSelfIssuedpathLenConstraintTest17EE",
     {"pathLenConstraint1SelfIssuedsubCACert", "pathLenConstraint1subCACert",
      "pathLenConstraint1SelfIssuedCACert", "pathLenConstraint1CACert"},
     true,
     "selfissued"},
    {"4.7.1",
     "InvalidkeyUsageCriticalkeyCertSignFalseTest1EE",
     {"keyUsageCriticalkeyCertSignFalseCACert"},
     false,
     NULL},
    {"4.7.2",
     "InvalidkeyUsageNotCriticalkeyCertSignFalseTest2EE",
     {"keyUsageNotCriticalkeyCertSignFalseCACert"},
     false,
     NULL},
    {"4.7.3", "ValidkeyUsageNotCriticalTest3EE", {"keyUsageNotCriticalCACert"}, true, NULL},
    {"4.7.4",
     "InvalidkeyUsageCriticalcRLSignFalseTest4EE",
     {"keyUsageCriticalcRLSignFalseCACert"},
     false,
     "crl"},
    {"4.7.5",
     "InvalidkeyUsageNotCriticalcRLSignFalseTest5EE",
     {"keyUsageNotCriticalcRLSignFalseCACert"},
     false,
     "crl"},
};

// VectorDir() has to end in a slash, since the rest is appended to it directly; GoodCACert becomes
// x509/PKITS_data/certs/GoodCACert.crt below that directory.
std::string Path(const char *name) {
    return testvectors::VectorDir() + "x509/PKITS_data/certs/" + name + ".crt";
}

using PkitsTest = CertStoreTest;

// Decodes a suite certificate; DSA ones do not decode (NULL).
X509 *Decode(const char *name) {
    X509 *x509 = NULL;
    X509_Create(&x509);
    std::string der = CoreTest_ReadFile(Path(name));
    // Tells a file that could not be read from a certificate that is read but does not decode.
    // Both end in NULL, and without this check a lost file would pass for a refusal in the rows
    // that expect one.
    EXPECT_FALSE(der.empty()) << name;
    // The callers compare the result with NULL, so this relies on X509_Delete clearing the pointer
    // whose address it gets. On success the caller owns the certificate and has to delete it.
    if (!X509_DecodeBytes(x509, (const uint8_t *)der.data(), (int32_t)der.size()))
        X509_Delete(&x509);
    return x509;
}

}  // namespace

// Each row builds a chain object from its issuers, verifies the end entity against it and compares
// the answer with the one derived from the row. The anchor is trusted once, before the loop, and
// serves all rows.
TEST_F(PkitsTest, SectionsGiveTheDocumentedResults) {
    X509 *anchor = Decode("TrustAnchorRootCertificate");
    ASSERT_NE(nullptr, anchor);
    // The store has to keep its own hold on the anchor, because the local one is given up on the
    // next line while the verifications come later.
    CertStore_Trust(anchor);
    X509_Delete(&anchor);
    // Seconds since 1970: 50 years of 365 days plus 12 leap days are 18262 days, times 86400. A
    // fixed time keeps the validity rows from changing their result with the machine's clock.
    double time = 1577836800;  // 2020-01-01
    for (const PkitsCase &c : kCases) {
        SCOPED_TRACE(c.Test);
        X509Chain *chain = NULL;
        // A new chain for each row, so that an issuer added for one row cannot complete the path
        // of another.
        X509Chain_Create(&chain);
        X509Chain_SetTime(chain, time);
        for (const char *name : c.Path) {
            X509 *issuer = Decode(name);
            // DSACACert does not decode and is left out, so the walk finds no issuer in rows 4.1.4
            // and 4.1.6. That is why the first needs a rule while the second agrees with the
            // suite.
            if (issuer != NULL)
                X509Chain_Add(chain, issuer);
            // The chain must hold what it needs by now: the local certificate goes away here,
            // before X509Chain_Verify runs.
            if (issuer != NULL)
                X509_Delete(&issuer);
        }
        X509 *ee = Decode(c.EndEntity);
        // An end entity that does not decode counts as refused, and so does any answer other than
        // 1. A row that expects a refusal therefore does not show which check caused it.
        bool ours = ee != NULL && X509Chain_Verify(chain, ee) == 1;
        bool expected = c.Rule != NULL ? !c.Documented : c.Documented;
        EXPECT_EQ(expected, ours) << (c.Rule ? c.Rule : "");
        if (ee != NULL)
            X509_Delete(&ee);
        X509Chain_Delete(&chain);
    }
}
