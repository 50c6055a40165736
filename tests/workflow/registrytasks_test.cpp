// Registry tasks, run through a workflow on private hives; the values are
// checked in the store by their stored type and bytes.
#include "workflow/registrytasks.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/registry.h"
#include "support/childprocess.h"
#include "support/registry_hives.h"
#include "support/taskrun.h"
#include "workflow/tasktypes.h"

namespace {

// Checks the registry key task types by running them as one-task workflows and looking at the
// task's result and error, the branch that ran and, for writes and deletes, what the store holds
// afterwards. TaskRun is given this list of types, and the branches are Mark entries, so a branch
// that runs shows up in Marks(). SetUp whitelists user\Software\Orb before a task runs; the tests
// of refused locations use keys beside or above it.
const std::vector<const TaskInterface *> kRegistryTypes = {
    &RegistryKeyCreateTaskInterface, &RegistryKeyDeleteTaskInterface,
    &RegistryKeyExistsTaskInterface, &RegistryKeyWriteTaskInterface, &RegistryKeyReadTaskInterface};

class RegistryTaskTest : public RegistryHivesTest {
   protected:
    RegistryTaskTest() : RegistryHivesTest("interop") {}
    void SetUp() override {
        RegistryHivesTest::SetUp();
        ASSERT_EQ(1, Registry_AddWhitelistPath(1, "user\\Software\\Orb"));
    }
    // One task "run" with the arguments (JSON members) and its branches as
    // Mark entries.
    static std::string Definition(const char *type, const std::string &arguments) {
        // All four branches are set whatever the type, so a type that runs one it should not
        // leaves an unexpected mark. The arguments are pasted in as raw JSON members: they must
        // not be empty or end in a comma, or the document no longer parses.
        return "{\"run\": {\"type\": \"" + std::string(type) + "\", " + arguments +
               ", \"read\": \"gotRead\", \"notRead\": \"gotNotRead\", \"exists\": \"gotExists\", "
               "\"missing\": \"gotMissing\"}, \"gotRead\": {\"type\": \"Mark\"}, "
               "\"gotNotRead\": {\"type\": \"Mark\"}, \"gotExists\": {\"type\": \"Mark\"}, "
               "\"gotMissing\": {\"type\": \"Mark\"}}";
    }
    static std::string Write(const char *location, const std::string &values) {
        // The location goes into the JSON text unescaped, so a backslash is doubled once for JSON
        // and again for C++: "Software\\\\Orb" reaches the task as Software\Orb.
        return Definition("RegistryKeyWrite", "\"hive\": \"user\", \"location\": \"" +
                                                  std::string(location) + "\", " + values);
    }
    // The stored type and number of a value of user\Software\Orb (type 0
    // when there is none).
    static void ReadStored(const char *name, uint32_t *type, uint64_t *number) {
        PlatformRegistryKey *key = NULL;
        *type = 0;
        *number = 0;
        // A key that cannot be opened leaves type and number at 0, the same answer as for a
        // missing value.
        if (!Platform_RegistryOpenKey(&key, 0, PLATFORM_REGISTRYCLASS_USER, "Software\\Orb",
                                      PLATFORM_REGISTRYMODE_READ))
            return;
        Platform_RegistryGetValueType(key, name, type);
        // A DWORD is read into an unsigned 32-bit variable and then widened, so a stored -1 comes
        // back as 4294967295 and is not sign-extended. A string leaves the number at 0.
        uint32_t value32 = 0;
        if (*type == REGISTRY_TYPE_DWORD && Registry_GetKeyInt32(key, name, &value32))
            *number = value32;
        else if (*type == REGISTRY_TYPE_QWORD)
            Registry_GetKeyInt64(key, name, number);
        Platform_RegistryCloseKey(&key);
    }
    // Every file of the hives with its digest.
    std::string StoreDigest() {
        // Sorted because find promises no order; two equal results mean that no hive file was
        // added, removed or changed.
        return ChildProcess_Run("cd " + Hives + " && find . -type f -exec sha256sum {} + | sort");
    }
};

TEST_F(RegistryTaskTest, WriteChoosesTheWidthByTheNumber) {
    // Numbers from -2147483648 to 4294967294 are stored as DWORD and those outside as QWORD.
    // 4294967295 already goes to QWORD, so the DWORD pattern 0xFFFFFFFF is left to -1. Booleans
    // become 1 or 0, 1.9 is cut to 1, and a quoted "12" stays a string.
    struct Case {
        const char *value;
        uint32_t type;
        uint64_t stored;
    } cases[] = {
        {"4294967295", REGISTRY_TYPE_QWORD, 4294967295ull},
        {"4294967294", REGISTRY_TYPE_DWORD, 0xFFFFFFFEull},
        {"-1", REGISTRY_TYPE_DWORD, 0xFFFFFFFFull},
        {"-2147483648", REGISTRY_TYPE_DWORD, 0x80000000ull},
        {"-2147483649", REGISTRY_TYPE_QWORD, (uint64_t)-2147483649ll},
        {"-5000000000", REGISTRY_TYPE_QWORD, (uint64_t)-5000000000ll},
        {"true", REGISTRY_TYPE_DWORD, 1},
        {"false", REGISTRY_TYPE_DWORD, 0},
        {"1.9", REGISTRY_TYPE_DWORD, 1},
        {"\"12\"", REGISTRY_TYPE_SZ, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        // The cases all write the same value "v", so each one after the first also shows that the
        // type left by the case before is replaced.
        TaskRun run(kRegistryTypes);
        ASSERT_TRUE(run.Run(
            Write("Software\\\\Orb", std::string("\"key\": \"v\", \"value\": ") + c.value)));
        EXPECT_TRUE(run.Successful());
        uint32_t type = 0;
        uint64_t stored = 0;
        ReadStored("v", &type, &stored);
        EXPECT_EQ(c.type, type);
        EXPECT_EQ(c.stored, stored);
    }
}

TEST_F(RegistryTaskTest, WritePairsByTheSameRules) {
    TaskRun run(kRegistryTypes);
    // The location is written with a slash here and read back under its backslash form.
    ASSERT_TRUE(run.Run(Write("Software/Orb",
                              "\"keyValuePairs\": {\"real\": 1.9, \"flag\": true, "
                              "\"big\": 4294967295, \"text\": \"hello\"}")));
    EXPECT_TRUE(run.Successful());
    uint32_t type = 0;
    uint64_t stored = 0;
    ReadStored("real", &type, &stored);
    EXPECT_EQ(REGISTRY_TYPE_DWORD, type);
    EXPECT_EQ(1u, stored);
    ReadStored("flag", &type, &stored);
    EXPECT_EQ(REGISTRY_TYPE_DWORD, type);
    EXPECT_EQ(1u, stored);
    ReadStored("big", &type, &stored);
    EXPECT_EQ(REGISTRY_TYPE_QWORD, type);
    EXPECT_EQ(4294967295u, stored);
    char text[REGISTRY_STRINGSIZE];
    EXPECT_EQ(1, Registry_GetString("default", "user", "Software\\Orb", "text", "", text));
    EXPECT_STREQ("hello", text);
}

TEST_F(RegistryTaskTest, NullValueIsRefusedAndWritesNothing) {
    TaskRun run(kRegistryTypes);
    ASSERT_TRUE(run.Run(Write("Software\\\\Orb", "\"key\": \"v\", \"value\": null")));
    EXPECT_FALSE(run.Successful());
    EXPECT_TRUE(run.HasError("Task_Error_InvalidArg"));
    uint32_t type = 0;
    uint64_t stored = 0;
    ReadStored("v", &type, &stored);
    // Type 0 means that no value "v" exists: the refusal came before anything was stored.
    EXPECT_EQ(0u, type);
}

TEST_F(RegistryTaskTest, OutsideTheWhitelistFailsAndLeavesTheStore) {
    // The seed gives the store content, so the digest has something to cover and the delete below
    // something to destroy.
    ASSERT_EQ(1, Registry_SetInt32("default", "default", "user", "Software\\Orb", "seed", 1));
    std::string before = StoreDigest();
    // The second location starts inside the whitelisted key and climbs out of it through "..", so
    // comparing only the beginning of the path would let it pass.
    for (const char *location : {"Software\\\\Other", "Software\\\\Orb\\\\..\\\\..\\\\Other"}) {
        SCOPED_TRACE(location);
        TaskRun run(kRegistryTypes);
        ASSERT_TRUE(run.Run(Write(location, "\"key\": \"v\", \"value\": 5")));
        EXPECT_FALSE(run.Successful());
        EXPECT_TRUE(run.HasError("RegistryKey_Error_Write"));
    }
    // Software is the parent of the whitelisted key; deleting it would take Software\Orb along, so
    // permission for a key must not reach upwards.
    TaskRun del(kRegistryTypes);
    ASSERT_TRUE(
        del.Run(Definition("RegistryKeyDelete", "\"hive\": \"user\", \"location\": \"Software\"")));
    EXPECT_TRUE(del.HasError("RegistryKey_Error_Delete"));
    EXPECT_EQ(before, StoreDigest());
}

TEST_F(RegistryTaskTest, ReadGivesStringsAndSignedNumbers) {
    // Stored as 0xFFFFFFFF, this must come back as "-1", while the next value needs more than 32
    // bits.
    ASSERT_EQ(1, Registry_SetInt32("default", "default", "user", "Software\\Orb", "all", -1));
    ASSERT_EQ(
        1, Registry_SetInt64("default", "default", "user", "Software\\Orb", "wide", 5000000000ll));
    ASSERT_EQ(1, Registry_SetString("default", "default", "user", "Software\\Orb", "s", "text"));
    struct Case {
        const char *names;
        const char *branch;
    } cases[] = {
        {"\"key\": \"all\"", "gotRead"},
        {"\"keys\": [\"all\", \"wide\", \"s\"]", "gotRead"},
        {"\"keys\": [\"all\", \"gone\", \"wide\", \"s\"]", "gotNotRead"},
    };
    // One missing name switches the branch to notRead but does not fail the task. The names after
    // it are still read: "gone" stands second, and "wide" and "s" behind it must have their texts.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.names);
        TaskRun run(kRegistryTypes);
        ASSERT_TRUE(run.Run(Definition(
            "RegistryKeyRead",
            "\"hive\": \"user\", \"location\": \"Software/Orb\", " + std::string(c.names))));
        EXPECT_TRUE(run.Successful());
        EXPECT_EQ("-1", run.StatusText("all"));
        if (strstr(c.names, "wide") != NULL) {
            EXPECT_EQ("5000000000", run.StatusText("wide"));
            EXPECT_EQ("text", run.StatusText("s"));
        }
        EXPECT_EQ(std::vector<std::string>{c.branch}, run.Marks());
    }
}

// "a/b" and "a\b" name one key.
TEST_F(RegistryTaskTest, KeysBySlashOrBackslash) {
    // The steps share one hive and build on each other, so their order matters: the key is
    // created, found, deleted and then missing. Deleting it once more succeeds, and fails only
    // with "failIfMissing". The first location also shows that doubled and trailing slashes do not
    // count.
    struct Step {
        const char *type;
        const char *location;
        const char *extra;
        const char *mark;  // the branch that must run, or ""
        const char *error;
    } steps[] = {
        {"RegistryKeyCreate", "Software/Orb//Sub/", "", "", NULL},
        {"RegistryKeyExists", "Software\\\\Orb\\\\Sub", "", "gotExists", NULL},
        {"RegistryKeyDelete", "Software\\\\Orb\\\\Sub", "", "", NULL},
        {"RegistryKeyExists", "Software/Orb/Sub", "", "gotMissing", NULL},
        {"RegistryKeyDelete", "Software/Orb/Sub", "", "", NULL},
        {"RegistryKeyDelete", "Software/Orb/Sub", ", \"failIfMissing\": true", "",
         "Platform_Error_AccessInvalid"},
        {"RegistryKeyCreate", "Software/Elsewhere", "", "", "RegistryKey_Error_Create"},
        {"RegistryKeyExists", "Software/Orb/Sub", ", \"hive\": \"nosuchhive\"", "gotMissing", NULL},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(std::string(s.type) + " " + s.location + s.extra);
        TaskRun run(kRegistryTypes);
        // The last step brings its own "hive" member, so the usual one is left out to keep the
        // member from appearing twice. An unknown hive then counts as a missing key, not as an
        // error.
        std::string hive = strstr(s.extra, "hive") != NULL ? "" : "\"hive\": \"user\", ";
        ASSERT_TRUE(run.Run(Definition(
            s.type, hive + "\"location\": \"" + s.location + "\"" + std::string(s.extra))));
        EXPECT_EQ(s.error == NULL, run.Successful());
        if (s.error != NULL) {
            EXPECT_TRUE(run.HasError(s.error));
        }
        std::vector<std::string> marks;
        if (s.mark[0] != 0)
            marks.push_back(s.mark);
        // Compared as whole lists, so a second or a wrong branch fails as well as an absent one.
        EXPECT_EQ(marks, run.Marks());
    }
}

TEST_F(RegistryTaskTest, MissingAndUnusableArguments) {
    struct Case {
        const char *type;
        const char *arguments;
        const char *error;
    } cases[] = {
        {"RegistryKeyCreate", "\"location\": \"Software/Orb\"", "Task_Error_MissingArg"},
        {"RegistryKeyRead", "\"hive\": \"user\", \"key\": \"v\"", "Task_Error_MissingArg"},
        {"RegistryKeyWrite", "\"hive\": \"user\", \"location\": \"Software/Orb\"",
         "Task_Error_MissingArg"},
        {"RegistryKeyRead", "\"hive\": \"user\", \"location\": \"Software/Orb\"",
         "Task_Error_MissingArg"},
        {"RegistryKeyExists", "\"hive\": \"user\", \"location\": [\"Software\"]",
         "Task_Error_InvalidArg"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.arguments);
        TaskRun run(kRegistryTypes);
        ASSERT_TRUE(run.Run(Definition(c.type, c.arguments)));
        EXPECT_FALSE(run.Successful());
        EXPECT_TRUE(run.HasError(c.error));
        // Unusable arguments run no branch, not even "missing" for the RegistryKeyExists case: the
        // question was not answered.
        EXPECT_TRUE(run.Marks().empty());
    }
}

// The layer's start-up row registers every type under its name.
TEST_F(RegistryTaskTest, TypesAreRegisteredByTheirNames) {
    // The types can be looked up by name only after this call. The lookup below compares
    // addresses, so another interface under the same name would not pass.
    ASSERT_EQ(1, TaskTypes_Start());
    for (const TaskInterface *type : kRegistryTypes) {
        const TaskInterface *found = NULL;
        EXPECT_EQ(1, Workflow_FindTaskType(type->TypeName, &found)) << type->TypeName;
        EXPECT_EQ(type, found) << type->TypeName;
    }
    TaskTypes_Stop();
}

}  // namespace
