// The platform's script classes through the interop manager: each method
// called as page script calls it (JSON in, "returnValue" out), with the
// missing and mistyped arguments, and the success paths checked against the
// real files, registry store, processes and a socat peer on a pipe.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/base64.h"
#include "platform/registry.h"
#include "platform/sysinfo.h"
#include "runtime/interop.h"
#include "runtime/notification.h"
#include "runtime/platformscript.h"
#include "support/childprocess.h"
#include "support/interop_invoke.h"
#include "support/registry_hives.h"

// Puts the script classes through tables of JSON requests and longer exchanges, checking the reply
// text, the ok flag and, where a case names one, a logged line. RunCases creates one instance per
// table and sends the requests in order, so a later case can depend on what an earlier one set.
// Longer tests get an instance id from Interop_NewInstance, call through Invoke and compare
// replies with native calls or command-line tools. Pipe and process events arrive through the
// notification center, so those tests alternate Interop_Process and NotificationCenter_Process
// until the notice comes.
struct ScriptCase {
    const char *Json;  // "$D" stands for the test's folder
    int Ok;
    const char *Reply;
    const char *LogLine;  // a line the call must have logged, or NULL
};

static std::string ScriptTest_Replace(std::string text, const std::string &dir) {
    // The search resumes at the start of the text just inserted, so the folder name must not
    // itself contain "$D", or the loop would not end.
    for (size_t at = text.find("$D"); at != std::string::npos; at = text.find("$D", at))
        text.replace(at, 2, dir);
    return text;
}

// Adds a scratch folder, a log file and the host's script classes to the registry fixture.
// Whatever a test installs globally, such as the certificate check, is undone in TearDown.
class PlatformScriptTest : public RegistryHivesTest {
   protected:
    PlatformScriptTest() : RegistryHivesTest("interop") {}
    void SetUp() override {
        RegistryHivesTest::SetUp();
        Dir = CoreTest_TempDir("script");
        LogPath = CoreTest_TempDir("log") + "/host.developer.log";
        // Refusals are checked by the line they log, so file logging has to be on before the first
        // call is made.
        Debug_SetFlags(LogPath.c_str(), DEBUG_FILE);
        // Registers the ORB classes; without it Interop_NewInstance would have no class to create
        // in the tests below.
        ASSERT_EQ(1, Interop_AddHostLibraries());
        // The host's start-up installs the signature layer's check; these
        // tests see this layer on its own and install their own.
        PlatformScript_SetCertificateCheck(NULL);
    }
    void TearDown() override {
        PlatformScript_SetCertificateCheck(NULL);
        // Interop goes down while the notification center still runs, and the process step after
        // it handles what the shutdown left pending there. Both come before the base fixture ends.
        Interop_Shutdown();
        NotificationCenter_Process();
        Debug_SetFlags(nullptr, 0);
        RegistryHivesTest::TearDown();
    }
    std::string Log() { return CoreTest_ReadFile(LogPath); }
    // The outcome has two parts: the returned text is the JSON reply, and ok tells whether the
    // call was accepted. A refused call still has a reply, such as false or 0.
    std::string Invoke(const char *id, const std::string &json, int *ok) {
        return InteropTest_Invoke(id, json, ok);
    }
    // Creates the class's instance and runs the cases in order.
    void RunCases(const char *className, const ScriptCase *cases, size_t count) {
        char id[INTEROP_INSTANCEIDSIZE] = "";
        ASSERT_EQ(1, Interop_NewInstance(className, id, 0, nullptr, nullptr));
        for (size_t i = 0; i < count; i++) {
            const ScriptCase &c = cases[i];
            // The folder is filled into the request and the expected reply, but not into LogLine;
            // a log text that involves a path therefore names just its tail.
            std::string json = ScriptTest_Replace(c.Json, Dir);
            SCOPED_TRACE(json);
            // Starts at a value that no case expects, so a call that leaves it unwritten fails the
            // comparison.
            int ok = -1;
            EXPECT_EQ(ScriptTest_Replace(c.Reply, Dir), Invoke(id, json, &ok));
            EXPECT_EQ(c.Ok, ok);
            if (c.LogLine != nullptr) {
                // The search covers everything logged since set-up, not just this call, so a line
                // pins down its own case only when its text is unique in the table.
                EXPECT_NE(std::string::npos, Log().find(c.LogLine)) << c.LogLine;
            }
        }
    }
    std::string Dir, LogPath;
};

// ---------------------------------------------------------------------------
// ORB.Registry

TEST_F(PlatformScriptTest, RegistryMethodsReadWriteTheStoreThroughTheWhitelist) {
    // The entry covers keys below it too: the table writes to Software\Orb\App under this
    // permission, while Software\Other is turned down.
    ASSERT_EQ(1, Registry_AddWhitelistPath(1, "user\\Software\\Orb"));
// The arguments shared by calls that read or delete. K names the same key as S but leaves out
// "security", which the set methods require.
#define K "\"view\":\"default\",\"type\":\"user\",\"key\":\"Software\\\\Orb\\\\App\""
#define S                                                                      \
    "\"view\":\"default\",\"security\":\"default\",\"type\":\"user\",\"key\":" \
    "\"Software\\\\Orb\\\\App\""
    // The table separates two kinds of failure. A missing or mistyped argument gives ok 0, a
    // default reply of the method's type and a log line; a well-formed call that cannot be carried
    // out gives ok 1 and false. The order matters: the key is absent at first, exists once a value
    // is set, outlives the deletion of one value, and is gone after deleteKey. The int32 value
    // 2147483648 is one above the largest allowed and is refused rather than wrapped to a negative
    // number. An unknown method name gives "{}" with ok 1, but a request with no method at all
    // gives ok 0.
    static const ScriptCase cases[] = {
        {"{\"method\":\"keyExists\"," K "}", 1, "{\"returnValue\":false}", nullptr},
        {"{\"method\":\"keyExists\",\"view\":\"default\",\"type\":\"user\"}", 0,
         "{\"returnValue\":false}", "Parameter missing (Registry.keyExists::key)\n"},
        {"{\"method\":\"keyExists\",\"view\":32,\"type\":\"user\",\"key\":\"A\"}", 0,
         "{\"returnValue\":false}", "Incorrect parameter type (Registry.keyExists::view)\n"},
        {"{\"method\":\"setString\"," S ",\"name\":\"s\",\"value\":\"hello\"}", 1,
         "{\"returnValue\":true}", nullptr},
        {"{\"method\":\"getString\"," K ",\"name\":\"s\",\"defaultValue\":\"d\"}", 1,
         "{\"returnValue\":\"hello\"}", nullptr},
        {"{\"method\":\"getString\"," K ",\"name\":\"none\",\"defaultValue\":\"d\"}", 1,
         "{\"returnValue\":\"d\"}", nullptr},
        {"{\"method\":\"getString\"," K ",\"name\":\"s\"}", 0, "{\"returnValue\":\"\"}",
         "Parameter missing (Registry.getString::defaultValue)\n"},
        {"{\"method\":\"setString\",\"view\":\"default\",\"type\":\"user\",\"key\":\"K\","
         "\"name\":\"s\",\"value\":\"v\"}",
         0, "{\"returnValue\":false}", "Parameter missing (Registry.setString::security)\n"},
        {"{\"method\":\"setInt32\"," S ",\"name\":\"i\",\"value\":-5}", 1, "{\"returnValue\":true}",
         nullptr},
        {"{\"method\":\"getInt32\"," K ",\"name\":\"i\",\"defaultValue\":7}", 1,
         "{\"returnValue\":-5}", nullptr},
        {"{\"method\":\"setInt32\"," S ",\"name\":\"i\",\"value\":2147483648}", 0,
         "{\"returnValue\":false}", "Incorrect parameter type (Registry.setInt32::value)\n"},
        // Above 2^32: the 64-bit number unchanged.
        {"{\"method\":\"setInt64\"," S ",\"name\":\"q\",\"value\":4294967296123}", 1,
         "{\"returnValue\":true}", nullptr},
        {"{\"method\":\"getInt64\"," K ",\"name\":\"q\",\"defaultValue\":0}", 1,
         "{\"returnValue\":4294967296123}", nullptr},
        {"{\"method\":\"getInt64\"," K ",\"name\":\"q\",\"defaultValue\":\"0\"}", 0,
         "{\"returnValue\":0}", "Incorrect parameter type (Registry.getInt64::defaultValue)\n"},
        {"{\"method\":\"deleteValue\"," K ",\"name\":\"s\"}", 1, "{\"returnValue\":true}", nullptr},
        {"{\"method\":\"getString\"," K ",\"name\":\"s\",\"defaultValue\":\"gone\"}", 1,
         "{\"returnValue\":\"gone\"}", nullptr},
        {"{\"method\":\"keyExists\"," K "}", 1, "{\"returnValue\":true}", nullptr},
        // Outside the whitelist nothing is written.
        {"{\"method\":\"setString\",\"view\":\"default\",\"security\":\"default\","
         "\"type\":\"user\",\"key\":\"Software\\\\Other\",\"name\":\"s\",\"value\":\"v\"}",
         1, "{\"returnValue\":false}", nullptr},
        {"{\"method\":\"deleteKey\"," K "}", 1, "{\"returnValue\":true}", nullptr},
        {"{\"method\":\"keyExists\"," K "}", 1, "{\"returnValue\":false}", nullptr},
        {"{\"method\":\"KeyExists\"," K "}", 1, "{}", nullptr},  // names compare exactly
        {"{\"key\":\"x\"}", 0, "{}", "Class invoker unable to find method (Registry)\n"},
    };
#undef K
#undef S
    RunCases("ORB.Registry", cases, sizeof(cases) / sizeof(cases[0]));
    // What the store holds, read natively.
    EXPECT_EQ(0, Registry_KeyExists("default", "user", "Software\\Other"));
}

TEST_F(PlatformScriptTest, RegistryInt64ReachesTheStoreUnchanged) {
    ASSERT_EQ(1, Registry_AddWhitelistPath(1, "user\\Software\\Orb"));
    char id[INTEROP_INSTANCEIDSIZE] = "";
    ASSERT_EQ(1, Interop_NewInstance("ORB.Registry", id, 0, nullptr, nullptr));
    // The id is the class name itself, whereas a pipe instance gets a 32-character id.
    EXPECT_STREQ("ORB.Registry", id);  // the one shared instance
    int ok = 0;
    EXPECT_EQ("{\"returnValue\":true}",
              Invoke(id,
                     "{\"method\":\"setInt64\",\"view\":\"default\",\"security\":\"default\","
                     "\"type\":\"user\",\"key\":\"Software\\\\Orb\",\"name\":\"big\","
                     "\"value\":-8589934593}",
                     &ok));
    int64_t value = 0;
    // The value is -(2^33 + 1). Cut to 32 bits it would read back as -1, and a failed write would
    // give the default 0, so either mistake shows.
    ASSERT_EQ(1, Registry_GetInt64("default", "user", "Software\\Orb", "big", 0, &value));
    EXPECT_EQ(-8589934593LL, value);
}

// ---------------------------------------------------------------------------
// ORB.FileSystem

TEST_F(PlatformScriptTest, FileSystemMethodsAgainstRealFiles) {
    CoreTest_WriteFile(Dir + "/a.txt", "alpha");
    CoreTest_WriteFile(Dir + "/b.txt", "old contents");
    // Builds a nested folder holding a file, plus a symbolic link to /etc. Erasing the tree must
    // remove the link without following it.
    ASSERT_EQ(0, system(("mkdir -p '" + Dir + "/tree/x/y' && echo 1 > '" + Dir +
                         "/tree/x/y/f' && ln -s /etc '" + Dir + "/tree/link'")
                            .c_str()));
    // The erase and create methods return an error number rather than true or false, with 0 for
    // success. Erasing what is already gone and creating what already exists both count as
    // success. Log lines name the class as "Path", not "FileSystem". Cases build on each other:
    // b.txt is overwritten by the copy before it is erased, and the tree is found before it is
    // removed.
    static const ScriptCase cases[] = {
        {"{\"method\":\"fileExists\",\"fileName\":\"$D/a.txt\"}", 1, "{\"returnValue\":true}",
         nullptr},
        {"{\"method\":\"fileExists\",\"fileName\":\"$D/none\"}", 1, "{\"returnValue\":false}",
         nullptr},
        {"{\"method\":\"fileExists\"}", 0, "{\"returnValue\":false}",
         "Parameter missing (Path.fileExists::fileName)\n"},
        {"{\"method\":\"fileCopy\",\"sourceFilename\":\"$D/a.txt\",\"targetFilename\":\"$D/"
         "b.txt\"}",
         1, "{\"returnValue\":true}", nullptr},  // overwrites
        {"{\"method\":\"fileCopy\",\"sourceFilename\":\"$D/none\",\"targetFilename\":\"$D/c.txt\"}",
         1, "{\"returnValue\":false}", nullptr},
        {"{\"method\":\"fileCopy\",\"sourceFilename\":\"$D/a.txt\"}", 0, "{\"returnValue\":false}",
         "Parameter missing (Path.fileCopy::targetFilename)\n"},
        {"{\"method\":\"fileErase\",\"fileName\":\"$D/b.txt\"}", 1, "{\"returnValue\":0}", nullptr},
        {"{\"method\":\"fileErase\",\"fileName\":\"$D/b.txt\"}", 1, "{\"returnValue\":0}",
         nullptr},  // already gone
        {"{\"method\":\"fileErase\",\"fileName\":\"/proc/self/status\"}", 1, "{\"returnValue\":5}",
         nullptr},  // may not be removed, not even by root
        {"{\"method\":\"fileErase\",\"fileName\":7}", 0, "{\"returnValue\":0}",
         "Incorrect parameter type (Path.fileErase::fileName)\n"},
        {"{\"method\":\"directoryExists\",\"directory\":\"$D/tree\"}", 1, "{\"returnValue\":true}",
         nullptr},
        {"{\"method\":\"directoryExists\",\"directory\":\"$D/a.txt\"}", 1,
         "{\"returnValue\":false}", nullptr},
        {"{\"method\":\"directoryCreate\",\"directory\":\"$D/made\"}", 1, "{\"returnValue\":0}",
         nullptr},
        {"{\"method\":\"directoryCreate\",\"directory\":\"$D/made\"}", 1, "{\"returnValue\":0}",
         nullptr},  // present
        {"{\"method\":\"directoryCreate\",\"directory\":\"$D/a.txt/sub\"}", 1,
         "{\"returnValue\":3}", nullptr},  // a file stands where a folder should
        {"{\"method\":\"directoryErase\",\"directory\":\"$D/tree\"}", 1, "{\"returnValue\":0}",
         nullptr},
        {"{\"method\":\"directoryErase\",\"directory\":\"$D/never\"}", 1, "{\"returnValue\":0}",
         nullptr},
        {"{\"method\":\"getModifiedTime\",\"fileName\":\"$D/none\"}", 1, "{\"returnValue\":0}",
         nullptr},
        {"{\"method\":\"setGroup\",\"fileName\":\"$D/a.txt\",\"type\":\"Admins\"}", 1,
         "{\"returnValue\":false}", nullptr},
        {"{\"method\":\"setGroup\",\"fileName\":\"$D/a.txt\"}", 0, "{\"returnValue\":false}",
         "Parameter missing (Path.setGroup::type)\n"},
        {"{\"method\":\"getFreeDiskSpace\",\"path\":false}", 0, "{\"returnValue\":0}",
         "Incorrect parameter type (Path.getFreeDiskSpace::path)\n"},
    };
    RunCases("ORB.FileSystem", cases, sizeof(cases) / sizeof(cases[0]));
    // Left by the getModifiedTime case on the missing file, whose reply of 0 alone does not say
    // why. The code 2 is the one translateError calls "Missing".
    EXPECT_EQ(2u, FileSystemScript_GetTimeError());
    // The copy is byte for byte the source; the erased tree is gone and the
    // link's target was not entered.
    int status = -1;
    // cmp reports a non-zero status when one of its files cannot be opened, which is the case once
    // b.txt is erased.
    ChildProcess_Run("cmp -s '" + Dir + "/a.txt' '" + Dir + "/b.txt'", &status);
    EXPECT_NE(0, status) << "b.txt was erased after the copy";
    EXPECT_FALSE(CoreTest_FileExists(Dir + "/tree"));
    // The file behind the link must still be there; a recursive erase that entered the link would
    // have reached it.
    EXPECT_TRUE(CoreTest_FileExists("/etc/passwd"));
    struct stat info;
    ASSERT_EQ(0, stat((Dir + "/made").c_str(), &info));
    EXPECT_TRUE(S_ISDIR(info.st_mode));
}

TEST_F(PlatformScriptTest, FileSystemCopyTimesSpaceAndGroupAgreeWithTheTools) {
    // The length is given because the data starts with a zero byte, which would otherwise end the
    // string at once: three control bytes, six letters and one high byte make 10.
    CoreTest_WriteFile(Dir + "/a.bin", std::string("\0\1\2binary\xff", 10));
    // A fixed modification time, so that the value read back cannot be confused with the time the
    // file was written.
    ASSERT_EQ(0, system(("touch -d @1700000000 '" + Dir + "/a.bin'").c_str()));
    char id[INTEROP_INSTANCEIDSIZE] = "";
    ASSERT_EQ(1, Interop_NewInstance("ORB.FileSystem", id, 0, nullptr, nullptr));
    int ok = 0;
    EXPECT_EQ("{\"returnValue\":true}",
              Invoke(id,
                     "{\"method\":\"fileCopy\",\"sourceFilename\":\"" + Dir +
                         "/a.bin\",\"targetFilename\":\"" + Dir + "/copy.bin\"}",
                     &ok));
    int status = -1;
    // Exit status 0 means the files are identical, including the zero byte and the byte above 127.
    ChildProcess_Run("cmp '" + Dir + "/a.bin' '" + Dir + "/copy.bin'", &status);
    EXPECT_EQ(0, status);

    // tr strips the line break that stat prints, so the number can be placed straight into the
    // expected JSON.
    EXPECT_EQ(
        "{\"returnValue\":" + ChildProcess_Run("stat -c %Y '" + Dir + "/a.bin' | tr -d '\\n'") +
            "}",
        Invoke(id, "{\"method\":\"getModifiedTime\",\"fileName\":\"" + Dir + "/a.bin\"}", &ok));
    // A successful time call reports error 0, which separates a real answer from the 0 returned on
    // failure.
    EXPECT_EQ(0u, FileSystemScript_GetTimeError());
    std::string created =
        Invoke(id, "{\"method\":\"getCreationTime\",\"fileName\":\"" + Dir + "/a.bin\"}", &ok);
    EXPECT_EQ(1, ok);
    // The creation time cannot be set in advance the way touch sets the modification time, so the
    // test just requires an answer other than 0.
    EXPECT_NE("{\"returnValue\":0}", created);

    // Free space: what df reports for the same file system, give or take
    // what other writers did meanwhile.
    std::string reply =
        Invoke(id, "{\"method\":\"getFreeDiskSpace\",\"path\":\"" + Dir + "\"}", &ok);
    // The prefix must sit at position 0, because the number is then parsed from the first
    // character after it.
    ASSERT_EQ(0u, reply.find("{\"returnValue\":")) << reply;
    long long ours = atoll(reply.c_str() + strlen("{\"returnValue\":"));
    // -B1 makes df count in bytes, the unit the reply is compared in, and tail drops the header
    // line.
    long long df =
        atoll(ChildProcess_Run("df --output=avail -B1 '" + Dir + "' | tail -n 1").c_str());
    EXPECT_GT(ours, 0);
    // The allowed difference is 256 times 2^20 bytes, or 268435456, since other programs may write
    // to the disk between the two readings.
    EXPECT_LT(llabs(ours - df), 256LL << 20) << ours << " vs " << df;

    // The group grant, as getfacl sees it.
    EXPECT_EQ("{\"returnValue\":true}", Invoke(id,
                                               "{\"method\":\"setGroup\",\"fileName\":\"" + Dir +
                                                   "/a.bin\",\"type\":\"Users\"}",
                                               &ok));
    std::string acl = ChildProcess_Run("getfacl -cp '" + Dir + "/a.bin' 2>/dev/null");
    // The grant may take two forms. Where getfacl lists an entry for the group "users", the access
    // list carries it; otherwise the file's own group must have become "users".
    if (acl.find("group:users:") == std::string::npos) {
        // No access lists on this file system: the grant went to the group.
        EXPECT_EQ("users\n", ChildProcess_Run("stat -c %G '" + Dir + "/a.bin'"));
    }
}

// ---------------------------------------------------------------------------
// ORB.Platform

static int ScriptTest_CheckCertificate(const char *path) {
    // Decides from the path text alone, so the certificate files named in the tests need not
    // exist.
    return strstr(path, "good") != NULL;
}

TEST_F(PlatformScriptTest, PlatformMethodsAnswerWhatTheSystemSays) {
    // Two createShortcut cases differ only in "flags", the text "0" against the number 0, so the
    // refusal of the first can only come from that type. With no certificate check installed,
    // authenticateX509 is still an accepted call but answers false and logs why, even for a path
    // the test's own check would pass. The prefix "translate" of a real method name is not matched
    // and gets the empty reply of an unknown method.
    static const ScriptCase cases[] = {
        {"{\"method\":\"translateError\",\"error\":5}", 1, "{\"returnValue\":\"AccessDenied\"}",
         nullptr},
        {"{\"method\":\"translateError\",\"error\":2}", 1, "{\"returnValue\":\"Missing\"}",
         nullptr},
        {"{\"method\":\"translateError\",\"error\":0}", 1, "{\"returnValue\":\"None\"}", nullptr},
        {"{\"method\":\"translateError\",\"error\":\"5\"}", 0, "{\"returnValue\":\"\"}",
         "Incorrect parameter type (Platform.translateError::error)\n"},
        {"{\"method\":\"timeToRFC1123\",\"date\":0}", 1,
         "{\"returnValue\":\"Thu, 01 Jan 1970 00:00:00 GMT\"}", nullptr},
        {"{\"method\":\"timeToRFC1123\"}", 0, "{\"returnValue\":\"\"}",
         "Parameter missing (Platform.timeToRFC1123::date)\n"},
        {"{\"method\":\"shellOpen\"}", 0, "{\"returnValue\":false}",
         "Parameter missing (Platform.shellOpen::path)\n"},
        {"{\"method\":\"findWindow\",\"caption\":\"x\",\"className\":\"y\","
         "\"searchOnlyVisible\":\"yes\"}",
         0, "{\"returnValue\":false}",
         "Incorrect parameter type (Platform.findWindow::searchOnlyVisible)\n"},
        {"{\"method\":\"findProcess\",\"filename\":\"no-such-program-4f1c\"}", 1,
         "{\"returnValue\":0}", nullptr},
        {"{\"method\":\"createShortcut\",\"executable\":\"/bin/true\",\"parameter\":\"--x\","
         "\"iconId\":0,\"location\":\"$D\",\"description\":\"Orb Test\","
         "\"iconLocation\":\"\",\"flags\":\"0\"}",
         0, "{\"returnValue\":false}",
         "Incorrect parameter type (Platform.createShortcut::flags)\n"},
        {"{\"method\":\"createShortcut\",\"executable\":\"/bin/true\",\"parameter\":\"--x\","
         "\"iconId\":0,\"location\":\"$D\",\"description\":\"Orb Test\","
         "\"iconLocation\":\"\",\"flags\":0}",
         1, "{\"returnValue\":true}", nullptr},
        {"{\"method\":\"removeShortcut\",\"location\":\"$D\"}", 0, "{\"returnValue\":false}",
         "Parameter missing (Platform.removeShortcut::description)\n"},
        {"{\"method\":\"authenticateX509\",\"filename\":\"$D/good.der\"}", 1,
         "{\"returnValue\":false}", "No certificate check installed ("},
        {"{\"method\":\"access\",\"path\":\"$D\",\"permissions\":3,\"recurse\":true}", 1,
         "{\"returnValue\":true}", nullptr},
        {"{\"method\":\"access\",\"path\":\"$D\",\"permissions\":1}", 0, "{\"returnValue\":false}",
         "Parameter missing (Platform.access::recurse)\n"},
        {"{\"method\":\"getFreeDiskSpace\"}", 0, "{\"returnValue\":0}",
         "Parameter missing (Platform.getFreeDiskSpace::path)\n"},
        {"{\"method\":\"translate\",\"error\":5}", 1, "{}", nullptr},
    };
    RunCases("ORB.Platform", cases, sizeof(cases) / sizeof(cases[0]));
    // The shortcut is a Desktop Entry that the tools accept.
    std::string entry = Dir + "/Orb Test.desktop";
    // The file name is the shortcut's description with ".desktop" added, inside the location
    // folder.
    ASSERT_TRUE(CoreTest_FileExists(entry));
    int status = -1;
    // Error output is merged into the captured text so that a failed validation shows its
    // complaints in the test report.
    std::string complaints =
        ChildProcess_Run("desktop-file-validate '" + entry + "' 2>&1", &status);
    EXPECT_EQ(0, status) << complaints;
    char id[INTEROP_INSTANCEIDSIZE] = "";
    ASSERT_EQ(1, Interop_NewInstance("ORB.Platform", id, 0, nullptr, nullptr));
    int ok = 0;
    // Location and description are enough to find the shortcut again, because its path is built
    // from these two.
    EXPECT_EQ("{\"returnValue\":true}", Invoke(id,
                                               "{\"method\":\"removeShortcut\",\"location\":\"" +
                                                   Dir + "\",\"description\":\"Orb Test\"}",
                                               &ok));
    EXPECT_FALSE(CoreTest_FileExists(entry));
}

TEST_F(PlatformScriptTest, PlatformFactsAgreeWithTheirTools) {
    char id[INTEROP_INSTANCEIDSIZE] = "";
    ASSERT_EQ(1, Interop_NewInstance("ORB.Platform", id, 0, nullptr, nullptr));
    int ok = 0;
    // RFC 1123 dates as python's email module writes them.
    std::string date = ChildProcess_Run(
        "python3 -c 'import email.utils; print(email.utils.formatdate(1700000000.75, "
        "usegmt=True), end=\"\")'");
    // The date has a fraction of 0.75 seconds, which the text form cannot show; both sides must
    // treat it the same way. The python call prints without a line break so its text fits between
    // the quotes.
    EXPECT_EQ("{\"returnValue\":\"" + date + "\"}",
              Invoke(id, "{\"method\":\"timeToRFC1123\",\"date\":1700000000.75}", &ok));
    // This program, found by its file name.
    EXPECT_EQ(
        "{\"returnValue\":" + std::to_string(getpid()) + "}",
        Invoke(id, "{\"method\":\"findProcess\",\"filename\":\"runtime_platformscript_test\"}",
               &ok));
    // The user's language and country are what the platform reports.
    char language[64] = "", country[64] = "";
    // The expected text is asked from the platform at run time, so the test does not depend on the
    // language or country of the machine.
    Platform_GetUserLanguage(language, sizeof(language));
    Platform_GetUserCountry(country, sizeof(country));
    EXPECT_EQ(std::string("{\"returnValue\":\"") + language + "\"}",
              Invoke(id, "{\"method\":\"getUserLanguage\"}", &ok));
    EXPECT_EQ(std::string("{\"returnValue\":\"") + country + "\"}",
              Invoke(id, "{\"method\":\"getUserCountry\"}", &ok));
    // The certificate check once the host installed one.
    PlatformScript_SetCertificateCheck(ScriptTest_CheckCertificate);
    // Shows that the script method passes on the verdict of the installed check: true for the path
    // with "good" in it, false for the other. TearDown takes the check out again.
    EXPECT_EQ("{\"returnValue\":true}",
              Invoke(id, "{\"method\":\"authenticateX509\",\"filename\":\"/x/good.der\"}", &ok));
    EXPECT_EQ("{\"returnValue\":false}",
              Invoke(id, "{\"method\":\"authenticateX509\",\"filename\":\"/x/bad.der\"}", &ok));
    // Access agrees with test(1) for a file only its owner may touch.
    CoreTest_WriteFile(Dir + "/own", "x");
    // Readable and writable by the owner alone, so the answer depends on the account that runs the
    // test.
    chmod((Dir + "/own").c_str(), 0600);
    int status = -1;
    // The shell's own test command runs under the same account and its exit status sets the
    // expectation, 0 meaning readable. No answer is hard-coded, so the comparison also holds when
    // run as root.
    ChildProcess_Run("test -r '" + Dir + "/own'", &status);
    EXPECT_EQ(status == 0 ? "{\"returnValue\":true}" : "{\"returnValue\":false}",
              Invoke(id,
                     "{\"method\":\"access\",\"path\":\"" + Dir +
                         "/own\",\"permissions\":1,\"recurse\":false}",
                     &ok));
    ChildProcess_Run("test -w /proc/version", &status);
    // Permission 2 is compared with a write test, as 1 was with a read test above.
    EXPECT_EQ(status == 0 ? "{\"returnValue\":true}" : "{\"returnValue\":false}",
              Invoke(id,
                     "{\"method\":\"access\",\"path\":\"/proc/version\",\"permissions\":2,"
                     "\"recurse\":false}",
                     &ok));
}

// ---------------------------------------------------------------------------
// ORB.Pipe

struct ScriptNotice {
    // What an observer saw, copied into strings so that the tests can look at it after the
    // callback has returned.
    std::string Type, Name, Sender, Buffer;
};

// The context is the test's vector of notices. The "buffer" text is Base64 and is decoded before
// it is stored; when the info, the text or a valid decoding is missing, the notice is still
// recorded, with an empty buffer.
static int ScriptTest_OnRead(void *context, const char *type, const char *name, const char *sender,
                             Dictionary *info) {
    const char *text = nullptr;
    std::string buffer;
    if (info != nullptr && Dictionary_GetStringPtr(info, "buffer", &text) && text != nullptr) {
        char bytes[8192];
        int32_t length = 0;
        if (Base64_Decode(text, bytes, sizeof(bytes), &length) && length >= 0)
            buffer.assign(bytes, (size_t)length);
    }
    ((std::vector<ScriptNotice> *)context)->push_back({type, name, sender, buffer});
    return 1;
}

// Points XDG_RUNTIME_DIR at a private folder for the length of a test, so the pipes made here
// cannot meet those of a running program.
class PipeScriptTest : public PlatformScriptTest {
   protected:
    void SetUp() override {
        PlatformScriptTest::SetUp();
        // mkdtemp writes the final name into this array, so it has to be a writable copy. The
        // socket path under the folder must fit a Unix socket address, roughly a hundred bytes,
        // which a short name in /tmp leaves room for.
        char folder[] = "/tmp/orbs-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(folder));
        Runtime = folder;
        const char *saved = getenv("XDG_RUNTIME_DIR");
        // Copied into a string before setenv, which may make the pointer from getenv invalid. An
        // unset variable is kept as empty text and is unset again in TearDown.
        SavedRuntime = saved != nullptr ? saved : "";
        setenv("XDG_RUNTIME_DIR", folder, 1);
    }
    void TearDown() override {
        // The base tear-down shuts interop down, and pipes with it, while the variable and the
        // folder still exist; the folder is removed last.
        PlatformScriptTest::TearDown();
        if (SavedRuntime.empty())
            unsetenv("XDG_RUNTIME_DIR");
        else
            setenv("XDG_RUNTIME_DIR", SavedRuntime.c_str(), 1);
        ChildProcess_Run("rm -rf '" + Runtime + "'");
    }
    std::string Runtime, SavedRuntime;
};

TEST_F(PipeScriptTest, PipeMethodsAndTheirArguments) {
    // One pipe instance takes the whole table, so the getters confirm what the setters stored. By
    // the time "start" is called, the name is "scripted" and openExisting is true, which makes it
    // a client with no server to reach. A write without a peer is a valid call that delivers 0
    // bytes, while text that is not Base64 is refused with ok 0. The number 1 is not accepted
    // where true or false is required.
    static const ScriptCase cases[] = {
        {"{\"method\":\"getName\"}", 1, "{\"returnValue\":\"\"}", nullptr},
        {"{\"method\":\"setName\",\"name\":\"scripted\"}", 1, "{\"returnValue\":true}", nullptr},
        {"{\"method\":\"getName\"}", 1, "{\"returnValue\":\"scripted\"}", nullptr},
        {"{\"method\":\"setName\"}", 0, "{\"returnValue\":false}",
         "Parameter missing (Pipe.setName::name)\n"},
        {"{\"method\":\"setBufferSize\",\"bufferSize\":65536}", 1, "{\"returnValue\":true}",
         nullptr},
        {"{\"method\":\"getBufferSize\"}", 1, "{\"returnValue\":65536}", nullptr},
        {"{\"method\":\"setBufferSize\",\"bufferSize\":\"1\"}", 0, "{\"returnValue\":false}",
         "Incorrect parameter type (Pipe.setBufferSize::bufferSize)\n"},
        {"{\"method\":\"getOpenExisting\"}", 1, "{\"returnValue\":false}", nullptr},
        {"{\"method\":\"setOpenExisting\",\"openExisting\":true}", 1, "{\"returnValue\":true}",
         nullptr},
        {"{\"method\":\"getOpenExisting\"}", 1, "{\"returnValue\":true}", nullptr},
        // No server of that name: the client end does not open.
        {"{\"method\":\"start\"}", 1, "{\"returnValue\":false}", nullptr},
        {"{\"method\":\"setOpenExisting\",\"openExisting\":1}", 0, "{\"returnValue\":false}",
         "Incorrect parameter type (Pipe.setOpenExisting::openExisting)\n"},
        {"{\"method\":\"write\",\"buffer\":\"aGVsbG8=\"}", 1, "{\"returnValue\":0}", nullptr},
        {"{\"method\":\"write\",\"buffer\":\"a%b\"}", 0, "{\"returnValue\":0}",
         "Pipe write of text that is not Base64 ("},
        {"{\"method\":\"write\"}", 0, "{\"returnValue\":0}",
         "Parameter missing (Pipe.write::buffer)\n"},
    };
    RunCases("ORB.Pipe", cases, sizeof(cases) / sizeof(cases[0]));
}

TEST_F(PipeScriptTest, WritesReachASocatPeerAndWhatItSaysArrivesAsRead) {
    char id[INTEROP_INSTANCEIDSIZE] = "";
    ASSERT_EQ(1, Interop_NewInstance("ORB.Pipe", id, 0, nullptr, nullptr));
    // Unlike the registry class, a pipe gets an id of its own, which is later the sender of its
    // notifications.
    EXPECT_EQ(32u, strlen(id));
    std::vector<ScriptNotice> notices;
    ASSERT_EQ(1, NotificationCenter_AddObserver("Pipe", "Read", &notices, ScriptTest_OnRead));
    int ok = 0;
    EXPECT_EQ("{\"returnValue\":true}",
              Invoke(id, "{\"method\":\"setName\",\"name\":\"talk\"}", &ok));
    // openExisting was not set on this instance, so start creates the server end that socat
    // connects to below.
    EXPECT_EQ("{\"returnValue\":true}", Invoke(id, "{\"method\":\"start\"}", &ok));
    ChildProcess socat;
    // socat copies its standard input to the socket and the socket to its standard output, so the
    // test can talk to the pipe through socat.In and socat.Out.
    ASSERT_TRUE(socat.Start({"socat", "-", "UNIX-CONNECT:" + Runtime + "/pipe/talk"}));
    // Until the peer is taken, a write reaches nobody; poll the manager's
    // process step, which polls the pipe.
    std::string reply;
    // At most 2000 rounds of 5 ms, about ten seconds of sleeping, so a peer that never connects
    // fails the test rather than hanging it.
    for (int i = 0; i < 2000; i++) {
        Interop_Process();
        reply = Invoke(id, "{\"method\":\"write\",\"buffer\":\"aGVsbG8=\"}", &ok);
        // The first reply other than 0 ends the loop, so the greeting is delivered once and the
        // read below finds no second copy.
        if (reply != "{\"returnValue\":0}")
            break;
        usleep(5000);
    }
    // The count is in decoded bytes: eight characters of Base64 carry the five letters of "hello".
    EXPECT_EQ("{\"returnValue\":5}", reply);
    char got[5];
    ASSERT_EQ(5u, fread(got, 1, 5, socat.Out));
    EXPECT_EQ("hello", std::string(got, 5));
    ASSERT_EQ(5, write(socat.In, "back\n", 5));
    // Both steps are needed: Interop_Process polls the pipe and fires the notification, and
    // NotificationCenter_Process runs what is queued in the center.
    for (int i = 0; i < 2000 && notices.empty(); i++) {
        Interop_Process();
        NotificationCenter_Process();
        usleep(5000);
    }
    ASSERT_EQ(1u, notices.size());
    EXPECT_EQ("Pipe", notices[0].Type);
    EXPECT_EQ("Read", notices[0].Name);
    EXPECT_EQ(std::string(id), notices[0].Sender);
    // The line break must survive, since the data is passed on as bytes and not as a line of text.
    EXPECT_EQ("back\n", notices[0].Buffer);
    NotificationCenter_RemoveObserver("Pipe", "Read", &notices, ScriptTest_OnRead);
    // With its input closed socat can finish, so the wait returns; the peer is gone before the
    // pipe instance is released.
    socat.CloseInput();
    socat.Wait();
    ASSERT_EQ(1, Interop_ReleaseInstance(id));
    // A process step comes between the release and the check that the manager no longer knows the
    // id.
    Interop_Process();
    EXPECT_EQ(0, Interop_HasInstance(id));
}

// ---------------------------------------------------------------------------
// ORB.Process

TEST_F(PlatformScriptTest, ProcessMethodsAndTheirArguments) {
    // Setter and getter pairs on one instance. Quotes in the application name are kept as given,
    // and only the short name drops them along with the folder. Argument names compare exactly, so
    // "sha1" counts as missing where "sHA1" is required, and 1.5e10 is refused because it does not
    // fit 32 bits. The launch of a missing program is a valid call that returns false and logs
    // error 2, and the process id stays 0 after it. There is no "kill" method, so that request
    // gets the empty reply.
    static const ScriptCase cases[] = {
        {"{\"method\":\"getId\"}", 1, "{\"returnValue\":0}", nullptr},
        {"{\"method\":\"getApplicationName\"}", 1, "{\"returnValue\":\"\"}", nullptr},
        {"{\"method\":\"setApplicationName\",\"applicationName\":\"\\\"$D/a b/tool.sh\\\"\"}", 1,
         "{\"returnValue\":true}", nullptr},
        {"{\"method\":\"getApplicationName\"}", 1, "{\"returnValue\":\"\\\"$D/a b/tool.sh\\\"\"}",
         nullptr},
        {"{\"method\":\"getShortApplicationName\"}", 1, "{\"returnValue\":\"tool.sh\"}", nullptr},
        {"{\"method\":\"setApplicationName\"}", 0, "{\"returnValue\":false}",
         "Parameter missing (Process.setApplicationName::applicationName)\n"},
        {"{\"method\":\"setArguments\",\"arguments\":\"-x \\\"y z\\\"\"}", 1,
         "{\"returnValue\":true}", nullptr},
        {"{\"method\":\"getArguments\"}", 1, "{\"returnValue\":\"-x \\\"y z\\\"\"}", nullptr},
        {"{\"method\":\"setArguments\",\"arguments\":5}", 0, "{\"returnValue\":false}",
         "Incorrect parameter type (Process.setArguments::arguments)\n"},
        {"{\"method\":\"setWorkingDirectory\",\"workingDirectory\":\"$D\"}", 1,
         "{\"returnValue\":true}", nullptr},
        {"{\"method\":\"getWorkingDirectory\"}", 1, "{\"returnValue\":\"$D\"}", nullptr},
        {"{\"method\":\"getShowWindow\"}", 1, "{\"returnValue\":true}", nullptr},
        {"{\"method\":\"setShowWindow\",\"showWindow\":false}", 1, "{\"returnValue\":true}",
         nullptr},
        {"{\"method\":\"getShowWindow\"}", 1, "{\"returnValue\":false}", nullptr},
        {"{\"method\":\"setShowWindow\",\"showWindow\":0}", 0, "{\"returnValue\":false}",
         "Incorrect parameter type (Process.setShowWindow::showWindow)\n"},
        {"{\"method\":\"setElevationRights\",\"elevationRights\":2}", 1, "{\"returnValue\":true}",
         nullptr},
        {"{\"method\":\"getElevationRights\"}", 1, "{\"returnValue\":2}", nullptr},
        {"{\"method\":\"setElevationRights\",\"elevationRights\":\"Elevated\"}", 0,
         "{\"returnValue\":false}",
         "Incorrect parameter type (Process.setElevationRights::elevationRights)\n"},
        {"{\"method\":\"setSHA1\",\"sHA1\":\"ABCDEF\"}", 1, "{\"returnValue\":true}", nullptr},
        {"{\"method\":\"getSHA1\"}", 1, "{\"returnValue\":\"ABCDEF\"}", nullptr},
        {"{\"method\":\"setSHA1\",\"sha1\":\"ab\"}", 0, "{\"returnValue\":false}",
         "Parameter missing (Process.setSHA1::sHA1)\n"},
        {"{\"method\":\"setSHA1Target\",\"sHA1Target\":\"$D/t\"}", 1, "{\"returnValue\":true}",
         nullptr},
        {"{\"method\":\"getSHA1Target\"}", 1, "{\"returnValue\":\"$D/t\"}", nullptr},
        {"{\"method\":\"setAuthenticateType\",\"authenticateType\":1}", 1, "{\"returnValue\":true}",
         nullptr},
        {"{\"method\":\"getAuthenticateType\"}", 1, "{\"returnValue\":1}", nullptr},
        {"{\"method\":\"setAuthenticateType\",\"authenticateType\":1.5e10}", 0,
         "{\"returnValue\":false}",
         "Incorrect parameter type (Process.setAuthenticateType::authenticateType)\n"},
        {"{\"method\":\"setAuthenticateTarget\",\"authenticateTarget\":\"$D/s\"}", 1,
         "{\"returnValue\":true}", nullptr},
        {"{\"method\":\"getAuthenticateTarget\"}", 1, "{\"returnValue\":\"$D/s\"}", nullptr},
        // The named program is missing: refused at once.
        {"{\"method\":\"launch\"}", 1, "{\"returnValue\":false}", "/a b/tool.sh) [LE: 2]"},
        {"{\"method\":\"getId\"}", 1, "{\"returnValue\":0}", nullptr},
        {"{\"method\":\"kill\"}", 1, "{}", nullptr},
    };
    RunCases("ORB.Process", cases, sizeof(cases) / sizeof(cases[0]));
}

// Stores "type/name" in the Name field and adds the "successful" and "exitCode" values when the
// info holds both. A completion with exit code 4 becomes "Process/Complete 1 4", while a notice
// without these values stays "Process/Start".
static int ScriptTest_OnProcess(void *context, const char *type, const char *name,
                                const char *sender, Dictionary *info) {
    std::string text = std::string(type) + "/" + name;
    int32_t successful = -1, code = -1;
    if (info != nullptr && Dictionary_GetBoolean(info, "successful", &successful) &&
        Dictionary_GetInt32(info, "exitCode", &code))
        text += " " + std::to_string(successful) + " " + std::to_string(code);
    ((std::vector<ScriptNotice> *)context)->push_back({type, text, sender, ""});
    return 1;
}

TEST_F(PlatformScriptTest, ProcessLaunchNotifiesANativeObserverAndIsSteppedEachTick) {
    std::string program = Dir + "/tool.sh";
    // A script sees itself as /dev/fd/N: it names its output in full.
    CoreTest_WriteFile(program,
                       "#!/bin/sh\nprintf '%s|' \"$@\" > '" + program + ".args'\nexit 4\n");
    // The script has to be executable, as launch starts it directly by its file name.
    chmod(program.c_str(), 0755);
    std::vector<ScriptNotice> notices;
    for (const char *name : {"Start", "Ready", "Complete"})
        ASSERT_EQ(1,
                  NotificationCenter_AddObserver("Process", name, &notices, ScriptTest_OnProcess));
    char id[INTEROP_INSTANCEIDSIZE] = "";
    ASSERT_EQ(1, Interop_NewInstance("ORB.Process", id, 0, nullptr, nullptr));
    int ok = 0;
    Invoke(id, "{\"method\":\"setApplicationName\",\"applicationName\":\"" + program + "\"}", &ok);
    // As this process: run as root, the default would be the desktop user.
    Invoke(id, "{\"method\":\"setElevationRights\",\"elevationRights\":2}", &ok);
    // After C and JSON unescaping the text is: a "b c" d\"e. Split into arguments it gives three:
    // a, then b c as one because of its quotes, then d"e with a literal quote.
    Invoke(id, "{\"method\":\"setArguments\",\"arguments\":\"a \\\"b c\\\" d\\\\\\\"e\"}", &ok);
    EXPECT_EQ("{\"returnValue\":true}", Invoke(id, "{\"method\":\"launch\"}", &ok));
    // Asked before the first process step, while the completion has not been handled yet, so the
    // id must still be set.
    EXPECT_NE("{\"returnValue\":0}", Invoke(id, "{\"method\":\"getId\"}", &ok));
    // Runs until the newest notice is the completion, or for at most 20000 rounds of 1 ms, roughly
    // twenty seconds of sleeping.
    for (int i = 0; i < 20000 &&
                    (notices.empty() || notices.back().Name.find("Complete") == std::string::npos);
         i++) {
        Interop_Process();
        NotificationCenter_Process();
        usleep(1000);
    }
    // Exactly three, so no stage is announced twice; the checks below fix their order.
    ASSERT_EQ(3u, notices.size());
    EXPECT_EQ("Process/Start", notices[0].Name);
    EXPECT_EQ("Process/Ready", notices[1].Name);
    // "successful" is 1 although the script ended with code 4: a non-zero exit code is reported,
    // not treated as a failed run.
    EXPECT_EQ("Process/Complete 1 4", notices[2].Name);
    for (const ScriptNotice &n : notices) EXPECT_EQ(std::string(id), n.Sender);
    // The script writes "|" after each argument it received, so the text shows both where the
    // arguments were split and that there were exactly three.
    EXPECT_EQ("a|b c|d\"e|", CoreTest_ReadFile(program + ".args"));
    // Once the process has completed, the id returns to the value it had before the launch.
    EXPECT_EQ("{\"returnValue\":0}", Invoke(id, "{\"method\":\"getId\"}", &ok));
    // The observers hold the address of the local vector, so they have to be removed before the
    // test returns.
    for (const char *name : {"Start", "Ready", "Complete"})
        NotificationCenter_RemoveObserver("Process", name, &notices, ScriptTest_OnProcess);
    ASSERT_EQ(1, Interop_ReleaseInstance(id));
    Interop_Process();
    EXPECT_EQ(0, Interop_HasInstance(id));
}
