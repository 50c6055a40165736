// storage_testtype.h - a storage type of the tests' own, registered as
// "file" (every operation) and as "httpPiece" (Exists, Write, CompleteFile
// and Erase not offered). Its reads scribble over the whole segment with its
// pad, so only the chain's own pad clearing leaves zeros there; a read can
// be held (not completed) until the test completes it; writes record what
// the type was handed. A main-thread loop drains the event queue.
#pragma once

#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/thread.h"
#include "repository/storage.h"
#include "repository/storagerequest-private.h"
#include "runtime/eventqueue.h"

struct TestTypeState {
    std::mutex Lock;
    std::vector<std::string> Calls;         // "Read 0", "Write 1", ...
    std::vector<uint32_t> Threads;          // the thread of each call
    std::vector<std::string> Writes;        // the bytes each write was handed
    std::map<int32_t, uint32_t> ReadCodes;  // segment position -> code (extension 7)
    std::atomic<int32_t> HoldAt{-1};        // segment position whose read is held
    std::atomic<StorageTask *> Held{nullptr};
    std::atomic<int32_t> Creates{0}, Destroys{0}, Closes{0}, Ticks{0}, Configures{0};
    // Completions from another thread than the one that ran the step.
    std::function<void(StorageTask *, uint32_t)> Completer;

    void Clear() {
        std::lock_guard<std::mutex> hold(Lock);
        Calls.clear();
        Threads.clear();
        Writes.clear();
        ReadCodes.clear();
        HoldAt = -1;
        Held = nullptr;
        Creates = Destroys = Closes = Ticks = Configures = 0;
        Completer = nullptr;
    }
    size_t CallCount() {
        std::lock_guard<std::mutex> hold(Lock);
        return Calls.size();
    }
};

inline TestTypeState TestType;

struct TestTypeImpl {
    Storage *Owner;
    StorageLogFunction Log;
};

inline int32_t TestType_Position(StorageTask *task) {
    StorageRequest *request = nullptr;
    StorageSegment *segment = nullptr, *s = nullptr;
    StorageTask_GetRequest(task, &request);
    StorageTask_GetSegment(task, &segment);
    int32_t position = 0;
    for (StorageRequest_GetFirstSegment(request, &s); s != nullptr && s != segment;
         StorageRequest_GetNextSegment(request, s, &s))
        position++;
    return position;
}

inline void TestType_Record(const std::string &call) {
    std::lock_guard<std::mutex> hold(TestType.Lock);
    TestType.Calls.push_back(call);
    TestType.Threads.push_back(Thread_GetCurrentId());
}

inline int TestType_Complete(StorageTask *task, uint32_t code) {
    std::function<void(StorageTask *, uint32_t)> completer;
    {
        std::lock_guard<std::mutex> hold(TestType.Lock);
        completer = TestType.Completer;
    }
    if (completer)
        completer(task, code);
    else
        StorageTask_Complete(task, code, code != 0 ? 7 : 0);
    return 1;
}

inline int TestType_Create(void **impl) {
    *impl = MEMORY_ALLOC(sizeof(TestTypeImpl), MEMORY_HEAP);
    TestType.Creates++;
    return 1;
}

inline int TestType_Destroy(void **impl) {
    MEMORY_FREE(*impl, sizeof(TestTypeImpl), MEMORY_HEAP);
    *impl = nullptr;
    TestType.Destroys++;
    return 1;
}

inline int TestType_Attach(void *impl, Storage *storage, StorageLogFunction log) {
    ((TestTypeImpl *)impl)->Owner = storage;
    ((TestTypeImpl *)impl)->Log = log;
    return 1;
}

inline int TestType_Configure(void *, Storage *, Config *, Dictionary *dict,
                              uint32_t *capabilities) {
    TestType.Configures++;
    int32_t value = 0;
    if (Dictionary_GetInt32(dict, "capabilities", &value))
        *capabilities = (uint32_t)value;
    return !Dictionary_HasKey(dict, "fail");
}

inline int TestType_Close(void *, Storage *) {
    TestType.Closes++;
    return 1;
}

inline int TestType_Tick(void *, Storage *) {
    TestType.Ticks++;
    return 1;
}

inline int TestType_Statistics(void *, Storage *, Dictionary *dict) {
    Dictionary_SetInt32(dict, "testKey", 5);
    return 1;
}

inline int TestType_Exists(void *, StorageTask *task) {
    TestType_Record("Exists");
    return TestType_Complete(task, STORAGE_CODE_NOTFOUND);
}

inline int TestType_Read(void *, StorageTask *task) {
    int32_t position = TestType_Position(task);
    TestType_Record("Read " + std::to_string(position));
    StorageRequest *request = nullptr;
    StorageSegment *segment = nullptr;
    StorageTask_GetRequest(task, &request);
    StorageTask_GetSegment(task, &segment);
    uint8_t *at = nullptr;
    if (StorageRequest_AcquireBufferAt(request, segment->BufferOffset, &at))
        memset(at, 'A' + position, (size_t)(segment->Length + segment->Pad));
    StorageRequest_ReleaseBuffer(request, &at);
    if (TestType.HoldAt == position) {
        TestType.Held = task;
        return 1;
    }
    uint32_t code = 0;
    {
        std::lock_guard<std::mutex> hold(TestType.Lock);
        if (TestType.ReadCodes.count(position))
            code = TestType.ReadCodes[position];
    }
    return TestType_Complete(task, code);
}

// What the type is handed: the segment's bytes in the request's form, with
// the pad after them in the padded form.
inline int TestType_Write(void *, StorageTask *task) {
    int32_t position = TestType_Position(task);
    StorageRequest *request = nullptr;
    StorageSegment *segment = nullptr;
    StorageTask_GetRequest(task, &request);
    StorageTask_GetSegment(task, &segment);
    int padded = StorageRequest_HasFlags(request, STORAGEREQUEST_PADDED);
    int32_t offset = padded ? segment->BufferOffset : segment->PackedOffset;
    int32_t length = segment->Length + (padded ? segment->Pad : 0);
    uint8_t *at = nullptr;
    std::string bytes;
    if (StorageRequest_AcquireBufferAt(request, offset, &at))
        bytes.assign((const char *)at, (size_t)length);
    StorageRequest_ReleaseBuffer(request, &at);
    TestType_Record("Write " + std::to_string(position));
    {
        std::lock_guard<std::mutex> hold(TestType.Lock);
        TestType.Writes.push_back(bytes);
    }
    return TestType_Complete(task, 0);
}

inline int TestType_CompleteFile(void *, StorageTask *task) {
    TestType_Record("CompleteFile");
    return TestType_Complete(task, 0);
}

inline int TestType_Erase(void *, StorageTask *task) {
    TestType_Record("Erase");
    return TestType_Complete(task, 0);
}

inline const StorageType TestFileType = {
    "TestFile",     TestType_Create,       TestType_Destroy, TestType_Attach, TestType_Configure,
    TestType_Close, TestType_Statistics,   TestType_Tick,    TestType_Exists, TestType_Read,
    TestType_Write, TestType_CompleteFile, TestType_Erase};

inline const StorageType TestHttpPieceType = {
    "TestHTTPPiece",          TestType_Create, TestType_Destroy,         TestType_Attach,
    TestType_Configure,       TestType_Close,  TestType_Statistics,      TestType_Tick,
    StorageType_NotSupported, TestType_Read,   StorageType_NotSupported, nullptr,
    StorageType_NotSupported};

// Every callback's view, kept for the test.
struct TestCallResult {
    int32_t Calls = 0;
    uint32_t Code = 0, CodeEx = 0;
    void *Request = nullptr;
    void *Context = nullptr;
    uint32_t Thread = 0;
    int32_t PendingDuring = -1;
};

inline void TestType_Callback(Storage *storage, void *context, void *request, uint32_t code,
                              uint32_t codeEx) {
    TestCallResult *result = (TestCallResult *)context;
    result->Calls++;
    result->Code = code;
    result->CodeEx = codeEx;
    result->Request = request;
    result->Context = context;
    result->Thread = Thread_GetCurrentId();
    result->PendingDuring = Storage_GetPendingCount(storage);
}

// The main thread's loop: drains the event queue and waits for a wake-up,
// until done (about a minute at most).
inline bool TestType_RunUntil(const std::function<bool()> &done) {
    for (int i = 0; i < 60000 && !done(); i++) {
        EventQueue_Process();
        Thread_WaitForWake();
    }
    return done();
}

inline bool TestType_WaitHeld() {
    return TestType_RunUntil([] { return TestType.Held.load() != nullptr; });
}

// A statistics value of the storage as text, or as a number (-1 when absent).
inline std::string TestType_StatText(Storage *storage, const char *key) {
    Dictionary *stats = nullptr;
    Dictionary_Create(&stats);
    Storage_GetStatistics(storage, stats);
    char text[2048] = "";
    Dictionary_GetString(stats, key, text, sizeof text);
    Dictionary_Delete(&stats);
    return text;
}

inline int64_t TestType_StatNumber(Storage *storage, const char *key) {
    Dictionary *stats = nullptr;
    Dictionary_Create(&stats);
    Storage_GetStatistics(storage, stats);
    int64_t value = -1;
    Dictionary_GetInt64(stats, key, &value);
    Dictionary_Delete(&stats);
    return value;
}

// Storage_Erase of what from lists and keep does not, run to its callback;
// the callback's view.
inline TestCallResult TestType_RunErase(Storage *storage, void *keep, void *from) {
    TestCallResult result;
    EXPECT_EQ(1, Storage_Erase(storage, keep, from, &result, TestType_Callback));
    EXPECT_TRUE(TestType_RunUntil([&] { return result.Calls > 0; }));
    return result;
}

// A request operation (Storage_Read, Storage_Write, ...) run to its
// callback; the callback's view.
inline TestCallResult TestType_Run(Storage *storage,
                                   int (*operation)(Storage *, StorageRequest *, void *,
                                                    StorageCallback),
                                   StorageRequest *request) {
    TestCallResult result;
    EXPECT_EQ(1, operation(storage, request, &result, TestType_Callback));
    EXPECT_TRUE(TestType_RunUntil([&] { return result.Calls > 0; }));
    return result;
}
