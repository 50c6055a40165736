// The notification end point: two end points of one process joined to each
// other (a host side and a worker side), a python peer that streams
// RC4-encrypted chunked messages, curl as a stranger and as a wire
// reader, and a peer that never reads.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/dictionary.h"
#include "core/text.h"
#include "docs/json.h"
#include "runtime/eventqueue.h"
#include "runtime/notification.h"
#include "support/childprocess.h"
#include "support/core_fixture.h"
#include "workflow/endpoint.h"
#include "workflow/workflowapp.h"

// The quarantine of freed blocks would hide what the sender keeps alive
// from its RSS.
extern "C" const char *__asan_default_options() {
    // The AddressSanitizer runtime calls this hook by its fixed name at startup; in a build
    // without the sanitizer nothing calls it. The size is in megabytes.
    return "quarantine_size_mb=8";
}

namespace {

// The tests run this script in three modes: "serve" (a scripted server), "decode" (turns a
// captured wire file into text) and "noread" (a client that takes nothing).
const std::string PeerScript = std::string(HOST_SOURCE_DIR) + "/tools/peers/endpoint_peer.py";

// One observed notification, held by value so that a test can look at it long after the observer
// call has returned.
struct Seen {
    std::string Type;
    std::string Name;
    std::string Sender;
    bool Remote;
    // Tells whether the key is there at all, whatever its value, because the tests check that it
    // is stripped on the way to the peer.
    bool HasCanLocal;
    std::string Info;  // JSON of the info, "" without one
};

// Observer callback shared by all tests; context must be the std::vector<Seen> to append to.
// Without an info both flags stay false and Info stays empty, and a null sender is kept as "".
int Record(void *context, const char *type, const char *name, const char *sender,
           Dictionary *info) {
    Seen seen{type, name, sender != nullptr ? sender : "", false, false, ""};
    if (info != nullptr) {
        int32_t flag = 0;
        // A missing key and a key set to false both count as local.
        seen.Remote = Dictionary_GetBoolean(info, "isRemote", &flag) && flag;
        seen.HasCanLocal = Dictionary_HasKey(info, "canLocal");
        char *text = nullptr;
        // The info is copied under a fresh root and the root is written out, so the text has the
        // info one level down. The tests search the text for fragments such as "\"progress\":5",
        // which this nesting does not disturb. The caller's info is left unchanged.
        Dictionary *root = nullptr;
        Dictionary_Create(&root);
        Dictionary *copy = nullptr;
        Dictionary_AddDictionary(root, nullptr, &copy, nullptr);
        Dictionary_Copy(copy, info, nullptr, nullptr);
        JSON *json = nullptr;
        Json_Create(&json);
        Json_SetDictionary(json, root);
        int64_t length = 0;
        // Large infos (the flood of the memory test) are not kept.
        if (Json_GetWriteLength(json, &length) && length > 0 && length < 65536) {
            // One byte more than the reported length is allocated and offered to the writer; the
            // string is then taken by the written count, not by a terminator.
            text = (char *)malloc((size_t)length + 1);
            int32_t written = 0;
            Json_WriteBuffer(json, text, (int32_t)length + 1, &written);
            seen.Info.assign(text, (size_t)written);
            free(text);
        }
        Json_Delete(&json);
        Dictionary_Delete(&root);
    }
    ((std::vector<Seen> *)context)->push_back(seen);
    return 1;
}

// Resident memory of this process in KiB, or -1 when the line is missing. A line "VmRSS:   5120
// kB" gives 5120: the six characters of the label are skipped, and atol passes over the blanks and
// stops at the unit.
long ReadRssKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return atol(line.c_str() + 6);
    return -1;
}

// Fixture for all end point tests. Servers, clients and notifications advance on the test's own
// thread when Step runs, so a test must pump while it waits for anything, including a child
// process that talks to an end point.
class EndPointTest : public CoreTest {
   protected:
    EndPointTest() : CoreTest(0, "webget") {}
    void SetUp() override {
        CoreTest::SetUp();
        Dir = CoreTest_TempDir("endpoint");
        LogPath = Dir + "/host.developer.log";
        // The log goes to a file of this test's own directory before any end point exists, so
        // Log() can be searched for why a request or message was refused.
        Debug_SetFlags(LogPath.c_str(), DEBUG_FILE);
        // With neither type nor name given, Record gets the notifications of all types. The
        // removal in TearDown has to pass the same four arguments.
        NotificationCenter_AddObserver(nullptr, nullptr, &SeenList, Record);
    }
    void TearDown() override {
        // Children go first and the end points after them, while the observer is still in place.
        // The slots are walked by reference because the delete call takes the address of the
        // pointer.
        Children.clear();
        for (NotificationEndPoint *&endPoint : EndPoints) NotificationEndPoint_Delete(&endPoint);
        EndPoints.clear();
        NotificationCenter_RemoveObserver(nullptr, nullptr, &SeenList, Record);
        // The queues are drained after the observer is gone, so nothing delivered here is added to
        // SeenList. The second pass picks up notifications that the event queue may have raised.
        NotificationCenter_Process();
        EventQueue_Process();
        NotificationCenter_Process();
        Debug_SetFlags(nullptr, 0);
        CoreTest::TearDown();
    }

    // Creates, configures and starts an end point, then pumps until it runs, so callers can ask
    // for a URL at once. Worker and restricted are set before the start. The fixture owns the
    // result; use Remove to delete it early.
    NotificationEndPoint *Make(bool worker, bool restricted) {
        NotificationEndPoint *endPoint = nullptr;
        EXPECT_EQ(1, NotificationEndPoint_Create(&endPoint));
        NotificationEndPoint_SetWorker(endPoint, worker ? 1 : 0);
        NotificationEndPoint_SetRestricted(endPoint, restricted ? 1 : 0);
        // Registered before the start: Pump processes just the listed end points, so the wait
        // below would otherwise never see it running, and TearDown deletes it even if the start
        // fails.
        EndPoints.push_back(endPoint);
        EXPECT_EQ(1, NotificationEndPoint_Start(endPoint));
        EXPECT_TRUE(Pump([&] { return NotificationEndPoint_IsRunning(endPoint) != 0; }));
        return endPoint;
    }
    // A URL whose last path segment is the id that admits one peer. Once served it is refused, so
    // a test takes a new URL for a further connection.
    std::string MakeUrl(NotificationEndPoint *endPoint) {
        char url[NOTIFICATIONENDPOINT_URLSIZE] = "";
        EXPECT_EQ(1, NotificationEndPoint_MakeUrl(endPoint, url, sizeof(url)));
        return url;
    }
    // Deletes one end point in mid-test, which is how the tests let a peer disappear. A pointer
    // that is not in the list is ignored.
    void Remove(NotificationEndPoint *endPoint) {
        for (size_t i = 0; i < EndPoints.size(); i++)
            if (EndPoints[i] == endPoint) {
                NotificationEndPoint_Delete(&EndPoints[i]);
                // The slot must leave the list, or Step would go on processing a deleted end
                // point. The loop returns at once because erasing shifts the later entries.
                EndPoints.erase(EndPoints.begin() + (long)i);
                return;
            }
    }

    // Steps everything the main tick would until the condition holds; the
    // round count only bounds a hang, it measures nothing.
    bool Pump(const std::function<bool()> &until, int rounds = 30000) {
        // One step comes before the first check, so a condition that already holds still costs a
        // round. With the default 30000 rounds and a sleep of 1 ms in each, a failing wait lasts
        // at least 30 seconds.
        for (int i = 0; i < rounds; i++) {
            Step();
            if (until())
                return true;
            usleep(1000);
        }
        // The condition is asked once more after the last round, so it may run rounds + 1 times;
        // conditions with side effects must allow for that.
        return until();
    }
    // Queued events first, then notifications, then the end points. The list must not change
    // during the loop, so Make and Remove may not be called from an observer.
    void Step() {
        EventQueue_Process();
        NotificationCenter_Process();
        for (NotificationEndPoint *endPoint : EndPoints) NotificationEndPoint_Process(endPoint);
    }
    // Uses up all its rounds because the condition never holds. It goes before checks that
    // something did not happen, giving an unwanted message time to arrive.
    void PumpRounds(int rounds) {
        Pump([] { return false; }, rounds);
    }

    // Exact, case-sensitive matches since SetUp. Joined end points share one notification centre,
    // so a local fire is recorded with remote false and the copies that come back over the wire
    // with remote true; the flag keeps them apart.
    int Count(const std::string &type, const std::string &name, bool remote) {
        int count = 0;
        for (const Seen &seen : SeenList)
            if (seen.Type == type && seen.Name == name && seen.Remote == remote)
                count++;
        return count;
    }
    // Compares the sender with the end point's instance id, which tells host and worker apart
    // although both report through the same centre.
    bool SeenFrom(const std::string &type, const std::string &name, NotificationEndPoint *sender) {
        for (const Seen &seen : SeenList)
            if (seen.Type == type && seen.Name == name &&
                seen.Sender == Class_ConvertToInstanceId(sender))
                return true;
        return false;
    }
    // Number of peers this end point is currently streaming to; the call fills in both directions
    // and one is dropped.
    int32_t Sends(NotificationEndPoint *endPoint) {
        int32_t sends = 0, receives = 0;
        NotificationEndPoint_GetPeerCount(endPoint, &sends, &receives);
        return sends;
    }
    // Number of streams this end point is currently reading from a peer.
    int32_t Receives(NotificationEndPoint *endPoint) {
        int32_t sends = 0, receives = 0;
        NotificationEndPoint_GetPeerCount(endPoint, &sends, &receives);
        return receives;
    }

    // A child that runs while this thread keeps the servers going.
    ChildProcess *Spawn(const std::vector<std::string> &argv) {
        // The list holds owning pointers, so the returned raw pointer stays good while more
        // children are added, until TearDown clears the list.
        Children.emplace_back(new ChildProcess());
        EXPECT_TRUE(Children.back()->Start(argv));
        return Children.back().get();
    }
    // Runs argv to its end while pumping; what it printed.
    std::string RunPumping(const std::vector<std::string> &argv) {
        ChildProcess *child = Spawn(argv);
        int status = 0;
        // The exit is polled without blocking: the child usually waits for an answer from an end
        // point on this very thread, and a blocking wait would stop both.
        EXPECT_TRUE(Pump([&] { return waitpid(child->Pid, &status, WNOHANG) == child->Pid; }));
        // The child has been reaped and the system may give its number to another process, so the
        // object must not keep it.
        child->Pid = -1;
        return child->ReadAll();
    }
    // Returns the HTTP status as text, with the body thrown away. An accepted request opens a
    // stream that stays open, so the time limit is what ends it; curl still prints "200" then.
    // "000" would mean that no answer came.
    std::string Curl(const std::string &url, const std::vector<std::string> &headers) {
        std::vector<std::string> argv = {"curl", "-s",           "-o",         "/dev/null",
                                         "-w",   "%{http_code}", "--max-time", "3"};
        for (const std::string &header : headers) {
            argv.push_back("-H");
            argv.push_back(header);
        }
        argv.push_back(url);
        return RunPumping(argv);
    }
    // The python peer serving a script; its port.
    int StartPeer(const std::string &script, std::string *log) {
        std::string portFile = Dir + "/peer-" + script + ".port";
        *log = Dir + "/peer-" + script + ".log";
        // An empty log is written first, so a test can read it before the peer has had any request
        // and get "".
        CoreTest_WriteFile(*log, "");
        Spawn({"/usr/bin/python3", PeerScript, "serve", portFile, *log, script});
        // The port file appearing is the sign that the peer has chosen its port.
        EXPECT_TRUE(Pump([&] { return CoreTest_FileExists(portFile); }));
        return atoi(CoreTest_ReadFile(portFile).c_str());
    }
    // Read afresh at each call, so it holds what has been logged so far.
    std::string Log() { return CoreTest_ReadFile(LogPath); }

    // Host and worker joined the way the worker reaches its host.
    void Join(NotificationEndPoint **host, NotificationEndPoint **worker) {
        *host = Make(false, false);
        *worker = Make(true, true);
        // Both end points live in this process, so the peer the host must accept is the process
        // itself.
        NotificationEndPoint_SetPeerProcessId(*host, (uint32_t)getpid());
        // One connect is enough for both directions: the host connects back to the URL the worker
        // sends along. Hence the wait for a "Connected" from each of the two.
        ASSERT_EQ(1, NotificationEndPoint_Connect(*worker, MakeUrl(*host).c_str()));
        ASSERT_TRUE(Pump([&] {
            return SeenFrom("NotificationEndPoint", "Connected", *host) &&
                   SeenFrom("NotificationEndPoint", "Connected", *worker);
        }));
    }

    std::string Dir;
    std::string LogPath;
    // Grows for the whole test and is not cleared between steps, so counts add up. Its address is
    // the observer's context.
    std::vector<Seen> SeenList;
    // Owned here and processed in the order they were made.
    std::vector<NotificationEndPoint *> EndPoints;
    std::vector<std::unique_ptr<ChildProcess>> Children;
};

// ---------------------------------------------------------------------------
// Two end points joined

TEST_F(EndPointTest, JoinedEndPointsStreamOnceAndReportThePeerGone) {
    NotificationEndPoint *host = nullptr, *worker = nullptr;
    Join(&host, &worker);
    EXPECT_EQ(1, NotificationEndPoint_IsConnected(host));
    EXPECT_EQ(1, NotificationEndPoint_IsConnected(worker));

    // A worker task's status reaches the host with the task's id as sender
    // and "isRemote"; the restricted worker drops the host's copy; nothing
    // is sent back.
    const char *task = "0123456789abcdef0123456789abcdef";
    // Both end points see this fire and offer it to the other side. The host takes the worker's
    // copy and the restricted worker refuses the host's, which leaves one remote copy.
    NotificationCenter_FireWithJSON("Task", "Status", task,
                                    "{\"progress\":5,\"canLocal\":true,\"canRemote\":true}");
    // canRemote false keeps a notification inside the process, so its remote count must stay 0.
    NotificationCenter_FireWithJSON("Workflow", "RegisterTaskHandlers", task,
                                    "{\"canRemote\":false}");
    // This pair passes the restricted filter too, so it arrives once on each side. Being fired
    // last, it also shows that the earlier messages on both streams have had their turn.
    NotificationCenter_FireWithJSON("Workflow", "Cancel", task, "{\"marker\":1}");
    ASSERT_TRUE(Pump([&] { return Count("Workflow", "Cancel", true) == 2; }));
    // A received notification that was sent out again would push the counts above 1 and 2 during
    // these rounds.
    PumpRounds(300);
    ASSERT_EQ(1, Count("Task", "Status", true));
    for (const Seen &seen : SeenList)
        if (seen.Type == "Task" && seen.Remote) {
            EXPECT_EQ(task, seen.Sender);
            EXPECT_FALSE(seen.HasCanLocal) << seen.Info;
            EXPECT_NE(std::string::npos, seen.Info.find("\"progress\":5")) << seen.Info;
        }
    EXPECT_EQ(0, Count("Workflow", "RegisterTaskHandlers", true));
    EXPECT_EQ(2, Count("Workflow", "Cancel", true));

    // A second connect to the same host and port keeps one receive stream.
    EXPECT_EQ(1, NotificationEndPoint_Connect(worker, MakeUrl(host).c_str()));
    // Still 1: the repeated connect is reported as a success without opening a second stream. A
    // different host is turned down while the worker has its peer.
    EXPECT_EQ(1, Receives(worker));
    EXPECT_EQ(0, NotificationEndPoint_Connect(worker, "http://192.0.2.1:80/abcdefghijk"));

    // The worker goes: the host's receive stream ends and stays closed.
    Remove(worker);
    ASSERT_TRUE(Pump([&] { return SeenFrom("NotificationEndPoint", "Disconnected", host); }));
    EXPECT_EQ(0, Receives(host));
    EXPECT_NE(std::string::npos, Log().find("Incoming - Disconnected")) << Log();
}

// ---------------------------------------------------------------------------
// What a restricted end point accepts, from the python peer

struct FilterCase {
    bool Restricted;
    // The exact set that must come through, in the peer's own spelling of upper and lower case.
    std::set<std::string> Fired;  // "type.name" as the peer sent them
};

// Gives the test framework a readable name for the case in its output in place of the raw bytes of
// the struct.
void PrintTo(const FilterCase &c, std::ostream *out) {
    *out << (c.Restricted ? "restricted" : "open");
}

class EndPointFilterTest : public EndPointTest, public ::testing::WithParamInterface<FilterCase> {};

TEST_P(EndPointFilterTest, PassesOnlyTheAllowedPairs) {
    std::string log;
    const int port = StartPeer("pairs", &log);
    NotificationEndPoint *endPoint = Make(false, GetParam().Restricted);
    // Set before the connect so that the trace covers the exchange from its start.
    NotificationEndPoint_SetVerbose(endPoint, 1);
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/abcdefghijk";
    ASSERT_EQ(1, NotificationEndPoint_Connect(endPoint, url.c_str()));
    // Pairs that came from the python peer, known by the start of their sender; what the end point
    // reports about itself is left out. A pair that arrives twice counts once.
    auto fired = [&] {
        std::set<std::string> names;
        for (const Seen &seen : SeenList)
            if (seen.Remote && seen.Sender.rfind("peer", 0) == 0)
                names.insert(seen.Type + "." + seen.Name);
        return names;
    };
    // Waits for enough names, then pumps on before the exact comparison: a pair that ought to be
    // refused may arrive after the allowed ones and must still be noticed.
    ASSERT_TRUE(Pump([&] { return fired().size() >= GetParam().Fired.size(); }));
    PumpRounds(300);
    EXPECT_EQ(GetParam().Fired, fired());
    // The peer heard our id, and our own URL to fetch from.
    EXPECT_NE(std::string::npos, CoreTest_ReadFile(log).find(Class_ConvertToInstanceId(endPoint)));
    EXPECT_NE(std::string::npos, CoreTest_ReadFile(log).find("url=http://127.0.0.1:"));
    if (GetParam().Restricted) {
        // These two are in the open case's set but not in the restricted one, so each must leave a
        // refusal in the log.
        EXPECT_NE(std::string::npos, Log().find("Not allowed - Task.Cancel")) << Log();
        EXPECT_NE(std::string::npos, Log().find("Not allowed - Foo.Bar")) << Log();
    }
    // Every end point's own keep-alive; never fired again from a peer.
    EXPECT_NE(std::string::npos, Log().find("Not allowed - NotificationEndPoint.KeepAlive"));
}

// Restricted lets 4 pairs through and open lets 7; the difference is Task.Cancel, Foo.Bar and
// Peer.Done. TASK.pause passes where Task.Cancel does not, so type and name are judged together.
INSTANTIATE_TEST_SUITE_P(
    Pairs, EndPointFilterTest,
    ::testing::Values(FilterCase{true,
                                 {"Workflow.Cancel", "TASK.pause", "WorkflowRun.Start",
                                  "webgetconnection.credentialresponse"}},
                      FilterCase{
                          false,
                          {"Task.Cancel", "Workflow.Cancel", "TASK.pause", "WorkflowRun.Start",
                           "Foo.Bar", "webgetconnection.credentialresponse", "Peer.Done"}}));

// ---------------------------------------------------------------------------
// Bad messages end their exchange and fire nothing

struct BadStreamCase {
    // Selects the peer's script and also names the case in the test output.
    const char *Script;
    // What was validly sent ahead of the bad message and so must still be fired.
    std::set<std::string> Fired;
};

void PrintTo(const BadStreamCase &c, std::ostream *out) {
    *out << c.Script;
}

class EndPointBadStreamTest : public EndPointTest,
                              public ::testing::WithParamInterface<BadStreamCase> {};

TEST_P(EndPointBadStreamTest, FiresNothingAndCloses) {
    std::string log;
    const int port = StartPeer(GetParam().Script, &log);
    NotificationEndPoint *endPoint = Make(false, false);
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/abcdefghijk";
    ASSERT_EQ(1, NotificationEndPoint_Connect(endPoint, url.c_str()));
    // Zero receive streams means that the end point has given up the exchange.
    ASSERT_TRUE(Pump([&] { return Receives(endPoint) == 0; }));
    PumpRounds(200);
    std::set<std::string> fired;
    for (const Seen &seen : SeenList)
        if (seen.Remote)
            fired.insert(seen.Type + "." + seen.Name);
    EXPECT_EQ(GetParam().Fired, fired);
    EXPECT_NE(std::string::npos, Log().find("Stream closed - " + url)) << Log();
    EXPECT_TRUE(SeenFrom("NotificationEndPoint", "Disconnected", endPoint));
    // A finished receive stream is not reopened.
    PumpRounds(200);
    const std::string requests = CoreTest_ReadFile(log);
    // One line break in the peer's log stands for one request; a reopened stream would add a
    // second.
    EXPECT_EQ(1, (int)std::count(requests.begin(), requests.end(), '\n')) << requests;
}

// "garbage" has a good message before the bad one, and that one stays fired; "big" yields nothing.
INSTANTIATE_TEST_SUITE_P(Streams, EndPointBadStreamTest,
                         ::testing::Values(BadStreamCase{"garbage", {"Peer.Before"}},
                                           BadStreamCase{"big", {}}));

// ---------------------------------------------------------------------------
// Guards of the server side, with curl as the stranger

TEST_F(EndPointTest, AnIdServesOnce) {
    NotificationEndPoint *host = Make(false, false);
    const std::string url = MakeUrl(host);
    // The first request uses up the id, so the identical second one is refused.
    EXPECT_EQ("200", Curl(url, {"EndPoint-ID: t"}));
    EXPECT_EQ("403", Curl(url, {"EndPoint-ID: t"}));
    // A revoked URL is refused before its first use.
    const std::string revoked = MakeUrl(host);
    EXPECT_EQ(1, NotificationEndPoint_RevokeUrl(host, revoked.c_str()));
    EXPECT_EQ("403", Curl(revoked, {"EndPoint-ID: t"}));
}

TEST_F(EndPointTest, ActsOnEndPointUrlOnlyAfterAValidId) {
    std::string log;
    // The peer's log serves as the detector here: it stays empty for as long as no one fetches
    // from it.
    const int port = StartPeer("quiet", &log);
    const std::string target =
        "EndPoint-URL: http://127.0.0.1:" + std::to_string(port) + "/abcdefghijk";
    NotificationEndPoint *host = Make(false, false);
    const std::string url = MakeUrl(host);
    // Keeps host, port and the id's length of eleven characters and changes just the value; the
    // request after it sends no id at all.
    const std::string bad = url.substr(0, url.rfind('/') + 1) + "zzzzzzzzzzz";
    EXPECT_EQ("403", Curl(bad, {"EndPoint-ID: t", target}));
    EXPECT_EQ("403", Curl(url.substr(0, url.rfind('/') + 1), {"EndPoint-ID: t", target}));
    PumpRounds(300);
    EXPECT_EQ("", CoreTest_ReadFile(log)) << "a refused request made a connection";
    EXPECT_EQ(0, Receives(host));
    // The same header with the valid id: the peer is fetched from.
    EXPECT_EQ("200", Curl(url, {"EndPoint-ID: t", target}));
    ASSERT_TRUE(Pump([&] { return !CoreTest_ReadFile(log).empty(); }));
    EXPECT_NE(std::string::npos, CoreTest_ReadFile(log).find("GET /abcdefghijk"));
}

TEST_F(EndPointTest, WorkerServesOnlyItsHostProcess) {
    NotificationEndPoint *host = Make(false, false);
    NotificationEndPoint *worker = Make(true, true);
    const std::string url = MakeUrl(worker);
    // curl is no ancestor of the worker: refused, and the id stays good.
    EXPECT_EQ("403", Curl(url, {"EndPoint-ID: t"}));
    EXPECT_EQ(0, Sends(worker));
    EXPECT_NE(std::string::npos, Log().find("Request refused - peer process")) << Log();
    // The same URL again, now asked for from this process: success shows that the refusal above
    // did not use up the id.
    ASSERT_EQ(1, NotificationEndPoint_Connect(host, url.c_str()));
    ASSERT_TRUE(Pump([&] { return Sends(worker) == 1; }));
}

TEST_F(EndPointTest, HostServesOnlyItsWorkerOnceKnown) {
    NotificationEndPoint *host = Make(false, false);
    // A launched worker; curl is neither it nor its descendant.
    ChildProcess *launched = Spawn({"sleep", "600"});
    NotificationEndPoint_SetPeerProcessId(host, (uint32_t)launched->Pid);
    EXPECT_EQ("403", Curl(MakeUrl(host), {"EndPoint-ID: t"}));
    EXPECT_EQ(0, Sends(host));
}

TEST_F(EndPointTest, BeforeItsWorkerIsKnownTheHostServesOnlyRootOrItsOwnUser) {
    // Switching to another user needs root, and that user must exist; otherwise the test is
    // skipped.
    if (geteuid() != 0 || getpwnam("orbuser") == nullptr)
        GTEST_SKIP() << "needs root and the user orbuser";
    NotificationEndPoint *host = Make(false, false);
    const std::string url = MakeUrl(host);
    // Written out in full because Curl() would run as the current user. No worker process id has
    // been set on this host, so the check by user is the one that decides.
    std::vector<std::string> argv = {"setpriv",
                                     "--reuid=orbuser",
                                     "--regid=orbuser",
                                     "--init-groups",
                                     "curl",
                                     "-s",
                                     "-o",
                                     "/dev/null",
                                     "-w",
                                     "%{http_code}",
                                     "--max-time",
                                     "3",
                                     "-H",
                                     "EndPoint-ID: t",
                                     url};
    EXPECT_EQ("403", RunPumping(argv));
    EXPECT_EQ(0, Sends(host));
    // The same URL works for the current user, so it was the user that was refused and the id was
    // not spent.
    EXPECT_EQ("200", Curl(url, {"EndPoint-ID: t"}));
}

TEST_F(EndPointTest, OnePeerAtATime) {
    NotificationEndPoint *host = nullptr, *worker = nullptr;
    Join(&host, &worker);
    NotificationEndPoint_SetPeerProcessId(host, 0);  // curl passes the process check
    // The id is fresh and valid, so what stands in the way is the worker already being served.
    // Other guards answer 403 as well; the log line tells which one refused.
    EXPECT_EQ("403", Curl(MakeUrl(host), {"EndPoint-ID: another"}));
    EXPECT_NE(std::string::npos, Log().find("Request refused - second peer")) << Log();
    EXPECT_EQ(1, Sends(host));
}

// ---------------------------------------------------------------------------
// Dumps hide secrets

TEST_F(EndPointTest, DumpsHideSecretValues) {
    // Kept must still be readable in the dump and Hidden must be gone. The cases put the secret in
    // a plain value, in a nested dictionary and in a dictionary inside a list. In the last, "t-77"
    // sits under the harmless key "value" and must go because its parent is "token".
    struct DumpCase {
        const char *Message;
        const char *Kept;
        const char *Hidden;
    } cases[] = {
        {"{\"type\":\"WebGetConnection\",\"notification\":\"CredentialResponse\","
         "\"arguments\":{\"user\":\"ann\",\"password\":\"s3cret\"}}",
         "ann", "s3cret"},
        {"{\"arguments\":{\"headers\":{\"Authorization\":\"Basic QWxhZGRpbjo=\"}}}", "headers",
         "QWxhZGRpbjo="},
        {"{\"arguments\":{\"list\":[{\"cookie\":\"sid=42\"}],\"name\":\"n\"}}", "\"n\"", "sid=42"},
        {"{\"arguments\":{\"token\":{\"value\":\"t-77\",\"kind\":[\"k-1\"]},\"user\":\"u\"}}",
         "\"u\"", "t-77"},
    };
    for (const DumpCase &c : cases) {
        Dictionary *message = nullptr;
        JSON *json = nullptr;
        Dictionary_Create(&message);
        Json_Create(&json);
        Json_SetDictionary(json, message);
        ASSERT_EQ(1, Json_ParseBuffer(json, c.Message, (int32_t)strlen(c.Message)));
        char *text = nullptr;
        // The text belongs to the caller and goes back through FreeDump; it is copied first so
        // that the checks can print it afterwards.
        ASSERT_EQ(1, NotificationEndPoint_FormatDump(message, &text));
        std::string dump = text;
        NotificationEndPoint_FreeDump(&text);
        EXPECT_NE(std::string::npos, dump.find(c.Kept)) << dump;
        EXPECT_EQ(std::string::npos, dump.find(c.Hidden)) << dump;
        EXPECT_NE(std::string::npos, dump.find("(hidden)")) << dump;
        Json_Delete(&json);
        Dictionary_Delete(&message);
    }

    // The live dump of a credential response on the verbose trace.
    NotificationEndPoint *host = nullptr, *worker = nullptr;
    Join(&host, &worker);
    NotificationEndPoint_SetVerbose(host, 1);
    NotificationEndPoint_SetVerbose(worker, 1);
    NotificationCenter_FireWithJSON("WebGetConnection", "CredentialResponse", "conn",
                                    "{\"user\":\"ann\",\"password\":\"pw-XYZ\"}");
    // The pair is allowed in both directions, so two remote copies mean that both end points have
    // sent and received it with their traces on.
    ASSERT_TRUE(Pump([&] { return Count("WebGetConnection", "CredentialResponse", true) == 2; }));
    const std::string log = Log();
    EXPECT_NE(std::string::npos, log.find("(hidden)")) << log;
    EXPECT_EQ(std::string::npos, log.find("pw-XYZ")) << log;
}

// ---------------------------------------------------------------------------
// The wire, read by curl and decrypted by python

TEST_F(EndPointTest, WireIsChunkedRc4WithOneKeystream) {
    NotificationEndPoint *host = Make(false, false);
    const std::string url = MakeUrl(host);
    // The id at the end of the URL is also the RC4 key, which is why the decoder can be given it.
    const std::string key = url.substr(url.rfind('/') + 1);
    ASSERT_EQ(11u, key.size());
    const std::string capture = Dir + "/wire.raw";
    ChildProcess *curl =
        Spawn({"curl", "--raw", "-sN", "-H", "EndPoint-ID: t", "-o", capture, url});
    // The stream must be open before the fires below, so that the first of them is on it.
    ASSERT_TRUE(Pump([&] { return Sends(host) == 1; }));
    for (const char *name : {"One", "Two", "Three"})
        NotificationCenter_FireWithJSON("Wire", name, "wiresender",
                                        "{\"name\":\"%s\",\"canLocal\":true}", name);
    std::string decoded;
    int round = 0;
    // Decodes the capture now and then; 1 once it holds the text.
    auto holds = [&](const char *text) {
        // Decoding starts a python process and blocks the pump, so it is done on every 200th call;
        // the calls between search the last result. The counter runs on across both waits.
        if (++round % 200 == 0 && CoreTest_FileExists(capture))
            decoded = CoreTest_RunCommand("/usr/bin/python3 " + PeerScript + " decode " + capture +
                                          " " + key);
        return decoded.find(text) != std::string::npos;
    };
    ASSERT_TRUE(Pump([&] { return holds("\"Three\""); }, 20000)) << decoded;
    // The exchange is kept alive by the sender's own "KeepAlive".
    ASSERT_TRUE(Pump([&] { return holds("\"KeepAlive\""); }, 30000)) << decoded;
    kill(curl->Pid, SIGKILL);

    const std::string raw = CoreTest_ReadFile(capture);
    const size_t firstLine = raw.find("\r\n");
    ASSERT_NE(std::string::npos, firstLine);
    // True when the first line is made up of lowercase hex digits alone. For "1a3\r\n" both
    // positions are 3; a stray character would make the second one smaller.
    EXPECT_EQ(firstLine, raw.find_first_not_of("0123456789abcdef")) << "chunk-size line";
    EXPECT_EQ(std::string::npos, raw.find("wiresender")) << "the JSON goes encrypted";

    std::vector<std::string> names;
    std::istringstream lines(decoded);
    for (std::string line; std::getline(lines, line);) {
        EXPECT_EQ(std::string::npos, line.find("canLocal")) << line;
        // The blank after the colon is the decoder's spacing; the JSON that Record writes has
        // none.
        if (line.find("\"type\": \"Wire\"") != std::string::npos) {
            EXPECT_NE(std::string::npos, line.find("\"sender\": \"wiresender\"")) << line;
            for (const char *name : {"One", "Two", "Three"})
                if (line.find(std::string("\"notification\": \"") + name + "\"") !=
                    std::string::npos)
                    names.push_back(name);
        }
    }
    // Order, completeness and absence of duplicates in one comparison. Messages after the first
    // can be read in a decode from the start only if the cipher state runs on from one to the
    // next.
    EXPECT_EQ((std::vector<std::string>{"One", "Two", "Three"}), names) << decoded;
}

// ---------------------------------------------------------------------------
// A peer that never reads

TEST_F(EndPointTest, NonReadingPeerIsDroppedAndMemoryStaysBounded) {
    NotificationEndPoint *host = Make(false, false);
    ChildProcess *peer =
        Spawn({"/usr/bin/python3", PeerScript, "noread", MakeUrl(host), "silentpeer"});
    // Blocks without pumping, which works because the peer prints this once its request is out and
    // does not wait for an answer.
    ASSERT_EQ("sent", peer->ReadLine());
    ASSERT_TRUE(Pump([&] { return Sends(host) == 1; }));
    // Taken after the connection is up, so the growth measured is that of the flood.
    const long before = ReadRssKiB();
    std::string text(1024 * 1024, 'r');
    Dictionary *info = nullptr;
    Dictionary_Create(&info);
    Dictionary_SetString(info, "text", "%s", text.c_str());
    int64_t most = 0;
    long peak = before;
    const int fires = 128;  // 128 MiB offered to a peer that takes nothing
    for (int i = 0; i < fires; i++) {
        NotificationCenter_Fire("Flood", "Data", "flooder", info);
        int64_t buffered = 0;
        // Read between the fire and the step, when the new message has been queued and the end
        // point has not been processed since.
        NotificationEndPoint_GetBufferedBytes(host, &buffered);
        most = buffered > most ? buffered : most;
        Step();
        long rss = ReadRssKiB();
        peak = rss > peak ? rss : peak;
    }
    Dictionary_Delete(&info);
    // Everything offered would be 128 MiB; what the sender holds stays far
    // below it.
    EXPECT_LE(most, (int64_t)NOTIFICATIONENDPOINT_OUTPUTLIMIT + 2 * 1024 * 1024);
    // In KiB, so 80 MiB, against the 128 MiB offered. Record does not keep infos of 64 KiB or
    // more, so SeenList adds next to nothing.
    EXPECT_LT(peak - before, 80L * 1024)
        << "VmRSS grew from " << before << " to " << peak << " KiB";
    ASSERT_TRUE(Pump([&] { return SeenFrom("NotificationEndPoint", "Disconnected", host); }, 5000));
    EXPECT_EQ(0, Sends(host));
    EXPECT_NE(std::string::npos, Log().find("Peer not reading - silentpeer")) << Log();
}

// ---------------------------------------------------------------------------
// The workflow application's end point

class EndPointAppTest : public EndPointTest {
   protected:
    void TearDown() override {
        // The application goes first, while the observer and the log are still set up. Its end
        // point is its own and is not in EndPoints, so the base class does not delete it.
        WorkflowApp_Destroy();
        EndPointTest::TearDown();
    }
    // The application's step and the test's own end points.
    bool PumpApp(const std::function<bool()> &until, int rounds = 30000) {
        // The application's step rides in the condition, so it runs after Step in each round and
        // before the caller's condition is asked.
        return Pump(
            [&] {
                WorkflowApp_Process();
                return until();
            },
            rounds);
    }
};

TEST_F(EndPointAppTest, ConnectsToItsPeerAndDropsTheRemoteTasksWhenItGoes) {
    NotificationEndPoint *peer = Make(false, false);
    const std::string command = "host --wfendpoint=\"" + MakeUrl(peer) + "\"";
    ASSERT_EQ(1, WorkflowApp_Create(command.c_str()));
    NotificationEndPoint *own = nullptr;
    // Borrowed from the application: used here for counts and for matching senders, and not to be
    // passed to Remove.
    ASSERT_EQ(1, WorkflowApp_GetEndPoint(&own));
    // "Running" makes it connect to the URL of its command line; the peer
    // connects back to the URL it was handed.
    ASSERT_TRUE(PumpApp([&] {
        return SeenFrom("NotificationEndPoint", "Connected", own) &&
               SeenFrom("NotificationEndPoint", "Connected", peer);
    }));
    EXPECT_EQ(0, WorkflowApp_IsShutdown());

    // A task the peer reported, and a local one that ends: a shutdown
    // request waits for running tasks.
    NotificationCenter_FireWithJSON("Task", "Start", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
                                    "{\"name\":\"remote\",\"isRemote\":true}");
    NotificationCenter_FireWithJSON("Task", "Start", "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb",
                                    "{\"name\":\"local\"}");
    NotificationCenter_FireWithJSON("WorkflowApp", "Shutdown", "tester", "{\"force\":false}");
    // The local task ends after the request, so from here on the remote task alone holds the
    // shutdown back.
    NotificationCenter_FireWithJSON("Task", "Complete", "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb", "{}");
    PumpApp([] { return false; }, 200);
    // Looks for a shutdown with force true. The test's own request says false, so a match must
    // have been raised by the application.
    auto forced = [&] {
        for (const Seen &seen : SeenList)
            if (seen.Type == "WorkflowApp" && seen.Name == "Shutdown" &&
                seen.Info.find("\"force\":true") != std::string::npos)
                return true;
        return false;
    };
    EXPECT_FALSE(forced()) << "the remote task holds the shutdown";

    // The peer goes: its tasks will never complete and must not hold the
    // shutdown; the application is done.
    Remove(peer);
    // Both must come: the forced shutdown once the peer's tasks are dropped, and the application
    // reporting itself done.
    ASSERT_TRUE(PumpApp([&] { return forced() && WorkflowApp_IsShutdown(); }));
    EXPECT_TRUE(SeenFrom("NotificationEndPoint", "Disconnected", own));
}

TEST_F(EndPointAppTest, WithoutAPeerUrlItOnlyListens) {
    ASSERT_EQ(1, WorkflowApp_Create("host"));
    NotificationEndPoint *own = nullptr;
    ASSERT_EQ(1, WorkflowApp_GetEndPoint(&own));
    ASSERT_TRUE(PumpApp([&] { return NotificationEndPoint_IsRunning(own) != 0; }));
    // Connecting follows "Running", so the extra rounds give a connect time to show up as a
    // receive stream before the count is checked.
    PumpApp([] { return false; }, 100);
    EXPECT_EQ(0, Receives(own));
    EXPECT_TRUE(SeenFrom("NotificationEndPoint", "Running", own));
}

}  // namespace
