// The storage shell: types bound by name, chains of steps on the I/O
// workers with callbacks on the main thread, the first failure carried down
// the chain, closing while a read is in flight, unbinding refused while work
// is pending, pads in reads and writes, and the verify, inflate, delta and
// pad steps.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "core/base64.h"
#include "core/errors.h"
#include "platform/ioworker.h"
#include "repository/storage-private.h"
#include "repository/storage_testtype.h"
#include "repository/storagebackup.h"
#include "repository/storagecache.h"
#include "repository/storagefilepiece.h"
#include "repository/storagehttp.h"
#include "repository/storagemux.h"
#include "repository/storageref.h"
#include "support/core_fixture.h"
#include "support/storage_support.h"

namespace {

// Runs storage operations on real worker threads and checks what they leave in the shared TestType
// record, in the request's buffer, in the callback's TestCallResult and in the log. An operation
// needs Configure first, which binds a type to Store, and a Load call, which gives Request its
// segments and buffer. Run then starts it and runs the main loop until the callback; StartHeldRead
// and FinishHeldRead split that in two, so that a test can act while a read is in flight. Workers
// fill TestType meanwhile, so its call lists are compared after the callback, and Clear separates
// the cases of a table.
class StorageTest : public CoreTest {
   protected:
    StorageTest() : CoreTest(0, "ioworkers") {}
    void SetUp() override {
        // The count is in place before CoreTest::SetUp and goes back to 0 only after
        // CoreTest::TearDown, so whatever the base fixture starts and stops sees the same four
        // processors.
        IOWorker_SetTestProcessorCount(4);
        CoreTest::SetUp();
        TestType.Clear();
        StorageType_Register("file", &TestFileType);
        // An unknown type name is bound as httpPiece, so this name needs a test record too;
        // Configure("bogus") relies on it.
        StorageType_Register("httpPiece", &TestHttpPieceType);
        ASSERT_EQ(1, Storage_Create(&Store));
        ASSERT_EQ(1, StorageRequest_Create(&Request));
        Dictionary_Create(&Config);
    }
    void TearDown() override {
        // A failed ASSERT in SetUp returns early and TearDown still runs, so Store may be null
        // here.
        if (Store != nullptr) {
            // Work that a failed test left behind has to drain first: an unbind is refused while
            // an operation is pending, and the steps still use the request deleted below.
            EXPECT_TRUE(TestType_RunUntil([this] { return Storage_GetPendingCount(Store) == 0; }));
            Storage_Delete(&Store);
        }
        StorageRequest_Delete(&Request);
        Dictionary_Delete(&Config);
        Meta.Free();
        // Null takes the record away. This comes after Storage_Delete, when Store is no longer
        // bound to it.
        StorageType_Register("file", nullptr);
        StorageType_Register("httpPiece", nullptr);
        CoreTest::TearDown();
        IOWorker_SetTestProcessorCount(0);
    }
    // A null type leaves the key out, which the storage rejects, while an empty string is still a
    // name and goes the way of an unknown one. Clearing first drops keys such as "fail" that an
    // earlier call set. Config keeps its content afterwards, so a second storage can be configured
    // from it.
    int Configure(const char *type) {
        Dictionary_Clear(Config);
        if (type != nullptr)
            Dictionary_SetString(Config, "type", "%s", type);
        uint32_t capabilities = 0;
        return Storage_Configure(Store, nullptr, Config, &capabilities);
    }
    // Piece 0 of three files with pads: "aaa" 1, "bb", "c" 1 (size 8).
    void LoadThreeFiles(const std::string &digest = "AAAAAAAAAAAAAAAAAAAAAAAAAAA=") {
        // With pads the files start at offsets 0, 4 and 6 and the piece ends at 8. Packed, they
        // start at 0, 3 and 5 and the data ends at 6.
        std::string text =
            "{\"files\":[{\"name\":\"a\",\"size\":3,\"pad\":1},{\"name\":\"b\","
            "\"size\":2},{\"name\":\"c\",\"size\":1,\"pad\":1}],\"pieces\":{"
            "\"size\":8,\"digests\":[\"" +
            digest + "\"]}}";
        ASSERT_TRUE(Meta.Load(text));
        // The order counts: the request needs the files before piece 0 can be cut into its three
        // segments, and the segments before a buffer is allocated for them.
        Meta.Bind(Request);
        ASSERT_EQ(1, StorageRequest_BuildPiece(Request, 0));
        ASSERT_EQ(1, StorageRequest_AllocBuffer(Request));
    }
    // The same, with the digest of the padded piece given.
    void LoadThreeFilesOf(const std::string &piece) {
        // SHA-1 gives 20 bytes, which Base64 turns into 7 groups of 4, so 28 characters; text has
        // ample room, and the string is cut by length instead of relying on a terminator.
        uint8_t digest[20];
        Hash_ComputeBuffer(&SHA1Interface, piece.data(), piece.size(), digest, sizeof digest);
        char text[64];
        int32_t length = 0;
        Base64_Encode(digest, 20, text, sizeof text, &length);
        LoadThreeFiles(std::string(text, (size_t)length));
    }
    // The operation returns 1 once it is started, even if it is bound to fail; the failure arrives
    // in Code through the callback. That callback writes into the local result and runs on this
    // thread, hence the wait before returning.
    TestCallResult Run(const std::function<int(TestCallResult *)> &operation) {
        TestCallResult result;
        EXPECT_EQ(1, operation(&result));
        EXPECT_TRUE(TestType_RunUntil([&] { return result.Calls > 0; }));
        EXPECT_EQ(1, result.Calls);
        return result;
    }
    TestCallResult Read() {
        return Run([this](TestCallResult *r) {
            return Storage_Read(Store, Request, r, TestType_Callback);
        });
    }
    // A read whose step at the segment position the type keeps open.
    bool StartHeldRead(int32_t position, TestCallResult *result) {
        // HoldAt is set before the read starts, because a worker may reach the step at once. It
        // stays set afterwards. After a true result the read remains pending until FinishHeldRead.
        TestType.HoldAt = position;
        return Storage_Read(Store, Request, result, TestType_Callback) == 1 && TestType_WaitHeld();
    }
    // The type completes the step it kept, with 0.
    bool FinishHeldRead(TestCallResult *result) {
        // The exchange empties Held as it takes the task, so the same task cannot be completed
        // twice. The wait ends with the callback whatever code it brings, so callers still have to
        // check Code.
        StorageTask_Complete(TestType.Held.exchange(nullptr), 0, 0);
        return TestType_RunUntil([&] { return result->Calls > 0; });
    }
    std::string LogText() { return CoreTest_ReadFile(LogPath); }
    // LogPath is empty until this has run, so LogText is of use only afterwards. The test switches
    // the log off itself once it has taken the text.
    void StartLog() {
        LogPath = CoreTest_TempDir("log") + "/host.developer.log";
        ASSERT_TRUE(Debug_SetFlags(LogPath.c_str(), DEBUG_FILE));
    }

    Storage *Store = nullptr;
    StorageRequest *Request = nullptr;
    Dictionary *Config = nullptr;
    // Request is bound to this metainfo, so TearDown frees it only after the request is deleted.
    StorageTestMeta Meta;
    std::string LogPath;
};

}  // namespace

TEST_F(StorageTest, TypesAreBoundByNameIgnoringCase) {
    struct Case {
        const char *type;
        const StorageType *record;  // nullptr: the configuration fails
        const char *name;
    };
    // The name that comes back is the registered spelling, not the one given: "HTTPPIECE" yields
    // "httpPiece". An unknown name falls back to httpPiece, but a known name without a record
    // fails and leaves the storage with no type.
    const Case cases[] = {
        {"FILE", &TestFileType, "file"},
        {"File", &TestFileType, "file"},
        {"file", &TestFileType, "file"},
        {"bogus", &TestHttpPieceType, "httpPiece"},
        {"", &TestHttpPieceType, "httpPiece"},
        {"HTTPPIECE", &TestHttpPieceType, "httpPiece"},
        {"mux", nullptr, "none"},  // its record taken away here
    };
    // Registration is not tied to a storage and outlasts this test, so the real mux record is put
    // back further down, before the lookup of "MUX".
    StorageType_Register("mux", nullptr);
    StartLog();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.type);
        // Starting each case unbound makes sure that the type read back comes from this
        // configuration; the mux case could otherwise still show the httpPiece record of the case
        // before.
        Storage_SetType(Store, nullptr);
        EXPECT_EQ(c.record != nullptr ? 1 : 0, Configure(c.type));
        const StorageType *bound = nullptr;
        Storage_GetType(Store, &bound);
        EXPECT_EQ(c.record, bound);
        EXPECT_STREQ(c.name, StorageType_GetName(bound));
    }
    EXPECT_EQ(0, Configure(nullptr));
    // Configure(nullptr) left Config empty, so the type is set by hand, together with keys that
    // Configure would have cleared.
    Dictionary_SetString(Config, "type", "file");
    Dictionary_SetInt32(Config, "capabilities", STORAGE_CAPABILITY_DELTA);
    uint32_t capabilities = 0;
    EXPECT_EQ(1, Storage_Configure(Store, nullptr, Config, &capabilities));
    EXPECT_EQ((uint32_t)STORAGE_CAPABILITY_DELTA, capabilities);
    Dictionary_SetBoolean(Config, "fail", 1);
    // Store still holds an implementation after this refusal, which is why the last check of the
    // test expects one destroy fewer than creates.
    EXPECT_EQ(0, Storage_Configure(Store, nullptr, Config, &capabilities));
    // The address of a local integer stands for a record that is bound to no name; null, in
    // contrast, is named "none".
    EXPECT_STREQ("unknown", StorageType_GetName((const StorageType *)&capabilities));
    // Registering replaces the record of a known name and cannot add a new name.
    EXPECT_EQ(0, StorageType_Register("nonsense", &TestFileType));
    std::string log = LogText();
    Debug_SetFlags(nullptr, 0);
    EXPECT_NE(std::string::npos, log.find("Configuration dictionary missing type")) << log;
    EXPECT_NE(std::string::npos, log.find("Unknown storage type \"bogus\": bound as httpPiece"));
    EXPECT_NE(std::string::npos, log.find("\"mux\" is not available"));
    StorageType_Register("mux", &StorageMuxType);
    // The built-in records, by name in any case.
    struct Builtin {
        const char *name;
        const StorageType *record;
    };
    // "file" and "httpPiece" are left out because this fixture has bound those two names to test
    // records.
    for (const Builtin &b :
         {Builtin{"Http", &StorageHTTPType}, Builtin{"MUX", &StorageMuxType},
          Builtin{"backup", &StorageBackupType}, Builtin{"Cache", &StorageCacheType},
          Builtin{"ref", &StorageRefType}, Builtin{"filepiece", &StorageFilePieceType}})
        EXPECT_EQ(b.record, StorageType_FindByName(b.name)) << b.name;
    // Every bound implementation was destroyed when another took its place.
    EXPECT_EQ(TestType.Creates.load() - 1, TestType.Destroys.load());
}

TEST_F(StorageTest, ReadRunsOneStepPerSegmentAndCallsBackOnTheMainThread) {
    ASSERT_EQ(1, Configure("file"));
    LoadThreeFiles();
    TestCallResult result;
    ASSERT_EQ(1, Storage_Read(Store, Request, &result, TestType_Callback));
    // This holds however fast the workers are: the count falls only after the callback, and the
    // callback waits for the main thread to enter TestType_RunUntil.
    EXPECT_EQ(1, Storage_GetPendingCount(Store));
    ASSERT_TRUE(TestType_RunUntil([&] { return result.Calls > 0; }));
    EXPECT_EQ(0u, result.Code);
    EXPECT_EQ(Thread_GetMainId(), result.Thread);
    EXPECT_EQ(1, result.PendingDuring) << "pending until the callback has returned";
    EXPECT_EQ(0, Storage_GetPendingCount(Store));
    EXPECT_EQ((void *)Request, result.Request);
    // Each step starts after the one before it has completed, so the order is fixed even with
    // several workers.
    EXPECT_EQ(std::vector<std::string>({"Read 0", "Read 1", "Read 2"}), TestType.Calls);
    for (uint32_t thread : TestType.Threads) EXPECT_NE(Thread_GetMainId(), thread);
    // The type wrote over the pads; the padded request has zeros there.
    EXPECT_EQ(std::string("AAA\0BBC\0", 8), StorageTest_Data(Request, 8));
    EXPECT_EQ(0, Storage_GetErrorCount(Store));
    // A request with no segments: done without the type.
    TestType.Clear();
    // Binding again without StorageRequest_BuildPiece leaves the request without segments.
    Meta.Bind(Request);
    result = Read();
    EXPECT_EQ(0u, result.Code);
    result = Run(
        [this](TestCallResult *r) { return Storage_Write(Store, Request, r, TestType_Callback); });
    EXPECT_EQ(0u, result.Code);
    EXPECT_EQ(0u, TestType.CallCount());
}

TEST_F(StorageTest, FirstFailureStopsTheChainAndCountsOneError) {
    struct Case {
        int32_t failAt;
        std::vector<std::string> calls;
    };
    const Case cases[] = {
        {0, {"Read 0"}}, {1, {"Read 0", "Read 1"}}, {2, {"Read 0", "Read 1", "Read 2"}}};
    ASSERT_EQ(1, Configure("file"));
    LoadThreeFiles();
    // The count belongs to the storage and TestType.Clear does not touch it, so it goes 1, 2, 3
    // over the cases: one for each failed read, however many segments were left unread.
    int32_t errors = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.failAt);
        TestType.Clear();
        // Set after Clear, which drops the code of the previous case. With failAt 1, Read 0
        // succeeds, Read 1 fails and Read 2 is not called.
        TestType.ReadCodes[c.failAt] = WEBGET_ERROR_OS;
        TestCallResult result = Read();
        EXPECT_EQ((uint32_t)WEBGET_ERROR_OS, result.Code);
        EXPECT_EQ(7u, result.CodeEx);
        EXPECT_EQ(c.calls, TestType.Calls);
        EXPECT_EQ(++errors, Storage_GetErrorCount(Store));
    }
}

TEST_F(StorageTest, CloseDuringAReadEndsTheChainWith989) {
    ASSERT_EQ(1, Configure("file"));
    LoadThreeFiles();
    TestCallResult result;
    ASSERT_TRUE(StartHeldRead(0, &result));
    // Unlike an unbind, a close is accepted while a read is pending, and the type is told at once,
    // before its held step has ended.
    ASSERT_EQ(1, Storage_Close(Store));
    EXPECT_EQ(1, TestType.Closes.load());
    // The type finishes its read after all; the next step finds the
    // storage closed.
    ASSERT_TRUE(FinishHeldRead(&result));
    // The held step completed with 0, so this code comes from the chain and not from the type.
    EXPECT_EQ((uint32_t)WEBGET_ERROR_STORAGE, result.Code);
    EXPECT_EQ((uint32_t)STORAGE_CLOSED_CODEEX, result.CodeEx);
    EXPECT_EQ(std::vector<std::string>({"Read 0"}), TestType.Calls);
    // Later operations fail at once, closing again does nothing.
    Storage_Close(Store);
    EXPECT_EQ(1, TestType.Closes.load());
    // HoldAt is still 0 from the held read. Without the reset, a read that did reach the type
    // would be held at its first segment and give no callback.
    TestType.HoldAt = -1;
    result = Read();
    EXPECT_EQ((uint32_t)WEBGET_ERROR_STORAGE, result.Code);
    // The one call is still Read 0 from before the close.
    EXPECT_EQ(1u, TestType.CallCount());
}

TEST_F(StorageTest, UnbindIsRefusedWhileWorkIsPending) {
    ASSERT_EQ(1, Configure("file"));
    LoadThreeFiles();
    StartLog();
    TestCallResult result;
    ASSERT_TRUE(StartHeldRead(1, &result));
    EXPECT_EQ(0, Storage_Unbind(Store));
    // Binding another type would have to destroy the current implementation under the held step,
    // so it is refused just like a plain unbind.
    EXPECT_EQ(0, Storage_SetType(Store, &TestHttpPieceType));
    EXPECT_EQ(1, Storage_HasType(Store));
    EXPECT_EQ(0, TestType.Destroys.load());
    ASSERT_TRUE(FinishHeldRead(&result));
    EXPECT_EQ(0u, result.Code) << "the callback still runs";
    // The pending count drops once the callback has returned, so the call that was refused before
    // now goes through.
    EXPECT_EQ(1, Storage_Unbind(Store));
    EXPECT_EQ(0, Storage_HasType(Store));
    EXPECT_EQ(1, TestType.Destroys.load());
    std::string log = LogText();
    Debug_SetFlags(nullptr, 0);
    // A read counts as one operation however many segments it has, hence 1 and not 3.
    EXPECT_NE(std::string::npos, log.find("Unbind refused: 1 operations pending")) << log;
}

TEST_F(StorageTest, WritesHandThePadsAsZerosAndThePackedFormIntact) {
    ASSERT_EQ(1, Configure("file"));
    LoadThreeFiles();
    struct Case {
        const char *what;
        uint32_t flags;
        std::string buffer;
        std::vector<std::string> writes;
    };
    // In the padded buffer the '#' at offsets 3 and 7 are pad bytes and must reach the type as
    // zeros. In the packed one the segments are taken from offsets 0, 3 and 5, and the '#' at 6
    // and 7 lie past the data and must not be handed over.
    const Case cases[] = {
        {"padded, garbage in the pads",
         STORAGEREQUEST_PADDED,
         "aaa#bbc#",
         {std::string("aaa\0", 4), "bb", std::string("c\0", 2)}},
        // The packed form has no pad bytes: the next file's data follows.
        {"packed", 0, "aaabbc##", {"aaa", "bb", "c"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TestType.Clear();
        ASSERT_TRUE(StorageTest_Fill(Request, c.buffer, c.flags));
        TestCallResult result = Run([this](TestCallResult *r) {
            return Storage_Write(Store, Request, r, TestType_Callback);
        });
        EXPECT_EQ(0u, result.Code);
        // The expected strings with pads are built with explicit lengths, since a plain literal
        // would end at its first zero byte and a missing pad would go unnoticed.
        EXPECT_EQ(c.writes, TestType.Writes);
    }
}

TEST_F(StorageTest, VerifyInflateDeltaAndPadSteps) {
    // The digest of the padded piece "aaa\0bb" "c\0".
    const std::string piece("aaa\0bbc\0", 8);
    ASSERT_EQ(1, Configure("file"));
    LoadThreeFilesOf(piece);
    auto step = [this](int (*operation)(Storage *, StorageRequest *, void *, StorageCallback)) {
        return Run(
            [&](TestCallResult *r) { return operation(Store, Request, r, TestType_Callback); });
    };
    struct Case {
        const char *what;
        int (*operation)(Storage *, StorageRequest *, void *, StorageCallback);
        std::string buffer;
        uint32_t flags;
        uint32_t code, codeEx;
    };
    // The pad case has to stay last, because the checks after the loop use the buffer it leaves
    // behind.
    const Case cases[] = {
        {"verify: the piece", Storage_Verify, piece, STORAGEREQUEST_PADDED, 0, 0},
        {"verify: one byte off", Storage_Verify, std::string("aaa\0bbd\0", 8),
         STORAGEREQUEST_PADDED, WEBGET_ERROR_HASHFAILURE, 0},
        {"inflate: not zlib", Storage_Inflate, "not zlib at all", STORAGEREQUEST_ZLIB,
         WEBGET_ERROR_COMPRESSION, (uint32_t)Z_DATA_ERROR},
        // A window that adds 20 bytes to a piece of 8.
        {"delta: output past the piece", Storage_ApplyDelta,
         std::string("\x08\0\0\0\0\x14\x02\0\0\0", 10) + std::string(20, 'q') + "\x01\x14",
         STORAGEREQUEST_VCDIFF, WEBGET_ERROR_VCDIFF, 0},
        {"pad", Storage_Pad, "aaabbc", 0, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Content and flags are set anew for each case, so what a failed step did to the buffer
        // does not reach the next one.
        ASSERT_TRUE(StorageTest_Fill(Request, c.buffer, c.flags));
        int32_t index = -1, count = -1;
        // Reading the delta header is a separate call that comes before the step; the other
        // buffers have no such header.
        if (c.flags & STORAGEREQUEST_VCDIFF) {
            ASSERT_EQ(1, StorageRequest_DecodeVCDiffHeader(Request, &index, &count));
        }
        TestCallResult result = step(c.operation);
        EXPECT_EQ(c.code, result.Code);
        EXPECT_EQ(c.codeEx, result.CodeEx);
    }
    // The pad step left the padded piece, which verifies.
    EXPECT_EQ(piece, StorageTest_Data(Request, 8));
    // From "aaabbc" the pad step moved "bb" from offset 3 to 4 and "c" from 5 to 6, with zeros at
    // 3 and 7. There is no new Fill before this verify, so the flags the step left must fit the
    // padded form as well.
    EXPECT_EQ(0u, step(Storage_Verify).Code);
    // The verify, inflate and delta failures count one each; the pad step and the last verify add
    // nothing.
    EXPECT_EQ(3, Storage_GetErrorCount(Store));
    EXPECT_EQ(0u, TestType.CallCount()) << "these steps never reach the type";
}

// A run: operations on two storages as one chain of steps, all on the
// workers, with one callback at its end. Each storage counts the run as
// pending until then; the mark tells which operation the run reached, a
// failure ends it there, and the halt flag stops it at the next operation.
TEST_F(StorageTest, ARunChainsOperationsOverStoragesWithOneCallback) {
    const std::string piece("AAA\0BBC\0", 8);  // what the type's reads leave
    ASSERT_EQ(1, Configure("file"));
    // The digest has to be that of the upper-case bytes, because the run verifies what its own
    // reads have just put into the buffer.
    LoadThreeFilesOf(piece);
    Storage *other = nullptr;
    ASSERT_EQ(1, Storage_Create(&other));
    uint32_t capabilities = 0;
    // Config still names "file" from the Configure call above, so both storages use the same test
    // type and their calls land in one list.
    ASSERT_EQ(1, Storage_Configure(other, nullptr, Config, &capabilities));
    int32_t halt = 0;
    // The local run is gone when this returns, while its steps are still under way; halt, request
    // and result are passed by pointer and have to outlive the callback. The numbers 5, 10 and 13
    // are the marks of the read, the verify and the write.
    auto start = [&](TestCallResult *result) {
        StorageRun run;
        StorageRun_Begin(&run, Store, Request, &halt);
        StorageRun_Add(&run, Store, Storage_AddRead, 5);
        StorageRun_Add(&run, other, Storage_AddVerify, 10);
        StorageRun_Add(&run, other, Storage_AddWrite, 13);
        return StorageRun_Post(&run, result, TestType_Callback);
    };
    const std::vector<std::string> reads = {"Read 0", "Read 1", "Read 2"};
    // The verify leaves no entry here, as it does not reach the type; only the mark and the final
    // code tell that it was passed.
    const std::vector<std::string> all = {"Read 0",  "Read 1",  "Read 2",
                                          "Write 0", "Write 1", "Write 2"};
    struct Case {
        const char *what;
        int32_t failAt, holdAt;  // read positions, -1: none
        uint32_t code, codeEx;
        int32_t mark;
        std::vector<std::string> calls;
    };
    // A failure at segment 1 leaves the mark at 5, that of the read. The halted case holds the
    // last segment, 2, so that the next thing due is the verify: all three reads are recorded, the
    // mark stays at 5, and the code is that of a closed storage.
    const Case cases[] = {
        {"through", -1, -1, 0, 0, 13, all},
        {"read fails", 1, -1, WEBGET_ERROR_OS, 7, 5, {"Read 0", "Read 1"}},
        {"halted during the read", -1, 2, WEBGET_ERROR_STORAGE, STORAGE_CLOSED_CODEEX, 5, reads},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TestType.Clear();
        halt = 0;
        // A 13 left by the case before would hide a run that never set its mark.
        StorageRequest_SetRunMark(Request, 0);
        if (c.failAt >= 0)
            TestType.ReadCodes[c.failAt] = WEBGET_ERROR_OS;
        TestCallResult result;
        // Run would wait straight through to the callback, so the held case starts and finishes
        // the run by hand to act in between.
        if (c.holdAt >= 0) {
            TestType.HoldAt = c.holdAt;
            ASSERT_EQ(1, start(&result));
            ASSERT_TRUE(TestType_WaitHeld());
            // Both storages hold the run: neither may change type under it.
            EXPECT_EQ(1, Storage_GetPendingCount(Store));
            EXPECT_EQ(1, Storage_GetPendingCount(other));
            EXPECT_EQ(0, Storage_Unbind(other));
            // The run is stopped inside a read step at this point, so the flag is set before the
            // next operation can look at it.
            halt = 1;
            ASSERT_TRUE(FinishHeldRead(&result));
        } else {
            result = Run(start);
        }
        EXPECT_EQ(c.code, result.Code);
        EXPECT_EQ(c.codeEx, result.CodeEx);
        EXPECT_EQ(Thread_GetMainId(), result.Thread);
        EXPECT_EQ(1, result.PendingDuring) << "pending until the callback has returned";
        EXPECT_EQ(0, Storage_GetPendingCount(Store));
        EXPECT_EQ(0, Storage_GetPendingCount(other));
        int32_t mark = -1;
        StorageRequest_GetRunMark(Request, &mark);
        EXPECT_EQ(c.mark, mark);
        EXPECT_EQ(c.calls, TestType.Calls);
        for (uint32_t thread : TestType.Threads) EXPECT_NE(Thread_GetMainId(), thread);
        // Through the verify, the write was handed the piece.
        std::vector<std::string> writes;
        // For the runs that end at mark 5 the list stays empty, so the comparison also checks that
        // nothing was written.
        if (c.mark == 13)
            writes = {std::string("AAA\0", 4), "BB", std::string("C\0", 2)};
        EXPECT_EQ(writes, TestType.Writes);
    }
    // TearDown knows only Store, so this storage has to go here, while its type is still
    // registered.
    Storage_Delete(&other);
}

TEST_F(StorageTest, OperationsATypeDoesNotOfferComplete501) {
    ASSERT_EQ(1, Configure("bogus"));
    LoadThreeFiles();
    Dictionary *files = nullptr;
    StorageRequest_GetFiles(Request, &files);
    DictionaryNode *file = nullptr;
    FileList_GetFirstFile(files, &file);
    // Run expects the start itself to return 1, so an unsupported operation is accepted first and
    // refused through the callback.
    TestCallResult result =
        Run([&](TestCallResult *r) { return Storage_Write(Store, Request, r, TestType_Callback); });
    EXPECT_EQ((uint32_t)STORAGE_CODE_NOTSUPPORTED, result.Code);
    result = Run([&](TestCallResult *r) {
        return Storage_CompleteFile(Store, files, file, r, TestType_Callback);
    });
    EXPECT_EQ((uint32_t)STORAGE_CODE_NOTSUPPORTED, result.Code);
    EXPECT_EQ((void *)file, result.Request) << "the completion carries the file";
    result = Run(
        [&](TestCallResult *r) { return Storage_Erase(Store, files, file, r, TestType_Callback); });
    EXPECT_EQ((uint32_t)STORAGE_CODE_NOTSUPPORTED, result.Code);
    // An erase carries no file in its completion, although it was given one just like the call
    // before.
    EXPECT_EQ(nullptr, result.Request);
    // The file type offers both.
    ASSERT_EQ(1, Configure("file"));
    // The bound type could be replaced without an explicit unbind because Run had waited for each
    // earlier operation to end.
    result = Run([&](TestCallResult *r) {
        return Storage_CompleteFile(Store, files, file, r, TestType_Callback);
    });
    EXPECT_EQ(0u, result.Code);
    result = Run(
        [&](TestCallResult *r) { return Storage_Erase(Store, files, file, r, TestType_Callback); });
    EXPECT_EQ(0u, result.Code);
    // There is no Clear in this test, so the list also shows that the refused operations left no
    // call behind.
    EXPECT_EQ(std::vector<std::string>({"CompleteFile", "Erase"}), TestType.Calls);
}

TEST_F(StorageTest, StatisticsTickAndOperationContexts) {
    ASSERT_EQ(1, Configure("file"));
    Storage_Tick(Store);
    EXPECT_EQ(1, TestType.Ticks.load());
    Dictionary *stats = nullptr;
    Dictionary_Create(&stats);
    ASSERT_EQ(1, Storage_GetStatistics(Store, stats));
    char text[64] = "";
    Dictionary_GetString(stats, "type", text, sizeof text);
    EXPECT_STREQ("file", text);
    Dictionary_GetString(stats, "id", text, sizeof text);
    EXPECT_STREQ(Store->Class.InstanceId, text);
    // The keys have to be present even though this storage has not read or written anything yet.
    for (const char *key : {"errorCount", "pendingRequests", "readBytes", "writeBytes",
                            "maxReadSpeed", "maxWriteSpeed", "readSpeed", "writeSpeed", "testKey"})
        EXPECT_EQ(1, Dictionary_HasKey(stats, key)) << key;
    Dictionary_Delete(&stats);
    StorageOperationContext *context = nullptr;
    // Only the addresses matter: three distinct locals show that the context gives back the same
    // pointers in the order they were passed.
    int owner = 0, request = 0, extra = 0;
    ASSERT_EQ(1, StorageOperationContext_Create(Store, &owner, &request, &extra, &context));
    void *a = nullptr, *b = nullptr, *c = nullptr;
    StorageOperationContext_Get(context, &a, &b, &c);
    EXPECT_EQ((void *)&owner, a);
    EXPECT_EQ((void *)&request, b);
    EXPECT_EQ((void *)&extra, c);
    EXPECT_EQ(1, StorageOperationContext_Delete(Store, &context));
    // Delete takes the address of the pointer so that it can reset it for the caller.
    EXPECT_EQ(nullptr, context);
}
