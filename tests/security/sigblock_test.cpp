// The signature block: a shared library signed by tools/publish/sign-file verifies
// as openssl cms says and loads from the descriptor that was checked;
// unsigned files, a changed byte, cut or oversized blocks, an untrusted
// CA, a server-only leaf and SHA-1 fail; the stamp outside the signed
// bytes is read and may change; crafted footers are refused.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "docs/pefile.h"
#include "docs/signedfile.h"
#include "platform/filequery.h"
#include "platform/platform.h"
#include "security/codesign.h"
#include "security/sigblock.h"
#include "support/codesign.h"
#include "support/exefiles.h"

namespace {

// Builds one small unsigned library in SetUp, signs copies of it with different leaves and
// digests, and compares what the signature checks answer with what openssl says about the same
// bytes. Signed makes a file on disk and VerifyBytes checks a byte string through a memory stream,
// so a case can damage the bytes between the two. The later tests cover the stamp stored behind
// the signature and the footer that locates the block. That footer is 16 bytes: an 8-byte tag,
// then the block length and the DER length, each four bytes with the low byte first.
class SigBlockTest : public CodeSignTest {
   protected:
    std::string Library;  // unsigned
    void SetUp() override {
        CodeSignTest::SetUp();
        // A skip in the base SetUp returns only from that function, so the derived one has to look
        // for it before it runs the compiler.
        if (IsSkipped())
            return;
        Library = CodeSign_Path("answer.so");
        // The library is compiled only when it is not there yet; a later test that finds it reuses
        // it, so no test may change this file in place.
        if (!CoreTest_FileExists(Library)) {
            CoreTest_WriteFile(CodeSign_Path("answer.c"), "int sig_answer(void) { return 42; }\n");
            ASSERT_EQ("", CodeSign_Run("cc -shared -fPIC -O1 -o " + Library + " " +
                                       CodeSign_Path("answer.c")));
        }
    }
    std::string Signed(const std::string &name, const std::string &leaf = "signer",
                       const std::string &extra = "") {
        std::string path = CodeSign_Path(name);
        // Removes the result of an earlier call, so a failed signing cannot leave an old file that
        // looks like a new one.
        unlink(path.c_str());
        // EXPECT rather than ASSERT, because ASSERT returns without a value and does not compile
        // in a function that returns a string.
        EXPECT_EQ("", CodeSign_SignFile(Library, path, leaf, extra));
        return path;
    }
    static int VerifyBytes(const std::string &bytes) {
        ExeTestStream stream(bytes);
        return SigBlock_VerifyStream(stream.S);
    }
};

TEST_F(SigBlockTest, ASignedLibraryVerifiesAndLoadsFromTheCheckedDescriptor) {
    std::string path = Signed("answer-signed.so");
    EXPECT_NE(std::string::npos, CodeSign_OpensslVerify(path).find("Verification successful"));
    EXPECT_EQ(1, Authenticate_Library(path.c_str()));
    EXPECT_EQ(1, Platform_VerifyFileSignature(path.c_str()));
    EXPECT_EQ(0, PEFile_VerifySignature(path.c_str()));  // Authenticode wants a PE image

    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // Opening this path reaches the file behind the descriptor, whatever its former name refers to
    // by then.
    std::string descriptor = "/proc/self/fd/" + std::to_string(fd);
    // The name may now point anywhere; the descriptor keeps the file.
    std::string moved = path + ".moved";
    // A rename moves the name and leaves the open file alone, so the write that follows creates a
    // different file under the old name.
    ASSERT_EQ(0, rename(path.c_str(), moved.c_str()));
    CoreTest_WriteFile(path, "not the checked file");
    EXPECT_EQ(0, Authenticate_Library(path.c_str()));
    // The same call refused the path one line earlier; only the descriptor still leads to the
    // signed bytes. ASSERT stops the test here, so nothing unverified is loaded.
    ASSERT_EQ(1, Authenticate_Library(descriptor.c_str()));
    PlatformModule module = Platform_LoadLibrary(descriptor.c_str());
    ASSERT_NE((PlatformModule)0, module);
    typedef int (*AnswerFunction)(void);
    AnswerFunction answer = (AnswerFunction)Platform_GetProcAddress(module, "sig_answer");
    ASSERT_NE(nullptr, answer);
    EXPECT_EQ(42, answer());
    // The function pointer is dead after this, so the answer is taken first.
    Platform_FreeLibrary(module);
    close(fd);
}

TEST_F(SigBlockTest, BrokenBlocksFailAsOpensslSays) {
    std::string good = CoreTest_ReadFile(Signed("good.so"));
    std::string changed = good;
    // Offset 100 lies in the library's own content, far ahead of the block, so the footer stays
    // consistent and only the signed bytes differ.
    changed[100] ^= 1;
    std::string cut = good.substr(0, good.size() - 1);
    std::string shortDer = good;  // the DER claims one byte less than it has
    // The last four bytes of the file hold the DER length, so size - 4 is its low byte.
    shortDer[shortDer.size() - 4] = (char)(shortDer[shortDer.size() - 4] - 1);
    struct Case {
        const char *Name;
        std::string Bytes;
        int Expected;
        // Differs from Expected for the server-only leaf and for SHA-1: openssl accepts both,
        // while the checks here must refuse them.
        bool OpensslAccepts;
    } cases[] = {
        {"signed", good, 1, true},
        {"sha512", CoreTest_ReadFile(Signed("sha512.so", "signer", "--md sha512")), 1, true},
        {"unsigned", CoreTest_ReadFile(Library), 0, false},
        {"changed byte", changed, 0, false},
        {"cut block", cut, 0, false},
        {"DER shorter than its part", shortDer, 0, false},
        {"untrusted CA", CoreTest_ReadFile(Signed("rogue.so", "rogue")), 0, false},
        {"server-only leaf", CoreTest_ReadFile(Signed("server.so", "server")), 0, true},
        {"SHA-1", CoreTest_ReadFile(Signed("sha1.so", "signer", "--md sha1")), 0, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        std::string name = std::string("case-") + c.Name;
        for (char &ch : name) ch = ch == ' ' ? '-' : ch;
        std::string path = CodeSign_Path(name);
        CoreTest_WriteFile(path, c.Bytes);
        // openssl is asked only when the tag stands 16 bytes before the end. The unsigned library
        // has no tag, and in the cut block it has moved by one byte, so both skip the comparison.
        // The case with the shortened DER length still has its tag and is left out by name.
        if (c.Bytes.size() >= 16 && c.Bytes.compare(c.Bytes.size() - 16, 8, SIGNEDFILE_TAG) == 0 &&
            std::string(c.Name) != "DER shorter than its part") {
            EXPECT_EQ(c.OpensslAccepts, CodeSign_OpensslVerify(path).find(
                                            "Verification successful") != std::string::npos);
        }
        EXPECT_EQ(c.Expected, VerifyBytes(c.Bytes));
        EXPECT_EQ(c.Expected, Authenticate_Library(path.c_str()));
        // The file, the stream and the memory entry points must give the same verdict for the same
        // bytes.
        EXPECT_EQ(c.Expected, Authenticate_ZipMemory(c.Bytes.data(), (uint32_t)c.Bytes.size()));
    }
}

TEST_F(SigBlockTest, TheStampIsOutsideTheSignedBytes) {
    // The inner quotes keep the semicolon from ending the shell command; they are not part of the
    // stamp that is read back.
    std::string path = Signed("stamped.so", "signer", "--stamp 'region=eu;id=7'");
    char store[PEFILE_DATASTORE_SIZE];
    ASSERT_EQ(1, Platform_GetFileDataStore(path.c_str(), store));
    EXPECT_STREQ("region=eu;id=7", store);
    EXPECT_EQ(1, Authenticate_Library(path.c_str()));
    std::string bytes = CoreTest_ReadFile(path);
    // Searches from the end because the stamp sits in the block behind the content.
    size_t at = bytes.rfind("region=eu");
    // Old and new text are both nine bytes long, so the lengths in the footer still hold.
    bytes.replace(at, 9, "region=us");
    CoreTest_WriteFile(path, bytes);
    ASSERT_EQ(1, Platform_GetFileDataStore(path.c_str(), store));
    EXPECT_STREQ("region=us;id=7", store);
    EXPECT_EQ(1, Authenticate_Library(path.c_str()));
    EXPECT_NE(std::string::npos, CodeSign_OpensslVerify(path).find("Verification successful"));
    EXPECT_EQ(0, Platform_GetFileDataStore(Library.c_str(), store));
    // The buffer held the previous stamp, so an empty string shows that a file without one clears
    // it.
    EXPECT_STREQ("", store);
}

// Footers written by hand over a plain file: each inconsistent length,
// a stamp without its marker or NUL, and a block over 60 KiB are refused
// before anything is read for them.
TEST_F(SigBlockTest, CraftedFootersAreRefused) {
    struct Case {
        const char *Name;
        // The explicit lengths keep the embedded zero bytes. In the stamp case 17 counts 2 DER
        // bytes, the 12-byte marker, the x, the written NUL and the literal's own terminator. In
        // the last case the body is 2 + 61423 = 61425 bytes, which with the 16-byte footer makes
        // 61441, one more than 60 KiB.
        std::string Body;  // the bytes between content and footer
        uint32_t Block, Der;
        int Expected;
    } cases[] = {
        {"consistent", std::string("\x30\x00", 2), 2, 2, 1},
        {"stamp", std::string("\x30\x00ORBDATASTOREx\0", 17), 17, 2, 1},
        {"DER longer than block", std::string("\x30\x00", 2), 2, 3, 0},
        {"block longer than file", std::string("\x30\x00", 2), 0x7fffffff, 2, 0},
        {"empty DER", std::string("\x30\x00", 2), 2, 0, 0},
        {"not a SEQUENCE", std::string("\x31\x00", 2), 2, 2, 0},
        {"stamp without marker", std::string("\x30\x00ORBDATASTORx\0", 16), 16, 2, 0},
        {"stamp without NUL", std::string("\x30\x00ORBDATASTOREx", 15), 15, 2, 0},
        {"over 60 KiB", std::string("\x30\x00", 2) + std::string(61440 - 16 - 1, 'x'), 61440 - 15,
         2, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        std::string bytes = std::string(1000, 'c') + c.Body + SIGNEDFILE_TAG;
        // Appends the block length and then the DER length, low byte first, which completes the
        // footer after the tag.
        for (uint32_t v : {c.Block, c.Der})
            for (int i = 0; i < 4; i++) bytes += (char)(v >> (8 * i));
        ExeTestStream file(bytes);
        Stream *stream = file.S;
        SignedFileBlock block;
        EXPECT_EQ(c.Expected, SignedFile_FindBlock(stream, &block));
        if (c.Expected) {
            // The content ends where the body begins, after the 1000 filler bytes.
            EXPECT_EQ(1000u, block.ContentLength);
        }
        // Starts at -1 so that the 0 must come from Stream_Tell. The search has to leave the
        // stream at its start whether it finds a block or refuses it.
        int64_t position = -1;
        EXPECT_EQ(1, Stream_Tell(stream, &position));
        EXPECT_EQ(0, position);
        // Each capture must be ended before the next round, since gtest allows only one capture of
        // stderr at a time.
        testing::internal::CaptureStderr();
        EXPECT_EQ(0, SigBlock_VerifyStream(stream));  // nothing here is a signature
        CodeSign_CaptureEnd();
    }
}

TEST_F(SigBlockTest, ThisTestProgramIsUnsigned) {
    EXPECT_EQ(0, SignedFile_IsSignedSelf());
    EXPECT_EQ(0, File_IsModuleSigned());
}

}  // namespace
