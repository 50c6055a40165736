// The MSI task type: over a scripted installer (progress, status, result
// codes and "errorMap", the property text, the arguments, a release during
// the installation) and over this platform's service with a real package
// made by msibuild.
#include "workflow/msitask.h"

#include <stdlib.h>

#include <string>
#include <vector>

#include "installer_script.h"
#include "runprobe.h"

// Runs a workflow with a single MSI task and reads the outcome from the probe's Record, the status
// notifications, the log and the scripted installer. LoadMsi has to come first, as it builds a
// fresh workflow from JSON. RunUntilDone then resets the script, starts the task and steps the
// main thread until the run ends. Tests with several rows repeat that pair, so each row starts
// with empty results.
class MsiTaskTest : public RunProbeTest {
   protected:
    void SetUp() override {
        RunProbeTest::SetUp();
        Workflow_AddTaskHandler(Flow, &MsiTaskInterface);
        // The tests hold no runner of their own to set a service on, so the script is installed as
        // the default service before a task runs.
        MSInstaller_SetDefaultService(&InstallerScriptService, &Script);
        // Not bound to an instance, so status texts of any task arrive here.
        NotificationCenter_AddObserver("Task", "Status", this, OnStatus);
    }
    void TearDown() override {
        NotificationCenter_RemoveObserver("Task", "Status", this, OnStatus);
        RunProbeTest::TearDown();
        // The default service stays in place until the base teardown has run, and Script, being a
        // member, outlives both.
        MSInstaller_SetDefaultService(NULL, NULL);
        // Dir is empty unless a test made a directory, and the guard keeps an empty path away from
        // the recursive removal.
        if (!Dir.empty())
            CoreTest_RemoveAll(Dir);
    }
    static int OnStatus(void *context, const char *, const char *, const char *, Dictionary *info) {
        const char *text = NULL;
        // Notifications without info, without a status or with a null text are passed over, so
        // Statuses holds real texts.
        if (info != NULL && Dictionary_GetStringPtr(info, "status", &text) && text != NULL)
            ((MsiTaskTest *)context)->Statuses.push_back(text);
        return 1;
    }
    // A fresh workflow holding one MSI task "M" with the given arguments.
    void LoadMsi(const std::string &arguments) {
        NewFlow();
        // The handler added in SetUp belongs to the workflow that NewFlow replaced, so the new one
        // needs it again.
        Workflow_AddTaskHandler(Flow, &MsiTaskInterface);
        Statuses.clear();
        // The arguments are spliced in behind the type as raw JSON, so they start with a comma:
        // ,"path":"/srv/app.msi". An empty string gives a task without arguments.
        Load("{\"M\":{\"type\":\"MSI\"" + arguments + "}}");
    }
    // Main ticks until the run ended; the runner's thread needs real time.
    bool RunUntilDone(const char *fixture, int32_t result) {
        // Has to come before the messages and the result are set, because it clears what the last
        // row left. Checks for an empty Package also rely on it.
        Script.Reset();
        // Without a fixture the installer sends no messages and just returns the result.
        if (fixture != nullptr)
            Script.Messages = InstallerScript_Load(fixture);
        Script.Result = result;
        Run("M");
        for (int i = 0; i < 10000 && !Record.RunDone; i++) {
            Step();
            if (!Record.RunDone)
                usleep(1000);
        }
        // False means the run did not end within about ten seconds.
        return Record.RunDone != 0;
    }
    InstallerScript Script;
    std::vector<std::string> Statuses;
    std::string Dir;
};

TEST_F(MsiTaskTest, RecordedInstallationReportsProgressAndActions) {
    struct Case {
        const char *Arguments;
        std::vector<std::string> Statuses;
    };
    // Turning status off silences the texts alone: both rows expect the same progress list.
    const Case cases[] = {
        {"", {"Copying new files", "Removing files"}},
        {",\"reportStatus\":false", {}},
    };
    for (const Case &c : cases) {
        LoadMsi(std::string(",\"path\":\"/srv/app.msi\"") + c.Arguments);
        ASSERT_TRUE(RunUntilDone("msi_install.txt", 0));
        EXPECT_EQ(1, Record.Completed["M"]);
        // The runner's (ticks, total) as ratios, capped at 1, and the 1 of
        // the successful end.
        const std::vector<double> expected = {0,   0,    0.1,  0.2,   0.5, 0,   0.25,
                                              1.0, 0.75, 0.75, 0.625, 0,   1.0, 1.0};
        // For example 100/1000 gives 0.1 and 250/400 gives 0.625, while 900/800 would be 1.125 and
        // becomes 1. The final 1.0 has no runner event behind it. The values are compared exactly.
        EXPECT_EQ(expected, Record.Progress["M"]);
        EXPECT_EQ(c.Statuses, Statuses);
        EXPECT_EQ(INSTALLUILEVEL_NONE, Script.UILevel);  // silent by default
        EXPECT_EQ(0u, Script.LogMode);
    }
}

TEST_F(MsiTaskTest, FailedInstallationTakesTheMappedId) {
    struct Case {
        const char *Arguments;
        int32_t Result;
        std::vector<std::string> Errors;
    };
    // Without a map a failure gets the default id. With a map the code is looked up there: 1603
    // gives "X", while 1602 is absent, so the task counts as completed although the installer
    // failed.
    const Case cases[] = {
        {"", 1603, {"MsiError_Install"}},
        {",\"errorMap\":{\"1603\":\"X\"}", 1603, {"X"}},
        {",\"errorMap\":{\"1603\":\"X\"}", 1602, {}},  // an unmapped code adds nothing
        {",\"errorMap\":{\"1603\":\"X\"}", 0, {}},
    };
    for (const Case &c : cases) {
        LoadMsi(std::string(",\"path\":\"/srv/app.msi\"") + c.Arguments);
        // Each row plays the same messages, so the result code and the map alone decide the
        // outcome.
        ASSERT_TRUE(RunUntilDone("msi_kinds.txt", c.Result));
        EXPECT_EQ(c.Errors, Record.Errors["M"]) << c.Arguments << " " << c.Result;
        EXPECT_EQ(c.Errors.empty() ? 1 : 0, Record.Completed["M"]);
        // The comparison prints as 0 or 1, as in "Complete 0 Exitcode 1603". The log keeps the
        // real code even where an unmapped failure adds no error.
        EXPECT_NE(std::string::npos, Log().find("Complete " + std::to_string(c.Result == 0) +
                                                " Exitcode " + std::to_string(c.Result)));
    }
}

TEST_F(MsiTaskTest, PropertiesAreQuotedWhereTheyWouldSplit) {
    struct Case {
        const char *Properties;
        const char *Text;  // NULL: refused
    };
    // Each pair ends with a space. A value with a space or a quote is wrapped and its quotes are
    // doubled: say "hi" becomes "say ""hi""". An empty value is written as "". So
    // /x"TARGETDIR=/etc stays one value instead of becoming a second property. Values that are not
    // strings are skipped, while a name with a space or an equals sign, or properties given as
    // plain text, refuse the whole task.
    const Case cases[] = {
        {"{\"INSTALLDIR\":\"/opt/a b\",\"ALLUSERS\":\"1\"}", "INSTALLDIR=\"/opt/a b\" ALLUSERS=1 "},
        {"{\"ALLUSERS\":\"1\",\"REBOOT\":\"ReallySuppress\"}", "ALLUSERS=1 REBOOT=ReallySuppress "},
        {"{\"A\":\"\",\"B\":\"say \\\"hi\\\"\"}", "A=\"\" B=\"say \"\"hi\"\"\" "},
        {"{\"DIR\":\"/x TARGETDIR=/etc\"}", "DIR=\"/x TARGETDIR=/etc\" "},
        {"{\"DIR\":\"/x\\\"TARGETDIR=/etc\"}", "DIR=\"/x\"\"TARGETDIR=/etc\" "},
        {"{\"N\":1,\"F\":true,\"O\":{\"a\":\"b\"},\"L\":[\"c\"],\"S\":\"s\"}", "S=s "},
        {"{}", ""},
        {"{\"A B\":\"1\"}", NULL},
        {"{\"A=B\":\"1\"}", NULL},
        {"\"ALLUSERS=1\"", NULL},
    };
    for (const Case &c : cases) {
        LoadMsi(std::string(",\"path\":\"/srv/app.msi\",\"properties\":") + c.Properties);
        ASSERT_TRUE(RunUntilDone(nullptr, 0));
        if (c.Text == NULL) {
            EXPECT_EQ(0, Record.Completed["M"]) << c.Properties;
            EXPECT_EQ(std::vector<std::string>{"Task_Error_InvalidArg"}, Record.Errors["M"]);
            // Reset emptied Package before the run, so an empty value shows that no package
            // reached the service.
            EXPECT_EQ("", Script.Package) << "no installation";
            continue;
        }
        EXPECT_EQ(1, Record.Completed["M"]) << c.Properties;
        EXPECT_EQ(c.Text, Script.Properties) << c.Properties;
        EXPECT_NE(std::string::npos,
                  Log().find(std::string("Running installer /srv/app.msi ") + c.Text));
    }
    // A property text that does not fit is refused, not cut.
    LoadMsi(",\"path\":\"/srv/app.msi\",\"properties\":{\"A\":\"" + std::string(4000, 'a') +
            "\",\"B\":\"" + std::string(100, 'b') + "\"}");
    // A= with 4000 letters and its space takes 4003 characters, and B= with 100 takes 103.
    // Together that is 4106, more than the 4097 the runner accepts.
    ASSERT_TRUE(RunUntilDone(nullptr, 0));
    EXPECT_EQ(std::vector<std::string>{"Task_Error_InvalidArg"}, Record.Errors["M"]);
    EXPECT_EQ("", Script.Package);
}

TEST_F(MsiTaskTest, ArgumentsReachTheInstaller) {
    Dir = CoreTest_TempDir("msitask");
    struct Case {
        std::string Arguments;
        int32_t Level;
        uint32_t LogMode;
        std::string LogPath;
    };
    const Case cases[] = {
        {",\"silent\":false", INSTALLUILEVEL_DEFAULT, 0, "<none>"},
        {",\"logFilename\":\"" + Dir + "/install log.txt\"", INSTALLUILEVEL_NONE,
         INSTALLLOGMODE_VERBOSE, Dir + "/install log.txt"},
    };
    for (const Case &c : cases) {
        // The package file is not created, so the task has to hand the path on without looking for
        // the file. The space in the name must arrive unquoted.
        LoadMsi(",\"path\":\"" + Dir + "/my app.msi\"" + c.Arguments);
        ASSERT_TRUE(RunUntilDone(nullptr, 0));
        EXPECT_EQ(1, Record.Completed["M"]);
        EXPECT_EQ(c.Level, Script.UILevel);
        EXPECT_EQ(c.LogMode, Script.LogMode);
        EXPECT_EQ(c.LogPath, Script.LogPath);
        EXPECT_EQ(Dir + "/my app.msi", Script.Package);
    }
    // Without a package: the missing line and no installation.
    LoadMsi("");
    ASSERT_TRUE(RunUntilDone(nullptr, 0));
    EXPECT_EQ(std::vector<std::string>{"Task_Error_MissingArg"}, Record.Errors["M"]);
    EXPECT_NE(std::string::npos, Log().find("\"path\" argument not defined"));
    EXPECT_EQ("", Script.Package);
    // A path that does not fit is refused, not cut.
    LoadMsi(",\"path\":\"/" + std::string(400, 'p') + "\"");
    ASSERT_TRUE(RunUntilDone(nullptr, 0));
    EXPECT_EQ(std::vector<std::string>{"Task_Error_InvalidArg"}, Record.Errors["M"]);
    // The slash and 400 letters make 401 characters, and the task fails before any package reaches
    // the service.
    EXPECT_EQ("", Script.Package);
}

// The workflow lets go of the task while the installer waits on a message:
// the handler's release stops the runner on the main thread, which must not
// wait for the main thread itself.
TEST_F(MsiTaskTest, ReleasingTheTaskDuringTheInstallationCancelsIt) {
    LoadMsi(",\"path\":\"/srv/app.msi\"");
    // Set up by hand instead of through RunUntilDone, because this run must be released while it
    // is still going.
    Script.Reset();
    Script.Messages = InstallerScript_Load("msi_cancel.txt");
    // Counted before the run, so the runner's thread shows as one too many until it has ended.
    const int threads = CoreTest_CountThreads();
    Run("M");
    for (int i = 0; i < 10000 && !Script.AtGate; i++) {
        Step();
        usleep(1000);
    }
    ASSERT_TRUE(Script.AtGate);
    {
        InstallerWatchdog watchdog("releasing an MSI task during its installation", 10);
        // Runs on the main thread with the installer still waiting, so nobody processes
        // notifications during the call. A release that needed them would block for good.
        DropFlow();
    }
    const std::vector<int32_t> answers = {MSINSTALLER_ANSWER_OK, MSINSTALLER_ANSWER_OK,
                                          MSINSTALLER_ANSWER_CANCEL};
    EXPECT_EQ(answers, Script.Answers);
    EXPECT_EQ(MSINSTALLER_RESULT_USEREXIT, Script.Returned);
    // A finished thread can stay visible to the count for a moment, so it gets about a second to
    // disappear.
    for (int i = 0; i < 1000 && CoreTest_CountThreads() > threads; i++) usleep(1000);
    EXPECT_EQ(threads, CoreTest_CountThreads());
}

// This platform has no installer: a real package is refused as not
// supported, whatever "errorMap" says about other codes.
TEST_F(MsiTaskTest, RealPackageIsNotSupportedHere) {
    // Replaces the script service from SetUp with the platform's own for this test.
    MSInstaller_SetDefaultService(NULL, NULL);
    Dir = CoreTest_TempDir("msitask");
    const std::string package = Dir + "/example app.msi";
    // The backticks are escaped for the shell, which would otherwise run their content as a
    // command inside the double quotes. The steps are chained with &&, and the final grep proves
    // that the property is really in the package.
    const std::string build =
        "cd '" + Dir +
        "' && msibuild 'example app.msi' -q \"CREATE TABLE \\`Property\\` (\\`Property\\` "
        "CHAR(72) NOT NULL, \\`Value\\` CHAR(0) NOT NULL LOCALIZABLE PRIMARY KEY "
        "\\`Property\\`)\" && msibuild 'example app.msi' -q \"INSERT INTO \\`Property\\` "
        "(\\`Property\\`, \\`Value\\`) VALUES ('ProductName', 'Example')\" && msiinfo export "
        "'example app.msi' Property | grep -q Example";
    ASSERT_EQ(0, system(build.c_str())) << "msibuild and msiinfo (msitools) make the package";
    struct Case {
        const char *ErrorMap;
        std::vector<std::string> Errors;
    };
    // The refusal carries the service failure code 1601, so a map for 1603 does not match and adds
    // nothing, while one for 1601 puts its id first. The not-supported error follows in each row.
    const Case cases[] = {
        {"", {"MsiError_Install", "Platform_Error_NotSupported"}},
        {",\"errorMap\":{\"1603\":\"X\"}", {"Platform_Error_NotSupported"}},
        {",\"errorMap\":{\"1601\":\"Mapped\"}", {"Mapped", "Platform_Error_NotSupported"}},
    };
    for (const Case &c : cases) {
        LoadMsi(",\"path\":\"" + package + "\"" + c.ErrorMap);
        ASSERT_TRUE(RunUntilDone(nullptr, 0));
        EXPECT_EQ(0, Record.Completed["M"]) << c.ErrorMap;
        EXPECT_EQ(c.Errors, Record.Errors["M"]) << c.ErrorMap;
        EXPECT_NE(std::string::npos,
                  Log().find("Windows Installer packages cannot be installed on this platform (" +
                             package + ")"));
        EXPECT_TRUE(Statuses.empty());
    }
}
