// repository_fixture.h - what the repository's end-to-end tests share: the
// version trees of tools/fixtures/repository_trees.py, tools/publish/publish.py output under
// an nginx root (http, and https with a test CA), the driver
// tools/repository_run as a child process with its configuration written
// here, and listings of installed trees to compare with a version tree.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/childprocess.h"
#include "support/peerservers.h"
#include "support/testfiles.h"

#define REPOSITORY_RUN_PATH HOST_BINARY_DIR "/tools/repository_run"

// Files a user keeps in an installed tree: one no metafile lists and one the
// ignore file names; plus a v1 file the ignore file names, dropped in v2.
// The listings leave them out; the tests check them on their own.
static const char *const RepoTest_UserFiles[] = {"user.txt", "saves/profile.dat"};
static const char *const RepoTest_IgnoredV1File = "deep/a/b/gone/old.bin";
static const char *const RepoTest_ListSkips[] = {"user.txt", "saves", "saves/profile.dat",
                                                 "deep/a/b/gone", "deep/a/b/gone/old.bin"};

// A value of the driver's statistics line: the text after "key": up to the
// next comma or closing brace at that level ("" when missing).
inline std::string RepoTest_Stat(const std::string &stats, const std::string &key) {
    size_t at = stats.find("\"" + key + "\"");
    if (at == std::string::npos)
        return "";
    at = stats.find(':', at);
    if (at == std::string::npos)
        return "";
    at++;
    while (at < stats.size() && stats[at] == ' ') at++;
    size_t end = stats.find_first_of(",}", at);
    std::string value = stats.substr(at, end == std::string::npos ? end : end - at);
    if (value.size() >= 2 && value.front() == '"')
        value = value.substr(1, value.size() - 2);
    return value;
}

inline long long RepoTest_StatInt(const std::string &stats, const std::string &key) {
    std::string value = RepoTest_Stat(stats, key);
    return value.empty() ? -1 : atoll(value.c_str());
}

struct RepoRunResult {
    int Exit = -1;
    std::string Output;  // stdout and stderr
    std::string Stats;   // the statistics line
};

// One site: the trees, an nginx root with published outputs below it, and
// the server (https too when a CA is given).
struct RepoSite {
    std::string Dir, Trees, Www;
    NginxServer Nginx;
    bool Https = false;
    std::string NginxExtra;  // more server directives, set before Start

    bool Start(const std::string &dir, const PeerCa *ca = nullptr) {
        Dir = dir;
        Trees = Dir + "/trees";
        Www = Dir + "/www";
        mkdir(Trees.c_str(), 0755);
        mkdir(Www.c_str(), 0755);
        mkdir((Dir + "/nginx").c_str(), 0755);
        int status = -1;
        std::string out = CoreTest_RunCommand("/usr/bin/python3 " HOST_SOURCE_DIR
                                              "/tools/fixtures/repository_trees.py make '" +
                                                  Trees + "' 2>&1",
                                              &status);
        if (status != 0) {
            ADD_FAILURE() << "trees: " << out;
            return false;
        }
        NginxConfig config;
        config.Root = Www;
        if (ca != nullptr) {
            Https = true;
            config.CertFile = ca->LeafCert("leaf");
            config.KeyFile = ca->LeafKey("leaf");
        }
        // The peers' log for the counts, and nginx's combined one for the
        // status codes.
        config.Extra = "access_log " + Dir + "/nginx/access.log peers;\naccess_log " + Dir +
                       "/nginx/status.log combined;\n" + NginxExtra;
        if (!Nginx.Start(Dir + "/nginx", config)) {
            ADD_FAILURE() << "nginx: " << Nginx.ErrorLog();
            return false;
        }
        return true;
    }
    // The base URL of a published output named name.
    std::string Base(const std::string &name) const { return Nginx.Url("/" + name + "/", Https); }
    // tools/publish/publish.py of versions ("1.0" -> trees/v1 ...) into www/name.
    bool Publish(const std::string &name, const std::vector<std::string> &versions,
                 const std::string &extra = "") const {
        std::string command = "/usr/bin/python3 " HOST_SOURCE_DIR
                              "/tools/publish/publish.py publish --out '" +
                              Www + "/" + name + "' --base-url '" + Base(name) +
                              "' --repository game --piece-size 65536 --attributes";
        for (const std::string &version : versions)
            command += " --version " + version + "=" + Trees + "/v" + version.substr(0, 1);
        int status = -1;
        std::string out = CoreTest_RunCommand(command + " " + extra + " 2>&1", &status);
        if (status != 0)
            ADD_FAILURE() << command << ": " << out;
        return status == 0;
    }
    // Waits until nginx has logged every answer it sent before: its one
    // worker logs a request when it ends, so once a marker request fetched
    // after them is in the log, they are too. The log's size then.
    size_t Settle() {
        std::string marker = "/settle-" + std::to_string(++Settles);
        CoreTest_RunCommand("curl -s -k -o /dev/null '" + Nginx.Url(marker, Https) + "'");
        for (int i = 0; i < 6000 && Requests(marker).empty(); i++) usleep(10000);
        EXPECT_EQ(1u, Requests(marker).size()) << "nginx did not log " << marker;
        return Nginx.Log().size();
    }
    int Settles = 0;
    // The request lines nginx logged (from line first on) that contain part;
    // the markers only when part names one.
    std::vector<std::string> Requests(const std::string &part, size_t first = 0) const {
        std::vector<std::string> found;
        std::vector<NginxLogLine> lines = Nginx.Log();
        for (size_t i = first; i < lines.size(); i++)
            if (lines[i].Request.find(part) != std::string::npos &&
                (part.find("/settle-") != std::string::npos ||
                 lines[i].Request.find("/settle-") == std::string::npos))
                found.push_back(lines[i].Request);
        return found;
    }
    // Pieces and deltas fetched (from log line first on).
    size_t PieceFetches(size_t first = 0) const { return Requests("/pieces/", first).size(); }
    // Combined-log lines holding part and the status " <status> ".
    size_t StatusLines(const std::string &part, int status) const {
        size_t count = 0;
        for (const std::string &line : PeerServers_LogLines(Dir + "/nginx/status.log", part))
            if (line.find("\" " + std::to_string(status) + " ") != std::string::npos)
                count++;
        return count;
    }
};

// One installed tree with its local metafile, ignore file and planted user
// files, and the configuration the driver reads.
struct RepoInstall {
    std::string Dir, Tree, MetaFile, Ignore, Lock, Log;
    std::string Alias, Catalog;  // URLs
    std::string Extra;           // more members of the repository dictionary
    std::string Options;         // more process options
    std::string Name = "game";   // the repository's name in the alias
    std::vector<std::string> Args = {"--disablesecurity"};
    int Requests = 2;  // the default of "requests"
    int Runs = 0;

    void Make(const std::string &dir, bool plantUserFiles = true) {
        Dir = dir;
        Tree = Dir + "/tree";
        MetaFile = Dir + "/state/local.json";
        Ignore = Dir + "/state/ignore.json";
        Lock = Dir + "/lock/";
        mkdir(Tree.c_str(), 0755);
        mkdir((Dir + "/state").c_str(), 0755);
        CoreTest_WriteFile(
            Ignore, std::string("[\"") + RepoTest_IgnoredV1File + "\", \"saves/profile.dat\"]");
        if (plantUserFiles) {
            mkdir((Tree + "/saves").c_str(), 0755);
            CoreTest_WriteFile(Tree + "/user.txt", "the user's own notes\n");
            CoreTest_WriteFile(Tree + "/saves/profile.dat", "saved game\n");
        }
    }
    void From(const RepoSite &site, const std::string &name) {
        Alias = site.Base(name) + "alias.json";
        Catalog = site.Base(name);
    }
    std::string ConfigText() const {
        return "{\"repository\": {\"repository\": \"" + Name + "\", \"metafile\": \"" + MetaFile +
               "\", \"alias\": \"" + Alias + "\", \"catalog\": \"" + Catalog +
               "\", \"requests\": " + std::to_string(Requests) +
               ", \"local\": {\"type\": \"file\", \"path\": \"" + Tree + "/\", \"ignore\": \"" +
               Ignore + "\"}" + Extra + "}, \"options\": {\"storage.lockDirectory\": \"" + Lock +
               "\"" + Options + "}}";
    }
    // Starts the driver; the caller waits or kills.
    bool Start(ChildProcess &child, const std::vector<std::string> &env = {},
               const std::vector<std::string> &more = {}) {
        std::string config = Dir + "/config.json";
        CoreTest_WriteFile(config, ConfigText());
        // One developer log per run, the last one in Log.
        Log = Dir + "/run" + std::to_string(++Runs) + ".log";
        std::vector<std::string> argv = {REPOSITORY_RUN_PATH, config, "--log", Log,
                                         "--stall-exit",      "3"};
        argv.insert(argv.end(), Args.begin(), Args.end());
        argv.insert(argv.end(), more.begin(), more.end());
        return child.Start(argv, env);
    }
    static RepoRunResult Finish(ChildProcess &child) {
        RepoRunResult result;
        result.Output = child.ReadAll();
        result.Exit = child.Wait();
        size_t at = result.Output.find("{\"name\"");
        if (at != std::string::npos)
            result.Stats = result.Output.substr(at, result.Output.find('\n', at) - at);
        return result;
    }
    RepoRunResult Run(const std::vector<std::string> &more = {}) {
        ChildProcess child;
        if (!Start(child, {}, more))
            return {};
        return Finish(child);
    }
    // The installed tree listed as tools/fixtures/repository_trees.py lists a
    // version tree, without the user's files.
    std::string Listing() const { return RepoTest_Listing(Tree); }
    static std::string RepoTest_Listing(const std::string &root) {
        std::string command = "/usr/bin/python3 " HOST_SOURCE_DIR
                              "/tools/fixtures/repository_trees.py list '" +
                              root + "'";
        for (const char *skip : RepoTest_ListSkips) command += std::string(" --skip ") + skip;
        return CoreTest_RunCommand(command + " 2>&1");
    }
    // "id" of the saved local metafile, "" when there is none, "unparsable"
    // when python cannot read it.
    std::string MetaFileId() const {
        if (!CoreTest_FileExists(MetaFile))
            return "";
        int status = -1;
        std::string id = CoreTest_RunCommand(
            "/usr/bin/python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))[\"id\"])' '" +
                MetaFile + "' 2>/dev/null",
            &status);
        if (status != 0)
            return "unparsable";
        while (!id.empty() && id.back() == '\n') id.pop_back();
        return id;
    }
    // name -> "inode size mtime" of every regular file, for "left alone".
    std::map<std::string, std::string> Inodes() const {
        std::map<std::string, std::string> out;
        std::string text =
            CoreTest_RunCommand("cd '" + Tree + "' && find . -type f -printf '%P %i %s %T@\\n'");
        for (size_t at = 0; at < text.size();) {
            size_t end = text.find('\n', at);
            std::string line = text.substr(at, end - at);
            size_t space = line.find(' ');
            if (space != std::string::npos)
                out[line.substr(0, space)] = line.substr(space + 1);
            at = end == std::string::npos ? text.size() : end + 1;
        }
        return out;
    }
    std::string DeveloperLog() const { return CoreTest_ReadFile(Log); }
    // What the tree holds below its root, one relative name a line.
    std::string Written() const {
        return CoreTest_RunCommand("cd '" + Tree + "' && find . -mindepth 1 -printf '%P\\n'");
    }
};

inline std::string RepoTest_VersionListing(const RepoSite &site, const std::string &version) {
    return RepoInstall::RepoTest_Listing(site.Trees + "/" + version);
}

inline bool RepoTest_DriverBuilt() {
    return access(REPOSITORY_RUN_PATH, X_OK) == 0;
}
