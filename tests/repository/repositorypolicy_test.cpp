// The repository's error policy: the rule table in its order, the back-off,
// what is counted and logged, the copy engine's states mapped to sources,
// the withdrawn delta and the ignored delta-catalog 404; on a clock the
// test holds still.
#include <gtest/gtest.h>

#include <string>

#include "core/errors.h"
#include "repository/repository-private.h"
#include "repository/repository.h"
#include "repository/storagerequest.h"
#include "support/core_fixture.h"
#include "support/manualclock.h"
#include "support/testfiles.h"

namespace {

// The repository is a plain member brought up in place, with just the copy engine and the catalog
// created on it by hand. The tests call the error handlers directly and read the outcome from the
// return value, the retry time, the counters and the log.
class RepositoryPolicyTest : public CoreTest {
   protected:
    RepositoryPolicyTest() : CoreTest(0, "events") {}
    void SetUp() override {
        ASSERT_EQ(1, ManualClock_Start(1000000));
        CoreTest::SetUp();
        // The log gets a file in this test's own temporary directory, so Logged cannot match a
        // line written by another test.
        Log = CoreTest_TempDir("log") + "/host.developer.log";
        Debug_SetFlags(Log.c_str(), DEBUG_FILE);
        // Repo is not allocated by a create call, so it is begun here and ended with
        // Class_EndInPlace in TearDown, after the objects it holds have been deleted.
        Class_BeginLocal(&Repo, REPOSITORY_MAGIC);
        Trace_SetDefaults(&Repo.Trace, "Repository", &Repo);
        ASSERT_EQ(1, StorageCopy_Create(&Repo.Copy));
        ASSERT_EQ(1, Catalog_Create(&Repo.Catalog));
        ASSERT_EQ(1, StorageRequest_Create(&Request));
    }
    void TearDown() override {
        StorageRequest_Delete(&Request);
        Catalog_Delete(&Repo.Catalog);
        StorageCopy_Delete(&Repo.Copy);
        Class_EndInPlace(&Repo);
        Debug_SetFlags(nullptr, 0);
        CoreTest::TearDown();
    }
    // The response and the retry delay in seconds.
    std::pair<int32_t, double> Handle(int32_t source, int32_t count, int32_t type, uint32_t code,
                                      uint32_t codeEx) {
        // The handler writes an absolute time on the tick clock. Taking the current tick off gives
        // the delay, and this is exact because the clock does not move between the two. Starting
        // from -1 makes a handler that leaves the value alone show up as a large negative delay.
        double retry = -1;
        int32_t response =
            Repository_HandleError(&Repo, source, 7, count, type, code, codeEx, &retry);
        return {response, retry - Time_GetTickSeconds()};
    }
    bool Logged(const std::string &text) {
        return CoreTest_ReadFile(Log).find(text) != std::string::npos;
    }

    Repository Repo{};
    StorageRequest *Request = nullptr;
    std::string Log;
};

TEST_F(RepositoryPolicyTest, BackOffDoublesFromFifteenSecondsUpToItsCap) {
    // The delay is 15 * 2^(count - 1) from the first failure on: count 3 gives 60 and count 9
    // gives 15 * 256 = 3840. Counts 10 and 11 must stay there.
    const double expected[] = {0, 15, 30, 60, 120, 240, 480, 960, 1920, 3840, 3840, 3840};
    for (int32_t count = 0; count < 12; count++)
        EXPECT_EQ(expected[count], Repository_BackOff(count)) << count;
    // A negative count is treated like zero, and a huge one must end at the cap instead of
    // overflowing in the doubling.
    EXPECT_EQ(0, Repository_BackOff(-3));
    EXPECT_EQ(3840, Repository_BackOff(1000000));
}

TEST_F(RepositoryPolicyTest, RulesAnswerInTheirOrder) {
    const uint32_t os = WEBGET_ERROR_OS;
    // The first five fields go into the handler, the last two are expected back. Response 3 gives
    // the work back, 4 retries it and 5 ignores the failure; the delay is in seconds from now.
    struct Case {
        int32_t source, count, type;
        uint32_t code, codeEx;
        int32_t response;
        double delay;
    } cases[] = {
        // Passing failures of any source, before every other rule.
        {1, 4, 1, os, 32, 4, 5},
        {6, 9, 1, os, 112, 4, 5},
        {7, 2, 3, 423, 0, 4, 5},
        {3, 0, 1, os, 32, 4, 5},
        // Local metafile.
        {3, 0, 1, os, 2, 5, 0},
        {3, 2, 4, os, 5, 4, 5},
        {3, 2, 4, 976, 0, 5, 0},
        {3, 2, 3, os, 5, 5, 0},
        // Remote metafile: given back after the back-off.
        {4, 0, 1, 404, 0, 3, 0},
        {4, 3, 1, 500, 0, 3, 60},
        // Local storage.
        {5, 1, 1, WEBGET_ERROR_COMPRESSION, 0, 3, 15},
        {5, 1, 1, os, 2, 5, 0},
        {5, 1, 1, WEBGET_ERROR_HASHFAILURE, 0, 5, 0},
        {5, 1, 1, WEBGET_ERROR_UNDERFLOW, 0, 5, 0},
        {5, 1, 3, os, 2, 4, 5},
        {5, 1, 3, WEBGET_ERROR_HASHFAILURE, 0, 4, 5},
        {5, 1, 1, os, 5, 4, 5},
        // Pending storage.
        {8, 6, 1, 500, 0, 5, 0},
        {8, 6, 3, os, 31, 4, 5},
        // Remote storage: retried after the back-off.
        {6, 0, 1, 500, 0, 4, 0},
        {6, 3, 1, 500, 0, 4, 60},
        {6, 9, 1, WEBGET_ERROR_HASHFAILURE, 0, 4, 3840},
        {6, 40, 1, 500, 0, 4, 3840},
        // Delta storage and the backup cleanup.
        {7, 5, 4, os, 31, 4, 5},
        {7, 2, 1, 404, 0, 3, 30},
        {7, 2, 3, os, 31, 3, 30},
        // Everything else.
        {1, 1, 1, 404, 0, 3, 15},
        {2, 8, 1, 500, 0, 3, 1920},
        {9, 0, 5, WEBGET_ERROR_HEADERCORRUPT, 0, 3, 0},
        {12, 2, 1, 500, 0, 3, 30},
    };
    // All rows run against one repository, so its own error total keeps growing. The delay must
    // follow the count passed in, not that total. The order of the rules shows in source 6 with
    // count 9: code 112 waits 5 seconds as a passing failure, while a hash failure with the same
    // count waits 3840.
    for (const Case &c : cases) {
        auto [response, delay] = Handle(c.source, c.count, c.type, c.code, c.codeEx);
        EXPECT_EQ(c.response, response) << "source " << c.source << " count " << c.count << " type "
                                        << c.type << " code " << c.code << "/" << c.codeEx;
        EXPECT_DOUBLE_EQ(c.delay, delay) << "source " << c.source << " count " << c.count;
    }
}

TEST_F(RepositoryPolicyTest, IgnoredFailuresAreLoggedButNotCounted) {
    // A count of 3 backs off for 15 * 4 = 60 seconds, which is the Retry(60.00) looked for in the
    // log below.
    Handle(6, 3, 1, 500, 0);
    EXPECT_EQ(1, Repo.ErrorCount);
    // This one is answered with 5. Neither the total nor the last error may move, so the getter
    // must still report the failure of source 6.
    Handle(5, 0, 1, WEBGET_ERROR_OS, 2);
    EXPECT_EQ(1, Repo.ErrorCount);
    int32_t source = 0, index = 0, type = 0;
    uint32_t code = 0, codeEx = 0;
    ASSERT_EQ(1, Repository_GetLastError(&Repo, &source, &index, &type, &code, &codeEx));
    EXPECT_EQ(6, source);
    EXPECT_EQ(7, index);
    EXPECT_EQ(1, type);
    EXPECT_EQ(500u, code);
    EXPECT_EQ(0u, codeEx);
    // Every output is optional; a caller may pass null for those it does not need.
    EXPECT_EQ(1, Repository_GetLastError(&Repo, nullptr, nullptr, nullptr, nullptr, nullptr));
    // The logged count is one more than the count passed in: 3 appears as Count(4), and the
    // ignored failure's 0 as Count(1). The index 7 is the fixed one from Handle.
    EXPECT_TRUE(
        Logged("Error: Source(6) Index(7) Count(4) Type (1) Code(500) CodeEx(0) "
               "Response(4) Retry(60.00)"));
    EXPECT_TRUE(
        Logged("Ignore Error: Source(5) Index(7) Count(1) Type (1) Code(964) CodeEx(2) "
               "Response(5) Retry(0.00)"));
    // Nothing in this test withdraws a delta, so the counter is set by hand to give the reset
    // something to clear.
    Repo.DeltaFailures = 2;
    ASSERT_EQ(1, Repository_ResetCounters(&Repo));
    // The variables still hold 6, 7, 1 and 500 from the earlier call, so the zero checks also
    // prove that the getter writes its outputs when no error is recorded.
    Repository_GetLastError(&Repo, &source, &index, &type, &code, &codeEx);
    EXPECT_EQ(0, Repo.ErrorCount);
    EXPECT_EQ(0, Repo.DeltaFailures);
    EXPECT_EQ(0, source + index + type);
    EXPECT_EQ(0u, code + codeEx);
}

TEST_F(RepositoryPolicyTest, ConfigurationErrorIsRecordedWithoutRetry) {
    ASSERT_EQ(1, Repository_RecordConfigurationError(&Repo));
    int32_t source = 0, index = 0, type = 0;
    uint32_t code = 0;
    Repository_GetLastError(&Repo, &source, &index, &type, &code, nullptr);
    EXPECT_EQ(9, source);
    // An index of -1 means the error belongs to no particular item, as with the cleanup errors
    // further down.
    EXPECT_EQ(-1, index);
    EXPECT_EQ(5, type);
    EXPECT_EQ(986u, code);
    EXPECT_EQ(1, Repo.ErrorCount);
}

// Each state of the copy engine charged to the storage it was working on
// (a held file: recorded whatever the source). System errors are the
// platform's numbers: 2 missing, 5 denied, 31 failed, 32 locked, 112 full.
TEST_F(RepositoryPolicyTest, CopyFailuresAreChargedToTheStateStorage) {
    // For states 13 and 14 the state alone does not settle the source. With flags 0x133 they are
    // charged to source 5, with 0x33D to source 8, so both combinations are listed.
    struct Case {
        int32_t state;
        uint32_t flags;
        int32_t source, type;
    } cases[] = {
        {1, 0x133, 8, 1},  {2, 0x133, 8, 1},  {3, 0x133, 5, 1},  {4, 0x133, 5, 1},
        {6, 0x133, 5, 1},  {9, 0x133, 5, 1},  {5, 0x133, 6, 1},  {10, 0x133, 6, 1},
        {7, 0x173, 7, 1},  {8, 0x173, 7, 1},  {11, 0x1F3, 7, 3}, {12, 0x1F3, 7, 3},
        {13, 0x133, 5, 3}, {14, 0x133, 5, 3}, {13, 0x33D, 8, 3}, {14, 0x33D, 8, 3},
    };
    for (const Case &c : cases) {
        StorageCopy_SetFlags(Repo.Copy, c.flags);
        StorageRequest_SetState(Request, c.state);
        // With a delta still allowed the handler could withdraw it and answer differently.
        // Clearing the permission leaves just the mapping under test.
        StorageRequest_SetDeltaAllowed(Request, 0);
        double retry = 0;
        // The code has to be one that no source ignores. An ignored failure leaves the last error
        // alone, and the getter would then report the previous row's source.
        Repository_OnCopyError(Repo.Copy, &Repo, Request, 0, 423, 0, &retry);
        int32_t source = 0, type = 0;
        Repository_GetLastError(&Repo, &source, nullptr, &type, nullptr, nullptr);
        EXPECT_EQ(c.source, source) << "state " << c.state;
        EXPECT_EQ(c.type, type) << "state " << c.state;
    }
    // The completion of an entry no piece holds.
    StorageCopy_SetFlags(Repo.Copy, 0x33D);
    double retry = 0;
    // Without a request there is no state to read. The handler must fall back to source 5 and type
    // 3, even under the flags that charge states 13 and 14 to source 8.
    Repository_OnCopyError(Repo.Copy, &Repo, nullptr, 0, 423, 0, &retry);
    int32_t source = 0, type = 0;
    Repository_GetLastError(&Repo, &source, nullptr, &type, nullptr, nullptr);
    EXPECT_EQ(5, source);
    EXPECT_EQ(3, type);
}

TEST_F(RepositoryPolicyTest, CopyFailureInAnUnknownStateIsFatal) {
    StorageRequest_SetState(Request, STORAGECOPY_STATE_SETUP);
    double retry = 0;
    // The handler ends the process, so the death test runs it in a child. The expected text is a
    // regular expression, hence the escaped parentheses.
    EXPECT_DEATH(Repository_OnCopyError(Repo.Copy, &Repo, Request, 0, 500, 0, &retry),
                 "Unhandled storage request state \\(0\\)");
}

// A request that may still take a delta is given back at once to be
// fetched whole, unless the failure passes by itself or the policy ignores
// it.
TEST_F(RepositoryPolicyTest, FailedDeltaIsWithdrawnUnlessThePolicyWaitsOrIgnores) {
    struct Case {
        int32_t state;
        uint32_t code, codeEx;
        int32_t response;
        double delay;
        int32_t withdrawn;
    } cases[] = {
        {10, WEBGET_ERROR_HASHFAILURE, 0, 3, 0, 1},  // rule: 4 after a back-off
        {5, 404, 0, 3, 0, 1},
        {8, WEBGET_ERROR_COMPRESSION, 0, 3, 0, 1},
        {5, WEBGET_ERROR_OS, 32, 4, 5, 0},
        {5, WEBGET_ERROR_OS, 112, 4, 5, 0},
        {13, 423, 0, 4, 5, 0},
        {5, WEBGET_ERROR_HEADERINCOMPLETE, 0, 4, 60, 0},
        {3, WEBGET_ERROR_HASHFAILURE, 0, 5, 0, 0},  // ignored: the local piece is just wrong
    };
    // Running total of the withdrawn rows, compared after every row: the first three raise it to 3
    // and the other five must leave it there.
    int32_t failures = 0;
    for (const Case &c : cases) {
        StorageCopy_SetFlags(Repo.Copy, 0x173);
        StorageRequest_SetState(Request, c.state);
        // Set again for every row, because a withdrawn delta leaves the request with its
        // permission cleared.
        StorageRequest_SetDeltaAllowed(Request, 1);
        double retry = -1;
        // A count of 3 would normally mean a back-off of 60 seconds, as the incomplete header row
        // still shows. The withdrawn rows return 3 with no delay instead, since fetching the piece
        // whole need not wait.
        int32_t response =
            Repository_OnCopyError(Repo.Copy, &Repo, Request, 3, c.code, c.codeEx, &retry);
        EXPECT_EQ(c.response, response) << "state " << c.state << " code " << c.code;
        EXPECT_DOUBLE_EQ(c.delay, retry - Time_GetTickSeconds()) << "code " << c.code;
        int32_t allowed = -1;
        StorageRequest_GetDeltaAllowed(Request, &allowed);
        EXPECT_EQ(c.withdrawn ? 0 : 1, allowed) << "code " << c.code;
        failures += c.withdrawn;
        EXPECT_EQ(failures, Repo.DeltaFailures);
    }
    EXPECT_TRUE(Logged("Disabling vcdiff ("));
}

TEST_F(RepositoryPolicyTest, DeltaCatalogNotFoundFallsBackUncounted) {
    // The fallback depends on the catalog being in delta mode, which is how a new catalog starts.
    ASSERT_EQ(1, Catalog_GetDelta(Repo.Catalog));
    double retry = -1;
    EXPECT_EQ(5, Repository_OnCatalogError(nullptr, &Repo, 0, 1, 404, 0, &retry));
    EXPECT_DOUBLE_EQ(0, retry - Time_GetTickSeconds());
    // Clearing the mode is what makes the fallback happen once: the same 404 reported again now
    // goes through the ordinary rules and is counted.
    EXPECT_EQ(0, Catalog_GetDelta(Repo.Catalog));
    EXPECT_EQ(0, Repo.ErrorCount);
    // The full catalog's 404 is a failure like any other.
    EXPECT_EQ(3, Repository_OnCatalogError(nullptr, &Repo, 0, 1, 404, 0, &retry));
    EXPECT_EQ(1, Repo.ErrorCount);
    // So is a delta catalog's other failure.
    Catalog_SetDelta(Repo.Catalog, 1);
    EXPECT_EQ(3, Repository_OnCatalogError(nullptr, &Repo, 1, 1, 500, 0, &retry));
    EXPECT_DOUBLE_EQ(15, retry - Time_GetTickSeconds());
    // A 500 does not show that the delta catalog is missing, so the mode stays on and the retry
    // asks for it again.
    EXPECT_EQ(1, Catalog_GetDelta(Repo.Catalog));
    EXPECT_EQ(2, Repo.ErrorCount);
}

TEST_F(RepositoryPolicyTest, CleanupAndDocumentAdaptersNameTheirSource) {
    struct Case {
        int32_t (*cleanup)(Storage *, void *, int32_t, uint32_t, uint32_t, double *);
        int32_t source;
    } cleanups[] = {{Repository_OnLocalCleanupError, 5},
                    {Repository_OnBackupCleanupError, 7},
                    {Repository_OnPendingCleanupError, 8}};
    for (const Case &c : cleanups) {
        double retry = 0;
        // A failed system call during cleanup is recorded for all three sources, so the last error
        // can be read back in each round.
        c.cleanup(nullptr, &Repo, 1, WEBGET_ERROR_OS, 31, &retry);
        int32_t source = 0, type = 0, index = 0;
        Repository_GetLastError(&Repo, &source, &index, &type, nullptr, nullptr);
        EXPECT_EQ(c.source, source);
        EXPECT_EQ(4, type);
        EXPECT_EQ(-1, index);
    }
    // These handlers also take the failure type, which the cleanup handlers fix at 4 themselves,
    // so they need a table of their own.
    struct DocumentCase {
        int32_t (*document)(AsyncJson *, void *, int32_t, int32_t, uint32_t, uint32_t, double *);
        int32_t source;
    } documents[] = {{Repository_OnAliasError, 1},
                     {Repository_OnLocalMetaFileError, 3},
                     {Repository_OnRemoteMetaFileError, 4}};
    // The order of the rows matters: the alias error comes first and leaves source 1 behind, which
    // is what the ignored local metafile failure must not overwrite.
    for (const DocumentCase &c : documents) {
        double retry = 0;
        c.document(nullptr, &Repo, 2, 1, 500, 0, &retry);
        int32_t source = 0, type = 0;
        Repository_GetLastError(&Repo, &source, nullptr, &type, nullptr, nullptr);
        // A failed load of the local metafile is ignored: the last error stays.
        EXPECT_EQ(c.source == 3 ? 1 : c.source, source);
        EXPECT_EQ(1, type);
    }
}

}  // namespace
