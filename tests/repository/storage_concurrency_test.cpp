// Many storage chains at once on the I/O workers: eight requests in flight
// over four storages, steps completed on the worker that ran them or later
// from another thread, some failing, one storage closed mid-run. Every
// callback arrives once, on the main thread; the error counts add up; no
// step or completion is left behind. Then eight real reads in flight over
// HTTP storages (nginx) and a piece-file storage, each piece verified.
#include <gtest/gtest.h>

#include <condition_variable>
#include <algorithm>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "core/errors.h"
#include "platform/ioworker.h"
#include "repository/metafile-private.h"
#include "repository/storage_testtype.h"
#include "repository/storagefile.h"
#include "repository/storagerequest-private.h"
#include "support/core_fixture.h"
#include "support/peerservers.h"
#include "support/storage_support.h"

namespace {

// Completes steps handed to it from its own thread.
class Completer {
   public:
    // Starting the thread here is sound because Worker is declared last: the lock, the condition,
    // the queue and the flag are already constructed when Loop begins to use them.
    Completer() : Worker([this] { Loop(); }) {}
    ~Completer() {
        {
            // The flag is set under the lock so that Loop cannot check its condition, miss the
            // change and then sleep through the notification.
            std::lock_guard<std::mutex> hold(Lock);
            Stop = true;
        }
        Wake.notify_all();
        // The join returns after Loop has emptied the queue, so a step handed over before the stop
        // is still completed.
        Worker.join();
    }
    // Notified under the lock: the step may finish, and the test end, while
    // a worker is still inside the notification.
    void Add(StorageTask *task, uint32_t code) {
        std::lock_guard<std::mutex> hold(Lock);
        Queue.push_back({task, code});
        Wake.notify_all();
    }

   private:
    void Loop() {
        std::unique_lock<std::mutex> hold(Lock);
        for (;;) {
            Wake.wait(hold, [this] { return Stop || !Queue.empty(); });
            // An empty queue after the wait means Stop is set. Testing the queue rather than the
            // flag lets the remaining steps be completed first.
            if (Queue.empty())
                return;
            std::pair<StorageTask *, uint32_t> next = Queue.front();
            Queue.pop_front();
            // The lock is released around the completion so that workers can go on adding steps,
            // and so that a completion leading back into Add would not block on a mutex this
            // thread already holds.
            hold.unlock();
            // A failing step carries the extended code 7 and a good one 0, the same as when the
            // step is completed directly on its worker.
            StorageTask_Complete(next.first, next.second, next.second != 0 ? 7 : 0);
            hold.lock();
        }
    }
    std::mutex Lock;
    std::condition_variable Wake;
    std::deque<std::pair<StorageTask *, uint32_t>> Queue;
    bool Stop = false;
    std::thread Worker;
};

class StorageConcurrencyTest : public CoreTest {
   protected:
    StorageConcurrencyTest() : CoreTest(0, "asyncfiles") {}
    void SetUp() override {
        // The processor count is overridden before the base fixture starts and put back after it
        // has shut down, so it stays the same for the whole life of the fixture.
        IOWorker_SetTestProcessorCount(4);
        CoreTest::SetUp();
        TestType.Clear();
        // Storages configured with the type name "file" get the test type from here on. Tests that
        // want real files register StorageFileType over it.
        StorageType_Register("file", &TestFileType);
    }
    void TearDown() override {
        TestType.Clear();
        StorageType_Register("file", nullptr);
        CoreTest::TearDown();
        IOWorker_SetTestProcessorCount(0);
    }
};

// Bookkeeping for one request, handed to the storage as the callback context. The main thread sets
// Busy before an operation and the callback clears it. There is no lock, because callbacks are
// expected on the main thread; OffMain counts those that break this. The address must stay put
// while work is in flight, so the vectors of slots are sized once.
struct Slot {
    StorageRequest *Request = nullptr;
    Storage *Store = nullptr;
    bool Busy = false;
    int32_t Done = 0;
    uint32_t Failed = 0;
    uint32_t Closed = 0;
    uint32_t OffMain = 0;
};

void SlotCallback(Storage *storage, void *context, void *, uint32_t code, uint32_t codeEx) {
    Slot *slot = (Slot *)context;
    EXPECT_EQ(slot->Store, storage);
    if (Thread_GetCurrentId() != Thread_GetMainId())
        slot->OffMain++;
    slot->Busy = false;
    slot->Done++;
    // Closed and Failed exclude each other, so Done is the successes plus both. A storage error
    // with another extended code counts as an ordinary failure.
    if (code == WEBGET_ERROR_STORAGE && codeEx == STORAGE_CLOSED_CODEEX)
        slot->Closed++;
    else if (code != 0)
        slot->Failed++;
}

}  // namespace

TEST_F(StorageConcurrencyTest, EightRequestsOverFourStoragesAllCallBackOnTheMainThread) {
    StorageTestMeta meta;
    // Sizes and pads add up to 3 + 1 + 2 + 0 + 1 + 1 = 8, one piece, so every operation on piece 0
    // touches all three files.
    ASSERT_TRUE(meta.Load(StorageTest_MetaText({{"a", 3, 1}, {"b", 2, 0}, {"c", 1, 1}}, 8)));
    Completer completer;
    // Atomic because the function below runs on several workers at once; each step draws its own
    // number from it.
    std::atomic<uint32_t> counter{0};
    {
        std::lock_guard<std::mutex> hold(TestType.Lock);
        TestType.Completer = [&](StorageTask *task, uint32_t code) {
            uint32_t n = counter.fetch_add(1);
            // Steps 5, 16, 27 and so on fail, unless the step already carries an error, which is
            // kept.
            if (code == 0 && n % 11 == 5)
                code = WEBGET_ERROR_SOCKET;
            // Every third step is completed later from the other thread. The two patterns overlap,
            // so failures arrive both ways: step 5 fails directly on its worker, step 27 through
            // the completer.
            if (n % 3 == 0)
                completer.Add(task, code);
            else
                StorageTask_Complete(task, code, code != 0 ? 7 : 0);
        };
    }
    std::vector<Storage *> stores(4);
    Dictionary *config = nullptr;
    Dictionary_Create(&config);
    Dictionary_SetString(config, "type", "file");
    for (Storage *&store : stores) {
        ASSERT_EQ(1, Storage_Create(&store));
        uint32_t capabilities = 0;
        ASSERT_EQ(1, Storage_Configure(store, nullptr, config, &capabilities));
    }
    std::vector<Slot> slots(8);
    for (size_t i = 0; i < slots.size(); i++) {
        StorageRequest_Create(&slots[i].Request);
        meta.Bind(slots[i].Request);
        StorageRequest_BuildPiece(slots[i].Request, 0);
        StorageRequest_AllocBuffer(slots[i].Request);
        // Eight slots over four storages give two each; the last storage, closed half-way, serves
        // slots 3 and 7.
        slots[i].Store = stores[i % stores.size()];
    }
    const int32_t operations = 600;
    int32_t started = 0;
    auto allDone = [&] {
        int32_t done = 0;
        for (Slot &s : slots) done += s.Done;
        return done == started;
    };
    // The condition also drives the test: each time it is asked, it refills the idle slots, and it
    // holds once all 600 operations are started and called back.
    ASSERT_TRUE(TestType_RunUntil([&] {
        for (size_t i = 0; i < slots.size() && started < operations; i++) {
            Slot &s = slots[i];
            if (s.Busy)
                continue;
            // Marked before the operation starts, so the mark can never overwrite the one its
            // callback makes.
            s.Busy = true;
            // Of every four operations one writes, one pads and two read.
            int (*operation)(Storage *, StorageRequest *, void *, StorageCallback) =
                started % 4 == 0   ? Storage_Write
                : started % 4 == 1 ? Storage_Pad
                                   : Storage_Read;
            started++;
            // Starting must succeed on the closed storage too. Slots 3 and 7 keep using it after
            // the close, and the refusal reaches them through the callback, not the return value.
            EXPECT_EQ(1, operation(s.Store, s.Request, &s, SlotCallback));
            // The last storage closes half-way with chains in flight.
            if (started == operations / 2)
                Storage_Close(stores.back());
        }
        return started == operations && allDone();
    }));
    uint32_t failed = 0, closed = 0;
    for (Slot &s : slots) {
        EXPECT_EQ(0u, s.OffMain);
        failed += s.Failed;
        closed += s.Closed;
    }
    int32_t errors = 0;
    for (Storage *store : stores) {
        EXPECT_EQ(0, Storage_GetPendingCount(store));
        errors += Storage_GetErrorCount(store);
    }
    // Guards against a run in which no failure was injected or no request met the close; the sum
    // below would prove little then.
    EXPECT_GT(failed, 0u);
    EXPECT_GT(closed, 0u);
    // Every failed callback adds exactly one to its storage's error count, whether the step failed
    // or the storage was closed.
    EXPECT_EQ((int32_t)(failed + closed), errors);
    {
        std::lock_guard<std::mutex> hold(TestType.Lock);
        // The function refers to the local completer and counter, so it is taken out of the shared
        // test type before they go out of scope.
        TestType.Completer = nullptr;
    }
    // The requests are bound to the metafile, so they are deleted before it is freed.
    for (Slot &s : slots) StorageRequest_Delete(&s.Request);
    for (Storage *&store : stores) Storage_Delete(&store);
    Dictionary_Delete(&config);
    meta.Free();
}

// A storage given up by its owner while its chains run lives until the
// last callback has run.
TEST_F(StorageConcurrencyTest, StorageReleasedWithWorkInFlightOutlivesItsCallbacks) {
    StorageTestMeta meta;
    ASSERT_TRUE(meta.Load(StorageTest_MetaText({{"a", 30, 2}}, 8)));
    Storage *store = nullptr;
    Storage_Create(&store);
    ASSERT_EQ(1, Storage_SetType(store, &TestFileType));
    std::vector<Slot> slots(8);
    for (size_t i = 0; i < slots.size(); i++) {
        StorageRequest_Create(&slots[i].Request);
        meta.Bind(slots[i].Request);
        // 30 bytes and a pad of 2 make 32, four pieces of 8, so each piece is being read by two
        // slots at once.
        StorageRequest_BuildPiece(slots[i].Request, (int32_t)(i % 4));
        StorageRequest_AllocBuffer(slots[i].Request);
        slots[i].Store = store;
        ASSERT_EQ(1, Storage_Read(store, slots[i].Request, &slots[i], SlotCallback));
    }
    // Kept for comparison only. Storage_Delete takes the address of the owner's pointer, and the
    // callbacks must still report the storage the reads were started on.
    Storage *seen = store;
    Storage_Delete(&store);
    // None of the reads may be cut short: giving up the owner's reference is not a close, so all
    // eight must end without an error.
    ASSERT_TRUE(TestType_RunUntil([&] {
        for (Slot &s : slots)
            if (s.Done == 0)
                return false;
        return true;
    }));
    for (Slot &s : slots) {
        EXPECT_EQ(seen, s.Store);
        EXPECT_EQ(0u, s.Failed);
        StorageRequest_Delete(&s.Request);
    }
    EXPECT_EQ(1, TestType.Destroys.load()) << "deleted with the last callback";
    meta.Free();
}

namespace {

// Unlike the fixture above, this one leaves the registered storage types alone, so the
// configurations below get the real HTTP and piece-file storages.
class StorageHttpConcurrencyTest : public CoreTest {
   protected:
    StorageHttpConcurrencyTest() : CoreTest(0, "webget") {}
    void SetUp() override {
        IOWorker_SetTestProcessorCount(4);
        CoreTest::SetUp();
    }
    void TearDown() override {
        CoreTest::TearDown();
        IOWorker_SetTestProcessorCount(0);
    }
};

// One request's way: read, pad (the HTTP piece is packed), verify.
struct HttpSlot {
    StorageRequest *Request = nullptr;
    Storage *Store = nullptr;
    int32_t Step = 0;  // 0 idle, 1 read, 2 pad, 3 verify
    // Counts the chains that reached their end without an error. The seeding writes count too,
    // which is why slot 0 is reset before the reads begin.
    int32_t Verified = 0;
    uint32_t LastCode = 0;
    uint32_t OffMain = 0;
};

// Drives a slot through its chain: each successful callback starts the next step on the same
// storage and request. A failure at any step ends the chain and leaves the slot idle and
// uncounted, so the total at the end falls short.
void HttpSlotCallback(Storage *, void *context, void *, uint32_t code, uint32_t) {
    HttpSlot *slot = (HttpSlot *)context;
    if (Thread_GetCurrentId() != Thread_GetMainId())
        slot->OffMain++;
    slot->LastCode = code;
    if (code != 0 || slot->Step == 3) {
        slot->Verified += code == 0;
        slot->Step = 0;
        return;
    }
    // The step is advanced before the next operation is started, so that its callback finds its
    // own number: after a read 1 becomes 2 and pads, after the pad 2 becomes 3 and verifies.
    slot->Step++;
    if (slot->Step == 2)
        Storage_Pad(slot->Store, slot->Request, slot, HttpSlotCallback);
    else
        Storage_Verify(slot->Store, slot->Request, slot, HttpSlotCallback);
}

}  // namespace

TEST_F(StorageHttpConcurrencyTest, EightReadsInFlightOverHttpAndPieceFiles) {
    // Files without pads: a piece file's packed form is the stream's slice.
    std::vector<std::string> contents;
    for (int f = 0; f < 5; f++) {
        // The sizes run 7000, 10001, 13002, 16003 and 19004, together 65010 bytes: fifteen pieces
        // of 4096 and a last one of 3570. Pieces therefore cross file boundaries, and the short
        // last piece is covered as well.
        std::string bytes((size_t)(7000 + 3001 * f), '\0');
        // The pattern repeats every 251 bytes, which does not divide the piece size. Neighbouring
        // pieces therefore differ, and one delivered in place of another fails its digest.
        for (size_t i = 0; i < bytes.size(); i++) bytes[i] = (char)((i * 31 + f * 7) % 251);
        contents.push_back(bytes);
    }
    std::vector<StorageTestFile> files;
    for (int f = 0; f < 5; f++) files.push_back({"f" + std::to_string(f), 0, 0});
    std::string stream;
    StorageTestMeta meta;
    const int32_t pieceSize = 4096;
    ASSERT_TRUE(meta.Load(StorageTest_MetaTextOf(files, contents, pieceSize, &stream)));
    int32_t pieces = meta.Meta->Pieces->TableCount;
    std::string root = CoreTest_TempDir("site");
    std::filesystem::create_directories(root + "/pieces");
    std::filesystem::create_directories(root + "/tree");
    std::filesystem::create_directories(root + "/nginx");
    for (int32_t i = 0; i < pieces; i++) {
        char hex[PIECELIST_HEXSIZE];
        PieceList_GetDigestHex(meta.Meta->Pieces, i, hex, sizeof hex);
        // A piece file is named by the digest of its piece. For the last piece substr stops at the
        // end of the stream, so that file is shorter.
        CoreTest_WriteFile(root + "/pieces/" + hex + ".piece",
                           stream.substr((size_t)i * pieceSize, pieceSize));
    }
    for (int f = 0; f < 5; f++)
        CoreTest_WriteFile(root + "/tree/f" + std::to_string(f), contents[(size_t)f]);
    NginxServer nginx;
    NginxConfig config;
    config.Root = root;
    ASSERT_TRUE(nginx.Start(root + "/nginx", config)) << nginx.ErrorLog();

    // Builds one storage from a common set of keys, varying the type, the address and the
    // pipelining. The dictionary can go as soon as the storage is configured.
    auto make = [&](const std::string &type, const std::string &url, int pipeline) {
        Dictionary *dict = nullptr;
        Dictionary_Create(&dict);
        Dictionary_SetString(dict, "type", "%s", type.c_str());
        Dictionary_SetString(dict, "url", "%s", url.c_str());
        Dictionary_SetString(dict, "path", "%s", (root + "/local").c_str());
        Dictionary_SetString(dict, "pieceExtension", ".piece");
        Dictionary_SetString(dict, "deltaExtension", ".delta");
        Dictionary_SetBoolean(dict, "systemBuffer", 0);
        Dictionary_SetBoolean(dict, "httpPipeline", pipeline);
        Dictionary_SetBoolean(dict, "httpPersistent", 1);
        Storage *store = nullptr;
        Storage_Create(&store);
        uint32_t capabilities = 0;
        // An ASSERT returns without a value, which does not compile in a lambda that returns the
        // storage, so this is an EXPECT.
        EXPECT_EQ(1, Storage_Configure(store, nullptr, dict, &capabilities)) << type;
        Dictionary_Delete(&dict);
        return store;
    };
    // The same content is served four ways: as piece files over HTTP with and without pipelining,
    // as plain files over HTTP, and as local piece files. The last storage starts empty and is
    // filled below.
    std::vector<Storage *> stores = {
        make("httpPiece", nginx.Url("/pieces/"), 1), make("httpPiece", nginx.Url("/pieces/"), 0),
        make("http", nginx.Url("/tree/"), 1), make("filePiece", "", 0)};
    // The piece-file storage holds every piece, written through it first.
    std::vector<HttpSlot> slots(8);
    for (HttpSlot &s : slots) StorageRequest_Create(&s.Request);
    // Stands in for the main loop: deliver the queued events, tick every storage, then wait to be
    // woken. The limit on rounds turns a lost completion into a failed test instead of an endless
    // one, and the condition is asked once more after the last round.
    auto pump = [&](const std::function<bool()> &done) {
        for (int i = 0; i < 600000 && !done(); i++) {
            EventQueue_Process();
            for (Storage *store : stores) Storage_Tick(store);
            Thread_WaitForWake();
        }
        return done();
    };
    for (int32_t i = 0; i < pieces; i++) {
        meta.Bind(slots[0].Request);
        StorageRequest_BuildPiece(slots[0].Request, i);
        StorageRequest_AllocBuffer(slots[0].Request);
        std::string piece = stream.substr((size_t)i * pieceSize, pieceSize);
        memcpy(slots[0].Request->Buffer, piece.data(), piece.size());
        slots[0].Store = stores[3];
        // Step 3 makes the callback treat this write as the end of a chain. With any lower value
        // it would go on to pad or verify the piece.
        slots[0].Step = 3;
        ASSERT_EQ(1, Storage_Write(stores[3], slots[0].Request, &slots[0], HttpSlotCallback));
        // The pieces are written one after another through slot 0, so each write has finished
        // before its request is built again for the next piece.
        ASSERT_TRUE(pump([&] { return slots[0].Step == 0; }));
        ASSERT_EQ(0u, slots[0].LastCode);
    }
    // Every write above added one. Without the reset they would be counted on top of the 160
    // reads.
    slots[0].Verified = 0;
    const int32_t operations = 160;
    int32_t started = 0;
    ASSERT_TRUE(pump([&] {
        int32_t verified = 0, idle = 0;
        for (size_t i = 0; i < slots.size(); i++) {
            HttpSlot &s = slots[i];
            verified += s.Verified;
            if (s.Step != 0)
                continue;
            idle++;
            if (started == operations)
                continue;
            // The storages take turns, 40 reads each, while the piece number goes round the whole
            // table. A slot is not tied to one storage: it takes whichever is next when it falls
            // idle.
            s.Store = stores[(size_t)started % stores.size()];
            meta.Bind(s.Request);
            StorageRequest_BuildPiece(s.Request, started % pieces);
            StorageRequest_AllocBuffer(s.Request);
            s.Step = 1;
            started++;
            EXPECT_EQ(1, Storage_Read(s.Store, s.Request, &s, HttpSlotCallback));
        }
        return started == operations && idle == (int32_t)slots.size();
    }));
    int32_t verified = 0;
    for (HttpSlot &s : slots) {
        EXPECT_EQ(0u, s.OffMain);
        verified += s.Verified;
        StorageRequest_Delete(&s.Request);
    }
    // A chain counts once it has been read, padded and verified, so equality means that no read
    // failed and no piece had the wrong bytes.
    EXPECT_EQ(operations, verified);
    for (Storage *&store : stores) {
        EXPECT_EQ(0, Storage_GetErrorCount(store));
        EXPECT_EQ(0, Storage_GetPendingCount(store));
        Storage_Delete(&store);
    }
    meta.Free();
}

// Real storages under load: eight requests in flight over two file
// storages and a piece-file storage, writing every piece of eight files,
// completing the files and reading every piece back; each piece verifies
// and every file ends whole under its final name.
TEST_F(StorageConcurrencyTest, EightRequestsOverFileAndPieceStorages) {
    StorageType_Register("file", &StorageFileType);
    const int32_t fileCount = 8, pieceSize = 4096;
    std::vector<StorageTestFile> files;
    std::vector<std::string> contents;
    for (int32_t i = 0; i < fileCount; i++) {
        // Three pages and a part, padded to whole pages: unbuffered
        // transfers where the file system takes them.
        files.push_back({"d" + std::to_string(i % 3) + "/f" + std::to_string(i), 0, 4096 - 100});
        // 3 * 4096 + 100 bytes and a pad of 3996 make 16384, exactly four pieces. Each file has
        // its own letter, so data landing in the wrong file shows in the final comparison.
        contents.push_back(std::string(3 * 4096 + 100, (char)('a' + i)));
    }
    StorageTestMeta meta;
    ASSERT_TRUE(meta.Load(StorageTest_MetaTextOf(files, contents, pieceSize)));
    std::string stream;
    // The same text is built a second time just to obtain the byte stream that the pieces are cut
    // from.
    StorageTest_MetaTextOf(files, contents, pieceSize, &stream);
    // No rounding up is needed, since the padded files fill whole pieces: 8 files of four pieces
    // give 32.
    const int32_t pieces = (int32_t)(stream.size() / pieceSize);
    std::string base = CoreTest_TempDir("stores");
    Config *options = nullptr;
    Config_Create(&options);
    Config_SetOption(options, "storage.lockDirectory", "%s", (base + "/lock").c_str());
    std::vector<Storage *> stores(3);
    for (size_t s = 0; s < stores.size(); s++) {
        Dictionary *config = nullptr;
        Dictionary_Create(&config);
        Dictionary_SetString(config, "type", s < 2 ? "file" : "filePiece");
        Dictionary_SetString(config, "partialExtension", ".part");
        Dictionary_SetString(config, "pieceExtension", ".piece");
        Dictionary_SetBoolean(config, "systemBuffer", 0);
        Dictionary_SetBoolean(config, "selfUpdate", 0);
        // Each storage works in a directory of its own, s0 to s2, while all three share one lock
        // directory through the options.
        Dictionary_SetString(config, "path", "%s", (base + "/s" + std::to_string(s)).c_str());
        ASSERT_EQ(1, Storage_Create(&stores[s]));
        uint32_t capabilities = 0;
        ASSERT_EQ(1, Storage_Configure(stores[s], options, config, &capabilities));
        Dictionary_Delete(&config);
    }
    // The work in phases: every piece written to every storage, the files
    // completed in the file storages, every piece read back.
    struct Job {
        int32_t Kind;  // 0 write, 1 complete, 2 read
        size_t Store;
        int32_t Index;  // piece, or file for completion
    };
    // With 32 pieces the phases hold 96 writes, 16 completions and 96 reads. Neighbouring jobs
    // take the same piece to different storages, so one piece is in flight on several of them at
    // once.
    std::vector<std::vector<Job>> phases(3);
    for (int32_t p = 0; p < pieces; p++)
        for (size_t s = 0; s < stores.size(); s++) {
            phases[0].push_back({0, s, p});
            phases[2].push_back({2, s, p});
        }
    // Just the two file storages have files to complete; the piece-file storage goes from writing
    // straight to reading.
    for (int32_t f = 0; f < fileCount; f++)
        for (size_t s = 0; s < 2; s++) phases[1].push_back({1, s, f});
    struct Work {
        // The callback receives the whole Work as its context and passes this part on to
        // SlotCallback, which knows nothing of jobs.
        Slot Base;
        bool Verified = true;
        Job Current;
    };
    std::vector<Work> slots(8);
    for (Work &w : slots) StorageRequest_Create(&w.Base.Request);
    Dictionary *fileList = nullptr;
    MetaFile_GetFiles(meta.Meta, &fileList);
    // The lambda captures nothing, so it can be passed as a plain callback; all it needs comes
    // through the context.
    auto callback = [](Storage *storage, void *context, void *request, uint32_t code,
                       uint32_t codeEx) {
        Work *w = (Work *)context;
        // The piece is checked before SlotCallback marks the slot free, while the buffer still
        // belongs to this read.
        if (code == 0 && w->Current.Kind == 2 && !StorageTest_PieceVerifies(w->Base.Request))
            w->Verified = false;
        (void)request;
        SlotCallback(storage, &w->Base, nullptr, code, codeEx);
    };
    size_t phase = 0, next = 0;
    int32_t started = 0;
    int32_t maxBusy = 0;
    ASSERT_TRUE(TestType_RunUntil([&] {
        int32_t busy = 0, done = 0;
        for (Work &w : slots) {
            busy += w.Base.Busy;
            done += w.Base.Done;
        }
        // Taken before new jobs are handed out, so it counts slots still waiting for a callback.
        // Reaching 8 proves that all requests really were in flight together.
        maxBusy = std::max(maxBusy, busy);
        // A barrier between the phases: every job handed out, no slot busy and every start
        // answered. Without it a file could be completed while some of its pieces were still being
        // written.
        if (next == phases[phase].size() && busy == 0 && done == started) {
            if (phase + 1 == phases.size())
                return true;
            phase++;
            next = 0;
        }
        for (Work &w : slots) {
            if (w.Base.Busy || next == phases[phase].size())
                continue;
            Job job = phases[phase][next++];
            w.Current = job;
            w.Base.Busy = true;
            w.Base.Store = stores[job.Store];
            started++;
            if (job.Kind == 1) {
                DictionaryNode *node = nullptr;
                // The file list is walked from its start by position, so the job's index is the
                // number of steps from the first file. A completion works on the file itself and
                // needs no piece built.
                FileList_GetFirstFile(fileList, &node);
                for (int32_t i = 0; i < job.Index; i++) FileList_GetNextFile(fileList, node, &node);
                EXPECT_EQ(1, Storage_CompleteFile(w.Base.Store, fileList, node, &w, callback));
                continue;
            }
            meta.Bind(w.Base.Request);
            StorageRequest_BuildPiece(w.Base.Request, job.Index);
            StorageRequest_AllocBuffer(w.Base.Request);
            if (job.Kind == 0) {
                memcpy(w.Base.Request->Buffer, stream.data() + (size_t)job.Index * pieceSize,
                       pieceSize);
                // A write must be told how much of the buffer is filled; a read fills the buffer
                // itself.
                StorageRequest_SetDataLength(w.Base.Request, pieceSize);
            }
            EXPECT_EQ(1, (job.Kind == 0 ? Storage_Write : Storage_Read)(
                             w.Base.Store, w.Base.Request, &w, callback));
        }
        return false;
    }));
    EXPECT_EQ(8, maxBusy);
    for (Work &w : slots) {
        EXPECT_EQ(0u, w.Base.OffMain);
        EXPECT_EQ(0u, w.Base.Failed);
        EXPECT_TRUE(w.Verified);
        StorageRequest_Delete(&w.Base.Request);
    }
    for (size_t s = 0; s < 2; s++)
        for (int32_t i = 0; i < fileCount; i++) {
            std::string path = base + "/s" + std::to_string(s) + "/" + files[(size_t)i].name;
            // The finished file must hold its 12388 bytes without the pad, under its final name
            // and with no partial file left beside it.
            EXPECT_EQ(contents[(size_t)i], CoreTest_ReadFile(path)) << path;
            EXPECT_FALSE(CoreTest_FileExists(path + ".part"));
        }
    for (Storage *&store : stores) {
        EXPECT_EQ(0, Storage_GetErrorCount(store));
        Storage_Delete(&store);
    }
    Config_Delete(&options);
    meta.Free();
}

// Workers open, write and finish files of one file storage while the main
// thread closes it mid-run: opens in progress finish before the close
// takes the open files away, every request calls back once on the main
// thread, and nothing is left pending.
TEST_F(StorageConcurrencyTest, AFileStorageClosedWhileItsFilesOpenEndsEveryRequest) {
    StorageType_Register("file", &StorageFileType);
    const int32_t fileCount = 24, pieceSize = 4096;
    std::vector<StorageTestFile> files;
    std::vector<std::string> contents;
    for (int32_t i = 0; i < fileCount; i++) {
        // Spanning two or three pieces each: neighbours share pieces, so
        // several workers open the same file at once.
        files.push_back({"d" + std::to_string(i % 4) + "/f" + std::to_string(i), 0, 0});
        // The sizes cycle through 4096, 5596 and 7096. Without pads the 24 files add up to 134304
        // bytes, so hardly any file begins at a piece boundary.
        contents.push_back(std::string(4096 + 1500 * (i % 3), (char)('a' + i % 26)));
    }
    StorageTestMeta meta;
    ASSERT_TRUE(meta.Load(StorageTest_MetaTextOf(files, contents, pieceSize)));
    std::string stream;
    StorageTest_MetaTextOf(files, contents, pieceSize, &stream);
    // Rounded up for the short last piece: 134304 bytes are 32 whole pieces and one of 3232 bytes,
    // 33 in all.
    const int32_t pieces = (int32_t)((stream.size() + pieceSize - 1) / pieceSize);
    std::string base = CoreTest_TempDir("closing");
    Config *options = nullptr;
    Config_Create(&options);
    Config_SetOption(options, "storage.lockDirectory", "%s", (base + "/lock").c_str());
    Dictionary *config = nullptr;
    Dictionary_Create(&config);
    Dictionary_SetString(config, "type", "file");
    Dictionary_SetString(config, "partialExtension", ".part");
    Dictionary_SetBoolean(config, "systemBuffer", 1);
    Dictionary_SetBoolean(config, "selfUpdate", 0);
    Dictionary_SetString(config, "path", "%s", (base + "/tree").c_str());
    Storage *store = nullptr;
    ASSERT_EQ(1, Storage_Create(&store));
    uint32_t capabilities = 0;
    ASSERT_EQ(1, Storage_Configure(store, options, config, &capabilities));
    Dictionary_Delete(&config);
    Dictionary *fileList = nullptr;
    MetaFile_GetFiles(meta.Meta, &fileList);
    // Every piece written, then every file completed; the close comes once
    // a third of the writes called back.
    std::vector<int32_t> jobs;  // piece, or -1 - file for a completion
    for (int32_t p = 0; p < pieces; p++) jobs.push_back(p);
    // File f is stored as -1 - f, so that file 0 becomes -1 and cannot be taken for piece 0. The
    // same expression decodes it: file 5 is stored as -6, and -1 - (-6) is 5 again.
    for (int32_t f = 0; f < fileCount; f++) jobs.push_back(-1 - f);
    std::vector<Slot> slots(8);
    for (Slot &s : slots) {
        StorageRequest_Create(&s.Request);
        s.Store = store;
    }
    size_t next = 0;
    int32_t started = 0, done = 0;
    bool closed = false;
    ASSERT_TRUE(TestType_RunUntil([&] {
        done = 0;
        int32_t busy = 0;
        for (Slot &s : slots) {
            done += s.Done;
            busy += s.Busy;
        }
        // With 33 pieces the close comes at the eleventh callback, well before the jobs run out.
        // It is done here, between callbacks and before the idle slots are refilled, so the next
        // requests meet a closed storage.
        if (!closed && done >= pieces / 3) {
            Storage_Close(store);
            closed = true;
        }
        if (next == jobs.size() && busy == 0)
            return true;
        for (Slot &s : slots) {
            if (s.Busy || next == jobs.size())
                continue;
            // Jobs are handed out in order without a barrier, and they keep coming after the
            // close: the remaining writes and the completions must still be accepted and then
            // called back as closed.
            int32_t job = jobs[next++];
            s.Busy = true;
            started++;
            if (job < 0) {
                DictionaryNode *node = nullptr;
                FileList_GetFirstFile(fileList, &node);
                for (int32_t i = 0; i < -1 - job; i++) FileList_GetNextFile(fileList, node, &node);
                EXPECT_EQ(1, Storage_CompleteFile(store, fileList, node, &s, SlotCallback));
                continue;
            }
            meta.Bind(s.Request);
            StorageRequest_BuildPiece(s.Request, job);
            StorageRequest_AllocBuffer(s.Request);
            size_t at = (size_t)job * pieceSize;
            // For the last piece just 3232 bytes are left in the stream; copying a full piece
            // would read past its end.
            size_t length = std::min((size_t)pieceSize, stream.size() - at);
            memcpy(s.Request->Buffer, stream.data() + at, length);
            StorageRequest_SetDataLength(s.Request, (int32_t)length);
            EXPECT_EQ(1, Storage_Write(store, s.Request, &s, SlotCallback));
        }
        return false;
    }));
    EXPECT_TRUE(closed);
    int32_t closedCount = 0;
    done = 0;
    for (Slot &s : slots) {
        EXPECT_EQ(0u, s.OffMain);
        done += s.Done;
        closedCount += (int32_t)s.Closed;
        StorageRequest_Delete(&s.Request);
    }
    // One callback for every start: fewer would mean a request lost in the close, more would mean
    // one answered twice.
    EXPECT_EQ(started, done);
    EXPECT_GT(closedCount, 0);  // the requests after the close end as closed
    EXPECT_EQ(0, Storage_GetPendingCount(store));
    // The close ended the work but not the storage; its owner still has to give it up.
    Storage_Delete(&store);
    Config_Delete(&options);
    meta.Free();
}
