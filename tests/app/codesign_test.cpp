// Code signatures at the host's level: a signed skin archive still opens
// in the zip reader (and in unzip) and verifies from its file and from
// memory; "disablesecurity" switches the checks off only in an unsigned
// build, the same program signed by tools/publish/sign-file ignores it.
#include <gtest/gtest.h>

#include <string>

#include "archive/unzipper.h"
#include "support/codesign.h"
#include "support/interop_invoke.h"

namespace {

class SignedArchiveTest : public CodeSignTest {
   protected:
    SignedArchiveTest() : CodeSignTest("unzipper") {}
};

TEST_F(SignedArchiveTest, ASignedArchiveOpensAndVerifiesFromFileAndMemory) {
    std::string dir = CoreTest_TempDir("skin");
    std::string zip = dir + "/skin.zip", signedZip = dir + "/skin-signed.zip";
    ASSERT_EQ("", CodeSign_Run("/usr/bin/python3 -c \"import zipfile,sys\n"
                               "with zipfile.ZipFile(sys.argv[1],'w',zipfile.ZIP_DEFLATED) as z:\n"
                               " z.writestr('index.html','<p>skin</p>'*100)\n"
                               " z.writestr('certs/readme.txt','none')\" " +
                               zip));
    ASSERT_EQ("", CodeSign_SignFile(zip, signedZip, "signer", "--stamp build=17"));
    EXPECT_EQ(std::string::npos, CodeSign_Run("unzip -t " + signedZip).find("FAILED"));

    Unzipper *unzipper = nullptr;
    uint64_t count = 0;
    ASSERT_EQ(1, Unzipper_Create(&unzipper));
    ASSERT_EQ(1, Unzipper_OpenFile(unzipper, signedZip.c_str()));
    EXPECT_EQ(1, Unzipper_GetEntryCount(unzipper, &count));
    EXPECT_EQ(2u, count);
    EXPECT_EQ(1, Unzipper_LocateEntry(unzipper, "index.html"));
    Unzipper_Close(unzipper);
    std::string bytes = CoreTest_ReadFile(signedZip);
    ASSERT_EQ(1, Unzipper_OpenMemory(unzipper, bytes.data(), bytes.size()));
    EXPECT_EQ(1, Unzipper_GetEntryCount(unzipper, &count));
    EXPECT_EQ(2u, count);
    Unzipper_Close(unzipper);
    Unzipper_Delete(&unzipper);

    EXPECT_EQ(1, Authenticate_ZipFile(signedZip.c_str()));
    EXPECT_EQ(1, Authenticate_ZipMemory(bytes.data(), (uint32_t)bytes.size()));
    std::string plain = CoreTest_ReadFile(zip);
    testing::internal::CaptureStderr();
    EXPECT_EQ(0, Authenticate_ZipFile(zip.c_str()));
    EXPECT_EQ(0, Authenticate_ZipMemory(plain.data(), (uint32_t)plain.size()));
    std::string log = CodeSign_CaptureEnd();
    EXPECT_NE(std::string::npos, log.find("File validation (" + zip + ") failed"));
    EXPECT_NE(std::string::npos, log.find("Zip memory validation (0x"));
}

// The helper checks an unsigned file, directly and on a thread; its
// answers show whether the switch counted (switched off, the threaded check
// completes with 1 without a thread).
TEST_F(SignedArchiveTest, DisableSecurityCountsOnlyInAnUnsignedBuild) {
    std::string dir = CoreTest_TempDir("helper");
    std::string unsignedHelper = dir + "/helper", signedHelper = dir + "/helper-signed";
    std::string target = dir + "/unsigned.bin";
    CoreTest_WriteFile(target, "nobody signed this");
    ASSERT_EQ("", CodeSign_Run(std::string("cp " AUTH_HELPER " ") + unsignedHelper));
    ASSERT_EQ("", CodeSign_SignFile(unsignedHelper, signedHelper));
    struct Case {
        std::string Program;
        const char *Option;
        const char *Output;
        const char *Line;
        std::string AsyncLine;
    } cases[] = {
        {unsignedHelper, "--disablesecurity", "checks=0 library=1 async=1 threads=0",
         "Skipping library authentication", "Skipping authentication (1) (" + target + ")"},
        {unsignedHelper, "", "checks=1 library=0 async=0 threads=1", "Library validation (",
         "Library validation (" + target + ") failed"},
        {signedHelper, "--disablesecurity", "checks=1 library=0 async=0 threads=1",
         "Ignoring disablesecurity: this executable is signed",
         "Library validation (" + target + ") failed"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Program + " " + c.Option);
        std::string output = CodeSign_Run(c.Program + " " + target + " " + c.Option);
        EXPECT_NE(std::string::npos, output.find(c.Output)) << output;
        EXPECT_NE(std::string::npos, output.find(c.Line)) << output;
        EXPECT_NE(std::string::npos, output.find(c.AsyncLine)) << output;
    }
}

}  // namespace

// Page script's certificate-file check is the signature layer's once the
// host's services run: a leaf of the trusted CA passes, a file that is no
// certificate fails, and the check is never missing.
class ScriptCertificateTest : public CodeSignTest {
   protected:
    ScriptCertificateTest() : CodeSignTest("interop") {}
};

TEST_F(ScriptCertificateTest, AuthenticateX509AsksTheSignatureLayer) {
    std::string dir = CoreTest_TempDir("x509");
    CoreTest_WriteFile(dir + "/junk.der", "this is not DER at all");
    ASSERT_EQ(1, Interop_AddHostLibraries());
    char id[INTEROP_INSTANCEIDSIZE] = "";
    ASSERT_EQ(1, Interop_NewInstance("ORB.Platform", id, 0, nullptr, nullptr));
    struct {
        std::string Path;
        const char *Answer;
    } cases[] = {
        {CodeSign_Path("stored.der"), "{\"returnValue\":true}"},
        {dir + "/junk.der", "{\"returnValue\":false}"},
        {dir + "/missing.der", "{\"returnValue\":false}"},
    };
    testing::internal::CaptureStderr();
    for (const auto &c : cases) {
        int ok = 0;
        EXPECT_EQ(c.Answer,
                  InteropTest_Invoke(
                      id, "{\"method\":\"authenticateX509\",\"filename\":\"" + c.Path + "\"}", &ok))
            << c.Path;
        EXPECT_EQ(1, ok);
    }
    std::string log = CodeSign_CaptureEnd();
    EXPECT_EQ(std::string::npos, log.find("No certificate check installed")) << log;
    EXPECT_NE(std::string::npos,
              log.find("Ceritificate file validation (" + dir + "/junk.der) failed"))
        << log;
    Interop_ReleaseInstance(id);
    Interop_Shutdown();
}
