// Desktop Entry shortcuts: the Windows splitting of the parameter,
// desktop-file-validate over awkward texts, `gio launch` delivering the
// exact argument vector, refused descriptions, the run-as-administrator
// flag, the file's mode and place.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/childprocess.h"
#include "support/core_fixture.h"
#include "support/testfiles.h"
#include "platform/path.h"
#include "platform/shortcut.h"

namespace {

// Runs Shortcut_SplitArguments by itself, then saves and removes entries in real folders and
// checks return values, file text and what a launched program receives. The AwkwardCases table
// drives both the validator test and the launch test, so a row has to work as a file name, as a
// raw Windows parameter and as the vector that parameter splits into. Entries land in the
// fixture's Dir, or a folder below it, as the description plus .desktop; the last test also writes
// briefly to the home folder. The two tests that need an outside tool skip when it is not
// installed.
class ShortcutTest : public PlatformFolderTest {
   protected:
    ShortcutTest() : PlatformFolderTest("shortcut") {}
};

// The offsets point into out, where the arguments stand as NUL-terminated strings. A refused line
// is reported without ending the test. Cases have to stay within 16 arguments and 1024 bytes.
std::vector<std::string> Split(const char *line) {
    char out[1024];
    int32_t offsets[16], count = 0;
    EXPECT_EQ(1, Shortcut_SplitArguments(line, out, sizeof(out), offsets, 16, &count)) << line;
    std::vector<std::string> args;
    for (int32_t i = 0; i < count; i++) args.push_back(out + offsets[i]);
    return args;
}

// Backslashes matter only in front of a quote: an even run is halved and the quote delimits, an
// odd run is halved downwards and the quote is literal. In the Program Files row the two
// backslashes become one and the quote closes, so x is an argument of its own.
TEST(ShortcutSplit, WindowsCommandLineRules) {
    struct Case {
        const char *Line;
        std::vector<std::string> Args;
    } cases[] = {
        {"", {}},
        {"  \t ", {}},
        {"a b\tc", {"a", "b", "c"}},
        {"\"a b\" c", {"a b", "c"}},
        {"a\"b c\"d", {"ab cd"}},
        {"\"\"", {""}},
        {"a \"\" b", {"a", "", "b"}},
        {"a\\b c\\\\d", {"a\\b", "c\\\\d"}},  // backslashes before no quote
        {"a\\\"b", {"a\"b"}},                 // 1: a literal quote
        {"a\\\\\"b c\"", {"a\\b c"}},         // 2: one backslash, the quote opens
        {"a\\\\\\\"b", {"a\\\"b"}},           // 3: one backslash and a quote
        {"\"a\"\"b\"", {"a\"b"}},             // a doubled quote inside quotes
        {"\"C:\\Program Files\\\\\" x", {"C:\\Program Files\\", "x"}},
        {"\"open", {"open"}},  // an unclosed quote runs to the end
    };
    for (const Case &c : cases) EXPECT_EQ(c.Args, Split(c.Line)) << c.Line;
    // Too little room gives 0 rather than a shortened result: "abcdef" needs seven bytes with its
    // terminator and out has four, and "a b c" has three arguments for two offsets.
    char out[4];
    int32_t offsets[2], count = 0;
    EXPECT_EQ(0, Shortcut_SplitArguments("abcdef", out, sizeof(out), offsets, 2, &count));
    EXPECT_EQ(0, Shortcut_SplitArguments("a b c", out, sizeof(out), offsets, 2, &count));
}

// The awkward texts: blanks, quotes, '%', '$', '\' and non-ASCII.
struct Awkward {
    // Serves as the entry's name and, unchanged, as its file name, so a row here cannot contain a
    // slash.
    const char *Description;
    // The text before splitting; NULL means that no parameter is given.
    const char *Parameter;
    // What the program must find after its own name, byte for byte.
    std::vector<std::string> Args;
};
// Percent and dollar signs have a meaning of their own in an Exec line, so "%f" and "$HOME" must
// be escaped on writing to arrive as plain text. The "Back" row holds a\b "C:\dir\\" and must
// arrive as a\b and C:\dir\.
const Awkward AwkwardCases[] = {
    {"My App", "--mode=fast", {"--mode=fast"}},
    {" Leading blank", "\"two words\" x", {"two words", "x"}},
    {"Quote \"it\"", "say \\\"hi\\\"", {"say", "\"hi\""}},
    {"100% sure", "50% %f %%", {"50%", "%f", "%%"}},
    {"Cost $5", "$HOME `id` ${X}", {"$HOME", "`id`", "${X}"}},
    {"Back", "a\\b \"C:\\dir\\\\\"", {"a\\b", "C:\\dir\\"}},
    {"Ünïcødé 名前", "é 名前", {"é", "名前"}},
    {"Shell;&|<>*?#()~'", "';&|<>*?#()~'", {"';&|<>*?#()~'"}},  // single quotes are plain
    {"No parameter", NULL, {}},
};

TEST_F(ShortcutTest, EntriesPassTheValidator) {
    if (access("/usr/bin/desktop-file-validate", X_OK) != 0)
        GTEST_SKIP() << "desktop-file-validate is not installed (desktop-file-utils)";
    // The blanks and the dollar sign force quoting of the program path too. No such program is
    // created, so saving must succeed without one.
    std::string exe = Dir + "/my app/run $1";
    for (const Awkward &c : AwkwardCases) {
        // Both saves use the same description, so the second one replaces the first one's file.
        for (uint32_t flags : {0u, PLATFORM_SHORTCUT_RUNASADMIN}) {
            ASSERT_EQ(1, Platform_CreateShortcut(exe.c_str(), c.Parameter, 0, Dir.c_str(),
                                                 c.Description, "/usr/share/icons/x.png", flags))
                << c.Description;
            std::string path = Dir + "/" + c.Description + ".desktop";
            ChildProcess validate;
            ASSERT_TRUE(validate.Start({"desktop-file-validate", path}));
            // Warnings (Comment equal to Name) are fine, errors are not.
            std::string output = validate.ReadAll();
            // The output is read to its end before the wait; a child blocked on a full pipe would
            // otherwise never exit.
            EXPECT_EQ(0, validate.Wait()) << CoreTest_ReadFile(path) << output;
            EXPECT_EQ(std::string::npos, output.find("error")) << CoreTest_ReadFile(path) << output;
            struct stat info;
            ASSERT_EQ(0, stat(path.c_str(), &info));
            // The mode is compared exactly, and is checked after the replacing save as well as
            // after the first.
            EXPECT_EQ(0755u, info.st_mode & 0777);
        }
    }
}

// Covers the whole way from the raw parameter through splitting and Exec quoting to gio's own
// parsing and the program's argument vector. An escaping mistake that still validates shows up
// here.
TEST_F(ShortcutTest, GioLaunchDeliversTheExactArguments) {
    if (access("/usr/bin/gio", X_OK) != 0)
        GTEST_SKIP() << "gio is not installed (libglib2.0-bin)";
    // A program that writes its arguments, one per line, beside itself.
    std::string folder = Dir + "/bin dir";
    mkdir(folder.c_str(), 0755);
    std::string dumper = folder + "/dump args";
    // The script ends each argument with a NUL, so blanks inside one cannot blur the boundaries.
    // It writes to its working directory, so the file turns up in this folder only if the entry's
    // Path names it. The temporary stream closes at the end of the statement, before anything runs
    // the script.
    std::ofstream(dumper) << "#!/usr/bin/python3\nimport sys, os\n"
                             "open(os.path.join(os.getcwd(), 'argv.txt'), 'w', encoding='utf-8')"
                             ".write(''.join(a + '\\0' for a in sys.argv[1:]))\n";
    chmod(dumper.c_str(), 0755);
    for (const Awkward &c : AwkwardCases) {
        ASSERT_EQ(1, Platform_CreateShortcut(dumper.c_str(), c.Parameter, 0, Dir.c_str(),
                                             c.Description, NULL, 0));
        std::string result = folder + "/argv.txt";
        // The wait below looks for this file, so one left from the previous row would end it at
        // once with the wrong arguments.
        unlink(result.c_str());
        ChildProcess gio;
        ASSERT_TRUE(gio.Start({"gio", "launch", Dir + "/" + c.Description + ".desktop"}));
        std::string said = gio.ReadAll();
        ASSERT_EQ(0, gio.Wait()) << said;
        // gio does not wait for the program: wait for its file.
        for (int i = 0; i < 200 && !CoreTest_FileExists(result); i++) usleep(50000);
        // The file exists from the moment the script opens it, before its text is written; this
        // pause gives the write time to finish.
        usleep(100000);
        std::vector<std::string> args = CoreTest_ReadNulList(result);
        EXPECT_EQ(c.Args, args) << c.Description << "\n"
                                << CoreTest_ReadFile(Dir + "/" + c.Description + ".desktop");
    }
}

// The description becomes a file name and a line of the entry, so path separators, dot names,
// control characters and an empty text are turned down by saving and removing alike.
TEST_F(ShortcutTest, DescriptionsThatWouldMisplaceOrAddKeysAreRefused) {
    const char *refused[] = {"a/b", "..", ".", "a\\b", "two\nlines", "tab\there", "bell\a", ""};
    for (const char *description : refused) {
        EXPECT_EQ(0,
                  Platform_CreateShortcut("/bin/true", NULL, 0, Dir.c_str(), description, NULL, 0))
            << description;
        EXPECT_EQ(0, Platform_RemoveShortcut(Dir.c_str(), description)) << description;
    }
    // A line break in the command would add keys too.
    EXPECT_EQ(
        0, Platform_CreateShortcut("/bin/true", "a\nExec=/bin/evil", 0, Dir.c_str(), "x", NULL, 0));
    EXPECT_EQ(0, Platform_CreateShortcut("/bin/tr\nue", NULL, 0, Dir.c_str(), "x", NULL, 0));
    EXPECT_EQ(0, Platform_CreateShortcut("", NULL, 0, Dir.c_str(), "x", NULL, 0));
    // Nothing was written anywhere.
    EXPECT_TRUE(std::filesystem::is_empty(Dir));
    EXPECT_FALSE(CoreTest_FileExists(Dir + "/../b.desktop"));
}

TEST_F(ShortcutTest, RunAsAdministratorChangesOnlyExec) {
    // Separate folders let both entries have the same description, so their texts can differ only
    // through the flag.
    std::string plain = Dir + "/plain", admin = Dir + "/admin";
    ASSERT_EQ(1, Platform_CreateShortcut("/opt/app/bin/app", "-x \"y z\"", 3, plain.c_str(), "App",
                                         "/opt/app/icon.svg", 0));
    ASSERT_EQ(1, Platform_CreateShortcut("/opt/app/bin/app", "-x \"y z\"", 3, admin.c_str(), "App",
                                         "/opt/app/icon.svg", 1));
    std::string a = CoreTest_ReadFile(plain + "/App.desktop");
    std::string b = CoreTest_ReadFile(admin + "/App.desktop");
    // Path is the program's folder with its slash kept, and the program and its arguments are
    // quoted one by one. The 3 passed above leaves no trace in the text.
    EXPECT_EQ(
        "[Desktop Entry]\nType=Application\nName=App\nComment=App\n"
        "Exec=\"/opt/app/bin/app\" \"-x\" \"y z\"\nPath=/opt/app/bin/\n"
        "Icon=/opt/app/icon.svg\nTerminal=false\n",
        a);
    // A replace of length 0 is an insertion: pkexec goes in right behind the five characters of
    // "Exec=", and the rest, Path included, must match the plain entry.
    std::string expected = a;
    expected.replace(expected.find("Exec=") + 5, 0, "\"/usr/bin/pkexec\" ");
    EXPECT_EQ(expected, b);
}

TEST_F(ShortcutTest, IconsFoldersReplacementAndRemoval) {
    // Neither level exists yet, so the first save has to create both; the closing slash must be
    // accepted too.
    std::string location = Dir + "/new/levels/";
    // Not an image: no Icon key (the executable is no icon here).
    ASSERT_EQ(1, Platform_CreateShortcut("/opt/app", NULL, 0, location.c_str(), "A", "", 0));
    EXPECT_EQ(std::string::npos, CoreTest_ReadFile(location + "A.desktop").find("Icon="));
    ASSERT_EQ(
        1, Platform_CreateShortcut("/opt/app", NULL, 0, location.c_str(), "A", "/opt/app.exe", 0));
    EXPECT_EQ(std::string::npos, CoreTest_ReadFile(location + "A.desktop").find("Icon="));
    // Replaced by a second save.
    ASSERT_EQ(1,
              Platform_CreateShortcut("/opt/other", NULL, 0, location.c_str(), "A", "/i/a.PNG", 0));
    std::string text = CoreTest_ReadFile(location + "A.desktop");
    EXPECT_NE(std::string::npos, text.find("Exec=\"/opt/other\"\n"));
    // The upper-case extension still counts as an image.
    EXPECT_NE(std::string::npos, text.find("Icon=/i/a.PNG\n"));
    EXPECT_EQ(1, Platform_RemoveShortcut(location.c_str(), "A"));
    EXPECT_FALSE(CoreTest_FileExists(location + "A.desktop"));
    // With the file gone there is nothing to remove, which is answered with 0.
    EXPECT_EQ(0, Platform_RemoveShortcut(location.c_str(), "A"));
    // "~" is the home folder on creation only.
    char home[PATH_CAPACITY];
    ASSERT_EQ(1, Path_Expand("~/", home, sizeof(home)));
    // The process id keeps runs that share a home folder from touching each other's entry.
    std::string name = "shortcut-test-" + std::to_string(getpid());
    if (access(home, W_OK) == 0) {
        ASSERT_EQ(1, Platform_CreateShortcut("/opt/app", NULL, 0, "~", name.c_str(), NULL, 0));
        // Removal takes "~" literally and finds nothing, so the entry is still there for the next
        // line, which also cleans up the real home folder.
        EXPECT_EQ(0, Platform_RemoveShortcut("~", name.c_str()));
        EXPECT_EQ(1, Platform_RemoveShortcut(home, name.c_str()));
    }
}

}  // namespace
