// The shortcut task types against the desktop tools: every entry passes
// desktop-file-validate, the default folder is the one xdg-user-dir names
// under a temporary HOME, the Exec line is read back with python3's shlex
// after the key-file unescaping, and ownership is checked with stat.
#include "workflow/shortcuttasks.h"

#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "platform/shortcut.h"
#include "workflow/filetasks_fixture.h"

namespace {

// Runs shortcut tasks through the file task fixture and inspects the files, errors and log lines
// they leave. Task builds a one-task workflow text around the members a test supplies, and the
// small helpers quote paths for the shell and trim tool output so that results compare as plain
// strings. Two guard classes change process-wide state, the environment and the effective user,
// and restore it in their destructors, so the order in which they are nested matters. The last
// test calls the argument quoting and splitting functions directly, without a workflow.
std::string Trim(const std::string &text) {
    size_t end = text.find_last_not_of(" \n\r\t");
    // An all-blank text finds no last character and gives an empty string. Blanks at the start are
    // kept; "755\n" becomes "755".
    return end == std::string::npos ? "" : text.substr(0, end + 1);
}

// Inside single quotes the shell treats everything but a single quote literally. Each one
// therefore closes the quoting, adds an escaped quote and reopens it: it's becomes 'it'\''s'.
std::string ShellQuote(const std::string &text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Changes the effective ids only, so the process keeps the right to become root again. It has to
// be created while the effective user is root.
class AsUser {
   public:
    explicit AsUser(const struct passwd *user) {
        // The group goes first: once the user id has been given up, the process may no longer
        // change its group.
        Switched = setegid(user->pw_gid) == 0 && seteuid(user->pw_uid) == 0;
    }
    ~AsUser() {
        // The user id comes back first because restoring the group needs root. Going on after a
        // failure would run later tests as the wrong user, so the process ends.
        if (seteuid(0) != 0 || setegid(0) != 0)
            abort();
    }
    bool Switched;
};

// Restores an environment variable when it goes out of scope.
class EnvScope {
   public:
    EnvScope(const char *name, const char *value) : Name(name) {
        const char *old = getenv(name);
        // Keeps an unset variable apart from an empty one, so that the destructor unsets the first
        // and sets the second back to "".
        Had = old != NULL;
        if (Had)
            Old = old;
        if (value != NULL)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~EnvScope() {
        if (Had)
            setenv(Name, Old.c_str(), 1);
        else
            unsetenv(Name);
    }

   private:
    // Kept as a pointer, not a copy, so the name must outlive the scope; the callers pass string
    // literals.
    const char *Name;
    bool Had = false;
    std::string Old;
};

class ShortcutTasksTest : public FileTaskTest {
   protected:
    void SetUp() override {
        FileTaskTest::SetUp();
        Dir = CoreTest_TempDir("shortcuts");
        // Just a path at this point. Tests that do not make the folder themselves rely on the
        // create task to do so.
        Desk = Dir + "/desk";
    }
    // The members are pasted in as they are, so they must be valid JSON and not empty, or a comma
    // would be left before the closing brace.
    static std::string Task(const char *type, const std::string &members) {
        return "{\"main\": {\"type\": \"" + std::string(type) + "\", " + members + "}}";
    }
    bool HasError(const char *id) {
        std::vector<std::string> &errors = Of().Errors;
        return std::find(errors.begin(), errors.end(), id) != errors.end();
    }
    static int Validate(const std::string &path) {
        // Remains -1 if the command sets no exit status, so that case does not pass for a valid
        // entry.
        int status = -1;
        CoreTest_RunCommand("desktop-file-validate " + ShellQuote(path) + " >/dev/null 2>&1",
                            &status);
        return status;
    }
    // The Exec line's arguments as one JSON list, read by the desktop-entry
    // rules: key-file escapes first, then the quoting (shlex's POSIX double
    // quotes take \" and \\; "\$" and "\`" are undone before it), then "%%".
    static std::string ExecArguments(const std::string &path) {
        // The substitution drops the last backslash of an odd run before $ or `. For example
        // \\$HOME in the file becomes \$HOME after the key-file step and $HOME after the
        // substitution; an even run is left for shlex. "%%" is undone after splitting, on each
        // finished argument.
        const char *script =
            "import json, re, shlex, sys\n"
            "for line in open(sys.argv[1], encoding='utf-8'):\n"
            "    if line.startswith('Exec='):\n"
            "        value, out, i = line[5:].rstrip('\\n'), '', 0\n"
            "        while i < len(value):\n"
            "            c = value[i]\n"
            "            if c == '\\\\' and i + 1 < len(value):\n"
            "                i += 1\n"
            "                c = {'s': ' ', 'n': '\\n', 't': '\\t', 'r': '\\r', '\\\\': "
            "'\\\\'}.get(value[i], '\\\\' + value[i])\n"
            "            out += c\n"
            "            i += 1\n"
            "        out = re.sub(r'(?<!\\\\)((?:\\\\\\\\)*)\\\\([$`])', r'\\1\\2', out)\n"
            "        print(json.dumps([a.replace('%%', '%') for a in shlex.split(out)]))\n";
        return Trim(
            CoreTest_RunCommand("python3 -c " + ShellQuote(script) + " " + ShellQuote(path)));
    }
    static std::string Owner(const std::string &path) {
        return Trim(CoreTest_RunCommand("stat -c %U " + ShellQuote(path)));
    }

    std::string Dir, Desk;
};

TEST_F(ShortcutTasksTest, EntryCarriesTheArgumentsWhole) {
    // The program is the first argument read back, or the second behind pkexec when "runAsAdmin"
    // is set. The icon row shows that icon members add nothing to the Exec line.
    struct Case {
        const char *members;
        const char *arguments;  // the JSON list read back
    } cases[] = {
        {"\"arguments\": [\"a b\\\"c\", \"plain\", \"50%\", \"tail\\\\\", \"$HOME `x`\"]",
         "[\"/opt/tool/run\", \"a b\\\"c\", \"plain\", \"50%\", \"tail\\\\\", \"$HOME `x`\"]"},
        {"\"arguments\": \"--open \\\"My File.txt\\\" -v\"",
         "[\"/opt/tool/run\", \"--open\", \"My File.txt\", \"-v\"]"},
        {"\"runAsAdmin\": true", "[\"/usr/bin/pkexec\", \"/opt/tool/run\"]"},
        {"\"iconIndex\": 3, \"iconLocation\": \"/opt/tool/tool.png\"", "[\"/opt/tool/run\"]"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.members);
        // The rows share one name and folder, so from the second row on this also checks that
        // creating over an existing entry succeeds.
        ASSERT_TRUE(Run(Task("ShortcutCreate",
                             "\"path\": \"/opt/tool/run\", \"name\": \"My Tool\", "
                             "\"location\": " +
                                 Quote(Desk) + ", " + c.members)));
        EXPECT_EQ(1, Of().Successful);
        const std::string entry = Desk + "/My Tool.desktop";
        EXPECT_EQ(0, Validate(entry)) << CoreTest_ReadFile(entry);
        EXPECT_EQ(c.arguments, ExecArguments(entry)) << CoreTest_ReadFile(entry);
        EXPECT_EQ("755", Trim(CoreTest_RunCommand("stat -c %a " + ShellQuote(entry))));
    }

    ASSERT_TRUE(Run(Task("ShortcutDelete", "\"name\": \"My Tool\", \"location\": " + Quote(Desk))));
    EXPECT_EQ(1, Of().Successful);
    EXPECT_FALSE(CoreTest_FileExists(Desk + "/My Tool.desktop"));
    // The entry is gone by now. Run still reports true because the task completed; the failure
    // shows up as an error id.
    ASSERT_TRUE(Run(Task("ShortcutDelete", "\"name\": \"My Tool\", \"location\": " + Quote(Desk))));
    EXPECT_TRUE(HasError("Shortcut_Error_Delete"));
}

TEST_F(ShortcutTasksTest, UnsafeNamesTouchNothing) {
    // The folder exists beforehand, so a missing folder cannot be the cause of a refusal.
    mkdir(Desk.c_str(), 0755);
    // Files a name that climbs or descends would reach.
    CoreTest_WriteFile(Dir + "/x.desktop", "keep");
    mkdir((Desk + "/a").c_str(), 0755);
    CoreTest_WriteFile(Desk + "/a/b.desktop", "keep");
    // Sorted because find gives no fixed order; comparing this list with a later one shows files
    // added or removed anywhere under Dir.
    const std::string before = CoreTest_RunCommand("cd " + ShellQuote(Dir) + " && find . | sort");
    // The names are pasted into JSON, so "a\\\\b" reaches the task as a\b and "tab\\there" holds a
    // real tab. "../x" would reach x.desktop in Dir, and "a/b" the file in the subfolder.
    for (const char *name : {"../x", "a/b", "", "..", "a\\\\b", "tab\\there"}) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(Run(Task("ShortcutCreate", "\"path\": \"/opt/tool/run\", \"name\": \"" +
                                                   std::string(name) +
                                                   "\", \"location\": " + Quote(Desk))));
        EXPECT_TRUE(HasError("Shortcut_Error_Create"));
        ASSERT_TRUE(Run(Task("ShortcutDelete", "\"name\": \"" + std::string(name) +
                                                   "\", \"location\": " + Quote(Desk))));
        EXPECT_TRUE(HasError("Shortcut_Error_Delete"));
        // Refused by the task itself, before any folder is looked up.
        EXPECT_TRUE(HasLine("Shortcut name refused"));
    }
    EXPECT_EQ(before, CoreTest_RunCommand("cd " + ShellQuote(Dir) + " && find . | sort"));
    EXPECT_EQ("keep", CoreTest_ReadFile(Dir + "/x.desktop"));
}

TEST_F(ShortcutTasksTest, MissingArguments) {
    struct Case {
        const char *type;
        const char *members;
        const char *line;
    } cases[] = {
        {"ShortcutCreate", "\"name\": \"n\"", "\"path\" argument not defined"},
        {"ShortcutCreate", "\"path\": \"/bin/true\"", "\"name\" argument not defined"},
        {"ShortcutDelete", "\"location\": \"/nonexistent\"", "\"name\" argument not defined"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        ASSERT_TRUE(Run(Task(c.type, c.members)));
        EXPECT_TRUE(HasLine(c.line));
        EXPECT_TRUE(HasError("Task_Error_MissingArg"));
    }
}

TEST_F(ShortcutTasksTest, DefaultFolderIsTheDesktopXdgUserDirNames) {
    const struct passwd *user = getpwnam("orbuser");
    const std::string home = Dir + "/home";
    CoreTest_RunCommand("mkdir -p " + ShellQuote(home + "/.config"));
    CoreTest_WriteFile(home + "/.config/user-dirs.dirs",
                       "# written by the test\nXDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n");
    const std::string expected =
        Trim(CoreTest_RunCommand("HOME=" + ShellQuote(home) + " xdg-user-dir DESKTOP"));
    // Makes sure the tool read the file written above; with its fallback folder the later
    // comparison would prove little.
    ASSERT_EQ(home + "/Schreibtisch", expected);
    const std::string create =
        Task("ShortcutCreate", "\"path\": \"/opt/tool/run\", \"name\": \"Tool\"");
    {
        EnvScope scope("HOME", home.c_str());
        // A set XDG_CONFIG_HOME would take the place of the .config folder under the temporary
        // HOME.
        EnvScope config("XDG_CONFIG_HOME", NULL);
        if (geteuid() == 0) {
            // Root takes no folder from HOME: run as a desktop user would.
            if (user == NULL)
                GTEST_SKIP() << "needs the user orbuser when run as root";
            // Done while still root, after the files are written, so that the user can create the
            // desktop folder in this home.
            CoreTest_RunCommand("chown -R orbuser: " + ShellQuote(home));
            AsUser as(user);
            ASSERT_TRUE(as.Switched);
            ASSERT_TRUE(Run(create));
        } else {
            ASSERT_TRUE(Run(create));
        }
    }
    EXPECT_EQ(1, Of().Successful);
    const std::string entry = expected + "/Tool.desktop";
    ASSERT_TRUE(CoreTest_FileExists(entry));
    EXPECT_EQ(0, Validate(entry));
}

TEST_F(ShortcutTasksTest, RootActingForAUserGivesTheEntryToThem) {
    const struct passwd *user = getpwnam("orbuser");
    if (geteuid() != 0 || user == NULL)
        GTEST_SKIP() << "needs root and the user orbuser";
    const std::string uid = std::to_string(user->pw_uid);
    for (const char *variable : {"SUDO_UID", "PKEXEC_UID"}) {
        SCOPED_TRACE(variable);
        // Cleared in both rounds, so that in the second one PKEXEC_UID alone names the user. In
        // the first round the next guard sets it again, and the guards undo their changes in
        // reverse order.
        EnvScope other("SUDO_UID", NULL);
        EnvScope scope(variable, uid.c_str());
        // The folder is the user's by their own rule (no user-dirs.dirs in a
        // home that does not exist: "$HOME/Desktop").
        char folder[320];
        ASSERT_EQ(1, Platform_GetShortcutFolder(folder, sizeof(folder)));
        const std::string expected = Trim(CoreTest_RunCommand(
            "HOME=" + ShellQuote(user->pw_dir) + " XDG_CONFIG_HOME= xdg-user-dir DESKTOP"));
        // The platform call returns the folder with a closing slash, the tool without one.
        EXPECT_EQ(expected + "/", folder);

        ASSERT_TRUE(Run(Task("ShortcutCreate",
                             "\"path\": \"/opt/tool/run\", \"name\": \"Tool\", "
                             "\"location\": " +
                                 Quote(Desk))));
        EXPECT_EQ(1, Of().Successful);
        EXPECT_EQ("orbuser", Owner(Desk + "/Tool.desktop"));
        EXPECT_EQ(0, Validate(Desk + "/Tool.desktop"));
        // Removed so that the next creation makes a new file and cannot pass on the owner of the
        // old one.
        unlink((Desk + "/Tool.desktop").c_str());
    }
    // The guards of the loop have ended, so this run sees the environment the test began with.
    ASSERT_TRUE(Run(Task("ShortcutCreate",
                         "\"path\": \"/opt/tool/run\", \"name\": \"Tool\", "
                         "\"location\": " +
                             Quote(Desk))));
    EXPECT_EQ("root", Owner(Desk + "/Tool.desktop"));
}

TEST(ShortcutTaskArguments, QuotedArgumentsSplitBackWhole) {
    // Holds the texts that break simple quoting: an empty one has to come back as an argument of
    // its own, and a closing backslash, as in end\, must not escape the quote that follows it.
    const char *texts[] = {"", "a b", "q\"q", "end\\", "two\\\\", "\\\"", "x\\y", "tab\there"};
    char line[1024] = "";
    for (const char *text : texts)
        ASSERT_EQ(1, ShortcutTask_AppendArgument(line, sizeof(line), text));
    char out[1024];
    // The offsets point into out, where each argument is a terminated string of its own.
    int32_t offsets[16], count = 0;
    ASSERT_EQ(1, Shortcut_SplitArguments(line, out, sizeof(out), offsets, 16, &count));
    ASSERT_EQ((int32_t)(sizeof(texts) / sizeof(texts[0])), count);
    for (int32_t i = 0; i < count; i++) EXPECT_STREQ(texts[i], out + offsets[i]) << line;
    // Room for five characters and the terminator, so six letters do not fit even before quotes
    // are added.
    char small[6] = "";
    EXPECT_EQ(0, ShortcutTask_AppendArgument(small, sizeof(small), "abcdef"));
}

}  // namespace
