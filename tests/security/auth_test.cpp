// Certificate checks and the trust loaders of the skin's certificates: a
// folder's readable DER certificates join the store and what cannot be
// read is logged and skipped; a certificate file checks against the store.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "core/memstream.h"
#include "support/codesign.h"

namespace {

class TrustLoaderTest : public CodeSignTest {
   protected:
    TrustLoaderTest() { TrustTestCA = false; }
};

TEST_F(TrustLoaderTest, AFolderTrustsItsReadableCertificatesAndLogsTheRest) {
    std::string dir = CoreTest_TempDir("certs");
    CoreTest_WriteFile(dir + "/ca.der", CoreTest_ReadFile(CodeSign_Path("ca.der")));
    CoreTest_WriteFile(dir + "/rogue-ca.der", CoreTest_ReadFile(CodeSign_Path("rogue-ca.der")));
    CoreTest_WriteFile(dir + "/junk.der", "this is not DER at all");
    // Well-formed DER that is no certificate: it gets past the decoding that stops junk.der and
    // fails when the X509 is built. The two log lines expected below need both files.
    CoreTest_WriteFile(dir + "/sequence.der", std::string("\x30\x03\x02\x01\x01", 5));
    CoreTest_WriteFile(dir + "/empty.der", "");
    CoreTest_WriteFile(dir + "/ca.pem", CoreTest_ReadFile(CodeSign_Path("ca.pem")));  // not *.der
    // The name matches *.der but belongs to a directory, which must neither add to the count nor
    // fail the load.
    ASSERT_EQ(0, mkdir((dir + "/folder.der").c_str(), 0700));
    std::string stored = CodeSign_Path("stored.der");

    EXPECT_EQ(0, Authenticate_CertificateFile(stored.c_str()));  // nothing trusted yet
    int32_t before = CertStore_GetCount();
    testing::internal::CaptureStderr();
    EXPECT_EQ(1, Authenticate_TrustCertificateDirectory(dir.c_str()));
    std::string log = CodeSign_CaptureEnd();
    // Only ca.der and rogue-ca.der count. The difference is compared, so certificates already in
    // the store do not matter.
    EXPECT_EQ(before + 2, CertStore_GetCount());
    EXPECT_NE(std::string::npos, log.find("Invalid certificate (cannot decode ASN1)")) << log;
    EXPECT_NE(std::string::npos, log.find("Invalid certificate (cannot build X509)")) << log;
    EXPECT_NE(std::string::npos, log.find("Invalid size for certificate (0)")) << log;

    EXPECT_EQ(1, Authenticate_CertificateFile(stored.c_str()));
    // This passes because rogue-ca.der came with the folder; CertificateChecks loads ca.der alone
    // and expects 0 for the same file.
    EXPECT_EQ(1, Authenticate_CertificateFile(CodeSign_Path("rogue.der").c_str()));
    testing::internal::CaptureStderr();
    EXPECT_EQ(0, Authenticate_CertificateFile((dir + "/empty.der").c_str()));
    EXPECT_EQ(0, Authenticate_CertificateFile((dir + "/junk.der").c_str()));
    EXPECT_EQ(0, Authenticate_CertificateFile((dir + "/missing.der").c_str()));
    log = CodeSign_CaptureEnd();
    EXPECT_NE(std::string::npos, log.find("Invalid size for file [" + dir + "/empty.der] (0)"));
    EXPECT_NE(std::string::npos,
              log.find("Ceritificate file validation (" + dir + "/junk.der) failed"));
    EXPECT_NE(std::string::npos,
              log.find("Ceritificate file validation (" + dir + "/missing.der) failed"));
}

TEST_F(TrustLoaderTest, CertificateChecks) {
    std::string stored = CoreTest_ReadFile(CodeSign_Path("stored.der"));
    std::string ca = CoreTest_ReadFile(CodeSign_Path("ca.der"));
    EXPECT_EQ(0, Authenticate_Certificate(stored.data(), (uint32_t)stored.size()));
    EXPECT_EQ(0, Authenticate_Certificate(nullptr, 0));
    EXPECT_EQ(0, Authenticate_Certificate(stored.data(), 10));  // cut
    testing::internal::CaptureStderr();
    EXPECT_EQ(1, Authenticate_TrustCertificateFile(CodeSign_Path("ca.der").c_str()));
    // The return value is 1 for a missing file too, so only the log tells a failed load from a
    // good one.
    EXPECT_EQ(1, Authenticate_TrustCertificateFile(CodeSign_Path("missing.der").c_str()));
    EXPECT_NE(std::string::npos, CodeSign_CaptureEnd().find("Failed to load certificate ("));
    EXPECT_EQ(1, Authenticate_Certificate(stored.data(), (uint32_t)stored.size()));
    std::string server = CoreTest_ReadFile(CodeSign_Path("server.der"));
    EXPECT_EQ(1, Authenticate_Certificate(server.data(), (uint32_t)server.size()));
    std::string rogue = CoreTest_ReadFile(CodeSign_Path("rogue.der"));
    EXPECT_EQ(0, Authenticate_Certificate(rogue.data(), (uint32_t)rogue.size()));

    // A closed stream is left alone; an open one is read whole and closed.
    MemoryStream *memory = nullptr;
    Stream *stream = nullptr;
    MemoryStream_Create(&memory);
    MemoryStream_AttachBuffer(memory, ca.data(), (int32_t)ca.size(), (int32_t)ca.size());
    MemoryStream_GetStream(memory, &stream);
    // ca.der is already in the store here, so this also covers loading a certificate a second
    // time.
    EXPECT_EQ(1, Authenticate_TrustCertificateStream(stream));
    MemoryStream_Delete(&memory);

    // This comes last because with the checks off even rogue.der, refused above, returns 1. The
    // log line shows that the check was skipped and not passed.
    ASSERT_EQ(1, Authenticate_Disable());
    testing::internal::CaptureStderr();
    EXPECT_EQ(1, Authenticate_CertificateFile(CodeSign_Path("rogue.der").c_str()));
    EXPECT_NE(std::string::npos,
              CodeSign_CaptureEnd().find("Skipping certificate authentication ("));
}

}  // namespace
