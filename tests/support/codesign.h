// codesign.h - what the code-signature tests share: certificates made once
// per test program by tools/fixtures/gen_codesign_certs.sh (a trusted CA with its
// code-signing, server-only and plain leaves, an untrusted CA with its
// code-signing leaf), files signed with tools/publish/sign-file, the signature
// block taken apart for `openssl cms -verify`, and a fixture with the
// services up to the trusted store, the test CA trusted and no system
// roots.
#pragma once

#include <stdint.h>
#include <string.h>

#include <string>

#include "docs/signedfile.h"
#include "security/auth.h"
#include "security/certstore.h"
#include "security/systemtrust.h"
#include "support/core_fixture.h"
#include "support/testfiles.h"

// The output of a shell command (stderr too); "FAILED(n): ..." when it
// exits with n.
inline std::string CodeSign_Run(const std::string &command) {
    int status = 0;
    std::string output = CoreTest_RunCommand(command + " 2>&1", &status);
    if (status != 0)
        output = "FAILED(" + std::to_string(status) + "): " + output;
    return output;
}

struct CodeSignFiles {
    std::string Dir;
    std::string Error;
    bool Built = false;
};

inline CodeSignFiles &CodeSign_Files() {
    static CodeSignFiles files;
    if (files.Built)
        return files;
    files.Built = true;
    const char *root = getenv("HOST_TEST_TMP");
    files.Dir = std::string(root != nullptr && root[0] ? root : "/tmp/host-test") + "/" +
                program_invocation_short_name + "-codesign";
    CoreTest_RemoveAll(files.Dir);
    std::string out = CodeSign_Run("sh " HOST_SOURCE_DIR "/tools/fixtures/gen_codesign_certs.sh " +
                                   files.Dir + " && cd " + files.Dir +
                                   " && cat signer.pem ca.pem > chain.pem"
                                   " && cat server.pem ca.pem > server-chain.pem"
                                   " && cat rogue.pem rogue-ca.pem > rogue-chain.pem");
    if (out.find("FAILED") != std::string::npos)
        files.Error = out;
    return files;
}

inline std::string CodeSign_Path(const std::string &name) {
    return CodeSign_Files().Dir + "/" + name;
}

// tools/publish/sign-file with a leaf of the test certificates ("signer",
// "server", "rogue"); extra: more options ("--md sha1", "--stamp x").
inline std::string CodeSign_SignFile(const std::string &in, const std::string &out,
                                     const std::string &leaf = "signer",
                                     const std::string &extra = "") {
    std::string ca = leaf == "rogue" ? "rogue-ca" : "ca";
    return CodeSign_Run("/usr/bin/python3 " HOST_SOURCE_DIR "/tools/publish/sign-file --cert " +
                        CodeSign_Path(leaf + ".pem") + " --key " + CodeSign_Path(leaf + ".key") +
                        " --certfile " + CodeSign_Path(ca + ".pem") + " " + extra + " " + in + " " +
                        out);
}

// openssl's own verdict on a file's signature block ("CMS Verification
// successful" or its error), the block split by its footer.
inline std::string CodeSign_OpensslVerify(const std::string &path) {
    std::string bytes = CoreTest_ReadFile(path);
    if (bytes.size() < SIGNEDFILE_FOOTERSIZE ||
        bytes.compare(bytes.size() - 16, 8, SIGNEDFILE_TAG) != 0)
        return "no block";
    uint32_t block = 0, der = 0;
    memcpy(&block, bytes.data() + bytes.size() - 8, 4);
    memcpy(&der, bytes.data() + bytes.size() - 4, 4);
    if ((uint64_t)block + 16 > bytes.size() || der > block)
        return "bad footer";
    size_t start = bytes.size() - 16 - block;
    CoreTest_WriteFile(path + ".der", bytes.substr(start, der));
    CoreTest_WriteFile(path + ".content", bytes.substr(0, start));
    return CodeSign_Run("openssl cms -verify -binary -purpose any -inform DER -in " + path +
                        ".der -content " + path + ".content -CAfile " + CodeSign_Path("ca.pem") +
                        " -out /dev/null");
}

inline std::string CodeSign_CaptureEnd() {
    return testing::internal::GetCapturedStderr();
}

// Services up to the trusted store with the log on stderr; the test CA is
// trusted (unless TrustTestCA is cleared first), the machine's roots are
// not.
class CodeSignTest : public CoreTest {
   protected:
    explicit CodeSignTest(const char *upTo = "certstore")
        : CoreTest(DEBUG_CONSOLE | DEBUG_CMDLINE, upTo) {}
    bool TrustTestCA = true;
    void SetUp() override {
        CoreTest::SetUp();
        if (!CodeSign_Files().Error.empty())
            GTEST_SKIP() << CodeSign_Files().Error;
        Platform_ReleaseSystemTrust();
        Platform_SetSystemTrustBundle(CodeSign_Path("no-system-roots.crt").c_str());
        if (!TrustTestCA)
            return;
        std::string ca = CoreTest_ReadFile(CodeSign_Path("ca.der"));
        X509 *x509 = nullptr;
        X509_Create(&x509);
        ASSERT_EQ(1, X509_DecodeBytes(x509, (const uint8_t *)ca.data(), (int32_t)ca.size()));
        ASSERT_EQ(1, CertStore_Trust(x509));
        X509_Delete(&x509);
    }
    void TearDown() override {
        Platform_ReleaseSystemTrust();
        CoreTest::TearDown();
    }
};
