// Configuration options: defaults tables, value-then-default getters,
// flattening of parsed documents, patterns against exact document names,
// announcements of every set, option values that must not reach the log or
// a page, and a set repeated without growing memory.
#include <math.h>
#include <stdlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "runtime/config.h"
#include "core/dictionary.h"
#include "docs/json.h"
#include "support/core_fixture.h"
#include "support/eventqueue_env.h"

namespace {

// Global because the observer is a plain function; SetUp clears it so that no test sees the
// announcements of another.
std::vector<std::string> Changes;

// Notes each announcement as "key=value", in order of arrival, with "?" for a missing part. The
// observer's context is the config itself, so the sender can be checked against its instance id.
int RecordChange(void *context, const char *, const char *, const char *sender, Dictionary *info) {
    EXPECT_STREQ(Class_ConvertToInstanceId(context), sender);
    const char *key = NULL, *value = NULL;
    Dictionary_GetStringPtr(info, "key", &key);
    Dictionary_GetStringPtr(info, "value", &value);
    Changes.push_back(std::string(key ? key : "?") + "=" + (value ? value : "?"));
    return 1;
}

// Provides one config, with an observer that records all its announcements, for each test.
class ConfigTest : public EventEnvTest {
   protected:
    void SetUp() override {
        EventEnvTest::SetUp();
        Changes.clear();
        // The config must exist before the observer is added, as its instance id is what the
        // observer is registered for.
        ASSERT_EQ(1, Config_Create(&ConfigUnderTest));
        NotificationCenter_AddInstanceObserver("Config", "OptionChanged",
                                               Class_ConvertToInstanceId(ConfigUnderTest),
                                               ConfigUnderTest, RecordChange);
    }
    void TearDown() override {
        // Removal must repeat the arguments of the registration, and comes before the delete
        // because the config is also the observer's context.
        NotificationCenter_RemoveInstanceObserver("Config", "OptionChanged",
                                                  Class_ConvertToInstanceId(ConfigUnderTest),
                                                  ConfigUnderTest, RecordChange);
        // Pending notifications are worked off while the config still exists.
        NotificationCenter_Process();
        Config_Delete(&ConfigUnderTest);
        EXPECT_EQ(nullptr, ConfigUnderTest);
        EventEnvTest::TearDown();
    }
    // Takes the same route as a real document: JSON text is parsed into a dictionary, and the
    // dictionary is loaded into the config. Both are deleted before the tests look at the options,
    // so no option may depend on them. A failing ASSERT leaves only this function, not the test
    // that called it.
    void Load(const char *text) {
        Dictionary *document = NULL;
        JSON *json = NULL;
        Dictionary_Create(&document);
        Json_Create(&json);
        Json_SetDictionary(json, document);
        ASSERT_EQ(1, Json_ParseBuffer(json, text, (int32_t)strlen(text)));
        EXPECT_EQ(1, Config_LoadDictionary(ConfigUnderTest, document));
        Json_Delete(&json);
        Dictionary_Delete(&document);
    }
    // Lists the options in stored order, so comparing the result checks order and duplicates as
    // well as values. An option that has no value, for example only a default, shows as "(none)".
    std::vector<std::string> Options() {
        std::vector<std::string> all;
        ConfigOption *option = NULL;
        for (Config_GetFirstOption(ConfigUnderTest, &option); option != NULL;
             Config_GetNextOption(ConfigUnderTest, option, &option)) {
            const char *name = NULL, *value = NULL;
            Config_GetOptionName(ConfigUnderTest, option, &name);
            Config_GetValueStringPtr(ConfigUnderTest, option, &value);
            all.push_back(std::string(name) + "=" + (value ? value : "(none)"));
        }
        return all;
    }
    Config *ConfigUnderTest = nullptr;
};

// Nested names are joined with a dot, and empty objects and arrays leave no option at all. Items
// of a plain array become several options of one name, while objects in an array write to the same
// name.
TEST_F(ConfigTest, LoadingFlattensDocumentsAndSkipsEmptyContainers) {
    Load(
        "{\"Name\":\"X\",\"Storage\":{\"CacheSize\":1024},\"List\":[\"a\",\"b\"],\"E\":{},"
        "\"F\":[],\"Z\":1,\"Items\":[{\"k\":1},{\"k\":2}],\"T\":true,\"N\":null,"
        "\"P\":\"%d5\"}");
    // The second "k" has replaced the first, so nine options remain. "%d5" must come out
    // unchanged, which means a loaded value may not be used as a format string.
    const std::vector<std::string> expected = {"Name=X", "Storage.CacheSize=1024",
                                               "List=a", "List=b",
                                               "Z=1",    "Items.k=2",
                                               "T=true", "N=null",
                                               "P=%d5"};
    EXPECT_EQ(expected, Options());
    // The announcements still show both values of Items.k, so there are ten of them for nine
    // options.
    EXPECT_EQ(
        std::vector<std::string>({"Name=X", "Storage.CacheSize=1024", "List=a", "List=b", "Z=1",
                                  "Items.k=1", "Items.k=2", "T=true", "N=null", "P=%d5"}),
        Changes);
    // Both items of the array, in order, by a name in another case.
    ConfigOption *first = NULL, *second = NULL, *third = NULL;
    const char *value = NULL;
    ASSERT_EQ(1, Config_FindOption(ConfigUnderTest, "list", &first));
    Config_GetValueStringPtr(ConfigUnderTest, first, &value);
    EXPECT_STREQ("a", value);
    // The search goes on after the option passed in, which is how all values of a repeated name
    // are reached.
    ASSERT_EQ(1, Config_FindNextOption(ConfigUnderTest, "list", first, &second));
    Config_GetValueStringPtr(ConfigUnderTest, second, &value);
    EXPECT_STREQ("b", value);
    EXPECT_EQ(0, Config_FindNextOption(ConfigUnderTest, "list", second, &third));
    // After the last match the function returns 0 and there is no option to use.
    EXPECT_EQ(nullptr, third);
    // A loaded name holding '*' is a name of its own, not a pattern.
    Load("{\"*\":\"star\",\"\":\"no name\"}");
    // As a pattern, "*" would have matched the first option and overwritten it, so "Name=X" shows
    // that it did not.
    EXPECT_EQ("Name=X", Options().front());
    // The entry with the empty name stood last in the document. That "*" is the last option shows
    // that the empty name was dropped.
    EXPECT_EQ("*=star", Options().back());
    // Patterns find the first match.
    ASSERT_EQ(1, Config_FindOption(ConfigUnderTest, "stor*", &first));
    int32_t size = 0;
    EXPECT_EQ(1, Config_GetInt32(ConfigUnderTest, "STORAGE.cachesize", &size));
    EXPECT_EQ(1024, size);
}

TEST_F(ConfigTest, GetInt32TruncatesAndSaturates) {
    struct Case {
        const char *text;
        int result;
        int32_t value;
    };
    // 1e400 does not fit a double either and still ends at INT32_MAX. Text that is no number
    // counts as found, with the value 0, so the return value tells of the option and not of its
    // text.
    const Case cases[] = {
        {"2.9", 1, 2},
        {"-2.9", 1, -2},
        {"1e3", 1, 1000},
        {"1e20", 1, INT32_MAX},
        {"-1e20", 1, INT32_MIN},
        {"1e400", 1, INT32_MAX},
        {"2147483647", 1, INT32_MAX},
        {"-2147483648", 1, INT32_MIN},
        {"abc", 1, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        Config_SetOption(ConfigUnderTest, "Number", "%s", c.text);
        // Starts from a value that no case expects, so an untouched output would show.
        int32_t value = 12345;
        EXPECT_EQ(c.result, Config_GetInt32(ConfigUnderTest, "Number", &value));
        EXPECT_EQ(c.value, value);
    }
    // A default that reads as NaN gives nothing.
    ConfigOption *option = NULL;
    // No value is given, so the getter has to fall back on the default.
    Config_AddOption(ConfigUnderTest, "NotANumber", NULL, 0, &option);
    Config_SetDefaultFloat64(ConfigUnderTest, option, NAN);
    double number = 0;
    Config_GetDefaultFloat64(ConfigUnderTest, option, &number);
    int32_t value = 12345;
    int result = Config_GetInt32(ConfigUnderTest, "NotANumber", &value);
    EXPECT_EQ(0, value);
    // The result of 0 is required only if the default reads back as NaN; the output must be 0 in
    // either case.
    if (isnan(number)) {
        EXPECT_EQ(0, result);
    }
    EXPECT_EQ(0, Config_GetInt32(ConfigUnderTest, "Missing", &value));
}

TEST_F(ConfigTest, DefaultsTablesAndValueThenDefaultGetters) {
    Load("{\"Loaded\":\"from document\"}");
    // Each row holds type, name, text, boolean and number, and only the column of its type counts.
    // The percent signs check that default text is not used as a format.
    const ConfigDefault rows[] = {
        {CONFIG_TYPE_STRING, "TLS1.VersionMin", "1.0", 0, 0},
        {CONFIG_TYPE_NUMBER, "Storage.CacheSize", NULL, 0, 512},
        {CONFIG_TYPE_BOOLEAN, "Analytics.Enabled", NULL, 1, 0},
        {CONFIG_TYPE_STRING, "Percent", "100%d %s", 0, 0},
        {CONFIG_TYPE_STRING, "Loaded", "default", 0, 0},
    };
    // Drops the announcement made by the document, so that anything found below comes from the
    // defaults.
    Changes.clear();
    EXPECT_EQ(1, Config_LoadDefaults(ConfigUnderTest, rows, 5));
    EXPECT_TRUE(Changes.empty()) << "defaults are not announced";
    char text[64];
    EXPECT_EQ(1, Config_GetString(ConfigUnderTest, "tls1.versionmin", text, sizeof(text)));
    EXPECT_STREQ("1.0", text);
    EXPECT_EQ(1, Config_GetString(ConfigUnderTest, "Percent", text, sizeof(text)));
    EXPECT_STREQ("100%d %s", text);
    EXPECT_EQ(1, Config_GetString(ConfigUnderTest, "Loaded", text, sizeof(text)));
    EXPECT_STREQ("from document", text) << "a default never replaces a value";
    // A number default is not turned into text: the string getter finds nothing, while the number
    // getter below returns 512.
    EXPECT_EQ(0, Config_GetString(ConfigUnderTest, "Storage.CacheSize", text, sizeof(text)));
    int32_t number = 0;
    EXPECT_EQ(1, Config_GetInt32(ConfigUnderTest, "Storage.CacheSize", &number));
    EXPECT_EQ(512, number);
    int32_t flag = 0;
    EXPECT_EQ(1, Config_GetBoolean(ConfigUnderTest, "Analytics.Enabled", &flag));
    EXPECT_EQ(1, flag);
    // From here the option has a value, and it goes before the default of true.
    Config_SetOption(ConfigUnderTest, "Analytics.Enabled", "off");
    EXPECT_EQ(1, Config_GetBoolean(ConfigUnderTest, "Analytics.Enabled", &flag));
    EXPECT_EQ(0, flag);
    Config_SetOption(ConfigUnderTest, "Analytics.Enabled", "maybe");
    // Set to 1 first, so the 0 below has to come from the getter.
    flag = 1;
    EXPECT_EQ(1, Config_GetBoolean(ConfigUnderTest, "Analytics.Enabled", &flag));
    EXPECT_EQ(0, flag) << "a value that is no word reads as false, not as the default";

    ConfigOption *option = NULL;
    ASSERT_EQ(1, Config_FindOption(ConfigUnderTest, "Storage.CacheSize", &option));
    uint32_t type = 0;
    Config_GetOptionType(ConfigUnderTest, option, &type);
    // The option was made from a number row and still has the string type: the type of a default
    // does not become the type of the option.
    EXPECT_EQ((uint32_t)CONFIG_TYPE_STRING, type);
}

// The type 3 is none of the known ones and ends the process. EXPECT_EXIT runs the call in a child,
// so the test and its config carry on, and the message is matched as a regular expression.
TEST_F(ConfigTest, UnknownDefaultTypeIsFatal) {
    const ConfigDefault rows[] = {{3, "Odd", NULL, 0, 0}};
    EXPECT_EXIT(Config_LoadDefaults(ConfigUnderTest, rows, 1), ::testing::ExitedWithCode(1),
                "Unknown config type \\(3\\)");
}

// Setting an equal value is not filtered out: two sets give two announcements but one option.
// Appending adds another option of the same name instead of replacing the first. The quotes check
// that values pass through unescaped.
TEST_F(ConfigTest, EverySetIsAnnouncedAlsoWhenUnchanged) {
    Config_SetOption(ConfigUnderTest, "Skin.Name", "%s", "blue \"sky\"");
    Config_SetOption(ConfigUnderTest, "Skin.Name", "%s", "blue \"sky\"");
    ConfigOption *option = NULL;
    Config_AppendOption(ConfigUnderTest, "Skin.Name", "second", 0, &option);
    EXPECT_EQ(std::vector<std::string>(
                  {"Skin.Name=blue \"sky\"", "Skin.Name=blue \"sky\"", "Skin.Name=second"}),
              Changes);
    EXPECT_EQ(std::vector<std::string>({"Skin.Name=blue \"sky\"", "Skin.Name=second"}), Options());
}

// Stands in for a script page: it keeps each JSON message in the order it was posted.
struct Page {
    std::vector<std::string> Payloads;
};

// The context is the Page that was bound to the script instance.
int PostToPage(void *context, const char *, const char *json, int) {
    ((Page *)context)->Payloads.push_back(json);
    return 1;
}

// One set reaches three places: the log, the page and the native observers. Secrets must be masked
// in the first two and arrive unchanged in the third.
TEST_F(ConfigTest, SecretValuesStayOutOfTheTraceAndOffPages) {
    std::string dir = CoreTest_TempDir("trace");
    std::string path = dir + "/host.log";
    ASSERT_TRUE(Debug_SetFlags(path.c_str(), DEBUG_FILE));
    // Turns on the detailed log lines for Config, among them the "Option node set" line looked for
    // below.
    ASSERT_EQ(1, Debug_ParseVerbose("--verbose=Config"));
    Page page;
    NotificationCenterScriptInstance *script = NULL;
    NotificationCenter_CreateScriptInstance(&script);
    NotificationCenter_BindScriptInstance(script, &page, PostToPage);
    // The number 41 identifies this observer and has to be the same when it is removed.
    NotificationCenter_AddInteropObserver("Config", "OptionChanged", 41);
    struct Case {
        const char *name;
        bool hidden;
    };
    // The last part of the name decides, as a whole word and in any case. "Keyboard.Layout" only
    // begins with a listed word, and in "Authorization.Scheme" the word is not the last part, so
    // both stay visible.
    const Case cases[] = {
        {"Analytics.Key", true},       {"Proxy.PASSWORD", true},
        {"Oauth.Secret", true},        {"Session.token", true},
        {"Proxy.Authorization", true}, {"Http.COOKIE", true},
        {"Skin.Name", false},          {"Keyboard.Layout", false},
        {"Cookies.Enabled", false},    {"Authorization.Scheme", false},
    };
    // The name is part of the value, so each value is unique in the log and cannot be mistaken for
    // that of another case.
    for (const Case &c : cases) Config_SetOption(ConfigUnderTest, c.name, "%s-value-8734", c.name);
    // The log is switched off before the file is read, so nothing is added to it during the
    // checks.
    Debug_SetFlags(nullptr, 0);
    Debug_FreeVerbose();
    std::string log = CoreTest_ReadFile(path);
    // There is one payload for each set, in the same order, which is what lets the loop pair them
    // by index. An ASSERT because the loop would otherwise run past the cases.
    ASSERT_EQ(sizeof(cases) / sizeof(cases[0]), page.Payloads.size());
    for (size_t i = 0; i < page.Payloads.size(); i++) {
        const Case &c = cases[i];
        SCOPED_TRACE(c.name);
        std::string value = std::string(c.name) + "-value-8734";
        // Searches the whole log and not just one line, so a secret written by any other message
        // would be found as well.
        EXPECT_EQ(!c.hidden, log.find(value) != std::string::npos);
        std::string line = "Option node set ['" + std::string(c.name) + "' = '" +
                           (c.hidden ? "(hidden)" : value) + "']";
        EXPECT_NE(std::string::npos, log.find(line)) << log;
        // Native observers (the libraries' options) still get the value itself.
        EXPECT_NE(Changes.end(),
                  std::find(Changes.begin(), Changes.end(), std::string(c.name) + "=" + value));
        std::string info = "\"info\":{\"key\":\"" + std::string(c.name) + "\",\"value\":\"" +
                           (c.hidden ? "(hidden)" : value) + "\"}";
        EXPECT_NE(std::string::npos, page.Payloads[i].find(info)) << page.Payloads[i];
        // Called once for each payload, with the id of the config that sent it.
        NotificationCenter_ReleaseInteropReference(Class_ConvertToInstanceId(ConfigUnderTest));
    }
    EXPECT_EQ(1, NotificationCenter_RemoveInteropObserver("Config", "OptionChanged", 41));
    // Released while page, its context, is still in scope.
    Class_ReleaseCallback(&script);
}

TEST_F(ConfigTest, SetAndDefaultsMatchPatternsDocumentsMatchExactly) {
    struct Case {
        const char *what;
        // A plain function pointer, so the lambdas in the table cannot capture anything and get
        // the config as their argument.
        void (*apply)(Config *config);
        std::vector<std::string> options;
    };
    // All cases start from Alpha=1, Beta=2 and Other=3. A pattern changes only its first match:
    // "macros.*" sets Alpha and leaves Beta. Without a match the pattern itself becomes the name
    // of a new option, as with "None.*".
    const Case cases[] = {
        {"set",
         [](Config *c) { Config_SetOption(c, "macros.*", "%s", "x"); },
         {"Macros.Alpha=x", "Macros.Beta=2", "Other=3"}},
        {"add",
         [](Config *c) { Config_AddOption(c, "Oth*", "y", 0, NULL); },
         {"Macros.Alpha=1", "Macros.Beta=2", "Other=y"}},
        {"default",
         [](Config *c) {
             // The pattern gives Macros.Beta a default and leaves its value alone, so the list of
             // options stays the same and the default has to be read directly.
             const ConfigDefault rows[] = {{CONFIG_TYPE_STRING, "*.Beta", "d", 0, 0}};
             Config_LoadDefaults(c, rows, 1);
             char text[16];
             ConfigOption *beta = NULL;
             Config_FindOption(c, "Macros.Beta", &beta);
             EXPECT_EQ(1, Config_GetDefaultString(c, beta, text, sizeof(text)));
             EXPECT_STREQ("d", text);
         },
         {"Macros.Alpha=1", "Macros.Beta=2", "Other=3"}},
        {"set, no match",
         [](Config *c) { Config_SetOption(c, "None.*", "%s", "n"); },
         {"Macros.Alpha=1", "Macros.Beta=2", "Other=3", "None.*=n"}},
        {"document",
         [](Config *c) {
             Dictionary *document = NULL;
             Dictionary_Create(&document);
             // In a document the star is an ordinary character, so this adds an option at the end
             // and does not touch Macros.Alpha.
             Dictionary_SetString(document, "Macros.*", "%s", "doc");
             // Names match in any case, and the option then takes the spelling of the document:
             // "Other" stays in its place but is now called "OTHER".
             Dictionary_SetString(document, "OTHER", "%s", "z");
             Config_LoadDictionary(c, document);
             Dictionary_Delete(&document);
         },
         {"Macros.Alpha=1", "Macros.Beta=2", "OTHER=z", "Macros.*=doc"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Removes what the case before left behind, so that the expected lists do not depend on
        // the order of the cases.
        Config_Clear(ConfigUnderTest);
        Load("{\"Macros\":{\"Alpha\":1,\"Beta\":2},\"Other\":3}");
        c.apply(ConfigUnderTest);
        EXPECT_EQ(c.options, Options());
    }
}

TEST_F(ConfigTest, SettingOneOptionAgainAndAgainKeepsMemoryFlat) {
    // RecordChange adds a string to Changes for each set, and that growth would be counted as the
    // config's own.
    NotificationCenter_RemoveInstanceObserver("Config", "OptionChanged",
                                              Class_ConvertToInstanceId(ConfigUnderTest),
                                              ConfigUnderTest, RecordChange);
    NotificationCenter_Process();
    // The first sets may allocate things that are then kept, so they run before the memory is
    // measured. "%06d" gives six characters for every i used here, so the length of the value does
    // not change the count either.
    for (int i = 0; i < 100; i++) Config_SetOption(ConfigUnderTest, "Progress.Text", "%06d", i);
    int64_t before = CoreTest_GetMemoryStatistics().BytesInUse;
    for (int i = 0; i < 100000; i++) Config_SetOption(ConfigUnderTest, "Progress.Text", "%06d", i);
    // The byte count must be exactly equal: after 100000 sets even one byte kept for each would
    // show.
    EXPECT_EQ(before, CoreTest_GetMemoryStatistics().BytesInUse);
    char text[16];
    EXPECT_EQ(1, Config_GetString(ConfigUnderTest, "progress.text", text, sizeof(text)));
    // The last i is 99999, padded to six digits.
    EXPECT_STREQ("099999", text);
    // Registered again so that the removal in TearDown finds its observer.
    NotificationCenter_AddInstanceObserver("Config", "OptionChanged",
                                           Class_ConvertToInstanceId(ConfigUnderTest),
                                           ConfigUnderTest, RecordChange);
}

}  // namespace
