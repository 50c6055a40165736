// The repository task types run in-process from workflow definitions:
// RepositoryFileCheck over trees and metafiles written here with python's
// os.stat, RepositorySync/Check/Erase against tools/publish/publish.py
// output served by nginx, the installed tree compared with the published
// one and nginx's log read for the requests.
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include "repository/repository.h"
#include "runtime/config.h"
#include "security/auth.h"
#include "support/repository_fixture.h"
#include "workflow/filetasks_fixture.h"
#include "workflow/repositorytask.h"
#include "workflow/workertask.h"
#include "workflow/workflowapp.h"

namespace {

// Runs repository tasks inside a real application and workflow and judges them by the record of
// the task "main", the marker branches that started, the log lines, the installed tree and the web
// server's log. Observers collect the repository's notifications in Statuses and Events and
// remember the main task, and the tests wait on these through TickUntil. RunRepo carries a run to
// its end, while StartRepo leaves it open so that a test can pause, cancel or disturb it. The
// derived fixtures add a local tree with a metafile, or a published site with an installation.
class RepositoryTaskTest : public FileTaskTest {
   protected:
    void SetUp() override {
        FileTaskTest::SetUp();
        Dir = CoreTest_TempDir("repotask");
        // The application has to exist before its configuration can be fetched and the lock
        // directory set.
        ASSERT_EQ(1, WorkflowApp_Create("host"));
        Config *config = NULL;
        ASSERT_EQ(1, WorkflowApp_GetConfig(&config));
        mkdir((Dir + "/lock").c_str(), 0755);
        Config_SetOption(config, "Storage.LockDirectory", "%s", (Dir + "/lock/").c_str());
        // Documents served over plain http are unsigned here.
        Authenticate_Disable();
        // The fixture itself is the context that the callbacks cast back, so TearDown must remove
        // every observer, with the same arguments, before the fixture goes away.
        NotificationCenter_AddObserver("Task", "Start", this, OnTaskStart);
        NotificationCenter_AddObserver("Repository", "Status", this, OnRepositoryStatus);
        NotificationCenter_AddObserver("Repository", "UpToDate", this, OnRepositoryEvent);
        NotificationCenter_AddObserver("Repository", "OutOfDate", this, OnRepositoryEvent);
        NotificationCenter_AddObserver("Repository", "Shutdown", this, OnRepositoryEvent);
    }

    void TearDown() override {
        // The workflow goes first, while the observers and the application it runs under still
        // exist.
        ReleaseWorkflow();
        NotificationCenter_RemoveObserver("Task", "Start", this, OnTaskStart);
        NotificationCenter_RemoveObserver("Repository", "Status", this, OnRepositoryStatus);
        NotificationCenter_RemoveObserver("Repository", "UpToDate", this, OnRepositoryEvent);
        NotificationCenter_RemoveObserver("Repository", "OutOfDate", this, OnRepositoryEvent);
        NotificationCenter_RemoveObserver("Repository", "Shutdown", this, OnRepositoryEvent);
        WorkflowApp_Destroy();
        FileTaskTest::TearDown();
    }

    // One pass of the main tick's workflow step.
    static void Tick() {
        WorkflowApp_Process();
        // Without this short sleep of 300 microseconds the waiting loops would keep a processor
        // busy.
        usleep(300);
    }

    template <typename Condition>
    bool TickUntil(Condition done, double guardSeconds = 120) {
        // The condition is tested before the tick, so one that already holds costs no tick. The
        // guard makes a run that hangs return false, which the caller's ASSERT reports.
        for (double end = Now() + guardSeconds; Now() < end;) {
            if (done())
                return true;
            Tick();
        }
        // Tested once more, because the last tick may have met the condition just as the time ran
        // out.
        return done();
    }

    bool StartRepo(const std::string &json) {
        // Cleared before the start, so that what is collected belongs to this run alone. MainTask
        // stays NULL until OnTaskStart sees "main" start.
        Statuses.clear();
        Events.clear();
        MainTask = NULL;
        return Start(json);
    }

    bool RunRepo(const std::string &json) {
        if (!StartRepo(json))
            return false;
        // Only the ticking is timed; the install test holds the number of statuses against this
        // figure.
        const double begun = Now();
        bool done = TickUntil([this] { return RunDone != 0; });
        Seconds = Now() - begun;
        Drain();
        return done;
    }

    // {"main": {"type": type, <repository members>, <more>}, markers}
    std::string Definition(const std::string &type, const RepoInstall &install,
                           const std::string &more = "",
                           const std::vector<std::string> &markers = {}) {
        // The extra members come as raw JSON without a leading comma. ConfigurationErrors cuts
        // "repository" and "alias" out of this text by their exact spelling with the comma and
        // space behind them, so a change of spacing or order here has to be made there too.
        std::string body =
            "\"type\": " + Quote(type) + ", \"repository\": " + Quote(install.Name) +
            ", \"metafile\": " + Quote(install.MetaFile) + ", \"alias\": " + Quote(install.Alias) +
            ", \"catalog\": " + Quote(install.Catalog) +
            ", \"local\": {\"type\": \"file\", \"path\": " + Quote(install.Tree + "/") +
            ", \"ignore\": " + Quote(install.Ignore) + "}";
        if (!more.empty())
            body += ", " + more;
        return "{\"main\": {" + body + "}" + Markers(markers) + "}";
    }

    static const std::vector<std::string> &Branches() {
        // BranchesRun walks the names in this order, so its result says which branches ran, not
        // which ran first.
        static const std::vector<std::string> names = {"gotInstall", "gotUpdate", "gotUpToDate"};
        return names;
    }
    // These are the names of Branches(); change both together, or a branch would name a task that
    // is not among the markers.
    static std::string BranchArguments() {
        return "\"install\": \"gotInstall\", \"update\": \"gotUpdate\", \"upToDate\": "
               "\"gotUpToDate\"";
    }
    std::vector<std::string> BranchesRun() const {
        std::vector<std::string> run;
        for (const std::string &name : Branches())
            if (WasStarted(name))
                run.push_back(name);
        return run;
    }

    // The source of the main task's repository's last error (0: none yet).
    int32_t RepositoryErrors() {
        // 0 also stands for a task, handler or repository that is not there yet, so a waiting loop
        // can ask from its first tick.
        if (MainTask == NULL || MainTask->Handler == NULL)
            return 0;
        Repository *repo = NULL;
        if (!RepositoryTask_GetRepository((RepositoryTask *)MainTask->Handler, &repo))
            return 0;
        int32_t source = 0, index = 0, type = 0;
        uint32_t code = 0, codeEx = 0;
        Repository_GetLastError(repo, &source, &index, &type, &code, &codeEx);
        return source;
    }

    bool Failed(const char *error) {
        // Demands exactly one completion, without success, and the named error among those
        // recorded. Further errors are let through, so a test that wants a single one has to count
        // them itself.
        FileTaskRecord &main = Of();
        return main.Completed == 1 && !main.Successful &&
               std::find(main.Errors.begin(), main.Errors.end(), error) != main.Errors.end();
    }

    std::string Dir;
    // Belongs to the workflow and is only borrowed here; the tests use it while the run is still
    // open.
    Task *MainTask = NULL;
    // Set by RunRepo only: after a bare StartRepo it still holds the time of an earlier run.
    double Seconds = 0;
    struct StatusSeen {
        double Progress;
        long long Pieces;
    };
    std::vector<StatusSeen> Statuses;  // every "Repository"/"Status", in order
    std::vector<std::string> Events;   // "UpToDate", "OutOfDate", "Shutdown"

   private:
    static int OnTaskStart(void *context, const char *, const char *, const char *sender,
                           Dictionary *) {
        // The sender is an instance id in text form. It may be absent or name another kind of
        // object, so the result is checked to be a task before it is cast.
        void *object = sender != NULL ? Class_ConvertFromInstanceId(sender) : NULL;
        if (!Task_IsTask(object))
            return 1;
        const char *name = NULL;
        Task_GetNamePtr((Task *)object, &name);
        // Marker tasks send the same notification; the name keeps them from replacing the main
        // task.
        if (name != NULL && strcmp(name, "main") == 0)
            ((RepositoryTaskTest *)context)->MainTask = (Task *)object;
        return 1;
    }
    static int OnRepositoryStatus(void *context, const char *, const char *, const char *,
                                  Dictionary *info) {
        // Neither start value can pass for a real report: a status without the members keeps -2
        // and -1, so it meets neither a wait for pieces above 0 nor a check for progress 1.
        StatusSeen seen = {-2, -1};
        if (info != NULL) {
            Dictionary_GetFloat64(info, "progress", &seen.Progress);
            // Read through an int64_t because long long can be a distinct type of the same size,
            // whose address would not convert.
            int64_t pieces = -1;
            if (Dictionary_GetInt64(info, "piecesComplete", &pieces))
                seen.Pieces = pieces;
        }
        ((RepositoryTaskTest *)context)->Statuses.push_back(seen);
        return 1;
    }
    static int OnRepositoryEvent(void *context, const char *, const char *name, const char *,
                                 Dictionary *) {
        ((RepositoryTaskTest *)context)->Events.push_back(name);
        return 1;
    }
};

// RepositoryFileCheck ---------------------------------------------------------

// A tree and a metafile describing it, written by python from os.stat.
class RepositoryFileCheckTest : public RepositoryTaskTest {
   protected:
    void SetUp() override {
        // Dir is made by the base class, so this call has to come before the paths below are
        // built.
        RepositoryTaskTest::SetUp();
        Tree = Dir + "/tree";
        mkdir(Tree.c_str(), 0755);
        mkdir((Tree + "/sub").c_str(), 0755);
        CoreTest_WriteFile(Tree + "/a.txt", "alpha\n");
        // The size matters to the case that cuts this file to 70000 bytes, one less than it has
        // here.
        CoreTest_WriteFile(Tree + "/sub/b.bin", CoreTest_PatternBytes(70001, 3));
        // Outside the tree, beside it: what "../outside.txt" names.
        CoreTest_WriteFile(Dir + "/outside.txt", "outside\n");
        // The script takes size and time from the files themselves and cuts the time to whole
        // seconds, so an untouched file must count as equal although the file system may keep
        // fractions. A name such as ../outside.txt is joined to the root and described like the
        // others, which leaves the name as the only thing wrong with it.
        CoreTest_WriteFile(Dir + "/describe.py",
                           "import json, os, sys\n"
                           "root, out = sys.argv[1], sys.argv[2]\n"
                           "files = []\n"
                           "for name in sys.argv[3:]:\n"
                           "    st = os.stat(os.path.join(root, name))\n"
                           "    files.append({'name': name, 'size': st.st_size,\n"
                           "                  'mtime': int(st.st_mtime)})\n"
                           "json.dump({'id': 'x', 'files': files}, open(out, 'w'))\n");
    }

    // The metafile of the names as python sees them below the tree.
    void Describe(const std::vector<std::string> &names) {
        // The paths and names are put in single quotes for the shell, so none of them may contain
        // one.
        std::string command =
            "/usr/bin/python3 '" + Dir + "/describe.py' '" + Tree + "' '" + Dir + "/meta.json'";
        for (const std::string &name : names) command += " '" + name + "'";
        int status = -1;
        std::string out = CoreTest_RunCommand(command + " 2>&1", &status);
        // The error output was joined to out, so a failing script shows its own message. The
        // ASSERT leaves only this method; the calling test goes on.
        ASSERT_EQ(0, status) << out;
    }

    bool Check(const std::string &more = "") {
        // Both branches are always given, so a test can check that one ran and that the other did
        // not.
        std::string arguments = "\"metafile\": " + Quote(Dir + "/meta.json") +
                                ", \"path\": " + Quote(Tree) +
                                ", \"valid\": \"gotValid\", \"notValid\": \"gotNotValid\"";
        if (!more.empty())
            arguments += ", " + more;
        return Run("{\"main\": {\"type\": \"RepositoryFileCheck\", " + arguments + "}" +
                   Markers({"gotValid", "gotNotValid"}) + "}");
    }

    std::string Tree;
};

struct FileCheckCase {
    const char *Name;
    std::vector<std::string> Names;                 // described from the tree
    // May be empty, for a tree that stays as described; the test asks before it calls it.
    std::function<void(const std::string &)> Then;  // changes after the description
    const char *More;                               // more arguments
    bool Valid;
    const char *Line;   // a log line that must appear ("" for none)
    const char *Error;  // "" when the task succeeds
};

TEST_F(RepositoryFileCheckTest, ComparesNamesSizesAndTimes) {
    const FileCheckCase cases[] = {
        {"whole tree", {"a.txt", "sub/b.bin"}, nullptr, "", true, "", ""},
        {"a byte short",
         {"a.txt", "sub/b.bin"},
         [](const std::string &tree) {
             // One byte less than described, so only the size check can be meant by the expected
             // line.
             ASSERT_EQ(0, truncate((tree + "/sub/b.bin").c_str(), 70000));
         },
         "",
         false,
         "File size does not match - ",
         ""},
        {"another time",
         {"a.txt", "sub/b.bin"},
         [](const std::string &tree) {
             // Access time and modification time, in this order, both far from the moment the file
             // was written. Size and content stay as described.
             struct timeval times[2] = {{1000000000, 0}, {1000000000, 0}};
             ASSERT_EQ(0, utimes((tree + "/a.txt").c_str(), times));
         },
         "",
         false,
         "File modified time does not match - ",
         ""},
        {"another time, times ignored",
         {"a.txt", "sub/b.bin"},
         [](const std::string &tree) {
             // The same change as in the case before; only "timestamp" differs, and it turns the
             // verdict to valid.
             struct timeval times[2] = {{1000000000, 0}, {1000000000, 0}};
             ASSERT_EQ(0, utimes((tree + "/a.txt").c_str(), times));
         },
         "\"timestamp\": false",
         true,
         "",
         ""},
        {"a file gone",
         {"a.txt", "sub/b.bin"},
         [](const std::string &tree) { ASSERT_EQ(0, unlink((tree + "/a.txt").c_str())); },
         "",
         false,
         "File does not exist - ",
         ""},
        // A name that leaves the tree is no entry of it, even when the file
        // it names outside matches.
        {"a name above the tree",
         {"a.txt", "../outside.txt"},
         nullptr,
         "",
         false,
         "Invalid file name - ../outside.txt",
         ""},
        {"a name inside, through ..",
         {"sub/../../outside.txt"},
         nullptr,
         "",
         false,
         "Invalid file name - ",
         ""},
    };
    for (const FileCheckCase &c : cases) {
        SCOPED_TRACE(c.Name);
        // The tree as SetUp left it, with fresh times.
        CoreTest_WriteFile(Tree + "/a.txt", "alpha\n");
        // Writing both files again undoes the cut, the changed time or the removal of the case
        // before. It has to precede Describe, which records sizes and times as it finds them.
        CoreTest_WriteFile(Tree + "/sub/b.bin", CoreTest_PatternBytes(70001, 3));
        Describe(c.Names);
        // The change comes after the description, so the metafile still holds the earlier state.
        if (c.Then)
            c.Then(Tree);
        ASSERT_TRUE(Check(c.More));
        EXPECT_EQ(c.Valid, WasStarted("gotValid"));
        EXPECT_EQ(!c.Valid, WasStarted("gotNotValid"));
        // A tree that does not match is an answer, not a failure: Error is empty in these cases,
        // so the task must succeed even where notValid runs.
        EXPECT_EQ(c.Error[0] == 0, Of().Successful != 0);
        EXPECT_TRUE(HasLine("Checking repository files - " + Tree));
        if (c.Line[0] != 0) {
            EXPECT_TRUE(HasLine(c.Line)) << c.Line;
        }
        if (c.Valid) {
            // The -1 makes a run without any progress report fail the comparison; back() on an
            // empty vector would be undefined.
            EXPECT_EQ(1.0, Of().Progress.empty() ? -1 : Of().Progress.back());
        }
    }
}

TEST_F(RepositoryFileCheckTest, AbsoluteNameIsNotValid) {
    // An absolute name of a file that matches in size and time.
    Describe({"a.txt"});
    std::string text = CoreTest_ReadFile(Dir + "/meta.json");
    // Spelled as python's json.dump writes it, with a space after the colon. The ASSERT stops the
    // test if the text is not found, since replace would throw on npos.
    const std::string from = "\"name\": \"a.txt\"";
    ASSERT_NE(std::string::npos, text.find(from));
    text.replace(text.find(from), from.size(), "\"name\": " + Quote(Tree + "/a.txt"));
    CoreTest_WriteFile(Dir + "/meta.json", text);
    ASSERT_TRUE(Check());
    EXPECT_TRUE(WasStarted("gotNotValid"));
    // Size and time still match, so only the form of the name can have led to this verdict.
    EXPECT_FALSE(WasStarted("gotValid"));
    EXPECT_TRUE(HasLine("Invalid file name - " + Tree + "/a.txt"));
}

struct MetaFileCase {
    const char *Name;
    const char *Text;  // the metafile document
    const char *Line;
};

TEST_F(RepositoryFileCheckTest, UnusableMetafileFailsAndRunsNotValid) {
    // Here the task itself fails, unlike with a tree that does not match, and still runs notValid.
    // The size must be a number: "6" as text is refused although a.txt has 6 bytes.
    const MetaFileCase cases[] = {
        {"empty list", "{\"id\": \"x\", \"files\": []}", ""},
        {"no list", "{\"id\": \"x\"}", ""},
        {"not JSON", "{\"files\": [", ""},
        {"a list at the root", "[{\"name\": \"a.txt\", \"size\": 6, \"mtime\": 0}]", ""},
        {"size missing", "{\"files\": [{\"name\": \"a.txt\", \"mtime\": 0}]}",
         "Invalid metafile format"},
        {"size as text", "{\"files\": [{\"name\": \"a.txt\", \"size\": \"6\", \"mtime\": 0}]}",
         "Invalid metafile format"},
    };
    for (const MetaFileCase &c : cases) {
        SCOPED_TRACE(c.Name);
        CoreTest_WriteFile(Dir + "/meta.json", c.Text);
        ASSERT_TRUE(Check());
        EXPECT_TRUE(Failed("RepositoryFileCheck_Error_MetaFile"));
        EXPECT_TRUE(WasStarted("gotNotValid"));
        EXPECT_FALSE(WasStarted("gotValid"));
        if (c.Line[0] != 0) {
            EXPECT_TRUE(HasLine(c.Line));
        }
    }
    // A metafile that is not there at all.
    unlink((Dir + "/meta.json").c_str());
    // The loop left its last text behind, so the file had to be removed for this run to find none.
    ASSERT_TRUE(Check());
    EXPECT_TRUE(Failed("RepositoryFileCheck_Error_MetaFile"));
}

TEST_F(RepositoryFileCheckTest, MissingArgumentsRunNoWork) {
    // Taken before both runs and compared after them: an unchanged count shows that they ended at
    // the argument check, without handing work to a worker.
    const int64_t posted = WorkerTask_GetPostCount();
    ASSERT_TRUE(Run("{\"main\": {\"type\": \"RepositoryFileCheck\", \"path\": " + Quote(Tree) +
                    ", \"notValid\": \"gotNotValid\"}" + Markers({"gotNotValid"}) + "}"));
    EXPECT_TRUE(Failed("Task_Error_MissingArg"));
    EXPECT_TRUE(HasLine("metafile argument not defined"));
    // Unlike an unusable metafile, a missing argument does not run notValid.
    EXPECT_FALSE(WasStarted("gotNotValid"));
    ASSERT_TRUE(Run("{\"main\": {\"type\": \"RepositoryFileCheck\", \"metafile\": " +
                    Quote(Dir + "/meta.json") + "}}"));
    EXPECT_TRUE(Failed("Task_Error_MissingArg"));
    EXPECT_TRUE(HasLine("path argument not defined"));
    EXPECT_EQ(posted, WorkerTask_GetPostCount());
}

// RepositorySync, RepositoryCheck, RepositoryErase -----------------------------

class RepositorySyncTest : public RepositoryTaskTest {
   protected:
    void SetUp() override {
        RepositoryTaskTest::SetUp();
        // An ASSERT that fails in the base SetUp returns only from there, so it has to be asked
        // for here before the site is built on a half-made fixture.
        if (HasFatalFailure())
            return;
        mkdir((Dir + "/site").c_str(), 0755);
        mkdir((Dir + "/install").c_str(), 0755);
        // The order counts: the site is started, version 1.0 is published on it, and only then is
        // the installation described from what is published.
        ASSERT_TRUE(Site.Start(Dir + "/site"));
        ASSERT_TRUE(Site.Publish("pub", {"1.0"}, "--whole-seconds"));
        Install.Make(Dir + "/install");
        Install.From(Site, "pub");
    }

    RepoSite Site;
    RepoInstall Install;
};

TEST_F(RepositorySyncTest, InstallThenUpToDateThenRepair) {
    // Slow enough for several status seconds: the remote meter hangs below
    // the application's limiter.
    ASSERT_EQ(1, WorkflowApp_SetRemoteReadLimit(400000));
    ASSERT_TRUE(RunRepo(Definition("RepositorySync", Install, BranchArguments(), Branches())));
    EXPECT_TRUE(Of().Successful);
    // Nothing is installed yet, so the branch is install and not update.
    EXPECT_EQ(std::vector<std::string>{"gotInstall"}, BranchesRun());
    EXPECT_EQ(RepoTest_VersionListing(Site, "v1"), Install.Listing());
    EXPECT_NE(std::vector<std::string>(), Events);
    EXPECT_EQ("OutOfDate", Events.front());
    EXPECT_EQ("Shutdown", Events.back());
    // Every byte fetched went through the application's remote meter.
    Dictionary *bandwidth = NULL;
    Dictionary_Create(&bandwidth);
    WorkflowApp_GetBandwidthStatistics(bandwidth);
    int64_t remoteRead = 0;
    // The variable stays 0 if the statistics lack the member, and the comparison below then fails.
    Dictionary_GetInt64(bandwidth, "remoteReadBytes", &remoteRead);
    Dictionary_Delete(&bandwidth);
    EXPECT_GT(remoteRead, 700000);
    // At most one status a second, plus the forced last one; it ends whole.
    ASSERT_FALSE(Statuses.empty());
    EXPECT_GE(Statuses.size(), 2u);
    // With one status a second and the forced last one, a run of 2.4 seconds may bring at most 4,
    // since 5 is above 2.4 + 2.0 = 4.4.
    EXPECT_LE((double)Statuses.size(), Seconds + 2.0);
    EXPECT_EQ(1.0, Statuses.back().Progress);
    ASSERT_EQ(1, WorkflowApp_SetRemoteReadLimit(-1));

    // Again: up to date, no piece fetched.
    size_t logged = Site.Settle();
    ASSERT_TRUE(RunRepo(Definition("RepositorySync", Install, BranchArguments(), Branches())));
    EXPECT_TRUE(Of().Successful);
    EXPECT_EQ(std::vector<std::string>{"gotUpToDate"}, BranchesRun());
    EXPECT_EQ("UpToDate", Events.empty() ? "" : Events.front());
    // Counted from the mark taken before this run, so the pieces of the first installation do not
    // enter.
    EXPECT_EQ(0u, Site.PieceFetches(logged));
    EXPECT_EQ(1.0, Statuses.empty() ? -1 : Statuses.back().Progress);

    // Repair: no branch, the pieces fetched again, a damaged file mended.
    const std::string big = Install.Tree + "/data/big.bin";
    std::string bytes = CoreTest_ReadFile(big);
    // Flips four bits of one byte and keeps the length, so the size of the file does not give the
    // damage away.
    bytes[1000] ^= 0x55;
    CoreTest_WriteFile(big, bytes);
    logged = Site.Settle();
    ASSERT_TRUE(RunRepo(Definition("RepositorySync", Install,
                                   BranchArguments() + ", \"repair\": true", Branches())));
    EXPECT_TRUE(Of().Successful);
    // The branches are given as before, but a repair runs none of them.
    EXPECT_EQ(std::vector<std::string>(), BranchesRun());
    // The installed version is still the published one, so without "repair" this would be 0, as in
    // the run before.
    EXPECT_GT(Site.PieceFetches(logged), 0u);
    EXPECT_EQ(RepoTest_VersionListing(Site, "v1"), Install.Listing());
}

// The metafile publish.py wrote checks the tree the task installed from it,
// links included; one byte less in one file makes it not valid.
TEST_F(RepositorySyncTest, FileCheckOfAnInstalledTree) {
    ASSERT_TRUE(RunRepo(Definition("RepositorySync", Install)));
    ASSERT_TRUE(Of().Successful);
    // head keeps a single path if several are found, and tr drops the line end, which would
    // otherwise become part of the file name.
    const std::string metafile = CoreTest_RunCommand(
        "find '" + Site.Www + "/pub' -name metafile.json | head -n 1 | tr -d '\\n'");
    ASSERT_FALSE(metafile.empty());
    // Makes sure that the metafile lists a link at all; without one the valid verdict below would
    // say nothing about links.
    ASSERT_NE(std::string::npos, CoreTest_ReadFile(metafile).find("\"link\""));
    const std::string check =
        "{\"main\": {\"type\": \"RepositoryFileCheck\", \"metafile\": " + Quote(metafile) +
        ", \"path\": " + Quote(Install.Tree) +
        ", \"valid\": \"gotValid\", \"notValid\": \"gotNotValid\"}" +
        Markers({"gotValid", "gotNotValid"}) + "}";
    ASSERT_TRUE(Run(check));
    EXPECT_TRUE(Of().Successful);
    EXPECT_TRUE(WasStarted("gotValid"));
    const std::string mid = Install.Tree + "/data/mid.bin";
    // The file has 70001 bytes as published. The log line gives the size from the metafile first
    // and the one found second.
    ASSERT_EQ(0, truncate(mid.c_str(), 70000));
    ASSERT_TRUE(Run(check));
    EXPECT_TRUE(WasStarted("gotNotValid"));
    EXPECT_TRUE(HasLine("File size does not match - " + mid + " (70001:70000)"));
}

TEST_F(RepositorySyncTest, CheckRunsUpdateWithoutSynchronizing) {
    ASSERT_TRUE(RunRepo(Definition("RepositorySync", Install)));
    ASSERT_TRUE(Of().Successful);
    // The next version published in place of the first.
    CoreTest_RunCommand("rm -rf '" + Site.Www + "/pub'");
    ASSERT_TRUE(Site.Publish("pub", {"1.0", "2.0"}, "--whole-seconds"));
    // Taken after the installation and before the checks, which must leave the tree exactly like
    // this.
    const std::string before = Install.Listing();
    size_t logged = Site.Settle();
    // The type, and "check" on RepositorySync, both stop after the branch.
    for (const char *type : {"RepositoryCheck", "RepositorySync"}) {
        SCOPED_TRACE(type);
        std::string more = BranchArguments();
        // RepositoryCheck stops after the branch by its type; RepositorySync needs the member for
        // it.
        if (strcmp(type, "RepositorySync") == 0)
            more += ", \"check\": true";
        ASSERT_TRUE(RunRepo(Definition(type, Install, more, Branches())));
        EXPECT_TRUE(Of().Successful);
        EXPECT_EQ(std::vector<std::string>{"gotUpdate"}, BranchesRun());
        EXPECT_EQ("OutOfDate", Events.empty() ? "" : Events.front());
        EXPECT_EQ(before, Install.Listing());
        // The mark is not moved between the two passes, so the 0 in the second pass covers both.
        EXPECT_EQ(0u, Site.PieceFetches(logged));
    }
    // Without "check" the same definition now installs version 2.0. This shows that there was
    // something to fetch, and that the checks did not record the new version as installed.
    ASSERT_TRUE(RunRepo(Definition("RepositorySync", Install, BranchArguments(), Branches())));
    EXPECT_EQ(std::vector<std::string>{"gotUpdate"}, BranchesRun());
    EXPECT_EQ(RepoTest_VersionListing(Site, "v2"), Install.Listing());
}

TEST_F(RepositorySyncTest, EraseRemovesTheInstalledTree) {
    ASSERT_TRUE(RunRepo(Definition("RepositorySync", Install)));
    ASSERT_TRUE(Of().Successful);
    // Without this the missing file after the erase would prove nothing.
    ASSERT_TRUE(CoreTest_FileExists(Install.Tree + "/data/big.bin"));
    ASSERT_TRUE(RunRepo(Definition("RepositoryErase", Install, BranchArguments(), Branches())));
    EXPECT_TRUE(Of().Successful);
    // The branches are named in the definition, yet an erase must not run them.
    EXPECT_EQ(std::vector<std::string>(), BranchesRun());
    EXPECT_FALSE(CoreTest_FileExists(Install.Tree + "/data/big.bin"));
    EXPECT_FALSE(CoreTest_FileExists(Install.Tree + "/small.txt"));
}

TEST_F(RepositorySyncTest, ConfigurationErrors) {
    // No repository name.
    std::string json = Definition("RepositorySync", Install, BranchArguments(), Branches());
    // Written out with the name that RepoInstall uses; the ASSERT reports it if that name changes.
    // The comma and space belong to the text, so the rest stays valid JSON once it is cut out.
    const std::string name = "\"repository\": \"game\", ";
    ASSERT_NE(std::string::npos, json.find(name));
    json.erase(json.find(name), name.size());
    ASSERT_TRUE(RunRepo(json));
    EXPECT_TRUE(Failed("Repository_ErrorSource_Config"));
    EXPECT_EQ(std::vector<std::string>(), BranchesRun());
    // No alias for a versioned catalog: the refresh cannot start.
    json = Definition("RepositorySync", Install, BranchArguments(), Branches());
    const std::string alias = "\"alias\": " + Quote(Install.Alias) + ", ";
    ASSERT_NE(std::string::npos, json.find(alias));
    json.erase(json.find(alias), alias.size());
    ASSERT_TRUE(RunRepo(json));
    EXPECT_TRUE(Failed("Repository_ErrorSource_Config"));
    // Failed accepts further errors, so this line makes sure that the failure is reported once.
    EXPECT_EQ(1u, Of().Errors.size());
    EXPECT_EQ(std::vector<std::string>(), BranchesRun());
    EXPECT_FALSE(CoreTest_FileExists(Install.Tree + "/data/big.bin"));
}

// Cancelling while pieces arrive: by default the repository shuts down at
// once and leaves a partial tree; with "allowPartial" false the
// synchronisation ends first. Both runs fail as cancelled.
TEST_F(RepositorySyncTest, CancelDuringCopyHonoursAllowPartial) {
    for (bool allowPartial : {true, false}) {
        SCOPED_TRACE(allowPartial ? "allowPartial default" : "allowPartial false");
        // Tree and metafile both go, so the second pass installs from nothing instead of
        // continuing from what the first one left.
        CoreTest_RunCommand("rm -rf '" + Install.Tree + "' '" + Install.MetaFile + "'");
        mkdir(Install.Tree.c_str(), 0755);
        // Slows the transfer, so that the copy is still running when the cancel comes.
        ASSERT_EQ(1, WorkflowApp_SetRemoteReadLimit(150000));
        std::string more = BranchArguments();
        if (!allowPartial)
            more += ", \"allowPartial\": false";
        ASSERT_TRUE(StartRepo(Definition("RepositorySync", Install, more, Branches())));
        ASSERT_TRUE(TickUntil([this] {
            // A piece count above 0 shows that the copy has begun; a status without the member
            // holds -1 and does not count.
            for (const StatusSeen &seen : Statuses)
                if (seen.Pieces > 0)
                    return true;
            return false;
        }));
        // If the run had already ended, the cancel would test nothing.
        ASSERT_EQ(0, Of().Completed);
        Task_Cancel(MainTask);
        ASSERT_TRUE(TickUntil([this] { return RunDone != 0; }));
        Drain();
        ASSERT_EQ(1, WorkflowApp_SetRemoteReadLimit(-1));
        EXPECT_TRUE(Failed("Task_Error_Cancelled"));
        // The branch is chosen before the copy starts, so it has run in both passes although the
        // task fails.
        EXPECT_EQ(std::vector<std::string>{"gotInstall"}, BranchesRun());
        if (allowPartial) {
            EXPECT_NE(RepoTest_VersionListing(Site, "v1"), Install.Listing());
        } else {
            // The task counts as cancelled, but the tree is whole, because the synchronisation was
            // allowed to end first.
            EXPECT_EQ(RepoTest_VersionListing(Site, "v1"), Install.Listing());
        }
    }
}

TEST_F(RepositorySyncTest, PauseAndResume) {
    ASSERT_EQ(1, WorkflowApp_SetRemoteReadLimit(200000));
    ASSERT_TRUE(StartRepo(Definition("RepositorySync", Install)));
    ASSERT_TRUE(TickUntil([this] {
        for (const StatusSeen &seen : Statuses)
            if (seen.Pieces > 0)
                return true;
        return false;
    }));
    RepositoryTask *handler = (RepositoryTask *)MainTask->Handler;
    Repository *repo = NULL;
    ASSERT_EQ(1, RepositoryTask_GetRepository(handler, &repo));
    char repoId[CLASS_INSTANCEIDSIZE];
    // Repository notifications are addressed by the repository's own instance id, those of the
    // task by the task's.
    Class_CopyInstanceId(repo, repoId, (int32_t)sizeof(repoId));
    // The task's own pause, then the repository's resume (page script).
    NotificationCenter_Fire("Task", "Pause", MainTask->Class.InstanceId, NULL);
    // The action flag drops within the Fire call, before another tick. The paused state needs
    // further ticks to be reached, hence the wait that follows.
    EXPECT_EQ(0u, Repository_GetActionFlags(repo) & REPOSITORY_ACTIONFLAG_ACTIVE);
    ASSERT_TRUE(TickUntil(
        [repo] { return (Repository_GetStateFlags(repo) & REPOSITORY_STATEFLAG_PAUSED) != 0; }));
    EXPECT_EQ(0, Of().Completed);
    NotificationCenter_Fire("Repository", "Resume", repoId, NULL);
    // A pause made through the task is lifted through the repository: both act on the same flag.
    // The next two calls take the opposite way, pausing the repository and resuming the task.
    EXPECT_NE(0u, Repository_GetActionFlags(repo) & REPOSITORY_ACTIONFLAG_ACTIVE);
    NotificationCenter_Fire("Repository", "Pause", repoId, NULL);
    EXPECT_EQ(0u, Repository_GetActionFlags(repo) & REPOSITORY_ACTIONFLAG_ACTIVE);
    NotificationCenter_Fire("Task", "Resume", MainTask->Class.InstanceId, NULL);
    // Lifted only now, so that the copy was still going on during the pauses and the rest of it
    // ends quickly.
    ASSERT_EQ(1, WorkflowApp_SetRemoteReadLimit(-1));
    ASSERT_TRUE(TickUntil([this] { return RunDone != 0; }));
    Drain();
    EXPECT_TRUE(Of().Successful);
    // The pauses must not have lost or damaged anything: the tree equals the published version.
    EXPECT_EQ(RepoTest_VersionListing(Site, "v1"), Install.Listing());
}

TEST_F(RepositorySyncTest, ServerGoneIsNoSuccess) {
    // Stopped after SetUp, so the definition names a site that was really published but no longer
    // answers.
    Site.Nginx.Stop();
    // Retried with back-off, never successful: the user cancels.
    ASSERT_TRUE(StartRepo(Definition("RepositorySync", Install, BranchArguments(), Branches())));
    ASSERT_TRUE(TickUntil([this] { return MainTask != NULL && RepositoryErrors() > 0; }));
    // An error has been recorded by now, and the task must still be open because it tries again.
    EXPECT_EQ(0, Of().Completed);
    Task_Cancel(MainTask);
    ASSERT_TRUE(TickUntil([this] { return RunDone != 0; }));
    Drain();
    EXPECT_TRUE(Failed("Task_Error_Cancelled"));
    // Without an answer from the server it is unknown whether the tree is out of date, so no
    // branch may run.
    EXPECT_EQ(std::vector<std::string>(), BranchesRun());
}

// A refresh that ends without a catalog must not end as a success: the
// error names the source that failed last.
TEST_F(RepositorySyncTest, RefreshWithoutCatalogFailsWithItsErrorSource) {
    Site.Nginx.Stop();
    ASSERT_TRUE(StartRepo(Definition("RepositorySync", Install, BranchArguments(), Branches())));
    ASSERT_TRUE(TickUntil([this] { return MainTask != NULL && RepositoryErrors() > 0; }));
    RepositoryTask *handler = (RepositoryTask *)MainTask->Handler;
    Repository *repo = NULL;
    ASSERT_EQ(1, RepositoryTask_GetRepository(handler, &repo));
    // Read from the repository, so that the call below reports its real flags and differs from
    // them only in the refresh bit.
    const uint32_t now = Repository_GetStateFlags(repo);
    // The case depends on this: with a catalog loaded, the end of the refresh would not be a
    // failure.
    ASSERT_EQ(0u, now & REPOSITORY_STATEFLAG_CATALOG);
    // The refresh phase ends here without a loaded catalog.
    RepositoryTask_OnStateChange(repo, handler, now | REPOSITORY_STATEFLAG_REFRESH,
                                 now & ~REPOSITORY_STATEFLAG_REFRESH);
    ASSERT_TRUE(TickUntil([this] { return RunDone != 0; }));
    Drain();
    // With the server stopped the alias is what could not be fetched, so its source gives the
    // error its name.
    EXPECT_TRUE(Failed("Repository_ErrorSource_Alias"));
    EXPECT_EQ(std::vector<std::string>(), BranchesRun());
}

}  // namespace
