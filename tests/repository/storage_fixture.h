// storage_fixture.h - the fixture of the tests of storage types that sit on
// other storages: I/O workers, the tests' own type bound as "file", one
// storage and one request under test, a developer log to search, and the
// main-thread loop that runs operations to their callback.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/ioworker.h"
#include "repository/storage_testtype.h"
#include "support/core_fixture.h"
#include "support/storage_support.h"

class StorageTypeTest : public CoreTest {
   protected:
    StorageTypeTest() : CoreTest(0, "asyncfiles") {}
    void SetUp() override {
        IOWorker_SetTestProcessorCount(4);
        CoreTest::SetUp();
        TestType.Clear();
        StorageType_Register("file", &TestFileType);
        Storage_Create(&Store);
        StorageRequest_Create(&Request);
        Log = CoreTest_TempDir("log") + "/host.developer.log";
        Debug_SetFlags(Log.c_str(), DEBUG_FILE);
    }
    void TearDown() override {
        EXPECT_TRUE(TestType_RunUntil([this] { return Storage_GetPendingCount(Store) == 0; }));
        Debug_SetFlags(nullptr, 0);
        Storage_Delete(&Store);
        StorageRequest_Delete(&Request);
        StorageType_Register("file", nullptr);
        TestType.Clear();
        CoreTest::TearDown();
        IOWorker_SetTestProcessorCount(0);
    }
    void Build(StorageTestMeta &meta, std::vector<int32_t> pieces) {
        meta.Bind(Request);
        for (int32_t piece : pieces) ASSERT_EQ(1, StorageRequest_BuildPiece(Request, piece));
        ASSERT_EQ(1, StorageRequest_AllocBuffer(Request));
    }
    TestCallResult Run(Storage *store,
                       int (*operation)(Storage *, StorageRequest *, void *, StorageCallback)) {
        return TestType_Run(store, operation, Request);
    }
    bool Logged(const std::string &text) {
        return CoreTest_ReadFile(Log).find(text) != std::string::npos;
    }

    Storage *Store = nullptr;
    StorageRequest *Request = nullptr;
    std::string Log;
};
