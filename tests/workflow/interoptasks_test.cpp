// InteropLoad and InteropUnload with the test plug-in (tests/runtime),
// unsigned and signed by tools/publish/sign-file: what loads, the options it
// gets, the notifications, a file swapped after the check, and a descriptor
// name the loader already knows for another library.
#include "workflow/interoptasks.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "docs/json.h"
#include "platform/libraryfile.h"
#include "runtime/interop.h"
#include "support/codesign.h"
#include "support/taskrun.h"

// Held by both the recording callback and TakeRecords, so an event reported from another thread
// cannot disturb a reader.
static std::mutex RecordLock;
static std::vector<std::string> Records;

// C linkage and default visibility keep the name unmangled and open to lookup, so a plug-in mapped
// into this process can bind to it. The text is copied, so the caller's buffer need only last for
// the call.
extern "C" __attribute__((visibility("default"))) void InteropTestHost_Record(const char *event) {
    std::lock_guard<std::mutex> guard(RecordLock);
    Records.push_back(event);
}

namespace {

// Hands over the events since the last call and leaves the list empty. A test that checks several
// events must keep the returned vector, because a second call would not see them again.
std::vector<std::string> TakeRecords() {
    std::lock_guard<std::mutex> guard(RecordLock);
    std::vector<std::string> taken;
    taken.swap(Records);
    return taken;
}

// Matches by prefix, so "load:" finds a load event whatever follows the colon. A record shorter
// than the prefix compares unequal.
bool HasRecord(const std::vector<std::string> &records, const std::string &prefix) {
    for (const std::string &r : records)
        if (r.compare(0, prefix.size(), prefix) == 0)
            return true;
    return false;
}

// "type/name flag [name][interop]" of the interop and workflow notifications
// seen; the flag is "successful", or "canRemote" for the workflow ones.
std::vector<std::string> Fired;

// The flag starts at -1, so an info with neither key shows up as neither 0 nor 1. A failed load of
// lib"q gives: Interop/Load 0 [lib"q][].
int RecordFired(void *, const char *type, const char *name, const char *, Dictionary *info) {
    std::string text = std::string(type) + "/" + name;
    if (info != nullptr) {
        char interop[128] = "", library[128] = "";
        int32_t successful = -1;
        if (Dictionary_HasKey(info, "successful"))
            Dictionary_GetBoolean(info, "successful", &successful);
        else if (Dictionary_HasKey(info, "canRemote"))
            Dictionary_GetBoolean(info, "canRemote", &successful);
        Dictionary_GetString(info, "name", library, (int32_t)sizeof(library));
        Dictionary_GetString(info, "interop", interop, (int32_t)sizeof(interop));
        text += " " + std::to_string(successful) + " [" + library + "][" + interop + "]";
    }
    Fired.push_back(text);
    return 1;
}

// Device and inode together name the file itself, so the identity survives a rename and a mapping
// can be looked up whatever path it was made through.
struct FileId {
    uint64_t Device = 0, Inode = 0;
};

// Resolves the path at the time of the call, so a test that swaps files must take the ids first.
// If stat fails, the zeroed struct yields 0/0.
FileId IdOf(const std::string &path) {
    struct stat info = {};
    stat(path.c_str(), &info);
    return {(uint64_t)info.st_dev, (uint64_t)info.st_ino};
}

class InteropTasksTest : public CodeSignTest {
   protected:
    InteropTasksTest() : CodeSignTest("interop") {}
    void SetUp() override {
        CodeSignTest::SetUp();
        // A skip in the base SetUp only returns from that function, so it has to be checked here
        // before the signing step runs.
        if (IsSkipped())
            return;
        Dir = CoreTest_TempDir("interoptasks");
        Unsigned = Dir + "/plain.so";
        Signed = Dir + "/signed.so";
        std::string plugin = CoreTest_ReadFile(INTEROPTASKS_TEST_PLUGIN);
        ASSERT_FALSE(plugin.empty());
        CoreTest_WriteFile(Unsigned, plugin);
        std::string out = CodeSign_SignFile(Unsigned, Signed);
        ASSERT_EQ(std::string::npos, out.find("FAILED")) << out;
        // Records and Fired are globals shared by the tests of this process, so leftovers from an
        // earlier one are dropped before observing starts.
        TakeRecords();
        Fired.clear();
        for (const char *name : {"Load", "Unload"})
            NotificationCenter_AddObserver("Interop", name, this, RecordFired);
        for (const char *name : {"RegisterTaskHandlers", "UnregisterTaskHandlers"})
            NotificationCenter_AddObserver("Workflow", name, this, RecordFired);
    }
    void TearDown() override {
        // The hook's context may point at a local of the test body, which is gone by now, so the
        // hook must not outlive the test.
        InteropLoadTask_SetTestHook(nullptr, nullptr);
        for (const char *name : {"Load", "Unload"})
            NotificationCenter_RemoveObserver("Interop", name, this, RecordFired);
        for (const char *name : {"RegisterTaskHandlers", "UnregisterTaskHandlers"})
            NotificationCenter_RemoveObserver("Workflow", name, this, RecordFired);
        CodeSignTest::TearDown();
    }
    // The extra text lands after the path's closing quote, inside the "run" object, so it has to
    // begin with a comma. The path is inserted unescaped and must hold no quote or backslash.
    std::string LoadDefinition(const std::string &path, const std::string &extra = "") {
        return R"({"run": {"type": "InteropLoad", "name": "lib\"q", "path": ")" + path + "\"" +
               extra + "}}";
    }
    std::string Dir, Unsigned, Signed;
};

TEST_F(InteropTasksTest, UnsignedIsNeverMapped) {
    TaskRun run({&InteropLoadTaskInterface});
    ASSERT_TRUE(run.Run(LoadDefinition(Unsigned)));
    EXPECT_FALSE(run.Successful());
    EXPECT_TRUE(run.HasError("Interop_Error_Authenticate"));
    FileId id = IdOf(Unsigned);
    EXPECT_EQ(0, LibraryFile_IsMapped(id.Device, id.Inode));
    EXPECT_FALSE(HasRecord(TakeRecords(), "load:"));
    // The name arrives whole although it holds a quote.
    EXPECT_EQ((std::vector<std::string>{"Interop/Load 0 [lib\"q][]",
                                        "Workflow/RegisterTaskHandlers 0 [][lib\"q]"}),
              Fired);
}

TEST_F(InteropTasksTest, SignedLoadsOnceWithItsOptions) {
    // Only the difference from this count is checked, as other tests may leave libraries loaded in
    // the same process.
    int32_t before = Interop_GetLibraryCount();
    TaskRun run({&InteropLoadTaskInterface, &InteropUnloadTaskInterface});
    ASSERT_TRUE(run.Run(LoadDefinition(Signed, R"(, "server": "host-{name}", "Type": "x")")));
    EXPECT_TRUE(run.Successful());
    std::vector<std::string> records = TakeRecords();
    EXPECT_TRUE(HasRecord(records, "load:"));
    // The expected prefix stops before {name}, so this does not depend on how the braces are
    // expanded.
    EXPECT_TRUE(HasRecord(records, "option:lib\"q.server=host-"));
    // "Type" differs from the task's own "type" only in case and must not reach the plug-in as an
    // option; neither must "path".
    EXPECT_FALSE(HasRecord(records, "option:lib\"q.Type"));
    EXPECT_FALSE(HasRecord(records, "option:lib\"q.path"));
    FileId id = IdOf(Signed);
    EXPECT_EQ(1, LibraryFile_IsMapped(id.Device, id.Inode));
    EXPECT_EQ(before + 1, Interop_GetLibraryCount());
    EXPECT_EQ("Interop/Load 1 [lib\"q][]", Fired.at(0));
    // A second load is the same library.
    ASSERT_TRUE(run.Run(LoadDefinition(Signed)));
    EXPECT_TRUE(run.Successful());
    EXPECT_EQ(before + 1, Interop_GetLibraryCount());
    // Unloading finds it by its real path.
    Fired.clear();
    ASSERT_TRUE(
        run.Run(R"({"run": {"type": "InteropUnload", "name": "lib", "path": ")" + Signed + "\"}}"));
    EXPECT_TRUE(run.Successful());
    // The name passed to the unload differs from lib"q used for the load, so only the path can
    // have matched. Handlers are withdrawn before the unload is announced, the reverse of the
    // order when loading.
    EXPECT_EQ((std::vector<std::string>{"Workflow/UnregisterTaskHandlers 0 [][lib]",
                                        "Interop/Unload 1 [lib][]"}),
              Fired);
    ASSERT_TRUE(run.Run(R"({"run": {"type": "InteropUnload", "name": "lib", "path": ")" + Dir +
                        "/none.so\"}}"));
    EXPECT_TRUE(run.HasError("Interop_Error_Unload"));
}

// The plug-in offers "PluginStep" through the workflow's table once loaded
// and takes it back when unloaded.
TEST_F(InteropTasksTest, ASignedPluginsTaskTypeRunsUntilUnloaded) {
    TaskRun run({&InteropLoadTaskInterface, &InteropUnloadTaskInterface});
    const TaskInterface *record = nullptr;
    // Shows the type is unknown beforehand, so the later hit must come from the plug-in.
    EXPECT_EQ(0, Workflow_FindTaskHandler(run.Flow, "PluginStep", &record));
    ASSERT_TRUE(run.Run(LoadDefinition(Signed)));
    ASSERT_TRUE(run.Successful());
    ASSERT_EQ(1, Workflow_FindTaskHandler(run.Flow, "PluginStep", &record));

    ASSERT_TRUE(run.Run(R"({"run": {"type": "PluginStep"}})"));
    EXPECT_TRUE(run.Successful());
    EXPECT_EQ("ran", run.StatusText("pluginStep"));
    // Twice: each task gets a handler of its own.
    ASSERT_TRUE(run.Run(R"({"run": {"type": "pluginstep"}})"));
    // The type was written in lower case this time, so the lookup has to ignore case.
    EXPECT_TRUE(run.Successful());

    ASSERT_TRUE(
        run.Run(R"({"run": {"type": "InteropUnload", "name": "lib", "path": ")" + Signed + "\"}}"));
    EXPECT_TRUE(run.Successful());
    EXPECT_EQ(0, Workflow_FindTaskHandler(run.Flow, "PluginStep", &record));
    testing::internal::CaptureStderr();
    // The result is kept and asserted only after the capture ends, because a failing ASSERT
    // returns at once and would leave stderr captured.
    bool ran = run.Run(R"({"run": {"type": "PluginStep"}})");
    std::string out = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(ran);
    EXPECT_FALSE(run.Successful());
    EXPECT_NE(std::string::npos, out.find("Cannot find task handler for task type (PluginStep)"))
        << out;
}

TEST_F(InteropTasksTest, MissingArgumentsFail) {
    const char *definitions[] = {
        R"({"run": {"type": "InteropLoad", "path": "/x.so"}})",
        R"({"run": {"type": "InteropLoad", "name": "x"}})",
        R"({"run": {"type": "InteropUnload", "name": "x"}})",
    };
    for (const char *definition : definitions) {
        // A fresh run for each definition, so an error from the previous one cannot satisfy the
        // check.
        TaskRun run({&InteropLoadTaskInterface, &InteropUnloadTaskInterface});
        ASSERT_TRUE(run.Run(definition));
        EXPECT_TRUE(run.HasError("Task_Error_MissingArg")) << definition;
    }
    EXPECT_FALSE(HasRecord(TakeRecords(), "load:"));
}

// Swaps the unsigned plug-in in at the path between check and load.
void SwapIn(const char *path, void *context) {
    // Both files lie in the same directory, so rename replaces the target in one step. Afterwards
    // the signed path leads to the unsigned inode.
    rename(((std::string *)context)->c_str(), path);
}

TEST_F(InteropTasksTest, AFileSwappedAfterTheCheckIsNeverLoaded) {
    FileId checked = IdOf(Signed);
    FileId swapped = IdOf(Unsigned);
    InteropLoadTask_SetTestHook(SwapIn, &Unsigned);
    TaskRun run({&InteropLoadTaskInterface});
    ASSERT_TRUE(run.Run(LoadDefinition(Signed)));
    ASSERT_EQ(swapped.Inode, IdOf(Signed).Inode) << "the hook swapped the file";
    // The load still succeeds because it maps the inode that was checked, not whatever the path
    // names by then.
    EXPECT_TRUE(run.Successful());
    EXPECT_EQ(1, LibraryFile_IsMapped(checked.Device, checked.Inode));
    EXPECT_EQ(0, LibraryFile_IsMapped(swapped.Device, swapped.Inode));
}

// The descriptor number the task will get is the lowest free one.
struct ReuseSeen {
    std::string Target;
    int Descriptor = -1;
};

void SeeDescriptor(const char *, void *context) {
    ReuseSeen *seen = (ReuseSeen *)context;
    char link[64], target[512];
    // The link shows which file holds that descriptor number while the hook runs. readlink adds no
    // terminator, so the string is built from the returned length; a failure gives an empty
    // target.
    snprintf(link, sizeof(link), "/proc/self/fd/%d", seen->Descriptor);
    ssize_t n = readlink(link, target, sizeof(target) - 1);
    seen->Target = n > 0 ? std::string(target, (size_t)n) : "";
}

TEST_F(InteropTasksTest, ALibraryKnownByTheDescriptorNameIsRefused) {
    // Another plug-in file mapped by a descriptor name that is free again.
    std::string other = Dir + "/other.so";
    CoreTest_WriteFile(other, CoreTest_ReadFile(INTEROPTASKS_TEST_PLUGIN));
    LibraryFile first;
    ASSERT_EQ(1, LibraryFile_Open(&first, other.c_str()));
    PlatformModule module = Platform_LoadLibrary(first.LoadPath);
    ASSERT_NE(nullptr, module);
    ASSERT_EQ(1, LibraryFile_IsModuleOf(&first, module));
    ReuseSeen seen;
    seen.Descriptor = first.Descriptor;
    // Closing frees the number while the module stays mapped. If it was 7, the task's own open
    // gets 7 again, and the loader would answer that name with the other library.
    LibraryFile_Close(&first);
    InteropLoadTask_SetTestHook(SeeDescriptor, &seen);
    TaskRun run({&InteropLoadTaskInterface});
    ASSERT_TRUE(run.Run(LoadDefinition(Signed)));
    // Without the same number there would be no name clash, and the refusal below would prove
    // nothing.
    ASSERT_EQ(Signed, seen.Target) << "the task reused the descriptor number";
    EXPECT_FALSE(run.Successful());
    EXPECT_TRUE(run.HasError("Interop_Error_Load"));
    FileId id = IdOf(Signed);
    EXPECT_EQ(0, LibraryFile_IsMapped(id.Device, id.Inode));
    // Released only after the run, since the loader has to know the old name while the task loads.
    Platform_FreeLibrary(module);
}

}  // namespace
