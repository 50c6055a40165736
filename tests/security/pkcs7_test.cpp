// Authenticode: mingw PE32 and PE32+ programs signed by osslsigncode with
// the test certificates verify (also with a text stamped into the
// certificate table), and every broken or forged form fails at its own
// step, the peer refusing the same files where it can tell: a changed
// section byte, MD5, a missing signer, a digest of the wrong size (20 bytes
// for SHA-256, 2,048 bytes), a SpcIndirectDataContent swapped under kept
// signed attributes, messageDigest values planted outside the signed
// attributes, a server-only leaf and an untrusted CA.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "docs/pefile.h"
#include "security/codesign.h"
#include "security/pkcs7.h"
#include "support/codesign.h"
#include "support/exefiles.h"

namespace {

const char *const Arches[] = {"i686", "x86_64"};

struct PEFiles {
    std::string Error;
    bool Built = false;
};

// Per layout: the plain program; signed with SHA-1, SHA-256 and MD5 by
// the code-signing leaf; with SHA-256 by the server-only and the untrusted
// leaves; stamped; and each forged form of tools/fixtures/edit_authenticode.py.
const char *const Forms[] = {"swap-digest", "plant-content", "plant-algorithms",
                             "long-digest", "short-digest",  "drop-signer"};

PEFiles &BuildPEFiles() {
    static PEFiles files;
    if (files.Built)
        return files;
    files.Built = true;
    if (CodeSign_Run("command -v i686-w64-mingw32-gcc x86_64-w64-mingw32-gcc osslsigncode")
            .find("FAILED") != std::string::npos) {
        files.Error = "mingw-w64 or osslsigncode missing (scripts/packages.txt)";
        return files;
    }
    if (!CodeSign_Files().Error.empty()) {
        files.Error = CodeSign_Files().Error;
        return files;
    }
    std::string dir = CodeSign_Files().Dir, out;
    CoreTest_WriteFile(dir + "/main.c", "int main(void) { return 0; }\n");
    for (const char *arch : Arches) {
        std::string a = arch, cd = "cd " + dir + " && ";
        out += CodeSign_Run(cd + a + "-w64-mingw32-gcc -O1 -s main.c -o " + a + ".exe");
        struct Signing {
            const char *Name, *Digest, *Chain, *Key;
        } signings[] = {
            {"sha1", "sha1", "chain.pem", "signer.key"},
            {"sha256", "sha256", "chain.pem", "signer.key"},
            {"md5", "md5", "chain.pem", "signer.key"},
            {"server", "sha256", "server-chain.pem", "server.key"},
            {"rogue", "sha256", "rogue-chain.pem", "rogue.key"},
        };
        for (const Signing &s : signings)
            out += CodeSign_Run(cd + "osslsigncode sign -h " + s.Digest + " -certs " + s.Chain +
                                " -key " + s.Key + " -in " + a + ".exe -out " + a + "-" + s.Name +
                                ".exe");
        out += CodeSign_Run(
            cd + "/usr/bin/python3 " HOST_SOURCE_DIR "/tools/publish/stamp_datastore.py " + a +
            "-sha256.exe " + a + "-stamped.exe 'channel=beta'");
        for (const char *form : Forms)
            out += CodeSign_Run(
                cd + "/usr/bin/python3 " HOST_SOURCE_DIR "/tools/fixtures/edit_authenticode.py " +
                a + "-sha256.exe " + a + "-" + form + ".exe " + form);
    }
    if (out.find("FAILED") != std::string::npos)
        files.Error = out;
    return files;
}

class AuthenticodeTest : public CodeSignTest {
   protected:
    void SetUp() override {
        CodeSignTest::SetUp();
        if (IsSkipped())
            return;
        if (!BuildPEFiles().Error.empty())
            GTEST_SKIP() << BuildPEFiles().Error;
    }
    static std::string Exe(const char *arch, const std::string &kind) {
        return CodeSign_Path(std::string(arch) + "-" + kind + ".exe");
    }
    static bool PeerAccepts(const std::string &path) {
        std::string peer =
            CodeSign_Run("osslsigncode verify -CAfile " + CodeSign_Path("ca.pem") + " -in " + path);
        return peer.find("FAILED") == std::string::npos &&
               peer.find("Succeeded") != std::string::npos;
    }
};

TEST_F(AuthenticodeTest, SignedProgramsOfBothLayoutsVerifyAsThePeerSays) {
    for (const char *arch : Arches)
        for (const char *kind : {"sha1", "sha256", "stamped"}) {
            std::string path = Exe(arch, kind);
            SCOPED_TRACE(path);
            EXPECT_TRUE(PeerAccepts(path));
            EXPECT_EQ(1, PEFile_VerifySignature(path.c_str()));
            EXPECT_EQ(1, Platform_VerifyFileSignature(path.c_str()));
            EXPECT_EQ(1, Authenticate_Library(path.c_str()));
            EXPECT_EQ(1, Authenticate_ZipFile(path.c_str()));
            std::string bytes = CoreTest_ReadFile(path);
            EXPECT_EQ(1, Authenticate_ZipMemory(bytes.data(), (uint32_t)bytes.size()));
        }
    char store[PEFILE_DATASTORE_SIZE];
    ASSERT_EQ(1, Platform_GetFileDataStore(Exe("i686", "stamped").c_str(), store));
    EXPECT_STREQ("channel=beta", store);
}

TEST_F(AuthenticodeTest, BrokenAndForgedSignaturesFailAtTheirStep) {
    struct Case {
        const char *Kind;
        const char *Line;  // the log line of the failing step
        bool PeerRefuses;  // osslsigncode refuses it too
    } cases[] = {
        {"md5", "PKCS7 unsupported digest algorithm (MD5)", false},
        {"server", "PKCS7 unable to verify certificate chain", false},
        {"rogue", "PKCS7 unable to verify certificate chain", true},
        {"drop-signer", "PKCS7 signer info certificate not found in chain", true},
        {"short-digest", "PKCS7 Digest size doesn't match content hash size (20:32)", true},
        {"long-digest", "PKCS7 Digest size doesn't match content hash size (2048:32)", true},
        {"swap-digest", "PKCS7 verification failed", true},
        {"plant-content", "PKCS7 parse failed (id-data must be detached)", true},
        {"plant-algorithms", "PKCS7 parse failed (contentType attribute)", true},
    };
    for (const char *arch : Arches)
        for (const Case &c : cases) {
            std::string path = Exe(arch, c.Kind);
            SCOPED_TRACE(path);
            if (c.PeerRefuses) {
                EXPECT_FALSE(PeerAccepts(path));
            }
            testing::internal::CaptureStderr();
            int answer = PEFile_VerifySignature(path.c_str());
            std::string log = CodeSign_CaptureEnd();
            EXPECT_EQ(0, answer);
            EXPECT_NE(std::string::npos, log.find(c.Line)) << log;
            EXPECT_EQ(0, Authenticate_Library(path.c_str()));
        }
}

TEST_F(AuthenticodeTest, OneChangedSectionByteFailsAtTheImageDigest) {
    for (const char *arch : Arches)
        for (const char *kind : {"sha1", "sha256"}) {
            std::string bytes = CoreTest_ReadFile(Exe(arch, kind));
            std::string path = CodeSign_Path(std::string(arch) + "-" + kind + "-changed.exe");
            bytes[0x400 + 7] ^= 1;  // inside the first section of both layouts
            CoreTest_WriteFile(path, bytes);
            EXPECT_FALSE(PeerAccepts(path));
            testing::internal::CaptureStderr();
            EXPECT_EQ(0, PEFile_VerifySignature(path.c_str()));
            EXPECT_NE(std::string::npos, CodeSign_CaptureEnd().find("PKCS7 verification failed"));
        }
}

TEST_F(AuthenticodeTest, UnsignedFilesAndChecksSwitchedOff) {
    std::string plain = CodeSign_Path("x86_64.exe");
    testing::internal::CaptureStderr();
    EXPECT_EQ(0, PEFile_VerifySignature(plain.c_str()));
    EXPECT_EQ(0, Authenticate_Library(plain.c_str()));
    EXPECT_EQ(0, PEFile_VerifySignature(CodeSign_Path("missing.exe").c_str()));
    std::string log = CodeSign_CaptureEnd();
    EXPECT_NE(std::string::npos, log.find("Library validation (" + plain + ") failed")) << log;

    ASSERT_EQ(1, Authenticate_Disable());
    testing::internal::CaptureStderr();
    EXPECT_EQ(1, Authenticate_Library(plain.c_str()));
    EXPECT_EQ(1, Authenticate_ZipFile(plain.c_str()));
    EXPECT_EQ(1, Authenticate_ZipMemory("PK", 2));
    log = CodeSign_CaptureEnd();
    EXPECT_NE(std::string::npos, log.find("Skipping library authentication (" + plain + ")"));
    EXPECT_NE(std::string::npos, log.find("Skipping zip authentication (" + plain + ")"));
    EXPECT_NE(std::string::npos, log.find("Skipping zip in-memory authentication"));
}

// The readers' entry points verify through the security layer itself, as
// its own door does, with nothing installed at start-up; the stream form
// keeps the stream where it was, so one stream can be asked twice.
TEST_F(AuthenticodeTest, TheReadersEntryPointsVerifyAsTheSecurityLayer) {
    for (const char *kind : {"sha256", "server"}) {
        std::string path = Exe("i686", kind);
        SCOPED_TRACE(path);
        int expected = Authenticate_Library(path.c_str());
        EXPECT_EQ(expected, PEFile_VerifySignature(path.c_str()));
        EXPECT_EQ(expected, Platform_VerifyFileSignature(path.c_str()));
        ExeTestStream image(CoreTest_ReadFile(path));
        EXPECT_EQ(expected, PEFile_VerifyStreamSignature(image.S));
        EXPECT_EQ(expected, PEFile_VerifyStreamSignature(image.S));
    }
}

// The parser alone: elements out of place and hostile DER are refused
// without touching the stream.
TEST_F(AuthenticodeTest, MalformedBlobsAreRefused) {
    ExeTestStream image(CoreTest_ReadFile(Exe("i686", "sha256")));
    const std::vector<std::string> blobs = {
        "",
        std::string("\x30", 1),
        std::string("\x30\x84\xff\xff\xff\xff", 6),
        std::string("\x30\x80\x00\x00", 4),      // indefinite
        std::string("\x30\x03\x02\x01\x01", 5),  // not a ContentInfo
        std::string("\x30\x0d\x06\x09\x2a\x86\x48\x86\xf7\x0d\x01\x07\x02", 13),  // no content
    };
    testing::internal::CaptureStderr();
    for (const std::string &blob : blobs)
        EXPECT_EQ(0, PKCS7_VerifyAuthenticodeDER((const uint8_t *)blob.data(), (int32_t)blob.size(),
                                                 image.S));
    CodeSign_CaptureEnd();
}

}  // namespace
