// The analytics service against a python collection sink: batches of 250
// at successive send times, a failed post noticed and resent, options read
// at run time, the script class, secrets hidden before queueing, the queue
// cap, the flush at destruction and its time limit, and the workflow
// application's task and connection-error events.
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/dictionary.h"
#include "core/text.h"
#include "docs/json.h"
#include "runtime/config.h"
#include "runtime/interop.h"
#include "runtime/interopclass.h"
#include "runtime/notification.h"
#include "support/childprocess.h"
#include "support/core_fixture.h"
#include "support/interop_invoke.h"
#include "support/manualclock.h"
#include "support/peerservers.h"
#include "support/taskrun.h"
#include "workflow/analytics.h"
#include "workflow/task.h"
#include "workflow/workflowapp.h"

namespace {

// A parsed JSON text; the root value is its first node.
struct Parsed {
    Dictionary *Document = nullptr;
    Dictionary *Root = nullptr;
    explicit Parsed(const std::string &text) {
        JSON *json = nullptr;
        Dictionary_Create(&Document);
        Json_Create(&json);
        Json_SetDictionary(json, Document);
        if (Json_ParseBuffer(json, text.c_str(), (int32_t)text.size())) {
            DictionaryNode *node = nullptr;
            Dictionary_GetFirstNode(Document, &node);
            if (node != nullptr)
                Dictionary_GetNodeDictionary(Document, node, &Root);
        }
        Json_Delete(&json);
    }
    ~Parsed() { Dictionary_Delete(&Document); }
    std::string Text(const char *path) {
        Dictionary *owner = nullptr;
        DictionaryNode *node = nullptr;
        if (Root == nullptr || !Dictionary_FindNodeByPath(Root, path, &owner, &node))
            return "<absent>";
        const char *text = nullptr;
        int32_t length = 0;
        Dictionary_GetNodeValue(owner, node, &text, &length);
        return std::string(text != nullptr ? text : "", (size_t)length);
    }
    int32_t Count(const char *path) {
        Dictionary *owner = nullptr, *child = nullptr;
        DictionaryNode *node = nullptr;
        int32_t count = -1;
        if (Root != nullptr && Dictionary_FindNodeByPath(Root, path, &owner, &node) &&
            Dictionary_GetNodeDictionary(owner, node, &child) && child != nullptr)
            Dictionary_GetCount(child, &count);
        return count;
    }
};

std::string ToJson(Dictionary *dictionary) {
    Dictionary *wrap = nullptr;
    Dictionary_Create(&wrap);
    Dictionary *child = nullptr;
    Dictionary_AddDictionary(wrap, nullptr, &child, nullptr);
    Dictionary_Copy(child, dictionary, nullptr, nullptr);
    JSON *json = nullptr;
    Json_Create(&json);
    Json_SetDictionary(json, wrap);
    static char buffer[1 << 16];
    int32_t length = 0;
    Json_WriteBuffer(json, buffer, sizeof(buffer), &length);
    Json_Delete(&json);
    Dictionary_Delete(&wrap);
    return std::string(buffer, (size_t)length);
}

// One request the sink logged.
struct Post {
    std::string Line;
    std::string Key;
    std::string ContentType;
    std::string Method;
    std::string Body;
};

// The python sink, on a free port, logging every request.
struct Sink {
    ChildProcess Child;
    std::string LogPath;
    int Port = 0;
    bool Start(const std::string &dir, const std::vector<std::string> &options = {}) {
        LogPath = dir + "/sink.log";
        CoreTest_WriteFile(LogPath, "");
        std::vector<std::string> argv = {"python3",
                                         HOST_SOURCE_DIR "/tools/peers/analytics_sink.py", LogPath};
        for (const std::string &option : options) argv.push_back(option);
        if (!Child.Start(argv))
            return false;
        Port = atoi(Child.ReadLine().c_str());
        return Port > 0;
    }
    ~Sink() { PeerServers_Stop(Child); }
    std::string Url() const { return "http://127.0.0.1:" + std::to_string(Port) + "/track/"; }
    std::vector<Post> Posts() {
        std::vector<Post> posts;
        for (const std::string &line : PeerServers_LogLines(LogPath)) {
            Parsed parsed(line);
            posts.push_back({line, parsed.Text("headers.X-Api-Key"),
                             parsed.Text("headers.Content-Type"), parsed.Text("method"),
                             parsed.Text("body")});
        }
        return posts;
    }
};

const ConfigDefault AnalyticsDefaults[] = {
    {CONFIG_TYPE_STRING, "Analytics.Endpoint", "", 0, 0},
    {CONFIG_TYPE_STRING, "Analytics.Key", "", 0, 0},
    {CONFIG_TYPE_NUMBER, "Analytics.SendInterval", nullptr, 0, 300},
};

class AnalyticsTest : public CoreTest {
   protected:
    AnalyticsTest() : CoreTest(0, "webget") {}
    virtual bool ManualTime() { return true; }
    void SetUp() override {
        if (ManualTime()) {
            ASSERT_EQ(1, ManualClock_Start(5000));
        }
        CoreTest::SetUp();
        Dir = CoreTest_TempDir("analytics");
        LogPath = Dir + "/host.developer.log";
        Debug_SetFlags(LogPath.c_str(), DEBUG_FILE);
        ASSERT_EQ(1, Config_Create(&Options));
        Config_LoadDefaults(Options, AnalyticsDefaults,
                            (int32_t)(sizeof(AnalyticsDefaults) / sizeof(AnalyticsDefaults[0])));
        ASSERT_EQ(1, Analytics_Create());
    }
    void TearDown() override {
        Analytics_Destroy();
        EXPECT_EQ(nullptr, GlobalAnalytics);
        Config_Delete(&Options);
        NotificationCenter_Process();
        Debug_SetFlags(nullptr, 0);
        CoreTest::TearDown();
    }
    void Configure(const std::string &url, const char *key, const char *interval) {
        Config_SetOption(Options, "Analytics.Endpoint", "%s", url.c_str());
        Config_SetOption(Options, "Analytics.Key", "%s", key);
        Config_SetOption(Options, "Analytics.SendInterval", "%s", interval);
        ASSERT_EQ(1, Analytics_SetConfig(Options));
    }
    static int Send(const std::string &name, const std::string &json = "{}") {
        return Analytics_SendEventJSON(name.c_str(), json.c_str());
    }
    static int32_t Queued() {
        int32_t count = -1;
        Analytics_GetQueuedCount(&count);
        return count;
    }
    // One tick after the clock moved on, then ticks until the post it
    // queued (if any) has ended.
    static void Tick(uint32_t milliseconds) {
        ManualClock_Advance(milliseconds);
        Analytics_Process();
        for (int i = 0; i < 20000 && Analytics_IsPostRunning(); i++) {
            Analytics_Process();
            usleep(500);
        }
        ASSERT_EQ(0, Analytics_IsPostRunning());
    }
    std::string Log() { return CoreTest_ReadFile(LogPath); }
    std::string Dir;
    std::string LogPath;
    Config *Options = nullptr;
};

// The names of a posted batch's events, in order.
std::vector<std::string> EventNames(const std::string &body) {
    std::vector<std::string> names;
    Parsed parsed("{\"list\":" + body + "}");
    int32_t count = parsed.Count("list");
    for (int32_t i = 0; i < count; i++)
        names.push_back(parsed.Text(("list[" + std::to_string(i) + "].event").c_str()));
    return names;
}

TEST_F(AnalyticsTest, PostsBatchesOf250AtSuccessiveSendTimes) {
    Sink sink;
    ASSERT_TRUE(sink.Start(Dir));
    Configure(sink.Url(), "k-123", "1");
    for (int i = 0; i < 600; i++) ASSERT_EQ(1, Send("e" + std::to_string(i), "{\"n\":1}"));
    EXPECT_EQ(600, Queued());

    Tick(999);  // the first send time is one interval after configuring
    EXPECT_EQ(0u, sink.Posts().size());
    std::vector<size_t> sizes;
    std::vector<std::string> names;
    for (int round = 0; round < 4; round++) {
        Tick(1000);
        std::vector<Post> posts = sink.Posts();
        ASSERT_EQ((size_t)std::min(round + 1, 3), posts.size()) << "round " << round;
        if (round == 3)
            break;
        const Post &post = posts.back();
        EXPECT_EQ("POST", post.Method);
        EXPECT_EQ("k-123", post.Key);
        EXPECT_EQ("application/json", post.ContentType);
        std::vector<std::string> batch = EventNames(post.Body);
        sizes.push_back(batch.size());
        names.insert(names.end(), batch.begin(), batch.end());
    }
    EXPECT_EQ((std::vector<size_t>{250, 250, 100}), sizes);
    ASSERT_EQ(600u, names.size());
    for (int i = 0; i < 600; i++) EXPECT_EQ("e" + std::to_string(i), names[(size_t)i]);
    EXPECT_EQ(0, Queued());

    Parsed first("{\"list\":" + sink.Posts()[0].Body + "}");
    EXPECT_EQ(32u, first.Text("list[0].session").size());
    EXPECT_EQ(40u, first.Text("list[0].machine").size());  // a SHA-1 digest text
    EXPECT_EQ("1", first.Text("list[0].n"));
}

TEST_F(AnalyticsTest, AFailedPostIsNoticedThenResentWhole) {
    Sink sink;
    ASSERT_TRUE(sink.Start(Dir, {"--answers", "500"}));
    Configure(sink.Url(), "k", "1");
    for (int i = 0; i < 260; i++) ASSERT_EQ(1, Send("e" + std::to_string(i)));
    Tick(1000);
    ASSERT_EQ(1u, sink.Posts().size());
    Tick(1000);  // notices the 500: posts nothing
    EXPECT_EQ(1u, sink.Posts().size());
    EXPECT_EQ(260, Queued());
    Tick(1000);
    std::vector<Post> posts = sink.Posts();
    ASSERT_EQ(2u, posts.size());
    EXPECT_EQ(posts[0].Body, posts[1].Body);
    EXPECT_EQ(250u, EventNames(posts[1].Body).size());
    Tick(1000);
    Tick(1000);
    posts = sink.Posts();
    ASSERT_EQ(3u, posts.size());
    EXPECT_EQ((std::vector<std::string>{"e250", "e251", "e252", "e253", "e254", "e255", "e256",
                                        "e257", "e258", "e259"}),
              EventNames(posts[2].Body));
    EXPECT_EQ(0, Queued());
    EXPECT_NE(std::string::npos, Log().find("Analytics post failed (500"));
}

TEST_F(AnalyticsTest, OptionsAreReadWhenTheyChange) {
    Sink sink;
    ASSERT_TRUE(sink.Start(Dir));
    Configure(sink.Url(), "", "1");
    EXPECT_EQ(0, Analytics_IsConfigured());
    EXPECT_EQ(0, Send("early"));  // no key: dropped, not kept for later
    Config_SetOption(Options, "analytics.key", "%s", "later");
    EXPECT_EQ(1, Analytics_IsConfigured());
    EXPECT_EQ(0, Queued());
    EXPECT_EQ(1, Send("late"));
    Config_SetOption(Options, "ANALYTICS.SENDINTERVAL", "%s", "5");  // now + 5 s
    Tick(4000);
    EXPECT_EQ(0u, sink.Posts().size());
    Tick(1000);
    std::vector<Post> posts = sink.Posts();
    ASSERT_EQ(1u, posts.size());
    EXPECT_EQ("later", posts[0].Key);
    EXPECT_EQ((std::vector<std::string>{"late"}), EventNames(posts[0].Body));
    // A key holding a line break would inject headers: refused.
    Config_SetOption(Options, "Analytics.Key", "%s", "a\r\nX-Injected: 1");
    EXPECT_EQ(0, Analytics_IsConfigured());
}

TEST_F(AnalyticsTest, ScriptClassSendsEvents) {
    // A built-in class, right after the notification center's.
    int32_t center = -1, analytics = -1;
    for (int32_t i = 0, core = 0; i < Interop_GetClassCount(); i++) {
        const InteropClass *record = Interop_GetClass(i);
        if (record->Library != INTEROP_CLASSLIBRARY_CORE)
            continue;
        if (strcmp(record->Name, "ORB.NotificationCenter") == 0)
            center = core;
        if (strcmp(record->Name, "ORB.Analytics") == 0)
            analytics = core;
        core++;
    }
    ASSERT_GE(center, 0);
    EXPECT_EQ(center + 1, analytics);

    Sink sink;
    ASSERT_TRUE(sink.Start(Dir));
    char id[INTEROP_INSTANCEIDSIZE] = "";
    ASSERT_EQ(1, Interop_AddHostLibraries());
    ASSERT_EQ(1, Interop_NewInstance("ORB.Analytics", id, 0, nullptr, nullptr));
    struct Case {
        const char *key;
        const char *json;
        const char *reply;
        int32_t queued;
    };
    static const Case cases[] = {
        // An empty key: false, nothing kept.
        {"", "{\"method\":\"sendEvent\",\"eventName\":\"E\",\"info\":\"{}\"}",
         "{\"returnValue\":false}", 0},
        {"k", "{\"method\":\"sendEvent\",\"eventName\":\"E\",\"info\":\"{\\\"a\\\":1}\"}",
         "{\"returnValue\":true}", 1},
        {"k", "{\"method\":\"sendEvent\",\"eventName\":\"E\",\"info\":\"not json\"}",
         "{\"returnValue\":false}", 1},
        {"k", "{\"method\":\"sendEvent\",\"eventName\":\"E\",\"info\":\"[1]\"}",
         "{\"returnValue\":false}", 1},
        {"k", "{\"method\":\"sendEvent\",\"eventName\":\"E\"}", "{\"returnValue\":false}", 1},
    };
    for (const Case &c : cases) {
        Configure(sink.Url(), c.key, "1");
        int ok = 0;
        EXPECT_EQ(c.reply, InteropTest_Invoke(id, c.json, &ok)) << c.json;
        EXPECT_EQ(c.queued, Queued()) << c.json;
    }
    Tick(1000);
    std::vector<Post> posts = sink.Posts();
    ASSERT_EQ(1u, posts.size());
    Parsed batch("{\"list\":" + posts[0].Body + "}");
    EXPECT_EQ("E", batch.Text("list[0].event"));
    EXPECT_EQ("1", batch.Text("list[0].a"));
    Interop_ReleaseInstance(id);
}

// The task's own "analytics" object moves to the top, joined by the global
// properties, macros expanded.
TEST_F(AnalyticsTest, AnalyticsObjectsMoveToTheTopExpanded) {
    Sink sink;
    ASSERT_TRUE(sink.Start(Dir));
    Configure(sink.Url(), "k", "1");
    Dictionary *properties = nullptr;
    ASSERT_EQ(1, Analytics_GetProperties(&properties));
    Dictionary_SetString(properties, "global", "%s", "{Lower:GLOBAL}");
    ASSERT_EQ(1,
              Send("T", "{\"arguments\":{\"x\":1,\"analytics\":{\"campaign\":\"{Upper:abc}\"}}}"));
    Tick(1000);
    std::vector<Post> posts = sink.Posts();
    ASSERT_EQ(1u, posts.size());
    Parsed batch("{\"list\":" + posts[0].Body + "}");
    EXPECT_EQ("ABC", batch.Text("list[0].analytics.campaign"));
    EXPECT_EQ("global", batch.Text("list[0].analytics.global"));
    EXPECT_EQ("<absent>", batch.Text("list[0].arguments.analytics"));
    EXPECT_EQ("1", batch.Text("list[0].arguments.x"));
}

// Events leave the machine: credentials in them are replaced first.
TEST_F(AnalyticsTest, SecretsAreHiddenBeforeQueueing) {
    struct Case {
        const char *in;
        const char *out;
    };
    static const Case cases[] = {
        {"{\"password\":\"p\",\"Proxy.Password\":\"q\",\"name\":\"n\"}",
         "{\"password\":\"(hidden)\",\"Proxy.Password\":\"(hidden)\",\"name\":\"n\"}"},
        {"{\"authorization\":\"Bearer s\",\"SessionToken\":\"t\",\"clientSecret\":\"c\","
         "\"Cookie\":\"a=b\",\"apiKey\":5}",
         "{\"authorization\":\"(hidden)\",\"SessionToken\":\"(hidden)\",\"clientSecret\":"
         "\"(hidden)\",\"Cookie\":\"(hidden)\",\"apiKey\":\"(hidden)\"}"},
        // Registry and property names, not credentials.
        {"{\"key\":\"HKCU\\\\Software\",\"keys\":[\"a\",\"b\"]}",
         "{\"key\":\"HKCU\\\\Software\",\"keys\":[\"a\",\"b\"]}"},
        {"{\"headers\":{\"Accept\":\"*/*\",\"X-Custom\":\"v\"}}",
         "{\"headers\":{\"Accept\":\"(hidden)\",\"X-Custom\":\"(hidden)\"}}"},
        {"{\"url\":\"https://user:pw@example.com/a@b\",\"plain\":\"http://example.com/x@y\"}",
         "{\"url\":\"https://(hidden)@example.com/a@b\",\"plain\":\"http://example.com/x@y\"}"},
        {"{\"cmd\":\"get ftp://u@h/f and https://a:b@c:8/\"}",
         "{\"cmd\":\"get ftp://(hidden)@h/f and https://(hidden)@c:8/\"}"},
        {"{\"a\":{\"b\":[{\"token\":{\"inner\":\"x\"}},\"s\"]}}",
         "{\"a\":{\"b\":[{\"token\":{\"inner\":\"(hidden)\"}},\"s\"]}}"},
    };
    for (const Case &c : cases) {
        Parsed parsed(c.in);
        ASSERT_NE(nullptr, parsed.Root) << c.in;
        ASSERT_EQ(1, Analytics_HideSecrets(parsed.Root));
        EXPECT_EQ(c.out, ToJson(parsed.Root)) << c.in;
    }

    // And on the way out, through the queue.
    Sink sink;
    ASSERT_TRUE(sink.Start(Dir));
    Configure(sink.Url(), "k", "1");
    ASSERT_EQ(1, Send("Download",
                      "{\"arguments\":{\"url\":\"https://me:s3cret@h/f\","
                      "\"headers\":{\"Authorization\":\"Bearer s3cret\"}},"
                      "\"status\":{\"headers\":{\"Authorization\":\"Bearer s3cret\"}}}"));
    Tick(1000);
    std::vector<Post> posts = sink.Posts();
    ASSERT_EQ(1u, posts.size());
    EXPECT_EQ(std::string::npos, posts[0].Body.find("s3cret")) << posts[0].Body;
    EXPECT_NE(std::string::npos, posts[0].Body.find("https://(hidden)@h/f"));
}

// While the end point fails the queue keeps the newest 10,000.
TEST_F(AnalyticsTest, TheQueueKeepsTheNewestTenThousand) {
    const int dead = PeerServers_FreePort();
    Configure("http://127.0.0.1:" + std::to_string(dead) + "/track/", "k", "1");
    for (int i = 0; i < 300; i++) ASSERT_EQ(1, Send("e" + std::to_string(i)));
    Tick(1000);  // fails: nothing listens
    for (int i = 300; i < 20000; i++) ASSERT_EQ(1, Send("e" + std::to_string(i)));
    EXPECT_EQ(ANALYTICS_MAXEVENTS, Queued());
    Tick(1000);
    EXPECT_NE(std::string::npos, Log().find("dropped 10000 oldest events")) << Log();

    // The survivors are the newest, in order.
    Sink sink;
    ASSERT_TRUE(sink.Start(Dir));
    Config_SetOption(Options, "Analytics.Endpoint", "%s", sink.Url().c_str());
    Tick(1000);
    std::vector<Post> posts = sink.Posts();
    ASSERT_EQ(1u, posts.size());
    std::vector<std::string> names = EventNames(posts[0].Body);
    ASSERT_EQ(250u, names.size());
    EXPECT_EQ("e10000", names.front());
    EXPECT_EQ("e10249", names.back());
}

TEST_F(AnalyticsTest, DestructionFlushesTheQueue) {
    Sink sink;
    ASSERT_TRUE(sink.Start(Dir));
    Configure(sink.Url(), "k", "300");
    for (int i = 0; i < 600; i++) ASSERT_EQ(1, Send("e" + std::to_string(i)));
    ASSERT_EQ(1, Analytics_Destroy());
    std::vector<Post> posts = sink.Posts();
    ASSERT_EQ(3u, posts.size());
    EXPECT_EQ(100u, EventNames(posts[2].Body).size());
    EXPECT_EQ(std::string::npos, Log().find("Failed to send analytics events"));
}

TEST_F(AnalyticsTest, EventsLeftAtExitAreReported) {
    Configure("http://127.0.0.1:" + std::to_string(PeerServers_FreePort()) + "/", "k", "300");
    for (int i = 0; i < 3; i++) ASSERT_EQ(1, Send("e"));
    ASSERT_EQ(1, Analytics_Destroy());
    EXPECT_NE(std::string::npos, Log().find("Failed to send analytics events (3)\n"));
}

// On the real clock: a slow collector must not hold the exit beyond the
// flush's time limit. Forty posts of two seconds each would take 80 s.
class AnalyticsRealClockTest : public AnalyticsTest {
   protected:
    bool ManualTime() override { return false; }
};

TEST_F(AnalyticsRealClockTest, TheFlushEndsAtItsTimeLimit) {
    Sink sink;
    ASSERT_TRUE(sink.Start(Dir, {"--delay", "2"}));
    Configure(sink.Url(), "k", "300");
    for (int i = 0; i < 10000; i++) ASSERT_EQ(1, Send("e"));
    ASSERT_EQ(1, Analytics_Destroy());
    size_t posts = sink.Posts().size();
    EXPECT_GE(posts, 3u);
    EXPECT_LE(posts, 10u);
    EXPECT_NE(std::string::npos, Log().find("Failed to send analytics events (")) << Log();
}

// ---------------------------------------------------------------------------
// The workflow application's events

// A task that reports the header it was given in its status.
#define HEADERTASK_MAGIC 0x68647274u

typedef struct HeaderTask {
    ClassHeader Class;
    Task *Owner;
} HeaderTask;

int HeaderTask_OnStart(void *context, const char *, const char *, const char *, Dictionary *) {
    HeaderTask *handler = (HeaderTask *)context;
    Dictionary *status = nullptr, *headers = nullptr;
    Task_GetStatus(handler->Owner, &status);
    Dictionary_SetDictionary(status, "headers", nullptr, &headers);
    Dictionary_SetString(headers, "Authorization", "%s", "Bearer s3cret");
    Task_SetStatusString(handler->Owner, "url", "https://me:s3cret@example.com/f");
    return Task_Complete(handler->Owner, nullptr);
}

int HeaderTask_Destroy(HeaderTask **handle) {
    CLASS_CHECK_HANDLE(handle, HEADERTASK_MAGIC);
    NotificationCenter_RemoveInstanceObserver(
        "Task", "Start", Class_ConvertToInstanceId((*handle)->Owner), *handle, HeaderTask_OnStart);
    return Class_End(handle, (int32_t)sizeof(HeaderTask), MEMORY_HEAP, __FILE__, __LINE__);
}

int HeaderTask_Create(void **instance, Task *task) {
    HeaderTask *handler =
        (HeaderTask *)Memory_Alloc(sizeof(HeaderTask), MEMORY_HEAP, __FILE__, __LINE__);
    handler->Class.Magic = HEADERTASK_MAGIC;
    handler->Owner = task;
    Class_Retain(handler);
    Class_GenerateInstanceId(handler);
    Class_TrackInstance(handler, handler->Class.InstanceId);
    Class_SetDeleteFunction(handler, (ClassDeleteFunction)HeaderTask_Destroy);
    NotificationCenter_AddInstanceObserver("Task", "Start", Class_ConvertToInstanceId(task),
                                           handler, HeaderTask_OnStart);
    *instance = handler;
    return 1;
}

const TaskInterface HeaderTaskInterface = {"Fetch", HeaderTask_Create, Class_RetainCallback,
                                           Class_ReleaseCallback};

class AnalyticsAppTest : public CoreTest {
   protected:
    AnalyticsAppTest() : CoreTest(0, "webget") {}
    void SetUp() override {
        ASSERT_EQ(1, ManualClock_Start(5000));
        CoreTest::SetUp();
        Dir = CoreTest_TempDir("analyticsapp");
        ASSERT_TRUE(Collector.Start(Dir));
        ASSERT_EQ(1, WorkflowApp_Create("host"));
        Config *config = nullptr;
        ASSERT_EQ(1, WorkflowApp_GetConfig(&config));
        Config_SetOption(config, "Analytics.Endpoint", "%s", Collector.Url().c_str());
        Config_SetOption(config, "Analytics.Key", "%s", "k");
        Config_SetOption(config, "Analytics.SendInterval", "%s", "1");
    }
    void TearDown() override {
        WorkflowApp_Destroy();
        EXPECT_EQ(nullptr, GlobalAnalytics);
        NotificationCenter_Process();
        CoreTest::TearDown();
    }
    // Steps of the application until the post has ended.
    void PostAndWait() {
        ManualClock_Advance(1000);
        WorkflowApp_Process();
        for (int i = 0; i < 20000 && Analytics_IsPostRunning(); i++) {
            WorkflowApp_Process();
            usleep(500);
        }
    }
    std::string Dir;
    Sink Collector;
};

TEST_F(AnalyticsAppTest, CompletedTasksAreReportedWithoutTheirSecrets) {
    {
        TaskRun run({&HeaderTaskInterface});
        ASSERT_TRUE(
            run.Run("{\"run\":{\"type\":\"Fetch\",\"target\":\"{Lower:AB}\","
                    "\"headers\":{\"Authorization\":\"Bearer s3cret\"}}}"));
    }
    PostAndWait();
    std::vector<Post> posts = Collector.Posts();
    ASSERT_EQ(1u, posts.size());
    Parsed batch("{\"list\":" + posts[0].Body + "}");
    EXPECT_EQ("Fetch", batch.Text("list[0].event"));
    EXPECT_EQ("run", batch.Text("list[0].taskName"));
    EXPECT_EQ("false", batch.Text("list[0].cancelled"));
    EXPECT_NE("<absent>", batch.Text("list[0].elapsedTime"));
    EXPECT_EQ("ab", batch.Text("list[0].arguments.target"));  // expanded
    EXPECT_EQ("(hidden)", batch.Text("list[0].arguments.headers.Authorization"));
    EXPECT_EQ("(hidden)", batch.Text("list[0].status.headers.Authorization"));
    EXPECT_EQ("https://(hidden)@example.com/f", batch.Text("list[0].status.url"));
    EXPECT_EQ(std::string::npos, posts[0].Body.find("s3cret")) << posts[0].Body;
}

TEST_F(AnalyticsAppTest, ConnectionErrorsAreReportedOncePerServer) {
    static const char *const infos[] = {
        "{\"reportError\":true,\"remoteIp\":\"10.1.2.3\",\"remotePort\":443,\"errorCode\":952}",
        "{\"reportError\":true,\"remoteIp\":\"10.1.2.3\",\"remotePort\":443,\"errorCode\":953}",
        "{\"reportError\":true,\"remoteIp\":\"10.1.2.4\",\"remotePort\":443,\"isRemote\":true}",
        "{\"reportError\":false,\"remoteIp\":\"10.1.2.5\",\"remotePort\":443}",
        "{\"reportError\":true,\"remoteIp\":\"10.1.2.6\",\"remotePort\":\"443\"}",
        "{\"reportError\":true,\"remoteIp\":\"10.1.2.3\",\"remotePort\":80}",
    };
    for (const char *info : infos)
        ASSERT_EQ(1, NotificationCenter_FireWithJSONString("WebGetConnection", "Error", "c", info));
    int32_t queued = 0;
    Analytics_GetQueuedCount(&queued);
    EXPECT_EQ(2, queued);
    PostAndWait();
    std::vector<Post> posts = Collector.Posts();
    ASSERT_EQ(1u, posts.size());
    Parsed batch("{\"list\":" + posts[0].Body + "}");
    EXPECT_EQ("WebGetError", batch.Text("list[0].event"));
    EXPECT_EQ("952", batch.Text("list[0].errorCode"));
    EXPECT_EQ("80", batch.Text("list[1].remotePort"));
    // The posts count under the application's remote limiter.
    Dictionary *statistics = nullptr;
    Dictionary_Create(&statistics);
    WorkflowApp_GetBandwidthStatistics(statistics);
    int64_t written = 0;
    Dictionary_GetInt64(statistics, "remoteWriteBytes", &written);
    EXPECT_GT(written, (int64_t)posts[0].Body.size());
    Dictionary_Delete(&statistics);
}

}  // namespace
