// Documents whose reads, validations and saves overlap on the I/O
// workers, and a reset or delete that comes while a validation runs: it
// waits for the validation, so nothing calls into an owner afterwards and
// no stale result lands.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/errors.h"
#include "repository/asyncjson.h"
#include "support/asyncjson_support.h"
#include "support/core_fixture.h"

namespace {

// Starts work on several documents from the test's thread and lets it overlap on the workers, then
// calls Reset and Delete into the middle of a validation. The first test begins all loads or all
// saves before it waits, and looks at results only after the wait. The second parks a worker
// inside the owner's callback, with atomics passing the state between the worker, a releasing
// thread and the test.
class AsyncJsonConcurrencyTest : public CoreTest {
   protected:
    AsyncJsonConcurrencyTest() : CoreTest(0, "asyncfiles") {}
    void SetUp() override {
        CoreTest::SetUp();
        Dir = CoreTest_TempDir("asyncjson-concurrency");
    }
    std::string Dir;
};

TEST_F(AsyncJsonConcurrencyTest, ManyDocumentsLoadAndSaveAtOnce) {
    // The wait lists below name docs[0] to docs[7], so this number cannot change without them.
    const int count = 8;
    std::vector<AsyncJson *> docs(count);
    std::vector<AsyncJsonSeen> seen(count);
    for (int i = 0; i < count; i++) {
        AsyncJson_Create(&docs[i]);
        AsyncJson_SetValidateCallback(docs[i], &seen[i], AsyncJsonTest_Validate);
        // The fill grows from 20,000 to 160,000 characters, so the documents differ in how much
        // work they take, and the "doc" member tells them apart.
        CoreTest_WriteFile(Dir + "/in" + std::to_string(i) + ".json",
                           "{\"doc\":\"d" + std::to_string(i) + "\",\"fill\":\"" +
                               std::string((size_t)(i + 1) * 20000, 'x') + "\"}");
    }
    for (int round = 0; round < 5; round++) {
        for (int i = 0; i < count; i++)
            ASSERT_EQ(1, AsyncJson_LoadFile(docs[i],
                                            (Dir + "/in" + std::to_string(i) + ".json").c_str()));
        ASSERT_TRUE(AsyncJsonTest_Wait(
            {docs[0], docs[1], docs[2], docs[3], docs[4], docs[5], docs[6], docs[7]}));
        for (int i = 0; i < count; i++) {
            EXPECT_EQ("d" + std::to_string(i), AsyncJsonTest_DocMember(docs[i]));
            ASSERT_EQ(1, AsyncJson_SaveFile(docs[i],
                                            (Dir + "/out" + std::to_string(i) + ".json").c_str()));
        }
        ASSERT_TRUE(AsyncJsonTest_Wait(
            {docs[0], docs[1], docs[2], docs[3], docs[4], docs[5], docs[6], docs[7]}));
        for (int i = 0; i < count; i++) EXPECT_EQ(1, AsyncJson_IsSaved(docs[i]));
    }
    for (int i = 0; i < count; i++) {
        // One validation for each of the five loads; the saves add none.
        EXPECT_EQ(5, seen[i].Validations);
        EXPECT_EQ(0, seen[i].OnMainThread);
        AsyncJson_Delete(&docs[i]);
    }
}

// A validation held until another thread lets it go.
struct HeldValidation {
    std::atomic<int> Entered{0};
    std::atomic<int> Release{0};
    std::atomic<int> Finished{0};
};

// Keeps its worker inside the callback until Release is set, looking about once a millisecond. It
// then answers 1, so the document would count as loaded if the reset did not discard the result.
int HoldValidation(AsyncJson *, void *context, Dictionary *, uint32_t *, uint32_t *) {
    HeldValidation *held = (HeldValidation *)context;
    held->Entered.store(1);
    while (held->Release.load() == 0) usleep(1000);
    held->Finished.store(1);
    return 1;
}

TEST_F(AsyncJsonConcurrencyTest, ResetAndDeleteWaitForAValidationInFlight) {
    std::string path = Dir + "/doc.json";
    CoreTest_WriteFile(path, "{\"doc\":\"held\"}");
    for (int deleting = 0; deleting < 2; deleting++) {
        SCOPED_TRACE(deleting ? "delete" : "reset");
        HeldValidation *held = new HeldValidation();
        AsyncJson *doc = nullptr;
        AsyncJson_Create(&doc);
        AsyncJson_SetValidateCallback(doc, held, HoldValidation);
        ASSERT_EQ(1, AsyncJson_LoadFile(doc, path.c_str()));
        while (held->Entered.load() == 0) usleep(1000);
        // Another thread has to let go, because this one blocks in Reset or Delete until the
        // callback ends. The 50 ms give that call time to begin waiting first.
        std::thread releaser([held] {
            usleep(50000);
            held->Release.store(1);
        });
        if (deleting) {
            AsyncJson_Delete(&doc);
        } else {
            AsyncJson_Reset(doc);
        }
        // The validation ended before the call returned.
        EXPECT_EQ(1, held->Finished.load());
        // The thread writes to held, so it must end before held is deleted.
        releaser.join();
        // Its finish record was dropped: nothing is loaded.
        EventQueue_Process();
        // Delete sets doc to null, so only the reset pass comes in here.
        if (doc != nullptr) {
            EXPECT_EQ(0, AsyncJson_IsBusy(doc));
            EXPECT_EQ(0, AsyncJson_IsLoaded(doc));
            uint32_t code = 0, codeEx = 0;
            AsyncJson_GetError(doc, &code, &codeEx);
            EXPECT_EQ((uint32_t)ASYNCJSON_NOTLOADED, code);
            AsyncJson_Delete(&doc);
        }
        // The owner's context goes away now; no call reaches it later.
        delete held;
    }
}

}  // namespace
