// The DevTools pipe client against a fake peer on two real pipes: framing
// across reads, ids and callbacks, event routes, the frame data fast path,
// the write queue of a full pipe and every way the engine ends.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "browser/chromium/devtoolsclient.h"
#include "support/core_fixture.h"

namespace {

// A full pipe or an interrupted call is no failure: it returns 1 with nothing written, so the
// client keeps the bytes for later. Any other error returns 0, which means the pipe is of no more
// use.
int PipeWrite(void *context, const void *data, int32_t size, int32_t *written) {
    ssize_t n = write(*(int *)context, data, (size_t)size);
    if (n < 0) {
        *written = 0;
        return errno == EAGAIN || errno == EINTR;
    }
    *written = (int32_t)n;
    return 1;
}

// Follows the same convention as PipeWrite, but uses the second descriptor of the array. An empty
// pipe gives 1 with no bytes, while the end of the file gives 0, just like a real error.
int PipeRead(void *context, void *buffer, int32_t size, int32_t *got) {
    ssize_t n = read(((int *)context)[1], buffer, (size_t)size);
    *got = 0;
    if (n < 0)
        return errno == EAGAIN || errno == EINTR;
    if (n == 0)
        return 0;
    *got = (int32_t)n;
    return 1;
}

// Folds the three possible outcomes of a command into one text, so a test can compare a single
// string.
struct Reply {
    int32_t Id;
    std::string Result;  // "error:<code>:<message>", "ended" or the value of "value"
};

// Collects what the client reports. It is the context for replies and for the end callback, while
// events reach it through a Tag.
struct Seen {
    std::vector<Reply> Replies;
    std::vector<std::string> Events;  // "<tag> <session> <method>"
    std::vector<std::string> Ends;
};

// The context of an event route. Several routes can share one Seen, and Name tells which of them
// fired.
struct Tag {
    Seen *Into;
    const char *Name;
};

void RecordReply(void *context, const DevToolsReply *reply) {
    Seen *seen = (Seen *)context;
    std::string text;
    // Ended is looked at first, and the result is read only when there is no error either. A
    // result without a "value" string leaves the text empty.
    if (reply->Ended) {
        text = "ended";
    } else if (reply->ErrorMessage != nullptr) {
        text = "error:" + std::to_string(reply->ErrorCode) + ":" + reply->ErrorMessage;
    } else {
        const char *value = nullptr;
        if (Dictionary_GetStringPtr(reply->Result, "value", &value) && value != nullptr)
            text = value;
    }
    seen->Replies.push_back({reply->Id, text});
}

void RecordEvent(void *context, const DevToolsEvent *event) {
    Tag *tag = (Tag *)context;
    // An event without a session has an empty SessionId and so leaves two spaces in a row, as in
    // "browser  Target.targetCrashed".
    tag->Into->Events.push_back(std::string(tag->Name) + " " + event->SessionId + " " +
                                event->Method);
}

void RecordEnd(void *context, const char *reason) {
    ((Seen *)context)->Ends.push_back(reason);
}

class DevToolsClientTest : public CoreTest {
   protected:
    void SetUp() override {
        CoreTest::SetUp();
        // One pipe for each direction. pipe2 puts the read end at index 0 and the write end at
        // index 1, so each side takes one end from both pairs.
        int toPeer[2], fromPeer[2];
        ASSERT_EQ(0, pipe2(toPeer, O_CLOEXEC));
        ASSERT_EQ(0, pipe2(fromPeer, O_CLOEXEC));
        // Our ends: Fds[0] writes, Fds[1] reads (the transport's context is
        // Fds, the read end right after it).
        Fds[0] = toPeer[1];
        Fds[1] = fromPeer[0];
        PeerIn = toPeer[0];
        PeerOut = fromPeer[1];
        // The client and its peer share one thread. A blocking read of an empty pipe or a blocking
        // write to a full one would hang the test, with nobody left to help it on.
        fcntl(Fds[0], F_SETFL, O_NONBLOCK);
        fcntl(Fds[1], F_SETFL, O_NONBLOCK);
        DevToolsTransport transport = {PipeWrite, PipeRead, Fds};
        ASSERT_EQ(1, DevToolsClient_Create(&transport, &Client));
        DevToolsClient_SetEndCallback(Client, &Record, RecordEnd);
    }
    void TearDown() override {
        // Goes before the descriptors are closed and while Record is alive, because commands still
        // waiting are completed into Record here. After a test that deleted the client itself, the
        // pointer is already null.
        DevToolsClient_Delete(&Client);
        for (int fd : {Fds[0], Fds[1], PeerIn, PeerOut})
            if (fd >= 0)
                close(fd);
        CoreTest::TearDown();
    }
    // The peer sends bytes (NULs included) and the client reads them.
    void PeerSend(const std::string &bytes, bool read = true) {
        // PeerOut normally blocks, and nothing reads during the write. More bytes than the pipe
        // can hold would hang here, so long messages have to be sent in pieces.
        ASSERT_EQ((ssize_t)bytes.size(), write(PeerOut, bytes.data(), bytes.size()));
        if (read)
            DevToolsClient_OnReadable(Client);
    }
    // What the peer received so far, split at NULs.
    std::vector<std::string> PeerReceive() {
        // Lets the loop below stop at an empty pipe instead of waiting for more.
        fcntl(PeerIn, F_SETFL, O_NONBLOCK);
        char buffer[65536];
        ssize_t n;
        while ((n = read(PeerIn, buffer, sizeof(buffer))) > 0) Pending.append(buffer, (size_t)n);
        std::vector<std::string> messages;
        size_t nul;
        // Only finished messages are taken out. If "a", a NUL and "b" have arrived, "a" is
        // returned and "b" stays in Pending for the next call.
        while ((nul = Pending.find('\0')) != std::string::npos) {
            messages.push_back(Pending.substr(0, nul));
            Pending.erase(0, nul + 1);
        }
        return messages;
    }
    int Fds[2] = {-1, -1};
    int PeerIn = -1, PeerOut = -1;
    std::string Pending;
    DevToolsClient *Client = nullptr;
    Seen Record;
};

TEST_F(DevToolsClientTest, CommandsCarryIdsSessionsAndParamsAndRepliesFindTheirCallbacks) {
    int32_t first = 0, second = 0, third = 0;
    ASSERT_EQ(1, DevToolsClient_Send(Client, nullptr, "Target.getTargets", nullptr, &Record,
                                     RecordReply, &first));
    ASSERT_EQ(1, DevToolsClient_Send(Client, "S1", "Page.navigate", "{\"url\":\"about:blank\"}",
                                     &Record, RecordReply, &second));
    // An empty session acts like a null one and is left out of the message. Params differ: null
    // leaves the field out, while "{}" is sent as given.
    ASSERT_EQ(1, DevToolsClient_Send(Client, "", "Browser.getVersion", "{}", &Record, RecordReply,
                                     &third));
    EXPECT_EQ(1, first);
    EXPECT_EQ(2, second);
    EXPECT_EQ(3, third);
    std::vector<std::string> sent = PeerReceive();
    ASSERT_EQ(3u, sent.size());
    EXPECT_EQ("{\"id\":1,\"method\":\"Target.getTargets\"}", sent[0]);
    EXPECT_EQ(
        "{\"id\":2,\"method\":\"Page.navigate\",\"params\":{\"url\":\"about:blank\"},"
        "\"sessionId\":\"S1\"}",
        sent[1]);
    EXPECT_EQ("{\"id\":3,\"method\":\"Browser.getVersion\",\"params\":{}}", sent[2]);

    // Out of order, one error, an unknown id that nobody waits for.
    PeerSend(std::string("{\"id\":3,\"result\":{\"value\":\"three\"}}") + '\0' +
             "{\"id\":99,\"result\":{}}" + '\0' +
             "{\"id\":1,\"error\":{\"code\":-32601,\"message\":\"'x' wasn't found\"}}" + '\0');
    // Replies are recorded in the order they arrive, matched by id, and the unknown id 99 leaves
    // no trace.
    ASSERT_EQ(2u, Record.Replies.size());
    EXPECT_EQ(3, Record.Replies[0].Id);
    EXPECT_EQ("three", Record.Replies[0].Result);
    EXPECT_EQ(1, Record.Replies[1].Id);
    EXPECT_EQ("error:-32601:'x' wasn't found", Record.Replies[1].Result);
    int32_t count = 0;
    DevToolsClient_GetPendingCount(Client, &count);
    // Id 2 has not been answered yet.
    EXPECT_EQ(1, count);

    // A reply for a context that went away is dropped, or goes to the
    // context it was handed over to.
    Seen heir;
    int32_t fourth = 0;
    DevToolsClient_Send(Client, nullptr, "Target.createTarget", "{}", &Record, RecordReply,
                        &fourth);
    // Moves all commands waiting on Record, not just the newest: id 2 now belongs to the heir as
    // well, which is why it has to be given back below.
    DevToolsClient_HandOverContext(Client, &Record, &heir, RecordReply);
    PeerSend("{\"id\":" + std::to_string(fourth) + ",\"result\":{\"value\":\"T\"}}" +
             std::string(1, '\0'));
    ASSERT_EQ(1u, heir.Replies.size());
    EXPECT_EQ("T", heir.Replies[0].Result);
    EXPECT_EQ(2u, Record.Replies.size());
    DevToolsClient_HandOverContext(Client, &heir, &Record, RecordReply);  // gives back id 2
    // Forgetting the context drops the callback, not the bookkeeping: once the late reply to id 2
    // has come in, nothing is pending.
    DevToolsClient_ForgetContext(Client, &Record);
    PeerSend(std::string("{\"id\":2,\"result\":{\"value\":\"late\"}}") + '\0');
    EXPECT_EQ(2u, Record.Replies.size());
    DevToolsClient_GetPendingCount(Client, &count);
    EXPECT_EQ(0, count);
}

TEST_F(DevToolsClientTest, MessagesSplitAnywhereAcrossReadsAreWhole) {
    DevToolsClient_Send(Client, nullptr, "A.b", nullptr, &Record, RecordReply, nullptr);
    DevToolsClient_Send(Client, nullptr, "A.c", nullptr, &Record, RecordReply, nullptr);
    std::string both = std::string("{\"id\":1,\"result\":{\"value\":\"o\\u006e\\\"e\"}}") + '\0' +
                       "{\"id\":2,\"result\":{\"value\":\"two\"}}" + '\0';
    // Sends a single byte per read, so every possible split is tried, also between a backslash and
    // the character it escapes. Nothing can be parsed before the NUL arrives. The first value
    // decodes to on"e.
    for (char c : both) PeerSend(std::string(1, c));
    ASSERT_EQ(2u, Record.Replies.size());
    EXPECT_EQ("on\"e", Record.Replies[0].Result);
    EXPECT_EQ("two", Record.Replies[1].Result);
    EXPECT_TRUE(Record.Ends.empty());
}

TEST_F(DevToolsClientTest, EventsRouteBySessionAndMethod) {
    Tag browser = {&Record, "browser"}, pageA = {&Record, "a"}, pageB = {&Record, "b"},
        any = {&Record, "any"};
    ASSERT_EQ(1,
              DevToolsClient_AddRoute(Client, "", "Target.targetCrashed", &browser, RecordEvent));
    ASSERT_EQ(1, DevToolsClient_AddRoute(Client, "A", "Page.loadEventFired", &pageA, RecordEvent));
    // The same route is added twice on purpose. The expected list has a single "a" entry for the
    // event, so a duplicate must not deliver twice.
    ASSERT_EQ(1, DevToolsClient_AddRoute(Client, "A", "Page.loadEventFired", &pageA, RecordEvent));
    ASSERT_EQ(1, DevToolsClient_AddRoute(Client, "B", "Page.loadEventFired", &pageB, RecordEvent));
    // A null session matches events from any session and also those without one. The empty string
    // used for Target.targetCrashed stands for events without a session.
    ASSERT_EQ(1,
              DevToolsClient_AddRoute(Client, nullptr, "Page.loadEventFired", &any, RecordEvent));
    // Events arrive while a command is still outstanding.
    DevToolsClient_Send(Client, "A", "Runtime.evaluate", "{}", &Record, RecordReply, nullptr);
    PeerSend(std::string("{\"method\":\"Page.loadEventFired\",\"params\":{},\"sessionId\":\"A\"}") +
             '\0' + "{\"method\":\"Page.loadEventFired\",\"params\":{},\"sessionId\":\"B\"}" +
             '\0' + "{\"method\":\"Target.targetCrashed\",\"params\":{\"targetId\":\"T\"}}" + '\0' +
             "{\"method\":\"Page.loadEventFired\",\"params\":{}}" + '\0' +
             "{\"method\":\"Page.frameNavigated\",\"sessionId\":\"A\"}" + '\0');
    // For one event the routes fire in the order they were added, so "a" comes before "any".
    // Page.frameNavigated has no route and disappears.
    std::vector<std::string> expected = {
        "a A Page.loadEventFired",   "any A Page.loadEventFired",     "b B Page.loadEventFired",
        "any B Page.loadEventFired", "browser  Target.targetCrashed", "any  Page.loadEventFired"};
    EXPECT_EQ(expected, Record.Events);
    EXPECT_TRUE(Record.Replies.empty());

    Record.Events.clear();
    // One removal is enough although the route was added twice. RemoveRoutes then drops what
    // belongs to the "any" context, which leaves only the route of session B.
    DevToolsClient_RemoveRoute(Client, "A", "Page.loadEventFired", &pageA, RecordEvent);
    DevToolsClient_RemoveRoutes(Client, &any);
    PeerSend(std::string("{\"method\":\"Page.loadEventFired\",\"sessionId\":\"A\"}") + '\0' +
             "{\"method\":\"Page.loadEventFired\",\"sessionId\":\"B\"}" + '\0');
    expected = {"b B Page.loadEventFired"};
    EXPECT_EQ(expected, Record.Events);
}

// A route that removes itself and adds another while being dispatched.
struct Juggler {
    // A route callback receives only its context, so the client whose routes it changes has to be
    // carried in here.
    DevToolsClient *Client;
    Seen *Into;
    int Calls;
};

void RecordAndSwap(void *context, const DevToolsEvent *event);

void RecordLater(void *context, const DevToolsEvent *event) {
    Juggler *juggler = (Juggler *)context;
    juggler->Into->Events.push_back(std::string("later ") + event->Method);
}

void RecordAndSwap(void *context, const DevToolsEvent *event) {
    Juggler *juggler = (Juggler *)context;
    juggler->Calls++;
    juggler->Into->Events.push_back(std::string("swap ") + event->Method);
    DevToolsClient_RemoveRoute(juggler->Client, nullptr, "X.y", juggler, RecordAndSwap);
    // The sessions "0" to "39" match no event of this test. They are there to make the list grow,
    // which would leave a pointer into its old storage dangling during the walk.
    for (int i = 0; i < 40; i++)  // grows the list while it is walked
        DevToolsClient_AddRoute(juggler->Client, std::to_string(i).c_str(), "X.y", juggler,
                                RecordLater);
    // This route matches the very event being delivered, yet it must not see it.
    DevToolsClient_AddRoute(juggler->Client, nullptr, "X.y", juggler, RecordLater);
}

TEST_F(DevToolsClientTest, RoutesChangedByTheirOwnCallbackTakeEffectAtTheNextEvent) {
    Juggler juggler = {Client, &Record, 0};
    DevToolsClient_AddRoute(Client, nullptr, "X.y", &juggler, RecordAndSwap);
    // Both events arrive in one read. The first reaches only RecordAndSwap, which replaces itself,
    // and the second reaches only RecordLater, so each name appears once.
    PeerSend(std::string("{\"method\":\"X.y\"}") + '\0' + "{\"method\":\"X.y\"}" + '\0');
    std::vector<std::string> expected = {"swap X.y", "later X.y"};
    EXPECT_EQ(expected, Record.Events);
    EXPECT_EQ(1, juggler.Calls);
}

struct FrameSeen {
    std::string Data;
    std::string Session;
    int32_t FrameSession = 0;
    int32_t Width = 0;
    bool Terminated = false;
    int Count = 0;
};

void RecordFrame(void *context, const DevToolsEvent *event) {
    FrameSeen *seen = (FrameSeen *)context;
    seen->Count++;
    // A fatal assertion in a helper leaves only the helper, not the test. Count is raised before
    // it, so the test still knows that the event came.
    ASSERT_NE(nullptr, event->Data);
    // Copied by length and not up to the first zero. The zero that has to follow the data is
    // checked separately on the next line.
    seen->Data.assign(event->Data, (size_t)event->DataLength);
    seen->Terminated = event->Data[event->DataLength] == 0;
    seen->Session = event->SessionId;
    // There are two fields of this name: the number inside params belongs to the frame, and the
    // string outside it is the session the event was routed by.
    Dictionary_GetInt32(event->Params, "sessionId", &seen->FrameSession);
    Dictionary *metadata = nullptr;
    if (Dictionary_GetDictionary(event->Params, "metadata", &metadata))
        Dictionary_GetInt32(metadata, "deviceWidth", &seen->Width);
}

TEST_F(DevToolsClientTest, FrameDataStaysOutOfTheParsedParamsAndSpansManyReads) {
    FrameSeen seen;
    DevToolsClient_AddRoute(Client, "P", "Page.screencastFrame", &seen, RecordFrame);
    // Three MiB from a repeating run of 64 characters. A read of 60000 bytes is no multiple of 64,
    // so a lost or repeated piece would shift the pattern as well as change the length.
    std::string data;
    for (int i = 0; i < 3 * 1024 * 1024; i++)
        data += "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"[i % 64];
    std::string frame =
        "{\"method\":\"Page.screencastFrame\",\"params\":{\"data\":\"" + data +
        "\",\"metadata\":{\"offsetTop\":0,\"pageScaleFactor\":1,\"deviceWidth\":800,"
        "\"deviceHeight\":600},\"sessionId\":7},\"sessionId\":\"P\"}" +
        std::string(1, '\0');
    size_t offset = 0;
    while (offset < frame.size()) {
        // Stays below the usual 64 KiB of a Linux pipe, so the blocking write in PeerSend can
        // finish before the client reads.
        size_t chunk = std::min<size_t>(60000, frame.size() - offset);
        PeerSend(frame.substr(offset, chunk));
        offset += chunk;
    }
    ASSERT_EQ(1, seen.Count);
    EXPECT_EQ(data.size(), seen.Data.size());
    // Compared as a plain truth value, so that a failure does not print megabytes of text.
    EXPECT_TRUE(seen.Data == data);
    EXPECT_TRUE(seen.Terminated);
    EXPECT_EQ("P", seen.Session);
    EXPECT_EQ(7, seen.FrameSession);
    EXPECT_EQ(800, seen.Width);

    // Data in another order or with escapes still arrives through the parser.
    seen = FrameSeen();
    PeerSend(std::string("{\"method\":\"Page.screencastFrame\",\"sessionId\":\"P\",\"params\":{"
                         "\"sessionId\":8,\"data\":\"QUJD\\/RA==\"}}") +
             '\0');
    ASSERT_EQ(1, seen.Count);
    EXPECT_EQ("QUJD/RA==", seen.Data);
    EXPECT_TRUE(seen.Terminated);
    EXPECT_EQ(8, seen.FrameSession);
}

TEST_F(DevToolsClientTest, AFullPipeQueuesWritesInOrderUntilThePeerReads) {
    // Shrinks the pipe to about one message: with 4096 bytes the first command of some 3000 fits
    // and the second does not, so the client has to queue. The call returns the new capacity,
    // hence the comparison with 0.
    ASSERT_GT(fcntl(Fds[0], F_SETPIPE_SZ, 4096), 0);
    std::string big(3000, 'x');
    std::string params = "{\"expression\":\"" + big + "\"}";
    for (int i = 0; i < 20; i++)
        ASSERT_EQ(1, DevToolsClient_Send(Client, "S", "Runtime.evaluate", params.c_str(), &Record,
                                         RecordReply, nullptr));
    EXPECT_EQ(1, DevToolsClient_HasQueuedWrites(Client));
    std::vector<std::string> all;
    // Each round empties the pipe and lets the client refill it. Over 60000 bytes through 4096 at
    // a time need at least fifteen rounds; the limit of 100 only stops a client that makes no
    // progress.
    for (int round = 0; round < 100 && all.size() < 20; round++) {
        for (const std::string &m : PeerReceive()) all.push_back(m);
        DevToolsClient_Flush(Client);
    }
    ASSERT_EQ(20u, all.size());
    // Compares whole messages, so one that was cut, mixed with its neighbour or sent out of order
    // would show. Ids start at 1, while the vector starts at 0.
    for (int i = 0; i < 20; i++)
        EXPECT_EQ("{\"id\":" + std::to_string(i + 1) +
                      ",\"method\":\"Runtime.evaluate\",\"params\":" + params +
                      ",\"sessionId\":\"S\"}",
                  all[i]);
    EXPECT_EQ(0, DevToolsClient_HasQueuedWrites(Client));
}

struct EndCase {
    const char *Name;
    std::string Bytes;  // what the peer sends; empty: the peer closes its end
    const char *Reason;
};

// Runs the same test body for each way a connection can end, with the pipes of the plain fixture.
class DevToolsClientEndTest : public DevToolsClientTest,
                              public ::testing::WithParamInterface<EndCase> {};

TEST_P(DevToolsClientEndTest, TheEngineEndsOnceAndEveryPendingCommandCompletes) {
    const EndCase &c = GetParam();
    DevToolsClient_Send(Client, nullptr, "A.b", nullptr, &Record, RecordReply, nullptr);
    DevToolsClient_Send(Client, "S", "A.c", nullptr, &Record, RecordReply, nullptr);
    if (c.Bytes.empty()) {
        close(PeerOut);
        // Tells TearDown that this end is closed already; the number could belong to another file
        // by then.
        PeerOut = -1;
        EXPECT_EQ(0, DevToolsClient_OnReadable(Client));
    } else {
        PeerSend(c.Bytes);
    }
    EXPECT_EQ(1, DevToolsClient_IsEnded(Client));
    ASSERT_EQ(1u, Record.Ends.size());
    EXPECT_EQ(c.Reason, Record.Ends[0]);
    // Neither waiting command may get a normal result. In BadJson the message names id 1, but a
    // number like 01 is not valid JSON, so the message is refused as a whole. The good reply in
    // the last case has id 7, which nobody waits for.
    ASSERT_EQ(2u, Record.Replies.size());
    EXPECT_EQ("ended", Record.Replies[0].Result);
    EXPECT_EQ("ended", Record.Replies[1].Result);
    EXPECT_EQ(0,
              DevToolsClient_Send(Client, nullptr, "A.d", nullptr, &Record, RecordReply, nullptr));
    // From here on each call has to be harmless: sending and reading report 0, and a second end
    // adds neither a reason nor a reply.
    EXPECT_EQ(0, DevToolsClient_OnReadable(Client));
    DevToolsClient_End(Client, "again");
    EXPECT_EQ(1u, Record.Ends.size());
    EXPECT_EQ(2u, Record.Replies.size());
}

INSTANTIATE_TEST_SUITE_P(
    Ways, DevToolsClientEndTest,
    ::testing::Values(
        EndCase{"PeerClosed", "", "the pipe closed"},
        EndCase{"BadJson", std::string("{\"id\":1,\"result\":{\"a\":01}}") + '\0',
                "a message is not valid JSON"},
        EndCase{"NotAnObject", std::string("[1,2]") + '\0', "a message is not a JSON object"},
        EndCase{"BadJsonAfterAGoodReply",
                std::string("{\"id\":7,\"result\":{}}") + '\0' + "{\"method\":tru}" + '\0',
                "a message is not valid JSON"}),
    [](const ::testing::TestParamInfo<EndCase> &info) { return std::string(info.param.Name); });

TEST_F(DevToolsClientTest, AMessageOver64MiBEndsTheEngineBeforeItsEnd) {
    DevToolsClient_Send(Client, nullptr, "A.b", nullptr, &Record, RecordReply, nullptr);
    // One thread plays both sides, so a blocking write of 1 MiB would wait for ever on a pipe that
    // only the next line of this loop empties.
    fcntl(PeerOut, F_SETFL, O_NONBLOCK);
    std::string chunk(1 << 20, 'x');
    // Makes the stream begin like an object. The letter is put back after the first round, and
    // since no NUL is ever sent, the message never finishes.
    chunk[0] = '{';
    int64_t sent = 0;
    // Twice the limit is the emergency stop, in case the client never ends by itself.
    while (!DevToolsClient_IsEnded(Client) && sent < (int64_t)DEVTOOLS_MAXMESSAGE * 2) {
        ssize_t n = write(PeerOut, chunk.data(), chunk.size());
        if (n > 0)
            sent += n;
        DevToolsClient_OnReadable(Client);
        chunk[0] = 'x';
    }
    EXPECT_EQ(1, DevToolsClient_IsEnded(Client));
    // The client has to give up soon after the limit and not store whatever comes. Two MiB are
    // allowed for bytes already written when it notices.
    EXPECT_LE(sent, (int64_t)DEVTOOLS_MAXMESSAGE + 2 * (1 << 20));
    ASSERT_EQ(1u, Record.Ends.size());
    EXPECT_EQ("a message is larger than 64 MiB", Record.Ends[0]);
    ASSERT_EQ(1u, Record.Replies.size());
    EXPECT_EQ("ended", Record.Replies[0].Result);
}

TEST_F(DevToolsClientTest, DeleteCompletesPendingCommandsWithoutTheEndCallback) {
    DevToolsClient_Send(Client, nullptr, "A.b", nullptr, &Record, RecordReply, nullptr);
    // The caller deletes the client on purpose, so there is no end to report, but a waiting
    // command still gets its one reply and can release what it holds.
    DevToolsClient_Delete(&Client);
    EXPECT_EQ(nullptr, Client);
    ASSERT_EQ(1u, Record.Replies.size());
    EXPECT_EQ("ended", Record.Replies[0].Result);
    EXPECT_TRUE(Record.Ends.empty());
}

TEST_F(DevToolsClientTest, JsonStringsEscapeQuotesBackslashesAndControlsAndRefusesToOverflow) {
    char out[64] = "x=";
    ASSERT_EQ(1, DevTools_AppendJsonString(out, sizeof(out), "a\"b\\c\n\x01\xc3\xa9"));
    EXPECT_STREQ("x=\"a\\\"b\\\\c\\u000a\\u0001\xc3\xa9\"", out);
    // Two characters, the five of the quoted "cde" and the ending zero need 8 bytes, but there are
    // 6. The old text has to stay as it was, without a half-written string.
    char small[6] = "ab";
    EXPECT_EQ(0, DevTools_AppendJsonString(small, sizeof(small), "cde"));
    EXPECT_STREQ("ab", small);
}

}  // namespace
