// The workflow application: its defaults, app.json loading (macros, expanded
// texts, the lock folder), statistics only on change, the shutdown
// coordinator, bandwidth limits, the option tree as JSON and options that
// reach loaded plug-ins.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "core/dictionary.h"
#include "core/meterrw.h"
#include "core/text.h"
#include "docs/json.h"
#include "net/webget.h"
#include "platform/path.h"
#include "platform/platform.h"
#include "platform/registry.h"
#include "runtime/config.h"
#include "runtime/interop.h"
#include "runtime/notification.h"
#include "security/auth.h"
#include "security/tls1.h"
#include "support/core_fixture.h"
#include "support/fake_workflow.h"
#include "support/manualclock.h"
#include "workflow/task.h"
#include "workflow/workflow.h"
#include "workflow/workflowapp.h"

// What the test plug-in reports.
static std::mutex RecordLock;
// Entries stay in the order of the calls and are touched only under RecordLock; TakeRecords
// empties the list, so one test does not read what another left.
static std::vector<std::string> Records;

// C linkage and default visibility keep this symbol findable by its plain name, so a library
// loaded at run time can bind to it. The text is copied into a std::string, so the caller may
// reuse its buffer afterwards; event must not be null.
extern "C" __attribute__((visibility("default"))) void InteropTestHost_Record(const char *event) {
    std::lock_guard<std::mutex> guard(RecordLock);
    Records.push_back(event);
}

namespace {

// Swapping with an empty vector under the lock hands over the records and clears the list in one
// step, so a record added by another thread lands either in this batch or in the next and is not
// lost between.
std::vector<std::string> TakeRecords() {
    std::lock_guard<std::mutex> guard(RecordLock);
    std::vector<std::string> taken;
    taken.swap(Records);
    return taken;
}

// One notification as an observer saw it.
struct Seen {
    std::string Name;
    std::string Sender;
    // A notification without info leaves Force at 0 and ExitCode at -1, which keeps "no exit code
    // given" apart from an exit code of 0.
    int32_t Force;
    int32_t ExitCode;
};

// The context is the fixture's SeenList. Name and sender are copied because the entry is read long
// after the notification has gone by, and a null sender is stored as an empty string.
int RecordNotification(void *context, const char *, const char *name, const char *sender,
                       Dictionary *info) {
    Seen seen{name, sender != nullptr ? sender : "", 0, -1};
    if (info != nullptr) {
        Dictionary_GetBoolean(info, "force", &seen.Force);
        Dictionary_GetInt32(info, "exitCode", &seen.ExitCode);
    }
    ((std::vector<Seen> *)context)->push_back(seen);
    return 1;
}

class WorkflowAppTest : public CoreTest {
   protected:
    // upTo is handed to CoreTest and is the one thing a derived fixture changes to have more of
    // the runtime started; see WorkflowAppListTest.
    explicit WorkflowAppTest(const char *upTo = "interop") : CoreTest(0, upTo) {}
    // The order matters: the clock is under manual control before anything can read it, and the
    // log file is set before the application is created so that its messages land there. Records
    // made while starting up are dropped at the end.
    void SetUp() override {
        ASSERT_EQ(1, ManualClock_Start(5000));
        CoreTest::SetUp();
        Dir = CoreTest_TempDir("workflowapp");
        LogPath = Dir + "/host.developer.log";
        Debug_SetFlags(LogPath.c_str(), DEBUG_FILE);
        ASSERT_EQ(1, WorkflowApp_Create(CommandLine()));
        TakeRecords();
    }
    // Observers go first, with the same context and callback they were added with, so that nothing
    // queued while the application is destroyed is written to SeenList. What is still queued is
    // then processed. The exit code returns to 0 because it outlives the application and the next
    // test would start with it.
    void TearDown() override {
        for (const char *name : Observed)
            NotificationCenter_RemoveObserver("WorkflowApp", name, &SeenList, RecordNotification);
        WorkflowApp_Destroy();
        EXPECT_EQ(nullptr, GlobalWorkflowApp);
        NotificationCenter_Process();
        Core_SetExitCode(0);
        Debug_SetFlags(nullptr, 0);
        CoreTest::TearDown();
    }
    // SetUp calls this after construction, so an override in a derived fixture takes effect; a
    // call from the constructor would not reach it.
    virtual const char *CommandLine() { return "host --debugfile"; }
    // Observed keeps the bare pointer for TearDown, so name must outlive the test, as a string
    // literal does.
    void Observe(const char *name) {
        NotificationCenter_AddObserver("WorkflowApp", name, &SeenList, RecordNotification);
        Observed.push_back(name);
    }
    // The parser fills document, which then goes to the application as a parsed app.json would. A
    // failed ASSERT leaves only this helper and not the calling test, so a test that needs a good
    // load has to check the outcome itself.
    void Load(const std::string &text) {
        Dictionary *document = nullptr;
        JSON *json = nullptr;
        Dictionary_Create(&document);
        Json_Create(&json);
        Json_SetDictionary(json, document);
        ASSERT_EQ(1, Json_ParseBuffer(json, text.c_str(), (int32_t)text.size())) << text;
        EXPECT_EQ(1, WorkflowApp_LoadConfig(document));
        Json_Delete(&json);
        Dictionary_Delete(&document);
    }
    // An option that cannot be read gives "(none)", which a comparison can tell from an option
    // whose value is empty.
    std::string Option(const char *name) {
        char value[8192];
        if (!WorkflowApp_GetConfigString(name, nullptr, value, sizeof(value)))
            return "(none)";
        return value;
    }
    std::string Expand(const char *text) {
        char out[8192];
        EXPECT_EQ(1, WorkflowApp_ExpandString(text, out, sizeof(out))) << text;
        return out;
    }
    // One main-tick step after the clock moved on.
    void Step(uint32_t milliseconds) {
        // The clock moves before the tick, so the tick already sees the new time. Step(0) runs a
        // tick with the time unchanged.
        ManualClock_Advance(milliseconds);
        WorkflowApp_Process();
    }
    void FireJson(const char *type, const char *name, const char *sender, const char *json) {
        ASSERT_EQ(1, NotificationCenter_FireWithJSONString(type, name, sender, json));
    }
    // Each match adds 1. The force argument separates a plain shutdown request (0) from a forced
    // one (1), which share the same name.
    size_t CountSeen(const char *name, int32_t force) {
        size_t count = 0;
        for (const Seen &seen : SeenList) count += seen.Name == name && seen.Force == force;
        return count;
    }
    std::string Log() { return CoreTest_ReadFile(LogPath); }
    std::string Dir;
    std::string LogPath;
    // In order of arrival, so back() is the latest notification. The observers hold this member's
    // address until TearDown removes them.
    std::vector<Seen> SeenList;
    std::vector<const char *> Observed;
};

// ---------------------------------------------------------------------------
// Defaults, macros and expanded texts

TEST_F(WorkflowAppTest, RegistersTheDefaultsTable) {
    struct Row {
        const char *Name;
        const char *Text;
    };
    // No configuration has been loaded at this point, so the texts are expected raw, with macros
    // such as {PathSlash} still in place.
    static const Row rows[] = {
        {"LocalStorage", "{UserAppData}Quorvane{PathSlash}"},
        {"RequiresElevated", "0"},
        {"Alias.LimitSize", "33554432"},
        {"Analytics.Endpoint", "https://analytics.invalid/track/"},
        {"Analytics.Key", ""},
        {"Analytics.SendInterval", "300"},
        {"Catalog.LimitSize", "33554432"},
        {"Metafile.LimitSize", "33554432"},
        {"Storage.Requests", "2"},
        {"Storage.DeltaExtension", ".brevodelta"},
        {"Storage.PieceExtension", ".brevopiece"},
        {"Storage.PartialExtension", ".brevopartial"},
        {"Storage.LockDirectory", "{ModuleDirectory}_lock{PathSlash}"},
        {"Storage.CacheSize", "67108864"},
        {"Storage.SelfUpdate", "0"},
        {"Storage.SystemBuffer", "0"},
        {"Storage.HttpPipeline", "1"},
        {"Storage.HttpPersistent", "1"},
        {"TLS1.Cipher", "aes256-sha256,aes256-sha,aes128-sha256,aes128-sha"},
        {"TLS1.VersionMin", "1.0"},
        {"TLS1.VersionMax", "1.2"},
    };
    Config *config = nullptr;
    ASSERT_EQ(1, WorkflowApp_GetConfig(&config));
    int32_t count = 0;
    ConfigOption *option = nullptr;
    // The walk passes the same variable as the current and the next option and ends when it
    // becomes null. Counting the options catches a default that was added without a row here; the
    // loop over the rows catches one that was changed or dropped.
    for (Config_GetFirstOption(config, &option); option != nullptr;
         Config_GetNextOption(config, option, &option))
        count++;
    EXPECT_EQ(21, count);
    for (const Row &row : rows) EXPECT_EQ(row.Text, Option(row.Name)) << row.Name;
    int32_t flag = 0;
    EXPECT_EQ(1, Config_GetBoolean(config, "Storage.HttpPipeline", &flag));
    EXPECT_EQ(1, flag);
    EXPECT_EQ(1, Config_GetBoolean(config, "RequiresElevated", &flag));
    EXPECT_EQ(0, flag);
    char text[16];
    // With a fallback the call succeeds and copies it; with a null fallback the same unknown name
    // returns 0.
    EXPECT_EQ(1, WorkflowApp_GetConfigString("NoSuchOption", "fallback", text, sizeof(text)));
    EXPECT_STREQ("fallback", text);
    EXPECT_EQ(0, WorkflowApp_GetConfigString("NoSuchOption", nullptr, text, sizeof(text)));
}

TEST_F(WorkflowAppTest, AppJsonMacrosExpandAndAppVersionIsBuiltIn) {
    // Three kinds of value: plain text, character entities that must come out as UTF-8 (&#233;
    // becomes the bytes c3 a9), and a macro that refers to another, so {Nested} gives <{P}> and
    // then <v>. A name nobody defined stays in the text with its braces.
    Load("{\"Macros\":{\"P\":\"v\",\"Accent\":\"&#233;t&#233;\",\"Nested\":\"<{P}>\"}}");
    EXPECT_EQ("avb", Expand("a{P}b"));
    EXPECT_EQ("avb", Expand("a{p}b"));  // names ignore ASCII case
    EXPECT_EQ("\xc3\xa9t\xc3\xa9", Expand("{Accent}"));
    EXPECT_EQ("<v>", Expand("{Nested}"));
    EXPECT_EQ("5.1.9.54", Expand("{AppVersion}"));
    EXPECT_EQ("5.1.9.54", Expand("{appversion}"));
    EXPECT_EQ("{Unknown}", Expand("{Unknown}"));
    // The version text has eight characters and needs nine bytes with its terminator: it fits in
    // this buffer, but not in the 4 bytes allowed further down.
    char value[64];
    EXPECT_EQ(1, WorkflowApp_ResolveMacro(nullptr, "P", value, sizeof(value)));
    EXPECT_STREQ("v", value);
    EXPECT_EQ(0, WorkflowApp_ResolveMacro(nullptr, "Missing", value, sizeof(value)));
    // A value that does not fit is no answer, never a cut one.
    EXPECT_EQ(0, WorkflowApp_ResolveMacro(nullptr, "AppVersion", value, 4));
    // A later definition replaces the earlier one.
    ASSERT_EQ(1, WorkflowApp_AddMacro("p", "w"));
    EXPECT_EQ("w", Expand("{P}"));
}

TEST_F(WorkflowAppTest, TextOptionsAreStoredExpanded) {
    char module[PATH_CAPACITY];
    ASSERT_EQ(1, Platform_GetModuleDirectory(0, module, sizeof(module)));
    // The ".." is there on purpose: the stored path must come out resolved, so data/../store turns
    // into store.
    const std::string storage = Dir + "/data/../store";
    // Loading also erases the folder that Storage.LockDirectory names, as the lock folder test
    // shows, so it is pointed into the temporary folder here.
    Load("{\"Custom\":{\"Path\":\"{ModuleDirectory}cache\"},\"LocalStorage\":\"" + storage +
         "\",\"Storage\":{\"LockDirectory\":\"" + Dir +
         "/_lock/\"},\"Name\":\"App {AppVersion}\"}");
    EXPECT_EQ(std::string(module) + "cache", Option("Custom.Path"));
    // LocalStorage is treated as a folder and gains a closing slash, whereas Custom.Path above is
    // expanded and otherwise left as written. The macro of the same name gives the same cleaned
    // path.
    EXPECT_EQ(Dir + "/store/", Option("LocalStorage"));
    EXPECT_EQ(Dir + "/store/", Expand("{LocalStorage}"));
    EXPECT_EQ("App 5.1.9.54", Option("Name"));
    // Defaults are expanded as well.
    EXPECT_EQ(std::string::npos, Option("Storage.LockDirectory").find('{'));
}

// With the HTTP client's registry running.
class WorkflowAppListTest : public WorkflowAppTest {
   protected:
    WorkflowAppListTest() : WorkflowAppTest("webget") {}
};

TEST_F(WorkflowAppListTest, WhitelistsAndTlsSettingsApply) {
    ASSERT_EQ(1, Authenticate_Enabled());
    // The TLS settings belong to the process and not to the application object, so they are reset
    // before the load and again at the end; otherwise the 1.1 minimum would carry over into other
    // tests.
    TLS1_ResetSettings();
    // Backslashes pass through two levels of escaping: four in this source are two in the JSON and
    // one in the registry path. The leading "user" selects the registry class, which the cases
    // below pass as a separate argument.
    Load(
        "{\"Macros\":{\"Cdn\":\"cdn.example.org\"},"
        "\"HostnameWhitelist\":\"https://{Cdn}:8443/path, http://*.mirror.example.net/\","
        "\"RegistryWhitelist\":{\"ReadOnly\":\"user\\\\Software\\\\Quorvane\","
        "\"ReadWrite\":\"user\\\\Software\\\\Quorvane\\\\State\"},"
        "\"TLS1\":{\"Cipher\":\"aes128-sha,no-such-suite\",\"VersionMin\":\"1.1\","
        "\"VersionMax\":\"2.0\"}}");
    struct UrlCase {
        const char *Url;
        int32_t Allowed;
    };
    // The first entry names port 8443 and a path, yet the same host without the port and with
    // another path is allowed too. The "*." entry admits a subdomain, and a host on neither entry
    // is refused.
    static const UrlCase urls[] = {
        {"https://cdn.example.org/file", 1},
        {"https://cdn.example.org:8443/file", 1},
        {"http://a.mirror.example.net/x", 1},
        {"https://other.example.org/", 0},
    };
    for (const UrlCase &c : urls) EXPECT_EQ(c.Allowed, WebGet_Authorize(c.Url)) << c.Url;
    struct RegistryCase {
        int32_t Write;
        const char *Path;
        int32_t Allowed;
    };
    // The ReadOnly entry lets Settings below it be read but not written. Writing needs the
    // ReadWrite entry, which covers State alone.
    static const RegistryCase keys[] = {
        {0, "Software\\Quorvane\\Settings", 1},
        {1, "Software\\Quorvane\\Settings", 0},
        {1, "Software\\Quorvane\\State", 1},
        {0, "Software\\Other", 0},
    };
    for (const RegistryCase &c : keys)
        EXPECT_EQ(c.Allowed, Registry_Authorize(c.Write, PLATFORM_REGISTRYCLASS_USER, c.Path))
            << c.Path;
    // The minimum given as "1.1" is held as 0x32. The "2.0" given as the maximum is not known, so
    // 1.2 stays in force.
    EXPECT_EQ(0x32, TLS1_GetVersionMin());
    EXPECT_EQ(TLS1_ParseVersion("1.2"), TLS1_GetVersionMax()) << "an unknown version is ignored";
    EXPECT_NE(std::string::npos, Log().find("Unknown TLS cipher (no-such-suite)"));
    TLS1_ResetSettings();
}

// ---------------------------------------------------------------------------
// The lock folder

// Runs the protected cases without the rights to do harm: as root the
// effective user becomes "nobody", whose home folder the test names through
// HOME (root's own HOME is not read), and who cannot erase what root owns.
class Unprivileged {
   public:
    explicit Unprivileged(const std::string &home) {
        // The old value is copied at once, because the pointer from getenv may no longer be valid
        // after setenv changes the variable.
        const char *saved = getenv("HOME");
        SavedHome = saved != nullptr ? saved : "";
        setenv("HOME", home.c_str(), 1);
        if (geteuid() != 0)
            return;
        // The group has to change first: once the effective user is no longer root, the process
        // may not switch its group. The destructor goes the other way and takes the user back
        // first for the same reason.
        Dropped = setegid(65534) == 0 && seteuid(65534) == 0;
        prctl(PR_SET_DUMPABLE, 1);  // keeps /proc/self readable for the module path
    }
    ~Unprivileged() {
        if (Dropped) {
            EXPECT_EQ(0, seteuid(0));
            EXPECT_EQ(0, setegid(0));
            prctl(PR_SET_DUMPABLE, 1);
        }
        setenv("HOME", SavedHome.c_str(), 1);
    }
    // True only if both ids were changed, so the destructor does not try to regain root in a
    // process that never had it.
    bool Dropped = false;
    std::string SavedHome;
};

TEST_F(WorkflowAppTest, LockDirectoryEraseSparesProtectedFoldersAndTakesAStaleLock) {
    namespace fs = std::filesystem;
    const std::string home = Dir + "/home";
    const std::string lock = Dir + "/_lock";
    fs::create_directories(home + "/data");
    fs::create_directories(lock + "/repo/sub");
    CoreTest_WriteFile(home + "/data/keep.txt", "keep");
    CoreTest_WriteFile(lock + "/repo/sub/lock", "pid");
    // Everything is opened to all users so that the unprivileged user really could delete it.
    // Without this, file permissions alone would save keep.txt and the test would pass even with
    // no guard, and the stale lock folder could not be removed.
    for (const std::string &path :
         {Dir, home, home + "/data", lock, lock + "/repo", lock + "/repo/sub"})
        fs::permissions(path, fs::perms::all);
    // The log is included because messages are still appended to it after the rights have been
    // dropped.
    for (const std::string &path : {home + "/data/keep.txt", lock + "/repo/sub/lock", LogPath})
        fs::permissions(path, fs::perms::all);
    {
        // The inner scope bounds the lowered rights; root and HOME are back before the last checks
        // and before TearDown cleans up.
        Unprivileged unprivileged(home);
        if (geteuid() == 0)
            GTEST_SKIP() << "cannot leave root";
        // The stand-in home first: a guard that failed costs nothing there,
        // and the root is only tried once it held.
        Load("{\"Storage\":{\"LockDirectory\":\"" + home + "\"}}");
        ASSERT_TRUE(fs::exists(home + "/data/keep.txt"));
        // The message shows the folder with its closing slash, although the option was given
        // without one: the guard looks at the cleaned path, not at the text from app.json.
        ASSERT_NE(std::string::npos,
                  Log().find("Refusing to erase protected lock directory (" + home + "/)"));
        // The same home folder by a detour: home/data/.. resolves to home, so a guard comparing
        // raw text would miss it.
        Load("{\"Storage\":{\"LockDirectory\":\"" + home + "/data/..\"}}");
        ASSERT_TRUE(fs::exists(home + "/data/keep.txt"));
        Load("{\"Storage\":{\"LockDirectory\":\"/\"}}");
        EXPECT_NE(std::string::npos, Log().find("Refusing to erase protected lock directory (/)"));
        // Not a guard that refuses everything: a stale lock folder goes.
        Load("{\"Storage\":{\"LockDirectory\":\"" + lock + "\"}}");
        EXPECT_FALSE(fs::exists(lock));
    }
    EXPECT_TRUE(fs::exists(home + "/data/keep.txt"));
    // The search text stops before any slash or bracket, so it would match a refusal of this
    // folder in either spelling.
    EXPECT_EQ(std::string::npos, Log().find("Refusing to erase protected lock directory (" + lock));
}

// ---------------------------------------------------------------------------
// Statistics

TEST_F(WorkflowAppTest, StatusIsQueuedOnlyWhenAStatisticChanges) {
    Observe("Status");
    Step(0);  // the first statistics fill an empty status
    EXPECT_EQ(1u, CountSeen("Status", 0));
    // Each round adds 1250 ms in two ticks, so ten ticks over 6.25 seconds pass at whole and at
    // uneven times, and none of them may queue a Status.
    for (int second = 0; second < 5; second++) {
        Step(1000);
        Step(250);
    }
    EXPECT_EQ(1u, CountSeen("Status", 0)) << "five quiet seconds";
    // The limit is itself one of the statistics, so changing it is enough for the next tick to
    // queue a second Status without any data moving.
    ASSERT_EQ(1, WorkflowApp_SetLocalReadLimit(4096));
    Step(1000);
    EXPECT_EQ(2u, CountSeen("Status", 0));
    Dictionary *statistics = nullptr;
    Dictionary_Create(&statistics);
    ASSERT_EQ(1, WorkflowApp_GetBandwidthStatistics(statistics));
    int32_t count = 0, limit = 0;
    Dictionary_GetCount(statistics, &count);
    EXPECT_EQ(16, count);
    Dictionary_GetInt32(statistics, "localReadBandwidth", &limit);
    EXPECT_EQ(4096, limit);
    // A limit nobody has set reads as -1.
    Dictionary_GetInt32(statistics, "remoteWriteBandwidth", &limit);
    EXPECT_EQ(-1, limit);
    Dictionary_Delete(&statistics);
}

// ---------------------------------------------------------------------------
// Bandwidth limits

TEST_F(WorkflowAppTest, LimitNotificationsChangeOnlyTheLimitsTheyName) {
    struct Case {
        const char *Name;
        const char *Info;
        int32_t Read;
        int32_t Write;
    };
    // The rows build on each other, so their order matters. The second names only the read limit,
    // and the 2000 of the first row stays for writing; the third then lifts that to -1 and keeps
    // the 500. The text "300" changes nothing. The last row starts from the untouched remote
    // limiter, hence -1 for reading.
    static const Case cases[] = {
        {"LocalLimit", "{\"readBandwidth\":1000,\"writeBandwidth\":2000}", 1000, 2000},
        {"LocalLimit", "{\"readBandwidth\":500}", 500, 2000},
        {"LocalLimit", "{\"writeBandwidth\":-1}", 500, -1},
        {"LocalLimit", "{\"readBandwidth\":\"300\"}", 500, -1},  // not a number
        {"RemoteLimit", "{\"writeBandwidth\":700}", -1, 700},
    };
    for (const Case &c : cases) {
        FireJson("WorkflowApp", c.Name, "page", c.Info);
        MeterRW *limiter = nullptr;
        if (String_Equals(c.Name, "LocalLimit"))
            ASSERT_EQ(1, WorkflowApp_GetLocalLimiter(&limiter));
        else
            ASSERT_EQ(1, WorkflowApp_GetRemoteLimiter(&limiter));
        int32_t read = 0, write = 0;
        MeterRW_GetBandwidth(limiter, &read, &write);
        EXPECT_EQ(c.Read, read) << c.Info;
        EXPECT_EQ(c.Write, write) << c.Info;
    }
    MeterRW *local = nullptr;
    WorkflowApp_GetLocalLimiter(&local);
    int32_t read = 0, write = 0;
    MeterRW_GetBandwidth(local, &read, &write);
    EXPECT_EQ(500, read) << "the remote limits leave the local ones";
}

// ---------------------------------------------------------------------------
// The shutdown coordinator

TEST_F(WorkflowAppTest, ShutdownWaitsForARunningTaskButNotForGlobal) {
    // The observer sees both the request, with force 0, and the shutdown that the application
    // itself fires later, with force 1. Counting force 1 therefore counts only the latter.
    Observe("Shutdown");
    // The sender identifies the task, and a later Complete or Delete must carry the same one. The
    // name in the info is what exempts "global" from being waited for.
    FireJson("Task", "Start", "task-download", "{\"name\":\"download\"}");
    FireJson("Task", "Start", "task-global", "{\"name\":\"global\"}");
    // The exit code is taken over at once, while the shutdown itself waits for the tasks.
    FireJson("WorkflowApp", "Shutdown", "skin", "{\"exitCode\":3}");
    EXPECT_EQ(1, WorkflowApp_IsShuttingDown());
    EXPECT_EQ(3, Core_GetExitCode());
    for (int i = 0; i < 5; i++) Step(1000);
    EXPECT_EQ(0u, CountSeen("Shutdown", 1)) << "the download still runs";

    // A second request changes nothing, not even the exit code.
    FireJson("WorkflowApp", "Shutdown", "other", "{\"exitCode\":7}");
    EXPECT_EQ(3, Core_GetExitCode());

    FireJson("Task", "Complete", "task-download", "{}");
    Step(10);
    ASSERT_EQ(1u, CountSeen("Shutdown", 1));
    // Only Shutdown is observed, so the last entry is the forced one. It repeats the sender and
    // exit code of the first request, "skin" and 3, and not the "other" and 7 that came in
    // between.
    const Seen &forced = SeenList.back();
    EXPECT_EQ("skin", forced.Sender);
    EXPECT_EQ(3, forced.ExitCode);
    Step(10);
    Step(10);
    EXPECT_EQ(1u, CountSeen("Shutdown", 1)) << "fired once";
    EXPECT_EQ(3, Core_GetExitCode());
}

TEST_F(WorkflowAppTest, ShutdownIsNotHeldByADeletedTask) {
    // A task released without completing must not block the shutdown.
    Observe("Shutdown");
    FireJson("Task", "Start", "task-a", "{\"name\":\"copy\"}");
    FireJson("WorkflowApp", "Shutdown", "skin", "{}");
    Step(10);
    EXPECT_EQ(0u, CountSeen("Shutdown", 1));
    // No info is sent: the sender alone is enough to take the task off the list of those being
    // waited for.
    ASSERT_EQ(1, NotificationCenter_Fire("Task", "Delete", "task-a", nullptr));
    Step(10);
    EXPECT_EQ(1u, CountSeen("Shutdown", 1));
}

TEST_F(WorkflowAppTest, ForcedShutdownIsLeftToTheSkinApplication) {
    Observe("Shutdown");
    FireJson("Task", "Start", "task-a", "{\"name\":\"copy\"}");
    // A request that already carries force is counted under force 1 itself. The application takes
    // its exit code but must add no forced shutdown of its own, even after the task completes, so
    // the count stays at 1.
    FireJson("WorkflowApp", "Shutdown", "skin", "{\"exitCode\":5,\"force\":true}");
    EXPECT_EQ(5, Core_GetExitCode());
    FireJson("Task", "Complete", "task-a", "{}");
    Step(10);
    EXPECT_EQ(1u, CountSeen("Shutdown", 1)) << "only the request itself";
}

TEST_F(WorkflowAppTest, WorkflowMacrosFallBackToTheApplication) {
    Workflow *flow = nullptr;
    ASSERT_EQ(1, Workflow_Create(&flow));
    // The resolver is asked for names the workflow does not define. Its context is null, as in the
    // direct calls to WorkflowApp_ResolveMacro above.
    ASSERT_EQ(1, Workflow_SetMacroResolver(flow, nullptr, WorkflowApp_ResolveMacro));
    Load("{\"Macros\":{\"P\":\"v\"}}");
    char out[8192];
    ASSERT_EQ(1, Workflow_ExpandStringCopy(flow, "x{P}{AppVersion}", out));
    EXPECT_STREQ("xv5.1.9.54", out);
    // The same name now exists in both places: {P} gives "w" from the workflow, while the
    // application still holds "v".
    ASSERT_EQ(1, Workflow_AddMacro(flow, "P", "w"));
    ASSERT_EQ(1, Workflow_ExpandStringCopy(flow, "x{P}", out));
    EXPECT_STREQ("xw", out) << "the workflow's own macro first";
    Class_Release(&flow);
}

// The same over a real workflow: its tasks start and end through the task
// protocol. A task released without completing must not hold it either.
TEST_F(WorkflowAppTest, RealWorkflowTasksHoldTheShutdownUntilCompletedOrReleased) {
    Observe("Shutdown");
    for (const bool release : {false, true}) {
        SCOPED_TRACE(release ? "released" : "completed");
        // The first pass leaves the application shutting down, and a further request would change
        // nothing, so the second pass needs a new one. The observer is registered under a name and
        // not on the object, so it stays in place.
        if (release) {
            WorkflowApp_Destroy();
            ASSERT_EQ(1, WorkflowApp_Create(CommandLine()));
        }
        SeenList.clear();
        // The counter is shared by the whole program, so the test compares against its value at
        // the start of each pass.
        const int32_t startedBefore = FakeTasksStarted;
        Workflow *flow = nullptr;
        ASSERT_EQ(1, Workflow_Create(&flow));
        ASSERT_EQ(1, Workflow_AddTaskHandler(flow, &FakeTaskType));
        // In "hold" mode a task does not finish by itself, so the test decides when each one ends.
        const char *json =
            "{\"download\":{\"type\":\"Fake\",\"mode\":\"hold\"},"
            "\"global\":{\"type\":\"Fake\",\"mode\":\"hold\"}}";
        ASSERT_EQ(1, Workflow_LoadText(flow, json, String_Length(json)));
        Task *download = nullptr;
        Task *global = nullptr;
        if (release) {
            // Tasks outside any run: the workflow's reference is their last.
            ASSERT_EQ(1, Workflow_CreateTask(flow, "download", nullptr, nullptr, &download));
            ASSERT_EQ(1, Workflow_CreateTask(flow, "global", nullptr, nullptr, &global));
            ASSERT_EQ(1, Task_Start(download));
            ASSERT_EQ(1, Task_Start(global));
        } else {
            ASSERT_EQ(1, Workflow_RunTask(flow, "download", nullptr, nullptr, nullptr));
            ASSERT_EQ(1, Workflow_RunTask(flow, "global", nullptr, nullptr, nullptr));
        }
        Step(10);
        // Running a task by name returns no pointer here, so both are looked up; the tick before
        // has given them time to start.
        ASSERT_EQ(1, Workflow_FindTaskByName(flow, "download", &download));
        ASSERT_EQ(1, Workflow_FindTaskByName(flow, "global", &global));
        ASSERT_EQ(2, FakeTasksStarted - startedBefore);
        FireJson("WorkflowApp", "Shutdown", "skin", "{\"exitCode\":2}");
        for (int i = 0; i < 3; i++) Step(1000);
        EXPECT_EQ(0u, CountSeen("Shutdown", 1)) << "the download runs";
        if (release)
            Workflow_ClearTasks(flow);  // deleted without completing
        else
            Task_Complete(download, nullptr);
        Step(10);
        Step(10);
        EXPECT_EQ(1u, CountSeen("Shutdown", 1)) << "\"global\" does not hold it";
        EXPECT_EQ(2, Core_GetExitCode());
        // "global" was still running when the shutdown fired and must be ended before the workflow
        // goes. In the released pass Workflow_ClearTasks has already dropped it.
        if (!release)
            Task_Complete(global, nullptr);
        Step(10);
        Workflow_ClearTasks(flow);
        Class_Release(&flow);
        Step(10);
        // No task handler may outlive its workflow, whichever way its task ended.
        EXPECT_EQ(0, FakeHandlersAlive);
    }
}

class WorkflowAppWorkerTest : public WorkflowAppTest {
   protected:
    const char *CommandLine() override {
        return "host --wfworker --wfendpoint=http://127.0.0.1:1/";
    }
};

// A worker notes the request but leaves the exit code at 0 and fires no forced shutdown, though no
// task is running. So IsShuttingDown is 1 while IsShutdown stays 0.
TEST_F(WorkflowAppWorkerTest, WorkerOnlyMarksTheShutdown) {
    Observe("Shutdown");
    EXPECT_EQ(1, WorkflowApp_IsWorker());
    FireJson("WorkflowApp", "Shutdown", "skin", "{\"exitCode\":4}");
    EXPECT_EQ(1, WorkflowApp_IsShuttingDown());
    EXPECT_EQ(0, Core_GetExitCode());
    Step(10);
    EXPECT_EQ(0u, CountSeen("Shutdown", 1));
    EXPECT_EQ(0, WorkflowApp_IsShutdown());
    char value[64];
    // A field with a value is read by name without its leading dashes; wfworker has no value and
    // is only tested for presence.
    EXPECT_EQ(1, WorkflowApp_GetCommandFieldByName("wfendpoint", value, sizeof(value)));
    EXPECT_STREQ("http://127.0.0.1:1/", value);
    EXPECT_EQ(1, WorkflowApp_IsCommandFieldSet("wfworker"));
    EXPECT_EQ(0, WorkflowApp_IsCommandFieldSet("elevated"));
}

// ---------------------------------------------------------------------------
// The option tree as JSON

TEST_F(WorkflowAppTest, ConfigJsonIsWholeAndValidForALargeConfiguration) {
    std::string document = "{\"Analytics\":{\"Key\":\"s3cr3t\"},\"Big\":{";
    // Each item holds escaped quotes, an escaped backslash and a two-byte UTF-8 character, all of
    // which the output has to escape or carry over properly. At about 80 bytes an item, 300 of
    // them pass the 20000 bytes asserted below.
    for (int i = 0; i < 300; i++) {
        if (i > 0)
            document += ",";
        document += "\"Item" + std::to_string(i) + "\":\"value " + std::to_string(i) +
                    " with \\\"quotes\\\", a back\\\\slash and \xc3\xa9 padding padding padding\"";
    }
    document += "}}";
    ASSERT_GT(document.size(), 20000u);
    Load(document);
    char *json = nullptr;
    ASSERT_EQ(1, WorkflowApp_GetConfigJSON(&json));
    ASSERT_NE(nullptr, json);
    // The text is copied before the application's buffer is given back; the release also sets the
    // pointer to null.
    const std::string text = json;
    WorkflowApp_FreeConfigJSON(&json);
    EXPECT_EQ(nullptr, json);
    ASSERT_GT(text.size(), 20000u);
    const std::string path = Dir + "/config.json";
    CoreTest_WriteFile(path, text);
    int status = -1;
    // An independent parser does the check: a cut or badly escaped text makes json.load fail and
    // the status nonzero. It needs python3 on the machine. Options appear under their full dotted
    // names, each with its value and default.
    const std::string out = CoreTest_RunCommand(
        "python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); "
        "print(len(d), d[\"Big.Item299\"][\"value\"], d[\"Analytics.Key\"][\"value\"], "
        "d[\"Storage.CacheSize\"][\"default\"])' " +
            path,
        &status);
    EXPECT_EQ(0, status) << out;
    // The 321 are the 21 defaults and the 300 items; Analytics.Key is already among the defaults
    // and adds none. Its value is set above but must come out as "(hidden)".
    EXPECT_EQ(
        "321 value 299 with \"quotes\", a back\\slash and \xc3\xa9 padding padding padding "
        "(hidden) 67108864\n",
        out);
}

// ---------------------------------------------------------------------------
// Options reach loaded plug-ins

TEST_F(WorkflowAppTest, OptionSetAfterLoadReachesThePlugin) {
    ASSERT_NE(nullptr, Interop_LoadLibrary(WORKFLOWAPP_TEST_PLUGIN));
    // Loading the library hands it the options that exist by then, so a default must be among the
    // records.
    std::vector<std::string> records = TakeRecords();
    bool gotDefault = false;
    for (const std::string &record : records) gotDefault |= record == "option:Storage.Requests=2";
    EXPECT_TRUE(gotDefault) << "options at load";
    Load("{\"Custom\":\"first\"}");
    // Drops what the load itself reported, so that the next batch holds just the two direct
    // changes.
    TakeRecords();
    Config *config = nullptr;
    ASSERT_EQ(1, WorkflowApp_GetConfig(&config));
    // The value goes through "%s" so that a percent sign in it would not be read as a format. Both
    // an existing option and a new one are covered.
    ASSERT_EQ(1, Config_SetOption(config, "Custom", "%s", "second"));
    ASSERT_EQ(1, Config_SetOption(config, "Late.Option", "%s", "a \"b\""));
    records = TakeRecords();
    // Exactly two records, in the order of the calls and without a tick in between: the plug-in is
    // told during Config_SetOption. The quotes arrive as they were set, without escaping.
    ASSERT_EQ(2u, records.size());
    EXPECT_EQ("option:Custom=second", records[0]);
    EXPECT_EQ("option:Late.Option=a \"b\"", records[1]);
}

}  // namespace
