// The file storage: its settings; new files built under their partial name
// and finished with the entry's size, time and read-only bit (a second
// completion leaves the file alone); patches in place and the self-update
// move into the lock directory; links, and names or links that would lead
// out of the tree; a running program's file; a write waiting for a reader
// of the same storage; unbuffered and written-through opens (strace); and
// erasing what a newer version no longer lists.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/errors.h"
#include "docs/json.h"
#include "platform/ioworker.h"
#include "platform/platform.h"
#include "repository/metafile-private.h"
#include "repository/storage_testtype.h"
#include "repository/storagefile.h"
#include "repository/storagerequest-private.h"
#include "support/core_fixture.h"
#include "support/storage_support.h"

namespace {

const double kMtime = 1700000000.123456;  // µs that a double still holds exactly enough

class StorageFileTest : public CoreTest {
   protected:
    StorageFileTest() : CoreTest(0, "asyncfiles") {}
    void SetUp() override {
        IOWorker_SetTestProcessorCount(4);
        CoreTest::SetUp();
        ASSERT_EQ(1, Storage_Create(&Store));
        Dictionary_Create(&Settings);
        Config_Create(&Options);
        Root = CoreTest_TempDir("tree") + "/root";
        LockDir = CoreTest_TempDir("lock");
        Config_SetOption(Options, "storage.lockDirectory", "%s", LockDir.c_str());
    }
    void TearDown() override {
        EXPECT_TRUE(TestType_RunUntil([this] { return Storage_GetPendingCount(Store) == 0; }));
        Storage_Delete(&Store);
        for (StorageRequest *&r : Requests) StorageRequest_Delete(&r);
        for (StorageTestMeta &m : Metas) m.Free();
        for (Dictionary *&d : Raw) Dictionary_Delete(&d);
        Dictionary_Delete(&Settings);
        Config_Delete(&Options);
        CoreTest::TearDown();
        IOWorker_SetTestProcessorCount(0);
    }
    int Configure(int selfUpdate = 0, const char *extension = ".part", const char *ignore = "") {
        Dictionary_Clear(Settings);
        Dictionary_SetString(Settings, "type", "file");
        Dictionary_SetString(Settings, "partialExtension", "%s", extension);
        Dictionary_SetBoolean(Settings, "systemBuffer", 0);
        Dictionary_SetBoolean(Settings, "selfUpdate", selfUpdate);
        Dictionary_SetString(Settings, "path", "%s", Root.c_str());
        if (ignore[0] != 0)
            Dictionary_SetString(Settings, "ignore", "%s", ignore);
        uint32_t capabilities = 0;
        return Storage_Configure(Store, Options, Settings, &capabilities);
    }
    StorageTestMeta &Load(const std::vector<StorageTestFile> &files,
                          const std::vector<std::string> &contents, int32_t pieceSize = 8) {
        Metas.emplace_back();
        StorageTestMeta &meta = Metas.back();
        Streams[&meta] = std::string();
        EXPECT_TRUE(meta.Load(StorageTest_MetaTextOf(files, contents, pieceSize, &Streams[&meta])));
        return meta;
    }
    // A request of the pieces holding their padded form from the stream.
    StorageRequest *Pieces(StorageTestMeta &meta, std::vector<int32_t> pieces) {
        StorageRequest *request = nullptr;
        StorageRequest_Create(&request);
        Requests.push_back(request);
        meta.Bind(request);
        for (int32_t piece : pieces) EXPECT_EQ(1, StorageRequest_BuildPiece(request, piece));
        EXPECT_EQ(1, StorageRequest_AllocBuffer(request));
        const std::string &stream = Streams[&meta];
        int32_t size = meta.Meta->Pieces->PieceSize, at = 0;
        for (int32_t piece : pieces) {
            std::string bytes = stream.substr(std::min(stream.size(), (size_t)piece * size), size);
            memcpy(request->Buffer + at, bytes.data(), bytes.size());
            at += size;
        }
        StorageRequest_SetDataLength(request, at);
        return request;
    }
    TestCallResult Run(int (*operation)(Storage *, StorageRequest *, void *, StorageCallback),
                       StorageRequest *request) {
        return TestType_Run(Store, operation, request);
    }
    TestCallResult Write(StorageTestMeta &meta, std::vector<int32_t> pieces) {
        return Run(Storage_Write, Pieces(meta, pieces));
    }
    TestCallResult CompleteIn(Dictionary *files, int32_t index) {
        DictionaryNode *node = nullptr;
        FileList_GetFirstFile(files, &node);
        for (int32_t i = 0; i < index && node != nullptr; i++)
            FileList_GetNextFile(files, node, &node);
        TestCallResult result;
        EXPECT_EQ(1, Storage_CompleteFile(Store, files, node, &result, TestType_Callback));
        EXPECT_TRUE(TestType_RunUntil([&] { return result.Calls > 0; }));
        return result;
    }
    TestCallResult Complete(StorageTestMeta &meta, int32_t index) {
        Dictionary *files = nullptr;
        MetaFile_GetFiles(meta.Meta, &files);
        return CompleteIn(files, index);
    }
    // Every piece written, then every file completed.
    void Install(StorageTestMeta &meta) {
        std::vector<int32_t> all;
        for (int32_t i = 0; i < meta.Meta->Pieces->TableCount; i++) all.push_back(i);
        ASSERT_EQ(0u, Write(meta, all).Code);
        for (int32_t i = 0; i < meta.Meta->Files->Count; i++)
            ASSERT_EQ(0u, Complete(meta, i).Code) << i;
    }
    // A "files" list straight from text, not validated: what a hostile
    // document could hand the storage.
    Dictionary *RawFiles(const std::string &text) {
        Dictionary *document = nullptr, *list = nullptr;
        Dictionary_Create(&document);
        Raw.push_back(document);
        JSON *json = nullptr;
        Json_Create(&json);
        Json_SetDictionary(json, document);
        EXPECT_EQ(1, Json_ParseBuffer(json, text.data(), (int32_t)text.size()));
        Json_Delete(&json);
        Dictionary_Unwrap(document, &list);
        return list;
    }
    std::string At(const std::string &name) { return Root + "/" + name; }
    static struct stat Stat(const std::string &path) {
        struct stat st;
        memset(&st, 0, sizeof st);
        EXPECT_EQ(0, lstat(path.c_str(), &st)) << path;
        return st;
    }
    static bool Exists(const std::string &path) {
        struct stat st;
        return lstat(path.c_str(), &st) == 0;
    }
    StorageFile *Impl() {
        void *impl = nullptr;
        Storage_GetTypeInstance(Store, &impl);
        return (StorageFile *)impl;
    }

    Storage *Store = nullptr;
    Dictionary *Settings = nullptr;
    Config *Options = nullptr;
    std::deque<StorageTestMeta> Metas;  // references stay valid
    std::map<StorageTestMeta *, std::string> Streams;
    std::vector<StorageRequest *> Requests;
    std::vector<Dictionary *> Raw;
    std::string Root, LockDir;
};

std::string Log(const std::string &dir) {
    std::string log = dir + "/host.developer.log";
    Debug_SetFlags(log.c_str(), DEBUG_FILE);
    return log;
}

std::string EndLog(const std::string &log) {
    std::string text = CoreTest_ReadFile(log);
    Debug_SetFlags(nullptr, 0);
    return text;
}

}  // namespace

TEST_F(StorageFileTest, SettingsAreRequiredAndTheExtensionStaysBesideItsFile) {
    std::string log = Log(CoreTest_TempDir("log"));
    struct Missing {
        const char *key;
        bool option;  // removed from the options rather than the dictionary
    };
    for (const Missing &m :
         {Missing{"partialExtension", false}, Missing{"lockDirectory", true},
          Missing{"systemBuffer", false}, Missing{"selfUpdate", false}, Missing{"path", false}}) {
        Dictionary_Clear(Settings);
        Dictionary_SetString(Settings, "type", "file");
        Dictionary_SetString(Settings, "partialExtension", ".part");
        Dictionary_SetBoolean(Settings, "systemBuffer", 1);
        Dictionary_SetBoolean(Settings, "selfUpdate", 0);
        Dictionary_SetString(Settings, "path", "%s", Root.c_str());
        Config *options = nullptr;
        Config_Create(&options);
        if (!m.option) {
            Dictionary_RemoveKey(Settings, m.key);
            Config_SetOption(options, "storage.lockDirectory", "%s", LockDir.c_str());
        }
        uint32_t capabilities = 0;
        EXPECT_EQ(0, Storage_Configure(Store, options, Settings, &capabilities)) << m.key;
        Config_Delete(&options);
    }
    struct Case {
        const char *extension;
        int ok;
    } cases[] = {{".part", 1},
                 {".new_part-2", 1},
                 {".", 0},
                 {"part", 0},
                 {"./x", 0},
                 {".a/b", 0},
                 {"/../x", 0},
                 {".p art", 0},
                 {".part\\..", 0},
                 {"..", 0},
                 {".\xc3\xa9", 0},
                 {".123456789012345678901234567890", 1},
                 {".1234567890123456789012345678901", 0}};
    for (const Case &c : cases) EXPECT_EQ(c.ok, Configure(0, c.extension)) << c.extension;
    // The options stand in for the dictionary's keys.
    Dictionary_Clear(Settings);
    Dictionary_SetString(Settings, "type", "FILE");
    Dictionary_SetString(Settings, "path", "%s", Root.c_str());
    Config_SetOption(Options, "storage.partialExtension", "%s", ".opt");
    Config_SetOption(Options, "storage.systemBuffer", "%s", "true");
    Config_SetOption(Options, "storage.selfUpdate", "%s", "false");
    uint32_t capabilities = 0;
    ASSERT_EQ(1, Storage_Configure(Store, Options, Settings, &capabilities));
    StorageTestStatistics stats(Store);
    EXPECT_EQ("file", stats.Text("type"));
    EXPECT_EQ(".opt", stats.Text("partialExtension"));
    EXPECT_EQ(Root + "/", stats.Text("outputPath"));
    EXPECT_EQ(LockDir + "/", stats.Text("lockDirectory"));
    EXPECT_EQ(0, stats.Number("extraFileFlags"));
    EXPECT_EQ(0, stats.Number("openFiles"));
    std::string text2 = EndLog(log);
    for (const char *name :
         {"partialExtension", "lockDirectory", "systemBuffer", "selfUpdate", "path"})
        EXPECT_NE(std::string::npos,
                  text2.find(std::string("Configuration dictionary missing ") + name))
            << name;
}

// b spans pieces 0 to 2: it keeps its partial name (and Exists says 404)
// until it is completed; then size, time and read-only bit match, the
// stream reads back and verifies, and completing again changes nothing.
TEST_F(StorageFileTest, NewFileKeepsItsPartialNameUntilCompleted) {
    ASSERT_EQ(1, Configure());
    std::string mtime = ",\"mtime\":1700000000.123456";
    StorageTestMeta &meta = Load({{"a", 0, 0, mtime},
                                  {"dir/b.bin", 0, 1, mtime + ",\"attr\":1"},
                                  {"c", 0, 0, ",\"attr\":6"}},
                                 {"AAAAA", "bbbbbbbbbb", "CCCC"});
    ASSERT_EQ(0u, Write(meta, {0}).Code);
    EXPECT_TRUE(Exists(At("dir/b.bin.part")));
    EXPECT_FALSE(Exists(At("dir/b.bin")));
    // a ends in piece 0: finished by its write except for its name.
    EXPECT_EQ("AAAAA", CoreTest_ReadFile(At("a.part")));
    StorageRequest *probe = Pieces(meta, {1});
    EXPECT_EQ((uint32_t)STORAGE_CODE_NOTFOUND, Run(Storage_Exists, probe).Code);
    ASSERT_EQ(0u, Write(meta, {1}).Code);
    EXPECT_FALSE(Exists(At("dir/b.bin")));
    ASSERT_EQ(0u, Write(meta, {2}).Code);
    EXPECT_FALSE(Exists(At("dir/b.bin")));
    for (int32_t i = 0; i < 3; i++) ASSERT_EQ(0u, Complete(meta, i).Code) << i;
    EXPECT_EQ(0u, Run(Storage_Exists, probe).Code);
    EXPECT_FALSE(Exists(At("dir/b.bin.part")));
    EXPECT_EQ("bbbbbbbbbb", CoreTest_ReadFile(At("dir/b.bin")));
    struct stat b = Stat(At("dir/b.bin")), a = Stat(At("a"));
    EXPECT_EQ(10, b.st_size);
    EXPECT_EQ(0u, b.st_mode & 0222) << "read-only";
    EXPECT_NE(0u, a.st_mode & S_IWUSR);
    for (const struct stat &st : {a, b}) {
        EXPECT_EQ(1700000000, st.st_mtim.tv_sec);
        EXPECT_NEAR(123456000, st.st_mtim.tv_nsec, 1000);
    }
    EXPECT_NE(1700000000, Stat(At("c")).st_mtim.tv_sec) << "c has no mtime";
    EXPECT_NE(0u, Stat(At("c")).st_mode & S_IWUSR) << "only the read-only bit counts";
    // Read back: the pieces verify.
    for (int32_t piece = 0; piece < 3; piece++) {
        StorageRequest *back = Pieces(meta, {piece});
        memset(back->Buffer, 0x55, 4);  // the data of every piece: the read must fill it
        ASSERT_EQ(0u, Run(Storage_Read, back).Code);
        EXPECT_TRUE(StorageTest_PieceVerifies(back)) << piece;
    }
    // A second completion finds everything in place and touches nothing.
    for (int32_t i = 0; i < 3; i++) {
        struct stat before = Stat(At(i == 0 ? "a" : i == 1 ? "dir/b.bin" : "c"));
        ASSERT_EQ(0u, Complete(meta, i).Code);
        struct stat after = Stat(At(i == 0 ? "a" : i == 1 ? "dir/b.bin" : "c"));
        EXPECT_EQ(before.st_ino, after.st_ino);
        EXPECT_EQ(before.st_ctim.tv_sec, after.st_ctim.tv_sec);
        EXPECT_EQ(before.st_ctim.tv_nsec, after.st_ctim.tv_nsec) << "no write, rename or chmod";
    }
    // An empty file nowhere yet is made; a missing one with data is skipped.
    StorageTestMeta &more = Load({{"empty/e", 0, 0}, {"gone", 0, 0}}, {"", "data"});
    EXPECT_EQ(0u, Complete(more, 0).Code);
    EXPECT_EQ(0, Stat(At("empty/e")).st_size);
    EXPECT_EQ(0u, Complete(more, 1).Code);
    EXPECT_FALSE(Exists(At("gone")));
    EXPECT_FALSE(Exists(At("gone.part")));
    // An installed file cut short reads as short, never as a whole piece.
    ASSERT_EQ(0, truncate(At("c").c_str(), 2));
    EXPECT_EQ((uint32_t)WEBGET_ERROR_UNDERFLOW, Run(Storage_Read, Pieces(meta, {2})).Code);
}

// Files are told apart by their exact names, as the file system does:
// two versions' "Case" and "case" are built side by side.
TEST_F(StorageFileTest, OpenFilesAreToldApartByTheirExactNames) {
    ASSERT_EQ(1, Configure());
    StorageTestMeta &upper = Load({{"Case", 0, 0}}, {"UPPER-CASE-FILE!"});
    StorageTestMeta &lower = Load({{"case", 0, 0}}, {"lower-case-file!"});
    ASSERT_EQ(0u, Write(upper, {0}).Code);
    ASSERT_EQ(0u, Write(lower, {0}).Code);
    EXPECT_EQ(2, StorageTestStatistics(Store).Number("openFiles")) << "both kept open";
    ASSERT_EQ(0u, Write(upper, {1}).Code);
    ASSERT_EQ(0u, Write(lower, {1}).Code);
    ASSERT_EQ(0u, Complete(upper, 0).Code);
    ASSERT_EQ(0u, Complete(lower, 0).Code);
    EXPECT_EQ(0, StorageTestStatistics(Store).Number("openFiles"));
    EXPECT_EQ("UPPER-CASE-FILE!", CoreTest_ReadFile(At("Case")));
    EXPECT_EQ("lower-case-file!", CoreTest_ReadFile(At("case")));
}

// A write whose bytes the installed file already holds at their place is
// not made: the file keeps its name, inode and change time. Bytes that
// differ, a file that ends before them, or a partial form beside it are
// written as before, and the completed file is the new version.
TEST_F(StorageFileTest, BytesTheInstalledFileHoldsAreNotWrittenAgain) {
    ASSERT_EQ(1, Configure());
    struct Case {
        const char *what;
        std::string installed, next;  // two pieces of 8
        bool partialBeside;
        bool keptName;  // piece 0 left the installed file alone
    };
    const Case cases[] = {
        {"same first piece", "first-8-second-8", "first-8-SECOND-8", false, true},
        {"first piece differs", "first-8-second-8", "FIRST-8-second-8", false, false},
        {"file ends inside the piece", "first", "first-8-second-8", false, false},
        {"a partial form beside", "first-8-second-8", "first-8-SECOND-8", true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        StorageTestMeta &v1 = Load({{"f", 0, 0}}, {c.installed});
        Install(v1);
        if (c.partialBeside)
            CoreTest_WriteFile(At("f.part"), "left by an earlier run");
        struct stat before = Stat(At("f"));
        StorageTestMeta &v2 = Load({{"f", 0, 0}}, {c.next});
        ASSERT_EQ(0u, Write(v2, {0}).Code);
        EXPECT_EQ(c.keptName, Exists(At("f")));
        if (c.keptName) {
            struct stat after = Stat(At("f"));
            EXPECT_EQ(before.st_ino, after.st_ino);
            EXPECT_EQ(before.st_ctim.tv_nsec, after.st_ctim.tv_nsec) << "no write";
        }
        ASSERT_EQ(0u, Write(v2, {1}).Code);
        ASSERT_EQ(0u, Complete(v2, 0).Code);
        EXPECT_EQ(c.next, CoreTest_ReadFile(At("f")));
        EXPECT_FALSE(Exists(At("f.part")));
        EXPECT_EQ(before.st_ino, Stat(At("f")).st_ino) << "patched in place";
    }
}

// A file whose pieces all held their bytes was never opened for writing,
// yet its completion still gives it the new entry's size, time and
// read-only bit; one that has them already is left untouched.
TEST_F(StorageFileTest, AFileWhosePiecesAllHeldTheirBytesStillGetsItsSizeTimeAndReadOnlyBit) {
    ASSERT_EQ(1, Configure());
    const std::string mtime = ",\"mtime\":1700000000.123456";
    struct Case {
        const char *what;
        std::string extra, next;  // v2's entry members and bytes
        int64_t size;
        int64_t seconds;
        bool readOnly, touched;
    };
    const Case cases[] = {
        {"the same entry", mtime, "first-8-second-8", 16, 1700000000, false, false},
        {"a new time", ",\"mtime\":1700000100.5", "first-8-second-8", 16, 1700000100, false, true},
        {"read-only now", mtime + ",\"attr\":1", "first-8-second-8", 16, 1700000000, true, true},
        {"shorter now", mtime, "first-8-", 8, 1700000000, false, true},
    };
    int32_t n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = "f" + std::to_string(n++);
        StorageTestMeta &v1 = Load({{name, 0, 0, mtime}}, {"first-8-second-8"});
        Install(v1);
        struct stat before = Stat(At(name));
        StorageTestMeta &v2 = Load({{name, 0, 0, c.extra}}, {c.next});
        std::vector<int32_t> all;
        for (int32_t i = 0; i < v2.Meta->Pieces->TableCount; i++) all.push_back(i);
        ASSERT_EQ(0u, Write(v2, all).Code);
        EXPECT_FALSE(Exists(At(name + ".part"))) << "every piece held its bytes";
        ASSERT_EQ(0u, Complete(v2, 0).Code);
        struct stat after = Stat(At(name));
        EXPECT_EQ(c.next, CoreTest_ReadFile(At(name)));
        EXPECT_EQ(before.st_ino, after.st_ino);
        EXPECT_EQ(c.size, after.st_size);
        EXPECT_EQ(c.seconds, after.st_mtim.tv_sec);
        EXPECT_EQ(c.readOnly, (after.st_mode & S_IWUSR) == 0);
        EXPECT_EQ(c.touched, before.st_ctim.tv_sec != after.st_ctim.tv_sec ||
                                 before.st_ctim.tv_nsec != after.st_ctim.tv_nsec);
    }
}

// An installed file is patched in place (same inode) under its partial
// name; with self-update it moves to the lock directory first and a new
// file takes its place.
TEST_F(StorageFileTest, PatchKeepsTheInodeAndSelfUpdateMovesTheOldFile) {
    ASSERT_EQ(1, Configure());
    StorageTestMeta &v1 = Load({{"bin/app", 0, 0}}, {"version-one-data"});
    Install(v1);
    ino_t installed = Stat(At("bin/app")).st_ino;
    StorageTestMeta &v2 = Load({{"bin/app", 0, 0}}, {"version-one-DATA"});
    ASSERT_EQ(0u, Write(v2, {1}).Code);
    EXPECT_FALSE(Exists(At("bin/app")));
    EXPECT_EQ(installed, Stat(At("bin/app.part")).st_ino) << "renamed while patched";
    ASSERT_EQ(0u, Complete(v2, 0).Code);
    EXPECT_EQ(installed, Stat(At("bin/app")).st_ino);
    EXPECT_EQ("version-one-DATA", CoreTest_ReadFile(At("bin/app")));

    ASSERT_EQ(1, Configure(1));
    StorageTestMeta &v3 = Load({{"bin/app", 0, 0}}, {"version-three!!!"});
    ASSERT_EQ(0u, Write(v3, {0, 1}).Code);
    ASSERT_EQ(0u, Complete(v3, 0).Code);
    EXPECT_EQ("version-three!!!", CoreTest_ReadFile(At("bin/app")));
    EXPECT_NE(installed, Stat(At("bin/app")).st_ino);
    std::vector<std::string> moved;
    for (const auto &entry : std::filesystem::directory_iterator(LockDir))
        moved.push_back(entry.path().filename().string());
    ASSERT_EQ(1u, moved.size());
    EXPECT_EQ(32u, moved[0].size());
    EXPECT_EQ(std::string::npos, moved[0].find_first_not_of("0123456789abcdef")) << moved[0];
    EXPECT_EQ(installed, Stat(LockDir + "/" + moved[0]).st_ino);
    EXPECT_EQ("version-one-DATA", CoreTest_ReadFile(LockDir + "/" + moved[0]));
}

// Links are made relative to their own folder (a folder link without its
// trailing "/") and never lead out of the tree; an equal link stays,
// anything else in the place is replaced.
TEST_F(StorageFileTest, LinksStayInsideTheTree) {
    ASSERT_EQ(1, Configure());
    std::filesystem::create_directories(At("lib"));
    CoreTest_WriteFile(At("lib/real.so"), "real");
    CoreTest_WriteFile(At("plain"), "plain file");
    std::filesystem::create_symlink("elsewhere", At("other"));
    // A folder where a link goes, with a link inside to a file outside.
    std::string outside = CoreTest_TempDir("outside");
    CoreTest_WriteFile(outside + "/keep", "outside");
    std::filesystem::create_directories(At("folder/sub"));
    CoreTest_WriteFile(At("folder/sub/f"), "f");
    std::filesystem::create_symlink(outside + "/keep", At("folder/sub/out"));
    Dictionary *files = RawFiles(
        "[{\"name\":\"bin/tool\",\"size\":0,\"pad\":0,\"attr\":8,\"link\":\"lib/real.so\"},"
        "{\"name\":\"libdir\",\"size\":0,\"pad\":0,\"attr\":8,\"link\":\"lib/\"},"
        "{\"name\":\"plain\",\"size\":0,\"pad\":0,\"attr\":8,\"link\":\"lib/real.so\"},"
        "{\"name\":\"other\",\"size\":0,\"pad\":0,\"attr\":8,\"link\":\"lib\\\\real.so\"},"
        "{\"name\":\"folder\",\"size\":0,\"pad\":0,\"attr\":8,\"link\":\"lib/\"}]");
    for (int32_t i = 0; i < 5; i++) ASSERT_EQ(0u, CompleteIn(files, i).Code) << i;
    EXPECT_EQ("../lib/real.so", std::filesystem::read_symlink(At("bin/tool")).string());
    EXPECT_EQ("lib", std::filesystem::read_symlink(At("libdir")).string());
    EXPECT_TRUE(std::filesystem::is_directory(At("libdir")));
    EXPECT_EQ("lib/real.so", std::filesystem::read_symlink(At("plain")).string());
    EXPECT_EQ("lib/real.so", std::filesystem::read_symlink(At("other")).string());
    EXPECT_EQ("real", CoreTest_ReadFile(At("bin/tool")));
    EXPECT_EQ("lib", std::filesystem::read_symlink(At("folder")).string());
    EXPECT_EQ("outside", CoreTest_ReadFile(outside + "/keep")) << "links inside are not followed";
    struct stat before = Stat(At("bin/tool"));
    ASSERT_EQ(0u, CompleteIn(files, 0).Code);
    EXPECT_EQ(before.st_ino, Stat(At("bin/tool")).st_ino) << "an equal link stays";

    Dictionary *bad = RawFiles(
        "[{\"name\":\"up\",\"size\":0,\"pad\":0,\"attr\":8,\"link\":\"../outside\"},"
        "{\"name\":\"etc\",\"size\":0,\"pad\":0,\"attr\":8,\"link\":\"/etc\"},"
        "{\"name\":\"deep\",\"size\":0,\"pad\":0,\"attr\":8,\"link\":\"lib/../../x\"},"
        "{\"name\":\"drive\",\"size\":0,\"pad\":0,\"attr\":8,\"link\":\"C:\\\\Windows\"},"
        "{\"name\":\"../escape\",\"size\":0,\"pad\":0,\"attr\":8,\"link\":\"lib\"},"
        "{\"name\":\"/etc/escape\",\"size\":0,\"pad\":0,\"attr\":8,\"link\":\"lib\"}]");
    for (int32_t i = 0; i < 6; i++) {
        TestCallResult result = CompleteIn(bad, i);
        EXPECT_EQ((uint32_t)WEBGET_ERROR_STORAGE, result.Code) << i;
        EXPECT_EQ((uint32_t)STORAGEFILE_ESCAPE_CODEEX, result.CodeEx) << i;
    }
    for (const char *name : {"up", "etc", "deep", "drive"}) EXPECT_FALSE(Exists(At(name)));
    EXPECT_FALSE(Exists(Root + "/../escape"));
}

// A link planted in the tree towards an outside folder: writes, completions
// and erasing through it fail with 989/4 and the outside stays as it was.
TEST_F(StorageFileTest, PlantedLinkOutsideFailsAndLeavesTheOutsideAlone) {
    ASSERT_EQ(1, Configure());
    std::string outside = CoreTest_TempDir("outside");
    CoreTest_WriteFile(outside + "/canary", "canary bytes");
    std::filesystem::create_directories(Root);
    std::filesystem::create_symlink(outside, At("abs"));
    std::filesystem::create_symlink("../../outside", At("rel"));
    for (const char *folder : {"abs", "rel"}) {
        SCOPED_TRACE(folder);
        std::string name = std::string(folder) + "/canary";
        StorageTestMeta &meta =
            Load({{name, 0, 0}, {std::string(folder) + "/e", 0, 0}}, {"overwritten!", ""});
        TestCallResult result = Write(meta, {0});
        EXPECT_EQ((uint32_t)WEBGET_ERROR_STORAGE, result.Code);
        EXPECT_EQ((uint32_t)STORAGEFILE_ESCAPE_CODEEX, result.CodeEx);
        result = Complete(meta, 1);
        EXPECT_EQ((uint32_t)WEBGET_ERROR_STORAGE, result.Code);
        EXPECT_EQ((uint32_t)STORAGEFILE_ESCAPE_CODEEX, result.CodeEx);
        StorageTestMeta &none = Load({{"x", 0, 0}}, {"x"});
        EXPECT_EQ((uint32_t)WEBGET_ERROR_STORAGE,
                  TestType_RunErase(Store, none.Meta, meta.Meta).Code);
    }
    EXPECT_EQ("canary bytes", CoreTest_ReadFile(outside + "/canary"));
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(outside))
        names.push_back(entry.path().filename().string());
    EXPECT_EQ(std::vector<std::string>{"canary"}, names);
}

// A running program's file cannot be written (ETXTBSY): the write fails
// as locked and succeeds when tried again after the program ended; with
// self-update the running file moves aside and the write succeeds at once.
TEST_F(StorageFileTest, RunningProgramIsLockedUntilItExits) {
    for (int selfUpdate : {0, 1}) {
        SCOPED_TRACE(selfUpdate);
        ASSERT_EQ(1, Configure(selfUpdate));
        std::filesystem::create_directories(At("bin"));
        std::filesystem::copy_file("/bin/sleep", At("bin/sleep"),
                                   std::filesystem::copy_options::overwrite_existing);
        chmod(At("bin/sleep").c_str(), 0755);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            execl(At("bin/sleep").c_str(), "sleep", "60", (char *)nullptr);
            _exit(127);
        }
        std::string exe = "/proc/" + std::to_string(child) + "/exe";
        ASSERT_TRUE(TestType_RunUntil([&] {
            std::error_code error;
            return std::filesystem::read_symlink(exe, error).string() == At("bin/sleep");
        }));
        StorageTestMeta &meta = Load({{"bin/sleep", 0, 0}}, {"#!/bin/sh\n"}, 16);
        TestCallResult result = Write(meta, {0});
        if (!selfUpdate) {
            EXPECT_EQ((uint32_t)WEBGET_ERROR_OS, result.Code);
            EXPECT_TRUE(Platform_IsErrorLocked(result.CodeEx)) << result.CodeEx;
            EXPECT_FALSE(Exists(At("bin/sleep.part")));
        }
        kill(child, SIGKILL);
        int status = 0;
        waitpid(child, &status, 0);
        if (!selfUpdate)
            result = Write(meta, {0});
        EXPECT_EQ(0u, result.Code) << result.CodeEx;
        ASSERT_EQ(0u, Complete(meta, 0).Code);
        EXPECT_EQ("#!/bin/sh\n", CoreTest_ReadFile(At("bin/sleep")));
    }
}

// A write for a file this storage holds open read-only waits, posted again
// each millisecond, and goes on once the reader lets go; held too long it
// ends with 423.
TEST_F(StorageFileTest, WriteWaitsForAReaderOfTheSameStorage) {
    ASSERT_EQ(1, Configure());
    StorageTestMeta &meta = Load({{"a", 0, 0}}, {"12345678"});
    Install(meta);
    StorageTestMeta &v2 = Load({{"a", 0, 0}}, {"abcdefgh"});
    for (double limit : {30.0, 0.05}) {
        StorageFile_SetSelfLockSeconds(Impl(), limit);
        StorageFileRef *reader = nullptr;
        uint32_t code = 0, codeEx = 0;
        ASSERT_EQ(1, StorageFile_Open(Impl(), nullptr, "a", STORAGEFILE_MODE_READ, &reader, &code,
                                      &codeEx));
        std::string log = Log(CoreTest_TempDir("log"));
        TestCallResult result;
        ASSERT_EQ(1, Storage_Write(Store, Pieces(v2, {0}), &result, TestType_Callback));
        int32_t rounds = 0;
        TestType_RunUntil([&] { return result.Calls > 0 || ++rounds > 100; });
        if (limit > 1) {
            EXPECT_EQ(0, result.Calls) << "waits while the reader holds the file";
            StorageFile_CloseRef(Impl(), &reader, 0);
            ASSERT_TRUE(TestType_RunUntil([&] { return result.Calls > 0; }));
            EXPECT_EQ(0u, result.Code);
        } else {
            ASSERT_TRUE(TestType_RunUntil([&] { return result.Calls > 0; }));
            EXPECT_EQ((uint32_t)STORAGEFILE_CODE_SELFLOCKED, result.Code);
            StorageFile_CloseRef(Impl(), &reader, 0);
        }
        std::string text = EndLog(log);
        EXPECT_EQ(limit < 1, text.find("Self locked (a)") != std::string::npos) << text;
    }
    ASSERT_EQ(0u, Complete(v2, 0).Code);
    EXPECT_EQ("abcdefgh", CoreTest_ReadFile(At("a")));
}

// Erasing removes what the kept version does not list (names ignoring
// case) unless the ignore file names it (exactly), and the folders it
// leaves empty, the root included once nothing is left.
TEST_F(StorageFileTest, EraseRemovesUnlistedFilesAndEmptyFolders) {
    std::string ignore = CoreTest_TempDir("ignore") + "/ignore.json";
    CoreTest_WriteFile(ignore, "[\"ign\", \"IGN2\", 5]");
    ASSERT_EQ(1, Configure(0, ".part", ignore.c_str()));
    StorageTestMeta &v1 =
        Load({{"a", 0, 0}, {"d/e/f", 0, 0}, {"Keep", 0, 0}, {"ign", 0, 0}, {"ign2", 0, 0}},
             {"a", "f", "k", "i", "j"});
    Install(v1);
    std::filesystem::create_directories(At("d/other"));
    StorageTestMeta &v2 = Load({{"keep", 0, 0}}, {"k"});
    auto erase = [this](StorageTestMeta &kept, StorageTestMeta &from) {
        return TestType_RunErase(Store, kept.Meta, from.Meta).Code;
    };
    EXPECT_EQ(0u, erase(v2, v1));
    EXPECT_FALSE(Exists(At("a")));
    EXPECT_FALSE(Exists(At("d/e")));
    EXPECT_TRUE(Exists(At("d/other"))) << "a folder with something in it stays";
    EXPECT_TRUE(Exists(At("Keep")));
    EXPECT_TRUE(Exists(At("ign")));
    EXPECT_FALSE(Exists(At("ign2"))) << "the ignore file's names match exactly";
    // A broken ignore file is only noted.
    CoreTest_WriteFile(ignore, "[\"ign\"");
    ASSERT_EQ(1, Configure(0, ".part", ignore.c_str()));
    std::filesystem::remove_all(At("d"));
    StorageTestMeta &none = Load({{"z", 0, 0}}, {"z"});
    EXPECT_EQ(0u, erase(none, v1));
    EXPECT_FALSE(Exists(Root)) << "nothing left: the root goes too";
    // Files come back with a new root afterwards.
    StorageTestMeta &again = Load({{"n/new", 0, 0}}, {"new"});
    Install(again);
    EXPECT_EQ("new", CoreTest_ReadFile(At("n/new")));
}

// A tree published by tools/publish/publish.py (files with microsecond times,
// read-only and empty ones, links to a file and to a folder) is installed
// piece by piece from the publisher's packed piece files: each is padded,
// verifies, is written, and every entry is completed. find and diff see
// the installed tree equal to the source.
TEST_F(StorageFileTest, PublishedTreeInstallsEqualToItsSource) {
    if (access("/usr/bin/python3", X_OK) != 0)
        GTEST_SKIP() << "no /usr/bin/python3";
    std::string work = CoreTest_TempDir("publish"), src = work + "/src", out = work + "/out";
    int status = -1;
    CoreTest_RunCommand(
        "umask 022; /usr/bin/python3 - '" + src +
            "' <<'PY'\n"
            "import os, sys\n"
            "root = sys.argv[1]\n"
            "files = {'bin/app': 9000, 'data/big.bin': 3 * 4096 + 123, 'data/empty': 0,\n"
            "         'lib/real.so': 5000, 'readme.txt': 77, 'z/deep/er/last': 4096}\n"
            "for i, (name, size) in enumerate(sorted(files.items())):\n"
            "    path = os.path.join(root, name)\n"
            "    os.makedirs(os.path.dirname(path), exist_ok=True)\n"
            "    with open(path, 'wb') as f:\n"
            "        f.write(bytes((i * 7 + j * 13) % 251 for j in range(size)))\n"
            "    t = 1700000000123456000 + i * 1000001000\n"
            "    os.utime(path, ns=(t, t))\n"
            "os.chmod(os.path.join(root, 'readme.txt'), 0o444)\n"
            "os.symlink('../lib/real.so', os.path.join(root, 'bin/tool'))\n"
            "os.symlink('lib', os.path.join(root, 'libdir'))\n"
            "PY\n"
            "/usr/bin/python3 " HOST_SOURCE_DIR "/tools/publish/publish.py publish --out '" +
            out + "' --base-url http://127.0.0.1:1/ --repository t --version 1.0='" + src +
            "' --piece-size 4096 --pads align --attributes --no-deltas >/dev/null; echo $?",
        &status);
    ASSERT_TRUE(CoreTest_FileExists(out + "/1.0/metafile.json"));
    ASSERT_EQ(1, Configure());
    Metas.emplace_back();
    StorageTestMeta &meta = Metas.back();
    ASSERT_TRUE(meta.Load(CoreTest_ReadFile(out + "/1.0/metafile.json")));
    for (int32_t piece = 0; piece < meta.Meta->Pieces->TableCount; piece++) {
        SCOPED_TRACE(piece);
        StorageRequest *request = Pieces(meta, {piece});
        char hex[PIECELIST_HEXSIZE];
        PieceList_GetDigestHex(meta.Meta->Pieces, piece, hex, sizeof hex);
        std::string packed = CoreTest_ReadFile(out + "/pieces/" + hex + ".brevopiece");
        memset(request->Buffer, 0, (size_t)request->BufferCapacity);
        memcpy(request->Buffer, packed.data(), packed.size());
        StorageRequest_SetDataLength(request, (int32_t)packed.size());
        StorageRequest_ClearFlags(request, STORAGEREQUEST_PADDED);
        ASSERT_EQ(0u, Run(Storage_Pad, request).Code);
        ASSERT_EQ(0u, Run(Storage_Verify, request).Code);
        ASSERT_EQ(0u, Run(Storage_Write, request).Code);
    }
    for (int32_t i = 0; i < meta.Meta->Files->Count; i++)
        ASSERT_EQ(0u, Complete(meta, i).Code) << i;
    // Sizes, times to the nanosecond, modes, kinds and link targets; folders
    // by kind alone.
    auto listing = [](const std::string &root) {
        return CoreTest_RunCommand("cd '" + root +
                                   "' && { find . -type f -printf '%P %s %T@ %m %y\\n'; "
                                   "find . -type l -printf '%P %y %l\\n'; "
                                   "find . -mindepth 1 -type d -printf '%P %y\\n'; } | sort");
    };
    std::string expected = listing(src);
    EXPECT_NE(std::string::npos, expected.find("readme.txt 77 1700000004.1234600000 444 f"))
        << expected;
    EXPECT_EQ(expected, listing(Root));
    CoreTest_RunCommand("diff -r --no-dereference '" + src + "' '" + Root + "'", &status);
    EXPECT_EQ(0, status);
    EXPECT_FALSE(CoreTest_RunCommand("cd '" + Root + "' && find . -name '*.part'").size() > 0);
}

// Uncached files written piece by piece, with transfers on and off the
// pages (the unaligned ones through the cached twin): every size and
// layout gives the file's exact bytes, in whatever order the pieces
// arrive.
TEST_F(StorageFileTest, UncachedWritesOnAndOffThePagesGiveTheExactBytes) {
    const int64_t sizes[] = {0, 1, 4095, 4096, 4097, (1 << 20) + 1, 100000, 70001, 8192};
    struct Layout {
        const char *Name;
        int32_t PieceSize;
        bool PadToPages;
        bool OnePieceAtATime;  // else all pieces in one request
        bool Reversed;
    } const layouts[] = {
        {"packed, 256 KiB pieces, all at once", 262144, false, false, false},
        {"packed, odd piece size, last piece first", 200003, false, true, true},
        {"packed, 64 KiB pieces, in order", 65536, false, true, false},
        {"padded to pages", 131072, true, false, false},
    };
    int index = 0;
    for (const Layout &layout : layouts) {
        SCOPED_TRACE(layout.Name);
        Root = CoreTest_TempDir(("pieces" + std::to_string(index++)).c_str()) + "/root";
        ASSERT_EQ(1, Configure());
        std::vector<StorageTestFile> files;
        std::vector<std::string> contents;
        for (int64_t size : sizes) {
            std::string bytes((size_t)size, '\0');
            for (int64_t i = 0; i < size; i++)
                bytes[(size_t)i] = (char)(1 + (i * 131 + size * 7 + i / 4096) % 251);
            int32_t pad = layout.PadToPages ? (int32_t)((4096 - size % 4096) % 4096) : 0;
            files.push_back({"d/f" + std::to_string(size), size, pad});
            contents.push_back(bytes);
        }
        StorageTestMeta &meta = Load(files, contents, layout.PieceSize);
        std::vector<int32_t> pieces;
        for (int32_t i = 0; i < meta.Meta->Pieces->TableCount; i++) pieces.push_back(i);
        if (layout.Reversed)
            std::reverse(pieces.begin(), pieces.end());
        if (layout.OnePieceAtATime) {
            for (int32_t piece : pieces) ASSERT_EQ(0u, Write(meta, {piece}).Code) << piece;
        } else {
            ASSERT_EQ(0u, Write(meta, pieces).Code);
        }
        for (size_t i = 0; i < files.size(); i++) {
            ASSERT_EQ(0u, Complete(meta, (int32_t)i).Code) << i;
            std::string written = CoreTest_ReadFile(At(files[i].name));
            EXPECT_EQ(contents[i].size(), written.size()) << files[i].name;
            EXPECT_TRUE(contents[i] == written) << files[i].name;
        }
        EXPECT_TRUE(TestType_RunUntil([this] { return Storage_GetPendingCount(Store) == 0; }));
        Storage_Delete(&Store);
        ASSERT_EQ(1, Storage_Create(&Store));
    }
}

// Under strace (the test runs itself as the child): unbuffered opens ask
// for O_DIRECT where the file system takes it and never sync each write
// (no O_DSYNC: the sync before the metafile is saved makes them durable);
// a layout whose transfers are not page-aligned reaches the file through a
// buffered twin descriptor.
TEST_F(StorageFileTest, UnbufferedWhereTheFileSystemTakesIt) {
    struct stat shmStat;
    if (stat("/dev/shm", &shmStat) != 0 || !S_ISDIR(shmStat.st_mode))
        GTEST_SKIP() << "no /dev/shm tmpfs here";
    // Files padded to whole pages, and one that is not.
    auto write = [this](const std::string &root, bool aligned) {
        Root = root;
        ASSERT_EQ(1, Configure());
        const std::string name = aligned ? "al.bin" : "un.bin";
        StorageTestMeta &meta =
            Load({{name, 0, aligned ? 3192 : 0}}, {std::string(5000, aligned ? 'a' : 'u')}, 4096);
        ASSERT_EQ(0u, Write(meta, {0, 1}).Code);
        ASSERT_EQ(0u, Complete(meta, 0).Code);
        EXPECT_EQ(5000, Stat(At(name)).st_size);
    };
    std::string disk = CoreTest_TempDir("disk");
    std::string shm = "/dev/shm/storagefile-test-" + std::to_string(getuid());
    CoreTest_RemoveAll(shm);
    std::filesystem::create_directories(shm);
    write(disk + "/aligned", true);
    write(shm + "/aligned", true);
    write(disk + "/unaligned", false);
    CoreTest_RemoveAll(shm);
    if (getenv("STORAGEFILE_STRACE_CHILD") != nullptr)
        return;
    if (!CoreTest_CanTrace())
        GTEST_SKIP() << "strace is not installed or may not trace here";
    // Which of the two file systems take O_DIRECT.
    auto takesDirect = [](const std::string &dir) {
        std::string probe = dir + "/probe";
        int fd = open(probe.c_str(), O_RDWR | O_CREAT | O_DIRECT, 0600);
        if (fd >= 0)
            close(fd);
        unlink(probe.c_str());
        return fd >= 0;
    };
    std::filesystem::create_directories(shm);
    const bool diskDirect = takesDirect(disk), shmDirect = takesDirect(shm);
    CoreTest_RemoveAll(shm);
    int status = -1;
    std::vector<std::string> lines =
        CoreTest_TraceSelf("STORAGEFILE_STRACE_CHILD=1", "openat,openat2",
                           "StorageFileTest.UnbufferedWhereTheFileSystemTakesIt", &status);
    ASSERT_EQ(0, status);
    std::vector<std::string> aligned, unaligned;
    std::string unalignedFd, twin;
    for (const std::string &line : lines) {
        size_t equals = line.rfind(") = ");
        if (equals == std::string::npos || line.find("O_RDWR") == std::string::npos)
            continue;
        std::string fd = line.substr(equals + 4);
        if (line.find("\"al.bin.part\"") != std::string::npos)
            aligned.push_back(line);
        if (line.find("\"un.bin.part\"") != std::string::npos) {
            unaligned.push_back(line);
            unalignedFd = fd;
        }
        if (!unalignedFd.empty() &&
            line.find("\"/proc/self/fd/" + unalignedFd + "\"") != std::string::npos)
            twin = line;
    }
    ASSERT_EQ(2u, aligned.size()) << "both aligned runs traced";
    const std::string &onDisk = aligned.front(), &onShm = aligned.back();
    EXPECT_EQ(std::string::npos, onDisk.find("O_DSYNC")) << onDisk;
    EXPECT_EQ(diskDirect, onDisk.find("O_DIRECT") != std::string::npos) << onDisk;
    EXPECT_EQ(std::string::npos, onShm.find("O_DSYNC")) << onShm;
    EXPECT_EQ(shmDirect, onShm.find("O_DIRECT") != std::string::npos) << onShm;
    ASSERT_EQ(1u, unaligned.size());
    if (diskDirect) {
        ASSERT_FALSE(twin.empty()) << "the unaligned transfer's buffered twin";
        EXPECT_EQ(std::string::npos, twin.find("O_DSYNC")) << twin;
        EXPECT_EQ(std::string::npos, twin.find("O_DIRECT")) << twin;
    }
}
