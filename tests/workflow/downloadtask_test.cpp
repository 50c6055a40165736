// The Download task type against nginx (its access log shows each request
// and its Range and X-Test headers) and python3's http.server, which
// ignores byte ranges: resumed and restarted files checked with sha256sum,
// error ids, signed and plain JSON documents by host, request headers that
// would split the request, a server-chosen file name, and the transfer
// statistics it reports. The tick clock is moved by hand.
#include "workflow/downloadtask.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/dictionary.h"
#include "core/meterrw.h"
#include "runtime/eventqueue.h"
#include "runtime/notification.h"
#include "support/asyncjson_support.h"
#include "support/codesign.h"
#include "support/manualclock.h"
#include "support/peerservers.h"
#include "workflow/task.h"
#include "workflow/workflow.h"
#include "workflow/workflowapp.h"

namespace {

// nginx on 127.0.0.1 and 127.0.0.2 (one port), logging
// "$request|$http_range|$http_x_test" per line; "/slow/" at 64 KiB/s and
// "/named" answering with a file name that climbs out of any folder.
struct RangeNginx {
    ChildProcess Child;
    std::string Dir, Root;
    int Port = 0;

    bool Start(const std::string &dir, const std::string &root) {
        Dir = dir;
        Root = root;
        // Picked before the configuration is written, because both listen lines and Url need the
        // number.
        Port = PeerServers_FreePort();
        std::string temps;
        // Points nginx's temporary folders into Dir, since the built-in defaults may not be
        // writable for the user running the test.
        for (const char *kind : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
            temps += std::string(kind) + "_temp_path " + Dir + "/" + kind + ";\n";
        const std::string port = std::to_string(Port);
        // "daemon off" keeps nginx as the direct child, so that Child still refers to the running
        // server. As root, nginx would hand its workers to an unprivileged account that may not be
        // able to read the test folder, hence "user root" in that case only.
        CoreTest_WriteFile(
            Dir + "/nginx.conf",
            std::string(geteuid() == 0 ? "user root;\n" : "") +
                "daemon off;\nworker_processes 1;\npid " + Dir + "/nginx.pid;\nerror_log " + Dir +
                "/error.log info;\nevents {}\nhttp {\n" + temps +
                "log_format ranges '$request|$http_range|$http_x_test';\naccess_log " + Dir +
                "/access.log ranges;\ndefault_type application/octet-stream;\n"
                "server {\nlisten 127.0.0.1:" +
                port + ";\nlisten 127.0.0.2:" + port + ";\nroot " + Root +
                ";\nlocation /slow/ { alias " + Root +
                "/; limit_rate 64k; }\n"
                "location = /named { alias " +
                Root +
                "/a.bin; add_header Content-Disposition 'attachment; filename=\"../../x\"'; }\n"
                "}\n}\n");
        CoreTest_WriteFile(Dir + "/access.log", "");
        // Returns only once the port accepts connections, so the first request of a test is not
        // refused because nginx is still starting.
        return Child.Start({"nginx", "-p", Dir, "-c", Dir + "/nginx.conf"}) &&
               PeerServers_WaitListening(Port, Child);
    }
    std::string Url(const std::string &path, const std::string &host = "127.0.0.1") const {
        return "http://" + host + ":" + std::to_string(Port) + path;
    }
    // Gives the log lines that contain part. The log is never emptied between runs of one test, so
    // counts add up and callers compare against an earlier count or the running total.
    std::vector<std::string> Log(const std::string &part = "") const {
        return PeerServers_LogLines(Dir + "/access.log", part);
    }
    ~RangeNginx() { PeerServers_Stop(Child); }
};

// What one run reported: the task's merged status, the result and every
// "Download"/"Status" info in order.
struct DownloadRecord {
    Dictionary *Status = nullptr;
    Dictionary *Result = nullptr;
    // Copies owned by the record; ClearRecord deletes them.
    std::vector<Dictionary *> Reports;
    std::vector<uint32_t> ReportTimes;  // the hand-moved clock at each report
    std::string Handler;                // the handler's instance id (the reports' sender)
    bool Done = false;
};

// Folds each partial status into one dictionary, so a key sent once, such as "outputFilename", can
// still be read after later reports that do not carry it.
int DownloadTest_OnTaskStatus(void *context, const char *, const char *, const char *,
                              Dictionary *info) {
    DownloadRecord *record = (DownloadRecord *)context;
    if (info != nullptr)
        Dictionary_MergeNodes(record->Status, info, NULL,
                              DICTIONARY_MERGE_OVERWRITE | DICTIONARY_MERGE_LISTITEMS);
    return 1;
}

// Keeps a separate copy of each report instead of merging them, because the averages test needs
// the order and the time of every single one. The sender is kept as the address for the Pause and
// Resume notifications.
int DownloadTest_OnDownloadStatus(void *context, const char *, const char *, const char *sender,
                                  Dictionary *info) {
    DownloadRecord *record = (DownloadRecord *)context;
    record->Handler = sender != nullptr ? sender : "";
    Dictionary *copy = nullptr;
    Dictionary_Create(&copy);
    if (info != nullptr)
        Dictionary_Merge(copy, info, 1);
    record->Reports.push_back(copy);
    record->ReportTimes.push_back(ManualClock_Read());
    return 1;
}

// Setting Done is what ends the loop in Run. The result is merged into the record's own dictionary
// so that it can be read after the callback.
int DownloadTest_OnRunDone(Workflow *, void *context, Dictionary *result) {
    DownloadRecord *record = (DownloadRecord *)context;
    if (result != nullptr)
        Dictionary_Merge(record->Result, result, 1);
    record->Done = true;
    return 1;
}

// Runs Download tasks inside the test process and drives the queues by hand. Run takes one task to
// its end and leaves the outcome in Record, which Successful, Errors and Status read until the
// next Run clears it.
class DownloadTaskTest : public CodeSignTest {
   protected:
    DownloadTaskTest() : CodeSignTest("webget") {}
    void SetUp() override {
        // The clock is put under manual control before any other set-up, so that what is created
        // afterwards starts from the same hand-moved time.
        ASSERT_EQ(1, ManualClock_Start(100000));
        CodeSignTest::SetUp();
        // A skip inside the base SetUp returns only from that function, so it has to be checked
        // here before going on.
        if (IsSkipped())
            return;
        Dir = CoreTest_TempDir("download");
        Root = Dir + "/root";
        Out = Dir + "/out";
        mkdir(Root.c_str(), 0755);
        mkdir(Out.c_str(), 0755);
        mkdir((Dir + "/nginx").c_str(), 0755);
        // Random content makes a misplaced or repeated byte range show up in the checksum. The
        // size of 300000 is relied on by the meter and averages tests.
        ASSERT_EQ(0, Sh("head -c 300000 /dev/urandom > root/a.bin"));
        ASSERT_TRUE(Nginx.Start(Dir + "/nginx", Root))
            << CoreTest_ReadFile(Dir + "/nginx/error.log");
        Dictionary_Create(&Record.Status);
        Dictionary_Create(&Record.Result);
        // The observers stay registered across all runs of a test, with Record as their context,
        // so Record's dictionaries are emptied between runs and not replaced.
        NotificationCenter_AddObserver("Task", "Status", &Record, DownloadTest_OnTaskStatus);
        NotificationCenter_AddObserver("Download", "Status", &Record,
                                       DownloadTest_OnDownloadStatus);
    }
    // Loading merges into the definition: each run gets a workflow of its own.
    void DropFlow() {
        if (Flow == nullptr)
            return;
        // Cancels before releasing and pumps after each step, so that whatever either one queued
        // is handled while Record and its dictionaries still exist.
        Workflow_CancelTasks(Flow);
        Pump(50);
        Class_Release(&Flow);
        Pump(50);
    }
    void NewFlow() {
        DropFlow();
        Workflow_Create(&Flow);
        Workflow_AddTaskHandler(Flow, &DownloadTaskInterface);
    }
    void TearDown() override {
        // The order matters: the workflow goes first because its last notifications still write
        // into Record, then the observers, and only then the dictionaries they fill.
        DropFlow();
        NotificationCenter_RemoveObserver("Task", "Status", &Record, DownloadTest_OnTaskStatus);
        NotificationCenter_RemoveObserver("Download", "Status", &Record,
                                          DownloadTest_OnDownloadStatus);
        ClearRecord();
        Dictionary_Delete(&Record.Status);
        Dictionary_Delete(&Record.Result);
        // Only the test for a server without ranges starts Python, so in the others there is no
        // process to stop.
        if (Python.Pid > 0)
            PeerServers_Stop(Python);
        if (!Dir.empty())
            CoreTest_RemoveAll(Dir);
        CodeSignTest::TearDown();
    }
    void ClearRecord() {
        for (Dictionary *report : Record.Reports) Dictionary_Delete(&report);
        Record.Reports.clear();
        Record.ReportTimes.clear();
        // The dictionaries are still null when SetUp was skipped and TearDown comes through here.
        if (Record.Status != nullptr)
            Dictionary_Clear(Record.Status);
        if (Record.Result != nullptr)
            Dictionary_Clear(Record.Result);
        Record.Done = false;
    }
    // Runs the command inside Dir, so tests can write paths such as "out/a.bin". Gives the exit
    // code, or -1 when the shell did not exit normally.
    int Sh(const std::string &command) {
        int status = system(("cd '" + Dir + "' && " + command).c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::string Sha(const std::string &path) {
        std::string out = CoreTest_RunCommand("sha256sum '" + path + "'");
        return out.substr(0, 64);
    }
    // Turns both queues a fixed number of times, for moments such as a cancel where no flag tells
    // that the work is finished.
    static void Pump(int rounds) {
        for (int i = 0; i < rounds; i++) {
            NotificationCenter_Process();
            EventQueue_Process();
        }
    }
    // Runs {"D": {"type": "Download", <arguments>}} to its end; each main
    // tick moves the clock by stepMs and then calls each (with the tick's
    // number) when given.
    bool Run(const std::string &arguments, uint32_t stepMs = 0,
             const std::function<void(int)> &each = nullptr) {
        ClearRecord();
        NewFlow();
        const std::string text = "{\"D\":{\"type\":\"Download\"," + arguments + "}}";
        if (!Workflow_LoadText(Flow, text.c_str(), (int32_t)text.size()) ||
            !Workflow_RunTask(Flow, "D", NULL, &Record, DownloadTest_OnRunDone))
            return false;
        // The tick limit keeps a task that never finishes from hanging the test; Run then returns
        // false.
        for (int i = 0; i < 200000 && !Record.Done; i++) {
            NotificationCenter_Process();
            EventQueue_Process();
            // With a step of 0 the tick clock stands still for the whole run, however long the
            // transfer really takes.
            if (stepMs > 0)
                ManualClock_Advance(stepMs);
            if (each)
                each(i);
            // The first hundred ticks run without a pause so that short tasks end quickly. After
            // that each tick sleeps 200 microseconds, which stretches the 200000 ticks to at least
            // some 40 seconds for the slow transfers.
            if (!Record.Done && i > 100)
                usleep(200);
        }
        // A few more rounds deliver notifications still queued when the result arrived, so that
        // the merged status is complete.
        Pump(5);
        // True means only that the task ended, not that it succeeded: the failure tests also
        // expect true here and then ask Successful.
        return Record.Done;
    }
    bool Successful() {
        int32_t flag = 0;
        return Dictionary_GetBoolean(Record.Result, "successful", &flag) && flag;
    }
    // Keeps the order of the "errors" list, so element 0 is the first one in it, which the tests
    // compare. No list gives an empty vector.
    std::vector<std::string> Errors() {
        std::vector<std::string> ids;
        Dictionary *items = nullptr;
        if (Dictionary_GetList(Record.Status, "errors", &items) && items != nullptr)
            for (DictionaryNode *n = items->Nodes.First; n != nullptr; n = n->Next)
                ids.push_back(n->Value != nullptr ? n->Value : "");
        return ids;
    }
    // The marker "<absent>" tells a path that does not exist from one whose value is empty.
    std::string Text(Dictionary *dictionary, const char *path) {
        Dictionary *owner = nullptr;
        DictionaryNode *node = nullptr;
        if (!Dictionary_FindNodeByPath(dictionary, path, &owner, &node))
            return "<absent>";
        const char *text = nullptr;
        int32_t length = 0;
        Dictionary_GetNodeValue(owner, node, &text, &length);
        return std::string(text != nullptr ? text : "", (size_t)length);
    }
    std::string Status(const char *path) { return Text(Record.Status, path); }
    // Adds the quotes but escapes nothing, so the text must not hold quotes or backslashes; the
    // URLs and temporary paths passed here are expected to have none.
    std::string Quote(const std::string &text) { return "\"" + text + "\""; }

    std::string Dir, Root, Out;
    RangeNginx Nginx;
    ChildProcess Python;
    Workflow *Flow = nullptr;
    DownloadRecord Record;
};

TEST_F(DownloadTaskTest, ResumesAPartialFileFromItsEnd) {
    // These are the true first 1000 bytes of the source, so the checksum matches only if the rest
    // is appended right behind them.
    ASSERT_EQ(0, Sh("head -c 1000 root/a.bin > out/a.bin"));
    ASSERT_TRUE(Run("\"url\":" + Quote(Nginx.Url("/a.bin")) +
                    ",\"outputPath\":" + Quote(Out + "/a.bin") + ",\"allowResume\":true"));
    EXPECT_TRUE(Successful()) << ::testing::PrintToString(Errors());
    EXPECT_EQ(Sha(Root + "/a.bin"), Sha(Out + "/a.bin"));
    std::vector<std::string> gets = Nginx.Log("GET /a.bin");
    ASSERT_EQ(1u, gets.size());
    // Bytes 0 to 999 are on disk, so the range has to begin at 1000 and stay open at the end.
    EXPECT_NE(std::string::npos, gets[0].find("|bytes=1000-|")) << gets[0];
    EXPECT_EQ(1u, Nginx.Log("HEAD /a.bin").size());
    EXPECT_EQ(Out + "/a.bin", Status("outputPath"));
    EXPECT_EQ("a.bin", Status("outputFilename"));
    EXPECT_EQ(Out + "/", Status("outputDirectory"));
    // Only the first character is compared, so the number may be written as 1 or with decimals.
    EXPECT_EQ("1", Status("progress").substr(0, 1));

    // Complete already: the probe alone, no second GET.
    ASSERT_TRUE(Run("\"url\":" + Quote(Nginx.Url("/a.bin")) +
                    ",\"outputPath\":" + Quote(Out + "/a.bin") + ",\"allowResume\":true"));
    EXPECT_TRUE(Successful());
    // The totals include the first run: still one GET, while the HEAD count has gone from one to
    // two.
    EXPECT_EQ(1u, Nginx.Log("GET /a.bin").size());
    EXPECT_EQ(2u, Nginx.Log("HEAD /a.bin").size());

    // Without "allowResume" the file is fetched whole, over the old bytes.
    ASSERT_EQ(0, Sh("head -c 1000 /dev/zero > out/a.bin"));
    ASSERT_TRUE(
        Run("\"url\":" + Quote(Nginx.Url("/a.bin")) + ",\"outputPath\":" + Quote(Out + "/a.bin")));
    EXPECT_TRUE(Successful());
    // The old bytes were zeros, unlike the random source, so keeping them in front would change
    // the checksum.
    EXPECT_EQ(Sha(Root + "/a.bin"), Sha(Out + "/a.bin"));
    gets = Nginx.Log("GET /a.bin");
    ASSERT_EQ(2u, gets.size());
    // nginx logs a dash for a header that was not sent, so this shows a GET without Range.
    EXPECT_NE(std::string::npos, gets[1].find("|-|")) << gets[1];
}

// python3's http.server answers a range request with the whole file (200):
// the partial bytes must not stay in front of it.
TEST_F(DownloadTaskTest, AServerThatIgnoresRangesGetsTheFileFetchedWhole) {
    const int port = PeerServers_FreePort();
    ASSERT_TRUE(Python.Start({"python3", "-m", "http.server", "--bind", "127.0.0.1",
                              std::to_string(port), "--directory", Root}));
    ASSERT_TRUE(PeerServers_WaitListening(port, Python));
    // Zeros instead of real content: if they were kept, or the whole file were appended after
    // them, the checksum would differ.
    ASSERT_EQ(0, Sh("head -c 1000 /dev/zero > out/a.bin"));
    ASSERT_TRUE(Run("\"url\":\"http://127.0.0.1:" + std::to_string(port) +
                    "/a.bin\",\"outputPath\":" + Quote(Out + "/a.bin") + ",\"allowResume\":true"));
    EXPECT_TRUE(Successful()) << ::testing::PrintToString(Errors());
    EXPECT_EQ(Sha(Root + "/a.bin"), Sha(Out + "/a.bin"));
}

TEST_F(DownloadTaskTest, FailuresGiveTheirIds) {
    // The port was free a moment ago and nothing is started on it, so connecting is expected to
    // fail.
    const std::string dead = "http://127.0.0.1:" + std::to_string(PeerServers_FreePort()) + "/a";
    struct Case {
        std::string Arguments;
        const char *Error;
    } cases[] = {
        {"\"url\":" + Quote(Nginx.Url("/missing.bin")) + ",\"outputPath\":" + Quote(Out + "/m"),
         "WebGet_Error_404"},
        {"\"url\":" + Quote(dead) + ",\"outputPath\":" + Quote(Out + "/d"), "WebGet_Error_Socket"},
        {"\"outputPath\":" + Quote(Out + "/n"), "Task_Error_MissingArg"},
        {"\"url\":" + Quote(Nginx.Url("/a.bin")), "Task_Error_MissingArg"},
        {"\"url\":" + Quote(Nginx.Url("/a.bin")) + ",\"outputPath\":" + Quote(Out + "/l") +
             ",\"limitBodySize\":1000",
         "WebGet_Error_SizeLimit"},
    };
    // The size-limit case asks for the 300000-byte file with a limit of 1000. Every case still has
    // to reach its end, so a failure must arrive through the result callback and not as a run that
    // never finishes.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Arguments);
        ASSERT_TRUE(Run(c.Arguments));
        EXPECT_FALSE(Successful());
        std::vector<std::string> errors = Errors();
        ASSERT_FALSE(errors.empty());
        EXPECT_EQ(c.Error, errors[0]);
    }
    // A 404 to the probe ends the run: no GET.
    EXPECT_EQ(0u, Nginx.Log("GET /missing.bin").size());
}

TEST_F(DownloadTaskTest, JsonNeedsAValidSignatureUnlessLocal) {
    std::map<std::string, std::string> tokens;
    // The helper's text is read as pairs of name and token separated by white space.
    std::istringstream lines(AsyncJsonTest_PeerTokens(CodeSign_Files().Dir));
    std::string name, token;
    while (lines >> name >> token) tokens[name] = token;
    ASSERT_FALSE(tokens.empty()) << "python3-jwt made no tokens";
    CoreTest_WriteFile(Root + "/plain.json", "{\"doc\":\"plain\",\"n\":[1,2]}");
    CoreTest_WriteFile(Root + "/signed.jws", tokens["py-rs256"]);
    CoreTest_WriteFile(Root + "/hmac.jws", tokens["py-hs256"]);
    CoreTest_WriteFile(Root + "/cut.json", "{\"doc\":\"cut\",");
    struct Case {
        const char *File;
        const char *Host;
        const char *Extra;
        const char *Doc;    // "json.doc" after the run, or
        const char *Error;  // the first error
    } cases[] = {
        {"plain.json", "127.0.0.2", "", nullptr, "Download_Error_Parse"},
        {"plain.json", "127.0.0.1", "", "plain", nullptr},
        {"plain.json", "127.0.0.2", ",\"authenticateJSON\":false", "plain", nullptr},
        {"plain.json", "127.0.0.2", ",\"authenticateJson\":true,\"authenticateJSON\":false",
         nullptr, "Download_Error_Parse"},
        {"signed.jws", "127.0.0.2", "", "py-rs256", nullptr},
        {"hmac.jws", "127.0.0.2", "", nullptr, "Download_Error_Authenticate"},
        // Checks off: the token is read, not verified.
        {"hmac.jws", "127.0.0.2", ",\"authenticateJson\":false", "py-hs256", nullptr},
        {"cut.json", "127.0.0.1", "", nullptr, "Download_Error_Parse"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.File) + " " + c.Host + c.Extra);
        // No "outputPath" is given here, although a plain download without one fails with
        // "Task_Error_MissingArg".
        ASSERT_TRUE(Run("\"url\":" + Quote(Nginx.Url(std::string("/") + c.File, c.Host)) +
                        ",\"json\":true" + c.Extra));
        if (c.Doc != nullptr) {
            EXPECT_TRUE(Successful()) << ::testing::PrintToString(Errors());
            EXPECT_EQ(c.Doc, Status("json.doc"));
        } else {
            EXPECT_FALSE(Successful());
            std::vector<std::string> errors = Errors();
            ASSERT_FALSE(errors.empty());
            EXPECT_EQ(c.Error, errors[0]);
            // A document that was refused must not show up in the status either, not even one that
            // could be read but failed its signature check.
            EXPECT_EQ("<absent>", Status("json.doc"));
        }
    }
}

// Header names and values go into the request as they are: a line break
// or NUL in one would add headers of the definition's choosing.
TEST_F(DownloadTaskTest, HeadersThatWouldSplitTheRequestAreRefused) {
    // The raw strings hold JSON escapes, so the line breaks and the NUL come into being only when
    // the workflow text is parsed.
    struct Case {
        const char *Headers;
        bool Sent;
    } cases[] = {
        {R"({"X-Test":"fine value"})", true},
        {R"({"X-Test":"v\r\nX: y"})", false},
        {R"({"X-Test":"v\nX: y"})", false},
        {R"({"X-Test":"v\rX: y"})", false},
        {R"({"X-Test":"v\u0000X: y"})", false},
        {R"({"X-Test\r\nX":"v"})", false},
        {R"({"X-Te:st":"v"})", false},
        // Expanded from another argument of the task.
        {R"({"X-Test":"{this.args.evil}"})", false},
        {R"({"X-Test":"{this.args.good}"})", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Headers);
        // Counts all requests so far, including any HEAD, so that a refused case can show that
        // nothing at all was sent.
        const size_t before = Nginx.Log().size();
        ASSERT_TRUE(Run("\"url\":" + Quote(Nginx.Url("/a.bin")) +
                        ",\"outputPath\":" + Quote(Out + "/h.bin") + ",\"headers\":" + c.Headers +
                        R"(,"evil":"fine\r\nX: y","good":"fine value")"));
        EXPECT_EQ(c.Sent, Successful());
        if (c.Sent) {
            std::vector<std::string> lines = Nginx.Log("GET /a.bin");
            ASSERT_FALSE(lines.empty());
            // X-Test is the last field of a log line, so this finds its value. In the last row the
            // value has come from the "good" argument by expansion.
            EXPECT_NE(std::string::npos, lines.back().find("|fine value")) << lines.back();
            continue;
        }
        std::vector<std::string> errors = Errors();
        ASSERT_FALSE(errors.empty());
        EXPECT_EQ("Task_Error_InvalidArg", errors[0]);
        // Gives nginx a tenth of a second to log a request that did go out; without the wait the
        // count could look unchanged too early.
        usleep(100000);
        EXPECT_EQ(before, Nginx.Log().size()) << "a request went out";
    }
}

TEST_F(DownloadTaskTest, AServerChosenNameStaysInTheOutputFolder) {
    // The output path ends in a slash and names only a folder, so the file name comes from the
    // server: "../../x" has to be cut down to "x" and land in Out.
    ASSERT_TRUE(
        Run("\"url\":" + Quote(Nginx.Url("/named")) + ",\"outputPath\":" + Quote(Out + "/")));
    EXPECT_TRUE(Successful()) << ::testing::PrintToString(Errors());
    EXPECT_EQ(Out + "/x", Status("outputPath"));
    EXPECT_EQ("x", Status("outputFilename"));
    EXPECT_EQ(Sha(Root + "/a.bin"), Sha(Out + "/x"));
    EXPECT_FALSE(access((Dir + "/x").c_str(), F_OK) == 0);
}

// The application's remote limiter sees every byte, so its bandwidth
// limit holds downloads too.
TEST_F(DownloadTaskTest, BytesCountUnderTheApplicationsRemoteMeter) {
    ASSERT_EQ(1, WorkflowApp_Create("host"));
    MeterRW *remote = nullptr;
    ASSERT_EQ(1, WorkflowApp_GetRemoteLimiter(&remote));
    // The limiter's counter is read before and after the run, and only the difference is judged,
    // so its starting value does not matter.
    uint64_t before = 0, after = 0, written = 0;
    MeterRW_GetBytes(remote, &before, &written);
    EXPECT_TRUE(
        Run("\"url\":" + Quote(Nginx.Url("/a.bin")) + ",\"outputPath\":" + Quote(Out + "/m.bin")));
    EXPECT_TRUE(Successful()) << ::testing::PrintToString(Errors());
    MeterRW_GetBytes(remote, &after, &written);
    // The body alone is 300000 bytes; a lower bound leaves room for other traffic such as response
    // headers.
    EXPECT_GE(after - before, 300000u);
    // The workflow is dropped while the application still exists, so that no task outlives the
    // limiter it was counted under.
    DropFlow();
    WorkflowApp_Destroy();
    NotificationCenter_Process();
}

// The clock moves a second per tick, so every tick takes a sample; only
// changed statuses are reported, so the reports' times show the count:
// the averages stay -1 until twelve samples were held, and never return.
TEST_F(DownloadTaskTest, AveragesWaitForTwelveSamples) {
    // At 64 KiB a second the 300000 bytes take over four real seconds, which leaves time for many
    // ticks. The clock runs far ahead of real time, 1001 seconds for every thousand ticks, so a
    // large "timeout" keeps the run from being cut off.
    ASSERT_TRUE(Run("\"url\":" + Quote(Nginx.Url("/slow/a.bin")) +
                        ",\"outputPath\":" + Quote(Out + "/s.bin") + ",\"timeout\":100000",
                    1001));
    EXPECT_TRUE(Successful()) << ::testing::PrintToString(Errors());
    ASSERT_GT(Record.Reports.size(), 2u);
    // The report count serves as "not found"; the loop replaces it with the index of the first
    // report that has an average.
    size_t first = Record.Reports.size();
    for (size_t i = 0; i < Record.Reports.size(); i++) {
        SCOPED_TRACE(i);
        double read = 0, write = 0;
        Dictionary_GetFloat64(Record.Reports[i], "remoteAvgReadSpeed", &read);
        Dictionary_GetFloat64(Record.Reports[i], "remoteAvgWriteSpeed", &write);
        // Both averages have to appear in the same report, never one without the other.
        EXPECT_EQ(read == -1, write == -1);
        if (read != -1 && first == Record.Reports.size())
            first = i;
        // From the first average on, neither value may fall back to -1.
        if (i > first) {
            EXPECT_GE(read, 0);
            EXPECT_GE(write, 0);
        }
    }
    ASSERT_LT(first, Record.Reports.size()) << "no average was ever reported";
    ASSERT_GT(first, 0u);
    // Samples one to twelve give -1; the thirteenth, a second later each,
    // the first average.
    EXPECT_GE(Record.ReportTimes[first] - Record.ReportTimes[0], 12u * 1001u);
    // With steps of 1001 ms the first average must come between 12012 and 13013 ms after the first
    // report, which leaves one tick of play.
    EXPECT_LE(Record.ReportTimes[first] - Record.ReportTimes[0], 13u * 1001u);
    double total = 0;
    Dictionary_GetFloat64(Record.Reports.back(), "totalBytes", &total);
    EXPECT_EQ(300000, total);
    EXPECT_EQ("a.bin", Text(Record.Reports.back(), "name"));
}

// Pausing drops the transfer; resuming without "allowResume" starts the
// file again, with it continues from the bytes on disk.
TEST_F(DownloadTaskTest, PauseDropsTheTransferAndResumeStartsItAgain) {
    for (bool resume : {false, true}) {
        SCOPED_TRACE(resume);
        // Each pass writes its own file, so the second one does not find the finished file of the
        // first and has nothing to resume before its own pause.
        const std::string path = Out + (resume ? "/r.bin" : "/p.bin");
        const size_t before = Nginx.Log("GET /slow/a.bin").size();
        // Holds the tick of the pause, or -1 before it. That makes Pause fire once, and Resume
        // once, 50 ticks later.
        int paused = -1;
        ASSERT_TRUE(
            Run("\"url\":" + Quote(Nginx.Url("/slow/a.bin")) + ",\"outputPath\":" + Quote(path) +
                    (resume ? ",\"allowResume\":true" : ""),
                0, [&](int tick) {
                    // Waits until bytes have reached the disk, so that the pass with "allowResume"
                    // has something to continue from. The slow location keeps the transfer going
                    // long enough to be interrupted.
                    struct stat st;
                    if (paused < 0 && stat(path.c_str(), &st) == 0 && st.st_size > 0 &&
                        !Record.Handler.empty()) {
                        NotificationCenter_Fire("Download", "Pause", Record.Handler.c_str(), NULL);
                        paused = tick;
                    } else if (paused >= 0 && tick == paused + 50) {
                        NotificationCenter_Fire("Download", "Resume", Record.Handler.c_str(), NULL);
                    }
                }));
        EXPECT_TRUE(Successful()) << ::testing::PrintToString(Errors());
        EXPECT_GE(paused, 0);
        EXPECT_EQ(Sha(Root + "/a.bin"), Sha(path));
        // nginx logs the dropped transfer once it sees the close.
        std::vector<std::string> gets = Nginx.Log("GET /slow/a.bin");
        // Polls for up to about five seconds until both GETs, the dropped one and its successor,
        // are in the log.
        for (int i = 0; i < 500 && gets.size() < before + 2; i++) {
            usleep(10000);
            gets = Nginx.Log("GET /slow/a.bin");
        }
        ASSERT_EQ(before + 2, gets.size());
        size_t ranged = 0;
        // Counts the GETs of this pass that carried a Range header. With "allowResume" only the
        // second does, since no file existed at the first; without it both ask for the whole file.
        for (size_t i = before; i < gets.size(); i++)
            ranged += gets[i].find("|bytes=") != std::string::npos;
        EXPECT_EQ(resume ? 1u : 0u, ranged);
    }
}

}  // namespace
