// The host's start-up table: rows start in order up to a name and stop in
// reverse, the full table runs the wake-up descriptor and the I/O layers,
// the rows register the script classes in the built-in order, and the
// platform row hands the log its path.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "app/host.h"
#include "app/services.h"
#include "core/cmdline.h"
#include "core/core.h"
#include "core/meter.h"
#include "net/asyncsocket.h"
#include "net/proxyresolver.h"
#include "platform/asyncfile.h"
#include "platform/platform.h"
#include "runtime/eventqueue.h"
#include "runtime/interop.h"
#include "runtime/interopclass.h"
#include "runtime/notification.h"

TEST(HostServices, RowsStartUpToANameAndStopInReverse) {
    ASSERT_EQ(1, HostServices_Start(0, "events"));
    for (int32_t i = 0; i < HostServices_GetCount(); i++) {
        const char *name = HostServices_Get(i)->Name;
        bool expected = i <= 8;  // core .. events
        EXPECT_EQ(expected, HostServices_IsStarted(name) == 1) << name;
    }
    EXPECT_NE(nullptr, GlobalMeterManager);
    EXPECT_NE(nullptr, GlobalNotificationCenter);
    EXPECT_NE(nullptr, GlobalEventQueue);
    EXPECT_EQ(nullptr, GlobalInterop);
    Core_SetExitCode(4);
    EXPECT_EQ(4, HostServices_Stop());
    EXPECT_EQ(nullptr, GlobalEventQueue);
    EXPECT_EQ(nullptr, GlobalNotificationCenter);
    EXPECT_EQ(nullptr, GlobalMeterManager);
    EXPECT_FALSE(Core_IsInitialized());
    EXPECT_EQ(0, HostServices_IsStarted("core"));
}

TEST(HostServices, TheWholeTableRunsTheWakeDescriptorAndTheIOLayers) {
    ASSERT_EQ(1, HostServices_Start(0, nullptr));
    int fd = Host_GetWakeDescriptor();
    ASSERT_GE(fd, 0);
    char target[64] = "";
    std::string link = "/proc/self/fd/" + std::to_string(fd);
    ssize_t n = readlink(link.c_str(), target, sizeof(target) - 1);
    ASSERT_GT(n, 0);
    target[n] = 0;
    EXPECT_STREQ("anon_inode:[eventfd]", target);
    EXPECT_EQ(0, AsyncFile_GetLiveCount());
    EXPECT_EQ(1, HostServices_IsStarted("asyncfiles"));
    EXPECT_EQ(1, HostServices_IsStarted("sockets"));
    EXPECT_EQ(0, AsyncSocket_GetInFlightCount());
    // The last row: proxy discovery, whose lookup goes with it.
    EXPECT_EQ(1, HostServices_IsStarted("proxyresolver"));
    EXPECT_STREQ("proxyresolver", HostServices_Get(HostServices_GetCount() - 1)->Name);
    while (!ProxyResolver_IsFinished()) usleep(1000);
    EXPECT_EQ(0, HostServices_Stop());
    EXPECT_EQ(-1, Host_GetWakeDescriptor());
    EXPECT_EQ(0, ProxyResolver_IsFinished());
}

static std::vector<std::string> ClassNames(int32_t library) {
    std::vector<std::string> names;
    for (int32_t i = 0; i < Interop_GetClassCount(); i++)
        if (Interop_GetClass(i)->Library == library)
            names.push_back(Interop_GetClass(i)->Name);
    return names;
}

// Each layer registers its classes from its own row, so the start-up order
// is the built-in order; each stop row takes its classes back.
TEST(HostServices, RowsRegisterTheScriptClassesInTheBuiltInOrder) {
    const std::vector<std::string> runtime = {"ORB.Process",  "ORB.Pipe",
                                              "ORB.Registry", "ORB.FileSystem",
                                              "ORB.Platform", "ORB.NotificationCenter"};
    std::vector<std::string> all = runtime;
    all.push_back("ORB.Analytics");  // the workflow layer's, from its task-type row
    all.push_back("ORB.WebGet");
    const std::vector<std::string> repository = {"ORB.Repository"};
    const std::vector<std::string> workflow = {"ORB.Workflow",          "ORB.Task",
                                               "ORB.ScriptTaskHandler", "ORB.WorkflowManager",
                                               "ORB.WorkflowApp",       "ORB.App"};
    EXPECT_EQ(0, Interop_GetClassCount());
    ASSERT_EQ(1, HostServices_Start(0, "interop"));
    EXPECT_EQ(runtime, ClassNames(INTEROP_CLASSLIBRARY_CORE));
    EXPECT_EQ(repository, ClassNames(INTEROP_CLASSLIBRARY_REPOSITORY));
    HostServices_Stop();
    EXPECT_EQ(0, Interop_GetClassCount());
    ASSERT_EQ(1, HostServices_Start(0, nullptr));
    EXPECT_EQ(all, ClassNames(INTEROP_CLASSLIBRARY_CORE));
    EXPECT_EQ(repository, ClassNames(INTEROP_CLASSLIBRARY_REPOSITORY));
    EXPECT_EQ(workflow, ClassNames(INTEROP_CLASSLIBRARY_WORKFLOW));
    EXPECT_EQ(15, Interop_GetClassCount());
    while (!ProxyResolver_IsFinished()) usleep(1000);
    HostServices_Stop();
    EXPECT_EQ(0, Interop_GetClassCount());
}

TEST(HostServices, LogPathIsInTheProductFolderOrOnTheDesktop) {
    struct Case {
        const char *line;
        bool onDesktop;
    };
    const Case cases[] = {
        {"host --debug --debugfileid=elevated", false},
        {"host --debugfile --verbose=Json", true},
    };
    ASSERT_EQ(1, HostServices_Start(0, "platform"));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        char folder[CORE_PATHSIZE];
        if (c.onDesktop) {
            ASSERT_TRUE(
                Platform_GetSpecialFolder(PLATFORM_FOLDER_USERDESKTOP, folder, sizeof(folder)));
        } else {
            Platform_GetModuleLogDirectory(nullptr, folder, sizeof(folder));
        }
        char path[CORE_PATHSIZE];
        ASSERT_EQ(1, HostServices_GetLogPath(c.line, path, sizeof(path)));
        EXPECT_EQ(std::string(folder) + "host.developer.log", path);
    }
    // The platform row handed the core the path of the kept command line.
    char handed[CORE_PATHSIZE];
    char line[CMDLINE_MAXLENGTH];
    CmdLine_Get(line, sizeof(line));
    char expected[CORE_PATHSIZE];
    HostServices_GetLogPath(line, expected, sizeof(expected));
    ASSERT_EQ(1, Debug_GetLogPath(handed, sizeof(handed), nullptr));
    EXPECT_STREQ(expected, handed);
    HostServices_Stop();
}
