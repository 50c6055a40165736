// Macro, URLRedirect, URLRedirectMacro and Aggregate in a workflow: macros
// from the definition and from documents served by python3's http.server on
// 127.0.0.1 and on 127.0.0.2 (a host that is not "localhost"), signed by
// python3-jwt or not; the signature rule over a table of URLs; redirect
// rules seen through the HTTP client's rewriting; the actions an aggregate
// runs.
#include "workflow/macrotask.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "net/webget.h"
#include "support/asyncjson_support.h"
#include "support/childprocess.h"
#include "support/codesign.h"
#include "support/peerservers.h"
#include "support/probe_tasktype.h"
#include "support/taskrun.h"
#include "workflow/aggregatetask.h"
#include "workflow/analytics.h"
#include "workflow/workflow.h"

namespace {

// What each "Probe" task saw: "x=<x> files=<keys of files>".
std::vector<std::string> ProbeSeen;

}  // namespace

// Adds one entry to ProbeSeen for a started Probe, so the vector shows both how often and in which
// order the probes ran. It stands between the two unnamed namespaces to have external linkage,
// which lets code in other source files link to it.
void ProbeTask_Started(Task *task) {
    // Starts empty, so a Probe without "x" is recorded as "x=".
    char x[64] = "";
    Task_GetStringArgument(task, "x", x, (int32_t)sizeof(x));
    std::string seen = std::string("x=") + x + " files=";
    Dictionary *definition = nullptr, *files = nullptr;
    Task_GetDefinition(task, &definition);
    // A definition without "files" leaves the list empty. Each key is followed by a comma, the
    // last one too, which gives "a,b,c," for three keys.
    if (definition != nullptr && Dictionary_GetDictionary(definition, "files", &files) && files)
        for (DictionaryNode *n = files->Nodes.First; n != nullptr; n = n->Next)
            seen += std::string(n->Key != nullptr ? n->Key : "") + ",";
    ProbeSeen.push_back(seen);
}

namespace {

// python3 -m http.server on address:port serving root.
struct PythonServer {
    ChildProcess Child;
    int Port = 0;
    std::string Address;
    // Starts the server and returns true once it accepts a connection, so a test can fetch right
    // away. False means that the process did not start, ended early or did not listen in time.
    bool Start(const std::string &address, const std::string &root) {
        Address = address;
        // The port is picked before the start because http.server takes it on its command line and
        // Url needs it later.
        Port = PeerServers_FreePort();
        if (!Child.Start({"python3", "-m", "http.server", std::to_string(Port), "--bind", address,
                          "--directory", root}))
            return false;
        // Up to 3000 tries with 10 ms between them, so about 30 seconds before giving up.
        for (int i = 0; i < 3000; i++) {
            // Each try takes a new socket, since one whose connect has failed cannot be relied on
            // for another attempt.
            int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a = {};
            a.sin_family = AF_INET;
            a.sin_port = htons((uint16_t)Port);
            inet_pton(AF_INET, address.c_str(), &a.sin_addr);
            bool connected = connect(fd, (sockaddr *)&a, sizeof(a)) == 0;
            close(fd);
            if (connected)
                return true;
            // Signal 0 sends nothing and just checks that the process exists; without this a
            // server that is gone would cost the whole wait.
            if (kill(Child.Pid, 0) != 0)
                return false;
            usleep(10000);
        }
        return false;
    }
    // The name comes without a leading slash, as in "plain.json".
    std::string Url(const std::string &name) const {
        return "http://" + Address + ":" + std::to_string(Port) + "/" + name;
    }
    // Stops the server on every way out of a test, including a failed ASSERT.
    ~PythonServer() { PeerServers_Stop(Child); }
};

class MacroTaskTest : public CodeSignTest {
   protected:
    MacroTaskTest() : CodeSignTest("webget") {}
    void SetUp() override {
        CodeSignTest::SetUp();
        // A skip in the base SetUp returns from that function alone, so it has to be checked for
        // here as well.
        if (IsSkipped())
            return;
        // ProbeSeen and the redirect rules are shared by the whole process, so each test must
        // begin with both empty.
        ProbeSeen.clear();
        WebGet_RedirectClearAll();
    }
    void TearDown() override {
        // Rules left behind would rewrite the URLs of later tests in the same process.
        WebGet_RedirectClearAll();
        CodeSignTest::TearDown();
    }
    // Both servers over one folder of documents.
    void StartServers() {
        // Root is set here, so Serve can be used only after this call. The servers read the folder
        // at each request, which is why documents may be added while they run.
        Root = CoreTest_TempDir("macrotask-root");
        std::istringstream lines(AsyncJsonTest_PeerTokens(CodeSign_Files().Dir));
        // Reads pairs of name and token split at white space; a compact token contains none.
        std::string name, token;
        while (lines >> name >> token) Tokens[name] = token;
        ASSERT_FALSE(Tokens.empty()) << "python3-jwt made no tokens";
        // Both servers offer the same files, so a different outcome between them comes from the
        // host in the URL.
        ASSERT_TRUE(Local.Start("127.0.0.1", Root));
        ASSERT_TRUE(Other.Start("127.0.0.2", Root));
    }
    void Serve(const std::string &name, const std::string &text) {
        CoreTest_WriteFile(Root + "/" + name, text);
    }
    static std::string Macro(TaskRun &run, const char *name) {
        char out[256] = "";
        if (!Workflow_ResolveMacro(run.Flow, name, out, (int32_t)sizeof(out)))
            return "<none>";
        return out;
    }
    std::string Root;
    std::map<std::string, std::string> Tokens;
    PythonServer Local, Other;
};

TEST(TaskDocumentTest, SignatureIsNeededUnlessHttpsOrALiteralLocalHost) {
    struct Case {
        const char *Url;
        int32_t Requested;
        int32_t Required;
    } cases[] = {
        {"https://cdn.example.com/doc.json", 0, 0},
        {"HTTPS://cdn.example.com/doc.json", 0, 0},
        {"http://cdn.example.com/doc.json", 0, 1},
        {"http://127.0.0.1:8080/doc.json", 0, 0},
        {"http://localhost/doc.json", 0, 0},
        {"http://LocalHost:81/doc.json", 0, 0},
        // Private, but not one of the two names.
        {"http://127.0.0.2/doc.json", 0, 1},
        {"http://10.0.0.1/doc.json", 0, 1},
        {"http://[::1]/doc.json", 0, 1},
        // Look-alikes: the host the connection would contact decides.
        {"http://127.0.0.1.evil.example/doc.json", 0, 1},
        {"http://localhost@evil.example/doc.json", 0, 1},
        {"http://evil.example/127.0.0.1/doc.json", 0, 1},
        {"http://evil.example?localhost", 0, 1},
        {"ftp://localhost/doc.json", 0, 0},
        {"file:///etc/doc.json", 0, 1},
        {"not a url", 0, 1},
        // The argument can only add the requirement.
        {"https://cdn.example.com/doc.json", 1, 1},
        {"http://127.0.0.1/doc.json", 1, 1},
        {"http://cdn.example.com/doc.json", 1, 1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.Required, TaskDocument_IsSignatureRequired(c.Url, c.Requested))
            << c.Url << " requested " << c.Requested;
}

TEST_F(MacroTaskTest, DefinitionMacrosGoToTheWorkflowAndReportStatus) {
    TaskRun run({&MacroTaskInterface});
    // Values that are not strings become their JSON text: 5, true and null arrive as "5", "true"
    // and "null".
    ASSERT_TRUE(run.Run(R"({"run": {"type": "Macro", "key": "k", "value": "v-{name}",
                                     "keyValuePairs": {"n": 5, "b": true, "z": null}},
                            "name": {"type": "Mark"}})"));
    EXPECT_TRUE(run.Successful());
    EXPECT_EQ("5", Macro(run, "n"));
    EXPECT_EQ("true", Macro(run, "b"));
    EXPECT_EQ("null", Macro(run, "z"));
    // The pairs are written to the task's status as well as to the workflow.
    EXPECT_EQ("5", run.StatusText("n"));
    // Checks just that the key was set; how {name} expands inside the value is left open here.
    EXPECT_NE("<none>", Macro(run, "k"));
}

TEST_F(MacroTaskTest, WithoutKeyOrPairsItFailsMissingArg) {
    TaskRun run({&MacroTaskInterface});
    // A value alone has no name to be stored under, so it counts as a missing argument.
    ASSERT_TRUE(run.Run(R"({"run": {"type": "Macro", "value": "v"}})"));
    EXPECT_FALSE(run.Successful());
    EXPECT_TRUE(run.HasError("Task_Error_MissingArg"));
}

TEST_F(MacroTaskTest, FetchedDocumentsAreTakenOnlyWhenTheRuleAllows) {
    StartServers();
    Serve("plain.json", R"({"k": "plain"})");
    Serve("signed.jws", Tokens["py-rs256"]);
    Serve("tls-leaf.jws", Tokens["py-server"]);
    struct Case {
        std::string Url;
        const char *Extra;
        bool Successful;
        const char *Error;
        const char *Key, *Value;
    } cases[] = {
        {Local.Url("plain.json"), "", true, nullptr, "k", "plain"},
        // Not "localhost": unsigned is refused, whatever the argument says.
        {Other.Url("plain.json"), "", false, "Macro_Error_Parse", "k", "<none>"},
        {Other.Url("plain.json"), R"(, "authenticateJson": false)", false, "Macro_Error_Parse", "k",
         "<none>"},
        {Other.Url("signed.jws"), "", true, nullptr, "doc", "py-rs256"},
        // Signed, but by a certificate that is not for code.
        {Other.Url("tls-leaf.jws"), "", false, "Macro_Error_Parse", "doc", "<none>"},
        // Asked for, the signature is needed from 127.0.0.1 too.
        {Local.Url("plain.json"), R"(, "authenticateJson": true)", false, "Macro_Error_Parse", "k",
         "<none>"},
        {Local.Url("missing.json"), "", false, "Macro_Error_Request", "k", "<none>"},
    };
    for (const Case &c : cases) {
        // A new workflow for each row, so a macro set by an earlier document cannot satisfy a
        // later check.
        TaskRun run({&MacroTaskInterface});
        ASSERT_TRUE(
            run.Run(R"({"run": {"type": "Macro", "url": ")" + c.Url + "\"" + c.Extra + "}}"))
            << c.Url;
        EXPECT_EQ(c.Successful, run.Successful()) << c.Url << c.Extra;
        if (c.Error != nullptr) {
            EXPECT_TRUE(run.HasError(c.Error)) << c.Url << c.Extra;
        }
        EXPECT_EQ(c.Value, Macro(run, c.Key)) << c.Url << c.Extra;
    }
}

TEST_F(MacroTaskTest, RedirectRulesRewriteUrlsAsWritten) {
    TaskRun run({&URLRedirectTaskInterface, &URLRedirectMacroTaskInterface});
    // The three tasks are chained by "success", so one run installs both rules and the macro. The
    // first has "append" and "replace" together, and the checks below expect "append" to win.
    ASSERT_TRUE(run.Run(R"({"run": {"type": "URLRedirect", "beginsWith": ["http://a.example/",
                            "http://b.example/"], "append": "?via={x}", "replace": "ignored",
                            "success": "two"},
                            "two": {"type": "URLRedirect", "beginsWith": "http://c.example/",
                            "replace": "http://d.example/", "success": "three"},
                            "three": {"type": "URLRedirectMacro", "keyValuePairs":
                            {"cdn": "http://cdn.example"}}})"));
    EXPECT_TRUE(run.Successful());
    // WebGet_Redirect rewrites the URL in place, so the buffer is given full URL size and not just
    // the length of the text.
    char url[WEBGET_URLSIZE];
    strcpy(url, "http://b.example/file");
    EXPECT_EQ(1, WebGet_Redirect(url, (int32_t)sizeof(url)));
    // The second entry of the "beginsWith" list matches and the old URL stays in front of the
    // appended text. The check ends at "?via=", so it does not depend on what becomes of {x}.
    EXPECT_NE(nullptr, strstr(url, "http://b.example/file?via=")) << url;
    strcpy(url, "http://c.example/file");
    EXPECT_EQ(1, WebGet_Redirect(url, (int32_t)sizeof(url)));
    // "replace" stands in for the whole URL and not just for the matched beginning, so "file" is
    // gone.
    EXPECT_STREQ("http://d.example/", url);
    char expanded[WEBGET_URLSIZE];
    ASSERT_EQ(1, WebGet_ExpandUrl("{cdn}/x", expanded, (int32_t)sizeof(expanded)));
    EXPECT_STREQ("http://cdn.example/x", expanded);
}

TEST_F(MacroTaskTest, RedirectWithoutItsArgumentsFails) {
    // The first row lacks "beginsWith", the second has neither "append" nor "replace", and the
    // third has no pairs.
    const char *definitions[] = {
        R"({"run": {"type": "URLRedirect", "append": "?x"}})",
        R"({"run": {"type": "URLRedirect", "beginsWith": "http://a.example/"}})",
        R"({"run": {"type": "URLRedirectMacro"}})",
    };
    for (const char *definition : definitions) {
        TaskRun run({&URLRedirectTaskInterface, &URLRedirectMacroTaskInterface});
        ASSERT_TRUE(run.Run(definition));
        EXPECT_TRUE(run.HasError("Task_Error_MissingArg")) << definition;
    }
    // A task that fails for a missing argument must not leave a half-made rule; the count can be 0
    // because SetUp cleared the table.
    EXPECT_EQ(0, WebGet_RedirectGetCount());
}

TEST_F(MacroTaskTest, AggregateRunsEachObjectOfAListInOrder) {
    TaskRun run({&AggregateTaskInterface, &ProbeTaskInterface});
    // The keys of "content" name tasks of the same workflow, and each object is laid over the
    // definition of its task. T therefore runs twice, with 1 and then 2 in place of its own 0.
    ASSERT_TRUE(run.Run(R"({"run": {"type": "Aggregate",
                                     "content": {"T": [{"x": 1}, {"x": 2}], "U": {"x": 3}}},
                            "T": {"type": "Probe", "x": 0},
                            "U": {"type": "Probe"}})"));
    EXPECT_TRUE(run.Successful());
    // There is no "x=0" entry: T does not run with its plain definition as well.
    EXPECT_EQ((std::vector<std::string>{"x=1 files=", "x=2 files=", "x=3 files="}), ProbeSeen);
}

TEST_F(MacroTaskTest, AggregateTargetMergesIntoTheNamedKey) {
    TaskRun run({&AggregateTaskInterface, &ProbeTaskInterface});
    // Here "content" is a string holding JSON, which is parsed first. With the target "T.files"
    // its members go into that dictionary: "a" is kept, "b" and "c" are added, and x stays 7.
    ASSERT_TRUE(run.Run(R"({"run": {"type": "Aggregate", "target": "T.files",
                                     "content": "{\"b\": 2, \"c\": 3}"},
                            "T": {"type": "Probe", "x": 7, "files": {"a": 1}}})"));
    EXPECT_TRUE(run.Successful());
    EXPECT_EQ((std::vector<std::string>{"x=7 files=a,b,c,"}), ProbeSeen);
}

TEST_F(MacroTaskTest, AggregateContentErrors) {
    // The first text is JSON cut off in the middle. The second is no JSON at all and must be
    // treated as plain text, with its percent signs not read as a format.
    struct Case {
        const char *Definition;
        const char *Error;
    } cases[] = {
        {R"({"run": {"type": "Aggregate", "content": "{\"T\": [1,"}})", "Aggregate_Error_Parse"},
        {R"({"run": {"type": "Aggregate", "content": "%s%s%n"}})", "Aggregate_Error_Parse"},
        {R"({"run": {"type": "Aggregate"}})", "Task_Error_MissingArg"},
    };
    for (const Case &c : cases) {
        TaskRun run({&AggregateTaskInterface, &ProbeTaskInterface});
        ASSERT_TRUE(run.Run(c.Definition)) << c.Definition;
        EXPECT_FALSE(run.Successful()) << c.Definition;
        EXPECT_TRUE(run.HasError(c.Error)) << c.Definition;
    }
    // None of the rows may start a Probe before the error is found.
    EXPECT_TRUE(ProbeSeen.empty());
}

TEST_F(MacroTaskTest, AggregateFetchedDocumentsFollowTheSameRule) {
    StartServers();
    // With the source "outer.T" the parent "outer" is used as the set of actions, so T runs with x
    // = 4.
    Serve("actions.json", R"({"outer": {"T": {"x": 4}}})");
    Serve("tls-leaf.jws", Tokens["py-server"]);
    // An unsigned document from the other host is a parse error, while a token signed with the
    // wrong kind of certificate gives Aggregate_Error_Authenticate; Macro reports its parse error
    // for both.
    struct Case {
        std::string Url;
        const char *Extra;
        const char *Error;  // nullptr: succeeds
        std::vector<std::string> Seen;
    } cases[] = {
        // The source's parent holds the actions.
        {Local.Url("actions.json"), R"(, "source": "outer.T")", nullptr, {"x=4 files="}},
        {Local.Url("actions.json"), R"(, "source": "outer.none")", "Aggregate_Error_Merge", {}},
        {Other.Url("actions.json"),
         R"(, "authenticateJson": false, "source": "outer.T")",
         "Aggregate_Error_Parse",
         {}},
        {Other.Url("tls-leaf.jws"), "", "Aggregate_Error_Authenticate", {}},
        {Local.Url("missing.json"), "", "Aggregate_Error_Request", {}},
    };
    for (const Case &c : cases) {
        // The vector grows with each Probe, so it is emptied for every row to be compared with
        // that row's list alone.
        ProbeSeen.clear();
        TaskRun run({&AggregateTaskInterface, &ProbeTaskInterface});
        ASSERT_TRUE(run.Run(R"({"run": {"type": "Aggregate", "url": ")" + c.Url + "\"" + c.Extra +
                            R"(}, "T": {"type": "Probe"}})"))
            << c.Url;
        EXPECT_EQ(c.Error == nullptr, run.Successful()) << c.Url << c.Extra;
        if (c.Error != nullptr) {
            EXPECT_TRUE(run.HasError(c.Error)) << c.Url << c.Extra;
        }
        // Compared in failing rows too, where the empty list proves that no action of a refused
        // document ran.
        EXPECT_EQ(c.Seen, ProbeSeen) << c.Url << c.Extra;
    }
}

TEST_F(MacroTaskTest, AnalyticsPropertiesTakeExpandedPairsAndTypedValues) {
    ASSERT_EQ(1, Analytics_Create());
    TaskRun run({&MacroTaskInterface, &AnalyticsTaskInterface});
    // Macro runs first and sets m to "mv", so the pair "x-{m}" of the Analytics task can expand to
    // "x-mv".
    ASSERT_TRUE(run.Run(R"({"run": {"type": "Macro", "key": "m", "value": "mv", "success": "a"},
                            "a": {"type": "Analytics", "key": "n", "value": 5,
                                  "keyValuePairs": {"p": "x-{m}"}}})"));
    EXPECT_TRUE(run.Successful());
    Dictionary *properties = nullptr;
    ASSERT_EQ(1, Analytics_GetProperties(&properties));
    char text[64] = "";
    EXPECT_EQ(1, Dictionary_GetString(properties, "p", text, (int32_t)sizeof(text)));
    EXPECT_STREQ("x-mv", text);
    // A number stays a number.
    int32_t type = 0;
    double number = 0;
    // The type is checked besides the value, because a number stored as text might still be
    // readable as 5.0.
    Dictionary_GetType(properties, "n", &type);
    EXPECT_NE(DICTIONARY_TYPE_STRING, type);
    EXPECT_EQ(1, Dictionary_GetFloat64(properties, "n", &number));
    EXPECT_EQ(5.0, number);
    TaskRun missing({&AnalyticsTaskInterface});
    // As with Macro, a value without a key or pairs is a missing argument.
    ASSERT_TRUE(missing.Run(R"({"run": {"type": "Analytics", "value": 1}})"));
    EXPECT_TRUE(missing.HasError("Task_Error_MissingArg"));
    Analytics_Destroy();
}

}  // namespace
