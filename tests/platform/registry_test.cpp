// Registry store and whitelist: keys as folders inside their hive, typed
// values, damaged files, the whitelist's prefixes and path checks, grants
// as access lists (getfacl), another user's rights (setpriv) and the python
// reader of the file format.
#include <gtest/gtest.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/text.h"
#include "platform/registry-os.h"
#include "platform/registry.h"
#include "security/auth.h"
#include "support/childprocess.h"
#include "support/core_fixture.h"
#include "support/registry_hives.h"

// Checks the registry store at two levels: the Platform_ calls on open keys, and the Registry_
// calls that take class names and pass a whitelist. Tests write through one of these, then look at
// the answer, the last error and the folders and value files under the hive. Named calls need a
// whitelist entry first, while Platform_ calls on the same hives do not. The last fixture leaves
// the private hives for the real machine hive and runs a helper as another user, so that file
// permissions decide the outcome.
class RegistryTest : public RegistryHivesTest {
   protected:
    RegistryTest() : RegistryHivesTest("registry") {}
    // The caller owns the key and has to close it. A failed create is recorded without ending the
    // test, and the returned pointer starts out as NULL.
    PlatformRegistryKey *Create(const char *path, uint32_t registryClass = 1) {
        PlatformRegistryKey *key = NULL;
        EXPECT_EQ(1, Platform_RegistryCreateKey(&key, 0, registryClass, path)) << path;
        return key;
    }
    // Opens for reading instead of creating, so the question cannot make the key it asks about.
    // After an answer of 0 there is no key to close, and the last error still tells why the open
    // failed.
    int Exists(const char *path, uint32_t registryClass = 1) {
        PlatformRegistryKey *key = NULL;
        if (!Platform_RegistryOpenKey(&key, 0, registryClass, path, PLATFORM_REGISTRYMODE_READ))
            return 0;
        Platform_RegistryCloseKey(&key);
        return 1;
    }
    // Folder of class 1 keys. Folder names below it are the lowered key names, so the key Tree is
    // looked up on disk as "/tree".
    std::string UserHive() { return Hives + "/user/user"; }
};

TEST_F(RegistryTest, CreateMakesMissingParentsAndDropsOneLeadingBackslash) {
    PlatformRegistryKey *key = Create("First");
    Platform_RegistryCloseKey(&key);
    key = Create("\\First\\Second\\Third");
    // The key First exists by now and Second does not, so the call walks through one old parent
    // and makes one new one. Path keeps the spelling given, without the leading backslash.
    EXPECT_STREQ("First\\Second\\Third", key->Path);
    Platform_RegistryCloseKey(&key);
    EXPECT_EQ(1, Exists("First\\Second"));
    EXPECT_EQ(1, Exists("first\\SECOND\\third"));  // ASCII case does not matter
    EXPECT_EQ(0, Exists("First\\Other"));
    // Reads the error of the Exists call just above, so no other registry call may come between
    // the two.
    EXPECT_EQ(PLATFORM_ERROR_FILE_NOT_FOUND, Platform_GetLastError());
}

TEST_F(RegistryTest, ValueTypesStringsAndCapacities) {
    PlatformRegistryKey *key = Create("Types");
    uint32_t five = 5;
    // The string values are set with size 0 and still read back whole, so the length comes from
    // their terminator. The number passes its real size of 4.
    ASSERT_EQ(1, Platform_RegistrySetValue(key, REGISTRY_TYPE_EXPAND_SZ, "Expand", "%TEMP%", 0));
    ASSERT_EQ(1, Platform_RegistrySetValue(key, REGISTRY_TYPE_DWORD, "Number", &five, 4));
    ASSERT_EQ(1, Platform_RegistrySetValue(key, REGISTRY_TYPE_SZ, "Empty", "", 0));
    ASSERT_EQ(1,
              Platform_RegistrySetValue(key, REGISTRY_TYPE_SZ, "Accents", "\xC3\xA9\xC3\xA9", 0));
    // A NULL name sets the same unnamed value that the table below reads with the name "".
    ASSERT_EQ(1, Platform_RegistrySetValue(key, REGISTRY_TYPE_SZ, NULL, "default", 0));
    // Capacity counts UTF-8 bytes with the terminator, while Size counts UTF-16 bytes with the
    // terminator. "%TEMP%" has six characters: it needs a capacity of 7, so 6 fails, and it
    // reports (6 + 1) * 2 = 14. The two accented letters need 2 * 2 + 1 = 5 bytes and report (2 +
    // 1) * 2 = 6.
    struct Case {
        uint32_t Type;
        const char *Name;
        uint32_t Capacity;
        int Answer;
        const char *Text;
        uint32_t Size;
    } cases[] = {
        {REGISTRY_TYPE_SZ, "Expand", 64, 1, "%TEMP%", 14},  // two string types pass
        {REGISTRY_TYPE_SZ, "Number", 64, 0, "", 0},         // a number is no string
        {REGISTRY_TYPE_SZ, "Empty", 64, 1, "", 2},
        {REGISTRY_TYPE_SZ, "expand", 6, 0, "", 0},  // longer than the capacity
        {REGISTRY_TYPE_SZ, "Accents", 5, 1, "\xC3\xA9\xC3\xA9", 6},
        {REGISTRY_TYPE_SZ, "Accents", 4, 0, "", 0},  // two UTF-16 units, but 5 UTF-8 bytes
        {REGISTRY_TYPE_SZ, "", 64, 1, "default", 16},
        {REGISTRY_TYPE_SZ, "Missing", 64, 0, "", 0},
    };
    for (const Case &c : cases) {
        char out[64] = "";
        // No row expects 99, so a successful call that leaves the size unset is noticed.
        uint32_t size = 99;
        EXPECT_EQ(c.Answer, Platform_RegistryGetValue(key, c.Type, c.Name, out, c.Capacity, &size))
            << c.Name << " " << c.Capacity;
        // Text and size are compared on success alone; a refused read makes no promise here about
        // what the buffers hold.
        if (c.Answer) {
            EXPECT_STREQ(c.Text, out) << c.Name;
            EXPECT_EQ(c.Size, size) << c.Name;
        }
    }
    uint32_t number = 0, size = 0;
    // Asking for binary passes a number too and gives its raw four bytes. With room for three
    // bytes the next read fails instead of cutting the value short.
    EXPECT_EQ(1, Platform_RegistryGetValue(key, REGISTRY_TYPE_BINARY, "Number", &number, 4, &size));
    EXPECT_EQ(5u, number);
    EXPECT_EQ(0, Platform_RegistryGetValue(key, REGISTRY_TYPE_DWORD, "Number", &number, 3, &size));
    Platform_RegistryCloseKey(&key);
}

TEST_F(RegistryTest, ValuesKeepInsertionOrderAndTheirFirstSpelling) {
    PlatformRegistryKey *key = Create("Order");
    const char *names[] = {"Zulu", "alpha", "Mike"};
    for (uint32_t i = 0; i < 3; i++)
        ASSERT_EQ(1, Platform_RegistrySetValue(key, REGISTRY_TYPE_DWORD, names[i], &i, 4));
    uint32_t seven = 7;
    // Names match without regard to case, so this replaces the first value in its place: entry 0
    // goes from 0 to 7, is still listed as "Zulu", and the count stays at 3.
    ASSERT_EQ(1, Platform_RegistrySetValue(key, REGISTRY_TYPE_DWORD, "ZULU", &seven, 4));
    char name[REGISTRY_PATHSIZE];
    uint8_t data[REGISTRY_ENUMDATASIZE];
    uint32_t size = 0, type = 0, index = 0;
    // Enumeration ends with the first index that answers 0, which leaves index equal to the number
    // of values.
    for (; Platform_RegistryEnumValue(key, index, name, data, &size, &type); index++)
        EXPECT_STREQ(names[index], name);
    EXPECT_EQ(3u, index);
    EXPECT_EQ(1, Platform_RegistryEnumValue(key, 0, name, data, &size, &type));
    EXPECT_EQ(7u, *(uint32_t *)data);
    // Later values move up after a delete: "Mike" was entry 2 and is entry 1 below. Code that
    // deletes while enumerating has to allow for this shift.
    ASSERT_EQ(1, Platform_RegistryDeleteValue(key, "ALPHA"));
    EXPECT_EQ(0, Platform_RegistryDeleteValue(key, "alpha"));
    EXPECT_EQ(PLATFORM_ERROR_FILE_NOT_FOUND, Platform_GetLastError());
    EXPECT_EQ(1, Platform_RegistryEnumValue(key, 1, name, data, &size, &type));
    EXPECT_STREQ("Mike", name);
    Platform_RegistryCloseKey(&key);

    // A key opened for reading takes no writes.
    ASSERT_EQ(1, Platform_RegistryOpenKey(&key, 0, 1, "Order", PLATFORM_REGISTRYMODE_READ));
    // The same process has just written to this key, so the refusal comes from the mode the key
    // was opened with and not from file permissions.
    EXPECT_EQ(0, Platform_RegistrySetValue(key, REGISTRY_TYPE_DWORD, "x", &seven, 4));
    EXPECT_EQ(PLATFORM_ERROR_ACCESS_DENIED, Platform_GetLastError());
    Platform_RegistryCloseKey(&key);
}

TEST_F(RegistryTest, FirstSubkeyInListingOrderWithItsSpelling) {
    // Zeta is made first and Beta exists merely as the parent of Inner, so finding Beta first
    // shows that the listing does not follow creation order.
    for (const char *path : {"Parent\\Zeta", "Parent\\Beta\\Inner", "Parent\\MixedCase"}) {
        PlatformRegistryKey *key = Create(path);
        Platform_RegistryCloseKey(&key);
    }
    PlatformRegistryKey *key = NULL;
    ASSERT_EQ(1, Platform_RegistryOpenKey(&key, 0, 1, "Parent", PLATFORM_REGISTRYMODE_READ));
    char name[REGISTRY_PATHSIZE];
    ASSERT_EQ(1, Platform_RegistryEnumFirstSubkey(key, name));
    EXPECT_STREQ("Beta", name);
    Platform_RegistryCloseKey(&key);
    ASSERT_EQ(1, Platform_RegistryOpenKey(&key, 0, 1, "Parent\\Zeta", PLATFORM_REGISTRYMODE_READ));
    // A key without subkeys answers 0, which is how a caller knows that it has reached a leaf.
    EXPECT_EQ(0, Platform_RegistryEnumFirstSubkey(key, name));
    Platform_RegistryCloseKey(&key);
}

TEST_F(RegistryTest, DeleteTreeRemovesSubkeysDepthFirst) {
    for (const char *path : {"Tree\\A\\B\\C", "Tree\\A\\D", "Tree\\E", "Keep"}) {
        PlatformRegistryKey *key = Create(path);
        Platform_RegistryCloseKey(&key);
    }
    // The empty path opens the hive's own top key. The tree delete takes an open parent and a
    // child's name, so a top-level key is removed through this one.
    PlatformRegistryKey *root = Create("");
    ASSERT_EQ(1, Platform_RegistryDeleteKeyTree(root, "Tree"));
    Platform_RegistryCloseKey(&root);
    EXPECT_EQ(0, Exists("Tree"));
    EXPECT_EQ(1, Exists("Keep"));
    // Looks at the disk as well, because a key that no longer opens could still have left its
    // folder behind.
    EXPECT_FALSE(CoreTest_FileExists(UserHive() + "/tree"));
}

TEST_F(RegistryTest, PathsStayInsideTheHive) {
    // A slash, a percent sign, a control character and a leading dot are written as % and two hex
    // digits. Escaping the percent sign keeps a key named "a%2Fb" apart from "a/b". Escaping the
    // first dot keeps key folders clear of ".values" and of "..": "..x" becomes "%2E.x", while the
    // last dot of "y." stays. Components that are empty, "." or ".." are refused, not resolved.
    struct Case {
        const char *Path;
        uint32_t Error;      // 0: the key is made
        const char *Folder;  // its folder below the hive
    } cases[] = {
        {"a/b", 0, "a%2Fb"},
        {"%", 0, "%25"},
        {".x", 0, "%2Ex"},
        {"..x\\y.", 0, "%2E.x/y."},
        {"Tab\tEnd", 0, "tab%09end"},
        {"A\\..\\B", PLATFORM_ERROR_INVALID_PARAMETER, NULL},
        {"A\\.\\B", PLATFORM_ERROR_INVALID_PARAMETER, NULL},
        {"A\\\\B", PLATFORM_ERROR_INVALID_PARAMETER, NULL},
        {"..", PLATFORM_ERROR_INVALID_PARAMETER, NULL},
    };
    for (const Case &c : cases) {
        PlatformRegistryKey *key = NULL;
        int answer = Platform_RegistryCreateKey(&key, 0, 1, c.Path);
        EXPECT_EQ(c.Error == 0, answer) << c.Path;
        if (answer) {
            Platform_RegistryCloseKey(&key);
            struct stat info;
            // lstat does not follow links, so a link in the folder's place would fail the
            // directory check below.
            EXPECT_EQ(0, lstat((UserHive() + "/" + c.Folder).c_str(), &info)) << c.Folder;
            EXPECT_TRUE(S_ISDIR(info.st_mode));
        } else {
            EXPECT_EQ(c.Error, Platform_GetLastError()) << c.Path;
        }
    }
    EXPECT_FALSE(CoreTest_FileExists(Hives + "/user/b"));
    std::string accents;
    // The limit is on the bytes of one folder name, not on its characters: 127 letters of two
    // bytes make 254, and one more makes 256, past the 255 that Linux file systems commonly allow.
    for (int i = 0; i < 127; i++) accents += "\xC3\xA9";
    PlatformRegistryKey *key = Create(accents.c_str());  // 254 bytes fit
    Platform_RegistryCloseKey(&key);
    accents += "\xC3\xA9";
    EXPECT_EQ(0, Platform_RegistryCreateKey(&key, 0, 1, accents.c_str()));
    EXPECT_EQ(PLATFORM_ERROR_FILENAME_EXCED_RANGE, Platform_GetLastError());

    // A link planted where a key folder should be is not followed.
    ASSERT_EQ(0, symlink(Hives.c_str(), (UserHive() + "/link").c_str()));
    // The link points at the folder holding the hives, so following it would create "x" there,
    // which is what the next check looks for.
    EXPECT_EQ(0, Platform_RegistryCreateKey(&key, 0, 1, "link\\x"));
    EXPECT_FALSE(CoreTest_FileExists(Hives + "/x"));
}

TEST_F(RegistryTest, ClassesAndViewsPickTheirHives) {
    // Views 0 and 1 share the 32-bit machine hive and view 2 has its own. The user hive is the
    // same under views 0 and 2, and the class numbers 0 and 9 end up there as well. Machine hives
    // are readable by others, the user hive by its owner alone.
    struct Case {
        uint32_t View;
        uint32_t Class;
        const char *Folder;
        uint32_t Mode;
    } cases[] = {
        {0, 3, "/machine/machine32", 0755}, {1, 3, "/machine/machine32", 0755},
        {2, 3, "/machine/machine64", 0755}, {2, 4, "/machine/root64", 0755},
        {2, 5, "/machine/config", 0755},    {2, 1, "/user/user", 0700},
        {0, 0, "/user/user", 0700},         {0, 9, "/user/user", 0700},
    };
    // Under this mask a plain mkdir with 0755 would give 0700, so the machine rows pass only if
    // the store sets its modes itself.
    umask(077);  // the hive's own modes, whatever the umask
    for (const Case &c : cases) {
        PlatformRegistryKey *key = NULL;
        ASSERT_EQ(1, Platform_RegistryCreateKey(&key, c.View, c.Class, "K")) << c.Folder;
        ASSERT_EQ(1, Platform_RegistrySetValue(key, REGISTRY_TYPE_SZ, "v", "x", 0));
        Platform_RegistryCloseKey(&key);
        struct stat info;
        ASSERT_EQ(0, stat((Hives + c.Folder + "/k").c_str(), &info)) << c.Folder;
        EXPECT_EQ(c.Mode, info.st_mode & 0777) << c.Folder;
        ASSERT_EQ(0, stat((Hives + c.Folder + "/k/.values").c_str(), &info));
        // Value files get the folder's mode without the execute bits: 0755 gives 0644 and 0700
        // gives 0600.
        EXPECT_EQ(c.Mode & 0666, info.st_mode & 0777) << c.Folder;
    }
    // The mask belongs to the whole process, and 077 would carry over into the tests that run
    // after this one.
    umask(022);
    // These two classes are refused with an error of their own, unlike class 9 above, which falls
    // back to the user hive.
    for (uint32_t unsupported : {2u, 7u}) {
        PlatformRegistryKey *key = NULL;
        EXPECT_EQ(0, Platform_RegistryCreateKey(&key, 0, unsupported, "K"));
        EXPECT_EQ(PLATFORM_ERROR_NOT_SUPPORTED, Platform_GetLastError());
    }
}

TEST_F(RegistryTest, DamagedValueFileFailsTheKeyAndStaysUntouched) {
    PlatformRegistryKey *key = Create("Damaged");
    ASSERT_EQ(1, Platform_RegistrySetValue(key, REGISTRY_TYPE_SZ, "name", "value", 0));
    Platform_RegistryCloseKey(&key);
    std::string file = UserHive() + "/damaged/.values";
    std::string good = CoreTest_ReadFile(file);
    // One byte short, one byte too long, empty, and the opening text alone. The empty file
    // matters: it must count as damage and not as a key without values.
    std::vector<std::string> damaged = {good.substr(0, good.size() - 1), good + "x", "",
                                        "ORBREG01"};
    std::string flipped = good;
    // Flips one bit and keeps the length, so a check of sizes alone would let this file through.
    flipped[20] ^= 1;
    damaged.push_back(flipped);
    for (const std::string &bytes : damaged) {
        FILE *out = fopen(file.c_str(), "wb");
        fwrite(bytes.data(), 1, bytes.size(), out);
        fclose(out);
        EXPECT_EQ(0, Platform_RegistryOpenKey(&key, 0, 1, "Damaged", PLATFORM_REGISTRYMODE_ALL));
        EXPECT_EQ(REGISTRY_ERROR_CORRUPT, Platform_GetLastError());
        // Creating a key that exists also reads its values, so it has to fail too. Starting afresh
        // with an empty file would destroy what is left of the old one, hence the comparison of
        // bytes afterwards.
        EXPECT_EQ(0, Platform_RegistryCreateKey(&key, 0, 1, "Damaged"));
        EXPECT_EQ(bytes, CoreTest_ReadFile(file));
    }
}

TEST_F(RegistryTest, GroupGrantsByPrefix) {
    struct Case {
        const char *Name;
        int Answer;
        uint32_t Kind;
    } cases[] = {{"everyone", 1, PLATFORMSECURITY_OTHERS},
                 {"EVERYONE", 1, PLATFORMSECURITY_OTHERS},
                 {"Authenticated Users", 1, PLATFORMSECURITY_OTHERS},
                 {"users", 1, PLATFORMSECURITY_GROUP},
                 {"Administrators", 1, PLATFORMSECURITY_GROUP},
                 {"Admins", 0, 0},
                 {"Guests", 0, 0}};
    for (const Case &c : cases) {
        PlatformSecurity *security = NULL;
        EXPECT_EQ(c.Answer, Platform_SecurityCreateForGroup(c.Name, &security)) << c.Name;
        // Refused names leave no object to inspect or delete.
        if (security == NULL)
            continue;
        const PlatformSecurityDescriptor *descriptor = NULL;
        EXPECT_EQ(1, Platform_SecurityGetDescriptor(security, &descriptor));
        EXPECT_EQ(c.Kind, descriptor->Kind);
        // Takes the address of the pointer and clears it, so the caller is not left holding a
        // deleted object.
        Platform_SecurityDelete(&security);
        EXPECT_EQ(nullptr, security);
    }
    PlatformRegistryKey *key = Create("Secure");
    // An unknown group name fails the call. User keys start as 0700, so the rights for others
    // found below come from the "Everyone" grant.
    EXPECT_EQ(0, Platform_RegistrySetKeySecurity(key, "Admins"));
    EXPECT_EQ(1, Platform_RegistrySetKeySecurity(key, "Everyone"));
    Platform_RegistryCloseKey(&key);
    struct stat info;
    ASSERT_EQ(0, stat((UserHive() + "/secure").c_str(), &info));
    EXPECT_EQ(07u, info.st_mode & 07u);
}

// ---------------------------------------------------------------------------
// Whitelist and access by names

TEST_F(RegistryTest, WhitelistMatchesWholeComponentsIgnoringCase) {
    // The first argument is 0 for reading and 1 for writing, and the path starts with the class
    // name. Machine keys under A are therefore readable but not writable in this test.
    ASSERT_EQ(1, Registry_AddWhitelistPath(0, "machine\\SOFTWARE\\A"));
    ASSERT_EQ(1, Registry_AddWhitelistPath(1, "user\\Software\\A\\"));
    ASSERT_EQ(1, Registry_AddWhitelistPath(1, "user\\Software\\A"));  // stays one entry
    // A grant covers its own key and what lies below, but not its parent and not a sibling such as
    // "AB" that merely starts alike. The user path was added for writing only, and the row that
    // reads it passes, so a write grant includes reading.
    struct Case {
        int32_t Write;
        uint32_t Class;
        const char *Path;
        int32_t Answer;
    } cases[] = {
        {0, 3, "SOFTWARE\\A\\B", 1},
        {1, 3, "SOFTWARE\\A\\B", 0},
        {0, 3, "SOFTWARE\\AB", 0},
        {0, 3, "SOFTWARE\\A", 1},
        {0, 3, "SOFTWARE", 0},
        {0, 1, "software\\a\\x", 1},
        {1, 1, "software\\a\\x", 1},
        {1, 1, "Software\\A\\..\\B", 0},  // authorised as written or not at all
        {1, 1, "Software\\A\\.\\B", 0},
        {1, 1, "Software\\A\\\\B", 0},
        {1, 1, "Software\\A\\x/../y", 1},  // '/' is part of the name
        {0, 6, "Software\\A\\x", 0},       // another class
        {0, 0, "Software", 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.Answer, Registry_Authorize(c.Write, c.Class, c.Path))
            << c.Write << " " << c.Class << " " << c.Path;
    // The whitelist refuses such a path as an entry too, so no grant can exist whose meaning
    // depends on resolving "..".
    EXPECT_EQ(0, Registry_AddWhitelistPath(1, "user\\A\\..\\B"));
    EXPECT_EQ(0, Registry_CreateKey("default", "user", "Software\\A\\..\\B"));
    // "x/../y" is a single component, so it becomes one folder with escaped slashes below "a".
    // Were it resolved as a file path, the key would appear as "y", which is checked below.
    EXPECT_EQ(1, Registry_CreateKey("default", "user", "Software\\A\\x/../y"));
    EXPECT_TRUE(CoreTest_FileExists(UserHive() + "/software/a/x%2F..%2Fy"));
    EXPECT_FALSE(CoreTest_FileExists(UserHive() + "/software/y"));
    EXPECT_FALSE(CoreTest_FileExists(UserHive() + "/software/b"));

    Authenticate_Disable();  // the fixture starts the switch again for the next test
    // With authentication off, a write to a path that no entry covers is authorised.
    EXPECT_EQ(1, Registry_Authorize(1, 3, "SOFTWARE\\Other"));
}

TEST_F(RegistryTest, ValuesByNames) {
    ASSERT_EQ(1, Registry_AddWhitelistPath(1, "user\\App"));
    ASSERT_EQ(1, Registry_SetInt32("default", "default", "user", "App", "All", -1));
    ASSERT_EQ(1, Registry_SetInt32("default", "default", "user", "App", "Five", 5));
    ASSERT_EQ(1, Registry_SetInt64("default", "default", "user", "App", "Big", 1ll << 40));
    ASSERT_EQ(1, Registry_SetString("default", "DEFAULT", "user", "App", "Text", "hello"));
    int64_t value64 = 0;
    // Stored as 32 bits and read as 64, the value keeps its sign: -1 comes back and not
    // 4294967295.
    EXPECT_EQ(1, Registry_GetInt64("default", "user", "App", "All", 9, &value64));
    EXPECT_EQ(-1, value64);
    EXPECT_EQ(1, Registry_GetInt64("default", "user", "App", "Big", 9, &value64));
    EXPECT_EQ(1ll << 40, value64);
    int32_t value32 = 0;
    // 1 << 40 does not fit in 32 bits. The call answers 0 and hands out the default 9, where
    // cutting the number down would have given 0.
    EXPECT_EQ(0, Registry_GetInt32("default", "user", "App", "Big", 9, &value32));
    EXPECT_EQ(9, value32);
    char out[REGISTRY_STRINGSIZE];
    // Unlike the typed read on an open key, which refuses a number as a string, this call turns
    // numbers into signed decimal text. A missing value answers 0 and still fills the buffer with
    // the fallback.
    struct Case {
        const char *Name;
        int Answer;
        const char *Text;
    } cases[] = {{"Five", 1, "5"},
                 {"All", 1, "-1"},
                 {"Big", 1, "1099511627776"},
                 {"Text", 1, "hello"},
                 {"Missing", 0, "fallback"}};
    for (const Case &c : cases) {
        EXPECT_EQ(c.Answer, Registry_GetString("default", "user", "App", c.Name, "fallback", out));
        EXPECT_STREQ(c.Text, out) << c.Name;
    }
    // "DEFAULT" left the key's rights alone: no access list.
    EXPECT_EQ(-1, getxattr((UserHive() + "/app").c_str(), "system.posix_acl_access", NULL, 0));
    EXPECT_EQ(1, Registry_DeleteValue("default", "user", "App", "Text"));
    EXPECT_EQ(0, Registry_GetString("default", "user", "App", "Text", "", out));
}

TEST_F(RegistryTest, RefusedAndUnknownNamesMakeNoSystemCall) {
    ASSERT_EQ(1, Registry_AddWhitelistPath(0, "machine\\Read"));
    // Made through the Platform_ call, which does not ask the whitelist; the read grant above
    // would not allow Registry_CreateKey here.
    PlatformRegistryKey *key = Create("Read\\Only", 3);
    Platform_RegistryCloseKey(&key);
    EXPECT_EQ(1, Registry_KeyExists("default", "machine", "Read\\Only"));
    // Deleting needs the write grant. The key is looked up again afterwards, since an answer of 0
    // alone would not show that it survived.
    EXPECT_EQ(0, Registry_DeleteKey("default", "machine", "Read\\Only"));
    EXPECT_EQ(1, Registry_KeyExists("default", "machine", "Read\\Only"));
    EXPECT_EQ(0, Registry_SetString("default", "default", "machine", "Read\\Only", "v", "x"));
    EXPECT_EQ(0, Registry_KeyExists("default", "HKLM", "Read\\Only"));
    EXPECT_EQ(0, Registry_CreateKey("default", "HKCU", "Read"));
    // Hive folders appear on first use. Had the unknown class name fallen back to the user hive,
    // as class number 9 does one level down, this folder would exist.
    EXPECT_FALSE(CoreTest_FileExists(UserHive()));
    EXPECT_EQ(PLATFORM_REGISTRYVIEW_64, Registry_ViewFromName("64"));
    // An unknown view name gives the default view and no error.
    EXPECT_EQ(PLATFORM_REGISTRYVIEW_DEFAULT, Registry_ViewFromName("128"));
    EXPECT_EQ(PLATFORM_REGISTRYCLASS_DESKTOPUSER, Registry_ClassFromName("DesktopUser"));
    EXPECT_STREQ("config", Registry_ClassToName(5));
}

TEST_F(RegistryTest, PythonReaderReadsWhatTheStoreWrites) {
    // The slash and the leading dot are escaped on disk and the folders are in lower case, so the
    // reader has to bring back both the characters and the spelling.
    PlatformRegistryKey *key = Create("Soft\\Vendor/Name\\.hidden");
    uint32_t dword = 0xFFFFFFFFu;
    // All eight bytes differ, so a reader with the wrong byte order prints another number. The
    // 32-bit value has all its bits set and must print as 4294967295, not -1.
    uint64_t qword = 0x0102030405060708ull;
    uint8_t binary[] = {0, 1, 0xFE};
    ASSERT_EQ(1, Platform_RegistrySetValue(key, REGISTRY_TYPE_SZ, "Text", "caf\xC3\xA9", 0));
    ASSERT_EQ(1, Platform_RegistrySetValue(key, REGISTRY_TYPE_EXPAND_SZ, "Path", "%HOME%", 0));
    ASSERT_EQ(1, Platform_RegistrySetValue(key, REGISTRY_TYPE_DWORD, "D", &dword, 4));
    ASSERT_EQ(1, Platform_RegistrySetValue(key, REGISTRY_TYPE_QWORD, "Q", &qword, 8));
    ASSERT_EQ(1, Platform_RegistrySetValue(key, REGISTRY_TYPE_BINARY, "B", binary, 3));
    ASSERT_EQ(1, Platform_RegistrySetValue(key, REGISTRY_TYPE_SZ, NULL, "", 0));
    Platform_RegistryCloseKey(&key);
    // Error output is joined in, so a reader that fails shows its message in the failed
    // comparison.
    std::string output = CoreTest_RunCommand(
        "python3 " HOST_SOURCE_DIR "/tools/peers/registry_reader.py '" + UserHive() + "' 2>&1");
    EXPECT_EQ(
        "[Soft]\n"
        "[Soft\\Vendor/Name]\n"
        "[Soft\\Vendor/Name\\.hidden]\n"
        "Text = 1:caf\xC3\xA9\n"
        "Path = 2:%HOME%\n"
        "D = 4:4294967295\n"
        "Q = 11:72623859790382856\n"
        "B = 3:0001fe\n"
        " = 1:\n",
        output);
    std::string file = UserHive() + "/soft/vendor%2Fname/%2Ehidden/.values";
    std::string damaged = CoreTest_ReadFile(file);
    damaged[10] ^= 1;
    FILE *out = fopen(file.c_str(), "wb");
    fwrite(damaged.data(), 1, damaged.size(), out);
    fclose(out);
    // Throws the reader's output away and prints its exit status instead: a single flipped bit
    // must make it end with 1.
    output = CoreTest_RunCommand("python3 " HOST_SOURCE_DIR "/tools/peers/registry_reader.py '" +
                                 UserHive() + "' >/dev/null 2>&1; echo $?");
    EXPECT_EQ("1\n", output);
}

// ---------------------------------------------------------------------------
// As root on the real machine hive: another user's rights and the grants.

class RegistryRootTest : public CoreTest {
   protected:
    RegistryRootTest() : CoreTest(0, "registry") {}
    void SetUp() override {
        // Skipping returns before Base is set, and gtest still calls TearDown after a skip, so an
        // empty Base is the sign that nothing was set up.
        if (geteuid() != 0 || getpwnam("orbuser") == NULL || access("/usr/bin/getfacl", X_OK) != 0)
            GTEST_SKIP() << "needs root, the user orbuser and getfacl";
        CoreTest::SetUp();
        // These keys go into the machine's real hive, so the process id keeps runs at the same
        // time apart. The whitelist entry below covers this one key and what is under it.
        Base = "HostTest" + std::to_string(getpid());
        ASSERT_EQ(1, Registry_AddWhitelistPath(1, ("machine\\" + Base).c_str()));
    }
    void TearDown() override {
        if (Base.empty())
            return;
        // Runs after failed assertions too, so no test keys stay in the real hive. It comes before
        // the base class is torn down because the delete needs the whitelist entry from SetUp.
        Registry_DeleteKey("default", "machine", Base.c_str());
        CoreTest::TearDown();
    }
    // The helper as orbuser: "<answer> <error> <text>".
    std::string AsUser(const std::string &arguments) {
        // A separate process is needed because the kernel checks rights by user. --init-groups
        // loads the user's extra groups, without which a grant to a group would not reach it. The
        // arguments pass through a shell, so callers put quotes around paths with backslashes.
        return CoreTest_RunCommand(
            "setpriv --reuid=orbuser --regid=orbuser --init-groups " PLATFORM_HELPER " " +
            arguments + " 2>&1");
    }
    std::string Base;
};

TEST_F(RegistryRootTest, OtherUsersReadMachineKeysAndWriteOnlyGrantedOnes) {
    std::string plain = Base + "\\Plain";
    std::string shared = Base + "\\Shared";
    ASSERT_EQ(1, Registry_SetString("default", "default", "machine", plain.c_str(), "v", "root"));
    EXPECT_EQ("1 0 root\n", AsUser("regread machine '" + plain + "' v"));
    // The plain key was made with default rights: the other user can read it but can neither
    // replace its value nor, in the next line, add a subkey.
    EXPECT_EQ("0 5 \n", AsUser("regwrite machine '" + plain + "' v user"));
    EXPECT_EQ("0 5 \n", AsUser("regwrite machine '" + plain + "\\Sub' v user"));

    ASSERT_EQ(1, Registry_SetString("default", "Users", "machine", shared.c_str(), "v", "root"));
    EXPECT_EQ("1 0 \n", AsUser("regwrite machine '" + shared + "' v user"));
    // The grant on the parent lets the other user make a new key below it, which then has that
    // user as its owner.
    EXPECT_EQ("1 0 \n", AsUser("regwrite machine '" + shared + "\\Sub' w user"));
    char out[REGISTRY_STRINGSIZE];
    // Reads back as root to show that the write took effect and that the helper's answer of 1 was
    // not empty.
    EXPECT_EQ(1, Registry_GetString("default", "machine", shared.c_str(), "v", "", out));
    EXPECT_STREQ("user", out);
    EXPECT_EQ(1,
              Registry_GetString("default", "machine", (shared + "\\Sub").c_str(), "w", "", out));

    std::string folder = "/var/lib/orb/registry/machine32/hosttest" + std::to_string(getpid());
    std::string acl = CoreTest_RunCommand("getfacl -p '" + folder + "/shared' 2>&1");
    // The line breaks on both sides make this match a whole line, so the "default:" entry cannot
    // stand in for it. getfacl adds a remark to entries that the mask cuts down, so a match also
    // means the rights are in force.
    EXPECT_NE(std::string::npos, acl.find("\ngroup:users:rwx\n")) << acl;
    EXPECT_NE(std::string::npos, acl.find("\ndefault:group:users:rwx\n")) << acl;
    // The default entries are what new subkeys start from; a narrower mask here would cut the
    // group's rights on them.
    EXPECT_NE(std::string::npos, acl.find("\ndefault:mask::rwx\n")) << acl;
    // This folder was made by the other user's process and never had a grant of its own, so its
    // group entry can only come from the parent's default list.
    acl = CoreTest_RunCommand("getfacl -p '" + folder + "/shared/sub' 2>&1");
    EXPECT_NE(std::string::npos, acl.find("\ngroup:users:rwx\n")) << acl;  // inherited
}
