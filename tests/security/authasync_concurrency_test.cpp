// Deleting a signature check while its thread digests a signed 200 MB file:
// the owner's wait, and the owner that stops waiting and leaves the object
// to the thread, both clean under the sanitizers; nothing is delivered.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "platform/thread.h"
#include "security/authasync.h"
#include "support/codesign.h"

namespace {

// Made once per program: sparse, so only the signing writes it out.
const std::string &BigSignedFile() {
    static std::string path;
    if (!path.empty())
        return path;
    std::string sparse = CodeSign_Path("big.so");
    int fd = open(sparse.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ftruncate(fd, 200ll << 20) != 0 || pwrite(fd, "\177ELF", 4, 0) != 4)
        ADD_FAILURE() << "cannot make " << sparse;
    close(fd);
    std::string out = CodeSign_SignFile(sparse, CodeSign_Path("big-signed.so"));
    EXPECT_EQ("", out);
    unlink(sparse.c_str());
    path = CodeSign_Path("big-signed.so");
    return path;
}

class AuthenticateAsyncConcurrencyTest : public CodeSignTest {
   protected:
    void SetUp() override {
        CodeSignTest::SetUp();
        if (!IsSkipped())
            Big = BigSignedFile();
    }
    static void TearDownTestSuite() { unlink(CodeSign_Path("big-signed.so").c_str()); }
    AuthenticateAsync *Start(uint32_t type, int32_t waitMs) {
        AuthenticateAsync *aa = NULL;
        AuthenticateAsync_Create(&aa);
        AuthenticateAsync_SetType(aa, type);
        AuthenticateAsync_SetPath(aa, Big.c_str());
        AuthenticateAsync_SetDeleteWait(aa, waitMs);
        AuthenticateAsync_SetCompleteCallback(
            aa, &Calls, [](AuthenticateAsync *, void *user, int32_t) { ++*(int *)user; });
        EXPECT_EQ(1, AuthenticateAsync_Start(aa));
        return aa;
    }
    std::string Big;
    int Calls = 0;
};

// The file is a real check: it verifies, so the deletes below interrupt a
// digest of the whole 200 MB.
TEST_F(AuthenticateAsyncConcurrencyTest, TheBigFileVerifies) {
    AuthenticateAsync *aa = Start(AUTHENTICATEASYNC_TYPE_LIBRARY, AUTHENTICATEASYNC_DELETEWAITMS);
    int32_t result = -1;
    AuthenticateAsync_SetCompleteCallback(
        aa, &result, [](AuthenticateAsync *, void *user, int32_t r) { *(int32_t *)user = r; });
    while (result < 0) {
        AuthenticateAsync_Process(aa);
        usleep(1000);
    }
    EXPECT_EQ(1, result);
    AuthenticateAsync_Delete(&aa);
}

TEST_F(AuthenticateAsyncConcurrencyTest, DeleteWaitsForTheCheck) {
    for (uint32_t type : {AUTHENTICATEASYNC_TYPE_LIBRARY, AUTHENTICATEASYNC_TYPE_ZIPFILE}) {
        AuthenticateAsync *aa = Start(type, AUTHENTICATEASYNC_DELETEWAITMS);
        AuthenticateAsync_Delete(&aa);
        EXPECT_EQ(nullptr, aa);
        EXPECT_EQ(0, Thread_GetRecordCount());
    }
    EXPECT_EQ(0, Calls);
}

// The owner stops waiting at once; the thread frees the object when its
// digest ends. The services stop only once the thread is gone.
TEST_F(AuthenticateAsyncConcurrencyTest, DeleteThatStopsWaitingLeavesTheObjectToItsThread) {
    const int threads = CoreTest_CountThreads();
    AuthenticateAsync *aa = Start(AUTHENTICATEASYNC_TYPE_LIBRARY, 0);
    char id[CLASS_INSTANCEIDSIZE];
    Class_CopyInstanceId(aa, id, sizeof(id));
    AuthenticateAsync_Delete(&aa);
    EXPECT_EQ(nullptr, aa);
    while (Class_ConvertFromInstanceId(id) != NULL) usleep(1000);
    while (CoreTest_CountThreads() > threads) usleep(1000);
    EXPECT_EQ(0, Thread_GetRecordCount());
    EXPECT_EQ(0, Calls);
}

}  // namespace
