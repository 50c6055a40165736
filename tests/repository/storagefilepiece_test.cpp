// The piece-file storage: its settings (an extension that could lead out of
// the folder is refused), pieces written as whole padded files named by
// their digests (python's hashlib agrees with every name), read back once
// per piece into the right place, overwritten in place, missing and short
// files, and erasing what the kept version no longer lists.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <deque>
#include <filesystem>
#include <string>
#include <vector>

#include "core/errors.h"
#include "platform/ioworker.h"
#include "repository/metafile-private.h"
#include "repository/storage_testtype.h"
#include "repository/storagefilepiece.h"
#include "repository/storagerequest-private.h"
#include "support/core_fixture.h"
#include "support/storage_support.h"

namespace {

// Fixture that drives one Storage of type filePiece through its asynchronous calls. A test
// configures the store, loads a metafile into Metas, builds a request over chosen pieces, fills
// the request's buffer and runs one operation at a time to completion. Store, Request and Settings
// live for one test, and Stream holds the bytes of the metafile loaded last.
class StorageFilePieceTest : public CoreTest {
   protected:
    StorageFilePieceTest() : CoreTest(0, "asyncfiles") {}
    void SetUp() override {
        IOWorker_SetTestProcessorCount(4);
        CoreTest::SetUp();
        ASSERT_EQ(1, Storage_Create(&Store));
        ASSERT_EQ(1, StorageRequest_Create(&Request));
        Dictionary_Create(&Settings);
        // The fixture itself never makes the "store" subfolder, so the storage has to, and the
        // erase test can expect it to disappear again.
        Dir = CoreTest_TempDir("pieces") + "/store";
    }
    void TearDown() override {
        // Operations still pending would use the store and its requests, so the count must reach 0
        // before anything is deleted. EXPECT rather than ASSERT lets the cleanup below run even if
        // the wait fails.
        EXPECT_TRUE(TestType_RunUntil([this] { return Storage_GetPendingCount(Store) == 0; }));
        Storage_Delete(&Store);
        StorageRequest_Delete(&Request);
        Dictionary_Delete(&Settings);
        // The metafiles go after the request, because Build binds the request to one of them.
        for (StorageTestMeta &m : Metas) m.Free();
        CoreTest::TearDown();
        IOWorker_SetTestProcessorCount(0);
    }
    // A null extension or path, or a negative systemBuffer, leaves that key out of the dictionary,
    // which is how the tests produce a missing setting. The dictionary is cleared first, so
    // nothing carries over from an earlier call.
    int Configure(const char *extension, const char *path, int systemBuffer = 0,
                  Config *config = nullptr) {
        Dictionary_Clear(Settings);
        Dictionary_SetString(Settings, "type", "filePiece");
        if (extension != nullptr)
            Dictionary_SetString(Settings, "pieceExtension", "%s", extension);
        if (systemBuffer >= 0)
            Dictionary_SetBoolean(Settings, "systemBuffer", systemBuffer);
        if (path != nullptr)
            Dictionary_SetString(Settings, "path", "%s", path);
        uint32_t capabilities = 0;
        return Storage_Configure(Store, config, Settings, &capabilities);
    }
    // Files a (5), b (10, pad 1), c (4) in pieces of 8: three pieces, b
    // over pieces 0 to 2.
    StorageTestMeta &Load(const std::vector<std::string> &contents, int32_t pieceSize = 8) {
        Metas.emplace_back();
        StorageTestMeta &meta = Metas.back();
        // Every Load replaces Stream. A test that loads a second metafile must have finished with
        // the first one's bytes by then.
        EXPECT_TRUE(meta.Load(StorageTest_MetaTextOf({{"a", 0, 0}, {"b", 0, 1}, {"c", 0, 0}},
                                                     contents, pieceSize, &Stream)));
        return meta;
    }
    // Pieces take their place in the buffer in the order given, so {2, 1} puts piece 2 at offset 0
    // and piece 1 at offset 8. The buffer is allocated last, once all pieces are known, and only
    // then may a test copy into it.
    void Build(StorageTestMeta &meta, StorageRequest *request, std::vector<int32_t> pieces) {
        meta.Bind(request);
        for (int32_t piece : pieces) ASSERT_EQ(1, StorageRequest_BuildPiece(request, piece));
        ASSERT_EQ(1, StorageRequest_AllocBuffer(request));
    }
    TestCallResult Run(int (*operation)(Storage *, StorageRequest *, void *, StorageCallback),
                       StorageRequest *request) {
        return TestType_Run(Store, operation, request);
    }
    // Rebuilds the file name from the metafile's digest, not from any data. It matches the storage
    // only after a Configure with ".piece" and Dir.
    std::string PiecePath(StorageTestMeta &meta, int32_t index) {
        char hex[PIECELIST_HEXSIZE];
        PieceList_GetDigestHex(meta.Meta->Pieces, index, hex, sizeof hex);
        return Dir + "/" + hex + ".piece";
    }

    Storage *Store = nullptr;
    StorageRequest *Request = nullptr;
    Dictionary *Settings = nullptr;
    std::deque<StorageTestMeta> Metas;  // references stay valid
    std::string Dir, Stream;
};

// With b's pad byte the stream is 5 + 10 + 1 + 4 = 20 bytes, so c starts at 16 and piece 2 has 4
// bytes of data and 4 of padding.
const std::vector<std::string> kContents = {"AAAAA", "bbbbbbbbbb", "CCCC"};

}  // namespace

TEST_F(StorageFilePieceTest, SettingsAreRequiredAndTheExtensionStaysInTheFolder) {
    std::string log = CoreTest_TempDir("log") + "/host.developer.log";
    ASSERT_TRUE(Debug_SetFlags(log.c_str(), DEBUG_FILE));
    // These three calls each leave out one required setting. Each must fail and log the name of
    // the missing key, which the loop at the end looks for.
    EXPECT_EQ(0, Configure(nullptr, Dir.c_str()));
    EXPECT_EQ(0, Configure(".piece", Dir.c_str(), -1));
    EXPECT_EQ(0, Configure(".piece", nullptr));
    struct Case {
        const char *extension;
        int ok;
    };
    // An accepted extension starts with a dot, has at least one character after it and contains no
    // slash, backslash or space. The last two rows mark the length limit: 31 characters with the
    // dot pass, 32 do not.
    const Case cases[] = {{".piece", 1},
                          {".brevo_piece-1", 1},
                          {".", 0},
                          {"piece", 0},
                          {"./x", 0},
                          {".a/b", 0},
                          {"/../x", 0},
                          {".pi ece", 0},
                          {".piece\\x", 0},
                          {".123456789012345678901234567890", 1},
                          {".1234567890123456789012345678901", 0}};
    for (const Case &c : cases) EXPECT_EQ(c.ok, Configure(c.extension, Dir.c_str())) << c.extension;
    // The options stand in for the dictionary's keys, not for "path".
    Config *config = nullptr;
    Config_Create(&config);
    Config_SetOption(config, "storage.pieceExtension", "%s", ".opt");
    Config_SetOption(config, "storage.systemBuffer", "%s", "true");
    // Extension and systemBuffer are absent from the dictionary here and come from the options.
    // The path already ends in a slash, and the statistics must show it without a second one.
    EXPECT_EQ(1, Configure(nullptr, (Dir + "/").c_str(), -1, config));
    {
        StorageTestStatistics stats(Store);
        EXPECT_EQ(".opt", stats.Text("pieceExtension"));
        EXPECT_EQ(Dir + "/", stats.Text("outputPath"));
        EXPECT_EQ(0, stats.Number("extraFileFlags"));
    }
    Config_Delete(&config);
    std::string text2 = CoreTest_ReadFile(log);
    Debug_SetFlags(nullptr, 0);
    for (const char *name : {"pieceExtension", "systemBuffer", "path"})
        EXPECT_NE(std::string::npos,
                  text2.find(std::string("Configuration dictionary missing ") + name))
            << name;
}

TEST_F(StorageFilePieceTest, PiecesAreWrittenWholeAndReadBackOncePerPiece) {
    ASSERT_EQ(1, Configure(".piece", Dir.c_str()));
    StorageTestMeta &meta = Load(kContents);
    Build(meta, Request, {0, 1, 2});
    // The request's padded form is the stream.
    memcpy(Request->Buffer, Stream.data(), Stream.size());
    // Three whole pieces make 24 bytes, though only 20 were copied. The last 4 have to be zero,
    // since the digest that names piece 2 covers its padding too.
    StorageRequest_SetDataLength(Request, 24);
    TestCallResult result = Run(Storage_Write, Request);
    ASSERT_EQ(0u, result.Code) << result.CodeEx;
    // Every file has the piece size and hashes to its name.
    int status = -1;
    // One line is printed per directory entry, so the exact match below also proves that there are
    // three files and no leftovers.
    std::string out = CoreTest_RunCommand(
        "/usr/bin/python3 -c 'import hashlib, os, sys\n"
        "for n in sorted(os.listdir(sys.argv[1])):\n"
        "    d = open(os.path.join(sys.argv[1], n), \"rb\").read()\n"
        "    print(n == hashlib.sha1(d).hexdigest() + \".piece\", len(d))' " +
            Dir,
        &status);
    EXPECT_EQ(0, status);
    EXPECT_EQ("True 8\nTrue 8\nTrue 8\n", out);
    // Read back into a request of pieces 2 and 1: each file once, at its
    // piece's place.
    StorageRequest *back = nullptr;
    StorageRequest_Create(&back);
    Build(meta, back, {2, 1});
    result = Run(Storage_Read, back);
    EXPECT_EQ(0u, result.Code);
    // Four bytes of c followed by 24 - 20 = 4 zeros.
    std::string piece2 = Stream.substr(16) + std::string(24 - Stream.size(), '\0');
    EXPECT_EQ(piece2 + Stream.substr(8, 8), StorageTest_Data(back, 16));
    uint64_t read = 0, written = 0;
    Storage_GetReadBytes(Store, &read, &written);
    // Two pieces of 8 bytes. A file read twice would raise this number, and the 24 written include
    // the padding.
    EXPECT_EQ(16u, read);
    EXPECT_EQ(24u, written);
    EXPECT_EQ(0u, Run(Storage_Verify, back).Code);
    StorageRequest_Delete(&back);
}

TEST_F(StorageFilePieceTest, ExistsOverwriteMissingAndShortFiles) {
    ASSERT_EQ(1, Configure(".piece", Dir.c_str()));
    StorageTestMeta &meta = Load(kContents);
    Build(meta, Request, {1});
    // Nothing has been written yet, so a missing piece is a plain "not found" for Exists, while
    // Read reports an operating system error with ENOENT (2) as the detail.
    EXPECT_EQ((uint32_t)STORAGE_CODE_NOTFOUND, Run(Storage_Exists, Request).Code);
    TestCallResult result = Run(Storage_Read, Request);
    EXPECT_EQ((uint32_t)WEBGET_ERROR_OS, result.Code);
    EXPECT_EQ(2u, result.CodeEx) << "file not found";
    // Written, then written again over a read-only file: the same file.
    memcpy(Request->Buffer, "XXXXXXXX", 8);
    // The X bytes do not match the piece's digest, yet the write succeeds: the name comes from the
    // metafile and the content is not checked here.
    ASSERT_EQ(0u, Run(Storage_Write, Request).Code);
    EXPECT_EQ(0u, Run(Storage_Exists, Request).Code);
    std::string path = PiecePath(meta, 1);
    struct stat before, after;
    ASSERT_EQ(0, stat(path.c_str(), &before));
    chmod(path.c_str(), 0444);
    memcpy(Request->Buffer, Stream.data() + 8, 8);
    ASSERT_EQ(0u, Run(Storage_Write, Request).Code);
    ASSERT_EQ(0, stat(path.c_str(), &after));
    // An equal inode number shows that the existing file was rewritten, not replaced by a new one
    // under the same name.
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(Stream.substr(8, 8), CoreTest_ReadFile(path));
    // A file cut short.
    CoreTest_WriteFile(path, "short");
    // The file now has 5 of the piece's 8 bytes, which must be an error and not a partial success.
    result = Run(Storage_Read, Request);
    EXPECT_EQ((uint32_t)WEBGET_ERROR_UNDERFLOW, result.Code);
}

TEST_F(StorageFilePieceTest, UnalignedPiecesGoThroughTheSystemBuffers) {
    ASSERT_EQ(1, Configure(".piece", Dir.c_str()));
    std::vector<std::string> contents = {std::string(700, 'a'), std::string(1500, 'b'), "c"};
    // A piece size of 1000 is not a multiple of 512, so it does not suit unbuffered file access,
    // although Configure passes systemBuffer as 0. The stream has 700 + 1500 + 1 + 1 = 2202 bytes,
    // and piece 2 is mostly padding.
    StorageTestMeta &meta = Load(contents, 1000);
    Build(meta, Request, {0, 1, 2});
    memcpy(Request->Buffer, Stream.data(), Stream.size());
    ASSERT_EQ(0u, Run(Storage_Write, Request).Code);
    StorageRequest *back = nullptr;
    StorageRequest_Create(&back);
    Build(meta, back, {1});
    ASSERT_EQ(0u, Run(Storage_Read, back).Code);
    EXPECT_EQ(Stream.substr(1000, 1000), StorageTest_Data(back, 1000));
    StorageRequest_Delete(&back);
}

TEST_F(StorageFilePieceTest, EraseRemovesWhatTheKeptVersionDoesNotList) {
    ASSERT_EQ(1, Configure(".piece", Dir.c_str()));
    StorageTestMeta &old = Load(kContents);
    Build(old, Request, {0, 1, 2});
    memcpy(Request->Buffer, Stream.data(), Stream.size());
    ASSERT_EQ(0u, Run(Storage_Write, Request).Code);
    // The new version shares only piece 1 ("bbbbbbbb" inside b).
    StorageTestMeta &keep = Load({"ZZZZZ", "bbbbbbbbbb", "YYYY"});
    // The kept version comes first and the one to erase second; swapping them would delete the
    // wrong pieces.
    auto erase = [this](StorageTestMeta &kept, StorageTestMeta &from) {
        return TestType_RunErase(Store, kept.Meta, from.Meta).Code;
    };
    // Pieces 0 and 2 differ through a and c, while bytes 8 to 15 come only from b and its pad and
    // give the same digest in both versions.
    EXPECT_EQ(0u, erase(keep, old));
    EXPECT_FALSE(CoreTest_FileExists(PiecePath(old, 0)));
    EXPECT_TRUE(CoreTest_FileExists(PiecePath(old, 1)));
    EXPECT_FALSE(CoreTest_FileExists(PiecePath(old, 2)));
    EXPECT_TRUE(CoreTest_FileExists(Dir)) << "other files remain";
    // Nothing kept: the last file goes, and the empty folder with it.
    StorageTestMeta &none = Load({"", "", ""});
    // Pieces 0 and 2 are already gone from the first erase, so this call also shows that missing
    // files do not make erasing fail.
    EXPECT_EQ(0u, erase(none, old));
    EXPECT_FALSE(CoreTest_FileExists(Dir));
}
