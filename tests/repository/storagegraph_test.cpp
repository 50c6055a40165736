// The storage types that combine others: the backup (reads prefer the
// backup's copy; a write preserves the local bytes of pieces the backup
// does not hold yet, a locked local file ends it with 964, other failures
// are counted and skipped), the multiplexer (a read goes whole to the
// member with the fewest pending operations, then errors, then the first)
// and the reference (only a live Storage's id, not any object's). Real
// piece-file storages where files matter, the tests' own type elsewhere.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "core/errors.h"
#include "platform/platform.h"
#include "repository/metafile-private.h"
#include "repository/storage-private.h"
#include "repository/storage_fixture.h"
#include "repository/storagemux-private.h"
#include "repository/storagemux.h"
#include "repository/storagerequest-private.h"
#include "support/core_fixture.h"
#include "support/storage_support.h"

namespace {

// Fixture for storages that wrap other storages. Store, the storage under test, and Request are
// inherited; Others holds the helper storages a test sets up beside it. A test usually fills piece
// directories through helpers, configures Store over the same directories, lays pieces into
// Request with Build, performs one operation with Run, and then looks at the buffer, the piece
// files or the statistics.
class StorageGraphTest : public StorageTypeTest {
   protected:
    void SetUp() override {
        StorageTypeTest::SetUp();
        Dir = CoreTest_TempDir("pieces");
        // Files a (5), b (10, pad 1), c (4) in pieces of 8: three pieces.
        ASSERT_TRUE(Meta.Load(StorageTest_MetaTextOf({{"a", 0, 0}, {"b", 0, 1}, {"c", 0, 0}},
                                                     {"AAAAA", "bbbbbbbbbb", "CCCC"}, 8, &Stream)));
        // The entries and b's pad make 5 + 10 + 1 + 4 = 20 bytes, so piece 2 holds c's four bytes
        // and nothing after them. Filling up with zeros to 24 lets substr(index * 8, 8) give a
        // whole padded piece.
        Stream.resize(24, '\0');
    }
    void TearDown() override {
        for (Storage *&s : Others) Storage_Delete(&s);
        Meta.Free();
        StorageTypeTest::TearDown();
    }
    // Settings of a piece-file storage in Dir/<name>.
    Dictionary *Pieces(const std::string &name) {
        // Each call makes a new dictionary, and Configure deletes the one it is given. A test that
        // needs the same directory for a helper and for Store therefore calls Pieces twice.
        Dictionary *dict = nullptr;
        Dictionary_Create(&dict);
        Dictionary_SetString(dict, "type", "filePiece");
        Dictionary_SetString(dict, "pieceExtension", ".piece");
        Dictionary_SetBoolean(dict, "systemBuffer", 1);
        Dictionary_SetString(dict, "path", "%s", (Dir + "/" + name).c_str());
        return dict;
    }
    Dictionary *Type(const char *type) {
        Dictionary *dict = nullptr;
        Dictionary_Create(&dict);
        Dictionary_SetString(dict, "type", "%s", type);
        return dict;
    }
    // Configures a storage from dict with children under keys.
    int Configure(Storage *store, Dictionary *dict,
                  std::vector<std::pair<std::string, Dictionary *>> children = {}) {
        // Each child is merged into a dictionary inside dict and then deleted, so deleting dict
        // below ends the whole tree. Configure uses up all the dictionaries it is given, also when
        // the storage refuses them; callers must not touch them afterwards.
        for (auto &child : children) {
            Dictionary *inner = nullptr;
            Dictionary_SetDictionary(dict, child.first.c_str(), nullptr, &inner);
            Dictionary_Merge(inner, child.second, 1);
            Dictionary_Delete(&child.second);
        }
        uint32_t capabilities = 0;
        int ok = Storage_Configure(store, nullptr, dict, &capabilities);
        Dictionary_Delete(&dict);
        return ok;
    }
    Storage *Other(Dictionary *dict) {
        Storage *store = nullptr;
        Storage_Create(&store);
        // Recorded before it is configured, so that TearDown deletes the storage even when
        // Configure fails.
        Others.push_back(store);
        EXPECT_EQ(1, Configure(store, dict));
        return store;
    }
    void Build(std::vector<int32_t> pieces) { StorageTypeTest::Build(Meta, pieces); }
    // Writes the pieces' given bytes into a piece-file storage.
    void Put(Storage *pieces, std::vector<int32_t> indexes, const std::string &bytes) {
        // The bytes follow the order of indexes, 8 for each piece, and must fit the buffer that
        // Build has just made. A failed ASSERT here leaves Put only; the calling test goes on.
        Build(indexes);
        memcpy(Request->Buffer, bytes.data(), bytes.size());
        ASSERT_EQ(0u, Run(pieces, Storage_Write).Code);
    }
    std::string PieceFile(const std::string &name, int32_t index) {
        // The name comes from the digest in Meta, not from what the file holds. That is why a
        // piece 1 made of 'o' bytes still lies under the real piece 1's name.
        char hex[PIECELIST_HEXSIZE];
        PieceList_GetDigestHex(Meta.Meta->Pieces, index, hex, sizeof hex);
        return Dir + "/" + name + "/" + hex + ".piece";
    }
    int64_t Stat(Storage *store, const char *key) { return TestType_StatNumber(store, key); }

    std::vector<Storage *> Others;
    StorageTestMeta Meta;
    std::string Dir, Stream;
};

}  // namespace

TEST_F(StorageGraphTest, BackupReadsPreferTheBackupsCopy) {
    Storage *local = Other(Pieces("local"));
    Storage *held = Other(Pieces("backup"));
    Put(local, {0, 1, 2}, Stream);
    // These bytes differ from the local piece 1 on purpose: only then does the read show which of
    // the two copies was taken.
    std::string old = std::string(7, 'o') + '\0';  // piece 1 ends with b's pad
    Put(held, {1}, old);
    ASSERT_EQ(1, Configure(Store, Type("backup"),
                           {{"local", Pieces("local")}, {"backup", Pieces("backup")}}));
    Build({0, 1, 2});
    ASSERT_EQ(0u, Run(Store, Storage_Read).Code);
    // Bytes 0 to 7 come from the local storage, 8 to 15 from the backup, 16 to 23 from the local
    // storage again, all in one request.
    EXPECT_EQ(Stream.substr(0, 8) + old + Stream.substr(16), StorageTest_Data(Request, 24));
    // The other slots: Exists is not offered, Erase is the backup's,
    // CompleteFile the local's.
    EXPECT_EQ((uint32_t)STORAGE_CODE_NOTSUPPORTED, Run(Store, Storage_Exists).Code);
    Dictionary *stats = nullptr;
    Dictionary_Create(&stats);
    Storage_GetStatistics(Store, stats);
    Dictionary *child = nullptr;
    for (const char *key : {"storage", "storageBackup"}) {
        ASSERT_TRUE(Dictionary_GetDictionary(stats, key, &child)) << key;
        char path[400] = "";
        Dictionary_GetString(child, "outputPath", path, sizeof path);
        // "storage" has seven letters, so key[7] is its terminator and selects the local path; in
        // "storageBackup" the same position is 'B'.
        EXPECT_EQ(Dir + (key[7] == 0 ? "/local/" : "/backup/"), path);
    }
    Dictionary_Delete(&stats);
}

TEST_F(StorageGraphTest, PreservationCopiesOnlyPiecesTheBackupLacks) {
    Storage *local = Other(Pieces("local"));
    Storage *held = Other(Pieces("backup"));
    Put(local, {0, 1, 2}, Stream);
    Put(held, {1}, std::string(8, 'o'));
    ASSERT_EQ(1, Configure(Store, Type("backup"),
                           {{"local", Pieces("local")}, {"backup", Pieces("backup")}}));
    Build({0, 1, 2});
    memset(Request->Buffer, 'n', 24);  // what would overwrite the local files
    ASSERT_EQ(0u, Run(Store, Storage_Write).Code);
    EXPECT_EQ(Stream.substr(0, 8), CoreTest_ReadFile(PieceFile("backup", 0)));
    // Eight 'o' were put, but the eighth is stream offset 15, b's pad byte, and the file is
    // expected to hold zero there. The 'n' bytes must not show up in any of the three files: the
    // backup saves what is on disk, not what the request is about to write.
    EXPECT_EQ(std::string(7, 'o') + '\0', CoreTest_ReadFile(PieceFile("backup", 1)));
    EXPECT_EQ(Stream.substr(16, 8), CoreTest_ReadFile(PieceFile("backup", 2)));
    // Piece 0 has two segments (five bytes of a, three of b), pieces 1 and 2 have one each. That
    // makes four, and three remain once piece 1's has been dropped.
    int32_t segments = 0;
    StorageRequest_GetSegmentCount(Request, &segments);
    EXPECT_EQ(3, segments) << "piece 1's segment left the request";
    // Everything held now: nothing is read, even with the local files gone.
    CoreTest_RemoveAll(Dir + "/local");
    // The first write left all three pieces in the backup. With the local directory gone, a single
    // local read would raise readFailures, so the zero below shows that none was tried.
    Build({0, 1, 2});
    ASSERT_EQ(0u, Run(Store, Storage_Write).Code);
    EXPECT_EQ(0, Stat(Store, "readFailures"));
    EXPECT_EQ(0, Stat(Store, "writeFailures"));
}

TEST_F(StorageGraphTest, PreservationFailures) {
    // A missing local file is skipped and counted.
    Other(Pieces("backup"));
    ASSERT_EQ(1, Configure(Store, Type("backup"),
                           {{"local", Pieces("local")}, {"backup", Pieces("backup")}}));
    // Nothing has been written to the local directory, so reading piece 0 fails with 964 and
    // system error 2, no such file. The write still reports success, since there was nothing to
    // preserve.
    Build({0});
    EXPECT_EQ(0u, Run(Store, Storage_Write).Code);
    EXPECT_EQ(1, Stat(Store, "readFailures"));
    EXPECT_TRUE(Logged("Backup read failed - skipping (964) (2)"));
    EXPECT_FALSE(CoreTest_FileExists(PieceFile("backup", 0)));
    // A locked local file ends the write with its error, to be retried.
    uint32_t locked = 0;
    // Takes the first system error number that the platform layer regards as a lock, so the test
    // does not depend on one platform's numbering.
    for (uint32_t code = 1; code < 200 && locked == 0; code++)
        if (Platform_IsErrorLocked(code))
            locked = code;
    ASSERT_NE(0u, locked);
    {
        std::lock_guard<std::mutex> hold(TestType.Lock);
        // Makes the test type finish its tasks as a locked file would: success turns into
        // WEBGET_ERROR_OS, other codes stay, and the extended code is the lock error in both
        // cases.
        TestType.Completer = [locked](StorageTask *task, uint32_t code) {
            StorageTask_Complete(task, code == 0 ? (uint32_t)WEBGET_ERROR_OS : code, locked);
        };
    }
    // A new Store starts with its own counters. The old one has already counted a read failure,
    // which would spoil the check for zero at the end.
    Storage_Delete(&Store);
    Storage_Create(&Store);
    ASSERT_EQ(1, Configure(Store, Type("backup"),
                           {{"local", Type("file")}, {"backup", Pieces("backup")}}));
    Build({0});
    TestCallResult result = Run(Store, Storage_Write);
    EXPECT_EQ((uint32_t)WEBGET_ERROR_OS, result.Code);
    // Both codes must come through unchanged, as the extended one is what tells a lock from other
    // system errors. The failure is returned instead of counted.
    EXPECT_EQ(locked, result.CodeEx);
    EXPECT_EQ(0, Stat(Store, "readFailures"));
}

TEST_F(StorageGraphTest, MuxChoosesFewestPendingThenFewestErrors) {
    Dictionary *dict = Type("mux");
    Dictionary *list = nullptr, *item = nullptr;
    Dictionary_SetList(dict, "storages", nullptr, &list);
    for (int32_t i = 0; i < 3; i++) {
        Dictionary_SetDictionaryAt(list, i, nullptr, &item);
        Dictionary_SetString(item, "type", "file");
    }
    ASSERT_EQ(1, Configure(Store, dict));
    StorageMux *mux = nullptr;
    // The cast holds only because Store has just been configured as a "mux"; the instance behind
    // another type has another layout.
    Storage_GetTypeInstance(Store, (void **)&mux);
    std::vector<Storage *> members;
    // The order of this chain gives the members their numbers in the cases below.
    for (StorageMuxMember *m = mux->Head; m != nullptr; m = m->Next) members.push_back(m->Store);
    ASSERT_EQ(3u, members.size());
    struct Case {
        int32_t pending[3], errors[3];
        int32_t chosen;
    };
    // In the first case member 0 has no errors but two pending operations, so it loses to 1 and 2,
    // which tie at 1 and 3, and the earlier one wins. In the last, member 1 drops out for its
    // pending operation although it has no errors, and 2 beats 0 by 4 errors to 5.
    const Case cases[] = {{{2, 1, 1}, {0, 3, 3}, 1},
                          {{0, 0, 0}, {0, 0, 0}, 0},
                          {{1, 1, 1}, {4, 3, 2}, 2},
                          {{0, 1, 0}, {5, 0, 4}, 2}};
    for (const Case &c : cases) {
        for (int32_t i = 0; i < 3; i++) {
            // Load is simulated by adding pending operations that no request stands behind; they
            // have to be taken off again at the end of the case.
            for (int32_t p = 0; p < c.pending[i]; p++) Storage_AddPending(members[i]);
            members[i]->ErrorCount = c.errors[i];
        }
        size_t before = TestType.CallCount();
        Build({0});  // two segments: both read from the chosen member
        TestCallResult result = Run(Store, Storage_Read);
        EXPECT_EQ(0u, result.Code);
        EXPECT_EQ(members[c.chosen], Request->Storage) << c.chosen;
        EXPECT_EQ(2u, TestType.CallCount() - before);
        for (int32_t i = 0; i < 3; i++) {
            // Equal to the given load again: whatever the multiplexer added to the chosen member
            // for the read has been given back.
            EXPECT_EQ(c.pending[i], Storage_GetPendingCount(members[i])) << i;
            for (int32_t p = 0; p < c.pending[i]; p++) Storage_RemovePending(members[i]);
            members[i]->ErrorCount = 0;
        }
    }
    // A failing read still gives the member back.
    {
        std::lock_guard<std::mutex> hold(TestType.Lock);
        // With pending and error counts all back at zero, the tie falls to member 0, which is why
        // its count is the one checked afterwards.
        TestType.ReadCodes[0] = WEBGET_ERROR_OS;
    }
    Build({0});
    EXPECT_EQ((uint32_t)WEBGET_ERROR_OS, Run(Store, Storage_Read).Code);
    EXPECT_EQ(0, Storage_GetPendingCount(members[0]));
    EXPECT_EQ((uint32_t)STORAGE_CODE_NOTSUPPORTED, Run(Store, Storage_Write).Code);
    Dictionary *stats = nullptr, *entries = nullptr;
    Dictionary_Create(&stats);
    Storage_GetStatistics(Store, stats);
    ASSERT_TRUE(Dictionary_GetList(stats, "storages", &entries));
    int32_t count = 0;
    Dictionary_GetCount(entries, &count);
    EXPECT_EQ(3, count);
    Dictionary_Delete(&stats);
}

TEST_F(StorageGraphTest, MuxSettings) {
    // Four settings that must be refused: no "storages" at all, an empty list, a list whose first
    // entry is not a dictionary, and a member whose own configuration fails. The variable list is
    // reused, pointing into a different dictionary each time.
    Dictionary *empty = Type("mux"), *list = nullptr, *item = nullptr;
    Dictionary_SetList(empty, "storages", nullptr, &list);
    Dictionary *notDict = Type("mux");
    Dictionary_SetList(notDict, "storages", nullptr, &list);
    DictionaryNode *node = nullptr;
    // Creates entry 0 without giving it a dictionary, so the list is not empty but its entry is
    // unusable.
    Dictionary_EnsureNodeAt(list, 0, &node);
    Dictionary *failing = Type("mux");
    Dictionary_SetList(failing, "storages", nullptr, &list);
    Dictionary_SetDictionaryAt(list, 0, nullptr, &item);
    Dictionary_SetString(item, "type", "file");
    Dictionary_SetBoolean(item, "fail", 1);
    for (Dictionary *dict : {Type("mux"), empty, notDict, failing}) {
        Storage *store = nullptr;
        Storage_Create(&store);
        Others.push_back(store);
        EXPECT_EQ(0, Configure(store, dict));
    }
    for (const char *name : {"storages", "storage index", "storage dictionary"})
        EXPECT_TRUE(Logged(std::string("Configuration dictionary missing ") + name)) << name;
}

TEST_F(StorageGraphTest, RefNamesOnlyALiveStorage) {
    Storage *target = Other(Type("file"));
    std::string id = Class_ConvertToInstanceId(target);
    struct Case {
        std::string id;
        int ok;
    };
    // All cases configure the same Store one after the other, so the refusals also run on a
    // storage that has already been a working reference.
    const Case cases[] = {
        {id, 1},
        {Class_ConvertToInstanceId(Request), 0},  // a live object, not a storage
        {Class_ConvertToInstanceId(Store), 0},    // itself
        {"0123456789abcdef0123456789abcdef", 0},
        {"", 0},
    };
    for (const Case &c : cases) {
        Dictionary *dict = Type("ref");
        Dictionary_SetString(dict, "id", "%s", c.id.c_str());
        EXPECT_EQ(c.ok, Configure(Store, dict)) << c.id;
        // An empty id is treated as a missing key and logs a different message, which is checked
        // after the loop.
        if (!c.ok && !c.id.empty()) {
            EXPECT_TRUE(Logged("Invalid instance id " + c.id));
        }
    }
    EXPECT_TRUE(Logged("Configuration dictionary missing id"));
    // Operations reach the target's type.
    Dictionary *dict = Type("ref");
    Dictionary_SetString(dict, "id", "%s", id.c_str());
    // The last case ended in a refusal, so the reference has to be set up again before operations
    // can go through it.
    ASSERT_EQ(1, Configure(Store, dict));
    Build({0});
    EXPECT_EQ(0u, Run(Store, Storage_Read).Code);
    EXPECT_EQ(0u, Run(Store, Storage_Write).Code);
    EXPECT_EQ((uint32_t)STORAGE_CODE_NOTFOUND, Run(Store, Storage_Exists).Code);
    std::vector<std::string> calls;
    {
        std::lock_guard<std::mutex> hold(TestType.Lock);
        calls = TestType.Calls;
    }
    // Piece 0 has two segments, so Read and Write each reach the type twice, while Exists arrives
    // once for the whole request. The comparison is exact: an extra call would fail it as well.
    EXPECT_EQ((std::vector<std::string>{"Read 0", "Read 1", "Write 0", "Write 1", "Exists"}),
              calls);
    Dictionary *stats = nullptr;
    Dictionary_Create(&stats);
    Storage_GetStatistics(Store, stats);
    char text[64] = "";
    Dictionary_GetString(stats, "refId", text, sizeof text);
    EXPECT_EQ(id, text);
    Dictionary_Delete(&stats);
}
