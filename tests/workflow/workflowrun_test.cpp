// The WorkflowRun task run locally: the signature rule over a table of
// URLs; documents fetched from python3's http.server and from nginx over
// TLS (a root made by openssl and trusted for the test), plain or signed by
// python3-jwt with an "x5c" chain; the preparation of the fetched document
// (the generated "load" macro task, the event arguments, progress ids); the
// task's macro resolver over the nested workflow; cancellation; the worker
// side fed as a page feeds it; and the worker's argument text split back by
// the process layer.
#include "workflow/workflowrun.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "net/webget.h"
#include "platform/process.h"
#include "security/systemtrust.h"
#include "security/auth.h"
#include "security/tls1.h"
#include "support/childprocess.h"
#include "support/codesign.h"
#include "support/peerservers.h"
#include "support/probe_tasktype.h"
#include "support/taskrun.h"
#include "workflow/workflow.h"

namespace {

// python3 -m http.server on 127.0.0.1 serving root.
struct PythonServer {
    ChildProcess Child;
    int Port = 0;
    bool Start(const std::string &root) {
        Port = PeerServers_FreePort();
        if (!Child.Start({"python3", "-m", "http.server", std::to_string(Port), "--bind",
                          "127.0.0.1", "--directory", root}))
            return false;
        return PeerServers_WaitListening(Port, Child);
    }
    std::string Url(const std::string &name) const {
        return "http://127.0.0.1:" + std::to_string(Port) + "/" + name;
    }
    ~PythonServer() { PeerServers_Stop(Child); }
};

// What the nested workflows did: tasks started (name, and the definition
// the start carried), the workflows announced by "WorkflowRun"/"Run".
struct Seen {
    std::vector<std::string> Started;
    std::map<std::string, std::string> Complete;  // task name -> its "complete"
    std::vector<std::string> NestedIds;
    std::vector<std::string> Expanded;          // what each "Probe" expanded
    std::string RunTaskId;                      // the WorkflowRun task under test
    std::map<std::string, std::string> Macros;  // the nested workflow's, at its unload
};
Seen *Watch = nullptr;

}  // namespace

// "Probe" expands its "expand" argument on the WorkflowRun task (as a
// page's script would while the run goes on) and records the result.
void ProbeTask_Started(Task *task) {
    const char *text = nullptr;
    char buffer[256] = "";
    if (Task_GetArgumentRaw(task, "expandSelf", &text) && text != nullptr && Watch != nullptr) {
        snprintf(buffer, sizeof(buffer), "%s", text);
        Task_ExpandString(task, buffer, (int32_t)sizeof(buffer));
        Watch->Expanded.push_back(buffer);
    } else if (Task_GetArgumentRaw(task, "expand", &text) && text != nullptr && Watch != nullptr) {
        Task *run = (Task *)Class_RetainFromInstanceId(Watch->RunTaskId.c_str());
        if (run != nullptr) {
            snprintf(buffer, sizeof(buffer), "%s", text);
            Task_ExpandString(run, buffer, (int32_t)sizeof(buffer));
            Class_Release(&run);
        }
        Watch->Expanded.push_back(buffer);
    }
}

namespace {

// The host's part: nested workflows get "Mark" and "Probe", and their
// events run in turn as the worker's entry chains them.
int OnRegisterHandlers(void *, const char *, const char *, const char *sender, Dictionary *) {
    Workflow *workflow = (Workflow *)Class_RetainFromInstanceId(sender);
    if (workflow == nullptr)
        return 1;
    if (Workflow_IsWorkflow(workflow)) {
        Workflow_AddTaskHandler(workflow, &MarkTaskInterface);
        Workflow_AddTaskHandler(workflow, &ProbeTaskInterface);
    }
    Class_Release(&workflow);
    return 1;
}

int OnEventComplete(void *, const char *, const char *, const char *, Dictionary *info) {
    const char *event = nullptr, *id = nullptr;
    if (Watch == nullptr || !Dictionary_GetStringPtr(info, "name", &event) ||
        !Dictionary_GetStringPtr(info, "workflow", &id))
        return 1;
    bool nested = false;
    for (const std::string &n : Watch->NestedIds) nested = nested || n == id;
    if (!nested)
        return 1;
    Workflow *workflow = (Workflow *)Class_RetainFromInstanceId(id);
    if (workflow == nullptr)
        return 1;
    Dictionary *macros = nullptr;
    if (strcmp(event, "unload") == 0 && Workflow_GetMacros(workflow, &macros) && macros != nullptr)
        for (DictionaryNode *n = macros->Nodes.First; n != nullptr; n = n->Next)
            if (n->Key != nullptr)
                Watch->Macros[n->Key] = n->Value != nullptr ? n->Value : "";
    if (strcmp(event, "load") == 0)
        Workflow_QueueTask(workflow, "start", NULL, NULL, NULL);
    else if (strcmp(event, "start") == 0 && !Workflow_IsTaskQueued(workflow, "unload"))
        Workflow_QueueTask(workflow, "unload", NULL, NULL, NULL);
    Class_Release(&workflow);
    return 1;
}

int OnRun(void *, const char *, const char *, const char *, Dictionary *info) {
    const char *id = nullptr;
    if (Watch != nullptr && Dictionary_GetStringPtr(info, "workflow", &id))
        Watch->NestedIds.push_back(id);
    return 1;
}

int OnTaskStart(void *, const char *, const char *, const char *sender, Dictionary *info) {
    const char *name = nullptr, *type = nullptr;
    if (Watch == nullptr || !Dictionary_GetStringPtr(info, "name", &name) || name == nullptr)
        return 1;
    Dictionary_GetStringPtr(info, "type", &type);
    if (type != nullptr && strcmp(type, "WorkflowRun") == 0 && Watch->RunTaskId.empty())
        Watch->RunTaskId = sender;
    Watch->Started.push_back(name);
    Dictionary *definition = nullptr;
    const char *complete = nullptr;
    if (Dictionary_GetDictionary(info, name, &definition) && definition != nullptr &&
        Dictionary_GetStringPtr(definition, "complete", &complete) && complete != nullptr)
        Watch->Complete[name] = complete;
    return 1;
}

bool IsGuidKey(const std::string &key, const std::string &prefix) {
    if (key.size() != prefix.size() + 33 || key.compare(0, prefix.size() + 1, prefix + ".") != 0)
        return false;
    for (size_t i = prefix.size() + 1; i < key.size(); i++)
        if (!isxdigit((unsigned char)key[i]))
            return false;
    return true;
}

class WorkflowRunTest : public CodeSignTest {
   protected:
    WorkflowRunTest() : CodeSignTest("webget") {}
    void SetUp() override {
        CodeSignTest::SetUp();
        if (IsSkipped())
            return;
        Watch = &Events;
        NotificationCenter_AddObserver("Workflow", "RegisterTaskHandlers", this,
                                       OnRegisterHandlers);
        NotificationCenter_AddObserver("WorkflowEvent", "Complete", this, OnEventComplete);
        NotificationCenter_AddObserver("WorkflowRun", "Run", this, OnRun);
        NotificationCenter_AddObserver("Task", "Start", this, OnTaskStart);
        Root = CoreTest_TempDir("workflowrun-root");
        ASSERT_TRUE(Http.Start(Root));
    }
    void TearDown() override {
        if (!IsSkipped()) {
            NotificationCenter_RemoveObserver("Workflow", "RegisterTaskHandlers", this,
                                              OnRegisterHandlers);
            NotificationCenter_RemoveObserver("WorkflowEvent", "Complete", this, OnEventComplete);
            NotificationCenter_RemoveObserver("WorkflowRun", "Run", this, OnRun);
            NotificationCenter_RemoveObserver("Task", "Start", this, OnTaskStart);
        }
        Watch = nullptr;
        CodeSignTest::TearDown();
    }
    void Serve(const std::string &name, const std::string &text) {
        CoreTest_WriteFile(Root + "/" + name, text);
    }
    // A JSON Web Signature over document by python3-jwt: the code-signing
    // leaf of the test certificates ("signer") or a TLS-only leaf
    // ("server"), its certificate in "x5c".
    std::string Sign(const std::string &document, const std::string &leaf = "signer") {
        std::string script = Root + "/sign.py";
        CoreTest_WriteFile(script,
                           "import base64, json, sys, jwt\n"
                           "d, leaf = sys.argv[1], sys.argv[2]\n"
                           "key = open(f'{d}/{leaf}.key', 'rb').read()\n"
                           "x5c = [base64.b64encode(open(f'{d}/{leaf}.der', 'rb').read())"
                           ".decode()]\n"
                           "doc = json.loads(open(sys.argv[3]).read())\n"
                           "print(jwt.encode(doc, key, algorithm='RS256', "
                           "headers={'x5c': x5c}), end='')\n");
        CoreTest_WriteFile(Root + "/doc.tmp", document);
        int status = -1;
        std::string token =
            CoreTest_RunCommand("/usr/bin/python3 '" + script + "' '" + CodeSign_Files().Dir +
                                    "' " + leaf + " '" + Root + "/doc.tmp'",
                                &status);
        EXPECT_EQ(0, status) << token;
        return token;
    }
    // Runs a WorkflowRun task with the given extra arguments (JSON members
    // after "url").
    bool RunTask(TaskRun &run, const std::string &url, const std::string &extra = "",
                 const std::string &more = "") {
        return run.Run(R"({"run": {"type": "WorkflowRun", "url": ")" + url + "\"" + extra + "}" +
                       more + "}");
    }
    // The nested workflow's macro as its "unload" ended.
    std::string NestedMacro(const std::string &, const char *name) {
        auto found = Events.Macros.find(name);
        return found != Events.Macros.end() ? found->second : "<none>";
    }
    bool Started(const std::string &name) const {
        for (const std::string &s : Events.Started)
            if (s == name)
                return true;
        return false;
    }
    Seen Events;
    std::string Root;
    PythonServer Http;
};

TEST(WorkflowRunRule, SignatureIsNeededUnlessHttpsOrAPrivateAddressLiteral) {
    struct Case {
        const char *Url;
        int32_t Requested;
        int32_t Required;
    } cases[] = {
        {"https://cdn.example.com/wf.json", 0, 0},
        {"HTTPS://cdn.example.com/wf.json", 0, 0},
        {"http://cdn.example.com/wf.json", 0, 1},
        {"http://127.0.0.1:8080/wf.json", 0, 0},
        {"http://127.0.0.2/wf.json", 0, 0},
        {"http://10.1.2.3/wf.json", 0, 0},
        {"http://192.168.0.9/wf.json", 0, 0},
        {"http://172.16.0.1/wf.json", 0, 0},
        // A name is not an address literal, "localhost" included.
        {"http://localhost/wf.json", 0, 1},
        {"http://8.8.8.8/wf.json", 0, 1},
        {"http://172.32.0.1/wf.json", 0, 1},
        // Look-alikes: the host the connection would contact decides.
        {"http://127.0.0.1.evil.example/wf.json", 0, 1},
        {"http://127.0.0.1@evil.example/wf.json", 0, 1},
        {"http://evil.example/127.0.0.1/wf.json", 0, 1},
        {"file:///etc/wf.json", 0, 1},
        {"ftp://127.0.0.1/wf.json", 0, 1},
        {"not a url", 0, 1},
        // "authenticateJson" only adds the requirement.
        {"https://cdn.example.com/wf.json", 1, 1},
        {"http://127.0.0.1/wf.json", 1, 1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.Required, WorkflowRun_IsSignatureRequired(c.Url, c.Requested))
            << c.Url << " requested " << c.Requested;
}

class WorkflowRunServicesTest : public CoreTest {
   protected:
    WorkflowRunServicesTest() : CoreTest(0, "webget") {}
};

// A host on the URL whitelist is fetched without a check, but its document
// still needs the signature; with the checks off nothing needs one.
TEST_F(WorkflowRunServicesTest, WhitelistDoesNotWaiveTheSignatureChecksOffDo) {
    ASSERT_EQ(1, WebGet_AuthorizeAdd("cdn.example.com"));
    ASSERT_EQ(1, WebGet_Authorize("http://cdn.example.com/wf.json"));
    EXPECT_EQ(1, WorkflowRun_IsSignatureRequired("http://cdn.example.com/wf.json", 0));
    // Disabling is for good: a child process takes that branch.
    EXPECT_EXIT(
        {
            Authenticate_Disable();
            int ok = WorkflowRun_IsSignatureRequired("http://cdn.example.com/wf.json", 0) == 0 &&
                     WorkflowRun_IsSignatureRequired("http://cdn.example.com/wf.json", 1) == 0 &&
                     WorkflowRun_IsSignatureRequired("file:///wf.json", 1) == 0;
            _exit(ok ? 0 : 3);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(WorkflowRunTest, FetchedDocumentsRunOnlyWhenTheRuleAllows) {
    const std::string plain = R"({"start": {"type": "Mark"}})";
    Serve("plain.json", plain);
    Serve("signed.jws", Sign(plain));
    Serve("tls-leaf.jws", Sign(plain, "server"));
    Serve("page.html", "<html><body>not a workflow</body></html>");
    Serve("list.json", "[1, 2]");
    struct Case {
        std::string Url;
        const char *Extra;
        const char *Error;  // nullptr: runs
    } cases[] = {
        {Http.Url("plain.json"), "", nullptr},
        {Http.Url("signed.jws"), "", nullptr},
        {Http.Url("signed.jws"), R"(, "authenticateJson": true)", nullptr},
        // Asked for: the signature must verify, from 127.0.0.1 too.
        {Http.Url("tls-leaf.jws"), R"(, "authenticateJSON": true)",
         "WorkflowRun_Error_Authenticate"},
        {Http.Url("plain.json"), R"(, "authenticateJson": true)", "WorkflowRun_Error_Parse"},
        // false changes nothing here (127.0.0.1 needs none anyway).
        {Http.Url("plain.json"), R"(, "authenticateJson": false)", nullptr},
        {Http.Url("page.html"), "", "WorkflowRun_Error_Parse"},
        {Http.Url("list.json"), "", "WorkflowRun_Error_Parse"},
        {Http.Url("missing.json"), "", "WorkflowRun_Error_Request"},
    };
    for (const Case &c : cases) {
        Events = Seen();
        TaskRun run({&WorkflowRunTaskInterface});
        ASSERT_TRUE(RunTask(run, c.Url, c.Extra)) << c.Url << c.Extra;
        if (c.Error == nullptr) {
            EXPECT_TRUE(run.Successful()) << c.Url << c.Extra;
            EXPECT_EQ(1u, Events.NestedIds.size()) << c.Url << c.Extra;
            EXPECT_EQ((std::vector<std::string>{"start"}), run.Marks()) << c.Url << c.Extra;
        } else {
            EXPECT_FALSE(run.Successful()) << c.Url << c.Extra;
            EXPECT_TRUE(run.HasError(c.Error)) << c.Url << c.Extra;
            EXPECT_TRUE(run.Marks().empty()) << c.Url << c.Extra;
        }
    }
}

TEST_F(WorkflowRunTest, WithoutUrlItFailsMissingArg) {
    TaskRun run({&WorkflowRunTaskInterface});
    ASSERT_TRUE(run.Run(R"({"run": {"type": "WorkflowRun"}})"));
    EXPECT_TRUE(run.HasError("Task_Error_MissingArg"));
    EXPECT_TRUE(Events.NestedIds.empty());
}

TEST_F(WorkflowRunTest, HttpsDocumentsNeedNoSignature) {
    PeerCa ca;
    std::string dir = CoreTest_TempDir("workflowrun-tls");
    ASSERT_TRUE(ca.Create(dir));
    ASSERT_TRUE(ca.Leaf("leaf"));
    Platform_ReleaseSystemTrust();
    Platform_SetSystemTrustBundle(ca.Cert().c_str());
    TLS1_ResetSettings();
    TLS1_ApplyOptions(NULL);
    NginxConfig config;
    config.Root = Root;
    config.CertFile = ca.LeafCert("leaf");
    config.KeyFile = ca.LeafKey("leaf");
    NginxServer nginx;
    mkdir((dir + "/nginx").c_str(), 0755);
    ASSERT_TRUE(nginx.Start(dir + "/nginx", config)) << nginx.ErrorLog();
    Serve("plain.json", R"({"start": {"type": "Mark"}})");
    struct Case {
        std::string Url;
        const char *Error;
    } cases[] = {
        {nginx.Url("/plain.json", true), nullptr},
        {nginx.Url("/plain.json", false), nullptr},
        {nginx.Url("/none.json", true), "WorkflowRun_Error_Request"},
    };
    for (const Case &c : cases) {
        TaskRun run({&WorkflowRunTaskInterface});
        ASSERT_TRUE(RunTask(run, c.Url)) << c.Url;
        EXPECT_EQ(c.Error == nullptr, run.Successful()) << c.Url << " " << nginx.ErrorLog();
        if (c.Error != nullptr) {
            EXPECT_TRUE(run.HasError(c.Error)) << c.Url;
        }
    }
    nginx.Stop();
    TLS1_ResetSettings();
}

// A document whose "load" is no macro task gets one that sets the run's
// macros and then runs the former load, now under "load.<32 hex>".
TEST_F(WorkflowRunTest, GeneratedLoadSetsTheMacrosThenRunsTheFormerLoad) {
    Serve("wf.json", R"({"load": {"type": "Mark"}, "start": {"type": "Mark"}})");
    TaskRun run({&WorkflowRunTaskInterface});
    ASSERT_TRUE(RunTask(run, Http.Url("wf.json"), R"(, "macros": {"m1": "one"})"));
    EXPECT_TRUE(run.Successful());
    ASSERT_EQ(1u, Events.NestedIds.size());
    ASSERT_EQ(1u, Events.Complete.count("load"));
    const std::string former = Events.Complete["load"];
    EXPECT_TRUE(IsGuidKey(former, "load")) << former;
    ASSERT_EQ(2u, run.Marks().size());
    EXPECT_EQ(former, run.Marks()[0]);
    EXPECT_EQ("start", run.Marks()[1]);
    const std::string id = Events.NestedIds[0];
    EXPECT_EQ("one", NestedMacro(id, "m1"));
    EXPECT_EQ(Http.Url("wf.json"), NestedMacro(id, "workflowUrl"));
    EXPECT_EQ("<none>", NestedMacro(id, "workflowPath"));
}

// A document's own macro "load" is kept; its key/value pair joins the others.
TEST_F(WorkflowRunTest, ADocumentMacroLoadIsUsedAsItStands) {
    Serve("wf.json", R"({"load": {"type": "macro", "key": "k", "value": "v",
                                  "keyValuePairs": {"a": "b"}, "complete": "after"},
                         "after": {"type": "Mark"}})");
    TaskRun run({&WorkflowRunTaskInterface});
    ASSERT_TRUE(RunTask(run, Http.Url("wf.json")));
    EXPECT_TRUE(run.Successful());
    ASSERT_EQ(1u, Events.NestedIds.size());
    EXPECT_EQ("after", Events.Complete["load"]);
    EXPECT_EQ((std::vector<std::string>{"after"}), run.Marks());
    EXPECT_EQ("v", NestedMacro(Events.NestedIds[0], "k"));
    EXPECT_EQ("b", NestedMacro(Events.NestedIds[0], "a"));
    EXPECT_EQ(Http.Url("wf.json"), NestedMacro(Events.NestedIds[0], "workflowUrl"));
}

// The event arguments name entries that take the events' places; the
// macros are set with a "load" argument as without one.
TEST_F(WorkflowRunTest, EventArgumentsReplaceTheEventsAndKeepTheMacros) {
    Serve("wf.json", R"({"load": {"type": "Probe", "expand": "old load"}, "L2": {"type": "Mark"},
                         "start": {"type": "Probe", "expand": "old start"}, "S2": {"type": "Mark"},
                         "unload": {"type": "Probe", "expand": "old unload"},
                         "U2": {"type": "Mark"}})");
    TaskRun run({&WorkflowRunTaskInterface});
    ASSERT_TRUE(RunTask(run, Http.Url("wf.json"),
                        R"(, "load": "L2", "start": "S2", "unload": "U2", "macros": {"m": "x"})"));
    EXPECT_TRUE(run.Successful());
    ASSERT_EQ(1u, Events.NestedIds.size());
    EXPECT_EQ("x", NestedMacro(Events.NestedIds[0], "m"));
    EXPECT_EQ(Http.Url("wf.json"), NestedMacro(Events.NestedIds[0], "workflowUrl"));
    // Each replacement runs under its event's name.
    EXPECT_EQ((std::vector<std::string>{"L2", "start", "unload"}), run.Marks());
    EXPECT_EQ("L2", Events.Complete["load"]);
    EXPECT_TRUE(Events.Expanded.empty());
}

// {this.<task>.<path>} on the WorkflowRun task reads the nested workflow's
// task of that name; an unknown name gives "".
TEST_F(WorkflowRunTest, TaskMacrosReachTheNestedWorkflowsTasks) {
    Serve("wf.json", R"({"start": {"type": "Probe", "expand": "[{this.start.this.name}]",
                                   "success": "T"},
                         "T": {"type": "Probe", "expand": "[{this.T.this.name}|{this.Nope.this.name}]"}})");
    TaskRun run({&WorkflowRunTaskInterface, &ProbeTaskInterface});
    ASSERT_TRUE(RunTask(run, Http.Url("wf.json")));
    EXPECT_TRUE(run.Successful());
    EXPECT_EQ((std::vector<std::string>{"[start]", "[T|]"}), Events.Expanded);
}

// Progress ids of the parent's entries follow the nested tasks of the same
// name; "_progress" from the host wins.
TEST_F(WorkflowRunTest, ProgressIdsFollowTheNestedTasks) {
    Serve("wf.json", R"({"start": {"type": "Probe", "expandSelf": "{this.args.progressId}",
                                   "success": "P"},
                         "P": {"type": "Probe", "expandSelf": "{this.args.progressTaskName}"}})");
    TaskRun run({&WorkflowRunTaskInterface, &ProbeTaskInterface});
    // Run with the process's own rights, so the parent's ids count.
    ASSERT_TRUE(RunTask(run, Http.Url("wf.json"),
                        std::string(R"(, "elevated": )") + (geteuid() == 0 ? "true" : "false") +
                            R"(, "_progress": {"P": {"progressId": "p9", "progressTaskName": "Q",
                                                  "other": 1}})",
                        R"(, "start": {"type": "Mark", "progressId": "s1"})"));
    EXPECT_TRUE(run.Successful());
    EXPECT_EQ((std::vector<std::string>{"s1", "Q"}), Events.Expanded);
}

// Cancelling a local run cancels what runs and queues "unload" once.
TEST_F(WorkflowRunTest, CancelRunsUnloadOnceAndFailsCancelled) {
    Serve("wf.json", R"({"start": {"type": "Sleep", "seconds": 30},
                         "unload": {"type": "Mark"}})");
    TaskRun run({&WorkflowRunTaskInterface});
    bool cancelled = false;
    struct Canceller {
        static int OnTick(void *context, const char *, const char *, const char *, Dictionary *) {
            bool *done = (bool *)context;
            if (*done || Watch == nullptr || Watch->RunTaskId.empty())
                return 1;
            bool sleeping = false;
            for (const std::string &s : Watch->Started) sleeping = sleeping || s == "start";
            if (!sleeping)
                return 1;
            Task *task = (Task *)Class_RetainFromInstanceId(Watch->RunTaskId.c_str());
            if (task == nullptr)
                return 1;
            *done = true;
            Task_Cancel(task);
            Task_Cancel(task);
            Class_Release(&task);
            return 1;
        }
    };
    NotificationCenter_AddProcessObserver(NULL, &cancelled, Canceller::OnTick);
    ASSERT_TRUE(RunTask(run, Http.Url("wf.json")));
    NotificationCenter_RemoveProcessObserver(NULL, &cancelled, Canceller::OnTick);
    EXPECT_TRUE(cancelled);
    EXPECT_FALSE(run.Successful());
    EXPECT_TRUE(run.HasError("Task_Error_Cancelled"));
    EXPECT_EQ((std::vector<std::string>{"unload"}), run.Marks());
}

// A page's "WorkflowRun"/"Start" {"url"} runs as a "global" task; the result
// comes back as "WorkflowRun"/"Complete" with the page's id as sender.
TEST_F(WorkflowRunTest, StartFromAPageRunsAGlobalTaskAndAnswersComplete) {
    Serve("wf.json",
          R"({"start": {"type": "Error", "message": "E1"}, "unload": {"type": "Mark"}})");
    WorkflowRun_RegisterRemoteObservers();
    struct Answer {
        std::vector<std::string> Errors;
        int Count = 0;
        static int On(void *context, const char *, const char *, const char *, Dictionary *info) {
            Answer *answer = (Answer *)context;
            answer->Count++;
            Dictionary *errors = nullptr;
            if (Dictionary_GetList(info, "errors", &errors) && errors != nullptr)
                for (DictionaryNode *n = errors->Nodes.First; n != nullptr; n = n->Next)
                    answer->Errors.push_back(n->Value != nullptr ? n->Value : "");
            int32_t flag = 0;
            EXPECT_FALSE(Dictionary_GetBoolean(info, "canRemote", &flag));
            return 1;
        }
    } answer;
    NotificationCenter_AddInstanceObserver("WorkflowRun", "Complete", "page-1", &answer,
                                           Answer::On);
    int32_t total = 0, before = 0, count = 0;
    WorkflowRun_GetRemoteRunTotal(&before);
    // Ignored: meant for the other process, or forwarded without a run.
    NotificationCenter_FireWithJSON("WorkflowRun", "Start", "page-1",
                                    "{\"url\":\"%js\",\"canLocal\":false}",
                                    Http.Url("wf.json").c_str());
    NotificationCenter_FireWithJSON("WorkflowRun", "Start", "page-1",
                                    "{\"url\":\"%js\",\"isRemote\":true}",
                                    Http.Url("wf.json").c_str());
    WorkflowRun_GetRemoteRunTotal(&total);
    EXPECT_EQ(before, total);
    NotificationCenter_FireWithJSON("WorkflowRun", "Start", "page-1", "{\"url\":\"%js\"}",
                                    Http.Url("wf.json").c_str());
    WorkflowRun_GetRemoteRunTotal(&total);
    EXPECT_EQ(before + 1, total);
    for (int i = 0; i < 100000 && answer.Count == 0; i++) {
        NotificationCenter_Process();
        EventQueue_Process();
        if (i > 100)
            usleep(100);
    }
    NotificationCenter_RemoveInstanceObserver("WorkflowRun", "Complete", "page-1", &answer,
                                              Answer::On);
    WorkflowRun_UnregisterRemoteObservers();
    EXPECT_EQ(1, answer.Count);
    EXPECT_EQ((std::vector<std::string>{"E1"}), answer.Errors);
    EXPECT_TRUE(Started("global"));
    WorkflowRun_GetRemoteRunCount(&count);
    EXPECT_EQ(0, count);
    for (int i = 0; i < 100; i++) NotificationCenter_Process();
}

// The worker's extra arguments reach it as written, quotes and backslashes
// inside an element included.
TEST_F(WorkflowRunTest, WorkerArgumentsSplitBackIntoTheListElements) {
    Task *task = nullptr;
    ASSERT_EQ(1, Task_Create(&task));
    Dictionary *document = nullptr;
    Dictionary_Create(&document);
    const char *text = R"({"w": {"arguments": ["plain", "two words", "say \"hi\"", "a\\\"b",
                                                "trail\\"]}})";
    Dictionary *root = nullptr;
    {
        TaskRun parse({});
        ASSERT_TRUE(Workflow_LoadText(parse.Flow, text, (int32_t)strlen(text)));
        Workflow_GetDefinition(parse.Flow, &root);
        Dictionary_Copy(document, root, NULL, NULL);
    }
    DictionaryNode *entry = nullptr;
    ASSERT_TRUE(Dictionary_FindNode(document, "w", NULL, &entry));
    ASSERT_EQ(1, Task_LoadDefinition(task, document, entry));
    char out[PROCESS_ARGUMENTSSIZE];
    ASSERT_EQ(1, WorkflowRun_FormatWorkerArguments(task, "http://127.0.0.1:5/?id=x", out,
                                                   (int32_t)sizeof(out)));
    PlatformArguments *list = nullptr;
    ASSERT_EQ(1, Platform_ArgumentsCreate("worker", out, &list));
    std::vector<std::string> got;
    for (int32_t i = 0; i < list->Count; i++) got.push_back(list->Argv[i]);
    Platform_ArgumentsDelete(&list);
    EXPECT_EQ((std::vector<std::string>{"worker", "plain", "two words", "say \"hi\"", "a\\\"b",
                                        "trail\\", "--debugfileid=elevated",
                                        "--wfendpoint=http://127.0.0.1:5/?id=x", "--wfworker"}),
              got)
        << out;
    // Too long for the buffer: refused, never cut.
    char small[40];
    EXPECT_EQ(0, WorkflowRun_FormatWorkerArguments(task, "http://127.0.0.1:5/?id=x", small,
                                                   (int32_t)sizeof(small)));
    Dictionary_Delete(&document);
    Class_Release(&task);
}

}  // namespace
