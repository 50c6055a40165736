// Documents read from files and saved back: the size limit at its edge,
// empty, cut and unreadable files, signed documents from python3-jwt, the
// owner's validation (always on an I/O worker), the retry state, and a
// save onto a full file system that must leave the old file whole.
#include <gtest/gtest.h>
#include <pthread.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/errors.h"
#include "platform/asyncfile.h"
#include "repository/asyncjson.h"
#include "repository/metafile.h"
#include "security/jws.h"
#include "support/asyncjson_support.h"
#include "support/codesign.h"
#include "support/storage_support.h"

namespace {

// Takes documents from files into memory and back, with one AsyncJson per test and its owner's
// callback attached. LoadText writes a text to doc.json and passes the path to LoadPath, which
// starts the read, waits for the finish and returns the two codes. Starting and finishing are
// separate: a start returns 1 at once, and the outcome of the read or save shows after the wait.
// The last two tests go below this interface, one by tracing the system calls of a child run, the
// other by saving onto a full tmpfs.
class AsyncJsonTest : public CodeSignTest {
   protected:
    AsyncJsonTest() : CodeSignTest("asyncfiles") {}
    void SetUp() override {
        CodeSignTest::SetUp();
        if (IsSkipped())
            return;
        Dir = CoreTest_TempDir("asyncjson");
        ASSERT_EQ(1, AsyncJson_Create(&Doc));
        AsyncJson_SetValidateCallback(Doc, &Seen, AsyncJsonTest_Validate);
    }
    void TearDown() override {
        if (Doc != nullptr)
            AsyncJson_Delete(&Doc);
        CodeSignTest::TearDown();
    }
    // Loads the text from a file; the codes.
    std::pair<uint32_t, uint32_t> LoadText(const std::string &text, int32_t limit = 0) {
        std::string path = Dir + "/doc.json";
        CoreTest_WriteFile(path, text);
        AsyncJson_SetLimitSize(Doc, limit);
        return LoadPath(path);
    }
    // Leaves the size limit as it stands, unlike LoadText, which sets it each time.
    std::pair<uint32_t, uint32_t> LoadPath(const std::string &path) {
        EXPECT_EQ(1, AsyncJson_LoadFile(Doc, path.c_str()));
        EXPECT_TRUE(AsyncJsonTest_Wait({Doc}));
        uint32_t code = 0, codeEx = 0;
        AsyncJson_GetError(Doc, &code, &codeEx);
        return {code, codeEx};
    }
    std::string Dir;
    AsyncJson *Doc = nullptr;
    // Doc holds its address from SetUp on, so a test clears it by assignment rather than by making
    // another.
    AsyncJsonSeen Seen;
};

TEST_F(AsyncJsonTest, FilesLoadOrFailWithTheirCodes) {
    std::string tokens = AsyncJsonTest_PeerTokens(CodeSign_Files().Dir);
    ASSERT_FALSE(tokens.empty());
    std::map<std::string, std::string> token;
    std::istringstream lines(tokens);
    std::string name, text;
    while (lines >> name >> text) token[name] = text;
    // A document over several reads, a string crossing each seam.
    std::string big =
        "{\"fill\":\"" + std::string(3 * ASYNCJSON_READSIZE + 7, 'x') + "\",\"doc\":\"big\"}";
    // One trailing space turns this into the refused case. The space is harmless to the decoder,
    // as "spaces around" shows, so only the size can be the cause.
    std::string exact = "{\"doc\":\"exact\",\"pad\":\"" + std::string(1000, 'p') + "\"}";
    // Three stages can refuse a text: the size limit, the decoder or signature check, and the
    // owner's callback. The first and last leave CodeEx at 0, while WEBGET_ERROR_JSON carries the
    // detail there.
    struct Case {
        const char *Name;
        std::string Text;
        // 0 sets no limit that these texts reach. ASYNCJSON_READSIZE is too small for big, whose
        // fill alone is three reads and 7 characters.
        int32_t Limit;
        uint32_t Code, CodeEx;
        const char *Doc;  // the loaded document's "doc"
    } cases[] = {
        {"plain", "{\"doc\":\"plain\"}", 0, 0, 0, "plain"},
        {"spaces around", " \n{\"doc\":\"spaced\"}\n ", 0, 0, 0, "spaced"},
        {"several reads", big, 0, 0, 0, "big"},
        {"exactly the limit", exact, (int32_t)exact.size(), 0, 0, "exact"},
        {"one byte over", exact + " ", (int32_t)exact.size(), WEBGET_ERROR_SIZELIMIT, 0, ""},
        {"over by reads", big, ASYNCJSON_READSIZE, WEBGET_ERROR_SIZELIMIT, 0, ""},
        {"empty", "", 0, WEBGET_ERROR_JSON, JSON_ERROR_EMPTY, ""},
        {"cut", "{\"doc\":\"cut\",\"list\":[1,2", 0, WEBGET_ERROR_JSON, JSON_ERROR_TRUNCATED, ""},
        {"cut after a read", big.substr(0, ASYNCJSON_READSIZE + 10), 0, WEBGET_ERROR_JSON,
         JSON_ERROR_TRUNCATED, ""},
        {"not JSON", "doc = 1", 0, WEBGET_ERROR_JSON, JSON_ERROR_UNKNOWNFIELD, ""},
        {"signed", token["py-rs256"], 0, 0, 0, "py-rs256"},
        {"signed by a TLS leaf", token["py-server"], 0, WEBGET_ERROR_JSON, JWS_ERROR_VERIFY, ""},
        {"HMAC", token["py-hs256"], 0, WEBGET_ERROR_JSON, JWS_ERROR_VERIFY, ""},
        {"rejected by its owner", "{\"doc\":\"x\",\"reject\":1}", 0, WEBGET_ERROR_INVALIDCONTENT, 0,
         ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        // Counts start from zero in each case, which lets the check below ask for exactly one
        // validation.
        Seen = AsyncJsonSeen();
        auto codes = LoadText(c.Text, c.Limit);
        EXPECT_EQ(c.Code, codes.first);
        EXPECT_EQ(c.CodeEx, codes.second);
        EXPECT_EQ(c.Code == 0, AsyncJson_IsLoaded(Doc) == 1);
        EXPECT_EQ(c.Doc, AsyncJsonTest_DocMember(Doc));
        // Every document that decoded was judged, never on this thread.
        EXPECT_EQ(0, Seen.OnMainThread);
        // These are the two outcomes that lie behind a finished decode: accepted by the owner, or
        // turned down by it. The count is not checked for the other codes.
        if (c.Code == 0 || c.Code == WEBGET_ERROR_INVALIDCONTENT) {
            EXPECT_EQ(1, Seen.Validations);
        }
    }
}

TEST_F(AsyncJsonTest, PathsEmptyMissingAndRepeated) {
    // No path: an empty document counts as loaded at once.
    EXPECT_EQ(1, AsyncJson_LoadFile(Doc, ""));
    EXPECT_EQ(0, AsyncJson_IsBusy(Doc));
    EXPECT_EQ(1, AsyncJson_IsLoaded(Doc));
    Dictionary *document = nullptr;
    ASSERT_EQ(1, AsyncJson_GetDictionary(Doc, &document));
    int32_t count = -1;
    Dictionary_GetCount(document, &count);
    EXPECT_EQ(0, count);

    auto missing = LoadPath(Dir + "/missing.json");
    EXPECT_EQ((uint32_t)WEBGET_ERROR_OS, missing.first);
    EXPECT_EQ(2u, missing.second);  // not found

    // The second read of a file starts from nothing.
    for (int i = 0; i < 2; i++) {
        auto codes = LoadText("{\"doc\":\"again\",\"n\":[1,2,3]}");
        EXPECT_EQ(0u, codes.first);
        EXPECT_EQ("again", AsyncJsonTest_DocMember(Doc));
        // Text left over from the first read would put "again" into the output twice.
        std::string json = AsyncJsonTest_Text(Doc);
        EXPECT_EQ(1u, AsyncJsonTest_Count(json, "again")) << json;
    }
}

TEST_F(AsyncJsonTest, BusyRefusesASecondStartUntilTheFinishRuns) {
    std::string path = Dir + "/doc.json";
    CoreTest_WriteFile(path, "{\"doc\":\"one\"}");
    ASSERT_EQ(1, AsyncJson_LoadFile(Doc, path.c_str()));
    // Nothing finishes before this thread drains the queue.
    EXPECT_EQ(1, AsyncJson_IsBusy(Doc));
    // A load from a file, a load from a URL and a save are each refused with 0 while the first
    // load is pending, and must not disturb it: "one" is still loaded at the end.
    EXPECT_EQ(0, AsyncJson_LoadFile(Doc, path.c_str()));
    EXPECT_EQ(0, AsyncJson_Load(Doc, "https://127.0.0.1:1/x.json"));
    EXPECT_EQ(0, AsyncJson_SaveFile(Doc, (Dir + "/out.json").c_str()));
    Dictionary *document = nullptr;
    EXPECT_EQ(0, AsyncJson_GetDictionary(Doc, &document));
    ASSERT_TRUE(AsyncJsonTest_Wait({Doc}));
    EXPECT_EQ(1, AsyncJson_IsLoaded(Doc));
    EXPECT_EQ("one", AsyncJsonTest_DocMember(Doc));
}

TEST_F(AsyncJsonTest, RetryStateGrowsWithFailuresAndClearsOnSuccess) {
    AsyncJsonRetries retries;
    AsyncJson_SetRetryCallback(Doc, &retries, AsyncJsonTest_Retry);
    for (int i = 0; i < 3; i++) {
        auto codes = LoadPath(Dir + "/missing.json");
        EXPECT_EQ((uint32_t)WEBGET_ERROR_OS, codes.first);
        // Still 0 because the callback answers with a time to resume, not with
        // ASYNCJSON_RESPONSE_STOP.
        EXPECT_EQ(0, AsyncJson_IsRetryStopped(Doc));
    }
    int32_t count = 0;
    double resume = 0;
    AsyncJson_GetErrorCount(Doc, &count);
    AsyncJson_GetResumeTime(Doc, &resume);
    EXPECT_EQ(3, count);
    EXPECT_EQ(1000.0 + 2, resume);  // the callback's answer to the third
    ASSERT_EQ(3u, retries.Calls.size());
    for (int i = 0; i < 3; i++) {
        // The callback is given the number of failures before this one, so it sees 0, 1 and 2,
        // while AsyncJson_GetErrorCount says 3 after the third.
        EXPECT_EQ(i, retries.Calls[i].ErrorCount);
        EXPECT_EQ(ASYNCJSON_RETRY_LOAD, retries.Calls[i].Type);
        EXPECT_EQ((uint32_t)WEBGET_ERROR_OS, retries.Calls[i].Code);
    }
    Dictionary *status = nullptr;
    Dictionary_Create(&status);
    AsyncJson_GetStatus(Doc, status);
    int64_t value = 0;
    Dictionary_GetInt64(status, "errorCount", &value);
    EXPECT_EQ(3, value);
    Dictionary_GetInt64(status, "errorCode", &value);
    EXPECT_EQ(WEBGET_ERROR_OS, value);
    double time = 0;
    Dictionary_GetFloat64(status, "resumeTime", &time);
    EXPECT_EQ(1002.0, time);

    // A success clears the state without asking the owner.
    EXPECT_EQ(0u, LoadText("{\"doc\":\"ok\"}").first);
    EXPECT_EQ(1, AsyncJson_IsRetryStopped(Doc));
    EXPECT_EQ(3u, retries.Calls.size());
    AsyncJson_GetStatus(Doc, status);
    Dictionary_GetInt64(status, "errorCount", &value);
    EXPECT_EQ(0, value);
    Dictionary_GetFloat64(status, "resumeTime", &time);
    EXPECT_EQ(0.0, time);

    // An owner that gives up stops the retries; the count stays.
    retries.Response = ASYNCJSON_RESPONSE_STOP;
    LoadPath(Dir + "/missing.json");
    EXPECT_EQ(1, AsyncJson_IsRetryStopped(Doc));
    // The success above had cleared the count, and a failure answered with stop does not add to
    // it, so it reads 0.
    AsyncJson_GetErrorCount(Doc, &count);
    EXPECT_EQ(0, count);

    // Reset forgets the document, not the retry state.
    retries.Response = 4;
    LoadPath(Dir + "/missing.json");
    AsyncJson_Reset(Doc);
    AsyncJson_GetErrorCount(Doc, &count);
    // The one failure since then is still counted, although the error below is now
    // ASYNCJSON_NOTLOADED.
    EXPECT_EQ(1, count);
    uint32_t code = 0, codeEx = 0;
    AsyncJson_GetError(Doc, &code, &codeEx);
    EXPECT_EQ((uint32_t)ASYNCJSON_NOTLOADED, code);
    Dictionary_Delete(&status);
}

TEST_F(AsyncJsonTest, SavesReplaceTheFileWithTheDocument) {
    std::string text = "{\"doc\":\"saved\",\"list\":[1,2.5,\"three\"],\"o\":{\"k\":null}}";
    ASSERT_EQ(0u, LoadText(text).first);
    std::string out = Dir + "/out.json";
    // 61 characters against a document of 53. If the save wrote over the old file without cutting
    // it, the tail would stay and python could not read the file.
    CoreTest_WriteFile(out, "old contents that are longer than the new document by far....");
    ASSERT_EQ(1, AsyncJson_SaveFile(Doc, out.c_str()));
    EXPECT_EQ(0, AsyncJson_IsSaved(Doc));
    ASSERT_TRUE(AsyncJsonTest_Wait({Doc}));
    EXPECT_EQ(1, AsyncJson_IsSaved(Doc));
    EXPECT_EQ(0, Seen.OnMainThread);
    // python reads back what was written.
    int status = -1;
    // The keys are sorted, so the order in which the members were written does not matter; 2.5 and
    // null must come back as they were.
    std::string echo = CoreTest_RunCommand(
        "/usr/bin/python3 -c 'import json,sys; print(json.dumps(json.load(open(sys.argv[1])),"
        "sort_keys=True))' " +
            out,
        &status);
    EXPECT_EQ(0, status);
    EXPECT_EQ("{\"doc\": \"saved\", \"list\": [1, 2.5, \"three\"], \"o\": {\"k\": null}}\n", echo);

    // Too large for the limit, or nothing to write: refused, file untouched.
    std::string before = CoreTest_ReadFile(out);
    // The limit holds for saves too. SaveFile still returns 1, as that only says the save was
    // started, and the refusal shows in the error after the wait.
    AsyncJson_SetLimitSize(Doc, 10);
    ASSERT_EQ(1, AsyncJson_SaveFile(Doc, out.c_str()));
    ASSERT_TRUE(AsyncJsonTest_Wait({Doc}));
    uint32_t code = 0, codeEx = 0;
    AsyncJson_GetError(Doc, &code, &codeEx);
    EXPECT_EQ((uint32_t)WEBGET_ERROR_SIZELIMIT, code);
    // Was 1 after the first save, so a failed save takes it back.
    EXPECT_EQ(0, AsyncJson_IsSaved(Doc));
    EXPECT_EQ(before, CoreTest_ReadFile(out));
    // Lifted before the Reset so that the next refusal comes from the absent document and not from
    // its size.
    AsyncJson_SetLimitSize(Doc, 0);
    AsyncJson_Reset(Doc);
    ASSERT_EQ(1, AsyncJson_SaveFile(Doc, out.c_str()));
    ASSERT_TRUE(AsyncJsonTest_Wait({Doc}));
    AsyncJson_GetError(Doc, &code, &codeEx);
    EXPECT_EQ((uint32_t)WEBGET_ERROR_JSON, code);
    EXPECT_EQ(before, CoreTest_ReadFile(out));
}

// A saved document vouches for the files written before it: a file
// written buffered beneath a tree reaches the disk (syncfs) before the
// document's own file is made. strace watches the child run of this test.
TEST_F(AsyncJsonTest, SaveSyncsTheWrittenTreesFirst) {
    std::string root = Dir + "/tree";
    // The test runs twice. The parent starts this same test again under strace with the variable
    // set; that child does the file work and leaves by the return below, and the parent reads its
    // system calls.
    if (getenv("ASYNCJSON_SYNC_CHILD") != NULL) {
        uint32_t osError = 0;
        AsyncFileTree *tree = nullptr;
        ASSERT_EQ(1, AsyncFileTree_Create(root.c_str(), 1, &tree, &osError));
        AsyncFile *file = nullptr;
        AsyncFile_Create(&file);
        ASSERT_EQ(1, AsyncFile_OpenBeneath(file, tree, "installed.bin", FILE_READ | FILE_WRITE,
                                           &osError));
        EXPECT_EQ(1, AsyncFile_Move(file, "installed.bin.final", &osError));
        AsyncFile_Delete(&file);
        AsyncFileTree_Delete(&tree);
        ASSERT_EQ(0u, LoadText("{\"id\":\"2.0\"}").first);
        ASSERT_EQ(1, AsyncJson_SaveFile(Doc, (Dir + "/vouching.json").c_str()));
        ASSERT_TRUE(AsyncJsonTest_Wait({Doc}));
        EXPECT_EQ(1, AsyncJson_IsSaved(Doc));
        return;
    }
    if (!CoreTest_CanTrace())
        GTEST_SKIP() << "strace is not installed or may not trace here";
    int status = -1;
    std::string output;
    std::vector<std::string> lines =
        CoreTest_TraceSelf("ASYNCJSON_SYNC_CHILD=1", "openat,openat2,renameat,syncfs",
                           "AsyncJsonTest.SaveSyncsTheWrittenTreesFirst", &status, &output);
    ASSERT_EQ(0, status) << output;
    // lines.size() stands for not found. Each index keeps the first match.
    size_t moved = lines.size(), synced = lines.size(), saved = lines.size();
    for (size_t i = 0; i < lines.size(); i++) {
        const std::string &t = lines[i];
        if (moved == lines.size() && t.find("\"installed.bin.final\"") != std::string::npos)
            moved = i;
        if (synced == lines.size() && t.find("syncfs(") != std::string::npos)
            synced = i;
        // O_CREAT picks the call that makes the file; opens of that name without it are passed
        // over.
        if (saved == lines.size() && t.find("vouching.json") != std::string::npos &&
            t.find("O_CREAT") != std::string::npos)
            saved = i;
    }
    ASSERT_LT(moved, lines.size()) << output;
    ASSERT_LT(saved, lines.size()) << output;
    // A sync that was not seen leaves synced at lines.size(), which passes this line but fails the
    // next, since saved is smaller.
    EXPECT_LT(moved, synced);
    EXPECT_LT(synced, saved) << "the document was written before the tree was synced";
}

// The local metafile on a file system with no room for its successor: the
// save fails with 964 and the old file stays byte for byte.
TEST_F(AsyncJsonTest, SaveOntoAFullFileSystemKeepsTheOldMetafile) {
    std::string mnt = Dir + "/full";
    ASSERT_EQ(0, mkdir(mnt.c_str(), 0700));
    // Mounting needs rights the test may not have, so a refusal skips it. The small size lets the
    // loop below fill the whole file system quickly.
    if (mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=64k") != 0)
        GTEST_SKIP() << "mounting a tmpfs was refused: " << strerror(errno);
    std::string old = StorageTest_MetaText({{"a.bin", 100, 0}}, 4096);
    std::string path = mnt + "/local.meta";
    CoreTest_WriteFile(path, old);
    // Fill what is left.
    std::string filler(4096, 'f');
    FILE *fill = fopen((mnt + "/filler").c_str(), "wb");
    ASSERT_NE(nullptr, fill);
    // fwrite may only fill the stdio buffer, so the lack of room can first show in fflush; either
    // failure ends the loop.
    while (fwrite(filler.data(), 1, filler.size(), fill) == filler.size() && fflush(fill) == 0) {
    }
    fclose(fill);

    MetaFile *meta = nullptr;
    MetaFile_Create(&meta);
    std::vector<StorageTestFile> files;
    // 2,000 entries make a successor far larger than the old metafile with its single entry. It is
    // loaded from outside the full mount, so only the save runs out of room.
    for (int i = 0; i < 2000; i++) files.push_back({"dir/file" + std::to_string(i), 10, 0});
    std::string remote = Dir + "/remote.meta";
    CoreTest_WriteFile(remote, StorageTest_MetaText(files, 4096));
    ASSERT_EQ(1, MetaFile_LoadFile(meta, remote.c_str()));
    AsyncJson *doc = nullptr;
    MetaFile_GetDocument(meta, &doc);
    ASSERT_TRUE(AsyncJsonTest_Wait({doc}));
    ASSERT_EQ(1, MetaFile_IsLoaded(meta));
    ASSERT_EQ(1, MetaFile_SaveFile(meta, path.c_str()));
    ASSERT_TRUE(AsyncJsonTest_Wait({doc}));
    uint32_t code = 0, codeEx = 0;
    AsyncJson_GetError(doc, &code, &codeEx);
    EXPECT_EQ((uint32_t)WEBGET_ERROR_OS, code);
    EXPECT_EQ(112u, codeEx);  // disk full
    EXPECT_EQ(0, MetaFile_IsSaved(meta));
    EXPECT_EQ(old, CoreTest_ReadFile(path));
    // Nothing but the old file and the filler is left behind.
    int status = -1;
    // -A lists hidden names as well, so a leftover temporary file would show up whatever it is
    // called.
    EXPECT_EQ("filler\nlocal.meta\n", CoreTest_RunCommand("ls -A " + mnt, &status));
    MetaFile_Delete(&meta);
    // MNT_DETACH takes the mount away at once even if something still holds a file on it.
    umount2(mnt.c_str(), MNT_DETACH);
}

}  // namespace
