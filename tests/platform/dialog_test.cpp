// Dialogs and machine services: headless boxes, a fake zenity and a fake
// kdialog that record their argument vectors, the warning when neither is
// there, the folder picker's clean-up on a real tree, the
// exclusive lock against flock(1), capabilities as root and as another
// user, notifications through a fake notify-send, the reboot hook and the
// fatal path's box.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/childprocess.h"
#include "support/core_fixture.h"
#include "support/fatal.h"
#include "support/testfiles.h"
#include "core/sync.h"
#include "platform/dialog.h"
#include "platform/path.h"
#include "platform/platform.h"

namespace {

// Tests the platform's dialogs and machine services by replacing the outside world with things a
// test controls: a script callback, recording shell programs, a reboot hook or the CI variable. A
// typical test writes a fake program into the fixture's folder, registers it, sets its output and
// exit status through the environment, calls the platform function, then compares the answer and
// the recorded arguments. The registrations and environment variables are shared by the whole
// process, so they must be in place before the call under test. SetUp notes CI, and TearDown puts
// it back and drops the dialog script, the programs, the reboot hook and the fakes' variables.
class DialogTest : public PlatformFolderTest {
   protected:
    DialogTest() : PlatformFolderTest("dialog") {}
    void SetUp() override {
        PlatformFolderTest::SetUp();
        // Copied into a string because the pointer getenv returns may stop being valid once a test
        // calls setenv on the same name.
        Saved = getenv("CI") != NULL ? getenv("CI") : "";
        // Saved is empty both when CI was unset and when it was set to nothing; this flag tells
        // the two apart, so TearDown can unset the variable rather than leave it empty.
        HadCI = getenv("CI") != NULL;
    }
    void TearDown() override {
        Platform_SetDialogScript(NULL);
        Platform_SetDialogPrograms(NULL, NULL, NULL);
        Platform_SetRebootHook(NULL);
        if (HadCI)
            setenv("CI", Saved.c_str(), 1);
        else
            unsetenv("CI");
        unsetenv("FAKE_ARGS");
        unsetenv("FAKE_OUT");
        unsetenv("FAKE_EXIT");
        PlatformFolderTest::TearDown();
    }
    // A program that writes its arguments, each ended by a NUL, to
    // $FAKE_ARGS, prints $FAKE_OUT and exits with $FAKE_EXIT.
    std::string FakeProgram(const char *name) {
        std::string path = Dir + "/" + name;
        std::ofstream script(path);
        // The file is emptied first, so it holds the latest run only, and a run without arguments
        // leaves an empty file. The NUL endings keep an argument with line breaks in one piece.
        // The output gets no newline of its own, so tests put one in FAKE_OUT. An unset or empty
        // FAKE_EXIT means 0.
        script << "#!/bin/sh\n"
                  ": > \"$FAKE_ARGS\"\n"
                  "for a in \"$@\"; do printf '%s\\0' \"$a\" >> \"$FAKE_ARGS\"; done\n"
                  "printf '%s' \"$FAKE_OUT\"\n"
                  "exit \"${FAKE_EXIT:-0}\"\n";
        // Closed before the program is run: the text must have reached the disk, and Linux refuses
        // to execute a file that is still open for writing.
        script.close();
        chmod(path.c_str(), 0755);
        setenv("FAKE_ARGS", (Dir + "/args").c_str(), 1);
        return path;
    }
    // Gives the arguments of the last fake run, without the program's own name, since the script
    // loops over its parameters only.
    std::vector<std::string> RecordedArgs() { return CoreTest_ReadNulList(Dir + "/args"); }
    std::string Saved;
    bool HadCI = false;
};

// --- Message boxes ---------------------------------------------------------------

TEST_F(DialogTest, HeadlessBoxesAnswerTheDefaultButtonWithoutReadingInput) {
    setenv("CI", "1", 1);
    ASSERT_STREQ("headless", Platform_GetDialogBackend()->Name);
    // Input that never comes: a box that read it would hang here.
    int pipeFds[2];
    ASSERT_EQ(0, pipe(pipeFds));
    int savedIn = dup(0);
    // The write end stays open in this process, so a read from descriptor 0 would block; with it
    // closed the read would see end of file and the test would prove nothing.
    dup2(pipeFds[0], 0);
    // The default flag counts along the box's buttons in order: with Abort, Retry, Ignore, the
    // second is Retry. A position past the last button falls back to the first, so Yes/No with the
    // third as default answers Yes.
    struct Case {
        uint32_t Type;
        int32_t Button;
    } cases[] = {
        {PLATFORM_MB_OK, PLATFORM_ID_OK},
        {PLATFORM_MB_OKCANCEL, PLATFORM_ID_OK},
        {PLATFORM_MB_OKCANCEL | PLATFORM_MB_DEFBUTTON2, PLATFORM_ID_CANCEL},
        {PLATFORM_MB_ABORTRETRYIGNORE | PLATFORM_MB_DEFBUTTON2, PLATFORM_ID_RETRY},
        {PLATFORM_MB_YESNOCANCEL | PLATFORM_MB_DEFBUTTON3, PLATFORM_ID_CANCEL},
        {PLATFORM_MB_YESNO | PLATFORM_MB_ICONQUESTION, PLATFORM_ID_YES},
        {PLATFORM_MB_YESNO | PLATFORM_MB_DEFBUTTON2, PLATFORM_ID_NO},
        {PLATFORM_MB_YESNO | PLATFORM_MB_DEFBUTTON3, PLATFORM_ID_YES},  // no third button
        {PLATFORM_MB_RETRYCANCEL, PLATFORM_ID_RETRY},
        {0xE, PLATFORM_ID_OK},  // unknown buttons: OK
    };
    for (const Case &c : cases) {
        testing::internal::CaptureStderr();
        int32_t button = Platform_MessageBox(NULL, "Disk full", "Setup", c.Type, 0);
        std::string shown = testing::internal::GetCapturedStderr();
        EXPECT_EQ(c.Button, button) << std::hex << c.Type;
        // The caption comes first, then the text, each on its own line, and this is the same for
        // all the button sets in the table.
        EXPECT_EQ("Setup\nDisk full\n", shown);
    }
    dup2(savedIn, 0);
    close(savedIn);
    close(pipeFds[0]);
    close(pipeFds[1]);
    // Headless pickers cancel.
    char path[PLATFORM_BROWSE_PATHSIZE] = "";
    EXPECT_EQ(0, Platform_BrowseForFolder(NULL, "Pick", path, NULL, NULL));
}

// The host's hook sees keys; allowHook 0 shows the texts as they are.
static std::string HookSaw;
// Answers Ignore, a button that a Yes/No box does not have, so a test that gets it back knows the
// answer came from this hook and not from the backend.
static int LocalizingHook(PlatformWindow, const char *text, const char *caption, uint32_t) {
    HookSaw = std::string(caption) + "|" + text;
    return PLATFORM_ID_IGNORE;
}
static std::string ScriptSaw;
// Stands in for the backend: the button goes out through the pointer, and returning 1 says the
// request was answered.
static int AnswerNo(const PlatformDialogRequest *request, int32_t *button, char *, int32_t) {
    ScriptSaw = std::string(request->Caption) + "|" + request->Text;
    *button = PLATFORM_ID_NO;
    return 1;
}

TEST_F(DialogTest, HookShowsOnlyWhenAllowed) {
    // The script is set as well as the hook, so that the calls that pass the hook by end here and
    // not in a real dialog program.
    Platform_SetDialogScript(AnswerNo);
    Platform_SetMessageBoxCallback(LocalizingHook);
    EXPECT_EQ(PLATFORM_ID_IGNORE,
              Platform_MessageBox(NULL, "Host_Error", "Host_Caption", PLATFORM_MB_YESNO, 1));
    EXPECT_EQ("Host_Caption|Host_Error", HookSaw);
    EXPECT_EQ(PLATFORM_ID_NO,
              Platform_MessageBox(NULL, "Host_Error", "Host_Caption", PLATFORM_MB_YESNO, 0));
    EXPECT_EQ("Host_Caption|Host_Error", ScriptSaw);
    // TearDown does not clear this callback, so the test must do it or the hook would stay for
    // later tests. The call after it shows that allowing the hook with none set goes to the
    // backend.
    Platform_SetMessageBoxCallback(NULL);
    EXPECT_EQ(PLATFORM_ID_NO, Platform_MessageBox(NULL, "t", "c", PLATFORM_MB_YESNO, 1));
}

TEST_F(DialogTest, ZenityGetsTheExactArgumentsAndExitCodesGiveButtons) {
    std::string zenity = FakeProgram("zenity");
    Platform_SetDialogPrograms(zenity.c_str(), NULL, NULL);
    setenv("CI", "1", 1);  // a program set by the test wins over CI
    ASSERT_STREQ("zenity", Platform_GetDialogBackend()->Name);
    // Texts that a shell or markup would change.
    const char *text = "Line 1\nit's \"$HOME\" `id` <b>&amp;</b> --text=x";
    setenv("FAKE_EXIT", "0", 1);
    EXPECT_EQ(PLATFORM_ID_OK,
              Platform_MessageBox(NULL, text, "-Caption", PLATFORM_MB_ICONWARNING, 0));
    // Each option and its value form one argument, so the leading dash of the caption cannot be
    // taken for an option. The text arrives byte for byte, with quotes, backquotes and entities
    // untouched.
    std::vector<std::string> expected = {"--warning", "--title=-Caption",
                                         std::string("--text=") + text, "--no-markup"};
    EXPECT_EQ(expected, RecordedArgs());

    Platform_MessageBox(NULL, "Save?", "Editor",
                        PLATFORM_MB_YESNOCANCEL | PLATFORM_MB_ICONQUESTION | PLATFORM_MB_DEFBUTTON3,
                        0);
    // Three buttons are spread over zenity's slots: the first becomes the OK label, the last the
    // cancel label and the middle one the extra button. The third button is the default here and
    // sits in the cancel slot, hence the last option.
    expected = {"--question",
                "--icon-name=dialog-question",
                "--title=Editor",
                "--text=Save?",
                "--no-markup",
                "--ok-label=Yes",
                "--cancel-label=Cancel",
                "--extra-button=No",
                "--default-cancel"};
    EXPECT_EQ(expected, RecordedArgs());

    // Exit 0 means the first button. Exit 1 means the middle button if its label was printed,
    // otherwise the last: for Yes/No/Cancel, "No\n" gives No and empty output gives Cancel. Other
    // statuses count as no answer, so OK/Cancel with exit 5 gives OK, the default, not Cancel.
    struct Case {
        uint32_t Type;
        const char *Exit;
        const char *Out;
        int32_t Button;
    } cases[] = {
        {PLATFORM_MB_OK, "1", "", PLATFORM_ID_OK},  // closed: its only button
        {PLATFORM_MB_OKCANCEL, "0", "", PLATFORM_ID_OK},
        {PLATFORM_MB_OKCANCEL, "1", "", PLATFORM_ID_CANCEL},
        {PLATFORM_MB_YESNO, "0", "", PLATFORM_ID_YES},
        {PLATFORM_MB_YESNO, "1", "", PLATFORM_ID_NO},
        {PLATFORM_MB_YESNOCANCEL, "1", "No\n", PLATFORM_ID_NO},
        {PLATFORM_MB_YESNOCANCEL, "1", "", PLATFORM_ID_CANCEL},
        {PLATFORM_MB_ABORTRETRYIGNORE, "0", "", PLATFORM_ID_ABORT},
        {PLATFORM_MB_ABORTRETRYIGNORE, "1", "Retry\n", PLATFORM_ID_RETRY},
        {PLATFORM_MB_ABORTRETRYIGNORE, "1", "", PLATFORM_ID_IGNORE},
        {PLATFORM_MB_RETRYCANCEL, "0", "", PLATFORM_ID_RETRY},
        // zenity could not ask (no display, time-out): the default button.
        {PLATFORM_MB_YESNO | PLATFORM_MB_DEFBUTTON2, "255", "", PLATFORM_ID_NO},
        {PLATFORM_MB_OKCANCEL, "5", "", PLATFORM_ID_OK},
    };
    for (const Case &c : cases) {
        setenv("FAKE_EXIT", c.Exit, 1);
        setenv("FAKE_OUT", c.Out, 1);
        // Captured and dropped only to keep the test's output quiet; the fallback cases may write
        // to standard error.
        testing::internal::CaptureStderr();
        EXPECT_EQ(c.Button, Platform_MessageBox(NULL, "t", "c", c.Type, 0))
            << c.Type << " exit " << c.Exit;
        testing::internal::GetCapturedStderr();
    }
}

TEST_F(DialogTest, ZenityPickersGetFilterAndStartAndGiveThePath) {
    std::string zenity = FakeProgram("zenity");
    Platform_SetDialogPrograms(zenity.c_str(), NULL, NULL);
    std::string start = Dir + "/docs/";
    mkdir(start.c_str(), 0755);
    // The blank in the name shows that the output is not split at spaces, and the newline, which a
    // real picker prints after the path, must not end up in the name.
    setenv("FAKE_OUT", (Dir + "/docs/report 1.txt\n").c_str(), 1);
    char directory[PATH_CAPACITY], name[PATH_CAPACITY];
    snprintf(directory, sizeof(directory), "%s", start.c_str());
    snprintf(name, sizeof(name), "%s", "a.txt");
    // The 2 is the number of label and pattern pairs that follow it, and must be kept in step with
    // them.
    ASSERT_EQ(1, Platform_BrowseForFile(NULL, "Open", directory, sizeof(directory), name,
                                        sizeof(name), PLATFORM_BROWSE_ALLFILES, 2, "Text",
                                        "*.txt;*.log", "Images", "*.png"));
    // The chosen path is cut after its last slash: the folder keeps the slash, and the rest goes
    // to the name buffer.
    EXPECT_EQ(start, directory);
    EXPECT_STREQ("report 1.txt", name);
    // Folder and name are joined into one start path. Semicolons between patterns become blanks,
    // and the all-files flag adds its own filter after the caller's two.
    std::vector<std::string> expected = {"--file-selection",
                                         "--title=Open",
                                         "--filename=" + start + "a.txt",
                                         "--file-filter=Text | *.txt *.log",
                                         "--file-filter=Images | *.png",
                                         "--file-filter=All Files (*.*) | *"};
    EXPECT_EQ(expected, RecordedArgs());
    // A name that does not fit leaves both buffers as they were.
    char small[4] = "x";
    // The fake still answers "report 1.txt", which needs 13 bytes with its terminator, while this
    // buffer has 4. The call reports 0, as for a cancelled picker, and not a shortened name.
    EXPECT_EQ(0, Platform_BrowseForFile(NULL, "Open", directory, sizeof(directory), small,
                                        sizeof(small), 0, 0));
    EXPECT_STREQ("x", small);
    // Cancelled.
    setenv("FAKE_EXIT", "1", 1);
    setenv("FAKE_OUT", "", 1);
    EXPECT_EQ(0, Platform_BrowseForFile(NULL, "Open", directory, sizeof(directory), name,
                                        sizeof(name), 0, 0));

    setenv("FAKE_EXIT", "0", 1);
    setenv("FAKE_OUT", (Dir + "/docs\n").c_str(), 1);
    char path[PLATFORM_BROWSE_PATHSIZE] = "";
    ASSERT_EQ(1, Platform_BrowseForFolder(NULL, "Where?", path, NULL, start.c_str()));
    // The program printed the folder without a closing slash; the result must have one, so callers
    // can append a name directly.
    EXPECT_EQ(start, path);
    expected = {"--file-selection", "--directory", "--title=Where?", "--filename=" + start};
    EXPECT_EQ(expected, RecordedArgs());
}

TEST_F(DialogTest, KdialogWhenZenityIsMissingGetsEscapedTextsAndExitCodesGiveButtons) {
    std::string kdialog = FakeProgram("kdialog");
    // Nothing is created at this path, which is what makes the search move on to kdialog.
    std::string noZenity = Dir + "/no-zenity";
    Platform_SetDialogPrograms(noZenity.c_str(), kdialog.c_str(), NULL);
    ASSERT_STREQ("kdialog", Platform_GetDialogBackend()->Name);
    // Texts that a shell or rich text would change.
    const char *text = "Line 1\nit's \"$HOME\" `id` <b>&amp;</b> --text=x";
    setenv("FAKE_EXIT", "0", 1);
    EXPECT_EQ(PLATFORM_ID_OK,
              Platform_MessageBox(NULL, text, "-Caption", PLATFORM_MB_ICONWARNING, 0));
    // Title and value are separate arguments here, unlike zenity's. The text is sent as rich text,
    // so line breaks become br tags and the characters <, > and & are escaped: the literal "&amp;"
    // turns into "&amp;amp;" and is shown as it was written. Quotes and backquotes need no change
    // because no shell sees them.
    std::vector<std::string> expected = {
        "--title", "-Caption", "--sorry",
        "<qt>Line 1<br>it's \"$HOME\" `id` &lt;b&gt;&amp;amp;&lt;/b&gt; --text=x</qt>"};
    EXPECT_EQ(expected, RecordedArgs());
    Platform_MessageBox(NULL, "Save?", "Editor",
                        PLATFORM_MB_YESNOCANCEL | PLATFORM_MB_ICONQUESTION | PLATFORM_MB_DEFBUTTON3,
                        0);
    // The buttons fill kdialog's yes, no and cancel slots in order, each with its own label. The
    // default button leaves no trace in the arguments; it matters only when kdialog gives no
    // usable answer.
    expected = {"--title",    "Editor", "--yesnocancel",  "<qt>Save?</qt>", "--yes-label", "Yes",
                "--no-label", "No",     "--cancel-label", "Cancel"};
    EXPECT_EQ(expected, RecordedArgs());
    Platform_MessageBox(NULL, "Retry?", "Copy", PLATFORM_MB_RETRYCANCEL | PLATFORM_MB_ICONERROR, 0);
    // Two-button boxes use the yes/no form with their own labels, here Retry and Cancel, and the
    // error icon selects its warning variant.
    expected = {"--title",     "Copy",  "--warningyesno", "<qt>Retry?</qt>",
                "--yes-label", "Retry", "--no-label",     "Cancel"};
    EXPECT_EQ(expected, RecordedArgs());

    // The exit status alone is the button's position, counted from 0, so no printed label is
    // needed: Abort/Retry/Ignore with status 1 gives Retry. A status past the last button is no
    // answer, so Yes/No with 2 gives the default, which is No in that row.
    struct Case {
        uint32_t Type;
        const char *Exit;
        int32_t Button;
    } cases[] = {
        {PLATFORM_MB_OK, "0", PLATFORM_ID_OK},
        {PLATFORM_MB_OK | PLATFORM_MB_ICONERROR, "1", PLATFORM_ID_OK},  // closed: its only button
        {PLATFORM_MB_OKCANCEL, "0", PLATFORM_ID_OK},
        {PLATFORM_MB_OKCANCEL, "1", PLATFORM_ID_CANCEL},
        {PLATFORM_MB_YESNO, "0", PLATFORM_ID_YES},
        {PLATFORM_MB_YESNO, "1", PLATFORM_ID_NO},
        {PLATFORM_MB_YESNOCANCEL, "0", PLATFORM_ID_YES},
        {PLATFORM_MB_YESNOCANCEL, "1", PLATFORM_ID_NO},
        {PLATFORM_MB_YESNOCANCEL, "2", PLATFORM_ID_CANCEL},
        {PLATFORM_MB_ABORTRETRYIGNORE, "0", PLATFORM_ID_ABORT},
        {PLATFORM_MB_ABORTRETRYIGNORE, "1", PLATFORM_ID_RETRY},
        {PLATFORM_MB_ABORTRETRYIGNORE, "2", PLATFORM_ID_IGNORE},
        {PLATFORM_MB_RETRYCANCEL, "1", PLATFORM_ID_CANCEL},
        // kdialog could not ask (no display, a two-button box answering 2,
        // a crash): the default button.
        {PLATFORM_MB_YESNO | PLATFORM_MB_DEFBUTTON2, "2", PLATFORM_ID_NO},
        {PLATFORM_MB_OKCANCEL, "254", PLATFORM_ID_OK},
    };
    for (const Case &c : cases) {
        setenv("FAKE_EXIT", c.Exit, 1);
        testing::internal::CaptureStderr();
        EXPECT_EQ(c.Button, Platform_MessageBox(NULL, "t", "c", c.Type, 0))
            << c.Type << " exit " << c.Exit;
        testing::internal::GetCapturedStderr();
    }

    // Pickers: the start, filters in KDE's form, the chosen path.
    std::string start = Dir + "/docs/";
    mkdir(start.c_str(), 0755);
    setenv("FAKE_EXIT", "0", 1);
    setenv("FAKE_OUT", (Dir + "/docs/report 1.txt\n").c_str(), 1);
    char directory[PATH_CAPACITY], name[PATH_CAPACITY];
    snprintf(directory, sizeof(directory), "%s", start.c_str());
    snprintf(name, sizeof(name), "%s", "a.txt");
    ASSERT_EQ(1, Platform_BrowseForFile(NULL, "Open", directory, sizeof(directory), name,
                                        sizeof(name), PLATFORM_BROWSE_ALLFILES, 2, "Text",
                                        "*.txt;*.log", "Images", "*.png"));
    EXPECT_EQ(start, directory);
    EXPECT_STREQ("report 1.txt", name);
    // All filters travel in one argument, one per line, with the patterns before the bar and the
    // label after it, the reverse of zenity's order.
    expected = {"--title", "Open", "--getopenfilename", start + "a.txt",
                "*.txt *.log|Text\n*.png|Images\n*|All Files (*.*)"};
    EXPECT_EQ(expected, RecordedArgs());
    setenv("FAKE_EXIT", "1", 1);
    setenv("FAKE_OUT", "", 1);
    EXPECT_EQ(0, Platform_BrowseForFile(NULL, "Open", directory, sizeof(directory), name,
                                        sizeof(name), 0, 0));
    setenv("FAKE_EXIT", "0", 1);
    setenv("FAKE_OUT", (Dir + "/docs\n").c_str(), 1);
    char path[PLATFORM_BROWSE_PATHSIZE] = "";
    ASSERT_EQ(1, Platform_BrowseForFolder(NULL, "Where?", path, NULL, start.c_str()));
    EXPECT_EQ(start, path);
    expected = {"--title", "Where?", "--getexistingdirectory", start};
    EXPECT_EQ(expected, RecordedArgs());
}

TEST_F(DialogTest, ZenityComesBeforeKdialog) {
    std::string zenity = FakeProgram("zenity");
    std::string kdialog = FakeProgram("kdialog");
    Platform_SetDialogPrograms(zenity.c_str(), kdialog.c_str(), NULL);
    EXPECT_STREQ("zenity", Platform_GetDialogBackend()->Name);
}

// Neither program: boxes answer their default button, pickers cancel, and
// one warning line says why, however many boxes follow.
TEST_F(DialogTest, WithoutZenityAndKdialogOneWarning) {
    std::string log = Dir + "/host.log";
    std::string zenity = Dir + "/no-zenity", kdialog = Dir + "/no-kdialog";
    Platform_SetDialogPrograms(zenity.c_str(), kdialog.c_str(), NULL);
    // Logging must be on before the first box: the warning is written once, and would otherwise be
    // missed.
    Debug_SetFlags(log.c_str(), DEBUG_FILE);
    testing::internal::CaptureStderr();
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(
            PLATFORM_ID_NO,
            Platform_MessageBox(NULL, "t", "c", PLATFORM_MB_YESNO | PLATFORM_MB_DEFBUTTON2, 0));
    char path[PLATFORM_BROWSE_PATHSIZE] = "";
    EXPECT_EQ(0, Platform_BrowseForFolder(NULL, "Pick", path, NULL, NULL));
    testing::internal::GetCapturedStderr();
    // Stops logging to the file before it is read, and keeps later tests from writing into this
    // test's folder.
    Debug_SetFlags(NULL, 0);
    std::string text = CoreTest_ReadFile(log);
    // The line names the paths that were tried, so the search matches this test's own warning. A
    // second search starts one character past the first hit and must find nothing.
    std::string line = "Warning: neither " + zenity + " nor " + kdialog + " is installed";
    size_t first = text.find(line);
    ASSERT_NE(std::string::npos, first) << text;
    EXPECT_EQ(std::string::npos, text.find(line, first + 1)) << text;
}

// --- Folder picker clean-up ------------------------------------------------------

static std::string PickerAnswer;
// Plays the user in the folder picker: an empty PickerAnswer returns 0, which cancels, and any
// other value is copied into the caller's buffer, cut to its capacity, as the chosen path.
static int AnswerPicker(const PlatformDialogRequest *request, int32_t *, char *path,
                        int32_t capacity) {
    EXPECT_EQ(PLATFORM_DIALOG_FOLDER, request->Kind);
    if (PickerAnswer.empty())
        return 0;
    snprintf(path, (size_t)capacity, "%s", PickerAnswer.c_str());
    return 1;
}

TEST_F(DialogTest, FolderPickerRemovesOnlyWhatItCreatedAndWasNotChosen) {
    Platform_SetDialogScript(AnswerPicker);
    // Tree: base/kept/ exists with a file; base/kept/new1/new2/ is the
    // initial path, both levels made for the picker.
    struct Case {
        const char *Initial;  // below base
        const char *Chosen;   // below base; NULL cancels
        std::vector<const char *> Remaining;
        std::vector<const char *> Gone;
    } cases[] = {
        {"kept/new1/new2/", "kept/new1/new2/", {"kept/new1/new2"}, {}},
        {"kept/new1/new2/", "", {"kept/file"}, {"kept/new1"}},  // base itself chosen
        {"kept/new1/new2/", "kept/", {"kept/file"}, {"kept/new1"}},
        {"kept/new1/new2/", "kept/new1/", {"kept/new1"}, {"kept/new1/new2"}},
        {"kept/new1/new2/", "other/", {"other", "kept/file"}, {"kept/new1"}},
        {"kept/new1/new2/", NULL, {"kept/file"}, {"kept/new1"}},
        {"kept/", "other/", {"kept/file", "other"}, {}},  // nothing was created
    };
    for (const Case &c : cases) {
        std::string base = CoreTest_TempDir("picker") + "/";
        mkdir((base + "kept").c_str(), 0755);
        mkdir((base + "other").c_str(), 0755);
        // The unnamed stream is closed at the end of the statement, so the file is complete before
        // the picker runs.
        std::ofstream(base + "kept/file") << "x";
        // NULL becomes the empty answer that cancels, whereas an empty Chosen becomes the base
        // path itself, which is a real choice.
        PickerAnswer = c.Chosen != NULL ? base + c.Chosen : "";
        char path[PLATFORM_BROWSE_PATHSIZE] = "";
        std::string initial = base + c.Initial;
        int picked = Platform_BrowseForFolder(NULL, "Pick", path, NULL, initial.c_str());
        EXPECT_EQ(c.Chosen != NULL, picked) << c.Initial << " " << PickerAnswer;
        if (c.Chosen != NULL) {
            EXPECT_EQ(PickerAnswer, path);
        }
        for (const char *left : c.Remaining)
            EXPECT_TRUE(CoreTest_FileExists(base + left)) << left << " after " << PickerAnswer;
        for (const char *gone : c.Gone)
            EXPECT_FALSE(CoreTest_FileExists(base + gone)) << gone << " after " << PickerAnswer;
    }
}

// --- Exclusive lock --------------------------------------------------------------

TEST_F(DialogTest, ExclusiveLockWaitsForAnFlockHolderAndIsTakenOnceItDies) {
    // The process id keeps test runs that happen at the same time from fighting over one lock.
    std::string name = "dialogtest-" + std::to_string(getpid());
    char path[512];
    // This must be the same name Platform_LockExclusive builds from its argument; otherwise flock
    // would hold a different file and the first attempt below would succeed.
    ASSERT_EQ(1, Mutex_GetLockPath(("Local\\" + name + "-EXCLUSIVE").c_str(), path, sizeof(path)));
    ChildProcess holder;
    // With -o, flock closes the lock's descriptor before running the command, so the lock belongs
    // to the flock process and not to the shell or sleep it starts.
    ASSERT_TRUE(
        holder.Start({"flock", "-o", path, "sh", "-c", "echo held; exec sleep 60"}, {}, true));
    // The word is printed only once flock has the lock, so reading it here rules out a race with
    // the attempt below.
    ASSERT_EQ("held", holder.ReadLine());
    // 1 means the lock was not obtained within the 1000 milliseconds; 0 means it is ours.
    EXPECT_EQ(1, Platform_LockExclusive(name.c_str(), NULL, 1000));
    // The negative number signals the whole process group, so the sleeping child ends together
    // with flock. Waiting afterwards makes sure the holder is gone before the next attempt.
    kill(-holder.Pid, SIGKILL);
    holder.Wait();
    EXPECT_EQ(0, Platform_LockExclusive(name.c_str(), NULL, 1000));
    EXPECT_EQ(0, Platform_LockExclusive(name.c_str(), NULL, 0));  // ours already
    EXPECT_EQ(1, Platform_UnlockExclusive());
    // Given up at once: another process takes it without waiting.
    ChildProcess next;
    // With -n flock fails instead of waiting, so the word appears only if the unlock above really
    // let go of the file.
    ASSERT_TRUE(next.Start({"flock", "-n", path, "echo", "taken"}));
    EXPECT_EQ("taken", next.ReadLine());
    next.Wait();
    EXPECT_EQ(1, Platform_UnlockExclusive());  // nothing held: still 1
    unlink(path);
}

// --- Privileges ------------------------------------------------------------------

static uint64_t EffectiveCapabilities() {
    std::ifstream status("/proc/self/status");
    std::string line;
    // The line holds the mask in hexadecimal after a tab. The offset 7 is the length of "CapEff:",
    // and strtoull skips the tab. Without such a line the result is 0, which fails the bit checks.
    while (std::getline(status, line))
        if (line.rfind("CapEff:", 0) == 0)
            return strtoull(line.c_str() + 7, NULL, 16);
    return 0;
}

TEST_F(DialogTest, PrivilegesAsRootAndAsAnotherUser) {
    // An unknown privilege is refused whoever asks, so this check stands before the root test and
    // runs for ordinary users too.
    EXPECT_EQ(0, Platform_EnablePrivilege(3));
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root";
    EXPECT_EQ(1, Platform_EnablePrivilege(PLATFORM_PRIVILEGE_DEBUG));
    EXPECT_EQ(1, Platform_EnablePrivilege(PLATFORM_PRIVILEGE_SHUTDOWN));
    uint64_t effective = EffectiveCapabilities();
    EXPECT_TRUE(effective & (1ull << 19)) << std::hex << effective;  // CAP_SYS_PTRACE
    EXPECT_TRUE(effective & (1ull << 5));                            // CAP_KILL
    EXPECT_TRUE(effective & (1ull << 22));                           // CAP_SYS_BOOT
    // The account is created only if it is missing, and it stays on the machine after the test.
    if (system("id -u orbuser >/dev/null 2>&1 || useradd -M -g users orbuser") != 0)
        GTEST_SKIP() << "no user orbuser";
    ChildProcess child;
    // The user is changed in a child process, because the test itself has to remain root for the
    // tests that follow.
    ASSERT_TRUE(child.Start({"setpriv", "--reuid=orbuser", "--regid=users", "--init-groups",
                             PLATFORM_HELPER, "privilege", "1"}));
    EXPECT_EQ("privilege 0", child.ReadLine());
    child.Wait();
}

// --- Notifications, reboot, idle timer, tray ----------------------------------

TEST_F(DialogTest, BalloonsGoToNotifySendWithTheKindsIcon) {
    std::string notify = FakeProgram("notify-send");
    Platform_SetDialogPrograms(NULL, NULL, notify.c_str());
    struct Case {
        int32_t Kind;
        const char *Icon;
    } cases[] = {
        {1, "--icon=dialog-warning"}, {2, "--icon=dialog-error"}, {5, "--icon=dialog-information"}};
    for (const Case &c : cases) {
        ASSERT_EQ(1, Platform_ShowTrayBalloon(NULL, 1, NULL, c.Kind, "-t &lt;new&gt;",
                                              "<i>a</i> &amp; b"));
        // The double dash ends the options, so a title starting with a dash stays a title.
        // Entities in the title are decoded and left plain. The text is decoded and then escaped
        // again for a body that may hold markup: "&amp;" ends as "&amp;", while the i tags become
        // visible characters.
        std::vector<std::string> expected = {c.Icon, "--", "-t <new>",
                                             "&lt;i&gt;a&lt;/i&gt; &amp; b"};
        EXPECT_EQ(expected, RecordedArgs());
    }
    // Titles are cut at 64 characters, texts at 256.
    std::string longTitle(100, 'T'), longText(300, 'x');
    ASSERT_EQ(1, Platform_ShowTrayBalloon(NULL, 1, NULL, 0, longTitle.c_str(), longText.c_str()));
    // The recorded arguments are icon, double dash, title and text, so the title is at index 2 and
    // the text at 3. Both are cut without any mark added.
    EXPECT_EQ(std::string(64, 'T'), RecordedArgs()[2]);
    EXPECT_EQ(std::string(256, 'x'), RecordedArgs()[3]);
    setenv("FAKE_EXIT", "1", 1);
    // A failing notify-send is reported to the caller as 0.
    EXPECT_EQ(0, Platform_ShowTrayBalloon(NULL, 1, NULL, 0, "t", "x"));
}

static std::vector<std::string> RebootArgs;
static int32_t RebootAnswer = 0;
// Takes the place of running the command: it copies the NULL-terminated argument vector and
// returns RebootAnswer as the command's exit status, where 0 is success.
static int32_t FakeReboot(const char *const *argv) {
    RebootArgs.clear();
    for (; *argv != NULL; argv++) RebootArgs.push_back(*argv);
    return RebootAnswer;
}

TEST_F(DialogTest, RebootRunsSystemctlThroughTheHook) {
    // Must come before the first Platform_Reboot, since the hook is what keeps the test from
    // restarting the machine.
    Platform_SetRebootHook(FakeReboot);
    RebootAnswer = 0;
    EXPECT_EQ(1, Platform_Reboot());
    EXPECT_EQ((std::vector<std::string>{"/usr/bin/systemctl", "reboot"}), RebootArgs);
    RebootAnswer = 1;
    EXPECT_EQ(0, Platform_Reboot());
}

TEST_F(DialogTest, IdleTimerAnswersOneAndTrayIconsAreNotSupported) {
    EXPECT_EQ(1, Platform_ResetSystemIdleTimer());
    EXPECT_EQ(1, Platform_ResetSystemIdleTimer());  // the running inhibitor stays
    EXPECT_EQ(0, Platform_AddTrayIcon(NULL, NULL));
    // Read directly after the failed call, before another platform call could replace the error.
    EXPECT_EQ(PLATFORM_ERROR_NOT_SUPPORTED, Platform_GetLastError());
    EXPECT_EQ(0, Platform_RemoveTrayIcon(NULL));
}

// --- The fatal path --------------------------------------------------------------

static int ReportToStderr(const PlatformDialogRequest *request, int32_t *button, char *, int32_t) {
    // Written to standard error because the box is shown in the death test's child process: the
    // parent sees only that stream and the exit status, not variables set there.
    std::string line = std::string("SCRIPTED ") + request->Caption + " | " + request->Text;
    System_WriteStandardError(line.c_str());
    *button = PLATFORM_ID_OK;
    return 1;
}

TEST_F(DialogTest, AnAbortsBoxReachesTheBackend) {
    // Without the console flag the box is shown.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The script is installed inside the statement so that it is set in the process that aborts.
    // The pattern checks both the caption and the formatted text, where %d has become 7, and the
    // process must exit with status 1 and not die from a signal.
    EXPECT_EXIT(
        {
            Debug_SetFlags(NULL, 0);
            Platform_SetDialogScript(ReportToStderr);
            Debug_SetLocation(__FILE__, __LINE__);
            Debug_Abort("Bad state %d\n", 7);
        },
        ::testing::ExitedWithCode(1), "SCRIPTED Internal error\\.\\.\\. \\| ABORT: Bad state 7");
}

}  // namespace
