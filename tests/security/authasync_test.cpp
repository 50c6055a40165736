// The signature check on a thread of its own: results delivered once, on
// the main thread; the switched-off path without a thread; a second start;
// callbacks that delete or restart; and deleting the object while its
// check still runs, waited for or given up on.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/thread.h"
#include "security/auth.h"
#include "security/authasync.h"
#include "support/codesign.h"

namespace {

struct Delivery {
    int32_t Result;
    uint32_t ThreadId;
};

class AuthenticateAsyncTest : public CodeSignTest {
   protected:
    void SetUp() override {
        CodeSignTest::SetUp();
        if (IsSkipped())
            return;
        Dir = CoreTest_TempDir("authasync");
        Unsigned = Dir + "/unsigned.so";
        CoreTest_WriteFile(Unsigned, std::string(4096, 'x'));
        Signed = Dir + "/signed.so";
        ASSERT_EQ("", CodeSign_SignFile(Unsigned, Signed));
        AuthenticateAsync_Create(&Aa);
        AuthenticateAsync_SetCompleteCallback(Aa, this, Record);
    }
    void TearDown() override {
        if (Aa != NULL)
            AuthenticateAsync_Delete(&Aa);
        EXPECT_EQ(0, Thread_GetRecordCount());
        CodeSignTest::TearDown();
    }
    static void Record(AuthenticateAsync *, void *user, int32_t result) {
        ((AuthenticateAsyncTest *)user)->Deliveries.push_back({result, Thread_GetCurrentId()});
    }
    // Ticks until a delivery; then a few more ticks must deliver nothing.
    void Deliver() {
        size_t before = Deliveries.size();
        while (Deliveries.size() == before) {
            ASSERT_EQ(1, AuthenticateAsync_Process(Aa));
            usleep(1000);
        }
        for (int i = 0; i < 3; i++) AuthenticateAsync_Process(Aa);
        EXPECT_EQ(before + 1, Deliveries.size());
        EXPECT_EQ(Thread_GetMainId(), Deliveries.back().ThreadId);
    }
    std::string Dir, Unsigned, Signed;
    AuthenticateAsync *Aa = NULL;
    std::vector<Delivery> Deliveries;
};

TEST_F(AuthenticateAsyncTest, SwitchedOffCompletesWithOneWithoutAThread) {
    static const char kData[] = "PK\x05\x06";
    struct Case {
        uint32_t Type;
        std::string Line;
    } cases[] = {
        {AUTHENTICATEASYNC_TYPE_LIBRARY, "Skipping authentication (1) (" + Unsigned + ")"},
        {AUTHENTICATEASYNC_TYPE_ZIPFILE, "Skipping authentication (2) (" + Unsigned + ")"},
        {AUTHENTICATEASYNC_TYPE_ZIPMEMORY, "Skipping zip in-memory authentication"},
    };
    Authenticate_Disable();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Type);
        AuthenticateAsync_SetType(Aa, c.Type);
        AuthenticateAsync_SetPath(Aa, Unsigned.c_str());
        AuthenticateAsync_SetData(Aa, kData, 4);
        testing::internal::CaptureStderr();
        EXPECT_EQ(1, AuthenticateAsync_Start(Aa));
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(std::string::npos, log.find("AuthenticateAsync.")) << log;
        EXPECT_NE(std::string::npos, log.find(c.Line)) << log;
        EXPECT_EQ(0, Thread_GetRecordCount());
        Deliver();
        EXPECT_EQ(1, Deliveries.back().Result);
    }
}

// With the checks on, each type runs its own check: signed files and
// blocks pass; unsigned ones, no block at all and an unknown type do not.
TEST_F(AuthenticateAsyncTest, EachTypeDeliversItsChecksResultOnceOnTheMainThread) {
    const std::string signedBytes = CoreTest_ReadFile(Signed);
    const std::string unsignedBytes = CoreTest_ReadFile(Unsigned);
    struct Case {
        uint32_t Type;
        std::string Path;
        const std::string *Data;
        int32_t Result;
    } cases[] = {
        {AUTHENTICATEASYNC_TYPE_LIBRARY, Signed, NULL, 1},
        {AUTHENTICATEASYNC_TYPE_LIBRARY, Unsigned, NULL, 0},
        {AUTHENTICATEASYNC_TYPE_ZIPFILE, Signed, NULL, 1},
        {AUTHENTICATEASYNC_TYPE_ZIPFILE, Unsigned, NULL, 0},
        {AUTHENTICATEASYNC_TYPE_ZIPMEMORY, "", &signedBytes, 1},
        {AUTHENTICATEASYNC_TYPE_ZIPMEMORY, "", &unsignedBytes, 0},
        {AUTHENTICATEASYNC_TYPE_ZIPMEMORY, Signed, NULL, 0},  // no block set
        {7, Signed, NULL, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.Type) + " " + c.Path);
        AuthenticateAsync_SetType(Aa, c.Type);
        AuthenticateAsync_SetPath(Aa, c.Path.c_str());
        AuthenticateAsync_SetData(Aa, c.Data != NULL ? c.Data->data() : NULL,
                                  c.Data != NULL ? (uint32_t)c.Data->size() : 0);
        ASSERT_EQ(1, AuthenticateAsync_Start(Aa));
        Deliver();
        EXPECT_EQ(c.Result, Deliveries.back().Result);
    }
    char path[AUTHENTICATEASYNC_PATHSIZE];
    AuthenticateAsync_GetPath(Aa, path, sizeof(path));
    EXPECT_EQ(Signed, path);
}

TEST_F(AuthenticateAsyncTest, ASecondStartBeforeDeliveryIsRefused) {
    AuthenticateAsync_SetPath(Aa, Unsigned.c_str());
    ASSERT_EQ(1, AuthenticateAsync_Start(Aa));
    testing::internal::CaptureStderr();
    EXPECT_EQ(0, AuthenticateAsync_Start(Aa));
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, log.find("Already running")) << log;
    Deliver();
    // Delivered: it may start again.
    ASSERT_EQ(1, AuthenticateAsync_Start(Aa));
    Deliver();
    EXPECT_EQ(2u, Deliveries.size());
}

TEST_F(AuthenticateAsyncTest, TheCallbackMayStartAgainOrDelete) {
    struct Owner {
        AuthenticateAsync **Aa;
        int Calls;
    } owner = {&Aa, 0};
    AuthenticateAsync_SetPath(Aa, Unsigned.c_str());
    AuthenticateAsync_SetCompleteCallback(Aa, &owner,
                                          [](AuthenticateAsync *aa, void *user, int32_t) {
                                              Owner *o = (Owner *)user;
                                              if (++o->Calls == 1)
                                                  EXPECT_EQ(1, AuthenticateAsync_Start(aa));
                                              else
                                                  AuthenticateAsync_Delete(o->Aa);
                                          });
    ASSERT_EQ(1, AuthenticateAsync_Start(Aa));
    while (Aa != NULL) {
        AuthenticateAsync_Process(Aa);
        usleep(1000);
    }
    EXPECT_EQ(2, owner.Calls);
}

TEST_F(AuthenticateAsyncTest, DeleteWhileRunningWaitsAndNeverCallsBack) {
    for (int i = 0; i < 20; i++) {
        AuthenticateAsync_SetPath(Aa, Unsigned.c_str());
        ASSERT_EQ(1, AuthenticateAsync_Start(Aa));
        AuthenticateAsync_Delete(&Aa);
        EXPECT_EQ(0, Thread_GetRecordCount());
        AuthenticateAsync_Create(&Aa);
        AuthenticateAsync_SetCompleteCallback(Aa, this, Record);
    }
    EXPECT_TRUE(Deliveries.empty());
}

// Given up on: the check keeps its own reference and frees the object when
// it ends. Holding the core lock keeps the check from finishing (it logs and
// allocates under it) until the owner has let go. The services stop only
// once the thread is gone from the process.
TEST_F(AuthenticateAsyncTest, DeleteThatStopsWaitingLeavesTheObjectToItsThread) {
    const int threads = CoreTest_CountThreads();
    AuthenticateAsync_SetPath(Aa, Unsigned.c_str());
    AuthenticateAsync_SetDeleteWait(Aa, 0);
    char id[CLASS_INSTANCEIDSIZE];
    Class_CopyInstanceId(Aa, id, sizeof(id));
    Core_Lock();
    ASSERT_EQ(1, AuthenticateAsync_Start(Aa));
    testing::internal::CaptureStderr();
    AuthenticateAsync_Delete(&Aa);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(nullptr, Class_ConvertFromInstanceId(id)) << "freed under the running check";
    Core_Unlock();
    EXPECT_NE(std::string::npos, log.find("Timeout waiting on authenticate thread shutdown"))
        << log;
    while (Class_ConvertFromInstanceId(id) != NULL) usleep(1000);
    while (CoreTest_CountThreads() > threads) usleep(1000);
    EXPECT_TRUE(Deliveries.empty());
}

}  // namespace
