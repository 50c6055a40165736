// A skin window's dialog service and its worker thread: answers in request
// order through the event queue, the button sets as the box program sees
// them, cancelled and chosen pickers, and a service ended while its dialog
// is open.
#include <errno.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/skinwindowdialogs.h"
#include "core/dictionary.h"
#include "docs/json.h"
#include "platform/dialog.h"
#include "runtime/eventqueue.h"
#include "runtime/notification.h"
#include "support/core_fixture.h"

namespace {

// The tests send requests to the dialog service and read the answers that come back as SkinWindow
// notifications. The fixture's service is threaded: its worker asks the dialog layer, where
// AnswerScripted or a shell script in place of zenity plays the user, and answers wait in the
// event queue until the test thread runs EventQueue_Process. RecordAnswer then writes each one as
// a line into Seen, through the global Answers pointer. Scripted is used by the worker without a
// lock, so tests fill it before the first request and read it only once the worker is done with
// it.
std::vector<std::string> *Answers = nullptr;

// Builds one comparable line from the name and the info as JSON, such as MessageBoxResponse
// {"successful":true,"result":4}. Without info, or when writing the JSON fails, the line is the
// name alone.
int RecordAnswer(void *, const char *, const char *name, const char *, Dictionary *info) {
    std::string line = name;
    if (info != nullptr) {
        JSON *json = nullptr;
        Json_Create(&json);
        Json_SetDictionary(json, info);
        char text[4096];
        int32_t length = 0;
        // One byte is held back for the zero written at text[length].
        if (Json_WriteBuffer(json, text, sizeof(text) - 1, &length)) {
            text[length] = 0;
            line += std::string(" {") + text + "}";
        }
        Json_Delete(&json);
    }
    if (Answers != nullptr)
        Answers->push_back(line);
    return 1;
}

const char *const kAnswerNames[] = {"MessageBoxResponse", "BrowseForFolderResponse",
                                    "BrowseForFileResponse"};

// The scripted user: buttons and paths to give, in order; what was asked.
struct ScriptedUser {
    std::vector<int32_t> Buttons;
    std::vector<std::string> Paths;  // "" cancels
    std::vector<PlatformDialogRequest> Seen;
    std::vector<std::string> Initials, Filters;
    // One counter serves both lists. After a message box as the first request, a picker would take
    // Paths[1], not Paths[0].
    size_t Next = 0;
};
ScriptedUser *User = nullptr;

// Runs on the worker thread for a threaded service and on the caller's thread otherwise. Returning
// 1 means answered, 0 cancelled. Past the end of the script a box gets button 0 and a picker is
// cancelled.
int AnswerScripted(const PlatformDialogRequest *request, int32_t *button, char *path,
                   int32_t capacity) {
    User->Seen.push_back(*request);
    // The texts are copied out as strings, so the checks do not depend on the request still
    // existing after this call.
    User->Initials.push_back(request->Initial);
    std::string filters;
    for (int32_t i = 0; i < request->FilterCount; i++)
        filters += std::string(request->Filters[i].Name) + "|" + request->Filters[i].Pattern + ";";
    User->Filters.push_back(filters);
    size_t index = User->Next++;
    if (request->Kind == PLATFORM_DIALOG_MESSAGEBOX) {
        *button = index < User->Buttons.size() ? User->Buttons[index] : 0;
        return 1;
    }
    std::string chosen = index < User->Paths.size() ? User->Paths[index] : "";
    if (chosen.empty())
        return 0;
    // Cuts a path that is too long to capacity and still ends it with a zero.
    snprintf(path, (size_t)capacity, "%s", chosen.c_str());
    return 1;
}

class SkinWindowDialogsTest : public CoreTest {
   protected:
    SkinWindowDialogsTest() : CoreTest(0, "interop") {}
    void SetUp() override {
        CoreTest::SetUp();
        Dir = CoreTest_TempDir("dialogs");
        // The callbacks reach the fixture only through these two globals, so both are set before
        // the service that leads to them exists.
        Answers = &Seen;
        User = &Scripted;
        for (const char *name : kAnswerNames)
            NotificationCenter_AddObserver("SkinWindow", name, this, RecordAnswer);
        ASSERT_EQ(1, SkinWindowDialogs_Create(&Service));
        ASSERT_EQ(1, SkinWindowDialogs_SetThreaded(Service));
    }
    // The service goes first, which ends its worker. Clearing the script or User earlier could
    // leave the worker calling AnswerScripted with a null User.
    void TearDown() override {
        if (Service != nullptr)
            SkinWindowDialogs_Delete(&Service);
        Platform_SetDialogScript(nullptr);
        Platform_SetDialogPrograms(nullptr, nullptr, nullptr);
        for (const char *name : kAnswerNames)
            NotificationCenter_RemoveObserver("SkinWindow", name, this, RecordAnswer);
        Answers = nullptr;
        User = nullptr;
        CoreTest::TearDown();
    }
    // Drains the event queue until count answers came (at most ~20 s).
    bool WaitForAnswers(size_t count) {
        // Answers are delivered inside EventQueue_Process on this thread, so Seen needs no lock.
        // More answers than asked for also count as success.
        for (int i = 0; i < 20000 && Seen.size() < count; i++) {
            EventQueue_Process();
            usleep(1000);
        }
        return Seen.size() >= count;
    }
    // A stand-in for zenity: records its arguments, one per line, in
    // <Dir>/argv.<n> and then runs body.
    std::string FakeZenity(const std::string &body) {
        std::string path = Dir + "/zenity";
        std::string script = "#!/bin/sh\n";
        // The number is taken before this run writes its own file, so the first run gets argv.0
        // and the second argv.1. That holds only while runs do not overlap.
        script += "n=$(ls '" + Dir + "' | grep -c '^argv')\n";
        // The quote closes before $n so that the shell expands it. One argument per line lets a
        // test look for an argument together with its newline.
        script += "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + Dir + "/argv.'$n\n";
        // The body comes last, so its exit status becomes the answer of the box.
        script += body + "\n";
        CoreTest_WriteFile(path, script);
        chmod(path.c_str(), 0700);
        return path;
    }

    std::string Dir;
    SkinWindowDialogs *Service = nullptr;
    std::vector<std::string> Seen;
    ScriptedUser Scripted;
};

TEST(SkinWindowDialogsButtons, ButtonSetsAndPressedButtons) {
    // The type is a sum of the result values tested below: OK 1, Cancel 2, Yes 4, No 8. So 12 is
    // Yes and No, and 14 adds Cancel. In the other rows OK with Cancel comes out when both of
    // their bits are set, as in 3, 15 and -1, and a plain OK otherwise, as in 13 and 6.
    struct {
        int32_t Type;
        uint32_t Box;
    } sets[] = {
        {12, PLATFORM_MB_YESNO}, {14, PLATFORM_MB_YESNOCANCEL}, {3, PLATFORM_MB_OKCANCEL},
        {0, PLATFORM_MB_OK},     {1, PLATFORM_MB_OK},           {15, PLATFORM_MB_OKCANCEL},
        {13, PLATFORM_MB_OK},    {6, PLATFORM_MB_OK},           {-1, PLATFORM_MB_OKCANCEL},
    };
    for (const auto &s : sets) EXPECT_EQ(s.Box, SkinWindowDialogs_GetBoxType(s.Type)) << s.Type;
    // Buttons that these sets do not offer, and 0, map to the result 0.
    struct {
        int32_t Platform, Result;
    } buttons[] = {{PLATFORM_ID_OK, 1},     {PLATFORM_ID_CANCEL, 2},
                   {PLATFORM_ID_YES, 4},    {PLATFORM_ID_NO, 8},
                   {PLATFORM_ID_ABORT, 0},  {PLATFORM_ID_RETRY, 0},
                   {PLATFORM_ID_IGNORE, 0}, {0, 0}};
    for (const auto &b : buttons)
        EXPECT_EQ(b.Result, SkinWindowDialogs_MapButton(b.Platform)) << b.Platform;
}

TEST_F(SkinWindowDialogsTest, TwoBoxesAnswerInOrderThroughTheEventQueue) {
    // Two different buttons make the order visible: Yes must come back as 4 in the first answer
    // and No as 8 in the second.
    Scripted.Buttons = {PLATFORM_ID_YES, PLATFORM_ID_NO};
    Platform_SetDialogScript(AnswerScripted);
    ASSERT_EQ(1, SkinWindowDialogs_MessageBox(Service, "First?", "One", 12));
    ASSERT_EQ(1, SkinWindowDialogs_MessageBox(Service, "Second?", "Two", 12));
    // Nothing arrives before the main thread drains its queue.
    usleep(50000);
    // The pause gave the worker time to answer, so a notification sent straight from its thread
    // would show up here.
    EXPECT_TRUE(Seen.empty());
    ASSERT_TRUE(WaitForAnswers(2));
    EXPECT_EQ("MessageBoxResponse {\"successful\":true,\"result\":4}", Seen[0]);
    EXPECT_EQ("MessageBoxResponse {\"successful\":true,\"result\":8}", Seen[1]);
    ASSERT_EQ(2u, Scripted.Seen.size());
    EXPECT_EQ(PLATFORM_MB_YESNO, Scripted.Seen[0].Type);
}

TEST_F(SkinWindowDialogsTest, PickersAnswerTheirPathOrCancelled) {
    // One entry per request, in the order sent: the two folder pickers take the first two and the
    // file pickers the rest. The space and the quotes check that a path survives the trip through
    // JSON.
    Scripted.Paths = {"", "/data/chosen dir/", "/data/files/a \"b\".txt", ""};
    Platform_SetDialogScript(AnswerScripted);
    std::string start = Dir + "/start";
    ASSERT_EQ(1, SkinWindowDialogs_BrowseForFolder(Service, "Pick", ""));
    ASSERT_EQ(1, SkinWindowDialogs_BrowseForFolder(Service, "Pick", ""));
    ASSERT_EQ(1, SkinWindowDialogs_BrowseForFile(Service, "Open", "Text files", "*.txt",
                                                 start.c_str(), "notes.txt"));
    ASSERT_EQ(1, SkinWindowDialogs_BrowseForFile(Service, "Open", "", "", "", ""));
    ASSERT_TRUE(WaitForAnswers(4));
    EXPECT_EQ("BrowseForFolderResponse {\"successful\":false,\"path\":\"\"}", Seen[0]);
    EXPECT_EQ("BrowseForFolderResponse {\"successful\":true,\"path\":\"/data/chosen dir/\"}",
              Seen[1]);
    EXPECT_EQ(
        "BrowseForFileResponse {\"successful\":true,\"path\":\"/data/files/a \\\"b\\\".txt\"}",
        Seen[2]);
    EXPECT_EQ("BrowseForFileResponse {\"successful\":false,\"path\":\"\"}", Seen[3]);
    // The file picker starts in the start folder with the start file, with
    // the page's filter, or all files without one.
    ASSERT_EQ(4u, Scripted.Initials.size());
    EXPECT_EQ(start + "/notes.txt", Scripted.Initials[2]);
    EXPECT_EQ("Text files|*.txt;", Scripted.Filters[2]);
    EXPECT_EQ("All Files (*.*)|*;", Scripted.Filters[3]);
}

TEST_F(SkinWindowDialogsTest, TheBoxProgramSeesTheButtonSet) {
    // The box answers its Ok button (exit 0): Yes, Yes, OK, OK.
    Platform_SetDialogPrograms(FakeZenity("exit 0").c_str(), nullptr, nullptr);
    // Exit 0 stands for the button labelled by ok-label, so the result is 4 where that label is
    // Yes and 1 where it is OK. A zenity question has two buttons of its own, so the No of type 14
    // is passed as an extra one.
    struct {
        int32_t Type;
        std::vector<std::string> Arguments;
        int32_t Result;
    } cases[] = {
        {12, {"--question", "--ok-label=Yes", "--cancel-label=No"}, 4},
        {14, {"--question", "--ok-label=Yes", "--cancel-label=Cancel", "--extra-button=No"}, 4},
        {3, {"--question", "--ok-label=OK", "--cancel-label=Cancel"}, 1},
        {0, {"--info"}, 1},
    };
    for (const auto &c : cases)
        ASSERT_EQ(1, SkinWindowDialogs_MessageBox(Service, "Text", "Caption", c.Type));
    ASSERT_TRUE(WaitForAnswers(4));
    // File i belongs to case i because the worker shows one box after the other, in request order.
    for (size_t i = 0; i < 4; i++) {
        SCOPED_TRACE(cases[i].Type);
        std::string argv = CoreTest_ReadFile(Dir + "/argv." + std::to_string(i));
        // The newline pins the end of the argument, so a longer value that merely starts the same
        // does not match.
        for (const std::string &argument : cases[i].Arguments)
            EXPECT_NE(std::string::npos, argv.find(argument + "\n")) << argv;
        EXPECT_NE(std::string::npos, argv.find("--title=Caption\n")) << argv;
        EXPECT_NE(std::string::npos, argv.find("--text=Text\n")) << argv;
        if (cases[i].Type == 0) {
            EXPECT_EQ(std::string::npos, argv.find("--question")) << argv;
        }
        EXPECT_EQ("MessageBoxResponse {\"successful\":true,\"result\":" +
                      std::to_string(cases[i].Result) + "}",
                  Seen[i]);
    }
}

// The worker does not wait for the main thread, and the end of the service
// ends the dialog the user has not answered: no hang, no child left, no
// answer after the end, the queued request never shown.
TEST_F(SkinWindowDialogsTest, DeletingWithAnOpenBoxEndsItsProgramAndDropsTheRest) {
    std::string pidFile = Dir + "/pid";
    // The pid is written to a temporary file and then renamed, so the test cannot find the file
    // while it is still empty. exec makes sleep take over the shell's process, so the recorded pid
    // is that of the program that keeps the box open.
    Platform_SetDialogPrograms(FakeZenity("echo $$ > '" + pidFile + ".tmp'; mv '" + pidFile +
                                          ".tmp' '" + pidFile + "'; exec sleep 600")
                                   .c_str(),
                               nullptr, nullptr);
    ASSERT_EQ(1, SkinWindowDialogs_MessageBox(Service, "Blocking", "Open", 12));
    ASSERT_EQ(1, SkinWindowDialogs_MessageBox(Service, "Never shown", "Queued", 12));
    for (int i = 0; i < 20000 && !CoreTest_FileExists(pidFile); i++) usleep(1000);
    ASSERT_TRUE(CoreTest_FileExists(pidFile));
    pid_t child = (pid_t)std::stoi(CoreTest_ReadFile(pidFile));
    // Signal 0 sends nothing and only asks whether the process exists.
    ASSERT_EQ(0, kill(child, 0));
    alarm(10);  // a hang here ends the test program
    ASSERT_EQ(1, SkinWindowDialogs_Delete(&Service));
    alarm(0);
    EXPECT_EQ(nullptr, Service);
    errno = 0;
    // A child that has ended but was not waited for would still be found, so ESRCH shows that
    // Delete has also reaped it.
    EXPECT_EQ(-1, kill(child, 0));
    EXPECT_EQ(ESRCH, errno);
    // Running the queue after the end would deliver any answer still waiting in it.
    for (int i = 0; i < 20; i++) EventQueue_Process();
    EXPECT_TRUE(Seen.empty());
    EXPECT_FALSE(CoreTest_FileExists(Dir + "/argv.1"));  // the second box never ran
}

TEST_F(SkinWindowDialogsTest, AStoppedServiceRefusesRequestsAndDropsUndeliveredAnswers) {
    Scripted.Buttons = {PLATFORM_ID_OK};
    Platform_SetDialogScript(AnswerScripted);
    ASSERT_EQ(1, SkinWindowDialogs_MessageBox(Service, "Answered", "", 0));
    // Waits for the answer to be queued without processing the queue, so that Stop finds one that
    // is finished but not delivered.
    for (int i = 0; i < 20000 && EventQueue_GetPendingCount(NULL) == 0; i++) usleep(1000);
    ASSERT_EQ(1, EventQueue_GetPendingCount(NULL));
    ASSERT_EQ(1, SkinWindowDialogs_Stop(Service));
    EXPECT_EQ(0, EventQueue_GetPendingCount(NULL));
    EXPECT_EQ(0, SkinWindowDialogs_MessageBox(Service, "Late", "", 0));
    EXPECT_EQ(0, SkinWindowDialogs_BrowseForFolder(Service, "Late", ""));
    EventQueue_Process();
    EXPECT_TRUE(Seen.empty());
    // Only the first request reached the script; the two refused ones were not shown to the user.
    EXPECT_EQ(1u, Scripted.Seen.size());
}

TEST_F(SkinWindowDialogsTest, UnthreadedRequestsAnswerAtOnce) {
    SkinWindowDialogs *direct = nullptr;
    ASSERT_EQ(1, SkinWindowDialogs_Create(&direct));
    Scripted.Buttons = {PLATFORM_ID_CANCEL};
    Platform_SetDialogScript(AnswerScripted);
    // This service was not made threaded, so the answer is in Seen when the call returns, without
    // running the event queue. Cancel in the set of type 3 gives 2.
    ASSERT_EQ(1, SkinWindowDialogs_MessageBox(direct, "Now", "", 3));
    ASSERT_EQ(1u, Seen.size());
    EXPECT_EQ("MessageBoxResponse {\"successful\":true,\"result\":2}", Seen[0]);
    // TearDown deletes only Service, so this one has to be deleted here.
    SkinWindowDialogs_Delete(&direct);
}

}  // namespace
