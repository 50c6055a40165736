// The file task types whose work runs on an I/O worker thread, stopped from
// the main thread while the work runs: a cancelled copy and a workflow
// reset in the middle of a hash.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include "workflow/filetasks.h"
#include "workflow/filetasks_fixture.h"
#include "workflow/workertask.h"

namespace {

class FileTasksConcurrencyTest : public FileTaskTest {
   protected:
    void SetUp() override {
        FileTaskTest::SetUp();
        Dir = CoreTest_TempDir("files");
    }

    // A file of that size that holds no blocks.
    std::string Sparse(const std::string &name, off_t size) {
        std::string path = Dir + "/" + name;
        int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(0, ftruncate(fd, size));
        close(fd);
        return path;
    }

    std::string Dir;
};

TEST_F(FileTasksConcurrencyTest, CancelStopsACopyMidWayAndLeavesNoTarget) {
    const std::string source = Sparse("sparse.bin", 200 * 1024 * 1024);
    const std::string folder = Dir + "/out";
    const std::string target = folder + "/copy.bin";
    ASSERT_TRUE(Start("{\"main\": {\"type\": \"FileCopy\", \"sourcePath\": " + Quote(source) +
                      ", \"targetPath\": " + Quote(target) +
                      ", \"success\": \"after\"}, \"after\": {\"type\": \"DirectoryExists\", "
                      "\"path\": \"/\"}}"));
    // Cancelled on the main thread at the first progress report.
    double cancelledAt = -1;
    ASSERT_TRUE(PumpUntil([&] {
        const std::vector<double> &progress = Of().Progress;
        if (progress.empty() || progress.back() <= 0)
            return RunDone != 0;
        Task *task = NULL;
        if (Workflow_FindTaskByName(W, "main", &task) && task != NULL) {
            cancelledAt = progress.back();
            EXPECT_EQ(1, Task_Cancel(task));
            EXPECT_EQ(0, Of().Completed);  // the work ends first
        }
        return true;
    }));
    ASSERT_GT(cancelledAt, 0.0);
    ASSERT_LT(cancelledAt, 1.0) << "the copy ended before the cancel";
    ASSERT_TRUE(PumpUntil([this] { return RunDone != 0; }));
    Drain();
    FileTaskRecord &main = Of();
    EXPECT_EQ(1, main.Completed);
    EXPECT_FALSE(main.Successful);
    EXPECT_EQ(std::vector<std::string>{"Task_Error_Cancelled"}, main.Errors);
    EXPECT_FALSE(WasStarted("after"));
    EXPECT_LT(main.Progress.back(), 1.0);
    // Nothing of the copy is left: no target, no part beside it.
    EXPECT_FALSE(CoreTest_FileExists(target));
    if (std::filesystem::exists(folder)) {
        EXPECT_TRUE(std::filesystem::is_empty(folder));
    }
}

TEST_F(FileTasksConcurrencyTest, ResetDuringAHashFreesNothingTheWorkStillUses) {
    const std::string source = Sparse("big.bin", 1024LL * 1024 * 1024);
    const int64_t posts = WorkerTask_GetPostCount();
    ASSERT_TRUE(Start("{\"main\": {\"type\": \"FileHash\", \"path\": " + Quote(source) +
                      ", \"algorithm\": \"md5\", \"expectedDigest\": \"00\", \"notEqualTo\": "
                      "\"after\"}, \"after\": {\"type\": \"DirectoryExists\", \"path\": \"/\"}}"));
    ASSERT_TRUE(PumpUntil([&] { return WorkerTask_GetPostCount() > posts; }));
    Task *task = NULL;
    ASSERT_TRUE(Workflow_FindTaskByName(W, "main", &task));
    char handlerId[CLASS_INSTANCEIDSIZE] = {0};
    Class_CopyInstanceId(task->Handler, handlerId, (int32_t)sizeof(handlerId));
    ASSERT_NE(nullptr, Class_ConvertFromInstanceId(handlerId));

    // The reset drops the workflow's tasks and handlers while the work
    // still reads the handler.
    ASSERT_EQ(1, Workflow_Reset(W));
    // The work holds its handler until it ended; then the handler goes.
    ASSERT_TRUE(PumpUntil([&] { return Class_ConvertFromInstanceId(handlerId) == NULL; }, 600));
    const int completed = Of().Completed;
    const size_t statusCount = Of().Status.size();
    const size_t progressCount = Of().Progress.size();
    EXPECT_LE(completed, 1);
    Drain();
    Pump(0.2);
    // Nothing more for the task once its handler is gone.
    EXPECT_EQ(completed, Of().Completed);
    EXPECT_EQ(statusCount, Of().Status.size());
    EXPECT_EQ(progressCount, Of().Progress.size());
    EXPECT_FALSE(WasStarted("after"));
}

// A task deleted while its work runs: the work keeps the handler (a copy's
// progress reports write it too), and the finish finds the task gone.
TEST_F(FileTasksConcurrencyTest, TaskDeletedDuringItsWorkLeavesTheHandlerToTheWork) {
    const std::string source = Sparse("big.bin", 256LL * 1024 * 1024);
    const struct {
        const TaskInterface *Record;
        const char *PathKey;
        const char *TargetKey;
    } cases[] = {
        {&FileHashTaskInterface, "path", NULL},
        {&FileCopyTaskInterface, "sourcePath", "targetPath"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Record->TypeName);
        Dictionary *definition = NULL;
        ASSERT_TRUE(Dictionary_Create(&definition));
        Dictionary *entry = NULL;
        DictionaryNode *node = NULL;
        Dictionary_AddDictionary(definition, "main", &entry, &node);
        Dictionary_SetString(entry, "type", "%s", c.Record->TypeName);
        Dictionary_SetString(entry, c.PathKey, "%s", source.c_str());
        if (c.TargetKey != NULL)
            Dictionary_SetString(entry, c.TargetKey, "%s", (Dir + "/copy.bin").c_str());
        Task *task = NULL;
        ASSERT_TRUE(Task_Create(&task));
        ASSERT_TRUE(Task_LoadDefinition(task, definition, node));
        ASSERT_TRUE(Task_SetInterface(task, c.Record));
        char handlerId[CLASS_INSTANCEIDSIZE] = {0};
        Class_CopyInstanceId(task->Handler, handlerId, (int32_t)sizeof(handlerId));
        const int64_t posts = WorkerTask_GetPostCount();
        ASSERT_TRUE(Task_Start(task));
        ASSERT_TRUE(PumpUntil([&] { return WorkerTask_GetPostCount() > posts; }));
        Class_Release(&task);
        ASSERT_NE(nullptr, Class_ConvertFromInstanceId(handlerId));  // still the work's
        ASSERT_TRUE(PumpUntil([&] { return Class_ConvertFromInstanceId(handlerId) == NULL; }, 600));
        Drain();
        EXPECT_EQ(0, Of().Completed);
        Dictionary_Delete(&definition);
    }
}

}  // namespace
