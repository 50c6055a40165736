// Threads against the core: retain, release and id lookups while objects
// die, per-thread logs, the thread-safe pool and the allocator's counters.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <latch>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/core.h"
#include "core/pool.h"
#include "support/core_fixture.h"
#include "support/widget.h"

using CoreConcurrencyTest = CoreTest;

// Each thread draws ids from a buffer of its own: no id repeats across them.
TEST_F(CoreConcurrencyTest, IdsDrawnOnManyThreadsNeverRepeat) {
    const int kThreads = 8;
    const int kIds = 2000;
    // The outer vector gets its full size before any thread starts, and thread t appends only to
    // drawn[t], so the threads need no lock here.
    std::vector<std::vector<std::string>> drawn(kThreads);
    // The latch holds each thread until all eight exist. Without it the early threads could finish
    // before the late ones start, and the draws would hardly overlap.
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            for (int i = 0; i < kIds; i++) {
                Widget *widget = NULL;
                Widget_Create(&widget);
                // The id is copied into a string while the object still lives; the release on the
                // next line is the last one.
                drawn[t].push_back(widget->Class.InstanceId);
                Class_Release(&widget);
            }
        });
    for (std::thread &thread : threads) thread.join();
    std::set<std::string> seen;
    for (const auto &ids : drawn) seen.insert(ids.begin(), ids.end());
    // The set drops duplicates, so 8 * 2000 ids must leave 16000 entries. A single repeat would
    // leave 15999.
    EXPECT_EQ((size_t)kThreads * kIds, seen.size());
}

// Eight threads look up random ids, while the main thread gives up the creator's references one
// after another. A lookup must therefore return either a usable object or null, also at the moment
// when the last reference goes.
TEST_F(CoreConcurrencyTest, LookupsNeverReturnADyingObject) {
    const int kObjects = 64;
    const int kThreads = 8;
    const int kRounds = 100000;
    std::vector<Widget *> widgets(kObjects);
    std::vector<std::string> ids(kObjects);
    for (int i = 0; i < kObjects; i++) {
        Widget_Create(&widgets[i]);
        widgets[i]->Value = i;
        ids[i] = widgets[i]->Class.InstanceId;
    }
    // Counts finished rounds over all threads. The main thread reads it to spread its releases
    // over the whole run.
    std::atomic<int64_t> progress{0};
    std::atomic<int64_t> found{0};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&, t] {
            // The thread number is the seed, so each thread picks the same sequence of objects in
            // every run; only the interleaving varies.
            std::mt19937 random(t);
            for (int r = 0; r < kRounds; r++) {
                int i = (int)(random() % kObjects);
                // The text comes from the ids vector, not from the object, because object i may
                // already be gone. Null is a normal result here and not a failure.
                Widget *widget = (Widget *)Class_RetainFromInstanceId(ids[i].c_str());
                if (widget != nullptr) {
                    // A live object: right class, its own value, a count of
                    // at least our reference.
                    if (widget->Class.Magic != WIDGET_MAGIC || widget->Value != i ||
                        __atomic_load_n(&widget->Class.ReferenceCount, __ATOMIC_RELAXED) < 1)
                        failures++;
                    // A plain retain is allowed because this thread already holds a reference. For
                    // the same reason the object cannot die before the next lookup, which must
                    // yield the same pointer.
                    Widget *extra = (Widget *)Class_Retain(widget);
                    if (Class_ConvertFromInstanceId(ids[i].c_str()) != widget)
                        failures++;
                    Class_Release(&extra);
                    // If the creator's reference has been dropped meanwhile, this can be the last
                    // release, and the object then ends on this thread. Nothing may touch it
                    // afterwards.
                    Class_Release(&widget);
                    found++;
                }
                // Rounds that found nothing count too. Otherwise progress would stall once objects
                // are gone, and the main thread would wait forever.
                progress++;
            }
        });
    }
    // Drop the creator's references one by one while the threads run.
    const int64_t total = (int64_t)kThreads * kRounds;
    // The total is 800000 rounds, and release i waits for 800000 * i / 65 of them: object 0 goes
    // at once, object 1 after 12307 rounds and object 63 after 775384. Dividing by kObjects + 1
    // leaves rounds that run after the last release has been allowed.
    for (int i = 0; i < kObjects; i++) {
        while (progress.load() < total * i / (kObjects + 1)) std::this_thread::yield();
        Class_Release(&widgets[i]);
    }
    for (std::thread &thread : threads) thread.join();
    EXPECT_EQ(0, failures.load());
    // Without one successful lookup the checks inside the loop would never have run, and zero
    // failures would prove nothing.
    EXPECT_GT(found.load(), 0);
    for (const std::string &id : ids) EXPECT_EQ(nullptr, Class_RetainFromInstanceId(id.c_str()));
}

// The link reads like "123/task/456", and the number after the last slash is the kernel's id of
// the calling thread. The result is 0 if the link cannot be read or holds no slash.
static uint32_t ThreadIdFromProc() {
    char link[128];
    ssize_t n = readlink("/proc/thread-self", link, sizeof(link) - 1);
    if (n <= 0)
        return 0;
    // readlink writes no terminator, which is why one byte of the buffer was held back above.
    link[n] = 0;
    const char *slash = strrchr(link, '/');
    return slash != nullptr ? (uint32_t)strtoul(slash + 1, nullptr, 10) : 0;
}

// The kernel keeps one directory per live thread here, named by its id. Names that start with a
// dot are skipped, and a directory that cannot be opened gives an empty set.
static std::set<uint32_t> TasksFromProc() {
    std::set<uint32_t> tasks;
    DIR *dir = opendir("/proc/self/task");
    if (dir == nullptr)
        return tasks;
    while (struct dirent *entry = readdir(dir))
        if (entry->d_name[0] != '.')
            tasks.insert((uint32_t)strtoul(entry->d_name, nullptr, 10));
    closedir(dir);
    return tasks;
}

TEST_F(CoreConcurrencyTest, PerThreadLogsAreNamedByKernelThreadId) {
    std::string dir = CoreTest_TempDir("perthread");
    std::string path = dir + "/host.developer.log";
    uint32_t flags = 0;
    Debug_ParseCommandLine(&flags, "host --perthread --append");
    ASSERT_TRUE(Debug_SetFlags(path.c_str(), flags));
    const int kThreads = 4;
    std::vector<uint32_t> tids(kThreads);
    // The main thread is the fifth party: the workers only count down, and the main thread arrives
    // and waits until all ids are stored.
    std::latch started(kThreads + 1);
    // Keeps the workers alive until the task directory has been read. A thread that has ended
    // would be missing from it.
    std::latch listed(1);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&, t] {
            tids[t] = ThreadIdFromProc();
            started.count_down();
            listed.wait();
            for (int i = 0; i < 50; i++) Debug_Printf("thread %d line %d\n", t, i);
        });
    }
    started.arrive_and_wait();
    std::set<uint32_t> tasks = TasksFromProc();
    listed.count_down();
    Debug_Printf("main line\n");
    for (std::thread &thread : threads) thread.join();
    // All workers are joined by now, so none of them prints while the log is switched off.
    Debug_SetFlags(nullptr, 0);

    for (int t = 0; t < kThreads; t++) {
        SCOPED_TRACE(t);
        // Checks the id against a second source before it is used to build the file name.
        EXPECT_EQ(1u, tasks.count(tids[t]));
        std::string content =
            CoreTest_ReadFile(dir + "/host.developer.T" + std::to_string(tids[t]) + ".log");
        for (int i = 0; i < 50; i++) {
            std::string line = "thread " + std::to_string(t) + " line " + std::to_string(i) + "\n";
            EXPECT_NE(std::string::npos, content.find(line)) << line;
        }
        EXPECT_EQ(std::string::npos, content.find("main line"));
    }
    std::string mainLog = CoreTest_ReadFile(path);
    EXPECT_NE(std::string::npos, mainLog.find("main line\n"));
    EXPECT_EQ(std::string::npos, mainLog.find("thread "));
}

TEST_F(CoreConcurrencyTest, SharedLogKeepsEveryTextWhole) {
    std::string path = CoreTest_TempDir("shared") + "/host.developer.log";
    Debug_SetFlags(path.c_str(), DEBUG_FILE);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([t] {
            for (int i = 0; i < 500; i++) Debug_Printf("t%d-%d-%s\n", t, i, "payload");
            Debug_PrintfAlways("always %d\n", t);
        });
    for (std::thread &thread : threads) thread.join();
    Debug_SetFlags(nullptr, 0);
    std::string content = CoreTest_ReadFile(path);
    size_t lines = 0;
    // The whole line must match: a date, a time and exactly one text. Two texts run together on
    // one line, or one text split by another, fail.
    std::regex whole("\\d\\d/\\d\\d/\\d{4} \\d\\d:\\d\\d:\\d\\d (t\\d-\\d+-payload|always \\d)");
    // Cuts the content at each newline. A tail without a newline is not counted, so it shows up as
    // a missing line in the total.
    for (size_t start = 0, end; (end = content.find('\n', start)) != std::string::npos;
         start = end + 1) {
        EXPECT_TRUE(std::regex_match(content.substr(start, end - start), whole))
            << content.substr(start, end - start);
        lines++;
    }
    // Each of the four threads prints 500 lines and one more through Debug_PrintfAlways, 2004 in
    // all.
    EXPECT_EQ(4u * 501u, lines);
}

TEST_F(CoreConcurrencyTest, ThreadSafePoolAndAllocatorCounters) {
    // The per-size pool for 40 bytes lives until shutdown: make it now, so
    // the counters below see only what the threads do. Four threads hold at
    // most four of its members, which its first chunk has room for.
    MEMORY_FREE(MEMORY_ALLOC(40, MEMORY_POOL), 40, MEMORY_POOL);
    MemoryStatistics before = CoreTest_GetMemoryStatistics();
    Pool *pool = nullptr;
    Pool_Create(&pool, __FILE__, __LINE__);
    Pool_SetMemberSize(pool, 48);
    Pool_SetChunkSize(pool, 16);
    Pool_SetThreadSafe(pool);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([pool, t] {
            std::vector<void *> held;
            for (int i = 0; i < 2000; i++) {
                void *member = Pool_Alloc(pool, 48, __FILE__, __LINE__);
                memset(member, t, 48);
                held.push_back(member);
                // The sizes run from 1 to 100 bytes, and the free must name the same size as the
                // allocation.
                void *block = MEMORY_ALLOC(1 + i % 100, MEMORY_HEAP);
                MEMORY_FREE(block, 1 + i % 100, MEMORY_HEAP);
                void *small = MEMORY_ALLOC(40, MEMORY_POOL);
                MEMORY_FREE(small, 40, MEMORY_POOL);
                // Members leave in the order they came. A thread holds eleven for a moment and ten
                // after each full round, so allocations and frees of the shared pool mix between
                // threads.
                if (held.size() > 10) {
                    Pool_Free(pool, &held.front(), 48, __FILE__, __LINE__);
                    held.erase(held.begin());
                }
            }
            // The loop variable is a reference because Pool_Free takes the address of the pointer;
            // this hands it the vector's own element.
            for (void *&member : held) Pool_Free(pool, &member, 48, __FILE__, __LINE__);
        });
    for (std::thread &thread : threads) thread.join();
    // Starts at -1 so that a call that writes nothing cannot pass for a count of 0.
    int32_t live = -1;
    Pool_GetLiveCount(pool, &live);
    EXPECT_EQ(0, live);
    // The pool must go before the second snapshot, or its own memory would count as still in use.
    Pool_Delete(&pool);
    MemoryStatistics after = CoreTest_GetMemoryStatistics();
    EXPECT_EQ(before.BlockCount, after.BlockCount);
    EXPECT_EQ(before.BytesInUse, after.BytesInUse);
}
