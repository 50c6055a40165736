// The built-in macro names that read facts of the platform, security and
// network layers, as the host installs them: known values, the tools that
// report the same facts (id, nproc, df, date, openssl, python), digests
// against openssl and sha1sum, and the registry through its whitelist.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <regex>
#include <string>

#include "core/cmdline.h"
#include "core/macro.h"
#include "core/text.h"
#include "docs/fileversion.h"
#include "net/socket.h"
#include "platform/filequery.h"
#include "platform/platform.h"
#include "platform/registry.h"
#include "platform/sysinfo.h"
#include "support/childprocess.h"
#include "support/registry_hives.h"

namespace {

// Checks the text String_Expand makes of a macro against the same fact reached by a second route:
// a fixed value, a shell tool, or a direct call to the platform function. Table tests gather their
// expected values first and then pass each input through Expand, comparing the resulting text. The
// command-line and registry tests set up process-wide state before they expand anything, because
// those macros read that state and not their arguments alone.
class MacroFacts : public RegistryHivesTest {
   protected:
    MacroFacts() : RegistryHivesTest("registry") {}
};

// Expansion happens in place, so the text goes into a local array first and the result is read
// back from the same array. Callers judge by the text, since a macro that finds nothing may stay
// in it unchanged.
std::string Expand(const std::string &text, int *ok = nullptr) {
    char buffer[STRING_EXPAND_SIZE];
    // The "%s" format keeps percent signs in the text from being read as conversions. Text longer
    // than the array is cut to STRING_EXPAND_SIZE - 1 characters.
    snprintf(buffer, sizeof(buffer), "%s", text.c_str());
    int answer = String_Expand(buffer, sizeof(buffer), nullptr, nullptr);
    if (ok != nullptr)
        *ok = answer;
    return buffer;
}

// Tools end their output with a line break and macros do not, so trailing breaks are stripped
// before the comparison. Breaks inside the output stay.
std::string Tool(const std::string &command) {
    std::string out = ChildProcess_Run(command);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

// A failed lookup gives an empty string, so a row built from it then expects the macro to expand
// to nothing.
std::string Folder(int32_t kind) {
    char path[8192] = "";
    if (!Platform_GetSpecialFolder(kind, path, sizeof(path)))
        return "";
    return path;
}

// The expected side is a std::string because many rows compute it at run time. The input is a bare
// pointer and relies on being a string literal.
struct MacroCase {
    const char *in;
    std::string out;
};

TEST_F(MacroFacts, FixedWordsAndPathsUseLinuxForms) {
    // Brackets around a macro make an empty result visible: "[]" means it expanded to nothing,
    // while the unchanged text means it did not expand. PathJoin turns backslashes into slashes
    // and puts exactly one between the parts, so "x\a" with "b\" gives "x/a/b/", and "x\a\" with
    // "b" gives "x/a/b". PathFix ends its result with a slash unless ",false" follows the path.
    const MacroCase cases[] = {
        {"[{ToolSuffix}]", "[]"},
        {"[{LibraryPrefix}]", "[]"},
        {"lib.{LibraryExtension}", "lib.so"},
        {"a{PathSlash}b", "a/b"},
        {"{ModuleBitness}", "64"},
        {"{SystemBitness}", "64"},
        {"{PathJoin:x\\a,b\\}", "x/a/b/"},
        {"{PathJoin:x\\a\\,b}", "x/a/b"},
        {"{PathJoin:/opt/orb,bin/tool}", "/opt/orb/bin/tool"},
        {"[{PathJoin:}]", "[]"},
        {"{PathFix:/a/./b//c,false}", "/a/b/c"},
        {"{PathFix:/a/b/../c}", "/a/c/"},
        {"{PathToUrl:/tmp/a b}", "file:///tmp/a%20b"},
        {"[{DiskImage:/}]", "[{DiskImage:/}]"},  // nothing to look up here: stays
        {"[{Env:ORB_SURELY_UNSET_4711}]", "[{Env:ORB_SURELY_UNSET_4711}]"},
        {"{ProcessId}", std::to_string(getpid())},
        {"{modulepath}", Folder(16)},  // case is ignored
        {"{ModuleDirectory}", Folder(17)},
        {"{UserHome}", Folder(5)},
        {"{Temp}", Folder(12)},
        {"{PipePath}", Folder(22)},
        {"{WorkingDirectory}", Folder(23)},
        {"{ModuleFileName}", "app_macros_test"},
        {"{ModuleFileTitle}", "app_macros_test"},
    };
    for (const MacroCase &c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(c.out, Expand(c.in));
    }
    // A search backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(0u, Folder(16).rfind("/", 0)) << "the module path is absolute";
}

TEST_F(MacroFacts, SystemAndUserFactsAgreeWithTheirTools) {
    const char *home = getenv("HOME");
    // The date tool runs with -u because the stamp is in UTC: 1700000000 gives 20231114221320
    // whatever the local time zone.
    const MacroCase cases[] = {
        {"{UserName}", Tool("id -un")},
        {"{CPUCount}", Tool("nproc")},
        {"{TimeStamp:1700000000}", Tool("date -u -d @1700000000 +%Y%m%d%H%M%S")},
        {"{TimeStamp:0}", "19700101000000"},
        {"{SystemName}", Tool("uname -s")},
        {"{Env:HOME}", home != nullptr ? home : ""},
        {"{SystemShortName}", "linux"},
    };
    for (const MacroCase &c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(c.out, Expand(c.in));
    }
    // Free space as df reports it, give or take what other writers did.
    std::string dir = CoreTest_TempDir("space");
    // atoll gives 0 for text that does not begin with a number, so a macro left unexpanded fails
    // the check for a positive value. The two readings are taken at different moments, hence the
    // tolerance of 256 MiB.
    long long ours = atoll(Expand("{DiskSpace:" + dir + "}").c_str());
    long long df = atoll(Tool("df --output=avail -B1 '" + dir + "' | tail -n 1").c_str());
    EXPECT_GT(ours, 0);
    EXPECT_LT(llabs(ours - df), 256LL << 20) << ours << " vs " << df;
    // The clock.
    long long now = (long long)time(nullptr);
    long long expanded = atoll(Expand("{Time}").c_str());
    EXPECT_LE(llabs(expanded - now), 5);
    long long minute = atoll(Expand("{Time60}").c_str());
    EXPECT_EQ(0, minute % 60);
    // Rounding to a whole minute can move the value by up to 59 seconds; the rest of the 65 allows
    // for time passing between the two readings.
    EXPECT_LE(llabs(minute - now), 65);
}

TEST_F(MacroFacts, PlatformFactsAreWhatThePlatformReports) {
    char text[8192];
    // The platform call is the argument, so it has filled the shared buffer before the body reads
    // it. Clearing the first byte before each call keeps the previous fact from showing through.
    auto fact = [&](int ok) { return ok ? std::string(text) : std::string(); };
    text[0] = 0;
    EXPECT_EQ(fact(Platform_GetCPUVendor(text)), Expand("{CPUVendor}"));
    text[0] = 0;
    EXPECT_EQ(fact(Platform_GetCPUDescription(text)), Expand("{CPUDescription}"));
    text[0] = 0;
    EXPECT_EQ(fact(Platform_GetSystemVersionString(text, sizeof(text))), Expand("{SystemVersion}"));
    text[0] = 0;
    EXPECT_EQ(fact(File_GetFileVersion(nullptr, text, sizeof(text))), Expand("{FileVersion}"));
    text[0] = 0;
    EXPECT_EQ(fact(File_GetCopyright(nullptr, text, sizeof(text))), Expand("{Copyright}"));
    uint64_t bytes = 0;
    EXPECT_EQ(Platform_GetSystemMemory(&bytes) ? std::to_string(bytes) : "",
              Expand("{SystemMemory}"));
    uint32_t address = 0;
    char ip[STRING_IPV4_SIZE] = "";
    // Only a result of 1 fills the address text; otherwise it stays empty and the macro must
    // expand to nothing too.
    if (Socket_GetIntranetAddress(&address) == 1)
        String_PrintIPv4(&address, ip);
    EXPECT_EQ(ip, Expand("{IntranetIP}"));
    EXPECT_TRUE(
        std::regex_match(Expand("{MACAddress}"), std::regex("([0-9A-F]{2}:){5}[0-9A-F]{2}")));
    // No security centre here: the list is empty and one entry stays empty.
    EXPECT_EQ("[]", Expand("[{AntiVirusList}]"));
    EXPECT_EQ("[]", Expand("[{AntiVirus:0}]"));
    // A file that carries no version block does not expand.
    EXPECT_EQ("{FileVersion:/etc/hostname}", Expand("{FileVersion:/etc/hostname}"));
    // The video cards joined by commas, each card's own commas as points.
    text[0] = 0;
    std::string first = fact(Platform_GetVideoCardType(0, text, sizeof(text)));
    // Once a card's own commas are points, a comma in the list can only separate cards: "A, B" is
    // listed as "A. B". With no card the prefix is empty and matches any list.
    for (char &c : first)
        if (c == ',')
            c = '.';
    std::string list = Expand("{VideoCardTypeList}");
    EXPECT_EQ(0u, list.rfind(first, 0)) << list;
    EXPECT_TRUE(list.empty() || list.back() != ',') << list;
}

TEST_F(MacroFacts, CommandLineNamesReadTheProcessCommandLine) {
    // The test program keeps no command line of its own.
    CmdLine_InitUtf8("prog --debugfileid=elevated second");
    EXPECT_EQ("elevated", Expand("{CommandLine:debugfileid}"));
    EXPECT_EQ("[]", Expand("[{CommandLine:absent}]"));
    EXPECT_EQ("--debugfileid=elevated second", Expand("{CommandLine}"));
    CmdLine_Deinit();
    CmdLine_InitUtf8("prog");
    EXPECT_EQ("[]", Expand("[{CommandLine}]"));
    CmdLine_Deinit();
}

// Digests of the argument's bytes, against openssl, sha1sum and python.
TEST_F(MacroFacts, DigestsAgreeWithOpenssl) {
    // Plain digests take the whole argument, commas included, while the HMAC macros split at the
    // first comma only: "key,a,b" signs "a,b" with "key". Both CRC rows expect the checksum of
    // "ABC", so the case of the letters must not matter. printf adds no line break that would
    // change a digest.
    const MacroCase cases[] = {
        {"{MD5:abc}", Tool("printf abc | openssl dgst -md5 -r | cut -d' ' -f1")},
        {"{SHA1:abc}", Tool("printf abc | sha1sum | cut -d' ' -f1")},
        {"{SHA1:a b,c}", Tool("printf 'a b,c' | openssl dgst -sha1 -r | cut -d' ' -f1")},
        {"{MD4:abc}", "a448017aaf21d8525fc10ae87aa6729d"},  // the reference suite's value
        {"{MD5:}", Tool("printf '' | openssl dgst -md5 -r | cut -d' ' -f1")},
        {"{HMACMD5:key,The quick brown fox}",
         Tool("printf 'The quick brown fox' | openssl dgst -md5 -hmac key -r | cut -d' ' -f1")},
        {"{HMACSHA1:key,a,b}",
         Tool("printf 'a,b' | openssl dgst -sha1 -hmac key -r | cut -d' ' -f1")},
        {"[{HMACSHA1:nocomma}]", "[]"},
        {"{CRC:abc}", Tool("python3 -c 'import zlib; print(zlib.crc32(b\"ABC\"))'")},
        {"{CRC:ABC}", Tool("python3 -c 'import zlib; print(zlib.crc32(b\"ABC\"))'")},
    };
    for (const MacroCase &c : cases) {
        SCOPED_TRACE(c.in);
        // A tool that is missing prints no digest; stopping here keeps an empty expectation from
        // matching an empty expansion.
        ASSERT_FALSE(c.out.empty());
        EXPECT_EQ(c.out, Expand(c.in));
    }
}

TEST_F(MacroFacts, RegistryReadsWhitelistedValuesOnly) {
    // Allowing a path also allows the keys below it, which is how Software\Orb\App can be read.
    // The Secret value does exist in the store, so its empty expansion comes from the whitelist
    // and not from a missing value.
    ASSERT_EQ(1, Registry_AddWhitelistPath(0, "user\\Software\\Orb"));
    ASSERT_EQ(1, Registry_AddWhitelistPath(0, "user\\Flat"));
    // Written straight into the store, past the whitelist.
    const char *const values[][3] = {{"Software\\Orb\\App", "Dir", "/opt/orb"},
                                     {"Software\\Secret", "Key", "hidden"},
                                     {"Flat", "V", "flat value"}};
    for (const auto &v : values) {
        PlatformRegistryKey *key = nullptr;
        ASSERT_EQ(1, Platform_RegistryCreateKey(&key, Registry_ViewFromName("default"),
                                                Registry_ClassFromName("user"), v[0]));
        EXPECT_EQ(1, Platform_RegistrySetValue(key, REGISTRY_TYPE_SZ, v[1], v[2], 0));
        Platform_RegistryCloseKey(&key);
    }
    // The last separator divides the key from the value name: "Software\Orb\App\Dir" reads value
    // "Dir" of key "Software\Orb\App".
    const MacroCase cases[] = {
        {"{Registry:default,user,Software\\Orb\\App\\Dir}", "/opt/orb"},
        {"{Registry:default,user,Flat/V}", "flat value"},  // '/' when there is no '\'
        {"[{Registry:default,user,Software\\Orb\\App\\None}]", "[]"},
        {"[{Registry:default,user,Software\\Secret\\Key}]", "[]"},  // not whitelisted
        {"[{Registry:default,user}]", "[]"},                        // two parts: expands empty
    };
    for (const MacroCase &c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(c.out, Expand(c.in));
    }
}

}  // namespace
