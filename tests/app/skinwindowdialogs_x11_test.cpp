// The dialog service against the real zenity on a private Xvfb display,
// answered by xdotool pressing Return: the box's default button (Yes) comes
// back as the window's answer. Skipped without Xvfb, zenity or xdotool.
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/skinwindowdialogs.h"
#include "core/dictionary.h"
#include "platform/dialog.h"
#include "runtime/eventqueue.h"
#include "runtime/notification.h"
#include "support/core_fixture.h"
#include "support/dict_support.h"
#include "support/xvfb.h"

namespace {

// Points at the running test's Seen. SetUp sets it and TearDown clears it, so the recorder does
// not write into a fixture that is gone.
std::vector<std::string> *Answers = nullptr;

// Turns the info into text at once; DictTest_Write gives the members without the outer braces, so
// they are added here.
int RecordAnswer(void *, const char *, const char *, const char *, Dictionary *info) {
    if (Answers != nullptr)
        Answers->push_back(info != nullptr ? "{" + DictTest_Write(info) + "}" : "");
    return 1;
}

class SkinWindowDialogsX11Test : public CoreTest {
   protected:
    SkinWindowDialogsX11Test() : CoreTest(0, "interop") {}
    void SetUp() override {
        CoreTest::SetUp();
        if (access("/usr/bin/zenity", X_OK) != 0 || access("/usr/bin/xdotool", X_OK) != 0)
            GTEST_SKIP() << "zenity or xdotool is not installed";
        if (!Server.Start())
            GTEST_SKIP() << "Xvfb is not installed";
        // Copied into a string before setenv replaces the value that getenv pointed at. An unset
        // variable is kept as "" and unset again in TearDown.
        const char *display = getenv("DISPLAY");
        OldDisplay = display != nullptr ? display : "";
        setenv("DISPLAY", Server.Display.c_str(), 1);
        // The real program, chosen as on a desktop with someone at it.
        Platform_SetDialogPrograms("/usr/bin/zenity", nullptr, nullptr);
        Answers = &Seen;
        NotificationCenter_AddObserver("SkinWindow", "MessageBoxResponse", this, RecordAnswer);
    }
    void TearDown() override {
        if (Service != nullptr)
            SkinWindowDialogs_Delete(&Service);
        NotificationCenter_RemoveObserver("SkinWindow", "MessageBoxResponse", this, RecordAnswer);
        Answers = nullptr;
        Platform_SetDialogPrograms(nullptr, nullptr, nullptr);
        // After a skip before the server ran, OldDisplay was not filled in; restoring it then
        // would drop the caller's DISPLAY.
        if (Server.Pid > 0) {
            if (OldDisplay.empty())
                unsetenv("DISPLAY");
            else
                setenv("DISPLAY", OldDisplay.c_str(), 1);
        }
        Server.Stop();
        CoreTest::TearDown();
    }

    XvfbServer Server;
    std::string OldDisplay;
    SkinWindowDialogs *Service = nullptr;
    std::vector<std::string> Seen;
};

TEST_F(SkinWindowDialogsX11Test, ZenityAnsweredByReturnGivesTheDefaultYes) {
    ASSERT_EQ(1, SkinWindowDialogs_Create(&Service));
    ASSERT_EQ(1, SkinWindowDialogs_SetThreaded(Service));
    ASSERT_EQ(1, SkinWindowDialogs_MessageBox(Service, "Proceed?", "SkinWindowDialogsPeer", 12));
    int status = -1;
    // The first --sync waits for a window of that title, the second for its focus, and then Return
    // is pressed. The timeout ends xdotool with a failing status if the box does not come up
    // within 20 seconds.
    std::string output = Xvfb_Shell("DISPLAY=" + Server.Display +
                                        " timeout 20 xdotool search --sync --name "
                                        "SkinWindowDialogsPeer windowfocus --sync key Return",
                                    &status);
    ASSERT_EQ(0, status) << output;
    // The answer is delivered by the event queue, so the queue has to be turned here. The loop
    // gives up after 20000 turns of at least a millisecond each, about 20 seconds.
    for (int i = 0; i < 20000 && Seen.empty(); i++) {
        EventQueue_Process();
        usleep(1000);
    }
    ASSERT_EQ(1u, Seen.size());
    EXPECT_EQ("{\"successful\":true,\"result\":4}", Seen[0]);
}

}  // namespace
