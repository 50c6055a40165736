// copy_harness.h - the piece copy engine wired to storages, publisher
// output and a stub of the repository's error policy, driven by a
// main-thread loop (event queue, notifications, the engine's and the
// storages' ticks, a wait for a wake-up).
//
// Two storage types of the tests' own, bound by name while a harness lives:
//   "file" (CopyTreeType): an installed tree in a folder; reads and writes
//     the segments' bytes in the files, completes a file by cutting it to
//     its size (or making its link), erases what the new metafile drops;
//   "httpPiece" (CopyPublishedType): what tools/publish/publish.py wrote, read from
//     its folder as a server would answer: the piece's file in packed form
//     (compressed when published so), or its delta from the source version
//     while the request may take one.
// Every fetch, write, completion and policy answer is recorded for the
// tests. Failures are answered by the rule table of the repository's error
// policy with back-off times multiplied by RetryScale (0: at once).
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/ticks.h"
#include "platform/ioworker.h"
#include "platform/platform.h"
#include "platform/thread.h"
#include "repository/metafile-private.h"
#include "repository/storage-private.h"
#include "repository/storagecopy.h"
#include "repository/storagerequest-private.h"
#include "runtime/eventqueue.h"
#include "runtime/notification.h"
#include "support/core_fixture.h"
#include "support/storage_support.h"
#include "support/testfiles.h"

// What the storages and the policy saw; shared by the types' workers.
struct CopyRecord {
    std::mutex Lock;
    std::vector<std::string> Fetches;            // "piece 3", "delta 3"
    std::vector<int32_t> Writes;                 // piece of each segment written
    std::map<std::string, int32_t> Completions;  // file name -> count
    std::vector<std::string> Erased;             // names
    std::vector<int32_t> Preserved;              // old pieces handed to the backup
    std::vector<std::array<int32_t, 4>> Errors;  // piece, state, code, response
    std::atomic<int32_t> HoldPiece{-1};          // remote read kept until Release
    std::atomic<StorageTask *> Held{nullptr};
    std::map<int32_t, std::pair<std::string, uint32_t>> Forced;  // piece -> bytes, flags

    void Clear() {
        std::lock_guard<std::mutex> hold(Lock);
        Fetches.clear();
        Writes.clear();
        Completions.clear();
        Erased.clear();
        Preserved.clear();
        Errors.clear();
        Forced.clear();
        HoldPiece = -1;
        Held = nullptr;
    }
    // The failures from a state on.
    std::vector<std::array<int32_t, 4>> ErrorsFrom(int32_t state) {
        std::lock_guard<std::mutex> hold(Lock);
        std::vector<std::array<int32_t, 4>> errors;
        for (const auto &e : Errors)
            if (e[1] >= state)
                errors.push_back(e);
        return errors;
    }
    size_t FetchCount() {
        std::lock_guard<std::mutex> hold(Lock);
        return Fetches.size();
    }
};

inline CopyRecord CopyRecorded;

struct CopyTypeImpl {
    std::string Root;    // with a trailing '/'
    std::string Source;  // published: the version deltas start from
    std::string PieceExtension, DeltaExtension;
    int32_t Compressed;
};

inline int CopyType_Create(void **impl) {
    *impl = new CopyTypeImpl();
    return 1;
}

inline int CopyType_Destroy(void **impl) {
    delete (CopyTypeImpl *)*impl;
    *impl = nullptr;
    return 1;
}

inline int CopyType_Attach(void *, Storage *, StorageLogFunction) {
    return 1;
}

inline int CopyType_Configure(void *impl, Storage *, Config *config, Dictionary *dict,
                              uint32_t *capabilities) {
    CopyTypeImpl *type = (CopyTypeImpl *)impl;
    char text[1024];
    if (!Storage_GetSettingString(config, dict, "path", text, sizeof text))
        return 0;
    type->Root = std::string(text) + "/";
    type->Source = Storage_GetSettingString(config, dict, "source", text, sizeof text) ? text : "";
    type->PieceExtension =
        Storage_GetSettingString(config, dict, "pieceExtension", text, sizeof text) ? text
                                                                                    : ".brevopiece";
    type->DeltaExtension =
        Storage_GetSettingString(config, dict, "deltaExtension", text, sizeof text) ? text
                                                                                    : ".brevodelta";
    type->Compressed = 0;
    Storage_GetSettingBoolean(config, dict, "compressed", &type->Compressed);
    *capabilities = type->Source.empty() ? 0 : STORAGE_CAPABILITY_DELTA;
    return 1;
}

inline int CopyType_Statistics(void *, Storage *, Dictionary *) {
    return 1;
}

inline int CopyType_Exists(void *, StorageTask *task) {
    return StorageTask_Complete(task, STORAGE_CODE_NOTFOUND, 0);
}

inline std::string CopyType_SegmentName(StorageRequest *request, StorageSegment *segment) {
    const char *name = "";
    FileList_GetFileNamePtr(request->Files, segment->File, &name);
    return name;
}

// The segment's bytes from its file; what the file lacks reads as zeros.
inline int CopyTree_Read(void *impl, StorageTask *task) {
    CopyTypeImpl *type = (CopyTypeImpl *)impl;
    StorageRequest *request = nullptr;
    StorageSegment *segment = nullptr;
    StorageTask_GetRequest(task, &request);
    StorageTask_GetSegment(task, &segment);
    int padded = StorageRequest_HasFlags(request, STORAGEREQUEST_PADDED);
    uint8_t *at = nullptr;
    StorageRequest_AcquireBufferAt(request, padded ? segment->BufferOffset : segment->PackedOffset,
                                   &at);
    std::string path = type->Root + CopyType_SegmentName(request, segment);
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    uint32_t code = 0, codeEx = 0;
    if (fd < 0) {
        code = WEBGET_ERROR_OS, codeEx = 2;  // missing
    } else {
        ssize_t got = pread(fd, at, (size_t)segment->Length, segment->FileOffset);
        if (got < 0)
            got = 0;
        memset(at + got, 0, (size_t)(segment->Length - got));
        close(fd);
    }
    StorageRequest_ReleaseBuffer(request, &at);
    return StorageTask_Complete(task, code, codeEx);
}

inline int CopyTree_Write(void *impl, StorageTask *task) {
    CopyTypeImpl *type = (CopyTypeImpl *)impl;
    StorageRequest *request = nullptr;
    StorageSegment *segment = nullptr;
    StorageTask_GetRequest(task, &request);
    StorageTask_GetSegment(task, &segment);
    std::string path = type->Root + CopyType_SegmentName(request, segment);
    std::error_code error;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), error);
    int padded = StorageRequest_HasFlags(request, STORAGEREQUEST_PADDED);
    uint8_t *at = nullptr;
    StorageRequest_AcquireBufferAt(request, padded ? segment->BufferOffset : segment->PackedOffset,
                                   &at);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    bool ok = fd >= 0 && pwrite(fd, at, (size_t)segment->Length, segment->FileOffset) ==
                             (ssize_t)segment->Length;
    if (fd >= 0)
        close(fd);
    StorageRequest_ReleaseBuffer(request, &at);
    {
        std::lock_guard<std::mutex> hold(CopyRecorded.Lock);
        CopyRecorded.Writes.push_back(segment->PieceIndex);
    }
    return StorageTask_Complete(task, ok ? 0 : WEBGET_ERROR_OS, ok ? 0 : 5);
}

// The file cut to its size, or its link made.
inline int CopyTree_CompleteFile(void *impl, StorageTask *task) {
    CopyTypeImpl *type = (CopyTypeImpl *)impl;
    Dictionary *files = (Dictionary *)task->Request;
    DictionaryNode *file = (DictionaryNode *)task->Argument;
    const char *name = "";
    char link[METAFILE_NAMESIZE] = "";
    int64_t size = 0;
    FileList_GetFileNamePtr(files, file, &name);
    FileList_GetFileSize(files, file, &size);
    std::string path = type->Root + name;
    std::error_code error;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), error);
    bool ok;
    if (FileList_GetFileLink(files, file, link, sizeof link) && link[0] != 0) {
        unlink(path.c_str());
        ok = symlink(link, path.c_str()) == 0;
    } else {
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ok = fd >= 0 && ftruncate(fd, size) == 0;
        if (fd >= 0)
            close(fd);
    }
    {
        std::lock_guard<std::mutex> hold(CopyRecorded.Lock);
        CopyRecorded.Completions[name]++;
    }
    return StorageTask_Complete(task, ok ? 0 : WEBGET_ERROR_OS, ok ? 0 : 5);
}

// Request: the new metafile (kept), Argument: the old one.
inline int CopyTree_Erase(void *impl, StorageTask *task) {
    CopyTypeImpl *type = (CopyTypeImpl *)impl;
    MetaFile *keep = (MetaFile *)task->Request, *old = (MetaFile *)task->Argument;
    FileList *oldList = nullptr, *keepList = nullptr;
    if (old == nullptr || !MetaFile_GetFileList(old, &oldList))
        return StorageTask_Complete(task, 0, 0);
    if (keep != nullptr)
        MetaFile_GetFileList(keep, &keepList);
    for (FileListEntry *entry = oldList->First; entry != nullptr; entry = entry->Next) {
        const char *name = "";
        FileList_GetFileNamePtr(oldList->Files, entry->Node, &name);
        DictionaryNode *node = nullptr;
        int64_t offset = 0;
        if (keepList != nullptr && FileList_FindByName(keepList, name, &node, &offset))
            continue;
        if (unlink((type->Root + name).c_str()) != 0 && errno != ENOENT)
            return StorageTask_Complete(task, WEBGET_ERROR_OS, (uint32_t)errno);
        std::lock_guard<std::mutex> hold(CopyRecorded.Lock);
        CopyRecorded.Erased.push_back(name);
    }
    return StorageTask_Complete(task, 0, 0);
}

// Fills the request from the published files: the delta while one may be
// taken and one was published, else the whole piece.
inline int CopyPublished_Deliver(CopyTypeImpl *type, StorageTask *task) {
    StorageRequest *request = nullptr;
    StorageTask_GetRequest(task, &request);
    int32_t piece = -1, allowed = 0;
    StorageRequest_GetPieceIndex(request, &piece);
    StorageRequest_GetDeltaAllowed(request, &allowed);
    std::string bytes, what;
    uint32_t flags = 0;
    bool forced = false;
    {
        std::lock_guard<std::mutex> hold(CopyRecorded.Lock);
        auto found = CopyRecorded.Forced.find(piece);
        if (found != CopyRecorded.Forced.end() && allowed) {
            bytes = found->second.first;
            flags = found->second.second;
            forced = true;
            what = "forced ";
        }
    }
    if (!forced) {
        char hex[2 * HASH_MAXDIGESTSIZE + 1];
        PieceList_GetDigestHex(request->PieceList, piece, hex, sizeof hex);
        std::string delta = type->Root + type->Source + "/" + hex + type->DeltaExtension;
        if (allowed && !type->Source.empty() && std::filesystem::exists(delta)) {
            bytes = CoreTest_ReadFile(delta);
            flags = STORAGEREQUEST_VCDIFF;
            what = "delta ";
        } else {
            std::string path = type->Root + hex + type->PieceExtension;
            if (!std::filesystem::exists(path))
                return StorageTask_Complete(task, STORAGE_CODE_NOTFOUND, 0);
            bytes = CoreTest_ReadFile(path);
            what = "piece ";
        }
        if (type->Compressed)
            flags |= STORAGEREQUEST_ZLIB;
    }
    {
        std::lock_guard<std::mutex> hold(CopyRecorded.Lock);
        CopyRecorded.Fetches.push_back(what + std::to_string(piece));
    }
    uint8_t *at = nullptr;
    int32_t capacity = 0;
    StorageRequest_GetBufferCapacity(request, &capacity);
    if ((int64_t)bytes.size() > capacity)
        return StorageTask_Complete(task, WEBGET_ERROR_SIZELIMIT, 0);
    StorageRequest_AcquireBuffer(request, &at);
    memcpy(at, bytes.data(), bytes.size());
    StorageRequest_ReleaseBuffer(request, &at);
    StorageRequest_ClearFlags(request,
                              STORAGEREQUEST_PADDED | STORAGEREQUEST_ZLIB | STORAGEREQUEST_VCDIFF);
    StorageRequest_SetFlags(request, flags);
    StorageRequest_SetDataLength(request, (int32_t)bytes.size());
    return StorageTask_Complete(task, 0, 0);
}

// The whole piece comes with its first segment; the others have nothing to
// add.
inline int CopyPublished_Read(void *impl, StorageTask *task) {
    StorageRequest *request = nullptr;
    StorageSegment *segment = nullptr;
    StorageTask_GetRequest(task, &request);
    StorageTask_GetSegment(task, &segment);
    if (!StorageRequest_IsSegmentPieceStart(request, segment) || segment->Prev != nullptr)
        return StorageTask_Complete(task, 0, 0);
    if (segment->PieceIndex == CopyRecorded.HoldPiece) {
        CopyRecorded.HoldPiece = -1;
        CopyRecorded.Held = task;
        return 1;
    }
    return CopyPublished_Deliver((CopyTypeImpl *)impl, task);
}

// The backup's side of preservation: the old piece the engine hands it
// (its SourcePieceIndex) is recorded, the tree is left as it is.
inline int CopyBackup_Write(void *, StorageTask *task) {
    StorageRequest *request = nullptr;
    StorageSegment *segment = nullptr;
    StorageTask_GetRequest(task, &request);
    StorageTask_GetSegment(task, &segment);
    int32_t piece = -1;
    StorageRequest_GetSourcePieceIndex(request, &piece);
    if (segment->Prev == nullptr) {
        std::lock_guard<std::mutex> hold(CopyRecorded.Lock);
        CopyRecorded.Preserved.push_back(piece);
    }
    return StorageTask_Complete(task, 0, 0);
}

inline const StorageType CopyTreeType = {
    "CopyTree",         CopyType_Create,         CopyType_Destroy,    CopyType_Attach,
    CopyType_Configure, StorageType_NoOperation, CopyType_Statistics, StorageType_NoOperation,
    CopyType_Exists,    CopyTree_Read,           CopyTree_Write,      CopyTree_CompleteFile,
    CopyTree_Erase};

inline const StorageType CopyBackupType = {"CopyBackup",
                                           CopyType_Create,
                                           CopyType_Destroy,
                                           CopyType_Attach,
                                           CopyType_Configure,
                                           StorageType_NoOperation,
                                           CopyType_Statistics,
                                           StorageType_NoOperation,
                                           CopyType_Exists,
                                           CopyTree_Read,
                                           CopyBackup_Write,
                                           nullptr,
                                           StorageType_NotSupported};

inline const StorageType CopyPublishedType = {
    "CopyPublished",         CopyType_Create,          CopyType_Destroy,
    CopyType_Attach,         CopyType_Configure,       StorageType_NoOperation,
    CopyType_Statistics,     StorageType_NoOperation,  StorageType_NotSupported,
    CopyPublished_Read,      StorageType_NotSupported, nullptr,
    StorageType_NotSupported};

// ---------------------------------------------------------------------------
// The error policy's rule table, for copy failures.

struct CopyPolicy {
    double RetryScale = 0;  // back-off and waits multiplied by this
    int32_t DeltaFailures = 0;
    // The test's answer in place of the rule's: (piece, state, code, the
    // rule's response) -> the response given. Runs on the main thread.
    std::function<int32_t(int32_t, int32_t, uint32_t, int32_t)> Answer;
};

inline double CopyPolicy_BackOff(uint32_t count) {
    if (count == 0)
        return 0;
    uint32_t shift = count - 1 < 8 ? count - 1 : 8;
    return 15.0 * (double)(1u << shift);
}

// (source, type) from the request's state, then the first rule that
// applies; a request that may still take a delta gives it up and goes back
// at once, unless the failure is a passing one.
inline int32_t CopyPolicy_OnCopyError(StorageCopy *copy, void *context, StorageRequest *request,
                                      uint32_t count, uint32_t code, uint32_t codeEx,
                                      double *retryTime) {
    CopyPolicy *policy = (CopyPolicy *)context;
    int32_t state = -1, source = 5, type = 3, piece = -1;
    if (request != nullptr) {
        StorageRequest_GetState(request, &state);
        StorageRequest_GetPieceIndex(request, &piece);
        static const int32_t sources[15] = {5, 8, 8, 5, 5, 6, 5, 7, 7, 5, 6, 7, 7, 5, 5};
        static const int32_t types[15] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 3, 3, 3, 3};
        source = sources[state];
        type = types[state];
        if (state >= 13 && (StorageCopy_GetFlags(copy) & STORAGECOPY_WRITEPENDING))
            source = 8;
    }
    bool osPassing = code == WEBGET_ERROR_OS &&
                     (Platform_IsErrorLocked(codeEx) || Platform_IsErrorNotEnoughSpace(codeEx));
    int32_t response;
    double wait;
    double backOff = CopyPolicy_BackOff(count);
    if (osPassing || code == 423)
        response = 4, wait = 5;
    else if (source == 5 && code == WEBGET_ERROR_COMPRESSION)
        response = 3, wait = backOff;
    else if (source == 5 && type == 1 && code == WEBGET_ERROR_OS && Platform_IsErrorMissing(codeEx))
        response = 5, wait = 0;
    else if (source == 5 && type == 1 &&
             (code == WEBGET_ERROR_HASHFAILURE || code == WEBGET_ERROR_UNDERFLOW))
        response = 5, wait = 0;
    else if (source == 5)
        response = 4, wait = 5;
    else if (source == 8)
        response = type == 1 ? 5 : 4, wait = type == 1 ? 0 : 5;
    else if (source == 6)
        response = 4, wait = backOff;
    else
        response = 3, wait = backOff;
    int32_t allowed = 0;
    if (request != nullptr)
        StorageRequest_GetDeltaAllowed(request, &allowed);
    if (response != 5 && allowed && !osPassing && code != 423 &&
        code != WEBGET_ERROR_HEADERINCOMPLETE) {
        policy->DeltaFailures++;
        StorageRequest_SetDeltaAllowed(request, 0);
        response = 3, wait = 0;
    }
    if (policy->Answer)
        response = policy->Answer(piece, state, code, response);
    *retryTime = wait > 0 ? Time_GetTickSeconds() + wait * policy->RetryScale : 0;
    std::lock_guard<std::mutex> hold(CopyRecorded.Lock);
    CopyRecorded.Errors.push_back({piece, state, (int32_t)code, response});
    return response;
}

// ---------------------------------------------------------------------------
// Version trees and their publication

struct CopyEntry {
    std::string Name;
    std::string Data;
    std::string Link;  // a link's target instead of data
    bool ReadOnly = false;
};

// Files get times of whole microseconds (what a metafile's "mtime" keeps
// exactly), a different one each.
inline void CopyHarness_WriteTree(const std::string &dir, const std::vector<CopyEntry> &entries) {
    CoreTest_RemoveAll(dir);
    std::filesystem::create_directories(dir);
    long n = 0;
    for (const CopyEntry &e : entries) {
        std::string path = dir + "/" + e.Name;
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        if (!e.Link.empty()) {
            std::filesystem::create_symlink(e.Link, path);
            continue;
        }
        CoreTest_WriteFile(path, e.Data);
        struct timespec times[2] = {{0, UTIME_OMIT}, {1600000000 + 3600 * n, 250001000 + 1000 * n}};
        utimensat(AT_FDCWD, path.c_str(), times, 0);
        if (e.ReadOnly)
            chmod(path.c_str(), 0444);
        n++;
    }
}

// Every entry of a tree: name -> data, or "-> target" for a link.
inline std::map<std::string, std::string> CopyHarness_ReadTree(const std::string &dir) {
    std::map<std::string, std::string> tree;
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, error);
         it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        std::string name = it->path().lexically_relative(dir).string();
        if (it->is_symlink())
            tree[name] = "-> " + std::filesystem::read_symlink(it->path()).string();
        else if (it->is_regular_file())
            tree[name] = CoreTest_ReadFile(it->path().string());
    }
    return tree;
}

// Bytes of a size, different for each seed.
inline std::string CopyHarness_Bytes(size_t size, uint32_t seed) {
    return CoreTest_PatternBytes(size, seed * 2654435761u + 1);
}

// Six pieces of 64 bytes, the last one short: a folder, a link and an
// empty file; b/c.txt read-only when asked.
inline std::vector<CopyEntry> CopyHarness_Mixed(bool readOnly = false) {
    return {{"a.bin", CopyHarness_Bytes(200, 1), ""},
            {"b/c.txt", CopyHarness_Bytes(50, 2), "", readOnly},
            {"d.bin", CopyHarness_Bytes(130, 3), ""},
            {"empty", "", ""},
            {"link", "", "a.bin"}};
}

class CopyHarness {
   public:
    // testTypes: "file", "httpPiece" and "backup" are the types above
    // while the harness lives; else the host's own.
    explicit CopyHarness(const std::string &dir, bool testTypes = true)
        : Dir(dir), TestTypes(testTypes) {
        CoreTest_RemoveAll(Dir);
        std::filesystem::create_directories(Dir + "/install");
        std::filesystem::create_directories(Dir + "/lock");
        CopyRecorded.Clear();
        if (TestTypes) {
            SavedTree = StorageType_FindByName("file");
            SavedPublished = StorageType_FindByName("httpPiece");
            SavedBackup = StorageType_FindByName("backup");
            StorageType_Register("backup", &CopyBackupType);
            StorageType_Register("file", &CopyTreeType);
            StorageType_Register("httpPiece", &CopyPublishedType);
        }
        // The settings the host's types take from the options.
        Config_Create(&Options);
        Config_SetOption(Options, "storage.lockDirectory", "%s", (Dir + "/lock").c_str());
        Config_SetOption(Options, "storage.partialExtension", "%s", ".part");
        Config_SetOption(Options, "storage.systemBuffer", "%s", "true");
        Config_SetOption(Options, "storage.selfUpdate", "%s", "false");
        Config_SetOption(Options, "storage.httpPipeline", "%s", "false");
        Config_SetOption(Options, "storage.httpPersistent", "%s", "true");
        Storage_Create(&Local);
        Storage_Create(&Remote);
        StorageCopy_Create(&Copy);
        StorageCopy_SetErrorCallback(Copy, &Policy, CopyPolicy_OnCopyError);
        StorageCopy_SetLocalStorage(Copy, Local);
        StorageCopy_SetDeltaStorage(Copy, Local);
        StorageCopy_SetRemoteStorage(Copy, Remote);
    }
    virtual ~CopyHarness() {
        Drain();
        StorageCopy_Delete(&Copy);
        for (Storage **s : {&Delta, &Local, &Remote, &Pending, &Backup})
            if (*s != nullptr)
                Storage_Delete(s);
        Config_Delete(&Options);
        RemoteMeta.Free();
        LocalMeta.Free();
        for (const std::string &folder : ShortFolders) CoreTest_RemoveAll(folder);
        if (TestTypes) {
            StorageType_Register("file", SavedTree);
            StorageType_Register("httpPiece", SavedPublished);
            StorageType_Register("backup", SavedBackup);
        }
    }

    // Publishes the versions (oldest first) with the publisher's options;
    // false (and the publisher's output in the failure) when it fails.
    bool Publish(const std::vector<std::pair<std::string, std::vector<CopyEntry>>> &versions,
                 const std::string &options = "") {
        std::string command = "/usr/bin/python3 " HOST_SOURCE_DIR
                              "/tools/publish/publish.py publish --out " +
                              Dir + "/out --base-url " + BaseUrl + " --repository game " + options;
        for (const auto &v : versions) {
            CopyHarness_WriteTree(Dir + "/trees/" + v.first, v.second);
            command += " --version " + v.first + "=" + Dir + "/trees/" + v.first;
        }
        CoreTest_RemoveAll(Dir + "/out");
        command += " > " + Dir + "/publish.log 2>&1";
        bool ok = std::system(command.c_str()) == 0;
        EXPECT_TRUE(ok) << CoreTest_ReadFile(Dir + "/publish.log");
        return ok;
    }

    // The install folder holds this version's tree.
    void Install(const std::string &version) {
        CoreTest_RemoveAll(Dir + "/install");
        std::filesystem::copy(Dir + "/trees/" + version, Dir + "/install",
                              std::filesystem::copy_options::recursive |
                                  std::filesystem::copy_options::copy_symlinks);
    }

    bool LoadMeta(StorageTestMeta *meta, const std::string &version) {
        return meta->Load(CoreTest_ReadFile(Dir + "/out/" + version + "/metafile.json"));
    }

    // Storages and metafiles for a run to `version` from `from` ("" for a
    // fresh install); deltas are offered from `from`.
    bool Configure(const std::string &version, const std::string &from, uint32_t flags,
                   int32_t requests, bool compressed = false) {
        if (!LoadMeta(&RemoteMeta, version)) {
            ADD_FAILURE() << "metafile of " << version << " not loaded";
            return false;
        }
        StorageCopy_SetRemoteMetaFile(Copy, RemoteMeta.Meta);
        if (from.empty()) {
            LocalMeta.Free();
            StorageCopy_SetLocalMetaFile(Copy, nullptr);
        } else {
            if (!LoadMeta(&LocalMeta, from))
                return false;
            StorageCopy_SetLocalMetaFile(Copy, LocalMeta.Meta);
        }
        if (!ConfigureStorages(version, from, compressed)) {
            ADD_FAILURE() << "storages not configured";
            return false;
        }
        StorageCopy_SetFlags(Copy, flags);
        Dictionary *config = nullptr;
        Dictionary_Create(&config);
        Dictionary_SetInt32(config, "requests", requests);
        int ok = StorageCopy_Configure(Copy, nullptr, config);
        Dictionary_Delete(&config);
        return ok;
    }

    // The test types' storages: the tree in the install folder, the
    // publisher's pieces read from its output folder.
    virtual bool ConfigureStorages(const std::string &, const std::string &from, bool compressed) {
        std::vector<std::pair<std::string, std::string>> local = {{"type", "file"},
                                                                  {"path", Dir + "/install"}};
        std::vector<std::pair<std::string, std::string>> remote = {{"type", "httpPiece"},
                                                                   {"path", Dir + "/out/pieces"}};
        if (!from.empty())
            remote.push_back({"source", from});
        if (compressed)
            remote.push_back({"compressed", "true"});
        return ConfigureStorage(Local, local) && ConfigureStorage(Remote, remote);
    }

    bool ConfigureStorage(Storage *storage,
                          const std::vector<std::pair<std::string, std::string>> &keys) {
        Dictionary *dict = nullptr;
        Dictionary_Create(&dict);
        for (const auto &key : keys) {
            if (key.second == "true")
                Dictionary_SetBoolean(dict, key.first.c_str(), 1);
            else
                Dictionary_SetString(dict, key.first.c_str(), "%s", key.second.c_str());
        }
        uint32_t capabilities = 0;
        int ok = Storage_Configure(storage, Options, dict, &capabilities);
        Dictionary_Delete(&dict);
        return ok;
    }

    // Delta sources read, and old pieces preserved, through a backup
    // storage over the install folder.
    bool UseBackup() {
        Storage_Create(&Backup);
        StorageCopy_SetDeltaStorage(Copy, Backup);
        return ConfigureStorage(Backup, {{"type", "backup"}, {"path", Dir + "/install"}});
    }

    // A folder for piece files (piece names take up to 160 bytes of a
    // path, too many below the test's own folder), removed with the
    // harness.
    std::string ShortFolder() {
        char folder[] = "/tmp/copy-pieces-XXXXXX";
        if (mkdtemp(folder) == nullptr)
            return "";
        ShortFolders.push_back(folder);
        return folder;
    }

    // A pending storage of piece files (the piece-file type).
    bool UsePending() {
        PendingDir = ShortFolder();
        if (PendingDir.empty())
            return false;
        Storage_Create(&Pending);
        StorageCopy_SetPendingStorage(Copy, Pending);
        return ConfigureStorage(Pending, {{"type", "filePiece"},
                                          {"path", PendingDir},
                                          {"pieceExtension", ".piece"},
                                          {"systemBuffer", "true"}});
    }

    // One step of the main thread's loop.
    void Step() {
        EventQueue_Process();
        NotificationCenter_Process();
        StorageCopy_Tick(Copy);
        for (Storage *s : {Local, Remote, Pending, Backup, Delta})
            if (s != nullptr)
                Storage_Tick(s);
        Thread_WaitForWake();
    }

    // Loops until done (about a minute at most).
    bool RunUntil(const std::function<bool()> &done) {
        for (int i = 0; i < 60000 && !done(); i++) Step();
        return done();
    }

    // Starts and runs the copy to its end, and until every callback came.
    bool Run() {
        if (!StorageCopy_Start(Copy))
            return false;
        bool done = RunUntil([this] { return StorageCopy_IsDone(Copy); });
        Drain();
        return done;
    }

    void Drain() {
        RunUntil([this] { return StorageCopy_GetPendingCount(Copy) == 0; });
    }

    // Hands the held remote read its piece now.
    void ReleaseHeld() {
        void *impl = nullptr;
        Storage_GetTypeInstance(Remote, &impl);
        StorageTask *task = CopyRecorded.Held.exchange(nullptr);
        if (task != nullptr)
            CopyPublished_Deliver((CopyTypeImpl *)impl, task);
    }

    std::map<std::string, std::string> InstalledTree() {
        return CopyHarness_ReadTree(Dir + "/install");
    }
    std::map<std::string, std::string> VersionTree(const std::string &version) {
        return CopyHarness_ReadTree(Dir + "/trees/" + version);
    }

    // The remote metafile's "completeIndex" of a file.
    int32_t CompleteIndex(const std::string &name) {
        DictionaryNode *node = nullptr;
        int64_t offset = 0;
        int32_t index = -9;
        Dictionary *files = nullptr;
        MetaFile_GetFiles(RemoteMeta.Meta, &files);
        if (FileList_FindByName(RemoteMeta.Meta->Files, name.c_str(), &node, &offset))
            FileList_GetFileCompleteIndex(files, node, &index);
        return index;
    }

    std::string Dir, PendingDir;
    std::vector<std::string> ShortFolders;
    std::string BaseUrl = "http://127.0.0.1:1/";  // where the catalogs say the pieces are
    Storage *Local = nullptr, *Remote = nullptr, *Pending = nullptr, *Backup = nullptr;
    Storage *Delta = nullptr;  // a delta storage of its own, when not Local or Backup
    StorageCopy *Copy = nullptr;
    CopyPolicy Policy;
    StorageTestMeta RemoteMeta, LocalMeta;
    Config *Options = nullptr;

   private:
    bool TestTypes;
    const StorageType *SavedTree = nullptr, *SavedPublished = nullptr, *SavedBackup = nullptr;
};

// The fixture of the copy tests: four I/O workers, the services up to
// upTo, and a harness in a folder of the test's own.
template <class Harness>
class CopyHarnessTest : public CoreTest {
   protected:
    explicit CopyHarnessTest(const char *upTo) : CoreTest(0, upTo) {}
    void SetUp() override {
        IOWorker_SetTestProcessorCount(4);
        CoreTest::SetUp();
        H = new Harness(CoreTest_TempDir("copy"));
    }
    void TearDown() override {
        delete H;
        CoreTest::TearDown();
        IOWorker_SetTestProcessorCount(0);
    }
    Harness *H = nullptr;
};
