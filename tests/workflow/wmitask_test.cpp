// The WMI task type over a fixture provider whose objects carry every
// variant type the task stores (and a boolean it does not), and over the
// production service of this platform, which has no WMI.
#include "workflow/wmitask.h"

#include <algorithm>

#include "core/text.h"
#include "workflow/filetasks_fixture.h"

namespace {

// Replaces the WMI service by a table of functions over objects held in memory, and checks what
// the WMI task reads, publishes and decides. The task goes from locator to services, query,
// objects and values; the provider notes the strings it receives and counts the releases.
// WmiTaskTest installs the table, listens to the Task Status notification to keep the items as
// text, and looks at which of the two branches was started. The service table and the observer
// both point into the test object, so TearDown takes them out again.
struct FixtureProperty {
    const char *Name;
    int32_t Type;
    int64_t Integer;
    double Real;
    const char *Text;
};

// Three objects; the handles are indexes into it, plus the fixed ones.
struct FixtureProvider {
    // One inner list per object. Fixture_Next hands out the address of an element as the handle,
    // so the list must not change while a run is going on.
    std::vector<std::vector<FixtureProperty>> Objects;
    std::string Space, Language, Query;
    // When set, Fixture_Connect answers 0.
    bool RefuseConnect = false;
    // Index of the object that Fixture_Next gives next; each query sets it back to 0.
    size_t Next = 0;
    // Counts releases of any handle and is not reset between runs.
    int Released = 0;
};

// Only the addresses matter: three separate variables give three different handles that are not
// NULL.
char FixtureLocator, FixtureServices, FixtureEnumerator;

int Fixture_CreateLocator(void *, void **locator, char *, int32_t) {
    *locator = &FixtureLocator;
    return 1;
}
int Fixture_Connect(void *context, void *, const char *space, void **services) {
    FixtureProvider *provider = (FixtureProvider *)context;
    provider->Space = space;
    *services = &FixtureServices;
    // The space is noted and the handle filled in before the answer, so a refused connect differs
    // only in its return value.
    return !provider->RefuseConnect;
}
int Fixture_Query(void *context, void *, const char *language, const char *query,
                  void **enumerator) {
    FixtureProvider *provider = (FixtureProvider *)context;
    provider->Language = language;
    provider->Query = query;
    // Starting over here lets one test run several queries against the same objects.
    provider->Next = 0;
    *enumerator = &FixtureEnumerator;
    return 1;
}
int Fixture_Next(void *context, void *, void **object) {
    FixtureProvider *provider = (FixtureProvider *)context;
    // The 0 at the end of the list is what ends the enumeration; the object pointer is left as it
    // was.
    if (provider->Next >= provider->Objects.size())
        return 0;
    *object = &provider->Objects[provider->Next++];
    return 1;
}
// Looks the property up by its exact name, with case. All value fields are copied whatever the
// type is, so it is up to the task to read the one that belongs to Type. An unknown name gives 0
// and leaves the value untouched.
int Fixture_Get(void *, void *object, const char *name, WmiVariant *value) {
    for (const FixtureProperty &p : *(std::vector<FixtureProperty> *)object) {
        if (strcmp(p.Name, name) != 0)
            continue;
        value->Type = p.Type;
        value->Integer = p.Integer;
        value->Real = p.Real;
        String_Copy(value->Text, p.Text != NULL ? p.Text : "", sizeof(value->Text));
        return 1;
    }
    return 0;
}
void Fixture_Release(void *context, void *) {
    ((FixtureProvider *)context)->Released++;
}

// Builds one object with nine properties, of which just Name and Size vary. The name pointer is
// kept, not copied, so it must outlive the object; the callers pass literals. Byte holds -56,
// whose low eight bits are 256 - 56 = 200. The ratios 0.5 and 2.25 are exact in binary, so their
// text has no rounding in it.
std::vector<FixtureProperty> FixtureObject(const char *name, int64_t size) {
    return {
        {"Name", WMI_VT_BSTR, 0, 0, name},     {"Size", WMI_VT_I8, size, 0, NULL},
        {"Count", WMI_VT_I4, -7, 0, NULL},     {"Small", WMI_VT_I2, 300, 0, NULL},
        {"Byte", WMI_VT_UI1, -56, 0, NULL},  // a byte value: 200
        {"Ratio", WMI_VT_R4, 0, 0.5, NULL},    {"Load", WMI_VT_R8, 0, 2.25, NULL},
        {"Enabled", WMI_VT_BOOL, -1, 0, NULL}, {"Nothing", WMI_VT_NULL, 0, 0, NULL},
    };
}

class WmiTaskTest : public FileTaskTest {
   protected:
    void SetUp() override {
        FileTaskTest::SetUp();
        // The size 5000000000 does not fit in 32 bits, and the quotes in the third name must come
        // through the published items unharmed.
        Provider.Objects = {FixtureObject("sda", 5000000000ll), FixtureObject("sdb", 2),
                            FixtureObject("Disk \"C\"", 3)};
        Table = {&Provider,    Fixture_CreateLocator, Fixture_Connect, Fixture_Query,
                 Fixture_Next, Fixture_Get,           Fixture_Release};
        WmiService_Set(&Table);
        NotificationCenter_AddObserver("Task", "Status", this, OnItems);
    }
    // The observer and the service table go before the base is torn down, so nothing can reach
    // this object through them later.
    void TearDown() override {
        NotificationCenter_RemoveObserver("Task", "Status", this, OnItems);
        WmiService_Set(NULL);
        FileTaskTest::TearDown();
    }
    // Builds the definition around the given members, which must not be empty or end in a comma.
    // The two branch names lead to marker tasks, so WasStarted can tell which way the task went.
    static std::string Wmi(const std::string &members) {
        return "{\"main\": {\"type\": \"WMI\", " + members +
               ", \"matched\": \"matched\", \"notMatched\": \"notMatched\"}" +
               Markers({"matched", "notMatched"}) + "}";
    }
    bool HasError(const char *id) {
        std::vector<std::string> &errors = Of().Errors;
        return std::find(errors.begin(), errors.end(), id) != errors.end();
    }
    // "items" as text: one {key=value,...} per object; "itemCount" too.
    static int OnItems(void *context, const char *, const char *, const char *, Dictionary *info) {
        WmiTaskTest *test = (WmiTaskTest *)context;
        Dictionary *items = NULL;
        // A status without items leaves the last recorded list and count as they are.
        if (info == NULL || !Dictionary_GetList(info, "items", &items) || items == NULL)
            return 1;
        // Each notification with items replaces the list, so the checks see the last one and no
        // sum over several.
        test->Items.clear();
        DictionaryNode *node = NULL;
        for (Dictionary_GetFirstNode(items, &node); node != NULL;
             Dictionary_GetNextNode(items, node, &node)) {
            Dictionary *object = NULL;
            std::string text = "{";
            if (Dictionary_GetNodeDictionary(items, node, &object) && object != NULL) {
                DictionaryNode *property = NULL;
                for (Dictionary_GetFirstNode(object, &property); property != NULL;
                     Dictionary_GetNextNode(object, property, &property)) {
                    const char *key = NULL, *value = NULL;
                    int32_t length = 0, type = 0;
                    Dictionary_GetNodeKeyPtr(object, property, &key);
                    Dictionary_GetNodeValue(object, property, &value, &length);
                    Dictionary_GetNodeType(object, property, &type);
                    // The text starts as "{", so a length above 1 means that a property came
                    // before and a comma is due. The mark ' after a value says it was stored as a
                    // string: Name=sda' against Size=5000000000.
                    text += std::string(text.size() > 1 ? "," : "") + key + "=" +
                            std::string(value != NULL ? value : "", (size_t)length) +
                            (type == DICTIONARY_TYPE_STRING ? "'" : "");
                }
            }
            test->Items.push_back(text + "}");
        }
        // If the count is absent it reads as -1, which differs from a real count of 0.
        int64_t count = -1;
        Dictionary_GetInt64(info, "itemCount", &count);
        test->ItemCount = count;
        return 1;
    }

    FixtureProvider Provider;
    WmiService Table;
    std::vector<std::string> Items;
    int64_t ItemCount = -1;
};

TEST_F(WmiTaskTest, EveryStoredTypeInOrder) {
    ASSERT_TRUE(
        Run(Wmi("\"query\": \"SELECT * FROM Win32_DiskDrive\", \"keys\": [\"Name\", "
                "\"Size\", \"Count\", \"Small\", \"Byte\", \"Ratio\", \"Load\"]")));
    EXPECT_EQ(1, Of().Successful);
    EXPECT_EQ(3, ItemCount);
    const std::vector<std::string> expected = {
        "{Name=sda',Size=5000000000,Count=-7,Small=300,Byte=200,Ratio=0.5,Load=2.25}",
        "{Name=sdb',Size=2,Count=-7,Small=300,Byte=200,Ratio=0.5,Load=2.25}",
        "{Name=Disk \"C\"',Size=3,Count=-7,Small=300,Byte=200,Ratio=0.5,Load=2.25}",
    };
    EXPECT_EQ(expected, Items);
    EXPECT_TRUE(WasStarted("matched"));
    EXPECT_FALSE(WasStarted("notMatched"));
    // Neither server nor language was given, so these two are the defaults of the task.
    EXPECT_EQ("root\\cimv2", Provider.Space);
    EXPECT_EQ("WQL", Provider.Language);
    EXPECT_EQ("SELECT * FROM Win32_DiskDrive", Provider.Query);
    EXPECT_EQ(6, Provider.Released);  // three objects, enumerator, services, locator
}

// The number in each log line is the variant type that could not be converted: 11 for the boolean,
// 1 for null, and 0 for a property the object does not have.
TEST_F(WmiTaskTest, TheLastObjectDecidesTheBranch) {
    struct Case {
        const char *members;
        const char *line;  // NULL: none expected
        const char *branch;
    } cases[] = {
        {"\"key\": \"Enabled\"", "Unable to convert query value to string (11)", "notMatched"},
        {"\"key\": \"Nothing\"", "Unable to convert query value to string (1)", "notMatched"},
        {"\"keys\": [\"Name\", \"Absent\"]", "Unable to convert query value to string (0)",
         "notMatched"},
        {"\"key\": \"Name\", \"server\": \"root\\\\other\", \"language\": \"WQL2\"", NULL,
         "matched"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.members);
        ASSERT_TRUE(Run(Wmi("\"query\": \"q\", " + std::string(c.members))));
        // Objects without a usable value are still counted, and the run still counts as
        // successful; just the branch changes.
        EXPECT_EQ(3, ItemCount);
        EXPECT_TRUE(WasStarted(c.branch));
        EXPECT_EQ(1, Of().Successful);
        if (c.line != NULL) {
            EXPECT_TRUE(HasLine(c.line));
        }
    }
    // The last case set both strings, so the provider still holds them after the loop.
    EXPECT_EQ("root\\other", Provider.Space);
    EXPECT_EQ("WQL2", Provider.Language);

    // Only the last object counts: a first one without the value still matches.
    Provider.Objects[0] = {{"Other", WMI_VT_BSTR, 0, 0, "x"}};
    ASSERT_TRUE(Run(Wmi("\"query\": \"q\", \"key\": \"Name\"")));
    EXPECT_TRUE(WasStarted("matched"));
    // The object without a Name moves from first to last place, and the same query now takes the
    // other branch.
    std::swap(Provider.Objects[0], Provider.Objects[2]);
    ASSERT_TRUE(Run(Wmi("\"query\": \"q\", \"key\": \"Name\"")));
    EXPECT_TRUE(WasStarted("notMatched"));
}

TEST_F(WmiTaskTest, RefusedOrEmptyIsNotMatchedWithoutError) {
    Provider.RefuseConnect = true;
    ASSERT_TRUE(Run(Wmi("\"query\": \"q\", \"key\": \"Name\"")));
    EXPECT_EQ(0, ItemCount);
    EXPECT_TRUE(Items.empty());
    EXPECT_TRUE(WasStarted("notMatched"));
    EXPECT_EQ(1, Of().Successful);

    Provider.RefuseConnect = false;
    // A connection that works but finds no objects must end like a refused one.
    Provider.Objects.clear();
    ASSERT_TRUE(Run(Wmi("\"query\": \"q\", \"key\": \"Name\"")));
    EXPECT_EQ(0, ItemCount);
    EXPECT_TRUE(WasStarted("notMatched"));
}

TEST_F(WmiTaskTest, MissingArguments) {
    ASSERT_TRUE(Run(Wmi("\"key\": \"Name\"")));
    EXPECT_TRUE(HasLine("\"query\" argument not defined"));
    EXPECT_TRUE(HasError("Task_Error_MissingArg"));
    EXPECT_FALSE(WasStarted("matched") || WasStarted("notMatched"));

    // Without a key the query still runs, so the count is 3, yet neither branch is taken.
    ASSERT_TRUE(Run(Wmi("\"query\": \"q\"")));
    EXPECT_TRUE(HasLine("keys/key argument not defined"));
    EXPECT_TRUE(HasError("Task_Error_MissingArg"));
    EXPECT_EQ(3, ItemCount);
    EXPECT_FALSE(WasStarted("matched") || WasStarted("notMatched"));
}

TEST_F(WmiTaskTest, ProductionServiceCannotCreateTheLocator) {
    // Taking the fixture table out brings the platform's own service back for this run.
    WmiService_Set(NULL);
    ASSERT_TRUE(Run(Wmi("\"query\": \"SELECT * FROM Win32_OperatingSystem\", \"key\": \"Name\"")));
    EXPECT_TRUE(HasError("Wmi_Error_Create"));
    EXPECT_TRUE(HasLine("WMI is not available on this platform"));
    EXPECT_EQ(0, Of().Successful);
    // The count starts at -1, so 0 shows that a status with an empty item list was sent in spite
    // of the error.
    EXPECT_EQ(0, ItemCount);
    EXPECT_FALSE(WasStarted("matched") || WasStarted("notMatched"));
}

}  // namespace
