// copy_nginx.h - the copy harness over the host's own storage types: the
// installed tree is a "file" storage, pieces and deltas come from the
// publisher's output served by nginx through the "httpPiece" storage the
// published catalog configures, and delta sources are read through a "ref"
// to the tree, or a "backup" over that ref that keeps old pieces in a
// folder of piece files. nginx's access log records every fetch; the
// developer log holds the engine's lines.
//
// Needs the services up to "webget", and tools/publish/publish.py, nginx and curl.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "docs/json.h"
#include "repository/docfields.h"
#include "repository/metafile-private.h"
#include "support/copy_harness.h"
#include "support/peerservers.h"

// Configures the storage from the object a JSON text holds, or from the
// object its members lead to ({"config", "remote"} in a catalog).
inline bool CopyNginx_ConfigureFromJson(Storage *storage, Config *options, const std::string &text,
                                        const std::vector<const char *> &members = {}) {
    Dictionary *root = nullptr, *object = nullptr;
    Dictionary_Create(&root);
    JSON *json = nullptr;
    Json_Create(&json);
    Json_SetDictionary(json, root);
    bool ok = Json_ParseBuffer(json, text.data(), (int32_t)text.size()) &&
              DocFields_GetObject(root, &object);
    Json_Delete(&json);
    for (const char *member : members)
        ok = ok && DocFields_GetObjectMember(object, member, &object);
    uint32_t capabilities = 0;
    ok = ok && Storage_Configure(storage, options, object, &capabilities);
    Dictionary_Delete(&root);
    return ok;
}

// What lstat says of one entry: a write, rename, chmod or new link changes
// one of these.
struct CopyNginxStat {
    ino_t Inode;
    int64_t Size, Modified, Changed;  // nanoseconds
    bool operator==(const CopyNginxStat &o) const {
        return std::tie(Inode, Size, Modified, Changed) ==
               std::tie(o.Inode, o.Size, o.Modified, o.Changed);
    }
};

class CopyNginxHarness : public CopyHarness {
   public:
    explicit CopyNginxHarness(const std::string &dir) : CopyHarness(dir, false) {
        std::filesystem::create_directories(Dir + "/nginx");
        std::filesystem::create_directories(Dir + "/out");
        NginxConfig config;
        config.Root = Dir + "/out";
        Started = Nginx.Start(Dir + "/nginx", config);
        EXPECT_TRUE(Started) << Nginx.ErrorLog();
        BaseUrl = Nginx.Url("/");
        LogPath = Dir + "/host.developer.log";
        Debug_SetFlags(LogPath.c_str(), DEBUG_FILE);
    }
    ~CopyNginxHarness() override {
        Drain();
        Debug_SetFlags(nullptr, 0);
    }

    // Delta sources (and preservation) through a backup over the ref.
    void UseBackupOverRef() { WithBackup = true; }

    // The tree as a "file" storage; the remote as the catalog of the run
    // (the delta catalog from `from` when there is one) configures it; the
    // delta storage a ref to the tree, or a backup over that ref.
    bool ConfigureStorages(const std::string &version, const std::string &from, bool) override {
        if (!ConfigureStorage(Local, {{"type", "file"}, {"path", Dir + "/install"}})) {
            ADD_FAILURE() << "tree storage not configured";
            return false;
        }
        std::string catalog = Dir + "/out/" + version + "/" + from + "/catalog.json";
        if (from.empty() || !std::filesystem::exists(catalog))
            catalog = Dir + "/out/" + version + "/catalog.json";
        if (!CopyNginx_ConfigureFromJson(Remote, Options, CoreTest_ReadFile(catalog),
                                         {"config", "remote"})) {
            ADD_FAILURE() << "remote storage not configured from " << catalog;
            return false;
        }
        if (Delta == nullptr)
            Storage_Create(&Delta);
        std::string ref =
            std::string("{\"type\":\"ref\",\"id\":\"") + Class_ConvertToInstanceId(Local) + "\"}";
        std::string text = WithBackup ? "{\"type\":\"backup\",\"local\":" + ref +
                                            ",\"backup\":{\"type\":\"filePiece\",\"path\":\"" +
                                            BackupDir() + "\",\"pieceExtension\":\".old\"}}"
                                      : ref;
        bool ok = CopyNginx_ConfigureFromJson(Delta, Options, text);
        StorageCopy_SetDeltaStorage(Copy, Delta);
        EXPECT_TRUE(ok) << "delta storage not configured from " << text;
        return ok;
    }

    // The backup's piece files, in a short folder made on first use.
    std::string BackupDir() {
        if (Backups.empty())
            Backups = ShortFolder();
        return Backups;
    }

    // The install folder holds this version's tree as `cp -a` copies it
    // (times, modes and links kept).
    void InstallExact(const std::string &version) {
        CoreTest_RemoveAll(Dir + "/install");
        int status = -1;
        CoreTest_RunCommand("cp -a '" + Dir + "/trees/" + version + "' '" + Dir + "/install'",
                            &status);
        EXPECT_EQ(0, status);
    }

    // A request of our own that nginx logs after every answer it gave
    // before; returns the log up to it.
    std::vector<NginxLogLine> Mark() {
        std::string path = "/mark-" + std::to_string(++Marks);
        CoreTest_RunCommand("curl -s -o /dev/null '" + Nginx.Url(path) + "'");
        for (int i = 0; i < 6000; i++) {
            std::vector<NginxLogLine> lines = Nginx.Log();
            for (const NginxLogLine &line : lines)
                if (line.Request.find(path + " ") != std::string::npos)
                    return lines;
            usleep(10000);
        }
        ADD_FAILURE() << "nginx never logged " << path;
        return Nginx.Log();
    }

    // Fetches from log line `from` on, as "piece N" / "delta N" of the
    // remote metafile (in name order), after a mark.
    std::vector<std::string> Fetches(size_t from = 0) {
        std::vector<NginxLogLine> lines = Mark();
        std::map<std::string, int32_t> pieces;
        PieceList *list = RemoteMeta.Meta != nullptr ? RemoteMeta.Meta->Pieces : nullptr;
        for (int32_t i = 0; list != nullptr && i < list->TableCount; i++) {
            char hex[2 * HASH_MAXDIGESTSIZE + 1];
            PieceList_GetDigestHex(list, i, hex, sizeof hex);
            pieces.emplace(hex, i);
        }
        std::vector<std::string> fetches;
        for (size_t i = from; i < lines.size(); i++) {
            const std::string &request = lines[i].Request;
            if (request.find(" /mark-") != std::string::npos)
                continue;
            size_t slash = request.rfind('/', request.find(" HTTP/"));
            size_t dot = request.find('.', slash);
            std::string hex = request.substr(slash + 1, dot - slash - 1);
            bool delta = request.find(".brevodelta") != std::string::npos;
            auto found = pieces.find(hex);
            fetches.push_back(found == pieces.end()
                                  ? "other " + request
                                  : (delta ? "delta " : "piece ") + std::to_string(found->second));
        }
        std::sort(fetches.begin(), fetches.end());
        return fetches;
    }
    size_t LogSize() { return Mark().size(); }

    // The published piece file of piece `index` answers 404 until shown
    // again.
    std::string PiecePath(int32_t index) {
        char hex[2 * HASH_MAXDIGESTSIZE + 1] = "";
        PieceList_GetDigestHex(RemoteMeta.Meta->Pieces, index, hex, sizeof hex);
        return Dir + "/out/pieces/" + hex + ".brevopiece";
    }
    void HidePiece(int32_t index) {
        std::filesystem::rename(PiecePath(index), PiecePath(index) + ".hidden");
    }
    void ShowPiece(int32_t index) {
        std::filesystem::rename(PiecePath(index) + ".hidden", PiecePath(index));
    }

    // Lines of the developer log holding text.
    size_t Logged(const std::string &text) { return PeerServers_LogLines(LogPath, text).size(); }

    // Every entry of a folder by lstat.
    static std::map<std::string, CopyNginxStat> Snapshot(const std::string &dir) {
        std::map<std::string, CopyNginxStat> entries;
        std::error_code error;
        for (auto it = std::filesystem::recursive_directory_iterator(dir, error);
             it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
            struct stat st;
            if (lstat(it->path().c_str(), &st) != 0)
                continue;
            entries[it->path().lexically_relative(dir).string()] = {
                st.st_ino, (int64_t)st.st_size,
                (int64_t)st.st_mtim.tv_sec * 1000000000 + st.st_mtim.tv_nsec,
                (int64_t)st.st_ctim.tv_sec * 1000000000 + st.st_ctim.tv_nsec};
        }
        return entries;
    }

    // find's view of a tree: files with size, time and mode, links with
    // their target, folders with their mode (a folder's own time is when
    // its last entry came, and a link's when it was made).
    static std::string Listing(const std::string &dir) {
        return CoreTest_RunCommand("cd '" + dir +
                                   "' && { find . -mindepth 1 -type f -printf '%P %s %T@ %m %y\\n';"
                                   " find . -mindepth 1 -type l -printf '%P %m %y %l\\n';"
                                   " find . -mindepth 1 -type d -printf '%P %m %y\\n'; } | sort");
    }
    // What diff -r --no-dereference finds between two trees ("" for none).
    static std::string Differences(const std::string &a, const std::string &b) {
        return CoreTest_RunCommand("diff -r --no-dereference '" + a + "' '" + b + "' 2>&1");
    }

    NginxServer Nginx;
    bool Started = false;
    bool WithBackup = false;
    std::string Backups;
    std::string LogPath;
    int Marks = 0;
};

// Copy tests against nginx: the services up to "webget".
class CopyNginxTest : public CopyHarnessTest<CopyNginxHarness> {
   protected:
    CopyNginxTest() : CopyHarnessTest("webget") {}
    void SetUp() override {
        CopyHarnessTest::SetUp();
        ASSERT_TRUE(H->Started);
    }
};
