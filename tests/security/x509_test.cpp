// Certificates against `openssl x509`: fields, refusals, host names against
// `-checkhost` plus the wildcard and address rows, and names with a NUL.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "security/certfiles.h"
#include "security/testvectors.h"
#include "security/x509.h"

using X509Test = SecurityTest;

namespace {

// Returns the decoder's answer, 1 or 0. The tests load several files into one object in turn, so a
// decode has to replace everything the one before it left.
int Load(X509 *x509, const char *name) {
    std::string der = CoreTest_ReadFile(CertFiles_Dir() + name);
    return X509_DecodeBytes(x509, (const uint8_t *)der.data(), (int32_t)der.size());
}

// The oneline name option makes openssl print names as "CN = value" with blanks around the sign,
// the form the field checks search for.
std::string OpensslText(const char *name) {
    return testvectors::Run("openssl x509 -inform DER -noout -text -nameopt oneline -in '" +
                            CertFiles_Dir() + name + "'");
}

}  // namespace

TEST_F(X509Test, FieldsEqualOpensslText) {
    for (const char *name : {"leaf.der", "root.der", "v1.der", "inter.der", "late.der"}) {
        SCOPED_TRACE(name);
        X509 *x509 = NULL;
        X509_Create(&x509);
        ASSERT_EQ(1, Load(x509, name));
        std::string text = OpensslText(name);
        // The field holds the encoded version, which counts from zero: an X.509 v3 certificate has
        // 2 and openssl prints 3. The blank after the number keeps "1" from matching the start of
        // a longer number.
        EXPECT_NE(std::string::npos,
                  text.find("Version: " + std::to_string(x509->Version + 1) + " "));
        EXPECT_NE(std::string::npos, text.find("CN = " + std::string(x509->Subject->CommonName)));
        EXPECT_NE(std::string::npos, text.find("O = " + std::string(x509->Subject->Organization)));
        // Serial and dates through openssl's own fields.
        std::string serial = testvectors::Run("openssl x509 -inform DER -noout -serial -in '" +
                                              CertFiles_Dir() + name + "'");
        // Sized from the number itself, so the hex has no padding in front and can equal openssl's
        // serial line exactly.
        std::vector<uint8_t> bytes(BigInt_NumBytes(x509->SerialNumber));
        int32_t written = 0;
        BigInt_ToBytes(x509->SerialNumber, bytes.data(), (int32_t)bytes.size(), &written);
        std::string hex = testvectors::ToHex(bytes);
        // openssl prints the serial in capitals.
        for (char &c : hex) c = (char)toupper(c);
        EXPECT_EQ("serial=" + hex + "\n", serial);
        // openssl prints "notAfter=" and a readable date; cut keeps the part after the sign and
        // date turns it into seconds since 1970 for a comparison of plain numbers.
        std::string end = testvectors::Run(
            "date -u -d \"$(openssl x509 -inform DER -noout "
            "-enddate -in '" +
            CertFiles_Dir() + name + "' | cut -d= -f2)\" +%s");
        EXPECT_EQ((long long)x509->NotAfter, atoll(end.c_str()));
        EXPECT_EQ(name == std::string("v1.der") ? 0u : 2u, x509->Version);
        X509_Delete(&x509);
    }
    X509 *leaf = NULL;
    X509_Create(&leaf);
    ASSERT_EQ(1, Load(leaf, "leaf.der"));
    ASSERT_EQ(3, leaf->DNSNameCount);
    EXPECT_STREQ("www.example.test", leaf->DNSNames[0]);
    EXPECT_STREQ("*.wild.example.test", leaf->DNSNames[1]);
    ASSERT_EQ(1, leaf->IPAddressCount);
    EXPECT_EQ(0, memcmp(leaf->IPAddresses[0], "\xc0\x00\x02\x07", 4));
    EXPECT_EQ(X509_EKU_SERVERAUTH, leaf->ExtKeyUsage);
    EXPECT_EQ(X509_KU_DIGITALSIGNATURE | X509_KU_KEYENCIPHERMENT, leaf->KeyUsage);
    EXPECT_EQ(0u, leaf->IsCA);
    X509 *inter = NULL;
    X509_Create(&inter);
    ASSERT_EQ(1, Load(inter, "inter.der"));
    EXPECT_EQ(1u, inter->IsCA);
    // A path length of 0 lets this intermediate issue end certificates but no further CA. The
    // sub-leaf row of the chain tests relies on that.
    EXPECT_EQ(0, inter->PathLength);
    EXPECT_STREQ("Issuing", inter->Subject->OrganizationalUnit);
    // The argument orders differ: X509_IsIssuedBy takes the issued certificate first,
    // X509_VerifyCertificate takes the issuer first. The first compares names, the second checks
    // the signature.
    EXPECT_EQ(1, X509_IsIssuedBy(leaf, inter));
    EXPECT_EQ(1, X509_VerifyCertificate(inter, leaf));
    // The leaf was signed with the intermediate's key, so checking it against its own key has to
    // fail.
    EXPECT_EQ(0, X509_VerifyCertificate(leaf, leaf));
    X509 *copy = NULL;
    X509_Create(&copy);
    // The destination comes first.
    ASSERT_EQ(1, X509_Copy(copy, leaf));
    EXPECT_EQ(1, X509_IsEqual(copy, leaf));
    EXPECT_EQ(0, X509_IsEqual(copy, inter));
    // The pair of issuer name and serial number identifies a certificate; the name passed is the
    // intermediate's subject, which equals the leaf's issuer.
    EXPECT_EQ(1, X509_IsIssuerAndSerial(leaf, inter->Subject, leaf->SerialNumber));
    X509_Delete(&copy);
    X509_Delete(&leaf);
    X509_Delete(&inter);
}

TEST_F(X509Test, RefusesWhatItCannotUse) {
    X509 *x509 = NULL;
    X509_Create(&x509);
    for (const char *name : {"pss.der", "ec.der", "mismatch.der", "nulcn.der", "nulsan.der"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(0, Load(x509, name));
        // A refused decode leaves the length at 0. As one object is used for the whole list, this
        // also shows that nothing remains from an earlier file.
        EXPECT_EQ(0, x509->EncodedLength);
    }
    // An unknown critical extension decodes and is flagged for the walk.
    ASSERT_EQ(1, Load(x509, "critical.der"));
    EXPECT_NE(0u, x509->Extensions & X509_EXT_UNKNOWNCRITICAL);
    // The MD5 signature decodes, but never verifies.
    X509 *inter = NULL;
    X509_Create(&inter);
    ASSERT_EQ(1, Load(inter, "inter.der"));
    ASSERT_EQ(1, Load(x509, "md5leaf.der"));
    // Decoding records which hash the signature uses, so the refusal comes from verification and
    // not from the decoder.
    EXPECT_EQ(&MD5Interface, x509->SignatureHash);
    EXPECT_EQ(0, X509_VerifyCertificate(inter, x509));
    // One changed signature byte.
    std::string der = CoreTest_ReadFile(CertFiles_Dir() + "leaf.der");
    // The signature is the last element of a certificate, so the fifth byte from the end lies
    // inside it. No tag or length changes, the decode still succeeds, and the verification alone
    // has to notice.
    der[der.size() - 5] ^= 1;
    ASSERT_EQ(1, X509_DecodeBytes(x509, (const uint8_t *)der.data(), (int32_t)der.size()));
    EXPECT_EQ(0, X509_VerifyCertificate(inter, x509));
    // The expired certificate's dates: UTCTime of 2000 and 2001.
    ASSERT_EQ(1, Load(x509, "expired.der"));
    // Midnight UTC on 1 January 2000, and one year of 366 days later for the end. UTCTime has
    // two-digit years, so "00" has to be read as 2000 and not 1900.
    EXPECT_EQ(946684800, x509->NotBefore);
    EXPECT_EQ(978307200, x509->NotAfter);
    X509_Delete(&inter);
    X509_Delete(&x509);
}

TEST_F(X509Test, ManyHostNamesDecodeAndMatchAsOpensslDoes) {
    // CDN certificates carry hundreds of names; 67 and 163 failed to decode
    // behind a table of 64. Names are bounded by the certificate's size and
    // a sanity count (X509_MAXNAMES): at the count it decodes, past it not.
    X509 *x509 = NULL;
    X509_Create(&x509);
    std::string dir = CoreTest_TempDir("names");
    // The first two rows are fixture files; the other two are generated below and sit exactly at
    // the limit and one past it.
    struct Row {
        std::string file;
        int32_t names;
        int ok;
    } rows[] = {
        {CertFiles_Dir() + "names67.der", 67, 1},
        {CertFiles_Dir() + "names163.der", 163, 1},
        {dir + "/bound.der", X509_MAXNAMES, 1},
        {dir + "/over.der", X509_MAXNAMES + 1, 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.file);
        // The path prefix tells the generated rows from the stored fixtures.
        if (row.file.compare(0, dir.size(), dir) == 0) {
            // Made here: thousands of names are no file to keep.
            std::string config =
                "[req]\ndistinguished_name=dn\nx509_extensions=ext\nprompt=no\n"
                "[dn]\nCN=h1.many.example.test\n[ext]\nsubjectAltName=DNS:h1.many.example.test";
            // Starts at 2 because the text above already lists h1, so the certificate gets exactly
            // row.names names.
            for (int i = 2; i <= row.names; i++)
                config += ",DNS:h" + std::to_string(i) + ".many.example.test";
            FILE *f = fopen((dir + "/req.cnf").c_str(), "wb");
            ASSERT_NE(nullptr, f);
            fputs((config + "\n").c_str(), f);
            fclose(f);
            testvectors::Run("openssl req -new -x509 -key '" + CertFiles_Dir() +
                             "leaf.key.pem' -config '" + dir +
                             "/req.cnf' -days 1 -outform DER -out '" + row.file + "' 2>&1");
        }
        std::string der = CoreTest_ReadFile(row.file);
        // Without this check a failed openssl run would leave nothing to decode, and the row past
        // the limit would pass for the wrong reason.
        ASSERT_FALSE(der.empty());
        EXPECT_EQ(row.ok, X509_DecodeBytes(x509, (const uint8_t *)der.data(), (int32_t)der.size()));
        if (!row.ok)
            continue;
        ASSERT_EQ(row.names, x509->DNSNameCount);
        // Covers both ends of the list, the two sides of entry 64 and a name that is missing. For
        // 67 names, h1, h2, h64, h65 and h67 have to match and h68 must not.
        for (int i : {1, 2, 64, 65, row.names, row.names + 1}) {
            std::string host = "h" + std::to_string(i) + ".many.example.test";
            std::string out = testvectors::Run("openssl x509 -inform DER -noout -in '" + row.file +
                                               "' -checkhost '" + host + "'");
            int expected = out.find("does match") != std::string::npos ? 1 : 0;
            // Checks openssl's answer against the known contents first, so a misread reply cannot
            // become the expected value for the line after it.
            EXPECT_EQ(i <= row.names ? 1 : 0, expected) << host;
            EXPECT_EQ(expected, X509_MatchesHostName(x509, host.c_str())) << host;
        }
        // The last entry sits at index names - 1, which shows that the order of the certificate is
        // kept.
        EXPECT_STREQ(("h" + std::to_string(row.names) + ".many.example.test").c_str(),
                     x509->DNSNames[row.names - 1]);
        // A copy holds names of its own: the source refused next keeps none.
        X509 *copy = NULL;
        X509_Create(&copy);
        ASSERT_EQ(1, X509_Copy(copy, x509));
        // Ten bytes are far too few for the certificate, so the decode fails. It has to empty the
        // name list of the earlier success as well, while the copy keeps matching.
        EXPECT_EQ(0, X509_DecodeBytes(x509, (const uint8_t *)der.data(), 10));
        EXPECT_EQ(0, x509->DNSNameCount);
        EXPECT_EQ(row.names, copy->DNSNameCount);
        EXPECT_EQ(1, X509_MatchesHostName(
                         copy, ("h" + std::to_string(row.names) + ".many.example.test").c_str()));
        X509_Delete(&copy);
    }
    X509_Delete(&x509);
}

TEST_F(X509Test, HostNamesMatchOpensslCheckhost) {
    // The rows hold no expected values; openssl supplies them. They cover letter case, a wildcard
    // against no, one and two labels, a suffix appended to a valid name, certificates that have
    // just a common name, and a common name that is no host name.
    struct Case {
        const char *Certificate;
        const char *Host;
    } cases[] = {
        {"leaf.der", "www.example.test"},      {"leaf.der", "WWW.Example.Test"},
        {"leaf.der", "leaf.example.test"},     {"leaf.der", "a.wild.example.test"},
        {"leaf.der", "wild.example.test"},     {"leaf.der", "a.b.wild.example.test"},
        {"leaf.der", "mixed.example.test"},    {"leaf.der", "example.test"},
        {"leaf.der", "www.example.test.evil"}, {"cnonly.der", "a.cn.example.test"},
        {"cnonly.der", "cn.example.test"},     {"root.der", "Fixture Root CA"},
    };
    X509 *x509 = NULL;
    X509_Create(&x509);
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.Certificate) + " " + c.Host);
        ASSERT_EQ(1, Load(x509, c.Certificate));
        std::string out =
            testvectors::Run("openssl x509 -inform DER -noout -in '" + CertFiles_Dir() +
                             c.Certificate + "' -checkhost '" + c.Host + "'");
        // The negative reply reads "does NOT match", so this search finds the positive one alone.
        int expected = out.find("does match") != std::string::npos ? 1 : 0;
        EXPECT_EQ(expected, X509_MatchesHostName(x509, c.Host));
    }
    // Rows of our own: addresses, wildcards that are too broad, empty names.
    ASSERT_EQ(1, Load(x509, "leaf.der"));
    // The certificate's address is the bytes c0 00 02 07, so the text has to be parsed before it
    // can match; one differing number is enough to refuse.
    EXPECT_EQ(1, X509_MatchesHostName(x509, "192.0.2.7"));
    EXPECT_EQ(0, X509_MatchesHostName(x509, "192.0.2.8"));
    EXPECT_EQ(0, X509_MatchesHostName(x509, ""));
    // The star needs a label to stand for, and here the part before the first dot is empty.
    EXPECT_EQ(0, X509_MatchesHostName(x509, ".wild.example.test"));
    x509->DNSNameCount = 0;
    strcpy(x509->DNSNames[0], "*.test");
    x509->DNSNameCount = 1;
    EXPECT_EQ(0, X509_MatchesHostName(x509, "example.test"));  // two labels after "*" needed
    // This name has the two labels after the star that "*.test" lacked, so it is not refused for
    // being too broad. It sets up the two address checks that follow.
    strcpy(x509->DNSNames[0], "*.2.7");
    EXPECT_EQ(1, X509_MatchesHostName(x509, "192.0.2.7"));  // through the iPAddress
    x509->IPAddressCount = 0;
    EXPECT_EQ(0, X509_MatchesHostName(x509, "192.0.2.7"));  // never through the wildcard
    X509_Delete(&x509);
}
